// The checker's EFI decompressor: what the tests' own encoder makes comes back byte for byte,
// whatever the buffer, the input's cut and the blocks; streams made by hand read as OVMF was
// measured to read them; and any bytes at all are read within their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check/decompress.h"
#include "efi_compress.h"
#include "harness.h"

namespace {

std::string le32(unsigned long v)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>(v >> (8 * i) & 0xFF);
    return s;
}

check::decompression decompress(const std::string &in, std::vector<uint8_t> *out, size_t room,
                                size_t n = SIZE_MAX)
{
    out->assign(room, 0xEE);
    return check::efi_decompress(reinterpret_cast<const uint8_t *>(in.data()),
                                 std::min(n, in.size()), out->data(), room);
}

std::string held(const check::decompression &d, const std::vector<uint8_t> &out)
{
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(d.held)};
}

// Text that repeats, bytes that do not, and runs of zeros, as a PE image's are.
std::string mixed(size_t n)
{
    const std::string random = pattern_bytes(n, 11);
    std::string s;
    for (size_t i = 0; s.size() < n; ++i)
        s += i % 3 == 0   ? "matches within the last 8 KiB; "
             : i % 3 == 1 ? random.substr(i * 13 % n, 30)
                          : std::string(i % 300, '\0');
    return s.substr(0, n);
}

TEST(decompress_test, GivesBackWhatTheEncoderCompressed)
{
    const std::vector<std::string> inputs = {"", "a", "ab", std::string(100000, 'x'),
                                             pattern_bytes(70000, 3), mixed(300000)};
    for (const std::string &in : inputs)
        for (const bool matches : {false, true})
            for (const size_t block : {size_t{1}, size_t{7}, size_t{300}, size_t{0xFFFF}}) {
                if (block == 1 && in.size() > 1000)
                    continue;
                const std::string c = efi_compress(in, {matches, block});
                std::vector<uint8_t> out;
                const check::decompression d = decompress(c, &out, in.size() + 1);
                SCOPED_TRACE(testing::Message() << in.size() << " bytes, matches " << matches
                                                << ", blocks of " << block);
                EXPECT_EQ(d.status, check::decompressed);
                EXPECT_EQ(d.compressed, c.size() - 8);
                EXPECT_EQ(d.original, in.size());
                EXPECT_EQ(d.produced, in.size());
                EXPECT_EQ(held(d, out), in);
                EXPECT_EQ(out[in.size()], 0xEE);
            }
}

TEST(decompress_test, KeepsTheFirstBytesAndDecodesTheRest)
{
    const std::string in = mixed(200000);
    const std::string c = efi_compress(in);
    std::vector<uint8_t> out;
    const check::decompression d = decompress(c, &out, 0x1000);
    EXPECT_EQ(d.status, check::decompressed);
    EXPECT_EQ(d.produced, in.size());
    EXPECT_EQ(held(d, out), in.substr(0, 0x1000));
}

TEST(decompress_test, InputCutShortIsSaidAndWhatCameBeforeIsGood)
{
    const std::string in = mixed(200000);
    const std::string c = efi_compress(in);
    for (const size_t n :
         {size_t{0}, size_t{7}, size_t{8}, size_t{20}, c.size() / 2, c.size() - 1}) {
        std::vector<uint8_t> out;
        const check::decompression d = decompress(c, &out, in.size(), n);
        SCOPED_TRACE(n);
        EXPECT_EQ(d.status, check::decompress_cut);
        EXPECT_LT(d.produced, in.size());
        EXPECT_EQ(held(d, out), in.substr(0, d.held));
    }
}

std::string decompressed(const std::string &in, check::decompress_status want)
{
    std::vector<uint8_t> out;
    const check::decompression d = decompress(in, &out, 0x20000);
    EXPECT_EQ(d.status, want);
    return held(d, out);
}

// A block that does not decode is found past the bytes kept.
TEST(decompress_test, FindsAFaultPastTheBytesKept)
{
    std::vector<uint8_t> out;
    const check::decompression d = decompress(
        efi_stream(one_symbol_block(0, 'A'), 70000, std::string(8, '\xFF')), &out, 0x1000);
    EXPECT_EQ(d.status, check::decompress_bad_code);
    EXPECT_EQ(d.block, 2U);
    EXPECT_EQ(d.produced, 65536U);
    EXPECT_EQ(held(d, out), std::string(0x1000, 'A'));
}

// Each as OVMF was measured to read it, with iPXE's e1000 driver compressed.
TEST(decompress_test, ReadsAsOvmfDoes)
{
    // Past the compressed size every bit is 0: a block of zeros is 65536 zero bytes.
    EXPECT_EQ(decompressed(efi_stream("", 70000), check::decompressed), std::string(70000, '\0'));
    EXPECT_EQ(decompressed(efi_stream(one_symbol_block(2, 'z'), 5), check::decompressed),
              std::string("zz\0\0\0", 5));
    // A block's count of 0 is 65536 symbols.
    EXPECT_EQ(decompressed(efi_stream(one_symbol_block(0, 'A') + one_symbol_block(2, 'B'), 65538),
                           check::decompressed),
              std::string(65536, 'A') + "BB");
    // A match may reach back to the first byte, and no further.
    EXPECT_EQ(
        decompressed(efi_stream(one_symbol_block(4, 'x') + one_symbol_block(1, 256, 2, 1, 1), 7),
                     check::decompressed),
        "xxxxxxx");
    EXPECT_EQ(
        decompressed(efi_stream(one_symbol_block(4, 'x') + one_symbol_block(1, 256, 3, 2, 0), 7),
                     check::decompress_bad_match),
        "xxxx");
    // Distances of bit length 15, 16385 to 32768 bytes back.
    EXPECT_EQ(decompressed(
                  efi_stream(one_symbol_block(0, 'q') + one_symbol_block(1, 256, 15, 14, 0), 65539),
                  check::decompressed),
              std::string(65539, 'q'));
    // After a last byte that was a literal one more symbol is decoded, and its block must
    // decode too; after a match, none is.
    const std::string ones(8, '\xFF');
    EXPECT_EQ(
        decompressed(efi_stream(one_symbol_block(1, 'a'), 1, ones), check::decompress_bad_code),
        "a");
    EXPECT_EQ(decompressed(efi_stream(one_symbol_block(1, 'a'), 1, std::string(8, '\0')),
                           check::decompressed),
              "a");
    EXPECT_EQ(decompressed(efi_stream(one_symbol_block(1, 'a') + one_symbol_block(1, 256), 4, ones),
                           check::decompressed),
              "aaaa");
    // An unused one symbol past the position code's 14 is taken.
    EXPECT_EQ(decompressed(efi_stream(one_symbol_block(3, 'p', 15), 3), check::decompressed),
              "ppp");
}

TEST(decompress_test, CodesThatFillNoCodeSpaceDoNotDecode)
{
    const std::string c = efi_compress(mixed(5000));
    // The code of the character code's lengths: counted 31, and lengths of more than 16 bits.
    EXPECT_EQ(decompressed(std::string(c).replace(10, 4, "\xFF\xFF\xFF\xFF"),
                           check::decompress_bad_code),
              "");
    // Any of the first block's table bytes flipped: its codes no longer fill their space, or
    // they decode to other bytes.
    const std::string good = decompressed(c, check::decompressed);
    for (size_t at = 10; at < 40; ++at) {
        std::string broken = c;
        broken[at] = static_cast<char>(~broken[at]);
        std::vector<uint8_t> out;
        const check::decompression d = decompress(broken, &out, 0x20000);
        EXPECT_TRUE(d.status != check::decompressed || held(d, out) != good) << at;
    }
}

// Every table and bit read is bounded: any bytes end, within the input and the buffer.
TEST(decompress_test, AnyBytesAreReadWithinTheirBounds)
{
    std::vector<uint8_t> out;
    for (unsigned seed = 1; seed <= 3000; ++seed) {
        std::string in = pattern_bytes(8 + seed % 200, seed);
        // Sizes that the input holds, so that the blocks are read, and an original size of at
        // most 1 MiB.
        in.replace(0, 8, le32(in.size() - 8) + le32(seed * 349 % 0x100000));
        const check::decompression d = decompress(in, &out, seed % 64);
        EXPECT_LE(d.held, seed % 64);
        EXPECT_LE(d.produced, d.original);
    }
}

}  // namespace
