// Object keys of the object index: one key per object, which keeps the children of a parent
// together (containers first, grouped by class) and makes names unique per parent, container
// flag and class under the case rule of the two keys.
//
// Key DTBOBJ_KEY, 14 bytes and the name with its terminator (at most 270), little-endian:
//   0 4 record number of the parent's primary record
//   4 4 serial number of the object (carried, not compared)
//   8 2 key flags: 0x1 container; 0x2 case-sensitive name (name space 3 or 4)
//  10 4 class id
//  14 n name, UTF-8, terminated within 256 bytes
// The index value is the record number of the object's primary record.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_KEY_CONTAINER = 0x1,
  DTB_KEY_CASE_SENSITIVE = 0x2,
  DTB_OBJECT_FLAG_CONTAINER = 0x20,
};

// The key of the object record (at most DTB_OBJECT_KEY_MAX bytes); 36 when its name is not
// terminated in its field.
[[nodiscard]] uint32_t PrvBuildObjectKey(const _tagDTBOBJECT& object, uint8_t* key,
                                         uint32_t* length);
// Adds the object's key with the id's record number. 62 when the key is taken: the id then
// names the object that holds it (its record number and serial).
[[nodiscard]] uint32_t PrvAddObjectKey(const _tagDTBOBJECT& object, SVC_GUID* objectId);
[[nodiscard]] uint32_t PrvDeleteObjectKey(const _tagDTBOBJECT& object);
// The id of the object that holds the object record's key; 64 when none does.
[[nodiscard]] uint32_t PrvFindObjectKey(const _tagDTBOBJECT& object, SVC_GUID* objectId);
// Places the index cursor before the first child of the parent.
[[nodiscard]] uint32_t PrvSeekObjectKey(SVC_HANDLE cursor, const SVC_GUID* parentId);
