/*
 * Makes ROM images that are sound or broken in one definite way, and keeps beside each the finding
 * and the output lines expected for it. An image starts as an example's assembly source, which is
 * edited as text, assembled by nasm and turned into a ROM by veskan; some rows then patch the
 * finished bytes or join two ROMs. Damage done in the source is in place before veskan writes the
 * size byte and the sum, while damage done afterwards has to have its sum put right by hand unless
 * the sum is the fault. A step that fails reports a test failure and returns an empty string,
 * which the next steps have to expect.
 */
#include "faulty_roms.h"

#include <atomic>
#include <cstring>

#include <sys/stat.h>

#include "harness.h"

// Applies the edits to the example's source in the order given, each to the text the ones before
// it left, and returns the flat binary nasm makes of it. The files in kit.dir carry the example's
// name, so a later call for the same example overwrites them; callers keep the returned bytes, not
// the path.
std::string assemble(const rom_kit &kit, const char *example,
                     std::initializer_list<source_edit> edits)
{
    std::string src = read_file(source_file(std::string("examples/") + example + ".asm"));
    for (const source_edit &e : edits) {
        const size_t at = src.find(e.from);
        // The text must occur exactly once. With no match there is nothing to replace, and with
        // two only the first would change, so a reworded example or too short a search text fails
        // here instead of giving a ROM with another fault. This is why many edits below quote a
        // source line with its comment: a bare "db 0" could match elsewhere.
        if (at == std::string::npos || src.find(e.from, at + 1) != std::string::npos) {
            ADD_FAILURE() << example << ".asm does not hold exactly one \"" << e.from << "\"";
            return "";
        }
        // The new text may be longer, shorter or empty. Labels after it move with it, since nasm
        // works out their addresses from the edited source.
        src.replace(at, strlen(e.from), e.to);
    }
    const std::string base = kit.dir + "/" + example;
    write_file(base + ".asm", src);
    const run_result r = run_in(kit.dir, {"nasm", "-f", "bin", "-o", base + ".com", base + ".asm"});
    if (r.status != 0) {
        ADD_FAILURE() << "nasm failed on the edited " << example << ".asm";
        return "";
    }
    return read_file(base + ".com");
}

// Runs veskan on a flat binary and returns the ROM it writes. The output has a fixed name,
// VESKAN.ROM, so each run gets a directory of its own and cannot read back the result of another.
std::string veskan_rom(const rom_kit &kit, const std::string &flat)
{
    // Atomic, so that threads calling at the same time get different numbers. It counts within one
    // process: a second process using the same kit.dir would begin at veskan-1 again, and mkdir
    // would then report the clash.
    static std::atomic<unsigned> runs{0};
    const std::string at = kit.dir + "/veskan-" + std::to_string(++runs);
    // An empty flat means an earlier step failed; it is tested first, so no directory is made for
    // it. mkdir also fails when the directory exists, which keeps an old VESKAN.ROM from being
    // taken for a new one.
    if (flat.empty() || mkdir(at.c_str(), 0755) != 0) {
        ADD_FAILURE() << "no image to make in " << at;
        return "";
    }
    write_file(at + "/in.com", flat);
    const run_result r = run_in(at, {kit.veskan, "in.com"});
    if (r.status != 0) {
        ADD_FAILURE() << "veskan failed: " << r.out;
        return "";
    }
    return read_file(at + "/VESKAN.ROM");
}

// Sets the last byte so that all the bytes add up to 0 modulo 256. The string must hold at least
// one byte, and whatever the last byte held is lost. It sums the whole string, so it suits a ROM
// of one image, not a file with more behind the image.
void resum(std::string *rom)
{
    unsigned sum = 0;
    // Written as i + 1 < size, since size - 1 would wrap round on an empty string. The cast
    // matters too: where char is signed, a byte of 0x80 or more would count as negative.
    for (size_t i = 0; i + 1 < rom->size(); ++i)
        sum += static_cast<unsigned char>((*rom)[i]);
    // If the other bytes add up to 0x1FE, the remainder is 254 and the byte becomes 2, giving
    // 0x200. The outer modulo turns 256 into 0 when the sum is already right.
    rom->back() = static_cast<char>((256 - sum % 256) % 256);
}

namespace {

std::string example(const rom_kit &kit, const char *name)
{
    return veskan_rom(kit, assemble(kit, name));
}

// The ROM with one byte set, and the sum made right again.
std::string with_byte(std::string rom, size_t at, unsigned value)
{
    // A ROM too short to hold the byte, such as the empty string of a failed build, comes back
    // unchanged. The byte set must not be the last one, because resum overwrites that.
    if (rom.size() > at) {
        rom[at] = static_cast<char>(value);
        resum(&rom);
    }
    return rom;
}

// hello.asm with a PnP expansion header whose checksum is off by off, and a boot entry vector
// that hands the boot back to the BIOS (int 18h): SeaBIOS lists it after the disk, which boots.
std::string hello_pnp(const rom_kit &kit, unsigned off)
{
    // The two edits belong together: the word at 1Ah takes the address of the label pnp, which the
    // second edit defines. That edit puts the header in front of init and repeats the init label
    // it replaced. The header's fields add up to 32 bytes, which its length byte gives as 2 units
    // of 16.
    std::string flat = assemble(
        kit, "hello",
        {{"        dw 0                    ; 1Ah: no PnP expansion header",
          "        dw pnp                  ; 1Ah: PnP expansion header"},
         {"\ninit:\n",
          "\npnp:    db \"$PnP\", 1, 2\n"
          "        dw 0                    ; no next header\n"
          "        db 0, 0                 ; reserved, checksum (set below)\n"
          "        dd 0                    ; device identifier\n"
          "        dw maker, product\n"
          "        db 0, 0, 0, 0           ; device type, indicators\n"
          "        dw 0, 0, bev, 0, 0      ; BCV, DV, BEV, reserved, resources\n"
          "maker:  db \"veskan tests\", 0\n"
          "product: db \"Hello\", 0\n"
          "bev:    int 0x18\n"
          "\ninit:\n"}});
    // Covers the failed build, and makes sure the two pointer bytes at 1Ah and 1Bh can be read.
    if (flat.size() < 0x20)
        return "";
    // The pointer is stored low byte first: 1C 00 reads as 0x001C. The shift binds tighter than
    // the |, so only the high byte is shifted.
    const size_t pnp = static_cast<unsigned char>(flat[0x1A]) |
                       static_cast<size_t>(static_cast<unsigned char>(flat[0x1B])) << 8;
    unsigned sum = 0;
    for (size_t i = 0; i < 32 && pnp + i < flat.size(); ++i)
        sum += static_cast<unsigned char>(flat[pnp + i]);
    // The checksum byte at offset 9 was still 0 in the sum. With a sum of 0x1F0 and off 1 it
    // becomes 256 - 240 + 1 = 17, and the header then adds up to 0x201, the 0x01 that the PnpSum
    // row expects. This has to come before veskan, whose sum over the image covers these bytes.
    flat[pnp + 9] = static_cast<char>((256 - sum % 256 + off) % 256);
    return veskan_rom(kit, flat);
}

// hello.asm with a PnP header of its own making: the header's bytes from "$PnP" on, and the
// pointer at 1Ah, where the source puts them, with the checksum made right over sum_bytes.
std::string hello_with_pnp(const rom_kit &kit, const char *header, const char *pointer,
                           size_t sum_bytes)
{
    // header replaces the init label's line and so must end with that label again, as pnp_source
    // does; pointer replaces the whole line at 1Ah.
    std::string flat =
        assemble(kit, "hello",
                 {{"        dw 0                    ; 1Ah: no PnP expansion header", pointer},
                  {"\ninit:\n", header}});
    if (flat.size() < 0x20)
        return "";
    // The header is found by its signature and not through the pointer at 1Ah, because a row may
    // make that pointer wrong on purpose.
    const size_t at = flat.find("$PnP");
    // sum_bytes is given apart from the header's length byte, as that byte may be the fault: a
    // length of 32 units would mean 512 bytes.
    if (at == std::string::npos || at + sum_bytes > flat.size())
        return "";
    unsigned sum = 0;
    for (size_t i = 0; i < sum_bytes; ++i)
        sum += static_cast<unsigned char>(flat[at + i]);
    // Adds the correction to what the checksum byte already holds, since that value is part of the
    // sum. From 0 and a sum of 0x3F5 it becomes 256 - 245 = 11, and the bytes add up to 0x400.
    // sum_bytes must be above 9 for the byte to be counted.
    flat[at + 9] =
        static_cast<char>((static_cast<unsigned char>(flat[at + 9]) + 256 - sum % 256) % 256);
    return veskan_rom(kit, flat);
}

// A PnP header for hello.asm: its length byte, and the BCV, DV and BEV words.
std::string pnp_source(unsigned length, const char *vectors, const char *next = "0")
{
    // The layout is 32 bytes whatever length says, so a wrong length changes one byte only.
    // vectors must be three words of assembly text and next one, and they may name labels: "pnp"
    // as next makes the header point to itself. The bev label is defined even when no vector uses
    // it, and the text ends with the init label that it replaces in hello.asm.
    return std::string("\npnp:    db \"$PnP\", 1, ") + std::to_string(length) + "\n" +
           "        dw " + next + "                    ; next header\n"
           "        db 0, 0                 ; reserved, checksum (set after)\n"
           "        dd 0                    ; device identifier\n"
           "        dw maker, product\n"
           "        db 0, 0, 0, 0           ; device type, indicators\n"
           "        dw " + vectors + ", 0, 0   ; BCV, DV, BEV, reserved, resources\n"
           "maker:  db \"veskan tests\", 0\n"
           "product: db \"Hello\", 0\n"
           "bev:    int 0x18\n"
           "\ninit:\n";
}

// hello.com filled with data to blocks*512-1 bytes, and veskan's image of it.
std::string hello_filled(const rom_kit &kit, size_t blocks)
{
    // One byte short of whole blocks, as the examples' own padding also ends, so that veskan's
    // image comes to exactly that many blocks: 256 * 512 - 1 is 131071 bytes, and the image
    // 131072. blocks * 512 - 1 must not be less than the size of hello.com, or the unsigned
    // subtraction wraps.
    std::string flat = assemble(kit, "hello");
    // A failed build stays empty, so veskan_rom refuses it instead of making an image of filler
    // alone.
    if (!flat.empty())
        flat += pattern_bytes(blocks * 512 - 1 - flat.size(), 7);
    return veskan_rom(kit, flat);
}

// hello.rom's line twice: Bochs' BIOS comes back into the entry once, as measured.
const char *hello_twice()
{
    // Static, because the rows keep the pointer that c_str() gives; it has to stay valid after the
    // call.
    static const std::string line = std::string(hello_rom_line) + hello_rom_line;
    return line.c_str();
}
// pci.rom's line with its first letter overwritten by the ROM.
const char *e1000_written_line()
{
    // The + 1 skips the line's first letter, which Q replaces; the length stays the same. Static
    // for the same reason as in hello_twice.
    static const std::string line = "Q" + std::string(e1000_rom_line + 1);
    return line.c_str();
}

// Only the padding changes, to 2 * 512 - 1 = 1023 bytes, while BLOCKS keeps its value. veskan then
// sets a size byte of 2, and the image length in the PCI data structure stays at 1. The text must
// match the padding line of both first.asm and pci.asm.
const char grow_to_two_blocks_from[] = "        times BLOCKS*512-1-($-$$) db 0";
const char grow_to_two_blocks_to[] = "        times 2*512-1-($-$$) db 0";

}  // namespace

const std::vector<faulty_rom> &faulty_roms()
{
    // Built at the first call and shared from then on, so references to the rows stay valid.
    // Filling the table assembles nothing: each make function does its work when it is called, and
    // again at each further call. The values are given by position, so a field added in the middle
    // of the struct shifts every row; trailing fields may be left out.
    static const std::vector<faulty_rom> rows = {
    // name, how, make, device, finding, runs_plain, plain_line, card, runs_card, card_line,
    // bootable, hangs, bochs_plain, bochs_card, bochs, bochs_bev
    {"Hello", "hello.asm as it is", [](const rom_kit &k) { return example(k, "hello"); }, "",
     "", true, hello_rom_line, "e1000", false, "", true},
    {"HelloPnp", "hello.asm with a PnP header, its checksum right",
     [](const rom_kit &k) { return hello_pnp(k, 0); }, "", "", true, hello_rom_line, "e1000",
     false, "", true},
    // Its BEV is a boot entry after the disk's: only its initialisation runs.
    {"Pnp", "pnp.asm as it is", [](const rom_kit &k) { return example(k, "pnp"); }, "", "",
     true, pnp_init_line, "e1000", false, "", true},
    {"Pci", "pci.asm as it is", [](const rom_kit &k) { return example(k, "pci"); },
     "8086:100E", "note: a BIOS runs image 1 for the card 8086:100E", true, e1000_rom_line,
     "e1000", true, e1000_rom_line, true},
    {"Multi", "first.rom and pci.rom joined, for the second image's card",
     [](const rom_kit &k) { return example(k, "first") + example(k, "pci"); }, "8086:100E",
     "note: a BIOS runs image 2 for the card 8086:100E", true, rtl8139_rom_line, "e1000", true,
     e1000_rom_line, true, false, nullptr, rtl8139_rom_line},

    {"Signature", "pci.rom with 55 AA swapped",
     [](const rom_kit &k) { return with_byte(with_byte(example(k, "pci"), 0, 0xAA), 1, 0x55); },
     "", "error: no 55 AA signature at the file's start", false, "", "e1000", false, "", true},
    {"Sum", "pci.rom with a byte changed after veskan",
     [](const rom_kit &k) {
         std::string rom = example(k, "pci");
         // Adds 1 to the byte before the last and leaves the sum byte as it was, so the image adds
         // up to 0x01. This holds even if the byte goes from 0xFF to 0. resum must not be called
         // here, as it would undo the fault.
         if (rom.size() > 2)
             rom[rom.size() - 2] = static_cast<char>(rom[rom.size() - 2] + 1);
         return rom;
     },
     "", "image 1 at 0x0: error: the 8-bit sum of its 0x200 bytes is 0x01", false, "", "e1000",
     false, "", true, false, "", ""},
    {"SizeByte", "pci.rom with a size byte of 0",
     [](const rom_kit &k) { return with_byte(example(k, "pci"), 2, 0); }, "",
     "image 1 at 0x0: error: the size byte is 0", false, "", "e1000", false, "", true},
    {"PcirPointerOff", "pci.rom with its PCI data pointer 4 bytes on",
     [](const rom_kit &k) { return with_byte(example(k, "pci"), 0x18, 0x20); }, "8086:100E",
     "image 1 at 0x0: error: the PCI data pointer 0x0020 holds no \"PCIR\" (a \"PCIR\" is at "
     "0x001C)",
     true, e1000_rom_line, "e1000", false, "", true},
    {"OrgHundred", "pci.asm assembled with org 0x100",
     [](const rom_kit &k) {
         // Every label comes out 0x100 higher while the bytes stay where they are: the pointer
         // says 0x011C and the structure is at 0x001C. The address the code loads for its message
         // is off by as much.
         return veskan_rom(k, assemble(k, "pci", {{"        org 0\n", "        org 0x100\n"}}));
     },
     "8086:100E",
     "image 1 at 0x0: error: the PCI data pointer 0x011C holds no \"PCIR\" (a \"PCIR\" is at "
     "0x001C, 0x100 bytes before: the source was assembled at org 0x100, a DOS .COM program's "
     "origin",
     true, "", "e1000", false, "", true},
    {"PcirSignature", "pci.rom with \"PCIX\" for \"PCIR\"",
     [](const rom_kit &k) { return with_byte(example(k, "pci"), 0x1F, 'X'); }, "8086:100E",
     "image 1 at 0x0: error: the PCI data pointer 0x001C holds no \"PCIR\"", true, e1000_rom_line,
     "e1000", false, "", true},
    {"Unaligned", "pci.asm with two bytes before its PCI data structure",
     [](const rom_kit &k) {
         // The two bytes move the structure from 0x1C to 0x1E. The pointer names the label and
         // follows it, so only the alignment is wrong.
         return veskan_rom(k, assemble(k, "pci", {{"\npcir:\n", "\n        db 0, 0\npcir:\n"}}));
     },
     "8086:100E",
     "image 1 at 0x0: error: the PCI data structure at 0x001E is not on a 4-byte boundary: "
     "SeaBIOS warns",
     true, e1000_rom_line, "e1000", true, e1000_rom_line, true},
    {"StaleLength", "pci.asm grown to two blocks, its image length left at one",
     [](const rom_kit &k) {
         // This is the last image in the file, so the stale length leads no search for a next
         // image astray; the row after this one has an image behind it.
         return veskan_rom(
             k, assemble(k, "pci", {{grow_to_two_blocks_from, grow_to_two_blocks_to}}));
     },
     "8086:100E",
     "image 1 at 0x0: error: the PCI image length is 1 block, the size byte 2: SeaBIOS runs "
     "this last image all the same",
     true, e1000_rom_line, "e1000", true, e1000_rom_line, true},
    {"StaleLengthHidesNext", "first.asm grown to two blocks, its image length left at one, "
                             "and pci.rom behind it",
     [](const rom_kit &k) {
         // The first image takes 0x400 bytes, so pci.rom begins at 0x400. A BIOS that goes by the
         // image length of 1 block looks at 0x200, finds the inside of the first image and never
         // gets to the one for the card.
         return veskan_rom(k, assemble(k, "first",
                                       {{grow_to_two_blocks_from, grow_to_two_blocks_to}})) +
                example(k, "pci");
     },
     "",
     "image 1 at 0x0: error: the PCI image length is 1 block, the size byte 2: a BIOS looks "
     "for the next image at 0x200, inside this one",
     true, rtl8139_rom_line, "e1000", false, "", true},
    {"Indicator", "first.rom alone: no image carries the last-image indicator",
     [](const rom_kit &k) { return example(k, "first"); }, "10EC:8139",
     "warning: the file ends at 0x200, where the next image would start", true, rtl8139_rom_line,
     "rtl8139", true, rtl8139_rom_line, true},
    {"PnpSum", "hello.asm with a PnP header whose checksum is off by one",
     [](const rom_kit &k) { return hello_pnp(k, 1); }, "",
     "image 1 at 0x0: warning: the PnP header's bytes sum to 0x01, not 0", true, hello_rom_line,
     "e1000", false, "", true},
    {"EntryOutside", "hello.rom whose entry jumps to 0x1000",
     [](const rom_kit &k) {
         std::string rom = example(k, "hello");
         // E9 is a near jump with a 16-bit displacement, 0x0FFA here, low byte first. It counts
         // from the end of the 3-byte instruction at 3, so the target is 6 + 0xFFA = 0x1000,
         // beyond the one block of the image.
         if (rom.size() > 5)
             rom.replace(3, 3, "\xE9\xFA\x0F");
         // With a wrong sum the image would not be run, and the jump is what this row is about.
         resum(&rom);
         return rom;
     },
     "", "image 1 at 0x0: error: the entry's near jump goes to 0x1000, outside the image", true,
     "", "e1000", false, "", false},
    {"WrongCard", "pci.rom checked for the rtl8139 card",
     [](const rom_kit &k) { return example(k, "pci"); }, "10EC:8139",
     "error: no x86 image for the card 10EC:8139", true, e1000_rom_line, "rtl8139", false, "",
     true},
    {"SwappedIds", "pci.asm with its vendor and device IDs byte-swapped",
     [](const rom_kit &k) {
         // Words of the same width replace the IDs, so nothing moves and only the match with the
         // card is lost. The row expects no run for the card under runs_card but gives the line
         // for bochs_card: the two BIOSes differ here.
         return veskan_rom(k, assemble(k, "pci",
                                       {{"dw 0x8086", "dw 0x8680"}, {"dw 0x100E", "dw 0x0E10"}}));
     },
     "8086:100E",
     "error: no x86 image for the card 8086:100E, so a BIOS runs nothing of this ROM for it; "
     "image 1 is for 8680:0E10, the card's IDs with their bytes swapped",
     true, e1000_rom_line, "e1000", false, "", true, false, nullptr, e1000_rom_line},
    {"ChainPastTheEnd", "multi.rom cut short in its second image",
     [](const rom_kit &k) { return (example(k, "first") + example(k, "pci")).substr(0, 0x300); },
     "", "image 2 at 0x200: error: the image is 0x200 bytes long by its header, but the file "
         "holds only 0x100",
     true, rtl8139_rom_line, "e1000", false, "", true},
    {"AnotherRomBehind", "hello.rom with pci.rom behind it, as after two builds raced",
     [](const rom_kit &k) { return example(k, "hello") + example(k, "pci"); }, "",
     "warning: the 0x200 bytes after the last image begin with another image", true,
     hello_rom_line, "e1000", false, "", true},
    {"Blocks256", "hello.com filled to 256 blocks: veskan's size byte wraps to 0",
     [](const rom_kit &k) { return hello_filled(k, 256); }, "",
     "image 1 at 0x0: error: the image is 256 blocks long, more than its size byte can say",
     false, "", "e1000", false, "", true},
    {"JumpUnderTheSizeByte", "hello.asm without the byte for the length before its jump",
     [](const rom_kit &k) {
         // Without that byte the jump's opcode sits at offset 2, where veskan writes the size
         // byte. The entry at 3 then begins with the rest of the jump, read as code.
         return veskan_rom(
             k, assemble(k, "hello",
                         {{"        db 0                    ; length in 512-byte blocks: veskan "
                           "fills it in\n",
                           ""}}));
     },
     "", "image 1 at 0x0: error: no jump at the entry, but the bytes at 0x0003 read as the rest "
         "of a jump to 0x001C whose opcode the size byte took",
     true, hello_rom_line, "e1000", false, "", false, true, hello_twice(), nullptr,
     bochs_does::hangs},
    {"PnpPointerOff", "hello.asm with a PnP header at one place and its pointer 16 bytes on",
     [](const rom_kit &k) {
         // Kept in a named string so that c_str() stays valid during the call. The header is right
         // in itself; the pointer leads to 0x1C + 16 = 0x2C, in the middle of it.
         const std::string header = pnp_source(2, "0, 0, bev");
         return hello_with_pnp(k, header.c_str(),
                               "        dw pnp+16               ; 1Ah: PnP expansion header", 32);
     },
     "", "image 1 at 0x0: warning: no PnP expansion header at 0x002C, where the pointer at 1Ah "
         "leads, but a \"$PnP\" is at 0x001C",
     true, hello_rom_line, "e1000", false, "", true},
    {"PnpWithoutBootVector", "hello.asm with a PnP header that has neither a BEV nor a BCV",
     [](const rom_kit &k) {
         // All three vectors are 0, though the checksum is right, so the missing boot vectors are
         // the one thing to find.
         const std::string header = pnp_source(2, "0, 0, 0");
         return hello_with_pnp(k, header.c_str(),
                               "        dw pnp                  ; 1Ah: PnP expansion header", 32);
     },
     "", "image 1 at 0x0: warning: the PnP header at 0x001C gives neither a BEV nor a BCV", true,
     hello_rom_line, "e1000", false, "", true},
    {"PnpLengthInBytes", "hello.asm with its PnP header's length given as 32, in bytes",
     [](const rom_kit &k) {
         // The length byte counts units of 16 bytes, so 32 means 512 bytes. The checksum is still
         // made over the 32 bytes really laid down.
         const std::string header = pnp_source(32, "0, 0, bev");
         return hello_with_pnp(k, header.c_str(),
                               "        dw pnp                  ; 1Ah: PnP expansion header", 32);
     },
     "", "image 1 at 0x0: warning: the PnP header's length at 05h is 32, 512 bytes", true,
     hello_rom_line, "e1000", false, "", true, false, hello_rom_line, nullptr, bochs_does::boots,
     true},
    // SeaBIOS registers the BEV of a header that is its own next one again and again; Bochs
    // reads the first header only.
    {"PnpNextIsItself", "hello.asm with a PnP header, with a BEV, whose next header is itself",
     [](const rom_kit &k) {
         // The next-header word is the header's own address, 0x001C. Whoever follows the chain
         // until it reads 0 never gets to its end.
         const std::string header = pnp_source(2, "0, 0, bev", "pnp");
         return hello_with_pnp(k, header.c_str(),
                               "        dw pnp                  ; 1Ah: PnP expansion header", 32);
     },
     "", "image 1 at 0x0: error: the PnP header at 0x001C names 0x001C as the next one", true,
     hello_rom_line, "e1000", false, "", false, true, hello_rom_line, nullptr, bochs_does::boots,
     true},
    {"CodeTypeOne", "pci.asm with code type 1",
     [](const rom_kit &k) {
         return veskan_rom(k, assemble(k, "pci", {{"        db 0                    ; code "
                                                   "type: x86 (PC-AT compatible)",
                                                   "        db 1"}}));
     },
     "8086:100E", "error: image 1 is for the card 8086:100E, but its code type is 1", true,
     e1000_rom_line, "e1000", false, "", true, false, nullptr, e1000_rom_line},
    {"DeviceListOnly", "pci.asm as a revision 3 structure for another device, with the card's "
                       "device ID only in its device list",
     [](const rom_kit &k) {
         // The main device ID becomes another one, and the word at 08h gets the list's offset,
         // counted from the start of the structure. Revision 3 gives that word its meaning and
         // makes the structure two words longer, 0x1C bytes instead of 0x18. The list behind it
         // holds the card's ID and ends with a 0 word.
         return veskan_rom(
             k, assemble(k, "pci",
                         {{"        dw 0x100E               ; device: 82540EM, which QEMU calls "
                           "e1000",
                           "        dw 0x10D3"},
                          {"        dw 0                    ; 08h: reserved (revision 3: the "
                           "device list)",
                           "        dw devlist - pcir"},
                          {"        db 0                    ; its revision", "        db 3"},
                          {"        dw 0                    ; reserved\npcir_end:",
                           "        dw 0, 0, 0\npcir_end:\ndevlist: dw 0x100E, 0"}}));
     },
     "8086:100E", "error: only the revision 3 device list of image 1 names the card 8086:100E",
     true, e1000_rom_line, "e1000", false, "", true, false, nullptr, e1000_rom_line},
    {"VendorBytesSwapped", "pci.asm with only its vendor ID's bytes swapped",
     [](const rom_kit &k) {
         return veskan_rom(k, assemble(k, "pci", {{"dw 0x8086", "dw 0x8680"}}));
     },
     "8086:100E",
     "error: no x86 image for the card 8086:100E, so a BIOS runs nothing of this ROM for it; "
     "image 1 is for 8680:100E, the card's vendor ID with its bytes swapped",
     true, e1000_rom_line, "e1000", false, "", true, false, nullptr, e1000_rom_line},
    {"IdsZero", "pci.asm with the IDs 0000:0000",
     [](const rom_kit &k) {
         return veskan_rom(k, assemble(k, "pci", {{"dw 0x8086", "dw 0"}, {"dw 0x100E", "dw 0"}}));
     },
     "", "image 1 at 0x0: warning: the vendor and device IDs are 0000:0000, which no card has",
     true, e1000_rom_line, "e1000", false, "", true, false, nullptr, e1000_rom_line},
    {"NotMadeByVeskan", "hello.com as nasm makes it, before veskan",
     [](const rom_kit &k) { return assemble(k, "hello"); }, "",
     "image 1 at 0x0: error: the size byte is 0: a BIOS runs no image of 0 blocks; the file is "
     "0x5D bytes long, no whole number of blocks",
     false, "", "e1000", false, "", true},
    {"JoinedBeforeVeskan", "first.com and pci.com joined, then made one image by veskan",
     [](const rom_kit &k) { return veskan_rom(k, assemble(k, "first") + assemble(k, "pci")); },
     "", "image 1 at 0x0: error: the PCI image length is 1 block, the size byte 2: a BIOS looks "
         "for the next image at 0x200, inside this one; an image starts at 0x1FF, 1 byte before",
     true, rtl8139_rom_line, "e1000", false, "", true},
    // SeaBIOS reads the structure's fields from the ROM past the image's one block.
    {"PcirIntoTheNextBlock", "pci.rom with its PCI data structure at 1ECh, reaching into a "
                             "second block of the file",
     [](const rom_kit &k) {
         std::string rom = example(k, "pci");
         // The offsets below hold for an image of exactly one block; a failed build, being empty,
         // ends here as well.
         if (rom.size() != 512)
             return std::string();
         const std::string pcir = rom.substr(0x1C, 0x18);
         // The old place is cleared so that the file holds its "PCIR" at the new place only.
         rom.replace(0x1C, 0x18, std::string(0x18, '\0'));
         rom += std::string(512, '\0');
         // 0x1EC + 0x18 = 0x204, so the last 4 bytes of the structure fall into the second block,
         // which must have been added before. 0x1EC is a multiple of 4, so alignment is no second
         // fault.
         rom.replace(0x1EC, 0x18, pcir);
         // The pointer at 18h, low byte first: EC 01 is 0x01EC.
         rom[0x18] = static_cast<char>(0xEC);
         rom[0x19] = 0x01;
         // The first block sums to 0 again through the byte before the structure.
         unsigned sum = 0;
         // Only the first 512 bytes count, since the size byte still says one block. resum would
         // write the byte at 0x3FF, outside that block, and the block's own last byte, 0x1FF, now
         // belongs to the structure.
         for (size_t i = 0; i < 512; ++i)
             sum += static_cast<unsigned char>(rom[i]);
         rom[0x1EB] = static_cast<char>(
             (static_cast<unsigned char>(rom[0x1EB]) + 256 - sum % 256) % 256);
         return rom;
     },
     "8086:100E", "image 1 at 0x0: warning: the PCI data structure at 0x01EC, 0x18 bytes long, "
                  "runs past the image's end at 0x200: SeaBIOS reads it from the ROM all the "
                  "same",
     true, e1000_rom_line, "e1000", true, e1000_rom_line, true},
    // SeaBIOS runs the first block, which sums to 0 by itself.
    {"OneBlockThenZeros", "hello.rom and 128 KiB of zeros behind it: 257 blocks, size byte 1",
     [](const rom_kit &k) { return example(k, "hello") + std::string(0x20000, '\0'); }, "",
     "note: 0x20000 bytes after the last image, from 0x200 to the end", true, hello_rom_line,
     "e1000", false, "", true, false, "", "", bochs_does::refuses},
    {"Blocks257", "hello.com filled to 257 blocks: veskan's size byte wraps to 1",
     [](const rom_kit &k) { return hello_filled(k, 257); }, "",
     "image 1 at 0x0: error: the image is 257 blocks long, more than its size byte can say",
     false, "", "e1000", false, "", true, false, "", "", bochs_does::refuses},
    // A near return takes the far call's offset alone and returns into the BIOS's code
    // elsewhere; the checker does not run the code.
    {"NearReturn", "hello.asm with ret for its retf",
     [](const rom_kit &k) {
         return veskan_rom(k, assemble(k, "hello", {{"        retf\n", "        ret\n"}}));
     },
     "", "", true, hello_rom_line, "e1000", false, "", false, true, hello_rom_line, nullptr,
     bochs_does::hangs},
    // SeaBIOS runs a ROM where it can write to it, Bochs where it cannot; the checker sees no
    // code run.
    {"WritesIntoItself", "pci.asm writing Q over the P of its message before it sends it",
     [](const rom_kit &k) {
         // The write has to come before the message is sent. The padding in pci.asm is worked out
         // from the code's length and shrinks by the added instruction, so the image stays at one
         // block.
         return veskan_rom(k, assemble(k, "pci", {{"        mov si, message\n",
                                                   "        mov byte [message], 'Q'\n"
                                                   "        mov si, message\n"}}));
     },
     "8086:100E", "note: a BIOS runs image 1 for the card 8086:100E", true, e1000_written_line(),
     "e1000", true, e1000_written_line(), true, false, e1000_rom_line, e1000_rom_line},
    };
    return rows;
}

// GoogleTest finds this through the argument's type and prints the row's name for a test parameter
// instead of its raw bytes. It therefore has to stay outside the unnamed namespace, in the
// namespace of faulty_rom.
void PrintTo(const faulty_rom &c, std::ostream *os)
{
    *os << c.name;
}
