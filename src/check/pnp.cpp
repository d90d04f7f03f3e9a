// The PnP expansion headers of an x86 image: their fields, strings, vectors and chain.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "rom.h"

namespace check {

namespace pnp = rom::pnp;

namespace {

// A longer chain is not followed; a loop is caught well before.
constexpr unsigned max_headers = 64;
// Counts the bytes read from the pointer on, the ending 0 among them: a string of 255 characters
// and its 0 still passes, one of 256 does not.
constexpr unsigned max_string = 256;

// A string that a PnP header points to, shown as it is, with what cannot be shown escaped.
void show_string(source *s, report *r, const image &im, unsigned long off, const char *name)
{
    // off is the place of the pointer field, not of the string. It lies in a header that header_at
    // has already brought into the window, so it is read without another ensure. The pointer found
    // there counts from the image's start, not from the header.
    const unsigned ptr = word_at(*s, off);
    if (ptr == 0) {
        field(r, off, name, "0x0000", "none");
        return;
    }
    if (ptr >= im.extent) {
        field(r, off, name, format("0x%04X", ptr).s, "outside the image");
        finding(r, warning, "the PnP %s pointer 0x%04X lies outside the image", name, ptr);
        return;
    }
    char shown[80];
    size_t used = 0;
    bool ended = false;
    bool cut = false;
    // ensure may hold fewer bytes than asked, at the end of the file or of the window, or more,
    // left from earlier reads. So end takes the lower of what is held and the image's extent, and
    // the loop still needs its own limit of max_string.
    const size_t avail = ensure(s, ptr + max_string);
    const auto end = static_cast<size_t>(std::min(im.extent, static_cast<long long>(avail)));
    size_t i = ptr;
    for (; i < end && i < ptr + max_string; ++i) {
        const unsigned c = byte_at(*s, i);
        if (c == 0) {
            ended = true;
            break;
        }
        // Once the shown text is full, the loop goes on just to look for the 0, so that a long
        // string that does end draws no warning.
        if (cut)
            continue;
        // Room is kept for one escape and the "..." of a string cut short.
        if (used + 8 > sizeof shown) {
            // The tightest case fills the buffer exactly: with used at 72 an escape still fits and
            // makes it 76, the next character brings the three dots, 79, and the ending 0 takes
            // the last of the 80 bytes.
            memcpy(shown + used, "...", 3);
            used += 3;
            cut = true;
        } else if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            shown[used++] = static_cast<char>(c);
        else
            used += static_cast<size_t>(snprintf(shown + used, sizeof shown - used, "\\x%02X", c));
    }
    shown[used] = '\0';
    field(r, off, name, format("0x%04X", ptr).s, format("\"%s\"", shown).s);
    if (!ended)
        finding(r, warning, "the PnP %s at 0x%04X does not end with a 0 byte %s", name, ptr,
                static_cast<long long>(i) == im.extent ? "before the image's end"
                                                       : "within 256 bytes");
}

void show_vector(const source &s, report *r, const image &im, unsigned long off,
                 const char *name, const char *meaning)
{
    const unsigned v = word_at(s, off);
    field(r, off, name, format("0x%04X", v).s, v == 0 ? "none" : meaning);
    // Offsets run from 0 to extent - 1, so a vector equal to the extent is already outside. 0
    // stands for no vector and is not measured.
    if (v != 0 && v >= im.extent)
        finding(r, error, "the PnP %s 0x%04X lies outside the image: a BIOS would call code "
                          "beyond it", name, v);
}

// Where "$PnP" stands in the image but not at the pointer, as when the pointer is a few bytes
// off; -1 for nowhere.
long long signature_in(source *s, const image &im, unsigned pointer)
{
    const size_t look = ensure(s, static_cast<unsigned long long>(im.extent));
    // Every byte offset is tried, as a stray header need not be aligned. The first test keeps a
    // whole header within the bytes held, the second keeps its start inside the image, since more
    // than the image may be held. The pointer's own place is skipped: header_at has refused it,
    // even if the signature is there and the header runs over the end.
    for (size_t i = 0; i + pnp::size <= look && static_cast<long long>(i) < im.extent; ++i)
        if (i != pointer && memcmp(bytes_at(*s, i, 4), pnp::signature, 4) == 0)
            return static_cast<long long>(i);
    return -1;
}

bool header_at(source *s, const image &im, unsigned q)
{
    // The order matters: the extent first, then the read, and the signature last, so that memcmp
    // sees only bytes that are held. Success leaves the header's 32 bytes in the window, which
    // show_header relies on. Neither length nor checksum is judged here.
    return q + pnp::size <= im.extent && ensure(s, q + pnp::size) >= q + pnp::size &&
           memcmp(bytes_at(*s, q, 4), pnp::signature, 4) == 0;
}

// Call it only for a q that header_at has accepted, as the fields are read without further checks
// of the range.
void show_header(source *s, report *r, const image &im, unsigned q)
{
    const unsigned units = byte_at(*s, q + pnp::length);
    const unsigned next = word_at(*s, q + pnp::next);
    field(r, q, "PnP signature", "$PnP", "PnP expansion header");
    field(r, q + pnp::revision, "PnP revision", format("0x%02X", byte_at(*s, q + pnp::revision)).s,
          "of the header's layout");
    field(r, q + pnp::length, "PnP length", format("0x%02X", units).s,
          format("%u bytes", units * pnp::length_unit).s);
    field(r, q + pnp::next, "PnP next header", format("0x%04X", next).s,
          next == 0 ? "none" : "another PnP header");
    // The header's own sum over its length, never past the image or the window.
    const long long stated = units * static_cast<long long>(pnp::length_unit);
    // A length of 0 or 1 unit would leave out some of the fields, so the sum then covers all 32
    // bytes.
    long long len = units < 2 ? pnp::size : stated;
    // With an extent of 0x200, a header at 0x1C0 and a length of 0x20 units, the stated 512 bytes
    // are cut to 0x40. At least 32 remain, since header_at found room for them.
    if (q + len > im.extent)
        len = im.extent - q;
    ensure(s, static_cast<unsigned long long>(q + len));
    const uint8_t sum = rom::sum(bytes_at(*s, q, static_cast<size_t>(len)),
                                 static_cast<size_t>(len));
    // A length given in bytes: the header's 32 bytes sum to 0, its stated length's do not.
    const bool in_bytes =
        units > 2 && sum != 0 && rom::sum(bytes_at(*s, q, pnp::size), pnp::size) == 0;
    field(r, q + pnp::checksum, "PnP checksum",
          format("0x%02X", byte_at(*s, q + pnp::checksum)).s,
          format("the header's bytes sum to 0x%02X", sum).s);
    const uint8_t *id = bytes_at(*s, q + pnp::device_id, 4);
    field(r, q + pnp::device_id, "PnP device ID",
          format("%02X%02X%02X%02X", id[0], id[1], id[2], id[3]).s, "device identifier");
    show_string(s, r, im, q + pnp::manufacturer, "manufacturer");
    show_string(s, r, im, q + pnp::product, "product name");
    const uint8_t *type = bytes_at(*s, q + pnp::device_type, 3);
    field(r, q + pnp::device_type, "PnP device type",
          format("%02X%02X%02X", type[0], type[1], type[2]).s, "base class, subclass, interface");
    field(r, q + pnp::indicators, "PnP indicators",
          format("0x%02X", byte_at(*s, q + pnp::indicators)).s, "device indicators");
    show_vector(*s, r, im, q + pnp::bcv, "BCV", "boot connection vector");
    show_vector(*s, r, im, q + pnp::dv, "DV", "disconnect vector");
    show_vector(*s, r, im, q + pnp::bev, "BEV", "bootstrap entry vector: a boot menu entry");
    if (units < 2)
        finding(r, warning, "the PnP header's length is %u bytes, less than the 32 of its fields",
                units * pnp::length_unit);
    // One mistake gets one finding: 0x20 meant as 32 bytes states 512, which may also overrun the
    // image and spoil the sum, so both of those warnings give way to this one.
    if (in_bytes)
        finding(r, warning,
                "the PnP header's length at %02Xh is %u, %lld bytes%s, but its bytes sum to 0 "
                "over the 32 of its fields: the length counts 16-byte units, 2 for 32 bytes "
                "(SeaBIOS and Bochs do not read it)",
                pnp::length, units, stated,
                q + stated > im.extent ? ", which runs past the image's end" : "");
    else if (q + stated > im.extent)
        finding(r, warning,
                "the PnP header's length at %02Xh, %u units of 16 bytes, runs past the image's "
                "end at 0x%llX",
                pnp::length, units, im.extent);
    if (sum != 0 && !in_bytes)
        finding(r, warning,
                "the PnP header's bytes sum to 0x%02X, not 0: the PnP rules ask for 0, SeaBIOS "
                "ignores it and runs the image all the same",
                sum);
}

}  // namespace

// Walks the chain from the pointer at the image's start, which must already be in the window. Each
// header passes header_at before it is shown.
void show_pnp(source *s, report *r, const image &im)
{
    const unsigned first = word_at(*s, rom::pnp_pointer_at);
    field(r, rom::pnp_pointer_at, "PnP header pointer", format("0x%04X", first).s,
          first == 0 ? "none" : "where the first PnP header is");
    if (first == 0)
        return;
    if (!header_at(s, im, first)) {
        // Without a signature elsewhere this is no more than a note. With a pointer of 0x0140 and
        // the signature at 0x0040, the difference of 0x100 lets off_by_origin name the cause.
        const long long found = signature_in(s, im, first);
        if (found < 0)
            finding(r, note, "no PnP expansion header: no \"$PnP\" at 0x%04X%s", first,
                    first + pnp::size > im.extent ? ", which lies outside the image" : "");
        else
            finding(r, warning,
                    "no PnP expansion header at 0x%04X, where the pointer at 1Ah leads, but a "
                    "\"$PnP\" is at 0x%04llX%s: SeaBIOS takes the ROM for one without a PnP "
                    "header",
                    first, found, off_by_origin(first, found));
        return;
    }
    unsigned seen[max_headers];
    unsigned count = 0;
    unsigned q = first;
    // Gathered over the whole chain: a BEV or BCV in one header is enough, so its absence can be
    // reported only once the chain has ended.
    bool boots = false;
    for (;;) {
        // Recorded before the next pointer is compared, so that a header naming itself counts as a
        // loop.
        seen[count++] = q;
        show_header(s, r, im, q);
        boots = boots || word_at(*s, q + pnp::bev) != 0 || word_at(*s, q + pnp::bcv) != 0;
        const unsigned next = word_at(*s, q + pnp::next);
        if (next == 0) {
            if (!boots)
                finding(r, warning,
                        "the PnP %s at 0x%04X %s neither a BEV nor a BCV: SeaBIOS offers no boot "
                        "entry for the ROM, and calls no code of it to boot",
                        count == 1 ? "header" : "headers from", first,
                        count == 1 ? "gives" : "give");
            return;
        }
        for (unsigned k = 0; k < count; ++k) {
            if (seen[k] != next)
                continue;
            // SeaBIOS gives each header of the chain a boot entry, its BEV or else its BCV.
            if (boots)
                finding(r, error,
                        "the PnP header at 0x%04X names 0x%04X as the next one, which comes "
                        "before it in the chain: the chain loops, and SeaBIOS registers its "
                        "boot entries without end and never boots",
                        q, next);
            else
                finding(r, warning,
                        "the PnP header at 0x%04X names 0x%04X as the next one, which comes "
                        "before it in the chain: the chain loops, which SeaBIOS follows only for "
                        "headers with a BEV or a BCV, and no header of it has one",
                        q, next);
            return;
        }
        if (!header_at(s, im, next)) {
            finding(r, warning,
                    "the PnP header at 0x%04X names 0x%04X as the next one, where there is no "
                    "\"$PnP\": the chain ends there",
                    q, next);
            return;
        }
        // Keeps seen from overflowing. It comes after the tests for the end, a loop and a missing
        // signature, so a chain of exactly 64 headers that ends in 0 draws no warning; it takes a
        // valid 65th.
        if (count == max_headers) {
            finding(r, warning, "more than %u PnP headers: the rest are not checked",
                    max_headers);
            return;
        }
        q = next;
    }
}

}  // namespace check
