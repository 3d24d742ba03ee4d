// The test driver's PowerShell runner over the world's Exchange shell: commands and parameters
// as the shell receives them, local and remote runspaces, results read by property, the
// failures as errors of the shell's code, and the machine's names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "mgd/kpowershell.h"
#include "mgddriver.h"
#include "shell_log.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "w32sim/exchangeshell.h"
#include "world_class_fixture.h"

namespace {

using mgd_test::CommandLog;
using mgd_test::LastRunspace;

// Runs the test driver's PowerShell runners against a small simulated machine, EX1 in corp.test,
// with one Exchange server, one account and one mailbox database. The fixture builds that world
// and one local runner for each test; tests that need a remote or untouched runner allocate more
// from the same instance. What happened is read back from three places: the runner's results, the
// world's command log and last runspace, and the trace lines of class 236, which the fixture
// enables and gives its runner as message mask.
constexpr uint32_t kShellTrace = 236;
constexpr char kSnapIn[] = "Microsoft.Exchange.Management.PowerShell.E2010";
constexpr char kGuid[] = "0a0b0c0d-0000-1111-2222-333333333333";

// Uses EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
// function that returns one.
PrvSecret Password(const char* text) {
  PrvSecret secret;
  EXPECT_EQ(secret.AssignText(text, 128), SVC_OK);
  return secret;
}

// Holds the world, the instance and one runner for each test. SetUp and TearDown are ordered
// around the runner's need for a living instance.
class MgdRunnerTest : public WorldClassLayerTest {
 protected:
  void SetUp() override {
    WorldClassLayerTest::SetUp();
    // A fatal failure in the base SetUp leaves that function but not this one, so it is checked
    // before the world is touched.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(world_);
    // The stream is a temporary and closes at the end of the statement, so the file is complete on
    // disk when the world is opened next. The host and domain names here are where EX1.corp.test
    // in the tests comes from.
    std::ofstream(world_ / "identity") << "[machine]\nname=EX1\ndnsDomain=corp.test\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), 0u);
    ASSERT_EQ(W32SimExchangeSetServer(nullptr, nullptr, "C:\\Exchange\\Mailbox"), 0u);
    // The one account the world accepts; the remote test uses it with this password and with a
    // wrong one.
    ASSERT_EQ(W32SimExchangeAddAccount("CORP\\backup", "right"), 0u);
    ASSERT_EQ(W32SimExchangeAddDatabase(W32SIM_EXCHANGE_MAILBOX, "DB1", kGuid), 0u);
    ASSERT_EQ(SvcEnableMessage(static_cast<TRACE_MESSAGE>(kShellTrace)), SVC_OK);
    instance_ = std::make_unique<mgd_test::KMgdInstance>();
    runner_.reset(instance_->AllocatePowerShell());
    runner_->SetMessageMask(kShellTrace);
    runner_->SetPsSnapIn(KB::KString(kSnapIn));
  }
  void TearDown() override {
    // The runner goes before its instance. In the other order the instance would delete the runner
    // still listed, and this pointer would then delete it a second time.
    runner_.reset();
    instance_.reset();
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(kShellTrace)));
    WorldClassLayerTest::TearDown();
  }

  // Declared before the runner so that, if TearDown does not get to run, the members are still
  // destroyed in the order needed: the runner first.
  std::unique_ptr<mgd_test::KMgdInstance> instance_;
  std::unique_ptr<KMgd::KPowerShell> runner_;
};

TEST_F(MgdRunnerTest, ARunPassesItsCommandAndParametersAndKeepsTheResults) {
  runner_->AddCommand("Get-MailboxDatabase");
  // The world holds the database as DB1; asking for db1 shows that the shell matches identities
  // without regard to case, while the log below keeps the spelling given.
  runner_->AddParameter("-Identity", KB::KString("db1"));
  // An empty text makes a switch, so the log shows -Status with no equals sign.
  runner_->AddParameter("-Status", KB::KString(""));
  ASSERT_NO_THROW(runner_->Execute());
  ASSERT_EQ(runner_->GetResultsCount(), 1u);
  EXPECT_STREQ(runner_->GetProperty("Guid", 0), kGuid);
  EXPECT_STREQ(runner_->GetProperty("Mounted", 0), "True");
  // A database with no backup so far has a null time, which reads as an empty text.
  EXPECT_STREQ(runner_->GetProperty("LastFullBackup", 0), "");
  EXPECT_EQ(LastRunspace(), std::string("local ") + kSnapIn);
  // The run cleared its commands: the next one carries only its own.
  runner_->AddCommand("Set-MailboxDatabase");
  runner_->AddParameter("-Identity", KB::KString("DB1"));
  runner_->AddParameter("-AllowFileRestore", true);
  ASSERT_NO_THROW(runner_->Execute());
  // The second command returns nothing, so a count of 0 also shows that the first run's result was
  // dropped.
  EXPECT_EQ(runner_->GetResultsCount(), 0u);
  EXPECT_EQ(CommandLog(),
            "Get-MailboxDatabase\t-Identity=db1\t-Status\n"
            "Set-MailboxDatabase\t-Identity=DB1\t-AllowFileRestore=True\n");
  EXPECT_EQ(Lines("KPowerShell Adding command to Pipeline: Set-MailboxDatabase").size(), 1u);
  EXPECT_EQ(Lines("KPowerShell Invoking Pipeline").size(), 2u);
}

TEST_F(MgdRunnerTest, AFailedRunIsAnErrorOfTheShellsCodeAndLeavesNoResults) {
  runner_->AddCommand("Get-MailboxDatabase");
  ASSERT_NO_THROW(runner_->Execute());
  // There has to be a result before the failing run, or the count of 0 after it would prove
  // nothing.
  ASSERT_EQ(runner_->GetResultsCount(), 1u);
  runner_->AddCommand("Get-MailboxDatabase");
  runner_->AddParameter("-Bogus", KB::KString("x"));
  const KB::KError error = Thrown([&] { runner_->Execute(); });
  ExpectError(error, static_cast<KB::TRACE_MESSAGE>(kShellTrace),
              static_cast<unsigned int>(W32SIM_SHELL_E_PARAMETER), KB::KErrorBase::COM_ERROR);
  EXPECT_EQ(runner_->GetResultsCount(), 0u);
  // With no results even index 0 is out of range, and the runner itself raises the error, using
  // the same code as the shell's.
  EXPECT_EQ(Thrown([&] { (void)runner_->GetProperty("Name", 0); }).GetOriginalCcode(),
            static_cast<unsigned int>(W32SIM_SHELL_E_PARAMETER));
  // A parameter without a command to go to is refused before any run.
  std::unique_ptr<KMgd::KPowerShell> fresh(instance_->AllocatePowerShell());
  EXPECT_TRUE(Thrown([&] { fresh->AddParameter("-Identity", KB::KString("DB1")); }).IsErrorSet());
}

// Three connections: the known account with its password, the same account with a wrong one, and
// no account. The runners get no snap-in, which belongs to local runspaces.
TEST_F(MgdRunnerTest, RemoteRunsConnectToThisMachineWithTheGivenAccount) {
  struct Case {
    const char* user;
    const char* password;
    HRESULT code;
  } const cases[] = {
      {"CORP\\backup", "right", 0},
      {"CORP\\backup", "wrong", W32SIM_SHELL_E_ACCESS_DENIED},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::unique_ptr<KMgd::KPowerShell> remote(instance_->AllocatePowerShell());
    remote->SetMessageMask(kShellTrace);
    remote->SetRemoteInfo("PowerShell/", "http://schemas.test/Exchange", c.user,
                          Password(c.password));
    remote->AddCommand("Get-ExchangeServer");
    remote->AddParameter("-Identity", remote->GetHostName());
    const KB::KError error = Thrown([&] { remote->Execute(); });
    // A run that succeeds leaves the error unset and counts as 0, so one comparison serves the
    // good and the refused cases.
    EXPECT_EQ(error.IsErrorSet() ? error.GetOriginalCcode() : 0u,
              static_cast<unsigned int>(c.code));
    // Checked for the refused case too: the shell records how a run connected even when it denies
    // access. An empty user adds nothing after the configuration address.
    std::string expected = "remote http://EX1.corp.test/PowerShell/ http://schemas.test/Exchange";
    if (*c.user != '\0') expected += std::string(" ") + c.user;
    EXPECT_EQ(LastRunspace(), expected);
    if (c.code == 0) {
      EXPECT_STREQ(remote->GetProperty("DataPath", 0), "C:\\Exchange\\Mailbox");
    }
  }
  // The trace lines must not carry the password, not even that of the run that failed.
  EXPECT_TRUE(Lines("wrong").empty());
}

TEST_F(MgdRunnerTest, TheMachinesNamesComeFromTheWorld) {
  EXPECT_STREQ(runner_->GetHostName(), "EX1");
  EXPECT_STREQ(runner_->GetFQDN(), "EX1.corp.test");
}

// Counts go 1, 2, then 0: the fixture's runner, a second one, and none once both are deleted.
// TearDown then resets an already empty pointer, which does nothing.
TEST_F(MgdRunnerTest, TheInstanceListsItsRunnersUntilTheyAreDeleted) {
  EXPECT_EQ(instance_->RunnerCount(), 1u);
  std::unique_ptr<KMgd::KPowerShell> second(instance_->AllocatePowerShell());
  EXPECT_EQ(instance_->RunnerCount(), 2u);
  second.reset();
  runner_.reset();
  EXPECT_EQ(instance_->RunnerCount(), 0u);
}

}  // namespace
