/*
 * Runs a program in a child process with standard input and output wired as a test asks, and gives
 * back what it printed and how it ended. run_in forks; the child half rewires descriptors 0 and 1
 * and execs, while the parent reads the pipe to its end and only then reaps the child. Around that
 * stand helpers that read, write and generate files, and an independent calculation of the
 * expected image. A test usually strips the banner from the output and compares the rest with one
 * of the transcript builders.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Works between fork and exec, so failures leave through _exit, which does not flush stdio buffers
// copied from the test process. Status 126 means that the wiring failed, 127 that the program
// could not be started, as shells report it.
[[noreturn]] void child(const std::string &dir, const std::vector<std::string> &argv,
                        const run_options &opt, int outfd, int infd)
{
    if (chdir(dir.c_str()) != 0)
        _exit(126);
    if (opt.feed_stdin)
        dup2(infd, 0);
    if (opt.close_stdin)
        close(0);
    switch (opt.out) {
    case console_pipe:
        dup2(outfd, 1);
        break;
    case console_full: {
        // Opening /dev/full succeeds but each write to it fails with ENOSPC, which gives the tool
        // a console on a full disk.
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0)
            _exit(126);
        close(full);
        break;
    }
    case console_closed:
        close(1);
        break;
    case console_no_reader: {
        int lost[2];
        if (pipe(lost) != 0 || dup2(lost[1], 1) < 0)
            _exit(126);
        close(lost[0]);
        // If descriptor 1 was free, pipe() may have returned it as the write end; closing it then
        // would undo the wiring.
        if (lost[1] != 1)
            close(lost[1]);
        // As a shell leaves it: writing to a pipe without a reader raises SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        break;
    }
    }
    // Numbers up to 2 are spared because they may be the standard descriptors just wired.
    if (outfd > 2)
        close(outfd);
    if (infd > 2)
        close(infd);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    std::transform(argv.begin(), argv.end(), std::back_inserter(args),
                   [](const std::string &a) { return const_cast<char *>(a.c_str()); });
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

}  // namespace

run_result run_in(const std::string &dir, const std::vector<std::string> &argv,
                  const run_options &opt)
{
    int out[2];
    int in[2] = {-1, -1};
    if (pipe(out) != 0 || (opt.feed_stdin && pipe(in) != 0)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {-1, ""};
    }
    if (opt.feed_stdin) {
        // Filled before the child exists: a tool that exits without reading cannot
        // leave the pipe readerless mid-write. Small inputs fit the pipe's buffer.
        if (write(in[1], opt.input.data(), opt.input.size()) !=
            static_cast<ssize_t>(opt.input.size()))
            ADD_FAILURE() << "feeding standard input: " << strerror(errno);
        close(in[1]);
    }
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return {-1, ""};
    }
    if (pid == 0)
        child(dir, argv, opt, out[1], in[0]);

    // While the parent holds a write end of its own, the read loop below would never see the end
    // of the output.
    close(out[1]);
    if (opt.feed_stdin)
        close(in[0]);
    run_result r{-1, ""};
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A tool killed by SIGPIPE, signal 13, is reported as 128 + 13 = 141.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

run_result veskan_in(const std::string &dir, const std::vector<std::string> &args,
                     const run_options &opt)
{
    std::vector<std::string> argv{VESKAN_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_in(dir, argv, opt);
}

std::string source_file(const std::string &name)
{
    return std::string(SOURCE_DIR) + "/" + name;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    // Checked after close, because a failed write may only show when the buffer is flushed. ASSERT
    // ends this function only; the calling test goes on.
    ASSERT_TRUE(f.good()) << "cannot write " << path;
}

bool exists(const std::string &path)
{
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

std::string pattern_bytes(size_t n, unsigned seed)
{
    // The standard fixes the output of mt19937, so a seed gives the same bytes with any library.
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
    // Eight characters of time, a blank and eleven of date make 20.
    if (s.size() < at + 20)
        return false;
    const std::string month = s.substr(at + 9, 3);
    // A month must start at a multiple of 3: "anF" is found at 1 and refused. npos is itself a
    // multiple of 3, hence the separate test for it.
    return digits(s, at, 2) && s[at + 2] == ':' && digits(s, at + 3, 2) && s[at + 5] == ':' &&
           digits(s, at + 6, 2) && s[at + 8] == ' ' && months.find(month) % 3 == 0 &&
           months.find(month) != std::string::npos && s[at + 12] == ' ' &&
           (s[at + 13] == ' ' || digits(s, at + 13, 1)) && digits(s, at + 14, 1) &&
           s[at + 15] == ' ' && digits(s, at + 16, 4);
}

}  // namespace

std::string after_banner(const std::string &out)
{
    const std::string head = "\r\nVESKAN V1.0 by the veskan developers ";
    const std::string tail = "\r\n\r\n";
    const size_t stamps = head.size();
    // The order matters: build_stamps has made sure of 20 characters after the head before compare
    // starts behind them, as compare throws for a start beyond the end.
    if (out.compare(0, head.size(), head) != 0 || !build_stamps(out, stamps) ||
        out.compare(stamps + 20, tail.size(), tail) != 0) {
        ADD_FAILURE() << "transcript does not start with the banner";
        return out;
    }
    return out.substr(stamps + 20 + tail.size());
}

std::string size_line(long size, long blocks)
{
    return "File size is " + std::to_string(size) + " (" + std::to_string(blocks) +
           " blocks needed)\n\r";
}

std::string processing_transcript(long size, long blocks)
{
    return size_line(size, blocks) + "Processing...\n\r";
}

std::string success_transcript(long size, long blocks, uint8_t csum)
{
    char sum[3];
    snprintf(sum, sizeof sum, "%02X", static_cast<unsigned>(csum));
    return processing_transcript(size, blocks) + std::string(static_cast<size_t>(blocks), '*') +
           "\n\rCsum is " + sum + "\n\r";
}

std::string expected_image(const std::string &input)
{
    // A whole number of blocks still gets one more, so there is always a padding byte for the
    // checksum: 511 bytes make 1 block, 512 make 2.
    const size_t blocks = input.size() / 512 + 1;
    std::string img = input;
    img.resize(blocks * 512, '\0');
    // Byte 2 holds the block count, cut to 8 bits. It is set before summing because the checksum
    // covers it.
    img[2] = static_cast<char>(blocks & 0xffU);
    unsigned sum = 0;
    for (size_t k = 0; k + 1 < img.size(); ++k)
        sum += static_cast<unsigned char>(img[k]);
    // Makes the whole image sum to 0 modulo 256: a sum of 0x1234 leaves 0x34, so the byte is 0xCC.
    // The outer remainder turns 256 into 0.
    img.back() = static_cast<char>((256 - sum % 256) % 256);
    return img;
}

void in_temp_dir::SetUp()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/veskan-test-XXXXXX";
    // mkdtemp replaces the X's in place, so templ holds the real name afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << strerror(errno);
    dir = templ;
}

void in_temp_dir::TearDown()
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
