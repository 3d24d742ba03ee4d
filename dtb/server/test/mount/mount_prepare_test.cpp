// Device preparation and release through the test runner of backups against the device
// controller stand-in: a stand-alone drive is connected, its medium mounted and checked, the
// device opened with a media session and a tape-format session, records written, and the
// release in mode 15 undoes every step, also while the task stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include "dbsxtsklog_int.h"
#include "joblog_records.h"
#include "mount_fixture.h"
#include "node_fixture.h"

namespace {

using namespace mount_fixture;

TEST_F(MountTest, AStandAloneDriveIsPreparedWrittenAndReleased) {
  const SVC_GUID medium = Medium("Weekly");
  run_.plan.devices = {tape_};
  run_.plan.media = {medium};
  run_.plan.records = 3;
  run_.plan.hold = true;
  ScriptPreparation(medium);
  ScriptWrites(3);
  ScriptRelease();
  RunPrepared();
  ASSERT_EQ(run_.outcome.listStatus, SVC_OK);
  ASSERT_EQ(run_.outcome.devices.size(), 1u);
  const bvr_runner::DeviceOutcome& device = run_.outcome.devices[0];
  EXPECT_EQ(device.prepared, SVC_OK);
  EXPECT_EQ(device.written, 3u);
  constexpr uint32_t kReady = DTB_DEV_CONNECTED | DTB_DEV_LOADED | DTB_DEV_LOCKED |
                              DTB_DEV_MOUNTED | DTB_DEV_PREPARED | DTB_DEV_BUFFER |
                              DTB_DEV_LTF_SESSION | DTB_DEV_OPEN | DTB_DEV_READY;
  EXPECT_EQ(device.stateReady, kReady);
  EXPECT_TRUE(ObjectLocked(medium));
  Finish();
  EXPECT_EQ(run_.outcome.status, SVC_OK);
  EXPECT_EQ(run_.outcome.devices[0].stateReleased, 0u);
  EXPECT_FALSE(ObjectLocked(medium));
  // Each step in its order, undone in reverse; the session's end mark before the close.
  const std::vector<uint32_t> expected = {
      ZSD_CALL_ALLOCATE_DEVICE,
      DCS_CONTROL_NEEDS_CLEANING,
      DCS_CONTROL_LOCK_MEDIA,
      ZsdRequestCall(DCS_REQUEST_IDENTIFY),
      DCS_CONTROL_MOUNT,
      ZsdRequestCall(DCS_REQUEST_GET_MEDIA_PARAM),
      DCS_CONTROL_ALLOCATE_STREAM_BUFFER,
      DCS_CONTROL_OPEN,
      DCS_CONTROL_LTF_BEGIN_SESSION,
      ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS),
      ZSD_CALL_WRITE_TO_DEVICE,
      ZSD_CALL_WRITE_TO_DEVICE,
      ZSD_CALL_WRITE_TO_DEVICE,
      DCS_CONTROL_CONNECTED_COUNT,
      DCS_CONTROL_LTF_END_SESSION,
      DCS_CONTROL_CLOSE,
      DCS_CONTROL_RELEASE_STREAM_BUFFER,
      DCS_CONTROL_DISMOUNT,
      DCS_CONTROL_UNLOCK_MEDIA,
      ZSD_CALL_RELEASE_DEVICE_EX,
  };
  EXPECT_EQ(CallIds(), expected);
}

struct StatusCase {
  const char* what;
  uint32_t setBits;    // set on the ready device before the call
  uint32_t clearBits;  // cleared before the call
  uint32_t kept;       // the kept result before the call
  uint32_t answer;     // of the call
  bool starts;         // a preparation thread starts
  uint32_t keptAfter;  // the kept result right after the call
};

TEST_F(PreparedTest, InitializeAnswersByTheDeviceStatus) {
  const StatusCase cases[] = {
      {"ready", 0, 0, 0, SVC_OK, false, 0},
      {"preparing", DTB_DEV_PREPARING, 0, 0, DTB_MNT_STATUS_PREPARING, false, 0},
      {"busy kept", 0, DTB_DEV_READY, DTB_MNT_STATUS_RELEASING, DTB_MNT_STATUS_RELEASING, false, 0},
      {"busy reported once, then a new run", 0, DTB_DEV_READY, 0, SVC_OK, true, 0},
      {"no usable medium retries at once", 0, DTB_DEV_READY, DTB_MNT_STATUS_NO_MEDIUM, SVC_OK, true,
       0},
      {"medium not changed retries at once", 0, DTB_DEV_READY, DTB_MNT_STATUS_NOT_CHANGED, SVC_OK,
       true, 0},
      {"dead", DTB_DEV_DEAD, DTB_DEV_READY, 0, DTB_MNT_STATUS_DEAD, false, 0},
  };
  DTBTSK_DEVICE* device = Device();
  for (const StatusCase& c : cases) {
    if (c.starts) ScriptAgain();
    const size_t alertsBefore = CountOf(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS));
    const auto [answer, preparing, kept] = WithTaskLock([&] {
      device->state = (device->state | c.setBits) & ~c.clearBits;
      device->lastResult = c.kept;
      const uint32_t status = PrvMNTInitializeDevice(Mount(), device, 1);
      const bool started =
          (device->state & DTB_DEV_PREPARING) != 0 && (c.setBits & DTB_DEV_PREPARING) == 0;
      return std::tuple{status, started, device->lastResult};
    });
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(preparing, c.starts) << c.what;
    EXPECT_EQ(kept, c.keptAfter) << c.what;
    const uint32_t state = WithTaskLock([&] {
      device->state &= ~(c.setBits & (DTB_DEV_PREPARING | DTB_DEV_DEAD));
      return device->state;
    });
    (void)state;
    const uint32_t settled = SettledState(device);
    EXPECT_EQ(CountOf(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS)) - alertsBefore,
              c.starts ? 1u : 0u)
        << c.what;
    if (c.starts) {
      EXPECT_NE(settled & DTB_DEV_READY, 0u) << c.what;
      EXPECT_EQ(WithTaskLock([&] { return PrvMNTGetDeviceStatus(Mount(), device); }), SVC_OK)
          << c.what;
    }
    WithTaskLock([&] { return device->state |= DTB_DEV_READY; });
  }
}

}  // namespace

namespace {

struct ReleaseCase {
  const char* name;
  uint32_t mode;
  uint32_t state;  // after the release
  bool locked;     // the media object in the catalog
  std::vector<uint32_t> calls;
};

class ReleaseModeTest : public PreparedTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseModeTest, EachModeUndoesItsSteps) {
  const ReleaseCase& c = GetParam();
  MarkCalls();
  ScriptRelease();
  DTBTSK_DEVICE* device = Device();
  EXPECT_EQ(PrvMNTDeinitializeDevice(Mount(), device, c.mode, 0), SVC_OK);
  EXPECT_EQ(SettledState(device), c.state);
  EXPECT_EQ(ObjectLocked(medium_), c.locked);
  EXPECT_EQ(CallIds(), c.calls);
  EXPECT_EQ(WithTaskLock([&] { return device->mediaSession; }), 0u);
}

constexpr uint32_t kKept =
    DTB_DEV_CONNECTED | DTB_DEV_LOADED | DTB_DEV_LOCKED | DTB_DEV_MOUNTED | DTB_DEV_PREPARED;
const std::vector<uint32_t> kClose = {DCS_CONTROL_CONNECTED_COUNT, DCS_CONTROL_LTF_END_SESSION,
                                      DCS_CONTROL_CLOSE, DCS_CONTROL_RELEASE_STREAM_BUFFER};

std::vector<uint32_t> Then(std::vector<uint32_t> calls, std::initializer_list<uint32_t> more) {
  calls.insert(calls.end(), more);
  return calls;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReleaseModeTest,
    ::testing::Values(ReleaseCase{"CloseAndBuffer", 3, kKept, true, kClose},
                      ReleaseCase{"AlsoDismount", 7, DTB_DEV_CONNECTED, false,
                                  Then(kClose, {DCS_CONTROL_DISMOUNT, DCS_CONTROL_UNLOCK_MEDIA})},
                      ReleaseCase{"Everything", 15, 0, false,
                                  Then(kClose, {DCS_CONTROL_DISMOUNT, DCS_CONTROL_UNLOCK_MEDIA,
                                                ZSD_CALL_RELEASE_DEVICE_EX})}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

TEST_F(PreparedTest, AReleaseOfAnotherModeWaitsAndTheSameModeStartsNoThread) {
  MarkCalls();
  ScriptRelease();
  DTBTSK_DEVICE* device = Device();
  WithTaskLock([&] {
    // The first release's thread needs the task lock, which the test holds: it is still
    // running when the next two requests come.
    EXPECT_EQ(PrvMNTDeinitLockedTaskDevice(Mount(), device, 3, 1), SVC_OK);
    EXPECT_NE(device->state & DTB_DEV_RELEASING, 0u);
    EXPECT_EQ(PrvMNTDeinitLockedTaskDevice(Mount(), device, 3, 1), SVC_OK);
    EXPECT_EQ(PrvMNTDeinitLockedTaskDevice(Mount(), device, 7, 0), SVC_OK);
    return 0;
  });
  EXPECT_EQ(SettledState(device), uint32_t{DTB_DEV_CONNECTED});
  // One close (mode 3), then the dismount of mode 7 after it; each release asked once for the
  // other connections.
  EXPECT_EQ(CallIds(), Then(kClose, {DCS_CONTROL_CONNECTED_COUNT, DCS_CONTROL_DISMOUNT,
                                     DCS_CONTROL_UNLOCK_MEDIA}));
}

// The device controller tells no one when another user leaves: the release asks again soon at
// first, since a task that has just signalled its end disconnects right after, and then less
// often. Three asks that find another user cost 25 + 50 + 100 ms, not three 500 ms steps; the
// task's wake event, signalled after each ask as the runner's own signals do, cuts no step.
TEST_F(PreparedTest, AReleaseAsksSoonAgainWhetherTheOtherUsersOfTheDeviceHaveLeft) {
  MarkCalls();
  for (int i = 0; i < 3; ++i)
    standIn_.Script(DCS_CONTROL_CONNECTED_COUNT, {SVC_OK, {2}, {}, 0, 0, 0});
  ScriptRelease();
  DTBTSK_DEVICE* device = Device();
  const auto asks = [&] {
    const std::vector<uint32_t> calls = CallIds();
    return std::count(calls.begin(), calls.end(), uint32_t{DCS_CONTROL_CONNECTED_COUNT});
  };
  const auto start = std::chrono::steady_clock::now();
  std::thread waker([&] {
    for (int asked = 1; asked <= 3; ++asked) {
      if (!node_fixture::Eventually([&] { return asks() >= asked; })) return;
      // With the task lock held the runner's own wait takes at most one of them.
      WithTaskLock([&] {
        for (int i = 0; i < 8; ++i) SUP_IGNORE_STATUS(SvcSignalEvent(Task()->wakeEvent));
        return 0;
      });
    }
  });
  EXPECT_EQ(PrvMNTDeinitializeDevice(Mount(), device, 3, 0), SVC_OK);
  const auto waited = std::chrono::steady_clock::now() - start;
  waker.join();
  EXPECT_EQ(SettledState(device), kKept);
  EXPECT_EQ(asks(), 4);
  EXPECT_GE(waited, std::chrono::milliseconds(175));
  EXPECT_LT(waited, std::chrono::milliseconds(3 * DTB_MNT_CONNECTION_STEP_MS));
}

TEST_F(PreparedTest, AfterTheFinalReleaseNoHandlerReservesTheContext) {
  MarkCalls();
  ScriptRelease();
  WithTaskLock([&] {
    DTBTASK* pin = nullptr;
    EXPECT_EQ(PrvMNTReserveForAsyncThread(Task(), &pin), SVC_OK);
    EXPECT_EQ(Mount()->reservations, 1u);
    PrvMNTReleaseAsyncThreadReservation(Task(), &pin);
    EXPECT_EQ(Mount()->reservations, 0u);
    EXPECT_EQ(PrvMNTDeinitializeDevicesLocked(Mount(), &Runner()->devices, 15), SVC_OK);
    EXPECT_EQ(Mount()->finalRelease, 1u);
    EXPECT_EQ(Device()->state, 0u);
    EXPECT_EQ(PrvMNTReserveForAsyncThread(Task(), &pin), uint32_t{SVC_STOP_REQUESTED});
    EXPECT_EQ(Mount()->reservations, 0u);
    void* data = Task()->runnerData;
    Task()->runnerData = nullptr;
    EXPECT_EQ(PrvMNTReserveForAsyncThread(Task(), &pin), uint32_t{SVC_BAD_ARGUMENT});
    Task()->runnerData = data;
    return 0;
  });
}

TEST_F(MountTest, AStopWhileWritingStillEndsTheSessionUnlocksAndASecondJobAppends) {
  const SVC_GUID medium = Medium("Weekly");
  run_.plan.devices = {tape_};
  run_.plan.media = {medium};
  run_.plan.records = 2;
  run_.plan.hold = true;
  ScriptPreparation(medium);
  ScriptWrites(2);
  ScriptRelease();
  ASSERT_NO_FATAL_FAILURE(RunPrepared("First"));
  ASSERT_EQ(run_.outcome.devices.size(), 1u);
  ASSERT_EQ(run_.outcome.devices[0].written, 2u);
  ASSERT_EQ(Control(DTB_CONTROL_STOP), SVC_OK);
  ASSERT_TRUE(bvr_runner::WaitEnded(run_));
  EXPECT_EQ(run_.outcome.devices[0].stateReleased, 0u);
  EXPECT_FALSE(ObjectLocked(medium));
  // The end mark follows the last whole record; the wait for other connections is all the
  // stop cuts.
  std::vector<uint32_t> calls = CallIds();
  const auto written = std::find(calls.rbegin(), calls.rend(), ZSD_CALL_WRITE_TO_DEVICE);
  ASSERT_NE(written, calls.rend());
  const std::vector<uint32_t> after(written.base(), calls.end());
  EXPECT_EQ(after, (std::vector<uint32_t>{DCS_CONTROL_LTF_END_SESSION, DCS_CONTROL_CLOSE,
                                          DCS_CONTROL_RELEASE_STREAM_BUFFER, DCS_CONTROL_DISMOUNT,
                                          DCS_CONTROL_UNLOCK_MEDIA, ZSD_CALL_RELEASE_DEVICE_EX}));

  // A second job takes the same medium and opens it to append.
  MarkCalls();
  run_.plan.records = 0;
  run_.plan.hold = false;
  ScriptPreparation(medium);
  ScriptRelease();
  ASSERT_NO_FATAL_FAILURE(RunPrepared("Second"));
  ASSERT_TRUE(bvr_runner::WaitEnded(run_));
  ASSERT_EQ(run_.outcome.devices.size(), 1u);
  EXPECT_EQ(run_.outcome.devices[0].prepared, SVC_OK);
  const std::vector<Logged> opens = standIn_.CallsOf(DCS_CONTROL_OPEN);
  ASSERT_EQ(opens.size(), 2u);
  ASSERT_FALSE(opens[1].words.empty());
  EXPECT_EQ(opens[1].words[0] & 0xFF, 2u);
  EXPECT_EQ(run_.outcome.status, SVC_OK);
}

}  // namespace

namespace {

TEST_F(PreparedTest, AMediumEjectedForAChangeMustChangeBeforeItIsLockedAgain) {
  DTBTSK_DEVICE* device = Device();
  ScriptClose();
  standIn_.Script(DCS_CONTROL_EJECT, {});
  // Close, free and dismount with eject, as for an operator's change of the medium.
  EXPECT_EQ(PrvMNTDeinitializeDevice(Mount(), device, 0x17, 0), SVC_OK);
  EXPECT_EQ(SettledState(device), uint32_t{DTB_DEV_CONNECTED | DTB_DEV_EJECTED});
  // The same medium is still in the drive: the new preparation fails with 4417.
  standIn_.Script(DCS_CONTROL_NEEDS_CLEANING, {SVC_OK, {0}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_MEDIA_NOT_CHANGED, {DTB_MNT_STATUS_NOT_CHANGED, {}, {}, 0, 0, 0});
  EXPECT_EQ(WithTaskLock([&] { return PrvMNTInitializeDevice(Mount(), device, 0); }),
            uint32_t{DTB_MNT_STATUS_NOT_CHANGED});
  EXPECT_EQ(standIn_.CallsOf(DCS_CONTROL_LOCK_MEDIA).size(), 1u);
  // Once it changed, the next initialise prepares at once.
  standIn_.Script(DCS_CONTROL_NEEDS_CLEANING, {SVC_OK, {0}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_MEDIA_NOT_CHANGED, {});
  ScriptMount(medium_);
  standIn_.Script(DCS_CONTROL_ALLOCATE_STREAM_BUFFER, {});
  standIn_.Script(DCS_CONTROL_OPEN, {SVC_OK, {0}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_LTF_BEGIN_SESSION, {});
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS), {});
  EXPECT_EQ(WithTaskLock([&] { return PrvMNTInitializeDevice(Mount(), device, 0); }), SVC_OK);
  EXPECT_EQ(SettledState(device) & DTB_DEV_EJECTED, 0u);
  EXPECT_EQ(standIn_.CallsOf(DCS_CONTROL_LOCK_MEDIA).size(), 2u);
}

}  // namespace

namespace {

TEST_F(MountTest, AFailedSessionEndInTheReleaseIsLoggedKeptAndTheRunsStatus) {
  constexpr uint32_t kWriteFailed = 4034;
  const SVC_GUID medium = Medium("Weekly");
  run_.plan.devices = {tape_};
  run_.plan.media = {medium};
  run_.plan.hold = true;
  ScriptPreparation(medium);
  standIn_.Script(DCS_CONTROL_CONNECTED_COUNT, {SVC_OK, {1}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_LTF_END_SESSION, {kWriteFailed, {}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_CLOSE, {});
  standIn_.Script(DCS_CONTROL_RELEASE_STREAM_BUFFER, {});
  standIn_.Script(DCS_CONTROL_DISMOUNT, {});
  standIn_.Script(DCS_CONTROL_UNLOCK_MEDIA, {});
  standIn_.Script(ZSD_CALL_RELEASE_DEVICE_EX, {});
  ASSERT_NO_FATAL_FAILURE(RunPrepared());
  const uint32_t logNumber = Task()->logNumber;
  Finish();
  EXPECT_EQ(run_.outcome.releaseStatus, kWriteFailed);
  EXPECT_EQ(run_.outcome.status, kWriteFailed);
  // The rest of the release went on: nothing stays locked or allocated.
  EXPECT_EQ(run_.outcome.devices[0].stateReleased, 0u);
  EXPECT_FALSE(ObjectLocked(medium));
  EXPECT_EQ(standIn_.CallsOf(ZSD_CALL_RELEASE_DEVICE_EX).size(), 1u);
  bool logged = false;
  for (const joblog_records::Line& line : joblog_records::Lines(HiveBytes(job_, logNumber)))
    logged |= line.value == kWriteFailed && (line.type & 0xFF000000) == DTB_LOG_SECTION_ERRORS &&
              std::string(line.first) + line.second == "Tape";
  EXPECT_TRUE(logged);
}

}  // namespace

namespace {

// Positions and device errors of the data stream go to the catalog's own handlers, which look
// the signal's device up among the task's: a device the task does not hold changes nothing.
TEST_F(PreparedTest, TheCatalogAnswersTheDataStreamsSignals50And51Itself) {
  const SVC_HANDLE task = Task()->handle;
  for (uint32_t kind : {50u, 51u})
    EXPECT_EQ(standIn_.Signal(kind, task, task).status, uint32_t{SVC_LIST_EMPTY}) << kind;
}

}  // namespace
