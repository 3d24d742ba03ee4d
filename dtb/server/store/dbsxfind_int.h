// Enumeration and find: one depth-first walk of an object and its sub-tree that calls back
// for each object passing the caller's flags and the view's filter; the walk of one object's
// properties; find by name or wildcard below a parent, built on the enumeration; template
// lookup by class and exact name; and request FIND_OBJECT.
//
// FIND_OBJECT (5), offsets from the packet's start: 20 view; 28 parent id; 44 options; 48 the
// name, terminated inside the packet. Reply: the found id at 20 (36 bytes in all), or the
// header alone.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dtb/records.h"
#include "sup/variant.h"

enum : uint32_t {
  DTB_ENUM_CONTAINERS_ONLY = 0x100,
  DTB_ENUM_OBJECTS_ONLY = 0x200,
  DTB_ENUM_NO_DESCENT = 0x400,
  DTB_ENUM_NO_ROOT = 0x800,
  DTB_ENUM_DIRECT_CHILDREN = DTB_ENUM_NO_DESCENT | DTB_ENUM_NO_ROOT,
  DTB_ENUM_VIRTUAL_ONLY = 0x1000,
  DTB_ENUM_PRIVATE_CURSOR = 0x2000,
  DTB_ENUM_YIELD_EACH = 0x4000,
  DTB_ENUM_YIELD_25 = 0x8000,
  DTB_ENUM_YIELD_10 = 0x10000,
  DTB_ENUM_LOAD = 0x20000,
  DTB_FIND_WILDCARD = 0x100,
  DTB_FIND_SUBTREE = 0x200,
  DTB_FIND_VIEW_CURSOR = 0x2000,
  DTB_FIND_LOAD = 0x4000,
  DTB_FIND_ANY_CLASS = 0xFFFFFFFF,
};

// 0 go on; 1001 or 1399 go on without descending; 64 leave the rest of this container; 2 stop
// (the enumeration answers 0); any other status stops and is the enumeration's.
typedef uint32_t (*DTB_ENUM_CALLBACK)(const _tagDTBRQU* request, _tagDTBOBJECT* object,
                                      SVC_VARIANT* data);
// Any non-zero result stops; 2 and 64 (the object's properties are done) then answer 0.
typedef uint32_t (*DTB_PROPERTY_CALLBACK)(const _tagDTBRQU* request, const uint8_t* key,
                                          uint32_t propertyId, void* data);

// `cursor` 0 walks with the view's cursor, unless the flags ask for a private one.
[[nodiscard]] uint32_t DtbClsEnumObjectEx(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                          const SVC_GUID* rootId, uint32_t flags,
                                          DTB_ENUM_CALLBACK callback, SVC_VARIANT* data)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsEnumObject(const _tagDTBRQU* request, const SVC_GUID* rootId,
                                        uint32_t flags, DTB_ENUM_CALLBACK callback,
                                        SVC_VARIANT* data) SUP_REQUIRES(PrvDatabaseLock());
// The direct children only, without a callback for the parent.
[[nodiscard]] uint32_t DtbClsEnumObjectChildren(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                                uint32_t flags, DTB_ENUM_CALLBACK callback,
                                                SVC_VARIANT* data) SUP_REQUIRES(PrvDatabaseLock());
// The property keys of the object (of every object when null) whose ids lie from first to
// last, in index order.
[[nodiscard]] uint32_t DtbClsEnumProperties(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                            uint32_t firstId, uint32_t lastId,
                                            DTB_PROPERTY_CALLBACK callback, void* data);

// The first object below the parent of the class (DTB_FIND_ANY_CLASS: any) whose name
// matches; 64 when none does.
[[nodiscard]] uint32_t DtbClsFindObjectEx(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                          const char* name, uint32_t classId, uint32_t options,
                                          SVC_GUID* foundId) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsFindObject(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                        const char* name, uint32_t options, SVC_GUID* foundId)
    SUP_REQUIRES(PrvDatabaseLock());
// The parent's first child of the class with exactly that name (any name when empty).
[[nodiscard]] uint32_t PrvFindTemplateNamed(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                            uint32_t classId, const char* name,
                                            uint32_t walkOptions, SVC_GUID* foundId)
    SUP_REQUIRES(PrvDatabaseLock());
// The child of the template's class and name, else of its class under the template name of
// catalog message 0x2807B1.
[[nodiscard]] uint32_t DtbClsFindObjectTemplate(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                                const _tagDTBOBJECT* templateObject,
                                                uint32_t walkOptions, SVC_GUID* foundId)
    SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvRpl_DTB_FIND_OBJECT(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet);
