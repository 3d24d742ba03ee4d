// The task client against the catalog service: a data mover's context logged in with the
// task's ticket signals the task and reads its object and names; what fails leaves the
// caller's record as it was sent.
#include "dtb/task.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "catalog_service.h"
#include "dtb/context.h"
#include "task_fixture.h"

namespace {

// Checks the byte layout of a command result record, then the calls a mover makes for a running
// task: signals, object and names, and the stream walk. The task tests start the job with
// RunAsRoot, turn the task's ticket into a logged-in view with MoverView, and call the client with
// that view and the handle in script_. Records and buffers are filled with marker values
// beforehand, so a test can tell what a call wrote from what it left alone. TearDown releases the
// contexts MoverView collected before the base fixture takes its turn.
TEST(CommandResultRecord, FieldsSitAtTheirOffsetsAndEveryShortOrUnterminatedRecordIsRefused) {
  BVR_PREPOSTCMD_RESULT result{};
  result.executed = 1;
  result.logged = 0;
  // Four different bytes make the byte order visible: 0x01020304 has to come out as 4, 3, 2, 1.
  result.exitCode = 0x01020304;
  result.status = 66;
  std::strcpy(result.output, "mount: busy");
  result.startTime = 0x11223344;
  result.endTime = 0x55667788;
  std::vector<uint8_t> bytes(DTB_COMMAND_RESULT_BYTES);
  ASSERT_EQ(DtbClsPut_BVR_PREPOSTCMD_RESULT(&result, DTB_COMMAND_RESULT_BYTES, bytes.data()),
            SVC_OK);
  // Four words of four bytes fill bytes 0 to 15, so the output text starts at byte 16 with its
  // 'm'.
  const std::vector<uint8_t> head = {1, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 66, 0, 0, 0, 'm'};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 17), head);
  // The two times close the record, so they are checked from its end, low byte first.
  const std::vector<uint8_t> tail = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 8, bytes.end()), tail);
  BVR_PREPOSTCMD_RESULT back{};
  ASSERT_EQ(DtbClsGet_BVR_PREPOSTCMD_RESULT(bytes.data(), DTB_COMMAND_RESULT_BYTES, &back), SVC_OK);
  // Writing the record out again compares all fields at once, including the zero bytes behind the
  // output text.
  std::vector<uint8_t> again(DTB_COMMAND_RESULT_BYTES);
  ASSERT_EQ(DtbClsPut_BVR_PREPOSTCMD_RESULT(&back, DTB_COMMAND_RESULT_BYTES, again.data()), SVC_OK);
  EXPECT_EQ(again, bytes);
  // 16 bytes end just before the output field, and the last size is one byte short of a whole
  // record.
  for (uint32_t size : {0u, 16u, DTB_COMMAND_RESULT_BYTES - 1})
    EXPECT_EQ(DtbClsGet_BVR_PREPOSTCMD_RESULT(bytes.data(), size, &back), SVC_BAD_ARGUMENT) << size;
  // The size passed below is the right one, so the refusal has to come from the output field,
  // which no longer holds a terminator.
  std::fill(bytes.begin() + 16, bytes.begin() + 16 + DTB_COMMAND_OUTPUT_BYTES, 'y');
  EXPECT_EQ(DtbClsGet_BVR_PREPOSTCMD_RESULT(bytes.data(), DTB_COMMAND_RESULT_BYTES, &back),
            SVC_BAD_ARGUMENT);
}

class TaskClientTest : public task_fixture::TaskTestOn<catalog_service::ServiceTest> {
 protected:
  void TearDown() override {
    // The contexts and the relay go while the catalog still runs; the task fixture then stops
    // it to wait for the tasks.
    for (SVC_HANDLE context : contexts_) EXPECT_EQ(EntReleaseContext(context), SVC_OK);
    contexts_.clear();
    // Zero means no relay to clean up. Otherwise a failing stop is tolerated but a failing release
    // is not, and the database service is registered again after the relay is gone.
    if (relay_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(relay_));
      EXPECT_EQ(SvcReleaseInstance(relay_), SVC_OK);
      relay_ = 0;
      EXPECT_EQ(PrvRegisterDatabaseService(), SVC_OK);
    }
    TaskTestOn::TearDown();
  }

  // Runs the job as the root, as the engine's queue names an owner, and waits for the runner.
  DTBTASK* RunAsRoot() {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    variants[0].type = SVC_VT_GUID;
    variants[0].value.guid = root_;
    EXPECT_EQ(Control(engine_, job_, DTB_CONTROL_RUN, variants), SVC_OK);
    // The tests assert that this is not null before they take a ticket from the task.
    return WaitForStart();
  }

  // Goes from the task's ticket to an authenticated context and a view on it. The checks are
  // EXPECT ones because gtest's ASSERT macros cannot be used in a function that returns a value.
  SVC_HANDLE MoverView(DTBTASK* task) {
    _tagDTBTKT ticket{};
    EXPECT_EQ(PrvGetTaskTicket(task, &ticket), SVC_OK);
    SVC_HANDLE context = 0;
    EXPECT_EQ(EntAllocateContext(&context), SVC_OK);
    // Noted before the login, so that TearDown releases the context even when the authentication
    // fails.
    contexts_.push_back(context);
    EXPECT_EQ(EntAuthenticate(context, &ticket), SVC_OK);
    SVC_HANDLE view = 0;
    EXPECT_EQ(EntAllocateView(context, nullptr, 7, &view), SVC_OK);
    return view;
  }

  // Builds a signal whose words[3] and taskFlags hold markers: 0xA5A5A5A5 still standing after a
  // call means that no answer was copied over it.
  static DTBTSK_SIG Signal(uint32_t kind, SVC_HANDLE task) {
    DTBTSK_SIG record{};
    record.code = kind;
    record.task = task;
    record.currentObjectId = SVC_GUID{{0x1002, 7, 8, 9}};
    record.words[3] = 0x5151;
    record.taskFlags = 0xA5A5A5A5;
    return record;
  }
};

// Kind 28 is accepted and replaces the marker in taskFlags; kind 29 is refused and the marker
// stays. The object id and words[3] have to read as sent in both cases.
TEST_F(TaskClientTest, ASignalCopiesTheAnswerBackOnlyOnSuccess) {
  DTBTASK* task = RunAsRoot();
  ASSERT_NE(task, nullptr);
  const SVC_HANDLE mover = MoverView(task);
  struct Case {
    uint32_t kind;
    uint32_t status;
    uint32_t flags;
  };
  for (const Case& c :
       {Case{28, SVC_OK, DTB_TASK_FLAGS_CREATED}, Case{29, SVC_NOT_HANDLED, 0xA5A5A5A5}}) {
    SCOPED_TRACE(c.kind);
    const DTBTSK_SIG sent = Signal(c.kind, script_.handle);
    DTBTSK_SIG record = sent;
    EXPECT_EQ(EntTaskSignal(mover, &record), c.status);
    EXPECT_EQ(record.taskFlags, c.flags);
    EXPECT_TRUE(store_fixture::Same(record.currentObjectId, sent.currentObjectId));
    EXPECT_EQ(record.words[3], 0x5151u);
  }
}

// Signals sent without waiting: each answer reaches its own sender, the task flags with an
// accepted one and no record with a refused one, whatever order they were sent in.
struct PostedAnswer {
  // Has to stay the first member: Answered gets a pointer to it and casts that to the whole
  // PostedAnswer.
  DTB_TASK_SIGNAL_ANSWER answer;
  uint32_t calls = 0;
  uint32_t status = ~0u;
  bool record = false;
  uint32_t flags = 0;

  static void Answered(DTB_TASK_SIGNAL_ANSWER* answer, uint32_t status, const DTBTSK_SIG* record) {
    auto* self = reinterpret_cast<PostedAnswer*>(answer);
    ++self->calls;
    self->status = status;
    // Keeps whether a record came and its flags, not the pointer, so nothing here depends on how
    // long the record lives.
    self->record = record != nullptr;
    if (record != nullptr) self->flags = record->taskFlags;
  }
};

TEST_F(TaskClientTest, APostedSignalsAnswerReachesItsOwnSenderAndARefusalComesWithoutRecord) {
  DTBTASK* task = RunAsRoot();
  ASSERT_NE(task, nullptr);
  const SVC_HANDLE mover = MoverView(task);
  PostedAnswer accepted{{PostedAnswer::Answered}};
  PostedAnswer refused{{PostedAnswer::Answered}};
  const DTBTSK_SIG first = Signal(29, script_.handle);
  const DTBTSK_SIG second = Signal(28, script_.handle);
  // The signal to be refused is posted first, so the two outcomes differ and a mix-up of the
  // senders would show in both.
  ASSERT_EQ(EntPostTaskSignal(mover, &first, &refused.answer), SVC_OK);
  ASSERT_EQ(EntPostTaskSignal(mover, &second, &accepted.answer), SVC_OK);
  // Both callbacks must have run before the counters are read, and they write into locals of this
  // test.
  ASSERT_EQ(EntSettleViewRequests(mover), SVC_OK);
  EXPECT_EQ(refused.calls, 1u);
  EXPECT_EQ(refused.status, SVC_NOT_HANDLED);
  EXPECT_FALSE(refused.record);
  EXPECT_EQ(accepted.calls, 1u);
  EXPECT_EQ(accepted.status, SVC_OK);
  EXPECT_TRUE(accepted.record);
  EXPECT_EQ(accepted.flags, DTB_TASK_FLAGS_CREATED);
  // Settled twice, nobody is told again.
  ASSERT_EQ(EntSettleViewRequests(mover), SVC_OK);
  EXPECT_EQ(refused.calls + accepted.calls, 2u);
  // Without a callback there is nobody to tell, so the post itself is refused.
  DTB_TASK_SIGNAL_ANSWER none{nullptr};
  EXPECT_EQ(EntPostTaskSignal(mover, &first, &none), SVC_BAD_ARGUMENT);
}

TEST_F(TaskClientTest, TheTaskObjectAndNamesByHandle) {
  DTBTASK* task = RunAsRoot();
  ASSERT_NE(task, nullptr);
  const SVC_HANDLE mover = MoverView(task);
  _tagDTBOBJECT object{};
  ASSERT_EQ(EntGetTaskObjectFromHandle(mover, script_.handle, &object), SVC_OK);
  EXPECT_TRUE(store_fixture::Same(object.objectId, job_));
  EXPECT_STREQ(object.name, "Nightly");

  // Room for three characters and the terminator: "Nightly" becomes "Nig", and the call still
  // succeeds.
  char name[4] = "xx";
  // Prefilled so that the empty texts expected below prove that the call wrote them.
  char owner[64] = "unchanged";
  char runAs[64] = "unchanged";
  ASSERT_EQ(EntGetTaskNameFromHandle(mover, script_.handle, sizeof name, name, sizeof owner, owner,
                                     sizeof runAs, runAs),
            SVC_OK);
  EXPECT_STREQ(name, "Nig") << "cut to its size";
  EXPECT_STREQ(owner, "") << "the job has no queued object";
  EXPECT_STREQ(runAs, "") << "no run has ended yet";
  // The first text may be left out.
  EXPECT_EQ(EntGetTaskNameFromHandle(mover, script_.handle, 0, nullptr, sizeof owner, owner,
                                     sizeof runAs, runAs),
            SVC_OK);
}

TEST_F(TaskClientTest, AFailedStreamWalkLeavesCursorCapacityAndWordAsTheyWere) {
  DTBTASK* task = RunAsRoot();
  ASSERT_NE(task, nullptr);
  const SVC_HANDLE mover = MoverView(task);
  const SVC_GUID node{{0x1002, 1, 1, 1}};
  SVC_GUID cursor{};
  uint32_t word = 77;
  uint32_t capacity = 1;
  SVC_GUID forks[1] = {};
  // This runner keeps no stream table: the catalog has no stream to hand out.
  EXPECT_NE(EntTaskGetNextPreAllocatedStream(script_.handle, mover, &node, &cursor, &word,
                                             &capacity, forks),
            SVC_OK);
  EXPECT_EQ(capacity, 1u);
  EXPECT_EQ(word, 77u);
  EXPECT_EQ(cursor.data[3], 0u);
}

TEST_F(TaskClientTest, AStreamWalkGrowsItsArrayOnceAndEndsWhenEveryStreamIsBound) {
  const SVC_GUID node{{0x1002, 1, 1, 1}};
  const SVC_GUID forks[3] = {{{0x1002, 2, 0, 1}}, {{0x1002, 2, 0, 2}}, {{0x1002, 2, 0, 3}}};
  DTBTSK_PREALLOCATED_STREAM first{};
  first.node = node;
  first.id = SVC_GUID{{0x1002, 3, 0, 10}};
  first.word = 0x4711;
  first.forkCount = 3;
  // The stream only points at the fork array, so the array has to outlive the run's use of it.
  first.forkPoints = forks;
  // The copy shares node and fork array with the first stream; its count of 1 takes in just the
  // first fork.
  DTBTSK_PREALLOCATED_STREAM second = first;
  second.id = SVC_GUID{{0x1002, 3, 0, 11}};
  second.word = 0x4712;
  second.forkCount = 1;
  // Filled before the run starts; later changes are made under the task's guard.
  script_.streams = {first, second};
  DTBTASK* task = RunAsRoot();
  ASSERT_NE(task, nullptr);
  const SVC_HANDLE mover = MoverView(task);

  SVC_GUID cursor{};
  uint32_t word = 77;
  // Too small for the first stream's three forks, while the array itself has room for them, so the
  // same array serves the second call.
  uint32_t capacity = 1;
  SVC_GUID array[3] = {};
  EXPECT_EQ(EntTaskGetNextPreAllocatedStream(script_.handle, mover, &node, &cursor, &word,
                                             &capacity, array),
            DTB_STATUS_CAPACITY);
  EXPECT_EQ(capacity, 3u) << "only the capacity is written";
  EXPECT_EQ(word, 77u);
  EXPECT_EQ(cursor.data[3], 0u);
  EXPECT_EQ(array[0].data[0], 0u);

  // The cursor did not move, so this call meets the same stream again, now with capacity 3.
  ASSERT_EQ(EntTaskGetNextPreAllocatedStream(script_.handle, mover, &node, &cursor, &word,
                                             &capacity, array),
            SVC_OK);
  EXPECT_TRUE(store_fixture::Same(cursor, first.id));
  EXPECT_EQ(word, 0x4711u);
  EXPECT_EQ(capacity, 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(store_fixture::Same(array[i], forks[i])) << i;

  // Both are claimed by their data streams before the walk goes on.
  {
    const PrvTaskGuard lock(task);
    // With the second stream bound too, nothing is left after the cursor, and the walk ends
    // without touching cursor or word.
    for (DTBTSK_PREALLOCATED_STREAM& stream : script_.streams) stream.bound = true;
  }
  const SVC_GUID before = cursor;
  EXPECT_EQ(EntTaskGetNextPreAllocatedStream(script_.handle, mover, &node, &cursor, &word,
                                             &capacity, array),
            SVC_NOT_FOUND);
  EXPECT_TRUE(store_fixture::Same(cursor, before));
  EXPECT_EQ(word, 0x4711u);
}

}  // namespace
