// The boot and protected-files agent on a Windows 2000 server world: its probe, its object
// below the system-state container, the bundle's six sections in their order, its restore in
// place and beside the targets, and the places a restore refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include "global_int.h"
#include "ods/classdrv.h"
#include "sfp_int.h"
#include "sup/bytes.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sysstate_world.h"
#include "w32sim/wmi.h"
#include "w32sim/world.h"

namespace {

using sysstate_world::Record;
using sysstate_world::SysStateTest;
namespace fs = std::filesystem;

// Ends in a backslash, so file names are appended to it directly.
constexpr char kSystem32[] = "C:\\Windows\\system32\\";
constexpr char kSessionManager[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class SfpTest : public SysStateTest {
 protected:
  SfpTest() : SysStateTest(PrvSfpModule(), "sfp") {}

  // Joins the buffers of one backup into the bundle's bytes. The status the backup ended with goes
  // to `end`; it is 3085 after a full run, so a test checks it before relying on the bundle.
  std::string BackupBundle(uint32_t* end) { return BundleOf(Backup(sfp::kClass, end)); }
};

// The accepted range is 5.0 to 5.2. The cases on either side of it, 4.0 and 5.3, must give 59, as
// must a higher major version with a low minor one.
TEST_F(SfpTest, TheProbeAnswersOnWindows2000ToServer2003Only) {
  const struct {
    uint32_t major, minor, status;
  } cases[] = {{4, 0, 59}, {5, 0, 0}, {5, 1, 0}, {5, 2, 0}, {5, 3, 59}, {6, 0, 59}, {6, 1, 59}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeOn(c.major, c.minor), c.status) << c.major << "." << c.minor;
  }
}

TEST_F(SfpTest, TheContainerListsOneObjectWithItsWordsAndTheGroupsSize) {
  const std::vector<DTBOBJECT> objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].classId, sfp::kClass);
  EXPECT_EQ(objects[0].flags, 32u);
  EXPECT_EQ(objects[0].attributes, 32u);
  EXPECT_EQ(objects[0].nameSpace, 5u);
  // Every file the groups hold, the live metabase counted as it is.
  uint64_t expected = 0;
  // ntdll.dll counts with its full size here, although the bundle holds it only as a stub. The
  // size shown is therefore that of the files, not of the bundle.
  for (const char* file :
       {"ntldr", "boot.ini", "ntdetect.com", "Windows/system32/kernel32.dll",
        "Windows/system32/ntdll.dll", "Windows/system32/drivers/tcpip.sys",
        "Windows/system32/dllcache/kernel32.dll",
        "Windows/system32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/nt5.cat",
        "Windows/system32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/sub/a.cat",
        "Windows/system32/perfh009.dat", "Windows/system32/perfc009.bak",
        "Windows/system32/inetsrv/metabase.xml", "Windows/system32/inetsrv/mbschema.xml",
        "Windows/system32/microsoft/protect/S-1-5-18/key",
        "Documents and Settings/All Users/Application Data/Microsoft/Crypto/RSA/MachineKeys/mk"}) {
    expected += fs::file_size(C(file));
  }
  // The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32 would be
  // undefined.
  EXPECT_EQ(objects[0].dataSizeLow | uint64_t{objects[0].dataSizeHigh} << 32, expected);
  // Under container class 1027 the scan must find nothing, so the object is not listed a second
  // time there.
  EXPECT_TRUE(ScanContainer(1027).empty());
}

TEST_F(SfpTest, AStopGivesTheClassBackAndTheNextStartServesItAgain) {
  EXPECT_NE(OdsClsGetClassDriverHandle(sfp::kClass), 0u);
  ASSERT_EQ(SvcStopInstance(instance_), SVC_OK);
  // A handle of 0 means that no driver serves the class.
  EXPECT_EQ(OdsClsGetClassDriverHandle(sfp::kClass), 0u);
  // The size thread of the first start has ended; the second start runs its own.
  ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
  EXPECT_NE(OdsClsGetClassDriverHandle(sfp::kClass), 0u);
  uint32_t end = 0;
  // The registered handle alone would not show that the restarted agent works, so a whole backup
  // and a scan are run through it.
  Backup(sfp::kClass, &end);
  EXPECT_EQ(end, 3085u);
  ASSERT_EQ(ScanContainer().size(), 1u);
}

TEST_F(SfpTest, AnOpenForBackupSetsTheObjectsAttributeValues) {
  EXPECT_EQ(OpenedValues(sfp::kClass), (std::vector<uint32_t>{0, 16, 2}));
}

// Checks the bundle in several ways: the groups and their paths, the golden bytes, the opening and
// closing record of each section, the stub, and an encode of each decoded section record.
TEST_F(SfpTest, TheBundleHoldsTheSixGroupsInTheirOrderEachClosed) {
  uint32_t end = 0;
  const std::string bundle = BackupBundle(&end);
  EXPECT_EQ(end, 3085u);
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  EXPECT_EQ(sections, 6u);
  const std::string cat =
      std::string(kSystem32) + "CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
  const std::string keys =
      "C:\\Documents and Settings\\All Users\\Application "
      "Data\\Microsoft\\Crypto\\RSA\\MachineKeys";
  // The groups stand in the order they are written, which is not numeric: 802 comes after 817. A
  // group taken from a tree lists the tree's own directory and its subdirectories as well as the
  // files, so the catalog group has 4 paths for 2 files.
  const std::vector<std::pair<uint16_t, std::vector<std::string>>> expected = {
      {785, {"C:\\ntldr", "C:\\boot.ini", "C:\\ntdetect.com"}},
      {801, {cat, cat + "\\nt5.cat", cat + "\\sub", cat + "\\sub\\a.cat"}},
      {817,
       {std::string(kSystem32) + "kernel32.dll", std::string(kSystem32) + "ntdll.dll",
        std::string(kSystem32) + "drivers\\tcpip.sys"}},
      {802,
       {std::string(kSystem32) + "dllcache", std::string(kSystem32) + "dllcache\\kernel32.dll"}},
      {833, {std::string(kSystem32) + "perfc009.bak", std::string(kSystem32) + "perfh009.dat"}},
      {849,
       {std::string(kSystem32) + "inetsrv\\metabase.xml",
        std::string(kSystem32) + "inetsrv\\mbschema.xml",
        std::string(kSystem32) + "microsoft\\protect",
        std::string(kSystem32) + "microsoft\\protect\\S-1-5-18",
        std::string(kSystem32) + "microsoft\\protect\\S-1-5-18\\key", keys, keys + "\\mk"}}};
  // Takes the list by value, so `found` and `expected` keep their own order. Only the paths are
  // sorted; a wrong order of groups still fails the comparison.
  auto sorted = [](std::vector<std::pair<uint16_t, std::vector<std::string>>> list) {
    // Within a group the walk's order is the directory's; the groups' order is fixed.
    for (auto& [type, paths] : list) std::sort(paths.begin(), paths.end());
    return list;
  };
  const auto found = sysstate_world::Sections(records);
  EXPECT_EQ(sorted(found), sorted(expected));
  std::vector<sysstate_world::GoldenSection> golden;
  for (const auto& [type, paths] : expected) golden.push_back({type, paths});
  sysstate_world::ExpectGoldenBundle(bundle, golden);
  // Each section record counts its files and is closed by a record of its type with the end flag;
  // ntdll.dll goes as a stub, without data.
  size_t at = 0;
  // For the boot group, the walk finds the record of type 785 with value 3, passes over its file
  // and part records, and must then stop at a second 785 record with the end flag and value 0.
  for (const auto& [type, paths] : expected) {
    while (at < records.size() && records[at].type != type) ++at;
    ASSERT_LT(at, records.size());
    EXPECT_EQ(records[at].value, paths.size()) << type;
    EXPECT_EQ(records[at].flags, 0u);
    size_t close = at + 1;
    while (close < records.size() &&
           (records[close].type == bnd::kTypeFile || records[close].type == bnd::kTypePart)) {
      ++close;
    }
    ASSERT_LT(close, records.size());
    EXPECT_EQ(records[close].type, type);
    EXPECT_EQ(records[close].flags, bnd::kFlagEnd);
    EXPECT_EQ(records[close].value, 0u);
    // The next search starts behind the closing record, which has the same type as the opening
    // one.
    at = close + 1;
  }
  // Nothing may follow the last group's closing record.
  EXPECT_EQ(at, records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].path != std::string(kSystem32) + "ntdll.dll") continue;
    EXPECT_EQ(bytes::GetU32(reinterpret_cast<const uint8_t*>(bundle.data()) + records[i].at + 60),
              1u);
    // A file record cannot be the last one, since its section's closing record comes after it.
    ASSERT_LT(i + 1, records.size());
    EXPECT_NE(records[i + 1].type, bnd::kTypePart);
  }
  // The metabase went through its export, which is gone again.
  EXPECT_TRUE(fs::is_empty(C("Windows/system32/inetsrv/metaback")));
  // Each section record re-encodes to its own bytes.
  for (const Record& record : records) {
    // Only section records are decoded here; file and part records have other layouts.
    if (record.type == bnd::kTypeFile || record.type == bnd::kTypePart) continue;
    bnd::SectionRecord section;
    const auto* data = reinterpret_cast<const uint8_t*>(bundle.data()) + record.at;
    ASSERT_EQ(bnd::DecodeSection(data, bnd::kSectionBytes, &section), 0u);
    uint8_t again[bnd::kSectionBytes];
    ASSERT_EQ(bnd::EncodeSection(section, again), 0u);
    // Compares the whole encoded record, so a field that the decoder drops shows up as a
    // difference.
    EXPECT_EQ(std::memcmp(again, data, sizeof again), 0);
  }
}

// One world for the parameterized test: what is taken away before the backup, and the sections
// that must remain.
struct GroupCase {
  const char* name;
  std::vector<std::string> removed;  // beneath C:
  bool iis;
  std::vector<uint16_t> sections;
  size_t lastFiles;  // the last section's files
};

class SfpGroupsTest : public SfpTest, public ::testing::WithParamInterface<GroupCase> {};

// A group with nothing to save gets no section at all, not an empty one, and the backup still ends
// with 3085.
TEST_P(SfpGroupsTest, GroupsWithoutFilesAreLeftOut) {
  const GroupCase& c = GetParam();
  for (const std::string& path : c.removed) fs::remove_all(C(path));
  // Without the key FindSources reads no version, so the metabase files are left out although they
  // are still on the disk.
  if (!c.iis) DeleteKey("SOFTWARE\\Microsoft\\INetStp");
  uint32_t end = 0;
  const std::string bundle = BackupBundle(&end);
  EXPECT_EQ(end, 3085u);
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  const auto found = sysstate_world::Sections(records);
  std::vector<uint16_t> types;
  for (const auto& section : found) types.push_back(section.first);
  EXPECT_EQ(types, c.sections);
  EXPECT_EQ(sections, c.sections.size());
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back().second.size(), c.lastFiles);
}

// The last section normally has 7 paths: 2 metabase files and 5 from the key stores. Without the
// web server 5 remain. With the web server but no counters it is still 7. With neither key stores
// nor web server, section 849 goes and the 2 counter files of 833 come last.
INSTANTIATE_TEST_SUITE_P(
    Worlds, SfpGroupsTest,
    ::testing::Values(GroupCase{"no web server", {}, false, {785, 801, 817, 802, 833, 849}, 5},
                      GroupCase{"no catalog, cache or counters",
                                {"Windows/system32/CatRoot", "Windows/system32/dllcache",
                                 "Windows/system32/perfh009.dat", "Windows/system32/perfc009.bak"},
                                true,
                                {785, 817, 849},
                                7},
                      GroupCase{"no key stores or web server",
                                {"Windows/system32/microsoft", "Documents and Settings"},
                                false,
                                {785, 801, 817, 802, 833},
                                2}));

// The first CoCreateInstance fails as if the class were not registered. The backup must not fail
// with it, but read the live files in place of an export.
TEST_F(SfpTest, WithoutTheMetabaseObjectTheLiveMetabaseFilesAreRead) {
  W32SimFailCalls("CoCreateInstance", 1, static_cast<DWORD>(REGDB_E_CLASSNOTREG));
  uint32_t end = 0;
  const std::string bundle = BackupBundle(&end);
  EXPECT_EQ(end, 3085u);
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  const auto found = sysstate_world::Sections(records);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back().first, 849);
  ASSERT_GE(found.back().second.size(), 2u);
  // The paths are not sorted here: the metabase files come first in the section, in the order
  // FindSources lists them.
  EXPECT_EQ(found.back().second[0], std::string(kSystem32) + "inetsrv\\metabase.xml");
  EXPECT_EQ(found.back().second[1], std::string(kSystem32) + "inetsrv\\mbschema.xml");
  EXPECT_NE(bundle.find("<metabase/>"), std::string::npos);
  EXPECT_NE(bundle.find("<schema/>"), std::string::npos);
  EXPECT_TRUE(trace_.WaitFor("Failed to get Active Directory object"));
  // With no export run, the metaback directory is not even created; after a working export it
  // exists and is empty.
  EXPECT_FALSE(fs::exists(C("Windows/system32/inetsrv/metaback")));
}

// Runs inside the hooked call. The argument is the test's own string, which must live until the
// backup has ended.
void DeleteTcpip(void* path) {
  unlink(static_cast<std::string*>(path)->c_str());
}

// The count before the backup finds 3 protected files. One is deleted while the boot group is
// read, so the later group writes only 2, and the difference gives 3135.
TEST_F(SfpTest, AProtectedFileGoneBetweenCountAndWriteFailsTheGroupWith3135) {
  // The first read of a file's data is the boot group's, after the count.
  std::string tcpip = C("Windows/system32/drivers/tcpip.sys").string();
  W32SimActAtCall("BackupRead", 0, DeleteTcpip, &tcpip);
  uint32_t end = 0;
  const std::string bundle = BackupBundle(&end);
  EXPECT_EQ(end, 3135u);
  EXPECT_TRUE(
      trace_.WaitFor("Sfp: Missing sfp files, Counts: [Backup]:2 [Pre-BackupScan]:3 loc:2"));
  // The failed group is the last: its closing record carries the status.
  uint32_t sections = 0;
  std::vector<Record> records;
  // Even a failed backup leaves a bundle that can be walked to its end.
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  ASSERT_FALSE(records.empty());
  // Groups 802, 833 and 849 would follow 817, so the failure stops the backup at this group.
  EXPECT_EQ(records.back().type, 817);
  EXPECT_EQ(records.back().flags, bnd::kFlagEnd);
  // The closing record holds its group's status 24 bytes in.
  EXPECT_EQ(bytes::GetU32(reinterpret_cast<const uint8_t*>(bundle.data()) + records.back().at + 24),
            3135u);
}

// Boot files are not optional as the other groups' files are: FindSources lists all three names
// without looking for them, and one that is absent ends the backup with 16.
TEST_F(SfpTest, MissingBootFilesFailTheBackupWith16) {
  fs::remove(C("ntdetect.com"));
  uint32_t end = 0;
  BackupBundle(&end);
  EXPECT_EQ(end, 16u);
}

TEST_F(SfpTest, ARestorePutsBootFilesInPlaceAndTheRestBesideUntilTheNextStart) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(sfp::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const auto before = Files();
  sysstate_world::WriteHost(C("boot.ini"), "changed");
  sysstate_world::WriteHost(C("Windows/system32/kernel32.dll"), "changed");
  sysstate_world::WriteHost(C("Windows/system32/inetsrv/metabase.xml"), "changed");
  uint32_t restoreEnd = 0;
  ASSERT_EQ(Restore(sfp::kClass, buffers, &restoreEnd), SVC_OK);
  // Bit 0x4 is set when the restore has gone through; the refused restores further down must leave
  // it clear.
  EXPECT_EQ(restoreEnd & 0x4, 0x4u);
  EXPECT_EQ(sysstate_world::ReadHost(C("boot.ini")), before.at("boot.ini"));
  // The target keeps its changed text until the next start; the restored bytes wait in the
  // .SFP.TMP file beside it.
  EXPECT_EQ(sysstate_world::ReadHost(C("Windows/system32/kernel32.dll")), "changed");
  EXPECT_EQ(sysstate_world::ReadHost(C("Windows/system32/kernel32.dll.SFP.TMP")),
            before.at("Windows/system32/kernel32.dll"));
  EXPECT_EQ(sysstate_world::ReadHost(C("Windows/system32/inetsrv/metabase.xml.SFP.TMP")),
            "<metabase/>");
  // The session manager carries out pending renames over protected files only when this value is
  // 1, so without it the side files would never replace their targets.
  uint32_t allow = 0;
  EXPECT_TRUE(GetDword(kSessionManager, "AllowProtectedRenames", &allow));
  EXPECT_EQ(allow, 1u);
  bool moved = false;
  // The ">" right after the name makes this match the side file as the source of a move, not as
  // its target.
  for (const std::string& move : PendingMoves()) {
    moved = moved || move.find("kernel32.dll.SFP.TMP>") != std::string::npos;
  }
  EXPECT_TRUE(moved);
  Reboot();
  // After the start every file is as backed up, no side file left; ntdll.dll was a stub.
  auto after = Files();
  // Compares names as well as contents, so a leftover .SFP.TMP file would fail here too.
  EXPECT_EQ(after, before);
}

// Recovery mode differs in two ways: the object reports size 0, and files are written straight to
// their targets.
TEST_F(SfpTest, InRecoveryModeTheObjectIsEmptyAndTheRestoreWritesInPlace) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(sfp::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const auto before = Files();
  sysstate_world::WriteHost(C("Windows/system32/kernel32.dll"), "changed");
  sysstate_world::WriteHost(C("Windows/system32/perfh009.dat"), "changed");
  // The flags are kept so that the mode can be taken back; they belong to the global data, not to
  // this fixture.
  const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load();
  SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
  const std::vector<DTBOBJECT> objects = ScanContainer();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].dataSizeLow, 0u);
  uint32_t restoreEnd = 0;
  EXPECT_EQ(Restore(sfp::kClass, buffers, &restoreEnd), SVC_OK);
  SvcGetGlobalDataEx()->startFlags.store(flags);
  // There is no Reboot before this comparison, so the match shows that the targets themselves were
  // written.
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(PendingMoves().empty());
}

// In recovery mode targets are replaced at once, so a call failing midway could leave files of two
// states side by side. The outcome must be one whole set or the other.
TEST_F(SfpTest, ACallFailingAnywhereInARecoveryRestoreLeavesTheWholeSetOldOrNew) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(sfp::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const auto backedUp = Files();
  // A file of each group changed since the backup, boot files first and last.
  for (const char* file :
       {"boot.ini", "Windows/system32/kernel32.dll", "Windows/system32/perfh009.dat",
        "Windows/system32/inetsrv/metabase.xml", "ntldr"}) {
    // A name spelled differently from the key in Files() would change a file that the comparison
    // does not know.
    ASSERT_TRUE(backedUp.count(file) != 0) << file;
    sysstate_world::WriteHost(C(file), "changed");
  }
  ExpectRecoveryRestoreWholeOrNothing(sfp::kClass, buffers, backedUp,
                                      {"CreateFile", "FlushFileBuffers", "MoveFile", "DeleteFile"});
}

TEST_F(SfpTest, ARecordedPathOutsideItsSectionsPlacesIsRefusedAndNothingWritten) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(sfp::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const std::string bundle = BundleOf(buffers);
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  struct Case {
    const char* original;  // the recorded path replaced
    const char* replaced;
  };
  // The cases cover a wrong name, directory or drive, a path climbing with "..", a stream suffix,
  // and a name its group does not have. The path through dllcache starts within a valid tree but
  // resolves to C:\Windows\x.dll.
  const Case cases[] = {
      {"C:\\ntldr", "C:\\ntldr2"},
      {"C:\\ntldr", "C:\\Windows\\ntldr"},
      {"C:\\ntldr", "C:\\..\\ntldr"},
      {"C:\\ntldr", "D:\\ntldr"},
      {"C:\\Windows\\system32\\kernel32.dll", "C:\\Windows\\system32\\evil.dll"},
      {"C:\\Windows\\system32\\kernel32.dll", "C:\\Windows\\system32\\dllcache\\..\\..\\x.dll"},
      {"C:\\Windows\\system32\\kernel32.dll", "C:\\Windows\\system32\\kernel32.dll:stream"},
      {"C:\\Windows\\system32\\perfh009.dat", "C:\\Windows\\system32\\perfX009.exe"},
      {"C:\\Windows\\system32\\perfh009.dat", "C:\\Windows\\system32\\sub\\perfh009.dat"},
      {"C:\\Windows\\system32\\inetsrv\\metabase.xml", "C:\\Windows\\system32\\inetsrv\\other.xml"},
  };
  // Files changed since the backup stay as they are: a refused restore writes nothing at all,
  // in whichever section its refusal comes.
  sysstate_world::WriteHost(C("boot.ini"), "changed");
  sysstate_world::WriteHost(C("Windows/system32/kernel32.dll"), "changed");
  const auto before = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replaced);
    // Each case starts from the intact bundle, so only one path is wrong at a time.
    std::string damaged = bundle;
    bool patched = false;
    for (const Record& record : records) {
      if (record.path != c.original) continue;
      // The path field starts 80 bytes into the record and is 4096 bytes long. It is zeroed first
      // because a shorter path would keep the old tail: evil.dll written over kernel32.dll would
      // read as evil.dll.dll.
      std::memset(damaged.data() + record.at + 80, 0, 4096);
      std::memcpy(damaged.data() + record.at + 80, c.replaced, std::strlen(c.replaced));
      patched = true;
    }
    // Without this, a case whose original path is not in the bundle would restore an undamaged
    // bundle.
    ASSERT_TRUE(patched);
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(sfp::kClass, WithBundle(buffers, damaged), &restoreEnd), 3136u);
    EXPECT_EQ(restoreEnd & 0x4, 0u);
    EXPECT_EQ(Files(), before);
    uint32_t allow = 1;
    // The value may be absent or 0, but a refused restore must not leave renames of protected
    // files allowed.
    EXPECT_TRUE(!GetDword(kSessionManager, "AllowProtectedRenames", &allow) || allow == 0);
  }
}

TEST_F(SfpTest, EveryCutOfTheBundleIsRefusedWithNothingWritten) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(sfp::kClass, &end);
  ASSERT_EQ(end, 3085u);
  // These two files differ from the backup, so a restore that wrote anything to them would be
  // seen.
  sysstate_world::WriteHost(C("boot.ini"), "changed");
  sysstate_world::WriteHost(C("Windows/system32/kernel32.dll"), "changed");
  ExpectEveryCutRefused(sfp::kClass, buffers, 97);
}

TEST_F(SfpTest, ACutBundleIsRefused) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(sfp::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const std::string bundle = BundleOf(buffers);
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  // Inside the begin record, then inside each record's header or body.
  std::vector<size_t> cuts = {4, 7};
  // Even records are cut 1 byte in and odd ones 20 bytes in.
  for (size_t i = 0; i < records.size(); ++i) cuts.push_back(records[i].at + (i % 2 == 0 ? 1 : 20));
  // The smallest possible loss, the last byte alone, must be noticed too.
  cuts.push_back(bundle.size() - 1);
  for (size_t cut : cuts) {
    // A cut at or past the end would hand over the whole bundle, which restores successfully.
    if (cut >= bundle.size()) continue;
    SCOPED_TRACE(cut);
    uint32_t restoreEnd = 0;
    EXPECT_NE(Restore(sfp::kClass, WithBundle(buffers, bundle.substr(0, cut)), &restoreEnd),
              SVC_OK);
    EXPECT_EQ(restoreEnd & 0x4, 0u);
  }
}

}  // namespace
