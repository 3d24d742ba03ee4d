// The agent configuration pages: a record of a byte pattern is read, one field edited by keys
// and F10 saves; the record written differs from the pattern only in that field's bytes, with
// the page's own flags. Escape writes nothing; a typed password reaches the record scrambled
// only when its repetition matches, an empty one keeps the stored password.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "page_fixture.h"
#include "record_standin.h"
#include "sup/scramble.h"
#include "sup/status.h"

namespace {

using page_fixture::Bytes;
using page_fixture::DeleteFirst;
using page_fixture::Patterned;
using page_fixture::SetWord;

enum : uint32_t {
  kEmail = 0x10221,
  kWindowsFs = 0x80F0501,
  kUnixFs = 0x80F1501,
  kCertificate = 0x80F4501,
  kExchange = 0x80F7501,
  kStorageGroup = 0x80F8501,
  kInstance = 0x80FF501,
  kInstanceNoOsUser = 0x8100501,
  kSqlServer = 0x8101501,
  kCommand = 0x20010400,
};

// Each page's record length, read and write flags and the words its menus and numbers edit,
// which the pattern holds as values the fields offer.
const struct PageRecord {
  uint32_t id;
  uint32_t length;
  uint32_t flags;
  std::vector<uint32_t> words;
} kPages[] = {
    {kEmail, 516, 0, {0x100}},
    {kWindowsFs, 92, 0, {0x40, 0x44, 0x48, 0x4C, 0x54, 0x58}},
    {kUnixFs, 16, 0, {0x0, 0x4, 0x8, 0xC}},
    {kSqlServer, 1320, 0, {0x4, 0x8, 0xC}},
    {kInstance, 768, 0, {}},
    {kInstanceNoOsUser, 768, 0, {}},
    {kExchange, 12, 0x200, {0x0, 0x4, 0x8}},
    {kStorageGroup, 12, 0x200, {0x0, 0x4, 0x8}},
    {kCertificate, 12, 0, {0x0, 0x4, 0x8}},
    {kCommand, 809, 0, {}},
};

const PageRecord& PageOf(uint32_t id) {
  for (const PageRecord& page : kPages) {
    if (page.id == id) return page;
  }
  ADD_FAILURE() << std::hex << id;
  return kPages[0];
}

Bytes Record(uint32_t id) {
  const PageRecord& page = PageOf(id);
  Bytes record = Patterned(page.length);
  for (uint32_t at : page.words) SetWord(&record, at, 0);
  return record;
}

std::vector<uint32_t> Keys(uint32_t downs, std::vector<uint32_t> keys) {
  std::vector<uint32_t> all(downs, WIN_KEY_DOWN);
  all.insert(all.end(), keys.begin(), keys.end());
  all.push_back(WIN_KEY_F10);
  return all;
}
std::vector<uint32_t> Typed(const std::string& text) {
  return std::vector<uint32_t>(text.begin(), text.end());
}
// A menu's second option; yes/no menus offer yes first, and their words are read as no.
const std::vector<uint32_t> kSecond = {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER};
const std::vector<uint32_t> kToYes = {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER};
const std::vector<uint32_t> kFirstDeleted = {WIN_KEY_HOME, WIN_KEY_DELETE};

// The password as the record holds it: scrambled letters, zeros after them.
void SetPassword(Bytes* record, uint32_t at, const char* password) {
  char coded[256] = {};
  ASSERT_EQ(SvcEncrypt2(coded, password, sizeof coded), SVC_OK);
  std::copy(coded, coded + sizeof coded, record->begin() + at);
}

std::string Differences(const Bytes& written, const Bytes& expected) {
  if (written.size() != expected.size()) return "length " + std::to_string(written.size());
  std::string text;
  for (size_t at = 0; at < expected.size(); ++at) {
    if (written[at] != expected[at]) text += " " + std::to_string(at);
  }
  return text;
}

class AgentPageTest : public page_fixture::PageTest {
 protected:
  // Serves the page's pattern, plays the steps and checks the one write: the pattern as edited,
  // with the page's flags.
  void ExpectWrite(uint32_t id, std::vector<cad_fixture::Step> steps,
                   const std::function<void(Bytes*)>& edited) {
    record_standin::Reset();
    const Bytes read = Record(id);
    record_standin::Serve(id, read);
    EXPECT_EQ(EditPage(object_, id, std::move(steps)), SVC_OK);
    Bytes expected = read;
    edited(&expected);
    const auto& writes = record_standin::Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].propertyId, id);
    EXPECT_EQ(writes[0].options, PageOf(id).flags);
    EXPECT_EQ(writes[0].bytes, expected) << Differences(writes[0].bytes, expected);
  }
  bool Hidden(void* page, uint32_t field) {
    WinFldCtl* control = nullptr;
    EXPECT_EQ(WinGetField(static_cast<UsrForm*>(page)->form, field, &control), SVC_OK) << field;
    return control == nullptr || (control->flags & WIN_FIELD_HIDDEN) != 0;
  }
};

TEST_F(AgentPageTest, AnEditChangesOnlyItsFieldsBytes) {
  const struct {
    const char* name;
    uint32_t id;
    const char* shown;
    std::vector<uint32_t> keys;
    std::function<void(Bytes*)> edited;
  } cases[] = {
      {"mail server", kEmail, "Mail server address:", Keys(0, kFirstDeleted),
       [](Bytes* r) { DeleteFirst(r, 0x000, 256); }},
      {"mail port", kEmail, "Mail server port:", Keys(1, {'2', '5'}),
       [](Bytes* r) { SetWord(r, 0x100, 25); }},
      {"mail sender", kEmail, "Sender address:", Keys(2, kFirstDeleted),
       [](Bytes* r) { DeleteFirst(r, 0x104, 256); }},
      {"drives to enable", kWindowsFs, "Drives to enable:", Keys(0, kFirstDeleted),
       [](Bytes* r) { DeleteFirst(r, 0x00, 32); }},
      {"drives to disable", kWindowsFs, "Drives to disable:", Keys(1, kFirstDeleted),
       [](Bytes* r) { DeleteFirst(r, 0x20, 32); }},
      {"removable drives", kWindowsFs, "", Keys(2, kToYes), [](Bytes* r) { SetWord(r, 0x40, 1); }},
      {"network drives", kWindowsFs, "", Keys(3, kToYes), [](Bytes* r) { SetWord(r, 0x44, 1); }},
      {"optical drives", kWindowsFs, "", Keys(4, kToYes), [](Bytes* r) { SetWord(r, 0x48, 1); }},
      {"floppy drives", kWindowsFs, "", Keys(5, kToYes), [](Bytes* r) { SetWord(r, 0x4C, 1); }},
      {"windows soft links", kWindowsFs, "", Keys(6, kToYes),
       [](Bytes* r) { SetWord(r, 0x58, 1); }},
      {"windows files once", kWindowsFs, "", Keys(7, kToYes),
       [](Bytes* r) { SetWord(r, 0x54, 1); }},
      {"unix soft links", kUnixFs, "Follow soft links:", Keys(0, kToYes),
       [](Bytes* r) { SetWord(r, 0x0, 1); }},
      {"remote mounts", kUnixFs, "", Keys(1, kToYes), [](Bytes* r) { SetWord(r, 0x4, 1); }},
      {"removable mounts", kUnixFs, "", Keys(2, kToYes), [](Bytes* r) { SetWord(r, 0x8, 1); }},
      {"unix files once", kUnixFs, "", Keys(3, kToYes), [](Bytes* r) { SetWord(r, 0xC, 1); }},
      // The server text is read-only: the cursor starts on the user name.
      {"sql user", kSqlServer, "User name:", Keys(0, kFirstDeleted),
       [](Bytes* r) { DeleteFirst(r, 0x010, 256); }},
      {"sql differential", kSqlServer, "", Keys(4, kSecond), [](Bytes* r) { SetWord(r, 0x8, 2); }},
      {"sql incremental", kSqlServer, "", Keys(5, kSecond), [](Bytes* r) { SetWord(r, 0x4, 1); }},
      {"instance user", kInstance, "Operating system user:", Keys(0, kFirstDeleted),
       [](Bytes* r) { DeleteFirst(r, 0x000, 256); }},
      {"instance system user", kInstance, "", Keys(3, kFirstDeleted),
       [](Bytes* r) { DeleteFirst(r, 0x200, 256); }},
      {"exchange differential", kExchange, "", Keys(1, kSecond),
       [](Bytes* r) { SetWord(r, 0x4, 2); }},
      {"exchange incremental", kExchange, "", Keys(2, kSecond),
       [](Bytes* r) { SetWord(r, 0x0, 1); }},
      {"storage group differential", kStorageGroup, "", Keys(1, kSecond),
       [](Bytes* r) { SetWord(r, 0x4, 2); }},
      {"certificate incremental", kCertificate, "", Keys(2, kSecond),
       [](Bytes* r) { SetWord(r, 0x0, 1); }},
      {"first command", kCommand, "Command before the backup:", Keys(0, kFirstDeleted),
       [](Bytes* r) { DeleteFirst(r, 0x000, 255); }},
      {"second command", kCommand, "", Keys(1, kFirstDeleted),
       [](Bytes* r) { DeleteFirst(r, 0x0FF, 255); }},
      {"third command", kCommand, "", Keys(2, kFirstDeleted),
       [](Bytes* r) { DeleteFirst(r, 0x1FE, 255); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectWrite(c.id, {{c.shown, c.keys}}, c.edited);
  }
}

TEST_F(AgentPageTest, EscapeWritesNothing) {
  for (const PageRecord& page : kPages) {
    SCOPED_TRACE(std::to_string(page.id));
    record_standin::Reset();
    record_standin::Serve(page.id, Record(page.id));
    EXPECT_EQ(EditPage(object_, page.id, {{"", {WIN_KEY_DOWN, WIN_KEY_ESCAPE}}}), CAD_CANCELLED);
    EXPECT_TRUE(record_standin::Writes().empty());
  }
}

// The forced full menu has one option: a stored method it does not offer goes back as full.
TEST_F(AgentPageTest, TheForcedFullMenuStoresFull) {
  for (const uint32_t id : {kSqlServer, kExchange, kCertificate}) {
    SCOPED_TRACE(std::to_string(id));
    const uint32_t at = id == kSqlServer ? 0xC : 0x8;
    record_standin::Reset();
    Bytes read = Record(id);
    SetWord(&read, at, 2);
    record_standin::Serve(id, read);
    EXPECT_EQ(EditPage(object_, id, {{"", {WIN_KEY_F10}}}), SVC_OK);
    Bytes expected = read;
    SetWord(&expected, at, 0);
    ASSERT_EQ(record_standin::Writes().size(), 1u);
    EXPECT_EQ(record_standin::Writes()[0].bytes, expected);
  }
}

TEST_F(AgentPageTest, APasswordTypedTwiceIsStoredScrambled) {
  const struct {
    const char* name;
    uint32_t id;
    uint32_t downs;  // to the password field
    uint32_t at;
  } cases[] = {
      {"sql server", kSqlServer, 1, 0x110},
      {"instance", kInstance, 1, 0x100},
      {"instance without system user", kInstanceNoOsUser, 1, 0x100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> keys = Typed("secret12");
    keys.push_back(WIN_KEY_DOWN);
    const std::vector<uint32_t> again = Typed("secret12");
    keys.insert(keys.end(), again.begin(), again.end());
    ExpectWrite(c.id, {{"Password again:", Keys(c.downs, keys)}},
                [&](Bytes* r) { SetPassword(r, c.at, "secret12"); });
  }
}

// With both texts empty, or differing, the stored password stays; the other edits are written.
TEST_F(AgentPageTest, AnEmptyOrMismatchedPasswordKeepsTheStoredOne) {
  ExpectWrite(kSqlServer, {{"", Keys(0, kFirstDeleted)}},
              [](Bytes* r) { DeleteFirst(r, 0x010, 256); });

  record_standin::Reset();
  const Bytes read = Record(kInstance);
  record_standin::Serve(kInstance, read);
  void* page = nullptr;
  ASSERT_EQ(PrvCreatePage(view_, &object_, kInstance, nullptr, CAD_PAGE_SHEET, &page), SVC_OK);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(Hidden(page, 4));
  std::vector<uint32_t> keys = Keys(0, kFirstDeleted);
  keys.pop_back();
  keys.push_back(WIN_KEY_DOWN);
  for (const char* text : {"secret12", "secret13"}) {
    const std::vector<uint32_t> typed = Typed(text);
    keys.insert(keys.end(), typed.begin(), typed.end());
    keys.push_back(WIN_KEY_DOWN);
  }
  keys.push_back(WIN_KEY_F10);
  Play({{"User name:", keys}, {"differ", {WIN_KEY_ENTER}}});
  EXPECT_EQ(WinEditForm(static_cast<UsrForm*>(page)->form), SVC_OK);
  // Leaving the repetition that differs shows the note.
  EXPECT_FALSE(Hidden(page, 4));
  EXPECT_EQ(PrvDestroyPage(view_, &object_, kInstance, 1, page), SVC_OK);
  ExpectPlayed();
  Bytes expected = read;
  DeleteFirst(&expected, 0x000, 256);
  ASSERT_EQ(record_standin::Writes().size(), 1u);
  EXPECT_EQ(record_standin::Writes()[0].bytes, expected)
      << Differences(record_standin::Writes()[0].bytes, expected);
}

TEST_F(AgentPageTest, TheNoteFollowsWhetherTheTwoPasswordsDiffer) {
  const struct {
    const char* name;
    uint32_t id;
    uint32_t note;
    const char* again;
    bool shown;
  } cases[] = {
      {"sql server, differ", kSqlServer, 5, "secret13", true},
      {"sql server, match", kSqlServer, 5, "secret12", false},
      {"instance, differ", kInstance, 4, "other", true},
      {"instance, match", kInstance, 4, "secret12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record_standin::Reset();
    record_standin::Serve(c.id, Record(c.id));
    void* page = nullptr;
    ASSERT_EQ(PrvCreatePage(view_, &object_, c.id, nullptr, CAD_PAGE_SHEET, &page), SVC_OK);
    ASSERT_NE(page, nullptr);
    // Typed into the password, then into its repetition, which is left upwards.
    std::vector<uint32_t> keys = {WIN_KEY_DOWN};
    for (const uint32_t leave : {WIN_KEY_DOWN, WIN_KEY_UP}) {
      const std::vector<uint32_t> typed = Typed(leave == WIN_KEY_DOWN ? "secret12" : c.again);
      keys.insert(keys.end(), typed.begin(), typed.end());
      keys.push_back(leave);
    }
    keys.push_back(WIN_KEY_ESCAPE);
    Play({{"", keys}});
    EXPECT_EQ(WinEditForm(static_cast<UsrForm*>(page)->form), CAD_CANCELLED);
    ExpectPlayed();
    EXPECT_EQ(Hidden(page, c.note), !c.shown);
    EXPECT_EQ(PrvDestroyPage(view_, &object_, c.id, 0, page), SVC_OK);
    EXPECT_TRUE(record_standin::Writes().empty());
  }
}

// Opened with either id the page writes that property; only one shows the system user.
TEST_F(AgentPageTest, TheInstancePageFollowsItsPageId) {
  for (const uint32_t id : {kInstance, kInstanceNoOsUser}) {
    SCOPED_TRACE(std::to_string(id));
    record_standin::Reset();
    record_standin::Serve(id, Record(id));
    void* page = nullptr;
    ASSERT_EQ(PrvCreatePage(view_, &object_, id, nullptr, CAD_PAGE_SHEET, &page), SVC_OK);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(Hidden(page, 5), id == kInstanceNoOsUser);
    EXPECT_EQ(PrvDestroyPage(view_, &object_, id, 1, page), SVC_OK);
    ASSERT_EQ(record_standin::Writes().size(), 1u);
    EXPECT_EQ(record_standin::Writes()[0].propertyId, id);
    EXPECT_EQ(record_standin::Writes()[0].bytes, Record(id));
  }
}

}  // namespace
