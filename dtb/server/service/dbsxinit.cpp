// Start-up and shut-down of the catalog engine: the steps in their fixed order, each marked
// done when it succeeded, the failure path, the shut-down that undoes the done steps in its
// own fixed order, and the database event handler.
//
// Rows whose service is built by a later part of the engine stand in the table without an
// action, so the order of the whole sequence is visible in one place.
#include <cstring>

#include "dbsx_int.h"
#include "dbsxalert_int.h"
#include "dbsxcls_int.h"
#include "dbsxcvt_int.h"
#include "dbsxfixed_int.h"
#include "dbsxjob_int.h"
#include "dbsxldr_int.h"
#include "dbsxlock_int.h"
#include "dbsxmachine_int.h"
#include "dbsxmod_int.h"
#include "dbsxobj_int.h"
#include "dbsxque_int.h"
#include "dbsxreg_int.h"
#include "dbsxregwire_int.h"
#include "dbsxrot_int.h"
#include "dbsxsess_int.h"
#include "dbsxstats_int.h"
#include "dbsxsupg_int.h"
#include "dbsxtsk_int.h"
#include "dbsxupg_int.h"
#include "dbsxval_int.h"
#include "dtb/host.h"
#include "sup/event.h"
#include "sup/fault.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/record.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/taglist.h"
#include "sup/trace.h"

namespace {

constexpr char kEventHandlerName[] = "Dtb: Main database event handler";

enum : uint32_t {
  SESSION_ITEM_BYTES = 2484,
  INVENTORY_ITEM_BYTES = 2556,
  LOCK_ITEM_BYTES = sizeof(DTB_LOCK_ITEM),
  LOAD_STATE_STEP = 16,
};

DTB_GLOBALS& G() {
  return DtbGlobals();
}

struct ShutdownLog {
  uint32_t count;
  uint32_t steps[DTB_STEPS];
};

constinit ShutdownLog g_shutdown{};

uint32_t LoadMessage(uint64_t) {
  return PrvDtbLoadMessage();
}
uint32_t UnloadMessage() {
  return PrvDtbUnloadMessage();
}
uint32_t InitSessionList(uint64_t) {
  return SvcInitializeTaggedList(1, SESSION_ITEM_BYTES, &G().sessionList);
}
uint32_t InitInventoryList(uint64_t) {
  return SvcInitializeTaggedList(1, INVENTORY_ITEM_BYTES, &G().inventoryList);
}
uint32_t InitLockList(uint64_t) {
  return SvcInitializeTaggedList(1, LOCK_ITEM_BYTES, &G().lockList);
}
uint32_t DeinitSessionList() {
  return SvcDeinitializeTaggedList(&G().sessionList);
}
uint32_t DeinitInventoryList() {
  return SvcDeinitializeTaggedList(&G().inventoryList);
}
uint32_t DeinitLockList() {
  return SvcDeinitializeTaggedList(&G().lockList);
}
uint32_t InitServerClasses(uint64_t) {
  return PrvInitServerClasses();
}
uint32_t ReportLoaded(uint64_t) {
  return SvcUpdateLoadState(G().databaseInstance, INSTANCE_RUNNING);
}
uint32_t ReportStopped() {
  return SvcUpdateLoadState(G().databaseInstance, INSTANCE_STOPPED);
}
uint32_t ConvertProperties(uint64_t) {
  return PrvInitConvertDatabaseProperties();
}
uint32_t ConvertObjects(uint64_t) {
  return PrvInitConvertDatabaseObjects();
}
uint32_t InitEventHandler(uint64_t);
uint32_t DeinitEventHandler();
uint32_t RegisterService(uint64_t) {
  return PrvRegisterDatabaseService();
}
uint32_t SelfHealing(uint64_t) {
  return PrvInitSelfHealing(PrvServeDuringRepair);
}
uint32_t DeinitViews() {
  return PrvDeinitViews();
}
// The registration table lends itself to the engine's other parts while it runs, and the
// node keys it binds guard every connection to a host the client opens in this process.
uint32_t InitRegistrationManager(uint64_t startArgument) {
  const uint32_t status = PrvRegInitialize(startArgument);
  if (status == SVC_OK) {
    PrvRegInstallCalls(true);
    EntSetHostProver(PrvProveHostConnection);
  }
  return status;
}
uint32_t DeinitRegistrationManager() {
  EntSetHostProver(nullptr);
  PrvRegInstallCalls(false);
  return PrvRegDeinitialize();
}
// The start argument is the profile the service was started with; the job defaults are read
// from it before the task manager runs jobs.
uint32_t InitTaskManager(uint64_t startArgument) {
  SUP_IGNORE_STATUS(PrvInitJobDefaults(static_cast<SVC_HANDLE>(startArgument)));
  return PrvInitTaskManager(startArgument);
}
uint32_t InitStatsManager(uint64_t) {
  return PrvDtbInitStatsManager(DtbGlobals().databaseInstance);
}

struct StartStep {
  const char* name;
  uint32_t (*start)(uint64_t);  // null: the service is not built yet
  uint32_t (*undo)();           // null: nothing to undo
};

// Index n - 1 is step n.
constexpr StartStep kSteps[DTB_STEPS] = {
    {"message catalogue", LoadMessage, UnloadMessage},
    {"database lock", PrvInitDatabaseLocks, PrvDeinitDatabaseLocks},
    {"catalog files", PrvOpenDatabase, PrvCloseDatabase},
    {"session list", InitSessionList, DeinitSessionList},
    {"inventory list", InitInventoryList, DeinitInventoryList},
    {"lock list", InitLockList, DeinitLockList},
    {"server classes", InitServerClasses, PrvDeinitServerClasses},
    {"views", PrvInitViews, DeinitViews},
    {"self-healing", SelfHealing, nullptr},
    {"property conversion", ConvertProperties, nullptr},
    {"fixed objects", PrvSetupObjects, nullptr},
    {"object conversion", ConvertObjects, nullptr},
    {"registration manager", InitRegistrationManager, DeinitRegistrationManager},
    {"session manager", PrvInitDtbSessionManager, PrvDeinitDtbSessionManager},
    {"alerts", PrvInitAlerts, PrvDeinitAlerts},
    {"load state", ReportLoaded, ReportStopped},
    {"event handler", InitEventHandler, DeinitEventHandler},
    {"client upgrade manager", PrvInitClientUpgradeManager, PrvDeinitClientUpgradeManager},
    {"catalog service", RegisterService, PrvDeregisterDatabaseService},
    {"rotation manager", PrvRotInitRotationManager, PrvRotDeinitRotationManager},
    {"task manager", InitTaskManager, PrvDeinitTaskManager},
    {"queue manager", PrvInitQueueManager, PrvDeinitQueueManager},
    {"machine manager", PrvInitMachineManager, PrvDeinitMachineManager},
    {"device manager", PrvInitDeviceManager, PrvDeinitDeviceManager},
    {"loader manager", PrvInitLoaderManager, PrvDeinitLoaderManager},
    {"connection manager", PrvInitDtbConnectionManager, PrvDeinitDtbConnectionManager},
    {"statistics manager", InitStatsManager, PrvDtbDeinitStatsManager},
    {"server upgrade manager", PrvInitServerUpgradeManager, PrvDeinitServerUpgradeManager},
};

// The managers with threads of their own stop first, the service goes before the managers it
// serves, the event handler before the views it reinitialises, and the files close after
// everything that writes them.
constexpr uint32_t kUndoOrder[] = {21, 28, 27, 25, 24, 20, 19, 17, 18, 16, 15, 26,
                                   23, 22, 14, 13, 8,  7,  3,  6,  5,  4,  2,  1};
static_assert(sizeof kUndoOrder / sizeof kUndoOrder[0] == DTB_STEPS - 4,
              "every step but the four without undo appears once");

constexpr uint32_t Flag(uint32_t step) {
  return 1u << (step - 1);
}

uint32_t RunStep(uint32_t step, uint64_t startArgument) {
  if (uint32_t fault = PrvFaultAt(kDtbStartFault, step); fault != SVC_OK) return fault;
  const StartStep& row = kSteps[step - 1];
  return row.start != nullptr ? row.start(startArgument) : SVC_OK;
}

uint32_t LclDeinitDatabaseServer(_tagSYSINS* instance, uint32_t doneFlags) {
  g_shutdown = ShutdownLog{};
  if (SvcIsDatabaseServer() == 0) {
    SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
    return SVC_OK;
  }
  // The lock exists once step 2 made it: the stop is marked once its holder let it go.
  if ((doneFlags & Flag(2)) != 0) {
    const PrvDatabaseGuard lock;
    G().databaseDeiniting.store(1);
  } else {
    G().databaseDeiniting.store(1);
  }
  for (uint32_t step : kUndoOrder) {
    if ((doneFlags & Flag(step)) == 0) continue;
    SUP_IGNORE_STATUS(kSteps[step - 1].undo());
    g_shutdown.steps[g_shutdown.count++] = step;
  }
  G().doneFlags = 0;
  return SVC_OK;
}

// A database directory that another service holds keeps its own status, whose text says so.
uint32_t MapStartStatus(uint32_t status) {
  switch (status) {
    case DTB_STATUS_CONVERT_PROPERTIES:
    case DTB_STATUS_CONVERT_OBJECTS:
    case DTB_STATUS_HEAL_FAILED:
    case SVC_ACCESS_DENIED:
      return status;
    default:
      return DTB_STATUS_INIT_FAILED;
  }
}

uint32_t FailStart(_tagSYSINS* instance, uint32_t status) {
  status = MapStartStatus(status);
  Msg(TRACE_CRITICAL, "Dtb: Failed to initialize database %e", status);
  SVC_VARIANT argument[1]{};
  argument[0].type = SVC_VT_STATUS;
  argument[0].value.u32 = status;
  SUP_IGNORE_STATUS(SvcRaiseEvent(DTB_EVENT_INIT_FAILED, argument));
  SUP_IGNORE_STATUS(LclDeinitDatabaseServer(instance, G().doneFlags));
  SUP_IGNORE_STATUS(SvcSetFatalError(status));
  return status;
}

// The catalog stays open; the normal shut-down follows when the kernel stops the instance.
void LclSystemSuperPanic() {
  const PrvDatabaseGuard lock;
  if (!lock.held()) return;
  Msg(DTB_TRACE,
      "Dtb: Os reported that a shutdown is going to happen, initiating full system halt");
  SUP_IGNORE_STATUS(SvcFlushAllRecordCaches());
  Msg(DTB_TRACE, "Dtb: Full system halt complete");
}

uint32_t LclDatabaseEventHandler(uint32_t eventId, const SVC_VARIANT*, SVC_VARIANT*) {
  switch (eventId) {
    case DTB_EVENT_TERMINATION:
      G().databaseDeiniting.store(1);
      LclSystemSuperPanic();
      break;
    case DTB_EVENT_SHUTDOWN:
      G().databaseDeiniting.store(1);
      break;
    case SVC_EVENT_STARTUP_COMPLETE:
      PrvForgetInitialPassword();
      break;
    default:
      break;
  }
  return SVC_NOT_HANDLED;
}

uint32_t InitEventHandler(uint64_t) {
  return PrvAllocateEngineEventHandler(LclDatabaseEventHandler, kEventHandlerName,
                                       &G().databaseEvent);
}

uint32_t DeinitEventHandler() {
  return PrvReleaseEngineEventHandler(&G().databaseEvent);
}

}  // namespace

uint32_t PrvInitDatabaseServer(_tagSYSINS* instance, uint64_t startArgument) {
  if (SvcIsDatabaseServer() == 0) {
    SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_RUNNING));
    return SVC_OK;
  }
  DTB_GLOBALS& g = G();
  g.databaseDeiniting.store(0);
  g.doneFlags = 0;
  g.databaseInstance = instance;
  for (uint32_t step = 1; step <= DTB_STEPS; ++step) {
    uint32_t status = RunStep(step, startArgument);
    if (status != SVC_OK) return FailStart(instance, status);
    if (kSteps[step - 1].undo != nullptr) g.doneFlags |= Flag(step);
  }
  return SVC_OK;
}

uint32_t PrvDeinitDatabaseServer(_tagSYSINS* instance) {
  return LclDeinitDatabaseServer(instance, G().doneFlags);
}

uint32_t PrvGetLastShutdownSteps(uint32_t capacity, uint32_t* steps) {
  uint32_t count = g_shutdown.count < capacity ? g_shutdown.count : capacity;
  for (uint32_t i = 0; i < count; ++i) steps[i] = g_shutdown.steps[i];
  return g_shutdown.count;
}
