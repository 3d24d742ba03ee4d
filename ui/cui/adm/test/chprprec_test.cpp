// The record pages' table: each page reads a record of a byte pattern, one field is edited by
// keys and F10 saves; the record written differs from the pattern only in that field's bytes.
// Escape writes nothing, nor does a page the sheet shows with flag 0x1, and a reply shorter than
// the record reads as zeros past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dtb/objectid.h"
#include "dtb/records.h"
#include "dtb/tables.h"
#include "page_fixture.h"
#include "record_standin.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using cad_fixture::Step;
using page_fixture::Bytes;
using page_fixture::DeleteFirst;
using page_fixture::Patterned;
using page_fixture::SetWord;
using page_fixture::Word;
using page_fixture::WritesOf;

enum : uint32_t {
  kGeneral = 0x40010100,
  kDescription = 0x20010101,
  kAddress = 0x10010102,
  kStorage = 0x4001010C,
  kCommand = 0x4001010F,
  kDriver = 0x20010112,
  kPreferences = 0x2001010E,
};
constexpr uint32_t kHasDescription = 0x8000;
constexpr uint32_t kNoRename = 0x2;
constexpr uint32_t kAuditRight = 0x1;
constexpr uint32_t kAuditPrompt = 0xB00E0;

uint32_t FirstIcon() {
  uint32_t first = 0;
  _tagVariant data{};
  data.value.pointer = &first;
  SUP_IGNORE_STATUS(EntEnumIconIdInfo(
      [](_tagDTBRENDER_ICON* icon, _tagVariant* into) -> uint32_t {
        *static_cast<uint32_t*>(into->value.pointer) = icon->iconId;
        return 1;
      },
      &data));
  return first;
}

const std::vector<uint32_t> kMenuOpenNext = {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER};
const std::vector<uint32_t> kCutFirst = {WIN_KEY_HOME, WIN_KEY_DELETE};

struct RecordCase {
  const char* page;
  uint32_t id;
  uint32_t length;
  // The words a menu shows set to values it offers, as the catalog would hand them.
  std::function<void(Bytes*)> offered;
  std::string shown;  // on the page before the keys
  std::vector<uint32_t> keys;
  std::function<void(Bytes*)> edited;  // the record the page must write; none: no write
};

std::vector<RecordCase> Cases() {
  const auto keys = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    a.push_back(WIN_KEY_F10);
    return a;
  };
  const auto general = [](Bytes* r) {
    SetWord(r, 0x3C, 0);
    SetWord(r, 0x44, FirstIcon());
  };
  return {
      {"general name", kGeneral, 348, general, "Name:", keys({}, kCutFirst),
       [](Bytes* r) { DeleteFirst(r, 0x5C, 256); }},
      {"general audit", kGeneral, 348, general, "Audit", keys({WIN_KEY_DOWN}, kMenuOpenNext),
       [](Bytes* r) { SetWord(r, 0x3C, 1); }},
      // Nothing on it can change and the catalog keeps a node's address: it writes nothing.
      {"address", kAddress, 64, nullptr, "Node id:", {WIN_KEY_F10}, nullptr},
      {"storage stream", kStorage, 8, [](Bytes* r) { SetWord(r, 0, 0); }, "Data only",
       keys({}, kMenuOpenNext), [](Bytes* r) { SetWord(r, 0, 1); }},
      {"command id", kCommand, 24,
       [](Bytes* r) {
         SetWord(r, 0, 0xFF1000);
         SetWord(r, 4, 0);
       },
       "Command to run:", keys({}, kMenuOpenNext), [](Bytes* r) { SetWord(r, 0, 0xFF2000); }},
      {"driver control", kDriver, 4, [](Bytes* r) { SetWord(r, 0, Word(*r, 0) | 1); }, "Yes",
       keys({}, kMenuOpenNext), [](Bytes* r) { SetWord(r, 0, Word(*r, 0) & ~1u); }},
      {"preferences browser", kPreferences, 308, [](Bytes* r) { SetWord(r, 0, 3); },
       "Web browser:", keys({WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN}, kCutFirst),
       [](Bytes* r) { DeleteFirst(r, 0x2C, 256); }},
  };
}

class RecordPagesTest : public page_fixture::PageTest {
 protected:
  uint32_t EditPage(uint32_t pageId, const std::string& shown, std::vector<uint32_t> keys) {
    return PageTest::EditPage(object_, pageId, {{shown, std::move(keys)}});
  }

  // The case's record: the pattern with the words its menus show set to offered values,
  // served alone.
  static Bytes ServeCase(const RecordCase& c) {
    Bytes read = Patterned(c.length);
    if (c.offered) c.offered(&read);
    record_standin::Reset();
    record_standin::Serve(c.id, read);
    return read;
  }
};

TEST_F(RecordPagesTest, AnEditChangesOnlyItsFieldsBytes) {
  for (const RecordCase& c : Cases()) {
    SCOPED_TRACE(c.page);
    const Bytes read = ServeCase(c);
    record_standin::Serve(kDescription, Bytes(576));
    EXPECT_EQ(EditPage(c.id, c.shown, c.keys), SVC_OK);
    std::vector<Bytes> expected;
    if (c.edited) {
      expected.push_back(read);
      c.edited(&expected.back());
    }
    EXPECT_EQ(WritesOf(c.id), expected) << seen_.front();
    // An object without a description, whose texts stay empty, gets none written.
    EXPECT_TRUE(WritesOf(kDescription).empty());
  }
}

TEST_F(RecordPagesTest, EscapeWritesNothing) {
  for (const RecordCase& c : Cases()) {
    SCOPED_TRACE(c.page);
    ServeCase(c);
    // Escape first puts back the text being edited, then leaves the page.
    std::vector<uint32_t> keys = c.keys;
    keys.back() = WIN_KEY_ESCAPE;
    if (std::find(keys.begin(), keys.end(), WIN_KEY_HOME) != keys.end())
      keys.push_back(WIN_KEY_ESCAPE);
    EXPECT_EQ(EditPage(c.id, c.shown, keys), CAD_CANCELLED);
    EXPECT_TRUE(record_standin::Writes().empty());
  }
}

TEST_F(RecordPagesTest, APageTheSheetShowsWithFlagOneIsNeverSaved) {
  DTBPAGE pages{};
  for (const RecordCase& c : Cases()) {
    Bytes read = Patterned(c.length);
    if (c.offered) c.offered(&read);
    record_standin::Serve(c.id, read);
    bool listed = false;
    for (uint32_t at = 0; at < pages.count; ++at) listed = listed || pages.ids[at] == c.id;
    if (listed) continue;
    pages.ids[pages.count] = c.id;
    pages.modes[pages.count] = CAD_PAGE_READ_ONLY;
    ++pages.count;
  }
  Play({{"Name:", {WIN_KEY_F10}}});
  EXPECT_EQ(PrvShowPages(view_, &object_, "Thing", &pages, true, kGeneral), SVC_OK);
  ExpectPlayed();
  EXPECT_TRUE(record_standin::Writes().empty());
}

TEST_F(RecordPagesTest, AShortReplyReadsAsZerosPastItsEnd) {
  // The storage record's first word alone: its second goes back as zero.
  Bytes read(4);
  SetWord(&read, 0, 1);
  record_standin::Serve(kStorage, read);
  EXPECT_EQ(EditPage(kStorage, "Data and its streams", {WIN_KEY_F10}), SVC_OK);
  Bytes expected(8);
  SetWord(&expected, 0, 1);
  EXPECT_EQ(WritesOf(kStorage), std::vector<Bytes>{expected});
}

// The description record is read only where the object has one, and then written back whole,
// an edited text alone changed.
TEST_F(RecordPagesTest, AnObjectWithADescriptionHasItReadAndWrittenBack) {
  record_standin::ChangeObjects([](_tagDTBOBJECT* object) { object->flags |= kHasDescription; });
  Bytes general = Patterned(348);
  SetWord(&general, 0x3C, 0);
  SetWord(&general, 0x44, FirstIcon());
  const Bytes description = Patterned(576);
  record_standin::Serve(kGeneral, general);
  record_standin::Serve(kDescription, description);
  // Name, audit, icon, description, then the tool tip.
  std::vector<uint32_t> keys(4, WIN_KEY_DOWN);
  keys.insert(keys.end(), {WIN_KEY_HOME, WIN_KEY_DELETE, WIN_KEY_F10});
  EXPECT_EQ(EditPage(kGeneral, "Tool tip:", keys), SVC_OK);
  Bytes expected = description;
  DeleteFirst(&expected, 256, 64);
  EXPECT_EQ(WritesOf(kGeneral), std::vector<Bytes>{general});
  EXPECT_EQ(WritesOf(kDescription), std::vector<Bytes>{expected}) << seen_.front();
}

TEST_F(RecordPagesTest, AnObjectThatCannotBeRenamedKeepsItsNameAsRead) {
  record_standin::ChangeObjects([](_tagDTBOBJECT* object) { object->flags |= kNoRename; });
  Bytes general = Patterned(348);
  SetWord(&general, 0x3C, 0);
  SetWord(&general, 0x44, FirstIcon());
  record_standin::Serve(kGeneral, general);
  void* page = nullptr;
  ASSERT_EQ(PrvCreatePage(view_, &object_, kGeneral, nullptr, CAD_PAGE_SHEET, &page), SVC_OK);
  ASSERT_NE(page, nullptr);
  const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
  WinFldCtl* name = nullptr;
  ASSERT_EQ(WinGetField(form, 1, &name), SVC_OK);
  EXPECT_NE(name->flags & WIN_FIELD_READ_ONLY, 0u);
  Play({{"Name:", {WIN_KEY_F10}}});
  EXPECT_EQ(WinEditForm(form), SVC_OK);
  ExpectPlayed();
  EXPECT_EQ(PrvDestroyPage(view_, &object_, kGeneral, 1, page), SVC_OK);
  EXPECT_EQ(WritesOf(kGeneral), std::vector<Bytes>{general});
}

TEST_F(RecordPagesTest, TheAuditFieldShowsOnlyWithTheAuditRight) {
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "with the right" : "without it");
    record_standin::Reset();
    record_standin::ChangeObjects([right](_tagDTBOBJECT* object) {
      if (!right) object->rights &= ~kAuditRight;
    });
    Bytes general = Patterned(348);
    SetWord(&general, 0x3C, 1);
    SetWord(&general, 0x44, FirstIcon());
    record_standin::Serve(kGeneral, general);
    EXPECT_EQ(EditPage(kGeneral, "Name:", {WIN_KEY_F10}), SVC_OK);
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_[0].find(Message(kAuditPrompt)) != std::string::npos, right) << seen_[0];
    // Hidden, the switch goes back as read.
    EXPECT_EQ(WritesOf(kGeneral), std::vector<Bytes>{general});
  }
}

TEST_F(RecordPagesTest, TheAddressPageShowsTheNodeIdTheTypeAndTheAddress) {
  const struct {
    uint32_t type;
    uint32_t text;
  } types[] = {{1, 0xB035B}, {2, 0xB035C}, {7, 0xB035D}};
  for (const auto& type : types) {
    SCOPED_TRACE(type.type);
    record_standin::Reset();
    Bytes record(64);
    const uint32_t words[] = {0x1002, 0, 0x12, 0xFFFFFFFF};
    for (uint32_t at = 0; at < 4; ++at) SetWord(&record, 4 * at, words[at]);
    const uint8_t octets[] = {10, 1, 2, 3};
    std::memcpy(record.data() + 0x10, octets, sizeof octets);
    SetWord(&record, 0x30, type.type);
    SetWord(&record, 0x34, 3817);
    record_standin::Serve(kAddress, record);
    EXPECT_EQ(EditPage(kAddress, "Node id:", {WIN_KEY_ESCAPE}), CAD_CANCELLED);
    ASSERT_FALSE(seen_.empty());
    for (const std::string& shown : {std::string("{00001002-00000000-00000012-FFFFFFFF}"),
                                     std::string("3817"), Message(type.text)})
      EXPECT_NE(seen_[0].find(shown), std::string::npos) << shown << "\n" << seen_[0];
    // Only an address of the network kind has a text.
    EXPECT_EQ(seen_[0].find("10.1.2.3:3817") != std::string::npos, type.type == 1) << seen_[0];
  }
}

TEST_F(RecordPagesTest, TheCommandsObjectShowsOnceTheSwitchIsLeftOnYes) {
  Bytes record(24);
  SetWord(&record, 0, 0xFF1000);
  record_standin::Serve(kCommand, record);
  const std::string link = Message(0xB00EF);
  Play({{"Command to run:", {WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER}},
        {link, {WIN_KEY_F10}}});
  void* page = nullptr;
  ASSERT_EQ(PrvCreatePage(view_, &object_, kCommand, nullptr, CAD_PAGE_SHEET, &page), SVC_OK);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(WinEditForm(static_cast<UsrForm*>(page)->form), SVC_OK);
  ExpectPlayed();
  EXPECT_EQ(PrvDestroyPage(view_, &object_, kCommand, 1, page), SVC_OK);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_[0].find(link), std::string::npos) << "hidden at the start\n" << seen_[0];
  SetWord(&record, 4, 1);
  EXPECT_EQ(WritesOf(kCommand), std::vector<Bytes>{record});
}

// The catalog's command texts mark their access letters; the menu shows them without.
TEST_F(RecordPagesTest, TheCommandMenuListsTheCommandsWithoutAmpersands) {
  const _tagDTBRENDER_COMMAND* command = nullptr;
  ASSERT_EQ(EntGetCommandIdInfo(0xFF2000, &command), SVC_OK);
  std::string text = SvcGetMessagePtr(command->msgIdName);
  ASSERT_NE(text.find('&'), std::string::npos) << text;
  text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
  Bytes record(24);
  SetWord(&record, 0, 0xFF2000);
  record_standin::Serve(kCommand, record);
  EXPECT_EQ(EditPage(kCommand, text, {WIN_KEY_ESCAPE}), CAD_CANCELLED);
}

}  // namespace
