// Catalog paths and display paths: an object's place in the tree as a path record or as text,
// paths back to objects, the macros that may stand for a path's first name, and the machine a
// display path leads through. Callers hold the database lock.
//
// Path record, little-endian: 0 4 byte length of the components, 4 4 component count, then
// the components from the top object down. Component: 0 4 class id (0: any class), 4 2 name
// space, 6 2 sub-class word, 8 name, UTF-8 and terminated, padded to a multiple of 4 bytes.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_PATH_HEAD_BYTES = 8,
  DTB_PATH_MAX_BYTES = 4096,  // of components; a path of 4095 or more is refused
  DTB_PATH_RECORD_BYTES = DTB_PATH_HEAD_BYTES + DTB_PATH_MAX_BYTES,
  DTB_PATH_TEXT_NAME_SPACE = 5,
  DTB_STATUS_PATH_TOO_LONG = 1058,
  DTB_GET_DISPLAY_PATH_OPTIONS = 0x1000,
};

// The path of the object from the top down, into a record of DTB_PATH_RECORD_BYTES. The walk
// ends at the first object of the stop class (included) or below the stop object (null for
// none); a read failure is returned.
[[nodiscard]] uint32_t DtbClsGetPathExEx(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                         const SVC_GUID* stopId, uint32_t stopClass,
                                         uint32_t options, uint8_t* path)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsGetPathEx(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                       uint32_t stopClass, uint32_t options, uint8_t* path)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsGetPath(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                     uint32_t stopClass, uint8_t* path)
    SUP_REQUIRES(PrvDatabaseLock());

// The component names, each after a "/", carriage returns and line feeds shown as "."; cut to
// size - 1 bytes and terminated. 36 for a size of 0 or a damaged record.
[[nodiscard]] uint32_t PrvConvertToDisplayPath(const uint8_t* path, uint32_t size, char* text);
// Splits the text at "/" and "\", runs of them counting as one and empty names dropped; each
// component gets class 0 and name space 5.
[[nodiscard]] uint32_t PrvGetPathFromString(const char* text, uint8_t* path);

[[nodiscard]] uint32_t DtbClsGetDisplayPathEx(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                              uint32_t stopClass, uint32_t options, uint32_t size,
                                              char* text) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsGetDisplayPath(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                            uint32_t stopClass, uint32_t size, char* text)
    SUP_REQUIRES(PrvDatabaseLock());

// The object a path names: from the root, or from a macro's object when component 0 is one,
// one child by name (and class, unless 0) per further component; 64 for a missing child.
[[nodiscard]] uint32_t DtbClsMapPathToObjectIdEx(const _tagDTBRQU* request, const uint8_t* path,
                                                 uint32_t flag, SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsMapPathToObjectId(const _tagDTBRQU* request, const uint8_t* path,
                                               SVC_GUID* objectId) SUP_REQUIRES(PrvDatabaseLock());

// A leading macro replaced by its object's display path; any other text comes back as it is,
// cut to the size.
[[nodiscard]] uint32_t DtbClsExpandDisplayPath(const _tagDTBRQU* request, const char* displayPath,
                                               uint32_t size, char* text)
    SUP_REQUIRES(PrvDatabaseLock());
// The first machine object on the display path's way down; 64 when there is none.
[[nodiscard]] uint32_t DtbClsDetermineHostObjectIdFromDisplayPath(const _tagDTBRQU* request,
                                                                  const char* displayPath,
                                                                  _tagDTBOBJECT* host)
    SUP_REQUIRES(PrvDatabaseLock());

// For a macro text (compared without case) the id of its object and the status of normalizing
// it; "%databaseMachine%" names the catalog server's own machine: the first registered machine
// (class 0x403) whose object is this node's object, 64 while there is none. Any other text
// gives the default id and 0.
[[nodiscard]] uint32_t LclGetComponentMacroObjectId(const _tagDTBRQU* request, const char* text,
                                                    const SVC_GUID* defaultId, SVC_GUID* id);

// The object's display path in one static buffer, empty on failure; for traces only.
const char* PrvGetObjectPath_Debug(const _tagDTBRQU* request, const SVC_GUID* objectId)
    SUP_REQUIRES(PrvDatabaseLock());

// Requests, offsets from the packet's start, each under the view's request and the database
// lock; a failure replies with the status and the length as it came.
// GET_PATH (56): 20 view (8), 28 object id, 44 stop class, 48 options. Reply: 20 the path.
uint32_t PrvRpl_DTB_GET_PATH(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                             uint8_t* packet);
// MAP_PATH_TO_OBJECT_ID (57): 20 view (8), 28 flag, 32 the path. Reply: 20 the object id.
uint32_t PrvRpl_DTB_MAP_PATH_TO_OBJECT_ID(_tagSYSINS* instance, SVC_HANDLE connection,
                                          uint32_t length, uint8_t* packet);
// GET_PATH_FROM_DISPLAY_PATH (58): 20 view (8), 28 flag, 32 the display path text. Reply: 20
// the object id, 36 its path.
uint32_t PrvRpl_DTB_GET_PATH_FROM_DISPLAY_PATH(_tagSYSINS* instance, SVC_HANDLE connection,
                                               uint32_t length, uint8_t* packet);
// EXPAND_DISPLAY_PATH (59): 20 view (8), 28 the display path text. Reply: 20 the expanded
// text with its zero byte.
uint32_t PrvRpl_DTB_EXPAND_DISPLAY_PATH(_tagSYSINS* instance, SVC_HANDLE connection,
                                        uint32_t length, uint8_t* packet);
// GET_HOST_OBJID_DISPLAY_PATH (60): 20 the view's low half (4), 24 the display path text.
// Reply: 20 the id of the first machine object on the way.
uint32_t PrvRpl_DTB_GET_HOST_OBJID_DISPLAY_PATH(_tagSYSINS* instance, SVC_HANDLE connection,
                                                uint32_t length, uint8_t* packet);
