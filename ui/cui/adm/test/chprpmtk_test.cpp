// The media task pages: a task property of a byte pattern and its log options are read, one
// field is edited by keys and F10 saves; the task property written differs from the pattern only
// in that field's bytes (texts: what was typed, in the scrambled form where the field is a
// password) and the log options go back as read but for an edited log level. Escape writes
// nothing. The move table: a wizard's slots start it, 127 at most and only slots; Delete with
// marks takes the marked and the current entry and closes the gaps in order; u and d swap.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cui/form.h"
#include "dtb/objectid.h"
#include "dtb/wizard.h"
#include "page_fixture.h"
#include "record_standin.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/scramble.h"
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
  kFormat = 0x10212,
  kErase = 0x1020B,
  kImport = 0x10214,
  kIdentify = 0x2001021C,
  kRestoreCatalog = 0x20010219,
  kSort = 0x1020C,
  kMove = 0x10210,
  kCopy = 0x10215,
  kLog = 0x10203,
};
constexpr uint32_t kLogBytes = 800;
constexpr uint32_t kSlotClass = 0x253;
constexpr uint32_t kLoaderClass = 0x250;
constexpr uint32_t kTagRecord = 107;

const std::vector<uint32_t> kCutFirst = {WIN_KEY_HOME, WIN_KEY_DELETE};
const std::vector<uint32_t> kMenuNext = {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER};

std::vector<uint32_t> Keys(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint32_t> Moves(uint32_t count, uint32_t key, const std::vector<uint32_t>& then) {
  return Keys(std::vector<uint32_t>(count, key), then);
}
std::vector<uint32_t> Text(const std::string& text) {
  return Keys(cad_fixture::Typed(text), {WIN_KEY_ENTER});
}

std::string Unscrambled(const uint8_t* field, uint32_t size) {
  std::string letters(reinterpret_cast<const char*>(field), size);
  letters.resize(strnlen(letters.c_str(), size));
  std::vector<char> plain(size, 0);
  EXPECT_EQ(SvcDecrypt2(plain.data(), letters.c_str(), size), SVC_OK);
  return plain.data();
}

// A log options record whose level the menu offers.
Bytes LogRecord() {
  Bytes record = Patterned(kLogBytes);
  SetWord(&record, 0, Word(record, 0) & ~0x7u);
  return record;
}

struct TaskCase {
  const char* what;
  uint32_t id;
  uint32_t length;
  std::function<void(Bytes*)> offered;  // words set to values their menus offer
  std::vector<Step> steps;
  // The task property's change: a word, a text cut by its first character, or a text typed.
  std::function<void(Bytes*)> edited;
  uint32_t textAt = 0, textSize = 0;
  uint32_t logLevel = 0;  // the log level written
};

const std::string kSecret = "open sesame";

std::string Shown(uint32_t message) {
  return std::string(SvcGetMessagePtr(message)).substr(0, 20);
}

// A password typed, then again where the field asks for it twice, and its confirmation taken.
std::vector<Step> Password(const std::string& shown, std::vector<uint32_t> to, bool twice) {
  std::vector<Step> steps = {{shown, Keys(std::move(to), Text(kSecret))}};
  if (twice) {
    steps.push_back({Shown(0x2A007B), Text(kSecret)});
    steps.push_back({Shown(0x2A007E), {WIN_KEY_ENTER}});
  }
  steps.push_back({"", {WIN_KEY_F10}});
  return steps;
}

std::vector<TaskCase> Cases() {
  const auto word = [](uint32_t at, uint32_t value) {
    return [at, value](Bytes* r) { SetWord(r, at, value); };
  };
  const auto copyWords = [](Bytes* r) {
    SetWord(r, 0, (Word(*r, 0) & ~0x3u) | 1);
    SetWord(r, 4, Word(*r, 4) & ~0x3u);
  };
  return {
      {"format text",
       kFormat,
       416,
       nullptr,
       {{"Media name:", Keys(Moves(1, WIN_KEY_DOWN, kCutFirst), {WIN_KEY_F10})}},
       [](Bytes* r) { DeleteFirst(r, 0x20, 256); }},
      {"format password", kFormat, 416, nullptr,
       Password("Media password:", {WIN_KEY_DOWN, WIN_KEY_DOWN}, true), nullptr, 0x120, 64},
      {"erase option",
       kErase,
       4,
       word(0, 0),
       {{"Erase:", Keys(Moves(1, WIN_KEY_DOWN, kMenuNext), {WIN_KEY_F10})}},
       word(0, 1)},
      // The import page's log field is its menu alone.
      {"import log level",
       kImport,
       528,
       nullptr,
       {{"Log level:", Keys(kMenuNext, {WIN_KEY_F10})}},
       [](Bytes*) {},
       0,
       0,
       1},
      {"import password", kImport, 528, nullptr, Password("Media password:", {WIN_KEY_DOWN}, false),
       nullptr, 0x10, 64},
      {"import passphrase", kImport, 528, nullptr,
       Password("Encryption passphrase:", {WIN_KEY_DOWN, WIN_KEY_DOWN}, false), nullptr, 0x90, 384},
      {"identify password", kIdentify, 512, nullptr, Password("Media password:", {}, false),
       nullptr, 0, 64},
      {"identify passphrase", kIdentify, 512, nullptr,
       Password("Encryption passphrase:", {WIN_KEY_DOWN}, false), nullptr, 0x80, 384},
      {"catalog restore password", kRestoreCatalog, 512, nullptr,
       Password("Media password:", {}, false), nullptr, 0, 64},
      {"catalog restore passphrase", kRestoreCatalog, 512, nullptr,
       Password("Encryption passphrase:", {WIN_KEY_DOWN}, false), nullptr, 0x80, 384},
      {"sort order",
       kSort,
       8,
       [](Bytes* r) {
         SetWord(r, 0, 1);
         SetWord(r, 4, 0);
       },
       {{"Sort order:", Keys(Moves(1, WIN_KEY_DOWN, kMenuNext), {WIN_KEY_F10})}},
       word(0, 0)},
      {"sort key",
       kSort,
       8,
       [](Bytes* r) {
         SetWord(r, 0, 1);
         SetWord(r, 4, 0);
       },
       {{"Sort by:", Keys(Moves(2, WIN_KEY_DOWN, kMenuNext), {WIN_KEY_F10})}},
       word(4, 1)},
      {"copy text",
       kCopy,
       1320,
       copyWords,
       {{"Media name:", Keys(Moves(4, WIN_KEY_TAB, kCutFirst), {WIN_KEY_F10})}},
       [](Bytes* r) { DeleteFirst(r, 0x320, 256); }},
      {"copy password", kCopy, 1320, copyWords,
       Password("Media password:", std::vector<uint32_t>(5, WIN_KEY_TAB), true), nullptr, 0x420,
       64},
      {"copy write mode",
       kCopy,
       1320,
       copyWords,
       {{"Write mode:", Keys(Moves(6, WIN_KEY_TAB, kMenuNext), {WIN_KEY_F10})}},
       [](Bytes* r) { SetWord(r, 0, (Word(*r, 0) & ~0x3u) | 2); }},
      {"copy auto-format",
       kCopy,
       1320,
       copyWords,
       {{"Automatic formatting:", Keys(Moves(7, WIN_KEY_TAB, kMenuNext), {WIN_KEY_F10})}},
       [](Bytes* r) { SetWord(r, 4, Word(*r, 4) | 2); }},
  };
}

bool HasLog(uint32_t id) {
  return id != kIdentify && id != kRestoreCatalog;
}

class MediaTaskTest : public page_fixture::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    hDatabaseView = view_;
    // The slot dialogs run on views of their own from the program's context.
    hContext = contexts_.back();
  }
  void TearDown() override {
    hContext = 0;
    hDatabaseView = 0;
    PageTest::TearDown();
  }
  static Bytes Serve(const TaskCase& c) {
    Bytes read = Patterned(c.length);
    if (c.offered) c.offered(&read);
    record_standin::Reset();
    record_standin::Serve(c.id, read);
    record_standin::Serve(kLog, LogRecord());
    return read;
  }
};

TEST_F(MediaTaskTest, AnEditChangesOnlyItsFieldsBytes) {
  for (const TaskCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    const Bytes read = Serve(c);
    EXPECT_EQ(EditPage(object_, c.id, c.steps), SVC_OK);
    const std::vector<Bytes> writes = WritesOf(c.id);
    ASSERT_EQ(writes.size(), 1u) << (seen_.empty() ? "" : seen_.back());
    Bytes expected = read;
    if (c.edited) {
      c.edited(&expected);
    } else {
      EXPECT_EQ(Unscrambled(writes[0].data() + c.textAt, c.textSize), kSecret);
      std::memcpy(expected.data() + c.textAt, writes[0].data() + c.textAt, c.textSize);
      EXPECT_EQ(writes[0][c.textAt + c.textSize - 1], 0);
    }
    EXPECT_EQ(writes[0], expected) << seen_.back();
    std::vector<Bytes> logs;
    if (HasLog(c.id)) {
      logs.push_back(LogRecord());
      SetWord(&logs.back(), 0, Word(logs.back(), 0) | c.logLevel);
    }
    EXPECT_EQ(WritesOf(kLog), logs);
  }
}

TEST_F(MediaTaskTest, EscapeWritesNothing) {
  for (const TaskCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    Serve(c);
    // The first step's keys without their F10 (a password's without its Enter), then Escape,
    // twice where a text is being edited: the first puts it back.
    std::vector<uint32_t> keys = c.steps.front().keys;
    if (keys.back() == WIN_KEY_F10 || c.textSize != 0) keys.pop_back();
    if (keys.back() == WIN_KEY_DELETE || c.textSize != 0) keys.push_back(WIN_KEY_ESCAPE);
    keys.push_back(WIN_KEY_ESCAPE);
    EXPECT_EQ(EditPage(object_, c.id, {{c.steps.front().shown, keys}}), CAD_CANCELLED);
    EXPECT_TRUE(record_standin::Writes().empty());
  }
}

// The copy page shows its destination media folder's path; a folder that cannot be read (none
// chosen yet) shows none and the page opens all the same.
TEST_F(MediaTaskTest, TheCopyPageShowsItsDestinationFolder) {
  const SVC_GUID folder = Add(top_, "Vault shelf");
  for (const bool chosen : {true, false}) {
    SCOPED_TRACE(chosen);
    Bytes record = Patterned(1320);
    SetWord(&record, 0, 1);
    SetWord(&record, 4, 0);
    if (chosen) DtbPutObjectId(record.data() + 0x310, folder);
    record_standin::Reset();
    record_standin::Serve(kCopy, record);
    record_standin::Serve(kLog, LogRecord());
    EXPECT_EQ(EditPage(object_, kCopy, {{"Destination media folder:", {WIN_KEY_ESCAPE}}}),
              CAD_CANCELLED);
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_.front().find("Vault shelf") != std::string::npos, chosen) << seen_.front();
  }
}

// A log field that opens the advanced form, but on the import page.
TEST_F(MediaTaskTest, OnlyTheImportPagesLogFieldStaysAMenu) {
  for (const uint32_t id : {kFormat, kErase, kImport, kSort, kMove, kCopy}) {
    SCOPED_TRACE(id);
    record_standin::Reset();
    record_standin::Serve(id, Bytes(4064));
    record_standin::Serve(kLog, LogRecord());
    // The import page's menu opens on the key as well; Escape leaves it, then the page.
    EXPECT_EQ(
        EditPage(object_, id, {{"Log level:", {'x'}}, {"", {WIN_KEY_ESCAPE, WIN_KEY_ESCAPE}}}),
        CAD_CANCELLED);
    ASSERT_GE(seen_.size(), 2u);
    EXPECT_EQ(seen_[1].find(Message(CAD_MSG_LOG_TITLE)) != std::string::npos, id != kImport)
        << seen_[1];
  }
}

// Against the catalog itself, which hands a media password back zeroed and keeps the stored one
// when a write leaves it empty: a password set on its page stays through a save of the page
// unchanged.
class StoredPasswordTest : public MediaTaskTest {
 protected:
  Bytes Stored(const SVC_GUID& job, uint32_t property, uint32_t length) {
    Bytes record(length, 0xEE);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&engine_, &job, property, length, 0, record.data()), SVC_OK);
    return record;
  }
};

TEST_F(StoredPasswordTest, AClientReadsZerosAndASaveUnchangedKeepsTheStoredPassword) {
  const std::vector<uint32_t> toLink = {WIN_KEY_TAB,  WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN,
                                        WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_TAB,  'x'};
  std::vector<Step> autoFormat = Password("Format media:", Moves(3, WIN_KEY_DOWN, {}), true);
  autoFormat.insert(autoFormat.begin(), Step{"Automatic formatting:", toLink});
  autoFormat.push_back({"", {WIN_KEY_F10}});
  const struct {
    const char* what;
    uint32_t classId;
    uint32_t property, length, at;
    std::vector<Step> set;
    std::string shown;
  } cases[] = {
      {"format", 0x350, kFormat, 416, 0x120,
       Password("Media password:", {WIN_KEY_DOWN, WIN_KEY_DOWN}, true), "Media password:"},
      {"identify", 0x359, kIdentify, 512, 0, Password("Media password:", {}, false),
       "Media password:"},
      {"copy", 0x35D, kCopy, 1320, 0x420,
       Password("Media password:", std::vector<uint32_t>(5, WIN_KEY_TAB), true), "Media password:"},
      {"automatic formatting", 0x340, 0x1021D, 992, 0x114, autoFormat, "Tape drives:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SVC_GUID job = Add(top_, c.what, c.classId);
    EXPECT_EQ(EditPage(job, c.property, c.set), SVC_OK) << (seen_.empty() ? "" : seen_.back());
    EXPECT_EQ(Unscrambled(Stored(job, c.property, c.length).data() + c.at, 64), kSecret);
    Bytes read(c.length, 0xEE);
    ASSERT_EQ(EntGetProperty(view_, &job, c.property, c.length, 0, read.data()), SVC_OK);
    EXPECT_EQ(Bytes(read.begin() + c.at, read.begin() + c.at + 64), Bytes(64, 0));
    EXPECT_EQ(EditPage(job, c.property, {{c.shown, {WIN_KEY_F10}}}), SVC_OK);
    EXPECT_EQ(Unscrambled(Stored(job, c.property, c.length).data() + c.at, 64), kSecret);
    Delete(job);
  }
}

class MoveTableTest : public MediaTaskTest {
 protected:
  void SetUp() override {
    MediaTaskTest::SetUp();
    if (HasFatalFailure()) return;
    loader_ = Add(top_, "Loader", kLoaderClass);
  }
  std::vector<SVC_GUID> Slots(uint32_t count) {
    std::vector<SVC_GUID> slots;
    for (uint32_t at = 0; at < count; ++at)
      slots.push_back(Add(loader_, ("Slot " + std::to_string(at)).c_str(), kSlotClass));
    return slots;
  }
  // A table of the moves, every other entry empty between them.
  static Bytes Table(const std::vector<std::pair<SVC_GUID, SVC_GUID>>& moves) {
    Bytes record(4064, 0);
    for (size_t at = 0; at < moves.size(); ++at) {
      DtbPutObjectId(record.data() + 16 * at, moves[at].first);
      DtbPutObjectId(record.data() + 0x7F0 + 16 * at, moves[at].second);
    }
    return record;
  }
  // The page in a wizard that chose the objects, accepted at once.
  uint32_t OpenInWizard(std::vector<SVC_GUID> chosen) {
    auto wizard = std::make_unique<_tagDTBWIZ>();
    wizard->extraNumber = static_cast<uint32_t>(chosen.size());
    wizard->extraPointer = chosen.data();
    SVC_VARIANT args{};
    args.type = kTagRecord;
    args.value.pointer = wizard.get();
    void* page = nullptr;
    const uint32_t made = PrvCreatePage(view_, &object_, kMove, &args, CAD_PAGE_WIZARD, &page);
    if (made != SVC_OK || page == nullptr) return made;
    Play({{"Log level:", {WIN_KEY_F10}}});
    const uint32_t edited = WinEditForm(static_cast<UsrForm*>(page)->form);
    return PrvDestroyPage(view_, &object_, kMove, edited == SVC_OK ? 1 : 0, page);
  }
  SVC_GUID loader_{};
};

TEST_F(MoveTableTest, AWizardStartsWithOneEntryPerSlotItChoseAndAtMost127) {
  const std::vector<SVC_GUID> slots = Slots(128);
  record_standin::Serve(kMove, Bytes(4064));
  record_standin::Serve(kLog, LogRecord());
  // A folder chosen among them starts no entry.
  std::vector<SVC_GUID> chosen = {top_};
  chosen.insert(chosen.end(), slots.begin(), slots.end());
  EXPECT_EQ(OpenInWizard(chosen), SVC_OK);
  std::vector<std::pair<SVC_GUID, SVC_GUID>> moves;
  for (size_t at = 0; at < 127; ++at) moves.push_back({slots[at], SVC_GUID{}});
  EXPECT_EQ(WritesOf(kMove), std::vector<Bytes>{Table(moves)});
}

TEST_F(MoveTableTest, TheListShowsEachMoveWithItsLoader) {
  const std::vector<SVC_GUID> slots = Slots(2);
  record_standin::Serve(kMove, Table({{slots[0], slots[1]}}));
  record_standin::Serve(kLog, LogRecord());
  EXPECT_EQ(EditPage(object_, kMove, {{"Loader: Slot 0 -> Slot 1", {WIN_KEY_ESCAPE}}}),
            CAD_CANCELLED);
}

// s and t choose a new source or destination among the slots of the entry's loader; the entry's
// own other slot is refused.
TEST_F(MoveTableTest, ASlotChosenAsItsOwnEntrysOtherSlotIsRefused) {
  const std::vector<SVC_GUID> s = Slots(10);
  const struct {
    const char* what;
    uint32_t key;
    uint32_t title;
    uint32_t slot;  // chosen: from the dialog's last line, the last slot, up
    SVC_GUID source, target;
  } cases[] = {
      {"new source", 's', 0xB003B, 3, s[3], s[5]},
      {"source as the destination", 'S', 0xB003B, 5, s[0], s[5]},
      {"destination as the source", 't', 0xB003C, 0, s[0], s[5]},
      {"new destination", 'T', 0xB003C, 7, s[0], s[7]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record_standin::Reset();
    record_standin::Serve(kMove, Table({{s[0], s[5]}}));
    record_standin::Serve(kLog, LogRecord());
    EXPECT_EQ(EditPage(object_, kMove,
                       {{"Slot 0 -> Slot 5", {WIN_KEY_TAB, c.key}},
                        {Shown(c.title),
                         Keys({WIN_KEY_END}, Moves(9 - c.slot, WIN_KEY_UP, {WIN_KEY_F10}))},
                        {"", {WIN_KEY_F10}}}),
              SVC_OK);
    EXPECT_EQ(WritesOf(kMove), std::vector<Bytes>{Table({{c.source, c.target}})}) << seen_.back();
  }
}

// Insert chooses a source among the machines' and devices' slots, then its destination among
// the slots of the source's loader; a slot as its own destination adds nothing, nor does a full
// table.
TEST_F(MoveTableTest, InsertAddsAMoveAtTheEndOfTheTable) {
  const SVC_GUID network = Add(root_, "Network", 0x401);
  DtbWellKnownIds().network = network;
  const SVC_GUID loader = Add(network, "Changer", kLoaderClass);
  std::vector<SVC_GUID> s;
  for (uint32_t at = 0; at < 10; ++at)
    s.push_back(Add(loader, ("Bay " + std::to_string(at)).c_str(), kSlotClass));
  const std::vector<SVC_GUID> others = Slots(1);
  // From the last line of each dialog (the changer opened in the first), up to the slot.
  const auto choose = [](uint32_t slot) {
    return Keys({WIN_KEY_END}, Moves(9 - slot, WIN_KEY_UP, {WIN_KEY_F10}));
  };
  std::vector<std::pair<SVC_GUID, SVC_GUID>> full(127, {others[0], s[9]});
  const struct {
    const char* what;
    std::vector<std::pair<SVC_GUID, SVC_GUID>> table;
    uint32_t source, target;
    bool added;
  } cases[] = {
      {"a new move", {{others[0], s[9]}}, 2, 4, true},
      {"a slot to itself", {{others[0], s[9]}}, 6, 6, false},
      {"a full table", full, 2, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record_standin::Reset();
    record_standin::Serve(kMove, Table(c.table));
    record_standin::Serve(kLog, LogRecord());
    EXPECT_EQ(EditPage(object_, kMove,
                       {{"Slot 0 -> Bay 9", {WIN_KEY_TAB, WIN_KEY_INSERT}},
                        {Shown(0xB003B), Keys({WIN_KEY_DOWN, '+'}, choose(c.source))},
                        {Shown(0xB003C), choose(c.target)},
                        {"", {WIN_KEY_F10}}}),
              SVC_OK);
    std::vector<std::pair<SVC_GUID, SVC_GUID>> expected = c.table;
    if (c.added) expected.push_back({s[c.source], s[c.target]});
    EXPECT_EQ(WritesOf(kMove), std::vector<Bytes>{Table(expected)}) << seen_.back();
  }
  DtbWellKnownIds().network = SVC_GUID{};
}

TEST_F(MoveTableTest, KeysOnTheListChangeTheTableAsTheyShould) {
  const std::vector<SVC_GUID> s = Slots(10);
  const std::vector<std::pair<SVC_GUID, SVC_GUID>> five = {
      {s[0], s[5]}, {s[1], s[6]}, {s[2], s[7]}, {s[3], s[8]}, {s[4], s[9]}};
  const struct {
    const char* what;
    std::vector<uint32_t> keys;
    std::vector<int> order;  // the entries written, by their index in the five
  } cases[] = {
      // The second marked, the fourth current: both go, the rest close up in order.
      {"delete marked and current",
       {WIN_KEY_DOWN, 0x3F00, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DELETE},
       {0, 2, 4}},
      {"delete current", {WIN_KEY_DELETE}, {1, 2, 3, 4}},
      {"first up", {'u'}, {0, 1, 2, 3, 4}},
      {"first down", {'d'}, {1, 0, 2, 3, 4}},
      {"second up", {WIN_KEY_DOWN, 'U'}, {1, 0, 2, 3, 4}},
      {"last down", {WIN_KEY_END, 'D'}, {0, 1, 2, 3, 4}},
      {"down twice", {'d', 'd'}, {1, 2, 0, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record_standin::Reset();
    record_standin::Serve(kMove, Table(five));
    record_standin::Serve(kLog, LogRecord());
    // The list is the field after the log level.
    EXPECT_EQ(EditPage(object_, kMove,
                       {{"Slot 0 -> Slot 5", Keys(Keys({WIN_KEY_TAB}, c.keys), {WIN_KEY_F10})}}),
              SVC_OK);
    std::vector<std::pair<SVC_GUID, SVC_GUID>> moves;
    for (int at : c.order) moves.push_back(five[static_cast<size_t>(at)]);
    EXPECT_EQ(WritesOf(kMove), std::vector<Bytes>{Table(moves)}) << seen_.back();
  }
}

}  // namespace
