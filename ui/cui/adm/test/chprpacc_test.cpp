// The logon control page: a record of a byte pattern is read, one field edited by keys and F10
// saves; the record written differs from the pattern only in that field's bytes. Escape writes
// nothing; the switches hide the fields they govern; the access-node list shows the machines
// of the record's ids, frees the slot of a deleted line and of a machine that is gone, and
// Insert offers the machines below the network container that are not listed yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/util.h"
#include "page_fixture.h"
#include "record_standin.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using page_fixture::Bytes;
using page_fixture::Patterned;
using page_fixture::SetWord;
using page_fixture::WritesOf;

constexpr uint32_t kLoginControl = 0x10010116;
constexpr uint32_t kLength = 3352;
constexpr uint32_t kNodesAt = 0x4E8;
constexpr uint32_t kSlots = 128;
constexpr uint32_t kLastField = 15;

enum : uint32_t {
  kDisabledAt = 0x030,
  kExpiresAt = 0x034,
  kChangeAt = 0x038,
  kRequiredAt = 0x03C,
  kGraceAt = 0x040,
  kPeriodicAt = 0x048,
  kUniqueAt = 0x04C,
};
constexpr uint32_t kSwitches[] = {kDisabledAt, kExpiresAt,  kChangeAt, kRequiredAt,
                                  kGraceAt,    kPeriodicAt, kUniqueAt};

// A yes/no menu offers yes first: from no, up to yes.
const std::vector<uint32_t> kToYes = {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER};

void SetId(Bytes* record, uint32_t slot, const SVC_GUID& id) {
  for (uint32_t word = 0; word < 4; ++word)
    SetWord(record, kNodesAt + 16 * slot + 4 * word, id.data[word]);
}

SVC_GUID Invalid() {
  SVC_GUID id{};
  SUP_IGNORE_STATUS(EntInvalidateObjectId(&id));
  return id;
}

// The offsets where two records differ, for a failure's message.
std::string Differences(const std::vector<Bytes>& written, const Bytes& expected) {
  if (written.size() != 1 || written[0].size() != expected.size()) return "not one write";
  std::string text;
  for (size_t at = 0; at < expected.size(); ++at) {
    if (written[0][at] != expected[at]) text += " " + std::to_string(at);
  }
  return text;
}

class LoginControlTest : public page_fixture::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    hDatabaseView = view_;
  }
  void TearDown() override {
    hDatabaseView = 0;
    PageTest::TearDown();
  }
  // The pattern with every switch set as given, the numbers and dates the fields show as read
  // and the slots free but for the listed machines.
  Bytes Record(uint32_t switches, const std::vector<SVC_GUID>& nodes) {
    Bytes record = Patterned(kLength);
    for (uint32_t at = 0; at < sizeof kSwitches / sizeof kSwitches[0]; ++at)
      SetWord(&record, kSwitches[at], (switches >> at) & 1);
    for (uint32_t at : {0x044u, 0x064u, 0x058u}) SetWord(&record, at, 30);
    SetWord(&record, 0x054, 8);
    SetWord(&record, 0x050, 2);
    for (uint32_t at : {0x05Cu, 0x060u}) SetWord(&record, at, 0);
    for (uint32_t slot = 0; slot < kSlots; ++slot)
      SetId(&record, slot, slot < nodes.size() ? nodes[slot] : Invalid());
    return record;
  }
  static constexpr uint32_t kAll = 0x7E;  // every switch on but the disabled one
};

TEST_F(LoginControlTest, AnEditChangesOnlyItsFieldsBytes) {
  const struct {
    const char* name;
    uint32_t switches;
    std::vector<uint32_t> keys;
    std::function<void(Bytes*)> edited;
  } cases[] = {
      {"account disabled", kAll, kToYes, [](Bytes* r) { SetWord(r, kDisabledAt, 1); }},
      {"expiration",
       0,
       {WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER},
       [](Bytes* r) { SetWord(r, kExpiresAt, 1); }},
      {"concurrent connections",
       0,
       {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_END,
        WIN_KEY_BACKSPACE, '7'},
       [](Bytes* r) { SetWord(r, 0x050, 7); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record_standin::Reset();
    const Bytes read = Record(c.switches, {object_});
    record_standin::Serve(kLoginControl, read);
    std::vector<uint32_t> keys = c.keys;
    keys.push_back(WIN_KEY_F10);
    EXPECT_EQ(EditPage(object_, kLoginControl, {{"Account disabled:", keys}}), SVC_OK);
    Bytes expected = read;
    c.edited(&expected);
    EXPECT_EQ(WritesOf(kLoginControl), std::vector<Bytes>{expected})
        << Differences(WritesOf(kLoginControl), expected) << seen_.back();
  }
}

TEST_F(LoginControlTest, EscapeWritesNothing) {
  record_standin::Serve(kLoginControl, Record(kAll, {object_}));
  std::vector<uint32_t> keys = kToYes;
  keys.push_back(WIN_KEY_ESCAPE);
  EXPECT_EQ(EditPage(object_, kLoginControl, {{"Account disabled:", keys}}), CAD_CANCELLED);
  EXPECT_TRUE(record_standin::Writes().empty());
}

TEST_F(LoginControlTest, TheSwitchesHideTheFieldsTheyGovern) {
  const struct {
    const char* name;
    uint32_t switches;
    std::vector<uint32_t> hidden;
  } cases[] = {
      {"disabled", 0x7F, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"every switch on", kAll, {}},
      {"every switch off", 0, {3, 5, 6, 8, 9, 11, 12, 13}},
      // Forced changes follow their stored switch while the password rules hide it.
      {"no password, forced changes", 0x20, {3, 5, 6, 8, 9, 11}},
      {"expiry and grace logons", 0x12, {8, 9, 11, 12, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record_standin::Reset();
    record_standin::Serve(kLoginControl, Record(c.switches, {}));
    void* page = nullptr;
    ASSERT_EQ(PrvCreatePage(view_, &object_, kLoginControl, nullptr, CAD_PAGE_SHEET, &page),
              SVC_OK);
    ASSERT_NE(page, nullptr);
    const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
    for (uint32_t field = 1; field <= kLastField; ++field) {
      WinFldCtl* control = nullptr;
      ASSERT_EQ(WinGetField(form, field, &control), SVC_OK) << field;
      const bool hidden = std::find(c.hidden.begin(), c.hidden.end(), field) != c.hidden.end();
      EXPECT_EQ((control->flags & WIN_FIELD_HIDDEN) != 0, hidden) << field;
    }
    EXPECT_EQ(PrvDestroyPage(view_, &object_, kLoginControl, 0, page), SVC_OK);
  }
}

// Shown with every switch off: fields 1, 2, 4, 7, 10 and 15, then the list.
TEST_F(LoginControlTest, DeletingANodeFreesItsSlotAndAMachineGoneIsFreed) {
  const SVC_GUID other = Add(top_, "Other");
  const SVC_GUID gone{{0x1002, 0, 0x77, 0x12345}};
  const Bytes read = Record(0, {object_, gone, other});
  record_standin::Serve(kLoginControl, read);
  std::vector<uint32_t> keys(6, WIN_KEY_DOWN);
  keys.insert(keys.end(), {WIN_KEY_DELETE, WIN_KEY_F10});
  EXPECT_EQ(EditPage(object_, kLoginControl, {{"Other", keys}}), SVC_OK);
  Bytes expected = read;
  SetId(&expected, 0, Invalid());
  SetId(&expected, 1, Invalid());
  EXPECT_EQ(WritesOf(kLoginControl), std::vector<Bytes>{expected})
      << Differences(WritesOf(kLoginControl), expected);
}

// The chooser walks the network container's children: the current machine goes into the first
// free slot when the choice is accepted.
TEST_F(LoginControlTest, InsertOffersTheNetworksMachinesAndFillsAFreeSlot) {
  SVC_GUID network = EntGetFixedObjectIdEx(2);
  ASSERT_EQ(EntNormalizeObjectId(view_, &network), SVC_OK);
  const SVC_GUID listed = Add(network, "Listed", CNT_DRV_MACHINE);
  const SVC_GUID alpha = Add(network, "Alpha", CNT_DRV_MACHINE);
  const Bytes read = Record(0, {listed});
  record_standin::Serve(kLoginControl, read);
  std::vector<uint32_t> keys(6, WIN_KEY_DOWN);
  keys.push_back(WIN_KEY_INSERT);
  EXPECT_EQ(EditPage(object_, kLoginControl,
                     {{"Listed", keys}, {"Alpha", {WIN_KEY_F10}}, {"Alpha", {WIN_KEY_F10}}}),
            SVC_OK);
  Bytes expected = read;
  SetId(&expected, 1, alpha);
  EXPECT_EQ(WritesOf(kLoginControl), std::vector<Bytes>{expected})
      << Differences(WritesOf(kLoginControl), expected);
}

}  // namespace
