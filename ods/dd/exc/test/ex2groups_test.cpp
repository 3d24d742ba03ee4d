// The Exchange 2000/2003 agent's discovery on stand-in Exchange worlds: the storage groups of
// the Exchange root with their sizes and pages, the MTA object by version, the server name by
// setting and node, the settings kept across a refresh, and the exclusion filters.
#include <gtest/gtest.h>

#include <cstring>

#include "ex2_world.h"
#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using ex2_world::Ex2Test;
using ex2_world::WORLD_GROUP;
using ex2_world::WORLD_OPTIONS;

// These two databases belong to a storage group that the default world already holds, so tests can
// write to them without adding a group of their own.
constexpr char16_t kFirst[] = u"First Storage Group";
constexpr char16_t kMailbox[] = u"Mailbox Store (EXCH1)";
constexpr char16_t kPublic[] = u"Public Folder Store (EXCH1)";

// The databases sit on D: while the log path is on C:, so a filter on the wrong folder would show.
// Both files of the store share one folder, which must yield a single pair of filters. Without a
// database the group still gets listed by a scan but offers no folder to exclude.
WORLD_GROUP SecondStorageGroup(bool withDatabase = true) {
  WORLD_GROUP group;
  group.name = u"Second Storage Group";
  group.logPath = u"C:\\Exchange\\SG2";
  group.prefix = u"E01";
  if (withDatabase) {
    group.databases = {
        {u"Mailbox Store 2",
         {0x01020304, 0x0506, 0x0708, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
         {u"D:\\Data\\SG2\\priv2.edb", u"D:\\Data\\SG2\\priv2.stm"}}};
  }
  return group;
}

// A world with two storage groups; the second on a drive of its own.
class Ex2TwoGroupsTest : public Ex2Test {
 protected:
  WORLD_OPTIONS Options() const override {
    WORLD_OPTIONS options;
    // Added after the default world's own storage group, and so expected first in a scan, which
    // runs from the last group to the first.
    options.groups.push_back(SecondStorageGroup());
    return options;
  }
};

class Ex2Exchange2007Test : public Ex2Test {
 protected:
  WORLD_OPTIONS Options() const override {
    WORLD_OPTIONS options;
    // Under this version the tests expect no MTA object and ignore the drive letter key.
    options.version = 80;
    options.groups.push_back(SecondStorageGroup(false));
    return options;
  }
};

// Keeps the scan's order, so comparing the result checks the sequence as well as the names.
std::vector<std::string> Names(const std::vector<DTBOBJECT>& objects) {
  std::vector<std::string> names;
  for (const DTBOBJECT& object : objects) names.emplace_back(object.name);
  return names;
}

TEST_F(Ex2TwoGroupsTest, TheRootListsTheStorageGroupsFromTheLastThenTheMta) {
  // The expected size follows from these two writes: 3000 bytes from offset 0 in one file, and 50
  // bytes from offset 100 in another, which makes that file 150 bytes long, 3150 in sum.
  Change(kFirst, kMailbox, 0, 0, std::string(3000, 'm'));
  Change(kFirst, kPublic, 1, 100, std::string(50, 'p'));
  // One file lies in a subfolder and one directly in the MTA folder, so the expected 1234 + 66 =
  // 1300 bytes also proves that subfolders are counted.
  ex2_world::WriteHost(C("Program Files/Exchsrvr/mtadata/db/queue.dat"), std::string(1234, 'q'));
  ex2_world::WriteHost(C("Program Files/Exchsrvr/mtadata/run.dat"), std::string(66, 'r'));
  uint32_t end = 0;
  const std::vector<DTBOBJECT> objects = Scan(1601, &end);
  EXPECT_EQ(end, 2u);
  // Stops the test on a wrong count, since the checks below index three objects.
  ASSERT_EQ(Names(objects), (std::vector<std::string>{"Second Storage Group", "First Storage Group",
                                                      "Queued Messages (MTA)"}));
  for (size_t at = 0; at < 2; ++at) {
    SCOPED_TRACE(at);
    const DTBOBJECT& group = objects[at];
    EXPECT_EQ(group.classId, 1603u);
    EXPECT_EQ(group.attributes, 32u);
    // Masked, so other image flags may change without failing the test.
    EXPECT_EQ(group.imageFlags & 0x20, 0x20u);
    EXPECT_EQ(group.nameSpace, 3u);
    EXPECT_EQ(group.otherInfo[14], 0u);
    // These two values are the number and the byte size of the settings page that the tests below
    // pass to Configure for a storage group.
    EXPECT_EQ(group.otherInfo[2], 0x80F9501u);
    EXPECT_EQ(group.otherInfo[3], 542u);
  }
  // The sizes of the databases' files; the logs are not counted.
  EXPECT_EQ(objects[1].dataSizeLow, 3000u + 150u);
  EXPECT_EQ(objects[1].dataSizeHigh, 0u);
  EXPECT_EQ(objects[2].classId, 1606u);
  EXPECT_EQ(objects[2].attributes, 32u);
  EXPECT_EQ(objects[2].nameSpace, 5u);
  EXPECT_EQ(objects[2].dataSizeLow, 1234u + 66u);
}

TEST_F(Ex2Exchange2007Test, OnExchange2007TheScanEndsWithoutTheMta) {
  uint32_t end = 0;
  EXPECT_EQ(Names(Scan(1601, &end)),
            (std::vector<std::string>{"Second Storage Group", "First Storage Group"}));
  EXPECT_EQ(end, 2u);
}

// Builds the 542-byte page of a storage group: four 32-bit numbers at 0 to 15, a text of 261 bytes
// at 16, the redirect switch at 277 and a folder text of 261 bytes at 281, which ends at 542. The
// copies bring no terminator of their own; the zero fill supplies it, so a text may have at most
// 260 characters.
std::vector<uint8_t> SettingsPage(uint32_t incremental, uint32_t differential, uint32_t own,
                                  const std::string& name, uint32_t redirect,
                                  const std::string& folder) {
  std::vector<uint8_t> page(542, 0);
  bytes::PutU32(page.data(), incremental);
  bytes::PutU32(page.data() + 4, differential);
  // A nonzero mark in the number at offset 8, to show that the agent stores it and gives it back.
  // A comparison with a defaults page must set it to 0 first.
  bytes::PutU32(page.data() + 8, 77);
  bytes::PutU32(page.data() + 12, own);
  std::memcpy(page.data() + 16, name.data(), name.size());
  bytes::PutU32(page.data() + 277, redirect);
  std::memcpy(page.data() + 281, folder.data(), folder.size());
  return page;
}

TEST_F(Ex2TwoGroupsTest, AStorageGroupsPageIsSetAndGotByNameInAnyCaseAndSurvivesARefresh) {
  // The name inside the page differs from the requested one on purpose: the request decides which
  // storage group is set, and the page's name is overwritten.
  std::vector<uint8_t> page = SettingsPage(0, 0, 1, "ignored", 1, "C:\\Redirect\\SG2");
  ASSERT_EQ(Configure(2, 0x80F9501, &page, "second STORAGE group"), SVC_OK);
  // The page sent back names the object as the request did.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data() + 16)), "second STORAGE group");
  SVC_VARIANT none[8]{};
  // Beginning a backup refreshes the discovered groups; the settings made above must outlive that.
  ASSERT_EQ(Call(IOCMD_ODS_BEGIN_BACKUP, none), SVC_OK);
  // Filled with a value other than zero, so a byte the agent failed to write would show in the
  // comparison.
  std::vector<uint8_t> got(542, 0xCC);
  ASSERT_EQ(Configure(1, 0x80F9501, &got, "Second Storage Group"), SVC_OK);
  EXPECT_EQ(got, SettingsPage(0, 0, 1, "Second Storage Group", 1, "C:\\Redirect\\SG2"));
  // The other storage group keeps the defaults.
  ASSERT_EQ(Configure(1, 0x80F9501, &got, "First Storage Group"), SVC_OK);
  EXPECT_EQ(got, [] {
    std::vector<uint8_t> defaults = SettingsPage(1, 2, 0, "First Storage Group", 0, "");
    bytes::PutU32(defaults.data() + 8, 0);
    return defaults;
  }());
}

// The catalog hands a page to the agent in the node's configuration request, whose second
// variant counts the one property record it carries instead of naming the page: the page's size
// names it then, so an administrator's redirect reaches the storage group, and the defaults
// page the root. A record of neither size changes nothing.
TEST_F(Ex2TwoGroupsTest, TheCatalogsRequestNamesThePageByItsSize) {
  constexpr uint32_t kOneRecord = 1;
  std::vector<uint8_t> page = SettingsPage(0, 5, 1, "", 1, "C:\\Redirect\\SG2");
  ASSERT_EQ(Configure(2, kOneRecord, &page, "Second Storage Group"), SVC_OK);
  std::vector<uint8_t> got(542, 0xCC);
  ASSERT_EQ(Configure(1, 0x80F9501, &got, "Second Storage Group"), SVC_OK);
  EXPECT_EQ(got, SettingsPage(0, 5, 1, "Second Storage Group", 1, "C:\\Redirect\\SG2"));
  // A read finds its page by size too, so the same request with a 542-byte buffer must give the
  // same bytes.
  std::vector<uint8_t> read(542, 0xCC);
  ASSERT_EQ(Configure(1, kOneRecord, &read, "Second Storage Group"), SVC_OK);
  EXPECT_EQ(read, got);

  // Twelve bytes, three 32-bit numbers, is the size that selects the root's page.
  std::vector<uint8_t> defaults(12, 0);
  bytes::PutU32(defaults.data(), 0);
  bytes::PutU32(defaults.data() + 4, 9);
  bytes::PutU32(defaults.data() + 8, 4);
  ASSERT_EQ(Configure(2, kOneRecord, &defaults, "Exchange Server"), SVC_OK);
  std::vector<uint8_t> now(12, 0xCC);
  ASSERT_EQ(Configure(1, 0x80F8501, &now, "Exchange Server"), SVC_OK);
  EXPECT_EQ(now, defaults);

  // Sizes just beside 12 and 542, and one far from both. Such a request still answers SVC_OK, so
  // the pages must be read back to prove that nothing was stored.
  for (const size_t size : {size_t{11}, size_t{100}, size_t{541}, size_t{543}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> other(size, 0);
    const std::vector<uint8_t> sent = other;
    EXPECT_EQ(Configure(2, kOneRecord, &other, "Second Storage Group"), SVC_OK);
    EXPECT_EQ(other, sent);
    std::vector<uint8_t> kept(542, 0xCC);
    ASSERT_EQ(Configure(1, 0x80F9501, &kept, "Second Storage Group"), SVC_OK);
    EXPECT_EQ(kept, got);
    ASSERT_EQ(Configure(1, 0x80F8501, &now, "Exchange Server"), SVC_OK);
    EXPECT_EQ(now, defaults);
  }
}

TEST_F(Ex2TwoGroupsTest, ASettingsPageWithAnUnterminatedTextChangesNothing) {
  // The offsets of the page's two text fields, the name and the redirect folder.
  for (size_t field : {size_t{16}, size_t{281}}) {
    SCOPED_TRACE(field);
    std::vector<uint8_t> page = SettingsPage(0, 0, 1, "x", 1, "C:\\R");
    // Fills the field to its last byte, 16 to 276 or 281 to 541, leaving no room for a terminator.
    std::memset(page.data() + field, 'a', 261);
    const std::vector<uint8_t> sent = page;
    EXPECT_EQ(Configure(2, 0x80F9501, &page, "Second Storage Group"), 3022u);
    EXPECT_EQ(page, sent);
    std::vector<uint8_t> got(542);
    ASSERT_EQ(Configure(1, 0x80F9501, &got, "Second Storage Group"), SVC_OK);
    // The refused page carried 0 here and 1 at offset 277, so the defaults 1 and 0 prove that no
    // part of it was taken.
    EXPECT_EQ(bytes::GetU32(got.data()), 1u);
    EXPECT_EQ(bytes::GetU32(got.data() + 277), 0u);
  }
}

TEST_F(Ex2TwoGroupsTest, TheBackupOpenTakesTheStorageGroupsOwnSettingsOnlyWhenItSaysSo) {
  const struct {
    // With own at 0 the group's incremental 0 is ignored and the result equals that of incremental
    // 1, 1024 | 16 = 1040. With own at 1 the same 0 counts and gives 256 | 16 = 272.
    uint32_t own, incremental;
    uint32_t value45;
  } cases[] = {{0, 0, 1024 | 16}, {1, 0, 256 | 16}, {1, 1, 1024 | 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.own << c.incremental);
    std::vector<uint8_t> page = SettingsPage(c.incremental, 2, c.own, "", 0, "");
    ASSERT_EQ(Configure(2, 0x80F9501, &page, "Second Storage Group"), SVC_OK);
    uint32_t value45 = 0;
    // The catalog's name in another case still finds the settings.
    ASSERT_EQ(WithOpenObject(1603, "SECOND storage GROUP", true, 0x400,
                             [&](_tagODSOBJECT* object) { value45 = object->value45; }),
              SVC_OK);
    EXPECT_EQ(value45, c.value45);
  }
}

TEST_F(Ex2TwoGroupsTest, TheExclusionFiltersAreTheDriveAndEachStorageGroupsDatabaseFolder) {
  // Must come before the backup begins, as that call is what announces the filters.
  RecordFilters();
  SVC_VARIANT none[8]{};
  ASSERT_EQ(Call(IOCMD_ODS_BEGIN_BACKUP, none), SVC_OK);
  EXPECT_EQ(Filters(), (std::vector<std::string>{
                           "add 1 M:",
                           "add 1 C:\\Program Files\\Exchsrvr\\mdbdata",
                           "add 6 C:\\Program Files\\Exchsrvr\\mdbdata\\*",
                           "add 1 D:\\Data\\SG2",
                           "add 6 D:\\Data\\SG2\\*",
                       }));
}

class Ex2DriveQTest : public Ex2Test {
 protected:
  WORLD_OPTIONS Options() const override {
    WORLD_OPTIONS options;
    options.exifsDrive = u"Q";
    return options;
  }
};

// The drive is announced as the file-system agent names its volume, a bare letter with a colon.
TEST_F(Ex2DriveQTest, TheInstallableFileSystemsDriveIsReadFromItsKey) {
  RecordFilters();
  SVC_VARIANT none[8]{};
  ASSERT_EQ(Call(IOCMD_ODS_BEGIN_BACKUP, none), SVC_OK);
  std::vector<std::string> filters = Filters();
  ASSERT_FALSE(filters.empty());
  EXPECT_EQ(filters[0], "add 1 Q:");
  // A bare letter gains a colon, a value that already has one stays as it is, even with a
  // backslash, and an empty value falls back to M:.
  const struct {
    const char* value;
    const char* filter;
  } cases[] = {{"R", "add 1 R:"}, {"R:", "add 1 R:"}, {"R:\\", "add 1 R:\\"}, {"", "add 1 M:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SetString("SYSTEM\\CurrentControlSet\\Services\\EXIFS\\Parameters", "DriveLetter", c.value);
    // The record grows with every begun backup, so the old count is the index of the first filter
    // this round adds.
    const size_t before = Filters().size();
    ASSERT_EQ(Call(IOCMD_ODS_BEGIN_BACKUP, none), SVC_OK);
    filters = Filters();
    ASSERT_GT(filters.size(), before);
    EXPECT_EQ(filters[before], c.filter);
  }
}

TEST_F(Ex2Exchange2007Test, OnExchange2007TheDriveIsMAndAGroupWithoutDatabasesAddsNothing) {
  // A drive letter that must not appear in the filters, set before the backup begins so that it
  // could be read.
  SetString("SYSTEM\\CurrentControlSet\\Services\\EXIFS\\Parameters", "DriveLetter", "Q");
  RecordFilters();
  SVC_VARIANT none[8]{};
  ASSERT_EQ(Call(IOCMD_ODS_BEGIN_BACKUP, none), SVC_OK);
  EXPECT_EQ(Filters(), (std::vector<std::string>{
                           "add 1 M:",
                           "add 1 C:\\Program Files\\Exchsrvr\\mdbdata",
                           "add 6 C:\\Program Files\\Exchsrvr\\mdbdata\\*",
                       }));
}

}  // namespace

namespace {

// For a status other than SVC_OK the expected name is not compared; the test then checks that the
// caller's string was left alone.
struct ServerNameCase {
  const char* what;
  std::vector<std::string> nodes;
  const char* setting;  // null: none
  bool storeRunning;
  uint32_t status;
  const char* name;
};

class Ex2ServerNameTest : public Ex2Test, public testing::WithParamInterface<ServerNameCase> {
 protected:
  // The world depends on the case, so the nodes and the store's state come from the test parameter
  // here, not from the test body.
  WORLD_OPTIONS Options() const override {
    WORLD_OPTIONS options;
    options.nodes = GetParam().nodes;
    options.infoStoreRunning = GetParam().storeRunning;
    return options;
  }
};

TEST_P(Ex2ServerNameTest, TheServerNameBySettingOrByTheLocalNode) {
  const ServerNameCase& c = GetParam();
  // Written before the restart, so that the new start finds it.
  if (c.setting != nullptr) SetServerNameSetting(c.setting);
  // A new start forgets the name the last one found.
  SUP_IGNORE_STATUS(Restart());
  // A mark that shows whether a failing call wrote to its output.
  std::u16string name = u"unchanged";
  EXPECT_EQ(ex2::ServerName(&name), c.status);
  if (c.status == SVC_OK) {
    EXPECT_EQ(ex2::Utf8(name), c.name);
  } else {
    EXPECT_EQ(name, u"unchanged");
  }
}

// The world's machine is "EXCH1" and has no cluster client library.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ex2ServerNameTest,
    testing::Values(
        ServerNameCase{"the machine's own node", {}, nullptr, true, 0, "EXCH1"},
        ServerNameCase{"the node named exactly", {"OTHER", "EXCH1"}, nullptr, true, 0, "EXCH1"},
        ServerNameCase{"another case is not taken", {"OTHER", "exch1"}, nullptr, true, 64, ""},
        ServerNameCase{"the setting wins", {"OTHER", "EXCH1"}, "VIRTUAL1", true, 0, "VIRTUAL1"},
        ServerNameCase{"the tree is still needed", {}, "VIRTUAL1", false, 3129, ""},
        ServerNameCase{"no store, no name", {}, nullptr, false, 3129, ""}),
    [](const testing::TestParamInfo<ServerNameCase>& info) {
      // GoogleTest accepts just letters, digits and underscores in these names, so "no store, no
      // name" becomes "nostorenoname". Labels must still differ once stripped, as duplicate names
      // are rejected.
      std::string name;
      for (const char* at = info.param.what; *at != '\0'; ++at) {
        // The cast matters because std::isalnum has undefined behavior for a negative char.
        if (std::isalnum(static_cast<unsigned char>(*at))) name += *at;
      }
      return name;
    });

}  // namespace
