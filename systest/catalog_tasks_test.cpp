// Tasks over real processes: a client's run of a job of jobs whose members are empty jobs of
// jobs runs each member as a task of its own, and a task signal from a client that holds no
// task's ticket is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_client.h"

namespace {

using catalog_client::AdminLogin;
using catalog_client::FirstAdminLogin;
using catalog_client::Line;

using CatalogTasksTest = catalog_client::CatalogClientTest;

TEST_F(CatalogTasksTest, AGroupRunsItsMembersAsTasksAndASignalWithoutATicketIsRefused) {
  const std::vector<Line> first = Run({FirstAdminLogin()});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].status, 0u);

  // Steps 3 and 4 are the members, 5 the group.
  const std::vector<std::string> handles = {"0", "1", "a0001", "ffffffffffffffff"};
  std::vector<std::string> steps = {AdminLogin(),
                                    "detach",
                                    "add:home:301:Ops",
                                    "add:@2:330:First member",
                                    "add:@2:330:Second member",
                                    "add:@2:330:Group",
                                    "members:@5:@3:@4",
                                    "control:@5:40000",
                                    "ended:@5",
                                    "ended:@3",
                                    "ended:@4"};
  for (const std::string& handle : handles) steps.push_back("signal:" + handle);
  const std::vector<Line> lines = Run(steps);
  ASSERT_EQ(lines.size(), steps.size()) << testing::PrintToString(catalog_.Matching("Dtb:"));
  for (size_t i = 0; i < 8; ++i)
    ASSERT_EQ(lines[i].status, 0u) << steps[i] << testing::PrintToString(catalog_.Matching("Dtb:"));

  // State, selected, completed, failed, not attempted, result, started.
  ASSERT_EQ(lines[8].status, 0u) << lines[8].value;
  EXPECT_EQ(lines[8].value, "4/2/2/0/0/0/1") << "the group";
  for (size_t member : {9u, 10u}) {
    ASSERT_EQ(lines[member].status, 0u) << steps[member] << " " << lines[member].value;
    EXPECT_EQ(lines[member].value, "4/0/0/0/0/0/1") << steps[member] << ": ran as a task and ended";
  }
  for (size_t i = 0; i < handles.size(); ++i)
    EXPECT_EQ(lines[11 + i].status, 1001u) << "task handle " << handles[i];
}

}  // namespace
