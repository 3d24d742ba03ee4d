// Conversion of version 6 object attributes: old class numbers, name spaces and paths become
// the current ones through the catalog client's maps.
#include <cstring>

#include "dtb/class.h"
#include "ltf6read.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

// Turns an old attribute block into a current one by walking the tags in `old_` and writing each
// result to `converted_`. Convert loads a block from memory and hands over to ConvertOld, which
// remaps the class, rebuilds the path through RebuildPath, replaces one kind value and copies
// other tags as they are. An object that cannot be mapped is reported through `dropped` with a
// success status, so callers must test both. ConvertOld also leaves the old class and the
// compression flag in the reader for the data records that follow.
constexpr uint32_t kClassTag = 3;
constexpr uint32_t kPathTag = 4;
constexpr uint32_t kKindTag = 20;
constexpr uint32_t kCompressedTag = 22;
constexpr uint32_t kLinkClass = 0x41C;
constexpr uint32_t kFolderClass = 0x41D;
constexpr uint32_t kMachineClass = 0x403;
constexpr uint32_t kVolumeClass = 0x601;
constexpr uint32_t kDirectoryClass = 0x602;
constexpr uint32_t kFileSystemClass = 0x600;
constexpr uint32_t kComponentNameOffset = 8;
constexpr uint32_t kComponentNameSpaceOffset = 7;

struct Fixed {
  uint32_t tag;
  uint32_t value;
};
// Every converted block opens with these.
constexpr Fixed kOpening[] = {{48, 1}, {44, 15000}, {45, 16}};

}  // namespace

uint32_t Lf6Reader::Convert(const uint8_t* bytes, uint32_t size, bool* dropped) {
  if (size > LTF6_ATTRIBUTE_LIMIT) return LTF_STATUS_BAD_HEADER;
  uint32_t status = SvcClearAttributes(old_);
  // An empty block skips the write and still converts, giving just the opening tags.
  if (status == SVC_OK && size != 0) status = SvcRawWriteToAttributeBuffer(&old_, 0, size, bytes);
  if (status != SVC_OK) return status;
  return ConvertOld(dropped);
}

uint32_t Lf6Reader::ConvertOld(bool* dropped) {
  *dropped = false;
  uint32_t status = SvcClearAttributes(converted_);
  if (status != SVC_OK) return status;
  oldClass_ = 0;
  compressed_ = false;
  // Looked up before the walk because the kind tag depends on the class, whichever of the two
  // comes first in the block. It keeps the old number, not the mapped one.
  if (SvcGetTagDwordEx(old_, kClassTag, &oldClass_) != SVC_OK) oldClass_ = 0;
  uint32_t compressed = 0;
  compressed_ = SvcGetTagDwordEx(old_, kCompressedTag, &compressed) == SVC_OK && compressed == 1;
  for (const Fixed& fixed : kOpening) {
    status = SvcPutTagDword(&converted_, fixed.tag, fixed.value);
    if (status != SVC_OK) return status;
  }

  // The walk runs on the buffer's own cursor, so it has to start from the front.
  SUP_IGNORE_STATUS(SvcSeekToStart(old_));
  while (old_->cursor < old_->usedLength) {
    uint32_t tag = 0;
    uint32_t length = 0;
    if (SvcPeekAtNextTag(old_, &tag, &length) != SVC_OK) return LTF_STATUS_BAD_HEADER;
    Msg(LTF_TRACE_LF6, "Tag Id %x, length %ld", tag, static_cast<long>(length));
    void* data = nullptr;
    // A tag above 64 KiB, or one whose data cannot be reached, is left out of the result; the
    // conversion goes on with the next tag.
    if (length > LTF6_TAG_AREA_BYTES || SvcGetTagPtr(old_, &data) != SVC_OK) {
      if (SvcSkipTag(old_) != SVC_OK) return LTF_STATUS_BAD_HEADER;
      continue;
    }
    const auto* value = static_cast<const uint8_t*>(data);
    if (tag == kClassTag) {
      if (length != 4) return LTF_STATUS_BAD_HEADER;
      uint32_t classId = bytes::GetU32(value);
      // On this early return `converted_` holds only part of a block and must not be used.
      if (EntMapOldClass(&classId) != SVC_OK) {
        *dropped = true;
        return SVC_OK;
      }
      status = SvcPutTagDword(&converted_, tag, classId);
    } else if (tag == kPathTag) {
      if (!RebuildPath(value, length)) {
        *dropped = true;
        return SVC_OK;
      }
      // The length is that of the rebuilt path, which can differ from the old one because names
      // are mapped and a component may be added.
      status = SvcPutTagBytes(&converted_, tag, EntGetPathLength(path_), path_);
    } else if (tag == kKindTag && (oldClass_ == kLinkClass || oldClass_ == kFolderClass)) {
      // The old value is discarded: a link gets 17 and a folder 1.
      status = SvcPutTagDword(&converted_, tag, oldClass_ == kLinkClass ? 17 : 1);
    } else {
      status = SvcPutTagBytes(&converted_, tag, length, value);
    }
    if (status != SVC_OK) return status;
    // Moves the cursor past the tag just handled; without this step the loop would not advance.
    if (SvcSkipTag(old_) != SVC_OK) return LTF_STATUS_BAD_HEADER;
  }
  return SVC_OK;
}

// False when the old path is damaged, a component cannot be mapped or the new path would
// pass the path area.
bool Lf6Reader::RebuildPath(const uint8_t* old, uint32_t size) {
  std::memset(path_, 0, sizeof(*path_));
  if (size < 4) return false;
  uint32_t count = bytes::GetU32(old);
  uint32_t at = 4;
  uint32_t previousClass = 0;
  for (uint32_t index = 0; index < count; ++index) {
    // A component needs at least 9 bytes: 8 before the name and its terminator. A damaged, huge
    // count therefore ends here once the bytes run out. `at` never exceeds `size`, so the
    // subtraction cannot wrap.
    if (size - at < kComponentNameOffset + 1) return false;
    const uint8_t* component = old + at;
    const void* end =
        std::memchr(component + kComponentNameOffset, 0, size - at - kComponentNameOffset);
    if (end == nullptr) return false;
    uint32_t nameBytes =
        static_cast<uint32_t>(static_cast<const uint8_t*>(end) - component) - kComponentNameOffset;
    uint32_t classId = bytes::GetU32(component);
    if (EntMapOldClass(&classId) != SVC_OK) return false;
    _tagDTBCOMP mapped{};
    mapped.classId = classId;
    uint32_t nameSpace = 0;
    if (EntMapOldNamespace(classId, component[kComponentNameSpaceOffset], &nameSpace) != SVC_OK ||
        EntMapOldName(classId, reinterpret_cast<const char*>(component + kComponentNameOffset),
                      DTB_COMPONENT_NAME_BYTES, mapped.name) != SVC_OK) {
      return false;
    }
    mapped.nameSpace = static_cast<uint16_t>(nameSpace);
    // Both classes are compared in their mapped numbers. A volume or directory directly under a
    // machine gets a file system component put in front of it.
    if (previousClass == kMachineClass && (classId == kVolumeClass || classId == kDirectoryClass)) {
      _tagDTBCOMP fileSystem{};
      fileSystem.classId = kFileSystemClass;
      fileSystem.nameSpace = DTB_TEXT_NAME_SPACE;
      Utf8ncpy(fileSystem.name, SvcGetMessagePtr(LTF6_FILE_SYSTEM_TEXT), DTB_COMPONENT_NAME_BYTES);
      if (EntAppendPathComponent(path_, &fileSystem, LTF6_PATH_BYTES) != SVC_OK) return false;
    }
    if (EntAppendPathComponent(path_, &mapped, LTF6_PATH_BYTES) != SVC_OK) return false;
    previousClass = classId;
    // Rounds up to a multiple of 4: a 3-byte name takes 8 + 3 + 1 = 12 bytes, a 4-byte name 13,
    // rounded to 16.
    uint32_t span = (kComponentNameOffset + nameBytes + 1 + 3) & ~3u;
    // The last component may lack its padding; the cut keeps `at` within `size`.
    if (span > size - at) span = size - at;
    at += span;
  }
  return true;
}
