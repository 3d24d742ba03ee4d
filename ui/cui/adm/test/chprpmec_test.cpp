// Tests of the media encryption and compression pages of backup, format and copy jobs: the
// record table (an edit by keys changes only its field's bytes), the fields each data mode shows,
// the passphrase entry (too short refused, a new one typed twice) and, against the catalog's own
// reads, an encrypted job saved unchanged keeping its mode and passphrase while an emptied field
// turns encryption off; a page left with Escape writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cui/form.h"
#include "dtb/crypto.h"
#include "page_fixture.h"
#include "record_standin.h"
#include "sup/bytes.h"
#include "sup/scramble.h"
#include "sup/status.h"

namespace {

using page_fixture::Bytes;
using page_fixture::Patterned;
using page_fixture::SetWord;
using page_fixture::Word;
using page_fixture::WritesOf;

constexpr uint32_t kCryptoControl = 0x230;
enum : uint32_t { kBackupJob = 0x340, kFormatJob = 0x350, kCopyJob = 0x35D };
enum : uint32_t { kOff = 0, kSoftware = 1, kHardware = 2, kAutomatic = 255 };
constexpr uint32_t kFirstAlgorithm = 21;
constexpr uint32_t kSecondAlgorithm = 23;
constexpr uint32_t kPassphraseAt = 8;
constexpr uint32_t kPassphraseBytes = 384;
constexpr uint32_t kHintAt = 0x188;
constexpr uint32_t kHintBytes = 512;

struct Page {
  const char* name;
  uint32_t property;
  uint32_t classId;
  uint32_t bytes;
  uint32_t modePrompt;  // the prompt the screen shows when the page opens
  uint32_t softwareAt;  // 0: none
  uint32_t hardwareAt;  // 0: none
  uint32_t fields[4];   // algorithm, passphrase, hint, hardware compression (0 none)
  uint32_t toMode;      // Down keys from the first field to the mode
};
constexpr Page kBackup = {"backup", 0x40010217, kBackupJob,   912, 0xB012E,
                          0x388,    0x38C,      {4, 5, 6, 2}, 2};
constexpr Page kFormat = {"format", 0x20010218, kFormatJob, 904, 0xB0118, 0, 0, {2, 3, 4, 0}, 0};
constexpr Page kCopy = {"copy", 0x4001021A, kCopyJob, 912, 0xB0135, 0, 0x388, {4, 5, 6, 2}, 1};
const Page* const kPages[] = {&kBackup, &kFormat, &kCopy};

// A record of letters whose mode and algorithm are ones the menus offer, compression off.
Bytes Record(const Page& page, uint32_t mode = kAutomatic) {
  Bytes record = Patterned(page.bytes);
  SetWord(&record, 0, mode);
  SetWord(&record, 4, kFirstAlgorithm);
  if (page.softwareAt != 0) SetWord(&record, page.softwareAt, 0);
  if (page.hardwareAt != 0) SetWord(&record, page.hardwareAt, 0);
  return record;
}

std::vector<uint32_t> Downs(uint32_t count, std::vector<uint32_t> then = {}) {
  std::vector<uint32_t> keys(count, WIN_KEY_DOWN);
  keys.insert(keys.end(), then.begin(), then.end());
  return keys;
}
std::vector<uint32_t> Text(const std::string& text, uint32_t end = WIN_KEY_ENTER) {
  std::vector<uint32_t> keys = cad_fixture::Typed(text);
  keys.push_back(end);
  return keys;
}
// A text field's stored letters read back.
std::string Unscrambled(const uint8_t* field, uint32_t size) {
  std::string letters(reinterpret_cast<const char*>(field), size);
  letters.resize(strnlen(letters.c_str(), size));
  std::vector<char> plain(size, 0);
  EXPECT_EQ(SvcDecrypt2(plain.data(), letters.c_str(), size), SVC_OK);
  return plain.data();
}

class MediaEncryptionTest : public page_fixture::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    DtbWellKnownIds().cryptoDrivers =
        store_fixture::StoreTest::Add(root_, kCryptoControl, "Crypto");
    Driver("A", kFirstAlgorithm, "Twofold");
    Driver("B", kSecondAlgorithm, "Threefold");
  }
  void TearDown() override {
    DtbWellKnownIds().cryptoDrivers = SVC_GUID{};
    PageTest::TearDown();
  }
  void Driver(const char* name, uint32_t id, const char* algorithm) {
    const SVC_GUID driver =
        store_fixture::StoreTest::Add(DtbWellKnownIds().cryptoDrivers, OBJ_DRV_ENCRYPTION, name);
    std::vector<uint8_t> record(DTB_CRS_INFO_BYTES, 0);
    bytes::PutU32(record.data(), DTB_CRS_KIND_SOFTWARE);
    bytes::PutU32(record.data() + 4, 2);
    bytes::PutU32(record.data() + 12, id);
    std::memcpy(record.data() + 16, algorithm, std::strlen(algorithm));
    ASSERT_EQ(Put(engine_, driver, DTB_PROPERTY_CRS_INFO, record, 0x200), SVC_OK);
  }
  SVC_GUID Job(const Page& page, const Bytes& record) {
    const SVC_GUID job = Add(top_, page.name, page.classId);
    record_standin::Reset();
    record_standin::Serve(page.property, record);
    return job;
  }
  // The record as the catalog holds it, not as a client reads it.
  Bytes Stored(const SVC_GUID& job, const Page& page) {
    Bytes record(page.bytes, 0xEE);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&engine_, &job, page.property, page.bytes, 0, record.data()),
              SVC_OK);
    return record;
  }
  std::vector<bool> Hidden(void* page, const Page& kind) {
    std::vector<bool> hidden;
    for (uint32_t field : kind.fields) {
      WinFldCtl* record = nullptr;
      if (field == 0) continue;
      EXPECT_EQ(WinGetField(static_cast<UsrForm*>(page)->form, field, &record), SVC_OK);
      hidden.push_back(record != nullptr && (record->flags & WIN_FIELD_HIDDEN) != 0);
    }
    return hidden;
  }
};

// An edit by keys changes only its field's bytes: words to the value chosen, texts to the
// scrambled form of what was typed.
TEST_F(MediaEncryptionTest, AnEditChangesOnlyItsFieldAndTheRestGoesBackAsRead) {
  const std::string secret = "correct horse";
  struct Case {
    const char* what;
    const Page* page;
    std::vector<cad_fixture::Step> steps;
    uint32_t at, size;
    uint32_t word;     // a word's new value
    std::string text;  // or a text's
  };
  const auto menu = [](uint32_t downs, uint32_t key) {
    return Downs(downs, {WIN_KEY_ENTER, key, WIN_KEY_ENTER, WIN_KEY_F10});
  };
  // The passphrase typed, then again in the library's second form; its confirmation taken.
  const auto passphrase = [&](const Page& page, uint32_t downs) {
    return std::vector<cad_fixture::Step>{{Message(page.modePrompt), Downs(downs, Text(secret))},
                                          {Message(0x2A0075), Text(secret)},
                                          {Message(0x2A0076), {WIN_KEY_ENTER}},
                                          {"", {WIN_KEY_F10}}};
  };
  const auto hint = [&](const Page& page, uint32_t downs) {
    return std::vector<cad_fixture::Step>{
        {Message(page.modePrompt), Downs(downs, Text("the usual", WIN_KEY_F10))}};
  };
  const Case cases[] = {
      {"backup software compression", &kBackup, {{"", menu(0, WIN_KEY_DOWN)}}, 0x388, 4, 1, ""},
      {"backup hardware compression", &kBackup, {{"", menu(1, WIN_KEY_DOWN)}}, 0x38C, 4, 1, ""},
      {"backup mode", &kBackup, {{"", menu(2, WIN_KEY_UP)}}, 0, 4, kHardware, ""},
      {"backup algorithm", &kBackup, {{"", menu(3, WIN_KEY_DOWN)}}, 4, 4, kSecondAlgorithm, ""},
      {"backup passphrase", &kBackup, passphrase(kBackup, 4), kPassphraseAt, kPassphraseBytes, 0,
       secret},
      {"backup hint", &kBackup, hint(kBackup, 5), kHintAt, kHintBytes, 0, "the usual"},
      {"format mode", &kFormat, {{"", menu(0, WIN_KEY_UP)}}, 0, 4, kHardware, ""},
      {"format algorithm", &kFormat, {{"", menu(1, WIN_KEY_DOWN)}}, 4, 4, kSecondAlgorithm, ""},
      {"format passphrase", &kFormat, passphrase(kFormat, 2), kPassphraseAt, kPassphraseBytes, 0,
       secret},
      {"format hint", &kFormat, hint(kFormat, 3), kHintAt, kHintBytes, 0, "the usual"},
      {"copy hardware compression", &kCopy, {{"", menu(0, WIN_KEY_DOWN)}}, 0x388, 4, 1, ""},
      {"copy mode", &kCopy, {{"", menu(1, WIN_KEY_UP)}}, 0, 4, kHardware, ""},
      {"copy algorithm", &kCopy, {{"", menu(2, WIN_KEY_DOWN)}}, 4, 4, kSecondAlgorithm, ""},
      {"copy passphrase", &kCopy, passphrase(kCopy, 3), kPassphraseAt, kPassphraseBytes, 0, secret},
      {"copy hint", &kCopy, hint(kCopy, 4), kHintAt, kHintBytes, 0, "the usual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes read = Record(*c.page);
    const SVC_GUID job = Job(*c.page, read);
    EXPECT_EQ(EditPage(job, c.page->property, c.steps), SVC_OK);
    const std::vector<Bytes> writes = WritesOf(c.page->property);
    ASSERT_EQ(writes.size(), 1u) << seen_.back();
    const Bytes& written = writes[0];
    ASSERT_EQ(written.size(), read.size());
    Bytes expected = read;
    if (c.text.empty()) {
      SetWord(&expected, c.at, c.word);
    } else {
      EXPECT_EQ(Unscrambled(written.data() + c.at, c.size), c.text);
      std::memcpy(expected.data() + c.at, written.data() + c.at, c.size);
      EXPECT_EQ(written[c.at + c.size - 1], 0);
    }
    EXPECT_EQ(written, expected);
    Delete(job);
  }
}

TEST_F(MediaEncryptionTest,
       EachModeShowsItsFieldsAndSoftwareEncryptionTurnsHardwareCompressionOff) {
  // Hidden: algorithm, passphrase, hint, hardware compression (the format page has none).
  struct Case {
    uint32_t mode;
    std::vector<bool> hidden;
  };
  const Case cases[] = {{kOff, {true, true, true, false}},
                        {kSoftware, {false, false, false, true}},
                        {kHardware, {true, false, false, false}},
                        {kAutomatic, {false, false, false, false}}};
  for (const Page* kind : kPages) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind->name) + " mode " + std::to_string(c.mode));
      Bytes read = Record(*kind, c.mode);
      if (kind->hardwareAt != 0) SetWord(&read, kind->hardwareAt, 1);
      const SVC_GUID job = Job(*kind, read);
      void* page = nullptr;
      ASSERT_EQ(PrvCreatePage(view_, &job, kind->property, nullptr, CAD_PAGE_SHEET, &page), SVC_OK);
      ASSERT_NE(page, nullptr);
      std::vector<bool> hidden = c.hidden;
      if (kind->hardwareAt == 0) hidden.pop_back();
      EXPECT_EQ(Hidden(page, *kind), hidden);
      EXPECT_EQ(PrvDestroyPage(view_, &job, kind->property, 1, page), SVC_OK);
      const std::vector<Bytes> writes = WritesOf(kind->property);
      ASSERT_EQ(writes.size(), 1u);
      if (kind->hardwareAt != 0) {
        EXPECT_EQ(Word(writes[0], kind->hardwareAt), c.mode == kSoftware ? 0u : 1u);
      }
      Delete(job);
    }
  }
}

// Leaving the mode field applies its choice at once: automatic to software hides the drive's
// compression and turns it off, back to automatic shows it again, off. A choice moves the cursor
// on to the next field.
TEST_F(MediaEncryptionTest, ChangingTheModeShowsAndHidesTheFieldsAtOnce) {
  for (const Page* kind : {&kBackup, &kCopy}) {
    SCOPED_TRACE(kind->name);
    Bytes read = Record(*kind);
    SetWord(&read, kind->hardwareAt, 1);
    const SVC_GUID job = Job(*kind, read);
    void* page = nullptr;
    ASSERT_EQ(PrvCreatePage(view_, &job, kind->property, nullptr, CAD_PAGE_SHEET, &page), SVC_OK);
    const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
    std::vector<bool> seenAfterSoftware;
    Play({{Message(kind->modePrompt),
           Downs(kind->toMode, {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_UP, WIN_KEY_ENTER})},
          {"",
           {WIN_KEY_UP, WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_ENTER},
           [&] { seenAfterSoftware = Hidden(page, *kind); }},
          {"", {WIN_KEY_F10}}});
    EXPECT_EQ(WinEditForm(form), SVC_OK);
    ExpectPlayed();
    EXPECT_EQ(seenAfterSoftware, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(Hidden(page, *kind), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(PrvDestroyPage(view_, &job, kind->property, 1, page), SVC_OK);
    const std::vector<Bytes> writes = WritesOf(kind->property);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(Word(writes[0], 0), kAutomatic);
    EXPECT_EQ(Word(writes[0], kind->hardwareAt), 0u);
    Delete(job);
  }
}

TEST_F(MediaEncryptionTest, APageLeftWithEscapeWritesNothing) {
  for (const Page* kind : kPages) {
    SCOPED_TRACE(kind->name);
    const SVC_GUID job = Job(*kind, Record(*kind));
    EXPECT_EQ(EditPage(job, kind->property,
                       {{Message(kind->modePrompt),
                         Downs(kind->toMode, {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER})},
                        {"", Downs(2, Text("the usual", WIN_KEY_ESCAPE))},
                        {"", {WIN_KEY_ESCAPE}}}),
              WIN_ESCAPED);
    EXPECT_TRUE(WritesOf(kind->property).empty());
    Delete(job);
  }
}

// Against the catalog itself, which never hands a passphrase back and keeps the stored one when
// a write leaves it empty.
class StoredPassphraseTest : public MediaEncryptionTest {
 protected:
  static constexpr char kSecret[] = "eight or more";

  // Software encryption and a passphrase, set on the page.
  SVC_GUID Encrypted(const Page& page) {
    const SVC_GUID job = Add(top_, page.name, page.classId);
    record_standin::Reset();
    EXPECT_EQ(
        EditPage(job, page.property,
                 {{Message(page.modePrompt),
                   Downs(page.toMode, {WIN_KEY_ENTER, WIN_KEY_HOME, WIN_KEY_DOWN, WIN_KEY_ENTER})},
                  {"", Downs(1, Text(kSecret))},
                  {Message(0x2A0075), Text(kSecret)},
                  {Message(0x2A0076), {WIN_KEY_ENTER}},
                  {"", {WIN_KEY_F10}}}),
        SVC_OK);
    const Bytes stored = Stored(job, page);
    EXPECT_EQ(Word(stored, 0), kSoftware);
    EXPECT_EQ(Unscrambled(stored.data() + kPassphraseAt, kPassphraseBytes), kSecret);
    return job;
  }
};

TEST_F(StoredPassphraseTest, AnEncryptedJobSavedUnchangedKeepsItsModeAndPassphrase) {
  for (const Page* kind : {&kBackup, &kFormat}) {
    SCOPED_TRACE(kind->name);
    const SVC_GUID job = Encrypted(*kind);
    EXPECT_EQ(EditPage(job, kind->property, {{Message(kind->modePrompt), {WIN_KEY_F10}}}), SVC_OK);
    const Bytes stored = Stored(job, *kind);
    EXPECT_EQ(Word(stored, 0), kSoftware);
    EXPECT_EQ(Unscrambled(stored.data() + kPassphraseAt, kPassphraseBytes), kSecret);
    Delete(job);
  }
}

// The library refuses a passphrase under 8 characters and leaves the field empty; an emptied
// field turns encryption off, and the catalog keeps the passphrase stored before.
TEST_F(StoredPassphraseTest, AnEmptiedOrTooShortPassphraseTurnsEncryptionOff) {
  const struct {
    const char* what;
    std::vector<uint32_t> typed;
  } cases[] = {{"emptied", {WIN_KEY_ENTER}}, {"seven characters", Text("1234567")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SVC_GUID job = Encrypted(kBackup);
    // Software encryption hides the drive's compression: the passphrase is the third field on.
    std::vector<uint32_t> keys = Downs(3, {WIN_KEY_ENTER});
    keys.insert(keys.end(), c.typed.begin(), c.typed.end());
    EXPECT_EQ(EditPage(job, kBackup.property,
                       {{Message(kBackup.modePrompt), keys},
                        {Message(0x2A0077), {WIN_KEY_ENTER}},
                        {"", {WIN_KEY_DOWN, WIN_KEY_F10}}}),
              SVC_OK);
    const Bytes stored = Stored(job, kBackup);
    EXPECT_EQ(Word(stored, 0), kOff);
    EXPECT_EQ(Unscrambled(stored.data() + kPassphraseAt, kPassphraseBytes), kSecret);
    Delete(job);
  }
}

// A job never encrypted saved with an empty passphrase stays off whatever mode was chosen.
TEST_F(StoredPassphraseTest, AModeChosenWithoutAPassphraseIsNotStored) {
  const SVC_GUID job = Add(top_, "Plain", kFormatJob);
  record_standin::Reset();
  EXPECT_EQ(EditPage(job, kFormat.property,
                     {{Message(kFormat.modePrompt),
                       {WIN_KEY_ENTER, WIN_KEY_HOME, WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_F10}}}),
            SVC_OK);
  EXPECT_EQ(Word(Stored(job, kFormat), 0), kOff);
}

}  // namespace

// A virtual library's policy holds its copies' media settings as a block of the copy page's
// record: the link on the policy page edits that block in place, and it reaches the catalog
// only with the policy at the policy page's save.
TEST_F(MediaEncryptionTest, TheLibraryPolicysCopyMediaLinkEditsItsBlockInPlace) {
  constexpr uint32_t kPolicyPage = 0x40010004;
  constexpr uint32_t kLogOptions = 0x10203;
  constexpr uint32_t kBlockAt = 0x20;
  constexpr uint32_t kCopyPolicyPrompt = 0xB02AC;
  // Capacity limited, copies on, no destination yet; the block as the copy page's record.
  Bytes policy = Patterned(944);
  SetWord(&policy, 0, 2880);
  SetWord(&policy, 4, 3072);
  SetWord(&policy, 8, 0x10 | 0x1);
  for (uint32_t at = 0xC; at < kBlockAt; at += 4) SetWord(&policy, at, 0);
  const Bytes block = Record(kCopy);
  std::copy(block.begin(), block.end(), policy.begin() + kBlockAt);
  Bytes log = Patterned(800);
  SetWord(&log, 0, (Word(log, 0) & ~0x7u) | 1);
  const std::vector<uint32_t> toLink = Downs(15, {WIN_KEY_ENTER});
  const std::vector<uint32_t> hardwareOn = {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER};
  struct Case {
    const char* what;
    uint32_t copyEnd, policyEnd;  // the keys that leave the copy page and the policy page
    uint32_t edited;              // the policy page's result
    bool written;
    uint32_t hardware;  // the block's hardware compression as written
  };
  const Case cases[] = {
      {"both saved", WIN_KEY_F10, WIN_KEY_F10, SVC_OK, true, 1},
      {"the copy page left with Escape", WIN_KEY_ESCAPE, WIN_KEY_F10, SVC_OK, true, 0},
      {"the policy page left with Escape", WIN_KEY_F10, WIN_KEY_ESCAPE, CAD_CANCELLED, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    record_standin::Reset();
    record_standin::Serve(kPolicyPage, policy);
    record_standin::Serve(kLogOptions, log);
    std::vector<uint32_t> copyKeys = hardwareOn;
    copyKeys.push_back(c.copyEnd);
    EXPECT_EQ(EditPage(object_, kPolicyPage,
                       {{Message(kCopyPolicyPrompt), toLink},
                        {Message(kCopy.modePrompt), copyKeys},
                        {Message(kCopyPolicyPrompt), {c.policyEnd}}}),
              c.edited);
    EXPECT_TRUE(WritesOf(kCopy.property).empty());
    const std::vector<Bytes> writes = WritesOf(kPolicyPage);
    ASSERT_EQ(writes.size(), c.written ? 1u : 0u);
    if (!c.written) continue;
    Bytes expected = policy;
    SetWord(&expected, kBlockAt + kCopy.hardwareAt, c.hardware);
    EXPECT_EQ(writes[0], expected);
  }
}
