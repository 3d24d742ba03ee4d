// The class-driver registry: which agent instance drives each catalog object class, the
// pinning around every command sent to one, the task-wide class messages with their begin
// bits, the default handler agents pass unhandled commands to, the per-task class data and the
// catalog reads agents make through their task.
// Slots and begin bits are single atomic words: agents register at their start and stop while
// requests read them.
#include <atomic>
#include <cstring>
#include <new>

#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/walk.h"
#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "odsx_int.h"
#include "odsxbkp_int.h"
#include "odsxcls_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace {

// Zero-initialised storage of the module: no constructor runs at load.
SVC_HANDLE g_classDriver[ODS_CLASS_COUNT];

// The index is not checked here, so each caller passes a class id below ODS_CLASS_COUNT. A slot of
// 0 means the class has no driver.
std::atomic_ref<SVC_HANDLE> Slot(uint32_t classId) {
  return std::atomic_ref<SVC_HANDLE>(g_classDriver[classId]);
}

// Like Slot, this trusts the class id: the array needs one word for each of the ODS_CLASS_COUNT
// classes.
std::atomic<uint32_t>& Bits(std::atomic<uint32_t>* bits, uint32_t classId) {
  return bits[classId];
}

// One class message with its pointer (the task, or a filter command's variants): a class
// without driver counts as sent with 0.
uint32_t SendClassMessage(uint32_t classId, uint32_t command, void* pointer) {
  _tagSYSINS* driver = nullptr;
  // A cheap look first, so a class without driver costs no pin when a message goes round the whole
  // registry.
  if (Slot(classId).load() == 0) return SVC_OK;
  uint32_t status = OdsClsGetClassEx(nullptr, 0, classId, &driver);
  if (status == ODS_STATUS_BAD_CLASS) return SVC_OK;  // deregistered meanwhile
  if (status != SVC_OK) return status;
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_POINTER;
  arguments[0].value.pointer = pointer;
  arguments[1].type = SVC_VT_NUMBER;
  // The class id goes along because one instance may hold several slots and has to know which of
  // its classes is meant.
  arguments[1].value.u32 = classId;
  status = SvcCallDriver(driver, command, arguments);
  // The pin is given back whatever the driver answered, and the status returned is the driver's,
  // not that of the release.
  SUP_IGNORE_STATUS(OdsClsPutClassEx(nullptr, 0, classId, &driver));
  return status;
}

// Checks the variant's type before its pointer is used, so a call with a number there ends in
// SVC_BAD_ARGUMENT at the caller instead of a wild pointer.
_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

}  // namespace

void PrvResetClassRegistry(void) {
  // The slots are cleared one by one and no driver is told; a pin already taken stays valid to
  // give back, since OdsClsPutClassEx does not look at the slot.
  for (uint32_t classId = 0; classId < ODS_CLASS_COUNT; ++classId) Slot(classId).store(0);
}

uint32_t OdsClsRegisterClass(const SVC_HANDLE* instance, uint32_t classId) {
  if (classId >= ODS_CLASS_COUNT) return ODS_STATUS_BAD_CLASS;
  if (instance == nullptr || *instance == 0) return SVC_BAD_ARGUMENT;
  SVC_HANDLE empty = 0;
  // The exchange succeeds on an empty slot alone, so of two agents racing for a class one gets
  // ODS_STATUS_CLASS_TAKEN. An instance that registers twice for the same class gets it too.
  if (!Slot(classId).compare_exchange_strong(empty, *instance)) return ODS_STATUS_CLASS_TAKEN;
  return SVC_OK;
}

uint32_t OdsClsDeregisterClass(const SVC_HANDLE* instance, uint32_t classId) {
  if (classId >= ODS_CLASS_COUNT) return ODS_STATUS_BAD_CLASS;
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE expected = *instance;
  // The slot is cleared only while it still holds the caller's handle, so an agent cannot take out
  // another's registration.
  if (Slot(classId).compare_exchange_strong(expected, 0)) return SVC_OK;
  // A failed exchange leaves the slot's real value in `expected`. An empty slot counts as done,
  // which makes a second deregistration harmless; with 9 in the slot and 5 given, the answer is
  // ODS_STATUS_BAD_CLASS and 9 stays.
  return expected == 0 ? uint32_t{SVC_OK} : uint32_t{ODS_STATUS_BAD_CLASS};
}

// The answer 0 covers both an id out of range and an empty slot. The handle is not pinned: use
// OdsClsGetClassEx before calling into the driver.
SVC_HANDLE OdsClsGetClassDriverHandle(uint32_t classId) {
  if (classId >= ODS_CLASS_COUNT) return 0;
  return Slot(classId).load();
}

uint32_t PrvGetClassDriver(uint32_t classId, SVC_HANDLE* instance) {
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  *instance = OdsClsGetClassDriverHandle(classId);
  // Turns the 0 of either case into ODS_STATUS_BAD_CLASS, the status SendClassMessage reads as "no
  // driver".
  return *instance != 0 ? uint32_t{SVC_OK} : uint32_t{ODS_STATUS_BAD_CLASS};
}

// Pins the class's driver for a command. Each success needs one OdsClsPutClassEx; on failure the
// caller's pointer is null and there is nothing to give back.
uint32_t OdsClsGetClassEx(void*, uint32_t, uint32_t classId, _tagSYSINS** pin) {
  if (pin == nullptr) return SVC_BAD_ARGUMENT;
  *pin = nullptr;
  SVC_HANDLE instance = 0;
  uint32_t status = PrvGetClassDriver(classId, &instance);
  if (status != SVC_OK) return status;
  void* object = nullptr;
  // The slot may change between its read and this pin, so the status of the pin, not the handle
  // read, decides whether the driver can be used.
  status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object);
  if (status == SVC_OK) *pin = static_cast<_tagSYSINS*>(object);
  return status;
}

uint32_t OdsClsPutClassEx(void*, uint32_t, uint32_t, _tagSYSINS** pin) {
  if (pin == nullptr || *pin == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = 0;
  // The handle comes from the pinned instance, not from the registry: the class may have been
  // deregistered or given to another driver since, and the pin must go back to the instance it was
  // taken on.
  uint32_t status = SvcGetInstanceHandle(*pin, &handle);
  if (status != SVC_OK) return status;
  // The caller's pointer is cleared before the release, so it does not outlast the pin even when
  // the release fails.
  void* object = *pin;
  *pin = nullptr;
  return SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &object);
}

// Sends the command in rising class order and marks each class that took it. A failure at class 10
// leaves the bit on 0 to 9 and not on 10, so the end message with the same bit undoes just what
// was begun.
uint32_t PrvSendBeginClassMessage(uint32_t command, _tagODSTSK* task, std::atomic<uint32_t>* bits,
                                  uint32_t bit) {
  for (uint32_t classId = 0; classId < ODS_CLASS_COUNT; ++classId) {
    // A class with the bit is passed over, so a begin that stopped at a failure can be sent again
    // and goes on from there.
    if (bits != nullptr && (Bits(bits, classId).load() & bit) != 0) continue;
    uint32_t status = SendClassMessage(classId, command, task);
    // A driver that does not know the command does not stop the round. Its class gets the bit as
    // well, as does a class without driver.
    if (status != SVC_OK && status != SVC_NOT_HANDLED) return status;
    if (bits != nullptr) Bits(bits, classId).fetch_or(bit);
  }
  return SVC_OK;
}

// Undoes a begin in falling class order, the reverse of the way it went out. With null bits there
// is no record of what was begun, so nothing is sent.
uint32_t PrvSendEndClassMessage(uint32_t command, _tagODSTSK* task, std::atomic<uint32_t>* bits,
                                uint32_t bit) {
  if (bits == nullptr) return SVC_OK;
  // The test comes before the decrement: the body runs from ODS_CLASS_COUNT - 1 down to 0 and the
  // unsigned index does not wrap inside it.
  for (uint32_t classId = ODS_CLASS_COUNT; classId-- > 0;) {
    // Clearing and testing in one atomic step lets one of several concurrent ends send the
    // message; the others find the bit gone.
    if ((Bits(bits, classId).fetch_and(~bit) & bit) == 0) continue;
    SUP_IGNORE_STATUS(SendClassMessage(classId, command, task));
  }
  return SVC_OK;
}

// A filter command goes to every class; what the drivers answer does not matter.
uint32_t OdsClsAddFilterMessage(SVC_VARIANT* arguments) {
  for (uint32_t classId = 0; classId < ODS_CLASS_COUNT; ++classId) {
    // The caller's variants travel as the pointer of the message's first variant, so a driver
    // reaches them one level down.
    SUP_IGNORE_STATUS(SendClassMessage(classId, IOCMD_ODS_ADD_FILTER, arguments));
  }
  return SVC_OK;
}

uint32_t OdsClsRemoveFilterMessage(SVC_VARIANT* arguments) {
  for (uint32_t classId = 0; classId < ODS_CLASS_COUNT; ++classId) {
    SUP_IGNORE_STATUS(SendClassMessage(classId, IOCMD_ODS_REMOVE_FILTER, arguments));
  }
  return SVC_OK;
}

// A switch on the command alone; the instance is not used. Object and walk commands carry their
// target as a pointer in the first variant.
uint32_t OdsClsClassIoCommand(_tagSYSINS*, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_CONFIGURATION:
      return SVC_BAD_ARGUMENT;
    case IOCMD_ODS_SERVICE_READ: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      return object != nullptr ? OdsClsReadStandardIOObject(object) : uint32_t{SVC_BAD_ARGUMENT};
    }
    case IOCMD_ODS_SERVICE_WRITE: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      return object != nullptr ? OdsClsWriteStandardIOObject(object) : uint32_t{SVC_BAD_ARGUMENT};
    }
    case IOCMD_ODS_WALK_OBJECT:
      if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
      return OdsClsStandardObjectWalker(
          static_cast<ODS_BACKUP_STREAM*>(arguments[0].value.pointer));
    // The second variant is a counter the caller passes back each time. Starting at 0, the calls
    // leave 1, 2 and so on up to ODS_DEFAULT_STREAMS, and the next one answers
    // ODS_STATUS_END_OF_OBJECT with the counter unchanged.
    case IOCMD_ODS_NEXT_STREAM: {
      if (arguments == nullptr) return SVC_BAD_ARGUMENT;
      if (arguments[1].value.u32 >= ODS_DEFAULT_STREAMS) return ODS_STATUS_END_OF_OBJECT;
      arguments[1].type = SVC_VT_NUMBER;
      arguments[1].value.u32 += 1;
      return SVC_OK;
    }
    default:
      // The begin messages accept this answer as success, so a driver may hand them on to here.
      return SVC_NOT_HANDLED;
  }
}

uint32_t OdsClsSetClassData(_tagODSTSK* task, uint32_t classId, uint64_t value) {
  // A null task or a class out of range is ignored with SVC_OK, so the status does not tell
  // whether the value was kept.
  if (task == nullptr || classId >= ODS_CLASS_COUNT) return SVC_OK;
  SVC_VARIANT& slot = task->classData[classId];
  slot.type = SVC_VT_POINTER;
  slot.reserved = 0;
  // Scan threads read the value while the task's signals change it.
  std::atomic_ref<uint64_t>(slot.value.u64).store(value);
  return SVC_OK;
}

uint32_t OdsClsGetClassData(_tagODSTSK* task, uint32_t classId, uint64_t* value) {
  if (value == nullptr) return SVC_OK;
  *value = 0;
  // The value is already 0 here, so a caller that ignores the status still reads a defined value.
  if (task == nullptr || classId >= ODS_CLASS_COUNT) return SVC_OK;
  *value = std::atomic_ref<uint64_t>(task->classData[classId].value.u64).load();
  return SVC_OK;
}

SVC_HANDLE OdsClsGetTaskHandle(const _tagODSTSK* task) {
  return task == nullptr ? 0 : task->handle;
}

namespace {

// ---- Catalog reads for class drivers ----
// Each goes through the view of the task it is given, so a driver sees the catalog as the
// task's job does; a task without a view (a private task of a stand-alone object) has none.

uint32_t ViewOf(const _tagODSTSK* task, SVC_HANDLE* view) {
  if (task == nullptr || task->taskView == 0) return SVC_BAD_ARGUMENT;
  *view = task->taskView;
  return SVC_OK;
}

// Walks the parent's children until `matches` accepts one. Both catalog calls share the cursor, so
// it must not be in use for another walk. When the children run out, the catalog's status for that
// is the result.
template <typename Matches>
uint32_t FindChild(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent, uint32_t options,
                   _tagDTBOBJECT* record, Matches matches) {
  SVC_HANDLE view = 0;
  uint32_t status = ViewOf(task, &view);
  if (status != SVC_OK || record == nullptr) return SVC_BAD_ARGUMENT;
  // The record is read into a heap copy, so the caller's own changes only on a match and keeps its
  // content through a failed search.
  _tagDTBOBJECT* found = new (std::nothrow) _tagDTBOBJECT{};
  if (found == nullptr) return SVC_NO_MEMORY;
  status = EntGetFirstChildObjectEx(view, cursor, parent, options, found);
  while (status == SVC_OK && !matches(*found)) {
    status = EntGetNextChildObjectEx(view, cursor, options, found);
  }
  if (status == SVC_OK) *record = *found;
  delete found;
  return status;
}

}  // namespace

uint32_t OdsClsGetObject(_tagODSTSK* task, const SVC_GUID* objectId, _tagDTBOBJECT* record) {
  SVC_HANDLE view = 0;
  uint32_t status = ViewOf(task, &view);
  if (status != SVC_OK) return status;
  return EntGetObject(view, objectId, 0, record);
}

uint32_t OdsClsGetPath(_tagODSTSK* task, const SVC_GUID* objectId, uint32_t size,
                       _tagDTBPATH* path) {
  SVC_HANDLE view = 0;
  uint32_t status = ViewOf(task, &view);
  if (status != SVC_OK) return status;
  return EntGetPath(view, objectId, DTB_NO_STOP_CLASS, size, path);
}

uint32_t OdsClsGetFirstChildObject(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                                   _tagDTBOBJECT* record) {
  SVC_HANDLE view = 0;
  uint32_t status = ViewOf(task, &view);
  if (status != SVC_OK) return status;
  return EntGetFirstChildObjectEx(view, cursor, parent, 0, record);
}

uint32_t OdsClsGetNextChildObject(_tagODSTSK* task, uint64_t cursor, _tagDTBOBJECT* record) {
  SVC_HANDLE view = 0;
  uint32_t status = ViewOf(task, &view);
  if (status != SVC_OK) return status;
  return EntGetNextChildObjectEx(view, cursor, 0, record);
}

uint32_t OdsClsFindObjectByName(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                                const char* name, _tagDTBOBJECT* record) {
  if (name == nullptr) return SVC_BAD_ARGUMENT;
  return FindChild(task, cursor, parent, 0, record, [name](const _tagDTBOBJECT& object) {
    // The compare is bounded by the name field, so a name that fills it without a terminator is
    // not read past its end. Case counts.
    return std::strncmp(object.name, name, sizeof object.name) == 0;
  });
}

uint32_t OdsClsFindObjectByClassIdEx(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                                     uint32_t classId, uint32_t childFlags, _tagDTBOBJECT* record) {
  SVC_HANDLE view = 0;
  uint32_t status = ViewOf(task, &view);
  if (status != SVC_OK) return status;
  uint64_t own = 0;
  // Cursor 0 asks for a private one for this search. A cursor of the caller's is used as it is and
  // left allocated.
  if (cursor == 0) {
    status = EntAllocateCursor(view, &own);
    if (status != SVC_OK) return status;
  }
  status = FindChild(task, cursor != 0 ? cursor : own, parent, childFlags, record,
                     [classId](const _tagDTBOBJECT& object) { return object.classId == classId; });
  // There is no return between the allocation and this line, so the private cursor is released
  // after a failed search too.
  if (own != 0) SUP_IGNORE_STATUS(EntReleaseCursor(view, own));
  return status;
}

uint32_t OdsClsFindObjectByClassId(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                                   uint32_t classId, _tagDTBOBJECT* record) {
  return OdsClsFindObjectByClassIdEx(task, cursor, parent, classId, 0, record);
}
