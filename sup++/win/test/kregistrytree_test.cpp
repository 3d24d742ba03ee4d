// The registry key object's hives, key security and key trees on a world whose keys carry
// owners and access lists: what reading leaves alone, what granting keeps, and the copies,
// deletions, loads and unloads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kglobal.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kregistry.h"
#include "sup/status.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

using KB::KErrorBase;
using KB::KRegistry;

constexpr char kUser[] = "S-1-5-21-7-1000";
constexpr KB::TRACE_MESSAGE kReg = static_cast<KB::TRACE_MESSAGE>(249);
constexpr char kToken[] =
    "[token]\nuser=S-1-5-21-7-1000\ngroup=S-1-5-32-544\nprivilege=SeBackupPrivilege\n"
    "privilege=SeRestorePrivilege\nprivilege=SeTakeOwnershipPrivilege\n"
    "enabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\nenabled=SeTakeOwnershipPrivilege\n";
// A key as the system keeps its own: owned by SYSTEM, listing SYSTEM, Administrators and the
// user.
constexpr char kGuarded[] =
    "owner=S-1-5-18\nallow=S-1-5-18\\t0xF003F\nallow=S-1-5-32-544\\t0xF003F\n"
    "allow=S-1-5-21-7-1000\\t0x20019\n";

// A key path as the world's files write it, its separators escaped.
std::string Escaped(const std::string& path) {
  std::string escaped;
  for (const char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return escaped;
}

std::string Key(const std::string& path, const std::string& entries = {}) {
  return "[key]\npath=HKEY_LOCAL_MACHINE\\\\" + Escaped(path) + "\n" + entries;
}

class RegistryTreeTest : public WorldClassLayerTest {
 protected:
  void OpenWith(const std::string& registry) {
    std::filesystem::create_directories(world_ / "c" / "hives");
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::ofstream(world_ / "token") << kToken;
    std::ofstream(world_ / "registry") << registry;
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  // The world file's lines of one key (its path line first), as the world wrote them.
  std::vector<std::string> Entries(const std::string& path) const {
    std::ifstream file(world_ / "registry");
    std::string line;
    std::vector<std::string> entries;
    bool inside = false;
    while (std::getline(file, line)) {
      if (line == "[key]") {
        if (inside) break;
        continue;
      }
      if (line.rfind("path=", 0) == 0)
        inside = line == "path=HKEY_LOCAL_MACHINE\\\\" + Escaped(path);
      if (inside) entries.push_back(line);
    }
    return entries;
  }
  std::string Hive(const std::string& name) const {
    std::ifstream file(world_ / "c" / "hives" / name, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }
  static bool Exists(const char* path) {
    KRegistry probe;
    return probe.DoesKeyExist(HKEY_LOCAL_MACHINE, path);
  }
};

TEST_F(RegistryTreeTest, ExistenceChangesNoOwnerNorList) {
  OpenWith(Key("SOFTWARE") + Key("SOFTWARE\\Guarded", kGuarded) +
           Key("SOFTWARE\\Locked", "owner=S-1-5-18\ndeny=S-1-1-0\\t0xF003F\n"));
  const std::vector<std::string> before = Entries("SOFTWARE\\Guarded");
  ASSERT_EQ(before.size(), 5u);
  KRegistry registry;
  EXPECT_TRUE(registry.DoesKeyExist(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded"));
  EXPECT_TRUE(registry.DoesKeyExist(HKEY_LOCAL_MACHINE, "SOFTWARE", "Guarded"));
  // A list that refuses the user: read by the backup privilege.
  EXPECT_TRUE(registry.DoesKeyExist(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked"));
  EXPECT_FALSE(registry.DoesKeyExist(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing"));
  registry.Open(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ);
  EXPECT_TRUE(registry.DoesKeyExist("Guarded"));
  EXPECT_FALSE(registry.DoesKeyExist("Missing"));
  EXPECT_EQ(Entries("SOFTWARE\\Guarded"), before);
  EXPECT_EQ(Entries("SOFTWARE\\Locked"),
            (std::vector<std::string>{"path=HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Locked",
                                      "owner=S-1-5-18", "deny=S-1-1-0\\t0xF003F"}));
}

TEST_F(RegistryTreeTest, GrantingKeepsTheListsEntriesAndAddsTheUsersFirst) {
  OpenWith(Key("SOFTWARE") + Key("SOFTWARE\\Guarded", kGuarded) +
           Key("SOFTWARE\\Locked", "owner=S-1-5-18\ndeny=S-1-1-0\\t0xF003F\n"));
  KRegistry registry;
  registry.GrantAccess(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded");
  EXPECT_EQ(Entries("SOFTWARE\\Guarded"),
            (std::vector<std::string>{
                "path=HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Guarded", std::string("owner=") + kUser,
                std::string("allow=") + kUser + "\\t0xF003F", "allow=S-1-5-18\\t0xF003F",
                "allow=S-1-5-32-544\\t0xF003F", std::string("allow=") + kUser + "\\t0x20019"}));
  // A key that refused everyone opens with full access afterwards.
  registry.GrantAccess(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked");
  registry.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked", 0, KEY_ALL_ACCESS);
  registry.SetValueDWORD("Reached", 1);
  EXPECT_EQ(Entries("SOFTWARE\\Locked")[2], std::string("allow=") + kUser + "\\t0xF003F");
}

TEST_F(RegistryTreeTest, OwnershipChangesTheOwnerAlone) {
  OpenWith(Key("SOFTWARE") + Key("SOFTWARE\\Guarded", kGuarded));
  std::vector<std::string> expected = Entries("SOFTWARE\\Guarded");
  expected[1] = std::string("owner=") + kUser;
  KRegistry registry;
  registry.TakeOwnership(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded");
  EXPECT_EQ(Entries("SOFTWARE\\Guarded"), expected);
}

TEST_F(RegistryTreeTest, SecurityBelowAnyOtherRootIsRefusedBeforeAnythingChanges) {
  OpenWith(Key("SOFTWARE") + Key("SOFTWARE\\Guarded", kGuarded));
  const std::vector<std::string> before = Entries("SOFTWARE\\Guarded");
  KRegistry parent(HKEY_LOCAL_MACHINE, "SOFTWARE");
  KRegistry child;
  child.Open(parent.m_key, "Guarded", 0, KEY_READ);
  ExpectError(Thrown([&] { (void)child.GetKernelPath(); }), kReg, SVC_BAD_ARGUMENT,
              KErrorBase::KB_ERROR);
  ExpectError(Thrown([&] { child.TakeOwnership(); }), kReg, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR);
  ExpectError(Thrown([&] { child.GrantAccess(); }), kReg, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR);
  EXPECT_EQ(Entries("SOFTWARE\\Guarded"), before);
  EXPECT_STREQ(parent.GetKernelPath(), "MACHINE\\SOFTWARE");
  ExpectError(Thrown([] { KRegistry().GrantAccessToTree(); }), kReg, SVC_BAD_ARGUMENT,
              KErrorBase::KB_ERROR);
}

TEST_F(RegistryTreeTest, DeletionTakesTheWholeTreeAndRefusesAnEmptyPath) {
  OpenWith(Key("SOFTWARE") + Key("SOFTWARE\\App", kGuarded) + Key("SOFTWARE\\App\\One", kGuarded) +
           Key("SOFTWARE\\App\\One\\Deep", kGuarded) + Key("SOFTWARE\\App\\Two") +
           Key("SOFTWARE\\Apple"));
  KRegistry registry;
  for (const char* empty : {"", "\\", "\\\\"}) {
    SCOPED_TRACE(empty);
    ExpectError(Thrown([&] { registry.DeleteKey(HKEY_LOCAL_MACHINE, empty); }), kReg,
                SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR);
  }
  EXPECT_TRUE(Exists("SOFTWARE\\App\\One\\Deep"));
  ExpectError(Thrown([&] { registry.DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing"); }),
              KB::TRACE_SUP_EXC, ERROR_FILE_NOT_FOUND, KErrorBase::WIN32_ERROR);
  registry.Open(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS);
  registry.DeleteKey("App");
  EXPECT_FALSE(Exists("SOFTWARE\\App"));
  EXPECT_FALSE(Exists("SOFTWARE\\App\\One\\Deep"));
  EXPECT_TRUE(Exists("SOFTWARE\\Apple"));
}

TEST_F(RegistryTreeTest, CopiesKeepOrRebuildAnExistingDestinationAndLeaveTheSourceAlone) {
  const std::string source =
      Key("SOFTWARE") +
      Key("SOFTWARE\\Source", kGuarded + std::string("value=4\\t01000000\\tOwn\n")) +
      Key("SOFTWARE\\Source\\A", kGuarded + std::string("value=4\\t02000000\\ta\n")) +
      Key("SOFTWARE\\Source\\A\\A1", kGuarded + std::string("value=1\\t7800\\tv\n")) +
      Key("SOFTWARE\\Source\\B", kGuarded) + Key("SOFTWARE\\Target") +
      Key("SOFTWARE\\Target\\A", "value=4\\t09000000\\tx\n") + Key("SOFTWARE\\Target\\A\\Old");
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    W32SimCloseWorld();
    OpenWith(source);
    const std::vector<std::string> a = Entries("SOFTWARE\\Source\\A");
    const std::vector<std::string> a1 = Entries("SOFTWARE\\Source\\A\\A1");
    KRegistry target(HKEY_LOCAL_MACHINE, "SOFTWARE\\Target");
    target.CopyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Source", overwrite);
    EXPECT_EQ(Entries("SOFTWARE\\Source\\A"), a);
    EXPECT_EQ(Entries("SOFTWARE\\Source\\A\\A1"), a1);
    EXPECT_TRUE(Exists("SOFTWARE\\Target\\B"));
    // The source key's own values stay behind.
    EXPECT_EQ(Thrown([&] { (void)target.GetValueDWORD("Own"); }).GetOriginalCcode(),
              static_cast<unsigned int>(ERROR_FILE_NOT_FOUND));
    KRegistry copied(HKEY_LOCAL_MACHINE, "SOFTWARE\\Target\\A");
    if (overwrite) {
      EXPECT_EQ(copied.GetValueDWORD("a"), 2u);
      EXPECT_STREQ(KRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Target\\A\\A1").GetValueString("v"),
                   "x");
      EXPECT_FALSE(Exists("SOFTWARE\\Target\\A\\Old"));
      EXPECT_FALSE(copied.DoesKeyExist("x"));
    } else {
      EXPECT_EQ(copied.GetValueDWORD("x"), 9u);
      EXPECT_TRUE(Exists("SOFTWARE\\Target\\A\\Old"));
      EXPECT_FALSE(Exists("SOFTWARE\\Target\\A\\A1"));
    }
  }
}

TEST_F(RegistryTreeTest, ASourceOfValuesAloneCopiesNothingAndValuesCopyWhole) {
  OpenWith(Key("SOFTWARE") + Key("SOFTWARE\\Flat", "value=4\\t05000000\\tn\nvalue=3\\t\\tempty\n") +
           Key("SOFTWARE\\Target"));
  KRegistry target(HKEY_LOCAL_MACHINE, "SOFTWARE\\Target");
  target.CopyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Flat", true);
  EXPECT_FALSE(target.EnumKey());
  EXPECT_FALSE(target.EnumValue());
  target.CopyValues("ignored", HKEY_LOCAL_MACHINE, "SOFTWARE\\Flat");
  EXPECT_EQ(target.GetValueDWORD("n"), 5u);
  std::vector<unsigned char> empty{1};
  target.GetValueBinary("empty", empty);
  EXPECT_TRUE(empty.empty());
}

TEST_F(RegistryTreeTest, WalksStopAtTheRegistrysDepth) {
  // A world of no directory: deep trees would be written away at every key.
  ASSERT_EQ(std::getenv("KR_W32SIM_WORLD"), nullptr);
  std::u16string path = u"SOFTWARE\\Deep";
  for (int level = 0; level < 513; ++level) {
    path += u"\\k";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  }
  KRegistry target;
  target.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Copy", 0, KEY_ALL_ACCESS);
  ExpectError(Thrown([&] { target.CopyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Deep", false); }), kReg,
              85, KErrorBase::KB_ERROR);
}

TEST_F(RegistryTreeTest, LinkTargetsRoundTrip) {
  OpenWith(Key("SOFTWARE"));
  KRegistry registry;
  registry.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Link", 0, KEY_ALL_ACCESS);
  const char* target = "\\Registry\\Machine\\SOFTWARE\\Zielé";
  registry.SetValueLink(target);
  EXPECT_STREQ(registry.GetValueLink(), target);
  registry.SetValueLink("");
  EXPECT_STREQ(registry.GetValueLink(), "");
  registry.SetValueString("SymbolicLinkValue", "x");
  ExpectError(Thrown([&] { (void)registry.GetValueLink(); }), KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT,
              KErrorBase::KB_ERROR);
}

TEST_F(RegistryTreeTest, AFailedSaveKeepsTheEarlierFile) {
  OpenWith(Key("SOFTWARE") + Key("SOFTWARE\\App", "value=4\\t01000000\\tn\n"));
  KRegistry registry(HKEY_LOCAL_MACHINE, "SOFTWARE\\App");
  registry.SaveKey("C:\\hives\\app");
  const std::string saved = Hive("app");
  ASSERT_FALSE(saved.empty());
  registry.SetValueDWORD("n", 2);
  W32SimFailCalls("RegSaveKeyW", 1, ERROR_DISK_FULL);
  ExpectError(Thrown([&] { registry.SaveKey("C:\\hives\\app"); }), kReg, 85, KErrorBase::KB_ERROR);
  EXPECT_EQ(Hive("app"), saved);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(world_ / "c" / "hives"),
                          std::filesystem::directory_iterator()),
            1);
  registry.SaveKey("C:\\hives\\app");
  EXPECT_NE(Hive("app"), saved);
}

TEST_F(RegistryTreeTest, ALoadUnloadsWhatIsThereAndTheDestructorUnloadsEveryHive) {
  OpenWith(Key("SOFTWARE") + Key("SOFTWARE\\One", "value=4\\t01000000\\tn\n") +
           Key("SOFTWARE\\Two", "value=4\\t02000000\\tn\n"));
  KRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\One").SaveKey("C:\\hives\\one");
  KRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Two").SaveKey("C:\\hives\\two");
  {
    KRegistry registry;
    registry.LoadHive(HKEY_LOCAL_MACHINE, "First", "C:\\hives\\one");
    EXPECT_EQ(KRegistry(HKEY_LOCAL_MACHINE, "First").GetValueDWORD("n"), 1u);
    // A second load there unloads the first hive, then loads.
    const uint64_t unloads = W32SimCallCount("RegUnLoadKeyW");
    registry.LoadHive(HKEY_LOCAL_MACHINE, "First", "C:\\hives\\two");
    EXPECT_EQ(W32SimCallCount("RegUnLoadKeyW") - unloads, 1u);
    EXPECT_EQ(KRegistry(HKEY_LOCAL_MACHINE, "First").GetValueDWORD("n"), 2u);
    registry.LoadHive(HKEY_LOCAL_MACHINE, "Second", "C:\\hives\\one");
    ASSERT_EQ(registry.m_hives.size(), 2u);
    EXPECT_STREQ(registry.m_hives[0].second, "First");
    // The first unload fails; the second is still made.
    W32SimFailCalls("RegUnLoadKeyW", 1, ERROR_ACCESS_DENIED);
  }
  EXPECT_TRUE(Exists("First"));
  EXPECT_FALSE(Exists("Second"));
  KRegistry other;
  other.UnloadHive(HKEY_LOCAL_MACHINE, "First");
  EXPECT_FALSE(Exists("First"));
  ExpectError(Thrown([&] { other.UnloadHive(HKEY_LOCAL_MACHINE, "First"); }), kReg,
              ERROR_INVALID_PARAMETER, KErrorBase::WIN32_ERROR);
}

// Links need the global object's binder of ntdll.dll: none is made for a call.
TEST_F(RegistryTreeTest, WithoutTheGlobalObjectNoLinkIsMade) {
  std::ofstream(world_ / "modules") << "[C:\\Windows\\System32\\ntdll.dll]\nexport=NtCreateKey\n";
  OpenWith(Key("SOFTWARE"));
  const uint64_t loaded = W32SimLoadedModuleCount();
  ExpectError(Thrown([] {
                KRegistry().CreateLink("\\Registry\\Machine\\SOFTWARE\\Link",
                                       "\\Registry\\Machine\\SOFTWARE");
              }),
              kReg, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR);
  EXPECT_EQ(W32SimLoadedModuleCount(), loaded);
  EXPECT_FALSE(Exists("SOFTWARE\\Link"));
}

// In Windows PE a hive file is loaded from where its volume lies now; a file the restore map
// does not place fails before anything is loaded.
TEST_F(RegistryTreeTest, InWindowsPeAHiveLoadsFromItsRestoredVolume) {
  std::filesystem::create_directories(world_ / "e" / "hives");
  std::ofstream(world_ / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  OpenWith(Key("SOFTWARE") + Key("SOFTWARE\\One", "value=4\\t01000000\\tn\n") +
           Key("SOFTWARE\\Two", "value=4\\t02000000\\tn\n"));
  std::ofstream(world_ / "drives") << "[drives]\nC=c\nE=e\n";
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  // C:'s file holds One, the restored system's on E: holds Two.
  KRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\One").SaveKey("C:\\hives\\system");
  KRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Two").SaveKey("E:\\hives\\system");
  StopTracker();
  ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
  KB::KWinpeUtil& winpe = static_cast<KB::KGlobal*>(SvcGetGlobal())->GetWinpeUtil();
  winpe.SetWinpeMode();
  winpe.AddWinpeRestoreMap("C:\\", "E:\\");
  {
    KRegistry registry;
    registry.LoadHive(HKEY_LOCAL_MACHINE, "Restored", "C:\\hives\\system");
    EXPECT_EQ(KRegistry(HKEY_LOCAL_MACHINE, "Restored").GetValueDWORD("n"), 2u);
    const uint64_t loads = W32SimCallCount("RegLoadKeyW");
    ExpectError(
        Thrown([&] { registry.LoadHive(HKEY_LOCAL_MACHINE, "Other", "D:\\hives\\system"); }),
        KB::TRACE_CRITICAL, 126, KErrorBase::KB_ERROR);
    EXPECT_EQ(W32SimCallCount("RegLoadKeyW"), loads);
    EXPECT_EQ(registry.m_hives.size(), 1u);
  }
  EXPECT_FALSE(Exists("Restored"));
  EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
  StartTracker(false);
}

}  // namespace

namespace {

constexpr char kNtdll[] =
    "[C:\\Windows\\System32\\ntdll.dll]\nexport=NtCreateKey\nexport=NtSetValueKey\n"
    "export=NtClose\nexport=RtlInitUnicodeString\n";

class RegistryLinkTest : public RegistryTreeTest {
 protected:
  void SetUp() override {
    RegistryTreeTest::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(world_ / "modules") << kNtdll << "[C:\\Windows\\System32\\fmifs.dll]\n";
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
      StartTracker(false);
    }
    RegistryTreeTest::TearDown();
  }
  // Links are made through the global object's binder of ntdll.dll.
  void OpenWith(const std::string& registry) {
    RegistryTreeTest::OpenWith(registry);
    StopTracker();
    ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
    started_ = true;
  }
  bool started_ = false;
};

TEST_F(RegistryLinkTest, ALinkLeadsToItsTargetAndReadsBackAsALink) {
  OpenWith(Key("SOFTWARE") + Key("SOFTWARE\\Target", "value=4\\t07000000\\tn\n"));
  KRegistry registry;
  const char* target = "\\Registry\\Machine\\SOFTWARE\\Target";
  registry.CreateLink("\\Registry\\Machine\\SOFTWARE\\Link", target);
  EXPECT_EQ(KRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Link").GetValueDWORD("n"), 7u);
  // Below the link too.
  KRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Target").SetValueDWORD("m", 8);
  registry.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Link", 0, KEY_READ);
  EXPECT_EQ(registry.GetValueDWORD("m"), 8u);
  registry.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Link", REG_OPTION_OPEN_LINK, KEY_READ);
  EXPECT_STREQ(registry.GetValueLink(), target);
  ExpectError(Thrown([&] { registry.CreateLink("\\Device\\Elsewhere", target); }), kReg, 85,
              KErrorBase::KB_ERROR);
}

TEST_F(RegistryLinkTest, ALoopOfLinksEndsInAnError) {
  OpenWith(Key("SOFTWARE"));
  KRegistry registry;
  registry.CreateLink("\\Registry\\Machine\\SOFTWARE\\A", "\\Registry\\Machine\\SOFTWARE\\B");
  registry.CreateLink("\\Registry\\Machine\\SOFTWARE\\B", "\\Registry\\Machine\\SOFTWARE\\A");
  ExpectError(Thrown([&] { registry.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, KEY_READ); }),
              KB::TRACE_SUP_EXC, ERROR_CANT_RESOLVE_FILENAME, KErrorBase::WIN32_ERROR);
  // Walks over the keys holding them pass them by; the deletion takes the links alone.
  registry.GrantAccessToTree(HKEY_LOCAL_MACHINE, "SOFTWARE");
  KRegistry target;
  target.Create(HKEY_LOCAL_MACHINE, "Copy", 0, KEY_ALL_ACCESS);
  target.CopyTree(HKEY_LOCAL_MACHINE, "SOFTWARE", true);
  EXPECT_FALSE(target.EnumKey());
}

TEST_F(RegistryLinkTest, WalksNeverEnterALink) {
  OpenWith(Key("SOFTWARE") + Key("SOFTWARE\\App") + Key("Guarded", kGuarded) +
           Key("Guarded\\Inner", kGuarded + std::string("value=4\\t01000000\\tn\n")));
  KRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE")
      .CreateLink("\\Registry\\Machine\\SOFTWARE\\App\\Out", "\\Registry\\Machine\\Guarded");
  const std::vector<std::string> before = Entries("Guarded");
  const std::vector<std::string> inner = Entries("Guarded\\Inner");
  KRegistry registry;
  registry.GrantAccessToTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\App");
  EXPECT_EQ(Entries("Guarded"), before);
  KRegistry copy;
  copy.Create(HKEY_LOCAL_MACHINE, "Copy", 0, KEY_ALL_ACCESS);
  copy.CopyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\App", true);
  EXPECT_FALSE(copy.EnumKey());
  registry.DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\App");
  EXPECT_FALSE(Exists("SOFTWARE\\App"));
  EXPECT_EQ(Entries("Guarded\\Inner"), inner);
}

}  // namespace
