// The SYSVOL shares of the two replication writers of a Windows 6.1 machine through its
// shadow-copy agent manager's whole restore, through both nodes: krlinsdr as the catalog server
// with its virtual library, and krwinsdr on the world scripts/lay-win2008r2-world lays out. Each
// share is an object of a container nested below the machine's "System State"; krlinjob backs
// both up and restores them over their deleted files, which come back as they were, with ntfrs
// (which holds its folder while it runs) stopped for the files and told to take a
// non-authoritative restore at its next start.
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

constexpr char kDfsObject[] =
    "%Network%/win-node/System State/Distributed File System Replication/SYSVOL Share";
constexpr char kFrsObject[] =
    "%Network%/win-node/System State/File Replication Service/SYSVOL Share";
constexpr char kJob[] = "Replicas";
// Where the service reads BurFlags, below the control set the world's CurrentControlSet links to.
constexpr char kFrsParameters[] =
    "HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\ControlSet001\\\\Services\\\\NtFrs\\\\Parameters"
    "\\\\Backup/Restore\\\\Process at Startup";

class WindowsVamDfsFrsTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(LayWin2008R2World());
    std::ofstream(World() / "vss", std::ios::app | std::ios::binary)
        << "[writer]\ninstance={22222222-0000-0000-0000-0000000000d1}\n"
           "id={2707761b-2324-473d-88eb-eb007a359533}\nname=DFS Replication service writer\n"
           "[component]\ntype=2\nlogicalPath=SYSVOL\nname=sysvol\ncaption=SYSVOL Share\n"
           "file=C:\\\\Windows\\\\SYSVOL_DFSR\\t*\\tyes\\t0\n"
           "[writer]\ninstance={22222222-0000-0000-0000-0000000000f1}\n"
           "id={d76f5a28-3092-4589-ba48-2958fb88ce29}\nname=FRS Writer\n"
           "[component]\ntype=2\nname=sysvol\ncaption=SYSVOL Share\n"
           "file=C:\\\\Sysvol\\t*\\tyes\\t0\n";
    std::ofstream(World() / "services", std::ios::app | std::ios::binary)
        << "[ntfrs]\nstate=running\nholds=C:\\\\Sysvol\n";
    std::ofstream(World() / "registry", std::ios::app | std::ios::binary)
        << "[key]\npath=" << kFrsParameters << "\n";
    for (const auto& [path, content] : Files()) {
      fs::create_directories((Volume("c") / path).parent_path());
      std::ofstream(Volume("c") / path, std::ios::binary) << content;
    }
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode());
  }

  // Both shares' files, by their path below volume C:.
  static std::map<std::string, std::string> Files() {
    return {{"Windows/SYSVOL_DFSR/domain/Policies/gpt.ini", "[General]\r\nVersion=7\r\n"},
            {"Windows/SYSVOL_DFSR/domain/scripts/logon.cmd", "net use h: \\\\files\\home\r\n"},
            {"Sysvol/domain/Policies/gpt.ini", "[General]\r\nVersion=3\r\n"},
            {"Sysvol/staging/areas/note.txt", "staged"}};
  }

  // The world's ntfrs parameters key as the registry file holds it, up to the next key.
  std::string FrsParametersKey() const {
    const std::string registry = win_node::ReadBytes(World() / "registry");
    const std::string header = std::string("[key]\npath=") + kFrsParameters + "\n";
    const size_t at = registry.find(header);
    if (at == std::string::npos) return {};
    const size_t end = registry.find("[key]", at + header.size());
    return registry.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
};

TEST_F(WindowsVamDfsFrsTest, BothSharesComeBackAndFrsIsMarkedNonAuthoritative) {
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, kDfsObject, kFrsObject}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find("Completion code 0:"), std::string::npos) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);

  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_EQ(FrsParametersKey().find("BurFlags"), std::string::npos) << FrsParametersKey();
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
  // 210 as a DWORD, little-endian.
  EXPECT_NE(FrsParametersKey().find("value=4\\tD2000000\\tBurFlags\n"), std::string::npos)
      << FrsParametersKey();
  // ntfrs was started again at the restore's end.
  const std::string services = win_node::ReadBytes(World() / "services");
  const size_t frs = services.find("[ntfrs]");
  ASSERT_NE(frs, std::string::npos) << services;
  EXPECT_EQ(services.compare(frs, 22, "[ntfrs]\nstate=running\n"), 0) << services;
}

}  // namespace
