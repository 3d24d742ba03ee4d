// The stand-in's registry: keys and values kept in the world, access checked against the token
// and each key's DACL, the backup option by privilege, and a change whose save fails undone.
#include "w32sim/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "world_fixture.h"

namespace {

// Drives the registry calls against a small world of text files and checks both what the calls
// answer and what the "registry" file then holds. A test hands Open the files it needs, often this
// token and sections built by Key, and compares Read("registry") with sections built the same way.
// The order of keys and entries in those sections is therefore part of what is checked. The token
// holds the backup privilege without enabling it, while restore is held and enabled, and the
// privilege test depends on that difference.
constexpr char kToken[] =
    "[token]\nuser=S-1-5-21-7-1000\ngroup=S-1-5-32-545\nprivilege=SeBackupPrivilege\n"
    "privilege=SeRestorePrivilege\nenabled=SeRestorePrivilege\n";

// A key of the world's registry file, with its further entries.
std::string Key(const std::string& path, const std::string& entries = {}) {
  // The path goes in as given, so callers escape it themselves: four backslashes in the C++ source
  // are two in the file and one separator in the path. The entries must end with their own
  // newline, since sections are joined by plain concatenation.
  return "[key]\npath=" + path + "\n" + entries;
}

class RegistryTest : public WorldFixture {
 protected:
  HKEY OpenKey(const char16_t* subkey, REGSAM access, LSTATUS expected = ERROR_SUCCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, access, &key), expected);
    return key;
  }
};

TEST_F(RegistryTest, KeysAndValuesAreSavedAndComeBackWhenTheWorldOpensAgain) {
  Open({{"token", kToken}});
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vendor\\Product", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Four different bytes make the byte order visible: the value is kept little-endian, so the file
  // shows 04030201.
  const DWORD number = 0x01020304;
  ASSERT_EQ(RegSetValueExW(key, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The one create made three keys, each with a section of its own, parents before children, and
  // each owned by the token's user. The value line holds the type, the data as hex and the name.
  EXPECT_EQ(Read("registry"),
            Key("HKEY_LOCAL_MACHINE\\\\Software", "owner=S-1-5-21-7-1000\n") +
                Key("HKEY_LOCAL_MACHINE\\\\Software\\\\Vendor", "owner=S-1-5-21-7-1000\n") +
                Key("HKEY_LOCAL_MACHINE\\\\Software\\\\Vendor\\\\Product",
                    "owner=S-1-5-21-7-1000\nvalue=4\\t04030201\\tCount\n"));

  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  key = OpenKey(u"SOFTWARE\\vendor\\PRODUCT", KEY_READ);
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(key, u"count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, number);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vendor", 0, nullptr, 0, KEY_READ,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
}

TEST_F(RegistryTest, OpensAreCheckedAgainstTheTokenAndTheKeysDacl) {
  // Guarded denies the group 0x2, which is KEY_SET_VALUE, ahead of an entry that allows Everyone
  // 0xF003F, KEY_ALL_ACCESS. ReadOnly grants the user 0x20019, KEY_READ. Mine belongs to the user,
  // but its one entry is for another SID.
  Open(
      {{"token", kToken},
       {"registry", Key("HKEY_LOCAL_MACHINE\\\\Guarded",
                        "owner=S-1-5-18\ndeny=S-1-5-32-545\\t0x2\nallow=S-1-1-0\\t0xF003F\n") +
                        Key("HKEY_LOCAL_MACHINE\\\\ReadOnly", "allow=S-1-5-21-7-1000\\t0x20019\n") +
                        Key("HKEY_LOCAL_MACHINE\\\\Mine",
                            "owner=S-1-5-21-7-1000\nallow=S-1-5-18\\t0xF003F\n")}});
  struct Case {
    const char16_t* key;
    REGSAM access;
    LSTATUS expected;
  } const cases[] = {
      {u"Guarded", KEY_READ, ERROR_SUCCESS},                    // Everyone's entry
      {u"Guarded", KEY_READ | KEY_WOW64_64KEY, ERROR_SUCCESS},  // a view is no right
      {u"Guarded", KEY_READ | KEY_WOW64_32KEY, ERROR_SUCCESS},
      {u"Guarded", KEY_SET_VALUE, ERROR_ACCESS_DENIED},  // the group's denial comes first
      {u"Guarded", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
      {u"ReadOnly", GENERIC_READ, ERROR_SUCCESS},
      {u"ReadOnly", KEY_WRITE, ERROR_ACCESS_DENIED},
      {u"Mine", WRITE_DAC, ERROR_SUCCESS},  // an owner may always change the DACL
      {u"Mine", KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
      {u"Missing", KEY_READ, ERROR_FILE_NOT_FOUND},
  };
  // KEY_READ and 0x2 share no bit, so the denial on Guarded does not touch a read, while
  // KEY_ALL_ACCESS includes the bit and fails as a whole. GENERIC_READ has to be mapped to
  // KEY_READ first, as ReadOnly's entry holds no generic bit.
  for (const Case& c : cases) {
    HKEY key = OpenKey(c.key, c.access, c.expected);
    EXPECT_EQ(key == nullptr, c.expected != ERROR_SUCCESS);
    if (key != nullptr) {
      EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
  }
  // A handle only does what its open was granted.
  HKEY key = OpenKey(u"ReadOnly", KEY_READ);
  const DWORD number = 1;
  EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, TheBackupOptionOpensByPrivilegeAloneAndNeedsOneEnabled) {
  Open({{"token", kToken},
        {"registry", Key("HKEY_LOCAL_MACHINE\\\\Locked", "deny=S-1-1-0\\t0xF003F\n")}});
  HKEY key = nullptr;
  // Restore is enabled in the token, and with the backup option that is enough to pass the DACL.
  // The write that follows shows that the handle carries real write access.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Locked", 0, nullptr, REG_OPTION_BACKUP_RESTORE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD number = 1;
  EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  // Restore disabled, backup held but not enabled: nothing opens the key by privilege.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  TOKEN_PRIVILEGES change{1, {{{0, 0}, 0}}};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeRestorePrivilege", &change.Privileges[0].Luid));
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &change, 0, nullptr, nullptr));
  // AdjustTokenPrivileges also returns TRUE when it could not assign all privileges; the last
  // error alone tells the two apart, so it is read before any other call.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Backup is still held here but not enabled, and holding is not enough. The error names the
  // missing privilege rather than a denial by the DACL.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Locked", 0, nullptr, REG_OPTION_BACKUP_RESTORE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            static_cast<LSTATUS>(ERROR_PRIVILEGE_NOT_HELD));
  // A privilege the token does not hold is not assigned.
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeShutdownPrivilege", &change.Privileges[0].Luid));
  change.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &change, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(CloseHandle(token));
}

TEST_F(RegistryTest, AChangeWhoseSaveFailsIsTakenBack) {
  Open({{"token", kToken}, {"registry", Key("HKEY_LOCAL_MACHINE\\\\Kept")}});
  const std::string before = Read("registry");
  HKEY key = OpenKey(u"Kept", KEY_ALL_ACCESS);
  const DWORD number = 7;
  // A save can fail while writing, flushing or renaming. Whichever step fails, the caller gets the
  // injected error, the value is gone from the open world and the file is unchanged. The failure
  // is armed anew in each round.
  for (const char* step : {"save.write", "save.flush", "save.rename"}) {
    W32SimFailCalls(step, 1, ERROR_DISK_FULL);
    EXPECT_EQ(RegSetValueExW(key, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              static_cast<LSTATUS>(ERROR_DISK_FULL))
        << step;
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExW(key, u"n", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Read("registry"), before);
  }
  HKEY child = nullptr;
  // Creating a\b adds two keys for one failing save, so taking back just the last one would leave
  // a behind; the open of Kept\a below checks for that.
  W32SimFailCalls("save.rename", 1, ERROR_DISK_FULL);
  EXPECT_EQ(RegCreateKeyExW(key, u"a\\b", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
            static_cast<LSTATUS>(ERROR_DISK_FULL));
  EXPECT_EQ(child, nullptr);
  OpenKey(u"Kept\\a", KEY_READ, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, SubkeysListInNameOrderAndOnlyAKeyWithoutSubkeysIsDeleted) {
  // The sections stand out of name order to show that listing sorts. The key deep is a grandchild
  // of Top and Topper merely shares its first letters, so neither may turn up in the list.
  Open({{"registry", Key("HKEY_LOCAL_MACHINE\\\\Top") + Key("HKEY_LOCAL_MACHINE\\\\Top\\\\beta") +
                         Key("HKEY_LOCAL_MACHINE\\\\Top\\\\Alpha") +
                         Key("HKEY_LOCAL_MACHINE\\\\Top\\\\Alpha\\\\deep") +
                         Key("HKEY_LOCAL_MACHINE\\\\Topper")}});
  HKEY top = OpenKey(u"Top", KEY_ALL_ACCESS);
  WCHAR name[8];
  std::u16string names;
  for (DWORD index = 0;; ++index) {
    // Reset on each round, because the call takes the room in characters and writes the name's
    // length back: 5 for Alpha, without the terminator.
    DWORD size = 8;
    const LSTATUS error =
        RegEnumKeyExW(top, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(error, ERROR_SUCCESS);
    names += std::u16string(name, size) + u";";
  }
  EXPECT_EQ(names, u"Alpha;beta;");
  DWORD small = 5;  // "Alpha" and no room for its terminator
  EXPECT_EQ(RegEnumKeyExW(top, 0, name, &small, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);

  HKEY alpha = OpenKey(u"Top\\Alpha", KEY_READ);
  // Alpha still holds deep, so it cannot go. Once deep is deleted by its relative path, the same
  // call succeeds, and a third attempt finds nothing.
  EXPECT_EQ(RegDeleteKeyW(top, u"Alpha"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(top, u"Alpha\\deep"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(top, u"Alpha"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(top, u"Alpha"), ERROR_FILE_NOT_FOUND);
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(alpha, u"x", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_KEY_DELETED));
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(top, u"\\beta", 0, KEY_READ, &alpha), 161);
  EXPECT_EQ(RegCloseKey(top), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ValuesAnswerTheirSizeAndRefuseABufferTooSmall) {
  Open({{"registry", Key("HKEY_LOCAL_MACHINE\\\\V", "value=1\\t610062000000\\tName\n")}});
  HKEY key = OpenKey(u"V", KEY_ALL_ACCESS);
  DWORD type = 0;
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 6u);
  BYTE data[8] = {};
  size = 5;
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  WCHAR name[8];
  DWORD nameSize = 8;
  size = sizeof data;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &nameSize, nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, nameSize), u"Name");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 6), std::string("a\0b\0\0\0", 6));
  EXPECT_EQ(RegEnumValueW(key, 1, name, &nameSize, nullptr, &type, data, &size),
            ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegDeleteValueW(key, u"NAME"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"NAME"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Read("registry"), Key("HKEY_LOCAL_MACHINE\\\\V"));
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, AConnectionReachesTheRemoteMachinesTheWorldKnows) {
  // The world is HOST and knows one remote machine, srv. A remote key's path starts with the
  // machine name, and There and Here exist on one machine each, so finding one tells which
  // registry was reached.
  Open({{"identity", "[machine]\nname=HOST\n[remote]\nmachine=srv\n"},
        {"registry",
         Key("\\\\\\\\srv\\\\HKEY_LOCAL_MACHINE\\\\There") + Key("HKEY_LOCAL_MACHINE\\\\Here")}});
  struct Case {
    const char16_t* machine;
    HKEY root;
    LSTATUS connected;
    const char16_t* found;
  } const cases[] = {
      {u"\\\\srv", HKEY_LOCAL_MACHINE, ERROR_SUCCESS, u"There"},
      {u"\\\\SRV", HKEY_LOCAL_MACHINE, ERROR_SUCCESS, u"There"},
      {u"\\\\host", HKEY_LOCAL_MACHINE, ERROR_SUCCESS, u"Here"},
      {nullptr, HKEY_LOCAL_MACHINE, ERROR_SUCCESS, u"Here"},
      {u"\\\\other", HKEY_LOCAL_MACHINE, ERROR_BAD_NETPATH, nullptr},
      {u"\\\\srv", HKEY_CURRENT_USER, ERROR_INVALID_HANDLE, nullptr},
  };
  for (const Case& c : cases) {
    HKEY root = nullptr;
    // Machine names ignore case, and both null and the world's own name mean the local registry.
    // An unknown machine is a bad network path, while HKEY_CURRENT_USER is refused even on a known
    // one.
    ASSERT_EQ(RegConnectRegistryW(c.machine, c.root, &root), c.connected);
    if (c.found == nullptr) continue;
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(root, c.found, 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
    // The key stays open after its connection closed.
    WCHAR name[4];
    DWORD size = 4;
    // The key has no subkeys, so ERROR_NO_MORE_ITEMS means that the handle still works.
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  }
}

TEST_F(RegistryTest, KeySecurityReplacesTheDaclWithTheGivenEntries) {
  Open({{"token", kToken},
        {"registry", Key("HKEY_LOCAL_MACHINE\\\\K",
                         "owner=S-1-5-21-7-1000\ndeny=S-1-1-0\\t0x1\n"
                         "value=4\\t01000000\\tv\n")}});
  // The denial of 0x1 for Everyone does not matter here: the user owns the key and may therefore
  // change its DACL. WRITE_DAC is the one right this handle has.
  HKEY key = OpenKey(u"K", WRITE_DAC);
  BYTE sid[SECURITY_MAX_SID_SIZE];
  ASSERT_TRUE(W32SimSidFromText("S-1-5-21-7-1000", sid, sizeof sid));
  EXPECT_EQ(GetLengthSid(sid), 20u);
  alignas(4) BYTE list[64];
  auto* acl = reinterpret_cast<ACL*>(list);
  ASSERT_TRUE(InitializeAcl(acl, sizeof list, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, sid));
  ASSERT_TRUE(W32SimSidFromText("S-1-1-0", sid, sizeof sid));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, sid));
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, sid));  // 32 + 24 + 24 > 64
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
  // Replaces the whole list: the old denial is gone, while the owner and the value remain. The
  // entries are saved in the order they were added.
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor), ERROR_SUCCESS);
  EXPECT_EQ(Read("registry"),
            Key("HKEY_LOCAL_MACHINE\\\\K",
                "owner=S-1-5-21-7-1000\nallow=S-1-5-21-7-1000\\t0xF003F\nallow=S-1-1-0\\t0x20019\n"
                "value=4\\t01000000\\tv\n"));
  // An entry that claims more than the list holds is refused, nothing changed.
  acl->AclSize = 40;
  // The descriptor points at acl and holds no copy, so shrinking AclSize changes what this call
  // sees. The first entry ends at 8 + 28 = 36 bytes and fits in 40, but the second needs 20 more.
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, TheSingleByteFormsTakeCodePage1252AndCountBytes) {
  Open({{"registry",
         Key("HKEY_LOCAL_MACHINE\\\\A") + Key("HKEY_LOCAL_MACHINE\\\\A\\\\Caf\xC3\xA9")}});
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "a", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const char text[] = "\xE9\x80";  // e acute and the euro sign, and the terminator
  // 0x80 is the telling byte: code page 1252 makes it U+20AC, where plain widening would give
  // U+0080.
  ASSERT_EQ(RegSetValueExA(key, "s", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 3),
            ERROR_SUCCESS);
  WCHAR wide[4] = {};
  DWORD size = sizeof wide;
  ASSERT_EQ(RegQueryValueExW(key, u"S", nullptr, nullptr, reinterpret_cast<BYTE*>(wide), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"\u00E9\u20AC\0", 3));
  char back[4] = {};
  DWORD type = 0;
  size = sizeof back;
  // The value is stored as 6 bytes of UTF-16, but the single-byte form counts the 3 bytes after
  // conversion. Room for 2 is therefore refused below.
  ASSERT_EQ(RegQueryValueExA(key, "S", nullptr, &type, reinterpret_cast<BYTE*>(back), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::string(back, 3), std::string(text, 3));
  size = 2;
  EXPECT_EQ(RegQueryValueExA(key, "S", nullptr, &type, reinterpret_cast<BYTE*>(back), &size),
            ERROR_MORE_DATA);
  char name[8];
  DWORD nameSize = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(name, nameSize), "Caf\xE9");
  nameSize = 4;
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  // C9 is the capital of E9. The ASCII c matches C, but these two do not match each other, so
  // nothing is deleted until the next call.
  EXPECT_EQ(RegDeleteKeyA(key, "caf\xC9"), ERROR_FILE_NOT_FOUND);  // folds ASCII letters only
  EXPECT_EQ(RegDeleteKeyA(key, "caf\xE9"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "S"), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
