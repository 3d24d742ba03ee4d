// The task class's handlers that every job inherits: the schedule record kept as a header and
// 66 event chunks (a write that fails midway leaves the previous schedule whole), the barcode
// options, the pages, the queue and progress words of a client's read, the copy, move, lock and
// link deletion of jobs and their task links, and the group's action entries in the status
// record of a running job of jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "dbsxalert_int.h"
#include "dbsxcopy_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxjoj_int.h"
#include "dbsxlink_int.h"
#include "dbsxmove_int.h"
#include "dbsxpage_int.h"
#include "dbsxque_int.h"
#include "sup/datetime.h"
#include "sup/format.h"
#include "sup/message.h"
#include "task_fixture.h"
#include "task_standin.h"

namespace {

using store_fixture::Get32;
using store_fixture::Put32;
using store_fixture::Same;
using task_fixture::TaskTest;
using Record = std::vector<uint8_t>;

// Times are in seconds. A run set this far ahead stays waiting for as long as a test takes.
constexpr uint32_t kDay = 86400;
constexpr uint32_t kBarcode = 0x4001021E;
// The three stored parts add up to this size: 4 + 4072 + 4072 = 8148.
constexpr uint32_t kBarcodeBytes = 8148;
constexpr uint32_t kPageTaskStatus = 0x41010001;
constexpr uint32_t kLogList = 0x20010600;
constexpr uint32_t kTemporary = 0x100;
constexpr uint32_t kFormatJob = 0x350;  // a media job: its class keeps temporary jobs
constexpr uint32_t kSortJob = 0x353;
// The tests expect exactly this status back, which shows that the task class hands on the base
// class's failure unchanged.
constexpr uint32_t kFault = 112;
constexpr uint32_t kJobFolder = 0x320;  // a container that holds jobs

// The result points into the record's own bytes, so it is good only until the vector is resized or
// assigned, and the record must be at least a header long.
_tagDTBPRP_QUEUE* Q(Record& record) {
  return reinterpret_cast<_tagDTBPRP_QUEUE*>(record.data());
}

bool IsInvalid(const SVC_GUID& id) {
  return EntCheckObjectId(&id) != SVC_OK;
}

// Writes of the chosen property to the task class's base class fail, as a full disk would
// make them; the task class's own handling above it runs as it does.
class BaseWriteFault {
 public:
  // The handler is swapped in the live class descriptor, so every put that reaches the base class
  // goes through Put while the object lives. Only one such object may exist at a time: a second
  // would save Put as the original, and Put would then call itself.
  BaseWriteFault() {
    base_ = EntGetClassEx(OBJ_PUR_VIRTUAL);
    EXPECT_NE(base_, nullptr);
    if (base_ == nullptr) return;
    original_ = base_->PutProperty;
    g_original = original_;
    base_->PutProperty = &BaseWriteFault::Put;
  }
  ~BaseWriteFault() {
    // The descriptor outlives the test, so the handler must go back even when an assertion leaves
    // the scope early.
    if (base_ != nullptr) base_->PutProperty = original_;
    g_failing = 0;
  }
  // A copy would restore the handler a second time, perhaps after another object had replaced it.
  BaseWriteFault(const BaseWriteFault&) = delete;
  BaseWriteFault& operator=(const BaseWriteFault&) = delete;
  // Zero turns the failure off while the hook stays in place.
  void Fail(uint32_t propertyId) { g_failing = propertyId; }

 private:
  // The chosen property is refused before the original handler sees it, so nothing of it is
  // stored. Other properties pass through, which lets the earlier steps of a multi-part write
  // really happen.
  static uint32_t Put(void* block) {
    auto* call = static_cast<DTB_PUT_CALL*>(block);
    if (g_failing != 0 && call->propertyId == g_failing) return kFault;
    return g_original(block);
  }
  // The handler is a plain function with no object to reach, so what it needs is kept in statics.
  static inline DTB_CLASS_OPERATION g_original = nullptr;
  static inline uint32_t g_failing = 0;
  _tagDTBCLS* base_ = nullptr;
  DTB_CLASS_OPERATION original_ = nullptr;
};

// The fixture's helpers write and read a job either as the engine or as a client, since the task
// class treats the two differently. Those that call the class functions directly take the database
// lock in an inner block and release it before they return.
class TaskClassTest : public TaskTest {
 protected:
  // A schedule of kind "selected" with its one run `ahead` seconds away and a pattern in
  // chunks 0, 33 and 65, so every chunk's place is seen.
  Record Schedule(uint32_t ahead, uint8_t seed) {
    Record record(DTB_QUEUE_BYTES, 0);
    uint32_t now = 0;
    EXPECT_EQ(SvcGetTime(&now), SVC_OK);
    EXPECT_EQ(EntQueueSetQueueType(Q(record), DTB_QUEUE_SELECTED), SVC_OK);
    EXPECT_EQ(EntQueueSetStartTime(Q(record), now + ahead), SVC_OK);
    EXPECT_EQ(EntQueueSetEvent(Q(record), 0, 3), SVC_OK);
    for (uint32_t chunk : {0u, 33u, 65u}) {
      // The last byte of a chunk carries the seed and the middle byte the seed plus the chunk
      // number. With seed 0x5A the middle bytes of chunks 0, 33 and 65 are 0x5A, 0x7B and 0x9B, so
      // chunks that changed places would not compare equal.
      uint8_t* at = record.data() + DTB_QUEUE_HEADER_BYTES + DTB_SCHEDULE_EVENT_CHUNK_BYTES * chunk;
      at[DTB_SCHEDULE_EVENT_CHUNK_BYTES - 1] = seed;
      at[DTB_SCHEDULE_EVENT_CHUNK_BYTES / 2] = static_cast<uint8_t>(seed + chunk);
    }
    return record;
  }
  // A job of each class in the home container, each run once as the client.
  std::vector<SVC_GUID> RunJobsOf(const std::vector<uint32_t>& classes) {
    std::vector<SVC_GUID> jobs;
    for (uint32_t classId : classes) {
      char name[32] = {};
      // The class number goes into the name, so jobs of different classes get different names in
      // the one container.
      Txtsnprintf(name, sizeof name, "Job %lx", classId);
      jobs.push_back(Add(home_, classId, name));
      EXPECT_EQ(RunAsClient(jobs.back()), SVC_OK) << classId;
    }
    return jobs;
  }
  uint32_t ReadSchedule(const SVC_GUID& job, Record* record) {
    // The buffer is filled with 0xEE first, so a byte the read leaves alone does not pass for a
    // zero.
    record->assign(DTB_QUEUE_BYTES, 0xEE);
    return Get(engine_, job, DTB_PRP_QUEUE, record);
  }
  uint32_t WriteAsClient(const SVC_GUID& job, const Record& record) {
    // The client's request and the client option go together here. The tests that write with
    // engine_ and no option get the engine's treatment instead, as with the held bit.
    return Put(ClientRequest(client_), job, DTB_PRP_QUEUE, record, DTB_OPTION_CLIENT);
  }
  SVC_GUID ClientUser() {
    DTB_LOGIN login{};
    EXPECT_EQ(PrvGetConnectionLogin(client_, &login), SVC_OK);
    return login.user;
  }
  static bool SameEvents(const Record& a, const Record& b) {
    // Only the events are compared, because storing a schedule changes header fields such as the
    // owner.
    return std::memcmp(a.data() + DTB_QUEUE_HEADER_BYTES, b.data() + DTB_QUEUE_HEADER_BYTES,
                       DTB_QUEUE_EVENT_BYTES) == 0;
  }
  DTBPAGE Pages(const SVC_GUID& id) {
    DTBPAGE pages{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetPages(&engine_, &id, &pages), SVC_OK);
    }
    return pages;
  }
  // The mode the page is listed with, or -1.
  static int64_t PageMode(const DTBPAGE& pages, uint32_t id) {
    for (uint32_t i = 0; i < pages.count; ++i)
      if (pages.ids[i] == id) return pages.modes[i];
    return -1;
  }
  // The request is the engine's own; it is the client option that asks for the queue and progress
  // words in otherInfo.
  _tagDTBOBJECT ReadAsClient(const SVC_GUID& id) {
    _tagDTBOBJECT object{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetObject(&engine_, &id, DTB_OPTION_CLIENT, &object), SVC_OK);
    }
    return object;
  }
  // The job's link in the task container.
  SVC_GUID TaskLink(const SVC_GUID& job) {
    char name[64] = {};
    // A task link bears its job's id as its name, so the id is printed in the same form and the
    // container is searched by name.
    Txtsnprintf(name, sizeof name, "%g", &job);
    SVC_GUID found{};
    struct Seek {
      const char* name;
      SVC_GUID* found;
    } seek{name, &found};
    // The enumeration hands its callback one variant, so the name sought and the place for the
    // result travel through it as a pointer. Both live in this function's frame, which is enough
    // because the walk ends before the function returns.
    SVC_VARIANT data{};
    data.type = SVC_VT_POINTER;
    data.value.pointer = &seek;
    auto match = [](const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* d) -> uint32_t {
      auto* s = static_cast<Seek*>(d->value.pointer);
      // The walk goes on after a match, as the callback always answers SVC_OK. With no match the
      // id returned stays all zero.
      if (std::strcmp(object->name, s->name) == 0) *s->found = object->objectId;
      return SVC_OK;
    };
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      SUP_IGNORE_STATUS(DtbClsEnumObjectChildren(&engine_, &DtbWellKnownIds().tasks,
                                                 DTB_OPTION_LINK_ITSELF, match, &data));
    }
    return found;
  }
};

// ---- Schedule ----

TEST_F(TaskClassTest, ANeverSetScheduleReadsAsNoneWithAnInvalidOwner) {
  Record record;
  EXPECT_EQ(ReadSchedule(job_, &record), SVC_OK);
  EXPECT_EQ(Q(record)->queueType, uint32_t{DTB_QUEUE_NONE});
  EXPECT_TRUE(IsInvalid(Q(record)->ownerId));
  EXPECT_EQ(Q(record)->ownerClassId, uint32_t{OBJ_JOB_OF_JOBS});
  EXPECT_EQ(Q(record)->rotationAllowed, 0u);
  EXPECT_EQ(record[DTB_QUEUE_HEADER_BYTES], 0u) << "the caller's buffer is cleared";
}

TEST_F(TaskClassTest, AClientsScheduleIsStoredWholeOwnedByTheWriterAndQueued) {
  Record written = Schedule(kDay, 0x5A);
  // The record names some other owner on purpose. The stored schedule must name the client's user
  // instead, whatever the client put there.
  Q(written)->ownerId = SVC_GUID{{1, 2, 3, 4}};
  ASSERT_EQ(WriteAsClient(job_, written), SVC_OK);

  Record read;
  ASSERT_EQ(ReadSchedule(job_, &read), SVC_OK);
  EXPECT_TRUE(SameEvents(read, written));
  EXPECT_TRUE(Same(Q(read)->ownerId, ClientUser())) << "the writer owns the schedule";
  EXPECT_EQ(Q(read)->ownerClassId, uint32_t{OBJ_JOB_OF_JOBS});
  const std::optional<DTB_QUEUE_INFO> info = task_standin::QueueInfo(job_);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->nextRunTime, Q(written)->startTime);
  EXPECT_EQ(Q(read)->nextRunTime, Q(written)->startTime) << "the header keeps the next run";
  EXPECT_TRUE(Same(info->ownerId, ClientUser()));

  // One byte less than the whole record is refused both ways, for the read and for the write.
  std::vector<uint8_t> small(DTB_QUEUE_BYTES - 1);
  EXPECT_EQ(Get(engine_, job_, DTB_PRP_QUEUE, &small), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Put(engine_, job_, DTB_PRP_QUEUE, small), SVC_BAD_ARGUMENT);
}

TEST_F(TaskClassTest, AClientsWriteLeavesAHeldJobHeld) {
  ASSERT_EQ(Put(engine_, job_, DTB_PRP_QUEUE, Schedule(kDay, 1)), SVC_OK);
  ASSERT_EQ(Control(ClientRequest(client_), job_, DTB_CONTROL_PAUSE_SCHEDULE), SVC_OK);
  Record unheld = Schedule(kDay, 2);
  // With its flags cleared the record asks for a job that is not held. The client's write must not
  // release it; the engine's write of the same record below does.
  Q(unheld)->flags = 0;
  ASSERT_EQ(WriteAsClient(job_, unheld), SVC_OK);
  const std::optional<DTB_QUEUE_INFO> info = task_standin::QueueInfo(job_);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->state, uint32_t{DTB_QUEUE_STATE_HELD});

  // The engine's own write takes the record's held bit.
  ASSERT_EQ(Put(engine_, job_, DTB_PRP_QUEUE, unheld), SVC_OK);
  EXPECT_EQ(task_standin::QueueInfo(job_)->state, uint32_t{DTB_QUEUE_STATE_WAITING});
}

TEST_F(TaskClassTest, TheHeaderWrittenAloneSetsTheQueuedImmediateRun) {
  ASSERT_EQ(Put(engine_, job_, DTB_PRP_QUEUE, Schedule(kDay, 1)), SVC_OK);
  Record header(DTB_QUEUE_HEADER_BYTES, 0);
  // The stored header is read first and a single field changed, so the rest is written back as it
  // was.
  ASSERT_EQ(Get(engine_, job_, DTB_PROPERTY_SCHEDULE_HEADER, &header), SVC_OK);
  Put32(header.data() + offsetof(_tagDTBPRP_QUEUE, immediateRun), 1);
  ASSERT_EQ(Put(engine_, job_, DTB_PROPERTY_SCHEDULE_HEADER, header), SVC_OK);
  EXPECT_EQ(task_standin::QueueInfo(job_)->immediateRun, 1u);
}

// Whatever part of the write fails, the previous schedule reads back as it was and the queue
// still has its run.
TEST_F(TaskClassTest, AWriteFailingMidwayLeavesThePreviousScheduleWhole) {
  const Record old = Schedule(kDay, 0x11);
  ASSERT_EQ(Put(engine_, job_, DTB_PRP_QUEUE, old), SVC_OK);
  // Later reads are compared with the schedule as it reads back, not with the record handed in,
  // since storing may fill in header fields.
  Record stored;
  ASSERT_EQ(ReadSchedule(job_, &stored), SVC_OK);
  const uint32_t oldNext = task_standin::QueueInfo(job_)->nextRunTime;

  // The failures fall on the first, a middle and the last of the 66 chunks, and on the header.
  const uint32_t failing[] = {DTB_PROPERTY_SCHEDULE_EVENTS, DTB_PROPERTY_SCHEDULE_EVENTS + 33,
                              DTB_PROPERTY_SCHEDULE_EVENTS + 65, DTB_PROPERTY_SCHEDULE_HEADER};
  for (uint32_t property : failing) {
    SCOPED_TRACE(property);
    BaseWriteFault fault;
    fault.Fail(property);
    // The new schedule differs in both its events and its run time, so a part of it left behind
    // would show in the record or in the queue.
    EXPECT_EQ(WriteAsClient(job_, Schedule(2 * kDay, 0x77)), kFault);
    // The failure is turned off before the read so that the check sees ordinary handling. The
    // handler itself is put back at the end of each pass.
    fault.Fail(0);
    Record after;
    ASSERT_EQ(ReadSchedule(job_, &after), SVC_OK);
    EXPECT_EQ(std::memcmp(after.data(), stored.data(), DTB_QUEUE_BYTES), 0);
    EXPECT_EQ(task_standin::QueueInfo(job_)->nextRunTime, oldNext) << "the queue is unchanged";
  }
}

TEST_F(TaskClassTest, AFirstWriteFailingMidwayLeavesNoSchedule) {
  const SVC_GUID job = AddJob("Fresh");
  {
    BaseWriteFault fault;
    // The job has no earlier schedule to go back to, so the chunks written before number 40 have
    // to be removed, not restored.
    fault.Fail(DTB_PROPERTY_SCHEDULE_EVENTS + 40);
    EXPECT_EQ(WriteAsClient(job, Schedule(kDay, 3)), kFault);
  }
  Record after;
  EXPECT_EQ(ReadSchedule(job, &after), SVC_OK);
  EXPECT_EQ(Q(after)->queueType, uint32_t{DTB_QUEUE_NONE});
  EXPECT_TRUE(IsInvalid(Q(after)->ownerId));
  EXPECT_TRUE(SameEvents(after, Record(DTB_QUEUE_BYTES, 0)));
  // Chunks 0 and 39 are the two ends of the range below the failing chunk.
  for (uint32_t chunk : {0u, 39u}) {
    uint32_t record = 0;
    EXPECT_EQ(PropertyRecord(job, DTB_PROPERTY_SCHEDULE_EVENTS + chunk, &record), SVC_NOT_FOUND)
        << "chunk " << chunk << " written before the failure is gone";
  }
  EXPECT_FALSE(task_standin::QueueInfo(job).has_value());
}

// ---- Barcode options ----

TEST_F(TaskClassTest, BarcodeOptionsAreKeptInThreeStoredParts) {
  const Record written = Pattern(kBarcodeBytes, 9);
  ASSERT_EQ(Put(engine_, job_, kBarcode, written), SVC_OK);
  Record read(kBarcodeBytes, 0);
  ASSERT_EQ(Get(engine_, job_, kBarcode, &read), SVC_OK);
  EXPECT_EQ(read, written);
  // The parts lie end to end in the client's record: 0 to 3, 4 to 4075 and 4076 to 8147. The
  // property numbers do not follow the order of the offsets.
  const struct {
    uint32_t property;
    uint32_t offset;
    uint32_t length;
  } parts[] = {{0x2001021E, 0, 4}, {0x20010220, 4, 4072}, {0x2001021F, 4076, 4072}};
  for (const auto& part : parts) {
    Record stored(part.length, 0);
    ASSERT_EQ(Get(engine_, job_, part.property, &stored), SVC_OK) << part.property;
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), written.begin() + part.offset))
        << part.property;
  }
  Record small(kBarcodeBytes - 1, 0);
  EXPECT_EQ(Get(engine_, job_, kBarcode, &small), SVC_BAD_ARGUMENT);
}

TEST_F(TaskClassTest, ABarcodeWriteFailingMidwayLeavesThePreviousOptions) {
  const SVC_GUID fresh = AddJob("Fresh");
  const Record old = Pattern(kBarcodeBytes, 1);
  ASSERT_EQ(Put(engine_, job_, kBarcode, old), SVC_OK);
  {
    BaseWriteFault fault;
    // The failing part is the one at offset 4076. The job with options must get its old ones back
    // in full, while the fresh job must keep neither of the other two parts.
    fault.Fail(0x2001021F);
    EXPECT_EQ(Put(engine_, job_, kBarcode, Pattern(kBarcodeBytes, 2)), kFault);
    EXPECT_EQ(Put(engine_, fresh, kBarcode, Pattern(kBarcodeBytes, 3)), kFault);
  }
  Record read(kBarcodeBytes, 0);
  ASSERT_EQ(Get(engine_, job_, kBarcode, &read), SVC_OK);
  EXPECT_EQ(read, old);
  for (uint32_t part : {0x2001021Eu, 0x20010220u}) {
    uint32_t record = 0;
    EXPECT_EQ(PropertyRecord(fresh, part, &record), SVC_NOT_FOUND) << "nothing left of " << part;
  }
}

// ---- Pages ----

TEST_F(TaskClassTest, PagesShowTheScheduleTheRunningTaskAndLogsOnlyWhenThereAreAny) {
  const SVC_GUID backup = Add(home_, CNT_JOB_BACKUP, "Backup");
  DTBPAGE pages = Pages(backup);
  // The schedule page's mode serves as the yardstick: the barcode page has the same mode with
  // DTB_PAGE_ENGINE added, and the log page has it unchanged.
  const int64_t mode = PageMode(pages, DTB_PRP_QUEUE);
  ASSERT_GE(mode, 0) << "the schedule page";
  EXPECT_EQ(PageMode(pages, kBarcode), mode | DTB_PAGE_ENGINE);
  EXPECT_EQ(PageMode(pages, kPageTaskStatus), -1) << "no task runs";
  EXPECT_EQ(PageMode(pages, kLogList), -1) << "no log yet";

  // The log list is 250 words. Only the last one, at byte 996, is set, so the page must appear
  // even when the sole log is in the final place.
  Record logs(1000, 0);
  Put32(logs.data() + 4 * 249, 3);
  ASSERT_EQ(Put(engine_, backup, kLogList, logs), SVC_OK);
  EXPECT_EQ(PageMode(Pages(backup), kLogList), mode);

  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  ASSERT_NE(WaitForStart(), nullptr);
  pages = Pages(job_);
  EXPECT_EQ(PageMode(pages, kPageTaskStatus), 1) << "a running task";
  EXPECT_EQ(PageMode(pages, DTB_PRP_QUEUE), mode);
  // The run is let go and waited for, so that no task is left in the middle of its work when the
  // fixture is taken down.
  Release(0);
  WaitForEnd();
}

// ---- Object record words ----

TEST_F(TaskClassTest, AClientsReadShowsTheQueueWhileIdleAndTheProgressWhileRunning) {
  // In a client's read word 14 is the queue state, word 15 the next run time, words 16 to 19 the
  // owner's id and word 20 the percentage.
  _tagDTBOBJECT idle = ReadAsClient(job_);
  EXPECT_EQ(idle.otherInfo[14], 0u);
  EXPECT_EQ(idle.otherInfo[15], 0u);
  SVC_GUID owner{};
  std::memcpy(owner.data, &idle.otherInfo[16], 16);
  EXPECT_TRUE(IsInvalid(owner)) << "no queued object";

  ASSERT_EQ(WriteAsClient(job_, Schedule(kDay, 1)), SVC_OK);
  const uint32_t next = task_standin::QueueInfo(job_)->nextRunTime;
  idle = ReadAsClient(job_);
  EXPECT_EQ(idle.otherInfo[14], uint32_t{DTB_QUEUE_STATE_WAITING});
  EXPECT_EQ(idle.otherInfo[15], next);
  std::memcpy(owner.data, &idle.otherInfo[16], 16);
  EXPECT_TRUE(Same(owner, ClientUser()));

  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  DTBTASK* task = WaitForStart();
  ASSERT_NE(task, nullptr);
  // Four objects selected and one completed give 1 * 100 / 4 = 25. Null is passed for the bytes in
  // both calls, so the percentage can rest on the counts alone.
  ASSERT_EQ(DtbClsAddTaskSelected(task, 4, nullptr), SVC_OK);
  ASSERT_EQ(DtbClsAddTaskCompletion(task, 1, nullptr), SVC_OK);
  const _tagDTBOBJECT running = ReadAsClient(job_);
  EXPECT_EQ(running.otherInfo[20], 25u) << "one of four, by count while no size is known";
  EXPECT_EQ(running.otherInfo[14], 0u) << "queue words only while no task runs";
  EXPECT_EQ(running.otherInfo[15], 0u);
  std::memcpy(owner.data, &running.otherInfo[16], 16);
  EXPECT_TRUE(IsInvalid(owner));
  ASSERT_EQ(PrvTaskClearFlag(task, &task->flags, DTB_TASK_FLAG_SELECTED_KNOWN), 0x50u);
  EXPECT_EQ(ReadAsClient(job_).otherInfo[20], 0u) << "no percentage before the selection is known";
  Release(0);
  WaitForEnd();
}

// The job's own words keep the run's percentage once the run is over, as its task showed it.
TEST_F(TaskClassTest, AFinishedRunLeavesItsPercentageInTheJobsWords) {
  // The expected percentages are 1 of 4, 3 of 3 and 0 of 5.
  struct Case {
    const char* job;
    uint32_t selected;
    uint32_t completed;
    uint32_t percent;
  };
  const Case cases[] = {{"Quarter", 4, 1, 25}, {"Whole", 3, 3, 100}, {"None yet", 5, 0, 0}};
  // The waits take the number of runs so far, so the count goes up with each case and the same
  // number is used for the start and the end.
  uint32_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    // A job of its own each: the last run's task may still hold its job's lock.
    const SVC_GUID job = AddJob(c.job);
    ASSERT_EQ(RunAsClient(job), SVC_OK);
    DTBTASK* task = WaitForStart(++runs);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(DtbClsAddTaskSelected(task, c.selected, nullptr), SVC_OK);
    // With nothing completed no completion is reported at all, and the percentage must still read
    // as 0.
    if (c.completed != 0) {
      ASSERT_EQ(DtbClsAddTaskCompletion(task, c.completed, nullptr), SVC_OK);
    }
    EXPECT_EQ(ReadAsClient(job).otherInfo[20], c.percent) << "while the task runs";
    Release(0);
    WaitForEnd(runs);
    // This read has to come after the wait for the end, since it looks at what the finished run
    // left in the job's record.
    EXPECT_EQ(Read(job).otherInfo[20], c.percent) << "the stored words";
  }
}

// ---- Copy, move, lock, delete link ----

TEST_F(TaskClassTest, ACopiedJobStartsWithoutTheSourcesRunFigures) {
  _tagDTBOBJECT source = Read(job_);
  // The figures are written straight into the job's record, as if a run had ended, so there is
  // something for the copy to drop.
  source.otherInfo[DTB_JOB_INFO_STATE] = DTB_TASK_ENDED;
  source.otherInfo[DTB_JOB_INFO_SELECTED] = 9;
  source.otherInfo[DTB_JOB_INFO_COMPLETION] = 5;
  const SVC_GUID folder = Add(home_, kJobFolder, "Folder");
  SVC_GUID copy{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsUpdateObject(&engine_, &job_, DTB_UPDATE_NO_RENAME, &source), SVC_OK);
    EXPECT_EQ(DtbClsCopyObject(&engine_, &folder, &job_, DTB_OPTION_CLIENT, nullptr, &copy),
              SVC_OK);
  }
  const _tagDTBOBJECT copied = Read(copy);
  EXPECT_EQ(copied.classId, uint32_t{OBJ_JOB_OF_JOBS});
  EXPECT_EQ(copied.otherInfo[DTB_JOB_INFO_STATE], 0u);
  EXPECT_EQ(copied.otherInfo[DTB_JOB_INFO_SELECTED], 0u);
  EXPECT_EQ(copied.otherInfo[DTB_JOB_INFO_COMPLETION], 0u);
  EXPECT_EQ(Read(job_).otherInfo[DTB_JOB_INFO_SELECTED], 9u) << "the source keeps its own";
}

// A link of a job's own class stands for the job when a client copies or moves it. (The task
// container's links are of a class that is never copied.)
TEST_F(TaskClassTest, AClientsCopyOrMoveOfAJobLinkActsOnItsJob) {
  const SVC_GUID folder = Add(home_, kJobFolder, "Folder");
  const SVC_GUID other = Add(home_, kJobFolder, "Other");
  SVC_GUID link{};
  SVC_GUID copy{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The link is named Shortcut and the job Nightly, so the copy's name below tells which of the
    // two was copied.
    EXPECT_EQ(DtbClsAddLink(&engine_, &job_, &folder, 0, "Shortcut", 0, &link), SVC_OK);
    EXPECT_EQ(DtbClsCopyObject(&engine_, &other, &link, DTB_OPTION_CLIENT, nullptr, &copy), SVC_OK);
  }
  const _tagDTBOBJECT copied = Read(copy);
  EXPECT_EQ(copied.classId, uint32_t{OBJ_JOB_OF_JOBS});
  EXPECT_TRUE(Same(copied.parentObjectId, other));
  EXPECT_EQ(copied.flags & DTB_OBJECT_FLAG_LINK, 0u) << "the job, not the link, is copied";
  EXPECT_STREQ(copied.name, "Nightly");

  const SVC_GUID third = Add(home_, kJobFolder, "Third");
  _tagDTBOBJECT linkSelf{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // With the client option the move is passed on to the job the link stands for. The link's own
    // record is then read with DTB_OPTION_LINK_ITSELF to show that its parent has not changed.
    EXPECT_EQ(DtbClsMoveObject(&engine_, &third, &link, DTB_OPTION_CLIENT), SVC_OK);
    EXPECT_EQ(DtbClsGetObject(&engine_, &link, DTB_OPTION_LINK_ITSELF, &linkSelf), SVC_OK);
  }
  EXPECT_TRUE(Same(Read(job_).parentObjectId, third)) << "the job moved";
  EXPECT_TRUE(Same(linkSelf.parentObjectId, folder)) << "the link stays";

  // The engine's own move of the link moves the link.
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsMoveObject(&engine_, &other, &link, 0), SVC_OK);
    EXPECT_EQ(DtbClsGetObject(&engine_, &link, DTB_OPTION_LINK_ITSELF, &linkSelf), SVC_OK);
  }
  EXPECT_TRUE(Same(linkSelf.parentObjectId, other));
}

TEST_F(TaskClassTest, ALockQueryOfARunningJobNamesItsTask) {
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  ASSERT_NE(WaitForStart(), nullptr);
  // The outputs start with values the call must replace, so one that was left untouched would be
  // noticed.
  uint32_t locked = 0;
  char user[256] = "x";
  char node[256] = "y";
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObjectLock(&engine_, &job_, &locked, sizeof user, user, sizeof node, node),
              SVC_OK);
  }
  EXPECT_EQ(locked, 1u);
  // A running task holds the lock, so the user text is a fixed message and the node name is
  // emptied.
  EXPECT_STREQ(user, SvcGetMessagePtr(0x1E0091));
  EXPECT_STREQ(node, "");
  Release(0);
  WaitForEnd();
}

TEST_F(TaskClassTest, ATemporaryJobGoesWithItsLockUnlessItsClassKeepsIt) {
  // Two things decide the outcome: the temporary flag and the job's class. The second row drops
  // the flag and the third changes the class, and either is enough to keep the job.
  const struct {
    uint32_t classId;
    uint32_t flags;
    bool kept;
  } cases[] = {
      {OBJ_JOB_OF_JOBS, kTemporary, false},
      {OBJ_JOB_OF_JOBS, 0, true},
      {kFormatJob, kTemporary, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.classId);
    SVC_GUID id{};
    uint32_t read = 0;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &home_, DTB_OPTION_UNCHECKED, c.classId, c.flags,
                                      "Temporary", &id),
                SVC_OK);
      const _tagDTBRQU owner = ClientRequest(client_);
      EXPECT_EQ(DtbClsLockObject(&owner, &id), SVC_OK);
      // Giving up the lock is the step that deletes a temporary job, so the lock and unlock must
      // come as a pair before the read.
      EXPECT_EQ(DtbClsUnlockObject(&owner, &id), SVC_OK);
      _tagDTBOBJECT object{};
      read = DtbClsGetObject(&engine_, &id, 0, &object);
      // A job that was kept is deleted here, so that the next pass starts without it.
      if (read == SVC_OK) SUP_IGNORE_STATUS(DtbClsDeleteObject(&engine_, &id, 0));
    }
    EXPECT_EQ(read == SVC_OK, c.kept);
  }
}

TEST_F(TaskClassTest, DeletingATaskLinkClearsItsJobsAlerts) {
  _tagDTBALERT_RQU record{};
  record.code = 5;
  record.objectIds[0] = job_;
  SVC_HANDLE alert = 0;
  // TaskLink takes the database lock for its own search and gives it up again before the block
  // below takes it.
  const SVC_GUID link = TaskLink(job_);
  bool left = false;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsRaiseAlert(&engine_, &record, &alert), SVC_OK);
    EXPECT_EQ(DtbClsDeleteObject(&engine_, &link, DTB_OPTION_LINK_ITSELF), SVC_OK);
    SVC_HANDLE next = 0;
    _tagDTBALERT_RQU seen{};
    left = false;
    // The walk starts from handle 0 and ends at the first status other than SVC_OK. Alerts of
    // other objects may remain; only the job's own must be gone.
    while (DtbClsGetNextAlertRequest(&engine_, &next, &seen) == SVC_OK)
      left = left || Same(seen.objectIds[0], job_);
  }
  EXPECT_FALSE(left);
}

// ---- The request form of the task state ----

TEST_F(TaskClassTest, TheTaskStateOfAJobIsItsLastRunsState) {
  // The value 0xFF is no expected state, so the 0 checked below must have been written by the
  // call.
  uint32_t state = 0xFF;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetTaskStatus(&engine_, &job_, 0, &state), SVC_OK);
  }
  EXPECT_EQ(state, 0u) << "never run";
  ASSERT_EQ(RunAsClient(job_), SVC_OK);
  ASSERT_NE(WaitForStart(), nullptr);
  Release(0);
  WaitForEnd();
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetTaskStatus(&engine_, &job_, 0, &state), SVC_OK);
    const SVC_GUID missing{{0x1002, 0, 0, 0x7777}};
    EXPECT_NE(DtbClsGetTaskStatus(&engine_, &missing, 0, &state), SVC_OK);
  }
  EXPECT_EQ(state, uint32_t{DTB_TASK_ENDED});
}

// ---- Runs of the job classes whose runners move data ----

TEST_F(TaskClassTest, JobsWithoutDevicesEndWithNoDevice) {
  // Backup, restore and verify without devices; a format without selections; a sort, which has
  // no operation.
  const std::vector<uint32_t> classes = {CNT_JOB_BACKUP, CNT_JOB_RESTORE, CNT_JOB_VERIFY,
                                         kFormatJob, kSortJob};
  const std::vector<SVC_GUID> jobs = RunJobsOf(classes);
  // The jobs were only started above. Their end states can be read once the stop has waited for
  // their tasks, and the start makes the catalog usable for those reads.
  ASSERT_EQ(StopCatalog(), SVC_OK) << "waits for every task";
  ASSERT_EQ(StartCatalog(), SVC_OK);
  // The request is fetched again because the one held from before the stop belongs to the previous
  // start.
  engine_ = DtbGlobals().globalRequest;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const _tagDTBOBJECT record = Read(jobs[i]);
    EXPECT_EQ(record.otherInfo[DTB_JOB_INFO_STATE], uint32_t{DTB_TASK_ENDED}) << classes[i];
    EXPECT_EQ(record.otherInfo[DTB_JOB_INFO_COMPLETION], 1040u) << classes[i];
  }
}

// ---- A job of jobs' action entries ----

// Groups run by the engine's own runner; a member's run is held at its start (the database
// lock given up) until the test lets it go, so the group is seen mid-run.
class GroupStatusTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // Control reads g_test as soon as it is called, so the pointer is set before the handler goes
    // into the descriptor.
    g_test = this;
    descriptor_ = EntGetClassEx(OBJ_JOB_OF_JOBS);
    ASSERT_NE(descriptor_, nullptr);
    engineControl_ = descriptor_->ControlObject;
    descriptor_->ControlObject = &GroupStatusTest::Control;
    client_ = Client(store_fixture::kFullRights);
  }
  void TearDown() override {
    // The order matters. A member still held would keep its task from ending, so it is let go
    // first. The catalog is then stopped, and only after that are the handler restored and g_test
    // cleared, as a running task may use both.
    LetGo();
    if (descriptor_ != nullptr) {
      SUP_IGNORE_STATUS(StopCatalog());
      descriptor_->ControlObject = engineControl_;
    }
    g_test = nullptr;
    StoreTest::TearDown();
  }
  static uint32_t Control(void* block) {
    auto* call = static_cast<DTB_CONTROL_CALL*>(block);
    GroupStatusTest& self = *g_test;
    // Only the start of the chosen member is taken over. Every other control call, the group's own
    // start included, goes to the engine's handler.
    if (call->code != DTB_CONTROL_TASK_START || !Same(*call->objectId, self.held_))
      return self.engineControl_(block);
    // The start is passed straight to the base class, past the job class's own handler, and a
    // refusal there is returned without any wait.
    const uint32_t taken = PrvCallBaseClass(OBJ_JOB_OF_JOBS, dtb_slot::CONTROL_OBJECT, call);
    if (taken != SVC_OK) return taken;
    // The database lock is given up during the wait, so the test can read the group's status
    // meanwhile. Locals end in reverse order, so mutex_ is released before this object ends.
    PrvDatabaseUnlocked unlocked;
    std::unique_lock<std::mutex> hold(self.mutex_);
    self.started_ = true;
    self.changed_.notify_all();
    // The wait has a bound, so a test that never lets the member go fails here and does not hang.
    EXPECT_TRUE(self.changed_.wait_for(hold, task_fixture::kBound, [&] { return self.free_; }));
    return SVC_OK;
  }
  void LetGo() {
    std::lock_guard<std::mutex> hold(mutex_);
    // The flag stays set, so a second call, such as the one in TearDown, does no harm, and a start
    // that comes later does not wait.
    free_ = true;
    changed_.notify_all();
  }
  bool WaitForHeldStart() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The wait looks at the flag and not just the signal, so a start that came before this call is
    // not missed.
    return changed_.wait_for(hold, task_fixture::kBound, [&] { return started_; });
  }
  SVC_GUID Group(uint32_t options, const std::vector<SVC_GUID>& members) {
    const SVC_GUID id = Add(home_, OBJ_JOB_OF_JOBS, "Group");
    Record word(4);
    Put32(word.data(), options);
    EXPECT_EQ(Put(engine_, id, DTB_PROPERTY_JOJ_OPTIONS, word), SVC_OK);
    // Members are written as 16-byte ids from the first slot on, and the slots after them stay
    // zero. The list must fit in DTB_JOJ_MEMBER_BYTES, as the loop does not check it.
    Record slots(DTB_JOJ_MEMBER_BYTES);
    for (size_t i = 0; i < members.size(); ++i) store_fixture::PutId(slots, 16 * i, members[i]);
    EXPECT_EQ(Put(engine_, id, DTB_PROPERTY_JOJ_MEMBERS, slots, DTB_PUT_AS_RECORD), SVC_OK);
    return id;
  }

  static inline GroupStatusTest* g_test = nullptr;
  _tagDTBCLS* descriptor_ = nullptr;
  DTB_CLASS_OPERATION engineControl_ = nullptr;
  SVC_HANDLE client_ = 0;
  // Control reads this without taking the mutex, so a test sets it before it runs the group.
  SVC_GUID held_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are read and written under mutex_, and changed_ signals a change of either.
  bool started_ = false;
  bool free_ = false;
};

TEST_F(GroupStatusTest, ARunningGroupListsItsOptionsAndEveryStartedMember) {
  const SVC_GUID first = Add(home_, OBJ_JOB_OF_JOBS, "First");
  const SVC_GUID second = Add(home_, OBJ_JOB_OF_JOBS, "Second");
  held_ = first;
  // The members are to run in this order. While the first is held the second has not started, so
  // it must not be listed.
  const SVC_GUID group = Group(DTB_JOJ_GO_ON, {first, second});
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  const _tagDTBRQU request = ClientRequest(client_);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsControlObject(&request, &group, DTB_CONTROL_RUN, variants), SVC_OK);
  }
  ASSERT_TRUE(WaitForHeldStart());

  // The fill shows where the record ends: the first byte after the second entry must still be
  // 0xEE.
  Record status(DTB_TASK_STATUS_RECORD_BYTES, 0xEE);
  ASSERT_EQ(Get(engine_, group, DTB_PROPERTY_TASK_STATUS, &status), SVC_OK);
  EXPECT_EQ(Get32(&status[4]), uint32_t{DTB_TASK_RUNNING});
  // The word at 108 is the entry count: one for the options and one for the first member.
  ASSERT_EQ(Get32(&status[108]), 2u) << "the options and the one member started";
  const uint8_t* options = &status[DTB_TASK_STATUS_RECORD_HEAD];
  EXPECT_EQ(Get32(options), uint32_t{DTB_JOJ_ACTION_OPTIONS});
  EXPECT_EQ(Get32(options + 4), uint32_t{SVC_VT_NUMBER});
  // The entry's first cell starts at +4 with its type, and the value is 8 bytes further on, at
  // +12.
  EXPECT_EQ(Get32(options + 12), uint32_t{DTB_JOJ_GO_ON});
  const uint8_t* member = options + DTB_TASK_ACTION_BYTES;
  EXPECT_EQ(Get32(member), uint32_t{DTB_JOJ_ACTION_MEMBER});
  EXPECT_EQ(Get32(member + 4), uint32_t{SVC_VT_GUID});
  EXPECT_TRUE(Same(store_fixture::GetId(member + 12), first));
  EXPECT_EQ(status[DTB_TASK_STATUS_RECORD_HEAD + 2 * DTB_TASK_ACTION_BYTES], 0xEE)
      << "nothing past the last entry";

  // A buffer with room for the header and one entry gets the options entry alone.
  Record small(uint32_t{DTB_TASK_STATUS_RECORD_HEAD} + DTB_TASK_ACTION_BYTES, 0);
  // A buffer too short for all the entries is not an error: the read succeeds and the count covers
  // just the entry that fitted.
  ASSERT_EQ(Get(engine_, group, DTB_PROPERTY_TASK_STATUS, &small), SVC_OK);
  EXPECT_EQ(Get32(&small[108]), 1u);
  LetGo();
}

}  // namespace
