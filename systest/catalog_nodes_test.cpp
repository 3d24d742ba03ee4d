// A second node beside the catalog server: a kernel of its own (node identity, install tree
// and port) starts, its registration manager registers its instances with the catalog in one
// pass, and a client finds its machine under the network container with its devices folder
// and its driver objects.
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

constexpr uint32_t kRegisteredRunning = 0x40000008;

using CatalogNodesTest = catalog_client::CatalogClientTest;

TEST_F(CatalogNodesTest, ASecondNodeRegistersItsMachineAndDrivers) {
  SecondNode node(catalog_.port());
  Process process;
  ASSERT_NO_FATAL_FAILURE(node.Start(&process));
  ASSERT_TRUE(node.WaitForLog("Reg: Registration completed"))
      << testing::PrintToString(node.Matching("Reg:"))
      << testing::PrintToString(catalog_.Matching("Dtb"));
  EXPECT_FALSE(
      node.Matching("Reg: Successfully registered object " + std::string(kNodeName)).empty())
      << testing::PrintToString(node.Matching("Reg:"));

  const std::vector<Line> lines =
      Run({FirstAdminLogin(), "detach", std::string("find:network:") + kNodeName + ":0",
           std::string("find:@2:") + "Devices:0", "find:@2:System:0", "find:@4:catalog:0",
           "flags:@2", "flags:@5"});
  ASSERT_EQ(lines.size(), 8u) << testing::PrintToString(catalog_.Matching("Dtb"));
  for (const Line& line : lines) EXPECT_EQ(line.status, 0u) << line.step;
  // The machine and its catalog driver are registered and running.
  const uint32_t machineFlags = std::stoul(lines[6].value, nullptr, 16);
  EXPECT_EQ(machineFlags & kRegisteredRunning, kRegisteredRunning) << lines[6].value;
  const uint32_t driverFlags = std::stoul(lines[7].value, nullptr, 16);
  EXPECT_EQ(driverFlags & kRegisteredRunning, kRegisteredRunning) << lines[7].value;

  node.Stop(&process);
}

}  // namespace
