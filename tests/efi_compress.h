// EFI compression of the tests' own, for the compressed EFI images that Debian's ROMs lack: a
// UEFI firmware decompresses an image of compression type 1 before it loads its PE image.
#pragma once

#include <cstddef>
#include <string>

struct efi_compress_options {
    bool matches = true;  // matches within the last 8 KiB, or literals only
    size_t block = 0x4000;  // symbols a block, 1 to 65535
};

// The two 32-bit sizes, of the compressed data and of data, then the compressed data.
std::string efi_compress(const std::string &data, const efi_compress_options &opt = {});

// Streams made by hand, for what the encoder never writes: a block of count symbols (0 for
// 65536) that are all one character code symbol, c, a byte or a match at the position code's
// one symbol p, as a block of one symbol's codes is written (each code's count 0 and the
// symbol, whose bits follow), then the match's extra bits; as a string of '0' and '1'.
std::string one_symbol_block(unsigned count, unsigned c, unsigned p = 0, unsigned extra_bits = 0,
                             unsigned extra = 0);
// Such bits as compressed data of original bytes, the two sizes first, with after behind the
// bits inside the compressed size.
std::string efi_stream(const std::string &bits, size_t original, const std::string &after = "");
