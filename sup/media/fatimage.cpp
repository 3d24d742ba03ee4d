// Preparing the device of a FAT context: mounting an image that carries our mount record, or
// writing a master boot record with one active partition and a fresh FAT12, FAT16 or FAT32
// file system into it (with the mount record on image files).
#include <cstring>

#include "bytes_int.h"
#include "fat_int.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace fatimage {
// Start-up code of the master boot record with its three messages, assembled from
// sup/fatimage/mbr.s at build time (which refuses more than these 440 bytes): loads the active
// partition's first sector by its number (by the table's cylinder, head and sector only where
// the BIOS cannot read by number) and enters it.
extern const uint8_t kMasterBootCode[440];
}  // namespace fatimage

namespace {

constexpr uint32_t kSector = SVC_FAT_SECTOR_BYTES;
constexpr uint32_t kMinimumPartition = 2048;
constexpr uint32_t kRootSectors = 32;  // 512 entries of FAT12 and FAT16
constexpr uint32_t kFat32Reserved = 32;
constexpr uint32_t kFat32InfoSector = 1;
constexpr uint32_t kFat32BackupBoot = 6;
constexpr uint32_t kFat12MaxClusters = 4084;   // data clusters a FAT12 volume may hold
constexpr uint32_t kFat16MaxClusters = 65524;  // and a FAT16 one
constexpr uint32_t kFat32MaxClusters = 0x0FFFFFF5;
constexpr uint32_t kMountRecordSector = 1;
constexpr uint32_t kMountRecordCopied = 25;  // bytes before this are not read back
constexpr uint32_t kMaxCylinder = 1023;

// Master boot record offsets.
constexpr uint32_t kMbrSignature = 440;
constexpr uint32_t kMbrEntry = 446;

// Boot sector offsets shared by all types, then those of FAT12/16 and of FAT32.
constexpr uint32_t kBsOem = 3, kBsBytesPerSector = 11, kBsSectorsPerCluster = 13, kBsReserved = 14,
                   kBsTables = 16, kBsRootEntries = 17, kBsTotal16 = 19, kBsMedia = 21,
                   kBsTable16 = 22, kBsSectorsPerTrack = 24, kBsHeads = 26, kBsHidden = 28,
                   kBsTotal32 = 32;
constexpr uint32_t kBs16Drive = 36, kBs16Signature = 38, kBs16Label = 43, kBs16Type = 54;
constexpr uint32_t kBs32Table = 36, kBs32RootCluster = 44, kBs32Info = 48, kBs32Backup = 50,
                   kBs32Drive = 64, kBs32Signature = 66, kBs32Label = 71, kBs32Type = 82;

void PutTail(uint8_t* sector) {
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

void PutText(uint8_t* at, const char* text, uint32_t width) {
  std::memset(at, ' ', width);
  std::memcpy(at, text, std::strlen(text));
}

uint32_t SectorsPerTrack(const PRV_FAT_LAYOUT& d) {
  return d.sectorsPerTrack;
}
uint32_t SectorsPerCylinder(const PRV_FAT_LAYOUT& d) {
  return d.heads * d.sectorsPerTrack;
}

void PutChs(uint8_t* at, uint32_t cylinder, uint32_t head, uint32_t sector) {
  at[0] = static_cast<uint8_t>(head);
  at[1] = static_cast<uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  at[2] = static_cast<uint8_t>(cylinder);
}

uint32_t DefaultPartitionType(uint32_t startCylinder, uint32_t endCylinder, uint32_t size) {
  if (startCylinder > kMaxCylinder || endCylinder > kMaxCylinder) return 0x0E;
  if (size < 20480) return 0x01;
  if (size < 65536) return 0x04;
  return 0x06;
}

uint32_t CreatePartition(_tagFATCTX* x, uint32_t type, uint32_t offset, uint32_t size) {
  PRV_FAT_LAYOUT& d = x->layout;
  Msg(TRACE_FAT, "Fat: Creating DOS partition");
  Msg(TRACE_FAT, "Fat:              Type: (%ld)", long{type});
  Msg(TRACE_FAT, "Fat:            Offset: (%ld)", long{offset});
  Msg(TRACE_FAT, "Fat:   Size in sectors: (%ld)", long{size});
  uint8_t mbr[kSector] = {};
  std::memcpy(mbr, fatimage::kMasterBootCode, sizeof fatimage::kMasterBootCode);
  PutTail(mbr);
  if (size < kMinimumPartition) {
    Msg(TRACE_CRITICAL, "Fat: The partition is too small %lu", static_cast<unsigned long>(size));
    return SVC_PARTITION_SMALL;
  }
  Msg(TRACE_FAT, "Fat:    Disk cylinders: (%ld)", long{d.cylinders});
  Msg(TRACE_FAT, "Fat:        Disk heads: (%ld)", long{d.heads});
  Msg(TRACE_FAT, "Fat:      Disk sectors: (%ld)", long{d.sectorsPerTrack});
  uint8_t existing[kSector];
  uint32_t status = PrvFatReadPhysical(x, 0, existing);
  if (status != SVC_OK) return status;
  const uint32_t perCylinder = SectorsPerCylinder(d);
  Msg(TRACE_FAT, "Fat:   Sectors per cyl: (%ld)", long{perCylinder});
  if (perCylinder == 0) return SVC_BAD_ARGUMENT;

  uint32_t startCylinder = 0, startHead = 1, startSector = 1;
  if (offset != 0) {
    startCylinder = offset / perCylinder;
    const uint32_t rest = offset % perCylinder;
    startHead = rest / SectorsPerTrack(d);
    startSector = rest % SectorsPerTrack(d) + 1;
    Msg(TRACE_FAT, "Fat: Sectors per cluster: (%ld)", long{startCylinder});
    Msg(TRACE_FAT, "Fat: Head value: (%ld)", long{rest});
    Msg(TRACE_FAT, "Fat: Sectors per head: (%ld)", long{startHead});
  }
  uint32_t endCylinder = startCylinder;
  uint32_t remaining = size;
  uint32_t held = perCylinder;
  for (; endCylinder < d.cylinders; ++endCylinder) {
    held = endCylinder == 0 ? (d.heads - 1) * d.sectorsPerTrack : perCylinder;
    if (held >= remaining) break;
    remaining -= held;
  }
  Msg(TRACE_FAT, "Fat:   Ending cylinder: (%ld)", long{held});
  Msg(TRACE_FAT, "Fat:              Size: (%ld)", long{remaining});

  const uint64_t first =
      (uint64_t{d.heads} * startCylinder + startHead) * d.sectorsPerTrack + startSector - 1;
  uint64_t last =
      (uint64_t{d.heads} * endCylinder + d.heads - 1) * d.sectorsPerTrack + d.sectorsPerTrack - 1;
  if (last <= size) last = first + size;
  if (last <= first || last > 0xFFFFFFFFull) return SVC_BAD_ARGUMENT;
  Msg(TRACE_FAT, "Fat:   Starting sector: (%ld)", static_cast<long>(first));
  Msg(TRACE_FAT, "Fat:     Ending sector: (%ld)", static_cast<long>(last));
  Msg(TRACE_FAT, "Fat:    Allocated size: (%ld)", static_cast<long>(last - first));
  if (type == 0) {
    type = DefaultPartitionType(startCylinder, endCylinder, static_cast<uint32_t>(last - first));
  }
  const auto count = static_cast<uint32_t>(last - first + 1);
  uint8_t* entry = mbr + kMbrEntry;
  entry[0] = 0x80;
  PutChs(entry + 1, startCylinder > kMaxCylinder ? kMaxCylinder : startCylinder, startHead,
         startSector);
  entry[4] = static_cast<uint8_t>(type);
  PutChs(entry + 5, endCylinder > kMaxCylinder ? kMaxCylinder : endCylinder, d.heads - 1,
         d.sectorsPerTrack);
  bytes::PutU32(entry + 8, static_cast<uint32_t>(first));
  bytes::PutU32(entry + 12, count);
  bytes::PutU32(mbr + kMbrSignature, x->diskSignature);

  d.partitionType = type;
  d.hiddenSectors = static_cast<uint32_t>(first);
  d.partitionSectors = count;
  Msg(TRACE_FAT, "Fat:    Number sectors: (%ld)", long{count});
  Msg(TRACE_FAT, "Fat:   Partiton offset: (%ld)", static_cast<long>(first));
  return PrvFatWritePhysical(x, 0, mbr);
}

// Sizes of a new volume, before anything is written.
struct Plan {
  uint32_t fatType;
  uint32_t total;
  uint32_t sectorsPerCluster;
  uint32_t tableSectors;
  uint32_t reserved;
  uint32_t rootSectors;
};

bool WantsFat32(const _tagFATCTX* x) {
  const uint32_t type = x->layout.partitionType;
  if (type == 0x0B || type == 0x0C) return true;
  return type == 0x42 && std::strcmp(x->fileSystem, "FAT32") == 0;
}

uint32_t Fat32ClusterSectors(uint32_t total) {
  if (total <= 0x1000000) return 8;
  if (total <= 0x2000000) return 16;
  if (total <= 0x3FFF800) return 32;
  return 64;
}

uint32_t Fat16ClusterSectors(uint32_t total) {
  if (total <= 0x7800) return 8;
  if (total <= 0x3F800) return 4;
  if (total <= 0x7F800) return 8;
  if (total <= 0xFF800) return 16;
  if (total <= 0x1FF800) return 32;
  if (total <= 0x400000) return 64;
  return 128;
}

Plan MakePlan(const _tagFATCTX* x) {
  Plan p{};
  p.total = x->layout.partitionSectors;
  if (WantsFat32(x)) {
    p.fatType = 32;
    p.sectorsPerCluster = Fat32ClusterSectors(p.total);
    p.tableSectors = p.total / p.sectorsPerCluster / 128 + 1;
    p.reserved = kFat32Reserved;
    return p;
  }
  if (p.total > 0x800000) p.total = 0x800000;
  p.sectorsPerCluster = Fat16ClusterSectors(p.total);
  const uint32_t clusters = p.total / p.sectorsPerCluster;
  p.fatType = clusters <= 4086 ? 12 : 16;
  p.tableSectors = p.fatType == 12 ? clusters * 12 / 4096 + 1 : clusters / 256 + 1;
  if (p.tableSectors > 256) p.tableSectors = 256;
  p.reserved = 1;
  p.rootSectors = kRootSectors;
  return p;
}

// Clusters numbered from 2, as many as the data area holds whole and the type can address.
uint32_t ClusterCount(const Plan& p, uint32_t dataSector) {
  uint32_t clusters = (p.total - dataSector) / p.sectorsPerCluster;
  const uint32_t limit = p.fatType == 12   ? kFat12MaxClusters
                         : p.fatType == 16 ? kFat16MaxClusters
                                           : kFat32MaxClusters;
  if (clusters > limit) clusters = limit;
  return clusters + 2;
}

void BuildBootSector(const _tagFATCTX* x, const Plan& p, uint8_t* bs) {
  const PRV_FAT_LAYOUT& d = x->layout;
  std::memset(bs, 0, kSector);
  bs[0] = 0xEB;
  bs[1] = 0x58;
  bs[2] = 0x90;
  PutText(bs + kBsOem, "NO NAME", 8);
  bytes::PutU16(bs + kBsBytesPerSector, kSector);
  bs[kBsSectorsPerCluster] = static_cast<uint8_t>(p.sectorsPerCluster);
  bytes::PutU16(bs + kBsReserved, static_cast<uint16_t>(p.reserved));
  bs[kBsTables] = 2;
  bs[kBsMedia] = 0xF8;
  bytes::PutU16(bs + kBsSectorsPerTrack, static_cast<uint16_t>(d.sectorsPerTrack));
  bytes::PutU16(bs + kBsHeads, static_cast<uint16_t>(d.heads));
  bytes::PutU32(bs + kBsHidden, d.hiddenSectors);
  bytes::PutU32(bs + kBsTotal32, p.total);
  PutTail(bs);
  if (p.fatType == 32) {
    bytes::PutU32(bs + kBs32Table, p.tableSectors);
    bytes::PutU32(bs + kBs32RootCluster, 2);
    bytes::PutU16(bs + kBs32Info, kFat32InfoSector);
    bytes::PutU16(bs + kBs32Backup, kFat32BackupBoot);
    bs[kBs32Drive] = 0x80;
    bs[kBs32Signature] = 0x29;
    PutText(bs + kBs32Label, "NO NAME", 11);
    PutText(bs + kBs32Type, "FAT32", 8);
    return;
  }
  bytes::PutU16(bs + kBsRootEntries, kRootSectors * PRV_FAT_ENTRIES_PER_SECTOR);
  if (p.fatType == 12) bytes::PutU16(bs + kBsTotal16, static_cast<uint16_t>(p.total));
  bytes::PutU16(bs + kBsTable16, static_cast<uint16_t>(p.tableSectors));
  bs[kBs16Drive] = 0x80;
  bs[kBs16Signature] = 0x29;
  PutText(bs + kBs16Label, "NO NAME", 11);
  PutText(bs + kBs16Type, p.fatType == 12 ? "FAT12" : "FAT16", 8);
}

// The information sector: free count and next free cluster left unknown for the checker.
void BuildInfoSector(uint8_t* info) {
  std::memset(info, 0, kSector);
  bytes::PutU32(info, 0x41615252);
  bytes::PutU32(info + 484, 0x61417272);
  bytes::PutU32(info + 488, 0xFFFFFFFF);
  bytes::PutU32(info + 492, 0xFFFFFFFF);
  bytes::PutU32(info + 508, 0xAA550000);
}

uint32_t WriteZeros(_tagFATCTX* x, uint32_t first, uint32_t count) {
  const uint8_t zero[kSector] = {};
  for (uint32_t s = 0; s < count; ++s) {
    const uint32_t status = PrvFatWriteLogical(x, first + s, zero);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// Sectors 1 to 31 of a FAT32 volume: the information sector, and copies of the boot and
// information sectors where the boot sector says the backup is.
uint32_t WriteFat32Reserved(_tagFATCTX* x, const uint8_t* bootSector) {
  uint32_t status = WriteZeros(x, 1, kFat32Reserved - 1);
  uint8_t info[kSector];
  BuildInfoSector(info);
  if (status == SVC_OK) status = PrvFatWriteLogical(x, kFat32InfoSector, info);
  if (status == SVC_OK) status = PrvFatWriteLogical(x, kFat32BackupBoot, bootSector);
  if (status == SVC_OK) status = PrvFatWriteLogical(x, kFat32BackupBoot + 1, info);
  return status;
}

void TraceFileSystem(const _tagFATCTX* x, const Plan& p) {
  const PRV_FAT_LAYOUT& d = x->layout;
  Msg(TRACE_FAT, "Fat: File System Info");
  Msg(TRACE_FAT, "Fat:    Heads                : %ld", long{d.heads});
  Msg(TRACE_FAT, "Fat:    Cylinders            : %ld", long{d.cylinders});
  Msg(TRACE_FAT, "Fat:    Sectors Per Track    : %ld", long{d.sectorsPerTrack});
  Msg(TRACE_FAT, "Fat:    Total Sectors        : %ld", long{p.total});
  Msg(TRACE_FAT, "Fat:    Hidden Sectors       : %ld", long{d.hiddenSectors});
  Msg(TRACE_FAT, "Fat:    Sectors Per Cluster  : %ld", long{p.sectorsPerCluster});
  Msg(TRACE_FAT, "Fat:    Clusters Per Disk    : %ld", long{d.clusterCount});
  Msg(TRACE_FAT, "Fat:    Sectors Per Fat      : %ld", long{p.tableSectors});
  Msg(TRACE_FAT, "Fat:    Number Dir Sectors   : %ld", long{p.rootSectors});
  Msg(TRACE_FAT, p.fatType == 12   ? "Fat:    File System Type     : FAT-12"
                 : p.fatType == 16 ? "Fat:    File System Type     : FAT-16"
                                   : "Fat:    File System Type     : FAT-32");
}

uint32_t WriteMountRecord(_tagFATCTX* x) {
  uint8_t record[kSector] = {};
  PrvFatEncodeLayout(x->layout, record);
  record[510] = '3';
  record[511] = '4';
  return PrvFatWritePhysical(x, kMountRecordSector, record);
}

uint32_t CreateFileSystem(_tagFATCTX* x) {
  PRV_FAT_LAYOUT& d = x->layout;
  const Plan p = MakePlan(x);
  d.fatType = p.fatType;
  d.sectorsPerCluster = p.sectorsPerCluster;
  d.rootCluster = p.fatType == 32 ? 2 : 0;
  d.firstTable = p.reserved;
  d.secondTable = d.firstTable + p.tableSectors;
  d.rootSector = d.secondTable + p.tableSectors;
  d.dataSector = d.rootSector + p.rootSectors;
  if (d.dataSector + p.sectorsPerCluster > p.total) return SVC_PARTITION_SMALL;
  d.clusterCount = ClusterCount(p, d.dataSector);

  uint8_t bootSector[kSector];
  BuildBootSector(x, p, bootSector);
  uint32_t status = PrvFatWriteLogical(x, 0, bootSector);
  if (status == SVC_OK && p.fatType == 32) status = WriteFat32Reserved(x, bootSector);
  if (status == SVC_OK) {
    status = WriteZeros(x, d.firstTable, p.rootSectors + 2 * p.tableSectors + p.sectorsPerCluster);
  }
  uint8_t table[kSector] = {0xF8, 0xFF, 0xFF};
  if (p.fatType != 12) table[3] = 0xFF;
  if (p.fatType == 32) {
    table[3] = 0x0F;
    bytes::PutU32(table + 4, 0x0FFFFFFF);
    bytes::PutU32(table + 8, 0x0FFFFFFF);
  }
  if (status == SVC_OK) status = PrvFatWriteLogical(x, d.firstTable, table);
  if (status == SVC_OK) status = PrvFatWriteLogical(x, d.secondTable, table);
  if (status == SVC_OK && d.deviceKind != SVC_FAT_DEVICE_BIOS) status = WriteMountRecord(x);
  if (status != SVC_OK) return status;
  TraceFileSystem(x, p);
  return SVC_OK;
}

// Reads our mount record from sector 1 of an image; false when there is none.
bool ReadMountRecord(_tagFATCTX* x, PRV_FAT_LAYOUT* found) {
  uint8_t record[kSector];
  if (PrvFatReadPhysical(x, kMountRecordSector, record) != SVC_OK) return false;
  if (record[510] != '3' || record[511] != '4') return false;
  PrvFatDecodeLayout(record, found);
  return true;
}

uint32_t Mount(_tagFATCTX* x, const PRV_FAT_LAYOUT& found) {
  const uint32_t status = PrvFatCheckLayout(found, x->imageBytes);
  if (status != SVC_OK) return status;
  // The record was found at this image offset, so it is where the disk starts.
  const uint64_t imageOffset = x->layout.imageOffset;
  PRV_FAT_LAYOUT& d = x->layout;
  d.drive = found.drive;
  d.cylinders = found.cylinders;
  d.heads = found.heads;
  d.sectorsPerTrack = found.sectorsPerTrack;
  d.imageOffset = imageOffset;
  d.sectorsPerTransfer = 1;
  d.fatType = found.fatType;
  d.partitionType = found.partitionType;
  d.clusterCount = found.clusterCount;
  d.partitionSectors = found.partitionSectors;
  d.sectorsPerCluster = found.sectorsPerCluster;
  d.rootCluster = found.rootCluster;
  d.hiddenSectors = found.hiddenSectors;
  d.firstTable = found.firstTable;
  d.secondTable = found.secondTable;
  d.rootSector = found.rootSector;
  d.dataSector = found.dataSector;
  return SVC_OK;
}

uint32_t TableEntriesNeeded(uint32_t fatType, uint32_t clusterCount) {
  const uint64_t bits = uint64_t{clusterCount} * fatType;
  return static_cast<uint32_t>((bits / 8 + kSector - 1) / kSector);
}

}  // namespace

void PrvFatEncodeLayout(const PRV_FAT_LAYOUT& d, uint8_t* r) {
  std::memset(r, 0, SVC_FAT_DPB_BYTES);
  bytes::PutU32(r + 0, d.mounted);
  bytes::PutU32(r + 8, d.deviceKind);
  bytes::PutU64(r + 12, d.imageFile);
  const uint32_t fields[] = {d.drive,
                             d.cylinders,
                             d.heads,
                             d.sectorsPerTrack,
                             static_cast<uint32_t>(d.imageOffset),
                             d.sectorsPerTransfer,
                             d.fatType,
                             d.partitionType,
                             d.clusterCount,
                             d.partitionSectors,
                             d.sectorsPerCluster,
                             d.rootCluster,
                             d.hiddenSectors,
                             d.firstTable,
                             d.secondTable,
                             d.rootSector,
                             d.dataSector};
  static_assert(kMountRecordCopied + sizeof fields == SVC_FAT_DPB_BYTES);
  for (uint32_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    bytes::PutU32(r + kMountRecordCopied + 4 * i, fields[i]);
  }
}

void PrvFatDecodeLayout(const uint8_t* r, PRV_FAT_LAYOUT* d) {
  d->mounted = bytes::GetU32(r + 0);
  d->deviceKind = bytes::GetU32(r + 8);
  d->imageFile = bytes::GetU64(r + 12);
  uint32_t* fields[] = {&d->drive,
                        &d->cylinders,
                        &d->heads,
                        &d->sectorsPerTrack,
                        nullptr,
                        &d->sectorsPerTransfer,
                        &d->fatType,
                        &d->partitionType,
                        &d->clusterCount,
                        &d->partitionSectors,
                        &d->sectorsPerCluster,
                        &d->rootCluster,
                        &d->hiddenSectors,
                        &d->firstTable,
                        &d->secondTable,
                        &d->rootSector,
                        &d->dataSector};
  for (uint32_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    const uint32_t value = bytes::GetU32(r + kMountRecordCopied + 4 * i);
    if (fields[i] == nullptr) {
      d->imageOffset = value;
    } else {
      *fields[i] = value;
    }
  }
}

uint32_t PrvFatCheckLayout(const PRV_FAT_LAYOUT& d, uint64_t imageBytes) {
  const uint32_t spc = d.sectorsPerCluster;
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) return SVC_DAMAGED;
  if (d.heads == 0 || d.sectorsPerTrack == 0) return SVC_DAMAGED;
  const uint32_t limit = d.fatType == 12   ? kFat12MaxClusters
                         : d.fatType == 16 ? kFat16MaxClusters
                         : d.fatType == 32 ? kFat32MaxClusters
                                           : 0;
  if (limit == 0 || d.clusterCount < 3 || d.clusterCount - 2 > limit) return SVC_DAMAGED;
  if (d.firstTable == 0 || d.secondTable <= d.firstTable || d.rootSector < d.secondTable ||
      d.dataSector < d.rootSector) {
    return SVC_DAMAGED;
  }
  const uint32_t tableSectors = d.secondTable - d.firstTable;
  if (d.rootSector - d.secondTable != tableSectors) return SVC_DAMAGED;
  if (TableEntriesNeeded(d.fatType, d.clusterCount) > tableSectors) return SVC_DAMAGED;
  if ((d.fatType == 32) != (d.rootCluster != 0)) return SVC_DAMAGED;
  if (d.fatType == 32 && (d.rootCluster < 2 || d.rootCluster >= d.clusterCount)) {
    return SVC_DAMAGED;
  }
  const uint64_t dataEnd = uint64_t{d.dataSector} + uint64_t{d.clusterCount - 2} * spc;
  if (dataEnd > d.partitionSectors) return SVC_DAMAGED;
  if (uint64_t{d.hiddenSectors} + d.partitionSectors > 0xFFFFFFFFull) return SVC_DAMAGED;
  // The tables and the root area must be present in the image file.
  const uint64_t metadataEnd = (uint64_t{d.hiddenSectors} + d.dataSector) * kSector;
  if (imageBytes != 0 && metadataEnd > imageBytes) return SVC_DAMAGED;
  return SVC_OK;
}

uint32_t PrvFatInitializeDevice(_tagFATCTX* x, uint32_t partitionType, uint32_t partitionOffset,
                                uint32_t size) {
  x->layout.sectorsPerTransfer = 1;
  PRV_FAT_LAYOUT found{};
  if (x->layout.deviceKind == SVC_FAT_DEVICE_IMAGE && ReadMountRecord(x, &found)) {
    return Mount(x, found);
  }
  uint32_t status = CreatePartition(x, partitionType, partitionOffset, size);
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Fat: Error (%ld) creating part drive %ld, size %ld", long{status},
        long{x->layout.drive}, long{size});
    return status;
  }
  status = CreateFileSystem(x);
  if (status != SVC_OK) Msg(TRACE_CRITICAL, "Fat: Error (%ld) creating file system", long{status});
  return status;
}
