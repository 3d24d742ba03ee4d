// A printer object's settings as both sides of the catalog read them: property 0x20010B00 holds
// one record per operating-system class, stored as the parts 0x20010B10 + class; the decoder
// turns a record into the set-up a printer stream takes.
//
// Printer record (3,084 bytes, little-endian):
//   0     u32 set flag: 0 when the class has no printer
//   4     u32 rows per printed page
//   8     u32 characters per printed line
//   12    1024 bytes print command, UTF-8, terminated within its field ("%log" the print file)
//   1036  2048 bytes the Windows printer and font choice, which no printer here reads
#pragma once

#include <cstring>

#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/print.h"
#include "sup/status.h"
#include "sup/stream.h"

enum : uint32_t {
  DTB_PRINTER_SETTINGS = 0x20010B00,
  DTB_PRINTER_SETTINGS_PART = 0x20010B10,
  DTB_PRINTER_CLASSES = 8,
  DTB_PRINTER_RECORD_BYTES = 3084,
  DTB_PRINTER_ROWS_AT = 4,
  DTB_PRINTER_COLUMNS_AT = 8,
  DTB_PRINTER_COMMAND_AT = 12,
  DTB_PRINTER_COMMAND_BYTES = 1024,
};
static_assert(uint32_t{DTB_PRINTER_RECORD_BYTES} == uint32_t{STREAM_PRINTER_SETUP_BYTES});
static_assert(uint32_t{DTB_PRINTER_COMMAND_BYTES} <= uint32_t{PRINT_COMMAND_BYTES});

// The set-up of a record of `size` bytes: 36 for a record cut short or a command not
// terminated within its field, which would otherwise run on into the bytes after it; 117 for a
// record whose class has no printer. Nothing of the record beyond the command reaches the
// set-up, least of all a document pointer.
[[nodiscard]] inline uint32_t DtbDecodePrinterRecord(const uint8_t* record, uint32_t size,
                                                     SVC_PRINTER_SETUP* setup) {
  *setup = SVC_PRINTER_SETUP{};
  if (record == nullptr || size < DTB_PRINTER_RECORD_BYTES) return SVC_BAD_ARGUMENT;
  const uint8_t* command = record + DTB_PRINTER_COMMAND_AT;
  const void* end = std::memchr(command, 0, DTB_PRINTER_COMMAND_BYTES);
  if (end == nullptr) return SVC_BAD_ARGUMENT;
  if (bytes::GetU32(record) == 0) return SVC_NO_PRINTER;
  setup->printer = bytes::GetU32(record);
  setup->rowsPerPage = bytes::GetU32(record + DTB_PRINTER_ROWS_AT);
  setup->charsPerLine = bytes::GetU32(record + DTB_PRINTER_COLUMNS_AT);
  std::memcpy(setup->printing + PRINT_COMMAND_OFFSET, command,
              static_cast<size_t>(static_cast<const uint8_t*>(end) - command));
  return SVC_OK;
}
