// The entry at offset 3, which a BIOS far-calls while it starts up.
#include "internal.h"
#include "rom.h"

namespace check {

namespace {

bool zeros(const source &s, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (byte_at(s, i) != 0)
            return false;
    return true;
}

// A source that puts its jump right after 55 AA leaves no byte for the length, and veskan's
// size byte takes the jump's opcode: the bytes from 3 on are then the jump's displacement,
// followed by the zeros up to the pointers at 18h, and the jump leads past the header into the
// image, as a source's `jmp short init` or `jmp init` does. The target, or -1 where the bytes
// do not read so. Of the option ROMs Debian ships, those that start without a jump have a far
// return at 3 and zeros after it (QEMU's linuxboot.bin, multiboot.bin, pvh.bin), or code with
// no zeros after it (kvmvapic.bin).
long long jump_under_the_size_byte(const source &s, const image &im)
{
    constexpr unsigned far_return = 0xCB;
    if (byte_at(s, rom::entry_at) == far_return)
        return -1;
    const long long short_target =
        rom::size_at + 2 + static_cast<int8_t>(byte_at(s, rom::entry_at));
    if (zeros(s, rom::entry_at + 1, rom::pcir_pointer_at) && short_target >= rom::header_size &&
        short_target < im.extent)
        return short_target;
    const long long near_target = (rom::size_at + 3 + word_at(s, rom::entry_at)) & 0xFFFF;
    if (zeros(s, rom::entry_at + 2, rom::pcir_pointer_at) && near_target >= rom::header_size &&
        near_target < im.extent)
        return near_target;
    return -1;
}

}  // namespace

void show_entry(source *s, report *r, const image &im)
{
    ensure(s, rom::entry_at + 3);
    const unsigned op = byte_at(*s, rom::entry_at);
    long long target = -1;
    const char *how = "";
    if (op == rom::short_jump) {
        target = (rom::entry_at + 2 + static_cast<int8_t>(byte_at(*s, rom::entry_at + 1))) &
                 0xFFFF;
        how = "short jump";
    } else if (op == rom::near_jump) {
        target = (rom::entry_at + 3 + word_at(*s, rom::entry_at + 1)) & 0xFFFF;
        how = "near jump";
    }
    if (target < 0) {
        field(r, rom::entry_at, "entry", format("%02X", op).s, "no jump: runs from 0x0003");
        const long long lost = jump_under_the_size_byte(*s, im);
        if (lost >= 0)
            finding(r, error,
                    "no jump at the entry, but the bytes at 0x0003 read as the rest of a jump to "
                    "0x%04llX whose opcode the size byte took: the source has no byte for the "
                    "length between 55 AA and its jump (db 0x55, 0xAA, 0 leaves it): SeaBIOS and "
                    "Bochs run the displacement as code and hang",
                    lost);
        else
            finding(r, note,
                    "no jump at the entry: a BIOS runs the code at 0x0003 (%02X) as it is", op);
        return;
    }
    field(r, rom::entry_at, "entry", format("0x%04llX", target).s,
          format("%s (%02X) to the initialisation code", how, op).s);
    if (target >= im.extent)
        finding(r, error,
                "the entry's %s goes to 0x%04llX, outside the image's 0x%llX bytes: a BIOS "
                "calls whatever lies there",
                how, target, im.extent);
}

}  // namespace check
