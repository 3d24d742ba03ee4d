// Fuzzes the Windows layer's readers of the disk and storage controls' answers with arbitrary
// bytes: a layout whose entries it accepts holds every one of them, the extents it copies lie
// within the answer and never past the room given, and a descriptor's texts come from inside
// the answer, terminated within their buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "oswin_int.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > UINT32_MAX) return 0;
  const uint32_t form = data[0] & 1;
  const uint8_t* answer = data + 1;
  const auto bytes = static_cast<uint32_t>(size - 1);
  if (oswin::LayoutEntriesWithin(form, answer, bytes)) {
    // Every entry the count names is read whole; the sanitizer sees any byte past the answer.
    const bool extended = form == SVC_WIN_LAYOUT_EXTENDED;
    uint32_t count = 0;
    std::memcpy(&count, answer + (extended ? 4 : 0), sizeof count);
    const size_t head = extended ? 48 : 8;
    const size_t entry =
        extended ? sizeof(PARTITION_INFORMATION_EX) : sizeof(PARTITION_INFORMATION);
    Require(head + static_cast<uint64_t>(count) * entry <= bytes);
    for (uint32_t i = 0; i < count; ++i) {
      PARTITION_INFORMATION_EX record;
      std::memcpy(&record, answer + head + i * entry, entry);
    }
  }
  const uint32_t room = data[0] >> 5;
  SVC_WIN_DISK_EXTENT extents[8];
  std::memset(extents, 0xAB, sizeof extents);
  uint32_t total = 7;
  if (oswin::CopyDiskExtents(answer, bytes, room, extents, &total)) {
    Require(8 + static_cast<uint64_t>(total) * 24 <= bytes);
    for (uint32_t i = std::min(total, room); i < 8; ++i) Require(extents[i].reserved == 0xABABABAB);
  } else {
    Require(total == 0);
  }
  for (uint32_t at = 12; at <= 24; at += 4) {
    if (at + 4 > bytes) break;
    uint32_t offset = 0;
    std::memcpy(&offset, answer + at, sizeof offset);
    char text[16];
    std::memset(text, 0x7F, sizeof text);
    const bool found = oswin::DescriptorText(answer, bytes, offset, at == 24, sizeof text, text);
    Require(std::memchr(text, '\0', sizeof text) != nullptr);
    Require(found || text[0] == '\0');
  }
  return 0;
}
