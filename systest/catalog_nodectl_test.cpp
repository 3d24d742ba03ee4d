// Changes the catalog makes on another node: the second node serves driver control and reads
// of its configuration on the catalog's connections, which show it the engine's ticket, and
// refuses the same requests on a connection that showed it none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_client.h"
#include "second_node.h"

namespace {

using catalog_client::FirstAdminLogin;
using catalog_client::Line;
using program_tree::Process;
using second_node::kNodeName;
using second_node::SecondNode;

constexpr uint32_t kNoRights = 99;
constexpr char kStopInstance[] = "1";
constexpr char kStopDriver[] = "40001";
constexpr char kRunDriver[] = "40000";
constexpr char kNodeConfiguration[] = "08000001";
constexpr char kRescanDevices[] = "60001";
constexpr uint32_t kNothingScripted = 3;

using CatalogNodeControlTest = catalog_client::CatalogClientTest;

TEST_F(CatalogNodeControlTest, ANodeServesTheCatalogsChangesOnlyOnAnAuthenticatedConnection) {
  SecondNode node(catalog_.port());
  Process process;
  ASSERT_NO_FATAL_FAILURE(node.Start(&process));
  ASSERT_TRUE(node.WaitForLog("Reg: Registration completed"))
      << testing::PrintToString(node.Matching("Reg:"));
  const std::string port = std::to_string(node.port());
  const std::vector<Line> lines = Run({
      FirstAdminLogin(),
      "nodectl:" + port + ":" + kStopInstance,
      "nodectl:" + port + ":" + kStopInstance + ":ticket",
      "detach",
      std::string("find:network:") + kNodeName + ":0",
      "find:@4:System:0",
      "find:@5:catalog:0",
      std::string("control:@6:") + kStopDriver,
      std::string("control:@6:") + kRunDriver,
      std::string("getp:@4:") + kNodeConfiguration,
  });
  ASSERT_EQ(lines.size(), 10u) << testing::PrintToString(catalog_.Matching("Dtb"));
  // Straight to the node: refused without a ticket; with the login's ticket the control is
  // served and fails only on the instance it names, which does not exist.
  EXPECT_EQ(lines[1].status, kNoRights);
  EXPECT_NE(lines[2].status, kNoRights);
  EXPECT_NE(lines[2].status, 0u);
  // Through the catalog: the driver is stopped and started on the node, and the machine's
  // configuration is the node's support instance's answer (a refused read would fall back to
  // the catalog's copy, of which there is none: 64).
  for (size_t step = 3; step < lines.size(); ++step)
    EXPECT_EQ(lines[step].status, 0u) << lines[step].step << " " << step;
  node.Stop(&process);
}

TEST_F(CatalogNodeControlTest, TheCatalogsDeviceRescanReachesTheNodesDeviceController) {
  SecondNode node(catalog_.port(), true);
  Process process;
  ASSERT_NO_FATAL_FAILURE(node.Start(&process));
  ASSERT_TRUE(node.WaitForLog("Reg: Registration completed"))
      << testing::PrintToString(node.Matching("Reg:"));
  const std::vector<Line> lines = Run({
      FirstAdminLogin(),
      "detach",
      std::string("find:network:") + kNodeName + ":0",
      std::string("control:@2:") + kRescanDevices,
  });
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(catalog_.Matching("Dtb"));
  EXPECT_EQ(lines[2].status, 0u);
  // Past the stand-in's check of the connection (1001 on one that showed no ticket), it
  // answers what its script holds: nothing, so 3.
  EXPECT_EQ(lines[3].status, kNothingScripted);
  node.Stop(&process);
}

TEST_F(CatalogNodeControlTest, AClientsDeviceScanWaitsForTheOtherNodesRescanAndRegistration) {
  SecondNode node(catalog_.port(), true);
  Process process;
  ASSERT_NO_FATAL_FAILURE(node.Start(&process));
  ASSERT_TRUE(node.WaitForLog("Reg: Registration completed"))
      << testing::PrintToString(node.Matching("Reg:"));
  const std::string stand_in = "zsdscript:" + std::to_string(node.port());
  const std::vector<Line> lines = Run({
      FirstAdminLogin(),
      stand_in + ":13:0",   // the rescan is taken
      stand_in + ":8:0:1",  // its first status: still running
      stand_in + ":8:0:0",  // then done
      "detach",
      std::string("find:network:") + kNodeName + ":0",
      "rescan:@5",
  });
  ASSERT_EQ(lines.size(), 7u);
  for (const Line& line : lines) EXPECT_EQ(line.status, 0u) << line.step;
  node.Stop(&process);
}

}  // namespace
