// The images and transcripts of successful runs.
#include <algorithm>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using image_test = in_temp_dir;

// Runs veskan on input and checks the transcript and the image against the independent model.
void expect_image_of(const std::string &dir, const std::string &input)
{
    write_file(dir + "/in.bin", input);
    const run_result r = veskan_in(dir, {"in.bin"});
    const std::string want = expected_image(input);
    const long blocks = static_cast<long>(want.size() / 512);
    EXPECT_EQ(r.status, 0);
    // Up to 32767 progress marks.
    EXPECT_SAME_BYTES(after_banner(r.out), success_transcript(static_cast<long>(input.size()),
                                                              blocks, reported_sum(want)));
    EXPECT_SAME_BYTES(read_file(dir + "/VESKAN.ROM"), want);
}

// One-block images written out by hand, independent of any model of the format.
TEST_F(image_test, SmallInputsGiveTheImagesWorkedOutByHand)
{
    const struct {
        std::string input;
        std::string head;  // the image's first bytes; zeros follow up to the checksum byte
        char checksum;
        const char *transcript;
    } cases[] = {
        {"", std::string("\0\0\x01", 3), '\xff',
         "File size is 0 (1 blocks needed)\n\rProcessing...\n\r*\n\rCsum is 01\n\r"},
        {std::string("\x55\xaa\x00\xcb", 4), "\x55\xaa\x01\xcb", '\x35',
         "File size is 4 (1 blocks needed)\n\rProcessing...\n\r*\n\rCsum is CB\n\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.transcript);
        std::string want = c.head;
        want.resize(511, '\0');
        want += c.checksum;
        write_file(path("in.bin"), c.input);
        const run_result r = veskan_in(dir, {"in.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), c.transcript);
        EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), want);
    }
}

TEST_F(image_test, ImageThatAlreadySumsToZeroGetsChecksumZero)
{
    // 55h + AAh + the block count 01h is 100h.
    expect_image_of(dir, std::string("\x55\xaa\x7f\x00", 4));
    const std::string img = read_file(path("VESKAN.ROM"));
    EXPECT_EQ(img.back(), '\0');
}

struct sized_case {
    size_t size;
    long blocks;
};

void PrintTo(const sized_case &c, std::ostream *os)
{
    *os << c.size << " bytes";
}

class image_sizes : public in_temp_dir, public ::testing::WithParamInterface<sized_case> {};

TEST_P(image_sizes, TranscriptAndImageMatchTheFormat)
{
    const sized_case c = GetParam();
    const std::string input = pattern_bytes(c.size, static_cast<unsigned>(c.size));
    ASSERT_EQ(static_cast<long>(expected_image(input).size()), c.blocks * 512);
    expect_image_of(dir, input);
}

// 1 and 2 bytes: offset 2 lies in the zero fill. 511: the checksum takes the one spare byte.
// 512 and 1024: a block of zeros and a checksum. 130560 bytes: 256 blocks, size byte 00h.
INSTANTIATE_TEST_SUITE_P(sizes, image_sizes,
                         ::testing::Values(sized_case{1, 1}, sized_case{2, 1}, sized_case{3, 1},
                                           sized_case{510, 1}, sized_case{511, 1},
                                           sized_case{512, 2}, sized_case{1023, 2},
                                           sized_case{1024, 3}, sized_case{130559, 255},
                                           sized_case{130560, 256}, sized_case{130561, 256},
                                           sized_case{131071, 256}, sized_case{131072, 257}),
                         [](const auto &param_info) {
                             return "bytes_" + std::to_string(param_info.param.size);
                         });

TEST_F(image_test, InvariantsHoldForRandomInputs)
{
    if (freedos_build())
        GTEST_SKIP() << "150 sessions of FreeDOS would outlast the test's time; DOSBox runs it";
    std::mt19937 gen(20261222);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a failure must repeat
    for (int run = 0; run < 150; ++run) {
        // Two runs in three land within 3 bytes of a block edge, where the off-by-ones live.
        const long edge = 512 * std::uniform_int_distribution<long>(0, 6)(gen) +
                          std::uniform_int_distribution<long>(-3, 3)(gen);
        const size_t size = run % 3 == 0 ? std::uniform_int_distribution<size_t>(0, 5000)(gen)
                                         : static_cast<size_t>(std::max(edge, 0L));
        const std::string input = pattern_bytes(size, static_cast<unsigned>(gen()));
        write_file(path("in.bin"), input);
        const run_result r = veskan_in(dir, {"in.bin"});
        ASSERT_EQ(r.status, 0) << "size " << size;
        const std::string img = read_file(path("VESKAN.ROM"));
        SCOPED_TRACE("size " + std::to_string(size));

        ASSERT_EQ(img.size() % 512, 0U);
        ASSERT_GE(img.size(), size + 1);
        ASSERT_LE(img.size(), size + 512);
        const size_t blocks = img.size() / 512;
        EXPECT_EQ(static_cast<unsigned char>(img[2]), blocks & 0xffU);
        const unsigned sum = std::accumulate(img.begin(), img.end(), 0U, [](unsigned a, char ch) {
            return a + static_cast<unsigned char>(ch);
        });
        EXPECT_EQ(sum % 256, 0U);
        for (size_t k = 0; k < size; ++k)
            if (k != 2 && img[k] != input[k])
                FAIL() << "input byte " << k << " changed";
        for (size_t k = std::max<size_t>(size, 3); k + 1 < img.size(); ++k)
            if (img[k] != '\0')
                FAIL() << "fill byte " << k << " is not zero";
        EXPECT_EQ(after_banner(r.out), success_transcript(static_cast<long>(size),
                                                          static_cast<long>(blocks),
                                                          reported_sum(img)));
    }
}

TEST_F(image_test, ExistingOutputIsReplacedWhole)
{
    write_file(path("VESKAN.ROM"), pattern_bytes(5000));
    expect_image_of(dir, pattern_bytes(100));
}

TEST_F(image_test, InputIsFoundByItsNameAsTyped)
{
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    // Names beyond any single-byte code page, and a path below the working folder.
    std::vector<std::pair<std::string, std::string>> names{{"sub/in.bin", "sub/in.bin"}};
    // DOS names are in a one-byte code page, which DOS upper-cases: no UTF-8 name there.
    if (!dos_build())
        names.insert(names.end(), {{"\xd0\xb6.bin", "\xd0\xb6.bin"},
                                   {"\xc3\xa9t\xc3\xa9.bin", "\xc3\xa9t\xc3\xa9.bin"}});
    if (windows_build() || dos_build())
        names.emplace_back("sub\\in.bin", "sub/in.bin");
    // The run's folder is the root of drive C:.
    if (dos_build())
        names.insert(names.end(), {{"C:\\SUB\\IN.BIN", "sub/in.bin"},
                                   {"c:sub\\in.bin", "sub/in.bin"},
                                   {".\\sub\\..\\sub\\in.bin", "sub/in.bin"}});
    unsigned seed = 1;
    for (const auto &[typed, file] : names) {
        SCOPED_TRACE(typed);
        const std::string input = pattern_bytes(700, ++seed);
        write_file(path(file), input);
        const run_result r = veskan_in(dir, {typed});
        const std::string want = expected_image(input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), success_transcript(700, 2, reported_sum(want)));
        EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), want);
        EXPECT_FALSE(exists(path("sub/VESKAN.ROM")));
    }
}

TEST_F(image_test, FileWithTheOutputsNumberOnAnotherFileSystemIsAnotherFile)
{
    // Every tmpfs numbers its files from the same start, so the input on one and VESKAN.ROM on
    // another share their inode number, and under Wine their file index.
    NOT_ON_DOS("the input lies above the run's folder, the root of its drive; DOS knows files "
               "by name, and dos_test checks a VESKAN.ROM in another folder");
    const std::string a = path("a");
    const std::string b = path("b");
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    if (mount("tmpfs", a.c_str(), "tmpfs", 0, "size=1m") != 0)
        CANNOT_RUN_HERE("cannot mount a tmpfs here (" + std::string(strerror(errno)) + ")");
    ASSERT_EQ(mount("tmpfs", b.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    const std::string input = pattern_bytes(700);
    // Both with one write time; the second VESKAN.ROM also has the input's size, as a copy
    // made with `cp -p` would.
    const timespec when[2] = {{1700000000, 0}, {1700000000, 0}};
    const size_t earlier_sizes[] = {1500, 700};
    struct outcome {
        struct stat in, out;
        run_result r;
        std::string image;
    };
    std::vector<outcome> outcomes;
    for (const size_t earlier : earlier_sizes) {
        write_file(a + "/in.bin", input);
        write_file(b + "/VESKAN.ROM", pattern_bytes(earlier, 2));
        ASSERT_EQ(utimensat(AT_FDCWD, (a + "/in.bin").c_str(), when, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, (b + "/VESKAN.ROM").c_str(), when, 0), 0);
        outcome o{};
        ASSERT_EQ(stat((a + "/in.bin").c_str(), &o.in), 0);
        ASSERT_EQ(stat((b + "/VESKAN.ROM").c_str(), &o.out), 0);
        o.r = veskan_in(b, {"../a/in.bin"});
        o.image = read_file(b + "/VESKAN.ROM");
        outcomes.push_back(o);
    }
    umount2(a.c_str(), MNT_DETACH);
    umount2(b.c_str(), MNT_DETACH);
    const std::string want = expected_image(input);
    for (size_t k = 0; k < outcomes.size(); ++k) {
        const outcome &o = outcomes[k];
        SCOPED_TRACE("an earlier VESKAN.ROM of " + std::to_string(earlier_sizes[k]) + " bytes");
        ASSERT_EQ(o.in.st_ino, o.out.st_ino) << "the two files do not share their number here";
        EXPECT_EQ(o.r.status, 0);
        EXPECT_EQ(after_banner(o.r.out), success_transcript(700, 2, reported_sum(want)));
        EXPECT_SAME_BYTES(o.image, want);
    }
}

TEST_F(image_test, ExtraArgumentsAreIgnored)
{
    const std::string input = pattern_bytes(600);
    write_file(path("in.bin"), input);
    const run_result r = veskan_in(dir, {"in.bin", "other.bin", "-v"});
    const std::string want = expected_image(input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), success_transcript(600, 2, reported_sum(want)));
    EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), want);
}

TEST_F(image_test, LargestAcceptedInputFills32767Blocks)
{
    const std::string input = pattern_bytes(16776703);
    expect_image_of(dir, input);
}

TEST_F(image_test, ProgressMarksReachATerminalWhileTheImageIsStillBeingWritten)
{
    LINUX_ONLY("a pseudo-terminal");
    // VESKAN.ROM is a FIFO that is drained only once a mark shows on the terminal. Marks held
    // back in a buffer would leave the tool stalled on the full FIFO and the screen blank.
    const std::string input = pattern_bytes(2000000);
    write_file(path("in.bin"), input);
    ASSERT_EQ(mkfifo(path("VESKAN.ROM").c_str(), 0644), 0);
    int master = -1;
    std::string terminal;
    std::string why;
    if (!open_pty(&master, &terminal, &why))
        CANNOT_RUN_HERE(why);
    const int image = open(path("VESKAN.ROM").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(image, 0);
    run_options tty;
    tty.out = console_file;
    tty.console_path = terminal;

    bool mark_while_stalled = false;
    std::string written;
    std::thread watcher([&] {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::seconds(60);
        bool draining = false;
        bool image_done = false;
        bool screen_done = false;
        char buf[65536];
        while (!(image_done && screen_done) && std::chrono::steady_clock::now() < deadline) {
            // After 20 s without a mark the FIFO is drained anyway, so that the test ends.
            if (!draining && std::chrono::steady_clock::now() > start + std::chrono::seconds(20))
                draining = true;
            pollfd fds[2] = {{master, POLLIN, 0}, {image, POLLIN, 0}};
            poll(fds, draining && !image_done ? 2 : 1, 100);
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = read(master, buf, sizeof buf);
                if (n > 0 && !draining && memchr(buf, '*', static_cast<size_t>(n)) != nullptr) {
                    mark_while_stalled = true;
                    draining = true;
                }
                // The terminal hangs up once the tool has ended.
                screen_done = n < 0 && image_done;
            }
            if (draining && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t n = read(image, buf, sizeof buf);
                if (n > 0)
                    written.append(buf, static_cast<size_t>(n));
                image_done = n == 0 && !written.empty();
            }
        }
    });
    const run_result r = veskan_in(dir, {"in.bin"}, tty);
    watcher.join();
    close(image);
    close(master);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(mark_while_stalled) << "no progress mark reached the terminal";
    EXPECT_SAME_BYTES(written, expected_image(input));
}

}  // namespace
