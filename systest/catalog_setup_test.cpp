// A new catalog over real processes: the first start of the service creates the catalog's
// fixed objects, every later start finds them and creates nothing.
#include <gtest/gtest.h>

#include "catalog_service.h"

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

}  // namespace
