// The Linux leg: Debian's kernel, booted under QEMU from an initramfs that the test makes, with
// one PCI card for each ROM of a table. For each card the guest reads the card's rom file in
// sysfs and runs veskan-check on it as veskan-check.1's example does, and on a copy of what the
// file delivered. What Linux delivers must be what veskan-check says it delivers, and its report
// on the sysfs file the same as on the copy.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct linux_test : checker_test {};

std::string le16(unsigned v)
{
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
}

// The byte at n - 1 set so that the first n bytes sum to 0, as a BIOS needs.
void fix_sum(std::string *rom, size_t n)
{
    unsigned sum = 0;
    for (size_t k = 0; k + 1 < n; ++k)
        sum += static_cast<unsigned char>((*rom)[k]);
    (*rom)[n - 1] = static_cast<char>((256 - sum % 256) % 256);
}

// An x86 image of blocks blocks for the e1000 (8086:100E): a far return at its entry and, where
// pcir is not 0, a PCI data structure at pcir whose image length is length blocks, marked the
// last image or not.
std::string x86_image(unsigned blocks, unsigned pcir, unsigned length, bool last)
{
    std::string image(blocks * 512UL, '\0');
    image.replace(0, 4, std::string("\x55\xAA", 2) + static_cast<char>(blocks) + "\xCB");
    image.replace(0x18, 2, le16(pcir));
    if (pcir != 0) {
        const std::string pcir_struct = "PCIR" + le16(0x8086) + le16(0x100E) + le16(0) +
                                        le16(0x18) + std::string("\0\0\0\2", 4) + le16(length) +
                                        le16(1) + std::string(1, '\0') +
                                        std::string(1, last ? '\x80' : '\0') + le16(0);
        image.replace(pcir, pcir_struct.size(), pcir_struct);
    }
    fix_sum(&image, image.size());
    return image;
}

// The word at at, little-endian.
unsigned word_at(const std::string &rom, size_t at)
{
    return static_cast<unsigned char>(rom[at]) |
           unsigned{static_cast<unsigned char>(rom[at + 1])} << 8U;
}

// One card of a boot: its QEMU device type, its IDs as sysfs gives them, and its ROM.
struct card_rom {
    std::string name;
    const char *type;
    const char *id;
    std::string bytes;
};

const char ipxe[] = "/usr/lib/ipxe/qemu/";

// The table: Debian's ROMs, some of them changed, and ROMs made here, each on its card.
std::vector<card_rom> card_roms()
{
    static const char e1000[] = "8086:100e";
    const auto debian = [](const char *name) { return read_file(std::string(ipxe) + name); };
    std::vector<card_rom> roms{
        {"pxe-e1000.rom", "e1000", e1000, debian("pxe-e1000.rom")},
        {"efi-e1000.rom", "e1000", e1000, debian("efi-e1000.rom")},
        {"pxe-virtio.rom", "virtio-net-pci", "1af4:1000", debian("pxe-virtio.rom")},
        {"pxe-rtl8139.rom", "rtl8139", "10ec:8139", debian("pxe-rtl8139.rom")},
    };
    // Image 1's PCI image length one block short: no image starts where it leads.
    std::string short_first = roms[1].bytes;
    const unsigned pcir = word_at(short_first, 0x18);
    EXPECT_EQ(word_at(short_first, pcir + 0x10), 147U) << "efi-e1000.rom's image 1 has changed";
    short_first.replace(pcir + 0x10, 2, le16(146));
    roms.push_back({"efi-e1000-length-146.rom", "e1000", e1000, short_first});
    // As read from a card's flash: the padding after the last image.
    roms.push_back(
        {"pxe-e1000-padded.rom", "e1000", e1000, roms[0].bytes + std::string(0x3000, '\xFF')});
    roms.push_back({"length-2-of-3.rom", "e1000", e1000, x86_image(3, 0x1C, 2, true)});
    roms.push_back({"pcir-off-boundary.rom", "e1000", e1000, x86_image(1, 0x1E, 1, true)});
    roms.push_back({"length-0.rom", "e1000", e1000, x86_image(1, 0x1C, 0, true)});
    roms.push_back({"image-2-without-pcir.rom", "e1000", e1000,
                    x86_image(3, 0x1C, 3, false) + x86_image(2, 0, 0, true)});
    roms.push_back({"image-2-off-boundary.rom", "e1000", e1000,
                    x86_image(3, 0x1C, 3, false) + x86_image(2, 0x1E, 2, true)});
    // A whole image after the one marked last.
    roms.push_back({"image-1-marked-last.rom", "e1000", e1000,
                    x86_image(1, 0x1C, 1, true) + x86_image(2, 0x1C, 2, true)});
    roms.push_back({"three-images.rom", "e1000", e1000,
                    x86_image(1, 0x1C, 1, false) + x86_image(2, 0x1C, 2, false) +
                        x86_image(1, 0x1C, 1, true)});
    // Image 1 without a PCI data structure that Linux takes: Linux delivers none of the ROM.
    roms.push_back({"no-pcir.rom", "e1000", e1000, x86_image(1, 0, 0, true)});
    std::string pcix = x86_image(1, 0x1C, 1, true);
    pcix[0x1F] = 'X';
    fix_sum(&pcix, pcix.size());
    roms.push_back({"pcir-signature-pcix.rom", "e1000", e1000, pcix});
    // The structure's 24 bytes run past the file, which fills the card's ROM space.
    std::string cut = x86_image(4, 0x1C, 4, true);
    cut.replace(0x18, 2, le16(0x7EC));
    cut.replace(0x7EC, 20, cut.substr(0x1C, 20));
    fix_sum(&cut, cut.size());
    roms.push_back({"pcir-cut-by-the-end.rom", "e1000", e1000, cut});
    // A structure length below 24 (at PCIR 0Ah): Linux stops at that image.
    std::string short_struct = x86_image(1, 0x1C, 1, true);
    short_struct.replace(0x1C + 0x0A, 2, le16(0x10));
    fix_sum(&short_struct, short_struct.size());
    roms.push_back({"structure-length-16.rom", "e1000", e1000, short_struct});
    std::string second = x86_image(2, 0x1C, 2, true);
    second.replace(0x1C + 0x0A, 2, le16(0x10));
    fix_sum(&second, second.size());
    roms.push_back({"image-2-structure-length-16.rom", "e1000", e1000,
                    x86_image(3, 0x1C, 3, false) + second});
    // A structure length that runs past the card's ROM space: Linux delivers none.
    std::string long_struct = x86_image(4, 0x1C, 4, true);
    std::string moved = long_struct.substr(0x1C, 0x18);
    moved.replace(0x0A, 2, le16(0x1C));
    long_struct.replace(0x18, 2, le16(0x7E8));
    long_struct.replace(0x7E8, moved.size(), moved);
    fix_sum(&long_struct, long_struct.size());
    roms.push_back({"structure-past-the-end.rom", "e1000", e1000, long_struct});
    std::string long_second = x86_image(2, 0x1C, 2, true);
    std::string moved_second = long_second.substr(0x1C, 0x18);
    moved_second.replace(0x0A, 2, le16(0x1C));
    long_second.replace(0x18, 2, le16(0x3E8));
    long_second.replace(0x3E8, moved_second.size(), moved_second);
    fix_sum(&long_second, long_second.size());
    roms.push_back({"image-2-structure-past-the-end.rom", "e1000", e1000,
                    x86_image(2, 0x1C, 2, false) + long_second});
    // The last image's length past the file: Linux delivers more than the file, up to the end
    // of the card's ROM space (QEMU's zeros here).
    roms.push_back({"length-past-the-file.rom", "e1000", e1000, x86_image(1, 0x1C, 4, true)});
    roms.push_back({"image-2-length-past-the-file.rom", "e1000", e1000,
                    x86_image(1, 0x1C, 1, false) + x86_image(1, 0x1C, 3, true)});
    return roms;
}

// What the guest reported of one card (tests/run/linux-init.sh).
struct guest_card {
    std::string address, id;
    int sysfs_status = -1, read_status = -1, copy_status = -1;
    std::string sysfs, copy;  // veskan-check's output, both streams
    long long delivered = -1;
    std::string digest;  // SHA-256 of what cat delivered
};

// The line at *at, moving past it; false at the report's end.
bool next_line(const std::string &report, size_t *at, std::string *line)
{
    if (*at >= report.size())
        return false;
    const size_t end = report.find('\n', *at);
    const size_t stop = end == std::string::npos ? report.size() : end;
    *line = report.substr(*at, stop - *at);
    *at = stop + 1;
    return true;
}

// The next line's words, split at blanks; none at the report's end.
std::vector<std::string> next_words(const std::string &report, size_t *at)
{
    std::vector<std::string> words;
    std::string line;
    if (!next_line(report, at, &line))
        return words;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// A decimal number of the report; -1 where the word is none.
long long number(const std::string &word)
{
    char *end = nullptr;
    const long long v = strtoll(word.c_str(), &end, 10);
    return word.empty() || *end != '\0' ? -1 : v;
}

// "NAME STATUS LENGTH", then LENGTH bytes.
bool block(const std::string &report, size_t *at, const char *name, int *status,
           std::string *bytes)
{
    const std::vector<std::string> w = next_words(report, at);
    if (w.size() != 3 || w[0] != name || number(w[1]) < 0 || number(w[2]) < 0)
        return false;
    const auto length = static_cast<size_t>(number(w[2]));
    if (*at + length > report.size())
        return false;
    *status = static_cast<int>(number(w[1]));
    *bytes = report.substr(*at, length);
    *at += length;
    return true;
}

// The report's cards, in their order; a report that does not parse fails the test.
std::vector<guest_card> parse_report(const std::string &report)
{
    std::vector<guest_card> cards;
    size_t at = 0;
    for (;;) {
        const std::vector<std::string> head = next_words(report, &at);
        if (head.size() == 1 && head[0] == "end")
            return cards;
        guest_card c;
        if (head.size() != 3 || head[0] != "card") {
            ADD_FAILURE() << "the report ends, or has no card where one should start";
            return cards;
        }
        c.address = head[1];
        c.id = head[2];
        const bool sysfs = block(report, &at, "sysfs", &c.sysfs_status, &c.sysfs);
        const std::vector<std::string> read = sysfs ? next_words(report, &at)
                                                    : std::vector<std::string>{};
        if (read.size() != 4 || read[0] != "read" || number(read[1]) < 0 ||
            number(read[2]) < 0 || !block(report, &at, "copy", &c.copy_status, &c.copy)) {
            ADD_FAILURE() << "the report of " << c.address << " does not parse";
            return cards;
        }
        c.read_status = static_cast<int>(number(read[1]));
        c.delivered = number(read[2]);
        c.digest = read[3];
        cards.push_back(c);
    }
}

// What veskan-check says that Linux delivers of a file, by a kernel that checks the PCI data
// structure's place and length (6.1.195) and by one that does not (6.1.176): the length of its
// note, 0 where it says that Linux delivers none, and the whole file where it says nothing of
// it; -1 for the older kernel where it reads a structure on past the end of the ROM.
struct linux_says {
    long long newer;
    long long older;
};

linux_says checker_says_linux_delivers(const std::string &out, long long size)
{
    const std::string first = ": note: Linux delivers the first 0x";
    const size_t at = out.find(first);
    linux_says says{size, size};
    if (at != std::string::npos)
        says.newer = strtoll(out.c_str() + at + first.size(), nullptr, 16);
    else if (out.find(": note: Linux delivers none of this card's ROM") != std::string::npos)
        says.newer = 0;
    says.older = says.newer;
    const std::string older = "(6.1.176 lacks them) ";
    const size_t line_end = at == std::string::npos ? std::string::npos : out.find('\n', at);
    const size_t o = out.find(older);
    if (o == std::string::npos || (line_end != std::string::npos && o > line_end))
        return says;
    const std::string rest = out.substr(o + older.size());
    const std::string delivers = "delivers the first 0x";
    if (rest.compare(0, delivers.size(), delivers) == 0)
        says.older = strtoll(rest.c_str() + delivers.size(), nullptr, 16);
    else
        says.older = -1;
    return says;
}

// True where the ELF file at path names a program interpreter: a program linked dynamically.
bool dynamically_linked(const std::string &path)
{
    const std::string elf = read_file(path);
    if (elf.size() < 64 || elf.compare(0, 4, "\x7F" "ELF") != 0 || elf[4] != 2)
        return true;
    const auto u64 = [&elf](size_t at) {
        uint64_t v = 0;
        for (size_t k = 8; k-- > 0;)
            v = v << 8U | static_cast<unsigned char>(elf[at + k]);
        return v;
    };
    const uint64_t table = u64(0x20);
    const unsigned entry = word_at(elf, 0x36);
    const unsigned entries = word_at(elf, 0x38);
    constexpr unsigned interpreter = 3;  // PT_INTERP
    for (unsigned k = 0; k < entries; ++k) {
        const uint64_t at = table + uint64_t{k} * entry;
        if (at + 4 > elf.size())
            return true;
        if (word_at(elf, at) == interpreter && word_at(elf, at + 2) == 0)
            return true;
    }
    return false;
}

std::string sha256_of(const std::string &dir, const std::string &file)
{
    const run_result r = run_in(dir, {"sha256sum", file});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out.substr(0, r.out.find(' '));
}

// A path of the environment's, absolute: the scripts run in the test's folder.
std::string absolute_path(const char *given)
{
    std::error_code ec;
    return std::filesystem::absolute(given, ec).string();
}

// Every ROM of the table on a card of its own, in one boot.
TEST_F(linux_test, SysfsDeliversWhatTheCheckerSays)
{
    const char *static_check = getenv("VESKAN_STATIC_CHECK");
    if (static_check == nullptr || *static_check == '\0')
        GTEST_SKIP() << "the Linux leg runs where VESKAN_STATIC_CHECK names a static "
                        "veskan-check for its guest and VESKAN_KERNEL a kernel, as tests/all.sh "
                        "sets them for the suite of build/gcc";
    const char *kernel_given = getenv("VESKAN_KERNEL");
    const std::string kernel = kernel_given != nullptr && *kernel_given != '\0'
                                   ? absolute_path(kernel_given)
                                   : std::string();
    if (kernel.empty() || !exists(kernel))
        CANNOT_RUN_HERE("no Linux kernel at VESKAN_KERNEL (" +
                        (kernel.empty() ? std::string("not set") : kernel) +
                        "): tests/all.sh downloads Debian's into build/kernel when run as root");
    const std::string guest_check = absolute_path(static_check);
    if (!exists(guest_check))
        CANNOT_RUN_HERE("no veskan-check at VESKAN_STATIC_CHECK (" + guest_check + ")");
    REQUIRE_TOOL("qemu-system-x86_64");
    REQUIRE_TOOL("busybox");
    REQUIRE_TOOL("cpio");
    REQUIRE_TOOL("gzip");
    REQUIRE_TOOL("sha256sum");
    const run_result busybox = run_in(dir, {"sh", "-c", "command -v busybox"});
    const std::string busybox_path = busybox.out.substr(0, busybox.out.find('\n'));
    if (dynamically_linked(busybox_path))
        CANNOT_RUN_HERE(busybox_path +
                        " is not linked statically, as the guest needs: Debian's busybox-static "
                        "is not installed");
    if (!exists(std::string(ipxe) + "pxe-e1000.rom"))
        CANNOT_RUN_HERE(std::string("ipxe-qemu is not installed (") + ipxe + " is missing)");

    const std::vector<card_rom> roms = card_roms();
    const run_result made = run_in(dir, {source_file("tests/run/linux-initramfs.sh"),
                                         path("initramfs.gz"), guest_check});
    ASSERT_EQ(made.status, 0) << made.out;
    // The boot's messages, on standard error, with the test's output.
    std::vector<std::string> boot{"sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                  source_file("tests/run/linux-boot.sh"), kernel,
                                  path("initramfs.gz"), path("report")};
    for (const card_rom &rom : roms) {
        write_file(path(rom.name), rom.bytes);
        boot.push_back(std::string(rom.type) + "=" + path(rom.name));
    }
    const run_result booted = run_in(dir, boot);
    ASSERT_EQ(booted.status, 0) << booted.out;
    const std::vector<guest_card> cards = parse_report(read_file(path("report")));
    ASSERT_EQ(cards.size(), roms.size());

    // The kernel is one with the checks of the PCI data structure or one without them, as the
    // cards where the two differ show: each of them must deliver what veskan-check says of that
    // kernel.
    std::vector<run_result> host(roms.size());
    std::vector<linux_says> says(roms.size());
    bool newer = true;
    bool older = true;
    for (size_t n = 0; n < roms.size(); ++n) {
        host[n] = check_in(dir, {"--device", roms[n].id, roms[n].name});
        says[n] = checker_says_linux_delivers(host[n].out,
                                              static_cast<long long>(roms[n].bytes.size()));
        newer = newer && cards[n].delivered == says[n].newer;
        older = older && (says[n].older < 0 || cards[n].delivered == says[n].older);
    }
    EXPECT_TRUE(newer || older) << "the kernel delivers what veskan-check says neither of a "
                                   "kernel with the checks of the PCI data structure nor of one "
                                   "without them";
    RecordProperty("kernel", newer ? "with the checks of the PCI data structure"
                                   : "without the checks of the PCI data structure");

    for (size_t n = 0; n < roms.size(); ++n) {
        const card_rom &rom = roms[n];
        const guest_card &card = cards[n];
        SCOPED_TRACE(rom.name + " on " + rom.type);
        char address[32];
        snprintf(address, sizeof address, "0000:00:%02zx.0", 4 + n);
        ASSERT_EQ(card.address, address);
        // The example's --device is the card's.
        EXPECT_EQ(card.id, rom.id);
        const std::string both = "veskan-check on the file:\n" + host[n].out +
                                 "veskan-check on the rom file, in the guest:\n" + card.sysfs +
                                 "veskan-check on the copy, in the guest:\n" + card.copy;
        // A structure read on past the end of the ROM: what follows decides.
        const long long said = newer ? says[n].newer : says[n].older;
        if (said >= 0) {
            EXPECT_EQ(card.delivered, said) << both;
        }
        if (card.delivered == 0) {
            // Linux delivers none of it: the read fails, and so does the checker's.
            EXPECT_NE(card.read_status, 0) << both;
            EXPECT_EQ(card.sysfs_status, 2) << both;
            EXPECT_EQ(card.sysfs, "veskan-check: rom: reading it failed\n") << both;
            continue;
        }
        EXPECT_EQ(card.read_status, 0) << both;
        if (card.delivered == said) {
            // Past the file, QEMU's card holds zeros in its ROM space.
            std::string expected = rom.bytes.substr(0, static_cast<size_t>(said));
            expected.resize(static_cast<size_t>(said), '\0');
            write_file(path("delivered"), expected);
            EXPECT_EQ(card.digest, sha256_of(dir, "delivered"))
                << "the bytes are not the file's, and zeros after it";
        }
        std::string copy = card.copy;
        const std::string copy_name = "/tmp/x";
        for (size_t at = 0; (at = copy.find(copy_name, at)) != std::string::npos;)
            copy.replace(at, copy_name.size(), "rom");
        EXPECT_EQ(card.sysfs_status, card.copy_status) << both;
        EXPECT_SAME_BYTES(card.sysfs, copy);
    }
}

}  // namespace
