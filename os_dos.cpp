// veskan's system layer for DOS, on the runtime in dos/ (see dos/README.md).

#include "os.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dos/dos.h"

namespace {

// The whole program, buffers and stack included, lives in one 64 KiB segment.
constexpr size_t streamsize = size_t{16} * 1024;
char f1buf[streamsize];
char f2buf[streamsize];
// Holding the whole transcript back, as on Linux, would protect nothing: DOS cannot tell which
// file a handle writes to. A small buffer only saves calls.
char consolebuf[512];

bool is_device(int fd)
{
    const int info = dos_device_info(fd);
    return info >= 0 && (info & dos_is_device) != 0;
}

// A closed standard handle would be the next one that DOS hands out, and console output would
// then land in a file of the run. It gets NUL, opened for reading only, where writes fail: DOS
// hands out the lowest free handle, fd itself, as those below it are open by now.
bool park(int fd)
{
    return dos_device_info(fd) >= 0 || dos_open("NUL", dos_read_only) == fd;
}

}  // namespace

// Ctrl+C and Ctrl+Break only set a flag that the block loop reads, and a disk error fails the
// call that met it rather than asking the user; DOS restores both vectors when the program ends.
bool guard_console()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (!park(fd))
            return false;
    }
    dos_set_vector(0x23, dos_break_handler);
    dos_set_vector(0x24, dos_critical_handler);
    // On a device each progress mark shows as it is made.
    if (!is_device(fileno(stdout)))
        setvbuf(stdout, consolebuf, _IOFBF, sizeof consolebuf);
    return true;
}

bool stop_requested()
{
    return dos_break != 0;
}

// DOS opens no directory as a file.
FILE *open_input_file(const char *name)
{
    const int fd = dos_open(name, dos_read_only);
    if (fd < 0)
        return nullptr;
    FILE *f1 = fdopen(fd, "rb");
    if (f1 == nullptr) {
        dos_close(fd);
        return nullptr;
    }
    setvbuf(f1, f1buf, _IOFBF, sizeof f1buf);
    return f1;
}

// A character device has no size, and reading one may never end: CON waits for the keyboard,
// and some NULs deliver zeros forever. Every one of them is refused, NUL included.
bool measurable(FILE *stream)
{
    const int info = dos_device_info(fileno(stream));
    return info >= 0 && (info & dos_is_device) == 0;
}

// On DOS every file that is not a device is one on disk.
bool regular_file(FILE *stream)
{
    return measurable(stream);
}

long long tell64(FILE *stream)
{
    return ftello(stream);
}

int seek64(FILE *stream, long long offset, int whence)
{
    return fseeko(stream, offset, whence);
}

// Created only where opening finds no file, and then only as a new one: a file that appeared
// in between is never truncated here.
int open_untruncated(const char *name)
{
    const int fd = dos_open(name, dos_write_only);
    if (fd >= 0)
        return fd;
    if (fd != -dos_file_not_found)
        return -1;
    const int created = dos_create_new(name);
    return created >= 0 ? created : -1;
}

// DOS cannot name the file behind a handle, so console output redirected into a file of the
// run cannot be recognised, by name or by handle.
bool console_named(const char * /*name*/)
{
    return false;
}

bool drop_console()
{
    return park_console(dos_open("NUL", dos_read_only));
}

bool console_writes_into(int /*fd*/)
{
    return false;
}

bool park_console(int readonly_fd)
{
    return readonly_fd >= 0 && dos_force_dup(readonly_fd, fileno(stdout));
}

// DOS has no file numbers: the two names are compared in their canonical form. Another drive
// letter for the same folder (SUBST, a network drive) spells another name. A name that DOS
// cannot spell out is taken for the output's: refusing loses nothing.
bool same_file(int /*in*/, const char *inname, int /*out*/, const char *outname)
{
    char in[128] = {};
    char out[128] = {};
    return !dos_truename(inname, &in) || !dos_truename(outname, &out) ||
           memcmp(in, out, sizeof in) == 0;
}

// DOS runs one program at a time; the locks of SHARE are not everywhere.
bool claim_output(int /*fd*/)
{
    return true;
}

// A write of no bytes cuts a DOS file where its pointer stands.
bool truncate_file(int fd)
{
    uint32_t pos = 0;
    return dos_seek(fd, 0, dos_from_start, &pos) && dos_cut(fd);
}

FILE *output_stream(int fd)
{
    FILE *f2 = fdopen(fd, "wb");
    if (f2 != nullptr)
        setvbuf(f2, f2buf, _IOFBF, sizeof f2buf);
    return f2;
}

void close_descriptor(int fd)
{
    dos_close(fd);
}
