// What the registration table lends the rest of the engine while it runs: its entries as
// driver control, configuration, the machine manager and the menus read them, and the drive
// handlers' readiness checks; and what registration calls out to, driver control and object
// configuration. Installed when the registration manager has started, removed before it stops.
#include <cstring>

#include "dbsxdrive_int.h"
#include "dbsxdrvctl_int.h"
#include "dbsxelem_int.h"
#include "dbsxreg_int.h"
#include "dbsxregcall_int.h"
#include "dbsxregwire_int.h"
#include "dtb/class.h"
#include "dtb/status.h"
#include "sup/handle.h"
#include "sup/status.h"

namespace {

bool IsValid(const SVC_GUID& id) {
  return id.data[0] != 0 || id.data[1] != 0 || id.data[2] != 0 || id.data[3] != 0;
}

uint32_t FactsOf(SVC_HANDLE handle, DTB_REG_FACTS* facts) {
  DTB_REG_ENTRY* entry = nullptr;
  const uint32_t status = PrvRegGetPointerEx(nullptr, 0, handle, &entry);
  if (status != SVC_OK) return status;
  *facts = DTB_REG_FACTS{};
  facts->entry = handle;
  facts->node = entry->node;
  facts->objectId = entry->objectId;
  // A machine's entry has no host above it: it is its own machine.
  facts->machineId = IsValid(entry->hostObjectId) ? entry->hostObjectId : entry->objectId;
  facts->instance = entry->instance;
  facts->classId = entry->classId;
  facts->serviceId = entry->serviceId;
  facts->flags = entry->flags;
  facts->address = entry->address;
  SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
  return SVC_OK;
}

uint32_t FindByObjectId(const SVC_GUID* objectId, DTB_REG_FACTS* facts)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_HANDLE handle = 0;
  const uint32_t status = PrvRegFindByObjectId(objectId, &handle);
  return status != SVC_OK ? status : FactsOf(handle, facts);
}

uint32_t FindByNodeAndInstance(const SVC_GUID* node, SVC_HANDLE instance, DTB_REG_FACTS* facts)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_HANDLE handle = 0;
  const uint32_t status = PrvRegFindByNodeAndInstanceId(node, instance, &handle);
  return status != SVC_OK ? status : FactsOf(handle, facts);
}

uint32_t Next(SVC_HANDLE after, DTB_REG_FACTS* facts) {
  SVC_HANDLE next = after;
  while (SvcGetNextHandle(HANDLE_TYPE_REGISTERED_OBJECT, &next) == SVC_OK) {
    // An entry released between the two calls is passed over.
    if (FactsOf(next, facts) == SVC_OK) return SVC_OK;
  }
  return SVC_NOT_FOUND;
}

// A machine that is dropped loses its entries one by one; nothing is held across the pass.
uint32_t BeginDrop(const SVC_GUID*) {
  return SVC_OK;
}
uint32_t Deregister(const SVC_GUID* objectId) SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsDeregisterObjectByObjectId(0, objectId);
}
uint32_t EndDrop(const SVC_GUID*) {
  return SVC_OK;
}

constexpr DTB_REGISTRATION_CALLS kRegistrationCalls = {
    FindByObjectId, FindByNodeAndInstance, Next, BeginDrop, Deregister, EndDrop,
};

uint32_t Configure(const _tagDTBRQU*, const SVC_GUID* objectId, uint32_t takeFromDriver)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return PrvConfigureObject(0, takeFromDriver, objectId);
}

constexpr DTB_DRIVER_CALLS kDriverCalls = {
    Configure, LclStartDriver, LclStopDriver, LclReregisterDriver, LclUnloadDriver,
};

uint32_t CheckDevice(const SVC_GUID* driveId, bool ready) SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_REG_ENTRY* entry = nullptr;
  const uint32_t status = PrvRegGetPointerByObjectIdEx(nullptr, 0, driveId, &entry);
  if (status != SVC_OK) return status;
  const bool active = (entry->flags & DTB_REG_ACTIVE) != 0;
  SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
  return ready && !active ? uint32_t{DTB_STATUS_DEVICE_NOT_READY} : uint32_t{SVC_OK};
}

// Allocation and release clear the word the driver reports its device use in.
constexpr uint32_t kDeviceUseWord = 16;

uint32_t ClearDeviceUse(const SVC_GUID* driveId) SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_REG_ENTRY* entry = nullptr;
  const uint32_t status = PrvRegGetPointerByObjectIdEx(nullptr, 0, driveId, &entry);
  if (status != SVC_OK) return status;
  entry->words[kDeviceUseWord] = 0;
  return PrvRegPutPointerEx(nullptr, 0, &entry);
}

// A drive's part in its loader: the loader's entry, found by the instance the drive's class data
// names, gives the loader's object and readiness.
uint32_t DeviceFacts(const SVC_GUID* driveId, DTB_DEVICE_FACTS* facts)
    SUP_REQUIRES(PrvDatabaseLock()) {
  *facts = DTB_DEVICE_FACTS{};
  DTB_REG_ENTRY* entry = nullptr;
  uint32_t status = PrvRegGetPointerByObjectIdEx(nullptr, 0, driveId, &entry);
  if (status != SVC_OK) return status;
  facts->classId = entry->classId;
  facts->ready = (entry->flags & DTB_REG_ACTIVE) != 0 ? 1 : 0;
  facts->loaderInstance = entry->words[DTB_REG_WORD_LOADER_INSTANCE];
  facts->driveIndex = entry->words[DTB_REG_WORD_DRIVE_INDEX];
  facts->classInfo = entry->deviceClassInfo;
  SVC_HANDLE loader = 0;
  if (facts->loaderInstance != 0 && PrvRegFindLoaderOfDrive(entry, &loader) == SVC_OK) {
    DTB_REG_ENTRY* loaderEntry = nullptr;
    if (PrvRegGetPointerEx(nullptr, 0, loader, &loaderEntry) == SVC_OK) {
      facts->hasLoader = 1;
      facts->loaderReady = (loaderEntry->flags & DTB_REG_ACTIVE) != 0 ? 1 : 0;
      facts->loaderId = loaderEntry->objectId;
      SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &loaderEntry));
    }
  }
  SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
  return SVC_OK;
}

constexpr DTB_DEVICE_REGISTRY kDeviceRegistry = {CheckDevice, ClearDeviceUse, DeviceFacts};

// A loader's drive is the drive entry of the loader's node that names the loader's instance
// and the drive's index in its class data.

uint32_t LoaderDrive(const SVC_GUID* node, uint32_t loaderInstance, uint32_t index,
                     SVC_GUID* driveId) {
  for (SVC_HANDLE next = 0; SvcGetNextHandle(HANDLE_TYPE_REGISTERED_OBJECT, &next) == SVC_OK;) {
    DTB_REG_ENTRY* entry = nullptr;
    if (PrvRegGetPointerEx(nullptr, 0, next, &entry) != SVC_OK) continue;
    const bool match = std::memcmp(&entry->node, node, sizeof *node) == 0 &&
                       entry->words[DTB_REG_WORD_LOADER_INSTANCE] == loaderInstance &&
                       entry->words[DTB_REG_WORD_DRIVE_INDEX] == index &&
                       IsValid(entry->objectId) && entry->classId != CNT_PUR_ELEMENT_LDR;
    if (match) *driveId = entry->objectId;
    SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
    if (match) return SVC_OK;
  }
  return DTB_STATUS_NO_DRIVE_AT_ELEMENT;
}

}  // namespace

void PrvRegInstallCalls(bool install) {
  PrvSetLoaderDriveLookup(install ? LoaderDrive : nullptr);
  PrvSetRegistrationCalls(install ? &kRegistrationCalls : nullptr);
  PrvSetDriverCalls(install ? &kDriverCalls : nullptr);
  PrvSetDeviceRegistry(install ? &kDeviceRegistry : nullptr);
}
