/*
 * Starts the tools under test in child processes under controlled conditions and provides the
 * expected output and images to compare with. The single runs and the table rows end in run_in,
 * which forks, lets the child half prepare console, limits, environment and perhaps an empty /dev
 * before the exec, and meanwhile feeds input and reads output in the parent. Environment variables
 * choose the programs and the platform, and the platform decides whether a lost run is repeated,
 * line ends are converted, or table rows share one FreeDOS session. The remaining helpers handle
 * files, take transcripts apart and describe where two byte strings differ.
 */
#include "harness.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// write may take fewer bytes than offered, so the loop moves on by what was taken. False means an
// error or no progress, and part of the data may be written by then.
bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A private mount namespace whose /dev is an empty tmpfs: no /dev/null, no /dev/full.
bool enter_empty_dev()
{
    // Root needs only the mount namespace; the id maps are for other users.
    if (geteuid() != 0) {
        // Unprivileged: a user namespace of our own makes us root inside it.
        const std::string uid = "0 " + std::to_string(geteuid()) + " 1";
        // Both ids are read before unshare, because in the new namespace they show as the overflow
        // id until a map is written. A map line gives inside id, outside id and count: "0 1000 1"
        // makes user 1000 root inside.
        const std::string gid = "0 " + std::to_string(getegid()) + " 1";
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        const int sg = open("/proc/self/setgroups", O_WRONLY);
        const int um = open("/proc/self/uid_map", O_WRONLY);
        const int gm = open("/proc/self/gid_map", O_WRONLY);
        // The && order counts: the kernel lets an unprivileged process write gid_map only after
        // setgroups is denied.
        const bool mapped = sg >= 0 && um >= 0 && gm >= 0 && write_all(sg, "deny", 4) &&
                            write_all(um, uid.data(), uid.size()) &&
                            write_all(gm, gid.data(), gid.size());
        close(sg);
        close(um);
        close(gm);
        if (!mapped)
            return false;
    } else if (unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // Private, so that the empty /dev never shows outside; in a chroot / may be no mount point,
    // and /dev alone will do.
    const bool private_mounts = mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ||
                                mount("none", "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    // The tmpfs is mounted only once propagation is private; otherwise it could appear in the
    // parent namespace too.
    return private_mounts && mount("tmpfs", "/dev", "tmpfs", 0, "size=64k,mode=755") == 0;
}

// Opens the consoles that need a descriptor of their own. It returns -1 on failure, and also for
// console_pipe and console_closed, which child handles itself.
int open_console(const run_options &opt)
{
    switch (opt.out) {
    case console_full:
        return open("/dev/full", O_WRONLY);
    // child has already changed folder, so a relative console_path is found inside the run's dir.
    case console_file:
        return open(opt.console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    case console_file_append:
        return open(opt.console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    case console_no_reader: {
        int lost[2];
        if (pipe(lost) != 0)
            return -1;
        // With the reader gone, a write to the other end raises SIGPIPE, or fails with EPIPE where
        // that signal is ignored.
        close(lost[0]);
        return lost[1];
    }
    case console_pipe:
    case console_closed:
        break;
    }
    return -1;
}

// Between fork and exec: only the wiring that the options ask for.
[[noreturn]] void child(const std::string &dir, const std::vector<std::string> &argv,
                        const run_options &opt, int outfd, int infd)
{
    // As a shell leaves them, whatever the test process does with them.
    signal(SIGPIPE, SIG_DFL);
    // An ignored signal stays ignored across exec, so without these resets the tool would inherit
    // the SIG_IGN that run_in sets for SIGPIPE. SIGXFSZ is what a process gets for writing beyond
    // its file size limit.
    signal(SIGXFSZ, SIG_DFL);
    // Follows the resets so that the test's own list wins over them.
    for (const int sig : opt.ignored_signals)
        signal(sig, SIG_IGN);
    if (chdir(dir.c_str()) != 0)
        _exit(126);
    // Comes before the console and stdin_path are opened, so these see the empty /dev as well. The
    // separate status tells a system that refuses namespaces from a failed wiring.
    if (opt.empty_dev && !enter_empty_dev())
        _exit(namespace_refused);
    if (opt.feed_stdin && dup2(infd, 0) < 0)
        _exit(126);
    // Precedes stdin_path, which therefore wins when both are set.
    if (opt.close_stdin)
        close(0);
    if (!opt.stdin_path.empty()) {
        const int fd = open(opt.stdin_path.c_str(), O_RDWR);
        if (fd < 0 || dup2(fd, 0) < 0)
            _exit(126);
        // With descriptor 0 closed just above, open can return 0 itself; closing it then would
        // leave the tool without input.
        if (fd != 0)
            close(fd);
    }
    if (opt.out == console_pipe) {
        // The copy made by dup2 lacks the close-on-exec flag that the pipe was created with, so it
        // stays open in the tool.
        if (dup2(outfd, 1) < 0)
            _exit(126);
    } else if (opt.out == console_closed) {
        close(1);
    } else {
        const int fd = open_console(opt);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(126);
        if (fd != 1)
            close(fd);
    }
    // Only the three standard descriptors, as from a shell: none of the test's own can take a
    // place below a descriptor limit.
    close_range(3, ~0U, 0);
    // The limits come after the opens and the clean-up above, so that they bind the tool and not
    // its preparation.
    const struct {
        int resource;
        long long value;
    } limits[] = {{RLIMIT_FSIZE, opt.file_size_limit}, {RLIMIT_NOFILE, opt.descriptor_limit}};
    // A negative value means no limit, while 0 is a real one. Soft and hard limit are set alike,
    // so an unprivileged tool cannot raise them again.
    for (const auto &l : limits) {
        const rlimit rl{static_cast<rlim_t>(l.value), static_cast<rlim_t>(l.value)};
        if (l.value >= 0 && setrlimit(l.resource, &rl) != 0)
            _exit(126);
    }
    // putenv keeps the pointer instead of copying; the strings in opt live until exec replaces the
    // process. The last entry for a name wins, and a PATH set here also governs the search by
    // execvp.
    for (const std::string &e : opt.env)
        putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    std::transform(argv.begin(), argv.end(), std::back_inserter(args),
                   [](const std::string &a) { return const_cast<char *>(a.c_str()); });
    args.push_back(nullptr);
    // A tool that overruns is ended by SIGALRM, signal 14, and shows up as status 142. A timeout
    // of 0 sets no alarm.
    if (opt.timeout > 0)
        alarm(opt.timeout);  // survives the exec
    execvp(args[0], args.data());
    _exit(127);
}

}  // namespace

// After the fork, up to two threads work beside the reading loop: one feeds input, one runs
// opt.meanwhile. Both use opt by reference, so both are joined before the return. The order at the
// end is fixed: output read to its end, feeder joined, child ended but not reaped, companion
// joined, child reaped. If the pipes or the fork fail, the result is status -1 with a test
// failure.
run_result run_in(const std::string &dir, const std::vector<std::string> &argv,
                  const run_options &opt)
{
    // Close-on-exec: the tool must not inherit the test's own ends of these pipes.
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (opt.feed_stdin && pipe2(in, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {-1, ""};
    }
    // A tool that exits without reading its input must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Forked before the feeder and the companion thread exist, so the child starts without them.
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return {-1, ""};
    }
    if (pid == 0)
        child(dir, argv, opt, out[1], in[0]);

    // The parent's copy of the write end must go, or the reading loop would wait forever for the
    // end of the output.
    close(out[1]);
    std::thread feeder;
    if (opt.feed_stdin) {
        close(in[0]);
        // Written while the output is read, so that an input larger than the pipe's buffer
        // cannot deadlock; a tool that stops reading early just ends the feed.
        feeder = std::thread([fd = in[1], &opt] {
            write_all(fd, opt.input.data(), opt.input.size());
            close(fd);
        });
    }
    // The child is not reaped before this ends, so its pid cannot name another process.
    std::atomic<bool> ended{false};
    std::thread beside;
    // The callback must return soon after ended becomes true, because run_in joins its thread
    // before reaping the child.
    if (opt.meanwhile)
        beside = std::thread([pid, &opt, &ended] { opt.meanwhile(pid, ended); });
    run_result r{-1, ""};
    char buf[65536];
    ssize_t n;
    // Ends when the last holder of the write end closes it, which can be a process that the tool
    // itself started. A read interrupted by a signal is repeated.
    while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    // The feeder finishes when the input is all taken or when no reader is left, which it sees as
    // a write error since SIGPIPE is ignored.
    if (feeder.joinable())
        feeder.join();
    int st = 0;
    if (beside.joinable()) {
        // The end of the output is not the end of the child: wait for it without reaping it.
        siginfo_t info{};
        // WNOWAIT leaves the ended child as a zombie, which keeps its pid reserved while the
        // callback may still use it.
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        // Must be set before the join: a callback that waits for it would otherwise never return.
        ended = true;
        beside.join();
    }
    pid_t w;
    while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (w != pid) {
        ADD_FAILURE() << "waitpid: " << strerror(errno);
        return r;
    }
    // A tool killed by SIGKILL, signal 9, gives 128 + 9 = 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// On success the caller owns *master and has to close it; *terminal is the path of the other side,
// fit for stdin_path. On failure *why holds the reason and the descriptor is already closed.
bool open_pty(int *master, std::string *terminal, std::string *why)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The other side can be opened only after grantpt and unlockpt, in this order. O_NOCTTY above
    // keeps the terminal from becoming the test's controlling one.
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0 ||
        ptsname(*master) == nullptr) {
        *why = std::string("no pseudo-terminal here (") + strerror(errno) + ")";
        if (*master >= 0)
            close(*master);
        return false;
    }
    *terminal = ptsname(*master);
    return true;
}

namespace {

// $var when set, else the program built beside these tests.
std::string program_under_test(const char *var, const char *built)
{
    const char *env = getenv(var);
    if (env == nullptr || *env == '\0')
        return built;
    // Each run starts in a folder of its own, so a relative path would not be found there.
    std::error_code ec;
    const std::filesystem::path given(env);
    // A bare name such as "veskan" stays as it is, so that execvp searches PATH for it;
    // "build/veskan" becomes absolute, counted from the test's own folder.
    return given.has_parent_path() ? std::filesystem::absolute(given, ec).string()
                                   : given.string();
}

}  // namespace

const std::string &veskan_exe()
{
    // Worked out at the first call and then kept, so a later change of the variable has no effect
    // in this process.
    static const std::string exe = program_under_test("VESKAN_UNDER_TEST", VESKAN_EXE);
    return exe;
}

const std::string &check_exe()
{
    static const std::string exe = program_under_test("VESKAN_CHECK_UNDER_TEST", CHECK_EXE);
    return exe;
}

namespace {

bool platform_is(const char *name)
{
    // An unset variable matches no name, so the platform questions below all answer no.
    const char *p = getenv("VESKAN_PLATFORM");
    return p != nullptr && strcmp(p, name) == 0;
}

}  // namespace

bool windows_build()
{
    return platform_is("windows");
}

bool dos_build()
{
    // FreeDOS counts as DOS too, so code that treats the two differently must ask freedos_build
    // first, as veskan_rows does.
    return platform_is("dos") || platform_is("freedos");
}

bool freedos_build()
{
    return platform_is("freedos");
}

bool user_emulated_build()
{
    return platform_is("qemu-user");
}

std::string open_shim()
{
    const char *env = getenv("VESKAN_SHIM");
    return env != nullptr && *env != '\0' ? env : VESKAN_SHIM_DEFAULT;
}

bool under_ci()
{
    const char *ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

run_result veskan_in(const std::string &dir, const std::vector<std::string> &args,
                     const run_options &opt)
{
    std::vector<std::string> argv{veskan_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run_in(dir, argv, opt);
    // Repeated once at most: the second result stands, even if it looks lost as well.
    return wine_lost_it(r) ? run_in(dir, argv, opt) : r;
}

namespace {

// The value of NAME=VALUE in env, or "".
std::string env_value(const std::vector<std::string> &env, const std::string &name)
{
    std::string value;
    // The last entry wins, as it does with putenv in child. Comparing the "=" too keeps a name
    // from matching a longer one that begins with it.
    for (const std::string &e : env)
        if (e.compare(0, name.size() + 1, name + "=") == 0)
            value = e.substr(name.size() + 1);
    return value;
}

// A row's options with the session's environment, and on DOS a first step into its folder.
run_options row_options(const table_row &row, const run_options &session)
{
    run_options opt = row.opt;
    // The session's entries go in front, so a row's own value for the same name wins.
    opt.env.insert(opt.env.begin(), session.env.begin(), session.env.end());
    if (dos_build()) {
        std::string folder = row.folder;
        std::replace(folder.begin(), folder.end(), '/', '\\');
        const std::string setup = env_value(opt.env, "VESKAN_DOS_SETUP");
        // Appended last, so it replaces the earlier setup, whose text it carries on after the cd.
        // Folder "a/b" with setup "dir" gives "cd \a\b", then "dir".
        opt.env.push_back("VESKAN_DOS_SETUP=cd \\" + folder + (setup.empty() ? "" : "\n" + setup));
    }
    return opt;
}

// The rows in the file format of tests/run/freedos-veskan.sh.
std::string rows_file(const std::vector<table_row> &rows)
{
    static const struct {
        const char *var;
        const char *key;
    } keys[] = {{"VESKAN_DOS_PROGRAM", "program"},
                {"VESKAN_DOS_CONSOLE", "console"},
                {"VESKAN_DOS_KEYS", "keys"}};
    // Each row opens with its folder line, so a row in r1 with the argument a.bin becomes
    // "folder=r1" and "arg=a.bin". Values come from the row's own environment only; the session's
    // goes to the session process in freedos_rows.
    std::string text;
    for (const table_row &row : rows) {
        text += "folder=" + row.folder + "\n";
        for (const auto &k : keys) {
            const std::string value = env_value(row.opt.env, k.var);
            if (!value.empty())
                text += std::string(k.key) + "=" + value + "\n";
        }
        for (const std::string &a : row.args)
            text += "arg=" + a + "\n";
        // A setup of several lines becomes one setup= line each, and an empty one becomes none.
        std::istringstream setup(env_value(row.opt.env, "VESKAN_DOS_SETUP"));
        std::string line;
        while (std::getline(setup, line))
            text += "setup=" + line + "\n";
    }
    return text;
}

// All the rows in one FreeDOS session; the session's files lie beside the test's folder.
std::vector<run_result> freedos_rows(const std::string &dir, const std::vector<table_row> &rows,
                                     const run_options &session)
{
    // Status -1 is the starting value, so a row that the session never reached is not taken for a
    // success.
    std::vector<run_result> results(rows.size(), run_result{-1, ""});
    const std::string results_dir = dir + ".rows";
    std::error_code ec;
    // Leftovers must go first: mkdir fails on an existing folder, and an old status file would
    // pass for a new result.
    std::filesystem::remove_all(results_dir, ec);
    if (mkdir(results_dir.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot make " << results_dir << ": " << strerror(errno);
        return results;
    }
    write_file(results_dir + "/rows", rows_file(rows));
    run_options opt = session;
    opt.env.push_back("VESKAN_DOS_ROWS=" + results_dir + "/rows");
    opt.env.push_back("VESKAN_DOS_RESULTS=" + results_dir);
    const run_result r = run_in(dir, {veskan_exe()}, opt);
    EXPECT_EQ(r.status, 0) << r.out;
    for (size_t n = 0; n < rows.size(); ++n) {
        // Result files are numbered from 1, so rows[0] is read from "1.status" and "1.out".
        const std::string base = results_dir + "/" + std::to_string(n + 1);
        if (!exists(base + ".status"))
            continue;
        const std::string status = read_file(base + ".status");
        // An empty status file counts as -1, and a missing .out file as no output.
        results[n] = {status.empty() ? -1 : std::stoi(status),
                      exists(base + ".out") ? read_file(base + ".out") : ""};
    }
    std::filesystem::remove_all(results_dir, ec);
    return results;
}

}  // namespace

std::vector<run_result> veskan_rows(const std::string &dir, const std::vector<table_row> &rows,
                                    const run_options &session)
{
    // Asked first because dos_build is true for FreeDOS as well.
    if (freedos_build())
        return freedos_rows(dir, rows, session);
    std::vector<run_result> results;
    results.reserve(rows.size());
    for (const table_row &row : rows) {
        const run_options opt = row_options(row, session);
        // On DOS the run starts in dir, since row_options has put a cd into the row's folder in
        // the setup; elsewhere that folder is the working directory itself.
        results.push_back(dos_build() ? veskan_in(dir, row.args, opt)
                                      : veskan_in(dir + "/" + row.folder, row.args, opt));
    }
    return results;
}

run_result check_run(const std::string &dir, const std::vector<std::string> &argv,
                     const run_options &opt)
{
    run_result r = run_in(dir, argv, opt);
    // veskan-check always says something on standard output, so a silent status 1 is Wine's.
    if (wine_lost_it(r))
        r = run_in(dir, argv, opt);
    if (windows_build()) {
        size_t at = 0;
        // Drops the CR of each CR LF so that one expected text serves all platforms. The search
        // goes on from the LF that moved up to at, so "\r\r\n" loses just one CR and a lone CR
        // stays.
        while ((at = r.out.find("\r\n", at)) != std::string::npos)
            r.out.erase(at, 1);
    }
    return r;
}

run_result check_in(const std::string &dir, const std::vector<std::string> &args,
                    const run_options &opt)
{
    std::vector<std::string> argv{check_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return check_run(dir, argv, opt);
}

bool wine_lost_it(const run_result &r)
{
    // Output is captured only with console_pipe, so with another console each status 1 on Windows
    // looks lost. Commands passed to veskan_in and check_run must therefore bear being run twice.
    return windows_build() && r.status == 1 && r.out.empty();
}

bool on_path(const std::string &tool)
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string d;
    // The test builds the full path in d itself, which the next getline overwrites. Empty PATH
    // entries, which a shell takes as the current folder, are skipped.
    while (std::getline(dirs, d, ':'))
        if (!d.empty() && access(d.append("/").append(tool).c_str(), X_OK) == 0)
            return true;
    return false;
}

namespace {

// The n bytes of s from `from` in hex, the one at `mark` in brackets, "--" past its end; then
// the same bytes as text, "." for a byte that is not printable ASCII.
std::string hex_window(const std::string &s, size_t from, size_t n, size_t mark)
{
    std::string line;
    std::string text;
    char hex[8];
    for (size_t k = from; k < from + n; ++k) {
        const auto byte = k < s.size() ? static_cast<unsigned char>(s[k]) : 0U;
        if (k < s.size())
            snprintf(hex, sizeof hex, "%02X", byte);
        else
            snprintf(hex, sizeof hex, "--");
        if (!line.empty())
            line += ' ';
        // A mark just past the end shows as "[--]", which is how a string that stops early
        // appears.
        line += k == mark ? std::string("[") + hex + "]" : std::string(hex);
        if (k < s.size())
            text += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
    }
    return line + "  |" + text + "|";
}

}  // namespace

::testing::AssertionResult same_bytes(const char *actual_expr, const char *expected_expr,
                                      const std::string &actual, const std::string &expected)
{
    // Equal strings pass at once, short ones fail in gtest's usual form, and longer ones are shown
    // as a window around the first difference.
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // Strings that gtest prints within a line read best as it shows them; a screen that cuts
    // lines at 200 columns still shows them whole after its "Which is: ".
    constexpr size_t within_a_line = 100;
    const std::string actual_printed = ::testing::PrintToString(actual);
    const std::string expected_printed = ::testing::PrintToString(expected);
    // The limit applies to the printed form, where an unprintable byte takes several characters as
    // an escape.
    if (actual_printed.size() <= within_a_line && expected_printed.size() <= within_a_line)
        return ::testing::internal::EqFailure(actual_expr, expected_expr, actual_printed,
                                              expected_printed, false);
    const size_t common = std::min(actual.size(), expected.size());
    size_t at = 0;
    // If one string is the beginning of the other, the loop stops at the shorter length: "ab" and
    // "abc" differ at offset 2.
    while (at < common && actual[at] == expected[at])
        ++at;
    // 16 bytes, the differing one the ninth where it can be.
    constexpr size_t width = 16;
    // A difference at 20 shows bytes 12 to 27, with eight before it; one at 3 starts the window at
    // 0, since size_t cannot go below.
    const size_t from = at < width / 2 ? 0 : at - width / 2;
    char where[96];
    snprintf(where, sizeof where, "offset %zu (0x%zX); sizes %zu and %zu; bytes from 0x%zX:", at,
             at, actual.size(), expected.size(), from);
    return ::testing::AssertionFailure()
           << actual_expr << " and " << expected_expr << " differ first at " << where << "\n"
           << "  actual:   " << hex_window(actual, from, width, at) << "\n"
           << "  expected: " << hex_window(expected, from, width, at);
}

std::string source_file(const std::string &name)
{
    return std::string(SOURCE_DIR) + "/" + name;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened records a failure and reads as "", so the calling test goes on.
    EXPECT_TRUE(f.good()) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check that follows also notices a disk that filled up at
    // the last moment.
    f.close();
    ASSERT_TRUE(f.good()) << "cannot write " << path;
}

bool exists(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() !=
           std::filesystem::file_type::not_found;
}

std::string pattern_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    std::generate(s.begin(), s.end(), [&gen] { return static_cast<char>(gen() & 0xffU); });
    return s;
}

namespace {

bool digits(const std::string &s, size_t at, size_t n)
{
    return s.size() >= at + n &&
           std::all_of(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + n),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The compiler's stamps: "hh:mm:ss" and "Mmm dd yyyy", the day padded with a blank.
bool build_stamps(const std::string &s, size_t at)
{
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (s.size() < at + 20)
        return false;
    const std::string month = s.substr(at + 9, 3);
    // The test for npos is needed beside the one for a multiple of 3, because npos is divisible by
    // 3 itself. The multiple rules out hits across two names, such as "anF" at 1.
    return digits(s, at, 2) && s[at + 2] == ':' && digits(s, at + 3, 2) && s[at + 5] == ':' &&
           digits(s, at + 6, 2) && s[at + 8] == ' ' && months.find(month) != std::string::npos &&
           months.find(month) % 3 == 0 && s[at + 12] == ' ' &&
           (s[at + 13] == ' ' || digits(s, at + 13, 1)) && digits(s, at + 14, 1) &&
           s[at + 15] == ' ' && digits(s, at + 16, 4);
}

}  // namespace

std::string after_banner(const std::string &out)
{
    const std::string head = "\r\nVESKAN V1.0 by the veskan developers ";
    const std::string tail = "\r\n\r\n";
    const size_t stamps = head.size();
    // build_stamps must pass before the tail is compared: it ensures that the 20 characters exist,
    // and compare throws for a start beyond the end.
    if (out.compare(0, head.size(), head) != 0 || !build_stamps(out, stamps) ||
        out.compare(stamps + 20, tail.size(), tail) != 0) {
        ADD_FAILURE() << "transcript does not start with the banner";
        return out;
    }
    return out.substr(stamps + 20 + tail.size());
}

// The line ends differ on purpose of comparison, LF CR here and CR LF below: transcripts are
// compared byte for byte, so they must not be made alike.
const char write_failed[] = "\n\rWriting to VESKAN.ROM failed!\n\r";
const char output_open_failed[] = "\r\nVESKAN.ROM open for write failed!\r\n";

uint8_t reported_sum(const std::string &image)
{
    // In an image that sums to 0 modulo 256 the last byte is the negated sum of the others, so
    // negating it gives that sum back: 0xCC yields 0x34. The image must not be empty.
    return static_cast<uint8_t>(0U - static_cast<unsigned char>(image.back()));
}

const char hello_rom_line[] = "Hello from a veskan option ROM!\r\n";
const char e1000_rom_line[] = "PCI expansion ROM for 8086:100E (e1000)\r\n";
const char rtl8139_rom_line[] = "PCI expansion ROM for 10EC:8139 (rtl8139)\r\n";
const char pnp_init_line[] = "veskan PnP example: init called\r\n";
const char pnp_bev_line[] = "veskan PnP example: BEV called, back to the BIOS with int 18h\r\n";

std::string size_line(long long size, long long blocks)
{
    return "File size is " + std::to_string(size) + " (" + std::to_string(blocks) +
           " blocks needed)\n\r";
}

std::string processing_transcript(long long size, long long blocks)
{
    return size_line(size, blocks) + "Processing...\n\r";
}

std::string success_transcript(long long size, long long blocks, uint8_t csum)
{
    char sum[3];
    snprintf(sum, sizeof sum, "%02X", static_cast<unsigned>(csum));
    return processing_transcript(size, blocks) + std::string(static_cast<size_t>(blocks), '*') +
           "\n\rCsum is " + sum + "\n\r";
}

// Checks the transcript of a run that broke off while processing and returns how many blocks it
// had marked. For a size of 1000, which needs 2 blocks, one or two stars may stand before the
// message. The message must not begin with a star, or that would be counted too.
size_t marks_before(const std::string &out, long long size, const std::string &message)
{
    const long long blocks = size / 512 + 1;
    const std::string rest = after_banner(out);
    const std::string head = processing_transcript(size, blocks);
    // Where the run stops depends on the buffer sizes.
    const size_t marks = rest.find_first_not_of('*', head.size()) - head.size();
    EXPECT_GE(marks, 1U);
    EXPECT_LE(marks, static_cast<size_t>(blocks));
    EXPECT_SAME_BYTES(rest, head + std::string(marks, '*') + message);
    return marks;
}

// Returns the mount point, or "" with the reason in *why, as when the privilege to mount is
// lacking. The caller has to unmount it before the test's folder is removed, because a mount point
// cannot be deleted.
std::string mount_tmpfs(const std::string &dir, std::string *why)
{
    std::string at = dir + "/tmpfs";
    if (mkdir(at.c_str(), 0755) != 0 || mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) {
        *why = "cannot mount a tmpfs here (" + std::string(strerror(errno)) + ")";
        return "";
    }
    return at;
}

std::string expected_image(const std::string &input)
{
    // Always leaves at least one padding byte for the checksum: 1000 bytes need 2 blocks, and 1024
    // need 3.
    const size_t blocks = input.size() / 512 + 1;
    std::string img = input;
    img.resize(blocks * 512, '\0');
    // The count is stored modulo 256 and before the sum is taken, because the checksum covers this
    // byte too.
    img[2] = static_cast<char>(blocks & 0xffU);
    unsigned sum = 0;
    for (size_t k = 0; k + 1 < img.size(); ++k)
        sum += static_cast<unsigned char>(img[k]);
    // The outer remainder matters when the sum is already a multiple of 256: 256 - 0 has to become
    // 0.
    img.back() = static_cast<char>((256 - sum % 256) % 256);
    return img;
}

void in_temp_dir::SetUp()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/veskan-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << strerror(errno);
    dir = templ;
}

void in_temp_dir::TearDown()
{
    std::error_code ec;
    // dir is still empty when SetUp skipped the test or mkdtemp failed, and gtest calls TearDown
    // in these cases too.
    if (!dir.empty())
        std::filesystem::remove_all(dir, ec);
}

void checker_test::SetUp()
{
    if (dos_build())
        GTEST_SKIP() << "veskan-check has no DOS build: its own suites test the native one";
    // GTEST_SKIP returns from this function, so a skipped test never gets a folder.
    in_temp_dir::SetUp();
}
