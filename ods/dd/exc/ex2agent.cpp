// The Exchange 2000/2003 agent's module (ex2_int.h): its descriptor and I/O handler, the start
// and stop, the configuration pages, the major scan and the Exchange error table.
#include <cstdio>
#include <cstring>
#include <string>

#include "ex2_int.h"
#include "excscan.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/lockguard.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "utl.h"
#include "utlwide.h"

namespace {

using namespace ex2;

// The message source named in both error-text lookups, for codes of the Exchange client and for
// system codes alike.
constexpr char kClientLibrary[] = "esebcli2.dll";
constexpr uint32_t kErrorTextBytes = 1536;

// Start publishes the state here and Stop takes it back. The reading functions below treat null as
// an agent that is not running and return empty values.
std::atomic<AGENT_STATE*> g_state{nullptr};

uint32_t Start(_tagSYSINS* instance) {
  // Decided before anything is allocated, so this refusal has nothing to undo.
  if (Version14KeyOpens()) {
    Msg(kTrace,
        "EX2: Exchange Server 2010 and above are not supported by this Agent, driver "
        "unloaded");
    return kStatusNotSupported;
  }
  Msg(kTrace, "EX2: Initializing Exchange 2000 Connector");
  auto* state = new AGENT_STATE;
  const uint32_t status =
      SvcAllocateResourceLockEx("EX2: Agent state", &state->lockHandle, &state->lock);
  if (status != SVC_OK) {
    delete state;
    return status;
  }
  // From here on a failure has to release the lock as well as the state, because Stop finds no
  // published state and would return at once.
  const uint32_t objects = InitObjects();
  if (objects != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(state->lockHandle, &state->lock));
    delete state;
    return objects;
  }
  SUP_IGNORE_STATUS(SvcGetInstanceHandle(instance, &state->instance));
  // Published before the two calls below, which take no state argument and reach it through
  // State(). The lock and the object map already exist by then.
  g_state.store(state);
  TestClusterLibrary();
  // A failed refresh does not fail the start: the agent loads without a current group list, and
  // each backup's begin refreshes again.
  SUP_IGNORE_STATUS(RefreshGroups(true, false));
  return SVC_OK;
}

void Stop(_tagSYSINS*) {
  // The exchange makes a second stop return without effect. As State() is null from here on,
  // EndScanContext gets the state as an argument, and it runs before the release because the scan
  // context is guarded by that lock.
  AGENT_STATE* state = g_state.exchange(nullptr);
  if (state == nullptr) return;
  EndScanContext(state);
  FreeObjects();
  SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(state->lockHandle, &state->lock));
  delete state;
}

// The root object under the machine, listed by the major scan's open alone.
uint32_t MajorScanOpen(ODS_SCAN_HEAD* scan) {
  DTBOBJECT* object = &scan->current;
  object->classId = kClassRoot;
  const char* name = SvcGetMessagePtr(kMessageRootName);
  std::snprintf(object->name, sizeof object->name, "%s", name != nullptr ? name : "");
  object->flags = kObjectFlags;
  object->attributes = kObjectAttributes;
  object->nameSpace = kRootNameSpace;
  Msg(kTrace, "EX2: Major scan open [%s]", object->name);
  SUP_IGNORE_STATUS(OdsClsUpdateConfigPage(scan, kPageDefaults, kPageDefaultsBytes));
  if (InfoStoreRunning()) return SVC_OK;
  Msg(kTrace, "EX2: Service is not running");
  return kStatusNoMore;
}

// There is one object under the machine: the begin delivers it, the first next already says no
// more, and the end has nothing to release.
uint32_t MachineScan(uint32_t command, ODS_SCAN_HEAD* scan) {
  if (command == IOCMD_ODS_SCAN_BEGIN) return MajorScanOpen(scan);
  return command == IOCMD_ODS_SCAN_NEXT ? uint32_t{kStatusNoMore} : uint32_t{SVC_OK};
}

// Serve passes on just the three scan commands, so whatever is neither begin nor next here is the
// end.
uint32_t RootScan(uint32_t command, ODS_SCAN_HEAD* scan) {
  if (command == IOCMD_ODS_SCAN_BEGIN) return ContainerScanOpen(scan);
  if (command == IOCMD_ODS_SCAN_NEXT) return ContainerScanNext(scan);
  return ContainerScanClose();
}

// The shared scan code has its own copies of these numbers; a change on one side alone stops the
// build instead of sending scans to the wrong class or status.
static_assert(kClassMachine == exc::kScanMachineClass && kTrace == exc::kScanTrace &&
              kStatusBadArgument == exc::kScanBadArgument &&
              kStatusUnsupportedClass == exc::kScanUnsupportedClass);
constexpr exc::SCAN_STEPS kScans = {"EX2", kClassRoot, MachineScan, RootScan};

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_CONFIGURATION:
      return Configure(arguments);
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
    case IOCMD_ODS_SCAN_END:
      return exc::ScanEntry(command, arguments, kScans);
    case IOCMD_ODS_BEGIN_BACKUP: {
      // A backup begins even when the refresh fails. The failure is traced, and the groups and
      // exclusion filters may then be out of date.
      const uint32_t status = RefreshGroups(true, false);
      if (status != SVC_OK) {
        Msg(kTrace, "EX2: Error [%lu] when attempting to add exclusion filters",
            static_cast<unsigned long>(status));
      }
      return SVC_OK;
    }
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE:
    case IOCMD_ODS_SERVICE_READ:
    case IOCMD_ODS_SERVICE_WRITE:
      // These four commands work on an open object, whose pointer has to be in the first argument;
      // ServeObject is not entered without it.
      if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER ||
          arguments[0].value.pointer == nullptr) {
        return kStatusBadArgument;
      }
      return ServeObject(instance, command, static_cast<_tagODSOBJECT*>(arguments[0].value.pointer),
                         arguments);
    // An object's data goes through the service read and write above, so a plain object read
    // reports the end of data at once.
    case IOCMD_ODS_OBJECT_READ:
      return kStatusNoData;
    case IOCMD_ODS_OBJECT_WRITE:
      Msg(kTraceCritical, "EX2: Error: IOCMD_ODS_OBJECT_WRITE should never be called");
      return SVC_OK;
    default:
      return AgtDefer(instance, command, arguments);
  }
}

// Every result of the entry passes the last step: Exchange and system codes become 3214.
uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);

// Registration order; the frame deregisters in the reverse order.
constexpr uint32_t kClasses[] = {
    kClassRoot,       kClassStorageGroupContainer, kClassStorageGroup, kClassMta, kClassInfoStore,
    kClassKeyService, kClassSiteReplication};

// The descriptor and Entry need each other: Entry hands this module to the frame, and the
// descriptor holds Entry's address. That is why Entry is declared before it and defined after it.
AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "ex2", MODULE_FLAG_REENTRANT, "EX2",
     "$copyright1$", "$copyright2$", Entry, nullptr, nullptr, 0, nullptr, nullptr},
    kClasses,
    sizeof kClasses / sizeof kClasses[0],
    0,
    nullptr,
    false,
    nullptr,
    Start,
    Stop,
    Serve,
    {},
    {0},
};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return MapOsError(AgtIoCommand(&g_module, instance, command, arguments));
}

}  // namespace

namespace ex2 {

AGENT_STATE* State() {
  return g_state.load();
}

bool SameNoCase(const std::u16string& a, const std::u16string& b) {
  const auto lower = [](char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
  };
  // The sizes are compared first because std::equal is given no end for the second range and would
  // run past a shorter b. Letters outside A to Z have to match exactly.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

std::string Utf8(const std::u16string& text) {
  return utl::Narrow(text);
}

std::u16string Utf16(const std::string& text) {
  return utl::Wide(text);
}

// The copy is made while the guard still holds the lock. A caller can't tell a stopped agent or a
// failed lock from a state that holds default values.
AGENT_DEFAULTS Defaults() {
  AGENT_STATE* state = State();
  if (state == nullptr) return {};
  SvcLockGuard hold(state->lockHandle, state->lock);
  if (!hold.held()) return {};
  return state->defaults;
}

std::vector<SG_SETTINGS> Settings() {
  AGENT_STATE* state = State();
  if (state == nullptr) return {};
  SvcLockGuard hold(state->lockHandle, state->lock);
  if (!hold.held()) return {};
  return state->settings;
}

std::vector<STORAGE_GROUP> Groups() {
  AGENT_STATE* state = State();
  if (state == nullptr) return {};
  SvcLockGuard hold(state->lockHandle, state->lock);
  if (!hold.held()) return {};
  return state->groups;
}

bool FindSettings(const std::string& name, SG_SETTINGS* settings) {
  // Searches a copy, so the lock is free again before the comparisons start. The first match wins,
  // and without one the caller's settings stay untouched.
  for (const SG_SETTINGS& entry : Settings()) {
    if (SameNoCase(entry.name, name)) {
      *settings = entry;
      return true;
    }
  }
  return false;
}

uint32_t Configure(SVC_VARIANT* arguments) {
  // The name is required for every kind of call, though it may be empty.
  if (arguments == nullptr || arguments[4].type != SVC_VT_PUTF8 ||
      arguments[4].value.text == nullptr) {
    return kStatusBadArgument;
  }
  const std::string name = arguments[4].value.text;
  Msg(kTrace, "EX2: Config object name = [%s]", name.c_str());
  const uint32_t kind = arguments[0].value.u32;
  if (kind == kConfigGet || kind == kConfigSet) {
    Msg(kTrace, kind == kConfigGet ? "EX2: get config is called" : "EX2: set config is called");
  }
  // This only traces; the call goes on and ApplyPage receives the empty name.
  if ((kind == kConfigGet || kind == kConfigSet) && name.empty()) {
    Msg(kTrace, "EX2: Empty object name, do nothing");
  }
  auto* page = arguments[3].type == SVC_VT_POINTER
                   ? static_cast<uint8_t*>(arguments[3].value.pointer)
                   : nullptr;
  AGENT_STATE* state = State();
  if (state == nullptr) return kStatusBadArgument;
  // Held until the return, because ApplyPage works directly on the state's defaults and settings
  // through the pointers it is given.
  SvcLockGuard hold(state->lockHandle, state->lock);
  if (!hold.held()) return hold.status();
  const uint32_t bytes = arguments[2].value.u32;
  return ApplyPage(kind, PageOfCommand(arguments[1].value.u32, bytes), page, bytes, name,
                   &state->defaults, &state->settings);
}

void LogExchangeError(uint32_t code) {
  char text[kErrorTextBytes] = {};
  // A lookup that succeeds with an empty text counts as a failure too, so the trace line always
  // has a description.
  if (SvcExtGetOsErrorMessage(code, kClientLibrary, sizeof text, text) != SVC_OK ||
      text[0] == '\0') {
    std::snprintf(text, sizeof text, "%s", "EX2: Unknown Database error");
  }
  Msg(kTraceCritical, "EX2: Microsoft Exchange Error Description [0x%x]: %s", code, text);
}

// A code of the system or of the agent passes unchanged. An Exchange code is logged and looked up:
// kEseDatabaseInUse and kEseDatabaseAttached both become 3213. One without a row, such as
// kEseStoreNotActive, is returned raw, and if it leaves through Entry, MapOsError turns it into
// 3214.
uint32_t MapResult(RESULT result) {
  if (result.kind == EXC_KIND_OK) return SVC_OK;
  if (result.kind != EXC_KIND_CLIENT) return result.code;
  LogExchangeError(result.code);
  static constexpr struct {
    uint32_t code, status;
  } kTable[] = {
      {kEseNotRunning, 3258},       {kEseCircularLogging, 3258}, {kEseDatabaseInUse, 3213},
      {kEseDatabaseAttached, 3213}, {kEseRestoreError2, 3270},   {kEseRestoreError5, 3272},
      {kEseRestoreError6, 3264},    {kEseBadArgument, 3271},
  };
  for (const auto& row : kTable) {
    if (row.code == result.code) return row.status;
  }
  return result.code;
}

uint32_t MapOsError(uint32_t status) {
  // The agent's own statuses are small numbers and pass: 3085 is 0xC0D. A code such as 0xC8000230
  // has its top bits set, so it is logged and replaced by 3214, even when no text is found for it.
  if ((status & 0xC0000000u) == 0) return status;
  char text[kErrorTextBytes] = {};
  if (SvcExtGetOsErrorMessage(status, kClientLibrary, sizeof text, text) == SVC_OK) {
    Msg(kTraceCritical, "EX2: Mapped OS error 0x%8.8lx: %s", static_cast<unsigned long>(status),
        text);
  } else {
    Msg(kTraceCritical, "EX2: Could not map OS error 0x%x", status);
  }
  return kStatusExchangeError;
}

}  // namespace ex2

AGENT_MODULE* PrvEx2Module() {
  // The module is a static object, so the pointer stays valid while the library is loaded and is
  // not the caller's to free.
  return &g_module;
}
