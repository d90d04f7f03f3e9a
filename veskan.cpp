// veskan: turns a flat binary program image into a PC option ROM image, VESKAN.ROM.
//
// The image is the input padded with zeros to whole 512-byte blocks, always with one spare
// byte, its block count at offset 2 and a last byte that makes all bytes sum to zero.

#ifdef _WIN32
// C99 printf, so that %lld means the same as on Linux.
#define __USE_MINGW_ANSI_STDIO 1
// FileIdInfo, the 128-bit file ids of ReFS.
#define _WIN32_WINNT 0x0602
#else
// Sizes past 2 GiB are measured truly on 32-bit Linux too.
#define _FILE_OFFSET_BITS 64  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <csignal>

#include <unistd.h>
#endif

const char usagetxt[] =
    "\r\nUsage:\r\n     VESKAN com-file \r\n \r\n       Output will be written to VESKAN.ROM\n\r";

namespace {

// With the build time and date as the compiler stamps them. Written with fputs, not printf:
// Wine's printf flushes standard output at every call, and the banner must still be held back
// when the input turns out to be the console's own file.
const char banner[] = "\r\nVESKAN V1.0 by the veskan developers " __TIME__ " " __DATE__ "\r\n\r\n";
const char outname[] = "VESKAN.ROM";
constexpr int blksize = 512;
// The block index is a signed 16-bit value.
constexpr long long maxblocks = 32767;
// The exit status of every failure: what DOS made of -1, and what `if errorlevel 255` tests.
constexpr int failed = 255;

// Large stream buffers keep system calls few; memory stays the same whatever the input's size.
constexpr size_t streamsize = size_t{128} * 1024;
char f1buf[streamsize];
char f2buf[streamsize];

// The console is held back whole, so that none of it reaches a file before the checks that
// decide whether that file is one of the run's own; on a terminal every progress mark shows as
// it is made.
constexpr size_t consolesize = size_t{64} * 1024;  // a whole transcript of 32767 blocks

void buffer_console(bool terminal)
{
    if (terminal)
        setvbuf(stdout, nullptr, _IONBF, 0);
    else
        setvbuf(stdout, nullptr, _IOFBF, consolesize);
}

// Where Windows and POSIX differ. Each helper below exists once per platform, so that the
// measuring, the block loop and main read the same on both.
#ifdef _WIN32

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool is_console(int fd)
{
    DWORD mode = 0;
    return fd >= 0 && GetConsoleMode(handle_of(fd), &mode) != 0;
}

// Windows has neither SIGPIPE nor SIGXFSZ and never hands out descriptors 0 to 2 again, so
// the console only needs binary mode to keep every message byte as it stands.
bool guard_console()
{
    const int out = _fileno(stdout);
    if (out >= 0)  // -2 when the process has no standard output
        _setmode(out, _O_BINARY);
    buffer_console(is_console(out));
    return true;
}

// Console output from now on goes nowhere.
bool park_console()
{
    const int nul = _open("NUL", _O_WRONLY | _O_BINARY);
    if (nul < 0)
        return false;
    const bool parked = _dup2(nul, _fileno(stdout)) == 0;
    _close(nul);
    return parked;
}

// A directory cannot be opened as a file here.
FILE *open_file(const char *name)
{
    return fopen(name, "rb");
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

// Windows itself has no FIFOs; only Wine shows a Unix FIFO as a pipe, and opens it without
// waiting for a reader, so that the image would be lost or the run would hang.
int open_untruncated(const char *name)
{
    const int fd = _open(name, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0 && GetFileType(handle_of(fd)) == FILE_TYPE_PIPE) {
        _close(fd);
        return -1;
    }
    return fd;
}

struct file_id {
    int form;  // which query gave the id: ids of different forms never match
    unsigned long long volume;  // 0 where Wine knows none: a tmpfs, an inherited descriptor
    unsigned char index[16];
    long long size;
    long long written;
};

bool identify(int fd, file_id *id)
{
    if (fd < 0)
        return false;
    const HANDLE h = handle_of(fd);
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
// write time must match as well.
bool same_file(int a, int b)
{
    file_id ia{};
    file_id ib{};
    if (!identify(a, &ia) || !identify(b, &ib) || ia.form != ib.form ||
        memcmp(ia.index, ib.index, sizeof ia.index) != 0)
        return false;
    if (ia.volume != 0 && ib.volume != 0)
        return ia.volume == ib.volume;
    return ia.size == ib.size && ia.written == ib.written;
}

// Only a file on disk has a length to cut; a device such as NUL takes the image as it comes.
bool truncate_file(int fd)
{
    return GetFileType(handle_of(fd)) != FILE_TYPE_DISK || _chsize(fd, 0) == 0;
}

#else

// Puts a pipe end with nothing at its other end on the standard descriptor fd: reads
// find its end at once, writes fail. It takes no writes, unlike a file, and needs no /dev.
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

// A console that takes no output must not stop the run or spoil the image. A pipe with no
// reader and a file size limit would kill the process halfway without a word; a closed
// standard descriptor would be reused by the next open, and console output would then land in
// VESKAN.ROM.
bool guard_console()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && !park(fd))
            return false;
    }
    buffer_console(isatty(STDOUT_FILENO) != 0);
    return true;
}

// Console output from now on goes nowhere.
bool park_console()
{
    return park(STDOUT_FILENO);
}

bool blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

// Opened without blocking, as a FIFO without a writer would wait at the open forever. A
// directory opens for reading here but holds no bytes: it is refused as unreadable.
FILE *open_file(const char *name)
{
    const int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    FILE *f1 = nullptr;
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && blocking(fd))
        f1 = fdopen(fd, "rb");
    if (f1 == nullptr)
        close(fd);
    return f1;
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

// A FIFO without a reader fails here at once instead of blocking.
int open_untruncated(const char *name)
{
    const int fd = open(name, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
    if (fd >= 0 && !blocking(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool same_file(int a, int b)
{
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Only a regular file has a length to cut; a device or FIFO takes the image as it comes.
bool truncate_file(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0);
}

#endif

// Length of an open stream, with its position left where it was; -1 for a stream that has no
// size or when either seek or either position query fails, so that a pipe is never taken for
// an empty file.
long long kwel_filesize(FILE *stream)
{
    if (!measurable(stream))
        return -1;
    const long long curpos = tell64(stream);
    if (curpos < 0 || seek64(stream, 0, SEEK_END) != 0)
        return -1;
    const long long length = tell64(stream);
    if (seek64(stream, curpos, SEEK_SET) != 0)
        return -1;
    return length;
}

// 8-bit sum of count bytes; written as a plain loop so that the compiler vectorises it.
uint8_t check_sum(const uint8_t *inbuf, int16_t count)
{
    uint8_t ret = 0;
    for (int16_t i = 0; i < count; ++i)
        ret = static_cast<uint8_t>(ret + inbuf[i]);
    return ret;
}

// Console output must never land in one of the two files, as with `veskan rom.com >> rom.com`
// or `veskan rom.com > VESKAN.ROM`, so it is dropped then.
bool console_kept_out(int fd)
{
    return !same_file(fileno(stdout), fd) || park_console();
}

FILE *open_input(const char *name)
{
    FILE *f1 = open_file(name);
    if (f1 == nullptr)
        return nullptr;
    if (!console_kept_out(fileno(f1))) {
        fclose(f1);
        return nullptr;
    }
    // A stream left on its default buffer works the same, only slower.
    setvbuf(f1, f1buf, _IOFBF, sizeof f1buf);
    return f1;
}

// The input and one byte more for the checksum, in whole blocks; cannot overflow.
long long block_count(long long exesize)
{
    return exesize / blksize + 1;
}

enum output_result { output_ready, output_unopenable, output_is_input, output_untruncatable };

// Opens VESKAN.ROM and truncates it only once the open file is known not to be the input, by
// whatever name or link, even one swapped in since the input was opened.
output_result open_output(FILE *f1, FILE **f2)
{
    const int fd = open_untruncated(outname);
    if (fd < 0)
        return output_unopenable;
    output_result res = output_unopenable;
    if (console_kept_out(fd)) {
        if (same_file(fileno(f1), fd))
            res = output_is_input;
        else if (!truncate_file(fd))
            res = output_untruncatable;
        else if ((*f2 = fdopen(fd, "wb")) != nullptr)
            res = output_ready;
    }
    if (res != output_ready) {
        close(fd);
        return res;
    }
    setvbuf(*f2, f2buf, _IOFBF, sizeof f2buf);
    return output_ready;
}

enum loop_result { loop_done, read_failed, write_failed };

// Copies exactly exesize input bytes into blkcnt blocks, patching the size byte into the first
// block and the checksum byte into the last; csum ends as the sum of all bytes but that last.
loop_result build_image(FILE *f1, FILE *f2, long long exesize, int16_t blkcnt, uint8_t *csum)
{
    uint8_t buf[blksize];
    long long left = exesize;
    for (int16_t i = 0; i < blkcnt; ++i) {
        putchar('*');
        const size_t want = left < blksize ? static_cast<size_t>(left) : blksize;
        // Only what the input does not fill needs clearing: the zero fill of the last block.
        memset(buf + want, 0, sizeof buf - want);
        if (fread(buf, 1, want, f1) != want)
            return read_failed;
        left -= static_cast<long long>(want);
        if (i == 0)
            buf[2] = static_cast<uint8_t>(blkcnt);
        *csum = static_cast<uint8_t>(*csum + check_sum(buf, blksize));
        if (i == blkcnt - 1)
            buf[blksize - 1] = static_cast<uint8_t>(0 - *csum);
        if (fwrite(buf, blksize, 1, f2) != 1)
            return write_failed;
    }
    return loop_done;
}

// Buffered bytes that never reach the disk are a failed write too, so the output is flushed
// and checked before success is reported.
bool flushed(FILE *f2)
{
    return fflush(f2) == 0 && ferror(f2) == 0;
}

int give_up(FILE *f1)
{
    fclose(f1);
    return failed;
}

}  // namespace

int main(int argc, char *argv[])
{
    long long exesize = 0;
    long long blkcnt = 0;

    // Without a safe console nothing could be reported, and nothing is opened.
    if (!guard_console())
        return failed;
    fputs(banner, stdout);
    if (argc < 2) {
        printf("No arguments given!\r\n%s", usagetxt);
        return failed;
    }

    FILE *f1 = open_input(argv[1]);
    if (f1 == nullptr) {
        printf("\r\n%s open for read failed!\r\n", argv[1]);
        return failed;
    }
    exesize = kwel_filesize(f1);
    if (exesize < 0) {
        printf("\r\n%s size query failed!\r\n", argv[1]);
        return give_up(f1);
    }
    blkcnt = block_count(exesize);
    printf("File size is %lld (%lld blocks needed)\n\r", exesize, blkcnt);
    if (blkcnt > maxblocks) {
        printf("\r\n%s is too large (at most 32767 blocks)!\r\n", argv[1]);
        return give_up(f1);
    }

    FILE *f2 = nullptr;
    switch (open_output(f1, &f2)) {
    case output_ready:
        break;
    case output_unopenable:
        printf("\r\nVESKAN.ROM open for write failed!\r\n");
        return give_up(f1);
    case output_is_input:
        printf("\r\n%s and VESKAN.ROM are the same file!\r\n", argv[1]);
        return give_up(f1);
    case output_untruncatable:
        printf("\n\rWriting to VESKAN.ROM failed!\n\r");
        return give_up(f1);
    }

    uint8_t csum = 0;
    printf("Processing...\n\r");
    loop_result res = build_image(f1, f2, exesize, static_cast<int16_t>(blkcnt), &csum);
    if (res == loop_done && !flushed(f2))
        res = write_failed;
    if (res != loop_done) {
        if (res == read_failed)
            printf("\n\rReading from %s failed!\n\r", argv[1]);
        else
            printf("\n\rWriting to VESKAN.ROM failed!\n\r");
        fclose(f1);
        fclose(f2);
        return failed;
    }

    fclose(f1);
    printf("\n\rCsum is %02X\n\r", static_cast<unsigned>(csum));
    if (fclose(f2) != 0) {
        printf("\n\rWriting to VESKAN.ROM failed!\n\r");
        return failed;
    }
    return 0;
}
