// The driver class: the base of every object that stands for a registered driver instance. Its
// handlers make the object at the instance's first registration, report whether the instance
// is registered and running, offer its own commands and page, and let an administrator stop
// and start it, a choice kept across restarts in the object's driver state.
#include <cstring>
#include <new>
#include <vector>

#include "dbsxclass_int.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxmenu_int.h"
#include "dbsxpage_int.h"
#include "dbsxreg_int.h"
#include "dbsxwalk_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

enum : uint32_t {
  TRACE_REG = 2,
  FLAG_RUNNING = 0x8,
  FLAG_REGISTERED = 0x40000000,
  FLAG_USABLE = 0x80000000,
  COMMAND_STOP = 0xFFF000,
  COMMAND_START = 0xFFF004,
  PAGE_DIAGNOSTICS = 0x40010900,
  PAGE_READ_ONLY = 1,
  INFO_INSTANCE = 0,
  INFO_FLAGS = 4,
  STATE_STOPPED = 0x1,
  CLASS_VSS_AGENT_MANAGER = 0x716,
  INFO_AGENT_CONFIGURED = 3,
};

// The instance name of the shadow-copy agent manager's data-stream driver.
constexpr char kVssAgentManager[] = "Windows VSS Agent Manager";

using namespace dtb_slot;

// Names this class, not its base: PrvCallBaseClass is told whose base handler to run.
uint32_t Base(DtbClassSlot slot, void* call) {
  return PrvCallBaseClass(OBJ_PUR_DRIVER, slot, call);
}

// The catalog's own request, used for reads and writes made on the catalog's behalf instead of the
// caller's.
const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

// Callers tell three cases apart: DTB_REG_RUNNING, zero for stopped, and any other value, for
// which neither start nor stop is offered.
uint32_t RunState(const DTB_REG_ENTRY& entry) {
  return entry.flags & DTB_REG_RUN_STATE;
}

// The catalog's own instance offers no start or stop: stopping it would end the catalog.
bool IsOwnInstance(const DTB_REG_ENTRY& entry) {
  SVC_HANDLE own = 0;
  return SvcGetInstanceHandle(DtbGlobals().databaseInstance, &own) == SVC_OK &&
         entry.instance == own;
}

// Holds the entry pinned for the scope; `entry` is null when the object has none.
class PinnedEntry {
 public:
  // A failed lookup is kept in status() instead of being reported here, so test the object before
  // using * or ->, which do not check for null.
  explicit PinnedEntry(const SVC_GUID* objectId) {
    status_ = PrvRegGetPointerByObjectIdEx(nullptr, 0, objectId, &entry_);
  }
  ~PinnedEntry() {
    if (entry_ != nullptr) SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry_));
  }
  // A copy would hand the same pin back twice.
  PinnedEntry(const PinnedEntry&) = delete;
  PinnedEntry& operator=(const PinnedEntry&) = delete;
  uint32_t status() const { return status_; }
  DTB_REG_ENTRY* operator->() const { return entry_; }
  const DTB_REG_ENTRY& operator*() const { return *entry_; }
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  DTB_REG_ENTRY* entry_ = nullptr;
  uint32_t status_ = SVC_OK;
};

// Leaves *state untouched when the read fails.
uint32_t ReadDriverState(const SVC_GUID* objectId, uint32_t* state)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t bytes[4] = {};
  const uint32_t status =
      DtbClsGetProperty(Engine(), objectId, DTB_PROPERTY_DRIVER_STATE, sizeof bytes, 0, bytes);
  if (status == SVC_OK) *state = bytes::GetU32(bytes);
  return status;
}

// Replaces the whole word, so a caller that changes one bit must read the word first and pass the
// other bits back.
uint32_t WriteDriverState(const SVC_GUID* objectId, uint32_t state)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t bytes[4] = {};
  bytes::PutU32(bytes, state);
  return DtbClsPutProperty(Engine(), objectId, DTB_PROPERTY_DRIVER_STATE, sizeof bytes, 0, bytes);
}

// Step 4 of registering: whether the instance is active, or stopped by an administrator.
uint32_t DecideActive(const SVC_GUID* objectId, uint32_t* flags) SUP_REQUIRES(PrvDatabaseLock()) {
  // An instance that is not enabled or not running registers successfully but does not become
  // active.
  if ((*flags & DTB_REG_ENABLED) == 0 || (*flags & DTB_REG_RUN_STATE) != DTB_REG_RUNNING)
    return SVC_OK;
  // The entry already carries the stop, so the stored state need not be read.
  if ((*flags & DTB_REG_ADMIN_STOPPED) != 0) return DTB_STATUS_DRIVER_STOPPED;
  uint32_t state = 0;
  const uint32_t status = ReadDriverState(objectId, &state);
  if (status != SVC_OK) return status;
  // The stored choice from an earlier run. Clearing the run state along with setting the stop flag
  // makes RunState answer zero, which is what brings up the start command in the menu.
  if ((state & STATE_STOPPED) != 0) {
    *flags = (*flags | DTB_REG_ADMIN_STOPPED) & ~uint32_t{DTB_REG_RUN_STATE};
    return DTB_STATUS_DRIVER_STOPPED;
  }
  *flags |= DTB_REG_ACTIVE;
  return SVC_OK;
}

// A hook that is not set answers SVC_NOT_HANDLED, so callers need no null check of their own.
uint32_t CallDriver(uint32_t (*call)(const _tagDTBRQU*, const SVC_GUID*), const _tagDTBRQU* request,
                    const SVC_GUID* objectId) {
  return call != nullptr ? call(request, objectId) : uint32_t{SVC_NOT_HANDLED};
}

// The host's shadow-copy agent containers that hold a configuration of their own. They are
// gathered first, so that configuring one cannot move the walk's cursor.
uint32_t ConfiguredAgentManagers(const SVC_GUID& hostId, std::vector<SVC_GUID>* found)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = PrvPushCursorPosition(Engine(), 0);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT child{};
  status = DtbClsGetFirstChildObject(Engine(), 0, &hostId, 0, &child);
  // push_back can throw; catching it here lets the cursor position pushed above be popped on this
  // path too.
  try {
    while (status == SVC_OK) {
      if (child.classId == CLASS_VSS_AGENT_MANAGER && child.otherInfo[INFO_AGENT_CONFIGURED] != 0)
        found->push_back(child.objectId);
      status = DtbClsGetNextChildObject(Engine(), 0, 0, &child);
    }
  } catch (const std::bad_alloc&) {
    status = SVC_NO_MEMORY;
  }
  SUP_IGNORE_STATUS(PrvPopCursorPosition(Engine(), 0));
  // Running out of children is the normal end of the walk, also for a host that has none. On any
  // other failure the list may be incomplete.
  return status == SVC_NOT_FOUND ? uint32_t{SVC_OK} : status;
}

uint32_t CallConfigure(const _tagDTBRQU* request, const SVC_GUID& objectId) {
  const auto configure = PrvDriverCalls().configureObject;
  return configure != nullptr ? configure(request, &objectId, 0) : uint32_t{SVC_NOT_HANDLED};
}

// The driver acts first and the choice is stored after that, so a driver that refuses leaves the
// stored state as it was. The pin is held throughout, which keeps the entry valid across the
// driver calls.
uint32_t StartOrStop(DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  PinnedEntry entry(call->objectId);
  if (!entry) return entry.status();
  if ((call->rights & DTB_RIGHT_MODIFY) == 0) return DTB_STATUS_NO_RIGHTS;
  const bool start = call->code == DTB_CONTROL_RUN;
  const DTB_DRIVER_CALLS& driver = PrvDriverCalls();
  uint32_t status =
      CallDriver(start ? driver.startDriver : driver.stopDriver, call->request, call->objectId);
  if (status != SVC_OK) return status;
  uint32_t state = 0;
  status = ReadDriverState(call->objectId, &state);
  if (status != SVC_OK) return status;
  // Changes bit 0 alone: a stop turns 0x4 into 0x5 and a start turns 0x5 back into 0x4.
  state = start ? state & ~uint32_t{STATE_STOPPED} : state | STATE_STOPPED;
  // Has to come before the driver is registered again, because DecideActive reads this word: with
  // the bit still set after a start, it would answer DTB_STATUS_DRIVER_STOPPED. A failure of the
  // last call does not undo the stored choice.
  status = WriteDriverState(call->objectId, state);
  if (status != SVC_OK) return status;
  return CallDriver(driver.reregisterDriver, call->request, call->objectId);
}

}  // namespace

uint32_t PrvGetContextInfo_OBJ_PUR_DRIVER(void* raw) {
  auto* call = static_cast<DTB_CONTEXT_CALL*>(raw);
  uint32_t status = Base(GET_CONTEXT_INFO, raw);
  if (status != SVC_OK) return status;
  PinnedEntry entry(call->objectId);
  // An object without a registration keeps the base menu as it is, with any delete command in it;
  // the removal further down applies to registered instances.
  if (!entry) return SVC_OK;
  if ((entry->flags & DTB_REG_ACTIVE) != 0) {
    // Unused command slots are zero. An item that cannot be added is left out without failing the
    // menu.
    for (uint32_t command : entry->commands)
      if (command != 0) SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, command));
  }
  SUP_IGNORE_STATUS(DtbClsRemoveContextMenuItem(call, DTB_COMMAND_DELETE));
  if (!IsOwnInstance(*entry) && (call->rights & DTB_RIGHT_MODIFY) != 0) {
    if (RunState(*entry) == DTB_REG_RUNNING)
      SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, COMMAND_STOP));
    else if (RunState(*entry) == 0)
      SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, COMMAND_START));
  }
  return SVC_OK;
}

uint32_t PrvGetPages_OBJ_PUR_DRIVER(void* raw) {
  auto* call = static_cast<DTB_PAGES_CALL*>(raw);
  {
    // The inner block returns the pin before the base handler runs.
    PinnedEntry entry(call->objectId);
    if (entry) {
      const uint32_t page = entry->words[DTB_REG_WORD_PAGE];
      if (RunState(*entry) == DTB_REG_RUNNING && page != 0 && (page & DTB_PAGE_NEVER) == 0)
        SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, page));
      // Added for a registered instance in any run state, and with the read-only flag in place of
      // the caller's page flag.
      SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, PAGE_READ_ONLY, PAGE_DIAGNOSTICS));
    }
  }
  return Base(GET_PAGES, raw);
}

// The base handler fills the output first; the registration is then laid over it. For a running,
// active instance the three flags add up to 0xC0000008.
uint32_t PrvGetObject_OBJ_PUR_DRIVER(void* raw) {
  auto* call = static_cast<DTB_GET_CALL*>(raw);
  uint32_t status = Base(GET_OBJECT, raw);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT* object = call->output;
  // For a link, the registration shown is that of the object it points to.
  const SVC_GUID* id = (object->flags & DTB_OBJECT_FLAG_LINK) != 0 ? &object->link : call->targetId;
  PinnedEntry entry(id);
  if (!entry) {
    object->flags &= ~uint32_t{FLAG_USABLE | FLAG_REGISTERED | FLAG_RUNNING};
    object->otherInfo[INFO_INSTANCE] = 0;
    object->otherInfo[INFO_FLAGS] = 0;
    return SVC_OK;
  }
  object->flags |= FLAG_REGISTERED | FLAG_RUNNING | entry->objectFlags;
  if ((entry->flags & DTB_REG_ACTIVE) != 0)
    object->flags |= FLAG_USABLE;
  else
    object->flags &= ~uint32_t{FLAG_USABLE};
  // A stopped instance stays registered: of the three flags just 0x40000000 is left. This has to
  // follow the lines above, which set the running flag unconditionally.
  if (RunState(*entry) == 0) object->flags &= ~uint32_t{FLAG_USABLE | FLAG_RUNNING};
  // The copy covers the whole information array of the entry, so the instance and flag words must
  // be written after it or they would be overwritten.
  std::memcpy(object->otherInfo, entry->words, sizeof entry->words);
  object->otherInfo[INFO_INSTANCE] = static_cast<uint32_t>(entry->instance);
  object->otherInfo[INFO_FLAGS] = entry->flags;
  return SVC_OK;
}

uint32_t PrvDeleteObject_OBJ_PUR_DRIVER(void* raw) {
  auto* call = static_cast<DTB_DELETE_CALL*>(raw);
  // The driver is unloaded while its object still exists. A failure, or a missing hook, does not
  // hold up the deletion.
  SUP_IGNORE_STATUS(CallDriver(PrvDriverCalls().unloadDriver, call->request, call->objectId));
  return Base(DELETE_OBJECT, raw);
}

uint32_t PrvRegisterObject_OBJ_PUR_DRIVER(void* raw) {
  auto* call = static_cast<DTB_REGISTER_CALL*>(raw);
  DTB_REG_ENTRY* entry = call->entry;
  uint32_t flags = entry->flags | DTB_REG_ACCEPTED;
  uint32_t status = SVC_OK;
  // A valid id means the object is already known, either from before or because a derived class
  // has set it, as the machine class does; no object is made then.
  if (EntCheckObjectId(&entry->objectId) != SVC_OK) {
    status = PrvRegAssignObjectId(entry, &call->containerId, call->containerName,
                                  call->containerClass, call->name, &call->created);
  }
  if (status == SVC_OK) {
    Utf8ncpy(entry->description, call->name, sizeof entry->description);
    status = DecideActive(&entry->objectId, &flags);
  }
  // Written on failure as well, so that the stop flag and the cleared run state from DecideActive
  // reach the entry even though the registration answers DTB_STATUS_DRIVER_STOPPED.
  entry->flags = flags;
  if (status != SVC_OK) Msg(TRACE_REG, "Reg: Unable to register %s (%e)", call->name, status);
  return status;
}

uint32_t PrvControlObject_OBJ_PUR_DRIVER(void* raw) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(raw);
  if (call->code == DTB_CONTROL_RUN || call->code == DTB_CONTROL_STOP) return StartOrStop(call);
  return Base(CONTROL_OBJECT, raw);
}

// A shadow-copy agent manager that comes up on a node gets back the configurations the
// catalog keeps for its agents on that host.
uint32_t PrvRegisterObject_OBJ_DRV_DATASTREAM(void* raw) {
  auto* call = static_cast<DTB_REGISTER_CALL*>(raw);
  uint32_t status = PrvCallBaseClass(OBJ_DRV_DATASTREAM, REGISTER_OBJECT, raw);
  if (status != SVC_OK) return status;
  // A repeated registration of the same instance does not send the configurations again.
  if (call->isNew == 0 || call->name == nullptr || std::strcmp(call->name, kVssAgentManager) != 0)
    return SVC_OK;
  std::vector<SVC_GUID> agents;
  status = ConfiguredAgentManagers(call->entry->hostObjectId, &agents);
  // The first failure ends the loop and becomes the registration's status. If gathering the list
  // failed, no agent is configured, not even those already found.
  for (const SVC_GUID& agent : agents) {
    if (status != SVC_OK) break;
    status = CallConfigure(call->request, agent);
  }
  return status;
}
