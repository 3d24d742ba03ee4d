# A stand-in IBMBIO.COM for the boot tests, run by the boot sector at 0070:0000 with the
# BIOS drive in DL. The test pads it to many clusters and fills in the header: the length
# and a two-sum checksum (Fletcher: A sums the bytes, B sums the running A) over bytes 8 to
# the length, which changes when any cluster is missing, misplaced or out of order. The
# verdict goes to row 12 of the text screen: "IBMBIO OK dd" or "IBMBIO BAD dd", dd the
# drive in hex; then the processor stops.

        .code16
        .intel_syntax noprefix

        .equ SCREEN_SEGMENT, 0xb800
        .equ VERDICT_AT, 12 * 160
        .equ CHECKED_FROM, 8

        .text
        .globl _start
_start:
        jmp     start
        .org    2
length:
        .word   0                       # bytes of the file that are checked, from 0
sum_a:
        .word   0
sum_b:
        .word   0
start:
        mov     ax, cs
        mov     ds, ax
        mov     bl, dl
        mov     si, CHECKED_FROM
        mov     cx, [length]
        sub     cx, si
        xor     di, di
        xor     bp, bp
        xor     ah, ah
1:
        lodsb
        add     di, ax
        add     bp, di
        loop    1b
        mov     si, offset bad_text
        cmp     di, [sum_a]
        jne     2f
        cmp     bp, [sum_b]
        jne     2f
        mov     si, offset ok_text
2:
        push    SCREEN_SEGMENT
        pop     es
        mov     di, VERDICT_AT
        mov     ah, 0x07
3:
        lodsb
        test    al, al
        jz      4f
        stosw
        jmp     3b
4:
        mov     al, bl
        shr     al, 4
        call    hex_digit
        mov     al, bl
        and     al, 0x0f
        call    hex_digit
        cli
5:
        hlt
        jmp     5b

hex_digit:
        add     al, '0'
        cmp     al, '9'
        jbe     6f
        add     al, 'a' - '9' - 1
6:
        stosw
        ret

ok_text:
        .asciz  "IBMBIO OK "
bad_text:
        .asciz  "IBMBIO BAD "
