// The job families' lines on a job's status page against the catalog service, from task
// status records the test sets: copy sections, test results before the generic device section,
// the members of a job of jobs, media job actions, backup, verify and restore passes, and
// catalog names escaped in markup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dtb/class.h"
#include "dtb/crypto.h"
#include "dtb/tables.h"
#include "dtb/texts.h"
#include "taskrender_fixture.h"

namespace {

using namespace taskrender;

// The job under test is object 10 throughout. Devices, media and member jobs take numbers from 30
// up, so none of them overwrites the job's own object.
constexpr uint32_t kJob = 10;
// The same state number goes into a record's header and into TaskState for the expected text, so
// the tests hold no state wording of their own.
constexpr uint32_t kEnded = 4;
constexpr uint32_t kRunning = 2;
constexpr uint32_t kSeen = 0x4;  // a device entry whose device reported its action itself

// An unknown class fails the test here and yields an empty string, so the null descriptor is never
// dereferenced and the comparison that follows still runs.
std::string ClassName(uint32_t classId) {
  _tagDTBCLS* descriptor = EntGetClassEx(classId);
  EXPECT_NE(descriptor, nullptr);
  return descriptor != nullptr ? SvcGetMessagePtr(descriptor->nameTextId) : "";
}

class JobRenderTest : public RenderTest {
 protected:
  // A job of the class with an ended run holding the entries.
  TaskRecord Job(uint32_t classId, const std::string& name = "Weekly") {
    // Only the object is written here. The record comes back unsaved, so a test appends its
    // entries first and then hands it to Status, because entries added after that call would stay
    // in the local copy.
    Object(kJob, classId, name);
    TaskRecord task;
    task.Header(kEnded, 0, classId);
    return task;
  }
  // The expected texts are built with bare line feeds, and Crlf is applied once to the finished
  // string. A piece that already went through Crlf must not be joined in here.
  std::string Head(uint32_t state = kEnded) {
    return T(0x030B) + "\n" + T(0x035B) + ": " + TaskState(state) + "\n\n";
  }
  // The expected action text is asked of the client for the same device and view, so the tests
  // check where the line stands and not how a device words its state. The zeroed buffer gives an
  // empty text if the call fails.
  std::string DeviceLines(uint32_t device, const std::string& name) {
    char text[256] = {};
    const SVC_GUID id = Id(device);
    EXPECT_EQ(EntGetActionString(view_, 0, &id, sizeof text, text), SVC_OK);
    return T(0x0358) + ": " + name + "\n" + T(0x035B) + ": " + text + "\n";
  }
};

TEST_F(JobRenderTest, ACopyJobsSourceDevicesShareOneSectionAndTheTargetFollowsInItsOwn) {
  Object(30, 0x251, "tape0");
  Object(31, 0x251, "tape1");
  Object(32, 0x251, "tape2");
  // Two entries with action 0x08000003 followed by one with 0x08000004: the first two fall under
  // one heading, and the change of action opens the second section.
  TaskRecord task = Job(CNT_JOB_COPY);
  task.Action(0x08000003, Id(30), {0, 0, kSeen});
  task.Action(0x08000003, Id(31), {0, 0, kSeen});
  task.Action(0x08000004, Id(32), {0, 0, kSeen});
  Status(kJob, task);
  const Page page = Render(kJob, STREAM_TYPE_LIST);
  // A blank line closes a section, not a device, so it comes after tape1 and there is none between
  // tape0 and tape1.
  const std::string expected = Head() + T(0x00FA) + "\n" + DeviceLines(30, "tape0") +
                               DeviceLines(31, "tape1") + "\n" + T(0x00F9) + "\n" +
                               DeviceLines(32, "tape2") + "\n";
  EXPECT_EQ(page.text, Crlf(expected));
  EXPECT_EQ(page.refresh, 1000u);
}

TEST_F(JobRenderTest, ATestResultComesInItsSectionAndAGenericDeviceEntryInTheDeviceSectionAfterIt) {
  Object(30, 0x251, "tape0");
  TaskRecord task = Job(0x35B);
  // Both entries name the same drive. The result entry gives only a name line, while the generic
  // entry, which carries kSeen, gives the name and the action text under its own heading.
  task.Action(0x20000000, Id(30), {0, 0, 0});
  task.Action(0xA0000003, Id(30), {0, 0, kSeen});
  Status(kJob, task);
  const Page page = Render(kJob, STREAM_TYPE_LIST);
  const std::string expected = Head() + T(0x02FA) + "\n" + T(0x01C4) + ": tape0\n\n" + T(0x02FF) +
                               "\n" + DeviceLines(30, "tape0") + "\n";
  EXPECT_EQ(page.text, Crlf(expected));
}

TEST_F(JobRenderTest, TestDetailsShowOnlyInDetailModeAndTheLoaderErrorsAlways) {
  Object(30, 0x251, "tape0");
  Object(40, 0x250, "changer");
  TaskRecord task = Job(0x35C);
  // The values all differ, so each number in the expected text can be traced to one entry: 7, 11
  // and 12 come from this one, 21 to 24 from the last.
  task.Action(0x20000000, Id(30), {7, 11, 12});
  // The third value is wider than 32 bits and is expected as sixteen hex digits, 0000000500000006.
  // Its neighbours 1, 2 and 3 are expected in decimal.
  task.Action(0x20000001, {1, 2, 0x0000000500000006ull, 3});
  task.Action(0x20000004, Id(40), {});
  task.Action(0x20000005, {21, 22, 23, 24});
  Status(kJob, task);
  // Outside detail mode the two device names stay, and of all the counters only the 24 from the
  // last entry is left.
  const std::string plain = Head() + T(0x02FA) + "\n" + T(0x01C4) + ": tape0\n" + T(0x01BB) +
                            ": changer\n" + T(0x01BA) + ": 24\n\n";
  EXPECT_EQ(Render(kJob, STREAM_TYPE_LIST).text, Crlf(plain));
  const std::string detail =
      T(0x02FA) + "\n" + T(0x01C4) + ": tape0\n" + T(0x01C2) + ": 7\n" + T(0x01C1) +
      ": 11\n" + T(0x01C0) + ": 12\n" + T(0x01C8) + ": 1\n" + T(0x01C7) + ": 2\n" + T(0x01C6) +
      ": 0000000500000006\n" + T(0x01C5) + ": 3\n" + T(0x01BB) + ": changer\n" + T(0x01B7) +
      ": 21\n" + T(0x01B8) + ": 22\n" + T(0x01B9) + ": 23\n" + T(0x01BA) + ": 24\n\n";
  const std::string page = Render(kJob, STREAM_TYPE_LIST, DTB_TSK_DETAIL).text;
  // The size is checked first because the subtraction below is unsigned: a shorter page would wrap
  // it to a huge offset and substr would throw instead of showing the difference.
  ASSERT_GE(page.size(), Crlf(detail).size());
  EXPECT_EQ(page.substr(page.size() - Crlf(detail).size()), Crlf(detail));
}

class JobOfJobsTest : public JobRenderTest {
 protected:
  // Stores the status of two members and then the job that lists them. Backup A has ended with 6
  // selected, Copy B is running and has a 2 in its header, so the two differ in state, class and
  // extra lines.
  void Members() {
    Object(50, 0x340, "Backup A");
    Object(51, CNT_JOB_COPY, "Copy B");
    TaskRecord a;
    a.Header(kEnded, 0x20, 0x340);
    a.Entry(DTB_TSK_ENTRY_FLAGS, 0x20);
    a.Entry(DTB_TSK_SELECTED, 6);
    Status(50, a);
    TaskRecord b;
    b.Header(kRunning, 0, CNT_JOB_COPY, 2);
    Status(51, b);
    TaskRecord task = Job(OBJ_JOB_OF_JOBS);
    // This entry gives the options section with its two lines in detail mode and leaves no trace
    // outside it.
    task.Action(0x10000000, {3});
    task.Action(0x10000001, Id(50), {});
    task.Action(0x10000001, Id(51), {});
    Status(kJob, task);
  }
  // The members' lines outside detail mode. Only Copy B has the 0x0356 line, since Backup A's
  // header was given no fourth value, and the 6 selected is left out.
  std::string MemberLines() {
    return "Backup A\n" + T(0x035B) + ": " + TaskState(kEnded) + "\n" + T(0x0357) + ": " +
           ClassName(0x340) + "\n\n" + "Copy B\n" + T(0x035B) + ": " + TaskState(kRunning) + "\n" +
           T(0x0357) + ": " + ClassName(CNT_JOB_COPY) + "\n" + T(0x0356) + ": 2\n\n";
  }
};

TEST_F(JobOfJobsTest, OutsideDetailModeOnlyTheMembersStateLinesAreWritten) {
  Members();
  const Page page = Render(kJob, STREAM_TYPE_LIST);
  EXPECT_EQ(page.text, Crlf(Head() + MemberLines()));
  EXPECT_EQ(page.refresh, 5000u);
}

TEST_F(JobOfJobsTest, InDetailModeTheOptionsAndEachMembersCountersAreWrittenToo) {
  Members();
  const Page page = Render(kJob, STREAM_TYPE_LIST, DTB_TSK_DETAIL);
  // The options come once, ahead of the members. After them Backup A gains its 0x031B line with
  // the 6, while Copy B reads as it does outside detail mode because its record has no such entry.
  const std::string options = T(0x0303) + "\n" + T(0x0307) + ": " + T(0x0308) + "\n" + T(0x0304) +
                              ": " + T(0x0305) + "\n\n";
  const std::string members = "Backup A\n" + T(0x035B) + ": " + TaskState(kEnded) + "\n" +
                              T(0x0357) + ": " + ClassName(0x340) + "\n" + T(0x031B) + ": 6\n\n" +
                              "Copy B\n" + T(0x035B) + ": " + TaskState(kRunning) + "\n" +
                              T(0x0357) + ": " + ClassName(CNT_JOB_COPY) + "\n" + T(0x0356) +
                              ": 2\n\n";
  EXPECT_EQ(page.text, Crlf(Head() + options + members));
  EXPECT_EQ(page.refresh, 5000u);
}

TEST_F(JobOfJobsTest, AMemberThatNeverRanEndsThePageAfterTheLinesAlreadyWritten) {
  Members();
  Object(52, 0x340, "Never");
  // This record takes the place of the one Members stored for the job. The member without a status
  // stands between two that have one, so Copy B's absence shows that the page stops there and does
  // not skip on.
  TaskRecord task = Job(OBJ_JOB_OF_JOBS);
  task.Action(0x10000001, Id(50), {});
  task.Action(0x10000001, Id(52), {});
  task.Action(0x10000001, Id(51), {});
  Status(kJob, task);
  const Page page = Render(kJob, STREAM_TYPE_LIST);
  const std::string first = "Backup A\n" + T(0x035B) + ": " + TaskState(kEnded) + "\n" + T(0x0357) +
                            ": " + ClassName(0x340) + "\n\n";
  EXPECT_EQ(page.text, Crlf(Head() + first));
  // The page that broke off keeps 1000, whereas the two tests above, which get through all
  // members, expect 5000.
  EXPECT_EQ(page.refresh, 1000u);
}

TEST_F(JobRenderTest, AMediaJobWithoutEntriesWritesNoSectionAndAnElementActionNamesTheMediumInIt) {
  // A record with a header and no entries: the page is the head alone, with no empty section
  // heading after it.
  Status(kJob, Job(0x350));
  EXPECT_EQ(Render(kJob, STREAM_TYPE_LIST).text, Crlf(Head()));
  Object(30, 0x251, "tape0");
  Object(60, OBJ_MEDIA, "Tape 7");
  std::vector<uint8_t> foreign(336);
  // The drive's property begins with the id of the medium, and that is how the page gets from the
  // element in the entry to the name Tape 7.
  DtbPutObjectId(foreign.data(), Id(60));
  Property(30, 0x20010A07, foreign);
  TaskRecord task = Job(0x350);
  task.Action(0, {0, 0, 0, 0, 0});
  {
    // Value 1 is the element.
    uint8_t* e = task.bytes.data() + DTB_TSK_ACTIONS;
    // The entry was added with five zero numbers to reserve its room, and the id is written over
    // one of them. Byte 36 is 4 bytes ahead of the values, 24 for value 0 and 8 into value 1. This
    // must happen before Status stores the bytes.
    DtbPutObjectId(e + 4 + 24 + 8, Id(30));
  }
  Status(kJob, task);
  const std::string expected =
      Head() + T(0x030C) + "\n" + T(0x0364) + ": tape0\n" + T(0x0355) + ": Tape 7\n\n";
  EXPECT_EQ(Render(kJob, STREAM_TYPE_LIST).text, Crlf(expected));
}

struct PassCase {
  const char* name;
  uint32_t classId;
  uint32_t options;
  bool verifyLine;
};

class Pass : public JobRenderTest, public ::testing::WithParamInterface<PassCase> {};

// Restore in detail mode and verify outside it both expect no option line, so neither the class
// nor the mode is enough alone. The page is compared by its tail, since the head is covered
// elsewhere.
TEST_P(Pass, APassShowsItsOptionsOnlyForABackupOrVerifyInDetailMode) {
  const PassCase& c = GetParam();
  TaskRecord task = Job(c.classId);
  task.Action(0x40000000, {2, 0, 0, 0, 0, 0});
  Status(kJob, task);
  const std::string page = Render(kJob, STREAM_TYPE_LIST, c.options).text;
  std::string expected = T(0x0302) + "\n" + T(0x0338) + ": " + T(0x0337) + "\n";
  if (c.verifyLine) {
    // The client may have no text for the option. Null becomes an empty string here because adding
    // a null pointer to a std::string is undefined.
    const char* option = EntGetJobOptionOfType(0, DTB_JOB_OPTION_VERIFY_MODE);
    expected += T(0x034F) + ": " + (option != nullptr ? option : "") + "\n";
  }
  expected = Crlf(expected + "\n");
  ASSERT_GE(page.size(), expected.size()) << page;
  EXPECT_EQ(page.substr(page.size() - expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pass,
                         ::testing::Values(PassCase{"BackupOutsideDetail", 0x340, 0, false},
                                           PassCase{"RestoreInDetail", 0x341, DTB_TSK_DETAIL,
                                                    false},
                                           PassCase{"VerifyOutsideDetail", 0x342, 0, false},
                                           PassCase{"VerifyInDetail", 0x342, DTB_TSK_DETAIL, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobRenderTest, ABackupPassInDetailModeShowsEveryOptionAndNoEncryption) {
  TaskRecord task = Job(0x340);
  task.Action(0x40000000, {1, 0, 0, 0, 0, 0});
  Status(kJob, task);
  const std::string page = Render(kJob, STREAM_TYPE_LIST, DTB_TSK_DETAIL).text;
  // Each label is looked for right after a line break and before a colon, so a label whose words
  // also occur inside another line does not count as found.
  for (uint32_t label :
       {0x0338u, 0x034Bu, 0x0350u, 0x034Cu, 0x034Du, 0x034Eu, 0x0347u, 0x033Cu, 0x033Du, 0x033Au})
    EXPECT_NE(page.find("\n" + T(label) + ":"), std::string::npos) << std::hex << label << page;
  // The name of data mode 0 is asked of the client and must follow label 0x033A. With that mode
  // the 0x033B line has to be absent.
  char mode[128] = {};
  ASSERT_EQ(EntCrsMapCrsDataModeToName(0, sizeof mode, mode), SVC_OK);
  EXPECT_NE(page.find(T(0x033A) + ": " + mode), std::string::npos) << page;
  EXPECT_EQ(page.find(T(0x033B)), std::string::npos) << page;
}

TEST_F(JobRenderTest, MemberNamesAndDeviceNamesAreEscapedInTheHtmlPage) {
  Object(50, 0x340, "<script>x");
  Object(51, 0x340, "</td>");
  TaskRecord member;
  member.Header(kEnded, 0, 0x340);
  Status(50, member);
  Status(51, member);
  TaskRecord task = Job(OBJ_JOB_OF_JOBS);
  task.Action(0x10000001, Id(50), {});
  task.Action(0x10000001, Id(51), {});
  Status(kJob, task);
  const std::string page = Render(kJob, STREAM_TYPE_HTML_FRAGMENT).text;
  // The two non-breaking spaces are the indent before a member's name. They are part of the search
  // because a bare closing cell tag also belongs to the page's own markup and would prove nothing.
  EXPECT_NE(page.find("&nbsp;&nbsp;&lt;script&gt;x"), std::string::npos) << page;
  EXPECT_NE(page.find("&nbsp;&nbsp;&lt;/td&gt;"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_EQ(page.find("&nbsp;&nbsp;</td>"), std::string::npos) << page;
}

}  // namespace
