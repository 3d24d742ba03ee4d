// Reads of version 7 headers and data from the device's stream.
#include <cstring>

#include "ltf7rec.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// A read and the pass to the next segment, as every version 7 record is padded.
uint32_t ExactRead(LtfStream& stream, uint32_t options, uint32_t length, uint8_t* data) {
  uint32_t status = LtfReadFully(stream, options, length, data);
  if (status != SVC_OK) return status;
  // Runs only after a complete read; a failed one leaves the stream unaligned.
  return stream.SkipToSegment();
}

}  // namespace

uint32_t Lf7ReadHeader(LtfStream& stream, LTF_BUFFER* buffer, uint32_t* session) {
  uint8_t bytes[LTF7_HEADER_BYTES];
  uint32_t status = ExactRead(stream, buffer->options, sizeof bytes, bytes);
  if (status != SVC_OK) return status;
  // Cleared only once the read has succeeded, so a failed read leaves the caller's record
  // untouched.
  LtfClearRecord(buffer);
  uint32_t magic = bytes::GetU32(bytes);
  // Zeros, such as those Lf7Open writes, count as success with a cleared record, and the session
  // stays as it was.
  if (magic == 0) return SVC_OK;
  LTF7_HEADER header;
  if (Lf7GetHeader(bytes, sizeof bytes, &header) != SVC_OK) {
    Msg(TRACE_CRITICAL, "Lf7: Failed to read a valid header at ltf position %lu got %8.8lx",
        static_cast<unsigned long>(stream.Position()), static_cast<unsigned long>(magic));
    return LTF_STATUS_BAD_HEADER;
  }
  // The body is counted from the segment boundary ExactRead moved to; the caller gets SVC_OK with
  // a cleared record and must call again for the next header.
  if (header.tag == LTF7_TAG_BOOT) return stream.SkipBytes(header.bodyLength);
  buffer->tag = header.recordTag;
  buffer->logStrId = header.logStrId;
  buffer->phyStrId = header.phyStrId;
  buffer->compType = header.compType;
  buffer->cmpSize = header.cmpSize;
  buffer->uncSize = header.uncSize;
  buffer->offset = header.offset;
  // Other tags still hand over their fields above, but only object headers may change the session
  // number.
  if (header.tag != LTF7_TAG_OBJECT) return SVC_OK;
  if (header.recordTag == LTF7_BEGIN_SESSION) *session = header.logStrId;
  if (header.recordTag == LTF7_END_SESSION) *session = 0;
  return SVC_OK;
}

uint32_t Lf7ReadData(LtfStream& stream, LTF_BUFFER* buffer, uint32_t length, uint32_t* got) {
  *got = 0;
  if (!LtfDataFits(*buffer, length)) return SVC_BAD_ARGUMENT;
  uint32_t status = ExactRead(stream, buffer->options, length, buffer->data);
  // All or nothing: a read or skip that fails part way reports 0 bytes, even if some reached the
  // buffer.
  if (status == SVC_OK) *got = length;
  return status;
}
