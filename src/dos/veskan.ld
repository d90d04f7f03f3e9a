/* VESKAN.COM: one segment, which DOS fills from offset 100h, after the PSP, with the file. The
   file ends where .bss begins; .bss and then the stack follow in the same segment. */
ENTRY(_start)
SECTIONS
{
    . = 0x100;
    .text : { *(.start) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .init_array : {
        init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) .init_array))
        init_array_end = .;
    }
    . = ALIGN(2);
    image_end = .;
    .bss (NOLOAD) : {
        bss_start = .;
        *(.bss .bss.* COMMON)
        bss_end = .;
    }
    . = ALIGN(16) + 4096;
    stack_top = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
bss_size = bss_end - bss_start;
/* What the program needs of the memory DOS gives it, counted from the PSP. */
paragraphs_needed = (stack_top + 15) / 16;
ASSERT(stack_top <= 0x10000, "VESKAN.COM does not fit in one 64 KiB segment")
