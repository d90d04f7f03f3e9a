// The system layer for DOS, on the runtime in ../dos (see its README.md): the file services of
// files.h, then veskan's console protocol of console.h.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "dos/dos.h"
#include "files.h"

namespace {

// The whole program, buffers and stack included, lives in one 64 KiB segment. What a run
// prints before its files are open is shorter than the console's buffer, so none of it has
// reached the console's file when the checks on the open files park the console; beyond that
// it only saves calls.
struct {
    char input[size_t{16} * 1024];
    char output[size_t{16} * 1024];
    char console[512];
} buffers;

// Everything else the layer keeps between its calls.
struct {
    // Standard output as it was before the console was dropped: perhaps the shell's handle of
    // VESKAN.ROM, through which alone the image can then be written.
    int console_copy = -1;
    // A VESKAN.ROM that this run made is never the console's file, whatever it looks like.
    int created_fd = -1;
} state;

bool is_device(int fd)
{
    const int info = dos_device_info(fd);
    return info >= 0 && (info & dos_is_device) != 0;
}

// A closed standard handle would be the next one that DOS hands out, and console output would
// then land in a file of the run. It gets NUL, opened for reading only, where writes fail: DOS
// hands out the lowest free handle, fd itself, as those below it are open by now.
bool park(int fd)
{
    return dos_device_info(fd) >= 0 || dos_open("NUL", dos_read_only) == fd;
}

// What tells one file on disk from another, as far as DOS tells it. Where DOS keeps a system
// file table (SFT) that names the file behind a handle, as FreeDOS does, it is the directory
// entry: its drive, the directory's sector and the entry's index there, and its 8.3 name. Where
// DOS keeps no table, as DOSBox, whose files are the host's, it is the size and the date and
// time stamps, which are current there for every handle.
struct file_id {
    uint8_t drive;
    uint32_t sector;
    uint8_t index;
    char name[11];
    // As the handle knows them: after `> VESKAN.ROM` the shell's handle and a new one differ.
    uint16_t cluster;
    uint32_t size;
    uint16_t date;
    uint16_t time;
};

// How a handle's file was told.
enum told_by {
    by_entry,   // its SFT entry, which matches what DOS says of the handle
    by_stamps,  // DOS keeps no SFT: its size and stamps alone
    not_told,   // an SFT whose entry does not match the handle, or a handle DOS says nothing of
};

// The SFT entries of DOS 3.x are 35h bytes, those of 4.0 and later 3Bh; both start alike up to
// the directory sector, a word at 1Dh in 3.x and a double word at 1Bh later.
constexpr uint16_t sft_size_3 = 0x35;
constexpr uint16_t sft_size_4 = 0x3b;
struct sft_entry {
    uint8_t bytes[sft_size_4];
    uint16_t u16(unsigned at) const
    {
        return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
    }
    uint32_t u32(unsigned at) const { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }
};

// The layout is that of the DOS that runs, not of the version it reports: FreeDOS with
// VERSION=3.31 in CONFIG.SYS reports 3.31 and keeps the entries of DOS 4 and later.
uint16_t sft_entry_size()
{
    return dos_true_major_version() >= 4 ? sft_size_4 : sft_size_3;
}

uint32_t linear(uint16_t segment, uint16_t offset)
{
    return static_cast<uint32_t>(segment) * 16 + offset;
}

enum sft_lookup { sft_found, sft_missing, sft_not_kept };

// The handle's SFT entry: its index in the job file table (whose far pointer and size are in the
// PSP at 34h and 32h), then the tables that the list of lists chains from offset 4 on. A table
// whose entries run into the next one is no table: DOSBox chains two tables that claim 100
// entries each, 404 bytes apart, and leaves them empty.
sft_lookup find_sft(int fd, uint16_t size, sft_entry *e)
{
    const auto *jft_size = reinterpret_cast<const volatile uint16_t *>(0x32);
    const auto *jft = reinterpret_cast<const volatile uint16_t *>(0x34);
    if (fd < 0 || fd >= *jft_size)
        return sft_missing;
    uint8_t index = 0xff;
    dos_far_copy(jft[1], static_cast<uint16_t>(jft[0] + fd), &index, 1);
    if (index == 0xff)
        return sft_missing;
    uint16_t lol_seg = 0;
    uint16_t lol_off = 0;
    dos_list_of_lists(&lol_seg, &lol_off);
    uint16_t link[3];  // the far pointer to a table, or to the next one, and its entry count
    dos_far_copy(lol_seg, static_cast<uint16_t>(lol_off + 4), link, 4);
    unsigned left = index;
    // Few tables are chained: a loop in a damaged chain ends all the same.
    for (int tables = 0; tables < 64 && link[0] != 0xffff; ++tables) {
        const uint16_t seg = link[1];
        const uint16_t off = link[0];
        dos_far_copy(seg, off, link, sizeof link);
        const uint32_t from = linear(seg, off);
        const uint32_t next = linear(link[1], link[0]);
        if (link[0] != 0xffff && next >= from && next < from + 6 + uint32_t{link[2]} * size)
            return sft_not_kept;
        if (left < link[2]) {
            *e = {};
            dos_far_copy(seg, static_cast<uint16_t>(off + 6 + left * size), e->bytes, size);
            return sft_found;
        }
        left -= link[2];
    }
    return sft_missing;
}

// The 8.3 name of the file that name leads to, blank-padded as in a directory entry, from the
// last part of its canonical form, cut to 8.3 as DOS cuts it; false where DOS cannot spell it.
bool entry_name(const char *name, char (*fcb)[11])
{
    char full[128] = {};
    if (!dos_truename(name, &full))
        return false;
    full[sizeof full - 1] = '\0';
    const char *last = full;
    for (const char *p = full; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':')
            last = p + 1;
    }
    memset(*fcb, ' ', sizeof *fcb);
    size_t n = 0;
    for (; *last != '\0' && *last != '.'; ++last) {
        if (n < 8)
            (*fcb)[n++] = *last;
    }
    if (*last == '.')
        ++last;
    for (size_t ext = 8; *last != '\0' && ext < sizeof *fcb; ++last)
        (*fcb)[ext++] = *last;
    return n > 0;
}

constexpr uint16_t sft_remote = 0x8000;
constexpr uint16_t sft_drive = 0x3f;

// The size through a seek to the end, with the handle's position left where it was.
bool size_of(int fd, uint32_t *size)
{
    uint32_t here = 0;
    uint32_t back = 0;
    return dos_seek(fd, 0, dos_from_here, &here) && dos_seek(fd, 0, SEEK_END, size) &&
           dos_seek(fd, here, dos_from_start, &back);
}

// A file on disk; name, where given, is the name that the handle was opened by. An SFT entry
// counts only where it is in use and holds what DOS says of the handle itself: its device
// information word, size, date and time, and where the name is known, that name. An entry read
// with the wrong layout, or a table of another kind, then tells nothing, rather than a wrong file.
told_by identify(int fd, const char *name, file_id *id)
{
    const int info = dos_device_info(fd);
    *id = {};
    if (info < 0 || (info & (dos_is_device | sft_remote)) != 0 || !size_of(fd, &id->size) ||
        !dos_file_stamp(fd, &id->date, &id->time))
        return not_told;
    id->drive = static_cast<uint8_t>(info & sft_drive);
    const uint16_t layout = sft_entry_size();
    sft_entry e{};
    const sft_lookup found = find_sft(fd, layout, &e);
    if (found == sft_not_kept)
        return by_stamps;
    const auto flags = static_cast<uint16_t>(info);
    if (found != sft_found || e.u16(0x00) == 0 || e.u16(0x05) != flags ||
        e.u32(0x11) != id->size || e.u16(0x0f) != id->date || e.u16(0x0d) != id->time)
        return not_told;
    memcpy(id->name, e.bytes + 0x20, sizeof id->name);
    char named[11];
    if (name != nullptr &&
        (!entry_name(name, &named) || memcmp(named, id->name, sizeof named) != 0))
        return not_told;
    id->sector = layout == sft_size_4 ? e.u32(0x1b) : e.u16(0x1d);
    id->index = e.bytes[0x1f];
    id->cluster = e.u16(0x0b);
    return by_entry;
}

// One directory entry, or one file of one size and time stamp. The drive is left out: two drive
// letters may lead to one disk, and under DOSBox to one host folder (a second mount).
bool same_id(const file_id &a, const file_id &b, told_by how)
{
    if (how == by_entry)
        return a.sector == b.sector && a.index == b.index &&
               memcmp(a.name, b.name, sizeof a.name) == 0;
    return a.size == b.size && a.date == b.date && a.time == b.time;
}

bool on_disk(int fd)
{
    const int info = dos_device_info(fd);
    return info >= 0 && (info & dos_is_device) == 0;
}

// Two files on disk that cannot both be told by the same means count as one: a console lost or a
// run refused costs less than a file spoiled. A device is never a file on disk.
bool maybe_same(int a, const char *aname, int b, const char *bname)
{
    if (!on_disk(a) || !on_disk(b))
        return false;
    file_id ia{};
    file_id ib{};
    const told_by ta = identify(a, aname, &ia);
    const told_by tb = identify(b, bname, &ib);
    return ta != tb || ta == not_told || same_id(ia, ib, ta);
}

// The two handles, both just opened by this run by the names given, name one directory entry,
// or cannot be told apart, where DOS keeps a table. Another drive letter may lead to the same
// disk, so the drive is left out: the entry's place, name, first cluster, size and stamps all
// alike are one file, or a copy of a whole disk. Where DOS keeps none (DOSBox), the names decide.
bool same_entry(int a, const char *aname, int b, const char *bname)
{
    if (!on_disk(a) || !on_disk(b))
        return false;
    file_id ia{};
    file_id ib{};
    const told_by ta = identify(a, aname, &ia);
    const told_by tb = identify(b, bname, &ib);
    if (ta == by_stamps && tb == by_stamps)
        return false;
    if (ta != by_entry || tb != by_entry)
        return true;
    return same_id(ia, ib, by_entry) && ia.cluster == ib.cluster && ia.size == ib.size &&
           ia.date == ib.date && ia.time == ib.time;
}

// What the named file, opened for reading as probe, says of the console's handle: the console's
// handle where DOS's file table names the two as one directory entry on one drive, -2 where
// either cannot be told, and -1 otherwise. Two files alike only in size and stamps (DOSBox) may
// be two: the image then goes through a handle of the name's own, and only the transcript is
// lost.
constexpr int not_console = -1;
constexpr int console_unclear = -2;
int console_handle_for(int probe, const char *name)
{
    const int console = state.console_copy >= 0 ? state.console_copy : fileno(stdout);
    if (!on_disk(console) || !on_disk(probe))
        return not_console;
    file_id ic{};
    file_id ip{};
    const told_by tc = identify(console, nullptr, &ic);
    const told_by tp = identify(probe, name, &ip);
    if (tc != tp || tc == not_told)
        return console_unclear;
    return tc == by_entry && ic.drive == ip.drive && same_id(ic, ip, tc) ? console : not_console;
}

// The BIOS keeps the keys that wait as words, the character in the low byte, in a ring in its
// data area at 40h: its head and tail offsets at 1Ah and 1Ch, its bounds at 80h and 82h, which
// BIOSes older than the AT leave unset for the ring at 1Eh to 3Eh.
constexpr uint16_t bios_data = 0x40;
constexpr uint16_t ctrl_c = 3;
struct key_ring {
    uint16_t start;
    uint16_t end;
};

uint16_t next_key(key_ring ring, uint16_t at)
{
    return static_cast<uint16_t>(at + 2 == ring.end ? ring.start : at + 2);
}

bool in_ring(key_ring ring, uint16_t at)
{
    return at >= ring.start && at < ring.end && ((at - ring.start) & 1) == 0;
}

// Takes the first Ctrl+C out of the BIOS's keyboard buffer, wherever it waits there; true if
// there was one. The keys before and after it stay in their order for whatever reads the
// keyboard next: veskan reads none, and they were not typed for it. Ctrl+Break needs none of
// this: the BIOS empties the buffer for it, and DOS then sees it first.
bool take_ctrl_c()
{
    key_ring ring{};
    dos_far_copy(bios_data, 0x80, &ring, sizeof ring);
    if (ring.start >= ring.end || ring.end - ring.start > 256 || ((ring.start | ring.end) & 1) != 0)
        ring = {0x1e, 0x3e};
    bool taken = false;
    const uint32_t flags = dos_interrupts_off();
    uint16_t ends[2] = {};  // the head and the tail
    dos_far_copy(bios_data, 0x1a, ends, sizeof ends);
    if (in_ring(ring, ends[0]) && in_ring(ring, ends[1])) {
        uint16_t at = ends[0];
        uint16_t key = 0;
        for (; at != ends[1]; at = next_key(ring, at)) {
            dos_far_copy(bios_data, at, &key, sizeof key);
            if ((key & 0xff) == ctrl_c)
                break;
        }
        taken = at != ends[1];
        // The keys behind it move up by one, and the tail with them.
        for (uint16_t from = next_key(ring, at); taken && from != ends[1];
             at = from, from = next_key(ring, from)) {
            dos_far_copy(bios_data, from, &key, sizeof key);
            dos_far_store(bios_data, at, &key, sizeof key);
        }
        if (taken)
            dos_far_store(bios_data, 0x1c, &at, sizeof at);
    }
    dos_interrupts_restore(flags);
    return taken;
}

}  // namespace

// DOS has no pipe that could end a program that writes to it.
bool catch_stop_signals()
{
    dos_set_vector(0x23, dos_break_handler);
    return true;
}

// DOS looks for Ctrl+C in the middle of its calls only with BREAK ON, or in its character
// functions: this is one of those, once a block, so that Ctrl+C ends the run whatever BREAK
// says and wherever the console goes. DOS looks only at the first key that waits, so a Ctrl+C
// behind a key typed ahead is taken from the BIOS's buffer here.
bool stop_requested()
{
    dos_check_keyboard();
    if (dos_break == 0 && take_ctrl_c())
        dos_break = 1;
    return dos_break != 0;
}

// DOS opens no directory as a file.
FILE *open_input_file(const char *name)
{
    const int fd = dos_open(name, dos_read_only);
    if (fd < 0)
        return nullptr;
    FILE *f1 = fdopen(fd, "rb");
    if (f1 == nullptr) {
        dos_close(fd);
        return nullptr;
    }
    setvbuf(f1, buffers.input, _IOFBF, sizeof buffers.input);
    return f1;
}

// A character device has no size, and reading one may never end: CON waits for the keyboard,
// and some NULs deliver zeros forever. Every one of them is refused, NUL included.
bool measurable(FILE *stream)
{
    return on_disk(fileno(stream));
}

long long tell64(FILE *stream)
{
    return ftello(stream);
}

int seek64(FILE *stream, long long offset, int whence)
{
    return fseeko(stream, offset, whence);
}

// Ctrl+C and Ctrl+Break only set a flag that the block loop reads, and a disk error fails the
// call that met it rather than asking the user; DOS restores both vectors when the program ends.
bool guard_console()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (!park(fd))
            return false;
    }
    catch_stop_signals();
    dos_set_vector(0x24, dos_critical_handler);
    // On a device each progress mark shows as it is made.
    if (!is_device(fileno(stdout)))
        setvbuf(stdout, buffers.console, _IOFBF, sizeof buffers.console);
    return true;
}

// Opened by name for reading, as nothing else DOS has can tell. A name that leads to no file, or
// to a folder, is not the console's file; one that cannot be opened for another reason, such as
// a want of handles, cannot be told apart from it.
bool console_named(const char *name, bool /*output*/)
{
    if (!on_disk(fileno(stdout)))
        return false;
    const int probe = dos_open(name, dos_read_only);
    if (probe < 0) {
        const int attributes = dos_attributes(name);
        if (attributes < 0)
            return attributes != -dos_file_not_found && attributes != -dos_path_not_found &&
                   attributes != -dos_invalid_drive;
        return (attributes & (dos_is_folder | dos_is_label)) == 0;
    }
    const bool same = maybe_same(fileno(stdout), nullptr, probe, name);
    dos_close(probe);
    return same;
}

// Standard output is kept aside first: it may be the shell's handle of VESKAN.ROM. NUL opened
// for reading then takes no writes.
bool drop_console()
{
    fflush(stdout);
    state.console_copy = dos_dup(fileno(stdout));
    const int nul = dos_open("NUL", dos_read_only);
    const bool dropped = state.console_copy >= 0 && nul >= 0 && dos_force_dup(nul, fileno(stdout));
    if (nul >= 0)
        dos_close(nul);
    return dropped;
}

FILE *open_run_input(const char *name)
{
    return open_input_file(name);
}

bool console_writes_into(int fd)
{
    return fd != state.created_fd && maybe_same(fileno(stdout), nullptr, fd, nullptr);
}

bool park_console(int readonly_fd)
{
    return readonly_fd >= 0 && dos_force_dup(readonly_fd, fileno(stdout));
}

// The console's own file, where DOS's file table names it, takes the image only through the
// console's handle, from offset 0: on FreeDOS each handle of a file keeps its own length and
// clusters, and the shell's, closed last, would otherwise undo the image and leave the disk
// damaged. A file that is only alike (DOSBox, whose files are the host's, current for every
// handle) is opened anew, and console_writes_into keeps the console out of it. Where the files
// cannot be told apart, nothing is written through any handle. Otherwise the file
// is created only where opening finds none, and then only as a new one: a file that appeared in
// between is never truncated here.
int open_untruncated(const char *name)
{
    const int probe = dos_open(name, dos_read_only);
    if (probe >= 0) {
        int console = console_handle_for(probe, name);
        if (console >= 0 && state.console_copy < 0)
            console = drop_console() ? state.console_copy : console_unclear;
        dos_close(probe);
        if (console == console_unclear)
            return -1;
        if (console >= 0) {
            state.console_copy = -1;
            return console;
        }
    }
    const int fd = dos_open(name, dos_write_only);
    if (fd >= 0)
        return fd;
    if (fd != -dos_file_not_found)
        return -1;
    state.created_fd = dos_create_new(name);
    return state.created_fd >= 0 ? state.created_fd : -1;
}

// The two names are compared in their canonical form, and where DOS's file table names the
// files, as FreeDOS's does, their directory entries too, whatever names and drives led to them.
// Under DOSBox, whose table is empty, another drive letter for the same folder (a second mount,
// SUBST) spells another name. A name that DOS cannot spell out is taken for the output's:
// refusing loses nothing.
bool same_file(int in, const char *inname, int out, const char *outname)
{
    char in_name[128] = {};
    char out_name[128] = {};
    return !dos_truename(inname, &in_name) || !dos_truename(outname, &out_name) ||
           memcmp(in_name, out_name, sizeof in_name) == 0 ||
           same_entry(in, inname, out, outname);
}

// DOS runs one program at a time; the locks of SHARE are not everywhere.
bool claim_output(int /*fd*/)
{
    return true;
}

// A write of no bytes cuts a DOS file where its pointer stands.
bool truncate_file(int fd)
{
    uint32_t pos = 0;
    return dos_seek(fd, 0, dos_from_start, &pos) && dos_cut(fd);
}

FILE *output_stream(int fd)
{
    FILE *f2 = fdopen(fd, "wb");
    if (f2 != nullptr)
        setvbuf(f2, buffers.output, _IOFBF, sizeof buffers.output);
    return f2;
}

// DOS runs one program at a time: nothing else can cut or write the file during the run.
bool image_intact(int /*fd*/, long long /*length*/, const void * /*start*/, size_t /*count*/)
{
    return true;
}

void close_descriptor(int fd)
{
    dos_close(fd);
}
