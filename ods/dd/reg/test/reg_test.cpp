// The registry agent on a stand-in Windows 2000 world whose hives are files: the bundle a backup
// writes, a restore on the running world (every hive a replacement the reboot swaps in, the
// keys not to restore carried over) and in disaster recovery (moved over at once), bundles cut
// short, records naming places that are not this machine's hives, and the added list.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bnd_fixture.h"
#include "catalog_fixture.h"
#include "global_int.h"
#include "obj_fixture.h"
#include "osd_int.h"
#include "reg_int.h"
#include "registry_text.h"
#include "sup/identity.h"
#include "sup/message.h"
#include "utlwin.h"
#include "w32sim/file.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;
using bnd_fixture::MemoryStream;

constexpr char kAnn[] = "S-1-5-21-9-1001";
constexpr char kGone[] = "S-1-5-21-9-1002";

using registry_text::Key;
using registry_text::Number;
using registry_text::Text;

std::string Hex(const std::u16string& text, bool list = false) {
  return registry_text::WideHex(text, list);
}

// The machine: C:\WINNT, two profiles (one whose folder is gone), the machine hives SAM,
// SOFTWARE, SYSTEM and the default user's, HARDWARE in memory alone.
std::string Registry(bool withProfiles) {
  const std::string hklm = "HKEY_LOCAL_MACHINE\\";
  const std::u16string config = u"\\Device\\HarddiskVolume1\\WINNT\\System32\\CONFIG\\";
  const std::string list = hklm + "SYSTEM\\CurrentControlSet\\Control\\hivelist";
  const std::string profiles =
      hklm + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  const std::string keep = "CurrentControlSet\\Control\\BackupRestore\\KeysNotToRestore";
  std::string text =
      Key(hklm + "HARDWARE", {Text("v", u"memory")}) + Key(hklm + "SAM", {Text("v", u"sam")}) +
      Key(hklm + "SOFTWARE", {Text("v", u"soft")}) + Key(hklm + "SOFTWARE\\Microsoft") +
      Key(hklm + "SOFTWARE\\Microsoft\\Windows NT") +
      Key(hklm + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion") + Key(profiles) +
      Key(hklm + "SYSTEM", {Text("v", u"sys")}) +
      Key(hklm + "SYSTEM\\Select", {Number("Default", 1)}) +
      Key(hklm + "SYSTEM\\CurrentControlSet") + Key(hklm + "SYSTEM\\CurrentControlSet\\Control") +
      Key(hklm + "SYSTEM\\CurrentControlSet\\Control\\BackupRestore") +
      Key(hklm + "SYSTEM\\" + keep,
          {{"Keep", REG_MULTI_SZ,
            Hex(std::u16string(u"CurrentControlSet\\Services\\*\0"
                               u"CurrentControlSet\\Control\\Kept\\\0"
                               u"CurrentControlSet\\Control\\Single\\one\0"
                               u"CurrentControlSet\\Control\\Missing\\\0"
                               u"CurrentControlSet\\Control\\Gone\\value",
                               169),
                true)},
           {"Enum", REG_MULTI_SZ, Hex(std::u16string(u"CurrentControlSet\\Enum\\", 23), true)}}) +
      Key(hklm + "SYSTEM\\CurrentControlSet\\Control\\Kept", {Text("k", u"live")}) +
      Key(hklm + "SYSTEM\\CurrentControlSet\\Control\\Single",
          {Text("one", u"live1"), Text("two", u"live2")}) +
      Key(hklm + "SYSTEM\\CurrentControlSet\\Services") +
      Key(hklm + "SYSTEM\\CurrentControlSet\\Services\\Lower", {Number("Start", 2)}) +
      Key(hklm + "SYSTEM\\CurrentControlSet\\Services\\Higher", {Number("Start", 4)}) +
      Key(hklm + "SYSTEM\\CurrentControlSet\\Enum", {Text("e", u"live")}) +
      // The control set the current one stands for, as the restored hive holds it.
      Key(hklm + "SYSTEM\\ControlSet001") + Key(hklm + "SYSTEM\\ControlSet001\\Control") +
      Key(hklm + "SYSTEM\\ControlSet001\\Control\\Single",
          {Text("one", u"old1"), Text("two", u"old2")}) +
      Key(hklm + "SYSTEM\\ControlSet001\\Services") +
      Key(hklm + "SYSTEM\\ControlSet001\\Services\\Lower", {Number("Start", 2)}) +
      Key(hklm + "SYSTEM\\ControlSet001\\Services\\Higher", {Number("Start", 4)}) +
      Key(hklm + "SYSTEM\\ControlSet001\\Enum", {Text("e", u"old")}) +
      Key(list, {Text("\\REGISTRY\\MACHINE\\HARDWARE", u""),
                 Text("\\REGISTRY\\MACHINE\\SAM", config + u"SAM"),
                 Text("\\REGISTRY\\MACHINE\\SOFTWARE", config + u"SOFTWARE"),
                 Text("\\REGISTRY\\MACHINE\\SYSTEM", config + u"SYSTEM"),
                 Text("\\REGISTRY\\USER\\.DEFAULT", config + u"DEFAULT"),
                 Text("\\REGISTRY\\USER\\" + std::string(kAnn),
                      u"\\Device\\HarddiskVolume1\\Documents and Settings\\ann\\ntuser.dat")}) +
      Key("HKEY_USERS\\.DEFAULT", {Text("v", u"default")});
  if (withProfiles) {
    text += Key(profiles + "\\" + kAnn,
                {Text("ProfileImagePath", u"C:\\Documents and Settings\\ann")}) +
            Key(profiles + "\\" + kGone,
                {Text("ProfileImagePath", u"C:\\Documents and Settings\\gone")}) +
            Key("HKEY_USERS\\" + std::string(kAnn), {Text("v", u"ann")});
    text += "";
  }
  return text;
}

class RegTest : public obj_fixture::OdsTest {
 protected:
  // The kernel starts on the test's world: a running Windows 2000 machine unless the test opens
  // it again offline.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "regwXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    world_ = pattern;
    ASSERT_NO_FATAL_FAILURE(OpenWorld(false));
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    flags_ = SvcGetGlobalDataEx()->startFlags.load();
  }
  void TearDown() override {
    SvcGetGlobalDataEx()->startFlags.store(flags_);
    OdsTest::TearDown();
    W32SimCloseWorld();
    std::error_code ignored;
    fs::remove_all(world_, ignored);
  }

  virtual std::string Version() const { return "major=5\nminor=0\nbuild=2195"; }

  // Opens the world afresh from its folder, the registry file written anew.
  void OpenWorld(bool offline, bool withProfiles = true) {
    fs::create_directories(world_ / "c/WINNT/System32/CONFIG");
    fs::create_directories(world_ / "c/Temp");
    if (withProfiles) fs::create_directories(world_ / "c/Documents and Settings/ann");
    const auto write = [this](const char* name, const std::string& bytes) {
      std::ofstream(world_ / name, std::ios::binary) << bytes;
    };
    write("drives", "[drives]\nC=c\n");
    write("volumeset",
          "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
          "device=\\\\Device\\\\HarddiskVolume1\n");
    write("identity", std::string("[machine]\nname=HOST\nsystemRoot=C:\\\\WINNT\n") +
                          (offline ? "offline=yes\n" : ""));
    write("version", "[version]\n" + Version() + "\nplatform=2\nproduct=3\n");
    write("environment", "[variables]\nTEMP=C:\\\\Temp\nTMP=C:\\\\Temp\n");
    write("token",
          "[token]\nprivilege=SeBackupPrivilege\nprivilege=SeRestorePrivilege\n"
          "enabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\n");
    std::string modules =
        "[C:\\WINNT\\System32\\ntdll.dll]\n[C:\\WINNT\\System32\\fmifs.dll]\n"
        "[C:\\WINNT\\System32\\kernel32.dll]\n";
    for (const char* call :
         {"GetVersionExA", "CreateToolhelp32Snapshot", "Module32First", "Module32Next"}) {
      modules += std::string("export=") + call + "\n";
    }
    write("modules", modules);
    write("registry", Registry(withProfiles));
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  void Recovery(bool on) {
    SvcGetGlobalDataEx()->startFlags.store(on ? (flags_ | SVC_START_DR_MODE)
                                              : (flags_ & ~uint32_t{SVC_START_DR_MODE}));
  }
  std::string Host(const std::string& relative) const { return (world_ / "c" / relative).string(); }
  std::string Bytes(const std::string& relative) const {
    return bnd_fixture::ReadBytes(Host(relative));
  }

  std::vector<uint8_t> Backup(uint32_t* status) {
    MemoryStream stream;
    BND_CTX ctx{};
    BndInitContext(&ctx, &stream, MemoryStream::Calls());
    uint64_t offset = 0;
    *status = reg::RegBackupBundle(&ctx, &offset);
    EXPECT_EQ(offset, stream.bytes.size());
    BndCloseContext(&ctx);
    return stream.bytes;
  }
  // The write-object command on the bundle; the object's restore end flags in *flags.
  uint32_t Restore(const std::vector<uint8_t>& bytes, uint32_t* flags = nullptr) {
    MemoryStream stream;
    stream.bytes = bytes;
    BND_CTX ctx{};
    BndInitContext(&ctx, &stream, MemoryStream::Calls());
    _tagODSOBJECT object{};
    const uint32_t status = reg::RegRestore(&ctx, &object);
    BndCloseContext(&ctx);
    if (flags != nullptr) *flags = object.restoreEndFlags;
    return status;
  }
  static std::u16string Live(HKEY root, const std::u16string& key, const std::u16string& name) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return u"-";
    std::u16string text(64, u'\0');
    DWORD size = static_cast<DWORD>(text.size() * 2);
    DWORD type = 0;
    const LSTATUS read = RegQueryValueExW(opened, name.c_str(), nullptr, &type,
                                          reinterpret_cast<BYTE*>(text.data()), &size);
    RegCloseKey(opened);
    if (read != ERROR_SUCCESS) return u"-";
    if (type == REG_DWORD) return std::u16string(1, static_cast<char16_t>(u'0' + text[0]));
    text.resize(size / 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
  }
  static void Set(HKEY root, const std::u16string& key, const std::u16string& name,
                  const std::u16string& text) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened,
                              nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(
        RegSetValueExW(opened, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * 2)),
        ERROR_SUCCESS);
    RegCloseKey(opened);
  }
  static void SetStart(const std::u16string& service, uint32_t start) {
    HKEY opened = nullptr;
    const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + service;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(
        RegSetValueExW(opened, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4),
        ERROR_SUCCESS);
    RegCloseKey(opened);
  }

  struct Hive {
    uint64_t root;
    std::string key;
    std::string path;
  };
  // The hive records of a bundle, in order; its section type and count.
  static std::vector<Hive> Hives(const std::vector<uint8_t>& bytes, uint16_t* type,
                                 uint32_t* count) {
    MemoryStream stream;
    stream.bytes = bytes;
    BND_CTX ctx{};
    BndInitContext(&ctx, &stream, MemoryStream::Calls());
    uint64_t offset = 0;
    uint32_t sections = 0;
    std::vector<Hive> hives;
    char name1[bnd::kSectionNameBytes] = {};
    char name2[bnd::kSectionNameBytes] = {};
    EXPECT_EQ(BndReadBegin(&ctx, &sections, &offset), 0u);
    EXPECT_EQ(sections, 1u);
    EXPECT_EQ(BndReadSection(&ctx, sizeof name1, type, count, name1, name2, &offset), 0u);
    EXPECT_STREQ(name1, "");
    EXPECT_STREQ(name2, "");
    for (;;) {
      Hive hive{};
      char key[256] = {};
      char path[1024] = {};
      const uint32_t status =
          BndReadHiveRecord(&ctx, sizeof key, sizeof path, &hive.root, key, path, &offset);
      if (status != 0) {
        EXPECT_EQ(status, 3085u);
        break;
      }
      hive.key = key;
      hive.path = path;
      hives.push_back(hive);
      uint32_t partSize = 0;
      uint32_t stub = 0;
      uint32_t attributes = 0;
      BND_FILE_TIMES times{};
      char recorded[1024] = {};
      EXPECT_EQ(BndReadFileRecord(&ctx, 0, sizeof recorded, recorded, &partSize, &stub, &attributes,
                                  &times, &offset),
                0u);
      EXPECT_EQ(std::string(recorded), hive.path);
      uint32_t size = 0;
      uint32_t partStatus = 0;
      uint32_t flags = 0;
      for (;;) {
        if (BndReadPart(&ctx, &size, &partStatus, &flags, &offset) != 0 || size == 0) break;
        std::vector<uint8_t> skip(size);
        if (BndGetData(&ctx, size, skip.data(), &offset) != 0) break;
      }
    }
    BndCloseContext(&ctx);
    return hives;
  }

  fs::path world_;
  uint32_t flags_ = 0;
};

TEST_F(RegTest, ABackupSavesUserHivesFirstThenTheMachineSystemLastAndAnswers3085) {
  uint32_t status = 0;
  const std::vector<uint8_t> bundle = Backup(&status);
  EXPECT_EQ(status, 3085u);
  uint16_t type = 0;
  uint32_t count = 0;
  const std::vector<Hive> hives = Hives(bundle, &type, &count);
  EXPECT_EQ(type, 354u);
  EXPECT_EQ(count, 0xFFFFFFFFu);
  // The profile whose folder is gone is left out; HARDWARE is never saved, the default user's
  // hive in its place under HKEY_USERS with the configuration folder's file "DEFAULT".
  const std::vector<Hive> expected = {
      {reg::kRootUsers, kAnn, "C:\\Documents and Settings\\ann\\ntuser.dat"},
      {reg::kRootUsers, ".DEFAULT", "C:\\WINNT\\System32\\CONFIG\\DEFAULT"},
      {reg::kRootMachine, "SAM", "C:\\WINNT\\System32\\CONFIG\\SAM"},
      {reg::kRootMachine, "SOFTWARE", "C:\\WINNT\\System32\\CONFIG\\SOFTWARE"},
      {reg::kRootMachine, "SYSTEM", "C:\\WINNT\\System32\\CONFIG\\SYSTEM"},
  };
  EXPECT_FALSE(
      trace_.Matching("Reg: Didn't get user hive path (16) '" + std::string(kGone) + "'").empty());
  ASSERT_EQ(hives.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(hives[i].root, expected[i].root);
    EXPECT_EQ(hives[i].key, expected[i].key);
    EXPECT_EQ(hives[i].path, expected[i].path);
  }
  // No temporary hive copy stays behind.
  for (const auto& entry : fs::directory_iterator(Host("Temp"))) {
    ADD_FAILURE() << entry.path();
  }
}

using bnd_fixture::PutLe;
using bnd_fixture::RecordHeader;

TEST_F(RegTest, TheBundlesRecordsAreTheirGoldenBytesAndHiveRecordsReEncodeEqual) {
  uint32_t status = 0;
  const std::vector<uint8_t> bundle = Backup(&status);
  ASSERT_EQ(status, 3085u);
  const auto slice = [&](size_t at, size_t length) {
    EXPECT_LE(at + length, bundle.size());
    return std::vector<uint8_t>(
        bundle.begin() + static_cast<ptrdiff_t>(at),
        bundle.begin() + static_cast<ptrdiff_t>(std::min(at + length, bundle.size())));
  };
  // Begin record: one section.
  EXPECT_EQ(slice(0, 8), (std::vector<uint8_t>{0x77, 0xF0, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00}));
  // Section record: type 354, every object, empty names.
  EXPECT_EQ(slice(8, 2096), RecordHeader(2096, 354, 0xFFFFFFFF, 0));
  size_t at = 8 + 2096;
  const std::vector<std::pair<uint64_t, std::string>> hives = {{0xFFFFFFFF80000003ull, kAnn},
                                                               {0xFFFFFFFF80000003ull, ".DEFAULT"},
                                                               {0xFFFFFFFF80000002ull, "SAM"},
                                                               {0xFFFFFFFF80000002ull, "SOFTWARE"},
                                                               {0xFFFFFFFF80000002ull, "SYSTEM"}};
  for (const auto& [root, key] : hives) {
    SCOPED_TRACE(key);
    const std::string path =
        root == 0xFFFFFFFF80000003ull && key == kAnn
            ? "C:\\Documents and Settings\\ann\\ntuser.dat"
            : "C:\\WINNT\\System32\\CONFIG\\" + (key == ".DEFAULT" ? std::string("DEFAULT") : key);
    std::vector<uint8_t> golden = RecordHeader(1312, 0x0701, 1, 0);
    PutLe(&golden, 24, root, 8);
    std::memcpy(golden.data() + 32, key.data(), key.size());
    std::memcpy(golden.data() + 288, path.data(), path.size());
    const std::vector<uint8_t> record = slice(at, 1312);
    ASSERT_EQ(record, golden);
    // Read back and written again: the same bytes.
    MemoryStream in;
    in.bytes = record;
    MemoryStream out;
    BND_CTX reader{};
    BND_CTX writer{};
    BndInitContext(&reader, &in, MemoryStream::Calls());
    BndInitContext(&writer, &out, MemoryStream::Calls());
    uint64_t readAt = 0;
    uint64_t writeAt = 0;
    uint64_t readRoot = 0;
    char readKey[256] = {};
    char readPath[1024] = {};
    EXPECT_EQ(BndReadHiveRecord(&reader, sizeof readKey, sizeof readPath, &readRoot, readKey,
                                readPath, &readAt),
              0u);
    EXPECT_EQ(BndWriteHiveRecord(&writer, readRoot, readKey, readPath, &writeAt), 0u);
    EXPECT_EQ(out.bytes, record);
    BndCloseContext(&reader);
    BndCloseContext(&writer);
    at += 1312;
    // The saved hive as a file recorded under the hive's path, then its parts to the last.
    const std::vector<uint8_t> file = slice(at, 4432);
    ASSERT_EQ(file.size(), 4432u);
    EXPECT_EQ(file[2] | file[3] << 8, 0x0402);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + 80)), path);
    at += 4432;
    for (;;) {
      const std::vector<uint8_t> part = slice(at, 40);
      ASSERT_EQ(part.size(), 40u);
      ASSERT_EQ(part[2] | part[3] << 8, 0x0501);
      const uint32_t data =
          part[4] | part[5] << 8 | part[6] << 16 | static_cast<uint32_t>(part[7]) << 24;
      at += 40 + data;
      if ((part[12] & 1) != 0) break;
    }
  }
  // The closing section record with the status, and nothing after it.
  EXPECT_EQ(slice(at, 2096), RecordHeader(2096, 354, 0, 1));
  EXPECT_EQ(at + 2096, bundle.size());
}

TEST_F(RegTest, ABackupWithoutAnyHiveFileFailsWith16) {
  W32SimCloseWorld();
  OpenWorld(true, false);
  for (const auto& entry : fs::directory_iterator(Host("WINNT/System32/CONFIG"))) {
    fs::remove(entry.path());
  }
  uint32_t status = 0;
  (void)Backup(&status);
  EXPECT_EQ(status, 16u);
}

TEST_F(RegTest, ARestoreOnTheRunningWorldWaitsForTheRebootAndKeepsTheLiveKeysNotToRestore) {
  SetStart(u"Lower", 2);
  uint32_t status = 0;
  const std::vector<uint8_t> bundle = Backup(&status);
  ASSERT_EQ(status, 3085u);
  // After the backup: values change, a service appears, the services' starts move.
  Set(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"v", u"changed");
  Set(HKEY_USERS, std::u16string(kAnn, kAnn + std::strlen(kAnn)), u"v", u"changed");
  Set(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Kept", u"k", u"newer");
  Set(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Single", u"one", u"newer1");
  Set(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Single", u"two", u"newer2");
  Set(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Enum", u"e", u"newer");
  SetStart(u"Added", 3);
  SetStart(u"Lower", 1);
  SetStart(u"Higher", 5);

  uint32_t flags = 0;
  ASSERT_EQ(Restore(bundle, &flags), 0u);
  // The data stream is asked for the restart; nothing live changed before it, and each hive has
  // its ".NEW" beside it.
  EXPECT_EQ(flags, 0x4u);
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"v"), u"changed");
  for (const char* file : {"WINNT/System32/CONFIG/SOFTWARE.NEW", "WINNT/System32/CONFIG/SYSTEM.NEW",
                           "WINNT/System32/CONFIG/SAM.NEW", "WINNT/System32/CONFIG/DEFAULT.NEW",
                           "Documents and Settings/ann/ntuser.NEW"}) {
    EXPECT_TRUE(fs::exists(Host(file))) << file;
  }
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  const std::u16string ann(kAnn, kAnn + std::strlen(kAnn));
  const struct {
    HKEY root;
    const char16_t* key;
    const char16_t* name;
    const char16_t* value;
  } after[] = {
      {HKEY_LOCAL_MACHINE, u"SOFTWARE", u"v", u"soft"},
      {HKEY_USERS, ann.c_str(), u"v", u"ann"},
      // A key ending in a separator comes whole from the live system, a value path alone.
      {HKEY_LOCAL_MACHINE, u"SYSTEM\\ControlSet001\\Control\\Kept", u"k", u"newer"},
      {HKEY_LOCAL_MACHINE, u"SYSTEM\\ControlSet001\\Control\\Single", u"one", u"newer1"},
      {HKEY_LOCAL_MACHINE, u"SYSTEM\\ControlSet001\\Control\\Single", u"two", u"old2"},
      // The enumeration key is never carried over.
      {HKEY_LOCAL_MACHINE, u"SYSTEM\\ControlSet001\\Enum", u"e", u"old"},
      // Services: a live one missing in the backup comes in; a smaller live start wins.
      {HKEY_LOCAL_MACHINE, u"SYSTEM\\ControlSet001\\Services\\Added", u"Start", u"3"},
      {HKEY_LOCAL_MACHINE, u"SYSTEM\\ControlSet001\\Services\\Lower", u"Start", u"1"},
      {HKEY_LOCAL_MACHINE, u"SYSTEM\\ControlSet001\\Services\\Higher", u"Start", u"4"},
  };
  for (const auto& row : after) {
    EXPECT_EQ(Live(row.root, row.key, row.name), row.value)
        << std::string(row.key, row.key + std::char_traits<char16_t>::length(row.key));
  }
  EXPECT_FALSE(fs::exists(Host("WINNT/System32/CONFIG/SOFTWARE.NEW")));
  // Keys the live system lacks are nothing to copy: none is made, live or restored.
  for (const char16_t* key :
       {u"SYSTEM\\CurrentControlSet\\Control\\Missing", u"SYSTEM\\CurrentControlSet\\Control\\Gone",
        u"SYSTEM\\ControlSet001\\Control\\Missing", u"SYSTEM\\ControlSet001\\Control\\Gone"}) {
    HKEY opened = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &opened), ERROR_FILE_NOT_FOUND)
        << std::string(key, key + std::char_traits<char16_t>::length(key));
    if (opened != nullptr) RegCloseKey(opened);
  }
}

// A replacement the registry refuses fails its hive and lets the next one go: 85, or 3014 while
// a replacement of SYSTEM already waits for the restart; the status is the restore's.
TEST_F(RegTest, ARefusedReplacementLetsTheNextHiveGo) {
  uint32_t status = 0;
  const std::vector<uint8_t> bundle = Backup(&status);
  ASSERT_EQ(status, 3085u);
  const struct {
    const char* what;
    bool waiting;
    uint32_t expected;
  } cases[] = {
      {"refused", false, 85},
      {"refused while SYSTEM waits", true, 3014},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.waiting) {
      ASSERT_EQ(Restore(bundle), 0u);
      ASSERT_EQ(UtlIsHiveReplacePending(), 1u);
    }
    W32SimFailCalls("RegReplaceKeyW", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Restore(bundle), c.expected);
    W32SimFailCalls("RegReplaceKeyW", 0, 0);
    // The profile's hive came first and failed: nothing of it is left beside it; every later
    // hive waits for the restart.
    EXPECT_FALSE(fs::exists(Host("Documents and Settings/ann/ntuser.NEW")));
    for (const char* file :
         {"WINNT/System32/CONFIG/SOFTWARE.NEW", "WINNT/System32/CONFIG/SYSTEM.NEW",
          "WINNT/System32/CONFIG/SAM.NEW", "WINNT/System32/CONFIG/DEFAULT.NEW"}) {
      EXPECT_TRUE(fs::exists(Host(file))) << file;
    }
  }
}

TEST_F(RegTest, ARestoreInRecoveryMovesEachNewFileOverItsHiveAtOnce) {
  uint32_t status = 0;
  const std::vector<uint8_t> bundle = Backup(&status);
  ASSERT_EQ(status, 3085u);
  const std::string saved = Bytes("WINNT/System32/CONFIG/SOFTWARE");
  W32SimCloseWorld();
  // The same disk seen offline from a recovery system, its software hive damaged.
  std::ofstream(Host("WINNT/System32/CONFIG/SOFTWARE"), std::ios::trunc) << "damaged";
  OpenWorld(true);
  Recovery(true);
  // The registry the recovery system sees has moved on; in recovery only the announced keys
  // and the pending renames come over, not the keys-not-to-restore lists.
  Set(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Kept", u"k", u"newer");
  Set(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Single", u"two", u"newer2");
  Set(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
      u"PendingFileRenameOperations", u"pending");
  reg::FreeAddedList();
  ASSERT_EQ(reg::RegAddKeyNotToRestore("Mine", "CurrentControlSet\\Control\\Single\\two"), 0u);
  ASSERT_EQ(Restore(bundle), 0u);
  reg::FreeAddedList();
  const std::string restored = Bytes("WINNT/System32/CONFIG/SOFTWARE");
  EXPECT_NE(restored, "damaged");
  EXPECT_NE(restored.find(Hex(u"soft")), std::string::npos);
  for (const auto& entry : fs::directory_iterator(Host("WINNT/System32/CONFIG"))) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".NEW"), std::string::npos) << name;
    EXPECT_EQ(name.find(".OLD"), std::string::npos) << name;
  }
  ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"Check", u"C:\\WINNT\\System32\\CONFIG\\SYSTEM"),
            ERROR_SUCCESS);
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, u"Check\\ControlSet001\\Control\\Kept", u"k"), u"-");
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, u"Check\\ControlSet001\\Control\\Single", u"two"), u"newer2");
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, u"Check\\ControlSet001\\Control\\Session Manager",
                 u"PendingFileRenameOperations"),
            u"pending");
  EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"Check"), ERROR_SUCCESS);
}

TEST_F(RegTest, ABundleCutShortIsRefusedAndLeavesEachHiveFileWhole) {
  uint32_t status = 0;
  const std::vector<uint8_t> bundle = Backup(&status);
  ASSERT_EQ(status, 3085u);
  W32SimCloseWorld();
  OpenWorld(true);
  Recovery(true);
  const std::string before = Bytes("WINNT/System32/CONFIG/SYSTEM");
  const size_t step = std::max<size_t>(1, bundle.size() / 150);
  for (size_t cut = 0; cut < bundle.size(); cut += step) {
    SCOPED_TRACE(cut);
    uint32_t flags = 0;
    EXPECT_NE(Restore(std::vector<uint8_t>(bundle.begin(), bundle.begin() + cut), &flags), 0u);
    EXPECT_EQ(flags, 0u) << "no restart for a restore that failed";
    // SYSTEM comes last: a bundle cut anywhere before its end never reaches it.
    if (cut + 64 < bundle.size()) {
      EXPECT_EQ(Bytes("WINNT/System32/CONFIG/SYSTEM"), before);
    }
    for (const auto& entry : fs::directory_iterator(Host("WINNT/System32/CONFIG"))) {
      EXPECT_EQ(entry.path().filename().string().find(".NEW"), std::string::npos);
    }
  }
}

TEST_F(RegTest, ACallFailingAnywhereInARecoveryRestoreLeavesTheWholeSetOldOrNew) {
  uint32_t status = 0;
  const std::vector<uint8_t> bundle = Backup(&status);
  ASSERT_EQ(status, 3085u);
  const std::vector<std::string> files = {
      "Documents and Settings/ann/ntuser.dat", "WINNT/System32/CONFIG/DEFAULT",
      "WINNT/System32/CONFIG/SAM", "WINNT/System32/CONFIG/SOFTWARE",
      "WINNT/System32/CONFIG/SYSTEM"};
  W32SimCloseWorld();
  ASSERT_NO_FATAL_FAILURE(OpenWorld(true));
  Recovery(true);
  // The old hives, with side files a restore cut short left beside them.
  const auto putOld = [&] {
    for (const std::string& file : files) {
      std::ofstream(Host(file), std::ios::trunc) << "old";
      const std::string base =
          file.substr(0, file.find_last_of('.') > file.find_last_of('/') ? file.find_last_of('.')
                                                                         : file.size());
      std::ofstream(Host(base + ".NEW"), std::ios::trunc) << "stale";
      std::ofstream(Host(base + ".OLD"), std::ios::trunc) << "stale";
    }
  };
  putOld();
  ASSERT_EQ(Restore(bundle), 0u);
  std::vector<std::string> fresh;
  for (const std::string& file : files) fresh.push_back(Bytes(file));
  // Each rename, then each delete, fails in turn.
  for (const char* calls : {"MoveFile", "DeleteFile"}) {
    bool fired = true;
    uint64_t step = 0;
    for (; fired && step < 1000; ++step) {
      putOld();
      W32SimFailCallsAfter(calls, step, ERROR_ACCESS_DENIED);
      const uint32_t restored = Restore(bundle);
      fired = W32SimCountdownArmed() == FALSE;
      W32SimFailCallsAfter(nullptr, 0, 0);
      // Never missing nor half written, and never a part of the set: a restore that reports
      // success put every hive in place (a failure in the merge's own steps is traced and lets
      // the restore go on), a failed one left every hive as it was.
      for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(Bytes(files[i]), restored == 0 ? fresh[i] : std::string("old"))
            << calls << " " << step << " " << files[i];
      }
      if (!fired) {
        EXPECT_EQ(restored, 0u) << calls;
      }
    }
    EXPECT_FALSE(fired) << calls << ": the countdown ran out before the restore did";
    EXPECT_GT(step, 1u) << calls;
  }
}

TEST_F(RegTest, AHiveRecordThatNamesNoHiveOfThisMachineIsRefusedWithNothingWritten) {
  W32SimCloseWorld();
  OpenWorld(true);
  Recovery(true);
  const struct {
    const char* what;
    uint64_t root;
    const char* key;
    const char* path;
  } cases[] = {
      {"another root", 0xFFFFFFFF80000001ull, "SOFTWARE", "C:\\WINNT\\System32\\CONFIG\\SOFTWARE"},
      {"no hive of the machine", reg::kRootMachine, "OTHER", "C:\\WINNT\\System32\\CONFIG\\OTHER"},
      {"a file outside the configuration folder", reg::kRootMachine, "SOFTWARE",
       "C:\\WINNT\\SOFTWARE"},
      {"a way out by \"..\"", reg::kRootMachine, "SOFTWARE",
       "C:\\WINNT\\System32\\CONFIG\\..\\..\\SOFTWARE"},
      {"an unknown profile", reg::kRootUsers, "S-1-5-21-9-7", "C:\\Documents and Settings\\x\\n"},
      {"a profile's hive outside its folder", reg::kRootUsers, kAnn, "C:\\Temp\\ntuser.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStream stream;
    BND_CTX ctx{};
    BndInitContext(&ctx, &stream, MemoryStream::Calls());
    uint64_t offset = 0;
    ASSERT_EQ(PrvWriteBundleCountHeader(&ctx, 1, &offset), 0u);
    ASSERT_EQ(PrvWriteBundleHeader(&ctx, 354, 0xFFFFFFFF, 0, 0, "", "", &offset), 0u);
    ASSERT_EQ(BndWriteHiveRecord(&ctx, c.root, c.key, c.path, &offset), 0u);
    const std::string source = Host("Temp/source");
    std::ofstream(source) << "w32shive";
    ASSERT_EQ(BndAddFile(&ctx, c.path, "C:\\Temp\\source", nullptr, &offset), 0u);
    ASSERT_EQ(BndEndSection(&ctx, 354, 0, &offset), 0u);
    BndCloseContext(&ctx);
    EXPECT_EQ(Restore(stream.bytes), 3136u);
    fs::remove(source);
    for (const char* left : {"WINNT/SOFTWARE", "WINNT/SOFTWARE.NEW", "WINNT/System32/CONFIG/OTHER",
                             "WINNT/System32/CONFIG/OTHER.NEW", "Temp/ntuser.NEW"}) {
      EXPECT_FALSE(fs::exists(Host(left))) << left;
    }
  }
}

// A bundle of hive records, each with a small hive file recorded under its path.
std::vector<uint8_t> HiveBundle(const std::vector<std::pair<const char*, const char*>>& hives,
                                const std::string& source) {
  MemoryStream stream;
  BND_CTX ctx{};
  BndInitContext(&ctx, &stream, MemoryStream::Calls());
  uint64_t offset = 0;
  EXPECT_EQ(PrvWriteBundleCountHeader(&ctx, 1, &offset), 0u);
  EXPECT_EQ(PrvWriteBundleHeader(&ctx, 354, 0xFFFFFFFF, 0, 0, "", "", &offset), 0u);
  for (const auto& [key, path] : hives) {
    EXPECT_EQ(BndWriteHiveRecord(&ctx, reg::kRootMachine, key, path, &offset), 0u);
    EXPECT_EQ(BndAddFile(&ctx, path, source.c_str(), nullptr, &offset), 0u);
  }
  EXPECT_EQ(BndEndSection(&ctx, 354, 0, &offset), 0u);
  BndCloseContext(&ctx);
  return stream.bytes;
}

TEST_F(RegTest, AHivePathInAnotherLetterCaseIsTheLiveHiveAndAHiveTwiceIsRefused) {
  W32SimCloseWorld();
  ASSERT_NO_FATAL_FAILURE(OpenWorld(true));
  Recovery(true);
  std::ofstream(Host("Temp/source")) << "w32shive-restored";
  std::ofstream(Host("WINNT/System32/CONFIG/SOFTWARE"), std::ios::trunc) << "old";
  EXPECT_EQ(Restore(HiveBundle({{"SOFTWARE", "C:\\WINNT\\System32\\CONFIG\\SOFTWARE"},
                                {"software", "c:\\winnt\\system32\\config\\software"}},
                               "C:\\Temp\\source")),
            3136u);
  EXPECT_EQ(Bytes("WINNT/System32/CONFIG/SOFTWARE"), "old");
  ASSERT_EQ(Restore(HiveBundle({{"SOFTWARE", "c:\\winnt\\system32\\config\\software"}},
                               "C:\\Temp\\source")),
            0u);
  // The machine's own folders took it; no folder of the record's spelling was made.
  EXPECT_EQ(Bytes("WINNT/System32/CONFIG/SOFTWARE"), "w32shive-restored");
  EXPECT_FALSE(fs::exists(world_ / "c" / "winnt"));
}

TEST_F(RegTest, TheAddedListKeepsOneEntryPerLabelAndRefusesPathsItWouldCut) {
  reg::FreeAddedList();
  EXPECT_EQ(reg::RegAddKeyNotToRestore("One", "SYSTEM\\CurrentControlSet\\Control\\A"), 0u);
  EXPECT_EQ(reg::RegAddKeyNotToRestore("one", "CurrentControlSet\\Control\\B"), 0u);
  EXPECT_EQ(reg::RegAddKeyNotToRestore("Long", std::string(4096, 'x').c_str()), 3022u);
  EXPECT_EQ(reg::RegAddKeyNotToRestore("Fits", std::string(4095, 'y').c_str()), 0u);
  const reg::REG_KEY_LIST added = reg::CopyAddedList();
  EXPECT_EQ(added.names, (std::vector<std::string>{"One", "Fits"}));
  ASSERT_EQ(added.values.size(), 2u);
  EXPECT_EQ(added.values[0], "CurrentControlSet\\Control\\A");
  reg::FreeAddedList();
  EXPECT_TRUE(reg::CopyAddedList().names.empty());
}

TEST(RegListTest, MultiStringsAreReadWithinTheirLengthAndTheEnumKeyDropped) {
  const auto units = [](const std::u16string& text) {
    std::vector<uint8_t> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool parsed;
    std::vector<std::string> strings;
  } cases[] = {
      {"two strings", units(std::u16string(u"a\0bc\0\0", 6)), true, {"a", "bc"}},
      {"no final empty string", units(std::u16string(u"a\0b\0", 4)), true, {"a", "b"}},
      {"empty", {}, true, {}},
      {"a string not ended", units(u"abc"), false, {}},
      {"an odd length", {0x61, 0x00, 0x00}, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> strings;
    EXPECT_EQ(
        reg::ParseMultiString(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &strings),
        c.parsed)
        << c.what;
    if (c.parsed) {
      EXPECT_EQ(strings, c.strings) << c.what;
    }
  }
  reg::REG_KEY_LIST list;
  list.AppendValues({"CurrentControlSet\\Enum\\", "CurrentControlSet\\Enum\\X"});
  list.AppendValues({"A", "CurrentControlSet\\Enum\\"});
  EXPECT_EQ(list.values, (std::vector<std::string>{"CurrentControlSet\\Enum\\X", "A",
                                                   "CurrentControlSet\\Enum\\"}));
}

// ---- The module ----

class RegModuleTest : public RegTest {
 protected:
  void SetUp() override {
    RegTest::SetUp();
    if (HasFatalFailure()) return;
    testagent::Stop(agent_);
    agent_ = 0;
    _tagSYSMOD* module = &PrvRegModule()->descriptor;
    ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
    registered_ = true;
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "reg", "reg1", &reg_), SVC_OK);
  }
  void TearDown() override {
    if (reg_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(reg_));
    if (registered_) SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvRegModule()->descriptor));
    RegTest::TearDown();
  }
  uint32_t Call(uint32_t command, std::vector<SVC_VARIANT> arguments) {
    arguments.resize(8);
    return SvcCallDriverByHandle(reg_, command, arguments.data());
  }
  static SVC_VARIANT Number(uint32_t value) {
    SVC_VARIANT variant{};
    variant.type = SVC_VT_NUMBER;
    variant.value.u32 = value;
    return variant;
  }
  static SVC_VARIANT Pointer(void* pointer) {
    SVC_VARIANT variant{};
    variant.type = SVC_VT_POINTER;
    variant.value.pointer = pointer;
    return variant;
  }
  static SVC_VARIANT Utf8(const char* text) {
    SVC_VARIANT variant{};
    variant.type = SVC_VT_PUTF8;
    variant.value.text = text;
    return variant;
  }
  SVC_HANDLE reg_ = 0;
  bool registered_ = false;
};

TEST_F(RegModuleTest, TheRegistryObjectIsTheSystemStatesOneChildAndOtherContainersHaveNone) {
  ASSERT_EQ(SvcStartInstance(reg_, 0), SVC_OK);
  EXPECT_EQ(Call(IOCMD_AUTODETECT, {}), 0u);
  EXPECT_NE(OdsClsGetClassDriverHandle(reg::kClassRegistry), 0u);
  // Its name is the system-state catalog's.
  fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxsys.msg",
                ProgramDirectory() / "resource" / "krxxxsys.msg");
  ASSERT_EQ(SvcLoadMessage(66, "xxxsys"), SVC_OK);
  ODS_SCAN_HEAD scan{};
  ASSERT_EQ(Call(IOCMD_ODS_SCAN_BEGIN, {Number(reg::kClassSystemState), Pointer(&scan)}), 0u);
  EXPECT_EQ(scan.current.classId, 1864u);
  EXPECT_EQ(scan.current.kind, 5u);
  EXPECT_EQ(scan.current.attributes, 32u);
  EXPECT_STREQ(scan.current.name, "Registry");
  // The estimate: the hive files found, each once.
  uint64_t files = 0;
  for (const char* file : {"WINNT/System32/CONFIG/SAM", "WINNT/System32/CONFIG/SOFTWARE",
                           "WINNT/System32/CONFIG/SYSTEM", "WINNT/System32/CONFIG/DEFAULT",
                           "Documents and Settings/ann/ntuser.dat"}) {
    files += fs::file_size(Host(file));
  }
  EXPECT_EQ(scan.current.dataSizeLow | uint64_t{scan.current.dataSizeHigh} << 32, files);
  EXPECT_EQ(Call(IOCMD_ODS_SCAN_NEXT, {Number(reg::kClassSystemState), Pointer(&scan)}), 2u);
  EXPECT_EQ(Call(IOCMD_ODS_SCAN_END, {Number(reg::kClassSystemState), Pointer(&scan)}), 2u);
  // A foreign container: no children.
  EXPECT_EQ(Call(IOCMD_ODS_SCAN_BEGIN, {Number(1027), Pointer(&scan)}), 2u);
  SUP_IGNORE_STATUS(SvcUnloadMessage(66));
}

TEST_F(RegModuleTest, AnnouncementsReachTheAddedListUntilTheStop) {
  ASSERT_EQ(SvcStartInstance(reg_, 0), SVC_OK);
  EXPECT_EQ(Call(0x6000017, {Utf8("Label"), Utf8("SYSTEM\\CurrentControlSet\\X")}), 0u);
  EXPECT_EQ(Call(0x6000017, {Number(1), Utf8("x")}), 3022u);
  ASSERT_EQ(reg::CopyAddedList().names, std::vector<std::string>{"Label"});
  EXPECT_EQ(reg::CopyAddedList().values, std::vector<std::string>{"CurrentControlSet\\X"});
  ASSERT_EQ(SvcStopInstance(reg_), SVC_OK);
  EXPECT_TRUE(reg::CopyAddedList().names.empty());
}

TEST_F(RegModuleTest, TheProbeAnswersFromNt4ToVersion5Point32) {
  ASSERT_EQ(SvcStartInstance(reg_, 0), SVC_OK);
  const struct {
    uint32_t major, minor, status;
  } cases[] = {{3, 255, 59}, {4, 0, 0}, {5, 0, 0}, {5, 2, 0}, {5, 32, 0}, {5, 33, 59}, {6, 0, 59}};
  auto* identity = const_cast<_tagSVCOSIDENTITY*>(PrvGetOsIdentity());
  const _tagSVCOSIDENTITY saved = *identity;
  for (const auto& c : cases) {
    identity->osMajorVersion = c.major;
    identity->osMinorVersion = c.minor;
    EXPECT_EQ(Call(IOCMD_AUTODETECT, {}), c.status) << c.major << "." << c.minor;
  }
  *identity = saved;
}

class RegVistaTest : public RegModuleTest {
 protected:
  std::string Version() const override { return "major=6\nminor=0\nbuild=6000"; }
};

TEST_F(RegVistaTest, TheProbeDeclinesSixZero) {
  ASSERT_EQ(SvcStartInstance(reg_, 0), SVC_OK);
  EXPECT_EQ(Call(IOCMD_AUTODETECT, {}), 59u);
}

class RegServer2003Test : public RegModuleTest {
 protected:
  std::string Version() const override { return "major=5\nminor=2\nbuild=3790"; }
};

TEST_F(RegServer2003Test, TheProbeTakesFiveTwo) {
  ASSERT_EQ(SvcStartInstance(reg_, 0), SVC_OK);
  EXPECT_EQ(Call(IOCMD_AUTODETECT, {}), 0u);
}

}  // namespace
