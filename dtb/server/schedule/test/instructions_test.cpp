// Tests of the media instructions report: rebuilt into the caller's own user object's hive on
// each open of the instructions hive, with the modify right on that object; the header lines,
// the line when nothing is scheduled, a rotating job's next run and media set, and a job's
// media folders listed under one label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxhive_int.h"
#include "dbsxinstr_int.h"
#include "dbsxoid_int.h"
#include "dbsxque_int.h"
#include "dtb/schedule.h"
#include "joblog_records.h"
#include "store_fixture.h"
#include "sup/datetime.h"
#include "sup/handle.h"
#include "sup/message.h"
#include "sup/timer.h"

namespace {

using namespace store_fixture;
using joblog_records::Line;

constexpr uint32_t kCmdHiveControl = 19;
constexpr uint32_t kBackup = 0x340;
constexpr uint32_t kMediaFolder = 0x360;
constexpr uint32_t kDeviceOptions = 0x1021D;
constexpr uint32_t kDay = 86400;
constexpr uint32_t kLineString = 7;
constexpr uint32_t kLineDate = 2;

std::string Text(uint32_t id) {
  return SvcGetMessagePtr(id);
}

// Answers every start with "not handled", so even a scan that slipped through would run no job and
// leave the queue as the cases set it up.
uint32_t RefuseStart(const _tagDTBRQU*, const SVC_GUID*, const SVC_GUID*, uint32_t) {
  return SVC_NOT_HANDLED;
}
void NoDelay(uint32_t) {}

// Holds the operator's user object and a single reading of the clock. Jobs are owned by that user,
// connections log in as that user, and the report is read back from that user's hive, so the three
// have to agree.
class InstructionsTest : public StoreTest {
 protected:
  void SetUp() override {
    // Installed before the base set-up, so that from the first moment the store exists a start is
    // refused rather than carried out.
    PrvSetQueueStarter(RefuseStart, NoDelay);
    StoreTest::SetUp();
    // A fatal failure inside the base SetUp returns only from that function; without this check
    // the code below would go on with a store that was never set up.
    if (HasFatalFailure()) return;
    // The cases read the queue as it is; no scan may start a job meanwhile.
    SVC_HANDLE timer = 0;
    // The walk begins at handle 0 and goes on from the last handle returned. The queue's timer is
    // recognised by its description alone, so a change of that text would leave it running here.
    while (SvcGetNextHandle(HANDLE_TYPE_TIMER, &timer) == SVC_OK) {
      SVC_HANDLE_INFO info{};
      if (SvcGetHandleInfo(HANDLE_TYPE_TIMER, timer, &info) == SVC_OK &&
          std::string(info.description) == "Sup: Queue Timer") {
        ASSERT_EQ(SvcSetTimerFrequency(timer, 0), SVC_OK);
      }
    }
    // The name matters: the rotating job's case expects "Job queue" as the value of the report's
    // queue line.
    DtbWellKnownIds().tasks = Add(root_, 0x210, "Job queue");
    user_ = AddUser("Operator");
    // Read once, so that start times such as ten days on are all counted from the same moment.
    ASSERT_EQ(SvcGetTime(&now_), SVC_OK);
  }
  void TearDown() override {
    StoreTest::TearDown();
    // The well-known ids and the queue starter belong to the process, not to the fixture, and
    // would otherwise carry over into the next case.
    DtbWellKnownIds().tasks = SVC_GUID{};
    PrvSetQueueStarter(nullptr, nullptr);
  }

  // A connection logged in as the operator with the rights, and its view.
  SVC_HANDLE Operator(uint32_t rights, uint64_t* view) {
    const SVC_HANDLE connection = Client(rights, view);
    DTB_LOGIN login{};
    login.connection = connection;
    login.user = user_;
    login.rootRights = rights;
    EXPECT_EQ(PrvSetConnectionLogin(login), SVC_OK);
    return connection;
  }

  // HIVE_CONTROL open of the instructions, read-only, then close; the open's status.
  uint32_t OpenInstructions(SVC_HANDLE connection, uint64_t view) {
    // The 44 bytes are the action at 0 (0 opens, 1 closes), the view at 4, the hive handle at 12,
    // the object id at 20, a flag word at 36 and the hive number at 40.
    std::vector<uint8_t> body(44, 0);
    Put32(body.data(), 0);
    Put64(body.data() + 4, view);
    PutId(body, 20, SVC_GUID{{0x1002, 0, 0, 0}});  // replaced by the caller's own user object
    Put32(body.data() + 36, 0x1);
    Put32(body.data() + 40, DTB_HIVE_INSTRUCTIONS);
    Reply reply = Request(connection, kCmdHiveControl, body);
    // A refused open returns here, before the reply body is read: there is no handle in it to
    // close.
    if (reply.status != SVC_OK) return reply.status;
    std::vector<uint8_t> close(44, 0);
    Put32(close.data(), 1);
    Put64(close.data() + 4, view);
    // The close names the hive by the handle found in the first eight bytes of the open's reply.
    Put64(close.data() + 12, Get64(reply.body.data()));
    EXPECT_EQ(Request(connection, kCmdHiveControl, close).status, SVC_OK);
    return SVC_OK;
  }

  // Opening the hive is what builds the report, so it comes first; the lines are then parsed from
  // the bytes stored on the user object, not from the reply.
  std::vector<Line> Report() {
    uint64_t view = 0;
    const SVC_HANDLE connection = Operator(kFullRights, &view);
    EXPECT_EQ(OpenInstructions(connection, view), SVC_OK);
    return joblog_records::Lines(HiveBytes(user_, DTB_HIVE_INSTRUCTIONS));
  }

  using Record = std::vector<uint8_t>;
  // A view into the vector's own bytes: the record must already have its full size, and resizing
  // it makes the pointer invalid.
  static _tagDTBPRP_QUEUE* Q(Record& record) {
    return reinterpret_cast<_tagDTBPRP_QUEUE*>(record.data());
  }
  // Storing the queue property is enough to queue the job; no separate call does it. The owner is
  // written into the caller's record, which therefore changes.
  SVC_GUID Job(const char* name, Record& record) {
    const SVC_GUID job = Add(home_, kBackup, name);
    Q(record)->ownerId = user_;
    EXPECT_EQ(Put(engine_, job, DTB_PRP_QUEUE, record), SVC_OK);
    return job;
  }
  // Once, ten days on: a schedule that takes media from the job's folders.
  Record Once() {
    Record record(DTB_QUEUE_BYTES, 0);
    EXPECT_EQ(EntQueueSetQueueType(Q(record), DTB_QUEUE_ON), SVC_OK);
    EXPECT_EQ(EntQueueSetStartTime(Q(record), now_ + 10 * kDay), SVC_OK);
    return record;
  }
  void SetFolders(const SVC_GUID& job, uint32_t mode, const std::vector<SVC_GUID>& folders) {
    // The mode is at 0 and the folder ids follow from 404 in steps of 16, so the third folder goes
    // to 436. The buffer has room for 36 of them.
    std::vector<uint8_t> options(992, 0);
    Put32(options.data(), mode);
    for (size_t i = 0; i < folders.size(); ++i) PutId(options, 404 + 16 * i, folders[i]);
    ASSERT_EQ(Put(engine_, job, kDeviceOptions, options), SVC_OK);
  }
  void Medium(const SVC_GUID& folder, const char* name) { Add(folder, OBJ_MEDIA, name); }

  // The body lines of the report, as label and value.
  static std::vector<std::pair<std::string, std::string>> Body(const std::vector<Line>& lines) {
    std::vector<std::pair<std::string, std::string>> body;
    // Skips the three header lines; a report with no more than those gives an empty body.
    for (size_t i = 3; i < lines.size(); ++i) body.emplace_back(lines[i].first, lines[i].second);
    return body;
  }

  SVC_GUID user_{};
  uint32_t now_ = 0;
};

TEST_F(InstructionsTest, WithNothingScheduledTheReportIsItsHeaderAndOneLine) {
  const std::vector<Line> lines = Report();
  ASSERT_EQ(lines.size(), 4u);
  // The header's order is not that of the ids: 0x1E0075 comes before 0x1E0074, whose line carries
  // the time.
  const uint32_t kLabels[] = {0x1E0073, 0x1E0075, 0x1E0074};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].type, 0x3000000u | kLineString) << i;
    EXPECT_EQ(lines[i].first, Text(kLabels[i])) << i;
  }
  EXPECT_FALSE(lines[2].second.empty()) << "the report's time";
  EXPECT_EQ(lines[3].type, 0xD000000u | kLineString);
  EXPECT_EQ(lines[3].first, "");
  EXPECT_EQ(lines[3].second, Text(0x1E0077));
}

// A queued job whose item cannot be read writes no line, and so is no scheduled job.
TEST_F(InstructionsTest, AnItemThatCannotBeReadCountsAsNoScheduledJob) {
  Record record = Once();
  const SVC_GUID job = Job("Hidden", record);
  std::vector<DTB_QUEUE_ENTRY> entries;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvListQueueEntries(&entries), SVC_OK);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(Same(entries[0].jobId, job));
    // Deletes the link found in the queue entry and not the job, which is why the second listing
    // still returns one entry.
    EXPECT_EQ(DtbClsDeleteObject(&engine_, &entries[0].linkId, DTB_OPTION_LINK_ITSELF), SVC_OK);
    ASSERT_EQ(PrvListQueueEntries(&entries), SVC_OK);
  }
  ASSERT_EQ(entries.size(), 1u) << "the job is still queued";
  const std::vector<Line> lines = Report();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].second, Text(0x1E0077));
}

TEST_F(InstructionsTest, EachOpenRebuildsTheReportWithTheModifyRightOnTheUsersObject) {
  uint64_t view = 0;
  const SVC_HANDLE writer = Operator(kFullRights, &view);
  ASSERT_EQ(OpenInstructions(writer, view), SVC_OK);
  // The size stands for the content: a report appended to the old one would come out larger than
  // this on the second open.
  const size_t first = HiveBytes(user_, DTB_HIVE_INSTRUCTIONS).size();
  ASSERT_GT(first, 0u);
  ASSERT_EQ(OpenInstructions(writer, view), SVC_OK);
  EXPECT_EQ(HiveBytes(user_, DTB_HIVE_INSTRUCTIONS).size(), first) << "emptied, not appended to";

  Record record = Once();
  Job("Nightly", record);
  // Reading and backing up the own object is not enough to rewrite its hive.
  uint64_t readerView = 0;
  // The same user with every right but modify, so the refusal can come only from the missing
  // right.
  const SVC_HANDLE reader = Operator(kFullRights & ~uint32_t{DTB_RIGHT_MODIFY}, &readerView);
  EXPECT_EQ(OpenInstructions(reader, readerView), DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(HiveBytes(user_, DTB_HIVE_INSTRUCTIONS).size(), first) << "the old report stays";
  ASSERT_EQ(OpenInstructions(writer, view), SVC_OK);
  EXPECT_GT(HiveBytes(user_, DTB_HIVE_INSTRUCTIONS).size(), first) << "the job is listed now";
}

TEST_F(InstructionsTest, ARotatingJobShowsItsQueuePathNextRunAndMediaSet) {
  Record record(DTB_QUEUE_BYTES, 0);
  Q(record)->rotationAllowed = 1;
  ASSERT_EQ(EntQueueSetQueueType(Q(record), DTB_QUEUE_REPEATEDLY), SVC_OK);
  ASSERT_EQ(EntQueueSetRotationType(Q(record), DTB_ROTATION_SIMPLE4), SVC_OK);
  ASSERT_EQ(EntQueueSetStartTime(Q(record), now_ + kDay), SVC_OK);
  const SVC_GUID job = Job("Rotating", record);
  // The expected run time and media set are worked out from the record as the store returns it,
  // which is what the report has to go by.
  Record stored(DTB_QUEUE_BYTES, 0);
  ASSERT_EQ(Get(engine_, job, DTB_PRP_QUEUE, &stored), SVC_OK);
  uint32_t nextRun = 0;
  ASSERT_EQ(EntQueueGetNextRunTime(Q(stored), &nextRun), SVC_OK);
  char set[256] = {};
  EntQueueGetNextMediaSet(Q(stored), sizeof set, set);
  ASSERT_NE(set[0], 0) << "a rotation names its next set";

  const std::vector<Line> lines = Report();
  // Three header lines, then queue, path, next run, media set and the closing blank line: 3 + 5 =
  // 8.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[3].first, Text(0x1E0078));
  EXPECT_EQ(lines[3].second, "Job queue");
  EXPECT_EQ(lines[4].first, Text(0x1E0076));
  EXPECT_NE(lines[4].second.find("Rotating"), std::string::npos) << lines[4].second;
  EXPECT_EQ(lines[5].type, 0xD000000u | kLineDate);
  EXPECT_EQ(lines[5].first, Text(0x1E007A));
  // A date line carries its time as a number in value, where the string lines have their text in
  // second.
  EXPECT_EQ(lines[5].value, nextRun);
  EXPECT_EQ(lines[6].first, Text(0x1E007C));
  EXPECT_EQ(lines[6].second, set);
  EXPECT_EQ(lines[7].length, 16u) << "a blank line ends the item";
}

TEST_F(InstructionsTest, TheMediaOfAJobsFoldersShareOneLabel) {
  const SVC_GUID first = Add(root_, kMediaFolder, "Pool A");
  const SVC_GUID second = Add(root_, kMediaFolder, "Pool B");
  Medium(first, "Tape 1");
  Medium(second, "Tape 2");
  // A folder inside the pool, which must not be listed; if it were, the count of body lines below
  // would be one too high.
  Add(second, kMediaFolder, "Not a medium");
  const struct {
    uint32_t mode;
    std::vector<std::pair<std::string, std::string>> media;
  } kCases[] = {
      {0, {{Text(0x1E0079), "Tape 1"}, {Text(0x1E0079), "Tape 2"}}},
      {1,
       {{Text(0x1E0079), Text(0x1E0085)}, {Text(0x1E007B), "Tape 1"}, {Text(0x1E007B), "Tape 2"}}},
      {2,
       {{Text(0x1E0079), Text(0x1E0084)}, {Text(0x1E007B), "Tape 1"}, {Text(0x1E007B), "Tape 2"}}},
  };
  // Mode 0 lists the media directly, giving 3 + 2 + 1 = 6 body lines. Modes 1 and 2 put a line of
  // explanation first and list the media under a second label, giving 7.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    Record record = Once();
    const SVC_GUID job = Job(("Weekly " + std::to_string(c.mode)).c_str(), record);
    // The zero id between the two folders shows that an empty slot is passed over and does not end
    // the list.
    SetFolders(job, c.mode, {first, SVC_GUID{}, second});
    const auto body = Body(Report());
    // Queue, path and next run, then the media, then the blank line.
    ASSERT_EQ(body.size(), 3 + c.media.size() + 1);
    EXPECT_EQ(body[2].first, Text(0x1E007A));
    for (size_t i = 0; i < c.media.size(); ++i) {
      EXPECT_EQ(body[3 + i].first, c.media[i].first) << i;
      EXPECT_NE(body[3 + i].second.find(c.media[i].second), std::string::npos)
          << body[3 + i].second;
    }
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Taken off the queue, or the next mode's report would list this job as well and its line
    // count would be wrong.
    EXPECT_EQ(PrvReleaseQueueObject(&job), SVC_OK);
  }
}

}  // namespace
