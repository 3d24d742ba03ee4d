// The Exchange 5.5 agent's module (exc55_int.h): the probe of the setup values, the start and
// stop, the configuration page, the major scan's root and the root's two databases, and the
// object commands, which hand the databases to their transfers (exc55xfer.cpp).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "exc55_int.h"
#include "excscan.h"
#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/lockguard.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "utlwide.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"

namespace {

using namespace exc55;

// Probe wants both this key and the AdminDest value beneath it; either one missing makes the
// machine no Exchange 5.* environment.
constexpr char kSetupKey[] = "SOFTWARE\\Microsoft\\Exchange\\Setup";
constexpr char kAdminDest[] = "AdminDest";

// The root's children in their scan order.
constexpr struct {
  uint32_t classId;
  const char* name;
} kChildren[] = {
    {kClassInfoStore, "Information Store"},
    {kClassDirStore, "Directory Service"},
};
// Counted from the array, so a child added to kChildren is scanned with no change here. IsDatabase
// and kClasses name the classes on their own and need the same addition; without IsDatabase the
// new child's open would succeed without any transfer.
constexpr uint32_t kChildCount = sizeof kChildren / sizeof kChildren[0];

// Null before Start and after Stop. Modes then gives the defaults, Transfer finds nothing, and
// Open of a database and Configure of a named object answer kStatusBadArgument. The atomic covers
// the pointer alone; the modes and the map behind it need the state's lock.
std::atomic<EXC55_STATE*> g_state{nullptr};

// Any failure to open the key counts as no Exchange, so a key that is present but cannot be read
// also gives kStatusNotApplicable.
uint32_t Probe() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSetupKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    Msg(kTrace, "EX5: No Exchange Setup key found");
    Msg(kTrace, "EX5: Not Exchange 5.* environment");
    return kStatusNotApplicable;
  }
  // With null type, data and size pointers the query tells just whether the value exists; its
  // content plays no part, so an empty AdminDest is found too.
  const bool found =
      RegQueryValueExA(key, kAdminDest, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (found) return SVC_OK;
  Msg(kTrace, "EX5: AdminDest value NOT found");
  Msg(kTrace, "EX5: Not Exchange 5.* environment");
  return kStatusNotApplicable;
}

// The state is published only after its lock was made, so nobody who loads g_state can meet a
// state with a null lock. A failed lock frees the state and leaves g_state as it was.
uint32_t Start(_tagSYSINS*) {
  Msg(kTrace, "EX5: Initializing Exchange 5.5 Connector");
  auto* state = new EXC55_STATE;
  const uint32_t status =
      SvcAllocateResourceLockEx("EX5: Agent state", &state->lockHandle, &state->lock);
  if (status != SVC_OK) {
    delete state;
    return status;
  }
  delete g_state.exchange(state);
  return SVC_OK;
}

// The pointer is taken out first, so commands that come later find no agent and a second Stop
// returns at once.
void Stop(_tagSYSINS*) {
  EXC55_STATE* state = g_state.exchange(nullptr);
  if (state == nullptr) return;
  // Objects the data stream never closed: their threads end before the state goes.
  std::map<_tagODSOBJECT*, EXC55_OBJECT*> left;
  {
    // The map is emptied under the lock but walked after it is released, because AbandonDatabase
    // waits for a thread to end and that wait would otherwise hold up everyone who needs the lock.
    SvcLockGuard hold(state->lockHandle, state->lock);
    if (hold.held()) left.swap(state->objects);
  }
  for (const auto& [object, open] : left) AbandonDatabase(open);
  SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(state->lockHandle, &state->lock));
  delete state;
}

// The page's three modes: [0] kind, [2] the page's bytes, [3] the page, [4] the object name.
uint32_t Configure(SVC_VARIANT* arguments) {
  // The name is checked before the kind, so a request without a UTF-8 name gets kStatusBadArgument
  // whatever its kind is.
  if (arguments == nullptr || arguments[4].type != SVC_VT_PUTF8 ||
      arguments[4].value.text == nullptr) {
    return kStatusBadArgument;
  }
  const std::string name = arguments[4].value.text;
  Msg(kTrace, "EX5: Config object name = [%s]", name.c_str());
  const uint32_t kind = arguments[0].value.u32;
  if (kind != kConfigGet && kind != kConfigSet) return kStatusNotApplicable;
  auto* page = arguments[3].type == SVC_VT_POINTER
                   ? static_cast<uint8_t*>(arguments[3].value.pointer)
                   : nullptr;
  // The page must have room for all 12 bytes: a size of 11 is refused, a larger page is accepted
  // and only its first 12 bytes are touched.
  if (page == nullptr || arguments[2].value.u32 < kPageBytes) return kStatusBadArgument;
  if (kind == kConfigSet) Msg(kTrace, "EX5: set config is called");
  // Without a name the running modes are neither read nor changed. A get answers the fixed numbers
  // 0 full, 1 incremental and 2 differential, a set succeeds without effect, and both work even
  // when the agent has no state.
  if (name.empty()) {
    Msg(kTrace, "EX5: Empty object name, do nothing");
    if (kind == kConfigGet) {
      bytes::PutU32(page + kPageFull, 0);
      bytes::PutU32(page + kPageIncremental, 1);
      bytes::PutU32(page + kPageDifferential, 2);
    }
    return SVC_OK;
  }
  EXC55_STATE* state = g_state.load();
  if (state == nullptr) return kStatusBadArgument;
  // Held over the whole get or set, so the page carries three modes of one moment and Modes never
  // copies a half-finished set.
  SvcLockGuard hold(state->lockHandle, state->lock);
  if (!hold.held()) return hold.status();
  if (kind == kConfigGet) {
    bytes::PutU32(page + kPageIncremental, state->modes.incremental);
    bytes::PutU32(page + kPageDifferential, state->modes.differential);
    bytes::PutU32(page + kPageFull, state->modes.full);
    return SVC_OK;
  }
  // The values are stored as given, without a range check. ChooseMethod asks only whether the
  // incremental and differential modes are nonzero, so 1 enables a mode just as 16 or 32 does.
  state->modes.incremental = bytes::GetU32(page + kPageIncremental);
  state->modes.differential = bytes::GetU32(page + kPageDifferential);
  state->modes.full = bytes::GetU32(page + kPageFull);
  Msg(kTrace, "EX5: fullMode [%d]", static_cast<int>(state->modes.full));
  Msg(kTrace, "EX5: incrMode [%d]", static_cast<int>(state->modes.incremental));
  Msg(kTrace, "EX5: diffMode [%d]", static_cast<int>(state->modes.differential));
  return SVC_OK;
}

// The place must be below kChildCount; ContainerScanNext checks it before the call. The size is
// marked unknown, as nothing is asked of the database during a scan.
void FillChild(DTBOBJECT* object, uint32_t at) {
  *object = DTBOBJECT{};
  object->classId = kChildren[at].classId;
  std::snprintf(object->name, sizeof object->name, "%s", kChildren[at].name);
  object->attributes = kObjectAttributes;
  object->nameSpace = kNameSpace;
  object->dataSizeLow = kSizeUnknown;
  object->dataSizeHigh = 0;
}

// The next child's place is kept in the scan's own scratch bytes.
static_assert(ODS_SCAN_SCRATCH_BYTES >= sizeof(uint32_t));
// Place 0 gives the information store and place 1 the directory. At 2 the answer is kStatusNoMore
// with the scratch bytes unchanged, so further calls keep giving the same answer.
uint32_t ContainerScanNext(ODS_SCAN_HEAD* scan) {
  Msg(kTrace, "EX5: ContainerScanRead called");
  uint32_t at = 0;
  // Copied rather than read through a cast pointer, so the scratch bytes need no particular
  // alignment.
  std::memcpy(&at, scan->scratch, sizeof at);
  if (at >= kChildCount) return kStatusNoMore;
  FillChild(&scan->current, at);
  ++at;
  std::memcpy(scan->scratch, &at, sizeof at);
  Msg(kTrace, "EX5: [%s] scanned", scan->current.name);
  return SVC_OK;
}

// The machine has at most one root, and the open itself delivers it. When Exchange is not running
// the scan simply ends empty instead of failing.
uint32_t MajorScanOpen(ODS_SCAN_HEAD* scan) {
  if (!ExchangeRunning()) {
    Msg(kTrace, "EX5: Service is not running");
    return kStatusNoMore;
  }
  DTBOBJECT* object = &scan->current;
  *object = DTBOBJECT{};
  object->classId = kClassRoot;
  const char* name = SvcGetMessagePtr(kMessageRootName);
  std::snprintf(object->name, sizeof object->name, "%s", name != nullptr ? name : "");
  object->flags = kObjectFlags;
  object->attributes = kObjectAttributes;
  object->nameSpace = kNameSpace;
  Msg(kTrace, "EX5: Major scan open [%s]", object->name);
  return SVC_OK;
}

// The one root already came with BEGIN, so NEXT has nothing more to give. A command that is
// neither of the two is taken as the close, which has nothing to free.
uint32_t MachineScan(uint32_t command, ODS_SCAN_HEAD* scan) {
  if (command == IOCMD_ODS_SCAN_BEGIN) return MajorScanOpen(scan);
  if (command == IOCMD_ODS_SCAN_NEXT) {
    Msg(kTrace, "EX5: Major scan read");
    return kStatusNoMore;
  }
  Msg(kTrace, "EX5: Major scan close");
  return SVC_OK;
}

// BEGIN returns the first child in the same call, so one NEXT brings the second child and the NEXT
// after it kStatusNoMore.
uint32_t RootScan(uint32_t command, ODS_SCAN_HEAD* scan) {
  if (command == IOCMD_ODS_SCAN_BEGIN) {
    Msg(kTrace, "EX5: ContainerScanOpen called");
    // The place must be zero before ContainerScanNext reads it; leftover bytes would skip children
    // or end the scan at once.
    std::memset(scan->scratch, 0, sizeof(uint32_t));
    return ContainerScanNext(scan);
  }
  if (command == IOCMD_ODS_SCAN_NEXT) return ContainerScanNext(scan);
  Msg(kTrace, "EX5: ContainerScanClose called");
  return SVC_OK;
}

// The shared scan code holds its own copies of these numbers. A change on one side alone stops the
// build here instead of giving wrong answers at run time.
static_assert(kClassMachine == exc::kScanMachineClass && kTrace == exc::kScanTrace &&
              kStatusBadArgument == exc::kScanBadArgument &&
              kStatusUnsupportedClass == exc::kScanUnsupportedClass);
constexpr exc::SCAN_STEPS kScans = {"EX5", kClassRoot, MachineScan, RootScan};

_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

// Call this only after ObjectOf returned an object, since a null argument array is not checked
// here. A null buffer is answered by ReadDatabase and WriteDatabase with kStatusBadArgument.
_tagSYSIO* BufferOf(SVC_VARIANT* arguments) {
  if (arguments[1].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagSYSIO*>(arguments[1].value.pointer);
}

// Decides which objects have a transfer. For other classes, such as the root, open and close
// succeed with nothing done, a read finds no data and a write is accepted and dropped.
bool IsDatabase(uint32_t classId) {
  return classId == kClassInfoStore || classId == kClassDirStore;
}

// The open object's transfer; with `take` it leaves the map.
EXC55_OBJECT* Transfer(_tagODSOBJECT* object, bool take) {
  EXC55_STATE* state = g_state.load();
  if (state == nullptr) return nullptr;
  // The lock covers the lookup, not the use of the result. With `take` the caller becomes the one
  // holder of the object and must end and free it; a lock that cannot be had looks the same as an
  // object that is not open.
  SvcLockGuard hold(state->lockHandle, state->lock);
  if (!hold.held()) return nullptr;
  const auto found = state->objects.find(object);
  if (found == state->objects.end()) return nullptr;
  EXC55_OBJECT* open = found->second;
  if (take) state->objects.erase(found);
  return open;
}

uint32_t Open(SVC_VARIANT* arguments) {
  _tagODSOBJECT* object = ObjectOf(arguments);
  if (object == nullptr) return kStatusBadArgument;
  Msg(kTrace, "EX5: ODS_OBJECT_OPEN called Id [%d]", static_cast<int>(object->classId));
  if (!IsDatabase(object->classId)) return SVC_OK;
  EXC55_STATE* state = g_state.load();
  // Checked before OpenDatabase, so no thread is started for an agent that has no map to record it
  // in.
  if (state == nullptr) return kStatusBadArgument;
  // An object opened again without a close ends its former transfer first.
  if (EXC55_OBJECT* former = Transfer(object, true)) AbandonDatabase(former);
  EXC55_OBJECT* open = nullptr;
  // Must run without the lock: a backup's open calls Modes, which takes that lock, and then waits
  // until the backup is prepared.
  const uint32_t status = OpenDatabase(object, &open);
  if (status != SVC_OK) return status;
  SvcLockGuard hold(state->lockHandle, state->lock);
  if (!hold.held()) {
    // A transfer missing from the map could not be found by Close or Stop, so its thread is ended
    // here.
    AbandonDatabase(open);
    return hold.status();
  }
  state->objects[object] = open;
  return SVC_OK;
}

// The entry leaves the map before the wait for the thread, so a second close of the same object
// finds nothing and returns SVC_OK.
uint32_t Close(SVC_VARIANT* arguments) {
  _tagODSOBJECT* object = ObjectOf(arguments);
  if (object == nullptr) return kStatusBadArgument;
  Msg(kTrace, "EX5: ODS_OBJECT_CLOSE called Id [%d]", static_cast<int>(object->classId));
  if (!IsDatabase(object->classId)) return SVC_OK;
  EXC55_OBJECT* open = Transfer(object, true);
  return open != nullptr ? CloseDatabase(object, open) : uint32_t{SVC_OK};
}

uint32_t Read(SVC_VARIANT* arguments) {
  _tagODSOBJECT* object = ObjectOf(arguments);
  if (object == nullptr || !IsDatabase(object->classId)) return kStatusNoData;
  EXC55_OBJECT* open = Transfer(object, false);
  return open != nullptr ? ReadDatabase(open, BufferOf(arguments)) : uint32_t{kStatusNoData};
}

// A database without an open transfer refuses the data, unlike an object that is no database,
// whose data is dropped with success.
uint32_t Write(SVC_VARIANT* arguments) {
  _tagODSOBJECT* object = ObjectOf(arguments);
  if (object == nullptr || !IsDatabase(object->classId)) return SVC_OK;
  EXC55_OBJECT* open = Transfer(object, false);
  return open != nullptr ? WriteDatabase(open, BufferOf(arguments)) : uint32_t{kStatusBadArgument};
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_CONFIGURATION:
      return Configure(arguments);
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
    case IOCMD_ODS_SCAN_END:
      return exc::ScanEntry(command, arguments, kScans);
    case IOCMD_ODS_OBJECT_OPEN:
      return Open(arguments);
    case IOCMD_ODS_OBJECT_CLOSE:
      return Close(arguments);
    case IOCMD_ODS_OBJECT_READ:
      return Read(arguments);
    case IOCMD_ODS_OBJECT_WRITE:
      return Write(arguments);
    // Deferred like an unknown command, but without the trace line that calls it unsupported.
    case IOCMD_ODS_WALK_OBJECT:
      return AgtDefer(instance, command, arguments);
    default:
      Msg(kTrace, "EX5: Unsupported IOCMD [%x]", command);
      return AgtDefer(instance, command, arguments);
  }
}

// Registration order; the frame deregisters in the reverse order.
constexpr uint32_t kClasses[] = {kClassRoot, kClassInfoStore, kClassDirStore};

// The initializers go by position, so Probe, Start, Stop and Serve must keep this order. The entry
// is a template over the module's own address, which is how it finds this object.
AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "exc", MODULE_FLAG_REENTRANT, "EXC",
     "$copyright1$", "$copyright2$", AgtEntry<&g_module>, nullptr, nullptr, 0, nullptr, nullptr},
    kClasses,
    sizeof kClasses / sizeof kClasses[0],
    0,
    nullptr,
    false,
    Probe,
    Start,
    Stop,
    Serve,
    {},
    {0},
};

// `opened` tells a service that could not be opened from one that is there but not running;
// ExchangeRunning tries its second service only in the first case.
bool ServiceRunning(SC_HANDLE manager, uint32_t message, bool* opened) {
  const char* name = SvcGetMessagePtr(message);
  const std::u16string wide = utl::Wide(name != nullptr ? name : "");
  const SC_HANDLE service = OpenServiceW(manager, wide.c_str(), SERVICE_QUERY_STATUS);
  *opened = service != nullptr;
  if (service == nullptr) return false;
  SERVICE_STATUS status{};
  // A failed query counts as not running, and so do states such as start pending.
  const bool running =
      QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
  CloseServiceHandle(service);
  return running;
}

}  // namespace

namespace exc55 {

// Returned by value, so the caller keeps a consistent set after the lock is gone. A lock that
// cannot be had also gives the defaults.
MODES Modes() {
  EXC55_STATE* state = g_state.load();
  if (state == nullptr) return {};
  SvcLockGuard hold(state->lockHandle, state->lock);
  if (!hold.held()) return {};
  return state->modes;
}

bool ExchangeRunning() {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  bool opened = false;
  bool running = ServiceRunning(manager, kMessageDirectoryService, &opened);
  // A directory service that exists but is stopped settles the answer as not running; the
  // information store is not asked then.
  if (!opened) running = ServiceRunning(manager, kMessageStoreService, &opened);
  CloseServiceHandle(manager);
  return running;
}

}  // namespace exc55

AGENT_MODULE* PrvExc55Module() {
  return &g_module;
}
