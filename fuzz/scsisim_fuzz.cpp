// Fuzzes the simulated SCSI targets' command decoders: a tape drive with a medium and an optical
// recorder with a CD-R each take the same commands, whose CDB, direction, length and data-out
// come from the input, one after another. No command
// may crash the drive, read or write outside the buffer it was given, or report more bytes
// moved than it was given; the sense stays well-formed.
//
// Input: a sequence of commands, each: CDB length byte (6, 10, 12 or 16 by its low two bits),
// the CDB, a direction byte, a 2-byte length, and for data-out that many bytes of data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcs/scsi.h"
#include "scsisim.h"
#include "sup/bytes.h"

namespace {

constexpr size_t kInputLimit = 70000;
constexpr uint32_t kCdbLengths[] = {6, 10, 12, 16};
constexpr uint32_t kGuard = 16;

void Require(bool condition) {
  if (!condition) std::abort();
}

void Run(scsisim::Target& target, const uint8_t* data, size_t size) {
  size_t at = 0;
  for (int command = 0; command < 64 && at < size; ++command) {
    const uint32_t cdbLength = kCdbLengths[data[at++] & 3];
    if (size - at < cdbLength + 3) break;
    DCS_IOPB record{};
    bytes::PutU32(record.bytes + SCS_CMD_CODE, 0x3000022);
    bytes::PutU32(record.bytes + SCS_CMD_CDB_LENGTH, cdbLength);
    std::memcpy(record.bytes + SCS_CMD_CDB, data + at, cdbLength);
    at += cdbLength;
    const uint32_t direction = data[at++] % 3;
    const uint32_t length = (uint32_t{data[at]} << 8) | data[at + 1];
    at += 2;
    // The buffer has guard bytes on both sides that must stay as they were.
    std::vector<uint8_t> buffer(length + 2 * kGuard, 0xA5);
    if (direction == SCS_DIR_OUT) {
      const size_t taken = size - at < length ? size - at : length;
      if (taken != 0) std::memcpy(buffer.data() + kGuard, data + at, taken);
      at += taken;
    }
    bytes::PutU32(record.bytes + SCS_CMD_DIRECTION, direction);
    bytes::PutU32(record.bytes + SCS_CMD_LENGTH, length);
    bytes::PutU64(record.bytes + SCS_CMD_BUFFER,
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer.data() + kGuard)));
    SUP_IGNORE_STATUS(target.Execute(&record));
    Require(bytes::GetU32(record.bytes + SCS_CMD_LENGTH) <= length);
    for (uint32_t i = 0; i < kGuard; ++i) {
      Require(buffer[i] == 0xA5 && buffer[kGuard + length + i] == 0xA5);
    }
    const uint8_t status = record.bytes[SCS_CMD_STATUS];
    if (status == SCS_STATUS_CHECK_CONDITION) {
      Require((record.bytes[SCS_CMD_SENSE] & 0x7F) == 0x70);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputLimit) return 0;
  scsisim::Tape tape("ACME", "T100", "HU1234");
  scsisim::Tape::Medium medium;
  medium.capacity = 1u << 20;
  medium.earlyWarning = 1u << 19;
  tape.Insert(medium);
  Run(tape, data, size);
  scsisim::Optical recorder("ACME", "DVDR 16X", "OP0001");
  recorder.Insert({scsisim::Optical::Kind::kCdR, 2000});
  Run(recorder, data, size);
  return 0;
}
