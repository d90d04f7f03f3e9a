// veskan-check's report: an image's heading and fields, its findings in the form compilers use,
// and the file's verdict line.
#include <cstdarg>

#include "internal.h"

namespace check {

void finding(report *r, kind k, const char *fmt, ...)  // NOLINT(cert-dcl50-cpp)
{
    if (*r->cut_short)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // clang-tidy 14's analyzer takes ap for uninitialised after va_start; 19's does not.
    vsnprintf(text, sizeof text, fmt, ap);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
    static const char *const kinds[] = {"error", "warning", "note"};
    unsigned *const count[] = {&r->counts->errors, &r->counts->warnings, &r->counts->notes};
    ++*count[k];
    if (r->image == 0)
        fprintf(r->out, "%s: %s: %s\n", r->name, kinds[k], text);
    else
        fprintf(r->out, "%s: image %u at 0x%llX: %s: %s\n", r->name, r->image, r->at, kinds[k],
                text);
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

void field(const report &r, unsigned long off, const char *name, const char *value,
           const char *meaning)
{
    if (!r.opt->quiet && !*r.cut_short)
        fprintf(r.out, "  %04lX  %-22s %-12s %s\n", off, name, value, meaning);
}

void heading(const report &r)
{
    if (!r.opt->quiet && !*r.cut_short)
        fprintf(r.out, "%s: image %u at 0x%llX\n", r.name, r.image, r.at);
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

}  // namespace check
