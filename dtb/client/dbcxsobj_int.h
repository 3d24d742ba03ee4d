// Internal side of the script class "dtbObj": the object's record, its state flags and its
// cache of property pages, shared by the object members and the property access.
#pragma once

#include <cstdint>

#include "dbcxscr_int.h"
#include "dtb/records.h"

// One cached property page; the page's bytes follow the header.
struct DTB_SCRIPT_PAGE {
  DTB_SCRIPT_PAGE* next;
  uint32_t modified;
  uint32_t flags;  // bit 0: the page is read-only
  uint32_t id;
  uint32_t size;
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct DTB_SCRIPT_OBJ {
  _tagSCR_OBJECT header;
  _tagSCR_OBJECT* connection;  // a "dtbConn" object holding one reference, or null
  _tagDTBOBJECT record;
  uint32_t recordLoaded;
  uint32_t recordModified;
  uint32_t locked;
  uint32_t opened;
  SVC_GUID objectId;
  DTB_SCRIPT_PAGE* pages;
  SVC_HANDLE openHandle;
  uint32_t cursorValid;
  uint64_t cursor;
  uint32_t instanceValid;
  uint32_t instancePosition;
  _tagDTBINSTANCE instance;
};

enum : uint32_t {
  DTB_SCRIPT_NO_CONNECTION = 2540,
  DTB_SCRIPT_NO_PROPERTY = 2541,  // no map row, or a page the object does not offer
  DTB_SCRIPT_READ_ONLY_PAGE = 2542,
  DTB_DEVICE_OPTIONS_PAGE = 0x1021D,
};

// The "dtbObj" object, or null for an object of another class.
DTB_SCRIPT_OBJ* PrvDtb_AsObj(_tagSCR_OBJECT* object);
// The view of the object's connection; 2540 without one.
[[nodiscard]] uint32_t PrvDtb_ObjView(const DTB_SCRIPT_OBJ* obj, SVC_HANDLE* view);
// Locks the catalog object for changes once, reading its record (the cache starts empty).
[[nodiscard]] uint32_t PrvDtb_ObjLock(DTB_SCRIPT_OBJ* obj);
// The cached page, read and cached first when needed; 2541 for a page the object lacks.
[[nodiscard]] uint32_t PrvDtb_GetPropertyPage(DTB_SCRIPT_OBJ* obj, uint32_t pageId, uint32_t size,
                                              DTB_SCRIPT_PAGE** page);
// The page taken for change: the object locked, 2542 for a read-only page, marked modified.
[[nodiscard]] uint32_t PrvDtb_UpdatePropertyPage(DTB_SCRIPT_OBJ* obj, uint32_t pageId,
                                                 uint32_t size, DTB_SCRIPT_PAGE** page);
// Empties the page cache.
void PrvDtb_FreePages(DTB_SCRIPT_OBJ* obj);
// The device options page between its stored form (a list of option ids) and the bits form the
// cache holds.
[[nodiscard]] uint32_t PrvDtb_OptionsToBits(uint8_t* page);
[[nodiscard]] uint32_t PrvDtb_OptionsToList(SVC_HANDLE view, const uint8_t* page, uint8_t* stored);

// Class handler commands 3 and 4 of "dtbObj".
[[nodiscard]] uint32_t PrvDtb_ObjGetProperty(DTB_SCRIPT_OBJ* obj, _tagVariant* variants);
[[nodiscard]] uint32_t PrvDtb_ObjPutProperty(DTB_SCRIPT_OBJ* obj, _tagVariant* variants);
// The property members of "dtbObj", ended by an entry without a name.
_tagSCR_MEMBER* PrvDtb_ObjPropertyMembers(void);
