// The task class's status page and columns against the catalog service, from task status
// records and object records the test sets: the refresh interval, the counter lines, the
// sections of hosts and devices, the next-run and state columns, and catalog texts escaped in
// markup.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "datetime_int.h"
#include "dtb/column.h"
#include "dtb/crypto.h"
#include "dtb/tables.h"
#include "dtb/texts.h"
#include "qword_int.h"
#include "sup/datetime.h"
#include "sup/format.h"
#include "sup/util.h"
#include "taskrender_fixture.h"
#include "thread_int.h"

namespace {

using namespace taskrender;

// Renders the status page and the list columns of a task or job and compares them with texts put
// together here. A test sets object records with Object and, where needed, fills a TaskRecord and
// hands it over with Status; then Render or Column returns the text, the status and the refresh
// interval. Expected texts use the same message catalog and formatters as the client, so the tests
// are about which lines appear, in what order and with which figures. The parameterized cases walk
// through limits such as a week ahead or the edge of an error range.
constexpr uint32_t kTask = 10;
constexpr uint32_t kTaskClass = 0x211;
// Entries as a backup job's runner writes them; the task alone shows none of them.
constexpr uint32_t kJob = 11;
// Kinds of action entries. An entry of counts or bytes names no object of its own; it follows the
// host or medium entry it belongs to, so the order of the Action calls matters.
constexpr uint32_t kHostKind = 0xC0000002;
constexpr uint32_t kDeviceKind = 0xC0000003;
constexpr uint32_t kStreamKind = 0xC0000005;
constexpr uint32_t kCountsKind = 0xC0000000;
constexpr uint32_t kBytesKind = 0xC0000001;
constexpr uint32_t kRunning = 2;
constexpr uint32_t kEnded = 4;
// A host in this state has its counters under the ordinary labels; compare state 63 in the test of
// a host still counting.
constexpr uint32_t kHostDone = 100;
constexpr uint32_t DEVICE_FLAG_SEEN = 0x4;  // the device reported its action itself

// The helpers from here on make expected fragments with the library's own formatters, so a change
// of wording or format does not break the page comparisons.
std::string Size(uint64_t bytes) {
  char text[64] = {};
  const SVC_QWORD q = qword::Make(bytes);
  EXPECT_EQ(SvcGetSizeStringFromQword(&q, sizeof text, text), SVC_OK);
  return text;
}
std::string Date(uint32_t time) {
  char text[128] = {};
  EXPECT_EQ(SvcGetDateTimeString(time, DATETIME_SHORT, sizeof text, text), SVC_OK);
  return text;
}
std::string Elapsed(uint32_t seconds) {
  char text[128] = {};
  EXPECT_EQ(SvcGetElapsedTimeString(seconds, sizeof text, text), SVC_OK);
  return text;
}
std::string HostState(uint32_t state) {
  char text[128] = {};
  EXPECT_EQ(EntGetHostStatusString(state, sizeof text, text), SVC_OK);
  return text;
}
// The message followed by the code in brackets, with the line end included, since the pages are
// joined from whole lines.
std::string ErrorLine(uint32_t code) {
  return T(0x035A) + ": " + SvcGetErrorMessage(code) + " (" + std::to_string(code) + ")\n";
}

class TaskRenderTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    // A fatal failure in the base's SetUp returns from that function alone, so it has to be asked
    // for here before the fixture is used.
    if (HasFatalFailure()) return;
    Object(kTask, kTaskClass, "Nightly");
    Object(kJob, 0x340, "Weekly");
  }

  // A host entry with its counts and byte totals.
  static void Host(TaskRecord& task, uint32_t host, uint32_t state, uint32_t selected,
                   uint32_t completed) {
    // The second word is the host's state and the third its error, zero for none. In a device
    // entry the second word is the error and the third holds flags.
    task.Action(kHostKind, Id(host), {0, state, 0});
    task.Action(kCountsKind, {selected, completed, 0, 0});
    // With zero byte totals the page shows bare counts without sizes, and the percentage comes
    // from the counts: 4 selected and 2 completed give "2 (50%)".
    task.Action(kBytesKind, {0, 0, 0, 0});
  }

  std::string ActionText(uint32_t device) {
    char text[256] = {};
    const SVC_GUID id = Id(device);
    EXPECT_EQ(EntGetActionString(view_, 0, &id, sizeof text, text), SVC_OK);
    return text;
  }

  // The head of a page whose record has a state but no start, end or counter entries: title, state
  // line and a blank line.
  std::string RunningHead() {
    return T(0x030B) + "\n" + T(0x035B) + ": " + TaskState(kRunning) + "\n\n";
  }
};

struct RefreshCase {
  const char* name;
  uint32_t hosts;
  uint32_t streams;
  uint32_t options;
  // False leaves the task without a status record, so the page is made from the object record
  // alone.
  bool record;
  uint32_t refresh;
};

class TaskRefresh : public TaskRenderTest, public ::testing::WithParamInterface<RefreshCase> {};

// The interval is one second, plus one for each host or stream entry, plus two in detail mode,
// held at ten seconds. Two hosts and three streams give 1 + 5 = 6 seconds; twenty hosts would give
// 21 and are cut to 10.
TEST_P(TaskRefresh, OneSecondPerHostOrStreamAndTwoMoreInDetailModeFromOneToTenSeconds) {
  const RefreshCase& c = GetParam();
  TaskRecord task;
  task.Header(kEnded, 0, kTaskClass);
  task.Entry(DTB_TSK_START, 1000);
  task.Entry(DTB_TSK_END, 2000);
  for (uint32_t i = 0; i < c.hosts; ++i) {
    Object(100 + i, 0x403, "host" + std::to_string(i));
    task.Action(kHostKind, Id(100 + i), {0, kHostDone, 0});
  }
  // The entries are counted, not the hosts they name: these share one id and still add a second
  // each. They count outside detail mode too, where the page does not show them.
  for (uint32_t i = 0; i < c.streams; ++i) task.Action(kStreamKind, Id(100), {});
  if (c.record) Status(kTask, task);
  const Page page = Render(kTask, STREAM_TYPE_LIST, c.options);
  EXPECT_EQ(page.status, SVC_OK);
  EXPECT_EQ(page.refresh, c.refresh);
  EXPECT_NE(page.text.find(T(0x030B)), std::string::npos) << page.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskRefresh,
                         ::testing::Values(RefreshCase{"TwentyHostsClamped", 20, 0, 0, true, 10000},
                                           RefreshCase{"FinishedWithoutEntries", 0, 0, 0, true,
                                                       1000},
                                           RefreshCase{"FinishedWithoutEntriesInDetail", 0, 0,
                                                       DTB_TSK_DETAIL, true, 3000},
                                           RefreshCase{"HostsAndStreamsCount", 2, 3, 0, true, 6000},
                                           RefreshCase{"NoRecordAtAll", 0, 0, 0, false, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskRenderTest,
       TotalsAndSizesTakeTheCompletedPercentageFromTheCountsWhenNoBytesWereSelected) {
  TaskRecord task;
  // Flags 0x30 declare both the counts and the sizes as known, yet no entry gives the selected
  // bytes. The percentage therefore falls back to the counts, 5 of 10, rather than dividing by a
  // size of zero.
  task.Header(kEnded, 0x30, kTaskClass);
  task.Entry(DTB_TSK_START, 100000);
  task.Entry(DTB_TSK_END, 100090);
  task.Entry(DTB_TSK_ENTRY_FLAGS, 0x30);
  task.Entry(DTB_TSK_SELECTED, 10);
  task.Entry(DTB_TSK_COMPLETED, 5);
  task.Entry64(DTB_TSK_COMPLETED_BYTES, 4 << 20);
  Status(kTask, task);
  const Page page = Render(kTask, STREAM_TYPE_LIST);
  // The totals line never has a percentage; the completed one has the counts' 50%.
  const std::string expected = T(0x030B) + "\n" + T(0x035B) + ": " + TaskState(kEnded) + "\n" +
                               T(0x030D) + ": " + Date(100000) + "\n" + T(0x030F) + ": " +
                               Elapsed(90) + "\n" + T(0x030E) + ": " + Date(100090) + "\n" +
                               T(0x031B) + ": 10 (" + Size(0) + ")\n" + T(0x031C) + ": 5 (" +
                               Size(4 << 20) + ", 50%)\n\n";
  EXPECT_EQ(page.text, Crlf(expected));
}

TEST_F(TaskRenderTest, WithoutAStatusRecordTheFiguresComeFromTheObjectRecordWithoutSizes) {
  _tagDTBOBJECT& job = Object(kTask, kTaskClass, "Nightly");
  // Words of the object record that stand in for the status record: 0 state, 1 start, 2 end, 3
  // flags, 4 selected, 5 completed and 13 the completion code. The run lasts 5060 - 5000 = 60
  // seconds, and 2 of 8 make 25%.
  job.otherInfo[0] = kEnded;
  job.otherInfo[1] = 5000;
  job.otherInfo[2] = 5060;
  job.otherInfo[3] = 0x30;
  job.otherInfo[4] = 8;
  job.otherInfo[5] = 2;
  job.otherInfo[13] = 66;
  const Page page = Render(kTask, STREAM_TYPE_LIST);
  char error[256] = {};
  // In Txtsnprintf %e takes an unsigned error code and gives its text; it is not the
  // floating-point conversion of printf.
  Txtsnprintf(error, sizeof error, "%e", 66u);
  const std::string expected =
      T(0x030B) + "\n" + T(0x035B) + ": " + TaskState(kEnded) + "\n" + T(0x030D) + ": " +
      Date(5000) + "\n" + T(0x030F) + ": " + Elapsed(60) + "\n" + T(0x030E) + ": " + Date(5060) +
      "\n" + T(0x02FB) + ": " + error + "\n" + T(0x031B) + ": 8\n" + T(0x031C) + ": 2 (25%)\n\n";
  EXPECT_EQ(page.text, Crlf(expected));
  EXPECT_EQ(page.refresh, 1000u);
}

// A section title is written when the kind of entry changes, not once per page. The device ends
// the first host section, so beta needs the title again, while the second beta entry directly
// after the first gets none.
TEST_F(TaskRenderTest, ADeviceBetweenTwoHostsClosesTheHostSectionAndASecondOneFollowsIt) {
  Object(20, 0x403, "alpha");
  Object(21, 0x403, "beta");
  Object(30, 0x251, "tape0");
  TaskRecord task;
  task.Header(kRunning, 0, 0x340);
  Host(task, 20, kHostDone, 4, 2);
  task.Action(kDeviceKind, Id(30), {0, 0, DEVICE_FLAG_SEEN});
  // Zero counts leave both counter lines out, so beta shows its name and state alone.
  Host(task, 21, kHostDone, 0, 0);
  Host(task, 21, kHostDone, 0, 0);
  Status(kJob, task);
  const Page page = Render(kJob, STREAM_TYPE_LIST);
  const std::string host = T(0x0301) + "\n";
  const std::string expected =
      RunningHead() + host + T(0x0354) + ": alpha\n" + T(0x035B) + ": " + HostState(kHostDone) +
      "\n" + T(0x031B) + ": 4\n" + T(0x031C) + ": 2 (50%)\n\n" + T(0x02FF) + "\n" + T(0x0358) +
      ": tape0\n" + T(0x035B) + ": " + ActionText(30) + "\n\n" + host + T(0x0354) + ": beta\n" +
      T(0x035B) + ": " + HostState(kHostDone) + "\n" + T(0x0354) + ": beta\n" + T(0x035B) + ": " +
      HostState(kHostDone) + "\n\n";
  EXPECT_EQ(page.text, Crlf(expected));
  // Three host entries and the basic second; the device adds nothing to the interval.
  EXPECT_EQ(page.refresh, 4000u);
}

TEST_F(TaskRenderTest,
       AHostStillCountingLabelsItsFirstTwoCountersAsCountingAndAnErrorReplacesItsState) {
  Object(20, 0x403, "alpha");
  Object(21, 0x403, "beta");
  TaskRecord task;
  task.Header(kRunning, 0, 0x340);
  // State 63 swaps the labels of both counters. The percentage is cut, not rounded up: 3 of 9
  // gives 33.
  Host(task, 20, 63, 9, 3);
  // The error in the third word takes the place of the state line, although the state is set as
  // well.
  task.Action(kHostKind, Id(21), {0, kHostDone, 1001});
  Status(kJob, task);
  const Page page = Render(kJob, STREAM_TYPE_LIST);
  const std::string expected = RunningHead() + T(0x0301) + "\n" + T(0x0354) + ": alpha\n" +
                               T(0x035B) + ": " + HostState(63) + "\n" + T(0x037F) + ": 9\n" +
                               T(0x037E) + ": 3 (33%)\n" + T(0x0354) + ": beta\n" +
                               ErrorLine(1001) + "\n";
  EXPECT_EQ(page.text, Crlf(expected));
}

struct DeviceErrorCase {
  uint32_t error;
  // Whether the action line is expected below the error line.
  bool actionLine;
};

class DeviceError : public TaskRenderTest, public ::testing::WithParamInterface<DeviceErrorCase> {};

// The cases pin the lower edge exactly: 4071 hides the action line and 4072 keeps it. At the upper
// end 4199 still keeps it and 5000 does not.
TEST_P(DeviceError, AnErrorOfTheDeviceRangeKeepsTheActionLineAndAnyOtherHidesIt) {
  const DeviceErrorCase& c = GetParam();
  Object(30, 0x251, "tape0");
  TaskRecord task;
  task.Header(kRunning, 0, 0x340);
  task.Action(kDeviceKind, Id(30), {0, c.error, DEVICE_FLAG_SEEN});
  Status(kJob, task);
  const Page page = Render(kJob, STREAM_TYPE_LIST);
  std::string expected =
      RunningHead() + T(0x02FF) + "\n" + T(0x0358) + ": tape0\n" + ErrorLine(c.error);
  if (c.actionLine) expected += T(0x035B) + ": " + ActionText(30) + "\n";
  // The extra line end is the blank line that closes the device section.
  EXPECT_EQ(page.text, Crlf(expected + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceError,
                         ::testing::Values(DeviceErrorCase{4100, true}, DeviceErrorCase{4072, true},
                                           DeviceErrorCase{4199, true},
                                           DeviceErrorCase{4071, false},
                                           DeviceErrorCase{5000, false}));

TEST_F(TaskRenderTest,
       ADeviceBusyWithAnActionItDidNotReportShowsTheBusyErrorAndOnHoldOnlyItsState) {
  _tagDTBOBJECT& drive = Object(30, 0x251, "tape0");
  // A drive with a non-zero word 18 is busy. Its entry lacks DEVICE_FLAG_SEEN, so the page shows
  // error 4000 and no action line.
  drive.otherInfo[18] = 7;
  Object(31, 0x251, "tape1");
  TaskRecord task;
  task.Header(kRunning, 0, 0x340);
  task.Action(kDeviceKind, Id(30), {0, 0, 0});
  // Flag 0x800000 puts the device on hold and wins over the error: 4100 alone would give an error
  // line and an action line, but here the single on-hold text remains.
  task.Action(kDeviceKind, Id(31), {0, 4100, 0x800000});
  Status(kJob, task);
  const Page page = Render(kJob, STREAM_TYPE_LIST);
  const std::string expected = RunningHead() + T(0x02FF) + "\n" + T(0x0358) + ": tape0\n" +
                               ErrorLine(4000) + T(0x0358) + ": tape1\n" + T(0x035B) + ": " +
                               T(0x0359) + "\n\n";
  EXPECT_EQ(page.text, Crlf(expected));
}

TEST_F(TaskRenderTest, AFailingReadOfTheStatusRecordLeavesTheBodyEmptyButTheRefreshSet) {
  // A read that fails is not the same as a missing record: there is no fallback to the object
  // record, the body stays empty, and the page still gets the default interval so that it is
  // fetched again.
  Failing(kTask, DTB_TSK_PROPERTY_STATUS, 1001);
  const Page page = Render(kTask, STREAM_TYPE_LIST);
  EXPECT_EQ(page.text, "");
  EXPECT_EQ(page.refresh, uint32_t{DTB_RENDER_REFRESH_MS});
}

TEST_F(TaskRenderTest, NamesFromTheCatalogAreEscapedInTheHtmlPage) {
  Object(20, 0x403, "<script>x");
  Object(30, 0x251, "</td>");
  TaskRecord task;
  task.Header(kRunning, 0, 0x340);
  Host(task, 20, kHostDone, 0, 0);
  task.Action(kDeviceKind, Id(30), {0, 0, DEVICE_FLAG_SEEN});
  Status(kJob, task);
  const Page page = Render(kJob, STREAM_TYPE_HTML_FRAGMENT);
  EXPECT_NE(page.text.find("&lt;script&gt;x"), std::string::npos) << page.text;
  EXPECT_NE(page.text.find("&lt;/td&gt;"), std::string::npos) << page.text;
  // Finding the escaped name does not rule out a raw copy elsewhere on the page, so the raw form
  // is looked for as well.
  EXPECT_EQ(page.text.find("<script>"), std::string::npos) << page.text;
}

TEST_F(TaskRenderTest,
       InDetailModeAMediumShowsItsPathLabelDescriptionEncryptionAndNeverItsPassphrase) {
  Object(60, OBJ_MEDIA, "Tape 7");
  std::vector<uint8_t> information(DTB_MEDIA_INFO_BYTES);
  // Copied without its terminator; the zero-filled vector supplies it. The same goes for the texts
  // below.
  std::memcpy(information.data() + 68, "Weekly-01", 9);
  Property(60, DTB_PRP_MEDIA_INFO, information);
  std::vector<uint8_t> control(2880);
  std::memcpy(control.data() + 1064, "Offsite", 7);
  // The mode word sits directly before the passphrase, and the page has to show the mode's name
  // and stop there.
  bytes::PutU32(control.data() + 1196, 2);
  std::memcpy(control.data() + 1200, "s3cret-phrase", 13);
  Property(60, 0x10111, control);
  TaskRecord task;
  task.Header(kRunning, 0, 0x340);
  task.Action(0xC0000004, Id(60), {});
  // Following the medium entry, these counts belong to the medium and appear at the end of its
  // section.
  task.Action(kCountsKind, {3, 3, 0, 0});
  task.Action(kBytesKind, {0, 0, 0, 0});
  Status(kJob, task);
  const Page page = Render(kJob, STREAM_TYPE_LIST, DTB_TSK_DETAIL);
  char mode[128] = {};
  ASSERT_EQ(EntCrsMapCrsDataModeToName(2, sizeof mode, mode), SVC_OK);
  const std::string expected = RunningHead() + T(0x0300) + "\n" + T(0x0355) + ": /Tasks/Tape 7\n" +
                               T(0x020F) + ": Weekly-01\n" + T(0x0233) + ": Offsite\n" + T(0x02E0) +
                               ": " + mode + "\n" + T(0x031B) + ": 3\n" + T(0x031C) +
                               ": 3 (100%)\n\n";
  EXPECT_EQ(page.text, Crlf(expected));
  // Checked apart from the page comparison, so that the rule still holds if the expected page is
  // ever changed.
  EXPECT_EQ(page.text.find("s3cret"), std::string::npos);
  // One second and two for detail mode; a medium entry does not lengthen the interval.
  EXPECT_EQ(page.refresh, 3000u);
}

TEST_F(TaskRenderTest, AStreamEntryShowsItsHostObjectAndAmountOnlyInDetailMode) {
  Object(20, 0x403, "alpha");
  Object(70, 0x601, "C:", Id(20));
  TaskRecord task;
  task.Header(kRunning, 0, 0x340);
  // The words carry the count 12 and the amount of 2048 bytes, and the list behind them names the
  // object being streamed.
  task.Action(kStreamKind, Id(20), {0, 12, 2048}, {{1, Id(70)}});
  Status(kJob, task);
  // Outside detail mode the entry leaves no trace in the text, not even a section title.
  EXPECT_EQ(Render(kJob, STREAM_TYPE_LIST).text, Crlf(RunningHead()));
  const Page page = Render(kJob, STREAM_TYPE_LIST, DTB_TSK_DETAIL);
  char amount[128] = {};
  // The catalog message is itself the format, so the arguments have to match it in order and type:
  // first the size text, then an unsigned long.
  Txtsnprintf(amount, sizeof amount, T(0x0360).c_str(), Size(2048).c_str(), 12ul);
  const std::string expected = RunningHead() + T(0x0351) + ": /Tasks/alpha\n" + T(0x0352) +
                               ": /C:\n" + T(0x0353) + ": " + amount + "\n";
  EXPECT_EQ(page.text, Crlf(expected));
  EXPECT_EQ(page.refresh, 4000u);
}

// ---- Columns ----

struct NextRunCase {
  const char* name;
  // Goes to word 14 of the job: 0 gives no next run, 1 a scheduled one and 2 one that is held,
  // whatever the time says.
  uint32_t queue;
  int64_t ahead;  // seconds from now
  // Selects how the test builds the expected text; "none" matches no branch and leaves it empty.
  const char* kind;
  uint32_t refresh;
};

// The clock hook is a plain function without a context argument, so its time has to be a global;
// being atomic, it can be read from other threads.
std::atomic<uint32_t> gNow{0};
uint32_t FixedClock(uint32_t* time) {
  *time = gNow.load();
  return SVC_OK;
}

class NextRun : public TaskRenderTest, public ::testing::WithParamInterface<NextRunCase> {
 protected:
  void SetUp() override {
    TaskRenderTest::SetUp();
    // A fixed time makes the edge of a week exact to the second; a week later still fits well into
    // 32 bits.
    gNow = 1800000000;
    PrvSetKernelLocalClock(FixedClock);
    ASSERT_EQ(SvcSetTime(0), SVC_OK);
  }
  void TearDown() override {
    // Removed before the base fixture goes down, so that the fixed time does not outlast this
    // test.
    PrvSetKernelLocalClock(nullptr);
    TaskRenderTest::TearDown();
  }
};

// The limit is 7 * 86400 = 604800 seconds. One second less is a countdown refreshed every second;
// exactly a week is a date refreshed every 15 seconds. A time that is due or past gives the "now"
// text.
TEST_P(NextRun, AWeekAheadOrMoreIsADateRefreshedEveryFifteenSecondsLessACountdownEverySecond) {
  const NextRunCase& c = GetParam();
  _tagDTBOBJECT& job = Object(kTask, kTaskClass, "Nightly");
  job.otherInfo[14] = c.queue;
  // The sum is made in 64 bits, so a negative distance such as -30 gives a time just before now.
  const uint32_t next = static_cast<uint32_t>(gNow.load() + c.ahead);
  job.otherInfo[15] = next;
  const Cell cell = Column(kTask, 0x10009);
  ASSERT_EQ(cell.status, SVC_OK);
  std::string expected;
  const std::string kind = c.kind;
  if (kind == "held") expected = T(0x0200);
  if (kind == "now") expected = T(0x0201);
  if (kind == "countdown") expected = Elapsed(static_cast<uint32_t>(c.ahead));
  if (kind == "date") {
    char text[128] = {};
    Txtsnprintf(text, sizeof text, "%1m", next);
    expected = text;
  }
  EXPECT_EQ(cell.text, expected);
  EXPECT_EQ(cell.refresh, c.refresh);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextRun,
    ::testing::Values(NextRunCase{"None", 0, 3600, "none", DTB_COLUMN_REFRESH_NONE},
                      NextRunCase{"Held", 2, 3600, "held", DTB_COLUMN_REFRESH_NONE},
                      NextRunCase{"JustUnderAWeek", 1, 604799, "countdown", 1000},
                      NextRunCase{"AWeek", 1, 604800, "date", 15000},
                      NextRunCase{"InThePast", 1, -30, "now", 1000},
                      NextRunCase{"Now", 1, 0, "now", 1000}),
    [](const auto& info) { return std::string(info.param.name); });

struct StateCase {
  const char* name;
  uint32_t state;
  uint32_t completion;
  // Bit 1 asks for plain text; without it the column may return markup.
  uint32_t options;
  const char* kind;
  uint32_t refresh;
};

class StateColumn : public TaskRenderTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateColumn, AnEndedRunThatFailedIsBoldRedUnlessPlainTextIsAsked) {
  const StateCase& c = GetParam();
  _tagDTBOBJECT& job = Object(kTask, kTaskClass, "Nightly");
  job.otherInfo[0] = c.state;
  job.otherInfo[13] = c.completion;
  const Cell cell = Column(kTask, 3, c.options);
  ASSERT_EQ(cell.status, SVC_OK);
  const std::string kind = c.kind;
  std::string expected;
  if (kind == "state") expected = TaskState(c.state);
  // Code 66 has its own message; the other failure tested, 1001, gets the general text for failed
  // runs.
  if (kind == "cancelled") expected = SvcGetMessagePtr(SvcMessageId(MSG_GROUP_ERROR, 66));
  if (kind == "failed") expected = T(0x03AF);
  if ((c.options & 1) == 0 && (kind == "cancelled" || kind == "failed"))
    expected = "<b><font color=#FF0000>" + expected + "</font></b>";
  EXPECT_EQ(cell.text, expected);
  // A running task is refreshed every 2.5 seconds and an ended one every 5; without a run there is
  // no refresh.
  EXPECT_EQ(cell.refresh, c.refresh);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateColumn,
    ::testing::Values(StateCase{"NoRun", 0, 0, 0, "none", DTB_COLUMN_REFRESH_NONE},
                      StateCase{"Running", kRunning, 0, 0, "state", 2500},
                      StateCase{"EndedWell", kEnded, 0, 0, "state", 5000},
                      StateCase{"CancelledPlain", kEnded, 66, 1, "cancelled", 5000},
                      StateCase{"CancelledMarkup", kEnded, 66, 0, "cancelled", 5000},
                      StateCase{"FailedPlain", kEnded, 1001, 1, "failed", 5000},
                      StateCase{"FailedMarkup", kEnded, 1001, 0, "failed", 5000}),
    [](const auto& info) { return std::string(info.param.name); });

struct CounterCase {
  uint32_t column;
  // The index in otherInfo that gets the value 42; the other counters stay zero.
  uint32_t word;
  uint32_t flags;
  const char* text;
};

class CounterColumn : public TaskRenderTest, public ::testing::WithParamInterface<CounterCase> {};

// Columns 0x10003 and 0x10007 need flag 0x20 and stay empty without it. The last case sets word 4
// and asks for column 0x10004, which reads word 5, so a zero counter shows as an empty cell and
// not as "0".
TEST_P(CounterColumn, CountsShowWhenNotZeroAndTheSelectedOnesOnlyOnceTheTotalsAreKnown) {
  const CounterCase& c = GetParam();
  _tagDTBOBJECT& job = Object(kTask, kTaskClass, "Nightly");
  job.otherInfo[0] = kRunning;
  job.otherInfo[3] = c.flags;
  job.otherInfo[c.word] = 42;
  const Cell cell = Column(kTask, c.column);
  ASSERT_EQ(cell.status, SVC_OK);
  EXPECT_EQ(cell.text, c.text);
  EXPECT_EQ(cell.refresh, 2500u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CounterColumn,
    ::testing::Values(CounterCase{0x10003, 4, 0x20, "42"}, CounterCase{0x10003, 4, 0, ""},
                      CounterCase{0x10004, 5, 0, "42"}, CounterCase{0x10005, 7, 0, "42"},
                      CounterCase{0x10006, 6, 0, "42"}, CounterCase{0x10008, 8, 0, "42"},
                      CounterCase{0x10007, 20, 0x20, "42%"}, CounterCase{0x10007, 20, 0, ""},
                      CounterCase{0x10004, 4, 0, ""}));

TEST_F(TaskRenderTest, NamesAndCopySetTextsAreEscapedInMarkupColumnsAndKeptInPlainOnes) {
  Object(40, OBJ_USER, "<script>x");
  _tagDTBOBJECT& job = Object(kTask, kTaskClass, "Nightly");
  // An object id is stored as four words, at 9 to 12 and again at 16 to 19; columns 0x10002 and
  // 0x1000A turn them into the user's name.
  for (uint32_t i = 0; i < 4; ++i) {
    job.otherInfo[9 + i] = Id(40).data[i];
    job.otherInfo[16 + i] = Id(40).data[i];
  }
  std::vector<uint8_t> copySet(1568);
  // Columns 0x1000D and 0x10010 show the texts at 272 and 1312. Nothing is set for 0x1000E, whose
  // cell has to be empty and still succeed.
  std::memcpy(copySet.data() + 272, "</td>", 5);
  std::memcpy(copySet.data() + 1312, "fourth", 6);
  Property(kTask, 0x20010880, copySet);
  const struct {
    uint32_t column;
    uint32_t options;
    std::string text;
  } kCases[] = {
      {0x10002, 0, "&lt;script&gt;x"}, {0x10002, 1, "<script>x"}, {0x1000A, 0, "&lt;script&gt;x"},
      {0x1000D, 0, "&lt;/td&gt;"},     {0x1000D, 1, "</td>"},     {0x1000E, 0, ""},
      {0x10010, 0, "fourth"},          {0x10011, 0, T(0x00F3)},
  };
  for (const auto& c : kCases) {
    const Cell cell = Column(kTask, c.column, c.options);
    EXPECT_EQ(cell.status, SVC_OK) << std::hex << c.column;
    EXPECT_EQ(cell.text, c.text) << std::hex << c.column << " " << c.options;
  }
}

TEST_F(TaskRenderTest, ACopySetColumnWhoseRecordCannotBeReadFailsWithTheRead) {
  // No copy set property has been stored yet, so this is the missing record; the second read fails
  // with an error of its own, which must come back unchanged.
  EXPECT_EQ(Column(kTask, 0x1000D).status, SVC_NOT_FOUND);
  Failing(kTask, 0x20010880, 1001);
  EXPECT_EQ(Column(kTask, 0x10011).status, 1001u);
}

TEST_F(TaskRenderTest, GeneralColumnsMapToTheTasksPreferredOnesAndOthersGoToTheRoot) {
  _tagDTBOBJECT& job = Object(kTask, kTaskClass, "Nightly");
  job.otherInfo[0] = kRunning;
  // The general column is answered by the task's column 3, with that column's title in front;
  // column 2, asked directly, gives the object's name.
  const Cell status = Column(kTask, 0xFF00F0);
  const char* title = nullptr;
  ASSERT_EQ(EntGetColumnName(3, &title), SVC_OK);
  EXPECT_EQ(status.text, std::string(title) + ": " + TaskState(kRunning));
  EXPECT_EQ(Column(kTask, 2).text, "Nightly");
}

TEST_F(TaskRenderTest, TheTaskColumnsFollowTheRootsInTheirOrderWithTheirWidths) {
  DTB_COLUMNS list{};
  ASSERT_EQ(EntGetClassColumns(kTaskClass, 7, &list), SVC_OK);
  DTB_COLUMNS root{};
  ASSERT_EQ(EntGetClassColumns(OBJ_PUR_ROOT, 7, &root), SVC_OK);
  const uint32_t kIds[] = {3,       0x10001, 0x10002, 0x1000C, 0x10008, 0x10007,
                           0x10003, 0x10004, 0x10005, 0x10006, 0x1000B, 0x10009,
                           0x1000A, 0x10011, 0x1000D, 0x1000F, 0x1000E, 0x10010};
  const uint32_t kWidths[] = {100, 75, 100, 50,  50, 50,  50,  50,  50,
                              50,  50, 75,  100, 0,  100, 100, 100, 100};
  // An ASSERT, because the loops below index the list by these counts.
  ASSERT_EQ(list.count, root.count + std::size(kIds));
  for (uint32_t i = 0; i < root.count; ++i) EXPECT_EQ(list.ids[i], root.ids[i]);
  for (uint32_t i = 0; i < std::size(kIds); ++i) {
    // Ids, widths and words are parallel arrays, with the root's columns first, so each of the
    // task's own is found at root.count + i.
    EXPECT_EQ(list.ids[root.count + i], kIds[i]) << i;
    EXPECT_EQ(list.widths[root.count + i], kWidths[i]) << i;
    EXPECT_EQ(list.words[root.count + i], kIds[i] == 0x10008 ? 0u : 1u) << i;
  }
}

TEST(PassTypeText, EachPassHasItsTextAndAnyOtherIsEmpty) {
  const struct {
    uint32_t pass;
    uint32_t message;
  } kCases[] = {{1, 0x0336}, {2, 0x0337}, {3, 0x0334}, {4, 0x0335}, {0, 0}, {5, 0}};
  for (const auto& c : kCases) {
    // Prefilled, so that an unknown pass has to clear the buffer and not merely succeed.
    char text[64] = "left";
    ASSERT_EQ(EntGetBVRPassTypeString(c.pass, sizeof text, text), SVC_OK);
    EXPECT_EQ(std::string(text), c.message == 0 ? "" : T(c.message)) << c.pass;
  }
  char text[4];
  // A buffer without room even for the terminator is an error, unlike an unknown pass.
  EXPECT_EQ(EntGetBVRPassTypeString(1, 0, text), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntGetBVRPassTypeString(1, 4, nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
