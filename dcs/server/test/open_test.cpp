// Open and close of a drive's stream over recording stand-ins of the frames, pump, signal,
// media and formatter parts: the stream buffer, the order of the open's steps and the
// close's, refusals that change nothing, a fault at every step of the open leaving nothing
// behind and the catalog with an end for every begin, the physical close and open under an
// open stream, and exclusive device access.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocked_thread.h"
#include "dcs_fixture.h"
#include "dcsxltf_int.h"
#include "stream_recorder.h"

namespace {

using stream_recorder::kFault;
using stream_recorder::Recorder;
using Log = std::vector<std::string>;

constexpr uint32_t kRead = DCS_OPEN_READ;
constexpr uint32_t kAppend = DCS_OPEN_APPEND;
constexpr uint32_t kOverwrite = DCS_OPEN_OVERWRITE;
constexpr uint32_t kRaw = DCS_OPEN_RAW;

const Log kObjects = {"event", "event", "lock", "lock"};
const Log kReleases = {"release lock", "release lock", "release event", "release event"};

Log Join(std::initializer_list<Log> parts) {
  Log joined;
  for (const Log& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

class OpenTest : public stream_recorder::RecordedDriveTest {
 protected:
  // A drive with its stream buffer and, as the media part leaves it, a mounted medium.
  void Ready(bool mounted = true) {
    device_->frameCount = DCS_MIN_FRAMES;
    ASSERT_EQ(DcsClsAllocateStreamBuffer(device_), SVC_OK);
    device_->mediaMounted = mounted ? 1 : 0;
    device_->logicalParamsValid = 1;
  }

  // Nothing of a stream is left: closed, no event, lock, pump, pin or physical open, and the
  // catalog heard an end for every begin.
  void ExpectNothingLeft() {
    EXPECT_EQ(device_->openFlags, 0u);
    EXPECT_EQ(device_->streamMode, uint32_t{DCS_STREAM_NONE});
    EXPECT_EQ(device_->usedSignal, 0u);
    EXPECT_EQ(device_->freeSignal, 0u);
    EXPECT_EQ(device_->ltfLock, 0u);
    EXPECT_EQ(device_->svcLock, 0u);
    EXPECT_EQ(device_->physicallyOpen, 0u);
    EXPECT_EQ(device_->formatterInstance, nullptr);
    EXPECT_EQ(rec().liveEvents, 0u);
    EXPECT_EQ(rec().liveLocks, 0u);
    EXPECT_EQ(rec().livePumps.load(), 0u);
    EXPECT_EQ(rec().begins, rec().ends);
    EXPECT_EQ(rec().phyOpens, rec().phyCloses);
    EXPECT_EQ(rec().pins, rec().unpins);
    EXPECT_EQ(rec().ltfOpens, rec().ltfCloses);
  }
};

TEST_F(OpenTest, StreamBufferIsMadeOnceAndGoesOnce) {
  device_->frameCount = 3;
  ASSERT_EQ(DcsClsAllocateStreamBuffer(device_), SVC_OK);
  EXPECT_EQ(device_->bufferBytes, 3ull * DCS_FRAME_BYTES);
  auto* frames = static_cast<DCS_FRAME*>(device_->buffer.frames);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].data, device_->buffer.data + uint64_t{i} * DCS_FRAME_BYTES);
  }
  uint8_t* first = device_->buffer.data;
  EXPECT_EQ(DcsClsAllocateStreamBuffer(device_), uint32_t{SVC_NOT_HANDLED});
  EXPECT_EQ(device_->buffer.data, first);
  EXPECT_EQ(DcsClsReleaseStreamBuffer(device_), SVC_OK);
  EXPECT_EQ(device_->bufferAllocated, 0u);
  EXPECT_EQ(device_->buffer.data, nullptr);
  EXPECT_EQ(DcsClsReleaseStreamBuffer(device_), uint32_t{SVC_NOT_HANDLED});

  for (uint32_t count : {0u, uint32_t{DCS_MAX_FRAMES} + 1}) {
    DCS_BUFFER buffer{};
    EXPECT_EQ(DcsClsAllocateBuffer(count, &buffer), uint32_t{SVC_BAD_ARGUMENT}) << count;
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.frames, nullptr);
  }
}

TEST_F(OpenTest, RefusalsChangeNothing) {
  uint32_t secondary = 0xAB;
  device_->mediaMounted = 1;
  EXPECT_EQ(DcsClsOpenDevice(device_, kRead, &secondary), uint32_t{SVC_NOT_HANDLED})
      << "no stream buffer";
  EXPECT_TRUE(rec().log.empty());
  EXPECT_EQ(secondary, 0xABu);
  ExpectNothingLeft();

  Ready();
  for (uint32_t flags : {0u, 4u, 0xFFu, kRaw}) {
    EXPECT_EQ(DcsClsOpenDevice(device_, flags, &secondary), uint32_t{SVC_BAD_ARGUMENT}) << flags;
  }
  EXPECT_TRUE(rec().log.empty());
  ExpectNothingLeft();

  EXPECT_EQ(DcsClsCloseDevice(device_), uint32_t{SVC_NOT_HANDLED});
  EXPECT_EQ(DcsClsPhyOpenDevice(device_, kRead), uint32_t{SVC_NOT_HANDLED});
  EXPECT_EQ(DcsClsPhyCloseDevice(device_), uint32_t{SVC_NOT_HANDLED});

  ASSERT_EQ(DcsClsOpenDevice(device_, kRead, &secondary), SVC_OK);
  EXPECT_EQ(DcsClsOpenDevice(device_, kRead, &secondary), uint32_t{SVC_NOT_HANDLED})
      << "already open";
  EXPECT_EQ(DcsClsReleaseStreamBuffer(device_), uint32_t{SVC_NOT_HANDLED})
      << "the open stream's frames stay";
  EXPECT_EQ(device_->bufferAllocated, 1u);
}

// Formatted opens need a mounted medium; raw and logical-only opens the logical parameters.
TEST_F(OpenTest, MediaStateDecides) {
  struct Case {
    uint32_t flags;
    uint32_t mounted;
    uint32_t logicalValid;
    uint32_t status;
  };
  const Case cases[] = {
      {kRead, 0, 1, DCS_STATUS_NOT_MOUNTED},
      {kAppend, 0, 1, DCS_STATUS_NOT_MOUNTED},
      {kRead | kRaw, 0, 0, DCS_STATUS_NOT_MOUNTED},
      {kRead | DCS_OPEN_NO_MEDIA_SIGNALS, 1, 0, DCS_STATUS_NOT_MOUNTED},
      {kRead | kRaw, 0, 1, SVC_OK},
      {kAppend | DCS_OPEN_NO_MEDIA_SIGNALS, 0, 1, SVC_OK},
      {kRead, 1, 0, SVC_OK},
  };
  Ready();
  for (const Case& c : cases) {
    device_->mediaMounted = c.mounted;
    device_->logicalParamsValid = c.logicalValid;
    EXPECT_EQ(DcsClsOpenDevice(device_, c.flags, nullptr), c.status) << std::hex << c.flags;
    if (c.status == SVC_OK) {
      EXPECT_EQ(DcsClsCloseDevice(device_), SVC_OK);
    }
    ExpectNothingLeft();
  }
}

// Each kind of open makes its steps in order and its close undoes them in reverse, the
// catalog hearing the end of what began.
TEST_F(OpenTest, OpenAndCloseSteps) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool mounted;
    uint32_t streamMode;
    uint32_t secondary;
    Log open;
    Log close;
  };
  const Case cases[] = {
      {"read",
       kRead,
       true,
       DCS_STREAM_READ,
       2,
       {"begin read", "phy open", "pin formatter", "start pump", "ltf open"},
       {"ltf close", "unpin formatter", "stop pump", "update media", "end read", "phy close"}},
      {"read reporting a write's end",
       kRead | DCS_OPEN_END_WRITE_TOO,
       true,
       DCS_STREAM_READ,
       2,
       {"begin read", "phy open", "pin formatter", "start pump", "ltf open"},
       {"ltf close", "unpin formatter", "stop pump", "update media", "end read", "end write",
        "phy close"}},
      {"append",
       kAppend,
       true,
       DCS_STREAM_WRITE,
       7,
       {"begin write", "phy open", "pin formatter", "start pump", "ltf open"},
       {"flush", "ltf close", "unpin formatter", "stop pump", "update media", "end write",
        "phy close"}},
      {"overwrite",
       kOverwrite,
       true,
       DCS_STREAM_WRITE,
       7,
       {"begin write", "phy open", "overwrite", "reformat", "pin formatter", "start pump",
        "ltf open"},
       {"flush", "ltf close", "unpin formatter", "stop pump", "update media", "end write",
        "phy close"}},
      {"raw read",
       kRead | kRaw,
       true,
       DCS_STREAM_READ,
       2,
       {"phy open", "start pump"},
       {"stop pump", "update media", "phy close"}},
      {"raw append to a blank medium",
       kAppend | kRaw,
       false,
       DCS_STREAM_WRITE,
       2,
       {"phy open", "start pump"},
       {"flush", "stop pump", "update media", "phy close"}},
      {"raw overwrite of a mounted medium",
       kOverwrite | kRaw,
       true,
       DCS_STREAM_WRITE,
       2,
       {"overwrite", "dismount", "phy open", "start pump"},
       {"flush", "stop pump", "update media", "phy close"}},
  };
  Ready();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec().log.clear();
    rec().begins = rec().ends = 0;
    device_->mediaMounted = c.mounted ? 1 : 0;
    uint32_t secondary = 0;
    ASSERT_EQ(DcsClsOpenDevice(device_, c.flags, &secondary), SVC_OK);
    EXPECT_EQ(rec().log, Join({kObjects, c.open}));
    EXPECT_EQ(device_->streamMode, c.streamMode);
    EXPECT_EQ(device_->openFlags, c.flags);
    EXPECT_EQ(secondary, c.secondary);
    EXPECT_EQ(device_->physicallyOpen, 1u);
    rec().log.clear();
    ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);
    EXPECT_EQ(rec().log, Join({c.close, kReleases}));
    EXPECT_TRUE(rec().eventsAliveAtPumpEnd.load()) << "the pump ended before its events went";
    if ((c.flags & DCS_OPEN_END_WRITE_TOO) != 0) {
      EXPECT_EQ(rec().ends, 2u);
      rec().ends = rec().begins;
    }
    ExpectNothingLeft();
  }
}

TEST_F(OpenTest, RawOverwriteDismountsAndRawAppendToMountedIsRefused) {
  Ready();
  EXPECT_EQ(DcsClsOpenDevice(device_, kAppend | kRaw, nullptr), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(device_->mediaMounted, 1u);
  EXPECT_EQ(rec().log, Join({kObjects, kReleases}));
  ExpectNothingLeft();

  rec().log.clear();
  ASSERT_EQ(DcsClsOpenDevice(device_, kOverwrite | kRaw, nullptr), SVC_OK);
  EXPECT_EQ(device_->mediaMounted, 0u);
  EXPECT_EQ(rec().log, Join({kObjects, {"overwrite", "dismount", "phy open", "start pump"}}));
}

// A fault at each step of each kind of open in turn: the open answers the fault, and nothing
// it made is left, the catalog holding an end for every begin.
TEST_F(OpenTest, FaultAtEveryStepLeavesNothing) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool mounted;
  };
  const Case cases[] = {
      {"read", kRead, true},
      {"append", kAppend, true},
      {"overwrite", kOverwrite, true},
      {"raw read", kRead | kRaw, true},
      {"raw overwrite", kOverwrite | kRaw, true},
      {"logical-only append", kAppend | DCS_OPEN_NO_MEDIA_SIGNALS, false},
  };
  Ready();
  for (const Case& c : cases) {
    uint32_t steps = 0;
    for (uint32_t failAt = 1;; ++failAt) {
      SCOPED_TRACE(std::string(c.name) + " failing at step " + std::to_string(failAt));
      device_->mediaMounted = c.mounted ? 1 : 0;
      rec().step = 0;
      rec().failAt = failAt;
      const uint32_t status = DcsClsOpenDevice(device_, c.flags, nullptr);
      if (status == SVC_OK) {
        steps = failAt - 1;
        rec().failAt = 0;
        EXPECT_EQ(rec().step, steps) << "every step ran once";
        ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);
        ExpectNothingLeft();
        break;
      }
      EXPECT_EQ(status, kFault);
      ExpectNothingLeft();
      ASSERT_LT(failAt, 30u) << "the open never succeeded";
    }
    EXPECT_GE(steps, 6u) << c.name;
  }
}

TEST_F(OpenTest, FailingFlushStillClosesEverything) {
  Ready();
  ASSERT_EQ(DcsClsOpenDevice(device_, kAppend, nullptr), SVC_OK);
  rec().flushStatus = DCS_STATUS_PHYSICAL_END;
  rec().phyCloseStatus = 5;
  EXPECT_EQ(DcsClsCloseDevice(device_), uint32_t{DCS_STATUS_PHYSICAL_END})
      << "the flush's status wins over the physical close's";
  ExpectNothingLeft();

  rec().flushStatus = SVC_OK;
  ASSERT_EQ(DcsClsOpenDevice(device_, kRead, nullptr), SVC_OK);
  EXPECT_EQ(DcsClsCloseDevice(device_), 5u) << "then the physical close's is the result";
  ExpectNothingLeft();
}

// A read stream closed with read-ahead frames queued and one frame in the client's hands,
// its buffer then made anew: the next stream's frames are all of the new buffer, and the
// first one the pump queues heads the used list (before, the tail and the client's frame of
// the old buffer were kept and the queue wrote into freed memory).
TEST_F(OpenTest, AStreamKeepsNoFrameOfTheStreamBeforeIt) {
  Ready();
  ASSERT_EQ(DcsClsOpenDevice(device_, kRead | kRaw, nullptr), SVC_OK);
  PrvDcsLockDevice(&device_->common);
  for (int queued = 0; queued < 2; ++queued) {
    DCS_FRAME* frame = PrvTakeFreeFrame(device_);
    ASSERT_NE(frame, nullptr);
    frame->dataSize = 512;
    PrvQueueUsedFrame(device_, frame);
  }
  device_->stream.current = PrvTakeUsedFrame(device_);
  PrvDcsUnlockDevice(&device_->common);
  ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);
  ASSERT_EQ(DcsClsReleaseStreamBuffer(device_), SVC_OK);
  ASSERT_EQ(DcsClsAllocateStreamBuffer(device_), SVC_OK);

  ASSERT_EQ(DcsClsOpenDevice(device_, kRead | kRaw, nullptr), SVC_OK);
  EXPECT_EQ(device_->stream.current, nullptr);
  EXPECT_EQ(device_->bytesQueued, 0u);
  const auto* first = static_cast<const DCS_FRAME*>(device_->buffer.frames);
  PrvDcsLockDevice(&device_->common);
  DCS_FRAME* frame = PrvTakeFreeFrame(device_);
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame >= first && frame < first + device_->frameCount);
  frame->dataSize = 512;
  PrvQueueUsedFrame(device_, frame);
  EXPECT_EQ(device_->usedFrames, frame);
  EXPECT_EQ(device_->bytesQueued, 512u);
  EXPECT_EQ(PrvTakeUsedFrame(device_), frame);
  PrvPutFreeFrame(device_, frame);
  PrvDcsUnlockDevice(&device_->common);
  ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);
  ExpectNothingLeft();
}

TEST_F(OpenTest, SessionLeftOpenIsEndedBeforeTheFlush) {
  Ready();
  ASSERT_EQ(DcsClsOpenDevice(device_, kAppend, nullptr), SVC_OK);
  device_->ltf.sessionOpen = 1;
  rec().log.clear();
  ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);
  ASSERT_GE(rec().log.size(), 2u);
  EXPECT_EQ(rec().log[0], "end session");
  EXPECT_EQ(rec().log[1], "flush");
  device_->ltf.sessionOpen = 0;
}

// Another connection's record can be on its way to the frames when a task closes the drive:
// the data stream writes while the catalog's task ends its use of it. The close waits for the
// record in hand (it holds the tape-format lock), and a record that gets the lock after the
// close began is refused. Before, the close flushed beside the record: both worked on the
// frame lists at once, and a node's stop could hang in that flush.
TEST_F(OpenTest, TheCloseWaitsForTheRecordInHandAndRefusesTheNext) {
  Ready();
  ASSERT_EQ(DcsClsOpenDevice(device_, kAppend, nullptr), SVC_OK);
  ASSERT_EQ(PrvLtfLock(device_), SVC_OK) << "the record in hand";
  // The close on a thread of its own, while the test holds the lock as the record in hand.
  blocked_thread::Call close([this] { return DcsClsCloseDevice(device_); });
  EXPECT_TRUE(handle_fixture::WaitUntil([&] {
    PrvDcsLockDevice(&device_->common);
    const bool begun = device_->streamClosing != 0;
    PrvDcsUnlockDevice(&device_->common);
    return begun;
  })) << "the close never began";
  EXPECT_TRUE(close.WaitUntilBlocked()) << "the close never waited";
  EXPECT_EQ(rec().flushes.load(), 0u) << "the close flushed beside the record";
  EXPECT_FALSE(close.Ended()) << "the close ended before the record";

  blocked_thread::Call next([this] {
    const uint32_t status = PrvLtfLock(device_);
    if (status == SVC_OK) PrvLtfUnlock(device_);
    return status;
  });
  EXPECT_TRUE(next.WaitUntilBlocked()) << "the next record never reached the lock";
  PrvLtfUnlock(device_);
  EXPECT_EQ(close.Result(), SVC_OK);
  EXPECT_NE(next.Result(), SVC_OK) << "a record ran after the close had begun";
  EXPECT_EQ(rec().flushes.load(), 1u);
  ExpectNothingLeft();
}

// A reader may hold the tape-format lock while it waits in an end-of-data signal for the
// catalog, which may be the one that closes the drive: a read stream's close, which has
// nothing to flush, does not wait for the lock.
TEST_F(OpenTest, AReadStreamsCloseDoesNotWaitForTheReader) {
  Ready();
  ASSERT_EQ(DcsClsOpenDevice(device_, kRead, nullptr), SVC_OK);
  ASSERT_EQ(PrvLtfLock(device_), SVC_OK) << "the reader";
  // The close on a thread of its own, while the test holds the lock as the reader.
  blocked_thread::Call close([this] { return DcsClsCloseDevice(device_); });
  EXPECT_TRUE(handle_fixture::WaitUntil([&] { return close.Ended(); }))
      << "the close waited for the reader's lock";
  // The lock went with the stream; only a close that waited still needs it given back.
  if (!close.Ended()) PrvLtfUnlock(device_);
  EXPECT_EQ(close.Result(), SVC_OK);
  ExpectNothingLeft();
}

// A span whose change failed leaves the drive's tape-format session as the failure left it:
// the failure latched, the session flags set, its formatter gone with the medium. The close
// ends that stream's session for good, so the drive's next stream reads and writes afresh
// (before, every record command of every later stream answered the old failure and no new
// session could begin until the node restarted).
TEST_F(OpenTest, TheCloseLeavesNoTapeFormatStateOfItsStreamToTheNext) {
  Ready();
  ASSERT_EQ(DcsClsOpenDevice(device_, kAppend, nullptr), SVC_OK);
  device_->sessionOpen = 1;
  DCS_LTF_STATE& ltf = device_->ltf;
  ltf.sessionOpen = 1;
  ltf.latchedStatus = ltf.latchedStatus2 = SVC_STOP_REQUESTED;
  ltf.errorGuard = DCS_STATUS_LOGICAL_END;
  ltf.endOfMedia = 1;
  ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);
  ExpectNothingLeft();
  ASSERT_EQ(DcsClsOpenDevice(device_, kRead, nullptr), SVC_OK);
  EXPECT_EQ(device_->sessionOpen, 0u);
  EXPECT_EQ(ltf.sessionOpen, 0u);
  EXPECT_EQ(ltf.latchedStatus, 0u);
  EXPECT_EQ(ltf.latchedStatus2, 0u);
  EXPECT_EQ(ltf.errorGuard, 0u);
  EXPECT_EQ(ltf.endOfMedia, 0u);
  ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);
  ExpectNothingLeft();
}

// The physical device goes and comes back under an open stream: the catalog hears the end of
// the old medium's use and the begin on the new one; the close then owes one end.
TEST_F(OpenTest, PhysicalCloseAndOpenUnderAnOpenStream) {
  Ready();
  ASSERT_EQ(DcsClsOpenDevice(device_, kRead, nullptr), SVC_OK);
  rec().log.clear();
  ASSERT_EQ(DcsClsPhyCloseDevice(device_), SVC_OK);
  EXPECT_EQ(rec().log, (Log{"update media", "end read", "phy close"}));
  EXPECT_EQ(DcsClsPhyCloseDevice(device_), SVC_OK);
  EXPECT_EQ(rec().log.size(), 3u) << "closed already: nothing more";
  rec().log.clear();
  ASSERT_EQ(DcsClsPhyOpenDevice(device_, kRead), SVC_OK);
  EXPECT_EQ(rec().log, (Log{"phy open", "begin read"}));
  EXPECT_EQ(DcsClsPhyOpenDevice(device_, kRead), SVC_OK);
  EXPECT_EQ(rec().log.size(), 2u) << "open already: nothing more";
  ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);
  EXPECT_EQ(rec().begins, 2u);
  ExpectNothingLeft();

  ASSERT_EQ(DcsClsOpenDevice(device_, kAppend, nullptr), SVC_OK);
  ASSERT_EQ(DcsClsPhyCloseDevice(device_), SVC_OK);
  rec().log.clear();
  ASSERT_EQ(DcsClsPhyOpenDevice(device_, kOverwrite), SVC_OK);
  EXPECT_EQ(rec().log, (Log{"phy open", "begin write", "reformat", "overwrite"}));
  ASSERT_EQ(DcsClsCloseDevice(device_), SVC_OK);
  ExpectNothingLeft();
}

TEST_F(OpenTest, DeviceAccessCommandsOnlyOnChange) {
  device_->accessStarted = 0;
  ASSERT_EQ(DcsClsStartDeviceAccess(device_), SVC_OK);
  ASSERT_EQ(DcsClsStartDeviceAccess(device_), SVC_OK);
  EXPECT_EQ(rec().commands, (std::vector<uint32_t>{DCS_CMD_START_ACCESS}));
  EXPECT_EQ(device_->accessStarted, 1u);

  rec().commandStatus = 4024;
  EXPECT_EQ(DcsClsStopDeviceAccess(device_), 4024u);
  EXPECT_EQ(device_->accessStarted, 1u) << "a failed stop leaves access started";
  rec().commandStatus = SVC_OK;
  ASSERT_EQ(DcsClsStopDeviceAccess(device_), SVC_OK);
  ASSERT_EQ(DcsClsStopDeviceAccess(device_), SVC_OK);
  EXPECT_EQ(rec().commands, (std::vector<uint32_t>{DCS_CMD_START_ACCESS, DCS_CMD_STOP_ACCESS,
                                                   DCS_CMD_STOP_ACCESS}));
  EXPECT_EQ(device_->accessStarted, 0u);
}

}  // namespace
