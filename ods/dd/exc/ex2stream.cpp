// The stream writer and reader of the Exchange 2000/2003 agent's objects (ex2xfer.h).
#include <algorithm>
#include <cstring>

#include "ex2xfer.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace ex2 {

// The flag is set only after the record was put, so a failed attempt is repeated by the next
// write. Later calls return at once and leave the offset alone.
EXC_RESULT StreamWriter::PutAttributes() {
  if (transfer_->attributesWritten != 0) return {};
  Msg(kTrace, "EX2: Put Attributes");
  const uint32_t status = OdsClsReadPutAttributes(object_);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "EX2: OdsClsReadPutAttributes failed [%d]", static_cast<int>(status));
    return ExcStatus(status);
  }
  transfer_->writeOffset = 0;
  transfer_->attributesWritten = 1;
  return {};
}

EXC_RESULT StreamWriter::Write(const uint8_t* from, uint32_t size) {
  // Comes before the size check, so even an empty write puts the attribute record in the stream.
  const EXC_RESULT attributes = PutAttributes();
  if (!attributes.Ok()) return attributes;
  if (size == 0) {
    Msg(kTraceDetail, "EX2: Error: empty buffer to write");
    return {};
  }
  while (size > 0) {
    _tagSYSIO* buffer = nullptr;
    uint32_t status = OdsClsReadGetBuffer(object_, &buffer);
    if (status != SVC_OK) {
      Msg(kTraceCritical, "EX2: OdsClsReadGetBuffer failed [%d]", static_cast<int>(status));
      return ExcStatus(status);
    }
    SYSDATA header = PrvGetHeader(buffer);
    // A fresh buffer's uncSize is its capacity, and it is overwritten below with the length used.
    // With room for 1000 bytes, a write of 2500 goes out as 1000, 1000 and 500, at offsets 0, 1000
    // and 2000 if it is the first.
    const uint32_t length = std::min(size, header.uncSize);
    std::memcpy(PrvBufferData(buffer), from, length);
    header.logStrId = 1;
    header.compType = 0;
    header.offset = transfer_->writeOffset;
    header.uncSize = length;
    PrvSetHeader(buffer, header);
    transfer_->writeOffset += length;
    transfer_->byteTotal += length;
    from += length;
    size -= length;
    status = OdsClsReadPutBuffer(object_, buffer);
    if (status != SVC_OK) {
      Msg(kTraceCritical, "EX2: OdsClsReadPutBuffer failed [%d]", static_cast<int>(status));
      return ExcStatus(status);
    }
  }
  return {};
}

// Fills `to` completely or fails. With 10 bytes left in the held buffer, a read of 30 copies
// those, gives the buffer back, gets the next one and copies 20, leaving heldAt at 20.
EXC_RESULT StreamReader::Read(uint8_t* to, uint32_t size) {
  Msg(kTraceDetail, "EX2: Read [%ld] bytes from tape buffer", static_cast<long>(size));
  while (size > 0) {
    if (transfer_->held == nullptr) {
      Msg(kTraceDetail, "EX2: Calling OdsClsWriteGetBuffer.");
      _tagSYSIO* buffer = nullptr;
      const uint32_t status = OdsClsWriteGetBuffer(object_, &buffer);
      if (status != SVC_OK) {
        Msg(kTraceDetail, "EX2: OdsClsWriteGetBuffer return.");
        Msg(kTraceCritical, "EX2: OdsClsWriteGetBuffer failed [%d]", static_cast<int>(status));
        // Whatever the status was, the caller sees kStatusStreamRead; the original appears only in
        // the trace.
        return ExcStatus(kStatusStreamRead);
      }
      transfer_->held = buffer;
      transfer_->heldAt = 0;
    }
    const uint32_t holds = PrvGetHeader(transfer_->held).uncSize - transfer_->heldAt;
    const uint8_t* data = PrvBufferData(transfer_->held) + transfer_->heldAt;
    // Strictly less: a read that uses up the buffer exactly goes on below, so the buffer is given
    // back at once and not kept empty.
    if (size < holds) {
      Msg(kTraceDetail, "EX2: Get [%d] bytes", static_cast<int>(size));
      std::memcpy(to, data, size);
      transfer_->heldAt += size;
      return {};
    }
    if (holds > 0) std::memcpy(to, data, holds);
    to += holds;
    size -= holds;
    Msg(kTraceDetail, "EX2: Calling OdsClsWritePutBuffer.");
    ReleaseHeld(object_, transfer_);
    Msg(kTraceDetail, "EX2: OdsClsWritePutBuffer return.");
  }
  Msg(kTraceDetail, "EX2: Get all the data for the read");
  return {};
}

void ReleaseHeld(_tagODSOBJECT* object, TRANSFER* transfer) {
  if (transfer == nullptr || transfer->held == nullptr) return;
  SUP_IGNORE_STATUS(OdsClsWritePutBuffer(object, transfer->held));
  // Clearing the pointer makes a second call do nothing and lets the next Read fetch a new buffer.
  transfer->held = nullptr;
  transfer->heldAt = 0;
}

}  // namespace ex2
