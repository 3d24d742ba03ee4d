// The event logs and the system files of a Windows 6.1 machine through its shadow-copy agent
// manager, through both nodes: krlinsdr as the catalog server with its virtual library, and
// krwinsdr on the world scripts/lay-win2008r2-world lays out, with the classic logs Application,
// Security and System in the event-log service's key (each naming its file, two through
// %SystemRoot%) and the system writer, whose "System Files" component the manager fills with the
// system folders. krlinjob backs each object up below the machine's "System State"; the files
// deleted since come back with a restore of the job, in place, and nothing else of the system
// folders is touched.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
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
using sysstate_world::Key;

constexpr char kEventLogs[] = "%Network%/win-node/System State/Event Logs";
constexpr char kSystemFiles[] = "%Network%/win-node/System State/System Files";

std::string ContentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::app | std::ios::binary) << text;
}

void Lay(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class WindowsVamLogsTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(LayWin2008R2World());
    ASSERT_NO_FATAL_FAILURE(LayLogsAndSystemFiles());
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode());
  }

  // The classic logs and their files, the system writer, and files in the system folders.
  void LayLogsAndSystemFiles() {
    const std::string logs = "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\EventLog";
    Append(World() / "registry",
           Key(logs) +
               Key(logs + "\\Application",
                   {{"File", "%SystemRoot%\\System32\\winevt\\Logs\\Application.evtx"}}) +
               Key(logs + "\\Security",
                   {{"File", "%SystemRoot%\\System32\\winevt\\Logs\\Security.evtx"}}) +
               Key(logs + "\\System", {{"File", "C:\\Logs\\System.evtx"}}));
    Append(World() / "environment", "ProgramData=C:\\\\ProgramData\n");
    // The system volume's folders are case-insensitive, as on Windows.
    Append(World() / "drives", "[case]\nC=insensitive\n");
    Append(World() / "vss",
           "[writer]\ninstance={22222222-0000-0000-0000-000000000007}\n"
           "id={e8132975-6f93-4464-a53e-1050253ae220}\nname=System Writer\n"
           "[component]\ntype=2\nname=System Files\n");
    for (const auto& [path, content] : Files()) Lay(Volume("c") / path, content);
    // Beside the folders' files, what none of the table's rows takes.
    Lay(Volume("c") / "Windows/tasks/sub/nested.job", "below a folder taken alone");
    Lay(Volume("c") / "Windows/System32/PerfNotes.txt", "no counter file");
    Lay(Volume("c") / "Windows/System32/drivers/Perf.dat", "below a folder taken alone");
  }

  // The logs' and the system folders' files, by their path below volume C:.
  static std::map<std::string, std::string> Logs() {
    return {{"Windows/System32/winevt/Logs/Application.evtx", "application events"},
            {"Windows/System32/winevt/Logs/Security.evtx", "security events"},
            {"Logs/System.evtx", "system events"}};
  }
  // The system folders' files, as the machine spells its folders: the table's rows name
  // "%windir%\system32" and "%windir%\system32\tasks", which are the folders "System32" and
  // "Tasks" here, as on Windows.
  static std::map<std::string, std::string> SystemFiles() {
    return {{"Windows/System32/Microsoft/Protect/S-1-5-18/Preferred", "a protected key"},
            {"Windows/tasks/SA.DAT", "the scheduler's state"},
            {"ProgramData/Microsoft/Crypto/RSA/MachineKeys/key1", "a machine key"},
            {"Windows/System32/PerfH009.dat", CounterBytes(0x9000, 7)},
            {"Windows/System32/perfc009.dat", CounterBytes(0x31, 3)},
            {"Windows/System32/PRFH0000.DAT", "the backup of the counters' names"},
            {"Windows/System32/catroot.C7483456-A289-439d-8115-601632D005A0", "a catalog"},
            {"Windows/System32/Tasks/Microsoft/Windows/Defrag/ScheduledDefrag", "<Task/>"},
            {"Windows/System32/Tasks/Backup Job", "<Task>the job</Task>"}};
  }
  // A performance counter file's bytes: every byte value, over more than a buffer's worth.
  static std::string CounterBytes(size_t size, unsigned step) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * step) & 0xFF);
    return bytes;
  }
  static std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> all = Logs();
    all.merge(SystemFiles());
    return all;
  }

  // Backs the object up, deletes its files and the `others`, restores the job in place: its
  // files come back as they were, the others stay away.
  void BackUpAndRestore(const char* job, const char* object,
                        const std::map<std::string, std::string>& files,
                        const std::vector<std::string>& others) {
    std::vector<std::string> lines;
    ASSERT_EQ(Job({"backup", job, object}, &lines), 0) << Joined(lines);
    EXPECT_NE(Joined(lines).find(std::string("Backup job ") + job + " selects 1 objects"),
              std::string::npos)
        << Joined(lines);
    EXPECT_NE(Completion(lines).find("Completion code 0:"), std::string::npos) << Joined(lines);
    EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
    EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);

    ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
    for (const auto& [path, content] : files) ASSERT_TRUE(fs::remove(Volume("c") / path)) << path;
    for (const std::string& path : others) ASSERT_TRUE(fs::remove(Volume("c") / path)) << path;
    ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
    ASSERT_EQ(Job({"restore", job}, &lines), 0) << Joined(lines);
    EXPECT_NE(Completion(lines).find("Completion code 0:"), std::string::npos) << Joined(lines);
    EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
    EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);
    ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
    for (const auto& [path, content] : files) {
      const std::string restored = ContentOf(Volume("c") / path);
      EXPECT_TRUE(restored == content)
          << path << ": " << restored.size() << " bytes, " << content.size() << " backed up";
    }
    for (const std::string& path : others) EXPECT_FALSE(fs::exists(Volume("c") / path)) << path;
    EXPECT_EQ(FoldedTwins(Volume("c")), std::vector<std::string>());
  }

  // The entries below `root` whose names differ from another's of their folder only by case:
  // Windows holds no such pair, so a restore that made one split a folder in two.
  static std::vector<std::string> FoldedTwins(const fs::path& root) {
    std::map<std::string, std::string> seen;
    std::vector<std::string> twins;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      std::string folded = fs::relative(entry.path(), root).string();
      for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const auto [at, added] = seen.emplace(folded, entry.path().string());
      if (!added) twins.push_back(at->second + " and " + entry.path().string());
    }
    return twins;
  }
};

// Each log's file, found through its channel; a system folder's file is no part of it.
TEST_F(WindowsVamLogsTest, TheEventLogsFilesComeBackFromTheirBackup) {
  ASSERT_NO_FATAL_FAILURE(
      BackUpAndRestore("EventLogs", kEventLogs, Logs(), {"Windows/tasks/SA.DAT"}));
}

// The files of the table's folders, those below a folder of a row taken alone left out, as are
// the logs.
TEST_F(WindowsVamLogsTest, TheSystemFoldersFilesComeBackFromTheirBackup) {
  ASSERT_NO_FATAL_FAILURE(
      BackUpAndRestore("SystemFiles", kSystemFiles, SystemFiles(),
                       {"Windows/tasks/sub/nested.job", "Logs/System.evtx",
                        "Windows/System32/PerfNotes.txt", "Windows/System32/drivers/Perf.dat"}));
}

}  // namespace
