// Tests of the column values and the information output of objects read through the catalog
// service: the root class's general columns every class inherits, a class's own column
// function behind a general column, dates in the column format, texts cut to the caller's
// buffer, and the information items of a container's children with their header, class line,
// flagged information lines and commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "client_view.h"
#include "dtb/column.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/render.h"
#include "dtb/tables.h"
#include "sup/datetime.h"
#include "sup/message.h"

namespace {

using namespace client_view;

constexpr uint32_t kFolder = 0x320;
constexpr uint32_t kColumnA = 0x20003;
constexpr uint32_t kColumnB = 0x20004;
constexpr uint32_t kColumnQuiet = 0x20005;  // has no value
constexpr uint32_t kColumnFailing = 0x20007;
constexpr uint32_t kColumnUnflagged = 0x20008;

// The commands the stand-in for GET_CONTEXT_INFO (which the service does not serve yet) lists
// for every object: three for one object only, one for several, and one without a table row.
constexpr uint32_t kCommands[] = {0xFF2000, 0xFF3002, 0xFF3001, 0x123456, 0xFF3005};
const std::vector<uint32_t> kOwnCommands = {0xFF2000, 0xFF3002, 0xFF3001, 0xFF3005};
const std::vector<uint32_t> kSharedCommands = {0xFF3001};

std::string Title(uint32_t columnId) {
  const char* title = nullptr;
  EXPECT_EQ(EntGetColumnName(columnId, &title), SVC_OK) << std::hex << columnId;
  return title != nullptr ? title : "";
}

std::string Date(uint32_t time) {
  char text[256] = {};
  EXPECT_EQ(SvcGetDateTimeString(time, DATETIME_SHORT, sizeof text, text), SVC_OK);
  return text;
}

// The folder class's own columns in the tests: a general column 0xFF00F1 stands for the name
// and 0xFF00F3 for a long value; A and B have values, one asking for a refresh every 5 s; the
// quiet one is empty and the failing one fails; anything else goes to the base class.
uint32_t FolderColumnData(void* request) {
  auto* r = static_cast<DTB_COLUMN_REQUEST*>(request);
  switch (r->columnId) {
    case 0xFF00F1:
      r->columnId = 2;
      break;
    case 0xFF00F3:
      r->columnId = kColumnB;
      std::snprintf(r->text, r->size, "%s", std::string(300, 'v').c_str());
      return SVC_OK;
    case kColumnA:
      std::snprintf(r->text, r->size, "a of %s", r->object->name);
      r->refreshInterval = 5000;
      return SVC_OK;
    case kColumnB:
      std::snprintf(r->text, r->size, "b");
      r->refreshInterval = 90000;
      return SVC_OK;
    case kColumnQuiet:
      return SVC_OK;
    case kColumnFailing:
      return SVC_NOT_FOUND;
    default:
      break;
  }
  return r->descriptor->baseClass->GetColumnData(request);
}

// Separators first, twice in a row and last; one column the information output leaves out.
uint32_t FolderInfoColumns(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  const uint32_t status = r->descriptor->baseClass->GetInfoColumns(request);
  if (status != SVC_OK) return status;
  const struct {
    uint32_t id, flag;
  } offered[] = {{DTB_COLUMN_SEPARATOR, 1}, {kColumnA, 1},         {kColumnQuiet, 1},
                 {kColumnFailing, 1},       {kColumnB, 1},         {DTB_COLUMN_SEPARATOR, 1},
                 {DTB_COLUMN_SEPARATOR, 1}, {kColumnUnflagged, 0}, {2, 1},
                 {DTB_COLUMN_SEPARATOR, 1}};
  for (const auto& c : offered) SUP_IGNORE_STATUS(PrvAddInfoColumn(r, c.id, c.flag, 50));
  return SVC_OK;
}

struct Item {
  uint32_t section, kind, value;
  std::string text;
  bool operator==(const Item&) const = default;
};

void PrintTo(const Item& i, std::ostream* os) {
  *os << "{" << i.section << "," << i.kind << "," << std::hex << i.value << std::dec << ",\""
      << i.text << "\"}";
}

struct Collected {
  std::vector<Item> items;
  std::vector<_tagDTBRENDER> raw;
  size_t stopAfter = SIZE_MAX;
};

uint32_t Collect(const _tagDTBRENDER* item, void* user) {
  auto* c = static_cast<Collected*>(user);
  c->raw.push_back(*item);
  c->items.push_back({item->section, item->kind, item->value,
                      item->kind == DTB_INFO_COMMAND ? "" : std::string(item->text)});
  return c->items.size() >= c->stopAfter ? 66u : uint32_t{SVC_OK};
}

class ClientInfoTest : public ClientViewTest {
 protected:
  void SetUp() override {
    ClientViewTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(EntGetClass(kFolder, &folder_), SVC_OK);
    savedData_ = folder_->GetColumnData;
    savedInfo_ = folder_->GetInfoColumns;
    SetAnswer([](uint32_t id, SVC_HANDLE connection, uint8_t*, uint32_t, uint32_t* status) {
      if (id != DTB_REQUEST_GET_CONTEXT_INFO) return false;
      std::vector<uint8_t> context(DTB_CTX_BYTES, 0);
      for (size_t i = 0; i < std::size(kCommands); ++i) Put32(&context[4 * i], kCommands[i]);
      *status = SetReply(connection, context);
      return true;
    });
  }
  void TearDown() override {
    if (folder_ != nullptr) {
      folder_->GetColumnData = savedData_;
      folder_->GetInfoColumns = savedInfo_;
    }
    ClientViewTest::TearDown();
  }

  void UseFolderColumns() {
    folder_->GetColumnData = FolderColumnData;
    folder_->GetInfoColumns = FolderInfoColumns;
  }

  _tagDTBOBJECT Read(const SVC_GUID& id) {
    _tagDTBOBJECT record{};
    EXPECT_EQ(EntGetObject(view_, &id, 0, &record), SVC_OK);
    return record;
  }

  // Column value and its status; the refresh interval in *refresh.
  uint32_t Column(const _tagDTBOBJECT& object, uint32_t columnId, std::string* text,
                  uint32_t size = 1024, uint32_t* refresh = nullptr) {
    std::vector<char> buffer(size + 1, 'X');
    uint32_t asked = 7;
    const uint32_t status =
        EntGetColumnData(view_, &object, columnId, 0, size, &asked, buffer.data());
    EXPECT_EQ(buffer[size], 'X') << "written beyond the size";
    *text = status == SVC_OK ? std::string(buffer.data()) : "";
    if (refresh != nullptr) *refresh = asked;
    return status;
  }

  // Replaces words of the object's record in every GET_OBJECT reply for it.
  void AmendRecord(const SVC_GUID& id, std::function<void(_tagDTBOBJECT*)> change) {
    SetAmend([id, change](uint32_t request, const std::vector<uint8_t>& body,
                          SVC_HANDLE connection) {
      if (request != DTB_REQUEST_GET_OBJECT || body.size() < 24) return;
      if (!Same(GetId(body.data() + 8), id)) return;
      uint32_t capacity = 0;
      uint8_t* reply = nullptr;
      uint32_t length = 0;
      ASSERT_EQ(SvcGetConnectionBuffer(connection, &capacity, &reply), SVC_OK);
      ASSERT_EQ(SvcGetCommandLength(reply, &length), SVC_OK);
      _tagDTBOBJECT record{};
      ASSERT_EQ(DtbClsGet_DTBOBJECT(reply + kHeader, length - kHeader, &record, nullptr), SVC_OK);
      change(&record);
      ASSERT_EQ(DtbClsPut_DTBOBJECT(&record, length - kHeader, reply + kHeader, nullptr), SVC_OK);
    });
  }

  _tagDTBCLS* folder_ = nullptr;
  DTB_CLASS_OPERATION savedData_ = nullptr;
  DTB_CLASS_OPERATION savedInfo_ = nullptr;
};

// ---- Column values ----

TEST_F(ClientInfoTest, EveryClassInheritsTheGeneralObjectColumns) {
  const SVC_GUID ops = Add(home_, kFolder, "Ops");
  _tagDTBOBJECT object = Read(ops);
  object.accessTime = 0;
  object.modifyTime = 1700000000;
  object.createTime = 1600000000;
  object.dataSizeLow = 512;
  char path[4096] = {};
  ASSERT_EQ(EntGetDisplayPath(view_, &ops, CNT_ROOT, sizeof path, path), SVC_OK);
  ASSERT_NE(std::string(path).find("Ops"), std::string::npos) << path;
  const struct {
    uint32_t column;
    std::string text;
  } cases[] = {
      {2, "Ops"},
      {4, SvcGetMessagePtr(object.msgIdClassName)},
      {7, ""},  // a time of 0 shows nothing
      {8, Date(1700000000)},
      {9, Date(1600000000)},
      {20, path},
      {3, ""},         // offered, but the root has no value for it
      {0x12345, ""},   // no such column
      {0xFF00F0, ""},  // a general column the class does not map stays empty, without title
  };
  for (const auto& c : cases) {
    std::string text;
    uint32_t refresh = 0;
    EXPECT_EQ(Column(object, c.column, &text, 1024, &refresh), SVC_OK) << std::hex << c.column;
    EXPECT_EQ(text, c.text) << std::hex << c.column;
    EXPECT_EQ(refresh, uint32_t{DTB_COLUMN_REFRESH_NONE}) << std::hex << c.column;
  }
  std::string size;
  ASSERT_EQ(Column(object, 5, &size), SVC_OK);
  EXPECT_NE(size.find("512"), std::string::npos) << size;
  EXPECT_FALSE(Date(1700000000).empty());

  // The same columns are offered by every class that has none of its own.
  DTB_COLUMNS offered{};
  ASSERT_EQ(EntGetClassColumns(OBJ_USER, 7, &offered), SVC_OK);
  const std::vector<uint32_t> ids(offered.ids, offered.ids + offered.count);
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 20, 4, 7, 8, 9, 3}));
  for (uint32_t i = 0; i < offered.count; ++i) EXPECT_EQ(offered.words[i], 0u) << i;
}

TEST_F(ClientInfoTest, AGeneralColumnWithAValueShowsTheTitleOfTheColumnItStandsFor) {
  UseFolderColumns();
  const _tagDTBOBJECT object = Read(Add(home_, kFolder, "Ops"));
  std::string text;
  uint32_t refresh = 0;
  ASSERT_EQ(Column(object, 0xFF00F1, &text, 1024, &refresh), SVC_OK);
  EXPECT_EQ(text, Title(2) + ": Ops");
  EXPECT_EQ(refresh, uint32_t{DTB_COLUMN_REFRESH_NONE});

  ASSERT_EQ(Column(object, 0xFF00F3, &text), SVC_OK);
  EXPECT_EQ(text, Title(kColumnB) + ": " + std::string(255, 'v')) << "the value is cut first";

  ASSERT_EQ(Column(object, kColumnA, &text, 1024, &refresh), SVC_OK);
  EXPECT_EQ(text, "a of Ops") << "a column of its own has no title in front";
  EXPECT_EQ(refresh, 5000u);
}

TEST_F(ClientInfoTest, TextsAreCutToTheBufferOnWholeCharacters) {
  UseFolderColumns();
  const _tagDTBOBJECT object = Read(Add(home_, kFolder, "\xCE\xA9mega"));  // a two-byte first
  const struct {
    uint32_t column;
    uint32_t size;
    std::string text;
  } cases[] = {
      {2, 1, ""},
      {2, 2, ""},
      {2, 3, "\xCE\xA9"},
      {2, 4, "\xCE\xA9m"},
      {0xFF00F1, 4, Title(2).substr(0, 3)},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_EQ(Column(object, c.column, &text, c.size), SVC_OK) << c.size;
    EXPECT_EQ(text, c.text) << std::hex << c.column << " in " << std::dec << c.size;
  }
}

TEST_F(ClientInfoTest, ColumnDataRefusesABadViewAnUnknownClassAndNoRoom) {
  _tagDTBOBJECT object = Read(Add(home_, kFolder, "Ops"));
  char text[16] = "kept";
  uint32_t refresh = 7;
  EXPECT_NE(EntGetColumnData(SVC_HANDLE{0x7777}, &object, 2, 0, sizeof text, &refresh, text),
            SVC_OK);
  EXPECT_STREQ(text, "kept");
  EXPECT_EQ(EntGetColumnData(view_, &object, 2, 0, 0, &refresh, text), SVC_BAD_ARGUMENT);
  object.classId = 0xFFF;
  EXPECT_EQ(EntGetColumnData(view_, &object, 2, 0, sizeof text, &refresh, text),
            uint32_t{DTB_STATUS_NO_CLASS});
  EXPECT_EQ(refresh, 7u) << "no refresh handed out on failure";
}

TEST_F(ClientInfoTest, DatesInTheColumnFormatAndNothingForZero) {
  char text[64] = "old";
  DTB_COLUMN_REQUEST request{};
  request.size = sizeof text;
  request.text = text;
  EntColumnOutputDate(&request, 0);
  EXPECT_STREQ(text, "");
  for (uint32_t time : {1u, 951782400u, 4102444800u, 0xFFFFFFFEu}) {
    EntColumnOutputDate(&request, time);
    EXPECT_EQ(std::string(text), Date(time).substr(0, sizeof text - 1)) << time;
  }
  char tiny[3] = "ab";
  request.size = sizeof tiny;
  request.text = tiny;
  EntColumnOutputDate(&request, 951782400u);
  EXPECT_EQ(std::string(tiny), Date(951782400u).substr(0, 2));
}

// ---- Information output ----

TEST_F(ClientInfoTest, TheChildrenOfAContainerGiveHeaderClassLinesFlaggedColumnsAndCommands) {
  UseFolderColumns();
  const std::vector<std::string> names = {"Ops", "Lab", "Archive"};
  std::vector<SVC_GUID> children;
  for (const std::string& name : names) children.push_back(Add(home_, kFolder, name.c_str()));
  const _tagDTBOBJECT home = Read(home_);

  for (size_t n = 0; n < children.size(); ++n) {
    const _tagDTBOBJECT child = Read(children[n]);
    std::vector<Item> expected = {
        {DTB_INFO_SECTION_HEADER, DTB_INFO_HEADER, child.iconId, home.name},
        {DTB_INFO_SECTION_LINES, DTB_INFO_TEXT, 1, SvcGetMessagePtr(child.msgIdClassName)},
        {DTB_INFO_SECTION_LINES, DTB_INFO_TEXT, 0, Title(kColumnA) + ": a of " + names[n]},
        {DTB_INFO_SECTION_LINES, DTB_INFO_TEXT, 0, Title(kColumnB) + ": b"},
        {DTB_INFO_SECTION_LINES, DTB_INFO_BLANK, 0, ""},
        {DTB_INFO_SECTION_LINES, DTB_INFO_TEXT, 0, Title(2) + ": " + names[n]},
        {DTB_INFO_SECTION_LINES, DTB_INFO_BLANK, 0, ""},
    };
    for (uint32_t command : kOwnCommands)
      expected.push_back({DTB_INFO_SECTION_COMMANDS, DTB_INFO_COMMAND, command, ""});

    Collected got;
    uint32_t refresh = 0;
    ASSERT_EQ(EntEnumObjectInfo(view_, 0, &children[n], Collect, &got, &refresh), SVC_OK);
    EXPECT_EQ(got.items, expected) << names[n];
    EXPECT_EQ(refresh, 5000u) << "the smallest a column asked for";
    ASSERT_FALSE(got.raw.empty());
    EXPECT_STREQ(got.raw[0].objectName, names[n].c_str());
    EXPECT_STREQ(got.raw[0].lockUser, "") << "not locked";
    const _tagDTBRENDER& command = got.raw.back();
    const _tagDTBRENDER_COMMAND* row = nullptr;
    ASSERT_EQ(EntGetCommandIdInfo(command.value, &row), SVC_OK);
    EXPECT_EQ(std::memcmp(command.text, &row->acceleratorId, 24), 0) << "the rest of the row";
  }
}

TEST_F(ClientInfoTest, WithoutFlaggedColumnsTheLongestRefreshHoldsAndAStopEndsTheWalk) {
  const SVC_GUID ops = Add(home_, kFolder, "Ops");
  Collected all;
  uint32_t refresh = 0;
  ASSERT_EQ(EntEnumObjectInfo(view_, 0, &ops, Collect, &all, &refresh), SVC_OK);
  EXPECT_EQ(refresh, uint32_t{DTB_INFO_REFRESH_MAX_MS}) << "the root flags none of its columns";
  for (const Item& item : all.items) {
    const bool infoLine = item.section == DTB_INFO_SECTION_LINES && item.value == 0;
    EXPECT_FALSE(infoLine) << item.text;
  }

  const struct {
    size_t stopAfter;
    uint32_t refresh;
  } stops[] = {{1, DTB_INFO_REFRESH_MS}, {2, DTB_INFO_REFRESH_MS}, {3, DTB_INFO_REFRESH_MAX_MS}};
  for (const auto& s : stops) {
    Collected got;
    got.stopAfter = s.stopAfter;
    refresh = 0;
    EXPECT_EQ(EntEnumObjectInfo(view_, 0, &ops, Collect, &got, &refresh), 66u) << s.stopAfter;
    EXPECT_EQ(got.items.size(), s.stopAfter);
    EXPECT_EQ(refresh, s.refresh) << "stopped after item " << s.stopAfter;
  }
}

TEST_F(ClientInfoTest, TheHeaderNamesTheLockHolderAndADescriptionFollowsIt) {
  const SVC_GUID ops = Add(home_, kFolder, "Ops");
  std::vector<uint8_t> description(576, 0);
  std::memcpy(description.data(), "Nightly <b>jobs</b>", 19);
  ASSERT_EQ(Put(engine_, ops, 0x20010101, description), SVC_OK);
  ASSERT_EQ(EntLockObject(view_, &ops), SVC_OK);
  AmendRecord(ops, [](_tagDTBOBJECT* r) {
    r->flags |= 0x8000;
    r->reserved[16] = 1;
  });
  Collected got;
  ASSERT_EQ(EntEnumObjectInfo(view_, 0, &ops, Collect, &got, nullptr), SVC_OK);
  ASSERT_GE(got.items.size(), 3u);
  EXPECT_STREQ(got.raw[0].lockUser, "Ada");
  EXPECT_EQ(got.items[1], (Item{DTB_INFO_SECTION_HEADER, DTB_INFO_BLANK, 0, ""}));
  EXPECT_EQ(got.items[2], (Item{DTB_INFO_SECTION_HEADER, DTB_INFO_TEXT, 0, "Nightly <b>jobs</b>"}));
  EXPECT_EQ(EntUnlockObject(view_, &ops), SVC_OK);
}

TEST_F(ClientInfoTest, AnUnknownIconGivesNoItemsAndABadObjectItsStatus) {
  const SVC_GUID ops = Add(home_, kFolder, "Ops");
  AmendRecord(ops, [](_tagDTBOBJECT* r) { r->iconId = 0x7FFFFF; });
  Collected got;
  uint32_t refresh = 0;
  EXPECT_EQ(EntEnumObjectInfo(view_, 0, &ops, Collect, &got, &refresh),
            uint32_t{DTB_STATUS_NO_ENTRY});
  EXPECT_TRUE(got.items.empty());
  EXPECT_EQ(refresh, uint32_t{DTB_INFO_REFRESH_MS});

  const SVC_GUID missing{{0x1002, 0x55, 0x66, 0x77}};
  EXPECT_NE(EntEnumObjectInfo(view_, 0, &missing, Collect, &got, &refresh), SVC_OK);
  EXPECT_TRUE(got.items.empty());
  EXPECT_EQ(EntEnumObjectInfo(view_, 0, &ops, nullptr, &got, &refresh), SVC_BAD_ARGUMENT);
}

TEST_F(ClientInfoTest, AContextModeForSeveralObjectsLeavesOutTheSingleObjectCommands) {
  const SVC_GUID ops = Add(home_, kFolder, "Ops");
  auto commands = [&](uint32_t mode) {
    Collected got;
    EXPECT_EQ(EntEnumObjectInfoEx(view_, mode, 0, &ops, Collect, &got, nullptr), SVC_OK) << mode;
    std::vector<uint32_t> ids;
    for (const Item& item : got.items)
      if (item.section == DTB_INFO_SECTION_COMMANDS) ids.push_back(item.value);
    return ids;
  };
  EXPECT_EQ(commands(1), kOwnCommands);
  EXPECT_EQ(commands(2), kSharedCommands);
  EXPECT_EQ(commands(9), kSharedCommands);
  Collected none;
  EXPECT_EQ(EntEnumObjectInfoEx(view_, 0, 0, &ops, Collect, &none, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(none.items.empty()) << "context mode 0 names no object";
}

}  // namespace
