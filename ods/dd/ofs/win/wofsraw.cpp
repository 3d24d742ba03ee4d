// The copy of an encrypted file's raw form between the system's raw calls and the data stream's
// buffers (wofsraw.h).
#include "wofsraw.h"

#include <algorithm>
#include <cstring>

namespace wofs {

namespace {

bool IsEnd(uint32_t status) {
  return status == kRawEndOfStream || status == kRawEndOfObject;
}

// A buffer call failed: the end of the object's data ends the export with it, anything else
// (a cancel) stops the copy while the export runs on.
uint32_t Failed(RawExport* raw, RawSink* sink, uint32_t status) {
  if (raw->data != nullptr) sink->Drop();
  raw->data = nullptr;
  if (IsEnd(status)) return status;
  raw->stopped = true;
  raw->stopStatus = status;
  return 0;
}

uint32_t Copy(RawExport* raw, RawSink* sink, const uint8_t* chunk, uint32_t length) {
  uint32_t at = 0;
  for (;;) {
    if (raw->data == nullptr) {
      if (length == at) return 0;
      uint32_t room = 0;
      const uint32_t status = sink->Take(&raw->data, &room);
      if (status != 0) {
        raw->data = nullptr;
        return Failed(raw, sink, status);
      }
      if (raw->data == nullptr || room == 0) return Failed(raw, sink, kRawBadArgument);
      raw->room = room;
      raw->position = 0;
    }
    const uint32_t step = std::min(raw->room - raw->position, length - at);
    if (step != 0) std::memcpy(raw->data + raw->position, chunk + at, step);
    raw->position += step;
    raw->copied += step;
    at += step;
    if (raw->position < raw->room && length != 0) return 0;
    const uint32_t filled = raw->position;
    raw->data = nullptr;
    const uint32_t status = sink->Hand(filled);
    if (status != 0) return Failed(raw, sink, status);
    if (length == 0) return 0;
  }
}

}  // namespace

uint32_t ExportChunk(RawExport* raw, RawSink* sink, const uint8_t* chunk, uint32_t length) {
  if (raw->stopped || raw->latched != 0) return raw->latched;
  if (chunk == nullptr && length != 0) {
    raw->latched = kRawBadArgument;
    return raw->latched;
  }
  raw->handed += length;
  uint32_t answer = Copy(raw, sink, chunk, length);
  if (answer == 0 && !raw->stopped && length == 0) answer = kRawEndOfStream;
  if (answer != 0) raw->latched = answer;
  return answer;
}

uint32_t ExportEnd(RawExport* raw, RawSink* sink, uint32_t exportStatus) {
  if (raw->ran) return kRawEndOfStream;
  raw->ran = true;
  uint32_t answer = raw->latched;
  if (answer == 0) answer = exportStatus;
  if (answer == 0 && raw->stopped) answer = raw->stopStatus;
  if (answer != 0) {
    // What was not handed on goes back: the stream ended or failed before it.
    if (raw->data != nullptr) sink->Drop();
    raw->data = nullptr;
    return answer;
  }
  // The system ended the export without a chunk of length 0: the last bytes go on all the same.
  if (raw->data != nullptr) {
    const uint32_t filled = raw->position;
    raw->data = nullptr;
    const uint32_t status = sink->Hand(filled);
    if (status != 0) return status;
  }
  return kRawEndOfStream;
}

void ImportBegin(RawImport* raw, const uint8_t* data, uint32_t length) {
  raw->data = data;
  raw->length = data != nullptr ? length : 0;
  raw->position = 0;
  raw->own = false;
}

uint32_t ImportFill(RawImport* raw, RawSource* source, uint8_t* out, uint32_t room,
                    uint32_t* filled) {
  if (filled == nullptr) return kRawBadArgument;
  *filled = 0;
  if (out == nullptr) return kRawBadArgument;
  if (raw->latched != 0) {
    if (IsEnd(raw->latched)) {
      raw->latched = kRawEndOfObject;
      return 0;
    }
    return raw->latched;
  }
  uint32_t got = 0;
  while (got < room) {
    if (raw->data == nullptr || raw->position == raw->length) {
      if (raw->data != nullptr && raw->own) source->GiveBack();
      raw->data = nullptr;
      uint32_t stream = 0;
      const uint8_t* data = nullptr;
      uint32_t length = 0;
      const uint32_t status = source->Take(&stream, &data, &length);
      if (status != 0) {
        raw->latched = status;
        break;
      }
      raw->data = data;
      raw->length = data != nullptr ? length : 0;
      raw->position = 0;
      raw->own = true;
      if (stream != kStreamRaw) {
        raw->latched = kRawBadStream;
        break;
      }
      continue;
    }
    const uint32_t step = std::min(room - got, raw->length - raw->position);
    if (step != 0) std::memcpy(out + got, raw->data + raw->position, step);
    raw->position += step;
    got += step;
  }
  raw->taken += got;
  *filled = got;
  if (raw->latched == 0 || IsEnd(raw->latched)) return 0;
  // The bytes copied before the failure are told with it.
  if (raw->data != nullptr && raw->own) source->GiveBack();
  raw->data = nullptr;
  return raw->latched;
}

uint32_t ImportEnd(RawImport* raw, RawSource* source, uint32_t importStatus) {
  raw->ran = true;
  if (raw->data != nullptr && raw->own) source->GiveBack();
  raw->data = nullptr;
  if (raw->latched != 0 && !IsEnd(raw->latched)) return raw->latched;
  return importStatus;
}

}  // namespace wofs
