// Runs the built veskan as a user would: in a folder of its own, on real files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

// How the child's console is wired.
enum console {
    console_pipe,
    console_full,
    console_closed,
    console_no_reader,
    console_file,  // `> console_path`, relative to the run's folder
    console_file_append,  // `>> console_path`
};

struct run_result {
    int status;       // exit status, or 128 + signal number; -1 if the run itself failed
    std::string out;  // everything written to standard output (console_pipe only)
};

struct run_options {
    console out = console_pipe;
    std::string console_path;
    bool feed_stdin = false;  // standard input is a pipe carrying `input`
    std::string input;
    bool close_stdin = false;
    std::string stdin_path;          // standard input opened from this file instead
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, as `ulimit -f` sets it
    int descriptor_limit = -1;       // RLIMIT_NOFILE, as `ulimit -n` sets it
    std::vector<int> ignored_signals;  // ignored, as nohup or a shell's background job does
    // Runs beside the child, given its pid and whether it has ended; the child is not reaped
    // before this returns.
    std::function<void(pid_t, const std::atomic<bool> &)> meanwhile;
    unsigned timeout = 0;            // seconds until SIGALRM ends the child; 0: none
    bool empty_dev = false;          // a private mount namespace with nothing in /dev
    std::vector<std::string> env;    // NAME=VALUE added to the child's environment
};

// A pseudo-terminal: its master end (close-on-exec) and the path of its terminal. False, with
// the reason in why, where this system has none (a root without /dev/pts).
bool open_pty(int *master, std::string *terminal, std::string *why);

// The child's status when empty_dev was asked for but cannot be had here.
constexpr int namespace_refused = 199;

// Runs argv[0] (searched on PATH) with the given arguments inside dir.
run_result run_in(const std::string &dir, const std::vector<std::string> &argv,
                  const run_options &opt = {});
// The veskan under test: $VESKAN_UNDER_TEST when set (a wrapper or another build), else the
// tool built beside these tests.
const std::string &veskan_exe();
// Runs the veskan under test with the given arguments inside dir.
run_result veskan_in(const std::string &dir, const std::vector<std::string> &args,
                     const run_options &opt = {});

// One run of a table: the folder below the test's own where it runs, which the test has made
// and filled, and the run's arguments and options.
struct table_row {
    std::string folder;
    std::vector<std::string> args;
    run_options opt;
};
// Runs the rows of a table in order, each in its folder. On DOS the test's folder is drive C:,
// so that a row runs in C:\FOLDER (an 8.3 name); on FreeDOS, where a boot costs most of a
// second, all the rows run in one session, which takes only the rows' VESKAN_DOS_* variables,
// and session's environment for itself; elsewhere one after another, each with that too.
std::vector<run_result> veskan_rows(const std::string &dir, const std::vector<table_row> &rows,
                                    const run_options &session = {});
// The veskan-check under test: $VESKAN_CHECK_UNDER_TEST when set (a wrapper, such as one that
// runs veskan-check.exe under Wine, or another build), else the one built beside these tests.
const std::string &check_exe();
// Runs the veskan-check under test with the given arguments inside dir. Its lines end in \n
// also where the Windows build ends them in \r\n, as a text stream on Windows does.
run_result check_in(const std::string &dir, const std::vector<std::string> &args,
                    const run_options &opt = {});
// The same for a command line that runs it (check_exe()) in some other way.
run_result check_run(const std::string &dir, const std::vector<std::string> &argv,
                     const run_options &opt = {});

// Wine now and then ends a program before it has started, with status 1 and not a word, when
// many start at once. veskan never ends with 1, so such a run is Wine's and is made once more.
bool wine_lost_it(const run_result &r);

// True when the veskan under test is the Windows build run under Wine
// ($VESKAN_PLATFORM=windows).
bool windows_build();
// True when it is VESKAN.COM run under DOSBox ($VESKAN_PLATFORM=dos, tests/run/dosbox-veskan.sh)
// or on FreeDOS under QEMU ($VESKAN_PLATFORM=freedos, tests/run/freedos-veskan.sh).
bool dos_build();
// True for FreeDOS alone.
bool freedos_build();
// True when it is a build for another architecture run under qemu-user ($VESKAN_PLATFORM=qemu-user,
// tests/run/qemu-veskan.sh).
bool user_emulated_build();
// The LD_PRELOAD shim matching the veskan under test: $VESKAN_SHIM, else the one built here.
std::string open_shim();

// Cases that exist only on one platform skip on the other, with the reason.
#define LINUX_ONLY(why)                                                                       \
    do {                                                                                       \
        if (windows_build() || dos_build())                                                    \
            GTEST_SKIP() << "Linux only: " << (why);                                           \
    } while (0)
#define WINDOWS_ONLY()                                                                        \
    do {                                                                                       \
        if (!windows_build())                                                                  \
            GTEST_SKIP() << "Windows only: set VESKAN_PLATFORM=windows to run veskan.exe";     \
    } while (0)
// A case that cannot exist on DOS, such as a name beyond 8.3 or a size past 4 GiB.
#define NOT_ON_DOS(why)                                                                       \
    do {                                                                                       \
        if (dos_build())                                                                       \
            GTEST_SKIP() << "cannot exist on DOS: " << (why);                                  \
    } while (0)
#define DOS_ONLY()                                                                            \
    do {                                                                                       \
        if (!dos_build())                                                                      \
            GTEST_SKIP() << "DOS only: set VESKAN_PLATFORM=dos or freedos to run VESKAN.COM";  \
    } while (0)
// A case that needs the tool to run natively: an LD_PRELOAD shim of this machine's architecture,
// or a descriptor limit that leaves qemu-user too few descriptors of its own.
#define NATIVE_ONLY(why)                                                                      \
    do {                                                                                       \
        if (user_emulated_build())                                                             \
            GTEST_SKIP() << "not under qemu-user: " << (why);                                 \
    } while (0)
// What only a real DOS kernel shows.
#define FREEDOS_ONLY(why)                                                                     \
    do {                                                                                       \
        if (!freedos_build())                                                                  \
            GTEST_SKIP() << "FreeDOS only: " << (why);                                        \
    } while (0)

// Under CI a test that cannot run here fails instead of skipping quietly.
bool under_ci();
#define CANNOT_RUN_HERE(why)                                                                  \
    do {                                                                                       \
        if (under_ci())                                                                        \
            FAIL() << (why) << ", and CI must run this test";                                  \
        GTEST_SKIP() << (why);                                                                 \
    } while (0)

// True when tool is an executable on PATH.
bool on_path(const std::string &tool);
#define REQUIRE_TOOL(tool)                                                                    \
    do {                                                                                       \
        if (!on_path(tool))                                                                    \
            CANNOT_RUN_HERE(std::string(tool) + " is not installed");                         \
    } while (0)

// Compares two byte strings, such as images, files and long transcripts. Where they differ and
// either would print longer than a line, the failure gives the offset of the first difference
// and the bytes around it in hex and as text, on a few short lines, instead of two long escaped
// strings that a screen cuts before the difference.
::testing::AssertionResult same_bytes(const char *actual_expr, const char *expected_expr,
                                      const std::string &actual, const std::string &expected);
#define EXPECT_SAME_BYTES(actual, expected) EXPECT_PRED_FORMAT2(same_bytes, actual, expected)
#define ASSERT_SAME_BYTES(actual, expected) ASSERT_PRED_FORMAT2(same_bytes, actual, expected)

// A file of the source tree, such as "examples/hello.com".
std::string source_file(const std::string &name);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool exists(const std::string &path);
// Deterministic bytes that are neither all zero nor periodic over a block.
std::string pattern_bytes(size_t n, unsigned seed = 1);

// veskan's messages that many tests expect.
extern const char write_failed[];        // a block, or the whole image, could not be written
extern const char output_open_failed[];  // VESKAN.ROM could not be opened
// The sum that veskan reports for an image it made: what its last byte completes to 0.
uint8_t reported_sum(const std::string &image);
// What the examples' ROMs write to port E9h when they run.
extern const char hello_rom_line[];
extern const char e1000_rom_line[];
extern const char rtl8139_rom_line[];
// pnp.rom's, from its initialisation and from its BEV.
extern const char pnp_init_line[];
extern const char pnp_bev_line[];

// Strips the banner, checking its form, and returns the rest of the transcript.
std::string after_banner(const std::string &out);
// The console transcript of a run that succeeded, without the banner.
std::string success_transcript(long long size, long long blocks, uint8_t csum);
// The "File size is" line.
std::string size_line(long long size, long long blocks);
// The transcript, without the banner, up to and including "Processing...".
std::string processing_transcript(long long size, long long blocks);

// Checks the transcript of a run of an input of size bytes that was cut short after some of its
// progress marks, at least one and at most all, with message; returns the number of marks.
size_t marks_before(const std::string &out, long long size, const std::string &message);

// A tmpfs mounted at dir/tmpfs for the test's folders, or "" with the reason in why where none
// can be mounted here.
std::string mount_tmpfs(const std::string &dir, std::string *why);

// The image veskan must make of input, worked out independently of the tool.
std::string expected_image(const std::string &input);

// Every test gets a fresh folder, removed afterwards.
class in_temp_dir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

// The tests of veskan-check, which has no DOS build: on the DOS legs they would only run the
// native checker again, so they skip there.
class checker_test : public in_temp_dir {
protected:
    void SetUp() override;
};
