// The registry object over a stand-in world: the keys-not-to-restore texts parsed into root,
// hive, key path and mode, a multi-string's first string read within its returned length, the
// list built from the built-in entries and the live values without duplicates, and the
// switches of the object's profile section.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kglobal.h"
#include "kheadermanager.h"
#include "kregistryobjctx.h"
#include "kregistryobjimp.h"
#include "ksysobjctx.h"
#include "kwriter.h"
#include "osux_fixture.h"
#include "registry_text.h"
#include "sup++/kglobalapi.h"
#include "sup++/kprofile.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/kernel.h"
#include "vam_bundlewriter.h"
#include "vam_fixture.h"
#include "vam_memory_io.h"
#include "vam_objects.h"
#include "vam_writers.h"
#include "w32sim/file.h"
#include "w32sim/world.h"

namespace fs = std::filesystem;

namespace {

// Registered during static initialisation, so the world's environment is in place when googletest
// starts the first test.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using registry_text::Key;
using vam::KKeyNotToRestoreEntry;
using vam::KRegistryObjImp;
using vam_test::HasLine;
using vam_test::StatusOf;

// The registry object is built with this id, and the backup test's writer section uses it too. The
// two must agree for the object to find its writer.
constexpr char kWriter[] = "{afbab4a2-367d-4d15-a586-71dbb18f8485}";
// Relative to HKEY_LOCAL_MACHINE. The world below creates the key under that root, and LiveValue
// opens it there.
constexpr char kKeysNotToRestore[] =
    "SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\KeysNotToRestore";
constexpr char kInstanceName[] = "v601";

// The bytes of a literal's units, its own terminator left off: every zero inside counts.
template <size_t N>
std::string Bytes(char16_t const (&units)[N]) {
  // N counts the literal's own terminator, hence N - 1 units of two bytes each: u"Abc" gives 6
  // bytes and u"Only\0" gives 10. Passing the length keeps the zeros inside, which a plain C
  // string would end at.
  return std::string(reinterpret_cast<char const*>(units), (N - 1) * 2);
}

// A trace capture with the registry's and the critical classes enabled.
class RegTrace {
 public:
  // Lines are captured only while this object lives, so a test creates it after preparing its data
  // and before the call it watches.
  RegTrace() {
    for (uint32_t traceClass : {vam::kTraceVamReg, vam::kTraceCritical}) {
      // A constructor cannot use the ASSERT macros, because they return a value-less result from
      // the function, so a failure here is recorded and the test goes on.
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

// Gives each test a live world, a manager, the registry object and a restore context made by that
// object. Derived classes replace WorldFiles to change the machine and extend SetUp to add files.
// Neither changes how the four objects are built.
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
    // Without this check a failed base set-up would go on to build a manager over a missing world.
    if (HasFatalFailure()) return;
    fs::create_directories(fresh_world::Environment::Folder() / "c" / "Windows");
    // The manager comes first because the registry object keeps working with the pointer it is
    // given here.
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    _tagSYSINS* instance = *manager_;
    std::strcpy(instance->name, kInstanceName);
    object_ = std::make_unique<KRegistryObjImp>(manager_.get(), nullptr, KB::KString("Registry"),
                                                KB::KWinUtil::KWinGuid(KB::KString(kWriter)));
    client_ = std::make_unique<vam::KClientCtx>(nullptr, 0);
    client_->InitializeForRestore_Stage1({});
    // The context is obtained from the object, as production code would get it, rather than
    // constructed directly. The cast and the check below confirm that the object makes the
    // registry's own kind of context.
    std::unique_ptr<vam::KSysObjCtx> made = object_->CreateObjectCtx(client_.get(), nullptr);
    context_.reset(dynamic_cast<vam::KRegistryObjCtx*>(made.release()));
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    // Reverse order of creation: the context refers to the client and the object, and the object
    // to the manager. All of them go before the base removes the world.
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
    // The bytes and their exact count go in as given, and nothing adds a terminator. That lets a
    // test store multi-strings that are unended or empty.
    key.SetValue(KB::KString(name), type, bytes.data(), static_cast<unsigned long>(bytes.size()));
  }

  // The object's section of the product configuration: each switch named is set to "no", the
  // others removed.
  void Configure(std::vector<std::string> const& off) {
    char directory[SVC_PATH_BYTES] = {};
    ASSERT_EQ(SvcGetPathMap(6, sizeof directory, directory), SVC_OK);
    KB::KProfile profile(KB::KString((fs::path(directory) / SvcGetOEMDataEx()->inifile).c_str()));
    const KB::KString section = object_->GetProfileSection();
    // The configuration file keeps its contents between calls, so each switch is removed first.
    // Otherwise a "no" written for one row would still hold in the next.
    for (char const* key : {"processKeysNotToRestore", "processSystemHive", "replaceHives"}) {
      profile.DeleteKey(section, KB::KString(key));
    }
    for (std::string const& key : off) profile.PutString(section, KB::KString(key.c_str()), "no");
    // Closed before returning, so that the file is complete when the code under test reads the
    // switches.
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
  // The ending sets the mode: a trailing star gives 0, a trailing backslash 1, anything else 2.
  // "HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Key\*" loses its root, then its hive SOFTWARE, then the
  // star, which leaves "Vendor\Key\" with mode 0. With no root named it is HKEY_LOCAL_MACHINE, and
  // with no hive named it is SYSTEM, the whole rest staying in the key path.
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
    // A new entry for each row, so that no field can keep the value of the row before.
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
  // The traced form joins the root's name and the key path, leaving out the hive: SOFTWARE stands
  // on the left of "as" and is gone on the right.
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
  // "First" and its zero, "Second" and two zeros make 14 units, so 28 bytes. The rows below reuse
  // this buffer with shorter lengths, to show that the length decides and not what lies in memory.
  const std::string two = Bytes(u"First\0Second\0\0");
  const std::string open = Bytes(u"Abc");
  // Three units and one stray byte, 7 bytes in all, for the lengths that end in the middle of a
  // unit.
  const std::string odd = Bytes(u"AB\0") + "x";
  // Only whole units within the length count. Length 10 of the first buffer covers exactly "First"
  // and misses its zero. Length 5 of the odd one covers A, B and half of the terminator, so
  // nothing is read, while length 7 covers the terminator and ignores the seventh byte. A string
  // that is ended but empty counts as none.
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
    // The text is compared only when a string was read. What it holds after a refusal is not laid
    // down here, so callers must go by the result.
    if (row.read) {
      EXPECT_STREQ(static_cast<char const*>(text), row.text);
    }
  }
  KB::KString text;
  // A null buffer is refused even though the stated length is not zero.
  EXPECT_FALSE(KRegistryObjImp::FirstKeyText(nullptr, 8, text));
}

// ---- The list of keys not to restore ----

TEST_F(RegistryObjImpTest, TheListHoldsTheBuiltInEntriesThenEachLiveValueOnce) {
  // A user's copy of a built-in entry in another case, a multi-string of two strings, a value
  // with no key in it, and values that are no multi-string or have no ended first string.
  LiveValue("Mount Manager", REG_MULTI_SZ, Bytes(u"mounteddevices\\\0Other\\*\0\0"));
  // Only the first string of a value becomes an entry. The second one here and "Other\*" above are
  // there to show that they reach neither the list nor the trace.
  LiveValue("Vendor", REG_MULTI_SZ,
            Bytes(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Key\\*\0Ignored\\Second\0\0"));
  LiveValue("Foo", REG_MULTI_SZ, Bytes(u"CurrentControlSet\\Control\\Foo\0\0"));
  // Three values that give no entry, each for its own reason: a first string without a terminator,
  // an empty first string, and a well-formed text of the wrong type.
  LiveValue("Open", REG_MULTI_SZ, Bytes(u"Unended\\Key"));
  LiveValue("Empty", REG_MULTI_SZ, Bytes(u"\0\0"));
  LiveValue("Text", REG_SZ, Bytes(u"Plain\\Text\0"));
  // Differs from "Foo" in case alone, so it is a duplicate. The list keeps the spelling it met
  // first, "Foo".
  LiveValue("Again", REG_MULTI_SZ, Bytes(u"CurrentControlSet\\Control\\foo\0\0"));
  RegTrace trace;
  std::vector<KKeyNotToRestoreEntry> list;
  object_->CollectKeysNotToRestore(list);
  struct Expected {
    char const* hive;
    char const* keyPath;
    int32_t mode;
  };
  // The three built-in entries come first, with their hive spelled "system" in lower case. The
  // live "mounteddevices\" duplicates the second and leaves it as it was; the live keys Vendor and
  // Foo follow in the order they were set.
  const std::vector<Expected> expected = {
      {"system", "CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations", 2},
      {"system", "MountedDevices\\", 1},
      {"system", "CurrentControlSet\\Services\\", 0},
      {"SOFTWARE", "Vendor\\Key\\", 0},
      {"SYSTEM", "CurrentControlSet\\Control\\Foo", 2}};
  // Fatal on purpose: the loop below indexes the list by the expected count and would run past the
  // end of a shorter one.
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
  // Each skipped value is traced by its name, so someone reading the trace can find the value that
  // had no effect.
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
  // The root is not set here. The first row matches it with HKEY_LOCAL_MACHINE, so that is the
  // root a new entry starts with.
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
  // The first row differs only in the case of path and hive and is a duplicate. Each other row
  // changes one field and is not. In the last row that change is just the missing backslash, since
  // paths are compared as written.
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
    // The list begins with the base entry, so its size tells the outcome: 1 when the entry was
    // dropped as a duplicate, 2 when it was added.
    object_->AddKeyNotToRestore(list, other);
    EXPECT_EQ(list.size(), row.duplicate ? 1u : 2u);
  }
}

// The registry ends at SYSTEM. The object and its context can still be made, because the key is
// needed only once the keys are processed.
class NoKeysNotToRestoreTest : public RegistryObjImpTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"registry", Key("HKEY_LOCAL_MACHINE\\SYSTEM")}};
  }
};

TEST_F(NoKeysNotToRestoreTest, WithoutTheLiveKeyTheProcessingFails) {
  RegTrace trace;
  // A machine without the key is a failure, not an empty list: the error leaves the call and is
  // also traced as critical.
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
  // The second row names the switches in reverse, yet the expected lines run keys, system hive,
  // replace. The order comes from the code that reads them, not from the file.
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
    // The same context serves all rows. In the third row two switches must be on again after the
    // second row turned them off, so LoadSwitches has to set each one both ways and not merely
    // switch off.
    object_->LoadSwitches(context_.get());
    EXPECT_EQ(context_->GetProcessKeysNotToRestore(), row.keys);
    EXPECT_EQ(context_->GetProcessSystemHive(), row.system);
    EXPECT_EQ(context_->GetReplaceHives(), row.replace);
    std::vector<std::string> critical;
    // Other components may write critical lines as well. Only the switch messages are kept, with
    // the common prefix removed, so that both text and order can be compared.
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
  // The mount name is "reg_restore_" and the file name in the case given, with any folder in front
  // dropped. A name that is no hive is refused as a corrupt record, which keeps "..", an empty
  // name or an ordinary file from ever naming a registry key.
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

// ---- Backup ----

constexpr char kRegistryInstance[] = "{11111111-0000-0000-0000-0000000000E1}";

class RegistryBackupTest : public RegistryObjImpTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    using registry_text::Text;
    // The profile list is repeated here because this world replaces the base's whole registry. The
    // default profile has a readable path like the others, so only its name can keep it out.
    const std::string list =
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
    std::string registry =
        Key("HKEY_LOCAL_MACHINE\\SOFTWARE") + Key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft") +
        Key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT") +
        Key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion") + Key(list) +
        Key(list + "\\.DEFAULT", {Text("ProfileImagePath", u"C:\\Users\\Default")}) +
        Key(list + "\\S-1-5-21-1", {Text("ProfileImagePath", u"C:\\Users\\alice")}) +
        Key(list + "\\S-1-5-21-2", {Text("ProfileImagePath", u"C:\\Users\\bob")});
    // In the writer's file line the parts after "config" are separated by tabs, written as a
    // backslash and a t. It reads: folder C:\Windows\System32\config, file spec "*", then "no" and
    // "0". The doubled backslashes stand for single ones.
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"environment", "[variables]\nSystemDrive=C:\nSystemRoot=C:\\\\Windows\n"},
            {"vss", vam_test::WriterSection(kRegistryInstance, kWriter, "Registry Writer") +
                        "[component]\ntype=1\nname=Registry\nselectable=yes\n"
                        "file=C:\\\\Windows\\\\System32\\\\config\\t*\\tno\\t0\n"},
            {"registry", registry}};
  }
  void SetUp() override {
    RegistryObjImpTest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path users = fresh_world::Environment::Folder() / "c" / "Users";
    // The default profile gets a hive file as well. If it had none, the test could not tell a
    // skipped profile from a missing file.
    for (char const* user : {"Default", "alice", "bob"}) {
      fs::create_directories(users / user);
      std::ofstream(users / user / "NTUSER.DAT") << "hive";
    }
    fs::create_directories(fresh_world::Environment::Folder() / "c" / "Windows" / "System32" /
                           "config");
  }
};

TEST_F(RegistryBackupTest, EachUsersProfileHiveJoinsTheRegistryComponent) {
  // Ties the object to the writer instance of the world's vss section. It must come before
  // InitializeForBackup, which is handed the object and picks up its writer.
  object_->Bind(KB::KWinUtil::KWinGuid(KB::KString(kRegistryInstance)), vam::KComponentRef());
  // A separate client with the real manager. The fixture's own client and context are set up for a
  // restore and take no part here.
  auto backup = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
  backup->InitializeForBackup({object_.get()});
  ASSERT_EQ(backup->GetWriters().size(), 1u);
  std::unique_ptr<vam::KSysObjCtx> context = object_->CreateObjectCtx(backup.get(), nullptr);
  object_->BackupBegin(context.get());
  vam::KWriter* writer = backup->GetWriters()[0].get();
  // Fatal, like the check on the writers above, because the component at index 0 is used next.
  ASSERT_EQ(writer->GetComponents().size(), 1u);
  std::vector<std::string> files;
  // Each descriptor is flattened to "path spec" so that the list compares as plain text. The hives
  // added from profiles have a path ending in a backslash; the writer's own path has none.
  for (auto const& descriptor : writer->GetComponents()[0]->GetFiles()) {
    files.push_back(std::string(static_cast<char const*>(descriptor->GetPath())) + " " +
                    static_cast<char const*>(descriptor->GetFileSpec()));
  }
  // The writer's own descriptor, then one per user's hive, the default profile's none.
  EXPECT_EQ(files, (std::vector<std::string>{"C:\\Windows\\System32\\config *",
                                             "C:\\Users\\alice\\ NTUSER.DAT",
                                             "C:\\Users\\bob\\ NTUSER.DAT"}));
  context.reset();
  backup.reset();
}

// ---- A restore over the world's live hives ----

// The machine's hives as Windows keeps them: SOFTWARE and SYSTEM are the files the hive list
// names, the control set "Select" names is reached through the volatile CurrentControlSet link;
// the product's configuration lies in the test's program directory.
class RegistryRestoreTest : public RegistryObjImpTest, public ::testing::WithParamInterface<int> {
 protected:
  static std::string LinkHex(std::u16string const& target) {
    std::string hex = registry_text::WideHex(target);
    // Drops the last four hex digits, one UTF-16 unit, which is the text's terminator. A registry
    // link's target is stored without one.
    hex.resize(hex.size() - 4);
    return hex;
  }
  // The test parameter, 1 or 2, is the number stored as "Current" under Select. It also decides
  // where the CurrentControlSet link points, so the two always agree.
  static int ControlSet() { return GetParam(); }
  static std::string ControlSetName() {
    return ControlSet() == 1 ? "ControlSet001" : "ControlSet002";
  }

  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    using registry_text::List;
    using registry_text::Number;
    using registry_text::Text;
    // Hive files are listed by device path, not by drive letter. The device named here must be the
    // one the volumeset section gives for C:, or the live files could not be found from the list.
    const std::u16string config = u"\\Device\\HarddiskVolume1\\Windows\\System32\\config\\";
    const std::vector<registry_text::Value> hives = {
        Text("\\REGISTRY\\MACHINE\\SOFTWARE", config + u"software"),
        Text("\\REGISTRY\\MACHINE\\SYSTEM", config + u"system")};
    const std::string system = "HKEY_LOCAL_MACHINE\\SYSTEM";
    // Throughout this world "backed" marks what a backup will hold. The tests write "later" after
    // taking it, so each value read at the end tells which side won.
    std::string registry = Key(system) +
                           Key(system + "\\Select", {Number("Current", ControlSet())}) +
                           Key(system + "\\MountedDevices", {Text("\\DosDevices\\C:", u"backed")});
    // Both control sets get the same contents whichever is selected. Code that worked on the wrong
    // one would find all its keys there, and show up only by leaving the selected set unchanged.
    for (std::string const set : {"ControlSet001", "ControlSet002"}) {
      const std::string root = system + "\\" + set;
      registry += Key(root) + Key(root + "\\Control") + Key(root + "\\Control\\hivelist", hives) +
                  Key(root + "\\Control\\Session Manager") +
                  Key(root + "\\Control\\Keep", {Text("Setting", u"backed")}) +
                  Key(root + "\\Control\\BackupRestore") +
                  Key(root + "\\Control\\BackupRestore\\KeysNotToRestore",
                      {List("Keep", u"CurrentControlSet\\Control\\Keep\\Setting"),
                       List("Hardware", u"HKEY_LOCAL_MACHINE\\HARDWARE\\Description\\")}) +
                  Key(root + "\\Services") + Key(root + "\\Services\\Old", {Text("v", u"backed")});
    }
    const std::string selected = ControlSetName();
    // The two settings after the key's text belong to this key, so they must follow it directly,
    // before any other key is added.
    registry += Key(system + "\\CurrentControlSet",
                    {{"SymbolicLinkValue", REG_LINK,
                      LinkHex(u"\\Registry\\Machine\\SYSTEM\\" +
                              std::u16string(selected.begin(), selected.end()))}}) +
                "link=1\nvolatile=1\n";
    // A live key of a hive no backup holds.
    registry += Key("HKEY_LOCAL_MACHINE\\HARDWARE") +
                Key("HKEY_LOCAL_MACHINE\\HARDWARE\\Description", {Text("v", u"live")});
    const std::string software = "HKEY_LOCAL_MACHINE\\SOFTWARE";
    // Under Reliability two of the three values are expected to vanish in the restore. "Other" is
    // there to show that the key itself and its remaining values stay.
    registry +=
        Key(software) + Key(software + "\\App", {Text("v", u"backed")}) +
        Key(software + "\\Microsoft") + Key(software + "\\Microsoft\\Windows") +
        Key(software + "\\Microsoft\\Windows\\CurrentVersion") +
        Key(software + "\\Microsoft\\Windows\\CurrentVersion\\Reliability",
            {Text("LastAliveStamp", u"1"), Text("DirtyShutdown", u"1"), Text("Other", u"kept")});
    // The control set link is made through the global object's binder of ntdll.dll.
    std::string modules = VolumeModules();
    const std::string ntdll = "[C:\\Windows\\System32\\ntdll.dll]\n";
    // Puts the export lines directly below the module's heading, so that they belong to it. If the
    // heading were missing, find would give npos and replace would throw, so a changed module list
    // fails at once.
    modules.replace(modules.find(ntdll), ntdll.size(),
                    ntdll +
                        "export=NtCreateKey\nexport=NtSetValueKey\nexport=NtClose\n"
                        "export=RtlInitUnicodeString\n");
    // The token's user owns this process's files beneath the volume.
    return {
        {"modules", modules},
        {"accounts", "[users]\n" + std::to_string(geteuid()) + "=S-1-5-21-7-500\n"},
        {"drives", "[drives]\nC=c\n"},
        {"volumeset",
         "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
         "device=\\\\Device\\\\HarddiskVolume1\n"},
        {"identity", "[machine]\nname=HOST\n"},
        {"token",
         "[token]\nuser=S-1-5-21-7-500\nprivilege=SeBackupPrivilege\nprivilege=SeRestorePrivilege\n"
         "enabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\n"},
        {"environment",
         "[variables]\nSystemDrive=C:\nSystemRoot=C:\\\\Windows\nwindir=C:\\\\Windows\n"},
        {"registry", registry}};
  }

  void SetUp() override {
    RegistryObjImpTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(Host("saved"));
    // The world wrote no hive file while their folder was missing: it writes and holds them now.
    fs::create_directories(Host("Windows/System32/config"));
    // The order matters: the config folder has to exist before the world is saved, for only then
    // can the hive files be written there.
    ASSERT_EQ(W32SimSaveWorld(), static_cast<DWORD>(ERROR_SUCCESS));
    // Saving and restoring hives needs the backup and restore privileges, so they are adjusted
    // before any test calls Backup.
    KB::KWinUtil::AdjustPrivileges();
  }

  static fs::path Host(std::string const& relative) {
    return fresh_world::Environment::Folder() / "c" / relative;
  }
  // A file that cannot be opened gives an empty string, the same as an empty file, so tests that
  // care check for the file itself as well.
  static std::string HostBytes(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The live hive saved as a backup's copy of its file would hold it.
  static vam_bundle::Saved Backup(char const* key) {
    // The copy stays at saved/SYSTEM or saved/SOFTWARE. Later comparisons read that same file, so
    // its name has to follow the key's name.
    const KB::KString copy = KB::KString("C:\\saved\\") + key;
    KB::KRegistry live(HKEY_LOCAL_MACHINE, KB::KString(key));
    live.SaveKey(copy);
    return vam_bundle::SaveFile(copy);
  }

  static std::u16string Live(HKEY root, std::string const& key, std::string const& name) {
    // A missing key and a missing value both give "-", which none of the stored texts uses. A test
    // can therefore ask for absence with the same comparison it uses for a value.
    try {
      KB::KRegistry opened(root, KB::KString(key.c_str()));
      return vam_bundle::Wide(
          static_cast<char const*>(opened.GetValueString(KB::KString(name.c_str()))));
    } catch (KB::KError const&) {
      return u"-";
    }
  }
  static bool KeyExists(std::string const& key) {
    KB::KRegistry registry("KRegistry");
    return registry.DoesKeyExist(HKEY_LOCAL_MACHINE, KB::KString(key.c_str()));
  }
  static void SetLive(std::string const& key, std::string const& name, std::string const& text) {
    KB::KRegistry registry("KRegistry");
    // Serves for keys that exist and for new ones: the tests change SOFTWARE\App and add
    // SOFTWARE\Added through the same call.
    registry.Create(HKEY_LOCAL_MACHINE, KB::KString(key.c_str()), 0, 0xF003F);
    registry.SetValueString(KB::KString(name.c_str()), KB::KString(text.c_str()));
  }

  // Runs the object's restore of a bundle of these hives (their file names) and returns its
  // status; the context stays for the test to look at.
  uint32_t Restore(std::vector<std::pair<std::string, vam_bundle::Saved>> const& hives) {
    // The bundle holds the hives in the order given, each descriptor directly followed by its
    // data. Tests rely on this order when they look at the list of restored hives.
    vam_bundle::BundleWriter writer;
    for (auto const& [name, saved] : hives) {
      const std::string path = "C:\\Windows\\System32\\config\\" + name;
      writer.Descriptor(0, saved, {{path, name}});
      writer.Data(0, saved.stream);
    }
    auto* io = new vam_memory_io::MemoryIo;
    io->stream = writer.End();
    // The same steps as a real restore: begin, open the bundle's stream, restore. If the beginning
    // fails, its status is returned, no stream is opened and failure_ stays as it was.
    const uint32_t begun = StatusOf([&] { object_->RestoreBegin(context_.get()); });
    if (begun != SVC_OK) return begun;
    context_->GetBundleManager().OpenStream(
        context_.get(), &record_, 0, new vam::KHeaderManager(io, "KHeaderManager"), false, false);
    try {
      object_->RestoreObject(context_.get());
    } catch (KB::KError const& error) {
      // The status alone does not say where an error arose. The whole error is kept so that a test
      // can also ask for its original code and the function that raised it.
      failure_ = error;
      return error.GetCcode();
    }
    return SVC_OK;
  }

  // Empty of meaning until a restore has begun or the directory has been created by hand. After
  // that it names the latest one.
  std::string HiveDirectory() const {
    return static_cast<char const*>(context_->GetHiveRestoreDirectory());
  }

  _tagODSOBJECT record_{};
  KB::KError failure_;  // what the last failed restore threw
};

TEST_P(RegistryRestoreTest, TheRestoredHivesReplaceTheLiveOnesAtTheRebootButForTheKeptKeys) {
  // The selected set by its real name, not through the CurrentControlSet link, so the checks do
  // not depend on the link being right.
  const std::string set = "SYSTEM\\" + ControlSetName();
  // Both backups are taken before anything is changed, so they hold the "backed" values.
  // SOFTWARE\Parts is added only afterwards and is in neither of them.
  const vam_bundle::Saved system = Backup("SYSTEM");
  const vam_bundle::Saved software = Backup("SOFTWARE");
  // A hive the machine has not loaded.
  SetLive("SOFTWARE\\Parts", "v", "components");
  // Any saved key makes a valid hive file. This small one serves as COMPONENTS, which the world's
  // hive list does not name and which is therefore not loaded.
  KB::KRegistry(HKEY_LOCAL_MACHINE, KB::KString("SOFTWARE\\Parts")).SaveKey("C:\\saved\\parts");
  const vam_bundle::Saved components = vam_bundle::SaveFile("C:\\saved\\parts");
  // What changed after the backup: lost by the restore, but for the keys not to restore.
  SetLive("SOFTWARE\\App", "v", "later");
  SetLive("SOFTWARE\\Added", "v", "later");
  // Both keys lie below Services, a built-in entry with mode 0. Old is in the backup and New is
  // not, so together they show how a merge treats each case.
  SetLive(set + "\\Services\\Old", "v", "later");
  SetLive(set + "\\Services\\New", "v", "later");
  SetLive("SYSTEM\\MountedDevices", "\\DosDevices\\C:", "later");
  SetLive(set + "\\Control\\Keep", "Setting", "later");

  RegTrace trace;
  // Fatal, since everything below looks at the results of a completed restore.
  ASSERT_EQ(Restore({{"SYSTEM", system}, {"SOFTWARE", software}, {"COMPONENTS", components}}),
            SVC_OK);
  const std::string directory = HiveDirectory();
  // A folder named by a GUID on the Windows volume.
  EXPECT_FALSE(KB::KWinUtil::KWinGuid(KB::KString(directory.substr(3).c_str())).IsNull());
  // The staged files in bundle order, with full paths inside the directory made for this restore.
  EXPECT_EQ(context_->GetRestoredHives(),
            (std::vector<KB::KString>{KB::KString((directory + "\\SYSTEM").c_str()),
                                      KB::KString((directory + "\\SOFTWARE").c_str()),
                                      KB::KString((directory + "\\COMPONENTS").c_str())}));
  const std::vector<std::string> reg = trace.Texts(vam::kTraceVamReg);
  for (char const* line :
       {"KRegistryObjImp Mounting hive ", "KRegistryObjImp Restoring software hive",
        "KRegistryObjImp Restoring system hive",
        "KRegistryObjImp Processing keys not to restore subkey",
        "KRegistryObjImp Hive not loaded, renaming to target location"}) {
    EXPECT_TRUE(HasLine(reg, line)) << line;
  }
  // A kept key of a hive the restore did not mount makes no key at the live machine's top.
  EXPECT_TRUE(HasLine(reg, "KRegistryObjImp Skipping entry of a hive not restored HARDWARE"));
  // HARDWARE is named by a live entry, but no such hive came with the bundle. Without the skip,
  // writing the entry would create this key directly under HKEY_LOCAL_MACHINE.
  EXPECT_FALSE(KeyExists("reg_restore_HARDWARE"));
  for (std::string const& line : trace.Texts(vam::kTraceCritical)) {
    EXPECT_FALSE(line.starts_with("KRegistryObjImp") || line.find("Exception") != std::string::npos)
        << line;
  }
  // Nothing is mounted any more, the live hives are still the running ones, the old files kept.
  EXPECT_FALSE(KeyExists("reg_restore_SYSTEM"));
  EXPECT_FALSE(KeyExists("reg_restore_SOFTWARE"));
  // Replacing a hive takes effect at the next start. Until then the running registry still answers
  // with the later value, and its files are kept under old_ names.
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, "SOFTWARE\\App", "v"), u"later");
  EXPECT_TRUE(fs::exists(Host("Windows/System32/config/old_SYSTEM")));
  EXPECT_TRUE(fs::exists(Host("Windows/System32/config/old_SOFTWARE")));
  // COMPONENTS is not loaded, so no restart is needed for it: its file is already in its final
  // place, byte for byte the saved one.
  EXPECT_EQ(HostBytes(Host("Windows/System32/config/COMPONENTS")), HostBytes(Host("saved/parts")));
  // Released before the reboot, so that the context holds nothing of the registry open when the
  // world starts anew.
  context_.reset();

  ASSERT_EQ(W32SimRebootWorld(), static_cast<DWORD>(ERROR_SUCCESS));
  // The backed-up contents, the reliability values gone.
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, "SOFTWARE\\App", "v"), u"backed");
  EXPECT_FALSE(KeyExists("SOFTWARE\\Added"));
  const std::string reliability = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Reliability";
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, reliability, "LastAliveStamp"), u"-");
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, reliability, "DirtyShutdown"), u"-");
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, reliability, "Other"), u"kept");
  // The restored value wins where the backup has the key, and New, read below, is brought over
  // because the backup lacks it. That is the merge of mode 0: it adds what is missing and
  // overwrites nothing.
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, set + "\\Services\\Old", "v"), u"backed");
  // The kept keys: the mounted devices and the listed value as they were live, the live
  // services merged in.
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", "\\DosDevices\\C:"), u"later");
  // The entry says CurrentControlSet\Control\Keep\Setting. The value turns up in the set that
  // Select names, so the entry was applied there and not to a key literally called
  // CurrentControlSet.
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, set + "\\Control\\Keep", "Setting"), u"later");
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, set + "\\Services\\New", "v"), u"later");
  // The restore id in the selected control set, reached through the link as it now stands.
  const std::string id = "SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\SystemStateRestore";
  // Read once through the link and once by the set's real name below. Equal values show that the
  // link leads to the selected set after the restart.
  const std::u16string restoreId = Live(HKEY_LOCAL_MACHINE, id, "LastRestoreId");
  EXPECT_FALSE(
      KB::KWinUtil::KWinGuid(KB::KString(std::string(restoreId.begin(), restoreId.end()).c_str()))
          .IsNull());
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, set + "\\Control\\BackupRestore\\SystemStateRestore",
                 "LastRestoreId"),
            restoreId);
  // The deletions the restored hive carried were done at the start: the staged folder and the
  // old files are gone, and so is the list.
  EXPECT_FALSE(fs::exists(Host(directory.substr(3))));
  EXPECT_FALSE(fs::exists(Host("Windows/System32/config/old_SYSTEM")));
  EXPECT_FALSE(fs::exists(Host("Windows/System32/config/old_SOFTWARE")));
  // The value that lists the pending deletions is gone as well, so they will not be tried again at
  // the next start.
  EXPECT_EQ(
      Live(HKEY_LOCAL_MACHINE, set + "\\Control\\Session Manager", "PendingFileRenameOperations"),
      u"-");
}

TEST_P(RegistryRestoreTest, WithTheSwitchesOffOnlyTheHiveFilesAreStaged) {
  // Set before Restore runs, since the switches are read in the course of it.
  Configure({"replaceHives", "processSystemHive", "processKeysNotToRestore"});
  const vam_bundle::Saved system = Backup("SYSTEM");
  SetLive("SOFTWARE\\App", "v", "later");
  // The SYSTEM hive alone is enough here. With the switches on, the same bundle fails for want of
  // the software hive, as the next test shows.
  ASSERT_EQ(Restore({{"SYSTEM", system}}), SVC_OK);
  const fs::path staged = Host(HiveDirectory().substr(3)) / "SYSTEM";
  // The staged file equals the saved one to the byte: nothing was mounted and edited in between.
  EXPECT_EQ(HostBytes(staged), HostBytes(Host("saved/SYSTEM")));
  EXPECT_FALSE(fs::exists(Host("Windows/System32/config/old_SYSTEM")));
  context_.reset();
  ASSERT_EQ(W32SimRebootWorld(), static_cast<DWORD>(ERROR_SUCCESS));
  // The restart changes nothing, as no replacement was registered. The staged file also remains,
  // because no deletion was recorded for it.
  EXPECT_EQ(Live(HKEY_LOCAL_MACHINE, "SOFTWARE\\App", "v"), u"later");
  EXPECT_TRUE(fs::exists(staged));
}

TEST_P(RegistryRestoreTest, WithoutTheSoftwareHiveTheRestoreFailsBeforeTheSystemStep) {
  const vam_bundle::Saved system = Backup("SYSTEM");
  RegTrace trace;
  // SYSTEM is staged and mounted before the software step finds its hive missing. The failure
  // comes before the system step and before any replacement, so the running machine's files are
  // untouched.
  EXPECT_NE(Restore({{"SYSTEM", system}}), SVC_OK);
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceCritical),
                      "KRegistryObjImp Failed to restore software hive "));
  EXPECT_FALSE(HasLine(trace.Texts(vam::kTraceVamReg), "Restoring system hive"));
  EXPECT_FALSE(HasLine(trace.Texts(vam::kTraceVamReg), "Replacing hive"));
  EXPECT_FALSE(fs::exists(Host("Windows/System32/config/old_SYSTEM")));
  // The hive stays mounted until the context's registry object goes.
  EXPECT_TRUE(KeyExists("reg_restore_SYSTEM"));
  // Giving up the context is what dismounts the hive after a failure. Code that keeps a failed
  // context alive keeps reg_restore_SYSTEM mounted with it.
  context_.reset();
  EXPECT_FALSE(KeyExists("reg_restore_SYSTEM"));
}

TEST_P(RegistryRestoreTest, EveryHiveIsReplacedAndTheLastFailureIsThrown) {
  const vam_bundle::Saved system = Backup("SYSTEM");
  const vam_bundle::Saved software = Backup("SOFTWARE");
  // The system hive's previous old file cannot be deleted (a folder); the software hive's
  // replace itself fails.
  fs::create_directories(Host("Windows/System32/config/old_SYSTEM"));
  // Makes one RegReplaceKeyW call fail with the error given. Two different failures are then under
  // way, which shows that the first does not stop the loop over the hives.
  W32SimFailCalls("RegReplaceKeyW", 1, ERROR_NOT_ENOUGH_MEMORY);
  RegTrace trace;
  const uint32_t status = Restore({{"SYSTEM", system}, {"SOFTWARE", software}});
  // Taken back at once, before the checks, so that nothing later in the process meets the prepared
  // failure.
  W32SimFailCalls("RegReplaceKeyW", 0, 0);
  EXPECT_NE(status, SVC_OK);
  // Both hives are traced as failed, but only one error can be thrown: the last one. The original
  // code and function identify it as the failing replace call, not the folder that could not be
  // deleted.
  EXPECT_EQ(failure_.GetOriginalCcode(), static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_STREQ(failure_.GetFunction(), "KB::KRegistry::ReplaceKey");
  const std::vector<std::string> critical = trace.Texts(vam::kTraceCritical);
  EXPECT_TRUE(HasLine(critical,
                      "KRegistryObjImp Failed to delete previous restored hive "
                      "C:\\Windows\\system32\\config\\old_SYSTEM 5"));
  EXPECT_TRUE(HasLine(critical, "KRegistryObjImp Failed to replace hive SYSTEM "));
  EXPECT_TRUE(HasLine(critical, "KRegistryObjImp Failed to replace hive SOFTWARE "));
  // Both were dismounted.
  EXPECT_FALSE(KeyExists("reg_restore_SYSTEM"));
  EXPECT_FALSE(KeyExists("reg_restore_SOFTWARE"));
}

TEST_P(RegistryRestoreTest, AHiveDescriptorNamingNoFileOrAnotherFileIsRefused) {
  const vam_bundle::Saved system = Backup("SYSTEM");
  struct Row {
    char const* what;
    std::vector<std::pair<std::string, std::string>> names;
  };
  // IsHive accepts a header if any of its paths names a hive, and every row here has such a path.
  // The staged file, however, is named after the first path, so that one must name a hive itself.
  // notes.txt does not, and neither do "..", "." or the empty name after a closing backslash.
  const std::vector<Row> rows = {
      {"the file is no hive, a link names one",
       {{"C:\\Windows\\notes.txt", "NOTES.TXT"}, {"C:\\Windows\\System32\\config\\SYSTEM", ""}}},
      {"the first path ends in ..",
       {{"C:\\Windows\\..", ""}, {"C:\\Windows\\System32\\config\\SYSTEM", "SYSTEM"}}},
      {"the first path ends in .",
       {{"C:\\Windows\\.", ""}, {"C:\\Windows\\System32\\config\\SYSTEM", "SYSTEM"}}},
      {"the first path ends in a separator",
       {{"C:\\Windows\\", ""}, {"C:\\Windows\\System32\\config\\SYSTEM", "SYSTEM"}}}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows share one context, so the list is emptied first. Otherwise the check that nothing
    // was restored could see another row's hive.
    context_->GetRestoredHives().clear();
    vam_bundle::BundleWriter writer;
    writer.Descriptor(0, system, row.names);
    writer.Data(0, system.stream);
    auto* io = new vam_memory_io::MemoryIo;
    io->stream = writer.End();
    // RestoreFiles is called directly, without RestoreBegin, so the test makes the directory
    // itself. Each row gets a new one, and its being empty afterwards speaks for that row alone.
    context_->CreateHiveRestoreDirectory();
    context_->GetBundleManager().OpenStream(
        context_.get(), &record_, 0, new vam::KHeaderManager(io, "KHeaderManager"), false, false);
    EXPECT_EQ(StatusOf([&] { object_->RestoreFiles(context_.get(), 0, 2); }),
              vam::kStatusCorruptRecord);
    EXPECT_TRUE(context_->GetRestoredHives().empty());
    EXPECT_TRUE(fs::is_empty(Host(HiveDirectory().substr(3))));
  }
}

TEST_P(RegistryRestoreTest, AnEarlierFailedObjectRefusesTheRestoreBeforeAnyFile) {
  const vam_bundle::Saved system = Backup("SYSTEM");
  // With replacement off, a bundle of SYSTEM alone can succeed, so the status of each row depends
  // only on the earlier object's error.
  Configure({"replaceHives"});
  struct Row {
    uint32_t earlier;
    uint32_t status;
  };
  // An object waiting for the restart, or one whose error is no failure, lets it go on.
  const Row rows[] = {{5116, SVC_OK}, {3138, SVC_OK}, {4000, 3065}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.earlier);
    vam_test::NamedObject other("Other");
    auto failed = std::make_unique<vam::KSysObjCtx>(client_.get(), &other);
    failed->ReportPendingError(KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical),
                                          row.earlier, KB::KErrorBase::KB_ERROR, __LINE__, __FILE__,
                                          "test", nullptr));
    // The restore looks at the other objects' contexts through the client, so the failed one is
    // stored there before Restore is called.
    client_->StoreObjectCtx(std::move(failed));
    context_->GetRestoredHives().clear();
    EXPECT_EQ(Restore({{"SYSTEM", system}}), row.status);
    // Refused, the hive restore directory stays empty.
    EXPECT_EQ(fs::exists(Host(HiveDirectory().substr(3)) / "SYSTEM"), row.status == SVC_OK);
    // The stored context refers to "other", which ends with this pass of the loop, so it has to be
    // removed here. It would also carry its error into the next row.
    client_->DeleteObjectCtx(&other);
  }
}

// Disaster recovery: the restored system's bootable registry copy becomes its configuration,
// its boot statistics go, and the post-restore command is written whole.
TEST_P(RegistryRestoreTest, DisasterRecoveryCopiesTheBootableRegistryAndWritesTheCommand) {
  const vam_bundle::Saved system = Backup("SYSTEM");
  // Keeps the running hives out of it: only the SYSTEM hive is in the bundle, and with replacement
  // off it suffices.
  Configure({"replaceHives"});
  char directory[SVC_PATH_BYTES] = {};
  ASSERT_EQ(SvcGetPathMap(6, sizeof directory, directory), SVC_OK);
  const fs::path configuration(directory);
  // Names the system root of the restored machine. The folders of the bootable copy, the config
  // folder and the command's path are all expected below this root.
  std::ofstream(configuration / "drboot.ini") << "[configuration]\nsystemRoot=C:\\Windows\n";
  const fs::path bootable = Host("Windows/Repair/Backup/BootableSystemState/Registry");
  fs::create_directories(bootable);
  std::ofstream(bootable / "SAM", std::ios::binary) << "bootable sam";
  std::ofstream(bootable / "SECURITY", std::ios::binary) << "bootable security";
  std::ofstream(Host("Windows/bootstat.dat")) << "boot";
  // The flags without the disaster recovery bit. The same value serves to set the mode and to
  // leave it, here and again in the second half.
  const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load() & ~uint32_t{SVC_START_DR_MODE};
  SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
  const uint32_t status = Restore({{"SYSTEM", system}});
  // The flags belong to the whole process, so they are put back before the assertion. A failure
  // there would return and leave the mode on for later tests.
  SvcGetGlobalDataEx()->startFlags.store(flags);
  ASSERT_EQ(status, SVC_OK);
  EXPECT_EQ(HostBytes(Host("Windows/System32/config/SAM")), "bootable sam");
  EXPECT_EQ(HostBytes(Host("Windows/System32/config/SECURITY")), "bootable security");
  EXPECT_FALSE(fs::exists(Host("Windows/bootstat.dat")));
  const std::string commands = HostBytes(configuration / "drp3cmd.ini");
  EXPECT_NE(commands.find("[postRestoreCommands]"), std::string::npos) << commands;
  EXPECT_NE(commands.find("mstdcreset=C:\\Windows\\system32\\msdtc.exe -resetlog"),
            std::string::npos)
      << commands;
  // No temporary file of the profile's commit is left beside it.
  for (auto const& entry : fs::directory_iterator(configuration)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("drp3cmd.ini.")) << entry.path();
  }
  // The second half must start without a command file, since it checks that none is written.
  fs::remove(configuration / "drboot.ini");
  fs::remove(configuration / "drp3cmd.ini");

  // Without the bootable copy the copy's status ends the restore.
  fs::remove_all(Host("Windows/Repair"));
  std::ofstream(configuration / "drboot.ini") << "[configuration]\nsystemRoot=C:\\Windows\n";
  SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
  RegTrace trace;
  const uint32_t failed = Restore({{"SYSTEM", system}});
  SvcGetGlobalDataEx()->startFlags.store(flags);
  EXPECT_NE(failed, SVC_OK);
  // The trace shows that the restore got as far as the copy, so the failure is the copy's and not
  // that of an earlier step.
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceVamReg),
                      "KRegistryObjImp Copying registry from "
                      "C:\\Windows\\Repair\\Backup\\"
                      "BootableSystemState\\Registry to "
                      "C:\\Windows\\system32\\config"));
  // The command is written only after a successful copy, so a failed recovery leaves none to be
  // run.
  EXPECT_FALSE(fs::exists(configuration / "drp3cmd.ini"));
  fs::remove(configuration / "drboot.ini");
}

// Windows PE: the hives are restored where the restored system's files lie, nothing is staged
// or mounted, and the system hive's path is recorded for the rebuild.
TEST_P(RegistryRestoreTest, InWindowsPeTheHivesAreRestoredInPlaceAndTheSystemHiveRecorded) {
  const vam_bundle::Saved system = Backup("SYSTEM");
  const vam_bundle::Saved software = Backup("SOFTWARE");
  // In this mode the files go to the paths in the descriptors, so the target folder has to exist
  // on the world's volume.
  fs::create_directories(Host("Restored/config"));
  vam_bundle::BundleWriter writer;
  // SOFTWARE comes first and SYSTEM second, so the recorded path cannot simply be that of the
  // first hive restored.
  writer.Descriptor(0, software, {{"C:\\Restored\\config\\SOFTWARE", "SOFTWARE"}});
  writer.Data(0, software.stream);
  writer.Descriptor(0, system, {{"C:\\Restored\\config\\SYSTEM", "SYSTEM"}});
  writer.Data(0, system.stream);
  auto* io = new vam_memory_io::MemoryIo;
  io->stream = writer.End();
  // The mode goes on only: it lasts until this test's kernel stops.
  SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
  // The restored system's volume is where it was recorded.
  SvcGetGlobal()->GetWinpeUtil().AddWinpeRestoreMap(KB::KString("C:\\"), KB::KString("C:\\"));
  RegTrace trace;
  // RestoreBegin is not called. The stream is opened and RestoreObject runs directly, without a
  // hive restore directory made by the test.
  context_->GetBundleManager().OpenStream(
      context_.get(), &record_, 0, new vam::KHeaderManager(io, "KHeaderManager"), false, false);
  ASSERT_EQ(StatusOf([&] { object_->RestoreObject(context_.get()); }), SVC_OK);
  EXPECT_EQ(HostBytes(Host("Restored/config/SYSTEM")), HostBytes(Host("saved/SYSTEM")));
  EXPECT_EQ(HostBytes(Host("Restored/config/SOFTWARE")), HostBytes(Host("saved/SOFTWARE")));
  // The list names hives waiting in the restore directory. Here it stays empty, so there is
  // nothing to mount or to replace.
  EXPECT_TRUE(context_->GetRestoredHives().empty());
  EXPECT_STREQ(static_cast<char const*>(SvcGetGlobal()->GetWinpeUtil().GetRestoredSystemHive()),
               "C:\\Restored\\config\\SYSTEM");
  const std::vector<std::string> reg = trace.Texts(vam::kTraceVamReg);
  EXPECT_TRUE(HasLine(reg,
                      "KRegistryObjImp Adding restored system hive path "
                      "C:\\Restored\\config\\SYSTEM"));
  EXPECT_FALSE(HasLine(reg, "Mounting hive"));
  EXPECT_FALSE(fs::exists(Host("Windows/System32/config/old_SYSTEM")));
}

// Runs each restore test twice, once with ControlSet001 selected and once with ControlSet002, so
// that code assuming a fixed control set fails in one of the two runs.
INSTANTIATE_TEST_SUITE_P(EitherControlSet, RegistryRestoreTest, ::testing::Values(1, 2));

}  // namespace
