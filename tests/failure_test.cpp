// Every way a run can fail: one message, exit status 255, and no file lost.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"

namespace {

using failure_test = in_temp_dir;

const char usage[] =
    "\r\nUsage:\r\n     VESKAN com-file \r\n \r\n       Output will be written to VESKAN.ROM\n\r";
const char write_failed[] = "\n\rWriting to VESKAN.ROM failed!\n\r";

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
    std::vector<std::string> names{"missing.bin", "100%s%n%x%%.bin", "\xd0\xb6.bin", "sub", ".", "sub/", "sub\\"};
    if (!windows_build()) {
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
    EXPECT_EQ(read_file(path("VESKAN.ROM")), "earlier image");
}

TEST_F(failure_test, OutputThatCannotBeOpenedIsReportedAfterTheSizeLine)
{
    write_file(path("in.bin"), pattern_bytes(700));
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    for (const std::string what : {"a directory", "a FIFO without a reader"}) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(rmdir(path("VESKAN.ROM").c_str()) == 0 || unlink(path("VESKAN.ROM").c_str()) == 0 ||
                    errno == ENOENT);
        if (what == "a directory")
            ASSERT_EQ(mkdir(path("VESKAN.ROM").c_str(), 0755), 0);
        else
            ASSERT_EQ(mkfifo(path("VESKAN.ROM").c_str(), 0644), 0);
        run_options bounded;
        bounded.timeout = 20;  // opening a FIFO for writing blocks until it has a reader
        const run_result r = veskan_in(dir, {"in.bin"}, bounded);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(after_banner(r.out), size_line(700, 2) + "\r\nVESKAN.ROM open for write failed!\r\n");
    }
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
    } cases[] = {
        {"a pipe as standard input", "/dev/stdin", feed},
        {"a FIFO without a writer", "fifo", bounded},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool earlier : {false, true}) {
            if (earlier)
                write_file(path("VESKAN.ROM"), "earlier image");
            const run_result r = veskan_in(dir, {c.name}, c.opt);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(after_banner(r.out), "\r\n" + c.name + " size query failed!\r\n");
            if (earlier)
                EXPECT_EQ(read_file(path("VESKAN.ROM")), "earlier image");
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
                 {4294967296, 8388609},  // 0 in 32 bits
                 {5368709120, 10485761},
                 {LLONG_MAX, 18014398509481984}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string name = sparse_file(dir, c.size);
        if (name.empty()) {
            std::cout << "row skipped: no file system here takes a file of " << c.size << " bytes\n";
            continue;
        }
        const run_result r = veskan_in(dir, {name});
        if (name[0] == '/')
            unlink(name.c_str());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(after_banner(r.out), size_line(c.size, c.blocks) + "\r\n" + name +
                                           " is too large (at most 32767 blocks)!\r\n");
    }
    EXPECT_EQ(read_file(path("VESKAN.ROM")), "earlier image");
}

// The environment that preloads the shim with the given action.
std::vector<std::string> shim_env(const std::string &action)
{
    // The sanitizer runtime must otherwise come first among the preloaded libraries.
    return {"LD_PRELOAD=" + open_shim(), "VESKAN_SHIM_ACTION=" + action,
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// How the input comes to be VESKAN.ROM. The swaps happen after the input was measured, right
// before veskan opens VESKAN.ROM, as another process might do it.
enum alias {
    plain,
    dot_slash,
    absolute,
    hard_link,
    input_symlink,
    output_symlink,
    swapped_symlink,
    swapped_hard_link
};

class same_file : public in_temp_dir, public ::testing::WithParamInterface<alias> {};

TEST_P(same_file, InputThatIsTheOutputIsRefusedAndKept)
{
    const std::string image = pattern_bytes(1500);
    std::string kept = path("VESKAN.ROM");
    write_file(kept, image);
    std::string name;
    run_options opt;
    switch (GetParam()) {
    case plain:
        name = "VESKAN.ROM";
        break;
    case dot_slash:
        name = "./VESKAN.ROM";
        break;
    case absolute:
        name = path("VESKAN.ROM");
        break;
    case hard_link:
        name = "linked.bin";
        ASSERT_EQ(link(path("VESKAN.ROM").c_str(), path(name).c_str()), 0);
        break;
    case input_symlink:
        name = "pointer.bin";
        ASSERT_EQ(symlink("VESKAN.ROM", path(name).c_str()), 0);
        break;
    case output_symlink:
        name = "in.bin";
        ASSERT_EQ(rename(path("VESKAN.ROM").c_str(), path(name).c_str()), 0);
        ASSERT_EQ(symlink(name.c_str(), path("VESKAN.ROM").c_str()), 0);
        break;
    case swapped_symlink:
    case swapped_hard_link:
        LINUX_ONLY("the swap is staged by an LD_PRELOAD shim");
        name = "in.bin";
        kept = path(name);
        ASSERT_EQ(rename(path("VESKAN.ROM").c_str(), kept.c_str()), 0);
        write_file(path("VESKAN.ROM"), "earlier image");
        opt.env = shim_env((GetParam() == swapped_symlink ? "symlink:" : "link:") + name);
        break;
    }
    const run_result r = veskan_in(dir, {name}, opt);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out),
              size_line(1500, 3) + "\r\n" + name + " and VESKAN.ROM are the same file!\r\n");
    EXPECT_EQ(read_file(kept), image);
}

const char *const alias_names[] = {"plain",          "dot_slash",       "absolute",
                                   "hard_link",      "input_symlink",   "output_symlink",
                                   "swapped_symlink", "swapped_hard_link"};

INSTANTIATE_TEST_SUITE_P(aliases, same_file,
                         ::testing::Values(plain, dot_slash, absolute, hard_link, input_symlink,
                                           output_symlink, swapped_symlink, swapped_hard_link),
                         [](const auto &param_info) { return alias_names[param_info.param]; });

TEST_F(failure_test, InputThatIsTheOutputAndTheConsoleIsLeftUntouched)
{
    // veskan VESKAN.ROM >> VESKAN.ROM: not even the refusal may be appended.
    const std::string image = pattern_bytes(1500);
    write_file(path("VESKAN.ROM"), image);
    run_options appended;
    appended.out = console_file_append;
    appended.console_path = "VESKAN.ROM";
    const run_result r = veskan_in(dir, {"VESKAN.ROM"}, appended);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file(path("VESKAN.ROM")), image);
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
    EXPECT_EQ(after_banner(r.out), processing_transcript(size, size / 512 + 1) + "*\n\rReading from " +
                                       name + " failed!\n\r");
    EXPECT_EQ(read_file(path("VESKAN.ROM")), "");
}

TEST_F(failure_test, InputThatHoldsMoreThanItMeasuredIsAReadFailure)
{
    LINUX_ONLY("/dev and /proc");
    // These measure 0 bytes yet deliver more: an image of none of it would be a lie.
    for (const std::string name : {"/dev/zero", "/dev/urandom", "/proc/self/environ"}) {
        SCOPED_TRACE(name);
        write_file(path("VESKAN.ROM"), "earlier image");
        const run_result r = veskan_in(dir, {name});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(after_banner(r.out),
                  processing_transcript(0, 1) + "*\n\rReading from " + name + " failed!\n\r");
        EXPECT_EQ(read_file(path("VESKAN.ROM")), "");
    }
}

TEST_F(failure_test, InputThatGrowsWhileItIsReadIsAReadFailure)
{
    LINUX_ONLY("the LD_PRELOAD shim");
    // A file that grows by 3000 bytes once it has been measured, before a byte of it is read,
    // as an assembler still writing it would: the first block is written, the last is not.
    const std::string input = pattern_bytes(1000);
    write_file(path("in.bin"), input);
    run_options grow;
    grow.env = shim_env("grow:in.bin");
    const run_result r = veskan_in(dir, {"in.bin"}, grow);
    ASSERT_EQ(read_file(path("in.bin")).size(), 4000U) << "the input did not grow";
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out), processing_transcript(1000, 2) + "**\n\rReading from in.bin failed!\n\r");
    EXPECT_EQ(read_file(path("VESKAN.ROM")), expected_image(input).substr(0, 512));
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
    EXPECT_EQ(read_file(path("VESKAN.ROM")), empty_image);
}

TEST_F(failure_test, WriteThatDoesNotFitIsAWriteFailure)
{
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
        const long long blocks = c.size / 512 + 1;
        write_file(path("in.bin"), pattern_bytes(static_cast<size_t>(c.size)));
        const run_result r = veskan_in(dir, {"in.bin"}, c.opt);
        EXPECT_EQ(r.status, 255);
        const std::string rest = after_banner(r.out);
        const std::string head = processing_transcript(c.size, blocks);
        // The block at which the write fails depends on the buffer size.
        const size_t marks = rest.find_first_not_of('*', head.size()) - head.size();
        EXPECT_GE(marks, 1U);
        EXPECT_LE(marks, static_cast<size_t>(blocks));
        EXPECT_EQ(rest, head + std::string(marks, '*') + write_failed);
        if (c.opt.file_size_limit >= 0) {
            // What reached the file is left in place: the image's start, and not all of it.
            const std::string kept = read_file(path("VESKAN.ROM"));
            const std::string image = expected_image(pattern_bytes(static_cast<size_t>(c.size)));
            EXPECT_LT(kept.size(), image.size());
            EXPECT_EQ(kept, image.substr(0, kept.size()));
        }
    }
}

TEST_F(failure_test, CloseThatFailsIsTheRunsOneOutcome)
{
    LINUX_ONLY("strace's fault injection");
    REQUIRE_TOOL("strace");
    const std::string input = pattern_bytes(3000);
    write_file(path("in.bin"), input);
    const std::string want = expected_image(input);
    // LeakSanitizer cannot work under a tracer; a sanitized veskan runs without it here.
    run_options traceable;
    traceable.env = {"ASAN_OPTIONS=detect_leaks=0"};
    // Which close is the file's own is found by tracing one run: the runtime closes files too.
    const run_result traced = run_in(dir, {"strace", "-o", "closes.txt", "-y", "-e", "trace=close",
                                           veskan_exe(), "in.bin"}, traceable);
    ASSERT_EQ(traced.status, 0) << "strace cannot trace here";
    std::vector<std::string> closes;
    std::istringstream trace(read_file(path("closes.txt")));
    for (std::string line; std::getline(trace, line);)
        if (line.rfind("close(", 0) == 0)
            closes.push_back(line);
    const auto nth_close_of = [&closes](const std::string &file) {
        for (size_t k = 0; k < closes.size(); ++k)
            if (closes[k].find("/" + file + ">") != std::string::npos)
                return static_cast<int>(k + 1);
        return 0;
    };
    const struct {
        const char *file;
        int status;
        std::string transcript;
    } cases[] = {
        // Nothing depends on the input's close.
        {"in.bin", 0, success_transcript(3000, 6, static_cast<uint8_t>(0U - static_cast<unsigned char>(want.back())))},
        // The image is flushed whole, but the file system refuses the close: no sum is shown.
        {"VESKAN.ROM", 255, processing_transcript(3000, 6) + "******" + write_failed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const int n = nth_close_of(c.file);
        ASSERT_GT(n, 0) << "no close of " << c.file << " in the trace";
        const run_result r = run_in(dir, {"strace", "-o", "/dev/null", "-e", "trace=close", "-e",
                                          "inject=close:error=EIO:when=" + std::to_string(n),
                                          veskan_exe(), "in.bin"}, traceable);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(after_banner(r.out), c.transcript);
        EXPECT_EQ(read_file(path("VESKAN.ROM")), want);
    }
}

TEST_F(failure_test, SignalEndsTheRunWithItsMessage)
{
    LINUX_ONLY("POSIX signals and a FIFO");
    // VESKAN.ROM is a FIFO that is never drained, so the run is still writing when it is told
    // to stop; a write stalled on the full FIFO ends at the signal too.
    write_file(path("in.bin"), pattern_bytes(3000000));
    ASSERT_EQ(mkfifo(path("VESKAN.ROM").c_str(), 0644), 0);
    const int reader = open(path("VESKAN.ROM").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        run_options stopped;
        stopped.interrupt = sig;
        stopped.timeout = 30;
        const run_result r = veskan_in(dir, {"in.bin"}, stopped);
        EXPECT_EQ(r.status, 255);
        const std::string rest = after_banner(r.out);
        const std::string head = processing_transcript(3000000, 5860);
        const size_t marks = rest.find_first_not_of('*', head.size()) - head.size();
        EXPECT_LT(marks, 5860U);
        EXPECT_EQ(rest, head + std::string(marks, '*') + write_failed);
    }
    close(reader);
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
};

void PrintTo(const console_case &c, std::ostream *os)
{
    *os << c.name;
}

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
    // Enough blocks that the console buffer overflows while the image is still being written.
    const std::string input = pattern_bytes(6000000);
    write_file(path("in.bin"), input);
    write_file(path("VESKAN.ROM"), "earlier image");
    const run_result r = veskan_in(dir, {"in.bin"}, c.opt);
    if (r.status == namespace_refused)
        CANNOT_RUN_HERE("no private mount namespace with an empty /dev here");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("VESKAN.ROM")), expected_image(input));
    EXPECT_EQ(read_file(path("in.bin")), input);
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
                                   true}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
