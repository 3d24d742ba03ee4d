// Internal side of the script class "dtbObj": the object's record, its state flags and its
// cache of property pages, shared by the object members and the property access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbcxscr_int.h"
#include "dtb/records.h"
#include "scr/hostcall.h"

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

// Members of "dtbObj" that the classes built on it offer as their own.
[[nodiscard]] uint32_t PrvDtb_ObjUse(_tagSCR_CONTEXT* context, _tagVariant* variants);
[[nodiscard]] uint32_t PrvDtb_ObjUpdate(_tagSCR_CONTEXT* context, _tagVariant* variants);
[[nodiscard]] uint32_t PrvDtb_ObjDelete(_tagSCR_CONTEXT* context, _tagVariant* variants);
[[nodiscard]] uint32_t PrvDtb_ObjRun(_tagSCR_CONTEXT* context, _tagVariant* variants);
[[nodiscard]] uint32_t PrvDtb_ObjStop(_tagSCR_CONTEXT* context, _tagVariant* variants);
// Adds an object of the class at the catalog path (parent from the path, name its last
// component) and makes it current.
[[nodiscard]] uint32_t PrvDtb_ObjCreate(DTB_SCRIPT_OBJ* obj, const char* path, uint32_t classId);
// Makes the child of that class at the catalog path current.
[[nodiscard]] uint32_t PrvDtb_ObjGetChild(DTB_SCRIPT_OBJ* obj, const char* path, uint32_t classId);
// The object at the catalog path, its last component included.
[[nodiscard]] uint32_t PrvDtb_ObjMapPath(DTB_SCRIPT_OBJ* obj, const char* path, SVC_GUID* id);
// The catalog class whose display name equals the text without regard to case; 1002 if none.
[[nodiscard]] uint32_t PrvDtb_ClassByName(const char* name, uint32_t* classId);

// A row of a property table: the property's id, its page (0: the object record, or with
// `instance` the instance record) and the page's size, the field's kind and offset, the value
// map of a mapped field, and whether scripts may only read it.
struct DTB_PROP_ROW {
  uint32_t id;
  uint32_t page;
  uint32_t size;
  bool instance;
  uint32_t kind;
  uint32_t offset;
  const SCR_VALUE_MAP* map;
  bool readOnly;
};

// Field kinds; any other kind is a text field of that many bytes, terminator included.
enum : uint32_t {
  DTB_PROP_HINT = 0xFFFB,       // a passphrase hint scrambled in 384 bytes, read back plain
  DTB_PROP_SCRAMBLED = 0xFFFC,  // a secret scrambled in 128 bytes, never read back
  DTB_PROP_NUMBER = 0xFFFD,
  DTB_PROP_ID = 0xFFFE,
  DTB_PROP_MAPPED = 0xFFFF,
  DTB_PROP_HINT_BYTES = 384,
  DTB_SCRAMBLED_MAX_BYTES = 512,  // the largest scrambled field of any page
};

struct DTB_PROP_TABLE {
  const DTB_PROP_ROW* rows;
  uint32_t count;
};

constexpr uint32_t PrvDtb_FieldBytes(uint32_t kind) {
  switch (kind) {
    case DTB_PROP_HINT:
      return DTB_PROP_HINT_BYTES;
    case DTB_PROP_SCRAMBLED:
      return 128;
    case DTB_PROP_NUMBER:
    case DTB_PROP_MAPPED:
      return 4;
    case DTB_PROP_ID:
      return 16;
    default:
      return kind;
  }
}

// Every row's field lies inside its page, and exactly the mapped rows have a map.
template <size_t N>
constexpr bool PrvDtb_EveryFieldInsideItsPage(const DTB_PROP_ROW (&rows)[N]) {
  for (const DTB_PROP_ROW& row : rows) {
    if (row.offset + PrvDtb_FieldBytes(row.kind) > row.size) return false;
    if ((row.kind == DTB_PROP_MAPPED) != (row.map != nullptr)) return false;
  }
  return true;
}

// Class handler commands 3 and 4 through a property table: 2541 for an id not in it.
[[nodiscard]] uint32_t PrvDtb_GetRowProperty(DTB_SCRIPT_OBJ* obj, const DTB_PROP_TABLE& table,
                                             _tagVariant* variants);
[[nodiscard]] uint32_t PrvDtb_PutRowProperty(DTB_SCRIPT_OBJ* obj, const DTB_PROP_TABLE& table,
                                             _tagVariant* variants);

// A secret in the scrambled text form of a field of `size` bytes (at most 512): 36 when its
// scrambled form would not fit whole, and nothing is written. The plain copies are wiped.
[[nodiscard]] uint32_t PrvDtb_ScrambledFits(const char* text, uint32_t size);
[[nodiscard]] uint32_t PrvDtb_PutScrambled(uint8_t* field, uint32_t size, const char* text);
// The plain text of a scrambled field of `size` bytes, whatever the field holds: at most
// size / 2 bytes and the terminator into `text`.
void PrvDtb_GetScrambled(const uint8_t* field, uint32_t size, char* text);

// Encryption settings as scripts name them; reading gives the first name of a value.
constexpr SCR_VALUE_MAP DtbPrpEncryptionMode[] = {
    {0x0, "none"}, {0x0, "off"},      {0xFF, "automatic"}, {0xFF, "auto"}, {0x2, "hardware"},
    {0x2, "hard"}, {0x1, "software"}, {0x1, "soft"},       {0, nullptr}};
constexpr SCR_VALUE_MAP DtbPrpEncryptionAlgo[] = {
    {0x0, "off"},           {0x80000002, "low"},  {0x80000002, "des56"},  {0x80000003, "medium"},
    {0x80000003, "aes128"}, {0x80000004, "high"}, {0x80000004, "aes256"}, {0, nullptr}};

// The catalog path of argument 0 resolved to its object, and the page taken for change.
[[nodiscard]] uint32_t PrvDtb_PathAndPage(_tagSCR_CONTEXT* context, DTB_SCRIPT_OBJ* obj,
                                          uint32_t pageId, uint32_t size, SVC_GUID* id,
                                          DTB_SCRIPT_PAGE** page);
// Stores the object at the catalog path of argument 0 as the id at the page's offset.
[[nodiscard]] uint32_t PrvDtb_SetPathId(_tagSCR_CONTEXT* context, DTB_SCRIPT_OBJ* obj,
                                        uint32_t pageId, uint32_t size, uint32_t offset);

// The property table of "dtbObj".
const DTB_PROP_TABLE& PrvDtb_ObjPropertyTable(void);
// The class handler of "dtbObj" and the classes built on it: construct starts on the fixed
// object, destruct leaves the catalog object and drops the connection, properties go through
// the table.
[[nodiscard]] uint32_t PrvDtb_ObjClassCommand(_tagSCR_CONTEXT* context, uint32_t command,
                                              _tagVariant* variants, uint32_t fixedId,
                                              const DTB_PROP_TABLE& table);
// The job settings members of "dtbObj", ended by an entry without a name.
const _tagSCR_MEMBER* PrvDtb_JobMembers(void);
// The property members of "dtbObj", ended by an entry without a name.
_tagSCR_MEMBER* PrvDtb_ObjPropertyMembers(void);
