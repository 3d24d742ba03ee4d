// Object keys of the object index: building them from an object record, their order, and
// adding, deleting and seeking them (layout in dbsxobjkey_int.h).
#include <cstring>

#include "dbsxobjkey_int.h"
#include "sup/bytes.h"
#include "sup/index.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

// Packs an object's parent, serial number, flags, class and name into a byte key, and gives the
// index the order and length of such keys. Adding and deleting build the key from the object
// record in the same way, so a record must still have the parent, class and name it was added with
// for its key to be found again. The order puts the children of one parent together, containers
// first, and the seek relies on this to start a listing.
constexpr uint32_t KEY_SERIAL = 4;
constexpr uint32_t KEY_FLAGS = 8;
constexpr uint32_t KEY_CLASS = 10;

void PutKey(uint8_t* key, uint32_t parent, uint32_t serial, uint16_t flags, uint32_t classId) {
  bytes::PutU32(key, parent);
  bytes::PutU32(key + KEY_SERIAL, serial);
  bytes::PutU16(key + KEY_FLAGS, flags);
  bytes::PutU32(key + KEY_CLASS, classId);
}

// Checked before the name is compared or measured, since those calls run on until they meet a zero
// byte.
bool NameTerminated(const uint8_t* key) {
  return std::memchr(key + DTB_KEY_FIXED_BYTES, 0, DTB_OBJECT_NAME_BYTES) != nullptr;
}

const char* Name(const uint8_t* key) {
  return reinterpret_cast<const char*>(key + DTB_KEY_FIXED_BYTES);
}

int32_t Order(uint32_t a, uint32_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Orders by parent, containers before other objects, class, then name. The serial number takes no
// part, so two keys that differ only in it are equal, and the index sees the second as a
// duplicate. Case counts only when both keys carry the case-sensitive flag: "Data" and "DATA" are
// equal as soon as one of them lacks it.
int32_t CompareKeys(const uint8_t* a, const uint8_t* b) {
  if (int32_t order = Order(bytes::GetU32(a), bytes::GetU32(b)); order != 0) return order;
  const uint16_t flagsA = bytes::GetU16(a + KEY_FLAGS);
  const uint16_t flagsB = bytes::GetU16(b + KEY_FLAGS);
  const bool containerA = (flagsA & DTB_KEY_CONTAINER) != 0;
  const bool containerB = (flagsB & DTB_KEY_CONTAINER) != 0;
  if (containerA != containerB) return containerA ? -1 : 1;
  if (int32_t order = Order(bytes::GetU32(a + KEY_CLASS), bytes::GetU32(b + KEY_CLASS)); order != 0)
    return order;
  const bool caseSensitive = (flagsA & flagsB & DTB_KEY_CASE_SENSITIVE) != 0;
  return caseSensitive ? Utf8cmp(Name(a), Name(b)) : Utf8icmp(Name(a), Name(b));
}

}  // namespace

uint32_t PrvBuildObjectKey(const _tagDTBOBJECT& object, uint8_t* key, uint32_t* length) {
  // The name must end within its field; otherwise the call fails before anything is written. The
  // terminator is part of the key, so "ABC" takes 4 bytes after the fixed part, and the buffer
  // must have room for a full name field.
  const void* end = std::memchr(object.name, 0, DTB_OBJECT_NAME_BYTES);
  if (end == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t nameBytes = static_cast<uint32_t>(static_cast<const char*>(end) - object.name) + 1;
  uint16_t flags = 0;
  if ((object.flags & DTB_OBJECT_FLAG_CONTAINER) != 0) flags |= DTB_KEY_CONTAINER;
  if (object.nameSpace == 3 || object.nameSpace == 4) flags |= DTB_KEY_CASE_SENSITIVE;
  PutKey(key, object.parentObjectId.data[3], object.serialNumber, flags, object.classId);
  std::memcpy(key + DTB_KEY_FIXED_BYTES, object.name, nameBytes);
  *length = DTB_KEY_FIXED_BYTES + nameBytes;
  return SVC_OK;
}

uint32_t PrvObjectIndexHandler(uint32_t operation, SVC_VARIANT* arguments) {
  const uint8_t* a = static_cast<const uint8_t*>(arguments[0].value.pointer);
  switch (operation) {
    case SVC_INDEX_COMPARE_KEYS: {
      const uint8_t* b = static_cast<const uint8_t*>(arguments[1].value.pointer);
      if (!NameTerminated(a) || !NameTerminated(b)) return SVC_DAMAGED;
      *arguments[2].value.pi32 = CompareKeys(a, b);
      return SVC_OK;
    }
    case SVC_INDEX_KEY_LENGTH:
      if (!NameTerminated(a)) return SVC_DAMAGED;
      *arguments[1].value.pu32 =
          DTB_KEY_FIXED_BYTES + static_cast<uint32_t>(std::strlen(Name(a))) + 1;
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t PrvAddObjectKey(const DTB_RECORD_SCOPE& scope, const _tagDTBOBJECT& object,
                         SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  uint32_t length = 0;
  uint32_t status = PrvBuildObjectKey(object, key, &length);
  if (status != SVC_OK) return status;
  uint32_t value = objectId->data[3];
  status = SvcAddKey(scope.files->objectIndex, key, &value);
  // On a duplicate, the serial number and value now in the buffers are taken as those of the entry
  // already there. The caller gets that object's id in the last two words, together with the
  // SVC_ALREADY_PRESENT status.
  if (status == SVC_ALREADY_PRESENT) {
    objectId->data[2] = bytes::GetU32(key + KEY_SERIAL);
    objectId->data[3] = value;
  }
  return status;
}

uint32_t PrvDeleteObjectKey(const DTB_RECORD_SCOPE& scope, const _tagDTBOBJECT& object) {
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  uint32_t length = 0;
  const uint32_t status = PrvBuildObjectKey(object, key, &length);
  if (status != SVC_OK) return status;
  return SvcDeleteKey(scope.files->objectIndex, key);
}

uint32_t PrvSeekObjectKey(SVC_HANDLE cursor, const SVC_GUID* parentId) {
  if (parentId == nullptr) return SVC_BAD_ARGUMENT;
  // One byte behind the fixed part is enough, as it holds the terminator of an empty name.
  uint8_t key[DTB_KEY_FIXED_BYTES + 1] = {};
  // Container flag, class 0 and an empty name make the lowest key this parent can have, so none of
  // its children sorts before the seek position.
  PutKey(key, parentId->data[3], 0, DTB_KEY_CONTAINER, 0);
  return SvcFindIndexSeek(cursor, key);
}
