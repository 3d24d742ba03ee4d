// The system-state agent's module (sys_int.h): its descriptor and I/O handler, the probe, and
// the scans of the machine and of the container, which hand the container's listing to the
// component agents in the table's order.
#include <cstring>

#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "sys_int.h"
#include "utl.h"

namespace {

using namespace sys;

// The component classes in the order the container lists them.
constexpr uint32_t kComponents[] = {1816, 1824, 1844, 1864, 1860, 1832, 1836,
                                    1812, 1820, 1840, 1828, 1848, 1856, 1852};
constexpr uint32_t kComponentCount = sizeof kComponents / sizeof kComponents[0];
constexpr char16_t kBackupPrivilege[] = u"SeBackupPrivilege";
constexpr uint32_t kPrivilegeEnabled = 2;

uint32_t Probe() {
  if (UtlIsNtFamily() == 0) return SVC_OK;
  return UtlIsOsVersionBetween(kVersionLow, kVersionHigh) != 0 ? uint32_t{SVC_OK}
                                                               : AGENT_STATUS_NOT_APPLICABLE;
}

// The container as the machine's child; none from Windows Server 2003 on.
uint32_t MachineEntry(ODS_SCAN_HEAD* scan) {
  if (SvcGetOSVersion() >= kVersionNoContainer) return kStatusNoMore;
  std::memset(&scan->current, 0, sizeof scan->current);
  scan->current.classId = kClassSystemState;
  scan->current.flags = kContainerFlags;
  scan->current.nameSpace = kNameSpace;
  std::strncpy(scan->current.name, SvcGetMessagePtr(kMessageContainerName),
               sizeof scan->current.name - 1);
  return SVC_OK;
}

uint32_t Index(const ODS_SCAN_HEAD* scan) {
  return bytes::GetU32(scan->scratch + kScanIndexAt);
}

uint32_t Pending(const ODS_SCAN_HEAD* scan) {
  return bytes::GetU32(scan->scratch + kScanCommandAt);
}

// The next component, its scratch cleared, to be begun.
void MoveTo(ODS_SCAN_HEAD* scan, uint32_t index) {
  std::memset(scan->scratch, 0, kScanIndexAt);
  bytes::PutU32(scan->scratch + kScanIndexAt, index);
  bytes::PutU32(scan->scratch + kScanCommandAt, IOCMD_ODS_SCAN_BEGIN);
}

uint32_t SendTo(uint32_t classId, uint32_t command, ODS_SCAN_HEAD* scan, bool* loaded) {
  _tagSYSINS* driver = nullptr;
  *loaded = OdsClsGetClassEx(scan, 0, classId, &driver) == SVC_OK;
  if (!*loaded) {
    Msg(kTraceSys, "Sys: Failed to load class (%ld) classid:%08X", static_cast<long>(classId),
        classId);
    return kStatusNoMore;
  }
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = kClassSystemState;
  arguments[1].type = SVC_VT_POINTER;
  arguments[1].value.pointer = scan;
  uint32_t status = SvcCallDriver(driver, command, arguments);
  bool closed = false;
  if (command == IOCMD_ODS_SCAN_BEGIN && status == SVC_OK) {
    bytes::PutU32(scan->scratch + kScanCommandAt, IOCMD_ODS_SCAN_NEXT);
  } else if (command == IOCMD_ODS_SCAN_NEXT && status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcCallDriver(driver, IOCMD_ODS_SCAN_END, arguments));
    closed = true;
  }
  SUP_IGNORE_STATUS(OdsClsPutClassEx(scan, 0, classId, &driver));
  // A component whose listing closed has given all it had.
  return closed ? kStatusNoMore : status;
}

// One child of the container from the component agents: 0 delivers it, 2 ends the listing, any
// other status of a component ends it with that status.
uint32_t Forward(ODS_SCAN_HEAD* scan) {
  if (SvcGetOSVersion() >= kVersionNoContainer) return kStatusNoMore;
  if (SvcExtAdjustPrivilege(kBackupPrivilege, kPrivilegeEnabled) != SVC_OK) return kStatusNoMore;
  for (;;) {
    const uint32_t index = Index(scan);
    if (index >= kComponentCount) return kStatusNoMore;
    bool loaded = false;
    const uint32_t status = SendTo(kComponents[index], Pending(scan), scan, &loaded);
    if (status == SVC_OK) return SVC_OK;
    if (status != kStatusNoMore) {
      Msg(kTraceCritical, "Sys: Scan of class %ld failed, ccode:%ld",
          static_cast<long>(kComponents[index]), static_cast<long>(status));
      return status;
    }
    MoveTo(scan, index + 1);
  }
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_CONFIGURATION:
      return SVC_OK;
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
    case IOCMD_ODS_SCAN_END: {
      if (arguments == nullptr || arguments[1].type != SVC_VT_POINTER ||
          arguments[1].value.pointer == nullptr) {
        return SVC_BAD_ARGUMENT;
      }
      const uint32_t container = arguments[0].value.u32;
      auto* scan = static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer);
      if (command == IOCMD_ODS_SCAN_BEGIN) return ScanBegin(container, scan);
      if (command == IOCMD_ODS_SCAN_NEXT) return ScanNext(container, scan);
      return ScanEnd(container, scan);
    }
    case IOCMD_ODS_OBJECT_OPEN: {
      if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER ||
          arguments[0].value.pointer == nullptr) {
        return SVC_BAD_ARGUMENT;
      }
      return OpenContainer(static_cast<_tagODSOBJECT*>(arguments[0].value.pointer));
    }
    case IOCMD_ODS_OBJECT_READ:
      return kStatusEndOfObject;
    case IOCMD_ODS_OBJECT_WRITE:
    case IOCMD_ODS_OBJECT_CLOSE:
      return SVC_OK;
    default:
      return AgtDefer(instance, command, arguments);
  }
}

constexpr uint32_t kClasses[] = {kClassSystemState};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "sys", MODULE_FLAG_REENTRANT,
     "$product$ System State Connector", "$copyright1$", "$copyright2$", AgtEntry<&g_module>,
     nullptr, nullptr, 0, nullptr, nullptr},
    kClasses,
    sizeof kClasses / sizeof kClasses[0],
    kMessageGroup,
    "xxxsys",
    true,
    Probe,
    nullptr,
    nullptr,
    Serve,
    {},
    {0},
};

}  // namespace

namespace sys {

uint32_t ScanBegin(uint32_t container, ODS_SCAN_HEAD* scan) {
  if (container == kClassMachine) return MachineEntry(scan);
  if (container != kClassSystemState) return kStatusBadClass;
  MoveTo(scan, 0);
  return Forward(scan);
}

uint32_t ScanNext(uint32_t container, ODS_SCAN_HEAD* scan) {
  if (container == kClassMachine) return kStatusNoMore;
  if (container != kClassSystemState) return kStatusBadClass;
  return Forward(scan);
}

// A listing given up before its end closes the component it was at, which may hold a scan of
// its own.
uint32_t ScanEnd(uint32_t container, ODS_SCAN_HEAD* scan) {
  if (container == kClassMachine) return kStatusNoMore;
  if (container != kClassSystemState) return kStatusBadClass;
  const uint32_t index = Index(scan);
  if (index < kComponentCount && Pending(scan) == IOCMD_ODS_SCAN_NEXT) {
    _tagSYSINS* driver = nullptr;
    if (OdsClsGetClassEx(scan, 0, kComponents[index], &driver) == SVC_OK) {
      SVC_VARIANT arguments[2]{};
      arguments[0].type = SVC_VT_NUMBER;
      arguments[0].value.u32 = kClassSystemState;
      arguments[1].type = SVC_VT_POINTER;
      arguments[1].value.pointer = scan;
      SUP_IGNORE_STATUS(SvcCallDriver(driver, IOCMD_ODS_SCAN_END, arguments));
      SUP_IGNORE_STATUS(OdsClsPutClassEx(scan, 0, kComponents[index], &driver));
    }
  }
  MoveTo(scan, kComponentCount);
  return kStatusNoMore;
}

}  // namespace sys

AGENT_MODULE* PrvSysModule() {
  return &g_module;
}
