// The PC option ROM format, said once for veskan, which makes an image, and veskan-check, which
// reads one. Offsets are from the start of one image, or of the structure they belong to, and
// every field is little-endian. A ROM file holds one image or several, one after another: a
// BIOS finds each next one at the PCI image length of the one before, until the image whose
// last-image indicator is set.
#pragma once

#include <cstdint>
#include <cstring>

namespace rom {

// The image header, as the IBM PC BIOS first read it and every BIOS since.
// An image is a whole number of these; the size byte and the PCI image length count them.
constexpr int block_size = 512;
// 55 AA.
constexpr int signature_at = 0;
constexpr unsigned char signature_0 = 0x55;
constexpr unsigned char signature_1 = 0xAA;
// The size byte: the x86 image's length in blocks, 1 to 255; an EFI image has a 16-bit
// initialisation size here.
constexpr int size_at = 2;
constexpr int max_size_blocks = 255;
// The BIOS far-calls the image here while it starts up: a short (EBh rel8) or near (E9h rel16)
// jump, mostly.
constexpr int entry_at = 3;
constexpr unsigned char short_jump = 0xEB;
constexpr unsigned char near_jump = 0xE9;
// 16-bit pointers, from the image's start: to the PCI data structure (PCI Local Bus 2.1 on), and
// to the first PnP expansion header (Plug and Play BIOS 1.0A). A plain option ROM may hold
// other bytes at either.
constexpr int pcir_pointer_at = 0x18;
constexpr int pnp_pointer_at = 0x1A;
// The header up to and with both pointers.
constexpr int header_size = 0x1C;
// The most of a ROM that a BIOS reads: a PCI expansion ROM's address decoder spans at most
// 16 MiB, and veskan makes at most 32767 blocks.
constexpr long long max_rom_bytes = 0x1000000;

// The PCI data structure, "PCIR", from its own start: PCI Firmware 3.0, and PCI Local Bus 2.x
// before it.
namespace pcir {
constexpr char signature[] = "PCIR";
constexpr unsigned vendor = 0x04;
constexpr unsigned device = 0x06;
// Revision 3: the device list, 16-bit device IDs ended by 0000, counted from the structure's
// start; reserved in 2.x, where older documents named vital product data here.
constexpr unsigned device_list = 0x08;
constexpr unsigned length = 0x0A;  // of the structure, in bytes
constexpr unsigned revision = 0x0C;  // 0 for 2.x, 3 for 3.0
constexpr unsigned class_code = 0x0D;  // programming interface, subclass, base class
constexpr unsigned image_length = 0x10;  // in blocks: where the next image starts
constexpr unsigned code_revision = 0x12;
constexpr unsigned code_type = 0x14;
constexpr unsigned indicator = 0x15;
// Revision 3 only; reserved in 2.x.
constexpr unsigned max_runtime = 0x16;  // maximum run-time image length, in blocks
constexpr unsigned config_utility = 0x18;  // the configuration utility code header
constexpr unsigned clp_entry = 0x1A;  // the DMTF CLP entry point
// The structure's length in each revision.
constexpr unsigned size_2x = 0x18;
constexpr unsigned size_3 = 0x1C;
// Bit 7 of the indicator marks the last image.
constexpr unsigned last_image = 0x80;
// Code types.
constexpr unsigned x86 = 0;
constexpr unsigned open_firmware = 1;
constexpr unsigned pa_risc = 2;
constexpr unsigned efi = 3;
// The structure should start on a 4-byte boundary.
constexpr unsigned alignment = 4;
}  // namespace pcir

// The PnP expansion header, "$PnP", from its own start: Plug and Play BIOS 1.0A.
namespace pnp {
constexpr char signature[] = "$PnP";
constexpr unsigned revision = 0x04;
constexpr unsigned length = 0x05;  // in 16-byte units
constexpr unsigned length_unit = 16;
constexpr unsigned next = 0x06;  // the next header, 0 for none
constexpr unsigned checksum = 0x09;  // all the header's bytes sum to 0
constexpr unsigned device_id = 0x0A;
constexpr unsigned manufacturer = 0x0E;  // pointers to strings ended by 0, 0 for none
constexpr unsigned product = 0x10;
constexpr unsigned device_type = 0x12;  // base class, subclass, interface
constexpr unsigned indicators = 0x15;
constexpr unsigned bcv = 0x16;  // boot connection vector, 0 for none
constexpr unsigned dv = 0x18;  // disconnect vector
constexpr unsigned bev = 0x1A;  // bootstrap entry vector, 0 for none
constexpr unsigned size = 0x20;
}  // namespace pnp

// The EFI image header, from the image's start, for code type 3: PCI Firmware 3.0 and UEFI.
namespace efi {
constexpr unsigned init_size = 0x02;  // 16-bit, in blocks
constexpr unsigned signature_at = 0x04;  // a double word
constexpr unsigned long signature = 0x0EF1;
constexpr unsigned subsystem = 0x08;
constexpr unsigned machine = 0x0A;
constexpr unsigned compression = 0x0C;  // 0 none, 1 EFI compression
constexpr unsigned image_offset = 0x16;  // of the PE image
// The header's length, up to and with the PCI data pointer at 18h: the PE image lies after it.
constexpr unsigned header_size = 0x1A;
}  // namespace efi

// The PE/COFF image at the EFI image offset, from its own start: the portable executable
// format, as UEFI takes it for its drivers.
namespace pe {
constexpr char mz[] = "MZ";
constexpr unsigned header_pointer = 0x3C;  // a double word: where "PE\0\0" is
constexpr char signature[] = "PE\0\0";
// The COFF header, after the signature.
constexpr unsigned machine = 0x04;
constexpr unsigned sections = 0x06;
constexpr unsigned optional_size = 0x14;
constexpr unsigned optional = 0x18;  // the optional header
// In the optional header.
constexpr unsigned magic = 0x00;
constexpr unsigned subsystem = 0x44;
constexpr unsigned optional_needed = 0x46;
constexpr unsigned pe32 = 0x10B;
constexpr unsigned pe32_plus = 0x20B;
// Each section's header, 40 bytes: where its data lies in the file, and how long it is.
constexpr unsigned section_size = 40;
constexpr unsigned raw_size = 16;
constexpr unsigned raw_pointer = 20;
// Machine types and subsystems, the same in the EFI header.
constexpr unsigned x64 = 0x8664;
constexpr unsigned ebc = 0x0EBC;
constexpr unsigned application = 0x0A;
constexpr unsigned boot_service_driver = 0x0B;
constexpr unsigned runtime_driver = 0x0C;
constexpr unsigned sal_runtime_driver = 0x0D;
}  // namespace pe

// The 8-bit sum of n bytes, which a BIOS asks to be 0 over an image. Eight bytes are added at a
// time, four 16-bit lanes for the even bytes and four for the odd, so that the sum runs at
// memory speed without a vector unit and whatever the compiler's optimisation level; bytes are
// added in any order, so the words' byte order does not matter.
inline uint8_t sum(const uint8_t *p, size_t n)
{
    constexpr uint64_t low_bytes = 0x00FF00FF00FF00FFULL;
    // 255 + 255 a word and lane: 128 words fit in 16 bits.
    constexpr size_t words_per_fold = 128;
    uint32_t total = 0;
    for (size_t words = n / 8; words != 0;) {
        const size_t run = words < words_per_fold ? words : words_per_fold;
        uint64_t lanes = 0;
        // cppcheck follows a caller's short n in here, where the loop is never entered.
        // cppcheck-suppress knownConditionTrueFalse
        for (size_t i = 0; i < run; ++i, p += 8) {
            uint64_t w = 0;
            memcpy(&w, p, sizeof w);
            lanes += (w & low_bytes) + ((w >> 8) & low_bytes);
        }
        lanes = (lanes & 0x0000FFFF0000FFFFULL) + ((lanes >> 16) & 0x0000FFFF0000FFFFULL);
        total += static_cast<uint32_t>(lanes) + static_cast<uint32_t>(lanes >> 32);
        words -= run;
    }
    for (size_t left = n % 8; left != 0; --left)
        total += *p++;
    return static_cast<uint8_t>(total);
}

}  // namespace rom
