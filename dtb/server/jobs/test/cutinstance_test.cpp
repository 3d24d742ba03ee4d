// Tests of instances cut by a media change: the chain each media change records on the ended
// medium's entry, and positions carried along it onto the medium where they really lie.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bvr_fixture.h"
#include "dbsxcut_int.h"
#include "dbsxins_int.h"
#include "dbsxsess_int.h"
#include "dcs/stream.h"
#include "store_fixture.h"
#include "sup/taglist.h"

namespace {

using store_fixture::Put32;
using store_fixture::Same;

SVC_GUID Medium(uint32_t n) {
  return SVC_GUID{{0x1002, 7, n, 100 + n}};
}

class MediaChainTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcInitializeTaggedList(0, DTB_TSK_MEDIA_BYTES, &media_), SVC_OK);
    mount_.mediaList = &media_;
    for (uint32_t n = 1; n <= 3; ++n) {
      void* item = nullptr;
      const SVC_GUID id = Medium(n);
      ASSERT_EQ(SvcAddTaggedItemToList(&media_, &id, &item), SVC_OK);
    }
  }
  void TearDown() override {
    SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(&media_));
    StoreTest::TearDown();
  }

  DTBTSK_MEDIA* Entry(uint32_t n) {
    void* item = nullptr;
    const SVC_GUID id = Medium(n);
    EXPECT_EQ(SvcFindTaggedItemInList(&media_, &id, &item), SVC_OK);
    return static_cast<DTBTSK_MEDIA*>(item);
  }

  // What the media list answers for a medium it does not hold.
  uint32_t Unlisted() {
    void* item = nullptr;
    const SVC_GUID id = Medium(8);
    const uint32_t status = SvcFindTaggedItemInList(&media_, &id, &item);
    EXPECT_NE(status, SVC_OK);
    return status;
  }

  // Medium `from` ended at `end`; the data went on at `continuation` on medium `to`.
  uint32_t Cut(uint32_t from, uint64_t end, uint32_t to, uint64_t continuation,
               uint32_t code = DTB_STATUS_MEDIA_ENDED) {
    DTBTSK_SIG signal{};
    signal.code = DTB_SIG_UPDATE_POSITIONS;
    signal.currentObjectId = Medium(from);
    signal.signalObjectId2 = to != 0 ? Medium(to) : SVC_GUID{};
    signal.words[0] = static_cast<uint32_t>(continuation);
    signal.words[1] = static_cast<uint32_t>(continuation >> 32);
    signal.words[2] = static_cast<uint32_t>(end);
    signal.words[3] = static_cast<uint32_t>(end >> 32);
    DTB_MEDIA_CUT cut{};
    PrvGetMediaCut(signal, &cut);
    return PrvEOMMarkMediaCut(&mount_, cut, code);
  }

  SVC_TAGGED_LIST media_{};
  DTBMNT_CTX mount_{};
};

TEST_F(MediaChainTest, ACutIsRecordedOnTheEndedMedium) {
  ASSERT_EQ(Cut(1, 1000, 2, 10), SVC_OK);
  const DTBTSK_MEDIA* entry = Entry(1);
  EXPECT_TRUE(DtbSameObjectId(entry->nextMedium, Medium(2)));
  EXPECT_EQ(entry->offset, 990u);
  EXPECT_EQ(entry->failurePosition, 1000u);
  EXPECT_EQ(entry->failureStatus, uint32_t{DTB_STATUS_MEDIA_ENDED});
  // The lookup of a medium the task does not list is the answer, and nothing changes.
  EXPECT_EQ(Cut(9, 50, 2, 10), Unlisted());
  EXPECT_EQ(Entry(2)->failurePosition, 0u);
}

TEST_F(MediaChainTest, PositionsBeyondAnEndMoveOnAsManyChangesAsTheyLieBeyond) {
  ASSERT_EQ(Cut(1, 1000, 2, 10), SVC_OK);
  ASSERT_EQ(Cut(2, 800, 3, 10), SVC_OK);
  const struct {
    uint64_t start, end;
    uint32_t medium;
    uint64_t wantStart, wantEnd;
    uint32_t wantMedium;
  } cases[] = {
      {999, 1200, 1, 999, 1200, 1},    // before the end: stays
      {1000, 1200, 1, 1000, 1200, 1},  // exactly at the end: stays
      {1001, 1200, 1, 11, 210, 2},     // beyond: onto the second medium
      {1500, 0, 1, 510, 0, 2},         // an end of 0 stays 0
      {1795, 1900, 1, 15, 120, 3},     // beyond both ends: onto the third
      {900, 950, 2, 110, 160, 3},
      {500, 600, 3, 500, 600, 3},  // the last medium has no end recorded
  };
  for (const auto& c : cases) {
    uint64_t start = c.start;
    uint64_t end = c.end;
    SVC_GUID medium = Medium(c.medium);
    ASSERT_EQ(PrvEOMCorrectSpannedObject(&mount_, &start, &end, &medium), SVC_OK) << c.start;
    EXPECT_EQ(start, c.wantStart) << c.start;
    EXPECT_EQ(end, c.wantEnd) << c.start;
    EXPECT_TRUE(DtbSameObjectId(medium, Medium(c.wantMedium))) << c.start;
  }
}

TEST_F(MediaChainTest, AChainEndsAtAnEntryNamingItselfAndALoopIsRefused) {
  // A device error, or an update without spanning, names the medium itself as next.
  ASSERT_EQ(Cut(1, 1000, 1, 1000), SVC_OK);
  uint64_t start = 5000;
  uint64_t end = 6000;
  SVC_GUID medium = Medium(1);
  ASSERT_EQ(PrvEOMCorrectSpannedObject(&mount_, &start, &end, &medium), SVC_OK);
  EXPECT_EQ(start, 5000u);
  EXPECT_TRUE(DtbSameObjectId(medium, Medium(1)));

  // 1 -> 2 -> 1 with zero offsets would be followed for ever.
  ASSERT_EQ(Cut(1, 100, 2, 100), SVC_OK);
  ASSERT_EQ(Cut(2, 100, 1, 100), SVC_OK);
  start = 5000;
  end = 6000;
  medium = Medium(1);
  EXPECT_EQ(PrvEOMCorrectSpannedObject(&mount_, &start, &end, &medium), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(start, 5000u) << "nothing is written on failure";
  EXPECT_TRUE(DtbSameObjectId(medium, Medium(1)));

  // A chain leading to a medium the task does not list.
  ASSERT_EQ(Cut(3, 100, 0, 0), SVC_OK);
  Entry(3)->nextMedium = Medium(8);
  start = 500;
  medium = Medium(3);
  EXPECT_EQ(PrvEOMCorrectSpannedObject(&mount_, &start, &end, &medium), Unlisted());
}

// A backup on 64 MiB cartridges: objects completed on the first, then the device controller's
// media change (signal 50) or device error (51) as the signal dispatcher hands it over.
class CutInstanceTest : public bvr_fixture::BackupTest {
 protected:
  static constexpr uint64_t kEnd = 64ull << 20;

  void SetUp() override {
    BackupTest::SetUp();
    if (HasFatalFailure()) return;
    second_ = AddMedium("Tape 2");
    third_ = AddMedium("Tape 3");
    secondMedia_ = AddItem<DTBTSK_MEDIA>(&runner_->media, second_, "Tape 2");
    AddItem<DTBTSK_MEDIA>(&runner_->media, third_, "Tape 3");
  }

  SVC_GUID Completed(const char* name, uint64_t start, uint64_t end) {
    const SVC_GUID file = File(name, 100);
    EXPECT_EQ(Send(Complete(file, start, end, 100)), SVC_OK) << name;
    return file;
  }

  DTBTSK_SIG Change(uint32_t code, const SVC_GUID& ended, uint64_t end, const SVC_GUID& next,
                    uint64_t continuation, uint32_t status = 0) {
    DTBTSK_SIG signal{};
    signal.code = code;
    signal.streamId = device_->head.item.tag;  // the device, at 52
    signal.currentObjectId = ended;
    signal.signalObjectId2 = next;
    const uint64_t values[] = {continuation, end};
    for (int i = 0; i < 2; ++i) {
      signal.words[2 * i] = static_cast<uint32_t>(values[i]);
      signal.words[2 * i + 1] = static_cast<uint32_t>(values[i] >> 32);
    }
    signal.words[(212 - 156) / 4] = status;
    return signal;
  }
  uint32_t Signal(DTBTSK_SIG signal) {
    return Locked([&] {
      return signal.code == DTB_SIG_UPDATE_POSITIONS ? PrvCatch_LtfUpdatePositions(task_, &signal)
                                                     : PrvCatch_LtfDeviceError(task_, &signal);
    });
  }

  SVC_GUID second_{};
  SVC_GUID third_{};
  DTBTSK_MEDIA* secondMedia_ = nullptr;
};

TEST_F(CutInstanceTest, WithSpanningObjectsStartingBeyondTheEndMoveToTheNewMedium) {
  Put32(runner_->jobOptions, 0x10000);
  const SVC_GUID before = Completed("before", kEnd - 500, kEnd - 100);
  const SVC_GUID at = Completed("at", kEnd, kEnd + 50);
  const SVC_GUID beyond = Completed("beyond", kEnd + 200, kEnd + 300);
  const SVC_GUID oldInstance = Image(beyond).instanceId;
  device_->currentMedium = second_;
  ASSERT_EQ(Signal(Change(DTB_SIG_UPDATE_POSITIONS, medium_, kEnd, second_, 64)), SVC_OK);
  const struct {
    SVC_GUID object;
    SVC_GUID medium;
    uint64_t start;
  } cases[] = {
      {before, medium_, kEnd - 500},
      {at, medium_, kEnd},  // exactly at the end: on the old medium
      {beyond, second_, 264},
  };
  for (const auto& c : cases) {
    const DTB_IMAGE_RECORD record = Image(c.object);
    EXPECT_TRUE(Same(record.mediaId, c.medium)) << c.start;
    EXPECT_EQ(static_cast<uint64_t>(record.position.second) << 32 | record.position.first, c.start);
    EXPECT_EQ(record.flags & DTB_IMAGE_BACKED_UP, uint32_t{DTB_IMAGE_BACKED_UP});
  }
  EXPECT_FALSE(Same(Image(beyond).instanceId, oldInstance));
  // Moved, not counted again: the moved object counts on the medium it now lies on.
  EXPECT_EQ(OfTask(), (Figures{3, 3, 0, 300, 300, 0}));
  EXPECT_EQ(media_->counts.count[DTB_COUNT_COMPLETED], 2u);
  EXPECT_EQ(media_->counts.bytes[DTB_COUNT_COMPLETED], 200u);
  EXPECT_EQ(secondMedia_->counts.count[DTB_COUNT_COMPLETED], 1u);
  EXPECT_EQ(secondMedia_->counts.bytes[DTB_COUNT_COMPLETED], 100u);

  // A second change: an object reported on the first medium beyond both ends lands on the third.
  ASSERT_EQ(Signal(Change(DTB_SIG_UPDATE_POSITIONS, second_, kEnd, third_, 64)), SVC_OK);
  device_->currentMedium = third_;
  const SVC_GUID late = Completed("late", 2 * kEnd, 2 * kEnd + 10);
  const DTB_IMAGE_RECORD record = Image(late);
  EXPECT_TRUE(Same(record.mediaId, third_));
  EXPECT_EQ(record.position.first, uint32_t{2 * 64});
}

// The device's session holds as many media as it can, none of them the new one: the moved
// instance cannot be added. The walk ends with that failure and the object keeps its instance,
// medium, position and counts, the object after it is not moved either.
TEST_F(CutInstanceTest, AFailingAddKeepsTheOldInstance) {
  Put32(runner_->jobOptions, 0x10000);
  const SVC_GUID first = Completed("first", kEnd + 200, kEnd + 300);
  const SVC_GUID second = Completed("second", kEnd + 400, kEnd + 500);
  const DTB_IMAGE_RECORD before[] = {Image(first), Image(second)};
  // The seam: every free media slot of the session taken by a medium of its own.
  DTB_SESSION_ENTRY* entry = nullptr;
  DTB_SESSION_CONTEXT* session = nullptr;
  DTB_SESSION_PROPERTY_DATA kept{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    session = nullptr;
    ASSERT_EQ(PrvGetSession(0, device_->mediaSession, &session), SVC_OK);
    ASSERT_EQ(LclFindSessionByObjectId(&session->sessionId, &entry), SVC_OK);
    SUP_IGNORE_STATUS(PrvPutSession(device_->mediaSession, session));
    kept = entry->property;
    for (uint32_t i = 0; i < DTB_SESSION_MEDIA; ++i)
      if (EntCheckObjectId(&entry->property.media[i]) != SVC_OK)
        entry->property.media[i] = SVC_GUID{{0x1002, 0x77, 0, 1000 + i}};
  }
  device_->currentMedium = second_;
  const uint32_t status = Signal(Change(DTB_SIG_UPDATE_POSITIONS, medium_, kEnd, second_, 64));
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    std::memcpy(entry->property.media, kept.media, sizeof kept.media);
  }
  EXPECT_EQ(status, uint32_t{DTB_STATUS_SESSION_MEDIA_FULL});
  for (int i = 0; i < 2; ++i) {
    const DTB_IMAGE_RECORD after = Image(i == 0 ? first : second);
    EXPECT_TRUE(Same(after.mediaId, medium_)) << i;
    EXPECT_TRUE(Same(after.instanceId, before[i].instanceId)) << i;
    EXPECT_EQ(after.position.first, before[i].position.first) << i;
    EXPECT_EQ(after.flags & DTB_IMAGE_BACKED_UP, uint32_t{DTB_IMAGE_BACKED_UP}) << i;
    // The old instance's entry is still in its record.
    uint8_t bytes[DTB_INSTANCE_RECORD_BYTES];
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsReadInstanceRecord(&engine_, PrvInstanceRecord(after.instanceId), bytes),
                SVC_OK);
    }
    DTB_INSTANCE_ENTRY entry{};
    PrvGetInstanceEntry(bytes, PrvInstanceEntryIndex(after.instanceId), &entry);
    EXPECT_TRUE(Same(entry.objectId, after.objectId)) << i;
    EXPECT_EQ(entry.position, kEnd + 200 * (i + 1)) << i;
  }
  EXPECT_EQ(OfTask(), (Figures{2, 2, 0, 200, 200, 0}));
  EXPECT_EQ(media_->counts.count[DTB_COUNT_COMPLETED], 2u);
  EXPECT_EQ(secondMedia_->counts.count[DTB_COUNT_COMPLETED], 0u);
  // With room in the session again the same change moves both.
  ASSERT_EQ(Signal(Change(DTB_SIG_UPDATE_POSITIONS, medium_, kEnd, second_, 64)), SVC_OK);
  EXPECT_TRUE(Same(Image(first).mediaId, second_));
  EXPECT_TRUE(Same(Image(second).mediaId, second_));
  EXPECT_EQ(secondMedia_->counts.count[DTB_COUNT_COMPLETED], 2u);
}

TEST_F(CutInstanceTest, WithoutSpanningObjectsEndingBeyondTheEndAreTakenBack) {
  const SVC_GUID inside = Completed("inside", 100, kEnd);
  const SVC_GUID beyond = Completed("beyond", kEnd - 10, kEnd + 1);
  const struct {
    uint32_t code;
    uint32_t status;  // the device error's
    uint32_t expected;
  } cases[] = {{DTB_SIG_UPDATE_POSITIONS, 0, DTB_STATUS_MEDIA_ENDED}};
  for (const auto& c : cases) {
    ASSERT_EQ(Signal(Change(c.code, medium_, kEnd, medium_, kEnd, c.status)), SVC_OK);
    EXPECT_EQ(Image(beyond).backupStatus, c.expected);
    EXPECT_EQ(Image(beyond).flags & DTB_IMAGE_BACKED_UP, 0u);
    EXPECT_EQ(Image(inside).flags & DTB_IMAGE_BACKED_UP, uint32_t{DTB_IMAGE_BACKED_UP});
  }
  EXPECT_EQ(OfTask(), (Figures{2, 1, 1, 200, 100, 100}));
  EXPECT_EQ(OfHost(), OfTask());
  EXPECT_EQ(media_->counts.count[DTB_COUNT_COMPLETED], 1u);
  // Taken back once: the same signal again finds nothing more to take.
  ASSERT_EQ(Signal(Change(DTB_SIG_UPDATE_POSITIONS, medium_, kEnd, medium_, kEnd)), SVC_OK);
  EXPECT_EQ(OfTask(), (Figures{2, 1, 1, 200, 100, 100}));
}

TEST_F(CutInstanceTest, ADeviceErrorTakesBackWithItsStatusButNotDuringTheAutomaticVerify) {
  const SVC_GUID beyond = Completed("beyond", 500, 2000);
  runner_->autoVerifyPhase = 1;
  ASSERT_EQ(Signal(Change(DTB_SIG_DEVICE_ERROR, medium_, 1000, SVC_GUID{}, 0, 4321)), SVC_OK);
  EXPECT_EQ(Image(beyond).backupStatus, 0u);
  runner_->autoVerifyPhase = 0;
  ASSERT_EQ(Signal(Change(DTB_SIG_DEVICE_ERROR, medium_, 1000, SVC_GUID{}, 0, 4321)), SVC_OK);
  EXPECT_EQ(Image(beyond).backupStatus, 4321u);
  EXPECT_EQ(OfTask(), (Figures{1, 0, 1, 100, 0, 100}));
}

// Where a drive dropped the frames it could not write, it names the frame position (the
// first block not written, the kind in the top byte) as the objects' ends are given: an object
// that ends inside that block or later is taken back, one that ends where it begins is whole.
TEST_F(CutInstanceTest, ADeviceErrorAtAFramePositionTakesBackTheObjectsEndingFromItsBlockOn) {
  const auto frame = [](uint64_t block, uint64_t offset) {
    return block | (offset | uint64_t{DCS_POSITION_FRAME} << 24) << 32;
  };
  const SVC_GUID before = Completed("before", frame(1, 0), frame(2, 4000));
  const SVC_GUID atTheBlock = Completed("at the block", frame(2, 4000), frame(3, 0));
  const SVC_GUID into = Completed("into the block", frame(3, 0), frame(3, 100));
  const SVC_GUID later = Completed("later", frame(3, 100), frame(9, 0));
  constexpr uint32_t kWriteProtected = 4039;
  ASSERT_EQ(Signal(Change(DTB_SIG_DEVICE_ERROR, medium_, frame(3, 0), SVC_GUID{}, 0,
                          kWriteProtected)),
            SVC_OK);
  for (const SVC_GUID& whole : {before, atTheBlock}) {
    EXPECT_EQ(Image(whole).backupStatus, 0u);
    EXPECT_EQ(Image(whole).flags & DTB_IMAGE_BACKED_UP, uint32_t{DTB_IMAGE_BACKED_UP});
  }
  for (const SVC_GUID& cut : {into, later}) {
    EXPECT_EQ(Image(cut).backupStatus, kWriteProtected);
    EXPECT_EQ(Image(cut).flags & DTB_IMAGE_BACKED_UP, 0u);
  }
  EXPECT_EQ(media_->counts.count[DTB_COUNT_COMPLETED], 2u);
  // An object the data stream reports complete after the error, its end behind where the
  // medium's data stops, counts failed too, spanning or not: its data went on nowhere.
  for (const uint32_t options : {0u, 0x10000u}) {
    SCOPED_TRACE(options);
    Put32(runner_->jobOptions, options);
    const std::string name = "reported late " + std::to_string(options);
    const SVC_GUID late = Completed(name.c_str(), frame(3, 100), frame(4, 0));
    EXPECT_EQ(Image(late).backupStatus, kWriteProtected);
    EXPECT_EQ(Image(late).flags & DTB_IMAGE_BACKED_UP, 0u);
  }
  EXPECT_EQ(media_->counts.count[DTB_COUNT_COMPLETED], 2u);
}

TEST_F(CutInstanceTest, AnUnknownDeviceOrMediumChangesNothing) {
  const SVC_GUID beyond = Completed("beyond", 500, 2000);
  DTBTSK_SIG unknownDevice = Change(DTB_SIG_UPDATE_POSITIONS, medium_, 1000, medium_, 1000);
  unknownDevice.streamId = SVC_GUID{{0x1002, 9, 9, 9}};
  EXPECT_NE(Signal(unknownDevice), SVC_OK);
  const SVC_GUID stranger = AddMedium("Stranger");
  EXPECT_NE(Signal(Change(DTB_SIG_UPDATE_POSITIONS, stranger, 1000, stranger, 1000)), SVC_OK);
  EXPECT_EQ(Image(beyond).backupStatus, 0u);
  EXPECT_EQ(media_->failurePosition, 0u);
}

}  // namespace
