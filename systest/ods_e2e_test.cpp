// The data stream end to end: krlinsdr from an install tree of its own as the catalog server,
// with the data stream module and the test agent (libkrlinzods.so) as its agent. A krsysods
// client logs in, makes a job with post and fail commands, allocates a task with its view's
// ticket and copies agent objects into others through READ_OBJECT and WRITE_OBJECT, with
// compression off and on; the agent's digests in the node's log show the copies arrived whole.
// Another client may not touch the task, and killing the first runs the fail command and
// leaves nothing of its task behind, as the agent's census of the data stream's handles shows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog_client.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;

constexpr auto kLogBound = std::chrono::seconds(90);
constexpr auto kLogPoll = std::chrono::milliseconds(50);
constexpr uint32_t kNoRights = 1001;

class OdsEndToEndTest : public catalog_client::CatalogClientTest {
 protected:
  void SetUp() override {
    InstallTree& tree = catalog_.tree();
    const fs::path built = catalog_fixture::ProgramDirectory();
    for (const char* library : {"libkrlinods.so", "libkrlinzods.so"})
      fs::copy_file(built / library, tree.Bin() / library);
    fs::copy_file(built / "krxxxods.msg", tree.Bin() / "resource" / "krxxxods.msg");
    // The agent's digests are developer lines; the resource lines tell what the node's stop
    // found unreleased.
    std::stringstream read;
    read << std::ifstream(tree.Profile()).rdbuf();
    std::string text = read.str();
    const size_t debug = text.find("debugOutput=");
    ASSERT_NE(debug, std::string::npos) << text;
    text.insert(text.find('\n', debug), ",DEBUG,MODULE");
    std::ofstream(tree.Profile()) << text << "sup.ods=ods,ods\nods.1=agent1,zods\n";
    commands_ = tree.Path() / "commands";
    fs::create_directories(commands_);
    CatalogClientTest::SetUp();
    if (HasFatalFailure()) return;
    // The catalog's first login sets the administrator's password.
    const std::vector<Line> first = Run({catalog_client::FirstAdminLogin()});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].status, 0u);
  }

  void TearDown() override {
    if (!stopped_) CatalogClientTest::TearDown();
  }

  std::unique_ptr<InstallTree> OdsTree() {
    std::unique_ptr<InstallTree> tree = ClientTree();
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krsysods", tree->Bin() / "krsysods");
    return tree;
  }

  void StartOds(Process* client, InstallTree* tree, const std::vector<std::string>& steps) {
    std::vector<std::string> all = {catalog_client::AdminLogin(),
                                    "connect:" + std::to_string(catalog_.port())};
    all.insert(all.end(), steps.begin(), steps.end());
    ASSERT_TRUE(client->Start(tree->Bin() / "krsysods", all));
  }

  // The line of the step, read from the running client.
  static Line Next(Process* client, const std::string& step) {
    return catalog_client::Parse(client->WaitForLine(step + " "));
  }

  // The rest of the agent's last line that begins with the text: for "gave NAME" or "took
  // NAME" "SIZE bytes, digest HEX".
  std::string Traced(const std::string& what) const {
    const std::string text = "Ods test agent: " + what + " ";
    const auto deadline = std::chrono::steady_clock::now() + kLogBound;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<std::string> found = catalog_.Matching(text);
      if (!found.empty()) return found.back().substr(text.size());
      std::this_thread::sleep_for(kLogPoll);
    }
    return "";
  }

  std::string ReadCommands(const char* name) const {
    std::stringstream read;
    read << std::ifstream(commands_ / name).rdbuf();
    return read.str();
  }

  // Waits, bounded, until the command's file holds the text.
  bool WaitForCommands(const char* name, const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + kLogBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadCommands(name) == text) return true;
      std::this_thread::sleep_for(kLogPoll);
    }
    return false;
  }

  fs::path commands_;
  bool stopped_ = false;
};

// A new view is made on the catalog only at its first request; the dummy task names the view
// there, so the call makes it rather than sending none.
TEST_F(OdsEndToEndTest, ADummyTaskOnAViewNotYetUsedIsAccepted) {
  std::unique_ptr<InstallTree> tree = OdsTree();
  Process client;
  ASSERT_NO_FATAL_FAILURE(StartOds(&client, tree.get(), {"dummy"}));
  client.CloseInput();
  std::vector<Line> lines;
  for (const std::string& text : client.ReadToEnd()) lines.push_back(catalog_client::Parse(text));
  EXPECT_EQ(client.WaitForExit(), 0) << testing::PrintToString(client.Seen());
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(client.Seen());
  EXPECT_EQ(lines[2].step, "dummy");
  EXPECT_EQ(lines[2].status, 0u) << testing::PrintToString(client.Seen());
  EXPECT_EQ(lines[2].value, "0") << "its release";
}

TEST_F(OdsEndToEndTest, ATaskCopiesObjectsWholeAndItsKilledOwnerLeavesNothing) {
  std::unique_ptr<InstallTree> ownerTree = OdsTree();
  Process owner;
  const struct {
    const char* from;
    const char* to;
    int compression;
    bool packs;  // its data buffers travel compressed
  } copies[] = {
      {"text-3000000", "plain-text", 0, false},
      {"text-3000000", "packed-text", 1, true},
      {"random-2500000", "plain-random", 0, false},
      {"random-2500000", "packed-random", 1, false},
  };
  std::vector<std::string> steps = {"job:Streamed:" + commands_.string(), "task"};
  for (const auto& c : copies) {
    steps.push_back(std::string("copy:") + c.from + ":" + c.to + ":" +
                    std::to_string(c.compression));
  }
  steps.push_back("open:random-4000000");
  steps.push_back("hold");
  ASSERT_NO_FATAL_FAILURE(StartOds(&owner, ownerTree.get(), steps));
  for (const char* step : {"login", "connect", "job"}) {
    const Line line = Next(&owner, step);
    ASSERT_EQ(line.status, 0u) << step << testing::PrintToString(owner.Seen());
  }
  const Line task = Next(&owner, "task");
  ASSERT_EQ(task.status, 0u) << testing::PrintToString(owner.Seen());
  ASSERT_FALSE(task.value.empty());

  for (const auto& c : copies) {
    SCOPED_TRACE(c.to);
    const Line copy = Next(&owner, "copy");
    ASSERT_EQ(copy.status, 0u) << testing::PrintToString(owner.Seen());
    const size_t colon = copy.value.find(':');
    ASSERT_NE(colon, std::string::npos) << copy.value;
    const int buffers = std::stoi(copy.value.substr(0, colon));
    const int compressed = std::stoi(copy.value.substr(colon + 1));
    EXPECT_GE(buffers, 2) << copy.value;
    if (c.packs) {
      EXPECT_EQ(compressed, buffers) << copy.value;
    } else {
      EXPECT_EQ(compressed, 0) << copy.value;
    }
    const std::string gave = Traced(std::string("gave ") + c.from);
    ASSERT_FALSE(gave.empty()) << testing::PrintToString(catalog_.Matching("Ods"));
    EXPECT_EQ(Traced(std::string("took ") + c.to), gave);
  }
  ASSERT_EQ(Next(&owner, "open").status, 0u) << testing::PrintToString(owner.Seen());

  // Another client reaches neither the host's own data (objects and scans on task 0) nor the
  // task (its objects, messages, backup run and release).
  const std::vector<Line> probed = [&] {
    std::unique_ptr<InstallTree> tree = OdsTree();
    Process other;
    std::vector<Line> lines;
    StartOds(&other, tree.get(), {"probe:" + task.value});
    other.CloseInput();
    for (const std::string& text : other.ReadToEnd()) lines.push_back(catalog_client::Parse(text));
    EXPECT_EQ(other.WaitForExit(), 0) << testing::PrintToString(other.Seen());
    return lines;
  }();
  ASSERT_EQ(probed.size(), 3u) << testing::PrintToString(probed.size());
  EXPECT_EQ(probed[2].step, "probe");
  const std::string refused = std::to_string(kNoRights);
  std::string everyRefused = refused;
  for (int more = 1; more < 6; ++more) everyRefused += ":" + refused;
  EXPECT_EQ(probed[2].value, everyRefused);
  EXPECT_EQ(ReadCommands("post"), "");
  EXPECT_EQ(ReadCommands("fail"), "");

  // The owner dies with its task and an object open for reading: the connection's clean-up
  // closes the object and releases the task with 47.
  owner.Kill();
  EXPECT_EQ(owner.WaitForExit(), -1);
  EXPECT_TRUE(WaitForCommands("fail", "47;")) << ReadCommands("fail");
  EXPECT_FALSE(Traced("gave random-4000000").empty());
  EXPECT_EQ(ReadCommands("post"), "");
  // A new client's object counts what the node holds: its own object and task, nothing of the
  // killed owner's; an object's release joins its service thread, so none is left either.
  {
    std::unique_ptr<InstallTree> tree = OdsTree();
    const fs::path elsewhere = commands_ / "census";
    fs::create_directories(elsewhere);
    Process census;
    StartOds(&census, tree.get(), {"job:Census:" + elsewhere.string(), "task", "open:census"});
    census.CloseInput();
    std::vector<Line> lines;
    for (const std::string& text : census.ReadToEnd()) lines.push_back(catalog_client::Parse(text));
    EXPECT_EQ(census.WaitForExit(), 0) << testing::PrintToString(census.Seen());
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(census.Seen());
    EXPECT_EQ(lines[4].status, 0u) << testing::PrintToString(census.Seen());
    EXPECT_EQ(Traced("census"), "objects 1, tasks 1");
  }

  // Nothing of the task was left for the module's stop to release (its fail command would run
  // again) nor for the kernel's own stop to report: no handle, lock, event or memory of the
  // data stream's.
  stopped_ = true;
  catalog_.Stop(&service_);
  EXPECT_EQ(ReadCommands("fail"), "47;");
  for (const char* type : {"(Type 00070002)", "(Type 00070004)"}) {
    EXPECT_TRUE(catalog_.Matching(type).empty()) << testing::PrintToString(catalog_.Matching(type));
  }
  for (const std::string& line : catalog_.Matching("was not released")) {
    EXPECT_EQ(line.find("Ods"), std::string::npos) << line;
  }
}

}  // namespace
