// Phase 2 of a catalog server's upgrade against the catalog service itself, loaded from the
// program directory into the test's process: the older catalog converted, then the saved files
// deleted; a conversion that fails keeps them for the next attempt.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "dbcxcvt_int.h"
#include "global_int.h"
#include "sup/bytes.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "upg/upgrade.h"
#include "upg_fixture.h"

namespace {

namespace fs = std::filesystem;
using upg_fixture::Entries;
using upg_fixture::KitTest;
using upg_fixture::WriteAll;

constexpr char kPassword[] = "Upgr4de-Only";

// An older catalog of one root object: its objects file and the other three without records.
void OldCatalog(fs::path const& folder) {
  fs::create_directories(folder);
  struct File {
    const char* kind;
    uint32_t recordSize;
  } const files[] = {{"obj", DTB_CVT_OBJECT_HOLD},
                     {"ins", DTB_CVT_INSTANCE_HOLD},
                     {"med", DTB_CVT_MEDIA_HOLD},
                     {"prp", 256}};
  for (File const& file : files) {
    std::vector<uint8_t> bytes(DTB_CVT_HEADER_BYTES, 0);
    bytes::PutU32(bytes.data() + DTB_CVT_HEADER_RECORD_SIZE, file.recordSize);
    if (file.recordSize == DTB_CVT_OBJECT_HOLD) {
      bytes.resize(DTB_CVT_HEADER_BYTES + DTB_CVT_OBJECT_HOLD, 0);
      uint8_t* root = bytes.data() + DTB_CVT_HEADER_BYTES;
      bytes::PutU32(root, DTB_CVT_OBJECT_MAGIC);
      for (uint32_t at : {4u, 8u, 16u, 20u, 24u, 28u, 44u}) bytes::PutU32(root + at, DTB_CVT_NONE);
      bytes::PutU32(root + 12, 0x100);
      std::memcpy(root + 94, "Old root", 8);
    }
    std::ofstream(folder / (std::string("rk6xx") + file.kind + ".rkd"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
}

class ConvertTest : public KitTest {
 protected:
  void BeforeStart() override {
    const fs::path bin = node_.Program().parent_path();
    fs::copy_file(catalog_fixture::ProgramDirectory() / "libkrlindtb.so", bin / "libkrlindtb.so");
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdtb.msg",
                  bin / "resource" / "krxxxdtb.msg");
  }
  std::string Configuration() override {
    return std::string("isDatabaseServer=yes\ninitialAdminPassword=") + kPassword + "\n";
  }

  void SetUp() override {
    KitTest::SetUp();
    if (HasFatalFailure()) return;
    // The catalog server's address and domain are kept for the process: an earlier test's
    // node had another port and another catalog.
    ASSERT_EQ(SvcInvalidateDomainGuid(), SVC_OK);
    ASSERT_EQ(SvcLockGlobalData(), SVC_OK);
    SvcGetGlobalDataEx()->domainGuid = SVC_GUID{};
    ASSERT_EQ(SvcUnlockGlobalData(), SVC_OK);
    ASSERT_EQ(PrvInitUpgrade(), SVC_OK);
    old_ = Work() / "old";
    database_ = Work() / "new" / "database";
    fs::create_directories(database_);
    ASSERT_EQ(
        SvcOpenProfile(0, (node_.Root() / "config" / "krconfig.ini").c_str(), nullptr, &profile_),
        SVC_OK);
  }

  // An earlier catalog server with the further lines of its "configuration", begun, and left as
  // phase 1 leaves it (laid out here: phase 1's service calls reach the system's own folders).
  void Begin(std::string const& configuration) {
    WriteAll(old_ / "reelkeep.ini", "[configuration]\ncreateZone=yes\n" + configuration);
    WriteAll(old_ / "rktapdev.ini", "");
    WriteAll(old_ / "rkldrdev.ini", "");
    ASSERT_EQ(PrvUpgradeBegin(old_.c_str()), SVC_OK);
    fs::remove(old_ / "rktapdev.ini");
    fs::remove(old_ / "rkldrdev.ini");
    fs::rename(old_ / "reelkeep.ini", old_ / "oldcfg.ini");
    if (configuration.empty()) fs::create_directories(old_ / "olddtb");
    WriteAll(old_ / "kr$dsk01.dat", "volume");
  }

  void TearDown() override {
    if (profile_ != 0) SUP_IGNORE_STATUS(SvcCloseProfile(profile_));
    SUP_IGNORE_STATUS(PrvUpgradeEnd());
    PrvDeinitUpgrade();
    KitTest::TearDown();
  }

  fs::path old_;
  fs::path database_;
  SVC_HANDLE profile_ = 0;
};

TEST_F(ConvertTest, AFailedConversionKeepsTheSavedFilesAndASecondPhaseTwoConverts) {
  Begin("");
  // No old catalog files yet: the conversion finds none.
  EXPECT_EQ(PrvUpgradePhase2(profile_, database_.c_str()), SVC_NO_ENTRY);
  EXPECT_EQ(Entries(old_), (std::vector<std::string>{"kr$dsk01.dat", "oldcfg.ini", "olddtb"}));
  OldCatalog(old_ / "olddtb");
  EXPECT_EQ(PrvUpgradePhase2(profile_, database_.c_str()), SVC_OK);
  EXPECT_EQ(Entries(old_), (std::vector<std::string>{"kr$dsk01.dat"}));
  EXPECT_FALSE(fs::is_empty(database_));
  for (auto const& line : trace_.Matching("")) {
    EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
  }
}

TEST_F(ConvertTest, AConvertedCatalogFolderOfItsOwnGoesOnlyWhenItIsSafeToDelete) {
  struct Case {
    fs::path folder;
    bool deleted;
  } const cases[] = {
      {Work() / "olddb", true},
      {Work() / "olddb" / "..", false},
      {Work(), false},  // it holds the installation
  };
  for (Case const& c : cases) {
    fs::remove_all(old_);
    OldCatalog(c.folder);
    Begin("databasePath=" + c.folder.string() + "\n");
    ASSERT_EQ(PrvUpgradePhase2(profile_, database_.c_str()), SVC_OK) << c.folder;
    EXPECT_EQ(fs::exists(c.folder), !c.deleted) << c.folder;
    EXPECT_TRUE(fs::exists(database_)) << c.folder;
    EXPECT_EQ(Entries(old_), (std::vector<std::string>{"kr$dsk01.dat"})) << c.folder;
    EXPECT_EQ(PrvUpgradeEnd(), SVC_OK);
  }
}

}  // namespace
