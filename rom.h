// What veskan and veskan-check both know of a PC option ROM image: where a BIOS finds its
// signature, its length and its entry, and the pointers to its PCI data structure and PnP
// expansion header. Offsets are from the start of one image; a ROM file holds one image or
// several, one after another.
#pragma once

namespace rom {

// An image is a whole number of these; its length and the PCI image length count them.
constexpr int block_size = 512;
// 55 AA.
constexpr int signature_at = 0;
constexpr unsigned char signature_0 = 0x55;
constexpr unsigned char signature_1 = 0xAA;
// The size byte: the x86 image's length in blocks, 1 to 255; an EFI image has a 16-bit
// initialisation size here.
constexpr int size_at = 2;
constexpr int max_size_blocks = 255;
// The BIOS far-calls the image here while it starts up.
constexpr int entry_at = 3;
// 16-bit pointers, from the image's start.
constexpr int pcir_pointer_at = 0x18;
constexpr int pnp_pointer_at = 0x1A;

}  // namespace rom
