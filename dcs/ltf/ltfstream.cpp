// Reads over the formatters' stream seam.
#include "ltfstream.h"

#include "sup/status.h"

void LtfClearRecord(LTF_BUFFER* buffer) {
  buffer->tag = 0;
  buffer->logStrId = 0;
  buffer->phyStrId = 0;
  buffer->compType = 0;
  buffer->cmpSize = 0;
  buffer->uncSize = 0;
  buffer->offset = 0;
}

bool LtfDataFits(const LTF_BUFFER& buffer, uint32_t length) {
  return length <= buffer.dataCapacity && (length == 0 || buffer.data != nullptr);
}

uint32_t LtfReadFully(LtfStream& stream, uint32_t options, uint32_t length, uint8_t* buffer) {
  uint32_t done = 0;
  while (done < length) {
    uint32_t got = length - done;
    uint32_t status = stream.Read(options, &got, buffer == nullptr ? nullptr : buffer + done);
    if (status != SVC_OK) return status;
    // A stream that stops delivering without a status has nothing more to give.
    if (got == 0 || got > length - done) return LTF_STATUS_END_OF_DATA;
    done += got;
  }
  return SVC_OK;
}
