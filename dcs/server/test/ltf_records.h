// Tape-format records as the LTF requests carry them, for the tests of the device controller's
// record traffic: an I/O buffer holding the request's packet (the fixed part at 20, the data
// part at DCS_LTF_DATA_AT), the fixed part's fields by offset, and data bytes that tell the
// record they belong to and their place in it, so that a record split or mixed with another
// shows when it is read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dcsxltf_int.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace ltf_records {

// Offsets in the packet.
constexpr uint32_t kPositionAt = 28;  // u64: frame word, then offset word
constexpr uint32_t kMediaAt = 36;
constexpr uint32_t kOptionsAt = 56;
constexpr uint32_t kTagAt = 60;
constexpr uint32_t kLogStrIdAt = 64;
constexpr uint32_t kCmpSizeAt = 76;
constexpr uint32_t kOffsetAt = 84;

inline uint8_t* Packet(_tagSYSIO* record) {
  return reinterpret_cast<uint8_t*>(record + 1);
}

// Byte `at` of the data of the record made with `seed` (seed 0: the place's low byte).
inline uint8_t DataByte(uint32_t at, uint32_t seed) {
  return static_cast<uint8_t>((at + seed * 7 + (seed != 0 ? at >> 9 : 0)) & 0xFF);
}

// Whether the record's data part holds `cmpSize` bytes made with `seed`.
inline bool DataIntact(_tagSYSIO* record, uint32_t seed) {
  const uint32_t size = bytes::GetU32(Packet(record) + kCmpSizeAt);
  if (uint64_t{DCS_LTF_DATA_AT} + size > record->capacity) return false;
  const uint8_t* data = Packet(record) + DCS_LTF_DATA_AT;
  for (uint32_t at = 0; at < size; ++at) {
    if (data[at] != DataByte(at, seed)) return false;
  }
  return true;
}

struct Fields {
  uint32_t tag = 0;
  uint32_t cmpSize = 0;
  uint32_t options = 0;
  uint32_t logStrId = 0;
  uint32_t seed = 0;  // of the data bytes
};

// A zeroed record with the fields set and `cmpSize` data bytes; null when none could be had.
inline _tagSYSIO* Make(const Fields& fields) {
  _tagSYSIO* record = nullptr;
  if (SvcAllocateIOBuffer(DCS_LTF_DATA_AT + fields.cmpSize, &record) != SVC_OK) return nullptr;
  uint8_t* packet = Packet(record);
  std::memset(packet, 0, record->capacity);
  bytes::PutU32(packet + kOptionsAt, fields.options);
  bytes::PutU32(packet + kTagAt, fields.tag);
  bytes::PutU32(packet + kLogStrIdAt, fields.logStrId);
  bytes::PutU32(packet + kCmpSizeAt, fields.cmpSize);
  for (uint32_t at = 0; at < fields.cmpSize; ++at) {
    packet[DCS_LTF_DATA_AT + at] = DataByte(at, fields.seed);
  }
  return record;
}

// The records of a test, released at its tear-down (while the kernel still runs). A read may
// grow a record; Replace keeps the grown one.
class Records {
 public:
  _tagSYSIO* Add(const Fields& fields) {
    _tagSYSIO* record = Make(fields);
    EXPECT_NE(record, nullptr);
    if (record != nullptr) records_.push_back(record);
    return record;
  }
  void Replace(_tagSYSIO* before, _tagSYSIO* after) {
    for (_tagSYSIO*& record : records_) {
      if (record == before) record = after;
    }
  }
  void ReleaseAll() {
    for (_tagSYSIO* record : records_) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(record));
    records_.clear();
  }

 private:
  std::vector<_tagSYSIO*> records_;
};

}  // namespace ltf_records
