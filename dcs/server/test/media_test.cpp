// Media lock, mount and identification of a drive, its device actions and the media requests,
// against a drive and formatter of the test's own, a medium in memory and the catalog service
// of this process.
#include <memory>

#include "dcs/status.h"
#include "dcsxmed_int.h"
#include "media_fixture.h"

namespace {

using namespace media_fixture;

// Tests feed this failure through a block read, the lock's parameter query, the GUID query and the
// protection query. Lock, mount and identify must hand it back unchanged; the write protect check
// is the exception and answers 0 for it.
constexpr uint32_t kReadFault = 4039;

// The block reads without an error but holds no header, which is how the mount gets as far as
// looking for a formatter and then answers DCS_MEDIA_STATUS_NO_FORMATTER instead of a read
// failure.
std::vector<uint8_t> Junk() {
  return std::vector<uint8_t>(kHeaderBytes, 0x5A);
}

// ---- Device actions ----

class MediaActionTest : public MediaTest {};

// Pushes beyond the stack's depth are shown but not stored, yet their pops still count. With 70
// pushes the drive shows 170 after the last one; the pops down to depth 64 leave 170 shown, the
// pop to depth 63 shows 163, and so on down to 101 at depth 1 and 0 at depth 0.
TEST_F(MediaActionTest, SeventyPushesAndTheirPopsShowWhatTheStackHolds) {
  constexpr uint32_t kPushes = 70;
  for (uint32_t k = 1; k <= kPushes; ++k) {
    ASSERT_EQ(DcsClsPushDeviceAction(device_, 100 + k), SVC_OK);
    EXPECT_EQ(DriveRecordAction(), 100 + k) << k;
  }
  // Depth is the number of pushes still open after this pop. It is unsigned, so the loop leaves by
  // the break at 0; a condition such as depth >= 0 would hold forever and the counter would wrap.
  for (uint32_t depth = kPushes - 1;; --depth) {
    ASSERT_EQ(DcsClsPopDeviceAction(device_), SVC_OK);
    // Depths of 64 and more were never stored: their pops leave the last push shown.
    const uint32_t expected = depth >= DCS_DEVICE_ACTION_DEPTH ? 100 + kPushes
                              : depth == 0                     ? 0
                                                               : 100 + depth;
    EXPECT_EQ(DriveRecordAction(), expected) << depth;
    if (depth == 0) break;
  }
  // A pop on an empty stack changes nothing.
  ASSERT_EQ(DcsClsPopDeviceAction(device_), SVC_OK);
  EXPECT_EQ(DriveRecordAction(), 0u);
}

// The stack holds formatting alone while reading, writing and the shown-only action replace each
// other on display. Had one of them been stacked, the single pop would bring back an earlier
// action instead of 0.
TEST_F(MediaActionTest, ReadingAndWritingAreShownWithoutBeingStacked) {
  ASSERT_EQ(DcsClsPushDeviceAction(device_, DCS_ACTION_FORMATTING), SVC_OK);
  for (uint32_t action : {DCS_ACTION_READING, DCS_ACTION_WRITING, DCS_ACTION_SHOWN_ONLY}) {
    ASSERT_EQ(DcsClsPushDeviceAction(device_, action), SVC_OK);
    EXPECT_EQ(DriveRecordAction(), action);
  }
  ASSERT_EQ(DcsClsPopDeviceAction(device_), SVC_OK);
  EXPECT_EQ(DriveRecordAction(), 0u) << "one pop empties a stack of one";
}

// Four calls give three reports: the second push of reading changes nothing shown and sends
// nothing. The pop removes mounting, since reading was never stacked, and so reports 0.
TEST_F(MediaActionTest, EachChangeOfTheShownActionReachesTheDrivesCatalogObjectOnce) {
  ASSERT_EQ(DcsClsPushDeviceAction(device_, DCS_ACTION_MOUNTING), SVC_OK);
  ASSERT_EQ(DcsClsPushDeviceAction(device_, DCS_ACTION_READING), SVC_OK);
  ASSERT_EQ(DcsClsPushDeviceAction(device_, DCS_ACTION_READING), SVC_OK);  // shown already
  ASSERT_EQ(DcsClsPopDeviceAction(device_), SVC_OK);
  std::vector<uint32_t> reported;
  for (const auto& sent : Sent(DTB_REQUEST_CONTROL_OBJECT)) {
    // The size check guards the fixed offsets read below. Two entries of 24 bytes start at byte
    // 32, each with its value 8 bytes in: the element's number is at 40 and the action at 64. The
    // control code stands at 28 and the object's id at 12.
    ASSERT_GE(sent.body.size(), 32u + 2 * 24);
    if (bytes::GetU32(sent.body.data() + 28) != DCS_CATALOG_DEVICE_ACTION) continue;
    EXPECT_TRUE(SameId(DtbGetObjectId(sent.body.data() + 12), Object("C")));
    reported.push_back(bytes::GetU32(sent.body.data() + 32 + 24 + 8));
  }
  EXPECT_EQ(reported, (std::vector<uint32_t>{DCS_ACTION_MOUNTING, DCS_ACTION_READING, 0}));
}

// Element 150 has no stack, so its pop reports 0 for the element and leaves the drive's mounting
// alone. Element 0 uses the drive's stack: ejecting goes on top of mounting, and its pop reports
// mounting again. That makes five reports in this order.
TEST_F(MediaActionTest, SlotActionsAreShownOnTheElementAndNeverStacked) {
  ASSERT_EQ(DcsClsPushDeviceAction(device_, DCS_ACTION_MOUNTING), SVC_OK);
  ASSERT_EQ(DcsClsPushElementAction(device_, 150, DCS_ACTION_IDENTIFYING), SVC_OK);
  EXPECT_EQ(DriveRecordAction(), DCS_ACTION_MOUNTING) << "the drive's own action stays";
  ASSERT_EQ(DcsClsPopElementAction(device_, 150), SVC_OK);
  EXPECT_EQ(DriveRecordAction(), DCS_ACTION_MOUNTING);
  // Elements below 100 are drives: their actions are the drive's.
  ASSERT_EQ(DcsClsPushElementAction(device_, 0, DCS_ACTION_EJECTING), SVC_OK);
  EXPECT_EQ(DriveRecordAction(), DCS_ACTION_EJECTING);
  ASSERT_EQ(DcsClsPopElementAction(device_, 0), SVC_OK);
  EXPECT_EQ(DriveRecordAction(), DCS_ACTION_MOUNTING);
  std::vector<std::pair<uint32_t, uint32_t>> reported;  // element, action
  for (const auto& sent : Sent(DTB_REQUEST_CONTROL_OBJECT)) {
    ASSERT_GE(sent.body.size(), 32u + 2 * 24);
    if (bytes::GetU32(sent.body.data() + 28) != DCS_CATALOG_DEVICE_ACTION) continue;
    reported.emplace_back(bytes::GetU32(sent.body.data() + 32 + 8),
                          bytes::GetU32(sent.body.data() + 32 + 24 + 8));
  }
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, DCS_ACTION_MOUNTING},
                                                               {150, DCS_ACTION_IDENTIFYING},
                                                               {150, 0},
                                                               {0, DCS_ACTION_EJECTING},
                                                               {0, DCS_ACTION_MOUNTING}};
  EXPECT_EQ(reported, expected);
}

// The names that must fail are near misses: a prefix short of its last letter, a prefix that does
// not start the name, and the empty name.
TEST(MediaTavorTest, NamesBeginningWithEitherPrefixInAnyCase) {
  const struct {
    const char* name;
    uint32_t tavor;
  } cases[] = {{"Tavor LTO", 1}, {"TAVOR", 1},  {"vantry 7", 1}, {"VanTry", 1},
               {"tavo", 0},      {"xtavor", 0}, {"", 0},         {"vantr", 0}};
  auto device = std::make_unique<_tagDCSDEV>();
  for (const auto& one : cases) {
    // The copy below writes no further than its terminator, so without the clearing the tail of a
    // longer name from the row before would stay in the field.
    std::memset(device->common.name, 0, sizeof device->common.name);
    std::strcpy(device->common.name, one.name);
    EXPECT_EQ(DcsClsIsDeviceTypeTavor(device.get()), one.tavor) << one.name;
  }
}

// ---- Lock and mount ----

class MediaMountTest : public MediaTest {};

// One row of the mount table: what the reads of the medium answer, and what the mount must then
// return, record and find.
struct MountCase {
  const char* what;
  // Each block pairs the status its read answers with the bytes it gives. An empty list is a
  // medium without a single block, which differs from one block that holds nothing.
  std::vector<Block> blocks;
  uint32_t mount;        // the mount's status
  uint32_t mediaStatus;  // what DCSMED keeps
  // Whether a formatter is attached after the mount. This is separate from the mount's status: an
  // unknown medium has a formatter and still fails to mount.
  bool recognised;
};

// The first block that is not a file mark settles the result. A blank medium mounts with or
// without a header, a header whose GUID the catalog lacks answers unknown, and the failing rows
// leave the same status in the record as the mount returned.
TEST_F(MediaMountTest, TheFirstReadDecidesWhatTheMediumIs) {
  const SVC_GUID known{{0x1001, 7, 7, 7}};
  const SVC_GUID unknown{{0x1001, 8, 8, 8}};
  const SVC_GUID object = KnownMedium("Catalog name", known);
  const std::vector<MountCase> cases = {
      {"blank, nothing read", {{DCS_MEDIA_STATUS_BLANK, {}}}, 0, 0, false},
      {"blank, header read", {{DCS_MEDIA_STATUS_BLANK, Header(known, "Header name")}}, 0, 0, true},
      {"empty", {}, DCS_MEDIA_STATUS_UNREADABLE, DCS_MEDIA_STATUS_UNREADABLE, false},
      {"foreign",
       {{0, Junk()}},
       DCS_MEDIA_STATUS_NO_FORMATTER,
       DCS_MEDIA_STATUS_NO_FORMATTER,
       false},
      {"read fault", {{kReadFault, {}}}, kReadFault, kReadFault, false},
      {"unknown",
       {{0, Header(unknown, "Header name")}},
       DCS_MEDIA_STATUS_UNKNOWN,
       DCS_MEDIA_STATUS_UNKNOWN,
       true},
      {"known", {{0, Header(known, "Header name")}}, 0, 0, true},
      {"known behind a mark",
       {{DCS_STATUS_FILEMARK, {}}, {0, Header(known, "Header name")}},
       0,
       0,
       true},
  };
  for (const MountCase& one : cases) {
    SCOPED_TRACE(one.what);
    ResetSignals();
    SetBlocks(one.blocks);
    // The unlock drops what the row before left in the drive's record. Without it a failed mount
    // could answer the next one from that record without reading the new blocks. The first row
    // unlocks a drive that is not locked, which must succeed too.
    ASSERT_EQ(DcsClsUnlockMedia(device_), SVC_OK);
    ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
    SVC_GUID mounted{};
    EXPECT_EQ(DcsClsMountMedia(device_, &mounted), one.mount);
    const DCSMED record = DriveRecord();
    EXPECT_EQ(record.mediaStatus, one.mediaStatus);
    EXPECT_EQ(device_->formatter != 0, one.recognised);
    EXPECT_EQ(device_->mediaMounted, one.mount == SVC_OK ? 1u : 0u);
    EXPECT_EQ(TheMedium().opens, TheMedium().closes) << "the read closes what it opened";
    // The unlock and the lock ran after the reset as well, so just the last signal is taken as the
    // mount's own.
    const std::vector<Signal> signals = SentSignals();
    ASSERT_FALSE(signals.empty());
    if (one.mount == SVC_OK) {
      EXPECT_EQ(signals.back().kind, SignalKind::kObject);
      EXPECT_TRUE(SameId(signals.back().media, mounted));
    } else {
      EXPECT_EQ(signals.back().kind, SignalKind::kInvalid);
      EXPECT_EQ(signals.back().status, one.mount);
    }
    // This matches names that begin with "known", so both known rows but not "unknown". For them
    // the record's name comes from the catalog object, although the header carries another one.
    if (std::string(one.what).rfind("known", 0) == 0) {
      EXPECT_TRUE(SameId(mounted, object));
      EXPECT_EQ(Text(record.name, sizeof record.name), "Catalog name");
    }
    // With no catalog object to ask, the name in the medium's header is all there is to show.
    if (std::string(one.what) == "unknown") {
      EXPECT_EQ(Text(record.name, sizeof record.name), "Header name");
    }
  }
}

// A failed result is kept like a good one: the second mount repeats the status and the read count
// does not move. The dismount discards it, so the blank medium is then read and mounted without
// another lock.
TEST_F(MediaMountTest, AFailedMountAnswersFromItsRecordUntilTheMediumGoes) {
  SetBlocks({{0, Junk()}});
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  SVC_GUID mounted{};
  ASSERT_EQ(DcsClsMountMedia(device_, &mounted), DCS_MEDIA_STATUS_NO_FORMATTER);
  const uint32_t reads = TheMedium().reads;
  EXPECT_EQ(DcsClsMountMedia(device_, &mounted), DCS_MEDIA_STATUS_NO_FORMATTER);
  EXPECT_EQ(TheMedium().reads, reads) << "the logical parameters stay valid";
  ASSERT_EQ(DcsClsDismountMedia(device_), SVC_OK);
  SetBlocks({{DCS_MEDIA_STATUS_BLANK, {}}});
  EXPECT_EQ(DcsClsMountMedia(device_, &mounted), SVC_OK);
  EXPECT_GT(TheMedium().reads, reads);
}

// The catalog does know this GUID, under an object with an id and name of its own, so a lookup
// would show in the id, in the name and in the requests sent. The 0 argument keeps the mount from
// asking.
TEST_F(MediaMountTest, WithoutTheCatalogTheMediaObjectIdIsTheMediumsGuid) {
  const SVC_GUID unique{{0x1001, 12, 13, 14}};
  KnownMedium("Not asked", unique);
  SetBlocks({{0, Header(unique, "On the medium")}});
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  SVC_GUID mounted{};
  ASSERT_EQ(DcsClsMountMediaEx(device_, 0, &mounted), SVC_OK);
  EXPECT_TRUE(SameId(mounted, unique));
  EXPECT_TRUE(Sent(DTB_REQUEST_MEDIA_MAP_ASSOC).empty());
  EXPECT_EQ(Text(DriveRecord().name, DCS_MEDIA_NAME_BYTES), "On the medium");
}

// The lock is checked before the medium is touched, hence no opens. The id starts with a value
// other than zero so that a write to it on the failing path would be noticed.
TEST_F(MediaMountTest, AMountNeedsALockedMedium) {
  SVC_GUID mounted{{1, 2, 3, 4}};
  EXPECT_EQ(DcsClsMountMedia(device_, &mounted), DCS_MEDIA_STATUS_NOT_LOCKED);
  EXPECT_TRUE(SameId(mounted, SVC_GUID{{1, 2, 3, 4}})) << "not written on failure";
  EXPECT_EQ(TheMedium().opens, 0u);
}

// Readiness is tested before removal is prevented. The prevent count of 0 shows that this path
// leaves nothing to undo, while the catalog still gets its one signal with the status.
TEST_F(MediaMountTest, ANotReadyDriveIsNotLockedAndTheCatalogHearsOfIt) {
  Drive().ready = DCS_MEDIA_STATUS_NOT_READY;
  EXPECT_EQ(DcsClsLockMedia(device_), DCS_MEDIA_STATUS_NOT_READY);
  EXPECT_EQ(device_->mediaLocked, 0u);
  EXPECT_EQ(Drive().prevents, 0u);
  const std::vector<Signal> signals = SentSignals();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].kind, SignalKind::kInvalid);
  EXPECT_EQ(signals[0].status, DCS_MEDIA_STATUS_NOT_READY);
}

// Here the lock fails after removal has been prevented, so the prevent must be paired with an
// allow; otherwise the medium would stay held in a drive that counts as unlocked. The second lock
// then succeeds and fills the record from the drive.
TEST_F(MediaMountTest, ALockWhoseParametersFailAllowsRemovalAgain) {
  Drive().paramsStatus = kReadFault;
  EXPECT_EQ(DcsClsLockMedia(device_), kReadFault);
  EXPECT_EQ(device_->mediaLocked, 0u);
  EXPECT_EQ(Drive().prevents, 1u);
  EXPECT_EQ(Drive().allows, 1u);
  Drive().paramsStatus = 0;
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  EXPECT_EQ(DriveRecord().physicalFormat, Drive().physicalFormat);
  EXPECT_EQ(DriveRecord().blockSize, 65536u) << "the reset takes the drive's block sizes";
  EXPECT_EQ(DriveRecord().remainingCapacity, ~uint64_t{0}) << "unknown until the drive says";
}

// The change is remembered by the device, not asked of the drive each time: once the drive stops
// reporting it, both the check and the mount still answer changed. A new lock is what clears it.
TEST_F(MediaMountTest, AMediaChangeAnswers4007UntilTheNextLock) {
  SetBlocks({{DCS_MEDIA_STATUS_BLANK, {}}});
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  SVC_GUID mounted{};
  ASSERT_EQ(DcsClsMountMedia(device_, &mounted), SVC_OK);
  EXPECT_EQ(DcsClsCheckMediaChanged(device_), SVC_OK);
  Drive().changeOnTestUnitReady = true;
  EXPECT_EQ(DcsClsCheckMediaChanged(device_), DCS_MEDIA_STATUS_CHANGED);
  Drive().changeOnTestUnitReady = false;
  EXPECT_EQ(device_->mediaMounted, 0u) << "the change dismounts";
  EXPECT_EQ(DcsClsCheckMediaChanged(device_), DCS_MEDIA_STATUS_CHANGED) << "the flag stays";
  EXPECT_EQ(DcsClsMountMedia(device_, &mounted), DCS_MEDIA_STATUS_CHANGED);
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  EXPECT_EQ(DcsClsCheckMediaChanged(device_), SVC_OK);
  EXPECT_EQ(DcsClsMountMedia(device_, &mounted), SVC_OK);
}

TEST_F(MediaMountTest, TheKeyTextStaysInTheDrivesRecordAndGoesWithTheMedium) {
  const SVC_GUID known{{0x1001, 5, 5, 5}};
  KnownMedium("Secret", known);
  const std::string key = "the medium's passphrase";
  // A catalog that hands the device controller the key text of the control record.
  SetAmend([&](uint32_t id, const std::vector<uint8_t>& request, SVC_HANDLE connection) {
    // The property number lies at bytes 36 to 39 of the request, so a body under 40 bytes is
    // passed by before it is read. Other properties keep the catalog's own reply.
    if (id != DTB_REQUEST_GET_PROPERTY || request.size() < 40 ||
        bytes::GetU32(request.data() + 36) != DTB_MEDIA_CONTROL_PROPERTY) {
      return;
    }
    uint8_t* packet = nullptr;
    uint32_t capacity = 0;
    // A failing assertion here returns from this function alone and not from the test, and it
    // compiles because the function returns nothing.
    ASSERT_EQ(SvcGetConnectionBuffer(connection, &capacity, &packet), SVC_OK);
    ASSERT_GE(capacity, 20u + 4 + 1200 + 384);
    // Past the 20 byte packet header and a 4 byte field, the key text lies at offset 1200 of the
    // control record. The extra byte copies the terminator, so that nothing behind the text is
    // taken for part of it.
    std::memcpy(packet + 20 + 4 + 1200, key.c_str(), key.size() + 1);
  });
  SetBlocks({{0, Header(known, "Secret")}});
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  SVC_GUID mounted{};
  ASSERT_EQ(DcsClsMountMedia(device_, &mounted), SVC_OK);
  EXPECT_EQ(Text(DriveRecord().keyText, DCS_MEDIA_KEY_TEXT_BYTES), key);

  // The same record that held the key a moment ago goes out with those bytes zero, while the name
  // at 4156 is filled in. The key must not leave the server even for a holder of the drive.
  const DcsReply reply = Send(holder_, DCS_REQUEST_GET_MEDIA_PARAM, DeviceBody(media1_));
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.length, DCS_GET_MEDIA_PARAM_REPLY_BYTES);
  const uint8_t* wire = reply.packet.data() + 20;
  EXPECT_TRUE(std::all_of(wire + 72, wire + 72 + DCS_MEDIA_KEY_TEXT_BYTES,
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Text(reinterpret_cast<const char*>(wire + 4156), 256), "Secret");

  ASSERT_EQ(DcsClsUnlockMedia(device_), SVC_OK);
  // The unlock has to clear the whole key field, not just its first byte, so all of it is checked.
  const DCSMED after = DriveRecord();
  EXPECT_TRUE(std::all_of(after.keyText, after.keyText + DCS_MEDIA_KEY_TEXT_BYTES,
                          [](char c) { return c == 0; }));
}

// ---- Identify ----

class MediaIdentifyTest : public MediaTest {};

// No lock is taken and no block is set: the GUID from the drive is enough to find the catalog
// object, and the catalog gets one signal that names it.
TEST_F(MediaIdentifyTest, TheDrivesGuidFindsTheMediumWithoutReadingIt) {
  const SVC_GUID unique{{0x1001, 3, 3, 3}};
  const SVC_GUID object = KnownMedium("By GUID", unique);
  Drive().guidStatus = SVC_OK;
  Drive().guid = unique;
  SVC_GUID found{};
  EXPECT_EQ(DcsClsIdentifyMedia(device_, &found), SVC_OK);
  EXPECT_TRUE(SameId(found, object));
  EXPECT_EQ(TheMedium().reads, 0u);
  const std::vector<Signal> signals = SentSignals();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_TRUE(SameId(signals[0].media, object));
}

TEST_F(MediaIdentifyTest, AnUnknownGuidFallsBackToTheSerialNumber) {
  const SVC_GUID object = Add(folder_, OBJ_MEDIA, "By serial");
  {
    std::vector<uint8_t> control(DTB_MEDIA_CONTROL_BYTES);
    // The catalog's record has one GUID and the drive reports another, so the first lookup must
    // miss. The serial number at offset 1128 is then the sole link between the medium and this
    // object.
    PutId(control, 1048, SVC_GUID{{0x1001, 9, 9, 9}});
    std::strcpy(reinterpret_cast<char*>(&control[1128]), "SN-42");
    ASSERT_EQ(Put(engine_, object, DTB_MEDIA_CONTROL_PROPERTY, control), SVC_OK);
  }
  Drive().guidStatus = SVC_OK;
  Drive().guid = SVC_GUID{{0x1001, 1, 1, 1}};
  Drive().serialStatus = SVC_OK;
  Drive().serial = "SN-42";
  SVC_GUID found{};
  EXPECT_EQ(DcsClsIdentifyMedia(device_, &found), SVC_OK);
  EXPECT_TRUE(SameId(found, object));
  EXPECT_EQ(TheMedium().reads, 0u);
}

// With neither query answered by the drive, the header has to be read, and for that the drive must
// be locked first. The other two ways of identifying work without a read.
TEST_F(MediaIdentifyTest, ADriveWithoutGuidOrSerialIdentifiesByMounting) {
  const SVC_GUID unique{{0x1001, 4, 4, 4}};
  const SVC_GUID object = KnownMedium("By contents", unique);
  SetBlocks({{0, Header(unique, "By contents")}});
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  SVC_GUID found{};
  EXPECT_EQ(DcsClsIdentifyMedia(device_, &found), SVC_OK);
  EXPECT_TRUE(SameId(found, object));
  EXPECT_GT(TheMedium().reads, 0u);
}

// A failing GUID query that is neither unsupported nor a miss in the catalog is final. Identify
// clears the caller's id on this path, unlike a mount without a lock, which leaves it as it was.
TEST_F(MediaIdentifyTest, OtherGuidFailuresEndTheIdentify) {
  Drive().guidStatus = kReadFault;
  SVC_GUID found{{1, 1, 1, 1}};
  EXPECT_EQ(DcsClsIdentifyMedia(device_, &found), kReadFault);
  EXPECT_TRUE(SameId(found, SVC_GUID{}));
  const std::vector<Signal> signals = SentSignals();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].status, kReadFault);
}

TEST_F(MediaIdentifyTest, TheRequestGivesAnUnknownMediumsNameButNeverItsPassword) {
  SetBlocks({{0, Header(SVC_GUID{{0x1001, 6, 6, 6}}, "Stranger")}});
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  const DcsReply reply = Send(holder_, DCS_REQUEST_IDENTIFY, DeviceBody(media1_));
  EXPECT_EQ(reply.status, DCS_MEDIA_STATUS_UNKNOWN);
  ASSERT_EQ(reply.length, DCS_IDENTIFY_REPLY_BYTES);
  // The body follows the 20 byte header: the id in bytes 0 to 15, the name in 16 to 271 and the
  // password field in 272 to 783. It has full length although the status is a failure, because the
  // name is still useful.
  const uint8_t* body = reply.packet.data() + 20;
  EXPECT_TRUE(SameId(DtbGetObjectId(body), SVC_GUID{}));
  EXPECT_EQ(Text(reinterpret_cast<const char*>(body + 16), 256), "Stranger");
  EXPECT_TRUE(std::all_of(body + 272, body + 784, [](uint8_t b) { return b == 0; }));
}

TEST_F(MediaIdentifyTest, MediaRequestsServeOnlyTheDrivesHolders) {
  const SVC_HANDLE stranger = Local();
  // The braces give the three constants one type, which the list needs in order to be deduced.
  for (uint32_t request : {uint32_t{DCS_REQUEST_IDENTIFY}, uint32_t{DCS_REQUEST_GET_MEDIA_PARAM},
                           uint32_t{DCS_REQUEST_BIND_PHY_MEDIA_ID}}) {
    const DcsReply reply = Send(stranger, request, DeviceBody(media1_));
    EXPECT_EQ(reply.status, DTB_STATUS_NO_RIGHTS) << request;
  }
  EXPECT_EQ(Drive().guidStatus, kNotHandled);
  EXPECT_EQ(TheMedium().reads, 0u);
  // A holder passes the rights check, so the three bytes are refused for their length.
  const DcsReply shortOne = Send(holder_, DCS_REQUEST_IDENTIFY, {1, 2, 3});
  EXPECT_EQ(shortOne.status, SVC_BAD_ARGUMENT);
}

// ---- Media parameters ----

class MediaParameterTest : public MediaTest {};

// The call and the request must agree on the status. The reply keeps its full length even when
// there are no parameters to give.
TEST_F(MediaParameterTest, AnUnlockedDriveAnswers4010) {
  DCSMED record{};
  EXPECT_EQ(DcsClsGetMediaParameters(device_, &record), DCS_MEDIA_STATUS_NOT_LOCKED);
  const DcsReply reply = Send(holder_, DCS_REQUEST_GET_MEDIA_PARAM, DeviceBody(media1_));
  EXPECT_EQ(reply.status, DCS_MEDIA_STATUS_NOT_LOCKED);
  EXPECT_EQ(reply.length, DCS_GET_MEDIA_PARAM_REPLY_BYTES);
}

TEST_F(MediaParameterTest, TheOneTimeTextIsHandedOutOnce) {
  SetBlocks({{DCS_MEDIA_STATUS_BLANK, {}}});
  ASSERT_EQ(DcsClsLockMedia(device_), SVC_OK);
  // Filling the password and the first block with letters makes the zero checks below mean
  // something: an empty field would pass them even if the reply copied it.
  WithDrive([](_tagDCSDEV* device) {
    std::strcpy(device->media.oneTimeText, "only once");
    std::memset(device->media.password, 'p', sizeof device->media.password);
    std::memset(device->media.firstBlock, 'b', sizeof device->media.firstBlock);
  });
  // The first reply takes the text out of the drive's record, so the second finds it empty. The
  // password at 456 to 967 and the first block at 2108 to 4155 must be zero in both.
  const std::vector<std::string> expected = {"only once", ""};
  for (const std::string& text : expected) {
    const DcsReply reply = Send(holder_, DCS_REQUEST_GET_MEDIA_PARAM, DeviceBody(media1_));
    ASSERT_EQ(reply.status, SVC_OK);
    ASSERT_EQ(reply.length, DCS_GET_MEDIA_PARAM_REPLY_BYTES);
    const uint8_t* wire = reply.packet.data() + 20;
    EXPECT_EQ(Text(reinterpret_cast<const char*>(wire + 4412), 128), text);
    EXPECT_TRUE(std::all_of(wire + 456, wire + 968, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(wire + 2108, wire + 4156, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(bytes::GetU32(wire + 20), 65536u);
  }
  EXPECT_EQ(DriveRecord().password[0], 'p') << "the drive keeps what the wire leaves out";
}

// A drive counts as protected when the query succeeds and the flag is set. If the query is
// unsupported or fails, the flag is ignored and the medium is taken as writable.
TEST_F(MediaParameterTest, WriteProtection) {
  const struct {
    uint32_t status;
    uint32_t flag;
    uint32_t expected;
  } cases[] = {
      {0, 1, DCS_MEDIA_STATUS_WRITE_PROTECTED}, {0, 0, 0}, {kNotHandled, 1, 0}, {kReadFault, 1, 0}};
  for (const auto& one : cases) {
    Drive().protectStatus = one.status;
    Drive().protectedFlag = one.flag;
    EXPECT_EQ(DcsClsCheckWriteProtect(device_), one.expected) << one.status << " " << one.flag;
  }
}

// The id is checked before the kind of drive: without one the request fails, with one it succeeds
// although there is nothing to bind. The direct call is given the id and behaves alike.
TEST_F(MediaParameterTest, BindingNeedsTheMediaObjectId) {
  const DcsReply reply = Send(holder_, DCS_REQUEST_BIND_PHY_MEDIA_ID, DeviceBody(media1_));
  EXPECT_EQ(reply.status, DCS_MEDIA_STATUS_NO_MEDIA_ID);
  EXPECT_EQ(reply.length, DCS_HEADER_ONLY_REPLY_BYTES);
  // A stand-alone drive has no element to bind.
  WithDrive([](_tagDCSDEV* device) { device->media.mediaObjectId = SVC_GUID{{1, 2, 3, 4}}; });
  EXPECT_EQ(Send(holder_, DCS_REQUEST_BIND_PHY_MEDIA_ID, DeviceBody(media1_)).status, SVC_OK);
  const SVC_GUID media{{1, 2, 3, 4}};
  EXPECT_EQ(DcsClsBindPhyMediaId(device_, &media), SVC_OK);
}

TEST_F(MediaParameterTest, ElementStatusOfAStandAloneDriveHasNoLoaderToAsk) {
  // The body is the element number in 4 bytes followed by the device id in 8. Rights are checked
  // on the device, so a connection that does not hold it gets the rights failure instead of the
  // missing loader.
  std::vector<uint8_t> body(12);
  bytes::PutU32(body.data(), 100);
  bytes::PutU64(body.data() + 4, media1_);
  const DcsReply reply = Send(holder_, DCS_REQUEST_GET_ELEMENT_STATUS, body);
  EXPECT_EQ(reply.status, DCS_STATUS_NO_BOUND_DRIVE);
  ASSERT_EQ(reply.length, DCS_GET_ELEMENT_STATUS_REPLY_BYTES);
  EXPECT_TRUE(
      std::all_of(reply.packet.begin() + 20, reply.packet.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Send(Local(), DCS_REQUEST_GET_ELEMENT_STATUS, body).status, DTB_STATUS_NO_RIGHTS);
}

}  // namespace
