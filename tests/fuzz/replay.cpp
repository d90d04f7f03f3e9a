// Replays the fuzz corpus through the fuzz target without libFuzzer, so that the suite's own
// builds, the sanitizer build among them, run every input the fuzzer has kept.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char *argv[])
{
    unsigned inputs = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(argv[i], ec)) {
            std::ifstream f(entry.path(), std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f),
                                             std::istreambuf_iterator<char>()};
            if (!f.eof() && !f.good()) {
                fprintf(stderr, "cannot read %s\n", entry.path().c_str());
                return 1;
            }
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++inputs;
        }
        if (ec) {
            fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
            return 1;
        }
    }
    printf("%u inputs replayed\n", inputs);
    return inputs == 0 ? 1 : 0;
}
