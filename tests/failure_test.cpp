// Every way a run can fail: one message, exit status 255, and no file lost.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"

namespace {

using failure_test = in_temp_dir;

const char usage[] =
    "\r\nUsage:\r\n     VESKAN com-file \r\n \r\n       Output will be written to VESKAN.ROM\n\r";

run_options console_of(console out, bool close_stdin = false, bool empty_dev = false,
                       const char *into = "VESKAN.ROM")
{
    run_options opt;
    opt.out = out;
    opt.console_path = into;
    opt.close_stdin = close_stdin;
    opt.empty_dev = empty_dev;
    return opt;
}

TEST_F(failure_test, NoArgumentPrintsUsageAndTouchesNothing)
{
    const run_result r = veskan_in(dir, {});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out), std::string("No arguments given!\r\n") + usage);
    EXPECT_FALSE(exists(path("VESKAN.ROM")));
}

TEST_F(failure_test, UnreadableInputsAreReportedAsTyped)
{
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    write_file(path("VESKAN.ROM"), "earlier image");
    std::vector<std::string> names{"missing.bin", "100%s%n%x%%.bin", "\xd0\xb6.bin", "sub", ".",
                                   "sub/",        "sub\\"};
    if (!windows_build() && !dos_build()) {
        // A socket cannot be opened by its name at all, so it fails here, without blocking.
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("sock").c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0)
            << strerror(errno);
        names.emplace_back("sock");
    }
    // A directory opens for reading on Linux, but is no input.
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const run_result r = veskan_in(dir, {name});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(after_banner(r.out), "\r\n" + name + " open for read failed!\r\n");
    }
    EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), "earlier image");
}

TEST_F(failure_test, OutputThatCannotBeOpenedIsReportedAfterTheSizeLine)
{
    write_file(path("in.bin"), pattern_bytes(700));
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    enum kind { directory, fifo, own_stdin, own_descriptor };
    run_options bounded;
    bounded.timeout = 20;  // opening a FIFO for writing blocks until it has a reader
    run_options parked = bounded;
    parked.close_stdin = true;
    run_options fed = bounded;
    fed.feed_stdin = true;
    fed.input = "what nobody reads";
    const struct {
        const char *what;
        kind k;
        run_options opt;
    } cases[] = {
        {"a directory", directory, bounded},
        {"a FIFO without a reader", fifo, bounded},
        // A pipe that only the run itself reads would take the image and never give it to
        // anyone, or stall the run once it is full.
        {"a link to the run's own standard input, closed and so parked on a pipe", own_stdin,
         parked},
        {"a link to the run's own standard input, a pipe", own_stdin, fed},
        {"a link to a pipe that the run reads on descriptor 3", own_descriptor, fed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (dos_build() && c.k != directory) {
            std::cout << "row skipped, cannot exist on DOS: " << c.what << "\n";
            continue;
        }
        if (windows_build() && (c.k == own_stdin || c.k == own_descriptor)) {
            std::cout << "row skipped, Linux only: " << c.what << "\n";
            continue;
        }
        ASSERT_TRUE(rmdir(path("VESKAN.ROM").c_str()) == 0 ||
                    unlink(path("VESKAN.ROM").c_str()) == 0 ||
                    errno == ENOENT);
        if (c.k == directory)
            ASSERT_EQ(mkdir(path("VESKAN.ROM").c_str(), 0755), 0);
        else if (c.k == fifo)
            ASSERT_EQ(mkfifo(path("VESKAN.ROM").c_str(), 0644), 0);
        else
            ASSERT_EQ(symlink(c.k == own_stdin ? "/dev/stdin" : "/dev/fd/3",
                              path("VESKAN.ROM").c_str()),
                      0);
        // The pipe moves from standard input to descriptor 3.
        const run_result r =
            c.k == own_descriptor
                ? run_in(dir, {"sh", "-c", "exec \"$0\" in.bin 3<&0 </dev/null", veskan_exe()},
                         c.opt)
                : veskan_in(dir, {"in.bin"}, c.opt);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(after_banner(r.out),
                  size_line(700, 2) + output_open_failed);
    }
}

// Whether the thread tid of this process waits at the open of a FIFO for the other end.
bool waits_at_fifo_open(pid_t tid)
{
    const std::string wchan = read_file("/proc/self/task/" + std::to_string(tid) + "/wchan");
    return wchan == "wait_for_partner" || wchan == "fifo_open";
}

TEST_F(failure_test, PipesAndFifosHaveNoSizeAndLeaveTheOutputAlone)
{
    LINUX_ONLY("/dev/stdin and FIFOs");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    run_options feed;
    feed.feed_stdin = true;
    feed.input = pattern_bytes(300000);  // more than a pipe holds
    feed.timeout = 20;  // opening a FIFO for reading blocks until it has a writer
    run_options bounded;
    bounded.timeout = 20;
    const struct {
        const char *what;
        std::string name;
        run_options opt;
        bool writer;  // a writer waits at the FIFO's open, as `printf ... > fifo` would
    } cases[] = {
        {"a pipe as standard input", "/dev/stdin", feed, false},
        {"a FIFO without a writer", "fifo", bounded, false},
        {"a FIFO whose writer waits at its open", "fifo", bounded, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool earlier : {false, true}) {
            if (earlier)
                write_file(path("VESKAN.ROM"), "earlier image");
            // A refused FIFO must not have been opened: that would let its writer's open return
            // with no reader left once the run is over, and the writer would die of SIGPIPE.
            std::atomic<pid_t> tid{0};
            std::atomic<bool> run_over{false};
            bool opened_during_run = false;
            ssize_t written = -1;
            std::thread writer;
            if (c.writer) {
                writer = std::thread([&] {
                    tid = static_cast<pid_t>(syscall(SYS_gettid));
                    const int fd = open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC);
                    opened_during_run = !run_over;
                    if (fd >= 0) {
                        written = write(fd, "abc", 3);
                        close(fd);
                    }
                });
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while ((tid == 0 || !waits_at_fifo_open(tid)) &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_TRUE(waits_at_fifo_open(tid)) << "the writer does not wait at the open";
            }
            const run_result r = veskan_in(dir, {c.name}, c.opt);
            run_over = true;
            if (c.writer) {
                // The test is the reader that the writer waits for.
                const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                writer.join();
                char got[4] = {};
                EXPECT_EQ(read(reader, got, sizeof got), 3);
                close(reader);
                EXPECT_FALSE(opened_during_run) << "the run opened the FIFO";
                EXPECT_EQ(written, 3);
                EXPECT_STREQ(got, "abc");
            }
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(after_banner(r.out), "\r\n" + c.name + " size query failed!\r\n");
            if (earlier)
                EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), "earlier image");
            else
                EXPECT_FALSE(exists(path("VESKAN.ROM")));
            ASSERT_TRUE(unlink(path("VESKAN.ROM").c_str()) == 0 || errno == ENOENT);
        }
    }
}

// A sparse file of the given size: the size is real, the disk stays empty. Returns its name
// as veskan is to be given it, or "" where no file system here takes that size.
std::string sparse_file(const std::string &dir, long long size)
{
    const std::string name = dir + "/big.bin";
    write_file(name, "");
    if (truncate(name.c_str(), size) == 0)
        return "big.bin";
    // The largest size only a tmpfs takes.
    char shm[] = "/dev/shm/veskan-big-XXXXXX";
    const int fd = mkstemp(shm);
    if (fd < 0)
        return "";
    const bool sized = ftruncate(fd, size) == 0;
    close(fd);
    if (sized)
        return shm;
    unlink(shm);
    return "";
}

TEST_F(failure_test, InputsOverTheBlockLimitAreRefusedBeforeTheOutputIsOpened)
{
    write_file(path("VESKAN.ROM"), "earlier image");
    const struct {
        long long size;
        long long blocks;
    } cases[] = {{16776704, 32768},
                 {16777216, 32769},
                 {2147483647, 4194304},  // the largest size a 32-bit long holds
                 {4294967295, 8388608},  // the largest size DOS's unsigned 32-bit offsets hold
                 {4294967296, 8388609},  // 0 in 32 bits
                 {5368709120, 10485761},
                 {LLONG_MAX, 18014398509481984}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        if (dos_build() && c.size > 4294967295) {
            std::cout << "row skipped, cannot exist on DOS: a size past 4 GiB\n";
            continue;
        }
        if (freedos_build() && c.size > 16777216) {
            std::cout << "row skipped on FreeDOS: its disk would be written with the whole file\n";
            continue;
        }
        const std::string name = sparse_file(dir, c.size);
        if (name.empty()) {
            std::cout << "row skipped: no file system here takes a file of " << c.size
                      << " bytes\n";
            continue;
        }
        const run_result r = veskan_in(dir, {name});
        if (name[0] == '/')
            unlink(name.c_str());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(after_banner(r.out), size_line(c.size, c.blocks) + "\r\n" + name +
                                           " is too large (at most 32767 blocks)!\r\n");
    }
    EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), "earlier image");
}

// The environment that preloads the shim with the given action.
std::vector<std::string> shim_env(const std::string &action)
{
    // The sanitizer runtime must otherwise come first among the preloaded libraries.
    return {"LD_PRELOAD=" + open_shim(), "VESKAN_SHIM_ACTION=" + action,
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// A loop device over file, attached with losetup, or "" with the reason in why.
std::string attach_loop(const std::string &dir, const std::string &file, std::string *why)
{
    if (geteuid() != 0) {
        *why = "a loop device needs root";
        return "";
    }
    if (!on_path("losetup")) {
        *why = "losetup is not installed";
        return "";
    }
    const run_result r = run_in(dir, {"losetup", "--find", "--show", file});
    if (r.status != 0 || r.out.empty() || r.out.back() != '\n') {
        *why = "losetup cannot attach a loop device here";
        return "";
    }
    return r.out.substr(0, r.out.size() - 1);
}

void detach_loop(const std::string &dir, const std::string &device)
{
    EXPECT_EQ(run_in(dir, {"losetup", "--detach", device}).status, 0) << "losetup --detach";
}

// What a row of same_file sets up: VESKAN.ROM holds kept's bytes to begin with.
struct alias_setup {
    std::string name;   // what veskan is given
    run_options opt;
    std::string kept;   // the file that must be left as it was, "" for none
    std::string image;  // its bytes
    long long size;     // the input's length, as veskan reports it
    std::string loop;   // a loop device to detach afterwards
};

// The input moved to in.bin, which must stay as it was, an earlier VESKAN.ROM in its place, and
// the shim told to swap that for a link to the input as the run goes on (swap names the kind).
void swapped_for(const std::string &dir, alias_setup *s, const char *swap)
{
    s->name = "in.bin";
    s->kept = dir + "/in.bin";
    ASSERT_EQ(rename((dir + "/VESKAN.ROM").c_str(), s->kept.c_str()), 0);
    write_file(dir + "/VESKAN.ROM", "earlier image");
    s->opt.env = shim_env(swap);
}

// A second node, dir/VESKAN.ROM, of the device that s->name is.
void second_node(const std::string &dir, alias_setup *s)
{
    struct stat device {};
    const bool made = stat(s->name.c_str(), &device) == 0 &&
                      mknod((dir + "/VESKAN.ROM").c_str(), (device.st_mode & S_IFMT) | 0600,
                            device.st_rdev) == 0;
    const std::string why = "cannot make a device node here (" + std::string(strerror(errno)) + ")";
    if (!made && !s->loop.empty()) {
        detach_loop(dir, s->loop);
        s->loop.clear();
    }
    if (!made)
        CANNOT_RUN_HERE(why);
}

// How the input comes to be VESKAN.ROM. The swaps happen after the input was measured, right
// before veskan opens VESKAN.ROM, as another process might do it. Each row's setup may skip.
struct alias {
    const char *name;
    // cppcheck does not follow GetParam() to the call.
    // cppcheck-suppress unusedStructMember
    void (*setup)(const std::string &dir, alias_setup *s);
};

void PrintTo(const alias &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<alias> &aliases()
{
    static const std::vector<alias> rows = {
    {"plain", [](const std::string &, alias_setup *s) { s->name = "VESKAN.ROM"; }},
    {"dot_slash",
     [](const std::string &, alias_setup *s) {
         s->name = dos_build() ? ".\\VESKAN.ROM" : "./VESKAN.ROM";
     }},
    // The run's folder is the root of drive C: under DOS.
    {"absolute",
     [](const std::string &dir, alias_setup *s) {
         s->name = dos_build() ? "C:\\VESKAN.ROM" : dir + "/VESKAN.ROM";
     }},
    {"hard_link",
     [](const std::string &dir, alias_setup *s) {
         NOT_ON_DOS("links: DOSBox shows each name of a host file as a file of its own");
         s->name = "linked.bin";
         ASSERT_EQ(link((dir + "/VESKAN.ROM").c_str(), (dir + "/linked.bin").c_str()), 0);
     }},
    {"input_symlink",
     [](const std::string &dir, alias_setup *s) {
         NOT_ON_DOS("links: DOSBox shows each name of a host file as a file of its own");
         s->name = "pointer.bin";
         ASSERT_EQ(symlink("VESKAN.ROM", (dir + "/pointer.bin").c_str()), 0);
     }},
    {"output_symlink",
     [](const std::string &dir, alias_setup *s) {
         NOT_ON_DOS("links: DOSBox shows each name of a host file as a file of its own");
         s->name = "in.bin";
         ASSERT_EQ(rename((dir + "/VESKAN.ROM").c_str(), (dir + "/in.bin").c_str()), 0);
         ASSERT_EQ(symlink("in.bin", (dir + "/VESKAN.ROM").c_str()), 0);
     }},
    {"swapped_symlink",
     [](const std::string &dir, alias_setup *s) {
         LINUX_ONLY("the swap is staged by an LD_PRELOAD shim");
         NATIVE_ONLY("the LD_PRELOAD shim is built for this machine's architecture");
         swapped_for(dir, s, "symlink:in.bin");
     }},
    {"swapped_hard_link",
     [](const std::string &dir, alias_setup *s) {
         LINUX_ONLY("the swap is staged by an LD_PRELOAD shim");
         NATIVE_ONLY("the LD_PRELOAD shim is built for this machine's architecture");
         swapped_for(dir, s, "link:in.bin");
     }},
    // VESKAN.ROM a second node of a loop device over the input: the image would be written over
    // the disk's first blocks.
    {"block_device_node",
     [](const std::string &dir, alias_setup *s) {
         LINUX_ONLY("device nodes made with mknod");
         ASSERT_EQ(unlink(s->kept.c_str()), 0);
         s->size = 4096;
         s->image = pattern_bytes(static_cast<size_t>(s->size), 3);
         s->kept = dir + "/disk.img";
         write_file(s->kept, s->image);
         std::string why;
         s->loop = attach_loop(dir, s->kept, &why);
         if (s->loop.empty())
             CANNOT_RUN_HERE(why);
         s->name = s->loop;
         second_node(dir, s);
     }},
    {"character_device_node",
     [](const std::string &dir, alias_setup *s) {
         LINUX_ONLY("device nodes made with mknod");
         ASSERT_EQ(unlink(s->kept.c_str()), 0);
         s->size = 0;
         s->kept.clear();
         s->name = "/dev/null";
         second_node(dir, s);
     }},
    };
    return rows;
}

class same_file : public in_temp_dir, public ::testing::WithParamInterface<alias> {};

TEST_P(same_file, InputThatIsTheOutputIsRefusedAndKept)
{
    alias_setup s;
    s.size = 1500;
    s.image = pattern_bytes(static_cast<size_t>(s.size));
    s.kept = path("VESKAN.ROM");
    write_file(s.kept, s.image);
    GetParam().setup(dir, &s);
    if (IsSkipped() || HasFatalFailure())
        return;
    const run_result r = veskan_in(dir, {s.name}, s.opt);
    if (!s.loop.empty())
        detach_loop(dir, s.loop);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out), size_line(s.size, s.size / 512 + 1) + "\r\n" + s.name +
                                       " and VESKAN.ROM are the same file!\r\n");
    if (!s.kept.empty()) {
        EXPECT_SAME_BYTES(read_file(s.kept), s.image);
    }
}

INSTANTIATE_TEST_SUITE_P(aliases, same_file, ::testing::ValuesIn(aliases()),
                         [](const ::testing::TestParamInfo<alias> &row) {
                             return std::string(row.param.name);
                         });

TEST_F(failure_test, InputThatIsTheOutputAndTheConsoleIsLeftUntouched)
{
    // veskan VESKAN.ROM >> VESKAN.ROM: not even the refusal may be appended.
    if (dos_build())
        GTEST_SKIP()
            << "on DOS the shell redirects: dos_test.ConsoleIntoTheRunsFilesNeverSpoilsThem";
    const std::string image = pattern_bytes(1500);
    write_file(path("VESKAN.ROM"), image);
    run_options appended;
    appended.out = console_file_append;
    appended.console_path = "VESKAN.ROM";
    const run_result r = veskan_in(dir, {"VESKAN.ROM"}, appended);
    EXPECT_EQ(r.status, 255);
    EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), image);
}

TEST_F(failure_test, InputShorterThanItsMeasuredSizeIsAReadFailure)
{
    LINUX_ONLY("sysfs");
    // sysfs claims a size (a page, typically) for a file that delivers a handful of bytes.
    const std::string name = "/sys/devices/system/cpu/online";
    struct stat st {};
    if (access(name.c_str(), R_OK) != 0 || stat(name.c_str(), &st) != 0)
        GTEST_SKIP() << name << " is not readable here";
    const std::string delivered = read_file(name);
    ASSERT_LT(delivered.size(), static_cast<size_t>(st.st_size)) << name << " is whole here";
    const long long size = st.st_size;
    const run_result r = veskan_in(dir, {name});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out), processing_transcript(size, size / 512 + 1) +
                                       "*\n\rReading from " +
                                       name + " failed!\n\r");
    EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), "");
}

// Reads whatever records wait in /proc/kmsg, without waiting for more, so that a read of it
// would wait; the kernel's log stays whole for dmesg.
void drain_kmsg()
{
    const int fd = open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char buf[65536];
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
    if (fd >= 0)
        close(fd);
}

TEST_F(failure_test, InputThatHoldsMoreThanItMeasuredIsAReadFailure)
{
    LINUX_ONLY("/dev and /proc");
    // These measure 0 bytes yet deliver more: an image of none of it would be a lie. The last
    // two have reads that wait: for a kernel message, for the hardware's random bytes (128 KiB
    // of them take seconds); read without waiting, they fail at once, or deliver what is there.
    for (const std::string name :
         {"/dev/zero", "/dev/urandom", "/proc/self/environ", "/proc/kmsg", "/dev/hwrng"}) {
        SCOPED_TRACE(name);
        if (access(name.c_str(), R_OK) != 0) {
            const std::string why = name + " is not readable here (" + strerror(errno) + ")";
            if (under_ci())
                ADD_FAILURE() << why << ", and CI must run this row";
            std::cout << "row skipped: " << why << "\n";
            continue;
        }
        if (name == "/proc/kmsg")
            drain_kmsg();
        write_file(path("VESKAN.ROM"), "earlier image");
        run_options bounded;
        bounded.timeout = 20;  // a read that waits for a kernel message may wait for ever
        const run_result r = veskan_in(dir, {name}, bounded);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(after_banner(r.out),
                  processing_transcript(0, 1) + "*\n\rReading from " + name + " failed!\n\r");
        EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), "");
    }
}

TEST_F(failure_test, InputThatGrowsWhileItIsReadIsAReadFailure)
{
    LINUX_ONLY("the LD_PRELOAD shim");
    NATIVE_ONLY("the LD_PRELOAD shim is built for this machine's architecture");
    // A file that grows by 3000 bytes once it has been measured, before a byte of it is read,
    // as an assembler still writing it would: the first block is written, the last is not.
    const std::string input = pattern_bytes(1000);
    write_file(path("in.bin"), input);
    run_options grow;
    grow.env = shim_env("grow:in.bin");
    const run_result r = veskan_in(dir, {"in.bin"}, grow);
    ASSERT_EQ(read_file(path("in.bin")).size(), 4000U) << "the input did not grow";
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out),
              processing_transcript(1000, 2) + "**\n\rReading from in.bin failed!\n\r");
    EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), expected_image(input).substr(0, 512));
}

TEST_F(failure_test, InputThatEndsWhereItMeasuredIsWhole)
{
    LINUX_ONLY("/dev/null");
    // A device that measures 0 bytes and has none is an empty input.
    std::string empty_image(512, '\0');
    empty_image[2] = '\x01';
    empty_image[511] = '\xff';
    const run_result r = veskan_in(dir, {"/dev/null"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), success_transcript(0, 1, 0x01));
    EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), empty_image);
}

TEST_F(failure_test, WriteThatDoesNotFitIsAWriteFailure)
{
    NOT_ON_DOS("a full device or a file size limit; dos_test fills a disk");
    ASSERT_EQ(symlink("/dev/full", path("VESKAN.ROM").c_str()), 0);
    run_options limited;
    limited.file_size_limit = 100000;
    const struct {
        const char *what;
        long long size;
        run_options opt;
    } cases[] = {
        {"a full device, image within the stream buffer", 4, {}},
        {"a full device, image past the stream buffer", 600000, {}},
        {"a file size limit", 600000, limited},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.opt.file_size_limit >= 0) {
            if (windows_build()) {
                std::cout << "row skipped, Linux only: " << c.what << "\n";
                continue;
            }
            ASSERT_EQ(unlink(path("VESKAN.ROM").c_str()), 0);
        }
        write_file(path("in.bin"), pattern_bytes(static_cast<size_t>(c.size)));
        const run_result r = veskan_in(dir, {"in.bin"}, c.opt);
        EXPECT_EQ(r.status, 255);
        marks_before(r.out, c.size, write_failed);
        if (c.opt.file_size_limit >= 0) {
            // What reached the file is left in place: the image's start, and not all of it.
            const std::string kept = read_file(path("VESKAN.ROM"));
            const std::string image = expected_image(pattern_bytes(static_cast<size_t>(c.size)));
            EXPECT_LT(kept.size(), image.size());
            EXPECT_SAME_BYTES(kept, image.substr(0, kept.size()));
        }
    }
}

// The system calls of a traced run, one line each, as strace -y writes them.
std::vector<std::string> traced_calls(const std::string &log)
{
    std::vector<std::string> calls;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);)
        if (line.find('(') != std::string::npos && line.rfind("+++", 0) != 0)
            calls.push_back(line);
    return calls;
}

std::string call_name(const std::string &line)
{
    return line.substr(0, line.find('('));
}

TEST_F(failure_test, InjectedFaultIsTheRunsOneOutcome)
{
    LINUX_ONLY("strace's fault injection");
    REQUIRE_TOOL("strace");
    const std::string input = pattern_bytes(3000);
    write_file(path("in.bin"), input);
    const std::string want = expected_image(input);
    // LeakSanitizer cannot work under a tracer; a sanitized veskan runs without it here.
    run_options traceable;
    traceable.env = {"ASAN_OPTIONS=detect_leaks=0"};
    // Which call is the one to fail is found by tracing one run: the runtime opens, reads and
    // closes files of its own, and 32-bit builds ask for a file's status with another call.
    const run_result traced =
        run_in(dir, {"strace", "-o", "calls.txt", "-y", "-e", "trace=openat,read,close,%fstat",
                     veskan_exe(), "in.bin"}, traceable);
    ASSERT_EQ(traced.status, 0) << "strace cannot trace here";
    const std::vector<std::string> calls = traced_calls(path("calls.txt"));
    enum which { first, last, all_after_output_opened, all_from_the_consoles_first };
    // The call's number among the calls of its name, from 1; "N+" for that one and all later.
    const auto pick = [&calls](const std::string &name, const std::string &file, which w) {
        int n = 0;
        int found = 0;
        bool output_open = false;
        for (const std::string &line : calls) {
            output_open = output_open || (call_name(line) == "openat" &&
                                          line.find("/VESKAN.ROM>") != std::string::npos);
            if (call_name(line) != name)
                continue;
            ++n;
            if ((w == all_after_output_opened && output_open) ||
                (w == all_from_the_consoles_first && line.find("(1<") != std::string::npos))
                return std::to_string(n) + "+";
            if ((w == first || w == last) && line.find("/" + file + ">") != std::string::npos) {
                found = n;
                if (w == first)
                    break;
            }
        }
        return found > 0 ? std::to_string(found) : std::string();
    };
    // The one call traced under none of the other names.
    const auto status_query = std::find_if(calls.begin(), calls.end(), [](const std::string &line) {
        const std::string name = call_name(line);
        return name != "openat" && name != "read" && name != "close";
    });
    ASSERT_NE(status_query, calls.end()) << "no status query in the trace";
    const std::string fstat_call = call_name(*status_query);
    const uint8_t sum = static_cast<uint8_t>(0U - static_cast<unsigned char>(want.back()));
    const struct {
        const char *what;
        std::string call;
        const char *file;
        which w;
        int status;
        std::string transcript;
        std::string left;  // VESKAN.ROM afterwards
        bool appended = false;  // the console is `>> VESKAN.ROM`
    } cases[] = {
        {"the input's close: nothing depends on it", "close", "in.bin", first, 0,
         success_transcript(3000, 6, sum), want},
        {"the output's close: the image is flushed whole, but the file system refuses it", "close",
         "VESKAN.ROM", first, 255, processing_transcript(3000, 6) + "******" + write_failed, want},
        {"the read past the input's end, which must find nothing", "read", "in.bin", last, 255,
         processing_transcript(3000, 6) + "******\n\rReading from in.bin failed!\n\r",
         want.substr(0, size_t{5} * 512)},
        // Neither where the console goes nor whether the two files are one can be told: the
        // console is dropped and the earlier image kept.
        {"every status query once VESKAN.ROM is open", fstat_call, "", all_after_output_opened,
         255, "", "earlier image"},
        // Not even the input can be opened then: the message of that early failure is dropped
        // too, as the console may be VESKAN.ROM.
        {"every status query from the console's first, >> VESKAN.ROM", fstat_call, "",
         all_from_the_consoles_first, 255, "", "earlier image", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string when = pick(c.call, c.file, c.w);
        ASSERT_FALSE(when.empty()) << "no such " << c.call << " in the trace";
        write_file(path("VESKAN.ROM"), "earlier image");
        run_options opt = traceable;
        if (c.appended) {
            opt.out = console_file_append;
            opt.console_path = "VESKAN.ROM";
        }
        const run_result r = run_in(dir, {"strace", "-o", "/dev/null", "-e", "trace=" + c.call,
                                          "-e",
                                          "inject=" + c.call + ":error=EIO:when=" + when,
                                          veskan_exe(), "in.bin"}, opt);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(c.transcript.empty() ? r.out : after_banner(r.out), c.transcript);
        EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), c.left);
        EXPECT_SAME_BYTES(read_file(path("in.bin")), input);
    }
}

// VESKAN.ROM is a FIFO that the test drains only when told to, or never: the run is still
// writing when it is told to stop. once_full runs when the FIFO is full, the run stalled on it.
void beside_a_stalled_run(int reader, const std::function<void(pid_t)> &once_full, pid_t pid,
                          const std::atomic<bool> &ended)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int held = 0;
    while (!ended && std::chrono::steady_clock::now() < deadline &&
           (ioctl(reader, FIONREAD, &held) != 0 || held < 65536))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended)
        once_full(pid);
}

TEST_F(failure_test, SignalEndsTheRunWithItsMessage)
{
    LINUX_ONLY("POSIX signals and a FIFO");
    write_file(path("in.bin"), pattern_bytes(3000000));
    ASSERT_EQ(mkfifo(path("VESKAN.ROM").c_str(), 0644), 0);
    const int reader = open(path("VESKAN.ROM").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // One signal is enough, even for a write that the stall cut short halfway.
        run_options stopped;
        stopped.meanwhile = [reader, sig](pid_t pid, const std::atomic<bool> &ended) {
            beside_a_stalled_run(reader, [sig](pid_t p) { kill(p, sig); }, pid, ended);
        };
        stopped.timeout = 30;
        const run_result r = veskan_in(dir, {"in.bin"}, stopped);
        EXPECT_EQ(r.status, 255);
        EXPECT_LT(marks_before(r.out, 3000000, write_failed), 5860U);
        // What the run wrote before it stopped.
        char buf[65536];
        while (read(reader, buf, sizeof buf) > 0) {
        }
    }
    close(reader);
}

TEST_F(failure_test, SignalThatTheCallerIgnoresLeavesTheRunAlone)
{
    LINUX_ONLY("POSIX signals and a FIFO");
    // As nohup and a shell's background jobs leave them: the run goes on to a whole image.
    const std::string input = pattern_bytes(300000);
    write_file(path("in.bin"), input);
    ASSERT_EQ(mkfifo(path("VESKAN.ROM").c_str(), 0644), 0);
    const int reader = open(path("VESKAN.ROM").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string image;
    run_options ignoring;
    ignoring.ignored_signals = {SIGHUP, SIGINT};
    ignoring.meanwhile = [reader, &image](pid_t pid, const std::atomic<bool> &ended) {
        beside_a_stalled_run(
            reader, [](pid_t p) {
                kill(p, SIGHUP);
                kill(p, SIGINT);
            },
            pid, ended);
        // Then the FIFO is drained to its end.
        char buf[65536];
        for (;;) {
            const ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0)
                image.append(buf, static_cast<size_t>(n));
            else if (n == 0 && ended)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    ignoring.timeout = 30;
    const run_result r = veskan_in(dir, {"in.bin"}, ignoring);
    close(reader);
    const std::string want = expected_image(input);
    EXPECT_EQ(r.status, 0);
    const uint8_t sum = static_cast<uint8_t>(0U - static_cast<unsigned char>(want.back()));
    EXPECT_SAME_BYTES(after_banner(r.out), success_transcript(300000, 586, sum));
    EXPECT_SAME_BYTES(image, want);
}

// Whether a process other than this one holds a lock on the file.
bool locked_by_another(const std::string &file)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool locked = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    if (fd >= 0)
        close(fd);
    return locked;
}

TEST_F(failure_test, OutputThatAnotherRunIsWritingIsLeftToIt)
{
    NOT_ON_DOS("DOS runs one program at a time");
    // Two runs in one folder at once, as `make -j` gives them: the one that comes second must not
    // mix its image into the first one's. A run locks the VESKAN.ROM it writes; here the test
    // holds that lock itself. A FIFO or a block device is locked as a file is; a character
    // device is not, as a lock on /dev/null would bar every other run on the machine.
    const std::string input = pattern_bytes(700);
    write_file(path("in.bin"), input);
    enum kind { file, fifo, block_device, character_device };
    const struct {
        const char *what;
        kind k;
    } cases[] = {
        {"a file", file},
        {"a FIFO", fifo},
        {"a link to a block device", block_device},
        {"a character device, a node of /dev/null", character_device},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.k != file && windows_build()) {
            std::cout << "row skipped, Linux only: " << c.what << "\n";
            continue;
        }
        ASSERT_TRUE(unlink(path("VESKAN.ROM").c_str()) == 0 || errno == ENOENT);
        std::string target = path("VESKAN.ROM");
        std::string loop;
        std::string why;
        struct stat null_device {};
        if (c.k == file) {
            write_file(target, "another run's image");
        } else if (c.k == fifo) {
            ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
        } else if (c.k == block_device) {
            write_file(path("disk.img"), pattern_bytes(4096, 3));
            loop = attach_loop(dir, path("disk.img"), &why);
            if (!loop.empty()) {
                EXPECT_EQ(symlink(loop.c_str(), target.c_str()), 0);
            }
            target = loop;
        } else if (stat("/dev/null", &null_device) != 0 ||
                   mknod(target.c_str(), S_IFCHR | 0600, null_device.st_rdev) != 0) {
            why = "cannot make a device node here (" + std::string(strerror(errno)) + ")";
            target.clear();
        }
        if (target.empty()) {
            if (under_ci())
                ADD_FAILURE() << why << ", and CI must run this row";
            std::cout << "row skipped: " << why << "\n";
            continue;
        }
        const std::string before = c.k == fifo ? "" : read_file(target);
        // Read-write, so that a FIFO has a reader and the run is not refused for the lack of one.
        const int held = open(target.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(held, 0) << strerror(errno);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        EXPECT_EQ(fcntl(held, F_SETLK, &whole), 0) << strerror(errno);
        const run_result r = veskan_in(dir, {"in.bin"});
        int queued = 0;
        if (c.k == fifo && ioctl(held, FIONREAD, &queued) == 0) {
            EXPECT_EQ(queued, 0) << "the run wrote the FIFO";
        }
        close(held);
        const std::string after = c.k == fifo ? "" : read_file(target);
        if (!loop.empty())
            detach_loop(dir, loop);
        if (c.k == character_device) {
            const std::string want = expected_image(input);
            const auto sum = static_cast<uint8_t>(0U - static_cast<unsigned char>(want.back()));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(after_banner(r.out), success_transcript(700, 2, sum));
            continue;
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(after_banner(r.out),
                  size_line(700, 2) + output_open_failed);
        EXPECT_SAME_BYTES(after, before) << "VESKAN.ROM was written";
    }

    LINUX_ONLY("strace's delays");
    REQUIRE_TOOL("strace");
    // Two real runs: the first is held up at one of its writes, well after it has claimed the
    // file, and the second starts then. The second may come as `veskan in.bin > VESKAN.ROM`,
    // whose shell cuts the file under the first before the second is refused: the first must
    // not report an image whose start is gone.
    const std::string first = pattern_bytes(300000, 2);
    write_file(path("first.bin"), first);
    const std::string want = expected_image(first);
    const uint8_t sum = static_cast<uint8_t>(0U - static_cast<unsigned char>(want.back()));
    const struct {
        const char *what;
        const char *held_write;  // the first run's write that is held up, from 1
        console second_console;
        int status;
        std::string transcript;
    } runs[] = {
        {"a second run", "1", console_pipe, 0, success_transcript(300000, 586, sum)},
        {"a second run whose shell cuts VESKAN.ROM for its console", "2", console_file, 255,
         processing_transcript(300000, 586) + std::string(586, '*') + write_failed},
    };
    for (const auto &c : runs) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(unlink(path("VESKAN.ROM").c_str()) == 0 || errno == ENOENT);
        run_result second{-1, ""};
        run_options slowed;
        slowed.env = {"ASAN_OPTIONS=detect_leaks=0"};
        slowed.meanwhile = [this, &second, &c](pid_t, const std::atomic<bool> &ended) {
            // The held-up write comes after the first one has landed.
            struct stat st {};
            while (!ended && (!locked_by_another(path("VESKAN.ROM")) ||
                              (c.held_write[0] == '2' &&
                               (stat(path("VESKAN.ROM").c_str(), &st) != 0 || st.st_size == 0))))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            second = veskan_in(dir, {"in.bin"}, console_of(c.second_console));
        };
        const run_result r1 =
            run_in(dir, {"strace", "-o", "/dev/null", "-e", "trace=write", "-e",
                         std::string("inject=write:delay_enter=2000000:when=") + c.held_write,
                         veskan_exe(), "first.bin"},
                   slowed);
        EXPECT_EQ(r1.status, c.status);
        EXPECT_SAME_BYTES(after_banner(r1.out), c.transcript);
        EXPECT_EQ(second.status, 255);
        if (c.second_console == console_pipe) {
            EXPECT_EQ(after_banner(second.out),
                      size_line(700, 2) + output_open_failed);
            EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), want);
        }
    }
}

TEST_F(failure_test, MessageOfAnEarlyFailureNeverLandsInTheRunsFiles)
{
    NOT_ON_DOS("the shell redirects there: dos_test.ConsoleIntoTheRunsFilesNeverSpoilsThem");
    // `veskan missing.bin >> VESKAN.ROM` and the like fail before the files are open: the earlier
    // image, and the input, stay as they were all the same.
    const std::string image = pattern_bytes(1500);
    const std::string input = pattern_bytes(700, 2);
    write_file(path("in.bin"), input);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    const std::string big = sparse_file(dir, 16776704);
    ASSERT_FALSE(big.empty());
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *into;
    } cases[] = {
        {"no argument", {}, "VESKAN.ROM"},
        {"an input that does not exist", {"missing.bin"}, "VESKAN.ROM"},
        {"a directory as the input", {"sub"}, "VESKAN.ROM"},
        {"an input too large", {big}, "VESKAN.ROM"},
        {"an input too large, appended to", {big}, big.c_str()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("VESKAN.ROM"), image);
        const std::string into = c.into[0] == '/' ? std::string(c.into) : path(c.into);
        const std::string before = read_file(into);
        run_options appended;
        appended.out = console_file_append;
        appended.console_path = c.into;
        const run_result r = veskan_in(dir, c.args, appended);
        EXPECT_EQ(r.status, 255);
        EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), image);
        EXPECT_SAME_BYTES(read_file(into), before);
        EXPECT_SAME_BYTES(read_file(path("in.bin")), input);
    }
}

TEST_F(failure_test, InputThatIsTheConsoleKeepsItsMessage)
{
    LINUX_ONLY("/dev/stdout and pseudo-terminals");
    // Only a file on disk is spoiled by console text; a pipe or a terminal that is also the
    // input shows why the run failed.
    const run_result piped = veskan_in(dir, {"/dev/stdout"});
    EXPECT_EQ(piped.status, 255);
    EXPECT_EQ(after_banner(piped.out), "\r\n/dev/stdout size query failed!\r\n");

    int master = -1;
    std::string terminal;
    std::string why;
    if (!open_pty(&master, &terminal, &why))
        CANNOT_RUN_HERE(why);
    // Raw, so that the screen shows the line ends as they were sent.
    termios raw{};
    ASSERT_EQ(tcgetattr(master, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(master, TCSANOW, &raw), 0);
    for (const std::string &name : {terminal, std::string("/dev/stdin")}) {
        SCOPED_TRACE(name);
        run_options tty;
        tty.out = console_file;
        tty.console_path = terminal;
        tty.stdin_path = terminal;
        tty.timeout = 20;
        const run_result r = veskan_in(dir, {name}, tty);
        std::string screen;
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                screen.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(after_banner(screen), "\r\n" + name + " size query failed!\r\n");
        EXPECT_FALSE(exists(path("VESKAN.ROM")));
    }
    close(master);
}

struct console_case {
    const char *name;
    run_options opt;
    bool linux_only;  // Wine itself needs a console and a /dev
    const char *output_link = nullptr;  // VESKAN.ROM is a symbolic link to this
    const char *input = "in.bin";       // the name veskan is given
    const char *image_at = "VESKAN.ROM";  // where the image lands; "" for the console pipe
};

void PrintTo(const console_case &c, std::ostream *os)
{
    *os << c.name;
}

run_options within_five(run_options opt)
{
    opt.descriptor_limit = 5;
    return opt;
}

class lost_console : public in_temp_dir, public ::testing::WithParamInterface<console_case> {};

TEST_P(lost_console, GoesUnremarkedAndNeverIntoTheImage)
{
    const console_case &c = GetParam();
    if (c.linux_only)
        LINUX_ONLY("Wine does not run without a console or without /dev");
    NOT_ON_DOS("a console wired from outside: under DOSBox standard output is always a file; "
               "dos_test closes DOS's own handles");
    if (c.opt.descriptor_limit >= 0)
        NATIVE_ONLY("qemu-user needs descriptors of its own beyond a limit of five");
    // Enough blocks that the console buffer overflows while the image is still being written.
    const std::string input = pattern_bytes(6000000);
    write_file(path("in.bin"), input);
    if (c.output_link == nullptr)
        write_file(path("VESKAN.ROM"), "earlier image");
    else
        ASSERT_EQ(symlink(c.output_link, path("VESKAN.ROM").c_str()), 0);
    const run_result r = veskan_in(dir, {c.input}, c.opt);
    if (r.status == namespace_refused)
        CANNOT_RUN_HERE("no private mount namespace with an empty /dev here");
    EXPECT_EQ(r.status, 0);
    const std::string image = *c.image_at == '\0' ? r.out : read_file(path(c.image_at));
    EXPECT_SAME_BYTES(image, expected_image(input)) << "the image is not whole, or not alone";
    EXPECT_SAME_BYTES(read_file(path("in.bin")), input) << "the input was changed";
}

INSTANTIATE_TEST_SUITE_P(
    consoles, lost_console,
    ::testing::Values(console_case{"full", console_of(console_full), false},
                      console_case{"closed", console_of(console_closed), false},
                      console_case{"closed_with_stdin", console_of(console_closed, true), true},
                      console_case{"closed_with_stdin_and_no_dev_null",
                                   console_of(console_closed, true, true), true},
                      console_case{"pipe_without_reader", console_of(console_no_reader), false},
                      console_case{"redirected_into_the_output", console_of(console_file), false},
                      console_case{"appended_to_the_output", console_of(console_file_append),
                                   false},
                      console_case{"appended_to_the_input",
                                   console_of(console_file_append, false, false, "in.bin"),
                                   false},
                      // The three standard descriptors and the two files are all a run needs.
                      console_case{"appended_to_the_output_within_five_descriptors",
                                   within_five(console_of(console_file_append)), true},
                      console_case{"appended_to_the_input_within_five_descriptors",
                                   within_five(console_of(console_file_append, false, false,
                                                          "in.bin")),
                                   true},
                      // The console is the very pipe that VESKAN.ROM leads to.
                      console_case{"into_the_output_pipe", console_of(console_pipe), true,
                                   "/dev/stdout", "in.bin", ""},
                      // A name through /dev/stdout leads to the console's file, as at the start,
                      // even once the console is dropped.
                      console_case{"redirected_into_a_file_that_the_output_links_to",
                                   console_of(console_file, false, false, "y.out"), true,
                                   "/dev/stdout", "in.bin", "y.out"},
                      console_case{"redirected_into_a_file_that_the_output_links_to_within_five_"
                                   "descriptors",
                                   within_five(console_of(console_file, false, false, "y.out")),
                                   true, "/dev/stdout", "in.bin", "y.out"},
                      console_case{"appended_to_the_input_named_as_dev_stdout",
                                   console_of(console_file_append, false, false, "in.bin"), true,
                                   nullptr, "/dev/stdout"},
                      console_case{"appended_to_the_input_named_as_dev_stdout_within_five_"
                                   "descriptors",
                                   within_five(console_of(console_file_append, false, false,
                                                          "in.bin")),
                                   true, nullptr, "/dev/stdout"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
