// The Windows print settings kept in a printer set-up's printing area, byte by byte:
//
//   offset  bytes  field
//   0       220    device mode: the fixed part of the chosen printer's Windows device mode;
//                  its size member (offset 68, 16 bits) at most 220 and its driver-extra
//                  length (offset 70, 16 bits) 0, so no reader goes past the 220 bytes
//   220     1024   device names: the offsets of the driver, device and port texts (16 bits
//                  each, in UTF-16 units from the block's start), the default flag (16 bits),
//                  then the three texts in UTF-16, each ended by a zero unit inside the field
//   1244    92     font: a Windows font description whose height member holds the point size
//   2048    24     the open document's variant (PRINT_INFO_OFFSET)
// All numbers little-endian.
#pragma once

#include <cstdint>
#include <string>

#include "sup/print.h"

enum : uint32_t {
  PRINT_MODE_OFFSET = 0,
  PRINT_MODE_BYTES = 220,
  PRINT_MODE_SIZE_AT = 68,
  PRINT_MODE_EXTRA_AT = 70,
  PRINT_NAMES_OFFSET = 220,
  PRINT_NAMES_BYTES = 1024,
  PRINT_NAMES_HEADER_BYTES = 8,
  PRINT_FONT_OFFSET = 1244,
  PRINT_FONT_BYTES = 92,
};
static_assert(PRINT_FONT_OFFSET == PRINT_NAMES_OFFSET + PRINT_NAMES_BYTES &&
              PRINT_FONT_OFFSET + PRINT_FONT_BYTES <= PRINT_INFO_OFFSET);

struct PrintDeviceNames {
  std::u16string driver;
  std::u16string device;
  std::u16string port;
};

// Reads a device-names block of `size` bytes: 0 when its header and its three texts, each
// ended inside the block, lie within the first PRINT_NAMES_BYTES; 36 otherwise.
uint32_t PrvPrintReadDeviceNames(const uint8_t* block, uint64_t size, PrintDeviceNames* names);
// Takes the block into the field of PRINT_NAMES_BYTES: the header and the bytes up to the end
// of its last text, the rest zero. 36 for a block PrvPrintReadDeviceNames refuses, the field
// left as it was.
uint32_t PrvPrintTakeDeviceNames(const uint8_t* block, uint64_t size, uint8_t* field);
// Keeps the first PRINT_MODE_BYTES of a device mode of `size` bytes in the field (the rest
// zero), with its size member cut to the field and its driver-extra length cleared.
void PrvPrintKeepDeviceMode(const uint8_t* mode, uint64_t size, uint8_t* field);
