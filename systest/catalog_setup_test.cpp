// A new catalog over real processes: the first start of the service creates the catalog's
// fixed objects, every later start finds them and creates nothing.
#include <gtest/gtest.h>

#include <string>

#include "catalog_service.h"
#include "kernel_tree.h"

namespace {

using program_tree::Process;

TEST(CatalogSetupTest, TheFirstStartCreatesTheFixedObjectsAndTheNextOnesLoadThem) {
  catalog_service::CatalogService catalog;
  for (int start = 0; start < 2; ++start) {
    Process service;
    ASSERT_NO_FATAL_FAILURE(catalog.Start(&service));
    catalog.Stop(&service);
  }
  EXPECT_EQ(catalog.Matching("Dtb: Creating media server objects").size(), 1u)
      << testing::PrintToString(catalog.LogLines());
  EXPECT_EQ(catalog.Matching("Dtb: Loading media server objects").size(), 1u);
  EXPECT_TRUE(catalog.Matching("not released").empty());
}

// The database directory belongs to the service that opened it: a second service of the same
// tree, on a port of its own, refuses to start with the lock's status, its log names the
// directory in use, and the first serves on.
TEST(CatalogSetupTest, ASecondServiceOnTheSameDirectoryRefusesToStart) {
  catalog_service::CatalogService catalog;
  Process first;
  ASSERT_NO_FATAL_FAILURE(catalog.Start(&first));
  const uint32_t port = kernel_tree::FreePort();
  ASSERT_NE(port, 0u);
  Process second;
  ASSERT_TRUE(second.Start(catalog.tree().Bin() / "krlinsdr",
                           {"-configuration.port=" + std::to_string(port)}));
  second.ReadToEnd();
  EXPECT_EQ(second.WaitForExit(), 1) << testing::PrintToString(second.Seen());
  const std::string said = testing::PrintToString(second.Seen());
  EXPECT_NE(said.find("krlinsdr: the kernel did not start: Access denied (status 99)"),
            std::string::npos)
      << said;
  EXPECT_FALSE(catalog.Matching("is in use by another catalog service").empty())
      << testing::PrintToString(catalog.LogLines());
  catalog.Stop(&first);
  // The lock went with the first service: the next start opens the catalog.
  Process next;
  ASSERT_NO_FATAL_FAILURE(catalog.Start(&next));
  catalog.Stop(&next);
}

}  // namespace
