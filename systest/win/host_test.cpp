// The Windows-build test node itself: a start its Windows refuses is said and ends the program,
// a command it does not know is answered and changes nothing, and SIGTERM stops it cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

}  // namespace
