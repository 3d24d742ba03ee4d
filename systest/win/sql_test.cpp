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
#include <string>
#include <vector>

#include "sql_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using sql_nodes::ContentOf;
using sql_nodes::Joined;
using sql_nodes::kBackedUp;
using sql_nodes::kRestored;
using sql_nodes::WindowsSqlTest;

constexpr char kSales[] = "%Network%/win-node/SQL Server/LocalServer/Sales";
constexpr char kNotes[] = "%Network%/win-node/Desktop SQL Server/DESK/Notes";

TEST_F(WindowsSqlTest, AFullBackupComesBackLeftRestoringOrRecoveredAsTheJobAsks) {
  const fs::path sales = DataFile("Data", "Sales");
  const std::string before = ContentOf(sales);
  ASSERT_FALSE(before.empty());
  ASSERT_NO_FATAL_FAILURE(Run({"backup", "SalesFull", kSales}, kBackedUp));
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
          kBackedUp));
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
  ASSERT_NO_FATAL_FAILURE(Run({"backup", "Notes", kNotes}, kBackedUp));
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
