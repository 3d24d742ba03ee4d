// Fuzzes the Windows file-system agent's copy of an encrypted file's raw form: the input read as
// the buffers of a restore (each a stream id byte, a length byte and that many bytes, the first the
// write command's own) and the rooms the system's import asks for, and as the chunks of a backup's
// export into buffers of a drawn room. The import must hand the system exactly the bytes of the
// buffers of stream 5 before the first of another stream, end with 3136 where such a buffer comes,
// and give back every buffer it took, once; the export must hand on every byte once, in order,
// in buffers no larger than their room.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "wofsraw.h"
#include "wofsraw_fakes.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void Import(const uint8_t* data, size_t size) {
  if (size < 3) return;
  std::vector<uint32_t> rooms = {1u + data[0], 1u + data[1] * 37u};
  const uint32_t end = (data[2] & 1) != 0 ? wofs::kRawEndOfObject : wofs::kRawEndOfStream;
  std::vector<wofs_fakes::Piece> pieces;
  for (size_t at = 3; at + 2 <= size;) {
    const uint32_t stream = data[at] % 8 == 0 ? 1 : wofs::kStreamRaw;
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    pieces.push_back({stream, std::string(reinterpret_cast<const char*>(data + at + 2), length)});
    at += 2 + length;
  }
  if (pieces.empty() || pieces.front().stream != wofs::kStreamRaw) return;
  std::string expected;
  bool foreign = false;
  for (const wofs_fakes::Piece& piece : pieces) {
    if (piece.stream != wofs::kStreamRaw) {
      foreign = true;
      break;
    }
    expected += piece.data;
  }
  const wofs_fakes::Piece first = pieces.front();
  pieces.erase(pieces.begin());
  wofs_fakes::Source source(pieces, end);
  wofs::RawImport raw;
  wofs::ImportBegin(&raw, reinterpret_cast<const uint8_t*>(first.data.data()),
                    static_cast<uint32_t>(first.data.size()));
  std::string got;
  const uint32_t pulled = wofs_fakes::PullImport(&raw, &source, rooms, &got);
  const uint32_t answer = wofs::ImportEnd(&raw, &source, 0);
  Require(pulled == answer);
  Require(answer == (foreign ? wofs::kRawBadStream : 0u));
  Require(got == expected);
  Require(raw.taken == expected.size());
  Require(source.givenBack == source.taken && source.misuse == 0 && !source.Held());
}

void Export(const uint8_t* data, size_t size) {
  if (size < 2) return;
  wofs_fakes::Sink sink(1u + data[0] * 3u);
  const bool endChunk = (data[1] & 1) != 0;
  wofs::RawExport raw;
  std::string all;
  uint32_t seed = data[1];
  for (size_t at = 2; at < size;) {
    seed = seed * 1103515245u + 12345u;
    const size_t length = std::min<size_t>(1 + (seed >> 16) % 700, size - at);
    // Each chunk on its own allocation, so that a read past it is caught.
    const std::vector<uint8_t> chunk(data + at, data + at + length);
    Require(wofs::ExportChunk(&raw, &sink, chunk.data(), static_cast<uint32_t>(length)) == 0);
    all.append(reinterpret_cast<const char*>(chunk.data()), length);
    at += length;
  }
  if (endChunk) Require(wofs::ExportChunk(&raw, &sink, nullptr, 0) == wofs::kRawEndOfStream);
  Require(wofs::ExportEnd(&raw, &sink, 0) == wofs::kRawEndOfStream);
  Require(sink.Joined() == all);
  Require(sink.misuse == 0 && sink.doubleTakes == 0 && sink.drops == 0 && !sink.Held());
  for (const std::string& buffer : sink.buffers) Require(!buffer.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Import(data, size);
  Export(data, size);
  return 0;
}
