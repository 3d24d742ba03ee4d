// Internal declarations of the FAT engine: the context behind a FAT handle, the layout record
// in memory and the sector transfers that the engine and the volume builder share.
#pragma once

#include <cstdint>

#include "sup/fat.h"

// The layout record's fields; encoded to and from its 93 bytes field by field.
struct PRV_FAT_LAYOUT {
  uint32_t mounted;
  uint32_t deviceKind;
  SVC_HANDLE imageFile;
  uint32_t drive;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectorsPerTrack;
  uint64_t imageOffset;  // the record keeps only the low half
  uint32_t sectorsPerTransfer;
  uint32_t fatType;
  uint32_t partitionType;
  uint32_t clusterCount;  // clusters are numbered 2 .. clusterCount - 1
  uint32_t partitionSectors;
  uint32_t sectorsPerCluster;
  uint32_t rootCluster;
  uint32_t hiddenSectors;
  uint32_t firstTable;
  uint32_t secondTable;
  uint32_t rootSector;
  uint32_t dataSector;
};

enum : uint32_t {
  PRV_FAT_TABLE_BUFFERS = 8,
  PRV_FAT_ENTRY_BYTES = 32,
  PRV_FAT_ENTRIES_PER_SECTOR = SVC_FAT_SECTOR_BYTES / PRV_FAT_ENTRY_BYTES,
  PRV_FAT_NAME_BYTES = 11,
  PRV_FAT_FS_NAME_BYTES = 16,
};

struct PRV_FAT_BUFFER {
  uint16_t age;  // 0 oldest .. 7 newest
  uint16_t dirty;
  int32_t sector;  // table-relative, -1 when empty
  uint8_t data[SVC_FAT_SECTOR_BYTES];
};

struct _tagFATFD {
  SVC_HANDLE file;  // non-zero for a path outside the volume
  uint32_t inUse;
  uint32_t modified;
  int32_t directorySector;  // logical sector holding the entry, -1 none
  int32_t entryIndex;       // 0 .. 15, -1 none
  uint8_t entry[PRV_FAT_ENTRY_BYTES];
};

struct _tagFATCTX {
  uint32_t initialised;
  uint32_t hint;
  uint32_t diskSignature;
  uint64_t imageBytes;  // length of the image file behind the disk, 0 when unknown
  char prefix[SVC_FAT_PREFIX_BYTES];
  SVC_FAT_IO_CALLBACK callback;
  SVC_VARIANT user;
  char fileSystem[PRV_FAT_FS_NAME_BYTES];
  PRV_FAT_BUFFER buffers[PRV_FAT_TABLE_BUFFERS];
  _tagFATFD descriptors[SVC_FAT_DESCRIPTOR_SLOTS];
  PRV_FAT_LAYOUT layout;
};

// The callback a new context starts with; its user value is the context itself.
[[nodiscard]] uint32_t PrvFatDefaultCallback(uint32_t operation, SVC_VARIANT* arguments,
                                             SVC_VARIANT* user);

void PrvFatEncodeLayout(const PRV_FAT_LAYOUT& layout, uint8_t* record);
void PrvFatDecodeLayout(const uint8_t* record, PRV_FAT_LAYOUT* layout);

// One sector of the disk (physical) or of the partition (logical).
[[nodiscard]] uint32_t PrvFatReadPhysical(_tagFATCTX* x, uint32_t sector, uint8_t* buffer);
[[nodiscard]] uint32_t PrvFatWritePhysical(_tagFATCTX* x, uint32_t sector, const uint8_t* buffer);
[[nodiscard]] uint32_t PrvFatReadLogical(_tagFATCTX* x, uint32_t sector, uint8_t* buffer);
[[nodiscard]] uint32_t PrvFatWriteLogical(_tagFATCTX* x, uint32_t sector, const uint8_t* buffer);

// Mounts the image's volume or creates partition and file system (geometry already set).
[[nodiscard]] uint32_t PrvFatInitializeDevice(_tagFATCTX* x, uint32_t partitionType,
                                              uint32_t partitionOffset, uint32_t size);
// 0 when the record describes a volume that fits the disk and the image; else 22.
[[nodiscard]] uint32_t PrvFatCheckLayout(const PRV_FAT_LAYOUT& layout, uint64_t imageBytes);
