// Fuzzes the SQL Server agent's readers of outside input: the first byte picks the instance
// configuration page (taken only at its size with both texts terminated inside their fields,
// and encoded back to the same bytes) or a database object's chunk stream (each chunk whole,
// 1 to 131,072 bytes, as the input holds it; the stream's end only where a chunk ended, every
// other stop 3136 or 3081).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sqlfmt.h"

namespace {

constexpr uint32_t kEnd = 3085;

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Input {
  const uint8_t* bytes;
  size_t size;
  size_t at;
  static uint32_t Read(void* context, uint32_t length, void* to) {
    auto* self = static_cast<Input*>(context);
    if (self->size - self->at < length) {
      self->at = self->size;
      return kEnd;
    }
    std::memcpy(to, self->bytes + self->at, length);
    self->at += length;
    return 0;
  }
};

void Page(const std::vector<uint8_t>& input) {
  SQL_PAGE page{};
  page.full = 0xDEAD;
  const uint32_t status = SqlDecodePage(input.data(), static_cast<uint32_t>(input.size()), &page);
  if (status != 0) {
    Require(status == SQL_STATUS_BAD_ARGUMENT && page.full == 0xDEAD);
    return;
  }
  Require(input.size() >= SQL_PAGE_BYTES);
  Require(std::memchr(page.user, 0, sizeof page.user) != nullptr);
  Require(std::memchr(page.password, 0, sizeof page.password) != nullptr);
  std::vector<uint8_t> again(SQL_PAGE_BYTES);
  SqlEncodePage(page, again.data());
  Require(std::memcmp(again.data(), input.data(), SQL_PAGE_BYTES) == 0);
}

void Chunks(const std::vector<uint8_t>& input) {
  Input source{input.data(), input.size(), 0};
  std::vector<uint8_t> data(SQL_CHUNK_MAX);
  for (;;) {
    const size_t start = source.at;
    uint32_t length = 0xFFFFFFFF;
    const uint32_t status = SqlReadChunk({Input::Read, &source}, data.data(), &length);
    if (status == kEnd) {
      Require(start == input.size() && length == 0);
      return;
    }
    if (status != 0) {
      Require((status == SQL_STATUS_BAD_RECORD || status == SQL_STATUS_CHUNK_TOO_LARGE) &&
              length == 0);
      return;
    }
    Require(length >= 1 && length <= SQL_CHUNK_MAX);
    Require(source.at == start + SQL_CHUNK_HEADER_BYTES + length);
    Require(std::memcmp(data.data(), input.data() + start + SQL_CHUNK_HEADER_BYTES, length) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Each input in a buffer of its own size, so that a read past it is seen.
  std::vector<uint8_t> input(data + 1, data + size);
  if (data[0] & 1) {
    Page(input);
  } else {
    Chunks(input);
  }
  return 0;
}
