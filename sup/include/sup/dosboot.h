// Making a prepared FAT volume bootable with DOS: its partition marked active, a boot sector
// that keeps the volume's own file-system parameters and starts IBMBIO.COM, and the three
// system files copied from the program directory onto the volume. Works through raw disk
// access only, so on Linux the result is 105 and nothing changes.
//
// Built-in boot sector (a 1.44 MB FAT12 floppy's parameters):
//   0 EB 56 90 (jump)   3 "DRDOS  7"   11 BIOS parameter block (25 bytes)   36 drive 0
//  37 0                38 0x29        39 serial 0   43 "NO NAME    "   54 "FAT12   "
//  62 loader (448 bytes)             510 55 AA
#pragma once

#include "sup/base.h"

enum : uint32_t {
  SVC_BOOT_SECTOR_BYTES = 512,
  SVC_BOOT_LOADER_OFFSET = 62,
  SVC_BOOT_LOADER_BYTES = 448,
};

// 0 when all three steps succeed, else the status of the first failing one; what the earlier
// steps did stays.
SUP_STATUS SvcCreateDosBootDisk(uint32_t disk, uint32_t partition, const char* targetDirectory);
