// The whole node of the end-to-end tests: an install tree laid out by scripts/lay-tree from
// the program directory in a folder of the test's own, on a free loopback port, with krlinsdr
// started from it as a child process and stopped with SIGTERM; and krsysnode clients, each
// from an install tree of its own, that talk to it over TCP.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog_fixture.h"
#include "kernel_tree.h"
#include "osux_fixture.h"
#include "peer_lines.h"
#include "program_tree.h"

namespace node_fixture {

namespace fs = std::filesystem;
using program_tree::InstallTree;
using program_tree::Launch;
using program_tree::Process;

constexpr auto kLogBound = std::chrono::seconds(120);
constexpr auto kLogPoll = std::chrono::milliseconds(100);
constexpr auto kJobBound = std::chrono::minutes(10);

// The fields of a client step's line: its name, its status and the value it wrote.
struct Line {
  std::string step;
  uint32_t status = 0xFFFFFFFF;
  std::string value;
};

inline Line Parse(const std::string& text) {
  Line line;
  const size_t first = text.find(' ');
  line.step = text.substr(0, first);
  if (first == std::string::npos) return line;
  const size_t second = text.find(' ', first + 1);
  line.status = static_cast<uint32_t>(
      std::strtoul(text.substr(first + 1, second - first - 1).c_str(), nullptr, 10));
  if (second != std::string::npos) line.value = text.substr(second + 1);
  return line;
}

using peer_lines::Split;

inline std::string ReadFile(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The ids of the children of a process, from every one of its threads.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator(tasks, ignored)) {
    std::istringstream in(ReadFile(task.path() / "children"));
    for (pid_t child = 0; in >> child;) children.push_back(child);
  }
  return children;
}

inline bool Alive(pid_t pid) {
  return kill(pid, 0) == 0;
}

class NodeTest : public testing::Test {
 protected:
  // Trace classes the node writes to its log besides the defaults of the tree.
  virtual std::string TraceClasses() const { return "MODULE,REGISTRAR,RESOURCE"; }
  // Settings put in the tree before scripts/lay-tree lays it out (which keeps them), and what
  // goes into the laid-out tree before the node starts.
  virtual void BeforeLayTree() {}
  virtual void BeforeStart() {}

  void SetUp() override {
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
    tree_ = folder_.path() / "tree";
    ASSERT_NO_FATAL_FAILURE(BeforeLayTree());
    ASSERT_NO_FATAL_FAILURE(LayTree());
    // The administrator's initial password, which the tree's password file holds.
    std::getline(std::ifstream(tree_ / "admin.password"), password_);
    ASSERT_FALSE(password_.empty());
    const fs::path profile = tree_ / "config" / "krconfig.ini";
    std::string text = ReadFile(profile);
    const size_t debug = text.find("debugOutput=");
    ASSERT_NE(debug, std::string::npos) << text;
    text.insert(debug + std::string("debugOutput=").size(), TraceClasses());
    std::ofstream(profile) << text;
    // The node reaches the system through a root of its own (its control block goes to
    // var/run), with the running processes and the temporary folders reachable through it.
    const fs::path root = tree_ / "root";
    fs::create_directories(root / "var/run");
    fs::create_directory_symlink("/proc", root / "proc");
    const fs::path top = *(++folder_.path().begin());
    fs::create_directory_symlink(fs::path("/") / top, root / top);
    ASSERT_NO_FATAL_FAILURE(BeforeStart());
    ASSERT_NO_FATAL_FAILURE(StartNode());
  }

  void TearDown() override {
    if (service_ != nullptr && service_->Pid() > 0) StopNode();
  }

  void LayTree() {
    Process layout;
    ASSERT_TRUE(layout.Start(
        Launch{KR_LAY_TREE, {}, {}},
        {catalog_fixture::ProgramDirectory().string(), tree_.string(), std::to_string(port_)}));
    layout.CloseInput();
    layout.ReadToEnd();
    ASSERT_EQ(layout.WaitForExit(), 0) << testing::PrintToString(layout.Seen());
  }

  void StartNode() {
    service_ = std::make_unique<Process>();
    ASSERT_TRUE(
        service_->Start(Launch{tree_ / "lin" / "x86_64" / "krlinsdr", {}, tree_ / "root"}, {}));
    ASSERT_EQ(service_->WaitForLine("krlinsdr:"), "krlinsdr: running")
        << testing::PrintToString(service_->Seen());
  }

  // SIGTERM; the node ends cleanly with 0. `stopping` runs once the signal is sent.
  void StopNode(const std::function<void()>& stopping = {}) {
    service_->Terminate();
    if (stopping) stopping();
    service_->ReadToEnd();
    EXPECT_EQ(service_->WaitForExit(), 0) << testing::PrintToString(service_->Seen());
  }

  // The stop leaves nothing behind: no child process, and no task or device handle that the
  // kernel's stop finds unreleased.
  void StopNodeLeavingNothing(const std::function<void()>& stopping = {}) {
    const std::vector<pid_t> children = ChildrenOf(service_->Pid());
    StopNode(stopping);
    for (const pid_t child : children) EXPECT_FALSE(Alive(child)) << child;
    const std::vector<std::string>& seen = service_->Seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "krlinsdr: stopped"), seen.end())
        << testing::PrintToString(seen);
    EXPECT_EQ(Matching("was not released"), std::vector<std::string>{});
  }

  // A module library of the program directory that the tree does not ship, started as the
  // instance `entry` ("KEY=INSTANCE,MODULE") after the tree's own.
  void AddModule(const std::string& library, const std::string& entry) {
    fs::copy_file(catalog_fixture::ProgramDirectory() / library,
                  tree_ / "lin" / "x86_64" / library);
    const fs::path profile = tree_ / "config" / "krconfig.ini";
    std::string text = ReadFile(profile);
    const size_t section = text.find("[modules]\n");
    ASSERT_NE(section, std::string::npos) << text;
    const size_t next = text.find("\n[", section);
    text.insert(next == std::string::npos ? text.size() : next + 1, entry + "\n");
    std::ofstream(profile) << text;
  }

  // Takes the line `entry` out of the profile's section "modules".
  void RemoveModule(const std::string& entry) {
    const fs::path profile = tree_ / "config" / "krconfig.ini";
    std::string text = ReadFile(profile);
    const size_t at = text.find("\n" + entry + "\n", text.find("[modules]\n"));
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at + 1, entry.size() + 1);
    std::ofstream(profile) << text;
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const fs::path folder = tree_ / "log";
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  // The traced lines holding the text, from the text on.
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : LogLines()) {
      const size_t at = line.find(text);
      if (at != std::string::npos) found.push_back(line.substr(at));
    }
    return found;
  }

  // Until more than `earlier` traced lines hold the text.
  bool WaitForLog(const std::string& text, size_t earlier = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + kLogBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Matching(text).size() > earlier) return true;
      std::this_thread::sleep_for(kLogPoll);
    }
    return false;
  }

  // An install tree of its own for the client program of the program directory, naming the
  // node at the port as its catalog.
  static std::unique_ptr<InstallTree> ClientTree(const std::string& program, uint32_t port) {
    auto client = std::make_unique<InstallTree>(port, std::vector<std::string>{program});
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdtb.msg",
                  client->Bin() / "resource" / "krxxxdtb.msg");
    std::ofstream(client->Profile())
        << "[configuration]\nport=" << port
        << "\nbindTo=localhost\ndatabaseServerAddress=127.0.0.1:" << port
        << "\n[debug]\ndebugOutput=\n";
    return client;
  }

  // Runs the client program from an install tree of its own (ClientTree), to its end: its
  // lines in step order.
  static std::vector<Line> RunClient(const std::string& program, uint32_t port,
                                     const std::vector<std::string>& steps) {
    const std::unique_ptr<InstallTree> client = ClientTree(program, port);
    Process process;
    std::vector<Line> lines;
    if (!process.Start(client->Bin() / program, steps)) return lines;
    process.CloseInput();
    // A step may wait for a job to end, which takes longer than one read's bound.
    std::vector<std::string> texts;
    EXPECT_EQ(Finish(&process, std::chrono::steady_clock::now() + kJobBound, &texts), 0)
        << testing::PrintToString(process.Seen());
    for (const std::string& text : texts) lines.push_back(Parse(text));
    return lines;
  }

  // The steps after the administrator's login.
  std::vector<std::string> AsAdministrator(const std::vector<std::string>& steps) const {
    std::vector<std::string> all = {"login:admin:" + password_};
    all.insert(all.end(), steps.begin(), steps.end());
    return all;
  }

  // Runs a client to its end, logged in as the administrator first: its lines in step order.
  std::vector<Line> Run(const std::vector<std::string>& steps) {
    std::vector<Line> lines = RunClient("krsysnode", port_, AsAdministrator(steps));
    EXPECT_FALSE(lines.empty() || lines[0].status != 0)
        << "the administrator's login: " << Describe(lines);
    return lines;
  }

  // Runs krsyscatalog against the node at the port, logged in as the administrator first: its
  // lines in step order.
  std::vector<Line> Catalog(uint32_t port, const std::vector<std::string>& steps) const {
    return RunClient("krsyscatalog", port, AsAdministrator(steps));
  }

  // krlinjob from the node's own tree as the administrator, started and left running. The
  // password goes through a file of mode 0600, never the command line.
  bool StartJob(const std::vector<std::string>& command, Process* job) {
    const fs::path password = folder_.path() / "password";
    if (!fs::exists(password)) {
      std::ofstream(password) << password_ << "\n";
      fs::permissions(password, fs::perms::owner_read | fs::perms::owner_write);
    }
    std::vector<std::string> arguments{"--user", "admin", "--password-file", password.string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    if (!job->Start(Launch{tree_ / "lin" / "x86_64" / "krlinjob", {}, tree_ / "root"}, arguments))
      return false;
    job->CloseInput();
    return true;
  }

  // krlinjob as StartJob has it, to its end: its exit status and its lines.
  int Job(const std::vector<std::string>& command, std::vector<std::string>* lines) {
    Process job;
    lines->clear();
    if (!StartJob(command, &job)) return -1;
    // The command writes its lines once the job has ended, which takes longer than one read's
    // bound.
    return Finish(&job, std::chrono::steady_clock::now() + kJobBound, lines);
  }

 public:
  // Reads the command to its end or the deadline: its exit status (-1 when it had not ended)
  // and its lines.
  static int Finish(Process* job, std::chrono::steady_clock::time_point deadline,
                    std::vector<std::string>* lines) {
    for (;;) {
      const std::vector<std::string> more = job->ReadToEnd();
      lines->insert(lines->end(), more.begin(), more.end());
      const int exitCode = job->WaitForExit();
      if (exitCode == -1 && job->Pid() > 0 && std::chrono::steady_clock::now() < deadline) continue;
      // What it wrote while the wait for its exit went on.
      const std::vector<std::string> rest = job->ReadToEnd();
      lines->insert(lines->end(), rest.begin(), rest.end());
      return exitCode;
    }
  }

 protected:
  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static const Line* Find(const std::vector<Line>& lines, const std::string& step) {
    for (const Line& line : lines) {
      if (line.step == step) return &line;
    }
    return nullptr;
  }

  static std::string Describe(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& line : lines)
      text += line.step + " " + std::to_string(line.status) + " " + line.value + "\n";
    return text;
  }

  osux_fixture::TempDir folder_;
  fs::path tree_;
  uint32_t port_ = 0;
  std::string password_;
  std::unique_ptr<Process> service_;
};

}  // namespace node_fixture
