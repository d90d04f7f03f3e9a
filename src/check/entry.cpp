// The entry at offset 3, which a BIOS far-calls while it starts up.
#include "internal.h"
#include "rom.h"

namespace check {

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
        finding(r, note, "no jump at the entry: a BIOS runs the code at 0x0003 (%02X) as it is",
                op);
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
