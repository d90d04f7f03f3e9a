// veskan-check: the built program run on Debian's own option ROMs (its fields agreeing with
// romheaders'), on ROMs built from the examples with one mistake each, and on input that is no
// ROM at all.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "efi_compress.h"
#include "faulty_roms.h"
#include "harness.h"

namespace {

using check_test = checker_test;

// The report's verdict line for name: its counts of images, errors, warnings and notes.
struct verdict {
    unsigned images = 0, errors = 0, warnings = 0, notes = 0;
    bool found = false;
};

verdict verdict_of(const std::string &out, const std::string &name)
{
    verdict v;
    std::istringstream lines(out);
    std::string line;
    const std::string head = name + ": ";
    while (std::getline(lines, line)) {
        if (line.compare(0, head.size(), head) != 0)
            continue;
        std::istringstream words(line.substr(head.size()));
        unsigned n[4];
        std::string what[4];
        if (words >> n[0] >> what[0] >> n[1] >> what[1] >> n[2] >> what[2] >> n[3] >> what[3] &&
            what[0].compare(0, 5, "image") == 0 && what[3].compare(0, 4, "note") == 0)
            v = {n[0], n[1], n[2], n[3], true};
    }
    return v;
}

bool has_line_starting(const std::string &out, const std::string &start)
{
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, start.size(), start) == 0)
            return true;
    return false;
}

// What -q keeps of a whole report: the errors, the warnings, the notes on what a firmware runs
// and what Linux delivers, and the verdict line, in their order.
std::string quiet_report(const std::string &out)
{
    std::string kept;
    std::istringstream lines(out);
    std::string line;
    const auto has = [&line](const char *what) { return line.find(what) != std::string::npos; };
    while (std::getline(lines, line))
        if (has(": error: ") || has(": warning: ") || has(": note: a BIOS runs ") ||
            has(": note: a UEFI firmware ") || has(": note: Linux delivers ") ||
            ((has(" images, ") || has(" image, ")) && (has(" errors, ") || has(" error, "))))
            kept += line + "\n";
    return kept;
}

std::vector<std::string> args_for(const char *device, const std::string &file)
{
    std::vector<std::string> args;
    if (*device != '\0')
        args = {"--device", device};
    args.push_back(file);
    return args;
}

struct faulty_table : checker_test, ::testing::WithParamInterface<faulty_rom> {};

TEST_P(faulty_table, GivesItsOneFinding)
{
    const faulty_rom &c = GetParam();
    REQUIRE_TOOL("nasm");
    const std::string rom = c.make({dir, VESKAN_EXE});
    ASSERT_FALSE(rom.empty());
    write_file(path("rom.rom"), rom);
    const run_result r = check_in(dir, args_for(c.device, "rom.rom"));
    const verdict v = verdict_of(r.out, "rom.rom");
    ASSERT_TRUE(v.found) << r.out;
    const std::string finding = c.finding;
    const bool is_error = finding.find(": error: ") != std::string::npos ||
                          finding.compare(0, 7, "error: ") == 0;
    const bool is_warning = finding.find(": warning: ") != std::string::npos ||
                            finding.compare(0, 9, "warning: ") == 0;
    EXPECT_EQ(r.status, is_error ? 1 : 0) << r.out;
    EXPECT_EQ(v.errors, is_error ? 1U : 0U) << r.out;
    EXPECT_EQ(v.warnings, is_warning ? 1U : 0U) << r.out;
    if (!finding.empty()) {
        EXPECT_TRUE(has_line_starting(r.out, "rom.rom: " + finding)) << r.out;
    }
    // -q gives the same errors, warnings and notes on what a firmware runs, and nothing else
    // but the same verdict.
    std::vector<std::string> quiet = args_for(c.device, "rom.rom");
    quiet.insert(quiet.begin(), "-q");
    const run_result q = check_in(dir, quiet);
    EXPECT_EQ(q.status, r.status);
    EXPECT_EQ(q.out, quiet_report(r.out));
}

INSTANTIATE_TEST_SUITE_P(roms, faulty_table,
                         ::testing::ValuesIn(faulty_roms()),
                         [](const ::testing::TestParamInfo<faulty_rom> &row) {
                             return std::string(row.param.name);
                         });

// Debian's option ROMs: every one checks without an error, and the fields that romheaders
// prints as well agree with it.
struct debian_rom {
    const char *package;
    const char *path;
};

void PrintTo(const debian_rom &c, std::ostream *os)
{
    *os << c.path;
}

const debian_rom debian_roms[] = {
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/pxe-e1000.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/pxe-e1000e.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/pxe-eepro100.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/pxe-ne2k_pci.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/pxe-pcnet.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/pxe-rtl8139.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/pxe-virtio.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/pxe-vmxnet3.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/efi-e1000.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/efi-e1000e.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/efi-eepro100.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/efi-ne2k_pci.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/efi-pcnet.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/efi-rtl8139.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/efi-virtio.rom"},
    {"ipxe-qemu", "/usr/lib/ipxe/qemu/efi-vmxnet3.rom"},
    {"seabios", "/usr/share/seabios/vgabios-ati.bin"},
    {"seabios", "/usr/share/seabios/vgabios-bochs-display.bin"},
    {"seabios", "/usr/share/seabios/vgabios-cirrus.bin"},
    {"seabios", "/usr/share/seabios/vgabios-isavga.bin"},
    {"seabios", "/usr/share/seabios/vgabios-qxl.bin"},
    {"seabios", "/usr/share/seabios/vgabios-ramfb.bin"},
    {"seabios", "/usr/share/seabios/vgabios-stdvga.bin"},
    {"seabios", "/usr/share/seabios/vgabios-virtio.bin"},
    {"seabios", "/usr/share/seabios/vgabios-vmware.bin"},
    {"qemu-system-data", "/usr/share/qemu/linuxboot.bin"},
    {"qemu-system-data", "/usr/share/qemu/linuxboot_dma.bin"},
    {"qemu-system-data", "/usr/share/qemu/multiboot.bin"},
    {"qemu-system-data", "/usr/share/qemu/multiboot_dma.bin"},
    {"qemu-system-data", "/usr/share/qemu/pvh.bin"},
    {"qemu-system-data", "/usr/share/qemu/kvmvapic.bin"},
    {"qemu-system-data", "/usr/share/qemu/sgabios.bin"},
};

using fields = std::map<std::string, unsigned long>;

unsigned long hex_value(const std::string &s)
{
    return strtoul(s.c_str(), nullptr, 16);
}

// The checker's fields, image by image: "  OFFS  name  value  meaning", the name in 22 columns.
std::vector<fields> checker_fields(const std::string &out)
{
    std::vector<fields> images;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // A heading, "ROM: image N at 0xOFFSET", has nothing after its offset.
        const size_t at = line.find(": image ");
        if (at != std::string::npos &&
            line.find(": ", line.find(" at 0x", at)) == std::string::npos) {
            images.emplace_back();
        } else if (!images.empty() && line.size() > 31 && line.compare(0, 2, "  ") == 0) {
            std::string name = line.substr(8, 22);
            name.erase(name.find_last_not_of(' ') + 1);
            const std::string value = line.substr(31, line.find(' ', 31) - 31);
            images.back()[name] = hex_value(value);
        }
    }
    return images;
}

// romheaders' fields, by its own names, image by image.
std::vector<fields> romheaders_fields(const std::string &out)
{
    std::vector<fields> images;
    std::istringstream lines(out);
    std::string line;
    std::string section;
    while (std::getline(lines, line)) {
        if (line.compare(0, 6, "Image ") == 0) {
            images.emplace_back();
            continue;
        }
        const size_t colon = line.find(':');
        if (colon != std::string::npos && line.compare(0, 2, "  ") != 0)
            section = line.compare(0, 18, "PCI Data Structure") == 0 ? "PCIR " : "";
        if (images.empty() || colon == std::string::npos || line.compare(0, 2, "  ") != 0)
            continue;
        const std::string name = section + line.substr(2, colon - 2);
        const size_t value = line.find("0x", colon);
        if (value != std::string::npos)
            images.back()[name] = hex_value(line.substr(value + 2));
        if (name == "PCIR Signature" && line.find("(Ok)") == std::string::npos)
            images.back()["PCIR not ok"] = 1;
    }
    return images;
}

struct debian_table : checker_test, ::testing::WithParamInterface<debian_rom> {};

TEST_P(debian_table, ChecksCleanAndAgreesWithRomheaders)
{
    const debian_rom &c = GetParam();
    if (!exists(c.path))
        CANNOT_RUN_HERE(std::string(c.package) + " is not installed (" + c.path + " is missing)");
    REQUIRE_TOOL("romheaders");
    const run_result r = check_in(dir, {c.path});
    EXPECT_EQ(r.status, 0) << r.out;
    const verdict v = verdict_of(r.out, c.path);
    ASSERT_TRUE(v.found) << r.out;
    EXPECT_EQ(v.errors, 0U) << r.out;

    const run_result ref = run_in(dir, {"romheaders", c.path});
    ASSERT_EQ(ref.status, 0);
    const std::vector<fields> mine = checker_fields(r.out);
    const std::vector<fields> theirs = romheaders_fields(ref.out);
    ASSERT_EQ(mine.size(), v.images);
    // romheaders stops at the first image without a PCI data structure, after printing it.
    ASSERT_GE(theirs.size(), 1U);
    ASSERT_LE(theirs.size(), mine.size());
    for (size_t i = 0; i < theirs.size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i + 1));
        const fields &m = mine[i];
        const fields &t = theirs[i];
        EXPECT_EQ(m.at("signature"), 0x55AAUL);
        EXPECT_EQ(t.at("Signature"), 0x55AAUL);
        EXPECT_EQ(m.at("PCI data pointer"), t.at("Pointer to PCI Data Structure"));
        if (t.count("PCIR not ok") != 0) {
            EXPECT_EQ(m.count("PCIR signature"), 0U);
            continue;
        }
        const struct {
            const char *theirs;
            const char *mine;
        } same[] = {
            {"PCIR Vendor ID", "vendor ID"},
            {"PCIR Device ID", "device ID"},
            {"PCIR PCI Data Structure Length", "structure length"},
            {"PCIR PCI Data Structure Revision", "structure revision"},
            {"PCIR Class Code", "class code"},
            {"PCIR Image Length", "image length"},
            {"PCIR Revision Level of Code/Data", "code revision"},
            {"PCIR Code Type", "code type"},
            {"PCIR Last-Image Flag", "indicator"},
        };
        for (const auto &f : same) {
            SCOPED_TRACE(f.mine);
            ASSERT_EQ(t.count(f.theirs), 1U);
            ASSERT_EQ(m.count(f.mine), 1U);
            EXPECT_EQ(m.at(f.mine), t.at(f.theirs));
        }
        // What PCI 2.x called vital product data is revision 3's device list.
        const char *at08 = m.count("device list") != 0 ? "device list" : "reserved (08h)";
        EXPECT_EQ(m.at(at08), t.at("PCIR Vital Product Data"));
        // romheaders shows the word at 16h with its bytes swapped.
        const char *at16 = m.count("max run-time length") != 0 ? "max run-time length"
                                                               : "reserved (16h)";
        const unsigned long w16 = m.at(at16);
        EXPECT_EQ(((w16 & 0xFF) << 8) | (w16 >> 8), t.at("PCIR Reserved"));
        if (t.count("Initialization Size") != 0) {
            EXPECT_EQ(m.at("size"), t.at("Initialization Size"));
            EXPECT_EQ(m.at("entry"), t.at("Entry point for INIT function"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(debian, debian_table, ::testing::ValuesIn(debian_roms),
                         [](const ::testing::TestParamInfo<debian_rom> &row) {
                             std::string name = row.param.path;
                             name = name.substr(name.rfind('/') + 1);
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A 1-block image made as veskan makes it, from a header of bytes at given offsets.
std::string image_with(std::initializer_list<std::pair<size_t, std::string>> parts,
                       size_t length = 511)
{
    std::string flat(length, '\0');
    flat.replace(0, 4, "\x55\xAA\x00\xCB", 4);
    for (const auto &p : parts)
        flat.replace(p.first, p.second.size(), p.second);
    return expected_image(flat);
}

std::string le16(unsigned v)
{
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// A PCI data structure for 8086:100E: x86, the last image unless said otherwise.
std::string pcir_struct(unsigned length_blocks, bool last = true, unsigned size = 0x18)
{
    return "PCIR" + le16(0x8086) + le16(0x100E) + le16(0) + le16(size) + std::string(1, '\0') +
           std::string("\x00\x00\x02", 3) + le16(length_blocks) + le16(1) + std::string(1, '\0') +
           std::string(1, last ? '\x80' : '\0') + le16(0);
}

// Revision 3's structure for 8086:100E, with a device list at 40h from it naming 8086:1010.
std::string pcir3_with_list()
{
    return "PCIR" + le16(0x8086) + le16(0x100E) + le16(0x40) + le16(0x1C) +
           std::string(1, '\3') + std::string("\x00\x00\x02", 3) + le16(1) + le16(1) +
           std::string(1, '\0') + std::string(1, '\x80') + le16(0) + le16(0) + le16(0) +
           std::string(0x24, '\0') + le16(0x1010) + le16(0);
}

// A PnP header whose checksum is right.
std::string pnp_header(unsigned next, unsigned product, unsigned bev)
{
    std::string h = "$PnP" + std::string("\x01\x02", 2) + le16(next) + std::string(6, '\0') +
                    le16(0) + le16(product) + std::string(6, '\0') + le16(0) + le16(bev) +
                    le16(0) + le16(0);
    const unsigned sum = std::accumulate(h.begin(), h.end(), 0U, [](unsigned a, char ch) {
        return a + static_cast<unsigned char>(ch);
    });
    h[9] = static_cast<char>((256 - sum % 256) % 256);
    return h;
}

// The smallest PE image that a UEFI firmware for x64 loads as a boot-service driver: MZ, its
// pointer at 3Ch to "PE\0\0", the COFF header of an x64 image without sections, and a PE32+
// optional header of F0h bytes.
std::string pe_driver()
{
    std::string pe(0x40, '\0');
    pe.replace(0, 2, "MZ");
    pe[0x3C] = 0x40;
    std::string coff = std::string("PE\0\0", 4) + le16(0x8664) + le16(0) + std::string(12, '\0') +
                       le16(0xF0) + le16(0x2022);
    std::string optional = le16(0x20B) + std::string(0xF0 - 2, '\0');
    optional.replace(0x44, 2, le16(0x0B));
    return pe + coff + optional;
}

// An x86 image of one block for the next image, and an EFI image of blocks blocks whose PCI
// image length is length, with a PE image at 40h and its bytes summing to 0x01: longer than
// the checker's window.
std::string x86_and_efi(unsigned blocks, unsigned length, unsigned signature = 0xEF1,
                        bool last = true)
{
    std::string x86 = image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(1)}});
    x86[0x1C + 0x15] = '\0';  // another image follows
    resum(&x86);
    std::string efi(blocks * 512UL, '\x5A');
    std::string pcir = pcir_struct(length, last);
    pcir[0x14] = '\x03';
    const std::string header = std::string("\x55\xAA", 2) + le16(blocks) + le16(signature) +
                               le16(0) + le16(0x0B) + le16(0x8664) + le16(0) +
                               std::string(8, '\0') + le16(0x40) + le16(0x1C);
    efi.replace(0, header.size(), header);
    efi.replace(0x1C, pcir.size(), pcir);
    if (efi.size() >= 0x40 + pe_driver().size())
        efi.replace(0x40, pe_driver().size(), pe_driver());
    resum(&efi);
    efi.back() = static_cast<char>(efi.back() + 1);
    return x86 + efi;
}

// x86_and_efi's ROM of an x86 block and an EFI image of 4 blocks, with bytes put at offsets
// of the EFI image (the header's fields, or its PE image's at 40h on), summing to 0 again.
std::string efi_with(std::initializer_list<std::pair<size_t, std::string>> parts)
{
    std::string rom = x86_and_efi(4, 4);
    for (const auto &p : parts)
        rom.replace(0x200 + p.first, p.second.size(), p.second);
    resum(&rom);
    return rom;
}

// The PE image's offsets within the EFI image: its COFF header at 80h, the optional header at 98h.
constexpr size_t pe_machine_at = 0x40 + 0x40 + 4;
constexpr size_t pe_magic_at = 0x40 + 0x40 + 0x18;
constexpr size_t pe_subsystem_at = pe_magic_at + 0x44;

std::string le32(unsigned long v)
{
    return le16(v & 0xFFFF) + le16(static_cast<unsigned>(v >> 16));
}

// pe_driver's image with one section of n bytes at 200h: text that repeats, for matches, and
// bytes that do not, of which half are all but zeros, as code and data are.
std::string pe_with_section(size_t n, unsigned machine = 0x8664)
{
    std::string pe = pe_driver();
    pe.replace(0x40 + 4, 2, le16(machine));
    pe.replace(0x40 + 6, 2, le16(1));
    std::string section = ".text" + std::string(35, '\0');
    section.replace(16, 8, le32(n) + le32(0x200));
    pe += section;
    pe.resize(0x200, '\0');
    std::string data;
    const std::string random = pattern_bytes(n, 7);
    for (size_t i = 0; data.size() < n; ++i)
        data += i % 3 == 0   ? "a PE image's section, said again and again; "
                : i % 3 == 1 ? random.substr(i * 16 % n, 24)
                             : std::string(1 + i % 40, '\0');
    return pe + data.substr(0, n);
}

// An x86 image of one block, then an EFI image of compression type 1 whose EFI image offset,
// 40h, holds data: as many blocks as hold them, the initialisation size and the PCI image
// length alike, and summing to 0.
std::string x86_and_compressed_efi(const std::string &data)
{
    std::string x86 = image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(1)}});
    x86[0x1C + 0x15] = '\0';  // another image follows
    resum(&x86);
    const auto blocks = static_cast<unsigned>((0x40 + data.size() + 1 + 511) / 512);
    std::string efi(blocks * 512UL, '\0');
    std::string pcir = pcir_struct(blocks);
    pcir[0x14] = '\x03';
    const std::string header = std::string("\x55\xAA", 2) + le16(blocks) + le16(0xEF1) + le16(0) +
                               le16(0x0B) + le16(0x8664) + le16(1) + std::string(8, '\0') +
                               le16(0x40) + le16(0x1C);
    efi.replace(0, header.size(), header);
    efi.replace(0x1C, pcir.size(), pcir);
    efi.replace(0x40, data.size(), data);
    resum(&efi);
    return x86 + efi;
}

struct bad_input {
    const char *name;
    std::string bytes;
    int status;
    const char *finding;  // the start of a line of the report, after "in.rom: "
    const char *device = "";  // --device's card, if any
};

void PrintTo(const bad_input &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<bad_input> &bad_inputs()
{
    static const std::vector<bad_input> rows = {
    {"Empty", "", 1, "error: the file is empty"},
    {"OneByte", "U", 1, "error: the file is 1 byte long, too short for an image's signature"},
    {"TwoBytes", "\x55\xAA", 1, "error: the file is 2 bytes long"},
    {"HeaderCutShort", std::string("\x55\xAA\x01\xCB", 4), 1,
     "image 1 at 0x0: error: the file ends 0x4 bytes after this image's start, within its header"},
    {"Zeros16MiB", std::string(size_t{16} << 20, '\0'), 1,
     "error: no 55 AA signature at the file's start, but 00 00"},
    {"Random", pattern_bytes(100000, 3), 1, "error: no 55 AA signature at the file's start"},
    // The e1000's ROM behind 1 KiB of a dump tool's own.
    {"BehindAHeader",
     std::string(0x400, '\xFF') + image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(1)}}), 1,
     "error: no 55 AA signature at the file's start, but FF FF: a BIOS passes over the file; an "
     "image starts at 0x400, as behind a dump tool's header: strip the first 1024 bytes (tail -c "
     "+1025)"},
    {"PointersPastTheEnd", image_with({{0x18, le16(0xFFFF) + le16(0xFFFE)}}), 0,
     "image 1 at 0x0: warning: the PCI data pointer 0xFFFF lies past the end of the file"},
    {"EntryWrapsBackwards", image_with({{3, std::string("\xEB\x80", 2)}}), 1,
     "image 1 at 0x0: error: the entry's short jump goes to 0xFF85, outside the image"},
    {"PcirAtTheTopOf64KiB",
     image_with({{0x18, le16(0xFFFC)}, {0xFFFC, pcir_struct(129)}}, 129 * 512 - 1), 0,
     "in.rom: 1 image, 0 errors, 0 warnings"},
    {"ImageLengthZero", image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(0)}}), 1,
     "image 1 at 0x0: error: the PCI image length is 0"},
    {"EfiLongerThanTheWindow", x86_and_efi(400, 400), 0,
     "image 2 at 0x200: note: the 8-bit sum of the EFI image's 0x32000 bytes is 0x01"},
    {"EfiImageLengthZero", x86_and_efi(400, 0), 1,
     "image 2 at 0x200: error: the PCI image length is 0"},
    {"NoImageWhereTheChainLeads",
     image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(1, false)}}) + pattern_bytes(512, 5), 1,
     "error: image 1's PCI image length leads to 0x200, where there is no 55 AA signature, but "},
    {"ChainPastTheEnd", x86_and_efi(4, 8, 0xEF1, false), 1,
     "error: image 2's PCI image length leads to 0x1200, past the end of the file at 0xA00"},
    {"TrailingBytes", image_with({}) + std::string(100, '\0'), 0,
     "note: 0x64 bytes after the last image, from 0x200 to the end"},
    {"OneByteTooLong", image_with({{0x1FF, "\x01"}}, 512), 0,
     "image 1 at 0x0: note: the last block holds only zeros and the sum byte: the code and data "
     "end at 0x200 and would have to lose 1 byte to fit in 1 block"},
    {"NoJumpAtTheEntry", image_with({}), 0,
     "image 1 at 0x0: note: no jump at the entry: a BIOS runs the code at 0x0003 (CB) as it is"},
    {"ShortPcir", image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(1, true, 0x10)}}), 0,
     "image 1 at 0x0: warning: the PCI data structure's length is 16 bytes, less than the 24 of "
     "its revision's fields: Linux, from its checks of the structure on (6.1.195, not 6.1.176), "
     "stops reading the card's ROM at this image"},
    {"ShortPcirOfImage2",
     image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(1, false)}}) +
         image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(1, true, 0x10)}}),
     0,
     "note: Linux delivers the first 0x200 bytes of this card's ROM, as far as its images' PCI "
     "image lengths lead, through sysfs and to a virtual machine that is passed the card; image "
     "2 is left out, as it has a PCI data structure length (at PCIR 0Ah) below 24 bytes; a kernel "
     "without the checks of the PCI data structure that Linux 6.1.195 makes (6.1.176 lacks them) "
     "delivers the first 0x400 bytes"},
    // Linux reads on into the card's ROM space, which QEMU fills with zeros.
    {"ImageLengthPastTheFile", image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(4)}}), 1,
     "note: Linux delivers the first 0x800 bytes of this card's ROM, as far as its images' PCI "
     "image lengths lead, through sysfs and to a virtual machine that is passed the card: 0x600 "
     "bytes more than the file holds"},
    {"ImageLengthOver255", image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(300)}}), 1,
     "image 1 at 0x0: error: the PCI image length is 300 blocks, more than the 255"},
    {"DeviceListOnly", image_with({{0x18, le16(0x1C)}, {0x1C, pcir3_with_list()}}), 1,
     "error: only the revision 3 device list of image 1 names the card 8086:1010", "8086:1010"},
    {"NoPcirForACard", image_with({}), 1,
     "image 1 at 0x0: error: no PCI data structure (the pointer at 18h is 0)", "8086:100E"},
    {"NoPcirForACardOnLinux", image_with({}), 1,
     "note: Linux delivers none of this card's ROM, through sysfs or to a virtual machine that "
     "is passed the card, and reading it fails: image 1 has no PCI data structure",
     "8086:100E"},
    {"PnpBevOutside", image_with({{0x1A, le16(0x20)}, {0x20, pnp_header(0, 0, 0x400)}}), 1,
     "image 1 at 0x0: error: the PnP BEV 0x0400 lies outside the image"},
    {"PnpProductOutside", image_with({{0x1A, le16(0x20)}, {0x20, pnp_header(0, 0x300, 0)}}), 0,
     "image 1 at 0x0: warning: the PnP product name pointer 0x0300 lies outside the image"},
    {"PnpNextNowhere", image_with({{0x1A, le16(0x20)}, {0x20, pnp_header(0x100, 0, 0)}}), 0,
     "image 1 at 0x0: warning: the PnP header at 0x0020 names 0x0100 as the next one, where "
     "there is no"},
    {"EfiWithoutSignature", x86_and_efi(4, 4, 0x1234), 1,
     "image 2 at 0x200: error: no EFI signature: 0x00001234 at 04h"},
    // SeaBIOS registers the BEV of a header that names itself as the next one without end.
    {"PnpNextLoops", image_with({{0x1A, le16(0x20)}, {0x20, pnp_header(0x20, 0, 0x1F0)}}), 1,
     "image 1 at 0x0: error: the PnP header at 0x0020 names 0x0020 as the next one"},
    // Without a BEV or a BCV, SeaBIOS follows no header of the loop, and boots.
    {"PnpNextLoopsWithoutVectors",
     image_with({{0x1A, le16(0x20)}, {0x20, pnp_header(0x20, 0, 0)}}), 0,
     "image 1 at 0x0: warning: the PnP header at 0x0020 names 0x0020 as the next one"},
    // 513 blocks whose size byte is 1, but which do not sum to 0: a 1-block image and bytes
    // after it, past the window, not an image too long for its size byte.
    {"OneBlockThenMore", image_with({{3, std::string("\xE9\xFA\x0F", 3)}}) +
                             std::string(512 * 512 - 1, '\0') + "\x01", 1,
     "image 1 at 0x0: error: the entry's near jump goes to 0x1000, outside the image's 0x200"},
    {"WrappedPastTheWindow", image_with({}, 400 * 512 - 1), 1,
     "image 1 at 0x0: error: the image is 400 blocks long, more than its size byte can say"},
    {"CardImageWithBadSum",
     image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(1)}}).replace(0x100, 1, "\x01"), 1,
     "note: a BIOS runs no image of this ROM for the card 8086:100E", "8086:100E"},
    {"PnpStringLongAndUnended",
     image_with({{0x1A, le16(0x20)}, {0x20, pnp_header(0, 0x40, 0)}, {0x40, std::string(300, 'A')}},
                1023),
     0, "image 1 at 0x0: warning: the PnP product name at 0x0040 does not end with a 0 byte within "
        "256 bytes"},
    {"PnpStringToTheImageEnd",
     image_with(
         {{0x1A, le16(0x20)}, {0x20, pnp_header(0, 0x1F0, 0)}, {0x1F0, std::string(15, 'A')}}),
     0, "image 1 at 0x0: warning: the PnP product name at 0x01F0 does not end with a 0 byte before "
        "the image's end"},
    // What a UEFI firmware makes of an EFI image, as OVMF was measured to do.
    {"EfiDriverLoads", efi_with({}), 0, "note: a UEFI firmware loads image 2 of this ROM"},
    {"EfiApplication", efi_with({{0x08, le16(0x0A)}}), 1,
     "image 2 at 0x200: error: the EFI subsystem is 0x000A (EFI application), where a UEFI "
     "firmware loads only a boot-service (0Bh) or run-time (0Ch) driver"},
    {"EfiRuntimeDriver", efi_with({{0x08, le16(0x0C)}, {pe_subsystem_at, le16(0x0C)}}), 0,
     "note: a UEFI firmware loads image 2 of this ROM"},
    {"PeApplication", efi_with({{pe_subsystem_at, le16(0x0A)}}), 1,
     "image 2 at 0x200: error: the PE image's subsystem is 0x000A (EFI application)"},
    {"EfiMachineIsNotThePes", efi_with({{0x0A, le16(0x014C)}}), 0,
     "image 2 at 0x200: warning: the EFI header's machine type, 0x014C (IA-32), is not the PE "
     "image's, 0x8664 (x64): OVMF goes by the PE image's"},
    {"PeForAnotherMachine", efi_with({{0x0A, le16(0xAA64)}, {pe_machine_at, le16(0xAA64)}}), 0,
     "note: a UEFI firmware for x64 machines, such as OVMF, loads no image of this ROM: its EFI "
     "image is for other machines"},
    // An application that OVMF skips for another reason is no crash.
    {"ApplicationForAnotherMachine",
     efi_with({{0x0A, le16(0xAA64)}, {pe_machine_at, le16(0xAA64)}, {pe_subsystem_at, le16(0x0A)}}),
     1,
     "note: a UEFI firmware for x64 machines, such as OVMF, loads no image of this ROM: its EFI "
     "image is for other machines"},
    {"ApplicationInBothHeaders", efi_with({{0x08, le16(0x0A)}, {pe_subsystem_at, le16(0x0A)}}), 1,
     "image 2 at 0x200: error: the PE image's subsystem is 0x000A (EFI application), not a "
     "driver's: OVMF starts an application from a card's ROM as it starts a driver, and crashes "
     "on it, where nothing else makes it skip the image"},
    // An EFI image of 401 blocks whose PE header lies past the window: not checked.
    {"PeHeadersPastTheWindow",
     [] {
         std::string rom = x86_and_efi(401, 401);
         rom.replace(0x200 + 0x40 + 0x3C, 4, le32(0x31000));
         const std::string headers = pe_driver().substr(0x40);
         rom.replace(0x200 + 0x40 + 0x31000, headers.size(), headers);
         resum(&rom);
         return rom;
     }(),
     0,
     "image 2 at 0x200: note: the PE image's headers run past 0x30000, as far as veskan-check's "
     "window of 192 KiB holds the image: they are not checked"},
    // Twenty EFI images behind an x86 one.
    {"TwentyEfiImages",
     [] {
         const std::string chained = x86_and_efi(4, 4, 0xEF1, false);
         std::string rom = chained.substr(0, 0x200);
         for (int k = 0; k < 19; ++k)
             rom += chained.substr(0x200);
         return rom + x86_and_efi(4, 4).substr(0x200);
     }(),
     0, "note: a UEFI firmware loads images 2, 3, 4, 5, 6, 7, 8, 9 and 12 more of this ROM"},
    // Image 1's length leads into itself, where an EFI image starts whose length runs past the
    // end: that is said of image 2, whatever image 1's finding said of the next image.
    {"ChainPastTheEndAfterALengthInside",
     [] {
         std::string x86 = image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(1, false)}}, 1023);
         const std::string efi = x86_and_efi(1, 4).substr(0x200);
         x86.replace(0x200, efi.size(), efi);
         resum(&x86);
         return x86;
     }(),
     1,
     "error: image 2's PCI image length leads to 0xA00, past the end of the file at 0x400: the "
     "last image is cut short"},
    {"EfiInitialisationSizeZero", efi_with({{0x02, le16(0)}}), 1,
     "image 2 at 0x200: error: the EFI image offset 0x0040 lies outside the image's 0x0 bytes "
     "after its header"},
    {"PeByteCode", efi_with({{0x0A, le16(0x0EBC)}, {pe_machine_at, le16(0x0EBC)}}), 0,
     "image 2 at 0x200: note: the PE image is EFI byte code, which OVMF runs through its EBC "
     "interpreter"},
    {"PeMagicOf32Bits", efi_with({{pe_magic_at, le16(0x10B)}}), 1,
     "image 2 at 0x200: error: the PE magic is 0x010B, where an x64 image's is 0x020B"},
    {"NoMzAtTheEfiImageOffset", efi_with({{0x40, "MX"}}), 1,
     "image 2 at 0x200: error: no MZ at the EFI image offset 0x0040"},
    // One section whose data lie from 100h to 2100h of the PE image: past the 4 blocks.
    {"PeDataPastTheInitialisationSize",
     efi_with({{0x40 + 0x40 + 6, le16(1)},
               {pe_magic_at + 0xF0 + 16, le16(0x2000) + le16(0) + le16(0x100) + le16(0)}}),
     1, "image 2 at 0x200: error: the PE image's data run to 0x2140, past the initialisation "
        "size's 0x800 bytes: OVMF skips the image"},
    {"CompressionUnknown", efi_with({{0x0C, le16(2)}}), 1,
     "image 2 at 0x200: error: the compression type is 0x0002, which no UEFI firmware knows"},
    {"InitialisationSizeOverTheLength", efi_with({{0x02, le16(5)}}), 1,
     "image 2 at 0x200: error: the EFI initialisation size, 5 blocks, is more than the PCI image "
     "length, 4 blocks: OVMF skips the image"},
    // A block of zeros between the images: a BIOS and Linux stop there, OVMF steps over it.
    {"EfiImageFoundByTheStep",
     [] {
         std::string rom = x86_and_efi(4, 4);
         rom.insert(0x200, 512, '\0');
         resum(&rom);
         return rom;
     }(),
     1, "note: a UEFI firmware loads image 2 of this ROM; its 512-byte step finds image 2 at "
        "0x400"},
    {"EfiCutShort", x86_and_efi(4, 8), 1,
     "error: image 2's PCI image length leads to 0x1200, past the end of the file at 0xA00: the "
     "last image is cut short"},
    // Compression type 1 with data of the tests' own encoder (Debian's ROMs have none), as OVMF
    // was measured to read them.
    {"CompressedEfiDriverLoads", x86_and_compressed_efi(efi_compress(pe_with_section(0x3000))),
     0, "note: a UEFI firmware loads image 2 of this ROM"},
    {"CompressedInLiteralsAndSmallBlocks",
     x86_and_compressed_efi(efi_compress(pe_with_section(0x3000), {false, 100})), 0,
     "note: a UEFI firmware loads image 2 of this ROM"},
    {"CompressedPeForAnotherMachine",
     x86_and_compressed_efi(efi_compress(pe_with_section(0x3000, 0x014C))), 0,
     "image 2 at 0x200: note: the PE image is for IA-32 machines (0x014C): a UEFI firmware for "
     "x64, such as OVMF, skips it"},
    // Block 1's code of the character code's lengths counted 31, and ones from there on.
    {"CompressedDataCorrupt",
     x86_and_compressed_efi(
         efi_compress(pe_with_section(0x3000)).replace(10, 4, "\xFF\xFF\xFF\xFF")),
     1, "image 2 at 0x200: error: the compressed data do not decompress: the code lengths of their "
        "block 1, read to 0x"},
    {"CompressedDataCutShort",
     x86_and_compressed_efi(efi_compress(pe_with_section(0x3000)).substr(0, 0x400)), 1,
     "image 2 at 0x200: error: the compressed data run to 0x"},
    // Four bytes, then a match 5 bytes back.
    {"CompressedMatchBeforeTheStart",
     x86_and_compressed_efi(efi_stream(one_symbol_block(4, 'x') + one_symbol_block(1, 256, 3, 2, 0),
                                       7)),
     1, "image 2 at 0x200: error: the compressed data do not decompress: a match in their block 2, "
        "read to 0x"},
    {"CompressedPeDataPastTheOriginalSize",
     x86_and_compressed_efi(efi_compress(pe_with_section(0x3000)).replace(4, 4, le32(0x31FF))), 1,
     "image 2 at 0x200: error: the PE image's data run to 0x3200, past the 0x31FF bytes that its "
     "compressed data decompress to: OVMF skips the image"},
    {"CompressedOverAPlainPe", x86_and_compressed_efi(pe_driver()), 1,
     "image 2 at 0x200: note: the data at the EFI image offset begin with MZ, as a PE image does "
     "that is not compressed: the compression type would then be 0"},
    {"CompressedHeadersPastWhatIsKept",
     x86_and_compressed_efi(efi_compress(std::string(pe_driver()).replace(0x3C, 4, le32(0x20000))
                                             .insert(0x40, 0x20000 - 0x40, '\0'))),
     0, "note: a UEFI firmware loads no image of this ROM that veskan-check can read: the headers "
        "of its EFI image's PE image lie past what veskan-check holds of it"},
    // Data that do not compress, more than the window holds.
    {"CompressedPastTheWindow",
     x86_and_compressed_efi(
         efi_compress(pe_with_section(0x40000).replace(0x200, 0x40000, pattern_bytes(0x40000, 9)))),
     0,
     "image 2 at 0x200: note: the compressed data run to 0x"},
    // veskan's image of hello.com with 128 KiB of zeros behind it: 257 blocks whose size byte
    // is 1 and whose first block sums to 0, as the whole file does; SeaBIOS runs the first block.
    {"OneBlockThenZeros", image_with({}) + std::string(0x20000, '\0'), 0,
     "note: 0x20000 bytes after the last image, from 0x200 to the end"},
    {"PcirAtTheImageEnd", image_with({{0x18, le16(0x1F8)}, {0x1F8, "PCIR"}}), 0,
     "image 1 at 0x0: warning: the PCI data pointer 0x01F8 leaves too little room for the "
     "structure's 24 bytes: a plain option ROM"},
    // Not x86 and no length: nothing lies after it, and it is no image behind itself.
    {"OtherCodeTypeOfNoLength",
     image_with({{0x18, le16(0x1C)}, {0x1C, pcir_struct(0).replace(0x14, 1, "\x01")}}), 1,
     "in.rom: 1 image, 1 error, 1 warning, 2 notes"},
    };
    return rows;
}

struct bad_input_table : checker_test, ::testing::WithParamInterface<bad_input> {};

TEST_P(bad_input_table, GetsAClearFinding)
{
    const bad_input &c = GetParam();
    write_file(path("in.rom"), c.bytes);
    run_options bounded;
    bounded.timeout = 60;
    const run_result r = check_in(dir, args_for(c.device, "in.rom"), bounded);
    EXPECT_EQ(r.status, c.status) << r.out;
    const std::string want = c.finding;
    EXPECT_TRUE(has_line_starting(r.out, want.compare(0, 7, "in.rom:") == 0 ? want
                                                                             : "in.rom: " + want))
        << r.out;
    EXPECT_TRUE(verdict_of(r.out, "in.rom").found) << r.out;
}

INSTANTIATE_TEST_SUITE_P(inputs, bad_input_table, ::testing::ValuesIn(bad_inputs()),
                         [](const ::testing::TestParamInfo<bad_input> &row) {
                             return std::string(row.param.name);
                         });

// The run with its standard error joined to its standard output.
run_result check_joined(const std::string &dir, const std::vector<std::string> &args,
                        const run_options &opt = {})
{
    std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" 2>&1", check_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return check_run(dir, argv, opt);
}

// A file that cannot be read is status 2, with its name and why on standard error, and no
// verdict; the other files are still checked.
TEST_F(check_test, FilesThatCannotBeReadAreStatusTwo)
{
    write_file(path("good.rom"), image_with({}));
    const run_result good = check_in(dir, {"-q", "good.rom"});
    ASSERT_EQ(good.status, 0);
    ASSERT_TRUE(verdict_of(good.out, "good.rom").found) << good.out;
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    std::vector<std::pair<std::string, const char *>> names{
        {"missing.rom", "cannot be opened"}, {"sub", "cannot be opened"},
        {"good.rom/x", "cannot be opened"}};
    if (!windows_build()) {
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
        names.emplace_back("fifo", "not a regular file");
        names.emplace_back("/dev/zero", "not a regular file");
        // A socket cannot be opened by its name at all.
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("sock").c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
        names.emplace_back("sock", "cannot be opened");
    }
    for (const auto &[name, why] : names) {
        SCOPED_TRACE(name);
        run_options bounded;
        bounded.timeout = 20;  // a FIFO or a device must never be waited on
        const run_result r = check_joined(dir, {"-q", "good.rom", name, "good.rom"}, bounded);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, good.out + "veskan-check: " + name + ": " + why + "\n" + good.out);
    }
}

TEST_F(check_test, UnreadableFileIsStatusTwo)
{
    LINUX_ONLY("a file that its mode bars from reading");
    write_file(path("locked.rom"), image_with({}));
    ASSERT_EQ(chmod(path("locked.rom").c_str(), 0), 0);
    // Root reads whatever the mode says, so its run gives up the capabilities that let it. It
    // stays root, so that it still reaches a checker built below /root, which no other user
    // can enter.
    std::vector<std::string> argv;
    if (geteuid() == 0) {
        REQUIRE_TOOL("setpriv");
        argv = {"setpriv", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all"};
    }
    argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", check_exe(), "locked.rom"});
    const run_result r = run_in(dir, argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "veskan-check: locked.rom: cannot be opened\n");
}

TEST_F(check_test, ArgumentsThatAreWrongAreStatusTwo)
{
    const char usage[] = "Usage: veskan-check [-q] [--device VVVV:DDDD] ROM...\n";
    const char more[] = "Try 'veskan-check --help' for more.\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, std::string("veskan-check: no ROM file given\n") + usage + more},
        {{"-x", "a.rom"}, std::string("veskan-check: unknown option '-x'\n") + usage + more},
        {{"--device"},
         std::string("veskan-check: missing the card's VVVV:DDDD after '--device'\n") + usage +
             more},
        {{"--device", "8086-100E", "a.rom"},
         std::string("veskan-check: the card must be given as VVVV:DDDD in hexadecimal, not "
                     "'8086-100E'\n") +
             usage + more},
        {{"--device=808:100E", "a.rom"},
         std::string("veskan-check: the card must be given as VVVV:DDDD in hexadecimal, not "
                     "'808:100E'\n") +
             usage + more},
        {{"-q"}, std::string("veskan-check: no ROM file given\n") + usage + more},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        const run_result r = check_joined(dir, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(check_test, HelpAndVersion)
{
    const run_result help = check_joined(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: veskan-check [-q] [--device VVVV:DDDD] ROM...\n", 0), 0U)
        << help.out;
    EXPECT_NE(help.out.find("Exit status: 0 when no file has an error"), std::string::npos);
    const run_result version = check_joined(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "veskan-check " VESKAN_VERSION "\n");
}

TEST_F(check_test, FileNamedLikeAnOptionAfterTwoDashes)
{
    write_file(path("-q"), image_with({}));
    const run_result r = check_in(dir, {"--", "-q"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(verdict_of(r.out, "-q").found) << r.out;
}

// A full disk, or a reader that went away (not a silent end by SIGPIPE), is a report that could
// not be written.
TEST_F(check_test, ReportThatCannotBeWrittenIsStatusTwo)
{
    LINUX_ONLY("/dev/full and SIGPIPE");
    write_file(path("good.rom"), image_with({}));
    for (const console out : {console_full, console_no_reader}) {
        SCOPED_TRACE(out);
        run_options lost;
        lost.out = out;
        EXPECT_EQ(check_in(dir, {"good.rom"}, lost).status, 2);
    }
}

// True when the process pid has a file whose path ends in name open.
bool holds(pid_t pid, const std::string &name)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (const dirent *e = readdir(d)) {
        char target[4096];
        const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
        const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
        found = found || (t.size() >= name.size() &&
                          t.compare(t.size() - name.size(), name.size(), name) == 0);
    }
    closedir(d);
    return found;
}

// The process at or below pid that has a file whose path ends in name open, or 0.
pid_t holder_of(pid_t pid, const std::string &name)
{
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        if (holds(p, name))
            return p;
        std::ifstream children("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) +
                               "/children");
        pid_t child = 0;
        while (children >> child)
            todo.push_back(child);
    }
    return 0;
}

// Ctrl+C or a termination signal in the middle of a file ends the run with a word and status 2;
// strace holds every read up, so that the signal lands while the ROM is being read.
TEST_F(check_test, SignalEndsTheRunWithItsWord)
{
    LINUX_ONLY("POSIX signals sent to the running checker");
    REQUIRE_TOOL("strace");
    write_file(path("big.rom"), std::string(size_t{1} << 20, '\0'));
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        run_options signalled;
        signalled.timeout = 60;
        // LeakSanitizer cannot work under ptrace.
        signalled.env = {"ASAN_OPTIONS=detect_leaks=0"};
        signalled.meanwhile = [sig](pid_t pid, const std::atomic<bool> &ended) {
            pid_t checker = 0;
            while (!ended && (checker = holder_of(pid, "/big.rom")) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (checker != 0)
                kill(checker, sig);
        };
        const run_result r =
            run_in(dir, {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", "strace", "-o", "/dev/null",
                         "-e", "trace=read", "-e", "inject=read:delay_enter=100000",
                         check_exe(), "-q", "big.rom", "big.rom"},
                   signalled);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
                  "veskan-check: interrupted\n")
            << r.out;
        // Each whole report has its one error and its verdict; the one cut short has neither,
        // not a finding about bytes it never read.
        size_t errors = 0;
        size_t verdicts = 0;
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            errors += line.find(": error: ") != std::string::npos ? 1U : 0U;
            verdicts += line.find(": 0 images, ") != std::string::npos ? 1U : 0U;
        }
        EXPECT_EQ(errors, verdicts) << r.out;
    }
}

// A file far larger than a ROM is read no further than a BIOS reads one, 16 MiB: a terabyte
// whose size byte the whole file's sum could have explained takes no longer than a block, and
// strace counts the bytes read.
TEST_F(check_test, NothingPastSixteenMebibytesIsRead)
{
    LINUX_ONLY("a sparse file of a terabyte, and strace");
    REQUIRE_TOOL("strace");
    const int fd = open(path("huge.rom").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const bool made = write(fd, "\x55\xAA\x00", 3) == 3 && ftruncate(fd, 1LL << 40) == 0;
    close(fd);
    if (!made)
        CANNOT_RUN_HERE("no file system here takes a sparse file of a terabyte");
    run_options bounded;
    bounded.timeout = 60;
    bounded.env = {"ASAN_OPTIONS=detect_leaks=0"};
    const run_result r =
        run_in(dir, {"strace", "-f", "-o", path("reads.txt"), "-e", "trace=read", check_exe(),
                     "-q", "huge.rom"},
               bounded);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "huge.rom: image 1 at 0x0: error: the size byte is 0: a BIOS runs no image "
                     "of 0 blocks\n"
                     "huge.rom: warning: the file is longer than the 16 MiB that a card's ROM "
                     "holds: nothing past its first 16 MiB is read, as a BIOS reads no further\n"
                     "huge.rom: 1 image, 1 error, 1 warning, 0 notes\n");
    // Every read's result, of any descriptor: the ROM's are most of them.
    long long bytes = 0;
    std::istringstream reads(read_file(path("reads.txt")));
    std::string line;
    while (std::getline(reads, line))
        if (line.find(" read(") != std::string::npos && line.rfind(" = ") != std::string::npos)
            bytes += std::max(0LL, strtoll(line.c_str() + line.rfind(" = ") + 3, nullptr, 10));
    EXPECT_LE(bytes, 16LL << 20) << "bytes read";
}

// Files past 4 GiB, sparse, get the same report from every build, the 32-bit one and
// veskan-check.exe among them, whose longs have 32 bits: a length is never narrowed unchecked.
TEST_F(check_test, FilesPastFourGibibytesGetTheSameReportEverywhere)
{
    NOT_ON_DOS("a file past 4 GiB");
    const std::string pnp = image_with({{0x1A, le16(0x20)}, {0x20, pnp_header(0, 0, 0)}});
    const struct {
        const char *name;
        std::string head;
        long long size;
        int status;
        const char *report;  // with -q
    } cases[] = {
        // 8388608 blocks, whose count modulo 256 is the size byte 0.
        {"four.rom", std::string("\x55\xAA\x00\xCB", 4) + pnp.substr(4, 0x1FC), 1LL << 32, 1,
         "four.rom: image 1 at 0x0: error: the size byte is 0: a BIOS runs no image of 0 blocks\n"
         "four.rom: warning: the file is longer than the 16 MiB that a card's ROM holds: "
         "nothing past its first 16 MiB is read, as a BIOS reads no further\n"
         "four.rom: 1 image, 1 error, 1 warning, 0 notes\n"},
        // 8388609 blocks, whose count modulo 256 is the size byte 1.
        // A block whose size byte is 1 and bytes after it, a note that -q leaves out.
        {"more.rom", pnp, (1LL << 32) + 512, 0,
         "more.rom: image 1 at 0x0: warning: the PnP header at 0x0020 gives neither a BEV nor a "
         "BCV: SeaBIOS offers no boot entry for the ROM, and calls no code of it to boot\n"
         "more.rom: warning: the file is longer than the 16 MiB that a card's ROM holds: "
         "nothing past its first 16 MiB is read, as a BIOS reads no further\n"
         "more.rom: 1 image, 0 errors, 2 warnings, 2 notes\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(c.name), c.head);
        if (truncate(path(c.name).c_str(), c.size) != 0)
            CANNOT_RUN_HERE("no file system here takes a sparse file past 4 GiB");
        run_options bounded;
        bounded.timeout = 60;
        const run_result r = check_in(dir, {"-q", c.name}, bounded);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out, c.report);
    }
}

// A file of /proc says it is 0 bytes long and delivers its text: its length is only a hint,
// and it is read as far as it delivers, as a card's rom file in sysfs is.
TEST_F(check_test, ProcFileIsReadAsFarAsItDelivers)
{
    LINUX_ONLY("/proc");
    const run_result r = check_in(dir, {"-q", "/proc/version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("/proc/version: error: no 55 AA signature at the file's start, but 4C "
                          "69: a BIOS passes over the file\n",
                          0),
              0U)
        << r.out;
}

// An EFI image's fields stay at their offsets: one of no initialisation size has no sum to show
// at its last byte, and one past 64 KiB keeps the columns of the rest.
TEST_F(check_test, EfiFieldsKeepTheirOffsetsAndColumns)
{
    write_file(path("zero.rom"), efi_with({{0x02, le16(0)}}));
    const run_result zero = check_in(dir, {"zero.rom"});
    EXPECT_EQ(zero.status, 1);
    // Image 1's sum field alone.
    const std::string sum_field = "  sum                    0x";
    EXPECT_NE(zero.out.find("\n  01FF" + sum_field), std::string::npos) << zero.out;
    EXPECT_EQ(zero.out.find(sum_field), zero.out.rfind(sum_field)) << zero.out;
    write_file(path("long.rom"), x86_and_efi(400, 400));
    const run_result long_efi = check_in(dir, {"long.rom"});
    EXPECT_NE(long_efi.out.find("\n  31FFF sum                    0x01         8-bit sum of the "
                                "initialisation size's 0x32000 bytes\n"),
              std::string::npos)
        << long_efi.out;
}

// A name with a newline in it is shown with \x0A, so that each line of the report is still one
// finding, and so is a message on standard error, an option's too.
TEST_F(check_test, ControlCharactersInANameAreShownEscaped)
{
    LINUX_ONLY("a file name with a newline");
    write_file(path("a\nb.rom"), image_with({{3, std::string("\xE9\xFA\x0F", 3)}}));
    const run_result r = check_joined(dir, {"-q", "a\nb.rom", "c\td.rom"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "a\\x0Ab.rom: image 1 at 0x0: error: the entry's near jump goes to 0x1000, "
                     "outside the image's 0x200 bytes: a BIOS calls whatever lies there\n"
                     "a\\x0Ab.rom: 1 image, 1 error, 0 warnings, 0 notes\n"
                     "veskan-check: c\\x09d.rom: cannot be opened\n");
    const run_result option = check_joined(dir, {"-\nx", "a.rom"});
    EXPECT_EQ(option.status, 2);
    EXPECT_EQ(option.out.substr(0, option.out.find('\n') + 1),
              "veskan-check: unknown option '-\\x0Ax'\n");
}

// The worst file decides: an error in one is status 1, whatever the others.
TEST_F(check_test, StatusIsTheWorstFilesStatus)
{
    write_file(path("good.rom"), image_with({}));
    write_file(path("bad.rom"), "U");
    EXPECT_EQ(check_in(dir, {"good.rom", "bad.rom", "good.rom"}).status, 1);
    EXPECT_EQ(check_in(dir, {"good.rom", "good.rom"}).status, 0);
    EXPECT_EQ(check_in(dir, {"bad.rom", "missing.rom"}).status, 2);
}

}  // namespace
