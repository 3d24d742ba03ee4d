// Tests of the process functions: the search by exact program name and display against a
// fixture /proc, and signalling and ending real child processes started for the test.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "osux_fixture.h"
#include "sup/osdproc.h"

extern char** environ;

namespace {

using osux_fixture::AddFakeProcess;
using osux_fixture::FakeProcess;
using osux_fixture::kFakePidBase;
using osux_fixture::OsRootTest;
using osux_fixture::TempDir;
using osux_fixture::TraceCapture;
using osux_fixture::WriteFile;
namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr int kTestWaitMs = 20000;

// /proc of a fixture root with: two programs whose names share a prefix, the caller itself,
// a member of the caller's process group, a process without readable program, an entry
// "0", programs with and without DISPLAY, and entries that are no processes.
class ProcessSearch : public OsRootTest {
 protected:
  void SetUp() override {
    const long long self = getpid();
    const FakeProcess processes[] = {
        {kFakePidBase + 1, "/opt/kr/krsvc", 1, ""},
        {kFakePidBase + 2, "/opt/kr/krsvcd", 1, ""},
        {static_cast<uint32_t>(self), "/opt/kr/selfprog", self, ""},
        {kFakePidBase + 3, "/opt/kr/childprog", self, ""},
        {kFakePidBase + 4, "", 1, ""},
        {0, "/opt/kr/zero", 1, ""},
        {kFakePidBase + 5, "/opt/kr/gui", 1, "HOME=/root\0DISPLAY=:1\0LANG=C\0"s},
        {kFakePidBase + 6, "/opt/kr/gui2", 1, "HOME=/root\0LANG=C\0"s},
        {kFakePidBase + 7, "bare", 1, ""},
    };
    for (const FakeProcess& process : processes) AddFakeProcess(root_.path(), process);
    fs::create_directories(root_.path() / "proc" / "sys");
    fs::create_symlink(std::to_string(kFakePidBase + 1), root_.path() / "proc" / "self");
    SetRoot(root_.path());
  }

  TempDir root_;
};

TEST_F(ProcessSearch, FindsTheExactProgramNameOnly) {
  const struct {
    const char* name;
    const char* display;
    uint32_t found;
    uint32_t pid;
  } cases[] = {
      {"krsvc", nullptr, 1, kFakePidBase + 1},
      {"krsvcd", nullptr, 1, kFakePidBase + 2},
      {"krsv", nullptr, 0, 0},
      {"krsvcdd", nullptr, 0, 0},
      {"selfprog", nullptr, 0, 0},
      {"childprog", nullptr, 0, 0},
      {"zero", nullptr, 0, 0},
      {"bare", nullptr, 1, kFakePidBase + 7},
      {"gui2", nullptr, 1, kFakePidBase + 6},
      {"gui", ":1", 1, kFakePidBase + 5},
      {"gui", ":0", 0, 0},
      {"gui", ":", 0, 0},
      {"gui", "", 0, 0},
      {"gui2", ":1", 0, 0},
      {"", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.display != nullptr ? c.display : "-"));
    uint32_t pid = 0;
    EXPECT_EQ(SvcExtFindProcessByName(c.name, c.display, &pid), c.found);
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(SvcExtFindProcessByName(c.name, c.display, nullptr), c.found);
  }
}

TEST_F(ProcessSearch, ReportsTheProcessFound) {
  TraceCapture trace;
  ASSERT_EQ(SvcExtFindProcessByName("krsvcd", nullptr, nullptr), 1u);
  ASSERT_EQ(SvcExtFindProcessByName("nothing", nullptr, nullptr), 0u);
  EXPECT_EQ(
      trace.Texts(TRACE_SOFTBUS),
      std::vector<std::string>{"Sup pid " + std::to_string(kFakePidBase + 2) + " is running"});
}

TEST_F(ProcessSearch, SignalsCountOnlyWhenDelivered) {
  // Found, but the fake ids name no process.
  EXPECT_EQ(LclSendProcessSignal("krsvc", 0), SVC_NOT_FOUND);
  EXPECT_EQ(LclSendProcessSignal("nothing", 0), SVC_NOT_FOUND);
  // An entry "0" would address the caller's own process group.
  EXPECT_EQ(LclSendProcessSignal("zero", 0), SVC_NOT_FOUND);
}

TEST_F(ProcessSearch, MissingProcessDirectoryFindsNothing) {
  TempDir empty;
  SetRoot(empty.path());
  EXPECT_EQ(SvcExtFindProcessByName("krsvc", nullptr, nullptr), 0u);
  EXPECT_EQ(LclSendProcessSignal("krsvc", 0), SVC_NOT_FOUND);
}

TEST_F(ProcessSearch, DisplaySessionComparesTheWholeEntry) {
  const std::string filler(8200, 'f');
  const struct {
    std::string environment;
    const char* display;
    uint32_t inSession;
  } cases[] = {
      {"DISPLAY=:1\0"s, ":1", 1},
      {"A=1\0DISPLAY=:1"s, ":1", 1},  // last entry without terminator
      {"DISPLAY=:10\0"s, ":1", 0},
      {"DISPLAY=:1\0"s, ":10", 0},
      {"XDISPLAY=:1\0"s, ":1", 0},
      {"DISPLAY=\0"s, "", 1},
      {"display=:1\0"s, ":1", 0},
      {"A=" + filler + "\0DISPLAY=:1\0"s, ":1", 0},  // beyond the bytes read
      {"", ":1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment.substr(0, 20));
    WriteFile(root_.path() / "proc" / std::to_string(kFakePidBase + 5) / "environ", c.environment);
    EXPECT_EQ(LclIsProcessInSession(kFakePidBase + 5, c.display), c.inSession);
  }
  EXPECT_EQ(LclIsProcessInSession(kFakePidBase + 99, ":1"), 0u) << "no environ file";
}

// A copy of sleep under a name of this test's own, so that no other process matches.
class ChildProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "krosux-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    program_ = dir_.path() / name_;
    const fs::path sleep = fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
    fs::copy_file(sleep, program_);
    fs::permissions(program_, fs::perms::owner_all);
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Started in a process group of its own, so that the search does not skip it. With
  // blockTerm the child holds SIGTERM pending instead of ending.
  pid_t Start(bool blockTerm = false) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETPGROUP;
    sigset_t mask;
    sigemptyset(&mask);
    if (blockTerm) {
      sigaddset(&mask, SIGTERM);
      flags |= POSIX_SPAWN_SETSIGMASK;
      posix_spawnattr_setsigmask(&attributes, &mask);
    }
    posix_spawnattr_setflags(&attributes, flags);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string path = program_.string();
    char seconds[] = "30";
    char* argv[] = {path.data(), seconds, nullptr};
    pid_t pid = 0;
    int error = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(error, 0) << std::strerror(error);
    if (error == 0) children_.insert(pid);
    return pid;
  }

  // Waits, bounded, for the child to end and reaps it; its wait status, or -1.
  int Reap(pid_t pid) {
    int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (handle == -1) return -1;
    struct pollfd ready = {handle, POLLIN, 0};
    int polled = poll(&ready, 1, kTestWaitMs);
    close(handle);
    if (polled != 1) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    children_.erase(pid);
    return status;
  }

  // Whether SIGTERM is pending for the whole process.
  static bool TermPending(pid_t pid) {
    std::string status = osux_fixture::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("ShdPnd:");
    if (at == std::string::npos) return false;
    unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    return (mask & (1ull << (SIGTERM - 1))) != 0;
  }

  TempDir dir_;
  std::string name_;
  fs::path program_;
  std::set<pid_t> children_;
};

TEST_F(ChildProcesses, FoundSignalledAndGoneOnceReaped) {
  pid_t child = Start();
  uint32_t found = 0;
  ASSERT_EQ(SvcExtFindProcessByName(name_.c_str(), nullptr, &found), 1u);
  EXPECT_EQ(found, static_cast<uint32_t>(child));
  EXPECT_EQ(SvcExtFindProcessByName(name_.substr(0, name_.size() - 1).c_str(), nullptr, nullptr),
            0u);

  ASSERT_EQ(LclSendProcessSignal(name_.c_str(), SIGTERM), SVC_OK);
  int status = Reap(child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(SvcExtFindProcessByName(name_.c_str(), nullptr, nullptr), 0u);
  EXPECT_EQ(LclSendProcessSignal(name_.c_str(), SIGTERM), SVC_NOT_FOUND);
}

TEST_F(ChildProcesses, EveryProcessOfTheNameIsSignalled) {
  // Both keep the signal pending, so a search that stops at a process found twice would
  // reach only one of them.
  pid_t first = Start(true);
  pid_t second = Start(true);
  ASSERT_EQ(LclSendProcessSignal(name_.c_str(), SIGTERM), SVC_OK);
  EXPECT_TRUE(TermPending(first));
  EXPECT_TRUE(TermPending(second));
}

TEST_F(ChildProcesses, TerminateWithoutTimeOutGoesStraightToKill) {
  pid_t child = Start();
  TraceCapture trace;
  EXPECT_EQ(SvcExtTerminateProcess(name_.c_str(), 0), SVC_OK);
  int status = Reap(child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(trace.Texts(TRACE_SOFTBUS),
            (std::vector<std::string>{"Sup: Sending SIGTERM to process " + name_,
                                      "Sup: Sending SIGKILL to process " + name_}));
}

TEST_F(ChildProcesses, TerminateWaitsThenKillsAProcessThatStays) {
  pid_t child = Start(true);
  TraceCapture trace;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(SvcExtTerminateProcess(name_.c_str(), 300), SVC_OK);
  auto took = std::chrono::steady_clock::now() - started;
  int status = Reap(child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_GE(took, std::chrono::milliseconds(1300));

  std::vector<std::string> lines = trace.Texts(TRACE_SOFTBUS);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Sup: Sending SIGTERM to process " + name_);
  EXPECT_EQ(lines.back(), "Sup: Sending SIGKILL to process " + name_);
  const std::string waiting = "Sup: Process " + name_ + " still running, waiting ";
  size_t waits = 0;
  for (const std::string& line : lines) {
    if (line.rfind(waiting, 0) != 0) continue;
    ++waits;
    EXPECT_EQ(line.substr(line.size() - 4), " 300");
  }
  EXPECT_GE(waits, 3u);
  EXPECT_EQ(SvcExtFindProcessByName(name_.c_str(), nullptr, nullptr), 0u);
}

}  // namespace

namespace {

// The running program's own path: the real file even with a fixture root set (whose /proc
// names no program of this process), and a buffer too small for it left as it was.
class ProgramPath : public OsRootTest {};

TEST_F(ProgramPath, IsTheRealProgramFileWhateverTheRootAndFitsOrIsRefused) {
  const std::string expected = fs::read_symlink("/proc/self/exe").string();
  ASSERT_FALSE(expected.empty());
  TempDir root;
  fs::create_directories(root.path() / "proc" / "self");
  fs::create_symlink("/bin/true", root.path() / "proc" / "self" / "exe");
  SetRoot(root.path());
  std::vector<char> path(expected.size() + 1, 'x');
  ASSERT_EQ(OsdGetProgramPath(static_cast<uint32_t>(path.size()), path.data()), SVC_OK);
  EXPECT_EQ(std::string(path.data()), expected);
  std::vector<char> small(expected.size(), 'x');
  EXPECT_EQ(OsdGetProgramPath(static_cast<uint32_t>(small.size()), small.data()),
            SVC_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(small.begin(), small.end()), std::string(small.size(), 'x'));
  EXPECT_EQ(OsdGetProgramPath(0, small.data()), SVC_BAD_ARGUMENT);
}

}  // namespace
