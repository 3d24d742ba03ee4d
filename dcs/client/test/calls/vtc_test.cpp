// Virtual cartridges: the list filled from ENUM_VTC_INFO, one item per GUID with its own list
// header, the busy retry on the kernel clock, and the cartridge requests.
#include <atomic>

#include "dcs_standin.h"

namespace {

using namespace dcs_standin;

constexpr SVC_HANDLE kLoader = 0x10AD;
// The four words of each GUID differ, so a word copied to the wrong place fails the comparisons
// below.
constexpr SVC_GUID kFirst{{0xC1, 0xC2, 0xC3, 0xC4}};
constexpr SVC_GUID kSecond{{0xD1, 0xD2, 0xD3, 0xD4}};
constexpr SVC_GUID kThird{{0xE1, 0xE2, 0xE3, 0xE4}};

// The kernel clock of these tests: every read moves it on by two seconds.
std::atomic<uint64_t> g_clock{0};
// Counts calls to Tick, so a test can tell how often the client consulted the replaced clock.
std::atomic<uint32_t> g_clockReads{0};
uint64_t Tick(void*) {
  g_clockReads.fetch_add(1);
  // fetch_add returns the value before the addition, so successive readings run 0, 2000, 4000 and
  // so on, in milliseconds. The count is never set back between tests, so only differences between
  // readings mean anything.
  return g_clock.fetch_add(2000);
}

struct Cartridge {
  SVC_GUID id;
  const char* name;
  uint32_t slot;
};

// An ENUM_VTC_INFO reply: the count, the records (their header bytes 0 to 43 filled with
// 0xEE, as a sender's list might leave them) and room for one more.
Body EnumReply(const std::vector<Cartridge>& cartridges) {
  const uint32_t count = static_cast<uint32_t>(cartridges.size());
  // Offsets count from the start of the packet, header included. With 24 fixed bytes and 428 per
  // record, one cartridge gives 24 + 2 * 428 = 880 bytes, the second 428 being the spare.
  Body body(DCS_ENUM_VTC_INFO_REPLY_FIXED_BYTES + DCS_VTCINFO_BYTES * (count + 1));
  body.U32(20, count);
  for (uint32_t i = 0; i < count; ++i) {
    // Record 1 starts at 24 + 428 = 452, which puts its name at 496, its GUID at 752 and its slot
    // at 772.
    const uint32_t at = DCS_ENUM_VTC_INFO_REPLY_FIXED_BYTES + DCS_VTCINFO_BYTES * i;
    body.Fill(at, 44, 0xEE).Text(at + 44, cartridges[i].name).Guid(at + 300, cartridges[i].id);
    body.U32(at + 320, cartridges[i].slot);
  }
  return body;
}

class VtcTest : public DcsClientTest {
 protected:
  void SetUp() override {
    DcsClientTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be asked
    // for here before the loader is allocated.
    if (HasFatalFailure()) return;
    loader_ = Allocated(kLoader);
  }
  void TearDown() override {
    // The list goes before the base class takes its part down. A test that made no list, or
    // released its own, leaves list_ null, which the release accepts.
    SUP_IGNORE_STATUS(EntDcsVldReleaseVtcList(&list_));
    DcsClientTest::TearDown();
  }

  uint32_t Items() {
    uint32_t count = 0;
    // The fatal ASSERT macros need a function returning void, so a failed call is recorded here
    // and the count stays 0.
    EXPECT_EQ(SvcGetNumberOfTaggedItemsInList(list_, &count), SVC_OK);
    return count;
  }
  // Gives null when the GUID is not in the list, so callers check the pointer before reading at an
  // offset.
  const uint8_t* Item(const SVC_GUID& id) {
    void* item = nullptr;
    EXPECT_EQ(SvcFindTaggedItemInList(list_, &id, &item), SVC_OK);
    return static_cast<const uint8_t*>(item);
  }

  SVC_HANDLE loader_ = 0;
  SVC_TAGGED_LIST* list_ = nullptr;
};

TEST_F(VtcTest, ThreeCartridgesFillThreeItems) {
  const Body reply = EnumReply({{kFirst, "VTC one", 0}, {kSecond, "VTC two", 1}, {kThird, "VTC three", 2}});
  // 24 fixed bytes and four records of 428, the fourth being the spare: 24 + 1712 = 1736.
  ASSERT_EQ(reply.bytes().size() + SVC_PACKET_HEADER_BYTES, 1736u);
  CanBody(DCS_REQUEST_ENUM_VTC_INFO, reply);
  ASSERT_EQ(EntDcsVldAllocateVtcList(loader_, &list_), SVC_OK);
  ASSERT_NE(list_, nullptr);
  EXPECT_EQ(Items(), 3u);
  const uint8_t* second = Item(kSecond);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(second + 44), "VTC two");
  EXPECT_EQ(bytes::GetU32(second + 320), 1u);
  // The start of the item must be the list's own header, tagged with the record's GUID, although
  // the reply carried 0xEE there.
  const auto* header = reinterpret_cast<const SVC_TAGGED_ITEM*>(second);
  EXPECT_EQ(std::memcmp(&header->tag, &kSecond, sizeof kSecond), 0);
  EXPECT_NE(header->listWord, 0xEEEEEEEEu);
  const auto sent = LogOf(DCS_REQUEST_ENUM_VTC_INFO);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].length, DCS_DEVICE_REQUEST_BYTES);
  EXPECT_EQ(bytes::GetU64(sent[0].packet.data() + 20), kLoader);
}

TEST_F(VtcTest, TwoRecordsOfOneGuidKeepOneItemHoldingTheLater) {
  CanBody(DCS_REQUEST_ENUM_VTC_INFO, EnumReply({{kFirst, "VTC one", 0}}));
  ASSERT_EQ(EntDcsVldAllocateVtcList(loader_, &list_), SVC_OK);
  // Refreshing the existing list with two records of one GUID must leave a single item, with name
  // and slot both from the later record.
  CanBody(DCS_REQUEST_ENUM_VTC_INFO, EnumReply({{kFirst, "older", 3}, {kFirst, "newer", 4}}));
  ASSERT_EQ(EntDcsVldRefreshVtcList(loader_, list_), SVC_OK);
  EXPECT_EQ(Items(), 1u);
  const uint8_t* item = Item(kFirst);
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(item + 44), "newer");
  EXPECT_EQ(bytes::GetU32(item + 320), 4u);
  // The item's own header (0 to 43) is the list's, never the sender's 0xEE bytes.
  for (uint32_t at = 0; at < 44; ++at) {
    if (item[at] != 0xEE) continue;
    bool allEE = true;
    // A single 0xEE could occur among the header's own values, so a byte fails only if those after
    // it, up to four in all and none past byte 43, are 0xEE too.
    for (uint32_t b = at; b < at + 4 && b < 44; ++b) allEE = allEE && item[b] == 0xEE;
    EXPECT_FALSE(allEE) << "sender's header byte at " << at;
  }
  const auto* header = reinterpret_cast<const SVC_TAGGED_ITEM*>(item);
  EXPECT_EQ(std::memcmp(&header->tag, &kFirst, sizeof kFirst), 0);
}

TEST_F(VtcTest, AnEmptyLoaderGivesAnEmptyList) {
  // The count is 0 but the spare record is still there, 452 bytes in all. A reply of the header
  // alone is refused instead, as the malformed cases show.
  CanBody(DCS_REQUEST_ENUM_VTC_INFO, EnumReply({}));
  ASSERT_EQ(EntDcsVldAllocateVtcList(loader_, &list_), SVC_OK);
  EXPECT_EQ(Items(), 0u);
}

TEST_F(VtcTest, MalformedRepliesLeaveNoList) {
  struct Case {
    const char* name;
    Canned answer;
  };
  Body tooMany = EnumReply({{kFirst, "one", 0}});
  // Two records would just fill the 880 bytes, 24 + 2 * 428, but leave no spare, for which 1308
  // are needed.
  tooMany.U32(20, 2);
  Body noSpare = EnumReply({{kFirst, "one", 0}});
  // The one record is whole, but the reply ends at 452 bytes, where the spare would begin.
  noSpare.Cut(24 + 428);
  const Case cases[] = {
      {"count beyond the records", {SVC_OK, tooMany.bytes(), 0, false}},
      {"no room for the spare", {SVC_OK, noSpare.bytes(), 0, false}},
      {"header only", {SVC_OK, {}, 0, false}},
      {"not a virtual loader", {SVC_BAD_ARGUMENT, {}, 0, false}},
  };
  for (const Case& c : cases) {
    Can(DCS_REQUEST_ENUM_VTC_INFO, c.answer);
    // Starting from a non-null value proves that the failing call itself sets the pointer to null.
    list_ = reinterpret_cast<SVC_TAGGED_LIST*>(0x1);
    EXPECT_EQ(EntDcsVldAllocateVtcList(loader_, &list_), SVC_BAD_ARGUMENT) << c.name;
    EXPECT_EQ(list_, nullptr) << c.name;
  }
}

TEST_F(VtcTest, ABusyLoaderIsTriedFifteenTimesOnTheKernelClock) {
  CanBody(DCS_REQUEST_ENUM_VTC_INFO, EnumReply({{kFirst, "one", 0}}));
  ASSERT_EQ(EntDcsVldAllocateVtcList(loader_, &list_), SVC_OK);
  // The list was filled beforehand, so the readings counted from here belong to the refreshes
  // alone.
  g_clockReads.store(0);
  PrvSetKernelClock(Tick, nullptr);
  ClearLog();
  for (int i = 0; i < 15; ++i) Can(DCS_REQUEST_ENUM_VTC_INFO, Canned{4000, {}, 0, false});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(EntDcsVldRefreshVtcList(loader_, list_), 4000u);
  // Real time must stay short, since the waits are to follow Tick and not the wall clock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(LogOf(DCS_REQUEST_ENUM_VTC_INFO).size(), 15u);
  EXPECT_GE(g_clockReads.load(), 28u);  // two readings for each of the 14 waits
  // The item from the first fill is gone: a refresh that ends busy leaves the list empty rather
  // than stale.
  EXPECT_EQ(Items(), 0u);

  // Busy twice, then the records.
  ClearLog();
  Can(DCS_REQUEST_ENUM_VTC_INFO, Canned{4000, {}, 0, false});
  Can(DCS_REQUEST_ENUM_VTC_INFO, Canned{4000, {}, 0, false});
  CanBody(DCS_REQUEST_ENUM_VTC_INFO, EnumReply({{kSecond, "two", 0}}));
  EXPECT_EQ(EntDcsVldRefreshVtcList(loader_, list_), SVC_OK);
  EXPECT_EQ(LogOf(DCS_REQUEST_ENUM_VTC_INFO).size(), 3u);
  EXPECT_EQ(Items(), 1u);
  EXPECT_NE(Item(kSecond), nullptr);
}

TEST_F(VtcTest, ReleaseIgnoresWhatIsAlreadyGone) {
  EXPECT_EQ(EntDcsVldReleaseVtcList(nullptr), SVC_OK);
  SVC_TAGGED_LIST* none = nullptr;
  EXPECT_EQ(EntDcsVldReleaseVtcList(&none), SVC_OK);
  CanBody(DCS_REQUEST_ENUM_VTC_INFO, EnumReply({{kFirst, "one", 0}}));
  ASSERT_EQ(EntDcsVldAllocateVtcList(loader_, &list_), SVC_OK);
  EXPECT_EQ(EntDcsVldReleaseVtcList(&list_), SVC_OK);
  EXPECT_EQ(list_, nullptr);
  // The release above set list_ to null, so repeating it is harmless, and so is the one in
  // TearDown.
  EXPECT_EQ(EntDcsVldReleaseVtcList(&list_), SVC_OK);
}

TEST_F(VtcTest, CartridgeRequestsNameTheLoaderAndTheCartridge) {
  struct Case {
    uint32_t request;
    uint32_t (*call)(SVC_HANDLE);
    uint32_t length;
    uint32_t guidAt;
  };
  // The lambdas capture nothing, which lets them convert to plain function pointers; kThird needs
  // no capture because it is a namespace constant.
  const Case cases[] = {
      {DCS_REQUEST_IMPORT_VTC, [](SVC_HANDLE l) { return EntDcsVldImportVtc(l, &kThird); }, 44, 28},
      {DCS_REQUEST_EXPORT_VTC, [](SVC_HANDLE l) { return EntDcsVldExportVtc(l, &kThird); }, 44, 28},
      {DCS_REQUEST_REPAIR_VTC, [](SVC_HANDLE l) { return EntDcsVldRepairVtc(l, &kThird); }, 44, 28},
      {DCS_REQUEST_DELETE_VTC, [](SVC_HANDLE l) { return EntDcsVldDeleteVtc(l, 3, &kThird); }, 48,
       32},
  };
  for (const Case& c : cases) {
    Can(c.request, Canned{SVC_OK, {}, 0, false});
    EXPECT_EQ(c.call(loader_), SVC_OK) << c.request;
    const auto sent = LogOf(c.request);
    ASSERT_EQ(sent.size(), 1u) << c.request;
    // Fatal, because the reads below rely on this length: the GUID's 16 bytes end exactly at the
    // end of the packet.
    ASSERT_EQ(sent[0].length, c.length) << c.request;
    const uint8_t* p = sent[0].packet.data();
    EXPECT_EQ(bytes::GetU64(p + 20), kLoader);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(bytes::GetU32(p + c.guidAt + 4 * i), kThird.data[i]);
    if (c.length == 48) {
      EXPECT_EQ(bytes::GetU32(p + 28), 3u);
    }
  }
}

}  // namespace
