// The restore and verify runner's pieces on a running task's runner context: which media the
// devices can read, the start of a device for a group, the end of a device task with its
// remaining objects not attempted, the device-alert table and the operator step, and the
// automatic verify's rights checks, job-log blocks and merged figures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../dcs/client/test/calls/dcs_standin.h"
#include "dbsxjlog_int.h"
#include "dbsxmedia_int.h"
#include "dbsxmnt_int.h"
#include "dbsxmntmed_int.h"
#include "dbsxtsklog_int.h"
#include "joblog_records.h"
#include "rvr_fixture.h"
#include "sup/bytes.h"
#include "sup/message.h"

namespace {

using rvr_fixture::kDevice;
using rvr_fixture::kHostA;
using rvr_fixture::kHostB;
using rvr_fixture::Level;
using rvr_fixture::RstVerTest;

constexpr uint32_t kPhysicalFormatAt = 48;  // of the information record: word 196 of the object
constexpr uint32_t kDeviceTypeWord = 10;    // object record offset 220

class RstVerRunnerTest : public RstVerTest {
 protected:
  void SetWord(const SVC_GUID& id, uint32_t word, uint32_t value) {
    ChangePrimary(id, [&](DTBOBJ_PRI& p) { p.otherInfo[word] = value; });
  }
  // A medium's type word is the physical format of its information record.
  void SetMediaType(uint32_t type) {
    std::vector<uint8_t> info(DTB_MEDIA_INFO_BYTES);
    store_fixture::Put32(info.data() + kPhysicalFormatAt, type);
    ASSERT_EQ(Put(engine_, medium_, DTB_MEDIA_INFO_PROPERTY, info), SVC_OK);
  }
  // A catalog drive in the device list with its media type word.
  DTBTSK_DEVICE* Drive(const char* name, uint32_t type, uint32_t state = 0) {
    if (EntCheckObjectId(&machine_) != SVC_OK) machine_ = Add(root_, CNT_DRV_MACHINE, "Machine");
    const SVC_GUID id = Add(machine_, bvr_fixture::kTapeDrive, name);
    SetWord(id, kDeviceTypeWord, type);
    auto* device = AddItem<DTBTSK_DEVICE>(&runner_->devices, id, name);
    device->state = state;
    return device;
  }
  void OnlyCatalogDevices() {
    SVC_GUID id = kDevice;
    ASSERT_EQ(SvcRemoveTaggedItemFromLockedList(&runner_->devices, &id), SVC_OK);
    device_ = nullptr;
  }
  uint32_t Check(uint32_t mode) {
    return Locked([&] { return LclCheckMediaDevice(runner_.get(), mode); });
  }
  uint32_t Alert(DTBTSK_DEVICE* device, uint32_t code) {
    return Locked([&] { return LclRstVerSignalAlert(&runner_->mount, device, code, 0); });
  }
  uint32_t TaskState() {
    uint32_t state = 0;
    Locked([&] { return DtbClsGetLockedTaskState(task_, &state); });
    return state;
  }

  SVC_GUID machine_{};
};

// A backup's automatic verify drops the media its image does not use while the backup's drives
// still hold them: a drive holding a dropped medium forgets its entry, so that its dismount
// touches nothing freed; a drive whose medium stays keeps it.
TEST_F(RstVerRunnerTest, ADroppedMediumLeavesNoDriveHoldingItsEntry) {
  const SVC_GUID kept = AddMedium("Tape 2");
  DTBTSK_MEDIA* used = AddItem<DTBTSK_MEDIA>(&runner_->media, kept, "Tape 2");
  used->objectCount = 3;
  taskMedia_->objectCount = 0;
  device_->mountedEntry = taskMedia_;
  device_->state |= DTB_DEV_MOUNTED;
  DTBTSK_DEVICE* other = Drive("drive 2", 0);
  other->mountedEntry = used;
  other->currentMedium = kept;
  Locked([&] {
    LclRstVerTraceMedia(runner_.get());
    return uint32_t{SVC_OK};
  });
  SVC_GUID dropped = medium_;
  EXPECT_NE(SvcFindTaggedItemInLockedList(&runner_->media, &dropped, nullptr), SVC_OK);
  EXPECT_EQ(device_->mountedEntry, nullptr);
  EXPECT_EQ(other->mountedEntry, used);
  // The drive's dismount as the verify's mount makes it before loading its own medium.
  Locked([&] { return LclMNTSetMediaDeviceDismounted(&runner_->mount, device_); });
  EXPECT_EQ(device_->state & DTB_DEV_MOUNTED, 0u);
  EXPECT_TRUE(DtbSameObjectId(device_->lastDismounted, medium_));
}

// Media type words: 0 on either side passes; otherwise some live drive must match.
struct TypeCase {
  const char* name;
  uint32_t mediaType;
  std::vector<uint32_t> driveTypes;
  uint32_t deadState;  // of the last drive
  uint32_t status;
};

class MediaTypeTest : public RstVerRunnerTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(MediaTypeTest, SomeLiveDriveMustReadTheMedia) {
  const TypeCase& c = GetParam();
  OnlyCatalogDevices();
  SetMediaType(c.mediaType);
  for (size_t i = 0; i < c.driveTypes.size(); ++i)
    Drive(("drive " + std::to_string(i)).c_str(), c.driveTypes[i],
          i + 1 == c.driveTypes.size() ? c.deadState : 0);
  EXPECT_EQ(Check(0), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Types, MediaTypeTest,
    ::testing::Values(
        TypeCase{"NoneFits", 5, {7, 9}, 0, DTB_RV_STATUS_WRONG_MEDIA_TYPE},
        TypeCase{"OneFits", 5, {7, 5}, 0, SVC_OK}, TypeCase{"AnyMedia", 0, {7, 9}, 0, SVC_OK},
        TypeCase{"AnyDrive", 5, {7, 0}, 0, SVC_OK},
        TypeCase{"TheFittingOneIsDead", 5, {7, 5}, DTB_DEV_DEAD, DTB_RV_STATUS_WRONG_MEDIA_TYPE},
        TypeCase{"OnlyDeadDrives", 5, {5}, DTB_DEV_DROPPED, DTB_STATUS_NO_DEVICE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RstVerRunnerTest, NoDeviceOrNoMediaEndsTheTaskAtOnce) {
  OnlyCatalogDevices();
  EXPECT_EQ(Check(0), uint32_t{DTB_STATUS_NO_DEVICE});
  Drive("drive", 0);
  SVC_GUID id = medium_;
  ASSERT_EQ(SvcRemoveTaggedItemFromLockedList(&runner_->media, &id), SVC_OK);
  EXPECT_EQ(Check(0), uint32_t{DTB_RV_STATUS_NO_MEDIA});
}

TEST_F(RstVerRunnerTest, ACompleteMediumIsNotCheckedAgain) {
  OnlyCatalogDevices();
  SetMediaType(5);
  Drive("drive", 7);
  Lay({{kHostA, 1}});
  taskMedia_->state |= DTB_RV_MEDIA_FINISHED;
  taskMedia_->counts.count[3] = 1;
  EXPECT_EQ(Check(1), SVC_OK) << "only media not yet complete are looked at";
  EXPECT_EQ(Check(0), uint32_t{DTB_RV_STATUS_WRONG_MEDIA_TYPE});
}

TEST_F(RstVerRunnerTest, ADeviceEndCountsTheRestOfItsMediumNotAttempted) {
  Lay({{kHostA, 10}, {kHostB, 20}, {kHostA, 30}});
  task_->streams = 1;
  groupMedia_->state = DTB_MEDIA_RUNNING;
  taskMedia_->state = DTB_MEDIA_RUNNING;
  EXPECT_NE(Send(ObjectSignal(DTB_SIG_RV_OBJECT_COMPLETE, 0)), SVC_OK) << "no such stream";
  DTBTSK_SIG end = Signal(DTB_SIG_RV_DEVICE_END);
  end.words[(212 - 156) / 4] = 4100;
  ASSERT_EQ(Send(&end), SVC_OK);
  EXPECT_EQ(device_->state & DTB_DEV_IN_USE, 0u);
  EXPECT_NE(device_->state & DTB_DEV_HELD_STREAM, 0u);
  EXPECT_EQ(task_->streams, 0u);
  EXPECT_EQ(taskMedia_->state & (uint32_t{DTB_MEDIA_RUNNING} | uint32_t{DTB_RV_MEDIA_FINISHED}),
            uint32_t{DTB_RV_MEDIA_FINISHED});
  EXPECT_EQ(Of(group_->counts), (Level{0, 0, 3}));
  EXPECT_EQ(Of(hostA_->counts), (Level{0, 0, 2}));
  EXPECT_EQ(hostA_->counts.bytes[3], 40u);
  EXPECT_EQ(Of(hostB_->counts), (Level{0, 0, 1}));
  ExpectAddsUp();
  EXPECT_TRUE(Locked([&] { return LclRstVerGroupComplete(runner_.get(), group_) ? 1u : 0u; }));
  // The final count passes a finished medium over.
  CountTheRest();
  EXPECT_EQ(Of(group_->counts), (Level{0, 0, 3}));
  EXPECT_EQ(Send(end), SVC_OK) << "a device that runs no task ends once";
  EXPECT_EQ(OfTask(), (Level{0, 0, 3}));
}

TEST_F(RstVerRunnerTest, ALostDeviceEndsAndReleasesItsStreams) {
  Lay({{kHostA, 10}, {kHostA, 20}});
  task_->streams = 1;
  OpenStream();
  ASSERT_EQ(Send(ObjectSignal(DTB_SIG_RV_OBJECT_COMPLETE, 0)), SVC_OK);
  Locked([&] {
    LclRstVerCleanupDevice(runner_.get(), device_, 1037);
    LclRstVerCleanupDevice(runner_.get(), device_, 1037);
    return uint32_t{SVC_OK};
  });
  EXPECT_NE(device_->state & DTB_DEV_DROPPED, 0u);
  EXPECT_EQ(runner_->streams.list.first, nullptr);
  EXPECT_EQ(group_->openStreams, 0u);
  EXPECT_EQ(task_->streams, 0u);
  EXPECT_EQ(Of(hostA_->counts), (Level{1, 0, 1}));
  ExpectAddsUp();
}

TEST_F(RstVerRunnerTest, AStopWhileTwoDrivesReadCountsTheRestPerHostAndMedium) {
  // Tape 1 in the fixture's drive, tape 2 in a second one; each drive has a stream open.
  Lay({{kHostA, 10}, {kHostB, 20}, {kHostA, 30}});
  const SVC_GUID second = AddMedium("Tape 2");
  auto* groupMedia2 = AddItem<DTBTSK_MEDIA>(&group_->media, second, "Tape 2");
  auto* taskMedia2 = AddItem<DTBTSK_MEDIA>(&runner_->media, second, "Tape 2");
  LayRun(groupMedia2, taskMedia2, rvr_fixture::kFirstRecord + 4, 3, {{kHostB, 40}, {kHostA, 50}});
  auto* drive2 = AddItem<DTBTSK_DEVICE>(&runner_->devices, rvr_fixture::Id(0x44, 2), "Drive 2");
  drive2->restoreGroup = rvr_fixture::kGroup;
  drive2->currentMedium = second;
  drive2->state = DTB_DEV_IN_USE;
  task_->streams = 2;
  OpenStream();
  DTBTSK_SIG open2 = Signal(DTB_SIG_RV_ALLOCATE_STREAM);
  open2.streamId = drive2->head.item.tag;
  open2.signalObjectId = kHostB;
  ASSERT_EQ(Send(&open2), SVC_OK);
  ASSERT_EQ(Send(ObjectSignal(DTB_SIG_RV_OBJECT_COMPLETE, 0)), SVC_OK);
  DTBTSK_SIG done2 = ObjectSignal(DTB_SIG_RV_OBJECT_FAIL, 3, 4100);
  done2.streamId = drive2->head.item.tag;
  done2.deviceId = open2.deviceId;
  ASSERT_EQ(Send(&done2), SVC_OK);
  // The stop ends both drives' tasks; their connections go first.
  Locked([&] {
    LclRstVerCleanupDevice(runner_.get(), device_, SVC_STOP_REQUESTED);
    LclRstVerCleanupDevice(runner_.get(), drive2, SVC_STOP_REQUESTED);
    return uint32_t{SVC_OK};
  });
  EXPECT_EQ(task_->streams, 0u);
  EXPECT_EQ(runner_->streams.list.first, nullptr);
  CountTheRest(SVC_STOP_REQUESTED);
  EXPECT_EQ(Of(groupMedia_->counts), (Level{1, 0, 2}));
  EXPECT_EQ(Of(groupMedia2->counts), (Level{0, 1, 1}));
  EXPECT_EQ(Of(taskMedia2->counts), (Level{0, 1, 1}));
  EXPECT_EQ(Of(hostA_->counts), (Level{1, 0, 2}));
  EXPECT_EQ(hostA_->counts.bytes[3], 80u);
  EXPECT_EQ(Of(hostB_->counts), (Level{0, 1, 1}));
  EXPECT_EQ(OfTask(), (Level{1, 1, 3}));
  ExpectAddsUp();
}

TEST_F(RstVerRunnerTest, ADeviceWhoseMediumIsNotInTheGroupIsLeftAlone) {
  Lay({{kHostA, 1}});
  device_->state = DTB_DEV_CONNECTED | DTB_DEV_READY;
  device_->restoreGroup = SVC_GUID{};
  device_->currentMedium = rvr_fixture::Id(0x55, 9);
  const uint32_t streams = task_->streams;
  EXPECT_EQ(Locked([&] { return LclRstVerStartDevice(runner_.get(), device_, group_); }), SVC_OK);
  EXPECT_EQ(device_->state & DTB_DEV_IN_USE, 0u);
  EXPECT_EQ(task_->streams, streams);
  EXPECT_EQ(groupMedia_->state & DTB_MEDIA_RUNNING, 0u);
  EXPECT_NE(EntCheckObjectId(&device_->restoreGroup), SVC_OK);
}

TEST_F(RstVerRunnerTest, ARefusedDeviceTaskEndsItsMediumNotAttempted) {
  Lay({{kHostA, 1}, {kHostB, 2}});
  device_->state = DTB_DEV_CONNECTED | DTB_DEV_READY;
  device_->restoreGroup = SVC_GUID{};
  device_->deviceHandle = 0;  // no device controller to take the task
  const uint32_t streams = task_->streams;
  const uint32_t status =
      Locked([&] { return LclRstVerStartDevice(runner_.get(), device_, group_); });
  EXPECT_NE(status, SVC_OK);
  EXPECT_EQ(device_->state & DTB_DEV_IN_USE, 0u);
  EXPECT_EQ(task_->streams, streams);
  EXPECT_NE(groupMedia_->state & DTB_RV_MEDIA_FINISHED, 0u);
  EXPECT_EQ(Of(group_->counts), (Level{0, 0, 2}));
  EXPECT_EQ(Of(hostB_->counts), (Level{0, 0, 1}));
  ExpectAddsUp();
}

// The device-alert table of restore and verify.
struct AlertCase {
  const char* name;
  uint32_t code;
  bool wanted;      // the rules ask for the listed medium
  uint32_t raised;  // the alert's code, 0 when none
  bool marked;      // marked for processing
  bool kept;        // the alert waits for the operator's answer
};

class AlertTest : public RstVerRunnerTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(AlertTest, EachCodeRaisesItsAlertOrMarksTheDevice) {
  const AlertCase& c = GetParam();
  runner_->mount.mediaList = &runner_->media;
  device_->state = DTB_DEV_CONNECTED;
  if (c.wanted) runner_->mount.rules.requestedMedium = medium_;
  EXPECT_EQ(Alert(device_, c.code), SVC_OK);
  EXPECT_EQ(device_->alertCode, c.marked ? c.code : c.raised);
  EXPECT_EQ(device_->alert != 0, c.kept);
  EXPECT_EQ((device_->state & DTB_DEV_PROCESS) != 0, c.marked);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, AlertTest,
    ::testing::Values(AlertCase{"NoMedium", 4038, false, 1401, false, false},
                      AlertCase{"NoMediumWanted", 4038, true, 1403, false, true},
                      AlertCase{"NotChanged", 4417, false, 1416, false, false},
                      AlertCase{"NotChangedWanted", 4417, true, 1403, false, true},
                      AlertCase{"Skipped", 1045, false, 0, true, false},
                      AlertCase{"Used", 1046, false, 0, true, false},
                      AlertCase{"Unlisted", 1417, false, 0, true, false},
                      AlertCase{"Stopped", 66, false, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RstVerRunnerTest, ABusyDeviceWaitsWithoutAnAlertAndASecondCodeIsOnlyTraced) {
  runner_->mount.mediaList = &runner_->media;
  device_->state = DTB_DEV_CONNECTED;
  EXPECT_EQ(Alert(device_, 4000), SVC_OK);
  EXPECT_EQ(TaskState(), 35u);
  EXPECT_EQ(device_->alert, 0u);
  EXPECT_EQ(device_->alertCode, 0u);
  runner_->mount.rules.requestedMedium = medium_;
  EXPECT_EQ(Alert(device_, 4038), SVC_OK);
  ASSERT_NE(device_->alert, 0u);
  const SVC_HANDLE pending = device_->alert;
  EXPECT_EQ(Alert(device_, 4417), SVC_OK);
  EXPECT_EQ(device_->alert, pending);
  EXPECT_EQ(device_->alertCode, 1403u);
}

TEST_F(RstVerRunnerTest, AMarkedStandAloneDriveIsEjectedAndAsksForAnotherMedium) {
  runner_->mount.mediaList = &runner_->media;
  device_->state = DTB_DEV_CONNECTED;
  EXPECT_EQ(Locked([&] { return LclRstProcessDevices(runner_.get()); }), 0u)
      << "a device still working holds the operator step back";
  EXPECT_EQ(Alert(device_, 1046), SVC_OK);
  EXPECT_EQ(Locked([&] { return LclRstProcessDevices(runner_.get()); }), 1u);
  EXPECT_EQ(device_->state & DTB_DEV_PROCESS, 0u);
  EXPECT_EQ(device_->alertCode, 1414u);
  EXPECT_NE(device_->alert, 0u);
}

TEST_F(RstVerRunnerTest, AMarkedDriveInALoaderWaitsForTheLoader) {
  runner_->mount.mediaList = &runner_->media;
  device_->state = DTB_DEV_CONNECTED | DTB_DEV_IN_LOADER;
  EXPECT_EQ(Alert(device_, 1417), SVC_OK);
  EXPECT_EQ(Locked([&] { return LclRstProcessDevices(runner_.get()); }), 1u);
  EXPECT_EQ(device_->alertCode, 0u);
  EXPECT_EQ(device_->alert, 0u);
}

// ---- Restore orders ----

// A quick verify of two restore orders, each on a medium of its own in a ready drive of its
// own. The runner's process runs on a thread of the test; the device controller stand-in takes
// the device tasks, and the test plays the drives' signals.
// The passes of a group's run, as its test point counts them under the task lock.
struct GroupPasses {
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t count = 0;

  static uint64_t Note(void* context, uint64_t, uint64_t, uint64_t value) {
    auto* self = static_cast<GroupPasses*>(context);
    std::lock_guard<std::mutex> hold(self->mutex);
    ++self->count;
    self->changed.notify_all();
    return value;
  }
  uint32_t Count() {
    std::lock_guard<std::mutex> hold(mutex);
    return count;
  }
  bool WaitPast(uint32_t seen) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, task_fixture::kBound, [&] { return count > seen; });
  }
};

class GroupOrderTest : public rvr_fixture::ReadingTest {
 protected:
  static constexpr uint32_t kOrders = 2;
  static constexpr uint32_t kPerMedium = 2;

  void SetUp() override {
    ReadingTest::SetUp();
    if (HasFatalFailure()) return;
    script_.endOnStop = false;
    store_fixture::Put32(runner_->jobOptions, DTB_RV_VERIFY_QUICK);
    ASSERT_EQ(dcs_standin::Install(&dcs_, &instance_), SVC_OK);
    // The host the objects came from; its selections add nothing to the image.
    host_ = Add(root_, CNT_DRV_MACHINE, "Host");
    AddItem<DTBTSK_HOST>(&runner_->hosts, host_, "Host");
    const SVC_GUID machine = Add(root_, CNT_DRV_MACHINE, "Machine");
    // Both stay registered, so the connection checks leave them alone.
    MarkRegistered(host_);
    MarkRegistered(machine);
    uint64_t bytes = 0;
    for (uint32_t order = 1; order <= kOrders; ++order) {
      const std::string name = "Tape " + std::to_string(order);
      media_[order - 1] = AddMedium(name.c_str());
      const std::string driveName = "Drive " + std::to_string(order);
      DTBTSK_DEVICE* drive = AddItem<DTBTSK_DEVICE>(
          &runner_->devices, Add(machine, bvr_fixture::kTapeDrive, driveName.c_str()),
          driveName.c_str());
      drive->state = DTB_DEV_CONNECTED | DTB_DEV_READY;
      drive->host = machine;
      drive->currentMedium = media_[order - 1];
      dcs_standin::Body reply(DCS_ALLOCATE_REPLY_BYTES);
      Can(DCS_REQUEST_ALLOCATE,
          dcs_standin::Canned{SVC_OK, reply.U64(20, 0xD0D0 + order).bytes(), 0, false});
      ASSERT_EQ(EntDcsAllocateDeviceEx(task_->clientView, &dcs_standin::kDrive, task_->handle, 0,
                                       &drive->deviceHandle),
                SVC_OK);
      drives_[order - 1] = drive;
      for (uint32_t i = 0; i < kPerMedium; ++i) {
        DTB_IMAGE_RECORD record{};
        record.hostId = host_;
        record.objectId = SVC_GUID{{0x1002, 0, 0, 100 + order * 10 + i}};
        record.flags = DTB_IMAGE_SELECTED | DTB_IMAGE_BACKED_UP;
        record.restoreOrder = static_cast<uint16_t>(order);
        record.mediaId = media_[order - 1];
        record.position = DCS_POSITION{0x1000u + i, 0};
        record.size = 10;
        bytes += record.size;
        ASSERT_EQ(Locked([&] {
                    return PrvWriteTaskImageRecord(&runner_->image, task_, &record.objectId,
                                                   &record);
                  }),
                  SVC_OK);
      }
    }
    // As the selections' walk counts them.
    Locked([&] { return DtbClsAddLockedTaskSelected(task_, kOrders * kPerMedium, &bytes); });
  }

  void TearDown() override {
    if (process_.joinable()) {
      SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
      EXPECT_EQ(Control(ClientRequest(client_), job_, DTB_CONTROL_STOP, variants), SVC_OK);
      process_.join();
    }
    PrvClearTestPoint(kDtbGroupPassPoint);
    EndDeviceWork();
    for (DTBTSK_DEVICE* drive : drives_)
      if (drive != nullptr && drive->deviceHandle != 0)
        SUP_IGNORE_STATUS(EntDcsReleaseDeviceEx(drive->deviceHandle, 1));
    dcs_standin::Uninstall(instance_);
    ReadingTest::TearDown();
  }

  void Can(uint32_t request, const dcs_standin::Canned& answer) {
    std::lock_guard<std::mutex> hold(dcs_.lock);
    dcs_.script[request].push_back(answer);
  }

  // The device tasks the runner asked for, in order.
  std::vector<DCS_RSTVER_REQUEST> DeviceTasks() {
    std::lock_guard<std::mutex> hold(dcs_.lock);
    std::vector<DCS_RSTVER_REQUEST> tasks;
    for (const dcs_standin::Received& received : dcs_.log) {
      if (received.id != DCS_REQUEST_RSTVER) continue;
      DCS_RSTVER_REQUEST request{};
      EXPECT_EQ(DcsGetRequest_RSTVER(received.packet.data(),
                                     static_cast<uint32_t>(received.packet.size()), &request),
                SVC_OK);
      tasks.push_back(request);
    }
    return tasks;
  }

  // Waits on the runner's change signal, in bounded steps, until the test holds.
  template <typename Holds>
  bool WaitUntil(Holds holds, std::chrono::milliseconds bound = task_fixture::kBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool held = false;
    {
      const PrvTaskGuard lock(task_);
      held = holds();
      while (!held && std::chrono::steady_clock::now() < deadline) {
        PrvMNTWaitForChangeLocked(task_, task_fixture::kWaitStepMs);
        held = holds();
      }
    }
    return held;
  }

  DTBTSK_GROUP* Group(uint32_t order) {
    void* item = nullptr;
    const SVC_GUID key{{0, 0, 0, order}};
    if (SvcFindTaggedItemInLockedList(&runner_->groups, &key, &item) != SVC_OK) return nullptr;
    return static_cast<DTBTSK_GROUP*>(item);
  }

  DTBTSK_SIG Signal(uint32_t kind, const DTBTSK_DEVICE* drive) {
    DTBTSK_SIG signal{};
    signal.code = kind;
    signal.streamId = drive->head.item.tag;    // the device, at 52
    signal.deviceId = SVC_GUID{{0xFFFFFFFF}};  // no stream, at 116
    return signal;
  }
  uint32_t Send(DTBTSK_SIG* signal) {
    return Locked([&] { return PrvCatch_RstVerSignal(task_, signal); });
  }

  void Start() {
    process_ = std::thread([this] {
      status_ = LclRstVerProcess(runner_.get());
      done_ = true;
    });
  }

  dcs_standin::State dcs_;
  SVC_HANDLE instance_ = 0;
  SVC_GUID host_{};
  SVC_GUID media_[kOrders] = {};
  DTBTSK_DEVICE* drives_[kOrders] = {};
  std::thread process_;
  std::atomic<uint32_t> status_{0};
  std::atomic<bool> done_{false};
  GroupPasses passes_;
};

// The second order's drive gets its device task only once every object of the first order is
// completed, failed or not attempted: one completed object does not let it start, the end of
// the first drive, which counts the rest not attempted, does. Neither drive gets a task for a
// group that does not hold its medium.
TEST_F(GroupOrderTest, TheSecondOrderStartsOnlyOnceTheFirstAddsUp) {
  Can(DCS_REQUEST_RSTVER, dcs_standin::Canned{SVC_OK, {}, 0, false});
  Can(DCS_REQUEST_RSTVER, dcs_standin::Canned{SVC_OK, {}, 0, false});
  PrvSetTestProbe(kDtbGroupPassPoint, &GroupPasses::Note, &passes_);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return done_ || DeviceTasks().size() == 1; }));
  ASSERT_FALSE(done_) << "the process ended with " << status_;
  std::vector<DCS_RSTVER_REQUEST> tasks = DeviceTasks();
  EXPECT_TRUE(DtbSameObjectId(tasks[0].drive, drives_[0]->head.item.tag));
  EXPECT_TRUE(DtbSameObjectId(tasks[0].media, (SVC_GUID{{0, 0, 0, 1}})));
  // The first drive reads one object of its medium and completes it.
  DTBTSK_SIG open = Signal(DTB_SIG_RV_ALLOCATE_STREAM, drives_[0]);
  open.signalObjectId = host_;
  open.deviceStream = 1;
  ASSERT_EQ(Send(&open), SVC_OK);
  DTBTSK_SIG next = Signal(DTB_SIG_RV_NEXT_ITEM, drives_[0]);
  ASSERT_EQ(Send(&next), SVC_OK);
  DTBTSK_SIG complete = Signal(DTB_SIG_RV_OBJECT_COMPLETE, drives_[0]);
  complete.currentObjectId = next.currentObjectId;
  complete.deviceId = open.deviceId;
  ASSERT_EQ(Send(&complete), SVC_OK);
  // A pass that begins once the next has ended decides with the completed object counted.
  const uint32_t passed = Locked([&] { return passes_.Count(); });
  for (uint32_t pass = 0; pass < 2; ++pass) {
    SUP_IGNORE_STATUS(SvcSignalEvent(task_->wakeEvent));
    EXPECT_TRUE(passes_.WaitPast(passed + pass));
  }
  EXPECT_LE(DeviceTasks().size(), 1u) << "the second order started while the first did not add up";
  Locked([&] {
    DTBTSK_GROUP* first = Group(1);
    DTBTSK_GROUP* second = Group(2);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    if (first == nullptr || second == nullptr) return uint32_t{SVC_OK};
    EXPECT_NE(first->flags & DTB_RV_GROUP_RUNNING, 0u);
    EXPECT_EQ(second->flags & DTB_RV_GROUP_RUNNING, 0u);
    EXPECT_EQ(drives_[1]->state & DTB_DEV_IN_USE, 0u);
    EXPECT_EQ(Of(first->counts), (Level{1, 0, 0}));
    return uint32_t{SVC_OK};
  });
  // The stream goes and the drive ends: the first order's rest is not attempted.
  DTBTSK_SIG release = Signal(DTB_SIG_RV_RELEASE_STREAM, drives_[0]);
  release.signalObjectId = host_;
  release.deviceId = open.deviceId;
  ASSERT_EQ(Send(&release), SVC_OK);
  DTBTSK_SIG end = Signal(DTB_SIG_RV_DEVICE_END, drives_[0]);
  ASSERT_EQ(Send(&end), SVC_OK);
  ASSERT_TRUE(WaitUntil([&] { return DeviceTasks().size() == 2; }));
  tasks = DeviceTasks();
  EXPECT_TRUE(DtbSameObjectId(tasks[1].drive, drives_[1]->head.item.tag));
  EXPECT_TRUE(DtbSameObjectId(tasks[1].media, (SVC_GUID{{0, 0, 0, 2}})));
  end = Signal(DTB_SIG_RV_DEVICE_END, drives_[1]);
  ASSERT_EQ(Send(&end), SVC_OK);
  process_.join();
  EXPECT_TRUE(done_);
  EXPECT_EQ(status_, SVC_OK);
  EXPECT_EQ(DeviceTasks().size(), 2u);
  Locked([&] {
    EXPECT_EQ(Of(Group(1)->counts), (Level{1, 0, 1}));
    EXPECT_EQ(Of(Group(2)->counts), (Level{0, 0, 2}));
    return uint32_t{SVC_OK};
  });
  EXPECT_EQ(OfTask(), (Level{1, 0, 3}));
}

// ---- The automatic verify ----

struct Figures {
  uint32_t selected, completed, failed, notAttempted;
  bool operator==(const Figures&) const = default;
};

Figures g_verified{};  // what the stand-in process leaves in the task
bool g_ran = false;

uint32_t VerifiedProcess(DTBTSK_BVR* bvr) {
  g_ran = true;
  DTB_TASK_FIGURES& f = bvr->task->figures;
  f.selectedCount = g_verified.selected;
  f.completedCount = g_verified.completed;
  f.failedCount = g_verified.failed;
  f.notAttemptedCount = g_verified.notAttempted;
  return g_verified.failed != 0 ? 4100u : uint32_t{SVC_OK};
}

class AutoVerifyTest : public RstVerRunnerTest {
 protected:
  void SetUp() override {
    RstVerRunnerTest::SetUp();
    if (HasFatalFailure()) return;
    As(CNT_JOB_BACKUP, 0, true);
    OnlyCatalogDevices();
    drive_ = Drive("drive", 0);
    PrvSetTestProcess_RstVer(VerifiedProcess);
    g_ran = false;
  }
  void TearDown() override {
    PrvSetTestProcess_RstVer(nullptr);
    RstVerRunnerTest::TearDown();
  }
  void Backup(const Figures& f) {
    DTB_TASK_FIGURES& t = task_->figures;
    t.selectedCount = f.selected;
    t.completedCount = f.completed;
    t.failedCount = f.failed;
    t.notAttemptedCount = f.notAttempted;
  }
  Figures Task() {
    const DTB_TASK_FIGURES& t = task_->figures;
    return {t.selectedCount, t.completedCount, t.failedCount, t.notAttemptedCount};
  }
  // The pass texts of the label lines in section 3, in order.
  std::vector<std::string> Passes() {
    std::vector<std::string> passes;
    for (const auto& line : joblog_records::Lines(HiveBytes(job_, task_->logNumber)))
      if ((line.type & DTB_LOG_SECTION_MASK) == DTB_LOG_SECTION_JOB &&
          line.first == SvcGetMessagePtr(0x280338))
        passes.push_back(line.second);
    return passes;
  }

  DTBTSK_DEVICE* drive_ = nullptr;
};

TEST_F(AutoVerifyTest, TheVerifysFailuresJoinTheBackupsInTheMergedFigures) {
  Backup({100, 90, 6, 4});
  g_verified = {90, 88, 2, 0};
  EXPECT_EQ(PrvRunTask_AutoVerify(runner_.get()), 4100u);
  EXPECT_TRUE(g_ran);
  EXPECT_EQ(Task(), (Figures{100, 88, 8, 4}));
  EXPECT_EQ(task_->taskPhase, uint32_t{DTB_RV_PHASE_AUTO_VERIFY});
  EXPECT_EQ(runner_->autoVerifyPhase, 1u);
  EXPECT_EQ(Passes(),
            (std::vector<std::string>{SvcGetMessagePtr(0x280336), SvcGetMessagePtr(0x280335)}));
}

TEST_F(AutoVerifyTest, ABackupThatWroteNothingKeepsItsFigures) {
  Backup({10, 0, 10, 0});
  g_verified = {0, 0, 0, 0};
  EXPECT_EQ(PrvRunTask_AutoVerify(runner_.get()), SVC_OK);
  EXPECT_EQ(Task(), (Figures{10, 0, 10, 0}));
}

TEST_F(AutoVerifyTest, MergedCountsNeverWrap) {
  Backup({5, 0, 3, 2});
  g_verified = {5, 0, 4, 0};  // more failures than the backup completed
  SUP_IGNORE_STATUS(PrvRunTask_AutoVerify(runner_.get()));
  EXPECT_EQ(Task(), (Figures{5, 0, 7, 2}));
}

TEST_F(AutoVerifyTest, WithoutTheReadRightDevicesAreDeadAndMediaSkipped) {
  Backup({1, 1, 0, 0});
  g_verified = {1, 1, 0, 0};
  const _tagDTBRQU kept = task_->request;
  task_->request = ClientRequest(Client(0x40000010));
  const uint32_t status = PrvRunTask_AutoVerify(runner_.get());
  task_->request = kept;
  EXPECT_EQ(status, SVC_OK);
  EXPECT_TRUE(g_ran);
  EXPECT_NE(drive_->state & DTB_DEV_DEAD, 0u);
  EXPECT_NE(taskMedia_->state & DTB_MEDIA_SKIPPED, 0u);
}

}  // namespace
