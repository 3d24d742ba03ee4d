// The seam between the tape formatters and the device controller's stream: the tape-format
// buffer the formatter commands fill, the stream calls a formatter reads through, and the
// statuses both formatters answer. The device controller's module glue implements the stream
// over its exported reads and skips (and runs the formatter's error handler behind them); the
// tests implement it over a byte store that can fail on demand.
#pragma once

#include <cstdint>

#include "sup/base.h"

inline constexpr uint32_t LTF_STATUS_NOT_RECOGNISED = 4014;  // not a medium of this format
inline constexpr uint32_t LTF_STATUS_END_OF_DATA = 4042;
inline constexpr uint32_t LTF_STATUS_BAD_HEADER = 4409;
inline constexpr uint32_t LTF_STATUS_PASSWORD_MISMATCH = 4412;
inline constexpr uint32_t LTF_TRACE_LF7 = 337;
inline constexpr uint32_t LTF_TRACE_LF6 = 338;

// Four tag letters as the little-endian word they make on media: LtfTag("OHDR").
constexpr uint32_t LtfTag(const char (&letters)[5]) {
  return uint32_t{static_cast<uint8_t>(letters[0])} |
         uint32_t{static_cast<uint8_t>(letters[1])} << 8 |
         uint32_t{static_cast<uint8_t>(letters[2])} << 16 |
         uint32_t{static_cast<uint8_t>(letters[3])} << 24;
}

// The device controller's tape-format buffer. The fields after `options` map one to one onto
// the version 7 block header's words 16, 20, 24, 28, 36, 40 and 44; `options` is the number
// of the stream the record is read from or written to and never goes on media. The data area
// is the caller's: a read never puts more than `dataCapacity` bytes there.
struct LTF_BUFFER {
  uint32_t options;
  uint32_t tag;
  uint32_t logStrId;
  uint32_t phyStrId;
  uint32_t compType;
  uint32_t cmpSize;
  uint32_t uncSize;
  uint64_t offset;
  uint32_t dataCapacity;
  uint8_t* data;
};

// Whether `length` bytes fit the buffer's data area.
bool LtfDataFits(const LTF_BUFFER& buffer, uint32_t length);

// Clears the record fields, keeping the stream number and the data area.
void LtfClearRecord(LTF_BUFFER* buffer);

// The reads a formatter makes on the device's stream.
class LtfStream {
 public:
  virtual ~LtfStream() = default;
  // Up to `*length` bytes of the stream `options` into `buffer` (null: the bytes are passed
  // over); `*length` becomes the count delivered, also on failure.
  [[nodiscard]] virtual uint32_t Read(uint32_t options, uint32_t* length, uint8_t* buffer) = 0;
  [[nodiscard]] virtual uint32_t SkipBytes(uint32_t count) = 0;
  [[nodiscard]] virtual uint32_t SkipToSegment() = 0;
  // The device's tape-format position, for trace lines.
  virtual uint64_t Position() = 0;
};

// Reads exactly `length` bytes (buffer null: passes them over), going on after partial reads;
// the first failure is returned, and a stream that delivers nothing without a failure has
// reached its end of data (4042).
[[nodiscard]] uint32_t LtfReadFully(LtfStream& stream, uint32_t options, uint32_t length,
                                    uint8_t* buffer);
