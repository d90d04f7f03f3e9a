; hello.asm: a minimal PC option ROM.
;
;   nasm -f bin -o hello.com hello.asm    assemble the flat program image
;   veskan hello.com                      make VESKAN.ROM: size byte and checksum
;
; The BIOS finds the 55h AAh signature, checks the length at offset 2 and the byte sum, and
; calls offset 3 with a far call while it starts up. It reads bytes 18h to 1Bh as pointers to a
; PCI data structure and a PnP header, so they stay zero here and the entry jumps over them. This
; ROM prints one line on the screen through the video BIOS, sends the same line to the debug
; console at port E9h (QEMU's isa-debugcon), and hands control back.

        bits 16
        cpu 8086
        org 0

        db 0x55, 0xAA           ; option ROM signature
        db 0                    ; length in 512-byte blocks: veskan fills it in
        jmp short init          ; initialisation entry, offset 3
        times 0x18-($-$$) db 0  ; reserved
        dw 0                    ; 18h: no PCI data structure, this is a legacy ROM
        dw 0                    ; 1Ah: no PnP expansion header

init:
        push ax
        push bx
        push si
        push ds
        cld
        push cs                 ; the message lies in the ROM itself
        pop ds
        mov si, message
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
        retf

message:
        db "Hello from a veskan option ROM!", 13, 10, 0
