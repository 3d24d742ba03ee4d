// The device walk over real processes: a loader with two drives, added by a client below a
// machine of a workgroup, comes back through the client's device walk in walk order with each
// device naming the one above it in the device tree, across the transport's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalog_client.h"

namespace {

using catalog_client::AdminLogin;
using catalog_client::FirstAdminLogin;
using catalog_client::Line;

using CatalogDevicesTest = catalog_client::CatalogClientTest;

std::vector<std::string> Entries(const std::string& value) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t at = value.find(','); at != std::string::npos; at = value.find(',', start)) {
    entries.push_back(value.substr(start, at - start));
    start = at + 1;
  }
  entries.push_back(value.substr(start));
  return entries;
}

TEST_F(CatalogDevicesTest, ALoaderAndItsDrivesComeBelowTheirMachineInWalkOrder) {
  ASSERT_EQ(Run({FirstAdminLogin()}).at(0).status, 0u);
  const std::vector<Line> lines =
      Run({AdminLogin(), "detach", "add:network:402:Workgroup", "add:@2:403:Machine",
           "add:@3:405:Devices", "add:@4:250:Loader",
           "find:@5:Drives:0",  // a new loader has its drives folder
           "add:@6:251:Drive-1", "add:@6:251:Drive-2", "devices"});
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i = 2; i < 9; ++i)
    ASSERT_EQ(lines[i].status, 0u) << i << testing::PrintToString(catalog_.Matching("Dtb:"));
  ASSERT_EQ(lines[9].status, 0u);
  const std::vector<std::string> entries = Entries(lines[9].value);
  ASSERT_GE(entries.size(), 6u) << lines[9].value;
  const std::string network = entries[0].substr(0, entries[0].find('<'));
  const std::vector<std::string> ours = {"Workgroup<" + network, "Machine<Workgroup",
                                         "Loader<Machine", "Drive-1<Loader", "Drive-2<Loader"};
  const auto found = std::search(entries.begin(), entries.end(), ours.begin(), ours.end());
  EXPECT_NE(found, entries.end()) << lines[9].value;
}

}  // namespace
