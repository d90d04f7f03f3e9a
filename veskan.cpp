// veskan: turns a flat binary program image into a PC option ROM image, VESKAN.ROM.
//
// The image is the input padded with zeros to whole 512-byte blocks, always with one spare
// byte, its block count at offset 2 and a last byte that makes all bytes sum to zero.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char usagetxt[] =
    "\r\nUsage:\r\n     VESKAN com-file \r\n \r\n       Output will be written to VESKAN.ROM\n\r";

namespace {

const char outname[] = "VESKAN.ROM";
constexpr int blksize = 512;
// The block index is a signed 16-bit value.
constexpr long maxblocks = 32767;

// Large stream buffers keep system calls few; memory stays the same whatever the input's size.
constexpr size_t streamsize = size_t{128} * 1024;
char f1buf[streamsize];
char f2buf[streamsize];

}  // namespace

// Length of an open stream, with its position left where it was; -1 if either seek or either
// position query fails, so that a pipe is never taken for an empty file.
long kwel_filesize(FILE *stream)
{
    const long curpos = ftell(stream);
    if (curpos < 0 || fseek(stream, 0L, SEEK_END) != 0)
        return -1;
    const long length = ftell(stream);
    if (fseek(stream, curpos, SEEK_SET) != 0)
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

namespace {

enum loop_result { loop_done, read_failed, write_failed };

// A console that takes no output must not stop the run or spoil the image. A pipe with no reader
// would kill the process halfway; a closed standard descriptor would be reused by the next open,
// and console output would then land in VESKAN.ROM, so such descriptors are parked on /dev/null.
void tolerate_lost_console()
{
    signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1)
            return;
    }
}

// A directory opens for reading here but holds no bytes: refuse it as unreadable.
FILE *open_input(const char *name)
{
    FILE *f1 = fopen(name, "rb");
    if (f1 == nullptr)
        return nullptr;
    // A stream left on its default buffer works the same, only slower.
    setvbuf(f1, f1buf, _IOFBF, sizeof f1buf);
    struct stat st {};
    if (fstat(fileno(f1), &st) != 0 || S_ISDIR(st.st_mode)) {
        fclose(f1);
        return nullptr;
    }
    return f1;
}

// Opening the output truncates it, so an input that is VESKAN.ROM by any name or link would be
// lost; an output name that cannot be looked up is not the input.
bool is_output(FILE *f1)
{
    struct stat in {};
    struct stat out {};
    if (fstat(fileno(f1), &in) != 0 || stat(outname, &out) != 0)
        return false;
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

long block_count(long exesize)
{
    return (exesize + 1) / blksize + ((exesize + 1) % blksize != 0 ? 1 : 0);
}

// Copies exactly exesize input bytes into blkcnt blocks, patching the size byte into the first
// block and the checksum byte into the last; csum ends as the sum of all bytes but that last.
loop_result build_image(FILE *f1, FILE *f2, long exesize, int16_t blkcnt, uint8_t *csum)
{
    uint8_t buf[blksize];
    long left = exesize;
    for (int16_t i = 0; i < blkcnt; ++i) {
        putchar('*');
        const size_t want = left < blksize ? static_cast<size_t>(left) : blksize;
        // Only what the input does not fill needs clearing: the zero fill of the last block.
        memset(buf + want, 0, sizeof buf - want);
        if (fread(buf, 1, want, f1) != want)
            return read_failed;
        left -= static_cast<long>(want);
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

}  // namespace

int main(int argc, char *argv[])
{
    long exesize = 0;
    long blkcnt = 0;

    tolerate_lost_console();
    printf("\r\nVESKAN V1.0 by the veskan developers %s %s\r\n\r\n", __TIME__, __DATE__);
    if (argc < 2) {
        printf("No arguments given!\r\n%s", usagetxt);
        return -1;
    }

    FILE *f1 = open_input(argv[1]);
    if (f1 == nullptr) {
        printf("\r\n%s open for read failed!\r\n", argv[1]);
        return -1;
    }
    exesize = kwel_filesize(f1);
    if (exesize < 0) {
        printf("\r\n%s size query failed!\r\n", argv[1]);
        fclose(f1);
        return -1;
    }
    blkcnt = block_count(exesize);
    printf("File size is %ld (%ld blocks needed)\n\r", exesize, blkcnt);
    if (blkcnt > maxblocks) {
        printf("\r\n%s is too large (at most 32767 blocks)!\r\n", argv[1]);
        fclose(f1);
        return -1;
    }
    if (is_output(f1)) {
        printf("\r\n%s and VESKAN.ROM are the same file!\r\n", argv[1]);
        fclose(f1);
        return -1;
    }

    FILE *f2 = fopen(outname, "wb");
    if (f2 == nullptr) {
        printf("\r\nVESKAN.ROM open for write failed!\r\n");
        fclose(f1);
        return -1;
    }
    setvbuf(f2, f2buf, _IOFBF, sizeof f2buf);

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
        return -1;
    }

    fclose(f1);
    printf("\n\rCsum is %02X\n\r", static_cast<unsigned>(csum));
    if (fclose(f2) != 0) {
        printf("\n\rWriting to VESKAN.ROM failed!\n\r");
        return -1;
    }
    return 0;
}
