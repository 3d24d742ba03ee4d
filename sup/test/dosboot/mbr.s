# Master boot record code for the boot tests: starts the boot sector of the active
# partition, read by its first sector (int 13h AH=42h), so that the test does not depend on
# the BIOS's disk geometry. The test puts it over the first 440 bytes of the FAT engine's
# master boot record and keeps the partition table. Runs from 0000:0600; enters the boot
# sector at 0000:7C00 with DL = BIOS drive and DS:SI = the partition entry. Anything wrong
# shows "MBR failed" and stops.

        .code16
        .intel_syntax noprefix
        .include "show.inc"

        .equ RUN_AT, 0x600
        .equ BOOT_AT, 0x7c00
        .equ TABLE, RUN_AT + 446

        .text
        .globl _start
_start:
        cli
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     sp, BOOT_AT
        mov     si, sp
        mov     di, RUN_AT
        mov     cx, 256
        cld
        rep     movsw
        sti
        .byte   0xea                    # far jump to the copy
        .word   copied
        .word   0
copied:
        mov     si, TABLE
        mov     cx, 4
1:
        cmp     byte ptr [si], 0x80
        je      2f
        add     si, 16
        loop    1b
        jmp     fail
2:
        push    si
        push    0                       # sector, high half
        push    0
        push    dword ptr [si + 8]      # the partition's first sector
        push    0                       # buffer segment
        push    BOOT_AT
        push    1
        push    16
        mov     si, sp
        mov     ah, 0x42
        int     0x13
        lea     sp, [si + 16]
        pop     si
        jc      fail
        cmp     word ptr [BOOT_AT + 510], 0xaa55
        jne     fail
        .byte   0xea                    # far jump to the boot sector
        .word   BOOT_AT
        .word   0
fail:
        mov     si, offset message
        show_text
3:
        hlt
        jmp     3b

message:
        .asciz  "MBR failed"
