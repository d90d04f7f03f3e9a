// veskan-check's reading of a ROM file, image by image, as a BIOS reads it. The program and the
// fuzz target both call check_rom, so that what is fuzzed is what runs.
#pragma once

#include <cstdint>
#include <cstdio>

struct check_options {
    bool quiet = false;       // only the findings and the verdict line
    bool for_device = false;  // the ROM is a card's: vendor and device below
    uint16_t vendor = 0;
    uint16_t device = 0;
    bool (*stop)() = nullptr;  // asked before each read: true ends the check, as a failed read
};

struct check_counts {
    unsigned errors = 0;
    unsigned warnings = 0;
    unsigned notes = 0;
};

// Reads the length bytes of in once, from its current position and as far as the report needs,
// and reports on out what a BIOS makes of them, naming the file name. False when in gives fewer
// bytes than that: then the report is cut short, and counts holds what was found until then.
bool check_rom(FILE *in, long long length, const char *name, const check_options &opt, FILE *out,
               check_counts *counts);
