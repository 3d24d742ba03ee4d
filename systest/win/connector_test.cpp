// A custom connector through both nodes: krlinsdr as the catalog server, and krwinsdr on a
// stand-in world running the data stream service with the file-system agent and krwinv60, whose
// profile defines the connector "conn1" over a folder of volume D: with a command before and
// after each backup and restore, each a program that records its arguments and the task's macros
// in its environment. krlinjob backs the connector up: the records show the backup's two commands
// in order, each with the job's name, the second with the completion code; and restores it into
// the emptied folder, between the restore's two commands. A job's name of quotes, an ampersand
// and macro and variable references reaches the commands whole and unexpanded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "snapshot_world.h"
#include "sysstate_world.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using sysstate_world::Joined;
using win_nodes::Contents;

constexpr char kConnector[] = "conn1";
constexpr char kObject[] = "%Network%/win-node/conn1";
constexpr char kJob[] = "Connector";

// The recorder's records: each its lines, records apart at an empty line.
std::vector<std::vector<std::string>> Records(const fs::path& file) {
  std::vector<std::vector<std::string>> records(1);
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      records.emplace_back();
    } else {
      records.back().push_back(line);
    }
  }
  if (records.back().empty()) records.pop_back();
  return records;
}

// Each expected line is among the lines of its record, the records in that order.
void ExpectRecords(const std::vector<std::vector<std::string>>& records,
                   const std::vector<std::vector<std::string>>& expected) {
  ASSERT_EQ(records.size(), expected.size()) << testing::PrintToString(records);
  for (size_t at = 0; at < expected.size(); ++at) {
    for (const std::string& line : expected[at]) {
      EXPECT_NE(std::find(records[at].begin(), records[at].end(), line), records[at].end())
          << line << " in " << testing::PrintToString(records[at]);
    }
  }
}

class WindowsConnectorTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode({}, [this] {
      snapshot_world::LayWorld(World());
      ASSERT_NO_FATAL_FAILURE(snapshot_world::AddManager(WindowsTree()));
      ASSERT_NO_FATAL_FAILURE(LaySource());
    }));
  }

  fs::path Source() const { return Volume("d") / "Source"; }
  fs::path RecordFile() const { return tree_ / "commands.txt"; }

  void LaySource() {
    fs::create_directories(Source() / "inner" / "deeper");
    std::ofstream(Source() / "top.txt") << "at the folder's top\n";
    std::ofstream(Source() / "inner" / "middle.bin", std::ios::binary)
        << std::string("\0\1\2 with zero bytes", 19);
    std::ofstream(Source() / "inner" / "deeper" / "bottom.txt") << "two folders down\n";
    std::ofstream(Source() / "empty.txt");
    // A restore ends by committing its renames under the session manager's key, which every
    // Windows machine has.
    std::ofstream(World() / "registry", std::ios::app) << sysstate_world::Key(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager");
    // A profile value ends at ";": the command lines hold none.
    const std::string recorder =
        std::string("\"") + KR_WIN_CONNRECORD + "\" \"" + RecordFile().string() + "\" ";
    std::ofstream(WindowsTree() / "config" / "krconfig.ini", std::ios::app)
        << "\n[v60]\ncustomConnectors=" << kConnector << "\n[v60." << kConnector
        << "]\nselectionPoints=D:\\Source\n"
        << "preBackupCommand=" << recorder << "preBackup $taskName$\n"
        << "postBackupCommand=" << recorder << "postBackup $completionCode$\n"
        << "preRestoreCommand=" << recorder << "preRestore $taskName$\n"
        << "postRestoreCommand=" << recorder << "postRestore $completionCode$\n";
  }
};

TEST_F(WindowsConnectorTest, ABackupRunsTheConnectorsCommandsAroundItsFolder) {
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, kObject}, &lines), 0) << Joined(lines);
  // The connector, and the machine it is walked from, which has no data of its own.
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 2 selected, 1 completed, 0 failed, 1 not attempted")
      << Joined(lines);
  EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);

  // The pre command ran before the selections were read, the post command after the data with
  // the completion code; both saw the job's name in their environment.
  const std::string name = std::string("env taskName=") + kJob;
  const std::vector<std::vector<std::string>> expected = {
      {"arg preBackup", std::string("arg ") + kJob, name},
      {"arg postBackup", "arg 0", name, "env completionCode=0"},
  };
  ExpectRecords(Records(RecordFile()), expected);
}

TEST_F(WindowsConnectorTest, ARestoreBringsTheFolderBackBetweenItsTwoCommands) {
  const std::map<std::string, std::string> laid = Contents(Source());
  ASSERT_EQ(laid.size(), 4u);
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, kObject}, &lines), 0) << Joined(lines);
  fs::remove_all(Source());

  lines.clear();
  ASSERT_EQ(Job({"restore", kJob}, &lines), 0) << Joined(lines);
  EXPECT_TRUE(win_nodes::JobLogErrors(lines).empty()) << Joined(lines);
  ASSERT_TRUE(fs::is_directory(Source()));
  EXPECT_EQ(Contents(Source()), laid);

  // The restore is a job of its own, named after the backup's.
  const std::string name = std::string("env taskName=") + kJob;
  const std::string restore = std::string(kJob) + " restore";
  ExpectRecords(Records(RecordFile()),
                {{"arg preBackup", std::string("arg ") + kJob, name},
                 {"arg postBackup", "arg 0", name, "env completionCode=0"},
                 {"arg preRestore", "arg " + restore, "env taskName=" + restore},
                 {"arg postRestore", "arg 0", "env taskName=" + restore, "env completionCode=0"}});
}

// The "arg" lines of a record, in order.
std::vector<std::string> Arguments(const std::vector<std::string>& record) {
  std::vector<std::string> arguments;
  for (const std::string& line : record) {
    if (line.rfind("arg ", 0) == 0) arguments.push_back(line);
  }
  return arguments;
}

// A job's name is the user's text: with quotes, an ampersand, a backslash and what would name a
// macro or a variable, it reaches each command as one argument and in its environment as the
// task carries it, neither split nor expanded. The catalog keeps a job's name with its path
// separators as "-".
TEST_F(WindowsConnectorTest, AHostileJobNameReachesTheCommandsAsOneArgumentUnexpanded) {
  const std::string hostile = "x\" & y $PATH$ %PATH% \\\"";
  const std::string named = "x\" & y $PATH$ %PATH% -\"";
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", hostile, kObject}, &lines), 0) << Joined(lines);
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 2 selected, 1 completed, 0 failed, 1 not attempted")
      << Joined(lines);
  const std::vector<std::vector<std::string>> records = Records(RecordFile());
  ExpectRecords(records, {{"env taskName=" + named}, {"env taskName=" + named}});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Arguments(records[0]), (std::vector<std::string>{"arg preBackup", "arg " + named}));
  EXPECT_EQ(Arguments(records[1]), (std::vector<std::string>{"arg postBackup", "arg 0"}));
}

}  // namespace
