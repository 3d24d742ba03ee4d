// The agent utility library's moves and deletes at the next start in the Windows build
// (utlwin.h), with the pending-rename values kept from a registry restore, and the safe-boot
// test.
#include "sup/osdwinfile.h"
#include "sup/trace.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/system.h"

namespace {

constexpr char kPendingLabel[] = "Pending Rename Operations";
constexpr char kPendingValue[] =
    "CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations";
constexpr char kPendingLabel2[] = "Pending Rename Operations2";
constexpr char kPendingValue2[] =
    "CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations2";

}  // namespace

uint32_t UtlProtectPendingRenames(uint32_t traceClass, const char* path, uint32_t resetAttributes) {
  if (resetAttributes != 0 && path != nullptr &&
      !SetFileAttributesW(utl::Wide(path).c_str(), FILE_ATTRIBUTE_NORMAL)) {
    Msg(UTL_TRACE_CRITICAL,
        "Utl: Failed to reset attributes on deferred operation destination, OS Error:%ld "
        "path:%s",
        static_cast<long>(GetLastError()), path);
  }
  if (UtlNotifyRegistryAgent(traceClass, kPendingLabel, kPendingValue) == UTL_STATUS_OK) {
    SUP_IGNORE_STATUS(UtlNotifyRegistryAgent(traceClass, kPendingLabel2, kPendingValue2));
  }
  return UTL_STATUS_OK;
}

uint32_t UtlDeferredMoveFile(uint32_t traceClass, const char* source, const char* destination,
                             uint32_t resetAttributes) {
  if (source == nullptr || destination == nullptr || *source == '\0' || *destination == '\0') {
    return UTL_STATUS_BAD_ARGUMENT;
  }
  SetLastError(ERROR_SUCCESS);
  const uint32_t status = SvcExtDeferredMoveFile(source, destination, 1);
  if (status != UTL_STATUS_OK) {
    const long error = static_cast<long>(GetLastError());
    for (const uint32_t traced : {uint32_t{UTL_TRACE_CRITICAL}, traceClass}) {
      Msg(traced,
          "Utl: Failed to do deferred move of object (e.g. file), OS Error:%ld (%ld) "
          "source:'%s' destination:'%s'",
          error, static_cast<long>(status), source, destination);
    }
    return status;
  }
  return UtlProtectPendingRenames(traceClass, destination, resetAttributes);
}

uint32_t UtlDeferredDeleteFile(uint32_t traceClass, const char* path) {
  if (path == nullptr || *path == '\0') return UTL_STATUS_BAD_ARGUMENT;
  SetLastError(ERROR_SUCCESS);
  const uint32_t status = SvcExtDeferredDeleteFile(path);
  if (status != UTL_STATUS_OK) {
    const long error = static_cast<long>(GetLastError());
    for (const uint32_t traced : {uint32_t{UTL_TRACE_CRITICAL}, traceClass}) {
      Msg(traced,
          "Utl: Failed to do deferred delete of object(e.g. file), OS Error:%ld (%ld) "
          "path:'%s'",
          error, static_cast<long>(status), path);
    }
    return status;
  }
  return UtlProtectPendingRenames(traceClass, path, 1);
}

uint32_t UtlIsSafeBoot() {
  return GetSystemMetrics(SM_CLEANBOOT) > 0 ? 1 : 0;
}
