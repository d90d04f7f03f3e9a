// The image header and the x86 sum: the signature, the size byte, the length a header claims
// against the file, and the 8-bit sum a BIOS asks for.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "rom.h"

namespace check {

namespace {

// Whether an image could start at off in the window: 55 AA, and either a size byte whose blocks
// sum to 0 or a "PCIR" where its pointer leads.
bool image_at(const source &s, size_t off)
{
    if (off + rom::header_size > s.have || byte_at(s, off) != rom::signature_0 ||
        byte_at(s, off + 1) != rom::signature_1)
        return false;
    const size_t bytes = byte_at(s, off + rom::size_at) * static_cast<size_t>(rom::block_size);
    if (bytes != 0 && bytes <= s.have - off && rom::sum(bytes_at(s, off, bytes), bytes) == 0)
        return true;
    const size_t pcir = off + word_at(s, off + rom::pcir_pointer_at);
    return pcir + 4 <= s.have &&
           memcmp(bytes_at(s, pcir, 4), rom::pcir::signature, 4) == 0;
}

// Where no image starts the file, one that does further in, as behind a dump tool's header;
// -1 for none in the window.
long long image_further_in(source *s)
{
    ensure(s, window_size);
    for (size_t off = 1; off + rom::header_size <= s->have; ++off)
        if (image_at(*s, off))
            return static_cast<long long>(off);
    return -1;
}

// What a BIOS does where an image should start and none does, said of the file: the image is
// no image, and is not counted.
void no_image(source *s, report *r, const walk &w)
{
    const unsigned n = r->image;
    const long long at = r->at;
    r->image = 0;
    if (n == 1 && s->have < 3) {
        finding(r, error, "the file is %zu %s long, too short for an image's signature and size "
                          "byte: a BIOS passes over it",
                s->have, plural(s->have, "byte", "bytes"));
    } else if (n == 1) {
        const unsigned b0 = byte_at(*s, 0);
        const unsigned b1 = byte_at(*s, 1);
        const long long further = image_further_in(s);
        if (further > 0)
            finding(r, error,
                    "no 55 AA signature at the file's start, but %02X %02X: a BIOS passes over "
                    "the file; an image starts at 0x%llX, as behind a dump tool's header: strip "
                    "the first %lld bytes (tail -c +%lld)",
                    b0, b1, further, further, further + 1);
        else
            finding(r, error, "no 55 AA signature at the file's start, but %02X %02X: a BIOS "
                              "passes over the file",
                    b0, b1);
    } else if (s->have < 3) {
        finding(r, error,
                "image %u's PCI image length leads to 0x%llX, where the file ends %zu %s later, "
                "too short for an image: a BIOS stops looking there",
                w.images, at, s->have, plural(s->have, "byte", "bytes"));
    } else {
        finding(r, error,
                "image %u's PCI image length leads to 0x%llX, where there is no 55 AA "
                "signature, but %02X %02X: a BIOS stops looking there",
                w.images, at, byte_at(*s, 0), byte_at(*s, 1));
    }
    r->image = n;
}

}  // namespace

bool check_header(source *s, report *r, walk *w, image *im)
{
    ensure(s, rom::header_size);
    if (s->have < 3 || byte_at(*s, 0) != rom::signature_0 || byte_at(*s, 1) != rom::signature_1) {
        if (!w->quiet_no_image)
            no_image(s, r, *w);
        return false;
    }
    ++w->images;
    open_image(r);
    field(r, rom::signature_at, "signature", "55AA", "option ROM signature");
    im->size = byte_at(*s, rom::size_at);
    if (s->have < rom::header_size) {
        finding(r, error, "the file ends 0x%zX bytes after this image's start, within its header",
                s->have);
        return false;
    }
    return true;
}

namespace {

// Whether the image's first blocks, as many as its size byte says, sum to 0.
bool blocks_sum_to_0(source *s, unsigned blocks)
{
    const size_t n = blocks * static_cast<size_t>(rom::block_size);
    return n != 0 && ensure(s, n) >= n && rom::sum(bytes_at(*s, 0, n), n) == 0;
}

}  // namespace

// The length at offset 2: blocks for an x86 image; an EFI image's 16-bit initialisation size.
bool check_size(source *s, report *r, image *im, walk *w)
{
    const bool x86 = !im->has_pcir || im->code_type == rom::pcir::x86;
    if (im->has_pcir && im->code_type == rom::pcir::efi) {
        const unsigned init = word_at(*s, rom::efi::init_size);
        im->extent = init * static_cast<long long>(rom::block_size);
        field(r, rom::efi::init_size, "initialisation size", format("0x%04X", init).s,
              format("%u %s, 0x%llX bytes", init, plural(init, "block", "blocks"), im->extent).s);
        if (init > im->length && im->length != 0) {
            finding(r, error, "the EFI initialisation size, %u blocks, is more than the PCI "
                              "image length, %u %s: OVMF skips the image",
                    init, im->length, plural(im->length, "block", "blocks"));
            im->extent = im->length * static_cast<long long>(rom::block_size);
        }
    } else if (x86) {
        im->extent = im->size * static_cast<long long>(rom::block_size);
        field(r, rom::size_at, "size", format("0x%02X", im->size).s,
              format("%u %s, 0x%llX bytes", im->size, plural(im->size, "block", "blocks"),
                     im->extent)
                  .s);
        // veskan leaves the size byte of a longer image as its count modulo 256, and the whole
        // file summing to 0; where the size byte's own blocks sum to 0, a BIOS runs them as the
        // image, and the rest of the file is bytes after it.
        const long long blocks = s->length / rom::block_size;
        w->wrapped = r->image == 1 && s->length <= rom::max_rom_bytes &&
                     s->length % rom::block_size == 0 && blocks > rom::max_size_blocks &&
                     blocks % 256 == im->size && (!im->has_pcir || im->length == blocks) &&
                     !blocks_sum_to_0(s, im->size) && whole_file_sum(s) == 0;
        if (w->wrapped) {
            im->extent = s->length;
            finding(r, error,
                    "the image is %lld blocks long, more than its size byte can say (at most "
                    "255): the size byte holds %u, the length modulo 256",
                    blocks, im->size);
            return true;
        }
        if (im->size == 0) {
            if (s->length % rom::block_size != 0)
                finding(r, error,
                        "the size byte is 0: a BIOS runs no image of 0 blocks; the file is 0x%llX "
                        "bytes long, no whole number of blocks, as an assembler leaves its output: "
                        "veskan makes the image of it, with the size byte and the sum",
                        s->length);
            else
                finding(r, error, "the size byte is 0: a BIOS runs no image of 0 blocks");
            return false;
        }
    } else {
        im->extent = im->length * static_cast<long long>(rom::block_size);
        field(r, rom::size_at, "size byte", format("0x%02X", im->size).s,
              "not read for this code type");
    }
    if (im->extent > im->avail) {
        finding(r, error,
                "the image is 0x%llX bytes long by its header, but the file holds only 0x%llX "
                "bytes from its start: it runs past the end of the file",
                im->extent, im->avail);
        return false;
    }
    if (im->at + im->extent > s->limit) {
        finding(r, error,
                "the image is 0x%llX bytes long by its header and ends at 0x%llX, past the "
                "first 16 MiB of the file, which is as far as a BIOS reads a ROM",
                im->extent, im->at + im->extent);
        return false;
    }
    return true;
}

namespace {

void bad_sum(report *r, long long bytes, uint8_t sum, uint8_t last)
{
    finding(r, error,
            "the 8-bit sum of its 0x%llX bytes is 0x%02X, not 0: a BIOS skips the image (SeaBIOS "
            "says \"Found option rom with bad checksum\" on its debug port); a last byte of "
            "0x%02X would make it 0",
            bytes, sum, static_cast<unsigned>(static_cast<uint8_t>(last - sum)));
}

// Where the last block holds only zeros and the sum byte, the image could be a block shorter.
void check_padding(const source &s, report *r, const image &im, size_t n)
{
    const unsigned blocks = im.size;
    if (blocks < 2)
        return;
    size_t end = n - 1;
    while (end > 0 && byte_at(s, end - 1) == 0)
        --end;
    const size_t fewer = (blocks - 1UL) * rom::block_size;
    if (end > fewer)
        return;
    if (end + 1 > fewer)
        finding(r, note,
                "the last block holds only zeros and the sum byte: the code and data end at "
                "0x%zX and would have to lose %zu %s to fit in %u %s",
                end, end + 1 - fewer, plural(end + 1 - fewer, "byte", "bytes"), blocks - 1,
                plural(blocks - 1, "block", "blocks"));
    else
        finding(r, note,
                "the last block holds only zeros and the sum byte: the code and data end at "
                "0x%zX, and an input of at most %zu bytes would make %u %s",
                end, fewer - 1, blocks - 1, plural(blocks - 1, "block", "blocks"));
}

}  // namespace

void check_x86_sum(source *s, report *r, const image &im, walk *w)
{
    // A BIOS sums the size byte's blocks only, which do not sum to 0 where the image wrapped.
    if (w->wrapped) {
        w->refused = r->image;
        return;
    }
    const long long bytes = im.extent;
    const auto n = static_cast<size_t>(bytes);
    if (ensure(s, static_cast<unsigned long long>(bytes)) < n)
        return;
    const uint8_t sum = rom::sum(bytes_at(*s, 0, n), n);
    // Shown at the image's last byte, which veskan makes the sum byte.
    field(r, n - 1, "sum", format("0x%02X", sum).s,
          format("8-bit sum of 0x%llX bytes%s", bytes, sum == 0 ? ", 0 as a BIOS needs" : "").s);
    if (sum != 0) {
        bad_sum(r, bytes, sum, static_cast<uint8_t>(byte_at(*s, n - 1)));
        w->refused = r->image;
        return;
    }
    check_padding(*s, r, im, n);
}

}  // namespace check
