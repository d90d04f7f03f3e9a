// veskan-check's report: an image's heading and fields, its findings in the form compilers use,
// and the file's verdict line.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace check {

namespace {

// Text that grows as it is added to, and is kept for the next image: an image's lines are held
// until it is done, its fields to be shown in the order of their offsets, then its findings.
// The C library's allocator alone, so that the program needs no more than the C library.
struct held_text {
    char *bytes;
    size_t used;
    size_t room;
};

// A field's line in held_fields, with its offset and the order in which it came.
struct held_field {
    unsigned long long off;
    size_t order;
    size_t at;
};

held_text held_fields;
held_text held_findings;
held_field *fields;
size_t field_count;
size_t field_room;

// Grows p to hold n items of size bytes; the run cannot go on without them.
void *grown(void *p, size_t *room, size_t n, size_t size)
{
    if (n <= *room)
        return p;
    size_t more = *room == 0 ? 64 : *room;
    while (more < n)
        more *= 2;
    void *q = realloc(p, more * size);
    if (q == nullptr) {
        fflush(stdout);
        fputs("veskan-check: out of memory\n", stderr);
        exit(2);
    }
    *room = more;
    return q;
}

// Adds a line, with its ending 0, and tells where it starts.
size_t hold(held_text *t, const char *line)
{
    const size_t n = strlen(line) + 1;
    t->bytes = static_cast<char *>(grown(t->bytes, &t->room, t->used + n, 1));
    memcpy(t->bytes + t->used, line, n);
    const size_t at = t->used;
    t->used += n;
    return at;
}

}  // namespace

void finding(report *r, kind k, const char *fmt, ...)  // NOLINT(cert-dcl50-cpp)
{
    if (*r->cut_short)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // clang-tidy 14's analyzer takes ap for uninitialised after va_start; 19's does not.
    vsnprintf(text, sizeof text, fmt, ap);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
    static const char *const kinds[] = {"error", "warning", "note", "note"};
    unsigned *const count[] = {&r->counts->errors, &r->counts->warnings, &r->counts->notes,
                               &r->counts->notes};
    ++*count[k];
    if (k == note && r->opt->quiet)
        return;
    // The file's name is put in front as the line is written.
    char line[1152];
    if (r->image == 0)
        snprintf(line, sizeof line, ": %s: %s\n", kinds[k], text);
    else
        snprintf(line, sizeof line, ": image %u at 0x%llX: %s: %s\n", r->image, r->at, kinds[k],
                 text);
    if (r->open) {
        hold(&held_findings, line);
    } else {
        fputs(r->name, r->out);
        fputs(line, r->out);
    }
}

text format(const char *fmt, ...)  // NOLINT(cert-dcl50-cpp)
{
    text t{};
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t.s, sizeof t.s, fmt, ap);  // NOLINT(clang-analyzer-valist.Uninitialized): as above
    va_end(ap);
    return t;
}

void field(report *r, unsigned long long off, const char *name, const char *value,
           const char *meaning)
{
    if (r->opt->quiet || *r->cut_short)
        return;
    // An offset of more than four digits, in a long EFI image, takes from the gap after it, so
    // that the columns stay.
    char at[20];
    const int digits = snprintf(at, sizeof at, "%04llX", off);
    char line[300];
    snprintf(line, sizeof line, "  %s%*s%-22s %-12s %s\n", at, digits < 6 ? 6 - digits : 1, "",
             name, value, meaning);
    fields = static_cast<held_field *>(grown(fields, &field_room, field_count + 1, sizeof *fields));
    fields[field_count] = {off, field_count, hold(&held_fields, line)};
    ++field_count;
}

void open_image(report *r)
{
    r->open = true;
    held_fields.used = 0;
    held_findings.used = 0;
    field_count = 0;
}

void close_image(report *r)
{
    if (!r->open)
        return;
    r->open = false;
    if (*r->cut_short)
        return;
    if (!r->opt->quiet) {
        fprintf(r->out, "%s: image %u at 0x%llX\n", r->name, r->image, r->at);
        std::sort(fields, fields + field_count, [](const held_field &a, const held_field &b) {
            return a.off != b.off ? a.off < b.off : a.order < b.order;
        });
        for (size_t i = 0; i < field_count; ++i)
            fputs(held_fields.bytes + fields[i].at, r->out);
    }
    for (size_t at = 0; at < held_findings.used; at += strlen(held_findings.bytes + at) + 1) {
        fputs(r->name, r->out);
        fputs(held_findings.bytes + at, r->out);
    }
}

void verdict(const report &r, unsigned images)
{
    const check_counts &c = *r.counts;
    fprintf(r.out, "%s: %u %s, %u %s, %u %s, %u %s\n", r.name, images,
            plural(images, "image", "images"), c.errors, plural(c.errors, "error", "errors"),
            c.warnings, plural(c.warnings, "warning", "warnings"), c.notes,
            plural(c.notes, "note", "notes"));
}

const char *plural(unsigned long long n, const char *one, const char *many)
{
    return n == 1 ? one : many;
}

const char *off_by_origin(long long pointer, long long found)
{
    return pointer - found == 0x100
               ? ", 0x100 bytes before: the source was assembled at org 0x100, a DOS .COM "
                 "program's origin, and every pointer in it is 0x100 off; a ROM is assembled at "
                 "org 0"
               : "";
}

}  // namespace check
