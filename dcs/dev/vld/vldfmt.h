// Records of a virtual library's files, encoded field by field (little-endian):
//
// inventory file "inventory.control"
//   0            control record            10,336
//   10,336       cluster table, 8,192 sectors of 4,096 bytes (128 entries of 32 bytes each)
//   33,564,768   media records, element e at + 340 e, elements 0-1,499   -> 34,074,768 bytes
// control record: 0 "VCTL" | 4 library id (16) | 20 drives | 24 slots | 28 import/export slots
//   | 32 capability flags | 36 capacity MiB | 40 archive delay min | 44 cartridge flags
//   | 48 policy (912) | 960 zero (3,184) | 4,144 clusters assigned [4] | 4,160 minimum free MiB
//   [4] | 4,176 clusters in use [4] | 4,192 library folder (4,096) | 8,288 storage folders [4] (512)
// cluster entry: 0 folder | 4 extent | 8 chain word | 12 imported size | 16 owner GUID
// media record: 0 GUID | 16 medium id | 32 state | 36 home | 40 first cluster | 44 written
//   | 48 read | 52 end-of-data byte position (8) | 60 archived position (8) | 68 end-of-data
//   position (8) | 76 own delay | 80 library delay | 84 own flags | 88 library flags
//   | 92 own capacity | 96 library capacity | 100 zero (236) | 336 serial
// extent header (512): 0 "VCLS" | 4 cluster | 8 GUID | 24 extent | 28 zero
// block descriptor (16): 0 code | 4 count | 8 stream position (8)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sup/base.h"

inline constexpr uint32_t VLD_CONTROL_BYTES = 10336;
inline constexpr uint32_t VLD_FAT_ENTRY_BYTES = 32;
inline constexpr uint32_t VLD_FAT_SECTOR_BYTES = 4096;
inline constexpr uint32_t VLD_FAT_ENTRIES_PER_SECTOR = VLD_FAT_SECTOR_BYTES / VLD_FAT_ENTRY_BYTES;
inline constexpr uint32_t VLD_CLUSTERS = 1048576;
inline constexpr uint32_t VLD_FAT_SECTORS = VLD_CLUSTERS / VLD_FAT_ENTRIES_PER_SECTOR;
inline constexpr uint32_t VLD_MEDIA_BYTES = 340;
inline constexpr uint32_t VLD_ELEMENTS = 1500;
inline constexpr uint32_t VLD_EXTENT_HEADER_BYTES = 512;
inline constexpr uint32_t VLD_DESCRIPTOR_BYTES = 16;
inline constexpr uint32_t VLD_DESCRIPTORS_PER_PAGE = 2048;
inline constexpr uint32_t VLD_PAGE_BYTES = VLD_DESCRIPTORS_PER_PAGE * VLD_DESCRIPTOR_BYTES;
inline constexpr uint32_t VLD_HEADER_BLOCK_BYTES = 4096;  // the tape's first block, kept in the media control file
inline constexpr uint32_t VLD_POLICY_BYTES = 912;
inline constexpr uint32_t VLD_LIBRARY_PATH_BYTES = 4096;
inline constexpr uint32_t VLD_FOLDER_PATH_BYTES = 512;
inline constexpr uint32_t VLD_FOLDERS = 4;

// Elements: drives, storage slots, import/export slots.
inline constexpr uint32_t VLD_FIRST_DRIVE = 0;
inline constexpr uint32_t VLD_MAX_DRIVES = 100;
inline constexpr uint32_t VLD_FIRST_SLOT = 100;
inline constexpr uint32_t VLD_MAX_SLOTS = 1200;
inline constexpr uint32_t VLD_FIRST_PORT = 1300;
inline constexpr uint32_t VLD_MAX_PORTS = 200;

// Chain words and special cluster numbers.
inline constexpr uint32_t VLD_CHAIN_AVAILABLE = 0xCCCCCCCC;
inline constexpr uint32_t VLD_CHAIN_UNAVAILABLE = 0xDDDDDDDD;
inline constexpr uint32_t VLD_CHAIN_LAST = 0xFFFFFFFF;
inline constexpr uint32_t VLD_NO_CLUSTER = 0xFFFFFFFF;
inline constexpr uint32_t VLD_NO_FOLDER = 0xFFFFFFFF;

// Descriptor codes besides block sizes.
inline constexpr uint32_t VLD_DESC_BOT = 0xFFFFFF00;
inline constexpr uint32_t VLD_DESC_EOD = 0xFFFFFF01;
inline constexpr uint32_t VLD_DESC_FILEMARK = 0xFFFFFF02;
inline constexpr uint32_t VLD_DESC_SETMARK = 0xFFFFFF03;

// Media record state bits.
inline constexpr uint32_t VLD_STATE_UNARCHIVED = 0x1;
inline constexpr uint32_t VLD_STATE_HOLDS_DATA = 0x2;
// Cartridge flags.
inline constexpr uint32_t VLD_FLAG_ARCHIVE_ON_UNLOAD = 0x1;
inline constexpr uint32_t VLD_FLAG_RECLAIMABLE = 0x2;
inline constexpr uint32_t VLD_FLAG_RELEASE_ARCHIVED = 0x4;
inline constexpr uint32_t VLD_FLAG_SECURE_DELETE = 0x8;
inline constexpr uint32_t VLD_FLAG_CAPACITY_LIMIT = 0x10;
inline constexpr uint32_t VLD_FLAG_ARCHIVE_OPTIONS = 0x3E0;
inline constexpr uint32_t VLD_FLAG_OWN_SETTINGS = 0x80000000;

inline constexpr uint32_t VLD_CAPABILITIES_NEW = 0x1E1;
inline constexpr uint32_t VLD_POSITION_BLOCK_KIND = 0x1000000;

constexpr uint64_t VLD_EXTENT_DATA_BYTES = uint64_t{1} << 30;
constexpr uint64_t VLD_EXTENT_FILE_BYTES = VLD_EXTENT_DATA_BYTES + VLD_EXTENT_HEADER_BYTES;
constexpr uint64_t VLD_FAT_OFFSET = VLD_CONTROL_BYTES;
constexpr uint64_t VLD_MEDIA_OFFSET = VLD_FAT_OFFSET + uint64_t{VLD_FAT_SECTORS} * VLD_FAT_SECTOR_BYTES;
constexpr uint64_t VLD_INVENTORY_BYTES = VLD_MEDIA_OFFSET + uint64_t{VLD_ELEMENTS} * VLD_MEDIA_BYTES;
static_assert(VLD_MEDIA_OFFSET == 33564768);
static_assert(VLD_INVENTORY_BYTES == 34074768);
static_assert(VLD_EXTENT_FILE_BYTES == 0x40000200);

inline uint64_t VldSectorOffset(uint32_t sector) {
  return VLD_FAT_OFFSET + uint64_t{sector} * VLD_FAT_SECTOR_BYTES;
}
inline uint64_t VldMediaOffset(uint32_t element) {
  return VLD_MEDIA_OFFSET + uint64_t{element} * VLD_MEDIA_BYTES;
}

// A tape position: block number, then kind (top byte) and a second counter.
struct VLD_POSITION {
  uint32_t block;
  uint32_t kind;
  bool operator==(const VLD_POSITION&) const = default;
};

struct VLD_CONTROL {
  SVC_GUID libraryId;
  uint32_t drives;
  uint32_t slots;
  uint32_t ports;
  uint32_t capabilities;
  uint32_t capacity;
  uint32_t archiveDelay;
  uint32_t flags;
  uint8_t policy[VLD_POLICY_BYTES];
  uint32_t assigned[VLD_FOLDERS];
  uint32_t minimumFree[VLD_FOLDERS];
  uint32_t inUse[VLD_FOLDERS];
  std::string libraryFolder;
  std::string folders[VLD_FOLDERS];
};

struct VLD_FAT_ENTRY {
  uint32_t folder;
  uint32_t extent;
  uint32_t chain;
  uint32_t size;
  SVC_GUID owner;
  bool operator==(const VLD_FAT_ENTRY& other) const {
    return folder == other.folder && extent == other.extent && chain == other.chain &&
           size == other.size && std::memcmp(&owner, &other.owner, sizeof owner) == 0;
  }
};

struct VLD_MEDIA {
  SVC_GUID guid;
  SVC_GUID mediumId;
  uint32_t state;
  uint32_t home;
  uint32_t firstCluster;
  uint32_t lastWrite;
  uint32_t lastRead;
  uint64_t endBytes;
  VLD_POSITION archived;
  VLD_POSITION endOfData;
  uint32_t ownDelay;
  uint32_t libraryDelay;
  uint32_t ownFlags;
  uint32_t libraryFlags;
  uint32_t ownCapacity;
  uint32_t libraryCapacity;
  uint32_t serial;
};

struct VLD_EXTENT_HEADER {
  uint32_t cluster;
  SVC_GUID guid;
  uint32_t extent;
};

struct VLD_DESCRIPTOR {
  uint32_t code;
  uint32_t count;
  uint64_t position;
  bool operator==(const VLD_DESCRIPTOR&) const = default;
};

// Configuration page of a library (also the default configuration), 3,056 bytes:
//   0 drives | 4 slots | 8 import/export slots | 12 archive delay | 16 capacity | 20 flags
//   | 24 library id (16) | 40 unused | 44 clusters in use [4] | 60 clusters [4]
//   | 76 minimum free MiB [4] | 92 folder paths [4] (512) | 2,140 default minimum free
//   | 2,144 policy (912)
struct VLD_CONFIG {
  uint32_t drives;
  uint32_t slots;
  uint32_t ports;
  uint32_t archiveDelay;
  uint32_t capacity;
  uint32_t flags;
  SVC_GUID libraryId;
  uint32_t inUse[VLD_FOLDERS];
  uint32_t clusters[VLD_FOLDERS];
  uint32_t minimumFree[VLD_FOLDERS];
  std::string folders[VLD_FOLDERS];
  uint32_t defaultMinimumFree;
  uint8_t policy[VLD_POLICY_BYTES];
};
inline constexpr uint32_t VLD_CONFIG_BYTES = 3056;

// Decoders take the bytes present and refuse fewer than the record (36), a wrong signature (2)
// and texts not terminated inside their fields (36); the output is not written on failure.
// Encoders write exactly the record's size.
void VldPutControl(const VLD_CONTROL& in, uint8_t* out);
[[nodiscard]] uint32_t VldGetControl(const uint8_t* in, size_t length, VLD_CONTROL* out);
void VldPutFatEntry(const VLD_FAT_ENTRY& in, uint8_t* out);
[[nodiscard]] uint32_t VldGetFatEntry(const uint8_t* in, size_t length, VLD_FAT_ENTRY* out);
void VldPutMedia(const VLD_MEDIA& in, uint8_t* out);
[[nodiscard]] uint32_t VldGetMedia(const uint8_t* in, size_t length, VLD_MEDIA* out);
void VldPutExtentHeader(const VLD_EXTENT_HEADER& in, uint8_t* out);
[[nodiscard]] uint32_t VldGetExtentHeader(const uint8_t* in, size_t length, VLD_EXTENT_HEADER* out);
void VldPutConfig(const VLD_CONFIG& in, uint8_t* out);
[[nodiscard]] uint32_t VldGetConfig(const uint8_t* in, size_t length, VLD_CONFIG* out);
void VldPutDescriptor(const VLD_DESCRIPTOR& in, uint8_t* out);
[[nodiscard]] uint32_t VldGetDescriptor(const uint8_t* in, size_t length, VLD_DESCRIPTOR* out);

// Cartridge list items as clients receive them. The list and item headers (offsets 0 and 384
// of an item, 0 of an extent) only mean something in the process that built the list and are
// written as zeros.
//   cartridge (428): 44 name (256, UTF-8) | 300 GUID | 316 extents | 320 storage slot
//     | 324 foreign | 328 degraded | 332 reason | 336 per folder 0-3 {extents, degraded,
//     reason} | 384 extent list head (36) | 420 folder of extent 0 | 424 first cluster
//   extent (68): 44 index | 48 folder | 52 cluster | 56 file size | 60 degraded | 64 reason
inline constexpr uint32_t VLD_VTC_INFO_BYTES = 428;
inline constexpr uint32_t VLD_VTC_EXTENT_BYTES = 68;
inline constexpr uint32_t VLD_VTC_NAME_BYTES = 256;

struct VLD_VTC_EXTENT {
  uint32_t index;
  uint32_t folder;
  uint32_t cluster;
  uint32_t size;
  uint32_t degraded;
  uint32_t reason;
};

struct VLD_VTC_FOLDER {
  uint32_t extents;
  uint32_t degraded;
  uint32_t reason;
};

struct VLD_VTC_INFO {
  std::string name;
  SVC_GUID guid;
  uint32_t extentCount;
  uint32_t slot;
  uint32_t foreign;
  uint32_t degraded;
  uint32_t reason;
  VLD_VTC_FOLDER folders[VLD_FOLDERS];
  uint32_t firstFolder;
  uint32_t firstCluster;
  std::vector<VLD_VTC_EXTENT> extents;  // sorted by index; not part of the record
};

void VldPutVtcInfo(const VLD_VTC_INFO& in, uint8_t* out);
[[nodiscard]] uint32_t VldGetVtcInfo(const uint8_t* in, size_t length, VLD_VTC_INFO* out);
void VldPutVtcExtent(const VLD_VTC_EXTENT& in, uint8_t* out);
[[nodiscard]] uint32_t VldGetVtcExtent(const uint8_t* in, size_t length, VLD_VTC_EXTENT* out);

// The fixed default library id.
SVC_GUID VldDefaultLibraryId();
bool VldGuidIsZero(const SVC_GUID& guid);
inline bool VldMediaIsEmpty(const VLD_MEDIA& media) { return media.guid.data[0] == 0; }
// "{xxxxxxxx-xxxxxxxx-xxxxxxxx-xxxxxxxx}", 37 characters, lower-case digits.
std::string VldGuidText(const SVC_GUID& guid);
// Parses exactly that form; false for anything else.
bool VldParseGuidText(const char* text, size_t length, SVC_GUID* guid);
// "<guid>-nnnnnnnn", 46 characters.
std::string VldExtentName(const SVC_GUID& guid, uint32_t extent);
// Parses exactly a 46-character extent name.
bool VldParseExtentName(const char* text, size_t length, SVC_GUID* guid, uint32_t* extent);
// A storage folder entry that may be an extent of any cartridge: 46 characters, a GUID text
// and "-"; the digits are not trusted (the extent's header says its index).
bool VldParseForeignName(const char* text, size_t length, SVC_GUID* guid);

// The flags word, delay and capacity that apply to a cartridge: its own when its own word has
// bit 31, else the library's.
uint32_t VldEffectiveFlags(const VLD_MEDIA& media);
uint32_t VldEffectiveDelay(const VLD_MEDIA& media);
uint32_t VldEffectiveCapacity(const VLD_MEDIA& media);
