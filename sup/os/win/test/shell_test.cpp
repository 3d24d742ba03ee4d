// Commands of the Windows layer: the line handed to the process creator unchanged, the exit code
// as the status or through the out-parameter, waits in 500 ms steps on the kernel clock with the
// cancel asked between them, and a command that does not end in time terminated. Programs started
// by their argument vector get that vector back whole, and are waited for or let go by their id,
// also through the exported runner.
#include "sup/shell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shell_int.h"
#include "sup/osdproc.h"
#include "sup/status.h"
#include "thread_int.h"
#include "trace_int.h"
#include "w32sim/spawn.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

constexpr DWORD kBound = 20000;  // ms: a child that runs longer has hung

std::string ChildLine(const std::string& arguments) {
  return std::string("\"") + W32SIM_SPAWN_CHILD + "\" " + arguments;
}

class ShellCommandTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({{"drives", "[drives]\n"}});
    clock_ = 1000;
    cancels_ = 0;
    cancelAt_ = 0;
    PrvSetKernelClock(Now, nullptr);
    PrvSetTraceSink(&Sink, this);
  }
  void TearDown() override {
    PrvSetTraceSink(nullptr, nullptr);
    PrvSetKernelClock(nullptr, nullptr);
    EXPECT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0);
    WorldFixture::TearDown();
  }
  static uint64_t Now(void*) { return clock_.load(); }
  // Each step's cancel moves the kernel clock on by the step it waited; it cancels on call
  // `cancelAt_` (never for 0).
  static uint32_t Cancel(SVC_VARIANT*) {
    clock_ += 500;
    return ++cancels_ == cancelAt_ ? 1 : 0;
  }
  static void Sink(uint32_t traceClass, const char* line, void* context) {
    auto* self = static_cast<ShellCommandTest*>(context);
    const std::lock_guard<std::mutex> lock(self->mutex_);
    if ((traceClass & ~TRACE_CONTINUATION) == TRACE_CRITICAL) self->critical_.emplace_back(line);
  }
  std::vector<std::string> Critical() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return critical_;
  }

  static inline std::atomic<uint64_t> clock_{0};
  static inline std::atomic<uint32_t> cancels_{0};
  static inline std::atomic<uint32_t> cancelAt_{0};
  std::mutex mutex_;
  std::vector<std::string> critical_;
};

TEST_F(ShellCommandTest, ExitCodeIsTheStatusOrGoesOut) {
  const std::string line = ChildLine("exit 3");
  EXPECT_EQ(OsdExecuteShellCommandExEx(line.c_str(), kBound, 1, nullptr, nullptr, nullptr), 3u);
  uint32_t code = 0;
  EXPECT_EQ(OsdExecuteShellCommandExEx(line.c_str(), kBound, 1, nullptr, nullptr, &code), SVC_OK);
  EXPECT_EQ(code, 3u);
  // Waiting without limit, through the short forms.
  EXPECT_EQ(OsdExecuteShellCommandEx(line.c_str(), 1, 0), 3u);
  EXPECT_EQ(OsdExecuteShellCommand(line.c_str(), 1), 3u);
  EXPECT_EQ(cancels_, 0u);
}

TEST_F(ShellCommandTest, CommandOutlastingTheWaitIsTerminatedAfterItsSteps) {
  const std::string line = ChildLine("wait");
  uint32_t code = 99;
  EXPECT_EQ(OsdExecuteShellCommandExEx(line.c_str(), 1200, 1, Cancel, nullptr, &code),
            SVC_COMMAND_KILLED);
  EXPECT_EQ(cancels_, 3u);
  EXPECT_EQ(code, 99u);
  EXPECT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0);
}

TEST_F(ShellCommandTest, CancelTerminatesAfterTheFirstStep) {
  cancelAt_ = 1;
  const std::string line = ChildLine("wait");
  EXPECT_EQ(
      OsdExecuteShellCommandExEx(line.c_str(), SVC_SHELL_WAIT_FOREVER, 1, Cancel, nullptr, nullptr),
      SVC_COMMAND_KILLED);
  EXPECT_EQ(cancels_, 1u);
  EXPECT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0);
}

TEST_F(ShellCommandTest, MissingProgramGivesNoEntryAndItsCriticalLine) {
  const char line[] = "C:\\missing\\program.exe /x";
  EXPECT_EQ(OsdExecuteShellCommandExEx(line, kBound, 1, nullptr, nullptr, nullptr), SVC_NO_ENTRY);
  // The short form ends in the same call, not in a shell.
  EXPECT_EQ(OsdExecuteShellCommand(line, 1), SVC_NO_ENTRY);
  const std::vector<std::string> critical = Critical();
  ASSERT_EQ(critical.size(), 2u);
  for (const std::string& one : critical) {
    EXPECT_NE(one.find("Unable to run command C:\\missing\\program.exe /x (2)"), std::string::npos)
        << one;
  }
}

TEST_F(ShellCommandTest, NotWaitingLeavesTheCommandRunningAlone) {
  const std::string report = directory_ + "/arguments";
  const std::string line = ChildLine("args " + report + " one");
  EXPECT_EQ(OsdExecuteShellCommandExEx(line.c_str(), 0, 1, nullptr, nullptr, nullptr), SVC_OK);
  // Reaped though nobody waited, its handles closed: no zombie remains.
  ASSERT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0);
  EXPECT_EQ(Read("arguments"),
            std::string(W32SIM_SPAWN_CHILD) + '\0' + "args" + '\0' + report + '\0' + "one" + '\0');
}

TEST_F(ShellCommandTest, UnreadableExitCodeIsAFailure) {
  struct Case {
    DWORD error;
    uint32_t status;
  };
  const std::string line = ChildLine("exit 0");
  for (const Case& c :
       {Case{ERROR_ACCESS_DENIED, SVC_ACCESS_DENIED}, Case{ERROR_PARTIAL_COPY, SVC_OS_ERROR}}) {
    W32SimFailCalls("GetExitCodeProcess", 1, c.error);
    uint32_t code = 99;
    EXPECT_EQ(OsdExecuteShellCommandExEx(line.c_str(), kBound, 1, nullptr, nullptr, &code),
              c.status);
    EXPECT_EQ(code, 99u);
  }
}

TEST_F(ShellCommandTest, LinesTheLayerCannotRunAreRefused) {
  EXPECT_EQ(OsdExecuteShellCommandExEx(nullptr, 0, 1, nullptr, nullptr, nullptr), SVC_BAD_ARGUMENT);
  const std::string tooLong = ChildLine("exit 0 " + std::string(8192, 'x'));
  EXPECT_EQ(OsdExecuteShellCommandExEx(tooLong.c_str(), kBound, 1, nullptr, nullptr, nullptr),
            SVC_BUFFER_TOO_SMALL);
  EXPECT_EQ(W32SimCallCount("CreateProcessW"), 0u);
}

// What the child's "args" mode writes for a vector: each argument ended by a zero byte.
std::string Written(const std::vector<std::string>& arguments) {
  std::string bytes;
  for (const std::string& argument : arguments) bytes += argument + '\0';
  return bytes;
}

TEST_F(ShellCommandTest, AnArgumentVectorReachesTheProgramUnchanged) {
  // A program whose path holds blanks, beside the usual one.
  const std::string folder = directory_ + "/with blank";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string copied = folder + "/spawn child";
  std::filesystem::copy_file(W32SIM_SPAWN_CHILD, copied);
  const std::string report = directory_ + "/arguments";
  const std::vector<std::vector<std::string>> cases = {
      {"plain", "two"},
      {"a blank", "\ttab", "new\nline", ""},
      {"\"", "say \"hi\"", "\"\"", "a\"b"},
      {"trailing\\", "trailing\\\\", "blank and trailing\\", "\\\\server\\share\\"},
      {"\\\"", "back\\\\\"slashes", "\\", "C:\\Program Files\\"},
      {"caf\xC3\xA9", "\xE2\x82\xAC 5"},
      {},
  };
  for (const std::string& program : {std::string(W32SIM_SPAWN_CHILD), copied}) {
    for (const std::vector<std::string>& tail : cases) {
      std::vector<std::string> vector = {program, "args", report};
      vector.insert(vector.end(), tail.begin(), tail.end());
      std::vector<const char*> arguments;
      for (const std::string& argument : vector) arguments.push_back(argument.c_str());
      arguments.push_back(nullptr);
      std::filesystem::remove(report);
      uint32_t processId = 0;
      ASSERT_EQ(OsdStartProcess(arguments.data(), &processId), SVC_OK) << vector.back();
      uint32_t code = 99;
      ASSERT_EQ(LclWaitForProcess(processId, kBound, nullptr, nullptr, &code), SVC_OK);
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(Read("arguments"), Written(vector)) << program << " " << vector.back();
    }
  }
}

// Starts the vector's program, its id in `processId`.
void Start(const std::vector<const char*>& arguments, uint32_t* processId) {
  ASSERT_EQ(OsdStartProcess(arguments.data(), processId), SVC_OK) << arguments[0];
}

TEST_F(ShellCommandTest, AProgramsExitCodeIsTheStatusOrGoesOut) {
  const std::vector<const char*> arguments = {W32SIM_SPAWN_CHILD, "exit", "3", nullptr};
  uint32_t processId = 0;
  Start(arguments, &processId);
  EXPECT_EQ(LclWaitForProcess(processId, SVC_SHELL_WAIT_FOREVER, nullptr, nullptr, nullptr), 3u);
  // Its handle went with the wait: the id is no longer one to wait for.
  uint32_t code = 0;
  EXPECT_EQ(LclWaitForProcess(processId, kBound, nullptr, nullptr, &code), SVC_BAD_ARGUMENT);
  Start(arguments, &processId);
  EXPECT_EQ(LclWaitForProcess(processId, kBound, nullptr, nullptr, &code), SVC_OK);
  EXPECT_EQ(code, 3u);
}

TEST_F(ShellCommandTest, AProgramOutlastingItsWaitOrCancelledIsTerminated) {
  const std::vector<const char*> arguments = {W32SIM_SPAWN_CHILD, "wait", nullptr};
  uint32_t processId = 0;
  uint32_t code = 99;
  Start(arguments, &processId);
  EXPECT_EQ(LclWaitForProcess(processId, 1200, Cancel, nullptr, &code), SVC_COMMAND_KILLED);
  EXPECT_EQ(cancels_, 3u);
  cancels_ = 0;
  cancelAt_ = 1;
  Start(arguments, &processId);
  EXPECT_EQ(LclWaitForProcess(processId, SVC_SHELL_WAIT_FOREVER, Cancel, nullptr, &code),
            SVC_COMMAND_KILLED);
  EXPECT_EQ(cancels_, 1u);
  EXPECT_EQ(code, 99u);
  EXPECT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0);
}

TEST_F(ShellCommandTest, AProgramLetGoRunsOnAndLeavesNoHandle) {
  const std::string report = directory_ + "/arguments";
  uint32_t processId = 0;
  Start({W32SIM_SPAWN_CHILD, "args", report.c_str(), nullptr}, &processId);
  LclReleaseProcess(processId);
  ASSERT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0);
  EXPECT_EQ(Read("arguments"), Written({W32SIM_SPAWN_CHILD, "args", report}));
  EXPECT_EQ(LclWaitForProcess(processId, kBound, nullptr, nullptr, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(ShellCommandTest, AVectorTheLayerCannotStartIsRefused) {
  struct Case {
    const char* what;
    std::vector<const char*> arguments;
    uint32_t status;
  };
  const std::string missing = directory_ + "/missing";
  const std::string tooLong(8192, 'x');
  const Case cases[] = {
      {"no program", {nullptr}, SVC_BAD_ARGUMENT},
      {"a quote in the program", {"C:\\odd\"name.exe", "x", nullptr}, SVC_BAD_ARGUMENT},
      {"not UTF-8", {W32SIM_SPAWN_CHILD, "\xFF", nullptr}, SVC_BAD_ARGUMENT},
      {"too long", {W32SIM_SPAWN_CHILD, tooLong.c_str(), nullptr}, SVC_BUFFER_TOO_SMALL},
      {"missing program", {missing.c_str(), "x", nullptr}, SVC_NO_ENTRY},
  };
  for (const Case& c : cases) {
    uint32_t processId = 77;
    EXPECT_EQ(OsdStartProcessEx(c.arguments.data(), 0, &processId), c.status) << c.what;
    EXPECT_EQ(processId, 77u) << c.what;
  }
  // The missing program's line, with the last error.
  const std::vector<std::string> critical = Critical();
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_NE(critical[0].find("Unable to run command " + missing + " (2)"), std::string::npos);
  // No id the layer did not start is waited for or let go.
  EXPECT_EQ(LclWaitForProcess(4194305 + 77, kBound, nullptr, nullptr, nullptr), SVC_BAD_ARGUMENT);
  LclReleaseProcess(4194305 + 77);
}

// The exported runner of the Windows build, as callers of both builds use it: a program's exit
// code through the out-parameter, its vector whole, a cancel or an overdue program terminated,
// a missing program and a wait the caller must give refused, and a program let go reaped.
TEST_F(ShellCommandTest, TheExportedRunnerWaitsCancelsOrLetsGo) {
  const std::string report = directory_ + "/arguments";
  const std::vector<const char*> exits = {W32SIM_SPAWN_CHILD, "exit", "5", nullptr};
  const std::vector<const char*> waits = {W32SIM_SPAWN_CHILD, "wait", nullptr};
  const std::vector<const char*> args = {W32SIM_SPAWN_CHILD, "args", report.c_str(), "a blank",
                                         nullptr};
  const std::string missing = directory_ + "/missing";
  const std::vector<const char*> absent = {missing.c_str(), nullptr};
  struct Case {
    const char* what;
    const std::vector<const char*>* arguments;
    uint32_t wait;
    uint32_t cancelAt;
    uint32_t status;
    uint32_t code;
  };
  const Case cases[] = {
      {"exit code", &exits, kBound, 0, SVC_OK, 5},
      {"the vector whole", &args, kBound, 0, SVC_OK, 0},
      {"cancelled", &waits, SVC_SHELL_WAIT_FOREVER, 1, SVC_COMMAND_KILLED, 99},
      {"overdue", &waits, 1200, 0, SVC_COMMAND_KILLED, 99},
      {"missing program", &absent, kBound, 0, SVC_NO_ENTRY, 99},
      {"no wait", &exits, 0, 0, SVC_BAD_ARGUMENT, 99},
  };
  for (const Case& c : cases) {
    cancels_ = 0;
    cancelAt_ = c.cancelAt;
    uint32_t code = 99;
    EXPECT_EQ(SvcExtRunProgramEx(c.arguments->data(), c.wait, Cancel, nullptr, &code), c.status)
        << c.what;
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0) << c.what;
  }
  EXPECT_EQ(Read("arguments"), Written({W32SIM_SPAWN_CHILD, "args", report, "a blank"}));

  // The short form waits as the long one does, or lets the program run on.
  uint32_t code = 99;
  EXPECT_EQ(SvcExtRunProgram(exits.data(), kBound, &code), SVC_OK);
  EXPECT_EQ(code, 5u);
  std::filesystem::remove(report);
  EXPECT_EQ(SvcExtRunProgram(args.data(), 0, nullptr), SVC_OK);
  ASSERT_EQ(W32SimWaitChildrenReaped(kBound), WAIT_OBJECT_0);
  EXPECT_EQ(Read("arguments"), Written({W32SIM_SPAWN_CHILD, "args", report, "a blank"}));
}

}  // namespace
