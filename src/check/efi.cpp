// The EFI image header of an image of code type 3, which a UEFI firmware loads and a BIOS
// never runs.
#include "internal.h"
#include "rom.h"

namespace check {

namespace efi = rom::efi;

namespace {

const char *subsystem_name(unsigned v)
{
    switch (v) {
    case 0x0A: return "EFI application";
    case 0x0B: return "EFI boot-service driver";
    case 0x0C: return "EFI run-time driver";
    default: return "unknown subsystem";
    }
}

const char *machine_name(unsigned v)
{
    switch (v) {
    case 0x014C: return "IA-32";
    case 0x0200: return "Itanium";
    case 0x0EBC: return "EFI byte code";
    case 0x8664: return "x64";
    case 0x01C2: return "ARM";
    case 0xAA64: return "AArch64";
    case 0x5064: return "RISC-V 64";
    case 0x6264: return "LoongArch 64";
    default: return "unknown machine";
    }
}

}  // namespace

void show_efi(source *s, report *r, const image &im)
{
    ensure(s, efi::header_size);
    const unsigned long sig = dword_at(*s, efi::signature_at);
    const unsigned sub = word_at(*s, efi::subsystem);
    const unsigned machine = word_at(*s, efi::machine);
    const unsigned comp = word_at(*s, efi::compression);
    const unsigned offset = word_at(*s, efi::image_offset);
    field(r, efi::signature_at, "EFI signature", format("0x%08lX", sig).s,
          sig == efi::signature ? "EFI image" : "not the EFI signature 0x00000EF1");
    field(r, efi::subsystem, "EFI subsystem", format("0x%04X", sub).s, subsystem_name(sub));
    field(r, efi::machine, "EFI machine type", format("0x%04X", machine).s,
          machine_name(machine));
    field(r, efi::compression, "EFI compression", format("0x%04X", comp).s,
          comp == 0 ? "none" : comp == 1 ? "EFI compression" : "unknown compression");
    field(r, efi::image_offset, "EFI image offset", format("0x%04X", offset).s,
          "the PE image");
    if (sig != efi::signature)
        finding(r, error, "no EFI signature: 0x%08lX at 04h, not 0x00000EF1, so UEFI does not "
                          "load the image", sig);
    if (offset < efi::header_size || offset >= im.extent)
        finding(r, error, "the EFI image offset 0x%04X lies outside the image's 0x%llX bytes "
                          "after its header", offset, im.extent);
}

// Over the initialisation size, which may reach past the window.
void check_efi_sum(source *s, report *r, const image &im)
{
    const uint8_t sum = sum_to(s, im.extent);
    field(r, static_cast<unsigned long>(im.extent - 1), "sum", format("0x%02X", sum).s,
          format("8-bit sum of the initialisation size's 0x%llX bytes", im.extent).s);
    if (sum != 0)
        finding(r, warning, "the 8-bit sum of the EFI image's 0x%llX bytes is 0x%02X: UEFI "
                            "does not ask for 0, but Debian's iPXE ROMs have it",
                im.extent, sum);
}

}  // namespace check
