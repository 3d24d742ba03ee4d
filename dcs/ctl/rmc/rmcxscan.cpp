// The removable-device controller's rescan: the Windows volumes walked into the entry list,
// each kept when it is removable (or a fixed volume on a USB or IEEE 1394 disk), checked
// against the device profile's cartridge devices, then (when enabled) the drive letters
// connected to network shares, and reconciled: an entry gone is stopped and
// freed, a present one started with its command line, again when its usable path changed.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "dcs/driver.h"
#include "devtext.h"
#include "rmc_int.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/osdwindevice.h"
#include "sup/osdwindisk.h"
#include "sup/osdwinfile.h"
#include "sup/osdwinproc.h"
#include "sup/osdwinsetup.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "w32sim/registry.h"

namespace {

constexpr uint32_t kDeviceProfileName = 0x280029;  // the device profile's file name
constexpr char kCartridgeSection[] = "Cartridge Devices";
constexpr char kDriverModule[] = "rmd";
constexpr char kRemoteDevicesKey[] = "remoteDevices";
constexpr char kNetworkKey[] = "Network";
constexpr char kRemotePathValue[] = "RemotePath";
constexpr char kCommandLine[] =
    "-bind='%s' -diskIndex='%lu' -partIndex='%ld' -volumePath='%s' -usablePath='%s' "
    "-hasRemovableCartridge='%s' -scsiProduct='%s' -scsiVendor='%s' -scsiRevision='%s'";

RMC_ENTRY* FindOrAdd(RMC_CONTROLLER* controller, const char* volume) {
  for (const auto& entry : controller->entries) {
    if (std::strcmp(entry->volumeName, volume) == 0) return entry.get();
  }
  std::unique_ptr<RMC_ENTRY> entry(new (std::nothrow) RMC_ENTRY{});
  if (entry == nullptr) return nullptr;
  std::snprintf(entry->volumeName, sizeof entry->volumeName, "%s", volume);
  RMC_ENTRY* added = entry.get();
  try {
    controller->entries.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return added;
}

// The device's inquiry texts and bus type, asked of the disk the volume lies on.
uint32_t ReadDevice(RMC_ENTRY* entry) {
  uint32_t status = SvcExtGetVolumeInfo(entry->volumeName, &entry->diskIndex, &entry->driveType,
                                        sizeof entry->usablePath, entry->usablePath);
  if (status != SVC_OK) return status;
  char disk[64];
  std::snprintf(disk, sizeof disk, "\\\\.\\PhysicalDrive%lu",
                static_cast<unsigned long>(entry->diskIndex));
  status =
      SvcExtScsiGetInquiryInfo(disk, sizeof entry->vendor, entry->vendor, sizeof entry->product,
                               entry->product, sizeof entry->revision, entry->revision,
                               sizeof entry->serial, entry->serial, &entry->busType);
  if (status != SVC_OK) return status;
  DrvCleanDeviceText(entry->vendor);
  DrvCleanDeviceText(entry->product);
  DrvCleanDeviceText(entry->revision);
  if (DrvSerialIsSafe(entry->serial) == 0) {
    Msg(RMC_TRACE, "Rmc: Serial number of device %s dropped", entry->volumeName);
    entry->serial[0] = 0;
  }
  return SVC_OK;
}

// Removable volumes, and fixed ones on a USB or IEEE 1394 disk, which count as removable.
bool Removable(RMC_ENTRY* entry) {
  if (entry->driveType == RMC_DRIVE_REMOVABLE) return true;
  if (entry->driveType == RMC_DRIVE_FIXED &&
      (entry->busType == RMC_BUS_USB || entry->busType == RMC_BUS_1394)) {
    entry->driveType = RMC_DRIVE_REMOVABLE;
    return true;
  }
  return false;
}

std::string DeviceKey(const RMC_ENTRY& entry) {
  std::string key = std::string(entry.vendor) + " " + entry.product;
  const size_t first = key.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return key.substr(first, key.find_last_not_of(' ') - first + 1);
}

// Whether the device profile lists the device's vendor and product as a cartridge device.
uint32_t CheckCartridge(RMC_ENTRY* entry) {
  entry->hasCartridge = 0;
  const std::string key = DeviceKey(*entry);
  if (key.empty()) return SVC_BAD_ARGUMENT;
  const char* name = SvcGetMessagePtr(kDeviceProfileName);
  if (name == nullptr || *name == 0) return SVC_NOT_FOUND;
  SVC_HANDLE profile = 0;
  uint32_t status = SvcCreateProfile(PATH_MAP_CONFIG, name, nullptr, &profile);
  if (status != SVC_OK) return status;
  char listed[RMC_TEXT_BYTES];
  uint32_t line = 0;
  status = SvcFindFirstProfileKeyInSection(profile, kCartridgeSection, sizeof listed, listed, 0,
                                           nullptr, &line);
  const bool empty = status != SVC_OK;
  while (status == SVC_OK && key != listed) {
    status = SvcFindNextProfileKeyInSection(profile, sizeof listed, listed, 0, nullptr, &line);
  }
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  if (status == SVC_OK) {
    entry->hasCartridge = 1;
    Msg(RMC_TRACE, "Rmc: Device %s is categorized as having a cartridge", key.c_str());
  } else if (!empty) {
    Msg(RMC_TRACE, "Rmc: Device %s is not categorized as having a cartridge", key.c_str());
  }
  return SVC_OK;
}

void ExamineVolume(RMC_CONTROLLER* controller, const char* volume) {
  Msg(RMC_TRACE, "Rmc: Enumerated volume %s", volume);
  RMC_ENTRY* entry = FindOrAdd(controller, volume);
  if (entry == nullptr) {
    Msg(RMC_TRACE, "Rmc: Failed to add a device to the list %s %e", volume, SVC_NO_MEMORY);
    return;
  }
  entry->present = 1;
  entry->partIndex = 0;
  if (const uint32_t status = ReadDevice(entry)) {
    Msg(RMC_TRACE, "Rmc: Failed to get device info %s %e", volume, status);
    entry->present = 0;
    return;
  }
  if (!Removable(entry)) {
    entry->present = 0;
    return;
  }
  // A device whose check fails is taken as one without a cartridge; the volumes after it
  // are still examined.
  if (const uint32_t status = CheckCartridge(entry)) {
    Msg(RMC_TRACE, "Rmc: Failed to check for cartridge %s %e", volume, status);
  }
}

uint32_t WalkLocalVolumes(RMC_CONTROLLER* controller) {
  char name[RMC_TEXT_BYTES];
  SVC_FILE_HANDLE search = SVC_INVALID_FILE_HANDLE;
  uint32_t status = SvcExtFindFirstVolume(sizeof name, name, &search);
  if (status == SVC_NOT_FOUND) return SVC_OK;
  if (status != SVC_OK) {
    Msg(RMC_TRACE, "Rmc: Failed to find first volume %e", status);
    return status;
  }
  while (status == SVC_OK) {
    ExamineVolume(controller, name);
    status = SvcExtFindNextVolume(search, sizeof name, name);
  }
  SUP_IGNORE_STATUS(SvcExtFindVolumeClose(search));
  return status == SVC_NOT_FOUND ? SVC_OK : status;
}

// An entry for a network share, keyed by it and usable under it.
void AddShare(RMC_CONTROLLER* controller, const char* share) {
  RMC_ENTRY* entry = FindOrAdd(controller, share);
  if (entry == nullptr) {
    Msg(RMC_TRACE, "Rmc: Failed to add a device to the list %s %e", share, SVC_NO_MEMORY);
    return;
  }
  std::snprintf(entry->usablePath, sizeof entry->usablePath, "%s", share);
  entry->diskIndex = RMC_NO_DISK;
  entry->partIndex = -1;
  entry->driveType = RMC_DRIVE_REMOTE;
  entry->present = 1;
}

// The process user's persistent drive mappings: one subkey per mapped drive beneath the
// user's "Network" key, each naming its share in "RemotePath".
void WalkPersistentMappings(RMC_CONTROLLER* controller) {
  char sid[RMC_SID_BYTES];
  if (SvcExtGetCurrentProcessUserSID(sizeof sid, sid) != SVC_OK) return;
  const std::string path = std::string(sid) + "\\" + kNetworkKey;
  SVC_HKEY network = nullptr;
  if (SvcExtRegOpenKey(RMC_TRACE, HKEY_USERS, path.c_str(), KEY_READ, &network) != SVC_OK) return;
  char name[RMC_TEXT_BYTES];
  for (uint32_t i = 0; SvcExtRegEnumKey(RMC_TRACE, network, i, sizeof name, name) == SVC_OK; ++i) {
    SVC_HKEY mapping = nullptr;
    if (SvcExtRegOpenKey(RMC_TRACE, network, name, KEY_READ, &mapping) != SVC_OK) continue;
    char share[RMC_TEXT_BYTES];
    if (SvcExtRegGetValueString(RMC_TRACE, mapping, kRemotePathValue, sizeof share, share) ==
            SVC_OK &&
        share[0] != 0) {
      AddShare(controller, share);
    }
    SUP_IGNORE_STATUS(SvcExtRegCloseKey(RMC_TRACE, mapping));
  }
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(RMC_TRACE, network));
}

// The drive letters connected to network shares.
void WalkNetworkDrives(RMC_CONTROLLER* controller) {
  WalkPersistentMappings(controller);
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    char root[4];
    std::snprintf(root, sizeof root, "%c:\\", letter);
    if (SvcExtGetDriveType(root) != RMC_DRIVE_REMOTE) continue;
    char share[RMC_TEXT_BYTES];
    if (SvcExtWNetGetUniversalName(root, sizeof share, share) == SVC_OK)
      AddShare(controller, share);
  }
}

void StopEntry(RMC_ENTRY* entry) {
  if (entry->started == 0) return;
  Msg(RMC_TRACE, "Rmc: Stopping device %s %s %s", entry->instanceName, entry->volumeName,
      entry->usablePath);
  SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(entry->instance));
  entry->instance = 0;
  entry->started = 0;
}

bool HoldsQuote(const char* text) {
  return std::strpbrk(text, "'\"") != nullptr;
}

void StartEntry(RMC_CONTROLLER* controller, RMC_ENTRY* entry, SVC_HANDLE profile) {
  if (entry->started != 0) {
    if (std::strcmp(entry->usablePath, entry->startedPath) == 0) return;
    StopEntry(entry);
  }
  // The paths stand in quotes on the command line: one holding a quote could end its value
  // and carry options of its own.
  if (HoldsQuote(entry->volumeName) || HoldsQuote(entry->usablePath)) {
    Msg(RMC_TRACE, "Rmc: Device %s not started: its path holds a quote", entry->volumeName);
    return;
  }
  const int length = std::snprintf(entry->commandLine, sizeof entry->commandLine, kCommandLine,
                                   controller->name, static_cast<unsigned long>(entry->diskIndex),
                                   static_cast<long>(entry->partIndex), entry->volumeName,
                                   entry->usablePath, entry->hasCartridge != 0 ? "Yes" : "No",
                                   entry->product, entry->vendor, entry->revision);
  if (length < 0 || static_cast<size_t>(length) >= sizeof entry->commandLine) return;
  if (SvcPutCommandLineInProfile(profile, entry->commandLine) != SVC_OK) return;
  if (PrvRmcInstanceName(*entry, sizeof entry->instanceName, entry->instanceName) != SVC_OK) {
    return;
  }
  Msg(RMC_TRACE, "Rmc: Starting device %s", entry->instanceName);
  Msg(RMC_TRACE, "Rmc:    With command line: %s", entry->commandLine);
  SVC_HANDLE instance = 0;
  SUP_IGNORE_STATUS(SvcAllocateAndStartInstance(profile, controller->self, DCS_CLASS_PHY_REMOVABLE,
                                                kDriverModule, entry->instanceName, &instance));
  if (instance == 0) return;
  entry->instance = instance;
  entry->started = 1;
  std::snprintf(entry->startedPath, sizeof entry->startedPath, "%s", entry->usablePath);
}

// Absent entries are stopped and freed, present ones started (lock held).
void Reconcile(RMC_CONTROLLER* controller, SVC_HANDLE profile) {
  for (auto it = controller->entries.begin(); it != controller->entries.end();) {
    RMC_ENTRY* entry = it->get();
    if (entry->present == 0) {
      StopEntry(entry);
      it = controller->entries.erase(it);
      continue;
    }
    StartEntry(controller, entry, profile);
    ++it;
  }
}

}  // namespace

uint32_t PrvRmcInstanceName(const RMC_ENTRY& entry, uint32_t size, char* name) {
  int length = -1;
  if (entry.vendor[0] != 0 && entry.product[0] != 0) {
    length = std::snprintf(name, size, "%s %s (%s)", entry.vendor, entry.product, entry.usablePath);
  } else if (entry.vendor[0] != 0 || entry.product[0] != 0) {
    length = std::snprintf(name, size, "%s (%s)",
                           entry.vendor[0] != 0 ? entry.vendor : entry.product, entry.usablePath);
  } else if (entry.driveType == RMC_DRIVE_REMOVABLE) {
    length = std::snprintf(name, size, "Removable Device (%s)", entry.usablePath);
  } else if (entry.driveType == RMC_DRIVE_REMOTE) {
    length = std::snprintf(name, size, "Remote Device (%s)", entry.usablePath);
  }
  if (length < 0 || static_cast<uint32_t>(length) >= size) {
    if (size > 0) name[0] = 0;
    return SVC_BAD_ARGUMENT;
  }
  return SVC_OK;
}

uint32_t PrvRmcRescan(RMC_CONTROLLER* controller, uint32_t reenumerate) {
  if (reenumerate == 1) SUP_IGNORE_STATUS(SvcExtRescanForDevices());
  std::lock_guard<std::mutex> hold(controller->lock);
  if (!controller->running) return SVC_NOT_RUNNING;
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(SvcGetProfileYesNo(profile, controller->name, kRemoteDevicesKey,
                                       controller->remoteDevices, &controller->remoteDevices));
  for (const auto& entry : controller->entries) entry->present = 0;
  status = WalkLocalVolumes(controller);
  if (status == SVC_OK && controller->remoteDevices != 0) WalkNetworkDrives(controller);
  // A failed enumeration sees no volume: the instances stay until a rescan that sees them.
  if (status == SVC_OK) Reconcile(controller, profile);
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  return status;
}

void PrvRmcStopAll(RMC_CONTROLLER* controller) {
  std::lock_guard<std::mutex> hold(controller->lock);
  controller->running = false;
  for (const auto& entry : controller->entries) entry->present = 0;
  Reconcile(controller, 0);
}
