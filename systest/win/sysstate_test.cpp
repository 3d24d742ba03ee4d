// The system state of a Windows 2000 machine through both nodes: krlinsdr as the catalog
// server with its virtual library, and krwinsdr on a generated world of version 5.0 laid out by
// scripts/lay-win-tree, running the data stream service with the file-system, system-state and
// machine agents. The world has the distributed transaction coordinator installed and stopped,
// its program at the path its service's "ImagePath" names. krlinjob backs the machine's system
// state up with the job option that refreshes its disaster-recovery image (the node has no
// recovery-image service, so the refresh fails and the job log says so by the machine's name, the
// backup going on); the coordinator's log is then lost, and the restore runs the coordinator's
// program, which makes a fresh log, and tells that a restart finishes the restore. A backup without
// the option writes no such line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;

constexpr char kContainer[] = "%Network%/win-node/System State";
constexpr char kJob[] = "Machine";

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// UTF-16LE units as the hex bytes of a world's registry value, with their terminator.
std::string WideHex(const std::string& text) {
  std::string hex;
  char pair[5];
  for (const char c : text + '\0') {
    std::snprintf(pair, sizeof pair, "%02X00", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

// A registry key of the world's "registry" file with REG_SZ values (name, text).
std::string Key(const std::string& path,
                const std::vector<std::pair<std::string, std::string>>& values = {}) {
  const auto escaped = [](const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  };
  std::string section = "[key]\npath=" + escaped(path) + "\n";
  for (const auto& [name, text] : values) {
    section += "value=1\\t" + WideHex(text) + "\\t" + escaped(name) + "\n";
  }
  return section;
}

constexpr char kProfile[] = "S-1-5-21-7-1001";

// The machine's hives as the hive list names them, in device form, and one user's profile:
// SAM, SOFTWARE, SYSTEM and the default user's in the system's CONFIG folder, ann's beneath
// her profile folder, HARDWARE in memory alone.
std::string Dword(const std::string& name, uint32_t value) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", value & 0xFF, (value >> 8) & 0xFF,
                (value >> 16) & 0xFF, value >> 24);
  return "value=4\\t" + std::string(hex) + "\\t" + name + "\n";
}

std::string Hives() {
  const std::string hklm = "HKEY_LOCAL_MACHINE\\";
  const std::string config = "\\Device\\HarddiskVolume1\\WINNT\\System32\\CONFIG\\";
  const std::string profiles =
      hklm + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  return Key(hklm + "SYSTEM\\Select") + Dword("Default", 1) + Dword("Current", 1) +
         Key(hklm + "HARDWARE", {{"v", "memory"}}) + Key(hklm + "SAM", {{"v", "sam"}}) +
         Key(hklm + "SOFTWARE", {{"v", "soft"}}) + Key(hklm + "SOFTWARE\\Microsoft") +
         Key(hklm + "SOFTWARE\\Microsoft\\Windows NT") +
         Key(hklm + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion") + Key(profiles) +
         Key(profiles + "\\" + kProfile,
             {{"ProfileImagePath", "C:\\Documents and Settings\\ann"}}) +
         Key(hklm + "SYSTEM", {{"v", "sys"}}) + Key(hklm + "SYSTEM\\CurrentControlSet") +
         Key(hklm + "SYSTEM\\CurrentControlSet\\Control") +
         Key(hklm + "SYSTEM\\CurrentControlSet\\Services") + Key(hklm + "SYSTEM\\ControlSet001") +
         Key(hklm + "SYSTEM\\ControlSet001\\Control") +
         Key(hklm + "SYSTEM\\ControlSet001\\Services") +
         Key(hklm + "SYSTEM\\CurrentControlSet\\Control\\hivelist",
             {{"\\REGISTRY\\MACHINE\\HARDWARE", ""},
              {"\\REGISTRY\\MACHINE\\SAM", config + "SAM"},
              {"\\REGISTRY\\MACHINE\\SOFTWARE", config + "SOFTWARE"},
              {"\\REGISTRY\\MACHINE\\SYSTEM", config + "SYSTEM"},
              {"\\REGISTRY\\USER\\.DEFAULT", config + "DEFAULT"},
              {std::string("\\REGISTRY\\USER\\") + kProfile,
               "\\Device\\HarddiskVolume1\\Documents and Settings\\ann\\ntuser.dat"}}) +
         Key("HKEY_USERS\\.DEFAULT", {{"v", "default"}}) +
         Key(std::string("HKEY_USERS\\") + kProfile, {{"v", "ann"}});
}

class WindowsSystemStateTest : public win_nodes::WindowsNodesTest {
 protected:
  // The registry agent beside the others, and the world's hives for it.
  virtual bool WithRegistry() const { return false; }

  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(GenerateWorld());
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode());
  }

  fs::path SystemFolder() const { return Volume("c") / "WINNT" / "System32"; }
  fs::path Log() const { return SystemFolder() / "msdtc" / "msdtc.log"; }

  // The world before its layout: Windows 2000 Server with the system root C:\WINNT, the backup
  // and restore privileges held, the coordinator's service stopped and its program and log in
  // the system directory; the node's profile runs the three agents beside the data stream.
  void GenerateWorld() {
    const fs::path world = World();
    fs::create_directories(SystemFolder() / "msdtc");
    std::ofstream(world / "version") << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n"
                                     << "product=3\n";
    std::ofstream(world / "identity") << "[machine]\nname=WIN-NODE\nsystemRoot=C:\\\\WINNT\n";
    std::ofstream(world / "modules")
        << "[C:\\WINNT\\System32\\ntdll.dll]\n[C:\\WINNT\\System32\\fmifs.dll]\n";
    std::ofstream(world / "environment") << "[variables]\nSystemRoot=C:\\\\WINNT\n";
    std::ofstream(world / "token")
        << "[token]\nprivilege=SeBackupPrivilege\nprivilege=SeRestorePrivilege\n"
        << "enabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\n";
    std::ofstream(world / "services") << "[MSDTC]\ndisplay=Distributed Transaction Coordinator\n"
                                      << "start=3\nstate=stopped\n";
    // REG_EXPAND_SZ: the program's path through the system root's variable.
    std::ofstream(world / "registry")
        << (WithRegistry() ? Hives() : "")
        << "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Services\\\\Msdtc\n"
        << "value=2\\t" << WideHex("%SystemRoot%\\System32\\msdtc.exe") << "\\tImagePath\n";
    if (WithRegistry()) {
      fs::create_directories(SystemFolder() / "CONFIG");
      fs::create_directories(Volume("c") / "Documents and Settings" / "ann");
      std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
                                         << "device=\\\\Device\\\\HarddiskVolume1\n";
    }
    fs::copy_file(KR_MSDTC_PROGRAM, SystemFolder() / "msdtc.exe");
    std::ofstream(Log()) << "the coordinator's log\n";
    const fs::path tree = WindowsTree();
    fs::create_directories(tree / "config");
    fs::create_directories(tree / "bin" / "win" / "resource");
    std::ofstream(tree / "config" / "krconfig.ini")
        << "[configuration]\nbindTo=localhost\nisDatabaseServer=no\nnodeName=win-node\n"
        << "[debug]\ndebugOutput=\n"
        << "[modules]\nsup.ods=ods,ods\nods.1=ofs,ofs\nods.2=sys,sys\nods.3=mac,mac\n"
        << (WithRegistry() ? "ods.4=reg,reg\n" : "");
    for (const char* module : {KR_WIN_SYS, KR_WIN_MAC, KR_WIN_REG}) {
      fs::copy_file(module, tree / "bin" / "win" / fs::path(module).filename());
    }
    for (const char* catalog : {"krxxxsys.msg", "krxxxmac.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    tree / "bin" / "win" / "resource" / catalog);
    }
  }
};

TEST_F(WindowsSystemStateTest, TheMachinesBackupKeepsTheCoordinatorsStateAndItsRestoreResetsIt) {
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, kContainer, "--option", "updateDRInfo=enabled"}, &lines), 0)
      << Joined(lines);
  EXPECT_NE(Joined(lines).find("Backup job Machine selects 1 objects"), std::string::npos)
      << Joined(lines);
  // The container is written; nothing fails.
  const std::string backedUp = Completion(lines);
  EXPECT_EQ(backedUp.rfind("Completion code 0: ", 0), 0u) << Joined(lines);
  EXPECT_NE(backedUp.find(" 1 completed, 0 failed"), std::string::npos) << Joined(lines);
  const std::vector<std::string> errors = win_nodes::JobLogErrors(lines);
  ASSERT_EQ(errors.size(), 1u) << Joined(lines);
  // The entry's text column wraps beside its status.
  EXPECT_EQ(errors[0].rfind("The disaster recovery image of ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("win-node could not be updated in the catalog"), std::string::npos)
      << errors[0];
  EXPECT_EQ(errors[0].find("status 0:"), std::string::npos) << errors[0];
  // The coordinator loses its log; the restore of the machine gives it a fresh one.
  fs::remove(Log());
  ASSERT_EQ(Job({"restore", kJob}, &lines), 0) << Joined(lines);
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 1 selected, 1 completed, 0 failed, 0 not attempted")
      << Joined(lines);
  EXPECT_TRUE(fs::exists(Log())) << Joined(lines);
  EXPECT_EQ(win_node::ReadBytes(Log()), "reset\n") << "the program made it";
  EXPECT_NE(Joined(lines).find("Alert: "), std::string::npos)
      << "the restore asks for a restart: " << Joined(lines);

  // Without the option the walk of the machine leaves its image alone and says nothing.
  ASSERT_EQ(Job({"backup", "Plain", kContainer}, &lines), 0) << Joined(lines);
  EXPECT_EQ(Completion(lines).rfind("Completion code 0: ", 0), 0u) << Joined(lines);
  EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);
}

class WindowsRegistryStateTest : public WindowsSystemStateTest {
 protected:
  bool WithRegistry() const override { return true; }
  fs::path Config() const { return SystemFolder() / "CONFIG"; }
};

// With the registry agent the only component loaded, the container holds the registry object
// alone; its restore on the running world changes nothing live, leaves each hive's replacement
// beside it for the next start and asks for the restart; the world's restart, the node
// stopped, puts every restored hive in place.
TEST_F(WindowsRegistryStateTest, TheRegistryAloneIsRestoredAtTheWorldsRestart) {
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, kContainer}, &lines), 0) << Joined(lines);
  const std::string backedUp = Completion(lines);
  EXPECT_EQ(backedUp.rfind("Completion code 0: ", 0), 0u) << Joined(lines);
  EXPECT_NE(backedUp.find(" 2 completed, 0 failed"), std::string::npos)
      << "the container and the registry: " << Joined(lines);
  EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);
  std::map<std::string, std::string> saved;
  for (const char* hive : {"SAM", "SOFTWARE", "SYSTEM", "DEFAULT"}) {
    ASSERT_TRUE(fs::exists(Config() / hive)) << hive;
    saved[hive] = win_node::ReadBytes(Config() / hive);
  }

  ASSERT_EQ(Job({"restore", kJob}, &lines), 0)
      << Joined(lines)
      << testing::PrintToString(win_node::Matching(WindowsTree() / "log", "Reg: "));
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 2 selected, 2 completed, 0 failed, 0 not attempted")
      << Joined(lines);
  EXPECT_NE(Joined(lines).find("Alert: "), std::string::npos)
      << "the restore asks for a restart: " << Joined(lines);
  for (const auto& [hive, bytes] : saved) {
    EXPECT_TRUE(win_node::ReadBytes(Config() / hive) == bytes) << hive << ": the live file stays";
    EXPECT_TRUE(fs::exists(Config() / (hive + ".NEW"))) << hive << ": its replacement waits";
  }
  EXPECT_TRUE(fs::exists(Volume("c") / "Documents and Settings" / "ann" / "ntuser.NEW"));

  // The world's restart with the node stopped: each hive file is then what the restore wrote.
  std::map<fs::path, std::string> restored;
  for (const auto& [hive, bytes] : saved) {
    restored[Config() / hive] = win_node::ReadBytes(Config() / (hive + ".NEW"));
  }
  const fs::path ann = Volume("c") / "Documents and Settings" / "ann";
  restored[ann / "ntuser.dat"] = win_node::ReadBytes(ann / "ntuser.NEW");
  windows_->Terminate();
  windows_->ReadToEnd();
  ASSERT_EQ(windows_->WaitForExit(), 0) << testing::PrintToString(windows_->Seen());
  windows_.reset();
  program_tree::Process reboot;
  program_tree::Launch launch{KR_WIN_REBOOT, World(), {}};
  launch.environment = {"KR_W32SIM_WORLD=" + World().string()};
  ASSERT_TRUE(reboot.Start(launch, {}));
  reboot.CloseInput();
  const std::vector<std::string> said = reboot.ReadToEnd();
  ASSERT_EQ(reboot.WaitForExit(), 0) << testing::PrintToString(said);
  for (const auto& [file, bytes] : restored) {
    EXPECT_FALSE(bytes.empty()) << file;
    EXPECT_TRUE(win_node::ReadBytes(file) == bytes) << file << ": the restored hive is in place";
    fs::path replacement = file;
    EXPECT_FALSE(fs::exists(replacement.replace_extension(".NEW"))) << file;
  }
}

}  // namespace
