// The device controller module: its descriptor, load and unload entries, the I/O entry the
// kernel drives the "dcs" instance through, the start and stop sequences, the device-change
// event handler and the request table.
#include <new>

#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxctl_int.h"
#include "dcsxicr.h"
#include "dcsxldr_int.h"
#include "dcsxltf_int.h"
#include "dcsxmed_int.h"
#include "dcsxstrm_int.h"
#include "dcsxtask_int.h"
#include "sup/base.h"
#include "sup/event.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/module.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/timer.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kMessageName[] = "xxxdcs";
constexpr char kServiceName[] = "Dcs: Device Service";
constexpr char kEventHandlerName[] = "Dcs: Device service event handler";
constexpr char kTimerName[] = "Dcs: Device change timer thread";
constexpr char kOwnerName[] = "dcs";
constexpr uint32_t kServiceValue = 1;

constinit DCS_GLOBALS g_globals{};

_tagSYSMOD ModuleInfo = {0,
                         DCS_MODULE_TYPE,
                         0,
                         "dcs",
                         0,
                         "$product$ Device/Controller Service",
                         "$copyright1$",
                         "$copyright2$",
                         PrvDcsIoCommand,
                         nullptr,
                         nullptr,
                         0,
                         nullptr,
                         nullptr};

SVC_HANDLE StartProfile(const SVC_VARIANT* arguments) {
  return arguments != nullptr ? arguments[0].value.handle : 0;
}

// The expiry idles the timer and hands the scan to the work pool, so it never holds the
// timer thread.
uint32_t PrvDeviceChangeTimer(uint32_t, SVC_VARIANT* arguments) {
  if (DcsGlobals().instance.load() == nullptr) return SVC_OK;
  if (arguments != nullptr && arguments[1].type == SVC_VT_HANDLE) {
    return PrvDcsDeviceChangeExpired(arguments[1].value.handle);
  }
  return SVC_OK;
}

// Delay (seconds) and wait flag from the event's record, or 5 and 0 without one.
void RescanArguments(const SVC_VARIANT* arguments, uint32_t* delay, uint32_t* wait) {
  *delay = DCS_RESCAN_DEFAULT_DELAY;
  *wait = 0;
  if (arguments == nullptr || arguments[0].type != SVC_VT_NUMBER) return;
  *delay = arguments[0].value.u32;
  if (arguments[1].type == SVC_VT_NUMBER) *wait = arguments[1].value.u32;
}

// Always 3, so that every other handler sees the event too.
uint32_t LclProcessEvent(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId != DCS_EVENT_SCSI_CHANGED && eventId != DCS_EVENT_VOLUMES_CHANGED) {
    return SVC_NOT_HANDLED;
  }
  DCS_GLOBALS& globals = DcsGlobals();
  const SVC_HANDLE timer = globals.deviceChangeTimer.load();
  if (globals.instance.load() == nullptr || timer == 0) return SVC_NOT_HANDLED;
  uint32_t delay = 0;
  uint32_t wait = 0;
  RescanArguments(arguments, &delay, &wait);
  Msg(DCS_TRACE, "Dcs: Device change %x, rescan in %u s", eventId, delay);
  SUP_IGNORE_STATUS(DcsClsQueueRescan(delay, 0, wait));
  return SVC_NOT_HANDLED;
}

// Undoes what the start made, newest first; also the end of a failed start.
uint32_t Stop(_tagSYSINS* instance) {
  DCS_GLOBALS& globals = DcsGlobals();
  // Tasks end first: they hold drives and may still send to the catalog.
  PrvDcsStopTasks();
  if (globals.serviceRegistered != 0) SUP_IGNORE_STATUS(SvcDeregisterService(instance));
  globals.serviceRegistered = 0;
  // The handler goes before the timer it queues, and its release waits for a running call.
  if (globals.deviceChangeEvent != 0) {
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(globals.deviceChangeEvent));
  }
  globals.deviceChangeEvent = 0;
  PrvDcsDeinitRescan();
  PrvDcsDeinitVld();
  const SVC_HANDLE timer = globals.deviceChangeTimer.exchange(0);
  if (timer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(timer));
  if (globals.messagesLoaded != 0) SUP_IGNORE_STATUS(PrvDcsUnloadMessage());
  globals.messagesLoaded = 0;
  SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
  globals.instanceHandle.store(0);
  globals.instance.store(nullptr);
  return SVC_OK;
}

// Message catalog, event handler, timer and service id; a failure after the catalog undoes
// the steps before it and ends the start there, so no driver, scan or virtual loader starts.
uint32_t StartService(_tagSYSINS* instance) {
  DCS_GLOBALS& globals = DcsGlobals();
  uint32_t status = PrvDcsInitRescan();
  if (status == SVC_OK) status = PrvDcsInitVld();
  if (status == SVC_OK) {
    status = SvcAllocateEventHandler(LclProcessEvent, kEventHandlerName,
                                     globals.instanceHandle.load(), nullptr,
                                     &globals.deviceChangeEvent);
  }
  SVC_HANDLE timer = 0;
  if (status == SVC_OK) {
    status = SvcAllocateTimer(PrvDeviceChangeTimer, kTimerName, 0, globals.instanceHandle.load(),
                              nullptr, &timer);
  }
  if (status == SVC_OK) globals.deviceChangeTimer.store(timer);
  if (status == SVC_OK)
    status = SvcRegisterService(instance, kServiceName, SVC_SERVICE_DCS, kServiceValue);
  if (status == SVC_OK) globals.serviceRegistered = 1;
  return status;
}

uint32_t Start(_tagSYSINS* instance, SVC_HANDLE profile) {
  DCS_GLOBALS& globals = DcsGlobals();
  SVC_HANDLE self = 0;
  uint32_t status = SvcGetInstanceHandle(instance, &self);
  if (status != SVC_OK) return status;
  globals.instanceHandle.store(self);
  globals.instance.store(instance);
  status = PrvDcsLoadMessage();
  if (status != SVC_OK) {
    globals.instanceHandle.store(0);
    globals.instance.store(nullptr);
    return status;
  }
  globals.messagesLoaded = 1;
  status = PrvDcsInitTasks();
  if (status == SVC_OK) status = StartService(instance);
  if (status != SVC_OK) {
    Msg(DCS_TRACE, "Dcs: Start failed with status %u", status);
    SUP_IGNORE_STATUS(Stop(instance));
    return status;
  }
  SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_RUNNING));
  // Drivers that fail to start leave the service running with the devices that did.
  SUP_IGNORE_STATUS(SvcLoadProfileInstances(self, profile, kOwnerName));
  SUP_IGNORE_STATUS(SvcAutodetectProfileInstances(self, profile, kOwnerName));
  SUP_IGNORE_STATUS(PrvStartVLDs(profile, self));
  return SVC_OK;
}

uint32_t IoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_AUTODETECT:
    case IOCMD_PRE_REGISTER:
      return SVC_OK;
    case IOCMD_START:
      return Start(instance, StartProfile(arguments));
    case IOCMD_STOP:
      return Stop(instance);
    case SVC_IOCMD_SERVICE_REQUEST:
      return SvcDispatchService(instance, DCS_SERVICE_SLOTS, DeviceServiceTable, arguments);
    default:
      return SVC_NOT_HANDLED;
  }
}

}  // namespace

const SVC_REQUEST_HANDLER DeviceServiceTable[DCS_SERVICE_SLOTS] = {
    // One slot a line; slots whose handlers come with later work answer 3.
    nullptr,  // 0
    PrvRpl_DCS_QUERY,  // 1 QUERY
    PrvRpl_DCS_ALLOCATE,  // 2 ALLOCATE
    PrvRpl_DCS_RELEASE,  // 3 RELEASE
    PrvRpl_DCS_CONTROL_OBJECT,  // 4 CONTROL_OBJECT
    PrvRpl_DCS_FORMAT,  // 5 FORMAT
    PrvRpl_DCS_GET_MEDIA_PARAM,  // 6 GET_MEDIA_PARAM
    PrvRpl_DCS_GET_ELEMENT_STATUS,  // 7 GET_ELEMENT_STATUS
    PrvRpl_DCS_GET_DEVICE_RESCAN_STATUS,  // 8 GET_DEVICE_RESCAN_STATUS
    PrvRpl_DCS_READ,  // 9 READ
    PrvRpl_DCS_WRITE,  // 10 WRITE
    PrvRpl_DCS_LTF_READ,  // 11 LTF_READ
    PrvRpl_DCS_LTF_WRITE,  // 12 LTF_WRITE
    PrvRpl_DCS_ADD_VLD,  // 13 ADD_VLD
    PrvRpl_DCS_REMOVE_VLD,  // 14 REMOVE_VLD
    PrvRpl_DCS_GET_TAPE_ALERTS,  // 15 GET_TAPE_ALERTS
    PrvRpl_DCS_IMPORT,  // 16 IMPORT
    PrvRpl_DCS_RSTDTB,  // 17 RSTDTB
    PrvRpl_DCS_COPY,  // 18 COPY
    PrvRpl_DCS_RESCAN_DEVICES,  // 19 RESCAN_DEVICES
    PrvRpl_DCS_RSTVER,  // 20 RSTVER
    PrvRpl_DCS_IDENTIFY,  // 21 IDENTIFY
    PrvRpl_DCS_BIND_PHY_MEDIA_ID,  // 22 BIND_PHY_MEDIA_ID
    PrvRpl_DCS_GET_VLD_DEFAULT_CONFIG,  // 23 GET_VLD_DEFAULT_CONFIG
    PrvRpl_DCS_BIND_DEVICES,  // 24 BIND_DEVICES
    PrvRpl_DCS_GET_ALLOC_COUNT,  // 25 GET_ALLOC_COUNT
    PrvRpl_DCS_ENUM_VTC_INFO,  // 26 ENUM_VTC_INFO
    PrvRpl_DCS_IMPORT_VTC,  // 27 IMPORT_VTC
    PrvRpl_DCS_EXPORT_VTC,  // 28 EXPORT_VTC
    PrvRpl_DCS_REPAIR_VTC,  // 29 REPAIR_VTC
    PrvRpl_DCS_DELETE_VTC,  // 30 DELETE_VTC
    PrvRpl_DCS_MAKE_MEDIA_BOOTABLE,  // 31 MAKE_MEDIA_BOOTABLE
};

DCS_GLOBALS& DcsGlobals() {
  return g_globals;
}

uint32_t PrvDcsIoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  try {
    return IoCommand(instance, command, arguments);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Dcs: I/O command %x failed", command);
    return SVC_BAD_ARGUMENT;
  }
}

uint32_t PrvDcsLoadMessage() {
  return SvcLoadMessage(DCS_MESSAGE_GROUP, kMessageName);
}

uint32_t PrvDcsUnloadMessage() {
  return SvcUnloadMessage(DCS_MESSAGE_GROUP);
}

uint32_t PrvRpl_DCS_QUERY(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*) {
  return SVC_OK;
}

uint32_t PrvRpl_DCS_NOT_YET(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*) {
  return SVC_NOT_HANDLED;
}

_tagSYSMOD* PrvDcsModuleInfo() {
  return &ModuleInfo;
}
