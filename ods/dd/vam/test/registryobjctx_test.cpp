// The registry object's context over a stand-in world: the hive map and the hive tests over a
// file header's path list (damaged lists refused), the users' profile hives from the profile
// list, and the hive restore directory.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kregistryobjctx.h"
#include "kvamheader.h"
#include "ods++/kvamheader.h"
#include "osux_fixture.h"
#include "registry_text.h"
#include "sup/bytes.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"
#include "w32sim/file.h"
#include "w32sim/world.h"

namespace {

using registry_text::Key;
using registry_text::Text;

// The initialiser calls AddGlobalTestEnvironment while static objects are built, before the tests
// run, and googletest takes ownership of the environment. The variable exists only to carry that
// call, so it must not be deleted anywhere.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kInstance[] = "{11111111-0000-0000-0000-0000000000AA}";
constexpr uint32_t kStatusCorrupt = 4055;
constexpr char kProfiles[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// A version-1 file header ("FDEA") whose path list holds the entries given; `finish` false
// leaves off the end mark, `size` 0 sets the size field to the record's length.
std::vector<uint8_t> FileHeader(std::vector<std::u16string> const& entries, bool finish = true) {
  // The vector starts as long as the fixed part, all zeros, so the first appended entry begins at
  // the path list's offset and every field not set below reads as zero.
  std::vector<uint8_t> record(ODS::VamFormat::OFF_V1_PATH_LIST, 0);
  bytes::PutU32(record.data(), ODS::VamFormat::FILE_DESCRIPTOR);
  bytes::PutU32(record.data() + ODS::VamFormat::OFF_MARKER, ODS::VamFormat::BUNDLE_MARKER);
  bytes::PutU32(record.data() + ODS::VamFormat::OFF_V1_PATH_COUNT,
                static_cast<uint32_t>(entries.size()));
  for (std::u16string const& entry : entries) ODS::KVamHeader::AppendString(record, entry);
  if (finish) ODS::KVamHeader::FinalizeAppend(record);
  // Room for the minimum size of a header whatever the list.
  while (record.size() < ODS::VamFormat::V1_MIN_SIZE) record.push_back(0);
  // Written after the padding, so the size counts it too. Moving this above the loop would make a
  // short record state less than it holds.
  bytes::PutU32(record.data() + ODS::VamFormat::OFF_RECORD_SIZE,
                static_cast<uint32_t>(record.size()));
  return record;
}

// The records in these tests are often temporaries, so the bytes are copied into a header this
// object owns. The pointer from Get is good only while the RecordBuffer lives.
class RecordBuffer {
 public:
  explicit RecordBuffer(std::vector<uint8_t> const& bytes) {
    header_.CopyAndResize(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  vam::KVamHeader const* Get() const { return &header_; }

 private:
  vam::KVamHeader header_;
};

class RegistryObjCtxTest : public VamTest {
 protected:
  // Each profile stands for one case: S-1-5-21-1 needs a variable expanded and has two hive files,
  // S-1-5-21-2 has a file in lower case, S-1-5-21-3 has a folder without a hive, and S-1-5-21-4
  // has no image path. Changing one changes what both profile tests expect.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    const std::string list = kProfiles;
    std::string registry =
        Key("HKEY_LOCAL_MACHINE\\SOFTWARE") + Key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft") +
        Key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT") +
        Key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion") + Key(list);
    // The default profile has a hive file, and is never a user's.
    registry += Key(list + "\\.default", {Text("ProfileImagePath", u"C:\\Users\\Default")});
    // The variable comes from the environment section below, where SystemDrive is "C:", so the
    // path must come out as C:\Users\alice.
    registry +=
        Key(list + "\\S-1-5-21-1", {Text("ProfileImagePath", u"%SystemDrive%\\Users\\alice")});
    registry += Key(list + "\\S-1-5-21-2", {Text("ProfileImagePath", u"C:\\Users\\bob")});
    registry += Key(list + "\\S-1-5-21-3", {Text("ProfileImagePath", u"C:\\Users\\carol")});
    // A profile whose image path cannot be read.
    registry += Key(list + "\\S-1-5-21-4");
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"environment", "[variables]\nSystemDrive=C:\nSystemRoot=C:\\\\Windows\n"},
            {"registry", registry}};
  }

  void SetUp() override {
    VamTest::SetUp();
    // A fatal failure in the base only returns from the base's SetUp. Without this check the
    // folders and contexts would be made over a world that was never set up.
    if (HasFatalFailure()) return;
    const fs::path c = fresh_world::Environment::Folder() / "c";
    // alice has both NTUSER.DAT and NTUSER.MAN, so the tests can tell which one is preferred.
    // bob's file is in lower case, yet the tests expect it reported as NTUSER.DAT. carol's folder
    // exists but holds no hive.
    for (auto const& [user, files] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"Default", {"NTUSER.DAT"}},
             {"alice", {"NTUSER.DAT", "NTUSER.MAN"}},
             {"bob", {"ntuser.dat"}},
             {"carol", {"other.dat"}}}) {
      fs::create_directories(c / "Users" / user);
      for (std::string const& file : files) std::ofstream(c / "Users" / user / file) << "hive";
    }
    fs::create_directories(c / "Windows");
    object_ = std::make_unique<vam_test::NamedObject>("Registry");
    client_ = std::make_unique<vam::KClientCtx>(nullptr, 0);
    // A restore's context: the object's writer need not be on this machine.
    client_->InitializeForRestore_Stage1({});
    context_ = std::make_unique<vam::KRegistryObjCtx>(
        client_.get(), object_.get(), KB::KWinUtil::KWinGuid(KB::KString(kInstance)));
  }
  void TearDown() override {
    // The context was given plain pointers to the client and the object, so it goes first. All
    // three go before the base takes the world down.
    context_.reset();
    client_.reset();
    object_.reset();
    VamTest::TearDown();
  }

  std::unique_ptr<vam_test::NamedObject> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KRegistryObjCtx> context_;
};

// ---- Hive map ----

TEST_F(RegistryObjCtxTest, HiveFilesMapToTheirKeysWhateverTheirCase) {
  struct Row {
    char const* name;
    HKEY root;
    char const* keyPath;
  };
  // The key path returned is the table's own spelling, whatever the case of the name asked for.
  // "Default" is the one row outside HKEY_LOCAL_MACHINE: it maps to HKEY_USERS\.DEFAULT, with a
  // leading dot that the file name lacks.
  const Row rows[] = {{"SYSTEM", HKEY_LOCAL_MACHINE, "SYSTEM"},
                      {"system", HKEY_LOCAL_MACHINE, "SYSTEM"},
                      {"SyStEm", HKEY_LOCAL_MACHINE, "SYSTEM"},
                      {"Default", HKEY_USERS, ".DEFAULT"},
                      {"software", HKEY_LOCAL_MACHINE, "SOFTWARE"},
                      {"COMPONENTS", HKEY_LOCAL_MACHINE, "COMPONENTS"},
                      {"Sam", HKEY_LOCAL_MACHINE, "SAM"},
                      {"security", HKEY_LOCAL_MACHINE, "SECURITY"}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    const vam::KRegistryObjCtx::HiveKey key = context_->GetHiveRestorePath(KB::KString(row.name));
    EXPECT_EQ(key.first, row.root);
    EXPECT_STREQ(static_cast<char const*>(key.second), row.keyPath);
    EXPECT_TRUE(context_->IsHiveName(KB::KString(row.name)));
  }
  // The name must match as a whole: "system.dat" and "systems" begin with a hive's name and are
  // still refused. For the same miss GetHiveRestorePath ends with SVC_NOT_FOUND, while IsHiveName
  // just answers false.
  for (char const* other : {"ntuser.dat", "system.dat", "", "systems"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(vam_test::StatusOf([&] { context_->GetHiveRestorePath(KB::KString(other)); }),
              SVC_NOT_FOUND);
    EXPECT_FALSE(context_->IsHiveName(KB::KString(other)));
  }
}

TEST_F(RegistryObjCtxTest, SystemAndSoftwareAreKnownByTheFileNameOfAPath) {
  struct Row {
    char const* path;
    bool system;
    bool software;
  };
  // Only the last element of the path decides, and both kinds of slash separate elements.
  // C:/backup/System therefore counts, C:\system\other does not because its last element is
  // "other", and an extension such as .dat or .sav makes it another name.
  const Row rows[] = {{"C:\\Windows\\System32\\config\\SYSTEM", true, false},
                      {"C:\\Windows\\System32\\config\\system", true, false},
                      {"C:/backup/System", true, false},
                      {"SYSTEM", true, false},
                      {"C:\\Windows\\System32\\config\\system.dat", false, false},
                      {"C:\\system\\other", false, false},
                      {"C:\\Windows\\System32\\config\\SOFTWARE", false, true},
                      {"C:\\Windows\\System32\\config\\software.sav", false, false}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(vam::KRegistryObjCtx::IsSystemHiveName(KB::KString(row.path)), row.system);
    EXPECT_EQ(vam::KRegistryObjCtx::IsHiveSoftware(KB::KString(row.path)), row.software);
  }
}

// These are the values a context has before LoadSwitches reads the configuration. A restore
// replaces hives, handles the system hive and honours the keys not to restore unless told
// otherwise.
TEST_F(RegistryObjCtxTest, TheSwitchesStartOn) {
  EXPECT_TRUE(context_->GetProcessKeysNotToRestore());
  EXPECT_TRUE(context_->GetProcessSystemHive());
  EXPECT_TRUE(context_->GetReplaceHives());
  // The restore's context has no writer for an instance the machine lacks.
  EXPECT_EQ(context_->GetWriter(), nullptr);
}

// ---- Hive tests over a file header ----

TEST_F(RegistryObjCtxTest, AnyPathOfAHeaderMayNameAHive) {
  struct Row {
    char const* what;
    std::vector<std::u16string> entries;
    bool hive;
    bool system;
  };
  // The part before the star is the path, and its last element is compared with the hive names;
  // the part after the star is ignored. So "C:\data\x.bin*SYSTEM" is judged by x.bin and is no
  // hive. An entry without a star is a path as a whole, and one matching entry anywhere in the
  // list is enough.
  const std::vector<Row> rows = {
      {"a hard link names sam",
       {u"C:\\data\\notes.txt*NOTES.TXT", u"C:\\Windows\\System32\\config\\sam*SAM"},
       true,
       false},
      {"the system hive", {u"C:\\Windows\\System32\\config\\SYSTEM*SYSTEM"}, true, true},
      {"a link names system",
       {u"C:\\a\\b.txt*B.TXT", u"C:\\c\\d*D", u"D:\\copy\\System*SYSTEM"},
       true,
       true},
      {"system.dat is no hive", {u"C:\\Windows\\system.dat*SYSTEM.DAT"}, false, false},
      {"a short name alone names no hive", {u"C:\\data\\x.bin*SYSTEM"}, false, false},
      {"no star", {u"C:\\Windows\\System32\\config\\DEFAULT"}, true, false},
      {"an ordinary file", {u"C:\\data\\software.txt*SOFTWA~1.TXT"}, false, false}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    const RecordBuffer header(FileHeader(row.entries));
    EXPECT_EQ(context_->IsHive(header.Get()), row.hive);
    EXPECT_EQ(context_->IsHiveSystem(header.Get()), row.system);
  }
}

TEST_F(RegistryObjCtxTest, AHeaderWithoutAWholePathListIsCorrupt) {
  // The first entry names the system hive: a damaged rest is found before any answer.
  const std::u16string system = u"C:\\Windows\\System32\\config\\SYSTEM*S";
  std::vector<uint8_t> unmarked = FileHeader({system, u"C:\\x*X"}, false);
  // The list runs to the record's end: only zeros follow the last entry.
  std::vector<uint8_t> open = FileHeader({system});
  // Cuts the record right behind the entry's text. The entry has 35 units, so 70 bytes follow the
  // fixed part, and neither its terminator nor the end mark is left.
  open.resize(ODS::VamFormat::OFF_V1_PATH_LIST + 2 * system.size());
  // The size field is made to agree with the shortened record, so the refusal can only come from
  // the missing terminator and not from a wrong size.
  bytes::PutU32(open.data() + ODS::VamFormat::OFF_RECORD_SIZE, static_cast<uint32_t>(open.size()));
  // A size field that cuts the list short of its end mark.
  std::vector<uint8_t> cut = FileHeader({system, u"C:\\y*Y"});
  // The buffer still holds all its bytes; only the stated size shrinks by four. The list must be
  // read within the stated size, not within whatever the buffer happens to hold.
  bytes::PutU32(cut.data() + ODS::VamFormat::OFF_RECORD_SIZE,
                static_cast<uint32_t>(cut.size() - 4));
  // Another record's type.
  std::vector<uint8_t> other = FileHeader({system});
  // Only the type is changed. The path list behind it is whole and names the system hive, so the
  // type has to be checked before the list is believed.
  bytes::PutU32(other.data(), ODS::VamFormat::FILE_DATA);
  struct Row {
    char const* what;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Row> rows = {{"no end mark", unmarked},
                                 {"an entry without terminator", open},
                                 {"cut by its size field", cut},
                                 {"not a file header", other},
                                 {"shorter than a file header", std::vector<uint8_t>(40, 0)}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    const RecordBuffer header(row.bytes);
    EXPECT_EQ(vam_test::StatusOf([&] { (void)context_->IsHive(header.Get()); }), kStatusCorrupt);
    EXPECT_EQ(vam_test::StatusOf([&] { (void)context_->IsHiveSystem(header.Get()); }),
              kStatusCorrupt);
  }
  // A null header is answered with the same status as a damaged one, so callers have a single
  // failure to deal with.
  EXPECT_EQ(vam_test::StatusOf([&] { (void)context_->IsHive(nullptr); }), kStatusCorrupt);
  EXPECT_EQ(vam_test::StatusOf([&] { (void)context_->IsHiveSystem(nullptr); }), kStatusCorrupt);
}

// ---- Users' hives ----

TEST_F(RegistryObjCtxTest, EveryUsersProfileHiveIsListedOnce) {
  osux_fixture::TraceCapture trace;
  // Trace lines are captured only for enabled classes, so the class is switched on before the list
  // is built.
  ASSERT_EQ(SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamReg)), SVC_OK);
  context_->BuildUserHiveList();
  // A set makes the comparison independent of the order in which the profiles are read. It would
  // also hide a hive listed twice, which is why the list's own size is checked after it.
  std::set<std::string> hives;
  for (KB::KString const& hive : context_->GetUserHives()) {
    hives.insert(static_cast<char const*>(hive));
  }
  // The mandatory profile's hive before the roaming one; the default profile and those without
  // a hive file or a readable path give none.
  EXPECT_EQ(hives,
            (std::set<std::string>{"C:\\Users\\alice\\NTUSER.MAN", "C:\\Users\\bob\\NTUSER.DAT"}));
  EXPECT_EQ(context_->GetUserHives().size(), 2u);
  const std::vector<std::string> lines = trace.Texts(vam::kTraceVamReg);
  EXPECT_TRUE(vam_test::HasLine(
      lines, "KRegistryObjCtx Mapped user sid to hive S-1-5-21-1 >> C:\\Users\\alice\\NTUSER.MAN"));
  EXPECT_TRUE(vam_test::HasLine(lines, "KRegistryObjCtx Failed to open user sid hive "));
  EXPECT_FALSE(vam_test::HasLine(lines, "Default"));

  // A filled list is not built again.
  const fs::path users = fresh_world::Environment::Folder() / "c" / "Users";
  // A fresh build would now find alice's NTUSER.DAT and a hive for carol, three entries in all.
  // Getting the first two back unchanged shows that the second call kept the filled list.
  fs::remove(users / "alice" / "NTUSER.MAN");
  std::ofstream(users / "carol" / "NTUSER.DAT") << "hive";
  context_->BuildUserHiveList();
  std::set<std::string> again;
  for (KB::KString const& hive : context_->GetUserHives()) {
    again.insert(static_cast<char const*>(hive));
  }
  EXPECT_EQ(again, hives);
  EXPECT_EQ(context_->GetUserHives().size(), 2u);
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamReg)));
}

TEST_F(RegistryObjCtxTest, OneProfileMapsToItsHiveFile) {
  struct Row {
    char const* sid;
    char const* directory;
    char const* file;
  };
  // carol's row gives a directory but no file, since the image path is readable and only the hive
  // is missing. A profile without an image path and one not in the list give neither. ".DEFAULT"
  // gives neither although its key has a path and its folder a hive.
  const Row rows[] = {{".DEFAULT", "", ""},
                      {"S-1-5-21-1", "C:\\Users\\alice", "NTUSER.MAN"},
                      {"S-1-5-21-2", "C:\\Users\\bob", "NTUSER.DAT"},
                      {"S-1-5-21-3", "C:\\Users\\carol", ""},
                      {"S-1-5-21-4", "", ""},
                      {"S-1-5-21-9", "", ""}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.sid);
    KB::KRegistry list("KRegistry");
    // The registry object is never opened here. Its current key name alone tells MapUserSidToHive
    // which profile is meant, as it would while the profile list is being walked.
    list.m_currentKeyName = KB::KString(row.sid);
    // Both results start with old text, so a row that expects "" also shows that the call clears
    // what it cannot fill.
    KB::KString directory("stale");
    KB::KString file("stale");
    context_->MapUserSidToHive(list, directory, file);
    EXPECT_STREQ(static_cast<char const*>(directory), row.directory);
    EXPECT_STREQ(static_cast<char const*>(file), row.file);
  }
}

// Inherits the contexts and folders of the base, but its registry ends at SOFTWARE, so opening the
// profile list must fail.
class NoProfileListTest : public RegistryObjCtxTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"environment", "[variables]\nSystemRoot=C:\\\\Windows\n"},
            {"registry", Key("HKEY_LOCAL_MACHINE\\SOFTWARE")}};
  }
};

TEST_F(NoProfileListTest, WithoutAProfileListNoUserHiveIsBuilt) {
  EXPECT_NE(vam_test::StatusOf([&] { context_->BuildUserHiveList(); }), SVC_OK);
  EXPECT_TRUE(context_->GetUserHives().empty());
}

// ---- Hive restore directory ----

TEST_F(RegistryObjCtxTest, HivesAreRestoredIntoAHiddenSystemDirectoryOnTheWindowsVolume) {
  context_->CreateHiveRestoreDirectory();
  const std::string directory = static_cast<char const*>(context_->GetHiveRestoreDirectory());
  // "C:\" and a GUID.
  ASSERT_EQ(directory.size(), 3u + 36u) << directory;
  EXPECT_EQ(directory.substr(0, 3), "C:\\");
  // What follows "C:\" must parse as a GUID. It is 36 characters long, so it is written without
  // braces.
  const KB::KWinUtil::KWinGuid named(KB::KString(directory.substr(3).c_str()));
  EXPECT_FALSE(named.IsNull());
  // Widening byte by byte works because the path holds only ASCII: a drive, a backslash and a
  // GUID.
  const std::u16string wide(directory.begin(), directory.end());
  const DWORD attributes = GetFileAttributesW(reinterpret_cast<LPCWSTR>(wide.c_str()));
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & 0x16u, 0x16u);  // directory, hidden, system
  ASSERT_EQ(context_->GetTempPaths().size(), 1u);
  EXPECT_EQ(static_cast<char const*>(context_->GetTempPaths()[0]), directory);

  // Each call makes a directory of its own.
  context_->CreateHiveRestoreDirectory();
  // The second directory is appended, and the first stays at index 0. The list therefore keeps
  // every directory made, not just the current one.
  ASSERT_EQ(context_->GetTempPaths().size(), 2u);
  EXPECT_NE(std::string(static_cast<char const*>(context_->GetTempPaths()[1])), directory);
}

}  // namespace
