// The entry record of the file-system agent: the first bytes of every object's data, before a
// regular file's bytes or a symbolic link's text, so that a restore gets back an entry's type,
// mode, owner, group and times to the nanosecond. Every number is little-endian; bytes not
// named are zero. It is put and read field by field.
//
// Entry record (64 bytes):
//   0 u32 signature 0x3153464F ("OFS1")   4 u32 record length (64)
//   8 u32 class id of the entry           12 u32 mode: permission, set-id and sticky bits
//  16 u32 owner id                        20 u32 group id
//  24 u64 payload bytes that follow (a file's data, a link's text; 0 for the others)
//  32 i64 last-access time, seconds       40 i64 last-write time, seconds
//  48 u32 last-access nanoseconds         52 u32 last-write nanoseconds
//  56 u64 device number of a character or block device
//
// The metadata beyond the entry record travels in the object's attribute record, as attributes
// of tags of the agent's own (u32 tag, u32 length, the data, zeros to a multiple of 4):
//
//   0x4F460001 extended attribute, one per attribute (repeated):
//     0 u32 name length N (1-255)   4 N name bytes, no terminator   4+N the value (0-65536 bytes)
//   0x4F460002 access list, 0x4F460003 a directory's default access list (at most one each):
//     8 bytes per entry: 0 u16 kind   2 u16 permissions (read 4, write 2, execute 1)
//                        4 u32 user or group id of a named entry, 0xFFFFFFFF for the others
//     kinds: 0x01 owner, 0x02 named user, 0x04 owning group, 0x08 named group, 0x10 mask,
//            0x20 others
//   0x4F460004 SELinux context: its text and a terminating zero (at most one)
//   0x4F460005 hard link of a regular file with more than one name (at most one):
//     0 u64 device   8 u64 inode number   16 u32 role: 0 the name that carries the data, 1 a
//     later name, which carries none and is restored as another name of the first
//   0x4F460006 the owner's user name, 0x4F460007 the owning group's name (at most one each):
//     its text (1-255 bytes) and a terminating zero; recorded only where the id has a name on
//     the backed-up machine. A restore as root gives the entry the id the name has on its own
//     machine, and the recorded id where the name is unknown there or none was recorded.
//
// The data holds, right after the entry record, the SHA-1 of the entry's metadata attributes
// (those of the tags above, as PutMetadata writes them) as 40 lower-case hex digits: a verify
// compares an object's data with the live entry's, and so sees a changed attribute too, and a
// restore refuses metadata that is not the one backed up with the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sup/attribute.h"

namespace ofs {

enum : uint32_t {
  kRecordSignature = 0x3153464F,
  kRecordBytes = 64,
  kModeBits = 07777,
  kNanosecondsPerSecond = 1000000000,
  kMaxLinkBytes = 4095,
  kStatusBadRecord = 3136,
  kTagExtendedAttribute = 0x4F460001,
  kTagAccessList = 0x4F460002,
  kTagDefaultAccessList = 0x4F460003,
  kTagSecurityLabel = 0x4F460004,
  kTagHardLink = 0x4F460005,
  kTagOwnerName = 0x4F460006,
  kTagGroupName = 0x4F460007,
  kMaxAttributeName = 255,
  kMaxAttributeValue = 65536,
  kMaxLabelBytes = 4096,
  kMaxOwnerName = 255,
  kAccessEntryBytes = 8,
  kHardLinkBytes = 20,
  kDigestBytes = 40,
  kNoQualifier = 0xFFFFFFFF,
};

// Kinds of an access list's entries.
enum : uint16_t {
  kAclOwner = 0x01,
  kAclUser = 0x02,
  kAclOwningGroup = 0x04,
  kAclGroup = 0x08,
  kAclMask = 0x10,
  kAclOthers = 0x20,
};

enum class LinkRole : uint32_t { kData = 0, kLaterName = 1 };

struct EntryRecord {
  uint32_t classId = 0;
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  uint64_t payload = 0;
  int64_t accessSeconds = 0;
  int64_t writeSeconds = 0;
  uint32_t accessNanoseconds = 0;
  uint32_t writeNanoseconds = 0;
  uint64_t device = 0;
};

struct ExtendedAttribute {
  std::string name;
  std::string value;
  bool operator==(const ExtendedAttribute&) const = default;
};

struct AccessEntry {
  uint16_t kind = 0;
  uint16_t permissions = 0;
  uint32_t id = kNoQualifier;
  bool operator==(const AccessEntry&) const = default;
};

struct HardLink {
  uint64_t device = 0;
  uint64_t inode = 0;
  LinkRole role = LinkRole::kData;
  bool operator==(const HardLink&) const = default;
};

// An entry's metadata of the attribute record; an empty list or text is not recorded.
struct Metadata {
  std::vector<ExtendedAttribute> attributes;
  std::vector<AccessEntry> access;
  std::vector<AccessEntry> defaults;
  std::string label;
  bool linked = false;
  HardLink link;
  std::string ownerName;
  std::string groupName;
  bool operator==(const Metadata&) const = default;
};

// Writes exactly kRecordBytes into `out`.
void EncodeEntry(const EntryRecord& record, uint8_t* out);
// 3136 for fewer than kRecordBytes, a wrong signature or length, mode bits beyond 07777,
// nanoseconds of a second or more, or a link text longer than 4095 bytes.
[[nodiscard]] uint32_t DecodeEntry(const uint8_t* bytes, size_t size, EntryRecord* record);

// Appends the metadata's attributes; the buffer's status when it cannot grow.
[[nodiscard]] uint32_t PutMetadata(const Metadata& metadata, SVC_ATTRIBUTE_BUFFER** buffer);
// The metadata among the attributes of a record, other tags passed over; *metadata is written
// only on success. 3136 for an attribute of ours out of its form, a second one of a tag that
// stands once, or a record that does not hold together.
[[nodiscard]] uint32_t GetMetadata(SVC_ATTRIBUTE_BUFFER* buffer, Metadata* metadata);
// The digest the data holds of the metadata, kDigestBytes hex digits without a terminator.
[[nodiscard]] uint32_t MetadataDigest(const Metadata& metadata, char* digest);

}  // namespace ofs
