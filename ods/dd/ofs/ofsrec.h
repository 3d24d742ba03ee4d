// The entry record of the file-system agent: the first bytes of every object's data, before a
// regular file's bytes or a symbolic link's text, so that a restore gets back an entry's type,
// mode, owner, group and times to the nanosecond. Every number is little-endian; bytes not
// named are zero. It is put and read field by field.
//
// Entry record (64 bytes):
//   0 u32 signature 0x3153464F ("OFS1")   4 u32 record length (64)
//   8 u32 class id of the entry           12 u32 mode: permission, set-id and sticky bits
//  16 u32 owner id                        20 u32 group id
//  24 u64 payload bytes that follow (a file's data, a link's text; 0 for the others)
//  32 i64 last-access time, seconds       40 i64 last-write time, seconds
//  48 u32 last-access nanoseconds         52 u32 last-write nanoseconds
//  56 u64 device number of a character or block device
#pragma once

#include <cstddef>
#include <cstdint>

namespace ofs {

enum : uint32_t {
  kRecordSignature = 0x3153464F,
  kRecordBytes = 64,
  kModeBits = 07777,
  kNanosecondsPerSecond = 1000000000,
  kMaxLinkBytes = 4095,
  kStatusBadRecord = 3136,
};

struct EntryRecord {
  uint32_t classId = 0;
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  uint64_t payload = 0;
  int64_t accessSeconds = 0;
  int64_t writeSeconds = 0;
  uint32_t accessNanoseconds = 0;
  uint32_t writeNanoseconds = 0;
  uint64_t device = 0;
};

// Writes exactly kRecordBytes into `out`.
void EncodeEntry(const EntryRecord& record, uint8_t* out);
// 3136 for fewer than kRecordBytes, a wrong signature or length, mode bits beyond 07777,
// nanoseconds of a second or more, or a link text longer than 4095 bytes.
[[nodiscard]] uint32_t DecodeEntry(const uint8_t* bytes, size_t size, EntryRecord* record);

}  // namespace ofs
