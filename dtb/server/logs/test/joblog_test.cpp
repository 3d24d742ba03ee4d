// Tests of job logs: the records the line writers append (lengths, cuts, type words, values),
// the choice of a job's log slot, and the recent-logs list of the catalog root.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbsxhive_int.h"
#include "dbsxjlog_int.h"
#include "dbsxroot_int.h"
#include "joblog_records.h"
#include "store_fixture.h"
#include "sup/datetime.h"
#include "sup/txtutil.h"
#include "sup/util.h"

namespace {

using namespace store_fixture;

using joblog_records::Line;

class JobLogTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion inside the base SetUp only returns from that function, so it has to be
    // looked for here before the store is used.
    if (HasFatalFailure()) return;
    // The job in these tests is an object made by AddUser. It starts without a slot table, so its
    // first allocations get logs 1, 2 and 3.
    job_ = AddUser("Nightly");
  }

  // Reads the log from the disk file and not through the engine, in binary so that no byte is
  // translated. The tests call it once the hive is closed. A file that cannot be opened gives an
  // empty vector, just as an empty file does.
  std::vector<uint8_t> HiveBytes(const SVC_GUID& id, uint32_t hive) {
    char name[DTB_HIVE_NAME_BYTES] = {};
    EXPECT_EQ(DtbClsGetHiveFileName(&id, hive, sizeof name, name), SVC_OK);
    std::ifstream file(database_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  std::vector<Line> Lines(const SVC_GUID& id, uint32_t hive) {
    return joblog_records::Lines(HiveBytes(id, hive));
  }
  // Allocates the job's next log with the engine's request and closes it again.
  uint32_t Allocate(uint32_t created, uint32_t* number) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    SVC_HANDLE hive = 0;
    const uint32_t status = DtbClsAllocateLogEx(&engine_, &job_, created, number, &hive);
    // The handle starts at zero, so after a failure that opened nothing there is nothing to
    // release.
    if (hive != 0) {
      EXPECT_EQ(DtbClsReleaseLog(&engine_, hive), SVC_OK);
    }
    return status;
  }
  // The table is an array of 4-byte creation times. Index i belongs to log number i + 1, and a
  // zero marks a slot not yet used.
  std::vector<uint32_t> Slots() {
    std::vector<uint8_t> table(DTB_LOG_LIST_BYTES);
    EXPECT_EQ(Get(engine_, job_, DTB_LOG_LIST_PROPERTY, &table), SVC_OK);
    std::vector<uint32_t> slots;
    for (uint32_t i = 0; i < DTB_LOG_LIST_ENTRIES; ++i)
      slots.push_back(Get32(table.data() + 4 * i));
    return slots;
  }
  // The loop reads DTB_LOG_LIST_ENTRIES elements whatever the vector's size, so callers must pass
  // a full table.
  void PutSlots(const std::vector<uint32_t>& slots) {
    std::vector<uint8_t> table(DTB_LOG_LIST_BYTES);
    for (uint32_t i = 0; i < DTB_LOG_LIST_ENTRIES; ++i) Put32(table.data() + 4 * i, slots[i]);
    ASSERT_EQ(Put(engine_, job_, DTB_LOG_LIST_PROPERTY, table), SVC_OK);
  }
  // The root's list as stored, unfiltered.
  std::vector<uint8_t> Recent() {
    // One property holds two parallel arrays: 4-byte creation times from the start, then 16-byte
    // job ids from DTB_LOG_RECENT_OFFSET_IDS on. The same index in both describes one log, and
    // index 0 is the newest.
    std::vector<uint8_t> list(DTB_ROOT_LOGS_BYTES);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    SVC_GUID root{};
    EXPECT_EQ(DtbClsGetFixedObjectId(&engine_, DTB_FIXED_ID_BASE, &root), SVC_OK);
    DTB_PROPERTY_CALL call{};
    call.request = &engine_;
    call.objectId = &root;
    call.propertyId = DTB_ROOT_LOGS;
    call.length = DTB_ROOT_LOGS_BYTES;
    call.buffer = list.data();
    EXPECT_EQ(DtbClsGetPersistentProperty(&call), SVC_OK);
    return list;
  }
  // Writes through the callback into a fresh log of the job; the log's lines.
  template <typename Write>
  std::vector<Line> Written(Write write) {
    uint32_t number{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      SVC_HANDLE hive = 0;
      number = 0;
      // Each call takes the job's next log, so a test that calls Written in a loop finds only its
      // own records: the seven length cases fill seven logs. The callback runs between allocation
      // and release, while the handle is open and the lock is held.
      EXPECT_EQ(DtbClsAllocateLogEx(&engine_, &job_, 100, &number, &hive), SVC_OK);
      EXPECT_EQ(write(hive), SVC_OK);
      EXPECT_EQ(DtbClsReleaseLog(&engine_, hive), SVC_OK);
    }
    return Lines(job_, number);
  }

  SVC_GUID job_{};
};

TEST_F(JobLogTest, RecordLengthsAndCutsFollowTheRecordLimit) {
  // A record takes 14 bytes besides its two texts, and its length is rounded up to a multiple of
  // four: 6 + 5 + 14 = 25 becomes 28. Once the unrounded sum reaches 2048, the texts together are
  // cut to 2030 bytes, which gives 2044. The first text is served first, so 1199 bytes of it leave
  // 831 for the second.
  const struct {
    size_t first;
    size_t second;
    uint32_t length;
    size_t keptFirst;
    size_t keptSecond;
  } cases[] = {
      {1199, 999, 2044, 1199, 831},    // 2212 before rounding: cut
      {1031, 1000, 2048, 1031, 1000},  // 2045: rounded up, whole
      {1032, 1000, 2048, 1032, 1000},  // 2046
      {1033, 1000, 2048, 1033, 1000},  // 2047
      {1034, 1000, 2044, 1034, 996},   // 2048 reaches the limit: cut
      {5000, 10, 2044, 2030, 0},       // the first text leaves the second its terminator
      {6, 5, 28, 6, 5},
  };
  for (const auto& c : cases) {
    const std::string first(c.first, 'a');
    const std::string second(c.second, 'b');
    const auto lines = Written([&](SVC_HANDLE hive) {
      return DtbClsLogStringString(&engine_, hive, 0x02000000, first.c_str(), second.c_str());
    });
    ASSERT_EQ(lines.size(), 1u) << c.first;
    EXPECT_EQ(lines[0].length, c.length) << c.first;
    EXPECT_EQ(lines[0].first.size(), c.keptFirst) << c.first;
    EXPECT_EQ(lines[0].second.size(), c.keptSecond) << c.first;
    EXPECT_EQ(lines[0].second, second.substr(0, c.keptSecond));
  }
}

TEST_F(JobLogTest, ACutKeepsWholeCharacters) {
  // 1199 + 999 leaves 831 bytes for the second text; three-byte characters fit 277 times.
  const std::string first(1199, 'a');
  std::string second;
  // 400 characters of three bytes make 1200 bytes, well past the 831 that remain, so the cut has
  // to happen.
  for (int i = 0; i < 400; ++i) second += "\xE2\x82\xAC";
  const auto lines = Written([&](SVC_HANDLE hive) {
    return DtbClsLogStringString(&engine_, hive, 0x02000000, first.c_str(), second.c_str());
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].length, 2044u);
  EXPECT_EQ(lines[0].second, second.substr(0, 3 * 277));
}

// Two empty texts leave the bare 14 bytes, which round up to 16. The type word joins the top byte
// of the section word with the line's kind, here 14: 0x030000FF is stored as 0x0300000E.
TEST_F(JobLogTest, BlankLineIsSixteenBytes) {
  const auto lines =
      Written([&](SVC_HANDLE hive) { return DtbClsLogBlank(&engine_, hive, 0x030000FF); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].length, 16u);
  EXPECT_EQ(lines[0].type, 0x0300000Eu);  // the low bits of the section word are not kept
  EXPECT_EQ(lines[0].value, 0u);
  EXPECT_EQ(lines[0].first, "");
  EXPECT_EQ(lines[0].second, "");
}

TEST_F(JobLogTest, WritersSetKindValueAndTextOrder) {
  char size[DTB_LOG_SIZE_TEXT_BYTES] = {};
  SVC_QWORD qword{};
  // High half 1 and low half 5 give the same number as the 64-bit value below, so the text made
  // here is what the two size writers should store.
  ASSERT_EQ(SvcSetQword(1, 5, &qword), SVC_OK);
  ASSERT_EQ(SvcGetSizeStringFromQword(&qword, sizeof size, size), SVC_OK);
  const uint64_t bytes = (uint64_t{1} << 32) | 5;
  constexpr uint32_t s = 0x05ABCDEF;
  const auto lines = Written([&](SVC_HANDLE hive) {
    // Braced initialisers are evaluated from left to right, so the records reach the log in the
    // order of the expected table.
    const uint32_t results[] = {
        DtbClsLogDateString(&engine_, hive, s, 77, "d"),
        DtbClsLogStringDate(&engine_, hive, s, 78, "e"),
        DtbClsLogNumberString(&engine_, hive, s, 3, "n"),
        DtbClsLogStringNumber(&engine_, hive, s, "m", 4),
        DtbClsLogElapsedString(&engine_, hive, s, 60, "el"),
        DtbClsLogStringElapsed(&engine_, hive, s, 61, "le"),
        DtbClsLogStringString(&engine_, hive, s, "label", nullptr),
        DtbClsLogStringSize(&engine_, hive, s, bytes, "sized"),
        DtbClsLogSizeString(&engine_, hive, s, bytes, "after"),
        DtbClsLogStringError(&engine_, hive, s, 1001, "se"),
        DtbClsLogErrorString(&engine_, hive, s, 1002, "es"),
        DtbClsLogSubsectionHeading(&engine_, hive, s, "Heading"),
        DtbClsLogStringErrorString(&engine_, hive, s, "t", "failed"),
        DtbClsLogErrorStringString(&engine_, hive, s, "failed", "t"),
    };
    // The first failing status is passed on, so Written's own expectation reports it.
    for (uint32_t r : results) {
      if (r != SVC_OK) return r;
    }
    return uint32_t{SVC_OK};
  });
  // The columns are length, type, value, first and second text. The zero lengths are not compared;
  // the loop only checks that real lengths are multiples of four. Size lines carry the size as
  // text and leave the value at 0, and a null second text is stored as an empty one.
  const Line expected[] = {
      {0, 1, 77, "d", ""},       {0, 2, 78, "e", ""},       {0, 3, 3, "n", ""},
      {0, 4, 4, "m", ""},        {0, 5, 60, "el", ""},      {0, 6, 61, "le", ""},
      {0, 7, 0, "label", ""},    {0, 7, 0, "sized", size},  {0, 7, 0, size, "after"},
      {0, 8, 1001, "se", ""},    {0, 9, 1002, "es", ""},    {0, 13, 0, "Heading", ""},
      {0, 15, 0, "t", "failed"}, {0, 16, 0, "failed", "t"},
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].type, 0x05000000u | expected[i].type) << i;
    EXPECT_EQ(lines[i].value, expected[i].value) << i;
    EXPECT_EQ(lines[i].first, expected[i].first) << i;
    EXPECT_EQ(lines[i].second, expected[i].second) << i;
    EXPECT_EQ(lines[i].length % 4, 0u) << i;
  }
}

TEST_F(JobLogTest, DateWritersTakeNowForZero) {
  // The clock is read before and after the writing, so a stored time between the two readings,
  // ends included, must be the current one.
  uint32_t before = 0;
  ASSERT_EQ(SvcGetTime(&before), SVC_OK);
  const auto lines = Written([&](SVC_HANDLE hive) {
    const uint32_t status = DtbClsLogDateString(&engine_, hive, 0x01000000, 0, "start");
    return status != SVC_OK ? status : DtbClsLogStringDate(&engine_, hive, 0x01000000, 0, "end");
  });
  uint32_t after = 0;
  ASSERT_EQ(SvcGetTime(&after), SVC_OK);
  ASSERT_EQ(lines.size(), 2u);
  for (const Line& line : lines) {
    EXPECT_GE(line.value, before);
    EXPECT_LE(line.value, after);
  }
}

TEST_F(JobLogTest, AJobWithoutASlotTableGetsLogOneAndLogsFillInOrder) {
  for (uint32_t expected = 1; expected <= 3; ++expected) {
    uint32_t number = 0;
    ASSERT_EQ(Allocate(1000 + expected, &number), SVC_OK);
    EXPECT_EQ(number, expected);
  }
  const auto slots = Slots();
  EXPECT_EQ(slots[0], 1001u);
  EXPECT_EQ(slots[2], 1003u);
  EXPECT_EQ(slots[3], 0u);
}

TEST_F(JobLogTest, WithAllSlotsTakenTheOldestIsReusedAndEmptied) {
  // Every slot is taken. Slots 77 and 200 share the lowest time, 4000, so the first allocation
  // returns log 78 and stamps slot 77 with 9000. The second takes slot 200 as log 201, and the
  // third takes slot 0, whose 5000 is then the lowest, as log 1. Read as signed, the value in slot
  // 120 would win at once.
  std::vector<uint32_t> slots(DTB_LOG_LIST_ENTRIES);
  for (uint32_t i = 0; i < DTB_LOG_LIST_ENTRIES; ++i) slots[i] = 5000 + i;
  slots[120] = 0x80000000;  // large, not negative: the comparison is unsigned
  slots[77] = 4000;
  slots[200] = 4000;  // a tie: the lower slot wins
  PutSlots(slots);
  // Log 78 held lines of the earlier run; the reused hive starts empty.
  {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    SVC_HANDLE old = 0;
    ASSERT_EQ(DtbClsOpenHive(&engine_, &job_, 78, DTB_LOG_OPEN_FLAGS, &old), SVC_OK);
    ASSERT_EQ(DtbClsLogBlank(&engine_, old, 0x01000000), SVC_OK);
    ASSERT_EQ(DtbClsCloseHive(&engine_, old), SVC_OK);
  }
  // Sixteen bytes are one blank line. This shows that the log had content, so finding it empty
  // later proves that the reuse cleared it.
  ASSERT_EQ(HiveBytes(job_, 78).size(), 16u);

  uint32_t number = 0;
  ASSERT_EQ(Allocate(9000, &number), SVC_OK);
  EXPECT_EQ(number, 78u);
  EXPECT_TRUE(HiveBytes(job_, 78).empty());
  ASSERT_EQ(Allocate(9001, &number), SVC_OK);
  EXPECT_EQ(number, 201u);
  ASSERT_EQ(Allocate(9002, &number), SVC_OK);
  EXPECT_EQ(number, 1u);  // 5000 is now the oldest
  const auto after = Slots();
  EXPECT_EQ(after[77], 9000u);
  EXPECT_EQ(after[200], 9001u);
  EXPECT_EQ(after[0], 9002u);
  EXPECT_EQ(after[120], 0x80000000u);
}

TEST_F(JobLogTest, RecentLogsKeepTheNewestTwoHundred) {
  // Allocate works on job_, so the loop below switches that member between the two jobs and the
  // first id must be kept in a copy.
  const SVC_GUID nightly = job_;
  const SVC_GUID weekly = AddUser("Weekly");
  std::vector<SVC_GUID> jobs;
  for (uint32_t i = 1; i <= 201; ++i) {
    job_ = (i % 2 == 0) ? weekly : nightly;
    jobs.push_back(job_);
    uint32_t number = 0;
    ASSERT_EQ(Allocate(i, &number), SVC_OK) << i;
    if (i == 1) {
      const auto list = Recent();
      EXPECT_EQ(Get32(list.data()), 1u);
      EXPECT_TRUE(Same(GetId(list.data() + DTB_LOG_RECENT_OFFSET_IDS), jobs[0]));
      EXPECT_EQ(Get32(list.data() + 4), 0u);
    }
  }
  const auto list = Recent();
  // Entry 0 must be allocation 201 with jobs[200], and entry 199 allocation 2 with jobs[1].
  // Because the jobs alternate, ids that did not move along with their times would show up here.
  for (uint32_t i = 0; i < DTB_ROOT_LOGS_ENTRIES; ++i) {
    EXPECT_EQ(Get32(list.data() + 4 * i), 201 - i) << i;  // the first allocation fell off
    EXPECT_TRUE(Same(GetId(list.data() + DTB_LOG_RECENT_OFFSET_IDS + 16 * i), jobs[200 - i])) << i;
  }
}

TEST_F(JobLogTest, AFailedSlotReadAllocatesNothing) {
  const SVC_GUID missing{{0x1002, 0, 0, 0x7FFF}};
  uint32_t number{};
  SVC_HANDLE hive{};
  {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    hive = 0;
    number = 0;
    EXPECT_NE(DtbClsAllocateLogEx(&engine_, &missing, 5, &number, &hive), SVC_OK);
  }
  EXPECT_EQ(hive, 0u);
  EXPECT_EQ(number, 0u);
  // The newest entry is still zero, so a failed allocation must not have added the log to the
  // root's list either.
  EXPECT_EQ(Get32(Recent().data()), 0u);
}

}  // namespace
