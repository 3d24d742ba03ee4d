// Tests of task logs and element checks over a running task: the selection lines in case-blind
// order with containers ending in a backslash, time periods that are not complete, the closing
// block, and element marks kept per device entry and cleared for every task using a loader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxobj_int.h"
#include "dbsxpath_int.h"
#include "dbsxsel_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/texts.h"
#include "joblog_records.h"
#include "sup/datetime.h"
#include "sup/util.h"
#include "task_fixture.h"

namespace {

using joblog_records::Line;
using namespace store_fixture;

constexpr uint32_t kFolder = 0x240;
constexpr uint32_t kTape = 0x251;
constexpr uint32_t kNetwork = 0x401;
constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kDevices = 0x405;
constexpr uint32_t kLoader = 0x250;

// Runs these checks against the log of a task that has really started. A started task may have
// lines in its log already, so the tests note the line count first and then read only what was
// added after it.
class TaskLogTest : public task_fixture::TaskTest {
 protected:
  // The lines of the task's log from `from` on.
  std::vector<Line> LogLines(const DTBTASK* task, size_t from = 0) {
    auto lines = joblog_records::Lines(HiveBytes(job_, task->logNumber));
    // A start beyond the end gives an empty result instead of an invalid iterator range.
    return from < lines.size() ? std::vector<Line>(lines.begin() + from, lines.end())
                               : std::vector<Line>{};
  }
  // A line's type word holds two things: the kind of record in the low 24 bits, and the section in
  // the bits of DTB_LOG_SECTION_MASK, which Section reads.
  static uint32_t Type(const Line& line) { return line.type & 0xFFFFFF; }
  static uint32_t Section(const Line& line) { return line.type & DTB_LOG_SECTION_MASK; }
};

TEST_F(TaskLogTest, SelectionLinesAreSortedWithoutRegardToCase) {
  // The drives stand on a host, as every drive does; the paths share its part.
  const SVC_GUID host = Add(root_, 0x403, "Host");
  const SVC_GUID zeta = Add(host, kFolder, "Zeta");
  const SVC_GUID yak = Add(zeta, kTape, "yak");
  const SVC_GUID beta = Add(host, kFolder, "beta");
  const SVC_GUID alpha = Add(Add(host, kFolder, "Holder"), kTape, "Alpha");
  uint64_t view = 0;
  const SVC_HANDLE owner = Client(kFullRights, &view);
  // Bound for the whole test and released on every path, so the catalog can stop.
  struct Bound {
    // An ASSERT returns from the test body at once, so giving the request back is left to a
    // destructor.
    _tagDTBRQU request{};
    ~Bound() { SUP_IGNORE_STATUS(DtbClsPutRequest(&request)); }
  } bound;
  _tagDTBRQU& job = bound.request;
  ASSERT_EQ(DtbClsGetRequest(owner, view, &job), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The points are selected in another order than the one expected in the log, so the lines can
    // match only if the output is sorted.
    for (const SVC_GUID& id : {zeta, alpha, beta})
      EXPECT_EQ(DtbClsSelectObject(&job, &id, 0), SVC_OK);
    // yak lies below the selected Zeta; taking it out again makes the point that is logged as
    // "Exclude".
    EXPECT_EQ(DtbClsDeselectObject(&job, &yak), SVC_OK);
  }

  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  const size_t before = LogLines(task).size();
  std::vector<std::string> paths;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The selections come from job, the request bound in this test, while the task only supplies
    // the log they are written to.
    EXPECT_EQ(PrvTSKLogJobSelections(task, &job), SVC_OK);
    // Fills paths as 0 alpha, 1 beta, 2 zeta, 3 yak, the indices used in the expected lines. The
    // paths are read now because alpha is deleted later on.
    for (const SVC_GUID& id : {alpha, beta, zeta, yak}) {
      char path[4096] = {};
      EXPECT_EQ(DtbClsGetDisplayPath(&job, &id, 0x401, sizeof path, path), SVC_OK);
      paths.push_back(path);
    }
  }
  const auto lines = LogLines(task, before);
  EXPECT_EQ(lines.size(), 4u);
  // Case-blind, "beta" comes before "Holder" and "Zeta"; a container's path ends with a
  // backslash, which sorts after the separator of the paths below it.
  const std::vector<std::pair<std::string, std::string>> expected = {{"Include", paths[1] + "\\"},
                                                                     {"Include", paths[0]},
                                                                     {"Exclude", paths[3]},
                                                                     {"Include", paths[2] + "\\"}};
  // Bounded by both sizes, since the count above is checked without ending the test and the log
  // may hold fewer or more lines.
  for (size_t i = 0; i < lines.size() && i < expected.size(); ++i) {
    EXPECT_EQ(Section(lines[i]), uint32_t{DTB_LOG_SECTION_SELECTIONS}) << i;
    EXPECT_EQ(Type(lines[i]), uint32_t{DTB_LOG_STRING_STRING}) << i;
    EXPECT_EQ(lines[i].first, expected[i].first) << i;
    EXPECT_EQ(lines[i].second, expected[i].second) << i;
  }

  // A point whose object is gone ends the output before any line.
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The request still holds alpha as a selection point after the object is gone. beta sorts
    // before it, so an unchanged count of 4 also shows that no line is written ahead of the path
    // that fails.
    EXPECT_EQ(DtbClsDeleteObject(&engine_, &alpha, DTB_OPTION_UNCHECKED), SVC_OK);
    EXPECT_NE(PrvTSKLogJobSelections(task, &job), SVC_OK);
  }
  EXPECT_EQ(LogLines(task, before).size(), 4u);
}

// Calls the summary three times: with a request holding one selection, with no request, and with a
// job id whose object is deleted.
TEST_F(TaskLogTest, TheSummaryNamesTheJobItsSelectionsAndTheTimeZone) {
  const SVC_GUID folder = Add(root_, kFolder, "Data");
  uint64_t view = 0;
  const SVC_HANDLE owner = Client(kFullRights, &view);
  struct Bound {
    _tagDTBRQU request{};
    ~Bound() { SUP_IGNORE_STATUS(DtbClsPutRequest(&request)); }
  } bound;
  ASSERT_EQ(DtbClsGetRequest(owner, view, &bound.request), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsSelectObject(&bound.request, &folder, 0), SVC_OK);
  }
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);

  char jobPath[4096] = {};
  char folderPath[4096] = {};
  char zone[6] = {};
  // The expected zone comes from the running system, so the test holds in whatever time zone it is
  // run.
  ASSERT_EQ(SvcGetUtcBiasTimeString(sizeof zone, zone), SVC_OK);
  size_t before = LogLines(task).size();
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetDisplayPath(&engine_, &job_, 0x300, sizeof jobPath, jobPath), SVC_OK);
    EXPECT_EQ(DtbClsGetDisplayPath(&engine_, &folder, 0x401, sizeof folderPath, folderPath),
              SVC_OK);
    EXPECT_EQ(PrvTSKLogTaskSummaryStart(task, &bound.request), SVC_OK);
  }
  // The table is in log order, and the order is part of the check: three job lines, a blank one,
  // the selection, then the time zone.
  const struct {
    uint32_t section;
    std::string first;
    std::string second;
  } expected[] = {
      {DTB_LOG_SECTION_JOB, "Job", jobPath},
      {DTB_LOG_SECTION_JOB, "Job type", EntGetJobType(OBJ_JOB_OF_JOBS)},
      {DTB_LOG_SECTION_JOB, "Written by", "Catalog task manager"},
      {DTB_LOG_SECTION_JOB, "", ""},
      {DTB_LOG_SECTION_SELECTIONS, "Include", std::string(folderPath) + "\\"},
      {DTB_LOG_SECTION_TIMES, "Time zone (offset from UTC)", zone},
  };
  auto lines = LogLines(task, before);
  // A wrong count ends the test here, because the loop uses the same index for both arrays.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(Section(lines[i]), expected[i].section) << i;
    EXPECT_EQ(lines[i].first, expected[i].first) << i;
    EXPECT_EQ(lines[i].second, expected[i].second) << i;
  }
  EXPECT_EQ(Type(lines[3]), uint32_t{DTB_LOG_BLANK});
  // Both sides of the "Job type" comparison come from EntGetJobType, so two empty texts would
  // match; this rules that out.
  EXPECT_FALSE(std::string(EntGetJobType(OBJ_JOB_OF_JOBS)).empty());

  // Without a job request there are no selection lines; a job whose path cannot be read
  // writes nothing.
  before = LogLines(task).size();
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvTSKLogTaskSummaryStart(task, nullptr), SVC_OK);
  }
  lines = LogLines(task, before);
  // The six lines of the first call less the "Include" line leave five, with the time zone at
  // index 4.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].first, "Time zone (offset from UTC)");
  // Created only to be deleted, which gives a well-formed id with no object behind it.
  const SVC_GUID gone = Add(root_, kFolder, "Gone");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsDeleteObject(&engine_, &gone, DTB_OPTION_UNCHECKED), SVC_OK);
  }
  before = LogLines(task).size();
  {
    // The task is running, so its job id is swapped under its lock and put back before the lock is
    // let go. The database lock is taken inside the task lock.
    const PrvTaskGuard taskLock(task);
    const SVC_GUID kept = task->jobId;
    task->jobId = gone;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_NE(PrvTSKLogTaskSummaryStart(task, nullptr), SVC_OK);
    }
    task->jobId = kept;
  }
  EXPECT_EQ(LogLines(task, before).size(), 0u);
}

// The size text the status lines show for a byte count.
std::string SizeText(uint64_t bytes) {
  SVC_QWORD quantity{};
  // The 64-bit count is handed over as its high and low 32-bit halves. Using the library's own
  // formatter spares the tests from knowing its units and rounding.
  EXPECT_EQ(
      SvcSetQword(static_cast<uint32_t>(bytes >> 32), static_cast<uint32_t>(bytes), &quantity),
      SVC_OK);
  char text[64] = {};
  EXPECT_EQ(SvcGetSizeStringFromQword(&quantity, sizeof text, text), SVC_OK);
  return text;
}

// Flag 0x20 adds the "Selected" line and the percentages, 0x10 adds the sizes. With both, shares
// are of the bytes: 250 of 1000 gives 25%, where the counts 2 of 5 would give 40%. Counters of 0
// get no line, except "Selected", which shows even then.
TEST_F(TaskLogTest, StatusLinesShowTheCountersTheFlagsAsk) {
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  struct Figure {
    uint32_t count;
    uint64_t bytes;
  };
  const struct {
    const char* what;
    uint32_t flags;
    Figure selected, completed, failed, notAttempted;
    std::vector<std::pair<std::string, std::string>> lines;
  } kCases[] = {
      {"counts only, no selected line",
       0,
       {5, 500},
       {2, 200},
       {0, 0},
       {0, 0},
       {{"Completed", "2"}}},
      {"percentages of the selected count",
       0x20,
       {5, 0},
       {2, 0},
       {1, 0},
       {2, 0},
       {{"Selected", "5"},
        {"Completed", "2 (40%)"},
        {"Failed", "1 (20%)"},
        {"Not attempted", "2 (40%)"}}},
      {"sizes and percentages of the selected bytes",
       0x30,
       {5, 1000},
       {2, 250},
       {0, 0},
       {3, 750},
       {{"Selected", "5 (" + SizeText(1000) + ")"},
        {"Completed", "2 (" + SizeText(250) + ", 25%)"},
        {"Not attempted", "3 (" + SizeText(750) + ", 75%)"}}},
      {"sizes alone",
       0x10,
       {0, 0},
       {2, 2048},
       {0, 0},
       {0, 0},
       {{"Completed", "2 (" + SizeText(2048) + ")"}}},
      {"nothing counted yet", 0x20, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {{"Selected", "0"}}},
  };
  for (const auto& c : kCases) {
    // Declared inside the loop, so each case starts from a zeroed entry and sees nothing of the
    // one before.
    uint8_t entry[DTB_HISTORY_ENTRY_BYTES] = {};
    // The byte offsets of the four figures in the entry. Each figure takes 12 bytes, a 32-bit
    // count followed directly by a 64-bit byte total, so the completed bytes start at 52, which is
    // not a multiple of 8; hence the byte-wise Put helpers.
    const std::pair<const Figure*, size_t> at[] = {
        {&c.selected, 36}, {&c.completed, 48}, {&c.failed, 60}, {&c.notAttempted, 72}};
    for (const auto& [figure, offset] : at) {
      Put32(entry + offset, figure->count);
      Put64(entry + offset + 4, figure->bytes);
    }
    const size_t before = LogLines(task).size();
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(PrvTSKLogDtbStatus(task, c.flags, DTB_LOG_SECTION_JOB, entry), SVC_OK) << c.what;
    }
    std::vector<std::pair<std::string, std::string>> lines;
    for (const Line& line : LogLines(task, before)) {
      EXPECT_EQ(Section(line), uint32_t{DTB_LOG_SECTION_JOB}) << c.what;
      lines.emplace_back(line.first, line.second);
    }
    // The whole list is compared, so a missing, additional or misplaced line fails the case.
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

// The size counts the terminator: 4 bytes leave room for three digits, so 123456 becomes "123",
// and the call still reports success. A size of 0, a null entry and a null text are each refused.
TEST_F(TaskLogTest, ACountTextIsCutToItsBuffer) {
  uint8_t entry[DTB_HISTORY_ENTRY_BYTES] = {};
  char text[4] = "xyz";
  EXPECT_EQ(EntTaskGetCountString(entry, 0, 0, 123456, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "123");
  EXPECT_EQ(EntTaskGetCountString(entry, 0, 0, 1, 0, text), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntTaskGetCountString(nullptr, 0, 0, 1, sizeof text, text), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntTaskGetCountString(entry, 0, 0, 1, sizeof text, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(TaskLogTest, TimePeriodsAndTheClosingBlock) {
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  // The first three periods are incomplete: no start, no end, and an end before the start. Only
  // the last is logged, with a length of 1065 - 1000 = 65.
  const struct {
    uint32_t start;
    uint32_t end;
  } kPeriods[] = {{0, 500}, {500, 0}, {500, 400}, {1000, 1065}};
  for (const auto& p : kPeriods) {
    const uint32_t period[2] = {p.start, p.end};
    const size_t before = LogLines(task).size();
    // Kept outside the block so that the log is read and the results are checked after the
    // database lock is released.
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      status =
          PrvTSKLogTimePeriod(task, period, DTB_LOG_SECTION_TIMES, 0x1E0024, 0x1E0026, 0x1E0025);
    }
    const auto lines = LogLines(task, before);
    // A missing end needs no test of its own: in {500, 0} the end is already below the start.
    if (p.start == 0 || p.end < p.start) {
      EXPECT_EQ(status, uint32_t{SVC_NOT_FOUND}) << p.start << " " << p.end;
      EXPECT_TRUE(lines.empty()) << p.start << " " << p.end;
      continue;
    }
    EXPECT_EQ(status, SVC_OK);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].value, p.start);
    EXPECT_EQ(lines[0].first, "Backup started");
    EXPECT_EQ(lines[1].value, p.end - p.start);
    EXPECT_EQ(lines[1].first, "Backup time");
    EXPECT_EQ(lines[2].value, p.end);
    EXPECT_EQ(lines[2].first, "Backup ended");
  }

  // The block ends with the task's status lines: the selected figure is known from the start
  // (flag 0x20), the other counters show when they are not 0.
  const struct {
    const char* what;
    // The start and end of the verify period. {2000, 2030} gives three lines and a blank; {2030,
    // 2000} runs backwards and gives none, yet the closing block as a whole still succeeds.
    uint32_t verify[2];
    // Equal start and end times leave out the "Elapsed time" line, and a result of 0 leaves out
    // the "Result" line. The first block shows the one without the other, the second block the
    // reverse.
    uint32_t start, end, result;
    uint32_t selected, completed, failed;
    std::vector<std::string> texts;
  } kBlocks[] = {
      {"a period, equal times and a result",
       {2000, 2030},
       3000,
       3000,
       1234,
       0,
       0,
       0,
       {"", "Verify started", "Verify time", "Verify ended", "", "Started", "Ended", "Result",
        "Selected"}},
      {"no period and an elapsed run",
       {2030, 2000},
       3000,
       3090,
       0,
       5,
       4,
       1,
       {"", "Started", "Elapsed time", "Ended", "Selected", "Completed", "Failed"}},
  };
  for (const auto& b : kBlocks) {
    const size_t before = LogLines(task).size();
    uint32_t status = 0;
    {
      const PrvTaskGuard lock(task);
      // The figures belong to a live task, so they are saved and then restored under the same hold
      // of its lock.
      const DTB_TASK_FIGURES kept = task->figures;
      task->periods[DTB_TSK_PERIOD_VERIFY][0] = b.verify[0];
      task->periods[DTB_TSK_PERIOD_VERIFY][1] = b.verify[1];
      task->figures.startTime = b.start;
      task->figures.endTime = b.end;
      task->figures.completionCode = b.result;
      task->figures.selectedCount = b.selected;
      task->figures.completedCount = b.completed;
      task->figures.failedCount = b.failed;
      status = PrvTSKFinalizeLog(task);
      task->figures = kept;
    }
    EXPECT_EQ(status, SVC_OK) << b.what;
    std::vector<std::string> texts;
    // Only the first text of each line is collected, so blank lines show up as empty strings in
    // the expected list.
    for (const Line& line : LogLines(task, before)) texts.push_back(line.first);
    EXPECT_EQ(texts, b.texts) << b.what;
    const auto lines = LogLines(task, before);
    // The task's sizes count (flag 0x10) but none were given, so shares are of the counts.
    const std::string none = SizeText(0);
    for (const Line& line : lines) {
      if (line.first == "Result") {
        EXPECT_EQ(line.value, b.result);
        EXPECT_EQ(Section(line), uint32_t{DTB_LOG_SECTION_JOB});
      }
      if (line.first == "Selected") {
        EXPECT_EQ(line.second, std::to_string(b.selected) + " (" + none + ")") << b.what;
      }
      // Only the second block has this line and the "Failed" one, so the texts can be fixed: 4 of
      // 5 selected is 80%, 1 of 5 is 20%.
      if (line.first == "Completed") {
        EXPECT_EQ(line.second, "4 (" + none + ", 80%)") << b.what;
        EXPECT_EQ(Section(line), uint32_t{DTB_LOG_SECTION_JOB});
      }
      if (line.first == "Failed") {
        EXPECT_EQ(line.second, "1 (" + none + ", 20%)") << b.what;
      }
    }
  }
}

// Two tasks each build a device list over the same two drives, one drive to a loader. That makes
// four entries, and the checks tell apart what is cleared per element, per loader and per task.
TEST_F(TaskLogTest, ElementMarksAreClearedForEveryTaskOfTheLoader) {
  const SVC_GUID network = Add(root_, kNetwork, "Network");
  const SVC_GUID machine = Add(network, kMachine, "alpha");
  const SVC_GUID devices = Add(machine, kDevices, "Devices");
  SVC_GUID loaders[2], drives[2];
  for (int i = 0; i < 2; ++i) {
    loaders[i] = Add(devices, kLoader, i == 0 ? "Loader 1" : "Loader 2");
    drives[i] = Add(loaders[i], kTape, i == 0 ? "Drive 1" : "Drive 2");
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // Writes the loader's id into the drive's info words 12 to 15. Without it the entries would
      // have no loader to be sorted by below, or to be found by when marks are cleared for a
      // loader.
      for (uint32_t w = 0; w < 4; ++w)
        EXPECT_EQ(DtbClsUpdateObjectInfo(&engine_, &drives[i], 12 + w, loaders[i].data[w]), SVC_OK);
    }
    MarkRegistered(loaders[i]);
    MarkRegistered(drives[i]);
  }
  const SVC_GUID other = AddJob("Weekly");
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* tasks[2] = {WaitForStart(1), nullptr};
  ASSERT_EQ(RunAsClient(other), SVC_OK);
  // The second job is started only after the first has been seen to start, so each pointer belongs
  // to a known job.
  tasks[1] = WaitForStart(2);
  ASSERT_NE(tasks[0], nullptr);
  ASSERT_NE(tasks[1], nullptr);
  // With the same task in both places, the checks across tasks would prove nothing.
  ASSERT_NE(tasks[0], tasks[1]);

  SVC_TAGGED_LIST lists[2] = {};
  DTBTSK_DEVICE* entries[2][2] = {};  // task, loader
  for (int t = 0; t < 2; ++t) {
    {
      // The task lock is held only while the list is built; the marks below are set and read
      // without the test holding it.
      const PrvTaskGuard lock(tasks[t]);
      EXPECT_EQ(PrvTSKInitDeviceList(tasks[t], &tasks[t]->request, 1, 2, drives, DTB_DEVICE_TAPE,
                                     nullptr, 0, &lists[t]),
                SVC_OK);
    }
    for (SVC_LIST_ITEM* at = lists[t].list.first; at != nullptr; at = at->next) {
      auto* device = reinterpret_cast<DTBTSK_DEVICE*>(at);
      // Entries are placed by their loader and not by their position in the list, so index 0 means
      // "Loader 1" in both tasks.
      entries[t][DtbSameObjectId(device->loader, loaders[0]) ? 0 : 1] = device;
    }
    ASSERT_NE(entries[t][0], nullptr);
    ASSERT_NE(entries[t][1], nullptr);
    for (DTBTSK_DEVICE* device : entries[t]) {
      // 1503 and 1504 stand on either side of the limit: the first is kept, while marking the
      // second is accepted without effect and it reads back as not checked.
      for (uint32_t element : {5u, 1503u, 1504u})
        PrvTSKMarkElementAsChecked(tasks[t], device, element);
    }
  }
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][0], 5), 1u);
    // Element 6 was never marked; it shows that a mark does not spill over to its neighbour.
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][0], 6), 0u);
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][0], 1503), 1u);
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][0], 1504), 0u) << "has no mark";
  }

  // Takes a loader and no task, and must reach the matching entry of both tasks. Only element 5
  // goes: 1503 on the same loader and element 5 on "Loader 2" keep their marks.
  PrvTSKClearElementCheckForAllTasks(&loaders[0], 5);
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][0], 5), 0u) << t;
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][0], 1503), 1u) << t;
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][1], 5), 1u) << "another loader";
  }
  // Clears every mark, but of one entry of one task: the first task's entry for "Loader 2" loses 5
  // and 1503, while the second task's entry for the same loader keeps 1503.
  PrvTSKResetCheckForAllElements(tasks[0], entries[0][1]);
  EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[0], entries[0][1], 5), 0u);
  EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[0], entries[0][1], 1503), 0u);
  EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[1], entries[1][1], 1503), 1u);

  // The lists are locals of this test and not the tasks' own, so they have to be deleted here,
  // each with its task's lock held as when it was built.
  for (int t = 0; t < 2; ++t) {
    const PrvTaskGuard lock(tasks[t]);
    EXPECT_EQ(PrvTSKDeinitDeviceList(tasks[t], &lists[t]), SVC_OK);
  }
}

}  // namespace
