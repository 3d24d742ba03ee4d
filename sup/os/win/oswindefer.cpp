// Windows layer: moves and deletions that Windows carries out at its next start, for files it
// holds open while it runs (a hive, a loaded library, a running service's file).
#include <cstring>
#include <string>

#include "oswin_int.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

constexpr uint32_t kWindows2000 = 0x500;
// Windows 2000 and older take no long-path prefix in a pending move.
constexpr char kLongPathPrefix[] = "\\\\?\\";

const char* Recorded(const char* path) {
  const size_t prefix = std::strlen(kLongPathPrefix);
  if (SvcGetOSVersion() <= kWindows2000 && std::strncmp(path, kLongPathPrefix, prefix) == 0) {
    return path + prefix;
  }
  return path;
}

}  // namespace

uint32_t SvcExtDeferredMoveFile(const char* existing, const char* newPath, uint32_t replace) {
  if (existing == nullptr) return SVC_BAD_ARGUMENT;
  // The Windows 95 family keeps its pending moves in WININIT.INI, which this build does not
  // write.
  if (oswin::UsesSingleByteCalls()) return SVC_NOT_SUPPORTED;
  const DWORD flags = MOVEFILE_DELAY_UNTIL_REBOOT |
                      (replace != 0 || newPath == nullptr ? MOVEFILE_REPLACE_EXISTING : 0);
  std::u16string from;
  std::u16string to;
  if (const uint32_t status = oswin::WideFromUtf8(Recorded(existing), &from)) return status;
  if (newPath != nullptr) {
    if (const uint32_t status = oswin::WideFromUtf8(Recorded(newPath), &to)) return status;
  }
  if (MoveFileExW(from.c_str(), newPath != nullptr ? to.c_str() : nullptr, flags)) return SVC_OK;
  const DWORD error = GetLastError();
  return error == ERROR_NO_SYSTEM_RESOURCES
             ? SVC_WIN_NO_SYSTEM_RESOURCES
             : SvcExtMapOsError(static_cast<int32_t>(error), SVC_WIN_MOVE_FAILED);
}

uint32_t SvcExtDeferredDeleteFile(const char* path) {
  return SvcExtDeferredMoveFile(path, nullptr, 1);
}
