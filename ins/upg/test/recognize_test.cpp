// Recognition of earlier installations under fixture folders: the three layouts of this
// product, the earlier product and the OEM edition, the destination check and the search of
// the usual places beneath a fixture root.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sup/status.h"
#include "sup/sysmgr.h"
#include "upg/recognition.h"
#include "upg_fixture.h"
#include "upg_int.h"

namespace {

namespace fs = std::filesystem;
using upg_fixture::KitTest;
using upg_fixture::WriteAll;

constexpr char kMarker[] = "kb85.mrk";
constexpr char kCurrent[] = "korrinserverbackup";
constexpr char kOlder[] = "korrinbackup";
constexpr uint32_t kUntouched = 99;

class RecognitionTest : public KitTest {
 protected:
  // A post-QTV installation of this product under the root.
  static void PostQtv(fs::path const& root) {
    WriteAll(root / kCurrent / "config" / "krconfig.ini", "[configuration]\n");
  }
  static void Files(fs::path const& folder, std::vector<std::string> const& names) {
    for (auto const& name : names) WriteAll(folder / name, "x");
  }
};

TEST_F(RecognitionTest, EachLayoutOfThisProductIsRecognisedWithItsProductFolder) {
  struct Case {
    const char* name;
    uint32_t osClass;
    std::vector<std::string> files;
    uint32_t expected;
    std::string folder;  // relative to the root; "." for the root itself
  } const cases[] = {
      {"post-QTV", OS_CLASS_LINUX, {"korrinserverbackup/config/krconfig.ini"}, SVC_OK, kCurrent},
      {"post-KB8.5", OS_CLASS_LINUX, {"korrinbackup/resource/kb85.mrk"}, SVC_OK, kOlder},
      {"pre-KB8.5", OS_CLASS_LINUX, {"korrinbackup/version.dat"}, SVC_OK, kOlder},
      {"both folders",
       OS_CLASS_LINUX,
       {"korrinserverbackup/config/krconfig.ini", "korrinbackup/version.dat"},
       SVC_OK,
       kCurrent},
      {"another profile name",
       OS_CLASS_LINUX,
       {"korrinserverbackup/config/other.ini"},
       SVC_NOT_FOUND,
       kOlder},
      {"marker elsewhere", OS_CLASS_LINUX, {"korrinbackup/kb85.mrk"}, SVC_NOT_FOUND, kOlder},
      {"nothing", OS_CLASS_LINUX, {"unrelated.txt"}, SVC_NOT_FOUND, kOlder},
      {"Windows names",
       OS_CLASS_WINDOWS,
       {"Korrin Server Backup/config/krconfig.ini"},
       SVC_OK,
       "Korrin Server Backup"},
      {"Windows older", OS_CLASS_WINDOWS, {"Korrin Backup/version.dat"}, SVC_OK, "Korrin Backup"},
      {"Linux names on Windows",
       OS_CLASS_WINDOWS,
       {"korrinserverbackup/config/krconfig.ini"},
       SVC_NOT_FOUND,
       "Korrin Backup"},
      {"root itself elsewhere", OS_CLASS_UNIX, {"config/krconfig.ini"}, SVC_OK, "."},
  };
  int index = 0;
  for (Case const& c : cases) {
    fs::path root = Work() / ("root" + std::to_string(index++));
    for (auto const& file : c.files) WriteAll(root / file, "800\nkr\n");
    char folder[UPGRADE_PATH_BYTES] = "unset";
    EXPECT_EQ(upg::CheckProductLayouts(root.c_str(), c.osClass, kMarker, folder, sizeof folder),
              c.expected)
        << c.name;
    fs::path want = c.folder == "." ? root : root / c.folder;
    EXPECT_EQ(std::string(folder), want.string()) << c.name;
  }
}

TEST_F(RecognitionTest, OnThisMachineTheCurrentFolderWinsAndGivesKindThree) {
  PostQtv(Work());
  WriteAll(Work() / kOlder / "version.dat", "800\nkr\n");
  char folder[UPGRADE_PATH_BYTES] = "";
  EXPECT_EQ(PrvCheckPath_KB(Work().c_str(), folder, sizeof folder), SVC_OK);
  EXPECT_EQ(std::string(folder), (Work() / kCurrent).string());
  EXPECT_TRUE(Logged("Checking for post-QTV path [" + (Work() / kCurrent / "config").string() +
                     ":krconfig.ini]"));
  uint32_t kind = kUntouched;
  EXPECT_EQ(PrvGetUpgradeType(Work().c_str(), &kind), SVC_OK);
  EXPECT_EQ(kind, UPGRADE_TYPE_CURRENT);
  char appRoot[UPGRADE_PATH_BYTES] = "";
  EXPECT_EQ(PrvGetUpgradeAppRoot(Work().c_str(), appRoot), SVC_OK);
  EXPECT_EQ(std::string(appRoot), (Work() / kCurrent).string());
}

TEST_F(RecognitionTest, AFolderWithoutThisProductGetsAFreshApplicationRoot) {
  char appRoot[UPGRADE_PATH_BYTES] = "";
  EXPECT_EQ(PrvGetUpgradeAppRoot(Work().c_str(), appRoot), SVC_OK);
  EXPECT_EQ(std::string(appRoot), (Work() / kCurrent).string());
}

TEST_F(RecognitionTest, ABrokenVersionFileLogsItsLineAndFails) {
  struct Case {
    const char* text;
    const char* line;
  } const cases[] = {
      {"", "Failed to get number to load "},
      {"800\n", "Failed to get product prefix "},
      {"800", "Failed to get product prefix "},
  };
  int index = 0;
  for (Case const& c : cases) {
    fs::path root = Work() / ("v" + std::to_string(index++));
    fs::path file = root / kOlder / "version.dat";
    WriteAll(file, c.text);
    char folder[UPGRADE_PATH_BYTES] = "";
    EXPECT_EQ(
        upg::CheckProductLayouts(root.c_str(), OS_CLASS_LINUX, kMarker, folder, sizeof folder),
        SVC_NOT_FOUND)
        << c.text;
    EXPECT_TRUE(Logged(c.line + file.string())) << c.text;
    EXPECT_TRUE(Logged("Failed to get version info " + file.string())) << c.text;
  }
  fs::path missing = Work() / "none";
  fs::create_directories(missing / kOlder);
  EXPECT_EQ(PrvCheckPath_KB(missing.c_str(), nullptr, 0), SVC_NOT_FOUND);
  EXPECT_TRUE(Logged("Failed to find version.dat " + (missing / kOlder).string()));
}

TEST(VersionLinesTest, LinesAreReadAsAStreamReadsThemAndCut) {
  struct Case {
    std::string data;
    uint32_t expected;
    std::string number;
    std::string prefix;
  } const cases[] = {
      {"800\r\nkr\r\n", 0, "800", "kr"},
      {"\n\n", 0, "", ""},
      {"8\x01"
       "00\nk\x80r",
       0, "8", "k"},
      // A line longer than a read goes on in the next read.
      {std::string(40, 'x'), 0, std::string(31, 'x'), std::string(9, 'x')},
      {"", 1, "", ""},
      {"800", 2, "", ""},
      {std::string(31, 'y'), 2, "", ""},
  };
  for (Case const& c : cases) {
    char number[upg::kVersionLineBytes];
    char prefix[upg::kVersionLineBytes];
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.data.data());
    ASSERT_EQ(upg::ParseVersionLines(bytes, c.data.size(), number, prefix), c.expected) << c.data;
    if (c.expected != 0) continue;
    EXPECT_EQ(std::string(number), c.number) << c.data;
    EXPECT_EQ(std::string(prefix), c.prefix) << c.data;
  }
}

TEST_F(RecognitionTest, EarlierProductsAreKnownByTheirFilesAndTheOperatingSystem) {
  const std::vector<std::string> reelkeep = {"reelkeep.ini", "rktapdev.ini", "rkldrdev.ini"};
  const std::vector<std::string> orvanix = {"vxcfg.ini", "vxtapdev.ini", "vxldrdev.ini"};
  struct Case {
    const char* name;
    std::vector<std::string> files;
    uint32_t osType;
    uint32_t reelkeep;
    uint32_t orvanix;
  } const cases[] = {
      {"Reelkeep", reelkeep, SVC_OS_TYPE_LINUX, SVC_OK, SVC_NOT_FOUND},
      {"Reelkeep elsewhere", reelkeep, 1, SVC_OK, SVC_NOT_FOUND},
      {"Reelkeep recover.ini",
       {"reelkeep.ini", "rktapdev.ini", "rkldrdev.ini", "recover.ini"},
       SVC_OS_TYPE_LINUX,
       SVC_OK,
       SVC_NOT_FOUND},
      {"Reelkeep recover.ini elsewhere",
       {"reelkeep.ini", "rktapdev.ini", "rkldrdev.ini", "recover.ini"},
       1,
       SVC_NOT_FOUND,
       SVC_NOT_FOUND},
      {"Reelkeep no loader file",
       {"reelkeep.ini", "rktapdev.ini"},
       SVC_OS_TYPE_LINUX,
       SVC_NOT_FOUND,
       SVC_NOT_FOUND},
      {"Reelkeep no profile",
       {"rktapdev.ini", "rkldrdev.ini"},
       SVC_OS_TYPE_LINUX,
       SVC_NOT_FOUND,
       SVC_NOT_FOUND},
      {"Orvanix", orvanix, SVC_OS_TYPE_LINUX, SVC_NOT_FOUND, SVC_OK},
      {"Orvanix recover.ini",
       {"vxcfg.ini", "vxtapdev.ini", "vxldrdev.ini", "recover.ini"},
       SVC_OS_TYPE_LINUX,
       SVC_NOT_FOUND,
       SVC_NOT_FOUND},
      {"Orvanix no tape file",
       {"vxcfg.ini", "vxldrdev.ini"},
       SVC_OS_TYPE_LINUX,
       SVC_NOT_FOUND,
       SVC_NOT_FOUND},
      {"both with install.inf",
       {"reelkeep.ini", "rktapdev.ini", "rkldrdev.ini", "vxcfg.ini", "vxtapdev.ini", "vxldrdev.ini",
        "install.inf"},
       SVC_OS_TYPE_LINUX,
       SVC_NOT_FOUND,
       SVC_NOT_FOUND},
  };
  int index = 0;
  for (Case const& c : cases) {
    fs::path folder = Work() / ("e" + std::to_string(index++));
    fs::create_directories(folder);
    Files(folder, c.files);
    EXPECT_EQ(upg::CheckReelkeep(folder.c_str(), c.osType), c.reelkeep) << c.name;
    EXPECT_EQ(upg::CheckOrvanix(folder.c_str()), c.orvanix) << c.name;
  }
}

TEST_F(RecognitionTest, TheKindIsThisProductFirstThenTheEarlierProductThenTheOemEdition) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    uint32_t status;
    uint32_t kind;
  } const cases[] = {
      {"all three",
       {"korrinserverbackup/config/krconfig.ini", "reelkeep.ini", "rktapdev.ini", "rkldrdev.ini",
        "vxcfg.ini", "vxtapdev.ini", "vxldrdev.ini"},
       SVC_OK,
       UPGRADE_TYPE_CURRENT},
      {"both earlier",
       {"reelkeep.ini", "rktapdev.ini", "rkldrdev.ini", "vxcfg.ini", "vxtapdev.ini",
        "vxldrdev.ini"},
       SVC_OK,
       UPGRADE_TYPE_REELKEEP},
      {"OEM edition", {"vxcfg.ini", "vxtapdev.ini", "vxldrdev.ini"}, SVC_OK, UPGRADE_TYPE_ORVANIX},
      {"nothing", {"readme.txt"}, SVC_NOT_FOUND, kUntouched},
  };
  int index = 0;
  for (Case const& c : cases) {
    fs::path folder = Work() / ("k" + std::to_string(index++));
    fs::create_directories(folder);
    Files(folder, c.files);
    uint32_t kind = kUntouched;
    EXPECT_EQ(PrvGetUpgradeType(folder.c_str(), &kind), c.status) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
  }
}

TEST_F(RecognitionTest, TheDestinationMustBeAFolderOrOneThatCanBeMade) {
  WriteAll(Work() / "file", "keep");
  EXPECT_EQ(PrvCheckDstPath((Work() / "file").c_str()), INS_INVALID_DESTINATION);
  EXPECT_EQ(upg_fixture::ReadAll(Work() / "file"), "keep");
  EXPECT_EQ(PrvCheckDstPath((Work() / "file" / "below").c_str()), INS_INVALID_DESTINATION);
  EXPECT_EQ(PrvCheckDstPath(Work().c_str()), SVC_OK);
  fs::path deep = Work() / "new" / "target";
  EXPECT_EQ(PrvCheckDstPath(deep.c_str()), SVC_OK);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(PrvCheckDstPath(""), INS_INVALID_DESTINATION);
}

class DefaultPathTest : public RecognitionTest {
 protected:
  void SetUp() override {
    RecognitionTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = Work() / "root";
    fs::create_directories(root_ / "etc" / "init.d");
    RootAt(root_);
  }

  void Link(std::string const& target) {
    fs::remove(root_ / "etc" / "init.d" / "KRBackup");
    fs::create_symlink(target, root_ / "etc" / "init.d" / "KRBackup");
  }

  struct Found {
    uint32_t status;
    std::string folder;
    uint32_t kind;
  };
  Found Search(uint32_t size = UPGRADE_PATH_BYTES) {
    std::vector<char> folder(size, 0);
    uint32_t kind = kUntouched;
    const uint32_t status = PrvGetDefaultUpgradePath(size, folder.data(), &kind);
    return {status, folder.data(), kind};
  }

  fs::path root_;
};

TEST_F(DefaultPathTest, TheUsualFoldersAreTriedInOrderBeneathTheRoot) {
  PostQtv(root_ / "usr/local/marlov");
  Files(root_ / "usr/local/reelkeep", {"reelkeep.ini", "rktapdev.ini", "rkldrdev.ini"});
  Files(root_ / "usr/local/Orvanix", {"vxcfg.ini", "vxtapdev.ini", "vxldrdev.ini"});
  struct Step {
    const char* removed;  // taken away before the search
    uint32_t status;
    const char* folder;
    uint32_t kind;
  } const steps[] = {
      {nullptr, SVC_OK, "/usr/local/marlov", UPGRADE_TYPE_CURRENT},
      {"usr/local/marlov", SVC_OK, "/usr/local/reelkeep", UPGRADE_TYPE_REELKEEP},
      {"usr/local/reelkeep", SVC_OK, "/usr/local/Orvanix", UPGRADE_TYPE_ORVANIX},
      {"usr/local/Orvanix", SVC_NOT_FOUND, "/usr/local/Orvanix", kUntouched},
  };
  for (Step const& step : steps) {
    if (step.removed != nullptr) fs::remove_all(root_ / step.removed);
    Found found = Search();
    EXPECT_EQ(found.status, step.status) << step.folder;
    EXPECT_EQ(found.folder, step.folder);
    EXPECT_EQ(found.kind, step.kind) << step.folder;
  }
}

TEST_F(DefaultPathTest, TheServiceLinkIsCutByFiveThenFourComponents) {
  const std::string target = "/opt/prod/a/b/c/d/krlinsdr";
  struct Case {
    const char* product;  // where this product lies beneath the root; null for nowhere
    uint32_t status;
    const char* folder;
  } const cases[] = {
      {"opt/prod", SVC_OK, "/opt/prod"},
      {"opt/prod/a", SVC_OK, "/opt/prod/a"},
      {nullptr, SVC_NOT_FOUND, "/opt/prod/a"},
  };
  Link(target);
  for (Case const& c : cases) {
    fs::remove_all(root_ / "opt");
    if (c.product != nullptr) PostQtv(root_ / c.product);
    Found found = Search();
    EXPECT_EQ(found.status, c.status) << target;
    EXPECT_EQ(found.folder, c.folder);
    EXPECT_EQ(found.kind, c.status == SVC_OK ? UPGRADE_TYPE_CURRENT : kUntouched);
  }
}

TEST_F(DefaultPathTest, ALinkThatCannotBeReadWholeEndsTheSearch) {
  // No link: 64 once the usual folders are tried.
  Found none = Search();
  EXPECT_EQ(none.status, SVC_NOT_FOUND);
  EXPECT_EQ(none.folder, "/usr/local/Orvanix");
  // A target longer than the buffer is refused, never cut: its first 19 bytes would name a
  // folder whose cut by five holds the product.
  PostQtv(root_ / "opt/prod");
  Link("/opt/prod/a/b/c/d/e/long-program-name");
  EXPECT_EQ(Search(20).status, SVC_NOT_FOUND);
  // The longest target the system keeps (4,096 bytes with its end) cut by five names nothing.
  Link("/opt/prod/" + std::string(4095 - 10, 'a'));
  EXPECT_EQ(Search().status, SVC_NOT_FOUND);
  // A relative target counts from the link's folder.
  Link("../../opt/prod/a/b/c/d/krlinsdr");
  Found relative = Search();
  EXPECT_EQ(relative.status, SVC_OK);
  EXPECT_EQ(relative.folder, "/etc/init.d/../../opt/prod");
}

}  // namespace
