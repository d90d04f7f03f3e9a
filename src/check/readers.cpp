// A card's ROM as its readers besides a BIOS read it, each as it was measured: Linux, which
// sizes the ROM by its images' PCI image lengths and delivers no more of it through sysfs or
// to a virtual machine that is passed the card, and a UEFI firmware (edk2's OVMF), which loads
// the EFI images of the chain it walks and steps 512 bytes at a time where no image is.
#include <algorithm>

#include "internal.h"
#include "rom.h"

namespace check {

namespace pcir = rom::pcir;

void read_as_readers(source *s, const image &im, bool for_device, efi_verdict efi, walk *w)
{
    if (im.number == 1)
        w->card = im.has_pcir || for_device;
    w->rom_end = std::max(w->rom_end, im.at + im.extent);
    const bool aligned = im.pointer % pcir::alignment == 0;

    // Linux stops where an image has no PCI data structure on a 4-byte boundary, a structure
    // shorter than its 24 bytes or longer than the ROM, or no length, and otherwise takes it
    // whole by its length, to the image marked last. It reads the structure on the card, so
    // one past the end of the file stops it even where the image's own blocks end sooner.
    if (!w->linux_done) {
        const unsigned structure =
            im.has_pcir && ensure(s, im.pointer + pcir::length + 2) >= im.pointer + pcir::length + 2
                ? word_at(*s, im.pointer + pcir::length)
                : 0;
        const char *stop = !im.has_pcir ? "has no PCI data structure"
                           : !aligned   ? "has its PCI data structure off a 4-byte boundary"
                           : structure < pcir::size_2x
                               ? "has a PCI data structure length (at PCIR 0Ah) below 24 bytes"
                           : im.at + im.pointer + structure > s->length
                               ? "has a PCI data structure that, as long as its length at PCIR "
                                 "0Ah says, runs past the end of the ROM"
                           : im.length == 0 ? "has a PCI image length of 0"
                                            : nullptr;
        if (stop != nullptr) {
            w->linux_done = true;
            w->linux_stop = stop;
            w->linux_stop_at = im.number;
        } else {
            const long long length = im.length * static_cast<long long>(rom::block_size);
            w->linux_size = im.at + length;
            w->linux_last = im.number;
            if (length < im.extent) {
                w->linux_cut = im.number;
                w->linux_cut_end = im.at + im.extent;
                const auto n = static_cast<size_t>(length);
                w->linux_cut_sum_fails = im.code_type == pcir::x86 && ensure(s, n) >= n &&
                                         rom::sum(bytes_at(*s, 0, n), n) != 0;
            }
            w->linux_done = im.last;
        }
    }

    if (!w->linux_older_done) {
        w->linux_older_done = !im.has_pcir || im.length == 0 || im.last;
        if (im.pcir_cut)
            w->linux_older_past = im.number;
        else if (im.has_pcir && im.length != 0)
            w->linux_older_size = im.at + im.length * static_cast<long long>(rom::block_size);
    }

    // A UEFI firmware's walk ends where an image has no PCI data structure on a 4-byte
    // boundary, and at the image marked last.
    if (w->uefi_done)
        return;
    if (!im.has_pcir || !aligned || (im.length == 0 && !im.last)) {
        w->uefi_done = true;
        w->uefi_end = im.number;
        w->uefi_end_why = !im.has_pcir ? "which has no PCI data structure"
                          : !aligned   ? "whose PCI data structure is not on a 4-byte boundary"
                                       : "whose PCI image length is 0, where OVMF hangs";
        return;
    }
    if (im.code_type == pcir::efi) {
        ++w->efi_images;
        w->other_machine += efi == efi_other_machine ? 1 : 0;
        w->unread += efi == efi_unread ? 1 : 0;
        if (efi == efi_crashes && w->crash == 0)
            w->crash = im.number;
        if (efi == efi_loads) {
            if (w->loaded < walk::max_listed)
                w->loaded_image[w->loaded] = im.number;
            if (w->first_stepped == 0 && w->past_bios != 0 && im.number >= w->past_bios) {
                w->first_stepped = im.number;
                w->first_stepped_at = im.at;
            }
            w->stepped += w->first_stepped != 0 ? 1 : 0;
            ++w->loaded;
        }
    }
    w->uefi_done = im.last;
}

long long uefi_step(source *s, long long from, const walk &w)
{
    if (w.uefi_done || !w.card)
        return -1;
    for (long long at = from + rom::block_size; at < s->limit; at += rom::block_size) {
        move_to(s, at);
        if (ensure(s, 2) == 2 && byte_at(*s, 0) == rom::signature_0 &&
            byte_at(*s, 1) == rom::signature_1)
            return at;
    }
    return -1;
}

namespace {

// What a kernel without the newer checks of the PCI data structure delivers, where that differs.
text older_kernels(const walk &w)
{
    static const char older[] = "; a kernel without the checks of the PCI data structure that "
                                "Linux 6.1.195 makes (6.1.176 lacks them)";
    if (w.linux_older_past != 0)
        return format("%s reads the rest of image %u's structure from past the end of the ROM",
                      older, w.linux_older_past);
    if (w.linux_older_size != w.linux_size)
        return format("%s delivers the first 0x%llX bytes", older, w.linux_older_size);
    return text{};
}

void linux_verdict(report *r, const walk &w, long long length)
{
    if (w.linux_size == length)
        return;
    const text older = older_kernels(w);
    if (w.linux_size > length) {
        // What the card's ROM space holds past the file comes with it, as far as that space
        // reaches.
        finding(r, outcome,
                "Linux delivers the first 0x%llX bytes of this card's ROM, as far as its images' "
                "PCI image lengths lead, through sysfs and to a virtual machine that is passed "
                "the card: 0x%llX bytes more than the file holds, from whatever follows it in "
                "the card's ROM space, as far as that reaches%s",
                w.linux_size, w.linux_size - length, older.s);
        return;
    }
    if (w.linux_size == 0) {
        finding(r, outcome,
                "Linux delivers none of this card's ROM, through sysfs or to a virtual machine "
                "that is passed the card, and reading it fails: image 1 %s%s",
                w.linux_stop, older.s);
        return;
    }
    text cut{};
    if (w.linux_cut != 0)
        cut = format("; image %u is cut short 0x%llX bytes before its end, and %s", w.linux_cut,
                     w.linux_cut_end - w.linux_size,
                     w.linux_cut_sum_fails ? "what is delivered of it does not sum to 0"
                                           : "what is delivered of it sums to 0");
    text lost{};
    const unsigned left_out = w.images - w.linux_last;
    const bool stopped = w.linux_stop_at == w.linux_last + 1;
    const text why = !stopped       ? text{}
                     : left_out == 1 ? format(", as it %s", w.linux_stop)
                                     : format(", as image %u %s", w.linux_stop_at, w.linux_stop);
    if (left_out == 1)
        lost = format("; image %u is left out%s", w.images, why.s);
    else if (left_out > 1)
        lost = format("; images %u to %u are left out%s", w.linux_last + 1, w.images, why.s);
    const text after = w.linux_size >= w.rom_end
                           ? format("; the 0x%llX bytes after the last image are left out",
                                    length - w.linux_size)
                           : text{};
    finding(r, outcome,
            "Linux delivers the first 0x%llX bytes of this card's ROM, as far as its images' PCI "
            "image lengths lead, through sysfs and to a virtual machine that is passed the "
            "card%s%s%s%s",
            w.linux_size, cut.s, lost.s, after.s, older.s);
}

void uefi_verdict(report *r, const walk &w)
{
    if (w.loaded == 0) {
        if (w.uefi_end != 0 && w.efi_images == 0)
            finding(r, outcome,
                    "a UEFI firmware loads no image of this ROM: OVMF ends its walk at image "
                    "%u, %s",
                    w.uefi_end, w.uefi_end_why);
        else if (w.efi_images == 0)
            finding(r, outcome,
                    "a UEFI firmware loads no image of this ROM: no EFI image is in the chain of "
                    "its images, and a UEFI machine without a legacy BIOS module runs nothing "
                    "of it");
        else if (w.crash != 0)
            finding(r, outcome,
                    "a UEFI firmware loads no image of this ROM that runs: OVMF starts image %u, "
                    "an application, as a driver, and crashed on a driver's code so started",
                    w.crash);
        else if (w.unread != 0)
            finding(r, outcome,
                    "a UEFI firmware loads no image of this ROM that veskan-check can read: the "
                    "headers of its EFI image's PE image lie past what veskan-check holds of "
                    "it");
        else if (w.other_machine == w.efi_images)
            finding(r, outcome,
                    "a UEFI firmware for x64 machines, such as OVMF, loads no image of this ROM: "
                    "its EFI %s for other machines",
                    w.efi_images == 1 ? "image is" : "images are");
        else
            finding(r, outcome,
                    "a UEFI firmware loads no image of this ROM: OVMF skips its EFI %s, for the "
                    "errors found in %s",
                    w.efi_images == 1 ? "image" : "images", w.efi_images == 1 ? "it" : "them");
        return;
    }
    // "2, 3 and 4", or "2, 3, ..., 9 and 12 more".
    char list[120] = "";
    size_t used = 0;
    const unsigned listed = std::min(w.loaded, walk::max_listed);
    for (unsigned k = 0; k < listed; ++k) {
        const char *joint = k == 0 ? "" : k + 1 == w.loaded ? " and " : ", ";
        used += static_cast<size_t>(
            snprintf(list + used, sizeof list - used, "%s%u", joint, w.loaded_image[k]));
    }
    if (w.loaded > listed)
        snprintf(list + used, sizeof list - used, " and %u more", w.loaded - listed);
    const text where = w.first_stepped == 0
                           ? text{}
                           : format("; its 512-byte step finds image %u at 0x%llX%s",
                                    w.first_stepped, w.first_stepped_at,
                                    w.stepped > 1 ? ", and those after it" : "");
    finding(r, outcome, "a UEFI firmware loads %s %s of this ROM%s",
            w.loaded == 1 ? "image" : "images", list, where.s);
}

}  // namespace

void readers_verdict(report *r, const walk &w, long long length)
{
    if (!w.card)
        return;
    linux_verdict(r, w, length);
    uefi_verdict(r, w);
}

}  // namespace check
