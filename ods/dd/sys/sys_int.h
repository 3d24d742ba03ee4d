// The system-state agent "sys" (krwinsys.dll): the machine's system-state container (class
// 1808), whose scan is handed to the agents of the system-state components in a fixed order,
// and the coordinator's state (sysdtc.h) kept with the container at a backup and used at a
// restore to reset the coordinator's log.
//
// The container's scan keeps its place in the last 8 bytes of the scan record's scratch (the
// table index, then the command to send next); the component agent being asked keeps its own in
// the bytes before them, which are cleared before each component's first command.
#pragma once

#include <cstdint>

#include "frame.h"
#include "ods/classdrv.h"
#include "sysdtc.h"

namespace sys {

enum : uint32_t {
  kClassMachine = 1027,
  kClassSystemState = 1808,
  kMessageGroup = 66,
  kMessageContainerName = 0x420001,
  kContainerFlags = 32,
  kNameSpace = 5,
  kScanIndexAt = ODS_SCAN_SCRATCH_BYTES - 8,
  kScanCommandAt = ODS_SCAN_SCRATCH_BYTES - 4,
  kValue45 = 16,
  kValue44 = 15000,
  kRestartNeeded = 0x4,
  // The versions of Windows the agent serves, as the support library counts them.
  kVersionLow = 0x400,
  kVersionHigh = 0x520,
  kVersionNoContainer = 0x502,
  kTraceSys = 217,
  kTraceCritical = 1952,
  kStatusNoMore = 2,
  kStatusBadClass = 3000,
  kStatusAccessDenied = 3024,
  kStatusEndOfObject = 3085,
  // How long the coordinator's program may take to reset its log.
  kResetWaitMs = 60000,
};

// The scans of the machine (the container itself) and of the container (its components).
[[nodiscard]] uint32_t ScanBegin(uint32_t container, ODS_SCAN_HEAD* scan);
[[nodiscard]] uint32_t ScanNext(uint32_t container, ODS_SCAN_HEAD* scan);
[[nodiscard]] uint32_t ScanEnd(uint32_t container, ODS_SCAN_HEAD* scan);

// The container's open: at a backup the coordinator's state is stored with it (only where the
// service is installed and its log exists), at a restore outside disaster-recovery mode the
// stored state resets the log of a coordinator that is installed, stopped and without a log:
// its program runs with "-resetlog" as its one argument, and a restart finishes the restore.
[[nodiscard]] uint32_t OpenContainer(_tagODSOBJECT* object);
// The coordinator's state as this machine has it now; for a backup the gathering stops (with
// success) where the service is not installed or has no log.
[[nodiscard]] uint32_t GatherMsdtc(bool forBackup, SYS_MSDTC_STATE* state);

}  // namespace sys

AGENT_MODULE* PrvSysModule();
