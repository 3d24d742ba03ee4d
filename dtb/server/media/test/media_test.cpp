// The media class: statistics of reads and writes on the test clock, the compression ratio a
// medium's record shows, the rights and the read-only flag the control codes honour, the
// header fields format and import take, the display name's suffixes and the passphrase that
// no client reads back.
#include "dcs/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "class_fixture.h"
#include "dbsxctl_int.h"
#include "dbsxmedia_int.h"
#include "dbsxmedmap_int.h"
#include "dbsxmenu_int.h"
#include "dbsxpage_int.h"
#include "dbsxsess_int.h"
#include "dtb/host.h"
#include "sup/datetime.h"

namespace {

using namespace class_fixture;

// Base of the test clock. Tests add small offsets to it, so durations come out exact: a begin at
// kStart and an end at kStart + 10 must give 10 seconds.
constexpr uint32_t kStart = 0x60000000;

// The information record's fields the tests read.
constexpr uint32_t kWriteStart = 8;
// The byte counts are 64 bits wide, so kWritten covers bytes 12 to 19 and kWrites follows at 20.
// Read this field with Get64; the counts, times and starts beside it take Get32.
constexpr uint32_t kWritten = 12;
constexpr uint32_t kWrites = 20;
constexpr uint32_t kWriteTime = 24;
constexpr uint32_t kReadStart = 28;
constexpr uint32_t kRead = 32;
constexpr uint32_t kReads = 40;
constexpr uint32_t kReadTime = 44;
constexpr uint32_t kWrittenSinceFormat = 60;
// The label is text, and the 256 bytes from here to kCapacity lie between the two fields.
constexpr uint32_t kLabel = 68;
constexpr uint32_t kCapacity = 324;
constexpr uint32_t kRemaining = 332;

// Fixture with one medium under the root. The helpers act on medium_, and those that call the
// class functions directly take the database guard for that call alone, so a test can chain them
// without holding it.
class MediaTest : public ClassHandlerTest {
 protected:
  // A fatal assertion in the base SetUp returns only from that function. Without the check, Add
  // would go on to use a fixture that was not fully built.
  void SetUp() override {
    ClassHandlerTest::SetUp();
    if (HasFatalFailure()) return;
    medium_ = Add(root_, OBJ_MEDIA, "Tape", DTB_OPTION_UNCHECKED);
  }
  // Tests pin the clock, so it is set back to 0 here, before the base teardown, and a pinned time
  // does not carry over into the next test.
  void TearDown() override {
    SUP_IGNORE_STATUS(SvcSetTime(0));
    ClassHandlerTest::TearDown();
  }

  // Sends a control code with numbers in variants 0, 2 and 3; variant 1 stays zeroed. A write end
  // takes the bytes written first, the remaining bytes third and the mark that makes the ratio
  // valid fourth. The status is returned, not asserted, because several tests expect a refusal.
  uint32_t Control(const _tagDTBRQU& request, uint32_t code, uint64_t first = 0, uint64_t third = 0,
                   uint64_t fourth = 0) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    variants[0].type = SVC_VT_UINT64;
    variants[0].value.u64 = first;
    variants[2].type = SVC_VT_UINT64;
    variants[2].value.u64 = third;
    variants[3].type = SVC_VT_UINT64;
    variants[3].value.u64 = fourth;
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      // EXPECT is used because gtest's ASSERT macros return void and do not compile in a function
      // that returns a value.
      EXPECT_TRUE(lock.held());
      status = DtbClsControlObject(&request, &medium_, code, variants);
    }
    return status;
  }
  // Format or import with a header that names the capacity, the remaining bytes and a label.
  uint32_t TakeHeader(const _tagDTBRQU& request, uint32_t code, uint64_t capacity,
                      uint64_t remaining, const char* label = "") {
    // The buffer starts zeroed, which also terminates the label copied below without its own zero.
    // The label field runs from 1992 to 2024, so a label must stay under 32 bytes or the remaining
    // capacity overwrites its end.
    std::vector<uint8_t> header(DTB_MEDIA_HEADER_BYTES);
    // The device controller's media record: its header revision first, the physical format
    // (media family) at 48.
    Put32(header.data() + 0, 3);
    Put32(header.data() + 48, 7);
    // Each field gets a different value so that a mix-up shows. The word at 12 comes out at 52 of
    // the information record, the one at 44 at 1012 of the control record, and the time at 2052 at
    // the start of the information record.
    Put32(header.data() + 12, 9);
    Put32(header.data() + 44, 0xABCD);
    std::memcpy(header.data() + 1992, label, std::strlen(label));
    Put64(header.data() + 2024, remaining);
    Put64(header.data() + 2032, capacity);
    Put32(header.data() + 2052, kStart - 100);
    return Hand(request, code, header.data());
  }
  // Format or import with the header given as bytes.
  uint32_t Hand(const _tagDTBRQU& request, uint32_t code, uint8_t* header) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    // Format and import expect a pointer in variant 0, not a number. The buffer still belongs to
    // the caller and has to live until the call returns.
    variants[0].type = SVC_VT_POINTER;
    variants[0].value.pointer = header;
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsControlObject(&request, &medium_, code, variants);
    }
    return status;
  }
  // Returns a snapshot. A test must call it again after a control code to see the change.
  std::vector<uint8_t> Info() {
    std::vector<uint8_t> info(DTB_MEDIA_INFO_BYTES);
    EXPECT_EQ(Get(engine_, medium_, DTB_MEDIA_INFO_PROPERTY, &info), SVC_OK);
    return info;
  }
  // Who asks matters here: the engine's request gets the passphrase, while a client's request with
  // DTB_OPTION_CLIENT gets that text empty.
  std::vector<uint8_t> ControlRecord(const _tagDTBRQU& request, uint32_t options = 0) {
    std::vector<uint8_t> bytes(DTB_MEDIA_PROPERTY_BYTES);
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetProperty(&request, &medium_, DTB_MEDIA_PROPERTY, DTB_MEDIA_PROPERTY_BYTES,
                                  options, bytes.data()),
                SVC_OK);
    }
    return bytes;
  }
  // The ratio is a percentage in a word of the object's own record, with 0xFFFFFFFF standing for
  // no ratio.
  uint32_t Ratio() { return Read(medium_).otherInfo[14]; }
  uint32_t Flags() {
    uint32_t flags = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetMediaFlags(&engine_, &medium_, &flags), SVC_OK);
    }
    return flags;
  }
  void SetFlags(uint32_t flags) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsSetMediaFlags(&engine_, &medium_, flags), SVC_OK);
  }
  // Option 0x1000 asks for the name with its label and description suffixes. Read returns the
  // stored name without them.
  _tagDTBOBJECT Display() {
    _tagDTBOBJECT object{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetObject(&engine_, &medium_, 0x1000, &object), SVC_OK);
    }
    return object;
  }

  // The medium the helpers work on. A test can assign another one to point them all at it.
  SVC_GUID medium_{};
};

TEST_F(MediaTest, ANewMediumHasUnknownRemainingCapacityAndAnEmptyControlRecord) {
  const std::vector<uint8_t> info = Info();
  // Unknown remaining capacity is all ones rather than 0, because 0 is a real value for a full
  // medium.
  EXPECT_EQ(Get64(info.data() + kRemaining), ~uint64_t{0});
  EXPECT_EQ(Get64(info.data() + kCapacity), 0u);
  EXPECT_EQ(Flags(), 0u);
  EXPECT_EQ(Ratio(), 0xFFFFFFFFu);
}

TEST_F(MediaTest, WritesAndReadsAddBytesCountsAndSecondsOnTheTestClock) {
  ASSERT_EQ(SvcSetTime(kStart), SVC_OK);
  ASSERT_EQ(Control(engine_, DTB_MEDIA_WRITE_BEGIN), SVC_OK);
  // The start time sits in the record while a write is open; the end computes the seconds from it
  // and then clears it.
  EXPECT_EQ(Get32(Info().data() + kWriteStart), kStart);
  ASSERT_EQ(SvcSetTime(kStart + 10), SVC_OK);
  // The 1000 bytes are added to the totals, but 5000 replaces the remaining capacity as it stands.
  ASSERT_EQ(Control(engine_, DTB_MEDIA_WRITE_END, 1000, 5000), SVC_OK);
  ASSERT_EQ(SvcSetTime(kStart + 20), SVC_OK);
  ASSERT_EQ(Control(engine_, DTB_MEDIA_READ_BEGIN), SVC_OK);
  ASSERT_EQ(SvcSetTime(kStart + 27), SVC_OK);
  ASSERT_EQ(Control(engine_, DTB_MEDIA_READ_END, 600), SVC_OK);

  std::vector<uint8_t> info = Info();
  EXPECT_EQ(Get64(info.data() + kWritten), 1000u);
  EXPECT_EQ(Get64(info.data() + kWrittenSinceFormat), 1000u);
  EXPECT_EQ(Get32(info.data() + kWrites), 1u);
  EXPECT_EQ(Get32(info.data() + kWriteTime), 10u);
  EXPECT_EQ(Get64(info.data() + kRemaining), 5000u);
  EXPECT_EQ(Get64(info.data() + kRead), 600u);
  EXPECT_EQ(Get32(info.data() + kReads), 1u);
  EXPECT_EQ(Get32(info.data() + kReadTime), 7u);
  EXPECT_EQ(Get32(info.data() + kWriteStart), 0u) << "an end clears the start";
  EXPECT_EQ(Get32(info.data() + kReadStart), 0u);

  // Ends with no begin before them add nothing, however long ago the medium was made.
  ASSERT_EQ(SvcSetTime(kStart + 1000), SVC_OK);
  // The start is 0 by now. An end that subtracted it anyway would add over 0x60000000 seconds, so
  // the totals must stay at 1000 bytes, one write and 10 seconds.
  ASSERT_EQ(Control(engine_, DTB_MEDIA_WRITE_END, 1000, 5000), SVC_OK);
  ASSERT_EQ(Control(engine_, DTB_MEDIA_READ_END, 600), SVC_OK);
  info = Info();
  EXPECT_EQ(Get64(info.data() + kWritten), 1000u);
  EXPECT_EQ(Get32(info.data() + kWrites), 1u);
  EXPECT_EQ(Get32(info.data() + kWriteTime), 10u);
  EXPECT_EQ(Get64(info.data() + kRead), 600u);
  EXPECT_EQ(Get32(info.data() + kReadTime), 7u);
}

TEST_F(MediaTest, RatioReadsMinusOneUntilACapacityAndAValidWriteEndAreReported) {
  EXPECT_EQ(Ratio(), 0xFFFFFFFFu) << "new medium";
  ASSERT_EQ(TakeHeader(engine_, DTB_MEDIA_FORMAT, 1000, 1000), SVC_OK);
  EXPECT_EQ(Ratio(), 0xFFFFFFFFu) << "capacity, but no write end";
  ASSERT_EQ(Control(engine_, DTB_MEDIA_WRITE_BEGIN), SVC_OK);
  // These 500 bytes count towards the total even though the fourth value, 0, leaves the ratio
  // invalid.
  ASSERT_EQ(Control(engine_, DTB_MEDIA_WRITE_END, 500, 800, 0), SVC_OK);
  EXPECT_EQ(Ratio(), 0xFFFFFFFFu) << "a write end that does not mark the ratio valid";
  ASSERT_EQ(Control(engine_, DTB_MEDIA_WRITE_BEGIN), SVC_OK);
  // The ratio uses running totals, not this write alone: 500 + 300 = 800 bytes written, 1000 - 600
  // = 400 bytes of the medium used, and 800 * 100 / 400 = 200.
  ASSERT_EQ(Control(engine_, DTB_MEDIA_WRITE_END, 300, 600, 1), SVC_OK);
  EXPECT_EQ(Ratio(), 200u) << "800 bytes written in 400 bytes of the medium";

  // Equal or unknown capacities show no ratio.
  const struct {
    uint64_t capacity;
    uint64_t remaining;
  } unknown[] = {{1000, 1000}, {1000, 1200}, {~uint64_t{0}, 10}, {0, 0}, {1000, 0}};
  // The pairs cover a zero divisor (1000 - 1000), an unsigned difference that would wrap (1000 -
  // 1200), an unknown or zero capacity, and a remaining capacity of 0. Only these two fields of
  // the record are replaced, so its 800 written bytes stay in place.
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.remaining);
    std::vector<uint8_t> info = Info();
    Put64(info.data() + kCapacity, c.capacity);
    Put64(info.data() + kRemaining, c.remaining);
    ASSERT_EQ(Put(engine_, medium_, DTB_MEDIA_INFO_PROPERTY, info), SVC_OK);
    EXPECT_EQ(Ratio(), 0xFFFFFFFFu);
  }
}

TEST_F(MediaTest, FormatTakesTheHeaderAndClearsTheFreshFlagAndTheBarcode) {
  // The second bit is there to show that format clears the fresh flag alone and not the whole flag
  // word.
  SetFlags(DTB_MEDIA_FLAG_FRESH | 0x100);
  uint32_t associated = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    associated = DtbClsAssociateMediaBarCode(&engine_, &medium_, "BC0001");
  }
  ASSERT_EQ(associated, SVC_OK);
  ASSERT_EQ(TakeHeader(engine_, DTB_MEDIA_FORMAT, 4096, 2048, "Monday"), SVC_OK);
  const std::vector<uint8_t> info = Info();
  EXPECT_EQ(Get32(info.data() + 0), kStart - 100) << "creation time from the header";
  // The header carries 3 at offset 0 and 7 at offset 48, so a 3 here would mean the revision had
  // been taken for the format.
  EXPECT_EQ(Get32(info.data() + 48), 7u) << "the physical format, not the header revision";
  EXPECT_EQ(Get32(info.data() + 52), 9u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + kLabel), "Monday");
  EXPECT_EQ(Get64(info.data() + kCapacity), 4096u);
  EXPECT_EQ(Get64(info.data() + kRemaining), 2048u);
  EXPECT_EQ(Flags(), 0x100u);
  const std::vector<uint8_t> control = ControlRecord(engine_);
  EXPECT_EQ(Get32(control.data() + 1012), 0xABCDu);
  EXPECT_EQ(control[DTB_MEDIA_BARCODE_AT], 0) << "the barcode goes with the old contents";
  // The object's own record repeats some header fields in 32-bit words, so it must change together
  // with the information record.
  const _tagDTBOBJECT object = Read(medium_);
  EXPECT_EQ(object.otherInfo[3], 9u);
  EXPECT_EQ(object.otherInfo[4], 7u);
  EXPECT_EQ(object.otherInfo[7], 4096u);
  EXPECT_EQ(object.otherInfo[12], 2048u);
}

// The header format and import take is the device controller's media record as its codec
// writes it: the capacities the drive reported reach the medium, and the word at 44 is its own
// rather than a half of either.
TEST_F(MediaTest, FormatAndImportTakeTheCapacitiesTheDriveReportedInItsMediaRecord) {
  const struct {
    const char* what;
    uint64_t remaining;
    uint64_t capacity;
  } cases[] = {{"tape", 0x0000000312345678ull, 0x0000000400000000ull},
               {"unknown", ~uint64_t{0}, 0x1000},
               {"full", 0, 0x1000}};
  // Both codes run on the same medium and each case overwrites the one before, so a case passes
  // only if its own values were taken.
  for (const uint32_t code : {uint32_t{DTB_MEDIA_FORMAT}, uint32_t{DTB_MEDIA_IMPORT}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", code " << std::hex << code);
      DCSMED media{};
      media.remainingCapacity = c.remaining;
      media.capacity = c.capacity;
      media.bootBlock = 0xFFFFFFFF;
      // 0x44 matches neither half of any capacity in the table, so a field read at a shifted
      // offset cannot pass by chance.
      media.kept44 = 0x44;
      std::vector<uint8_t> record(DCS_MEDIA_RECORD_BYTES);
      ASSERT_EQ(DcsClsPut_DCSMED(&media, DCS_MEDIA_RECORD_BYTES, record.data()), SVC_OK);
      ASSERT_EQ(Hand(engine_, code, record.data()), SVC_OK);
      const std::vector<uint8_t> info = Info();
      // A remaining capacity of 0 must be kept as 0 and all ones as all ones; neither may be
      // turned into the other.
      EXPECT_EQ(Get64(info.data() + kRemaining), c.remaining);
      EXPECT_EQ(Get64(info.data() + kCapacity), c.capacity);
      EXPECT_EQ(Get32(ControlRecord(engine_).data() + 1012), 0x44u);
      // The 64-bit value is split with its low half first: 0x0000000312345678 gives 0x12345678 in
      // word 12 and 3 in word 13.
      EXPECT_EQ(Read(medium_).otherInfo[12], static_cast<uint32_t>(c.remaining));
      EXPECT_EQ(Read(medium_).otherInfo[13], static_cast<uint32_t>(c.remaining >> 32));
    }
  }
}

TEST_F(MediaTest, ReadOnlyFlagRefusesWriteEraseAndFormatButNotImportOrReset) {
  SetFlags(DTB_MEDIA_FLAG_READ_ONLY);
  EXPECT_EQ(Control(engine_, DTB_MEDIA_WRITE_BEGIN), DTB_STATUS_MEDIA_READ_ONLY);
  EXPECT_EQ(Control(engine_, DTB_MEDIA_ERASE), DTB_STATUS_MEDIA_READ_ONLY);
  // The header is well formed, so the flag is what causes the refusal. It must be checked before
  // any field is copied, which the next line confirms through the capacity.
  EXPECT_EQ(TakeHeader(engine_, DTB_MEDIA_FORMAT, 100, 100), DTB_STATUS_MEDIA_READ_ONLY);
  EXPECT_EQ(Get64(Info().data() + kCapacity), 0u) << "a refused format changes nothing";
  EXPECT_EQ(TakeHeader(engine_, DTB_MEDIA_IMPORT, 100, 50), SVC_OK);
  EXPECT_EQ(Get64(Info().data() + kCapacity), 100u);
  EXPECT_EQ(Control(engine_, DTB_MEDIA_RESET), SVC_OK);
  // Reset leaves the read-only flag set, so it does not open the medium to writing.
  EXPECT_EQ(Flags(), uint32_t{DTB_MEDIA_FLAG_READ_ONLY});
}

TEST_F(MediaTest, EachCodeNeedsItsRightOnTheMedium) {
  const struct {
    uint32_t code;
    uint32_t right;
  } cases[] = {
      {DTB_MEDIA_READ_BEGIN, 0x20},   {DTB_MEDIA_WRITE_BEGIN, 0x10}, {DTB_MEDIA_ERASE, 0x08},
      {DTB_MEDIA_SET_FLAGS, 0x08},    {DTB_MEDIA_IMPORT, 0x08},      {DTB_MEDIA_RESET, 0x08},
      {DTB_MEDIA_PROBE_DELETE, 0x08}, {DTB_MEDIA_FORMAT, 0x08},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Only the one bit under test is missing from otherwise full rights, so a refusal can be put
    // down to that bit.
    const SVC_HANDLE without = Client(kFullRights & ~c.right);
    const SVC_HANDLE with = Client(kFullRights);
    // These two codes need a header. Sent through Control they would fail with SVC_BAD_ARGUMENT
    // even for a caller who holds the right.
    const bool header = c.code == DTB_MEDIA_IMPORT || c.code == DTB_MEDIA_FORMAT;
    const uint32_t refused = header ? TakeHeader(ClientRequest(without), c.code, 10, 10)
                                    : Control(ClientRequest(without), c.code, 0x100);
    EXPECT_EQ(refused, DTB_STATUS_NO_RIGHTS);
    const uint32_t served = header ? TakeHeader(ClientRequest(with), c.code, 10, 10)
                                   : Control(ClientRequest(with), c.code, 0x100);
    EXPECT_EQ(served, SVC_OK);
  }
  // 0x100 is the value DTB_MEDIA_SET_FLAGS stores. The import, reset, probe and format that run
  // after it in the table leave it alone.
  EXPECT_EQ(Flags(), 0x100u) << "set once, by the caller holding the right";
  // The end codes and the flag read need no right beyond seeing the medium: the records are
  // the catalog's bookkeeping, not the caller's to modify.
  const SVC_HANDLE reader = Client(0x01);
  EXPECT_EQ(Control(ClientRequest(reader), DTB_MEDIA_WRITE_END, 1), SVC_OK);
  EXPECT_EQ(Control(ClientRequest(reader), DTB_MEDIA_GET_FLAGS), SVC_OK);
}

// SIGNAL_NEW_MEDIA hands the record to the medium as the caller's import: the right holds there
// as well, and the record's header fields reach the information record.
TEST_F(MediaTest, AnImportSignalNeedsTheRightOnTheMedium) {
  // The body holds the view at 0, the signal at 8 and the media record from 12 on. The medium's id
  // lies inside the record, at its offset 2092.
  std::vector<uint8_t> body(12 + DCS_MEDIA_RECORD_BYTES);
  Put32(body.data() + 8, DTB_SIGNAL_MEDIA_IMPORTED);
  uint8_t* record = body.data() + 12;
  Put32(record + 12, 9);
  Put32(record + 2052, kStart);
  PutId(body, 12 + 2092, medium_);
  // The refused caller has to come first: its creation time of 0 shows that nothing was written,
  // which could not be seen once the second pass had stored kStart.
  for (uint32_t rights : {kFullRights & ~0x08u, kFullRights}) {
    SCOPED_TRACE(rights);
    uint64_t view = 0;
    const SVC_HANDLE client = Client(rights, &view);
    // Each client has its own view, so the view is patched into the shared body on every pass.
    Put64(body.data(), view);
    const Reply reply = Request(client, DTB_REQUEST_SIGNAL_NEW_MEDIA, body);
    EXPECT_EQ(reply.status,
              rights == kFullRights ? uint32_t{SVC_OK} : uint32_t{DTB_STATUS_NO_RIGHTS});
    EXPECT_EQ(Get32(Info().data() + 0), rights == kFullRights ? kStart : 0u);
  }
  EXPECT_EQ(Get32(Info().data() + 52), 9u) << "the logical format from the record";
}

TEST_F(MediaTest, GetFlagsAnswersANumberVariant) {
  SetFlags(0x42);
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  uint32_t got = 0;
  uint32_t added = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The answer is written into variant 0 before the next call adds a flag, so it shows 0x42,
    // while the later read gives 0x42 | 0x1 = 0x43.
    got = DtbClsControlObject(&engine_, &medium_, DTB_MEDIA_GET_FLAGS, variants);
    added = DtbClsAddMediaFlags(&engine_, &medium_, 0x1);
  }
  ASSERT_EQ(got, SVC_OK);
  ASSERT_EQ(added, SVC_OK);
  EXPECT_EQ(variants[0].type, uint32_t{SVC_VT_NUMBER});
  EXPECT_EQ(variants[0].value.u32, 0x42u);
  EXPECT_EQ(Flags(), 0x43u);
}

TEST_F(MediaTest, FormatAndImportWithoutAHeaderAreRefused) {
  for (uint32_t code : {uint32_t{DTB_MEDIA_FORMAT}, uint32_t{DTB_MEDIA_IMPORT}}) {
    // Control puts a number, not a pointer, in variant 0. The engine's own request gets a bad
    // argument status here, not one about rights.
    EXPECT_EQ(Control(engine_, code), SVC_BAD_ARGUMENT) << code;
  }
}

TEST_F(MediaTest, DisplayNameCarriesLabelAndDescriptionInWholeCharacters) {
  ASSERT_EQ(TakeHeader(engine_, DTB_MEDIA_IMPORT, 10, 10, "Week 1"), SVC_OK);
  // The record is read, changed and put back whole, so the fields the test does not touch keep
  // their values.
  std::vector<uint8_t> control = ControlRecord(engine_);
  // The ten bytes are the text without its terminator, so the string ends at the zero already in
  // the record. The blanks and the tab are there to be trimmed.
  std::memcpy(control.data() + 1064, "  Offsite\t", 10);
  ASSERT_EQ(Put(engine_, medium_, DTB_MEDIA_PROPERTY, control), SVC_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(ControlRecord(engine_).data() + 1064), "Offsite")
      << "the description is kept trimmed";
  EXPECT_STREQ(Display().name, "Tape - Week 1 - Offsite");
  EXPECT_STREQ(Read(medium_).name, "Tape") << "only the display form has suffixes";

  // A name of 241 bytes leaves room for " - " and 11 more bytes: three whole euro signs.
  const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  const std::string name(241, 'n');
  // From here on the helpers work on this new medium, which has no description, so only the label
  // can add a suffix.
  medium_ = Add(root_, OBJ_MEDIA, name.c_str(), DTB_OPTION_UNCHECKED);
  ASSERT_EQ(TakeHeader(engine_, DTB_MEDIA_IMPORT, 10, 10, euros.c_str()), SVC_OK);
  // The result is 241 + 3 + 9 = 253 bytes. A fourth euro sign would need 12 bytes where 11 are
  // left, so two bytes stay unused rather than holding a broken character.
  EXPECT_EQ(std::string(Display().name), name + " - " + euros.substr(0, 9));

  // A name that fills the field gets nothing.
  const std::string full(255, 'f');
  medium_ = Add(root_, OBJ_MEDIA, full.c_str(), DTB_OPTION_UNCHECKED);
  ASSERT_EQ(TakeHeader(engine_, DTB_MEDIA_IMPORT, 10, 10, "Label"), SVC_OK);
  EXPECT_EQ(std::string(Display().name), full);
}

// Adds a passphrase and its hint to the medium, for tests of who may read, replace or lose them.
class MediaPassphraseTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    if (HasFatalFailure()) return;
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // The lengths count the terminating zero: 12 + 1 for the passphrase and 9 + 1 for the hint.
      // The 1 before them is what the first encryption word reads back as.
      status = DtbClsAssociateEncryptedMediaInfo(&engine_, &medium_, 1, "secret words", 13,
                                                 "the usual", 10, 0x30);
    }
    ASSERT_EQ(status, SVC_OK);
  }
  // Reads up to the first zero byte, so the field has to be terminated. Bytes after that zero are
  // not seen.
  static std::string Text(const std::vector<uint8_t>& bytes, uint32_t at) {
    return reinterpret_cast<const char*>(bytes.data() + at);
  }
};

TEST_F(MediaPassphraseTest, ClientsReadTheHintButNeverThePassphrase) {
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  std::vector<uint8_t> body(48);
  // The property request takes the view as 32 bits at 0, the object's id at 4, the property at 36
  // and the buffer size at 44.
  Put32(body.data(), static_cast<uint32_t>(view));
  PutId(body, 4, medium_);
  Put32(body.data() + 36, DTB_MEDIA_PROPERTY);
  Put32(body.data() + 44, DTB_MEDIA_PROPERTY_BYTES);
  const Reply reply = Request(client, kCmdGetProperty, body);
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.body.size(), 4u + DTB_MEDIA_PROPERTY_BYTES);
  const std::vector<uint8_t> wire(reply.body.begin() + 4, reply.body.end());
  // Each byte of the field is checked, since a text with only its first byte cleared would look
  // empty as a string and still send the rest.
  for (uint32_t i = 0; i < DTB_MEDIA_ENCRYPTION_TEXT1_BYTES; ++i)
    ASSERT_EQ(wire[DTB_MEDIA_ENCRYPTION_TEXT1_AT + i], 0) << "byte " << i;
  EXPECT_EQ(Text(wire, DTB_MEDIA_ENCRYPTION_TEXT2_AT), "the usual");
  EXPECT_EQ(Get32(wire.data() + DTB_MEDIA_ENCRYPTION_WORD1_AT), 1u);

  EXPECT_EQ(Text(ControlRecord(engine_), DTB_MEDIA_ENCRYPTION_TEXT1_AT), "secret words")
      << "the engine reads it whole";
}

TEST_F(MediaPassphraseTest, OnlyACallerServedInThisProcessReadsThePassphrase) {
  // The node's own device controller reads it over an in-process connection to key the medium;
  // a request over a socket never gets it.
  const struct {
    uint32_t flags;
    const char* expected;
  } cases[] = {{PRV_CONNECTION_SERVER_SIDE, ""},
               {PRV_CONNECTION_SERVER_SIDE | PRV_CONNECTION_LOCAL, "secret words"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    SVC_HANDLE connection = 0;
    ASSERT_EQ(PrvAllocateConnection(c.flags, &connection), SVC_OK);
    // The connection is added to the fixture's list before the login and the assertions that
    // follow, any of which could end the test early.
    connections_.push_back(connection);
    // Both connections log in with the same rights, so the local flag alone decides whether the
    // passphrase is sent.
    LogIn(connection, kFullRights);
    const Reply opened = Request(connection, 2, ViewBody(0, 0, 1));
    ASSERT_EQ(opened.status, SVC_OK);
    // The view is read from the first eight bytes of the reply, so a shorter reply must stop the
    // test before Get64 runs past its end.
    ASSERT_GE(opened.body.size(), 8u);
    std::vector<uint8_t> body(48);
    Put32(body.data(), static_cast<uint32_t>(Get64(opened.body.data())));
    PutId(body, 4, medium_);
    Put32(body.data() + 36, DTB_MEDIA_PROPERTY);
    Put32(body.data() + 44, DTB_MEDIA_PROPERTY_BYTES);
    const Reply reply = Request(connection, kCmdGetProperty, body);
    ASSERT_EQ(reply.status, SVC_OK);
    ASSERT_EQ(reply.body.size(), 4u + DTB_MEDIA_PROPERTY_BYTES);
    const std::vector<uint8_t> wire(reply.body.begin() + 4, reply.body.end());
    EXPECT_EQ(Text(wire, DTB_MEDIA_ENCRYPTION_TEXT1_AT), c.expected);
    EXPECT_EQ(Text(wire, DTB_MEDIA_ENCRYPTION_TEXT2_AT), "the usual");
  }
}

TEST_F(MediaPassphraseTest, AClientWriteWithAnEmptyPassphraseKeepsTheStoredOne) {
  const SVC_HANDLE client = Client(kFullRights);
  const _tagDTBRQU request = ClientRequest(client);
  // A client that edits the record starts from a copy with an empty passphrase. Taking that empty
  // text literally on the way back would erase the stored one on an edit of the hint alone.
  std::vector<uint8_t> control = ControlRecord(request, DTB_OPTION_CLIENT);
  ASSERT_EQ(control[DTB_MEDIA_ENCRYPTION_TEXT1_AT], 0);
  // Nine bytes include the terminator. Without it the last letter of the old hint would remain and
  // the text would read "new hintl".
  std::memcpy(control.data() + DTB_MEDIA_ENCRYPTION_TEXT2_AT, "new hint", 9);
  ASSERT_EQ(Put(request, medium_, DTB_MEDIA_PROPERTY, control, DTB_OPTION_CLIENT), SVC_OK);
  std::vector<uint8_t> stored = ControlRecord(engine_);
  EXPECT_EQ(Text(stored, DTB_MEDIA_ENCRYPTION_TEXT1_AT), "secret words");
  EXPECT_EQ(Text(stored, DTB_MEDIA_ENCRYPTION_TEXT2_AT), "new hint");

  // A passphrase the client does send replaces the old one.
  std::memcpy(control.data() + DTB_MEDIA_ENCRYPTION_TEXT1_AT, "other", 6);
  ASSERT_EQ(Put(request, medium_, DTB_MEDIA_PROPERTY, control, DTB_OPTION_CLIENT), SVC_OK);
  EXPECT_EQ(Text(ControlRecord(engine_), DTB_MEDIA_ENCRYPTION_TEXT1_AT), "other");
}

TEST_F(MediaPassphraseTest, APlainMediumKeepsNoEncryptionTexts) {
  std::vector<uint8_t> control = ControlRecord(engine_);
  // Only the word that marks the medium as encrypted is cleared. Both texts are still in the
  // record being put, so it is the put that has to drop them.
  Put32(control.data() + DTB_MEDIA_ENCRYPTION_WORD1_AT, 0);
  ASSERT_EQ(Put(engine_, medium_, DTB_MEDIA_PROPERTY, control), SVC_OK);
  std::vector<uint8_t> raw(DTB_MEDIA_PROPERTY_BYTES);
  // This call reads the stored property directly instead of through DtbClsGetProperty, so the
  // check sees what was kept and not what a normal read would show.
  DTB_PROPERTY_CALL call{&engine_,    0,
                         kFullRights, EntGetClassEx(OBJ_MEDIA),
                         &medium_,    OBJ_MEDIA,
                         nullptr,     DTB_MEDIA_PROPERTY,
                         0,           DTB_MEDIA_PROPERTY_BYTES,
                         raw.data(),  nullptr};
  uint32_t read = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    read = DtbClsGetPersistentProperty(&call);
  }
  ASSERT_EQ(read, SVC_OK);
  EXPECT_EQ(raw[DTB_MEDIA_ENCRYPTION_TEXT1_AT], 0) << "emptied before it was stored";
  EXPECT_EQ(raw[DTB_MEDIA_ENCRYPTION_TEXT2_AT], 0);
}

TEST_F(MediaTest, PagesAndMenuOfAMedium) {
  DTBPAGE pages{};
  _tagDTBCTX context{};
  uint32_t paged = 0;
  uint32_t menu = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    paged = DtbClsGetPages(&engine_, &medium_, &pages);
    menu = DtbClsGetContextInfo(&engine_, &medium_, &context);
  }
  ASSERT_EQ(paged, SVC_OK);
  ASSERT_EQ(menu, SVC_OK);
  bool control = false;
  bool status = false;
  // The second bound keeps the loop inside the arrays even if the count is too large.
  for (uint32_t i = 0; i < pages.count && i < DTB_PAGES; ++i) {
    // Both results start false, so a missing page fails the test just as a page with the wrong
    // mode does.
    if (pages.ids[i] == DTB_MEDIA_PROPERTY) control = pages.modes[i] == 0;
    if (pages.ids[i] == 0x41010001) status = pages.modes[i] == 1;
  }
  EXPECT_TRUE(control);
  EXPECT_TRUE(status);
  // The whole command array is searched, so the test depends neither on the order of the menu nor
  // on what else it holds.
  std::vector<uint32_t> commands(std::begin(context.commandIds), std::end(context.commandIds));
  for (uint32_t command : {0xFF840Du, 0xFF8100u})
    EXPECT_NE(std::find(commands.begin(), commands.end(), command), commands.end()) << command;
}

}  // namespace
