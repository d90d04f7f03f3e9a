// EFI compression, in which an EFI image of compression type 1 carries its PE image: two 32-bit
// sizes, then a bit stream of blocks, each with its own prefix codes, of literal bytes and of
// matches that copy earlier bytes. A UEFI firmware decompresses it before it loads the PE image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace check {

enum decompress_status {
    decompressed,  // to the original size
    // The input ends before the compressed data do: what was decoded is good, the rest unknown.
    decompress_cut,
    decompress_bad_code,   // a block's code lengths make no prefix code
    decompress_bad_match,  // a match reaches back before the data's start
};

struct decompression {
    decompress_status status;
    unsigned long compressed;  // the sizes in front: of the compressed data after them
    unsigned long original;    // and of the data they decompress to
    unsigned long long produced;  // of the original data, how many were decoded
    size_t held;  // and how many of them the buffer holds: the first
    // Where decoding ended or failed: the input's byte, from its start, and the block, from 1.
    unsigned long long stop;
    unsigned long block;
};

// Decompresses the n bytes at in, keeping the first room bytes of the original data in out.
// The rest are decoded as far as the input holds them, and counted, but not kept: a match
// needs only the count to be checked. The work is bounded by n and room, whatever the sizes
// say; nothing is read outside the n bytes, nor written outside the room.
decompression efi_decompress(const uint8_t *in, size_t n, uint8_t *out, size_t room);

}  // namespace check
