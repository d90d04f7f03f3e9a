// The PCI data structure, which makes an image a card's, and the image length by which a BIOS
// walks from one image to the next.
#include <cstring>

#include "internal.h"
#include "rom.h"

namespace check {

namespace pcir = rom::pcir;

// A code type outside the four listed gets a fixed phrase, not null, so show_pcir can hand the
// result straight to field and to a %s in a finding.
const char *code_type_name(unsigned type)
{
    switch (type) {
    case pcir::x86: return "x86 PC-AT";
    case pcir::open_firmware: return "Open Firmware";
    case pcir::pa_risc: return "HP PA RISC";
    case pcir::efi: return "EFI";
    default: return "unknown code type";
    }
}

namespace {

// Names a class code from its three bytes, most specific match first: two exact codes, then the
// base class alone. 03 00 00 is a VGA-compatible controller, while 03 00 01 differs in prog and
// falls through to "display controller".
const char *class_name(unsigned base, unsigned sub, unsigned prog)
{
    if (base == 0x02 && sub == 0x00)
        return "Ethernet controller";
    if (base == 0x03 && sub == 0x00 && prog == 0x00)
        return "VGA-compatible controller";
    // The index is the base class, so the order of the entries carries meaning and a new one may
    // only go at the end. 0x0D is the last, "wireless controller"; 0x0E and up give "other class",
    // as the bound follows the table's own size.
    static const char *const names[] = {
        "device built before class codes", "mass storage controller", "network controller",
        "display controller", "multimedia device", "memory controller", "bridge",
        "communication controller", "system peripheral", "input device", "docking station",
        "processor", "serial bus controller", "wireless controller"};
    return base < sizeof names / sizeof names[0] ? names[base] : "other class";
}

// Needs the four bytes at at to be in the window already: bytes_at aborts otherwise. Both callers
// test the room first.
bool signature_at(const source &s, size_t at)
{
    return memcmp(bytes_at(s, at, 4), pcir::signature, 4) == 0;
}

// A "PCIR" that heads a structure, not one that stands in a message: its length and revision
// are those of a revision.
bool structure_at(const source &s, size_t at)
{
    // The room is tested before any byte is looked at, since reading past the window aborts.
    // Nothing is read from the file here, so the caller has to call ensure beforehand; a structure
    // not yet in the window counts as none.
    if (at + pcir::size_2x > s.have || !signature_at(s, at))
        return false;
    // Length and revision are tested apart, so either length is accepted with either revision
    // number.
    const unsigned len = word_at(s, at + pcir::length);
    const unsigned rev = byte_at(s, at + pcir::revision);
    return (len == pcir::size_2x || len == pcir::size_3) && (rev == 0 || rev == 3);
}

// Shows the 16-bit device IDs of a revision 3 list, which ends with an ID of 0000. It needs
// im.extent, which check_size sets, to know where the image ends.
void show_device_list(source *s, report *r, const image &im, unsigned p)
{
    const unsigned list = word_at(*s, p + pcir::device_list);
    if (list == 0) {
        field(r, p + pcir::device_list, "device list", "0x0000", "none (PCI 3.0)");
        return;
    }
    // The list's pointer counts from the start of the PCI data structure, not of the image: with
    // the structure at 0x1C, a pointer of 0x1C leads to 0x38.
    const unsigned long at = p + list;
    char ids[80] = "";
    size_t used = 0;
    bool ended = false;
    // The limit of 256 IDs bounds the read to 512 bytes. With both 16-bit offsets at their largest
    // the list starts at 0x1FFFE and the last read ends at 0x201FE, still within window_size.
    for (unsigned k = 0; k < 256; ++k) {
        const unsigned long off = at + 2UL * k;
        // An ID has to lie whole inside both the image and the file. Leaving the loop here keeps
        // ended false, which brings the warning below.
        if (off + 2 > static_cast<unsigned long>(im.extent) || ensure(s, off + 2) < off + 2)
            break;
        const unsigned id = word_at(*s, off);
        if (id == 0) {
            ended = true;
            break;
        }
        // The first ID takes 4 characters and each later one 5 with its comma, so 15 IDs fill 74
        // of the 80. Later IDs are left out of the text, but the loop goes on, for it still has to
        // find the 0000.
        if (used + 8 < sizeof ids)
            used += static_cast<size_t>(snprintf(ids + used, sizeof ids - used, "%s%04X",
                                                 used == 0 ? "" : ",", id));
    }
    field(r, p + pcir::device_list, "device list", format("0x%04X", list).s,
          format("device IDs at 0x%04lX: %s", at, used == 0 ? "none" : ids).s);
    if (!ended)
        finding(r, warning,
                "the device list at 0x%04lX does not end with 0000 inside the image", at);
}

}  // namespace

// Follows the pointer to the PCI data structure and, on true, has filled code_type, length and
// last, which check_size and image_length_step work from. On false those three are left as they
// were. It needs im->size, which check_header reads, and check_header's promise that the whole
// header is in the window.
bool find_pcir(source *s, report *r, walk *w, image *im)
{
    im->pointer = word_at(*s, rom::pcir_pointer_at);
    field(r, rom::pcir_pointer_at, "PCI data pointer", format("0x%04X", im->pointer).s,
          im->pointer == 0 ? "none: a plain option ROM" : "where the PCI data structure is");
    if (im->pointer == 0) {
        // check_header has counted this image already, so images > 1 means that an earlier image
        // led here. A lone image with a pointer of 0 is a plain option ROM and gets no finding,
        // unless --device asks for a card.
        w->card_walk_cut = r->opt->for_device || w->images > 1;
        if (w->card_walk_cut)
            finding(r, error,
                    "no PCI data structure (the pointer at 18h is 0), which a card's ROM needs: a "
                    "BIOS looking for a card's image stops here");
        return false;
    }
    const unsigned p = im->pointer;
    // ensure may return less than was asked, where the file ends, so its result decides what may
    // be read below.
    const size_t have = ensure(s, p + pcir::size_2x);
    const bool in_file = have >= p + pcir::size_2x;
    // A size byte of 0 is an error of its own.
    const bool in_size = im->size == 0 || p < im->size * rom::block_size;
    // Only the four signature bytes are needed here, so a structure that the file's end cuts off
    // is still recognised and can be told from a pointer that leads to something else.
    const bool signed_ = have >= p + 4 && signature_at(*s, p);
    // SeaBIOS reads a structure that runs past the image's blocks from the ROM all the same, and
    // an EFI image's size byte is only the low byte of its length.
    im->pcir_cut = signed_ && !in_file;
    // A structure beyond the size byte's blocks is accepted as well: in_size only chooses the
    // wording further down.
    if (signed_ && in_file) {
        im->code_type = byte_at(*s, p + pcir::code_type);
        im->length = word_at(*s, p + pcir::image_length);
        im->last = (byte_at(*s, p + pcir::indicator) & pcir::last_image) != 0;
        return true;
    }
    // The order of the tests matters, as signed_ is false past the file's end too. The last two
    // cases are a signature whose structure is cut: in a file of 0x200 bytes with one block, a
    // pointer of 0x1F0 leaves 16 bytes, too few for 24.
    const char *why = p >= have    ? "lies past the end of the file"
                      : !signed_     ? "holds no \"PCIR\""
                      : !in_size     ? "lies outside the image, and the file ends within it"
                                     : "leaves too little room for the structure's 24 bytes";
    // A structure moved by an org or a few bytes is usually still there.
    long long found = -1;
    // With a size byte of 0 there is no claimed length to search, so one block is looked through
    // instead.
    const size_t look = ensure(s, im->size == 0 ? rom::block_size : im->size * rom::block_size);
    for (size_t i = 0; i + 4 <= look && found < 0; ++i)
        if (i != p && structure_at(*s, i))
            found = static_cast<long long>(i);
    // A pointer of 0x011C with the structure found at 0x001C is 0x100 too high, the case for which
    // off_by_origin adds its words. With nothing found the hint is an empty string and the finding
    // reads on without it.
    const text hint = found >= 0 ? format(" (a \"PCIR\" is at 0x%04llX%s)", found,
                                          off_by_origin(p, found))
                                 : text{};
    w->card_walk_cut = r->opt->for_device || w->images > 1;
    // Unlike a pointer of 0, a pointer that leads nowhere is reported for a lone plain ROM too,
    // but only as a warning, since the image can still run as one.
    const kind k = w->card_walk_cut ? error : warning;
    finding(r, k, "the PCI data pointer 0x%04X %s%s: %s", p, why, hint.s,
            k == error ? "a BIOS looking for a card's image stops here"
                       : "a plain option ROM, which a BIOS runs only when it is not a card's");
    return false;
}

// Lists the structure's fields, then checks them against each other and against the image. It may
// run only after find_pcir returned true, which vouches for the first 24 bytes, and after
// check_size set im->extent.
void show_pcir(source *s, report *r, image *im)
{
    const unsigned p = im->pointer;
    // Asks for the longer revision 3 structure without relying on getting it: the file may end
    // after the shorter one, which rev3 below takes into account.
    ensure(s, p + pcir::size_3);
    const unsigned vendor = word_at(*s, p + pcir::vendor);
    const unsigned device = word_at(*s, p + pcir::device);
    const unsigned len = word_at(*s, p + pcir::length);
    const unsigned rev = byte_at(*s, p + pcir::revision);
    // The class code is stored lowest byte first: the bytes 00 00 02 are shown as 0x020000, an
    // Ethernet controller.
    const unsigned prog = byte_at(*s, p + pcir::class_code);
    const unsigned sub = byte_at(*s, p + pcir::class_code + 1);
    const unsigned base = byte_at(*s, p + pcir::class_code + 2);
    const unsigned ind = byte_at(*s, p + pcir::indicator);
    // The longer fields are read only if the revision has them, the file holds them and the
    // structure's own length covers them. Without the second test, reading them could abort in
    // bytes_at.
    const bool rev3 = rev >= 3 && s->have >= p + pcir::size_3 && len >= pcir::size_3;

    field(r, p, "PCIR signature", "PCIR", "PCI data structure");
    field(r, p + pcir::vendor, "vendor ID", format("0x%04X", vendor).s, "the card's maker");
    field(r, p + pcir::device, "device ID", format("0x%04X", device).s, "the card itself");
    // Both branches are about the same word of the structure, whose meaning depends on the
    // revision.
    if (rev >= 3)
        show_device_list(s, r, *im, p);
    else
        field(r, p + pcir::device_list, "reserved (08h)",
              format("0x%04X", word_at(*s, p + pcir::device_list)).s,
              "PCI 2.x: reserved, once vital product data");
    field(r, p + pcir::length, "structure length", format("0x%04X", len).s,
          format("%u bytes", len).s);
    field(r, p + pcir::revision, "structure revision", format("0x%02X", rev).s,
          rev == 0 ? "PCI 2.x" : rev == 3 ? "PCI 3.0" : "unknown revision");
    field(r, p + pcir::class_code, "class code", format("0x%02X%02X%02X", base, sub, prog).s,
          class_name(base, sub, prog));
    field(r, p + pcir::image_length, "image length", format("0x%04X", im->length).s,
          format("%u %s, 0x%lX bytes: the next image's offset", im->length,
                 plural(im->length, "block", "blocks"),
                 im->length * static_cast<unsigned long>(rom::block_size))
              .s);
    field(r, p + pcir::code_revision, "code revision",
          format("0x%04X", word_at(*s, p + pcir::code_revision)).s, "of the code and data");
    field(r, p + pcir::code_type, "code type", format("0x%02X", im->code_type).s,
          code_type_name(im->code_type));
    field(r, p + pcir::indicator, "indicator", format("0x%02X", ind).s,
          im->last ? "last image" : "another image follows");
    if (rev3) {
        const unsigned run = word_at(*s, p + pcir::max_runtime);
        field(r, p + pcir::max_runtime, "max run-time length", format("0x%04X", run).s,
              format("%u %s, 0x%lX bytes", run, plural(run, "block", "blocks"),
                     run * static_cast<unsigned long>(rom::block_size))
                  .s);
        const unsigned config = word_at(*s, p + pcir::config_utility);
        const unsigned clp = word_at(*s, p + pcir::clp_entry);
        field(r, p + pcir::config_utility, "config utility", format("0x%04X", config).s,
              config == 0 ? "none" : "configuration utility code header");
        field(r, p + pcir::clp_entry, "CLP entry", format("0x%04X", clp).s,
              clp == 0 ? "none" : "DMTF CLP entry point");
    } else {
        field(r, p + pcir::max_runtime, "reserved (16h)",
              format("0x%04X", word_at(*s, p + pcir::max_runtime)).s, "PCI 2.x: reserved");
    }

    // p counts from the image's start: 0x001C passes, 0x001E leaves a remainder of 2 and is
    // reported.
    if (p % pcir::alignment != 0)
        finding(r, error,
                "the PCI data structure at 0x%04X is not on a 4-byte boundary: SeaBIOS warns "
                "(\"Found unaligned PCI rom\") and runs the image all the same, but OVMF, and "
                "Linux from its checks of the structure on (6.1.195, not 6.1.176), stop reading "
                "the card's ROM at this image",
                p);
    const unsigned need = rev >= 3 ? pcir::size_3 : pcir::size_2x;
    if (len < need)
        finding(r, warning,
                "the PCI data structure's length is %u bytes, less than the %u of its revision's "
                "fields%s",
                len, need,
                len < pcir::size_2x ? ": Linux, from its checks of the structure on (6.1.195, "
                                      "not 6.1.176), stops reading the card's ROM at this image"
                                    : "");
    // The larger of the two lengths, so that a length field that is too small does not hide an
    // overrun: a revision 0 structure that claims 16 bytes is still measured as 24.
    const unsigned whole = len > need ? len : need;
    if (p + whole > im->extent)
        finding(r, warning,
                "the PCI data structure at 0x%04X, 0x%X bytes long, runs past the image's end at "
                "0x%llX: SeaBIOS reads it from the ROM all the same%s",
                p, whole, im->extent,
                im->at + p + len > s->length
                    ? ", but Linux, from its checks of the structure on (6.1.195, not 6.1.176), "
                      "reads it as far as its length says, and stops reading the card's ROM at "
                      "this image where it runs past the card's ROM space"
                    : "");
    // An EFI image is left out of this check because its 16-bit initialisation size starts at
    // offset 2, so the byte at offset 3 is part of a number and could equal a jump opcode by
    // chance.
    const unsigned entry = byte_at(*s, rom::entry_at);
    // With --device, the card's verdict says it.
    if (!r->opt->for_device && im->code_type != pcir::x86 && im->code_type != pcir::efi &&
        (entry == rom::short_jump || entry == rom::near_jump))
        finding(r, warning,
                "the code type is %u (%s), but the image starts as x86 code does, with a jump at "
                "0x0003: a BIOS runs only code type 0 (x86), and SeaBIOS runs no image of code "
                "type %u for its card",
                im->code_type, code_type_name(im->code_type), im->code_type);
    // A vendor of FFFF is reported with any device ID, a vendor of 0000 only together with device
    // 0000.
    if ((vendor == 0 && device == 0) || vendor == 0xFFFF)
        finding(r, warning,
                "the vendor and device IDs are %04X:%04X, which no card has: SeaBIOS runs the "
                "image for no card (QEMU writes the card's IDs into the ROM it loads by default, "
                "not into the user's romfile=)",
                vendor, device);
}

namespace {

// Where a card's ROM was joined from flat images before veskan made it one image, the second
// starts a byte or a few before the block that the first one's image length leads to, each
// source being a byte short of its blocks: its 55 AA, and a "PCIR" at its pointer. The offset,
// or -1.
long long image_just_before(source *s, long long end_in_image)
{
    // Offsets here count from the window's base, this image's start. For an end of 0x400 the
    // search goes from 0x3FF down to 0x3F0 and the nearest image wins; at > 0 keeps it from
    // finding this image's own header.
    for (long long at = end_in_image - 1; at >= end_in_image - 16 && at > 0; --at) {
        const auto a = static_cast<size_t>(at);
        if (ensure(s, a + rom::header_size) < a + rom::header_size ||
            byte_at(*s, a) != rom::signature_0 || byte_at(*s, a + 1) != rom::signature_1)
            continue;
        // The pointer counts from the candidate's start, not this image's. ensure's result can be
        // ignored because structure_at tests the room itself.
        const size_t pcir = a + word_at(*s, a + rom::pcir_pointer_at);
        ensure(s, pcir + pcir::size_2x);
        if (structure_at(*s, pcir))
            return at;
    }
    return -1;
}

}  // namespace

// Decides from the PCI image length where the walk goes after this image. It relies on find_pcir
// for the length and the last-image bit, and on check_size for im.extent and w->wrapped.
step image_length_step(source *s, report *r, const image &im, walk *w)
{
    // An offset in the file, not the window: an image at 0x400 with a length of 3 blocks ends at
    // 0xA00.
    const long long end = im.at + im.length * static_cast<long long>(rom::block_size);
    // Without a structure there is no length to follow. A first image is then the whole ROM and
    // ends by its own header; a later one breaks off the chain.
    if (!im.has_pcir)
        return {r->image == 1 ? step::last : step::stop, im.at + im.extent};
    const bool x86 = im.code_type == pcir::x86;
    // A step of 0 blocks would lead back to this same image and the walk would not end, so a
    // length of 0 must not reach the return of step::next.
    if (im.length == 0) {
        finding(r, error, "the PCI image length is 0: a BIOS cannot tell where %s",
                im.last ? "this image ends"
                        : "the next image starts, and stops here, and OVMF hangs");
        // An image of no length has no end for bytes after it.
        return {im.last && im.extent > 0 ? step::last : step::stop, im.at + im.extent};
    }
    // From here on the image length reaches at least to the end of the image's own sum range.
    if (x86 && !w->wrapped && im.length != im.size) {
        // Only x86 images get here, since for the others the size byte is no block count to
        // compare with. A wrapped image is left out too: check_size has reported it, and its size
        // byte holds only the length modulo 256.
        const long long blocks = im.length;
        if (blocks > rom::max_size_blocks)
            finding(r, error, "the PCI image length is %lld blocks, more than the 255 a size "
                              "byte can hold for an x86 image", blocks);
        else if (im.last)
            finding(r, error,
                    "the PCI image length is %lld %s, the size byte %u: SeaBIOS runs this last "
                    "image all the same, but would look for an image added behind it at 0x%llX",
                    blocks, plural(static_cast<unsigned long long>(blocks), "block", "blocks"),
                    im.size, end);
        else {
            // Only a length that ends inside the image can point near a joined second one: with a
            // length of 2 blocks and a size byte of 4, the search is just before 0x400. The window
            // must still start at im.at, or the offset found would not fit im.at + joined below.
            const long long joined =
                blocks < im.size ? image_just_before(s, blocks * rom::block_size) : -1;
            const text how =
                joined < 0 ? text{}
                           : format("; an image starts at 0x%llX, %lld %s before: its source was "
                                    "joined to this one's before veskan ran, which made one "
                                    "image of both, and SeaBIOS runs only this one, for its own "
                                    "card (make each image with veskan, then join the ROMs)",
                                    im.at + joined, blocks * rom::block_size - joined,
                                    plural(static_cast<unsigned long long>(
                                               blocks * rom::block_size - joined),
                                           "byte", "bytes"));
            finding(r, error,
                    "the PCI image length is %lld %s, the size byte %u: a BIOS looks for the "
                    "next image at 0x%llX, %s%s",
                    blocks, plural(static_cast<unsigned long long>(blocks), "block", "blocks"),
                    im.size, end,
                    blocks < im.size ? "inside this one" : "past this one's end", how.s);
            // The finding above already names the place where the next image is sought, so
            // check_header stays silent if none starts there.
            w->quiet_no_image = true;
        }
    }
    // A last x86 image ends where its size byte says, or at the file's end if wrapped, even where
    // the PCI image length differs: at offset 0, with a size byte of 2 and a length of 4, the end
    // is 0x400, not 0x800.
    if (im.last)
        return {step::last, x86 ? im.at + im.extent : end};
    // The length is not 0 here, so end lies past im.at and each step moves the walk forward.
    // Whether an image starts there is for check_header to find out.
    return {step::next, end};
}

}  // namespace check
