// Tests of the catalog client's display tables: command rows and their derived texts, the order
// in which an icon id is resolved (classes, commands, icon table), the enumerations and their
// early stop, column titles both ways, and the task and host state words with their cuts.
#include "dtb/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "datetime_fixture.h"
#include "dbcxclass_int.h"
#include "dtb/class.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

class TablesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { datetime_test::SupportTexts::Load(); }
  static void TearDownTestSuite() { datetime_test::SupportTexts::Unload(); }
  void SetUp() override { ASSERT_EQ(PrvInitClientClasses(), SVC_OK); }
  void TearDown() override { EXPECT_EQ(PrvDeinitClientClasses(), SVC_OK); }
};

struct CommandCase {
  uint32_t commandId;
  uint32_t accelerator;
  uint32_t nameText;
};

TEST_F(TablesTest, CommandRowsCarryTheirAcceleratorAndFourConsecutiveTexts) {
  const CommandCase cases[] = {
      {0x000000, 0, 0x2805C4},       {0xFF3004, 0x10020, 0x280615}, {0xFF2004, 0x90021, 0x2805DC},
      {0xFF6003, 0, 0x28066D},       {0xFF8506, 0, 0x280789},       {0xFEFE0A, 0, 0x280651},
      {0xFF8502, 0x90022, 0x28077D}, {0xFF1000, 0, 0x2805C8},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.commandId);
    const _tagDTBRENDER_COMMAND* row = nullptr;
    ASSERT_EQ(EntGetCommandIdInfo(c.commandId, &row), SVC_OK);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->section, 0u);
    EXPECT_EQ(row->kind, 0u);
    EXPECT_EQ(row->commandId, c.commandId);
    EXPECT_EQ(row->acceleratorId, c.accelerator);
    EXPECT_EQ(row->iconId, c.commandId);
    EXPECT_EQ(row->msgIdName, c.nameText);
    EXPECT_EQ(row->msgIdToolTip, c.nameText + 1);
    EXPECT_EQ(row->msgIdDescription, c.nameText + 2);
    EXPECT_EQ(row->msgIdHelpContext, c.nameText + 3);
    EXPECT_EQ(EntGetCommandIdInfo(c.commandId, nullptr), SVC_OK);
  }
}

TEST_F(TablesTest, UnknownCommandAnswers64AndLeavesTheOutPlace) {
  const _tagDTBRENDER_COMMAND marker{};
  for (uint32_t id : {0xFF6002u, 0xFEFE00u, 0xFFFFFFFFu, 0x340u}) {
    const _tagDTBRENDER_COMMAND* row = &marker;
    EXPECT_EQ(EntGetCommandIdInfo(id, &row), DTB_STATUS_NO_ENTRY) << std::hex << id;
    EXPECT_EQ(row, &marker);
  }
}

TEST_F(TablesTest, NewTaskHelpCommandHasTextsOfItsOwn) {
  const _tagDTBRENDER_COMMAND* row = nullptr;
  ASSERT_EQ(EntGetCommandIdInfo(0xFF6003, &row), SVC_OK);
  for (uint32_t text = row->msgIdName; text <= row->msgIdHelpContext; ++text) {
    const std::string shown = SvcGetMessagePtr(text);
    EXPECT_FALSE(shown.empty()) << std::hex << text;
    EXPECT_NE(shown[0], '*') << std::hex << text;
  }
  // Its texts are not borrowed from the help commands beside it.
  for (uint32_t neighbour : {0xFF6001u, 0xFF6004u}) {
    const _tagDTBRENDER_COMMAND* other = nullptr;
    ASSERT_EQ(EntGetCommandIdInfo(neighbour, &other), SVC_OK);
    EXPECT_TRUE(other->msgIdHelpContext < row->msgIdName ||
                other->msgIdName > row->msgIdHelpContext)
        << std::hex << neighbour;
  }
}

struct Collected {
  std::vector<uint32_t> ids;
  std::vector<const void*> records;
  uint32_t stopAfter = 0;  // 0: never
  uint32_t stopWith = 0;
};

uint32_t CollectCommand(_tagDTBRENDER_COMMAND* command, _tagVariant* data) {
  auto* collected = static_cast<Collected*>(data->value.pointer);
  collected->ids.push_back(command->commandId);
  if (collected->stopAfter != 0 && collected->ids.size() == collected->stopAfter)
    return collected->stopWith;
  return 0;
}

uint32_t CollectIcon(_tagDTBRENDER_ICON* icon, _tagVariant* data) {
  auto* collected = static_cast<Collected*>(data->value.pointer);
  collected->ids.push_back(icon->iconId);
  collected->records.push_back(icon);
  _tagDTBRENDER_ICON looked{};
  EXPECT_EQ(EntGetIconIdInfo(icon->iconId, &looked), SVC_OK);
  if (collected->stopAfter != 0 && collected->ids.size() == collected->stopAfter)
    return collected->stopWith;
  return 0;
}

_tagVariant Holding(Collected* collected) {
  _tagVariant data{};
  data.value.pointer = collected;
  return data;
}

TEST_F(TablesTest, CommandEnumerationGivesEveryRowInOrderOnceAndStopsOnAResult) {
  Collected all;
  _tagVariant data = Holding(&all);
  ASSERT_EQ(EntEnumCommandIdInfo(CollectCommand, &data), SVC_OK);
  ASSERT_EQ(all.ids.size(), 118u);
  EXPECT_EQ(all.ids.front(), 0u);
  EXPECT_EQ(all.ids[1], 0xFF1000u);
  EXPECT_EQ(all.ids.back(), 0xFF8506u);
  EXPECT_EQ(std::set<uint32_t>(all.ids.begin(), all.ids.end()).size(), all.ids.size());
  for (uint32_t id : all.ids) EXPECT_EQ(EntGetCommandIdInfo(id, nullptr), SVC_OK);

  Collected some;
  some.stopAfter = 5;
  some.stopWith = 1234;
  data = Holding(&some);
  EXPECT_EQ(EntEnumCommandIdInfo(CollectCommand, &data), 1234u);
  EXPECT_EQ(some.ids.size(), 5u);
}

struct IconCase {
  uint32_t iconId;
  uint32_t text;
};

TEST_F(TablesTest, IconIdIsResolvedAsClassThenCommandThenIconTable) {
  const IconCase cases[] = {
      {0x340, 0x28047A},      // a class wins over the tables
      {0xFF2000, 0x2805CC},   // a command's name text
      {0x1000340, 0x28047C},  // a class icon's variant
      {0xFF000F, 0x280871},  {0xF000003, 0x2804C1}, {0xFF00005, 0x2804C1},
      {0x1F717, 0x28058D},   {0xFEFE07, 0x280751},  // a command before the icon table's row
  };
  for (const IconCase& c : cases) {
    _tagDTBRENDER_ICON icon{7, 8, 0, 0};
    ASSERT_EQ(EntGetIconIdInfo(c.iconId, &icon), SVC_OK) << std::hex << c.iconId;
    EXPECT_EQ(icon.iconId, c.iconId);
    EXPECT_EQ(icon.msgIdText, c.text) << std::hex << c.iconId;
    EXPECT_EQ(icon.section, 7u);
    EXPECT_EQ(icon.kind, 8u);
  }
  EXPECT_EQ(EntGetIconIdInfo(0x340, nullptr), SVC_OK);
  _tagDTBRENDER_ICON untouched{1, 2, 3, 4};
  for (uint32_t id : {0x3FFu, 0xFF000Cu, 0x12345678u, 0xFFFFFFFFu}) {
    EXPECT_EQ(EntGetIconIdInfo(id, &untouched), DTB_STATUS_NO_ENTRY) << std::hex << id;
    EXPECT_EQ(untouched.iconId, 3u);
  }
}

TEST_F(TablesTest, IconOfADeregisteredClassFallsToTheTables) {
  _tagDTBCLS* backup = nullptr;
  ASSERT_EQ(EntGetClass(0x340, &backup), SVC_OK);
  ASSERT_EQ(EntDeregisterClass(backup), SVC_OK);
  EXPECT_EQ(EntGetIconIdInfo(0x340, nullptr), DTB_STATUS_NO_ENTRY);
}

TEST_F(TablesTest, IconEnumerationGivesClassesAscendingThenCommandsThenIconsInOneRecord) {
  std::vector<uint32_t> classes;
  for (uint32_t id = 0; id < DTB_CLASS_IDS; ++id) {
    if (EntGetClassEx(id) != nullptr) classes.push_back(id);
  }
  ASSERT_FALSE(classes.empty());
  Collected all;
  _tagVariant data = Holding(&all);
  ASSERT_EQ(EntEnumIconIdInfo(CollectIcon, &data), SVC_OK);
  ASSERT_EQ(all.ids.size(), classes.size() + 118 + 36);
  EXPECT_TRUE(std::equal(classes.begin(), classes.end(), all.ids.begin()));
  EXPECT_EQ(all.ids[classes.size()], 0u);  // the empty command
  EXPECT_EQ(all.ids[classes.size() + 118], 0xFF0000u);
  EXPECT_EQ(all.ids.back(), 0x1F717u);
  EXPECT_EQ(std::set<const void*>(all.records.begin(), all.records.end()).size(), 1u);

  Collected some;
  some.stopAfter = static_cast<uint32_t>(classes.size()) + 2;
  some.stopWith = 77;
  data = Holding(&some);
  EXPECT_EQ(EntEnumIconIdInfo(CollectIcon, &data), 77u);
  EXPECT_EQ(some.ids.size(), classes.size() + 2);
}

TEST_F(TablesTest, AcceleratorLabelIsLeftToThePrograms) {
  EXPECT_EQ(EntGetAcceleratorLabel(), SVC_OK);
}

// Column ids from each group of the table, the general columns included.
constexpr uint32_t kColumns[] = {0xFFFF00FF, 0x2,     0x14,    0x13,     0x50004, 0x10001, 0x1000E,
                                 0x10010,    0x20001, 0x20006, 0x30004,  0x40003, 0x50006, 0x50002,
                                 0x50003,    0x2000D, 0x60003, 0xFF00F0, 0xFF00F4};

TEST_F(TablesTest, ColumnTitlesAreFoundBothWaysWhateverTheCase) {
  const char* title = nullptr;
  ASSERT_EQ(EntGetColumnName(0x2, &title), SVC_OK);
  EXPECT_STREQ(title, SvcGetMessagePtr(0x280207));
  for (uint32_t column : kColumns) {
    SCOPED_TRACE(testing::Message() << std::hex << column);
    ASSERT_EQ(EntGetColumnName(column, &title), SVC_OK);
    ASSERT_NE(title[0], '\0');
    std::string upper(title), lower(title);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {std::string(title), upper, lower}) {
      uint32_t found = 0;
      EXPECT_EQ(EntGetColumnTypeFromName(name.c_str(), &found), SVC_OK) << name;
      EXPECT_EQ(found, column) << name;
    }
  }
}

// A title found by name must lead back to its own column, or a view that stores its columns
// by title shows another column after a reload.
TEST_F(TablesTest, EveryColumnTitleNamesOnlyItsColumn) {
  const struct {
    uint32_t first;
    uint32_t last;
  } kGroups[] = {{0x2, 0x14},        {0x10001, 0x10011},   {0x20001, 0x2000D},
                 {0x30001, 0x30004}, {0x40001, 0x40003},   {0x50001, 0x50006},
                 {0x60001, 0x60003}, {0xFF00F0, 0xFF00F4}, {0xFFFF00FF, 0xFFFF00FF}};
  uint32_t titled = 0;
  for (const auto& group : kGroups) {
    for (uint32_t column = group.first; column <= group.last; ++column) {
      const char* title = nullptr;
      if (EntGetColumnName(column, &title) != SVC_OK) continue;
      ++titled;
      SCOPED_TRACE(testing::Message() << std::hex << column << " " << title);
      uint32_t found = 0;
      ASSERT_EQ(EntGetColumnTypeFromName(title, &found), SVC_OK);
      EXPECT_EQ(found, column);
    }
  }
  EXPECT_GT(titled, 0u);
}

TEST_F(TablesTest, UnknownColumnGivesAnEmptyTitleAnd64) {
  const char* title = "unchanged";
  EXPECT_EQ(EntGetColumnName(0x15, &title), DTB_STATUS_NO_ENTRY);
  EXPECT_STREQ(title, "");
  EXPECT_EQ(EntGetColumnName(0xFFFF00FE, &title), DTB_STATUS_NO_ENTRY);
  uint32_t column = 99;
  EXPECT_EQ(EntGetColumnTypeFromName("no such column", &column), DTB_STATUS_NO_ENTRY);
  EXPECT_EQ(EntGetColumnTypeFromName("", &column), DTB_STATUS_NO_ENTRY);
  EXPECT_EQ(EntGetColumnTypeFromName("Nam", &column), DTB_STATUS_NO_ENTRY);
  EXPECT_EQ(column, 99u);
}

struct StateCase {
  uint32_t state;
  uint32_t text;  // 0: none
};

TEST_F(TablesTest, TaskStateWordsAndStatesWithoutOne) {
  const StateCase cases[] = {{0, 0x28038A}, {4, 0x28038E}, {10, 0x28038F}, {39, 0x2803AC}, {5, 0},
                             {9, 0},        {40, 0},       {45, 0},        {0xFFFFFFFF, 0}};
  for (const StateCase& c : cases) {
    char text[512];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(EntGetTaskStatusString(c.state, sizeof text, text), SVC_OK) << c.state;
    EXPECT_STREQ(text, c.text != 0 ? SvcGetMessagePtr(c.text) : "") << c.state;
  }
}

// The states the task manager sets itself (paused, running, stopped, and the run's end, which
// a finished run keeps in its job and status entry) and the working states the runners set
// read as what they mean.
TEST_F(TablesTest, TheTaskManagersOwnStatesReadAsWhatTheyMean) {
  const struct {
    uint32_t state;
    const char* word;
  } cases[] = {{1, "Paused"},
               {2, "Running"},
               {3, "Stopped"},
               {4, "Ended"},
               {13, "Processing hosts"},
               {14, "Building the backup list"},
               {18, "Building the restore image"},
               {19, "Building the verify image"},
               {21, "Sorting"},
               {25, "Mounting media"},
               {26, "Formatting media"},
               {30, "Choosing a device"},
               {34, "Building the job log"},
               {35, "Waiting for an operator"},
               {38, "Identifying"}};
  for (const auto& c : cases) {
    char text[512];
    EXPECT_EQ(EntGetTaskStatusString(c.state, sizeof text, text), SVC_OK) << c.state;
    EXPECT_STREQ(text, c.word) << c.state;
  }
}

TEST_F(TablesTest, HostStateWordsAndStatesWithoutOne) {
  const StateCase cases[] = {{45, 0x280381}, {50, 0x28037B}, {100, 0x280389}, {62, 0x28037C},
                             {0, 0},         {1, 0},         {99, 0},         {0xFFFFFFFF, 0}};
  for (const StateCase& c : cases) {
    char text[512];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(EntGetHostStatusString(c.state, sizeof text, text),
              c.text != 0 ? uint32_t{SVC_OK} : uint32_t{DTB_STATUS_NO_ENTRY})
        << c.state;
    EXPECT_STREQ(text, c.text != 0 ? SvcGetMessagePtr(c.text) : "") << c.state;
  }
}

TEST_F(TablesTest, StateWordsAreCutToTheBufferWithTheirTerminator) {
  const std::string task = SvcGetMessagePtr(0x28038B);
  const std::string host = SvcGetMessagePtr(0x280381);
  ASSERT_GT(task.size(), 3u);
  ASSERT_GT(host.size(), 3u);
  char text[8];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(EntGetTaskStatusString(1, 4, text), SVC_OK);
  EXPECT_EQ(std::string(text), task.substr(0, 3));
  EXPECT_EQ(text[4], 'x');
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(EntGetHostStatusString(45, 4, text), SVC_OK);
  EXPECT_EQ(std::string(text), host.substr(0, 3));
  EXPECT_EQ(text[4], 'x');
  // A buffer of no bytes is not written at all.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(EntGetTaskStatusString(1, 0, text), SVC_OK);
  EXPECT_EQ(EntGetHostStatusString(45, 0, text), SVC_OK);
  EXPECT_EQ(text[0], 'x');
}

}  // namespace
