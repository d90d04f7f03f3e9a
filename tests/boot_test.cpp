// The images boot: SeaBIOS, the BIOS that QEMU runs, checks the signature, the length at
// offset 2 and the byte sum of an option ROM, and runs it only when all three are right. From a
// PCI card's ROM it runs the image whose PCI data structure names the card, going from image to
// image by each one's image length. The examples are built by examples/Makefile, as users build
// them. The faulty ROMs of veskan-check's tests boot too, and what SeaBIOS does with each is held
// against the checker's verdict. Bochs' BIOS boots the ROMs of which the manual page and the
// guide say what Bochs does, through tests/run/bochs-boot.sh.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "faulty_roms.h"
#include "harness.h"

namespace {

using boot_test = in_temp_dir;

// The examples' Makefile names each image ../NAME.com, above the run's folder, which under
// DOSBox is the root of its drive: there the examples are made by the veskan built beside these
// tests, and only the rows that run the veskan under test themselves use VESKAN.COM.
const char examples_above[] =
    "the examples' Makefile names each image ../NAME.com, above the run's folder, which is the "
    "root of its drive";

std::string example_maker()
{
    return dos_build() ? VESKAN_EXE : veskan_exe();
}

// Builds the examples with their Makefile into dir/out, leaving the source tree as it is, with
// the veskan-check under test checking each ROM.
run_result make_examples(const std::string &dir, const std::string &veskan,
                         const std::string &sources = source_file("examples"))
{
    const std::vector<std::string> make{"make", "-k", "-C", sources, "OUT=" + dir + "/out",
                                        "VESKAN=" + veskan, "VESKAN_CHECK=" + check_exe()};
    const run_result r = run_in(dir, make);
    // A second make redoes only what failed, such as a run that Wine lost (see wine_lost_it).
    return windows_build() && r.status != 0 ? run_in(dir, make) : r;
}

// A boot sector that ends the run through isa-debug-exit, so QEMU exits with (10h << 1) | 1
// once the BIOS has finished with every option ROM.
std::string exit_boot_sector()
{
    // mov al, 10h; out 0F4h, al; hlt; jmp $-1
    std::string sector("\xb0\x10\xe6\xf4\xf4\xeb\xfd", 7);
    sector.resize(510, '\0');
    return sector + "\x55\xaa";
}
constexpr int guest_exit = (0x10 << 1) | 1;

struct boot_log {
    int status;
    std::string rom;   // what the option ROM wrote to port E9h
    std::string bios;  // SeaBIOS's own debug output on port 402h
};

// Boots with the image as a legacy option ROM (card nullptr) or as the ROM of an emulated PCI
// card, and a disk whose boot sector ends the run; seconds bounds a run that hangs. QEMU takes
// the ROM's own options after its file name, as in "pnp.rom,bootindex=0".
boot_log boot(const std::string &dir, const std::string &image, const char *card, bool vga,
              const char *seconds = "60")
{
    write_file(dir + "/boot.img", exit_boot_sector());
    std::vector<std::string> argv{"timeout", seconds, "qemu-system-x86_64", "-nodefaults",
                                  "-machine", "pc", "-display", "none", "-vga",
                                  vga ? "std" : "none"};
    if (card == nullptr) {
        argv.insert(argv.end(), {"-option-rom", image});
    } else {
        // The card's network peer is only there to keep QEMU from warning about its absence.
        argv.insert(argv.end(), {"-netdev", "user,id=net", "-device",
                                 std::string(card) + ",netdev=net,romfile=" + image});
    }
    argv.insert(argv.end(),
                {"-drive", "file=boot.img,format=raw,if=ide", "-chardev",
                 "file,id=rom,path=rom.log", "-device", "isa-debugcon,iobase=0xe9,chardev=rom",
                 "-chardev", "file,id=bios,path=bios.log", "-device",
                 "isa-debugcon,iobase=0x402,chardev=bios", "-device",
                 "isa-debug-exit,iobase=0xf4,iosize=0x04"});
    const run_result r = run_in(dir, argv);
    return {r.status, read_file(dir + "/rom.log"), read_file(dir + "/bios.log")};
}

// How a row's image is made.
enum class source {
    example,       // a ROM as examples/Makefile builds it
    filled,        // hello.com filled with data to `size` bytes, then veskan
    padded_first,  // multi.rom joined by hand from a first image whose source is one byte
                   // longer: veskan adds a block that its image length does not count
};

struct boot_case {
    const char *name;
    const char *rom;    // source::example: the ROM's file name
    size_t size;        // source::filled: the input's length
    const char *card;   // the QEMU PCI card whose ROM it is; nullptr: loaded with -option-rom
    const char *runs;   // what must reach port E9h: the line of the one image run, or nothing
    source from;
    bool changed;       // the byte before the checksum byte is then changed
    bool vga;           // a VGA BIOS is loaded first and takes 40 KiB of the option ROM area
    bool bad_checksum;  // SeaBIOS must report a bad checksum
};

void PrintTo(const boot_case &c, std::ostream *os)
{
    *os << c.name;
}

const boot_case boot_cases[] = {
    // name, rom, size, card, runs, from, changed, vga, bad_checksum
    {"Hello", "hello.rom", 0, nullptr, hello_rom_line, source::example, false, true, false},
    {"HelloChanged", "hello.rom", 0, nullptr, "", source::example, true, true, true},
    // One block filled to its last spare byte, several blocks, and 150 blocks; the rest of each
    // ROM is data that the code never reaches.
    {"OneFullBlock", nullptr, 511, nullptr, hello_rom_line, source::filled, false, true, false},
    {"OneFullBlockChanged", nullptr, 511, nullptr, "", source::filled, true, true, true},
    {"FiveBlocks", nullptr, 2500, nullptr, hello_rom_line, source::filled, false, true, false},
    {"FiveBlocksChanged", nullptr, 2500, nullptr, "", source::filled, true, true, true},
    {"Blocks150", nullptr, 76500, nullptr, hello_rom_line, source::filled, false, true, false},
    {"Blocks150Changed", nullptr, 76500, nullptr, "", source::filled, true, true, true},
    // The size byte holds the count modulo 256: 255 blocks fit beside no VGA BIOS and run, 256
    // have a size byte of 0 and are passed over without a word, 257 claim one block, whose sum
    // is wrong.
    {"Blocks255", nullptr, 255 * 512 - 1, nullptr, hello_rom_line, source::filled, false, false,
     false},
    {"Blocks256", nullptr, 256 * 512 - 1, nullptr, "", source::filled, false, false, false},
    {"Blocks257", nullptr, 257 * 512 - 1, nullptr, "", source::filled, false, false, true},
    // A PnP ROM's BEV is a boot entry after the disk's, so only its initialisation runs.
    {"Pnp", "pnp.rom", 0, nullptr, pnp_init_line, source::example, false, true, false},
    // PCI expansion ROMs: only the image that names the card runs.
    {"PciOnE1000", "pci.rom", 0, "e1000", e1000_rom_line, source::example, false, true, false},
    {"PciOnRtl8139", "pci.rom", 0, "rtl8139", "", source::example, false, true, false},
    {"MultiOnE1000", "multi.rom", 0, "e1000", e1000_rom_line, source::example, false, true, false},
    {"MultiOnRtl8139", "multi.rom", 0, "rtl8139", rtl8139_rom_line, source::example, false, true,
     false},
    {"MultiChangedOnE1000", "multi.rom", 0, "e1000", "", source::example, true, true, true},
    // The walk ends in the first image's extra block, where no image starts.
    {"MultiPaddedFirstOnE1000", nullptr, 0, "e1000", "", source::padded_first, false, true,
     false},
};

struct boot_table : in_temp_dir, ::testing::WithParamInterface<boot_case> {};

TEST_P(boot_table, SeaBiosRunsWhatItShould)
{
    const boot_case &c = GetParam();
    if (c.from == source::example)
        NOT_ON_DOS(examples_above);
    REQUIRE_TOOL("make");
    REQUIRE_TOOL("nasm");
    REQUIRE_TOOL("qemu-system-x86_64");
    const run_result built = make_examples(dir, example_maker());
    ASSERT_EQ(built.status, 0) << built.out;
    const std::string out = path("out/");

    std::string image;
    switch (c.from) {
    case source::example:
        image = read_file(out + c.rom);
        break;
    case source::filled: {
        const std::string hello = read_file(out + "hello.com");
        ASSERT_LT(hello.size(), c.size);
        write_file(path("in.bin"), hello + pattern_bytes(c.size - hello.size(), 7));
        ASSERT_EQ(veskan_in(dir, {"in.bin"}).status, 0);
        image = read_file(path("VESKAN.ROM"));
        ASSERT_EQ(image.size(), (c.size / 512 + 1) * 512);
        break;
    }
    case source::padded_first: {
        const std::string first = read_file(out + "first.com");
        ASSERT_EQ(first.size() % 512, 511U) << "first.asm no longer ends at 512*K-1 bytes";
        write_file(path("first.com"), first + std::string(1, '\0'));
        ASSERT_EQ(veskan_in(dir, {"first.com"}).status, 0);
        image = read_file(path("VESKAN.ROM"));
        ASSERT_EQ(image.size(), read_file(out + "first.rom").size() + 512);
        image += read_file(out + "pci.rom");
        break;
    }
    }
    if (c.changed)
        image[image.size() - 2] = static_cast<char>(image[image.size() - 2] + 1);
    write_file(path("boot.rom"), image);

    const boot_log log = boot(dir, "boot.rom", c.card, c.vga);
    ASSERT_EQ(log.status, guest_exit) << "QEMU did not reach the boot sector";
    EXPECT_SAME_BYTES(log.rom, c.runs);
    // An image that is not run must be refused for what it holds, not for want of room.
    EXPECT_EQ(log.bios.find("Unable to allocate"), std::string::npos) << log.bios;
    if (c.bad_checksum)
        EXPECT_NE(log.bios.find("Found option rom with bad checksum"), std::string::npos)
            << log.bios;
    else
        EXPECT_EQ(log.bios.find("bad checksum"), std::string::npos) << log.bios;
}

INSTANTIATE_TEST_SUITE_P(images, boot_table, ::testing::ValuesIn(boot_cases),
                         [](const ::testing::TestParamInfo<boot_case> &row) {
                             return std::string(row.param.name);
                         });

// The faulty ROMs of veskan-check's tests, booted as a plain option ROM (-option-rom) and as
// their card's ROM. SeaBIOS must do what each row says, and its deeds must match the checker's
// verdict: a ROM that SeaBIOS refuses where it matters has an error, and a finding about an
// image that SeaBIOS runs wherever it matters says what SeaBIOS does with it.
struct faulty_boot : checker_test, ::testing::WithParamInterface<faulty_rom> {};

// SeaBIOS ran the ROM or not, sending line to port E9h: beside QEMU's own kvmvapic.bin, which
// it always runs, it logs one more "Running option rom" when it runs one of the ROM's images.
void expect_run(const boot_log &log, bool runs, const std::string &line, const char *how)
{
    SCOPED_TRACE(how);
    ASSERT_EQ(log.status, guest_exit) << "QEMU did not reach the boot sector";
    EXPECT_EQ(log.rom, line) << log.bios;
    size_t ran = 0;
    for (size_t at = 0; (at = log.bios.find("Running option rom at ", at)) != std::string::npos;
         ++at)
        ++ran;
    EXPECT_EQ(ran, runs ? 2U : 1U) << log.bios;
    EXPECT_EQ(log.bios.find("Unable to allocate"), std::string::npos) << log.bios;
}

TEST_P(faulty_boot, SeaBiosDoesWhatTheVerdictSays)
{
    const faulty_rom &c = GetParam();
    REQUIRE_TOOL("nasm");
    REQUIRE_TOOL("qemu-system-x86_64");
    const std::string rom = c.make({dir, VESKAN_EXE});
    ASSERT_GE(rom.size(), 0x20U);
    write_file(path("boot.rom"), rom);

    // What SeaBIOS does with the ROM does not depend on the checker under test, so it is booted
    // by the suites of the checker built beside the tests; against another build, the row's
    // measured deeds stand. A ROM whose entry leads out of it is not run: where it would go is
    // anyone's guess.
    const bool boot_here = check_exe() == CHECK_EXE;
    if (boot_here && c.hangs) {
        // Its line, then nothing: timeout ends QEMU with status 124.
        const boot_log hung = boot(dir, "boot.rom", nullptr, false, "10");
        EXPECT_EQ(hung.status, 124) << hung.bios.substr(0, 4000);
        EXPECT_EQ(hung.rom.substr(0, strlen(c.plain_line)), c.plain_line);
    }
    if (boot_here && (c.bootable || !c.runs_plain))
        expect_run(boot(dir, "boot.rom", nullptr, false), c.runs_plain, c.plain_line,
                   "-option-rom");
    if (boot_here && (c.bootable || !c.runs_card))
        expect_run(boot(dir, "boot.rom", c.card, false), c.runs_card, c.card_line, c.card);

    std::vector<std::string> args{"boot.rom"};
    const bool for_card = *c.device != '\0';
    if (for_card)
        args.insert(args.begin(), {"--device", c.device});
    const run_result r = check_in(dir, args);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.out;
    const bool error = r.status == 1;
    std::string finding;
    if (*c.finding != '\0') {
        const size_t at = r.out.find("boot.rom: " + std::string(c.finding));
        ASSERT_NE(at, std::string::npos) << r.out;
        finding = r.out.substr(at, r.out.find('\n', at) - at);
    }
    // The card's ROM matters where the checker was told of the card, or the first image has a
    // PCI data structure, as a card's ROM is built; the plain option ROM where it was not told.
    const size_t pcir = static_cast<unsigned char>(rom[0x18]) |
                        size_t{static_cast<unsigned char>(rom[0x19])} << 8;
    // A ROM whose IDs are 0000:0000 is no card's, whichever card is tried.
    const bool for_some_card =
        pcir + 8 <= rom.size() && rom.compare(pcir + 4, 4, std::string(4, '\0')) != 0;
    const bool card_matters =
        for_card || (pcir + 4 <= rom.size() && rom.compare(pcir, 4, "PCIR") == 0 && for_some_card);
    const bool runs_where_it_matters =
        (for_card || c.runs_plain) && (!card_matters || c.runs_card);
    if (!runs_where_it_matters) {
        EXPECT_TRUE(error) << "SeaBIOS refuses it, and the checker has no error\n" << r.out;
    }
    const bool about_an_image = finding.find(": image ") != std::string::npos &&
                                (finding.find(": error: ") != std::string::npos ||
                                 finding.find(": warning: ") != std::string::npos);
    if (runs_where_it_matters && c.bootable && about_an_image) {
        EXPECT_NE(finding.find("SeaBIOS"), std::string::npos)
            << "SeaBIOS runs it all the same, and the finding does not say so\n"
            << finding;
    }
}

INSTANTIATE_TEST_SUITE_P(roms, faulty_boot, ::testing::ValuesIn(faulty_roms()),
                         [](const ::testing::TestParamInfo<faulty_rom> &row) {
                             return std::string(row.param.name);
                         });

// Bochs 2.7 with its own BIOS and VGA BIOS, Debian's bochs, bochsbios, vgabios and bochs-term.
const char bochs_bios[] = "/usr/share/bochs/BIOS-bochs-latest";
const char bochs_vga_bios[] = "/usr/share/vgabios/vgabios.bin";

// What Bochs cannot boot here without, or "".
std::string bochs_missing()
{
    const char *const tools[] = {"bochs", "script"};
    const auto tool = std::find_if(std::begin(tools), std::end(tools),
                                   [](const char *name) { return !on_path(name); });
    if (tool != std::end(tools))
        return std::string(*tool) + " is not installed";
    const char *const files[] = {bochs_bios, bochs_vga_bios};
    const auto file = std::find_if(std::begin(files), std::end(files),
                                   [](const char *name) { return !exists(name); });
    if (file != std::end(files))
        return std::string(*file) + " is missing (Debian's bochsbios and vgabios)";
    // Its plugins lie below the architecture's folder, such as /usr/lib/x86_64-linux-gnu.
    std::error_code ec;
    const std::filesystem::directory_iterator lib("/usr/lib", ec);
    const bool term = std::any_of(begin(lib), end(lib), [](const auto &arch) {
        return exists(arch.path().string() + "/bochs/plugins/libbx_term_gui.so");
    });
    return term ? "" : "Bochs has no term display here (Debian's bochs-term)";
}
#define REQUIRE_BOCHS()                                                                       \
    do {                                                                                       \
        const std::string why = bochs_missing();                                               \
        if (!why.empty())                                                                      \
            CANNOT_RUN_HERE(why);                                                              \
    } while (0)

const char bochs_boot_sector_line[] = "BOOT-SECTOR\r\n";

struct bochs_log {
    std::string outcome;  // booted, no-bootable-device, stopped or hung; else the script's words
    std::string e9;       // what reached port E9h
    std::string log;      // Bochs' log, with its BIOS's lines
    std::string err;      // its standard error
    std::string status;   // its exit status: 137 when it had to be killed
};

// Boots Bochs with the ROMs as option ROMs ("plain") or the one ROM as an e1000's ("card"),
// in the boot order given ("floppy", "network,floppy"); seconds bounds a hang.
bochs_log bochs_boot(const std::string &dir, const char *how, const char *order,
                     const std::vector<std::string> &roms, const char *seconds = "60")
{
    static std::atomic<unsigned> boots{0};
    const std::string logs = dir + "/bochs-" + std::to_string(++boots);
    std::vector<std::string> argv{"bash", source_file("tests/run/bochs-boot.sh"), logs, how,
                                  order};
    argv.insert(argv.end(), roms.begin(), roms.end());
    run_options opt;
    opt.env = {std::string("VESKAN_BOCHS_TIMEOUT=") + seconds};
    const run_result r = run_in(dir, argv, opt);
    const auto kept = [&logs](const char *name) {
        const std::string file = logs + "/" + name;
        return exists(file) ? read_file(file) : std::string();
    };
    std::string outcome = r.status == 0     ? "booted"
                          : r.status == 1   ? "no-bootable-device"
                          : r.status == 2   ? "stopped"
                          : r.status == 124 ? "hung"
                                            : "status " + std::to_string(r.status) + ": " + r.out;
    return {outcome, kept("e9.log"), kept("bochs.log"), kept("bochs.err"), kept("bochs.status")};
}

// The segments of the boot entries that Bochs' BIOS booted, in order: "0000" for a boot
// sector, the ROM's for a BEV.
std::vector<std::string> bochs_booted(const bochs_log &b)
{
    std::vector<std::string> segments;
    const std::string line = "[BIOS  ] Booting from ";
    for (size_t at = 0; (at = b.log.find(line, at)) != std::string::npos; ++at)
        segments.push_back(b.log.substr(at + line.size(), 4));
    return segments;
}

// Bochs did with the ROM what the row says, sending line to port E9h first.
void expect_bochs(const bochs_log &b, bochs_does does, const std::string &line, const char *how)
{
    SCOPED_TRACE(how);
    switch (does) {
    case bochs_does::boots:
        EXPECT_EQ(b.outcome, "booted") << b.err;
        EXPECT_SAME_BYTES(b.e9, line + bochs_boot_sector_line);
        break;
    case bochs_does::hangs:
        EXPECT_EQ(b.outcome, "hung") << b.err;
        EXPECT_SAME_BYTES(b.e9, line);
        // It ignored the SIGTERM at the bound: timeout had to send SIGKILL.
        EXPECT_EQ(b.status, "137\n");
        break;
    case bochs_does::refuses: {
        EXPECT_EQ(b.outcome, "stopped") << b.err;
        const char *why = *how == 'c' ? "[E1000A] PCI ROM image too large\n"
                                      : "[MEM0  ] ROM: ROM image too large\n";
        EXPECT_NE(b.err.find(why), std::string::npos) << b.err;
        EXPECT_SAME_BYTES(b.e9, line);
        break;
    }
    }
}

std::vector<faulty_rom> bochs_rows()
{
    std::vector<faulty_rom> rows;
    std::copy_if(faulty_roms().begin(), faulty_roms().end(), std::back_inserter(rows),
                 [](const faulty_rom &row) {
                     return row.bochs_plain != nullptr || row.bochs_card != nullptr;
                 });
    return rows;
}

// An option ROM that writes the registers it is handed at each of its entries to port E9h, as
// "INIT AX=F000 ... FL=0046 [ES:DI]=24506E50": with -DPNP a PnP header, with -DBCV and -DBEV
// those vectors in it.
const char registers_source[] = R"(
        bits 16
        org 0
        db 0x55, 0xAA, 0
        jmp short init
        times 0x18-($-$$) db 0
        dw 0
%ifdef PNP
        dw pnp
pnp:    db "$PnP", 1, 2
        dw 0
        db 0, sum
        dd 0
        dw 0, 0
        db 0, 0, 0, 0
%ifdef BCV
        dw bcv
%else
        dw 0
%endif
        dw 0
%ifdef BEV
        dw bev
%else
        dw 0
%endif
        dw 0, 0
%define b(l) (((l)-$$) & 0xFF) + (((l)-$$) >> 8)
%ifdef BCV
 %define bcv_sum b(bcv)
%else
 %define bcv_sum 0
%endif
%ifdef BEV
 %define bev_sum b(bev)
%else
 %define bev_sum 0
%endif
sum     equ (0x100 - ('$'+'P'+'n'+'P' + 1 + 2 + bcv_sum + bev_sum) % 0x100) % 0x100
%else
        dw 0
%endif

; The registers as the BIOS left them, in a frame at SS:BP.
%macro frame 1
        pushf                   ; +24
        push ax                 ; +22
        push bx
        push cx
        push dx
        push si
        push di
        push bp                 ; +10
        push ds
        push es
        push ss                 ; +4
        push cs
        mov ax, sp
        add ax, 24              ; SP at the entry
        push ax                 ; +0
        mov bp, sp
        push cs
        pop ds
        mov si, %1
        call dump
        add sp, 6
        pop es
        pop ds
        pop bp
        pop di
        pop si
        pop dx
        pop cx
        pop bx
        pop ax
        popf
%endmacro

init:   frame init_name
        retf
bcv:    frame bcv_name
        retf
bev:    frame bev_name
        int 0x18

; Writes the name at SI, each register of the frame and the 4 bytes at ES:DI to port E9h.
dump:   cld
        call say
        mov bx, fields
.field: cmp byte [bx], 0xFF
        je .esdi
        mov al, ' '
        out 0xE9, al
        mov al, [bx+1]
        out 0xE9, al
        mov al, [bx+2]
        out 0xE9, al
        mov al, '='
        out 0xE9, al
        mov al, [bx]
        xor ah, ah
        mov si, ax
        mov ax, [bp+si]
        mov cx, 4
        call hex
        add bx, 3
        jmp .field
.esdi:  mov si, esdi_name
        call say
        mov es, [bp+6]
        mov di, [bp+12]
        mov bx, 4
.byte:  mov ah, [es:di]
        mov cx, 2
        call hex
        inc di
        dec bx
        jnz .byte
        mov si, line_end
        jmp say
; The CX digits of AX from its top.
hex:    rol ax, 4
        push ax
        and al, 0x0F
        add al, '0'
        cmp al, '9'
        jbe .digit
        add al, 'A' - '9' - 1
.digit: out 0xE9, al
        pop ax
        loop hex
        ret
say:    lodsb
        test al, al
        jz .end
        out 0xE9, al
        jmp say
.end:   ret

fields: db 22, "AX", 20, "BX", 18, "CX", 16, "DX", 14, "SI", 12, "DI", 10, "BP", 0, "SP"
        db 2, "CS", 8, "DS", 6, "ES", 4, "SS", 24, "FL", 0xFF
init_name: db "INIT", 0
bcv_name: db "BCV", 0
bev_name: db "BEV", 0
esdi_name: db " [ES:DI]=", 0
line_end: db 13, 10, 0
        times 511-($-$$) db 0
)";

// The registers of the line that the ROM above wrote at the entry, by name; "[ES:DI]" is the
// four bytes there in hex. Empty when the entry wrote no line.
std::map<std::string, std::string> registers(const std::string &e9, const std::string &entry)
{
    std::map<std::string, std::string> named;
    const size_t at = e9.find(entry + " ");
    if (at == std::string::npos || (at != 0 && e9[at - 1] != '\n'))
        return named;
    const size_t from = at + entry.size();
    std::istringstream words(e9.substr(from, e9.find('\r', from) - from));
    for (std::string word; words >> word;) {
        const size_t is = word.find('=');
        named[word.substr(0, is)] = word.substr(is + 1);
    }
    return named;
}

// The registers of the guide's table, column Bochs: the same at the initialisation of a plain
// option ROM and of a card's, with a PnP header and without, but for the ROM's segment in CS
// and CX. At the BEV AX is AA55h and ES:DI leads elsewhere; at the BCV DS is the ROM's segment.
// Of a header with both vectors Bochs calls the BCV alone.
TEST_F(boot_test, BochsHandsTheEntriesTheRegistersTheGuideGives)
{
    REQUIRE_TOOL("nasm");
    REQUIRE_BOCHS();
    write_file(path("registers.asm"), registers_source);
    const std::map<std::string, std::string> init{
        {"AX", "F000"}, {"BX", "0000"}, {"DX", "0000"}, {"SI", "0000"}, {"DI", "9B90"},
        {"BP", "FFF2"}, {"SP", "FFEE"}, {"DS", "0000"}, {"ES", "F000"}, {"SS", "0000"},
        {"FL", "0046"}, {"[ES:DI]", "24506E50"}};
    const std::vector<std::string> variants[] = {
        {}, {"-DPNP", "-DBEV"}, {"-DPNP", "-DBCV", "-DBEV"}};
    for (const std::vector<std::string> &defines : variants) {
        std::vector<std::string> nasm{"nasm", "-f", "bin", "-o", "registers.com"};
        nasm.insert(nasm.end(), defines.begin(), defines.end());
        nasm.push_back("registers.asm");
        ASSERT_EQ(run_in(dir, nasm).status, 0);
        const bool with_bcv = defines.size() == 3;
        const std::string rom = veskan_rom({dir, VESKAN_EXE}, read_file(path("registers.com")));
        write_file(path("registers.rom"), rom);
        for (const char *how : {"plain", "card"}) {
            SCOPED_TRACE(std::to_string(defines.size()) + " defines, " + how);
            const bochs_log b = bochs_boot(dir, how, "network,floppy", {"registers.rom"});
            ASSERT_EQ(b.outcome, "booted") << b.err;
            std::map<std::string, std::string> at = registers(b.e9, "INIT");
            ASSERT_FALSE(at.empty()) << b.e9;
            const std::string segment = at["CS"];
            if (*how == 'p') {
                EXPECT_EQ(segment, "D000");
            }
            EXPECT_EQ(at["CX"], segment);
            at.erase("CS");
            at.erase("CX");
            EXPECT_EQ(at, init) << b.e9;
            const std::map<std::string, std::string> bev = registers(b.e9, "BEV");
            const std::map<std::string, std::string> bcv = registers(b.e9, "BCV");
            if (defines.size() == 2) {
                ASSERT_FALSE(bev.empty()) << b.e9;
                EXPECT_EQ(bev.at("AX"), "AA55");
                EXPECT_NE(bev.at("[ES:DI]"), "24506E50");
            } else {
                EXPECT_TRUE(bev.empty()) << b.e9;
            }
            if (with_bcv) {
                ASSERT_FALSE(bcv.empty()) << b.e9;
                EXPECT_EQ(bcv.at("DS"), segment);
            } else {
                EXPECT_TRUE(bcv.empty()) << b.e9;
            }
        }
    }
}

// The examples built by their Makefile into out/, for the tests that boot them as the guide
// does.
struct built_examples : in_temp_dir {
    void SetUp() override
    {
        in_temp_dir::SetUp();
        NOT_ON_DOS(examples_above);
        REQUIRE_TOOL("make");
        REQUIRE_TOOL("nasm");
        const run_result built = make_examples(dir, example_maker());
        ASSERT_EQ(built.status, 0) << built.out;
    }
};

// pnp.rom under Bochs, with the guide's bochsrc and a floppy that boots: Bochs calls the BEV
// only where network comes in the boot order, and after its int 18h boots the next entry, or
// ends with "No bootable device." when none is left.
TEST_F(built_examples, PnpExampleBootsItsBevUnderBochsOnlyForNetwork)
{
    REQUIRE_BOCHS();
    const std::string rom = path("out/pnp.rom");
    const std::string bev = pnp_bev_line;
    const std::string floppy = bochs_boot_sector_line;
    const struct {
        const char *order;
        std::string after_init;  // on port E9h
        const char *outcome;
    } orders[] = {{"floppy", floppy, "booted"},
                  {"network", bev, "no-bootable-device"},
                  {"network,floppy", bev + floppy, "booted"},
                  {"floppy,network", floppy, "booted"}};
    for (const auto &o : orders) {
        SCOPED_TRACE(o.order);
        const bochs_log b = bochs_boot(dir, "plain", o.order, {rom});
        EXPECT_EQ(b.outcome, o.outcome) << b.err;
        EXPECT_SAME_BYTES(b.e9, pnp_init_line + o.after_init);
    }
    // The line of bochs.log that the guide quotes.
    const bochs_log b = bochs_boot(dir, "plain", "network", {rom});
    EXPECT_NE(b.log.find("[BIOS  ] Booting from d000:006c\n"), std::string::npos) << b.log;
}

// Bochs booted the BEV whatever the header's device indicators held, as the guide says.
TEST_F(built_examples, PnpExampleBootsItsBevUnderBochsWhateverItsIndicators)
{
    REQUIRE_BOCHS();
    const std::string shipped = read_file(path("out/pnp.rom"));
    const size_t header = static_cast<unsigned char>(shipped[0x1A]) |
                          size_t{static_cast<unsigned char>(shipped[0x1B])} << 8;
    ASSERT_EQ(shipped.compare(header, 4, "$PnP"), 0);
    const size_t indicators = header + 0x15;
    ASSERT_EQ(shipped[indicators], 0x04);
    for (const unsigned value : {0x00U, 0x54U}) {
        SCOPED_TRACE(value);
        std::string rom = shipped;
        // The header's checksum keeps its 32 bytes at a sum of 0.
        rom[indicators] = static_cast<char>(value);
        rom[header + 9] = static_cast<char>(rom[header + 9] + 0x04 - static_cast<int>(value));
        resum(&rom);
        write_file(path("indicators.rom"), rom);
        const bochs_log b = bochs_boot(dir, "plain", "network,floppy", {"indicators.rom"});
        EXPECT_EQ(b.outcome, "booted") << b.err;
        EXPECT_SAME_BYTES(b.e9, std::string(pnp_init_line) + pnp_bev_line +
                                    bochs_boot_sector_line);
    }
}

// Of two ROMs with a BEV, Bochs calls the first one's alone.
TEST_F(built_examples, BochsBootsTheFirstOfTwoBevs)
{
    REQUIRE_BOCHS();
    const std::string rom = path("out/pnp.rom");
    const bochs_log b = bochs_boot(dir, "plain", "network,floppy", {rom, rom});
    EXPECT_EQ(b.outcome, "booted") << b.err;
    EXPECT_SAME_BYTES(b.e9, std::string(pnp_init_line) + pnp_init_line + pnp_bev_line +
                                bochs_boot_sector_line);
    EXPECT_EQ(bochs_booted(b), (std::vector<std::string>{"d000", "0000"})) << b.log;
}

// The guide's way to boot a ROM under Bochs, its bochsrc and its command as it gives them, in
// a terminal of their own: hello.rom's line, and with nothing to boot after it Bochs ends by
// itself.
TEST_F(built_examples, HelloBootsUnderBochsAsTheGuideSays)
{
    REQUIRE_BOCHS();
    const std::string guide = read_file(source_file("examples/README.md"));
    const std::string intro = "Put this in `bochsrc`:\n\n```\n";
    const size_t at = guide.find(intro);
    ASSERT_NE(at, std::string::npos);
    const size_t from = at + intro.size();
    std::string bochsrc = guide.substr(from, guide.find("```\n", from) - from);
    const std::string rom = "file=build/hello.rom";
    ASSERT_NE(bochsrc.find(rom), std::string::npos) << bochsrc;
    bochsrc.replace(bochsrc.find(rom), rom.size(), "file=out/hello.rom");
    write_file(path("bochsrc"), bochsrc);
    const std::string run = "```sh\n";
    const size_t commands = guide.find(run, from);
    ASSERT_NE(commands, std::string::npos);
    const std::string lines =
        guide.substr(commands + run.size(), guide.find("```\n", commands) - commands - run.size());
    write_file(path("run.sh"), lines);
    run_options opt;
    opt.env = {"TERM=xterm"};
    const run_result r = run_in(dir, {"script", "-qefc", "sh run.sh", "/dev/null"}, opt);
    // grep's status: the line is in Bochs' standard output.
    EXPECT_EQ(r.status, 0) << lines << read_file(path("bochs.out"));
    const std::string err = read_file(path("bochs.err"));
    EXPECT_NE(err.find("No bootable device."), std::string::npos) << err;
}

// The faulty ROMs whose rows say what Bochs does with them, as the manual page and the guide
// say it, booted as option ROMs and as the ROM of Bochs' e1000.
struct faulty_bochs : in_temp_dir, ::testing::WithParamInterface<faulty_rom> {};

TEST_P(faulty_bochs, BochsDoesWhatTheRowSays)
{
    const faulty_rom &c = GetParam();
    // What Bochs does does not depend on the checker under test: booted by the suites of the
    // checker built beside the tests only.
    if (check_exe() != CHECK_EXE)
        GTEST_SKIP() << "Bochs boots the ROMs in the suites of the checker built beside the tests";
    REQUIRE_TOOL("nasm");
    REQUIRE_BOCHS();
    write_file(path("boot.rom"), c.make({dir, VESKAN_EXE}));
    const char *order = c.bochs_bev ? "network,floppy" : "floppy";
    const char *seconds = c.bochs == bochs_does::hangs ? "10" : "60";
    for (const char *how : {"plain", "card"}) {
        const char *line = *how == 'p' ? c.bochs_plain : c.bochs_card;
        if (line == nullptr)
            continue;
        const bochs_log b = bochs_boot(dir, how, order, {"boot.rom"}, seconds);
        expect_bochs(b, c.bochs, line, how);
        if (c.bochs_bev) {
            // The BEV, which hands the boot back with int 18h, and then the floppy.
            const std::vector<std::string> booted = bochs_booted(b);
            ASSERT_EQ(booted.size(), 2U) << b.log;
            EXPECT_NE(booted[0], "0000") << b.log;
            EXPECT_EQ(booted[1], "0000") << b.log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(roms, faulty_bochs, ::testing::ValuesIn(bochs_rows()),
                         [](const ::testing::TestParamInfo<faulty_rom> &row) {
                             return std::string(row.param.name);
                         });

// The examples' Makefile with these variables, building into dir/out.
std::vector<std::string> make_command(const std::string &dir, const std::string &target)
{
    return {"make",          "-C", source_file("examples"), "OUT=" + dir + "/out",
            "VESKAN=" + example_maker(), "VESKAN_CHECK=" + check_exe(), target};
}

using steady = std::chrono::steady_clock;

// Waits until the file, which QEMU writes as the guest runs, holds text, or the child has ended
// or the deadline passed; returns what the file then holds.
std::string wait_for(const std::string &file, const std::string &text,
                     const std::atomic<bool> &ended, steady::time_point deadline)
{
    for (;;) {
        std::string now = exists(file) ? read_file(file) : "";
        if (now.find(text) != std::string::npos || ended || steady::now() > deadline)
            return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// bootindex=0 puts pnp.rom's BEV before the disk: SeaBIOS boots it first, and its int 18h hands
// control back, so that the disk's boot sector ends the run.
TEST_F(built_examples, PnpExampleBootsItsBevFirstWithBootindex0)
{
    REQUIRE_TOOL("qemu-system-x86_64");
    const boot_log log = boot(dir, path("out/pnp.rom") + ",bootindex=0", nullptr, false, "20");
    ASSERT_EQ(log.status, guest_exit) << log.bios;
    EXPECT_SAME_BYTES(log.rom, std::string(pnp_init_line) + pnp_bev_line);
    const size_t rom = log.bios.find("Booting from ROM...");
    ASSERT_NE(rom, std::string::npos) << log.bios;
    EXPECT_NE(log.bios.find("Booting from Hard Disk...", rom), std::string::npos) << log.bios;
}

// make run-pnp, as the guide has it run: the BEV's line on the terminal. Nothing else boots
// there, and SeaBIOS waits on, so QEMU is ended once the line is in.
TEST_F(built_examples, MakeRunPnpShowsTheBevLine)
{
    REQUIRE_TOOL("qemu-system-x86_64");
    // The fixture built the examples, where a run that Wine loses is made again; make run-pnp
    // then only boots.
    std::vector<std::string> argv = make_command(dir, "run-pnp");
    // timeout hands a SIGTERM on to make and QEMU, and bounds a run whose line never comes; the
    // terminal takes what they say of their end too.
    argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", "timeout", "60"});
    run_options opt;
    opt.out = console_file;
    opt.console_path = "terminal.txt";
    opt.meanwhile = [this](pid_t pid, const std::atomic<bool> &ended) {
        const steady::time_point deadline = steady::now() + std::chrono::minutes(1);
        wait_for(path("terminal.txt"), pnp_bev_line, ended, deadline);
        if (!ended)
            kill(pid, SIGTERM);
    };
    run_in(dir, argv, opt);
    const std::string shown = read_file(path("terminal.txt"));
    EXPECT_NE(shown.find(std::string(pnp_init_line) + pnp_bev_line), std::string::npos) << shown;
}

// pnp.rom booted from SeaBIOS's boot menu on the guide's machine (-nodefaults -vga std
// -boot menu=on -option-rom pnp.rom), with Esc at the menu's prompt and the entry's number
// typed through QEMU's monitor. The menu, as SeaBIOS writes it to its log, is the one the guide
// quotes.
TEST_F(built_examples, PnpExampleBootsFromTheBootMenuAsTheGuideSays)
{
    REQUIRE_TOOL("qemu-system-x86_64");
    // The monitor reads its commands from a FIFO that the test writes as the boot goes on; held
    // open here for reading too, no open of it waits for the other end.
    ASSERT_EQ(mkfifo(path("monitor").c_str(), 0600), 0) << strerror(errno);
    const int monitor = open(path("monitor").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(monitor, 0) << strerror(errno);
    const std::string product = "veskan PnP example";
    std::string key;
    run_options opt;
    opt.stdin_path = path("monitor");
    opt.meanwhile = [&](pid_t, const std::atomic<bool> &ended) {
        const auto say = [monitor](const std::string &command) {
            const std::string line = command + "\n";
            if (write(monitor, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                ADD_FAILURE() << "the monitor did not take " << command;
        };
        const steady::time_point deadline = steady::now() + std::chrono::seconds(50);
        const std::string bios = path("bios.log");
        wait_for(bios, "Press ESC for boot menu.", ended, deadline);
        say("sendkey esc");
        const std::string menu = wait_for(bios, ". " + product + "\n", ended, deadline);
        // The entry's number, before its ". product".
        const size_t entry = menu.find(". " + product + "\n");
        if (entry != std::string::npos) {
            const size_t line = menu.rfind('\n', entry) + 1;
            key = menu.substr(line, entry - line);
            say("sendkey " + key);
        }
        wait_for(path("rom.log"), pnp_bev_line, ended, deadline);
        say("quit");
    };
    const run_result r = run_in(
        dir,
        {"timeout", "60", "qemu-system-x86_64", "-nodefaults", "-machine", "pc", "-display",
         "none", "-vga", "std", "-boot", "menu=on", "-monitor", "stdio", "-option-rom",
         path("out/pnp.rom"), "-chardev", "file,id=rom,path=rom.log", "-device",
         "isa-debugcon,iobase=0xe9,chardev=rom", "-chardev", "file,id=bios,path=bios.log",
         "-device", "isa-debugcon,iobase=0x402,chardev=bios"},
        opt);
    close(monitor);
    const std::string bios = read_file(path("bios.log"));
    EXPECT_EQ(r.status, 0) << "QEMU was not ended through its monitor\n" << r.out << bios;
    ASSERT_FALSE(key.empty()) << "no menu entry for " << product << "\n" << bios;
    EXPECT_SAME_BYTES(read_file(path("rom.log")), std::string(pnp_init_line) + pnp_bev_line);
    EXPECT_NE(bios.find("Booting from ROM..."), std::string::npos) << bios;
    // The menu from its heading to the entry, as the guide shows it.
    const size_t heading = bios.find("Select boot device:");
    ASSERT_NE(heading, std::string::npos) << bios;
    const size_t end = bios.find(". " + product + "\n", heading);
    ASSERT_NE(end, std::string::npos) << bios;
    const std::string menu = bios.substr(heading, end + product.size() + 3 - heading);
    EXPECT_NE(read_file(source_file("examples/README.md")).find(menu), std::string::npos)
        << "the guide does not show the menu as SeaBIOS does:\n"
        << menu;
}

TEST_F(boot_test, AssemblerStillMakesTheShippedExample)
{
    NOT_ON_DOS(examples_above);
    REQUIRE_TOOL("make");
    REQUIRE_TOOL("nasm");
    const run_result r = make_examples(dir, veskan_exe());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string hello = read_file(path("out/hello.com"));
    EXPECT_SAME_BYTES(hello, read_file(source_file("examples/hello.com")));
    // A BIOS reads these as the PCI data structure and PnP header pointers of the ROM.
    EXPECT_EQ(hello.substr(0x18, 4), std::string(4, '\0'));
    EXPECT_SAME_BYTES(read_file(path("out/multi.rom")),
                      read_file(path("out/first.rom")) + read_file(path("out/pci.rom")));
}

TEST_F(boot_test, MakefileLeavesNoRomWhenVeskanFails)
{
    REQUIRE_TOOL("make");
    REQUIRE_TOOL("nasm");
    // Fails after writing part of VESKAN.ROM, as veskan does on a full disk.
    write_file(path("failing-veskan"), "#!/bin/sh\nprintf 'U\\252\\001' > VESKAN.ROM\nexit 255\n");
    ASSERT_EQ(chmod(path("failing-veskan").c_str(), 0755), 0);
    const run_result r = make_examples(dir, path("failing-veskan"));
    EXPECT_NE(r.status, 0);
    for (const char *rom : {"hello.rom", "pnp.rom", "pci.rom", "first.rom", "multi.rom"})
        EXPECT_FALSE(exists(path("out/") + rom)) << rom;
}

// veskan-check reads each ROM before it is renamed: a ROM with an error is not made, nor the
// ROMs joined from it, and the others are. first.rom is checked joined to pci.rom, as the first
// image of multi.rom, and so needs pci.rom.
struct broken_example {
    const char *name;
    const char *source;   // the example whose PCI data pointer is made 4 bytes off
    const char *checked;  // the file that veskan-check then faults, below out/
    // The ROMs below out/ that are made and those that are not, each list ended by nullptr.
    const char *made[4];
    const char *not_made[4];
};

void PrintTo(const broken_example &c, std::ostream *os)
{
    *os << c.name;
}

const broken_example broken_examples[] = {
    {"Pci", "pci.asm", "pci/VESKAN.ROM", {"hello.rom", "pnp.rom", nullptr},
     {"pci.rom", "first.rom", "multi.rom", nullptr}},
    {"First", "first.asm", "first/multi.rom", {"hello.rom", "pnp.rom", "pci.rom", nullptr},
     {"first.rom", "multi.rom", nullptr}},
};

struct makefile_checks : in_temp_dir, ::testing::WithParamInterface<broken_example> {};

TEST_P(makefile_checks, MakefileLeavesNoRomThatTheCheckerFails)
{
    const broken_example &c = GetParam();
    REQUIRE_TOOL("make");
    REQUIRE_TOOL("nasm");
    std::error_code ec;
    std::filesystem::copy(source_file("examples"), path("src"), ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string pointer = "        dw pcir                 ; 18h";
    const std::string source = path("src/") + c.source;
    std::string text = read_file(source);
    ASSERT_NE(text.find(pointer), std::string::npos);
    text.replace(text.find(pointer), pointer.size(), "        dw pcir+4               ; 18h");
    write_file(source, text);
    const run_result r = make_examples(dir, example_maker(), path("src"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(path("out/") + c.checked +
                         ": image 1 at 0x0: error: the PCI data pointer 0x0020 holds no \"PCIR\""),
              std::string::npos)
        << r.out;
    for (const char *const *rom = c.made; *rom != nullptr; ++rom)
        EXPECT_TRUE(exists(path("out/") + *rom)) << *rom;
    for (const char *const *rom = c.not_made; *rom != nullptr; ++rom)
        EXPECT_FALSE(exists(path("out/") + *rom)) << *rom;
}

INSTANTIATE_TEST_SUITE_P(examples, makefile_checks, ::testing::ValuesIn(broken_examples),
                         [](const ::testing::TestParamInfo<broken_example> &row) {
                             return std::string(row.param.name);
                         });

}  // namespace
