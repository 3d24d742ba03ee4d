// The stand-in's link keys and native registry calls: a key made with the link option leads to
// its target on every open but one that opens it as a link, a loop of links ends, and native
// names reach the keys below their roots.
#include <gtest/gtest.h>

#include <string>

#include "w32sim/native.h"
#include "w32sim/security.h"
#include "world_fixture.h"

namespace {

// Checks how opens resolve link keys and how native names reach the registry. Link makes a link
// key and stores its target, and ValueOf reads the number n through a path, so the number that
// comes back tells which key an open really reached. The keys given to Open carry an n for that
// purpose. The native test makes keys with NtCreateKey and looks for one of them again with the
// ordinary open.
class RegistryLinkStandInTest : public WorldFixture {
 protected:
  // A link key at `link` (below HKEY_LOCAL_MACHINE) to the native name `target`.
  static void Link(const char16_t* link, const std::u16string& target) {
    HKEY key = nullptr;
    // The create option is what makes the key a link; the value set next only gives it its target.
    // A failed ASSERT leaves just this helper, and the test goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, link, 0, nullptr,
                              REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // The target is stored without a terminator, its length in bytes: the 24 characters of
    // \Registry\Machine\Target make 48.
    ASSERT_EQ(RegSetValueExW(key, u"SymbolicLinkValue", 0, REG_LINK,
                             reinterpret_cast<const BYTE*>(target.data()),
                             static_cast<DWORD>(target.size() * 2)),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  }
  static DWORD ValueOf(const char16_t* path, DWORD options) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, options, KEY_READ, &key) != ERROR_SUCCESS) {
      return 0;
    }
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS read =
        RegQueryValueExW(key, u"n", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // 0 stands for a failed open and for a missing value alike, so the worlds below use numbers
    // other than 0.
    return read == ERROR_SUCCESS ? value : 0;
  }
};

TEST_F(RegistryLinkStandInTest, OpensFollowLinksUnlessTheyOpenTheLinkItself) {
  Open({{"registry",
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\Target\nvalue=4\\t05000000\\tn\n"
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\Target\\\\Below\nvalue=4\\t06000000\\tn\n"
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\Plain\nvalue=6\\t5C00\\tSymbolicLinkValue\n"}});
  Link(u"Link", u"\\Registry\\Machine\\Target");
  EXPECT_EQ(ValueOf(u"Link", 0), 5u);
  // A link in the middle of a path is followed too, and the rest is looked up below its target.
  EXPECT_EQ(ValueOf(u"LINK\\below", 0), 6u);
  EXPECT_EQ(ValueOf(u"Link", REG_OPTION_OPEN_LINK), 0u);
  HKEY link = nullptr;
  // The 0 above could also come from a failed open; this shows that the link itself opens and
  // holds a REG_LINK value.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Link", REG_OPTION_OPEN_LINK, KEY_READ, &link),
            ERROR_SUCCESS);
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExW(link, u"SymbolicLinkValue", nullptr, &type, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_LINK);
  RegCloseKey(link);
  // A REG_LINK value alone makes no link.
  HKEY plain = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Plain", 0, KEY_READ, &plain), ERROR_SUCCESS);
  RegCloseKey(plain);
  // A link into nowhere finds nothing.
  Link(u"Dangling", u"\\Registry\\Machine\\Missing");
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Dangling", 0, KEY_READ, &plain),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryLinkStandInTest, ALoopOfLinksEndsAndTheirTreeGoesWithoutWhatTheyLeadTo) {
  Open({{"registry",
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\Kept\nvalue=4\\t01000000\\tn\n"
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\Tree\n"}});
  // A names B before B exists, as a target is not looked up until an open follows it. A and B then
  // lead to each other, and Out leads out of the tree.
  Link(u"Tree\\A", u"\\Registry\\Machine\\Tree\\B");
  Link(u"Tree\\B", u"\\Registry\\Machine\\Tree\\A");
  Link(u"Tree\\Out", u"\\Registry\\Machine\\Kept");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Tree\\A", 0, KEY_READ, &key),
            ERROR_CANT_RESOLVE_FILENAME);
  // Deleting must take the links themselves: following Out would delete Kept, and following A
  // would run into the loop.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Tree"), ERROR_SUCCESS);
  EXPECT_EQ(ValueOf(u"Kept", 0), 1u);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Tree", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryLinkStandInTest, NativeNamesReachKeysBelowTheirRoots) {
  Open({});
  const std::pair<std::u16string, NTSTATUS> names[] = {
      {u"\\Registry\\Machine\\Made", STATUS_SUCCESS},
      {u"\\registry\\user\\Made", STATUS_SUCCESS},
      {u"\\Registry\\Machine", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"Made", STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const auto& [text, expected] : names) {
    std::u16string name = text;
    // UNICODE_STRING counts bytes, not characters, and its pointer is not const, hence the copy in
    // name.
    UNICODE_STRING counted{static_cast<USHORT>(name.size() * 2),
                           static_cast<USHORT>(name.size() * 2), name.data()};
    OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &counted,
                                 OBJ_CASE_INSENSITIVE,      nullptr, nullptr};
    HANDLE key = nullptr;
    EXPECT_EQ(NtCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr), expected);
    if (expected == STATUS_SUCCESS) {
      EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
    }
  }
  HKEY made = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"Made", 0, KEY_READ, &made), ERROR_SUCCESS);
  RegCloseKey(made);
  OBJECT_ATTRIBUTES rooted{
      sizeof(OBJECT_ATTRIBUTES), HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, nullptr};
  HANDLE key = nullptr;
  EXPECT_EQ(NtCreateKey(&key, KEY_ALL_ACCESS, &rooted, 0, nullptr, 0, nullptr),
            STATUS_INVALID_PARAMETER);
}

}  // namespace
