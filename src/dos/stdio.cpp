// The stdio subset of include/cstdio on DOS handles. No heap: the streams are static, and a
// stream without a buffer of its own moves its bytes through a one-byte one, writing anything
// longer directly.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <stdarg.h>

#include "dos.h"

struct dos_stream {
    int fd;  // -1: a free slot
    char *buf;
    size_t size;
    size_t pos;  // writing: bytes held in buf; reading: the next byte to hand out
    size_t len;  // reading: bytes in buf
    bool writing;
    bool error;
    char one;
};

namespace {

dos_stream console{1, &console.one, 1, 0, 0, true, false, 0};
// The input and the output.
dos_stream streams[2]{{-1, nullptr, 0, 0, 0, false, false, 0},
                      {-1, nullptr, 0, 0, 0, false, false, 0}};

// DOS moves at most 64 KiB - 1 bytes a call, more than any buffer in the one segment.
uint16_t call_size(size_t n)
{
    return static_cast<uint16_t>(n < 0xffff ? n : 0xffff);
}

// A write that DOS completes short, as on a full disk, has failed.
bool write_all(FILE *f, const char *src, size_t n)
{
    while (n > 0 && !f->error) {
        const uint16_t chunk = call_size(n);
        if (dos_write(f->fd, src, chunk) != chunk)
            f->error = true;
        src += chunk;
        n -= chunk;
    }
    return !f->error;
}

bool flush_out(FILE *f)
{
    const size_t held = f->pos;
    f->pos = 0;
    return write_all(f, f->buf, held);
}

// False at the end of the file or on an error.
bool refill(FILE *f)
{
    const int got = dos_read(f->fd, f->buf, call_size(f->size));
    f->error = f->error || got < 0;
    f->pos = 0;
    f->len = got > 0 ? static_cast<size_t>(got) : 0;
    return f->len > 0;
}

// Into the buffer while it has room; what fills a whole empty buffer goes out directly.
size_t put(FILE *f, const char *src, size_t n)
{
    size_t done = 0;
    while (done < n) {
        if (f->pos == 0 && n - done >= f->size)
            return write_all(f, src + done, n - done) ? n : done;
        const size_t room = f->size - f->pos;
        const size_t chunk = n - done < room ? n - done : room;
        memcpy(f->buf + f->pos, src + done, chunk);
        f->pos += chunk;
        done += chunk;
        if (f->pos == f->size && !flush_out(f))
            return done - chunk;
    }
    return done;
}

size_t put_text(const char *s, size_t n)
{
    return put(stdout, s, n);
}

// Digits of v in base, right-aligned and ending at end; v / base is worked out in two 32-bit
// steps, as i386 divides 64 bits by 32 only when the quotient fits in 32 bits.
char *digits(unsigned long long v, uint32_t base, char *end)
{
    do {
        const uint32_t high = static_cast<uint32_t>(v >> 32);
        uint32_t rest = high % base;
        uint32_t low = 0;
        asm("divl %[base]"
            : "=a"(low), "+d"(rest)
            : "a"(static_cast<uint32_t>(v)), [base] "rm"(base));
        v = static_cast<unsigned long long>(high / base) << 32 | low;
        *--end = "0123456789ABCDEF"[rest];
    } while (v != 0);
    return end;
}

}  // namespace

FILE *stdout = &console;

FILE *fdopen(int fd, const char *mode)
{
    for (dos_stream &f : streams) {
        // cppcheck-suppress useStlAlgorithm ; the runtime has no <algorithm>
        if (f.fd < 0) {
            f = {fd, &f.one, 1, 0, 0, mode[0] == 'w', false, 0};
            return &f;
        }
    }
    return nullptr;
}

int setvbuf(FILE *stream, char *buf, int /*mode*/, size_t size)
{
    stream->buf = buf;
    stream->size = size;
    return 0;
}

int fileno(FILE *stream)
{
    return stream->fd;
}

size_t fread(void *dst, size_t size, size_t n, FILE *stream)
{
    char *to = static_cast<char *>(dst);
    const size_t want = size * n;
    size_t got = 0;
    while (got < want && (stream->pos < stream->len || refill(stream))) {
        const size_t held = stream->len - stream->pos;
        const size_t chunk = want - got < held ? want - got : held;
        memcpy(to + got, stream->buf + stream->pos, chunk);
        stream->pos += chunk;
        got += chunk;
    }
    return size == 0 ? 0 : got / size;
}

size_t fwrite(const void *src, size_t size, size_t n, FILE *stream)
{
    return size == 0 ? 0 : put(stream, static_cast<const char *>(src), size * n) / size;
}

int fputs(const char *s, FILE *stream)
{
    const size_t n = strlen(s);
    return put(stream, s, n) == n ? 0 : EOF;
}

int putchar(int c)
{
    const char ch = static_cast<char>(c);
    return put(stdout, &ch, 1) == 1 ? static_cast<unsigned char>(ch) : EOF;
}

int printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    size_t count = 0;
    for (const char *p = format; *p != '\0';) {
        if (*p != '%') {
            const char *run = p;
            while (*p != '\0' && *p != '%')
                ++p;
            count += put_text(run, static_cast<size_t>(p - run));
            continue;
        }
        ++p;
        const char pad = *p == '0' ? '0' : ' ';
        size_t width = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            width = width * 10 + static_cast<size_t>(*p - '0');
        // %lld is the only %d there is.
        while (*p == 'l')
            ++p;
        char text[24];
        char *const end = text + sizeof text;
        const char *from = end;
        size_t len = 0;
        switch (*p++) {
        case 's':
            from = va_arg(args, const char *);
            len = strlen(from);
            break;
        case 'd': {
            const long long v = va_arg(args, long long);
            char *start = digits(v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                       : static_cast<unsigned long long>(v),
                                 10, end);
            if (v < 0)
                *--start = '-';
            from = start;
            len = static_cast<size_t>(end - start);
            break;
        }
        case 'X':
            from = digits(va_arg(args, unsigned), 16, end);
            len = static_cast<size_t>(end - from);
            break;
        default:
            break;
        }
        for (; width > len; --width)
            count += put_text(&pad, 1);
        count += put_text(from, len);
    }
    va_end(args);
    return static_cast<int>(count);
}

int fflush(FILE *stream)
{
    return !stream->writing || flush_out(stream) ? 0 : EOF;
}

int ferror(FILE *stream)
{
    return stream->error ? 1 : 0;
}

int fclose(FILE *stream)
{
    const bool flushed = fflush(stream) == 0;
    const bool closed = dos_close(stream->fd);
    stream->fd = -1;
    return flushed && closed ? 0 : EOF;
}

// The buffer is given up: reading goes on from the new position.
int fseeko(FILE *stream, long long offset, int whence)
{
    const bool in_range = whence == SEEK_SET ? offset >= 0 && offset <= 0xffffffffLL
                                             : offset >= INT32_MIN && offset <= INT32_MAX;
    if (!in_range || fflush(stream) != 0)
        return -1;
    stream->pos = stream->len = 0;
    uint32_t pos = 0;
    return dos_seek(stream->fd, static_cast<uint32_t>(offset), static_cast<uint8_t>(whence), &pos)
               ? 0
               : -1;
}

// veskan asks only its input where it stands.
long long ftello(FILE *stream)
{
    uint32_t pos = 0;
    if (!dos_seek(stream->fd, 0, dos_from_here, &pos))
        return -1;
    return static_cast<long long>(pos) - static_cast<long long>(stream->len - stream->pos);
}
