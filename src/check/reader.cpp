// The file as veskan-check reads it: once, front to back, through one window of fixed size,
// whatever the file's length.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "rom.h"

namespace check {

namespace {

uint8_t window[window_size];

bool read_bytes(source *s, uint8_t *dst, size_t n)
{
    if (n == 0)
        return true;
    if (s->failed || (s->stop != nullptr && s->stop()) || fread(dst, 1, n, s->in) != n) {
        s->failed = true;
        return false;
    }
    s->pos += static_cast<long long>(n);
    return true;
}

// Reads the bytes from pos up to to into buf, size at a time; their 8-bit sum.
uint8_t read_past(source *s, long long to, uint8_t *buf, size_t size)
{
    uint8_t sum = 0;
    while (s->pos < to && !s->failed) {
        const long long left = to - s->pos;
        const size_t n = left < static_cast<long long>(size) ? static_cast<size_t>(left) : size;
        if (read_bytes(s, buf, n))
            sum = static_cast<uint8_t>(sum + rom::sum(buf, n));
    }
    return sum;
}

}  // namespace

void read_past_the_window(size_t off, size_t n, size_t have)
{
    fflush(stdout);
    fprintf(stderr,
            "veskan-check: internal error: %zu bytes at 0x%zX asked for, where 0x%zX were read; "
            "please report it\n",
            n, off, have);
    abort();
}

source open_source(FILE *in, bool (*stop)(), long long length)
{
    return {in, stop, length, std::min(length, rom::max_rom_bytes), window, 0, 0, 0, false};
}

size_t ensure(source *s, unsigned long long upto)
{
    const auto left = static_cast<unsigned long long>(std::max(s->limit - s->base, 0LL));
    const unsigned long long want =
        std::min({upto, left, static_cast<unsigned long long>(window_size)});
    if (want > s->have &&
        read_bytes(s, s->window + s->have, static_cast<size_t>(want - s->have)))
        s->have = static_cast<size_t>(want);
    return s->have;
}

void move_to(source *s, long long at)
{
    // The file is read once: what lies before the window is gone, and nothing asks for it.
    if (at < s->base)
        at = s->base;
    const long long keep_from = at - s->base;
    if (keep_from < static_cast<long long>(s->have)) {
        const auto from = static_cast<size_t>(keep_from);
        memmove(s->window, s->window + from, s->have - from);
        s->have -= from;
        s->base = at;
        return;
    }
    s->base = at;
    s->have = 0;
    read_past(s, std::min(at, s->limit), s->window, window_size);
}

// Asked of the first image only, whose window holds every byte read so far.
uint8_t whole_file_sum(source *s)
{
    static uint8_t rest[0x10000];
    const size_t head = ensure(s, window_size);
    const uint8_t sum = rom::sum(bytes_at(*s, 0, head), head);
    return static_cast<uint8_t>(sum + read_past(s, s->limit, rest, sizeof rest));
}

uint8_t sum_to(source *s, long long end)
{
    if (end <= static_cast<long long>(window_size)) {
        const size_t n = std::min(ensure(s, static_cast<unsigned long long>(end)),
                                  static_cast<size_t>(end));
        return rom::sum(bytes_at(*s, 0, n), n);
    }
    ensure(s, window_size);
    uint8_t sum = rom::sum(bytes_at(*s, 0, s->have), s->have);
    long long left = end - static_cast<long long>(s->have);
    s->base += static_cast<long long>(s->have);
    s->have = 0;
    while (left > 0 && !s->failed) {
        const size_t n = left < static_cast<long long>(window_size) ? static_cast<size_t>(left)
                                                                       : window_size;
        if (read_bytes(s, s->window, n))
            sum = static_cast<uint8_t>(sum + rom::sum(s->window, n));
        left -= static_cast<long long>(n);
        s->base += static_cast<long long>(n);
    }
    return sum;
}

}  // namespace check
