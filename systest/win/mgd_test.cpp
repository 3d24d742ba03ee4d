// An Exchange 2010 mailbox database through both nodes: krlinsdr as the catalog server with its
// virtual library, and krwinsdr on a stand-in world running the data stream service with the
// file-system agent, krwinv60 and, in its bin folder, the test managed-code driver krwinmgd.dll.
// The world's Exchange server holds the database DB1 in its management shell's table, the
// Exchange writer reports its component and the world's database checker knows its folders. The
// Exchange container asks the node's managed-code driver for its shell runners, so the catalog
// lists DB1 as the shell names it; krlinjob backs DB1 up with the checker answering, and restores
// it into itself and into its recovery database, the world's shell log showing each command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "snapshot_world.h"
#include "sup/scramble.h"
#include "sysstate_world.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using node_fixture::Line;
using sysstate_world::Joined;

constexpr char kContainer[] = "%Network%/win-node/Exchange Server";
constexpr char kObject[] = "%Network%/win-node/Exchange Server/DB1";
constexpr char kJob[] = "Mailbox";
constexpr char kGuid[] = "0a0b0c0d-0000-1111-2222-333333333333";
constexpr char kSnapIn[] = "Microsoft.Exchange.Management.PowerShell.E2010";
// The catalog property that holds a database object's restore target, and its record's layout.
constexpr char kRestoreProperty[] = "1022e";
constexpr size_t kRestoreRecordBytes = 644;
constexpr size_t kRestoreNameAt = 4;
constexpr uint32_t kRestoreIntoRecovery = 1;
// The Exchange container's configuration page: the account of its remote shells, the user name
// at 0 and the scrambled password at 128, 128 bytes each.
constexpr char kAccountPage[] = "280c0006";
constexpr size_t kAccountPageBytes = 256;
constexpr size_t kAccountPasswordAt = 128;
constexpr char kUser[] = "EXCH\\backup";
constexpr char kPassword[] = "S3cret pass";

// The database's files as the world's volume C: holds them, by path below the volume.
const std::map<std::string, std::string>& DatabaseFiles() {
  static const auto* files = new std::map<std::string, std::string>{
      {"ExchDB/DB1/DB1.edb", std::string("the mailbox database\0with a zero byte", 37)},
      {"ExchDB/DB1/Logs/E00.log", "the current log"},
      {"ExchDB/DB1/Logs/E0000000001.log", "the first closed log"},
      {"ExchDB/DB1/Logs/E00.chk", "the checkpoint"},
  };
  return *files;
}

// A text of a world file's value, its escapes undone.
std::string Unescaped(const std::string& value) {
  std::string text;
  for (size_t at = 0; at < value.size(); ++at) {
    if (value[at] != '\\' || at + 1 == value.size()) {
      text += value[at];
      continue;
    }
    const char next = value[++at];
    if (next == 't') {
      text += '\t';
    } else if (next == 'n') {
      text += '\n';
    } else if (next == 'r') {
      text += '\r';
    } else if (next == 'x' && at + 2 < value.size()) {
      text += static_cast<char>(std::stoi(value.substr(at + 1, 2), nullptr, 16));
      at += 2;
    } else {
      text += next;
    }
  }
  return text;
}

void Lay(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class WindowsMgdTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode(
        {},
        [this] {
          snapshot_world::LayWorld(World());
          ASSERT_NO_FATAL_FAILURE(snapshot_world::AddManager(WindowsTree()));
          fs::copy_file(KR_WIN_MGD, WindowsTree() / "bin" / "win" / fs::path(KR_WIN_MGD).filename(),
                        fs::copy_options::overwrite_existing);
          LayExchange();
        },
        "REGISTRAR,VAM_EXCHANGE"));
  }

  // The server EX1 with its database DB1, its writer, its checker's table and its files. The
  // writer takes a restore's files where its new targets put them, as the Exchange writer does
  // for a restore into another database.
  void LayExchange() {
    std::ofstream(World() / "identity") << "[machine]\nname=EX1\ndnsDomain=corp.test\n";
    std::ofstream(World() / "exchangeshell")
        << "[server]\nName=EX1\nFqdn=EX1.corp.test\nDataPath=C:\\\\ExchDB\naccount="
           "EXCH\\\\backup\\t"
        << kPassword << "\n"
        << "[database]\nkind=mailbox\nName=DB1\nIdentity=DB1\nGuid=" << kGuid
        << "\nServerName=EX1\nEdbFilePath=C:\\\\ExchDB\\\\DB1\\\\DB1.edb\n"
        << "LogFolderPath=C:\\\\ExchDB\\\\DB1\\\\Logs\nLogFilePrefix=E00\nMounted=True\n"
        << "AllowFileRestore=True\nCircularLoggingEnabled=False\nRecovery=False\n";
    const std::string store =
        "logicalPath=Microsoft Exchange Server\\\\Microsoft Information Store\\\\EX1";
    const std::string metadata =
        std::string("<BACKUP_METADATA><EDB_LOCATION_ORIGINAL>C:\\\\ExchDB\\\\DB1") +
        "</EDB_LOCATION_ORIGINAL><EDB_FILENAME_ORIGINAL>DB1.edb</EDB_FILENAME_ORIGINAL>" +
        "<LOG_PATH_ORIGINAL>C:\\\\ExchDB\\\\DB1\\\\Logs</LOG_PATH_ORIGINAL>" +
        "<LOG_BASE_NAME>E00</LOG_BASE_NAME><DATABASE_NAME>DB1</DATABASE_NAME>" + "<DATABASE_GUID>" +
        kGuid + "</DATABASE_GUID></BACKUP_METADATA>";
    std::ofstream(World() / "vss")
        << "[writer]\ninstance={22222222-0000-0000-0000-0000000000e1}\n"
        << "id={76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}\nname=Microsoft Exchange Writer\n"
        << "instanceName=Exchange Information Store\nusage=1\nsource=1\nrestoreMethod=1\n"
        << "keepNewTargets=yes\n[component]\ntype=1\n"
        << store << "\nname=" << kGuid
        << "\ncaption=DB1\nselectable=yes\nbackupMetadata=" << metadata
        << "\ndatabase=C:\\\\ExchDB\\\\DB1\\tDB1.edb\\tno\\t0\n"
        << "log=C:\\\\ExchDB\\\\DB1\\\\Logs\\tE00*.log\\tno\\t0\n"
        << "log=C:\\\\ExchDB\\\\DB1\\\\Logs\\tE00.chk\\tno\\t0\n"
        << "[component]\ntype=2\n"
        << store << "\\\\" << kGuid << "\nname=File\nselectable=no\n"
        << "[component]\ntype=2\n"
        << store << "\\\\" << kGuid << "\nname=Logs\nselectable=no\n";
    std::ofstream(World() / "chksgfiles")
        << "[database]\nlogFolder=C:\\\\ExchDB\\\\DB1\\\\Logs\nedb=DB1.edb\n";
    std::ofstream(World() / "modules", std::ios::app)
        << "[C:\\Windows\\System32\\CHKSGFILES.dll]\nexport=CCheckSGFilesNew\n"
        << "export=CCheckSGFilesDelete\n";
    // Exchange 2010's setup key, and the session manager's key under which a restore commits
    // its renames, which every Windows machine has.
    std::ofstream(World() / "registry", std::ios::app)
        << sysstate_world::Key(
               "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup")
        << sysstate_world::Key(
               "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager");
    for (const auto& [path, content] : DatabaseFiles()) Lay(Volume("c") / path, content);
  }

  // The world's shell log as the node's runs saved it: each command with its parameters, tabs
  // between them; and how the last run connected.
  std::vector<std::string> ShellLog(std::string* runspace = nullptr) const {
    std::vector<std::string> commands;
    std::ifstream in(World() / "exchangeshell");
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("[")) {
        inside = line == "[log]";
      } else if (inside && line.starts_with("command=")) {
        commands.push_back(Unescaped(line.substr(8)));
      } else if (inside && runspace != nullptr && line.starts_with("runspace=")) {
        *runspace = Unescaped(line.substr(9));
      }
    }
    return commands;
  }

  // A database property as the world's shell table holds it; empty when absent.
  std::string DatabaseProperty(const std::string& name, const std::string& property) const {
    std::ifstream in(World() / "exchangeshell");
    bool named = false;
    std::string value;
    std::map<std::string, std::string> section;
    const auto close = [&] {
      if (section["Name"] == name && section.count(property) != 0) value = section[property];
      section.clear();
    };
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("[")) {
        close();
        named = line == "[database]";
      } else if (named && line.find('=') != std::string::npos) {
        section[line.substr(0, line.find('='))] = Unescaped(line.substr(line.find('=') + 1));
      }
    }
    close();
    return value;
  }

  // The ids the catalog gives the paths, each loaded from its host as a job's selection does.
  std::vector<Line> Load(const std::vector<std::string>& paths) const {
    std::vector<std::string> steps;
    for (const std::string& path : paths) steps.push_back("loadpath:" + path);
    return RunClient("krsysclasses", port_, AsAdministrator(steps));
  }

  // A full backup of DB1 through krlinjob, which completes with nothing failed.
  void BackUp() {
    std::vector<std::string> lines;
    ASSERT_EQ(Job({"backup", kJob, kObject}, &lines), 0) << Joined(lines);
    EXPECT_NE(Completion(lines).find("Completion code 0:"), std::string::npos) << Joined(lines);
    EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
    EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);
  }

  // The job's restore, which completes with nothing failed.
  void Restore() {
    std::vector<std::string> lines;
    ASSERT_EQ(Job({"restore", kJob}, &lines), 0) << Joined(lines);
    EXPECT_NE(Completion(lines).find("Completion code 0:"), std::string::npos) << Joined(lines);
    EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
    EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);
  }

  // The live database changed, the node stopped meanwhile, so that a restore has something to
  // put back.
  void ChangeDatabase() {
    ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
    for (const auto& [path, content] : DatabaseFiles()) Lay(Volume("c") / path, "changed " + path);
    ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  }
};

// The container asks the node's driver for its shell: the catalog lists DB1, the one database
// the shell answers for, and nothing of a name the writer does not report; the shell ran the
// container's query locally with the Exchange snap-in, and its runner's lines went to the
// container's trace class.
TEST_F(WindowsMgdTest, TheCatalogListsTheMailboxDatabaseTheNodesShellNames) {
  const std::vector<Line> loaded = Load({kContainer, kObject, std::string(kContainer) + "/DB9"});
  ASSERT_EQ(loaded.size(), 4u) << Describe(loaded);
  EXPECT_EQ(loaded[1].status, 0u) << Describe(loaded);
  EXPECT_EQ(loaded[2].status, 0u) << Describe(loaded);
  EXPECT_NE(loaded[3].status, 0u) << Describe(loaded);
  EXPECT_NE(loaded[2].value, loaded[1].value);

  std::string runspace;
  const std::vector<std::string> log = ShellLog(&runspace);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), std::string("Get-MailboxDatabase\t-Identity=") + kGuid);
  EXPECT_EQ(runspace, std::string("local ") + kSnapIn);
  EXPECT_TRUE(win_node::WaitForLog(WindowsTree() / "log", "KPowerShell Invoking Pipeline", 1))
      << testing::PrintToString(win_node::Matching(WindowsTree() / "log", "KPowerShell"));
}

// A full backup with the checker answering for the snapshot's folders, then the database
// changed and restored into itself: the container's tree built anew after the node's restart
// asked the shell what DB1 is, the restore asked for DB1's state and dismounted it, and its files
// are the backed-up ones again.
TEST_F(WindowsMgdTest, AMailboxDatabaseIsBackedUpAndRestoredIntoItself) {
  ASSERT_NO_FATAL_FAILURE(BackUp());
  ASSERT_NO_FATAL_FAILURE(ChangeDatabase());
  const size_t before = ShellLog().size();
  ASSERT_NO_FATAL_FAILURE(Restore());
  for (const auto& [path, content] : DatabaseFiles()) {
    EXPECT_EQ(win_node::ReadBytes(Volume("c") / path), content) << path;
  }
  const std::vector<std::string> log = ShellLog();
  ASSERT_GE(log.size(), before);
  EXPECT_EQ(std::vector<std::string>(log.begin() + before, log.end()),
            (std::vector<std::string>{std::string("Get-MailboxDatabase\t-Identity=") + kGuid,
                                      "Get-MailboxDatabase\t-Identity=DB1\t-Status",
                                      "Dismount-Database\t-Identity=DB1\t-Confirm=False"}));
  EXPECT_EQ(DatabaseProperty("DB1", "Mounted"), "False");
}

// A restore of the backup into DB1's recovery database, as the object's restore record in the
// catalog asks: the shell made "DB1 - Recovery" in the server's data folder and let files be
// restored into it, the backed-up files landed there, the logs apart from that database's own,
// and the live database kept its changes.
TEST_F(WindowsMgdTest, AMailboxDatabaseIsRestoredIntoItsRecoveryDatabase) {
  ASSERT_NO_FATAL_FAILURE(BackUp());
  const std::vector<Line> loaded = Load({kObject});
  ASSERT_EQ(loaded.size(), 2u) << Describe(loaded);
  ASSERT_EQ(loaded[1].status, 0u) << Describe(loaded);
  std::string record(kRestoreRecordBytes, '\0');
  record[0] = static_cast<char>(kRestoreIntoRecovery);
  record.replace(kRestoreNameAt, 3, "DB1");
  const std::vector<Line> put =
      Catalog(port_, {"detach", "puthex:" + loaded[1].value + ":" + kRestoreProperty + ":" +
                                    win_nodes::Hex(record)});
  ASSERT_EQ(put.size(), 3u) << Describe(put);
  for (const Line& line : put) ASSERT_EQ(line.status, 0u) << Describe(put);
  ASSERT_NO_FATAL_FAILURE(ChangeDatabase());
  const size_t before = ShellLog().size();

  ASSERT_NO_FATAL_FAILURE(Restore());
  const fs::path recovery = Volume("c") / "ExchDB" / "DB1 - Recovery";
  EXPECT_EQ(win_node::ReadBytes(recovery / "DB1.edb"), DatabaseFiles().at("ExchDB/DB1/DB1.edb"));
  for (const char* log : {"E00.log", "E0000000001.log", "E00.chk"}) {
    EXPECT_EQ(win_node::ReadBytes(recovery / "_restoredLogs" / log),
              DatabaseFiles().at(std::string("ExchDB/DB1/Logs/") + log))
        << log;
  }
  for (const auto& [path, content] : DatabaseFiles()) {
    EXPECT_EQ(win_node::ReadBytes(Volume("c") / path), "changed " + path) << path;
  }
  const std::vector<std::string> log = ShellLog();
  ASSERT_GE(log.size(), before);
  EXPECT_EQ(std::vector<std::string>(log.begin() + before, log.end()),
            (std::vector<std::string>{
                std::string("Get-MailboxDatabase\t-Identity=") + kGuid,
                "Get-MailboxDatabase\t-Identity=DB1 - Recovery\t-Status",
                "Get-ExchangeServer\t-Identity=EX1",
                "New-MailboxDatabase\t-Name=DB1 - Recovery\t-Recovery\t-Server=EX1.corp.test"
                "\t-EdbFilePath=C:\\\\ExchDB\\\\DB1 - Recovery\\\\DB1 - Recovery.edb"
                "\t-LogFolderPath=C:\\\\ExchDB\\\\DB1 - Recovery",
                "Set-MailboxDatabase\t-Identity=DB1 - Recovery\t-AllowFileRestore=True",
                "Get-MailboxDatabase\t-Identity=DB1 - Recovery\t-Status"}));
  EXPECT_EQ(DatabaseProperty("DB1 - Recovery", "Recovery"), "True");
  EXPECT_EQ(DatabaseProperty("DB1", "Mounted"), "True");
}

// The container's account set through the catalog: the node's container tries it at once and
// its shells, and its objects' shells, connect to the local Exchange's management endpoint as
// that user from then on; the password reaches neither the shell's log nor a trace line.
TEST_F(WindowsMgdTest, WithAnAccountTheShellsConnectRemotelyAndNoPasswordIsLogged) {
  const std::vector<Line> loaded = Load({kContainer});
  ASSERT_EQ(loaded.size(), 2u) << Describe(loaded);
  ASSERT_EQ(loaded[1].status, 0u) << Describe(loaded);
  std::string page(kAccountPageBytes, '\0');
  page.replace(0, std::strlen(kUser), kUser);
  char scrambled[kAccountPageBytes - kAccountPasswordAt] = {};
  ASSERT_EQ(SvcEncrypt2(scrambled, kPassword, sizeof scrambled), 0u);
  page.replace(kAccountPasswordAt, std::strlen(scrambled), scrambled);
  const std::vector<Line> put = Catalog(
      port_,
      {"detach", "puthex:" + loaded[1].value + ":" + kAccountPage + ":" + win_nodes::Hex(page)});
  ASSERT_EQ(put.size(), 3u) << Describe(put);
  for (const Line& line : put) ASSERT_EQ(line.status, 0u) << Describe(put);
  // The container tried the account with the server's own query.
  std::string runspace;
  std::vector<std::string> log = ShellLog(&runspace);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Get-ExchangeServer\t-Identity=EX1");
  const std::string remote = "remote http://EX1.corp.test/PowerShell/ ";
  EXPECT_TRUE(runspace.starts_with(remote)) << runspace;
  EXPECT_TRUE(runspace.ends_with(std::string(" ") + kUser)) << runspace;

  ASSERT_NO_FATAL_FAILURE(BackUp());
  const size_t tried = log.size();
  log = ShellLog(&runspace);
  ASSERT_GT(log.size(), tried);
  EXPECT_EQ(log.back(), std::string("Get-MailboxDatabase\t-Identity=") + kGuid + "\t-Status");
  EXPECT_TRUE(runspace.starts_with(remote)) << runspace;
  EXPECT_TRUE(runspace.ends_with(std::string(" ") + kUser)) << runspace;
  for (const std::string& line : log) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  EXPECT_EQ(runspace.find(kPassword), std::string::npos);
  EXPECT_TRUE(win_node::Matching(WindowsTree() / "log", kPassword).empty());
  EXPECT_TRUE(win_node::Matching(WindowsTree() / "log", scrambled).empty());
}

}  // namespace
