// The data stream module: its descriptor, the I/O entry the kernel drives the "ods" instance
// through, the start and stop sequences, the clean-up after lost connections and shutdown,
// and the request table. Every slot passes the gate (odsxgate.cpp) before its handler; the stop
// releases objects, scans and tasks before the agents and the filters.
#include <new>

#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "odsx_int.h"
#include "odsxcls_int.h"
#include "odsxflt_int.h"
#include "odsxgate_int.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/event.h"
#include "sup/fault.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/message.h"
#include "sup/module.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "sup/work.h"

namespace {

constexpr char kMessageName[] = "xxxods";
constexpr char kServiceName[] = "Ods: Datastream Service";
constexpr char kEventHandlerName[] = "Ods: Task event handler";
constexpr char kCleanupWorkName[] = "Ods: Connection clean-up";
constexpr char kOwnerName[] = "ods";
constexpr uint32_t kServiceValue = 1;

constinit ODS_GLOBALS g_globals{};

_tagSYSMOD ModuleInfo = {0,
                         ODS_MODULE_TYPE,
                         0,
                         "ods",
                         0,
                         "$product$ Datastream Service",
                         "$copyright1$",
                         "$copyright2$",
                         PrvDataStreamIoControl,
                         nullptr,
                         nullptr,
                         0,
                         nullptr,
                         nullptr};

// The status a test armed for the step, or 0: a faulted step is not made at all.
uint32_t Fault(uint32_t step) {
  return PrvFaultAt(kOdsStartFault, step);
}

SVC_HANDLE StartProfile(const SVC_VARIANT* arguments) {
  return arguments != nullptr && arguments[0].type == SVC_VT_HANDLE ? arguments[0].value.handle : 0;
}

uint32_t ReleaseTaskAborted(SVC_HANDLE task) {
  return PrvReleaseOdsTask(task, ODS_JOB_STATUS_ABORTED);
}

uint32_t CancelTask(uint32_t, SVC_HANDLE handle) {
  OdsPinnedTask pinned(handle);
  _tagODSTSK* task = pinned.get();
  if (pinned.status() != SVC_OK) return SVC_OK;
  LclTaskCancel(task);
  return SVC_OK;
}

// Objects and scans of the connection first, so that no pin of theirs holds a task back.
uint32_t CleanupConnection(SVC_HANDLE, uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1 || arguments[0].type != SVC_VT_HANDLE) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE connection = arguments[0].value.handle;
  SUP_IGNORE_STATUS(PrvReleaseObjectsOfConnection(connection));
  SUP_IGNORE_STATUS(
      SvcEnumHandlesEx(ODS_HANDLE_SCAN, ODS_OWNER_CONNECTION, connection, LclHandleCleanup));
  SUP_IGNORE_STATUS(
      SvcEnumHandlesEx(ODS_HANDLE_TASK, ODS_OWNER_CONNECTION, connection, LclHandleCleanup));
  return SVC_OK;
}

void ReleaseEverything() {
  SUP_IGNORE_STATUS(SvcEnumHandles(ODS_HANDLE_OBJECT, LclHandleCleanup));
  SUP_IGNORE_STATUS(SvcEnumHandles(ODS_HANDLE_SCAN, LclHandleCleanup));
  SUP_IGNORE_STATUS(SvcEnumHandles(ODS_HANDLE_TASK, LclHandleCleanup));
}

// Always 3, so that other handlers see the event too. A closed connection's clean-up waits
// for pins and runs fail commands: it goes to the work pool, never on the raiser's thread.
uint32_t LclOdsEventHandler(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  switch (eventId) {
    case ODS_EVENT_CONNECTION_CLOSED: {
      if (arguments == nullptr || arguments[0].type != SVC_VT_HANDLE) break;
      // The instance is pinned around the item, so the module is not taken away under it.
      _tagSYSINS* instance = g_globals.instance.load();
      SVC_HANDLE owner = 0;
      if (instance == nullptr || SvcGetInstanceHandle(instance, &owner) != SVC_OK) break;
      SVC_HANDLE item = 0;
      if (SvcSubmitWork(CleanupConnection, kCleanupWorkName, owner, 1, arguments, &item) ==
          SVC_OK) {
        SUP_IGNORE_STATUS(SvcDetachWork(item));
      }
      break;
    }
    case ODS_EVENT_SHUTDOWN:
    case ODS_EVENT_DRIVERS_STOP: {
      _tagSYSINS* instance = g_globals.instance.load();
      if (instance != nullptr && g_globals.serviceRegistered.exchange(0) != 0) {
        SUP_IGNORE_STATUS(SvcDeregisterService(instance));
      }
      SUP_IGNORE_STATUS(SvcEnumHandles(ODS_HANDLE_TASK, CancelTask));
      ReleaseEverything();
      break;
    }
    default:
      break;
  }
  return SVC_NOT_HANDLED;
}

// Undoes what the start made, newest first; steps that were never made are skipped.
uint32_t LclStopDriver(_tagSYSINS* instance) {
  if (g_globals.serviceRegistered.exchange(0) != 0) {
    SUP_IGNORE_STATUS(SvcDeregisterService(instance));
  }
  ReleaseEverything();
  const SVC_HANDLE handler = g_globals.eventHandler.exchange(0);
  if (handler != 0) SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
  SUP_IGNORE_STATUS(SvcStopAllInstancesOfType(ODS_AGENT_INSTANCE_TYPE));
  // A driver that did not deregister on its stop leaves no slot behind.
  PrvResetClassRegistry();
  SUP_IGNORE_STATUS(PrvDeinitFilters());
  if (g_globals.messagesLoaded.exchange(0) != 0) {
    SUP_IGNORE_STATUS(SvcUnloadMessage(ODS_MESSAGE_GROUP));
  }
  SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
  g_globals.instance.store(nullptr);
  return SVC_OK;
}

uint32_t StartSteps(_tagSYSINS* instance, SVC_HANDLE profile) {
  uint32_t status = Fault(ODS_START_FILTERS);
  if (status == SVC_OK) status = PrvInitFilters(profile);
  if (status != SVC_OK) return status;
  status = Fault(ODS_START_SERVICE);
  if (status == SVC_OK) {
    status = SvcRegisterService(instance, kServiceName, ODS_SERVICE_ID, kServiceValue);
  }
  if (status != SVC_OK) return status;
  g_globals.serviceRegistered.store(1);
  status = Fault(ODS_START_LOAD_STATE);
  if (status == SVC_OK) status = SvcUpdateLoadState(instance, INSTANCE_RUNNING);
  if (status != SVC_OK) return status;
  SVC_HANDLE self = 0;
  status = Fault(ODS_START_AGENTS);
  if (status == SVC_OK) status = SvcGetInstanceHandle(instance, &self);
  if (status != SVC_OK) return status;
  // A missing or failing agent does not stop the service.
  SUP_IGNORE_STATUS(SvcLoadProfileInstances(self, profile, kOwnerName));
  SUP_IGNORE_STATUS(SvcAutodetectProfileInstances(self, profile, kOwnerName));
  SVC_HANDLE handler = 0;
  status = Fault(ODS_START_EVENT_HANDLER);
  if (status == SVC_OK) {
    status = SvcAllocateEventHandler(LclOdsEventHandler, kEventHandlerName, 0, nullptr, &handler);
  }
  if (status == SVC_OK) g_globals.eventHandler.store(handler);
  return status;
}

uint32_t LclStartDriver(_tagSYSINS* instance, SVC_HANDLE profile) {
  g_globals.instance.store(instance);
  PrvResetClassRegistry();
  uint32_t status = Fault(ODS_START_MESSAGES);
  if (status == SVC_OK) status = SvcLoadMessage(ODS_MESSAGE_GROUP, kMessageName);
  if (status != SVC_OK) {
    g_globals.instance.store(nullptr);
    return status;
  }
  g_globals.messagesLoaded.store(1);
  status = StartSteps(instance, profile);
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Ods: Start failed with status %u", status);
    SUP_IGNORE_STATUS(LclStopDriver(instance));
  }
  return status;
}

// Every class driver sees the filter command, then the global lists take it; the command
// answers 0 whatever either says.
uint32_t FilterCommand(uint32_t command, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_NUMBER ||
      arguments[1].type != SVC_VT_PUTF8) {
    return SVC_OK;
  }
  const uint32_t type = arguments[0].value.u32;
  const char* text = arguments[1].value.text;
  const SVC_HANDLE owner = arguments[2].type == SVC_VT_HANDLE ? arguments[2].value.handle : 0;
  if (command == ODS_IOCMD_ADD_FILTER) {
    SUP_IGNORE_STATUS(OdsClsAddFilterMessage(arguments));
    SUP_IGNORE_STATUS(OdsClsAddFilter(nullptr, type, text, owner));
  } else {
    SUP_IGNORE_STATUS(OdsClsRemoveFilterMessage(arguments));
    SUP_IGNORE_STATUS(OdsClsRemoveFilter(nullptr, type, text, owner));
  }
  return SVC_OK;
}

uint32_t IoControl(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_AUTODETECT:
      return SVC_OK;
    case IOCMD_START:
      return LclStartDriver(instance, StartProfile(arguments));
    case IOCMD_STOP:
      return LclStopDriver(instance);
    case SVC_IOCMD_SERVICE_REQUEST:
      return SvcDispatchService(instance, ODS_SERVICE_SLOTS, DataStreamServiceTable, arguments);
    case ODS_IOCMD_ADD_FILTER:
    case ODS_IOCMD_REMOVE_FILTER:
      return FilterCommand(command, arguments);
    default:
      return SVC_NOT_HANDLED;
  }
}

// Each slot passes the gate before its handler sees the request.
template <uint32_t Command, SVC_REQUEST_HANDLER Handler>
uint32_t Gated(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  const uint32_t status = PrvOdsGate(Command, connection, length, packet);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, ODS_HEADER_ONLY_REPLY_BYTES));
    return status;
  }
  return Handler(instance, connection, length, packet);
}

}  // namespace

const SVC_REQUEST_HANDLER DataStreamServiceTable[ODS_SERVICE_SLOTS] = {
    nullptr,
    Gated<ODS_REQUEST_SCAN, PrvRpl_ODS_SCAN>,
    Gated<ODS_REQUEST_OBJECT, PrvRpl_ODS_OBJECT>,
    Gated<ODS_REQUEST_READ_OBJECT, PrvRpl_ODS_READ_OBJECT>,
    Gated<ODS_REQUEST_WRITE_OBJECT, PrvRpl_ODS_WRITE_OBJECT>,
    Gated<ODS_REQUEST_TASK, PrvRpl_ODS_TASK>,
    Gated<ODS_REQUEST_ALLOCATE_TASK, PrvRpl_ODS_ALLOCATE_TASK>,
    Gated<ODS_REQUEST_RELEASE_TASK, PrvRpl_ODS_RELEASE_TASK>,
    Gated<ODS_REQUEST_RUN_BACKUP_TASK, PrvRpl_ODS_RUN_BACKUP_TASK>,
    Gated<ODS_REQUEST_ALLOCATE_DUMMY_TASK, PrvRpl_ODS_ALLOCATE_DUMMY_TASK>,
    Gated<ODS_REQUEST_RELEASE_DUMMY_TASK, PrvRpl_ODS_RELEASE_DUMMY_TASK>,
};

ODS_GLOBALS& OdsGlobals() {
  return g_globals;
}

uint32_t LclHandleCleanup(uint32_t type, SVC_HANDLE handle) {
  switch (type) {
    case ODS_HANDLE_SCAN:
      SUP_IGNORE_STATUS(PrvReleaseScanHandle(handle));
      break;
    case ODS_HANDLE_OBJECT:
      SUP_IGNORE_STATUS(PrvReleaseObjectHandle(handle));
      break;
    case ODS_HANDLE_TASK:
      SUP_IGNORE_STATUS(ReleaseTaskAborted(handle));
      break;
    default:
      break;
  }
  return SVC_OK;
}

uint32_t PrvDataStreamIoControl(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  try {
    return IoControl(instance, command, arguments);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Ods: I/O command %x failed", command);
    return SVC_BAD_ARGUMENT;
  }
}

_tagSYSMOD* PrvOdsModuleInfo() {
  return &ModuleInfo;
}
