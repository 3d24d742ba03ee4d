// The content indexing agent on a Windows 2000 server world with two indexing catalogs: its
// probe, the objects its scan lists, the catalog key taken from an object's path, the backup of
// a catalog made read-only for it and the restore of one stopped for it, the states each ends
// in, and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "cis_int.h"
#include "dtb/path.h"
#include "global_int.h"
#include "ods/classdrv.h"
#include "service_switch.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "sysstate_world.h"
#include "thread_int.h"
#include "utlwide.h"
#include "w32sim/file.h"
#include "w32sim/query.h"
#include "w32sim/service.h"
#include "w32sim/world.h"

namespace {

using sysstate_world::Record;
using sysstate_world::SysStateTest;
namespace fs = std::filesystem;

// The value stored as the catalog's Location is the parent folder. The files lie one level below
// it, in the catalog.wci folder that kWebDirectory names, and the recorded paths begin there.
constexpr char kWebLocation[] = "C:\\Inetpub\\catalog";
constexpr char kWebDirectory[] = "C:\\Inetpub\\catalog\\catalog.wci";

// The kernel's pauses, counted instead of slept: the state polls run on the kernel's clock.
std::atomic<uint32_t> gPauses{0};
// Pauses of another length are let through uncounted, so gPauses holds the state polls alone and
// can be compared with an exact number.
void CountPause(uint32_t milliseconds, void*) {
  if (milliseconds == cis::kPollMilliseconds) ++gPauses;
}

// The fixture runs the agent's module against a registry, a host file tree and a simulated
// indexing service that must agree with each other. Web is the catalog the tests back up, restore
// and damage; System stands beside it to show that work on one catalog leaves the other alone.
class CisTest : public SysStateTest {
 protected:
  // The base class opens whatever objectName_ holds. The part after the separator, here Web, has
  // to match a subkey of the catalogs key, and a test may set another name before its backup.
  CisTest() : SysStateTest(PrvCisModule(), "cis") {
    objectName_ = "Content Indexing Database - Web";
  }

  void SetUp() override {
    // The hook goes in before the base set-up starts the module, so that no pause after this point
    // really sleeps.
    PrvSetKernelSleep(CountPause, nullptr);
    gPauses = 0;
    SysStateTest::SetUp();
    // A fatal assertion in the base set-up returns from that function alone. Without this check
    // the files and catalogs would be added to a world that is half built.
    if (HasFatalFailure()) return;
    const fs::path web = C("Inetpub/catalog/catalog.wci");
    // The three Web files hold 3000, 14 and 5 bytes, and the one System file 6. The size test adds
    // up these same lengths, so a change here must be made there as well.
    sysstate_world::WriteHost(web / "00010002.ci", std::string(3000, 'i'));
    sysstate_world::WriteHost(web / "CiPT0000.000", "property table");
    sysstate_world::WriteHost(web / "sub" / "INDEX.000", "index");
    sysstate_world::WriteHost(C("System Volume Information/catalog.wci/00010001.ci"), "system");
    AddCatalog("Web", kWebLocation, CICAT_WRITABLE);
    AddCatalog("System", "C:\\System Volume Information", CICAT_WRITABLE);
  }

  void TearDown() override {
    SysStateTest::TearDown();
    // The hook is taken out after the base tear-down, so pauses made while the module stops are
    // still counted rather than slept.
    PrvSetKernelSleep(nullptr, nullptr);
  }

  // A catalog has to be entered twice: in the registry, where the scan finds its name and
  // Location, and in the simulated service, which answers for its state. Tests call this again for
  // Web to put it into a known state. A failed assertion ends this helper but not its caller.
  void AddCatalog(const std::string& name, const std::string& location, DWORD state) {
    SetString(std::string(cis::kCatalogsKey) + "\\" + name, "Location", location);
    ASSERT_EQ(W32SimAddCatalog(utl::Wide(name).c_str(), utl::Wide(location).c_str(), state),
              ERROR_SUCCESS);
  }

  // Sets how the service behaves for Web: how many reports pass before a new state shows, how many
  // reports say the state is unknown, and which results the requests get first. An empty answer
  // list is passed as a count of 0.
  void Script(DWORD polls, DWORD unknown, std::vector<HRESULT> answers = {}) {
    ASSERT_EQ(W32SimScriptCatalog(u"Web", polls, unknown, answers.data(),
                                  static_cast<DWORD>(answers.size())),
              ERROR_SUCCESS);
  }

  DWORD State() { return W32SimCatalogState(u"Web"); }

  // One scan of the container through one scan record, as the data stream keeps it.
  std::vector<DTBOBJECT> Scan() {
    std::vector<DTBOBJECT> objects;
    // One head serves the begin, next and end calls through the pointer in the second argument. It
    // carries the scan's position, so it must live until the end call.
    ODS_SCAN_HEAD head{};
    SVC_VARIANT arguments[8]{};
    arguments[0].type = SVC_VT_NUMBER;
    arguments[0].value.u32 = 1808;
    arguments[1].type = SVC_VT_POINTER;
    arguments[1].value.pointer = &head;
    uint32_t status = SvcCallDriverByHandle(instance_, IOCMD_ODS_SCAN_BEGIN, arguments);
    // The limit of 10 objects stops a scan that would not end. The status is then still SVC_OK,
    // and the check for SVC_NO_MORE below fails instead of the test hanging.
    while (status == SVC_OK && objects.size() < 10) {
      objects.push_back(head.current);
      status = SvcCallDriverByHandle(instance_, IOCMD_ODS_SCAN_NEXT, arguments);
    }
    EXPECT_EQ(status, SVC_NO_MORE);
    EXPECT_EQ(SvcCallDriverByHandle(instance_, IOCMD_ODS_SCAN_END, arguments), SVC_NO_MORE);
    return objects;
  }

  std::string WebFile(const std::string& name) {
    return sysstate_world::ReadHost(C("Inetpub/catalog/catalog.wci/" + name));
  }

  // The trace keeps lines from earlier steps, so callers take this count before an action and
  // compare it afterwards.
  size_t Lines(const char* text) { return trace_.Matching(text).size(); }
};

// The order matters as well as the names: a folder comes before what it holds, and the catalog's
// own folder comes first. The sub folder has an entry of its own, which makes five entries for
// three files.
std::vector<std::string> WebPaths() {
  const std::string at = std::string(kWebDirectory) + "\\";
  return {kWebDirectory, at + "00010002.ci", at + "CiPT0000.000", at + "sub",
          at + "sub\\INDEX.000"};
}

// The accepted range includes both of its ends: minor version 32 passes and 33 is refused, as are
// major versions 4 and 6.
TEST_F(CisTest, TheProbeAnswersOnVersion5Only) {
  const struct {
    uint32_t major, minor, status;
  } cases[] = {{4, 0, 59}, {5, 0, 0}, {5, 2, 0}, {5, 32, 0}, {5, 33, 59}, {6, 0, 59}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeOn(c.major, c.minor), c.status) << c.major << "." << c.minor;
  }
}

TEST_F(CisTest, EachCatalogWithALocationIsOneObjectWithItsTreesSize) {
  // This key has a value but no Location, so it must not become an object: the scan gives two
  // objects although there are three subkeys.
  SetString(std::string(cis::kCatalogsKey) + "\\Gone", "Other", "x");
  const std::vector<DTBOBJECT> objects = Scan();
  ASSERT_EQ(objects.size(), 2u);
  // Keyed by name, so the test does not depend on the order in which the registry lists the
  // catalogs.
  std::map<std::string, uint64_t> sizes;
  for (const DTBOBJECT& object : objects) {
    EXPECT_EQ(object.classId, cis::kClass);
    EXPECT_EQ(object.nameSpace, 5u);
    EXPECT_EQ(object.attributes, 32u);
    EXPECT_EQ(object.flags, 2u);
    sizes[object.name] = object.dataSizeLow;
  }
  // File lengths alone are summed, through subfolders too: 3000 + 14 + 5 = 3019 for Web. The
  // folder sub adds nothing of its own.
  EXPECT_EQ(sizes,
            (std::map<std::string, uint64_t>{{"Content Indexing Database - System", 6},
                                             {"Content Indexing Database - Web", 3000 + 14 + 5}}));
  // Another container lists nothing.
  EXPECT_TRUE(ScanContainer(1027).empty());
}

TEST_F(CisTest, AMachineWithoutTheCatalogsKeyListsNothing) {
  // Both catalogs go first and then the key that held them, so the scan meets a missing key and
  // not just an empty one.
  DeleteKey(std::string(cis::kCatalogsKey) + "\\Web");
  DeleteKey(std::string(cis::kCatalogsKey) + "\\System");
  DeleteKey(cis::kCatalogsKey);
  EXPECT_TRUE(Scan().empty());
}

// The last component decides: it must have the agent's class and a name with text after the first
// separator. A container before it is optional. Later separators belong to the key, as in Web -
// Two, while a backslash is refused because it would lead to another registry key.
TEST_F(CisTest, TheCatalogKeyIsOneRegistryNameAfterTheFirstSeparator) {
  const struct {
    std::vector<std::pair<uint32_t, const char*>> components;
    uint32_t status;
    const char* key;
  } cases[] = {
      {{{1808, "System State"}, {cis::kClass, "Content Indexing Database - Web"}}, 0, "Web"},
      {{{cis::kClass, "Content Indexing Database - Web - Two"}}, 0, "Web - Two"},
      {{{cis::kClass, "Content Indexing Database"}}, 3011, ""},
      {{{1808, "Content Indexing Database - Web"}}, 3011, ""},
      {{{cis::kClass, "Content Indexing Database - "}}, 3011, ""},
      {{{cis::kClass, "Content Indexing Database - ..\\..\\Services"}}, 3011, ""},
      {{{cis::kClass, "Content Indexing Database - Web"}, {0, "child"}}, 3011, ""},
  };
  for (const auto& c : cases) {
    _tagDTBPATH path{};
    for (const auto& [id, name] : c.components) {
      _tagDTBCOMP component{};
      component.classId = id;
      std::snprintf(component.name, sizeof component.name, "%s", name);
      ASSERT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
    }
    // The string starts out filled, so the refused cases also prove that a failure empties the
    // caller's key instead of leaving an old one in it.
    std::string key = "left";
    EXPECT_EQ(cis::CatalogKeyFromPath(path, &key), c.status) << c.components.back().second;
    EXPECT_EQ(key, c.key);
  }
}

TEST_F(CisTest, AnOpenForBackupSetsTheObjectsAttributeValues) {
  EXPECT_EQ(OpenedValues(cis::kClass), (std::vector<uint32_t>{0, 16, 29990}));
}

TEST_F(CisTest, TheWritableCatalogHoldsItsFilesAndTheBackupReadsThemReadOnly) {
  // Sharing for reading is not enough while the catalog is writable, because the service holds the
  // file. This shows that the backup below can read the data only after the change of state.
  const HANDLE held = CreateFileW(u"C:\\Inetpub\\catalog\\catalog.wci\\00010002.ci", GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  uint32_t end = 0;
  const std::string bundle = BundleOf(Backup(cis::kClass, &end));
  EXPECT_EQ(end, 3085u);
  sysstate_world::ExpectGoldenBundle(bundle, {{cis::kSection, WebPaths()}});
  EXPECT_NE(bundle.find(std::string(3000, 'i')), std::string::npos);
  EXPECT_NE(bundle.find("property table"), std::string::npos);
  // The backup must give the state back, and the System catalog must not have been left in another
  // state by it.
  EXPECT_EQ(State(), CICAT_WRITABLE);
  EXPECT_EQ(W32SimCatalogState(u"System"), CICAT_WRITABLE);
  EXPECT_TRUE(
      trace_.WaitFor("Cis: Opening 'Content Indexing Database - Web' with registry key Web."));
}

TEST_F(CisTest, EachStateTheCatalogIsFoundInIsPausedAndReturnedAsItNeeds) {
  const struct {
    const char* what;
    DWORD state;
    // How many reports still give the old state before the new one shows. The 1000 of one case
    // outlasts the agent's patience, which ends after 60 pauses with 3126.
    DWORD polls;
    DWORD unknown;
    // Results given to the requests in turn. A time-out and the broken pipe, 0x8007006D, cost one
    // pause and the backup still succeeds; the invalid argument, 0x80070057, ends it with 3022 and
    // no pause.
    std::vector<HRESULT> answers;
    bool serviceRuns;
    uint32_t end;
    // In each row this equals the state the catalog started in: one found stopped or read-only is
    // not made writable by the backup.
    DWORD after;
    bool readOnlyAsked;  // a request of state 2 was made
    uint32_t pauses;
  } cases[] = {
      {"writable at once", CICAT_WRITABLE, 0, 0, {}, true, 3085, CICAT_WRITABLE, true, 0},
      {"writable after three reports",
       CICAT_WRITABLE,
       3,
       0,
       {},
       true,
       3085,
       CICAT_WRITABLE,
       true,
       4},
      {"not known at first", CICAT_NO_QUERY, 0, 2, {}, true, 3085, CICAT_NO_QUERY, true, 2},
      {"already stopped", CICAT_STOPPED, 0, 0, {}, true, 3085, CICAT_STOPPED, false, 0},
      {"already read-only", CICAT_READONLY, 0, 0, {}, true, 3085, CICAT_READONLY, false, 0},
      {"service down", CICAT_WRITABLE, 0, 0, {}, false, 3085, CICAT_WRITABLE, false, 0},
      {"a time-out recovered",
       CICAT_WRITABLE,
       0,
       0,
       {CI_E_TIMEOUT},
       true,
       3085,
       CICAT_WRITABLE,
       true,
       1},
      {"a broken pipe recovered",
       CICAT_WRITABLE,
       0,
       0,
       {static_cast<HRESULT>(0x8007006D)},
       true,
       3085,
       CICAT_WRITABLE,
       true,
       1},
      {"never read-only", CICAT_WRITABLE, 1000, 0, {}, true, 3126, CICAT_WRITABLE, true, 60},
      {"an invalid argument",
       CICAT_WRITABLE,
       0,
       0,
       {static_cast<HRESULT>(0x80070057)},
       true,
       3022,
       CICAT_WRITABLE,
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Adding the catalog again gives each case its own starting state, whatever the case before
    // left behind.
    AddCatalog("Web", kWebLocation, c.state);
    Script(c.polls, c.unknown, c.answers);
    if (!c.serviceRuns) SetServiceRunning(u"cisvc", false);
    // Earlier cases have already traced requests for state 2, so it is the growth of this count
    // that tells whether this case made one.
    const size_t asked = Lines("state new:00000002 old:");
    gPauses = 0;
    uint32_t end = 0;
    Backup(cis::kClass, &end);
    EXPECT_EQ(end, c.end);
    // With 1000 reports outstanding the state is still on its way when the backup gives up, so it
    // is not compared in that case.
    if (c.polls < 1000) {
      EXPECT_EQ(State(), c.after);
    }
    EXPECT_EQ(Lines("state new:00000002 old:") > asked, c.readOnlyAsked);
    EXPECT_EQ(gPauses.load(), c.pauses);
    // A service that is not running is taken as a stopped catalog: no request is made and the
    // files are backed up as they are. It has to run again before the next case.
    if (!c.serviceRuns) {
      EXPECT_TRUE(trace_.WaitFor("Cis: SetCiState gets service not running"));
      EXPECT_TRUE(trace_.WaitFor("state new:CICAT_READONLY old:CICAT_STOPPED"));
      SetServiceRunning(u"cisvc", true);
    }
  }
}

TEST_F(CisTest, ACatalogTheServiceDoesNotKnowFailsWith3125) {
  ASSERT_EQ(W32SimAddCatalog(u"Other", u"C:\\Other", CICAT_WRITABLE), ERROR_SUCCESS);
  // The Location is that of Web, whose files exist. The failure therefore comes from the service
  // not knowing the name and not from an empty or absent folder.
  SetString(std::string(cis::kCatalogsKey) + "\\Lost", "Location", kWebLocation);
  objectName_ = "Content Indexing Database - Lost";
  uint32_t end = 0;
  const std::string bundle = BundleOf(Backup(cis::kClass, &end));
  EXPECT_EQ(end, 3125u);
  EXPECT_TRUE(trace_.WaitFor("Cis: Pause catalog failed ccode:3125"));
  // The bundle still ends: its count record, the section and its closing record.
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  EXPECT_EQ(sections, 1u);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back().flags, bnd::kFlagEnd);
}

// The simulator calls this in the middle of the backup. The pointer is to the test's own path
// object, which must outlive that call.
void AddCatalogFile(void* path) {
  sysstate_world::WriteHost(*static_cast<fs::path*>(path), "late");
}

TEST_F(CisTest, AFileAddedBetweenCountAndBundleEndsTheBackupWith3135AfterAllItsData) {
  const uint64_t before = W32SimCallCount("FindFirstFileW");
  uint64_t bytes = 0;
  uint32_t count = 0;
  // One counting pass is run alone to learn how many FindFirstFileW calls it makes. The backup
  // counts in the same way first, so that number places the new file where counting gives way to
  // bundling, and it follows the tree if the fixture's files change.
  ASSERT_EQ(cis::CatalogSize("Web", &bytes, &count), SVC_OK);
  const uint64_t perCount = W32SimCallCount("FindFirstFileW") - before;
  ASSERT_GT(perCount, 0u);
  fs::path late = C("Inetpub/catalog/catalog.wci/late.ci");
  W32SimActAtCall("FindFirstFileW", perCount, AddCatalogFile, &late);
  uint32_t end = 0;
  const std::string bundle = BundleOf(Backup(cis::kClass, &end));
  EXPECT_EQ(end, 3135u);
  // The late file and the counted ones are all in the bundle; the mismatch shows in the end status
  // alone, and the catalog is still returned to writable.
  EXPECT_NE(bundle.find("late"), std::string::npos);
  EXPECT_NE(bundle.find(std::string(3000, 'i')), std::string::npos);
  EXPECT_EQ(State(), CICAT_WRITABLE);
}

TEST_F(CisTest, ARestoreStopsTheCatalogWritesItsTreeAndStartsItAgain) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(cis::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const std::string saved = WebFile("00010002.ci");
  // One file is altered and another removed, so the restore has to replace as well as create. Both
  // changes go straight to the host tree, past the service that holds the files.
  sysstate_world::WriteHost(C("Inetpub/catalog/catalog.wci/00010002.ci"), "changed");
  fs::remove(C("Inetpub/catalog/catalog.wci/CiPT0000.000"));
  Script(2, 0);
  const size_t stopped = Lines("state new:00000001 old:");
  uint32_t restoreEnd = 0;
  ASSERT_EQ(Restore(cis::kClass, buffers, &restoreEnd), SVC_OK);
  // This bit is set after a restore that succeeded and clear after one that was refused, as the
  // next test checks.
  EXPECT_EQ(restoreEnd & 0x4, 0x4u);
  EXPECT_EQ(WebFile("00010002.ci"), saved);
  EXPECT_EQ(WebFile("CiPT0000.000"), "property table");
  EXPECT_EQ(WebFile("sub/INDEX.000"), "index");
  EXPECT_GT(Lines("state new:00000001 old:"), stopped);
  EXPECT_EQ(State(), CICAT_WRITABLE);
}

TEST_F(CisTest, ARestoreWhoseCatalogDoesNotStopWritesNothing) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(cis::kClass, &end);
  ASSERT_EQ(end, 3085u);
  // The file must differ from the bundle's copy. Otherwise a restore that wrongly wrote it would
  // leave the same tree and go unnoticed.
  sysstate_world::WriteHost(C("Inetpub/catalog/catalog.wci/00010002.ci"), "changed");
  const struct {
    const char* what;
    std::vector<HRESULT> answers;
    DWORD polls;
    uint32_t status;
  } cases[] = {
      {"not found", {CI_E_NOT_FOUND}, 0, 3125},
      {"never stopped", {}, 1000, 3126},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddCatalog("Web", kWebLocation, CICAT_WRITABLE);
    Script(c.polls, 0, c.answers);
    const auto before = Files();
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(cis::kClass, buffers, &restoreEnd), c.status);
    EXPECT_EQ(restoreEnd & 0x4, 0u);
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(CisTest, ARecordedPathOutsideTheCatalogsTreeIsRefusedWithNothingWritten) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(cis::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const std::string bundle = BundleOf(buffers);
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(sysstate_world::WalkBundle(bundle, &sections, &records));
  sysstate_world::WriteHost(C("Inetpub/catalog/catalog.wci/00010002.ci"), "changed");
  // Each path fails in its own way: beside the folder, out of it through a parent step, in a
  // system folder, on another drive, and in catalog.wcix, which shares the folder's leading text
  // but is not inside it. The last needs a comparison that ends at a separator.
  const char* const replacements[] = {
      "C:\\Inetpub\\catalog\\other.ci", "C:\\Inetpub\\catalog\\catalog.wci\\..\\other.ci",
      "C:\\Windows\\system32\\config\\SYSTEM", "D:\\Inetpub\\catalog\\catalog.wci\\x.ci",
      "C:\\Inetpub\\catalog\\catalog.wcix\\x.ci"};
  const auto before = Files();
  for (const char* replaced : replacements) {
    SCOPED_TRACE(replaced);
    std::string damaged = bundle;
    // The last file record: the ones before it were written and must not stay.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->type != bnd::kTypeFile) continue;
      // The recorded path starts 80 bytes into the record. The whole 4096 bytes are cleared first,
      // so that nothing of a longer old path follows the new one and a zero ends it.
      std::memset(damaged.data() + it->at + 80, 0, 4096);
      std::memcpy(damaged.data() + it->at + 80, replaced, std::strlen(replaced));
      break;
    }
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(cis::kClass, WithBundle(buffers, damaged), &restoreEnd), 3136u);
    EXPECT_EQ(Files(), before);
    // A refused restore must also start the catalog again, or it would stay stopped.
    EXPECT_EQ(State(), CICAT_WRITABLE);
  }
}

TEST_F(CisTest, AFileRecordedWhereAFolderLivesIsRefusedAndTheFolderKept) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(cis::kClass, &end);
  ASSERT_EQ(end, 3085u);
  std::string bundle = BundleOf(buffers);
  const std::string file = std::string(kWebDirectory) + "\\00010002.ci";
  const std::string folder = std::string(kWebDirectory) + "\\sub";
  // The terminating zero is part of the search, so a longer path that merely begins with this one
  // does not match.
  const size_t at = bundle.find(file + '\0');
  ASSERT_NE(at, std::string::npos);
  // The folder's path is shorter than the file's, so clearing the old length leaves zeros after
  // the new name. Only the name changes; the record still describes a file.
  std::memset(bundle.data() + at, 0, file.size());
  std::memcpy(bundle.data() + at, folder.data(), folder.size());
  const auto before = Files();
  uint32_t restoreEnd = 0;
  EXPECT_EQ(Restore(cis::kClass, WithBundle(buffers, bundle), &restoreEnd), 3136u);
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(fs::is_directory(C("Inetpub/catalog/catalog.wci/sub")));
  // The folder must not have been moved aside under the restore's working name either.
  EXPECT_FALSE(fs::exists(C("Inetpub/catalog/catalog.wci/sub.CIS.OLD")));
  EXPECT_TRUE(trace_.WaitFor("Cis: A file is recorded where a folder lives"));
}

TEST_F(CisTest, ARecordedNameOfTheRestoresOwnWorkingKindIsRefused) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(cis::kClass, &end);
  ASSERT_EQ(end, 3085u);
  const std::string original = BundleOf(buffers);
  // The first file's name as another's staged or set-aside name: it would overwrite that one.
  const std::string file = std::string(kWebDirectory) + "\\CiPT0000.000";
  // The second name is in lower case, so the refusal must not depend on the case of the ending.
  for (const char* name : {"\\00010002.ci.CIS.NEW", "\\00010002.ci.cis.old"}) {
    SCOPED_TRACE(name);
    std::string bundle = original;
    const size_t at = bundle.find(file + '\0');
    ASSERT_NE(at, std::string::npos);
    const std::string renamed = std::string(kWebDirectory) + name;
    // The new name is 7 characters longer than the old one, so one byte more than its own length
    // is cleared to end it with a zero.
    std::memset(bundle.data() + at, 0, renamed.size() + 1);
    std::memcpy(bundle.data() + at, renamed.data(), renamed.size());
    sysstate_world::WriteHost(C("Inetpub/catalog/catalog.wci/00010002.ci"), "changed");
    const auto before = Files();
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(cis::kClass, WithBundle(buffers, bundle), &restoreEnd), 3136u);
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(CisTest, EveryCutOfTheBundleIsRefusedWithNothingWritten) {
  uint32_t end = 0;
  const std::vector<obj_fixture::Buffer> buffers = Backup(cis::kClass, &end);
  ASSERT_EQ(end, 3085u);
  // With this file changed, a cut bundle that was restored in part would show in the tree.
  sysstate_world::WriteHost(C("Inetpub/catalog/catalog.wci/00010002.ci"), "changed");
  ExpectEveryCutRefused(cis::kClass, buffers, 97);
  EXPECT_EQ(State(), CICAT_WRITABLE);
}

}  // namespace
