# The DOS boot sector: a 1.44 MB floppy's parameter block and the loader that starts
# IBMBIO.COM from the root directory of a FAT12 or FAT16 volume. Writing the sector onto a
# volume keeps that volume's own bytes 3 to 61 (or 3 to 37), so the loader reads every
# parameter from the sector it runs in and never assumes the floppy's values.
#
# What the loader does:
#   - copies itself from 0000:7C00 to 8000:7C00 (the same offsets) and runs there, stack
#     8000:7C00 downwards, so that IBMBIO.COM may be loaded at 0070:0000 well past 7C00;
#   - stores the BIOS drive (DL) into the parameter block's drive field;
#   - reads with int 13h AH=42h when the BIOS offers the packet interface for the drive
#     (AH=41h), else with AH=02h by cylinder, head and sector from the block's geometry,
#     one sector at a time into a buffer at 8000:7E00 and copied from there;
#   - takes FAT16 when the file-system type reads "FAT16", else FAT12;
#   - reads the whole root directory to 6000:0000 and finds "IBMBIO  COM" among all its
#     entries (not stopping at the first unused one), then reads the whole first table
#     there (so a FAT12 entry across two sectors needs no care) and loads the whole file
#     along its cluster chain to 0070:0000; a file that would reach 6000:0000 (about 380 KB)
#     is refused.
# IBMBIO.COM is entered at 0070:0000 with DL = BIOS drive, DS:BP = this sector at 8000:7C00
# (the parameter block at DS:BP+11), SS:SP = our stack below it, interrupts enabled.
# A missing file, a chain that reaches a free or reserved cluster, or a failed read shows
# "Cannot load DOS press key to retry", waits for a key and starts the BIOS bootstrap
# (int 19h) again.
# Needs a 386 (32-bit registers for sector arithmetic). Of the 448 bytes from offset 62, 17
# of the 26 before the entry at 88 hold the name and the values below, code and message take
# 418 of the 422 from 88 on; the ".org 510" below refuses anything longer.

        .code16
        .intel_syntax noprefix
        .include "show.inc"

        .equ SELF_SEGMENT, 0x8000       # segment we run in; offsets stay those of 0:7C00
        .equ SECTOR_BASE, 0x7c00
        .equ LOAD_SEGMENT, 0x0070
        .equ WORK_SEGMENT, 0x6000       # root directory, then the whole first table
        .equ CHAIN_END, 0xfff8          # FAT16; FAT12 ends from 0FF8h

# Fields, as offsets from BP (= the sector's start).
        .equ BYTES_PER_SECTOR, 11
        .equ SECTORS_PER_CLUSTER, 13
        .equ RESERVED_SECTORS, 14
        .equ TABLES, 16
        .equ ROOT_ENTRIES, 17
        .equ SECTORS_PER_TABLE, 22
        .equ SECTORS_PER_TRACK, 24
        .equ HEADS, 26
        .equ HIDDEN_SECTORS, 28
        .equ DRIVE, 36
        .equ FILE_SYSTEM_KIND, 58       # "FAT12" or "FAT16": the digit after "FAT1"
        .equ FILE_NAME, 62
        .equ DATA_SECTOR, 73            # sector of cluster 2, absolute
        .equ USE_PACKETS, 77            # 1: the BIOS reads by packet (AH=42h)
        .equ IS_FAT16, 78
        .equ BUFFER, 0x7e00             # one sector, after this one

        .text
        .globl _start
_start:
        jmp     entry
        nop
        .ascii  "DRDOS  7"
        .word   512                     # bytes per sector
        .byte   1                       # sectors per cluster
        .word   1                       # reserved sectors
        .byte   2                       # tables
        .word   224                     # root entries
        .word   2880                    # sectors
        .byte   0xf0                    # media
        .word   9                       # sectors per table
        .word   18                      # sectors per track
        .word   2                       # heads
        .long   0                       # hidden sectors
        .long   0                       # large sectors
        .byte   0                       # drive
        .byte   0
        .byte   0x29                    # extended boot signature
        .long   0                       # serial number
        .ascii  "NO NAME    "
        .ascii  "FAT12   "
# The loader's area: the file name and the values worked out at start.
        .ascii  "IBMBIO  COM"
        .long   0                       # DATA_SECTOR
        .byte   0                       # USE_PACKETS
        .byte   0                       # IS_FAT16

        .org    0x58                    # the jump EB 56 lands here
entry:
        cli
        xor     ax, ax
        mov     ds, ax
        mov     si, SECTOR_BASE
        mov     ax, SELF_SEGMENT
        mov     es, ax
        mov     ss, ax
        mov     sp, si
        mov     di, si
        mov     cx, 256
        cld
        rep     movsw
        sti
        .byte   0xea                    # far jump to the copy
        .word   relocated
        .word   SELF_SEGMENT
relocated:
        mov     ds, ax
        mov     bp, sp
        mov     [bp + DRIVE], dl
        mov     ah, 0x41
        mov     bx, 0x55aa
        int     0x13
        jc      1f
        cmp     bx, 0xaa55
        jne     1f
        and     cl, 1                   # packet access offered
        mov     [bp + USE_PACKETS], cl
1:
# Root directory sectors (CX), the first table and the root directory, absolute on the disk.
        mov     ax, [bp + ROOT_ENTRIES]
        shl     ax, 5
        mov     bx, [bp + BYTES_PER_SECTOR]
        add     ax, bx
        dec     ax
        xor     dx, dx
        div     bx
        xchg    ax, cx
        mov     al, [bp + TABLES]
        cbw
        mul     word ptr [bp + SECTORS_PER_TABLE]
        push    dx
        push    ax
        movzx   eax, word ptr [bp + RESERVED_SECTORS]
        add     eax, [bp + HIDDEN_SECTORS]
        pop     edx
        push    eax                     # the first table, for later
        add     eax, edx
        cmp     byte ptr [bp + FILE_SYSTEM_KIND], '6'
        sete    byte ptr [bp + IS_FAT16]

        mov     di, WORK_SEGMENT
        call    read_sectors
        mov     [bp + DATA_SECTOR], eax  # the data area follows the root directory
        push    WORK_SEGMENT
        pop     es
        xor     di, di
        mov     cx, [bp + ROOT_ENTRIES]
2:
        pusha
        lea     si, [bp + FILE_NAME]
        mov     cx, 11
        repe    cmpsb
        popa
        je      found
        add     di, 32
        loop    2b
fail:
        mov     si, offset message
        show_text
        xor     ax, ax
        int     0x16
        int     0x19

found:
        pop     eax                     # the first table
        push    word ptr es:[di + 26]   # first cluster
        mov     cx, [bp + SECTORS_PER_TABLE]
        mov     di, WORK_SEGMENT
        call    read_sectors
        pop     ax
        mov     di, LOAD_SEGMENT
# AX: cluster, DI: the segment it goes to.
load_cluster:
        cmp     ax, 2
        jb      fail
        push    ax
        movzx   eax, ax
        dec     ax
        dec     ax
        movzx   ecx, byte ptr [bp + SECTORS_PER_CLUSTER]
        mul     ecx
        add     eax, [bp + DATA_SECTOR]
        call    read_sectors
        pop     ax
        cmp     di, WORK_SEGMENT
        ja      fail                    # the file would reach the table
# The next cluster from the table in memory.
        push    WORK_SEGMENT
        pop     es
        mov     bx, ax
        cmp     byte ptr [bp + IS_FAT16], 0
        jne     4f
        shr     bx, 1
        add     bx, ax                  # 1.5 bytes per entry
        test    al, 1
        mov     ax, es:[bx]
        jz      3f
        shr     ax, 4                   # odd cluster: the upper 12 bits
3:
        and     ah, 0x0f
        cmp     ax, 0x0ff8
        jb      load_cluster
        jmp     6f
4:
        add     bx, bx                  # 2 bytes per entry; the carry picks the second 64 KB
        jnc     5f
        push    WORK_SEGMENT + 0x1000
        pop     es
5:
        mov     ax, es:[bx]
        cmp     ax, CHAIN_END
        jb      load_cluster
6:
        mov     dl, [bp + DRIVE]
        .byte   0xea                    # far jump to IBMBIO.COM
        .word   0
        .word   LOAD_SEGMENT

# CX sectors from EAX on into DI:0000 on; EAX and DI end past them. Each sector goes through
# the buffer, so that no transfer crosses a 64 KB boundary (floppy DMA cannot).
read_sectors:
        push    ds
        pop     es
        mov     bx, BUFFER
        call    read_sector
        mov     dx, [bp + BYTES_PER_SECTOR]
        pusha
        mov     si, bx
        mov     es, di
        xor     di, di
        mov     cx, dx
        rep     movsb
        popa
        inc     eax
        shr     dx, 4
        add     di, dx
        loop    read_sectors
        ret

# One sector: EAX absolute sector, ES:BX buffer. Keeps every register; a failure goes to fail.
read_sector:
        pushad
        mov     di, sp
        cmp     byte ptr [bp + USE_PACKETS], 0
        je      7f
        push    0                       # sector, high half
        push    0
        push    eax
        push    es
        push    bx
        push    1
        push    16
        mov     si, sp
        mov     ah, 0x42
        jmp     8f
7:
        push    eax
        pop     ax
        pop     dx
        div     word ptr [bp + SECTORS_PER_TRACK]
        mov     cx, dx
        inc     cx                      # sector from 1
        xor     dx, dx
        div     word ptr [bp + HEADS]
        mov     dh, dl                  # head
        mov     ch, al                  # cylinder, low 8 bits
        shl     ah, 6
        or      cl, ah                  # cylinder bits 8 and 9
        mov     ax, 0x0201
8:
        mov     dl, [bp + DRIVE]
        int     0x13
        mov     sp, di
        popad
        jc      fail
        ret

message:
        .asciz  "Cannot load DOS press key to retry"

        .org    510
        .byte   0x55, 0xaa
