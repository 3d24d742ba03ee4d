// Tests of the kit builtins through scripts: the version comparison's table, the two
// operating-system tests, the firewall calls, removal of the per-user settings, the running
// check and forced close of a fixture program, and texts too long for the kit's buffers.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "handle_fixture.h"
#include "ins/module.h"
#include "ins_fixture.h"
#include "osd_int.h"
#include "osux_fixture.h"
#include "replace_int.h"
#include "sup/status.h"
#include "thread_int.h"

namespace {

namespace fs = std::filesystem;
using ins_fixture::InsModuleTest;
using Kept = std::vector<std::string>;

// A script expression of the text: literals joined, since one literal holds less than the
// kit's buffer.
std::string TextExpression(const std::string& text) {
  constexpr size_t kPiece = 2000;
  std::string expression = "\"\"";
  for (size_t at = 0; at < text.size(); at += kPiece) {
    expression += " + \"" + text.substr(at, kPiece) + "\"";
  }
  return expression;
}

class KitTest : public InsModuleTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(PrvSetOsRootPrefix(""), SVC_OK);
    PrvSetKernelSleep(nullptr, nullptr);
    InsModuleTest::TearDown();
  }

  // The call's value and the outcome it left in a variable that held 7.
  Kept Compare(const std::string& a, const std::string& b) {
    return Run("number outcome = 7; keep(insCompareProductVersions(" + TextExpression(a) + ", " +
               TextExpression(b) + ", outcome)); keep(outcome);");
  }
};

TEST_F(KitTest, VersionsCompareComponentByComponentAsNumbers) {
  const struct {
    const char* a;
    const char* b;
    Kept expected;  // value, outcome
  } cases[] = {
      {"8.9.0.1", "8.9.0.1", {"1", "1"}},
      {"8.10.0.0", "8.9.9.9", {"1", "0"}},
      {"8.9.0.1", "8.9.1.0", {"1", "2"}},
      {"9.0.0.0", "8.99.99.99", {"1", "0"}},
      {"8.9.0.2", "8.9.0.10", {"1", "2"}},
      {"4294967295.0.0.0", "4294967294.9.9.9", {"1", "0"}},
      // A text that is not four parts with a major number above 0 is no version.
      {"8.9", "8.9.0.1", {"0", "2"}},
      {"8.9.0.1", "8.9", {"0", "2"}},
      {"0.9.0.0", "8.9.0.1", {"0", "2"}},
      {"8.9.0.1", "0.9.0.0", {"0", "2"}},
      {"", "", {"0", "2"}},
      {"8.9.0.1 ", "8.9.0.1", {"0", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " against " + c.b);
    EXPECT_EQ(Compare(c.a, c.b), c.expected);
  }
}

// The kit never cuts a text it was given: one that does not fit its buffer is refused with 36
// before anything is done, here before the comparison, whose outcome keeps its first 2.
TEST_F(KitTest, ATextTooLongForTheKitsBufferIsRefusedWhole) {
  const std::string longest(kInsTextBytes - 1, '8');
  const std::string tooLong(kInsTextBytes, '8');
  EXPECT_EQ(Compare(longest, "8.9.0.1"), (Kept{"0", "2"}));
  EXPECT_EQ(Compare(tooLong, "8.9.0.1"), (Kept{"36", "2"}));
  EXPECT_EQ(Compare("8.9.0.1", tooLong), (Kept{"36", "2"}));
  EXPECT_EQ(Run("keep(insDeleteFirewallRule(" + TextExpression(longest) + "));"), Kept{"105"});
  EXPECT_EQ(Run("keep(insDeleteFirewallRule(" + TextExpression(tooLong) + "));"), Kept{"36"});
  EXPECT_EQ(Run("keep(insCreateFirewallRule(\"rule\", " + TextExpression(tooLong) + "));"),
            Kept{"36"});
  EXPECT_EQ(Run("keep(insCreateFirewallRule(" + TextExpression(tooLong) + ", \"$prefix$\"));"),
            Kept{"36"});
}

TEST_F(KitTest, OnLinuxTheOperatingSystemTestsAnswer0AndTheFirewallIsNotSupported) {
  EXPECT_EQ(Run("keep(insIsRebootRequiredPostRemoval()); keep(insIsWindowsXpSp2OrHigher());"
                "keep(insRefreshDesktop());"),
            (Kept{"0", "0", "0"}));
  EXPECT_EQ(Run("keep(insCreateFirewallRule(\"$prefix$ service\", \"$programDir$/krlinsdr\"));"
                "keep(insDeleteFirewallRule(\"$programDir$/krlinsdr\"));"),
            (Kept{"105", "105"}));
}

// The recognition and upgrade builtins as the module's table binds them: a folder text too
// long for the kit is refused before anything is read, a folder without an installation
// leaves the results alone, and no phase runs before a begin.
TEST_F(KitTest, TheUpgradeBuiltinsAnswerThroughTheModulesTable) {
  osux_fixture::TempDir empty;
  const std::string folder = TextExpression(empty.path().string());
  EXPECT_EQ(Run("number kind = 7; keep(insGetUpgradeType(" +
                TextExpression(std::string(kInsTextBytes, 'a')) + ", kind)); keep(kind);"),
            (Kept{"36", "7"}));
  EXPECT_EQ(Run("number kind = 7; keep(insGetUpgradeType(" + folder + ", kind)); keep(kind);"),
            (Kept{"64", "7"}));
  EXPECT_EQ(Run("number kind = 7; string file = \"f\"; string root = \"r\";"
                "string language = \"l\"; string spare = \"s\";"
                "keep(insUpgradeGetParameters(" +
                folder +
                ", kind, file, root, language, spare));"
                "keep(kind); keep(file); keep(root); keep(language); keep(spare);"),
            (Kept{"64", "7", "f", "r", "l", "s"}));
  EXPECT_EQ(Run("keep(insUpgradePhase1()); keep(insUpgradeEnd());"), (Kept{"3", "3"}));
  EXPECT_EQ(Run("keep(insUpgradeBegin(" + folder + ")); keep(insUpgradePhase1());"),
            (Kept{"64", "3"}));
}

// The per-user settings file lies in the home directory, here beneath a root of the test's
// own.
TEST_F(KitTest, RemovingTheUserSettingsDeletesTheFileAndAnswers0WithoutOne) {
  osux_fixture::TempDir root;
  char home[4096];
  ASSERT_EQ(OsdGetUserHomeDirectory(sizeof home, home), SVC_OK);
  const fs::path settings = root.path().string() + home + "/.krsettings.ini";
  fs::create_directories(settings.parent_path());
  ASSERT_EQ(PrvSetOsRootPrefix(root.path().c_str()), SVC_OK);

  EXPECT_EQ(Run("keep(insRemoveUserSettings());"), Kept{"0"});
  std::ofstream(settings) << "[domainList]\nalpha\n";
  const fs::path beside = settings.parent_path() / "krother.ini";
  std::ofstream(beside) << "[ui]\n";
  EXPECT_EQ(Run("keep(insRemoveUserSettings()); keep(insRemoveUserSettings());"), (Kept{"0", "0"}));
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_TRUE(fs::exists(beside));
}

// A program of the administrator's name started by the test, seen through a fixture root
// whose process folder holds it alone, so no other process of the machine is looked at or
// signalled. The kernel's pauses between signals pass at once.
class RunningProgramTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(root_.path() / "proc");
    PrvSetKernelSleep([](uint32_t, void*) { sched_yield(); }, nullptr);
    ASSERT_EQ(PrvSetOsRootPrefix(root_.path().c_str()), SVC_OK);
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      int status = 0;
      EXPECT_EQ(waitpid(child_, &status, 0), child_);
    }
    KitTest::TearDown();
  }

  // Starts a copy of a program that waits, under the name, in a process group of its own.
  void Start(const std::string& name) {
    const fs::path program = programs_.path() / name;
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    // The kernel's threads block most signals, which a child would inherit.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_t attributes;
    ASSERT_EQ(posix_spawnattr_init(&attributes), 0);
    ASSERT_EQ(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETSIGDEF),
              0);
    ASSERT_EQ(posix_spawnattr_setpgroup(&attributes, 0), 0);
    ASSERT_EQ(posix_spawnattr_setsigmask(&attributes, &none), 0);
    ASSERT_EQ(posix_spawnattr_setsigdefault(&attributes, &defaults), 0);
    const std::string path = program.string();
    char* arguments[] = {const_cast<char*>(path.c_str()), const_cast<char*>("600"), nullptr};
    char* environment[] = {nullptr};
    const int error =
        posix_spawn(&child_, path.c_str(), nullptr, &attributes, arguments, environment);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(error, 0);
    fs::create_directory_symlink("/proc/" + std::to_string(child_),
                                 root_.path() / "proc" / std::to_string(child_));
  }

  osux_fixture::TempDir root_;
  osux_fixture::TempDir programs_;
  pid_t child_ = 0;
};

TEST_F(RunningProgramTest, NoProgramRunningGives0AndTheCloseHasNothingToEnd) {
  EXPECT_EQ(Run("number running = 7; keep(insIsAdministratorRunning(running)); keep(running);"
                "keep(insForceCloseOfAdministrator());"),
            (Kept{"0", "0", "0"}));
}

TEST_F(RunningProgramTest, TheForcedCloseEndsARunningAdministrator) {
  ASSERT_NO_FATAL_FAILURE(Start("krlingad"));
  EXPECT_EQ(Run("number running = 7; number others = 7;"
                "keep(insIsAdministratorRunning(running)); keep(running);"
                "insIsInstallerRunning(others); keep(others);"
                "keep(insForceCloseOfAdministrator());"
                "insIsAdministratorRunning(running); keep(running);"),
            (Kept{"0", "1", "0", "0", "0"}));
  int status = 0;
  ASSERT_TRUE(
      handle_fixture::WaitUntil([&] { return waitpid(child_, &status, WNOHANG) == child_; }));
  child_ = 0;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// Each forced close ends the programs of its kind and leaves the others running.
TEST_F(RunningProgramTest, EachForcedCloseEndsOnlyItsOwnPrograms) {
  const struct {
    const char* close;
    const char* program;
    bool ends;
  } cases[] = {
      {"insForceCloseOfInstaller", "krlincin", true},
      {"insForceCloseOfInstaller", "krlingqa", false},
      {"insForceCloseOfSysTray", "krlingqa", true},
      {"insForceCloseOfSysTray", "krlincad", false},
      {"insForceCloseOfAdministrator", "krlincad", true},
      {"insForceCloseOfAllApps", "krlincad", true},
      {"insForceCloseOfAllApps", "krlingqa", true},
      {"insForceCloseOfAllApps", "krlinsmg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.close) + " with " + c.program);
    ASSERT_NO_FATAL_FAILURE(Start(c.program));
    EXPECT_EQ(Run("keep(" + std::string(c.close) + "());"), Kept{"0"});
    int status = 0;
    if (c.ends) {
      EXPECT_TRUE(
          handle_fixture::WaitUntil([&] { return waitpid(child_, &status, WNOHANG) == child_; }));
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    } else {
      EXPECT_EQ(waitpid(child_, &status, WNOHANG), 0);
    }
    kill(child_, SIGKILL);
    waitpid(child_, &status, 0);
    fs::remove(root_.path() / "proc" / std::to_string(child_));
    child_ = 0;
  }
}

TEST_F(RunningProgramTest, EachRunningCheckSeesOnlyItsOwnProgram) {
  const struct {
    const char* program;
    const char* check;
  } cases[] = {
      {"krlincin", "insIsInstallerRunning"},
      {"krlingqa", "insIsSysTrayRunning"},
      {"krlinsmg", "insIsServiceManagerRunning"},
  };
  const char* const checks[] = {"insIsAdministratorRunning", "insIsInstallerRunning",
                                "insIsSysTrayRunning", "insIsServiceManagerRunning"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_NO_FATAL_FAILURE(Start(c.program));
    std::string body = "number running = 7;";
    Kept expected;
    for (const char* check : checks) {
      body += std::string(check) + "(running); keep(running);";
      expected.push_back(std::string(check) == c.check ? "1" : "0");
    }
    EXPECT_EQ(Run(body), expected);
    kill(child_, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child_, &status, 0), child_);
    fs::remove(root_.path() / "proc" / std::to_string(child_));
    child_ = 0;
  }
}

}  // namespace
