// Tests of the installer object over install scripts: the order rules run in (numbers,
// variants, includes), what a section refuses, progress and status, a failed and a stopped
// run, and the installation paths the rules see.
#include "ins++/kinstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ins_fixture.h"
#include "sup++/kutil.h"
#include "sup/svcctl.h"

namespace {

namespace fs = std::filesystem;
using ins_fixture::CodeOf;
using ins_fixture::InstallerKernelTest;
using ins_fixture::ReadAll;
using ins_fixture::WriteAll;

constexpr unsigned int kBadRule = 7000;
constexpr unsigned int kNotInstalled = 7001;
constexpr unsigned int kStopped = 66;
// The most a run of these scripts may take, and the code Run gives for one that outlasts it.
constexpr std::chrono::seconds kRunBound{120};
constexpr unsigned int kRunNeverEnded = 0xFFFFFFFF;

class InstallerTest : public InstallerKernelTest {
 protected:
  void SetUp() override {
    InstallerKernelTest::SetUp();
    if (HasFatalFailure()) return;
    product_ = Product("Product");
    installer_ = std::make_unique<KINS::KInstaller>();
    installer_->SetInstallPath(product_.c_str());
  }

  void TearDown() override {
    installer_.reset();
    InstallerKernelTest::TearDown();
  }

  // Selects the section of a fresh script made of the text.
  unsigned int Select(std::string const& text, std::string const& section = "S") {
    installer_->Load(Script(text).c_str());
    return CodeOf([&] { installer_->SelectSection(section.c_str()); });
  }

  // Runs what is selected to its end; the code the end threw, 0 for none.
  unsigned int Run() {
    installer_->Start();
    unsigned int code = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    while (code == 0) {
      bool complete = false;
      code = CodeOf([&] { complete = installer_->IsComplete(); });
      if (complete) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the run did not end within its bound";
        installer_->Stop();
        return kRunNeverEnded;
      }
      std::this_thread::yield();
    }
    return code;
  }

  // Starts the run and returns once its command has written a line into the FIFO `ready`.
  // Bounded: a run that fails before its command opens the FIFO must not hang the test.
  void StartUntilTheCommandRuns(fs::path const& ready) {
    int const readyEnd = open(ready.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(readyEnd, 0);
    installer_->Start();
    bool const written = handle_fixture::WaitUntil([&] {
      char byte;
      return read(readyEnd, &byte, 1) == 1;
    });
    close(readyEnd);
    ASSERT_TRUE(written) << "the command runs";
  }

  // The file parts of the copy rules executed, in order ("copy file if exists <dir>/a to
  // ..." gives a).
  std::vector<std::string> Order() {
    std::vector<std::string> parts;
    for (std::string const& rule : Executed()) {
      if (rule.rfind("copy file", 0) != 0) continue;
      size_t to = rule.find(" to ");
      size_t slash = rule.rfind('/', to);
      parts.push_back(rule.substr(slash + 1, to - slash - 1));
    }
    return parts;
  }

  fs::path product_;
  std::unique_ptr<KINS::KInstaller> installer_;
};

struct OrderCase {
  char const* name;
  char const* script;
  std::vector<std::string> order;
  unsigned int counted;
};

// Every rule is a copy-if-exists of a missing file: it runs, counts and changes nothing.
std::vector<OrderCase> const kOrderCases = {
    {"EqualNumbersRunInReverseOfReading",
     "[S]\ncopyifexists,20=a,installroot,config\ncopyifexists,10=b,installroot,config\n"
     "copyifexists,10=c,installroot,config\n",
     {"c", "b", "a"},
     3},
    {"KeywordsFoldCaseAndNumbersReadAsTheyCan",
     "[S]\ncopyifexists,0x10=sixteen,installroot,config\nCopyIfExists,2=two,installroot,config\n"
     "copyifexists=one,installroot,config\ncopyifexists,abc=alsoOne,installroot,config\n",
     {"alsoOne", "one", "two", "sixteen"},
     4},
    {"VariantsJoinTheListByNumber",
     "[S]\ncopyifexists,3=three,installroot,config\ncopyifexists,7=seven,installroot,config\n"
     "[S.x86_64]\ncopyifexists,5=five,installroot,config\n"
     "[S.lin]\ncopyifexists,6=six,installroot,config\n"
     "[S.lin.x86_64]\ncopyifexists,1=one,installroot,config\n",
     {"one", "three", "five", "six", "seven"},
     5},
    {"IncludedRulesRunAtTheirOwnNumbers",
     "[S]\ncopyifexists,10=b,installroot,config\nincludesection,20=common\n"
     "[common]\ncopyifexists,5=a,installroot,config\ncopyifexists,30=c,installroot,config\n",
     {"a", "b", "c"},
     3},
    {"ASectionIncludedTwiceIsListedTwice",
     "[S]\nincludesection,1=common\nincludesection,2=common\n"
     "[common]\ncopyifexists,5=a,installroot,config\n",
     {"a", "a"},
     2},
    {"AnIncludeInAPlatformSectionIsLoaded",
     "[S]\ncopyifexists,1=a,installroot,config\n[S.lin]\nincludesection,2=extra\n"
     "[extra]\ncopyifexists,3=b,installroot,config\n",
     {"a", "b"},
     2},
    {"AMissingSectionListsNothing", "[other]\ncopyifexists,1=a,installroot,config\n", {}, 0},
    {"CommentsAndEmptyLinesAreSkipped",
     "[S]\n; a comment\n\n   copyifexists,1=a,installroot,config   \n",
     {"a"},
     1},
};

class RuleOrderTest : public InstallerTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(RuleOrderTest, RulesRunInTheirListOrder) {
  ASSERT_EQ(Select(GetParam().script), 0u);
  EXPECT_EQ(installer_->GetMaxCount(), GetParam().counted);
  EXPECT_EQ(installer_->GetCompletedCount(), 0u);
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(Order(), GetParam().order);
  EXPECT_EQ(installer_->GetCompletedCount(), GetParam().counted);
}

INSTANTIATE_TEST_SUITE_P(Scripts, RuleOrderTest, ::testing::ValuesIn(kOrderCases),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(InstallerTest, ASectionRefusesWhatIsNoRule) {
  struct Case {
    char const* script;
    unsigned int code;
  } const cases[] = {
      {"[S]\ncopy ,5=a,installroot,config\n", kBadRule},  // a blank is part of the keyword
      {"[S]\n#copy,5=a,installroot,config\n", kBadRule},  // only ";" starts a comment
      {"[S]\nrestart,1=x\n", kBadRule},
      {"[S]\nincludesection,1=S\n", kBadRule},  // includes itself
      {"[S]\nincludesection,1=a\n[a]\nincludesection,1=b\n[b]\nincludesection,1=S\n", kBadRule},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Select(c.script), c.code) << c.script;
    installer_->Stop();
  }
}

TEST_F(InstallerTest, IncludeChainsEndAtSixteenLoads) {
  auto chain = [](int length) {
    std::string text = "[S]\nincludesection,1=s1\n";
    for (int i = 1; i < length; ++i) {
      text += "[s" + std::to_string(i) + "]\nincludesection,1=s" + std::to_string(i + 1) + "\n";
    }
    return text + "[s" + std::to_string(length) + "]\ncopyifexists,1=end,installroot,config\n";
  };
  EXPECT_EQ(Select(chain(15)), 0u) << "sixteen loads: S and fifteen below it";
  EXPECT_EQ(installer_->GetMaxCount(), 1u);
  installer_->Stop();
  EXPECT_EQ(Select(chain(16)), kBadRule);
}

// Two includes of the next section at each of fifteen levels would list 2^15 rules per leaf
// rule: refused at ten thousand instead of loaded for ever.
TEST_F(InstallerTest, AScriptThatMultipliesItsRulesWithoutEndIsRefused) {
  std::string text = "[S]\nincludesection,1=s1\nincludesection,2=s1\n";
  for (int i = 1; i < 15; ++i) {
    std::string const next = "s" + std::to_string(i + 1);
    text += "[s" + std::to_string(i) + "]\nincludesection,1=" + next +
            "\nincludesection,2=" + next + "\n";
  }
  text += "[s15]\ncopyifexists,1=leaf,installroot,config\n";
  EXPECT_EQ(Select(text), kBadRule);
}

TEST_F(InstallerTest, ANewInstallerIsCompleteAndCountsNothing) {
  EXPECT_TRUE(installer_->IsComplete());
  EXPECT_EQ(installer_->GetMaxCount(), 0u);
  EXPECT_EQ(installer_->GetCompletedCount(), 0u);
  EXPECT_EQ(std::string(installer_->GetStatus()), "");
  EXPECT_FALSE(installer_->IsCancelled());
}

TEST_F(InstallerTest, AFailedRunIsThrownOnceAndCountsTheRulesBeforeIt) {
  WriteAll(node_.Program().parent_path() / "present", "x");
  ASSERT_EQ(Select("[S]\ncopyifexists,1=a,installroot,config\ncopy,2=present,installroot,config\n"
                   "copy,3=missing,installroot,config\ncopyifexists,4=b,installroot,config\n"),
            0u);
  EXPECT_NE(Run(), 0u);
  EXPECT_EQ(installer_->GetCompletedCount(), 2u);
  EXPECT_TRUE(installer_->IsComplete()) << "the error is thrown once";
  EXPECT_EQ(Order(), (std::vector<std::string>{"a", "present", "missing"}));
  EXPECT_EQ(ReadAll(product_ / "config" / "present"), "x");
  // The status text of the last rule stays, also after a stop clears the list.
  installer_->Stop();
  EXPECT_EQ(installer_->GetMaxCount(), 0u);
  EXPECT_EQ(installer_->GetCompletedCount(), 0u);
  EXPECT_NE(std::string(installer_->GetStatus()).find("Copying file"), std::string::npos);
}

TEST_F(InstallerTest, LoadingAMissingScriptSaysWhich) {
  fs::path missing = work_.path() / "missing.ini";
  EXPECT_NE(CodeOf([&] { installer_->Load(missing.c_str()); }), 0u);
  EXPECT_TRUE(trace_.WaitFor("Failed to open install script " + missing.string()));
}

// A command that waits on a pipe for the test: the stop comes while it runs, and takes effect
// when it has ended although it was the last rule.
TEST_F(InstallerTest, AStopDuringTheLastRuleEndsTheRunWithStatus66) {
  fs::path const ready = work_.path() / "ready";
  fs::path const go = work_.path() / "go";
  ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  ASSERT_EQ(Select("[S]\nexecute,1=echo > '" + ready.string() + "'; cat '" + go.string() +
                   "' > /dev/null\n"),
            0u);
  StartUntilTheCommandRuns(ready);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(installer_->IsComplete());
  std::thread stopper([&] { installer_->Stop(); });
  // Stop sets the flag before it waits for the run; the bound only guards a broken stop.
  const auto deadline = std::chrono::steady_clock::now() + kRunBound;
  while (!installer_->IsCancelled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(installer_->IsCancelled());
  // Read and write, so that the open does not block on a command the stop has already ended.
  int const goEnd = open(go.c_str(), O_RDWR);
  ASSERT_GE(goEnd, 0);
  close(goEnd);
  stopper.join();
  EXPECT_EQ(CodeOf([&] { installer_->IsComplete(); }), kStopped);
  EXPECT_TRUE(installer_->IsComplete());
  EXPECT_TRUE(installer_->IsCancelled()) << "until the next start";
}

// The stop reaches the command itself: it is ended at SIGTERM, well before the SIGKILL that
// would follow 10 s later, and a stopped run ends with 66. The installer's end stops it too,
// rather than waiting for the command.
TEST_F(InstallerTest, AStopDuringALongCommandEndsItAndTheRunWithStatus66) {
  struct Case {
    char const* name;
    bool destroy;
  } const cases[] = {{"stop", false}, {"the installer's end", true}};
  for (Case const& c : cases) {
    // One installer at a time: each loads the installer's messages and unloads them at its end.
    installer_.reset();
    installer_ = std::make_unique<KINS::KInstaller>();
    installer_->SetInstallPath(product_.c_str());
    fs::path const ready = work_.path() / ("ready" + std::to_string(&c - cases));
    ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0) << c.name;
    fs::path const after = work_.path() / ("after" + std::to_string(&c - cases));
    ASSERT_EQ(Select("[S]\nexecute,1=echo > '" + ready.string() +
                     "'; sleep 1000\nexecute,2=touch '" + after.string() + "'\n"),
              0u)
        << c.name;
    StartUntilTheCommandRuns(ready);
    if (HasFatalFailure()) return;
    auto const stopped = std::chrono::steady_clock::now();
    if (c.destroy) {
      installer_.reset();
    } else {
      installer_->Stop();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10)) << c.name;
    if (!c.destroy) {
      EXPECT_EQ(CodeOf([&] { installer_->IsComplete(); }), kStopped) << c.name;
    }
    EXPECT_FALSE(fs::exists(after)) << c.name << ": no rule runs after the stop";
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << c.name << ": the command is reaped";
  }
}

TEST_F(InstallerTest, ACommandGetsInstallationPathsAsArgumentsNeverAsShellText) {
  fs::path const odd = Product("with blank 'quote\" ;$(touch pwned)");
  installer_->SetInstallPath(odd.c_str());
  fs::path const seen = work_.path() / "seen";
  ASSERT_EQ(Select("[S]\nexecute,1=printf '%s' $appRoot$ > '" + seen.string() + "'\n"), 0u);
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(ReadAll(seen), odd.string());
  EXPECT_FALSE(fs::exists(work_.path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(InstallerTest, ACommandThatFailsEndsTheRunWithItsExitCode) {
  fs::path const after = work_.path() / "after";
  ASSERT_EQ(Select("[S]\nexecute,1=exit 3\nexecute,2=touch '" + after.string() + "'\n"), 0u);
  EXPECT_EQ(Run(), 3u);
  EXPECT_FALSE(fs::exists(after));
}

TEST_F(InstallerTest, ServiceWordsAreReadWithoutCase) {
  // The product's service is not installed here: "stop" finds it not running and stores
  // nothing, so "startIfStopped" starts nothing; an unknown word ends the run.
  ASSERT_EQ(Select("[S]\nservice,1=Stop\nservice,2=startIfStopped\nservice,3=STOPP\n"), 0u);
  EXPECT_EQ(Run(), kBadRule);
  EXPECT_EQ(installer_->GetCompletedCount(), 2u);
}

// The installation paths as the rules see them, from the path given or the service link.
class PathTest : public InstallerKernelTest {
 protected:
  std::string Expand(KINS::KInstaller& installer, char const* text) {
    return std::string(installer.ExpandMacros(text));
  }
};

TEST_F(PathTest, TheRootsKeepTheirCaseAndTheirSeparators) {
  fs::path const upper = Product("Backup");
  KINS::KInstaller installer;
  installer.SetInstallPath(upper.c_str());
  std::string const root = upper.string();
  EXPECT_EQ(Expand(installer, "$config$"), root + "/config");
  EXPECT_EQ(Expand(installer, "$CONFIG$"), root + "/config");
  EXPECT_EQ(Expand(installer, "$root$"), root + "/lin/x86_64/");
  EXPECT_EQ(Expand(installer, "$rootWinX86$"), root + "/win/x86");
  EXPECT_EQ(Expand(installer, "$appRoot$"), root);
  EXPECT_EQ(std::string(KB::KUtil::GetPathMap(42)), root + "/config");
  installer.SetInstallPath((root + "/").c_str());
  EXPECT_EQ(Expand(installer, "$config$"), root + "/config");
  EXPECT_EQ(Expand(installer, "$appRoot$"), root + "/");
  EXPECT_EQ(Expand(installer, "$installRoot$"), node_.Program().parent_path().string());
  EXPECT_EQ(Expand(installer, "$installRootx86_64$"), node_.Root().string() + "/lin/x86_64");
  EXPECT_EQ(Expand(installer, "$undefinedName$ $1"), "$undefinedName$ $1");
}

TEST_F(PathTest, APathIsTakenLiterally) {
  fs::path const odd = Product("a$HOME$b");
  KINS::KInstaller installer;
  installer.SetInstallPath(odd.c_str());
  EXPECT_EQ(Expand(installer, "$appRoot$"), odd.string());
}

TEST_F(PathTest, ARefusedPathKeepsThePreviousSetup) {
  KINS::KInstaller installer;
  fs::path const empty = work_.path() / "empty";
  fs::create_directories(empty);
  EXPECT_NE(CodeOf([&] { installer.SetInstallPath(empty.c_str()); }), 0u);
  EXPECT_EQ(Expand(installer, "$root$"), "$root$");
  fs::path const product = Product("first");
  installer.SetInstallPath(product.c_str());
  EXPECT_NE(CodeOf([&] { installer.SetInstallPath(empty.c_str()); }), 0u);
  EXPECT_EQ(Expand(installer, "$appRoot$"), product.string());
}

TEST_F(PathTest, TheInstalledProductIsFoundThroughItsServiceLink) {
  // The machine's absolute paths lie beneath a root of the test's own.
  fs::path const root = work_.path() / "machine";
  ins_fixture::WriteAll(root / "opt/Backup/config/krconfig.ini", "[configuration]\n");
  fs::create_directories(root / "etc/init.d");
  ASSERT_EQ(SvcExtSetServiceRoot(root.c_str()), SVC_OK);
  struct Case {
    char const* target;  // null: no link
    unsigned int code;
    char const* appRoot;
  } const cases[] = {
      {"/opt/Backup/lin/x86_64/krlinsdr", 0, "/opt/Backup/"},
      {"../../opt/Backup/lin/x86_64/krlinsdr", 0, "/etc/init.d/../../opt/Backup/"},
      {"/opt/nothing/lin/x86_64/krlinsdr", kNotInstalled, ""},
      {nullptr, kNotInstalled, ""},
  };
  for (auto const& c : cases) {
    fs::remove(root / "etc/init.d/KRBackup");
    if (c.target != nullptr) fs::create_symlink(c.target, root / "etc/init.d/KRBackup");
    KINS::KInstaller installer;
    EXPECT_EQ(CodeOf([&] { installer.LocateInstalledProduct(); }), c.code)
        << (c.target != nullptr ? c.target : "no link");
    if (c.code == 0) {
      EXPECT_EQ(Expand(installer, "$appRoot$"), c.appRoot);
    }
  }
  ASSERT_EQ(SvcExtSetServiceRoot(""), SVC_OK);
}

}  // namespace
