// Windows layer: the readers of the disk and storage controls' answers, each length and count
// checked against the bytes the answer holds before anything of it is read.
#include <algorithm>
#include <cstring>

#include "oswin_int.h"

namespace oswin {

namespace {

constexpr uint32_t kLayoutCountAt = 0;
constexpr uint32_t kExtendedLayoutCountAt = 4;
constexpr uint32_t kExtentsAt = 8;
constexpr uint32_t kExtentBytes = 24;
// A serial number offset of all ones: the device has none.
constexpr uint32_t kNoSerial = 0xFFFFFFFF;

uint32_t Get32(const void* answer, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, static_cast<const char*>(answer) + at, sizeof value);
  return value;
}
uint64_t Get64(const void* answer, size_t at) {
  uint64_t value = 0;
  std::memcpy(&value, static_cast<const char*>(answer) + at, sizeof value);
  return value;
}

}  // namespace

bool LayoutEntriesWithin(uint32_t form, const void* layout, uint32_t size) {
  const bool extended = form == SVC_WIN_LAYOUT_EXTENDED;
  const size_t head = extended ? offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry)
                               : offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry);
  const size_t entry = extended ? sizeof(PARTITION_INFORMATION_EX) : sizeof(PARTITION_INFORMATION);
  if (layout == nullptr || size < head) return false;
  const uint32_t count = Get32(layout, extended ? kExtendedLayoutCountAt : kLayoutCountAt);
  return count <= (size - head) / entry;
}

bool CopyDiskExtents(const void* answer, uint32_t size, uint32_t room, SVC_WIN_DISK_EXTENT* extents,
                     uint32_t* total) {
  *total = 0;
  if (answer == nullptr || size < kExtentsAt) return false;
  const uint32_t count = Get32(answer, 0);
  if (count > (size - kExtentsAt) / kExtentBytes) return false;
  for (uint32_t i = 0; i < count && i < room; ++i) {
    const size_t at = kExtentsAt + static_cast<size_t>(i) * kExtentBytes;
    extents[i].disk = Get32(answer, at);
    extents[i].reserved = 0;
    extents[i].offset = Get64(answer, at + 8);
    extents[i].length = Get64(answer, at + 16);
  }
  *total = count;
  return true;
}

bool DescriptorText(const void* answer, uint32_t size, uint32_t offset, bool serial,
                    uint32_t outSize, char* out) {
  if (out == nullptr || outSize == 0) return false;
  out[0] = '\0';
  const bool none = offset == 0 || (serial && offset == kNoSerial);
  if (none || answer == nullptr || offset >= size) return false;
  const char* text = static_cast<const char*>(answer) + offset;
  const void* end = std::memchr(text, '\0', size - offset);
  if (end == nullptr) return false;
  // Blanks and tabs trimmed from both ends, cut to the output on a whole character.
  const char* first = text;
  const char* last = static_cast<const char*>(end);
  while (first < last && (*first == ' ' || *first == '\t')) ++first;
  while (last > first && (last[-1] == ' ' || last[-1] == '\t')) --last;
  size_t length = std::min<size_t>(static_cast<size_t>(last - first), outSize - 1);
  while (length > 0 && length < static_cast<size_t>(last - first) &&
         (static_cast<unsigned char>(first[length]) & 0xC0) == 0x80) {
    --length;
  }
  std::memcpy(out, first, length);
  out[length] = '\0';
  return true;
}

}  // namespace oswin
