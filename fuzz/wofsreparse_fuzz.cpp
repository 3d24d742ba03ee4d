// Fuzzes the Windows file-system agent's reparse layer with what the file system and a medium
// hand it: the bytes as reparse data read into the 0x4400-byte buffer, whose target is taken
// only from within the bytes returned (each input its own allocation, so that a read past it
// is seen) or refused with 3020, and whose flags then follow the predicates; and the bytes as
// the link record of tag 55 and the link text of tag 21 of a restored object, which the record
// layer refuses or takes in the one form that the link record's writer gives back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kernel_int.h"
#include "sup/attribute.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "wofsrec.h"
#include "wofsreparse.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckReparseData(const uint8_t* data, size_t size) {
  const std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  std::string target = "untouched";
  const size_t room = size % 4097;
  const uint32_t status = wofs::ReparseTarget(copy.get(), size, room, &target);
  if (status != SVC_OK) {
    Require((status == wofs::kStatusOtherReparse || status == wofs::kStatusTooLong) &&
            target == "untouched");
    Require(size >= 8 || status == wofs::kStatusOtherReparse);
    return;
  }
  Require(size >= 8 && size <= wofs::kReparseBufferBytes && target.size() <= room);
  Require(target.find('\0') == std::string::npos && !target.starts_with("\\??\\"));
  const uint32_t tag = bytes::GetU32(data);
  Require(tag == wofs::kReparseMountPoint || tag == wofs::kReparseSymbolicLink);
  const uint32_t attributes = size > 16 ? bytes::GetU32(data + size - 4) : 0x410;
  const uint32_t flags = wofs::ResolutionFlags(attributes, tag, target, (size & 1) != 0);
  Require((flags & wofs::kResolvedComputed) != 0);
  Require(!wofs::IsJunctionEntry(0x601, attributes, tag, flags) ||
          wofs::IsMountPointEntry(0x601, attributes, tag));
  Require(!wofs::IsVolumeRootEntry(wofs::kClassMountPoint, 0x601, attributes, tag, flags) ||
          (flags & wofs::kResolvedJunction) == 0);
}

// The bytes as the data of one tag of a record; what the reader takes writes back the same.
void CheckLinkTag(uint32_t tag, const uint8_t* data, size_t size) {
  SVC_ATTRIBUTE_BUFFER* buffer = nullptr;
  if (SvcAllocateAttributeBuffer(&buffer) != SVC_OK) return;
  if (SvcPutTagBytes(&buffer, tag, static_cast<uint32_t>(size), data) == SVC_OK) {
    wofs::Recorded recorded;
    const uint32_t status = wofs::ReadRecorded(buffer, &recorded);
    Require(status == SVC_OK || status == wofs::kStatusBadRecord);
    if (status == SVC_OK && tag == wofs::kTagLinkRecord) {
      Require(recorded.linkRecord && recorded.linkTarget.size() + 17 == size);
      Require(recorded.linkTarget.size() <= wofs::kLinkTargetMaxBytes);
      std::string again;
      if (wofs::LinkRecord(recorded.linkFlags, recorded.linkTarget, &again) == SVC_OK &&
          !recorded.linkTarget.starts_with("\\\\?\\")) {
        Require(again.compare(16, std::string::npos,
                              reinterpret_cast<const char*>(data) + 16, size - 16) == 0);
        Require(bytes::GetU32(reinterpret_cast<const uint8_t*>(again.data())) ==
                bytes::GetU32(data));
      }
    }
    if (status == SVC_OK && tag == wofs::kTagLinkText) {
      Require(recorded.linkText && recorded.linkTextTarget.size() + 1 == size);
      Require(size <= wofs::kLinkTargetBytes);
    }
  }
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(buffer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = OsdInitMemoryManager() == SVC_OK && PrvInitMemoryManager() == SVC_OK;
  if (!started || size > 2 * wofs::kReparseBufferBytes) return 0;
  CheckReparseData(data, size);
  CheckLinkTag(wofs::kTagLinkRecord, data, size);
  CheckLinkTag(wofs::kTagLinkText, data, size);
  return 0;
}
