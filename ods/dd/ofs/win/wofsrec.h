// The Windows file-system agent's records: what one listed entry becomes in the catalog's
// object record, the attributes it adds to an object's attribute record, the catalog form of
// its wide name and the bounds of the paths it is reached by. Pure code over the Windows
// entry data (attributes, file times, size, reparse tag), so that the walk, the backup and the
// restore share one form of it.
//
// Object record of a listed entry (_tagDTBOBJECT, little-endian; bytes not named are zero):
//    68 u32 class id                 76 u32 flags: 0x20 for containers, 0 for files and file links
//    84 u32 catalog attributes       88 u32 creation time (catalog seconds)
//    96 u32 last-access time        100 u32 last-write time
//   112 u64 size (low word first)
//   212 u32 46 (volumes only)       216 u32 volumes: 1 when capacity and free space are valid
//   220 u32 volumes: capacity KiB   224 u32 volumes: free space KiB
//   228 u32 volumes and mount points: disk of the first extent, 0xFFFFFFFF when unknown
//   276 u32 name space: 1 volumes; 3 entries of a case-sensitive directory; 5 other entries
//   280     the UTF-8 name and its terminator, at most 255 bytes before it
//
// Attributes of the attribute record (SvcPutTagBytes: u32 tag, u32 length, data, zeros to a
// multiple of 4):
//   7  (16 bytes)  0 u32 catalog attributes   4 u32 creation  8 u32 last access  12 u32 last
//                  write, catalog seconds
//   46 (28 bytes)  0 u32 Windows attributes   4 u64 creation  12 u64 last access  20 u64 last
//                  write, Windows file times (UTC, 100 ns since 1601)
//   47 (8 bytes)   0 u32 reparse tag          4 u32 resolution flags
//   43, 42         the short name, the volume label: UTF-16LE and a terminating zero unit
//
// Tags a restore also reads, which older backups and other agents wrote:
//   8  (24 bytes)  0 u64 creation  8 u64 last access  16 u64 last write, file times
//   48 (4 bytes)   0 u32 attribute version: 1 when tag 7's attributes are of the first layout
//   38 (2 bytes)   0 u16 the file's compression format
//   25, 35         the short name (at most 1,023 bytes), the volume label (at most 2,047 bytes):
//                  text of the multibyte code page and a terminating zero byte
//   55 (17-4,116)  the cross-platform link record: 0 u32 flags (bit 31 a directory, bit 30 a
//                  root, 0xFFFFFFFF unknown), 4 12 bytes reserved, 16 the target (UTF-8, at most
//                  4,095 bytes) and its terminator
//   21             a link's target as text (at most 4,095 bytes) and its terminator
//
// Attributes of the first catalog layout (tag 48 = 1): 0x1, 0x2, 0x4, 0x10, 0x20, 0x200, 0x400
// and 0x2000 as they are; 0x4000000 compressed 0x800, 0x400000 offline 0x1000, 0x40 encrypted
// 0x4000.
//
// Catalog attributes: the Windows bits 0x37 (read-only, hidden, system, directory, archive) as
// they are; compressed 0x800 as 0x100, offline 0x1000 as 0x80, encrypted 0x4000 as 0x40; no
// other bit.
//
// Catalog time: the file time made local by the zone's bias, kept to two seconds as a DOS time
// is, and held in what both the DOS form and a time value can carry (1980-01-01 00:00:00 to
// 2106-02-07 06:28:14): a time outside is clamped to the nearer end. Tag 46 keeps the exact
// time.
//
// Catalog names: each UTF-16 unit pair is one four-byte UTF-8 character and every other unit,
// a lone surrogate too, its one- to three-byte form, so that every wide name the file system
// gives (with the stand-in's mapping of names Windows cannot hold) comes back the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dtb/path.h"
#include "dtb/records.h"
#include "sup/attribute.h"

namespace wofs {

enum : uint32_t {
  // Classes of the file-system objects, and the machine above them.
  kClassMachine = 1027,
  kClassFileSystem = 0x600,
  kClassVolume = 0x601,
  kClassDirectory = 0x602,
  kClassFile = 0x603,
  kClassMountPoint = 0x604,
  kClassDirectoryLink = 0x605,
  kClassFileLink = 0x606,
  kClassJunction = 0x607,
  kContainerFlags = 0x20,
  kNameSpaceVolume = 1,
  kNameSpaceCaseSensitive = 3,
  kNameSpaceEntry = 5,
  kVolumeMark = 46,
  kUnknownDisk = 0xFFFFFFFF,
  // Windows attribute bits and reparse tags the records look at.
  kAttributeDirectory = 0x10,
  kAttributeArchive = 0x20,
  kAttributeReparse = 0x400,
  kAttributeCompressed = 0x800,
  kAttributeOffline = 0x1000,
  kAttributeEncrypted = 0x4000,
  kReparseMountPoint = 0xA0000003,
  kReparseSymbolicLink = 0xA000000C,
  // Tags of the attribute record and their lengths.
  kTagCatalogAttributes = 7,
  kTagVolumeLabel = 42,
  kTagShortName = 43,
  kTagWindowsAttributes = 46,
  kTagReparse = 47,
  kTagFileTimes = 8,
  kTagAttributeVersion = 48,
  kTagCompression = 38,
  kTagShortNameText = 25,
  kTagLabelText = 35,
  kTagLinkRecord = 55,
  kTagLinkText = 21,
  kCatalogAttributesBytes = 16,
  kWindowsAttributesBytes = 28,
  kReparseBytes = 8,
  kFileTimesBytes = 24,
  kAttributeVersionBytes = 4,
  kCompressionBytes = 2,
  kShortNameTextBytes = 1024,  // the terminator included
  kLabelTextBytes = 2048,
  kLinkHeaderBytes = 16,
  kLinkTargetBytes = 4096,
  kFirstLayout = 1,
  kFormatNativeWindows = 17,
  kUnknownAttributes = 0xFFFFFFFF,
  // Bounds: a name's catalog form, a native path (its buffer holds one more byte, the
  // terminator) and the components of a catalog path record.
  kNameBytes = 255,
  kNativePathBytes = 4096,
  kCatalogPathBytes = DTB_PATH_COMPONENT_BYTES,
  // Statuses.
  kStatusTooLong = 3266,
  kStatusBadRecord = 3136,
};

// An entry as the file system reports it.
struct EntryInfo {
  uint32_t attributes = 0;  // Windows attribute bits
  uint64_t creation = 0;    // file times
  uint64_t access = 0;
  uint64_t write = 0;
  uint64_t size = 0;
  uint32_t reparseTag = 0;
};

// A volume's figures for its object record.
struct VolumeInfo {
  bool sized = false;  // capacity and free space were both read
  uint64_t capacityBytes = 0;
  uint64_t freeBytes = 0;
  uint32_t disk = kUnknownDisk;
};

uint32_t CatalogAttributes(uint32_t windows);
uint32_t WindowsAttributes(uint32_t catalog);
// `biasMinutes` are those to add to local time to reach UTC (SvcGetUtcBiasTime).
uint32_t CatalogTime(uint64_t fileTime, int32_t biasMinutes);

// The catalog form of a wide name of `units` units; 3266 (nothing written) beyond 255 bytes.
[[nodiscard]] uint32_t CatalogName(const uint16_t* wide, size_t units, std::string* name);
// The same form whatever its length, for the job-log line of a name that is skipped.
std::string CatalogText(const uint16_t* wide, size_t units);
// A catalog name back in its wide form; 3136 (nothing written) for bytes that are not a name's
// catalog form: no UTF-8, an overlong form, a pair written as two surrogates, a zero byte.
[[nodiscard]] uint32_t WideName(std::string_view name, std::u16string* wide);

// The class of a directory entry: `junction` tells that a mount point's target is no volume.
uint32_t EntryClass(const EntryInfo& entry, bool junction);
// The record of a listed entry of `classId`, cleared first; `name` is a catalog name.
void FillEntry(const EntryInfo& entry, uint32_t classId, std::string_view name, bool caseSensitive,
               int32_t biasMinutes, _tagDTBOBJECT* record);
// The record of a volume "X:" as the root listing gives it, over what FillEntry made of its
// root directory (or a cleared record when the root could not be read).
void FillVolume(const VolumeInfo& volume, std::string_view name, _tagDTBOBJECT* record);

// Tags 7 and 46 of `attributes` (Windows bits) and the entry's times.
[[nodiscard]] uint32_t PutTimes(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t attributes,
                                const EntryInfo& entry, int32_t biasMinutes);
[[nodiscard]] uint32_t PutReparse(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t reparseTag,
                                  uint32_t resolutionFlags);
// Tag 43 or 42: the text and its terminator; an empty text is not written.
[[nodiscard]] uint32_t PutWideText(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag,
                                   std::u16string_view text);

// What an attribute record holds of the agent's tags.
struct Recorded {
  bool catalog = false;  // tag 7
  uint32_t catalogAttributes = 0;
  uint32_t catalogCreation = 0;
  uint32_t catalogAccess = 0;
  uint32_t catalogWrite = 0;
  bool windows = false;  // tag 46
  EntryInfo entry;       // its attributes and times; tag 47 its reparse tag
  bool reparse = false;  // tag 47
  uint32_t resolutionFlags = 0;
  std::u16string shortName;  // tag 43
  std::u16string label;      // tag 42
  bool times = false;        // tag 8
  uint64_t creation = 0;
  uint64_t access = 0;
  uint64_t write = 0;
  uint32_t version = 0;  // tag 48, 0 without it
  bool compression = false;
  uint16_t compressionFormat = 0;  // tag 38
  std::string shortNameText;       // tag 25
  std::string labelText;           // tag 35
  bool linkRecord = false;         // tag 55
  uint32_t linkFlags = 0;
  std::string linkTarget;
  bool linkText = false;  // tag 21
  std::string linkTextTarget;
};
// Reads the agent's tags from the start of the record, passing over the others; 3136 (nothing
// written) for a tag of a length other than its own, a text without its terminator, longer
// than its bound or (UTF-16) of an odd length, one of them twice, or a record that does not
// hold together.
[[nodiscard]] uint32_t ReadRecorded(SVC_ATTRIBUTE_BUFFER* buffer, Recorded* recorded);

// The recorded Windows attributes: tag 46's; else tag 7's, as they are in the data format 17,
// of the first layout where tag 48 is 1, else its catalog bits mapped back; kUnknownAttributes
// without either tag.
uint32_t RecordedAttributes(const Recorded& recorded, uint32_t format);
uint32_t FirstLayoutAttributes(uint32_t first);

// Appends `name` to a native path, with a separator unless the path is empty or ends with one;
// 3266 (the path as it was) when the result would pass kNativePathBytes.
[[nodiscard]] uint32_t JoinNative(std::string* path, std::string_view name);
// Whether a child of a name of `nameBytes` still fits a catalog path whose components take
// `pathLength` bytes.
bool FitsCatalogPath(uint32_t pathLength, size_t nameBytes);

}  // namespace wofs
