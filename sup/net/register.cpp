// The registration manager: the node's primary process publishes its driver instances to the
// catalog server whenever something changed and every five minutes in any case, hosts before
// the devices that hang from them, telling each instance's driver before and after.
//
// All registration work runs on the manager's service thread; its timer only wakes it. Update
// requests from any thread write the delay and the need flag, which are atomics; a request
// that arrives during a run is picked up by the check's loop.
#include "sup/register.h"

#include <atomic>
#include <cstdint>

#include "catalog_int.h"
#include "driver_int.h"
#include "global_int.h"
#include "handle_int.h"
#include "kernel_int.h"
#include "register_int.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/message.h"
#include "sup/osdfile.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/sysctl.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/timer.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

// The machine instance registers first, so that the catalog knows the host of the others.
constexpr uint32_t kMachineType = 0x403;
constexpr char kTimerName[] = "Sup: Registration Timer";
constexpr char kThreadName[] = "Sup: Registration Service";
constexpr char kPurpose[] = "Sup: Registration";
constexpr char kStatusPurpose[] = "Sup: Get Registation Status";

enum : uint32_t {
  CHECK_PERIOD_MS = 1000,
  SERVICE_STACK_BYTES = 131072,
  PASS_COUNT = 5,
  PASS_OTHERS = 4,
  MIN_RETRY_DELAY = 2,
  MSG_STATE_FAILED = 0x280023,
  MSG_STATE_ACTIVE = 0x280024,
  MSG_STATE_REFRESH = 0x280025,
  MSG_STATE_OTHER = 0x280026,
  TRACE_UPGRADE = 24,
};

constexpr char kUpgradePattern[] = "upgrade-*";

struct Manager {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> needToRegister;
  std::atomic<uint32_t> delay;             // seconds
  std::atomic<uint32_t> lastRun;           // millisecond clock
  std::atomic<uint32_t> hasRun;            // a run happened since the start
  std::atomic<uint32_t> lastRegistration;  // millisecond clock of the last finished run
  std::atomic<uint32_t> deregisterAtExit;
  std::atomic<uint32_t> upgradeProcessed;  // the upgrade check has fetched its files
  bool started;
  SVC_HANDLE timer;
  SVC_SERVICE_THREAD thread;
};

constinit Manager g_registration{};

using PinnedInstance = PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE>;

bool IsSecondary() {
  return SvcGetGlobalDataEx()->isSecondary.load() != 0;
}

uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now;
}

void TraceNeed(uint32_t seconds) {
  Msg(TRACE_REGISTRAR, "Reg: Need to register in %d seconds", seconds);
}

// ---- One pass ----

bool InPass(uint32_t pass, uint32_t type) {
  switch (type) {
    case 0x250:
    case 0x260:
      return pass == 1;
    case 0x251:
    case 0x252:
    case 0x256:
    case 0x261:
    case 0x503:
      return pass == 2;
    case kMachineType:
      return pass == 0 || pass == PASS_OTHERS;
    case 0x500:
      return pass == 3 || pass == PASS_OTHERS;
    default:
      return pass == PASS_OTHERS;
  }
}

struct InstanceView {
  uint32_t type;
  uint32_t loadState;
  char name[INSTANCE_NAME_BYTES];
};

bool ReadInstance(SVC_HANDLE handle, InstanceView* view) {
  PinnedInstance pinned(handle);
  if (pinned.status() != SVC_OK) return false;
  view->type = pinned->instanceType;
  view->loadState = pinned->stateWord.load() & INSTANCE_LOAD_STATE_MASK;
  Utf8ncpy(view->name, pinned->name, sizeof view->name);
  return true;
}

bool IsChanging(uint32_t loadState) {
  return loadState == INSTANCE_STARTING || loadState == INSTANCE_STOPPING;
}

uint32_t PreRegister(SVC_HANDLE handle, uint32_t loadState) {
  if (IsChanging(loadState)) return SVC_NOT_RUNNING;
  uint32_t status = SvcCallDriverByHandle(handle, IOCMD_PRE_REGISTER, nullptr);
  if (status == SVC_NOT_HANDLED || status == SVC_NOT_RUNNING || status == SVC_NOT_SUPPORTED)
    return SVC_OK;
  return status;
}

void PostRegister(SVC_HANDLE handle, uint32_t status, SVC_HANDLE connection) {
  SVC_VARIANT arguments[2] = {};
  arguments[0].type = SVC_VT_STATUS;
  arguments[0].value.u32 = status;
  arguments[1].type = SVC_VT_HANDLE;
  arguments[1].value.handle = connection;
  SUP_IGNORE_STATUS(SvcCallDriverByHandle(handle, IOCMD_POST_REGISTER, arguments));
}

// Registers one instance of the pass; true when the catalog deferred it.
bool RegisterOne(SVC_HANDLE connection, SVC_HANDLE handle, const InstanceView& view) {
  uint32_t status = PreRegister(handle, view.loadState);
  if (status != SVC_OK) {
    Msg(TRACE_REGISTRAR, "Reg: Failed to complete pre-register routine for instance %s (%e)",
        view.name, status);
    return false;
  }
  Msg(TRACE_REGISTRAR, "Reg: Registering object %s", view.name);
  status = PrvCatalogRegisterInstance(connection, handle);
  if (status == SVC_OK) {
    Msg(TRACE_REGISTRAR, "Reg: Successfully registered object %s", view.name);
  } else if (status == SVC_DEFERRED) {
    Msg(TRACE_REGISTRAR, "Reg: Deferred object %s until its host is registered", view.name);
  } else {
    Msg(TRACE_REGISTRAR, "Reg: Failed to register instance %s (%e)", view.name, status);
  }
  PostRegister(handle, status, connection);
  return status == SVC_DEFERRED;
}

template <typename Act>
void ForEachInstance(Act act) {
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_INSTANCE, &handle) == SVC_OK) act(handle);
}

// The instances the catalog deferred in this pass.
uint32_t RunPass(SVC_HANDLE connection, uint32_t pass) {
  uint32_t deferred = 0;
  ForEachInstance([&](SVC_HANDLE handle) {
    InstanceView view{};
    if (!ReadInstance(handle, &view) || !InPass(pass, view.type)) return;
    if (RegisterOne(connection, handle, view)) ++deferred;
  });
  return deferred;
}

// Sweeps of all passes until one defers none, or as many as the sweep before.
void RunSweeps(SVC_HANDLE connection) {
  uint32_t previous = 0;
  for (bool first = true;; first = false) {
    uint32_t deferred = 0;
    for (uint32_t pass = 0; pass < PASS_COUNT; ++pass) deferred += RunPass(connection, pass);
    if (deferred == 0 || (!first && deferred == previous)) return;
    previous = deferred;
  }
}

// The build number after the first "-"; false when no digits follow it or it does not fit.
bool UpgradeBuild(const char* name, uint32_t* build) {
  const char* dash = name;
  while (*dash != '\0' && *dash != '-') ++dash;
  if (*dash != '-' || dash[1] < '0' || dash[1] > '9') return false;
  uint64_t number = 0;
  for (const char* digit = dash + 1; *digit >= '0' && *digit <= '9'; ++digit) {
    number = number * 10 + static_cast<uint32_t>(*digit - '0');
    if (number > UINT32_MAX) return false;
  }
  *build = static_cast<uint32_t>(number);
  return true;
}

// Unpacked upgrades of this build or older are of no further use.
void RemoveUpgradeDirectories() {
  uint32_t current = SvcGetBuildVersion(nullptr);
  SVC_FIND find{};
  for (uint32_t status = SvcFindFirst(PATH_MAP_TEMP, "", kUpgradePattern, &find); status == SVC_OK;
       status = SvcFindNext(&find)) {
    uint32_t build = 0;
    if ((find.attributes & SVC_ATTRIBUTE_DIRECTORY) == 0 || !UpgradeBuild(find.name, &build) ||
        build > current)
      continue;
    Msg(TRACE_UPGRADE, "Upg: Deleting upgrade dir %s", find.name);
    SUP_IGNORE_STATUS(SvcDeleteDirectory(PATH_MAP_TEMP, find.name, 1));
  }
  SUP_IGNORE_STATUS(SvcFindClose(&find));
}

// ---- The check ----

// The catalog client's upgrade check, asked until it has fetched an upgrade.
uint32_t CheckForUpgrade() {
  if (g_registration.upgradeProcessed.load() != 0) {
    Msg(TRACE_UPGRADE, "Reg: Not checking for upgrade, upgrade already processed");
    return SVC_OK;
  }
  uint32_t processed = 0;
  const uint32_t status = PrvCatalogUpgrade(&processed);
  if (processed != 0) g_registration.upgradeProcessed.store(1);
  return status;
}

bool DelayPassed() {
  if (g_registration.hasRun.load() == 0) return true;
  uint32_t elapsed = Now() - g_registration.lastRun.load();
  return elapsed >= uint64_t{g_registration.delay.load()} * 1000;
}

void RaiseRunStatus(uint32_t status) {
  SVC_VARIANT argument{};
  argument.type = SVC_VT_STATUS;
  argument.value.u32 = status;
  SUP_IGNORE_STATUS(SvcRaiseEventAsync(SVC_EVENT_REGISTRATION_PASS, 1, &argument));
}

void GrowDelay() {
  uint32_t delay = g_registration.delay.load();
  if (delay < MIN_RETRY_DELAY) delay = MIN_RETRY_DELAY;
  delay += delay / 2;
  if (delay > SVC_REGISTRATION_REFRESH_DELAY) delay = SVC_REGISTRATION_REFRESH_DELAY;
  g_registration.delay.store(delay);
}

uint32_t ServiceEntry(uint32_t, SVC_VARIANT*) {
  while (SvcWaitForService(&g_registration.thread) == SVC_OK) PrvRegistrationCheck();
  if (g_registration.deregisterAtExit.load() != 0) SUP_IGNORE_STATUS(PrvRegisterProcess(true));
  SUP_IGNORE_STATUS(SvcTerminateServiceThread(&g_registration.thread));
  return SVC_OK;
}

uint32_t TimerRoutine(uint32_t, SVC_VARIANT*) {
  SUP_IGNORE_STATUS(SvcSignalServiceThread(&g_registration.thread));
  return SVC_OK;
}

uint32_t MessageOfState(uint32_t state) {
  switch (state) {
    case SVC_REGISTRATION_FAILED:
      return MSG_STATE_FAILED;
    case SVC_REGISTRATION_ACTIVE:
      return MSG_STATE_ACTIVE;
    case SVC_REGISTRATION_REFRESH:
      return MSG_STATE_REFRESH;
    default:
      return MSG_STATE_OTHER;
  }
}

uint32_t AskPrimary(uint32_t* state) {
  _tagSYSADR primary{};
  uint32_t status = SvcGetPrimaryAddress(&primary);
  if (status != SVC_OK) return status;
  SVC_HANDLE connection = 0;
  status = SvcAllocateConnection(&primary, kStatusPurpose, &connection);
  if (status != SVC_OK) return status;
  SVC_VARIANT variants[SYS_CONTROL_VARIANTS] = {};
  status = SvcControl(connection, SYS_CONTROL_REGISTRATION_STATE, variants);
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  if (status == SVC_OK) *state = variants[0].value.u32;
  return status;
}

}  // namespace

// ---- Internal ----

PRV_REGISTRATION_STATE PrvGetRegistrationState(void) {
  return {g_registration.state.load(), g_registration.needToRegister.load(),
          g_registration.delay.load()};
}

void PrvSetRegistrationState(const PRV_REGISTRATION_STATE& state) {
  g_registration.state.store(state.state);
  g_registration.needToRegister.store(state.needToRegister);
  g_registration.delay.store(state.delay);
  g_registration.hasRun.store(0);
  g_registration.upgradeProcessed.store(0);
}

uint32_t PrvRegisterOverConnection(SVC_HANDLE connection, bool deregisterOnly) {
  uint32_t status = PrvCatalogBeginRegister(connection);
  ForEachInstance(
      [](SVC_HANDLE handle) { SUP_IGNORE_STATUS(PrvCatalogDeregisterInstance(handle)); });
  if (status == SVC_OK && !deregisterOnly) {
    RunSweeps(connection);
    // Once this process has fetched an upgrade, its folder belongs to the setup.
    if (g_registration.upgradeProcessed.load() == 0) RemoveUpgradeDirectories();
  }
  SUP_IGNORE_STATUS(PrvCatalogEndRegister(connection));
  return status;
}

uint32_t PrvRegisterProcess(bool deregisterOnly) {
  SVC_HANDLE connection = 0;
  _tagSYSADR catalog{};
  uint32_t status = SvcGetDomainAddress(&catalog);
  if (status == SVC_OK) status = SvcAllocateConnectionEx(&catalog, kPurpose, 0, &connection);
  if (status == SVC_OK) status = PrvRegisterOverConnection(connection, deregisterOnly);
  g_registration.lastRegistration.store(Now());
  if (status != SVC_OK) {
    Msg(TRACE_REGISTRAR, "Reg: Registration failed (%d)", status);
  } else {
    Msg(TRACE_REGISTRAR, "Reg: Registration completed");
  }
  if (connection != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

void PrvRegistrationCheck(void) {
  if (IsSecondary() || !DelayPassed()) return;
  g_registration.lastRun.store(Now());
  g_registration.hasRun.store(1);
  g_registration.state.store(SVC_REGISTRATION_ACTIVE);
  Msg(TRACE_REGISTRAR, "Reg: Registration check started, change to active state");
  uint32_t status = SVC_OK;
  for (;;) {
    if (g_registration.needToRegister.load() == 0) {
      Msg(TRACE_REGISTRAR, "Reg: Nothing to register, change to refresh state");
      g_registration.delay.store(SVC_REGISTRATION_REFRESH_DELAY);
      g_registration.needToRegister.store(1);
      TraceNeed(SVC_REGISTRATION_REFRESH_DELAY);
      g_registration.state.store(SVC_REGISTRATION_REFRESH);
      return;
    }
    g_registration.needToRegister.store(0);
    status = PrvRegisterProcess(false);
    const uint32_t upgrade = CheckForUpgrade();
    if (upgrade != SVC_OK) status = upgrade;
    RaiseRunStatus(status);
    // A failed pass leaves its objects to register: the retry after the grown delay sends them,
    // rather than finding nothing to do and waiting for the refresh.
    if (status != SVC_OK) {
      g_registration.needToRegister.store(1);
      break;
    }
  }
  Msg(TRACE_REGISTRAR, "Reg: Registration run failed, change to failed state");
  g_registration.state.store(SVC_REGISTRATION_FAILED);
  GrowDelay();
}

uint32_t PrvInitRegistrationManager(SVC_HANDLE) {
  // An application's kernel runs no instance of the node's, so it has nothing to register.
  if (IsSecondary() || (SvcGetGlobalDataEx()->startFlags.load() & SVC_START_APPLICATION) != 0)
    return SVC_OK;
  g_registration.state.store(SVC_REGISTRATION_ACTIVE);
  g_registration.hasRun.store(0);
  g_registration.deregisterAtExit.store(0);
  g_registration.started = true;
  uint32_t status = SvcAllocateServiceThread(&ServiceEntry, kThreadName, SERVICE_STACK_BYTES, 0,
                                             nullptr, &g_registration.thread);
  if (status == SVC_OK) {
    status = SvcAllocateTimer(&TimerRoutine, kTimerName, CHECK_PERIOD_MS, 0, nullptr,
                              &g_registration.timer);
  }
  if (status != SVC_OK) SUP_IGNORE_STATUS(PrvDeinitRegistrationManager());
  return status;
}

uint32_t PrvDeinitRegistrationManager(void) {
  if (!g_registration.started) return SVC_OK;
  g_registration.started = false;
  if ((SvcGetGlobalDataEx()->startFlags.load() & SVC_START_INSTALLER) != 0) {
    SUP_IGNORE_STATUS(SvcReleaseTimer(g_registration.timer));
    g_registration.timer = 0;
    SUP_IGNORE_STATUS(SvcReleaseServiceThread(&g_registration.thread));
    return SVC_OK;
  }
  Msg(TRACE_REGISTRAR, "Reg: Registration manager deinitializing");
  if (g_registration.timer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(g_registration.timer));
  g_registration.timer = 0;
  g_registration.deregisterAtExit.store(1);
  SUP_IGNORE_STATUS(SvcReleaseServiceThread(&g_registration.thread));
  return SVC_OK;
}

// ---- Exported ----

uint32_t SvcUpdateRegistrationEx(uint32_t seconds) {
  Msg(TRACE_REGISTRAR, "Reg: Request to update registration information");
  TraceNeed(seconds);
  g_registration.delay.store(seconds);
  g_registration.needToRegister.store(1);
  return SVC_OK;
}

uint32_t SvcUpdateRegistration(void) {
  return SvcUpdateRegistrationEx(SVC_REGISTRATION_DEFAULT_DELAY);
}

uint32_t SvcIsRegistrationActive(void) {
  return g_registration.state.load() == SVC_REGISTRATION_ACTIVE ? 1 : 0;
}

uint32_t SvcGetRegistrationStatus(uint32_t* state, uint32_t size, char* text) {
  uint32_t current = g_registration.state.load();
  if (IsSecondary()) {
    uint32_t status = AskPrimary(&current);
    if (status != SVC_OK) return status;
  }
  if (state != nullptr) *state = current;
  if (text != nullptr && size != 0) {
    const char* message = SvcGetMessagePtr(MessageOfState(current));
    Utf8ncpy(text, message != nullptr ? message : "", size);
  }
  return SVC_OK;
}
