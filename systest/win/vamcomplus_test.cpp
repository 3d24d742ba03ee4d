// The COM+ class registration database of a Windows 6.1 machine through its shadow-copy agent
// manager's whole restore, through both nodes: krlinsdr as the catalog server with its virtual
// library, and krwinsdr on the world scripts/lay-win2008r2-world lays out, with the COM+ database's
// writer over its folder. krlinjob backs the object up below the machine's "System State" and
// restores the job over its deleted files, which come back as they were: on 6.1 the database's
// restore is its writer's, with no import.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "sysstate_world.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using sysstate_world::Joined;

constexpr char kObject[] = "%Network%/win-node/System State/COM+ Class Registration Database";
constexpr char kJob[] = "ComPlus";

class WindowsVamComPlusTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(LayWin2008R2World());
    std::ofstream(World() / "vss", std::ios::app | std::ios::binary)
        << "[writer]\ninstance={22222222-0000-0000-0000-000000000005}\n"
           "id={542da469-d3e1-473c-9f4f-7847f01fc64f}\nname=COM+ REGDB Writer\n"
           "[component]\ntype=2\nname=COM+ REGDB\n"
           "file=C:\\\\Windows\\\\Registration\\t*\\tyes\\t0\n";
    for (const auto& [path, content] : Files()) {
      fs::create_directories((Volume("c") / path).parent_path());
      std::ofstream(Volume("c") / path, std::ios::binary) << content;
    }
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode());
  }

  // The database's files, by their path below volume C:.
  static std::map<std::string, std::string> Files() {
    return {{"Windows/Registration/R000000000001.clb", "class registrations"},
            {"Windows/Registration/CRMLog/log.crmlog", "the compensating log"}};
  }
};

TEST_F(WindowsVamComPlusTest, TheDatabasesFilesComeBackThroughTheManagersRestore) {
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, kObject}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find("Completion code 0:"), std::string::npos) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);

  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  for (const auto& [path, content] : Files()) {
    ASSERT_TRUE(fs::remove(Volume("c") / path)) << path;
  }
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  lines.clear();
  ASSERT_EQ(Job({"restore", kJob}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find("Completion code 0:"), std::string::npos) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  for (const auto& [path, content] : Files()) {
    EXPECT_EQ(win_node::ReadBytes(Volume("c") / path), content) << path;
  }
}

}  // namespace
