// Tests of the GUI profile template: the tree a build leaves under the templates container
// (its order, classes, command ids, texts and toolbar values), that every command it names is
// one the client's command table knows, and REBUILD_PROFILE: replacement with rising orders, a
// missing template, a template that cannot be deleted, a short request and the rights a
// rebuild needs. The fixed containers a new catalog gets are made here through the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxgui_int.h"
#include "dbsxlock_int.h"
#include "dtb/tables.h"
#include "fault_int.h"
#include "store_fixture.h"
#include "sup/message.h"

namespace {

using store_fixture::Get32;
using store_fixture::Put64;
using store_fixture::Same;

constexpr uint32_t kCmdRebuild = 42;

// The template as the Part lays it out, depth first: depth, class, command id (0 for folders),
// name message (0: no name).
struct Expected {
  uint32_t depth;
  uint32_t classId;
  uint32_t command;
  uint32_t name;
};

constexpr uint32_t F = 0;  // folder: no command id
constexpr uint32_t C = 0x308;
constexpr uint32_t S = 0xFF1000;

constexpr Expected kTree[] = {
    {0, 0x310, F, 0x2807B1},    {1, 0x311, F, 0x2807BD},    {1, 0x318, F, 0x2807B9},
    {2, 0x319, F, 0x2807E1},    {3, 0x31A, F, 0x2807F5},    {4, C, 0xFF8004, 0},
    {4, C, 0xFF8201, 0},        {4, C, 0xFF8101, 0},        {4, C, 0xFF840F, 0},
    {4, C, 0xFF8320, 0},        {4, C, 0xFF8300, 0},        {4, C, 0xFF8420, 0},
    {4, C, 0xFF6003, 0},        {3, C, 0xFEFE0B, 0x2807ED}, {3, C, 0xFF5602, 0},
    {3, C, 0xFEFE03, 0x280855}, {3, 0x31B, F, 0x2807F9},    {4, C, 0xFEFE07, 0x28085D},
    {4, C, 0xFEFE04, 0x280859}, {4, C, 0xFEFE0A, 0x28064D}, {4, C, 0xFF5603, 0},
    {2, 0x319, F, 0x2807C1},    {3, 0x31A, F, 0x2807C5},    {4, C, 0xFF2000, 0},
    {4, C, S, 0x280872},        {4, C, 0xFF2001, 0},        {4, C, 0xFF2002, 0},
    {4, C, S, 0x280873},        {4, C, 0xFF2003, 0},        {4, C, 0xFF2006, 0},
    {4, C, 0xFF2004, 0},        {4, C, S, 0x280874},        {4, C, 0xFF2007, 0},
    {4, C, 0xFF2008, 0},        {3, 0x31A, F, 0x2807C9},    {4, C, 0xFF3000, 0},
    {4, C, 0xFF3001, 0},        {4, C, 0xFF3002, 0},        {4, C, S, 0x280872},
    {4, C, 0xFF3003, 0},        {4, C, 0xFF3004, 0},        {4, C, 0xFF3005, 0},
    {4, C, S, 0x280873},        {4, C, 0xFF3007, 0},        {3, 0x31A, F, 0x2807CD},
    {4, C, 0xFF8502, 0},        {4, C, 0xFF8504, 0},        {4, C, S, 0x280872},
    {4, C, 0xFF4004, 0},        {4, C, 0xFF4005, 0},        {4, C, 0xFF4006, 0},
    {4, C, S, 0x280873},        {4, C, 0xFF4001, 0},        {4, C, 0xFF4000, 0},
    {4, C, S, 0x280874},        {4, C, 0xFF4002, 0},        {3, 0x31A, F, 0x2807D5},
    {4, C, 0xFF5000, 0},        {4, C, 0xFF5001, 0},        {4, C, S, 0x280872},
    {4, C, 0xFF5002, 0},        {3, 0x31A, F, 0x2807D9},    {4, C, 0xFF6000, 0},
    {4, C, S, 0x280873},        {4, C, 0xFF6003, 0},        {4, 0x31A, F, 0x2807DD},
    {5, C, 0xFF7000, 0},        {5, C, 0xFF7001, 0},        {5, C, 0xFF7002, 0},
    {5, C, 0xFF7003, 0},        {4, C, S, 0x280874},        {4, C, 0xFF6004, 0},
};
constexpr size_t kTreeSize = std::size(kTree);

uint32_t Collect(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data) {
  static_cast<std::vector<_tagDTBOBJECT>*>(data->value.pointer)->push_back(*object);
  return 0;
}

class GuiTemplateTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    DTB_WELL_KNOWN_IDS& known = DtbWellKnownIds();
    known.root = root_;
    known.security = security_;
    known.home = home_;  // the store's own
    const struct {
      SVC_GUID DTB_WELL_KNOWN_IDS::*slot;
      uint32_t classId;
      const char* name;
    } fixed[] = {{&DTB_WELL_KNOWN_IDS::templates, 0x200, "Templates"},
                 {&DTB_WELL_KNOWN_IDS::network, 0x401, "Network"},
                 {&DTB_WELL_KNOWN_IDS::reports, 0x2A2, "Reports"}};
    for (const auto& row : fixed) {
      // Asserting under the lock would leave it held for the tear-down.
      EXPECT_EQ(
          DtbClsAddSimpleObject(&engine_, &root_, 0, row.classId, 0, row.name, &(known.*row.slot)),
          SVC_OK)
          << row.name;
    }
  }
  void TearDown() override {
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
    StoreTest::TearDown();
  }

  uint32_t Build() {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = PrvBuildTemplates(&engine_);
    return status;
  }

  // Every object below the templates container (itself left out), in the order of `order`.
  std::vector<_tagDTBOBJECT> Templates() {
    std::vector<_tagDTBOBJECT> objects;
    SVC_VARIANT data{};
    data.value.pointer = &objects;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsEnumObject(&engine_, &DtbWellKnownIds().templates, DTB_ENUM_NO_ROOT, Collect,
                                 &data),
                SVC_OK);
    }
    std::sort(objects.begin(), objects.end(),
              [](const _tagDTBOBJECT& a, const _tagDTBOBJECT& b) { return a.order < b.order; });
    return objects;
  }

  std::vector<uint8_t> Property(const SVC_GUID& id, uint32_t property, size_t bytes) {
    std::vector<uint8_t> data(bytes);
    EXPECT_EQ(Get(engine_, id, property, &data), SVC_OK);
    return data;
  }

  static std::string Text(uint32_t message) { return SvcGetMessagePtr(message); }

  store_fixture::Reply Rebuild(SVC_HANDLE connection, uint64_t view) {
    std::vector<uint8_t> body(8);
    Put64(body.data(), view);
    return Request(connection, kCmdRebuild, body);
  }
};

TEST_F(GuiTemplateTest, BuildAddsTheTreeDepthFirstWithRisingOrders) {
  ASSERT_EQ(Build(), SVC_OK);
  const std::vector<_tagDTBOBJECT> objects = Templates();
  ASSERT_EQ(objects.size(), kTreeSize);
  std::vector<SVC_GUID> parents{DtbWellKnownIds().templates};
  for (size_t i = 0; i < kTreeSize; ++i) {
    const Expected& want = kTree[i];
    const _tagDTBOBJECT& got = objects[i];
    SCOPED_TRACE(testing::Message() << "item " << i);
    if (i > 0) {
      EXPECT_GT(got.order, objects[i - 1].order);
    }
    EXPECT_EQ(got.classId, want.classId);
    EXPECT_EQ(got.otherInfo[0], want.command);
    EXPECT_TRUE(Same(got.parentObjectId, parents[want.depth]));
    std::string name = want.name != 0 ? Text(want.name) : std::string();
    if (want.name == 0) {
      // A command is named by its command's name text.
      const _tagDTBRENDER_COMMAND* command = nullptr;
      ASSERT_EQ(EntGetCommandIdInfo(want.command, &command), SVC_OK);
      name = Text(command->msgIdName);
    }
    EXPECT_EQ(std::string(got.name), name);
    parents.resize(want.depth + 1);
    parents.push_back(got.objectId);
  }
}

TEST_F(GuiTemplateTest, EveryCommandOfTheTemplateIsInTheCommandTable) {
  ASSERT_EQ(Build(), SVC_OK);
  size_t commands = 0;
  for (const _tagDTBOBJECT& object : Templates()) {
    if (object.classId != OBJ_COMMAND) continue;
    ++commands;
    EXPECT_EQ(EntGetCommandIdInfo(object.otherInfo[0], nullptr), SVC_OK)
        << std::hex << object.otherInfo[0];
  }
  EXPECT_EQ(commands,
            static_cast<size_t>(std::count_if(std::begin(kTree), std::end(kTree),
                                              [](const Expected& e) { return e.classId == C; })));
  EXPECT_EQ(EntGetCommandIdInfo(0xFF6003, nullptr), SVC_OK);
}

TEST_F(GuiTemplateTest, ViewsAndFoldersCarryTheirIconsAndTargets) {
  ASSERT_EQ(Build(), SVC_OK);
  const std::vector<_tagDTBOBJECT> objects = Templates();
  ASSERT_EQ(objects.size(), kTreeSize);
  const DTB_WELL_KNOWN_IDS& known = DtbWellKnownIds();
  struct ViewCase {
    uint32_t command;
    uint32_t icon;
    SVC_GUID target;
  };
  const ViewCase views[] = {{0xFEFE0B, 0xFF0001, known.home},
                            {0xFEFE03, 0xFEFE03, known.network},
                            {0xFEFE07, 0xFEFE07, known.root},
                            {0xFEFE04, 0xFEFE04, known.security},
                            {0xFEFE0A, 0xFF000E, known.reports}};
  size_t viewsSeen = 0;
  for (size_t i = 0; i < kTreeSize; ++i) {
    const _tagDTBOBJECT& object = objects[i];
    const Expected& want = kTree[i];
    SCOPED_TRACE(testing::Message() << "item " << i);
    const ViewCase* view = std::find_if(std::begin(views), std::end(views), [&](const ViewCase& v) {
      return v.command == want.command;
    });
    if (view == std::end(views)) {
      EXPECT_EQ(object.otherInfo[1], 0u);
      continue;
    }
    ++viewsSeen;
    EXPECT_EQ(object.iconId, view->icon);
    EXPECT_EQ(object.otherInfo[1], 1u);
    const SVC_GUID target{
        {object.otherInfo[4], object.otherInfo[5], object.otherInfo[6], object.otherInfo[7]}};
    EXPECT_TRUE(Same(target, view->target));
  }
  EXPECT_EQ(viewsSeen, std::size(views));
  // The icons the Part gives its folders: the Tasks band and the sub-band.
  EXPECT_EQ(objects[4].iconId, 0xFF0000u);
  EXPECT_EQ(objects[16].iconId, 0xFF0003u);
}

// Folders and views take the three messages after their name, separators those after the empty
// command's name, commands those the Part names, which are the command's own texts.
uint32_t FirstText(const Expected& item) {
  if (item.command == S) return 0x2805C9;
  if (item.name != 0) return item.name + 1;
  const _tagDTBRENDER_COMMAND* command = nullptr;
  EXPECT_EQ(EntGetCommandIdInfo(item.command, &command), SVC_OK);
  return command != nullptr ? command->msgIdToolTip : 0;
}

TEST_F(GuiTemplateTest, TextsPropertyHoldsDescriptionToolTipAndHelp) {
  ASSERT_EQ(Build(), SVC_OK);
  const std::vector<_tagDTBOBJECT> objects = Templates();
  ASSERT_EQ(objects.size(), kTreeSize);
  for (size_t i = 0; i < kTreeSize; ++i) {
    SCOPED_TRACE(testing::Message() << "item " << i);
    const uint32_t first = FirstText(kTree[i]);
    const std::vector<uint8_t> texts =
        Property(objects[i].objectId, DTB_PROPERTY_OBJECT_TEXTS, DTB_OBJECT_TEXTS_BYTES);
    ASSERT_EQ(texts.size(), DTB_OBJECT_TEXTS_BYTES);
    std::vector<uint8_t> want(DTB_OBJECT_TEXTS_BYTES, 0);
    const auto put = [&](uint32_t at, uint32_t size, uint32_t message) {
      const std::string text = Text(message).substr(0, size - 1);
      std::copy(text.begin(), text.end(), want.begin() + at);
    };
    put(DTB_OBJECT_TEXTS_DESCRIPTION, 256, first + 1);
    put(DTB_OBJECT_TEXTS_TOOL_TIP, 64, first);
    put(DTB_OBJECT_TEXTS_HELP, 256, first + 2);
    EXPECT_EQ(texts, want);
    EXPECT_NE(texts[DTB_OBJECT_TEXTS_TOOL_TIP], 0);
  }
  // The first messages the Part gives a few of them.
  EXPECT_EQ(FirstText(kTree[5]), 0x280696u);
  EXPECT_EQ(FirstText(kTree[12]), 0x28066Eu);
  EXPECT_EQ(FirstText(kTree[23]), 0x2805CDu);
}

TEST_F(GuiTemplateTest, ToolbarsCarryTheirThreeValues) {
  ASSERT_EQ(Build(), SVC_OK);
  const std::vector<_tagDTBOBJECT> objects = Templates();
  ASSERT_EQ(objects.size(), kTreeSize);
  const struct {
    size_t item;
    uint32_t values[3];
  } bars[] = {{3, {0, 0, 1}}, {21, {1, 2, 0}}};
  for (const auto& bar : bars) {
    ASSERT_EQ(objects[bar.item].classId, 0x319u);
    const std::vector<uint8_t> data =
        Property(objects[bar.item].objectId, DTB_PROPERTY_TOOLBAR, DTB_TOOLBAR_BYTES);
    std::vector<uint8_t> want(DTB_TOOLBAR_BYTES, 0);
    store_fixture::Put32(want.data(), bar.values[0]);
    store_fixture::Put32(want.data() + 32, bar.values[1]);
    store_fixture::Put32(want.data() + 36, bar.values[2]);
    EXPECT_EQ(data, want) << bar.item;
  }
}

TEST_F(GuiTemplateTest, TwoRebuildsReplaceTheTreeWithRisingOrders) {
  ASSERT_EQ(Build(), SVC_OK);
  uint64_t view = 0;
  const SVC_HANDLE client = Client(store_fixture::kFullRights, &view);
  std::vector<_tagDTBOBJECT> before = Templates();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const store_fixture::Reply reply = Rebuild(client, view);
    EXPECT_EQ(reply.status, SVC_OK);
    EXPECT_EQ(reply.length, store_fixture::kHeader);
    const std::vector<_tagDTBOBJECT> after = Templates();
    ASSERT_EQ(after.size(), kTreeSize);
    EXPECT_GT(after.front().order, before.back().order);
    for (const _tagDTBOBJECT& old : before) {
      for (const _tagDTBOBJECT& now : after) EXPECT_FALSE(Same(old.objectId, now.objectId));
    }
    before = after;
  }
}

TEST_F(GuiTemplateTest, RebuildWithoutATemplateBuildsOne) {
  uint64_t view = 0;
  const SVC_HANDLE client = Client(store_fixture::kFullRights, &view);
  ASSERT_TRUE(Templates().empty());
  EXPECT_EQ(Rebuild(client, view).status, SVC_OK);
  EXPECT_EQ(Templates().size(), kTreeSize);
}

TEST_F(GuiTemplateTest, TemplateThatCannotBeDeletedStopsTheRebuild) {
  ASSERT_EQ(Build(), SVC_OK);
  const std::vector<_tagDTBOBJECT> before = Templates();
  uint64_t viewA = 0, viewB = 0;
  const SVC_HANDLE holder = Client(store_fixture::kFullRights, &viewA);
  const SVC_HANDLE rebuilder = Client(store_fixture::kFullRights, &viewB);
  const _tagDTBRQU holding = ClientRequest(holder);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsLockObject(&holding, &before[5].objectId), SVC_OK);
  }
  EXPECT_EQ(Rebuild(rebuilder, viewB).status, 1034u);
  const std::vector<_tagDTBOBJECT> after = Templates();
  ASSERT_FALSE(after.empty());
  EXPECT_LE(after.back().order, before.back().order);  // nothing new was built
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const _tagDTBOBJECT& o) {
    return Same(o.objectId, before[5].objectId);
  }));
}

TEST_F(GuiTemplateTest, RebuildNeedsItsViewAndTheRights) {
  ASSERT_EQ(Build(), SVC_OK);
  const std::vector<_tagDTBOBJECT> before = Templates();
  uint64_t view = 0;
  const SVC_HANDLE reader = Client(0x01, &view);
  EXPECT_NE(Rebuild(reader, view).status, SVC_OK);
  const store_fixture::Reply shortRequest = Request(reader, kCmdRebuild, std::vector<uint8_t>(4));
  EXPECT_EQ(shortRequest.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(shortRequest.length, store_fixture::kHeader);
  uint64_t otherView = 0;
  const SVC_HANDLE other = Client(store_fixture::kFullRights, &otherView);
  EXPECT_EQ(Rebuild(other, view).status, 1001u);  // another connection's view
  const std::vector<_tagDTBOBJECT> after = Templates();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i)
    EXPECT_TRUE(Same(after[i].objectId, before[i].objectId));
}

// Whether the objects a build left are the template's items in order, with only the Tasks
// band's commands allowed to end early; `complete` asks for everything outside that band.
bool IsBuiltPrefix(const std::vector<_tagDTBOBJECT>& got, bool complete) {
  constexpr size_t kBandFirst = 5, kBandEnd = 13;  // the Tasks band's commands
  size_t j = 0;
  bool bandCut = false;
  for (size_t i = 0; i < kTreeSize; ++i) {
    const bool inBand = i >= kBandFirst && i < kBandEnd;
    const bool matches = j < got.size() && !(inBand && bandCut) &&
                         got[j].classId == kTree[i].classId &&
                         got[j].otherInfo[0] == kTree[i].command;
    if (matches) {
      ++j;
      continue;
    }
    if (inBand) {
      bandCut = true;
      continue;
    }
    return j == got.size() && !complete;
  }
  return j == got.size();
}

TEST_F(GuiTemplateTest, FailedWriteEndsTheBuildOutsideTheTasksBandOnly) {
  constexpr uint32_t kFault = 5;
  bool sawFailure = false, sawBandCut = false;
  for (uint32_t nth : {1u, 6u, 12u, 20u, 40u, 90u}) {
    SCOPED_TRACE(testing::Message() << "write " << nth);
    PrvArmNthTestFault(kDtbStoreWriteFault, nth, kFault);
    const uint32_t status = Build();
    PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);
    const std::vector<_tagDTBOBJECT> got = Templates();
    if (status == SVC_OK) {
      EXPECT_TRUE(IsBuiltPrefix(got, true));
      sawBandCut = sawBandCut || got.size() < kTreeSize;
    } else {
      EXPECT_EQ(status, kFault);
      EXPECT_TRUE(IsBuiltPrefix(got, false));
      sawFailure = true;
    }
    if (!got.empty()) {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsDeleteObject(&engine_, &got.front().objectId, 0), SVC_OK);
    }
  }
  EXPECT_TRUE(sawFailure);
  EXPECT_TRUE(sawBandCut);
  ASSERT_EQ(Build(), SVC_OK);
  EXPECT_EQ(Templates().size(), kTreeSize);
}

}  // namespace
