// Test fixture for the restore and verify runner's pieces: a running task whose runner context
// holds a task image, one restore group with one medium, a device reading that medium for the
// group, two hosts (the first with its data stream begun) and a sorted image the test lays
// out. Signals go through the restore and verify dispatcher with the task lock held, as the
// signal request hands them over.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bvr_fixture.h"
#include "dbsxbkl_int.h"
#include "dbsxbkpsig_int.h"
#include "dbsxmnt_int.h"
#include "dbsxrvr_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/class.h"
#include "sup/record.h"

namespace rvr_fixture {

inline SVC_GUID Id(uint32_t kind, uint32_t n) {
  return SVC_GUID{{0x1002, kind, 0, n}};
}

const SVC_GUID kHostA = Id(0x33, 1);
const SVC_GUID kHostB = Id(0x33, 2);
const SVC_GUID kDevice = Id(0x44, 1);
const SVC_GUID kGroup{{0, 0, 0, 1}};
constexpr uint64_t kHostTaskA = 0xA1A2A3A4A5A6ull;
constexpr uint32_t kFirstRecord = 2;  // after the group's and the medium's separators

// One object of the medium's run.
struct Object {
  SVC_GUID host;
  uint64_t size;
};

// Completed, failed and not attempted of one level.
struct Level {
  uint32_t completed, failed, notAttempted;
  bool operator==(const Level&) const = default;
};

// A verify job's runner context with its task image and an empty group list.
class ReadingTest : public bvr_fixture::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (HasFatalFailure()) return;
    As(CNT_JOB_VERIFY, 0, true);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(PrvAllocateImage(task_, &runner_->image), SVC_OK);
    }
    image_ = true;
    ASSERT_EQ(PrvTSKInitGroupList(&runner_->groups), SVC_OK);
    groups_ = true;
  }

  void TearDown() override {
    if (image_) {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(PrvReleaseImage(task_, &runner_->image), SVC_OK);
    }
    if (groups_) SUP_IGNORE_STATUS(PrvTSKDeinitGroupList(&runner_->groups));
    RunnerTest::TearDown();
  }

  static Level Of(const DTBTSK_COUNTS& c) { return {c.count[1], c.count[2], c.count[3]}; }
  Level OfTask() {
    const DTB_TASK_FIGURES& f = task_->figures;
    return {f.completedCount, f.failedCount, f.notAttemptedCount};
  }

  bool image_ = false;
  bool groups_ = false;
};

class RstVerTest : public ReadingTest {
 protected:
  void SetUp() override {
    ReadingTest::SetUp();
    if (HasFatalFailure()) return;
    hostA_ = AddItem<DTBTSK_HOST>(&runner_->hosts, kHostA, "alpha");
    hostA_->flags = DTB_HOST_TASK_BEGUN;
    hostA_->task = kHostTaskA;
    hostB_ = AddItem<DTBTSK_HOST>(&runner_->hosts, kHostB, "beta");
    medium_ = AddMedium("Tape 1");
    group_ = AddItem<DTBTSK_GROUP>(&runner_->groups, kGroup, "Group 1");
    ASSERT_EQ(SvcInitializeTaggedListEx(0, 0, DTB_TSK_MEDIA_BYTES, &group_->media), SVC_OK);
    groupMedia_ = AddItem<DTBTSK_MEDIA>(&group_->media, medium_, "Tape 1");
    taskMedia_ = AddItem<DTBTSK_MEDIA>(&runner_->media, medium_, "Tape 1");
    device_ = AddItem<DTBTSK_DEVICE>(&runner_->devices, kDevice, "Drive");
    device_->restoreGroup = kGroup;
    device_->currentMedium = medium_;
    device_->state = DTB_DEV_IN_USE;
  }

  void TearDown() override {
    EndDeviceWork();
    ReadingTest::TearDown();
  }

  static SVC_GUID ObjectId(uint32_t n) { return SVC_GUID{{0x1002, 0, 0, 100 + n}}; }

  // The medium's run in the sorted image and each object's task image record, counted selected
  // for the task, the group, both media entries and its host.
  void Lay(const std::vector<Object>& objects) {
    static const uint8_t kZero[DTB_IMAGE_RECORD_BYTES] = {};
    ASSERT_EQ(SvcWriteRecord(runner_->image.sortedFile, 0, kZero), SVC_OK);
    LayRun(groupMedia_, taskMedia_, kFirstRecord, 0, objects);
  }
  // The run of a medium from sorted record `at` (its separator just before it), of objects
  // numbered from `first`.
  void LayRun(DTBTSK_MEDIA* groupMedia, DTBTSK_MEDIA* taskMedia, uint32_t at, uint32_t first,
              const std::vector<Object>& objects) {
    static const uint8_t kZero[DTB_IMAGE_RECORD_BYTES] = {};
    ASSERT_EQ(SvcWriteRecord(runner_->image.sortedFile, at - 1, kZero), SVC_OK);
    groupMedia->firstRecord = groupMedia->nextRecord = at;
    for (uint32_t i = 0; i < objects.size(); ++i) {
      const uint32_t n = first + i;
      DTB_IMAGE_RECORD record{};
      record.hostId = objects[i].host;
      record.objectId = ObjectId(n);
      // The image keeps the object's high flags, and every live object has 0xC0000000.
      record.flags = DTB_IMAGE_SELECTED | DTB_IMAGE_BACKED_UP | 0xC0000000u;
      record.instanceFlags = static_cast<uint16_t>(0x30 + n);
      record.mediaId = groupMedia->head.item.tag;
      record.position = DCS_POSITION{0x1000u + n, 0x77};
      record.attribute = 0xA000 + n;
      record.size = objects[i].size;
      uint8_t bytes[DTB_IMAGE_RECORD_BYTES];
      ASSERT_EQ(PrvPutImageRecord(record, sizeof bytes, bytes), SVC_OK);
      ASSERT_EQ(SvcWriteRecord(runner_->image.sortedFile, at++, bytes), SVC_OK);
      ASSERT_EQ(Locked([&] {
                  return PrvWriteTaskImageRecord(&runner_->image, task_, &record.objectId, &record);
                }),
                SVC_OK);
      for (DTBTSK_COUNTS* counts :
           {&group_->counts, &groupMedia->counts, &taskMedia->counts, &Host(record.hostId)->counts})
        PrvBkpAddCount(counts, DTB_COUNT_SELECTED, 1, record.size);
      const uint64_t size = record.size;
      Locked([&] { return DtbClsAddLockedTaskSelected(task_, 1, &size); });
    }
    ASSERT_EQ(SvcWriteRecord(runner_->image.sortedFile, at, kZero), SVC_OK);
  }

  DTBTSK_HOST* Host(const SVC_GUID& id) { return id.data[3] == kHostA.data[3] ? hostA_ : hostB_; }

  DTBTSK_SIG Signal(uint32_t kind) {
    DTBTSK_SIG signal{};
    signal.code = kind;
    signal.streamId = kDevice;                 // the device, at 52
    signal.deviceId = SVC_GUID{{0xFFFFFFFF}};  // no stream, at 116
    return signal;
  }
  DTBTSK_SIG ObjectSignal(uint32_t kind, uint32_t n, uint32_t status = 0) {
    DTBTSK_SIG signal = Signal(kind);
    signal.currentObjectId = ObjectId(n);
    signal.words[(212 - 156) / 4] = status;
    if (streamId_.data[0] != 0) signal.deviceId = streamId_;
    return signal;
  }
  uint32_t Send(DTBTSK_SIG* signal) {
    return Locked([&] { return PrvCatch_RstVerSignal(task_, signal); });
  }
  uint32_t Send(DTBTSK_SIG signal) { return Send(&signal); }

  // A stream of host A on the device, as signal 33 opens it.
  void OpenStream() {
    DTBTSK_SIG signal = Signal(DTB_SIG_RV_ALLOCATE_STREAM);
    signal.signalObjectId = kHostA;
    signal.deviceStream = 3;
    ASSERT_EQ(Send(&signal), SVC_OK);
    ASSERT_EQ(Locked([&] { return PrvBVRFindStream(runner_.get(), &signal.deviceId, &stream_); }),
              SVC_OK);
    streamId_ = signal.deviceId;
  }

  DTB_IMAGE_RECORD Image(uint32_t n) {
    DTB_IMAGE_RECORD record{};
    const SVC_GUID id = ObjectId(n);
    EXPECT_EQ(Locked([&] { return PrvReadTaskImageRecord(&runner_->image, task_, &id, &record); }),
              SVC_OK);
    return record;
  }

  // Counts and sizes add up to selected at every level.
  void ExpectAddsUp() {
    auto check = [](const char* level, const DTBTSK_COUNTS& c) {
      EXPECT_EQ(uint64_t{c.count[1]} + c.count[2] + c.count[3], c.count[0]) << level;
      EXPECT_EQ(c.bytes[1] + c.bytes[2] + c.bytes[3], c.bytes[0]) << level;
    };
    check("group", group_->counts);
    check("group medium", groupMedia_->counts);
    check("task medium", taskMedia_->counts);
    check("host A", hostA_->counts);
    check("host B", hostB_->counts);
    const DTB_TASK_FIGURES& f = task_->figures;
    EXPECT_EQ(uint64_t{f.completedCount} + f.failedCount + f.notAttemptedCount, f.selectedCount);
    EXPECT_EQ(f.completedBytes + f.failedBytes + f.notAttemptedBytes, f.selectedBytes);
  }

  // What is left unread at the end of the task.
  void CountTheRest(uint32_t status = 0) {
    Locked([&] { return LclRstVerAllMediaNotAttemptedLocked(runner_.get(), status); });
  }

  SVC_GUID medium_{};
  DTBTSK_HOST* hostA_ = nullptr;
  DTBTSK_HOST* hostB_ = nullptr;
  DTBTSK_GROUP* group_ = nullptr;
  DTBTSK_MEDIA* groupMedia_ = nullptr;
  DTBTSK_MEDIA* taskMedia_ = nullptr;
  DTBTSK_DEVICE* device_ = nullptr;
  DTBTSK_STREAM* stream_ = nullptr;  // while it is open
  SVC_GUID streamId_{};              // the stream object signals name, once opened
};

}  // namespace rvr_fixture
