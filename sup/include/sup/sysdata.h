// The data stream's buffer header SYSDATA, 32 bytes, as the data-carrying requests of the
// data stream and the device controller carry it at packet offset 60 (the data at 92):
//   0 u32 tag ("DATC" compressed, "DATU" or 0 not)  4 u32 logStrId  8 u32 phyStrId
//   12 u32 compType  16 u32 cmpSize (data bytes behind the header)  20 u32 uncSize
//   24 u64 offset within the logical stream
#pragma once

#include <cstdint>

enum : uint32_t {
  SYSDATA_BYTES = 32,
  SYSDATA_TAG_COMPRESSED = 0x43544144,    // "DATC"
  SYSDATA_TAG_UNCOMPRESSED = 0x55544144,  // "DATU"
  SYSDATA_MAX_DATA = 1048576,             // an object buffer's data, either size
};

struct SYSDATA {
  uint32_t tag;
  uint32_t logStrId;
  uint32_t phyStrId;
  uint32_t compType;
  uint32_t cmpSize;  // data bytes present behind the header
  uint32_t uncSize;
  uint64_t offset;
};
