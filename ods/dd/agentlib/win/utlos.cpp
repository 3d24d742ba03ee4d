// The agent utility library's directory searches and temporary directory in the Windows build
// (utl_int.h): Windows' searches and its temporary directory.
#include "utl_int.h"
#include "utlwide.h"
#include "utlwin.h"

namespace utl {

bool EntryExists(const std::string& directory, const std::string& name) {
  std::string pattern = directory;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(Wide(pattern + name).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

uint32_t DefaultTempDirectory(std::string* directory) {
  char temp[UTL_PATH_BYTES];
  const uint32_t status = UtlGetTempDirectory(UTL_TRACE_CRITICAL, sizeof temp, temp);
  if (status == 0) *directory = temp;
  return status;
}

bool PathExists(const char* path) {
  return UtlPathExists(path) != 0;
}

char Separator() {
  return '\\';
}

}  // namespace utl
