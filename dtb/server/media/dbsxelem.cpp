// Loader elements: class infos of registered loaders, element indexes, the element state kept
// in the inventory (or as a stand-alone drive's own properties), element control codes and
// the storage element class's handlers.
#include <atomic>
#include <cstring>
#include <string>

#include "dbsxclass_int.h"
#include "dbsxdel_int.h"
#include "dbsxelem_int.h"
#include "dbsxfind_int.h"
#include "dbsxldr_int.h"
#include "dbsxobj_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/status.h"
#include "sup/handle.h"
#include "sup/message.h"
#include "sup/pinned.h"
#include "sup/trace.h"

namespace {

constexpr char kClassInfoTag[] = "Dtb: Library";
constexpr TRACE_MESSAGE kTraceLoader = 125;
constexpr uint32_t kLoaderIdWord = 12;  // otherInfo12-15 of an element: its loader's id
// Word 9 of an element's otherInfo holds its index in the loader, in the same numbering as the
// inventory and the element controls.
constexpr uint32_t kIndexWord = 9;
// The get-object handlers fill this otherInfo word from the first word of the element's action
// record, or with 0 when the state can't be read.
constexpr uint32_t kActionWord = 18;

// Set once by the registration table at start-up, read by any request thread.
std::atomic<DTB_LOADER_DRIVE_LOOKUP> g_driveLookup{nullptr};

// Catalog calls made on the module's own behalf run under the global request; handlers that have a
// caller's request pass that one on when they read the element.
const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

// An id of all zeros stands for no object, for instance in the medium part of an element that
// names no medium.
bool IsValid(const SVC_GUID& id) {
  return !DtbSameObjectId(id, SVC_GUID{});
}

bool IsLoaderClass(uint32_t classId) {
  return classId == CNT_PHY_LOADER || classId == CNT_VIR_LOADER;
}

// The part of the element state record a part property stands for.
struct Part {
  // `at` and `length` give the part's byte range inside the whole state page, and `bit` is its
  // flag in the page's mask. A part read or written by its own property id starts at byte 0 of its
  // buffer instead.
  uint32_t propertyId;
  uint32_t at;
  uint32_t length;
  uint32_t bit;
};
// The stand-alone handlers walk this table to build or split a state page, so a row's range must
// lie inside the page and must not overlap another's.
constexpr Part kParts[] = {
    {DTB_ELEMENT_MEDIA_PROPERTY, DTB_INV_MEDIUM_AT, DTB_INV_MEDIUM_BYTES, DTB_INV_PART_MEDIUM},
    {DTB_ELEMENT_TAG_PROPERTY, DTB_INV_TAG_AT, DTB_INV_TAG_BYTES, DTB_INV_PART_TAG},
    {DTB_ELEMENT_STATUS_PROPERTY, DTB_INV_STATUS_AT, DTB_INV_STATUS_BYTES, DTB_INV_PART_STATUS},
    {DTB_ELEMENT_ACTION_PROPERTY, DTB_INV_ACTION_AT, DTB_INV_ACTION_BYTES, DTB_INV_PART_ACTION},
    {DTB_ELEMENT_RESERVATION_PROPERTY, DTB_INV_RESERVATION_AT, DTB_INV_RESERVATION_BYTES,
     DTB_INV_PART_RESERVATION},
};
// The whole record is kept out of kParts, so that loops over the parts don't meet it. Its address
// also serves as the test for a whole-record call in the property functions.
constexpr Part kWhole{DTB_ELEMENT_STATE_PROPERTY, 0, DTB_INV_PAGE_BYTES, DTB_INV_PARTS_ALL};

// Returns the address of a constant table entry, so the result stays valid and can be compared
// with &kWhole. Null means the id is no element property.
const Part* FindPart(uint32_t propertyId) {
  if (propertyId == kWhole.propertyId) return &kWhole;
  for (const Part& part : kParts)
    if (part.propertyId == propertyId) return &part;
  return nullptr;
}

// Walks the loader class info handles and compares ids, pinning one entry at a time. The result is
// only a handle value: nothing is pinned on return, so a caller must be ready for its own pin to
// fail.
uint32_t FindClassInfo(const SVC_GUID* loaderId, SVC_HANDLE* found) {
  for (SVC_HANDLE handle = 0; SvcGetNextHandle(HANDLE_TYPE_LOADER_CLASS_INFO, &handle) == SVC_OK;) {
    bool same = false;
    {
      PrvPinned<DTB_LOADER_CLASS_INFO, HANDLE_TYPE_LOADER_CLASS_INFO> info(handle);
      // An entry that can't be pinned, such as one being released, is passed over and the search
      // goes on.
      if (!info.held()) continue;
      same = DtbSameObjectId(info->loader.objectId, *loaderId);
    }
    // The comparison result outlives the inner block so that the pin is dropped before the handle
    // is returned.
    if (same) {
      *found = handle;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

// Finds one of the loader's folders by its displayed name, which comes from the message text. A
// missing folder is no error: the caller gets a zero id.
void LclGetFolder(const SVC_GUID& loaderId, uint32_t message, SVC_GUID* folder)
    SUP_REQUIRES(PrvDatabaseLock()) {
  *folder = SVC_GUID{};
  if (DtbClsFindObjectEx(Engine(), &loaderId, SvcGetMessagePtr(message), CNT_ELEMENT_FOLDER,
                         DTB_OPTION_UNCHECKED, folder) != SVC_OK)
    *folder = SVC_GUID{};
}

// The inventory of a loader is named by its host's name, a dot and its description, so
// libraries of the same name on different hosts keep apart.
uint32_t AllocateInventory(const DTB_LOADER_REGISTRATION& loader, DTB_INVENTORY** inventory)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // A loader without a host still gets an inventory, allocated with a null host. Any other lookup
  // failure ends here, since going on would allocate the inventory under a name without its host.
  SVC_GUID host{};
  uint32_t status = DtbClsGetHostObjectId(Engine(), &loader.objectId, &host);
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  return PrvInvAllocateInventory(status == SVC_OK ? &host : nullptr, loader.description, inventory);
}

// The element's own object: a slot's or port's from the class info, a drive's from
// registration, the stand-alone element's itself.
uint32_t ElementObject(const DTB_ELEMENT_INFO& info, uint32_t index, SVC_GUID* id) {
  if (info.inLoader == 0) {
    *id = info.elementId;
    return SVC_OK;
  }
  // In a loader the index decides, not info.elementId, because a put may concern an element
  // through a loader info that has no element id set.
  return PrvGetElementObjectId(&info.loaderId, index, id);
}

// The field has a fixed width and is cleared first, so a shorter name leaves no remains of the
// previous one behind it.
void PutName(uint8_t* at, const char* text) {
  std::memset(at, 0, DTB_MEDIA_USED_NAME_BYTES);
  PrvCopyTextCut(text, DTB_MEDIA_USED_NAME_BYTES, reinterpret_cast<char*>(at));
}

// A status-7 element names the medium it holds: the medium's record learns where it is.
uint32_t LclUpdateMediaUsedFields(const DTB_ELEMENT_INFO& info, uint32_t index,
                                  const SVC_GUID& mediaId) SUP_REQUIRES(PrvDatabaseLock()) {
  // The record is read whole, changed in four places and written back, so its other fields keep
  // their values. If the read fails, nothing is written.
  uint8_t record[DTB_MEDIA_RECORD_BYTES];
  uint32_t status = DtbClsGetProperty(Engine(), &mediaId, DTB_MEDIA_RECORD_PROPERTY,
                                      DTB_MEDIA_RECORD_BYTES, DTB_OPTION_UNCHECKED, record);
  if (status != SVC_OK) return status;
  char name[DTB_MEDIA_USED_NAME_BYTES] = {};
  SVC_GUID element{};
  // The names are informative: a failed lookup leaves the field empty and the update goes on.
  if (ElementObject(info, index, &element) == SVC_OK)
    SUP_IGNORE_STATUS(DtbClsGetObjectNameByObjectId(Engine(), &element, 0, sizeof name, name));
  PutName(record + DTB_MEDIA_USED_ELEMENT_AT, name);
  // The buffer is shared by the three lookups. Emptying it keeps the element's name out of the
  // loader field when the element stands alone or the loader's name can't be read.
  name[0] = '\0';
  if (info.inLoader != 0)
    SUP_IGNORE_STATUS(
        DtbClsGetObjectNameByObjectId(Engine(), &info.loaderId, 0, sizeof name, name));
  PutName(record + DTB_MEDIA_USED_LOADER_AT, name);
  // Host and node are looked up through the loader for an element in one, and through the element
  // itself when it stands alone.
  const SVC_GUID& located = info.inLoader != 0 ? info.loaderId : info.elementId;
  name[0] = '\0';
  SUP_IGNORE_STATUS(DtbClsGetHostNameByObjectId(Engine(), &located, 0, sizeof name, name));
  PutName(record + DTB_MEDIA_USED_HOST_AT, name);
  SVC_GUID node{};
  // A failed lookup may have left something in the id, so it is reset and the record then carries
  // a zero node.
  if (DtbClsGetHostNodeGuidByObjectId(Engine(), &located, &node) != SVC_OK) node = SVC_GUID{};
  DtbPutObjectId(record + DTB_MEDIA_USED_NODE_AT, node);
  return DtbClsPutProperty(Engine(), &mediaId, DTB_MEDIA_RECORD_PROPERTY, DTB_MEDIA_RECORD_BYTES,
                           DTB_OPTION_UNCHECKED, record);
}

// Takes the start of a medium part, whose first bytes are the medium's id, and writes the medium's
// catalog name into the same part. Without an id, or when the name can't be read, the bytes stay
// as they were.
void FillMediaName(uint8_t* medium) {
  const SVC_GUID id = DtbGetObjectId(medium);
  if (!IsValid(id)) return;
  char name[DTB_OBJECT_NAME_BYTES] = {};
  if (DtbClsGetObjectNameByObjectId(Engine(), &id, 0, sizeof name, name) != SVC_OK) return;
  std::memcpy(medium + DTB_ELEMENT_MEDIA_NAME_AT, name, sizeof name);
}

// ---- Reading and writing parts ----

uint32_t LclGetProperty_Inventory(const DTB_ELEMENT_INFO& info, uint32_t index, const Part& part,
                                  uint8_t* out) SUP_REQUIRES(PrvDatabaseLock()) {
  // Callers test NeedsInventory first, so both the class info and its inventory are present here.
  DTB_INVENTORY* inventory = info.classInfo->inventory;
  switch (part.propertyId) {
    case DTB_ELEMENT_STATE_PROPERTY:
      return PrvInvGetElementAll(inventory, index, out);
    case DTB_ELEMENT_STATUS_PROPERTY:
      return PrvInvGetElementStatus(inventory, index, out);
    case DTB_ELEMENT_ACTION_PROPERTY:
      return PrvInvGetElementAction(inventory, index, out);
    case DTB_ELEMENT_TAG_PROPERTY:
      return PrvInvGetElementTag(inventory, index, reinterpret_cast<char*>(out));
    case DTB_ELEMENT_MEDIA_PROPERTY:
      return PrvInvGetElementForeignMedia(inventory, index, out);
    // The part comes from FindPart, so the one id left for the default branch is the reservation.
    // A new row in kParts needs its own case here and in the put below, or it would be treated as
    // a reservation.
    default:
      return PrvInvGetElementReservation(inventory, index, out);
  }
}

uint32_t LclPutProperty_Inventory(const DTB_ELEMENT_INFO& info, uint32_t index, const Part& part,
                                  const uint8_t* in) SUP_REQUIRES(PrvDatabaseLock()) {
  // As in the read above, the caller has already ruled out a missing inventory.
  DTB_INVENTORY* inventory = info.classInfo->inventory;
  switch (part.propertyId) {
    case DTB_ELEMENT_STATE_PROPERTY:
      return PrvInvPutElementAll(inventory, index, in);
    case DTB_ELEMENT_STATUS_PROPERTY:
      return PrvInvPutElementStatus(inventory, index, in);
    case DTB_ELEMENT_ACTION_PROPERTY:
      return PrvInvPutElementAction(inventory, index, in);
    case DTB_ELEMENT_TAG_PROPERTY:
      return PrvInvPutElementTag(inventory, index, reinterpret_cast<const char*>(in));
    case DTB_ELEMENT_MEDIA_PROPERTY:
      return PrvInvPutElementForeignMedia(inventory, index, in);
    default:
      return PrvInvPutElementReservation(inventory, index, in);
  }
}

// Reads one part from the drive's stored properties. The call is copied so that the caller's
// request, object and options carry over while the property id, length and buffer are replaced.
uint32_t GetStored(const DTB_PROPERTY_CALL& call, const Part& part, uint8_t* out) {
  DTB_PROPERTY_CALL read = call;
  read.propertyId = part.propertyId;
  read.length = part.length;
  read.buffer = out;
  return DtbClsGetPersistentProperty(&read);
}

// The write counterpart of GetStored. Options are passed separately because a part may need other
// options than the call it came with.
uint32_t PutStored(const DTB_PUT_CALL& call, const Part& part, const uint8_t* in, uint32_t options)
    SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_PUT_CALL write = call;
  write.options = options;
  write.propertyId = part.propertyId;
  write.length = part.length;
  write.data = in;
  return DtbClsPutPersistentProperty(&write);
}

uint32_t LclGetProperty_StandAlone(const DTB_PROPERTY_CALL& call, const Part& part, uint8_t* out) {
  // The reservation can't be read alone for a stand-alone drive, and the whole-record read below
  // leaves it as zeros.
  if (part.propertyId == DTB_ELEMENT_RESERVATION_PROPERTY) return DTB_STATUS_PROPERTY_REFUSED;
  if (part.propertyId != DTB_ELEMENT_STATE_PROPERTY) {
    const uint32_t status = GetStored(call, part, out);
    // A tag read alone is validated in place after the read, unless the caller's options switch
    // the check off.
    if (status == SVC_OK && part.propertyId == DTB_ELEMENT_TAG_PROPERTY &&
        (call.options & DTB_ELEMENT_NO_TAG_CHECK) == 0)
      PrvInvValidateElementState_Tag(reinterpret_cast<char*>(out));
    return status;
  }
  // The page is cleared first, since the skipped reservation and the gaps between parts would
  // otherwise return whatever the buffer held.
  std::memset(out, 0, DTB_INV_PAGE_BYTES);
  for (const Part& each : kParts) {
    if (each.propertyId == DTB_ELEMENT_RESERVATION_PROPERTY) continue;
    const uint32_t status = GetStored(call, each, out + each.at);
    // One unreadable part fails the whole read; the caller then drops the partly filled page.
    if (status != SVC_OK) return status;
  }
  PrvInvValidateElementState_All(out);
  // The mask tells which parts a put should store. A page that was read carries 0, so writing it
  // back unchanged stores nothing until the caller sets the bits.
  bytes::PutU32(out + DTB_INV_MASK_AT, 0);
  return SVC_OK;
}

uint32_t LclPutProperty_StandAlone(const DTB_PUT_CALL& call, const Part& part, const uint8_t* in)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (part.propertyId == DTB_ELEMENT_RESERVATION_PROPERTY) return DTB_STATUS_PROPERTY_REFUSED;
  if (part.propertyId != DTB_ELEMENT_STATE_PROPERTY) {
    // A part other than the tag is stored as given, and so is a tag whose check the caller has
    // switched off.
    if (part.propertyId != DTB_ELEMENT_TAG_PROPERTY ||
        (call.options & DTB_ELEMENT_NO_TAG_CHECK) != 0)
      return PutStored(call, part, in, call.options);
    // Validation works in place and the input is const, so the tag is checked in a copy and the
    // copy is stored.
    char tag[DTB_INV_TAG_BYTES];
    std::memcpy(tag, in, sizeof tag);
    PrvInvValidateElementState_Tag(tag);
    return PutStored(call, part, reinterpret_cast<const uint8_t*>(tag), call.options);
  }
  // The same holds for the whole page: it is validated in a local copy before any part of it is
  // stored.
  uint8_t page[DTB_INV_PAGE_BYTES];
  std::memcpy(page, in, sizeof page);
  PrvInvValidateElementState_All(page);
  const uint32_t mask = bytes::GetU32(page + DTB_INV_MASK_AT);
  for (const Part& each : kParts) {
    // Parts whose mask bit is clear keep their stored value. With only the status and tag bits
    // set, for example, two properties are written and the medium and action stay untouched.
    if ((mask & each.bit) == 0) continue;
    const uint32_t options = each.propertyId == DTB_ELEMENT_RESERVATION_PROPERTY
                                 ? call.options | DTB_ELEMENT_NO_TAG_CHECK
                                 : call.options;
    const uint32_t status = PutStored(call, each, page + each.at, options);
    // The parts are separate writes, so those stored before a failure stay stored.
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// True for an element in a loader whose class info or inventory is missing. A stand-alone drive
// needs neither and gets false, so a false result alone doesn't prove that classInfo can be used.
bool NeedsInventory(const DTB_ELEMENT_INFO& info) {
  return info.inLoader != 0 && (info.classInfo == nullptr || info.classInfo->inventory == nullptr);
}

uint32_t Number(const SVC_VARIANT& variant) {
  return variant.value.u32;
}

// The whole variant is cleared before the number is set, so no bytes of an earlier, larger value
// such as an id remain.
void SetNumber(SVC_VARIANT* variant, uint32_t value) {
  *variant = SVC_VARIANT{};
  variant->type = SVC_VT_NUMBER;
  variant->value.u32 = value;
}

// The element's info for a slot or port handler, or the status that ends the handler.
struct StorageInfo {
  // Pins the loader's class info for the lifetime of the object. Check `status` before using
  // `info`; the destructor lets go only when the constructor succeeded. The handlers close its
  // scope before they call the base class.
  DTB_ELEMENT_INFO info{};
  uint32_t status = SVC_OK;
  StorageInfo(const _tagDTBRQU* request, const SVC_GUID* id) {
    status = PrvGetStorageElementInfo(request, id, &info);
  }
  ~StorageInfo() {
    if (status == SVC_OK) SUP_IGNORE_STATUS(PrvPutStorageElementInfo(&info));
  }
  StorageInfo(const StorageInfo&) = delete;
  StorageInfo& operator=(const StorageInfo&) = delete;
};

// The media jobs an element's status allows; `move` stands for the move command, which only a
// loader whose class data says it moves media offers.
struct StatusCommands {
  uint32_t status;
  bool move;  // the move command where the loader offers it
  uint32_t commands[5];
};
constexpr StatusCommands kStatusCommands[] = {
    {0,
     true,
     {DTB_COMMAND_MEDIA_IDENTIFY, DTB_COMMAND_MEDIA_IMPORT, DTB_COMMAND_MEDIA_FORMAT,
      DTB_COMMAND_MEDIA_ERASE, DTB_COMMAND_MEDIA_RESTORE_CATALOG}},
    {1, false, {DTB_COMMAND_MEDIA_IDENTIFY, DTB_COMMAND_MEDIA_MOVE}},
    {2, true, {DTB_COMMAND_MEDIA_IDENTIFY}},
    {3,
     true,
     {DTB_COMMAND_MEDIA_IDENTIFY, DTB_COMMAND_MEDIA_IMPORT, DTB_COMMAND_MEDIA_FORMAT,
      DTB_COMMAND_MEDIA_ERASE, DTB_COMMAND_MEDIA_RESTORE_CATALOG}},
    {4,
     true,
     {DTB_COMMAND_MEDIA_IDENTIFY, DTB_COMMAND_MEDIA_IMPORT, DTB_COMMAND_MEDIA_FORMAT,
      DTB_COMMAND_MEDIA_ERASE, DTB_COMMAND_MEDIA_RESTORE_CATALOG}},
    {6, false, {DTB_COMMAND_MEDIA_IDENTIFY}},
    {7, true, {DTB_COMMAND_MEDIA_IDENTIFY, DTB_COMMAND_MEDIA_FORMAT, DTB_COMMAND_MEDIA_ERASE}},
    {8,
     true,
     {DTB_COMMAND_MEDIA_IDENTIFY, DTB_COMMAND_MEDIA_IMPORT, DTB_COMMAND_MEDIA_FORMAT,
      DTB_COMMAND_MEDIA_ERASE}},
};

// The element's state as the inventory holds it.
uint32_t ElementStatus(const DTB_ELEMENT_INFO& info, uint32_t index, uint32_t* state)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // This test covers elements in a loader only. The info must come from a StorageInfo that
  // succeeded, since a stand-alone info would pass it and has no class info.
  if (NeedsInventory(info)) return DTB_STATUS_LOADER_NOT_READY;
  uint8_t status[DTB_INV_STATUS_BYTES];
  const uint32_t result = PrvInvGetElementStatus(info.classInfo->inventory, index, status);
  // The state is the first word of the status record. On a failure *state keeps the caller's
  // value.
  if (result == SVC_OK) *state = bytes::GetU32(status);
  return result;
}

uint32_t AddStatusCommands(const DTB_ELEMENT_INFO& info, uint32_t index, DTB_CONTEXT_CALL* call)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // The menu follows the element's current state, so a state that can't be read ends the function
  // before anything is added.
  uint32_t state = 0;
  const uint32_t status = ElementStatus(info, index, &state);
  if (status != SVC_OK) return status;
  const uint32_t* words = info.classInfo->loader.words;
  const bool moves = (words[DTB_LOADER_FLAGS_WORD] & DTB_LOADER_MOVES_MEDIA) != 0;
  for (const StatusCommands& row : kStatusCommands) {
    // A state without a row adds no commands of its own, but the insert, remove and status
    // commands further down can still apply.
    if (row.status != state) continue;
    // Rows with fewer than five commands are filled up with zeros, which are skipped.
    for (uint32_t command : row.commands)
      if (command != 0) SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, command));
    if (row.move && moves)
      SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, DTB_COMMAND_MEDIA_MOVE));
  }
  // words[10] is the loader's number of ports: insert and remove are offered only where there is a
  // port to pass media through.
  if (state != DTB_ELEMENT_STATE_EMPTY && words[10] != 0) {
    SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, DTB_COMMAND_MEDIA_INSERT));
    SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, DTB_COMMAND_MEDIA_REMOVE));
  }
  // The element status command of a virtual loader's elements is a debugging aid only.
  if ((call->rights & DTB_RIGHT_MODIFY) != 0 && info.classInfo->loader.classId == CNT_PHY_LOADER)
    SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, DTB_COMMAND_ELEMENT_STATUS));
  return SVC_OK;
}

bool IsVirtualElement(uint32_t classId) {
  return classId == OBJ_VIR_SLOT || classId == OBJ_VIR_PORT;
}

}  // namespace

// ---- Class infos ----

uint32_t PrvGetLoaderClassInfoEx(const SVC_GUID* loaderId, const char* file, uint32_t line,
                                 SVC_HANDLE* handle, DTB_LOADER_CLASS_INFO** info) {
  *handle = 0;
  *info = nullptr;
  // The outputs are already cleared at this point, so after a failure the caller holds 0 and null
  // and has nothing to put back.
  SVC_HANDLE found = 0;
  uint32_t status = FindClassInfo(loaderId, &found);
  void* object = nullptr;
  if (status == SVC_OK)
    status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_LOADER_CLASS_INFO, found, &object);
  // Covers both a loader without a class info and one whose handle went away between the search
  // and the pin.
  if (status != SVC_OK) {
    Msg(kTraceLoader, "Dtb: Failed to get loader class handle %h %s:%lu %e", found, file,
        static_cast<unsigned long>(line), status);
    return status;
  }
  Msg(kTraceLoader, "Dtb: Got loader class handle %h %s:%lu", found, file,
      static_cast<unsigned long>(line));
  *handle = found;
  *info = static_cast<DTB_LOADER_CLASS_INFO*>(object);
  return SVC_OK;
}

uint32_t PrvPutLoaderClassInfoEx(SVC_HANDLE handle, const char* file, uint32_t line,
                                 DTB_LOADER_CLASS_INFO** info) {
  // The pointer is handed over through a local copy, and the caller's own pointer is cleared
  // whatever the result, so it can't be used after the put.
  void* object = *info;
  const uint32_t status =
      SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_LOADER_CLASS_INFO, handle, &object);
  if (status != SVC_OK) {
    Msg(kTraceLoader, "Dtb: Failed to put loader class handle %h %s:%lu %e", handle, file,
        static_cast<unsigned long>(line), status);
  } else {
    Msg(kTraceLoader, "Dtb: Put loader class handle %h %s:%lu", handle, file,
        static_cast<unsigned long>(line));
  }
  *info = nullptr;
  return status;
}

// Creates the class info of a newly registered loader, or updates the one it has. A repeated
// registration keeps the handle, inventory and folders and replaces only the registration data.
uint32_t PrvAllocateLoaderClassInfo(const DTB_LOADER_REGISTRATION* loader) {
  {
    // The pin lasts until the end of this block. If the loader has no class info yet, the pin is
    // empty and the code below allocates one.
    PrvLoaderClassInfoPin info(loader->objectId);
    if (info.get() != nullptr) {
      // A new registration may report other counts: the set-up follows them.
      info->loader = *loader;
      // Lets go of the pin explicitly so that its status becomes the function's result.
      return info.reset();
    }
  }
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status = SvcAllocateHandle(HANDLE_TYPE_LOADER_CLASS_INFO, sizeof(DTB_LOADER_CLASS_INFO),
                                      kClassInfoTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* info = static_cast<DTB_LOADER_CLASS_INFO*>(object);
  info->handle = handle;
  info->loader = *loader;
  // The inventory comes first because it is the step most of the others depend on: without it no
  // folder is looked up and the handle isn't made ready.
  status = AllocateInventory(*loader, &info->inventory);
  if (status == SVC_OK) {
    LclGetFolder(loader->objectId, DTB_MSG_DRIVES_FOLDER, &info->drivesFolder);
    LclGetFolder(loader->objectId, DTB_MSG_SLOTS_FOLDER, &info->slotsFolder);
    LclGetFolder(loader->objectId, DTB_MSG_PORTS_FOLDER, &info->portsFolder);
    // The initialisation state starts at zero, set before the handle is made ready, so a start
    // state can't overwrite progress made through the ready handle.
    status = PrvSetLoaderInitState(&loader->objectId, 0, 0);
  }
  // Made ready last, when the registration, inventory and folders are in place.
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_LOADER_CLASS_INFO, handle);
  if (status != SVC_OK) {
    // Undoes the set-up in reverse. The inventory pointer lives in the handle's memory, so it must
    // be released before the handle.
    if (info->inventory != nullptr) SUP_IGNORE_STATUS(PrvInvReleaseInventory(info->inventory));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_LOADER_CLASS_INFO, handle));
  }
  return status;
}

uint32_t PrvReleaseLoaderClassInfo(const SVC_GUID* loaderId) {
  SVC_HANDLE handle = 0;
  uint32_t status = FindClassInfo(loaderId, &handle);
  if (status != SVC_OK) return status;
  void* object = nullptr;
  // The third argument says whether this thread holds the database lock, as the function can be
  // called with or without it. The object is taken from here rather than from a pin of its own.
  status = DtbClsSetHandleNotReadyWithDispatch(HANDLE_TYPE_LOADER_CLASS_INFO, handle,
                                               PrvHoldsDatabaseLock() ? 1 : 0, &object);
  if (status != SVC_OK) return status;
  auto* info = static_cast<DTB_LOADER_CLASS_INFO*>(object);
  if (info->inventory != nullptr) SUP_IGNORE_STATUS(PrvInvReleaseInventory(info->inventory));
  // The handle goes last because `info` points into its memory and must not be used after this
  // call.
  return SvcReleaseHandle(HANDLE_TYPE_LOADER_CLASS_INFO, handle);
}

// Clears the checks for one element in the tasks of the loaders that use this inventory. It works
// in two passes: collect the loaders' ids, then call the task code for each.
void PrvClearElementChecksOfInventory(const DTB_INVENTORY* inventory, uint32_t element) {
  SVC_GUID loaders[64];
  uint32_t count = 0;
  for (SVC_HANDLE handle = 0; count < std::size(loaders) &&
                              SvcGetNextHandle(HANDLE_TYPE_LOADER_CLASS_INFO, &handle) == SVC_OK;) {
    PrvPinned<DTB_LOADER_CLASS_INFO, HANDLE_TYPE_LOADER_CLASS_INFO> info(handle);
    // Inventories are compared by address, and the id is copied out so that no class info stays
    // pinned during the second pass.
    if (info.held() && info->inventory == inventory) loaders[count++] = info->loader.objectId;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // If the caller holds the database lock, it is given up around each call and held again
    // afterwards. Anything the caller read under the lock may have changed by the time this
    // function returns.
    PrvDatabaseUnlockedIfHeld unlocked;
    PrvTSKClearElementCheckForAllTasks(&loaders[i], element);
  }
}

// Until a lookup is stored here, asking for a drive's object id by its index gives the
// loader-not-ready status, while slots and ports resolve without it.
void PrvSetLoaderDriveLookup(DTB_LOADER_DRIVE_LOOKUP lookup) {
  g_driveLookup.store(lookup);
}

// ---- Element infos and ids ----

uint32_t PrvGetLoaderInfo(const SVC_GUID* loaderId, DTB_ELEMENT_INFO* info) {
  *info = DTB_ELEMENT_INFO{};
  DTBOBJ_PRI primary{};
  uint32_t status = DtbClsReadPrimary(Engine(), loaderId, &primary);
  // Callers see one status for a loader that isn't in the catalog and for one without a class
  // info: not ready. An object of another class is a bad argument instead.
  if (status != SVC_OK) return DTB_STATUS_LOADER_NOT_READY;
  if (!IsLoaderClass(primary.classId)) return SVC_BAD_ARGUMENT;
  status = PrvGetLoaderClassInfo(loaderId, &info->classInfoHandle, &info->classInfo);
  if (status != SVC_OK) {
    *info = DTB_ELEMENT_INFO{};
    return DTB_STATUS_LOADER_NOT_READY;
  }
  info->inLoader = 1;
  // The info describes the loader itself at first; functions that want one of its elements replace
  // the index afterwards.
  info->index = DTB_ELEMENT_LOADER;
  info->loaderId = *loaderId;
  return SVC_OK;
}

uint32_t PrvPutLoaderInfo(DTB_ELEMENT_INFO* info) {
  // An info that was never filled, or was already put back, has no class info and is only cleared,
  // so a second put does nothing.
  if (info->classInfo != nullptr)
    SUP_IGNORE_STATUS(PrvPutLoaderClassInfo(info->classInfoHandle, &info->classInfo));
  *info = DTB_ELEMENT_INFO{};
  return SVC_OK;
}

uint32_t PrvGetStorageElementInfo(const _tagDTBRQU* request, const SVC_GUID* elementId,
                                  DTB_ELEMENT_INFO* info) {
  *info = DTB_ELEMENT_INFO{};
  DTBOBJ_PRI primary{};
  uint32_t status = DtbClsReadPrimary(request, elementId, &primary);
  if (status != SVC_OK) return status;
  // The element's own catalog record names its loader, four words that together make up the
  // loader's id.
  const SVC_GUID loader{{primary.otherInfo[kLoaderIdWord], primary.otherInfo[kLoaderIdWord + 1],
                         primary.otherInfo[kLoaderIdWord + 2],
                         primary.otherInfo[kLoaderIdWord + 3]}};
  // This call resets the whole info and sets the loader's index, so the element's id and index can
  // only be filled in after it.
  status = PrvGetLoaderInfo(&loader, info);
  if (status != SVC_OK) return status;
  info->elementId = *elementId;
  info->index = primary.otherInfo[kIndexWord];
  return SVC_OK;
}

uint32_t PrvPutStorageElementInfo(DTB_ELEMENT_INFO* info) {
  return PrvPutLoaderInfo(info);
}

// Tells whether an index names an element the loader reported. Drives, slots and ports have
// separate index ranges, and words 8, 9 and 10 of the registration hold their counts.
uint32_t PrvCheckElementId(const DTB_ELEMENT_INFO* info, uint32_t index) {
  if (info->classInfo == nullptr || index >= DTB_ELEMENT_LIMIT) return DTB_STATUS_BAD_ELEMENT;
  const uint32_t* words = info->classInfo->loader.words;
  uint32_t position = index;
  uint32_t count = words[8];
  // The ranges are tested from the top down. With words[9] at 20, DTB_ELEMENT_FIRST_SLOT + 19
  // gives position 19 and passes, while DTB_ELEMENT_FIRST_SLOT + 20 gives position 20 and is
  // refused.
  if (index >= DTB_ELEMENT_FIRST_PORT) {
    position = index - DTB_ELEMENT_FIRST_PORT;
    count = words[10];
  } else if (index >= DTB_ELEMENT_FIRST_SLOT) {
    position = index - DTB_ELEMENT_FIRST_SLOT;
    count = words[9];
  }
  // A count of 0 refuses every index of its kind, since no unsigned position is below it.
  return position < count ? uint32_t{SVC_OK} : uint32_t{DTB_STATUS_BAD_ELEMENT};
}

uint32_t PrvGetElementObjectId(const SVC_GUID* loaderId, uint32_t index, SVC_GUID* elementId) {
  *elementId = SVC_GUID{};
  // The output is cleared before anything can fail and set only at the very end, so a failure
  // leaves a zero id.
  DTB_ELEMENT_INFO info{};
  uint32_t status = PrvGetLoaderInfo(loaderId, &info);
  if (status != SVC_OK) return status;
  SVC_GUID id{};
  // The loader's own index is answered before the range check, which knows only drives, slots and
  // ports.
  if (index == DTB_ELEMENT_LOADER) {
    id = *loaderId;
  } else {
    status = PrvCheckElementId(&info, index);
    if (status == SVC_OK && index >= DTB_ELEMENT_FIRST_SLOT) {
      // Slots and ports are listed in the class info by their full index, without taking off the
      // start of their range.
      id = info.classInfo->elements[index];
    } else if (status == SVC_OK) {
      // Drives aren't listed there. They are found by the loader's node and instance together with
      // the drive index, through the lookup set at start-up, which is loaded once so the null test
      // and the call use the same value.
      const DTB_LOADER_DRIVE_LOOKUP lookup = g_driveLookup.load();
      status = lookup == nullptr ? DTB_STATUS_LOADER_NOT_READY
                                 : lookup(&info.classInfo->loader.node,
                                          info.classInfo->loader.instanceId, index, &id);
    }
  }
  // The id has been copied by now, so the class info can be let go before the catalog is read.
  SUP_IGNORE_STATUS(PrvPutLoaderInfo(&info));
  if (status != SVC_OK) return status;
  DTBOBJ_PRI primary{};
  // The id may be stale or zero. Reading its object proves it exists, and a failure is reported as
  // a bad element instead of the catalog's status.
  status = DtbClsReadPrimary(Engine(), &id, &primary);
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "DtbLdr: Failed to validate element id %lu (%e)",
        static_cast<unsigned long>(index), status);
    return DTB_STATUS_BAD_ELEMENT;
  }
  *elementId = id;
  return SVC_OK;
}

// ---- Element functions ----

uint32_t PrvGetContextInfo_OBJ_PUR_ELEMENT(const DTB_ELEMENT_INFO* info, uint32_t,
                                           DTB_CONTEXT_CALL* call) {
  // Initialising is offered only for a loader whose inventory exists; the menu is otherwise left
  // alone and the call still succeeds.
  if (info->inLoader != 0 && !NeedsInventory(*info))
    SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, DTB_COMMAND_LOADER_INITIALIZE));
  return SVC_OK;
}

bool PrvIsElementProperty(uint32_t propertyId) {
  return FindPart(propertyId) != nullptr;
}

// Must name the same codes as PrvControlObject_OBJ_PUR_ELEMENT handles, whose default branch
// relies on this test to let no others through.
bool PrvIsElementControl(uint32_t code) {
  return code == DTB_CONTROL_ELEMENT_SET_ACTION || code == DTB_CONTROL_ELEMENT_MOVE ||
         code == DTB_CONTROL_ELEMENT || code == DTB_CONTROL_ELEMENT_GET_ACTION ||
         code == DTB_CONTROL_LOADER_INITIALIZE;
}

uint32_t PrvGetProperty_OBJ_PUR_ELEMENT(const DTB_ELEMENT_INFO* info, uint32_t index,
                                        DTB_PROPERTY_CALL* call) {
  const Part* part = FindPart(call->propertyId);
  if (part == nullptr) return DTB_STATUS_PROPERTY_REFUSED;
  if (NeedsInventory(*info)) return DTB_STATUS_LOADER_NOT_READY;
  // The part is read into a buffer as large as the whole page, whatever the caller's length,
  // because the readers write the full part.
  uint8_t whole[DTB_INV_PAGE_BYTES] = {};
  const uint32_t status = info->inLoader != 0 ? LclGetProperty_Inventory(*info, index, *part, whole)
                                              : LclGetProperty_StandAlone(*call, *part, whole);
  if (status != SVC_OK) return status;
  // The medium's name is looked up at each read, so a renamed medium shows its current name. The
  // id lies at the medium offset in a whole page and at byte 0 when the medium part is read alone.
  if (part == &kWhole) FillMediaName(whole + DTB_INV_MEDIUM_AT);
  if (part->propertyId == DTB_ELEMENT_MEDIA_PROPERTY) FillMediaName(whole);
  // The shorter length wins. For a 40-byte part, a 16-byte buffer gets the first 16 bytes, and a
  // 100-byte buffer gets 40 with the rest left as it was.
  std::memcpy(call->buffer, whole, std::min(call->length, part->length));
  return SVC_OK;
}

uint32_t PrvPutProperty_OBJ_PUR_ELEMENT(const DTB_ELEMENT_INFO* info, uint32_t index,
                                        const DTB_PUT_CALL* call) {
  const Part* part = FindPart(call->propertyId);
  if (part == nullptr) return DTB_STATUS_PROPERTY_REFUSED;
  if (NeedsInventory(*info)) return DTB_STATUS_LOADER_NOT_READY;
  uint8_t whole[DTB_INV_PAGE_BYTES] = {};
  // Short input is filled up with zeros. A whole record too short to reach its mask therefore has
  // mask 0 and selects no part.
  std::memcpy(whole, call->data, std::min(call->length, part->length));
  const uint32_t status = info->inLoader != 0 ? LclPutProperty_Inventory(*info, index, *part, whole)
                                              : LclPutProperty_StandAlone(*call, *part, whole);
  // Only a whole-record put goes on to the medium's own record; putting the status or the medium
  // alone doesn't update it.
  if (status != SVC_OK || part != &kWhole) return status;
  const uint32_t mask = bytes::GetU32(whole + DTB_INV_MASK_AT);
  const uint32_t wanted = DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM;
  // Both parts must have been selected. With only the status bit set, the medium bytes in the page
  // weren't stored and must not be taken for the element's medium.
  if ((mask & wanted) != wanted ||
      bytes::GetU32(whole + DTB_INV_STATUS_AT) != DTB_ELEMENT_STATE_MEDIA)
    return SVC_OK;
  const SVC_GUID media = DtbGetObjectId(whole + DTB_INV_MEDIUM_AT);
  if (!IsValid(media)) return SVC_OK;
  // The element is already stored here, so a failure returned from this step doesn't mean that its
  // state was left unchanged.
  return LclUpdateMediaUsedFields(*info, index, media);
}

uint32_t PrvGetObject_OBJ_PUR_ELEMENT(const DTB_ELEMENT_INFO* info, uint32_t index,
                                      DTB_GET_CALL* call) {
  // A stand-alone drive has no inventory to ask, so its object is left as the caller filled it.
  if (info->inLoader == 0) return SVC_OK;
  if (NeedsInventory(*info)) return DTB_STATUS_LOADER_NOT_READY;
  uint8_t action[DTB_INV_ACTION_BYTES];
  const uint32_t status = PrvInvGetElementAction(info->classInfo->inventory, index, action);
  if (status == SVC_OK) call->output->otherInfo[kActionWord] = bytes::GetU32(action);
  return status;
}

uint32_t PrvControlObject_OBJ_PUR_ELEMENT(const DTB_ELEMENT_INFO* info, DTB_CONTROL_CALL* call) {
  if (!PrvIsElementControl(call->code)) return SVC_NOT_HANDLED;
  SVC_VARIANT* v = call->variants;
  if (info->inLoader == 0) {
    // A stand-alone drive has no indexes: asked for an element's object, it answers with itself
    // and ignores v[0].
    if (call->code == DTB_CONTROL_ELEMENT) {
      v[0] = SVC_VARIANT{};
      v[0].type = SVC_VT_GUID;
      v[0].value.guid = info->elementId;
      return SVC_OK;
    }
    // The move, get-action and initialise controls need a loader, so a stand-alone drive refuses
    // them as not ready.
    if (call->code != DTB_CONTROL_ELEMENT_SET_ACTION) return DTB_STATUS_LOADER_NOT_READY;
    // The action number goes into the first word and the rest of the record is stored as zeros.
    // v[1] holds it here as in a loader, where v[0] is the element's index.
    uint8_t action[DTB_INV_ACTION_BYTES] = {};
    bytes::PutU32(action, Number(v[1]));
    DTB_PUT_CALL put{call->request,
                     call->options,
                     call->rights,
                     call->descriptor,
                     &info->elementId,
                     nullptr,
                     DTB_ELEMENT_ACTION_PROPERTY,
                     DTB_INV_ACTION_BYTES,
                     action,
                     call->primary};
    return DtbClsPutPersistentProperty(&put);
  }
  if (NeedsInventory(*info)) return DTB_STATUS_LOADER_NOT_READY;
  DTB_INVENTORY* inventory = info->classInfo->inventory;
  switch (call->code) {
    case DTB_CONTROL_LOADER_INITIALIZE:
      return PrvLoaderInitialize(&info->loaderId, 1);
    case DTB_CONTROL_ELEMENT_MOVE: {
      // Destination first, then source, as the device controller reports its moves. Both
      // indexes are checked before the inventory is touched.
      const uint32_t to = Number(v[0]);
      const uint32_t from = Number(v[1]);
      uint32_t status = PrvCheckElementId(info, from);
      if (status == SVC_OK) status = PrvCheckElementId(info, to);
      if (status != SVC_OK) return status;
      return PrvInvMoveElement(inventory, to, from);
    }
    case DTB_CONTROL_ELEMENT_SET_ACTION: {
      const uint32_t element = Number(v[0]);
      const uint32_t status = PrvCheckElementId(info, element);
      if (status != SVC_OK) return status;
      // The whole action record is replaced, with zeros after its first word, so details of an
      // earlier action don't stay with the new one.
      uint8_t action[DTB_INV_ACTION_BYTES] = {};
      bytes::PutU32(action, Number(v[1]));
      return PrvInvPutElementAction(inventory, element, action);
    }
    case DTB_CONTROL_ELEMENT_GET_ACTION:
      // Answers for the loader as a whole, so no index is read. The version goes to v[0] and three
      // values to v[1] to v[3], so the caller's array needs room for four.
      SetNumber(&v[0], DTB_INV_ACTION_VERSION);
      for (int i = 0; i < 3; ++i) v[1 + i] = inventory->action[i];
      return SVC_OK;
    // After the test at the top, only DTB_CONTROL_ELEMENT can get here. v[0] is both input and
    // output: the index must be read from it before the id is written over it.
    default: {
      SVC_GUID id{};
      const uint32_t status = PrvGetElementObjectId(&info->loaderId, Number(v[0]), &id);
      if (status != SVC_OK) return status;
      v[0] = SVC_VARIANT{};
      v[0].type = SVC_VT_GUID;
      v[0].value.guid = id;
      return SVC_OK;
    }
  }
}

// ---- Storage element class ----

uint32_t PrvGetObject_OBJ_PUR_ELEMENT_STR(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  // The base class runs first because it fills the output object, whose id, class, name and index
  // the rest of this function uses.
  uint32_t status = PrvCallBaseClass(OBJ_PUR_ELEMENT_STR, dtb_slot::GET_OBJECT, call);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT* object = call->output;
  {
    StorageInfo storage(call->request, &object->objectId);
    status = storage.status;
    if (status == SVC_OK)
      status = PrvGetObject_OBJ_PUR_ELEMENT(&storage.info, storage.info.index, call);
  }
  // A loader that isn't ready doesn't hide its slots and ports: the object is still returned, with
  // its action and three flag bits cleared because the element's state is unknown.
  if (status != SVC_OK) {
    object->otherInfo[kActionWord] = 0;
    object->flags &= ~(0x80000000u | 0x40000000u | 0x8u);
  }
  // With this option the caller gets the object with its name exactly as the catalog holds it.
  if ((call->options & DTB_OPTION_LINK_ITSELF) != 0) return SVC_OK;
  const uint32_t index = object->otherInfo[kIndexWord];
  char defaultName[16];
  std::snprintf(defaultName, sizeof defaultName, "%8.8lu", static_cast<unsigned long>(index));
  // The default name is the index in eight digits, such as 00000007 for index 7. Only an element
  // still named that way gets a readable name, so a name that has been changed is kept.
  if (std::strcmp(object->name, defaultName) != 0) return SVC_OK;
  const bool slot = object->classId == OBJ_PHY_SLOT || object->classId == OBJ_VIR_SLOT;
  const bool port = object->classId == OBJ_PHY_PORT || object->classId == OBJ_VIR_PORT;
  if (!slot && !port) return SVC_OK;
  const uint32_t message = slot ? 0x2802BB : 0x2802BA;
  // People count from 1: the first slot, at DTB_ELEMENT_FIRST_SLOT, is shown as 1, and ports start
  // again at 1.
  const uint32_t number =
      slot ? index - (DTB_ELEMENT_FIRST_SLOT - 1) : index - (DTB_ELEMENT_FIRST_PORT - 1);
  const std::string shown = PrvExpandCatalogText(message, SvcGetMessagePtr(message), number);
  // The readable name goes only into the returned object, cut to the field's size; the catalog
  // keeps the default name.
  PrvCopyTextCut(shown.c_str(), sizeof object->name, object->name);
  return SVC_OK;
}

uint32_t PrvGetProperty_OBJ_PUR_ELEMENT_STR(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  // Properties that aren't part of the element state go to the base class before any loader is
  // looked up, so they work while the loader isn't ready.
  if (!PrvIsElementProperty(call->propertyId))
    return PrvCallBaseClass(OBJ_PUR_ELEMENT_STR, dtb_slot::GET_PROPERTY, call);
  StorageInfo storage(call->request, call->objectId);
  if (storage.status != SVC_OK) return storage.status;
  return PrvGetProperty_OBJ_PUR_ELEMENT(&storage.info, storage.info.index, call);
}

uint32_t PrvPutProperty_OBJ_PUR_ELEMENT_STR(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  if (!PrvIsElementProperty(call->propertyId))
    return PrvCallBaseClass(OBJ_PUR_ELEMENT_STR, dtb_slot::PUT_PROPERTY, call);
  StorageInfo storage(call->request, call->objectId);
  if (storage.status != SVC_OK) return storage.status;
  return PrvPutProperty_OBJ_PUR_ELEMENT(&storage.info, storage.info.index, call);
}

uint32_t PrvControlObject_OBJ_PUR_ELEMENT_STR(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  // As with the properties, a code that is no element control is passed on without needing the
  // loader.
  if (!PrvIsElementControl(call->code))
    return PrvCallBaseClass(OBJ_PUR_ELEMENT_STR, dtb_slot::CONTROL_OBJECT, call);
  StorageInfo storage(call->request, call->objectId);
  if (storage.status != SVC_OK) return storage.status;
  return PrvControlObject_OBJ_PUR_ELEMENT(&storage.info, call);
}

// A slot's or port's menu: the loader's initialisation, the media jobs its status allows, and
// no delete, since the loader's counts alone make and remove its elements.
uint32_t PrvGetContextInfo_OBJ_PUR_ELEMENT_STR(void* block) {
  auto* call = static_cast<DTB_CONTEXT_CALL*>(block);
  {
    StorageInfo storage(call->request, call->objectId);
    // Without a ready loader the menu simply lacks the element commands and the base class still
    // adds its own. An element whose state can't be read ends the handler instead.
    if (storage.status == SVC_OK) {
      SUP_IGNORE_STATUS(PrvGetContextInfo_OBJ_PUR_ELEMENT(&storage.info, storage.info.index, call));
      const uint32_t status = AddStatusCommands(storage.info, storage.info.index, call);
      if (status != SVC_OK) return status;
    }
  }
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_ELEMENT_STR, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK) return status;
  // Done last so that it also takes out a delete command added by the base class.
  return DtbClsRemoveContextMenuItem(call, DTB_COMMAND_DELETE);
}

uint32_t PrvGetPages_OBJ_PUR_ELEMENT_STR(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  {
    StorageInfo storage(call->request, call->objectId);
    uint32_t state = 0;
    if (storage.status == SVC_OK &&
        ElementStatus(storage.info, storage.info.index, &state) == SVC_OK) {
      DTBOBJ_PRI primary{};
      // In these states the page for virtual elements isn't offered; the reservation page is added
      // in any state that could be read.
      const bool noMedium = state == 1 || state == 2 || state == DTB_ELEMENT_STATE_EMPTY ||
                            state == 6 || state == 255;
      if (!noMedium && DtbClsReadPrimary(Engine(), call->objectId, &primary) == SVC_OK &&
          IsVirtualElement(primary.classId))
        SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, DTB_PAGE_VIRTUAL_ELEMENT));
      SUP_IGNORE_STATUS(
          DtbClsAddPage(call->pages, call->pageFlag, DTB_ELEMENT_RESERVATION_PROPERTY));
    }
  }
  // The base class adds its pages whatever happened above, so an element of a loader that isn't
  // ready still has those.
  return PrvCallBaseClass(OBJ_PUR_ELEMENT_STR, dtb_slot::GET_PAGES, call);
}
