// The virtual library's pages: each reads its records of a byte pattern, one field is edited by
// keys and F10 saves; the records written differ from the pattern only in that field's bytes,
// and Escape writes nothing. Capacities and delays show as a count of a unit and go back as
// their product, never one that passes 32 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chint.h"
#include "cui/form.h"
#include "dtb/wizard.h"
#include "page_fixture.h"
#include "record_standin.h"
#include "sup/status.h"

namespace {

using page_fixture::Bytes;
using page_fixture::DeleteFirst;
using page_fixture::Patterned;
using page_fixture::SetWord;
using page_fixture::Word;
using page_fixture::WritesOf;

// The loader and library pages have the same number as the record they edit, but the cartridge
// page does not: its record is 0x80F1250. The library page reads and writes the log record as
// well.
enum : uint32_t {
  kLoaderPage = 0x40010003,
  kLibraryPage = 0x40010004,
  kCartridgePage = 0x40010005,
  kLoader = 0x40010003,
  kLibrary = 0x40010004,
  kLog = 0x10203,
  kCartridge = 0x80F1250,
};
// Both offsets hold for the library's record and for the cartridge's, which start alike: a delay
// at 0, the capacity at 4 and the flags at 8.
constexpr uint32_t kFlagsAt = 0x8;
constexpr uint32_t kCapacityAt = 0x4;

using Records = std::map<uint32_t, Bytes>;

// The records of a page, in the order its save writes them.
std::vector<std::pair<uint32_t, uint32_t>> RecordsOf(uint32_t pageId) {
  switch (pageId) {
    case kLoaderPage:
      return {{kLoader, 2108}};
    case kLibraryPage:
      return {{kLog, 800}, {kLibrary, 944}};
    // Every page id other than the two above is taken for the cartridge page.
    default:
      return {{kCartridge, 16}};
  }
}

// Words the menus show set to values they offer, as the catalog hands them: the library's
// copy off, capacity limited, migration 2, no destination yet and log level 1; the cartridge's
// own policy on, capacity limited, migration 6.
void Offered(Records* records) {
  // Runs over the patterned bytes before they are served. A pattern's word would seldom be a value
  // a menu offers, so these words are set by hand, while the rest keeps the pattern and shows any
  // stray write.
  for (auto& [id, bytes] : *records) {
    switch (id) {
      case kLibrary:
        // 2880 is 2 times 1440, so the page shows the delay as the count 2; likewise the capacity
        // 3072 shows as 3 with the unit 1024.
        SetWord(&bytes, 0, 2880);
        SetWord(&bytes, kCapacityAt, 3072);
        // The bits make 0x5A. Bit 0x10 is the capacity limit and bit 0x1, clear here, turns copies
        // on; the cases below flip just these two.
        SetWord(&bytes, kFlagsAt, 0x10 | 0x2 | 0x8 | 0x40);
        // Four words, at 0xC, 0x10, 0x14 and 0x18, are cleared for the destination that is not set
        // yet.
        for (uint32_t at = 0xC; at < 0x1C; at += 4) SetWord(&bytes, at, 0);
        break;
      case kLog:
        // Only the low three bits take the log level. The others keep the pattern, so a save that
        // lost them would be noticed.
        SetWord(&bytes, 0, (Word(bytes, 0) & ~0x7u) | 1);
        break;
      case kCartridge:
        SetWord(&bytes, 0, 2880);
        SetWord(&bytes, kCapacityAt, 3072);
        SetWord(&bytes, kFlagsAt, 0x80000000 | 0x10 | 0x6);
        break;
      // The loader's record has no such words and stays pure pattern.
      default:
        break;
    }
  }
}

// Enter opens the menu, Down goes to the next choice and Enter takes it.
const std::vector<uint32_t> kMenuOpenNext = {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER};

// Goes down to the field, plays the keys there and saves. F10 is always the last key, which the
// Escape test relies on when it replaces it.
std::vector<uint32_t> Keys(uint32_t downs, std::vector<uint32_t> keys) {
  std::vector<uint32_t> all(downs, WIN_KEY_DOWN);
  all.insert(all.end(), keys.begin(), keys.end());
  all.push_back(WIN_KEY_F10);
  return all;
}

// One edit on one page: the text that must show before the keys are played, the keys, and the same
// change made directly on the records' bytes.
struct PageCase {
  const char* name;
  uint32_t pageId;
  std::string shown;
  std::vector<uint32_t> keys;
  std::function<void(Records*)> edited;  // from the records as read
};

// The number given to Keys is the field's place on the page. On the loader each of the four
// folders has a path, a size and a free space, so the fourth path is 9 down, the drives 12 and the
// slots 13. On the library the limit is 0, its count 1, its unit 2 and the copies 3; the cartridge
// has the override first, which shifts them all by one.
std::vector<PageCase> Cases() {
  return {
      {"loader folder path", kLoaderPage,
       "Virtual drives:", Keys(0, {WIN_KEY_HOME, WIN_KEY_DELETE}),
       [](Records* r) { DeleteFirst(&(*r)[kLoader], 0x30, 512); }},
      {"loader folder size", kLoaderPage, "Virtual drives:", Keys(1, {'7'}),
       [](Records* r) { SetWord(&(*r)[kLoader], 0x10, 7); }},
      {"loader folder free space", kLoaderPage, "Virtual drives:", Keys(2, {'6'}),
       [](Records* r) { SetWord(&(*r)[kLoader], 0x20, 6); }},
      {"loader fourth folder path", kLoaderPage,
       "Virtual drives:", Keys(9, {WIN_KEY_HOME, WIN_KEY_DELETE}),
       [](Records* r) { DeleteFirst(&(*r)[kLoader], 0x30 + 3 * 512, 512); }},
      {"loader drives", kLoaderPage, "Virtual drives:", Keys(12, {'4'}),
       [](Records* r) { SetWord(&(*r)[kLoader], 0x830, 4); }},
      {"loader slots", kLoaderPage, "Virtual drives:", Keys(13, {'2', '0'}),
       [](Records* r) { SetWord(&(*r)[kLoader], 0x834, 20); }},
      {"library capacity", kLibraryPage, "Capacity limit:", Keys(1, {'5'}),
       [](Records* r) { SetWord(&(*r)[kLibrary], kCapacityAt, 5 * 1024); }},
      {"library capacity unit", kLibraryPage,
       "Capacity limit:", Keys(2, {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER}),
       [](Records* r) { SetWord(&(*r)[kLibrary], kCapacityAt, 3); }},
      {"library limit off", kLibraryPage, "Capacity limit:", Keys(0, kMenuOpenNext),
       [](Records* r) {
         // From 0x5A this gives 0x4A: the limit goes off and the other flags stay as read.
         SetWord(&(*r)[kLibrary], kFlagsAt, Word((*r)[kLibrary], kFlagsAt) & ~0x10u);
       }},
      {"library copies on", kLibraryPage, "Copy policy:", Keys(3, kMenuOpenNext),
       [](Records* r) {
         SetWord(&(*r)[kLibrary], kFlagsAt, Word((*r)[kLibrary], kFlagsAt) | 0x1);
       }},
      {"cartridge override off", kCartridgePage, "Capacity limit:", Keys(0, kMenuOpenNext),
       [](Records* r) {
         // From 0x80000016 this leaves 0x16, so the limit and the migration keep their bits
         // although the override is off.
         SetWord(&(*r)[kCartridge], kFlagsAt, Word((*r)[kCartridge], kFlagsAt) & ~0x80000000u);
       }},
      {"cartridge limit off", kCartridgePage, "Capacity limit:", Keys(1, kMenuOpenNext),
       [](Records* r) {
         SetWord(&(*r)[kCartridge], kFlagsAt, Word((*r)[kCartridge], kFlagsAt) & ~0x10u);
       }},
      {"cartridge capacity", kCartridgePage, "Capacity limit:", Keys(2, {'9'}),
       [](Records* r) { SetWord(&(*r)[kCartridge], kCapacityAt, 9 * 1024); }},
      {"cartridge copies on", kCartridgePage, "Copy policy:", Keys(4, kMenuOpenNext),
       [](Records* r) {
         SetWord(&(*r)[kCartridge], kFlagsAt, Word((*r)[kCartridge], kFlagsAt) | 0x1);
       }},
      {"cartridge delay", kCartridgePage, "Delay:", Keys(5, {'9'}),
       [](Records* r) { SetWord(&(*r)[kCartridge], 0, 9 * 1440); }},
  };
}

class VirtualLibraryPagesTest : public page_fixture::PageTest {
 protected:
  Records Serve(uint32_t pageId) {
    // Forgets the records and writes of the case before; otherwise its writes would be counted
    // with this one's.
    record_standin::Reset();
    Records records;
    for (const auto& [id, length] : RecordsOf(pageId)) records[id] = Patterned(length);
    // The menu words must be in place before the records are served, so that the copy returned
    // here and the one the page reads are the same.
    Offered(&records);
    for (const auto& [id, bytes] : records) record_standin::Serve(id, bytes);
    return records;
  }
  uint32_t Edit(uint32_t pageId, const std::string& shown, std::vector<uint32_t> keys) {
    return EditPage(object_, pageId, {{shown, std::move(keys)}});
  }
  // What the page wrote, in order.
  static std::vector<std::pair<uint32_t, Bytes>> Written() {
    std::vector<std::pair<uint32_t, Bytes>> written;
    for (const record_standin::Write& write : record_standin::Writes())
      written.emplace_back(write.propertyId, write.bytes);
    return written;
  }
};

TEST_F(VirtualLibraryPagesTest, AnEditChangesOnlyItsFieldsBytes) {
  for (const PageCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Records expected = Serve(c.pageId);
    ASSERT_EQ(Edit(c.pageId, c.shown, c.keys), SVC_OK);
    // The change is applied to the test's own copy of the records, so every byte it does not touch
    // is expected back as it was served.
    c.edited(&expected);
    std::vector<std::pair<uint32_t, Bytes>> written;
    // A save writes all the records of the page, changed or not: editing the library's capacity
    // also writes the log record, and writes it first.
    for (const auto& [id, length] : RecordsOf(c.pageId)) written.emplace_back(id, expected[id]);
    EXPECT_EQ(Written(), written) << (seen_.empty() ? "" : seen_.front());
  }
}

TEST_F(VirtualLibraryPagesTest, EscapeWritesNothing) {
  for (const PageCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Serve(c.pageId);
    std::vector<uint32_t> keys = c.keys;
    // The last key is always F10, so replacing it turns a saving script into a cancelling one. A
    // typed 5 then needs two Escapes, the first for the field and the second for the page, while a
    // choice made with Enter needs one.
    keys.back() = WIN_KEY_ESCAPE;
    // Escape first puts back a text or number being typed, then leaves the page; a menu's
    // choice is made with Enter.
    if (keys[keys.size() - 2] != WIN_KEY_ENTER) keys.push_back(WIN_KEY_ESCAPE);
    EXPECT_EQ(Edit(c.pageId, c.shown, keys), CAD_CANCELLED);
    EXPECT_TRUE(record_standin::Writes().empty());
  }
}

// Inside a wizard the loader's page is 20 columns narrower: the headings and the folders'
// numbers move left, the paths keep their column.
TEST_F(VirtualLibraryPagesTest, InAWizardTheLoaderPageIsNarrower) {
  const struct {
    uint32_t flags;
    int32_t shift;
  } cases[] = {{CAD_PAGE_SHEET, 0}, {CAD_PAGE_WIZARD, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    Serve(kLoaderPage);
    _tagDTBWIZ wizard{};
    wizard.objectId = object_;
    // A page gets the wizard's record as a pointer inside a variant of type 107.
    SVC_VARIANT args{};
    args.type = 107;
    args.value.pointer = &wizard;
    void* page = nullptr;
    ASSERT_EQ(PrvCreatePage(view_, &object_, kLoaderPage, &args, c.flags, &page), SVC_OK);
    ASSERT_NE(page, nullptr);
    const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
    const struct {
      uint32_t field;
      int32_t column;
      bool moves;
    } fields[] = {{2, 46, true}, {8, 68, true}, {10, 3, false}, {11, 46, true}, {28, 68, true}};
    for (const auto& f : fields) {
      int32_t row = 0, column = 0;
      ASSERT_EQ(WinGetFieldPosition(form, f.field, &row, &column), SVC_OK);
      // Field 8 stands at column 68 on the sheet and at 48 in the wizard, while field 10 stays at
      // 3 in both.
      EXPECT_EQ(column, f.column - (f.moves ? c.shift : 0)) << f.field;
    }
    // The page is destroyed with save 0, so the records must stay unwritten.
    EXPECT_EQ(PrvDestroyPage(view_, &object_, kLoaderPage, 0, page), SVC_OK);
    EXPECT_TRUE(record_standin::Writes().empty());
  }
}

// The unit is the largest one that divides the value without a rest: 3072 is 3 times 1024, but
// 1025 falls back to the unit 1. Zero is divisible by all of them and so gets the largest. Each
// pair must also multiply back to the value it came from.
TEST(VirtualLibraryUnitsTest, ANumberIsShownAsACountOfItsUnit) {
  const struct {
    uint32_t value, count, unit;
  } capacities[] = {{3072, 3, 1024},
                    {3000, 3000, 1},
                    {0, 0, 1024},
                    {1025, 1025, 1},
                    {0xFFFFFC00, 4194303, 1024},
                    {0xFFFFFFFF, 0xFFFFFFFF, 1}};
  for (const auto& c : capacities) {
    uint32_t count = 0, unit = 0, back = 0;
    LclGetCapacity(c.value, &count, &unit);
    EXPECT_EQ(count, c.count) << c.value;
    EXPECT_EQ(unit, c.unit) << c.value;
    ASSERT_EQ(LclSetCapacity(count, unit, &back), SVC_OK);
    EXPECT_EQ(back, c.value);
  }
  // 86400 is also 60 times 1440, but 43200 is larger and divides it as well, so the count is 2.
  // 43201 has no divisor among the larger units and stays a count of 1s.
  const struct {
    uint32_t value, count, unit;
  } delays[] = {{2880, 2, 1440},   {90, 90, 1},  {0, 0, 43200},    {86400, 2, 43200},
                {10080, 1, 10080}, {120, 2, 60}, {43201, 43201, 1}};
  for (const auto& c : delays) {
    uint32_t count = 0, unit = 0, back = 0;
    LclGetDelay(c.value, &count, &unit);
    EXPECT_EQ(count, c.count) << c.value;
    EXPECT_EQ(unit, c.unit) << c.value;
    ASSERT_EQ(LclSetDelay(count, unit, &back), SVC_OK);
    EXPECT_EQ(back, c.value);
  }
}

// The cases lie on both sides of the limit: 4194304 times 1024 is exactly 2 to the 32nd, one too
// many, and 99421 times 43200 is 4294987200, also past it, while 99420 gives 4294944000 and fits.
TEST(VirtualLibraryUnitsTest, AProductPastThirtyTwoBitsIsRefused) {
  const struct {
    uint32_t count, unit;
    uint32_t status;
  } cases[] = {{4194304, 1024, SVC_BAD_ARGUMENT},
               {4194303, 1024, SVC_OK},
               {99421, 43200, SVC_BAD_ARGUMENT},
               {99420, 43200, SVC_OK},
               {0xFFFFFFFF, 1, SVC_OK}};
  for (const auto& c : cases) {
    // 17 is the result of none of the products, so finding it afterwards proves that a refused
    // call left the output alone.
    uint32_t value = 17;
    EXPECT_EQ(LclSetCapacity(c.count, c.unit, &value), c.status) << c.count << " x " << c.unit;
    EXPECT_EQ(value, c.status == SVC_OK ? c.count * c.unit : 17u) << "nothing written";
  }
}

// The count typed must fit with its unit: one too many is typed again, and a unit chosen
// later brings the count down to the most it allows.
TEST_F(VirtualLibraryPagesTest, TheCountsMaximumFollowsTheUnit) {
  // In the last case 3000 is shown with the unit 1, so 99999999 is accepted at first. Choosing
  // 1024 afterwards would take it past 32 bits, and the count comes down to 4194303, which makes
  // 0xFFFFFC00.
  const struct {
    const char* name;
    uint32_t capacity;
    std::vector<uint32_t> keys;
    uint32_t written;
  } cases[] = {
      {"past 32 bits typed again", 3072,
       Keys(2, {'4', '1', '9', '4', '3', '0', '4', WIN_KEY_ENTER, '5', WIN_KEY_ENTER}), 5 * 1024},
      {"the most that fits", 3072, Keys(2, {'4', '1', '9', '4', '3', '0', '3', WIN_KEY_ENTER}),
       0xFFFFFC00},
      {"the unit chosen later caps it", 3000,
       Keys(2, {'9', '9', '9', '9', '9', '9', '9', '9', WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_DOWN,
                WIN_KEY_ENTER}),
       0xFFFFFC00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Records expected = Serve(kCartridgePage);
    SetWord(&expected[kCartridge], kCapacityAt, c.capacity);
    // Serve has already handed out the record with 3072, so it must be served again for the page
    // to read this case's capacity.
    record_standin::Serve(kCartridge, expected[kCartridge]);
    ASSERT_EQ(Edit(kCartridgePage, "Capacity limit:", c.keys), SVC_OK);
    const std::vector<Bytes> writes = WritesOf(kCartridge);
    // One write, not two: the refused number must not have led to a save of its own.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(Word(writes[0], kCapacityAt), c.written);
  }
}

}  // namespace
