// veskan-check: reads finished option ROM files the way their readers do, a BIOS, a UEFI
// firmware and Linux, image by image, and says what is wrong with them. It only reads: no file
// is created or changed.
//
// Exit status 0 when no file has an error, 1 when one has, 2 when a file cannot be read or the
// arguments are wrong, as with cmp and diff. What differs from one system to the next is behind
// os/files.h: the open that never waits, the file's length and Ctrl+C.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check/check.h"
#include "os/files.h"
#include "rom.h"

namespace {

const char program[] = "veskan-check";
const char usage[] = "Usage: veskan-check [-q] [--device VVVV:DDDD] ROM...\n";
const char help[] =
    "Reads each ROM file as its readers do, a BIOS, a UEFI firmware and Linux, image by image,\n"
    "and shows each image's fields with their meaning and every finding: an error, a warning\n"
    "or a note.\n"
    "\n"
    "  -q                  only the errors, the warnings, what each reader makes of the ROM,\n"
    "                      and one verdict line per file\n"
    "  --device VVVV:DDDD  the ROM is for the PCI card with this vendor and device ID (hex):\n"
    "                      say which image a BIOS runs for it\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "Exit status: 0 when no file has an error, 1 when any has one, 2 when a file cannot be\n"
    "read, the report cannot be written, the run is interrupted or the arguments are wrong.\n";

constexpr int status_clean = 0;
constexpr int status_errors = 1;
constexpr int status_trouble = 2;

// Four hexadecimal digits, and nothing else.
bool parse_id(const char *p, uint16_t *id)
{
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        unsigned d = 0;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        v = v * 16 + d;
    }
    *id = static_cast<uint16_t>(v);
    return true;
}

bool parse_device(const char *arg, check_options *opt)
{
    opt->for_device = strlen(arg) == 9 && arg[4] == ':' && parse_id(arg, &opt->vendor) &&
                      parse_id(arg + 5, &opt->device);
    return opt->for_device;
}

// A file's name as the report and the messages show it, in memory of its own: each of their
// lines is one finding or message, so a control character in the name, such as a newline, is
// shown as \xHH. nullptr when there is no memory for it.
char *shown_name(const char *name)
{
    char *shown = static_cast<char *>(malloc(strlen(name) * 4 + 1));
    if (shown == nullptr)
        return nullptr;
    char *to = shown;
    for (const char *p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F)
            to += snprintf(to, 5, "\\x%02X", c);
        else
            *to++ = static_cast<char>(c);
    }
    *to = '\0';
    return shown;
}

// The argument as a file's name is shown, so that the message stays one line.
int wrong_usage(const char *what, const char *arg)
{
    char *shown = shown_name(arg);
    fprintf(stderr, "%s: %s '%s'\n%sTry 'veskan-check --help' for more.\n", program, what,
            shown != nullptr ? shown : "?", usage);
    free(shown);
    return status_trouble;
}

// Checks one file: 0, 1 or 2 as the exit status would be for it alone.
int check_one(const char *path, const char *name, const check_options &opt)
{
    FILE *f = open_input_file(path);
    if (f == nullptr) {
        fflush(stdout);
        fprintf(stderr, "%s: %s: cannot be opened\n", program, name);
        return status_trouble;
    }
    check_counts counts;
    const long long length = regular_file_size(f, rom::max_rom_bytes);
    const bool irregular = length < 0 && length != no_length;
    const bool unread = length == no_length ||
                        (length >= 0 && !check_rom(f, length, name, opt, stdout, &counts) &&
                         !stop_requested());
    const char *trouble = irregular ? "not a regular file" : unread ? "reading it failed" : nullptr;
    fclose(f);
    if (trouble != nullptr) {
        fflush(stdout);
        fprintf(stderr, "%s: %s: %s\n", program, name, trouble);
        return status_trouble;
    }
    return counts.errors != 0 ? status_errors : status_clean;
}

int check_file(const char *path, const check_options &opt)
{
    char *name = shown_name(path);
    if (name == nullptr) {
        fflush(stdout);
        fprintf(stderr, "%s: out of memory\n", program);
        return status_trouble;
    }
    const int status = check_one(path, name, opt);
    free(name);
    return status;
}

}  // namespace

int main(int argc, char *argv[])
{
    check_options opt;
    opt.stop = stop_requested;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        const char *arg = argv[first];
        if (strcmp(arg, "--") == 0) {
            ++first;
            break;
        }
        if (strcmp(arg, "--help") == 0) {
            printf("%s%s", usage, help);
            return fflush(stdout) == 0 ? status_clean : status_trouble;
        }
        if (strcmp(arg, "--version") == 0) {
            printf("veskan-check %s\n", VESKAN_VERSION);
            return fflush(stdout) == 0 ? status_clean : status_trouble;
        }
        if (strcmp(arg, "-q") == 0) {
            opt.quiet = true;
        } else if (strcmp(arg, "--device") == 0) {
            if (first + 1 == argc)
                return wrong_usage("missing the card's VVVV:DDDD after", arg);
            if (!parse_device(argv[++first], &opt))
                return wrong_usage("the card must be given as VVVV:DDDD in hexadecimal, not",
                                   argv[first]);
        } else if (strncmp(arg, "--device=", 9) == 0) {
            if (!parse_device(arg + 9, &opt))
                return wrong_usage("the card must be given as VVVV:DDDD in hexadecimal, not",
                                   arg + 9);
        } else {
            return wrong_usage("unknown option", arg);
        }
    }
    if (first == argc) {
        fprintf(stderr, "%s: no ROM file given\n%sTry 'veskan-check --help' for more.\n",
                program, usage);
        return status_trouble;
    }
    // Ctrl+C, a termination signal or a reader that went away end the run with a word.
    if (!catch_stop_signals()) {
        fprintf(stderr, "%s: cannot catch Ctrl+C and termination signals\n", program);
        return status_trouble;
    }
    int status = status_clean;
    for (int i = first; i < argc && !stop_requested(); ++i) {
        const int one = check_file(argv[i], opt);
        if (one > status)
            status = one;
    }
    if (stop_requested()) {
        fflush(stdout);
        fprintf(stderr, "%s: interrupted\n", program);
        return status_trouble;
    }
    // A report that did not reach its reader is no report.
    if (fflush(stdout) != 0 || ferror(stdout) != 0) {
        fprintf(stderr, "%s: writing the report failed\n", program);
        return status_trouble;
    }
    return status;
}
