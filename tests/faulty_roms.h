// ROMs built from the examples with one beginner's mistake each, and what a BIOS makes of them:
// check_test.cpp checks that veskan-check names each mistake, and the boot tests can hand the
// same ROMs to SeaBIOS, as a plain option ROM and as a card's ROM, and to Bochs' BIOS.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

// Assembles the examples (with a source edited, when a row asks) with nasm into dir and makes
// their ROMs with veskan; one builder per test.
struct rom_kit {
    std::string dir;
    std::string veskan;  // the veskan that makes the images
};

// What Bochs does with a ROM, booting the floppy behind it.
enum class bochs_does {
    boots,    // the ROM's bytes on port E9h, then the boot sector's
    hangs,    // the ROM's bytes, then nothing
    refuses,  // Bochs stops before it starts: "ROM image too large"
};

struct faulty_rom {
    const char *name;
    const char *how;  // how it is made, in words
    std::string (*make)(const rom_kit &kit);
    // veskan-check's arguments before the file: "" or a --device VVVV:DDDD
    const char *device;
    // The one finding it must give, from the image or file on: "image 1 at 0x0: error: ...", a
    // leading part of its text; "" for a ROM with nothing wrong (notes aside).
    const char *finding;
    // SeaBIOS with the ROM loaded with -option-rom: whether it runs the first image, and what
    // then reaches port E9h ("" for nothing, as from an image whose message is lost).
    bool runs_plain;
    const char *plain_line;
    // SeaBIOS with the ROM as the ROM of this QEMU card ("e1000" or "rtl8139"): whether it
    // runs an image of it, and what then reaches port E9h.
    const char *card;
    bool runs_card;
    const char *card_line;
    // False where running it would jump to whatever lies beyond the image: not for booting.
    bool bootable;
    // SeaBIOS runs it, sends plain_line to port E9h and never boots: booted with a short
    // timeout, as a plain option ROM only.
    bool hangs = false;
    // Bochs with the ROM as an option ROM at D0000h and as the ROM of an e1000 card: what then
    // reaches port E9h before the boot sector's line; nullptr where the row makes no claim.
    const char *bochs_plain = nullptr;
    const char *bochs_card = nullptr;
    bochs_does bochs = bochs_does::boots;
    // Booted with "boot: network, floppy": Bochs boots the BEV of its PnP header, and then the
    // floppy.
    bool bochs_bev = false;
};

const std::vector<faulty_rom> &faulty_roms();
// A row's name, for GoogleTest.
void PrintTo(const faulty_rom &c, std::ostream *os);

// The example's flat image as nasm makes it from examples/NAME.asm with each `from` in the
// source replaced by `to` (each must occur once); "" with a test failure when that fails.
struct source_edit {
    const char *from;
    const char *to;
};
std::string assemble(const rom_kit &kit, const char *example,
                     std::initializer_list<source_edit> edits = {});
// The ROM veskan makes of a flat image.
std::string veskan_rom(const rom_kit &kit, const std::string &flat);
// The last byte set so that the whole of rom sums to 0 again, as after a patch.
void resum(std::string *rom);
