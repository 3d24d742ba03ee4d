// Signals 32 to 39 of a restore or verify on a running task's runner context: the hand-out of
// a medium's objects (skipping what a host cannot take), streams to hosts, the one final state
// of every object, the rights check of a started object, and the counts adding up at every
// level once the rest is counted not attempted.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dbsxtsk_int.h"
#include "dtb/records.h"
#include "rvr_fixture.h"
#include "sup/bytes.h"

namespace {

using rvr_fixture::kHostA;
using rvr_fixture::kHostB;
using rvr_fixture::kHostTaskA;
using rvr_fixture::Object;
using rvr_fixture::RstVerTest;

using rvr_fixture::Level;

// The reply as it goes back on the wire.
std::vector<uint8_t> Wire(const DTBTSK_SIG& signal) {
  std::vector<uint8_t> bytes(DTB_TSK_SIG_BYTES);
  EXPECT_EQ(DtbClsPut_DTBTSK_SIG(&signal, DTB_TSK_SIG_BYTES, bytes.data()), SVC_OK);
  return bytes;
}

SVC_GUID IdAt(const std::vector<uint8_t>& bytes, uint32_t at) {
  SVC_GUID id{};
  for (uint32_t w = 0; w < 4; ++w) id.data[w] = bytes::GetU32(bytes.data() + at + 4 * w);
  return id;
}

TEST_F(RstVerTest, TheNextItemCarriesTheObjectsFieldsAtTheirOffsets) {
  Lay({{kHostA, 4096}, {kHostA, 10}});
  DTBTSK_SIG signal = Signal(DTB_SIG_RV_NEXT_ITEM);
  ASSERT_EQ(Send(&signal), SVC_OK);
  const std::vector<uint8_t> wire = Wire(signal);
  EXPECT_EQ(bytes::GetU64(wire.data() + 12), kHostTaskA);
  EXPECT_TRUE(DtbSameObjectId(IdAt(wire, 36), kHostA));
  EXPECT_TRUE(DtbSameObjectId(IdAt(wire, 100), ObjectId(0)));
  EXPECT_EQ(bytes::GetU64(wire.data() + 156), (uint64_t{0x77} << 32) | 0x1000);
  EXPECT_EQ(bytes::GetU32(wire.data() + 176), 0x30u);
  EXPECT_EQ(bytes::GetU32(wire.data() + 184), 0xA000u);
  EXPECT_EQ(bytes::GetU64(wire.data() + 188), 4096u);
  signal = Signal(DTB_SIG_RV_NEXT_ITEM);
  ASSERT_EQ(Send(&signal), SVC_OK);
  EXPECT_TRUE(DtbSameObjectId(signal.currentObjectId, ObjectId(1)));
  for (int again = 0; again < 2; ++again) {
    signal = Signal(DTB_SIG_RV_NEXT_ITEM);
    EXPECT_EQ(Send(&signal), SVC_NO_MORE) << "the run's end answers 2 every time";
    EXPECT_NE(EntCheckObjectId(&signal.currentObjectId), SVC_OK);
  }
}

TEST_F(RstVerTest, AHostThatDidNotBeginHasItsObjectsSkippedInOneCall) {
  // 1,000 objects of host B, whose data stream never began, then one of host A.
  std::vector<Object> objects(1000, Object{kHostB, 3});
  objects.push_back({kHostA, 5});
  Lay(objects);
  DTBTSK_SIG signal = Signal(DTB_SIG_RV_NEXT_ITEM);
  ASSERT_EQ(Send(&signal), SVC_OK);
  EXPECT_TRUE(DtbSameObjectId(signal.currentObjectId, ObjectId(1000)));
  EXPECT_EQ(Of(hostB_->counts), (Level{0, 0, 1000}));
  EXPECT_EQ(hostB_->counts.bytes[3], 3000u);
  EXPECT_EQ(Of(group_->counts), (Level{0, 0, 1000}));
  EXPECT_EQ(Of(taskMedia_->counts), (Level{0, 0, 1000}));
  EXPECT_EQ(OfTask(), (Level{0, 0, 1000}));
  signal = Signal(DTB_SIG_RV_NEXT_ITEM);
  EXPECT_EQ(Send(&signal), SVC_NO_MORE);
  // The skipped objects are not counted a second time at the end.
  CountTheRest();
  EXPECT_EQ(Of(hostB_->counts), (Level{0, 0, 1000}));
  EXPECT_EQ(Of(hostA_->counts), (Level{0, 0, 1}));
  ExpectAddsUp();
}

TEST_F(RstVerTest, AQuickVerifyHandsOutEveryObjectWithoutAHostTask) {
  bytes::PutU32(runner_->jobOptions, DTB_RV_VERIFY_QUICK);
  hostA_->flags = 0;
  hostA_->task = 0;
  Lay({{kHostA, 1}, {kHostB, 2}});
  for (uint32_t n = 0; n < 2; ++n) {
    DTBTSK_SIG signal = Signal(DTB_SIG_RV_NEXT_ITEM);
    ASSERT_EQ(Send(&signal), SVC_OK);
    EXPECT_TRUE(DtbSameObjectId(signal.currentObjectId, ObjectId(n)));
    EXPECT_EQ(bytes::GetU64(signal.specific12), 0u);
  }
  EXPECT_EQ(OfTask(), (Level{0, 0, 0}));
}

TEST_F(RstVerTest, ADroppedDeviceOrAnUnknownOneGetsNoObject) {
  Lay({{kHostA, 1}});
  device_->state |= DTB_DEV_DROPPED;
  EXPECT_EQ(Send(Signal(DTB_SIG_RV_NEXT_ITEM)), uint32_t{SVC_STOP_REQUESTED});
  device_->state &= ~uint32_t{DTB_DEV_DROPPED};
  DTBTSK_SIG stranger = Signal(DTB_SIG_RV_NEXT_ITEM);
  stranger.streamId = rvr_fixture::Id(0x44, 9);
  EXPECT_NE(Send(&stranger), SVC_OK);
  device_->currentMedium = rvr_fixture::Id(0x55, 9);
  EXPECT_NE(Send(Signal(DTB_SIG_RV_NEXT_ITEM)), SVC_OK) << "a medium in neither list";
  EXPECT_EQ(groupMedia_->nextRecord, rvr_fixture::kFirstRecord);
}

// The final state of an object after a sequence of reports: completed or failed once, at
// every level.
struct FinalCase {
  const char* name;
  std::vector<uint32_t> kinds;  // 38 (with statuses 70, 71, ... in turn) or 39
  Level level;
  uint32_t failure;  // the image record's failure status afterwards
};

class FinalStateTest : public RstVerTest, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(FinalStateTest, EachObjectEndsOnceAtEveryLevel) {
  const FinalCase& c = GetParam();
  Lay({{kHostA, 100}});
  OpenStream();
  uint32_t status = 70;
  for (uint32_t kind : c.kinds) ASSERT_EQ(Send(ObjectSignal(kind, 0, status++)), SVC_OK);
  for (const Level& level : {Of(group_->counts), Of(groupMedia_->counts), Of(taskMedia_->counts),
                             Of(hostA_->counts), OfTask()})
    EXPECT_EQ(level, c.level);
  EXPECT_EQ(Image(0).restoreStatus, c.failure);
  EXPECT_EQ((Image(0).flags & DTB_IMAGE_RESTORED) != 0, c.level.completed == 1);
  EXPECT_EQ(group_->counts.bytes[c.level.completed == 1 ? 1 : 2], 100u);
  CountTheRest();
  ExpectAddsUp();
}

INSTANTIATE_TEST_SUITE_P(
    Reports, FinalStateTest,
    ::testing::Values(FinalCase{"CompletedTwice", {39, 39}, {1, 0, 0}, 0},
                      FinalCase{"FailedTwiceKeepsTheFirst", {38, 38}, {0, 1, 0}, 70},
                      FinalCase{"FailedThenCompleted", {38, 39}, {1, 0, 0}, 0},
                      FinalCase{"CompletedThenFailed", {39, 38}, {1, 0, 0}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An image hive that can no longer be written: a completion and a failure answer with the
// hive's status and count nothing at any level; once it is back, the same reports count once.
TEST_F(RstVerTest, AReportWhoseImageRecordCannotBeWrittenIsTheAnswerAndCountsNothing) {
  Lay({{kHostA, 100}, {kHostB, 200}});
  OpenStream();
  const struct {
    uint32_t kind;
    uint32_t object;
  } reports[] = {{DTB_SIG_RV_OBJECT_COMPLETE, 0}, {DTB_SIG_RV_OBJECT_FAIL, 1}};
  const auto levels = [&] {
    return std::vector<Level>{Of(group_->counts), Of(groupMedia_->counts), Of(taskMedia_->counts),
                              Of(hostA_->counts), Of(hostB_->counts),      OfTask()};
  };
  const SVC_HANDLE image = runner_->image.imageFile;
  runner_->image.imageFile = 0;  // the seam: the hive went
  for (const auto& r : reports)
    EXPECT_NE(Send(ObjectSignal(r.kind, r.object, 4100)), SVC_OK) << r.kind;
  runner_->image.imageFile = image;
  EXPECT_EQ(levels(), std::vector<Level>(6, Level{0, 0, 0}));
  EXPECT_EQ(Image(0).flags & DTB_IMAGE_RESTORED, 0u);
  EXPECT_EQ(Image(1).restoreStatus, 0u);
  for (const auto& r : reports)
    ASSERT_EQ(Send(ObjectSignal(r.kind, r.object, 4100)), SVC_OK) << r.kind;
  EXPECT_EQ(Of(group_->counts), (Level{1, 1, 0}));
  EXPECT_EQ(Of(hostA_->counts), (Level{1, 0, 0}));
  EXPECT_EQ(Of(hostB_->counts), (Level{0, 1, 0}));
  EXPECT_EQ(OfTask(), (Level{1, 1, 0}));
  ExpectAddsUp();
}

TEST_F(RstVerTest, ACompletionIdlesItsStreamAndAnUnknownStreamCountsNothing) {
  Lay({{kHostA, 8}, {kHostA, 9}});
  OpenStream();
  stream_->progress[0] = 5;
  stream_->currentObject = ObjectId(0);
  DTBTSK_SIG unknown = ObjectSignal(DTB_SIG_RV_OBJECT_COMPLETE, 0);
  unknown.deviceId = SVC_GUID{{0x1001, 0, 0, 99}};
  EXPECT_NE(Send(&unknown), SVC_OK);
  EXPECT_EQ(OfTask(), (Level{0, 0, 0}));
  ASSERT_EQ(Send(ObjectSignal(DTB_SIG_RV_OBJECT_COMPLETE, 0)), SVC_OK);
  EXPECT_EQ(stream_->progress[0], 0u);
  EXPECT_NE(EntCheckObjectId(&stream_->currentObject), SVC_OK);
  // A failure without a stream still counts.
  DTBTSK_SIG failure = ObjectSignal(DTB_SIG_RV_OBJECT_FAIL, 1, 4100);
  failure.deviceId = SVC_GUID{{0xFFFFFFFF}};
  EXPECT_EQ(Send(&failure), SVC_OK);
  EXPECT_EQ(Image(1).restoreStatus, 4100u);
}

// The device may report an object of a host that cannot take it before the hand-out reaches
// it: the hand-out then skips it without counting it again as not attempted.
struct EarlyCase {
  const char* name;
  uint32_t kind;  // 38 or 39
  Level hostB;    // the first object's state, and the second skipped
};

class EarlyReportTest : public RstVerTest, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyReportTest, AnObjectReportedBeforeTheHandOutKeepsItsOneFinalState) {
  const EarlyCase& c = GetParam();
  // Host B never began: the hand-out skips both of its objects.
  Lay({{kHostB, 7}, {kHostA, 11}, {kHostB, 13}});
  OpenStream();
  ASSERT_EQ(Send(ObjectSignal(c.kind, 0, 4100)), SVC_OK);
  DTBTSK_SIG next = Signal(DTB_SIG_RV_NEXT_ITEM);
  ASSERT_EQ(Send(&next), SVC_OK);
  EXPECT_TRUE(DtbSameObjectId(next.currentObjectId, ObjectId(1)));
  next = Signal(DTB_SIG_RV_NEXT_ITEM);
  EXPECT_EQ(Send(&next), SVC_NO_MORE);
  EXPECT_EQ(Of(hostB_->counts), c.hostB);
  EXPECT_EQ(hostB_->counts.bytes[3], 13u) << "only the second object is not attempted";
  EXPECT_EQ(Of(group_->counts).notAttempted, 1u);
  CountTheRest();
  ExpectAddsUp();
  EXPECT_EQ(Of(hostA_->counts), (Level{0, 0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Reports, EarlyReportTest,
                         ::testing::Values(EarlyCase{"Failed", 38, {0, 1, 1}},
                                           EarlyCase{"Completed", 39, {1, 0, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RstVerTest, StreamsAreCountedOnTheDeviceAndTheGroupUntilReleased) {
  Lay({{kHostA, 1}});
  DTBTSK_SIG wide = Signal(DTB_SIG_RV_ALLOCATE_STREAM);
  wide.signalObjectId = kHostA;
  wide.deviceStream = 128;
  EXPECT_EQ(Send(&wide), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(runner_->streams.list.first, nullptr) << "a slot past 127 allocates nothing";
  DTBTSK_SIG unknownHost = Signal(DTB_SIG_RV_ALLOCATE_STREAM);
  unknownHost.signalObjectId = rvr_fixture::Id(0x33, 9);
  EXPECT_EQ(Send(&unknownHost), SVC_OK);
  EXPECT_EQ(unknownHost.deviceId.data[0], 0xFFFFFFFFu) << "the stream id stays as it came";
  OpenStream();
  EXPECT_EQ(stream_->slot, 3);
  EXPECT_EQ(device_->streamAllocations, 1u);
  EXPECT_EQ(device_->streamsInitialised, 1u);
  EXPECT_EQ(group_->openStreams, 1u);
  DTBTSK_SIG release = Signal(DTB_SIG_RV_RELEASE_STREAM);
  release.signalObjectId = kHostA;
  release.deviceId = stream_->head.item.tag;
  ASSERT_EQ(Send(&release), SVC_OK);
  EXPECT_EQ(device_->streamAllocations, 0u);
  EXPECT_EQ(group_->openStreams, 0u);
  EXPECT_NE(task_->periods[DTB_TSK_PERIOD_VERIFY][1], 0u);
  EXPECT_EQ(runner_->streams.list.first, nullptr);
  // The device controller's release names the slot and sends the stream id cleared.
  OpenStream();
  DTBTSK_SIG cleared = Signal(DTB_SIG_RV_RELEASE_STREAM);
  cleared.signalObjectId = kHostA;
  cleared.deviceId = SVC_GUID{};
  cleared.deviceStream = 3;
  ASSERT_EQ(Send(&cleared), SVC_OK);
  EXPECT_EQ(device_->streamAllocations, 0u);
  EXPECT_EQ(group_->openStreams, 0u);
  EXPECT_EQ(runner_->streams.list.first, nullptr);
}

TEST_F(RstVerTest, ProgressWithoutAStreamChangesNothing) {
  Lay({{kHostA, 1}});
  OpenStream();
  DTBTSK_SIG progress = Signal(DTB_SIG_RV_GET_TASK_FLAGS);
  progress.words[(196 - 156) / 4] = 77;
  EXPECT_EQ(Send(&progress), SVC_OK);
  EXPECT_EQ(stream_->progress[0], 0u);
  // The device controller's own form of no stream: the id cleared.
  progress.deviceId = SVC_GUID{};
  EXPECT_EQ(Send(&progress), SVC_OK);
  EXPECT_EQ(stream_->progress[0], 0u);
  progress.deviceId = stream_->head.item.tag;
  progress.currentObjectId = ObjectId(0);
  EXPECT_EQ(Send(&progress), SVC_OK);
  EXPECT_EQ(stream_->progress[0], 77u);
  EXPECT_TRUE(DtbSameObjectId(stream_->currentObject, ObjectId(0)));
}

// Kind 37 needs the restore right on the object for a restore, the backup right otherwise.
struct RightCase {
  uint32_t jobClass;
  uint32_t rights;  // of the task's user on the root
  uint32_t status;
};

class CurrentObjectTest : public RstVerTest, public ::testing::WithParamInterface<RightCase> {};

TEST_P(CurrentObjectTest, TheStartedObjectNeedsTheJobsRight) {
  const RightCase& c = GetParam();
  As(c.jobClass, 0, true);
  Lay({{kHostA, 1}});
  OpenStream();
  const SVC_GUID file = Add(root_, bvr_fixture::kFile, "file");
  const _tagDTBRQU kept = task_->request;
  task_->request = ClientRequest(Client(c.rights));
  DTBTSK_SIG started = Signal(DTB_SIG_RV_SET_OBJECT);
  started.deviceId = stream_->head.item.tag;
  started.signalObjectId = kHostA;
  started.currentObjectId = file;
  const uint32_t status = Send(&started);
  task_->request = kept;
  EXPECT_EQ(status, c.status);
  const bool taken = c.status == SVC_OK;
  EXPECT_EQ(DtbSameObjectId(stream_->currentObject, file), taken);
  const uint32_t period =
      c.jobClass == CNT_JOB_RESTORE ? DTB_TSK_PERIOD_RESTORE : DTB_TSK_PERIOD_VERIFY;
  EXPECT_EQ(task_->periods[period][0] != 0, taken);
  EXPECT_EQ(hostA_->periods[period][0] != 0, taken);
}

INSTANTIATE_TEST_SUITE_P(
    Rights, CurrentObjectTest,
    ::testing::Values(RightCase{CNT_JOB_RESTORE, 0x40000020, DTB_STATUS_NO_RIGHTS},
                      RightCase{CNT_JOB_RESTORE, 0x40000010, SVC_OK},
                      RightCase{CNT_JOB_VERIFY, 0x40000010, DTB_STATUS_NO_RIGHTS},
                      RightCase{CNT_JOB_VERIFY, 0x40000020, SVC_OK}));

TEST_F(RstVerTest, TheFirstStartStampsTheVerifyAndLaterOnesKeepIt) {
  Lay({{kHostA, 1}});
  OpenStream();
  const SVC_GUID file = Add(root_, bvr_fixture::kFile, "file");
  DTBTSK_SIG started = Signal(DTB_SIG_RV_SET_OBJECT);
  started.deviceId = stream_->head.item.tag;
  started.signalObjectId = kHostA;
  started.currentObjectId = file;
  ASSERT_EQ(Send(&started), SVC_OK);
  task_->periods[DTB_TSK_PERIOD_VERIFY][0] = 12345;
  ASSERT_EQ(Send(&started), SVC_OK);
  EXPECT_EQ(task_->periods[DTB_TSK_PERIOD_VERIFY][0], 12345u);
}

TEST_F(RstVerTest, OtherKindsAndOtherJobsAreNotServed) {
  Lay({{kHostA, 1}});
  EXPECT_EQ(Send(Signal(40)), uint32_t{SVC_NOT_HANDLED});
  As(CNT_JOB_BACKUP, 0, true);
  EXPECT_EQ(Send(Signal(DTB_SIG_RV_NEXT_ITEM)), uint32_t{SVC_NOT_HANDLED})
      << "a backup outside its automatic verify";
  runner_->autoVerifyPhase = 1;
  EXPECT_EQ(Send(Signal(DTB_SIG_RV_NEXT_ITEM)), SVC_OK);
}

// Through the catalog's TASK_SIGNAL handler, as the device side sends them: only a connection
// that may name the task is heard, and the reply carries the object at its offsets.
TEST_F(RstVerTest, OverTheTaskSignalRequestOnlyTheTasksConnectionsGetObjects) {
  Lay({{kHostA, 4096}});
  const auto send = [&](SVC_HANDLE connection) {
    DTBTSK_SIG signal = Signal(DTB_SIG_RV_NEXT_ITEM);
    signal.task = script_.handle;
    return bvr_fixture::SignalRequest(connection, signal);
  };
  EXPECT_EQ(send(Client(store_fixture::kFullRights)).status, uint32_t{DTB_STATUS_NO_RIGHTS});
  EXPECT_EQ(groupMedia_->nextRecord, rvr_fixture::kFirstRecord) << "a stranger moves nothing";
  const server_fixture::Reply answered = send(task_->request.connection);
  ASSERT_EQ(answered.status, SVC_OK);
  const std::vector<uint8_t>& reply = answered.body;
  ASSERT_EQ(reply.size(), uint32_t{DTB_TSK_SIG_BYTES});
  EXPECT_EQ(bytes::GetU64(reply.data() + 12), kHostTaskA);
  EXPECT_TRUE(DtbSameObjectId(IdAt(reply, 36), kHostA));
  EXPECT_TRUE(DtbSameObjectId(IdAt(reply, 100), ObjectId(0)));
  EXPECT_EQ(bytes::GetU64(reply.data() + 188), 4096u);
}

TEST_F(RstVerTest, ARandomRunOfSignalsNeverBreaksTheCounts) {
  const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);  // 32-bit draws
  std::vector<Object> objects;
  for (uint32_t n = 0; n < 24; ++n) objects.push_back({n % 3 == 0 ? kHostB : kHostA, 1 + n});
  Lay(objects);
  task_->streams = 1;
  OpenStream();
  const SVC_GUID streamId = streamId_;
  stream_ = nullptr;  // the run may release it
  for (uint32_t step = 0; step < 400; ++step) {
    const uint32_t kind = DTB_SIG_RV_GET_TASK_FLAGS + random() % 8;
    DTBTSK_SIG signal = ObjectSignal(kind, random() % 30, random() % 3 == 0 ? 0 : 4000 + step);
    signal.signalObjectId = random() % 2 == 0 ? kHostA : kHostB;
    signal.deviceStream = random() % 200;
    if (random() % 4 == 0) signal.deviceId = SVC_GUID{{0xFFFFFFFF}};
    if (random() % 8 == 0)
      signal.deviceId = SVC_GUID{{0x1001, 0, 0, static_cast<uint32_t>(random() % 5)}};
    if (kind == DTB_SIG_RV_SET_OBJECT) signal.currentObjectId = root_;
    if (kind == DTB_SIG_RV_RELEASE_STREAM && random() % 2 == 0) signal.deviceId = streamId;
    SUP_IGNORE_STATUS(Send(&signal));
  }
  CountTheRest();
  ExpectAddsUp();
}

}  // namespace
