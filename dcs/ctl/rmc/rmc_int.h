// Internals of the removable-device controller "rmc": the device entries of its list, the
// controller record behind the instance and the entry points of its rescan, kept apart from
// the library's load entries so that a test program can register the descriptor itself.
//
// Locks: the controller's `lock` guards the running flag and the entry list; rescans and the
// stop hold it for their whole run, so they never overlap. The removable disk driver's
// instances never call back into the controller, so their starts and stops run under it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "drvframe.h"
#include "sup/instance.h"

enum : uint32_t {
  RMC_MESSAGE_GROUP = 102,
  RMC_TRACE = 329,
  RMC_TEXT_BYTES = 4096,
  RMC_VENDOR_BYTES = 16,
  RMC_PRODUCT_BYTES = 32,
  RMC_REVISION_BYTES = 8,
  RMC_SERIAL_BYTES = 256,
  RMC_SID_BYTES = 256,
  RMC_IOCMD_RESCAN = 0x3000001,
  RMC_IOCMD_OPEN = 0x4000000,
  RMC_IOCMD_CLOSE = 0x4000001,
  // Windows' drive types and storage bus types the controller tells apart.
  RMC_DRIVE_REMOVABLE = 2,
  RMC_DRIVE_FIXED = 3,
  RMC_DRIVE_REMOTE = 4,
  RMC_BUS_1394 = 4,
  RMC_BUS_USB = 7,
  RMC_NO_DISK = 0xFFFFFFFF,
};

// One volume the controller knows.
struct RMC_ENTRY {
  uint32_t present;  // seen by the current rescan and usable
  uint32_t started;  // an instance of the removable disk driver runs for it
  SVC_HANDLE instance;
  char volumeName[RMC_TEXT_BYTES];  // the key: the volume's Windows name
  uint32_t diskIndex;
  int32_t partIndex;  // 0 for every local volume: nothing reads a partition number for it
  uint32_t driveType;
  uint32_t hasCartridge;
  char commandLine[RMC_TEXT_BYTES];
  char instanceName[RMC_TEXT_BYTES];
  char usablePath[RMC_TEXT_BYTES];
  char startedPath[RMC_TEXT_BYTES];
  char vendor[RMC_VENDOR_BYTES];
  char product[RMC_PRODUCT_BYTES];
  char revision[RMC_REVISION_BYTES];
  char serial[RMC_SERIAL_BYTES];
  uint32_t busType;
};

struct RMC_CONTROLLER {
  SVC_HANDLE self;
  char name[INSTANCE_NAME_BYTES];
  uint32_t localVolumes;   // always 1 after the start
  uint32_t remoteDevices;  // setting "remoteDevices", read at every rescan
  std::mutex lock;
  bool running = false;
  std::list<std::unique_ptr<RMC_ENTRY>> entries;
};

DRV_MODULE* PrvRmcModule();
uint32_t PrvRmcIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);

// The rescan: `reenumerate` 1 asks Plug and Play to enumerate again first. 38 once the
// controller stopped.
uint32_t PrvRmcRescan(RMC_CONTROLLER* controller, uint32_t reenumerate);
// Stops every entry's instance and frees the entries (the controller's stop).
void PrvRmcStopAll(RMC_CONTROLLER* controller);
// The instance name of an entry into `size` bytes; 36 when none can be built.
uint32_t PrvRmcInstanceName(const RMC_ENTRY& entry, uint32_t size, char* name);
