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
#include "sysstate_world.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;

constexpr char kContainer[] = "%Network%/win-node/System State";
constexpr char kJob[] = "Machine";

using sysstate_world::Dword;
using sysstate_world::Hives;
using sysstate_world::Joined;
using sysstate_world::Key;
using sysstate_world::WideHex;

// A job's closing counts when each of its objects was written: a backup's also holds the
// machine, which the catalog selects above what is selected beneath it; the data stream walks
// it for its children and writes nothing of its own (it has no data), so it counts as not
// attempted. Restores and verifies read what the medium holds and select only that.
std::string Whole(size_t objects) {
  const std::string n = std::to_string(objects);
  return "Completion code 0: " + n + " selected, " + n + " completed, 0 failed, 0 not attempted";
}
std::string BackedUp(size_t objects) {
  return "Completion code 0: " + std::to_string(objects + 1) + " selected, " +
         std::to_string(objects) + " completed, 0 failed, 1 not attempted";
}

class WindowsSystemStateTest : public win_nodes::WindowsNodesTest {
 protected:
  // The registry agent beside the others, and the world's hives for it.
  virtual bool WithRegistry() const { return false; }
  // Where the world's keys of the current control set are written: the set itself where the
  // world has hives (its current set a link to it), else a plain key.
  std::string ControlSet() const {
    return WithRegistry() ? "SYSTEM\\ControlSet001" : "SYSTEM\\CurrentControlSet";
  }
  // The event log, COM+ and boot and protected-files agents beside them, and their world.
  virtual bool WithComponents() const { return false; }

  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(GenerateWorld());
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode());
  }

  fs::path SystemFolder() const { return Volume("c") / "WINNT" / "System32"; }
  fs::path Log() const { return SystemFolder() / "msdtc" / "msdtc.log"; }

  // The registry keys of the components: the system partition, the event logs' files, the
  // web server's version and the session manager that keeps the moves of the next start.
  std::string ComponentKeys() const {
    const std::string hklm = "HKEY_LOCAL_MACHINE\\";
    const std::string logs = hklm + ControlSet() + "\\Services\\EventLog\\";
    std::string keys =
        Key(hklm + "SYSTEM\\Setup", {{"SystemPartition", "\\Device\\HarddiskVolume1"}}) +
        Key(hklm + ControlSet() + "\\Services\\EventLog");
    for (const char* log : {"Application", "Security", "System"}) {
      keys +=
          Key(logs + log, {{"File", std::string("C:\\WINNT\\System32\\config\\") + log + ".Evt"}});
    }
    return keys + Key(hklm + "SOFTWARE\\Microsoft\\INetStp") + Dword("MajorVersion", 6) +
           Key(hklm + ControlSet() + "\\Control\\Session Manager");
  }

  // The components' files: boot files in C:'s root, protected files with their catalog and
  // cache, counters, the metabase, three event logs and the COM+ database.
  void ComponentFiles() {
    const fs::path c = Volume("c");
    const fs::path system = SystemFolder();
    std::ofstream(World() / "sfc") << "[protected]\nfile=C:\\\\WINNT\\\\System32\\\\kernel32.dll\n"
                                   << "file=C:\\\\WINNT\\\\System32\\\\drivers\\\\tcpip.sys\n";
    const std::vector<std::pair<fs::path, std::string>> files = {
        {c / "ntldr", std::string(4000, 'n')},
        {c / "boot.ini", "[boot loader]\ntimeout=30\n"},
        {c / "ntdetect.com", std::string(3000, 'd')},
        {system / "CatRoot" / "{F750E6C3-38EE-11D1-85E5-00C04FC295EE}" / "nt5.cat", "cat5"},
        {system / "kernel32.dll", std::string(2048, 'k')},
        {system / "drivers" / "tcpip.sys", "tcpip"},
        {system / "dllcache" / "kernel32.dll", std::string(2048, 'k')},
        {system / "perfh009.dat", "help"},
        {system / "inetsrv" / "metabase.xml", "<metabase/>"},
        {system / "inetsrv" / "mbschema.xml", "<schema/>"},
        {system / "config" / "Application.Evt", "application records"},
        {system / "config" / "Security.Evt", "security records"},
        {system / "config" / "System.Evt", "system records"},
        {c / "WINNT" / "Registration" / "R000000000001.clb", "registration database"},
    };
    for (const auto& [path, bytes] : files) {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << bytes;
    }
  }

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
        << "[C:\\WINNT\\System32\\ntdll.dll]\n[C:\\WINNT\\System32\\fmifs.dll]\n"
        << (WithComponents() ? "[C:\\WINNT\\System32\\sfc.dll]\nexport=SfcGetNextProtectedFile\n"
                             : "");
    std::ofstream(world / "environment") << "[variables]\nSystemRoot=C:\\\\WINNT\n";
    std::ofstream(world / "token")
        << "[token]\nprivilege=SeBackupPrivilege\nprivilege=SeRestorePrivilege\n"
        << "enabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\n";
    std::ofstream(world / "services")
        << "[MSDTC]\ndisplay=Distributed Transaction Coordinator\nstart=3\nstate=stopped\n"
        << (WithComponents() ? "[Eventlog]\ndisplay=Event Log\nstart=2\nstate=running\n" : "");
    if (WithComponents()) ComponentFiles();
    // REG_EXPAND_SZ: the program's path through the system root's variable.
    std::ofstream(world / "registry")
        << (WithRegistry() ? Hives() : "") << (WithComponents() ? ComponentKeys() : "")
        << Key("HKEY_LOCAL_MACHINE\\" + ControlSet() + "\\Services\\Msdtc") << "value=2\\t"
        << WideHex("%SystemRoot%\\System32\\msdtc.exe") << "\\tImagePath\n";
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
        << (WithRegistry() ? "ods.4=reg,reg\n" : "")
        << (WithComponents() ? "ods.5=evt,evt\nods.6=com,com\nods.7=sfp,sfp\n" : "");
    for (const char* module :
         {KR_WIN_SYS, KR_WIN_MAC, KR_WIN_REG, KR_WIN_EVT, KR_WIN_COM, KR_WIN_SFP}) {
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
  EXPECT_EQ(Completion(lines), BackedUp(1)) << Joined(lines);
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
  EXPECT_EQ(Completion(lines), Whole(1)) << Joined(lines);
  EXPECT_TRUE(fs::exists(Log())) << Joined(lines);
  EXPECT_EQ(win_node::ReadBytes(Log()), "reset\n") << "the program made it";
  EXPECT_NE(Joined(lines).find("Alert: "), std::string::npos)
      << "the restore asks for a restart: " << Joined(lines);

  // Without the option the walk of the machine leaves its image alone and says nothing.
  ASSERT_EQ(Job({"backup", "Plain", kContainer}, &lines), 0) << Joined(lines);
  EXPECT_EQ(Completion(lines), BackedUp(1)) << Joined(lines);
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
  EXPECT_EQ(Completion(lines), BackedUp(2)) << "the container and the registry: " << Joined(lines);
  EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);
  std::map<std::string, std::string> saved;
  for (const char* hive : {"SAM", "SOFTWARE", "SYSTEM", "DEFAULT"}) {
    ASSERT_TRUE(fs::exists(Config() / hive)) << hive;
    saved[hive] = win_node::ReadBytes(Config() / hive);
  }

  ASSERT_EQ(Job({"restore", kJob}, &lines), 0)
      << Joined(lines)
      << testing::PrintToString(win_node::Matching(WindowsTree() / "log", "Reg: "));
  EXPECT_EQ(Completion(lines), Whole(2)) << Joined(lines);
  EXPECT_NE(Joined(lines).find("Alert: "), std::string::npos)
      << "the restore asks for a restart: " << Joined(lines);
  for (const auto& [hive, bytes] : saved) {
    EXPECT_TRUE(win_node::ReadBytes(Config() / hive) == bytes) << hive << ": the live file stays";
    EXPECT_TRUE(fs::exists(Config() / (hive + ".NEW"))) << hive << ": its replacement waits";
  }
  EXPECT_TRUE(fs::exists(Volume("c") / "Documents and Settings" / "ann" / "ntuser.NEW"));

  // The world's restart with the node stopped: each hive file is then what the restore wrote,
  // and the former one its ".OLD"; SYSTEM's but for the restart's pending renames, which the
  // restart carries out and takes out of it.
  std::map<fs::path, std::string> restored;
  for (const auto& [hive, bytes] : saved) {
    if (std::string(hive) == "SYSTEM") continue;
    restored[Config() / hive] = win_node::ReadBytes(Config() / (hive + ".NEW"));
  }
  const std::string liveSystem = win_node::ReadBytes(Config() / "SYSTEM");
  const fs::path ann = Volume("c") / "Documents and Settings" / "ann";
  restored[ann / "ntuser.dat"] = win_node::ReadBytes(ann / "ntuser.NEW");
  windows_->Terminate();
  windows_->ReadToEnd();
  ASSERT_EQ(windows_->WaitForExit(), 0) << testing::PrintToString(windows_->Seen());
  windows_.reset();
  ASSERT_NO_FATAL_FAILURE(RebootWorld());
  for (const auto& [file, bytes] : restored) {
    EXPECT_FALSE(bytes.empty()) << file;
    EXPECT_TRUE(win_node::ReadBytes(file) == bytes) << file << ": the restored hive is in place";
    fs::path replacement = file;
    EXPECT_FALSE(fs::exists(replacement.replace_extension(".NEW"))) << file;
  }
  EXPECT_FALSE(fs::exists(Config() / "SYSTEM.NEW"));
  EXPECT_TRUE(win_node::ReadBytes(Config() / "SYSTEM.OLD") == liveSystem) << "SYSTEM was swapped";
  EXPECT_FALSE(fs::exists(Config() / "SYSTEM.NEW.LOG")) << "the restart took its pending delete";
}

class WindowsComponentsStateTest : public WindowsSystemStateTest {
 protected:
  bool WithRegistry() const override { return true; }
  bool WithComponents() const override { return true; }
};

// Every component of the system state through both nodes: the backup holds them all; after the
// files change the restore writes the boot files in place and imports the COM+ database at
// once, the protected files and event logs waiting beside their live files for the restart,
// which the world's reboot, the node stopped, carries out.
TEST_F(WindowsComponentsStateTest, EveryComponentComesBackAtOnceOrAtTheRestart) {
  const fs::path c = Volume("c");
  const fs::path kernel = SystemFolder() / "kernel32.dll";
  const fs::path log = SystemFolder() / "config" / "System.Evt";
  const fs::path boot = c / "boot.ini";
  const fs::path database = c / "WINNT" / "Registration" / "R000000000001.clb";
  std::map<fs::path, std::string> before;
  for (const fs::path& file : {kernel, log, boot, database})
    before[file] = win_node::ReadBytes(file);

  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, kContainer}, &lines), 0) << Joined(lines);
  // The container, the registry, the event logs, COM+ and the boot and protected files.
  EXPECT_EQ(Completion(lines), BackedUp(5)) << Joined(lines);
  ASSERT_EQ(Job({"verify", kJob}, &lines), 0) << Joined(lines);
  EXPECT_EQ(Completion(lines), Whole(5)) << Joined(lines);

  for (const auto& [file, bytes] : before) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << "changed " << file.filename().string();
  }
  ASSERT_EQ(Job({"restore", kJob}, &lines), 0) << Joined(lines);
  EXPECT_EQ(Completion(lines), Whole(5)) << Joined(lines);
  EXPECT_NE(Joined(lines).find("Alert: "), std::string::npos) << Joined(lines);
  EXPECT_TRUE(win_node::ReadBytes(boot) == before[boot]) << "boot files are written in place";
  EXPECT_TRUE(win_node::ReadBytes(database) == before[database]) << "the database is imported";
  EXPECT_EQ(win_node::ReadBytes(kernel), "changed kernel32.dll") << "a protected file waits";
  EXPECT_EQ(win_node::ReadBytes(log), "changed System.Evt") << "a live log waits";

  windows_->Terminate();
  windows_->ReadToEnd();
  ASSERT_EQ(windows_->WaitForExit(), 0) << testing::PrintToString(windows_->Seen());
  windows_.reset();
  ASSERT_NO_FATAL_FAILURE(RebootWorld());
  for (const auto& [file, bytes] : before) {
    EXPECT_TRUE(win_node::ReadBytes(file) == bytes) << file << " after the restart";
  }
}

// The system state and the system directory of C: in one job: the files the system-state
// agents announce (the hives, the live logs) are theirs alone, and the C: part of the job holds
// none of them; its other files it holds.
TEST_F(WindowsComponentsStateTest, AFileBackupInTheSameJobHoldsNoneOfTheAnnouncedFiles) {
  const std::string system = "%Network%/win-node/File System/C:/WINNT/System32";
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", "Both", kContainer, system}, &lines), 0) << Joined(lines);
  EXPECT_EQ(Completion(lines).rfind("Completion code 0: ", 0), 0u) << Joined(lines);
  // Left out, not failed: the live files the world holds in use are never opened; the machine
  // alone is not attempted.
  const std::string counts = Completion(lines);
  EXPECT_EQ(counts.substr(counts.find(" completed, ") + 1), "completed, 0 failed, 1 not attempted")
      << Joined(lines);
  fs::create_directories(Volume("e") / "dst");
  ASSERT_EQ(Job({"restore", "Both", "--to", "%Network%/win-node/File System/E:/dst"}, &lines), 0)
      << Joined(lines);
  const fs::path restored = Volume("e") / "dst" / "System32";
  ASSERT_TRUE(fs::exists(restored / "msdtc.exe")) << Joined(lines);
  EXPECT_TRUE(fs::exists(restored / "perfh009.dat")) << "a file no agent announces";
  EXPECT_TRUE(fs::exists(restored / "kernel32.dll")) << "the protected files' agent announces none";
  for (const char* announced : {"CONFIG/SYSTEM", "CONFIG/SOFTWARE", "CONFIG/SAM", "CONFIG/DEFAULT",
                                "config/System.Evt", "config/Application.Evt"}) {
    EXPECT_FALSE(fs::exists(restored / announced)) << announced;
  }
}

}  // namespace
