// The driver manager and the two built-in drivers of every kernel: the manager brings the
// node's instances up (those of the system profile and those autodetection finds), tracks
// every enabled instance while it runs and stops and releases them at its stop; "sup" carries
// the support service, "unk" stands in for modules that cannot be loaded.
//
// Start and stop run on the kernel's start-up thread. The tracking handler runs on whatever
// thread allocates or releases an instance and changes the list only under the list's lock.
#include <atomic>
#include <cstring>

#include "bytes_int.h"
#include "caller_int.h"
#include "conn_int.h"
#include "diag_int.h"
#include "driver_int.h"
#include "global_int.h"
#include "guidrequest_int.h"
#include "kernel_int.h"
#include "memory_int.h"
#include "msgmask_int.h"
#include "msock_int.h"
#include "nodekey_int.h"
#include "osd_int.h"
#include "rfile_int.h"
#include "semaphore_int.h"
#include "shell_int.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/taglist.h"
#include "sup/utf8.h"
#include "sysctl_int.h"
#include "syslog_int.h"

namespace {

using bytes::PutU64;

constexpr char kOwnerName[] = "sup";
constexpr char kHandlerName[] = "Sup: Instance tracking event";
constexpr char kTrackedTag[] = "Sup: Tracked Instance";

// The support instance's configuration record and page.
enum : uint32_t {
  CONFIG_PAGE_KIND = 0,
  CONFIG_PAGE_ID = 0x2001022F,
  CONFIG_OS_TEXT_BYTES = 128,
  CONFIG_RECORD_BYTES = 136,  // 0: OS text, 128 bytes; 128: peak memory u64, little-endian
  CONFIG_KIND_GET = 1,
  CONFIG_KIND_GET_DEFAULT = 2,
  CONFIG_ARG_KIND = 0,
  CONFIG_ARG_LENGTH = 2,
  CONFIG_ARG_DATA = 3,
  SUPPORT_SERVICE_SLOTS = 25,
};

// Handlers of the support service's requests, by command id. The other handlers come with
// their components; an empty slot answers 3.
constexpr SVC_REQUEST_HANDLER kSupportServiceTable[SUPPORT_SERVICE_SLOTS] = {
    nullptr,
    PrvRpl_SYS_PING,
    PrvRpl_SYS_TRANSFER,
    PrvRpl_SYS_DIAGNOSTIC_ITEM,
    PrvRpl_SYS_DIAGNOSTIC_HEADER,
    PrvRpl_SYS_GET_GUID,
    PrvRpl_SYS_CONTROL,
    PrvRpl_SYS_CONFIG,
    PrvRpl_SYS_CONN,
    PrvRpl_SYS_GETSET_MSG_MASK,
    PrvRpl_SYS_AUTHENTICATE,
    PrvRpl_SYS_OPEN_FILE,
    PrvRpl_SYS_READ_FILE,
    PrvRpl_SYS_CLOSE_FILE,
    PrvRpl_SYS_OPEN_FILE_EX,
    PrvRpl_SYS_WRITE_FILE,
    PrvRpl_SYS_ALLOCATE_SHELL_CMD,
    PrvRpl_SYS_HAS_SHELL_CMD_COMPLETED,
    PrvRpl_SYS_KILL_SHELL_CMD,
    PrvRpl_SYS_RELEASE_SHELL_CMD,
    PrvRpl_SYS_GET_SHELL_CMD_RETURN_CODE,
    PrvRpl_SYS_DETACH_SHELL_CMD,
    PrvRpl_SYS_EXPORT_LOG,
    PrvRpl_SYS_RELEASE_LOG,
    PrvRpl_SYS_PROVE_NODE};

struct TrackedInstance {
  SVC_TAGGED_ITEM header;  // tagged with the instance's GUID
  SVC_HANDLE instance;
};

struct DriverManagerState {
  bool modulesStarted;
  std::atomic<bool> listReady;  // read by PrvKeepInstanceBehind on other threads
  SVC_TAGGED_LIST tracked;      // in allocation order
  std::atomic<SVC_HANDLE> handler;
};

constinit DriverManagerState g_drivers{};

constinit _tagSYSMOD g_supModule = {0,
                                    DRIVER_TYPE_SUPPORT,
                                    0,
                                    "sup",
                                    0,
                                    "$product$ Software Bus",
                                    "$copyright1$",
                                    "$copyright2$",
                                    PrvSupIoCommand,
                                    nullptr,
                                    nullptr,
                                    0,
                                    nullptr,
                                    nullptr};

constinit _tagSYSMOD g_unkModule = {0,
                                    DRIVER_TYPE_UNKNOWN,
                                    0,
                                    "unk",
                                    MODULE_FLAG_REENTRANT,
                                    "$product$ Unknown Driver",
                                    "$copyright1$",
                                    "$copyright2$",
                                    PrvUnkIoCommand,
                                    nullptr,
                                    nullptr,
                                    0,
                                    nullptr,
                                    nullptr};

_tagSVCGLOBALDATA& Global() {
  return *SvcGetGlobalDataEx();
}

uint32_t WriteConfiguration(SVC_VARIANT* arguments) {
  if (arguments == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t kind = arguments[CONFIG_ARG_KIND].value.u32;
  if (kind != CONFIG_KIND_GET && kind != CONFIG_KIND_GET_DEFAULT) return SVC_NOT_HANDLED;
  const SVC_VARIANT& data = arguments[CONFIG_ARG_DATA];
  if (data.type != SVC_VT_POINTER || data.value.pointer == nullptr) return SVC_BAD_ARGUMENT;
  // The record is written whole, so the caller's bytes must hold it: a request's records are
  // only as long as it says.
  if (arguments[CONFIG_ARG_LENGTH].value.u32 < CONFIG_RECORD_BYTES) return SVC_BAD_ARGUMENT;
  auto* record = static_cast<uint8_t*>(data.value.pointer);
  std::memset(record, 0, CONFIG_RECORD_BYTES);
  Utf8ncpy(reinterpret_cast<char*>(record), PrvGetOsIdentity()->osIssue, CONFIG_OS_TEXT_BYTES);
  PRV_MEMORY_STATISTICS statistics{};
  PrvGetMemoryStatistics(&statistics);
  PutU64(record + CONFIG_OS_TEXT_BYTES, statistics.peakBytesInUse);
  return SVC_OK;
}

uint32_t StartSupport(_tagSYSINS* instance) {
  SUP_IGNORE_STATUS(
      SvcUpdateConfigPage(instance, CONFIG_PAGE_KIND, CONFIG_PAGE_ID, CONFIG_RECORD_BYTES));
  uint32_t status = SvcRegisterService(instance, instance->name, SVC_SERVICE_SUPPORT, 0);
  if (status == SVC_OK) SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_RUNNING));
  return status;
}

// ---- Tracking ----

uint32_t LclTrackInstances(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (arguments == nullptr) return SVC_NOT_HANDLED;
  const SVC_GUID& guid = arguments[3].value.guid;
  if (eventId == SVC_EVENT_INSTANCE_ALLOCATED) {
    PrvLockListOrDie(&g_drivers.tracked.list);
    void* item = nullptr;
    if (SvcAddTaggedItemToLockedListEx(&g_drivers.tracked, &guid, kTrackedTag, &item) == SVC_OK) {
      static_cast<TrackedInstance*>(item)->instance = arguments[1].value.handle;
    }
    PrvUnlockListOrDie(&g_drivers.tracked.list);
  } else if (eventId == SVC_EVENT_INSTANCE_RELEASED) {
    SUP_IGNORE_STATUS(SvcRemoveTaggedItemFromList(&g_drivers.tracked, &guid));
  }
  return SVC_NOT_HANDLED;
}

// Once the handler is gone nothing changes the list, so it is walked without its lock.
template <typename Act>
void ForEachTracked(Act act) {
  for (SVC_LIST_ITEM* item = g_drivers.tracked.list.first; item != nullptr; item = item->next) {
    act(reinterpret_cast<TrackedInstance*>(item)->instance);
  }
}

uint32_t StartDriverManager(SVC_HANDLE profile) {
  uint32_t status =
      SvcInitializeTaggedList(LIST_KIND_LOCKED, sizeof(TrackedInstance), &g_drivers.tracked);
  if (status != SVC_OK) return status;
  g_drivers.listReady = true;
  SVC_HANDLE handler = 0;
  status = SvcAllocateEventHandler(&LclTrackInstances, kHandlerName, Global().supInstance, nullptr,
                                   &handler);
  if (status != SVC_OK) return status;
  g_drivers.handler.store(handler);
  // Beside a running node a second engine would open the node's catalog and devices; without
  // one the program is still only a client of the catalog server its profile names.
  if ((Global().startFlags.load() & SVC_START_APPLICATION) != 0) return SVC_OK;
  status = SvcLoadProfileInstances(0, profile, kOwnerName);
  if (status != SVC_OK) return status;
  return SvcAutodetectProfileInstances(0, profile, kOwnerName);
}

}  // namespace

// ---- Internal ----

_tagSYSMOD* PrvGetBuiltInModule(const char* shortName) {
  for (_tagSYSMOD* module : {&g_supModule, &g_unkModule}) {
    if (Utf8icmp(module->shortName, shortName) == 0) return module;
  }
  return nullptr;
}

uint32_t PrvSupIoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_START:
      return StartSupport(instance);
    case IOCMD_STOP:
      SUP_IGNORE_STATUS(SvcDeregisterService(instance));
      SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
      return SVC_OK;
    case IOCMD_CONFIGURATION:
      return WriteConfiguration(arguments);
    case SVC_IOCMD_SERVICE_REQUEST:
      return SvcDispatchService(instance, SUPPORT_SERVICE_SLOTS, kSupportServiceTable, arguments);
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t PrvUnkIoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  switch (command) {
    case IOCMD_START:
      SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_RUNNING));
      return SVC_OK;
    case IOCMD_STOP:
      SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t PrvKeepInstanceBehind(SVC_HANDLE anchor, SVC_HANDLE moved) {
  if (!g_drivers.listReady) return SVC_NOT_HANDLED;
  SVC_LIST& list = g_drivers.tracked.list;
  PrvLockListOrDie(&list);
  // The stop clears the handler under this lock before it walks the list without it.
  if (g_drivers.handler.load() == 0) {
    PrvUnlockListOrDie(&list);
    return SVC_NOT_HANDLED;
  }
  SVC_LIST_ITEM* early = nullptr;
  SVC_LIST_ITEM* anchorItem = nullptr;
  for (SVC_LIST_ITEM* item = list.first; item != nullptr && anchorItem == nullptr;
       item = item->next) {
    SVC_HANDLE instance = reinterpret_cast<TrackedInstance*>(item)->instance;
    if (instance == anchor) anchorItem = item;
    if (instance == moved && early == nullptr && anchorItem == nullptr) early = item;
  }
  uint32_t status = SVC_NOT_FOUND;
  if (early != nullptr && anchorItem != nullptr && early != anchorItem) {
    SUP_IGNORE_STATUS(SvcRemoveItemFromLockedList(&list, early));
    SUP_IGNORE_STATUS(SvcInsertItemInLockedList(&list, anchorItem, early));
    status = SVC_OK;
  }
  PrvUnlockListOrDie(&list);
  return status;
}

uint32_t PrvInitDriverManager(SVC_HANDLE profile) {
  uint32_t status = PrvInitModuleManager();
  if (status != SVC_OK) return status;
  g_drivers.modulesStarted = true;
  status = StartDriverManager(profile);
  if (status != SVC_OK) SUP_IGNORE_STATUS(PrvDeinitDriverManager());
  return status;
}

uint32_t PrvDeinitDriverManager(void) {
  SUP_IGNORE_STATUS(SvcRaiseEvent(SVC_EVENT_DRIVER_MANAGER_STOP, nullptr));
  SVC_HANDLE handler = 0;
  if (g_drivers.listReady) {
    PrvLockListOrDie(&g_drivers.tracked.list);
    handler = g_drivers.handler.exchange(0);
    PrvUnlockListOrDie(&g_drivers.tracked.list);
  }
  if (handler != 0) SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
  if (g_drivers.listReady) {
    ForEachTracked([](SVC_HANDLE instance) { SUP_IGNORE_STATUS(SvcStopInstance(instance)); });
    ForEachTracked([](SVC_HANDLE instance) { SUP_IGNORE_STATUS(SvcReleaseInstance(instance)); });
    SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(&g_drivers.tracked));
    g_drivers.listReady = false;
  }
  if (g_drivers.modulesStarted) SUP_IGNORE_STATUS(PrvDeinitModuleManager());
  g_drivers.modulesStarted = false;
  return SVC_OK;
}
