// Tests of backup object completion: the version a completion signal makes, the instance flags
// of each backup mode, the counters that never drop below zero, the host an unlisted object
// must lie below, and the start of an object on its stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bvr_fixture.h"
#include "dbsxbkpobj_int.h"
#include "dbsxins_int.h"
#include "dbsxsess_int.h"
#include "dtb/class.h"
#include "dtb/records.h"
#include "sup/iobuf.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kFolder = 0x240;
constexpr uint32_t kMachine = 0x403;

SVC_GUID Id(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return SVC_GUID{{a, b, c, d}};
}

// A completion signal whose every field holds a value of its own.
DTBTSK_SIG Completion() {
  DTBTSK_SIG signal{};
  signal.code = DTB_SIG_OBJECT_COMPLETE;
  signal.currentObjectId = Id(0x1002, 1, 2, 3);
  signal.deviceId = Id(0x1001, 0, 0, 7);  // the stream, at 116
  signal.deviceStream = 5;
  signal.signalObjectId2 = Id(0x1002, 4, 5, 6);  // the medium, at 140
  const uint32_t words[] = {0x11111111, 0x2,        0x33333333, 0x4,    0x55555555,
                            0x66666666, 0x77777777, 0x88888888, 0x9999, 0x1};
  std::memcpy(signal.words, words, sizeof words);
  return signal;
}

TEST(BkpInstanceTest, ACompletionMakesTheVersionItReports) {
  DTBINSTANCE instance{};
  PrvBkpBuildInstance(Completion(), 0xABCDEF01, &instance);
  uint8_t bytes[DTB_INSTANCE_BYTES] = {};
  ASSERT_EQ(DtbClsPut_DTBINSTANCE(&instance, sizeof bytes, bytes), SVC_OK);
  uint8_t expected[DTB_INSTANCE_BYTES] = {};
  const auto id = [&](uint32_t at, const SVC_GUID& value) {
    for (int w = 0; w < 4; ++w) Put32(expected + at + 4 * w, value.data[w]);
  };
  id(16, Id(0x1002, 1, 2, 3));                  // the object, from 100
  Put32(expected + 32, 0x66666666);             // first version, from 176
  Put32(expected + 36, 0x77777777);             // second version, from 180
  id(64, Id(0x1002, 4, 5, 6));                  // the medium, from 140
  Put64(expected + 80, 0x0000000211111111ull);  // start position, from 156
  Put64(expected + 88, 0x0000000100009999ull);  // size, from 188
  Put32(expected + 96, 5);                      // the device's stream slot, from 132
  Put32(expected + 100, 0x88888888);            // writer word, from 184
  Put32(expected + 104, 0xABCDEF01);            // the task's start time
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof bytes),
            std::vector<uint8_t>(expected, expected + sizeof expected));
  // Decoded and encoded again it gives the same bytes; every truncation is refused.
  DTBINSTANCE decoded{};
  ASSERT_EQ(DtbClsGet_DTBINSTANCE(bytes, sizeof bytes, &decoded), SVC_OK);
  uint8_t again[DTB_INSTANCE_BYTES] = {};
  ASSERT_EQ(DtbClsPut_DTBINSTANCE(&decoded, sizeof again, again), SVC_OK);
  EXPECT_EQ(std::memcmp(again, bytes, sizeof bytes), 0);
  for (uint32_t size = 0; size < DTB_INSTANCE_BYTES; ++size)
    EXPECT_NE(DtbClsGet_DTBINSTANCE(bytes, size, &decoded), SVC_OK) << size;
}

TEST(BkpInstanceTest, EachBackupModeAddsItsInstanceFlags) {
  const struct {
    uint32_t mode;
    uint32_t flags;
  } cases[] = {
      {0, 0x30000}, {0x400, 0x20000},           {0x800, 0x20000}, {0x1000, 0},
      {0x1C00, 0},  {0x10000 | 0x800, 0x20000},  // other bits leave the mode alone
  };
  for (const auto& c : cases) EXPECT_EQ(LclBkpDetermineIncrDiff(c.mode), c.flags) << c.mode;
}

TEST(BkpInstanceTest, NoCounterDropsBelowZero) {
  DTBTSK_COUNTS counts{};
  PrvBkpAddCount(&counts, DTB_COUNT_FAILED, 2, 100);
  PrvBkpRemoveCount(&counts, DTB_COUNT_FAILED, 1, 30);
  EXPECT_EQ(counts.count[DTB_COUNT_FAILED], 1u);
  EXPECT_EQ(counts.bytes[DTB_COUNT_FAILED], 70u);
  PrvBkpRemoveCount(&counts, DTB_COUNT_FAILED, 5, 500);
  EXPECT_EQ(counts.count[DTB_COUNT_FAILED], 0u);
  EXPECT_EQ(counts.bytes[DTB_COUNT_FAILED], 0u);
  EXPECT_EQ(counts.count[DTB_COUNT_COMPLETED], 0u);
}

class BkpObjectTest : public bvr_fixture::RunnerTest {
 protected:
  // A stream of the host, as the backup list opens it.
  DTBTSK_STREAM* AddStream(uint32_t number, const SVC_GUID& host) {
    auto* stream = AddItem<DTBTSK_STREAM>(&runner_->streams, Id(0x1001, 0, 0, number));
    stream->host = host;
    stream->slot = -1;
    return stream;
  }
};

TEST_F(BkpObjectTest, AnObjectOutsideTheListMustLieBelowTheStreamsHost) {
  const SVC_GUID host = Add(root_, kMachine, "Host");
  const SVC_GUID other = Add(root_, kMachine, "Other");
  const SVC_GUID deep = Add(Add(Add(host, kFolder, "a"), kFolder, "b"), kFolder, "c");
  const SVC_GUID elsewhere = Add(other, kFolder, "x");
  const struct {
    SVC_GUID object;
    uint32_t status;
  } cases[] = {
      {deep, SVC_OK},
      {elsewhere, DTB_STATUS_NO_RIGHTS},
      {host, DTB_STATUS_NO_RIGHTS},  // the host itself is not below it
      {root_, DTB_STATUS_NO_RIGHTS},
  };
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  for (const auto& c : cases)
    EXPECT_EQ(PrvBkpCheckBelowHost(&engine_, c.object, host), c.status) << c.object.data[3];
  EXPECT_NE(PrvBkpCheckBelowHost(&engine_, Id(0x1002, 9, 9, 0x7FFFFFF), host), SVC_OK);
}

TEST_F(BkpObjectTest, AnObjectStartingOnAStreamSetsTheStartTimesOnce) {
  As(CNT_JOB_BACKUP, 7, true);
  const SVC_GUID hostId = Add(root_, kMachine, "Host");
  const SVC_GUID object = Add(hostId, kFolder, "Data");
  auto* host = AddItem<DTBTSK_HOST>(&runner_->hosts, hostId, "Host");
  auto* stream = AddStream(3, hostId);
  stream->progress[0] = 10;
  stream->progress[1] = 20;
  DTBTSK_SIG signal{};
  signal.code = DTB_SIG_SET_CURRENT_OBJECT;
  signal.currentObjectId = object;
  signal.deviceId = stream->head.item.tag;
  ASSERT_EQ(Locked([&] { return PrvCatch_BvrSetCurrentObject(task_, &signal); }), SVC_OK);
  EXPECT_TRUE(Same(stream->currentObject, object));
  EXPECT_EQ(stream->progress[0], 0u);
  EXPECT_EQ(stream->progress[1], 0u);
  const uint32_t taskStart = task_->periods[0][0];
  const uint32_t hostStart = host->periods[0][0];
  EXPECT_NE(taskStart, 0u);
  EXPECT_NE(hostStart, 0u);

  // A later object keeps the start times.
  task_->periods[0][0] = 1;
  host->periods[0][0] = 2;
  ASSERT_EQ(Locked([&] { return PrvCatch_BvrSetCurrentObject(task_, &signal); }), SVC_OK);
  EXPECT_EQ(task_->periods[0][0], 1u);
  EXPECT_EQ(host->periods[0][0], 2u);

  // An unknown stream is the answer.
  DTBTSK_SIG unknown = signal;
  unknown.deviceId = Id(0x1001, 0, 0, 99);
  EXPECT_NE(Locked([&] { return PrvCatch_BvrSetCurrentObject(task_, &unknown); }), SVC_OK);
  EXPECT_TRUE(Same(stream->currentObject, object));
}

using BkpCompletionTest = bvr_fixture::BackupTest;

TEST_F(BkpCompletionTest, ACompletedObjectBecomesAnInstanceOnTheMediumWithTheModesFlags) {
  const struct {
    uint32_t mode;
    uint32_t flags;
  } cases[] = {{0, 0x30000}, {0x400, 0x20000}, {0x800, 0x20000}};
  uint32_t n = 0;
  for (const auto& c : cases) {
    Put32(runner_->jobOptions, c.mode);
    const SVC_GUID file = File(("f" + std::to_string(n++)).c_str(), 100);
    ASSERT_EQ(Send(Complete(file, 10 + n, 20 + n, 100)), SVC_OK) << c.mode;
    const DTB_IMAGE_RECORD record = Image(file);
    EXPECT_EQ(record.flags & DTB_IMAGE_BACKED_UP, uint32_t{DTB_IMAGE_BACKED_UP});
    EXPECT_TRUE(Same(record.mediaId, medium_));
    EXPECT_EQ(record.position.first, 10 + n);
    EXPECT_EQ(record.secondPosition.first, 20 + n);
    // The session holds the instance with the mode's flags until it is written.
    uint32_t flags = 0;
    uint32_t pinned = 0;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      DTB_SESSION_CONTEXT* context = nullptr;
      pinned = PrvGetSession(0, device_->mediaSession, &context);
      if (pinned == SVC_OK) {
        flags = context->flagMask[PrvInstanceEntryIndex(record.instanceId)];
        SUP_IGNORE_STATUS(PrvPutSession(device_->mediaSession, context));
      }
    }
    EXPECT_EQ(pinned, SVC_OK);
    EXPECT_EQ(flags, c.flags) << c.mode;
  }
  EXPECT_EQ(OfTask(), (Figures{3, 3, 0, 300, 300, 0}));
  EXPECT_EQ(OfHost(), (Figures{3, 3, 0, 300, 300, 0}));
  EXPECT_EQ(media_->counts.count[DTB_COUNT_COMPLETED], 3u);
  EXPECT_EQ(media_->counts.bytes[DTB_COUNT_COMPLETED], 300u);
}

TEST_F(BkpCompletionTest, AnObjectCountsOnceWhateverTheOrderOfItsSignals) {
  const struct {
    const char* name;
    std::vector<uint32_t> failures;  // 0: the completion
    uint32_t backupStatus;           // left in the image record
    Figures figures;                 // of this object alone
  } cases[] = {
      {"fail then complete", {5, 0}, 0, {1, 1, 0, 100, 100, 0}},
      {"complete then fail", {0, 5}, 0, {1, 1, 0, 100, 100, 0}},
      {"two failures", {5, 6}, 5, {1, 0, 1, 100, 0, 100}},
      {"complete twice", {0, 0}, 0, {1, 1, 0, 100, 100, 0}},
  };
  Figures before = OfTask();
  for (const auto& c : cases) {
    const SVC_GUID file = File(c.name, 100);
    for (uint32_t failure : c.failures) {
      const DTBTSK_SIG signal = failure != 0 ? Fail(file, failure) : Complete(file, 1, 2, 100);
      EXPECT_EQ(Send(signal), SVC_OK) << c.name;
    }
    EXPECT_EQ(Image(file).backupStatus, c.backupStatus) << c.name;
    const Figures now = OfTask();
    const Figures added{now.selected - before.selected,
                        now.completed - before.completed,
                        now.failed - before.failed,
                        now.selectedBytes - before.selectedBytes,
                        now.completedBytes - before.completedBytes,
                        now.failedBytes - before.failedBytes};
    EXPECT_EQ(added, c.figures) << c.name;
    before = now;
  }
  EXPECT_EQ(OfHost(), OfTask());
}

TEST_F(BkpCompletionTest, WithoutSpanningAnObjectBehindTheMediumsFailureCountsFailed) {
  media_->failureStatus = 4008;
  media_->failurePosition = 1000;
  const SVC_GUID beyond = File("beyond", 100);
  const SVC_GUID at = File("at", 100);
  EXPECT_EQ(Send(Complete(beyond, 900, 1001, 100)), SVC_OK);
  EXPECT_EQ(Image(beyond).backupStatus, 4008u);
  EXPECT_EQ(Image(beyond).flags & DTB_IMAGE_BACKED_UP, 0u);
  // An end exactly at the failure position is on the medium.
  EXPECT_EQ(Send(Complete(at, 900, 1000, 100)), SVC_OK);
  EXPECT_EQ(Image(at).flags & DTB_IMAGE_BACKED_UP, uint32_t{DTB_IMAGE_BACKED_UP});
  EXPECT_EQ(OfTask(), (Figures{2, 1, 1, 200, 100, 100}));
}

TEST_F(BkpCompletionTest, WithSpanningAPositionOnAnEndedMediumMovesToTheNext) {
  Put32(runner_->jobOptions, 0x10000);
  const SVC_GUID next = AddMedium("Tape 2");
  AddItem<DTBTSK_MEDIA>(&runner_->media, next, "Tape 2");
  media_->failureStatus = 4008;
  media_->failurePosition = 1000;
  media_->offset = 990;
  media_->nextMedium = next;
  device_->currentMedium = next;
  // The device's session now writes to the second medium.
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsCloseSession(device_->mediaSession), SVC_OK);
    ASSERT_EQ(DtbClsOpenSession(0, &next, 0x5F000001, &device_->mediaSession), SVC_OK);
  }
  const SVC_GUID file = File("spanned", 100);
  ASSERT_EQ(Send(Complete(file, 1500, 1600, 100)), SVC_OK);
  const DTB_IMAGE_RECORD record = Image(file);
  EXPECT_TRUE(Same(record.mediaId, next));
  EXPECT_EQ(record.position.first, 510u);
  EXPECT_EQ(record.secondPosition.first, 610u);
}

TEST_F(BkpCompletionTest, AnUnlistedObjectCountsOnlyBelowTheStreamsHost) {
  const SVC_GUID below = File("found", 0, false);
  const SVC_GUID elsewhere = File("stray", 0, false, &other_);
  const struct {
    SVC_GUID object;
    uint32_t code;
    uint32_t status;
    Figures figures;
  } cases[] = {
      {below, DTB_SIG_OBJECT_COMPLETE, SVC_OK, {1, 1, 0, 70, 70, 0}},
      {elsewhere, DTB_SIG_OBJECT_COMPLETE, DTB_STATUS_NO_RIGHTS, {1, 1, 0, 70, 70, 0}},
      {elsewhere, DTB_SIG_OBJECT_FAIL, DTB_STATUS_NO_RIGHTS, {1, 1, 0, 70, 70, 0}},
  };
  for (const auto& c : cases) {
    const DTBTSK_SIG signal =
        c.code == DTB_SIG_OBJECT_FAIL ? Fail(c.object, 5) : Complete(c.object, 1, 2, 70);
    EXPECT_EQ(Send(signal), c.status) << c.code;
    EXPECT_EQ(OfTask(), c.figures) << c.code;
  }
  EXPECT_EQ(Image(below).hostId.data[3], hostId_.data[3]);
  EXPECT_EQ(Image(elsewhere).flags, 0u);
}

// A failure the data stream reports with status 0 is still a failure: recorded with 36, counted
// once, and taken back by a later completion.
TEST_F(BkpCompletionTest, AFailureWithStatusZeroCountsOnceAndACompletionTakesItBack) {
  const SVC_GUID file = File("file", 100);
  for (int twice = 0; twice < 2; ++twice) ASSERT_EQ(Send(Fail(file, 0)), SVC_OK);
  EXPECT_EQ(Image(file).backupStatus, uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(OfTask(), (Figures{1, 0, 1, 100, 0, 100}));
  ASSERT_EQ(Send(Complete(file, 1, 2, 100)), SVC_OK);
  EXPECT_EQ(Image(file).backupStatus, 0u);
  EXPECT_EQ(OfTask(), (Figures{1, 1, 0, 100, 100, 0}));
  EXPECT_EQ(OfHost(), OfTask());
}

// A stream of another host that reports an object listed below the first: the object counts
// for the host it was selected under, so both hosts' counts still add up.
TEST_F(BkpCompletionTest, AListedObjectCountsForItsOwnHostWhicheverStreamReportsIt) {
  const SVC_GUID otherHost = Add(DtbWellKnownIds().network, CNT_DRV_MACHINE, "Second host");
  DTBTSK_HOST* second = AddItem<DTBTSK_HOST>(&runner_->hosts, otherHost, "Second host");
  DTBTSK_STREAM* foreign = AddItem<DTBTSK_STREAM>(&runner_->streams, SVC_GUID{{0x1001, 0, 0, 2}});
  foreign->host = otherHost;
  foreign->slot = -1;
  foreign->device = device_->head.item.tag;
  const SVC_GUID completed = File("completed", 100);
  const SVC_GUID failed = File("failed", 50);
  DTBTSK_SIG completion = Complete(completed, 1, 2, 100);
  completion.deviceId = foreign->head.item.tag;
  ASSERT_EQ(Send(completion), SVC_OK);
  DTBTSK_SIG failure = Fail(failed, 5);
  failure.deviceId = foreign->head.item.tag;
  ASSERT_EQ(Send(failure), SVC_OK);
  EXPECT_EQ(OfHost(), (Figures{2, 1, 1, 150, 100, 50}));
  EXPECT_EQ(OfHost(), OfTask());
  for (uint32_t which : {0u, 1u, 2u}) {
    EXPECT_EQ(second->counts.count[which], 0u) << which;
    EXPECT_EQ(second->counts.bytes[which], 0u) << which;
  }
  // A failure of the completed one afterwards changes nothing, on either host.
  failure = Fail(completed, 6);
  failure.deviceId = foreign->head.item.tag;
  ASSERT_EQ(Send(failure), SVC_OK);
  EXPECT_EQ(OfHost(), (Figures{2, 1, 1, 150, 100, 50}));
}

TEST_F(BkpCompletionTest, AFailingAddCountsTheObjectFailed) {
  const SVC_GUID file = File("file", 100);
  // The seam: the device's session is gone.
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsCloseSession(device_->mediaSession), SVC_OK);
  }
  const uint32_t status = Send(Complete(file, 1, 2, 100));
  device_->mediaSession = 0;
  EXPECT_NE(status, SVC_OK);
  EXPECT_EQ(Image(file).backupStatus, status);
  EXPECT_EQ(OfTask(), (Figures{1, 0, 1, 100, 0, 100}));
}

// A completion reporting another size than the one selected, whose add fails: the object counts
// failed with its selected size, so failed never exceeds selected; a later completion that
// succeeds moves the selected size to the instance's.
TEST_F(BkpCompletionTest, AFailingAddWithAnotherSizeCountsFailedWithTheSelectedSize) {
  const SVC_GUID file = File("file", 100);
  const SVC_HANDLE session = device_->mediaSession;
  device_->mediaSession = 0;  // the seam: no session to add to
  EXPECT_EQ(Send(Complete(file, 1, 2, 70)), uint32_t{DTB_STATUS_NO_USABLE_DEVICE});
  EXPECT_EQ(OfTask(), (Figures{1, 0, 1, 100, 0, 100}));
  EXPECT_EQ(OfHost(), OfTask());
  device_->mediaSession = session;
  ASSERT_EQ(Send(Complete(file, 1, 2, 70)), SVC_OK);
  EXPECT_EQ(OfTask(), (Figures{1, 1, 0, 70, 70, 0}));
  EXPECT_EQ(OfHost(), OfTask());
}

// The size a completion reports is the object's driver's count. A driver that keeps none
// reports 0 while the stream moved the object's data: the selected size then stands for the
// task, the host, the medium and the image record. An object that really moved nothing, or a
// driver's own count, is taken as reported.
TEST_F(BkpCompletionTest, ACompletionWithoutADriversCountKeepsTheSelectedSize) {
  const struct {
    const char* name;
    uint64_t reported;  // the object information's size
    uint64_t moved;     // the stream's bytes of the object
    uint64_t size;      // what the completion counts
  } cases[] = {
      {"no count, data moved", 0, 4096, 100},
      {"no count, nothing moved", 0, 0, 0},
      {"the driver's count", 70, 4096, 70},
  };
  uint64_t completed = 0;
  uint64_t onMedium = media_->counts.bytes[DTB_COUNT_COMPLETED];
  for (const auto& c : cases) {
    const SVC_GUID file = File(c.name, 100);
    DTBTSK_SIG signal = Complete(file, 1, 2, c.reported);
    signal.words[(204 - 156) / 4] = static_cast<uint32_t>(c.moved);
    signal.words[(204 - 156) / 4 + 1] = static_cast<uint32_t>(c.moved >> 32);
    ASSERT_EQ(Send(signal), SVC_OK) << c.name;
    EXPECT_EQ(Image(file).size, c.size) << c.name;
    completed += c.size;
    EXPECT_EQ(task_->figures.completedBytes, completed) << c.name;
    EXPECT_EQ(host_->counts.bytes[DTB_COUNT_COMPLETED], completed) << c.name;
    onMedium += c.size;
    EXPECT_EQ(media_->counts.bytes[DTB_COUNT_COMPLETED], onMedium) << c.name;
  }
  EXPECT_EQ(OfTask(), (Figures{3, 3, 0, 170, 170, 0}));
}

// Through the catalog's TASK_SIGNAL handler, as the data stream sends them: only a connection
// that may name the task is heard.
TEST_F(BkpCompletionTest, SignalsOverTheTaskSignalRequestCountOnlyForTheTasksConnections) {
  const SVC_GUID file = File("file", 100);
  const auto send = [&](SVC_HANDLE connection, DTBTSK_SIG signal) {
    signal.task = script_.handle;
    return bvr_fixture::SignalRequest(connection, signal).status;
  };
  const SVC_HANDLE stranger = Client(kFullRights);
  EXPECT_EQ(send(stranger, Complete(file, 1, 2, 100)), uint32_t{DTB_STATUS_NO_RIGHTS});
  EXPECT_EQ(OfTask(), (Figures{1, 0, 0, 100, 0, 0}));
  const SVC_HANDLE own = task_->request.connection;
  EXPECT_EQ(send(own, Fail(file, 9)), SVC_OK);
  EXPECT_EQ(send(own, Complete(file, 1, 2, 100)), SVC_OK);
  EXPECT_EQ(send(own, Fail(file, 9)), SVC_OK);
  EXPECT_EQ(OfTask(), (Figures{1, 1, 0, 100, 100, 0}));
}

}  // namespace
