; pnp.asm: a legacy option ROM with a PnP expansion header, whose bootstrap entry vector (BEV)
; makes it an entry of the BIOS's boot menu, under its product name.
;
;   nasm -f bin -o pnp.com pnp.asm        BLOCKS*512-1 bytes
;   veskan pnp.com                        VESKAN.ROM of BLOCKS blocks; rename it pnp.rom
;   qemu-system-x86_64 -display none -nodefaults -debugcon stdio -option-rom pnp.rom,bootindex=0
;
; The pointer at 1Ah leads to the header. A BIOS calls the initialisation routine at offset 3
; while it starts up, as for any option ROM, and registers the BEV as a boot entry. The BEV runs
; only when that entry's turn comes, from the boot menu or by the boot order (bootindex=0 puts
; it first); code that boots nothing, like this one, gives control back with int 18h, and the
; BIOS goes on with the next entry. The header has a checksum of its own, which veskan leaves
; alone: nasm computes it below. Each entry sends its line to the debug console at port E9h
; (QEMU's isa-debugcon) and to the screen.

BLOCKS  equ 1                   ; the image's length in 512-byte blocks

        bits 16
        cpu 8086
        org 0

        db 0x55, 0xAA           ; option ROM signature
        db 0                    ; length in blocks: veskan fills it in
        jmp short init          ; initialisation entry, offset 3
        times 0x18-($-$$) db 0  ; reserved
        dw 0                    ; 18h: no PCI data structure, this is a legacy ROM
        dw pnp                  ; 1Ah: the PnP expansion header

        align 16, db 0
pnp:
        db "$PnP"
        db 1                    ; revision of the header's layout
        db 2                    ; length in 16-byte units: 32 bytes
        dw 0                    ; no next header
        db 0                    ; reserved
        db pnp_sum              ; the header's checksum, computed below
        dd 0                    ; device identifier: none
        dw manufacturer         ; the manufacturer's name
        dw product              ; the product name, which the boot menu shows
        db 0x00, 0x00, 0x00     ; device type: base class, sub-class, interface
        db 0x04                 ; device indicators: bit 2, an IPL (boot) device
        dw 0                    ; BCV: none
        dw 0                    ; disconnect vector: none
        dw boot                 ; BEV: called when its boot entry is chosen
        dw 0                    ; reserved
        dw 0                    ; static resource information vector: none

; The header's 32 bytes sum to 0 modulo 256: its byte at 09h makes them so. An offset is
; label-$$, which nasm takes as a number.
%define b(l) (((l)-$$) & 0xFF) + (((l)-$$) >> 8)
pnp_sum equ (0x100 - ('$'+'P'+'n'+'P' + 1 + 2 + b(manufacturer) + b(product) + 0x04 \
                      + b(boot)) % 0x100) % 0x100

manufacturer:
        db "veskan examples", 0
product:
        db "veskan PnP example", 0

init:
        push si
        mov si, init_line
        call say
        pop si
        retf

; The BEV does not return: int 18h hands the machine back to the BIOS.
boot:
        mov si, boot_line
        call say
        int 0x18                ; boot nothing: the BIOS tries its next boot entry
        hlt

; Writes the string at CS:SI to port E9h and through the video BIOS, keeping the registers.
say:
        push ax
        push bx
        push si
        push ds
        cld
        push cs                 ; the line lies in the ROM itself
        pop ds
.next:
        lodsb
        test al, al
        jz .done
        out 0xE9, al            ; debug console first: the video BIOS may change AL
        mov ah, 0x0E            ; teletype output
        mov bx, 0x0007          ; page 0, light grey
        int 0x10
        jmp .next
.done:
        pop ds
        pop si
        pop bx
        pop ax
        ret

init_line:
        db "veskan PnP example: init called", 13, 10, 0
boot_line:
        db "veskan PnP example: BEV called, back to the BIOS with int 18h", 13, 10, 0

        times BLOCKS*512-1-($-$$) db 0  ; veskan's checksum byte makes it BLOCKS*512
