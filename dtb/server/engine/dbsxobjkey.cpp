// Object keys of the object index: building them from an object record, and adding,
// deleting and seeking them (layout in dbsxobjkey_int.h; their order is the index's handler).
#include <cstring>

#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "sup/bytes.h"
#include "sup/index.h"
#include "sup/status.h"

namespace {

// Turns an object record into a byte key and runs the calls of the object index with it. Add,
// delete and find share PrvBuildObjectKey, so the same record fields lead to the same key bytes.
// The key buffer is read again after the index call: when an add meets a taken key, or a find
// succeeds, the holder's serial number comes from the buffer and its record number from the index
// value. The seek builds just the head of a key, with an empty name.
constexpr uint32_t KEY_SERIAL = 4;
constexpr uint32_t KEY_FLAGS = 8;

void PutKey(uint8_t* key, uint32_t parent, uint32_t serial, uint16_t flags, uint32_t classId) {
  bytes::PutU32(key, parent);
  bytes::PutU32(key + KEY_SERIAL, serial);
  bytes::PutU16(key + KEY_FLAGS, flags);
  bytes::PutU32(key + DTB_OBJECT_KEY_CLASS, classId);
}

}  // namespace

uint32_t PrvBuildObjectKey(const _tagDTBOBJECT& object, uint8_t* key, uint32_t* length) {
  const void* end = std::memchr(object.name, 0, DTB_OBJECT_NAME_BYTES);
  if (end == nullptr) return SVC_BAD_ARGUMENT;
  // The terminator counts as part of the name: "ab" takes 3 bytes and makes a key of 14 + 3 = 17.
  const uint32_t nameBytes = static_cast<uint32_t>(static_cast<const char*>(end) - object.name) + 1;
  uint16_t flags = 0;
  if ((object.flags & DTB_OBJECT_FLAG_CONTAINER) != 0) flags |= DTB_KEY_CONTAINER;
  if (object.nameSpace == 3 || object.nameSpace == 4) flags |= DTB_KEY_CASE_SENSITIVE;
  PutKey(key, object.parentObjectId.data[3], object.serialNumber, flags, object.classId);
  std::memcpy(key + DTB_OBJECT_KEY_NAME, object.name, nameBytes);
  *length = DTB_OBJECT_KEY_NAME + nameBytes;
  return SVC_OK;
}

uint32_t PrvAddObjectKey(const _tagDTBOBJECT& object, SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  uint32_t length = 0;
  uint32_t status = PrvBuildObjectKey(object, key, &length);
  if (status != SVC_OK) return status;
  uint32_t value = objectId->data[3];
  status = SvcAddKey(DtbGlobals().indexObject, key, &value);
  // Words 0 and 1 of the id stay as the caller set them; just the serial and record numbers change
  // to the holder's.
  if (status == SVC_ALREADY_PRESENT) {
    objectId->data[2] = bytes::GetU32(key + KEY_SERIAL);
    objectId->data[3] = value;
  }
  return status;
}

uint32_t PrvDeleteObjectKey(const _tagDTBOBJECT& object) {
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  uint32_t length = 0;
  const uint32_t status = PrvBuildObjectKey(object, key, &length);
  if (status != SVC_OK) return status;
  return SvcDeleteKey(DtbGlobals().indexObject, key);
}

uint32_t PrvFindObjectKey(const _tagDTBOBJECT& object, SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  uint32_t length = 0;
  uint32_t status = PrvBuildObjectKey(object, key, &length);
  uint32_t record = 0;
  if (status == SVC_OK) status = SvcFindKey(DtbGlobals().indexObject, key, &record);
  if (status != SVC_OK) return status;
  // The stored key carries the holder's serial number, which its id must have.
  return DtbClsSetRecordId(record, bytes::GetU32(key + KEY_SERIAL), objectId);
}

uint32_t PrvSeekObjectKey(SVC_HANDLE cursor, const SVC_GUID* parentId) {
  if (parentId == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t key[DTB_OBJECT_KEY_NAME + 1] = {};
  // Containers sort first, so the container flag with class 0 and an empty name stands before the
  // children of this parent.
  PutKey(key, parentId->data[3], 0, DTB_KEY_CONTAINER, 0);
  return SvcFindIndexSeek(cursor, key);
}
