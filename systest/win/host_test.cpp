// The Windows-build test node itself: a start its Windows refuses is said and ends the program,
// a command it does not know is answered and changes nothing, and SIGTERM stops it cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_tree.h"
#include "win_node.h"

namespace {

using program_tree::Process;
using win_node::WindowsNode;

TEST(WindowsHostTest, AWindowsWithoutASystemDllTheStartBindsEndsTheHostWithItsStatus) {
  WindowsNode node(kernel_tree::FreePort(), "");
  // fmifs.dll alone: the global object cannot bind ntdll.dll.
  std::ofstream(node.World() / "modules") << "[C:\\Windows\\System32\\fmifs.dll]\n";
  Process host;
  const std::string line = node.Launch(&host);
  EXPECT_TRUE(line.starts_with("krsyswinhost: start ")) << testing::PrintToString(host.Seen());
  EXPECT_NE(line, "krsyswinhost: start 0");
  host.ReadToEnd();
  EXPECT_EQ(host.WaitForExit(), 1) << testing::PrintToString(host.Seen());
}

TEST(WindowsHostTest, AnUnknownCommandIsAnsweredAndTheHostGoesOnServing) {
  WindowsNode node(kernel_tree::FreePort(), "[Application]\n");
  Process host;
  ASSERT_NO_FATAL_FAILURE(node.Start(&host));
  EXPECT_EQ(WindowsNode::Command(&host, "frobnicate now"), "frobnicate unknown");
  EXPECT_EQ(WindowsNode::Command(&host, "alert 10000 still here"), "alert 0");
  node.Stop(&host);
}

// The status reports the world's record of the node's service holds, in order.
std::vector<std::string> Reports(const WindowsNode& node) {
  std::vector<std::string> reports;
  std::istringstream lines(win_node::ReadBytes(node.World() / "services"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("reported=")) reports.push_back(line.substr(9));
  }
  return reports;
}

// Reports: state, controls accepted, exit code, check point, wait hint.
TEST(WindowsHostTest, TheServiceRecordShowsEachStateTheNodeReports) {
  WindowsNode node(kernel_tree::FreePort(), "[Application]\n");
  std::ofstream(node.World() / "services") << "[KRBackup]\nstate=stopped\n";
  Process host;
  ASSERT_NO_FATAL_FAILURE(node.Start(&host));
  EXPECT_EQ(Reports(node), (std::vector<std::string>{"2 0 0 1 150000", "4 5 0 0 0"}));
  EXPECT_NE(win_node::ReadBytes(node.World() / "services").find("state=running\n"),
            std::string::npos);
  node.Stop(&host);
  EXPECT_EQ(Reports(node), (std::vector<std::string>{"2 0 0 1 150000", "4 5 0 0 0", "3 5 0 2 30000",
                                                     "1 5 0 0 0"}));
  EXPECT_NE(win_node::ReadBytes(node.World() / "services").find("state=stopped\n"),
            std::string::npos);
}

TEST(WindowsHostTest, AStartItsWindowsRefusesIsReportedStoppedAfterItsPendingStart) {
  WindowsNode node(kernel_tree::FreePort(), "");
  std::ofstream(node.World() / "modules") << "[C:\\Windows\\System32\\fmifs.dll]\n";
  std::ofstream(node.World() / "services") << "[KRBackup]\nstate=stopped\n";
  Process host;
  EXPECT_TRUE(node.Launch(&host).starts_with("krsyswinhost: start "));
  host.ReadToEnd();
  EXPECT_EQ(host.WaitForExit(), 1) << testing::PrintToString(host.Seen());
  EXPECT_EQ(Reports(node), (std::vector<std::string>{"2 0 0 1 150000", "1 5 0 0 0"}));
}

}  // namespace
