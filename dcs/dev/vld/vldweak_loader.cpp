// Stand-ins for the loader base class's calls, used until the device controller carries its
// own: the least each call must do for a virtual library to start, bind and run its drives.
#include <cstring>

#include "sup/pathmap.h"
#include "sup/status.h"
#include "dcs/devclass.h"
#include "vldcmd.h"
#include "vldfmt.h"

namespace {
constexpr uint32_t kDefaultDrives = 1;
constexpr uint32_t kDefaultSlots = 25;
constexpr uint32_t kDefaultDelay = 15;
constexpr uint32_t kDefaultFlags = 0x20;
constexpr uint32_t kDefaultClusters = 100;
constexpr uint32_t kDefaultMinimumFree = 2048;
}  // namespace

__attribute__((weak)) uint32_t DcsClsLoaderClassIoCommand(_tagSYSINS* instance, uint32_t code,
                                                          SVC_VARIANT* arguments) {
  return DcsClsGenericClassIoCommand(instance, code, arguments);
}

__attribute__((weak)) uint32_t DcsClsVldGetDefaultConfig(const char* instanceName, uint8_t* page) {
  if (instanceName == nullptr || page == nullptr) return SVC_BAD_ARGUMENT;
  VLD_CONFIG config{};
  config.drives = kDefaultDrives;
  config.slots = kDefaultSlots;
  config.archiveDelay = kDefaultDelay;
  config.flags = kDefaultFlags;
  config.libraryId = VldDefaultLibraryId();
  config.clusters[0] = kDefaultClusters;
  config.minimumFree[0] = kDefaultMinimumFree;
  config.defaultMinimumFree = kDefaultMinimumFree;
  char path[SVC_PATH_BYTES] = {};
  const uint32_t status = SvcGetPathName(PATH_MAP_VIRTUAL_DEVICES, instanceName, sizeof path, path);
  if (status != SVC_OK) return status;
  config.folders[0] = path;
  VldPutConfig(config, page);
  return SVC_OK;
}

__attribute__((weak)) uint32_t DcsClsScheduleLoaderReinit(_tagDCSLDR*) {
  return SVC_OK;
}

__attribute__((weak)) uint32_t DcsClsLdrReleaseLoaderEventManager(_tagDCSLDR*) {
  return SVC_OK;
}

__attribute__((weak)) uint32_t DcsClsBindLoaderToDevice(_tagDCSLDR*, SVC_HANDLE drive, uint32_t) {
  SVC_VARIANT none[1] = {};
  const uint32_t status = SvcCallDriverByHandle(drive, DCS_IOCMD_LOADER_BOUND, none);
  return status == SVC_NOT_HANDLED ? uint32_t{SVC_OK} : status;
}

__attribute__((weak)) uint32_t DcsClsUnbindLoaderFromDevice(_tagDCSLDR*, SVC_HANDLE drive) {
  SVC_VARIANT none[1] = {};
  const uint32_t status = SvcCallDriverByHandle(drive, DCS_IOCMD_LOADER_UNBOUND, none);
  return status == SVC_NOT_HANDLED ? uint32_t{SVC_OK} : status;
}
