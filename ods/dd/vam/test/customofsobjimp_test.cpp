// The custom connector over its profile section: the selection lists read after the pre-backup
// command (folders with everything beneath them, files alone, the list ending at its first
// empty item), the commands run without a command interpreter with the job's name as one
// argument and the task's macros in their environment, the completion code a post command
// sees, and a cancel that ends a running command and leaves no child behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kclassfactory.h"
#include "kclientctx.h"
#include "kcustomofsobjctx.h"
#include "kcustomofsobjimp.h"
#include "kfiledescriptor.h"
#include "vam_files.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_sweep.h"
#include "w32sim/spawn.h"
#include "w32sim/world.h"

namespace fs = std::filesystem;

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::Listed;
using vam_test::StatusOf;

constexpr char kInstanceName[] = "v601";
constexpr char kConnector[] = "conn1";
constexpr DWORD kBoundMs = 20000;
// A job name that a command interpreter or a second expansion would take apart.
constexpr char kHostileName[] = "x\" & y $PATH$ %PATH% \\\"";

std::string Slurp(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The zero-ended entries the stand-in's test program writes.
std::vector<std::string> Entries(fs::path const& path) {
  std::vector<std::string> entries;
  const std::string text = Slurp(path);
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\0', at);
    if (end == std::string::npos) break;
    entries.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

bool Has(std::vector<std::string> const& entries, std::string const& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

class CustomOfsTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    for (char const* folder : {"c/Data/Dir/inner", "c/Data/Skip"}) {
      fs::create_directories(fresh_world::Environment::Folder() / folder);
    }
    std::ofstream(fresh_world::Environment::Folder() / "c/Data/file.txt") << "file";
    std::ofstream(fresh_world::Environment::Folder() / "c/Data/skip.txt") << "skip";
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    _tagSYSINS* instance = *manager_;
    std::strcpy(instance->name, kInstanceName);
    manager_->Initialize();
    char directory[SVC_PATH_BYTES] = {};
    ASSERT_EQ(SvcGetPathMap(6, sizeof directory, directory), SVC_OK);
    profile_ = fs::path(directory) / SvcGetOEMDataEx()->inifile;
    original_ = Slurp(profile_);
    entry_.className = "KCustomOfsObjImp";
    entry_.bundleType = 25;
    object_ = std::make_unique<vam::KCustomOfsObjImp>(manager_.get(), nullptr, entry_,
                                                      KB::KString(kConnector));
  }
  void TearDown() override {
    objectCtx_.reset();
    client_.reset();
    object_.reset();
    manager_.reset();
    EXPECT_EQ(W32SimWaitChildrenReaped(kBoundMs), WAIT_OBJECT_0);
    if (!original_.empty()) std::ofstream(profile_, std::ios::trunc) << original_;
    VamTest::TearDown();
  }

  // The connector's section with the keys given (name and value).
  std::string Section(std::vector<std::pair<std::string, std::string>> const& keys) const {
    std::string text = "\n[" + std::string(kInstanceName) + "." + kConnector + "]\n";
    for (auto const& [key, value] : keys) text += key + "=" + value + "\n";
    return text;
  }
  void Configure(std::vector<std::pair<std::string, std::string>> const& keys) {
    std::ofstream profile(profile_, std::ios::trunc);
    profile << original_ << Section(keys) << "\n[" << kInstanceName << ".other]\n"
            << "selectionPoints=C:\\Data\\Skip\n";
    ASSERT_TRUE(profile.good());
  }

  // A backup context of a task of that name.
  vam::KCustomOfsObjCtx& Context(char const* jobName, uint32_t jobClass = vam::kJobClassBackup) {
    task_ = NewTask(jobClass);
    EXPECT_NE(task_, nullptr);
    std::strncpy(task_->job.name, jobName, sizeof task_->job.name - 1);
    client_ = std::make_unique<vam::KClientCtx>(nullptr, task_->handle);
    client_->InitializeForBackup({});
    objectCtx_ = object_->CreateObjectCtx(client_.get(), task_);
    auto* connector = dynamic_cast<vam::KCustomOfsObjCtx*>(objectCtx_.get());
    EXPECT_NE(connector, nullptr);
    return *connector;
  }

  // The line that runs the stand-in's test program with the arguments.
  static std::string Child(std::string const& arguments) {
    return std::string("\"") + W32SIM_SPAWN_CHILD + "\" " + arguments;
  }
  static fs::path Report(char const* name) { return fresh_world::Environment::Folder() / name; }

  fs::path profile_;
  std::string original_;
  vam::ObjectEntry entry_;
  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<vam::KCustomOfsObjImp> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KSysObjCtx> objectCtx_;
  _tagODSTSK* task_ = nullptr;
};

// ---- Selections ----

TEST_F(CustomOfsTest, SelectionListsEndAtTheirFirstEmptyItem) {
  Configure({{"selectionPoints", "C:\\Data\\Dir,C:\\Data\\file.txt,C:\\Missing,,C:\\Data\\Skip"},
             {"deselectionPoints", "C:\\Data\\Dir\\inner,C:\\Data\\skip.txt,,C:\\Data"}});
  vam::KCustomOfsObjCtx& context = Context("Nightly");
  object_->BackupBegin(&context);
  EXPECT_EQ(Listed(context.GetBackupList()),
            (std::vector<std::string>{"C:\\Data\\Dir\\|*|r", "C:\\Data\\|file.txt|-"}));
  EXPECT_EQ(Listed(context.GetExcludeList()),
            (std::vector<std::string>{"C:\\Data\\Dir\\inner\\|*|r", "C:\\Data\\|skip.txt|-"}));
  // The volume of what the connector backs up joins the task's snapshot.
  EXPECT_EQ(client_->GetSelectedVolumes().size(), 1u);
}

TEST_F(CustomOfsTest, AConnectorWithoutKeysRunsNothingAndSelectsNothing) {
  Configure({});
  const uint64_t started = W32SimCallCount("CreateProcessW");
  vam::KCustomOfsObjCtx& context = Context("Nightly");
  object_->BackupBegin(&context);
  object_->BackupEnd(&context);
  object_->RestoreBegin(&context);
  object_->RestoreEnd(&context);
  EXPECT_TRUE(context.GetBackupList().empty());
  EXPECT_TRUE(context.GetExcludeList().empty());
  EXPECT_EQ(W32SimCallCount("CreateProcessW"), started);
}

TEST_F(CustomOfsTest, APreBackupCommandThatRewritesTheSelectionsChangesThisBackup) {
  const fs::path rewritten = Report("rewritten.ini");
  {
    std::ofstream out(rewritten);
    out << original_
        << Section({{"selectionPoints", "C:\\Data\\file.txt"}, {"preBackupCommand", "unused"}});
  }
  Configure({{"selectionPoints", "C:\\Data\\Dir"},
             {"preBackupCommand", "/bin/cp " + rewritten.string() + " " + profile_.string()}});
  vam::KCustomOfsObjCtx& context = Context("Nightly");
  object_->BackupBegin(&context);
  EXPECT_EQ(Listed(context.GetBackupList()), (std::vector<std::string>{"C:\\Data\\|file.txt|-"}));
}

// ---- Commands ----

TEST_F(CustomOfsTest, TheJobsNameReachesTheProgramAsOneArgumentAndInItsEnvironment) {
  const fs::path arguments = Report("arguments");
  const fs::path environment = Report("environment");
  const fs::path again = Report("again");
  Configure({{"preBackupCommand",
              Child("args " + arguments.string() + " $taskName$ id=$taskClassId$ $TASKNAME$")},
             {"postBackupCommand", Child("env " + environment.string())},
             {"preRestoreCommand", Child("args " + again.string() + " $taskName$")}});
  vam::KCustomOfsObjCtx& context = Context(kHostileName);
  const KB::KString before = context.GetMacroManager().ExpandString(KB::KString("$taskName$"));
  object_->BackupBegin(&context);
  EXPECT_EQ(Entries(arguments),
            (std::vector<std::string>{W32SIM_SPAWN_CHILD, "args", arguments.string(), kHostileName,
                                      "id=" + std::to_string(vam::kJobClassBackup), kHostileName}));
  // The context's macros are as before the command, and the next line takes the name alike.
  EXPECT_EQ(context.GetMacroManager().ExpandString(KB::KString("$taskName$")), before);
  EXPECT_EQ(StatusOf([&] { object_->RestoreBegin(&context); }), SVC_OK);
  EXPECT_EQ(Entries(again),
            (std::vector<std::string>{W32SIM_SPAWN_CHILD, "args", again.string(), kHostileName}));
  object_->BackupEnd(&context);
  const std::vector<std::string> variables = Entries(environment);
  EXPECT_TRUE(Has(variables, std::string("taskName=") + kHostileName));
  EXPECT_TRUE(Has(variables, "taskClassId=" + std::to_string(vam::kJobClassBackup)));
  EXPECT_TRUE(Has(variables, "completionCode=0"));
}

struct CompletionRow {
  char const* what;
  uint32_t reported;  // 0: nothing reported
  char const* expected;
};

TEST_F(CustomOfsTest, PostCommandsSeeTheCompletionCodeOfTheReportedError) {
  const CompletionRow rows[] = {
      {"nothing reported", 0, "0"},
      {"an error reported", 5081, "5081"},
  };
  for (CompletionRow const& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path backup = Report("backup");
    const fs::path restore = Report("restore");
    const fs::path environment = Report("restore-environment");
    Configure({{"postBackupCommand", Child("args " + backup.string() + " $completionCode$")},
               {"postRestoreCommand", Child("args " + restore.string() + " $completionCode$")}});
    vam::KCustomOfsObjCtx& context = Context("Nightly");
    if (row.reported != 0) context.ReportPendingError(vam_test::ErrorOf(row.reported));
    object_->BackupEnd(&context);
    object_->RestoreEnd(&context);
    EXPECT_EQ(Entries(backup).back(), row.expected);
    EXPECT_EQ(Entries(restore).back(), row.expected);
    Configure({{"postRestoreCommand", Child("env " + environment.string())}});
    object_->RestoreEnd(&context);
    EXPECT_TRUE(Has(Entries(environment), std::string("completionCode=") + row.expected));
    objectCtx_.reset();
    client_.reset();
  }
}

TEST_F(CustomOfsTest, ACommandThatFailsOrCannotStartFailsNothing) {
  for (std::string const& line :
       {Child("exit 3"), std::string("C:\\Missing\\program.exe x"), std::string("\"\"")}) {
    SCOPED_TRACE(line);
    Configure({{"preBackupCommand", line}, {"selectionPoints", "C:\\Data\\file.txt"}});
    vam::KCustomOfsObjCtx& context = Context("Nightly");
    EXPECT_EQ(StatusOf([&] { object_->BackupBegin(&context); }), SVC_OK);
    EXPECT_EQ(context.GetBackupList().size(), 1u);
  }
}

TEST_F(CustomOfsTest, ACancelEndsARunningCommandAtOnceAndLeavesNoChild) {
  const fs::path fifo = Report("started");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Configure(
      // A profile value ends at a ";". The child's environment is the world's: the programs it
      // runs are named by their paths.
      {{"preBackupCommand", "/bin/sh -c \"echo started > " + fifo.string() + " && exec " +
                                W32SIM_SPAWN_CHILD + " wait\""},
       {"selectionPoints", "C:\\Data\\file.txt"}});
  vam::KCustomOfsObjCtx& context = Context("Nightly");
  auto backup = std::async(std::launch::async,
                           [&] { return StatusOf([&] { object_->BackupBegin(&context); }); });
  pollfd started{reader, POLLIN, 0};
  ASSERT_EQ(poll(&started, 1, static_cast<int>(kBoundMs)), 1);
  close(reader);
  const auto cancelledAt = std::chrono::steady_clock::now();
  client_->SetCancelled();
  ASSERT_EQ(backup.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
  EXPECT_EQ(backup.get(), vam::kStatusCancelled);
  // Well before the command's own end, and with the program reaped before the cancel came back.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(10));
  EXPECT_EQ(W32SimWaitChildrenReaped(0), WAIT_OBJECT_0);
  // Nothing of the selections was read.
  EXPECT_TRUE(context.GetBackupList().empty());
}

TEST_F(CustomOfsTest, AContextOfAnotherFamilyIsRefused) {
  Configure({{"preBackupCommand", Child("exit 0")}});
  client_ = std::make_unique<vam::KClientCtx>(nullptr, 0);
  vam::KSysObjCtx plain(client_.get(), object_.get());
  EXPECT_EQ(StatusOf([&] { object_->RunConnectorCommand(&plain, "preBackupCommand"); }),
            SVC_BAD_ARGUMENT);
}

}  // namespace
