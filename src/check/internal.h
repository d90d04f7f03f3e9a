// What the pieces of veskan-check's core share: the file as it is read (reader.cpp), the report
// (report.cpp) and the walk over the images (walk.cpp), which calls the pieces in turn. Each
// piece holds one section of the man page's FINDINGS, its findings and the fields they are
// about: header.cpp the header and the x86 sum, entry.cpp the entry, pcir.cpp the PCI data
// structure and its image length, pnp.cpp the PnP expansion header, efi.cpp the EFI header,
// walk.cpp the whole file and the chain, and card.cpp the card of --device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "check.h"

namespace check {

// The reader. The file is read once, front to back, into a window of fixed size: every pointer
// in an image is 16-bit, so an image's header, its structures and its x86 sum range lie within
// its first window_size bytes (room for an x86 image of 255 blocks, or for the farthest
// structure: a device list at a 16-bit pointer from a PCI data structure at a 16-bit pointer),
// and what lies further is only summed as it streams past.
constexpr size_t window_size = 0x30000;

// The file as it is read: window holds the bytes from base, have of them; pos is where the next
// read starts, past the window only once the rest of the file was summed ahead. Nothing is read
// past limit, the file's first 16 MiB, which is as far as a BIOS reads a ROM.
struct source {
    FILE *in;
    bool (*stop)();
    long long length;
    long long limit;
    uint8_t *window;
    long long base;
    size_t have;
    long long pos;
    bool failed;  // a read failed or was stopped: nothing more is said of the file
};

source open_source(FILE *in, bool (*stop)(), long long length);
// Makes the window hold the bytes up to upto from its base, as far as the file and the window
// go; how many it holds.
size_t ensure(source *s, unsigned long long upto);
// Moves the window's base forward to at, keeping what it already holds from there and reading
// whatever lies before it; at may be the end of the file.
void move_to(source *s, long long at);
// The 8-bit sum of the whole file, read to its end while the window keeps the first image's
// head, from which nothing is read after.
uint8_t whole_file_sum(source *s);
// The 8-bit sum of the image's bytes up to end, which may lie past the window: those are summed
// as they stream by, and the window then starts at end, empty.
uint8_t sum_to(source *s, long long end);

// A program error, never a finding: the core asked for a byte that the window does not hold.
// It says so and aborts, rather than report on a stale byte.
[[noreturn]] void read_past_the_window(size_t off, size_t n, size_t have);

// The window's bytes, from its base. Only what was read may be asked for.
inline const uint8_t *bytes_at(const source &s, size_t off, size_t n)
{
    if (off > s.have || n > s.have - off)
        read_past_the_window(off, n, s.have);
    return s.window + off;
}
inline unsigned byte_at(const source &s, size_t off)
{
    return *bytes_at(s, off, 1);
}
inline unsigned word_at(const source &s, size_t off)
{
    const uint8_t *p = bytes_at(s, off, 2);
    return p[0] | static_cast<unsigned>(p[1]) << 8;
}
inline unsigned long dword_at(const source &s, size_t off)
{
    return word_at(s, off) | static_cast<unsigned long>(word_at(s, off + 2)) << 16;
}

// The report. A note is worth knowing and needs no change; an outcome is a note on what a
// firmware runs of the ROM, which -q keeps as it keeps errors and warnings.
enum kind { error, warning, note, outcome };

struct report {
    FILE *out;
    const char *name;
    const check_options *opt;
    check_counts *counts;
    const bool *cut_short;  // the source failed: nothing more is said of the file
    unsigned image;  // 0 for a finding about the whole file
    long long at;
    bool open;  // an image's lines are held until it is done (report.cpp)
};

// MinGW-w64's C99 printf (__USE_MINGW_ANSI_STDIO) is GNU's, not Microsoft's.
#if defined(__MINGW32__)
#define PRINTF_LIKE(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define PRINTF_LIKE(f, a)
#endif

// One finding, counted, on a line of its own. printf's own format checks apply to every call,
// which a parameter pack would lose.
void finding(report *r, kind k, const char *fmt, ...) PRINTF_LIKE(3, 4);  // NOLINT(cert-dcl50-cpp)

struct text {
    char s[320];
};
text format(const char *fmt, ...) PRINTF_LIKE(1, 2);  // NOLINT(cert-dcl50-cpp): as finding

// One field: its offset in the image, its name, its value and what the value means.
void field(report *r, unsigned long long off, const char *name, const char *value,
           const char *meaning);
// Starts the report of image r->image at r->at, and ends it: its heading, its fields in the
// order of their offsets, then its findings in the order they were found. Nothing of an image
// whose reading failed is said.
void open_image(report *r);
void close_image(report *r);
// The file's verdict line.
void verdict(const report &r, unsigned images);
const char *plural(unsigned long long n, const char *one, const char *many);
// What a structure found at found, where its pointer says pointer, adds to a finding: that a
// source assembled at org 0x100 put it 0x100 bytes before; "" otherwise.
const char *off_by_origin(long long pointer, long long found);

// The walk.
// What the walk over the images found so far.
struct walk {
    unsigned images = 0;
    unsigned runs = 0;    // the image a BIOS runs for the card
    unsigned listed = 0;  // the first image whose revision 3 device list names the card
    unsigned swapped_ids = 0;  // the first image whose IDs are the card's with bytes swapped
    unsigned swapped_vendor = 0;
    unsigned swapped_device = 0;
    unsigned other_type = 0;  // the first image for the card of a code type a BIOS does not run
    unsigned other_code_type = 0;
    unsigned first_ids = 0;
    unsigned first_vendor = 0;
    unsigned first_device = 0;
    bool quiet_no_image = false;  // the next image's absence is said already, by the one before
    bool card_walk_cut = false;   // an image without a PCI data structure ended a card's walk
    bool wrapped = false;  // the first image is longer than its size byte can say
    unsigned refused = 0;  // the image a BIOS skips for its sum

    // The card's ROM as its other readers read it (readers.cpp). Images from past_bios on are
    // found by a UEFI firmware's 512-byte step alone, where a BIOS and Linux stopped looking.
    bool card = false;  // image 1 has a PCI data structure, or --device names a card
    unsigned past_bios = 0;
    long long rom_end = 0;  // where the last image ends, by its own header
    // Linux sizes the ROM by the PCI image lengths: what it delivers so far, and the image that
    // its size cuts short, where one is.
    bool linux_done = false;
    long long linux_size = 0;
    unsigned linux_last = 0;  // the last image it takes
    const char *linux_stop = "";  // why it stops, at the image linux_stop_at
    unsigned linux_stop_at = 0;
    // Kernels before those checks of the PCI data structure (6.1.176, where 6.1.195 has them)
    // read on past an unaligned or short structure, and read a cut one past the ROM's end.
    bool linux_older_done = false;
    long long linux_older_size = 0;
    unsigned linux_older_past = 0;  // the image whose structure they read past the end
    unsigned linux_cut = 0;
    long long linux_cut_end = 0;
    bool linux_cut_sum_fails = false;
    // A UEFI firmware: whether its walk goes on, where it ended and why, and the EFI images it
    // loads.
    bool uefi_done = false;
    unsigned uefi_end = 0;
    const char *uefi_end_why = "";
    unsigned efi_images = 0;
    unsigned other_machine = 0;  // of them, the images for other machines than x64
    unsigned unread = 0;         // and those that veskan-check cannot read
    unsigned crash = 0;          // the first image that OVMF starts and crashes on
    // The images it loads, the first max_listed of them by number, and the first of them that
    // only its 512-byte step finds.
    static constexpr unsigned max_listed = 8;
    unsigned loaded = 0;
    unsigned loaded_image[max_listed] = {};
    unsigned first_stepped = 0;
    long long first_stepped_at = 0;
    unsigned stepped = 0;  // the images it loads from first_stepped on
};

// How the walk goes on after an image. missing: no image starts at at, where the last one's
// length leads.
struct step {
    enum { next, last, stop, missing } how;
    long long at;  // next: where the next image starts; last: where this one ends
};

struct image {
    unsigned number;
    long long at;
    long long avail;  // the file's bytes from at on
    unsigned size;    // the size byte
    bool has_pcir;
    bool pcir_cut;  // a "PCIR" at the pointer, its structure cut by the end of the file
    unsigned pointer;  // PCIR pointer
    unsigned code_type;
    unsigned length;  // PCI image length in blocks
    bool last;
    long long extent;  // the image's bytes by its own header
};

// The header and the x86 sum (header.cpp).
// The signature and the header's length; false where the walk ends.
bool check_header(source *s, report *r, walk *w, image *im);
bool check_size(source *s, report *r, image *im, walk *w);
void check_x86_sum(source *s, report *r, const image &im, walk *w);
// The entry (entry.cpp).
void show_entry(source *s, report *r, const image &im);
// The PCI data structure (pcir.cpp).
bool find_pcir(source *s, report *r, walk *w, image *im);
const char *code_type_name(unsigned type);
void show_pcir(source *s, report *r, image *im);
step image_length_step(source *s, report *r, const image &im, walk *w);
// The PnP expansion header (pnp.cpp).
void show_pnp(source *s, report *r, const image &im);
// The EFI header and the PE image in it (efi.cpp): whether a UEFI firmware for x64 machines
// loads the image, skips it as another machine's, skips it as faulty, cannot be told, as for
// a compressed PE image whose headers lie past what veskan-check decompresses, or starts it and
// crashes.
enum efi_verdict { efi_loads, efi_other_machine, efi_faulty, efi_unread, efi_crashes };
efi_verdict show_efi(source *s, report *r, const image &im);
void check_efi_sum(source *s, report *r, const image &im);
// The card's ROM as Linux and a UEFI firmware read it (readers.cpp): each image as it is done,
// the 512-byte step by which a UEFI firmware looks for an image where none was, and what they
// make of the whole ROM.
void read_as_readers(source *s, const image &im, bool for_device, efi_verdict efi, walk *w);
long long uefi_step(source *s, long long from, const walk &w);
void readers_verdict(report *r, const walk &w, long long length);
// The card (card.cpp).
void match_card(const source &s, const report &r, const image &im, walk *w);
void card_verdict(report *r, const walk &w, step last);

}  // namespace check
