// The scan entry the Exchange agents' modules share: the scan's arguments checked, the machine's
// and the root's scans handed to the module's own steps, a scan of any other container class
// refused and traced under the module's prefix.
#pragma once

#include <cstdint>

#include "ods/classdrv.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace exc {

constexpr uint32_t kScanTrace = 208;
constexpr uint32_t kScanMachineClass = 1027;
constexpr uint32_t kScanUnsupportedClass = 3000;
constexpr uint32_t kScanBadArgument = 3022;

// One module's steps: each gets the scan command (begin, next or end) and the scan.
struct SCAN_STEPS {
  const char* prefix;
  uint32_t rootClass;
  uint32_t (*machine)(uint32_t command, ODS_SCAN_HEAD* scan);
  uint32_t (*root)(uint32_t command, ODS_SCAN_HEAD* scan);
};

// [0] the container's class, [1] the scan.
inline uint32_t ScanEntry(uint32_t command, SVC_VARIANT* arguments, const SCAN_STEPS& steps) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_NUMBER ||
      arguments[1].type != SVC_VT_POINTER || arguments[1].value.pointer == nullptr) {
    return kScanBadArgument;
  }
  const uint32_t container = arguments[0].value.u32;
  auto* scan = static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer);
  if (container == kScanMachineClass) return steps.machine(command, scan);
  if (container == steps.rootClass) return steps.root(command, scan);
  const char* what = command == IOCMD_ODS_SCAN_BEGIN  ? "ScanOpen"
                     : command == IOCMD_ODS_SCAN_NEXT ? "ScanRead"
                                                      : "ScanClose";
  Msg(kScanTrace, "%s: %s Error: Unsupported ClassId [%d]", steps.prefix, what,
      static_cast<int>(container));
  return kScanUnsupportedClass;
}

}  // namespace exc
