// The UEFI leg: ROMs made from Debian's iPXE ROM for the e1000 card with one change each, booted
// in Debian's OVMF under QEMU by tests/run/ovmf-boot.sh. OVMF must do what each row says, and
// veskan-check's line on what a UEFI firmware loads must agree with it: it says "loads image"
// exactly where OVMF ran the ROM's EFI driver.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "efi_compress.h"
#include "faulty_roms.h"
#include "harness.h"

namespace {

const char ipxe_rom[] = "/usr/lib/ipxe/qemu/efi-e1000.rom";
const char ovmf_code[] = "/usr/share/OVMF/OVMF_CODE_4M.fd";
const char ovmf_vars[] = "/usr/share/OVMF/OVMF_VARS_4M.fd";

// The offsets of the option ROM format that the rows change, as src/rom.h has them: from an
// image's start, or from the start of the structure named.
constexpr size_t block = 512;
constexpr size_t pcir_pointer = 0x18;
// In the PCI data structure.
constexpr size_t pcir_vendor = 0x04;
constexpr size_t pcir_length = 0x0A;  // of the structure, in bytes
constexpr size_t image_length = 0x10;  // in blocks: where the next image starts
constexpr size_t code_type = 0x14;
constexpr size_t indicator = 0x15;
constexpr unsigned last_image = 0x80;
// In the EFI image's header.
constexpr size_t init_size = 0x02;  // in blocks
constexpr size_t efi_signature = 0x04;
constexpr size_t efi_subsystem = 0x08;
constexpr size_t efi_machine = 0x0A;
constexpr size_t compression = 0x0C;
constexpr size_t pe_offset = 0x16;
// In the PE image: MZ, and at 3Ch where "PE\0\0" is; from there the machine and the optional
// header, and in that the subsystem.
constexpr size_t pe_pointer = 0x3C;
constexpr size_t pe_machine = 0x04;
constexpr size_t pe_sections = 0x06;
constexpr size_t optional_size = 0x14;
constexpr size_t optional_header = 0x18;
constexpr size_t pe_subsystem = 0x44;
constexpr size_t section_header = 40;  // where its data lie in the file, and how long they are
constexpr size_t raw_size = 16;
constexpr size_t raw_pointer = 20;
// Values.
constexpr unsigned ia32 = 0x014C;
constexpr unsigned application = 0x0A;
constexpr unsigned runtime_driver = 0x0C;

unsigned byte_at(const std::string &rom, size_t at)
{
    return static_cast<unsigned char>(rom[at]);
}

unsigned word_at(const std::string &rom, size_t at)
{
    return byte_at(rom, at) | byte_at(rom, at + 1) << 8;
}

unsigned long dword_at(const std::string &rom, size_t at)
{
    return word_at(rom, at) | static_cast<unsigned long>(word_at(rom, at + 2)) << 16;
}

void put_word(std::string *rom, size_t at, unsigned v)
{
    (*rom)[at] = static_cast<char>(v & 0xFF);
    (*rom)[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

// Sets or clears the last-image bit of the indicator at at.
void mark_last(std::string *rom, size_t at, bool last)
{
    const unsigned v = byte_at(*rom, at);
    (*rom)[at] = static_cast<char>(last ? v | last_image : v & ~last_image);
}

// Where the shipped ROM's pieces lie: image 1, iPXE's x86 image, and image 2, its EFI image,
// which starts at image 1's PCI image length.
struct layout {
    size_t pcir1;  // image 1's PCI data structure
    size_t efi;    // image 2
    size_t efi_end;
    size_t pcir2;  // image 2's PCI data structure
    size_t pe;     // the PE image, at the EFI header's offset
    size_t coff;   // "PE\0\0"
    size_t optional;
};

// The layout of rom, or "" with why it is not the one the rows are made for.
std::string layout_of(const std::string &rom, layout *at)
{
    const auto has = [&rom](size_t where, const std::string &what) {
        return where + what.size() <= rom.size() && rom.compare(where, what.size(), what) == 0;
    };
    if (!has(0, "\x55\xAA"))
        return "image 1 has no 55 AA";
    at->pcir1 = word_at(rom, pcir_pointer);
    if (!has(at->pcir1, "PCIR") || at->pcir1 + 0x18 > rom.size())
        return "image 1 has no PCI data structure";
    at->efi = word_at(rom, at->pcir1 + image_length) * block;
    if (!has(at->efi, "\x55\xAA") || at->efi + 0x40 > rom.size())
        return "no image 2 at image 1's PCI image length";
    at->pcir2 = at->efi + word_at(rom, at->efi + pcir_pointer);
    if (!has(at->pcir2, "PCIR") || at->pcir2 + 0x18 > rom.size() || rom[at->pcir2 + code_type] != 3)
        return "image 2 has no PCI data structure of code type 3";
    at->efi_end = at->efi + word_at(rom, at->pcir2 + image_length) * block;
    if (at->efi_end != rom.size() || (byte_at(rom, at->pcir2 + indicator) & last_image) == 0)
        return "image 2 is not the last image, ending with the file";
    if (dword_at(rom, at->efi + efi_signature) != 0xEF1)
        return "image 2 has no EFI signature";
    at->pe = at->efi + word_at(rom, at->efi + pe_offset);
    if (!has(at->pe, "MZ") || at->pe + 0x40 > rom.size())
        return "no MZ at the EFI header's PE offset";
    // The row that moves the PCI data structure to 1Eh needs the room before the PE image.
    if (at->pcir2 != at->efi + 0x1C ||
        at->pe < at->efi + 0x1E + word_at(rom, at->pcir2 + pcir_length))
        return "image 2's PCI data structure is not at 1Ch with room after it before the PE image";
    at->coff = at->pe + dword_at(rom, at->pe + pe_pointer);
    at->optional = at->coff + optional_header;
    if (!has(at->coff, std::string("PE\0\0", 4)) || at->optional + pe_subsystem + 2 > at->efi_end)
        return "no PE header where the MZ header leads";
    return "";
}

// Image 2 alone, its indicator set to last or not.
std::string efi_image(const std::string &rom, const layout &at, bool last)
{
    std::string efi = rom.substr(at.efi, at.efi_end - at.efi);
    mark_last(&efi, at.pcir2 - at.efi + indicator, last);
    return efi;
}

// Image 2's PE image, from the EFI image offset to the end of the initialisation size, and
// where its sections' data end in it.
std::string pe_image(const std::string &rom, const layout &at)
{
    return rom.substr(at.pe, at.efi + word_at(rom, at.efi + init_size) * block - at.pe);
}

size_t pe_data_end(const std::string &rom, const layout &at)
{
    const size_t table = at.optional + word_at(rom, at.coff + optional_size);
    size_t end = 0;
    for (size_t k = 0; k < word_at(rom, at.coff + pe_sections); ++k) {
        const size_t header = table + k * section_header;
        end = std::max<size_t>(end, dword_at(rom, header + raw_pointer) +
                                        dword_at(rom, header + raw_size));
    }
    return end;
}

void put_dword(std::string *s, size_t at, unsigned long v)
{
    put_word(s, at, v & 0xFFFF);
    put_word(s, at + 2, static_cast<unsigned>(v >> 16));
}

// Image 2 made again around data at its EFI image offset: compression type 1, as many blocks
// as hold the data, the initialisation size init_less of them fewer, the rest of the last
// block fill, and the image's sum 0.
void put_compressed(std::string *rom, const layout &at, const std::string &data,
                    unsigned init_less = 0, char fill = '\0')
{
    std::string efi = rom->substr(at.efi, at.pe - at.efi) + data;
    const size_t blocks = (efi.size() + 1 + block - 1) / block;  // and a byte for the sum
    efi.resize(blocks * block, fill);
    put_word(&efi, init_size, static_cast<unsigned>(blocks - init_less));
    put_word(&efi, compression, 1);
    put_word(&efi, at.pcir2 - at.efi + image_length, static_cast<unsigned>(blocks));
    resum(&efi);
    rom->replace(at.efi, std::string::npos, efi);
}

// What OVMF does with a ROM: runs its EFI driver (iPXE's banner shows), boots its shell as if
// the ROM held nothing, or crashes on what it started of it.
enum class ovmf { loads, loads_nothing, crashes };

const char *outcome_name(ovmf o)
{
    return o == ovmf::loads ? "loaded" : o == ovmf::loads_nothing ? "not-loaded" : "crashed";
}

struct uefi_case {
    const char *name;
    const char *how;  // how the ROM is made from the shipped one, in words
    void (*make)(std::string *rom, const layout &at);
    ovmf does;  // as measured by booting
};

void PrintTo(const uefi_case &c, std::ostream *os)
{
    *os << c.name;
}

constexpr uefi_case uefi_cases[] = {
    {"Unchanged", "efi-e1000.rom as Debian ships it", [](std::string *, const layout &) {},
     ovmf::loads},
    // OVMF goes by the PE image's machine type, not the EFI header's.
    {"EfiHeaderSaysIa32", "the EFI header's machine type IA-32, the PE image's still x64",
     [](std::string *rom, const layout &at) { put_word(rom, at.efi + efi_machine, ia32); },
     ovmf::loads},
    {"EfiSumOff", "image 2's last byte one more, so that the image sums to 01h",
     [](std::string *rom, const layout &at) {
         (*rom)[at.efi_end - 1] = static_cast<char>((*rom)[at.efi_end - 1] + 1);
     },
     ovmf::loads},
    {"EfiVendorWrong", "image 2's PCI vendor ID 10ECh, not the card's 8086h",
     [](std::string *rom, const layout &at) { put_word(rom, at.pcir2 + pcir_vendor, 0x10EC); },
     ovmf::loads},
    // Where no image starts, OVMF looks again 512 bytes further.
    {"FirstLengthBlockShort", "image 1's PCI image length one block short",
     [](std::string *rom, const layout &at) {
         put_word(rom, at.pcir1 + image_length, word_at(*rom, at.pcir1 + image_length) - 1);
     },
     ovmf::loads},
    {"ZeroBlockBetween", "a block of zeros between image 1 and image 2",
     [](std::string *rom, const layout &at) { rom->insert(at.efi, block, '\0'); }, ovmf::loads},
    {"TwoEfiImages", "image 2 twice, the first copy not marked last",
     [](std::string *rom, const layout &at) {
         *rom = rom->substr(0, at.efi) + efi_image(*rom, at, false) + efi_image(*rom, at, true);
     },
     ovmf::loads},
    {"EfiHeaderRuntimeDriver",
     "the EFI header's subsystem a run-time driver (0Ch), the PE image's still a boot-service "
     "driver",
     [](std::string *rom, const layout &at) {
         put_word(rom, at.efi + efi_subsystem, runtime_driver);
     },
     ovmf::loads},
    {"EfiImageAlone", "image 2 alone",
     [](std::string *rom, const layout &at) { *rom = efi_image(*rom, at, true); }, ovmf::loads},
    // An EFI image that OVMF skips does not end its walk.
    {"SecondAfterAnApplication",
     "image 2 twice, the first copy not marked last and its EFI header's subsystem an "
     "application (0Ah)",
     [](std::string *rom, const layout &at) {
         std::string first = efi_image(*rom, at, false);
         put_word(&first, efi_subsystem, application);
         *rom = rom->substr(0, at.efi) + first + efi_image(*rom, at, true);
     },
     ovmf::loads},

    {"EfiSignatureWrong", "the EFI signature 0EF0h",
     [](std::string *rom, const layout &at) { put_word(rom, at.efi + efi_signature, 0x0EF0); },
     ovmf::loads_nothing},
    {"CompressedClaimed", "compression type 1 over data that is not compressed",
     [](std::string *rom, const layout &at) { put_word(rom, at.efi + compression, 1); },
     ovmf::loads_nothing},
    {"PeSaysIa32", "the PE image's machine type IA-32, the EFI header's still x64",
     [](std::string *rom, const layout &at) { put_word(rom, at.coff + pe_machine, ia32); },
     ovmf::loads_nothing},
    {"EfiApplication", "the EFI header's subsystem an application (0Ah)",
     [](std::string *rom, const layout &at) {
         put_word(rom, at.efi + efi_subsystem, application);
     },
     ovmf::loads_nothing},
    {"SecondImageX86", "image 2's code type 0 (x86)",
     [](std::string *rom, const layout &at) { (*rom)[at.pcir2 + code_type] = '\0'; },
     ovmf::loads_nothing},
    // A PCI data structure off a 4-byte boundary ends OVMF's walk.
    {"EfiPcirAt1E", "image 2's PCI data structure moved from 1Ch to 1Eh, off a 4-byte boundary",
     [](std::string *rom, const layout &at) {
         const size_t n = word_at(*rom, at.pcir2 + pcir_length);
         const std::string pcir = rom->substr(at.pcir2, n);
         rom->replace(at.pcir2, n, n, '\0');
         rom->replace(at.efi + 0x1E, n, pcir);
         put_word(rom, at.efi + pcir_pointer, 0x1E);
     },
     ovmf::loads_nothing},
    {"X86Alone", "image 1 alone, marked last, its sum mended",
     [](std::string *rom, const layout &at) {
         rom->resize(at.efi);
         mark_last(rom, at.pcir1 + indicator, true);
         resum(rom);
     },
     ovmf::loads_nothing},
    // OVMF looks for an image only at the ROM's start.
    {"BehindAHeader", "the ROM behind a header of 400h zero bytes",
     [](std::string *rom, const layout &) { rom->insert(0, 0x400, '\0'); }, ovmf::loads_nothing},
    // The initialisation size must hold the whole PE file.
    {"InitSizeBlockShort", "image 2's initialisation size one block too small for the PE image",
     [](std::string *rom, const layout &at) {
         put_word(rom, at.efi + init_size, word_at(*rom, at.efi + init_size) - 1);
     },
     ovmf::loads_nothing},
    {"MzBroken", "the PE image's MZ made MX",
     [](std::string *rom, const layout &at) { (*rom)[at.pe + 1] = 'X'; }, ovmf::loads_nothing},
    // One block too long lands inside image 2, where no block starts with 55 AA.
    {"CompressedTablesBroken",
     "image 2's PE image compressed, four bytes of its first block's code lengths made FFh",
     [](std::string *rom, const layout &at) {
         put_compressed(rom, at,
                        efi_compress(pe_image(*rom, at)).replace(10, 4, "\xFF\xFF\xFF\xFF"));
     },
     ovmf::loads_nothing},
    {"CompressedPastTheInitSize",
     "image 2's PE image compressed, the initialisation size one block too small for the "
     "compressed data",
     [](std::string *rom, const layout &at) {
         put_compressed(rom, at, efi_compress(pe_image(*rom, at)), 1);
     },
     ovmf::loads_nothing},
    {"CompressedOriginalSizeShort",
     "image 2's PE image compressed, its original size one byte short of the PE image's data",
     [](std::string *rom, const layout &at) {
         std::string data = efi_compress(pe_image(*rom, at));
         put_dword(&data, 4, pe_data_end(*rom, at) - 1);
         put_compressed(rom, at, data);
     },
     ovmf::loads_nothing},
    {"FirstLengthBlockLong", "image 1's PCI image length one block long",
     [](std::string *rom, const layout &at) {
         put_word(rom, at.pcir1 + image_length, word_at(*rom, at.pcir1 + image_length) + 1);
     },
     ovmf::loads_nothing},

    // Image 2's PE image compressed by the tests' own encoder: OVMF decompresses it and checks
    // the PE image as an uncompressed one.
    {"CompressedInLiterals", "image 2's PE image compressed as literal bytes alone",
     [](std::string *rom, const layout &at) {
         put_compressed(rom, at, efi_compress(pe_image(*rom, at), {false, 0x4000}));
     },
     ovmf::loads},
    {"Compressed", "image 2's PE image compressed with matches, in blocks of 16384 symbols",
     [](std::string *rom, const layout &at) {
         put_compressed(rom, at, efi_compress(pe_image(*rom, at)));
     },
     ovmf::loads},
    // Bits past the compressed size read as 0, not as the bytes that follow.
    {"CompressedZerosUnwritten",
     "image 2's PE image compressed without its trailing zeros, its original size with them, FFh "
     "bytes after the compressed data",
     [](std::string *rom, const layout &at) {
         std::string pe = pe_image(*rom, at);
         const size_t full = pe.size();
         pe.erase(pe.find_last_not_of('\0') + 1);
         std::string data = efi_compress(pe);
         put_dword(&data, 4, full);
         put_compressed(rom, at, data, 0, '\xFF');
     },
     ovmf::loads},

    // OVMF starts a PE image that says it is an application as if it were a driver, and crashes
    // on iPXE's driver code: one boot, as cheap as the others, that ends at the dump.
    {"PeApplication", "the PE image's subsystem an application (0Ah), the EFI header's a driver",
     [](std::string *rom, const layout &at) {
         put_word(rom, at.optional + pe_subsystem, application);
     },
     ovmf::crashes},
};

// The file-level lines that veskan-check -q gives on what a UEFI firmware loads.
std::vector<std::string> uefi_lines(const std::string &out, const std::string &name)
{
    std::vector<std::string> lines;
    const std::string head = name + ": note: a UEFI firmware ";
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        if (out.compare(at, head.size(), head) == 0)
            lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The end of a serial console's log, its escape sequences and other control characters shown as
// dots.
std::string log_end(const std::string &log)
{
    std::string end = log.size() > 1500 ? log.substr(log.size() - 1500) : log;
    std::replace_if(
        end.begin(), end.end(),
        [](char ch) { return ch != '\n' && (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F); },
        '.');
    return end;
}

struct uefi_boot : checker_test, ::testing::WithParamInterface<uefi_case> {};

TEST_P(uefi_boot, OvmfDoesWhatTheCheckerSays)
{
    const uefi_case &c = GetParam();
    if (!exists(ipxe_rom))
        CANNOT_RUN_HERE(std::string("ipxe-qemu is not installed (") + ipxe_rom + " is missing)");
    const std::string shipped = read_file(ipxe_rom);
    layout at{};
    const std::string why = layout_of(shipped, &at);
    ASSERT_EQ(why, "") << ipxe_rom << " is not laid out as the rows were measured on";
    std::string rom = shipped;
    c.make(&rom, at);
    write_file(path("rom.rom"), rom);

    // What OVMF does does not depend on the checker under test, so the ROMs are booted by the
    // suites of the checker built beside the tests; against another build the rows' measured
    // outcomes stand.
    if (check_exe() == CHECK_EXE) {
        for (const char *file : {ovmf_code, ovmf_vars}) {
            if (!exists(file))
                CANNOT_RUN_HERE(std::string("ovmf is not installed (") + file + " is missing)");
        }
        REQUIRE_TOOL("qemu-system-x86_64");
        const run_result b =
            run_in(dir, {"bash", source_file("tests/run/ovmf-boot.sh"), "rom.rom", "logs"});
        const std::string serial =
            exists(path("logs/serial.log")) ? read_file(path("logs/serial.log")) : "";
        ASSERT_TRUE(b.status >= 0 && b.status <= 2)
            << "the boot had no outcome: " << b.out << log_end(serial);
        const ovmf did = b.status == 0   ? ovmf::loads
                         : b.status == 1 ? ovmf::loads_nothing
                                         : ovmf::crashes;
        EXPECT_EQ(outcome_name(did), std::string(outcome_name(c.does)))
            << c.how << "\nthe serial console's end:\n"
            << log_end(serial);
    }

    const run_result r = check_in(dir, {"-q", "rom.rom"});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.out;
    // One line where the first image has a PCI data structure, as a card's ROM is built.
    const size_t pcir = word_at(rom, pcir_pointer);
    const bool card = rom.compare(0, 2, "\x55\xAA") == 0 && pcir + 4 <= rom.size() &&
                      rom.compare(pcir, 4, "PCIR") == 0;
    const std::vector<std::string> lines = uefi_lines(r.out, "rom.rom");
    ASSERT_EQ(lines.size(), card ? 1U : 0U) << r.out;
    const bool says_loads =
        card && lines[0].find("a UEFI firmware loads image") != std::string::npos;
    EXPECT_EQ(says_loads, c.does == ovmf::loads)
        << c.how << "; OVMF: " << outcome_name(c.does) << "\n"
        << r.out;
    if (c.does == ovmf::crashes) {
        EXPECT_EQ(r.status, 1) << "OVMF crashes on it, and the checker has no error\n" << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(roms, uefi_boot, ::testing::ValuesIn(uefi_cases),
                         [](const ::testing::TestParamInfo<uefi_case> &row) {
                             return std::string(row.param.name);
                         });

}  // namespace
