// The backup file's lists and short-name operations, which its three sources share.
#pragma once

#include <vector>

#include "sup++/kshortpathmanager.h"
#include "sup++/kstring.h"
#include "sup++/win/kbackupfile.h"

namespace KB {

// The lists run in parallel: short-name entry 0 is the file's own, entry i + 1 belongs to
// hard link i; an empty short name sets none.
struct KBackupFile::PrivateData {
  std::vector<KString> hardLinks;
  std::vector<KString> shortPaths;
  std::vector<KString> tempFolders;
  KShortPathManager shortNames{"KShortPathManager"};
};

}  // namespace KB
