// Every way a run can fail: one message, exit status 255, and no file lost.
#include <cerrno>
#include <string>

#include <sys/stat.h>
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
    // A directory opens for reading here, but is no input.
    for (const std::string name : {"missing.bin", "100%s%n%x%%.bin", "sub", ".", "sub/"}) {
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
    ASSERT_EQ(mkdir(path("VESKAN.ROM").c_str(), 0755), 0);
    const run_result r = veskan_in(dir, {"in.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out), size_line(700, 2) + "\r\nVESKAN.ROM open for write failed!\r\n");
}

TEST_F(failure_test, PipeInputHasNoSizeAndLeavesTheOutputAlone)
{
    run_options feed;
    feed.feed_stdin = true;
    feed.input = pattern_bytes(300);

    run_result r = veskan_in(dir, {"/dev/stdin"}, feed);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out), "\r\n/dev/stdin size query failed!\r\n");
    EXPECT_FALSE(exists(path("VESKAN.ROM")));

    write_file(path("VESKAN.ROM"), "earlier image");
    r = veskan_in(dir, {"/dev/stdin"}, feed);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file(path("VESKAN.ROM")), "earlier image");
}

TEST_F(failure_test, InputsOverTheBlockLimitAreRefusedBeforeTheOutputIsOpened)
{
    write_file(path("VESKAN.ROM"), "earlier image");
    const struct {
        long size;
        long blocks;
    } cases[] = {{16776704, 32768}, {16777216, 32769}, {5368709120, 10485761}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Sparse files: the size is real, the disk stays empty.
        write_file(path("big.bin"), "");
        ASSERT_EQ(truncate(path("big.bin").c_str(), c.size), 0);
        const run_result r = veskan_in(dir, {"big.bin"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(after_banner(r.out), size_line(c.size, c.blocks) +
                                           "\r\nbig.bin is too large (at most 32767 blocks)!\r\n");
    }
    EXPECT_EQ(read_file(path("VESKAN.ROM")), "earlier image");
}

// How the input comes to be VESKAN.ROM.
enum alias { plain, dot_slash, absolute, hard_link, input_symlink, output_symlink };

class same_file : public in_temp_dir, public ::testing::WithParamInterface<alias> {};

TEST_P(same_file, InputThatIsTheOutputIsRefusedAndKept)
{
    const std::string image = pattern_bytes(1500);
    write_file(path("VESKAN.ROM"), image);
    std::string name;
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
    }
    const run_result r = veskan_in(dir, {name});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out),
              size_line(1500, 3) + "\r\n" + name + " and VESKAN.ROM are the same file!\r\n");
    EXPECT_EQ(read_file(path("VESKAN.ROM")), image);
}

const char *const alias_names[] = {"plain",     "dot_slash",     "absolute",
                                   "hard_link", "input_symlink", "output_symlink"};

INSTANTIATE_TEST_SUITE_P(aliases, same_file,
                         ::testing::Values(plain, dot_slash, absolute, hard_link, input_symlink,
                                           output_symlink),
                         [](const auto &param_info) { return alias_names[param_info.param]; });

TEST_F(failure_test, InputShorterThanItsMeasuredSizeIsAReadFailure)
{
    // sysfs reports 4096 bytes for a file that delivers a handful.
    const std::string name = "/sys/devices/system/cpu/online";
    if (access(name.c_str(), R_OK) != 0)
        GTEST_SKIP() << name << " is not readable here";
    const run_result r = veskan_in(dir, {name});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out), processing_transcript(4096, 9) + "*\n\rReading from " + name +
                                       " failed!\n\r");
    EXPECT_EQ(read_file(path("VESKAN.ROM")), "");
}

TEST_F(failure_test, NoMoreBytesAreTakenThanWereMeasured)
{
    // Both measure 0 bytes yet deliver more.
    std::string empty_image(512, '\0');
    empty_image[2] = '\x01';
    empty_image[511] = '\xff';
    for (const std::string name : {"/dev/urandom", "/proc/self/status"}) {
        SCOPED_TRACE(name);
        const run_result r = veskan_in(dir, {name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), success_transcript(0, 1, 0x01));
        EXPECT_EQ(read_file(path("VESKAN.ROM")), empty_image);
    }
}

TEST_F(failure_test, FullDiskIsAWriteFailureWhetherOrNotTheImageFitsTheBuffer)
{
    ASSERT_EQ(symlink("/dev/full", path("VESKAN.ROM").c_str()), 0);
    for (const long size : {4L, 600000L}) {
        SCOPED_TRACE(size);
        const long blocks = size / 512 + 1;
        write_file(path("in.bin"), pattern_bytes(static_cast<size_t>(size)));
        const run_result r = veskan_in(dir, {"in.bin"});
        EXPECT_EQ(r.status, 255);
        const std::string rest = after_banner(r.out);
        const std::string head = processing_transcript(size, blocks);
        // The block at which the disk is found full depends on the buffer size.
        const size_t marks = rest.find_first_not_of('*', head.size()) - head.size();
        EXPECT_GE(marks, 1U);
        EXPECT_LE(marks, static_cast<size_t>(blocks));
        EXPECT_EQ(rest, head + std::string(marks, '*') + write_failed);
    }
}

TEST_F(failure_test, ConsoleThatTakesNoOutputGoesUnremarked)
{
    // Enough blocks that the console buffer overflows while the image is still being written.
    const std::string input = pattern_bytes(6000000);
    write_file(path("in.bin"), input);
    run_options full;
    full.out = console_full;
    run_options closed;
    closed.out = console_closed;
    run_options all_closed = closed;
    all_closed.close_stdin = true;
    run_options no_reader;
    no_reader.out = console_no_reader;
    for (const run_options &opt : {full, closed, all_closed, no_reader}) {
        SCOPED_TRACE(opt.out);
        ASSERT_TRUE(unlink(path("VESKAN.ROM").c_str()) == 0 || errno == ENOENT);
        const run_result r = veskan_in(dir, {"in.bin"}, opt);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(path("VESKAN.ROM")), expected_image(input));
    }
}

}  // namespace
