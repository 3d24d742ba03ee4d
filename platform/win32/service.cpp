// The stand-in's service control manager: the world's "services", started and stopped through
// states that stay pending for their service's time on the stand-in's clock.
#include "w32sim/service.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "ese_int.h"
#include "w32sim/system.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

constexpr char kServicesFile[] = "services";
constexpr char kRunning[] = "running";
constexpr char kStopped[] = "stopped";
// StateOf reads the two pending names from a section's "state" entry and SetServiceStatus writes
// them there. A start or stop made through Move never does: its pending state lives in
// servicePending until the time is up.
constexpr char kStartPending[] = "start pending";
constexpr char kStopPending[] = "stop pending";

// The clock of pending times (world lock held to read or set it).
uint64_t (*gClock)(void*) = nullptr;
void* gClockContext = nullptr;

// The world lock is held here, so a clock set through W32SimSetClock runs under it and must not
// call back into a function that takes it, such as GetTickCount64: the mutex is not recursive.
uint64_t Now() {
  return w32sim::ClockNow();
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Names match once both are folded, which is why keys in servicePending and in the `seen` and
// `starting` sets are folded too. The pointer reaches into the sections vector, so it holds only
// under the world lock and until a section is added or erased.
Section* FindService(World& world, std::string_view name) {
  for (Section& section : world.files[kServicesFile].sections) {
    if (FoldBytes(section.name) == FoldBytes(name)) return &section;
  }
  return nullptr;
}

// The first entry with the key wins, and SetEntry changes that same one, so a later duplicate is
// never read here. Keys that may repeat, such as "depends", need a walk like the one in DependsOf.
std::string EntryValue(const Section& section, std::string_view key, std::string_view fallback) {
  for (const Entry& entry : section.entries) {
    if (entry.key == key) return entry.value;
  }
  return std::string(fallback);
}

DWORD NumberOf(const Section& section, std::string_view key, DWORD fallback) {
  uint32_t number = fallback;
  // The fallback is returned by name and not through `number`, so whatever ParseNumber leaves
  // there on a refusal does not matter.
  return ParseNumber(EntryValue(section, key, {}), &number) ? number : fallback;
}

void SetEntry(Section& section, std::string_view key, std::string value) {
  for (Entry& entry : section.entries) {
    if (entry.key == key) {
      entry.value = std::move(value);
      return;
    }
  }
  section.entries.push_back({std::string(key), std::move(value)});
}

std::vector<std::string> DependsOf(const Section& section) {
  std::vector<std::string> names;
  for (const Entry& entry : section.entries) {
    if (entry.key == "depends") names.push_back(entry.value);
  }
  return names;
}

// The service's state now; a pending start or stop whose time has passed ends and is saved.
DWORD StateOf(World& world, Section& service) {
  const auto pending = world.servicePending.find(FoldBytes(service.name));
  if (pending != world.servicePending.end()) {
    const bool starting = pending->second.first == SERVICE_RUNNING;
    const DWORD still = starting ? SERVICE_START_PENDING : SERVICE_STOP_PENDING;
    // The deadline itself already counts as passed: with 2000 ms pending from clock 5000 the entry
    // holds 7000, so 6999 still gives the pending state and 7000 ends it. Nothing runs in the
    // background; the change happens when someone asks for the state, so read states through this
    // function and not from the entry.
    if (Now() < pending->second.second) return still;
    const std::string before = EntryValue(service, "state", kStopped);
    SetEntry(service, "state", starting ? kRunning : kStopped);
    // The state ends only once the world holds it: a save that fails leaves it pending, and a
    // later query tries again.
    if (SaveWorldFile(world, kServicesFile) != ERROR_SUCCESS) {
      SetEntry(service, "state", before);
      return still;
    }
    world.servicePending.erase(pending);
  }
  const std::string state = EntryValue(service, "state", kStopped);
  if (state == kRunning) return SERVICE_RUNNING;
  // A pending state found in the entry itself has no deadline, so the clock does not end it; it
  // stays until something writes another state, as SetServiceStatus does.
  if (state == kStartPending) return SERVICE_START_PENDING;
  if (state == kStopPending) return SERVICE_STOP_PENDING;
  return SERVICE_STOPPED;
}

// Moves a service towards `state`: at once without a pending time, else once it has passed.
DWORD Move(World& world, Section& service, DWORD state) {
  const DWORD pending = NumberOf(service, "pending", 0);
  if (pending == 0) {
    SetEntry(service, "state", state == SERVICE_RUNNING ? kRunning : kStopped);
    return SaveWorldFile(world, kServicesFile);
  }
  // The "state" entry keeps its old value meanwhile and nothing is saved, so this path cannot
  // fail. StateOf looks in servicePending first and so hides the old value until the deadline.
  world.servicePending[FoldBytes(service.name)] = {state, Now() + pending};
  return ERROR_SUCCESS;
}

// The services that depend on `name`, also through others, each before the ones it depends on.
void Dependents(World& world, const std::string& name, std::set<std::string>* seen,
                std::vector<Section*>* out) {
  for (Section& section : world.files[kServicesFile].sections) {
    const std::vector<std::string> depends = DependsOf(section);
    const bool dependent = std::any_of(depends.begin(), depends.end(), [&](const std::string& d) {
      return FoldBytes(d) == FoldBytes(name);
    });
    // Marking a section before going deeper lists it once when it is reached by two paths, and
    // ends the recursion when services depend on each other in a ring.
    if (!dependent || !seen->insert(FoldBytes(section.name)).second) continue;
    Dependents(world, section.name, seen, out);
    // Adding after the recursion gives the order: if B depends on A and C on B, the call for A
    // finds B, goes down to C, and the list becomes C, B. A caller can stop them in list order.
    out->push_back(&section);
  }
}

// The caller's value is only looked up as a key and never dereferenced, so a closed or made-up
// handle gives null. A manager handle where a service handle is wanted, or the reverse, gives null
// as well.
W32Service* Handle(World& world, SC_HANDLE handle, bool manager) {
  const auto found = world.services.find(handle);
  if (found == world.services.end() || found->second->manager != manager) return nullptr;
  return found->second.get();
}

SC_HANDLE NewHandle(World& world, bool manager, std::string name, DWORD access) {
  auto handle = std::make_unique<W32Service>();
  handle->manager = manager;
  handle->name = std::move(name);
  handle->access = access;
  // The key is the object's own address, so no two open handles share one. It must be taken before
  // the move, which leaves `handle` empty.
  SC_HANDLE key = handle.get();
  world.services[key] = std::move(handle);
  return key;
}

// The service of a handle that was opened for `access`: null with the last error set.
Section* Opened(World& world, SC_HANDLE handle, DWORD access) {
  W32Service* service = Handle(world, handle, false);
  if (service == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // All the bits asked for must have been given at the open; having some of them is not enough.
  if ((service->access & access) != access) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // A handle keeps a name and not a section, so the service is looked up at every use. After
  // DeleteService an open handle therefore fails with ERROR_SERVICE_DOES_NOT_EXIST and does not
  // point at an erased section.
  Section* section = FindService(world, service->name);
  if (section == nullptr) SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
  return section;
}

void FillStatus(World& world, Section& service, SERVICE_STATUS* status) {
  const DWORD state = StateOf(world, service);
  *status = {};
  status->dwServiceType = NumberOf(service, "type", SERVICE_WIN32_OWN_PROCESS);
  status->dwCurrentState = state;
  status->dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    // The hint is the whole pending time of the service, not what is left of it.
    status->dwWaitHint = NumberOf(service, "pending", 0);
  }
}

// Starts a service and, first, the services it depends on that do not run.
DWORD Start(World& world, Section& service, std::set<std::string>* starting) {
  // A name that is already in the set means a ring: A needs B, B needs A, and the second visit to
  // A fails the whole start. A dependency shared by two services does not get here twice, since
  // after its first start it runs or is start pending and the loop below passes over it.
  if (!starting->insert(FoldBytes(service.name)).second) return ERROR_SERVICE_DEPENDENCY_FAIL;
  // Tested before the loop, so a disabled service does not start its dependencies first.
  if (NumberOf(service, "start", 3) == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  for (const std::string& name : DependsOf(service)) {
    Section* dependency = FindService(world, name);
    if (dependency == nullptr) return ERROR_SERVICE_DEPENDENCY_FAIL;
    const DWORD state = StateOf(world, *dependency);
    // A dependency that is still starting is enough; its time is not waited for. It also stays out
    // of `starting`, which on success holds just the services this call started.
    if (state == SERVICE_RUNNING || state == SERVICE_START_PENDING) continue;
    // A dependency on its way down cannot be turned around, so it fails the start. Whatever error
    // the inner start gave, the caller sees ERROR_SERVICE_DEPENDENCY_FAIL.
    if (state == SERVICE_STOP_PENDING || Start(world, *dependency, starting) != ERROR_SUCCESS) {
      return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
  }
  return Move(world, service, SERVICE_RUNNING);
}

}  // namespace

namespace w32sim {

uint64_t ClockNow() {
  if (gClock != nullptr) return gClock(gClockContext);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Gives 0 for a service that is not there, which is no service state, as SERVICE_STOPPED is 1. The
// world lock must be held, and the question may save the services file, since StateOf ends a
// pending state whose time has passed.
DWORD ServiceStateOf(World& world, std::string_view name) {
  Section* service = FindService(world, name);
  return service == nullptr ? 0 : StateOf(world, *service);
}

}  // namespace w32sim

void W32SimSetClock(uint64_t (*clock)(void* context), void* context) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  gClock = clock;
  gClockContext = context;
  // The new clock may count from anywhere, so the boot time is taken again from it; GetTickCount64
  // then starts from 0. This has to follow the two assignments, or it would read the old clock.
  CurrentWorld().bootMs = ClockNow();
}

ULONGLONG GetTickCount64(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  const uint64_t now = ClockNow();
  const uint64_t boot = CurrentWorld().bootMs;
  // A clock set back before the boot time gives 0; the unsigned difference would otherwise wrap to
  // a huge count.
  return now > boot ? now - boot : 0;
}

uint32_t W32SimOpenServiceHandleCount(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  // Counts manager and service handles alike. Handles from RegisterServiceCtrlHandlerW are kept in
  // statusHandles and are not counted.
  return static_cast<uint32_t>(CurrentWorld().services.size());
}

DWORD W32SimAddDhcpServer(BOOL running) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  constexpr char kName[] = "DHCPServer";
  ListWorldService(world, kName);
  Section* service = FindService(world, kName);
  const std::string folder =
      world.files["identity"].Value("machine", "systemRoot", "C:\\Windows") + "\\System32\\dhcp";
  // The old entries go first, so calling this again, say first running and then stopped, leaves
  // one "state" and one "holds" and not a growing list.
  std::erase_if(service->entries,
                [](const Entry& entry) { return entry.key == "state" || entry.key == "holds"; });
  service->entries.push_back({"state", running ? "running" : "stopped"});
  service->entries.push_back({"holds", folder});
  return SaveWorldFile(world, "services");
}

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR, DWORD access) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("OpenSCManagerW")) {
    SetLastError(error);
    return nullptr;
  }
  std::string name = machine == nullptr ? std::string() : Wtf8FromUtf16(machine);
  // Both "\\HOST" and "HOST" are taken. A null or empty name means this machine; any other name
  // must match the one in the "identity" file once folded.
  if (name.starts_with("\\\\")) name.erase(0, 2);
  if (!name.empty() &&
      FoldBytes(name) != FoldBytes(world.files["identity"].Value("machine", "name"))) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  return NewHandle(world, true, {}, access);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (Handle(world, manager, true) == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (const DWORD error = EnterCall("OpenServiceW")) {
    SetLastError(error);
    return nullptr;
  }
  const Section* service = FindService(world, Wtf8FromUtf16(name));
  if (service == nullptr) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  // The handle gets the name as the world spells it, not as the caller wrote it. The access is
  // only noted here; Opened checks it at each call.
  return NewHandle(world, false, service->name, access);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return CurrentWorld().services.erase(handle) != 0 ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

BOOL QueryServiceStatus(SC_HANDLE handle, SERVICE_STATUS* status) {
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("QueryServiceStatus")) return Fail(error);
  Section* service = Opened(world, handle, SERVICE_QUERY_STATUS);
  if (service == nullptr) return FALSE;
  FillStatus(world, *service, status);
  return TRUE;
}

BOOL ControlService(SC_HANDLE handle, DWORD control, SERVICE_STATUS* status) {
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_PARAMETER);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("ControlService")) return Fail(error);
  Section* service = Opened(world, handle, SERVICE_STOP);
  if (service == nullptr) return FALSE;
  const DWORD state = StateOf(world, *service);
  if (state == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  // Only a running service takes a stop, so one that is pending either way is refused. StateOf has
  // already ended a pending state that was due, so a start whose time is up counts as running
  // here.
  if (state != SERVICE_RUNNING) return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  std::set<std::string> seen;
  std::vector<Section*> dependents;
  Dependents(world, service->name, &seen, &dependents);
  for (Section* dependent : dependents) {
    // A dependent that is starting or stopping blocks the stop as much as a running one; each must
    // have fully stopped. They are not stopped on the caller's behalf.
    if (StateOf(world, *dependent) != SERVICE_STOPPED)
      return Fail(ERROR_DEPENDENT_SERVICES_RUNNING);
  }
  if (const DWORD error = Move(world, *service, SERVICE_STOPPED)) return Fail(error);
  // Filled after the move, so the caller sees stop pending with its hint, or stopped at once when
  // the service has no pending time.
  FillStatus(world, *service, status);
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE handle, DWORD, LPCWSTR*) {
  // Declared outside the locked block because the loop after it needs the names once the world
  // lock is released.
  std::set<std::string> starting;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    if (const DWORD error = EnterCall("StartServiceW")) return Fail(error);
    Section* service = Opened(world, handle, SERVICE_START);
    if (service == nullptr) return FALSE;
    if (StateOf(world, *service) != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    const DWORD error = Start(world, *service, &starting);
    if (error != ERROR_SUCCESS) return Fail(error);
  }
  // What the storage engine left for the start of each service started (its lock comes before
  // the world's).
  for (const std::string& name : starting) EseServiceStarted(name);
  return TRUE;
}

BOOL EnumDependentServicesW(SC_HANDLE handle, DWORD state, ENUM_SERVICE_STATUSW* services,
                            DWORD size, DWORD* needed, DWORD* count) {
  if (needed == nullptr || count == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *needed = 0;
  *count = 0;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("EnumDependentServicesW")) return Fail(error);
  Section* service = Opened(world, handle, SERVICE_ENUMERATE_DEPENDENTS);
  if (service == nullptr) return FALSE;
  std::set<std::string> seen;
  std::vector<Section*> all;
  Dependents(world, service->name, &seen, &all);
  std::vector<Section*> listed;
  for (Section* dependent : all) {
    // Pending services count as active.
    const bool active = StateOf(world, *dependent) != SERVICE_STOPPED;
    if ((active && (state & SERVICE_ACTIVE) != 0) || (!active && (state & SERVICE_INACTIVE) != 0)) {
      listed.push_back(dependent);
    }
  }
  // The records first, their names behind them in the same buffer.
  std::vector<std::u16string> names;
  size_t bytes = listed.size() * sizeof(ENUM_SERVICE_STATUSW);
  for (Section* dependent : listed) {
    std::u16string name;
    std::u16string display;
    if (!Utf16FromWtf8(dependent->name, &name) ||
        !Utf16FromWtf8(EntryValue(*dependent, "display", dependent->name), &display)) {
      return Fail(ERROR_INVALID_DATA);
    }
    // Each text takes its length plus a zero unit: the name "Foo" with the display name "Foo Svc"
    // needs 4 + 8 units, so 24 bytes behind the records. The copy below writes these same texts,
    // so the two must change together.
    bytes += (name.size() + 1 + display.size() + 1) * sizeof(WCHAR);
    names.push_back(std::move(name));
    names.push_back(std::move(display));
  }
  *needed = static_cast<DWORD>(bytes);
  // The size needed is already told at this point, while the count stays 0 and nothing has been
  // written to the buffer.
  if (services == nullptr || size < bytes) return Fail(ERROR_MORE_DATA);
  auto* text = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(services) +
                                        listed.size() * sizeof(ENUM_SERVICE_STATUSW));
  for (size_t i = 0; i < listed.size(); ++i) {
    ENUM_SERVICE_STATUSW& record = services[i];
    FillStatus(world, *listed[i], &record.ServiceStatus);
    for (LPWSTR* field : {&record.lpServiceName, &record.lpDisplayName}) {
      // `names` holds two texts for each record, the service name at 2 * i and the display name at
      // 2 * i + 1, as the loop above pushed them.
      const std::u16string& name = names[2 * i + (field == &record.lpServiceName ? 0 : 1)];
      std::copy(name.begin(), name.end(), text);
      text[name.size()] = u'\0';
      *field = text;
      text += name.size() + 1;
    }
  }
  *count = static_cast<DWORD>(listed.size());
  return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE handle, QUERY_SERVICE_CONFIGW* config, DWORD size,
                         DWORD* needed) {
  if (needed == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("QueryServiceConfigW")) return Fail(error);
  Section* service = Opened(world, handle, SERVICE_QUERY_CONFIG);
  if (service == nullptr) return FALSE;
  std::u16string dependencies;
  for (const std::string& name : DependsOf(*service)) {
    std::u16string wide;
    if (!Utf16FromWtf8(name, &wide)) return Fail(ERROR_INVALID_DATA);
    dependencies += wide + u'\0';
  }
  // The second zero that ends the list: "RpcSs" and "Tcpip" make 5 + 1 + 5 + 1 + 1 = 13 units.
  // Without dependencies the list is this one zero.
  dependencies.push_back(u'\0');
  std::u16string display;
  if (!Utf16FromWtf8(EntryValue(*service, "display", service->name), &display)) {
    return Fail(ERROR_INVALID_DATA);
  }
  const std::u16string startName = u"LocalSystem";
  // The two leading ones are the zero units of the empty binary path and load order group. The
  // dependencies get no extra one, since their size already includes their zeros.
  const size_t bytes =
      sizeof(QUERY_SERVICE_CONFIGW) +
      (1 + 1 + dependencies.size() + startName.size() + 1 + display.size() + 1) * sizeof(WCHAR);
  *needed = static_cast<DWORD>(bytes);
  if (config == nullptr || size < bytes) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* text = reinterpret_cast<WCHAR*>(config + 1);
  // Copies a text to the free space behind the record, moves that position on and gives back where
  // the text starts. It checks no bounds, so every text put must be counted in `bytes`.
  const auto put = [&text](std::u16string_view value, bool terminated) {
    WCHAR* start = text;
    std::copy(value.begin(), value.end(), text);
    text += value.size();
    if (terminated) *text++ = u'\0';
    return start;
  };
  *config = {};
  config->dwServiceType = NumberOf(*service, "type", SERVICE_WIN32_OWN_PROCESS);
  config->dwStartType = NumberOf(*service, "start", 3);
  config->dwErrorControl = 1;
  config->lpBinaryPathName = put(u"", true);
  config->lpLoadOrderGroup = put(u"", true);
  config->lpDependencies = put(dependencies, false);
  config->lpServiceStartName = put(startName, true);
  config->lpDisplayName = put(display, true);
  return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE handle, DWORD type, DWORD start, DWORD errorControl,
                          LPCWSTR binary, LPCWSTR group, DWORD* tag, LPCWSTR dependencies,
                          LPCWSTR startName, LPCWSTR password, LPCWSTR display) {
  // Only the start type can be changed; a request for anything else is refused before the handle
  // is looked at. SERVICE_NO_CHANGE is a larger number than SERVICE_DISABLED, so it needs its own
  // exception in the range test.
  if (type != SERVICE_NO_CHANGE || errorControl != SERVICE_NO_CHANGE || binary != nullptr ||
      group != nullptr || tag != nullptr || dependencies != nullptr || startName != nullptr ||
      password != nullptr || display != nullptr ||
      (start > SERVICE_DISABLED && start != SERVICE_NO_CHANGE)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("ChangeServiceConfigW")) return Fail(error);
  Section* service = Opened(world, handle, SERVICE_CHANGE_CONFIG);
  if (service == nullptr) return FALSE;
  // The handle and its access have been checked by now, so a call that changes nothing still fails
  // on a bad handle, but saves nothing.
  if (start == SERVICE_NO_CHANGE) return TRUE;
  // When there was no entry, undoing writes "3", the same default the readers use for a missing
  // one, so the service reads as before.
  const std::string before = EntryValue(*service, "start", "3");
  SetEntry(*service, "start", std::to_string(start));
  if (const DWORD error = SaveWorldFile(world, kServicesFile)) {
    SetEntry(*service, "start", before);
    return Fail(error);
  }
  return TRUE;
}

SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (Handle(world, manager, true) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (const DWORD error = EnterCall("LockServiceDatabase")) {
    SetLastError(error);
    return nullptr;
  }
  if (world.serviceDatabaseLocked) {
    SetLastError(ERROR_SERVICE_DATABASE_LOCKED);
    return nullptr;
  }
  world.serviceDatabaseLocked = true;
  // The flag's address serves as the lock's value, so there is one possible value and
  // UnlockServiceDatabase can check it by comparing.
  return &world.serviceDatabaseLocked;
}

BOOL UnlockServiceDatabase(SC_LOCK lock) {
  const std::lock_guard<std::mutex> guard(WorldLock());
  World& world = CurrentWorld();
  if (lock != &world.serviceDatabaseLocked || !world.serviceDatabaseLocked) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  world.serviceDatabaseLocked = false;
  return TRUE;
}

BOOL ExitWindowsEx(UINT flags, DWORD) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("ExitWindowsEx")) return Fail(error);
  if (!PrivilegeEnabled(world, "SeShutdownPrivilege")) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  TextFile& power = world.files["power"];
  if (power.sections.empty()) power.sections.push_back({"power", {}});
  char number[16];
  std::snprintf(number, sizeof number, "0x%X", flags);
  // The request is only recorded, as flags in hex (5 becomes "0x5"), and each further call adds
  // another entry. A failed save takes this last one off again.
  power.sections.front().entries.push_back({"shutdown", number});
  if (const DWORD error = SaveWorldFile(world, "power")) {
    power.sections.front().entries.pop_back();
    return Fail(error);
  }
  return TRUE;
}

namespace {

// A multi-string's texts, each ended by a zero unit, a second zero ending the list.
std::vector<std::string> MultiTexts(LPCWSTR list) {
  std::vector<std::string> texts;
  // Steps over a text and its zero: in "A\0BC\0\0" it goes from 0 to 2 to 5, where the zero ends
  // the loop. A null list gives no texts.
  for (; list != nullptr && *list != 0; list += std::char_traits<char16_t>::length(list) + 1) {
    texts.push_back(Wtf8FromUtf16(list));
  }
  return texts;
}

}  // namespace

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type,
                         DWORD start, DWORD, LPCWSTR binary, LPCWSTR, DWORD*, LPCWSTR dependencies,
                         LPCWSTR startName, LPCWSTR) {
  if (name == nullptr || *name == 0 || binary == nullptr || start > SERVICE_DISABLED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("CreateServiceW")) {
    SetLastError(error);
    return nullptr;
  }
  if (Handle(world, manager, true) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const std::string serviceName = Wtf8FromUtf16(name);
  if (FindService(world, serviceName) != nullptr) {
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  Section section{serviceName, {}};
  // No "state" entry is written; StateOf takes a missing one as stopped. Without a display name
  // the service name is used.
  section.entries.push_back({"display", Wtf8FromUtf16(display != nullptr ? display : name)});
  section.entries.push_back({"type", std::to_string(type)});
  section.entries.push_back({"start", std::to_string(start)});
  section.entries.push_back({"binary", Wtf8FromUtf16(binary)});
  for (std::string& dependency : MultiTexts(dependencies)) {
    section.entries.push_back({"depends", std::move(dependency)});
  }
  if (startName != nullptr) section.entries.push_back({"account", Wtf8FromUtf16(startName)});
  std::vector<Section>& sections = world.files[kServicesFile].sections;
  sections.push_back(std::move(section));
  if (const DWORD error = SaveWorldFile(world, kServicesFile)) {
    // The world lock has been held since the push, so the last section is still the new one.
    sections.pop_back();
    SetLastError(error);
    return nullptr;
  }
  return NewHandle(world, false, serviceName, access);
}

BOOL DeleteService(SC_HANDLE handle) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("DeleteService")) return Fail(error);
  Section* service = Opened(world, handle, DELETE);
  if (service == nullptr) return FALSE;
  std::vector<Section>& sections = world.files[kServicesFile].sections;
  // The position and a copy are taken first because the erase moves the later sections down and
  // `service` no longer points at the removed one. A failed save puts the copy back in its old
  // place, which keeps the file's order.
  const auto index = service - sections.data();
  const Section removed = *service;
  sections.erase(sections.begin() + index);
  if (const DWORD error = SaveWorldFile(world, kServicesFile)) {
    sections.insert(sections.begin() + index, removed);
    return Fail(error);
  }
  return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE handle, DWORD level, LPVOID info) {
  if (level != SERVICE_CONFIG_DESCRIPTION || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("ChangeServiceConfig2W")) return Fail(error);
  Section* service = Opened(world, handle, SERVICE_CHANGE_CONFIG);
  if (service == nullptr) return FALSE;
  const LPWSTR text = static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription;
  // The whole section is copied because the change both removes and adds entries, and a failed
  // save must undo the two together.
  const Section before = *service;
  std::erase_if(service->entries, [](const Entry& entry) { return entry.key == "description"; });
  if (text != nullptr) service->entries.push_back({"description", Wtf8FromUtf16(text)});
  if (const DWORD error = SaveWorldFile(world, kServicesFile)) {
    *service = before;
    return Fail(error);
  }
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler) {
  if (name == nullptr || handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (const DWORD error = EnterCall("RegisterServiceCtrlHandlerW")) {
    SetLastError(error);
    return nullptr;
  }
  const Section* service = FindService(world, Wtf8FromUtf16(name));
  if (service == nullptr) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  auto handle = std::make_unique<W32Service>();
  handle->name = service->name;
  SERVICE_STATUS_HANDLE key = handle.get();
  // Kept apart from world.services, so CloseServiceHandle does not know this handle and
  // SetServiceStatus takes no other kind. The handler is only checked for null above; it is not
  // stored.
  world.statusHandles[key] = std::move(handle);
  return key;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Ordered by state number from SERVICE_STOPPED (1) to SERVICE_RUNNING (4), so a state less
  // SERVICE_STOPPED is its index. The range test below keeps the index inside and refuses the
  // paused states.
  const char* const names[] = {kStopped, kStartPending, kStopPending, kRunning};
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_RUNNING) {
    return Fail(ERROR_INVALID_DATA);
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const auto found = world.statusHandles.find(handle);
  if (found == world.statusHandles.end()) return Fail(ERROR_INVALID_HANDLE);
  if (const DWORD error = EnterCall("SetServiceStatus")) return Fail(error);
  Section* service = FindService(world, found->second->name);
  if (service == nullptr) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  const Section before = *service;
  char report[64];
  // Five numbers of up to 10 digits, four spaces and the final zero make 55 characters at most, so
  // the buffer holds any report.
  std::snprintf(report, sizeof report, "%u %u %u %u %u", status->dwCurrentState,
                status->dwControlsAccepted, status->dwWin32ExitCode, status->dwCheckPoint,
                status->dwWaitHint);
  SetEntry(*service, "state", names[status->dwCurrentState - SERVICE_STOPPED]);
  // The state is replaced but the reports are added, so the section keeps each one in the order it
  // came.
  service->entries.push_back({"reported", report});
  if (const DWORD error = SaveWorldFile(world, kServicesFile)) {
    *service = before;
    return Fail(error);
  }
  return TRUE;
}
