// The catalog's machine scan between two kernels: a node that stops answering is dropped at
// the next scan with alert 1608 on its machine; restarted, it registers again and the alert is
// gone by the scan after. The scan runs five seconds after a machine registers and every five
// minutes on the service's own clock: a node killed after its early scan is dropped only by
// the periodic one, which the test waits for in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "catalog_client.h"
#include "second_node.h"

namespace {

using catalog_client::AdminLogin;
using catalog_client::FirstAdminLogin;
using catalog_client::Line;
using program_tree::Process;
using second_node::kNodeName;
using second_node::SecondNode;

constexpr uint32_t kNotFound = 64;
constexpr char kDroppedAlert[] = "/648/";  // 1608, as the client shows its code
// One scan period, with room for a slow start under the sanitisers.
constexpr auto kScanBound = std::chrono::seconds(330);
constexpr auto kPoll = std::chrono::seconds(2);
constexpr char kRegistered[] = "Reg: Registration completed";

using CatalogMachineScanTest = catalog_client::CatalogClientTest;

TEST_F(CatalogMachineScanTest, AStoppedNodeIsDroppedWithAnAlertThatGoesWhenItIsBack) {
  SecondNode node(catalog_.port());
  Process first;
  ASSERT_NO_FATAL_FAILURE(node.Start(&first));
  ASSERT_TRUE(node.WaitForLog(kRegistered)) << testing::PrintToString(node.Matching("Reg:"));
  const std::vector<Line> found =
      Run({FirstAdminLogin(), "detach", std::string("find:network:") + kNodeName + ":0"});
  ASSERT_EQ(found.size(), 3u);
  ASSERT_EQ(found[2].status, 0u);
  const std::string machine = found[2].value;
  // Before any scan the machine has no alert.
  const std::vector<Line> before = Run({AdminLogin(), "detach", "seealert:" + machine});
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(before[2].status, kNotFound);

  // The node dies without a word to the catalog.
  first.Kill();
  EXPECT_EQ(first.WaitForExit(), -1);

  const std::string dropped = std::string("Mac: Unable to communicate with host: ") + kNodeName;
  auto deadline = std::chrono::steady_clock::now() + kScanBound;
  while (catalog_.Matching(dropped).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPoll);
  ASSERT_FALSE(catalog_.Matching(dropped).empty())
      << testing::PrintToString(catalog_.Matching("Mac:"));
  // The drop follows the scan's walk: its alert is there shortly after the line.
  std::string alert;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<Line> seen = Run({AdminLogin(), "detach", "seealert:" + machine});
    if (seen.size() == 3 && seen[2].status == 0) {
      alert = seen[2].value;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  EXPECT_NE(alert.find(kDroppedAlert), std::string::npos) << alert;

  // Back again: the node registers anew, and the scan after finds it answering.
  const size_t registrations = node.Matching(kRegistered).size();
  Process second;
  ASSERT_NO_FATAL_FAILURE(node.Start(&second));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (node.Matching(kRegistered).size() == registrations &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPoll);
  ASSERT_GT(node.Matching(kRegistered).size(), registrations);
  uint32_t status = 0;
  deadline = std::chrono::steady_clock::now() + kScanBound;
  while (std::chrono::steady_clock::now() < deadline) {
    // A short reply (the run itself failed) is asked again, never read past its end.
    const std::vector<Line> seen = Run({AdminLogin(), "detach", "seealert:" + machine});
    status = seen.size() == 3 ? seen[2].status : 0;
    if (status == kNotFound) break;
    std::this_thread::sleep_for(kPoll);
  }
  EXPECT_EQ(status, kNotFound) << "the alert outlived the node's return";
  // The node is the catalog's again: its machine is registered and running.
  const std::vector<Line> flags = Run({AdminLogin(), "detach", "flags:" + machine});
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_EQ(std::stoul(flags[2].value, nullptr, 16) & 0x40000000u, 0x40000000u) << flags[2].value;
  node.Stop(&second);
}

}  // namespace
