// The stand-in's directory service backup client: the directory online only on a domain
// controller outside its restore mode, the online backup with its token and shares, and the
// offline restore registered at its completion that takes effect at the directory's next start.
#include "w32sim/ntdsbcli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service_switch.h"
#include "w32sim/file.h"
#include "w32sim/loader.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr WCHAR kDirectory[] = u"NTDS";
constexpr WCHAR kDatabase[] = u"ntds";
// The UNC spelling of C:\WINNT\NTDS\ntds.dit on the machine DC1, as the client reports it in its
// lists. The restore test gives this same text as both stored name and target of its map.
constexpr char kDit[] = "\\\\DC1\\C$\\WINNT\\NTDS\\ntds.dit";

// Each unit is cut to one byte, so the result is faithful only for text such as the ASCII paths
// and messages compared here.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (const char16_t unit : text) out.push_back(static_cast<char>(unit));
  return out;
}
// Each char becomes one unit without any decoding, so this too is meant for ASCII text.
std::u16string Widen(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// A list's entries: each its type unit and name.
std::vector<std::pair<int, std::string>> Entries(const char16_t* list) {
  // The list is packed as a type unit, the name and its terminator, entry after entry, and ends
  // with a zero where the next type unit would stand. A null list gives no entries.
  std::vector<std::pair<int, std::string>> entries;
  while (list != nullptr && *list != u'\0') {
    const std::u16string name(list + 1);
    entries.emplace_back(static_cast<int>(*list), Narrow(name));
    // The two extra units are the type before the name and the terminator after it: a name of 12
    // units takes 14.
    list += name.size() + 2;
  }
  return entries;
}

// The world is the machine DC1 with Windows in C:\WINNT, but without a directory until a test
// calls AddDirectory, so the offline case can be seen first. The ASSERT macros in these helpers
// leave the helper alone, not the test; a test that must stop there wraps the call in
// ASSERT_NO_FATAL_FAILURE.
class NtdsTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    // The "drives" file maps C: to the folder "c", so this is System32 under the systemRoot given
    // below.
    fs::create_directories(directory_ + "/c/WINNT/System32");
    Open({{"drives", "[drives]\nC=c\n"},
          {"identity", "[machine]\nname=DC1\nsystemRoot=C:\\\\WINNT\n"},
          {"version", "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\nproduct=3\n"}});
  }
  void AddDirectory(BOOL registryValues = TRUE) {
    W32SIM_DIRECTORY directory{};
    directory.registryValues = registryValues;
    ASSERT_EQ(W32SimAddDirectory(&directory), ERROR_SUCCESS);
  }
  // The write goes through the simulated engine rather than to the file, so it is also logged and
  // a later log backup can carry it. Offsets count bytes: "+one" at 4 follows the four bytes of
  // "base".
  void Change(uint64_t offset, const std::string& bytes) {
    ASSERT_EQ(W32SimEseWrite(kDirectory, kDatabase, 0, offset, bytes.data(),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
  std::string Host(const std::string& relative) { return Read("c/" + relative); }
  bool Online() {
    // Starting from TRUE makes a call that never sets its output show up as a failure wherever the
    // directory should be offline. Being offline is an answer, not an error, so the call must
    // still return 0.
    BOOL online = TRUE;
    EXPECT_EQ(DsIsNTDSOnlineW(u"DC1", &online), 0);
    return online != FALSE;
  }
  std::string ReadThrough(HDSBC context, const std::string& name) {
    uint64_t size = 0;
    EXPECT_EQ(DsBackupOpenFileW(context, Widen(name).c_str(), 65536, &size), 0);
    std::string bytes;
    // The buffer is kept tiny so that even short files need several reads: the nine bytes of
    // "directory" cannot come in fewer than two.
    char buffer[5];
    DWORD read = 0;
    HRESULT result = 0;
    while ((result = DsBackupRead(context, buffer, sizeof buffer, &read)) == 0) {
      bytes.append(buffer, read);
    }
    // The loop stops at any nonzero result, so this check tells the regular end from a failed
    // read. The size announced at opening must then match what was read.
    EXPECT_EQ(result, ESE_END_OF_FILE);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(DsBackupClose(context), 0);
    return bytes;
  }
  // A whole backup of that type: the token, the database's bytes (full) and each log's.
  void Backup(ULONG type, std::string* token, std::string* database,
              std::vector<std::pair<std::string, std::string>>* logs) {
    // The calls follow the client's order: prepare, list and read the database, list and read the
    // logs, truncate, end. A change to this order changes what the tests prove.
    HDSBC context = nullptr;
    void* given = nullptr;
    DWORD tokenBytes = 0;
    ASSERT_EQ(DsBackupPrepareW(u"DC1", 0, type, &given, &tokenBytes, &context), 0);
    // The token is binary and is copied by its length, before the client's buffer is freed.
    token->assign(static_cast<const char*>(given), tokenBytes);
    DsBackupFree(given);
    char16_t* names = nullptr;
    DWORD bytes = 0;
    // A log backup skips this part and leaves the caller's database string untouched.
    if (type == DS_BACKUP_FULL) {
      ASSERT_EQ(DsBackupGetDatabaseNamesW(context, &names, &bytes), 0);
      const auto databases = Entries(names);
      DsBackupFree(names);
      ASSERT_EQ(databases, (std::vector<std::pair<int, std::string>>{{0x41, kDit}}));
      *database = ReadThrough(context, kDit);
    }
    ASSERT_EQ(DsBackupGetBackupLogsW(context, &names, &bytes), 0);
    for (const auto& [kind, name] : Entries(names)) {
      EXPECT_EQ(kind, DS_TYPE_LOG);
      // Just the file name is kept, so "\\DC1\C$\WINNT\NTDS\edb00001.log" is stored as
      // "edb00001.log", while the read uses the full name.
      logs->emplace_back(name.substr(name.find_last_of('\\') + 1), ReadThrough(context, name));
    }
    DsBackupFree(names);
    // Truncation deletes the listed logs, so it must come after their bytes have been read.
    ASSERT_EQ(DsBackupTruncateLogs(context), 0);
    ASSERT_EQ(DsBackupEnd(context), 0);
  }
  void Write(const std::u16string& path, const std::string& content) {
    // CREATE_ALWAYS drops the old content, so no tail of a longer file stays behind the new bytes.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    CloseHandle(file);
  }
  // The result is 0 for a missing key, a missing value and a failed read alike, so a 0 after
  // leaving restore mode does not tell whether the key itself is gone.
  DWORD OptionValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Option",
                      0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      return 0;
    }
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExW(key, u"OptionValue", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) != ERROR_SUCCESS) {
      value = 0;
    }
    RegCloseKey(key);
    return value;
  }
};

TEST_F(NtdsTest, TheDirectoryIsOnlineOnlyOnADomainControllerOutsideItsRestoreMode) {
  EXPECT_FALSE(Online());
  AddDirectory();
  EXPECT_TRUE(Online());
  BOOL online = FALSE;
  // An unknown server is an error of the call, in contrast to a known one whose directory is
  // offline.
  EXPECT_EQ(DsIsNTDSOnlineW(u"OTHER", &online), EseWin32Error(RPC_S_SERVER_UNAVAILABLE));
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
  EXPECT_EQ(OptionValue(), 3u);
  EXPECT_FALSE(Online());
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(FALSE), ERROR_SUCCESS);
  EXPECT_EQ(OptionValue(), 0u);
  EXPECT_TRUE(Online());
  // The service stopped by hand takes it offline too.
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(u"NTDS", false));
  EXPECT_FALSE(Online());
  // The next call is made to fail once, which shows that a Win32 error comes back wrapped as an
  // HRESULT.
  W32SimFailCalls("DsIsNTDSOnlineW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(DsIsNTDSOnlineW(nullptr, &online), EseWin32Error(ERROR_ACCESS_DENIED));
}

TEST_F(NtdsTest, TheWorldHoldsTheParametersAndTheClientsMessageTables) {
  AddDirectory();
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Ntds\\Parameters", 0,
                    KEY_QUERY_VALUE, &key),
      ERROR_SUCCESS);
  for (const auto& [name, expected] :
       {std::pair{u"DSA Database file", std::u16string(u"C:\\WINNT\\NTDS\\ntds.dit")},
        std::pair{u"Database log files path", std::u16string(u"C:\\WINNT\\NTDS")}}) {
    char16_t value[128] = {};
    DWORD size = sizeof value, type = 0;
    ASSERT_EQ(RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(value), expected);
  }
  RegCloseKey(key);
  EXPECT_TRUE(fs::exists(directory_ + "/c/WINNT/NTDS/ntds.dit"));
  // Both library names must yield the client's messages. The HRESULT itself serves as the message
  // id, and one phrase is searched for so that the rest of the wording stays free.
  for (const char16_t* module : {u"ntdsbcli.dll", u"edbbcli.dll"}) {
    const HMODULE library = LoadLibraryW(module);
    ASSERT_NE(library, nullptr) << Narrow(module);
    char16_t text[256] = {};
    EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, library, static_cast<DWORD>(DS_E_ONLINE),
                             0, text, 256, nullptr),
              0u);
    EXPECT_NE(Narrow(text).find("restore mode"), std::string::npos);
    FreeLibrary(library);
  }
}

TEST_F(NtdsTest, AFullBackupHandsOutATokenAndTheDatabaseAndLogsAsShares) {
  AddDirectory();
  Change(0, "directory");
  std::string token, database;
  std::vector<std::pair<std::string, std::string>> logs;
  ASSERT_NO_FATAL_FAILURE(Backup(DS_BACKUP_FULL, &token, &database, &logs));
  EXPECT_EQ(token.size(), DS_TOKEN_BYTES);
  EXPECT_EQ(token.substr(0, 4), "DSXT");
  EXPECT_EQ(database, "directory");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, "edb00001.log");
  // The listed logs are truncated; the checkpoint stays.
  EXPECT_FALSE(fs::exists(directory_ + "/c/WINNT/NTDS/edb00001.log"));
  EXPECT_TRUE(fs::exists(directory_ + "/c/WINNT/NTDS/edb.chk"));
  // Ending the backup must have released its context; a count above zero would mean a leak.
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

TEST_F(NtdsTest, ABackupNeedsTheDirectoryOnlineAndALogBackupAFullOneBefore) {
  const struct {
    bool directory, restoreMode;
    ULONG type;
    HRESULT expected;
  } cases[] = {
      {false, false, DS_BACKUP_FULL, DS_E_NOT_ONLINE},
      {true, true, DS_BACKUP_FULL, DS_E_NOT_ONLINE},
      {true, false, DS_BACKUP_LOGS, ESE_E_FULL_BACKUP_REQUIRED},
      {true, false, 3, E_INVALIDARG},
      {true, false, DS_BACKUP_FULL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The fixture is torn down and set up again by hand because the framework does so per test,
    // not per row, and a directory or restore mode left by one row would alter the next.
    TearDown();
    SetUp();
    if (c.directory) {
      ASSERT_NO_FATAL_FAILURE(AddDirectory());
    }
    if (c.restoreMode) {
      ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
    }
    HDSBC context = nullptr;
    void* token = nullptr;
    DWORD tokenBytes = 0;
    EXPECT_EQ(DsBackupPrepareW(nullptr, 0, c.type, &token, &tokenBytes, &context), c.expected);
    // Context and token are both handed out on success and both stay null on refusal.
    EXPECT_EQ(context != nullptr, c.expected == 0);
    EXPECT_EQ(token != nullptr, c.expected == 0);
    if (context != nullptr) {
      EXPECT_EQ(DsBackupEnd(context), 0);
    }
    DsBackupFree(token);
  }
}

TEST_F(NtdsTest, ARestoreRegisteredOfflineTakesEffectAtTheDirectorysNextStart) {
  AddDirectory();
  Change(0, "base");
  std::string token, database, ignored;
  std::vector<std::pair<std::string, std::string>> full, later;
  ASSERT_NO_FATAL_FAILURE(Backup(DS_BACKUP_FULL, &token, &database, &full));
  // The full backup truncated log 1, so "+one" goes to log 2. The roll closes that log and "+two"
  // goes to log 3, which is why the log backup returns two files, starting with edb00002.log.
  Change(4, "+one");
  ASSERT_EQ(W32SimEseRollLog(kDirectory), ERROR_SUCCESS);
  Change(8, "+two");
  std::string laterToken;
  ASSERT_NO_FATAL_FAILURE(Backup(DS_BACKUP_LOGS, &laterToken, &ignored, &later));
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].first, "edb00002.log");
  // This change comes after the last backup, so it must not appear in the restored database.
  Change(0, "gone");

  // Online the restore is refused; offline only with a token of this directory.
  HDSBC context = nullptr;
  EXPECT_EQ(DsRestorePrepareW(u"DC1", 4, token.data(), DS_TOKEN_BYTES, &context), DS_E_ONLINE);
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
  std::string forged = token;
  // Byte 4 is the first one after the "DSXT" marker, so the marker stays intact and the bytes
  // behind it must be checked for the refusal.
  forged[4] ^= 1;
  using Token = std::pair<const char*, DWORD>;
  for (const auto& [bytes, size] :
       {Token{nullptr, DS_TOKEN_BYTES}, Token{token.data(), DS_TOKEN_BYTES - 1},
        Token{forged.data(), DS_TOKEN_BYTES}}) {
    EXPECT_EQ(DsRestorePrepareW(u"DC1", 4, bytes, size, &context), DS_E_BAD_TOKEN);
    EXPECT_EQ(context, nullptr);
  }
  ASSERT_EQ(DsRestorePrepareW(u"DC1", 4, token.data(), DS_TOKEN_BYTES, &context), 0);
  char16_t* names = nullptr;
  DWORD bytes = 0;
  ASSERT_EQ(DsRestoreGetDatabaseLocationsW(context, &names, &bytes), 0);
  EXPECT_EQ(Entries(names), (std::vector<std::pair<int, std::string>>{
                                {0x41, kDit},
                                {DS_LOCATION_LOG_PATH, "\\\\DC1\\C$\\WINNT\\NTDS"},
                                {DS_LOCATION_CHECKPOINT_PATH, "\\\\DC1\\C$\\WINNT\\NTDS"}}));
  DsBackupFree(names);
  // The files are put back before registering: the database as the full backup read it, "base",
  // and logs 2 and 3 with the changes made since.
  Write(u"C:\\WINNT\\NTDS\\ntds.dit", database);
  Write(u"C:\\WINNT\\NTDS\\edb00002.log", later[0].second);
  Write(u"C:\\WINNT\\NTDS\\edb00003.log", later[1].second);
  std::u16string stored = Widen(kDit), target = Widen(kDit), elsewhere = u"C:\\other.dit";
  const DS_RESTORE_MAP map[] = {{stored.data(), target.data()}};
  const DS_RESTORE_MAP wrong[] = {{stored.data(), elsewhere.data()}};
  // The map sends the database to another path than its own and is refused. No registration stands
  // after that, so completing is out of order.
  EXPECT_EQ(DsRestoreRegisterW(context, nullptr, u"C:\\WINNT\\NTDS", wrong, 1, nullptr, 2, 3),
            E_INVALIDARG);
  EXPECT_EQ(DsRestoreRegisterComplete(context, 0), ESE_E_OUT_OF_ORDER);
  // The logs are looked for at the next start: one missing keeps the directory down, nothing
  // of the restore written.
  ASSERT_EQ(DsRestoreRegisterW(context, nullptr, u"C:\\WINNT\\NTDS", map, 1, nullptr, 2, 4), 0);
  ASSERT_EQ(DsRestoreRegisterComplete(context, 0), 0);
  ASSERT_EQ(DsRestoreEnd(context), 0);
  // Leaving restore mode starts the directory, and the failed restore is reported by this very
  // call.
  EXPECT_EQ(W32SimSetDirectoryRestoreMode(FALSE), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(Host("WINNT/NTDS/ntds.dit"), "base");
  EXPECT_FALSE(Online());
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
  ASSERT_EQ(DsRestorePrepareW(u"DC1", 4, token.data(), DS_TOKEN_BYTES, &context), 0);
  // The same folder is given once as a drive path and once as a UNC path with a trailing
  // backslash; both spellings must be accepted. The range now ends at log 3, the last one written.
  ASSERT_EQ(DsRestoreRegisterW(context, u"C:\\WINNT\\NTDS", u"\\\\DC1\\C$\\WINNT\\NTDS\\", map, 1,
                               u"C:\\backup", 2, 3),
            0);
  ASSERT_EQ(DsRestoreRegisterComplete(context, 0), 0);
  ASSERT_EQ(DsRestoreEnd(context), 0);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
  // Nothing is replayed before the directory starts again.
  EXPECT_EQ(Host("WINNT/NTDS/ntds.dit"), "base");
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(FALSE), ERROR_SUCCESS);
  // Replay puts "+one" at offset 4 and "+two" at offset 8 of "base".
  EXPECT_EQ(Host("WINNT/NTDS/ntds.dit"), "base+one+two");
  EXPECT_TRUE(Online());
  // Taken once, and the log goes on after the restored ones.
  EXPECT_EQ(Read("ntds").find("[restore]"), std::string::npos);
  W32SIM_ESE_STATE state{};
  ASSERT_EQ(W32SimEseState(kDirectory, kDatabase, &state), ERROR_SUCCESS);
  // Logs 2 and 3 were replayed, so the next generation is at least 4; reusing a lower number would
  // clash with the restored logs.
  EXPECT_GE(state.generation, 4u);
  EXPECT_TRUE(state.mounted);
}

TEST_F(NtdsTest, AFailedRestoreIsNotRegisteredAndNoLogsReplayNothing) {
  AddDirectory();
  Change(0, "base");
  std::string token, database;
  std::vector<std::pair<std::string, std::string>> logs;
  ASSERT_NO_FATAL_FAILURE(Backup(DS_BACKUP_FULL, &token, &database, &logs));
  Change(0, "live");
  ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
  std::u16string stored = Widen(kDit), target = Widen(kDit);
  const DS_RESTORE_MAP map[] = {{stored.data(), target.data()}};
  // The first pass completes with a failure code, the second with success but an empty log range.
  // Both must end alike: the file as written by hand, and no restore left pending.
  for (const HRESULT state : {static_cast<HRESULT>(0x80004005), static_cast<HRESULT>(0)}) {
    SCOPED_TRACE(state);
    HDSBC context = nullptr;
    ASSERT_EQ(DsRestorePrepareW(nullptr, 4, token.data(), DS_TOKEN_BYTES, &context), 0);
    Write(u"C:\\WINNT\\NTDS\\ntds.dit", "restored");
    // The layer's empty range: no log to replay.
    ASSERT_EQ(
        DsRestoreRegisterW(context, nullptr, u"C:\\WINNT\\NTDS", map, 1, nullptr, 0xFFFFFFFF, 0),
        0);
    // The failure is the caller's report about its own restore, so the completing call still
    // succeeds.
    ASSERT_EQ(DsRestoreRegisterComplete(context, state), 0);
    ASSERT_EQ(DsRestoreEnd(context), 0);
    ASSERT_EQ(W32SimSetDirectoryRestoreMode(FALSE), ERROR_SUCCESS);
    EXPECT_EQ(Host("WINNT/NTDS/ntds.dit"), "restored");
    EXPECT_EQ(Read("ntds").find("[restore]"), std::string::npos);
    // Preparing a restore needs the directory offline, both for the next pass and for the calls
    // after the loop.
    ASSERT_EQ(W32SimSetDirectoryRestoreMode(TRUE), ERROR_SUCCESS);
  }
  HDSBC context = nullptr;
  ASSERT_EQ(DsRestorePrepareW(nullptr, 4, token.data(), DS_TOKEN_BYTES, &context), 0);
  // Log 0 as the start is refused, and so is a start after the end, 3 to 2, although the special
  // pair 0xFFFFFFFF and 0 was accepted above.
  EXPECT_EQ(DsRestoreRegisterW(context, nullptr, u"C:\\WINNT\\NTDS", map, 1, nullptr, 0, 3),
            E_INVALIDARG);
  EXPECT_EQ(DsRestoreRegisterW(context, nullptr, u"C:\\WINNT\\NTDS", map, 1, nullptr, 3, 2),
            E_INVALIDARG);
  EXPECT_EQ(DsRestoreEnd(context), 0);
}

}  // namespace
