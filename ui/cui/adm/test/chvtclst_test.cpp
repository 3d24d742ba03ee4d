// The cartridge list of a virtual loader, opened from the loader page's link against a
// stand-in loader: the configuration as edited is put before the list opens, marks survive a
// refresh, each action asks once and acts only on the marked cartridges that qualify, and
// folder lines are never marked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chint.h"
#include "page_fixture.h"
#include "record_standin.h"
#include "sup/status.h"
#include "vtc_standin.h"

namespace {

using cad_fixture::Step;
using page_fixture::Bytes;
using page_fixture::Patterned;
using vtc_standin::Cartridge;

constexpr uint32_t kLoaderPage = 0x40010003;
constexpr uint32_t kLoader = 0x40010003;
constexpr uint32_t kPutBeforeList = 0x400;
// From the first folder's path to the cartridge list's link: three fields a folder, the drives
// and the slots.
constexpr uint32_t kDownsToLink = 14;
const std::vector<uint32_t> kYes = {WIN_KEY_UP, WIN_KEY_ENTER};
const std::vector<uint32_t> kNo = {WIN_KEY_ENTER};

SVC_GUID Id(uint32_t n) {
  return SVC_GUID{{0x4A000000u + n, 0x11, 0x22, n}};
}

Cartridge Make(const char* name, uint32_t n, uint32_t exported, uint32_t error) {
  Cartridge c;
  c.name = name;
  c.id = Id(n);
  c.extents = 10 + n;
  c.slot = n;
  c.exported = exported;
  c.error = error;
  c.reason = error != 0 ? 0x1234 : 0;
  c.folders[0] = {5 + n, 0};
  c.folders[2] = {7, 1};
  return c;
}

// Alpha and Delta are in the library, Bravo and Charlie exported; Charlie and Delta damaged.
std::vector<Cartridge> Cartridges() {
  return {Make("Alpha", 1, 0, 0), Make("Bravo", 2, 1, 0), Make("Charlie", 3, 1, 1),
          Make("Delta", 4, 0, 1)};
}

class VtcListTest : public page_fixture::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    vtc_standin::Reset();
    vtc_standin::Serve(Cartridges());
    vtc_standin::Witness([] { return Screen(); });
    Bytes loader = Patterned(2108);
    for (uint32_t folder = 0; folder < 4; ++folder) {
      const std::string path = "/vault/f" + std::to_string(folder);
      std::memset(loader.data() + 0x30 + 512 * folder, 0, 512);
      std::memcpy(loader.data() + 0x30 + 512 * folder, path.data(), path.size());
    }
    loader_ = loader;
    record_standin::Serve(kLoader, loader);
  }
  void TearDown() override {
    EXPECT_EQ(vtc_standin::OpenLoaders(), 0) << "every loader released";
    EXPECT_EQ(vtc_standin::OpenLists(), 0) << "every list released";
    vtc_standin::Reset();
    PageTest::TearDown();
  }

  // The loader page opened, the list's link chosen, the steps played on the list, which the
  // last of them leaves with Escape; the page is then left with Escape.
  void OnList(std::vector<Step> steps) {
    std::vector<Step> all = {{"Virtual drives:", Keys(kDownsToLink, {WIN_KEY_ENTER})}};
    steps.front().before = [this] { writesAtOpen_ = record_standin::Writes().size(); };
    all.insert(all.end(), steps.begin(), steps.end());
    all.push_back({"Virtual drives:", {WIN_KEY_ESCAPE}});
    EXPECT_EQ(EditPage(object_, kLoaderPage, std::move(all)), CAD_CANCELLED);
  }
  static std::vector<uint32_t> Keys(uint32_t downs, std::vector<uint32_t> keys) {
    std::vector<uint32_t> all(downs, WIN_KEY_DOWN);
    all.insert(all.end(), keys.begin(), keys.end());
    return all;
  }
  // The actions called, with the cartridges' numbers.
  static std::vector<std::string> Called() {
    std::vector<std::string> called;
    for (const vtc_standin::Call& call : vtc_standin::Calls())
      called.push_back(call.action + " " + std::to_string(call.cartridge.data[3]) + " " +
                       std::to_string(call.flag));
    return called;
  }

  Bytes loader_;
  size_t writesAtOpen_ = 0;
};

TEST_F(VtcListTest, TheConfigurationAsEditedIsPutBeforeTheListOpens) {
  // The first folder's path loses its first character, then the link is chosen.
  std::vector<uint32_t> keys = {WIN_KEY_HOME, WIN_KEY_DELETE};
  const std::vector<uint32_t> toLink = Keys(kDownsToLink, {WIN_KEY_ENTER});
  keys.insert(keys.end(), toLink.begin(), toLink.end());
  size_t writesAtOpen = 0;
  Step list{"Alpha", {WIN_KEY_ESCAPE}};
  list.before = [&] { writesAtOpen = record_standin::Writes().size(); };
  EXPECT_EQ(EditPage(object_, kLoaderPage,
                     {{"Virtual drives:", keys}, list, {"Virtual drives:", {WIN_KEY_ESCAPE}}}),
            CAD_CANCELLED);
  Bytes edited = loader_;
  page_fixture::DeleteFirst(&edited, 0x30, 512);
  ASSERT_EQ(writesAtOpen, 1u);
  const record_standin::Write& put = record_standin::Writes().front();
  EXPECT_EQ(put.propertyId, kLoader);
  EXPECT_EQ(put.options, kPutBeforeList);
  EXPECT_EQ(put.bytes, edited);
  // Escape on the page writes nothing more.
  EXPECT_EQ(record_standin::Writes().size(), 1u);
}

// What the list's actions changed in the configuration is read again once the list closes:
// the page then saves the configuration as the loader now has it.
TEST_F(VtcListTest, TheConfigurationIsReadAgainAfterTheList) {
  Bytes changed = loader_;
  page_fixture::SetWord(&changed, 0x0, 77);
  page_fixture::SetWord(&changed, 0x834, 12);
  Step list{"Alpha", {WIN_KEY_ESCAPE}};
  list.before = [&] { record_standin::Serve(kLoader, changed); };
  EXPECT_EQ(EditPage(object_, kLoaderPage,
                     {{"Virtual drives:", Keys(kDownsToLink, {WIN_KEY_ENTER})},
                      list,
                      {"Virtual drives:", {WIN_KEY_F10}}}),
            SVC_OK);
  std::vector<Bytes> saved;
  for (const record_standin::Write& write : record_standin::Writes()) {
    if (write.options == 0) saved.push_back(write.bytes);
  }
  EXPECT_EQ(saved, std::vector<Bytes>{changed});
}

TEST_F(VtcListTest, TheLinesShowNamesStatusesAndIds) {
  OnList({{"Alpha  11 blocks, slot 1, in the library", {}},
          {"Bravo  12 blocks, exported", {}},
          {"Charlie  13 blocks, exported, damaged", {}},
          {"Delta  14 blocks, slot 4, damaged", {'g'}},
          {"{4A000001-00000011-00000022-00000001}  in the library", {WIN_KEY_ESCAPE}}});
  EXPECT_TRUE(vtc_standin::Calls().empty());
}

TEST_F(VtcListTest, MarksSurviveARefresh) {
  const struct {
    const char* name;
    std::vector<uint32_t> keys;  // from the first line
    std::vector<std::string> called;
  } cases[] = {
      {"marked, refreshed", {'s', 'u'}, {"export 1 0"}},
      {"marked twice is unmarked", {'s', 's', 'u'}, {}},
      {"Delta marked below", {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, 's', 'u'}, {"export 4 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtc_standin::Reset();
    vtc_standin::Serve(Cartridges());
    vtc_standin::Witness([] { return Screen(); });
    std::vector<uint32_t> keys = c.keys;
    keys.push_back('e');
    std::vector<Step> steps = {{"Alpha", keys}};
    if (!c.called.empty()) steps.push_back({Message(0xB02C0), kYes});
    steps.push_back({"Alpha", {WIN_KEY_ESCAPE}});
    OnList(steps);
    EXPECT_EQ(Called(), c.called);
    EXPECT_GE(vtc_standin::ListFills(), c.called.empty() ? 2u : 3u) << "refreshed";
  }
}

// With every cartridge marked, each action reaches only those that qualify for it, in line
// order, after its one question.
TEST_F(VtcListTest, EachActionReachesTheMarkedCartridgesThatQualify) {
  const struct {
    uint32_t key;
    uint32_t question;
    std::vector<std::string> called;
  } cases[] = {
      {'i', 0xB02BE, {"import 2 0"}},
      {'e', 0xB02C0, {"export 1 0", "export 4 0"}},
      {'r', 0xB02C2, {"repair 3 0", "repair 4 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<char>(c.key));
    vtc_standin::Reset();
    vtc_standin::Serve(Cartridges());
    vtc_standin::Witness([] { return Screen(); });
    OnList({{"Alpha", {'a', c.key}}, {Message(c.question), kYes}, {"Alpha", {WIN_KEY_ESCAPE}}});
    EXPECT_EQ(Called(), c.called);
  }
}

TEST_F(VtcListTest, ExportWithOnlyExportedCartridgesMarkedAsksNothing) {
  OnList({{"Alpha", {WIN_KEY_DOWN, 's', WIN_KEY_DOWN, 's', 'e', 'd'}},
          {Message(0xB02C3), kNo},
          {"Alpha", {WIN_KEY_ESCAPE}}});
  for (const std::string& screen : seen_)
    EXPECT_EQ(screen.find(Message(0xB02C0)), std::string::npos) << screen;
  EXPECT_TRUE(vtc_standin::Calls().empty());
}

// Delete acts on the exported cartridges marked (Bravo), never on one in the library (Alpha).
TEST_F(VtcListTest, DeleteAsksTwiceAndPassesTheSecondAnswer) {
  const struct {
    const char* name;
    std::vector<Step> answers;
    std::vector<std::string> called;
    uint32_t wait;
  } cases[] = {
      {"No stops", {{Message(0xB02C3), kNo}}, {}, 0},
      {"Escape stops", {{Message(0xB02C3), {WIN_KEY_ESCAPE}}}, {}, 0},
      {"Yes then No", {{Message(0xB02C3), kYes}, {Message(0xB02C4), kNo}}, {"delete 2 0"}, 0xB02D7},
      {"Yes then Yes",
       {{Message(0xB02C3), kYes}, {Message(0xB02C4), kYes}},
       {"delete 2 1"},
       0xB02D8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtc_standin::Reset();
    vtc_standin::Serve(Cartridges());
    vtc_standin::Witness([] { return Screen(); });
    std::vector<Step> steps = {{"Alpha", {'s', WIN_KEY_DOWN, 's', 'd'}}};
    steps.insert(steps.end(), c.answers.begin(), c.answers.end());
    steps.push_back({"Alpha", {WIN_KEY_ESCAPE}});
    OnList(steps);
    EXPECT_EQ(Called(), c.called);
    if (c.wait == 0) continue;
    const std::string& witness = vtc_standin::Calls().front().witness;
    EXPECT_NE(witness.find(Message(c.wait)), std::string::npos) << witness;
    // Deleted, Bravo is gone from the list read again.
    EXPECT_EQ(Screen().find("Bravo"), std::string::npos);
  }
}

TEST_F(VtcListTest, FolderLinesShowTheirFoldersAndAreNeverMarked) {
  // Everything expanded and marked, then the cursor on Alpha's first folder line marks
  // nothing; export reaches the two cartridges in the library and nothing else.
  OnList({{"Alpha", {'*'}},
          {"/vault/f0: 6 blocks", {'a', WIN_KEY_DOWN, 's', 'e'}},
          {Message(0xB02C0), kYes},
          {"Alpha", {WIN_KEY_ESCAPE}}});
  bool degraded = false;
  for (const std::string& screen : seen_)
    degraded = degraded || screen.find("/vault/f2: 7 blocks, degraded") != std::string::npos;
  EXPECT_TRUE(degraded);
  EXPECT_EQ(Called(), (std::vector<std::string>{"export 1 0", "export 4 0"}));
}

TEST_F(VtcListTest, AFailingCallStopsTheActionAndTheListIsReadOnce) {
  vtc_standin::FailNext(SVC_NOT_FOUND);
  OnList({{"Alpha", {'a', 'e'}},
          {Message(0xB02C0), kYes},
          {"", {WIN_KEY_ENTER}},
          {"Alpha", {WIN_KEY_ESCAPE}}});
  EXPECT_EQ(Called(), (std::vector<std::string>{"export 1 0"}));
}

}  // namespace
