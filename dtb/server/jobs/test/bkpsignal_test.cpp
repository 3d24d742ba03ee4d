// A backup's stream and device signals on a running task's runner context: the device a new
// stream gets by distribution mode and readiness, its slot once the device is ready, the slot
// and device given back, the last stream of a host counting what is left as not attempted,
// and the stop that marks a device for processing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "bvr_fixture.h"
#include "dbsxbkl_int.h"
#include "dbsxbkpsig_int.h"
#include "dbsxmnt_int.h"
#include "dtb/class.h"

namespace {

using bvr_fixture::RunnerTest;

// Catalog object ids, the second word telling hosts, devices and media apart.
SVC_GUID Id(uint32_t kind, uint32_t n) {
  return SVC_GUID{{0x1002, kind, 0, n}};
}

const SVC_GUID kHostA = Id(0x33, 1);
const SVC_GUID kHostB = Id(0x33, 2);
constexpr uint32_t kReady = DTB_DEV_CONNECTED | DTB_DEV_READY;

class BackupSignalTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (HasFatalFailure()) return;
    As(CNT_JOB_BACKUP, 0, true);
    hostA_ = AddItem<DTBTSK_HOST>(&runner_->hosts, kHostA, "alpha");
    hostB_ = AddItem<DTBTSK_HOST>(&runner_->hosts, kHostB, "beta");
  }

  DTBTSK_DEVICE* Device(uint32_t n, const SVC_GUID& host, uint32_t state = kReady) {
    auto* device = AddItem<DTBTSK_DEVICE>(&runner_->devices, Id(0x44, n), "drive");
    device->host = host;
    device->state = state;
    return device;
  }

  DTBTSK_STREAM* Stream(DTBTSK_HOST* host) {
    DTBTSK_STREAM* stream = nullptr;
    EXPECT_EQ(Locked([&] {
                return PrvBVRAllocateStream(runner_.get(), host, 0, 0, 0, nullptr, 0, &stream);
              }),
              SVC_OK);
    return stream;
  }

  // The signal as the data stream sends it: the node at 36, the device at 52, the stream at 116.
  static DTBTSK_SIG Signal(uint32_t kind, const DTBTSK_STREAM* stream,
                           const SVC_GUID& device = SVC_GUID{}) {
    DTBTSK_SIG signal{};
    signal.code = kind;
    if (stream != nullptr) {
      signal.signalObjectId = stream->host;
      signal.deviceId = stream->head.item.tag;
    }
    signal.streamId = device;
    return signal;
  }

  uint32_t Send(DTBTSK_SIG* signal) {
    return Locked([&] { return PrvCatch_BkpStreamSignal(task_, signal); });
  }

  // The device the stream was given, its last id word; 0 for none.
  uint32_t Allocate(DTBTSK_STREAM* stream, uint32_t* status = nullptr) {
    DTBTSK_SIG signal = Signal(DTB_SIG_ALLOCATE_DEVICE, stream);
    const uint32_t sent = Send(&signal);
    if (status != nullptr) *status = sent;
    EXPECT_TRUE(status != nullptr || sent == SVC_OK) << sent;
    return signal.streamId.data[3];
  }

  DTBTSK_HOST* hostA_ = nullptr;
  DTBTSK_HOST* hostB_ = nullptr;
};

TEST_F(BackupSignalTest, SpreadStreamsPreferTheHostsOwnMachinesDeviceThoughBusier) {
  DTBTSK_DEVICE* own = Device(1, kHostA);
  DTBTSK_DEVICE* other = Device(2, kHostB);
  own->streamAllocations = 3;
  EXPECT_EQ(Allocate(Stream(hostA_)), 1u);
  EXPECT_EQ(own->streamAllocations, 4u);
  EXPECT_EQ(other->streamAllocations, 0u);
  // Not ready on its own machine: the least busy elsewhere.
  own->state |= DTB_DEV_DEAD;
  EXPECT_EQ(Allocate(Stream(hostA_)), 2u);
}

TEST_F(BackupSignalTest, SequentialStreamsFillTheBusiestDeviceToItsSlotsThenTheNext) {
  runner_->deviceOptions.distribution = 1;
  DTBTSK_DEVICE* first = Device(1, kHostB, kReady | DTB_DEV_MOUNTED);
  Device(2, kHostB, kReady | DTB_DEV_MOUNTED);
  first->slotCount = 2;
  first->streamAllocations = 1;
  EXPECT_EQ(Allocate(Stream(hostA_)), 1u);
  EXPECT_EQ(Allocate(Stream(hostA_)), 2u) << "the first is full at its slot count";
  // Without a mounted medium the limit is 128.
  first->state &= ~uint32_t{DTB_DEV_MOUNTED};
  first->streamAllocations = 127;
  EXPECT_EQ(Allocate(Stream(hostA_)), 1u);
  EXPECT_EQ(Allocate(Stream(hostA_)), 2u);
}

struct ReadyCase {
  const char* name;
  uint32_t state;
  uint32_t alertCode;  // with an outstanding alert; 0 for none
  bool taken;
};

class DeviceReadinessTest : public BackupSignalTest,
                            public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(DeviceReadinessTest, OnlyAReadyDeviceTakesANewStream) {
  DTBTSK_DEVICE* device = Device(1, kHostA, GetParam().state);
  if (GetParam().alertCode != 0) {
    device->alert = 0x99;
    device->alertCode = GetParam().alertCode;
  }
  uint32_t status = 0;  // 1040 when the only device is dropped
  EXPECT_EQ(Allocate(Stream(hostA_), &status), GetParam().taken ? 1u : 0u) << status;
  EXPECT_EQ(device->streamAllocations, GetParam().taken ? 1u : 0u);
  // A stream left without a device keeps its task seeking one (30) until a device takes it.
  EXPECT_EQ(task_->state, GetParam().taken ? 2u : 30u);
  if (GetParam().taken) return;
  // Once it is ready the next ask takes it, and the task runs again.
  device->state = kReady;
  device->alert = 0;
  device->alertCode = 0;
  EXPECT_EQ(Allocate(Stream(hostA_)), 1u);
  EXPECT_EQ(task_->state, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceReadinessTest,
    ::testing::Values(ReadyCase{"Ready", kReady, 0, true},
                      ReadyCase{"WaitingOnlyForAMedium", kReady, 1412, true},
                      ReadyCase{"AnyOtherAlert", kReady, 4010, false},
                      ReadyCase{"MarkedForProcessing", kReady | DTB_DEV_PROCESS, 0, false},
                      ReadyCase{"BeingReleased", kReady | DTB_DEV_RELEASING, 0, false},
                      ReadyCase{"Dropped", kReady | DTB_DEV_DROPPED, 0, false},
                      // Not connected by this task: its object is read, and an unreadable one
                      // counts as another's.
                      ReadyCase{"NotConnectedUnreadable", DTB_DEV_READY, 0, false}),
    [](const ::testing::TestParamInfo<ReadyCase>& info) { return info.param.name; });

TEST_F(BackupSignalTest, NoDeviceLeftAndAnUnknownModeAreRefused) {
  uint32_t status = 0;
  EXPECT_EQ(Allocate(Stream(hostA_), &status), 0u);
  EXPECT_EQ(status, uint32_t{DTB_STATUS_NO_DEVICE}) << "an empty device list";
  Device(1, kHostA, kReady | DTB_DEV_DROPPED);
  EXPECT_EQ(Allocate(Stream(hostA_), &status), 0u);
  EXPECT_EQ(status, uint32_t{DTB_STATUS_NO_DEVICE});
  Device(2, kHostA);
  runner_->deviceOptions.distribution = 2;
  EXPECT_EQ(Allocate(Stream(hostA_), &status), 0u);
  EXPECT_EQ(status, uint32_t{SVC_BAD_ARGUMENT});
}

TEST_F(BackupSignalTest, AReadyDeviceHandsOutItsLowestFreeSlotUpTo127) {
  DTBTSK_DEVICE* device = Device(1, kHostA, kReady | DTB_DEV_MOUNTED);
  device->currentMedium = Id(0x55, 1);
  DTBTSK_MEDIA* medium = AddItem<DTBTSK_MEDIA>(&runner_->media, Id(0x55, 1), "Weekly");
  DTBTSK_STREAM* stream = Stream(hostA_);
  ASSERT_EQ(Allocate(stream), 1u);
  // Every slot but the last taken: slot 127 is handed out, then none is left.
  std::memset(device->slotMap, 0xFF, sizeof device->slotMap);
  device->slotMap[3] &= 0x7FFFFFFFu;
  DTBTSK_SIG init = Signal(DTB_SIG_INIT_DEVICE, stream);
  ASSERT_EQ(Send(&init), SVC_OK);
  EXPECT_EQ(init.deviceStream, 127u);
  EXPECT_EQ(stream->slot, 127);
  EXPECT_EQ(device->streamsInitialised, 1u);
  EXPECT_NE(device->state & DTB_DEV_HELD_STREAM, 0u);
  EXPECT_NE(medium->state & DTB_MEDIA_USED, 0u);

  DTBTSK_STREAM* second = Stream(hostA_);
  ASSERT_EQ(Allocate(second), 1u);
  DTBTSK_SIG full = Signal(DTB_SIG_INIT_DEVICE, second);
  EXPECT_EQ(Send(&full), uint32_t{DTB_STATUS_NO_STREAM_SLOT});
  EXPECT_EQ(second->slot, -1) << "nothing changed";
  EXPECT_EQ(device->streamsInitialised, 1u);

  // The slot and the device given back, twice: the second time changes nothing.
  for (int round = 0; round < 2; ++round) {
    DTBTSK_SIG deinit = Signal(DTB_SIG_DEINIT_DEVICE, stream);
    EXPECT_EQ(Send(&deinit), SVC_OK);
    DTBTSK_SIG release = Signal(DTB_SIG_RELEASE_DEVICE, stream);
    EXPECT_EQ(Send(&release), SVC_OK);
  }
  EXPECT_EQ(stream->slot, -1);
  EXPECT_EQ(device->slotMap[3] >> 31, 0u);
  EXPECT_EQ(device->streamsInitialised, 0u);
  EXPECT_EQ(device->streamAllocations, 1u) << "only the second stream is on it";
}

// A data stream that asks for a device or a slot twice, releases a stream that still holds its
// slot, or reports a creation error for a stream it never claimed but was given a device: the
// device's counts still come back to what its streams hold.
TEST_F(BackupSignalTest, OutOfOrderSignalsLeaveTheDeviceCountsRight) {
  DTBTSK_DEVICE* device = Device(1, kHostA, kReady | DTB_DEV_MOUNTED);
  device->slotCount = 4;
  device->currentMedium = Id(0x55, 1);
  AddItem<DTBTSK_MEDIA>(&runner_->media, Id(0x55, 1), "Weekly");
  const auto counts = [&] {
    return std::vector<uint32_t>{device->streamAllocations, device->streamsInitialised,
                                 device->slotMap[0]};
  };
  DTBTSK_STREAM* twice = Stream(hostA_);
  ASSERT_EQ(Allocate(twice), 1u);
  EXPECT_EQ(Allocate(twice), 1u) << "the device it has";
  EXPECT_EQ(counts(), (std::vector<uint32_t>{1, 0, 0}));

  DTBTSK_SIG init = Signal(DTB_SIG_INIT_DEVICE, twice);
  ASSERT_EQ(Send(&init), SVC_OK);
  EXPECT_EQ(counts(), (std::vector<uint32_t>{1, 1, 1}));
  DTBTSK_SIG again = Signal(DTB_SIG_INIT_DEVICE, twice);
  ASSERT_EQ(Send(&again), SVC_OK);
  EXPECT_EQ(again.deviceStream, 0u) << "the slot it holds";
  EXPECT_EQ(counts(), (std::vector<uint32_t>{1, 1, 1}));
  DTBTSK_SIG release = Signal(DTB_SIG_RELEASE_STREAM, twice);
  ASSERT_EQ(Send(&release), SVC_OK);
  EXPECT_EQ(counts(), (std::vector<uint32_t>{0, 0, 0})) << "released with its slot and device";

  DTBTSK_STREAM* unclaimed = Stream(hostA_);
  ASSERT_EQ(Allocate(unclaimed), 1u);
  DTBTSK_SIG slot = Signal(DTB_SIG_INIT_DEVICE, unclaimed);
  ASSERT_EQ(Send(&slot), SVC_OK);
  DTBTSK_SIG error = Signal(30, unclaimed);
  EXPECT_EQ(Locked([&] { return PrvCatch_BkpStreamCreationError(task_, &error); }), SVC_OK);
  EXPECT_EQ(runner_->streams.list.first, nullptr);
  EXPECT_EQ(counts(), (std::vector<uint32_t>{0, 0, 0}));
}

// A data stream that gives its device back before its slot: the slot goes with the device, so
// the device keeps all its slots for the streams that come after.
TEST_F(BackupSignalTest, ADeviceReleasedBeforeItsSlotTakesTheSlotBackWithIt) {
  DTBTSK_DEVICE* device = Device(1, kHostA, kReady | DTB_DEV_MOUNTED);
  device->slotCount = 1;
  device->currentMedium = Id(0x55, 1);
  AddItem<DTBTSK_MEDIA>(&runner_->media, Id(0x55, 1), "Weekly");
  DTBTSK_STREAM* first = Stream(hostA_);
  ASSERT_EQ(Allocate(first), 1u);
  DTBTSK_SIG init = Signal(DTB_SIG_INIT_DEVICE, first);
  ASSERT_EQ(Send(&init), SVC_OK);
  DTBTSK_SIG release = Signal(DTB_SIG_RELEASE_DEVICE, first);
  ASSERT_EQ(Send(&release), SVC_OK);
  EXPECT_EQ(first->slot, -1);
  EXPECT_EQ(device->slotMap[0], 0u);
  EXPECT_EQ(device->streamsInitialised, 0u);
  EXPECT_EQ(device->streamAllocations, 0u);
  // The device's one slot is free for the next stream.
  DTBTSK_STREAM* next = Stream(hostA_);
  ASSERT_EQ(Allocate(next), 1u);
  DTBTSK_SIG again = Signal(DTB_SIG_INIT_DEVICE, next);
  EXPECT_EQ(Send(&again), SVC_OK);
  EXPECT_EQ(next->slot, 0);
}

TEST_F(BackupSignalTest, ADeviceBeingPreparedOrDeadAnswersItsState) {
  DTBTSK_DEVICE* device = Device(1, kHostA, DTB_DEV_CONNECTED | DTB_DEV_PREPARING);
  DTBTSK_STREAM* stream = Stream(hostA_);
  ASSERT_EQ(Allocate(stream), 1u);
  DTBTSK_SIG init = Signal(DTB_SIG_INIT_DEVICE, stream);
  EXPECT_EQ(Send(&init), uint32_t{DTB_MNT_STATUS_PREPARING});
  EXPECT_EQ(stream->slot, -1);
  // A kept failure of its last preparation is the answer; a dead device is not prepared.
  device->state = DTB_DEV_CONNECTED;
  device->lastResult = 4008;
  EXPECT_EQ(Send(&init), 4008u);
  device->state = DTB_DEV_CONNECTED | DTB_DEV_DEAD;
  EXPECT_EQ(Send(&init), uint32_t{DTB_STATUS_DEVICE_NOT_PREPARED});
  EXPECT_EQ(stream->slot, -1);
}

// An in-process stream's init while its device is being prepared: the answer waits, the task
// lock given up, and comes as soon as the preparation ends, not at the end of the hold; a
// preparation that outlasts the hold still answers 1043.
TEST_F(BackupSignalTest, AHeldInitIsAnsweredWhenThePreparationEnds) {
  DTBTSK_DEVICE* device = Device(1, kHostA, DTB_DEV_CONNECTED | DTB_DEV_PREPARING);
  device->currentMedium = Id(0x55, 1);
  AddItem<DTBTSK_MEDIA>(&runner_->media, Id(0x55, 1), "Weekly");
  DTBTSK_STREAM* stream = Stream(hostA_);
  ASSERT_EQ(Allocate(stream), 1u);

  constexpr uint32_t kLongHoldMs = 20000;
  DTBTSK_SIG init = Signal(DTB_SIG_INIT_DEVICE, stream);
  std::promise<void> locked;
  uint32_t answer = 0;
  std::chrono::steady_clock::duration took{};
  std::thread sender([&] {
    const PrvTaskGuard lock(task_);
    locked.set_value();
    const auto start = std::chrono::steady_clock::now();
    answer = PrvCatch_BkpInitDeviceHeld(task_, &init, kLongHoldMs);
    took = std::chrono::steady_clock::now() - start;
  });
  locked.get_future().wait();
  // The task lock is had only once the held answer gave it up to wait.
  Locked([&] {
    EXPECT_EQ(stream->slot, -1);
    device->state = kReady | DTB_DEV_MOUNTED;
    return uint32_t{SVC_OK};
  });
  PrvMNTSignalChange();
  sender.join();
  EXPECT_EQ(answer, SVC_OK);
  EXPECT_EQ(init.deviceStream, 0u);
  EXPECT_EQ(stream->slot, 0);
  EXPECT_LT(took, std::chrono::milliseconds(kLongHoldMs / 2)) << "woken, not timed out";

  DTBTSK_STREAM* second = Stream(hostA_);
  ASSERT_EQ(Allocate(second), 1u);
  device->state = DTB_DEV_CONNECTED | DTB_DEV_PREPARING;
  constexpr uint32_t kShortHoldMs = 50;
  DTBTSK_SIG again = Signal(DTB_SIG_INIT_DEVICE, second);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Locked([&] { return PrvCatch_BkpInitDeviceHeld(task_, &again, kShortHoldMs); }),
            uint32_t{DTB_MNT_STATUS_PREPARING});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kShortHoldMs));
  EXPECT_EQ(second->slot, -1);
}

// A busy init's answer waits for an in-process sender always; for a peer's, whose connection
// serves one request at a time, only while no stream of that node holds a device slot, so that
// the wait never stalls a node's stream that writes.
TEST_F(BackupSignalTest, APeersInitWaitsOnlyWhileNoStreamOfItsNodeWrites) {
  DTBTSK_DEVICE* device = Device(1, kHostA, kReady | DTB_DEV_MOUNTED);
  device->currentMedium = Id(0x55, 1);
  AddItem<DTBTSK_MEDIA>(&runner_->media, Id(0x55, 1), "Weekly");
  DTBTSK_STREAM* first = Stream(hostA_);
  DTBTSK_STREAM* second = Stream(hostA_);
  DTBTSK_STREAM* other = Stream(hostB_);
  struct Case {
    const char* what;
    bool firstWrites;
    const DTBTSK_STREAM* asking;
    bool inProcess;
    bool mayHold;
  };
  const Case cases[] = {
      {"a peer, nothing of its node writes", false, second, false, true},
      {"in process, nothing writes", false, second, true, true},
      {"a peer, a stream of its node writes", true, second, false, false},
      {"in process, a stream of its node writes", true, second, true, true},
      {"a peer, only another node's stream writes", true, other, false, true},
  };
  for (const Case& c : cases) {
    if (c.firstWrites && first->slot < 0) {
      ASSERT_EQ(Allocate(first), 1u);
      DTBTSK_SIG init = Signal(DTB_SIG_INIT_DEVICE, first);
      ASSERT_EQ(Send(&init), SVC_OK);
      ASSERT_GE(first->slot, 0);
    }
    const DTBTSK_SIG init = Signal(DTB_SIG_INIT_DEVICE, c.asking);
    bool mayHold = false;
    Locked([&] {
      mayHold = PrvBkpMayHoldInit(task_, &init, c.inProcess);
      return uint32_t{SVC_OK};
    });
    EXPECT_EQ(mayHold, c.mayHold) << c.what;
  }
}

TEST_F(BackupSignalTest, AnotherNodesSignalForAStreamGets36) {
  Device(1, kHostA);
  DTBTSK_STREAM* stream = Stream(hostA_);
  for (uint32_t kind : {DTB_SIG_GET_TASK_FLAGS, DTB_SIG_ALLOCATE_STREAM, DTB_SIG_ALLOCATE_DEVICE,
                        DTB_SIG_RELEASE_STREAM}) {
    DTBTSK_SIG signal = Signal(kind, stream);
    signal.signalObjectId = kHostB;
    EXPECT_EQ(Send(&signal), uint32_t{SVC_BAD_ARGUMENT}) << kind;
  }
  EXPECT_EQ(stream->claimed, 0u);
  uint32_t streams = 0;
  SUP_IGNORE_STATUS(DtbClsGetNumberOfTaskStreams(task_, &streams));
  EXPECT_EQ(streams, 1u) << "the stream was not released";
}

TEST_F(BackupSignalTest, TheLastStreamOfAHostCountsWhatIsLeftAsNotAttemptedOnce) {
  hostA_->counts.count[0] = 10;
  hostA_->counts.bytes[0] = 1000;
  hostA_->counts.count[1] = 6;
  hostA_->counts.bytes[1] = 600;
  hostA_->counts.count[2] = 1;
  hostA_->counts.bytes[2] = 100;
  // The task's own counts bound what it takes as not attempted.
  {
    const PrvTaskGuard lock(task_);
    task_->figures.selectedCount = 10;
    task_->figures.selectedBytes = 1000;
  }
  DTBTSK_STREAM* first = Stream(hostA_);
  DTBTSK_STREAM* second = Stream(hostA_);
  const SVC_GUID secondId = second->head.item.tag;
  DTBTSK_SIG claim = Signal(DTB_SIG_ALLOCATE_STREAM, first);
  ASSERT_EQ(Send(&claim), SVC_OK);
  EXPECT_EQ(first->claimed, 1u);
  DTBTSK_SIG release = Signal(DTB_SIG_RELEASE_STREAM, first);
  ASSERT_EQ(Send(&release), SVC_OK);
  EXPECT_EQ(hostA_->counts.count[3], 0u) << "a stream is left";
  release.deviceId = secondId;
  ASSERT_EQ(Send(&release), SVC_OK);
  EXPECT_EQ(hostA_->state, DTB_HOST_FINISHED);
  EXPECT_EQ(hostA_->counts.count[3], 3u);
  EXPECT_EQ(hostA_->counts.bytes[3], 300u);
  const PrvTaskGuard lock(task_);
  EXPECT_EQ(task_->figures.notAttemptedCount, 3u);
  LclBkpHostNotAttempted(runner_.get(), hostA_, 66);
  EXPECT_EQ(task_->figures.notAttemptedCount, 3u) << "counted once";
}

TEST_F(BackupSignalTest, GetTaskFlagsKeepsTheProgressAndAnswersTheActiveStreamCount) {
  DTBTSK_DEVICE* device = Device(1, kHostA);
  DTBTSK_STREAM* stream = Stream(hostA_);
  Stream(hostA_);
  ASSERT_EQ(Allocate(stream), 1u);
  DTBTSK_SIG poll = Signal(DTB_SIG_GET_TASK_FLAGS, stream, Id(0x44, 1));
  poll.words[0] = 5;  // 156: done
  poll.words[2] = 9;  // 164: total
  ASSERT_EQ(Send(&poll), SVC_OK);
  EXPECT_EQ(stream->progress[0], 5u);
  EXPECT_EQ(stream->progress[1], 9u);
  EXPECT_EQ(poll.words[4], 2u) << "172: the task's active streams";
  device->state |= DTB_DEV_DROPPED;
  EXPECT_EQ(Send(&poll), uint32_t{DTB_STATUS_MACHINE_UNREACHABLE});
}

TEST_F(BackupSignalTest, AStopForADeviceReasonMarksTheDeviceOthersAnswer2) {
  DTBTSK_DEVICE* device = Device(1, kHostA);
  device->streamAllocations = 1;
  DTBTSK_SIG stop{};
  stop.code = DTB_SIG_STREAM_STOP;
  stop.signalObjectId = kHostA;
  stop.streamId = Id(0x44, 1);
  stop.words[(212 - 156) / 4] = 7;
  EXPECT_EQ(Send(&stop), uint32_t{SVC_NO_MORE});
  EXPECT_EQ(device->state & DTB_DEV_PROCESS, 0u);
  // 4010: marked (a device still holding a stream is not released yet).
  device->streamAllocations = 1;
  stop.words[(212 - 156) / 4] = 4010;
  EXPECT_EQ(Send(&stop), SVC_OK);
  EXPECT_NE(device->state & DTB_DEV_PROCESS, 0u);
  EXPECT_EQ(device->alertCode, 4010u);
  hostA_->flags |= DTB_HOST_CLEANED_UP;
  EXPECT_EQ(Send(&stop), uint32_t{DTB_STATUS_HOST_CLEANED_UP});
}

}  // namespace
