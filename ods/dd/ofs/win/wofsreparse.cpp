// The Windows file-system agent's reparse points (wofsreparse.h).
#include "wofsreparse.h"

#include "sup/bytes.h"
#include "sup/status.h"
#include "wofsrec.h"

namespace wofs {

namespace {

constexpr std::string_view kLongPrefix = "\\\\?\\";
constexpr std::string_view kKernelPrefix = "\\??\\";
constexpr std::string_view kVolumeNamePrefix = "\\\\?\\Volume{";

bool Directory(uint32_t attributes) {
  return attributes == kUnknownAttributes || (attributes & kAttributeDirectory) != 0;
}

// A name of the path buffer, checked to lie within it whole.
bool NameOf(const uint8_t* names, size_t size, uint32_t offset, uint32_t length,
            std::u16string* name) {
  // The offset is tested against the size first, so that the subtraction cannot wrap. With 20
  // bytes of names, offset 16 and length 6 fail because only 4 bytes remain.
  if (offset % 2 != 0 || length % 2 != 0 || offset > size || length > size - offset) return false;
  name->clear();
  for (uint32_t at = 0; at < length; at += 2) {
    const uint16_t unit = bytes::GetU16(names + offset + at);
    if (unit == 0) return false;
    name->push_back(static_cast<char16_t>(unit));
  }
  return true;
}

}  // namespace

uint32_t ReparseTarget(const uint8_t* data, size_t returned, size_t room, std::string* target) {
  // The tag and the data length lie in the first 8 bytes, so nothing is read before that many are
  // known to be there.
  if (data == nullptr || returned < kReparseHeaderBytes || returned > kReparseBufferBytes) {
    return kStatusOtherReparse;
  }
  const uint32_t tag = bytes::GetU32(data);
  if (tag != kReparseMountPoint && tag != kReparseSymbolicLink) return kStatusOtherReparse;
  const size_t length = bytes::GetU16(data + 4);
  const size_t fixed =
      tag == kReparseSymbolicLink ? kSymbolicLinkFixedBytes : kMountPointFixedBytes;
  // The lower bound keeps the four name fields at 8 to 15 within the data and the subtraction
  // below from wrapping. A symbolic link with length 92 needs 100 bytes returned and leaves 80 for
  // names, from byte 20 on.
  if (length > returned - kReparseHeaderBytes || length < fixed) return kStatusOtherReparse;
  const uint8_t* names = data + kReparseHeaderBytes + fixed;
  const size_t size = length - fixed;
  std::u16string substitute;
  std::u16string print;
  // Both names must be well formed, even though only one of them is used.
  if (!NameOf(names, size, bytes::GetU16(data + 8), bytes::GetU16(data + 10), &substitute) ||
      !NameOf(names, size, bytes::GetU16(data + 12), bytes::GetU16(data + 14), &print)) {
    return kStatusOtherReparse;
  }
  const std::u16string& name = print.empty() ? substitute : print;
  std::string text = CatalogText(reinterpret_cast<const uint16_t*>(name.data()), name.size());
  if (text.starts_with(kKernelPrefix)) text.replace(0, kKernelPrefix.size(), kLongPrefix);
  if (text.size() > room) return kStatusTooLong;
  *target = std::move(text);
  return SVC_OK;
}

uint32_t ResolutionFlags(uint32_t attributes, uint32_t tag, std::string_view target,
                         bool rootTarget) {
  uint32_t flags = kResolvedComputed;
  if (rootTarget) flags |= kResolvedRoot;
  if (Directory(attributes)) {
    flags |= kResolvedDirectory;
    if (tag == kReparseMountPoint && !target.starts_with(kVolumeNamePrefix)) {
      flags |= kResolvedJunction;
    }
  }
  return flags;
}

bool IsReparseCandidate(uint32_t version, uint32_t attributes, uint32_t tag) {
  // An entry without a reparse tag (0) fails on the top bit, even when its attributes are unknown.
  return version >= kVersionReparse &&
         (attributes == kUnknownAttributes || (attributes & kAttributeReparse) != 0) &&
         (tag & 0x80000000) != 0;
}

bool IsMountPointEntry(uint32_t version, uint32_t attributes, uint32_t tag) {
  return IsReparseCandidate(version, attributes, tag) && Directory(attributes) &&
         tag == kReparseMountPoint;
}

bool IsSymbolicLinkEntry(uint32_t version, uint32_t attributes, uint32_t tag) {
  // The version bound is stricter than the candidate's: at 0x500 a symbolic link's tag makes a
  // candidate but no link.
  return IsReparseCandidate(version, attributes, tag) && tag == kReparseSymbolicLink &&
         version >= kVersionLinks;
}

bool IsJunctionEntry(uint32_t version, uint32_t attributes, uint32_t tag, uint32_t flags) {
  return IsMountPointEntry(version, attributes, tag) && (flags & kResolvedJunction) != 0;
}

bool IsVolumeRootEntry(uint32_t classId, uint32_t version, uint32_t attributes, uint32_t tag,
                       uint32_t flags) {
  if (classId == kClassVolume) return true;
  // An object of the mount-point class whose attributes and tag do make it a mount-point entry is
  // no volume root, whatever its flags.
  return classId == kClassMountPoint && !IsMountPointEntry(version, attributes, tag) &&
         (flags & kResolvedRoot) != 0 && (flags & kResolvedJunction) == 0;
}

uint32_t LinkRecord(uint32_t flags, std::string_view target, std::string* record) {
  // The prefix goes before the tests, so a bare "\\?\" counts as empty and its four bytes do not
  // count towards the limit.
  if (target.starts_with(kLongPrefix)) target.remove_prefix(kLongPrefix.size());
  if (target.empty()) return kStatusNoTarget;
  if (target.size() > kLinkTargetMaxBytes) return kStatusTooLong;
  // The zero fill supplies bytes 4 to 15. For "c:\boot" the record takes 16 + 7 + 1 = 24 bytes.
  std::string out(kLinkHeaderBytes, '\0');
  bytes::PutU32(reinterpret_cast<uint8_t*>(out.data()), flags);
  out.append(target);
  out.push_back('\0');
  *record = std::move(out);
  return SVC_OK;
}

}  // namespace wofs
