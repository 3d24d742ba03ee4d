// The stand-in's key security beyond the key and value set: a key's owner and list read back
// self-relative as the world holds them, lists built from other lists' entries, security set
// through kernel object names, and whole trees deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "w32sim/security.h"
#include "w32sim_int.h"
#include "world_fixture.h"

namespace {

// Checks how a key's owner and DACL are read, copied and replaced, and how whole trees are
// deleted. The security tests share one world, this token and the key App, and open it through
// OpenApp with just the rights they need. Described turns a returned descriptor into lines of
// text, so owner, entries and their order compare in one step. The tree test brings its own keys
// and looks at what is left in the file and at the count of deletions.
constexpr char kToken[] =
    "[token]\nuser=S-1-5-21-7-1000\nprivilege=SeTakeOwnershipPrivilege\n"
    "enabled=SeTakeOwnershipPrivilege\n";
// The denial stands between two allow entries, so a list that was sorted on the way would show.
// The user's 0x20019 is KEY_READ, which contains READ_CONTROL but no right to change the owner.
constexpr char kKey[] =
    "[key]\npath=HKEY_LOCAL_MACHINE\\\\App\nowner=S-1-5-18\nallow=S-1-5-18\\t0xF003F\n"
    "deny=S-1-1-0\\t0x2\nallow=S-1-5-21-7-1000\\t0x20019\n";

class RegistrySecurityTest : public WorldFixture {
 protected:
  HKEY OpenApp(REGSAM access) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"App", 0, access, &key), ERROR_SUCCESS);
    return key;
  }
  // The owner and the entries (type, mask, SID) of a key's descriptor as text.
  static std::vector<std::string> Described(PSECURITY_DESCRIPTOR descriptor) {
    std::vector<std::string> described;
    PSID owner = nullptr;
    EXPECT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, nullptr));
    if (owner != nullptr) {
      described.push_back("owner " +
                          w32sim::SidText(static_cast<const BYTE*>(owner), SECURITY_MAX_SID_SIZE));
    }
    BOOL present = FALSE;
    ACL* dacl = nullptr;
    EXPECT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, nullptr));
    if (!present || dacl == nullptr) return described;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      EXPECT_TRUE(GetAce(dacl, i, &ace));
      // Allow and deny entries share one layout, header, mask and SID, so the one cast serves
      // both.
      const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      const auto* sid = reinterpret_cast<const BYTE*>(&entry->SidStart);
      // Header and mask take 4 bytes each, so AceSize - 8 is what the SID may occupy: 28 - 8 = 20
      // for the user's.
      described.push_back(std::to_string(entry->Header.AceType) + " " +
                          std::to_string(entry->Mask) + " " +
                          w32sim::SidText(sid, entry->Header.AceSize - 8));
    }
    return described;
  }
};

TEST_F(RegistrySecurityTest, AKeysSecurityReadsBackSelfRelativeInTheWorldsOrder) {
  Open({{"token", kToken}, {"registry", kKey}});
  HKEY key = OpenApp(READ_CONTROL);
  DWORD size = 0;
  EXPECT_EQ(RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              &size),
            ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> block(size);
  DWORD short_size = size - 1;
  EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                              block.data(), &short_size),
            ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              block.data(), &size),
            ERROR_SUCCESS);
  // Type 0 allows and 1 denies. 983103 is 0xF003F and 131097 is 0x20019, in the order of the file.
  EXPECT_EQ(Described(block.data()),
            (std::vector<std::string>{"owner S-1-5-18", "0 983103 S-1-5-18", "1 2 S-1-1-0",
                                      "0 131097 S-1-5-21-7-1000"}));
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // Without READ_CONTROL the key's security stays closed.
  key = OpenApp(KEY_QUERY_VALUE);
  // The list would grant the user READ_CONTROL, but the handle was opened without it, and the
  // handle decides.
  EXPECT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, block.data(), &size),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistrySecurityTest, ListsTakeWholeEntriesAndNamedSecurityReachesTheKey) {
  Open({{"token", kToken}, {"registry", kKey}});
  HKEY key = OpenApp(READ_CONTROL);
  std::vector<BYTE> block(512);
  DWORD size = static_cast<DWORD>(block.size());
  ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, block.data(), &size), ERROR_SUCCESS);
  BOOL present = FALSE;
  ACL* old = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(block.data(), &present, &old, nullptr));
  void* first = nullptr;
  ASSERT_TRUE(GetAce(old, 0, &first));
  void* none = nullptr;
  EXPECT_FALSE(GetAce(old, 3, &none));
  // The bytes of all entries without the list's header: 20 + 20 + 28 = 68 for the SIDs in kKey.
  const DWORD bytes = old->AclSize - sizeof(ACL);

  std::vector<BYTE> room(sizeof(ACL) + bytes);
  auto* list = reinterpret_cast<ACL*>(room.data());
  ASSERT_TRUE(InitializeAcl(list, static_cast<DWORD>(room.size()), ACL_REVISION));
  // One byte short cuts the last entry, and a position other than the end is not accepted; both
  // leave the list empty. The full block then goes in as three entries and fills the room exactly,
  // so a second one fails.
  EXPECT_FALSE(AddAce(list, ACL_REVISION, MAXDWORD, first, bytes - 1));
  EXPECT_FALSE(AddAce(list, ACL_REVISION, 0, first, bytes));
  ASSERT_TRUE(AddAce(list, ACL_REVISION, MAXDWORD, first, bytes));
  EXPECT_EQ(list->AceCount, 3);
  EXPECT_FALSE(AddAce(list, ACL_REVISION, MAXDWORD, first, bytes));
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  BYTE user[SECURITY_MAX_SID_SIZE];
  ASSERT_TRUE(W32SimSidFromText("S-1-5-21-7-1000", user, sizeof user));
  std::u16string name = u"machine\\App";
  // The name begins with a root, machine for HKEY_LOCAL_MACHINE. The user's entry holds no
  // WRITE_OWNER, so it is the enabled take-ownership privilege that lets the user become owner.
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION, user,
                                  nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  std::u16string other = u"SOFTWARE\\App";
  EXPECT_EQ(SetNamedSecurityInfoW(other.data(), SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION, user,
                                  nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
  // An object type the stand-in does not serve (2, a service; files are served since).
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), 2, OWNER_SECURITY_INFORMATION, user, nullptr,
                                  nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  const std::string registry = Read("registry");
  EXPECT_NE(registry.find("owner=S-1-5-21-7-1000"), std::string::npos);
  EXPECT_NE(registry.find("deny=S-1-1-0\\t0x2"), std::string::npos);
}

TEST_F(RegistrySecurityTest, TreeDeletionTakesTheDeepestKeysFirst) {
  Open({{"registry",
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\App\n[key]\npath=HKEY_LOCAL_MACHINE\\\\App\\\\a\n"
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\App\\\\a\\\\b\n[key]\npath=HKEY_LOCAL_"
         "MACHINE\\\\App\\\\c\n"
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\Apple\n"}});
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Missing"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"App"), ERROR_SUCCESS);
  EXPECT_EQ(Read("registry"), "[key]\npath=HKEY_LOCAL_MACHINE\\\\Apple\n");
  // One deletion for each of App, a, b and c. The order matters because RegDeleteKeyW refuses a
  // key that has subkeys.
  EXPECT_EQ(W32SimCallCount("RegDeleteKeyW"), 4u);
}

}  // namespace
