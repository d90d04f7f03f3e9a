// EFI compression's decoder. The bit stream is read from each byte's top bit down. A block
// starts with its count of symbols (16 bits, 0 for 65536) and three prefix codes, each given by
// its code lengths: the code of the character code's lengths (19 symbols), the character code
// (510 symbols: 256 bytes, then matches of 3 to 256 bytes) and the position code (a match's
// distance less 1, by its bit length, whose lower bits follow the code: 0 to 13 within the 8 KiB
// that encoders use, and OVMF takes 14 and 15 too). A code given with a count of 0 is one
// symbol of no bits. The codes are canonical: shorter codes first, and within a length the lower
// symbols first. Where the format leaves room for more, this reads as OVMF was measured to.
#include "decompress.h"

#include <algorithm>
#include <cstring>

namespace check {

namespace {

constexpr unsigned max_length = 16;  // of a code, in bits
constexpr unsigned literals = 256;
constexpr unsigned match_base = 253;  // symbol 256 is a match of 3 bytes
// Each code's symbols, and the most lengths its count can give: OVMF reads them all and builds
// the code of the first nc or nt, and a one symbol may be any that its bits hold.
constexpr unsigned nc = 510;
constexpr unsigned cbit = 9;  // bits of the character code's count, and of its one symbol
constexpr unsigned nt = 19;   // lengths 1 to 16 as 3 to 18; 0 to 2 are runs of zeros
constexpr unsigned tbit = 5;
constexpr unsigned t_zeros_after = 3;  // after its third length, 2 bits count zeros
constexpr unsigned np = 15;  // bit lengths 0 to 14 of distances, and 15 as a one symbol
constexpr unsigned pbit = 4;
constexpr unsigned no_zeros = ~0U;
constexpr unsigned most_lengths = (1U << tbit) - 1;
constexpr unsigned long long max_block = 0x10000;

// The compressed data's bits: past data every bit is 0; past held, where the input ends
// first, no bit is known.
struct bits {
    const uint8_t *in;
    unsigned long long held;
    unsigned long long data;
    unsigned long long at;
    bool cut;  // a bit was asked for that the input does not hold
};

unsigned bit(bits *b)
{
    const unsigned long long at = b->at++;
    if (at < b->held)
        return static_cast<unsigned>(b->in[static_cast<size_t>(at >> 3)] >> (7 - (at & 7))) & 1U;
    if (at < b->data)
        b->cut = true;
    return 0;
}

unsigned long get(bits *b, unsigned n)
{
    unsigned long v = 0;
    for (unsigned i = 0; i < n; ++i)
        v = v << 1 | bit(b);
    return v;
}

struct code {
    int one;  // the one symbol of a code of no bits, or -1
    unsigned count[max_length + 1];  // codes of each length
    uint16_t symbol[nc];  // by code
};

// The canonical code of n symbols' lengths (0 for a symbol without a code): false where they
// do not fill the code space exactly, as a Huffman code's do: OVMF skipped every image whose
// code lengths were broken.
bool make_code(code *c, const uint8_t *length, unsigned n)
{
    c->one = -1;
    memset(c->count, 0, sizeof c->count);
    for (unsigned i = 0; i < n; ++i)
        ++c->count[length[i]];
    unsigned long space = 0;
    for (unsigned l = 1; l <= max_length; ++l)
        space += static_cast<unsigned long>(c->count[l]) << (max_length - l);
    if (space != 1UL << max_length)
        return false;
    unsigned next[max_length + 1];
    next[1] = 0;
    for (unsigned l = 1; l < max_length; ++l)
        next[l + 1] = next[l] + c->count[l];
    for (unsigned i = 0; i < n; ++i)
        if (length[i] != 0)
            c->symbol[next[length[i]]++] = static_cast<uint16_t>(i);
    return true;
}

unsigned decode(bits *b, const code &c)
{
    if (c.one >= 0)
        return static_cast<unsigned>(c.one);
    unsigned v = 0;
    unsigned first = 0;
    unsigned index = 0;
    for (unsigned l = 1; l <= max_length; ++l) {
        v |= bit(b);
        if (v < first + c.count[l])
            return c.symbol[index + v - first];
        index += c.count[l];
        first = (first + c.count[l]) << 1;
        v <<= 1;
    }
    return 0;  // not reached: the code fills its space
}

// A count of 0 and the one symbol, or a count of lengths, each in 3 bits, or from 7 on as 7
// and one 1 bit for each more, ended by a 0; after the zeros_after'th, 2 bits of zeros. The
// code is that of the first nn.
bool read_lengths(bits *b, code *c, unsigned nn, unsigned nbit, unsigned zeros_after)
{
    const unsigned long count = get(b, nbit);
    if (count == 0) {
        c->one = static_cast<int>(get(b, nbit));
        return true;
    }
    uint8_t length[most_lengths + 3] = {};
    unsigned i = 0;
    while (i < count) {
        unsigned long l = get(b, 3);
        if (l == 7)
            while (bit(b) == 1)
                if (++l > max_length)
                    return false;
        length[i++] = static_cast<uint8_t>(l);
        if (i == zeros_after)
            i += static_cast<unsigned>(get(b, 2));
    }
    return make_code(c, length, nn);
}

// The character code's lengths, in the code t: 3 to 18 for 1 to 16, 0 for one zero, 1 and 4
// bits for 3 to 18 zeros, 2 and 9 bits for 20 to 531. The count may say 511, one more than the
// code has.
bool read_characters(bits *b, code *c, const code &t)
{
    const unsigned long count = get(b, cbit);
    if (count == 0) {
        c->one = static_cast<int>(get(b, cbit));
        return true;
    }
    uint8_t length[1U << cbit] = {};
    unsigned long i = 0;
    while (i < count) {
        const unsigned s = decode(b, t);
        if (s > max_length + 2)
            return false;  // a length code's one symbol past its 19
        if (s > 2) {
            length[i++] = static_cast<uint8_t>(s - 2);
            continue;
        }
        i += s == 0 ? 1 : s == 1 ? get(b, 4) + 3 : get(b, cbit) + 20;
    }
    return make_code(c, length, nc);
}

unsigned long long distance(bits *b, const code &p)
{
    const unsigned v = decode(b, p);
    if (v <= 1)
        return v + 1ULL;
    return (1ULL << (v - 1)) + get(b, v - 1) + 1;
}

// Copies k bytes from dist back, keeping those that fall within room.
void copy(uint8_t *out, size_t room, unsigned long long *o, unsigned long long dist,
          unsigned long long k)
{
    for (; k > 0 && *o < room; --k, ++*o)
        out[*o] = out[*o - dist];
    *o += k;
}

decompression stopped(decompression d, const bits &b, decompress_status status, size_t room)
{
    d.status = status;
    d.held = static_cast<size_t>(std::min<unsigned long long>(d.produced, room));
    d.stop = 8 + std::min(b.at, b.data) / 8;
    return d;
}

}  // namespace

decompression efi_decompress(const uint8_t *in, size_t n, uint8_t *out, size_t room)
{
    decompression d{decompress_cut, 0, 0, 0, 0, 0, 0};
    if (n < 8)
        return d;
    const auto le32 = [](const uint8_t *p) {
        return p[0] | static_cast<unsigned long>(p[1]) << 8 |
               static_cast<unsigned long>(p[2]) << 16 | static_cast<unsigned long>(p[3]) << 24;
    };
    d.compressed = le32(in);
    d.original = le32(in + 4);
    bits b{in + 8, std::min<unsigned long long>(n - 8, d.compressed) * 8, d.compressed * 8ULL, 0,
           false};
    code t{};
    code c{};
    code p{};
    unsigned long long left = 0;  // symbols left in the block
    unsigned long long &o = d.produced;
    const unsigned long long end = d.original;
    // Decoding ends at a symbol decoded when the original size is reached: OVMF decodes one
    // after a last literal, and skips the image where that one's block does not decode.
    for (;;) {
        if (left == 0) {
            // Past the compressed data a block of zero bits is 65536 zero bytes, and so on.
            if (b.at >= b.data) {
                const unsigned long long k = std::min<unsigned long long>(end, room);
                if (o < k)
                    memset(out + o, 0, static_cast<size_t>(k - o));
                o = std::max(o, end);
                break;
            }
            ++d.block;
            const unsigned long size = get(&b, 16);
            left = size == 0 ? max_block : size;
            bool good = read_lengths(&b, &t, nt, tbit, t_zeros_after);
            good = good && !b.cut && read_characters(&b, &c, t);
            good = good && !b.cut && read_lengths(&b, &p, np, pbit, no_zeros);
            if (b.cut)
                return stopped(d, b, decompress_cut, room);
            if (!good)
                return stopped(d, b, decompress_bad_code, room);
        }
        // A character code of one symbol takes no bits: the block's symbols are all alike, and
        // where the distance takes none either, they are done at once.
        if (c.one >= 0 && static_cast<unsigned>(c.one) < literals) {
            if (o >= end)
                break;
            unsigned long long k = std::min(left, end - o);
            left -= k;
            for (; k > 0 && o < room; --k, ++o)
                out[o] = static_cast<uint8_t>(c.one);
            o += k;
            continue;
        }
        if (c.one >= 0 && p.one >= 0 && p.one <= 1) {
            const unsigned long long dist = static_cast<unsigned long long>(p.one) + 1;
            if (o >= end)
                break;
            if (dist > o)
                return stopped(d, b, decompress_bad_match, room);
            const unsigned long long each = static_cast<unsigned>(c.one) - match_base;
            copy(out, room, &o, dist, std::min(left * each, end - o));
            left = 0;
            if (o >= end)
                break;
            continue;
        }
        const unsigned s = decode(&b, c);
        --left;
        if (s < literals) {
            if (b.cut)
                return stopped(d, b, decompress_cut, room);
            if (o >= end)
                break;
            if (o < room)
                out[o] = static_cast<uint8_t>(s);
            ++o;
            continue;
        }
        const unsigned long long dist = distance(&b, p);
        if (b.cut)
            return stopped(d, b, decompress_cut, room);
        if (o >= end)
            break;
        if (dist > o)
            return stopped(d, b, decompress_bad_match, room);
        copy(out, room, &o, dist, std::min<unsigned long long>(s - match_base, end - o));
        if (o >= end)
            break;
    }
    return stopped(d, b, decompressed, room);
}

}  // namespace check
