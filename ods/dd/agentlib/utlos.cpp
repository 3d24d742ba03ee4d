// The agent utility library's directory searches and temporary directory in the Linux build
// (utl_int.h): the support library's searches and the product's temporary path map.
#include "sup/file.h"
#include "sup/pathmap.h"
#include "utl.h"
#include "utl_int.h"

namespace utl {

bool EntryExists(const std::string& directory, const std::string& name) {
  SVC_FIND find{};
  const uint32_t status = SvcFindFirst(PATH_MAP_NONE, directory.c_str(), name.c_str(), &find);
  SvcFindClose(&find);
  return status == 0;
}

uint32_t DefaultTempDirectory(std::string* directory) {
  char temp[UTL_PATH_BYTES];
  const uint32_t status = SvcGetPathMap(PATH_MAP_TEMP, sizeof temp, temp);
  if (status == 0) *directory = temp;
  return status;
}

bool PathExists(const char* path) {
  uint32_t attributes = 0;
  return SvcGetEntryAttributes(PATH_MAP_NONE, path, &attributes) == 0;
}

char Separator() {
  return '/';
}

}  // namespace utl
