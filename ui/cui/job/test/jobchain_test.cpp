// Tests of krlinjob's chains against the catalog service served in the test's process: the
// login of a user without a password, paths found through loads, the jobs the wizards make
// and replace with their selections and options, runs watched to their end (none started once
// a stop was asked for), and the log and history pages; and the decoder of a job's status hive.
#include "jobchain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "catalog_service.h"
#include "dbsxjlog_int.h"
#include "dbsxlogin_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dtb/alert.h"
#include "dtb/clipboard.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/history.h"
#include "dtb/hive.h"
#include "dtb/joblog.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/status.h"
#include "dtb/util.h"
#include "dtb/walk.h"
#include "handle_fixture.h"
#include "scripted_prompter.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

using catalog_service::ServiceTest;

constexpr char kOperator[] = "Operator";
constexpr uint32_t kFolderClass = 0x320;  // a folder that holds folders
constexpr uint32_t kJobOptionsProperty = 0x10208;

// A user of the catalog's own, without a password until the first login sets one.
class JobChainTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    PrvSetUserStore(nullptr);
    DtbWellKnownIds().security = security_;
    operator_ = AddUser(kOperator);
    // The jobs' own views are made by the service: their filters are the service's to answer.
    ServiceFilters();
    arguments_.user = kOperator;
    ASSERT_EQ(EntAllocateContext(&context_), SVC_OK);
  }
  void TearDown() override {
    if (context_ != 0) {
      EXPECT_EQ(EntReleaseContext(context_), SVC_OK);
    }
    DtbWellKnownIds().security = SVC_GUID{};
    ServiceTest::TearDown();
  }

  uint32_t LoginWith(std::deque<std::string> answers, uint32_t* intake,
                     std::vector<std::string>* prompts = nullptr) {
    ScriptedPrompter prompter(std::move(answers));
    std::string out;
    const uint32_t status = krjob::Login(context_, arguments_, &prompter, intake, &out);
    if (prompts != nullptr) *prompts = prompter.prompts_;
    return status;
  }

  // Logged in with a first password, a view of the type the job wizards run in, and the
  // user's jobs folder.
  void LogIn() {
    uint32_t intake = 0;
    ASSERT_EQ(LoginWith({"", "0per-pass", "0per-pass"}, &intake), SVC_OK);
    ASSERT_EQ(EntAllocateView(context_, nullptr, 7, &view_), SVC_OK);
    jobs_ = EntGetFixedObjectIdEx(6);
    ASSERT_EQ(EntNormalizeObjectId(view_, &jobs_), SVC_OK);
  }

  std::string DisplayPath(const SVC_GUID& id) {
    char text[1024] = {};
    EXPECT_EQ(EntGetDisplayPath(view_, &id, 0, sizeof text, text), SVC_OK);
    return text;
  }

  // The jobs of the name in the user's folder.
  std::vector<SVC_GUID> Jobs(const std::string& name) {
    std::vector<SVC_GUID> found;
    _tagDTBOBJECT child{};
    for (uint32_t status = EntGetFirstChildObject(view_, &jobs_, 0, &child); status == SVC_OK;
         status = EntGetNextChildObject(view_, 0, &child)) {
      if (name == child.name) found.push_back(child.objectId);
    }
    return found;
  }

  // The objects the job selects; with `values`, their points' values too.
  std::vector<SVC_GUID> Selected(const SVC_GUID& job, std::vector<uint32_t>* values = nullptr) {
    std::vector<SVC_GUID> ids;
    SVC_HANDLE jobView = 0;
    EXPECT_EQ(EntOpenObject(view_, &job, &jobView), SVC_OK);
    _tagDTBSELPOINT* points = nullptr;
    EXPECT_EQ(EntGetSelectionPoints(jobView, &points), SVC_OK);
    if (points != nullptr) {
      uint32_t size = 0;
      EXPECT_EQ(SvcGetMemorySize(points, &size), SVC_OK);
      for (uint32_t at = 0; at < size / sizeof *points; ++at) {
        if ((points[at].flags & DTB_SELECTION_SELECTED) == 0) continue;
        ids.push_back(points[at].objectId);
        if (values != nullptr) values->push_back(points[at].value);
      }
      EXPECT_EQ(Rel_SvcReleaseMemory(points), SVC_OK);
    }
    EXPECT_EQ(EntCloseObject(view_, jobView), SVC_OK);
    return ids;
  }

  // Two folders of the user's own to back up.
  void AddSources() {
    const SVC_GUID home = EntGetFixedObjectIdEx(6);
    SVC_GUID data{};
    _tagDTBOBJECT record = Named(kFolderClass, "Data");
    ASSERT_EQ(EntAddObject(view_, &home, 0, &record, &data), SVC_OK);
    record = Named(kFolderClass, "Alpha");
    ASSERT_EQ(EntAddObject(view_, &data, 0, &record, &alpha_), SVC_OK);
    record = Named(kFolderClass, "Beta");
    ASSERT_EQ(EntAddObject(view_, &data, 0, &record, &beta_), SVC_OK);
  }

  // Logged in, with the backup job "Daily" of Alpha.
  void BackUpAlpha(SVC_GUID* job) {
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_NO_FATAL_FAILURE(AddSources());
    std::string out;
    ASSERT_EQ(krjob::PrepareBackup(view_, "Daily", {DisplayPath(alpha_)}, job, &out), SVC_OK)
        << out;
  }

  // Changes fields of the user's login record as an administrator would.
  void ChangeLoginRecord(const std::vector<std::pair<uint32_t, uint32_t>>& fields) {
    std::vector<uint8_t> record(DTB_USER_RECORD_BYTES);
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&engine_, &operator_, DTB_USER_RECORD_PROPERTY,
                                static_cast<uint32_t>(record.size()), 0, record.data()),
              SVC_OK);
    for (const auto& [at, value] : fields) bytes::PutU32(record.data() + at, value);
    EXPECT_EQ(DtbClsPutProperty(&engine_, &operator_, DTB_USER_RECORD_PROPERTY,
                                static_cast<uint32_t>(record.size()), 0, record.data()),
              SVC_OK);
  }

  krjob::Arguments arguments_;
  SVC_GUID operator_{};
  SVC_HANDLE context_ = 0;
  SVC_HANDLE view_ = 0;
  SVC_GUID jobs_{};
  SVC_GUID alpha_{};
  SVC_GUID beta_{};
};

TEST_F(JobChainTest, AUserWithoutPasswordSetsOneAtTheFirstLoginAndNeedsItThen) {
  uint32_t intake = 0;
  std::vector<std::string> prompts;
  ASSERT_EQ(LoginWith({"", "0per-pass", "0per-pass"}, &intake, &prompts), SVC_OK);
  EXPECT_EQ(intake, krjob::kPasswordOk);
  EXPECT_EQ(prompts,
            (std::vector<std::string>{"Password: ", "New password: ", "New password again: "}));
  ASSERT_EQ(EntLogout(context_), SVC_OK);

  const struct {
    std::deque<std::string> answers;
    uint32_t status;
  } logins[] = {
      {{""}, DTB_STATUS_WRONG_PASSWORD},
      {{"0per-pasS"}, DTB_STATUS_WRONG_PASSWORD},
      {{"0per-pass"}, SVC_OK},
  };
  for (const auto& login : logins) {
    EXPECT_EQ(LoginWith(login.answers, &intake, &prompts), login.status)
        << testing::PrintToString(login.answers);
    EXPECT_EQ(prompts.size(), 1u) << "a user with a password is not asked for a new one";
    SUP_IGNORE_STATUS(EntLogout(context_));
  }
  arguments_.user = "Nobody";
  EXPECT_EQ(LoginWith({"0per-pass"}, &intake), DTB_STATUS_WRONG_PASSWORD)
      << "an unknown user is told as a wrong password";
}

TEST_F(JobChainTest, AFirstPasswordThatIsNotConfirmedLeavesTheUserLoggedOut) {
  uint32_t intake = 0;
  EXPECT_EQ(LoginWith({"", "0per-pass", "other"}, &intake), DTB_STATUS_PASSWORD_REQUIRED);
  EXPECT_EQ(intake, krjob::kPasswordMismatch);
  EXPECT_EQ(EntIsConnectionDead(context_), DTB_STATUS_NOT_CONNECTED);
  // Still without a password: the next login asks for one again.
  std::vector<std::string> prompts;
  EXPECT_EQ(LoginWith({"", "0per-pass", "0per-pass"}, &intake, &prompts), SVC_OK);
  EXPECT_EQ(prompts.size(), 3u);
}

TEST_F(JobChainTest, AnExpiredPasswordLogsInWhileGraceLoginsAreLeftAndIsTold) {
  uint32_t intake = 0;
  ASSERT_EQ(LoginWith({"", "0per-pass", "0per-pass"}, &intake), SVC_OK);
  ASSERT_EQ(EntLogout(context_), SVC_OK);
  ASSERT_NO_FATAL_FAILURE(ChangeLoginRecord({{DTB_UR_REQUIRED, 1},
                                             {DTB_UR_PASSWORD_EXPIRES, 1},
                                             {DTB_UR_PASSWORD_EXPIRY, 1},
                                             {DTB_UR_GRACE_LEFT, 1}}));
  ScriptedPrompter prompter({"0per-pass"});
  std::string out;
  ASSERT_EQ(krjob::Login(context_, arguments_, &prompter, &intake, &out), SVC_OK);
  EXPECT_NE(out.find("The password has expired: change it (status 1026)"), std::string::npos)
      << out;
  ASSERT_EQ(EntLogout(context_), SVC_OK);
  EXPECT_EQ(LoginWith({"0per-pass"}, &intake), DTB_STATUS_NO_GRACE_LEFT);
  EXPECT_EQ(EntIsConnectionDead(context_), DTB_STATUS_NOT_CONNECTED);
}

TEST_F(JobChainTest, ARefusedPasswordFileSendsNoLogin) {
  arguments_.passwordFile = "/nonexistent/pw";
  const uint32_t before = Served(DTB_REQUEST_LOGIN);
  uint32_t intake = 0;
  EXPECT_NE(LoginWith({"typed"}, &intake), SVC_OK);
  EXPECT_EQ(intake, krjob::kPasswordUnreadable);
  EXPECT_EQ(Served(DTB_REQUEST_LOGIN), before);
}

TEST_F(JobChainTest, APathIsFoundWithAndWithoutLoadingItsContainers) {
  LogIn();
  AddSources();
  for (const SVC_GUID& id : {alpha_, beta_}) {
    const std::string path = DisplayPath(id);
    for (bool load : {false, true}) {
      SVC_GUID found{};
      ASSERT_EQ(krjob::FindPath(view_, path, load, &found), SVC_OK) << path;
      EXPECT_EQ(std::memcmp(&found, &id, sizeof id), 0) << path;
    }
  }
  const std::string missing = DisplayPath(alpha_) + "/Nope";
  for (bool load : {false, true}) {
    SVC_GUID found{};
    EXPECT_EQ(krjob::FindPath(view_, missing, load, &found), SVC_NOT_FOUND) << missing;
  }
  SVC_GUID found{};
  EXPECT_EQ(krjob::FindPath(view_, "//", true, &found), SVC_BAD_ARGUMENT);
}

TEST_F(JobChainTest, ABackupJobSelectsItsPathsAndASecondOfTheNameReplacesIt) {
  LogIn();
  AddSources();
  std::string out;
  SVC_GUID first{};
  ASSERT_EQ(
      krjob::PrepareBackup(view_, "Daily", {DisplayPath(alpha_), DisplayPath(beta_)}, &first, &out),
      SVC_OK)
      << out;
  ASSERT_EQ(Jobs("Daily").size(), 1u);
  std::vector<SVC_GUID> selected = Selected(first);
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(std::memcmp(&selected[0], &alpha_, sizeof alpha_), 0);
  EXPECT_EQ(std::memcmp(&selected[1], &beta_, sizeof beta_), 0);

  SVC_GUID second{};
  ASSERT_EQ(krjob::PrepareBackup(view_, "Daily", {DisplayPath(beta_)}, &second, &out), SVC_OK);
  const std::vector<SVC_GUID> jobs = Jobs("Daily");
  ASSERT_EQ(jobs.size(), 1u) << "the job of the name is replaced, not doubled";
  EXPECT_EQ(std::memcmp(&jobs[0], &second, sizeof second), 0);
  EXPECT_NE(std::memcmp(&first, &second, sizeof second), 0);
  selected = Selected(second);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(std::memcmp(&selected[0], &beta_, sizeof beta_), 0);
}

TEST_F(JobChainTest, ABackupOfAnUnknownPathMakesNoJob) {
  LogIn();
  AddSources();
  std::string out;
  SVC_GUID job{};
  EXPECT_EQ(krjob::PrepareBackup(view_, "Daily", {DisplayPath(alpha_), DisplayPath(alpha_) + "/x"},
                                 &job, &out),
            SVC_NOT_FOUND);
  EXPECT_NE(out.find("No object at"), std::string::npos) << out;
  EXPECT_TRUE(Jobs("Daily").empty());
}

TEST_F(JobChainTest, AVerifyJobTakesTheBackupsSelectionAndItsMode) {
  LogIn();
  AddSources();
  std::string out;
  SVC_GUID backup{};
  ASSERT_EQ(krjob::PrepareBackup(view_, "Daily", {DisplayPath(alpha_), DisplayPath(beta_)}, &backup,
                                 &out),
            SVC_OK);
  for (bool quick : {true, false}) {
    SVC_GUID verify{};
    ASSERT_EQ(krjob::PrepareVerify(view_, "Daily", quick, &verify, &out), SVC_OK) << out;
    ASSERT_EQ(Jobs(std::string("Daily") + krjob::kVerifySuffix).size(), 1u);
    EXPECT_EQ(Selected(verify).size(), 2u);
    uint8_t options[31] = {};
    ASSERT_EQ(EntGetProperty(view_, &verify, kJobOptionsProperty, sizeof options, 0, options),
              SVC_OK);
    EXPECT_EQ((bytes::GetU32(options) & 0xC) == 0x8, quick);
  }
  SVC_GUID none{};
  EXPECT_EQ(krjob::PrepareVerify(view_, "Weekly", false, &none, &out), SVC_NOT_FOUND);
  EXPECT_EQ(
      krjob::PrepareVerify(view_, std::string("Daily") + krjob::kVerifySuffix, false, &none, &out),
      SVC_BAD_ARGUMENT)
      << "only a backup job is verified";
}

// A job's settings change only their bits of its options' words: the same job made without
// them differs from it in those words by those bits alone.
TEST_F(JobChainTest, EachJobTakesItsSettingsOnItsOptions) {
  LogIn();
  AddSources();
  std::string out;
  const auto words = [this](const SVC_GUID& job) {
    uint8_t bytes[31] = {};
    EXPECT_EQ(EntGetProperty(view_, &job, kJobOptionsProperty, sizeof bytes, 0, bytes), SVC_OK);
    return std::pair(bytes::GetU32(bytes), bytes::GetU32(bytes + 24));
  };
  const struct {
    const char* kind;
    std::vector<krjob::JobSetting> settings;
    uint32_t mode, modeMask, options, optionsMask;  // the bits of words 0 and 24 they set
  } rows[] = {
      {"backup",
       {{0, 0x1C00, 0x800},
        {24, 0x1000, 0x1000},
        {0, 0x100000, 0x100000},
        {24, 0x400, 0x400},
        {24, 0x400, 0}},  // the last of a bit's settings holds
       0x100800,
       0x101C00,
       0x1000,
       0x1400},
      {"backup", {{0, 0x1C00, 0x1000}, {24, 0x2, 0x2}}, 0x1000, 0x1C00, 0x2, 0x2},
      {"restore", {{24, 0x200, 0x200}}, 0, 0, 0x200, 0x200},
      {"verify", {{24, 0x100, 0x100}, {24, 0x8, 0x8}}, 0x8, 0xC, 0x108, 0x108},
  };
  SVC_GUID backup{};
  ASSERT_EQ(krjob::PrepareBackup(view_, "Daily", {DisplayPath(alpha_)}, &backup, &out), SVC_OK);
  for (const auto& row : rows) {
    const std::string kind = row.kind;
    std::pair<uint32_t, uint32_t> taken[2];
    for (int with = 0; with < 2; ++with) {
      const std::vector<krjob::JobSetting> given =
          with != 0 ? row.settings : std::vector<krjob::JobSetting>{};
      SVC_GUID job{};
      const uint32_t status =
          kind == "backup"
              ? krjob::PrepareBackup(view_, "Other", {DisplayPath(alpha_)}, &job, &out, given)
          : kind == "restore" ? krjob::PrepareRestore(view_, "Daily", "", &job, &out, given)
                              : krjob::PrepareVerify(view_, "Daily", true, &job, &out, given);
      ASSERT_EQ(status, SVC_OK) << kind << ": " << out;
      taken[with] = words(job);
    }
    const auto [plainMode, plainOptions] = taken[0];
    const auto [mode, options] = taken[1];
    EXPECT_EQ(mode & row.modeMask, row.mode) << kind;
    EXPECT_EQ(options & row.optionsMask, row.options) << kind;
    EXPECT_EQ(mode & ~row.modeMask, plainMode & ~row.modeMask) << kind << ": other bits kept";
    EXPECT_EQ(options & ~row.optionsMask, plainOptions & ~row.optionsMask) << kind;
  }
}

TEST_F(JobChainTest, ARestoreJobTakesTheBackupsSelection) {
  std::string out;
  SVC_GUID backup{};
  ASSERT_NO_FATAL_FAILURE(BackUpAlpha(&backup));
  SVC_GUID restore{};
  ASSERT_EQ(krjob::PrepareRestore(view_, "Daily", "", &restore, &out), SVC_OK) << out;
  ASSERT_EQ(Jobs(std::string("Daily") + krjob::kRestoreSuffix).size(), 1u);
  EXPECT_EQ(Selected(restore).size(), 1u);
  EXPECT_EQ(krjob::PrepareRestore(view_, "Daily", DisplayPath(beta_) + "/x", &restore, &out),
            SVC_NOT_FOUND);
}

TEST_F(JobChainTest, ARestoreToAPathMovesWhatMayStandThereInTheJobsView) {
  std::string out;
  SVC_GUID backup{};
  ASSERT_NO_FATAL_FAILURE(BackUpAlpha(&backup));
  SVC_GUID restore{};
  ASSERT_EQ(krjob::PrepareRestore(view_, "Daily", DisplayPath(beta_), &restore, &out), SVC_OK)
      << out;
  EXPECT_NE(out.find("Restored below"), std::string::npos) << out;
  // Outside the job nothing moved.
  _tagDTBOBJECT live{};
  ASSERT_EQ(EntGetObject(view_, &alpha_, 0, &live), SVC_OK);
  EXPECT_NE(std::memcmp(&live.parentObjectId, &beta_, sizeof beta_), 0);
}

// An object's newest instance may be another job's: a restore of the backup job's last run
// selects its objects with that run's start, the backup time its instances carry (the newest
// otherwise), and refuses a backup job that has not run.
TEST_F(JobChainTest, ARestoreOfTheLastRunTakesTheInstancesOfThatRun) {
  std::string out;
  SVC_GUID daily{};
  ASSERT_NO_FATAL_FAILURE(BackUpAlpha(&daily));
  SVC_GUID other{};
  ASSERT_EQ(krjob::PrepareBackup(view_, "Other", {DisplayPath(alpha_)}, &other, &out), SVC_OK);
  SVC_GUID none{};
  EXPECT_EQ(krjob::PrepareRestore(view_, "Other", "", &none, &out, {}, true), SVC_NOT_FOUND);
  EXPECT_NE(out.find("The backup job Other has not run: it saved nothing"), std::string::npos)
      << out;
  EXPECT_TRUE(Jobs(std::string("Other") + krjob::kRestoreSuffix).empty());

  // The runs a minute apart on the catalog's clock, which runs on from each value set.
  constexpr uint32_t kDailyRun = 1900000000;
  const uint32_t runs[] = {kDailyRun, kDailyRun + 60};
  const SVC_GUID jobs[] = {daily, other};
  uint32_t started[2] = {};
  for (int at = 0; at < 2; ++at) {
    ASSERT_EQ(SvcSetTime(runs[at]), SVC_OK);
    out.clear();
    krjob::RunResult result;
    EXPECT_EQ(krjob::RunJob(view_, jobs[at], &result, &out), SVC_OK) << out;
    _tagDTBOBJECT record{};
    EXPECT_EQ(EntGetObject(view_, &jobs[at], 0, &record), SVC_OK);
    started[at] = record.otherInfo[DTB_JOB_START_WORD];
  }
  ASSERT_EQ(SvcSetTime(0), SVC_OK);
  ASSERT_GE(started[0], runs[0]);
  ASSERT_GE(started[1], runs[1]);
  const struct {
    const char* name;
    bool lastRun;
    uint32_t value;
  } rows[] = {
      {"Daily", true, started[0]},
      {"Other", true, started[1]},
      {"Daily", false, 0xFFFFFFFF},
  };
  for (const auto& row : rows) {
    SVC_GUID job{};
    out.clear();
    ASSERT_EQ(krjob::PrepareRestore(view_, row.name, "", &job, &out, {}, row.lastRun), SVC_OK)
        << out;
    std::vector<uint32_t> values;
    const std::vector<SVC_GUID> ids = Selected(job, &values);
    ASSERT_EQ(ids.size(), 1u) << row.name;
    EXPECT_EQ(std::memcmp(&ids[0], &alpha_, sizeof alpha_), 0) << row.name;
    EXPECT_EQ(values, std::vector<uint32_t>{row.value}) << row.name << " " << row.lastRun;
  }
}

// A catalog without devices ends a backup at once with 1040; twice within a second the runs
// are still told apart.
constexpr uint32_t kNoDevices = 1040;

TEST_F(JobChainTest, ARunIsWatchedToItsEndAndLeavesItsLogAndHistory) {
  std::string out;
  SVC_GUID backup{};
  ASSERT_NO_FATAL_FAILURE(BackUpAlpha(&backup));
  for (int run = 1; run <= 2; ++run) {
    out.clear();
    krjob::RunResult result;
    ASSERT_EQ(krjob::RunJob(view_, backup, &result, &out), SVC_OK) << out;
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.completion, kNoDevices);
    EXPECT_NE(out.find("Completion code 1040"), std::string::npos) << out;
    EXPECT_NE(out.find("/Data/Alpha"), std::string::npos) << "the run's log: " << out;
    out.clear();
    ASSERT_EQ(krjob::ShowJobs(view_, krjob::Show::kHistory, "Daily", &out), SVC_OK);
    size_t runs = 0;
    for (size_t at = out.find("completion code 1040"); at != std::string::npos;
         at = out.find("completion code 1040", at + 1)) {
      ++runs;
    }
    EXPECT_EQ(runs, static_cast<size_t>(run)) << out;
  }
}

// Runs recorded by the catalog's own writer while the history is read: every read shows the
// runs recorded so far, none named by the header and missing from the bytes, as the run that
// the catalog's next start records for a killed one can fall between a reader's requests.
TEST_F(JobChainTest, TheHistoryReadsWholeWhileRunsAreRecorded) {
  SVC_GUID backup{};
  ASSERT_NO_FATAL_FAILURE(BackUpAlpha(&backup));
  constexpr uint32_t kRuns = 200;
  std::atomic<uint32_t> recorded{0};
  std::atomic<uint32_t> failedWrite{SVC_OK};
  std::atomic<uint32_t> readsBegun{0};
  std::atomic<bool> readerDone{false};
  std::thread writer([&] {
    for (uint32_t run = 1; run <= kRuns; ++run) {
      const uint32_t begun = readsBegun.load();
      DTBTASK task{};
      task.jobId = backup;
      task.figures.completionCode = kNoDevices;
      task.figures.startTime = 1000 + run;
      task.figures.endTime = 1000 + run;
      uint32_t status = 0;
      {
        const PrvDatabaseGuard lock;
        if (!lock.held()) break;
        status = LclUpdateTaskStatus(&task);
      }
      if (status != SVC_OK) {
        failedWrite = status;
        break;
      }
      recorded = run;
      // Each run waits for the next read to begin, so that the reads fall between the runs
      // rather than wait behind them.
      if (!handle_fixture::WaitUntil([&] { return readsBegun.load() != begun || readerDone; }))
        break;
    }
  });
  uint32_t reads = 0;
  size_t shownBefore = 0;
  for (uint32_t seen = 0; seen < kRuns && failedWrite == SVC_OK; ++reads) {
    seen = recorded;
    ++readsBegun;
    std::string out;
    const uint32_t status = krjob::ShowJobs(view_, krjob::Show::kHistory, "Daily", &out);
    EXPECT_EQ(status, SVC_OK) << "read " << reads << " after " << seen << " runs: " << out;
    if (status != SVC_OK) break;
    size_t shown = 0;
    for (size_t at = out.find("completion code 1040"); at != std::string::npos;
         at = out.find("completion code 1040", at + 1)) {
      ++shown;
    }
    EXPECT_GE(shown, std::max<size_t>(seen, shownBefore)) << out;
    shownBefore = shown;
  }
  readerDone = true;
  writer.join();
  EXPECT_EQ(failedWrite.load(), uint32_t{SVC_OK});
  if (!HasFailure()) {
    EXPECT_EQ(shownBefore, size_t{kRuns});
  }
}

// A stop asked for (SIGTERM, Ctrl-C) before the run starts: none starts, and the job keeps no
// run in its history.
TEST_F(JobChainTest, NoRunStartsOnceAStopWasAskedFor) {
  SVC_GUID backup{};
  ASSERT_NO_FATAL_FAILURE(BackUpAlpha(&backup));
  std::atomic<bool> stop{true};
  krjob::WatchInterrupt(&stop);
  std::string out;
  krjob::RunResult result;
  const uint32_t status = krjob::RunJob(view_, backup, &result, &out);
  krjob::WatchInterrupt(nullptr);
  EXPECT_EQ(status, uint32_t{SVC_STOP_REQUESTED}) << out;
  EXPECT_FALSE(result.ended);
  out.clear();
  ASSERT_EQ(krjob::ShowJobs(view_, krjob::Show::kHistory, "Daily", &out), SVC_OK);
  EXPECT_NE(out.find("No runs yet"), std::string::npos) << out;
}

// What a run waits for, as its line tells it: only an open alert that names the job and a
// device and waits for an operator, with the device and the medium it names, or the task's wait
// for a busy device or for a device free to take a stream. An answered alert, a notice that waits
// for nobody, one that names no device and another job's alert tell nothing.
TEST_F(JobChainTest, TheWaitingLineTellsTheOperatorAlertOfTheJobOrABusyDevice) {
  SVC_GUID backup{};
  ASSERT_NO_FATAL_FAILURE(BackUpAlpha(&backup));
  SVC_GUID other{};
  std::string out;
  ASSERT_EQ(krjob::PrepareBackup(view_, "Weekly", {DisplayPath(beta_)}, &other, &out), SVC_OK)
      << out;
  enum class Reply { kNone, kAnswered };
  const SVC_GUID none{};
  const struct {
    const char* what;
    bool raise;
    uint32_t code;
    uint32_t flags;
    const SVC_GUID* job;
    const SVC_GUID* device;
    const SVC_GUID* medium;
    Reply reply;
    uint32_t state;
    std::string line;
  } cases[] = {
      {"running, nothing raised", false, 0, 0, nullptr, nullptr, nullptr, Reply::kNone, 2, ""},
      {"a busy device", false, 0, 0, nullptr, nullptr, nullptr, Reply::kNone, 35,
       "Waiting for a device that another job is using"},
      {"no device free for a stream", false, 0, 0, nullptr, nullptr, nullptr, Reply::kNone, 30,
       "Waiting for a device that can take the data"},
      {"an operator alert before a device sought", true, 1401, 0x1040005, &backup, &alpha_, &none,
       Reply::kNone, 30, "Waiting for an operator: Insert a medium, device Alpha"},
      {"a medium asked for", true, 1401, 0x1040005, &backup, &alpha_, &none, Reply::kNone, 2,
       "Waiting for an operator: Insert a medium, device Alpha"},
      {"a full medium and the one to insert", true, 1412, 0x1040005, &backup, &alpha_, &beta_,
       Reply::kNone, 25,
       "Waiting for an operator: Medium full, insert another, device Alpha, "
       "medium Beta"},
      {"an operator alert before a busy device", true, 1413, 0x1040005, &backup, &alpha_, &none,
       Reply::kNone, 35, "Waiting for an operator: Insert the requested medium, device Alpha"},
      {"an alert that names no device", true, 3255, 0x1020001, &backup, &none, &none, Reply::kNone,
       2, ""},
      {"an answered alert", true, 1401, 0x1040005, &backup, &alpha_, &none, Reply::kAnswered, 2,
       ""},
      {"a notice that waits for nobody", true, 1401, 0x40005, &backup, &alpha_, &none, Reply::kNone,
       2, ""},
      {"another job's alert", true, 1401, 0x1040005, &other, &alpha_, &none, Reply::kNone, 2, ""},
  };
  for (const auto& c : cases) {
    SVC_HANDLE alert = 0;
    if (c.raise) {
      _tagDTBALERT_RQU record{};
      record.code = c.code;
      record.flags = c.flags;
      record.objectIds[0] = *c.job;
      record.objectIds[2] = *c.device;
      record.objectIds[3] = *c.medium;
      ASSERT_EQ(EntRaiseAlert(view_, &record, &alert), SVC_OK) << c.what;
      if (c.reply == Reply::kAnswered) {
        DTBALERT_RPL reply{};
        reply.value = DTB_ALERT_CONTINUE;
        ASSERT_EQ(EntReplyToAlert(view_, alert, &reply), SVC_OK) << c.what;
      }
    }
    EXPECT_EQ(krjob::WaitingLine(view_, backup, c.state), c.line) << c.what;
    if (alert != 0 && c.reply == Reply::kNone) {
      EXPECT_EQ(EntCancelAlert(view_, alert), SVC_OK) << c.what;
    }
    // Once the alert is gone, nothing is left to wait for.
    EXPECT_EQ(krjob::WaitingLine(view_, backup, 2), "") << c.what;
  }
}

// After a run, the restart a restore asks for is shown: it names the node, not the job, and
// stays open until an operator answers it. Other open alerts are not the run's to show.
TEST_F(JobChainTest, ARunShowsTheRestartARestoreAsksFor) {
  SVC_GUID backup{};
  ASSERT_NO_FATAL_FAILURE(BackUpAlpha(&backup));
  const struct {
    uint32_t code;
    uint32_t flags;
    SVC_GUID first;
    SVC_GUID device;
  } raised[] = {
      {3255, 0x1020001, alpha_, {}},     // the node's restart, naming the node
      {1401, 0x1040005, beta_, alpha_},  // a device's alert
      {1045, 0x40000, beta_, {}},        // a notice
  };
  std::vector<SVC_HANDLE> alerts;
  for (const auto& r : raised) {
    _tagDTBALERT_RQU record{};
    record.code = r.code;
    record.flags = r.flags;
    record.objectIds[0] = r.first;
    record.objectIds[2] = r.device;
    SVC_HANDLE alert = 0;
    ASSERT_EQ(EntRaiseAlert(view_, &record, &alert), SVC_OK) << r.code;
    alerts.push_back(alert);
  }
  std::string out;
  krjob::RunResult result;
  ASSERT_EQ(krjob::RunJob(view_, backup, &result, &out), SVC_OK) << out;
  const auto shown = [&out](const std::string& text) {
    size_t count = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(shown("Alert: Restart the node: The catalog was restored beside the live one"), 1u)
      << out;
  EXPECT_EQ(shown("Alert: "), 1u) << out;
  EXPECT_LT(out.find("Completion code 1040"), out.find("Alert: ")) << "after the run's counts";
  for (const SVC_HANDLE alert : alerts) EXPECT_EQ(EntCancelAlert(view_, alert), SVC_OK);
}

// A run's waits are told once each, again when they change or come back, and never while it
// waits for nothing.
TEST(JobWaits, AWaitIsToldOnceAndAgainWhenItChanges) {
  const std::string medium = "Waiting for an operator: Insert a medium, device D1";
  const std::string busy = "Waiting for a device that another job is using";
  const struct {
    const char* what;
    std::vector<std::string> seen;
    std::vector<std::string> told;
  } cases[] = {
      {"nothing to wait for", {"", "", ""}, {}},
      {"one wait seen at every look", {medium, medium, medium}, {medium}},
      {"a wait that changes", {busy, busy, medium, medium}, {busy, medium}},
      {"a wait that ends and comes back", {medium, "", "", medium}, {medium, medium}},
      {"back and forth", {busy, medium, busy}, {busy, medium, busy}},
  };
  for (const auto& c : cases) {
    krjob::WaitTeller teller;
    std::vector<std::string> told;
    for (const std::string& line : c.seen) {
      if (teller.Saw(line)) told.push_back(line);
    }
    EXPECT_EQ(told, c.told) << c.what;
  }
}

// A catalog out of reach is told by where it was met: before the login, a node that does not
// run is told from one that runs and whose catalog does not serve yet; after it, the loss of
// the connection. A catalog that answers that it is being repaired is told so before and
// after the login. Other statuses keep their own words.
TEST(JobReach, ACatalogOutOfReachIsToldByWhereItWasMet) {
  const std::string notRunning = "the node is not running: nothing answers at its address";
  const std::string starting =
      "the node is starting and its catalog does not serve yet (it may be checking or "
      "repairing its catalog); try again in a few seconds";
  const std::string lost = "the connection to the node was lost";
  const std::string silent = "the node does not answer";
  const std::string repairing =
      "the node is repairing its catalog and serves it once the repair is done; try again "
      "later (the node's trace tells how far the repair has come)";
  const struct {
    uint32_t status;
    bool loggedIn;
    bool nodeAnswers;
    const char* told;  // null: the status's own words alone
  } cases[] = {
      {SVC_NO_SERVICE, false, false, notRunning.c_str()},
      {SVC_CONNECT_FAILED, false, false, notRunning.c_str()},
      {DTB_STATUS_CONNECTION_LOST, false, false, notRunning.c_str()},
      {SVC_NO_SERVICE, false, true, starting.c_str()},
      {DTB_STATUS_REPAIRING, false, true, repairing.c_str()},
      {DTB_STATUS_REPAIRING, true, true, repairing.c_str()},
      {SVC_CONNECT_FAILED, false, true, silent.c_str()},
      {SVC_TIMEOUT, false, true, silent.c_str()},
      {DTB_STATUS_NOT_CONNECTED, false, true, silent.c_str()},
      {SVC_CONNECT_FAILED, true, true, lost.c_str()},
      {DTB_STATUS_CONNECTION_LOST, true, false, lost.c_str()},
      {SVC_NO_SERVICE, true, true, lost.c_str()},
      {SVC_CONNECTION_DEAD, true, true, lost.c_str()},
      {SVC_NO_CATALOG_SERVER, false, true, nullptr},
      {DTB_STATUS_WRONG_PASSWORD, false, true, nullptr},
      {SVC_NOT_FOUND, true, true, nullptr},
      {SVC_OK, true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << (c.loggedIn ? " logged in" : "")
                                    << (c.nodeAnswers ? " node answers" : ""));
    const char* told = krjob::UnreachableCatalog(c.status, c.loggedIn, c.nodeAnswers);
    if (c.told == nullptr) {
      EXPECT_EQ(told, nullptr);
    } else {
      ASSERT_NE(told, nullptr);
      EXPECT_EQ(std::string(told), c.told);
    }
  }
}

// A status hive as the catalog writes it: the index written last, the count, then entries.
std::vector<uint8_t> HistoryBytes(const std::vector<krjob::HistoryEntry>& entries, uint32_t count) {
  std::vector<uint8_t> bytes(40 + 88 * entries.size());
  bytes::PutU32(bytes.data(), static_cast<uint32_t>(entries.size()) - 1);
  bytes::PutU32(bytes.data() + 4, count);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* at = bytes.data() + 40 + 88 * i;
    const krjob::HistoryEntry& e = entries[i];
    bytes::PutU32(at + 16, e.completion);
    bytes::PutU32(at + 20, e.startTime);
    bytes::PutU32(at + 28, e.endTime);
    bytes::PutU32(at + 36, e.selected);
    bytes::PutU64(at + 40, e.selectedBytes);
    bytes::PutU32(at + 48, e.completed);
    bytes::PutU64(at + 52, e.completedBytes);
    bytes::PutU32(at + 60, e.failed);
    bytes::PutU32(at + 72, e.notAttempted);
  }
  return bytes;
}

bool Same(const krjob::HistoryEntry& a, const krjob::HistoryEntry& b) {
  return a.completion == b.completion && a.startTime == b.startTime && a.endTime == b.endTime &&
         a.selected == b.selected && a.selectedBytes == b.selectedBytes &&
         a.completed == b.completed && a.completedBytes == b.completedBytes &&
         a.failed == b.failed && a.notAttempted == b.notAttempted;
}

const krjob::HistoryEntry kLater{66, 2000, 2100, 101, 5ull << 32, 40, 7, 1, 60};
const krjob::HistoryEntry kEarlier{0, 1000, 1050, 101, 1234, 101, 1234, 0, 0};

TEST(JobHistory, EntriesComeOldestFirstAndNothingPastTheBytesIsRead) {
  const std::vector<uint8_t> bytes = HistoryBytes({kLater, kEarlier}, 2);
  std::vector<krjob::HistoryEntry> entries;
  ASSERT_EQ(krjob::DecodeHistory(bytes.data(), static_cast<uint32_t>(bytes.size()), &entries),
            SVC_OK);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(Same(entries[0], kEarlier));
  EXPECT_TRUE(Same(entries[1], kLater));
  // Every cut that loses part of an announced entry is refused; an empty hive has no runs.
  for (uint32_t size = 1; size < bytes.size(); ++size) {
    EXPECT_EQ(krjob::DecodeHistory(bytes.data(), size, &entries), SVC_BAD_ARGUMENT) << size;
  }
  EXPECT_EQ(krjob::DecodeHistory(bytes.data(), 0, &entries), SVC_OK);
  EXPECT_TRUE(entries.empty());
  std::vector<uint8_t> ring = HistoryBytes(std::vector<krjob::HistoryEntry>(250, kEarlier), 251);
  EXPECT_EQ(krjob::DecodeHistory(ring.data(), static_cast<uint32_t>(ring.size()), &entries),
            SVC_BAD_ARGUMENT);
  bytes::PutU32(ring.data() + 4, 250);
  EXPECT_EQ(krjob::DecodeHistory(ring.data(), static_cast<uint32_t>(ring.size()), &entries),
            SVC_OK);
  EXPECT_EQ(entries.size(), 250u);
}

TEST(JobHistory, ALineSaysTheCompletionCodeAndTheCounts) {
  const std::string line = krjob::HistoryLine(kLater);
  for (const char* part : {"completion code 66", "101 selected", "40 completed (7 bytes)",
                           "1 failed", "60 not attempted"}) {
    EXPECT_NE(line.find(part), std::string::npos) << line;
  }
}

TEST(JobLog, TheErrorsSectionIsReadToItsEnd) {
  const std::string rule(79, '-');
  const struct {
    std::string log;
    std::vector<std::string> errors;
  } cases[] = {
      {"Errors\n" + rule + "\n     status 3026: No space left  lib1 - Device 1\n" +
           "  status 4067: Storage pool full  lib1 - Device 1  \n\n" + rule + "\nTimes\n" + rule +
           "\n   Started  03-Jan-2027\n",
       {"status 3026: No space left  lib1 - Device 1",
        "status 4067: Storage pool full  lib1 - Device 1"}},
      // The section last in the log, without a blank line after it.
      {"Log of Daily\n\nErrors\n" + rule + "\n  status 19: Short write  lib1 - Device 1",
       {"status 19: Short write  lib1 - Device 1"}},
      {"Log of Daily\n\nTimes\n" + rule + "\n   Started  03-Jan-2027\n", {}},
      // A line that only holds the word is no title: the title stands alone on its line.
      {"   Errors  none\n" + rule + "\n  status 1: x\n", {}},
      {"", {}},
      // As the catalog renders its pages: lines end with CR LF.
      {"Errors\r\n" + rule +
           "\r\n   status 3026: No space left  lib1 - Device 1  \r\n\r\nTimes\r\n",
       {"status 3026: No space left  lib1 - Device 1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(krjob::LogErrors(c.log), c.errors) << c.log;
  }
}

TEST_F(JobChainTest, TheHistoryTheLogAndTheMediaOfAJobShowAsText) {
  std::string out;
  SVC_GUID job{};
  ASSERT_NO_FATAL_FAILURE(BackUpAlpha(&job));
  out.clear();
  ASSERT_EQ(krjob::ShowJobs(view_, krjob::Show::kHistory, "Daily", &out), SVC_OK);
  EXPECT_NE(out.find("No runs yet"), std::string::npos) << out;
  out.clear();
  ASSERT_EQ(krjob::ShowJobs(view_, krjob::Show::kLog, "Daily", &out), SVC_OK);
  EXPECT_NE(out.find("The job has no log"), std::string::npos) << out;

  const std::vector<uint8_t> history = HistoryBytes({kLater, kEarlier}, 2);
  uint64_t hive = 0;
  ASSERT_EQ(EntOpenObjectHive(view_, &job, DTB_HISTORY_HIVE, DTB_TASK_STATUS_OPEN, &hive), SVC_OK);
  ASSERT_EQ(EntWriteObjectHive(view_, &job, hive, 0, static_cast<uint32_t>(history.size()),
                               history.data()),
            SVC_OK);
  ASSERT_EQ(EntCloseObjectHive(view_, &job, hive), SVC_OK);
  // Two logs; the later one is shown.
  uint8_t list[DTB_LOG_LIST_BYTES] = {};
  for (uint32_t log : {0u, 1u}) {
    ASSERT_EQ(EntOpenObjectHive(view_, &job, log + 1, DTB_LOG_OPEN_FLAGS, &hive), SVC_OK);
    const std::string label = log == 0 ? "first run" : "second run";
    ASSERT_EQ(EntLogStringString(view_, hive, 0x0C000000, label.c_str(), "done"), SVC_OK);
    ASSERT_EQ(EntCloseObjectHive(view_, &job, hive), SVC_OK);
    bytes::PutU32(list + 4 * log, 5000 + log);
  }
  ASSERT_EQ(EntPutProperty(view_, &job, DTB_LOG_LIST_PROPERTY, sizeof list, 0, list), SVC_OK);

  out.clear();
  ASSERT_EQ(krjob::ShowJobs(view_, krjob::Show::kHistory, "Daily", &out), SVC_OK);
  const size_t earlier = out.find("completion code 0,");
  const size_t later = out.find("completion code 66,");
  ASSERT_NE(earlier, std::string::npos) << out;
  ASSERT_NE(later, std::string::npos) << out;
  EXPECT_LT(earlier, later);
  out.clear();
  ASSERT_EQ(krjob::ShowJobs(view_, krjob::Show::kLog, "", &out), SVC_OK);
  EXPECT_NE(out.find("== Daily"), std::string::npos) << out;
  EXPECT_NE(out.find("second run"), std::string::npos) << out;
  EXPECT_EQ(out.find("first run"), std::string::npos) << out;
  EXPECT_EQ(krjob::ShowJobs(view_, krjob::Show::kMedia, "Weekly", &out), SVC_NOT_FOUND);
  out.clear();
  ASSERT_EQ(krjob::ShowJobs(view_, krjob::Show::kMedia, "Daily", &out), SVC_OK);
  EXPECT_NE(out.find("No media"), std::string::npos) << out;
  // A backup's media stand below its job; each shows its status page.
  Add(job, 0x361, "Cartridge E1-0001");
  out.clear();
  ASSERT_EQ(krjob::ShowJobs(view_, krjob::Show::kMedia, "Daily", &out), SVC_OK) << out;
  EXPECT_NE(out.find("Cartridge E1-0001"), std::string::npos) << out;
  EXPECT_EQ(out.find("No media"), std::string::npos) << out;
}

}  // namespace
