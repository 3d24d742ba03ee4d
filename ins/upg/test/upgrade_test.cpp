// The upgrade of an earlier installation beneath a fixture root: the state's refusals, this
// product's own installation, the old files set aside and the old programs removed, the old
// desktop entries, the volumes moved into the new profile and the old catalog's fate.
#include "upg/upgrade.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "sup/profile.h"
#include "sup/status.h"
#include "syscall_faults.h"
#include "upg/recognition.h"
#include "upg_fixture.h"
#include "upg_int.h"

namespace {

namespace fs = std::filesystem;
using upg_fixture::Entries;
using upg_fixture::KitTest;
using upg_fixture::ReadAll;
using upg_fixture::WriteAll;

constexpr char kOld[] = "/usr/local/reelkeep";

class UpgradeTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(PrvInitUpgrade(), SVC_OK);
    root_ = Work() / "root";
    fs::create_directories(root_ / "etc" / "init.d");
    RootAt(root_);
  }

  void TearDown() override {
    SUP_IGNORE_STATUS(PrvUpgradeEnd());
    PrvDeinitUpgrade();
    if (profile_ != 0) SUP_IGNORE_STATUS(SvcCloseProfile(profile_));
    KitTest::TearDown();
  }

  // A path beneath the fixture root.
  fs::path At(std::string const& path) const { return root_ / path.substr(1); }

  // An installation of the earlier product at kOld with the profile's text.
  void Reelkeep(std::string const& profile) {
    WriteAll(At(kOld) / "reelkeep.ini", profile);
    WriteAll(At(kOld) / "rktapdev.ini", "[tape]\n");
    WriteAll(At(kOld) / "rkldrdev.ini", "[loader]\n");
  }

  // The new system profile, opened as the script opens it.
  SVC_HANDLE NewProfile(std::string const& text) {
    WriteAll(At("/new/config/krconfig.ini"), text);
    EXPECT_EQ(SvcOpenProfile(0, "/new/config/krconfig.ini", nullptr, &profile_), SVC_OK);
    return profile_;
  }

  std::string CloseNewProfile() {
    EXPECT_EQ(SvcCloseProfile(profile_), SVC_OK);
    profile_ = 0;
    return ReadAll(At("/new/config/krconfig.ini"));
  }

  // Every entry beneath the folder with its kind and, for files, its contents.
  static std::vector<std::string> Tree(fs::path const& folder) {
    std::vector<std::string> entries;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
      std::string line = fs::relative(entry.path(), folder).string();
      if (entry.is_symlink()) {
        line += " -> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        line += " = " + ReadAll(entry.path());
      }
      entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  fs::path root_;
  SVC_HANDLE profile_ = 0;
};

TEST_F(UpgradeTest, NoStepRunsBeforeABeginOrWithoutTheState) {
  EXPECT_EQ(PrvUpgradePhase1(), SVC_NOT_HANDLED);
  EXPECT_EQ(PrvUpgradePhase2(NewProfile("[configuration]\n"), "/new/database"), SVC_NOT_HANDLED);
  EXPECT_EQ(PrvUpgradeEnd(), SVC_NOT_HANDLED);
  Reelkeep("[configuration]\n");
  ASSERT_EQ(PrvUpgradeBegin(kOld), SVC_OK);
  EXPECT_EQ(PrvUpgradeEnd(), SVC_OK);
  EXPECT_EQ(PrvUpgradeEnd(), SVC_NOT_HANDLED);
  EXPECT_EQ(PrvUpgradePhase1(), SVC_NOT_HANDLED);
  EXPECT_EQ(Entries(At(kOld)),
            (std::vector<std::string>{"reelkeep.ini", "rkldrdev.ini", "rktapdev.ini"}));
  PrvDeinitUpgrade();
  EXPECT_EQ(PrvUpgradeBegin(kOld), SVC_NOT_HANDLED);
  EXPECT_EQ(PrvUpgradePhase1(), SVC_NOT_HANDLED);
  EXPECT_EQ(PrvUpgradeEnd(), SVC_NOT_HANDLED);
}

TEST_F(UpgradeTest, NothingRecognisedGivesNotFound) {
  fs::create_directories(At("/usr/local/other"));
  EXPECT_EQ(PrvUpgradeBegin("/usr/local/other"), SVC_NOT_FOUND);
  EXPECT_EQ(PrvUpgradePhase1(), SVC_NOT_HANDLED);
}

TEST_F(UpgradeTest, ThisProductsOwnInstallationIsOnlyRead) {
  struct Case {
    const char* profile;
    const char* language;
  } const cases[] = {
      {"[configuration]\nisDatabaseServer=yes\n[international]\nlngId=deu\n", "deu"},
      {"[configuration]\n", ""},
  };
  for (Case const& c : cases) {
    fs::remove_all(At("/usr/local/marlov"));
    WriteAll(At("/usr/local/marlov/korrinserverbackup/config/krconfig.ini"), c.profile);
    WriteAll(At("/usr/local/marlov/korrinserverbackup/bin/program"), "old program");
    const std::vector<std::string> before = Tree(root_ / "usr");
    uint32_t kind = 0;
    char configFile[UPGRADE_CONFIG_FILE_BYTES] = "";
    char appRoot[UPGRADE_PATH_BYTES] = "";
    char language[UPGRADE_LANGUAGE_BYTES] = "xx";
    ASSERT_EQ(PrvUpgradeGetParameters("/usr/local/marlov", &kind, configFile, appRoot, language),
              SVC_OK);
    EXPECT_EQ(kind, UPGRADE_TYPE_CURRENT);
    EXPECT_EQ(std::string(configFile), "krconfig.ini");
    EXPECT_EQ(std::string(appRoot), "/usr/local/marlov/korrinserverbackup");
    EXPECT_EQ(std::string(language), c.language);
    EXPECT_EQ(PrvUpgradePhase1(), SVC_OK);
    EXPECT_EQ(PrvUpgradePhase2(NewProfile("[configuration]\n"), "/new/database"), SVC_OK);
    EXPECT_EQ(CloseNewProfile(), "[configuration]\n");
    EXPECT_EQ(Tree(root_ / "usr"), before);
    EXPECT_EQ(PrvUpgradeEnd(), SVC_OK);
  }
}

TEST_F(UpgradeTest, ACatalogServerWithoutItsCatalogFolderKeepsItsProfile) {
  Reelkeep("[configuration]\ncreateZone=yes\n");
  ASSERT_EQ(PrvUpgradeBegin(kOld), SVC_OK);
  const uint32_t status = PrvUpgradePhase1();
  EXPECT_NE(status, SVC_OK);
  EXPECT_EQ(Entries(At(kOld)),
            (std::vector<std::string>{"reelkeep.ini", "rkldrdev.ini", "rktapdev.ini"}));
  // A second phase 1 after a first that went through finds the profile gone.
  fs::create_directories(At(kOld) / "database");
  ASSERT_EQ(PrvUpgradePhase1(), SVC_OK);
  EXPECT_NE(PrvUpgradePhase1(), SVC_OK);
  EXPECT_EQ(Entries(At(kOld)), (std::vector<std::string>{"oldcfg.ini", "olddtb"}));
}

TEST_F(UpgradeTest, PhaseOneLeavesTheSavedFilesAndTheVolumesAndNothingOutsideIsTouched) {
  const std::string profile =
      "[configuration]\ncreateZone=yes\n"
      "[modules]\ndevice=b2d1\n[b2d1]\nmodule=dsk.b2d\nvolumePath=/usr/local/reelkeep/volumes\n";
  Reelkeep(profile);
  WriteAll(At(kOld) / "kr$dsk01.dat", "volume data");
  WriteAll(At(kOld) / "database" / "rk6xxobj.rkd", "old catalog");
  WriteAll(At(kOld) / "volumes" / "rk$dsk02.dat", "more volume data");
  WriteAll(At(kOld) / "lin" / "x86_64" / "rklinsdr", "old program");
  WriteAll(At(kOld) / "readme.txt", "old readme");
  WriteAll(At("/outside/keep.txt"), "outside data");
  fs::create_directory_symlink(At("/outside"), At(kOld) / "outside-link");
  fs::create_symlink(At("/outside/keep.txt"), At(kOld) / "file-link");
  WriteAll(At(kOld) / "oldcfg.ini", "an earlier attempt's copy");
  const std::vector<std::string> outside = Tree(At("/outside"));
  ASSERT_EQ(PrvUpgradeBegin(kOld), SVC_OK);
  ASSERT_EQ(PrvUpgradePhase1(), SVC_OK);
  EXPECT_EQ(Entries(At(kOld)),
            (std::vector<std::string>{"kr$dsk01.dat", "oldcfg.ini", "olddtb", "volumes"}));
  EXPECT_EQ(ReadAll(At(kOld) / "oldcfg.ini"), profile);
  EXPECT_EQ(ReadAll(At(kOld) / "olddtb" / "rk6xxobj.rkd"), "old catalog");
  EXPECT_EQ(ReadAll(At(kOld) / "volumes" / "rk$dsk02.dat"), "more volume data");
  EXPECT_EQ(Tree(At("/outside")), outside);
}

TEST_F(UpgradeTest, PhaseOneKeepsACatalogFolderOfItsOwnThatLiesBeneathTheRoot) {
  Reelkeep("[configuration]\ncreateZone=yes\ndatabasePath=/usr/local/reelkeep/catalog/v6\n");
  WriteAll(At(kOld) / "catalog" / "v6" / "rk6xxobj.rkd", "old catalog");
  WriteAll(At(kOld) / "database" / "stale", "not the catalog in use");
  ASSERT_EQ(PrvUpgradeBegin(kOld), SVC_OK);
  ASSERT_EQ(PrvUpgradePhase1(), SVC_OK);
  // The profile names its own folder: "database" is not moved aside, and goes with the rest.
  EXPECT_EQ(Entries(At(kOld)), (std::vector<std::string>{"catalog", "oldcfg.ini"}));
  EXPECT_EQ(ReadAll(At(kOld) / "catalog" / "v6" / "rk6xxobj.rkd"), "old catalog");
}

TEST_F(UpgradeTest, AnEntryThatCannotBeDeletedIsTracedAndTheWalkGoesOn) {
  Reelkeep("[configuration]\n");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteAll(At(kOld) / name, name);
  ASSERT_EQ(PrvUpgradeBegin(kOld), SVC_OK);
  {
    syscall_faults::Guard faults;
    faults.FailNth(syscall_faults::Call::kUnlink, 1, EPERM);
    ASSERT_EQ(PrvUpgradePhase1(), SVC_OK);
  }
  // Of the five entries to delete, only the one whose delete failed is left.
  std::vector<std::string> left = Entries(At(kOld));
  std::erase(left, "oldcfg.ini");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(Logged("Failed to delete " + left[0] + " of /usr/local/reelkeep"));
}

TEST_F(UpgradeTest, TheOldDesktopEntriesOfTheDocumentLogAreRemoved) {
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  const fs::path desktop = At(user->pw_dir) / "Desktop";
  WriteAll(desktop / "My Link.desktop", "[Desktop Entry]\n");
  WriteAll(desktop / "Other.desktop", "[Desktop Entry]\n");
  Reelkeep(
      "[configuration]\n[document.log]\n1=lnk: \"My Link\"\n2=grp: Reelkeep\n"
      "3=grp: \"Reelkeep, Tools\", 1\n4=lnk: Other, extra\n");
  ASSERT_EQ(PrvUpgradeBegin(kOld), SVC_OK);
  ASSERT_EQ(PrvUpgradePhase1(), SVC_OK);
  EXPECT_FALSE(fs::exists(desktop / "My Link.desktop"));
  // A link line with two values is skipped, as is a group line with one; the group line with
  // two reaches the system, which has no program groups here.
  EXPECT_TRUE(fs::exists(desktop / "Other.desktop"));
  size_t failures = 0;
  for (auto const& line : KitLines()) failures += line.find("desktop entry (") != std::string::npos;
  EXPECT_EQ(failures, 1u);
}

TEST(DocumentLineTest, LinesSplitIntoTheirKindAndValues) {
  struct Case {
    std::string line;
    uint32_t status;
    uint32_t kind;
    std::vector<std::string> values;
  } const cases[] = {
      {"lnk: \"My Link\"", SVC_OK, upg::kDocumentLink, {"My Link"}},
      {"LNK:\tplain name ", SVC_OK, upg::kDocumentLink, {"plain name"}},
      {"grp: \"A, B\" , 3", SVC_OK, upg::kDocumentGroup, {"A, B", "3"}},
      {"itm: g, i, 7", SVC_OK, upg::kDocumentItem, {"g", "i", "7"}},
      {" reg :", SVC_OK, upg::kDocumentRegistry, {}},
      {"val: x,", SVC_OK, upg::kDocumentValue, {"x", ""}},
      {"itm: 1,2,3,4,5,6,7,8",
       SVC_OK,
       upg::kDocumentItem,
       {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {"itm: 1,2,3,4,5,6,7,8,9", SVC_BAD_ARGUMENT, 0, {}},
      {"lnk \"My Link\"", SVC_BAD_ARGUMENT, 0, {}},
      {"lnx: a", SVC_BAD_ARGUMENT, 0, {}},
      {"lnk: \"unclosed", SVC_BAD_ARGUMENT, 0, {}},
  };
  for (Case const& c : cases) {
    std::string line = c.line;
    uint32_t kind = 0;
    uint32_t count = 0;
    char* values[upg::kDocumentValues] = {};
    ASSERT_EQ(upg::ParseDocumentLine(line.data(), &kind, &count, values), c.status) << c.line;
    if (c.status != SVC_OK) continue;
    EXPECT_EQ(kind, c.kind) << c.line;
    std::vector<std::string> got(values, values + count);
    EXPECT_EQ(got, c.values) << c.line;
  }
}

TEST_F(UpgradeTest, TheVolumesMoveIntoTheNewProfileAndTheSavedProfileGoes) {
  Reelkeep(
      "[configuration]\ncreateZone=no\n"
      "[modules]\ndevice=b2d1\ndevice=tape1\nDevice=nopath\n"
      "[b2d1]\nmodule=DSK.whatever\nvolumePath=/var/b2d\n"
      "[tape1]\nmodule=tap.x\nvolumePath=/var/tape\n"
      "[nopath]\nmodule=dsk.y\n"
      "[VirtualDiskDevices]\nvdd.1=vol2\nother=vol3\n"
      "[vol2]\nvolumePath=/srv/vol2\n[vol3]\nvolumePath=/srv/vol3\n");
  ASSERT_EQ(PrvUpgradeBegin(kOld), SVC_OK);
  ASSERT_EQ(PrvUpgradePhase1(), SVC_OK);
  ASSERT_EQ(PrvUpgradePhase2(NewProfile("[configuration]\nport=1\n"), "/new/database"), SVC_OK);
  // The profile layer puts a key new to its section at the section's start.
  EXPECT_EQ(CloseNewProfile(),
            "[configuration]\nport=1\n\n[b2d1]\nvolumePath=/var/b2d\n\n[modules]\n"
            "dcs.2=vol2,dsk\ndcs.1=b2d1,dsk\n\n[vol2]\nvolumePath=/srv/vol2\n");
  // Nothing was left but the saved profile, which went: the root went with it.
  EXPECT_FALSE(fs::exists(At(kOld)));
}

TEST_F(UpgradeTest, TheNewProfilesOwnDriversKeepTheirNumbersAndARetryWritesNoTwin) {
  Reelkeep(
      "[configuration]\n[VirtualDiskDevices]\nvdd.1=vol1\nvdd.2=vol2\n"
      "[vol1]\nvolumePath=/srv/vol1\n[vol2]\nvolumePath=/srv/vol2\n");
  ASSERT_EQ(PrvUpgradeBegin(kOld), SVC_OK);
  ASSERT_EQ(PrvUpgradePhase1(), SVC_OK);
  const std::string copy = ReadAll(At(kOld) / "oldcfg.ini");
  NewProfile("[modules]\ndcs.2=tape0,tap\n");
  ASSERT_EQ(PrvUpgradePhase2(profile_, "/new/database"), SVC_OK);
  // Run again from the same saved profile into the profile as it now is.
  WriteAll(At(kOld) / "oldcfg.ini", copy);
  ASSERT_EQ(PrvUpgradePhase2(profile_, "/new/database"), SVC_OK);
  EXPECT_EQ(CloseNewProfile(),
            "[modules]\ndcs.3=vol2,dsk\ndcs.1=vol1,dsk\ndcs.2=tape0,tap\n\n"
            "[vol1]\nvolumePath=/srv/vol1\n\n[vol2]\nvolumePath=/srv/vol2\n");
}

TEST_F(UpgradeTest, AFailedConversionKeepsTheSavedFiles) {
  Reelkeep(
      "[configuration]\ncreateZone=yes\n[VirtualDiskDevices]\nvdd.1=vol2\n"
      "[vol2]\nvolumePath=/srv/vol2\n");
  WriteAll(At(kOld) / "database" / "readme", "not a catalog");
  ASSERT_EQ(PrvUpgradeBegin(kOld), SVC_OK);
  ASSERT_EQ(PrvUpgradePhase1(), SVC_OK);
  NewProfile("[configuration]\n");
  EXPECT_NE(PrvUpgradePhase2(profile_, "/new/database"), SVC_OK);
  EXPECT_EQ(Entries(At(kOld)), (std::vector<std::string>{"oldcfg.ini", "olddtb"}));
  EXPECT_EQ(ReadAll(At(kOld) / "olddtb" / "readme"), "not a catalog");
  EXPECT_NE(CloseNewProfile().find("dcs.1=vol2,dsk"), std::string::npos);
}

TEST_F(UpgradeTest, TheCatalogLoginComesFromTheNewProfileWithItsDefaults) {
  struct Case {
    const char* profile;
    const char* user;
    const char* password;
  } const cases[] = {
      {"[install]\nupgradeUser=operator\nupgradePassword=S3cret!\n"
       "[configuration]\ninitialAdminPassword=First1\n",
       "operator", "S3cret!"},
      {"[configuration]\ninitialAdminPassword=First1\n", "admin", "First1"},
      {"[install]\nupgradeUser=\n[configuration]\n", "admin", ""},
  };
  for (Case const& c : cases) {
    NewProfile(c.profile);
    char user[upg::kLoginUserBytes] = "x";
    char password[upg::kLoginPasswordBytes] = "x";
    upg::ReadCatalogLogin(profile_, user, password);
    EXPECT_STREQ(user, c.user) << c.profile;
    EXPECT_STREQ(password, c.password) << c.profile;
    CloseNewProfile();
  }
}

TEST_F(UpgradeTest, ThePasswordOfAFailedConversionIsInNoTraceLine) {
  Reelkeep("[configuration]\ncreateZone=yes\n");
  WriteAll(At(kOld) / "database" / "readme", "not a catalog");
  ASSERT_EQ(PrvUpgradeBegin(kOld), SVC_OK);
  ASSERT_EQ(PrvUpgradePhase1(), SVC_OK);
  NewProfile("[install]\nupgradePassword=Pa55-Unseen\n");
  EXPECT_NE(PrvUpgradePhase2(profile_, "/new/database"), SVC_OK);
  EXPECT_TRUE(Logged("Failed to convert the old catalog /usr/local/reelkeep/olddtb"));
  for (auto const& line : trace_.Matching("")) {
    EXPECT_EQ(line.text.find("Pa55-Unseen"), std::string::npos) << line.text;
  }
}

TEST(OldCatalogTest, OnlyASafeFolderMayBeDeleted) {
  struct Case {
    const char* folder;
    bool deleted;
  } const cases[] = {
      {"/var/old/database", true},
      {"/var/old/database/", true},
      {"/", false},
      {"relative/database", false},
      {"", false},
      {"/var/old/../database", false},
      {"/var/..", false},
      {"/var/old..db", true},
      {"/new/database", false},  // the new catalog's folder
      {"/new", false},           // one holding it
      {"/new/", false},
      {"/usr/local", false},  // one holding the installation
      {"/usr/local/reelkeep", false},
      {"/usr/local/reelkeep2", true},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(upg::MayDeleteOldCatalog(c.folder, "/new/database", "/usr/local/reelkeep"), c.deleted)
        << c.folder;
  }
}

}  // namespace
