// The system layer for Linux and other POSIX systems: the file services of files.h, then
// veskan's console protocol of console.h.

// Sizes past 2 GiB are measured truly on 32-bit Linux too.
#define _FILE_OFFSET_BITS 64  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "console.h"
#include "files.h"

namespace {

// A file that console_named found to be the console's own, opened then: dropping the console
// changes what a name such as /dev/stdout leads to. The later open of that name, as the input
// or as the output, takes this descriptor instead.
struct held_file {
    const char *name;
    int fd;
};

// Large stream buffers keep system calls few; memory stays the same whatever the input's size.
// The console is held back whole, so that none of it reaches a file before the checks that
// decide whether that file is one of the run's own; on a terminal every progress mark shows as
// it is made.
struct {
    char input[size_t{128} * 1024];
    char output[size_t{128} * 1024];
    char console[size_t{64} * 1024];  // a whole transcript of 32767 blocks
} buffers;

// Everything else the layer keeps between its calls.
struct {
    held_file held_input = {nullptr, -1};
    held_file held_output = {nullptr, -1};
} state;

// Puts a pipe end with nothing at its other end on the standard descriptor fd: reads find its
// end at once, writes fail. It takes no writes, unlike a file, and needs no /dev. For a closed
// fd the new pipe takes the lowest free descriptors, fd among them, and needs none beyond them.
bool park(int fd)
{
    int p[2];
    if (pipe(p) != 0)
        return false;
    const int keep = fd == 0 ? p[0] : p[1];
    const int drop = fd == 0 ? p[1] : p[0];
    bool parked = true;
    if (keep != fd) {
        // Replaces whatever end of the new pipe fd already is.
        parked = dup2(keep, fd) == fd;
        close(keep);
    }
    if (drop != fd)
        close(drop);
    return parked;
}

// What a signal sets, and the output whose writes it makes stop waiting.
volatile sig_atomic_t stop = 0;
volatile sig_atomic_t output_fd = -1;

// Without SA_RESTART a call that waits, such as a write to a FIFO that nobody drains, ends at
// the signal; a write cut short would be taken up again by the stream, so the output stops
// waiting for good.
void request_stop(int /*sig*/)
{
    stop = 1;
    const int saved = errno;
    const int flags = output_fd >= 0 ? fcntl(output_fd, F_GETFL) : -1;
    if (flags != -1)
        fcntl(output_fd, F_SETFL, flags | O_NONBLOCK);
    errno = saved;
}

// A signal that the caller ignores, as nohup and a shell's background jobs do, stays ignored.
bool catch_stop(int sig)
{
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0)
        return false;
    if (old.sa_handler == SIG_IGN)
        return true;
    struct sigaction sa {};
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0;
}

bool blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A device has as many nodes as anyone makes for it (mknod), each an inode of its own.
bool same_device(const struct stat &a, const struct stat &b)
{
    const bool block = S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode);
    const bool character = S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode);
    return (block || character) && a.st_rdev == b.st_rdev;
}

// A file that cannot be told apart from the other counts as the same one: a console lost or a
// run refused costs less than a file spoiled.
bool maybe_same(int a, int b)
{
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) != 0 || fstat(b, &sb) != 0 || same_inode(sa, sb) || same_device(sa, sb);
}

bool regular(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// O_RDONLY, O_WRONLY or O_RDWR, or -1.
int access_mode(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags == -1 ? -1 : flags & O_ACCMODE;
}

int take_held(held_file *h, const char *name)
{
    const int fd = h->fd >= 0 && strcmp(h->name, name) == 0 ? h->fd : -1;
    if (fd >= 0)
        *h = {nullptr, -1};
    return fd;
}

// Read-write where the name leads to a regular file, so that the image can be read back;
// write-only where the file allows no more, and for anything else: a FIFO opened read-write
// would not wait for a reader, and never fail for the lack of one.
int open_for_writing(const char *name, int create)
{
    struct stat st {};
    const bool file = stat(name, &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
    int fd = file ? open(name, O_RDWR | O_NONBLOCK | create, 0666) : -1;
    // Swapped for something else since the name was looked up.
    if (fd >= 0 && !regular(fd)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        fd = open(name, O_WRONLY | O_NONBLOCK | create, 0666);
    return fd;
}

bool reads_pipe(int fd, const struct stat &pipe)
{
    struct stat st {};
    const int mode = access_mode(fd);
    return (mode == O_RDONLY || mode == O_RDWR) && fstat(fd, &st) == 0 && same_inode(pipe, st);
}

// A pipe that this run reads itself, on any descriptor, such as its own standard input parked on
// a pipe, is drained by nobody: an image written into it would be lost, or the run would wait
// for good. The descriptors are those that /proc lists, or where it cannot be read (as within
// five descriptors, with none free for it), every one below the limit. A file whose status
// cannot be read is left to the checks that follow, which refuse it.
bool own_pipe(int fd)
{
    struct stat so {};
    if (fstat(fd, &so) != 0 || !S_ISFIFO(so.st_mode))
        return false;
    DIR *listed = opendir("/proc/self/fd");
    bool own = false;
    if (listed == nullptr) {
        const long limit = sysconf(_SC_OPEN_MAX);
        for (long n = 0; n < limit && !own; ++n)
            own = reads_pipe(static_cast<int>(n), so);
        return own;
    }
    for (const dirent *e = readdir(listed); e != nullptr && !own; e = readdir(listed)) {
        if (e->d_name[0] != '.')
            own = reads_pipe(static_cast<int>(strtol(e->d_name, nullptr, 10)), so);
    }
    closedir(listed);
    return own;
}

// True for a console on a regular file, which console text spoils as one of the run's files
// whatever it is used for, and where that cannot be told.
bool console_on_disk()
{
    struct stat st {};
    return fstat(STDOUT_FILENO, &st) != 0 || S_ISREG(st.st_mode);
}

// The input's stream on fd, which it takes over; nullptr, with fd closed, for a directory.
FILE *input_stream(int fd)
{
    struct stat st {};
    FILE *f1 = nullptr;
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode))
        f1 = fdopen(fd, "rb");
    if (f1 == nullptr) {
        close(fd);
        return nullptr;
    }
    // A stream left on its default buffer works the same, only slower.
    setvbuf(f1, buffers.input, _IOFBF, sizeof buffers.input);
    return f1;
}

// Linux's sysfs and procfs give a file's length as they see fit: a card's rom file is as long
// as the card's ROM space, /proc's files are 0 bytes long, and both deliver what they deliver.
bool length_is_a_hint(int fd)
{
    constexpr unsigned long sysfs_magic = 0x62656572;
    constexpr unsigned long procfs_magic = 0x9fa0;
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0)
        return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == sysfs_magic || type == procfs_magic;
}

}  // namespace

bool catch_stop_signals()
{
    signal(SIGPIPE, SIG_IGN);
    return catch_stop(SIGINT) && catch_stop(SIGTERM) && catch_stop(SIGHUP);
}

bool stop_requested()
{
    return stop != 0;
}

// A FIFO is not opened at all: that would complete the rendezvous of a writer waiting at its
// open, which would then die of SIGPIPE once the FIFO is refused. Its stream stays on a
// descriptor that only names it, and measurable refuses it; a FIFO swapped in after that look
// is opened, and refused on the open file. Anything else is read without blocking, so that a
// device or pseudo-file whose reads wait (/proc/kmsg, /dev/hwrng) fails at once as a read. A
// directory opens for reading here but holds no bytes: it is refused as unreadable.
FILE *open_input_file(const char *name)
{
    int fd = open(name, O_PATH);
    struct stat named {};
    if (fd >= 0 && (fstat(fd, &named) != 0 || !S_ISFIFO(named.st_mode))) {
        close(fd);
        fd = open(name, O_RDONLY | O_NONBLOCK);
    }
    return fd < 0 ? nullptr : input_stream(fd);
}

long long regular_file_size(FILE *stream, long long most)
{
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    if (!length_is_a_hint(fileno(stream)))
        return st.st_size;
    // A read past the end finds nothing, and a read that fails is a count that failed.
    long long count = 0;
    while (count <= most) {
        const size_t want = static_cast<size_t>(
            std::min<long long>(most + 1 - count, static_cast<long long>(sizeof buffers.output)));
        const size_t got = fread(buffers.output, 1, want, stream);
        count += static_cast<long long>(got);
        if (got < want)
            break;
    }
    if (ferror(stream) != 0 || fseeko(stream, 0, SEEK_SET) != 0)
        return no_length;
    return count;
}

// A pipe or FIFO has no size: it is refused for what it is, before any seek.
bool measurable(FILE *stream)
{
    struct stat st {};
    return fstat(fileno(stream), &st) == 0 && !S_ISFIFO(st.st_mode);
}

long long tell64(FILE *stream)
{
    return ftello(stream);
}

int seek64(FILE *stream, long long offset, int whence)
{
    return fseeko(stream, offset, whence);
}

// A pipe with no reader and a file size limit would kill the process halfway without a word; a
// closed standard descriptor would be reused by the next open, and console output would then
// land in VESKAN.ROM.
bool guard_console()
{
    signal(SIGXFSZ, SIG_IGN);
    if (!catch_stop_signals())
        return false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && !park(fd))
            return false;
    }
    if (isatty(STDOUT_FILENO) != 0)
        setvbuf(stdout, nullptr, _IONBF, 0);
    else
        setvbuf(stdout, buffers.console, _IOFBF, sizeof buffers.console);
    return true;
}

// The file is opened already here (VESKAN.ROM without creating or cutting it), as dropping the
// console changes what a link to /dev/stdout leads to. A console whose status cannot be read
// may be any file.
bool console_named(const char *name, bool output)
{
    struct stat so {};
    struct stat sn {};
    if (fstat(STDOUT_FILENO, &so) != 0)
        return true;
    if (!S_ISREG(so.st_mode) || stat(name, &sn) != 0 || !same_inode(so, sn))
        return false;
    const int fd = output ? open_for_writing(name, 0) : open(name, O_RDONLY | O_NONBLOCK);
    struct stat sf {};
    // Only the console's own file, should the name have been swapped since.
    if (fd >= 0 && fstat(fd, &sf) == 0 && same_inode(so, sf)) {
        held_file &h = output ? state.held_output : state.held_input;
        h = {name, fd};
    } else if (fd >= 0) {
        close(fd);
    }
    return true;
}

// Closed first, so that the pipe needs one descriptor beyond those held: a run within five
// descriptors may hold one of its files by now. Should the pipe fail, the console stays closed,
// and the run ends before it opens anything that could take its place.
bool drop_console()
{
    close(STDOUT_FILENO);
    return park(STDOUT_FILENO);
}

FILE *open_run_input(const char *name)
{
    const int fd = take_held(&state.held_input, name);
    return fd < 0 ? open_input_file(name) : input_stream(fd);
}

// A regular file is spoiled by console text wherever it is; a pipe, FIFO or device only where
// it is the output itself, which would carry the transcript with the image. A terminal, or a
// pipe that is also the input, keeps the console, so that the run's message is seen.
bool console_writes_into(int fd)
{
    if (console_on_disk())
        return maybe_same(STDOUT_FILENO, fd);
    // The input is open for reading only; a mode that cannot be read counts as the output's.
    return isatty(STDOUT_FILENO) == 0 && access_mode(fd) != O_RDONLY &&
           maybe_same(STDOUT_FILENO, fd);
}

// Should even this fail, the console is closed: the run then ends before it opens anything more
// that could take its descriptor.
bool park_console(int readonly_fd)
{
    if (dup2(readonly_fd, STDOUT_FILENO) == STDOUT_FILENO)
        return true;
    close(STDOUT_FILENO);
    return false;
}

// A FIFO without a reader fails here at once instead of blocking, and so does a pipe that only
// this run reads.
int open_untruncated(const char *name)
{
    int fd = take_held(&state.held_output, name);
    if (fd < 0)
        fd = open_for_writing(name, O_CREAT);
    if (fd >= 0 && (own_pipe(fd) || !blocking(fd))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Decided on the open files, whatever names or links led to them.
bool same_file(int in, const char * /*inname*/, int out, const char * /*outname*/)
{
    return maybe_same(in, out);
}

// A lock that the file system cannot give (ENOLCK on some network file systems) bars nothing;
// only another run's lock refuses this one. FIFOs and block devices are locked as files are;
// character devices are not, as a lock on /dev/null or /dev/full would bar every other run on
// the machine.
bool claim_output(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISBLK(st.st_mode))
        return true;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &whole) == 0 || (errno != EAGAIN && errno != EACCES);
}

// A device or FIFO takes the image as it comes.
bool truncate_file(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0);
}

FILE *output_stream(int fd)
{
    FILE *f2 = fdopen(fd, "wb");
    if (f2 != nullptr) {
        setvbuf(f2, buffers.output, _IOFBF, sizeof buffers.output);
        output_fd = fd;
    }
    return f2;
}

// One read of the first block at offset 0, which leaves the stream's position alone. A file
// open for writing only, a device or a FIFO is taken as written.
bool image_intact(int fd, long long length, const void *start, size_t count)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode) || access_mode(fd) == O_WRONLY)
        return true;
    char back[512];
    return count <= sizeof back && st.st_size == length &&
           pread(fd, back, count, 0) == static_cast<ssize_t>(count) &&
           memcmp(back, start, count) == 0;
}

void close_descriptor(int fd)
{
    close(fd);
}
