// Fuzzes the Win32 stand-in's partition-table reader with arbitrary disk images: every
// partition it takes lies on the disk, MBR tables hold at most four, and a table it takes,
// written back into the image, reads back as the same partitions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk_int.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

w32sim::ImageReader ReaderOf(const std::string& image) {
  return [&image](uint64_t offset, size_t size, std::string* bytes) {
    if (offset > image.size() || size > image.size() - offset) return false;
    bytes->assign(image, static_cast<size_t>(offset), size);
    return true;
  };
}

bool SamePartitions(const w32sim::DiskLayout& a, const w32sim::DiskLayout& b) {
  if (a.style != b.style || a.partitions.size() != b.partitions.size()) return false;
  for (size_t i = 0; i < a.partitions.size(); ++i) {
    const w32sim::DiskPartition& x = a.partitions[i];
    const w32sim::DiskPartition& y = b.partitions[i];
    if (x.number != y.number || x.slot != y.slot || x.offset != y.offset || x.length != y.length ||
        x.type != y.type || x.boot != y.boot || std::memcmp(&x.typeGuid, &y.typeGuid, 16) != 0 ||
        x.name != y.name) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image(reinterpret_cast<const char*>(data), size);
  w32sim::DiskLayout layout;
  if (!w32sim::ReadDiskLayout(ReaderOf(image), image.size(), &layout)) return 0;
  const uint64_t sectors = image.size() / w32sim::kDiskSector;
  Require(layout.style != PARTITION_STYLE_MBR || layout.partitions.size() <= 4);
  for (size_t i = 0; i < layout.partitions.size(); ++i) {
    const w32sim::DiskPartition& one = layout.partitions[i];
    Require(one.number == i + 1 && one.length > 0);
    Require(one.offset <= sectors * w32sim::kDiskSector &&
            one.length <= sectors * w32sim::kDiskSector - one.offset);
  }
  // A GPT written back needs room for both tables and keeps only the first 128 entries.
  if (layout.style == PARTITION_STYLE_RAW) return 0;
  if (layout.style == PARTITION_STYLE_GPT) {
    if (sectors < 68) return 0;
    for (const w32sim::DiskPartition& one : layout.partitions) {
      if (one.slot >= 128) return 0;
    }
  }
  for (const auto& [sector, bytes] :
       w32sim::EncodeDiskLayout(layout, image.substr(0, w32sim::kDiskSector), image.size())) {
    Require(sector < sectors && bytes.size() == w32sim::kDiskSector);
    image.replace(static_cast<size_t>(sector * w32sim::kDiskSector), bytes.size(), bytes);
  }
  w32sim::DiskLayout again;
  Require(w32sim::ReadDiskLayout(ReaderOf(image), image.size(), &again));
  Require(SamePartitions(layout, again));
  return 0;
}
