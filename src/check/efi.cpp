// The EFI image header of an image of code type 3, which a UEFI firmware loads and a BIOS
// never runs.
#include <algorithm>
#include <cstring>

#include "decompress.h"
#include "internal.h"
#include "rom.h"

namespace check {

namespace efi = rom::efi;
namespace pe = rom::pe;

namespace {

// Serves the EFI header's subsystem and the PE image's alike. It gives text for the report only;
// show_pe and show_efi compare the numbers themselves.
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

// Knows more machines than show_pe treats apart: there x64 and EFI byte code have branches of
// their own, and the rest are reported by this name as images that OVMF skips.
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

// The SAL run-time driver is left out on purpose: show_efi faults it in the EFI header, while
// show_pe lets it pass in the PE image by a test of its own.
bool driver(unsigned subsystem)
{
    return subsystem == pe::boot_service_driver || subsystem == pe::runtime_driver;
}

// The PE image's bytes as veskan-check holds them: in the window from the EFI image offset on,
// or decompressed into a buffer of their own. Offsets are from the PE image's start.
struct pe_bytes {
    // Not owned: it points into the source's window or at the static buffer decompressed, and just
    // the first have bytes behind it may be read.
    const uint8_t *p;
    unsigned long long have;  // the bytes held
    // The limit for judging the image, where have is the limit for reading it. It comes from the
    // initialisation size or the original size, so it may exceed have.
    unsigned long long size;  // the PE image's bytes as OVMF has them
    // Added to a PE offset, it gives the place in the whole image for messages. For a compressed
    // image that sum means nothing, so messages there give the offset alone.
    unsigned at;              // the EFI image offset
    bool compressed;
    bool kept_all;  // compressed: have is the buffer's size, not where the window's data end
};

// Outside is a fault of the image, as its own sizes rule the bytes out. Unheld is a limit of the
// checker, and leads to efi_unread instead of an error.
enum hold { held, outside, unheld };

// Whether the n bytes at off lie in the PE image and veskan-check holds them.
hold holds(const pe_bytes &pe, unsigned long long off, unsigned long long n)
{
    // The image's size is tested before the bytes held, so that a range past both counts as a
    // fault. With size 0x1000 and have 0x800, 0x200 bytes at 0xF00 end at 0x1100 and are outside;
    // at 0x700 they end at 0x900 and are unheld.
    if (off + n > pe.size)
        return outside;
    return off + n <= pe.have ? held : unheld;
}

// Each read is checked, as the window's are.
const uint8_t *pe_at(const pe_bytes &pe, unsigned long long off, size_t n)
{
    // The first test keeps have - off from wrapping round below zero, which would let a far offset
    // through. Callers ask holds first, so that an image's bad offset becomes a finding and does
    // not end here.
    if (off > pe.have || n > pe.have - off)
        read_past_the_window(static_cast<size_t>(off), n, static_cast<size_t>(pe.have));
    return pe.p + static_cast<size_t>(off);
}
// Little-endian, put together byte by byte, so neither the host's byte order nor the alignment of
// off matters: the bytes 64 86 give 0x8664.
unsigned pe_word(const pe_bytes &pe, unsigned long long off)
{
    const uint8_t *p = pe_at(pe, off, 2);
    return p[0] | static_cast<unsigned>(p[1]) << 8;
}
// The low word comes first: 78 56 34 12 gives 0x5678 and 0x1234, hence 0x12345678. Each half goes
// through pe_at's check.
unsigned long pe_dword(const pe_bytes &pe, unsigned long long off)
{
    return pe_word(pe, off) | static_cast<unsigned long>(pe_word(pe, off + 2)) << 16;
}

// A decompressed image's fields are shown where its compressed data start.
void pe_field(report *r, const pe_bytes &pe, unsigned long long off, const char *name,
              const char *value, const char *meaning)
{
    // Uncompressed, a PE offset maps straight to an image offset. Decompressed bytes have no such
    // place, so the field is put after the two 4-byte sizes, hence the 8, and its real offset goes
    // into the text.
    if (!pe.compressed)
        field(r, pe.at + off, name, value, meaning);
    else
        field(r, pe.at + 8ULL, name, value,
              format("%s, at 0x%llX of the decompressed PE image", meaning, off).s);
}

// Headers that the bytes veskan-check holds do not reach.
efi_verdict unread(report *r, const pe_bytes &pe)
{
    // Three limits can stop the reading, and each has its own words: the window over a plain
    // image, the full buffer of decompressed data, and the window over the compressed data.
    if (!pe.compressed)
        finding(r, note, "the PE image's headers run past 0x%llX, as far as veskan-check's "
                         "window of 192 KiB holds the image: they are not checked",
                pe.at + pe.have);
    else if (pe.kept_all)
        finding(r, note, "the PE image's headers run past the first 0x%llX bytes of its "
                         "decompressed data, which veskan-check keeps: they are not checked",
                pe.have);
    else
        finding(r, note, "the PE image's headers run past the first 0x%llX bytes of its "
                         "decompressed data, as far as veskan-check's window of 192 KiB holds "
                         "its compressed data: they are not checked",
                pe.have);
    // Neither a pass nor a fault: the caller learns that the headers could not be judged.
    return efi_unread;
}

// The PE image, as OVMF, an x64 UEFI firmware, reads it: whether it loads it, where the EFI
// header does not already make it skip the image.
efi_verdict show_pe(report *r, const pe_bytes &pe, unsigned efi_machine, unsigned efi_subsystem,
                    bool skipped)
{
    // One range covers both the MZ and the header pointer behind it, so the later read of the
    // pointer needs no check of its own. The memcmp is reached only when the bytes are held.
    const hold mz = holds(pe, 0, pe::header_pointer + 4);
    if (mz != held || memcmp(pe_at(pe, 0, 2), pe::mz, 2) != 0) {
        if (!pe.compressed)
            finding(r, error, "no MZ at the EFI image offset 0x%04X, where the PE image should "
                              "begin: OVMF skips the image",
                    pe.at);
        else if (mz == unheld)
            return unread(r, pe);
        else if (mz == outside)
            finding(r, error, "the compressed data decompress to 0x%llX bytes, too few for a PE "
                              "image's MZ header: OVMF skips the image",
                    pe.size);
        else
            finding(r, error, "no MZ at the start of the decompressed PE image: OVMF skips the "
                              "image");
        return efi_faulty;
    }
    // Kept in 64 bits, because the pointer is any 32-bit value the image gives: adding header
    // offsets to one near 0xFFFFFFFF must not wrap to a small offset that would pass holds.
    const unsigned long long head = pe_dword(pe, pe::header_pointer);
    // Tested as one block from the signature into the optional header, ahead of the field reads
    // below, so that a header cut by the window is told from one that runs past the image.
    const hold headers = holds(pe, head, pe::optional + pe::optional_needed);
    if (headers == unheld)
        return unread(r, pe);
    if (headers != held || memcmp(pe_at(pe, head, 4), pe::signature, 4) != 0) {
        if (!pe.compressed)
            finding(r, error,
                    "no PE signature at 0x%llX, where the PE image's MZ header leads (3Ch), or "
                    "its headers run past the image: OVMF skips the image",
                    pe.at + head);
        else
            finding(r, error,
                    "no PE signature at 0x%llX of the decompressed PE image, where its MZ "
                    "header leads (3Ch), or its headers run past its 0x%llX bytes: OVMF skips "
                    "the image",
                    head, pe.size);
        return efi_faulty;
    }
    const unsigned machine = pe_word(pe, head + pe::machine);
    const unsigned count = pe_word(pe, head + pe::sections);
    const unsigned long long opt = head + pe::optional;
    const unsigned magic = pe_word(pe, opt + pe::magic);
    const unsigned subsystem = pe_word(pe, opt + pe::subsystem);
    // Where the PE file's data end: past the initialisation size, or past what the compressed
    // data decompress to, OVMF loads nothing of it.
    const unsigned long long table = opt + pe_word(pe, head + pe::optional_size);
    const unsigned long long table_size = count * static_cast<unsigned long long>(pe::section_size);
    const hold sections = holds(pe, table, table_size);
    // Leaves before any PE field is shown, so an image whose section table is not held gets just
    // the note from unread.
    if (sections == unheld)
        return unread(r, pe);
    pe_field(r, pe, head, "PE signature", "PE", "the PE/COFF header");
    pe_field(r, pe, head + pe::machine, "PE machine type", format("0x%04X", machine).s,
             machine_name(machine));
    pe_field(r, pe, opt + pe::magic, "PE magic", format("0x%04X", magic).s,
             magic == pe::pe32_plus ? "PE32+, 64-bit" : magic == pe::pe32 ? "PE32, 32-bit"
                                                                          : "unknown");
    pe_field(r, pe, opt + pe::subsystem, "PE subsystem", format("0x%04X", subsystem).s,
             subsystem_name(subsystem));
    // Starts at the best verdict and is lowered by the checks below. They do not return early, so
    // one run reports every fault it finds in the image.
    efi_verdict how = efi_loads;
    if (sections != held) {
        if (!pe.compressed)
            finding(r, error, "the PE image's %u section headers at 0x%llX run past the image: "
                              "OVMF skips it",
                    count, pe.at + table);
        else
            finding(r, error, "the PE image's %u section headers at 0x%llX of its decompressed "
                              "data run past their 0x%llX bytes: OVMF skips it",
                    count, table, pe.size);
        how = efi_faulty;
    } else {
        // Stays 0 for an image without sections, which then passes the size test.
        unsigned long long end = 0;
        for (unsigned k = 0; k < count; ++k) {
            const unsigned long long at =
                table + k * static_cast<unsigned long long>(pe::section_size);
            // The first operand is widened so that the sum cannot wrap where unsigned long has 32
            // bits: 0xFFFFFFF0 plus 0x20 must give 0x100000010, not 0x10, which would look as if
            // it lay within the image.
            const unsigned long long data_end =
                static_cast<unsigned long long>(pe_dword(pe, at + pe::raw_pointer)) +
                pe_dword(pe, at + pe::raw_size);
            end = std::max(end, data_end);
        }
        // Compared with size and not have: section data beyond the window are no fault, as their
        // bytes are not read here. Data that end exactly at size pass.
        if (end > pe.size) {
            if (!pe.compressed)
                finding(r, error, "the PE image's data run to 0x%llX, past the initialisation "
                                  "size's 0x%llX bytes: OVMF skips the image",
                        pe.at + end, pe.at + pe.size);
            else
                finding(r, error, "the PE image's data run to 0x%llX, past the 0x%llX bytes that "
                                  "its compressed data decompress to: OVMF skips the image",
                        end, pe.size);
            how = efi_faulty;
        }
    }
    // Asked of x64 images alone; for other machines the magic is shown but not judged.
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
        // A fault found earlier outranks the wrong machine, so efi_faulty is not overwritten here.
        if (how == efi_loads)
            how = efi_other_machine;
    }
    // The verdict stays as it is, since it was reached from the PE image's machine type.
    if (efi_machine != machine)
        finding(r, warning, "the EFI header's machine type, 0x%04X (%s), is not the PE image's, "
                            "0x%04X (%s): OVMF goes by the PE image's",
                efi_machine, machine_name(efi_machine), machine, machine_name(machine));
    // Something else already makes OVMF skip the image: a fault or a foreign machine in how, or
    // the EFI header's own fault in skipped. The verdict is kept, and the finding warns what would
    // follow once that obstacle is gone.
    if (subsystem == pe::application && (how != efi_loads || skipped)) {
        finding(r, error, "the PE image's subsystem is 0x%04X (EFI application), not a driver's: "
                          "OVMF starts an application from a card's ROM as it starts a driver, "
                          "and crashes on it, where nothing else makes it skip the image",
                subsystem);
    } else if (subsystem == pe::application) {
        finding(r, error, "the PE image's subsystem is 0x%04X (EFI application), not a driver's: "
                          "OVMF starts it from a card's ROM as it starts a driver, and the "
                          "firmware crashed on a driver's code so started",
                subsystem);
        // Reached only with how still efi_loads and skipped false, so it hides no earlier fault.
        how = efi_crashes;
    } else if (!driver(subsystem) && subsystem != pe::sal_runtime_driver) {
        finding(r, error, "the PE image's subsystem is 0x%04X (%s), not a driver's: OVMF skips "
                          "the image",
                subsystem, subsystem_name(subsystem));
        // Replaces efi_other_machine too: a subsystem that is no driver's is a fault on whatever
        // machine.
        how = efi_faulty;
    } else if (subsystem != efi_subsystem && driver(efi_subsystem)) {
        finding(r, warning, "the EFI header's subsystem, 0x%04X, is not the PE image's, 0x%04X: "
                            "OVMF loads the image all the same",
                efi_subsystem, subsystem);
    }
    return how;
}

// The image's bytes from the EFI image offset on, as far as the initialisation size and the
// window hold them.
pe_bytes window_bytes(source *s, const image &im, unsigned offset)
{
    // The offset must be below the extent, as show_efi makes sure, or the size returned would
    // wrap. For an extent of 0x50000, an offset of 0x200 and 0x30000 bytes held, have is 0x2FE00
    // and size is 0x4FE00.
    const auto extent = static_cast<unsigned long long>(im.extent);
    const unsigned long long held = std::min<unsigned long long>(ensure(s, extent), extent);
    // The source may hold less than the offset, as in a file that is cut short; have is then 0 and
    // not a wrapped difference.
    const unsigned long long have = held > offset ? held - offset : 0;
    return {bytes_at(*s, offset, static_cast<size_t>(have)), have, extent - offset, offset, false,
            false};
}

// The decompressed PE image's first bytes, which hold its headers: a driver's are in its first
// few KiB. The rest is decoded and counted, as far as the window holds the compressed data.
constexpr size_t kept = 0x10000;
// One buffer for all images: each call of show_compressed decodes over it, so a pe_bytes that
// points here describes the latest image alone.
uint8_t decompressed[kept];

// Compression type 1: the PE image as OVMF decompresses it from the EFI image offset.
efi_verdict show_compressed(source *s, report *r, const image &im, unsigned offset,
                            unsigned machine, unsigned sub, bool skipped)
{
    const pe_bytes in = window_bytes(s, im, offset);
    // Judged by the image's size, so that too few bytes here is a fault of the image and not of
    // the window.
    if (in.size < 8) {
        finding(r, error, "the EFI image offset 0x%04X leaves 0x%llX bytes before the "
                          "initialisation size's end, too few for the compressed data's two "
                          "sizes: OVMF skips the image",
                offset, in.size);
        return efi_faulty;
    }
    const decompression d =
        efi_decompress(pe_at(in, 0, 8), static_cast<size_t>(in.have), decompressed, kept);
    field(r, offset, "compressed size", format("0x%08lX", d.compressed).s,
          "bytes of EFI-compressed data after the two sizes");
    field(r, offset + 4, "original size", format("0x%08lX", d.original).s,
          "bytes of the PE image they decompress to");
    // The sum is made in 64 bits, as a compressed size of 0xFFFFFFF8 plus 8 would wrap to 0 in 32.
    // The test comes before the status, so a size that overruns the image is reported as such and
    // not as a cut.
    const unsigned long long end = offset + 8ULL + d.compressed;
    if (end > static_cast<unsigned long long>(im.extent)) {
        finding(r, error, "the compressed data run to 0x%llX, past the initialisation size's "
                          "0x%llX bytes: OVMF skips the image",
                end, im.extent);
        return efi_faulty;
    }
    // A cut is not among these: what was decoded before it is good, so the PE headers can still be
    // checked. The decoder counts stop from the two sizes, so the offset is added to give a place
    // in the image.
    if (d.status == decompress_bad_code || d.status == decompress_bad_match) {
        if (d.status == decompress_bad_code)
            finding(r, error, "the compressed data do not decompress: the code lengths of their "
                              "block %lu, read to 0x%llX, make no prefix code: OVMF skips the "
                              "image",
                    d.block, offset + d.stop);
        else
            finding(r, error, "the compressed data do not decompress: a match in their block "
                              "%lu, read to 0x%llX, reaches back before the start of the "
                              "decompressed data, from their byte 0x%llX: OVMF skips the image",
                    d.block, offset + d.stop, d.produced);
        return efi_faulty;
    }
    // The size is the stated original size even when fewer bytes were decoded, so section data are
    // judged against the whole. An original of 0x14000 fully decoded has held 0x10000 and kept_all
    // set; cut after 0x6000, it has held 0x6000 and kept_all clear, and unread then names the
    // window.
    const pe_bytes pe{decompressed, d.held, d.original, offset, true, d.held == kept};
    const efi_verdict how = show_pe(r, pe, machine, sub, skipped);
    // Left out after efi_unread, where unread has already told how far the data go.
    if (d.status == decompress_cut && how != efi_unread)
        finding(r, note, "the compressed data run to 0x%llX, past the image's first 0x%llX bytes "
                         "that veskan-check's window holds: they are checked that far, to the "
                         "PE image's first 0x%llX bytes",
                end, offset + in.have, d.produced);
    return how;
}

}  // namespace

efi_verdict show_efi(source *s, report *r, const image &im)
{
    // Must come before the reads of the header's fields, which take their bytes from the window.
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
    // Header faults are gathered here and not returned at once, so that the PE image behind a bad
    // header is still checked. The flag is also passed on as skipped.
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
    // Changes the verdict without adding a finding here.
    if (word_at(*s, efi::init_size) > im.length)
        faulty = true;
    // Ends the check, as there is no PE image to read. It also upholds what window_bytes needs, an
    // offset below the extent; with an extent of 0 every offset fails.
    if (offset < efi::header_size || offset >= im.extent) {
        finding(r, error, "the EFI image offset 0x%04X lies outside the image's 0x%llX bytes "
                          "after its header",
                offset, im.extent);
        return efi_faulty;
    }
    if (comp == 1) {
        const efi_verdict pe_verdict = show_compressed(s, r, im, offset, machine, sub, faulty);
        // As where an image was marked compressed by mistake.
        if (pe_verdict == efi_faulty && ensure(s, offset + 2ULL) >= offset + 2ULL &&
            memcmp(bytes_at(*s, offset, 2), pe::mz, 2) == 0)
            finding(r, note, "the data at the EFI image offset begin with MZ, as a PE image "
                             "does that is not compressed: the compression type would then be 0");
        // A fault in the EFI header overrides whatever the PE image gave, efi_unread and
        // efi_crashes included, because OVMF does not get as far as starting it.
        return faulty ? efi_faulty : pe_verdict;
    }
    // Data of an unknown type cannot be taken for a PE image, so nothing behind the offset is
    // examined.
    if (comp != 0) {
        finding(r, error, "the compression type is 0x%04X, which no UEFI firmware knows: OVMF "
                          "skips the image",
                comp);
        return efi_faulty;
    }
    const efi_verdict pe_verdict = show_pe(r, window_bytes(s, im, offset), machine, sub, faulty);
    return faulty ? efi_faulty : pe_verdict;
}

// Over the initialisation size, which may reach past the window.
void check_efi_sum(source *s, report *r, const image &im)
{
    // An initialisation size of 0 has no bytes to sum, and its error is said.
    if (im.extent == 0)
        return;
    // The sum is kept modulo 256: bytes that add up to 0x1FE give 0xFE.
    const uint8_t sum = sum_to(s, im.extent);
    // Shown at the last byte summed; the return on an extent of 0 keeps this offset from going
    // below zero.
    field(r, static_cast<unsigned long long>(im.extent - 1), "sum", format("0x%02X", sum).s,
          format("8-bit sum of the initialisation size's 0x%llX bytes", im.extent).s);
    // A note and no error, and the function returns nothing: the sum has no part in show_efi's
    // verdict.
    if (sum != 0)
        finding(r, note, "the 8-bit sum of the EFI image's 0x%llX bytes is 0x%02X: OVMF does not "
                         "read it, and loads the image all the same, but Debian's iPXE ROMs sum "
                         "to 0",
                im.extent, sum);
}

}  // namespace check
