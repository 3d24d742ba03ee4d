// The distributed transaction coordinator's state record, kept as attribute 54 of the
// system-state container so that a restore can reset the coordinator's log. 3,088 bytes,
// little-endian; the texts UTF-8, each terminated inside its field:
//      0 u32     state: 1 the service is installed, 2 it runs, 4 its log file exists
//      4 u32     the service's start type
//      8 8       zero
//     16 1024    the service's name ("MSDTC")
//   1040 1024    the path of the service's program
//   2064 1024    the path of its log file
#pragma once

#include <cstdint>
#include <string>

enum : uint32_t {
  SYS_MSDTC_TAG = 54,
  SYS_MSDTC_BYTES = 3088,
  SYS_MSDTC_TEXT_BYTES = 1024,
  SYS_MSDTC_STATE_AT = 0,
  SYS_MSDTC_START_AT = 4,
  SYS_MSDTC_SERVICE_AT = 16,
  SYS_MSDTC_PROGRAM_AT = 1040,
  SYS_MSDTC_LOG_AT = 2064,
  SYS_MSDTC_INSTALLED = 0x1,
  SYS_MSDTC_RUNNING = 0x2,
  SYS_MSDTC_LOG_EXISTS = 0x4,
  SYS_STATUS_BAD_ARGUMENT = 3022,
  SYS_STATUS_BAD_RECORD = 3136,
};
static_assert(SYS_MSDTC_LOG_AT + SYS_MSDTC_TEXT_BYTES == SYS_MSDTC_BYTES);

struct SYS_MSDTC_STATE {
  uint32_t state = 0;
  uint32_t startType = 0;
  std::string service;
  std::string program;
  std::string log;
};

// The record's bytes into `out` (SYS_MSDTC_BYTES); 3022 for a text that does not fit its field
// with its terminator (nothing is cut).
[[nodiscard]] uint32_t SysEncodeMsdtc(const SYS_MSDTC_STATE& state, uint8_t* out);
// The record of `size` bytes: 3136 unless it is exactly SYS_MSDTC_BYTES with each text
// terminated inside its field; `state` is then left as it was.
[[nodiscard]] uint32_t SysDecodeMsdtc(const uint8_t* bytes, uint32_t size, SYS_MSDTC_STATE* state);
