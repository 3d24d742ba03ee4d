// The checks of the paths scripts name: absolute ones for location 0, the rest beneath their
// path map's directory.
#include <cstring>

#include "scrpath_int.h"
#include "sup/fault.h"
#include "sup/status.h"

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

bool HoldsParentEntry(const char* path) {
  for (const char* at = path; *at != '\0';) {
    const char* end = at;
    while (*end != '\0' && !IsSeparator(*end)) ++end;
    if (end - at == 2 && at[0] == '.' && at[1] == '.') return true;
    at = *end != '\0' ? end + 1 : end;
  }
  return false;
}

}  // namespace

bool PrvScrIsPlainAbsolutePath(const char* path) {
  return path != nullptr && path[0] == '/' && std::strlen(path) < SVC_PATH_BYTES &&
         !HoldsParentEntry(path);
}

uint32_t PrvScrNativePath(int32_t location, const char* path, char (&native)[SVC_PATH_BYTES]) {
  native[0] = '\0';
  if (path == nullptr || std::strlen(path) >= SVC_PATH_BYTES) return SVC_BAD_ARGUMENT;
  if (location < 0 || location >= static_cast<int32_t>(PATH_MAP_COUNT)) return SVC_BAD_ARGUMENT;
  if (location == 0) {
    if (!PrvScrIsPlainAbsolutePath(path)) return SVC_BAD_ARGUMENT;
    std::memcpy(native, path, std::strlen(path) + 1);
    return SVC_OK;
  }
  const uint32_t status =
      SvcGetCheckedPathName(static_cast<PATH_MAP>(location), path, SVC_PATH_BYTES, native);
  if (status != SVC_OK) {
    native[0] = '\0';
    return status;
  }
  // Between this check and the use of the path a test swaps links in.
  static_cast<void>(PrvProbeAt(kPrvScrPathCheckedPoint, static_cast<uint64_t>(location), 0, 0));
  return SVC_OK;
}
