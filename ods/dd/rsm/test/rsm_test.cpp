// The removable storage agent on a Windows 2000 server world whose removable storage service
// keeps two objects: the probe, the object its scan lists while the service runs, the backup of
// the folder the service exports into, and the restore that writes that folder back (this
// machine's, emptied first) and has the service import it, with the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ods/classdrv.h"
#include "rsm_int.h"
#include "service_switch.h"
#include "sup/status.h"
#include "sysstate_world.h"
#include "w32sim/ntms.h"
#include "w32sim/world.h"

namespace {

using sysstate_world::Record;
using sysstate_world::SysStateTest;
namespace fs = std::filesystem;

constexpr char kData[] = "C:\\Windows\\system32\\NtmsData";
constexpr char kExport[] = "C:\\Windows\\system32\\NtmsData\\Export";
constexpr char kObjects[] =
    "[object {11111111-2222-3333-4444-555555555555}]\ntype=1\nname=Changer\n"
    "[object {11111111-2222-3333-4444-666666666666}]\ntype=2\nname=Drive 0\n";

class RsmTest : public SysStateTest {
 protected:
  RsmTest() : SysStateTest(PrvRsmModule(), "rsm") {}

  void SetUp() override {
    SysStateTest::SetUp();
    if (HasFatalFailure()) return;
    SetObjects(kObjects);
    ASSERT_EQ(W32SimAddNtmsService(), ERROR_SUCCESS);
  }

  // The service's database as the world keeps it.
  void SetObjects(const std::string& objects) {
    W32SimCloseWorld();
    std::ofstream(world_ / "ntms") << objects;
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  std::string Objects() { return sysstate_world::ReadHost(world_ / "ntms"); }

  fs::path Exported(const std::string& name) {
    return C("Windows/system32/NtmsData/Export/" + name);
  }

  // Every file beneath C: but the export folder's.
  std::map<std::string, std::string> FilesBesideTheExport() {
    std::map<std::string, std::string> files = Files();
    std::erase_if(files, [](const auto& file) {
      return file.first.starts_with("Windows/system32/NtmsData/Export");
    });
    return files;
  }

  std::vector<obj_fixture::Buffer> GoodBackup() {
    uint32_t end = 0;
    std::vector<obj_fixture::Buffer> buffers = Backup(rsm::kClass, &end);
    EXPECT_EQ(end, 3085u);
    return buffers;
  }
};

TEST_F(RsmTest, TheProbeAnswersOnVersion5Only) {
  const struct {
    uint32_t major, minor, status;
  } cases[] = {{4, 0, 59}, {5, 0, 0}, {5, 2, 0}, {5, 32, 0}, {5, 33, 59}, {6, 0, 59}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeOn(c.major, c.minor), c.status) << c.major << "." << c.minor;
  }
}

TEST_F(RsmTest, TheScanListsTheDatabaseWhileTheServiceRunsWithTheExportsSize) {
  std::vector<DTBOBJECT> objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].classId, rsm::kClass);
  EXPECT_EQ(objects[0].nameSpace, 5u);
  EXPECT_EQ(objects[0].attributes, 32u);
  EXPECT_EQ(objects[0].dataSizeLow, 0u);
  EXPECT_EQ(OpenedValues(rsm::kClass), (std::vector<uint32_t>{0, 16, 29990}));
  GoodBackup();
  objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].dataSizeLow, sysstate_world::ReadHost(Exported("ntmsdb.exp")).size());
  EXPECT_TRUE(ScanContainer(1027).empty());
}

TEST_F(RsmTest, WithTheServiceStoppedNothingIsListedAndABackupWritesNothing) {
  SetServiceRunning(u"NtmsSvc", false);
  EXPECT_TRUE(ScanContainer().empty());
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(rsm::kClass, &end);
  EXPECT_EQ(end, 59u);
  EXPECT_TRUE(BundleOf(buffers).empty());
  EXPECT_EQ(W32SimCallCount("ExportNtmsDatabase"), 0u);
  EXPECT_FALSE(fs::exists(Exported("ntmsdb.exp")));
}

TEST_F(RsmTest, ABackupBundlesTheFreshExportWithBothFolders) {
  // An earlier export is replaced by the fresh one.
  sysstate_world::WriteHost(Exported("ntmsdb.exp"), "stale");
  std::string bundle = BundleOf(GoodBackup());
  ASSERT_GT(bundle.size(), size_t{bnd::kSectionsWrittenBytes});
  EXPECT_EQ(std::string(bundle.c_str() + bnd::kBeginBytes + 48), kExport);
  EXPECT_EQ(std::string(bundle.c_str() + bnd::kBeginBytes + 1072), kData);
  std::memset(bundle.data() + bnd::kBeginBytes + 48, 0, 2 * bnd::kSectionNameBytes);
  sysstate_world::ExpectGoldenBundle(
      bundle, {{rsm::kSection, {kExport, std::string(kExport) + "\\ntmsdb.exp"}}});
  EXPECT_NE(bundle.find("name=Drive 0"), std::string::npos);
  EXPECT_EQ(bundle.find("stale"), std::string::npos);
}

TEST_F(RsmTest, TheDataFolderIsTheRegistrysElseTheSystemFolders) {
  EXPECT_EQ(rsm::ExportDirectory(), kExport);
  SetString(rsm::kNtmsKey, "NtmsData", "%SystemRoot%\\rsmdata\\");
  EXPECT_EQ(rsm::DataDirectory(), "C:\\Windows\\rsmdata");
  const std::string bundle = BundleOf(GoodBackup());
  EXPECT_NE(bundle.find("C:\\Windows\\rsmdata\\Export\\ntmsdb.exp"), std::string::npos);
  EXPECT_TRUE(fs::exists(C("Windows/rsmdata/Export/ntmsdb.exp")));
}

TEST_F(RsmTest, ARestoreReplacesTheExportFolderAndImportsIt) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  const std::string backedUp = Objects();
  SetObjects("[object {11111111-2222-3333-4444-555555555555}]\ntype=1\nname=Renamed\n");
  ASSERT_EQ(W32SimAddNtmsService(), ERROR_SUCCESS);
  sysstate_world::WriteHost(Exported("ntmsdb.exp"), "[object {11111111-2222-3333-4444-7}]\n");
  sysstate_world::WriteHost(Exported("left over.tmp"), "not the backup's");
  uint32_t restoreEnd = 0;
  ASSERT_EQ(Restore(rsm::kClass, buffers, &restoreEnd), SVC_OK);
  EXPECT_EQ(restoreEnd & 0x4, 0u);
  EXPECT_FALSE(fs::exists(Exported("left over.tmp")));
  EXPECT_TRUE(fs::exists(Exported("ntmsdb.exp")));
  // The folders keep this machine's spelling: none is made beside them in another case.
  EXPECT_FALSE(fs::exists(C("Windows/System32")));
  EXPECT_EQ(Objects(), backedUp);
  EXPECT_EQ(W32SimCallCount("ImportNtmsDatabase"), 1u);
}

TEST_F(RsmTest, ARestoreWithoutItsBeginRecordFailsAndImportsNothing) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  for (size_t cut : {size_t{0}, size_t{4}}) {
    uint32_t restoreEnd = 0;
    EXPECT_NE(
        Restore(rsm::kClass, WithBundle(buffers, BundleOf(buffers).substr(0, cut)), &restoreEnd),
        SVC_OK);
    EXPECT_EQ(W32SimCallCount("ImportNtmsDatabase"), 0u);
  }
}

TEST_F(RsmTest, EveryCutBundleIsRefusedWithoutAnImport) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  const std::string bundle = BundleOf(buffers);
  const auto before = FilesBesideTheExport();
  for (size_t cut = 1; cut < bundle.size(); cut += 211) {
    SCOPED_TRACE(cut);
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(rsm::kClass, WithBundle(buffers, bundle.substr(0, cut)), &restoreEnd), 3136u);
  }
  EXPECT_EQ(W32SimCallCount("ImportNtmsDatabase"), 0u);
  EXPECT_EQ(FilesBesideTheExport(), before);
}

TEST_F(RsmTest, ARecordedPathOutsideThisMachinesExportFolderIsRefused) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  const std::string bundle = BundleOf(buffers);
  ASSERT_GT(bundle.size(), size_t{bnd::kSectionsWrittenBytes});
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  const auto before = FilesBesideTheExport();
  const char* const replacements[] = {"C:\\boot.ini", "C:\\Windows\\System32\\NtmsData\\db.mdb",
                                      "C:\\Windows\\System32\\NtmsData\\Export\\..\\..\\x.dll",
                                      "D:\\NtmsData\\Export\\ntmsdb.exp"};
  for (const char* replaced : replacements) {
    SCOPED_TRACE(replaced);
    std::string damaged = bundle;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->type != bnd::kTypeFile) continue;
      std::memset(damaged.data() + it->at + 80, 0, 4096);
      std::memcpy(damaged.data() + it->at + 80, replaced, std::strlen(replaced));
      break;
    }
    // The section's own folders name another machine's: this machine's is the one emptied.
    const char other[] = "D:\\NtmsData\\Export";
    std::memset(damaged.data() + bnd::kBeginBytes + 48, 0, bnd::kSectionNameBytes);
    std::memcpy(damaged.data() + bnd::kBeginBytes + 48, other, sizeof other);
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(rsm::kClass, WithBundle(buffers, damaged), &restoreEnd), 3136u);
    EXPECT_EQ(FilesBesideTheExport(), before);
  }
  EXPECT_EQ(W32SimCallCount("ImportNtmsDatabase"), 0u);
}

TEST_F(RsmTest, AFailedSessionExportOrImportGivesItsStatus) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  const struct {
    const char* call;
    bool restore;
    uint32_t status;
  } cases[] = {
      {"OpenNtmsSessionW", false, 16},
      {"ExportNtmsDatabase", false, 19},
      {"OpenNtmsSessionW", true, 59},
      {"ImportNtmsDatabase", true, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    W32SimFailCalls(c.call, 1, 4319);
    uint32_t status = 0;
    if (c.restore) {
      uint32_t restoreEnd = 0;
      status = Restore(rsm::kClass, buffers, &restoreEnd);
    } else {
      Backup(rsm::kClass, &status);
    }
    EXPECT_EQ(status, c.status);
    W32SimFailCalls(c.call, 0, 0);
  }
  EXPECT_TRUE(trace_.WaitFor("Rsm: Unable to connect with RSM service, Os Error:4319"));
  EXPECT_TRUE(trace_.WaitFor("Rsm: Unable to import"));
}

}  // namespace
