// Tests of the copy runner's pieces on a running task whose runner data is a copy context:
// signal 66's image record and counts (and what it refuses before writing anything), signal
// 67, a pair's media result, the media left over, the status report, the device-alert table,
// a refused copy request ending its pair at once, the one shared drive, the bootable-media
// warning and the encryption record wiped with the lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../dcs/client/test/calls/dcs_standin.h"
#include "bvr_fixture.h"
#include "dbsxarch_int.h"
#include "dbsxcpyrun_int.h"
#include "dbsxctl_int.h"
#include "dbsxins_int.h"
#include "dbsxmnt_int.h"
#include "dbsxrot_int.h"
#include "dbsxsess_int.h"
#include "joblog_records.h"
#include "sup/message.h"

namespace {

using store_fixture::Get32;
using store_fixture::Put32;

// The task runs as a copy job with a copy context as its runner data: two source media (5,000
// and 7,000 bytes selected) and a target medium, one drive on each side holding its first.
class CopyRunnerTest : public bvr_fixture::RunnerTest {
 protected:
  // The context is filled completely before the last step makes it the task's runner data, so code
  // working on the task cannot meet a half-built copy. A fatal failure in the base fixture ends
  // the set-up early, which is why TearDown tests both pointers before it touches anything.
  void SetUp() override {
    RunnerTest::SetUp();
    if (HasFatalFailure()) return;
    copy_ = std::make_unique<DTBTSK_COPY>();
    copy_->task = task_;
    copy_->source.task = task_;
    // Mode 1 marks the source side; the destination keeps the zero it gets from make_unique. The
    // test of LclInitCopy expects the same two values from a context built from real options.
    copy_->source.mode = 1;
    copy_->source.mediaList = &copy_->sourceMedia;
    copy_->destination.task = task_;
    copy_->destination.mediaList = &copy_->destinationMedia;
    for (SVC_TAGGED_LIST* list : {&copy_->sourceDevices, &copy_->destinationDevices})
      ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_DEVICE_BYTES, list), SVC_OK);
    for (SVC_TAGGED_LIST* list : {&copy_->sourceMedia, &copy_->destinationMedia})
      ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_MEDIA_BYTES, list), SVC_OK);
    // Stands in for a successful LclInitCopy, as the lists above were made by hand. LclDeinitCopy
    // clears the flag again when it takes the lists down.
    copy_->listsBuilt = true;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(PrvAllocateImage(task_, &copy_->image), SVC_OK);
    }
    const SVC_GUID machine = Add(root_, CNT_DRV_MACHINE, "Host");
    object_ = Add(machine, bvr_fixture::kFile, "file.txt");
    sourceDrive_ = AddItem<DTBTSK_DEVICE>(
        &copy_->sourceDevices, Add(machine, bvr_fixture::kTapeDrive, "Source"), "Source");
    destinationDrive_ = AddItem<DTBTSK_DEVICE>(
        &copy_->destinationDevices, Add(machine, bvr_fixture::kTapeDrive, "Target"), "Target");
    sourceMedium_ = AddMedium(&copy_->sourceMedia, "Tape 1", 5000);
    AddMedium(&copy_->sourceMedia, "Tape 2", 7000);
    targetMedium_ = AddMedium(&copy_->destinationMedia, "Copy 1", 0);
    // A drive's currentMedium holds the medium's tag, not a pointer, and the runner looks the tag
    // up in that side's media list. The tests rely on this when they set a tag that is on no list
    // and expect SVC_NOT_FOUND.
    sourceDrive_->currentMedium = sourceMedium_->head.item.tag;
    destinationDrive_->currentMedium = targetMedium_->head.item.tag;
    // One entry per drive, source first: figures[0] belongs to the source drive and figures[1] to
    // the target drive. Tests index the vector directly, so the order must stay.
    for (DTBTSK_DEVICE* device : {sourceDrive_, destinationDrive_})
      copy_->figures.push_back(DTBCPY_FIGURES{device, SVC_GUID{}, 0, 0, {}});
    As(CNT_JOB_COPY, 0);
    // Locked runs a callable under the task's lock and hands back its status, so a callable with
    // nothing to report still has to return SVC_OK as a uint32_t.
    SUP_IGNORE_STATUS(Locked([&] {
      task_->runnerData = copy_.get();
      return uint32_t{SVC_OK};
    }));
  }

  // Undoes SetUp in reverse: the task gets its scripted runner data back first, so the base
  // TearDown no longer meets the copy context, and then the image and the four lists are released.
  // The context itself lives until the fixture object is destroyed.
  void TearDown() override {
    if (task_ != nullptr && copy_ != nullptr) {
      SUP_IGNORE_STATUS(Locked([&] {
        task_->runnerData = &script_;
        return uint32_t{SVC_OK};
      }));
      {
        const PrvDatabaseGuard lock;
        EXPECT_TRUE(lock.held());
        SUP_IGNORE_STATUS(PrvReleaseImage(task_, &copy_->image));
      }
      for (SVC_TAGGED_LIST* list : {&copy_->sourceDevices, &copy_->destinationDevices,
                                    &copy_->sourceMedia, &copy_->destinationMedia})
        SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(list));
    }
    RunnerTest::TearDown();
  }

  // Adds a medium to the catalog and to one side's list. Slot 0 of the counts is what was
  // selected, slot 1 what has been copied so far, so a new 5,000-byte medium reads count[0] = 1,
  // bytes[0] = 5000 and zero in slot 1.
  DTBTSK_MEDIA* AddMedium(SVC_TAGGED_LIST* list, const char* name, uint64_t size) {
    DTBTSK_MEDIA* media = AddItem<DTBTSK_MEDIA>(list, Add(root_, OBJ_MEDIA, name), name);
    media->counts.count[0] = 1;
    media->counts.bytes[0] = size;
    return media;
  }

  // Builds the record a device controller sends after copying one object. The source drive is
  // named by the stream id, the target drive by the id in specific68 and the target medium by
  // signalObjectId2. words[n] lies at byte 156 + 4n of the record, which is what the numbers
  // beside the assignments give: words[10] is byte 196.
  DTBTSK_SIG CopiedObject(const SVC_GUID& object, uint64_t size) {
    DTBTSK_SIG signal{};
    signal.code = DTB_SIGNAL_COPY_OBJECT;
    signal.streamId = sourceDrive_->head.item.tag;
    DtbPutObjectId(signal.specific68, destinationDrive_->head.item.tag);
    signal.currentObjectId = object;
    signal.deviceStream = 3;
    Put32(signal.specific136, 900);
    signal.signalObjectId2 = targetMedium_->head.item.tag;
    signal.words[0] = 0x1000;  // 156
    signal.words[1] = 0x2;
    signal.words[2] = 0x3000;  // 164
    signal.words[5] = 0x45;    // 176
    signal.words[6] = 0x44;    // 180
    signal.words[7] = 0x7;     // 184
    // The 64-bit size is sent as two words, low half first. For 0x100000005 that makes words[8] =
    // 5 and words[9] = 1, so a reader that drops the second word would see 5 bytes.
    signal.words[8] = static_cast<uint32_t>(size);
    signal.words[9] = static_cast<uint32_t>(size >> 32);
    // The instance id is scattered over the record: word 0 in taskFlags, word 1 here with its
    // 16-bit halves swapped, word 2 in words[13] and word 3 in words[12]. 0x00020001 therefore
    // stands for word 1 = 0x00010002.
    signal.words[10] = 0x00020001;  // 196 high half of word 1, 198 ...
    signal.words[12] = 0xDDDD;      // 204
    signal.words[13] = 0xCCCC;      // 208
    signal.taskFlags = 0xAAAA;      // 224
    return signal;
  }

  // Reads an object's record from the copy's image. An object without a written record still reads
  // as SVC_OK with a zeroed record, so the tests take flags == 0 as the sign that nothing was
  // stored.
  DTB_IMAGE_RECORD ImageOf(const SVC_GUID& object) {
    DTB_IMAGE_RECORD record{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(PrvReadTaskImageRecord(&copy_->image, task_, &object, &record), SVC_OK);
    }
    return record;
  }

  // Returns a copy taken under the task's lock, so a test can compare several figures of one
  // moment while pair threads go on changing the task's own.
  DTB_TASK_FIGURES Figures() {
    DTB_TASK_FIGURES figures{};
    SUP_IGNORE_STATUS(Locked([&] {
      figures = task_->figures;
      return uint32_t{SVC_OK};
    }));
    return figures;
  }

  uint32_t Streams() {
    uint32_t streams = 0;
    SUP_IGNORE_STATUS(Locked([&] { return DtbClsGetNumberOfLockedTaskStreams(task_, &streams); }));
    return streams;
  }

  std::unique_ptr<DTBTSK_COPY> copy_;
  SVC_GUID object_{};
  DTBTSK_DEVICE* sourceDrive_ = nullptr;
  DTBTSK_DEVICE* destinationDrive_ = nullptr;
  DTBTSK_MEDIA* sourceMedium_ = nullptr;
  DTBTSK_MEDIA* targetMedium_ = nullptr;
};

TEST_F(CopyRunnerTest, ACopiedObjectBecomesTheNewMediumsImageRecordAndCounts) {
  const SVC_GUID object = object_;
  // A size above 32 bits is used so that both halves must arrive in the image record and in the
  // medium's byte count.
  DTBTSK_SIG signal = CopiedObject(object, 0x100000005ull);
  EXPECT_EQ(Locked([&] { return PrvCatch_CpyCompletedObject(task_, &signal); }), SVC_OK);
  DTB_IMAGE_RECORD golden{};
  golden.objectId = object;
  // Spells out the id that CopiedObject scattered: 0xAAAA from taskFlags, the swapped halves of
  // words[10], 0xCCCC from words[13] and 0xDDDD from words[12].
  golden.instanceId = SVC_GUID{{0xAAAA, 0x00010002, 0xCCCC, 0xDDDD}};
  golden.instanceFlags = 0x45;
  golden.restoreOrder = 0x44;
  golden.mediaId = targetMedium_->head.item.tag;
  golden.position = DCS_POSITION{0x1000, 0x2};
  golden.secondPosition = DCS_POSITION{0x3000, 0};
  golden.time = 3;  // the device stream slot
  golden.attribute = 0x7;
  golden.size = 0x100000005ull;
  golden.flags = 0x10000000;
  // Both records are encoded to their stored form and compared as bytes, so a difference in any
  // encoded field shows, including those the test left at zero, and padding inside the struct
  // plays no part.
  std::vector<uint8_t> expected(DTB_IMAGE_RECORD_BYTES);
  std::vector<uint8_t> stored(DTB_IMAGE_RECORD_BYTES);
  ASSERT_EQ(PrvPutImageRecord(golden, DTB_IMAGE_RECORD_BYTES, expected.data()), SVC_OK);
  ASSERT_EQ(PrvPutImageRecord(ImageOf(object), DTB_IMAGE_RECORD_BYTES, stored.data()), SVC_OK);
  EXPECT_EQ(stored, expected);
  // The copied amounts are credited to the medium in the source drive, not to the target medium,
  // because a pair's result is later counted from the source side.
  EXPECT_EQ(sourceMedium_->counts.count[1], 1u);
  EXPECT_EQ(sourceMedium_->counts.bytes[1], 0x100000005ull);
  EXPECT_EQ(sourceDrive_->throughput, 900u);
  // The source drive's figures entry takes the object count and the current object; index 0 is
  // that drive by the order in SetUp.
  EXPECT_EQ(copy_->figures[0].objects, 1u);
  EXPECT_TRUE(DtbSameObjectId(copy_->figures[0].currentObject, object));
}

// Each case breaks one thing in an otherwise valid signal and expects its own status. After each
// one the image, the source medium's counts and the drive's figures must be as before, so the
// handler has to finish its checks before it writes.
TEST_F(CopyRunnerTest, ACopiedObjectNamingWhatTheTaskDoesNotHoldWritesAndCountsNothing) {
  const SVC_GUID object = object_;
  enum Change {
    NO_OBJECT,
    SOURCE_UNKNOWN,
    TARGET_UNKNOWN,
    DROPPED,
    CUT_OFF,
    NO_MEDIUM,
    UNLISTED_TARGET_MEDIUM,
    SPLIT_WITHOUT_SESSION,
  };
  // A second target medium the object could go on onto; the drive has no media session.
  const SVC_GUID next = AddMedium(&copy_->destinationMedia, "Copy 2", 0)->head.item.tag;
  struct Case {
    const char* what;
    Change change;
    uint32_t status;
  };
  const Case cases[] = {
      {"no object", NO_OBJECT, SVC_BAD_ARGUMENT},
      {"unknown source drive", SOURCE_UNKNOWN, SVC_BAD_ARGUMENT},
      {"unknown target drive", TARGET_UNKNOWN, SVC_BAD_ARGUMENT},
      {"dropped source", DROPPED, 51},
      {"cut off source", CUT_OFF, SVC_STOP_REQUESTED},
      {"no mounted medium", NO_MEDIUM, SVC_NOT_FOUND},
      {"unlisted target medium", UNLISTED_TARGET_MEDIUM, SVC_NOT_FOUND},
      {"a split without a session", SPLIT_WITHOUT_SESSION, 1040},
  };
  const SVC_GUID medium = sourceDrive_->currentMedium;
  for (const Case& c : cases) {
    // The cases change the drive as well as the signal, so its state and medium are put back at
    // the start of every round; otherwise the dropped case would decide the answer of those after
    // it.
    sourceDrive_->state = 0;
    sourceDrive_->currentMedium = medium;
    DTBTSK_SIG signal = CopiedObject(object, 10);
    switch (c.change) {
      case NO_OBJECT:
        signal.currentObjectId = SVC_GUID{};
        break;
      case SOURCE_UNKNOWN:
        // The id is that of a real drive of this task, but one from the destination side. The
        // lookup must therefore stay within the source list; the next case checks the same the
        // other way round.
        signal.streamId = destinationDrive_->head.item.tag;
        break;
      case TARGET_UNKNOWN:
        DtbPutObjectId(signal.specific68, sourceDrive_->head.item.tag);
        break;
      case DROPPED:
        // A dropped drive answers 51 and a cut-off one SVC_STOP_REQUESTED. Both refuse the object,
        // but the status keeps a lost drive apart from a stopped job.
        sourceDrive_->state |= DTB_DEV_DROPPED;
        break;
      case CUT_OFF:
        sourceDrive_->state |= DTB_DEV_CONNECTION_DEAD;
        break;
      case NO_MEDIUM:
        sourceDrive_->currentMedium = SVC_GUID{};
        break;
      case UNLISTED_TARGET_MEDIUM:
        signal.signalObjectId2 = SVC_GUID{{0x1002, 6, 6, 6}};
        break;
      case SPLIT_WITHOUT_SESSION:
        // This medium is on the destination list but is not the one mounted, so the handler takes
        // the split path and stops at 1040 because the drive has no media session to record the
        // split in. An unlisted medium fails earlier, in the lookup.
        signal.signalObjectId2 = next;
        break;
    }
    EXPECT_EQ(Locked([&] { return PrvCatch_CpyCompletedObject(task_, &signal); }), c.status)
        << c.what;
    EXPECT_EQ(ImageOf(object).flags, 0u) << c.what;
    EXPECT_EQ(sourceMedium_->counts.count[1], 0u) << c.what;
    EXPECT_EQ(copy_->figures[0].objects, 0u) << c.what;
  }
}

// An object that goes on onto another medium of the destination (its media id is not the
// mounted one's) is split there: its instance moves onto that medium at the reported start in
// the destination drive's session, and the image record names the moved instance.
TEST_F(CopyRunnerTest, AnObjectReportedOnAnotherTargetMediumIsSplitOntoIt) {
  const SVC_GUID first = targetMedium_->head.item.tag;
  const SVC_GUID next = AddMedium(&copy_->destinationMedia, "Copy 2", 0)->head.item.tag;
  // The copy's instance on the first target medium, as the device controller wrote it.
  SVC_GUID old{};
  SVC_HANDLE written = 0;
  DTBINSTANCE instance{};
  instance.mediumObjectId = first;
  instance.location = 0x5000;
  instance.dataSize = 10;
  instance.secondVersion = 1;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // This session only serves to write the instance that is to be moved, and is closed again. The
    // drive gets a second session below, which has to stay open while the signals are handled.
    ASSERT_EQ(DtbClsOpenSession(0, &first, 0x5F000001, &written), SVC_OK);
    EXPECT_EQ(DtbClsAddInstance(written, &object_, &instance, &old), SVC_OK);
    EXPECT_EQ(DtbClsCloseSession(written), SVC_OK);
    // The destination drive's own session, where the split is recorded.
    ASSERT_EQ(DtbClsOpenSession(0, &first, 0x5F000002, &destinationDrive_->mediaSession), SVC_OK);
  }
  // Sends a copied-object signal that names the given instance and the second target medium. It
  // puts the id into the fields CopiedObject uses for it, swapping the halves of word 1 on the
  // way: 0x00010002 goes out as 0x00020001.
  const auto copied = [&](const SVC_GUID& instanceId) {
    DTBTSK_SIG signal = CopiedObject(object_, 10);
    signal.signalObjectId2 = next;
    signal.taskFlags = instanceId.data[0];
    signal.words[10] = (instanceId.data[1] >> 16) | (instanceId.data[1] & 0xFFFF) << 16;  // 196
    signal.words[12] = instanceId.data[3];                                                // 204
    signal.words[13] = instanceId.data[2];                                                // 208
    return Locked([&] { return PrvCatch_CpyCompletedObject(task_, &signal); });
  };
  // An instance the split cannot move (a free entry of the record): nothing is written.
  SVC_GUID free = old;
  free.data[1] += 1;
  EXPECT_NE(copied(free), SVC_OK);
  EXPECT_EQ(ImageOf(object_).flags, 0u);
  EXPECT_EQ(sourceMedium_->counts.count[1], 0u);
  EXPECT_EQ(copy_->figures[0].objects, 0u);
  // The status is kept and checked after the session is closed, since a failing ASSERT here would
  // leave the test with the drive's session still open.
  const uint32_t status = copied(old);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsCloseSession(destinationDrive_->mediaSession), SVC_OK);
  }
  destinationDrive_->mediaSession = 0;
  ASSERT_EQ(status, SVC_OK);
  const DTB_IMAGE_RECORD record = ImageOf(object_);
  EXPECT_TRUE(DtbSameObjectId(record.mediaId, next));
  // Moving the instance gives it a new id, so the image record must carry that id and not the one
  // in the signal; the reported one can no longer be read afterwards.
  EXPECT_FALSE(DtbSameObjectId(record.instanceId, old));
  EXPECT_EQ(record.flags, 0x10000000u);
  DTBINSTANCE moved{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetInstance(&engine_, &record.instanceId, &moved), SVC_OK);
    EXPECT_NE(DtbClsGetInstance(&engine_, &old, &instance), SVC_OK) << "the old instance went";
  }
  EXPECT_TRUE(DtbSameObjectId(moved.mediumObjectId, next));
  // The new location is the signal's first position joined into 64 bits: words[1] = 0x2 is the
  // high half and words[0] = 0x1000 the low one, giving 0x200001000 instead of the old 0x5000.
  EXPECT_EQ(moved.location, 0x200001000ull);
  EXPECT_EQ(moved.dataSize, 10u);
  EXPECT_TRUE(DtbSameObjectId(moved.objectId, object_));
  EXPECT_EQ(sourceMedium_->counts.count[1], 1u);
  EXPECT_EQ(copy_->figures[0].objects, 1u);
}

TEST_F(CopyRunnerTest, AFailedImageWriteIsTheAnswerAndCountsNothing) {
  DTBTSK_SIG signal = CopiedObject(object_, 10);
  const SVC_HANDLE image = copy_->image.imageFile;
  copy_->image.imageFile = 0;  // as a hive that can no longer be written
  const uint32_t status = Locked([&] { return PrvCatch_CpyCompletedObject(task_, &signal); });
  // The handle goes back before anything is checked, because ImageOf reads through the same image
  // and TearDown releases it.
  copy_->image.imageFile = image;
  EXPECT_NE(status, 0u);
  EXPECT_EQ(ImageOf(object_).flags, 0u);
  EXPECT_EQ(sourceMedium_->counts.count[1], 0u);
  EXPECT_EQ(copy_->figures[0].objects, 0u);
}

// The device controller binds the session it opened on the target medium to the target drive
// before it reports the first object copied there; an unserved request ended every copy at once.
TEST_F(CopyRunnerTest, TheSessionOfATargetDriveIsKeptForTheConnectionOfItsTask) {
  // Builds the 32-byte request by hand: the task handle at byte 0, the drive's id at 8 to 23 and
  // the session at 24. The handler is called directly with a chosen connection, so a request from
  // a foreign connection can be tried.
  const auto send = [&](SVC_HANDLE connection, SVC_HANDLE handle, const SVC_GUID& drive,
                        uint64_t session) {
    std::vector<uint8_t> body(32);
    bytes::PutU64(body.data(), handle);
    DtbPutObjectId(body.data() + 8, drive);
    bytes::PutU64(body.data() + 24, session);
    return server_fixture::CallHandler(PrvRpl_DTB_COPY_SET_SESSION, connection, body).status;
  };
  const SVC_HANDLE own = task_->request.connection;
  const SVC_GUID target = destinationDrive_->head.item.tag;
  struct Case {
    const char* what;
    SVC_HANDLE connection;
    SVC_HANDLE handle;
    SVC_GUID drive;
    uint32_t status;
  } const cases[] = {
      {"another connection", client_, task_->handle, target, DTB_STATUS_NO_RIGHTS},
      {"no such task", own, task_->handle + 0x100, target, DTB_STATUS_NO_RIGHTS},
      {"a source drive", own, task_->handle, sourceDrive_->head.item.tag, SVC_NOT_FOUND},
  };
  // After each refusal both drives are checked, as a request naming the source drive must not end
  // up on either side.
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.connection, c.handle, c.drive, 0x5E55), c.status) << c.what;
    EXPECT_EQ(destinationDrive_->mediaSession, SVC_HANDLE{0}) << c.what;
    EXPECT_EQ(sourceDrive_->mediaSession, SVC_HANDLE{0}) << c.what;
  }
  // 0x5E55 is not a session anyone opened. The request is accepted all the same, so it stores the
  // handle as sent and leaves its use to the later split.
  EXPECT_EQ(send(own, task_->handle, target, 0x5E55), SVC_OK);
  EXPECT_EQ(destinationDrive_->mediaSession, SVC_HANDLE{0x5E55});
  // One byte short of the full request: the session's last byte is missing, and the length must be
  // refused before the fields are read.
  const std::vector<uint8_t> cut(31);
  EXPECT_EQ(server_fixture::CallHandler(PrvRpl_DTB_COPY_SET_SESSION, own, cut).status,
            SVC_BAD_ARGUMENT);
}

// The device controller's end record names the source drive at byte 52 and its status at 212.
TEST_F(CopyRunnerTest, TheCopysEndAsTheDeviceControllerWritesItEndsThePair) {
  std::vector<uint8_t> wire(DTB_TSK_SIG_BYTES, 0);
  bytes::PutU32(wire.data(), DTB_SIGNAL_COPY_END);
  DtbPutObjectId(wire.data() + 52, sourceDrive_->head.item.tag);
  bytes::PutU32(wire.data() + 212, 4039);
  DTBTSK_SIG end{};
  // Decoding the raw bytes ties the wire layout to the fields: byte 52 becomes streamId and byte
  // 212 becomes words[14]. The tests that fill a DTBTSK_SIG themselves depend on this mapping.
  ASSERT_EQ(DtbClsGet_DTBTSK_SIG(wire.data(), DTB_TSK_SIG_BYTES, &end), SVC_OK);
  EXPECT_EQ(Locked([&] { return PrvCatch_CpyDeviceEnd(task_, &end); }), SVC_OK);
  EXPECT_NE(sourceDrive_->state & DTB_DEV_PROCESS, 0u);
  EXPECT_EQ(sourceDrive_->alertCode, 4039u);
}

// The end signal does not finish the pair itself. It leaves the end mark and the status on the
// source drive, where the waiting pair finds them, and sets the rate to zero so that a finished
// drive no longer adds to the report.
TEST_F(CopyRunnerTest, TheCopysEndMarksTheSourceDriveUnlessItDropped) {
  DTBTSK_SIG end{};
  end.code = DTB_SIGNAL_COPY_END;
  end.streamId = sourceDrive_->head.item.tag;
  end.words[14] = 4039;  // 212
  sourceDrive_->throughput = 77;
  EXPECT_EQ(Locked([&] { return PrvCatch_CpyDeviceEnd(task_, &end); }), SVC_OK);
  EXPECT_NE(sourceDrive_->state & DTB_DEV_PROCESS, 0u);
  EXPECT_EQ(sourceDrive_->alertCode, 4039u);
  EXPECT_EQ(sourceDrive_->throughput, 0u);
  // Assigned rather than or-ed, which also removes the mark of the first end. The exact comparison
  // below then shows that an end arriving after a drop adds nothing and does not replace the
  // drop's own status.
  sourceDrive_->state = DTB_DEV_DROPPED;
  sourceDrive_->alertCode = 0;
  EXPECT_EQ(Locked([&] { return PrvCatch_CpyDeviceEnd(task_, &end); }), SVC_OK);
  EXPECT_EQ(sourceDrive_->state, uint32_t{DTB_DEV_DROPPED});
  EXPECT_EQ(sourceDrive_->alertCode, 0u);
  // An end for a drive the task does not hold is answered with SVC_OK, unlike a copied object,
  // which is refused with SVC_BAD_ARGUMENT.
  end.streamId = SVC_GUID{{0x1002, 7, 7, 7}};
  EXPECT_EQ(Locked([&] { return PrvCatch_CpyDeviceEnd(task_, &end); }), SVC_OK);
}

TEST_F(CopyRunnerTest, APairsResultCountsItsSourceMediumOnceAndMarksBothMedia) {
  // 4,000 of the medium's 5,000 selected bytes are copied. A success counts what was copied, so
  // the expected figure is 4000, while a failure further down counts the whole selected size.
  sourceMedium_->counts.bytes[1] = 4000;
  ASSERT_EQ(Locked([&] {
              return PrvCpySignalMediaComplete(copy_.get(), sourceDrive_, destinationDrive_, 0);
            }),
            SVC_OK);
  DTB_TASK_FIGURES figures = Figures();
  EXPECT_EQ(figures.completedCount, 1u);
  EXPECT_EQ(figures.completedBytes, 4000u);
  // The mask leaves out other state bits and requires that the medium is counted and no longer
  // running. The target medium is compared whole, as it must be counted and used and nothing else.
  EXPECT_EQ(sourceMedium_->state & (DTB_MEDIA_COUNTED | DTB_MEDIA_RUNNING),
            uint32_t{DTB_MEDIA_COUNTED});
  EXPECT_EQ(targetMedium_->state, uint32_t{DTB_MEDIA_COUNTED | DTB_MEDIA_USED});
  // The second medium fails twice: its first status stays, the selected size counts failed.
  DTBTSK_MEDIA* second = reinterpret_cast<DTBTSK_MEDIA*>(copy_->sourceMedia.list.first->next);
  sourceDrive_->currentMedium = second->head.item.tag;
  // The two failures show that the status and the figures behave differently: failureStatus keeps
  // the first value, 51, while each call adds to the task, giving a count of 2 and 2 x 7000 =
  // 14000 bytes.
  for (uint32_t status : {51u, 66u})
    ASSERT_EQ(Locked([&] {
                return PrvCpySignalMediaComplete(copy_.get(), sourceDrive_, destinationDrive_,
                                                 status);
              }),
              SVC_OK);
  figures = Figures();
  EXPECT_EQ(second->failureStatus, 51u);
  EXPECT_EQ(figures.failedCount, 2u);
  EXPECT_EQ(figures.failedBytes, 14000u);
  // A drive without a listed medium is the lookup's status.
  sourceDrive_->currentMedium = SVC_GUID{{0x1002, 8, 8, 8}};
  EXPECT_EQ(Locked([&] {
              return PrvCpySignalMediaComplete(copy_.get(), sourceDrive_, destinationDrive_, 0);
            }),
            uint32_t{SVC_NOT_FOUND});
}

TEST_F(CopyRunnerTest, MediaNeverProcessedCountAsNotAttempted) {
  // Both media selected, as the run counts them; the first was processed.
  const uint64_t selected = 12000;
  SUP_IGNORE_STATUS(Locked([&] { return DtbClsAddLockedTaskSelected(task_, 2, &selected); }));
  // The counted bit is what tells a processed medium from one left over. With it on the 5,000-byte
  // medium, just the other one remains: one medium with 7,000 bytes.
  sourceMedium_->state = DTB_MEDIA_COUNTED;
  SUP_IGNORE_STATUS(Locked([&] {
    LclSignalAllMediaNotAttempted(copy_.get());
    return uint32_t{SVC_OK};
  }));
  const DTB_TASK_FIGURES figures = Figures();
  EXPECT_EQ(figures.notAttemptedCount, 1u);
  EXPECT_EQ(figures.notAttemptedBytes, 7000u);
}

TEST_F(CopyRunnerTest, TheStatusReportListsOptionsMediaAndDrivesWithTheRatePerMinute) {
  Put32(copy_->options + 0, 0x8002);
  Put32(copy_->options + 4, 0x2);
  Put32(copy_->encryption + 0, 1);
  Put32(copy_->encryption + 4, 9);
  Put32(copy_->encryption + 908, 1);
  sourceDrive_->throughput = 25;
  // The rate per minute comes from the source drives alone: 25 x 60 = 1500. Adding this drive
  // would count the same data twice, once read and once written.
  destinationDrive_->throughput = 1000;  // not the copy's rate
  targetMedium_->state = DTB_MEDIA_RUNNING;
  std::vector<uint8_t> record(DTB_TASK_STATUS_RECORD_BYTES);
  DTBTSK_STATUS status{record.data(), static_cast<uint32_t>(record.size())};
  ASSERT_EQ(Locked([&] { return PrvGetTaskStatus_Copy(task_, &status); }), SVC_OK);
  EXPECT_EQ(Figures().kbPerMinute, 25u * 60);
  std::vector<uint32_t> codes;
  // The record holds a head, with the number of entries at DTB_TASK_ACTIONS_AT, followed by
  // entries of fixed size that each begin with their code. Entries carrying a medium's counts are
  // passed over, and the rest are compared in order, so moving a section of the report breaks the
  // test.
  const uint32_t entries = Get32(record.data() + DTB_TASK_ACTIONS_AT);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t code =
        Get32(record.data() + DTB_TASK_STATUS_RECORD_HEAD + i * DTB_TASK_ACTION_BYTES);
    if ((code & DTB_TASK_ACTION_COUNTS) == 0) codes.push_back(code);  // not a media's counts
  }
  const std::vector<uint32_t> expected = {0x8000000, 0x8000001, 0x8000001,
                                          0x8000002, 0x8000004, 0x8000003};
  EXPECT_EQ(codes, expected);
}

TEST_F(CopyRunnerTest, TheAlertTableOfTheCopy) {
  struct Case {
    uint32_t code;
    bool sourceSide;
    bool wanted;
    uint32_t kept;  // the drive's alert code afterwards
  };
  // A kept value of 0 means the code raises no alert for that side. Others are translated by side
  // and by whether a certain medium was asked for: 4038 becomes 1401 on the source with no medium
  // requested, 1403 with one, and 1413 on the destination with one. 1046 passes through unchanged.
  const Case cases[] = {
      {4000, true, false, 0},     {1043, false, false, 0},  {66, true, false, 0},
      {4033, false, false, 0},    {4034, true, false, 0},   {4038, true, false, 1401},
      {4417, false, false, 1416}, {4038, true, true, 1403}, {4038, false, true, 1413},
      {1046, false, false, 1046},
  };
  for (const Case& c : cases) {
    DTBMNT_CTX* context = c.sourceSide ? &copy_->source : &copy_->destination;
    DTBTSK_DEVICE* device = c.sourceSide ? sourceDrive_ : destinationDrive_;
    device->alert = 0;
    device->alertCode = 0;
    // What matters is whether the id is null, so the source medium's id serves for the destination
    // side too.
    context->rules.requestedMedium = c.wanted ? sourceMedium_->head.item.tag : SVC_GUID{};
    SUP_IGNORE_STATUS(Locked([&] { return LclSignalAlert(context, device, c.code, 0); }));
    EXPECT_EQ(device->alertCode, c.kept) << c.code;
    if (c.kept != 0) {
      EXPECT_NE(device->alert, 0u) << c.code;
    } else {
      EXPECT_EQ(device->alert, 0u) << c.code;
    }
    // Takes the alert down again before the next round, as the same two drives are used for all
    // the cases. It runs for codes that raised nothing as well.
    SUP_IGNORE_STATUS(Locked([&] {
      LclMNTWaitForDeviceDeinit(context, device);
      return PrvMNTCancelDeviceAlert(context, device);
    }));
  }
}

TEST_F(CopyRunnerTest, ARefusedCopyEndsItsPairAtOnce) {
  // The drive has no device-controller allocation: the copy request is refused at once.
  sourceDrive_->mountedEntry = sourceMedium_;
  // The start succeeds even though the copy is refused: it reports that the pair was set going,
  // and the refusal reaches the medium's status and the task's figures from the pair itself.
  ASSERT_EQ(Locked([&] { return LclStartDevice(copy_.get(), sourceDrive_, destinationDrive_); }),
            SVC_OK);
  const auto deadline = std::chrono::steady_clock::now() + task_fixture::kBound;
  uint32_t streams = 0;
  {
    // The number of streams is read with the task locked, and the wait ends on a change or after
    // 100 ms, so a missed signal costs one step. kBound keeps a pair that never ends from hanging
    // the test.
    const PrvTaskGuard lock(task_);
    streams = 1;
    while (streams != 0 && std::chrono::steady_clock::now() < deadline) {
      SUP_IGNORE_STATUS(DtbClsGetNumberOfLockedTaskStreams(task_, &streams));
      if (streams != 0) PrvMNTWaitForChangeLocked(task_, 100);
    }
  }
  ASSERT_EQ(streams, 0u);
  EXPECT_NE(sourceMedium_->failureStatus, 0u);
  EXPECT_EQ(Figures().failedCount, 1u);
  EXPECT_EQ(Figures().failedBytes, 5000u);
  // An ended pair must leave both drives free for another one, which includes taking back the end
  // mark, or the next pair on this drive would find itself finished at once.
  EXPECT_EQ(sourceDrive_->state & (DTB_DEV_IN_USE | DTB_DEV_PROCESS), 0u);
  EXPECT_EQ(destinationDrive_->state & DTB_DEV_IN_USE, 0u);
  // The target medium counts as used although no object reached it, so it is marked by the attempt
  // and not by the result.
  EXPECT_NE(targetMedium_->state & DTB_MEDIA_USED, 0u);
}

TEST_F(CopyRunnerTest, ABootableSourceMediumIsWarnedAboutInTheLog) {
  std::vector<uint8_t> property(DTB_MEDIA_PROPERTY_BYTES);
  Put32(property.data() + DTB_MEDIA_FLAGS_AT, 0x20);
  ASSERT_EQ(Put(engine_, sourceMedium_->head.item.tag, DTB_MEDIA_PROPERTY, property), SVC_OK);
  {
    const PrvTaskGuard lock(task_);
    // The log options belong to the task and are set under its lock, before the results are
    // written, since they govern what goes into the log.
    Put32(task_->logOptions, 0x3);
  }
  sourceMedium_->state = DTB_MEDIA_COUNTED;
  sourceMedium_->failureStatus = 4039;
  LclLogMediaResults(copy_.get());
  const auto lines = joblog_records::Lines(HiveBytes(job_, task_->logNumber));
  bool warned = false;
  bool listed = false;
  // The warning and the medium's result are looked for separately because they are different
  // lines. The result line must name the medium and carry its failure status, 4039.
  for (const auto& line : lines) {
    if (line.first == SvcGetMessagePtr(DTB_MSG_CPY_BOOTABLE) &&
        line.second == SvcGetMessagePtr(DTB_MSG_CPY_NO_BOOT_TRACK))
      warned = true;
    if (line.first == "Tape 1" && line.value == 4039) listed = true;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(listed);
}

TEST_F(CopyRunnerTest, TheEncryptionRecordIsWipedWithTheLists) {
  // Every byte gets a value other than zero first; a fresh context is zeroed already, and the
  // comparison below would then hold without any wiping.
  for (uint32_t i = 0; i < DTB_CPY_ENCRYPTION_BYTES; ++i) copy_->encryption[i] = 0x5A;
  std::strcpy(copy_->figures[1].inherited.passphrase, "secret");
  std::strcpy(copy_->destination.encryption.passphrase, "secret");
  // The drive and medium records go with the lists, so the fixture's pointers to them must not be
  // used after this call.
  SUP_IGNORE_STATUS(Locked([&] {
    LclDeinitCopy(copy_.get());
    return uint32_t{SVC_OK};
  }));
  EXPECT_EQ(std::vector<uint8_t>(copy_->encryption, copy_->encryption + DTB_CPY_ENCRYPTION_BYTES),
            std::vector<uint8_t>(DTB_CPY_ENCRYPTION_BYTES, 0));
  EXPECT_EQ(copy_->destination.encryption.passphrase[0], '\0');
  EXPECT_FALSE(copy_->listsBuilt);
  // The lists went with it: set them up empty again for the fixture's end.
  for (SVC_TAGGED_LIST* list : {&copy_->sourceDevices, &copy_->destinationDevices})
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_DEVICE_BYTES, list), SVC_OK);
  for (SVC_TAGGED_LIST* list : {&copy_->sourceMedia, &copy_->destinationMedia})
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_MEDIA_BYTES, list), SVC_OK);
}

// The lists from the copy job's options, on drives where the catalog's walks find them.
TEST_F(CopyRunnerTest, TheListsComeFromTheOptionsAndOneSharedDriveIs1048) {
  // The network id is shared by the whole process, so the test remembers it, adds a network if the
  // stored id names no object, and puts the old value back at the end for the tests that follow.
  const SVC_GUID network = DtbWellKnownIds().network;
  if (EntCheckObjectId(&network) != SVC_OK)
    DtbWellKnownIds().network = Add(root_, CNT_NETWORK, "Network");
  // The lists take the objects of the copy's attributes: 32 on the source side, 16 on the
  // destination's.
  const auto add = [&](const SVC_GUID& parent, uint32_t classId, const char* name) {
    _tagDTBOBJECT object{};
    object.classId = classId;
    // 0x30 is 32 + 16, so an object qualifies for either side. That is needed for the first case,
    // where one drive has to be found as source and as destination.
    object.attributes = 0x30;
    std::strcpy(object.name, name);
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAddObject(&engine_, &parent, DTB_OPTION_UNCHECKED, &object, &id), SVC_OK);
    }
    return id;
  };
  const SVC_GUID host = Add(DtbWellKnownIds().network, CNT_DRV_MACHINE, "Node");
  const SVC_GUID first = add(host, bvr_fixture::kTapeDrive, "Drive 1");
  const SVC_GUID second = add(host, bvr_fixture::kTapeDrive, "Drive 2");
  for (const SVC_GUID& id : {host, first, second}) MarkRegistered(id);
  const SVC_GUID medium = add(root_, OBJ_MEDIA, "Tape 9");
  const SVC_GUID folder = Add(root_, DTB_CLASS_MEDIA_CONTAINER, "Copies");
  add(folder, OBJ_MEDIA, "Blank");
  struct Case {
    SVC_GUID destination;
    uint32_t status;
  };
  // The same drive on both sides gives 1048; with a second drive as destination the lists are
  // built. The two cases differ in nothing else, so the status comes from the shared drive.
  for (const Case& c : {Case{first, 1048}, Case{second, SVC_OK}}) {
    auto fresh = std::make_unique<DTBTSK_COPY>();
    fresh->task = task_;
    uint8_t* options = fresh->options;
    Put32(options + 0, 0x8002);
    Put32(options + 4, 0x2);
    // The four id blocks start at bytes 16, 272, 528 and 784: source drives, source media,
    // destination drives and the folder for the copies. The destination medium is not named
    // itself; the expected single entry is the medium inside the folder.
    DtbPutObjectId(options + 16, first);
    DtbPutObjectId(options + 272, medium);
    DtbPutObjectId(options + 528, c.destination);
    DtbPutObjectId(options + 784, folder);
    std::strcpy(reinterpret_cast<char*>(options + 800), "Copy media");
    Put32(options + 1184, 0x1F00);
    Put32(options + 1248, 0x1F00);
    Put32(options + 1312, 1);
    Put32(fresh->encryption, 1);
    std::strcpy(reinterpret_cast<char*>(fresh->encryption + 8), "passphrase");
    EXPECT_EQ(Locked([&] { return LclInitCopy(fresh.get()); }), c.status);
    if (c.status != SVC_OK) {
      // A failed LclInitCopy leaves no lists behind, so the context can simply be dropped without
      // LclDeinitCopy.
      EXPECT_FALSE(fresh->listsBuilt);
      continue;
    }
    ASSERT_TRUE(fresh->listsBuilt);
    const auto count = [](const SVC_TAGGED_LIST& list) {
      uint32_t n = 0;
      for (const SVC_LIST_ITEM* at = list.list.first; at != nullptr; at = at->next) ++n;
      return n;
    };
    EXPECT_EQ(count(fresh->sourceDevices), 1u);
    EXPECT_EQ(count(fresh->destinationDevices), 1u);
    EXPECT_EQ(count(fresh->sourceMedia), 1u);
    EXPECT_EQ(count(fresh->destinationMedia), 1u);
    // One entry for each drive on either side: one source and one destination drive make two.
    EXPECT_EQ(fresh->figures.size(), 2u);
    const DTBMNT_CTX& target = fresh->destination;
    EXPECT_EQ(target.mode, 0u);
    EXPECT_EQ(target.options, 0x8002u);
    EXPECT_EQ(target.rules.mediaOptions, 0x2u);
    EXPECT_EQ(target.rules.renameOnOverwrite, 1u);
    EXPECT_EQ(target.rules.useOnce, 1u);
    EXPECT_TRUE(DtbSameObjectId(target.mediaFolder, folder));
    EXPECT_STREQ(target.mediaBaseName, "Copy media");
    EXPECT_STREQ(target.encryption.passphrase, "passphrase");
    EXPECT_EQ(fresh->source.mode, 1u);
    SUP_IGNORE_STATUS(Locked([&] {
      LclDeinitCopy(fresh.get());
      return uint32_t{SVC_OK};
    }));
    // target refers into the context, which still exists here; LclDeinitCopy empties its contents
    // but does not free it.
    EXPECT_EQ(target.encryption.passphrase[0], '\0');
  }
  DtbWellKnownIds().network = network;
}

// ---- Pairs against the device controller stand-in ----

// Two pairs: each side's second drive holds the second medium. Every drive has a device
// handle of the stand-in, which answers the copy requests the test cans.
class CopyPairTest : public CopyRunnerTest {
 protected:
  void SetUp() override {
    CopyRunnerTest::SetUp();
    if (HasFatalFailure()) return;
    script_.endOnStop = false;
    ASSERT_EQ(dcs_standin::Install(&dcs_, &instance_), SVC_OK);
    const SVC_GUID host = Add(root_, CNT_DRV_MACHINE, "Second host");
    secondSource_ = AddItem<DTBTSK_DEVICE>(
        &copy_->sourceDevices, Add(host, bvr_fixture::kTapeDrive, "Source 2"), "Source 2");
    secondTarget_ = AddItem<DTBTSK_DEVICE>(
        &copy_->destinationDevices, Add(host, bvr_fixture::kTapeDrive, "Target 2"), "Target 2");
    secondTarget_->currentMedium = AddMedium(&copy_->destinationMedia, "Copy 2", 0)->head.item.tag;
    // The second source drive takes the second medium on the list, the one with 7,000 bytes, so
    // the two pairs fail with different sizes and a test can tell them apart by the failed bytes.
    secondSource_->currentMedium =
        copy_->sourceMedia.list.first->next == nullptr
            ? SVC_GUID{}
            : reinterpret_cast<DTBTSK_MEDIA*>(copy_->sourceMedia.list.first->next)->head.item.tag;
    for (DTBTSK_DEVICE* device : {sourceDrive_, destinationDrive_, secondSource_, secondTarget_}) {
      dcs_standin::Body reply(DCS_ALLOCATE_REPLY_BYTES);
      // An answer is queued just before each allocation, one per drive, so none is left over when
      // the tests begin to queue their own.
      Can(DCS_REQUEST_ALLOCATE,
          dcs_standin::Canned{SVC_OK, reply.U64(20, 0xD0D0).bytes(), 0, false});
      ASSERT_EQ(EntDcsAllocateDeviceEx(task_->clientView, &dcs_standin::kDrive, task_->handle, 0,
                                       &device->deviceHandle),
                SVC_OK);
    }
    // Both media of the source count as selected, as the run adds them.
    const uint64_t selected = 12000;
    SUP_IGNORE_STATUS(Locked([&] { return DtbClsAddLockedTaskSelected(task_, 2, &selected); }));
  }

  void TearDown() override {
    if (copy_ != nullptr) {
      for (SVC_LIST_ITEM* at = copy_->sourceDevices.list.first; at != nullptr; at = at->next)
        ReleaseHandle(reinterpret_cast<DTBTSK_DEVICE*>(at));
      for (SVC_LIST_ITEM* at = copy_->destinationDevices.list.first; at != nullptr; at = at->next)
        ReleaseHandle(reinterpret_cast<DTBTSK_DEVICE*>(at));
    }
    dcs_standin::Uninstall(instance_);
    CopyRunnerTest::TearDown();
  }

  static void ReleaseHandle(DTBTSK_DEVICE* device) {
    if (device->deviceHandle != 0)
      SUP_IGNORE_STATUS(EntDcsReleaseDeviceEx(device->deviceHandle, 1));
    // A zero handle marks the drive as released, so a second call does nothing.
    device->deviceHandle = 0;
  }

  void Can(uint32_t request, const dcs_standin::Canned& answer) {
    std::lock_guard<std::mutex> hold(dcs_.lock);
    dcs_.script[request].push_back(answer);
  }

  size_t CopyRequests() {
    std::lock_guard<std::mutex> hold(dcs_.lock);
    size_t count = 0;
    for (const dcs_standin::Received& received : dcs_.log)
      if (received.id == DCS_REQUEST_COPY) ++count;
    return count;
  }

  // Waits on the runner's own change signal, in bounded steps, until the test holds.
  template <typename Holds>
  bool WaitUntil(Holds holds) {
    const auto deadline = std::chrono::steady_clock::now() + task_fixture::kBound;
    bool held = false;
    {
      const PrvTaskGuard lock(task_);
      // The condition is tested once before any waiting, so one that already holds costs no time,
      // and always with the task locked. Conditions must therefore read the task directly instead
      // of going through Locked.
      held = holds();
      while (!held && std::chrono::steady_clock::now() < deadline) {
        PrvMNTWaitForChangeLocked(task_, task_fixture::kWaitStepMs);
        held = holds();
      }
    }
    return held;
  }

  // To be called with the task locked, as WaitUntil does. A pair holds a stream of the task from
  // its start to its end, so zero streams means that the results of the started pairs are in.
  bool NoPairRuns() {
    uint32_t streams = 0;
    SUP_IGNORE_STATUS(DtbClsGetNumberOfLockedTaskStreams(task_, &streams));
    return streams == 0;
  }

  // Plays the device controller's part in ending a copy: the status goes into words[14], byte 212
  // of the record, and 0 ends the pair as a success.
  uint32_t End(DTBTSK_DEVICE* source, uint32_t status) {
    DTBTSK_SIG end{};
    end.code = DTB_SIGNAL_COPY_END;
    end.streamId = source->head.item.tag;
    end.words[14] = status;
    return Locked([&] { return PrvCatch_CpyDeviceEnd(task_, &end); });
  }

  dcs_standin::State dcs_;
  SVC_HANDLE instance_ = 0;
  DTBTSK_DEVICE* secondSource_ = nullptr;
  DTBTSK_DEVICE* secondTarget_ = nullptr;
};

TEST_F(CopyPairTest, TwoPairsAskForTheirCopiesBeforeEitherEnds) {
  for (int i = 0; i < 2; ++i) Can(DCS_REQUEST_COPY, dcs_standin::Canned{SVC_OK, {}, 0, false});
  ASSERT_EQ(Locked([&] { return LclStartDevice(copy_.get(), sourceDrive_, destinationDrive_); }),
            SVC_OK);
  ASSERT_EQ(Locked([&] { return LclStartDevice(copy_.get(), secondSource_, secondTarget_); }),
            SVC_OK);
  // Neither pair has been sent its end yet, so seeing both requests proves that the second copy
  // does not wait for the first.
  ASSERT_TRUE(WaitUntil([&] { return CopyRequests() == 2; }));
  uint32_t streams = 0;
  SUP_IGNORE_STATUS(Locked([&] { return DtbClsGetNumberOfLockedTaskStreams(task_, &streams); }));
  EXPECT_EQ(streams, 2u) << "both pairs wait for their ends";
  EXPECT_EQ(End(sourceDrive_, 0), SVC_OK);
  // The end carries a failure for the second pair only. Its medium's 7,000 bytes must be counted
  // as failed while the first pair still counts as completed.
  EXPECT_EQ(End(secondSource_, 4039), SVC_OK);
  ASSERT_TRUE(WaitUntil([&] { return NoPairRuns(); }));
  const DTB_TASK_FIGURES figures = Figures();
  EXPECT_EQ(figures.completedCount, 1u);
  EXPECT_EQ(figures.failedCount, 1u);
  EXPECT_EQ(figures.failedBytes, 7000u);
  // Each copy request names its pair's target drive.
  std::lock_guard<std::mutex> hold(dcs_.lock);
  std::vector<std::vector<uint8_t>> packets;
  for (const dcs_standin::Received& received : dcs_.log)
    if (received.id == DCS_REQUEST_COPY) packets.push_back(received.packet);
  ASSERT_EQ(packets.size(), 2u);
  for (const DTBTSK_DEVICE* target : {destinationDrive_, secondTarget_}) {
    uint8_t id[16];
    DtbPutObjectId(id, target->head.item.tag);
    uint32_t naming = 0;
    // The target's id is searched for as 16 raw bytes anywhere in the packet. Exactly one hit per
    // target shows that the pairs did not swap or share their target drives.
    for (const auto& packet : packets)
      if (std::search(packet.begin(), packet.end(), id, id + 16) != packet.end()) ++naming;
    EXPECT_EQ(naming, 1u) << target->head.name;
  }
}

TEST_F(CopyPairTest, ARefusedCopyEndsItsPairWithTheRefusal) {
  Can(DCS_REQUEST_COPY, dcs_standin::Canned{4000, {}, 0, false});
  ASSERT_EQ(Locked([&] { return LclStartDevice(copy_.get(), sourceDrive_, destinationDrive_); }),
            SVC_OK);
  ASSERT_TRUE(WaitUntil([&] { return NoPairRuns(); }));
  EXPECT_EQ(sourceMedium_->failureStatus, 4000u);
  EXPECT_EQ(Figures().failedCount, 1u);
  EXPECT_EQ(Figures().failedBytes, 5000u);
}

TEST_F(CopyPairTest, ACancelEndsEveryPairAndLeavesTheRestNotAttempted) {
  Can(DCS_REQUEST_COPY, dcs_standin::Canned{SVC_OK, {}, 0, false});
  ASSERT_EQ(Locked([&] { return LclStartDevice(copy_.get(), sourceDrive_, destinationDrive_); }),
            SVC_OK);
  ASSERT_TRUE(WaitUntil([&] { return CopyRequests() == 1; }));
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  // The stop comes in as a client's control request, the way a user's would, while one pair is
  // waiting for an end that will not come.
  ASSERT_EQ(Control(ClientRequest(client_), job_, DTB_CONTROL_STOP, variants), SVC_OK);
  SUP_IGNORE_STATUS(Locked([&] {
    // The wait comes first, so that the running pair has counted its medium as failed before the
    // leftovers are collected. The first medium then counts as failed and the second, 7,000 bytes,
    // as not attempted.
    LclWaitForAllDevices(copy_.get());
    LclSignalAllMediaNotAttempted(copy_.get());
    return uint32_t{SVC_OK};
  }));
  EXPECT_EQ(sourceMedium_->failureStatus, uint32_t{SVC_STOP_REQUESTED});
  const DTB_TASK_FIGURES figures = Figures();
  EXPECT_EQ(figures.failedCount, 1u);
  EXPECT_EQ(figures.notAttemptedCount, 1u);
  EXPECT_EQ(figures.notAttemptedBytes, 7000u);
  // The drives of the second pair are included although that pair was never started: a stop cuts
  // off each drive of the task that has a handle.
  for (DTBTSK_DEVICE* device : {sourceDrive_, destinationDrive_, secondSource_, secondTarget_})
    EXPECT_NE(device->state & DTB_DEV_CONNECTION_DEAD, 0u) << device->head.name;
}

TEST_F(CopyPairTest, ADriveWhoseConnectionDiesEndsItsPairWith51) {
  Can(DCS_REQUEST_COPY, dcs_standin::Canned{SVC_OK, {}, 0, false});
  ASSERT_EQ(Locked([&] { return LclStartDevice(copy_.get(), sourceDrive_, destinationDrive_); }),
            SVC_OK);
  ASSERT_TRUE(WaitUntil([&] { return CopyRequests() == 1; }));
  ASSERT_EQ(EntDcsMarkConnectionDead(sourceDrive_->deviceHandle), SVC_OK);
  // Wakes the waiting pair so that it looks at its drive again; it is then expected to find the
  // dead connection and end with 51, without an end signal.
  PrvMNTSignalChange();
  ASSERT_TRUE(WaitUntil([&] { return NoPairRuns(); }));
  EXPECT_EQ(sourceMedium_->failureStatus, 51u);
  EXPECT_NE(sourceDrive_->state & DTB_DEV_DROPPED, 0u);
  EXPECT_EQ(Figures().failedCount, 1u);
  bool logged = false;
  // The log must hold a line of this kind that carries 51 and names the drive. The name is
  // accepted in either text field, so the test does not depend on the wording around it.
  for (const auto& line : joblog_records::Lines(HiveBytes(job_, task_->logNumber)))
    if ((line.type & 0xFF000000) == 0x2000000 && line.value == 51 &&
        (line.first == "Source" || line.second == "Source"))
      logged = true;
  EXPECT_TRUE(logged);
  // A later copied object of the dropped drive is refused with the drop.
  DTBTSK_SIG signal = CopiedObject(object_, 10);
  EXPECT_EQ(Locked([&] { return PrvCatch_CpyCompletedObject(task_, &signal); }), 51u);
}

// The target refuses a record in the middle of the copy: the device controller has reported
// the objects before it and ends the copy with the refusal. The pair ends with it, its medium
// failed; an object still reported for that copy afterwards is refused and recorded nowhere.
TEST_F(CopyPairTest, ATargetRefusingARecordEndsThePairAndNoLaterObjectIsRecorded) {
  constexpr uint32_t kRefused = 4105;
  Can(DCS_REQUEST_COPY, dcs_standin::Canned{SVC_OK, {}, 0, false});
  ASSERT_EQ(Locked([&] { return LclStartDevice(copy_.get(), sourceDrive_, destinationDrive_); }),
            SVC_OK);
  ASSERT_TRUE(WaitUntil([&] { return CopyRequests() == 1; }));
  std::vector<SVC_GUID> objects = {object_};
  for (const char* name : {"second.txt", "third.txt"})
    objects.push_back(Add(root_, bvr_fixture::kFile, name));
  // Two objects of 100 bytes are accepted before the refusal. They keep their image records and
  // counts at the end, as a failed medium does not take back what was already copied.
  for (size_t i = 0; i < 2; ++i) {
    DTBTSK_SIG copied = CopiedObject(objects[i], 100);
    ASSERT_EQ(Locked([&] { return PrvCatch_CpyCompletedObject(task_, &copied); }), SVC_OK) << i;
  }
  EXPECT_EQ(End(sourceDrive_, kRefused), SVC_OK);
  // The end has been signalled, but the pair may not have counted its result yet. An object must
  // be refused in this gap as well as after it, so the test sends it twice.
  DTBTSK_SIG late = CopiedObject(objects[2], 100);
  EXPECT_NE(Locked([&] { return PrvCatch_CpyCompletedObject(task_, &late); }), SVC_OK)
      << "between the end and the pair's result";
  ASSERT_TRUE(WaitUntil([&] { return NoPairRuns(); }));
  EXPECT_EQ(sourceMedium_->failureStatus, kRefused);
  EXPECT_EQ(Figures().failedCount, 1u);
  // The failure counts the selected 5,000 bytes, not the 4,800 left after the two copied objects,
  // while the medium's own counts still show 2 objects and 200 bytes.
  EXPECT_EQ(Figures().failedBytes, 5000u);
  late = CopiedObject(objects[2], 100);
  EXPECT_NE(Locked([&] { return PrvCatch_CpyCompletedObject(task_, &late); }), SVC_OK)
      << "after the pair ended";
  EXPECT_EQ(ImageOf(objects[2]).flags, 0u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(ImageOf(objects[i]).flags, 0x10000000u) << i;
  EXPECT_EQ(sourceMedium_->counts.count[1], 2u);
  EXPECT_EQ(sourceMedium_->counts.bytes[1], 200u);
  EXPECT_EQ(copy_->figures[0].objects, 2u);
}

// ---- A whole run ----

TEST_F(CopyRunnerTest, ACopyJobWhoseOptionsNameNoDriveEndsWithNoDevice) {
  const SVC_GUID job = Add(home_, CNT_JOB_COPY, "Copy set 1");
  std::vector<uint8_t> options(DTB_CPY_OPTIONS_BYTES);
  Put32(options.data(), 0x8002);
  // The block at 784 names the job itself and the drive blocks stay zero, so the options are long
  // enough and readable but yield no drive.
  DtbPutObjectId(options.data() + 784, job);
  ASSERT_EQ(Put(engine_, job, DTB_CPY_OPTIONS, options), SVC_OK);
  ASSERT_EQ(RunAsClient(job), SVC_OK);
  // The run ends on its own thread; its task goes when it has.
  const auto deadline = std::chrono::steady_clock::now() + task_fixture::kBound;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // Two conditions, because the stored state and the task go at different moments. Waiting for
    // both makes sure the run's thread is done with the job before the completion is read and the
    // fixture is taken down.
    ended = Read(job).otherInfo[DTB_JOB_INFO_STATE] == DTB_TASK_ENDED &&
            PrvFindTaskEx(nullptr, 0, &job, nullptr) != SVC_OK;
    if (!ended) std::this_thread::yield();
  }
  ASSERT_TRUE(ended);
  // The run was started successfully, so the missing drive shows up in the job's stored
  // completion, 1040, and not in the answer to the client.
  EXPECT_EQ(Read(job).otherInfo[DTB_JOB_INFO_COMPLETION], 1040u);
}

}  // namespace
