// Fuzzes the Windows file-system agent's restore filter of a backup stream: the bytes after the
// first four as the stream, those four as the seed of the buffer boundaries that cut it. What
// the filter keeps must be what a reading of the whole stream at once gives (every stream but
// the reparse data, a header cut at the end held back), and the same however it is cut; every
// piece it hands on lies within the bytes it was given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sup/bytes.h"
#include "sup/status.h"
#include "wofsstream.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

using Bytes = std::vector<uint8_t>;

uint32_t Keep(void* context, uint8_t* data, uint32_t length) {
  auto* kept = static_cast<Bytes*>(context);
  kept->insert(kept->end(), data, data + length);
  return SVC_OK;
}

// The stream read whole, by its headers' sizes, a dropped stream's name and data saturating.
Bytes Expected(const Bytes& stream) {
  Bytes kept;
  size_t at = 0;
  while (stream.size() - at >= wofs::kStreamHeaderBytes) {
    const uint32_t id = bytes::GetU32(stream.data() + at);
    const uint64_t dataSize = bytes::GetU64(stream.data() + at + 8);
    const uint32_t nameSize = bytes::GetU32(stream.data() + at + 16);
    const size_t body = at + wofs::kStreamHeaderBytes;
    const uint64_t size =
        dataSize > UINT64_MAX - nameSize ? UINT64_MAX : uint64_t{nameSize} + dataSize;
    const size_t end = body + static_cast<size_t>(std::min<uint64_t>(size, stream.size() - body));
    if (id != wofs::kStreamReparseData)
      kept.insert(kept.end(), stream.begin() + at, stream.begin() + end);
    at = end;
  }
  return kept;
}

// The stream handed over whole, or in buffers whose lengths a small generator draws from the
// seed.
Bytes Filtered(const Bytes& source, bool whole, uint32_t seed) {
  Bytes stream = source;  // the filter's buffers are writable, as the data stream's are
  wofs::StreamFilter filter;
  Bytes kept;
  size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t cut = whole ? stream.size() : 1 + (seed >> 16) % 64;
    cut = std::min(cut, stream.size() - at);
    // Each buffer on its own allocation, so that a read past it is caught.
    Bytes buffer(stream.begin() + at, stream.begin() + at + cut);
    Require(wofs::FilterStream(&filter, buffer.data(), static_cast<uint32_t>(cut), Keep, &kept) ==
            SVC_OK);
    at += cut;
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t seed = bytes::GetU32(data);
  const Bytes stream(data + 4, data + size);
  const Bytes expected = Expected(stream);
  Require(Filtered(stream, true, 0) == expected);
  Require(Filtered(stream, false, seed) == expected);
  return 0;
}
