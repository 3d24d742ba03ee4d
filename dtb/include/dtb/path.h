// Catalog paths and display paths on the client: path records built and taken apart here,
// display paths made from them, and the catalog service asked for an object's path, the
// object at a path or display path, an expanded display path and the host of a display path.
//
// Path record _tagDTBPATH, the same in memory and on the wire, little-endian:
//   0 u32 length of the components that follow; 4 u32 count; 8 the components, the one
//   nearest the root first.
// Path component _tagDTBCOMP: 0 u32 class id (0 when unknown); 4 u16 name space; 6 u16 kind
//   (the low half of the object record's kind word); 8 the name, UTF-8 and terminated, at most
//   255 bytes; the component is padded to a multiple of 4 bytes.
//
// Request bodies (after the 20-byte header; "view" the u64 server view id):
//   GET_PATH (56)                     0 view; 8 object id; 24 stop object id (zero for none);
//                                     40 stop class; 44 read flags. Reply: the path record.
//   MAP_PATH_TO_OBJECT_ID (57)        0 view; 8 flags; 12 the path record. Reply: object id.
//   GET_PATH_FROM_DISPLAY_PATH (58)   0 view; 8 flags; 12 the text and its zero. Reply: 0
//                                     object id; 16 the path record.
//   EXPAND_DISPLAY_PATH (59)          0 view; 8 the text and its zero. Reply: the text.
//   GET_HOST_OBJID_DISPLAY_PATH (60)  0 view, low half; 4 the text and its zero. Reply: id.
#pragma once

#include "dtb/records.h"
#include "dtb/status.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_REQUEST_GET_PATH = 56,
  DTB_REQUEST_MAP_PATH_TO_OBJECT_ID = 57,
  DTB_REQUEST_GET_PATH_FROM_DISPLAY_PATH = 58,
  DTB_REQUEST_EXPAND_DISPLAY_PATH = 59,
  DTB_REQUEST_GET_HOST_OBJID_DISPLAY_PATH = 60,
  DTB_PATH_HEADER_BYTES = 8,
  DTB_PATH_COMPONENT_BYTES = 4094,  // the most a reply's path record holds
  DTB_PATH_BUFFER_BYTES = 4097,     // a display path request's path buffer
  DTB_COMPONENT_HEADER_BYTES = 8,
  DTB_COMPONENT_NAME_BYTES = 256,
  DTB_TEXT_NAME_SPACE = 5,  // of a component made from text
  DTB_NO_STOP_CLASS = 0xFFFFFFFF,
};

struct _tagDTBCOMP {
  uint32_t classId;
  uint16_t nameSpace;
  uint16_t kind;
  char name[DTB_COMPONENT_NAME_BYTES];
};
typedef _tagDTBCOMP DTBCOMP;

struct _tagDTBPATH {
  uint32_t length;
  uint32_t count;
  uint8_t components[DTB_PATH_COMPONENT_BYTES + 2];
};
typedef _tagDTBPATH DTBPATH;

// The whole record's size: length + 8.
SUP_EXPORT uint32_t EntGetPathLength(const _tagDTBPATH* path);
// Copies the record, at most `size` bytes. 0.
SUP_STATUS EntCopyPath(_tagDTBPATH* destination, const _tagDTBPATH* path, uint32_t size);
// 8 and the name with its zero, rounded up to a multiple of 4.
SUP_EXPORT uint32_t EntGetPathComponentLength(const _tagDTBCOMP* component);
// The component of the index (from 0) inside the record; 1032 beyond the count or past the
// record's length.
SUP_STATUS EntGetPathComponentPtr(const _tagDTBPATH* path, uint32_t index,
                                  const _tagDTBCOMP** component);
SUP_STATUS EntGetPathComponent(const _tagDTBPATH* path, uint32_t index, _tagDTBCOMP* component);
SUP_STATUS EntCopyPathComponent(_tagDTBCOMP* destination, const _tagDTBCOMP* component);
// 1058 when the record with the component would not fit in `size` bytes.
SUP_STATUS EntAppendPathComponent(_tagDTBPATH* path, const _tagDTBCOMP* component, uint32_t size);
SUP_STATUS EntAppendPathObject(_tagDTBPATH* path, const _tagDTBOBJECT* record, uint32_t size);
// Clears `size` bytes, then one component of class 0 and name space 5 per name between "/"
// and "\" separators (runs count as one). 1058 from the first that does not fit; 36 for a
// name of 256 bytes or more, which no component holds.
SUP_STATUS EntGetPathFromString(const char* text, uint32_t size, _tagDTBPATH* path);
// The names joined by "/", from the first component of the start class (behind it with
// `after`), a leading "/" only for start class 0 or 0x180; carriage returns and line feeds
// shown as "."; a name that does not fit ends the text before it. 1032 for a damaged record.
SUP_STATUS EntConvertToDisplayPathEx(const _tagDTBPATH* path, uint32_t startClass, uint32_t after,
                                     uint32_t size, char* text);
SUP_STATUS EntConvertToDisplayPath(const _tagDTBPATH* path, uint32_t startClass, uint32_t size,
                                   char* text);

// GET_PATH into `size` bytes; 96 when the record does not fit, nothing copied then. A null stop
// object stops nowhere.
SUP_STATUS EntGetPath(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t stopClass, uint32_t size,
                      _tagDTBPATH* path);
SUP_STATUS EntGetPathEx(SVC_HANDLE view, const SVC_GUID* objectId, const SVC_GUID* stopId,
                        uint32_t stopClass, uint32_t flags, uint32_t size, _tagDTBPATH* path);
SUP_STATUS EntMapPathToObjectIdEx(SVC_HANDLE view, const _tagDTBPATH* path, uint32_t flags,
                                  SVC_GUID* objectId);
SUP_STATUS EntMapPathToObjectId(SVC_HANDLE view, const _tagDTBPATH* path, SVC_GUID* objectId);
// 96 when the path record does not fit in `size` bytes; the object id may be null.
SUP_STATUS EntGetPathFromDisplayPathEx(SVC_HANDLE view, const char* text, uint32_t size,
                                       uint32_t flags, _tagDTBPATH* path, SVC_GUID* objectId);
SUP_STATUS EntGetPathFromDisplayPath(SVC_HANDLE view, const char* text, uint32_t size,
                                     _tagDTBPATH* path);
// The expanded text, cut to `size` - 1 bytes and terminated.
SUP_STATUS EntExpandDisplayPath(SVC_HANDLE view, const char* text, uint32_t size, char* expanded);
SUP_STATUS EntDetermineHostObjectIdFromDisplayPath(SVC_HANDLE view, const char* text,
                                                   SVC_GUID* objectId);
// The object's display path from the first component (GET_PATH, then
// EntConvertToDisplayPath with start class 0).
SUP_STATUS EntGetDisplayPath(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t stopClass,
                             uint32_t size, char* text);
SUP_STATUS EntGetDisplayPathExEx(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t stopClass,
                                 uint32_t flags, uint32_t size, char* text);
// No class stops the walk; the stop object and all above it are left out.
SUP_STATUS EntGetDisplayPathEx(SVC_HANDLE view, const SVC_GUID* objectId, const SVC_GUID* stopId,
                               uint32_t size, char* text);

// One ADD_OBJECT per component from index 2 below the network container, an existing object
// (62) taken as it is; the last component gets the data size (0 when null). The last id goes to
// `objectId` when given.
SUP_STATUS EntAddDtbPath(SVC_HANDLE view, const _tagDTBPATH* path, const uint64_t* dataSize,
                         SVC_GUID* objectId);
