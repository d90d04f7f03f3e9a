// The walk over a ROM file's images, as a BIOS walks them, and what it finds of the whole file:
// what lies after the last image, and a chain that runs past the end.
#include "internal.h"
#include "rom.h"

namespace check {

namespace {

// One image at im->at: its fields, its findings and where the walk goes next.
step check_image(source *s, report *r, image *im, walk *w)
{
    if (!check_header(s, r, w, im))
        return {r->image == 1 ? step::stop : step::missing, im->at};
    // The image before said where no image would be; this one is there.
    w->quiet_no_image = false;
    if (w->past_bios == im->number)
        finding(r, note,
                "no image starts where the image before leads, and a BIOS and Linux stop "
                "there; a UEFI firmware steps on 512 bytes at a time and finds this one");
    im->code_type = rom::pcir::x86;
    im->length = 0;
    im->last = true;
    im->has_pcir = find_pcir(s, r, w, im);
    if (!check_size(s, r, im, w)) {
        read_as_readers(s, *im, r->opt->for_device, efi_faulty, w);
        return {step::stop, 0};
    }
    // A BIOS runs none of the images that only a UEFI firmware finds.
    if (im->has_pcir) {
        show_pcir(s, r, im);
        if (w->past_bios == 0)
            match_card(*s, *r, *im, w);
    }
    const bool x86 = im->code_type == rom::pcir::x86;
    const bool efi = im->has_pcir && im->code_type == rom::pcir::efi;
    if (x86)
        show_entry(s, r, *im);
    const efi_verdict loads = efi ? show_efi(s, r, *im) : efi_faulty;
    if (x86)
        show_pnp(s, r, *im);
    const step next = image_length_step(s, r, *im, w);
    read_as_readers(s, *im, r->opt->for_device, loads, w);
    if (x86)
        check_x86_sum(s, r, *im, w);
    else if (efi)
        check_efi_sum(s, r, *im);
    return next;
}

// What lies after the last image, or where the chain leads past the end.
void finish_file(source *s, report *r, const walk &w, step last)
{
    if (last.how == step::last && last.at < s->length) {
        move_to(s, last.at);
        ensure(s, 2);
        if (s->have >= 2 && byte_at(*s, 0) == rom::signature_0 &&
            byte_at(*s, 1) == rom::signature_1)
            finding(r, warning,
                    "the 0x%llX bytes after the last image begin with another image (55 AA at "
                    "0x%llX): neither SeaBIOS, OVMF nor Linux reads it",
                    s->length - last.at, last.at);
        else
            finding(r, note, "0x%llX bytes after the last image, from 0x%llX to the end",
                    s->length - last.at, last.at);
    } else if (last.how != step::stop && last.at > s->length && !w.quiet_no_image) {
        // The next image, or the rest of an EFI last image beyond its initialisation size.
        finding(r, error,
                "image %u's PCI image length leads to 0x%llX, past the end of the file at "
                "0x%llX: %s",
                w.images, last.at, s->length,
                last.how == step::next ? "the chain of images runs past the end"
                                       : "the last image is cut short");
    } else if (last.how == step::next && !w.quiet_no_image) {
        finding(r, warning,
                "the file ends at 0x%llX, where the next image would start, and no image "
                "carries the last-image indicator (bit 7 at PCIR 15h): SeaBIOS runs the card's "
                "image all the same, but a ROM built image by image is not yet done",
                last.at);
    }
}

}  // namespace

}  // namespace check

bool check_rom(FILE *in, long long length, const char *name, const check_options &opt, FILE *out,
               check_counts *counts)
{
    using namespace check;
    source s = open_source(in, opt.stop, length);
    report r{out, name, &opt, counts, &s.failed, 0, 0, false};
    walk w;
    step at{step::next, 0};
    if (length == 0) {
        finding(&r, error, "the file is empty: it holds no image");
    } else {
        while (at.how == step::next && at.at < length && !s.failed) {
            if (at.at >= s.limit) {
                r.image = 0;
                finding(&r, error,
                        "image %u's PCI image length leads to 0x%llX, past the first 16 MiB of "
                        "the file, which is as far as a BIOS reads a ROM",
                        w.images, at.at);
                at = {step::stop, 0};
                break;
            }
            move_to(&s, at.at);
            image im{};
            im.number = w.images + 1;
            im.at = at.at;
            im.avail = length - at.at;
            r.image = im.number;
            r.at = at.at;
            at = check_image(&s, &r, &im, &w);
            close_image(&r);
            if (at.how == step::missing) {
                // Where a BIOS and Linux find no image, a UEFI firmware looks further on.
                w.linux_done = w.linux_older_done = true;
                const long long found = uefi_step(&s, at.at, w);
                if (found >= 0 && w.past_bios == 0)
                    w.past_bios = w.images + 1;
                at = found >= 0 ? step{step::next, found} : step{step::stop, 0};
            }
        }
        if (!s.failed) {
            r.image = 0;
            finish_file(&s, &r, w, at);
            // A length counted on sysfs or procfs stops at the limit: no figure is given.
            if (length > s.limit)
                finding(&r, warning,
                        "the file is longer than the 16 MiB that a card's ROM holds: nothing past "
                        "its first 16 MiB is read, as a BIOS reads no further");
            if (opt.for_device)
                card_verdict(&r, w, at);
            readers_verdict(&r, w, length);
        }
    }
    if (s.failed)
        return false;
    verdict(r, w.images);
    return true;
}
