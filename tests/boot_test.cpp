// The images boot: SeaBIOS, the BIOS that QEMU runs, checks the signature, the length at
// offset 2 and the byte sum of an option ROM, and runs it only when all three are right.
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <unistd.h>

#include "harness.h"

namespace {

using boot_test = in_temp_dir;

const char hello_line[] = "Hello from a veskan option ROM!\r\n";

bool on_path(const std::string &tool)
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string d;
    while (std::getline(dirs, d, ':'))
        if (!d.empty() && access(d.append("/").append(tool).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Under CI a missing tool fails the run instead of skipping it quietly.
#define REQUIRE_TOOL(tool)                                                                    \
    do {                                                                                       \
        if (!on_path(tool)) {                                                                  \
            const char *ci = getenv("CI");                                                     \
            if (ci != nullptr && strcmp(ci, "true") == 0)                                      \
                FAIL() << (tool) << " is not installed, and CI must run this test";             \
            GTEST_SKIP() << (tool) << " is not installed";                                     \
        }                                                                                      \
    } while (0)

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

boot_log boot(const std::string &dir, const std::string &image)
{
    write_file(dir + "/boot.img", exit_boot_sector());
    const run_result r = run_in(
        dir, {"timeout", "60", "qemu-system-x86_64", "-nodefaults", "-machine", "pc", "-display",
              "none", "-vga", "std", "-net", "none", "-option-rom", image, "-drive",
              "file=boot.img,format=raw,if=ide", "-chardev", "file,id=rom,path=rom.log",
              "-device", "isa-debugcon,iobase=0xe9,chardev=rom", "-chardev",
              "file,id=bios,path=bios.log", "-device", "isa-debugcon,iobase=0x402,chardev=bios",
              "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
    return {r.status, read_file(dir + "/rom.log"), read_file(dir + "/bios.log")};
}

TEST_F(boot_test, AssemblerStillMakesTheShippedExample)
{
    REQUIRE_TOOL("nasm");
    const run_result r =
        run_in(dir, {"nasm", "-f", "bin", "-o", "hello.com", source_file("examples/hello.asm")});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("hello.com")), read_file(source_file("examples/hello.com")));
}

TEST_F(boot_test, SeaBiosRunsEveryImageAndRefusesItWithOneByteChanged)
{
    REQUIRE_TOOL("qemu-system-x86_64");
    const std::string hello = read_file(source_file("examples/hello.com"));
    ASSERT_GT(hello.size(), 3U);
    // The example, one block filled to its last spare byte, several blocks, and 150 blocks;
    // the rest of each ROM is data that the code never reaches.
    for (const size_t size : {hello.size(), size_t{511}, size_t{2500}, size_t{76500}}) {
        SCOPED_TRACE("input of " + std::to_string(size) + " bytes");
        write_file(path("in.bin"), hello + pattern_bytes(size - hello.size(), 7));
        ASSERT_EQ(veskan_in(dir, {"in.bin"}).status, 0);
        std::string image = read_file(path("VESKAN.ROM"));
        ASSERT_EQ(image.size(), (size / 512 + 1) * 512);

        const boot_log good = boot(dir, "VESKAN.ROM");
        ASSERT_EQ(good.status, guest_exit) << "QEMU did not reach the boot sector";
        EXPECT_EQ(good.rom, hello_line);
        EXPECT_EQ(good.bios.find("bad checksum"), std::string::npos) << good.bios;

        image[image.size() / 2] = static_cast<char>(image[image.size() / 2] + 1);
        write_file(path("bad.rom"), image);
        const boot_log bad = boot(dir, "bad.rom");
        ASSERT_EQ(bad.status, guest_exit) << "QEMU did not reach the boot sector";
        EXPECT_EQ(bad.rom, "");
        EXPECT_NE(bad.bios.find("Found option rom with bad checksum"), std::string::npos)
            << bad.bios;
    }
}

}  // namespace
