// The Windows file-system agent's reparse points: the target a mount point's, a junction's or a
// symbolic link's reparse data names, the resolution flags computed from it, the predicates
// the walk, the backup and the restore tell these entries apart by, and the cross-platform link
// record (tag 55) a plain-format backup carries for a symbolic link. Pure code over bytes, so
// that the fuzz targets take it alone.
//
// Reparse data (FSCTL_GET_REPARSE_POINT, little-endian, at most 0x4400 bytes read):
//    0 u32 reparse tag    4 u16 data length (the bytes after these 8)    6 u16 reserved
//    8 u16 substitute name offset   10 u16 its length   12 u16 print name offset   14 u16 its
//      length (bytes into the path buffer, UTF-16LE)
//   16 u32 flags (symbolic links only)
//   16 the path buffer of a mount point or junction, 20 that of a symbolic link
//
// Link record (tag 55, little-endian; length 16 + n + 1):
//    0 u32 flags: bit 31 the link names a directory, bit 30 a root; 0xFFFFFFFF unknown
//    4 12 bytes zero
//   16 the target, UTF-8 without a leading "\\?\", and its terminator (n at most 4,095)
//
// Resolution flags: bit 31 the reparse point is a directory, bit 30 its target is a root, bit
// 12 the flags were computed, bit 0 a junction (the mount-point tag on a directory whose target
// is no volume name "\\?\Volume{...}").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wofs {

enum : uint32_t {
  kReparseBufferBytes = 0x4400,
  kReparseHeaderBytes = 8,
  kMountPointFixedBytes = 8,
  kSymbolicLinkFixedBytes = 12,
  kResolvedJunction = 0x1,
  kResolvedComputed = 0x1000,
  kResolvedRoot = 0x40000000,
  kResolvedDirectory = 0x80000000,
  kLinkFlagsUnknown = 0xFFFFFFFF,
  kLinkTargetMaxBytes = 4095,
  // The systems that first had reparse points, and symbolic links.
  kVersionReparse = 0x500,
  kVersionLinks = 0x600,
  kStatusOtherReparse = 3020,
  kStatusNoTarget = 3022,
};

// The targets that stand for a mount point's and for a link's or junction's where targets are
// not read: they give the flags the real ones of their kind give.
constexpr char kSampleVolumeName[] = "\\\\?\\Volume{e8628686-83dd-11db-abec-806d6172696f}\\";
constexpr char kSampleLinkTarget[] = "c:\\boot";

// The target of reparse data of `returned` bytes: the print name where it is not empty, else
// the substitute name, a leading "\??\" made "\\?\". 3020 (nothing written) for another tag,
// for more bytes than the 0x4400 buffer holds, and for a data length, a name's offset or length
// that runs past the bytes returned, an odd one, or a name holding a zero unit; 3266 for a
// target of more than `room` bytes.
[[nodiscard]] uint32_t ReparseTarget(const uint8_t* data, size_t returned, size_t room,
                                     std::string* target);

// The resolution flags of a reparse point of `attributes` (0xFFFFFFFF unknown, which counts as
// a directory) and `tag` whose target is `target`; `rootTarget` tells that it is a root path.
uint32_t ResolutionFlags(uint32_t attributes, uint32_t tag, std::string_view target,
                         bool rootTarget);

// The predicates over the system's version, the attributes (0xFFFFFFFF passes every attribute
// test), the reparse tag and the resolution flags.
bool IsReparseCandidate(uint32_t version, uint32_t attributes, uint32_t tag);
bool IsMountPointEntry(uint32_t version, uint32_t attributes, uint32_t tag);
bool IsSymbolicLinkEntry(uint32_t version, uint32_t attributes, uint32_t tag);
bool IsJunctionEntry(uint32_t version, uint32_t attributes, uint32_t tag, uint32_t flags);
bool IsVolumeRootEntry(uint32_t classId, uint32_t version, uint32_t attributes, uint32_t tag,
                       uint32_t flags);

// Tag 55's bytes for a link to `target` with `flags` (the resolution flags' bits 31 and 30, or
// 0xFFFFFFFF); a leading "\\?\" is left out. 3022 for an empty target, 3266 beyond 4,095 bytes.
[[nodiscard]] uint32_t LinkRecord(uint32_t flags, std::string_view target, std::string* record);

}  // namespace wofs
