// The utility library's Windows helpers on the stand-in's volume T:: searches, entry facts,
// attributes, deletes, writable and temporary directories, volume facts and labels, the
// volume-path binding, kilobytes and the safe-boot test.
#include "utlwin.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "obj_fixture.h"
#include "sup/memory.h"
#include "sup/pathmap.h"
#include "w32sim/backup.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"
#include "win_world.h"

namespace {

namespace fs = std::filesystem;

class UtlWinTest : public obj_fixture::OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    leaf_ =
        "utlwin_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    host_ = fs::path(win_world::VolumeFolder()) / leaf_;
    fs::create_directories(host_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(host_, ignored);
    OdsTest::TearDown();
  }
  // The Windows path of a place in the test's folder ("" the folder itself).
  std::string Path(const std::string& relative = "") const {
    std::string path = "T:\\" + leaf_;
    if (!relative.empty()) path += "\\" + relative;
    for (char& c : path) c = c == '/' ? '\\' : c;
    return path;
  }
  void Put(const std::string& relative, const std::string& bytes) {
    fs::create_directories((host_ / relative).parent_path());
    std::ofstream(host_ / relative, std::ios::binary) << bytes;
  }
  // The UTF-16 of an ASCII text.
  static std::u16string Ascii(const std::string& text) {
    return std::u16string(text.begin(), text.end());
  }

  std::string leaf_;
  fs::path host_;
};

TEST_F(UtlWinTest, SearchesPassOverTheDotsAndEndWithNoMoreEntries) {
  Put("a.log", "12345");
  Put("b.txt", "");
  fs::create_directories(host_ / "sub");
  struct Case {
    const char* pattern;
    std::set<std::string> names;
  };
  const Case cases[] = {{"", {"a.log", "b.txt", "sub"}}, {"*.log", {"a.log"}}};
  for (const Case& one : cases) {
    SCOPED_TRACE(one.pattern);
    UTL_ENTRY entry{};
    std::snprintf(entry.pattern, sizeof entry.pattern, "%s", one.pattern);
    std::set<std::string> names;
    uint32_t status = UtlFindFirst(Path().c_str(), &entry);
    while (status == SVC_OK) {
      names.insert(entry.name);
      if (std::string(entry.name) == "a.log") {
        EXPECT_EQ(entry.size, 5u);
      }
      const bool directory = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      EXPECT_EQ(directory, std::string(entry.name) == "sub");
      status = UtlFindNext(&entry);
    }
    EXPECT_EQ(status, UTL_STATUS_NO_MORE_ENTRIES);
    UtlFindClose(&entry);
    EXPECT_EQ(entry.searching, 0u);
    EXPECT_EQ(names, one.names);
  }
  // An empty directory has only its dots: the first search ends and closes itself.
  UTL_ENTRY empty{};
  EXPECT_EQ(UtlFindFirst(Path("sub").c_str(), &empty), UTL_STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(empty.searching, 0u);
  UTL_ENTRY missing{};
  EXPECT_EQ(UtlFindFirst(Path("none").c_str(), &missing), 126u);  // path not found
  EXPECT_EQ(missing.searching, 0u);
  EXPECT_EQ(UtlFindNext(&missing), UTL_STATUS_BAD_ARGUMENT);
}

TEST_F(UtlWinTest, EntryFactsComeFromTheParentOrTheRootsHandle) {
  Put("f.bin", std::string(70000, 'x'));
  UTL_ENTRY file{};
  ASSERT_EQ(UtlGetEntryInfo(Path("f.bin").c_str(), &file), SVC_OK);
  EXPECT_STREQ(file.name, "f.bin");
  EXPECT_EQ(file.size, 70000u);
  EXPECT_EQ(file.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_NE(file.find.ftLastWriteTime.dwHighDateTime, 0u);
  for (const char* root : {"T:", "T:\\"}) {
    UTL_ENTRY entry{};
    ASSERT_EQ(UtlGetEntryInfo(root, &entry), SVC_OK) << root;
    EXPECT_STREQ(entry.name, root);
    EXPECT_NE(entry.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << root;
  }
  UTL_ENTRY entry{};
  EXPECT_EQ(UtlGetEntryInfo(Path("none").c_str(), &entry), UTL_STATUS_NO_PATH);
  EXPECT_EQ(UtlGetEntryInfo(Path("*.bin").c_str(), &entry), UTL_STATUS_NO_PATH);
  EXPECT_EQ(UtlGetEntryInfo("", &entry), UTL_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(UtlGetEntryInfo(Path().c_str(), nullptr), UTL_STATUS_BAD_ARGUMENT);
  UTL_ENTRY absent{};
  EXPECT_EQ(UtlGetEntryInfo("Q:\\", &absent), UTL_STATUS_NO_PATH);
  EXPECT_EQ(absent.attributes, UTL_INVALID_ATTRIBUTES);
}

TEST_F(UtlWinTest, AttributesDeletesAndWritableDirectories) {
  Put("ro.txt", "r");
  Put("plain.txt", "p");
  const std::string readOnly = Path("ro.txt");
  ASSERT_EQ(UtlSetFileAttributes(readOnly.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            SVC_OK);
  uint32_t attributes = 0;
  ASSERT_EQ(UtlGetFileAttributes(readOnly.c_str(), &attributes), SVC_OK);
  EXPECT_EQ(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(UtlGetFileAttributes(Path("none").c_str(), &attributes), UTL_STATUS_NO_PATH);
  EXPECT_EQ(attributes, UTL_INVALID_ATTRIBUTES);
  EXPECT_EQ(UtlSetFileAttributes(Path("none").c_str(), 0), UTL_STATUS_NO_PATH);
  EXPECT_EQ(UtlPathExists(readOnly.c_str()), 1u);
  EXPECT_EQ(UtlPathExists(Path("none").c_str()), 0u);

  struct Case {
    const char* name;
    std::string path;
    uint32_t reset;
    uint32_t status;
    bool remains;
  };
  const Case deletes[] = {
      {"read-only kept", readOnly, 0, UTL_STATUS_ACCESS_DENIED, true},
      {"read-only reset", readOnly, 1, SVC_OK, false},
      {"plain", Path("plain.txt"), 0, SVC_OK, false},
      {"missing", Path("none"), 1, UTL_STATUS_NO_PATH, false},
      {"empty", "", 0, UTL_STATUS_BAD_ARGUMENT, false},
  };
  for (const Case& one : deletes) {
    SCOPED_TRACE(one.name);
    EXPECT_EQ(UtlDeleteFile(one.path.c_str(), one.reset), one.status);
    if (!one.path.empty()) {
      EXPECT_EQ(UtlPathExists(one.path.c_str()), one.remains ? 1u : 0u);
    }
  }

  Put("file", "f");
  EXPECT_EQ(UtlIsDirectoryWritable(Path().c_str()), SVC_OK);
  EXPECT_EQ(UtlIsDirectoryWritable(Path("none").c_str()), UTL_STATUS_NO_PATH);
  EXPECT_EQ(UtlIsDirectoryWritable(Path("file").c_str()), UTL_STATUS_NO_PATH);
  // The probe leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(host_), fs::directory_iterator()), 1);
}

TEST_F(UtlWinTest, TheTemporaryDirectoryIsTheSystemsElseTheProducts) {
  fs::create_directories(host_ / "tmp");
  fs::create_directories(host_ / "product");
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, (host_ / "product").c_str()), SVC_OK);
  struct Case {
    const char* name;
    std::string tmp;
    uint32_t status;
    std::string directory;
  };
  const Case cases[] = {
      {"the system's", Path("tmp"), SVC_OK, Path("tmp") + "\\"},
      {"the system's, with its separator", Path("tmp") + "\\", SVC_OK, Path("tmp") + "\\"},
      {"a missing system directory", Path("none"), SVC_OK, Path("product") + "\\"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    ASSERT_TRUE(SetEnvironmentVariableW(u"TMP", Ascii(one.tmp).c_str()));
    char out[UTL_PATH_BYTES] = "?";
    EXPECT_EQ(UtlGetTempDirectory(UTL_TRACE_CRITICAL, sizeof out, out), one.status);
    EXPECT_EQ(std::string(out), one.directory);
  }
  // Neither writable: the failure's line, with the loci of both.
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, (host_ / "gone").c_str()), SVC_OK);
  char out[UTL_PATH_BYTES] = "?";
  EXPECT_EQ(UtlGetTempDirectory(UTL_TRACE_CRITICAL, sizeof out, out), UTL_STATUS_NO_PATH);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Lines("Utl: Unable to get temp directory (16) locus:18").size(), 1u);
  char small[4];
  ASSERT_TRUE(SetEnvironmentVariableW(u"TMP", Ascii(Path("tmp")).c_str()));
  EXPECT_EQ(UtlGetTempDirectory(UTL_TRACE_CRITICAL, sizeof small, small), UTL_STATUS_NO_MEMORY);
  // Temporary names without a directory are made there.
  char name[UTL_PATH_BYTES];
  UtlSetTempNameCounter(0x2A);
  ASSERT_EQ(UtlMakeTempName(nullptr, nullptr, "Rst", nullptr, sizeof name, name), SVC_OK);
  EXPECT_EQ(std::string(name), Path("tmp") + "\\Rst02A.Tmp");
  ASSERT_TRUE(SetEnvironmentVariableW(u"TMP", nullptr));
}

TEST_F(UtlWinTest, VolumesTellTheirFactsTakeALabelAndAnswerFeatures) {
  char label[64] = "?";
  char system[64] = "?";
  uint32_t serial = 0, longest = 0, flags = 0;
  ASSERT_EQ(UtlGetVolumeInformation("T:\\", label, sizeof label, &serial, &longest, &flags, system,
                                    sizeof system),
            1u);
  EXPECT_STREQ(system, "NTFS");
  EXPECT_EQ(longest, 255u);
  EXPECT_NE(flags & FILE_SUPPORTS_SPARSE_FILES, 0u);
  EXPECT_EQ(serial, win_world::kVolumeSerial);
  EXPECT_EQ(
      UtlGetVolumeInformation("Q:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0),
      0u);
  EXPECT_STREQ(label, "");
  EXPECT_EQ(Lines("Ofs: Failed to get volume label on Q:\\ (", UTL_TRACE_OFS).size(), 1u);

  ASSERT_EQ(UtlSetVolumeLabel("T:\\", "Daten"), SVC_OK);
  ASSERT_EQ(
      UtlGetVolumeInformation("T:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0),
      1u);
  EXPECT_STREQ(label, "Daten");
  EXPECT_EQ(UtlSetVolumeLabel("T:\\", "123456789012345678901234567890123"), 3028u);
  ASSERT_EQ(UtlSetVolumeLabel("T:\\", ""), SVC_OK);
  ASSERT_EQ(
      UtlGetVolumeInformation("T:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0),
      1u);
  EXPECT_STREQ(label, "");

  // Unbound, the volume of a path is not known and the drive stands for it.
  char root[UTL_PATH_BYTES];
  EXPECT_EQ(UtlGetVolumeNameForPath(Path().c_str(), sizeof root, root), UTL_STATUS_NO_FUNCTION);
  struct Case {
    bool bound;
    std::string path;
    uint32_t flags;
    uint32_t status;
  };
  const Case cases[] = {
      {false, Path(), FILE_SUPPORTS_SPARSE_FILES, SVC_OK},
      {false, Path(), 0x10 /* quotas */, UTL_STATUS_NO_FEATURE},
      {false, "Q:\\x", FILE_SUPPORTS_SPARSE_FILES, UTL_STATUS_NO_FEATURE},
      {true, Path(), FILE_SUPPORTS_REPARSE_POINTS | 0x10, SVC_OK},
      {true, Path(), 0x10, UTL_STATUS_NO_FEATURE},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.path + (one.bound ? " bound" : ""));
    UtlBindVolumePathFunction(one.bound ? GetVolumePathNameW : nullptr);
    EXPECT_EQ(UtlVolumeSupports(one.path.c_str(), one.flags), one.status);
  }
  UtlBindVolumePathFunction(GetVolumePathNameW);
  ASSERT_EQ(UtlGetVolumeNameForPath(Path().c_str(), sizeof root, root), SVC_OK);
  EXPECT_STREQ(root, "T:\\");
  UtlBindVolumePathFunction(nullptr);
}

TEST_F(UtlWinTest, KilobytesAndTheSafeBoot) {
  const struct {
    uint64_t value;
    uint32_t kilobytes;
  } sizes[] = {{0, 0},
               {1023, 0},
               {1024, 1},
               {uint64_t{1} << 41, 1u << 31},
               {(uint64_t{1} << 42) - 1, 0xFFFFFFFF},
               {uint64_t{1} << 42, 0xFFFFFFFF},
               {~uint64_t{0}, 0xFFFFFFFF}};
  for (const auto& one : sizes) {
    uint32_t out = 7;
    UtlToKilobytes(one.value, &out);
    EXPECT_EQ(out, one.kilobytes) << one.value;
  }

  EXPECT_EQ(UtlIsSafeBoot(), 0u);
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Option",
                      0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  const DWORD minimal = 1;
  ASSERT_EQ(RegSetValueExW(key, u"OptionValue", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&minimal), sizeof minimal),
            ERROR_SUCCESS);
  EXPECT_EQ(UtlIsSafeBoot(), 1u);
  ASSERT_EQ(RegDeleteValueW(key, u"OptionValue"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(UtlIsSafeBoot(), 0u);
}

TEST_F(UtlWinTest, DisksTellTheirSpaceAndExtents) {
  uint64_t caller = 0, total = 0, free = 0;
  ASSERT_EQ(UtlGetDiskFreeSpace(Path().c_str(), &caller, &total, &free), SVC_OK);
  EXPECT_EQ(total, win_world::kVolumeBytes);
  EXPECT_EQ(free, win_world::kVolumeFreeBytes);
  EXPECT_LE(caller, free);
  uint64_t callerToo = 0, freeToo = 0;
  ASSERT_EQ(UtlGetDiskTotals("T:\\", &callerToo, &freeToo), SVC_OK);
  EXPECT_EQ(callerToo, caller);
  EXPECT_EQ(freeToo, free);
  EXPECT_NE(UtlGetDiskFreeSpace("Q:\\", &caller, &total, &free), SVC_OK);

  uint64_t size = 0;
  ASSERT_EQ(UtlGetVolumeExtentsSize("T:\\", &size), SVC_OK);
  EXPECT_EQ(size, win_world::kVolumeExtentBytes);
  uint64_t whole = 0;
  ASSERT_EQ(UtlGetVolumeSize("T:\\", &whole, &size), SVC_OK);
  EXPECT_EQ(whole, win_world::kVolumeBytes);
  EXPECT_EQ(size, win_world::kVolumeExtentBytes);
  // No fixed drive: no extents.
  EXPECT_EQ(UtlGetVolumeExtentsSize("Q:\\", &size), UTL_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(size, 0u);
}

TEST_F(UtlWinTest, DevicePathsFindTheirDrivesByWholeEntries) {
  char* list = nullptr;
  ASSERT_EQ(UtlQueryDosDevice("T:\\", &list), SVC_OK);
  ASSERT_NE(list, nullptr);
  const std::string device = list;
  EXPECT_EQ(device, "\\Device\\HarddiskVolume1");
  EXPECT_EQ(list[device.size() + 1], '\0');  // one target, and the list's end
  ASSERT_EQ(Rel_SvcReleaseMemory(list), SVC_OK);
  EXPECT_EQ(UtlQueryDosDevice("Q:", &list), UTL_STATUS_NO_PATH);
  EXPECT_EQ(list, nullptr);

  struct Case {
    std::string path;
    uint32_t found;
    const char* drivePath;  // UtlDevicePathToDrivePath's result, when found
  };
  const Case cases[] = {
      {device + "\\dir\\x", SVC_OK, "T:\\dir\\x"},
      {device, SVC_OK, "T:\\"},
      {"\\device\\harddiskvolume1\\y", SVC_OK, "T:\\y"},
      {device + "0\\x", UTL_STATUS_NOT_FOUND, nullptr},
      {"\\Device\\HarddiskVolume9\\x", UTL_STATUS_NOT_FOUND, nullptr},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.path);
    char target[UTL_PATH_BYTES] = "?";
    char drive[8] = "?";
    EXPECT_EQ(UtlFindDriveOfDevice(one.path.c_str(), sizeof target, target, sizeof drive, drive),
              one.found);
    char path[UTL_PATH_BYTES];
    std::snprintf(path, sizeof path, "%s", one.path.c_str());
    if (one.found != SVC_OK) {
      EXPECT_EQ(UtlDevicePathToDrivePath(sizeof path, path), UTL_STATUS_NOT_IN_LIST);
      EXPECT_EQ(std::string(path), one.path);
      continue;
    }
    EXPECT_STREQ(drive, "T:\\");
    EXPECT_EQ(std::string(target), device + "\\");
    EXPECT_EQ(UtlDevicePathToDrivePath(sizeof path, path), SVC_OK);
    EXPECT_STREQ(path, one.drivePath);
  }
}

TEST_F(UtlWinTest, APendingRenameIsFoundByBothItsPaths) {
  Put("a.new", "new");
  Put("a", "old");
  const std::string source = Path("a.new");
  const std::string destination = Path("a");
  EXPECT_EQ(UtlFindPendingRename(destination.c_str(), source.c_str()), UTL_STATUS_NOT_FOUND);
  ASSERT_EQ(UtlDeferredMoveFile(UTL_TRACE_OFS, source.c_str(), destination.c_str(), 0), SVC_OK);
  std::string lower = destination;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string destination;
    std::string source;
    uint32_t status;
  };
  const Case cases[] = {
      {destination, source, SVC_OK},
      {lower, "\\\\?\\" + source, SVC_OK},
      {destination, Path("other"), UTL_STATUS_NOT_FOUND},
      {Path("other"), source, UTL_STATUS_NOT_FOUND},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.destination + " <= " + one.source);
    EXPECT_EQ(UtlFindPendingRename(one.destination.c_str(), one.source.c_str()), one.status);
  }
  EXPECT_EQ(Lines("Utl: Deferred move not found").size(), 3u);
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(UtlFindPendingRename(destination.c_str(), source.c_str()), UTL_STATUS_NOT_FOUND);
}

TEST_F(UtlWinTest, HivesAreFoundInTheHiveListByKeyAndFile) {
  const std::string config = "\\Device\\HarddiskVolume1\\" + leaf_ + "\\config\\";
  struct Value {
    const char16_t* name;
    std::string file;
  };
  const Value values[] = {
      {u"\\REGISTRY\\MACHINE\\HARDWARE", ""},  // in memory alone
      {u"\\REGISTRY\\MACHINE\\SYSTEM", config + "SYSTEM"},
      {u"\\REGISTRY\\USER\\S-1-5-21-7", "\\Device\\HarddiskVolume9\\u\\NTUSER.DAT"},
      {u"\\REGISTRY\\MACHINE\\SOFTWARE", config + "SOFTWARE.HIV"},
  };
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\hivelist", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const Value& one : values) {
    const std::u16string file = Ascii(one.file);
    ASSERT_EQ(RegSetValueExW(key, one.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                             static_cast<DWORD>((file.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
  }
  // The hives with a file a drive maps, in the list's order.
  struct Listed {
    const char* key;
    std::string path;
  };
  const Listed listed[] = {{"\\REGISTRY\\MACHINE\\SYSTEM", Path("config\\SYSTEM")},
                           {"\\REGISTRY\\MACHINE\\SOFTWARE", Path("config\\SOFTWARE.HIV")}};
  for (uint32_t index = 0; index < 2; ++index) {
    char hiveKey[UTL_PATH_BYTES], path[UTL_PATH_BYTES];
    ASSERT_EQ(UtlGetHivePath(index, sizeof hiveKey, hiveKey, sizeof path, path), SVC_OK) << index;
    EXPECT_STREQ(hiveKey, listed[index].key);
    EXPECT_EQ(std::string(path), listed[index].path);
  }
  char path[UTL_PATH_BYTES] = "?";
  EXPECT_EQ(UtlGetHivePath(2, 0, nullptr, sizeof path, path), UTL_STATUS_NOT_FOUND);
  EXPECT_STREQ(path, "");

  struct Find {
    const char* name;
    bool byKey;
    uint32_t status;
    std::string path;
  };
  const Find finds[] = {
      {"software", true, SVC_OK, Path("config\\SOFTWARE.HIV")},
      {"System", false, SVC_OK, Path("config\\SYSTEM")},
      {"SOFTWARE", false, UTL_STATUS_NOT_FOUND, ""},  // its file is SOFTWARE.HIV
      {"HARDWARE", true, UTL_STATUS_NOT_FOUND, ""},
  };
  for (const Find& one : finds) {
    SCOPED_TRACE(one.name);
    char found[UTL_PATH_BYTES] = "?";
    const uint32_t status = one.byKey ? UtlFindHiveByKeyName(one.name, sizeof found, found)
                                      : UtlFindHiveByFileName(one.name, sizeof found, found);
    EXPECT_EQ(status, one.status);
    EXPECT_EQ(std::string(found), one.path);
  }
  EXPECT_EQ(UtlIsVolatileHive("hardware"), 1u);
  EXPECT_EQ(UtlIsVolatileHive("SYSTEM"), 0u);
  EXPECT_EQ(UtlIsVolatileHive("NONE"), 0u);

  // The SYSTEM hive's replacement waits while the system holds its log.
  EXPECT_EQ(UtlIsHiveReplacePending(), 0u);
  Put("config/SYSTEM.NEW.LOG", "log");
  EXPECT_EQ(UtlIsHiveReplacePending(), 0u);
  const HANDLE held = CreateFileW(Ascii(Path("config\\SYSTEM.NEW.LOG")).c_str(), GENERIC_READ, 0,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(UtlIsHiveReplacePending(), 1u);
  CloseHandle(held);
  EXPECT_EQ(UtlIsHiveReplacePending(), 0u);

  for (const Value& one : values) ASSERT_EQ(RegDeleteValueW(key, one.name), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
