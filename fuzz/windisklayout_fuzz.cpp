// Fuzzes the drive-layout walker with arbitrary answers in both forms: only entries inside the
// answer are read, an entry written is read back as written, and a range it calls free lies on
// the disk and clear of every used entry but an extended one that holds it whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oswinlayout.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

template <typename T>
T Take(const uint8_t*& data, size_t& size) {
  T value{};
  const size_t n = size < sizeof value ? size : sizeof value;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const uint8_t form = Take<uint8_t>(data, size) & 1;
  const auto diskBytes = Take<uint64_t>(data, size);
  const auto offset = Take<uint64_t>(data, size);
  const auto length = Take<uint64_t>(data, size);
  const auto type = Take<uint8_t>(data, size);
  // The walker writes entries: it gets a copy of the answer of its own.
  std::vector<uint8_t> bytes(data, data + size);
  const SVC_WIN_DRIVE_LAYOUT layout{form, static_cast<uint32_t>(bytes.size()),
                                    bytes.empty() ? nullptr : bytes.data()};
  const bool extended = form == SVC_WIN_LAYOUT_EXTENDED;
  const uint64_t head = extended ? 48 : 8;
  const uint64_t entryBytes = extended ? 144 : 32;
  const uint32_t count = oswin::LayoutCount(layout);
  if (count != 0) Require(head + count * entryBytes <= bytes.size());
  oswin::LayoutEntry entry;
  Require(!oswin::GetLayoutEntry(layout, count, &entry));
  Require(oswin::FindLayoutEntry(layout, type) <= count);
  Require(oswin::FreeLayoutEntry(layout) <= count);
  (void)oswin::LayoutStyle(layout);
  (void)oswin::NextPartitionNumber(layout);

  const uint32_t skip = count == 0 ? 0 : type % count;
  if (oswin::RangeFree(layout, diskBytes, offset, length, type, skip)) {
    Require(length != 0 && offset <= diskBytes && length <= diskBytes - offset);
    for (uint32_t i = 0; i < count; ++i) {
      Require(oswin::GetLayoutEntry(layout, i, &entry));
      if (i == skip || entry.type == 0) continue;
      const bool apart = offset >= entry.offset + entry.length || offset + length <= entry.offset;
      const bool held = oswin::IsExtendedType(entry.type) && !oswin::IsExtendedType(type) &&
                        offset > entry.offset && offset + length <= entry.offset + entry.length;
      Require(apart || held);
    }
  }

  for (uint32_t i = 0; i < count; ++i) {
    Require(oswin::GetLayoutEntry(layout, i, &entry));
    const oswin::LayoutEntry written{offset, length,     entry.number,
                                     type,   entry.boot, static_cast<uint32_t>(diskBytes)};
    Require(oswin::PutLayoutEntry(layout, i, written));
    oswin::LayoutEntry back;
    Require(oswin::GetLayoutEntry(layout, i, &back));
    Require(back.offset == written.offset && back.length == written.length &&
            back.number == written.number && back.type == written.type &&
            back.boot == written.boot && back.hiddenSectors == written.hiddenSectors);
  }
  Require(oswin::LayoutCount(layout) == count);
  return 0;
}
