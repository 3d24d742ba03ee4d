// Media format, erase, load, eject and retension of a drive and the FORMAT request, against a
// drive and formatter of the test's own, a medium in memory and the catalog service of this
// process.
#include "dcs/status.h"
#include "dcsxmed_int.h"
#include "media_fixture.h"

namespace {

using namespace media_fixture;

// The status the test's formatter or drive answers when told to fail; the call under test must
// return the same number.
constexpr uint32_t kFormatFault = 4039;

// A test puts blocks on the medium in memory, locks it so that the device mounts it, and formats
// it with a wished record. The outcome is then read from four sides: the record, which the format
// fills in, the formatter's and drive's counters, the signals sent, and the catalog through view_.
class MediaFormatTest : public MediaTest {
 protected:
  // A wished record: the formats, a name and a media set id.
  static DCSMED Wish(const char* name, uint32_t logical = 255, uint32_t physical = 255) {
    // All that is not wished stays zero, so an object id, media id or format time found in the
    // record later was put there by the format. The name must fit its field with the closing zero.
    DCSMED record{};
    record.logicalFormat = logical;
    record.physicalFormat = physical;
    std::strcpy(record.name, name);
    record.mediaSetGuid = SVC_GUID{{0x2000, 1, 2, 3}};
    return record;
  }

  // Looks below folder_ alone; SVC_NOT_FOUND is how the tests see that a failed format left no
  // object there.
  uint32_t FindInFolder(const char* name, SVC_GUID* id) {
    return EntFindObject(view_, &folder_, name, 0, id);
  }

  // The block comes before the lock, because the lock mounts what is on the medium at that moment.
  void LockBlank() {
    SetBlocks({{DCS_MEDIA_STATUS_BLANK, {}}});
    ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  }
};

TEST_F(MediaFormatTest, ABlankMediumWithoutFolderIsRefusedAndNothingIsMade) {
  // No block at all, unlike LockBlank, whose medium answers the blank status on its one block.
  SetBlocks({});
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  DCSMED record = Wish("Nowhere");
  EXPECT_EQ(DcsClsFormatMedia(device_, 0, nullptr, &record), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(Sent(DTB_REQUEST_ADD_OBJECT).empty());
  EXPECT_EQ(Formatter().writes, 0u);
  // The refusal comes before the catalog is asked about overwriting, so neither the catalog nor
  // the medium has seen anything of this format.
  EXPECT_EQ(Signals().checkOverwrites, 0u);
  const std::vector<Signal> signals = SentSignals();
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals.back().kind, SignalKind::kInvalid);
  EXPECT_EQ(signals.back().status, SVC_BAD_ARGUMENT);
}

TEST_F(MediaFormatTest, ANewMediumGetsAnObjectInTheFolderAndItsIdOnTheMedium) {
  SetBlocks({{0, std::vector<uint8_t>(kHeaderBytes, 0x11)}});  // foreign: new to us
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  DCSMED record = Wish("Monday");
  ASSERT_EQ(DcsClsFormatMedia(device_, 0, &folder_, &record), SVC_OK);
  SVC_GUID made{};
  ASSERT_EQ(FindInFolder("Monday", &made), SVC_OK);
  EXPECT_TRUE(SameId(record.mediaObjectId, made));
  EXPECT_EQ(Text(record.name, sizeof record.name), "Monday");
  // Wish left the time and the media id zero, so values other than zero were made by the format,
  // while the set id comes back as wished.
  EXPECT_NE(record.formatTime, 0u);
  EXPECT_FALSE(SameId(record.mediaGuid, SVC_GUID{}));
  EXPECT_TRUE(SameId(record.mediaSetGuid, SVC_GUID{{0x2000, 1, 2, 3}}));
  // The catalog finds the medium by the id the header carries.
  SVC_GUID mapped{};
  ASSERT_EQ(EntMapMediaUniqueId(view_, &record.mediaGuid, &mapped), SVC_OK);
  EXPECT_TRUE(SameId(mapped, made));
  EXPECT_TRUE(SameId(Drive().setGuid, record.mediaGuid)) << "the drive is told the id";
  EXPECT_EQ(Signals().formats, 1u);
  EXPECT_EQ(Signals().checkOverwrites, 1u);
  EXPECT_EQ(device_->mediaMounted, 1u) << "mounted again after the format";
  const std::vector<Signal> signals = SentSignals();
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals.back().kind, SignalKind::kObject);
  EXPECT_TRUE(SameId(signals.back().media, made));
  // Equal counts mean that each open of the medium, those of the mounts as well as of the format,
  // has been closed.
  EXPECT_EQ(TheMedium().opens, TheMedium().closes);
}

TEST_F(MediaFormatTest, AKnownMediumIsRenamedAndKeepsItsFormatTimeAndUniqueId) {
  // The same id goes into the catalog and into the header on the medium; that match is what makes
  // the medium a known one.
  const SVC_GUID unique{{0x1001, 21, 22, 23}};
  constexpr uint32_t kFormatTime = 1700000000;
  const SVC_GUID object = KnownMedium("Old name", unique, kFormatTime);
  SetBlocks({{0, Header(unique, "Old name")}});
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  DCSMED record = Wish("New name");
  ASSERT_EQ(DcsClsFormatMedia(device_, 0, &folder_, &record), SVC_OK);
  EXPECT_TRUE(SameId(record.mediaObjectId, object));
  // The wished record held 0 here, so the old time can only have come from what was known of the
  // medium.
  EXPECT_EQ(record.formatTime, kFormatTime);
  EXPECT_TRUE(SameId(record.mediaGuid, unique));
  uint32_t status = 0;
  const DTBOBJECT renamed = CatalogObject(object, &status);
  ASSERT_EQ(status, SVC_OK);
  EXPECT_EQ(Text(renamed.name, sizeof renamed.name), "New name");
  // The new name went to the existing object; no second one was added for the same medium.
  EXPECT_TRUE(Sent(DTB_REQUEST_ADD_OBJECT).empty());
}

TEST_F(MediaFormatTest, AKnownMediumMovesIntoTheFolderOnlyWhenAsked) {
  const SVC_GUID other = Add(home_, kMediaContainer, "Other pool");
  const struct {
    uint32_t flags;
    bool moved;
  } cases[] = {{0, false}, {DCS_FORMAT_MOVE_KNOWN, true}};
  uint32_t n = 0;
  for (const auto& one : cases) {
    // The id takes n before the next line raises it: the rounds use 32 with \"Pool medium 0\" and
    // 33 with \"Pool medium 1\". The second round therefore cannot meet the object of the first.
    const SVC_GUID unique{{0x1001, 30, 31, 32 + n}};
    const std::string name = "Pool medium " + std::to_string(n++);
    const SVC_GUID object = KnownMedium(name.c_str(), unique);
    SetBlocks({{0, Header(unique, name)}});
    // Unlocking first makes the lock mount the new blocks instead of keeping the last round's
    // medium. In the first round nothing is locked yet, and the unlock answers SVC_OK all the
    // same.
    ASSERT_EQ(DcsClsUnlockMedia(device_), SVC_OK);
    ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
    DCSMED record = Wish(name.c_str());
    ASSERT_EQ(DcsClsFormatMedia(device_, one.flags, &other, &record), SVC_OK);
    uint32_t status = 0;
    const DTBOBJECT after = CatalogObject(object, &status);
    ASSERT_EQ(status, SVC_OK);
    // Compares two truth values, so the round without the flag also proves that the medium stayed
    // out of the other pool.
    EXPECT_EQ(SameId(after.parentObjectId, other), one.moved) << one.flags;
  }
}

// 255 asks for the default, and each format is settled on its own: 4 with 255 keeps the 4 and gets
// 2. In these cases the write open has 0x80003 where the physical format ends up as 2, and plain 3
// where it is 1.
TEST_F(MediaFormatTest, DefaultFormatsBecomeFourAndTwo) {
  const struct {
    uint32_t logical;
    uint32_t physical;
    uint32_t wantLogical;
    uint32_t wantPhysical;
    uint32_t openFlags;
  } cases[] = {{255, 255, 4, 2, 0x80003}, {4, 1, 4, 1, 3}, {4, 255, 4, 2, 0x80003}};
  uint32_t n = 0;
  for (const auto& one : cases) {
    SCOPED_TRACE(n);
    // The formatter and medium start afresh, so the last formats and the single write open checked
    // below belong to this round alone.
    ResetFormatter();
    ResetMedium();
    SetBlocks({{DCS_MEDIA_STATUS_BLANK, {}}});
    ASSERT_EQ(DcsClsUnlockMedia(device_), SVC_OK);
    ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
    const std::string name = "Formats " + std::to_string(n++);
    DCSMED record = Wish(name.c_str(), one.logical, one.physical);
    ASSERT_EQ(DcsClsFormatMedia(device_, 0, &folder_, &record), SVC_OK);
    EXPECT_EQ(Formatter().lastLogical, one.wantLogical);
    EXPECT_EQ(Formatter().lastPhysical, one.wantPhysical);
    EXPECT_EQ(WriteOpens(), std::vector<uint32_t>{one.openFlags});
  }
}

// The wished logical format 1 has no formatter here. The call must fail with its own status, leave
// no object in the folder and close what it opened.
TEST_F(MediaFormatTest, AFormatWithoutItsFormatterChangesNothing) {
  LockBlank();
  DCSMED record = Wish("Format one", 1);
  EXPECT_EQ(DcsClsFormatMedia(device_, 0, &folder_, &record), DCS_STATUS_NO_FORMATTER);
  SVC_GUID made{};
  EXPECT_EQ(FindInFolder("Format one", &made), SVC_NOT_FOUND) << "the object made is deleted";
  EXPECT_EQ(TheMedium().opens, TheMedium().closes);
}

TEST_F(MediaFormatTest, AFailingFormatterDeletesTheObjectTheFormatMade) {
  LockBlank();
  Formatter().writeStatus = kFormatFault;
  DCSMED record = Wish("Doomed");
  EXPECT_EQ(DcsClsFormatMedia(device_, 0, &folder_, &record), kFormatFault);
  // One add request shows that the object did exist for a while; the lookup that finds nothing
  // below therefore proves a deletion, not a format that stopped early.
  ASSERT_EQ(Sent(DTB_REQUEST_ADD_OBJECT).size(), 1u);
  SVC_GUID made{};
  EXPECT_EQ(FindInFolder("Doomed", &made), SVC_NOT_FOUND);
  // The medium had already been opened for writing when the formatter failed, so the balance of
  // opens and closes covers that path as well.
  EXPECT_EQ(WriteOpens().size(), 1u);
  EXPECT_EQ(TheMedium().opens, TheMedium().closes);
  const std::vector<Signal> signals = SentSignals();
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals.back().kind, SignalKind::kInvalid);
  EXPECT_EQ(signals.back().status, kFormatFault);
}

// The counterpart of the test before: undoing a failed format may delete only an object that this
// format added, and this one was in the catalog beforehand.
TEST_F(MediaFormatTest, AKnownMediumsObjectStaysWhenItsFormatFails) {
  const SVC_GUID unique{{0x1001, 41, 42, 43}};
  const SVC_GUID object = KnownMedium("Survivor", unique);
  SetBlocks({{0, Header(unique, "Survivor")}});
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  Formatter().writeStatus = kFormatFault;
  DCSMED record = Wish("Survivor");
  EXPECT_EQ(DcsClsFormatMedia(device_, 0, &folder_, &record), kFormatFault);
  uint32_t status = 0;
  // Only the status matters; the record it returns is dropped.
  CatalogObject(object, &status);
  EXPECT_EQ(status, SVC_OK);
}

TEST_F(MediaFormatTest, ARefusedOverwriteWritesNoHeader) {
  LockBlank();
  // The answer to the overwrite question is what stops the format. It must do so before the medium
  // is even opened for writing, not just before the header is written.
  Signals().checkOverwriteStatus = DTB_STATUS_NO_RIGHTS;
  DCSMED record = Wish("Refused");
  EXPECT_EQ(DcsClsFormatMedia(device_, 0, &folder_, &record), DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(Formatter().writes, 0u);
  EXPECT_TRUE(WriteOpens().empty());
  SVC_GUID made{};
  EXPECT_EQ(FindInFolder("Refused", &made), SVC_NOT_FOUND);
}

TEST_F(MediaFormatTest, AWriteProtectedMediumIsNotFormatted) {
  LockBlank();
  // Set after the lock, so the format has to look at the drive's present state and cannot go by
  // what the mount saw.
  Drive().protectedFlag = 1;
  DCSMED record = Wish("Protected");
  EXPECT_EQ(DcsClsFormatMedia(device_, 0, &folder_, &record), DCS_MEDIA_STATUS_WRITE_PROTECTED);
  EXPECT_TRUE(Sent(DTB_REQUEST_ADD_OBJECT).empty());
}

TEST_F(MediaFormatTest, TheRequestAnswersTheObjectAndWipesTheWishedSecrets) {
  LockBlank();
  // The body is the packet without its first 20 bytes, so body offset 0 is packet offset 20. The
  // media handle lies at 0, the folder id at 12 and, 16 bytes on, the record at 28, which is
  // packet offset 48.
  std::vector<uint8_t> body(DCS_FORMAT_REQUEST_BYTES - 20);
  bytes::PutU64(body.data(), media1_);
  PutId(body, 12, folder_);
  DCSMED wish = Wish("By request");
  std::strcpy(wish.keyText, "wished key");
  // Fills 64 bytes with a letter, so that any byte of the password left in the buffer would be
  // seen.
  std::memset(wish.password, 'w', 64);
  ASSERT_EQ(DcsClsPut_DCSMED(&wish, DCS_MEDIA_RECORD_BYTES, body.data() + 28), SVC_OK);
  const DcsReply reply = Send(holder_, DCS_REQUEST_FORMAT, body);
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.length, DCS_FORMAT_REPLY_BYTES);
  SVC_GUID made{};
  ASSERT_EQ(FindInFolder("By request", &made), SVC_OK);
  EXPECT_TRUE(SameId(DtbGetObjectId(reply.packet.data() + 20), made));
  uint8_t* packet = nullptr;
  uint32_t capacity = 0;
  // The connection's own buffer is the one the request was read from, so it shows what remains
  // after the answer. It has to be looked at before holder_ sends again, which would overwrite it.
  ASSERT_EQ(SvcGetConnectionBuffer(holder_, &capacity, &packet), SVC_OK);
  ASSERT_GE(capacity, DCS_FORMAT_REQUEST_BYTES);
  // Record bytes 72 up to 968 must be zero, which is packet bytes 120 up to 1016, 896 in all.
  EXPECT_TRUE(std::all_of(packet + 48 + 72, packet + 48 + 968, [](uint8_t b) { return b == 0; }));

  // A connection that does not hold the drive is refused, yet gets a reply of full length whose
  // object id is zero.
  const DcsReply refused = Send(Local(), DCS_REQUEST_FORMAT, body);
  EXPECT_EQ(refused.status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(refused.length, DCS_FORMAT_REPLY_BYTES);
  EXPECT_TRUE(SameId(DtbGetObjectId(refused.packet.data() + 20), SVC_GUID{}));
  // Three bytes are too few for the fixed fields, so the length has to be checked before any of
  // them is read.
  const DcsReply cut = Send(holder_, DCS_REQUEST_FORMAT, {1, 2, 3});
  EXPECT_EQ(cut.status, SVC_BAD_ARGUMENT);
}

// The format's remount reads the new object's key text from the catalog, which does not hold
// it yet: the wished key must outlive it on the drive, whose data key is made from it.
TEST_F(MediaFormatTest, TheWishedKeyTextStaysTheDrivesAfterTheFormat) {
  LockBlank();
  DCSMED record = Wish("Keyed");
  record.encryptionMode = 1;
  record.encryptionAlgorithm = 0x80000004u;
  std::strcpy(record.keyText, "wished key");
  ASSERT_EQ(DcsClsFormatMedia(device_, 0, &folder_, &record), SVC_OK);
  EXPECT_EQ(Text(DriveRecord().keyText, DCS_MEDIA_KEY_TEXT_BYTES), "wished key");
}

TEST_F(MediaFormatTest, AReformatWritesTheMountedMediumAgainOnItsOpenStream) {
  LockBlank();
  DCSMED record = Wish("Again");
  ASSERT_EQ(DcsClsFormatMedia(device_, 0, &folder_, &record), SVC_OK);
  // Noted after the first format, whose own write open must not count against the reformat.
  const size_t opens = WriteOpens().size();
  // Puts the writes back to zero, so the one write below is the reformat's.
  ResetFormatter();
  ASSERT_EQ(PrvReformatMedia(device_, 0), SVC_OK);
  EXPECT_EQ(Formatter().writes, 1u);
  EXPECT_EQ(WriteOpens().size(), opens) << "the open stream is used as it is";
  EXPECT_EQ(DriveRecordAction(), 0u);
}

// ---- Erase, load, eject, retension ----

class MediaMotionTest : public MediaFormatTest {};

// Nothing has been locked. The zero counters show that the refusal comes before any command goes
// to the drive.
TEST_F(MediaMotionTest, EraseAndRetensionNeedALockedMedium) {
  EXPECT_EQ(DcsClsEraseMedia(device_, 1), DCS_MEDIA_STATUS_NOT_LOCKED);
  EXPECT_EQ(DcsClsRetensionMedia(device_), DCS_MEDIA_STATUS_NOT_LOCKED);
  EXPECT_EQ(Drive().erases, 0u);
  EXPECT_EQ(Drive().retensions, 0u);
}

TEST_F(MediaMotionTest, EraseOfAKnownMediumAsksTheCatalogFirst) {
  const SVC_GUID unique{{0x1001, 51, 52, 53}};
  const struct {
    uint32_t answer;
    uint32_t expected;
    bool erased;
  } cases[] = {{DTB_STATUS_NO_RIGHTS, DTB_STATUS_NO_RIGHTS, false}, {0, 0, true}};
  for (const auto& one : cases) {
    SCOPED_TRACE(one.answer);
    // Clears the erase count, so that each round can expect exactly 0 or 1.
    ResetDrive();
    const SVC_GUID object = KnownMedium("Erasable", unique);
    const std::vector<Block> blocks = {{0, Header(unique, "Erasable")}};
    SetBlocks(blocks);
    ASSERT_EQ(DcsClsUnlockMedia(device_), SVC_OK);
    ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
    Signals().checkOverwriteStatus = one.answer;
    EXPECT_EQ(DcsClsEraseMedia(device_, 1), one.expected);
    EXPECT_EQ(Drive().erases, one.erased ? 1u : 0u);
    uint32_t status = 0;
    CatalogObject(object, &status);
    // A refused erase must keep the catalog object and a done one must remove it; one comparison
    // covers both rounds.
    EXPECT_EQ(status == SVC_OK, !one.erased) << "the object goes only with an erase";
    if (one.erased) {
      EXPECT_EQ(Drive().lastErase, 1u);
      EXPECT_EQ(device_->mediaMounted, 0u);
    } else {
      EXPECT_EQ(device_->mediaMounted, 1u) << "the medium is left as it was";
      EXPECT_EQ(TheMedium().blocks.size(), blocks.size());
      // The next round makes an object with the same unique id, so the survivor of the refused
      // round has to go first.
      SUP_IGNORE_STATUS(EntDeleteObject(view_, &object, 0));
    }
  }
}

TEST_F(MediaMotionTest, AnUnknownMediumIsErasedWithoutAskingTheCatalog) {
  SetBlocks({{0, std::vector<uint8_t>(kHeaderBytes, 0x22)}});
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  // A refusal lies ready, so an erase that did ask the catalog would fail here as well as raise
  // the count.
  Signals().checkOverwriteStatus = DTB_STATUS_NO_RIGHTS;
  EXPECT_EQ(DcsClsEraseMedia(device_, 0), SVC_OK);
  EXPECT_EQ(Signals().checkOverwrites, 0u);
  EXPECT_EQ(Drive().erases, 1u);
  EXPECT_EQ(Drive().lastErase, 0u);
  Drive().eraseStatus = kFormatFault;
  // The lock outlives the first erase, so this one reaches the drive again and brings back its
  // failure.
  EXPECT_EQ(DcsClsEraseMedia(device_, 0), kFormatFault);
}

TEST_F(MediaMotionTest, EjectRefusesALockedMediumAndTakesAMissingCommandAsDone) {
  LockBlank();
  EXPECT_EQ(DcsClsEjectMedia(device_), DCS_MEDIA_STATUS_LOCKED);
  // The locked medium is refused before the drive is told anything.
  EXPECT_EQ(Drive().loads, 0u);
  ASSERT_EQ(DcsClsUnlockMedia(device_), SVC_OK);
  const struct {
    uint32_t answer;
    uint32_t expected;
  } cases[] = {{kNotHandled, 0}, {0, 0}, {kFormatFault, kFormatFault}};
  for (const auto& one : cases) {
    Drive().loadStatus = one.answer;
    EXPECT_EQ(DcsClsEjectMedia(device_), one.expected) << one.answer;
    // Eject and load go to the drive as the same command and differ in its argument: 0 here, 1 for
    // the load below.
    EXPECT_EQ(Drive().lastLoad, 0u);
    EXPECT_EQ(DriveRecordAction(), 0u);
  }
  // The last case left the drive failing, which would fail the load too.
  Drive().loadStatus = 0;
  EXPECT_EQ(DcsClsLoadMedia(device_), SVC_OK);
  EXPECT_EQ(Drive().lastLoad, 1u);
}

TEST_F(MediaMotionTest, RetensionTakesAMissingCommandAsDone) {
  LockBlank();
  for (uint32_t answer : {kNotHandled, 0u}) {
    Drive().retensionStatus = answer;
    EXPECT_EQ(DcsClsRetensionMedia(device_), SVC_OK);
  }
  Drive().retensionStatus = kFormatFault;
  EXPECT_EQ(DcsClsRetensionMedia(device_), kFormatFault);
  // Two calls from the loop and the failing one: a command that is not served or fails is still
  // sent, once per call.
  EXPECT_EQ(Drive().retensions, 3u);
}

}  // namespace
