// VESKAN.COM's start-up: DOS jumps to offset 100h with CS = DS = ES = SS = the PSP's segment.
// The first instructions are 8086 code: they check the memory and the processor before any of
// the compiler's 32-bit code runs, and end the program with one line where either falls short.
// Then the stack is set up, .bss cleared (DOS loads only the file), the static constructors run,
// and main gets the command line.
#include <cstdio>

#include "dos.h"

int main(int argc, char *argv[]);

asm(R"(
    .section .start, "ax", @progbits
    .code16
    .globl _start
_start:
    # No stack is used before the memory is known to hold it: DOS sets SP to FFFEh however
    # little memory the program has. PSP offset 2 is the segment just past that memory.
    movw 2, %ax
    movw %cs, %bx
    subw %bx, %ax
    cmpw $paragraphs_needed, %ax
    jb .Lno_memory
    movw $stack_top, %sp
    # FLAGS bits 12-15 stay set on an 8086 and clear on a 286 in real mode.
    pushfw
    popw %ax
    movw %ax, %cx
    andw $0x0fff, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    andw $0xf000, %ax
    cmpw $0xf000, %ax
    je .Lno_386
    movw %cx, %ax
    orw $0xf000, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    testw $0xf000, %ax
    jz .Lno_386
    pushw %cx
    popfw
    # A 386: 32-bit instructions from here on.
    movl $stack_top, %esp
    cld
    movw $bss_start, %di
    movw $bss_size, %cx
    xorb %al, %al
    rep stosb
    calll dos_start
    movb $0x4c, %ah
    int $0x21
.Lno_memory:
    # The file's own end is in memory: below it lies code that this path never runs.
    movw $image_end, %sp
    movw $no_memory, %dx
    movw $no_memory_size, %cx
    jmp .Lsay
.Lno_386:
    movw $no_386, %dx
    movw $no_386_size, %cx
.Lsay:
    movw $1, %bx
    movb $0x40, %ah
    int $0x21
    movw $0x4cff, %ax
    int $0x21

no_memory:
    .ascii "\r\nNot enough memory for VESKAN!\r\n"
    .set no_memory_size, . - no_memory
no_386:
    .ascii "\r\nVESKAN needs a 386 or later!\r\n"
    .set no_386_size, . - no_386

    # Called by DOS in the middle of an INT 21h call, with any DS: IRET lets the call go on.
    .globl dos_break_handler
dos_break_handler:
    movb $1, %cs:dos_break
    iret
    .globl dos_critical_handler
dos_critical_handler:
    movb $3, %al
    iret

    .code16gcc
    .text
)");

volatile uint8_t dos_break = 0;

namespace {

char program[] = "VESKAN";
char word[128];
char *args[] = {program, word, nullptr};

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// argv[1] is the first word of the command tail at PSP offset 81h, exactly as typed; the
// tail's length is at 80h. Later words are not needed.
int arguments()
{
    const char *tail = reinterpret_cast<const char *>(0x81);
    const char *end = tail + (*reinterpret_cast<const unsigned char *>(0x80) & 0x7f);
    while (tail < end && blank(*tail))
        ++tail;
    size_t n = 0;
    while (tail < end && *tail != '\r' && !blank(*tail))
        word[n++] = *tail++;
    word[n] = '\0';
    if (n == 0)
        args[1] = nullptr;
    return n == 0 ? 1 : 2;
}

}  // namespace

extern "C" void (*init_array_start[])();
extern "C" void (*init_array_end[])();

// Returns the exit code; the start-up code ends the program with it.
extern "C" int dos_start()
{
    for (auto *ctor = init_array_start; ctor != init_array_end; ++ctor)
        (*ctor)();
    const int status = main(arguments(), args);
    fflush(stdout);
    return status;
}
