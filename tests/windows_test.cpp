// What only the Windows build meets: case-insensitive names, drive letters, backslashes, and
// cmd's ERRORLEVEL. Run against veskan.exe under Wine (VESKAN_PLATFORM=windows).
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

using windows_test = in_temp_dir;

// The name Windows programs know a Linux path by: Wine maps / to drive Z:.
std::string windows_path(const std::string &linux_path)
{
    std::string p = "Z:" + linux_path;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

TEST_F(windows_test, EveryAliasOfTheOutputIsRefusedAndKept)
{
    WINDOWS_ONLY();
    const std::string image = pattern_bytes(1500);
    write_file(path("VESKAN.ROM"), image);
    ASSERT_EQ(link(path("VESKAN.ROM").c_str(), path("linked.bin").c_str()), 0);
    ASSERT_EQ(symlink("VESKAN.ROM", path("pointer.bin").c_str()), 0);
    for (const std::string &name :
         {std::string("VESKAN.ROM"), std::string(".\\VESKAN.ROM"), std::string("veskan.rom"),
          std::string("VeSkAn.RoM"), windows_path(path("VESKAN.ROM")),
          windows_path(path("veskan.rom")), std::string("linked.bin"),
          std::string("pointer.bin")}) {
        SCOPED_TRACE(name);
        const run_result r = veskan_in(dir, {name});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(after_banner(r.out),
                  size_line(1500, 3) + "\r\n" + name + " and VESKAN.ROM are the same file!\r\n");
        EXPECT_EQ(read_file(path("VESKAN.ROM")), image);
    }
}

TEST_F(windows_test, AnotherFileBesideAnExistingOutputIsNotRefused)
{
    WINDOWS_ONLY();
    write_file(path("VESKAN.ROM"), pattern_bytes(1500));
    const std::string input = pattern_bytes(700, 2);
    write_file(path("in.bin"), input);
    for (const std::string &name : {std::string("in.bin"), windows_path(path("in.bin"))}) {
        SCOPED_TRACE(name);
        const run_result r = veskan_in(dir, {name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(path("VESKAN.ROM")), expected_image(input));
    }
}

TEST_F(windows_test, NamedPipeHasNoSizeAndCreatesNothing)
{
    WINDOWS_ONLY();
    // Wine shows a FIFO that has a writer to veskan.exe as a pipe.
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        FILE *f = fopen(path("pipe").c_str(), "wb");
        sleep(5);
        _exit(f != nullptr ? 0 : 1);
    }
    run_options bounded;
    bounded.timeout = 30;
    const run_result r = veskan_in(dir, {"pipe"}, bounded);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(after_banner(r.out), "\r\npipe size query failed!\r\n");
    EXPECT_FALSE(exists(path("VESKAN.ROM")));
}

TEST_F(windows_test, BatchFilesSeeEveryFailureAsErrorlevel255)
{
    WINDOWS_ONLY();
    const char *exe = getenv("VESKAN_WINE_EXE");
    ASSERT_NE(exe, nullptr) << "VESKAN_WINE_EXE names the veskan.exe under test";
    write_file(path("in.bin"), pattern_bytes(700));
    const std::string veskan = windows_path(exe);
    write_file(path("run.bat"), "@echo off\r\n" + veskan +
                                    " missing.bin > nul\r\n"
                                    "if errorlevel 255 echo failed: errorlevel 255\r\n"
                                    "echo status %ERRORLEVEL%\r\n" +
                                    veskan +
                                    " in.bin > nul\r\n"
                                    "if errorlevel 1 echo made: errorlevel 1\r\n"
                                    "echo status %ERRORLEVEL%\r\n");
    run_options quiet;
    quiet.env = {"WINEDEBUG=-all"};
    const run_result r = run_in(dir, {"wine", "cmd", "/c", "run.bat"}, quiet);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "failed: errorlevel 255\r\nstatus 255\r\nstatus 0\r\n");
    EXPECT_EQ(read_file(path("VESKAN.ROM")).size(), 1024U);
}

}  // namespace
