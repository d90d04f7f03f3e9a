; first.asm: the first image of the two-image ROM multi.rom, for QEMU's rtl8139 network card
; (vendor 10ECh, device 8139h); the e1000 image of pci.asm follows it.
;
;   nasm -f bin -o first.com first.asm    BLOCKS*512-1 bytes
;   veskan first.com                      VESKAN.ROM of BLOCKS blocks; rename it first.rom
;   cat first.rom pci.rom > multi.rom
;
; A BIOS looking for the image of its card reads the PCI data structure of each image in turn:
; when the vendor and device do not match and the indicator says more images follow, it goes on
; at the image length, counted in 512-byte blocks from this image's start. That length is the
; author's to keep equal to the block count veskan writes at offset 2: end the source at
; BLOCKS*512-1 bytes. One byte more and veskan adds a block, the next image no longer starts where
; the length says, and the BIOS finds no image after this one. As multi.rom is the ROM of an e1000
; card, this image is skipped; as the ROM of an rtl8139 card, it runs and sends its line to port
; E9h.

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
        dw 0x10EC               ; vendor: Realtek
        dw 0x8139               ; device: RTL8139
        dw 0                    ; 08h: reserved (revision 3: the device list)
        dw pcir_end - pcir      ; length of this structure
        db 0                    ; its revision
        db 0x00, 0x00, 0x02     ; class code: Ethernet controller
        dw BLOCKS               ; image length in 512-byte blocks: where the next image starts
        dw 1                    ; revision of the code and data
        db 0                    ; code type: x86 (PC-AT compatible)
        db 0x00                 ; indicator: bit 7 clear, another image follows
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
        db "PCI expansion ROM for 10EC:8139 (rtl8139)", 13, 10, 0

        times BLOCKS*512-1-($-$$) db 0  ; veskan's checksum byte makes it BLOCKS*512
