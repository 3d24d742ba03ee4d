// Tests of the script class "vldObj" against the catalog service in the test's process: a
// virtual library "lib1" below "Box" (added without a node, its stored configuration zero) is
// set up by scripts, and its storage and options pages are read back from the catalog.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxvld_int.h"
#include "dtb/class.h"
#include "dtb/objectid.h"
#include "scr/status.h"
#include "script_fixture.h"
#include "sup/bytes.h"
#include "sup/scramble.h"

namespace {

// The stored configuration from which the two pages below are read. The folder paths lie in it
// from 92 on, 512 bytes apart, so tests can prepare states that the script members would not
// produce.
constexpr uint32_t kConfigProperty = 0x80F0250;
constexpr uint32_t kConfigBytes = 3056;
// Layout as the tests read it: four capacities from 16, four free space limits from 32 and four
// 512-byte paths from 48. These end at 48 + 4 * 512 = 2096, where the number of drives follows,
// with the number of storage slots at 2100.
constexpr uint32_t kStoragePage = 0x40010003;
constexpr uint32_t kStorageBytes = 2108;
// Copy delay at 0, capacity at 4, flags at 8, destination device at 12, encryption mode at 32 and
// strength at 36. The scrambled passphrase and hint follow from 40 and 424, 384 bytes each.
constexpr uint32_t kOptionsPage = 0x40010004;
constexpr uint32_t kOptionsBytes = 944;

// Scripts change "lib1" through a "vldObj", and the tests compare its pages afterwards. Since its
// configuration starts as zeros, whole pages can be compared with an expected page built from
// zeros.
class VldScriptTest : public script_fixture::ScriptClassTest {
 protected:
  void SetUp() override {
    ScriptClassTest::SetUp();
    // A fatal failure in the base SetUp does not leave this function by itself; without the check
    // the library would be added to a catalog that is not there.
    if (HasFatalFailure()) return;
    {
      // Without a node: the catalog asks no device controller to make the library.
      const PrvDatabaseGuard lock;
      // The engine is called directly and needs the database lock. The braces end the lock before
      // the configuration is written through PutProperty.
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(
          DtbClsAddSimpleObject(&engine_, &box_, uint32_t{DTB_OPTION_UNCHECKED} | DTB_VLD_NO_NODE,
                                CNT_VIR_LOADER, 0, "lib1", &lib_),
          SVC_OK);
    }
    PutProperty(lib_, kConfigProperty, std::vector<uint8_t>(kConfigBytes));
  }

  // Runs the body with "v" on "lib1".
  std::vector<std::string> Script(const std::string& body) {
    // A "vldObj" needs a connection before it can find an object, so use(c) comes first. The first
    // note is the status of getObject, hence the leading "0" in the expected lists.
    return Notes("v = new(); v.use(c); v.getObject(\"/Box/lib1\"); st();\n" + body,
                 "object v(\"vldObj\");");
  }

  std::vector<uint8_t> Storage() { return Property(lib_, kStoragePage, kStorageBytes); }
  std::vector<uint8_t> Options() { return Property(lib_, kOptionsPage, kOptionsBytes); }
  // The page as the catalog keeps it: a client's read hides the copies' passphrase.
  std::vector<uint8_t> StoredOptions() {
    std::vector<uint8_t> page(kOptionsBytes);
    // Reads through the engine and not through a client, so the lock has to be taken here.
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&engine_, &lib_, kOptionsPage, kOptionsBytes, 0, page.data()),
              SVC_OK);
    return page;
  }

  SVC_GUID lib_{};
};

// Yields one note, the status of the add. The path is placed in the script's text as it stands, so
// backslashes must already be doubled in it.
std::string Folder(const std::string& path, int capacity, int freeSpace) {
  return "v.addStorageFolder(\"" + path + "\", " + std::to_string(capacity) + ", " +
         std::to_string(freeSpace) + "); st();";
}

// The six leading zeros are the status of getObject and of all five adds. The fifth folder is thus
// not reported as an error; the count of 4 and the stored page are what show that it was dropped.
TEST_F(VldScriptTest, FiveFoldersFillTheFourSlotsAndTheFifthChangesNothing) {
  std::string body;
  for (int i = 0; i < 5; ++i) body += Folder("/vtl/f" + std::to_string(i), 100 + i, 10 + i);
  body +=
      " num(v.getStorageFolderCount()); note(v.getStorageFolderPath(3));"
      " num(v.getStorageFolderMaxCapacity(3)); num(v.getStorageFolderMinFreeSpace(3));"
      " v.getStorageFolderPath(4); st(); v.getStorageFolderPath(0 - 1); st();"
      " v.getStorageFolderPath(); st(); v.getStorageFolderPath(1, 2); st();"
      " v.updateObject(); st();";
  EXPECT_EQ(Script(body),
            (std::vector<std::string>{"0", "0", "0", "0", "0", "0", "4", "/vtl/f3", "103", "13",
                                      "2514", "2514", "2514", "2514", "0"}));
  // Slot 3 is the last: a fifth path would start at 48 + 4 * 512 = 2096, on top of the number of
  // drives.
  const std::vector<uint8_t> storage = Storage();
  for (uint32_t slot = 0; slot < 4; ++slot) {
    EXPECT_STREQ(reinterpret_cast<const char*>(storage.data() + 48 + 512 * slot),
                 ("/vtl/f" + std::to_string(slot)).c_str());
    EXPECT_EQ(bytes::GetU32(storage.data() + 16 + 4 * slot), 100 + slot);
    EXPECT_EQ(bytes::GetU32(storage.data() + 32 + 4 * slot), 10 + slot);
  }
}

TEST_F(VldScriptTest, TheCountStopsAtTheFirstEmptySlot) {
  std::vector<uint8_t> config(kConfigBytes);
  // Slots 0 and 2 in use: the stored record holds the paths from 92 on.
  config[92] = '/';
  // Leaves slot 1 empty, as slot 2 starts at 92 + 1024 = 1116. The count stops at the gap and
  // gives 1. One "/" is enough, since a slot counts as used when its path is not empty.
  config[92 + 2 * 512] = '/';
  PutProperty(lib_, kConfigProperty, config);
  EXPECT_EQ(Script("num(v.getStorageFolderCount()); v.clearStorageFolders(); st();"
                   " num(v.getStorageFolderCount()); v.clearStorageFolders(1); st();"
                   " v.getStorageFolderCount(1); st();"),
            (std::vector<std::string>{"0", "1", "0", "0", "2514", "2514"}));
}

TEST_F(VldScriptTest, AStorageFolderIsAnAbsolutePathWithoutDotDotThatFitsItsSlot) {
  struct Case {
    std::string path;
    uint32_t status;
  };
  // ".." is refused as a whole path component, in the middle or at the end, and a backslash
  // separates components just as a slash does. Names that merely contain two dots, such as "..a"
  // and "b..", are accepted.
  const Case cases[] = {
      {"/vtl/a", 0},
      {"/" + std::string(510, 'p'), 0},  // 511 bytes and the terminator fill the slot
      {"/" + std::string(511, 'p'), 36},
      {"vtl/a", 36},
      {"", 36},
      {"./vtl", 36},
      {"/vtl/../etc", 36},
      {"/vtl/..", 36},
      {"/..", 36},
      {"/vtl\\\\..\\\\etc", 36},  // the script's text has single backslashes
      {"/vtl/..a/b..", 0},
  };
  // An accepted path gives a count of 1 and a save that succeeds. A refused one gives 0 and a save
  // without the lock, so the check of the path comes before the object is taken for change.
  for (const Case& c : cases) {
    EXPECT_EQ(
        Script(Folder(c.path, 1, 2) + " num(v.getStorageFolderCount()); v.updateObject(); st();"),
        (std::vector<std::string>{"0", std::to_string(c.status), c.status == 0 ? "1" : "0",
                                  c.status == 0 ? "0" : std::to_string(DTB_STATUS_NOT_LOCK_OWNER)}))
        << c.path;
    const std::vector<uint8_t> storage = Storage();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(storage.data() + 48)),
              c.status == 0 ? c.path : "")
        << c.path;
    // Empties the slots again, so the next case finds slot 0 free and its path can be looked for
    // at offset 48.
    EXPECT_EQ(Script("v.clearStorageFolders(); v.updateObject(); st();"),
              (std::vector<std::string>{"0", "0"}));
  }
  // The member takes exactly three arguments; with two or four it gives 2514 and adds nothing.
  EXPECT_EQ(Script("v.addStorageFolder(\"/a\", 1); st(); v.addStorageFolder(\"/a\", 1, 2, 3); st();"
                   " num(v.getStorageFolderCount());"),
            (std::vector<std::string>{"0", "2514", "2514", "0"}));
}

TEST_F(VldScriptTest, CapacityAndCopyDelayAreKeptInMebibytesAndMinutes) {
  struct Case {
    std::string call;
    uint32_t status;
    uint32_t offset;
    uint32_t stored;
  };
  // The limits follow from the 32-bit words. 4194303 gb is 4294966272 mebibytes and fits, while
  // one gb more would be 2 to the power of 32. A month counts as 30 days, so 6 months are 6 * 30 *
  // 1440 = 259200 minutes, and 99999 months are too many. "gb" and "GB" are known units, the mixed
  // "Gb" is not.
  const Case cases[] = {
      {"v.setCapacity(2, \"gb\")", 0, 4, 2048},
      {"v.setCapacity(3, \"GB\")", 0, 4, 3072},
      {"v.setCapacity(700, \"mb\")", 0, 4, 700},
      {"v.setCapacity(5, \"MB\")", 0, 4, 5},
      {"v.setCapacity(4194303, \"gb\")", 0, 4, 4194303u * 1024},
      {"v.setCapacity(4194304, \"gb\")", 36, 4, 0},
      {"v.setCapacity(0 - 1, \"mb\")", 36, 4, 0},
      {"v.setCapacity(2, \"tb\")", 2539, 4, 0},
      {"v.setCapacity(2, \"Gb\")", 2539, 4, 0},
      {"v.setCapacity(2)", 2514, 4, 0},
      {"v.setCapacity(2, \"gb\", \"x\")", 2514, 4, 0},
      {"v.setCopyDelay(45, \"minutes\")", 0, 0, 45},
      {"v.setCopyDelay(3, \"hours\")", 0, 0, 180},
      {"v.setCopyDelay(2, \"days\")", 0, 0, 2880},
      {"v.setCopyDelay(1, \"weeks\")", 0, 0, 10080},
      {"v.setCopyDelay(6, \"months\")", 0, 0, 259200},
      {"v.setCopyDelay(99999, \"months\")", 36, 0, 0},
      {"v.setCopyDelay(1, \"years\")", 2539, 0, 0},
  };
  for (const Case& c : cases) {
    // The status of updateObject is not noted, because it differs between the cases that are
    // accepted and those that are refused.
    EXPECT_EQ(Script(c.call + "; st(); v.updateObject();"),
              (std::vector<std::string>{"0", std::to_string(c.status)}))
        << c.call;
    EXPECT_EQ(bytes::GetU32(Options().data() + c.offset), c.stored) << c.call;
    // Back to zeros, so that the 0 expected after a refused call cannot be confused with a value
    // left by the case before.
    PutProperty(lib_, kConfigProperty, std::vector<uint8_t>(kConfigBytes));
  }
}

// Getters are called between the setters, so they must show values that are changed but not yet
// saved. enableRemovableCartDevices and enableRemovableDevices are two names of one setting: what
// one sets, the other reads. It is switched off and on again, so its bit is set at the end.
TEST_F(VldScriptTest, SettingsReadAndWriteTheirBitsOfTheOptionsPage) {
  EXPECT_EQ(
      Script("note(v.destinationEncMode()); note(v.swEncStrength()); note(v.limitCapacity());"
             " v.destinationEncMode(\"auto\"); note(v.destinationEncMode());"
             " v.secureErase(\"enabled\"); v.enableCdDvd(\"enabled\");"
             " v.dataRetentionPolicy(\"untilSpaceIsNeeded\"); note(v.dataRetentionPolicy());"
             " v.dataRetentionPolicy(\"untilOverwritten\"); note(v.dataRetentionPolicy());"
             " v.enableRemovableCartDevices(\"enabled\"); note(v.enableRemovableDevices());"
             " v.enableRemovableDevices(\"disabled\"); note(v.enableRemovableCartDevices());"
             " v.enableRemovableDevices(\"enabled\");"
             " v.swEncHint(\"the cat's name, twice\"); note(v.swEncHint());"
             " v.swEncStrength(\"aes128\"); note(v.swEncStrength());"
             " v.secureErase(\"maybe\"); st(); v.virtualTapeDrives(3); num(v.virtualTapeDrives());"
             " v.updateObject(); st();"),
      (std::vector<std::string>{"0", "none", "off", "disabled", "automatic", "untilSpaceIsNeeded",
                                "untilOverwritten", "enabled", "disabled", "the cat's name, twice",
                                "medium", "2539", "3", "0"}));
  // "auto" is stored as 0xFF and "aes128" as 0x80000003. The flags must add up to 0x188, which
  // also shows that choosing "untilOverwritten" removed whatever the policy before it had set.
  const std::vector<uint8_t> options = Options();
  EXPECT_EQ(bytes::GetU32(options.data() + 32), 0xFFu);
  EXPECT_EQ(bytes::GetU32(options.data() + 36), 0x80000003u);
  EXPECT_EQ(bytes::GetU32(options.data() + 8), 0x8u | 0x80u | 0x100u)
      << "retention bits 0, the other flags as set";
  EXPECT_EQ(bytes::GetU32(Storage().data() + 2096), 3u);
}

// A scrambled form cut to fit would be a passphrase its user does not know.
TEST_F(VldScriptTest, APassphraseOrHintThatDoesNotFitWholeIsRefusedAndNothingIsWritten) {
  const std::string longest(191, 'k');
  const std::string tooLong(192, 'k');
  // Both texts have 192 characters, one more than fits together with a terminator. The hint has
  // the same limit as the passphrase because it is stored in the same scrambled form.
  EXPECT_EQ(Script("v.swEncPassphrase(\"" + tooLong + "\"); st(); v.swEncHint(\"" + tooLong +
                   "\"); st(); v.updateObject(); st();"),
            (std::vector<std::string>{"0", "36", "36", std::to_string(DTB_STATUS_NOT_LOCK_OWNER)}))
      << "nothing was taken for change";
  // The whole page is compared with zeros, so a partly written passphrase or hint would be noticed
  // wherever it began.
  EXPECT_EQ(Options(), std::vector<uint8_t>(kOptionsBytes));
  EXPECT_EQ(Script("v.swEncPassphrase(\"" + longest + "\"); st(); v.swEncHint(\"" + longest +
                   "\"); st(); note(v.swEncHint()); v.updateObject(); st();"),
            (std::vector<std::string>{"0", "0", "0", longest, "0"}));
  char scrambled[384] = {};
  ASSERT_EQ(SvcEncrypt2(scrambled, longest.c_str(), sizeof scrambled), SVC_OK);
  const std::vector<uint8_t> options = StoredOptions();
  // Passphrase and hint were given the same text, so one scrambled buffer serves to check both
  // fields, at 40 and at 424. A client's read shows zeros for the passphrase, whereas the script
  // can still read the hint.
  EXPECT_EQ(std::vector<uint8_t>(options.begin() + 40, options.begin() + 424),
            std::vector<uint8_t>(scrambled, scrambled + 384));
  const std::vector<uint8_t> shown = Options();
  EXPECT_EQ(std::vector<uint8_t>(shown.begin() + 40, shown.begin() + 424),
            std::vector<uint8_t>(384, 0));
  EXPECT_EQ(std::vector<uint8_t>(options.begin() + 424, options.begin() + 808),
            std::vector<uint8_t>(scrambled, scrambled + 384));
}

TEST_F(VldScriptTest, AfterUpdateObjectThePagesHoldExactlyWhatTheScriptSet) {
  const SVC_GUID device = Add(box_, CNT_WORKGROUP, "Drive");
  // Uses nearly all setters in one script with a single save at the end, so a setter that
  // overwrote a neighbouring value would show in the pages.
  ASSERT_EQ(
      Script(Folder("/vtl/a", 500, 50) + Folder("/vtl/b", 600, 60) +
             " v.virtualTapeDrives(2); v.virtualStorageSlots(30);"
             " v.setCapacity(2, \"gb\"); st(); v.setCopyDelay(3, \"hours\"); st();"
             " v.limitCapacity(\"enabled\"); v.enableCopyToDevice(\"enabled\");"
             " v.dataRetentionPolicy(\"untilCopied\"); v.enableTapeDevices(\"enabled\");"
             " v.enableVirtualDevices(\"enabled\"); v.enableRemovableDiskDevices(\"enabled\");"
             " v.setDestinationDevice(\"/Box/Drive\"); st();"
             " v.destinationEncMode(\"software\"); v.swEncStrength(\"high\");"
             " v.swEncPassphrase(\"open sesame\"); st(); v.swEncHint(\"a cave\");"
             " v.enableHwCompression(\"enabled\"); v.overrideEncSettings(\"enabled\");"
             " v.updateObject(); st();"),
      (std::vector<std::string>{"0", "0", "0", "0", "0", "0", "0", "0"}));
  std::vector<uint8_t> storage(kStorageBytes);
  bytes::PutU32(storage.data() + 16, 500);
  bytes::PutU32(storage.data() + 20, 600);
  bytes::PutU32(storage.data() + 32, 50);
  bytes::PutU32(storage.data() + 36, 60);
  // Six bytes without a terminator are enough, since the rest of the expected page is zero.
  std::memcpy(storage.data() + 48, "/vtl/a", 6);
  std::memcpy(storage.data() + 48 + 512, "/vtl/b", 6);
  bytes::PutU32(storage.data() + 2096, 2);
  bytes::PutU32(storage.data() + 2100, 30);
  EXPECT_EQ(Storage(), storage);

  std::vector<uint8_t> options(kOptionsBytes);
  // Units are converted before storing: 3 hours are 180 minutes, and 2 gb are 2048 mebibytes.
  bytes::PutU32(options.data() + 0, 180);
  bytes::PutU32(options.data() + 4, 2048);
  // One word gathers the capacity limit, the copy and device switches and the retention policy;
  // together they make 0x277.
  bytes::PutU32(options.data() + 8, 0x10 | 0x1 | 0x6 | 0x20 | 0x40 | 0x200);
  DtbPutObjectId(options.data() + 12, device);
  bytes::PutU32(options.data() + 32, 1);
  bytes::PutU32(options.data() + 36, 0x80000004);
  ASSERT_EQ(SvcEncrypt2(reinterpret_cast<char*>(options.data() + 40), "open sesame", 384), SVC_OK);
  ASSERT_EQ(SvcEncrypt2(reinterpret_cast<char*>(options.data() + 424), "a cave", 384), SVC_OK);
  bytes::PutU32(options.data() + 936, 1);
  bytes::PutU32(options.data() + 940, 1);
  // Compared with the page as the catalog keeps it, because a client's read would have the
  // passphrase blanked out and could not match.
  EXPECT_EQ(StoredOptions(), options);
}

TEST_F(VldScriptTest, OnlyAVirtualLibraryIsFoundAndEveryMemberNeedsAConnection) {
  // The argument count of createObject is checked on a connected object, so the 2514 for none and
  // for three arguments is not hidden by the missing connection tested below.
  EXPECT_EQ(Notes("v = new(); v.use(c); v.getObject(\"/Box/Ada\"); st();"
                  " v.createObject(); st(); v.createObject(\"a\", \"b\", \"c\"); st();",
                  "object v(\"vldObj\");"),
            (std::vector<std::string>{"64", "2514", "2514"}));
  const char* members[] = {
      "v.createObject(\"/Box/x\");",
      "v.getObject(\"/Box/lib1\");",
      "v.updateObject();",
      "v.deleteObject();",
      "v.runObject();",
      "v.stopObject();",
      "v.addStorageFolder(\"/a\", 1, 2);",
      "v.clearStorageFolders();",
      "v.getStorageFolderCount();",
      "v.getStorageFolderPath(0);",
      "v.setCapacity(1, \"gb\");",
      "v.setDestinationDevice(\"/Box\");",
      "v.swEncPassphrase(\"x\");",
      "v.secureErase(\"enabled\");",
      "v.virtualTapeDrives();",
  };
  for (const char* member : members) {
    // The script makes its own "vldObj" and never calls use(), so the object has no connection.
    // The calls have valid arguments, which leaves the missing connection as the reason for the
    // refusal.
    EXPECT_EQ(Run(std::string("error main() { object v(\"vldObj\") = new(); ") + member +
                      " st(); return 0; }",
                  false),
              SVC_OK)
        << member;
    // Exactly one note, 2540, is expected from each run: the member fails, but the script goes on
    // and ends normally.
    EXPECT_EQ(notes_, std::vector<std::string>{"2540"}) << member;
  }
}

}  // namespace
