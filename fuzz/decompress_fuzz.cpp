// Fuzzes the block decompressor with arbitrary blocks and destination sizes: it must refuse
// what it cannot decode without writing past the destination, and what it decodes must go
// through the compressor and back unchanged within the expansion bound.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sup/compress.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Inputs are kept small enough that the largest destination stays near this.
constexpr uint32_t kCapacityLimit = 1u << 20;

std::vector<uint32_t> WorkArea() {
  return std::vector<uint32_t>(SVC_COMPRESS_WORK_BYTES / sizeof(uint32_t) + 1);
}

// Exactly sized buffers, so that the sanitizer sees any write beyond them.
std::vector<uint8_t> RoundTrip(void* work, const std::vector<uint8_t>& data) {
  auto length = static_cast<uint32_t>(data.size());
  std::vector<uint8_t> block(data.size() + SVC_COMPRESS_EXPAND_BYTES);
  uint32_t blockLength = 0;
  Require(SvcCompressEx(0, work, data.data(), length, block.data(), &blockLength) == SVC_OK);
  Require(blockLength <= length + SVC_COMPRESS_EXPAND_BYTES);
  block.resize(blockLength);
  std::vector<uint8_t> again(data.size());
  uint32_t decoded = length;
  Require(SvcDecompressEx(0, work, block.data(), blockLength, again.data(), &decoded) == SVC_OK);
  Require(decoded == length);
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kCapacityLimit / 16) return 0;
  std::vector<uint32_t> work = WorkArea();
  // The first byte picks the destination: room for copies of 18 from every 2 bytes, or less.
  uint32_t room = static_cast<uint32_t>(size) * 9 + 18;
  uint32_t capacity = data[0] < 128 ? room : room * data[0] / 255 / 4;
  std::vector<uint8_t> block(data + 1, data + size);
  std::vector<uint8_t> output(capacity);
  uint32_t length = capacity;
  uint32_t status = SvcDecompressEx(0, work.data(), block.data(),
                                    static_cast<uint32_t>(block.size()), output.data(), &length);
  Require(status == SVC_OK || status == SVC_DAMAGED || status == SVC_BUFFER_TOO_SMALL);
  if (status != SVC_OK) {
    Require(length == 0);
  } else {
    Require(length <= capacity);
    output.resize(length);
    Require(RoundTrip(work.data(), output) == output);
  }
  Require(RoundTrip(work.data(), block) == block);
  return 0;
}
