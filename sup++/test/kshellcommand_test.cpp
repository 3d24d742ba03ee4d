// Tests of local shell commands on a thread of their own: the command's end as the run's
// result, a stop or a destruction killing a running command, and Execute while one runs.
#include "sup++/kshellcommand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "file_fixture.h"
#include "kthread_fixture.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using handle_fixture::WaitUntil;
using kbase_fixture::Raised;
using kbase_fixture::RaisedBy;

class KShellCommandTest : public kthread_fixture::KernelWorkTest {
 protected:
  void SetUp() override {
    KernelWorkTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m_folder.made());
  }

  fs::path File(std::string const& name) const { return m_folder.path() / name; }
  // Quoted for the shell: the test's own temporary paths hold no quote.
  static std::string Q(fs::path const& path) { return "'" + path.string() + "'"; }

  // A command that writes its process id, then waits for the gate file and leaves with 4.
  std::string GatedCommand() const {
    return "echo $$ > " + Q(File("pid")) + "; while [ ! -e " + Q(File("gate")) +
           " ]; do sleep 0.05; done; exit 4";
  }
  void OpenGate() const { std::ofstream(File("gate")).put('x'); }
  bool Started() const { return fs::exists(File("pid")) && fs::file_size(File("pid")) > 0; }
  long Pid() const {
    std::ifstream in(File("pid"));
    long pid = 0;
    in >> pid;
    return pid;
  }
  static bool ProcessGone(long pid) {
    return pid > 0 && !fs::exists("/proc/" + std::to_string(pid));
  }

  static bool Ended(KB::KThread const& thread) {
    return WaitUntil([&] { return !thread.IsThreadActive(); });
  }

 private:
  file_fixture::TempFolder m_folder;
};

struct EndCase {
  char const* command;
  unsigned int runError;  // 0: the run ends without an error
};

TEST_F(KShellCommandTest, TheCommandsEndIsTheRunError) {
  EndCase const cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 200", 200},
      {"no-such-program-of-the-test", SVC_NO_ENTRY},
  };
  for (EndCase const& c : cases) {
    SCOPED_TRACE(c.command);
    KB::KShellCommand command{KB::KString(c.command)};
    ASSERT_TRUE(Ended(command));
    Raised raised = RaisedBy([&] { command.CheckRunError(); });
    EXPECT_EQ(raised.code, c.runError);
    if (c.runError != 0) {
      EXPECT_EQ(raised.mask, static_cast<uint32_t>(KB::TRACE_SUP_EXC));
      EXPECT_EQ(raised.function, "Run");
    }
  }
}

TEST_F(KShellCommandTest, StopKillsARunningCommand) {
  KB::KShellCommand command;
  command.Execute(GatedCommand());
  ASSERT_TRUE(WaitUntil([&] { return Started(); }));
  KB::KThread& thread = command;
  // Not waiting inside Stop keeps the wait bounded should the kill never come.
  thread.Stop(false);
  ASSERT_TRUE(Ended(command));
  EXPECT_TRUE(ProcessGone(Pid()));
  EXPECT_EQ(RaisedBy([&] { command.CheckRunError(); }).code, SVC_COMMAND_KILLED);
}

TEST_F(KShellCommandTest, DestructionKillsARunningCommandAndThrowsNothing) {
  auto command = std::make_unique<KB::KShellCommand>(GatedCommand());
  ASSERT_TRUE(WaitUntil([&] { return Started(); }));
  long pid = Pid();
  EXPECT_NO_THROW(command.reset());
  EXPECT_TRUE(ProcessGone(pid));
}

TEST_F(KShellCommandTest, ExecuteWhileRunningChangesOnlyTheText) {
  KB::KShellCommand command(GatedCommand());
  ASSERT_TRUE(WaitUntil([&] { return Started(); }));
  std::string const marker = "touch " + Q(File("marker"));
  command.Execute(marker);
  OpenGate();
  ASSERT_TRUE(Ended(command));
  EXPECT_EQ(RaisedBy([&] { command.CheckRunError(); }).code, 4u);
  EXPECT_FALSE(fs::exists(File("marker")));
  // The text given while it ran is the one the next start runs.
  KB::KThread& thread = command;
  thread.Start();
  ASSERT_TRUE(Ended(command));
  EXPECT_EQ(RaisedBy([&] { command.CheckRunError(); }).code, 0u);
  EXPECT_TRUE(fs::exists(File("marker")));
}

}  // namespace
