// The stand-in's hive files: the codec's bytes and what it refuses, and the hive calls'
// privileges on a world with one volume.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "w32sim/registry.h"
#include "w32sim_int.h"
#include "world_fixture.h"

namespace {

using namespace w32sim;

// Gives the four bytes of a number, lowest first: 100 becomes 64 00 00 00 in hex. The shift binds
// tighter than the mask, so each turn takes one whole byte.
std::string Le(uint32_t number) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(number >> (8 * i) & 0xFF));
  return out;
}
// Puts the length in bytes before the text, with no terminator: "child" takes 4 + 5 = 9 bytes, and
// an empty string is four zero bytes.
std::string Str(const std::string& text) {
  return Le(static_cast<uint32_t>(text.size())) + text;
}
// Frames one key the way Str frames a string. The prefix counts the body alone and not its own 4
// bytes.
std::string Record(const std::string& body) {
  return Le(static_cast<uint32_t>(body.size())) + body;
}

// Paths are relative to the top of the hive, whose own path is empty, and a parent stands before
// its children. A value entry holds type, data in hex and name, parted by tabs. The leaf has no
// entries, which covers a count of 0.
const std::vector<HiveKey> kTree = {
    {"", {{"owner", "S-1-5-18"}, {"value", "4\t01000000\tn"}}},
    {"child", {{"allow", "S-1-1-0\t0x20019"}}},
    {"child\\leaf", {}},
};

// The expected bytes are built by hand from the helpers, so a matching mistake in encoder and
// decoder would still show. The top key's body, for example, is 4 + 4 + 9 + 12 + 9 + 16 = 54
// bytes: path, count, then two names with their texts.
TEST(HiveCodecTest, ATreeEncodesToLengthPrefixedRecordsAndBack) {
  const std::string golden = "w32shive" +
                             Record(Str("") + Le(2) + Str("owner") + Str("S-1-5-18") +
                                    Str("value") + Str("4\t01000000\tn")) +
                             Record(Str("child") + Le(1) + Str("allow") + Str("S-1-1-0\t0x20019")) +
                             Record(Str("child\\leaf") + Le(0));
  EXPECT_EQ(EncodeHive(kTree), golden);
  std::vector<HiveKey> decoded;
  // The decoded tree is compared by encoding it again, which checks paths, entries and their order
  // at once.
  ASSERT_TRUE(DecodeHive(golden, &decoded));
  EXPECT_EQ(EncodeHive(decoded), golden);
  // The registry's own bookkeeping does not travel.
  EXPECT_EQ(EncodeHive({{"", {{"hive", "C:\\x"}, {"path", "HKEY_USERS\\x"}}}}),
            "w32shive" + Record(Str("") + Le(0)));
  // A cut inside a record has to be refused, but one that falls between two records may still read
  // as a smaller tree. The check therefore allows decoding to succeed as long as the result does
  // not encode to the full bytes.
  for (size_t cut = 0; cut < golden.size(); ++cut) {
    EXPECT_FALSE(DecodeHive(golden.substr(0, cut), &decoded) && EncodeHive(decoded) == golden)
        << cut;
  }
}

TEST(HiveCodecTest, FilesThatDoNotCheckAreRefusedWhole) {
  // A top key without entries is 12 bytes long. Rows that start with it put their fault in what
  // follows it.
  const std::string top = Record(Str("") + Le(0));
  // Keys are compared without regard to case, so "a" and "A" count as the same key. The last two
  // rows lie about lengths: a record claims 100 bytes where 4 follow, and a path claims 50 where
  // its record has 4 left.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no magic", "w32shivX" + top},
      {"no keys", "w32shive"},
      {"a child first", "w32shive" + Record(Str("a") + Le(0))},
      {"a child before its parent", "w32shive" + top + Record(Str("a\\b") + Le(0))},
      {"a key twice", "w32shive" + top + Record(Str("a") + Le(0)) + Record(Str("A") + Le(0))},
      {"an empty entry", "w32shive" + top + Record(Str("a\\") + Le(0))},
      {"an unknown entry", "w32shive" + Record(Str("") + Le(1) + Str("path") + Str("x"))},
      {"a count beyond the body", "w32shive" + Record(Str("") + Le(0xFFFFFFFF))},
      {"bytes after the entries", "w32shive" + Record(Str("") + Le(0) + "x")},
      {"a record beyond the file", "w32shive" + Le(100) + Str("")},
      {"a string beyond its record", "w32shive" + Record(Le(50) + Le(0))},
  };
  for (const auto& c : cases) {
    std::vector<HiveKey> decoded;
    EXPECT_FALSE(DecodeHive(c.bytes, &decoded)) << c.what;
  }
}

class HiveCallTest : public WorldFixture {
 protected:
  // The token holds both privileges, and the argument adds whole "enabled=" lines, each with its
  // newline, to say which are switched on. That separates holding a privilege from having it
  // enabled. The hives folder is made first because the saves write into it.
  void OpenWith(const std::string& enabled) {
    std::filesystem::create_directories(directory_ + "/c/hives");
    // The doubled backslashes and the \t that reach these files are escapes of the world's format:
    // HKEY_LOCAL_MACHINE\\Soft in the file is the key Soft directly under the root.
    Open({{"drives", "[drives]\nC=c\n"},
          {"token",
           "[token]\nuser=S-1-5-21-1\nprivilege=SeBackupPrivilege\n"
           "privilege=SeRestorePrivilege\n" +
               enabled},
          {"registry",
           "[key]\npath=HKEY_LOCAL_MACHINE\\\\Soft\nvalue=4\\t02000000\\tn\n"
           "[key]\npath=HKEY_LOCAL_MACHINE\\\\Soft\\\\Sub\n"}});
  }
  // The key is opened for reading only, and the saves and the restore below work through it all
  // the same; what decides them here is the token's privileges. The caller closes the key.
  HKEY Soft() {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Soft", 0, KEY_READ, &key), ERROR_SUCCESS);
    return key;
  }
};

// A link key is saved into a hive as a link and comes back one: the current control set of a
// restored SYSTEM hive still leads to the set it names.
TEST_F(HiveCallTest, ALinkKeyStaysALinkThroughASaveAndARestore) {
  std::filesystem::create_directories(directory_ + "/c/hives");
  std::string target;
  // A link stores its target as UTF-16 text, low byte first, and the world's file wants it in hex.
  // The backslash 0x5C becomes 5C00 and R becomes 5200; pair has room for four digits and a
  // terminator.
  for (const char16_t unit : std::u16string(u"\\REGISTRY\\MACHINE\\Soft\\Sub")) {
    char pair[5];
    std::snprintf(pair, sizeof pair, "%02X%02X", unit & 0xFF, unit >> 8);
    target += pair;
  }
  // This test writes its own world because it needs a third key, Current, which is marked as a
  // link and carries the target in a value of type 6, REG_LINK.
  Open({{"drives", "[drives]\nC=c\n"},
        {"token",
         "[token]\nprivilege=SeBackupPrivilege\nprivilege=SeRestorePrivilege\n"
         "enabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\n"},
        {"registry",
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\Soft\n"
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\Soft\\\\Sub\nvalue=4\\t02000000\\tn\n"
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\Soft\\\\Current\nlink=1\nvalue=6\\t" +
             target + "\\tSymbolicLinkValue\n"}});
  // Opens Soft\Current and reads n, which is stored in Sub and not in Current, so 2 comes back
  // only if the link is followed. A failure gives 0, which cannot be mistaken for the stored
  // value.
  const auto throughLink = [] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Soft\\Current", 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return DWORD{0};
    }
    DWORD value = 0;
    DWORD size = 4;
    const LSTATUS read =
        RegQueryValueExW(key, u"n", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS ? value : DWORD{0};
  };
  ASSERT_EQ(throughLink(), 2u);
  HKEY key = Soft();
  ASSERT_EQ(RegSaveKeyW(key, u"C:\\hives\\soft", nullptr), ERROR_SUCCESS);
  // The hive is restored over the key it was saved from. Had Current been saved as a plain key, it
  // would come back without n, and throughLink would give 0.
  ASSERT_EQ(RegRestoreKeyW(key, u"C:\\hives\\soft", 0), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(throughLink(), 2u) << "the restored key is still a link";
}

// Backup is enabled while restore is merely held, so saving works and the other four calls are
// refused. The second save fails for another reason: the file is already there, and a save does
// not overwrite it.
TEST_F(HiveCallTest, EachHiveCallNeedsItsPrivilegeEnabled) {
  OpenWith("enabled=SeBackupPrivilege\n");
  HKEY key = Soft();
  ASSERT_EQ(RegSaveKeyW(key, u"C:\\hives\\soft", nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegSaveKeyW(key, u"C:\\hives\\soft", nullptr),
            static_cast<LSTATUS>(ERROR_ALREADY_EXISTS));
  const auto refused = static_cast<LSTATUS>(ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(RegRestoreKeyW(key, u"C:\\hives\\soft", 0), refused);
  EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"Loaded", u"C:\\hives\\soft"), refused);
  // No hive is loaded under this name, yet the answer is the missing privilege and not a wrong
  // key. The replace below gets the same answer.
  EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Loaded"), refused);
  EXPECT_EQ(RegReplaceKeyW(HKEY_USERS, u"Loaded", u"C:\\hives\\soft", u"C:\\hives\\old"), refused);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(HiveCallTest, ALoadedHiveIsAKeyOfItsOwnAndGoesBackToItsFileWhenUnloaded) {
  OpenWith("enabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\n");
  HKEY key = Soft();
  ASSERT_EQ(RegSaveKeyW(key, u"C:\\hives\\soft", nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Loaded", u"C:\\hives\\soft"), ERROR_SUCCESS);
  EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"Loaded", u"C:\\hives\\soft"),
            static_cast<LSTATUS>(ERROR_ALREADY_EXISTS));
  // The name must be a single key directly below the root, so one with a backslash is refused.
  EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"A\\B", u"C:\\hives\\soft"), ERROR_INVALID_PARAMETER);
  HKEY sub = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Loaded\\Sub", 0, KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);
  const DWORD number = 9;
  ASSERT_EQ(RegSetValueExW(sub, u"m", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
            ERROR_SUCCESS);
  // The handle into the hive is closed before the unload, since Windows refuses to unload a hive
  // while a key in it is open.
  EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
  // Soft exists under HKEY_LOCAL_MACHINE but was not loaded as a hive under HKEY_USERS, so there
  // is nothing to unload.
  EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Soft"), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Loaded"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"Loaded", 0, KEY_READ, &sub), ERROR_FILE_NOT_FOUND);
  // The unload must leave no temporary file beside the hive.
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/c/hives/soft.tmp"));
  // The change made while it was loaded went back with it.
  ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Again", u"C:\\hives\\soft"), ERROR_SUCCESS);
  // The hive now hangs under another name and Sub is still found, because the paths in the file
  // are relative to its top key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Again\\Sub", 0, KEY_READ, &sub), ERROR_SUCCESS);
  DWORD value = 0;
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(sub, u"m", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
  // A damaged file loads nothing.
  std::filesystem::resize_file(directory_ + "/c/hives/soft", 20);
  // 20 bytes leave the 8 of the magic, the 4 of the first length and 8 of the body. Soft has a
  // value, so its record is longer than that and runs past the end of the file.
  EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"Cut", u"C:\\hives\\soft"), static_cast<LSTATUS>(ERROR_BADDB));
}

}  // namespace
