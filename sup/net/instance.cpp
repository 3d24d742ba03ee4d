// Driver instances: the instance record behind its INSTANCE handle, calling a driver through
// its module's I/O entry, finding, allocating, starting, stopping and releasing instances, the
// instances of a profile and of autodetection, and the registration data of each instance.
//
// Allocation runs under the module lock, so the duplicate-name test and the handle's becoming
// ready are one step. Load state and flags live in an atomic state word; start and stop claim
// it with compare-and-swap. A stop waits on one condition that every load-state change, every
// start's end and every end of a call it waits for broadcasts; its lock guards the list of
// running starts and nothing else, and is taken after any pin and never held while a driver or
// a trace is called.
//
// Every driver call through an instance counts itself in the instance's call word and reads its
// stop's refusal in the same step; the stop sets the refusal when it claims the instance and then
// waits for the count to drop before it sends the driver's stop command, which frees what the
// calls still use. A driver calling its own instance from inside one of its commands (a call, its
// start or its stop) on the same thread is neither counted nor refused: that command already
// holds the instance, and a wait for the inner call would wait for itself. Service requests are
// not counted either: the driver's stop drains them itself when it deregisters its service.
#include "sup/instance.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "diag_int.h"
#include "driver_int.h"
#include "global_int.h"
#include "handle_int.h"
#include "semaphore_int.h"
#include "sup/datetime.h"
#include "sup/diag.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/fault.h"
#include "sup/format.h"
#include "sup/guid.h"
#include "sup/handle.h"
#include "sup/kernel.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/register.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kDefaultStopWaitMs = 60000;
constexpr uint32_t kStopSliceMs = 100;
constexpr uint32_t kCallReportMs = 180000;
// The call word: the count of calls in flight in the low bits, the stop's marks above them.
constexpr uint32_t kCallsRefused = 0x80000000u;  // a stop claimed the instance; set until a start
constexpr uint32_t kCallsAwaited = 0x40000000u;  // that stop waits for the count to drop
constexpr uint32_t kCallCountMask = 0x3FFFFFFFu;
constexpr char kInstanceTag[] = "Sup: Driver Instance";
constexpr char kModulesSection[] = "modules";
constexpr char kIoModulesSection[] = "ioModules";
constexpr char kModuleNameKey[] = "moduleName";
constexpr char kGenericSection[] = "generic";
constexpr char kExcludeSection[] = "exclude";
constexpr char kPrimaryRole[] = "primary";
constexpr char kSecondaryRole[] = "secondary";
constexpr uint32_t kOsFlagIoModules = 0x2;
constexpr uint32_t kProfileTextBytes = 256;
constexpr uint32_t kOsPrefixCharacters = 3;
constexpr uint32_t kOsPrefixBytes = 4;
constexpr uint32_t kSuffixMessages[] = {0x280008, 0x28000C, 0x28000D, 0x28000E, 0x28000F, 0x280010,
                                        0x280011, 0x280012, 0x280013, 0x280014, 0x280015, 0x280016};

using PinnedInstance = PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE>;

// A driver's start in progress, on its starting thread's stack for the length of the start.
struct RunningStart {
  const _tagSYSINS* instance;  // null when the start was not listed
  uint32_t thread;
  RunningStart* next;
};

struct InstanceState {
  std::atomic<uint32_t> ready;  // 1 while the lock and the condition exist
  SVC_SEMAPHORE lock;
  PRV_CONDITION stateChanged;
  RunningStart* starts SUP_GUARDED_BY(lock);
};

constinit InstanceState g_instances{};

// A driver command in progress on this thread, on the thread's stack for the length of the
// command; counted when it is in its instance's call word.
struct CallFrame {
  const _tagSYSINS* instance;
  bool counted;
  CallFrame* outer;
};

// The innermost command this thread is in; a plain pointer, so nothing is made or destroyed
// with a thread.
thread_local CallFrame* t_commands = nullptr;

_tagSVCGLOBALDATA& Global() {
  return *SvcGetGlobalDataEx();
}

uint32_t LoadState(const _tagSYSINS* instance) {
  return instance->stateWord.load() & INSTANCE_LOAD_STATE_MASK;
}

bool IsEnabled(const _tagSYSINS* instance) {
  return (instance->stateWord.load() & INSTANCE_FLAG_ENABLED) != 0;
}

const char* ModuleName(const _tagSYSINS* instance) {
  return instance->descriptor != nullptr ? instance->descriptor->shortName : "";
}

uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now;
}

void TraceStatus(uint32_t status) {
  Msg(TRACE_CRITICAL, SvcGetMessagePtr(MSG_INSTANCE_STATUS), static_cast<long>(status),
      SvcGetErrorMessage(status));
}

// No exception from a driver goes further than its call.
uint32_t CallEntry(SVC_IO_ENTRY entry, _tagSYSINS* instance, uint32_t command,
                   SVC_VARIANT* arguments) {
  if (entry == nullptr) return SVC_NOT_HANDLED;
  try {
    return entry(instance, command, arguments);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Ins: A driver ended I/O command %8.8lx by an exception",
        static_cast<unsigned long>(command));
    return SVC_BAD_ARGUMENT;
  }
}

// The event of one instance: name, handle, type and, for allocation and release, the GUID.
void RaiseInstanceEvent(uint32_t eventId, const char* name, SVC_HANDLE handle, uint32_t type,
                        const SVC_GUID* guid) {
  SVC_VARIANT arguments[4]{};
  arguments[0].type = SVC_VT_PUTF8;
  arguments[0].value.text = name;
  arguments[1].type = SVC_VT_HANDLE;
  arguments[1].value.handle = handle;
  arguments[2].type = SVC_VT_NUMBER;
  arguments[2].value.u32 = type;
  if (guid != nullptr) {
    arguments[3].type = SVC_VT_GUID;
    arguments[3].value.guid = *guid;
  }
  SUP_IGNORE_STATUS(SvcRaiseEvent(eventId, arguments));
}

void RaiseInstanceEvent(uint32_t eventId, const _tagSYSINS* instance, bool withGuid) {
  RaiseInstanceEvent(eventId, instance->name, instance->handle, instance->instanceType,
                     withGuid ? &instance->guid : nullptr);
}

// Appends to a text of `size` bytes, cut at a whole character.
void AppendText(char* text, uint32_t size, const char* more) {
  uint32_t used = static_cast<uint32_t>(std::strlen(text));
  if (used + 1 < size) Utf8ncat(text, more, size - used);
}

void MarkUpdate(_tagSYSINS* instance) {
  instance->stateWord.fetch_or(INSTANCE_FLAG_UPDATE_PENDING);
  Msg(TRACE_REGISTRAR, "Reg: Updated instance %s", instance->name);
  SUP_IGNORE_STATUS(SvcUpdateRegistration());
}

// ---- Load-state waits ----

void NotifyStateChange() {
  if (g_instances.ready.load() == 0) return;
  PrvLockOrDie(&g_instances.lock);
  SUP_IGNORE_STATUS(OsdBroadcastCondition(&g_instances.stateChanged));
  PrvUnlockOrDie(&g_instances.lock);
}

// Waits at most `milliseconds` for a load-state change. Drivers change the load state through
// SvcUpdateLoadState, which wakes every wait; only before the manager has its condition is the
// wait a sleep, in slices.
void WaitForStateChange(const _tagSYSINS* instance, uint32_t milliseconds) {
  if (g_instances.ready.load() == 0) {
    SUP_IGNORE_STATUS(SvcDelay(std::min(kStopSliceMs, milliseconds)));
    return;
  }
  PrvLockOrDie(&g_instances.lock);
  if (LoadState(instance) != INSTANCE_STOPPED) {
    SUP_IGNORE_STATUS(
        OsdWaitConditionFor(&g_instances.stateChanged, &g_instances.lock, milliseconds));
  }
  PrvUnlockOrDie(&g_instances.lock);
}

uint32_t StopWait() {
  return static_cast<uint32_t>(PrvProbeAt(kPrvInstanceStopWaitPoint, 0, 0, kDefaultStopWaitMs));
}

// True once the driver reports load state 0; false when the stop bound ran out.
bool WaitUntilStopped(const _tagSYSINS* instance) {
  uint32_t bound = StopWait();
  uint32_t begin = Now();
  for (;;) {
    if (LoadState(instance) == INSTANCE_STOPPED) return true;
    uint32_t elapsed = Now() - begin;
    if (elapsed >= bound) return false;
    WaitForStateChange(instance, bound - elapsed);
  }
}

// ---- Calls in flight ----

bool InCommandOf(const _tagSYSINS* instance) {
  for (const CallFrame* frame = t_commands; frame != nullptr; frame = frame->outer) {
    if (frame->instance == instance) return true;
  }
  return false;
}

// The counted calls of this thread on the instance: a stop does not wait for them.
uint32_t CountedHere(const _tagSYSINS* instance) {
  uint32_t counted = 0;
  for (const CallFrame* frame = t_commands; frame != nullptr; frame = frame->outer) {
    if (frame->instance == instance && frame->counted) ++counted;
  }
  return counted;
}

uint32_t CallInFrame(_tagSYSINS* instance, bool counted, uint32_t command, SVC_VARIANT* arguments) {
  CallFrame frame{instance, counted, t_commands};
  t_commands = &frame;
  uint32_t status = CallEntry(instance->ioEntry, instance, command, arguments);
  t_commands = frame.outer;
  return status;
}

void LeaveCall(_tagSYSINS* instance) {
  uint32_t before = instance->calls.fetch_sub(1);
  if ((before & kCallsAwaited) != 0) NotifyStateChange();
}

// Counts the call in and reads the refusal in one step, so a call either is counted before its
// stop waits or finds it refused. Commands that reach any state are counted and never refused.
uint32_t EnterCall(_tagSYSINS* instance, uint32_t command) {
  uint32_t before = instance->calls.fetch_add(1);
  if ((before & kCallsRefused) == 0 || (command & IOCMD_FLAG_ANY_STATE) != 0) return SVC_OK;
  LeaveCall(instance);
  return SVC_NOT_RUNNING;
}

// ---- Finding ----

struct FindKeys {
  const char* name;
  const char* moduleName;
  const char* secondText;
  const SVC_GUID* objectId;
  const SVC_GUID* guid;
  uint32_t mask;
  uint32_t type;
  uint32_t command;
  SVC_VARIANT* arguments;
  SVC_HANDLE owner;
};

bool SameText(const char* wanted, const char* text) {
  return wanted == nullptr || Utf8icmp(wanted, text) == 0;
}

bool SameGuid(const SVC_GUID* wanted, const SVC_GUID& guid) {
  return wanted == nullptr || SvcCompareGuid(wanted, &guid) == 0;
}

bool Matches(_tagSYSINS* instance, const FindKeys& keys) {
  if (!SameText(keys.name, instance->name)) return false;
  if (!SameText(keys.moduleName, ModuleName(instance))) return false;
  if (!SameText(keys.secondText, instance->secondText)) return false;
  if (!SameGuid(keys.objectId, instance->objectId)) return false;
  if (!SameGuid(keys.guid, instance->guid)) return false;
  if (keys.type != INSTANCE_ANY && keys.type != instance->instanceType) return false;
  if (keys.command != INSTANCE_ANY &&
      SvcCallDriver(instance, keys.command, keys.arguments) != SVC_OK) {
    return false;
  }
  if (keys.mask != INSTANCE_ANY && (keys.mask & instance->stateWord.load()) == 0) return false;
  return keys.owner == 0 || keys.owner == instance->owner;
}

// Visits each pinnable instance in handle order until the visitor answers true; that
// instance's handle, or 0.
template <typename Visit>
SVC_HANDLE FirstInstance(Visit visit) {
  SVC_HANDLE next = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_INSTANCE, &next) == SVC_OK) {
    PinnedInstance pin(next);
    if (pin.status() == SVC_OK && visit(pin.get())) return next;
  }
  return 0;
}

// Calls `act` for each instance of the type, in handle order, without holding its pin.
template <typename Act>
void ForEachOfType(uint32_t type, Act act) {
  SVC_HANDLE next = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_INSTANCE, &next) == SVC_OK) {
    bool matches = false;
    {
      PinnedInstance pin(next);
      matches = pin.status() == SVC_OK && pin->instanceType == type;
    }
    if (matches) act(next);
  }
}

uint32_t FindByName(const char* name, uint32_t type, SVC_HANDLE* instance) {
  return SvcFindInstanceEx(name, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY, type,
                           INSTANCE_ANY, nullptr, 0, instance);
}

// ---- Diagnostics ----

// Support texts of the standard rows.
enum : uint32_t {
  MSG_ROW_SECTION = 0x28006F,
  MSG_ROW_TIME = 0x280070,
  MSG_ROW_LAST_STATUS = 0x280071,
  MSG_ROW_ENABLED = 0x280072,
  MSG_ROW_LOAD_STATE = 0x28005F,
  MSG_ROW_OBJECT_ID_VALID = 0x280060,
  MSG_ROW_GUID = 0x280074,
  MSG_ROW_OBJECT_ID = 0x280075,
  MSG_ROW_SECOND_TEXT = 0x280079,
  MSG_ROW_OS_TYPE = 0x28007B,
  MSG_STATUS_FORMAT = 0x280073,
  MSG_ENABLED = 0x280062,
  MSG_DISABLED = 0x280063,
  MSG_RUNNING = 0x280064,
  MSG_STOPPING = 0x280065,
  MSG_STARTING = 0x280066,
  MSG_STOPPED = 0x280067,
  MSG_YES = 0x280068,
  MSG_NO = 0x280069,
  DATE_TIME_FORMAT = 1,
  RENDER_BYTES = 256,
};

const char* LoadStateText(uint32_t state) {
  switch (state) {
    case INSTANCE_RUNNING:
      return SvcGetMessagePtr(MSG_RUNNING);
    case INSTANCE_STOPPING:
      return SvcGetMessagePtr(MSG_STOPPING);
    case INSTANCE_STARTING:
      return SvcGetMessagePtr(MSG_STARTING);
    default:
      return SvcGetMessagePtr(MSG_STOPPED);
  }
}

// Renders one of the computed rows (the row's label is its argument) at reading time.
uint32_t LclRenderInstanceStatus(const void* value, uint32_t row, uint32_t size, char* buffer) {
  const auto* instance = static_cast<const _tagSYSINS*>(value);
  uint32_t word = instance->stateWord.load();
  char text[RENDER_BYTES] = {};
  switch (row) {
    case MSG_ROW_TIME: {
      uint32_t now = 0;
      SUP_IGNORE_STATUS(SvcGetTime(&now));
      SUP_IGNORE_STATUS(SvcGetDateTimeString(now, DATE_TIME_FORMAT, sizeof text, text));
      break;
    }
    case MSG_ROW_LAST_STATUS:
      Txtsnprintf(text, sizeof text, SvcGetMessagePtr(MSG_STATUS_FORMAT),
                  static_cast<long>(instance->lastStatus),
                  SvcGetErrorMessage(instance->lastStatus));
      break;
    case MSG_ROW_ENABLED:
      Utf8ncpy(text,
               SvcGetMessagePtr((word & INSTANCE_FLAG_ENABLED) != 0 ? MSG_ENABLED : MSG_DISABLED),
               sizeof text);
      break;
    case MSG_ROW_LOAD_STATE:
      Utf8ncpy(text, LoadStateText(word & INSTANCE_LOAD_STATE_MASK), sizeof text);
      break;
    default:
      Utf8ncpy(text,
               SvcGetMessagePtr((word & INSTANCE_FLAG_OBJECT_ID_VALID) != 0 ? MSG_YES : MSG_NO),
               sizeof text);
      break;
  }
  Utf8ncpy(buffer, text, size);
  return SVC_OK;
}

// The standard rows every instance shows for its life.
uint32_t AddInstanceDiagnostics(_tagSYSINS* instance) {
  uint32_t status = SvcAddDiagnosticSection(instance, SvcGetMessagePtr(MSG_ROW_SECTION));
  for (uint32_t row : {MSG_ROW_TIME, MSG_ROW_LAST_STATUS, MSG_ROW_ENABLED, MSG_ROW_LOAD_STATE,
                       MSG_ROW_OBJECT_ID_VALID}) {
    if (status != SVC_OK) return status;
    status = SvcAddDiagnosticRenderOnCall(instance, SvcGetMessagePtr(row), instance, row,
                                          &LclRenderInstanceStatus);
  }
  if (status == SVC_OK) {
    status = SvcAddDiagnosticGuid(instance, SvcGetMessagePtr(MSG_ROW_GUID), &instance->guid);
  }
  if (status == SVC_OK) {
    status =
        SvcAddDiagnosticGuid(instance, SvcGetMessagePtr(MSG_ROW_OBJECT_ID), &instance->objectId);
  }
  if (status == SVC_OK) {
    status = SvcAddDiagnosticString(instance, SvcGetMessagePtr(MSG_ROW_SECOND_TEXT),
                                    instance->secondText);
  }
  if (status == SVC_OK) {
    status = SvcAddDiagnosticDword(instance, SvcGetMessagePtr(MSG_ROW_OS_TYPE),
                                   &instance->registration[INSTANCE_WORD_OS_TYPE]);
  }
  if (status == SVC_OK) PrvFreezeDiagnosticList(instance);
  return status;
}

// ---- Allocation ----

// What an allocation takes from its caller beside the module: a virtual instance brings its
// own type, size and routine.
struct Shape {
  const char* moduleName;
  bool isVirtual;
  uint32_t type;
  uint32_t dataSize;
  SVC_IO_ENTRY routine;
};

struct NewInstance {
  SVC_HANDLE module;
  _tagSYSMOD* descriptor;
  SVC_HANDLE handle;
  _tagSYSINS* record;
  bool moduleRecord;  // made by the module's allocator
  bool listReady;
};

bool UsesModuleAllocator(const _tagSYSMOD* descriptor) {
  return descriptor->allocateInstance != nullptr && descriptor->releaseInstance != nullptr;
}

uint32_t AllocateRecord(const Shape& shape, NewInstance* made) {
  _tagSYSMOD* descriptor = made->descriptor;
  uint32_t size = shape.isVirtual ? shape.dataSize : descriptor->instanceDataSize;
  size = std::max<uint32_t>(size, sizeof(_tagSYSINS));
  void* object = nullptr;
  if (!shape.isVirtual && UsesModuleAllocator(descriptor)) {
    _tagSYSINS* record = nullptr;
    if (descriptor->allocateInstance(descriptor, &record) != SVC_OK || record == nullptr) {
      return SVC_NO_MEMORY;
    }
    made->record = record;
    made->moduleRecord = true;
    object = record;
    return SvcAllocateHandle(HANDLE_TYPE_INSTANCE, 0, kInstanceTag, &made->handle, &object);
  }
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_INSTANCE, size, kInstanceTag, &made->handle, &object);
  if (status == SVC_OK) made->record = new (object) _tagSYSINS{};
  return status;
}

// Undoes a partly made allocation in reverse order.
void Discard(NewInstance* made) {
  if (made->listReady) PrvReleaseDiagnosticList(made->record);
  if (made->handle != 0) SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_INSTANCE, made->handle));
  if (made->moduleRecord) SUP_IGNORE_STATUS(made->descriptor->releaseInstance(made->record));
  SUP_IGNORE_STATUS(SvcReleaseModule(made->module, &made->descriptor));
}

bool ModuleHasInstances(SVC_HANDLE module) {
  return FirstInstance([module](_tagSYSINS* other) { return other->module == module; }) != 0;
}

void FillRecord(SVC_HANDLE owner, const char* name, const Shape& shape, NewInstance* made) {
  _tagSYSINS* record = made->record;
  _tagSYSMOD* descriptor = made->descriptor;
  bool refused = !shape.isVirtual && (descriptor->flags & MODULE_FLAG_REENTRANT) == 0 &&
                 ModuleHasInstances(made->module);
  Utf8ncpy(record->name, name, sizeof record->name);
  record->registration[INSTANCE_WORD_OS_TYPE] = SvcGetOSType();
  record->module = made->module;
  record->descriptor = descriptor;
  record->handle = made->handle;
  record->owner = owner != 0 ? owner : Global().supInstance;
  record->dataSize = std::max<uint32_t>(
      shape.isVirtual ? shape.dataSize : descriptor->instanceDataSize, sizeof(_tagSYSINS));
  SUP_IGNORE_STATUS(SvcNewGuid(&record->guid));
  if (refused) {
    record->stateWord.store(0);
    record->lastStatus = SVC_NOT_REENTRANT;
    record->instanceType = DRIVER_TYPE_UNKNOWN;
    record->ioEntry = nullptr;
    Msg(TRACE_CRITICAL, "Ins: Driver %s for %s is not reentrant", descriptor->shortName, name);
    return;
  }
  record->stateWord.store(INSTANCE_FLAG_ENABLED);
  record->lastStatus = SVC_OK;
  record->instanceType = shape.isVirtual ? shape.type : descriptor->driverType;
  record->ioEntry = shape.isVirtual ? shape.routine : descriptor->ioEntry;
}

// The announcement of a new instance, taken while the lock still holds it.
struct Announcement {
  bool enabled;
  char name[INSTANCE_NAME_BYTES];
  char moduleName[MODULE_NAME_BYTES];
  SVC_HANDLE handle;
  uint32_t type;
  SVC_GUID guid;
};

uint32_t AllocateLocked(SVC_HANDLE owner, uint32_t typeFilter, const char* name, const Shape& shape,
                        SVC_HANDLE* instance, Announcement* announcement) {
  if (FindByName(name, typeFilter, instance) == SVC_OK) {
    Msg(TRACE_CRITICAL, "Ins: Duplicate instance of %s found", name);
    return SVC_ALREADY_PRESENT;
  }
  NewInstance made{};
  uint32_t status = SvcAllocateModule(shape.moduleName != nullptr ? shape.moduleName : "",
                                      &made.module, &made.descriptor);
  if (status != SVC_OK) return status;
  status = AllocateRecord(shape, &made);
  if (status == SVC_OK) {
    FillRecord(owner, name, shape, &made);
    status = PrvAllocateDiagnosticList(made.record);
    made.listReady = status == SVC_OK;
  }
  if (status == SVC_OK) status = AddInstanceDiagnostics(made.record);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_INSTANCE, made.handle);
  if (status != SVC_OK) {
    Discard(&made);
    return status;
  }
  _tagSYSINS* record = made.record;
  announcement->enabled = IsEnabled(record);
  Utf8ncpy(announcement->name, record->name, sizeof announcement->name);
  Utf8ncpy(announcement->moduleName, ModuleName(record), sizeof announcement->moduleName);
  announcement->handle = made.handle;
  announcement->type = record->instanceType;
  announcement->guid = record->guid;
  *instance = made.handle;
  return SVC_OK;
}

uint32_t Allocate(SVC_HANDLE owner, uint32_t typeFilter, const char* name, const Shape& shape,
                  SVC_HANDLE* instance) {
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  *instance = 0;
  SUP_IGNORE_STATUS(SvcInitDeinitMessage("Loading %s", name != nullptr ? name : ""));
  if (name == nullptr || name[0] == 0) {
    Msg(TRACE_CRITICAL, "Ins: Instance cannot be loaded without a name");
    return SVC_BAD_ARGUMENT;
  }
  if (!PrvLockModules()) return SVC_NOT_HANDLED;
  Announcement announcement{};
  uint32_t status = AllocateLocked(owner, typeFilter, name, shape, instance, &announcement);
  PrvUnlockModules();
  if (status != SVC_OK) return status;
  if (announcement.enabled) {
    RaiseInstanceEvent(SVC_EVENT_INSTANCE_ALLOCATED, announcement.name, announcement.handle,
                       announcement.type, &announcement.guid);
  } else {
    Msg(TRACE_MODULE, "Ins: Instance %s of driver %s has been loaded", announcement.name,
        announcement.moduleName);
  }
  return SVC_OK;
}

// ---- Start and stop ----

// Claims the start: load state 0 becomes 3 and the object id flag is cleared, in one step.
bool ClaimStart(_tagSYSINS* instance) {
  uint32_t word = instance->stateWord.load();
  do {
    if ((word & INSTANCE_LOAD_STATE_MASK) != INSTANCE_STOPPED) return false;
  } while (!instance->stateWord.compare_exchange_weak(
      word,
      (word & ~(INSTANCE_LOAD_STATE_MASK | INSTANCE_FLAG_OBJECT_ID_VALID)) | INSTANCE_STARTING));
  return true;
}

// A claimed start admits calls again: the refusal of the last stop ends with it. Under the lock
// when the manager runs, as the stop's refusal is, so a refusal never outlives the start after it.
bool ClaimStartAndAdmit(_tagSYSINS* instance) {
  if (!ClaimStart(instance)) return false;
  instance->calls.fetch_and(~kCallsRefused);
  return true;
}

// Claims the start and lists it, in one step under the lock, so that no stop can claim the
// instance between the two; false when the instance is not stopped.
bool BeginStart(_tagSYSINS* instance, RunningStart* start) {
  if (g_instances.ready.load() == 0) return ClaimStartAndAdmit(instance);
  PrvLockOrDie(&g_instances.lock);
  bool claimed = ClaimStartAndAdmit(instance);
  if (claimed) {
    *start = RunningStart{instance, SvcGetCurrentThreadIdEx(), g_instances.starts};
    g_instances.starts = start;
  }
  PrvUnlockOrDie(&g_instances.lock);
  return claimed;
}

void EndStart(RunningStart* start) {
  if (start->instance == nullptr) return;
  PrvLockOrDie(&g_instances.lock);
  RunningStart** link = &g_instances.starts;
  while (*link != nullptr && *link != start) link = &(*link)->next;
  if (*link != nullptr) *link = start->next;
  SUP_IGNORE_STATUS(OsdBroadcastCondition(&g_instances.stateChanged));
  PrvUnlockOrDie(&g_instances.lock);
}

// Ends the listing on every way out of the start.
class StartListing {
 public:
  StartListing() = default;
  StartListing(const StartListing&) = delete;
  StartListing& operator=(const StartListing&) = delete;
  ~StartListing() { EndStart(&start_); }
  RunningStart* get() { return &start_; }

 private:
  RunningStart start_{};
};

// A start of the instance that runs on another thread. One on this thread (the driver's start,
// or a handler of its start's events, stopping the instance) is not waited for: that wait
// would never end.
bool StartingElsewhere(const _tagSYSINS* instance, uint32_t thread) SUP_REQUIRES(g_instances.lock) {
  for (const RunningStart* start = g_instances.starts; start != nullptr; start = start->next) {
    if (start->instance == instance && start->thread != thread) return true;
  }
  return false;
}

uint32_t StartPinned(_tagSYSINS* instance, SVC_HANDLE startHandle) {
  if (!IsEnabled(instance)) return instance->lastStatus;
  StartListing listing;
  if (!BeginStart(instance, listing.get())) return SVC_OK;
  SVC_VARIANT argument{};
  argument.type = SVC_VT_HANDLE;
  argument.value.handle = startHandle;
  uint32_t status = CallInFrame(instance, false, IOCMD_START, &argument);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
    return status;
  }
  Msg(TRACE_MODULE, "Ins: Instance %s of driver %s has been started", instance->name,
      ModuleName(instance));
  RaiseInstanceEvent(SVC_EVENT_INSTANCE_STARTED, instance, false);
  SUP_IGNORE_STATUS(SvcUpdateRegistration());
  return SVC_OK;
}

// Claims the stop of a running or starting instance (load state 2); the load state found.
uint32_t ClaimStop(_tagSYSINS* instance) {
  uint32_t word = instance->stateWord.load();
  for (;;) {
    uint32_t state = word & INSTANCE_LOAD_STATE_MASK;
    if (state != INSTANCE_RUNNING && state != INSTANCE_STARTING) return state;
    if (instance->stateWord.compare_exchange_weak(
            word, (word & ~INSTANCE_LOAD_STATE_MASK) | INSTANCE_STOPPING)) {
      return state;
    }
  }
}

// Claims the stop and, when it was this stop's claim, refuses new calls in the same step under
// the lock.
uint32_t ClaimStopAndRefuse(_tagSYSINS* instance) {
  uint32_t found = ClaimStop(instance);
  if (found == INSTANCE_RUNNING || found == INSTANCE_STARTING) {
    instance->calls.fetch_or(kCallsRefused);
  }
  return found;
}

// Waits under the manager's lock while `waiting` says so, woken by every change the condition
// carries; the wait is never given up, and `report` is called outside the lock with the time
// waited once per `period` of the kernel clock. Called and returns with the lock held.
template <typename Waiting, typename Report>
void WaitReported(uint32_t period, Waiting waiting, Report report) SUP_REQUIRES(g_instances.lock) {
  uint32_t begin = Now();
  uint32_t next = period;
  while (waiting()) {
    uint32_t elapsed = Now() - begin;
    if (elapsed < next) {
      SUP_IGNORE_STATUS(
          OsdWaitConditionFor(&g_instances.stateChanged, &g_instances.lock, next - elapsed));
      continue;
    }
    PrvUnlockOrDie(&g_instances.lock);
    report(elapsed);
    next = elapsed + period;
    PrvLockOrDie(&g_instances.lock);
  }
}

// Claims the stop once no start of the instance runs on another thread: the driver's stop
// frees what its start still uses. The wait ends only with that start, and is reported at
// every stop bound.
uint32_t ClaimStopAfterStart(_tagSYSINS* instance) {
  if (g_instances.ready.load() == 0) return ClaimStopAndRefuse(instance);
  uint32_t thread = SvcGetCurrentThreadIdEx();
  PrvLockOrDie(&g_instances.lock);
  WaitReported(
      StopWait(),
      [&]() SUP_REQUIRES(g_instances.lock) { return StartingElsewhere(instance, thread); },
      [&](uint32_t elapsed) {
        Msg(TRACE_CRITICAL,
            "Ins: Instance %s of driver %s is still starting after %ld ms; its stop waits",
            instance->name, ModuleName(instance), static_cast<long>(elapsed));
      });
  uint32_t found = ClaimStopAndRefuse(instance);
  PrvUnlockOrDie(&g_instances.lock);
  return found;
}

uint32_t CallsElsewhere(const _tagSYSINS* instance, uint32_t own) {
  uint32_t running = instance->calls.load() & kCallCountMask;
  return running > own ? running - own : 0;
}

// Waits, after the stop refused new calls, until no driver call runs through the instance but
// those of this thread (a call that stops its own instance is not kept waiting for itself). The
// calls that reach any state are waited for too: one begun while the instance ran may still use
// what the driver's stop frees. The wait is never given up, for the same reason; it is reported
// once per report period of the kernel clock.
void AwaitCalls(_tagSYSINS* instance) {
  if (g_instances.ready.load() == 0) return;
  uint32_t own = CountedHere(instance);
  PrvLockOrDie(&g_instances.lock);
  instance->calls.fetch_or(kCallsAwaited);
  WaitReported(
      kCallReportMs, [&] { return CallsElsewhere(instance, own) != 0; },
      [&](uint32_t elapsed) {
        Msg(TRACE_CRITICAL,
            "Ins: Instance %s of driver %s still has %ld driver calls in flight after %ld ms; "
            "its stop waits",
            instance->name, ModuleName(instance), static_cast<long>(CallsElsewhere(instance, own)),
            static_cast<long>(elapsed));
      });
  instance->calls.fetch_and(~kCallsAwaited);
  PrvUnlockOrDie(&g_instances.lock);
}

uint32_t AwaitStopped(const _tagSYSINS* instance, uint32_t status) {
  if (WaitUntilStopped(instance)) return status;
  Msg(TRACE_CRITICAL, "Ins: Instance %s of driver %s did not stop within %ld ms", instance->name,
      ModuleName(instance), static_cast<long>(StopWait()));
  return status != SVC_OK ? status : SVC_TIMEOUT;
}

uint32_t StopPinned(_tagSYSINS* instance) {
  uint32_t found = ClaimStopAfterStart(instance);
  if (found == INSTANCE_STOPPED) return SVC_OK;
  if (found != INSTANCE_RUNNING && found != INSTANCE_STARTING)
    return AwaitStopped(instance, SVC_OK);
  RaiseInstanceEvent(SVC_EVENT_INSTANCE_STOPPING, instance, false);
  AwaitCalls(instance);
  uint32_t status = CallInFrame(instance, false, IOCMD_STOP, nullptr);
  if (!WaitUntilStopped(instance)) return AwaitStopped(instance, status);
  if (IsEnabled(instance)) {
    Msg(TRACE_MODULE, "Ins: Instance %s of driver %s has been stopped", instance->name,
        ModuleName(instance));
  }
  return status;
}

// ---- Release ----

uint32_t ReleaseOwned(SVC_HANDLE owner) {
  SVC_HANDLE child = 0;
  while (SvcFindInstanceEx(nullptr, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY, INSTANCE_ANY,
                           INSTANCE_ANY, nullptr, owner, &child) == SVC_OK) {
    uint32_t status = SvcReleaseInstance(child);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

void DestroyRecord(SVC_HANDLE handle, _tagSYSINS* instance) {
  SVC_HANDLE module = instance->module;
  _tagSYSMOD* descriptor = instance->descriptor;
  PrvReleaseDiagnosticList(instance);
  if (UsesModuleAllocator(descriptor)) SUP_IGNORE_STATUS(descriptor->releaseInstance(instance));
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_INSTANCE, handle));
  SUP_IGNORE_STATUS(SvcReleaseModule(module, &descriptor));
}

// ---- Profiles ----

struct ProfileEntry {
  char instance[kProfileTextBytes];
  char module[kProfileTextBytes];
};

bool KeyBelongsTo(const char* key, const char* ownerName) {
  const char* dot = std::strchr(key, '.');
  uint32_t length = static_cast<uint32_t>(dot != nullptr ? dot - key : std::strlen(key));
  return std::strlen(ownerName) == length && Utf8incmp(key, ownerName, length) == 0;
}

void Trim(char* text) {
  size_t begin = std::strspn(text, " \t");
  size_t end = std::strlen(text);
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  std::memmove(text, text + begin, end - begin);
  text[end - begin] = 0;
}

// "instance,module", or "instance" with the module from its own section's "moduleName".
bool ParseEntry(SVC_HANDLE profile, const char* value, ProfileEntry* entry) {
  Utf8ncpy(entry->instance, value, sizeof entry->instance);
  entry->module[0] = 0;
  char* comma = std::strchr(entry->instance, ',');
  if (comma != nullptr) {
    *comma = 0;
    Utf8ncpy(entry->module, comma + 1, sizeof entry->module);
  }
  Trim(entry->instance);
  if (comma == nullptr && entry->instance[0] != 0) {
    SUP_IGNORE_STATUS(SvcGetProfileString(profile, entry->instance, kModuleNameKey, "",
                                          sizeof entry->module, entry->module));
  }
  Trim(entry->module);
  return entry->instance[0] != 0 && entry->module[0] != 0;
}

// Calls `visit` for each entry of the section that belongs to the owner, in profile order,
// until it answers false.
template <typename Visit>
void ForEachEntry(SVC_HANDLE profile, const char* section, const char* ownerName, Visit visit) {
  char key[kProfileTextBytes];
  char value[kProfileTextBytes];
  uint32_t line = 0;
  uint32_t status = SvcFindFirstProfileKeyInSection(profile, section, sizeof key, key, sizeof value,
                                                    value, &line);
  for (; status == SVC_OK; status = SvcFindNextProfileKeyInSection(profile, sizeof key, key,
                                                                   sizeof value, value, &line)) {
    if (!KeyBelongsTo(key, ownerName)) continue;
    ProfileEntry entry;
    if (!ParseEntry(profile, value, &entry)) continue;
    if (!visit(entry)) return;
  }
}

bool FatalErrorSet() {
  return SvcGetFatalError() != SVC_OK;
}

// section + "." + part, cut to the buffer.
void JoinSection(char* section, uint32_t size, const char* base, const char* part) {
  Utf8ncpy(section, base, size);
  if (part == nullptr || part[0] == 0) return;
  AppendText(section, size, ".");
  AppendText(section, size, part);
}

struct Detection {
  SVC_HANDLE detectProfile;
  SVC_HANDLE startProfile;
  SVC_HANDLE owner;
  const char* ownerName;
  char osPrefix[kOsPrefixBytes];
};

bool IsExcluded(const Detection& detection, const char* base, const ProfileEntry& candidate) {
  if (base == nullptr || base[0] == 0) return false;
  char excludeBase[kProfileTextBytes];
  JoinSection(excludeBase, sizeof excludeBase, kExcludeSection, base);
  for (uint32_t message : kSuffixMessages) {
    char section[kProfileTextBytes];
    JoinSection(section, sizeof section, excludeBase, SvcGetMessagePtr(message));
    bool excluded = false;
    ForEachEntry(detection.detectProfile, section, detection.ownerName,
                 [&](const ProfileEntry& entry) {
                   excluded = Utf8icmp(entry.module, candidate.module) == 0 &&
                              Utf8icmp(entry.instance, candidate.instance) == 0;
                   return !excluded;
                 });
    if (excluded) return true;
  }
  return false;
}

void WalkDetectionSection(const Detection& detection, const char* section, const char* base) {
  ForEachEntry(
      detection.detectProfile, section, detection.ownerName, [&](const ProfileEntry& entry) {
        if (!IsExcluded(detection, base, entry) &&
            !IsExcluded(detection, detection.osPrefix, entry)) {
          SUP_IGNORE_STATUS(
              SvcAutodetect(detection.startProfile, detection.owner, entry.module, entry.instance));
        }
        return !FatalErrorSet();
      });
}

void WalkDetection(const Detection& detection, const _tagOSSYMBOLS& symbols) {
  const char* role = Global().isSecondary.load() == 1 ? kSecondaryRole : kPrimaryRole;
  char section[kProfileTextBytes];
  WalkDetectionSection(detection, kGenericSection, nullptr);
  if (FatalErrorSet()) return;
  JoinSection(section, sizeof section, kGenericSection, role);
  WalkDetectionSection(detection, section, nullptr);
  for (uint32_t index = 0; index < symbols.count && !FatalErrorSet(); ++index) {
    for (uint32_t message : kSuffixMessages) {
      if (FatalErrorSet()) return;
      JoinSection(section, sizeof section, symbols.symbols[index], SvcGetMessagePtr(message));
      WalkDetectionSection(detection, section, symbols.symbols[index]);
    }
  }
}

void MakeOsPrefix(char* prefix) {
  char text[kProfileTextBytes];
  Utf8ncpy(text, SvcGetMessagePtr(MSG_OS_PREFIX), sizeof text);
  if (Utf8len(text) > kOsPrefixCharacters) *Utf8index(text, kOsPrefixCharacters) = 0;
  Utf8ncpy(prefix, text, kOsPrefixBytes);
  SUP_IGNORE_STATUS(SvcExpandString(kOsPrefixBytes, prefix));
}

}  // namespace

// ---- Internal ----

uint32_t PrvInitInstanceManager(void) {
  uint32_t status = PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &g_instances.lock);
  if (status != SVC_OK) return status;
  status = OsdCreateCondition(&g_instances.stateChanged);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_instances.lock));
    return status;
  }
  g_instances.ready.store(1);
  return SVC_OK;
}

void PrvDeinitInstanceManager(void) {
  g_instances.ready.store(0);
  SUP_IGNORE_STATUS(OsdDestroyCondition(&g_instances.stateChanged));
  SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_instances.lock));
}

void PrvReleaseInstancesOfModule(SVC_HANDLE module) {
  for (;;) {
    SVC_HANDLE found =
        FirstInstance([module](_tagSYSINS* instance) { return instance->module == module; });
    if (found == 0 || SvcStopAndReleaseInstance(found) != SVC_OK) return;
  }
}

// ---- Exported: calling and testing ----

uint32_t SvcIsValidInstanceIocmd(_tagSYSINS* instance, uint32_t command) {
  if ((command & IOCMD_FLAG_ANY_STATE) != 0) return SVC_OK;
  return SvcIsInstanceRunning(instance) != 0 ? SVC_OK : SVC_NOT_RUNNING;
}

// The call is counted before the load state is read, so a stop that claimed the instance after
// that reading still finds the call and waits for it. Service requests are left to the service
// registry, whose deregistration in the driver's stop waits for them where the driver chose to:
// a stop may first have to end the tasks a request waits on.
uint32_t SvcCallDriver(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  if (command == SVC_IOCMD_SERVICE_REQUEST || InCommandOf(instance)) {
    uint32_t status = SvcIsValidInstanceIocmd(instance, command);
    return status != SVC_OK ? status : CallEntry(instance->ioEntry, instance, command, arguments);
  }
  uint32_t status = EnterCall(instance, command);
  if (status != SVC_OK) return status;
  status = SvcIsValidInstanceIocmd(instance, command);
  if (status == SVC_OK) status = CallInFrame(instance, true, command, arguments);
  LeaveCall(instance);
  return status;
}

uint32_t SvcCallDriverByHandle(SVC_HANDLE instance, uint32_t command, SVC_VARIANT* arguments) {
  PinnedInstance pin(instance);
  if (pin.status() != SVC_OK) return pin.status();
  return SvcCallDriver(pin.get(), command, arguments);
}

uint32_t SvcIsInstanceRunning(_tagSYSINS* instance) {
  if (instance == nullptr) return 0;
  uint32_t state = LoadState(instance);
  return state == INSTANCE_RUNNING || state == INSTANCE_STOPPING || state == INSTANCE_STARTING;
}

uint32_t SvcIsValidInstance(_tagSYSINS* instance) {
  return SvcIsInstanceRunning(instance);
}

uint32_t SvcIsInstanceRunningByHandle(SVC_HANDLE instance) {
  PinnedInstance pin(instance);
  return pin.status() == SVC_OK ? SvcIsInstanceRunning(pin.get()) : 0;
}

uint32_t SvcIsValidInstanceByHandle(SVC_HANDLE instance) {
  return SvcIsInstanceRunningByHandle(instance);
}

uint32_t SvcIsInstanceHandleValid(SVC_HANDLE instance) {
  PinnedInstance pin(instance);
  return pin.status() == SVC_OK ? 1 : 0;
}

uint32_t SvcGetInstanceTypeByHandle(SVC_HANDLE instance, uint32_t* type) {
  if (type == nullptr) return SVC_BAD_ARGUMENT;
  PinnedInstance pin(instance);
  if (pin.status() != SVC_OK) return pin.status();
  *type = pin->instanceType;
  return SVC_OK;
}

uint32_t SvcFindInstanceEx(const char* name, const char* moduleName, const char* secondText,
                           const SVC_GUID* objectId, const SVC_GUID* guid, uint32_t mask,
                           uint32_t type, uint32_t command, SVC_VARIANT* arguments,
                           SVC_HANDLE owner, SVC_HANDLE* instance) {
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  const FindKeys keys{name, moduleName, secondText, objectId,  guid,
                      mask, type,       command,    arguments, owner};
  *instance = FirstInstance([&keys](_tagSYSINS* candidate) { return Matches(candidate, keys); });
  return *instance != 0 ? SVC_OK : SVC_NOT_FOUND;
}

// ---- Exported: life of an instance ----

uint32_t SvcAllocateInstance(SVC_HANDLE owner, uint32_t typeFilter, const char* moduleName,
                             const char* instanceName, SVC_HANDLE* instance) {
  const Shape shape{moduleName, false, 0, 0, nullptr};
  return Allocate(owner, typeFilter, instanceName, shape, instance);
}

uint32_t SvcAllocateVirtualInstance(SVC_HANDLE owner, const char* instanceName, uint32_t type,
                                    uint32_t dataSize, SVC_IO_ENTRY routine, SVC_HANDLE* instance) {
  const Shape shape{"unk", true, type, dataSize, routine};
  return Allocate(owner, INSTANCE_ANY, instanceName, shape, instance);
}

uint32_t SvcStartInstance(SVC_HANDLE instance, SVC_HANDLE startHandle) {
  PinnedInstance pin(instance);
  if (pin.status() != SVC_OK) return pin.status();
  _tagSYSINS* record = pin.get();
  uint32_t status = StartPinned(record, startHandle);
  record->lastStatus = status;
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Ins: Instance %s could not be started", record->name);
    TraceStatus(status);
  }
  return status;
}

uint32_t SvcStopInstance(SVC_HANDLE instance) {
  PinnedInstance pin(instance);
  if (pin.status() != SVC_OK) return pin.status();
  uint32_t status = StopPinned(pin.get());
  // What the driver added while it ran goes; the standard rows stay.
  PrvClearDiagnosticList(pin.get());
  return status;
}

uint32_t SvcReleaseInstance(SVC_HANDLE instance) {
  uint32_t status = SvcStopInstance(instance);
  if (status == SVC_OK) status = ReleaseOwned(instance);
  if (status != SVC_OK) return status;
  void* object = nullptr;
  status = SvcSetHandleNotReady(HANDLE_TYPE_INSTANCE, instance, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<_tagSYSINS*>(object);
  RaiseInstanceEvent(SVC_EVENT_INSTANCE_RELEASED, record, true);
  if (IsEnabled(record)) {
    Msg(TRACE_MODULE, "Ins: Instance %s of driver %s has been released", record->name,
        ModuleName(record));
  }
  DestroyRecord(instance, record);
  return SVC_OK;
}

uint32_t SvcAllocateAndStartInstance(SVC_HANDLE startHandle, SVC_HANDLE owner, uint32_t typeFilter,
                                     const char* moduleName, const char* instanceName,
                                     SVC_HANDLE* instance) {
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  if (instanceName == nullptr || FindByName(instanceName, typeFilter, instance) != SVC_OK) {
    uint32_t status = SvcAllocateInstance(owner, typeFilter, moduleName, instanceName, instance);
    if (status != SVC_OK) return status;
  }
  return SvcStartInstance(*instance, startHandle);
}

uint32_t SvcStopAndReleaseInstance(SVC_HANDLE instance) {
  uint32_t status = SvcStopInstance(instance);
  return status != SVC_OK ? status : SvcReleaseInstance(instance);
}

uint32_t SvcStopAllInstancesOfType(uint32_t type) {
  ForEachOfType(type, [](SVC_HANDLE instance) { SUP_IGNORE_STATUS(SvcStopInstance(instance)); });
  return SVC_OK;
}

uint32_t SvcReleaseAllInstancesOfType(uint32_t type) {
  ForEachOfType(type, [](SVC_HANDLE instance) { SUP_IGNORE_STATUS(SvcReleaseInstance(instance)); });
  return SVC_OK;
}

uint32_t SvcStartAllInstancesOfType(uint32_t type, SVC_HANDLE startHandle) {
  ForEachOfType(type, [startHandle](SVC_HANDLE instance) {
    SUP_IGNORE_STATUS(SvcStartInstance(instance, startHandle));
  });
  return SVC_OK;
}

uint32_t SvcLoadProfileInstances(SVC_HANDLE owner, SVC_HANDLE profile, const char* ownerName) {
  if (ownerName == nullptr) return SVC_BAD_ARGUMENT;
  const char* section =
      (SvcGetOSFlags() & kOsFlagIoModules) != 0 ? kIoModulesSection : kModulesSection;
  ForEachEntry(profile, section, ownerName, [profile, owner](const ProfileEntry& entry) {
    SVC_HANDLE instance = 0;
    SUP_IGNORE_STATUS(SvcAllocateAndStartInstance(profile, owner, INSTANCE_ANY, entry.module,
                                                  entry.instance, &instance));
    return !FatalErrorSet();
  });
  return SvcGetFatalError();
}

uint32_t SvcAutodetect(SVC_HANDLE profile, SVC_HANDLE owner, const char* moduleName,
                       const char* instanceName) {
  SVC_HANDLE module = 0;
  _tagSYSMOD* descriptor = nullptr;
  uint32_t status = SvcAllocateModule(moduleName, &module, &descriptor);
  if (status != SVC_OK) return status;
  Msg(TRACE_MODULE, "Ins: Driver %s is autodectecting", moduleName);
  SVC_VARIANT arguments[3]{};
  arguments[0].type = SVC_VT_HANDLE;
  arguments[0].value.handle = profile;
  arguments[1].type = SVC_VT_NUMBER;
  arguments[1].value.u32 = SvcGetOSVersion();
  arguments[2].type = SVC_VT_NUMBER;
  arguments[2].value.u32 = SvcGetOSType();
  uint32_t answer = CallEntry(descriptor->ioEntry, nullptr, IOCMD_AUTODETECT, arguments);
  if (answer == SVC_OK) {
    SVC_HANDLE instance = 0;
    SUP_IGNORE_STATUS(SvcAllocateAndStartInstance(profile, owner, INSTANCE_ANY, moduleName,
                                                  instanceName, &instance));
  }
  SUP_IGNORE_STATUS(SvcReleaseModule(module, &descriptor));
  return answer;
}

uint32_t SvcAutodetectProfileInstances(SVC_HANDLE owner, SVC_HANDLE profile,
                                       const char* ownerName) {
  if (ownerName == nullptr) return SVC_BAD_ARGUMENT;
  _tagOSSYMBOLS symbols{};
  uint32_t status = SvcGetOSSymbols(&symbols);
  if (status != SVC_OK) return status;
  Detection detection{0, profile, owner, ownerName, {}};
  status = SvcOpenProfile(PATH_MAP_CONFIG, SvcGetMessagePtr(MSG_AUTODETECT_PROFILE), nullptr,
                          &detection.detectProfile);
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Ins: Autodetection profile could not be opened");
    return status;
  }
  MakeOsPrefix(detection.osPrefix);
  WalkDetection(detection, symbols);
  SUP_IGNORE_STATUS(SvcCloseProfile(detection.detectProfile));
  return SvcGetFatalError();
}

// ---- Exported: registration data ----

uint32_t SvcGetInstanceHandle(const _tagSYSINS* instance, SVC_HANDLE* handle) {
  if (instance == nullptr || handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = instance->handle;
  return SVC_OK;
}

static_assert(sizeof(_tagSYSINS) <= SVC_INSTANCE_RECORD_BYTES);

uint32_t SvcGetInstanceFacts(_tagSYSINS* instance, SVC_INSTANCE_FACTS* facts) {
  if (instance == nullptr || facts == nullptr) return SVC_BAD_ARGUMENT;
  *facts = SVC_INSTANCE_FACTS{};
  facts->handle = instance->handle;
  facts->owner = instance->owner;
  facts->type = instance->instanceType;
  facts->state = instance->stateWord.load();
  facts->name = instance->name;
  facts->objectId = instance->objectId;
  facts->guid = instance->guid;
  // A record a module's allocator made is embedded in the module's object, not followed by
  // instance data.
  bool kernelRecord = instance->descriptor == nullptr || !UsesModuleAllocator(instance->descriptor);
  if (kernelRecord && instance->dataSize > SVC_INSTANCE_RECORD_BYTES) {
    facts->data = reinterpret_cast<uint8_t*>(instance) + SVC_INSTANCE_RECORD_BYTES;
    facts->dataBytes = instance->dataSize - SVC_INSTANCE_RECORD_BYTES;
  }
  return SVC_OK;
}

uint32_t SvcUpdateLoadState(_tagSYSINS* instance, uint32_t loadState) {
  if (instance == nullptr) return SVC_OK;
  uint32_t state = loadState & INSTANCE_LOAD_STATE_MASK;
  uint32_t word = instance->stateWord.load();
  do {
    if ((word & INSTANCE_LOAD_STATE_MASK) == state) return SVC_OK;
  } while (
      !instance->stateWord.compare_exchange_weak(word, (word & ~INSTANCE_LOAD_STATE_MASK) | state));
  MarkUpdate(instance);
  NotifyStateChange();
  return SVC_OK;
}

uint32_t SvcUpdateRegistrationInfo(_tagSYSINS* instance, uint32_t index, uint32_t value) {
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  if (index < INSTANCE_FIRST_REGISTRATION_WORD) return SVC_NOT_HANDLED;
  if (index >= INSTANCE_REGISTRATION_WORDS) return SVC_BAD_ARGUMENT;
  if (instance->registration[index] == value) return SVC_OK;
  instance->registration[index] = value;
  MarkUpdate(instance);
  return SVC_OK;
}

uint32_t SvcGetRegistrationInfo(_tagSYSINS* instance, uint32_t index, uint32_t* value) {
  if (instance == nullptr || value == nullptr) return SVC_BAD_ARGUMENT;
  if (index < INSTANCE_FIRST_REGISTRATION_WORD) return SVC_NOT_HANDLED;
  if (index >= INSTANCE_REGISTRATION_WORDS) return SVC_BAD_ARGUMENT;
  *value = instance->registration[index];
  return SVC_OK;
}

uint32_t SvcUpdateContextMenu(_tagSYSINS* instance, uint32_t count, const uint32_t* entries) {
  if (instance == nullptr || count > INSTANCE_CONTEXT_MENU_ENTRIES ||
      (count != 0 && entries == nullptr)) {
    return SVC_BAD_ARGUMENT;
  }
  bool same = std::equal(entries, entries + count, instance->contextMenu) &&
              std::all_of(instance->contextMenu + count,
                          instance->contextMenu + INSTANCE_CONTEXT_MENU_ENTRIES,
                          [](uint32_t entry) { return entry == 0; });
  if (same) return SVC_OK;
  std::fill(std::begin(instance->contextMenu), std::end(instance->contextMenu), 0u);
  std::copy(entries, entries + count, instance->contextMenu);
  MarkUpdate(instance);
  return SVC_OK;
}

uint32_t SvcUpdateConfigPage(_tagSYSINS* instance, uint32_t kind, uint32_t pageId,
                             uint32_t recordSize) {
  if (instance == nullptr) return SVC_OK;
  uint32_t* words = instance->registration;
  if (words[1] == kind && words[2] == pageId && words[3] == recordSize) return SVC_OK;
  words[1] = kind;
  words[2] = pageId;
  words[3] = recordSize;
  MarkUpdate(instance);
  return SVC_OK;
}

uint32_t SvcSetDriverRemoved(_tagSYSINS* instance) {
  if (instance == nullptr) return SVC_OK;
  uint32_t before = instance->stateWord.fetch_or(INSTANCE_FLAG_REMOVED);
  if ((before & INSTANCE_FLAG_REMOVED) != 0) return SVC_OK;
  AppendText(instance->name, sizeof instance->name, SvcGetMessagePtr(MSG_DRIVER_REMOVED));
  MarkUpdate(instance);
  return SVC_OK;
}
