// The INT 21h calls of dos.h.
#include "dos.h"

namespace {

// Read and written by the inline assembly, which cppcheck does not see.
struct regs {
    // cppcheck-suppress unusedStructMember
    uint16_t ax, bx, cx, dx, si, di;
};

uint16_t word(uint8_t high, uint8_t low)
{
    return static_cast<uint16_t>(high << 8 | low);
}

// A pointer's offset in the program's one segment.
uint16_t offset_of(const void *p)
{
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

// DS and ES are the program's segment already, as DOS left them; false when DOS sets the carry.
bool int21(regs *r)
{
    bool carry = false;
    asm volatile("int $0x21"
                 : "+a"(r->ax), "+b"(r->bx), "+c"(r->cx), "+d"(r->dx), "+S"(r->si),
                   "+D"(r->di), "=@ccc"(carry)
                 :
                 : "memory");
    return !carry;
}

// AX on success, else the error code in AX negated.
int result(regs *r)
{
    return int21(r) ? r->ax : -r->ax;
}

uint16_t handle(int fd)
{
    return static_cast<uint16_t>(fd);
}

}  // namespace

int dos_open(const char *name, uint8_t mode)
{
    regs r{word(0x3d, mode), 0, 0, offset_of(name), 0, 0};
    return result(&r);
}

int dos_create_new(const char *name)
{
    regs r{word(0x5b, 0), 0, 0, offset_of(name), 0, 0};
    return result(&r);
}

int dos_read(int fd, void *dst, uint16_t n)
{
    regs r{word(0x3f, 0), handle(fd), n, offset_of(dst), 0, 0};
    return int21(&r) ? r.ax : -1;
}

int dos_write(int fd, const void *src, uint16_t n)
{
    regs r{word(0x40, 0), handle(fd), n, offset_of(src), 0, 0};
    return int21(&r) ? r.ax : -1;
}

bool dos_cut(int fd)
{
    regs r{word(0x40, 0), handle(fd), 0, 0, 0, 0};
    return int21(&r);
}

bool dos_close(int fd)
{
    regs r{word(0x3e, 0), handle(fd), 0, 0, 0, 0};
    return int21(&r);
}

bool dos_seek(int fd, uint32_t offset, uint8_t whence, uint32_t *pos)
{
    regs r{word(0x42, whence), handle(fd), static_cast<uint16_t>(offset >> 16),
           static_cast<uint16_t>(offset), 0, 0};
    if (!int21(&r))
        return false;
    *pos = static_cast<uint32_t>(r.dx) << 16 | r.ax;
    return true;
}

int dos_device_info(int fd)
{
    regs r{word(0x44, 0), handle(fd), 0, 0, 0, 0};
    return int21(&r) ? r.dx : -1;
}

bool dos_force_dup(int fd, int onto)
{
    regs r{word(0x46, 0), handle(fd), handle(onto), 0, 0, 0};
    return int21(&r);
}

bool dos_truename(const char *name, char (*canonical)[128])
{
    regs r{word(0x60, 0), 0, 0, 0, offset_of(name), offset_of(*canonical)};
    return int21(&r);
}

void dos_set_vector(uint8_t n, void (*handler)())
{
    regs r{word(0x25, n), 0, 0, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(handler)), 0, 0};
    int21(&r);
}
