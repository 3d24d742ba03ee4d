// The registry object over a stand-in world: the keys-not-to-restore texts parsed into root,
// hive, key path and mode, a multi-string's first string read within its returned length, the
// list built from the built-in entries and the live values without duplicates, and the
// switches of the object's profile section.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kclientctx.h"
#include "kregistryobjctx.h"
#include "kregistryobjimp.h"
#include "osux_fixture.h"
#include "registry_text.h"
#include "sup++/kprofile.h"
#include "sup++/win/kregistry.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"

namespace fs = std::filesystem;

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using registry_text::Key;
using vam::KKeyNotToRestoreEntry;
using vam::KRegistryObjImp;
using vam_test::HasLine;
using vam_test::StatusOf;

constexpr char kWriter[] = "{afbab4a2-367d-4d15-a586-71dbb18f8485}";
constexpr char kKeysNotToRestore[] =
    "SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\KeysNotToRestore";
constexpr char kInstanceName[] = "v601";

// The bytes of a literal's units, its own terminator left off: every zero inside counts.
template <size_t N>
std::string Bytes(char16_t const (&units)[N]) {
  return std::string(reinterpret_cast<char const*>(units), (N - 1) * 2);
}

// A trace capture with the registry's and the critical classes enabled.
class RegTrace {
 public:
  RegTrace() {
    for (uint32_t traceClass : {vam::kTraceVamReg, vam::kTraceCritical}) {
      EXPECT_EQ(SvcEnableMessage(static_cast<TRACE_MESSAGE>(traceClass)), SVC_OK);
    }
  }
  ~RegTrace() {
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamReg)));
  }
  std::vector<std::string> Texts(uint32_t traceClass) { return capture_.Texts(traceClass); }

 private:
  osux_fixture::TraceCapture capture_;
};

class RegistryObjImpTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"drives", "[drives]\nC=c\n"},
            {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"environment",
             "[variables]\nSystemDrive=C:\nSystemRoot=C:\\\\Windows\nwindir=C:\\\\Windows\n"},
            {"registry", Key("HKEY_LOCAL_MACHINE\\SYSTEM") +
                             Key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet") +
                             Key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control") +
                             Key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\"
                                 "BackupRestore") +
                             Key(std::string("HKEY_LOCAL_MACHINE\\") + kKeysNotToRestore)}};
  }

  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(fresh_world::Environment::Folder() / "c" / "Windows");
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    _tagSYSINS* instance = *manager_;
    std::strcpy(instance->name, kInstanceName);
    object_ = std::make_unique<KRegistryObjImp>(manager_.get(), nullptr, KB::KString("Registry"),
                                                KB::KWinUtil::KWinGuid(KB::KString(kWriter)));
    client_ = std::make_unique<vam::KClientCtx>(nullptr, 0);
    client_->InitializeForRestore_Stage1({});
    std::unique_ptr<vam::KSysObjCtx> made = object_->CreateObjectCtx(client_.get(), nullptr);
    context_.reset(dynamic_cast<vam::KRegistryObjCtx*>(made.release()));
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    context_.reset();
    client_.reset();
    object_.reset();
    manager_.reset();
    VamTest::TearDown();
  }

  // A value of the live KeysNotToRestore key, its bytes as given.
  static void LiveValue(char const* name, unsigned long type, std::string const& bytes) {
    KB::KRegistry key("KRegistry");
    key.Open(HKEY_LOCAL_MACHINE, KB::KString(kKeysNotToRestore), 0, 0xF003F);
    key.SetValue(KB::KString(name), type, bytes.data(), static_cast<unsigned long>(bytes.size()));
  }

  // The object's section of the product configuration: each switch named is set to "no", the
  // others removed.
  void Configure(std::vector<std::string> const& off) {
    char directory[SVC_PATH_BYTES] = {};
    ASSERT_EQ(SvcGetPathMap(6, sizeof directory, directory), SVC_OK);
    KB::KProfile profile(KB::KString((fs::path(directory) / SvcGetOEMDataEx()->inifile).c_str()));
    const KB::KString section = object_->GetProfileSection();
    for (char const* key : {"processKeysNotToRestore", "processSystemHive", "replaceHives"}) {
      profile.DeleteKey(section, KB::KString(key));
    }
    for (std::string const& key : off) profile.PutString(section, KB::KString(key.c_str()), "no");
    profile.Close();
  }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<KRegistryObjImp> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KRegistryObjCtx> context_;
};

// ---- Parsing ----

TEST_F(RegistryObjImpTest, ATextGivesItsRootHiveKeyPathAndMode) {
  struct Row {
    char const* text;
    HKEY root;
    char const* hive;
    char const* keyPath;
    int32_t mode;
  };
  const Row rows[] = {
      {"MountedDevices\\", HKEY_LOCAL_MACHINE, "SYSTEM", "MountedDevices\\", 1},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Key\\*", HKEY_LOCAL_MACHINE, "SOFTWARE",
       "Vendor\\Key\\", 0},
      {"CurrentControlSet\\Control\\Foo", HKEY_LOCAL_MACHINE, "SYSTEM",
       "CurrentControlSet\\Control\\Foo", 2},
      // Case is ignored; every trailing star goes.
      {"hkey_current_user\\Software\\App\\***", HKEY_CURRENT_USER, "SOFTWARE", "App\\", 0},
      {"HKEY_USERS\\SAM\\Domains\\x", HKEY_USERS, "SAM", "Domains\\x", 2},
      {"HKEY_CLASSES_ROOT\\components\\y\\", HKEY_CLASSES_ROOT, "COMPONENTS", "y\\", 1},
      {"HKEY_CURRENT_CONFIG\\Hardware\\z", HKEY_CURRENT_CONFIG, "HARDWARE", "z", 2},
      {"Security\\Policy\\", HKEY_LOCAL_MACHINE, "SECURITY", "Policy\\", 1},
      // A hive is a whole first element; what only begins like one lies in the system hive.
      {"SAMPLE\\Key", HKEY_LOCAL_MACHINE, "SYSTEM", "SAMPLE\\Key", 2},
      {"SYSTEMX\\SYSTEM\\foo", HKEY_LOCAL_MACHINE, "SYSTEM", "SYSTEMX\\SYSTEM\\foo", 2},
      {"SYSTEM\\Setup\\*", HKEY_LOCAL_MACHINE, "SYSTEM", "Setup\\", 0},
      // A root is a whole first element too.
      {"HKEY_LOCAL_MACHINEX\\a", HKEY_LOCAL_MACHINE, "SYSTEM", "HKEY_LOCAL_MACHINEX\\a", 2},
      {"HKEY_USERS\\.DEFAULT\\Keyboard Layout", HKEY_USERS, "SYSTEM", ".DEFAULT\\Keyboard Layout",
       2}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.text);
    KKeyNotToRestoreEntry entry;
    KRegistryObjImp::ParseKeyNotToRestore(KB::KString(row.text), entry);
    EXPECT_EQ(entry.root, row.root);
    EXPECT_STREQ(static_cast<char const*>(entry.hive), row.hive);
    EXPECT_STREQ(static_cast<char const*>(entry.keyPath), row.keyPath);
    EXPECT_EQ(entry.restoreMode, row.mode);
  }
}

TEST_F(RegistryObjImpTest, AParsedKeyIsTracedWithItsRootsName) {
  RegTrace trace;
  KKeyNotToRestoreEntry entry;
  KRegistryObjImp::ParseKeyNotToRestore(KB::KString("HKEY_USERS\\SOFTWARE\\A\\B"), entry);
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceVamReg),
                      "KRegistryObjImp Parsed key HKEY_USERS\\SOFTWARE\\A\\B as HKEY_USERS\\A\\B"));
}

TEST_F(RegistryObjImpTest, OnlyAFirstStringEndedWithinTheReturnedLengthCounts) {
  struct Row {
    char const* what;
    std::string bytes;
    unsigned long length;  // of the returned value
    bool read;
    char const* text;
  };
  const std::string two = Bytes(u"First\0Second\0\0");
  const std::string open = Bytes(u"Abc");
  const std::string odd = Bytes(u"AB\0") + "x";
  const std::vector<Row> rows = {
      {"two strings", two, static_cast<unsigned long>(two.size()), true, "First"},
      {"one string without its list's end", Bytes(u"Only\0"), 10, true, "Only"},
      {"no terminator", open, static_cast<unsigned long>(open.size()), false, ""},
      // The buffer's zero lies beyond what the registry returned.
      {"terminator past the length", two, 10, false, ""},
      {"an odd length short of the terminator", odd, 5, false, ""},
      {"an odd length past it", odd, 7, true, "AB"},
      {"empty first string", Bytes(u"\0\0"), 4, false, ""},
      {"nothing", two, 0, false, ""},
      {"a single byte", two, 1, false, ""}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    KB::KString text("unchanged");
    EXPECT_EQ(KRegistryObjImp::FirstKeyText(
                  reinterpret_cast<unsigned char const*>(row.bytes.data()), row.length, text),
              row.read);
    if (row.read) {
      EXPECT_STREQ(static_cast<char const*>(text), row.text);
    }
  }
  KB::KString text;
  EXPECT_FALSE(KRegistryObjImp::FirstKeyText(nullptr, 8, text));
}

// ---- The list of keys not to restore ----

TEST_F(RegistryObjImpTest, TheListHoldsTheBuiltInEntriesThenEachLiveValueOnce) {
  // A user's copy of a built-in entry in another case, a multi-string of two strings, a value
  // with no key in it, and values that are no multi-string or have no ended first string.
  LiveValue("Mount Manager", REG_MULTI_SZ, Bytes(u"mounteddevices\\\0Other\\*\0\0"));
  LiveValue("Vendor", REG_MULTI_SZ,
            Bytes(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Key\\*\0Ignored\\Second\0\0"));
  LiveValue("Foo", REG_MULTI_SZ, Bytes(u"CurrentControlSet\\Control\\Foo\0\0"));
  LiveValue("Open", REG_MULTI_SZ, Bytes(u"Unended\\Key"));
  LiveValue("Empty", REG_MULTI_SZ, Bytes(u"\0\0"));
  LiveValue("Text", REG_SZ, Bytes(u"Plain\\Text\0"));
  LiveValue("Again", REG_MULTI_SZ, Bytes(u"CurrentControlSet\\Control\\foo\0\0"));
  RegTrace trace;
  std::vector<KKeyNotToRestoreEntry> list;
  object_->CollectKeysNotToRestore(list);
  struct Expected {
    char const* hive;
    char const* keyPath;
    int32_t mode;
  };
  const std::vector<Expected> expected = {
      {"system", "CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations", 2},
      {"system", "MountedDevices\\", 1},
      {"system", "CurrentControlSet\\Services\\", 0},
      {"SOFTWARE", "Vendor\\Key\\", 0},
      {"SYSTEM", "CurrentControlSet\\Control\\Foo", 2}};
  ASSERT_EQ(list.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].root, HKEY_LOCAL_MACHINE);
    EXPECT_STREQ(static_cast<char const*>(list[i].hive), expected[i].hive);
    EXPECT_STREQ(static_cast<char const*>(list[i].keyPath), expected[i].keyPath);
    EXPECT_EQ(list[i].restoreMode, expected[i].mode);
  }
  const std::vector<std::string> lines = trace.Texts(vam::kTraceVamReg);
  EXPECT_TRUE(HasLine(lines, "KRegistryObjImp Not re-adding duplicate entry Entry: "));
  EXPECT_TRUE(HasLine(lines, "KRegistryObjImp Adding entry Entry: "));
  EXPECT_TRUE(HasLine(lines, "Key path Vendor\\Key\\"));
  EXPECT_TRUE(HasLine(lines, "Restore mode 0"));
  EXPECT_TRUE(HasLine(lines, "Hive SOFTWARE"));
  for (char const* skipped : {"Open", "Empty", "Text"}) {
    EXPECT_TRUE(HasLine(lines, std::string("KRegistryObjImp Skipping keys not to restore value "
                                           "without a key ") +
                                   skipped))
        << skipped;
  }
  EXPECT_FALSE(HasLine(lines, "Second"));
  EXPECT_FALSE(HasLine(lines, "Other"));
}

TEST_F(RegistryObjImpTest, EntriesAreDuplicatesOnlyWithTheirRootAndModeAlike) {
  KKeyNotToRestoreEntry base;
  base.keyPath = "MountedDevices\\";
  base.hive = "system";
  base.restoreMode = KKeyNotToRestoreEntry::kKeepKey;
  struct Row {
    char const* what;
    HKEY root;
    char const* keyPath;
    char const* hive;
    int32_t mode;
    bool duplicate;
  };
  const Row rows[] = {
      {"same but case", HKEY_LOCAL_MACHINE, "MOUNTEDDEVICES\\", "SYSTEM", 1, true},
      {"another mode", HKEY_LOCAL_MACHINE, "MountedDevices\\", "system", 0, false},
      {"another root", HKEY_USERS, "MountedDevices\\", "system", 1, false},
      {"another hive", HKEY_LOCAL_MACHINE, "MountedDevices\\", "software", 1, false},
      {"another path", HKEY_LOCAL_MACHINE, "MountedDevices", "system", 1, false}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    KKeyNotToRestoreEntry other;
    other.root = row.root;
    other.keyPath = row.keyPath;
    other.hive = row.hive;
    other.restoreMode = row.mode;
    EXPECT_EQ(other.IsDuplicateOf(base), row.duplicate);
    std::vector<KKeyNotToRestoreEntry> list{base};
    object_->AddKeyNotToRestore(list, other);
    EXPECT_EQ(list.size(), row.duplicate ? 1u : 2u);
  }
}

class NoKeysNotToRestoreTest : public RegistryObjImpTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"registry", Key("HKEY_LOCAL_MACHINE\\SYSTEM")}};
  }
};

TEST_F(NoKeysNotToRestoreTest, WithoutTheLiveKeyTheProcessingFails) {
  RegTrace trace;
  EXPECT_NE(StatusOf([&] { object_->ProcessKeysNotToRestore(context_.get()); }), SVC_OK);
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceCritical),
                      "KRegistryObjImp Failed to process keys not to restore "));
}

// ---- Switches and the object's fixed answers ----

TEST_F(RegistryObjImpTest, EachSwitchOffIsReadAndTracedInItsOrder) {
  struct Row {
    char const* what;
    std::vector<std::string> lines;
    bool keys;
    bool system;
    bool replace;
    std::vector<std::string> critical;
  };
  const std::vector<Row> rows = {
      {"none set", {}, true, true, true, {}},
      {"all off",
       {"replaceHives", "processSystemHive", "processKeysNotToRestore"},
       false,
       false,
       false,
       {"Registry will not honor KeysNotToRestore", "Registry will not process system hive",
        "Registry will not replace hives"}},
      {"system hive off",
       {"processSystemHive"},
       true,
       false,
       true,
       {"Registry will not process system hive"}}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    Configure(row.lines);
    RegTrace trace;
    object_->LoadSwitches(context_.get());
    EXPECT_EQ(context_->GetProcessKeysNotToRestore(), row.keys);
    EXPECT_EQ(context_->GetProcessSystemHive(), row.system);
    EXPECT_EQ(context_->GetReplaceHives(), row.replace);
    std::vector<std::string> critical;
    for (std::string const& line : trace.Texts(vam::kTraceCritical)) {
      if (line.starts_with("KRegistryObjImp Registry will not")) {
        critical.push_back(line.substr(std::strlen("KRegistryObjImp ")));
      }
    }
    EXPECT_EQ(critical, row.critical);
  }
}

TEST_F(RegistryObjImpTest, TheObjectRestoresLateWithARegistryContext) {
  EXPECT_EQ(object_->GetSequence(), 30000u);
  EXPECT_EQ(std::string(context_->GetDerivedName()), "KRegistryObjCtx");
  const struct {
    char const* file;
    bool mounted;
  } rows[] = {{"SYSTEM", true},      {"software", true}, {"Default", true},
              {"ntuser.dat", false}, {"..", false},      {"", false}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.file);
    if (row.mounted) {
      EXPECT_EQ(std::string(KRegistryObjImp::GetMountName(context_.get(), KB::KString(row.file))),
                std::string("reg_restore_") + row.file);
      EXPECT_EQ(std::string(KRegistryObjImp::GetMountName(context_.get(),
                                                          KB::KString("C:\\{guid}\\") + row.file)),
                std::string("reg_restore_") + row.file);
    } else {
      EXPECT_EQ(
          StatusOf([&] { KRegistryObjImp::GetMountName(context_.get(), KB::KString(row.file)); }),
          vam::kStatusCorruptRecord);
    }
  }
}

}  // namespace
