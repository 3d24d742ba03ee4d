// The stand-in's short path names: the world's volumes make no 8.3 names, so a path that
// exists is its own short form, as on a volume where their making is switched off.
#include <algorithm>
#include <string>

#include "w32sim/file.h"

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD size) {
  if (longPath == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (GetFileAttributesW(longPath) == INVALID_FILE_ATTRIBUTES) return 0;
  const std::u16string path = longPath;
  const auto units = static_cast<DWORD>(path.size());
  if (shortPath == nullptr || size <= units) return units + 1;
  std::copy(path.begin(), path.end(), shortPath);
  shortPath[units] = u'\0';
  SetLastError(ERROR_SUCCESS);
  return units;
}
