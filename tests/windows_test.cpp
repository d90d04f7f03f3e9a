// What only the Windows build meets: case-insensitive names, drive letters, backslashes, and
// cmd's ERRORLEVEL. Run against veskan.exe under Wine (VESKAN_PLATFORM=windows).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mount.h>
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

// Runs veskan inside folder on every name of its VESKAN.ROM, which must be refused and kept.
void expect_every_alias_refused(const std::string &folder)
{
    const std::string rom = folder + "/VESKAN.ROM";
    const std::string image = pattern_bytes(1500);
    write_file(rom, image);
    ASSERT_EQ(link(rom.c_str(), (folder + "/linked.bin").c_str()), 0);
    ASSERT_EQ(symlink("VESKAN.ROM", (folder + "/pointer.bin").c_str()), 0);
    for (const std::string &name :
         {std::string("VESKAN.ROM"), std::string(".\\VESKAN.ROM"), std::string("veskan.rom"),
          std::string("VeSkAn.RoM"), windows_path(rom), windows_path(folder + "/veskan.rom"),
          std::string("linked.bin"), std::string("pointer.bin")}) {
        SCOPED_TRACE(name);
        const run_result r = veskan_in(folder, {name});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(after_banner(r.out),
                  size_line(1500, 3) + "\r\n" + name + " and VESKAN.ROM are the same file!\r\n");
        EXPECT_SAME_BYTES(read_file(rom), image);
    }
}

TEST_F(windows_test, EveryAliasOfTheOutputIsRefusedAndKept)
{
    WINDOWS_ONLY();
    expect_every_alias_refused(dir);
    // Wine gives a tmpfs no volume serial: the same file must be known there without one.
    std::string why;
    const std::string tmpfs = mount_tmpfs(dir, &why);
    if (tmpfs.empty())
        CANNOT_RUN_HERE(why);
    SCOPED_TRACE("on a tmpfs");
    expect_every_alias_refused(tmpfs);
    umount2(tmpfs.c_str(), MNT_DETACH);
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
        EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), expected_image(input));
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

// Runs `veskan.exe args` from a batch file in dir, so that Wine's cmd makes the redirections in
// args itself, and echoes the ERRORLEVEL the run left.
run_result through_cmd(const std::string &dir, const std::string &args)
{
    const char *exe = getenv("VESKAN_WINE_EXE");
    if (exe == nullptr) {
        ADD_FAILURE() << "VESKAN_WINE_EXE names the veskan.exe under test";
        return {-1, ""};
    }
    write_file(dir + "/run.bat", "@echo off\r\n" + windows_path(exe) + " " + args +
                                     "\r\necho status %ERRORLEVEL%\r\n");
    run_options quiet;
    quiet.env = {"WINEDEBUG=-all"};
    return run_in(dir, {"wine", "cmd", "/c", "run.bat"}, quiet);
}

struct cmd_case {
    const char *args;
    long earlier;  // size of the VESKAN.ROM there before, or -1 for none
    int status;
    bool made;  // VESKAN.ROM ends as the image of in.bin, else as it was
};

// Runs each redirection through cmd inside folder; the console must reach neither file.
void expect_console_kept_out_through_cmd(const std::string &folder)
{
    const cmd_case cases[] = {
        {"in.bin > VESKAN.ROM", -1, 0, true},
        {"in.bin > VESKAN.ROM", 5000, 0, true},
        {"in.bin >> VESKAN.ROM", 3, 0, true},
        {"in.bin >> VESKAN.ROM", 5000, 0, true},
        {"in.bin >> in.bin", -1, 0, true},
        {"VESKAN.ROM >> VESKAN.ROM", 1500, 255, false},
    };
    const std::string input = pattern_bytes(700);
    const std::string rom = folder + "/VESKAN.ROM";
    for (const cmd_case &c : cases) {
        SCOPED_TRACE(std::string(c.args) + ", earlier VESKAN.ROM " + std::to_string(c.earlier));
        write_file(folder + "/in.bin", input);
        const std::string earlier = pattern_bytes(static_cast<size_t>(std::max(c.earlier, 0L)), 3);
        if (c.earlier >= 0)
            write_file(rom, earlier);
        else
            ASSERT_TRUE(unlink(rom.c_str()) == 0 || errno == ENOENT);
        const run_result r = through_cmd(folder, c.args);
        // cmd ends with the ERRORLEVEL that the batch left.
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "status " + std::to_string(c.status) + "\r\n");
        EXPECT_SAME_BYTES(read_file(rom), c.made ? expected_image(input) : earlier);
        EXPECT_SAME_BYTES(read_file(folder + "/in.bin"), input);
    }
}

// cmd opens the file it redirects into without write sharing, so that veskan cannot open it
// again: the image goes through the console's own handle, which `>>` leaves at the file's end.
TEST_F(windows_test, RedirectionsThroughCmdKeepTheConsoleOutOfTheRunsFiles)
{
    WINDOWS_ONLY();
    expect_console_kept_out_through_cmd(dir);
    // Without a volume serial, as Wine gives a tmpfs, the console is known by its file still.
    std::string why;
    const std::string tmpfs = mount_tmpfs(dir, &why);
    if (tmpfs.empty())
        CANNOT_RUN_HERE(why);
    SCOPED_TRACE("on a tmpfs");
    expect_console_kept_out_through_cmd(tmpfs);
    umount2(tmpfs.c_str(), MNT_DETACH);
}

// `< VESKAN.ROM` holds VESKAN.ROM without write sharing too, but the console is another file,
// which gets the refusal.
TEST_F(windows_test, OutputHeldByCmdBesideAnotherConsoleFileIsReportedThere)
{
    WINDOWS_ONLY();
    const std::string held = pattern_bytes(1500, 2);
    write_file(path("VESKAN.ROM"), held);
    write_file(path("in.bin"), pattern_bytes(700));
    const run_result r = through_cmd(dir, "in.bin < VESKAN.ROM > console.txt");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "status 255\r\n");
    EXPECT_EQ(after_banner(read_file(path("console.txt"))),
              size_line(700, 2) + output_open_failed);
    EXPECT_SAME_BYTES(read_file(path("VESKAN.ROM")), held);
}

}  // namespace
