// The Windows-build node on its machine: it loads a module of its tree from the profile, runs
// real children through its shell command, starts a service of its world and turns a disk's
// arrival, sent as the machine's window message, into the system event its handlers see, the
// handler of a module its profile loads among them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalog_fixture.h"
#include "kernel_tree.h"
#include "win_node.h"

namespace {

namespace fs = std::filesystem;
using program_tree::Process;
using win_node::WindowsNode;

constexpr char kModule[] = "krwinods.dll";
constexpr char kArrivalsModule[] = "krwinzar.dll";

class WindowsMachineTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(KR_WIN_ODS, node_.Bin() / kModule);
    fs::copy_file(KR_WIN_ARRIVALS, node_.Bin() / kArrivalsModule);
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxods.msg",
                  node_.Bin() / "resource" / "krxxxods.msg");
    std::ofstream(node_.Tree() / "config" / "krconfig.ini", std::ios::app)
        << "[modules]\nsup.ods=ods,ods\nsup.zar=arrivals,zar\n";
    std::ofstream(node_.World() / "services") << "[Spooler]\nstate=stopped\n";
    ASSERT_NO_FATAL_FAILURE(node_.Start(&host_));
  }

  void TearDown() override { node_.Stop(&host_); }

  std::string Command(const std::string& line) { return WindowsNode::Command(&host_, line); }

  // Whether the host process has the file mapped, as a loaded library is.
  bool Mapped(const fs::path& file) const {
    std::ifstream maps("/proc/" + std::to_string(host_.Pid()) + "/maps");
    const std::string wanted = fs::canonical(file).string();
    for (std::string line; std::getline(maps, line);) {
      if (line.ends_with(" " + wanted)) return true;
    }
    return false;
  }

  WindowsNode node_{kernel_tree::FreePort(), ""};
  Process host_;
};

TEST_F(WindowsMachineTest, TheModuleOfTheProfileIsLoadedFromTheTree) {
  EXPECT_TRUE(Mapped(node_.Bin() / kModule));
  // The module is this tree's copy, not the build's.
  EXPECT_FALSE(Mapped(KR_WIN_ODS));
}

TEST_F(WindowsMachineTest, ChildrenRunWithTheirArgumentsAndGiveTheirExitCodes) {
  const fs::path written = node_.World() / "written";
  const struct {
    std::string line;
    const char* answer;
  } cases[] = {
      {"/bin/sh -c \"exit 3\"", "run 0 3"},
      {"/bin/sh -c \"printf '%s|' \\\"$0\\\" \\\"$1\\\" > " + written.string() +
           "\" \"a b\" \"quote\\\"d\"",
       "run 0 0"},
      {"C:\\KRBackup\\missing.exe", "run 16 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Command("run " + c.line), c.answer) << c.line;
  }
  EXPECT_EQ(win_node::ReadBytes(written), "a b|quote\"d|");
}

TEST_F(WindowsMachineTest, AServiceOfTheWorldIsStartedAndAMissingOneRefused) {
  EXPECT_EQ(Command("service Spooler"), "service 0 1");
  const std::string services = win_node::ReadBytes(node_.World() / "services");
  EXPECT_NE(services.find("[Spooler]\nstate=running\n"), std::string::npos) << services;
  // A service the manager does not know: no control sent.
  EXPECT_EQ(Command("service Absent"), "service 59 0");
}

TEST_F(WindowsMachineTest, ADisksArrivalReachesTheNodesWindowAndItsEventHandlers) {
  // The module the profile loaded has its handler from its instance's start.
  EXPECT_EQ(Command("arrivals zar"), "arrivals 0 0");
  EXPECT_EQ(Command("arrival"), "arrival 0 1 1");
  EXPECT_EQ(Command("arrivals zar"), "arrivals 0 1");
  // Each arrival is one event, the handler of one step gone with it.
  EXPECT_EQ(Command("arrival"), "arrival 0 1 1");
  EXPECT_EQ(Command("arrivals zar"), "arrivals 0 2");
  // A loaded module without the export is not taken for one.
  EXPECT_EQ(Command("arrivals ods"), "arrivals 64 0");
}

}  // namespace
