// A catalog started in the test's own process beside another component's fixture: its message
// catalog in the program directory, its database folder, and its virtual instance, whose
// requests go through the given entry (the module's, or a recorder in front of it).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "catalog_fixture.h"
#include "dbsx_int.h"
#include "dbsxmod_int.h"
#include "global_int.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/pathmap.h"

namespace local_catalog {

constexpr uint32_t kCatalogType = 0x7A01;

// The node serves the catalog from `database`; the caller stops and releases *catalog.
inline void Start(const std::filesystem::path& programDirectory,
                  const std::filesystem::path& database, SVC_IO_ENTRY entry, SVC_HANDLE* catalog) {
  namespace fs = std::filesystem;
  SvcGetGlobalDataEx()->isDatabaseServer = 1;
  fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdtb.msg",
                programDirectory / "resource" / "krxxxdtb.msg",
                fs::copy_options::overwrite_existing);
  DtbGlobals().databaseRestored = 0;
  DtbGlobals().databaseCreated = 0;
  fs::create_directories(database);
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_DATABASE, database.c_str()), SVC_OK);
  ASSERT_EQ(SvcAllocateVirtualInstance(0, "catalog", kCatalogType, 0, entry, catalog), SVC_OK);
  ASSERT_EQ(SvcStartInstance(*catalog, 0), SVC_OK);
}

inline void Stop(SVC_HANDLE catalog) {
  if (catalog == 0) return;
  SUP_IGNORE_STATUS(SvcStopInstance(catalog));
  SUP_IGNORE_STATUS(SvcReleaseInstance(catalog));
}

}  // namespace local_catalog
