// The encoder: greedy matches found through hash chains, then for each block a Huffman code of
// at most 16 bits for its characters and lengths, one for its distances' bit lengths and one
// for the character code's lengths, each written as the decoder reads it, MSB first.
#include "efi_compress.h"

#include <algorithm>
#include <cstdint>
#include <queue>
#include <utility>
#include <vector>

namespace {

// These sizes fit together: 256 bytes and the lengths 3 to 256 make 510 symbols, t has three
// symbols for zeros and then the lengths 1 to 16 plus 2, which makes 19, and a pos below 8192 has
// a bit length of 0 to 13, which makes 14. Changing the window, the match limits or max_length
// changes these counts, and each count must still fit its field of cbit, tbit or pbit bits.
constexpr unsigned nc = 510;
constexpr unsigned cbit = 9;
constexpr unsigned nt = 19;
constexpr unsigned tbit = 5;
constexpr unsigned np = 14;
constexpr unsigned pbit = 4;
constexpr unsigned max_length = 16;
constexpr size_t window = 8192;
constexpr size_t min_match = 3;
constexpr size_t max_match = 256;

// Bits gather in acc, and a byte is appended at each eighth, so up to 7 bits are absent from bytes
// until flush pads them with zeros.
struct bit_writer {
    std::string bytes;
    unsigned acc = 0;
    unsigned used = 0;

    void put(unsigned long v, unsigned n)
    {
        // n is already decremented when the shift uses it, so bit n - 1 goes first and a width of
        // 0 writes nothing.
        while (n-- > 0) {
            acc = acc << 1 | static_cast<unsigned>(v >> n & 1);
            if (++used == 8) {
                bytes += static_cast<char>(acc);
                acc = 0;
                used = 0;
            }
        }
    }
    void flush()
    {
        if (used != 0)
            put(0, 8 - used);
    }
};

// A literal byte (c < 256) or a match of c - 253 bytes at distance pos + 1.
struct symbol {
    unsigned c;
    unsigned pos;
};

// Gives 0 for 0, 1 for 1 and 13 for 8191, the largest pos that the window allows.
unsigned bit_length(unsigned pos)
{
    unsigned v = 0;
    while (pos >> v != 0)
        ++v;
    return v;
}

// Huffman code lengths of at most max_length bits; halving the frequencies until the tree is
// shallow enough keeps it a Huffman tree, whose code fills its space.
std::vector<unsigned> code_lengths(std::vector<unsigned long> freq)
{
    const size_t n = freq.size();
    for (;;) {
        using node = std::pair<unsigned long, size_t>;
        std::priority_queue<node, std::vector<node>, std::greater<node>> queue;
        // Leaves are nodes 0 to n - 1 and merged nodes are appended after them; SIZE_MAX marks a
        // root, so a leaf's length is its number of steps up to it.
        std::vector<size_t> parent(n, SIZE_MAX);
        for (size_t i = 0; i < n; ++i)
            if (freq[i] != 0)
                queue.push({freq[i], i});
        while (queue.size() > 1) {
            const node a = queue.top();
            queue.pop();
            const node b = queue.top();
            queue.pop();
            parent.push_back(SIZE_MAX);
            parent[a.second] = parent[b.second] = parent.size() - 1;
            queue.push({a.first + b.first, parent.size() - 1});
        }
        std::vector<unsigned> length(n, 0);
        unsigned longest = 0;
        for (size_t i = 0; i < n; ++i) {
            if (freq[i] == 0)
                continue;
            for (size_t at = i; parent[at] != SIZE_MAX; at = parent[at])
                ++length[i];
            longest = std::max(longest, length[i]);
        }
        if (longest <= max_length)
            return length;
        // Rounding up keeps a used symbol's frequency at 1 or more, so none loses its code.
        // Repeated halving evens the weights out, at worst to all ones, where 510 symbols need
        // only 9 bits, so the loop ends.
        std::transform(freq.begin(), freq.end(), freq.begin(),
                       [](unsigned long f) { return f == 0 ? 0 : (f + 1) / 2; });
    }
}

// The canonical codes of the lengths: shorter codes first, within a length lower symbols first.
std::vector<unsigned> canonical(const std::vector<unsigned> &length)
{
    unsigned count[max_length + 1] = {};
    for (unsigned l : length)
        ++count[l];
    // Unused symbols have length 0 and must take no code space, or every later code would be
    // shifted.
    count[0] = 0;
    unsigned next[max_length + 1] = {};
    unsigned v = 0;
    for (unsigned l = 1; l <= max_length; ++l) {
        // Lengths 1, 2, 3, 3 give first codes 0, 10 and 110 in binary, and the second symbol of
        // length 3 gets 111.
        v = (v + count[l - 1]) << 1;
        next[l] = v;
    }
    std::vector<unsigned> codes(length.size(), 0);
    for (size_t i = 0; i < length.size(); ++i)
        if (length[i] != 0)
            codes[i] = next[length[i]]++;
    return codes;
}

// A code over symbols of freq: its lengths and codes, or the one symbol used (of no bits).
struct prefix_code {
    int one = -1;
    std::vector<unsigned> length, codes;
};

prefix_code make(const std::vector<unsigned long> &freq)
{
    prefix_code c;
    const auto used = std::count_if(freq.begin(), freq.end(), [](unsigned long f) { return f; });
    // With no symbol used, as for distances in a block of literals, one becomes 0, so the header
    // still has a symbol to name. length and codes stay empty in both cases.
    if (used <= 1) {
        const auto at = std::find_if(freq.begin(), freq.end(), [](unsigned long f) { return f; });
        c.one = at == freq.end() ? 0 : static_cast<int>(at - freq.begin());
        return c;
    }
    c.length = code_lengths(freq);
    c.codes = canonical(c.length);
    return c;
}

void put_symbol(bit_writer *w, const prefix_code &c, unsigned s)
{
    // A lone symbol is known from the header and costs no bits; its empty vectors must not be
    // indexed.
    if (c.one < 0)
        w->put(c.codes[s], c.length[s]);
}

// A code of nn symbols by its lengths, counted in nbit bits; after the zeros_after'th length,
// the zeros that follow it (at most 3) in 2 bits.
void put_lengths(bit_writer *w, const prefix_code &c, unsigned nbit, size_t zeros_after)
{
    if (c.one >= 0) {
        w->put(0, nbit);
        w->put(static_cast<unsigned>(c.one), nbit);
        return;
    }
    // Trailing zeros are left out, as the count written tells where the lengths end.
    size_t n = c.length.size();
    while (n > 0 && c.length[n - 1] == 0)
        --n;
    w->put(n, nbit);
    for (size_t i = 0; i < n;) {
        const unsigned l = c.length[i++];
        if (l <= 6) {
            w->put(l, 3);
        } else {
            // From 7 on, a length is three ones, a further one for each step above 7, and a
            // closing zero: 9 is written 111110.
            w->put(7, 3);
            for (unsigned k = 7; k < l; ++k)
                w->put(1, 1);
            w->put(0, 1);
        }
        // The field is written only if that many lengths are reached, and the zeros it covers are
        // skipped in the loop. SIZE_MAX never matches, which turns it off for the distance code.
        if (i == zeros_after) {
            unsigned zeros = 0;
            while (zeros < 3 && i < c.length.size() && c.length[i] == 0) {
                ++zeros;
                ++i;
            }
            w->put(zeros, 2);
        }
    }
}

// The order is fixed: symbol count, code t, character code, distance code, then the symbols. Both
// frequency tables must be complete before any code is written, hence two passes over syms.
void put_block(bit_writer *w, const symbol *syms, size_t count)
{
    std::vector<unsigned long> cfreq(nc, 0), pfreq(np, 0);
    for (size_t i = 0; i < count; ++i) {
        ++cfreq[syms[i].c];
        if (syms[i].c >= 256)
            ++pfreq[bit_length(syms[i].pos)];
    }
    w->put(count, 16);
    const prefix_code c = make(cfreq);
    // A count of 0 followed by a symbol stands for a code of one symbol, here first for t, which
    // is not needed, then for the character code.
    if (c.one >= 0) {
        w->put(0, tbit);
        w->put(0, tbit);
        w->put(0, cbit);
        w->put(static_cast<unsigned>(c.one), cbit);
    } else {
        // The character code's lengths as symbols of the code t: runs of zeros, or a length + 2.
        size_t n = nc;
        while (n > 0 && c.length[n - 1] == 0)
            --n;
        std::vector<std::pair<unsigned, unsigned>> items;  // t's symbol, the extra bits' value
        for (size_t i = 0; i < n;) {
            if (c.length[i] != 0) {
                items.push_back({c.length[i++] + 2, 0});
                continue;
            }
            size_t run = 0;
            while (i < n && c.length[i] == 0) {
                ++run;
                ++i;
            }
            // Symbol 1 holds runs of 3 to 18 in 4 bits and symbol 2 runs from 20 in 9 bits. A run
            // of 19 falls between them, so it becomes a single zero and a run of 18, whose extra
            // value is 15.
            if (run <= 2) {
                items.insert(items.end(), run, {0, 0});
            } else if (run <= 18) {
                items.push_back({1, static_cast<unsigned>(run - 3)});
            } else if (run == 19) {
                items.push_back({0, 0});
                items.push_back({1, 15});
            } else {
                items.push_back({2, static_cast<unsigned>(run - 20)});
            }
        }
        std::vector<unsigned long> tfreq(nt, 0);
        for (const auto &item : items)
            ++tfreq[item.first];
        const prefix_code t = make(tfreq);
        put_lengths(w, t, tbit, 3);
        w->put(n, cbit);
        for (const auto &item : items) {
            put_symbol(w, t, item.first);
            if (item.first == 1)
                w->put(item.second, 4);
            else if (item.first == 2)
                w->put(item.second, cbit);
        }
    }
    const prefix_code p = make(pfreq);
    put_lengths(w, p, pbit, SIZE_MAX);
    for (size_t i = 0; i < count; ++i) {
        put_symbol(w, c, syms[i].c);
        if (syms[i].c < 256)
            continue;
        const unsigned v = bit_length(syms[i].pos);
        put_symbol(w, p, v);
        // The top bit of pos is implied by v, so only the bits below it follow: pos 300 has v = 9
        // and then 44 in 8 bits. For v of 0 or 1, pos is v itself.
        if (v > 1)
            w->put(syms[i].pos & ((1U << (v - 1)) - 1), v - 1);
    }
}

std::vector<symbol> parse(const std::string &data, bool matches)
{
    const auto *d = reinterpret_cast<const uint8_t *>(data.data());
    const size_t n = data.size();
    std::vector<symbol> syms;
    constexpr size_t hash_size = size_t{1} << 15;
    // head holds the latest position of each hash and prev the one before it, so a chain runs from
    // near to far and ends at -1.
    std::vector<long> head(hash_size, -1), prev(n, -1);
    const auto hash = [d](size_t i) {
        // Reads three bytes from i, so callers first check that i + min_match is within n.
        // Different bytes may share a hash, which is why candidates are compared byte by byte.
        return (size_t{d[i]} << 10 ^ size_t{d[i + 1]} << 5 ^ d[i + 2]) & (hash_size - 1);
    };
    const auto insert = [&](size_t i) {
        if (i + min_match > n)
            return;
        const size_t h = hash(i);
        prev[i] = head[h];
        head[h] = static_cast<long>(i);
    };
    for (size_t i = 0; i < n;) {
        size_t best = 0;
        size_t dist = 0;
        if (matches && i + min_match <= n) {
            const size_t most = std::min(max_match, n - i);
            int chain = 0;
            // Positions only fall along a chain, so the first one outside the window ends the
            // search; the limit of 256 candidates bounds the time on repetitive data.
            for (long j = head[hash(i)]; j >= 0 && i - static_cast<size_t>(j) <= window &&
                                         chain < 256;
                 j = prev[static_cast<size_t>(j)], ++chain) {
                const auto from = static_cast<size_t>(j);
                size_t len = 0;
                // The source may run into the bytes being matched: "aaaaa" becomes a literal and a
                // match of 4 at distance 1.
                while (len < most && d[from + len] == d[i + len])
                    ++len;
                // Being strict, this keeps the nearest of equally long matches, whose smaller pos
                // needs no more extra bits.
                if (len > best) {
                    best = len;
                    dist = i - from;
                    if (len == most)
                        break;
                }
            }
        }
        if (best >= min_match) {
            syms.push_back({static_cast<unsigned>(best + 253), static_cast<unsigned>(dist - 1)});
            // Positions inside the match are entered too, so that later matches can start there.
            for (size_t k = 0; k < best; ++k)
                insert(i + k);
            i += best;
        } else {
            syms.push_back({d[i], 0});
            insert(i++);
        }
    }
    return syms;
}

void put32(std::string *s, size_t v)
{
    // Least significant byte first, unlike the bit stream.
    for (int i = 0; i < 4; ++i)
        *s += static_cast<char>(v >> (8 * i) & 0xFF);
}

}  // namespace

std::string efi_compress(const std::string &data, const efi_compress_options &opt)
{
    const std::vector<symbol> syms = parse(data, opt.matches);
    // The clamp keeps a block's count within its 16-bit field and above 0, which would also stall
    // the loop below.
    const size_t block = std::min<size_t>(std::max<size_t>(opt.block, 1), 0xFFFF);
    bit_writer w;
    // Blocks follow each other without byte alignment, and since parsing covers the whole data, a
    // match may reach back into an earlier block. Empty data gives no block, just two zero sizes.
    for (size_t at = 0; at < syms.size(); at += block)
        put_block(&w, syms.data() + at, std::min(block, syms.size() - at));
    w.flush();
    std::string out;
    put32(&out, w.bytes.size());
    put32(&out, data.size());
    return out + w.bytes;
}

std::string one_symbol_block(unsigned count, unsigned c, unsigned p, unsigned extra_bits,
                             unsigned extra)
{
    std::string bits;
    const auto put = [&bits](unsigned long v, unsigned n) {
        while (n-- > 0)
            bits += static_cast<char>('0' + (v >> n & 1));
    };
    put(count, 16);
    put(0, 5);
    put(0, 5);
    put(0, 9);
    put(c, 9);
    put(0, 4);
    put(p, 4);
    // The extra bits are written once, so they serve a single match.
    put(extra, extra_bits);
    return bits;
}

std::string efi_stream(const std::string &bits, size_t original, const std::string &after)
{
    // Rounds up to whole bytes, the unused low bits staying 0, so after begins on a byte boundary:
    // 9 bits take 2 bytes.
    std::string bytes((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1')
            bytes[i / 8] = static_cast<char>(bytes[i / 8] | 0x80 >> i % 8);
    bytes += after;
    std::string out;
    put32(&out, bytes.size());
    // Written as given, with no check against what the bits decode to.
    put32(&out, original);
    return out + bytes;
}
