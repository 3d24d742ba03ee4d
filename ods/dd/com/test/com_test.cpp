// The COM+ catalog agent on a Windows 2000 server world: its probe, its object always listed,
// the bundle of the catalog's export and the restore that imports the last file it restored,
// leaving no temporary file behind.
#include <gtest/gtest.h>

#include <sstream>

#include "com_int.h"
#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sysstate_world.h"
#include "w32sim/world.h"

namespace {

using sysstate_world::Record;
using sysstate_world::SysStateTest;
namespace fs = std::filesystem;

// Drives the COM+ module through the fixture's scan, backup and restore helpers and judges the
// result by the simulated machine's files, the bundle's bytes and the imports the world recorded.
// A backup that ran to its end reports 3085, and the tests check this before they use its buffers
// for a restore. Tests that expect a refusal first change the database file, so that an import
// would show in its contents. Counts of leftover temporaries can be relied on because SetUp waits
// for the measuring thread of the start.
constexpr char kDatabase[] = "Windows/Registration/R000000000001.clb";

class ComTest : public SysStateTest {
 protected:
  ComTest() : SysStateTest(PrvComModule(), "com") {}

  // The start's measurement exports into a temporary file of its own: once it has ended, every
  // temporary file left is one the test's own calls left.
  void SetUp() override {
    SysStateTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so it has to be asked
    // for here before the size thread of a module that may not have started is waited for.
    if (HasFatalFailure()) return;
    ASSERT_EQ(com::WaitForSizeThread(), SVC_OK);
  }

  size_t Temporaries() {
    size_t count = 0;
    // The match is on the end of the path and on its letter case, whatever folder the export
    // chose.
    for (const auto& [path, bytes] : Files()) count += path.ends_with("COMP.TMP") ? 1 : 0;
    return count;
  }

  // The files the catalog's imports took, as the world recorded them.
  std::vector<std::string> Imports() {
    // The record is read from the world's file on the host, so the world is saved first; without
    // that the file would not hold the imports made since the last save.
    EXPECT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
    std::vector<std::string> imports;
    std::istringstream lines(sysstate_world::ReadHost(world_ / "complus"));
    for (std::string line; std::getline(lines, line);) {
      // The prefix "restored=" has 9 characters, so substr(9) leaves the path alone.
      if (line.starts_with("restored=")) imports.push_back(line.substr(9));
    }
    return imports;
  }
};

TEST_F(ComTest, TheProbeAnswersFromWindows2000ToVersion5Point32) {
  // The cases stand on both sides of each limit: 4.0 and 5.0 at the lower end, 5.32 and 5.33 at
  // the upper. Status 59 is the answer for a system the agent does not serve.
  const struct {
    uint32_t major, minor, status;
  } cases[] = {{4, 0, 59}, {5, 0, 0}, {5, 2, 0}, {5, 32, 0}, {5, 33, 59}, {6, 0, 59}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeOn(c.major, c.minor), c.status) << c.major << "." << c.minor;
  }
}

TEST_F(ComTest, TheObjectIsListedWithTheExportsSizeAndWithoutADatabaseAt0) {
  std::vector<DTBOBJECT> objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].classId, com::kClass);
  EXPECT_EQ(objects[0].attributes, 32u);
  EXPECT_EQ(objects[0].nameSpace, 5u);
  EXPECT_EQ(objects[0].dataSizeLow, fs::file_size(C(kDatabase)));
  EXPECT_TRUE(ScanContainer(1027).empty());
  fs::remove(C(kDatabase));
  // Scans measure afresh at every 50th; the next that does finds nothing to export.
  for (uint32_t scan = 1; scan < com::kRescanEvery; ++scan) ScanContainer();
  objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].dataSizeLow, 0u);
  // A measurement whose export failed has to clear up its temporary as well.
  EXPECT_EQ(Temporaries(), 0u);
}

TEST_F(ComTest, AStopGivesTheClassBackAndTheNextStartServesItAgain) {
  EXPECT_NE(OdsClsGetClassDriverHandle(com::kClass), 0u);
  ASSERT_EQ(SvcStopInstance(instance_), SVC_OK);
  // The handle being 0 shows that the stop withdrew the class, so the handle found after the
  // restart comes from the second start and is no remnant of the first.
  EXPECT_EQ(OdsClsGetClassDriverHandle(com::kClass), 0u);
  // The size thread of the first start has ended; the second start runs its own.
  ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
  EXPECT_NE(OdsClsGetClassDriverHandle(com::kClass), 0u);
  uint32_t end = 0;
  Backup(com::kClass, &end);
  EXPECT_EQ(end, 3085u);
  ASSERT_EQ(ScanContainer().size(), 1u);
}

TEST_F(ComTest, AnOpenForBackupSetsTheObjectsAttributeValues) {
  EXPECT_EQ(OpenedValues(com::kClass), (std::vector<uint32_t>{0, 16, 29990}));
}

TEST_F(ComTest, TheBundleHoldsTheExportUnderItsTemporaryName) {
  uint32_t end = 0;
  const std::string bundle = BundleOf(Backup(com::kClass, &end));
  EXPECT_EQ(end, 3085u);
  uint32_t sections = 0;
  std::vector<Record> records;
  // The walk has to succeed before records is used: front() and back() further down need at least
  // one record.
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  EXPECT_EQ(sections, 1u);
  const auto found = sysstate_world::Sections(records);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, com::kSection);
  ASSERT_EQ(found[0].second.size(), 1u);
  EXPECT_TRUE(found[0].second[0].ends_with("COMP.TMP")) << found[0].second[0];
  // The temporary's name is the one the export was given; the rest is golden.
  sysstate_world::ExpectGoldenBundle(bundle, {{com::kSection, found[0].second}});
  // The first record's value is the number of files that follow, here the single export.
  EXPECT_EQ(records.front().value, 1u);
  EXPECT_EQ(records.back().type, com::kSection);
  EXPECT_EQ(records.back().flags, bnd::kFlagEnd);
  EXPECT_NE(bundle.find("registration database"), std::string::npos);
  EXPECT_EQ(Temporaries(), 0u);
}

TEST_F(ComTest, EveryCutOfTheBundleIsRefusedWithNothingWritten) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(com::kClass, &end);
  ASSERT_EQ(end, 3085u);
  // The contents now differ from those in the bundle, so a cut that was imported after all would
  // be noticed.
  sysstate_world::WriteHost(C(kDatabase), "changed registrations");
  ExpectEveryCutRefused(com::kClass, buffers, 13);
  EXPECT_EQ(Temporaries(), 0u);
}

TEST_F(ComTest, AFailedExportWritesNoRecord) {
  fs::remove(C(kDatabase));
  uint32_t end = 0;
  const std::string bundle = BundleOf(Backup(com::kClass, &end));
  // Neither the normal end (3085) nor 0 may be reported, as either would let a backup without data
  // pass for a good one.
  EXPECT_NE(end, 3085u);
  EXPECT_NE(end, 0u);
  EXPECT_TRUE(bundle.empty());
  EXPECT_EQ(Temporaries(), 0u);
}

TEST_F(ComTest, ARestoreImportsTheDatabaseAndLeavesNoTemporaryNorRestartFlag) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(com::kClass, &end);
  ASSERT_EQ(end, 3085u);
  sysstate_world::WriteHost(C(kDatabase), "changed since");
  uint32_t restoreEnd = 0;
  ASSERT_EQ(Restore(com::kClass, buffers, &restoreEnd), SVC_OK);
  // Bit 0x4 asks for a restart. The import takes effect at once, so it has to stay clear.
  EXPECT_EQ(restoreEnd & 0x4, 0u);
  EXPECT_EQ(sysstate_world::ReadHost(C(kDatabase)), "registration database");
  const std::vector<std::string> imports = Imports();
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_TRUE(imports[0].ends_with("COMP.TMP"));
  EXPECT_EQ(Temporaries(), 0u);
}

TEST_F(ComTest, EveryTemporaryGoesAndTheLastOneIsImported) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(com::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const std::string bundle = BundleOf(buffers);
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  // The section's file twice over, the second with other bytes of the same length.
  const size_t file = records[1].at;
  const size_t closing = records.back().at;
  std::string second = bundle.substr(file, closing - file);
  const size_t data = second.find("registration database");
  ASSERT_NE(data, std::string::npos);
  // Both texts are 21 bytes long, so the lengths recorded ahead of the data still hold and the
  // copy stays well formed.
  second.replace(data, 21, "the second export!!!!");
  std::string two = bundle.substr(0, file) + bundle.substr(file, closing - file) + second +
                    bundle.substr(closing);
  // The file count lies 4 bytes into the first record; it has to say 2, or the second file would
  // not be expected.
  bytes::PutU32(reinterpret_cast<uint8_t*>(two.data()) + records[0].at + 4, 2);
  for (bool importFails : {false, true}) {
    SCOPED_TRACE(importFails);
    // Just the next import call fails, which is the one this restore makes.
    if (importFails) W32SimFailCalls("ICOMAdminCatalog::RestoreREGDB", 1, ERROR_ACCESS_DENIED);
    uint32_t restoreEnd = 0;
    const uint32_t status = Restore(com::kClass, WithBundle(buffers, two), &restoreEnd);
    if (importFails) {
      EXPECT_NE(status, SVC_OK);
    } else {
      EXPECT_EQ(status, SVC_OK);
      EXPECT_EQ(sysstate_world::ReadHost(C(kDatabase)), "the second export!!!!");
    }
    EXPECT_EQ(Temporaries(), 0u);
  }
  // The two restores together leave one record: the first imported the last of its two files and
  // not both, and the second one's import failed.
  EXPECT_EQ(Imports().size(), 1u);
}

TEST_F(ComTest, ACutBundleImportsNothing) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(com::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const std::string bundle = BundleOf(buffers);
  sysstate_world::WriteHost(C(kDatabase), "changed since");
  // The cuts run from inside the first bytes to one byte short of the end. The last shows that
  // even a bundle whose export arrived in full is not imported before its closing record is
  // complete.
  for (size_t cut :
       {size_t{5}, size_t{100}, size_t{2200}, bundle.size() - 2100, bundle.size() - 1}) {
    SCOPED_TRACE(cut);
    uint32_t restoreEnd = 0;
    EXPECT_NE(Restore(com::kClass, WithBundle(buffers, bundle.substr(0, cut)), &restoreEnd),
              SVC_OK);
    EXPECT_EQ(sysstate_world::ReadHost(C(kDatabase)), "changed since");
    EXPECT_EQ(Temporaries(), 0u);
  }
  EXPECT_TRUE(Imports().empty());
}

}  // namespace
