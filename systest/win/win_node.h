// A Windows-build node beside the catalog server for the end-to-end tests: krsyswinhost (the
// kernel of libkrwinsup.so) on a stand-in world of the test's own, whose volume C: holds the
// node's install tree, with its own port and node identity, its catalog at the test's service.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "kernel_tree.h"
#include "osux_fixture.h"
#include "program_tree.h"

namespace win_node {

namespace fs = std::filesystem;
using program_tree::Process;

constexpr char kNodeName[] = "win-node";
constexpr char kNodeGuid[] = "{00001001-0000-7a7a-0000-0000000000a1}";
constexpr char kHost[] = "krsyswinhost";
constexpr char kRegistrationLine[] = "krsyswinhost: registration ";
constexpr int kRegistrationPasses = 3;
// The world's Windows: 6.1 (its logs back up as ".evtx"), a server.
constexpr char kVersion[] = "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\nproduct=3\n";
// The system DLLs the Windows global object binds at the start.
constexpr char kModules[] =
    "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";

constexpr auto kLogBound = std::chrono::seconds(90);

// The lines of the log files beneath the folder that hold the text, from the text on.
inline std::vector<std::string> Matching(const fs::path& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(text);
      if (at != std::string::npos) found.push_back(line.substr(at));
    }
  }
  return found;
}

// Whether the log files of the folder came to hold `count` lines with the text within the
// bound; woken by the folder's change notices, watched before each look.
inline bool WaitForLog(const fs::path& folder, const std::string& text, size_t count) {
  fs::create_directories(folder);
  const int notices = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notices < 0) return false;
  inotify_add_watch(notices, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + kLogBound;
  bool seen = false;
  while (!(seen = Matching(folder, text).size() >= count)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{notices, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char drained[4096];
    while (read(notices, drained, sizeof drained) > 0) {
    }
  }
  close(notices);
  return seen;
}

inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A data-stream agent's module copied into a laid-out node's tree and named in its profile
// after the file-system agent ("ods.2=NAME,NAME" loads krwinNAME.dll).
inline void AddAgentModule(const fs::path& windowsTree, const fs::path& module,
                           const std::string& name) {
  fs::copy_file(module, windowsTree / "bin" / "win" / module.filename(),
                fs::copy_options::overwrite_existing);
  const fs::path profile = windowsTree / "config" / "krconfig.ini";
  std::string text = ReadBytes(profile);
  const std::string modules = "ods.1=ofs,ofs\n";
  const size_t at = text.find(modules);
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + modules.size(), "ods.2=" + name + "," + name + "\n");
  std::ofstream(profile) << text;
}

class WindowsNode {
 public:
  // `eventLogs`: the world's "eventlog" file as the node starts.
  WindowsNode(uint32_t catalogPort, const std::string& eventLogs) : port_(kernel_tree::FreePort()) {
    fs::create_directories(Bin() / "resource");
    fs::create_directories(Tree() / "config");
    const fs::path built = catalog_fixture::ProgramDirectory();
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
      fs::copy_file(built / catalog, Bin() / "resource" / catalog);
    }
    for (const char* file : {KR_WIN_HOST, KR_WIN_SHARED_LIBRARY, KR_WIN_STAND_IN}) {
      fs::copy_file(file, Bin() / fs::path(file).filename());
    }
    std::ofstream(Tree() / "config" / "krconfig.ini")
        << "[configuration]\nport=" << port_ << "\nbindTo=localhost\nisDatabaseServer=no\n"
        << "databaseServerAddress=127.0.0.1:" << catalogPort << "\nnodeName=" << kNodeName
        << "\nnodeGuid=" << kNodeGuid << "\n[debug]\ndebugOutput=\n";
    std::ofstream(Tree() / "config" / "krdetect.ini") << "";
    std::ofstream(World() / "drives") << "[drives]\nC=volumes/c\n";
    std::ofstream(World() / "version") << kVersion;
    std::ofstream(World() / "modules") << kModules;
    std::ofstream(World() / "eventlog") << eventLogs;
  }

  uint32_t port() const { return port_; }
  // A variable ("NAME=value") of the host's environment beside the world's.
  void AddEnvironment(const std::string& assignment) { environment_.push_back(assignment); }
  fs::path World() const { return world_.path(); }
  // The install tree on the world's volume C:, as C:\KRBackup.
  fs::path Tree() const { return World() / "volumes" / "c" / "KRBackup"; }
  fs::path Bin() const { return Tree() / "bin" / "win"; }

  // Starts the host; its first line, empty when it could not be started or said nothing.
  std::string Launch(Process* process) {
    program_tree::Launch launch;
    launch.program = Bin() / kHost;
    launch.environment = environment_;
    launch.environment.push_back("KR_W32SIM_WORLD=" + World().string());
    if (!process->Start(launch, {})) return "";
    // A registration pass may be said before the start's own line.
    for (;;) {
      const std::string line = process->WaitForLine("krsyswinhost: ");
      if (!line.starts_with(kRegistrationLine)) return line;
    }
  }

  void Start(Process* process) {
    ASSERT_EQ(Launch(process), "krsyswinhost: running") << testing::PrintToString(process->Seen());
  }

  // SIGTERM stops the kernel cleanly.
  void Stop(Process* process) {
    process->Terminate();
    process->ReadToEnd();
    EXPECT_EQ(process->WaitForExit(), 0) << testing::PrintToString(process->Seen());
    EXPECT_NE(std::find(process->Seen().begin(), process->Seen().end(), "krsyswinhost: stopped"),
              process->Seen().end())
        << testing::PrintToString(process->Seen());
  }

  // A command of the host, answered with the line that starts with its first word.
  static std::string Command(Process* process, const std::string& line) {
    const std::string word = line.substr(0, line.find(' '));
    if (!process->Send(line + "\n")) return "";
    return process->WaitForLine(word + " ");
  }

  // Whether a registration pass of the node with its catalog went through within the first
  // few, each line within the process's bound.
  static bool WaitForRegistration(Process* process) {
    const std::string done = std::string(kRegistrationLine) + "0";
    int passes = 0;
    for (const std::string& line : process->Seen()) {
      if (line == done) return true;
      if (line.starts_with(kRegistrationLine)) ++passes;
    }
    for (; passes < kRegistrationPasses; ++passes) {
      const std::string line = process->WaitForLine(kRegistrationLine);
      if (line.empty()) return false;
      if (line == done) return true;
    }
    return false;
  }

 private:
  osux_fixture::TempDir world_;
  uint32_t port_;
  std::vector<std::string> environment_;
};

}  // namespace win_node
