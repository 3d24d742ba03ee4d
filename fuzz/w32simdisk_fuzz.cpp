// Fuzzes the Win32 stand-in's partition-table reader with arbitrary disk images, each read as a
// disk of 512- and of 4,096-byte sectors: every partition it takes lies on the disk in whole
// sectors, MBR tables hold at most four, and a table it takes, written back into the image,
// reads back as the same partitions with the rest of sector 0 kept.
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

// One image read as a disk of `sectorSize`-byte sectors.
void CheckAs(std::string image, uint32_t sectorSize) {
  w32sim::DiskLayout layout;
  if (!w32sim::ReadDiskLayout(ReaderOf(image), image.size(), sectorSize, &layout)) return;
  const uint64_t sectors = image.size() / sectorSize;
  Require(layout.style != PARTITION_STYLE_MBR || layout.partitions.size() <= 4);
  for (size_t i = 0; i < layout.partitions.size(); ++i) {
    const w32sim::DiskPartition& one = layout.partitions[i];
    Require(one.number == i + 1 && one.length > 0);
    Require(one.offset % sectorSize == 0 && one.length % sectorSize == 0);
    Require(one.offset <= sectors * sectorSize && one.length <= sectors * sectorSize - one.offset);
  }
  // A GPT written back needs room for both tables and keeps only the first 128 entries.
  if (layout.style == PARTITION_STYLE_RAW) return;
  if (layout.style == PARTITION_STYLE_GPT) {
    if (sectors < w32sim::GptMinimumSectors(sectorSize)) return;
    for (const w32sim::DiskPartition& one : layout.partitions) {
      if (one.slot >= 128) return;
    }
  }
  const std::string first = image.substr(0, sectorSize);
  for (const auto& [sector, bytes] :
       w32sim::EncodeDiskLayout(layout, first, image.size(), sectorSize)) {
    Require(sector < sectors && bytes.size() == sectorSize);
    // Sector 0 keeps every byte outside the MBR's entries and its boot mark.
    if (sector == 0) {
      Require(bytes.compare(0, 440, first, 0, 440) == 0);
      Require(bytes.compare(512, std::string::npos, first, 512, std::string::npos) == 0);
    }
    image.replace(static_cast<size_t>(sector * sectorSize), bytes.size(), bytes);
  }
  w32sim::DiskLayout again;
  Require(w32sim::ReadDiskLayout(ReaderOf(image), image.size(), sectorSize, &again));
  Require(SamePartitions(layout, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string image(reinterpret_cast<const char*>(data), size);
  // Every image is read as a disk of either sector size: the same bytes mean other tables.
  for (const uint32_t sectorSize : {512u, 4096u}) CheckAs(image, sectorSize);
  return 0;
}
