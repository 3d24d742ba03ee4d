// Test fixture for the backup, verify and restore runners' pieces: a running task (the scripted
// runner of task_fixture.h) with a runner context whose media, host, device and stream lists
// the test fills. The task runs as a job of the class the test names; its own class comes back
// before the task ends.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbsxbkpobj_int.h"
#include "dbsxbvr_int.h"
#include "dbsxmnt_int.h"
#include "dbsxoid_int.h"
#include "dbsxsess_int.h"
#include "dtb/class.h"
#include "dtb/records.h"
#include "sup/taglist.h"
#include "task_fixture.h"

namespace bvr_fixture {

constexpr uint32_t kTapeDrive = 0x251;
constexpr uint32_t kFile = 0x603;

// TASK_SIGNAL of the record from the connection, through the catalog's handler as the
// dispatch calls it; the reply's body is the record as it goes back.
inline server_fixture::Reply SignalRequest(SVC_HANDLE connection, const DTBTSK_SIG& signal) {
  std::vector<uint8_t> body(DTB_TSK_SIG_BYTES);
  EXPECT_EQ(DtbClsPut_DTBTSK_SIG(&signal, DTB_TSK_SIG_BYTES, body.data()), SVC_OK);
  return server_fixture::CallHandler(PrvRpl_DTB_TASK_SIGNAL, connection, body);
}

class RunnerTest : public task_fixture::RunningTaskTest {
 protected:
  void SetUp() override {
    RunningTaskTest::SetUp();
    if (HasFatalFailure()) return;
    runner_ = std::make_unique<DTBTSK_BVR>();
    std::memset(runner_.get(), 0, sizeof *runner_);
    runner_->task = task_;
    runner_->request = task_->request;
    runner_->mount.task = task_;
    runner_->mount.mediaList = &runner_->media;
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_MEDIA_BYTES, &runner_->media), SVC_OK);
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_HOST_BYTES, &runner_->hosts), SVC_OK);
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_DEVICE_BYTES, &runner_->devices), SVC_OK);
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_STREAM_BYTES, &runner_->streams), SVC_OK);
    lists_ = true;
    const PrvTaskGuard lock(task_);
    jobClass_ = task_->jobClass;
  }

  void TearDown() override {
    if (task_ != nullptr) {
      const PrvTaskGuard lock(task_);
      if (task_->runnerData == runner_.get()) task_->runnerData = &script_;
      task_->jobClass = jobClass_;
    }
    if (lists_) {
      for (SVC_TAGGED_LIST* list :
           {&runner_->media, &runner_->hosts, &runner_->devices, &runner_->streams})
        SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(list));
    }
    RunningTaskTest::TearDown();
  }

  // The task runs as a job of this class with these log options; with `attach` its runner data
  // is the test's runner context, so signals reach the runner's handlers.
  void As(uint32_t jobClass, uint32_t logOptions, bool attach = false) {
    const PrvTaskGuard lock(task_);
    task_->jobClass = jobClass;
    store_fixture::Put32(task_->logOptions, logOptions);
    if (attach) task_->runnerData = runner_.get();
  }

  template <typename Item>
  Item* AddItem(SVC_TAGGED_LIST* list, const SVC_GUID& id, const char* name = "") {
    void* item = nullptr;
    EXPECT_EQ(SvcAddTaggedItemToList(list, &id, &item), SVC_OK);
    auto* entry = static_cast<Item*>(item);
    std::strncpy(entry->head.name, name, sizeof entry->head.name - 1);
    return entry;
  }

  // Releases the runner started end, and alerts it raised are withdrawn, before the lists go.
  void EndDeviceWork() {
    if (task_ == nullptr || runner_ == nullptr) return;
    Locked([&] {
      for (SVC_LIST_ITEM* at = runner_->devices.list.first; at != nullptr; at = at->next)
        LclMNTWaitForDeviceDeinit(&runner_->mount, reinterpret_cast<DTBTSK_DEVICE*>(at));
      for (SVC_LIST_ITEM* at = runner_->devices.list.first; at != nullptr; at = at->next) {
        auto* device = reinterpret_cast<DTBTSK_DEVICE*>(at);
        if (device->alert != 0) SUP_IGNORE_STATUS(PrvMNTCancelDeviceAlert(&runner_->mount, device));
      }
      return uint32_t{SVC_OK};
    });
  }

  // Runs the call as a signal handler or a runner does: task lock held.
  template <typename Call>
  uint32_t Locked(Call call) {
    uint32_t status = 0;
    {
      const PrvTaskGuard lock(task_);
      status = call();
    }
    return status;
  }

  std::unique_ptr<DTBTSK_BVR> runner_;
  bool lists_ = false;
  uint32_t jobClass_ = 0;
};

// A backup's runner context with its image, one host with a stream on a device whose media
// session is open on a listed medium, and files below the host in the backup list.
class BackupTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (HasFatalFailure()) return;
    As(CNT_JOB_BACKUP, 7, true);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(PrvAllocateImage(task_, &runner_->image), SVC_OK);
    }
    image_ = true;
    // Hosts stand below the network container, where the catalog's walks find them.
    network_ = DtbWellKnownIds().network;
    if (EntCheckObjectId(&network_) != SVC_OK)
      DtbWellKnownIds().network = Add(root_, CNT_NETWORK, "Network");
    hostId_ = Add(DtbWellKnownIds().network, CNT_DRV_MACHINE, "Host");
    host_ = AddItem<DTBTSK_HOST>(&runner_->hosts, hostId_, "Host");
    medium_ = AddMedium("Tape 1");
    media_ = AddItem<DTBTSK_MEDIA>(&runner_->media, medium_, "Tape 1");
    const SVC_GUID deviceId = Add(hostId_, kTapeDrive, "Drive");
    device_ = AddItem<DTBTSK_DEVICE>(&runner_->devices, deviceId, "Drive");
    device_->currentMedium = medium_;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(DtbClsOpenSession(0, &medium_, 0x5F000000, &device_->mediaSession), SVC_OK);
    }
    stream_ = AddItem<DTBTSK_STREAM>(&runner_->streams, SVC_GUID{{0x1001, 0, 0, 1}});
    stream_->host = hostId_;
    stream_->slot = -1;
    stream_->device = deviceId;
    other_ = Add(root_, CNT_DRV_MACHINE, "Other");
  }

  void TearDown() override {
    if (device_ != nullptr && device_->mediaSession != 0) {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsCloseSession(device_->mediaSession), SVC_OK);
    }
    if (image_) {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(PrvReleaseImage(task_, &runner_->image), SVC_OK);
    }
    DtbWellKnownIds().network = network_;
    RunnerTest::TearDown();
  }

  // A file below the parent; in the backup list with its size unless `listed` is false.
  SVC_GUID File(const char* name, uint64_t size, bool listed = true,
                const SVC_GUID* parent = nullptr) {
    const SVC_GUID id = Add(parent != nullptr ? *parent : hostId_, kFile, name);
    if (!listed) return id;
    _tagDTBOBJECT object{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetObject(&engine_, &id, 0, &object), SVC_OK);
    }
    object.dataSizeLow = static_cast<uint32_t>(size);
    object.dataSizeHigh = static_cast<uint32_t>(size >> 32);
    EXPECT_EQ(Locked([&] { return LclBkpLockedAddSelectedObject(runner_.get(), &object, host_); }),
              SVC_OK);
    return id;
  }

  DTBTSK_SIG Complete(const SVC_GUID& object, uint64_t start, uint64_t end, uint64_t size) {
    DTBTSK_SIG signal{};
    signal.code = DTB_SIG_OBJECT_COMPLETE;
    signal.deviceStream = 5;
    signal.currentObjectId = object;
    signal.deviceId = stream_->head.item.tag;
    signal.signalObjectId2 = medium_;
    const uint64_t values[] = {start, end};
    for (int i = 0; i < 2; ++i) {
      signal.words[2 * i] = static_cast<uint32_t>(values[i]);
      signal.words[2 * i + 1] = static_cast<uint32_t>(values[i] >> 32);
    }
    signal.words[8] = static_cast<uint32_t>(size);
    signal.words[9] = static_cast<uint32_t>(size >> 32);
    return signal;
  }
  DTBTSK_SIG Fail(const SVC_GUID& object, uint32_t status) {
    DTBTSK_SIG signal{};
    signal.code = DTB_SIG_OBJECT_FAIL;
    signal.currentObjectId = object;
    signal.deviceId = stream_->head.item.tag;
    signal.words[(212 - 156) / 4] = status;
    return signal;
  }
  uint32_t Send(DTBTSK_SIG signal) {
    return Locked([&] {
      return signal.code == DTB_SIG_OBJECT_FAIL ? PrvCatch_BkpObjectFail(task_, &signal)
                                                : PrvCatch_BkpObjectComplete(task_, &signal);
    });
  }

  DTB_IMAGE_RECORD Image(const SVC_GUID& object) {
    DTB_IMAGE_RECORD record{};
    EXPECT_EQ(
        Locked([&] { return PrvReadTaskImageRecord(&runner_->image, task_, &object, &record); }),
        SVC_OK);
    return record;
  }

  struct Figures {
    uint32_t selected, completed, failed;
    uint64_t selectedBytes, completedBytes, failedBytes;
    bool operator==(const Figures&) const = default;
  };
  Figures OfTask() {
    const DTB_TASK_FIGURES& f = task_->figures;
    return {f.selectedCount, f.completedCount, f.failedCount,
            f.selectedBytes, f.completedBytes, f.failedBytes};
  }
  Figures OfHost() {
    const DTBTSK_COUNTS& c = host_->counts;
    return {c.count[0], c.count[1], c.count[2], c.bytes[0], c.bytes[1], c.bytes[2]};
  }

  bool image_ = false;
  SVC_GUID network_{};  // the well-known id before the test
  SVC_GUID hostId_{};
  SVC_GUID medium_{};
  SVC_GUID other_{};
  DTBTSK_HOST* host_ = nullptr;
  DTBTSK_MEDIA* media_ = nullptr;
  DTBTSK_DEVICE* device_ = nullptr;
  DTBTSK_STREAM* stream_ = nullptr;
};

}  // namespace bvr_fixture
