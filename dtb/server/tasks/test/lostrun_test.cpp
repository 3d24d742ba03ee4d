// Runs lost with the catalog's process: a job log left without its closing block gets one at the
// next start, and a run that was never recorded shows in the job's words and its task status
// hive as stopped (66), with the times its log holds. Logs that were closed, and a second start,
// change nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dbsxhive_int.h"
#include "dbsxjlog_int.h"
#include "dbsxtsk_int.h"
#include "dbsxtsklog_int.h"
#include "joblog_records.h"
#include "store_fixture.h"
#include "sup/message.h"

namespace {

using joblog_records::Line;
using store_fixture::Get32;

constexpr uint32_t kBase = 1700000000;
constexpr uint32_t kMediaSection = 0x8000000;

// How a run's process ended.
enum class Ending {
  kKilled,            // before anything of its end was written
  kKilledAfterEntry,  // after its status entry, before its job's words
  kKilledRecorded,    // after its status entry and its job's words, before the closing block
  kFinished,          // the whole end: entry, words, closing block
};

struct PlayedRun {
  uint32_t created;
  Ending ending;
  uint32_t dated;  // a line of the run naming this time; 0 for none
};

class LostRunTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The catalog's own home, as a start sets it up: the one the start walks.
    ASSERT_EQ(RestartCatalog(), SVC_OK);
  }

  SVC_GUID AddJob(const char* name) { return Add(DtbWellKnownIds().home, OBJ_JOB_OF_JOBS, name); }

  // The log a run writes from its start, and what its end wrote before the process went.
  uint32_t Play(const SVC_GUID& job, const PlayedRun& run) {
    uint32_t number = 0;
    SVC_HANDLE hive = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAllocateLogEx(&engine_, &job, run.created, &number, &hive), SVC_OK);
      EXPECT_EQ(DtbClsLogStringString(&engine_, hive, DTB_LOG_SECTION_JOB, "Job", "Nightly"),
                SVC_OK);
      if (run.dated != 0) {
        EXPECT_EQ(DtbClsLogStringDate(&engine_, hive, kMediaSection, run.dated, "Mounted"), SVC_OK);
      }
    }
    if (run.ending != Ending::kKilled) {
      auto task = std::make_unique<DTBTASK>();
      task->jobId = job;
      task->runJobId = job;
      task->request = engine_;
      task->log = hive;
      task->logNumber = number;
      task->state = DTB_TASK_ENDED;
      task->flags = DTB_TASK_FLAGS_CREATED;
      task->figures.startTime = run.created;
      task->figures.endTime = run.created + 30;
      task->figures.selectedCount = 3;
      task->figures.completedCount = 3;
      {
        const PrvDatabaseGuard lock;
        EXPECT_TRUE(lock.held());
        EXPECT_EQ(LclUpdateTaskStatus(task.get()), SVC_OK);
        if (run.ending != Ending::kKilledAfterEntry) {
          EXPECT_EQ(PrvUpdateTaskStatistics(task.get()), SVC_OK);
        }
      }
      if (run.ending == Ending::kFinished) {
        EXPECT_EQ(PrvTSKFinalizeLog(task.get()), SVC_OK);
      }
    }
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsReleaseLog(&engine_, hive), SVC_OK);
    }
    return number;
  }

  static std::string HiveName(const SVC_GUID& job, uint32_t hive) {
    char name[DTB_HIVE_NAME_BYTES] = {};
    EXPECT_EQ(DtbClsGetHiveFileName(&job, hive, sizeof name, name), SVC_OK);
    return name;
  }

  std::vector<Line> LogLines(const SVC_GUID& job, uint32_t number) {
    return joblog_records::Lines(HiveBytes(job, number));
  }

  // What a restart may change of a job: its logs, its status hive and its words.
  struct Kept {
    std::vector<std::vector<uint8_t>> logs;
    std::vector<uint8_t> status;
    std::vector<uint32_t> words;
  };
  Kept Keep(const SVC_GUID& job, const std::vector<uint32_t>& numbers) {
    Kept kept;
    for (uint32_t number : numbers) kept.logs.push_back(HiveBytes(job, number));
    if (std::filesystem::exists(database_ / HiveName(job, DTB_HISTORY_HIVE)))
      kept.status = HiveBytes(job, DTB_HISTORY_HIVE);
    const _tagDTBOBJECT record = Read(job);
    kept.words.assign(std::begin(record.otherInfo), std::end(record.otherInfo));
    return kept;
  }
  static void ExpectSame(const Kept& a, const Kept& b, const char* what) {
    EXPECT_EQ(a.logs, b.logs) << what;
    EXPECT_EQ(a.status, b.status) << what;
    EXPECT_EQ(a.words, b.words) << what;
  }
};

std::vector<std::string> Texts(const std::vector<Line>& lines, size_t from) {
  std::vector<std::string> texts;
  for (size_t i = from; i < lines.size(); ++i) texts.push_back(lines[i].first);
  return texts;
}

uint32_t LeadingNumber(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

const Line* Find(const std::vector<Line>& lines, size_t from, const std::string& text) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].first == text) return &lines[i];
  return nullptr;
}

TEST_F(LostRunTest, AnOpenLogIsClosedAndItsRunRecordedAsStoppedOnce) {
  const struct {
    const char* what;
    std::vector<PlayedRun> runs;
    // After the restart, per run: the closing block's texts (empty: the log is untouched).
    std::vector<std::vector<std::string>> blocks;
    // The status hive's entries (completion code, start, end), oldest first.
    std::vector<std::vector<uint32_t>> entries;
    // The job's words: completion code, start, end.
    std::vector<uint32_t> words;
  } kCases[] = {
      {"killed with a later line",
       {{kBase, Ending::kKilled, kBase + 70}},
       {{"", "Started", "Elapsed time", "Ended", "Result"}},
       {{66, kBase, kBase + 70}},
       {66, kBase, kBase + 70}},
      {"killed with no time but its start",
       {{kBase, Ending::kKilled, 0}},
       {{"", "Started", "Ended", "Result"}},
       {{66, kBase, kBase}},
       {66, kBase, kBase}},
      {"killed after its status entry",
       {{kBase, Ending::kKilledRecorded, 0}},
       {{"", "Started", "Elapsed time", "Ended", "Selected", "Completed"}},
       {{0, kBase, kBase + 30}},
       {0, kBase, kBase + 30}},
      {"killed between its status entry and its job's words",
       {{kBase, Ending::kKilledAfterEntry, 0}},
       {{"", "Started", "Elapsed time", "Ended", "Selected", "Completed"}},
       {{0, kBase, kBase + 30}},
       {0, kBase, kBase + 30}},
      {"finished",
       {{kBase, Ending::kFinished, kBase + 10}},
       {{}},
       {{0, kBase, kBase + 30}},
       {0, kBase, kBase + 30}},
      {"finished, then one killed",
       {{kBase, Ending::kFinished, 0}, {kBase + 100, Ending::kKilled, kBase + 150}},
       {{}, {"", "Started", "Elapsed time", "Ended", "Result"}},
       {{0, kBase, kBase + 30}, {66, kBase + 100, kBase + 150}},
       {66, kBase + 100, kBase + 150}},
      {"two killed",
       {{kBase, Ending::kKilled, kBase + 5}, {kBase + 100, Ending::kKilled, 0}},
       {{"", "Started", "Elapsed time", "Ended", "Result"}, {"", "Started", "Ended", "Result"}},
       {{66, kBase, kBase + 5}, {66, kBase + 100, kBase + 100}},
       {66, kBase + 100, kBase + 100}},
  };
  struct Played {
    SVC_GUID job;
    std::vector<uint32_t> numbers;
    std::vector<size_t> lengths;  // lines of each log before the restart
    Kept before;
  };
  std::vector<Played> played;
  for (const auto& c : kCases) {
    Played p{AddJob(c.what), {}, {}, {}};
    for (const PlayedRun& run : c.runs) {
      p.numbers.push_back(Play(p.job, run));
      p.lengths.push_back(LogLines(p.job, p.numbers.back()).size());
    }
    p.before = Keep(p.job, p.numbers);
    played.push_back(p);
  }

  ASSERT_EQ(RestartCatalog(), SVC_OK);
  for (size_t k = 0; k < played.size(); ++k) {
    const auto& c = kCases[k];
    const Played& p = played[k];
    for (size_t r = 0; r < c.runs.size(); ++r) {
      const std::vector<Line> lines = LogLines(p.job, p.numbers[r]);
      if (c.blocks[r].empty()) {
        EXPECT_EQ(HiveBytes(p.job, p.numbers[r]), p.before.logs[r]) << c.what << " run " << r;
        continue;
      }
      EXPECT_EQ(Texts(lines, p.lengths[r]), c.blocks[r]) << c.what << " run " << r;
      const Line* started = Find(lines, p.lengths[r], "Started");
      const Line* ended = Find(lines, p.lengths[r], "Ended");
      ASSERT_NE(started, nullptr) << c.what;
      ASSERT_NE(ended, nullptr) << c.what;
      EXPECT_EQ(started->value, c.runs[r].created) << c.what;
      EXPECT_EQ(started->type & DTB_LOG_SECTION_MASK, uint32_t{DTB_LOG_SECTION_TIMES}) << c.what;
      const Line* result = Find(lines, p.lengths[r], "Result");
      if (result != nullptr) {
        EXPECT_EQ(result->value, 66u) << c.what;
        EXPECT_EQ(result->type & DTB_LOG_SECTION_MASK, uint32_t{DTB_LOG_SECTION_JOB}) << c.what;
      }
    }
    const std::vector<uint8_t> status = HiveBytes(p.job, DTB_HISTORY_HIVE);
    ASSERT_GE(status.size(), 40u + 88 * c.entries.size()) << c.what;
    EXPECT_EQ(Get32(status.data() + 4), c.entries.size()) << c.what;
    EXPECT_EQ(Get32(status.data()), c.entries.size() - 1) << c.what << ": the entry written last";
    for (size_t e = 0; e < c.entries.size(); ++e) {
      const uint8_t* entry = status.data() + 40 + 88 * e;
      EXPECT_EQ(Get32(entry + 16), c.entries[e][0]) << c.what << " entry " << e;
      EXPECT_EQ(Get32(entry + 20), c.entries[e][1]) << c.what << " entry " << e;
      EXPECT_EQ(Get32(entry + 28), c.entries[e][2]) << c.what << " entry " << e;
    }
    const _tagDTBOBJECT record = Read(p.job);
    EXPECT_EQ(record.otherInfo[DTB_JOB_INFO_COMPLETION], c.words[0]) << c.what;
    EXPECT_EQ(record.otherInfo[DTB_JOB_INFO_START], c.words[1]) << c.what;
    EXPECT_EQ(record.otherInfo[DTB_JOB_INFO_END], c.words[2]) << c.what;
    EXPECT_EQ(record.otherInfo[DTB_JOB_INFO_STATE], uint32_t{DTB_TASK_ENDED}) << c.what;
  }

  // Everything is closed now: another start leaves it all as it is.
  std::vector<Kept> after;
  for (const Played& p : played) after.push_back(Keep(p.job, p.numbers));
  ASSERT_EQ(RestartCatalog(), SVC_OK);
  for (size_t k = 0; k < played.size(); ++k)
    ExpectSame(after[k], Keep(played[k].job, played[k].numbers), kCases[k].what);
}

// A run lost while a newer one had already been recorded (its log kept open by an earlier
// crash) gets its entry, but the job's words stay those of the newer run.
TEST_F(LostRunTest, ALostRunOlderThanTheJobsLastRunLeavesTheJobsWords) {
  const SVC_GUID job = AddJob("Weekly");
  const uint32_t lost = Play(job, {kBase + 200, Ending::kKilled, 0});
  // The newer run's figures in the job's words only, as a copy of the job would carry them.
  auto task = std::make_unique<DTBTASK>();
  task->jobId = job;
  task->state = DTB_TASK_ENDED;
  task->figures.startTime = kBase + 500;
  task->figures.endTime = kBase + 530;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvUpdateTaskStatistics(task.get()), SVC_OK);
  }
  ASSERT_EQ(RestartCatalog(), SVC_OK);
  const _tagDTBOBJECT record = Read(job);
  EXPECT_EQ(record.otherInfo[DTB_JOB_INFO_START], kBase + 500);
  EXPECT_EQ(record.otherInfo[DTB_JOB_INFO_COMPLETION], 0u);
  const std::vector<uint8_t> status = HiveBytes(job, DTB_HISTORY_HIVE);
  ASSERT_GE(status.size(), 40u + 88);
  EXPECT_EQ(Get32(status.data() + 4), 1u);
  EXPECT_EQ(Get32(status.data() + 40 + 16), 66u);
  EXPECT_EQ(Get32(status.data() + 40 + 20), kBase + 200);
  EXPECT_NE(Find(LogLines(job, lost), 0, "Result"), nullptr);
}

// A run killed after its passes logged their counts keeps one story: its history and its job's
// words show the counts its log shows, summed over the passes as the runner sums them, with
// the completion a lost run gets; the closing block names them too. A log without a pass knows
// no counts.
TEST_F(LostRunTest, AKilledRunKeepsTheCountsItsPassesLogged) {
  struct Pass {
    const char* name;
    std::vector<std::pair<uint32_t, const char*>> counts;  // label message, logged text
  };
  constexpr uint32_t kPass = 0x280338, kSelected = 0x28031B, kCompleted = 0x28031C,
                     kFailed = 0x28031D, kNotAttempted = 0x28031E;
  const Pass backup{"Backup",
                    {{kSelected, "101 (21 MB)"},
                     {kCompleted, "100 (21 MB, 100%)"},
                     {kNotAttempted, "1 (0 bytes, 0%)"}}};
  const Pass compare{"Compare",
                     {{kSelected, "100 (21 MB)"},
                      {kCompleted, "97 (20 MB, 97%)"},
                      {kFailed, "3 (1 MB, 3%)"}}};
  const struct {
    const char* what;
    std::vector<Pass> passes;
    uint32_t selected, completed, failed, notAttempted;
  } cases[] = {
      {"both passes ended", {backup, compare}, 101, 97, 3, 1},
      {"killed in the compare pass", {backup}, 101, 100, 0, 1},
      {"killed before a pass ended", {}, 0, 0, 0, 0},
  };
  std::vector<std::pair<SVC_GUID, uint32_t>> played;
  for (const auto& c : cases) {
    const SVC_GUID job = AddJob(c.what);
    uint32_t number = 0;
    SVC_HANDLE hive = 0;
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAllocateLogEx(&engine_, &job, kBase, &number, &hive), SVC_OK);
    for (const Pass& pass : c.passes) {
      ASSERT_EQ(DtbClsLogStringString(&engine_, hive, DTB_LOG_SECTION_JOB, SvcGetMessagePtr(kPass),
                                      pass.name),
                SVC_OK);
      for (const auto& [label, text] : pass.counts)
        ASSERT_EQ(DtbClsLogStringString(&engine_, hive, DTB_LOG_SECTION_JOB,
                                        SvcGetMessagePtr(label), text),
                  SVC_OK);
    }
    // A media line's figure that looks like a count is no pass's.
    ASSERT_EQ(DtbClsLogStringString(&engine_, hive, kMediaSection, SvcGetMessagePtr(kSelected),
                                    "7"),
              SVC_OK);
    ASSERT_EQ(DtbClsReleaseLog(&engine_, hive), SVC_OK);
    played.emplace_back(job, number);
  }
  ASSERT_EQ(RestartCatalog(), SVC_OK);
  for (size_t k = 0; k < played.size(); ++k) {
    const auto& c = cases[k];
    const auto& [job, number] = played[k];
    const std::vector<uint8_t> status = HiveBytes(job, DTB_HISTORY_HIVE);
    ASSERT_GE(status.size(), 40u + 88) << c.what;
    const uint8_t* entry = status.data() + 40;
    EXPECT_EQ(Get32(entry + 16), 66u) << c.what;
    EXPECT_EQ(Get32(entry + 36), c.selected) << c.what;
    EXPECT_EQ(Get32(entry + 48), c.completed) << c.what;
    EXPECT_EQ(Get32(entry + 60), c.failed) << c.what;
    EXPECT_EQ(Get32(entry + 72), c.notAttempted) << c.what;
    const _tagDTBOBJECT record = Read(job);
    EXPECT_EQ(record.otherInfo[DTB_JOB_INFO_SELECTED], c.selected) << c.what;
    EXPECT_EQ(record.otherInfo[DTB_JOB_INFO_COMPLETED], c.completed) << c.what;
    EXPECT_EQ(record.otherInfo[DTB_JOB_INFO_FAILED], c.failed) << c.what;
    EXPECT_EQ(record.otherInfo[DTB_JOB_INFO_NOT_ATTEMPTED], c.notAttempted) << c.what;
    // The closing block follows the lines the run wrote: its passes and the media line.
    size_t written = 1;
    for (const Pass& pass : c.passes) written += 1 + pass.counts.size();
    const std::vector<Line> lines = LogLines(job, number);
    ASSERT_NE(Find(lines, written, "Result"), nullptr) << c.what << ": the closing block";
    const Line* completed = Find(lines, written, "Completed");
    if (c.completed != 0) {
      ASSERT_NE(completed, nullptr) << c.what;
      EXPECT_EQ(LeadingNumber(completed->second), c.completed) << c.what;
    } else {
      EXPECT_EQ(completed, nullptr) << c.what;
    }
  }
}

// A log a client deleted (its slot still set, its hive gone) is not made again.
TEST_F(LostRunTest, ADeletedLogIsNotRecreated) {
  const SVC_GUID job = AddJob("Daily");
  const uint32_t number = Play(job, {kBase, Ending::kKilled, 0});
  const std::string log = HiveName(job, number);
  ASSERT_TRUE(std::filesystem::remove(database_ / log));
  ASSERT_EQ(RestartCatalog(), SVC_OK);
  EXPECT_FALSE(std::filesystem::exists(database_ / log));
  EXPECT_FALSE(std::filesystem::exists(database_ / HiveName(job, DTB_HISTORY_HIVE)))
      << "nothing was recorded for a log that is gone";
}

}  // namespace
