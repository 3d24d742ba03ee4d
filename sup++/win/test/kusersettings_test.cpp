// The per-user settings in the current user's registry: typed values by section, defaults for
// whatever cannot be read (also for a user who may only read), the recent-server list, and a
// removal that goes on past a failing step.
#include "sup++/kusersettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "message_int.h"
#include "sup++/kprofilemanager.h"
#include "sup++/kutil.h"
#include "sup++/win/kregistry.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

using KB::KRegistry;
using KB::KString;

// Runs KUserSettings against the current user's registry in a world and checks it from both sides:
// through its own getters, and through KRegistry on the keys beneath. SetUp prepares the message
// catalog, the profile manager and a system profile with two servers; a test then calls OpenWith,
// which must precede its registry use, as it opens the world. Expected key paths are built from
// product_, the expanded default location.
constexpr char kToken[] =
    "[token]\nuser=S-1-5-21-7-1000\ngroup=S-1-5-32-544\nprivilege=SeBackupPrivilege\n"
    "privilege=SeRestorePrivilege\nprivilege=SeTakeOwnershipPrivilege\n"
    "enabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\nenabled=SeTakeOwnershipPrivilege\n";

class UserSettingsTest : public WorldClassLayerTest {
 protected:
  void SetUp() override {
    WorldClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    // The resource directory is set before the messages are loaded, and TearDown clears it after
    // unloading them.
    PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
    ASSERT_EQ(PrvSupLoadMessage(), 0u);
    // The fixture owns this global object; TearDown deletes it and nulls the pointer so the next
    // test starts without a dangling one.
    SupProfileManager = new KB::KProfileManager("KProfileManager");
    std::filesystem::create_directories(world_ / "config");
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, (world_ / "config").c_str()), SVC_OK);
    // GetPathName resolves through the PATH_MAP_CONFIG mapping, so this has to follow
    // SvcSetPathMap. The first name, srv1, is what the list test expects when the user has no
    // list.
    std::ofstream(
        KB::KUtil::GetPathName(PATH_MAP_CONFIG, "$prefix$config.ini").operator const char*())
        << "[domainList]\nsrv1\nsrv2\n";
    product_ = static_cast<const char*>(
        KB::KUtil::ExpandMacros("Software\\$mfgRegistry$\\$productRegistry$"));
  }
  void TearDown() override {
    delete SupProfileManager;
    SupProfileManager = nullptr;
    EXPECT_EQ(PrvSupUnloadMessage(), 0u);
    PrvSetResourceDirectory(nullptr);
    WorldClassLayerTest::TearDown();
  }
  // Takes the registry file's text, empty for no preset keys; both files are written before the
  // world opens.
  void OpenWith(const std::string& registry) {
    std::ofstream(world_ / "token") << kToken;
    std::ofstream(world_ / "registry") << registry;
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  // The stored server list, or "-" where there is none.
  KString Stored() const {
    // A KError from opening the key or from reading the value ends up as "-".
    try {
      return KRegistry(HKEY_CURRENT_USER, KString(product_.c_str()) + "\\User Interface")
          .GetValueString("domainList");
    } catch (KB::KError const&) {
      return "-";
    }
  }
  // Writes through KRegistry and not through KUserSettings, so a test can plant text such as
  // "a,,b" exactly, creating the key where it is missing.
  void Store(const char* list) {
    KRegistry key;
    key.Create(HKEY_CURRENT_USER, KString(product_.c_str()) + "\\User Interface", 0,
               KEY_ALL_ACCESS);
    key.SetValueString("domainList", list);
  }
  static std::vector<std::string> Names(const std::vector<KString>& list) {
    std::vector<std::string> names;
    for (KString const& name : list) names.emplace_back(static_cast<const char*>(name));
    return names;
  }
  static bool Exists(HKEY root, const KString& path) {
    KRegistry probe;
    return probe.DoesKeyExist(root, path);
  }

  std::string product_;
};

TEST_F(UserSettingsTest, ValuesGoToTheirSectionsKeyAndMissingOnesGiveTheDefault) {
  OpenWith("");
  KB::KUserSettings settings("KUserSettings");
  // The same missing value is asked with both defaults, so a fixed answer could not pass.
  EXPECT_TRUE(settings.GetYesNo("Options", "Beep", true));
  EXPECT_FALSE(settings.GetYesNo("Options", "Beep", false));
  EXPECT_EQ(settings.GetDword("Options", "Width", 80), 80u);
  EXPECT_STREQ(settings.GetString("Options", "Name", "none"), "none");
  // Reading defaults must not create the section's key; the first Put below does.
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, KString(product_.c_str()) + "\\Options"));

  settings.PutString("Options", "Name", "Zoë");
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, KString(product_.c_str()) + "\\Options"));
  settings.PutYesNo("Options", "Beep", false);
  settings.PutDword("Options", "Width", 132);
  EXPECT_STREQ(settings.GetString("Options", "Name", ""), "Zoë");
  EXPECT_FALSE(settings.GetYesNo("Options", "Beep", true));
  EXPECT_EQ(settings.GetDword("Options", "Width", 80), 132u);
  // Opens the section's key directly, showing that a yes/no setting is stored as a DWORD, 0 for
  // no.
  KRegistry options(HKEY_CURRENT_USER, KString(product_.c_str()) + "\\Options");
  EXPECT_EQ(options.GetValueDWORD("Beep"), 0u);
  // A non-zero number other than 1 must also read as yes, against a default of false.
  options.SetValueDWORD("Seven", 7);
  EXPECT_TRUE(settings.GetYesNo("Options", "Seven", false));
  // A value of another type is no setting.
  EXPECT_EQ(settings.GetDword("Options", "Name", 5), 5u);

  // The new location goes through macro expansion too. Seven was true a moment ago under the old
  // key, so false here is the default and shows that reads have moved.
  settings.SetLocation("Software\\$mfgRegistry$\\Other");
  EXPECT_FALSE(settings.GetYesNo("Options", "Seven", false));
}

TEST_F(UserSettingsTest, AUserWhoMayOnlyReadGetsTheStoredValues) {
  // The key is owned by another SID, and the allow line names the token's user. The Mode bytes
  // 03000000 are little-endian, hence the 3 expected below, which also reads as yes.
  const std::string key =
      std::string("[key]\npath=HKEY_CURRENT_USER\\\\") +
      static_cast<const char*>(
          KB::KUtil::ExpandMacros("Software\\\\$mfgRegistry$\\\\$productRegistry$\\\\Boot")) +
      "\nowner=S-1-5-18\nallow=S-1-5-21-7-1000\\t0x20019\nvalue=4\\t03000000\\tMode\n";
  OpenWith(key);
  KB::KUserSettings settings("KUserSettings");
  EXPECT_EQ(settings.GetDword("Boot", "Mode", 0), 3u);
  EXPECT_TRUE(settings.GetYesNo("Boot", "Mode", false));
}

TEST_F(UserSettingsTest, TheServerListKeepsTheMostRecentFirst) {
  OpenWith("");
  KB::KUserSettings settings("KUserSettings");
  // No list of the user's own: the system profile's first server.
  EXPECT_EQ(Names(settings.GetServerList()), std::vector<std::string>{"srv1"});
  struct Case {
    const char* what;
    const char* stored;
    bool add;
    const char* name;
    const char* after;  // "-": nothing written
  };
  // Names match without regard to case. A moved name takes the caller's spelling, so SRV2 replaces
  // srv2, while a name already in front keeps its stored one.
  const Case cases[] = {
      {"a name further down moves to the front", "srv1,srv2", true, "SRV2", "SRV2,srv1"},
      {"a new name goes first", "srv1,srv2", true, "srv3", "srv3,srv1,srv2"},
      {"the first name stays as it is", "srv1,srv2", true, "SRV1", "srv1,srv2"},
      {"a removed name goes", "srv1,srv2", false, "srv2", "srv1"},
      {"the first name can be removed", "srv1,srv2", false, "SRV1", "srv2"},
      {"a missing name changes nothing", "srv1,srv2", false, "srv9", "srv1,srv2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store(c.stored);
    // Counted after Store, whose own write would otherwise be included. Where the list should end
    // as it began, the count must not move: the setting is left alone, not rewritten with equal
    // text.
    const uint64_t writes = W32SimCallCount("RegSetValueExW");
    if (c.add) {
      settings.AddServerName(c.name);
    } else {
      settings.RemoveServerName(c.name);
    }
    EXPECT_STREQ(Stored(), c.after);
    if (std::string(c.stored) == c.after) {
      EXPECT_EQ(W32SimCallCount("RegSetValueExW"), writes);
    }
  }
  // Reading stops at the empty entry, so b is not returned.
  Store("a,,b");
  EXPECT_EQ(Names(settings.GetServerList()), std::vector<std::string>{"a"});
  // A stored but empty list is the user's own and gives no names; it does not fall back to the
  // profile's srv1.
  Store("");
  EXPECT_TRUE(settings.GetServerList().empty());
  Store("srv1");
  // The comma separates names in the stored text, so "x,y" would read back as two servers. Both
  // bad names are refused before the list changes.
  for (const char* bad : {"x,y", ""}) {
    EXPECT_EQ(Thrown([&] { settings.AddServerName(bad); }).GetOriginalCcode(), SVC_BAD_ARGUMENT);
  }
  EXPECT_STREQ(Stored(), "srv1");
}

TEST_F(UserSettingsTest, RemovalGoesOnPastAFailingStep) {
  const KString display = KB::KUtil::ExpandMacros("Software\\$mfg$\\$product$");
  OpenWith("");
  // Three of the four product keys are made, with a subkey in each, so the removal must take whole
  // trees; the user's key at product_ is left out on purpose.
  for (const auto& [root, path] : {std::pair{HKEY_CURRENT_USER, display},
                                   std::pair{HKEY_LOCAL_MACHINE, KString(product_.c_str())},
                                   std::pair{HKEY_LOCAL_MACHINE, display}}) {
    KRegistry key;
    key.Create(root, path + "\\Below", 0, KEY_ALL_ACCESS);
  }
  // The user's key under the registry names is missing: the first two steps fail.
  KB::KUserSettings settings("KUserSettings");
  settings.RemoveUserSettings();
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, display));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, product_.c_str()));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, display));
  // Removal stops at the product's key; the parent, which other products may share, stays.
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, KB::KUtil::ExpandMacros("Software\\$mfg$")));

  // Now the reverse case: the user's key exists with two sections, while the three keys removed
  // above are gone, and the call must still clear it without throwing.
  Store("srv1");
  settings.PutYesNo("Options", "Beep", true);
  settings.RemoveUserSettings();
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, product_.c_str()));
}

}  // namespace
