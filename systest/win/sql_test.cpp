// SQL Server databases through both nodes: krlinsdr as the catalog server with its virtual
// library, and krwinsdr on a world laid out by scripts/lay-win-tree whose SQL engine holds a
// default instance ("Sales" of 200 MiB in the full recovery model, "Logs" in the simple one)
// and a desktop-edition instance for the "sqw" agent, the node running the file-system agent and
// both SQL Server agents; pages change with the node stopped. krlinjob backs "Sales" up, the media
// verify with nothing failed, a restore with the option that leaves the database not recovered
// leaves it restoring and one without brings it back as the backup took it; the full backup
// left restoring and a later log or differential backup completing it give the database as at
// that backup; the simple database's log backup is taken in full; the desktop instance's
// database comes back through "sqw"; a backup of the data folder holds none of the live user
// databases' files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fingerprint.h"
#include "sql_nodes.h"

namespace {

namespace fs = std::filesystem;
using fingerprint::Of;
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
  ASSERT_EQ(fs::file_size(sales), sql_nodes::kSalesPages * sql_nodes::kPageBytes);
  const std::string before = Of(sales);
  ASSERT_NO_FATAL_FAILURE(Run({"backup", "SalesFull", kSales}, kBackedUp));
  // A live database changes under its backup: the media are verified alone.
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"verify", "--quick", "SalesFull"}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  ASSERT_NO_FATAL_FAILURE(Change("MSSQLSERVER", "Sales", 7, "after the backup"));
  ASSERT_NE(Of(sales), before);

  ASSERT_NO_FATAL_FAILURE(
      Run({"restore", "SalesFull", "--option", "leaveNotRecovered=enabled"}, kRestored));
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_NE(Tool({"facts", "MSSQLSERVER", "Sales"}).find("restoring"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  ASSERT_NO_FATAL_FAILURE(Run({"restore", "SalesFull"}, kRestored));
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_NE(Tool({"facts", "MSSQLSERVER", "Sales"}).find("online"), std::string::npos);
  EXPECT_EQ(Of(sales), before) << "the database as its backup took it";
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
}

// Full, change, log, change, differential, each by a job of its own and verified; a chain is
// restored job by job, each taking its job's last run: the full one left not recovered and the
// log completing it give the database as at the log backup, the full one and the differential
// as at the differential.
TEST_F(WindowsSqlTest, TheLogAndTheDifferentialChainsComeBackAsAtTheirBackups) {
  const fs::path sales = DataFile("Data", "Sales");
  const std::string atFull = Of(sales);
  // Each backup verified at once, while it is its database's newest, which a verify takes.
  const auto backUp = [this](const std::vector<std::string>& command) {
    ASSERT_NO_FATAL_FAILURE(Run(command, kBackedUp));
    std::vector<std::string> lines;
    ASSERT_EQ(Job({"verify", "--quick", command[1]}, &lines), 0) << Joined(lines);
    EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);
  };
  ASSERT_NO_FATAL_FAILURE(backUp({"backup", "SalesFull", kSales}));
  ASSERT_NO_FATAL_FAILURE(Change("MSSQLSERVER", "Sales", 7, "after the full backup"));
  ASSERT_NO_FATAL_FAILURE(backUp({"backup", "SalesLog", kSales, "--level", "incremental"}));
  const std::string atLog = Of(sales);
  ASSERT_NO_FATAL_FAILURE(Change("MSSQLSERVER", "Sales", 9, "after the log backup"));
  ASSERT_NO_FATAL_FAILURE(backUp({"backup", "SalesDiff", kSales, "--level", "differential"}));
  const std::string atDifferential = Of(sales);
  ASSERT_NO_FATAL_FAILURE(Change("MSSQLSERVER", "Sales", 11, "after the differential"));
  ASSERT_NE(atLog, atFull);
  ASSERT_NE(atDifferential, atLog);

  // Each later set needs its full one left restoring: alone, over the online database, the
  // engine refuses it and the database stays as it is.
  const std::string now = Of(sales);
  for (const char* job : {"SalesLog", "SalesDiff"}) {
    std::vector<std::string> lines;
    EXPECT_EQ(Job({"restore", job, "--last-run"}, &lines), 1) << Joined(lines);
    EXPECT_EQ(Completion(lines),
              "Completion code 0: 1 selected, 0 completed, 1 failed, 0 not attempted")
        << job << Joined(lines);
  }
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_NE(Tool({"facts", "MSSQLSERVER", "Sales"}).find("online"), std::string::npos);
  EXPECT_EQ(Of(sales), now);
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());

  const struct {
    const char* job;
    const std::string* state;
  } chains[] = {{"SalesLog", &atLog}, {"SalesDiff", &atDifferential}};
  for (const auto& chain : chains) {
    ASSERT_NO_FATAL_FAILURE(
        Run({"restore", "SalesFull", "--last-run", "--option", "leaveNotRecovered=enabled"},
            kRestored));
    ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
    EXPECT_NE(Tool({"facts", "MSSQLSERVER", "Sales"}).find("restoring"), std::string::npos)
        << chain.job;
    ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
    ASSERT_NO_FATAL_FAILURE(Run({"restore", chain.job, "--last-run"}, kRestored));
    ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
    EXPECT_NE(Tool({"facts", "MSSQLSERVER", "Sales"}).find("online"), std::string::npos)
        << chain.job;
    EXPECT_EQ(Of(sales), *chain.state) << chain.job << ": the database as it took it";
    ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  }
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
