// The stand-in's file replication service backup interface: the context flags it takes, the sets
// and their lists, and a restore context's completion with its key and the flags kept there.
#include "w32sim/ntfrs.h"

#include <gtest/gtest.h>

#include <cstring>

#include "service_switch.h"
#include "w32sim/loader.h"
#include "w32sim/registry.h"
#include "world_fixture.h"

namespace {

// A list literal whole, its inner terminators and the list's own.
template <size_t N>
std::u16string List(const char16_t (&text)[N]) {
  // N counts the terminator the compiler adds, which is dropped here, while the nulls written in
  // the literal stay. List(u"a\0\0") has N = 4 and gives three units; a plain pointer constructor
  // would stop after "a".
  return std::u16string(text, N - 1);
}

// Both replica sets are added in SetUp, and their order there is the order the enumeration test
// expects: "Domain" at index 0, "SYSVOL" at index 1.
class NtFrsTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({{"drives", "[drives]\nC=c\n"}});
    // The written null plus the literal's own terminator end the list with two nulls. The null
    // pointer means this set has no filters.
    ASSERT_EQ(W32SimAddReplicaSet(u"Domain", FALSE, u"C:\\dfs\\data\0", nullptr), ERROR_SUCCESS);
    ASSERT_EQ(
        W32SimAddReplicaSet(
            u"SYSVOL", TRUE, u"\\\\?\\C:\\WINNT\\SYSVOL\\domain\0C:\\WINNT\\SYSVOL\\staging\0",
            u"C:\\WINNT\\SYSVOL\\domain\\DO_NOT_REMOVE_NtFrs_PreInstall_Directory\0"),
        ERROR_SUCCESS);
  }

  // The value "BurFlags" under HKEY_LOCAL_MACHINE's `path`, 0 where there is none.
  static DWORD BurFlags(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return 0;
    }
    DWORD value = 0, size = sizeof value;
    // The result is kept so that the key is closed on success and failure alike before it is
    // judged.
    const LSTATUS read = RegQueryValueExW(key, u"BurFlags", nullptr, nullptr,
                                          reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS ? value : 0;
  }

  // The caller owns the context and ends it with NtFrsApiDestroyBackupRestore. A failed call is
  // noted but does not stop the test.
  void* Context(DWORD flags) {
    void* context = nullptr;
    EXPECT_EQ(NtFrsApiInitializeBackupRestore(nullptr, flags, &context), ERROR_SUCCESS);
    return context;
  }
};

TEST_F(NtFrsTest, AContextTakesOneBackupOrOneRestoreKind) {
  // The refused values are built from the accepted ones: 0xCE joins the bits of 0xCA and 0xCC,
  // 0xC8 holds just the bits those two share, and 0x1CA adds to 0xCA a bit that 0x120 has.
  const struct {
    DWORD flags;
    DWORD error;
  } cases[] = {{0x120, 0},
               {0xCA, 0},
               {0xCC, 0},
               {0xCE, ERROR_INVALID_PARAMETER},
               {0xC8, ERROR_INVALID_PARAMETER},
               {0x1CA, ERROR_INVALID_PARAMETER},
               {0, ERROR_INVALID_PARAMETER},
               {0x100, ERROR_INVALID_PARAMETER}};
  for (const auto& c : cases) {
    // The pointer starts as non-null so that a refused call is seen to clear it.
    void* context = reinterpret_cast<void*>(1);
    EXPECT_EQ(NtFrsApiInitializeBackupRestore(nullptr, c.flags, &context), c.error) << c.flags;
    EXPECT_EQ(context != nullptr, c.error == 0) << c.flags;
    if (context != nullptr) {
      EXPECT_EQ(NtFrsApiDestroyBackupRestore(&context, NTFRSAPI_BUR_FLAGS_FAILED, nullptr, nullptr,
                                             nullptr),
                ERROR_SUCCESS);
      // Destroying takes the address of the context and nulls it, so the stale pointer cannot be
      // used again.
      EXPECT_EQ(context, nullptr);
    }
  }
}

TEST_F(NtFrsTest, TheSetsComeInOrderWithTheirListsAndTheSystemVolumeMarked) {
  void* context = Context(0x120);
  ASSERT_EQ(NtFrsApiGetBackupRestoreSets(context), ERROR_SUCCESS);
  std::vector<BOOL> sysvol;
  void* set = nullptr;
  for (DWORD index = 0; NtFrsApiEnumBackupRestoreSets(context, index, &set) == ERROR_SUCCESS;
       ++index) {
    BOOL is = FALSE;
    ASSERT_EQ(NtFrsApiIsBackupRestoreSetASysvol(context, set, &is), ERROR_SUCCESS);
    sysvol.push_back(is);
  }
  EXPECT_EQ(sysvol, (std::vector<BOOL>{FALSE, TRUE}));
  // The loop above ends on any error, so this pins down that the end of the sets is the reason.
  ASSERT_EQ(NtFrsApiEnumBackupRestoreSets(context, 2, &set), ERROR_NO_MORE_ITEMS);
  ASSERT_EQ(NtFrsApiEnumBackupRestoreSets(context, 1, &set), ERROR_SUCCESS);
  WCHAR paths[200], filters[200];
  // Ten bytes are too few for the paths while the filters have room, so one short buffer is enough
  // to refuse the call.
  DWORD pathBytes = 10, filterBytes = sizeof filters;
  EXPECT_EQ(
      NtFrsApiGetBackupRestoreSetPaths(context, set, &pathBytes, paths, &filterBytes, filters),
      ERROR_INSUFFICIENT_BUFFER);
  const std::u16string roots =
      List(u"\\\\?\\C:\\WINNT\\SYSVOL\\domain\0C:\\WINNT\\SYSVOL\\staging\0\0");
  // The needed size comes back in bytes, two per unit, with both closing nulls counted.
  EXPECT_EQ(pathBytes, roots.size() * 2);
  pathBytes = sizeof paths;
  ASSERT_EQ(
      NtFrsApiGetBackupRestoreSetPaths(context, set, &pathBytes, paths, &filterBytes, filters),
      ERROR_SUCCESS);
  // The strings are built by length because the lists contain nulls, at which a plain comparison
  // would stop.
  EXPECT_EQ(std::u16string(paths, pathBytes / 2), roots);
  EXPECT_EQ(std::u16string(filters, filterBytes / 2),
            List(u"C:\\WINNT\\SYSVOL\\domain\\DO_NOT_REMOVE_NtFrs_PreInstall_Directory\0\0"));
  // A backup context's end hands out no key.
  DWORD length = 7, size = 512;
  WCHAR key[256];
  EXPECT_EQ(NtFrsApiDestroyBackupRestore(&context, 0, &length, &size, key), ERROR_SUCCESS);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(W32SimLastReplicaRestore(), 0u);
}

TEST_F(NtFrsTest, ListingTheSetsNeedsTheServiceRunning) {
  SetServiceRunning(u"NtFrs", false);
  void* context = Context(0xCA);
  // A context can be made while the service is stopped; it is the listing that needs it. Without a
  // listing, enumerating is an invalid call rather than an empty result, yet the context can still
  // be ended.
  EXPECT_EQ(NtFrsApiGetBackupRestoreSets(context), ERROR_SERVICE_NOT_ACTIVE);
  void* set = nullptr;
  EXPECT_EQ(NtFrsApiEnumBackupRestoreSets(context, 0, &set), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(
      NtFrsApiDestroyBackupRestore(&context, NTFRSAPI_BUR_FLAGS_FAILED, nullptr, nullptr, nullptr),
      ERROR_SUCCESS);
}

TEST_F(NtFrsTest, ACompletedRestoreRecordsItsFlagsAndHandsBackTheKey) {
  // The slash in "Backup/Restore" is part of one key's name, since the registry separates keys by
  // backslashes alone.
  const std::u16string expected =
      u"SYSTEM\\CurrentControlSet\\Services\\NtFrs\\Parameters\\"
      u"Backup/Restore\\Process at Startup";
  // Sizes are in bytes, and the length counts the terminator: 84 units plus one make 170, which
  // fits 512 but not 20. In the short-buffer row the flags are recorded all the same; in the row
  // ended as failed nothing is.
  const struct {
    DWORD flags;
    DWORD destroy;
    DWORD room;
    DWORD error;
    DWORD recorded;
    DWORD length;
  } cases[] = {
      {0xCC, 0, 512, 0, 0xCC, static_cast<DWORD>((expected.size() + 1) * 2)},
      {0xCA, 0, 512, 0, 0xCA, static_cast<DWORD>((expected.size() + 1) * 2)},
      {0xCA, 0, 20, ERROR_INSUFFICIENT_BUFFER, 0xCA, 0},
      {0xCC, NTFRSAPI_BUR_FLAGS_FAILED, 512, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The world is closed before its files are removed and then opened anew, so that flags
    // recorded by one row cannot satisfy the next.
    W32SimCloseWorld();
    std::filesystem::remove(directory_ + "/ntfrs");
    std::filesystem::remove(directory_ + "/registry");
    ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
    void* context = Context(c.flags);
    WCHAR key[256] = {};
    DWORD length = 99, size = c.room;
    EXPECT_EQ(NtFrsApiDestroyBackupRestore(&context, c.destroy, &length, &size, key), c.error);
    EXPECT_EQ(W32SimLastReplicaRestore(), c.recorded);
    // The service finds the restore's kind under its key at its next start.
    EXPECT_EQ(BurFlags(expected), c.recorded);
    EXPECT_EQ(length, c.length);
    if (c.length != 0) {
      EXPECT_EQ(std::u16string(key), expected);
    }
  }
}

TEST_F(NtFrsTest, AScriptedServiceClaimsAnotherLengthAndLeavesItsKeyUnterminated) {
  ASSERT_EQ(W32SimScriptReplicaKey(u"K", 600, TRUE), ERROR_SUCCESS);
  void* context = Context(0xCA);
  WCHAR key[256];
  // The fill makes any unit the call does not write read as 0x4141, which shows below that no
  // terminator follows the "K".
  std::memset(key, 0x41, sizeof key);
  DWORD length = 0, size = sizeof key;
  EXPECT_EQ(NtFrsApiDestroyBackupRestore(&context, 0, &length, &size, key), ERROR_SUCCESS);
  // The claimed 600 bytes exceed even the 512 of the buffer, while the size reports the one unit
  // really written. A caller must therefore not take the length as the extent of the key.
  EXPECT_EQ(length, 600u);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(key[0], u'K');
  EXPECT_EQ(key[1], 0x4141);
}

TEST_F(NtFrsTest, TheLibraryIsListedWithItsSixCalls) {
  const HMODULE module = LoadLibraryW(u"C:\\Windows\\System32\\ntfrsapi.dll");
  ASSERT_NE(module, nullptr);
  for (const char* call : {"NtFrsApiInitializeBackupRestore", "NtFrsApiGetBackupRestoreSets",
                           "NtFrsApiEnumBackupRestoreSets", "NtFrsApiIsBackupRestoreSetASysvol",
                           "NtFrsApiGetBackupRestoreSetPaths", "NtFrsApiDestroyBackupRestore"}) {
    EXPECT_NE(GetProcAddress(module, call), nullptr) << call;
  }
  FreeLibrary(module);
}

}  // namespace
