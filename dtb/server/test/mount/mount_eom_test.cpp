// End of media and media change through the test runner of backups against the device
// controller stand-in: a stand-alone drive's end-of-media signal is answered 1055 while the
// change runs on its own thread and 1056 once, the old medium's spanning record names the new
// medium and the continuation, a drive without a new cartridge asks the operator once and
// retries on the test's clock, and a reading change follows the spanning record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "dbsxalert_int.h"
#include "dbsxdel_int.h"
#include "dbsxeom_int.h"
#include "dbsxmntmed_int.h"
#include "dcs/stream.h"
#include "dtb/objectid.h"
#include "dtb/util.h"
#include "fault_int.h"
#include "mount_fixture.h"

namespace {

using namespace mount_fixture;

constexpr uint32_t kSpan = 0x10000;
constexpr uint32_t kNotChanged = 4417;
constexpr auto kBound = std::chrono::seconds(60);

// The retry wait of the change thread on the test's clock: each wait is counted with the time it
// asked for and goes on only when the test lets it (or the bound passes).
struct RetryClock {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> asked;
  uint32_t permits = 0;
};
RetryClock* g_clock = nullptr;

// The probe of the retry wait: it waits itself.
uint64_t TestWait(void*, uint64_t, uint64_t milliseconds, uint64_t) {
  std::unique_lock<std::mutex> hold(g_clock->mutex);
  g_clock->asked.push_back(static_cast<uint32_t>(milliseconds));
  g_clock->changed.notify_all();
  g_clock->changed.wait_for(hold, kBound, [] { return g_clock->permits > 0; });
  if (g_clock->permits > 0) --g_clock->permits;
  return 1;
}

class MediaChangeTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (HasFatalFailure()) return;
    g_clock = &clock_;
    PrvSetTestProbe(kDtbEomRetryWaitPoint, TestWait, nullptr);
    first_ = Medium("Weekly");
    second_ = Medium("Weekly:1");
    third_ = Medium("Weekly:2");
    run_.plan.devices = {tape_};
    run_.plan.media = {first_, second_, third_};
    run_.plan.hold = true;
    run_.plan.options = kSpan;
  }
  void TearDown() override {
    Permit(100);
    ScriptRelease();
    MountTest::TearDown();
    PrvClearTestPoint(kDtbEomRetryWaitPoint);
    g_clock = nullptr;
  }

  void Prepare() {
    ScriptPreparation(first_);
    ASSERT_NO_FATAL_FAILURE(RunPrepared());
    ASSERT_EQ(run_.outcome.devices.size(), 1u);
    ASSERT_EQ(run_.outcome.devices[0].prepared, SVC_OK);
  }

  DTBTSK_SIG Signal(uint32_t kind, uint32_t spanWord = 0) {
    DTBTSK_SIG signal{};
    signal.code = kind;
    signal.task = Task()->handle;
    signal.streamId = tape_;  // the device travels at offset 52
    signal.signalObjectId2 = WithTaskLock([&] { return Device()->currentMedium; });
    signal.words[DTB_EOM_SPAN_FLAGS_WORD] = spanWord;
    return signal;
  }
  uint32_t EndOfMedia() {
    DTBTSK_SIG signal = Signal(DTB_SIG_END_OF_MEDIA);
    return WithTaskLock([&] { return PrvCatch_LtfEndOfMedia(Task(), &signal); });
  }
  uint32_t EndOfData(uint32_t spanWord) {
    DTBTSK_SIG signal = Signal(DTB_SIG_END_OF_DATA, spanWord);
    return WithTaskLock([&] { return PrvCatch_LtfEndOfData(Task(), &signal); });
  }

  // Until the change of the device ended; its bits then.
  uint32_t ChangeEnded() {
    const auto until = std::chrono::steady_clock::now() + kBound;
    return WithTaskLock([&] {
      while ((Device()->state & DTB_DEV_CHANGING) != 0 && std::chrono::steady_clock::now() < until)
        PrvMNTWaitForChangeLocked(Task(), DTB_MNT_HANDOFF_STEP_MS);
      return Device()->state;
    });
  }

  // Until the change thread waits for the `count`th time.
  bool Waited(size_t count) {
    std::unique_lock<std::mutex> hold(clock_.mutex);
    return clock_.changed.wait_for(hold, kBound, [&] { return clock_.asked.size() >= count; });
  }
  void Permit(uint32_t count) {
    std::lock_guard<std::mutex> hold(clock_.mutex);
    clock_.permits += count;
    clock_.changed.notify_all();
  }

  // The answers of one cycle of a change of a stand-alone drive: the old medium closed,
  // dismounted and ejected, `mountFailures` attempts that find the old cartridge again, then the
  // new medium mounted and opened physically with `opened`.
  void ScriptCycle(const SVC_GUID& medium, uint32_t mountFailures, uint32_t opened) {
    standIn_.Script(DCS_CONTROL_PHY_CLOSE, {});
    standIn_.Script(DCS_CONTROL_DISMOUNT, {});
    standIn_.Script(DCS_CONTROL_UNLOCK_MEDIA, {});
    standIn_.Script(DCS_CONTROL_EJECT, {});
    for (uint32_t i = 0; i <= mountFailures; ++i) {
      standIn_.Script(ZSD_CALL_IS_CONNECTION_DEAD, {});
      standIn_.Script(DCS_CONTROL_NEEDS_CLEANING, {SVC_OK, {0}, {}, 0, 0, 0});
      standIn_.Script(DCS_CONTROL_MEDIA_NOT_CHANGED,
                      {i < mountFailures ? kNotChanged : uint32_t{SVC_OK}, {}, {}, 0, 0, 0});
    }
    ScriptMount(medium);
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS), {});
    standIn_.Script(DCS_CONTROL_PHY_OPEN, {opened, Words(medium), {}, 0, 0, 0});
  }
  // A whole change: one cycle, then, writing, the continuation header at `position`, or,
  // reading, the position set.
  void ScriptChange(const SVC_GUID& medium, uint64_t position, uint32_t mountFailures = 0,
                    bool reading = false) {
    ScriptCycle(medium, mountFailures, SVC_OK);
    if (reading) {
      standIn_.Script(DCS_CONTROL_SET_POSITION, {});
    } else {
      standIn_.Script(DCS_CONTROL_LTF_WRITE_CONTINUATION, {SVC_OK, {position}, {}, 0, 0, 0});
    }
  }

  std::vector<uint8_t> SpanRecord(const SVC_GUID& medium) {
    std::vector<uint8_t> record(DTB_MEDIA_CONTROL_BYTES);
    EXPECT_EQ(Get(engine_, medium, DTB_MEDIA_CONTROL_PROPERTY, &record), SVC_OK);
    return record;
  }

  DTBTSK_MEDIA* Entry(const SVC_GUID& medium) { return PrvMNTFindMedia(Mount(), &medium); }
  uint32_t EntryState(const SVC_GUID& medium) {
    return WithTaskLock([&] {
      DTBTSK_MEDIA* entry = Entry(medium);
      return entry != nullptr ? entry->state : 0xFFFFFFFFu;
    });
  }

  RetryClock clock_;
  SVC_GUID first_{}, second_{}, third_{};
};

TEST_F(MediaChangeTest, AWritingChangeAnswers1055Then1056AndRecordsTheContinuation) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const SVC_GUID second = second_;
  const std::vector<uint8_t> before = SpanRecord(first_);
  constexpr uint64_t kPosition = 0x0000000100000200;
  ScriptChange(second, kPosition, 1);
  MarkCalls();
  EXPECT_EQ(EndOfMedia(), uint32_t{DCS_STATUS_WAIT});
  // The change waits for its retry: every signal meanwhile is told to wait, none starts another.
  ASSERT_TRUE(Waited(1));
  EXPECT_EQ(EndOfMedia(), uint32_t{DCS_STATUS_WAIT});
  EXPECT_EQ(EndOfMedia(), uint32_t{DCS_STATUS_WAIT});
  EXPECT_EQ(CountOf(DCS_CONTROL_PHY_CLOSE), 1u);
  Permit(1);
  const uint32_t state = ChangeEnded();
  EXPECT_NE(state & DTB_DEV_CHANGED, 0u);
  EXPECT_EQ(state & (DTB_DEV_CHANGING | DTB_DEV_CHANGE_FAILED), 0u);
  EXPECT_EQ(EndOfMedia(), uint32_t{DCS_STATUS_CONTINUE});
  EXPECT_EQ(WithTaskLock([&] { return Device()->state; }) & DTB_DEV_CHANGED, 0u);

  // The device works on the new medium, the old one is finished, the new one used and knows
  // where its data came from.
  EXPECT_TRUE(DtbSameObjectId(WithTaskLock([&] { return Device()->currentMedium; }), second));
  EXPECT_NE(EntryState(first_) & DTB_MEDIA_FINISHED, 0u);
  EXPECT_NE(EntryState(second) & DTB_MEDIA_USED, 0u);
  EXPECT_TRUE(DtbSameObjectId(WithTaskLock([&] { return Entry(second)->previousMedium; }), first_));
  EXPECT_FALSE(ObjectLocked(first_));
  EXPECT_TRUE(ObjectLocked(second));

  // The old medium's spanning record: the new medium at 1024, the position at 1040, nothing
  // else changed.
  const std::vector<uint8_t> after = SpanRecord(first_);
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(after.data() + 1024), second));
  const std::vector<uint8_t> golden = {0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 1040, after.begin() + 1048), golden);
  for (size_t i = 0; i < after.size(); ++i) {
    if (i >= 1024 && i < 1048) continue;
    ASSERT_EQ(after[i], before[i]) << i;
  }

  // What reached the device, in order: the old medium closed and ejected, the new one mounted,
  // opened physically and the continuation header written; the tape-format session stays.
  const std::vector<uint32_t> ids = CallIds();
  const std::vector<uint32_t> order = {DCS_CONTROL_PHY_CLOSE, DCS_CONTROL_EJECT, DCS_CONTROL_MOUNT,
                                       DCS_CONTROL_PHY_OPEN, DCS_CONTROL_LTF_WRITE_CONTINUATION};
  size_t at = 0;
  for (uint32_t id : ids)
    if (at < order.size() && id == order[at]) ++at;
  EXPECT_EQ(at, order.size());
  for (uint32_t id : {uint32_t{DCS_CONTROL_LTF_END_SESSION}, uint32_t{DCS_CONTROL_CLOSE}})
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << id;

  // The next end of media starts a new change, which continues the chain.
  const SVC_GUID third = third_;
  ScriptChange(third, 0x300);
  EXPECT_EQ(EndOfMedia(), uint32_t{DCS_STATUS_WAIT});
  EXPECT_NE(ChangeEnded() & DTB_DEV_CHANGED, 0u);
  EXPECT_EQ(EndOfMedia(), uint32_t{DCS_STATUS_CONTINUE});
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(SpanRecord(second).data() + 1024), third));
  EXPECT_EQ(bytes::GetU64(SpanRecord(second).data() + 1040), 0x300u);
  // The release ends the one tape-format session on the last medium.
  ScriptRelease();
  Finish();
  EXPECT_EQ(run_.outcome.status, SVC_OK);
  EXPECT_EQ(CountOf(DCS_CONTROL_LTF_END_SESSION), 1u);
  EXPECT_FALSE(ObjectLocked(third));
}

// A new medium that does not open is closed and ejected again and the whole cycle repeats.
TEST_F(MediaChangeTest, AFailedPhysicalOpenRepeatsTheWholeCycle) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  constexpr uint32_t kOpenFailed = 4301;
  ScriptCycle(second_, 0, kOpenFailed);
  ScriptChange(second_, 0x80);
  MarkCalls();
  EXPECT_EQ(EndOfMedia(), uint32_t{DCS_STATUS_WAIT});
  EXPECT_NE(ChangeEnded() & DTB_DEV_CHANGED, 0u);
  EXPECT_EQ(EndOfMedia(), uint32_t{DCS_STATUS_CONTINUE});
  const std::vector<uint32_t> ids = CallIds();
  const auto count = [&](uint32_t id) { return std::count(ids.begin(), ids.end(), id); };
  EXPECT_EQ(count(DCS_CONTROL_PHY_CLOSE), 2);
  EXPECT_EQ(count(DCS_CONTROL_EJECT), 2);
  EXPECT_EQ(count(DCS_CONTROL_PHY_OPEN), 2);
  EXPECT_EQ(count(DCS_CONTROL_LTF_WRITE_CONTINUATION), 1);
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(SpanRecord(first_).data() + 1024), second_));
  EXPECT_FALSE(ObjectLocked(first_));
}

TEST_F(MediaChangeTest, WithoutANewCartridgeTheOperatorIsAskedOnceAndCancelEndsTheChange) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ScriptChange(second_, 0, 3);
  EXPECT_EQ(EndOfMedia(), uint32_t{DCS_STATUS_WAIT});
  ASSERT_TRUE(Waited(1));
  const auto alert = [&] {
    return WithTaskLock([&] { return std::pair{Device()->alert, Device()->alertCode}; });
  };
  const auto [raised, code] = alert();
  EXPECT_NE(raised, 0u);
  EXPECT_EQ(code, uint32_t{DTB_EOM_ALERT_WRITE});
  _tagDTBALERT_RQU record{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetAlertRequest(&engine_, raised, &record), SVC_OK);
  }
  EXPECT_EQ(record.code, uint32_t{DTB_EOM_ALERT_WRITE});
  EXPECT_EQ(record.flags, uint32_t{DTB_EOM_ALERT_FLAGS});
  EXPECT_TRUE(DtbSameObjectId(record.objectIds[2], tape_));
  // A second failed attempt raises nothing new.
  Permit(1);
  ASSERT_TRUE(Waited(2));
  EXPECT_EQ(alert().first, raised);
  {
    std::lock_guard<std::mutex> hold(clock_.mutex);
    EXPECT_EQ(clock_.asked, (std::vector<uint32_t>{DTB_EOM_RETRY_MS, DTB_EOM_RETRY_MS}));
  }
  // The operator cancels: the device is dead, the change fails with 66 and every later signal
  // is told so; the device reverts to the medium it had.
  DTBALERT_RPL reply{};
  reply.value = DTB_MNT_REPLY_CANCEL;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsReplyToAlert(&engine_, raised, &reply), SVC_OK);
  }
  Permit(1);
  const uint32_t state = ChangeEnded();
  EXPECT_NE(state & DTB_DEV_CHANGE_FAILED, 0u);
  EXPECT_NE(state & DTB_DEV_DEAD, 0u);
  EXPECT_EQ(EndOfMedia(), uint32_t{SVC_STOP_REQUESTED});
  EXPECT_EQ(EndOfMedia(), uint32_t{SVC_STOP_REQUESTED});
  EXPECT_TRUE(DtbSameObjectId(WithTaskLock([&] { return Device()->currentMedium; }), first_));
  EXPECT_FALSE(ObjectLocked(first_));
  EXPECT_EQ(CountOf(DCS_CONTROL_PHY_OPEN), 0u);
  WithTaskLock([&] { return Device()->state &= ~uint32_t{DTB_DEV_DEAD}; });
}

TEST_F(MediaChangeTest, AStopEndsAChangeThatWaitsForACartridge) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ScriptChange(second_, 0, 5);
  EXPECT_EQ(EndOfMedia(), uint32_t{DCS_STATUS_WAIT});
  ASSERT_TRUE(Waited(1));
  EXPECT_EQ(Control(DTB_CONTROL_STOP), SVC_OK);
  Permit(1);
  // The stop lets the run release and delete its devices, so the change's end is read from the
  // run's outcome: its release waits for the change to end and keeps the device's state.
  ASSERT_TRUE(bvr_runner::WaitEnded(run_));
  ASSERT_EQ(run_.outcome.devices.size(), 1u);
  EXPECT_NE(run_.outcome.devices[0].stateReleased & DTB_DEV_CHANGE_FAILED, 0u);
  EXPECT_EQ(run_.outcome.devices[0].stateReleased & (DTB_DEV_CHANGING | DTB_DEV_CHANGED), 0u);
  EXPECT_EQ(CountOf(DCS_CONTROL_PHY_OPEN), 0u);
}

struct SignalCase {
  const char* what;
  uint32_t jobOptions;
  uint32_t kind;
  uint32_t spanWord;
  uint32_t answer;
};

// Signals that change no medium: nothing reaches the device.
TEST_F(MediaChangeTest, SignalsWithoutAChangeAreAnsweredAtOnce) {
  const SignalCase cases[] = {
      {"end of media without spanning", 0, DTB_SIG_END_OF_MEDIA, 0, DTB_MNT_END_OF_MEDIA},
      {"end of data without spanning", 0, DTB_SIG_END_OF_DATA, kSpan, DCS_STATUS_END_OF_DATA},
      {"end of data in the main phase", kSpan, DTB_SIG_END_OF_DATA, 0, SVC_NOT_HANDLED},
  };
  run_.plan.options = 0;
  ASSERT_NO_FATAL_FAILURE(Prepare());
  MarkCalls();
  for (const SignalCase& c : cases) {
    WithTaskLock([&] { return Mount()->options = c.jobOptions; });
    const uint32_t answer = c.kind == DTB_SIG_END_OF_MEDIA ? EndOfMedia() : EndOfData(c.spanWord);
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(answer, c.kind == DTB_SIG_END_OF_MEDIA ? EndOfMedia() : EndOfData(c.spanWord))
        << c.what << ": again";
  }
  EXPECT_TRUE(CallIds().empty());
  EXPECT_EQ(WithTaskLock([&] { return Device()->state; }) &
                (DTB_DEV_CHANGING | DTB_DEV_CHANGED | DTB_DEV_CHANGE_FAILED),
            0u);
  // A device the task does not hold is not found.
  DTBTSK_SIG signal = Signal(DTB_SIG_END_OF_MEDIA);
  signal.streamId = machine_;
  WithTaskLock([&] { return Mount()->options = kSpan; });
  EXPECT_NE(WithTaskLock([&] { return PrvCatch_LtfEndOfMedia(Task(), &signal); }), SVC_OK);
  EXPECT_TRUE(CallIds().empty());
}

// While the backup verifies what it wrote it reads: the next medium is the one the spanning
// record names, positioned where the record says; a continuation that names no object ends the
// data.
TEST_F(MediaChangeTest, AReadingChangeFollowsTheSpanningRecord) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const SVC_GUID second = second_;
  std::vector<uint8_t> record = SpanRecord(first_);
  DtbPutObjectId(record.data() + 1024, second);
  bytes::PutU64(record.data() + 1040, 0x12345);
  ASSERT_EQ(Put(engine_, first_, DTB_MEDIA_CONTROL_PROPERTY, record), SVC_OK);
  WithTaskLock([&] {
    Runner()->autoVerifyPhase = 1;
    return Mount()->mode = 1;
  });
  ScriptChange(second, 0, 0, true);
  MarkCalls();
  EXPECT_EQ(EndOfData(0), uint32_t{DCS_STATUS_WAIT});
  EXPECT_NE(ChangeEnded() & DTB_DEV_CHANGED, 0u);
  EXPECT_EQ(EndOfData(0), uint32_t{DCS_STATUS_CONTINUE});
  const std::vector<Logged> positioned = standIn_.CallsOf(DCS_CONTROL_SET_POSITION);
  ASSERT_EQ(positioned.size(), 1u);
  ASSERT_FALSE(positioned[0].words.empty());
  EXPECT_EQ(positioned[0].words[0], 0x12345u);
  EXPECT_EQ(CountOf(DCS_CONTROL_LTF_WRITE_CONTINUATION), 0u);
  EXPECT_TRUE(DtbSameObjectId(WithTaskLock([&] { return Device()->currentMedium; }), second));
  EXPECT_TRUE(DtbSameObjectId(WithTaskLock([&] { return Device()->firstMedium; }), first_));
  EXPECT_EQ(EntryState(first_) & (DTB_MEDIA_FINISHED | DTB_MEDIA_SKIPPED),
            uint32_t{DTB_MEDIA_FINISHED | DTB_MEDIA_SKIPPED});
  EXPECT_NE(EntryState(second) & DTB_MEDIA_RUNNING, 0u);
  // The first medium is not taken again in this task.
  EXPECT_EQ(WithTaskLock([&] { return LclMNTIsMediaCompatibleLocked(Mount(), Device(), &first_); }),
            uint32_t{DTB_MNT_MEDIA_SKIPPED});
  // Reading changes record nothing: the record is as it was.
  EXPECT_EQ(SpanRecord(first_), record);

  // Where the second medium's record names no medium, or one deleted since, the data ends: it
  // is answered at once, and no change starts, so none fails and leaves the device unable to
  // change later in the task (before, the change started, failed and marked the device).
  const SVC_GUID gone = Medium("Weekly:9");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsDeleteObject(&engine_, &gone, DTB_OPTION_UNCHECKED), SVC_OK);
  }
  const struct {
    const char* what;
    SVC_GUID next;
  } ends[] = {{"no next medium", SVC_GUID{}}, {"a deleted medium", gone}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.what);
    std::vector<uint8_t> last = SpanRecord(second);
    DtbPutObjectId(last.data() + 1024, end.next);
    ASSERT_EQ(Put(engine_, second, DTB_MEDIA_CONTROL_PROPERTY, last), SVC_OK);
    MarkCalls();
    EXPECT_EQ(EndOfData(0), uint32_t{DCS_STATUS_END_OF_DATA});
    EXPECT_EQ(EndOfData(0), uint32_t{DCS_STATUS_END_OF_DATA});
    EXPECT_TRUE(CallIds().empty());
    EXPECT_EQ(WithTaskLock([&] { return Device()->state; }) &
                  (DTB_DEV_CHANGING | DTB_DEV_CHANGED | DTB_DEV_CHANGE_FAILED),
              0u);
    EXPECT_TRUE(DtbSameObjectId(WithTaskLock([&] { return Device()->currentMedium; }), second));
  }
  WithTaskLock([&] { return Mount()->mode = 0; });
}

}  // namespace
