// The system layer for Windows, built with MinGW-w64: the file services of files.h, then
// veskan's console protocol of console.h.

// FileIdInfo, the 128-bit file ids of ReFS.
#define _WIN32_WINNT 0x0602

#include <cstddef>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "console.h"
#include "files.h"

namespace {

// Large stream buffers keep system calls few; memory stays the same whatever the input's size.
// The console is held back whole, so that none of it reaches a file before the checks that
// decide whether that file is one of the run's own; on a console every progress mark shows as
// it is made.
struct {
    char input[size_t{128} * 1024];
    char output[size_t{128} * 1024];
    char console[size_t{64} * 1024];  // a whole transcript of 32767 blocks
} buffers;

// Everything else the layer keeps between its calls.
struct {
    // What standard output was before the console was dropped: cmd's handle of VESKAN.ROM,
    // perhaps.
    int console_fd = -1;
} state;

// What the console control handler sets.
volatile LONG stop = 0;

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool is_console(int fd)
{
    DWORD mode = 0;
    return fd >= 0 && GetConsoleMode(handle_of(fd), &mode) != 0;
}

bool on_disk(int fd)
{
    return fd >= 0 && GetFileType(handle_of(fd)) == FILE_TYPE_DISK;
}

BOOL WINAPI request_stop(DWORD /*event*/)
{
    InterlockedExchange(&stop, 1);
    return TRUE;
}

struct file_id {
    int form;  // which query gave the id: ids of different forms never match
    unsigned long long volume;  // 0 where Wine knows none: a tmpfs, an inherited descriptor
    unsigned char index[16];
    long long size;
    long long written;
};

bool identify(HANDLE h, file_id *id)
{
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) == 0 ||
        GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) == 0)
        return false;
    *id = {0, 0, {}, standard.EndOfFile.QuadPart, basic.LastWriteTime.QuadPart};
    FILE_ID_INFO info{};
    if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info) != 0) {
        id->form = 1;
        id->volume = info.VolumeSerialNumber;
        memcpy(id->index, &info.FileId, sizeof id->index);
        return true;
    }
    // File systems without 128-bit ids, and Windows before 8.
    BY_HANDLE_FILE_INFORMATION bh{};
    if (GetFileInformationByHandle(h, &bh) == 0)
        return false;
    id->form = 2;
    id->volume = bh.dwVolumeSerialNumber;
    memcpy(id->index, &bh.nFileIndexHigh, sizeof bh.nFileIndexHigh);
    memcpy(id->index + sizeof bh.nFileIndexHigh, &bh.nFileIndexLow, sizeof bh.nFileIndexLow);
    return true;
}

// A file is known by its volume and its index on that volume. Where Wine gives no volume, an
// index alone can repeat (each tmpfs numbers its files from 2), so the file's size and last
// write time must match as well; even that still matches a copy made with `cp -p` on another
// tmpfs, which only may_have_writer tells apart.
bool same_id(const file_id &ia, const file_id &ib)
{
    if (ia.form != ib.form || memcmp(ia.index, ib.index, sizeof ia.index) != 0)
        return false;
    if (ia.volume != 0 && ib.volume != 0)
        return ia.volume == ib.volume;
    return ia.size == ib.size && ia.written == ib.written;
}

// True only for two files known to be one.
bool known_same(HANDLE a, HANDLE b)
{
    file_id ia{};
    file_id ib{};
    return identify(a, &ia) && identify(b, &ib) && same_id(ia, ib);
}

// Two files on disk that cannot both be identified count as one: a console lost or a run
// refused costs less than a file spoiled. A device is never a file on disk.
bool maybe_same(int a, int b)
{
    file_id ia{};
    file_id ib{};
    return on_disk(a) && on_disk(b) &&
           (!identify(handle_of(a), &ia) || !identify(handle_of(b), &ib) || same_id(ia, ib));
}

// Opens the file anew, for reading and denying writers. Sharing is decided on the file itself,
// by Wine on the Unix device and inode, whatever a volume or index says: the open succeeds only
// when no handle of any process has the file open for writing. Any failure leaves the question
// to the ids.
bool may_have_writer(HANDLE h)
{
    const HANDLE again = ReOpenFile(h, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
    if (again == INVALID_HANDLE_VALUE)
        return true;
    CloseHandle(again);
    return false;
}

// cmd opens the file of `> VESKAN.ROM` or `>> VESKAN.ROM` without write sharing, so that the
// tool's own open of it fails. When standard output is that very file, a copy of it, which cmd
// opened for writing, takes the image just as the tool's own descriptor would, and the shared
// code parks the console as for any redirection into the output.
// True when the file on disk that fd is open on for writing is the one that name leads to now.
// Where the image is to be written through fd, a file that nothing has open for writing is
// another one, even with the same ids; Wine knows nothing of the writers behind descriptors it
// was handed by Linux, though, so only that use asks.
bool named_file(int fd, const char *name, bool to_be_written)
{
    if (!on_disk(fd))
        return false;
    // Without data access the open is refused by no sharing mode.
    const HANDLE named = CreateFileA(name, FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    const bool same =
        known_same(handle_of(fd), named) && (!to_be_written || may_have_writer(named));
    CloseHandle(named);
    return same;
}

int console_copy_if_named(const char *name)
{
    const int out = state.console_fd >= 0 ? state.console_fd : _fileno(stdout);
    if (!named_file(out, name, true))
        return -1;
    // The copy shares cmd's file position, which `>>` left at the end.
    const int fd = _dup(out);
    if (fd >= 0 && _lseeki64(fd, 0, SEEK_SET) != 0) {
        _close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool catch_stop_signals()
{
    return SetConsoleCtrlHandler(request_stop, TRUE) != 0;
}

bool stop_requested()
{
    return InterlockedCompareExchange(&stop, 0, 0) != 0;
}

// A directory cannot be opened as a file here.
FILE *open_input_file(const char *name)
{
    FILE *f1 = fopen(name, "rb");
    // A stream left on its default buffer works the same, only slower.
    if (f1 != nullptr)
        setvbuf(f1, buffers.input, _IOFBF, sizeof buffers.input);
    return f1;
}

// A directory cannot be opened as a file here; a console, a pipe and a device are not disks,
// and a disk's file has its length.
long long regular_file_size(FILE *stream, long long /*most*/)
{
    const HANDLE h = handle_of(_fileno(stream));
    LARGE_INTEGER size{};
    return GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) != 0 ? size.QuadPart : -1;
}

// A pipe has no size: it is refused for what it is, before any seek.
bool measurable(FILE *stream)
{
    const DWORD type = GetFileType(handle_of(_fileno(stream)));
    return type != FILE_TYPE_PIPE && type != FILE_TYPE_UNKNOWN;
}

long long tell64(FILE *stream)
{
    return _ftelli64(stream);
}

int seek64(FILE *stream, long long offset, int whence)
{
    return _fseeki64(stream, offset, whence);
}

// Windows has neither SIGPIPE nor SIGXFSZ and never hands out descriptors 0 to 2 again, so
// the console only needs binary mode to keep every message byte as it stands, and Ctrl+C or
// Ctrl+Break a handler that lets the block loop stop with its message.
bool guard_console()
{
    if (!catch_stop_signals())
        return false;
    const int out = _fileno(stdout);
    if (out >= 0)  // -2 when the process has no standard output
        _setmode(out, _O_BINARY);
    if (is_console(out))
        setvbuf(stdout, nullptr, _IONBF, 0);
    else
        setvbuf(stdout, buffers.console, _IOFBF, sizeof buffers.console);
    return true;
}

bool console_named(const char *name, bool /*output*/)
{
    return named_file(_fileno(stdout), name, false);
}

// NUL opened for reading takes no writes. Standard output is kept aside all the same: it may be
// cmd's handle of VESKAN.ROM, through which alone the image can then be written.
bool drop_console()
{
    const int out = _fileno(stdout);
    state.console_fd = _dup(out);
    const int nul = _open("NUL", _O_RDONLY | _O_BINARY);
    const bool dropped = state.console_fd >= 0 && nul >= 0 && _dup2(nul, out) == 0;
    if (nul >= 0)
        _close(nul);
    return dropped;
}

FILE *open_run_input(const char *name)
{
    return open_input_file(name);
}

// Only a file on disk is spoiled by console text; a console or a pipe keeps the run's message.
bool console_writes_into(int fd)
{
    return maybe_same(_fileno(stdout), fd);
}

bool park_console(int readonly_fd)
{
    return _dup2(readonly_fd, _fileno(stdout)) == 0;
}

// Windows itself has no FIFOs; only Wine shows a Unix FIFO as a pipe, and opens it without
// waiting for a reader, so that the image would be lost or the run would hang.
int open_untruncated(const char *name)
{
    const int fd = _open(name, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0 && _doserrno == ERROR_SHARING_VIOLATION)
        return console_copy_if_named(name);
    if (fd >= 0 && GetFileType(handle_of(fd)) == FILE_TYPE_PIPE) {
        _close(fd);
        return -1;
    }
    return fd;
}

// Decided on the open files: names are case-insensitive and have many spellings. The output is
// open here for writing, so an input that nothing has open for writing is another file.
bool same_file(int in, const char * /*inname*/, int out, const char * /*outname*/)
{
    return maybe_same(in, out) && may_have_writer(handle_of(in));
}

// Locks on Windows are binding: while another run holds VESKAN.ROM, this one may not write it.
// A file system without locks bars nothing.
bool claim_output(int fd)
{
    if (!on_disk(fd))
        return true;
    OVERLAPPED whole{};
    if (LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole) != 0)
        return true;
    return GetLastError() != ERROR_LOCK_VIOLATION;
}

// A device such as NUL takes the image as it comes.
bool truncate_file(int fd)
{
    return !on_disk(fd) || _chsize(fd, 0) == 0;
}

FILE *output_stream(int fd)
{
    FILE *f2 = _fdopen(fd, "wb");
    if (f2 != nullptr)
        setvbuf(f2, buffers.output, _IOFBF, sizeof buffers.output);
    return f2;
}

// Not read back: the output is open for writing only, and may be cmd's own handle of it.
bool image_intact(int /*fd*/, long long /*length*/, const void * /*start*/, size_t /*count*/)
{
    return true;
}

void close_descriptor(int fd)
{
    _close(fd);
}
