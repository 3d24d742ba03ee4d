// A node is bound to its own key: a second node registers on its first use, registers again
// after a restart with the proof, is refused once its key file is gone until an administrator
// deletes its machine, and an address of its machine that leads to another node gets no
// engine ticket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog_client.h"
#include "second_node.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::AdminLogin;
using catalog_client::FirstAdminLogin;
using catalog_client::Line;
using program_tree::Process;
using second_node::kNodeName;
using second_node::SecondNode;

constexpr uint32_t kNoRights = 1001;
constexpr char kStopDriver[] = "40001";
constexpr char kCompleted[] = "Reg: Registration completed";
constexpr char kRefused[] = "Reg: Registration failed (1001)";
constexpr char kTrusted[] = "DtbReg: Trusting the key of node node-two at";
constexpr char kUnproven[] = "did not prove its key";

using CatalogNodeKeyTest = catalog_client::CatalogClientTest;

fs::path KeyFile(SecondNode& node) {
  return node.tree().Profile().parent_path() / "node.key";
}

// Starts the node, waits until its log holds one more `text` than before, and stops it.
void RunUntil(SecondNode& node, const char* text) {
  const size_t before = node.Matching(text).size();
  Process process;
  ASSERT_NO_FATAL_FAILURE(node.Start(&process));
  EXPECT_TRUE(node.WaitForLog(text, before + 1)) << testing::PrintToString(node.Matching("Reg:"));
  node.Stop(&process);
}

TEST_F(CatalogNodeKeyTest, ANodeIsBoundToItsKeyUntilAnAdministratorDeletesItsMachine) {
  SecondNode node(catalog_.port());
  ASSERT_NO_FATAL_FAILURE(RunUntil(node, kCompleted));
  struct stat info {};
  ASSERT_EQ(stat(KeyFile(node).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(catalog_.Matching(kTrusted).size(), 1u) << "a first use, traced";

  // Restarted, it proves the key it made at its first start.
  ASSERT_NO_FATAL_FAILURE(RunUntil(node, kCompleted));
  EXPECT_EQ(catalog_.Matching(kTrusted).size(), 1u) << "no second first use";
  EXPECT_TRUE(catalog_.Matching(kUnproven).empty());

  // Its key lost, the node makes another and is refused.
  ASSERT_TRUE(fs::remove(KeyFile(node)));
  const size_t completed = node.Matching(kCompleted).size();
  ASSERT_NO_FATAL_FAILURE(RunUntil(node, kRefused));
  EXPECT_FALSE(catalog_.Matching(kUnproven).empty());
  EXPECT_EQ(node.Matching(kCompleted).size(), completed);

  // An administrator deletes the machine; the node's next pass is a first use again.
  const std::vector<Line> deleted = Run(
      {FirstAdminLogin(), "detach", std::string("find:network:") + kNodeName + ":0", "delete:@2"});
  ASSERT_EQ(deleted.size(), 4u);
  for (const Line& line : deleted) EXPECT_EQ(line.status, 0u) << line.step;
  ASSERT_NO_FATAL_FAILURE(RunUntil(node, kCompleted));
  EXPECT_EQ(catalog_.Matching(kTrusted).size(), 2u);
}

// The node's machine keeps the address its node registered; another node listening there now
// cannot prove the first node's key, so the catalog's driver control there fails with 1001 and
// the engine's ticket is never shown.
TEST_F(CatalogNodeKeyTest, AnAddressThatLeadsToAnotherNodeGetsNoEngineTicket) {
  SecondNode node(catalog_.port());
  const auto stopDriver = [](const std::string& login) {
    return std::vector<std::string>{login,
                                    "detach",
                                    std::string("find:network:") + kNodeName + ":0",
                                    "find:@2:System:0",
                                    "find:@3:catalog:0",
                                    std::string("control:@4:") + kStopDriver};
  };
  {
    // The node itself proves its key and is served. Killed, it ends no pass: its entries stay
    // with the address it registered.
    Process process;
    ASSERT_NO_FATAL_FAILURE(node.Start(&process));
    ASSERT_TRUE(node.WaitForLog(kCompleted)) << testing::PrintToString(node.Matching("Reg:"));
    const std::vector<Line> served = Run(stopDriver(FirstAdminLogin()));
    ASSERT_EQ(served.size(), 6u);
    for (const Line& line : served)
      EXPECT_EQ(line.status, 0u) << line.step << testing::PrintToString(catalog_.Matching("Dtb"));
    process.Kill();
    process.ReadToEnd();
    EXPECT_EQ(process.WaitForExit(), -1);
  }
  SecondNode stranger(catalog_.port(), "node-three", "{00001001-0000-7a7a-0000-000000000003}",
                      node.port());
  Process process;
  ASSERT_NO_FATAL_FAILURE(stranger.Start(&process));
  ASSERT_TRUE(stranger.WaitForLog(kCompleted)) << testing::PrintToString(stranger.Matching("Reg:"));
  const std::vector<Line> lines = Run(stopDriver(AdminLogin()));
  ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(catalog_.Matching("Dtb"));
  for (size_t step = 0; step + 1 < lines.size(); ++step)
    EXPECT_EQ(lines[step].status, 0u) << lines[step].step;
  EXPECT_EQ(lines[5].status, kNoRights);
  EXPECT_FALSE(catalog_.Matching(std::string("Host of machine ") + kNodeName).empty())
      << testing::PrintToString(catalog_.Matching("Dtb"));
  stranger.Stop(&process);
}

}  // namespace
