// The restore's filter of a Win32 backup stream (wofsstream.h).
#include "wofsstream.h"

#include <algorithm>
#include <cstring>

#include "sup/bytes.h"
#include "sup/status.h"

namespace wofs {

namespace {

// The next phase once the part in hand is through: a name's data, else the next header.
void NextPart(StreamFilter* filter) {
  if (filter->phase == StreamFilter::kName && filter->dataSize != 0) {
    filter->phase = StreamFilter::kData;
    filter->due = filter->dataSize;
    return;
  }
  filter->phase = StreamFilter::kHeader;
}

// A name and data of a dropped stream that pass 2^64 bytes together run to the stream's end:
// a sum that wrapped would take the rest of that stream's data for headers.
uint64_t SkipSize(uint32_t nameSize, uint64_t dataSize) {
  return dataSize > UINT64_MAX - nameSize ? UINT64_MAX : nameSize + dataSize;
}

}  // namespace

uint32_t FilterStream(StreamFilter* filter, uint8_t* data, uint32_t length, StreamSink sink,
                      void* context) {
  uint32_t at = 0;
  while (at < length) {
    const uint32_t left = length - at;
    if (filter->phase == StreamFilter::kHeader) {
      const uint32_t take = std::min(left, kStreamHeaderBytes - filter->collected);
      std::memcpy(filter->header + filter->collected, data + at, take);
      filter->collected += take;
      at += take;
      if (filter->collected < kStreamHeaderBytes) break;
      filter->collected = 0;
      const uint32_t id = bytes::GetU32(filter->header);
      const uint32_t nameSize = bytes::GetU32(filter->header + 16);
      filter->dataSize = bytes::GetU64(filter->header + 8);
      if (id == kStreamReparseData) {
        filter->phase = StreamFilter::kSkip;
        filter->due = SkipSize(nameSize, filter->dataSize);
      } else {
        const uint32_t status = sink(context, filter->header, kStreamHeaderBytes);
        if (status != SVC_OK) return status;
        filter->phase = StreamFilter::kName;
        filter->due = nameSize;
      }
      if (filter->due == 0) NextPart(filter);
      continue;
    }
    const auto take = static_cast<uint32_t>(std::min<uint64_t>(left, filter->due));
    if (filter->phase != StreamFilter::kSkip) {
      const uint32_t status = sink(context, data + at, take);
      if (status != SVC_OK) return status;
    }
    at += take;
    filter->due -= take;
    if (filter->due == 0) NextPart(filter);
  }
  return SVC_OK;
}

}  // namespace wofs
