// The EFI image header of an image of code type 3, which a UEFI firmware loads and a BIOS
// never runs.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "rom.h"

namespace check {

namespace efi = rom::efi;
namespace pe = rom::pe;

namespace {

const char *subsystem_name(unsigned v)
{
    switch (v) {
    case pe::application: return "EFI application";
    case pe::boot_service_driver: return "EFI boot-service driver";
    case pe::runtime_driver: return "EFI run-time driver";
    case pe::sal_runtime_driver: return "EFI SAL run-time driver";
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

namespace {

bool driver(unsigned subsystem)
{
    return subsystem == pe::boot_service_driver || subsystem == pe::runtime_driver;
}

// Whether the n bytes at at lie in the image and the window holds them.
bool in_image(source *s, const image &im, unsigned long long at, unsigned long long n)
{
    return at + n <= static_cast<unsigned long long>(im.extent) && ensure(s, at + n) >= at + n;
}

// The PE image at offset o, as OVMF, an x64 UEFI firmware, reads it: whether it loads it.
efi_verdict show_pe(source *s, report *r, const image &im, unsigned o, unsigned efi_machine,
                    unsigned efi_subsystem)
{
    if (!in_image(s, im, o, pe::header_pointer + 4) ||
        memcmp(bytes_at(*s, o, 2), pe::mz, 2) != 0) {
        finding(r, error, "no MZ at the EFI image offset 0x%04X, where the PE image should begin: "
                          "OVMF skips the image",
                o);
        return efi_faulty;
    }
    const unsigned long long pointed = o + static_cast<unsigned long long>(
                                               dword_at(*s, o + pe::header_pointer));
    if (!in_image(s, im, pointed, pe::optional + pe::optional_needed) ||
        memcmp(bytes_at(*s, static_cast<size_t>(pointed), 4), pe::signature, 4) != 0) {
        finding(r, error,
                "no PE signature at 0x%llX, where the PE image's MZ header leads (3Ch), or its "
                "headers run past the image: OVMF skips the image",
                pointed);
        return efi_faulty;
    }
    // In the window from here on.
    const auto head = static_cast<size_t>(pointed);
    const unsigned machine = word_at(*s, head + pe::machine);
    const unsigned count = word_at(*s, head + pe::sections);
    const size_t opt = head + pe::optional;
    const unsigned magic = word_at(*s, opt + pe::magic);
    const unsigned subsystem = word_at(*s, opt + pe::subsystem);
    field(r, head, "PE signature", "PE", "the PE/COFF header");
    field(r, head + pe::machine, "PE machine type", format("0x%04X", machine).s,
          machine_name(machine));
    field(r, opt + pe::magic, "PE magic", format("0x%04X", magic).s,
          magic == pe::pe32_plus ? "PE32+, 64-bit" : magic == pe::pe32 ? "PE32, 32-bit"
                                                                       : "unknown");
    field(r, opt + pe::subsystem, "PE subsystem", format("0x%04X", subsystem).s,
          subsystem_name(subsystem));
    efi_verdict how = efi_loads;
    // Where the PE file's data end: past the initialisation size OVMF loads nothing of it.
    const size_t table = opt + word_at(*s, head + pe::optional_size);
    if (!in_image(s, im, table, count * static_cast<unsigned long long>(pe::section_size))) {
        finding(r, error, "the PE image's %u section headers at 0x%zX run past the image: OVMF "
                          "skips it",
                count, table);
        how = efi_faulty;
    } else {
        unsigned long long end = 0;
        for (unsigned k = 0; k < count; ++k) {
            const size_t at = table + k * size_t{pe::section_size};
            end = std::max(end, static_cast<unsigned long long>(dword_at(*s, at + pe::raw_pointer)) +
                                    dword_at(*s, at + pe::raw_size));
        }
        if (o + end > static_cast<unsigned long long>(im.extent)) {
            finding(r, error, "the PE image's data run to 0x%llX, past the initialisation size's "
                              "0x%llX bytes: OVMF skips the image",
                    o + end, im.extent);
            how = efi_faulty;
        }
    }
    if (machine == pe::x64 && magic != pe::pe32_plus) {
        finding(r, error, "the PE magic is 0x%04X, where an x64 image's is 0x%04X (PE32+): OVMF "
                          "skips the image",
                magic, pe::pe32_plus);
        how = efi_faulty;
    }
    if (machine == pe::ebc) {
        finding(r, note, "the PE image is EFI byte code, which OVMF runs through its EBC "
                         "interpreter");
    } else if (machine != pe::x64) {
        finding(r, note, "the PE image is for %s machines (0x%04X): a UEFI firmware for x64, such "
                         "as OVMF, skips it",
                machine_name(machine), machine);
        if (how == efi_loads)
            how = efi_other_machine;
    }
    if (efi_machine != machine)
        finding(r, warning, "the EFI header's machine type, 0x%04X (%s), is not the PE image's, "
                            "0x%04X (%s): OVMF goes by the PE image's",
                efi_machine, machine_name(efi_machine), machine, machine_name(machine));
    if (subsystem == pe::application) {
        finding(r, error, "the PE image's subsystem is 0x%04X (EFI application), not a driver's: "
                          "OVMF starts it from a card's ROM as it starts a driver, and the "
                          "firmware crashed on a driver's code so started",
                subsystem);
        how = efi_crashes;
    } else if (!driver(subsystem) && subsystem != pe::sal_runtime_driver) {
        finding(r, error, "the PE image's subsystem is 0x%04X (%s), not a driver's: OVMF skips "
                          "the image",
                subsystem, subsystem_name(subsystem));
        how = efi_faulty;
    } else if (subsystem != efi_subsystem && driver(efi_subsystem)) {
        finding(r, warning, "the EFI header's subsystem, 0x%04X, is not the PE image's, 0x%04X: "
                            "OVMF loads the image all the same",
                efi_subsystem, subsystem);
    }
    return how;
}

}  // namespace

efi_verdict show_efi(source *s, report *r, const image &im)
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
    bool faulty = false;
    if (sig != efi::signature) {
        finding(r, error, "no EFI signature: 0x%08lX at 04h, not 0x00000EF1: OVMF skips the image",
                sig);
        faulty = true;
    }
    if (!driver(sub)) {
        finding(r, error,
                "the EFI subsystem is 0x%04X (%s), where a UEFI firmware loads only a "
                "boot-service (0Bh) or run-time (0Ch) driver from a card's ROM: OVMF skips the "
                "image",
                sub, subsystem_name(sub));
        faulty = true;
    }
    if (word_at(*s, efi::init_size) > im.length)
        faulty = true;
    if (offset < efi::header_size || offset >= im.extent) {
        finding(r, error, "the EFI image offset 0x%04X lies outside the image's 0x%llX bytes "
                          "after its header",
                offset, im.extent);
        return efi_faulty;
    }
    if (comp == 1) {
        finding(r, note, "the PE image is compressed (EFI compression): veskan-check does not "
                         "read it, as it cannot without decompressing it");
        return faulty ? efi_faulty : efi_unread;
    }
    if (comp != 0) {
        finding(r, error, "the compression type is 0x%04X, which no UEFI firmware knows: OVMF "
                          "skips the image",
                comp);
        return efi_faulty;
    }
    const efi_verdict pe_verdict = show_pe(s, r, im, offset, machine, sub);
    return faulty ? efi_faulty : pe_verdict;
}

// Over the initialisation size, which may reach past the window.
void check_efi_sum(source *s, report *r, const image &im)
{
    const uint8_t sum = sum_to(s, im.extent);
    field(r, static_cast<unsigned long>(im.extent - 1), "sum", format("0x%02X", sum).s,
          format("8-bit sum of the initialisation size's 0x%llX bytes", im.extent).s);
    if (sum != 0)
        finding(r, note, "the 8-bit sum of the EFI image's 0x%llX bytes is 0x%02X: OVMF does not "
                         "read it, and loads the image all the same, but Debian's iPXE ROMs sum "
                         "to 0",
                im.extent, sum);
}

}  // namespace check
