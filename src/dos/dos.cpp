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

int dos_dup(int fd)
{
    regs r{word(0x45, 0), handle(fd), 0, 0, 0, 0};
    return int21(&r) ? r.ax : -1;
}

bool dos_file_stamp(int fd, uint16_t *date, uint16_t *time)
{
    regs r{word(0x57, 0), handle(fd), 0, 0, 0, 0};
    if (!int21(&r))
        return false;
    *date = r.dx;
    *time = r.cx;
    return true;
}

// AX=3306h sets no carry: before DOS 5 it answers AL=FFh, or leaves BL as it was, 0.
uint8_t dos_true_major_version()
{
    regs r{word(0x33, 0x06), 0, 0, 0, 0, 0};
    int21(&r);
    const auto al = static_cast<uint8_t>(r.ax);
    const auto bl = static_cast<uint8_t>(r.bx);
    if (al != 0xff && bl != 0)
        return bl;
    regs v{word(0x30, 0), 0, 0, 0, 0, 0};
    int21(&v);
    return static_cast<uint8_t>(v.ax);
}

int dos_attributes(const char *name)
{
    regs r{word(0x43, 0), 0, 0, offset_of(name), 0, 0};
    return int21(&r) ? r.cx : -r.ax;
}

void dos_check_keyboard()
{
    regs r{word(0x0b, 0), 0, 0, 0, 0, 0};
    int21(&r);
}

// ES:BX is the answer; ES is the program's own again afterwards.
void dos_list_of_lists(uint16_t *segment, uint16_t *offset)
{
    uint16_t seg = 0;
    uint16_t off = 0;
    asm volatile("pushl %%es\n\t"
                 "movb $0x52, %%ah\n\t"
                 "int $0x21\n\t"
                 "movw %%es, %%ax\n\t"
                 "popl %%es"
                 : "=a"(seg), "=b"(off)
                 :
                 : "memory");
    *segment = seg;
    *offset = off;
}

// DS is the far segment only for the copy; the interrupt handlers address their flag through CS.
void dos_far_copy(uint16_t segment, uint16_t offset, void *dst, uint16_t n)
{
    uintptr_t si = offset;
    void *di = dst;
    uintptr_t cx = n;
    asm volatile("pushl %%ds\n\t"
                 "movw %w[seg], %%ds\n\t"
                 "rep movsb\n\t"
                 "popl %%ds"
                 : "+S"(si), "+D"(di), "+c"(cx)
                 : [seg] "r"(segment)
                 : "memory");
}

// ES is the far segment only for the copy.
void dos_far_store(uint16_t segment, uint16_t offset, const void *src, uint16_t n)
{
    const void *si = src;
    uintptr_t di = offset;
    uintptr_t cx = n;
    asm volatile("pushl %%es\n\t"
                 "movw %w[seg], %%es\n\t"
                 "rep movsb\n\t"
                 "popl %%es"
                 : "+S"(si), "+D"(di), "+c"(cx)
                 : [seg] "r"(segment)
                 : "memory");
}

uint32_t dos_interrupts_off()
{
    uint32_t flags = 0;
    asm volatile("pushfl\n\t"
                 "popl %0\n\t"
                 "cli"
                 : "=r"(flags)
                 :
                 : "memory");
    return flags;
}

void dos_interrupts_restore(uint32_t flags)
{
    asm volatile("pushl %0\n\t"
                 "popfl"
                 :
                 : "r"(flags)
                 : "memory", "cc");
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
