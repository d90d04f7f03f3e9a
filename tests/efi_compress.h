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
