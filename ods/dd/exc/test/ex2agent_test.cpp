// The Exchange 2000/2003 agent's module on an Exchange 2003 world: the start (refused on
// Exchange 2010 and later), the classes it serves, the major scan's root object, the
// configuration pages, the Exchange error table and the backup open's choice of method.
#include <gtest/gtest.h>

#include <cstring>

#include "ex2_world.h"
#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"
#include "w32sim/ese.h"

namespace {

using ex2_world::Ex2Test;
using ex2_world::WORLD_OPTIONS;

// The classes looped over by the start, stop and version tests. A handle other than 0 means that
// the class is served now, and 0 that it is not.
constexpr uint32_t kClasses[] = {1601, 1602, 1603, 1604, 1605, 1606, 1607};

class Ex2AgentTest : public Ex2Test {};

class Ex2Version14Test : public Ex2Test {
 protected:
  // The test reads `startStatus_` before it starts anything itself, so the choice of world has to
  // come from this override; setting an option in the test body would be too late.
  WORLD_OPTIONS Options() const override {
    WORLD_OPTIONS options;
    options.version14 = true;
    return options;
  }
};

class Ex2StoreStoppedTest : public Ex2Test {
 protected:
  WORLD_OPTIONS Options() const override {
    WORLD_OPTIONS options;
    options.infoStoreRunning = false;
    return options;
  }
};

TEST_F(Ex2AgentTest, TheStartServesTheSevenClassesAndTheStopGivesThemBack) {
  ASSERT_EQ(startStatus_, SVC_OK);
  for (uint32_t id : kClasses) EXPECT_NE(OdsClsGetClassDriverHandle(id), 0u) << id;
  // The stop has to clear each handle, and the second start has to bring them back. A stop that
  // left a class registered would show in the middle loop, and one that spoiled the instance in
  // the last.
  ASSERT_EQ(SvcStopInstance(instance_), SVC_OK);
  for (uint32_t id : kClasses) EXPECT_EQ(OdsClsGetClassDriverHandle(id), 0u) << id;
  ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
  for (uint32_t id : kClasses) EXPECT_NE(OdsClsGetClassDriverHandle(id), 0u) << id;
}

TEST_F(Ex2Version14Test, TheStartOnExchange2010AnswersThreeAndServesNoClass) {
  EXPECT_EQ(startStatus_, 3u);
  // The status alone would not show a start that registered its classes first and then refused, so
  // each class is asked for as well.
  for (uint32_t id : kClasses) EXPECT_EQ(OdsClsGetClassDriverHandle(id), 0u) << id;
}

TEST_F(Ex2AgentTest, TheMajorScanListsTheRootWithItsPageAndNothingAfterIt) {
  uint32_t end = 0;
  const std::vector<DTBOBJECT> objects = Scan(1027, &end);
  // Status 2 is how this scan ends whether or not it found anything: the test with the stopped
  // store gets the same 2 with an empty list. The number of objects therefore has to be checked
  // apart from the status.
  EXPECT_EQ(end, 2u);
  ASSERT_EQ(objects.size(), 1u);
  const DTBOBJECT& root = objects[0];
  EXPECT_EQ(root.classId, 1601u);
  // The expected name is taken from the message table and not written out, so the test holds when
  // the wording of that message changes.
  const char* name = SvcGetMessagePtr(0x280564);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(root.name, name);
  EXPECT_EQ(root.flags, 32u);
  EXPECT_EQ(root.attributes, 32u);
  EXPECT_EQ(root.nameSpace, 5u);
  // The object carries the id of its configuration page and the length of that page. These are the
  // same 0x80F8501 and 12 bytes that the `Configure` calls below use, so the two have to change
  // together.
  EXPECT_EQ(root.otherInfo[2], 0x80F8501u);
  EXPECT_EQ(root.otherInfo[3], 12u);
}

TEST_F(Ex2StoreStoppedTest, TheMajorScanShowsNoRootWhileTheStoreIsStopped) {
  uint32_t end = 0;
  EXPECT_TRUE(Scan(1027, &end).empty());
  EXPECT_EQ(end, 2u);
  // The service is started under the agent that is already running, and the next scan lists the
  // root. The store's state is therefore looked up by the scan and not kept from the agent's
  // start.
  SetServiceRunning(u"MSExchangeIS", true);
  EXPECT_EQ(Scan(1027, &end).size(), 1u);
}

TEST_F(Ex2AgentTest, AScanOfAnotherContainerAnswers3000) {
  for (uint32_t command : {uint32_t{IOCMD_ODS_SCAN_BEGIN}, uint32_t{IOCMD_ODS_SCAN_NEXT},
                           uint32_t{IOCMD_ODS_SCAN_END}}) {
    ODS_SCAN_HEAD head{};
    SVC_VARIANT arguments[8]{};
    arguments[0].type = SVC_VT_NUMBER;
    // Both arguments have the right types and the scan pointer is good, so the container number is
    // the one thing that can cause the 3000. The head and the arguments are built anew for each
    // command, so nothing carries over from the call before.
    arguments[0].value.u32 = 1808;
    arguments[1].type = SVC_VT_POINTER;
    arguments[1].value.pointer = &head;
    EXPECT_EQ(Call(command, arguments), 3000u) << std::hex << command;
  }
}

TEST_F(Ex2AgentTest, AScanWithoutItsContainerOrItsScanAnswers3022) {
  ODS_SCAN_HEAD head{};
  const struct {
    const char* name;
    uint32_t containerType;
    uint32_t scanType;
    void* scan;
  } kCases[] = {
      {"container not a number", SVC_VT_POINTER, SVC_VT_POINTER, &head},
      {"scan not a pointer", SVC_VT_NUMBER, SVC_VT_NUMBER, &head},
      {"no scan", SVC_VT_NUMBER, SVC_VT_POINTER, nullptr},
  };
  for (const auto& row : kCases) {
    for (uint32_t command : {uint32_t{IOCMD_ODS_SCAN_BEGIN}, uint32_t{IOCMD_ODS_SCAN_NEXT},
                             uint32_t{IOCMD_ODS_SCAN_END}}) {
      SVC_VARIANT arguments[8]{};
      arguments[0].type = row.containerType;
      // The value is the good container 1027 in each row, also in the one whose type says pointer.
      // That row is refused for its type tag alone, and the last row for its null pointer although
      // its type is right.
      arguments[0].value.u32 = 1027;
      arguments[1].type = row.scanType;
      arguments[1].value.pointer = row.scan;
      EXPECT_EQ(Call(command, arguments), 3022u) << row.name << " " << std::hex << command;
    }
  }
}

// Builds the 12-byte page as three 32-bit values at offsets 0, 4 and 8. `DefaultsPage(1, 2, 0)` is
// what a new world answers, and the tests below compare against it to see that nothing was stored.
std::vector<uint8_t> DefaultsPage(uint32_t incremental, uint32_t differential, uint32_t third) {
  std::vector<uint8_t> page(12);
  bytes::PutU32(page.data(), incremental);
  bytes::PutU32(page.data() + 4, differential);
  bytes::PutU32(page.data() + 8, third);
  return page;
}

TEST_F(Ex2AgentTest, TheDefaultsPageIsReadAndWrittenUnderEitherId) {
  // The 0xEE filling makes sure that the get writes all 12 bytes; a byte it skipped would spoil
  // the comparison.
  std::vector<uint8_t> page(12, 0xEE);
  ASSERT_EQ(Configure(1, 0x80F8501, &page, "Exchange Server"), SVC_OK);
  EXPECT_EQ(page, DefaultsPage(1, 2, 0));
  std::vector<uint8_t> set = DefaultsPage(0, 7, 9);
  // The set goes in under 0x80F7501 and is read back under both ids, which shows one stored page
  // behind the two. The gets pass the name "x", so this page does not depend on which name is
  // given, as long as it is not empty.
  ASSERT_EQ(Configure(2, 0x80F7501, &set, "Exchange Server"), SVC_OK);
  std::vector<uint8_t> again(12);
  ASSERT_EQ(Configure(1, 0x80F8501, &again, "x"), SVC_OK);
  EXPECT_EQ(again, DefaultsPage(0, 7, 9));
  ASSERT_EQ(Configure(1, 0x80F7501, &again, "x"), SVC_OK);
  EXPECT_EQ(again, DefaultsPage(0, 7, 9));
}

TEST_F(Ex2AgentTest, ConfigurationRequestsThatChangeNothing) {
  const struct {
    const char* what;
    uint32_t kind;
    uint32_t page;
    size_t bytes;
    const char* name;
    uint32_t status;
  } cases[] = {
      {"unknown kind", 3, 0x80F8501, 12, "Exchange Server", 3},
      {"empty name, get", 1, 0x80F8501, 12, "", 0},
      {"empty name, set", 2, 0x80F8501, 12, "", 0},
      {"other page", 2, 0x80F0501, 12, "Exchange Server", 0},
      {"defaults page short", 2, 0x80F8501, 11, "Exchange Server", 3022},
      {"storage-group page short", 2, 0x80F9501, 541, "First Storage Group", 3022},
      {"no such storage group, set", 2, 0x80F9501, 542, "No Such Group", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The 0x5A filling differs from the stored defaults, so a get that answered or a set that was
    // taken would show in one of the two comparisons below.
    std::vector<uint8_t> page(c.bytes, 0x5A);
    // Each text field is 261 bytes long, so its last byte is at 16 + 260 = 276 and 281 + 260 =
    // 541. The row with 541 bytes is left out because index 541 would be past its end.
    if (c.page == 0x80F9501 && c.bytes == 542) {
      // Texts terminated in their fields, so that only the name decides.
      page[16 + 260] = 0;
      page[281 + 260] = 0;
    }
    const std::vector<uint8_t> sent = page;
    EXPECT_EQ(Configure(c.kind, c.page, &page, c.name), c.status);
    EXPECT_EQ(page, sent);
    // A get that is known to work reads the defaults back after each row. This catches a set that
    // answered 0 or an error and still stored something.
    std::vector<uint8_t> defaults(12);
    ASSERT_EQ(Configure(1, 0x80F8501, &defaults, "x"), SVC_OK);
    EXPECT_EQ(defaults, DefaultsPage(1, 2, 0));
  }
}

TEST_F(Ex2AgentTest, AGetForAStorageGroupNobodyKnowsLeavesThePage) {
  std::vector<uint8_t> page(542, 0x33);
  const std::vector<uint8_t> sent = page;
  // The status is the same as for a get that filled the page, so a caller cannot tell from it that
  // the group is unknown.
  EXPECT_EQ(Configure(1, 0x80F9501, &page, "No Such Group"), SVC_OK);
  EXPECT_EQ(page, sent);
}

TEST(Ex2Pages, ASettingsPageRoundTripsAndRefusesUnterminatedTexts) {
  ex2::SG_SETTINGS settings;
  settings.incremental = 0;
  settings.differential = 5;
  settings.third = 0xABCDEF01;
  settings.ownSettings = 1;
  settings.name = "Second Storage Group";
  settings.redirect = 1;
  settings.redirectDir = "D:\\Restore\\SG2";
  // The fields follow each other without gaps: four numbers in bytes 0 to 15, the name from 16 to
  // 276, the redirect number from 277 to 280 and the folder from 281 to 541. The 0xFF filling
  // shows that both terminators are really written.
  std::vector<uint8_t> page(542, 0xFF);
  ex2::EncodeSettings(settings, page.data());
  // Golden bytes of the fields.
  EXPECT_EQ(bytes::GetU32(page.data()), 0u);
  EXPECT_EQ(bytes::GetU32(page.data() + 4), 5u);
  EXPECT_EQ(bytes::GetU32(page.data() + 8), 0xABCDEF01u);
  EXPECT_EQ(bytes::GetU32(page.data() + 12), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data() + 16)), settings.name);
  EXPECT_EQ(page[16 + settings.name.size()], 0);
  EXPECT_EQ(page[276], 0);
  EXPECT_EQ(bytes::GetU32(page.data() + 277), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data() + 281)), settings.redirectDir);
  EXPECT_EQ(page[541], 0);
  ex2::SG_SETTINGS decoded;
  ASSERT_EQ(ex2::DecodeSettings(page.data(), &decoded), SVC_OK);
  // This page starts as zeros and the first one started as 0xFF. They can be equal only if the
  // encoder writes all 542 bytes, including those after a short text.
  std::vector<uint8_t> again(542, 0x00);
  ex2::EncodeSettings(decoded, again.data());
  EXPECT_EQ(again, page);
  for (size_t field : {size_t{16}, size_t{281}}) {
    std::vector<uint8_t> bad = page;
    // 261 letters fill the whole field and leave no terminator, without touching the next field.
    // The decoder has to refuse either field and leave the caller's settings as they were.
    std::memset(bad.data() + field, 'a', 261);
    ex2::SG_SETTINGS untouched;
    untouched.name = "kept";
    EXPECT_EQ(ex2::DecodeSettings(bad.data(), &untouched), 3022u) << field;
    EXPECT_EQ(untouched.name, "kept");
  }
  // A name longer than its field is cut and still terminated.
  settings.name = std::string(300, 'n');
  ex2::EncodeSettings(settings, page.data());
  ASSERT_EQ(ex2::DecodeSettings(page.data(), &decoded), SVC_OK);
  // Of the 300 letters 260 are kept, and the last byte of the field, at 276, holds the terminator.
  // That is why the decoder accepts the page.
  EXPECT_EQ(decoded.name, std::string(260, 'n'));
}

TEST_F(Ex2AgentTest, TheExchangeErrorTable) {
  const struct {
    uint32_t kind, code, status;
  } cases[] = {
      {0, 0, 0},
      {1, 0xC7FF07DB, 3258},
      {1, 0xC800020E, 3258},
      {1, 0xC7FF0BCE, 3213},
      {1, 0xC7FE1F41, 3213},
      {1, 0xC7FE1F42, 3270},
      {1, 0xC7FE1F45, 3272},
      {1, 0xC7FE1F46, 3264},
      {1, 0xC7FF07D4, 3271},
      // Unlisted: the code itself, which the entry's last step turns into 3214.
      {1, 0xC7FF0001, 0xC7FF0001},
      {2, 3201, 3201},
      {2, 19, 19},
  };
  for (const auto& c : cases) {
    // Kind 0 gives success, kind 1 goes through the table, and kind 2 hands its code on unchanged,
    // as with 3201 and 19.
    const uint32_t mapped = ex2::MapResult(ex2::RESULT{c.kind, c.code});
    EXPECT_EQ(mapped, c.status) << std::hex << c.code;
    // The second step looks at the top two bits only. 0xC7FF0001 has them set and becomes 3214,
    // while 3258 has neither and stays. The two calls after the loop show that one of the bits is
    // enough.
    const uint32_t last = ex2::MapOsError(mapped);
    EXPECT_EQ(last, (mapped & 0xC0000000u) != 0 ? 3214u : mapped) << std::hex << c.code;
  }
  EXPECT_EQ(ex2::MapOsError(0x80070005), 3214u);
  EXPECT_EQ(ex2::MapOsError(0x40000000), 3214u);
  EXPECT_EQ(ex2::MapOsError(3085), 3085u);
}

TEST_F(Ex2AgentTest, AnExchangeCodeIsLoggedWithTheClientsTextOrAsUnknown) {
  // A code of the backup client's message table: its text, then 3214.
  EXPECT_EQ(ex2::MapOsError(0xC7FF07D7), 3214u);
  const std::vector<std::string> mapped = Lines("EX2: Mapped OS error 0xc7ff07d7", 1952);
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_NE(mapped[0].find("The Microsoft Information Store service is not running."),
            std::string::npos)
      << mapped[0];
  // A code nobody knows.
  EXPECT_EQ(ex2::MapOsError(0xC7AB0123), 3214u);
  EXPECT_EQ(Lines("EX2: Could not map OS error 0xc7ab0123", 1952).size(), 1u);
  // The error table logs the client's description first.
  EXPECT_EQ(ex2::MapResult(ex2::RESULT{1, 0xC800020E}), 3258u);
  const std::vector<std::string> described =
      Lines("EX2: Microsoft Exchange Error Description [0xc800020e]:", 1952);
  ASSERT_EQ(described.size(), 1u);
  EXPECT_NE(described[0].find("circular logging is enabled"), std::string::npos) << described[0];
  // An unknown code is logged but still returned unchanged; turning it into 3214 is left to
  // `MapOsError`. The two functions log with different prefixes, so the lines this code has
  // already caused do not disturb the count.
  EXPECT_EQ(ex2::MapResult(ex2::RESULT{1, 0xC7AB0123}), 0xC7AB0123u);
  EXPECT_EQ(Lines("EX2: Microsoft Exchange Error Description [0xc7ab0123]: EX2: Unknown Database "
                  "error",
                  1952)
                .size(),
            1u);
}

TEST_F(Ex2AgentTest, TheReadAndWriteCommandsOfTheStreamPathAreNotServed) {
  SVC_VARIANT arguments[8]{};
  EXPECT_EQ(Call(IOCMD_ODS_OBJECT_READ, arguments), 3085u);
  EXPECT_EQ(Call(IOCMD_ODS_OBJECT_WRITE, arguments), 0u);
}

// The MTA object takes the agent defaults alone (no storage group to look up).
TEST_F(Ex2AgentTest, TheBackupOpenChoosesTheMethodFromTheOptionsAndTheDefaults) {
  // 0x400 asks for the method marked 1024 and 0x800 for the one marked 512; a default of 0 turns
  // that method into a full backup, 256 with 15000. With 0xC00 the 0x400 bit decides alone: for
  // defaults 0 and 2 the result is 256 | 16, and the permitted differential is not tried.
  const struct {
    uint32_t incremental, differential, options, value45, value44;
  } cases[] = {
      {1, 2, 0, 256 | 16, 15000},
      {1, 2, 0x400, 1024 | 16, 15001},
      {1, 2, 0x800, 512 | 16, 15001},
      {1, 2, 0xC00, 1024 | 16, 15001},
      {0, 2, 0x400, 256 | 16, 15000},
      {1, 0, 0x800, 256 | 16, 15000},
      {0, 0, 0xC00, 256 | 16, 15000},
      {0, 2, 0xC00, 256 | 16, 15000},
      // Bits 0x10 and 0x20 of the job's options are other options: a full backup.
      {1, 2, 0x30, 256 | 16, 15000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.incremental << c.differential << " " << c.options);
    std::vector<uint8_t> page = DefaultsPage(c.incremental, c.differential, 0);
    // The defaults stay stored from row to row, so each row sets its own before the open.
    ASSERT_EQ(Configure(2, 0x80F8501, &page, "Exchange Server"), SVC_OK);
    uint32_t value45 = 0;
    uint32_t value44 = 0;
    const uint32_t opened =
        WithOpenObject(1606, "Queued Messages (MTA)", true, c.options, [&](_tagODSOBJECT* object) {
          value45 = object->value45;
          value44 = object->value44;
        });
    ASSERT_EQ(opened, SVC_OK);
    EXPECT_EQ(value45, c.value45);
    EXPECT_EQ(value44, c.value44);
  }
}

TEST_F(Ex2AgentTest, ABackupOpenOfAStorageGroupWithoutSettingsAnswers64) {
  // Setting or getting the page of this unknown group answers 0, but the open needs the group's
  // settings and fails.
  EXPECT_EQ(WithOpenObject(1603, "No Such Group", true, 0, [](_tagODSOBJECT*) {}), 64u);
}

}  // namespace

namespace {

TEST_F(Ex2StoreStoppedTest, WithoutTheStoreTheBeginOfABackupAnswers0AndTheScanOpenItsStatus) {
  SVC_VARIANT none[8]{};
  // The begin succeeds although the exclusion filters could not be added; the 3129 shows only in
  // the log. The scan of 1601 has to reach the store and ends with that same 3129 instead of the
  // usual 2.
  EXPECT_EQ(Call(IOCMD_ODS_BEGIN_BACKUP, none), SVC_OK);
  EXPECT_EQ(Lines("EX2: Error [3129] when attempting to add exclusion filters", 208).size(), 1u);
  uint32_t end = 0;
  EXPECT_TRUE(Scan(1601, &end).empty());
  EXPECT_EQ(end, 3129u);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

}  // namespace
