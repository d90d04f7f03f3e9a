// The card of --device: which image a BIOS runs for it, as SeaBIOS chooses, and why none.
#include "internal.h"
#include "rom.h"

namespace check {

namespace pcir = rom::pcir;

namespace {

// Exchanges the two low bytes, so 0x8086 becomes 0x8680; match_card uses it to spot IDs written in
// the wrong byte order.
uint16_t swapped(unsigned v)
{
    return static_cast<uint16_t>((v >> 8 & 0xFF) | (v & 0xFF) << 8);
}

// Whether a revision 3 device list, as far as the image and the window hold it, names device.
bool listed(const source &s, const image &im, unsigned p, unsigned device)
{
    // The list's offset counts from the start of the PCIR structure at p, not from the image's
    // start, and 0 means there is no list.
    const unsigned list = word_at(s, p + pcir::device_list);
    if (list == 0)
        return false;
    // The cap ends the search in a list that has no terminating 0.
    for (unsigned k = 0; k < 256; ++k) {
        // With p 0x40, list 0x1C and k 2, the entry is at 0x60.
        const unsigned long off = p + list + 2UL * k;
        // Both bytes of the entry must lie in the image and in the window before word_at reads
        // them; a list that runs out of either counts as not naming the device.
        if (off + 2 > static_cast<unsigned long>(im.extent) || off + 2 > s.have)
            return false;
        const unsigned id = word_at(s, off);
        if (id == 0)
            return false;
        if (id == device)
            return true;
    }
    return false;
}

}  // namespace

// Called for an image at a time, it reports nothing itself: it keeps in w the first image of each
// kind, where 0 means none yet, and card_verdict weighs them afterwards.
void match_card(const source &s, const report &r, const image &im, walk *w)
{
    const unsigned p = im.pointer;
    const unsigned vendor = word_at(s, p + pcir::vendor);
    const unsigned device = word_at(s, p + pcir::device);
    if (w->first_ids == 0) {
        w->first_ids = r.image;
        w->first_vendor = vendor;
        w->first_device = device;
    }
    if (!r.opt->for_device)
        return;
    // The list holds device IDs alone, so the image's own vendor ID must match exactly. The code
    // type does not matter here.
    if (byte_at(s, p + pcir::revision) >= 3 && w->listed == 0 && vendor == r.opt->vendor &&
        listed(s, im, p, r.opt->device))
        w->listed = r.image;
    const bool same_vendor = vendor == r.opt->vendor;
    const bool same_device = device == r.opt->device;
    if (same_vendor && same_device) {
        if (im.code_type == pcir::x86 && w->runs == 0)
            w->runs = r.image;
        // An EFI image for the card beside its x86 one is as it should be.
        if (im.code_type != pcir::x86 && im.code_type != pcir::efi && w->other_type == 0) {
            w->other_type = r.image;
            w->other_code_type = im.code_type;
        }
    } else if ((same_vendor || vendor == swapped(r.opt->vendor)) &&
               (same_device || device == swapped(r.opt->device)) && w->swapped_ids == 0) {
        // Exact pairs went to the branch above, so at least one ID here differs from the card's
        // and equals it byte-swapped.
        w->swapped_ids = r.image;
        w->swapped_vendor = vendor;
        w->swapped_device = device;
    }
}

// Gives one finding, from the first case that fits. If the image in runs is also the refused one,
// the first case fails and the later test of runs reports that no image runs.
void card_verdict(report *r, const walk &w, step last)
{
    const unsigned vendor = r->opt->vendor;
    const unsigned device = r->opt->device;
    if (w.runs != 0 && w.runs != w.refused) {
        finding(r, outcome, "a BIOS runs image %u for the card %04X:%04X", w.runs, vendor,
                device);
    } else if (w.runs == 0 && w.other_type != 0) {
        finding(r, error,
                "image %u is for the card %04X:%04X, but its code type is %u (%s), and a BIOS "
                "runs only code type 0 (x86): SeaBIOS runs no image of this ROM for the card",
                w.other_type, vendor, device, w.other_code_type,
                code_type_name(w.other_code_type));
    } else if (w.runs == 0 && w.listed != 0) {
        finding(r, error,
                "only the revision 3 device list of image %u names the card %04X:%04X: SeaBIOS "
                "matches the device ID at PCIR 06h alone and runs no image for the card, and a "
                "UEFI firmware loads an EFI image whatever IDs it carries",
                w.listed, vendor, device);
    } else if (w.runs != 0 || last.how == step::stop || w.card_walk_cut || w.past_bios != 0) {
        // An error of its own says why: the walk ended, or a BIOS skips the card's image.
        finding(r, outcome, "a BIOS runs no image of this ROM for the card %04X:%04X", vendor,
                device);
    } else {
        text seen{};
        if (w.swapped_ids != 0) {
            // For the card 8086:100E, an image with 8680:0E10 has both swapped, and one with
            // 8680:100E only the vendor ID.
            const bool both = w.swapped_vendor != vendor && w.swapped_device != device;
            seen = format("; image %u is for %04X:%04X, the card's %s with %s bytes swapped",
                          w.swapped_ids, w.swapped_vendor, w.swapped_device,
                          both                         ? "IDs"
                          : w.swapped_vendor != vendor ? "vendor ID"
                                                       : "device ID",
                          both ? "their" : "its");
        } else if (w.first_ids != 0) {
            seen = format("; image %u is for %04X:%04X", w.first_ids, w.first_vendor,
                          w.first_device);
        }
        finding(r, error, "no x86 image for the card %04X:%04X, so a BIOS runs nothing of this "
                          "ROM for it%s",
                vendor, device, seen.s);
    }
}

}  // namespace check
