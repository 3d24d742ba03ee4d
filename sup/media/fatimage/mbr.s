# Start-up code of the master boot record the FAT engine writes: the first 440 bytes of
# sector 0; the disk signature, the partition table and 55 AA follow it in the sector.
#
# What it does:
#   - copies the sector from 0000:7C00 to 0000:0600 and runs there (stack below 7C00), so
#     that the partition's boot sector can be loaded where this one was;
#   - checks the table: every boot flag is 0 or 80h and exactly one entry is active, else
#     "Invalid partition table";
#   - reads the active partition's first sector to 0000:7C00 by its 32-bit first-sector
#     number (int 13h AH=42h) when the BIOS offers the packet interface for the drive
#     (AH=41h), else by the entry's cylinder, head and sector (AH=02h). Reading by number
#     does not depend on the geometry the BIOS chose for the disk, which need not be the one
#     the table was written with. Up to four reads are tried, with a disk reset (AH=00h)
#     between two; when all fail it shows "Error loading operating system";
#   - a sector without 55 AA at its end shows "Missing operating system";
#   - enters the boot sector at 0000:7C00 with DL = BIOS drive and DS:SI = the active entry.
# A message ends in a halt. Needs a 386 (32-bit sector number). Code, packet and messages
# take 300 bytes; the ".org" at the end refuses anything longer than 440.

        .code16
        .intel_syntax noprefix
        .include "show.inc"

        .equ RUN_AT, 0x600
        .equ BOOT_AT, 0x7c00
        .equ TABLE, RUN_AT + 446
        .equ ENTRY_BYTES, 16
        .equ ENTRIES, 4
        .equ ACTIVE, 0x80
        .equ TRIES, 4
        .equ SIGNATURE_AT, BOOT_AT + 510

# Partition entry fields.
        .equ ENTRY_HEAD, 1
        .equ ENTRY_SECTOR_CYLINDER, 2
        .equ ENTRY_FIRST, 8

        .text
        .globl _start
_start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, BOOT_AT
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, sp
        mov     di, RUN_AT
        mov     cx, 256
        rep     movsw
        .byte   0xea                    # far jump to the copy
        .word   copied
        .word   0
copied:
        mov     [drive], dl

# BP = the active entry; any other flag than 0 and 80h, or a second active entry, is wrong.
        xor     bp, bp
        mov     si, TABLE
        mov     cx, ENTRIES
scan:
        mov     al, [si]
        test    al, al
        jz      next
        cmp     al, ACTIVE
        jne     invalid
        test    bp, bp
        jnz     invalid
        mov     bp, si
next:
        add     si, ENTRY_BYTES
        loop    scan
        test    bp, bp
        jz      invalid

        mov     eax, [bp + ENTRY_FIRST]
        mov     [packet_first], eax
        mov     di, TRIES
read:
        mov     dl, [drive]
        mov     ah, 0x41
        mov     bx, 0x55aa
        int     0x13
        jc      by_chs
        cmp     bx, 0xaa55
        jne     by_chs
        test    cl, 1                   # packet interface offered
        jz      by_chs
        mov     dl, [drive]
        mov     word ptr [packet_count], 1  # a failed read may have lowered it
        mov     si, offset packet
        mov     ah, 0x42
        int     0x13
        jnc     loaded
        jmp     retry
by_chs:
        mov     dl, [drive]
        mov     dh, [bp + ENTRY_HEAD]
        mov     cx, [bp + ENTRY_SECTOR_CYLINDER]
        mov     bx, BOOT_AT
        mov     ax, 0x0201
        int     0x13
        jnc     loaded
retry:
        dec     di
        jz      cannot_load
        mov     dl, [drive]
        xor     ah, ah
        int     0x13
        jmp     read

loaded:
        cmp     word ptr [SIGNATURE_AT], 0xaa55
        jne     missing
        mov     si, bp
        mov     dl, [drive]
        .byte   0xea                    # far jump to the boot sector
        .word   BOOT_AT
        .word   0

invalid:
        mov     si, offset invalid_text
        jmp     show
cannot_load:
        mov     si, offset cannot_load_text
        jmp     show
missing:
        mov     si, offset missing_text
show:
        show_text
halt:
        hlt
        jmp     halt

# Disk address packet of AH=42h: one sector to 0000:7C00.
packet:
        .byte   16, 0
packet_count:
        .word   1
        .word   BOOT_AT, 0
packet_first:
        .long   0, 0
drive:
        .byte   0

invalid_text:
        .asciz  "Invalid partition table"
cannot_load_text:
        .asciz  "Error loading operating system"
missing_text:
        .asciz  "Missing operating system"

        .org    440
