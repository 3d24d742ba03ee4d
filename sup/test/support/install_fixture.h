// The install tree that every kernel start in a test needs: the support and error message
// catalogs in the program directory's resource folder, and the folder the kernel reads its
// profiles from.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "catalog_fixture.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace install_fixture {

inline std::filesystem::path ProgramDirectory(const std::filesystem::path& root) {
  return root / "lin" / "x86_64";
}

inline std::filesystem::path ConfigDirectory(const std::filesystem::path& root) {
  return root / "config";
}

// Builds the tree below `root` and points the kernel's configuration path map at it.
inline void PrepareInstallTree(const std::filesystem::path& root) {
  std::filesystem::path resource = ProgramDirectory(root) / "resource";
  std::filesystem::create_directories(resource);
  for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
    std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / catalog, resource / catalog);
  }
  std::filesystem::create_directories(ConfigDirectory(root));
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, ConfigDirectory(root).c_str()), SVC_OK);
}

}  // namespace install_fixture
