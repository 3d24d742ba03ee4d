// The per-command trace of the SCSI command library: formatted into fixed buffers and written
// as one block under the trace lock, by the device's trace level.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dcs/scsi.h"
#include "sup/bytes.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/trace.h"

namespace {

// DumpData compares the first CDB byte with this opcode and prints a byte count in place of the
// payload.
constexpr uint8_t kSecurityProtocolOut = 0xB5;
// Eight rows of eight bytes: a 100-byte transfer at trace level 2 stops after byte 64.
constexpr uint32_t kCutAtLevel2 = 64;
constexpr uint32_t kUnknownCommand = 0x200069;

struct CommandName {
  uint8_t opcode;
  uint32_t message;
};

// The pairs are not sorted by opcode (0x5B stands before 0x5A, 0x8C after 0xB8), so a lookup has
// to scan them. A new pair can go anywhere, but of two pairs with the same opcode the first wins.
constexpr CommandName kNames[] = {
    {0x00, 0x200037}, {0x01, 0x200038}, {0x02, 0x200039}, {0x03, 0x20003A}, {0x04, 0x20003B},
    {0x05, 0x20003C}, {0x07, 0x20003D}, {0x08, 0x20003E}, {0x0A, 0x20003F}, {0x0C, 0x200040},
    {0x10, 0x200041}, {0x11, 0x200042}, {0x12, 0x200043}, {0x15, 0x200044}, {0x16, 0x200045},
    {0x17, 0x200046}, {0x19, 0x200047}, {0x1A, 0x200048}, {0x1B, 0x200049}, {0x1C, 0x20004A},
    {0x1D, 0x20004B}, {0x1E, 0x20004C}, {0x25, 0x20004D}, {0x28, 0x20004E}, {0x2A, 0x20004F},
    {0x2B, 0x200050}, {0x34, 0x200051}, {0x35, 0x200052}, {0x3B, 0x200053}, {0x3C, 0x200054},
    {0x46, 0x200055}, {0x4C, 0x200056}, {0x4D, 0x200057}, {0x51, 0x200058}, {0x52, 0x200059},
    {0x55, 0x20005A}, {0x5B, 0x20005B}, {0x5A, 0x20005C}, {0xA1, 0x20005D}, {0xA5, 0x20005E},
    {0xA6, 0x20005F}, {0xB6, 0x200061}, {0xB8, 0x200062}, {0x8C, 0x200063}, {0x8D, 0x200064},
    {0x4A, 0x200065}, {0xBB, 0x200066}, {0x23, 0x200067}, {0xAC, 0x200068}, {0xA2, 0x20006B},
    {0xB5, 0x20006C}, {0x44, 0x20006A},
};

// One trace line, built piece by piece in a fixed buffer.
class Line {
 public:
  // Appends at used_ and cuts what does not fit. vsnprintf returns the length the whole piece
  // needed, so the sum is clamped to 255: with 250 characters used, a 10-character piece stores 5
  // and leaves used_ at 255, and later pieces are dropped. The attribute counts from 2 because the
  // hidden this is argument 1.
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used_ >= sizeof text_ - 1) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, format, args);
    va_end(args);
    if (n > 0) used_ = std::min<size_t>(used_ + static_cast<size_t>(n), sizeof text_ - 1);
  }
  const char* Text() const { return text_; }

 private:
  char text_[256] = {};
  size_t used_ = 0;
};

struct Writer {
  SCS_TRACE_EMIT emit;
  void* context;
  // The text lives inside the Line, usually a local of a short block, so the callback must use or
  // copy it before it returns.
  void Put(const Line& line) const { emit(context, line.Text()); }
};

// Prints width columns of three characters and fills those past count with blanks, so whatever
// follows on the line stays aligned.
void Hex(Line& line, const uint8_t* bytes, uint32_t count, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) {
    if (i < count) {
      line.Add(" %2.2lx", static_cast<unsigned long>(bytes[i]));
    } else {
      line.Add("   ");
    }
  }
}

// One row per eight bytes, with head on the first and a blank prefix of the same 13 characters on
// the others. 20 bytes give rows at 0, 8 and 16, the last with 4 bytes and 12 blanks of padding.
void Dump(const Writer& out, const char* head, const uint8_t* data, uint32_t count) {
  for (uint32_t at = 0; at < count; at += 8) {
    Line line;
    line.Add("%s", at == 0 ? head : "Scs:         ");
    const uint32_t here = std::min<uint32_t>(8, count - at);
    Hex(line, data + at, here, 8);
    line.Add("   ");
    for (uint32_t i = 0; i < here; ++i) {
      const uint8_t c = data[at + i];
      // The range starts at 33, so a space shows as a dot too.
      line.Add("%c", c >= 33 && c <= 126 ? static_cast<char>(c) : '.');
    }
    out.Put(line);
  }
}

void DumpData(const Writer& out, const SCS_DEVICE* device, const DCS_IOPB* record,
              const char* head) {
  const uint32_t count = ScsTransferred(record);
  if (count == 0) return;
  // This test comes before the buffer address is even read from the record.
  if (record->bytes[SCS_CMD_CDB] == kSecurityProtocolOut) {
    // A drive's keys never reach the trace.
    Line line;
    line.Add("%s %lu bytes", head, static_cast<unsigned long>(count));
    out.Put(line);
    return;
  }
  const uint64_t address = bytes::GetU64(record->bytes + SCS_CMD_BUFFER);
  const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  if (data == nullptr) return;
  // The cut applies at level 2 alone; a failed command traced at level 1 shows its whole transfer.
  Dump(out, head, data, device->scsiTrace == 2 ? std::min(count, kCutAtLevel2) : count);
}

void Emit(void* context, const char* line) {
  (void)context;
  // The text column of a dump can hold a percent sign, so the line is passed as an argument and
  // not as the format.
  MsgLocked(TRACE_CRITICAL, "%s", line);
}

}  // namespace

const char* ScsCommandName(uint8_t opcode) {
  for (const CommandName& name : kNames) {
    if (name.opcode == opcode) return SvcGetMessagePtr(name.message);
  }
  return SvcGetMessagePtr(kUnknownCommand);
}

// Hands status back unchanged on each path. Level 1 is decided by the SCSI status byte, not by
// status, and prints nothing when that byte is GOOD.
uint32_t ScsFormatCommandTrace(const SCS_DEVICE* device, const DCS_IOPB* record, uint32_t status,
                               SCS_TRACE_EMIT emit, void* context) {
  const uint8_t statusByte = record->bytes[SCS_CMD_STATUS];
  if (device->scsiTrace == 0 || (device->scsiTrace == 1 && statusByte == SCS_STATUS_GOOD)) {
    return status;
  }
  const Writer out{emit, context};
  {
    Line line;
    line.Add("-----------------------------------------------------------");
    out.Put(line);
  }
  {
    Line line;
    line.Add("%s Device   %s %s %s (%lu.%lu.%lu.%lu)", "", device->vendor, device->product,
             device->revision, static_cast<unsigned long>(device->address[0]),
             static_cast<unsigned long>(device->address[1]),
             static_cast<unsigned long>(device->address[2]),
             static_cast<unsigned long>(device->address[3]));
    out.Put(line);
  }
  const uint8_t* cdb = record->bytes + SCS_CMD_CDB;
  const uint32_t cdbLength = ScsCdbLength(cdb[0]);
  {
    Line line;
    line.Add("Scs: CDB     ");
    // A 6-byte CDB is padded to eight columns so that the command name keeps its place; longer
    // ones continue on a second line, 4 bytes for a 12-byte CDB.
    Hex(line, cdb, std::min<uint32_t>(cdbLength, 8), 8);
    line.Add("   %s", ScsCommandName(cdb[0]));
    out.Put(line);
    if (cdbLength > 8) {
      Line rest;
      rest.Add("Scs:         ");
      Hex(rest, cdb + 8, cdbLength - 8, cdbLength - 8);
      out.Put(rest);
    }
  }
  const uint32_t direction = bytes::GetU32(record->bytes + SCS_CMD_DIRECTION);
  if (direction == SCS_DIR_OUT) DumpData(out, device, record, "Scs: Data Out");
  if (statusByte == SCS_STATUS_CHECK_CONDITION) {
    const uint8_t* sense = record->bytes + SCS_CMD_SENSE;
    Line line;
    // Sense key, additional code and qualifier of fixed-format sense. The mask drops the flag bits
    // that share byte 2 with the key, so 0x80 prints as 00.
    line.Add("Scs: Sense    %2.2lx/%2.2lx/%2.2lx", static_cast<unsigned long>(sense[2] & 0x0F),
             static_cast<unsigned long>(sense[12]), static_cast<unsigned long>(sense[13]));
    out.Put(line);
    // Each row takes eight bytes unconditionally, which relies on SCS_SENSE_BYTES being a multiple
    // of 8.
    for (uint32_t at = 0; at < SCS_SENSE_BYTES; at += 8) {
      Line bytesLine;
      bytesLine.Add("Scs:         ");
      Hex(bytesLine, sense + at, 8, 8);
      out.Put(bytesLine);
    }
  } else if (statusByte != SCS_STATUS_GOOD) {
    Line line;
    line.Add("Scs: Status  ");
    line.Add(" %2.2lx", static_cast<unsigned long>(statusByte));
    out.Put(line);
  }
  if (direction == SCS_DIR_IN) DumpData(out, device, record, "Scs: Data In ");
  {
    Line line;
    line.Add("Scs: Error    %ld - %s", static_cast<long>(status), SvcGetErrorMessage(status));
    out.Put(line);
  }
  return status;
}

uint32_t ScsLogScsiCommand(SCS_DEVICE* device, const DCS_IOPB* record, uint32_t status) {
  if (device->scsiTrace == 0) return status;
  // Held across the whole block so that its lines stay together; Emit writes through MsgLocked and
  // counts on this lock being held.
  MsgLock(TRACE_CRITICAL);
  ScsFormatCommandTrace(device, record, status, Emit, nullptr);
  MsgUnlock(TRACE_CRITICAL);
  return status;
}
