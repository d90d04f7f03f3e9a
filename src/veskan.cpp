// veskan: turns a flat binary program image into a PC option ROM image, VESKAN.ROM.
//
// The image is the input padded with zeros to whole 512-byte blocks, always with one spare
// byte, its block count at offset 2 and a last byte that makes all bytes sum to zero. What
// differs from one system to the next is behind os/files.h and os/console.h; this file is the
// same on all of them.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "os/console.h"
#include "os/files.h"
#include "rom.h"

const char usagetxt[] =
    "\r\nUsage:\r\n     VESKAN com-file \r\n \r\n       Output will be written to VESKAN.ROM\n\r";

namespace {

// With the build time and date as the compiler stamps them. Written with fputs, not printf:
// Wine's printf flushes standard output at every call, and the banner must still be held back
// when the input turns out to be the console's own file.
const char banner[] = "\r\nVESKAN V1.0 by the veskan developers " __TIME__ " " __DATE__ "\r\n\r\n";
const char outname[] = "VESKAN.ROM";
// The block index is a signed 16-bit value.
constexpr long long maxblocks = 32767;
// The exit status of every failure: what DOS made of -1, and what `if errorlevel 255` tests.
constexpr int failed = 255;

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

// 8-bit sum of count bytes; a count of 0 or less sums none.
uint8_t check_sum(const uint8_t *inbuf, int16_t count)
{
    return count > 0 ? rom::sum(inbuf, static_cast<size_t>(count)) : 0;
}

// Console output must never land in one of the run's files, as with `veskan rom.com >> rom.com`
// or `veskan rom.com > VESKAN.ROM`, not even the message of a run that fails before they are
// open: it is judged first by their names, and then again on each file once it is open.
bool console_kept_off(const char *inname)
{
    const bool named =
        console_named(outname, true) || (inname != nullptr && console_named(inname, false));
    return !named || drop_console();
}

// Once the input is open, the console goes to its read-only descriptor, which needs no new one.
bool console_kept_out(int fd, FILE *f1)
{
    return !console_writes_into(fd) || park_console(fileno(f1));
}

FILE *open_input(const char *name)
{
    FILE *f1 = open_run_input(name);
    if (f1 != nullptr && !console_kept_out(fileno(f1), f1)) {
        fclose(f1);
        return nullptr;
    }
    return f1;
}

// The input and one byte more for the checksum, in whole blocks; cannot overflow.
long long block_count(long long exesize)
{
    return exesize / rom::block_size + 1;
}

enum output_result { output_ready, output_unopenable, output_is_input, output_untruncatable };

// Opens VESKAN.ROM and truncates it only once the open file is known not to be the input, by
// whatever name or link, even one swapped in since the input was opened.
output_result open_output(FILE *f1, const char *inname, FILE **f2)
{
    const int fd = open_untruncated(outname);
    if (fd < 0)
        return output_unopenable;
    output_result res = output_unopenable;
    if (console_kept_out(fd, f1)) {
        if (same_file(fileno(f1), inname, fd, outname))
            res = output_is_input;
        else if (!claim_output(fd))
            res = output_unopenable;
        // Asked to stop by now, the run leaves the earlier image as it was.
        else if (stop_requested() || !truncate_file(fd))
            res = output_untruncatable;
        else if ((*f2 = output_stream(fd)) != nullptr)
            res = output_ready;
    }
    if (res != output_ready)
        close_descriptor(fd);
    return res;
}

enum loop_result { loop_done, read_failed, write_failed };

// Copies exactly exesize input bytes into blkcnt blocks, patching the size byte into the first
// block and the checksum byte into the last; csum ends as the sum of all bytes but that last,
// and first as the first block written. The last block asks for one byte more than is due: an
// input that still has it is not the input that was measured, as with a file that grows while
// it is read.
loop_result build_image(FILE *f1, FILE *f2, long long exesize, int16_t blkcnt, uint8_t *csum,
                        uint8_t *first)
{
    uint8_t buf[rom::block_size];
    long long left = exesize;
    for (int16_t i = 0; i < blkcnt; ++i) {
        // An image cut short by the user is a write that did not complete.
        if (stop_requested())
            return write_failed;
        putchar('*');
        const bool last = i == blkcnt - 1;
        // Only the last block is short, and it always has room for the byte more.
        const size_t want = last ? static_cast<size_t>(left) : rom::block_size;
        // Only what the input does not fill needs clearing: the zero fill of the last block.
        memset(buf + want, 0, sizeof buf - want);
        if (fread(buf, 1, want + (last ? 1 : 0), f1) != want || ferror(f1) != 0)
            return read_failed;
        left -= static_cast<long long>(want);
        if (i == 0)
            buf[rom::size_at] = static_cast<uint8_t>(blkcnt);
        *csum = static_cast<uint8_t>(*csum + check_sum(buf, rom::block_size));
        if (last)
            buf[rom::block_size - 1] = static_cast<uint8_t>(0 - *csum);
        if (i == 0)
            memcpy(first, buf, rom::block_size);
        if (fwrite(buf, rom::block_size, 1, f2) != 1)
            return write_failed;
    }
    return loop_done;
}

// Bytes that never reach the file are a failed write too, so the output is flushed, checked and
// closed before success is reported; a close that fails then is the run's one outcome. So is a
// file that another program cut or overwrote meanwhile: its length and first block are read
// back.
bool written_and_closed(FILE *f2, long long blkcnt, const uint8_t *first)
{
    const bool flushed =
        fflush(f2) == 0 && ferror(f2) == 0 &&
        image_intact(fileno(f2), blkcnt * rom::block_size, first, rom::block_size);
    return fclose(f2) == 0 && flushed;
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
    if (!guard_console() || !console_kept_off(argc < 2 ? nullptr : argv[1]))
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
    switch (open_output(f1, argv[1], &f2)) {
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
    uint8_t first[rom::block_size];
    printf("Processing...\n\r");
    const loop_result res =
        build_image(f1, f2, exesize, static_cast<int16_t>(blkcnt), &csum, first);
    if (res != loop_done) {
        // An interrupted run is one that could not write its image, whichever call it cut short.
        if (res == read_failed && !stop_requested())
            printf("\n\rReading from %s failed!\n\r", argv[1]);
        else
            printf("\n\rWriting to VESKAN.ROM failed!\n\r");
        fclose(f1);
        fclose(f2);
        return failed;
    }

    fclose(f1);
    if (!written_and_closed(f2, blkcnt, first)) {
        printf("\n\rWriting to VESKAN.ROM failed!\n\r");
        return failed;
    }
    printf("\n\rCsum is %02X\n\r", static_cast<unsigned>(csum));
    return 0;
}
