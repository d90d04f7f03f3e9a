// veskan-check's core: walks a ROM file's images as a BIOS does and reports each image's fields
// and what is wrong with them. It reads the file once, front to back, into a window of fixed
// size: every pointer in an image is 16-bit, so an image's header, structures and x86 sum range
// all lie within its first 192 KiB, and what lies further is only summed as it streams past, or
// read ahead for the whole file's sum where that decides how long the first image is.
#include "romcheck.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "rom.h"

namespace {

// The PCI data structure, from its own start.
namespace pcir {
constexpr unsigned vendor = 0x04;
constexpr unsigned device = 0x06;
constexpr unsigned device_list = 0x08;  // revision 3; reserved before
constexpr unsigned length = 0x0A;
constexpr unsigned revision = 0x0C;
constexpr unsigned class_code = 0x0D;  // programming interface, subclass, base class
constexpr unsigned image_length = 0x10;
constexpr unsigned code_revision = 0x12;
constexpr unsigned code_type = 0x14;
constexpr unsigned indicator = 0x15;
constexpr unsigned max_runtime = 0x16;  // revision 3; reserved before
constexpr unsigned config_utility = 0x18;  // revision 3
constexpr unsigned clp_entry = 0x1A;  // revision 3
constexpr unsigned size_2x = 0x18;
constexpr unsigned size_3 = 0x1C;
constexpr unsigned last_image = 0x80;
constexpr unsigned x86 = 0;
constexpr unsigned efi = 3;
}  // namespace pcir

// The PnP expansion header, from its own start.
namespace pnp {
constexpr unsigned revision = 0x04;
constexpr unsigned length = 0x05;  // in 16-byte units
constexpr unsigned next = 0x06;
constexpr unsigned checksum = 0x09;
constexpr unsigned device_id = 0x0A;
constexpr unsigned manufacturer = 0x0E;
constexpr unsigned product = 0x10;
constexpr unsigned device_type = 0x12;
constexpr unsigned indicators = 0x15;
constexpr unsigned bcv = 0x16;
constexpr unsigned dv = 0x18;
constexpr unsigned bev = 0x1A;
constexpr unsigned size = 0x20;
// A longer chain is not followed; a loop is caught well before.
constexpr unsigned max_headers = 64;
constexpr unsigned max_string = 256;
}  // namespace pnp

// The EFI image header, from the image's start.
namespace efi {
constexpr unsigned init_size = 0x02;  // 16-bit, in blocks
constexpr unsigned signature = 0x04;  // 00000EF1
constexpr unsigned subsystem = 0x08;
constexpr unsigned machine = 0x0A;
constexpr unsigned compression = 0x0C;
constexpr unsigned image_offset = 0x16;
constexpr unsigned header_size = 0x1A;
constexpr unsigned long efi_signature = 0x0EF1;
}  // namespace efi

// Room for an x86 image of 255 blocks, or for its farthest structure: a device list at a 16-bit
// pointer from a PCI data structure at a 16-bit pointer.
constexpr size_t window_size = 0x30000;
uint8_t window[window_size];

// The file as it is read: window holds the bytes from base, have of them; pos is where the next
// read starts, past the window only once the file's sum was taken ahead; every byte read so far
// is in file_sum.
struct source {
    FILE *in;
    bool (*stop)();
    long long length;
    long long base;
    size_t have;
    long long pos;
    bool failed;
    uint8_t file_sum;
};

bool read_bytes(source *s, uint8_t *dst, size_t n)
{
    if (n == 0)
        return true;
    if (s->failed || (s->stop != nullptr && s->stop()) || fread(dst, 1, n, s->in) != n) {
        s->failed = true;
        return false;
    }
    uint8_t sum = s->file_sum;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + dst[i]);
    s->file_sum = sum;
    s->pos += static_cast<long long>(n);
    return true;
}

// Reads the bytes from pos up to to into buf, size at a time, for file_sum only.
void read_past(source *s, long long to, uint8_t *buf, size_t size)
{
    while (s->pos < to && !s->failed) {
        const long long left = to - s->pos;
        read_bytes(s, buf, left < static_cast<long long>(size) ? static_cast<size_t>(left) : size);
    }
}

long long remaining(const source &s)
{
    return s.length - s.base;
}

// Makes the window hold the bytes up to upto from its base, as far as the file and the window
// go; how many it holds.
size_t ensure(source *s, unsigned long long upto)
{
    const auto left = static_cast<unsigned long long>(remaining(*s));
    const unsigned long long want =
        std::min({upto, left, static_cast<unsigned long long>(window_size)});
    if (want > s->have && read_bytes(s, window + s->have, static_cast<size_t>(want - s->have)))
        s->have = static_cast<size_t>(want);
    return s->have;
}

// Moves the window's base forward to at, keeping what it already holds from there and reading
// whatever lies before it; at may be the end of the file.
void move_to(source *s, long long at)
{
    // The file is read once: what lies before the window is gone, and nothing asks for it.
    if (at < s->base)
        at = s->base;
    const long long keep_from = at - s->base;
    if (keep_from < static_cast<long long>(s->have)) {
        const auto from = static_cast<size_t>(keep_from);
        memmove(window, window + from, s->have - from);
        s->have -= from;
        s->base = at;
        return;
    }
    s->base = at;
    s->have = 0;
    read_past(s, std::min(at, s->length), window, window_size);
}

// The 8-bit sum of the whole file, read to its end while the window keeps the first image's
// head, from which nothing is read after.
uint8_t whole_file_sum(source *s)
{
    static uint8_t rest[0x10000];
    ensure(s, window_size);
    read_past(s, s->length, rest, sizeof rest);
    return s->file_sum;
}

uint8_t sum_of(const uint8_t *p, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + p[i]);
    return sum;
}

// The 8-bit sum of the image's bytes up to end, which may lie past the window: those are summed
// as they stream by, and the window then starts at end, empty.
uint8_t sum_to(source *s, long long end)
{
    if (end <= static_cast<long long>(window_size)) {
        const size_t have = ensure(s, static_cast<unsigned long long>(end));
        return sum_of(window, std::min(have, static_cast<size_t>(end)));
    }
    ensure(s, window_size);
    uint8_t sum = sum_of(window, s->have);
    long long left = end - static_cast<long long>(s->have);
    s->base += static_cast<long long>(s->have);
    s->have = 0;
    while (left > 0 && !s->failed) {
        const size_t n = left < static_cast<long long>(window_size) ? static_cast<size_t>(left)
                                                                       : window_size;
        if (read_bytes(s, window, n))
            sum = static_cast<uint8_t>(sum + sum_of(window, n));
        left -= static_cast<long long>(n);
        s->base += static_cast<long long>(n);
    }
    return sum;
}

unsigned word_at(size_t off)
{
    return window[off] | static_cast<unsigned>(window[off + 1]) << 8;
}

unsigned long dword_at(size_t off)
{
    return word_at(off) | static_cast<unsigned long>(word_at(off + 2)) << 16;
}

enum kind { error, warning, note };

struct report {
    FILE *out;
    const char *name;
    const check_options *opt;
    check_counts *counts;
    const bool *cut_short;  // a read failed or was stopped: nothing more is said of the file
    unsigned image;  // 0 for a finding about the whole file
    long long at;
};

// MinGW-w64's C99 printf (__USE_MINGW_ANSI_STDIO) is GNU's, not Microsoft's.
#if defined(__MINGW32__)
#define PRINTF_LIKE(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define PRINTF_LIKE(f, a)
#endif

// printf's own format checks apply to every call, which a parameter pack would lose.
void finding(report *r, kind k, const char *fmt, ...) PRINTF_LIKE(3, 4);  // NOLINT(cert-dcl50-cpp)
void finding(report *r, kind k, const char *fmt, ...)  // NOLINT(cert-dcl50-cpp)
{
    if (*r->cut_short)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // clang-tidy 14's analyzer takes ap for uninitialised after va_start; 19's does not.
    vsnprintf(text, sizeof text, fmt, ap);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
    static const char *const kinds[] = {"error", "warning", "note"};
    unsigned *const count[] = {&r->counts->errors, &r->counts->warnings, &r->counts->notes};
    ++*count[k];
    if (r->image == 0)
        fprintf(r->out, "%s: %s: %s\n", r->name, kinds[k], text);
    else
        fprintf(r->out, "%s: image %u at 0x%llX: %s: %s\n", r->name, r->image, r->at, kinds[k],
                text);
}

struct text {
    char s[160];
};

text format(const char *fmt, ...) PRINTF_LIKE(1, 2);  // NOLINT(cert-dcl50-cpp): as finding
text format(const char *fmt, ...)  // NOLINT(cert-dcl50-cpp)
{
    text t{};
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t.s, sizeof t.s, fmt, ap);  // NOLINT(clang-analyzer-valist.Uninitialized): as above
    va_end(ap);
    return t;
}

// One field: its offset in the image, its name, its value and what the value means.
void field(const report &r, unsigned long off, const char *name, const char *value,
           const char *meaning)
{
    if (!r.opt->quiet && !*r.cut_short)
        fprintf(r.out, "  %04lX  %-22s %-12s %s\n", off, name, value, meaning);
}

const char *plural(unsigned long long n, const char *one, const char *many)
{
    return n == 1 ? one : many;
}

const char *code_type_name(unsigned type)
{
    switch (type) {
    case 0: return "x86 PC-AT";
    case 1: return "Open Firmware";
    case 2: return "HP PA RISC";
    case 3: return "EFI";
    default: return "unknown code type";
    }
}

const char *class_name(unsigned base, unsigned sub, unsigned prog)
{
    if (base == 0x02 && sub == 0x00)
        return "Ethernet controller";
    if (base == 0x03 && sub == 0x00 && prog == 0x00)
        return "VGA-compatible controller";
    static const char *const names[] = {
        "device built before class codes", "mass storage controller", "network controller",
        "display controller", "multimedia device", "memory controller", "bridge",
        "communication controller", "system peripheral", "input device", "docking station",
        "processor", "serial bus controller", "wireless controller"};
    return base < sizeof names / sizeof names[0] ? names[base] : "other class";
}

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

uint16_t swapped(uint16_t v)
{
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

// What the walk over the images found so far.
struct walk {
    unsigned images = 0;
    unsigned runs = 0;    // the image a BIOS runs for the card
    unsigned listed = 0;  // the first image whose revision 3 device list names the card
    unsigned swapped_ids = 0;
    unsigned first_ids = 0;
    unsigned first_vendor = 0;
    unsigned first_device = 0;
    bool quiet_no_image = false;  // the next image's absence is said already
    bool card_walk_cut = false;   // an image without a PCI data structure ended a card's walk
    bool wrapped = false;  // the first image is longer than its size byte can say
    unsigned refused = 0;  // the image a BIOS skips for its sum
};

// How the walk goes on after an image.
struct step {
    enum { next, last, stop } how;
    long long at;  // next: where the next image starts; last: where this one ends
};

struct image {
    long long at;
    long long avail;  // the file's bytes from at on
    unsigned size;    // the size byte
    bool has_pcir;
    unsigned pointer;  // PCIR pointer
    unsigned code_type;
    unsigned length;  // PCI image length in blocks
    bool last;
    long long extent;  // the image's bytes by its own header
};

// Reads the PCI data structure, if there is one, with the fields it shows.
bool find_pcir(source *s, report *r, walk *w, image *im)
{
    im->pointer = word_at(rom::pcir_pointer_at);
    field(*r, rom::pcir_pointer_at, "PCI data pointer", format("0x%04X", im->pointer).s,
          im->pointer == 0 ? "none: a plain option ROM" : "where the PCI data structure is");
    if (im->pointer == 0) {
        w->card_walk_cut = r->opt->for_device || w->images > 1;
        if (w->card_walk_cut)
            finding(r, error,
                    "no PCI data structure (the pointer at 18h is 0), which a card's ROM needs: a "
                    "BIOS looking for a card's image stops here");
        return false;
    }
    const unsigned p = im->pointer;
    const size_t have = ensure(s, p + pcir::size_2x);
    const bool in_file = have >= p + pcir::size_2x;
    // A size byte of 0 is an error of its own.
    const bool in_size = im->size == 0 || p + pcir::size_2x <= im->size * rom::block_size;
    const bool signed_ = have >= p + 4 && memcmp(window + p, "PCIR", 4) == 0;
    // An EFI image's size byte is only the low byte of its length.
    const bool efi_type = signed_ && window[p + pcir::code_type] == pcir::efi;
    if (signed_ && in_file && (in_size || efi_type)) {
        im->code_type = window[p + pcir::code_type];
        im->length = word_at(p + pcir::image_length);
        im->last = (window[p + pcir::indicator] & pcir::last_image) != 0;
        return true;
    }
    const char *why = p >= have                         ? "lies past the end of the file"
                      : !signed_                          ? "holds no \"PCIR\""
                      : p >= im->size * rom::block_size ? "lies outside the image"
                                                          : "leaves too little room for the "
                                                            "structure's 24 bytes";
    // A structure moved by an org or a few bytes is usually still there.
    long long found = -1;
    const size_t look = ensure(s, im->size == 0 ? rom::block_size : im->size * rom::block_size);
    for (size_t i = 0; i + 4 <= look && found < 0; ++i)
        if (i != p && memcmp(window + i, "PCIR", 4) == 0)
            found = static_cast<long long>(i);
    const text hint = found >= 0 ? format(" (a \"PCIR\" is at 0x%04llX)", found) : text{};
    w->card_walk_cut = r->opt->for_device || w->images > 1;
    const kind k = w->card_walk_cut ? error : warning;
    finding(r, k, "the PCI data pointer 0x%04X %s%s: %s", p, why, hint.s,
            k == error ? "a BIOS looking for a card's image stops here"
                       : "a plain option ROM, which a BIOS runs only when it is not a card's");
    return false;
}

void show_device_list(source *s, report *r, const image &im, unsigned p, walk *w)
{
    const unsigned list = word_at(p + pcir::device_list);
    if (list == 0) {
        field(*r, p + pcir::device_list, "device list", "0x0000", "none (PCI 3.0)");
        return;
    }
    const unsigned long at = p + list;
    char ids[80] = "";
    size_t used = 0;
    bool ended = false;
    bool names_card = false;
    for (unsigned k = 0; k < 256; ++k) {
        const unsigned long off = at + 2UL * k;
        if (off + 2 > static_cast<unsigned long>(im.extent) || ensure(s, off + 2) < off + 2)
            break;
        const unsigned id = word_at(off);
        if (id == 0) {
            ended = true;
            break;
        }
        names_card = names_card || id == r->opt->device;
        if (used + 8 < sizeof ids)
            used += static_cast<size_t>(snprintf(ids + used, sizeof ids - used, "%s%04X",
                                                 used == 0 ? "" : ",", id));
    }
    field(*r, p + pcir::device_list, "device list", format("0x%04X", list).s,
          format("device IDs at 0x%04lX: %s", at, used == 0 ? "none" : ids).s);
    if (!ended)
        finding(r, warning,
                "the device list at 0x%04lX does not end with 0000 inside the image", at);
    const unsigned vendor = word_at(p + pcir::vendor);
    if (names_card && r->opt->for_device && vendor == r->opt->vendor && w->listed == 0)
        w->listed = r->image;
}

void show_pcir(source *s, report *r, image *im, walk *w)
{
    const unsigned p = im->pointer;
    ensure(s, p + pcir::size_3);
    const unsigned vendor = word_at(p + pcir::vendor);
    const unsigned device = word_at(p + pcir::device);
    const unsigned len = word_at(p + pcir::length);
    const unsigned rev = window[p + pcir::revision];
    const unsigned prog = window[p + pcir::class_code];
    const unsigned sub = window[p + pcir::class_code + 1];
    const unsigned base = window[p + pcir::class_code + 2];
    const unsigned ind = window[p + pcir::indicator];
    const bool rev3 = rev >= 3 && s->have >= p + pcir::size_3 && len >= pcir::size_3;

    field(*r, p, "PCIR signature", "PCIR", "PCI data structure");
    field(*r, p + pcir::vendor, "vendor ID", format("0x%04X", vendor).s, "the card's maker");
    field(*r, p + pcir::device, "device ID", format("0x%04X", device).s, "the card itself");
    if (rev >= 3)
        show_device_list(s, r, *im, p, w);
    else
        field(*r, p + pcir::device_list, "reserved (08h)",
              format("0x%04X", word_at(p + pcir::device_list)).s,
              "PCI 2.x: reserved, once vital product data");
    field(*r, p + pcir::length, "structure length", format("0x%04X", len).s,
          format("%u bytes", len).s);
    field(*r, p + pcir::revision, "structure revision", format("0x%02X", rev).s,
          rev == 0 ? "PCI 2.x" : rev == 3 ? "PCI 3.0" : "unknown revision");
    field(*r, p + pcir::class_code, "class code", format("0x%02X%02X%02X", base, sub, prog).s,
          class_name(base, sub, prog));
    field(*r, p + pcir::image_length, "image length", format("0x%04X", im->length).s,
          format("%u %s, 0x%lX bytes: the next image's offset", im->length,
                 plural(im->length, "block", "blocks"), im->length * 512UL)
              .s);
    field(*r, p + pcir::code_revision, "code revision",
          format("0x%04X", word_at(p + pcir::code_revision)).s, "of the code and data");
    field(*r, p + pcir::code_type, "code type", format("0x%02X", im->code_type).s,
          code_type_name(im->code_type));
    field(*r, p + pcir::indicator, "indicator", format("0x%02X", ind).s,
          im->last ? "last image" : "another image follows");
    if (rev3) {
        const unsigned run = word_at(p + pcir::max_runtime);
        field(*r, p + pcir::max_runtime, "max run-time length", format("0x%04X", run).s,
              format("%u %s, 0x%lX bytes", run, plural(run, "block", "blocks"), run * 512UL).s);
        const unsigned config = word_at(p + pcir::config_utility);
        const unsigned clp = word_at(p + pcir::clp_entry);
        field(*r, p + pcir::config_utility, "config utility", format("0x%04X", config).s,
              config == 0 ? "none" : "configuration utility code header");
        field(*r, p + pcir::clp_entry, "CLP entry", format("0x%04X", clp).s,
              clp == 0 ? "none" : "DMTF CLP entry point");
    } else {
        field(*r, p + pcir::max_runtime, "reserved (16h)",
              format("0x%04X", word_at(p + pcir::max_runtime)).s, "PCI 2.x: reserved");
    }

    if (p % 4 != 0)
        finding(r, warning,
                "the PCI data structure at 0x%04X is not on a 4-byte boundary: SeaBIOS warns "
                "(\"Found unaligned PCI rom\") and runs the image all the same",
                p);
    const unsigned need = rev >= 3 ? pcir::size_3 : pcir::size_2x;
    if (len < need)
        finding(r, warning, "the PCI data structure's length is %u bytes, less than the %u of its "
                            "revision's fields", len, need);
    const unsigned whole = len > need ? len : need;
    if (p + whole > im->extent)
        finding(r, warning, "the PCI data structure at 0x%04X, 0x%X bytes long, runs past the "
                            "image's end at 0x%llX", p, whole, im->extent);

    if (w->first_ids == 0) {
        w->first_ids = r->image;
        w->first_vendor = vendor;
        w->first_device = device;
    }
    if (!r->opt->for_device)
        return;
    if (vendor == r->opt->vendor && device == r->opt->device) {
        if (im->code_type == pcir::x86 && w->runs == 0)
            w->runs = r->image;
    } else if (vendor == swapped(r->opt->vendor) && device == swapped(r->opt->device) &&
               w->swapped_ids == 0) {
        w->swapped_ids = r->image;
    }
}

void show_entry(source *s, report *r, const image &im)
{
    ensure(s, rom::entry_at + 3);
    const unsigned op = window[rom::entry_at];
    long long target = -1;
    const char *how = "";
    if (op == 0xEB) {
        target = (rom::entry_at + 2 + static_cast<int8_t>(window[rom::entry_at + 1])) & 0xFFFF;
        how = "short jump";
    } else if (op == 0xE9) {
        target = (rom::entry_at + 3 + word_at(rom::entry_at + 1)) & 0xFFFF;
        how = "near jump";
    }
    if (target < 0) {
        field(*r, rom::entry_at, "entry", format("%02X", op).s, "no jump: runs from 0x0003");
        finding(r, note, "no jump at the entry: a BIOS runs the code at 0x0003 (%02X) as it is",
                op);
        return;
    }
    field(*r, rom::entry_at, "entry", format("0x%04llX", target).s,
          format("%s (%02X) to the initialisation code", how, op).s);
    if (target >= im.extent)
        finding(r, error,
                "the entry's %s goes to 0x%04llX, outside the image's 0x%llX bytes: a BIOS "
                "calls whatever lies there",
                how, target, im.extent);
}

// A string that a PnP header points to, shown as it is, with what cannot be shown escaped.
void show_string(source *s, report *r, const image &im, unsigned long off, const char *name)
{
    const unsigned ptr = word_at(off);
    if (ptr == 0) {
        field(*r, off, name, "0x0000", "none");
        return;
    }
    if (ptr >= im.extent) {
        field(*r, off, name, format("0x%04X", ptr).s, "outside the image");
        finding(r, warning, "the PnP %s pointer 0x%04X lies outside the image", name, ptr);
        return;
    }
    char shown[80];
    size_t used = 0;
    bool ended = false;
    bool cut = false;
    const size_t avail = ensure(s, ptr + pnp::max_string);
    const auto end = static_cast<size_t>(std::min(im.extent, static_cast<long long>(avail)));
    size_t i = ptr;
    for (; i < end && i < ptr + pnp::max_string; ++i) {
        const unsigned c = window[i];
        if (c == 0) {
            ended = true;
            break;
        }
        if (cut)
            continue;
        // Room is kept for one escape and the "..." of a string cut short.
        if (used + 8 > sizeof shown) {
            memcpy(shown + used, "...", 3);
            used += 3;
            cut = true;
        } else if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            shown[used++] = static_cast<char>(c);
        else
            used += static_cast<size_t>(snprintf(shown + used, sizeof shown - used, "\\x%02X", c));
    }
    shown[used] = '\0';
    field(*r, off, name, format("0x%04X", ptr).s, format("\"%s\"", shown).s);
    if (!ended)
        finding(r, warning, "the PnP %s at 0x%04X does not end with a 0 byte %s", name, ptr,
                i == static_cast<size_t>(im.extent) ? "before the image's end"
                                                    : "within 256 bytes");
}

void show_vector(report *r, const image &im, unsigned long off, const char *name,
                 const char *meaning)
{
    const unsigned v = word_at(off);
    field(*r, off, name, format("0x%04X", v).s, v == 0 ? "none" : meaning);
    if (v != 0 && v >= im.extent)
        finding(r, error, "the PnP %s 0x%04X lies outside the image: a BIOS would call code "
                          "beyond it", name, v);
}

bool pnp_at(source *s, const image &im, unsigned q)
{
    return q + pnp::size <= im.extent && ensure(s, q + pnp::size) >= q + pnp::size &&
           memcmp(window + q, "$PnP", 4) == 0;
}

void show_pnp_header(source *s, report *r, const image &im, unsigned q)
{
    const unsigned units = window[q + pnp::length];
    field(*r, q, "PnP signature", "$PnP", "PnP expansion header");
    field(*r, q + pnp::revision, "PnP revision", format("0x%02X", window[q + pnp::revision]).s,
          "of the header's layout");
    field(*r, q + pnp::length, "PnP length", format("0x%02X", units).s,
          format("%u bytes", units * 16).s);
    field(*r, q + pnp::next, "PnP next header", format("0x%04X", word_at(q + pnp::next)).s,
          word_at(q + pnp::next) == 0 ? "none" : "another PnP header");
    // The header's own sum over its length, never past the image or the window.
    unsigned long len = units < 2 ? pnp::size : units * 16UL;
    if (q + len > static_cast<unsigned long>(im.extent))
        len = static_cast<unsigned long>(im.extent) - q;
    ensure(s, q + len);
    const uint8_t sum = sum_of(window + q, len);
    field(*r, q + pnp::checksum, "PnP checksum", format("0x%02X", window[q + pnp::checksum]).s,
          format("the header's bytes sum to 0x%02X", sum).s);
    field(*r, q + pnp::device_id, "PnP device ID",
          format("%02X%02X%02X%02X", window[q + pnp::device_id], window[q + pnp::device_id + 1],
                 window[q + pnp::device_id + 2], window[q + pnp::device_id + 3])
              .s,
          "device identifier");
    show_string(s, r, im, q + pnp::manufacturer, "manufacturer");
    show_string(s, r, im, q + pnp::product, "product name");
    field(*r, q + pnp::device_type, "PnP device type",
          format("%02X%02X%02X", window[q + pnp::device_type], window[q + pnp::device_type + 1],
                 window[q + pnp::device_type + 2])
              .s,
          "base class, subclass, interface");
    field(*r, q + pnp::indicators, "PnP indicators",
          format("0x%02X", window[q + pnp::indicators]).s, "device indicators");
    show_vector(r, im, q + pnp::bcv, "BCV", "boot connection vector");
    show_vector(r, im, q + pnp::dv, "DV", "disconnect vector");
    show_vector(r, im, q + pnp::bev, "BEV", "bootstrap entry vector: a boot menu entry");
    if (units < 2)
        finding(r, warning, "the PnP header's length is %u bytes, less than the 32 of its fields",
                units * 16);
    if (sum != 0)
        finding(r, warning,
                "the PnP header's bytes sum to 0x%02X, not 0: the PnP rules ask for 0, SeaBIOS "
                "ignores it and runs the image all the same",
                sum);
}

void show_pnp(source *s, report *r, const image &im)
{
    const unsigned first = word_at(rom::pnp_pointer_at);
    field(*r, rom::pnp_pointer_at, "PnP header pointer", format("0x%04X", first).s,
          first == 0 ? "none" : "where the first PnP header is");
    if (first == 0) {
        finding(r, note, "no PnP expansion header (the pointer at 1Ah is 0)");
        return;
    }
    if (!pnp_at(s, im, first)) {
        finding(r, note, "no PnP expansion header: no \"$PnP\" at 0x%04X%s", first,
                first + pnp::size > im.extent ? ", which lies outside the image" : "");
        return;
    }
    unsigned seen[pnp::max_headers];
    unsigned count = 0;
    unsigned q = first;
    for (;;) {
        seen[count++] = q;
        show_pnp_header(s, r, im, q);
        const unsigned next = word_at(q + pnp::next);
        if (next == 0)
            return;
        for (unsigned k = 0; k < count; ++k) {
            if (seen[k] == next) {
                finding(r, error,
                        "the PnP header at 0x%04X names 0x%04X as the next one, which comes "
                        "before it in the chain: the chain loops, and a BIOS following it never "
                        "ends",
                        q, next);
                return;
            }
        }
        if (!pnp_at(s, im, next)) {
            finding(r, warning,
                    "the PnP header at 0x%04X names 0x%04X as the next one, where there is no "
                    "\"$PnP\": the chain ends there",
                    q, next);
            return;
        }
        if (count == pnp::max_headers) {
            finding(r, warning, "more than %u PnP headers: the rest are not checked",
                    pnp::max_headers);
            return;
        }
        q = next;
    }
}

void show_efi(source *s, report *r, const image &im)
{
    ensure(s, efi::header_size);
    const unsigned long sig = dword_at(efi::signature);
    const unsigned sub = word_at(efi::subsystem);
    const unsigned machine = word_at(efi::machine);
    const unsigned comp = word_at(efi::compression);
    const unsigned offset = word_at(efi::image_offset);
    field(*r, efi::signature, "EFI signature", format("0x%08lX", sig).s,
          sig == efi::efi_signature ? "EFI image" : "not the EFI signature 0x00000EF1");
    field(*r, efi::subsystem, "EFI subsystem", format("0x%04X", sub).s, subsystem_name(sub));
    field(*r, efi::machine, "EFI machine type", format("0x%04X", machine).s,
          machine_name(machine));
    field(*r, efi::compression, "EFI compression", format("0x%04X", comp).s,
          comp == 0 ? "none" : comp == 1 ? "EFI compression" : "unknown compression");
    field(*r, efi::image_offset, "EFI image offset", format("0x%04X", offset).s,
          "the PE image");
    if (sig != efi::efi_signature)
        finding(r, error, "no EFI signature: 0x%08lX at 04h, not 0x00000EF1, so UEFI does not "
                          "load the image", sig);
    if (offset < efi::header_size || offset >= im.extent)
        finding(r, error, "the EFI image offset 0x%04X lies outside the image's 0x%llX bytes "
                          "after its header", offset, im.extent);
}

// The x86 sum, and the padding note where the last block holds only zeros and the sum byte.
void bad_sum(report *r, long long bytes, uint8_t sum, uint8_t last)
{
    finding(r, error,
            "the 8-bit sum of its 0x%llX bytes is 0x%02X, not 0: a BIOS skips the image (SeaBIOS "
            "says \"Found option rom with bad checksum\" on its debug port); a last byte of "
            "0x%02X would make it 0",
            bytes, sum, static_cast<unsigned>(static_cast<uint8_t>(last - sum)));
}

void check_x86_sum(source *s, report *r, const image &im, walk *w)
{
    if (w->wrapped) {
        // A BIOS sums the size byte's blocks only, which the window holds.
        const size_t part = im.size * static_cast<size_t>(rom::block_size);
        if (part == 0 || sum_of(window, std::min(part, ensure(s, part))) != 0)
            w->refused = r->image;
        return;
    }
    const long long bytes = im.extent;
    const auto n = static_cast<size_t>(bytes);
    if (ensure(s, static_cast<unsigned long long>(bytes)) < n)
        return;
    const uint8_t sum = sum_of(window, n);
    field(*r, 0, "sum", format("0x%02X", sum).s,
          format("8-bit sum of 0x%llX bytes%s", bytes, sum == 0 ? ", 0 as a BIOS needs" : "").s);
    if (sum != 0) {
        bad_sum(r, bytes, sum, window[n - 1]);
        w->refused = r->image;
        return;
    }
    const unsigned blocks = im.size;
    if (blocks < 2)
        return;
    size_t end = n - 1;
    while (end > 0 && window[end - 1] == 0)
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

// The length at offset 2: blocks for an x86 image; an EFI image's 16-bit initialisation size.
bool check_size(source *s, report *r, image *im, walk *w)
{
    const bool x86 = !im->has_pcir || im->code_type == pcir::x86;
    if (im->has_pcir && im->code_type == pcir::efi) {
        const unsigned init = word_at(efi::init_size);
        im->extent = init * static_cast<long long>(rom::block_size);
        field(*r, efi::init_size, "initialisation size", format("0x%04X", init).s,
              format("%u %s, 0x%llX bytes", init, plural(init, "block", "blocks"), im->extent).s);
        if (init > im->length && im->length != 0) {
            finding(r, warning, "the EFI initialisation size, %u blocks, is more than the PCI "
                                "image length, %u %s", init, im->length,
                    plural(im->length, "block", "blocks"));
            im->extent = im->length * static_cast<long long>(rom::block_size);
        }
    } else if (x86) {
        im->extent = im->size * static_cast<long long>(rom::block_size);
        field(*r, rom::size_at, "size", format("0x%02X", im->size).s,
              format("%u %s, 0x%llX bytes", im->size, plural(im->size, "block", "blocks"),
                     im->extent)
                  .s);
        // veskan leaves the size byte of a longer image as its count modulo 256, and the whole
        // file summing to 0.
        const long long blocks = s->length / rom::block_size;
        w->wrapped = r->image == 1 && s->length % rom::block_size == 0 &&
                     blocks > rom::max_size_blocks && blocks % 256 == im->size &&
                     (!im->has_pcir || im->length == blocks) && whole_file_sum(s) == 0;
        if (w->wrapped) {
            im->extent = s->length;
            finding(r, error,
                    "the image is %lld blocks long, more than its size byte can say (at most "
                    "255): the size byte holds %u, the length modulo 256",
                    blocks, im->size);
            return true;
        }
        if (im->size == 0) {
            finding(r, error, "the size byte is 0: a BIOS runs no image of 0 blocks");
            return false;
        }
    } else {
        im->extent = im->length * static_cast<long long>(rom::block_size);
        field(*r, rom::size_at, "size byte", format("0x%02X", im->size).s,
              "not read for this code type");
    }
    if (im->extent > im->avail) {
        finding(r, error,
                "the image is 0x%llX bytes long by its header, but the file holds only 0x%llX "
                "bytes from its start: it runs past the end of the file",
                im->extent, im->avail);
        return false;
    }
    return true;
}

// The image length against the size byte, and where the walk goes on.
step next_step(report *r, const image &im, walk *w)
{
    const long long end = im.at + im.length * static_cast<long long>(rom::block_size);
    if (!im.has_pcir)
        return {r->image == 1 ? step::last : step::stop, im.at + im.extent};
    const bool x86 = im.code_type == pcir::x86;
    if (im.length == 0) {
        finding(r, error, "the PCI image length is 0: a BIOS cannot tell where %s",
                im.last ? "this image ends" : "the next image starts, and stops here");
        // An image of no length has no end for bytes after it.
        return {im.last && im.extent > 0 ? step::last : step::stop, im.at + im.extent};
    }
    // From here on the image length reaches at least to the end of the image's own sum range.
    if (x86 && !w->wrapped && im.length != im.size) {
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
            finding(r, error,
                    "the PCI image length is %lld %s, the size byte %u: a BIOS looks for the "
                    "next image at 0x%llX, %s",
                    blocks, plural(static_cast<unsigned long long>(blocks), "block", "blocks"),
                    im.size, end,
                    blocks < im.size ? "inside this one" : "past this one's end");
            w->quiet_no_image = true;
        }
    }
    if (im.last)
        return {step::last, x86 ? im.at + im.extent : end};
    return {step::next, end};
}

// One image at im->at: its fields, its findings and where the walk goes next.
step check_image(source *s, report *r, image *im, walk *w)
{
    ensure(s, 0x20);
    if (s->have < 3 || window[0] != rom::signature_0 || window[1] != rom::signature_1) {
        if (w->quiet_no_image)
            return {step::stop, 0};
        const char *where = r->image == 1 ? "a BIOS passes over the file"
                                          : "the previous image's length leads here, and a BIOS "
                                            "stops looking";
        if (s->have < 3)
            finding(r, error, "the file ends %zu %s after this image's start, too short for an "
                              "image's signature and size byte: %s",
                    s->have, plural(s->have, "byte", "bytes"), where);
        else
            finding(r, error, "no 55 AA signature, but %02X %02X: %s", window[0], window[1],
                    where);
        return {step::stop, 0};
    }
    ++w->images;
    if (!r->opt->quiet && !s->failed)
        fprintf(r->out, "%s: image %u at 0x%llX\n", r->name, r->image, r->at);
    field(*r, rom::signature_at, "signature", "55AA", "option ROM signature");
    im->size = window[rom::size_at];
    if (s->have < rom::pnp_pointer_at + 2) {
        finding(r, error, "the file ends 0x%zX bytes after this image's start, within its header",
                s->have);
        return {step::stop, 0};
    }
    im->code_type = pcir::x86;
    im->length = 0;
    im->last = true;
    im->has_pcir = find_pcir(s, r, w, im);
    if (!check_size(s, r, im, w))
        return {step::stop, 0};
    if (im->has_pcir)
        show_pcir(s, r, im, w);
    const bool x86 = im->code_type == pcir::x86;
    if (x86)
        show_entry(s, r, *im);
    if (im->has_pcir && im->code_type == pcir::efi)
        show_efi(s, r, *im);
    if (x86)
        show_pnp(s, r, *im);
    const step next = next_step(r, *im, w);
    if (x86) {
        check_x86_sum(s, r, *im, w);
    } else if (im->code_type == pcir::efi) {
        const uint8_t sum = sum_to(s, im->extent);
        field(*r, 0, "sum", format("0x%02X", sum).s,
              format("8-bit sum of the initialisation size's 0x%llX bytes", im->extent).s);
        if (sum != 0)
            finding(r, warning, "the 8-bit sum of the EFI image's 0x%llX bytes is 0x%02X: UEFI "
                                "does not ask for 0, but Debian's iPXE ROMs have it",
                    im->extent, sum);
    }
    return next;
}

// The end of the file: what lies after the last image, and the card's image.
void finish_file(source *s, report *r, walk *w, step last)
{
    r->image = 0;
    if (last.how == step::last && last.at < s->length) {
        move_to(s, last.at);
        ensure(s, 2);
        if (s->have >= 2 && window[0] == rom::signature_0 && window[1] == rom::signature_1)
            finding(r, warning,
                    "the 0x%llX bytes after the last image begin with another image (55 AA at "
                    "0x%llX): a BIOS never reaches it",
                    s->length - last.at, last.at);
        else
            finding(r, note, "0x%llX bytes after the last image, from 0x%llX to the end",
                    s->length - last.at, last.at);
    } else if (last.how != step::stop && last.at > s->length && !w->quiet_no_image) {
        // The next image, or the rest of an EFI last image beyond its initialisation size.
        finding(r, error,
                "image %u's PCI image length leads to 0x%llX, past the end of the file at "
                "0x%llX: %s",
                w->images, last.at, s->length,
                last.how == step::next ? "the chain of images runs past the end"
                                       : "the last image is cut short");
    } else if (last.how == step::next && !w->quiet_no_image) {
        finding(r, warning,
                "the file ends at 0x%llX, where the next image would start, and no image "
                "carries the last-image indicator (bit 7 at PCIR 15h)",
                last.at);
    }
    if (!r->opt->for_device)
        return;
    const unsigned vendor = r->opt->vendor;
    const unsigned device = r->opt->device;
    if (w->runs != 0 && w->runs != w->refused) {
        finding(r, note, "a BIOS runs image %u for the card %04X:%04X", w->runs, vendor, device);
    } else if (w->runs == 0 && w->listed != 0) {
        finding(r, warning,
                "only the revision 3 device list of image %u names the card %04X:%04X: SeaBIOS "
                "does not read that list and runs no image for it",
                w->listed, vendor, device);
    } else if (w->runs != 0 || last.how == step::stop || w->card_walk_cut) {
        // An error of its own says why: the walk ended, or a BIOS skips the card's image.
        finding(r, note, "a BIOS runs no image of this ROM for the card %04X:%04X", vendor,
                device);
    } else {
        const text seen = w->first_ids == 0
                              ? text{}
                              : format("; image %u is for %04X:%04X", w->first_ids,
                                       w->first_vendor, w->first_device);
        const text swap = w->swapped_ids == 0
                              ? text{}
                              : format(", the card's IDs with their bytes swapped");
        finding(r, error, "no x86 image for the card %04X:%04X, so a BIOS runs nothing of this "
                          "ROM for it%s%s",
                vendor, device, seen.s, swap.s);
    }
}

}  // namespace

bool check_rom(FILE *in, long long length, const char *name, const check_options &opt, FILE *out,
               check_counts *counts)
{
    source s{in, opt.stop, length, 0, 0, 0, false, 0};
    report r{out, name, &opt, counts, &s.failed, 0, 0};
    walk w;
    step at{step::next, 0};
    if (length == 0) {
        finding(&r, error, "the file is empty: it holds no image");
    } else {
        while (at.how == step::next && at.at < length && !s.failed) {
            move_to(&s, at.at);
            image im{};
            im.at = at.at;
            im.avail = length - at.at;
            r.image = w.images + 1;
            r.at = at.at;
            at = check_image(&s, &r, &im, &w);
        }
        if (!s.failed)
            finish_file(&s, &r, &w, at);
    }
    if (s.failed)
        return false;
    fprintf(out, "%s: %u %s, %u %s, %u %s, %u %s\n", name, w.images,
            plural(w.images, "image", "images"), counts->errors,
            plural(counts->errors, "error", "errors"), counts->warnings,
            plural(counts->warnings, "warning", "warnings"), counts->notes,
            plural(counts->notes, "note", "notes"));
    return true;
}
