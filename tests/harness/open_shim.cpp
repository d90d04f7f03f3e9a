// Preloaded into veskan (LD_PRELOAD) to stage, deterministically, what another process could do
// at the worst moment: right before veskan opens VESKAN.ROM, and only that once.
//   VESKAN_SHIM_ACTION=symlink:NAME  VESKAN.ROM becomes a symbolic link to NAME
//   VESKAN_SHIM_ACTION=link:NAME     VESKAN.ROM becomes a hard link to NAME
//   VESKAN_SHIM_ACTION=grow:NAME     NAME, the input already measured, grows by 3000 bytes
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool is_output(const char *path)
{
    const char *base = strrchr(path, '/');
    return strcmp(base != nullptr ? base + 1 : path, "VESKAN.ROM") == 0;
}

void act_once()
{
    static bool done = false;
    const char *action = getenv("VESKAN_SHIM_ACTION");
    if (done || action == nullptr)
        return;
    done = true;
    const char *colon = strchr(action, ':');
    if (colon == nullptr)
        return;
    const char *name = colon + 1;
    const size_t verb = static_cast<size_t>(colon - action);
    if (strncmp(action, "symlink", verb) == 0 || strncmp(action, "link", verb) == 0) {
        unlink("VESKAN.ROM");
        const int made = action[0] == 's' ? symlink(name, "VESKAN.ROM") : link(name, "VESKAN.ROM");
        if (made != 0)
            perror("open_shim");
    } else if (strncmp(action, "grow", verb) == 0) {
        FILE *f = fopen(name, "ab");
        for (int i = 0; f != nullptr && i < 3000; ++i)
            fputc(0x5a, f);
        if (f == nullptr || fclose(f) != 0)
            perror("open_shim");
    }
}

using open_fn = int (*)(const char *, int, ...);

int forward(const char *real, const char *path, int flags, va_list ap)
{
    const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    if ((flags & O_ACCMODE) != O_RDONLY && is_output(path))
        act_once();
    const auto next = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, real));
    return next(path, flags, mode);
}

}  // namespace

extern "C" int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = forward("open", path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = forward("open64", path, flags, ap);
    va_end(ap);
    return fd;
}
