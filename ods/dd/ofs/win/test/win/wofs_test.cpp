// The Windows file-system agent in the data stream's process over a stand-in world: its start
// registers its classes and a fresh configuration page, the page is read and written whole and
// a bad write changes nothing, the machine lists the file-system root, the root lists the
// volumes that the drive types and the page enable, a directory lists its entries (names
// through their catalog form, case pairs apart, a name or path beyond its bound and entries
// that are no file left out), and the begin of a backup waits for a filter reload without
// outlasting a cancel by more than one step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "fault_points.h"
#include "obj_fixture.h"
#include "odsx_int.h"
#include "odsxtask_int.h"
#include "sup/bytes.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "w32sim/disk.h"
#include "w32sim/world.h"
#include "wofs_fixture.h"
#include "wofs_int.h"
#include "wofs_objects.h"

namespace {

using namespace wofs_fixture;

constexpr auto kTestWait = std::chrono::seconds(30);

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

TEST_F(WofsTest, AStartRegistersEveryClassAndAFreshPage) {
  for (uint32_t classId = 1536; classId <= 1543; ++classId) {
    EXPECT_EQ(OdsClsGetClassDriverHandle(classId), ofs_) << classId;
  }
  EXPECT_EQ(OdsClsGetClassDriverHandle(1535), 0u);
  EXPECT_EQ(OdsClsGetClassDriverHandle(1544), 0u);
  std::vector<uint8_t> fresh(wofs::kPageBytes, 0);
  bytes::PutU32(fresh.data() + wofs::kPageEnumerateOnce, 1);
  EXPECT_EQ(ReadPage(), fresh);
  // A stop gives the classes back.
  ASSERT_EQ(SvcStopAndReleaseInstance(ofs_), SVC_OK);
  ofs_ = 0;
  for (uint32_t classId = 1536; classId <= 1543; ++classId) {
    EXPECT_EQ(OdsClsGetClassDriverHandle(classId), 0u) << classId;
  }
}

// The catalog hands the page over in the node's configuration request, whose second variant
// counts the one property record it carries instead of naming the page: the page is read and
// written as by its id.
TEST_F(WofsTest, TheCatalogsRequestReadsAndWritesThePage) {
  std::vector<uint8_t> page(wofs::kPageBytes, 0);
  std::strcpy(reinterpret_cast<char*>(page.data()), "Fg");
  for (uint32_t offset = 64; offset < 92; offset += 4) bytes::PutU32(page.data() + offset, 1);
  std::vector<uint8_t> written = page;
  ASSERT_EQ(Configure(wofs::kPageWrite, wofs::kPageRequestRecords, 92, written.data()), SVC_OK);
  EXPECT_EQ(ReadPage(), page);
  std::vector<uint8_t> read(wofs::kPageBytes, 0xEE);
  ASSERT_EQ(Configure(wofs::kPageRead, wofs::kPageRequestRecords, 92, read.data()), SVC_OK);
  EXPECT_EQ(read, page);
}

TEST_F(WofsTest, ThePageIsReadAndWrittenWholeAndABadRequestChangesNothing) {
  std::vector<uint8_t> good(wofs::kPageBytes, 0);
  std::strcpy(reinterpret_cast<char*>(good.data()), "Dz");
  std::strcpy(reinterpret_cast<char*>(good.data() + 32), "C");
  for (uint32_t offset = 64; offset < 92; offset += 4) bytes::PutU32(good.data() + offset, offset);
  ASSERT_EQ(Configure(wofs::kPageWrite, wofs::kPageId, 92, good.data()), SVC_OK);
  ASSERT_EQ(ReadPage(), good);

  auto withField = [&](uint32_t offset, const std::string& bytes) {
    std::vector<uint8_t> page = good;
    std::memcpy(page.data() + offset, bytes.data(), bytes.size());
    return page;
  };
  struct Case {
    const char* what;
    uint32_t operation;
    uint32_t pageId;
    uint32_t bytes;
    std::vector<uint8_t> record;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"another page", wofs::kPageWrite, 0x80F4501, 92, std::vector<uint8_t>(92, 0), 36},
      {"another page read", wofs::kPageRead, 0x80F0502, 92, std::vector<uint8_t>(92, 0xEE), 36},
      {"a page id of 0", wofs::kPageWrite, 0, 92, std::vector<uint8_t>(92, 0), 36},
      {"a count of two records", wofs::kPageWrite, 2, 92, std::vector<uint8_t>(92, 0), 36},
      {"another operation", 3, wofs::kPageId, 92, std::vector<uint8_t>(92, 0), 3},
      {"operation 0", 0, wofs::kPageId, 92, std::vector<uint8_t>(92, 0), 3},
      {"a write of 91 bytes", wofs::kPageWrite, wofs::kPageId, 91, std::vector<uint8_t>(92, 0),
       3022},
      {"a read into 91 bytes", wofs::kPageRead, wofs::kPageId, 91, std::vector<uint8_t>(92, 0xEE),
       3022},
      {"enabled letters without their end", wofs::kPageWrite, wofs::kPageId, 92,
       withField(0, std::string(32, 'A')), 3022},
      {"disabled letters without their end", wofs::kPageWrite, wofs::kPageId, 92,
       withField(32, std::string(32, 'b')), 3022},
      {"a letter field with a colon", wofs::kPageWrite, wofs::kPageId, 92,
       withField(0, std::string("C:\0", 3)), 3022},
      {"a letter field with a digit", wofs::kPageWrite, wofs::kPageId, 92,
       withField(32, std::string("E1\0", 3)), 3022},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> before = c.record;
    EXPECT_EQ(Configure(c.operation, c.pageId, c.bytes, c.record.data()), c.status);
    EXPECT_EQ(c.record, before);  // nothing copied out
    EXPECT_EQ(ReadPage(), good);  // nor in
  }
  // 31 letters and their terminator fill a field.
  const std::vector<uint8_t> full = withField(0, std::string(31, 'q') + '\0');
  std::vector<uint8_t> written = full;
  ASSERT_EQ(Configure(wofs::kPageWrite, wofs::kPageId, 92, written.data()), SVC_OK);
  EXPECT_EQ(ReadPage(), full);
}

TEST_F(WofsTest, TheMachineListsTheFileSystemRootAndLeafClassesNoChildren) {
  uint32_t end = 0;
  const std::vector<Listed> machine = Scan(PathOf({}), &end);
  EXPECT_EQ(end, ODS_STATUS_END_OF_SCAN);
  ASSERT_EQ(machine.size(), 1u);
  EXPECT_EQ(machine[0].record.classId, 1536u);
  EXPECT_EQ(machine[0].record.flags, 0x20u);
  EXPECT_EQ(machine[0].record.nameSpace, 5u);
  EXPECT_EQ(machine[0].name, "File System");  // the support catalog's message 0x2803AE

  ODS_SCAN_HEAD head{};
  struct Case {
    uint32_t container;
    uint32_t status;
  };
  for (Case c : {Case{1539, 2}, Case{1541, 2}, Case{1542, 2}, Case{1543, 2}, Case{1535, 3000},
                 Case{1544, 3000}, Case{128, 3000}}) {
    SCOPED_TRACE(c.container);
    for (uint32_t command : {IOCMD_ODS_SCAN_BEGIN, IOCMD_ODS_SCAN_NEXT, IOCMD_ODS_SCAN_END}) {
      EXPECT_EQ(Call(command, {Number(c.container), Pointer(&head)}), c.status);
    }
  }
}

TEST_F(WofsTest, TheRootListsTheVolumesTheirDriveTypesAndThePageEnable) {
  // S: is C:'s folder again, substituted for it.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"S:", u"\\??\\C:\\"));
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> words;
    const char* enabled;
    const char* disabled;
    const char* failing;  // a call of the stand-in's that fails once
    std::vector<std::string> volumes;
  };
  const std::vector<Case> cases = {
      {"fixed drives alone by default", {}, "", "", nullptr, {"C:"}},
      {"CD drives", {{wofs::kPageCdrom, 1}}, "", "", nullptr, {"C:", "D:"}},
      {"network drives", {{wofs::kPageNetwork, 1}}, "", "", nullptr, {"C:", "N:"}},
      {"removable drives but floppies", {{wofs::kPageRemovable, 1}}, "", "", nullptr, {"C:", "E:"}},
      {"floppies alone", {{wofs::kPageFloppy, 1}}, "", "", nullptr, {"A:", "C:"}},
      {"every kind",
       {{wofs::kPageCdrom, 1},
        {wofs::kPageNetwork, 1},
        {wofs::kPageRemovable, 1},
        {wofs::kPageFloppy, 1}},
       "",
       "",
       nullptr,
       {"A:", "C:", "D:", "E:", "N:"}},
      {"letters enabled by name", {}, "dNs", "", nullptr, {"C:", "D:", "N:", "S:"}},
      {"a letter disabled by name", {{wofs::kPageCdrom, 1}}, "", "Cd", nullptr, {}},
      {"a letter in both lists", {}, "C", "C", nullptr, {"C:"}},
      {"a letter of no drive", {}, "Q", "", nullptr, {"C:"}},
      {"a fixed volume whose facts cannot be read", {}, "", "", "GetVolumeInformationW", {}},
      {"a volume whose root cannot be read", {}, "", "", "GetFileInformationByHandle", {"C:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetFlags(c.words, c.enabled, c.disabled);
    if (c.failing != nullptr) W32SimFailCalls(c.failing, 1, ERROR_NOT_READY);
    uint32_t end = 0;
    const std::vector<Listed> volumes = Scan(PathOf({{1536, "File Systems"}}), &end);
    EXPECT_EQ(end, ODS_STATUS_END_OF_SCAN);
    EXPECT_EQ(Names(volumes), c.volumes);
    for (const Listed& volume : volumes) {
      EXPECT_EQ(volume.record.classId, 1537u);
      EXPECT_EQ(volume.record.flags, 0x20u);
      EXPECT_EQ(volume.record.otherInfo[(212 - 180) / 4], 46u);
      EXPECT_EQ(volume.record.nameSpace, 1u);
      // The root's attributes, where it could be read.
      const bool rootRead = c.failing == nullptr;
      EXPECT_EQ(volume.record.attributes & 0x10, rootRead ? 0x10u : 0u) << volume.name;
    }
    if (c.failing != nullptr) W32SimFailCalls(c.failing, 0, 0);
  }
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"S:", nullptr));
}

TEST_F(WofsTest, ADirectoryListsItsEntriesAndLeavesOutWhatItCannotHold) {
  const fs::path folder = Folder("c", "src");
  std::ofstream(folder / "a") << "lower";
  std::ofstream(folder / "A") << "upper case";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "back\\slash:colon") << "x";
  std::ofstream(folder / std::string("raw\xFF\xFE", 5)) << "x";
  // 255 bytes that are no UTF-8: 255 wide units, three catalog bytes each.
  std::ofstream(folder / std::string(255, '\xFF')) << "too long a name";
  ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);

  uint32_t end = 0;
  const std::vector<Listed> listed =
      Scan(PathOf({{1536, "File Systems"}, {1537, "C:"}, {1538, "src"}}), &end);
  EXPECT_EQ(end, ODS_STATUS_END_OF_SCAN);
  EXPECT_EQ(Names(listed), (std::vector<std::string>{"A", "a",
                                                     "back\xEF\x81\x9C"
                                                     "slash\xEF\x80\xBA"
                                                     "colon",
                                                     "raw\xED\xB3\xBF\xED\xB3\xBE", "sub"}));
  for (const Listed& entry : listed) {
    SCOPED_TRACE(entry.name);
    // Every directory of a volume of this world tells it is case-sensitive.
    EXPECT_EQ(entry.record.nameSpace, 3u);
    const bool directory = entry.name == "sub";
    EXPECT_EQ(entry.record.classId, directory ? 1538u : 1539u);
    EXPECT_EQ(entry.record.flags, directory ? 0x20u : 0u);
    if (entry.name == "A") {
      EXPECT_EQ(entry.record.dataSizeLow, 10u);
    }
  }

  // A job's walk names each entry it leaves out in the job's log, with the full name; a browse,
  // which has no job, names none.
  StartJob();
  EXPECT_EQ(Names(Scan(PathOf({{1536, "File Systems"}, {1537, "C:"}, {1538, "src"}}), &end)),
            Names(listed));
  std::vector<std::string> lines = JobLog::Take();
  std::sort(lines.begin(), lines.end());
  std::string tooLong;
  for (int i = 0; i < 255; ++i) tooLong += "\xED\xB3\xBF";
  EXPECT_EQ(lines, (std::vector<std::string>{"3027 host/File Systems/C:/src/pipe",
                                             "3266 host/File Systems/C:/src/" + tooLong}));
  const SVC_HANDLE job = job_;
  job_ = 0;
  EXPECT_EQ(Names(Scan(PathOf({{1536, "File Systems"}, {1537, "C:"}, {1538, "src"}}), &end)),
            Names(listed));
  job_ = job;
  EXPECT_EQ(JobLog::Take(), std::vector<std::string>{});

  // A directory of "." and ".." alone.
  Folder("c", "empty");
  const std::vector<Listed> none =
      Scan(PathOf({{1536, "File Systems"}, {1537, "C:"}, {1538, "empty"}}), &end);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(end, ODS_STATUS_END_OF_SCAN);
}

// An instance of the data stream's kind that records the filter commands broadcast to it.
struct FilterLog : LineRecord<FilterLog> {
  static uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
    switch (command) {
      case IOCMD_START:
        return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      case IOCMD_STOP:
        return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
      case IOCMD_ODS_ADD_FILTER:
      case IOCMD_ODS_REMOVE_FILTER: {
        std::lock_guard<std::mutex> hold(Mutex());
        Lines().push_back(std::string(command == IOCMD_ODS_ADD_FILTER ? "add " : "remove ") +
                          std::to_string(static_cast<int32_t>(arguments[0].value.u32)) + " " +
                          arguments[1].value.text + " " +
                          std::to_string(arguments[2].value.handle));
        return SVC_OK;
      }
      default:
        return SVC_NOT_HANDLED;
    }
  }
};

TEST_F(WofsTest, AReloadTakesBackTheInstancesFiltersAndAnnouncesTheRegistrysList) {
  SVC_HANDLE recorder = 0;
  constexpr uint32_t kDataStreamKind = 0x500;
  ASSERT_EQ(
      SvcAllocateVirtualInstance(0, "filters", kDataStreamKind, 0, FilterLog::Entry, &recorder),
      SVC_OK);
  ASSERT_EQ(SvcStartInstance(recorder, 0), SVC_OK);
  FilterLog::Lines().clear();
  EXPECT_EQ(Call(wofs::kIoReloadFilters, {}), SVC_OK);
  const std::string self = std::to_string(ofs_);
  {
    std::lock_guard<std::mutex> hold(FilterLog::Mutex());
    EXPECT_EQ(FilterLog::Lines(),
              (std::vector<std::string>{"remove -1  " + self, "add 6 C:\\temp\\* " + self,
                                        "add 1 D:\\x.dat " + self}));
  }
  EXPECT_EQ(SvcStopAndReleaseInstance(recorder), SVC_OK);
}

// A path-mapping driver (class 128) that sends every volume to its `to` path, or refuses it
// with `refusal`; and a shadow-copy manager (class 1814) that backs up itself the entries whose
// names end with "skipme". Each records what it was asked, the mapping also the task it was
// asked for (none for a browse).
struct Managers {
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::string& To() {
    static std::string to;
    return to;
  }
  static uint32_t& Refusal() {
    static uint32_t refusal = 0;
    return refusal;
  }
  static std::vector<std::string>& Asked() {
    static std::vector<std::string> asked;
    return asked;
  }
  static uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
    std::lock_guard<std::mutex> hold(Mutex());
    switch (command) {
      case IOCMD_START:
        return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      case IOCMD_STOP:
        return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
      case wofs::kIoMapVolumePath: {
        auto* task = static_cast<_tagODSTSK*>(arguments[0].value.pointer);
        Asked().push_back("map " + std::to_string(arguments[1].value.u32) + " " +
                          arguments[2].value.text +
                          (task != nullptr ? " task " + std::to_string(task->handle) : ""));
        if (Refusal() != 0) return Refusal();
        char* out = const_cast<char*>(arguments[4].value.text);
        std::snprintf(out, arguments[3].value.u32, "%s", To().c_str());
        return SVC_OK;
      }
      case wofs::kIoIsHandled: {
        const std::string resolved = arguments[1].value.text;
        auto* task = static_cast<_tagODSTSK*>(arguments[0].value.pointer);
        Asked().push_back("handled " + resolved + " " + arguments[2].value.text +
                          (task != nullptr ? " task " + std::to_string(task->handle) : ""));
        const bool skip = resolved.size() >= 6 && resolved.substr(resolved.size() - 6) == "skipme";
        // As the manager answers: the yes/no written in place of the agent's "no".
        if (arguments[wofs::kIsHandledAnswerAt].type != wofs::kVariantYesNo ||
            arguments[wofs::kIsHandledAnswerAt].value.u32 != 0) {
          Asked().push_back("answer slot not a yes/no of 0");
        }
        arguments[wofs::kIsHandledAnswerAt].type = wofs::kVariantYesNo;
        arguments[wofs::kIsHandledAnswerAt].value.u32 = skip ? 1 : 0;
        return SVC_OK;
      }
      default:
        return SVC_NOT_HANDLED;
    }
  }
};

class WofsManagersTest : public WofsObjectTest {
 protected:
  void SetUp() override {
    WofsObjectTest::SetUp();
    if (HasFatalFailure()) return;
    Managers::Asked().clear();
    Managers::Refusal() = 0;
    Managers::To() = "\\\\?\\E:\\";
    for (uint32_t classId :
         {uint32_t{wofs::kClassPathMapping}, uint32_t{wofs::kClassShadowManager}}) {
      SVC_HANDLE instance = 0;
      ASSERT_EQ(SvcAllocateVirtualInstance(0, classId == 128 ? "mapping" : "manager",
                                           ODS_AGENT_INSTANCE_TYPE, 0, Managers::Entry, &instance),
                SVC_OK);
      ASSERT_EQ(SvcStartInstance(instance, 0), SVC_OK);
      ASSERT_EQ(OdsClsRegisterClass(&instance, classId), SVC_OK);
      managers_.push_back(instance);
    }
    // C:'s "src" as the live tree, E:'s as the copy the mapping sends the walk to.
    std::ofstream(Folder("c", "src") / "live") << "x";
    const fs::path copy = Folder("e", "src");
    std::ofstream(copy / "copied") << "x";
    std::ofstream(copy / "skipme") << "x";
    fs::create_directories(copy / "dirskipme");
  }
  void TearDown() override {
    for (SVC_HANDLE instance : managers_) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance));
    WofsObjectTest::TearDown();
  }
  std::vector<Listed> ScanSource(uint32_t* end) {
    return Scan(PathOf({{1536, "File Systems"}, {1537, "C:"}, {1538, "src"}}), end);
  }
  std::vector<SVC_HANDLE> managers_;
};

TEST_F(WofsManagersTest, TheWalkReadsWhereThePathMappingSendsItAndLeavesOutWhatTheManagerTakes) {
  uint32_t end = 0;
  EXPECT_EQ(Names(ScanSource(&end)), std::vector<std::string>{"copied"});
  EXPECT_EQ(end, ODS_STATUS_END_OF_SCAN);
  std::vector<std::string> asked = Managers::Asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked,
            (std::vector<std::string>{"handled \\\\?\\C:\\src\\copied \\\\?\\E:\\src\\copied",
                                      "handled \\\\?\\C:\\src\\dirskipme \\\\?\\E:\\src\\dirskipme",
                                      "handled \\\\?\\C:\\src\\skipme \\\\?\\E:\\src\\skipme",
                                      "map 1 \\\\?\\C:\\"}));

  // An entry of the volume's root is asked by paths of one separator.
  Managers::Asked().clear();
  EXPECT_EQ(Names(Scan(PathOf({{1536, "File Systems"}, {1537, "C:"}}), &end)),
            std::vector<std::string>{"src"});
  EXPECT_EQ(Managers::Asked(), (std::vector<std::string>{"map 1 \\\\?\\C:\\",
                                                         "handled \\\\?\\C:\\src \\\\?\\E:\\src"}));

  // A mapping that answers the live path lists the live tree.
  Managers::To() = "\\\\?\\C:\\";
  EXPECT_EQ(Names(ScanSource(&end)), std::vector<std::string>{"live"});

  // A mapping that refuses the volume ends the listing with its status.
  Managers::Refusal() = 5;
  EXPECT_TRUE(ScanSource(&end).empty());
  EXPECT_EQ(end, 5u);
}

// A job's walk asks the manager for its task, whose filter answers; a browse has none.
TEST_F(WofsManagersTest, AJobsWalkAsksTheManagerForItsTask) {
  StartJob();
  uint32_t end = 0;
  EXPECT_EQ(Names(ScanSource(&end)), std::vector<std::string>{"copied"});
  const std::string task = " task " + std::to_string(job_);
  size_t handled = 0;
  for (std::string const& asked : Managers::Asked()) {
    if (asked.rfind("handled ", 0) != 0) continue;
    ++handled;
    EXPECT_EQ(asked.substr(asked.size() - task.size()), task) << asked;
  }
  EXPECT_EQ(handled, 3u);
}

// The backup of an object asks the mapping for its own task, so a task's snapshot is what it
// reads; its restore asks for its task too.
TEST_F(WofsManagersTest, AnObjectsBackupReadsWhereThePathMappingSendsItsTask) {
  std::ofstream(Folder("c", "bk") / "a.txt") << "live";
  std::ofstream(Folder("e", "bk") / "a.txt") << "frozen";
  const Backed backed = Backup(InBk(wofs::kClassFile, "a.txt"), wofs::kJobNoNativeData);
  ASSERT_EQ(backed.open, SVC_OK);
  EXPECT_EQ(backed.data, "frozen");
  const std::vector<std::string> asked = Managers::Asked();
  ASSERT_EQ(asked.size(), 1u);
  const std::string prefix = "map 0 \\\\?\\C:\\ task ";
  ASSERT_EQ(asked[0].rfind(prefix, 0), 0u) << asked[0];
  EXPECT_NE(std::stoull(asked[0].substr(prefix.size())), 0u) << asked[0];
}

TEST_F(WofsManagersTest, SkipIsHandledCheckKeepsTheManagerOutOfTheWalk) {
  const fs::path file = WorldEnvironment::Folder() / "skip.ini";
  made_.push_back(file);
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcCreateProfile(0, file.c_str(), nullptr, &profile), SVC_OK);
  ASSERT_EQ(SvcPutProfileYesNo(profile, "configuration", "skipIsHandledCheck", 1), SVC_OK);
  ASSERT_EQ(SvcStopInstance(ofs_), SVC_OK);
  ASSERT_EQ(SvcStartInstance(ofs_, profile), SVC_OK);
  uint32_t end = 0;
  EXPECT_EQ(Names(ScanSource(&end)), (std::vector<std::string>{"copied", "dirskipme", "skipme"}));
  for (const std::string& asked : Managers::Asked())
    EXPECT_EQ(asked.rfind("handled", 0), std::string::npos) << asked;
  EXPECT_EQ(SvcCloseProfile(profile), SVC_OK);
  // A start without the setting asks the manager again.
  ASSERT_EQ(SvcStopInstance(ofs_), SVC_OK);
  ASSERT_EQ(SvcStartInstance(ofs_, 0), SVC_OK);
  EXPECT_EQ(Names(ScanSource(&end)), std::vector<std::string>{"copied"});
}

TEST(WofsPathTest, ACatalogPathResolvesBeneathItsVolumeWithinItsBound) {
  auto path = [](std::vector<std::pair<uint32_t, std::string>> components) {
    _tagDTBPATH out{};
    for (const auto& [id, text] : components) {
      _tagDTBCOMP component{};
      component.classId = id;
      std::memcpy(component.name, text.data(), std::min<size_t>(text.size(), 255));
      EXPECT_EQ(EntAppendPathComponent(&out, &component, sizeof out), SVC_OK);
    }
    return out;
  };
  struct Case {
    const char* what;
    _tagDTBPATH path;
    uint32_t status;
    std::string live;
  };
  const std::vector<Case> cases = {
      {"no volume", path({{1027, "host"}, {1536, "FS"}}), 3011, "untouched"},
      {"the volume", path({{1027, "host"}, {1536, "FS"}, {1537, "C:"}}), SVC_OK, "\\\\?\\C:\\"},
      {"beneath it",
       path({{1027, "host"}, {1536, "FS"}, {1537, "C:"}, {1538, "src"}, {1539, "a.txt"}}), SVC_OK,
       "\\\\?\\C:\\src\\a.txt"},
      {"a mount point's separator", path({{1537, "C:"}, {1540, "mnt"}, {1538, "x"}}), SVC_OK,
       "\\\\?\\C:\\mnt\\x"},
      {"a long form kept", path({{1537, "\\\\?\\Volume{1}\\"}, {1538, "x"}}), SVC_OK,
       "\\\\?\\Volume{1}\\x"},
      {"bytes that are no name", path({{1537, "C:"}, {1538, "\xC0\xAF"}}), 3136, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string io = "untouched";
    std::string live = "untouched";
    EXPECT_EQ(wofs::ResolvePath(&c.path, wofs::kModeWalk, nullptr, &io, &live), c.status);
    EXPECT_EQ(live, c.live);
    EXPECT_EQ(io, c.live);  // no path-mapping driver: the live path is read
  }
  EXPECT_EQ(wofs::ResolvePath(nullptr, wofs::kModeWalk, nullptr, nullptr, nullptr), 3011u);
}

// A filter reload held by a probe until the test lets it go.
struct HeldReload {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  static uint64_t Hold(void* context, uint64_t, uint64_t, uint64_t value) {
    auto* held = static_cast<HeldReload*>(context);
    std::unique_lock<std::mutex> lock(held->mutex);
    held->entered = true;
    held->changed.notify_all();
    held->changed.wait_for(lock, kTestWait, [held] { return held->released; });
    return value;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kTestWait, [this] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// The steps the begin of a backup takes: each one counted; the first cancels the task when
// asked to, and lets the held reload go when asked to.
struct Steps {
  std::atomic<uint32_t> count{0};
  _tagODSTSK* cancel = nullptr;
  HeldReload* release = nullptr;
  uint64_t step = 0;

  static uint64_t Step(void* context, uint64_t, uint64_t, uint64_t value) {
    auto* steps = static_cast<Steps*>(context);
    if (steps->count.fetch_add(1) == 0) {
      if (steps->cancel != nullptr) steps->cancel->flags.fetch_or(ODS_TASK_CANCELLED);
      if (steps->release != nullptr) steps->release->Release();
    }
    EXPECT_EQ(value, uint64_t{wofs::kReloadStepMs});
    return steps->step;
  }
};

class WofsReloadTest : public WofsTest {
 protected:
  // Sends a reload on a thread of its own and waits until the probe holds it.
  void HoldReload() {
    faults_.Probe(wofs::kWofsReloadProbe, &HeldReload::Hold, &held_);
    reload_ = std::async(std::launch::async, [this] { return Call(0x600001E, {}); });
    ASSERT_TRUE(held_.WaitEntered());
  }
  void TearDown() override {
    held_.Release();
    if (reload_.valid()) {
      ASSERT_EQ(reload_.wait_for(kTestWait), std::future_status::ready);
      EXPECT_EQ(reload_.get(), SVC_OK);
    }
    faults_.Clear(wofs::kWofsReloadProbe);
    faults_.Clear(wofs::kWofsReloadStepPoint);
    WofsTest::TearDown();
  }
  uint32_t Begin(uint32_t command, _tagODSTSK* task, uint32_t classId) {
    return Call(command, {Pointer(task), Number(classId)});
  }

  fault_points::Guard faults_;
  HeldReload held_;
  std::future<uint32_t> reload_;
};

TEST_F(WofsReloadTest, ABeginCancelledDuringAReloadEndsWithinOneStep) {
  ASSERT_NO_FATAL_FAILURE(HoldReload());
  for (uint32_t command : {IOCMD_ODS_BEGIN_BACKUP, IOCMD_ODS_BEGIN_VERIFY}) {
    SCOPED_TRACE(command);
    auto task = std::make_unique<_tagODSTSK>();
    Steps steps;
    steps.cancel = task.get();
    steps.step = 10;  // the step's own time passes at once
    faults_.Probe(wofs::kWofsReloadStepPoint, &Steps::Step, &steps);
    EXPECT_EQ(Begin(command, task.get(), 1536), ODS_STATUS_CANCELLED);
    EXPECT_EQ(steps.count.load(), 1u);
  }
  // Other classes, and a restore, do not wait.
  auto task = std::make_unique<_tagODSTSK>();
  Steps steps;
  faults_.Probe(wofs::kWofsReloadStepPoint, &Steps::Step, &steps);
  EXPECT_EQ(Begin(IOCMD_ODS_BEGIN_BACKUP, task.get(), 1537), SVC_OK);
  EXPECT_EQ(Begin(IOCMD_ODS_BEGIN_RESTORE, task.get(), 1536), SVC_OK);
  EXPECT_EQ(steps.count.load(), 0u);
}

TEST_F(WofsReloadTest, TheEndOfAReloadLetsTheBeginGoWithoutWaitingOutItsStep) {
  ASSERT_NO_FATAL_FAILURE(HoldReload());
  auto task = std::make_unique<_tagODSTSK>();
  Steps steps;
  steps.release = &held_;
  steps.step = 600000;  // ten minutes: only the reload's end can end this wait in time
  faults_.Probe(wofs::kWofsReloadStepPoint, &Steps::Step, &steps);
  auto begin = std::async(std::launch::async,
                          [&] { return Begin(IOCMD_ODS_BEGIN_BACKUP, task.get(), 1536); });
  ASSERT_EQ(begin.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(begin.get(), SVC_OK);
  EXPECT_GE(steps.count.load(), 1u);
  // With no reload in progress the begin does not wait at all.
  ASSERT_EQ(reload_.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(reload_.get(), SVC_OK);
  const uint32_t taken = steps.count.load();
  EXPECT_EQ(Begin(IOCMD_ODS_BEGIN_BACKUP, task.get(), 1536), SVC_OK);
  EXPECT_EQ(steps.count.load(), taken);
}

}  // namespace
