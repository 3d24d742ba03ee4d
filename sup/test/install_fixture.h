// The part of an install tree that every kernel start in a test needs: the support and error
// message catalogs in the program directory's resource folder.
#pragma once

#include <filesystem>

#include "catalog_fixture.h"

namespace install_fixture {

// Creates `programDirectory`/resource and copies the build's two catalogs there.
inline void InstallCatalogs(const std::filesystem::path& programDirectory) {
  std::filesystem::path resource = programDirectory / "resource";
  std::filesystem::create_directories(resource);
  for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
    std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / catalog, resource / catalog);
  }
}

}  // namespace install_fixture
