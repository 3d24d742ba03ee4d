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
#include "joblog_records.h"
#include "task_fixture.h"

namespace {

using joblog_records::Line;
using namespace store_fixture;

// The tests here start one or two tasks, call the log writers and the element-check functions on
// them directly, and then look at what was left in the log hive or in the device entries. The log
// tests count the lines present before a call and judge only those added after it. Selections and
// time periods are logged under the database lock, while the closing block and the device lists
// are handled under the task's own lock. Results are read back once that lock has been released.
constexpr uint32_t kFolder = 0x240;
constexpr uint32_t kTape = 0x251;
constexpr uint32_t kNetwork = 0x401;
constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kDevices = 0x405;
constexpr uint32_t kLoader = 0x250;

class TaskLogTest : public task_fixture::TaskTest {
 protected:
  // The lines of the task's log from `from` on.
  std::vector<Line> LogLines(const DTBTASK* task, size_t from = 0) {
    // The whole hive is read and decoded again on each call, so a count taken before a write
    // serves as `from` for the lines that write adds. A `from` at or past the end gives an empty
    // vector instead of an invalid range.
    auto lines = joblog_records::Lines(HiveBytes(job_, task->logNumber));
    return from < lines.size() ? std::vector<Line>(lines.begin() + from, lines.end())
                               : std::vector<Line>{};
  }
  // A line's type word carries two fields: the low 24 bits tell the kind of line, and
  // DTB_LOG_SECTION_MASK picks out the section.
  static uint32_t Type(const Line& line) { return line.type & 0xFFFFFF; }
  static uint32_t Section(const Line& line) { return line.type & DTB_LOG_SECTION_MASK; }
};

// Names are added and selected out of order and in mixed case, so neither creation order nor a
// plain byte comparison gives the expected result. By bytes "Holder" and "Zeta" would precede
// "beta", since ASCII capitals sort below small letters.
TEST_F(TaskLogTest, SelectionLinesAreSortedWithoutRegardToCase) {
  const SVC_GUID zeta = Add(root_, kFolder, "Zeta");
  // It lies inside zeta, so the log has to show an excluded object below an included container.
  const SVC_GUID yak = Add(zeta, kTape, "yak");
  const SVC_GUID beta = Add(root_, kFolder, "beta");
  const SVC_GUID alpha = Add(Add(root_, kFolder, "Holder"), kTape, "Alpha");
  uint64_t view = 0;
  const SVC_HANDLE owner = Client(kFullRights, &view);
  // Bound for the whole test and released on every path, so the catalog can stop.
  struct Bound {
    _tagDTBRQU request{};
    ~Bound() { SUP_IGNORE_STATUS(DtbClsPutRequest(&request)); }
  } bound;
  _tagDTBRQU& job = bound.request;
  ASSERT_EQ(DtbClsGetRequest(owner, view, &job), SVC_OK);
  ASSERT_EQ(Lock(), SVC_OK);
  for (const SVC_GUID& id : {zeta, alpha, beta})
    EXPECT_EQ(DtbClsSelectObject(&job, &id, 0), SVC_OK);
  EXPECT_EQ(DtbClsDeselectObject(&job, &yak), SVC_OK);
  Unlock();

  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  // Whatever the start of the task has logged so far is skipped.
  const size_t before = LogLines(task).size();
  ASSERT_EQ(Lock(), SVC_OK);
  EXPECT_EQ(PrvTSKLogJobSelections(task, &job), SVC_OK);
  std::vector<std::string> paths;
  // This order fixes the indexes used in the expected table: 0 alpha, 1 beta, 2 zeta, 3 yak.
  for (const SVC_GUID& id : {alpha, beta, zeta, yak}) {
    char path[4096] = {};
    EXPECT_EQ(DtbClsGetDisplayPath(&job, &id, 0x401, sizeof path, path), SVC_OK);
    paths.push_back(path);
  }
  Unlock();
  const auto lines = LogLines(task, before);
  EXPECT_EQ(lines.size(), 4u);
  // Case-blind, "beta" comes before "Holder" and "Zeta"; a container's path ends with a
  // backslash, which sorts after the separator of the paths below it.
  const std::vector<std::pair<std::string, std::string>> expected = {{"Include", paths[1] + "\\"},
                                                                     {"Include", paths[0]},
                                                                     {"Exclude", paths[3]},
                                                                     {"Include", paths[2] + "\\"}};
  // Bounded by both sizes, because the count above is only an EXPECT: with a line missing, the
  // ones that are there are still compared and nothing is read past the end.
  for (size_t i = 0; i < lines.size() && i < expected.size(); ++i) {
    EXPECT_EQ(Section(lines[i]), uint32_t{DTB_LOG_SECTION_SELECTIONS}) << i;
    EXPECT_EQ(Type(lines[i]), uint32_t{DTB_LOG_STRING_STRING}) << i;
    EXPECT_EQ(lines[i].first, expected[i].first) << i;
    EXPECT_EQ(lines[i].second, expected[i].second) << i;
  }

  // A point whose object is gone ends the output before any line.
  ASSERT_EQ(Lock(), SVC_OK);
  // Alpha sorts second, after beta, so a writer that resolved and logged one point at a time would
  // leave beta's line behind before it failed. The unchanged count of four shows that this does
  // not happen.
  EXPECT_EQ(DtbClsDeleteObject(&engine_, &alpha, DTB_OPTION_UNCHECKED), SVC_OK);
  EXPECT_NE(PrvTSKLogJobSelections(task, &job), SVC_OK);
  Unlock();
  EXPECT_EQ(LogLines(task, before).size(), 4u);
}

TEST_F(TaskLogTest, TimePeriodsAndTheClosingBlock) {
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  // The first pair has no start, the second no end, and the third ends before it starts; only
  // {1000, 1065} is a complete period.
  const struct {
    uint32_t start;
    uint32_t end;
  } kPeriods[] = {{0, 500}, {500, 0}, {500, 400}, {1000, 1065}};
  for (const auto& p : kPeriods) {
    const uint32_t period[2] = {p.start, p.end};
    const size_t before = LogLines(task).size();
    ASSERT_EQ(Lock(), SVC_OK);
    const uint32_t status =
        PrvTSKLogTimePeriod(task, period, DTB_LOG_SECTION_TIMES, 0x1E0024, 0x1E0026, 0x1E0025);
    // The lock is given up before the checks, since a failing ASSERT returns at once and would
    // otherwise leave the database locked.
    Unlock();
    const auto lines = LogLines(task, before);
    // An end of 0 needs no test of its own: for {500, 0}, 0 < 500 already marks the period as
    // incomplete.
    if (p.start == 0 || p.end < p.start) {
      EXPECT_EQ(status, uint32_t{SVC_NOT_FOUND}) << p.start << " " << p.end;
      EXPECT_TRUE(lines.empty()) << p.start << " " << p.end;
      continue;
    }
    EXPECT_EQ(status, SVC_OK);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].value, p.start);
    EXPECT_EQ(lines[0].first, "Backup started");
    // The middle line carries the duration, 1065 - 1000 = 65, between the start and the end.
    EXPECT_EQ(lines[1].value, p.end - p.start);
    EXPECT_EQ(lines[1].first, "Backup time");
    EXPECT_EQ(lines[2].value, p.end);
    EXPECT_EQ(lines[2].first, "Backup ended");
  }

  // The first block has a valid verify period, so its three lines appear; its start equals its
  // end, so there is no elapsed line, and the result 1234 adds a last one. The second has its
  // verify period reversed, which drops that group, runs for 3090 - 3000 = 90, which adds the
  // elapsed line, and has result 0, which adds none. An empty text stands ahead of each group.
  const struct {
    const char* what;
    uint32_t verify[2];
    uint32_t start, end, result;
    std::vector<std::string> texts;
  } kBlocks[] = {
      {"a period, equal times and a result",
       {2000, 2030},
       3000,
       3000,
       1234,
       {"", "Verify started", "Verify time", "Verify ended", "", "Started", "Ended", "Result"}},
      {"no period and an elapsed run",
       {2030, 2000},
       3000,
       3090,
       0,
       {"", "Started", "Elapsed time", "Ended"}},
  };
  for (const auto& b : kBlocks) {
    const size_t before = LogLines(task).size();
    PrvDtbTaskLock(task, nullptr, 0);
    // The task is still running, so its real figures are saved here and put back before the
    // unlock. The verify period is set afresh by each block.
    const DTB_TASK_FIGURES kept = task->figures;
    task->periods[DTB_TSK_PERIOD_VERIFY][0] = b.verify[0];
    task->periods[DTB_TSK_PERIOD_VERIFY][1] = b.verify[1];
    task->figures.startTime = b.start;
    task->figures.endTime = b.end;
    task->figures.completionCode = b.result;
    const uint32_t status = PrvTSKFinalizeLog(task);
    task->figures = kept;
    PrvDtbTaskUnlock(task, nullptr, 0);
    EXPECT_EQ(status, SVC_OK) << b.what;
    std::vector<std::string> texts;
    for (const Line& line : LogLines(task, before)) texts.push_back(line.first);
    EXPECT_EQ(texts, b.texts) << b.what;
    const auto lines = LogLines(task, before);
    // Only a nonzero result is logged, and then as the last line, so back() is the line to check.
    if (b.result != 0 && !lines.empty()) {
      EXPECT_EQ(lines.back().value, b.result);
      EXPECT_EQ(Section(lines.back()), uint32_t{DTB_LOG_SECTION_JOB});
    }
  }
}

// Both tasks use the same two loaders, and each has its own device entry for each loader. That
// gives four sets of marks, enough to tell clearing by loader from clearing by entry.
TEST_F(TaskLogTest, ElementMarksAreClearedForEveryTaskOfTheLoader) {
  const SVC_GUID network = Add(root_, kNetwork, "Network");
  const SVC_GUID machine = Add(network, kMachine, "alpha");
  const SVC_GUID devices = Add(machine, kDevices, "Devices");
  SVC_GUID loaders[2], drives[2];
  for (int i = 0; i < 2; ++i) {
    loaders[i] = Add(devices, kLoader, i == 0 ? "Loader 1" : "Loader 2");
    drives[i] = Add(loaders[i], kTape, i == 0 ? "Drive 1" : "Drive 2");
    ASSERT_EQ(Lock(), SVC_OK);
    // The loader's id is stored in the drive as four 32-bit words, at indexes 12 to 15.
    for (uint32_t w = 0; w < 4; ++w)
      EXPECT_EQ(DtbClsUpdateObjectInfo(&engine_, &drives[i], 12 + w, loaders[i].data[w]), SVC_OK);
    Unlock();
  }
  const SVC_GUID other = AddJob("Weekly");
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* tasks[2] = {WaitForStart(1), nullptr};
  ASSERT_EQ(RunAsClient(other), SVC_OK);
  tasks[1] = WaitForStart(2);
  ASSERT_NE(tasks[0], nullptr);
  ASSERT_NE(tasks[1], nullptr);
  ASSERT_NE(tasks[0], tasks[1]);

  SVC_TAGGED_LIST lists[2] = {};
  DTBTSK_DEVICE* entries[2][2] = {};  // task, loader
  for (int t = 0; t < 2; ++t) {
    PrvDtbTaskLock(tasks[t], nullptr, 0);
    EXPECT_EQ(PrvTSKInitDeviceList(tasks[t], &tasks[t]->request, 1, 2, drives, DTB_DEVICE_TAPE,
                                   nullptr, 0, &lists[t]),
              SVC_OK);
    PrvDtbTaskUnlock(tasks[t], nullptr, 0);
    for (SVC_LIST_ITEM* at = lists[t].list.first; at != nullptr; at = at->next) {
      // The cast relies on the list item being at the start of DTBTSK_DEVICE. No list order is
      // assumed: entries are placed by their loader, and the ASSERTs below catch a loader that got
      // none.
      auto* device = reinterpret_cast<DTBTSK_DEVICE*>(at);
      entries[t][DtbSameObjectId(device->loader, loaders[0]) ? 0 : 1] = device;
    }
    ASSERT_NE(entries[t][0], nullptr);
    ASSERT_NE(entries[t][1], nullptr);
    for (DTBTSK_DEVICE* device : entries[t]) {
      // 1503 and 1504 lie on either side of the limit: marking 1504 is harmless but leaves no
      // mark, as the checks below show.
      for (uint32_t element : {5u, 1503u, 1504u})
        PrvTSKMarkElementAsChecked(tasks[t], device, element);
    }
  }
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][0], 5), 1u);
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][0], 6), 0u);
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][0], 1503), 1u);
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][0], 1504), 0u) << "has no mark";
  }

  // Clearing goes by loader and element: element 5 is cleared in both tasks' entries for loader 1,
  // while element 1503 there and element 5 of loader 2 stay marked.
  PrvTSKClearElementCheckForAllTasks(&loaders[0], 5);
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][0], 5), 0u) << t;
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][0], 1503), 1u) << t;
    EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[t], entries[t][1], 5), 1u) << "another loader";
  }
  // A reset covers all elements but only one entry of one task, so the other task's entry for the
  // same loader keeps its mark.
  PrvTSKResetCheckForAllElements(tasks[0], entries[0][1]);
  EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[0], entries[0][1], 5), 0u);
  EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[0], entries[0][1], 1503), 0u);
  EXPECT_EQ(PrvTSKHasElementBeenChecked(tasks[1], entries[1][1], 1503), 1u);

  for (int t = 0; t < 2; ++t) {
    PrvDtbTaskLock(tasks[t], nullptr, 0);
    EXPECT_EQ(PrvTSKDeinitDeviceList(tasks[t], &lists[t]), SVC_OK);
    PrvDtbTaskUnlock(tasks[t], nullptr, 0);
  }
}

}  // namespace
