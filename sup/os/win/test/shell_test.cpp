// Commands of the Windows layer: the line handed to the process creator unchanged, the exit code
// as the status or through the out-parameter, waits in 500 ms steps on the kernel clock with the
// cancel asked between them, and a command that does not end in time terminated.
#include "sup/shell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace
