// The device and media pages: a record of a byte pattern is read, one field is edited by keys
// and F10 saves; the record written differs from the pattern only in that field's bytes. Escape
// writes nothing. Vaulting stamps the vault and return times only when the medium was not
// vaulted; the device options page lists media and offers automatic formatting only on a backup
// job, is narrower in a wizard and writes the device kinds in the per-device words alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cui/form.h"
#include "dtb/objectid.h"
#include "page_fixture.h"
#include "record_standin.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/status.h"

namespace {

using cad_fixture::Step;
using page_fixture::Bytes;
using page_fixture::DeleteFirst;
using page_fixture::Patterned;
using page_fixture::SetWord;
using page_fixture::Word;
using page_fixture::WritesOf;

// Most of these ids serve both to open a page and to name the record it reads and writes.
// kStreamSet and kReservation are only served as records here; no test opens a page by them.
enum : uint32_t {
  kMediaControl = 0x10111,
  kDeviceOptions = 0x1021D,
  kStreamControl = 0x20010402,
  kStreamSet = 0x22010401,
  kReservation = 0x20010A08,
  kOptical = 0x80F0251,
};
// Byte offsets in the media control record. They fit end to end with the texts the cases edit: 500
// bytes from 0, the two times at 0x1F4 and 0x1F8, 500 bytes from 0x1FC, which end at 0x3F0 where
// the flag word starts, then the number at 0x3F4.
constexpr uint32_t kVaultTimeAt = 0x1F4;
constexpr uint32_t kReturnTimeAt = 0x1F8;
constexpr uint32_t kMediaFlagsAt = 0x3F0;
constexpr uint32_t kVaulted = 0x8;
// In seconds: 31 * 86400 = 2678400.
constexpr uint32_t kThirtyOneDays = 2678400;
// Two parallel tables of 16 entries: ids of 16 bytes each, then kind words of 4 bytes each. 0x294
// + 16 * 16 = 0x394, so the kinds start right where the ids end.
constexpr uint32_t kDevicesAt = 0x294;
constexpr uint32_t kKindsAt = 0x394;
constexpr uint32_t kContainerClass = 0x401;  // a device container: its kinds follow the options

// Home then Delete drops the first character of a text. The expected records mirror this with
// DeleteFirst over the whole width of the field.
const std::vector<uint32_t> kCutFirst = {WIN_KEY_HOME, WIN_KEY_DELETE};
// A yes/no menu offers yes first.
const std::vector<uint32_t> kToYes = {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER};
// Opens a menu, moves one value down and takes it, so the result depends on the value the record
// starts with.
const std::vector<uint32_t> kMenuNext = {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER};

// Takes the first list by value and appends to that copy, so the shared key constants can be
// passed in and stay unchanged.
std::vector<uint32_t> Then(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void SetId(Bytes* record, uint32_t at, const SVC_GUID& id) {
  DtbPutObjectId(record->data() + at, id);
}

// A media control record as the catalog holds one: vaulted or not, a number of two digits.
Bytes MediaRecord(bool vaulted) {
  Bytes record = Patterned(2880);
  // The bit is cleared first, so that the argument alone decides whether the medium is vaulted and
  // not the byte pattern.
  const uint32_t flags = Word(record, kMediaFlagsAt) & ~kVaulted;
  SetWord(&record, kMediaFlagsAt, vaulted ? flags | kVaulted : flags);
  // Two digits let the number case delete one and type another: 12, End, Backspace, 7 gives 17.
  SetWord(&record, 0x3F4, 12);
  // A fixed moment in the past, so a fresh stamp can be told from times left as they were read.
  SetWord(&record, kVaultTimeAt, 1700000000);
  SetWord(&record, kReturnTimeAt, 1700000000 + kThirtyOneDays);
  return record;
}

class DevicePagesTest : public page_fixture::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before view_ is used.
    if (HasFatalFailure()) return;
    hDatabaseView = view_;
    device_ = Add(top_, "Loader", kContainerClass);
  }
  void TearDown() override {
    // The global is set for each test and cleared again before the base TearDown runs, so the
    // handle does not outlast its test.
    hDatabaseView = 0;
    PageTest::TearDown();
  }

  // The object the page belongs to reads as of the class.
  void ClassOfObject(uint32_t classId) {
    const SVC_GUID object = object_;
    record_standin::ChangeObjects([object, classId](_tagDTBOBJECT* read) {
      if (DtbSameObjectId(read->objectId, object)) read->classId = classId;
    });
  }

 public:
  // Device options with the loader in the first device entry holding the tape kind, the other
  // entries empty and automatic formatting off.
  Bytes DeviceRecord() {
    // Public because the case table builds its records from lambdas outside the class. It needs
    // device_, so it can run only after SetUp.
    Bytes record = Patterned(992);
    // The low two bits hold the automatic formatting mode and start at 0. The bits of 0x1F00 are
    // all set on purpose: a save must clear them, and that would not show if they were already
    // clear.
    SetWord(&record, 0, (Word(record, 0) & ~0x3u) | 0x1F00);
    for (uint32_t entry = 0; entry < 16; ++entry) {
      // Unused entries get a zero id and a zero kind, as the pattern bytes would otherwise stand
      // there as devices. Entry 0 has its id at 0x294 and its kind at 0x394; entry 15 has them at
      // 0x384 and 0x3D0.
      SetId(&record, kDevicesAt + 16 * entry, entry == 0 ? device_ : SVC_GUID{});
      SetWord(&record, kKindsAt + 4 * entry, entry == 0 ? 0x100 : 0);
    }
    return record;
  }

 protected:
  SVC_GUID device_{};
};

// One edit on one page. The record is built through the running test because the loader's id
// exists only then. The keys stop short of the last one: the save test adds F10, the cancel test
// Escape. A new case added to the table is run by both.
struct PageCase {
  const char* page;
  uint32_t id;
  std::function<Bytes(DevicePagesTest*)> record;
  std::string shown;
  std::vector<uint32_t> keys;
  std::function<void(Bytes*)> edited;  // the record the page must write
};

std::vector<PageCase> Cases() {
  // The F10 inside the two auto-format cases accepts the form that x opened; it does not save the
  // page. Their records still go through the page's own save.
  return {
      {"media text", kMediaControl, [](DevicePagesTest*) { return MediaRecord(false); },
       "Description:", kCutFirst, [](Bytes* r) { DeleteFirst(r, 0, 500); }},
      {"media number",
       kMediaControl,
       [](DevicePagesTest*) { return MediaRecord(false); },
       "Number:",
       {WIN_KEY_DOWN, WIN_KEY_END, WIN_KEY_BACKSPACE, '7'},
       [](Bytes* r) { SetWord(r, 0x3F4, 17); }},
      // Vaulted already: the location shows and the times stay as they were.
      {"media vault location", kMediaControl, [](DevicePagesTest*) { return MediaRecord(true); },
       "Vault location:", Then({WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN}, kCutFirst),
       [](Bytes* r) { DeleteFirst(r, 0x1FC, 500); }},
      {"device option", kDeviceOptions, [](DevicePagesTest* t) { return t->DeviceRecord(); },
       "Virtual drives:", Then({WIN_KEY_TAB, WIN_KEY_DOWN}, kToYes),
       [](Bytes* r) {
         // Yes adds 0x200 to the loader's kind, 0x100 | 0x200 = 0x300, in its own word, while the
         // bits for all devices in the option word go to 0.
         SetWord(r, 0, Word(*r, 0) & ~0x1F00u);
         SetWord(r, kKindsAt, 0x300);
       }},
      {"auto-format text", kDeviceOptions, [](DevicePagesTest* t) { return t->DeviceRecord(); },
       "Automatic formatting:",
       Then({WIN_KEY_TAB, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN,
             WIN_KEY_TAB, 'x', WIN_KEY_DOWN, WIN_KEY_DOWN},
            Then(kCutFirst, {WIN_KEY_F10})),
       [](Bytes* r) {
         // No device kind is edited here, yet the save still clears 0x1F00 in the option word; the
         // loader's kind word stays 0x100.
         SetWord(r, 0, Word(*r, 0) & ~0x1F00u);
         // The text follows the 16-byte folder id at 4: 4 + 16 = 0x14.
         DeleteFirst(r, 0x14, 256);
       }},
      {"auto-format mode", kDeviceOptions, [](DevicePagesTest* t) { return t->DeviceRecord(); },
       "Automatic formatting:",
       Then({WIN_KEY_TAB, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN,
             WIN_KEY_TAB, 'x'},
            Then(kMenuNext, {WIN_KEY_F10})),
       [](Bytes* r) { SetWord(r, 0, (Word(*r, 0) & ~0x1F00u) | 2); }},
      {"stream control", kStreamControl,
       [](DevicePagesTest*) {
         Bytes r = Patterned(4);
         // Starts at no, so that choosing yes changes the record and the expected word differs
         // from the one read in bit 0.
         SetWord(&r, 0, Word(r, 0) & ~1u);
         return r;
       },
       "Keep this stream apart", kToYes, [](Bytes* r) { SetWord(r, 0, Word(*r, 0) | 1); }},
      {"optical buffer", kOptical,
       [](DevicePagesTest*) {
         Bytes r = Patterned(38);
         // A definite starting value in place of the pattern's; one step down the menu from 2048
         // must write 8192.
         SetWord(&r, 4, 2048);
         return r;
       },
       "Buffer size:", kMenuNext, [](Bytes* r) { SetWord(r, 4, 8192); }},
  };
}

TEST_F(DevicePagesTest, AnEditChangesOnlyItsFieldsBytes) {
  for (const PageCase& c : Cases()) {
    SCOPED_TRACE(c.page);
    record_standin::Reset();
    // The backup class is needed for every device options case, as the automatic formatting link
    // shows for that class only.
    ClassOfObject(0x340);
    const Bytes read = c.record(this);
    record_standin::Serve(c.id, read);
    record_standin::Serve(kStreamSet, Bytes(4000));
    EXPECT_EQ(EditPage(object_, c.id, {{c.shown, Then(c.keys, {WIN_KEY_F10})}}), SVC_OK);
    Bytes expected = read;
    c.edited(&expected);
    // Exactly one write is required, and the assertion stops the test before front() could be
    // called on an empty list.
    ASSERT_EQ(WritesOf(c.id).size(), 1u) << (seen_.empty() ? "" : seen_.back());
    EXPECT_EQ(WritesOf(c.id).front(), expected) << seen_.back();
  }
}

TEST_F(DevicePagesTest, EscapeWritesNothing) {
  for (const PageCase& c : Cases()) {
    SCOPED_TRACE(c.page);
    record_standin::Reset();
    ClassOfObject(0x340);
    record_standin::Serve(c.id, c.record(this));
    record_standin::Serve(kStreamSet, Bytes(4000));
    record_standin::Serve(kReservation, Bytes(1600));
    // Escape puts back a text being edited, then leaves the page; an auto-format form accepted
    // before still leaves nothing written.
    std::vector<uint32_t> keys = c.keys;
    const auto has = [&keys](uint32_t key) {
      return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    // Home or End marks a case that is still inside a text, which takes one Escape more: the media
    // text case ends Home, Delete, Escape, Escape. Cases with x have left their text by the F10
    // that closed the form, so a single Escape leaves the page.
    if ((has(WIN_KEY_HOME) || has(WIN_KEY_END)) && !has('x')) keys.push_back(WIN_KEY_ESCAPE);
    keys.push_back(WIN_KEY_ESCAPE);
    EXPECT_EQ(EditPage(object_, c.id, {{c.shown, keys}}), CAD_CANCELLED);
    // Looks at writes of every record, not just the one under test.
    EXPECT_TRUE(record_standin::Writes().empty());
  }
}

TEST_F(DevicePagesTest, VaultingStampsNowAndThirtyOneDaysOnOnlyWhenTheMediumWasNotVaulted) {
  const std::vector<uint32_t> toVault = {WIN_KEY_DOWN, WIN_KEY_DOWN};
  // The last Down in each key list leaves the menu field, so the second step sees the page after
  // the switch has taken effect and before F10 saves. In the last case the menu is passed over
  // untouched.
  const struct {
    const char* name;
    bool vaulted;
    std::vector<uint32_t> keys;
    bool stamped, vaultedAfter;
  } cases[] = {
      {"vaulted now", false, Then(Then(toVault, kMenuNext), {WIN_KEY_DOWN}), true, true},
      {"unvaulted", true,
       Then(Then(toVault, {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER}), {WIN_KEY_DOWN}), false,
       false},
      {"left as vaulted", true, Then(toVault, {WIN_KEY_DOWN}), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record_standin::Reset();
    const Bytes read = MediaRecord(c.vaulted);
    record_standin::Serve(kMediaControl, read);
    // The page reads the clock itself, so the stamp cannot be known beforehand; it must lie
    // between these two readings.
    uint32_t before = 0, after = 0;
    ASSERT_EQ(SvcGetTime(&before), SVC_OK);
    EXPECT_EQ(EditPage(object_, kMediaControl, {{"Vaulted:", c.keys}, {"", {WIN_KEY_F10}}}),
              SVC_OK);
    ASSERT_EQ(SvcGetTime(&after), SVC_OK);
    ASSERT_EQ(WritesOf(kMediaControl).size(), 1u);
    const Bytes written = WritesOf(kMediaControl).front();
    Bytes expected = read;
    SetWord(&expected, kMediaFlagsAt,
            (Word(read, kMediaFlagsAt) & ~kVaulted) | (c.vaultedAfter ? kVaulted : 0));
    if (c.stamped) {
      // Once checked against both readings, the written time goes into the expected record, and
      // the return time is derived from it: 1700000000 would give 1702678400. The comparison below
      // then covers every byte, and without a stamp both old times must remain.
      const uint32_t vaultTime = Word(written, kVaultTimeAt);
      EXPECT_GE(vaultTime, before);
      EXPECT_LE(vaultTime, after);
      SetWord(&expected, kVaultTimeAt, vaultTime);
      SetWord(&expected, kReturnTimeAt, vaultTime + kThirtyOneDays);
    }
    EXPECT_EQ(written, expected);
    // The location and the times show while the medium is vaulted, at once when switched.
    ASSERT_GE(seen_.size(), 2u);
    EXPECT_EQ(seen_.front().find("Vault location:") != std::string::npos, c.vaulted);
    EXPECT_EQ(seen_[1].find("Vault location:") != std::string::npos, c.vaultedAfter) << seen_[1];
  }
}

TEST_F(DevicePagesTest, OnlyABackupJobChoosesMediaAndFormatsThem) {
  // The class alone varies; the device record is the same throughout. A class the page does not
  // handle must also leave the page pointer null, and there is then nothing to edit or destroy.
  const struct {
    uint32_t classId;
    uint32_t made;
    bool media;
  } cases[] = {{0x340, SVC_OK, true},
               {0x341, SVC_OK, false},
               {0x342, SVC_OK, false},
               {0x320, CAD_NOT_HANDLED, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.classId);
    record_standin::Reset();
    ClassOfObject(c.classId);
    record_standin::Serve(kDeviceOptions, DeviceRecord());
    void* page = nullptr;
    EXPECT_EQ(PrvCreatePage(view_, &object_, kDeviceOptions, nullptr, CAD_PAGE_SHEET, &page),
              c.made);
    if (c.made != SVC_OK) {
      EXPECT_EQ(page, nullptr);
      continue;
    }
    ASSERT_NE(page, nullptr);
    Play({{"Tape drives:", {WIN_KEY_ESCAPE}}});
    EXPECT_EQ(WinEditForm(static_cast<UsrForm*>(page)->form), CAD_CANCELLED);
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_.front().find("Automatic formatting:") != std::string::npos, c.media)
        << seen_.front();
    EXPECT_EQ(seen_.front().find("Media") != std::string::npos, c.media) << seen_.front();
    EXPECT_EQ(PrvDestroyPage(view_, &object_, kDeviceOptions, 0, page), SVC_OK);
  }
  EXPECT_TRUE(record_standin::Writes().empty());
}

TEST_F(DevicePagesTest, InAWizardTheDeviceListsAreTwentyColumnsNarrower) {
  ClassOfObject(0x340);
  record_standin::Serve(kDeviceOptions, DeviceRecord());
  // First index: 0 for the sheet, 1 for the wizard. Second index: 0 for field 1, 1 for field 7.
  // Only differences are compared, so the layout may change as long as both forms move together.
  int32_t widths[2][2] = {};
  int32_t columns[2] = {};
  for (const uint32_t flags : {CAD_PAGE_SHEET, CAD_PAGE_WIZARD}) {
    void* page = nullptr;
    ASSERT_EQ(PrvCreatePage(view_, &object_, kDeviceOptions, nullptr, flags, &page), SVC_OK);
    const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
    const size_t at = flags == CAD_PAGE_WIZARD ? 1 : 0;
    for (const uint32_t list : {1u, 7u}) {
      WinFldCtl* field = nullptr;
      ASSERT_EQ(WinGetField(form, list, &field), SVC_OK);
      widths[at][list == 1 ? 0 : 1] = field->width;
    }
    WinFldCtl* link = nullptr;
    ASSERT_EQ(WinGetField(form, 8, &link), SVC_OK);
    // The link, field 8, must shift left by the same 20 columns as the lists shrink.
    columns[at] = link->column;
    EXPECT_EQ(PrvDestroyPage(view_, &object_, kDeviceOptions, 0, page), SVC_OK);
  }
  EXPECT_EQ(widths[1][0], widths[0][0] - 20);
  EXPECT_EQ(widths[1][1], widths[0][1] - 20);
  EXPECT_EQ(columns[1], columns[0] - 20);
}

TEST_F(DevicePagesTest, AMovementKeyOnTheAutoFormatLinkPassesAndAnyOtherOpensItsForm) {
  ClassOfObject(0x340);
  record_standin::Serve(kDeviceOptions, DeviceRecord());
  const std::vector<uint32_t> toLink = {WIN_KEY_TAB,  WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN,
                                        WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_TAB};
  const struct {
    uint32_t key;
    bool opens;
  } cases[] = {{WIN_KEY_RIGHT, false}, {WIN_KEY_UP, false}, {'x', true}, {WIN_KEY_ENTER, true}};
  // An opened form takes one Escape and the page below it another; a key that only moves the
  // cursor leaves just the page to close. The record needs no renewal between cases, since none of
  // them saves.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(EditPage(object_, kDeviceOptions,
                       {{"Automatic formatting:", Then(toLink, {c.key})},
                        {"", c.opens ? std::vector<uint32_t>{WIN_KEY_ESCAPE, WIN_KEY_ESCAPE}
                                     : std::vector<uint32_t>{WIN_KEY_ESCAPE}}}),
              CAD_CANCELLED);
    ASSERT_GE(seen_.size(), 2u);
    EXPECT_EQ(seen_[1].find("Format media:") != std::string::npos, c.opens) << seen_[1];
  }
  EXPECT_TRUE(record_standin::Writes().empty());
}

// The automatic formatting form shows the media folder new media go to.
TEST_F(DevicePagesTest, TheAutoFormatFormShowsItsMediaFolder) {
  ClassOfObject(0x340);
  const SVC_GUID folder = Add(top_, "Fresh tapes");
  Bytes record = DeviceRecord();
  // Replaces the pattern bytes at 4 with the id of a real catalog object; the form has to find the
  // folder's name through it, as the record holds no name.
  SetId(&record, 0x004, folder);
  record_standin::Serve(kDeviceOptions, record);
  const std::vector<uint32_t> toLink = {WIN_KEY_TAB,  WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN,
                                        WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_TAB,  'x'};
  EXPECT_EQ(EditPage(object_, kDeviceOptions,
                     {{"Automatic formatting:", toLink},
                      {"Media folder:", {WIN_KEY_ESCAPE, WIN_KEY_ESCAPE}}}),
            CAD_CANCELLED);
  ASSERT_GE(seen_.size(), 2u);
  EXPECT_NE(seen_[1].find("Fresh tapes"), std::string::npos) << seen_[1];
  EXPECT_TRUE(record_standin::Writes().empty());
}

}  // namespace
