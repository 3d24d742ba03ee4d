// The partition tables of the disk images: MBR and GPT read from an image's bytes, checked
// against the image's size, and written back whole with their checksums.
#include <zlib.h>

#include <cstring>

#include "disk_int.h"

namespace w32sim {

namespace {

// Turns the tables of a disk image into a DiskLayout and a DiskLayout back into sectors.
// ReadDiskLayout reads sector 0 and goes on to ReadGpt if an entry there has the protective type,
// otherwise to ReadMbr. EncodeDiskLayout goes the other way and writes nothing itself: it returns
// pairs of sector number and sector bytes. The byte helpers at the top work at plain offsets and
// leave the bounds to their callers. Offsets and lengths are bytes in a DiskPartition but sectors
// on disk, so both directions need the same sector size.
constexpr size_t kMbrSignatureAt = 440;
constexpr size_t kMbrEntriesAt = 446;
constexpr size_t kMbrEntrySize = 16;
constexpr size_t kMbrEntryCount = 4;
constexpr uint8_t kProtectiveType = 0xEE;
constexpr uint8_t kActive = 0x80;
constexpr char kGptMagic[] = "EFI PART";
constexpr uint32_t kGptHeaderSize = 92;
constexpr uint32_t kGptEntrySize = 128;
constexpr uint32_t kGptEntryCount = 128;
constexpr uint32_t kGptRevision = 0x10000;
// The most entry bytes a header may ask for; more is damage, not a table to walk.
constexpr uint64_t kMostGptEntryBytes = 1 << 20;

// Builds a little-endian value from its top byte down: the bytes 78 56 34 12 give 0x12345678. The
// cast to uint8_t keeps a byte above 0x7F from being sign-extended where char is signed.
uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}
uint64_t Get64(const std::string& bytes, size_t at) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return Get32(bytes, at) | (static_cast<uint64_t>(Get32(bytes, at + 4)) << 32);
}
void Put32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
void Put64(std::string& bytes, size_t at, uint64_t value) {
  Put32(bytes, at, static_cast<uint32_t>(value));
  Put32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}
// A GUID's on-disk form is its fields little-endian, the last eight bytes as they are.
GUID GetGuid(const std::string& bytes, size_t at) {
  GUID guid{};
  guid.Data1 = Get32(bytes, at);
  guid.Data2 = static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 4]) |
                                     (static_cast<uint8_t>(bytes[at + 5]) << 8));
  guid.Data3 = static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 6]) |
                                     (static_cast<uint8_t>(bytes[at + 7]) << 8));
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(bytes[at + 8 + i]);
  return guid;
}
// Mirrors GetGuid byte for byte, so a GUID read and written back keeps its on-disk form.
void PutGuid(std::string& bytes, size_t at, const GUID& guid) {
  Put32(bytes, at, guid.Data1);
  bytes[at + 4] = static_cast<char>(guid.Data2);
  bytes[at + 5] = static_cast<char>(guid.Data2 >> 8);
  bytes[at + 6] = static_cast<char>(guid.Data3);
  bytes[at + 7] = static_cast<char>(guid.Data3 >> 8);
  for (int i = 0; i < 8; ++i) bytes[at + 8 + i] = static_cast<char>(guid.Data4[i]);
}
// A GUID has no padding (4 + 2 + 2 + 8 bytes), so comparing its raw memory is exact.
bool IsZero(const GUID& guid) {
  const GUID zero{};
  return std::memcmp(&guid, &zero, sizeof(GUID)) == 0;
}

uint32_t Crc(const std::string& bytes, size_t from, size_t size) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + from), static_cast<uInt>(size)));
}

// One entry that doesn't fit the disk fails the whole read. The layout may by then hold the
// entries before it, so it means nothing after a false.
bool ReadMbr(const std::string& sector, uint64_t sectors, uint32_t sectorSize, DiskLayout* layout) {
  layout->style = PARTITION_STYLE_MBR;
  layout->signature = Get32(sector, kMbrSignatureAt);
  for (uint32_t slot = 0; slot < kMbrEntryCount; ++slot) {
    const size_t at = kMbrEntriesAt + slot * kMbrEntrySize;
    const uint8_t type = static_cast<uint8_t>(sector[at + 4]);
    const uint64_t first = Get32(sector, at + 8);
    const uint64_t count = Get32(sector, at + 12);
    if (type == 0 || count == 0) continue;
    // Both values are held in 64 bits, so the sum of two 32-bit fields can't wrap and slip under
    // the limit. Sector 0 holds the table itself, so a partition can't start there.
    if (first == 0 || first + count > sectors) return false;
    DiskPartition partition;
    // Numbers run without gaps over the used entries while slot keeps the place in the table: with
    // slots 0 and 2 in use, the numbers are 1 and 2.
    partition.number = static_cast<uint32_t>(layout->partitions.size() + 1);
    partition.slot = slot;
    partition.offset = first * sectorSize;
    partition.length = count * sectorSize;
    partition.type = type;
    partition.boot = static_cast<uint8_t>(sector[at]) == kActive;
    layout->partitions.push_back(partition);
  }
  // An initialised disk (a signature written) stays MBR without partitions.
  if (layout->partitions.empty() && layout->signature == 0) layout->style = PARTITION_STYLE_RAW;
  return true;
}

// Works from the primary header and its entries. Sizes and places are checked before they are
// used, and the layout is first touched once both checksums match; a bad entry after that still
// returns false with the layout partly filled.
bool ReadGpt(const ImageReader& read, uint64_t sectors, uint32_t sectorSize, DiskLayout* layout) {
  // The header is LBA 1 in the disk's own sectors.
  std::string header;
  if (!read(sectorSize, sectorSize, &header)) return false;
  if (header.compare(0, 8, kGptMagic) != 0) return false;
  const uint32_t headerSize = Get32(header, 12);
  if (headerSize < kGptHeaderSize || headerSize > sectorSize) return false;
  // The checksum was made with its own field at zero, so it is computed over a copy with that
  // field cleared.
  std::string checked = header.substr(0, headerSize);
  const uint32_t headerCrc = Get32(checked, 16);
  Put32(checked, 16, 0);
  if (Crc(checked, 0, headerSize) != headerCrc) return false;
  const uint64_t firstUsable = Get64(header, 40);
  const uint64_t lastUsable = Get64(header, 48);
  const uint64_t entriesAt = Get64(header, 72);
  const uint32_t count = Get32(header, 80);
  const uint32_t entrySize = Get32(header, 84);
  // An entry of at least 128 bytes lets the loop below read up to byte 127, where the name ends.
  // An entriesAt below the sector count also keeps the subtraction in the next check from
  // wrapping.
  if (entrySize < kGptEntrySize || entrySize % 8 != 0 || firstUsable > lastUsable ||
      lastUsable >= sectors || entriesAt >= sectors) {
    return false;
  }
  // Widened first: 0x10000000 entries of 128 bytes would come to 0 in 32 bits and pass the limit.
  const uint64_t entryBytes = static_cast<uint64_t>(count) * entrySize;
  if (entryBytes > kMostGptEntryBytes || entryBytes > (sectors - entriesAt) * sectorSize) {
    return false;
  }
  std::string entries;
  if (!read(entriesAt * sectorSize, static_cast<size_t>(entryBytes), &entries)) return false;
  if (Crc(entries, 0, entries.size()) != Get32(header, 88)) return false;
  layout->style = PARTITION_STYLE_GPT;
  layout->diskGuid = GetGuid(header, 56);
  layout->firstUsable = firstUsable;
  layout->lastUsable = lastUsable;
  layout->entryCount = count;
  for (uint32_t slot = 0; slot < count; ++slot) {
    const size_t at = static_cast<size_t>(slot) * entrySize;
    DiskPartition partition;
    partition.typeGuid = GetGuid(entries, at);
    if (IsZero(partition.typeGuid)) continue;
    const uint64_t first = Get64(entries, at + 32);
    const uint64_t last = Get64(entries, at + 40);
    // The last sector belongs to the partition, so it must be below the sector count, and first
    // equal to last is a partition of one sector.
    if (first > last || last >= sectors) return false;
    partition.number = static_cast<uint32_t>(layout->partitions.size() + 1);
    partition.slot = slot;
    partition.idGuid = GetGuid(entries, at + 16);
    partition.offset = first * sectorSize;
    partition.length = (last - first + 1) * sectorSize;
    partition.attributes = Get64(entries, at + 48);
    // The name has room for 36 UTF-16 units, bytes 56 to 127; one that fills it has no terminating
    // zero.
    for (size_t unit = 0; unit < 36; ++unit) {
      const auto value =
          static_cast<char16_t>(static_cast<uint8_t>(entries[at + 56 + 2 * unit]) |
                                (static_cast<uint8_t>(entries[at + 57 + 2 * unit]) << 8));
      if (value == 0) break;
      partition.name.push_back(value);
    }
    layout->partitions.push_back(partition);
  }
  return true;
}

// Places partitions by slot in a fixed array of 128 entries of 128 bytes, 16384 in total. Unused
// slots stay zero, which ReadGpt takes as no partition.
std::string GptEntries(const DiskLayout& layout, uint32_t sectorSize) {
  std::string entries(static_cast<size_t>(kGptEntryCount) * kGptEntrySize, '\0');
  for (const DiskPartition& partition : layout.partitions) {
    if (partition.slot >= kGptEntryCount) continue;
    const size_t at = static_cast<size_t>(partition.slot) * kGptEntrySize;
    PutGuid(entries, at, partition.typeGuid);
    PutGuid(entries, at + 16, partition.idGuid);
    Put64(entries, at + 32, partition.offset / sectorSize);
    // Back to an inclusive last sector: offset 1048576 and length 1048576 with 512-byte sectors
    // give first 2048 and last 4095.
    Put64(entries, at + 40, (partition.offset + partition.length) / sectorSize - 1);
    Put64(entries, at + 48, partition.attributes);
    for (size_t unit = 0; unit < partition.name.size() && unit < 36; ++unit) {
      entries[at + 56 + 2 * unit] = static_cast<char>(partition.name[unit]);
      entries[at + 57 + 2 * unit] = static_cast<char>(partition.name[unit] >> 8);
    }
  }
  return entries;
}

// Serves both ends of the disk: self is the sector this header goes to, other that of its twin,
// and entriesAt the start of the entry copy beside it. As these differ, the two headers have
// different checksums.
std::string GptHeader(const DiskLayout& layout, uint32_t sectorSize, uint64_t self, uint64_t other,
                      uint64_t entriesAt, uint32_t entriesCrc) {
  std::string header(sectorSize, '\0');
  header.replace(0, 8, kGptMagic, 8);
  Put32(header, 8, kGptRevision);
  Put32(header, 12, kGptHeaderSize);
  Put64(header, 24, self);
  Put64(header, 32, other);
  Put64(header, 40, layout.firstUsable);
  Put64(header, 48, layout.lastUsable);
  PutGuid(header, 56, layout.diskGuid);
  Put64(header, 72, entriesAt);
  Put32(header, 80, kGptEntryCount);
  Put32(header, 84, kGptEntrySize);
  Put32(header, 88, entriesCrc);
  // Has to be the last write: it covers the fields above, and its own field must still be zero.
  Put32(header, 16, Crc(header, 0, kGptHeaderSize));
  return header;
}

}  // namespace

bool ValidSectorSize(uint64_t bytes) {
  // A power of two has one bit set, so the mask leaves zero: 4096 & 4095 is 0, but 1536 & 1535 is
  // 1024.
  return bytes >= kDefaultSectorSize && bytes <= kLargestSectorSize && (bytes & (bytes - 1)) == 0;
}

// Rounds up to whole sectors: 16384 bytes take 32 sectors of 512 bytes or 4 of 4096.
uint64_t GptEntrySectors(uint32_t sectorSize) {
  return (kGptEntryCount * kGptEntrySize + sectorSize - 1) / sectorSize;
}

void SetEmptyGptBounds(uint64_t diskSize, uint32_t sectorSize, DiskLayout* layout) {
  const uint64_t sectors = diskSize / sectorSize;
  const uint64_t entrySectors = GptEntrySectors(sectorSize);
  layout->firstUsable = 2 + entrySectors;
  // Leaves room at the end for the backup entries and header. With 2048 sectors of 512 bytes, 34
  // to 2014 are usable; a disk too small gets 0, which lies below firstUsable.
  layout->lastUsable = sectors > 2 + entrySectors ? sectors - 2 - entrySectors : 0;
  layout->entryCount = kGptEntryCount;
}

uint64_t GptMinimumSectors(uint32_t sectorSize) {
  // Sector 0, two headers, two entry arrays and one usable sector: 68 sectors at 512 bytes each.
  return 4 + 2 * GptEntrySectors(sectorSize);
}

bool ReadDiskLayout(const ImageReader& read, uint64_t diskSize, uint32_t sectorSize,
                    DiskLayout* layout) {
  *layout = DiskLayout{};
  if (!ValidSectorSize(sectorSize)) return false;
  const uint64_t sectors = diskSize / sectorSize;
  std::string sector;
  // A disk without a readable sector 0 counts as one without a table: true, with the default
  // layout. False is for an invalid sector size or a table that fails its checks.
  if (sectors == 0 || !read(0, sectorSize, &sector)) return true;
  if (static_cast<uint8_t>(sector[510]) != 0x55 || static_cast<uint8_t>(sector[511]) != 0xAA) {
    return true;
  }
  // The protective type counts in whichever of the four slots it stands, and decides before the
  // MBR entries are read as partitions.
  for (size_t slot = 0; slot < kMbrEntryCount; ++slot) {
    if (static_cast<uint8_t>(sector[kMbrEntriesAt + slot * kMbrEntrySize + 4]) == kProtectiveType) {
      return ReadGpt(read, sectors, sectorSize, layout);
    }
  }
  return ReadMbr(sector, sectors, sectorSize, layout);
}

std::vector<std::pair<uint64_t, std::string>> EncodeDiskLayout(const DiskLayout& layout,
                                                               const std::string& sector0,
                                                               uint64_t diskSize,
                                                               uint32_t sectorSize) {
  // Sector 0 is one whole sector of the disk's size: whatever lies behind the first 512 bytes
  // of a larger sector is kept as it was.
  std::string mbr = sector0;
  mbr.resize(sectorSize, '\0');
  // Clears the 64 bytes of the table alone. The boot code ahead of it stays, and with GPT so does
  // the signature, which only the MBR branch sets.
  mbr.replace(kMbrEntriesAt, kMbrEntryCount * kMbrEntrySize, kMbrEntryCount * kMbrEntrySize, '\0');
  mbr[510] = static_cast<char>(0x55);
  mbr[511] = static_cast<char>(0xAA);
  const uint64_t sectors = diskSize / sectorSize;
  std::vector<std::pair<uint64_t, std::string>> written;
  if (layout.style != PARTITION_STYLE_GPT) {
    Put32(mbr, kMbrSignatureAt, layout.signature);
    for (const DiskPartition& partition : layout.partitions) {
      if (partition.slot >= kMbrEntryCount) continue;
      const size_t at = kMbrEntriesAt + partition.slot * kMbrEntrySize;
      mbr[at] = static_cast<char>(partition.boot ? kActive : 0);
      mbr[at + 4] = static_cast<char>(partition.type);
      Put32(mbr, at + 8, static_cast<uint32_t>(partition.offset / sectorSize));
      Put32(mbr, at + 12, static_cast<uint32_t>(partition.length / sectorSize));
    }
    written.emplace_back(0, std::move(mbr));
    return written;
  }
  // The protective entry covers the whole disk, or as much of it as 32 bits count.
  mbr[kMbrEntriesAt + 4] = static_cast<char>(kProtectiveType);
  Put32(mbr, kMbrEntriesAt + 8, 1);
  Put32(mbr, kMbrEntriesAt + 12,
        static_cast<uint32_t>(std::min<uint64_t>(sectors - 1, UINT32_MAX)));
  written.emplace_back(0, std::move(mbr));
  std::string entries = GptEntries(layout, sectorSize);
  // Taken before the padding to whole sectors, since ReadGpt checks exactly entry count times
  // entry size.
  const uint32_t entriesCrc = Crc(entries, 0, entries.size());
  const uint64_t entrySectors = GptEntrySectors(sectorSize);
  entries.resize(static_cast<size_t>(entrySectors * sectorSize), '\0');
  // With 2048 sectors of 512 bytes: primary header in 1, its entries in 2 to 33, backup entries in
  // 2015 to 2046, backup header in 2047. The disk must have at least GptMinimumSectors, or the two
  // copies would run into each other.
  const uint64_t backupEntries = sectors - 1 - entrySectors;
  written.emplace_back(1, GptHeader(layout, sectorSize, 1, sectors - 1, 2, entriesCrc));
  for (uint64_t i = 0; i < entrySectors; ++i) {
    std::string part = entries.substr(static_cast<size_t>(i * sectorSize), sectorSize);
    written.emplace_back(2 + i, part);
    written.emplace_back(backupEntries + i, std::move(part));
  }
  written.emplace_back(sectors - 1,
                       GptHeader(layout, sectorSize, sectors - 1, 1, backupEntries, entriesCrc));
  return written;
}

}  // namespace w32sim
