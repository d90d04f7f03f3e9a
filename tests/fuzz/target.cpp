// libFuzzer's entry: veskan-check's core on any bytes, read through a stream as the program
// reads a file, once as a plain ROM and once, quietly, as a card's. The core must take exactly
// the bytes it is given and never fail: anything else, or a sanitizer's report, is a bug.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "check/check.h"

namespace {

void check_once(const uint8_t *data, size_t size, const check_options &opt, FILE *sink)
{
    // fmemopen takes no buffer of 0 bytes; the core reads none of it for a length of 0.
    static uint8_t none[1];
    void *buf = size == 0 ? none : const_cast<uint8_t *>(data);
    FILE *in = fmemopen(buf, size == 0 ? 1 : size, "rb");
    if (in == nullptr)
        abort();
    check_counts counts;
    if (!check_rom(in, static_cast<long long>(size), "fuzz.rom", opt, sink, &counts))
        abort();
    fclose(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    if (sink == nullptr)
        abort();
    check_once(data, size, check_options{}, sink);
    check_options card;
    card.quiet = true;
    card.for_device = true;
    card.vendor = 0x8086;
    card.device = 0x100E;
    check_once(data, size, card, sink);
    return 0;
}
