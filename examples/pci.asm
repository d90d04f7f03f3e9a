; pci.asm: a PCI expansion ROM for QEMU's e1000 network card (vendor 8086h, device 100Eh).
;
;   nasm -f bin -o pci.com pci.asm        BLOCKS*512-1 bytes
;   veskan pci.com                        VESKAN.ROM of BLOCKS blocks; rename it pci.rom
;   qemu-system-x86_64 -display none -nodefaults -device e1000,romfile=pci.rom -debugcon stdio
;
; A BIOS reads a card's ROM through its expansion ROM address. Offset 18h points to the PCI data
; structure ("PCIR"), and the BIOS runs only an image whose structure names the card's vendor and
; device and x86 code. Its image length must be the number of blocks at offset 2: a BIOS that
; walks a ROM of several images finds the next one there. veskan leaves the structure alone and
; makes floor(N / 512) + 1 blocks of N bytes, so the source ends at BLOCKS*512-1 bytes and veskan's
; checksum byte completes the last block. The initialisation routine at offset 3 sends one line
; naming the device to QEMU's debug console at port E9h and returns.

BLOCKS  equ 1                   ; the image's length in 512-byte blocks

        bits 16
        cpu 8086
        org 0

        db 0x55, 0xAA           ; option ROM signature
        db 0                    ; length in blocks: veskan fills it in
        jmp short init          ; initialisation entry, offset 3
        times 0x18-($-$$) db 0  ; reserved
        dw pcir                 ; 18h: the PCI data structure, at a multiple of 4
        dw 0                    ; 1Ah: no PnP expansion header

pcir:
        db "PCIR"
        dw 0x8086               ; vendor: Intel
        dw 0x100E               ; device: 82540EM, which QEMU calls e1000
        dw 0                    ; 08h: reserved (revision 3: the device list)
        dw pcir_end - pcir      ; length of this structure
        db 0                    ; its revision
        db 0x00, 0x00, 0x02     ; class code: Ethernet controller
        dw BLOCKS               ; image length in 512-byte blocks, as at offset 2
        dw 1                    ; revision of the code and data
        db 0                    ; code type: x86 (PC-AT compatible)
        db 0x80                 ; indicator: bit 7 set, the last image of this ROM
        dw 0                    ; reserved
pcir_end:

init:
        push ax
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
        out 0xE9, al
        jmp .next
.done:
        pop ds
        pop si
        pop ax
        retf

message:
        db "PCI expansion ROM for 8086:100E (e1000)", 13, 10, 0

        times BLOCKS*512-1-($-$$) db 0  ; veskan's checksum byte makes it BLOCKS*512
