// Both nodes for the SQL Server agents' end-to-end tests: krlinsdr as the catalog server with its
// virtual library, and krwinsdr on a world laid out by scripts/lay-win-tree whose SQL engine
// the world's tool lays out (a default instance with "Sales" and "Logs", a desktop-edition
// instance "DESK" with "Notes"), the node running the file-system agent and both SQL Server
// agents.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "win_nodes.h"

namespace sql_nodes {

namespace fs = std::filesystem;
using program_tree::Launch;
using program_tree::Process;

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

inline std::string ContentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// "Sales": 200 MiB of the engine's 8 KiB pages.
constexpr uint32_t kSalesPages = 25600;
constexpr uint64_t kPageBytes = 8192;

// A backup of one database: the database, and the machine, walked for its children and
// written not at all; its restore: the database.
constexpr char kBackedUp[] =
    "Completion code 0: 2 selected, 1 completed, 0 failed, 1 not attempted";
constexpr char kRestored[] =
    "Completion code 0: 1 selected, 1 completed, 0 failed, 0 not attempted";

class WindowsSqlTest : public win_nodes::WindowsNodesTest {
 protected:
  // The trace classes the Windows node writes.
  virtual std::string WindowsTraces() const { return "REGISTRAR"; }
  // More of the world's engine, laid out with the node stopped before its first start.
  virtual void LayMore() {}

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
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode(
        {},
        [this] {
          Tool({"lay", std::to_string(kSalesPages)});
          LayMore();
        },
        WindowsTraces()));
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
    EXPECT_EQ(large_tree::Completion(lines), completion) << Joined(lines);
  }
};

}  // namespace sql_nodes
