// SQL Server databases through both nodes: krlinsdr as the catalog server with its virtual
// library, and krwinsdr on a world laid out by scripts/lay-win-tree whose SQL engine holds a
// default instance ("Sales" in the full recovery model, "Logs" in the simple one) and a
// desktop-edition instance for the "sqw" agent, the node running the file-system agent and both
// SQL Server agents; pages change with the node stopped. krlinjob backs "Sales" up, the media
// verify with nothing failed, a restore with the option that leaves the database not recovered
// leaves it restoring and one without brings it back as the backup took it; the simple
// database's log backup is taken in full; the desktop instance's database comes back through
// "sqw"; a backup of the data folder holds none of the live user databases' files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using program_tree::Launch;
using program_tree::Process;

constexpr char kSales[] = "%Network%/win-node/SQL Server/LocalServer/Sales";
constexpr char kNotes[] = "%Network%/win-node/Desktop SQL Server/DESK/Notes";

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

// A backup of one database: the database, and the machine, walked for its children and
// written not at all; its restore: the database.
std::string BackedUp() {
  return "Completion code 0: 2 selected, 1 completed, 0 failed, 1 not attempted";
}
constexpr char kRestored[] =
    "Completion code 0: 1 selected, 1 completed, 0 failed, 0 not attempted";

class WindowsSqlTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path tree = WindowsTree();
    fs::create_directories(tree / "config");
    fs::create_directories(tree / "bin" / "win" / "resource");
    // Windows logins of the engine: the node runs as the system.
    std::ofstream(World() / "token") << "[token]\nuser=S-1-5-18\ngroup=S-1-5-32-544\n";
    std::ofstream(World() / "identity") << "[machine]\nname=WIN-NODE\n";
    std::ofstream(tree / "config" / "krconfig.ini")
        << "[configuration]\nbindTo=localhost\nisDatabaseServer=no\nnodeName=win-node\n"
        << "[debug]\ndebugOutput=\n"
        << "[modules]\nsup.ods=ods,ods\nods.1=ofs,ofs\nods.2=sql,sql\nods.3=sqw,sqw\n";
    for (const char* module : {KR_WIN_SQL, KR_WIN_SQW}) {
      fs::copy_file(module, tree / "bin" / "win" / fs::path(module).filename(),
                    fs::copy_options::overwrite_existing);
    }
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxsql.msg",
                  tree / "bin" / "win" / "resource" / "krxxxsql.msg",
                  fs::copy_options::overwrite_existing);
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode({}, [this] { Tool({"lay", "512"}); }));
  }

  // The world's tool, with the node stopped.
  std::string Tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {World().string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    Process tool;
    EXPECT_TRUE(tool.Start(Launch{KR_WIN_SQLTOOL, {}, {}}, all));
    tool.CloseInput();
    tool.ReadToEnd();
    EXPECT_EQ(tool.WaitForExit(), 0) << testing::PrintToString(tool.Seen());
    std::string text;
    for (const std::string& line : tool.Seen()) text += line;
    return text;
  }

  // A page changed with the node stopped.
  void Change(const char* instance, const char* database, uint32_t page, const char* text) {
    ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
    Tool({"change", instance, database, std::to_string(page), text});
    ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  }

  fs::path DataFile(const char* folder, const char* database) const {
    return Volume("c") / "SQL" / folder / (std::string(database) + ".mdf");
  }

  void Run(const std::vector<std::string>& command, const std::string& completion) {
    std::vector<std::string> lines;
    ASSERT_EQ(Job(command, &lines), 0) << Joined(lines);
    EXPECT_EQ(Completion(lines), completion) << Joined(lines);
  }
};

TEST_F(WindowsSqlTest, AFullBackupComesBackLeftRestoringOrRecoveredAsTheJobAsks) {
  const fs::path sales = DataFile("Data", "Sales");
  const std::string before = ContentOf(sales);
  ASSERT_FALSE(before.empty());
  ASSERT_NO_FATAL_FAILURE(Run({"backup", "SalesFull", kSales}, BackedUp()));
  // A live database changes under its backup: the media are verified alone.
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"verify", "--quick", "SalesFull"}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  ASSERT_NO_FATAL_FAILURE(Change("MSSQLSERVER", "Sales", 7, "after the backup"));
  ASSERT_FALSE(ContentOf(sales) == before);

  ASSERT_NO_FATAL_FAILURE(
      Run({"restore", "SalesFull", "--option", "leaveNotRecovered=enabled"}, kRestored));
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_NE(Tool({"facts", "MSSQLSERVER", "Sales"}).find("restoring"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  ASSERT_NO_FATAL_FAILURE(Run({"restore", "SalesFull"}, kRestored));
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_NE(Tool({"facts", "MSSQLSERVER", "Sales"}).find("online"), std::string::npos);
  EXPECT_TRUE(ContentOf(sales) == before) << "the database as its backup took it";
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
}

TEST_F(WindowsSqlTest, ALogBackupOfASimpleDatabaseIsTakenInFull) {
  const fs::path logs = DataFile("Data", "Logs");
  const std::string before = ContentOf(logs);
  ASSERT_NO_FATAL_FAILURE(
      Run({"backup", "LogsLog", "%Network%/win-node/SQL Server/LocalServer/Logs", "--level",
           "incremental"},
          BackedUp()));
  ASSERT_NO_FATAL_FAILURE(Change("MSSQLSERVER", "Logs", 1, "after the backup"));
  ASSERT_NO_FATAL_FAILURE(Run({"restore", "LogsLog"}, kRestored));
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_TRUE(ContentOf(logs) == before) << "a full backup came back";
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
}

TEST_F(WindowsSqlTest, TheDesktopInstanceComesBackThroughItsOwnAgent) {
  const fs::path notes = DataFile("Desk", "Notes");
  const std::string before = ContentOf(notes);
  ASSERT_FALSE(before.empty());
  ASSERT_NO_FATAL_FAILURE(Run({"backup", "Notes", kNotes}, BackedUp()));
  ASSERT_NO_FATAL_FAILURE(Change("DESK", "Notes", 2, "changed"));
  ASSERT_NO_FATAL_FAILURE(Run({"restore", "Notes"}, kRestored));
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_TRUE(ContentOf(notes) == before);
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
}

TEST_F(WindowsSqlTest, TheDataFolderIsBackedUpWithoutTheLiveUserDatabasesFiles) {
  // The system databases' files are live too but never announced (the agent leaves master,
  // model and msdb to the file-system agent): their sharing failures are the job's. The user
  // databases' and tempdb's files are left out before any open, so no line names them.
  std::vector<std::string> lines;
  Job({"backup", "Folder", "%Network%/win-node/File System/C:/SQL/Data"}, &lines);
  std::vector<std::string> errors;
  for (const std::string& line : lines) {
    if (line.find("status ") != std::string::npos && line.find("Backup of ") != std::string::npos)
      errors.push_back(line);
  }
  EXPECT_FALSE(errors.empty()) << Joined(lines);
  for (const std::string& error : errors) {
    for (const char* user : {"Sales", "Logs", "tempdb"}) {
      EXPECT_EQ(error.find(user), std::string::npos) << error;
    }
    const bool system = error.find("master") != std::string::npos ||
                        error.find("model") != std::string::npos ||
                        error.find("msdb") != std::string::npos;
    EXPECT_TRUE(system) << error;
  }
}

}  // namespace
