// The restore's filter of a Win32 backup stream: the stream passed through piece by piece,
// whatever buffer boundaries cut it, but for the reparse data (id 8), which is dropped where the
// job follows reparse or mount points rather than saving them. Pure code, so that it runs apart
// from the volumes it writes to.
//
// Stream header (little-endian, 20 bytes, then the name and the data):
//    0 u32 stream id    4 u32 attributes    8 u64 data size    16 u32 name size (bytes)
#pragma once

#include <cstdint>

namespace wofs {

constexpr uint32_t kStreamHeaderBytes = 20;
constexpr uint32_t kStreamReparseData = 8;

// Where the filter stands between two buffers. Sizes come from the stream itself; only what
// arrives is ever consumed, and a header cut by a buffer boundary is held until it is whole.
struct StreamFilter {
  enum Phase { kHeader, kName, kData, kSkip };
  Phase phase = kHeader;
  uint8_t header[kStreamHeaderBytes] = {};
  uint32_t collected = 0;
  uint64_t due = 0;
  uint64_t dataSize = 0;
};

// Takes each piece kept; a status other than 0 ends the buffer's filtering with it.
using StreamSink = uint32_t (*)(void* context, uint8_t* data, uint32_t length);

// Filters one buffer of the stream, handing what is kept to the sink in stream order.
[[nodiscard]] uint32_t FilterStream(StreamFilter* filter, uint8_t* data, uint32_t length,
                                    StreamSink sink, void* context);

}  // namespace wofs
