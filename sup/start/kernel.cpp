// Start-up and shut-down of the support kernel: the manager tables walked by the start
// flags, the reference counts by bit, the basic services in their fixed order with exact
// rollback, the program's environment from its arguments, the global-data lock, the progress
// event and the client SDK's entry points.
//
// Start and stop run on one thread at a time (the program's main or control thread) and take
// no lock of their own; they are the only writers of the start flags, the counts and the
// started-managers word of the global record.
#include "sup/kernel.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <new>

#include "event_int.h"
#include "file_int.h"
#include "format_int.h"
#include "global_int.h"
#include "kernel_int.h"
#include "layers_int.h"
#include "macro_int.h"
#include "message_int.h"
#include "osd_int.h"
#include "rfile_int.h"
#include "semaphore_int.h"
#include "sup/event.h"
#include "sup/fault.h"
#include "sup/format.h"
#include "sup/osd.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/utf8.h"
#include "trace_int.h"

namespace {

constexpr uint32_t kModeBits = 0xF0000000u;
constexpr uint32_t kRegistrationManagerBit = 19;
constexpr uint32_t kProgressBytes = 512;

// One row of a manager table. A start takes the open system profile (0 for none).
struct ManagerRow {
  uint32_t bit;
  const char* name;
  uint32_t (*start)(SVC_HANDLE profile);
  uint32_t (*stop)(void);
};

// One basic service; null routines mark a service whose component is not part of the
// library yet.
struct BasicService {
  uint32_t doneBit;
  const char* name;
  uint32_t (*start)(void);
  uint32_t (*stop)(void);
};

struct KernelState {
  // The program path of an environment set-up whose path maps held as copies could not be
  // stored yet, because the memory manager was not running.
  bool pathMapsPending;
  char programPath[SVC_PATH_BYTES];
};

KernelState g_kernel;

_tagSVCGLOBALDATA& Global() {
  return *SvcGetGlobalDataEx();
}

// Tells a test's probe of the step; a start fails with the status a test armed for it.
uint32_t TakeStep(uint32_t step, uint32_t number) {
  PrvProbeAt(kPrvKernelStepPoint, step, number, 0);
  if (step == PRV_STEP_START_SERVICE) return PrvFaultAt(kPrvServiceStartFault, number);
  if (step == PRV_STEP_START_MANAGER) return PrvFaultAt(kPrvManagerStartFault, number);
  return SVC_OK;
}

// No exception may leave the start-up: one from a start is that start's failure, one from
// a stop is dropped.
template <typename Call>
uint32_t CallGuarded(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Sup: A kernel manager ended by an exception");
    return SVC_BAD_ARGUMENT;
  }
}

// ---- Start flags ----

// The log and the environment manager keep their own copy of the flags they read.
void StoreStartFlags(uint32_t flags) {
  Global().startFlags.store(flags);
  PrvSetLogStartFlags(flags);
  PrvSetEnvironmentStartFlags(flags);
}

bool IsSelected(uint32_t select, uint32_t bit) {
  return (select & (1u << bit)) != 0;
}

// ---- Environment from the arguments ----

// Arguments are joined while each still fits with its blank and the terminator; the first
// that does not fit ends the line.
void JoinCommandLine(uint32_t count, const char* const* arguments) {
  char* line = Global().commandLine;
  size_t used = 0;
  line[0] = 0;
  for (uint32_t index = 0; index < count && arguments[index] != nullptr; ++index) {
    size_t length = std::strlen(arguments[index]);
    if (used + length + 2 >= GLOBAL_COMMAND_LINE_BYTES) break;
    if (index != 0) line[used++] = ' ';
    std::memcpy(line + used, arguments[index], length + 1);
    used += length;
  }
}

void SetProgramName(const char* programPath) {
  const char* slash = std::strrchr(programPath, '/');
  Utf8ncpy(Global().programName, slash != nullptr ? slash + 1 : programPath,
           sizeof Global().programName);
}

// The log follows path map 7 from its first line on.
void SetUpPathMaps(const char* programPath) {
  Utf8ncpy(g_kernel.programPath, programPath, sizeof g_kernel.programPath);
  g_kernel.pathMapsPending = PrvSetPathMapsFromProgramPath(programPath) != SVC_OK;
  char logDirectory[SVC_PATH_BYTES];
  if (SvcGetPathMap(PATH_MAP_LOG, sizeof logDirectory, logDirectory) == SVC_OK) {
    PrvSetLogDirectory(logDirectory);
  }
}

void LclInitEnvironment(uint32_t count, const char* const* arguments) {
  if (Global().managerCount[0] != 0 || arguments == nullptr || count == 0 ||
      arguments[0] == nullptr) {
    return;
  }
  JoinCommandLine(count, arguments);
  SetProgramName(arguments[0]);
  SetUpPathMaps(arguments[0]);
  Global().environmentReady = 1;
}

// ---- Basic services ----

// Path maps held as table copies need the memory manager, and the file manager's stop frees
// them, so they are set once the file manager runs: the operating system's own folders (the
// file-system root, and Windows' folders there) on every start, and
// those of the program path that its set-up could not store before the memory manager ran.
uint32_t StopFileManager() {
  PrvDeinitRfi_Server();
  return PrvDeinitFileManager();
}

// The serving side of remote files starts with the file manager; it runs after the event
// manager, which the remote files need.
uint32_t StartFileManager() {
  uint32_t status = PrvInitFileManager();
  if (status != SVC_OK) return status;
  status = PrvInitRfi_Server();
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvDeinitFileManager());
    return status;
  }
  status = OsdSetSystemPathMaps();
  if (status == SVC_OK && g_kernel.pathMapsPending) {
    status = PrvSetPathMapsFromProgramPath(g_kernel.programPath);
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(StopFileManager());
    return status;
  }
  g_kernel.pathMapsPending = false;
  return SVC_OK;
}

// Rows of the layers above the kernel, filled while the library loads.
struct LayerRow {
  std::atomic<PRV_LAYER_START> start;
  std::atomic<PRV_LAYER_STOP> stop;
};
LayerRow g_layerRows[PRV_LAYER_ROW_COUNT];

template <PRV_LAYER_ROW row>
uint32_t StartLayer() {
  PRV_LAYER_START start = g_layerRows[row].start.load(std::memory_order_acquire);
  return start != nullptr ? start() : SVC_OK;
}

template <PRV_LAYER_ROW row>
uint32_t StopLayer() {
  PRV_LAYER_STOP stop = g_layerRows[row].stop.load(std::memory_order_acquire);
  return stop != nullptr ? stop() : SVC_OK;
}

// The formatter's console output becomes the console events once the event manager runs.
uint32_t StartEventManager() {
  PrvSetConsoleOutputHook(PrvRaiseConsoleOutput, nullptr);
  return PrvInitEventManager();
}

// In start order; the done bits are those of the documented done-word.
constexpr BasicService kBasicServices[PRV_BASIC_SERVICE_COUNT] = {
    // The OS layer's module support has no work on Linux.
    {0x1, "OS layer manager", nullptr, nullptr},
    {0x2, "OS semaphores", OsdInitSemaphoreManager, OsdDeinitSemaphoreManager},
    {0x4, "OS memory", OsdInitMemoryManager, OsdDeinitMemoryManager},
    {0x8, "OS files", OsdInitFileManager, OsdDeinitFileManager},
    {0x10, "global-data lock", PrvInitMutexManager, PrvDeinitMutexManager},
    {0x20, "log", PrvInitLogManager, PrvDeinitLogManager},
    {0x40, "environment", PrvInitEnvironmentManager, PrvDeinitEnvironmentManager},
    {0x100, "memory manager", PrvInitMemoryManager, PrvDeinitMemoryManager},
    {0x200, "handle manager", PrvInitHandleManager, PrvDeinitHandleManager},
    {0x400, "semaphore manager", PrvInitSemaphoreManager, PrvDeinitSemaphoreManager},
    {0x800, "thread manager", PrvInitThreadManager, PrvDeinitThreadManager},
    {0x1000, "socket manager", PrvInitSocketManager, PrvDeinitSocketManager},
    {0x2000, "event manager", StartEventManager, PrvDeinitEventManager},
    {0x80, "version manager", PrvInitVersionManager, PrvDeinitVersionManager},
    {0x4000, "file manager", StartFileManager, StopFileManager},
    {0x10000, "work pool", PrvInitWorkManager, PrvDeinitWorkManager},
    {0x8000, "timer manager", PrvInitTimerManager, PrvDeinitTimerManager},
    {0x20000, "macro manager", PrvInitMacroManager, PrvDeinitMacroManager},
    {0x8000000, "shell commands", PrvInitShellCommands, PrvDeinitShellCommands},
    {0x10000000, "class-library globals", StartLayer<PRV_ROW_CLASS_GLOBALS>,
     StopLayer<PRV_ROW_CLASS_GLOBALS>},
    {0x40000, "profile manager", StartLayer<PRV_ROW_PROFILE_MANAGER>,
     StopLayer<PRV_ROW_PROFILE_MANAGER>},
    {0x80000, "language manager", PrvInitLanguageManager, PrvDeinitLanguageManager},
    {0x100000, "message manager", PrvInitMessageManager, PrvDeinitMessageManager},
    {0x200000, "diagnostic manager", PrvInitDiagnosticManager, PrvDeinitDiagnosticManager},
    {0x1000000, "attribute manager", PrvInitAttributeManager, PrvDeinitAttributeManager},
    // The catalog client registers its built-in classes here, the script engine its built-in
    // host modules and classes.
    {0x2000000, "client classes", StartLayer<PRV_ROW_CLIENT_CLASSES>,
     StopLayer<PRV_ROW_CLIENT_CLASSES>},
    {0x4000000, "script host modules", StartLayer<PRV_ROW_SCRIPT_MODULES>,
     StopLayer<PRV_ROW_SCRIPT_MODULES>},
};

uint32_t StartBasicService(uint32_t index) {
  return CallGuarded([index] {
    uint32_t status = TakeStep(PRV_STEP_START_SERVICE, index + 1);
    if (status != SVC_OK) return status;
    const BasicService& service = kBasicServices[index];
    return service.start != nullptr ? service.start() : SVC_OK;
  });
}

void StopBasicService(uint32_t index) {
  SUP_IGNORE_STATUS(CallGuarded([index] {
    const BasicService& service = kBasicServices[index];
    if (service.stop != nullptr) SUP_IGNORE_STATUS(service.stop());
    return TakeStep(PRV_STEP_STOP_SERVICE, index + 1);
  }));
}

// Strictly the reverse of the start order.
uint32_t LclDeinitBasicServices(uint32_t mask) {
  for (uint32_t index = PRV_BASIC_SERVICE_COUNT; index-- > 0;) {
    if ((mask & kBasicServices[index].doneBit) != 0) StopBasicService(index);
  }
  return SVC_OK;
}

// ---- Manager tables ----

uint32_t StartBasicServicesRow(SVC_HANDLE) {
  return PrvInitBasicServices();
}

constexpr ManagerRow kLevel0Control[] = {
    {0, "Basic Services", StartBasicServicesRow, PrvDeinitBasicServices},
};

// The managers after the Security Manager come with their components; until then their rows
// count and start nothing.
constexpr ManagerRow kLevel1Control[] = {
    {18, "Security Manager", PrvInitSecurityManager, PrvDeinitSecurityManager},
    {1, "System Manager", PrvInitSystemManager, PrvDeinitSystemManager},
    {2, "Connection Manager", PrvInitConnectionManager, PrvDeinitConnectionManager},
    {5, "Record Manager", PrvInitRecordManager, PrvDeinitRecordManager},
    {17, "Driver Manager", PrvInitDriverManager, PrvDeinitDriverManager},
    {kRegistrationManagerBit, "Registration Manager", PrvInitRegistrationManager,
     PrvDeinitRegistrationManager},
};

void RaiseNumber(uint32_t event, uint32_t type, uint32_t value) {
  SVC_VARIANT argument{};
  argument.type = type;
  argument.value.u32 = value;
  SUP_IGNORE_STATUS(SvcRaiseEvent(event, &argument));
}

uint32_t StartRow(const ManagerRow& row, SVC_HANDLE profile) {
  return CallGuarded([&row, profile] {
    uint32_t status = TakeStep(PRV_STEP_START_MANAGER, row.bit);
    if (status != SVC_OK || row.start == nullptr) return status;
    return row.start(profile);
  });
}

void StopRow(const ManagerRow& row) {
  SUP_IGNORE_STATUS(CallGuarded([&row] {
    if (row.stop != nullptr) SUP_IGNORE_STATUS(row.stop());
    return TakeStep(PRV_STEP_STOP_MANAGER, row.bit);
  }));
}

void Count(const ManagerRow& row) {
  Global().startedManagers |= 1u << row.bit;
  ++Global().managerCount[row.bit];
}

template <size_t N>
uint32_t LclInitialize(SVC_HANDLE profile, const ManagerRow (&table)[N], uint32_t select) {
  for (const ManagerRow& row : table) {
    if (!IsSelected(select, row.bit)) continue;
    if (Global().managerCount[row.bit] != 0) {
      Count(row);
      continue;
    }
    SUP_IGNORE_STATUS(SvcInitDeinitMessage("Initializing %s", row.name));
    Msg(TRACE_INIT, "Sup: Starting to initialize: %s", row.name);
    uint32_t status = StartRow(row, profile);
    Msg(TRACE_INIT, "Sup: Completed initialization of: %s", row.name);
    if (status != SVC_OK) {
      if ((Global().startedManagers & SVC_START_SYSTEM) != 0) {
        RaiseNumber(SVC_EVENT_MANAGER_FAILED, SVC_VT_STATUS, status);
      }
      return status;
    }
    Count(row);
  }
  return SVC_OK;
}

template <size_t N>
void LclDeinitialize(const ManagerRow (&table)[N], uint32_t select) {
  for (size_t index = N; index-- > 0;) {
    const ManagerRow& row = table[index];
    if (!IsSelected(select, row.bit)) continue;
    uint32_t& count = Global().managerCount[row.bit];
    if (count == 1) {
      SUP_IGNORE_STATUS(SvcInitDeinitMessage("Deinitializing %s", row.name));
      if (row.bit == kRegistrationManagerBit)
        SUP_IGNORE_STATUS(SvcRaiseEvent(SVC_EVENT_SYSTEM_SHUTDOWN, nullptr));
      StopRow(row);
    }
    if (count != 0) --count;
  }
}

// The stop walk of SvcDeinitialize, fatal-error status aside.
void DeinitializeSelected(uint32_t select) {
  LclDeinitialize(kLevel1Control, select);
  LclDeinitialize(kLevel0Control, select);
}

void StopManagers(uint32_t flags) {
  StoreStartFlags(flags);
  DeinitializeSelected(flags);
}

// The managers of level 1 start with the system profile open; a profile that cannot be
// opened fails the start like a manager.
uint32_t StartManagers(uint32_t select, bool announce) {
  uint32_t status = LclInitialize(0, kLevel0Control, select);
  if (status != SVC_OK || Global().managerCount[0] == 0) return status;
  SVC_HANDLE profile = 0;
  status = SvcOpenSystemProfile(&profile);
  if (status == SVC_OK) status = LclInitialize(profile, kLevel1Control, select);
  if (status == SVC_OK && announce) {
    RaiseNumber(SVC_EVENT_STARTUP_COMPLETE, SVC_VT_NUMBER, Global().startFlags.load());
  }
  if (profile != 0) SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  return status;
}

uint32_t Initialize(uint32_t flags, uint32_t count, const char* const* arguments) {
  Global().fatalError.store(SVC_OK);
  SUP_IGNORE_STATUS(PrvInitOEMInfo());
  StoreStartFlags(flags);
  Global().startedManagers = flags & kModeBits;
  if ((flags & SVC_START_EMBEDDED) == 0) LclInitEnvironment(count, arguments);
  uint32_t status = StartManagers(flags, true);
  if (status != SVC_OK) StopManagers(Global().startedManagers);
  return status;
}

}  // namespace

// ---- Internal ----

uint32_t PrvInitMutexManager(void) {
  return PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &Global().globalLock);
}

uint32_t PrvDeinitMutexManager(void) {
  SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&Global().globalLock));
  return SVC_OK;
}

// The global record's part of the environment: the product's directory names.
uint32_t PrvInitEnvironmentManager(void) {
  uint32_t status = OsdInitEnvironmentManager();
  if (status != SVC_OK) return status;
  const _tagOEMDATA* identity = PrvGetOEMData();
  Utf8ncpy(Global().mfgDir, identity->mfgDirName, sizeof Global().mfgDir);
  Utf8ncpy(Global().productDir, identity->productDirName, sizeof Global().productDir);
  return SVC_OK;
}

uint32_t PrvDeinitEnvironmentManager(void) {
  return OsdDeinitEnvironmentManager();
}

uint32_t PrvInitBasicServices(void) {
  uint32_t done = 0;
  for (uint32_t index = 0; index < PRV_BASIC_SERVICE_COUNT; ++index) {
    uint32_t status = StartBasicService(index);
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(LclDeinitBasicServices(done));
      return status;
    }
    done |= kBasicServices[index].doneBit;
  }
  return SVC_OK;
}

uint32_t PrvDeinitBasicServices(void) {
  return LclDeinitBasicServices(0xFFFFFFFFu);
}

uint32_t PrvInitSecurityManager(SVC_HANDLE) {
  return OsdInitSecurityManager();
}

uint32_t PrvDeinitSecurityManager(void) {
  return OsdDeinitSecurityManager();
}

// A running kernel's start flags say how its program started (service, application, modes that
// other parts read later); a manager added from inside, as a script does, must leave them so.
uint32_t PrvStartManagerBits(uint32_t bits) {
  if (Global().managerCount[0] == 0) return SVC_OK;
  const uint32_t outer = Global().startedManagers;
  Global().startedManagers = 0;
  const uint32_t status = StartManagers(bits & ~kModeBits, false);
  const uint32_t counted = Global().startedManagers;
  Global().startedManagers = outer;
  if (status != SVC_OK) DeinitializeSelected(counted);
  return status;
}

uint32_t PrvStopManagerBits(uint32_t bits) {
  if (Global().managerCount[0] == 0) return SVC_OK;
  DeinitializeSelected(bits & ~kModeBits);
  return SVC_OK;
}

uint32_t PrvInitialize(uint32_t flags, uint32_t count, const char* const* arguments) {
  return Initialize(flags, count, arguments);
}

void PrvRegisterStartupRow(PRV_LAYER_ROW row, PRV_LAYER_START start, PRV_LAYER_STOP stop) {
  if (row >= PRV_LAYER_ROW_COUNT) return;
  g_layerRows[row].start.store(start, std::memory_order_release);
  g_layerRows[row].stop.store(stop, std::memory_order_release);
}

// ---- Exported ----

uint32_t SvcInitialize(uint32_t flags, uint32_t argumentCount, const char* const* arguments) {
  return OsdInitialize(flags, argumentCount, arguments);
}

uint32_t SvcDeinitialize(uint32_t flags) {
  Global().fatalError.store(SVC_OK);
  StopManagers(flags);
  return SVC_OK;
}

uint32_t SvcInitDeinitMessage(const char* format, ...) {
  char text[kProgressBytes];
  va_list arguments;
  va_start(arguments, format);
  Txtvsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  SVC_VARIANT argument{};
  argument.type = SVC_VT_PUTF8;
  argument.value.text = text;
  SUP_IGNORE_STATUS(SvcRaiseEvent(SVC_EVENT_PROGRESS, &argument));
  return SVC_OK;
}

// Taken here and dropped in SvcUnlockGlobalData, a pairing across the public calls. Before
// start-up and after shut-down there is no lock and no other thread: the calls do nothing.
uint32_t SvcLockGlobalData(void) SUP_NO_THREAD_SAFETY_ANALYSIS {
  PrvLockGlobalData();
  return SVC_OK;
}

uint32_t SvcUnlockGlobalData(void) SUP_NO_THREAD_SAFETY_ANALYSIS {
  PrvUnlockGlobalData();
  return SVC_OK;
}

uint32_t SvcCreateFirewallRule(const char* program, const char* name) {
  return OsdCreateFirewallRule(program, name);
}

uint32_t SvcDeleteFirewallRule(const char* program) {
  return OsdDeleteFirewallRule(program);
}
