// The attribute block of a backed-up object as import, copy and catalog restore read it from a
// medium: the class id (tag 3), the 16-byte structure (tag 7), the values of tags 44 and 45 and
// the object's catalog path (tag 4). A medium is outside input: every tag has its exact size,
// the path record lies inside its tag, and each of its names is terminated, holds no separator,
// is neither "." nor "..", and names a known class that its parent's class accepts, so that no
// name read from a medium can lead a catalog path or a restore anywhere else.
#include <algorithm>
#include <cstring>

#include "dcsxltf_int.h"
#include "dtb/class.h"
#include "dtb/path.h"
#include "sup/attribute.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  kTagClass = 3,
  kTagPath = 4,
  kTagStructure = 7,
  kTagValue44 = 44,
  kTagValue45 = 45,
  kComponentNameAt = DTB_COMPONENT_HEADER_BYTES,
};

// The data and length of the attribute with the tag; 70 when the block has none.
uint32_t Find(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, const uint8_t** data, uint32_t* length) {
  uint32_t status = SvcSeekToTag(buffer, tag);
  if (status != SVC_OK) return status;
  status = SvcPeekAtNextTag(buffer, nullptr, length);
  void* at = nullptr;
  if (status == SVC_OK) status = SvcGetTagPtr(buffer, &at);
  *data = static_cast<const uint8_t*>(at);
  return status;
}

// An optional tag of an exact size: absent is fine, any other size is damage.
uint32_t ReadExact(SVC_ATTRIBUTE_BUFFER* buffer, uint32_t tag, uint32_t size, uint8_t* out,
                   bool* present) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  *present = false;
  const uint32_t status = Find(buffer, tag, &data, &length);
  if (status == SVC_NO_ATTRIBUTE) return SVC_OK;
  if (status != SVC_OK) return status;
  if (length != size) return SVC_DAMAGED;
  std::memcpy(out, data, size);
  *present = true;
  return SVC_OK;
}

bool NameAllowed(const char* name, uint32_t length) {
  if (length == 0) return false;
  if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) {
    return false;
  }
  for (uint32_t i = 0; i < length; ++i) {
    if (name[i] == '/' || name[i] == '\\') return false;
  }
  return true;
}

// The path record's components, each inside the record, the last one ending it.
uint32_t CheckPath(const uint8_t* record, uint32_t size) {
  if (size < DTB_PATH_HEADER_BYTES) return SVC_DAMAGED;
  const uint32_t length = bytes::GetU32(record);
  const uint32_t count = bytes::GetU32(record + 4);
  if (length > size - DTB_PATH_HEADER_BYTES || count == 0) return SVC_DAMAGED;
  const uint8_t* components = record + DTB_PATH_HEADER_BYTES;
  uint32_t offset = 0;
  uint32_t parentClass = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (length - offset < DTB_COMPONENT_HEADER_BYTES + 1) return SVC_DAMAGED;
    const uint8_t* component = components + offset;
    const uint32_t classId = bytes::GetU32(component);
    const char* name = reinterpret_cast<const char*>(component + kComponentNameAt);
    const uint32_t room =
        std::min<uint32_t>(length - offset - kComponentNameAt, DTB_COMPONENT_NAME_BYTES);
    const void* end = std::memchr(name, 0, room);
    if (end == nullptr) return SVC_DAMAGED;
    const auto nameLength = static_cast<uint32_t>(static_cast<const char*>(end) - name);
    if (!NameAllowed(name, nameLength)) return SVC_DAMAGED;
    if (EntGetClassEx(classId) == nullptr) return SVC_DAMAGED;
    if (i != 0 && EntCheckParentClass(parentClass, classId) != SVC_OK) return SVC_DAMAGED;
    parentClass = classId;
    // 8 and the name with its zero, rounded up to 4; the padding may end the record.
    const uint32_t used = (kComponentNameAt + nameLength + 1 + 3) & ~3u;
    offset += std::min(used, length - offset);
  }
  return offset == length ? uint32_t{SVC_OK} : uint32_t{SVC_DAMAGED};
}

}  // namespace

uint32_t PrvDcsReadObjectAttributes(SVC_ATTRIBUTE_BUFFER* buffer, DCS_OBJECT_ATTRIBUTES* out) {
  if (buffer == nullptr || out == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(out, 0, sizeof(*out));
  // Each number tag of exactly 4 bytes, 0 when absent.
  const struct {
    uint32_t tag;
    uint32_t flag;
    uint32_t* value;
  } numbers[] = {{kTagClass, DCS_ATTR_CLASS, &out->classId},
                 {kTagValue44, DCS_ATTR_VALUE44, &out->value44},
                 {kTagValue45, DCS_ATTR_VALUE45, &out->value45}};
  for (const auto& n : numbers) {
    uint8_t word[4] = {};
    bool present = false;
    const uint32_t status = ReadExact(buffer, n.tag, sizeof(word), word, &present);
    if (status != SVC_OK) return status;
    if (present) out->present |= n.flag;
    *n.value = bytes::GetU32(word);
  }
  bool present = false;
  uint32_t status =
      ReadExact(buffer, kTagStructure, DCS_ATTR_STRUCTURE_BYTES, out->structure, &present);
  if (status != SVC_OK) return status;
  if (present) out->present |= DCS_ATTR_STRUCTURE;
  out->structureLast = bytes::GetU32(out->structure + DCS_ATTR_STRUCTURE_BYTES - 4);

  const uint8_t* path = nullptr;
  uint32_t length = 0;
  status = Find(buffer, kTagPath, &path, &length);
  if (status != SVC_OK) return status;
  if (length > DCS_ATTR_PATH_BYTES) return SVC_DAMAGED;
  status = CheckPath(path, length);
  if (status != SVC_OK) return status;
  std::memcpy(out->path, path, length);
  out->pathBytes = length;
  return SVC_OK;
}
