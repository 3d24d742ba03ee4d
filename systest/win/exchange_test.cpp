// An Exchange 2003 storage group through both nodes: krlinsdr as the catalog server with its
// virtual library, and krwinsdr on a world laid out by scripts/lay-win-tree whose Exchange
// server holds one storage group with a mailbox and a public store, the node running the
// file-system agent and the Exchange 2000/2003 agent; the databases change with the node
// stopped. krlinjob backs the storage group up in full (the logs truncated), the media verify
// with nothing failed, a restore of the full set over the changed and dismounted databases
// brings them back byte-equal and mounted; the full set left not recovered saves its restore
// environment and attaches nothing, and a later job's incremental set completing it attaches
// the databases as at the incremental; a storage group whose page an administrator set
// through the catalog restores into its folder instead, attaching nothing; a differential
// backup after a change keeps the logs it took, an incremental one truncates them; the MTA's
// folders come back with its service stopped for the restore and started after; a backup of
// Exchange's folder through the file-system agent leaves out the live databases' folder, and one
// of the whole machine also the installable file system's drive M. With only the Exchange agent
// wrapper named for the data stream's autodetection, the wrapper starts the agent each world
// needs: the 2000/2003 agent on Exchange 2003, and on an Exchange 5.5 world the 5.5 agent, whose
// full backup of both databases verifies and restores byte-equal, and whose differential backup
// keeps the logs an incremental one truncates.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "fingerprint.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using node_fixture::Line;
using program_tree::Launch;
using program_tree::Process;
using win_nodes::Hex;

constexpr char kGroup[] = "%Network%/win-node/Exchange Server/First Storage Group";
constexpr char kMailbox[] = "Mailbox Store (WIN-NODE)";
constexpr char kPublic[] = "Public Folder Store (WIN-NODE)";
constexpr const char* kDatabaseFiles[] = {"priv1.edb", "priv1.stm", "pub1.edb", "pub1.stm"};

// The storage group's page: its defaults, its name, whether and where its restores go instead.
constexpr char kGroupName[] = "First Storage Group";
constexpr char kPageProperty[] = "80f9501";
constexpr size_t kPageBytes = 542;
constexpr size_t kPageIncrementalAt = 0;
constexpr size_t kPageDifferentialAt = 4;
constexpr size_t kPageNameAt = 16;
constexpr size_t kPageRedirectAt = 277;
constexpr size_t kPageFolderAt = 281;

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string ContentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class WindowsExchangeTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path tree = WindowsTree();
    fs::create_directories(tree / "config");
    fs::create_directories(tree / "bin" / "win");
    std::ofstream(World() / "token") << "[token]\nuser=S-1-5-18\ngroup=S-1-5-32-544\n"
                                     << "privilege=SeBackupPrivilege\nprivilege="
                                     << "SeRestorePrivilege\nenabled=SeBackupPrivilege\n"
                                     << "enabled=SeRestorePrivilege\n";
    std::ofstream(World() / "identity") << "[machine]\nname=WIN-NODE\n";
    std::ofstream(tree / "config" / "krconfig.ini")
        << "[configuration]\nbindTo=localhost\nisDatabaseServer=no\nnodeName=win-node\n"
        << "[debug]\ndebugOutput=\n"
        << "[modules]\nsup.ods=ods,ods\nods.1=ofs,ofs\n"
        << Modules();
    if (!Detection().empty()) std::ofstream(tree / "config" / "krdetect.ini") << Detection();
    fs::copy_file(KR_WIN_EX2, tree / "bin" / "win" / fs::path(KR_WIN_EX2).filename(),
                  fs::copy_options::overwrite_existing);
    // The Exchange installable file system's drive M: the mailboxes as files.
    const fs::path exifs = folder_.path() / "exifs";
    fs::create_directories(exifs / "MBX" / "Administrator");
    std::ofstream(exifs / "MBX" / "Administrator" / "Inbox.eml") << "a message";
    ASSERT_NO_FATAL_FAILURE(
        StartWindowsNode({"-volume=M:" + exifs.string()}, [this] { Tool(Layout()); }));
  }

  // The data stream's agents beside the file-system agent: the profile's further modules and
  // the autodetection profile's candidates; the world's layout by its tool.
  virtual std::string Modules() const { return "ods.2=ex2,ex2\n"; }
  virtual std::string Detection() const { return ""; }
  virtual std::vector<std::string> Layout() const { return {"lay", "256"}; }

  // The world's tool, with the node stopped.
  std::string Tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {World().string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    Process tool;
    EXPECT_TRUE(tool.Start(Launch{KR_WIN_EXCTOOL, {}, {}}, all));
    tool.CloseInput();
    tool.ReadToEnd();
    EXPECT_EQ(tool.WaitForExit(), 0) << testing::PrintToString(tool.Seen());
    std::string text;
    for (const std::string& line : tool.Seen()) text += line;
    return text;
  }

  // The world's tool run with the node stopped, the node started again after.
  std::string WhileStopped(const std::vector<std::string>& arguments) {
    std::string out;
    EXPECT_NO_FATAL_FAILURE(StopWindowsNode());
    out = Tool(arguments);
    EXPECT_NO_FATAL_FAILURE(RestartWindowsNode());
    return out;
  }

  fs::path Data(const char* file) const {
    return Volume("c") / "Program Files" / "Exchsrvr" / "mdbdata" / file;
  }

  // The storage group's database files as they are now, by their fingerprints.
  std::vector<std::string> DatabaseFiles() const {
    std::vector<std::string> contents;
    for (const char* file : kDatabaseFiles) contents.push_back(fingerprint::Of(Data(file)));
    return contents;
  }

  // With the node stopped: the database files hold the contents and both databases are
  // mounted.
  void ExpectMountedAs(const std::vector<std::string>& contents) {
    ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
    const std::vector<std::string> now = DatabaseFiles();
    for (size_t at = 0; at < std::size(kDatabaseFiles); ++at) {
      EXPECT_TRUE(now[at] == contents[at]) << kDatabaseFiles[at];
    }
    EXPECT_EQ(Tool({"facts", kMailbox}).substr(0, 7), "mounted");
    EXPECT_EQ(Tool({"facts", kPublic}).substr(0, 7), "mounted");
    ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  }

  std::vector<std::string> ClosedLogs() const {
    std::vector<std::string> logs;
    for (const auto& entry : fs::directory_iterator(Data(""))) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("E00") && name.ends_with(".log") && name != "E00.log") {
        logs.push_back(name);
      }
    }
    return logs;
  }

  // The restore environments saved in the storage group's restore folder.
  size_t SavedEnvironments() const {
    size_t saved = 0;
    for (const auto& entry : fs::recursive_directory_iterator(World())) {
      if (entry.path().filename() == "restore.env" &&
          entry.path().parent_path().filename() == "First Storage Group")
        saved += 1;
    }
    return saved;
  }

  std::string Run(const std::vector<std::string>& command) {
    std::vector<std::string> lines;
    EXPECT_EQ(Job(command, &lines), 0) << Joined(lines);
    return Completion(lines);
  }

  // The storage group's page as an administrator sets it through the catalog, which hands it to
  // the node's agent and keeps what the agent took: the defaults, redirected into the folder.
  void SetRedirect(const std::string& folder) {
    const std::vector<Line> loaded =
        RunClient("krsysclasses", port_, AsAdministrator({std::string("loadpath:") + kGroup}));
    ASSERT_EQ(loaded.size(), 2u) << Describe(loaded);
    ASSERT_EQ(loaded[1].status, 0u) << Describe(loaded);
    std::string page(kPageBytes, '\0');
    page[kPageIncrementalAt] = 1;
    page[kPageDifferentialAt] = 2;
    page.replace(kPageNameAt, std::strlen(kGroupName), kGroupName);
    page[kPageRedirectAt] = 1;
    page.replace(kPageFolderAt, folder.size(), folder);
    const std::vector<Line> put = Catalog(
        port_, {"detach", "puthex:" + loaded[1].value + ":" + kPageProperty + ":" + Hex(page)});
    ASSERT_EQ(put.size(), 3u) << Describe(put);
    for (const Line& line : put) ASSERT_EQ(line.status, 0u) << Describe(put);
  }

  // The regular files beneath the folder by their names relative to it, with their
  // fingerprints.
  static std::map<std::string, std::string> FilesBeneath(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
      if (entry.is_regular_file())
        files[fs::relative(entry.path(), folder).string()] = fingerprint::Of(entry.path());
    }
    return files;
  }
};

// The world at its full size: 300 MiB in the storage group's four database files, as much again
// in the logs that made them.
class WindowsExchangeFullSizeTest : public WindowsExchangeTest {
 protected:
  std::vector<std::string> Layout() const override { return {"lay", "76800"}; }
};

TEST_F(WindowsExchangeTest, AFullBackupTruncatesTheLogsAndComesBackByteEqualAndMounted) {
  const std::vector<std::string> before = DatabaseFiles();
  ASSERT_GT(fs::file_size(Data(kDatabaseFiles[0])), 0u);
  ASSERT_FALSE(ClosedLogs().empty());
  const std::string full = Run({"backup", "GroupFull", kGroup});
  EXPECT_NE(full.find(" 1 completed, 0 failed"), std::string::npos) << full;
  // The logs below the checkpoint went with the full backup.
  EXPECT_TRUE(ClosedLogs().empty()) << testing::PrintToString(ClosedLogs());
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"verify", "--quick", "GroupFull"}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);

  // Changed and dismounted, then the full set restored.
  WhileStopped({"change", kMailbox, "0", "5", "after the full backup"});
  ASSERT_FALSE(fingerprint::Of(Data("priv1.edb")) == before[0]);
  WhileStopped({"mount", kMailbox, "no"});
  WhileStopped({"mount", kPublic, "no"});
  const std::string restored = Run({"restore", "GroupFull"});
  EXPECT_NE(restored.find(" 1 completed, 0 failed"), std::string::npos) << restored;
  ExpectMountedAs(before);
}

TEST_F(WindowsExchangeTest, AFullSetLeftNotRecoveredSavesItsEnvironmentAndAttachesNothing) {
  const std::vector<std::string> atBackup = DatabaseFiles();
  const std::string full = Run({"backup", "GroupFull", kGroup});
  EXPECT_NE(full.find(" 1 completed, 0 failed"), std::string::npos) << full;
  WhileStopped({"change", kMailbox, "0", "5", "after the full backup"});
  WhileStopped({"mount", kMailbox, "no"});
  WhileStopped({"mount", kPublic, "no"});
  ASSERT_EQ(SavedEnvironments(), 0u);

  // Left not recovered: the environment saved in the storage group's restore folder, no
  // database attached.
  const std::string left = Run({"restore", "GroupFull", "--option", "leaveNotRecovered=enabled"});
  EXPECT_NE(left.find(" 1 completed, 0 failed"), std::string::npos) << left;
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_EQ(SavedEnvironments(), 1u);
  EXPECT_EQ(Tool({"facts", kMailbox}).substr(0, 10), "dismounted");
  EXPECT_EQ(Tool({"facts", kPublic}).substr(0, 10), "dismounted");
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());

  // The same set restored again and completed: attached and as the backup took them.
  const std::string restored = Run({"restore", "GroupFull"});
  EXPECT_NE(restored.find(" 1 completed, 0 failed"), std::string::npos) << restored;
  ExpectMountedAs(atBackup);
}

// A full set restored left not recovered, then the incremental set of a later job completing
// it: each restore takes the set its own job's last run made (the incremental is the storage
// group's newer backup), so the incremental's logs reach the full set's environment and the
// databases come back attached and as the incremental backup took them, in the world at its
// full size.
TEST_F(WindowsExchangeFullSizeTest, AFullThenAnIncrementalSetComeBackAttachedAsAtTheIncremental) {
  const std::vector<std::string> atFull = DatabaseFiles();
  const std::string full = Run({"backup", "GroupFull", kGroup});
  EXPECT_NE(full.find(" 1 completed, 0 failed"), std::string::npos) << full;
  WhileStopped({"change", kMailbox, "0", "5", "after the full backup"});
  const std::string incremental = Run({"backup", "GroupInc", kGroup, "--level", "incremental"});
  EXPECT_NE(incremental.find(" 1 completed, 0 failed"), std::string::npos) << incremental;
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"verify", "--quick", "GroupInc"}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  const std::vector<std::string> atIncremental = DatabaseFiles();
  ASSERT_FALSE(atIncremental[0] == atFull[0]) << "the change reached the mailbox store";
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());

  WhileStopped({"change", kMailbox, "0", "5", "after the incremental backup"});
  WhileStopped({"mount", kMailbox, "no"});
  WhileStopped({"mount", kPublic, "no"});
  const std::string left =
      Run({"restore", "GroupFull", "--last-run", "--option", "leaveNotRecovered=enabled"});
  EXPECT_NE(left.find(" 1 completed, 0 failed"), std::string::npos) << left;
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_EQ(SavedEnvironments(), 1u);
  EXPECT_TRUE(fingerprint::Of(Data(kDatabaseFiles[0])) == atFull[0])
      << "the full set, not the incremental";
  EXPECT_EQ(Tool({"facts", kMailbox}).substr(0, 10), "dismounted");
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());

  const std::string restored = Run({"restore", "GroupInc", "--last-run"});
  EXPECT_NE(restored.find(" 1 completed, 0 failed"), std::string::npos) << restored;
  ExpectMountedAs(atIncremental);
}

// A storage group whose page an administrator set to a folder restores into that folder: the
// full set's databases and the later differential set's logs land there byte-equal with what
// the backups took, and the live databases are neither written nor dismounted, no restore
// environment made. The page outlives a restart of the node, whose agent keeps its settings only
// in memory: the catalog hands its copy to the agent again for each restore. A folder leading
// out with ".." is refused with nothing written.
TEST_F(WindowsExchangeTest,
       ARedirectedRestoreWritesTheBackedUpFilesIntoTheFolderAndAttachesNothing) {
  std::map<std::string, std::string> taken;
  for (const char* file : kDatabaseFiles) taken[file] = fingerprint::Of(Data(file));
  const std::string full = Run({"backup", "GroupFull", kGroup});
  EXPECT_NE(full.find(" 1 completed, 0 failed"), std::string::npos) << full;
  WhileStopped({"change", kMailbox, "0", "5", "after the full backup"});
  const std::string differential = Run({"backup", "GroupDiff", kGroup, "--level", "differential"});
  EXPECT_NE(differential.find(" 1 completed, 0 failed"), std::string::npos) << differential;
  // The differential backup took the logs since the full one and kept them.
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  const std::vector<std::string> logs = ClosedLogs();
  ASSERT_FALSE(logs.empty());
  for (const std::string& log : logs) taken[log] = fingerprint::Of(Data(log.c_str()));
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());

  ASSERT_NO_FATAL_FAILURE(SetRedirect("C:\\Moved\\..\\Outside"));
  std::vector<std::string> lines;
  EXPECT_NE(Job({"restore", "GroupFull", "--last-run"}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 completed, 1 failed"), std::string::npos) << Joined(lines);
  EXPECT_FALSE(fs::exists(Volume("c") / "Moved"));
  EXPECT_FALSE(fs::exists(Volume("c") / "Outside"));

  ASSERT_NO_FATAL_FAILURE(SetRedirect("C:\\Redirected"));
  WhileStopped({"change", kMailbox, "0", "5", "after the differential backup"});
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  const std::vector<std::string> live = DatabaseFiles();
  const std::vector<std::string> liveLogs = ClosedLogs();
  ASSERT_FALSE(live[0] == taken.at(kDatabaseFiles[0]));
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());

  const std::string restored = Run({"restore", "GroupFull", "--last-run"});
  EXPECT_NE(restored.find(" 1 completed, 0 failed"), std::string::npos) << restored;
  const std::string rolled = Run({"restore", "GroupDiff", "--last-run"});
  EXPECT_NE(rolled.find(" 1 completed, 0 failed"), std::string::npos) << rolled;
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  const std::map<std::string, std::string> moved = FilesBeneath(Volume("c") / "Redirected");
  EXPECT_EQ(moved.size(), taken.size());
  for (const auto& [name, content] : taken) {
    const auto found = moved.find(name);
    EXPECT_TRUE(found != moved.end() && found->second == content) << name;
  }
  EXPECT_TRUE(DatabaseFiles() == live) << "the live databases untouched";
  EXPECT_EQ(ClosedLogs(), liveLogs);
  EXPECT_EQ(Tool({"facts", kMailbox}).substr(0, 7), "mounted");
  EXPECT_EQ(Tool({"facts", kPublic}).substr(0, 7), "mounted");
  EXPECT_EQ(SavedEnvironments(), 0u);
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
}

TEST_F(WindowsExchangeTest, ADifferentialBackupKeepsTheLogsAndAnIncrementalOneTruncatesThem) {
  const std::string full = Run({"backup", "GroupFull", kGroup});
  EXPECT_NE(full.find(" 1 completed, 0 failed"), std::string::npos) << full;
  WhileStopped({"change", kMailbox, "0", "5", "after the full backup"});
  const std::string differential = Run({"backup", "GroupDiff", kGroup, "--level", "differential"});
  EXPECT_NE(differential.find(" 1 completed, 0 failed"), std::string::npos) << differential;
  // The log the differential backup closed and took stays.
  EXPECT_FALSE(ClosedLogs().empty());
  const std::string incremental = Run({"backup", "GroupInc", kGroup, "--level", "incremental"});
  EXPECT_NE(incremental.find(" 1 completed, 0 failed"), std::string::npos) << incremental;
  EXPECT_TRUE(ClosedLogs().empty()) << testing::PrintToString(ClosedLogs());
}

TEST_F(WindowsExchangeTest, TheMtaComesBackWithItsServiceStoppedAndStartedAfter) {
  const fs::path mta = Volume("c") / "Program Files" / "Exchsrvr" / "mtadata";
  const char* files[] = {"db000001.dat", "db000002.dat", "mtacheck.out/db100001.dat"};
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  ASSERT_EQ(Tool({"service", "MSExchangeMTA"}), "running");
  fs::create_directories(mta / "mtacheck.out");
  for (const char* file : files) std::ofstream(mta / file, std::ios::binary) << "queued " << file;
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  const std::string full =
      Run({"backup", "MtaFull", "%Network%/win-node/Exchange Server/Queued Messages (MTA)"});
  EXPECT_NE(full.find(" 1 completed, 0 failed"), std::string::npos) << full;
  // The backup gave the service back running.
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_EQ(Tool({"service", "MSExchangeMTA"}), "running");
  std::ofstream(mta / files[0], std::ios::binary) << "changed";
  fs::remove(mta / files[2]);
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());

  // The running service holds its files, so a restore that writes them stopped it first.
  const std::string restored = Run({"restore", "MtaFull"});
  EXPECT_NE(restored.find(" 1 completed, 0 failed"), std::string::npos) << restored;
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  for (const char* file : files) {
    EXPECT_EQ(ContentOf(mta / file), std::string("queued ") + file) << file;
  }
  EXPECT_EQ(Tool({"service", "MSExchangeMTA"}), "running");
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
}

TEST_F(WindowsExchangeTest, AFileSystemBackupLeavesTheLiveDatabaseFolderToTheAgent) {
  // The databases' folder is announced at the agent's start and at every begin of a backup, so
  // the file-system agent selects neither it nor any of its live files.
  const fs::path exchange = Volume("c") / "Program Files" / "Exchsrvr";
  size_t outside = 0;
  size_t inside = 0;
  for (const auto& entry : fs::recursive_directory_iterator(exchange)) {
    const bool database = entry.path().string().find("mdbdata") != std::string::npos;
    (database ? inside : outside) += 1;
  }
  ASSERT_GT(inside, 4u);
  std::vector<std::string> lines;
  ASSERT_EQ(
      Job({"backup", "Folder", "%Network%/win-node/File System/C:/Program Files/Exchsrvr"}, &lines),
      0)
      << Joined(lines);
  // The machine, the folder and everything in it but the databases' folder and its files; none
  // failed.
  const size_t selected = outside + 2;
  EXPECT_EQ(Completion(lines), "Completion code 0: " + std::to_string(selected) + " selected, " +
                                   std::to_string(selected - 1) +
                                   " completed, 0 failed, 1 not attempted")
      << Joined(lines);
}

// A world of either version with only the Exchange agent wrapper named, in the data stream's
// autodetection profile: the wrapper starts the agent that world needs.
class WindowsExchangeWrapperTest : public WindowsExchangeTest {
 protected:
  std::string Modules() const override { return ""; }
  std::string Detection() const override { return "[generic]\nods.1=exw,exw\n"; }
};

// On Exchange 2003 the wrapper starts the Exchange 2000/2003 agent, which backs up the storage
// group.
TEST_F(WindowsExchangeWrapperTest, OnExchange2003TheWrapperStartsTheStorageGroupsAgent) {
  const std::string full = Run({"backup", "GroupFull", kGroup});
  EXPECT_NE(full.find(" 1 completed, 0 failed"), std::string::npos) << full;
  EXPECT_TRUE(ClosedLogs().empty()) << testing::PrintToString(ClosedLogs());
}

constexpr char kStore55[] = "%Network%/win-node/Exchange 5.5 Server/Information Store";
constexpr char kDirectory55[] = "%Network%/win-node/Exchange 5.5 Server/Directory Service";
// The 5.5 server's database files beneath its folder: the information store's private and public
// databases, the directory's.
constexpr const char* kFiles55[] = {"MDBDATA/PRIV.EDB", "MDBDATA/PUB.EDB", "DSADATA/DIR.EDB"};

// An Exchange 5.5 server (256 KiB a database file, so that the run stays short): the wrapper
// starts the Exchange 5.5 agent, whose backups and restores move each database through a pipe.
class WindowsExchange55Test : public WindowsExchangeWrapperTest {
 protected:
  std::vector<std::string> Layout() const override { return {"lay55", "256"}; }

  fs::path Server(const std::string& relative) const { return Volume("c") / "exchsrvr" / relative; }
  std::vector<std::string> StoreFiles() const {
    std::vector<std::string> contents;
    for (const char* file : kFiles55) contents.push_back(ContentOf(Server(file)));
    return contents;
  }
  // The closed logs of a database's folder ("EDB" and a generation; "EDB.log" is the current).
  std::vector<std::string> ClosedLogs55(const char* folder) const {
    std::vector<std::string> logs;
    for (const auto& entry : fs::directory_iterator(Server(folder))) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("EDB") && name.ends_with(".log") && name != "EDB.log")
        logs.push_back(name);
    }
    return logs;
  }
};

// Both databases backed up in full (the logs truncated), the media verified, both changed, then
// restored: every database file as the backup took it, the databases' services left stopped as
// the restore stopped them, the system attendant running.
TEST_F(WindowsExchange55Test, BothStoresComeBackByteEqualWithTheirServicesLeftStopped) {
  const std::vector<std::string> before = StoreFiles();
  for (const std::string& content : before) ASSERT_FALSE(content.empty());
  ASSERT_FALSE(ClosedLogs55("MDBDATA").empty());
  const std::string full = Run({"backup", "StoresFull", kStore55, kDirectory55});
  EXPECT_NE(full.find(" 2 completed, 0 failed"), std::string::npos) << full;
  EXPECT_TRUE(ClosedLogs55("MDBDATA").empty()) << testing::PrintToString(ClosedLogs55("MDBDATA"));
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"verify", "--quick", "StoresFull"}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);

  WhileStopped({"change55", "Private Information Store", "0", "5", "after the full backup"});
  WhileStopped({"change55", "Directory", "0", "100", "after the full backup"});
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  const std::vector<std::string> changed = StoreFiles();
  ASSERT_FALSE(changed[0] == before[0]);
  ASSERT_FALSE(changed[2] == before[2]);
  EXPECT_EQ(Tool({"service", "MSExchangeIS"}), "running");
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());

  const std::string restored = Run({"restore", "StoresFull"});
  EXPECT_NE(restored.find(" 2 completed, 0 failed"), std::string::npos) << restored;
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  const std::vector<std::string> now = StoreFiles();
  for (size_t at = 0; at < std::size(kFiles55); ++at) {
    EXPECT_TRUE(now[at] == before[at]) << kFiles55[at];
  }
  EXPECT_EQ(Tool({"service", "MSExchangeIS"}), "stopped");
  EXPECT_EQ(Tool({"service", "MSExchangeDS"}), "stopped");
  EXPECT_EQ(Tool({"service", "MSExchangeSA"}), "running");
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
}

// After a full backup, a differential one of the information store keeps the log it closed and
// took, an incremental one truncates it: the job's level reaches the agent the wrapper started.
TEST_F(WindowsExchange55Test, ADifferentialBackupKeepsTheLogsAndAnIncrementalOneTruncatesThem) {
  const std::string full = Run({"backup", "StoreFull", kStore55});
  EXPECT_NE(full.find(" 1 completed, 0 failed"), std::string::npos) << full;
  ASSERT_TRUE(ClosedLogs55("MDBDATA").empty());
  WhileStopped({"change55", "Public Information Store", "0", "5", "after the full backup"});
  const std::string differential =
      Run({"backup", "StoreDiff", kStore55, "--level", "differential"});
  EXPECT_NE(differential.find(" 1 completed, 0 failed"), std::string::npos) << differential;
  EXPECT_FALSE(ClosedLogs55("MDBDATA").empty());
  const std::string incremental = Run({"backup", "StoreInc", kStore55, "--level", "incremental"});
  EXPECT_NE(incremental.find(" 1 completed, 0 failed"), std::string::npos) << incremental;
  EXPECT_TRUE(ClosedLogs55("MDBDATA").empty()) << testing::PrintToString(ClosedLogs55("MDBDATA"));
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"verify", "--quick", "StoreInc"}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
}

// Both stores' full set restored left not recovered, then the incremental set of a later job:
// the full restore leaves every database file as the full backup took it, services stopped, and
// the incremental's logs then replay onto them, so each comes back as at the incremental.
TEST_F(WindowsExchange55Test,
       AFullSetLeftNotRecoveredThenTheIncrementalComeBackAsAtTheIncremental) {
  const std::string full = Run({"backup", "StoresFull", kStore55, kDirectory55});
  EXPECT_NE(full.find(" 2 completed, 0 failed"), std::string::npos) << full;
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  const std::vector<std::string> atFull = StoreFiles();
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  WhileStopped({"change55", "Private Information Store", "0", "5", "after the full backup"});
  WhileStopped({"change55", "Directory", "0", "100", "after the full backup"});
  const std::string incremental =
      Run({"backup", "StoresInc", kStore55, kDirectory55, "--level", "incremental"});
  EXPECT_NE(incremental.find(" 2 completed, 0 failed"), std::string::npos) << incremental;
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"verify", "--quick", "StoresInc"}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  const std::vector<std::string> atIncremental = StoreFiles();
  ASSERT_FALSE(atIncremental[0] == atFull[0]) << "the change reached the private store";
  ASSERT_FALSE(atIncremental[2] == atFull[2]) << "the change reached the directory";
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  WhileStopped({"change55", "Private Information Store", "0", "5", "after the incremental"});
  WhileStopped({"change55", "Directory", "0", "100", "after the incremental"});

  const std::string left =
      Run({"restore", "StoresFull", "--last-run", "--option", "leaveNotRecovered=enabled"});
  EXPECT_NE(left.find(" 2 completed, 0 failed"), std::string::npos) << left;
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  const std::vector<std::string> unrecovered = StoreFiles();
  for (size_t at = 0; at < std::size(kFiles55); ++at) {
    EXPECT_TRUE(unrecovered[at] == atFull[at]) << kFiles55[at] << ": the full set, unrecovered";
  }
  EXPECT_EQ(Tool({"service", "MSExchangeIS"}), "stopped");
  EXPECT_EQ(Tool({"service", "MSExchangeDS"}), "stopped");
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());

  const std::string restored = Run({"restore", "StoresInc", "--last-run"});
  EXPECT_NE(restored.find(" 2 completed, 0 failed"), std::string::npos) << restored;
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  const std::vector<std::string> now = StoreFiles();
  for (size_t at = 0; at < std::size(kFiles55); ++at) {
    EXPECT_TRUE(now[at] == atIncremental[at]) << kFiles55[at];
  }
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
}

// A backup of the whole machine: the file-system agent leaves the Exchange installable file
// system's drive M and the live databases' folder, whose files the running store holds, to the
// Exchange agent, which backs the storage group up itself; every other volume, folder and file
// is on the medium and nothing failed, no file found in use. The node's own trace, written all
// through the backup, is left out as a site does with a filter of its own.
TEST_F(WindowsExchangeTest, AMachineBackupLeavesDriveMAndTheDatabaseFolderToTheAgent) {
  // The machine's own object backs up through the machine agent.
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  std::ofstream(WindowsTree() / "config" / "krconfig.ini", std::ios::app) << "ods.3=mac,mac\n";
  fs::copy_file(KR_WIN_MAC, WindowsTree() / "bin" / "win" / fs::path(KR_WIN_MAC).filename(),
                fs::copy_options::overwrite_existing);
  std::ofstream(WindowsTree() / "config" / "filter.ini")
      << "[exclude.all]\npath=C:\\KRBackup\\log /s\n";
  const fs::path installed = Volume("c") / "Program Files" / "Exchsrvr";
  for (const char* program : {"store.exe", "mad.exe"})
    std::ofstream(installed / "bin" / program, std::ios::binary) << "program " << program;
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());

  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", "Machine", "%Network%/win-node"}, &lines), 0) << Joined(lines);
  const std::string completion = Completion(lines);
  EXPECT_NE(completion.find(" 0 failed, 0 not attempted"), std::string::npos) << Joined(lines);
  EXPECT_EQ(win_nodes::JobLogErrors(lines), std::vector<std::string>{}) << Joined(lines);

  const std::vector<Line> loaded =
      RunClient("krsysclasses", port_,
                AsAdministrator({"loadpath:%Network%/win-node/File System",
                                 "loadpath:%Network%/win-node/Exchange Server"}));
  ASSERT_EQ(loaded.size(), 3u) << Describe(loaded);
  for (const Line& line : loaded) ASSERT_EQ(line.status, 0u) << Describe(loaded);
  const std::string volumes = loaded[1].value;
  const std::vector<Line> placed =
      Catalog(port_, {"detach", "child:" + volumes + ":C:", "child:@2:Program Files",
                      "child:@3:Exchsrvr", "child:@4:bin", "placed:" + volumes, "placed:@4",
                      "placed:@5", "placed:" + loaded[2].value});
  ASSERT_EQ(placed.size(), 10u) << Describe(placed);
  for (const Line& line : placed) ASSERT_EQ(line.status, 0u) << Describe(placed);
  // The names of the children that have an instance on a medium.
  const auto names = [](const std::string& value) {
    std::set<std::string> found;
    std::istringstream list(value);
    for (std::string entry; std::getline(list, entry, ',');)
      found.insert(entry.substr(0, entry.find('=')));
    return found;
  };

  EXPECT_EQ(names(placed[6].value), (std::set<std::string>{"C:", "D:", "E:"}));
  std::set<std::string> exchange;
  std::set<std::string> bin;
  for (const auto& entry : fs::directory_iterator(installed))
    exchange.insert(entry.path().filename().string());
  for (const auto& entry : fs::directory_iterator(installed / "bin"))
    bin.insert(entry.path().filename().string());
  ASSERT_EQ(exchange.erase("mdbdata"), 1u);
  ASSERT_FALSE(bin.empty());
  EXPECT_EQ(names(placed[7].value), exchange);
  EXPECT_EQ(names(placed[8].value), bin);
  EXPECT_EQ(names(placed[9].value),
            (std::set<std::string>{"First Storage Group", "Queued Messages (MTA)"}));
}

}  // namespace
