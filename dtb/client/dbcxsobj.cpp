// The script class "dtbObj" and its constants module "dtb": a script's hold on one catalog
// object at a time, positioned by path, id or class and name, with its record and pages cached,
// changed under the catalog's lock and written back by "updateObject".
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "dbcxsobj_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/clipboard.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/path.h"
#include "dtb/render.h"
#include "dtb/util.h"
#include "dtb/walk.h"
#include "scr/status.h"
#include "sup/bytes.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"

namespace {

// Keeps one catalog object current for a script and turns each script method into catalog calls on
// it. Positioning methods drop the old state with Reset, resolve a path with MapPath and load the
// record with Position. Changes need the catalog lock, which PrvDtb_ObjLock takes while discarding
// what was cached before it, and UpdateObject writes them and gives the lock back. The view comes
// from the connection set by "use", so nearly every method begins with PrvDtb_ObjView or
// NeedRecord. The PrvDtb_ functions at the end offer the same steps to code outside and register
// the class.
constexpr uint32_t kNameBytes = DTB_OBJECT_NAME_BYTES;
constexpr uint32_t kDisplayPathBytes = 4096;
constexpr uint32_t kDisplayPathFlags = 0x401;
constexpr uint32_t kClassIds = 4096;
// The instance text "{8-4-4-8:8}" takes 38 characters and a terminator, well inside this.
constexpr uint32_t kInstanceIdBytes = 64;
constexpr int32_t kSelectAll = -1;

// The trustee page is two parallel arrays: 100 ids of 16 bytes fill the first 1600 bytes, and 100
// values of 24 bytes fill the remaining 2400, which makes 4000. Entry i of one belongs to entry i
// of the other.
enum : uint32_t {
  FIXED_ROOT = 0,
  FIXED_LOGGED_HOME = 6,
  CLASS_USER = 0x271,
  CLASS_GROUP = 0x272,
  RUN_STATE_IDLE = 0,
  RUN_STATE_DONE = 4,
  TRUSTEE_PAGE_SECURITY = 0x22010107,
  TRUSTEE_PAGE_OTHER = 0x24010107,
  TRUSTEE_PAGE_BYTES = 4000,
  TRUSTEES = 100,
  TRUSTEE_ID_BYTES = 16,
  TRUSTEE_VALUES_OFFSET = 1600,
  TRUSTEE_VALUE_BYTES = 24,
};

// A word that may stand as the first component of a path, and the number of the fixed catalog
// object it leads to.
struct Placeholder {
  const char* text;
  uint32_t fixedId;
};

constexpr Placeholder kPlaceholders[] = {
    {"%root%", 0},
    {"%home%", 1},
    {"%network%", 2},
    {"%security%", 3},
    {"%template%", 4},
    {"%logged_user%", 5},
    {"%logged_home%", 6},
    {"%logged_gui_profile%", 7},
    {"%logged_chr_profile%", 8},
    {"%task%", 0xC},
};

// The engine passes the instance that a method or class command is called on in variant 0.
DTB_SCRIPT_OBJ* Self(_tagVariant* variants) {
  return static_cast<DTB_SCRIPT_OBJ*>(variants[0].value.pointer);
}

// Both slashes separate components, so "a\b" and "a/b" are the same path.
bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The part of the text between its blanks and tabs.
void Trim(const char** begin, const char** end) {
  while (*begin < *end && IsBlank(**begin)) ++*begin;
  while (*end > *begin && IsBlank((*end)[-1])) --*end;
}

// Unlock, close and release failures leave nothing to do: the object is left either way.
void Reset(DTB_SCRIPT_OBJ* obj) {
  SVC_HANDLE view = 0;
  // The calls need the view of the connection that the lock, handle and cursor were made on, so
  // Reset has to run before the connection is changed or dropped. Without a view only the local
  // state is cleared.
  if (PrvDtb_ObjView(obj, &view) == SVC_OK) {
    if (obj->locked) SUP_IGNORE_STATUS(EntUnlockObject(view, &obj->objectId));
    if (obj->opened) SUP_IGNORE_STATUS(EntCloseObject(view, obj->openHandle));
    if (obj->cursorValid) SUP_IGNORE_STATUS(EntReleaseCursor(view, obj->cursor));
  }
  // The object id and the connection are kept, so a relative path can still be resolved after a
  // Reset. Record changes and pages not yet written by updateObject are lost.
  obj->recordLoaded = 0;
  obj->recordModified = 0;
  obj->locked = 0;
  obj->opened = 0;
  obj->openHandle = 0;
  obj->cursorValid = 0;
  obj->cursor = 0;
  obj->instanceValid = 0;
  PrvDtb_FreePages(obj);
}

// The entry check of methods that work on the current object: it needs a connection with a view
// and a loaded record, and hands back the view. An object that is connected but not yet positioned
// gets DTB_STATUS_INVALID_OBJECT_ID.
uint32_t NeedRecord(const DTB_SCRIPT_OBJ* obj, SVC_HANDLE* view) {
  uint32_t status = PrvDtb_ObjView(obj, view);
  if (status != SVC_OK) return status;
  return obj->recordLoaded ? SVC_OK : uint32_t{DTB_STATUS_INVALID_OBJECT_ID};
}

// Opens the object for selection changes once and keeps the handle for later calls. The lock comes
// first because taking it runs Reset, which would close a handle opened before it.
uint32_t Open(DTB_SCRIPT_OBJ* obj, SVC_HANDLE view) {
  if (obj->opened) return SVC_OK;
  uint32_t status = PrvDtb_ObjLock(obj);
  if (status == SVC_OK) status = EntOpenObject(view, &obj->objectId, &obj->openHandle);
  if (status == SVC_OK) obj->opened = 1;
  return status;
}

// A failure to get the count is treated as no arguments, so optional arguments then take their
// defaults and methods that demand an exact count refuse the call.
uint32_t Count(_tagSCR_CONTEXT* context) {
  uint32_t count = 0;
  return SeGetNumberOfParameters(context, &count) == SVC_OK ? count : 0;
}

// A component or name of more than 255 bytes would be cut to another name: refused.
uint32_t CheckName(const char* begin, const char* end) {
  // Strictly less leaves one byte for the terminator in a buffer of kNameBytes.
  return static_cast<size_t>(end - begin) < kNameBytes ? SVC_OK : uint32_t{SVC_BAD_ARGUMENT};
}

// The whole component has to match, without regard to case: "%HOME%" is found and "%home%x" is
// not. `id` is left alone when nothing matches, and MapPath relies on that.
uint32_t PlaceholderId(const char* component, SVC_GUID* id) {
  for (const Placeholder& p : kPlaceholders) {
    if (strcasecmp(component, p.text) == 0) {
      *id = EntGetFixedObjectIdEx(p.fixedId);
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

// Resolves the path from the current object, or from the root after a leading separator; with
// `parentOnly` the last component is left unresolved.
uint32_t MapPath(DTB_SCRIPT_OBJ* obj, SVC_HANDLE view, const char* path, bool parentOnly,
                 SVC_GUID* result) {
  // The walk starts at the current object's id whether or not its record is loaded, so a fresh
  // object already resolves relative paths from the fixed object it was constructed with.
  SVC_GUID current = obj->objectId;
  SVC_GUID base{};
  bool hasBase = false;
  const char* p = path;
  const char* end = path + std::strlen(path);
  Trim(&p, &end);
  if (p < end && IsSeparator(*p)) {
    current = EntGetFixedObjectIdEx(FIXED_ROOT);
    base = current;
    hasBase = true;
    ++p;
    // A doubled leading separator counts as one, so "\\x" and "\x" both start at the root.
    if (p < end && IsSeparator(*p)) ++p;
  }
  uint32_t components = 0;
  while (p < end) {
    const char* from = p;
    while (p < end && !IsSeparator(*p)) ++p;
    const char* to = p;
    if (p < end) ++p;
    Trim(&from, &to);
    while (p < end && IsBlank(*p)) ++p;
    uint32_t status = CheckName(from, to);
    if (status != SVC_OK) return status;
    char component[kNameBytes];
    std::memcpy(component, from, static_cast<size_t>(to - from));
    component[to - from] = '\0';
    ++components;
    // Placeholders count only as the first component, also after a leading separator. A first
    // component that starts with "%" but is not in the table is looked up as an ordinary name.
    if (components == 1 && component[0] == '%' && PlaceholderId(component, &current) == SVC_OK) {
      base = current;
      hasBase = true;
      // This comes before the `parentOnly` test, so a path made of a placeholder alone resolves to
      // that object even when only the parent was asked for.
      continue;
    }
    // The last component is the one after which nothing is left: for "a\b\c" the walk ends with
    // "b" as the parent, and "c" need not exist.
    if (parentOnly && p == end) break;
    // Empty components, as in "a\\b" or after a closing separator, do not move the position.
    if (component[0] == '\0') continue;
    SVC_GUID child{};
    status = EntFindObject(view, &current, component, 0, &child);
    // After a leading separator, a first component that the root has no child for is passed over.
    // If there is no "X" under the root, "\X\Y" looks for "Y" in the root, and "\X" alone is the
    // root itself. A missing component further on, or in a relative path, fails with the lookup's
    // status.
    if (status == SVC_OK) {
      current = child;
    } else if (!(status == SVC_NOT_FOUND && components == 1 && hasBase &&
                 DtbSameObjectId(current, base))) {
      return status;
    }
  }
  *result = current;
  return SVC_OK;
}

// The text after the last separator of either kind.
const char* LastName(const char* path) {
  const char* name = path;
  // Without a separator the whole text is the name; "a\b/c" gives "c". The result points into the
  // path and lives only as long as it does.
  for (const char* p = path; *p != '\0'; ++p) {
    if (IsSeparator(*p)) name = p + 1;
  }
  return name;
}

// Goes through the ids from 0 up to 4095, skipping those without a class, and compares the name
// text ignoring case. If two classes share a name, the lower id wins.
uint32_t ClassByName(const char* name, uint32_t* classId) {
  for (uint32_t id = 0; id < kClassIds; ++id) {
    _tagDTBCLS* descriptor = nullptr;
    if (EntGetClass(id, &descriptor) != SVC_OK || descriptor == nullptr) continue;
    const char* text = SvcGetMessagePtr(descriptor->nameTextId);
    if (text != nullptr && strcasecmp(text, name) == 0) {
      *classId = id;
      return SVC_OK;
    }
  }
  return DTB_STATUS_NO_CLASS;
}

// The class of argument 1: a name, or with `byId` a number the catalog client knows.
uint32_t ClassArgument(_tagSCR_CONTEXT* context, bool byId, uint32_t* classId) {
  if (byId) {
    int32_t id = 0;
    uint32_t status = SeGetNumberParameter(context, 1, &id);
    if (status != SVC_OK) return status;
    _tagDTBCLS* descriptor = nullptr;
    // The lookup serves only to confirm that the id exists; the descriptor itself is not used, and
    // `classId` is set only when the lookup succeeds.
    status = EntGetClass(static_cast<uint32_t>(id), &descriptor);
    if (status == SVC_OK) *classId = static_cast<uint32_t>(id);
    return status;
  }
  const char* name = nullptr;
  uint32_t status = SeGetStringParameter(context, 1, &name);
  return status != SVC_OK ? status : ClassByName(name, classId);
}

// Makes an object current by reading its record. The id is taken over only after the read
// succeeded, so after a failure the object keeps its former id. Callers run Reset first, since
// nothing cached for the former object is dropped here.
uint32_t Position(DTB_SCRIPT_OBJ* obj, SVC_HANDLE view, const SVC_GUID& id) {
  uint32_t status = EntGetObject(view, &id, 0, &obj->record);
  if (status != SVC_OK) return status;
  obj->objectId = id;
  obj->recordLoaded = 1;
  return SVC_OK;
}

// Adds an object of the class at the path, its parent resolved from the path and its name the
// last component, and makes it the current object.
uint32_t CreateAt(DTB_SCRIPT_OBJ* obj, SVC_HANDLE view, const char* path, uint32_t classId) {
  const char* name = LastName(path);
  // The length is checked before anything is resolved, because the name is copied into the record
  // below together with its terminator.
  uint32_t status = CheckName(name, name + std::strlen(name));
  SVC_GUID parent{};
  if (status == SVC_OK) status = MapPath(obj, view, path, true, &parent);
  if (status != SVC_OK) return status;
  // Apart from name and class the new record is all zeros. The added object is then read back by
  // its new id, so the cached record is the catalog's and not this draft.
  _tagDTBOBJECT record{};
  std::memcpy(record.name, name, std::strlen(name) + 1);
  record.classId = classId;
  SVC_GUID made{};
  status = EntAddObject(view, &parent, 0, &record, &made);
  return status != SVC_OK ? status : Position(obj, view, made);
}

uint32_t Create(_tagSCR_CONTEXT* context, _tagVariant* variants, bool byId) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  if (status != SVC_OK) return status;
  const char* path = nullptr;
  status = SeGetStringParameter(context, 0, &path);
  if (status != SVC_OK) return status;
  // The path was fetched before this, so a bad first argument leaves the current object untouched.
  // A bad class argument is noticed only afterwards, when locks and unsaved changes are already
  // gone.
  Reset(obj);
  uint32_t classId = 0;
  status = ClassArgument(context, byId, &classId);
  return status != SVC_OK ? status : CreateAt(obj, view, path, classId);
}

uint32_t CreateByName(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return Create(context, variants, false);
}

uint32_t CreateById(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return Create(context, variants, true);
}

uint32_t GetObject(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  if (status != SVC_OK) return status;
  // Reset comes before the argument is read, so even a failed getObject gives up the lock and
  // unsaved changes. The object then has its former id but no loaded record.
  Reset(obj);
  const char* path = nullptr;
  status = SeGetStringParameter(context, 0, &path);
  if (status != SVC_OK) return status;
  SVC_GUID id{};
  // Text that begins with "{" after leading blanks is parsed as an object id; anything else is a
  // path.
  const char* first = path;
  while (IsBlank(*first)) ++first;
  status = *first == '{' ? SvcParseGuid(first, &id) : MapPath(obj, view, path, false, &id);
  return status != SVC_OK ? status : Position(obj, view, id);
}

// The child of the parent with that class and a name equal without regard to case.
uint32_t FindChild(SVC_HANDLE view, const SVC_GUID& parent, uint32_t classId, const char* name,
                   SVC_GUID* found) {
  // The search uses a cursor of its own and releases it whether or not the child was found,
  // leaving the object's cursor for findFirstChild out of it.
  uint64_t cursor = 0;
  uint32_t status = EntAllocateCursor(view, &cursor);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT child{};
  status = EntGetFirstChildObjectEx(view, cursor, &parent, 0, &child);
  // The loop ends on a match or on the first failing status. Running out of children is such a
  // status, and it is returned to the caller as it is.
  while (status == SVC_OK && !(child.classId == classId && strcasecmp(child.name, name) == 0)) {
    status = EntGetNextChildObjectEx(view, cursor, 0, &child);
  }
  if (status == SVC_OK) *found = child.objectId;
  SUP_IGNORE_STATUS(EntReleaseCursor(view, cursor));
  return status;
}

// Makes the child of that class named by the path's last component the current object.
uint32_t GetChildAt(DTB_SCRIPT_OBJ* obj, SVC_HANDLE view, const char* path, uint32_t classId) {
  // Names may repeat among children of different classes, so the last component is not resolved by
  // MapPath but matched together with the class among the parent's children.
  SVC_GUID parent{};
  uint32_t status = MapPath(obj, view, path, true, &parent);
  SVC_GUID id{};
  if (status == SVC_OK) status = FindChild(view, parent, classId, LastName(path), &id);
  return status != SVC_OK ? status : Position(obj, view, id);
}

// Shared by the two lookups by class; `byId` only selects how argument 1 is read. As in getObject,
// the old state is dropped before the arguments are looked at.
uint32_t GetByClass(_tagSCR_CONTEXT* context, _tagVariant* variants, bool byId) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  if (status != SVC_OK) return status;
  Reset(obj);
  const char* path = nullptr;
  status = SeGetStringParameter(context, 0, &path);
  if (status != SVC_OK) return status;
  uint32_t classId = 0;
  status = ClassArgument(context, byId, &classId);
  return status != SVC_OK ? status : GetChildAt(obj, view, path, classId);
}

uint32_t GetByClassName(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return GetByClass(context, variants, false);
}

uint32_t GetByClassId(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return GetByClass(context, variants, true);
}

uint32_t OptionsPageToList(SVC_HANDLE view, DTB_SCRIPT_PAGE* page, uint8_t* stored) {
  return PrvDtb_OptionsToList(view, page->Data(), stored);
}

// Writes one cached page to the catalog. The device options page is kept in memory in another form
// than in the catalog, so it is converted into a zeroed buffer and written with that buffer's size
// instead of the page's.
uint32_t PutPage(SVC_HANDLE view, const SVC_GUID& id, DTB_SCRIPT_PAGE* page) {
  if (page->id != DTB_DEVICE_OPTIONS_PAGE) {
    return EntPutProperty(view, &id, page->id, page->size, 0, page->Data());
  }
  uint8_t stored[sizeof(_tagDTBPRP_DEV_OPTIONS)] = {};
  uint32_t status = OptionsPageToList(view, page, stored);
  return status != SVC_OK ? status : EntPutProperty(view, &id, page->id, sizeof stored, 0, stored);
}

// Writes in a fixed order: the opened object's selections, the record, the changed pages, and last
// the unlock. The first failure stops it with the lock still held and the marks still set on what
// was not written, so a repeated call skips the record and pages already stored.
uint32_t UpdateObject(_tagSCR_CONTEXT*, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = NeedRecord(obj, &view);
  if (status != SVC_OK) return status;
  // Changes are made only under the lock, so without it there is nothing of this object's to
  // write, and the script learns that it has no lock.
  if (!obj->locked) return DTB_STATUS_NOT_LOCK_OWNER;
  if (obj->opened) {
    status = EntSaveObject(obj->openHandle);
    if (status != SVC_OK) return status;
  }
  if (obj->recordModified) {
    status = EntUpdateObject(view, &obj->objectId, 0, &obj->record);
    if (status != SVC_OK) return status;
    obj->recordModified = 0;
  }
  for (DTB_SCRIPT_PAGE* page = obj->pages; page != nullptr; page = page->next) {
    if (!page->modified) continue;
    status = PutPage(view, obj->objectId, page);
    if (status != SVC_OK) return status;
    page->modified = 0;
  }
  // The lock is given up only after everything is written. The record and pages stay cached for
  // reading, and the next change has to take the lock again, which reloads them.
  status = EntUnlockObject(view, &obj->objectId);
  if (status == SVC_OK) obj->locked = 0;
  return status;
}

using Control = uint32_t (*)(SVC_HANDLE, const SVC_GUID*);

// Runs a catalog call that needs just the view and the id. The calls go straight to the catalog
// and do not take the lock or touch cached changes.
uint32_t ControlCurrent(_tagVariant* variants, Control control) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = NeedRecord(obj, &view);
  return status != SVC_OK ? status : control(view, &obj->objectId);
}

// Makes a separate member function for each catalog call, because the member table needs plain
// functions with the engine's signature and offers no place for an extra argument.
template <Control control>
uint32_t ControlMember(_tagSCR_CONTEXT*, _tagVariant* variants) {
  return ControlCurrent(variants, control);
}

// Gives EntDeleteObject, which takes a third argument, the two-argument form that ControlMember
// expects.
uint32_t DeleteCurrent(SVC_HANDLE view, const SVC_GUID* id) {
  return EntDeleteObject(view, id, 0);
}

uint32_t RenameObject(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = NeedRecord(obj, &view);
  const char* name = nullptr;
  if (status == SVC_OK) status = SeGetStringParameter(context, 0, &name);
  if (status == SVC_OK) status = CheckName(name, name + std::strlen(name));
  if (status == SVC_OK) status = EntRenameObject(view, &obj->objectId, 0, name);
  // Renaming takes effect in the catalog at once. The cached record gets the new name too, since
  // updateObject writes the whole record and would otherwise put the old name back.
  if (status == SVC_OK) std::memcpy(obj->record.name, name, std::strlen(name) + 1);
  return status;
}

uint32_t IsRunning(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = NeedRecord(obj, &view);
  // The record is read again on each call, because the state changes while the script waits.
  // States 0 and 4 give 0, all others give 1: a script polling a job sees 1 until the state
  // becomes 4.
  if (status == SVC_OK) status = EntGetObject(view, &obj->objectId, 0, &obj->record);
  if (status != SVC_OK) return status;
  const uint32_t state = obj->record.otherInfo[0];
  return SeSetNumberResult(context, state != RUN_STATE_IDLE && state != RUN_STATE_DONE ? 1 : 0);
}

// Resolves a string argument as a path relative to the current object, down to its last component.
uint32_t PathArgument(_tagSCR_CONTEXT* context, DTB_SCRIPT_OBJ* obj, SVC_HANDLE view,
                      uint32_t index, SVC_GUID* id) {
  const char* path = nullptr;
  uint32_t status = SeGetStringParameter(context, index, &path);
  return status != SVC_OK ? status : MapPath(obj, view, path, false, id);
}

uint32_t Select(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  SVC_GUID target{};
  if (status == SVC_OK) status = PathArgument(context, obj, view, 0, &target);
  // Without a second argument the value is -1, which reaches the catalog as 0xFFFFFFFF.
  int32_t value = kSelectAll;
  if (status == SVC_OK && Count(context) > 1) status = SeGetNumberParameter(context, 1, &value);
  // The target is resolved first, so a wrong path does not take a lock. The selection belongs to
  // the opened handle and is stored when updateObject saves it.
  if (status == SVC_OK) status = Open(obj, view);
  if (status == SVC_OK)
    status = EntSelectObject(obj->openHandle, &target, static_cast<uint32_t>(value));
  return status;
}

// The counterpart of Select with the same steps; it too opens and locks the object if that has not
// been done yet.
uint32_t Deselect(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  SVC_GUID target{};
  if (status == SVC_OK) status = PathArgument(context, obj, view, 0, &target);
  if (status == SVC_OK) status = Open(obj, view);
  if (status == SVC_OK) status = EntDeselectObject(obj->openHandle, &target);
  return status;
}

uint32_t Move(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  SVC_GUID a{};
  SVC_GUID b{};
  if (status == SVC_OK) status = PathArgument(context, obj, view, 0, &a);
  if (status == SVC_OK) status = PathArgument(context, obj, view, 1, &b);
  if (status == SVC_OK) status = Open(obj, view);
  // The move goes through the connection's view; the opened object's view selects.
  if (status == SVC_OK) status = EntMoveObject(view, &b, &a, 0);
  return status;
}

// Yields the child's name and, by reference, its class; the end of the children yields the
// empty text and class 0 with status 0.
uint32_t YieldChild(_tagSCR_CONTEXT* context, DTB_SCRIPT_OBJ* obj, SVC_HANDLE view, uint32_t status,
                    const _tagDTBOBJECT& child) {
  // Kept apart because `status` is used again below for the script calls.
  const bool end = status == SVC_NOT_FOUND;
  if (status != SVC_OK) {
    // The cursor is released at the end of the children and on an error, so a loop that runs to
    // the empty text leaves nothing behind. After that findNextChild is refused until
    // findFirstChild starts anew.
    SUP_IGNORE_STATUS(EntReleaseCursor(view, obj->cursor));
    obj->cursorValid = 0;
    if (!end) return status;
  }
  // The class is handed out through the second argument only if the script passed one. At the end
  // it is 0, matching the empty name.
  if (Count(context) > 1) {
    status = SeSetNumberParameter(context, 1, end ? 0 : static_cast<int32_t>(child.classId));
    if (status != SVC_OK) return status;
  }
  return SeSetStringResult(context, end ? "" : child.name);
}

uint32_t Filter(_tagSCR_CONTEXT* context, int32_t* filter) {
  *filter = 0;
  // The filter is optional and defaults to 0; it goes to the catalog unchanged.
  return Count(context) > 0 ? SeGetNumberParameter(context, 0, filter) : SVC_OK;
}

uint32_t FindFirstChild(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = NeedRecord(obj, &view);
  int32_t filter = 0;
  if (status == SVC_OK) status = Filter(context, &filter);
  // A cursor still open from an earlier enumeration is used again, so calling findFirstChild twice
  // starts over without allocating a second one.
  if (status == SVC_OK && !obj->cursorValid) {
    status = EntAllocateCursor(view, &obj->cursor);
    if (status == SVC_OK) obj->cursorValid = 1;
  }
  if (status != SVC_OK) return status;
  _tagDTBOBJECT child{};
  status = EntGetFirstChildObjectEx(view, obj->cursor, &obj->objectId,
                                    static_cast<uint32_t>(filter), &child);
  return YieldChild(context, obj, view, status, child);
}

uint32_t FindNextChild(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = NeedRecord(obj, &view);
  if (status != SVC_OK) return status;
  // No cursor means that findFirstChild was not called, that the children ran out, or that a Reset
  // came in between, for instance because a change during the loop took the lock.
  if (!obj->cursorValid) return SVC_NOT_HANDLED;
  int32_t filter = 0;
  status = Filter(context, &filter);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT child{};
  status = EntGetNextChildObjectEx(view, obj->cursor, static_cast<uint32_t>(filter), &child);
  return YieldChild(context, obj, view, status, child);
}

uint32_t GetPath(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  SVC_GUID id = obj->objectId;
  uint32_t status = SVC_OK;
  // With an argument the text is an object id and the current object plays no part, so only a
  // connection is needed. Without one the current object must have its record loaded.
  if (Count(context) > 0) {
    status = PrvDtb_ObjView(obj, &view);
    const char* text = nullptr;
    if (status == SVC_OK) status = SeGetStringParameter(context, 0, &text);
    if (status == SVC_OK) status = SvcParseGuid(text, &id);
  } else {
    status = NeedRecord(obj, &view);
  }
  char* buffer = nullptr;
  if (status == SVC_OK) status = SeGetStringResultBuffer(context, kDisplayPathBytes, &buffer);
  if (status != SVC_OK) return status;
  // The buffer belongs to the script result, so it is made an empty text before the catalog call,
  // which may fail before it writes anything.
  buffer[0] = '\0';
  return EntGetDisplayPathExEx(view, &id, 0, kDisplayPathFlags, kDisplayPathBytes, buffer);
}

uint32_t YieldInstance(_tagSCR_CONTEXT* context, DTB_SCRIPT_OBJ* obj, uint32_t status) {
  // The mark lets instanceNext go on only from an instance that was really read. The end of the
  // instances clears it and yields the empty text with success.
  obj->instanceValid = status == SVC_OK ? 1 : 0;
  if (status == SVC_NOT_FOUND) return SeSetStringResult(context, "");
  if (status != SVC_OK) return status;
  const uint32_t* w = obj->instance.instanceId.data;
  char text[kInstanceIdBytes];
  // The second word is printed as two halves, low one first: 0x11D2ABCD appears as "ABCD-11D2".
  // The other words are printed whole, with eight digits.
  std::snprintf(text, sizeof text, "{%8.8X-%4.4X-%4.4X-%8.8X:%8.8X}", w[0], w[1] & 0xFFFFu,
                w[1] >> 16, w[2], w[3]);
  return SeSetStringResult(context, text);
}

uint32_t InstanceFirst(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = NeedRecord(obj, &view);
  if (status != SVC_OK) return status;
  // The position is moved by the catalog calls and carried in the object between them; 0 starts
  // from the beginning.
  obj->instancePosition = 0;
  status = EntGetFirstInstance(view, &obj->objectId, &obj->instancePosition, &obj->instance);
  return YieldInstance(context, obj, status);
}

uint32_t InstanceNext(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = NeedRecord(obj, &view);
  if (status != SVC_OK) return status;
  // Refuses a call before instanceFirst and one after the end or an error, where the position and
  // the last instance no longer belong together.
  if (obj->instancePosition == 0 || !obj->instanceValid) return DTB_STATUS_INVALID_OBJECT_ID;
  status = EntGetNextInstance(view, &obj->objectId, &obj->instancePosition, &obj->instance);
  return YieldInstance(context, obj, status);
}

// The trustee page of the current object, taken for change, and the trustee's path resolved.
uint32_t TrusteePage(_tagSCR_CONTEXT* context, DTB_SCRIPT_OBJ* obj, SVC_GUID* trustee,
                     DTB_SCRIPT_PAGE** page) {
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  if (status == SVC_OK) status = PathArgument(context, obj, view, 0, trustee);
  if (status == SVC_OK) status = PrvDtb_ObjLock(obj);
  if (status != SVC_OK) return status;
  // The class is read after the lock, because taking the lock is what loads the record. Users and
  // groups keep their trustees on a different page from other classes.
  const uint32_t classId = obj->record.classId;
  const uint32_t pageId =
      classId == CLASS_USER || classId == CLASS_GROUP ? TRUSTEE_PAGE_SECURITY : TRUSTEE_PAGE_OTHER;
  return PrvDtb_UpdatePropertyPage(obj, pageId, TRUSTEE_PAGE_BYTES, page);
}

// Returns the index of the trustee among the 100 ids, or -1. The page has no count of used
// entries, so each place is compared until one matches.
int32_t TrusteeEntry(const uint8_t* data, const SVC_GUID& trustee) {
  for (uint32_t i = 0; i < TRUSTEES; ++i) {
    if (DtbSameObjectId(DtbGetObjectId(data + i * TRUSTEE_ID_BYTES), trustee))
      return static_cast<int32_t>(i);
  }
  return -1;
}

// For entry 3 the value lies at 1600 + 3 * 24 = 1672. It is cleared first, then the type goes to
// its first 4 bytes and the rights to byte 8, so the bytes between and after them are zero.
void PutTrusteeValue(uint8_t* data, uint32_t entry, uint32_t rights) {
  uint8_t* value = data + TRUSTEE_VALUES_OFFSET + entry * TRUSTEE_VALUE_BYTES;
  std::memset(value, 0, TRUSTEE_VALUE_BYTES);
  bytes::PutU32(value, SVC_VT_NUMBER);
  bytes::PutU32(value + 8, rights);
}

uint32_t AddToPermsList(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  // The member table admits 0 to 2 arguments, so the exact count is enforced here.
  if (Count(context) != 2) return SCR_BAD_ADDRESS;
  DTB_SCRIPT_OBJ* obj = Self(variants);
  int32_t rights = 0;
  uint32_t status = SeGetNumberParameter(context, 1, &rights);
  SVC_GUID trustee{};
  DTB_SCRIPT_PAGE* page = nullptr;
  if (status == SVC_OK) status = TrusteePage(context, obj, &trustee, &page);
  if (status != SVC_OK) return status;
  uint8_t* data = page->Data();
  int32_t entry = TrusteeEntry(data, trustee);
  // A trustee already listed keeps its place and only gets new rights. Otherwise the first place
  // whose id fails the check is taken as free, and with all 100 places in use the call ends with
  // SVC_NOT_FOUND.
  for (uint32_t i = 0; entry < 0 && i < TRUSTEES; ++i) {
    const SVC_GUID id = DtbGetObjectId(data + i * TRUSTEE_ID_BYTES);
    if (EntCheckObjectId(&id) != SVC_OK) entry = static_cast<int32_t>(i);
  }
  if (entry < 0) return SVC_NOT_FOUND;
  DtbPutObjectId(data + entry * TRUSTEE_ID_BYTES, trustee);
  PutTrusteeValue(data, static_cast<uint32_t>(entry), static_cast<uint32_t>(rights));
  return SVC_OK;
}

uint32_t RemoveFromPermsList(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  if (Count(context) != 1) return SCR_BAD_ADDRESS;
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_GUID trustee{};
  DTB_SCRIPT_PAGE* page = nullptr;
  uint32_t status = TrusteePage(context, obj, &trustee, &page);
  if (status != SVC_OK) return status;
  uint8_t* data = page->Data();
  const int32_t entry = TrusteeEntry(data, trustee);
  if (entry < 0) return SVC_NOT_FOUND;
  // The place gets an invalidated id and rights of 0 instead of being closed up, so the entries
  // after it keep their index and their values stay matched to their ids.
  SVC_GUID none{};
  SUP_IGNORE_STATUS(EntInvalidateObjectId(&none));
  DtbPutObjectId(data + entry * TRUSTEE_ID_BYTES, none);
  PutTrusteeValue(data, static_cast<uint32_t>(entry), 0);
  return SVC_OK;
}

uint32_t ChangePassword(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  if (Count(context) != 2) return SCR_BAD_ADDRESS;
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = NeedRecord(obj, &view);
  if (status != SVC_OK) return status;
  // Only a user object has a password to change. The call goes to the catalog directly, so neither
  // the lock nor updateObject is involved.
  if (obj->record.classId != CLASS_USER) return DTB_STATUS_NO_CLASS;
  const char* oldPassword = nullptr;
  const char* newPassword = nullptr;
  status = SeGetStringParameter(context, 0, &oldPassword);
  if (status == SVC_OK) status = SeGetStringParameter(context, 1, &newPassword);
  return status != SVC_OK ? status
                          : EntChangePassword(view, &obj->objectId, oldPassword, newPassword);
}

uint32_t Use(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  _tagSCR_OBJECT* connection = nullptr;
  if (Count(context) > 0) {
    uint32_t status = SeGetObjectParameter(context, 0, &connection);
    if (status != SVC_OK) return status;
    if (PrvDtb_AsConn(connection) == nullptr) return SCR_BAD_ADDRESS;
    // The new connection is referenced before the old one is let go. When a script passes the
    // connection already in use, its count therefore cannot drop to zero in between.
    SUP_IGNORE_STATUS(SeAddObjectReference(context, connection));
  }
  if (obj->connection != nullptr) {
    // Must come while the old connection is still set, as the unlock, close and cursor release go
    // through its view. A call without arguments ends here with no connection at all.
    Reset(obj);
    SUP_IGNORE_STATUS(SeRemoveObjectReference(context, obj->connection));
  }
  obj->connection = connection;
  return SVC_OK;
}

// Supplies what is specific to "dtbObj", the fixed object it starts on and its property table; the
// commands themselves are carried out by PrvDtb_ObjClassCommand.
uint32_t ObjClass(_tagSCR_CONTEXT* context, uint32_t command, _tagVariant* variants) {
  return PrvDtb_ObjClassCommand(context, command, variants, FIXED_LOGGED_HOME,
                                PrvDtb_ObjPropertyTable());
}

using namespace dtb_members;

// The two numbers after the argument types are the least and the greatest argument count. The
// permission and password methods admit fewer than they need and check the count themselves, which
// gives the script SCR_BAD_ADDRESS.
constexpr _tagSCR_MEMBER kObjectMembers[] = {
    SeClassMethod("use", kErr, SeArguments(O), 0, 1, Use),
    SeClassMethod("createObject", kErr, SeArguments(S, S), 2, 2, CreateByName),
    SeClassMethod("createObjectByClassName", kErr, SeArguments(S, S), 2, 2, CreateByName),
    SeClassMethod("createObjectByClassId", kErr, SeArguments(S, N), 2, 2, CreateById),
    SeClassMethod("getObject", kErr, SeArguments(S, S), 1, 2, GetObject),
    SeClassMethod("getObjectByClassName", kErr, SeArguments(S, S), 2, 2, GetByClassName),
    SeClassMethod("getObjectByClassId", kErr, SeArguments(S, N), 2, 2, GetByClassId),
    SeClassMethod("updateObject", kErr, 0, 0, 0, UpdateObject),
    SeClassMethod("runObject", kErr, 0, 0, 0, ControlMember<EntRunObject>),
    SeClassMethod("stopObject", kErr, 0, 0, 0, ControlMember<EntStopObject>),
    SeClassMethod("deleteObject", kErr, 0, 0, 0, ControlMember<DeleteCurrent>),
    SeClassMethod("pauseObject", kErr, 0, 0, 0, ControlMember<EntPauseObject>),
    SeClassMethod("continueObject", kErr, 0, 0, 0, ControlMember<EntContinueObject>),
    SeClassMethod("pauseObjectSchedule", kErr, 0, 0, 0, ControlMember<EntPauseObjectSchedule>),
    SeClassMethod("continueObjectSchedule", kErr, 0, 0, 0,
                  ControlMember<EntContinueObjectSchedule>),
    SeClassMethod("renameObject", kErr, SeArguments(S), 1, 1, RenameObject),
    SeClassMethod("isRunning", kNum, 0, 0, 0, IsRunning),
    SeClassMethod("select", kErr, SeArguments(S, N), 1, 2, Select),
    SeClassMethod("deselect", kErr, SeArguments(S), 1, 1, Deselect),
    SeClassMethod("move", kErr, SeArguments(S, S), 2, 2, Move),
    SeClassMethod("findFirstChild", kStr, SeArguments(N, N), 0, 2, FindFirstChild),
    SeClassMethod("findNextChild", kStr, SeArguments(N, N), 0, 2, FindNextChild),
    SeClassMethod("getPath", kStr, SeArguments(S), 0, 1, GetPath),
    SeClassMethod("instanceFirst", kStr, 0, 0, 0, InstanceFirst),
    SeClassMethod("instanceNext", kStr, 0, 0, 0, InstanceNext),
    SeClassMethod("addToPermsList", kErr, SeArguments(S, N), 0, 2, AddToPermsList),
    SeClassMethod("removeFromPermsList", kErr, SeArguments(S), 0, 1, RemoveFromPermsList),
    SeClassMethod("changePassword", kErr, SeArguments(S, S), 0, 2, ChangePassword),
};
constexpr uint32_t kObjectMemberCount = sizeof kObjectMembers / sizeof kObjectMembers[0];
// The 224 extra places have to hold the job members, the property members and the closing empty
// entry. BuildMemberTable fails with SVC_NO_MEMORY when they do not fit.
constexpr uint32_t kMemberRoom = kObjectMemberCount + 224;

// The object members, the job settings members and the property members, made into one table
// at registration.
_tagSCR_MEMBER g_objMembers[kMemberRoom];
// The address of this structure identifies the class: PrvDtb_AsObj compares against it, so there
// must be just one.
_tagSCR_CLASS g_objClass = {{}, "dtbObj", ObjClass, nullptr, {}};

// The module holds only constants and has no state for a run, so the first use and the end of a
// run are accepted with nothing to do.
uint32_t DtbSession(_tagSCR_CONTEXT*, uint32_t command, void*) {
  return command == SCR_SESSION_FIRST_USE || command == SCR_SESSION_END_OF_RUN
             ? SVC_OK
             : uint32_t{SVC_NOT_HANDLED};
}

_tagSCR_MODULE g_dtbModule = {{}, "dtb", DtbSession, nullptr, 0};

// Days, months, flags and rights are single bits that scripts combine: workWeek 0x3E is monday 0x2
// to friday 0x20, and allWeek 0x7F adds saturday and sunday. Several names share a value on
// purpose of the table, such as minutes and minutely, so a value does not lead back to one name.
// The empty entry ends the list.
_tagSCR_MEMBER g_dtbConstants[] = {
    // Days.
    SeNumberConstant("sunday", 0x1),
    SeNumberConstant("monday", 0x2),
    SeNumberConstant("tuesday", 0x4),
    SeNumberConstant("wednesday", 0x8),
    SeNumberConstant("thursday", 0x10),
    SeNumberConstant("friday", 0x20),
    SeNumberConstant("saturday", 0x40),
    SeNumberConstant("allDays", 0x7FFFFFFF),
    SeNumberConstant("workWeek", 0x3E),
    SeNumberConstant("allWeek", 0x7F),
    SeNumberConstant("QM_SUNDAY", 0x1),
    SeNumberConstant("QM_MONDAY", 0x2),
    SeNumberConstant("QM_TUESDAY", 0x4),
    SeNumberConstant("QM_WEDNESDAY", 0x8),
    SeNumberConstant("QM_THURSDAY", 0x10),
    SeNumberConstant("QM_FRIDAY", 0x20),
    SeNumberConstant("QM_SATURDAY", 0x40),
    // Months.
    SeNumberConstant("january", 0x1),
    SeNumberConstant("february", 0x2),
    SeNumberConstant("march", 0x4),
    SeNumberConstant("april", 0x8),
    SeNumberConstant("may", 0x10),
    SeNumberConstant("june", 0x20),
    SeNumberConstant("july", 0x40),
    SeNumberConstant("august", 0x80),
    SeNumberConstant("september", 0x100),
    SeNumberConstant("october", 0x200),
    SeNumberConstant("november", 0x400),
    SeNumberConstant("december", 0x800),
    // Intervals and rotation set groups.
    SeNumberConstant("minutes", 1),
    SeNumberConstant("minutely", 1),
    SeNumberConstant("hourly", 2),
    SeNumberConstant("daily", 3),
    SeNumberConstant("weekly", 4),
    SeNumberConstant("monthly", 5),
    SeNumberConstant("yearly", 6),
    // Object flags.
    SeNumberConstant("OF_NO_RENAME", 0x2),
    SeNumberConstant("OF_NO_COPY", 0x4),
    SeNumberConstant("OF_NO_DELETE", 0x8),
    SeNumberConstant("OF_READONLY", 0x10),
    SeNumberConstant("OF_CONTAINER", 0x20),
    SeNumberConstant("OF_HIDDEN", 0x100),
    SeNumberConstant("OF_VIRTUAL", 0x200),
    SeNumberConstant("OF_REMOVED", 0x400),
    SeNumberConstant("OF_LINK", 0x800),
    SeNumberConstant("OF_STREAM", 0x1000),
    SeNumberConstant("OF_COMMAND", 0x2000),
    SeNumberConstant("OF_AUDIT", 0x4000),
    SeNumberConstant("OF_DIFF", 0x10000),
    SeNumberConstant("OF_INCR", 0x20000),
    SeNumberConstant("OF_SELECT_MATCH", 0x1000000),
    SeNumberConstant("OF_VIEW_MATCH", 0x2000000),
    SeNumberConstant("OF_OBJECT_SELECTED", 0x4000000),
    SeNumberConstant("OF_CHILDREN_SELECTED", 0x8000000),
    SeNumberConstant("OF_BKPARC_COMPLETED", 0x10000000),
    SeNumberConstant("OF_RSTVER_COMPLETED", 0x20000000),
    SeNumberConstant("OF_ACTIVE", 0x40000000),
    SeNumberConstant("OF_ONLINE", 0x80000000),
    SeNumberConstant("OF_DYNAMIC_MASK", 0xFFF00000),
    SeNumberConstant("OF_USER_MASK", 0xFFF04),
    SeNumberConstant("OF_ODS_MASK", 0xFB),
    // File attributes.
    SeNumberConstant("AT_READONLY", 0x1),
    SeNumberConstant("AT_HIDDEN", 0x2),
    SeNumberConstant("AT_SYSTEM", 0x4),
    SeNumberConstant("AT_DIRECTORY", 0x10),
    SeNumberConstant("AT_CHANGED", 0x20),
    SeNumberConstant("AT_ENCRYPTED", 0x40),
    SeNumberConstant("AT_MIGRATED", 0x80),
    SeNumberConstant("AT_COMPRESSED", 0x100),
    SeNumberConstant("GETOPTION_LOAD", 0x100),
    // Class ids.
    SeNumberConstant("OC_CNT_JOB_BACKUP", 0x340),
    SeNumberConstant("OC_OBJ_JOB_BACKUP", 0x340),
    SeNumberConstant("OC_OBJ_JOB_RESTORE", 0x341),
    SeNumberConstant("OC_OBJ_JOB_VERIFY", 0x342),
    SeNumberConstant("OC_CNT_JOB_FORMAT", 0x350),
    SeNumberConstant("OC_OBJ_JOB_FORMAT", 0x350),
    SeNumberConstant("OC_CNT_JOB_IMPORT", 0x351),
    SeNumberConstant("OC_OBJ_JOB_IMPORT", 0x351),
    SeNumberConstant("OC_OBJ_JOB_ERASE", 0x352),
    SeNumberConstant("OC_OBJ_JOB_EJECT", 0x354),
    SeNumberConstant("OC_OBJ_JOB_MOVE", 0x355),
    SeNumberConstant("OC_OBJ_JOB_INSERT", 0x356),
    SeNumberConstant("OC_OBJ_JOB_REMOVE", 0x357),
    SeNumberConstant("OC_OBJ_JOB_CLEAN", 0x358),
    SeNumberConstant("OC_OBJ_JOB_IDENTIFY", 0x359),
    SeNumberConstant("OC_OBJ_JOB_RSTDTB", 0x35A),
    SeNumberConstant("OC_CNT_JOB_DEVICE_TEST", 0x35B),
    SeNumberConstant("OC_OBJ_JOB_DEVICE_TEST", 0x35B),
    SeNumberConstant("OC_OBJ_JOB_LOADER_TEST", 0x35C),
    SeNumberConstant("OC_CNT_JOB_COPY", 0x35D),
    SeNumberConstant("OC_OBJ_JOB_COPY", 0x35D),
    SeNumberConstant("OC_CNT_JOB_VLD_COPY", 0x35E),
    SeNumberConstant("OC_OBJ_JOB_VLD_COPY", 0x35E),
    SeNumberConstant("OC_OBJ_JOB_RETENSION", 0x35F),
    SeNumberConstant("OC_CNT_JOB_MEDIA", 0x320),
    SeNumberConstant("OC_OBJ_USER", 0x271),
    SeNumberConstant("OC_OBJ_GROUP", 0x272),
    // Rights.
    SeNumberConstant("SS_GEN_ACCESS", 0x1),
    SeNumberConstant("SS_GEN_CREATE", 0x2),
    SeNumberConstant("SS_GEN_MODIFY", 0x4),
    SeNumberConstant("SS_GEN_DELETE", 0x8),
    SeNumberConstant("SS_GEN_WRITE", 0x10),
    SeNumberConstant("SS_GEN_READ", 0x20),
    SeNumberConstant("SS_GEN_SUPERVISOR", 0x40),
    SeNumberConstant("SS_GEN_VIEW", 0x40000000),
    SeNumberConstant("SS_GEN_EXPLICIT", 0x80000000),
    SeNumberConstant("SS_ALL_RIGHTS", 0x7F),
    SeNumberConstant("SS_DEF_RIGHTS", 0x3F),
    SeNumberConstant("SS_DEF_USER_RIGHTS", 0x3F),
    SeNumberConstant("SS_DEF_GROUP_RIGHTS", 0x3E),
    // Encryption.
    SeNumberConstant("CRS_DATA_MODE_OFF", 0),
    SeNumberConstant("CRS_DATA_MODE_AUTOMATIC", 0xFF),
    SeNumberConstant("CRS_DATA_MODE_HARDWARE", 2),
    SeNumberConstant("CRS_DATA_MODE_SOFTWARE", 1),
    SeNumberConstant("CRS_SW_LEVEL_OFF", 0),
    SeNumberConstant("CRS_SW_LEVEL_LOW", 0x80000002),
    SeNumberConstant("CRS_SW_LEVEL_MEDIUM", 0x80000003),
    SeNumberConstant("CRS_SW_LEVEL_HIGH", 0x80000004),
    // Image types.
    SeNumberConstant("IC_TYPE_NONE", 0),
    SeNumberConstant("IC_TYPE_SOFTWARE", 1),
    SeNumberConstant("IC_TYPE_SOFTWARE_V1", 1),
    {},
};

// Joins three member lists, because a class is registered with a single table. It starts from
// place 0 each time, so it can be run again after the class was deregistered.
uint32_t BuildMemberTable() {
  uint32_t count = 0;
  for (const _tagSCR_MEMBER& member : kObjectMembers) g_objMembers[count++] = member;
  for (const _tagSCR_MEMBER* p = PrvDtb_JobMembers(); p->name != nullptr; ++p) {
    // One place is always left for the closing entry: with kMemberRoom places, the last member may
    // go into the place before the final one.
    if (count + 1 >= kMemberRoom) return SVC_NO_MEMORY;
    g_objMembers[count++] = *p;
  }
  for (const _tagSCR_MEMBER* p = PrvDtb_ObjPropertyMembers(); p->name != nullptr; ++p) {
    if (count + 1 >= kMemberRoom) return SVC_NO_MEMORY;
    g_objMembers[count++] = *p;
  }
  g_objMembers[count] = {};
  return SVC_OK;
}

}  // namespace

// Recognises the class by the address of its descriptor, so an object of another class gives null
// even if it has the same layout. Callers use this to test script arguments before they read them.
DTB_SCRIPT_OBJ* PrvDtb_AsObj(_tagSCR_OBJECT* object) {
  if (object == nullptr || object->objectClass != &g_objClass) return nullptr;
  return reinterpret_cast<DTB_SCRIPT_OBJ*>(object);
}

// The single way from an object to its catalog view. A missing connection, an object that is not a
// connection and a connection whose view is 0 all give DTB_SCRIPT_NO_CONNECTION, and `view` is
// then not set.
uint32_t PrvDtb_ObjView(const DTB_SCRIPT_OBJ* obj, SVC_HANDLE* view) {
  const DTB_SCRIPT_CONN* conn =
      obj->connection != nullptr ? PrvDtb_AsConn(obj->connection) : nullptr;
  if (conn == nullptr || conn->view == 0) return DTB_SCRIPT_NO_CONNECTION;
  *view = conn->view;
  return SVC_OK;
}

uint32_t PrvDtb_ObjLock(DTB_SCRIPT_OBJ* obj) {
  // Repeated calls are cheap and keep the cached changes; the reload below happens only when the
  // lock is newly taken.
  if (obj->locked) return SVC_OK;
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  if (status == SVC_OK) status = EntLockObject(view, &obj->objectId);
  if (status != SVC_OK) return status;
  // What was cached before the lock may be out of date, so it is dropped and the record read
  // again. Reset must come before the flag is set, or it would release the lock just taken. It
  // also closes a child cursor, which ends a running enumeration.
  Reset(obj);
  // Set before the record is read: if that read fails, the lock is still known and a later Reset
  // gives it back.
  obj->locked = 1;
  status = EntGetObject(view, &obj->objectId, 0, &obj->record);
  if (status == SVC_OK) obj->recordLoaded = 1;
  return status;
}

// This and the next four functions give code outside this unit the same handlers that the "dtbObj"
// members use, so both follow one set of rules for connection, record and lock.
uint32_t PrvDtb_ObjUse(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return Use(context, variants);
}

uint32_t PrvDtb_ObjUpdate(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return UpdateObject(context, variants);
}

uint32_t PrvDtb_ObjDelete(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return ControlMember<DeleteCurrent>(context, variants);
}

uint32_t PrvDtb_ObjRun(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return ControlMember<EntRunObject>(context, variants);
}

uint32_t PrvDtb_ObjStop(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return ControlMember<EntStopObject>(context, variants);
}

// The path is resolved from the object's current id, which Reset leaves in place. Without a
// connection the call fails before anything is dropped.
uint32_t PrvDtb_ObjCreate(DTB_SCRIPT_OBJ* obj, const char* path, uint32_t classId) {
  SVC_HANDLE view = 0;
  const uint32_t status = PrvDtb_ObjView(obj, &view);
  if (status != SVC_OK) return status;
  Reset(obj);
  return CreateAt(obj, view, path, classId);
}

// Same order as in creation: the view first, then Reset, then the search by class and name.
uint32_t PrvDtb_ObjGetChild(DTB_SCRIPT_OBJ* obj, const char* path, uint32_t classId) {
  SVC_HANDLE view = 0;
  const uint32_t status = PrvDtb_ObjView(obj, &view);
  if (status != SVC_OK) return status;
  Reset(obj);
  return GetChildAt(obj, view, path, classId);
}

// Resolves a path without moving the object: its id, record and lock stay as they are, and `id` is
// written only on success.
uint32_t PrvDtb_ObjMapPath(DTB_SCRIPT_OBJ* obj, const char* path, SVC_GUID* id) {
  SVC_HANDLE view = 0;
  const uint32_t status = PrvDtb_ObjView(obj, &view);
  return status != SVC_OK ? status : MapPath(obj, view, path, false, id);
}

// The path is resolved before the page is taken for change, so a wrong path does not lock the
// object or change a page.
uint32_t PrvDtb_PathAndPage(_tagSCR_CONTEXT* context, DTB_SCRIPT_OBJ* obj, uint32_t pageId,
                            uint32_t size, SVC_GUID* id, DTB_SCRIPT_PAGE** page) {
  const char* path = nullptr;
  uint32_t status = SeGetStringParameter(context, 0, &path);
  if (status == SVC_OK) status = PrvDtb_ObjMapPath(obj, path, id);
  return status != SVC_OK ? status : PrvDtb_UpdatePropertyPage(obj, pageId, size, page);
}

uint32_t PrvDtb_SetPathId(_tagSCR_CONTEXT* context, DTB_SCRIPT_OBJ* obj, uint32_t pageId,
                          uint32_t size, uint32_t offset) {
  SVC_GUID id{};
  DTB_SCRIPT_PAGE* page = nullptr;
  const uint32_t status = PrvDtb_PathAndPage(context, obj, pageId, size, &id, &page);
  // Stores the id of the object named by the script's first argument into the page. The caller has
  // to choose an offset at which a whole object id fits inside `size`, as this is not checked
  // here.
  if (status == SVC_OK) DtbPutObjectId(page->Data() + offset, id);
  return status;
}

uint32_t PrvDtb_ClassByName(const char* name, uint32_t* classId) {
  return ClassByName(name, classId);
}

// Carries out the class commands for objects laid out as DTB_SCRIPT_OBJ. The caller decides where
// a new object starts and which properties it has, so classes can share this handler and differ
// only in those two.
uint32_t PrvDtb_ObjClassCommand(_tagSCR_CONTEXT* context, uint32_t command, _tagVariant* variants,
                                uint32_t fixedId, const DTB_PROP_TABLE& table) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      variants[1].value.u32 = sizeof(DTB_SCRIPT_OBJ);
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
      // Only the id is set, and the record stays unloaded, so a new object can resolve paths but
      // most methods want it positioned first. The flags, handles and page list are not set here
      // and must come in as zeros.
      obj->objectId = EntGetFixedObjectIdEx(fixedId);
      return SVC_OK;
    case SCR_CLASS_DESTRUCT:
      // Reset needs the connection's view, so it runs before the reference is dropped. Changes
      // that updateObject has not written are discarded with the object.
      Reset(obj);
      if (obj->connection != nullptr)
        SUP_IGNORE_STATUS(SeRemoveObjectReference(context, obj->connection));
      obj->connection = nullptr;
      return SVC_OK;
    case SCR_CLASS_GET_PROPERTY:
      return PrvDtb_GetRowProperty(obj, table, variants);
    case SCR_CLASS_PUT_PROPERTY:
      return PrvDtb_PutRowProperty(obj, table, variants);
    default:
      return SVC_NOT_HANDLED;
  }
}

// The table must be complete before the class is registered with it. If the class cannot be
// registered, the module is taken out again, so a failure leaves neither of them behind.
uint32_t PrvDtb_ObjInit(void) {
  uint32_t status = BuildMemberTable();
  if (status == SVC_OK) status = SeRegisterModule(&g_dtbModule, g_dtbConstants);
  if (status != SVC_OK) return status;
  status = SeRegisterClass(&g_objClass, g_objMembers);
  if (status != SVC_OK) SUP_IGNORE_STATUS(SeDeregisterModule(&g_dtbModule));
  return status;
}

uint32_t PrvDtb_ObjDeinit(void) {
  // Taken down in the reverse order of registration. The module is removed even if the class could
  // not be, and the first failure is the one reported.
  const uint32_t status = SeDeregisterClass(&g_objClass);
  const uint32_t module = SeDeregisterModule(&g_dtbModule);
  return status != SVC_OK ? status : module;
}
