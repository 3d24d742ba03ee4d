// Windows layer: the drive-layout walker. Each field is read and written at its offset with
// every index checked against the layout's bytes, so an answer whose count reaches past its
// bytes yields no entries at all.
#include "oswinlayout.h"

#include <cstring>

namespace oswin {

namespace {

constexpr uint32_t kExtendedHead = 48;
constexpr uint32_t kExtendedEntry = 144;
constexpr uint32_t kOldHead = 8;
constexpr uint32_t kOldEntry = 32;

struct Form {
  uint32_t head, entry, countAt;
  uint32_t start, length, number, rewrite, type, boot, recognised, hidden;
};
constexpr Form kExtended{kExtendedHead, kExtendedEntry, 4, 8, 16, 24, 28, 32, 33, 34, 36};
constexpr Form kOld{kOldHead, kOldEntry, 0, 0, 8, 20, 27, 24, 25, 26, 16};

const Form& FormOf(const SVC_WIN_DRIVE_LAYOUT& layout) {
  return layout.form == SVC_WIN_LAYOUT_EXTENDED ? kExtended : kOld;
}

template <typename T>
T Get(const void* data, size_t at) {
  T value{};
  std::memcpy(&value, static_cast<const char*>(data) + at, sizeof value);
  return value;
}
template <typename T>
void Put(void* data, size_t at, T value) {
  std::memcpy(static_cast<char*>(data) + at, &value, sizeof value);
}

constexpr uint32_t kExtendedTypes[] = {0x05, 0x0F};

}  // namespace

bool IsExtendedType(uint32_t type) {
  for (const uint32_t extended : kExtendedTypes) {
    if (type == extended) return true;
  }
  return false;
}

uint32_t LayoutStyle(const SVC_WIN_DRIVE_LAYOUT& layout) {
  if (layout.form != SVC_WIN_LAYOUT_EXTENDED) return SVC_WIN_PARTITION_MBR;
  if (layout.data == nullptr || layout.size < kExtendedHead) return SVC_WIN_PARTITION_RAW;
  return Get<uint32_t>(layout.data, 0);
}

uint32_t LayoutCount(const SVC_WIN_DRIVE_LAYOUT& layout) {
  const Form& form = FormOf(layout);
  if (layout.data == nullptr || layout.size < form.head) return 0;
  const uint32_t count = Get<uint32_t>(layout.data, form.countAt);
  return count <= (layout.size - form.head) / form.entry ? count : 0;
}

bool GetLayoutEntry(const SVC_WIN_DRIVE_LAYOUT& layout, uint32_t index, LayoutEntry* entry) {
  if (index >= LayoutCount(layout)) return false;
  const Form& form = FormOf(layout);
  const size_t at = form.head + static_cast<size_t>(index) * form.entry;
  entry->offset = Get<uint64_t>(layout.data, at + form.start);
  entry->length = Get<uint64_t>(layout.data, at + form.length);
  entry->number = Get<uint32_t>(layout.data, at + form.number);
  entry->type = Get<uint8_t>(layout.data, at + form.type);
  entry->boot = Get<uint8_t>(layout.data, at + form.boot) != 0 ? 1 : 0;
  entry->hiddenSectors = Get<uint32_t>(layout.data, at + form.hidden);
  return true;
}

bool PutLayoutEntry(const SVC_WIN_DRIVE_LAYOUT& layout, uint32_t index, const LayoutEntry& entry) {
  if (index >= LayoutCount(layout)) return false;
  const Form& form = FormOf(layout);
  const size_t at = form.head + static_cast<size_t>(index) * form.entry;
  if (layout.form == SVC_WIN_LAYOUT_EXTENDED) Put<uint32_t>(layout.data, at, SVC_WIN_PARTITION_MBR);
  Put<uint64_t>(layout.data, at + form.start, entry.offset);
  Put<uint64_t>(layout.data, at + form.length, entry.length);
  Put<uint32_t>(layout.data, at + form.number, entry.number);
  Put<uint8_t>(layout.data, at + form.rewrite, 1);
  Put<uint8_t>(layout.data, at + form.type, static_cast<uint8_t>(entry.type));
  Put<uint8_t>(layout.data, at + form.boot, entry.boot != 0 ? 1 : 0);
  Put<uint8_t>(layout.data, at + form.recognised, 0);
  Put<uint32_t>(layout.data, at + form.hidden, entry.hiddenSectors);
  return true;
}

uint32_t FindLayoutEntry(const SVC_WIN_DRIVE_LAYOUT& layout, uint32_t number) {
  const uint32_t count = LayoutCount(layout);
  LayoutEntry entry;
  for (uint32_t i = 0; i < count; ++i) {
    if (GetLayoutEntry(layout, i, &entry) && entry.type != 0 && entry.number == number) return i;
  }
  return count;
}

uint32_t NextPartitionNumber(const SVC_WIN_DRIVE_LAYOUT& layout) {
  const uint32_t count = LayoutCount(layout);
  uint32_t highest = 0;
  LayoutEntry entry;
  for (uint32_t i = 0; i < count; ++i) {
    if (GetLayoutEntry(layout, i, &entry) && entry.type != 0 && entry.number > highest) {
      highest = entry.number;
    }
  }
  return highest + 1;
}

bool RangeFree(const SVC_WIN_DRIVE_LAYOUT& layout, uint64_t diskBytes, uint64_t offset,
               uint64_t length, uint32_t type, uint32_t skip) {
  if (length == 0 || offset > diskBytes || length > diskBytes - offset) return false;
  const uint64_t end = offset + length;
  const uint32_t count = LayoutCount(layout);
  LayoutEntry used;
  for (uint32_t i = 0; i < count; ++i) {
    if (i == skip || !GetLayoutEntry(layout, i, &used) || used.type == 0) continue;
    // An entry whose range wraps is damage: nothing may be placed against it.
    if (used.length > UINT64_MAX - used.offset) return false;
    const uint64_t usedEnd = used.offset + used.length;
    if (offset >= usedEnd || end <= used.offset) continue;
    const bool inside = offset > used.offset && end <= usedEnd;
    if (!inside || !IsExtendedType(used.type) || IsExtendedType(type)) return false;
  }
  return true;
}

uint32_t FreeLayoutEntry(const SVC_WIN_DRIVE_LAYOUT& layout) {
  const uint32_t count = LayoutCount(layout);
  LayoutEntry entry;
  for (uint32_t i = 0; i < count; ++i) {
    if (GetLayoutEntry(layout, i, &entry) && entry.type == 0) return i;
  }
  return count;
}

}  // namespace oswin
