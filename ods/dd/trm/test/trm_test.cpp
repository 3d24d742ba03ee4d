// The terminal services licensing database agent on a Windows 2000 server world: its probe over
// the licensing library, the object listed while the database directory holds files, the bundle
// of the library's fresh export, and the restore that writes the export back to its one place
// and has the library import it.
#include <gtest/gtest.h>

#include <sstream>

#include "global_int.h"
#include "ods/classdrv.h"
#include "sup/status.h"
#include "sysstate_world.h"
#include "trm_int.h"
#include "w32sim/tls.h"
#include "w32sim/world.h"

namespace {

using sysstate_world::Record;
using sysstate_world::SysStateTest;
namespace fs = std::filesystem;

constexpr char kLive[] = "Windows/system32/LServer/TLSLic.edb";
constexpr char kExport[] = "Windows/system32/LServer/Export/TLSLic.edb";
constexpr char kExportPath[] = "C:\\Windows\\system32\\LServer\\Export\\TLSLic.edb";

class TrmTest : public SysStateTest {
 protected:
  TrmTest() : SysStateTest(PrvTrmModule(), "trm") {}

  void SetUp() override {
    SysStateTest::SetUp();
    if (HasFatalFailure()) return;
    sysstate_world::WriteHost(C(kLive), "issued licences");
    ASSERT_EQ(W32SimAddTlsLicensing(u"C:\\Windows\\system32\\LServer"), ERROR_SUCCESS);
  }

  std::vector<std::string> Imports() {
    std::string text(W32SimTlsImports(nullptr, 0), '\0');
    EXPECT_EQ(W32SimTlsImports(text.data(), static_cast<DWORD>(text.size())), text.size());
    std::vector<std::string> lines;
    std::istringstream in(text.substr(0, text.size() - 1));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  size_t Staged() {
    size_t count = 0;
    for (const auto& [path, bytes] : Files()) {
      count += path.ends_with(".TRM.NEW") || path.ends_with(".TRM.OLD") ? 1 : 0;
    }
    return count;
  }

  std::vector<obj_fixture::Buffer> GoodBackup() {
    uint32_t end = 0;
    std::vector<obj_fixture::Buffer> buffers = Backup(trm::kClass, &end);
    EXPECT_EQ(end, 3085u);
    return buffers;
  }
};

TEST_F(TrmTest, TheProbeAnswersFromWindows2000ToVersion5Point32WithTheLibrary) {
  const struct {
    uint32_t major, minor, status;
  } cases[] = {{4, 0, 59}, {5, 0, 0}, {5, 2, 0}, {5, 32, 0}, {5, 33, 59}, {6, 0, 59}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeOn(c.major, c.minor), c.status) << c.major << "." << c.minor;
  }
}

// A world whose licensing server has its database but not the library.
class TrmWithoutLibraryTest : public TrmTest {
 protected:
  void SetUp() override {
    SysStateTest::SetUp();
    if (HasFatalFailure()) return;
    sysstate_world::WriteHost(C(kLive), "issued licences");
    SetString(trm::kParametersKey, "DBPath", "C:\\Windows\\system32\\LServer");
  }
};

TEST_F(TrmWithoutLibraryTest, TheProbeGives59AndAnUnprobedInstanceNeitherBacksUpNorRestores) {
  EXPECT_EQ(ProbeOn(5, 0), 59u);
  // The instance restarted is one that was never probed: its first use binds, and fails.
  ASSERT_EQ(SvcStopInstance(instance_), SVC_OK);
  ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(trm::kClass, &end);
  EXPECT_EQ(end, 59u);
  EXPECT_FALSE(fs::exists(C(kExport)));
  const std::map<std::string, std::string> before = Files();
  uint32_t restoreEnd = 0;
  EXPECT_EQ(Restore(trm::kClass, buffers, &restoreEnd), 59u);
  EXPECT_EQ(Files(), before);
}

TEST_F(TrmTest, AnUnprobedInstanceBindsTheLibraryAtItsFirstUse) {
  // The fixture's instance was started without a probe.
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  EXPECT_EQ(sysstate_world::ReadHost(C(kExport)), "issued licences");
  uint32_t restoreEnd = 0;
  EXPECT_EQ(Restore(trm::kClass, buffers, &restoreEnd), SVC_OK);
  EXPECT_EQ(Imports().size(), 1u);
}

TEST_F(TrmTest, TheObjectIsListedWhileTheDatabaseDirectoryHoldsAFile) {
  std::vector<DTBOBJECT> objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].classId, trm::kClass);
  EXPECT_EQ(objects[0].attributes, 32u);
  EXPECT_EQ(objects[0].nameSpace, 5u);
  EXPECT_EQ(objects[0].dataSizeLow, fs::file_size(C(kLive)));
  EXPECT_TRUE(ScanContainer(1027).empty());
  fs::remove(C(kLive));
  EXPECT_TRUE(ScanContainer().empty());
}

TEST_F(TrmTest, WithoutDbPathNothingIsListedAndARestoreWritesNothing) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  sysstate_world::WriteHost(C(kExport), "changed export");
  DeleteKey(trm::kParametersKey);
  EXPECT_TRUE(ScanContainer().empty());
  const std::map<std::string, std::string> before = Files();
  uint32_t restoreEnd = 0;
  EXPECT_NE(Restore(trm::kClass, buffers, &restoreEnd), SVC_OK);
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(Imports().empty());
}

TEST_F(TrmTest, InRecoveryModeTheObjectsSizeIs0) {
  const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load();
  SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
  const std::vector<DTBOBJECT> objects = ScanContainer();
  SvcGetGlobalDataEx()->startFlags.store(flags);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].dataSizeLow, 0u);
  EXPECT_EQ(objects[0].dataSizeHigh, 0u);
}

TEST_F(TrmTest, AnOpenForBackupSetsTheObjectsAttributeValues) {
  EXPECT_EQ(OpenedValues(trm::kClass), (std::vector<uint32_t>{0, 16, 29990}));
}

TEST_F(TrmTest, TheBundleHoldsExactlyTheFreshExport) {
  sysstate_world::WriteHost(C(kExport), "a stale export");
  const std::string bundle = BundleOf(GoodBackup());
  EXPECT_EQ(sysstate_world::ReadHost(C(kExport)), "issued licences");
  sysstate_world::ExpectGoldenBundle(bundle, {{trm::kSection, {kExportPath}}});
  EXPECT_NE(bundle.find("issued licences"), std::string::npos);
  EXPECT_EQ(bundle.find("a stale export"), std::string::npos);
}

TEST_F(TrmTest, AFailedExportEndsTheSectionWithItsStatusAndNoFile) {
  const struct {
    DWORD error;
    bool mapped;  // a code the map knows; otherwise the default 59
  } cases[] = {{ERROR_ACCESS_DENIED, true}, {0x12345, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    W32SimFailCalls("ExportTlsDatabaseC", 1, c.error);
    uint32_t end = 0;
    const std::string bundle = BundleOf(Backup(trm::kClass, &end));
    EXPECT_NE(end, 3085u);
    EXPECT_NE(end, 0u);
    if (!c.mapped) {
      EXPECT_EQ(end, 59u);
    }
    uint32_t sections = 0;
    std::vector<Record> records;
    ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
    EXPECT_EQ(sections, 1u);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.back().type, trm::kSection);
    EXPECT_EQ(records.back().flags, bnd::kFlagEnd);
    bnd::SectionRecord closing;
    ASSERT_EQ(
        bnd::DecodeSection(reinterpret_cast<const uint8_t*>(bundle.data()) + records.back().at,
                           bundle.size() - records.back().at, &closing),
        SVC_OK);
    EXPECT_EQ(closing.status, end);
  }
}

TEST_F(TrmTest, ARestoreWritesTheExportBackAndImportsItWithoutARestart) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  sysstate_world::WriteHost(C(kLive), "licences issued since");
  sysstate_world::WriteHost(C(kExport), "a later export");
  uint32_t restoreEnd = 0;
  ASSERT_EQ(Restore(trm::kClass, buffers, &restoreEnd), SVC_OK);
  EXPECT_EQ(restoreEnd & 0x4, 0u);
  EXPECT_EQ(sysstate_world::ReadHost(C(kExport)), "issued licences");
  EXPECT_EQ(sysstate_world::ReadHost(C(kLive)), "issued licences");
  EXPECT_EQ(Imports(), (std::vector<std::string>{kExportPath}));
  EXPECT_EQ(Staged(), 0u);
}

TEST_F(TrmTest, AFailedImportKeepsTheRestoredExportAndReportsTheMappedCode) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  sysstate_world::WriteHost(C(kLive), "licences issued since");
  const struct {
    DWORD error;
    uint32_t status;
  } cases[] = {{0x12345, 3028}, {ERROR_ACCESS_DENIED, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    sysstate_world::WriteHost(C(kExport), "a later export");
    W32SimFailCalls("ImportTlsDatabaseC", 1, c.error);
    uint32_t restoreEnd = 0;
    const uint32_t status = Restore(trm::kClass, buffers, &restoreEnd);
    EXPECT_NE(status, SVC_OK);
    if (c.status != 0) {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(sysstate_world::ReadHost(C(kExport)), "issued licences");
    EXPECT_EQ(sysstate_world::ReadHost(C(kLive)), "licences issued since");
    EXPECT_EQ(Staged(), 0u);
  }
}

TEST_F(TrmTest, AnExportRecordedElsewhereIsRefusedAndNothingImported) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  // The database moved: the bundle's file is no longer this machine's export.
  sysstate_world::WriteHost(C("Windows/system32/Moved/TLSLic.edb"), "moved licences");
  SetString(trm::kParametersKey, "DBPath", "C:\\Windows\\system32\\Moved");
  const std::map<std::string, std::string> before = Files();
  uint32_t restoreEnd = 0;
  EXPECT_EQ(Restore(trm::kClass, buffers, &restoreEnd), 3136u);
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(Imports().empty());
}

TEST_F(TrmTest, EveryCutOfTheBundleIsRefusedWithNothingWrittenOrImported) {
  const std::vector<obj_fixture::Buffer> buffers = GoodBackup();
  sysstate_world::WriteHost(C(kExport), "a later export");
  ExpectEveryCutRefused(trm::kClass, buffers, 7);
  EXPECT_TRUE(Imports().empty());
}

}  // namespace
