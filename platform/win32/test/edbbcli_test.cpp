// The stand-in's Exchange 5.5 backup client: backups of the information store through its
// annotation with names as administrative shares, and the offline restore that registers the
// restored files and replays their logs.
#include "w32sim/edbbcli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service_switch.h"
#include "w32sim/exchange.h"
#include "w32sim/file.h"
#include "w32sim/service.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

// The annotation picks the instance that a session works on: this one reaches the store, "Exchange
// DS Database" the directory, and a string that matches neither is answered with
// ESE_E_DATABASE_NOT_FOUND.
constexpr char kAnnotation[] = "Exchange MDB Database";
constexpr WCHAR kStore[] = u"Information Store";
constexpr WCHAR kPrivate[] = u"Private Information Store";
constexpr WCHAR kPublic[] = u"Public Information Store";
constexpr WCHAR kData[] = u"C:\\exchsrvr\\MDBDATA";
constexpr GUID kPrivateGuid = {0x55, 0x1, 0x1, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr GUID kPublicGuid = {0x55, 0x2, 0x2, {2, 2, 2, 2, 2, 2, 2, 2}};

// A list's entries: each its type byte and name.
std::vector<std::pair<int, std::string>> Entries(const char* list) {
  std::vector<std::pair<int, std::string>> entries;
  // A zero type byte ends the list, so a null pointer and an empty list both give no entries.
  while (list != nullptr && *list != '\0') {
    const std::string name(list + 1);
    // Going through unsigned char keeps a type byte of 0x80 or more positive where char is signed.
    entries.emplace_back(static_cast<unsigned char>(*list), name);
    // Steps over the type byte, the name and the name's terminator. A name of two characters takes
    // four bytes, so the next entry starts at list + 4.
    list += name.size() + 2;
  }
  return entries;
}

// Each test runs in its own world, where drive C is the host folder "c" and the machine is EXSRV,
// the name that the share paths carry. The helpers that return void use ASSERT, which leaves only
// the helper, so a test that must stop with them wraps the call in ASSERT_NO_FATAL_FAILURE.
class EdbTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    fs::create_directories(directory_ + "/c/Windows/System32");
    Open({{"drives", "[drives]\nC=c\n"}, {"identity", "[machine]\nname=EXSRV\n"}});
  }
  void AddStore(DWORD flags = 0) {
    W32SIM_EXCHANGE server{};
    server.version = W32SIM_EXCHANGE_55;
    server.installPath = u"C:\\exchsrvr";
    server.running = TRUE;
    ASSERT_EQ(W32SimAddExchange(&server), ERROR_SUCCESS);
    // The flags are added to the instance's kind, so a test can ask for circular logging and still
    // have a 5.5 store. With the null third argument the logs are named EDB00001.log and so on.
    ASSERT_EQ(W32SimAddEseInstance(kStore, kData, nullptr, W32SIM_ESE_STORE55 | flags),
              ERROR_SUCCESS);
    // The list of files ends with an empty string: the added null closes the one path, and the
    // null behind c_str() closes the list.
    const std::u16string priv = std::u16string(kData) + u"\\PRIV.EDB" + u'\0';
    const std::u16string pub = std::u16string(kData) + u"\\PUB.EDB" + u'\0';
    ASSERT_EQ(W32SimAddEseDatabase(kStore, kPrivate, &kPrivateGuid, priv.c_str(), TRUE),
              ERROR_SUCCESS);
    ASSERT_EQ(W32SimAddEseDatabase(kStore, kPublic, &kPublicGuid, pub.c_str(), TRUE),
              ERROR_SUCCESS);
  }
  // Writes through the engine, so the change reaches the database file and also the current log,
  // from which a later restore can replay it.
  void Change(LPCWSTR database, uint64_t offset, const std::string& bytes) {
    ASSERT_EQ(
        W32SimEseWrite(kStore, database, 0, offset, bytes.data(), static_cast<DWORD>(bytes.size())),
        ERROR_SUCCESS);
  }
  // Reads the host's file directly and not through the client, so it also works while the store
  // runs and has the database in use.
  std::string Host(const std::string& relative) { return Read("c/" + relative); }
  std::string ReadThrough(HBC context, const std::string& name) {
    uint64_t size = 0;
    EXPECT_EQ(HrBackupOpenFileA(context, name.c_str(), 131072, &size), 0);
    std::string bytes;
    // The buffer is smaller than most of the contents, so that the loop needs several calls:
    // "private", seven bytes, cannot come back in fewer than two reads.
    char buffer[5];
    DWORD read = 0;
    HRESULT result = 0;
    // The end of the file is a nonzero result just as a failure is, so the loop stops on either
    // and the check after it tells them apart.
    while ((result = HrBackupRead(context, buffer, sizeof buffer, &read)) == 0) {
      bytes.append(buffer, read);
    }
    EXPECT_EQ(result, ESE_END_OF_FILE);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(HrBackupClose(context), 0);
    return bytes;
  }
  // A full backup of the private store's "base", then "+one" and "+two" in two logs backed up
  // by a logs-only backup: the full set's database file and the later set's logs (share names
  // and contents), each backup's logs truncated.
  struct Sets {
    std::string base;
    std::vector<std::pair<int, std::string>> logs;
    // Runs parallel to logs: logBytes[i] holds the content of the file that logs[i] names.
    std::vector<std::string> logBytes;
  };
  // The full backup closes and truncates generation 1, which holds "base". "+one" then goes into
  // generation 2 and "+two" into generation 3, so the later set is EDB00002.log and EDB00003.log,
  // and the live file ends as "base+one+two".
  void BackUpFullThenLogs(Sets* sets) {
    Change(kPrivate, 0, "base");
    HBC context = nullptr;
    ASSERT_EQ(HrBackupPrepareA(nullptr, kAnnotation, 0, EDB_BACKUP_FULL, &context), 0);
    sets->base = ReadThrough(context, "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA\\PRIV.EDB");
    char* names = nullptr;
    DWORD bytes = 0;
    // The full set's logs are listed but not kept, because the database file just read already
    // holds their change.
    ASSERT_EQ(HrBackupGetBackupLogsA(context, &names, &bytes), 0);
    BackupFree(names);
    ASSERT_EQ(HrBackupTruncateLogs(context), 0);
    ASSERT_EQ(HrBackupEnd(context), 0);
    Change(kPrivate, 4, "+one");
    // Closes the log that holds "+one", so that "+two" lands in a log of its own and the set has
    // two generations to replay in order.
    ASSERT_EQ(W32SimEseRollLog(kStore), ERROR_SUCCESS);
    Change(kPrivate, 8, "+two");
    ASSERT_EQ(HrBackupPrepareA(nullptr, kAnnotation, 1, EDB_BACKUP_LOGS, &context), 0);
    ASSERT_EQ(HrBackupGetBackupLogsA(context, &names, &bytes), 0);
    sets->logs = Entries(names);
    BackupFree(names);
    // The logs must be read before the truncation below, which deletes them from the log folder.
    for (const auto& [type, name] : sets->logs)
      sets->logBytes.push_back(ReadThrough(context, name));
    ASSERT_EQ(HrBackupTruncateLogs(context), 0);
    ASSERT_EQ(HrBackupEnd(context), 0);
    // The tests index the first two entries of logs and logBytes without a further check, so a
    // different count has to stop here.
    ASSERT_EQ(sets->logs.size(), 2u);
  }
  // A file written as the agent writes a restored one.
  static void Restored(const std::u16string& path, const std::string& content) {
    // CREATE_ALWAYS empties a file that is already there. Writing "base" over the twelve bytes of
    // "base+one+two" therefore leaves four bytes and no old tail.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    // The file was opened without sharing, so it has to be closed before anything else can open
    // it.
    CloseHandle(file);
  }
};

TEST_F(EdbTest, AFullBackupNamesTheDatabasesAsSharesAndEndsCountingForLogBackups) {
  AddStore();
  Change(kPrivate, 0, "private");
  Change(kPublic, 0, "public");
  HBC context = nullptr;
  ASSERT_EQ(HrBackupPrepareA("EXSRV", kAnnotation, 0, EDB_BACKUP_FULL, &context), 0);
  char* names = nullptr;
  DWORD bytes = 0;
  ASSERT_EQ(HrBackupGetDatabaseNamesA(context, &names, &bytes), 0);
  const auto databases = Entries(names);
  EXPECT_EQ(databases, (std::vector<std::pair<int, std::string>>{
                           {0x41, "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA\\PRIV.EDB"},
                           {0x42, "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA\\PUB.EDB"}}));
  // Besides the names, each entry has a type byte and a terminator, and one more null ends the
  // list: 2 * 2 + 1 = 5. Here that makes 36 + 35 + 5 = 76 bytes.
  EXPECT_EQ(bytes, databases[0].second.size() + databases[1].second.size() + 5);
  BackupFree(names);
  EXPECT_EQ(ReadThrough(context, databases[0].second), "private");
  EXPECT_EQ(ReadThrough(context, databases[1].second), "public");
  // One file at a time, and only through the server's own shares.
  uint64_t size = 0;
  EXPECT_EQ(HrBackupOpenFileA(context, "\\\\OTHER\\C$\\exchsrvr\\MDBDATA\\PRIV.EDB", 131072, &size),
            E_INVALIDARG);
  ASSERT_EQ(HrBackupGetBackupLogsA(context, &names, &bytes), 0);
  const auto logs = Entries(names);
  BackupFree(names);
  // Both databases log into the same instance, and no log was rolled between the two changes, so
  // one log holds them both.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], (std::pair<int, std::string>{
                         EDB_TYPE_LOG, "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA\\EDB00001.log"}));
  ASSERT_EQ(HrBackupTruncateLogs(context), 0);
  // The log is gone as soon as the truncation returns, before the session has ended.
  EXPECT_FALSE(fs::exists(directory_ + "/c/exchsrvr/MDBDATA/EDB00001.log"));
  ASSERT_EQ(HrBackupEnd(context), 0);
  W32SIM_ESE_STATE state{};
  ASSERT_EQ(W32SimEseState(kStore, nullptr, &state), ERROR_SUCCESS);
  EXPECT_TRUE(state.fullBackup);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

TEST_F(EdbTest, LogBackupsAreRefusedWithCircularLoggingOrWhenSwitchedOff) {
  struct Case {
    DWORD flags;
    HRESULT expected;
  };
  for (const Case& c : {Case{W32SIM_ESE_CIRCULAR, EDB_E_CIRCULAR_LOGGING},
                        Case{W32SIM_ESE_NO_LOG_BACKUPS, EDB_E_LOG_BACKUPS_DISABLED}, Case{0, 0}}) {
    SCOPED_TRACE(c.flags);
    // Each case needs a fresh world, so the fixture is taken down and set up by hand. The calls
    // stay paired: the framework's own SetUp comes before the first TearDown, and its own TearDown
    // follows the last SetUp.
    TearDown();
    SetUp();
    AddStore(c.flags);
    HBC context = nullptr;
    // In the third case no full backup has been made, and the logs-only backup is still accepted.
    // The sessions in ese_test.cpp differ: there a logs-only setup is refused until a full backup
    // has counted.
    EXPECT_EQ(HrBackupPrepareA("EXSRV", kAnnotation, 1, EDB_BACKUP_LOGS, &context), c.expected);
    // A refused prepare leaves the context null, and the branch below relies on that.
    EXPECT_EQ(context != nullptr, c.expected == 0);
    if (context == nullptr) {
      // The full backup is still possible.
      ASSERT_EQ(HrBackupPrepareA("EXSRV", kAnnotation, 0, EDB_BACKUP_FULL, &context), 0);
    } else {
      char* names = nullptr;
      DWORD bytes = 0;
      // A logs-only session has no database files to give, so asking for their names counts as a
      // call out of order.
      EXPECT_EQ(HrBackupGetDatabaseNamesA(context, &names, &bytes), ESE_E_OUT_OF_ORDER);
    }
    // Either branch arrives here with one open session, the full one or the logs-only one.
    EXPECT_EQ(HrBackupEnd(context), 0);
  }
}

// The order is prepare, ask for the locations, write the files, register them with their range of
// logs, complete and end. The refused calls in between use the same context, which shows that a
// refusal does not spoil the session.
TEST_F(EdbTest, AnOfflineRestoreReplaysTheRegisteredLogsOntoTheRestoredFiles) {
  AddStore();
  Sets sets;
  ASSERT_NO_FATAL_FAILURE(BackUpFullThenLogs(&sets));
  const std::string& base = sets.base;
  const std::vector<std::string>& logBytes = sets.logBytes;
  HBC context = nullptr;
  char* names = nullptr;
  DWORD bytes = 0;
  // Taken while the store still runs, as the content that the restore has to reproduce at the end.
  const std::string then = Host("exchsrvr/MDBDATA/PRIV.EDB");
  ASSERT_EQ(then, "base+one+two");

  // Online, or without the attendant, the restore is refused.
  EXPECT_EQ(HrRestorePrepareA(nullptr, kAnnotation, &context), ESE_E_DATABASE_IN_USE);
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_STORE_SERVICE, false));
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_MTA_SERVICE, false));
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_DIRECTORY_SERVICE, false));
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_ATTENDANT_SERVICE, false));
  EXPECT_EQ(HrRestorePrepareA(nullptr, kAnnotation, &context), ESE_E_SERVICE_NOT_ACTIVE);
  // Only the attendant comes back: the restore wants it running and the store stopped.
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_ATTENDANT_SERVICE, true));
  ASSERT_EQ(HrRestorePrepareA("EXSRV", kAnnotation, &context), 0);
  ASSERT_EQ(HrRestoreGetDatabaseLocationsA(context, &names, &bytes), 0);
  EXPECT_EQ(Entries(names),
            (std::vector<std::pair<int, std::string>>{
                {0x41, "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA\\PRIV.EDB"},
                {0x42, "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA\\PUB.EDB"},
                {EDB_LOCATION_LOG_PATH, "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA"},
                {EDB_LOCATION_CHECKPOINT_PATH, "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA"}}));
  BackupFree(names);
  // The agent writes the files itself: the database and the logs into the log folder.
  ASSERT_NO_FATAL_FAILURE(Restored(u"C:\\exchsrvr\\MDBDATA\\PRIV.EDB", base));
  ASSERT_NO_FATAL_FAILURE(Restored(u"C:\\exchsrvr\\MDBDATA\\EDB00002.log", logBytes[0]));
  char stored[] = "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA\\PRIV.EDB";
  char target[] = "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA\\PRIV.EDB";
  // The first name is the file as the backup knew it and the second is where it was restored, here
  // the same place.
  const EDB_RESTORE_MAP map[] = {{stored, target}};
  // The second log is not there yet.
  EXPECT_EQ(HrRestoreRegisterA(context, "C:\\exchsrvr\\MDBDATA", "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA",
                               map, 1, "C:\\backup", 2, 3),
            ESE_E_LOG_SEQUENCE);
  // The refused registration left nothing registered, so there is nothing to complete yet.
  EXPECT_EQ(HrRestoreRegisterComplete(context, 0), ESE_E_OUT_OF_ORDER);
  ASSERT_NO_FATAL_FAILURE(Restored(u"C:\\exchsrvr\\MDBDATA\\EDB00003.log", logBytes[1]));
  char elsewhere[] = "C:\\exchsrvr\\other.edb";
  // A target that is not the database's own file is refused, even with both logs in place.
  const EDB_RESTORE_MAP wrong[] = {{stored, elsewhere}};
  EXPECT_EQ(HrRestoreRegisterA(context, "C:\\exchsrvr\\MDBDATA", "C:\\exchsrvr\\MDBDATA", wrong, 1,
                               "C:\\backup", 2, 3),
            E_INVALIDARG);
  // One folder is given as a drive path and the other as a share, and both forms are accepted.
  ASSERT_EQ(HrRestoreRegisterA(context, "C:\\exchsrvr\\MDBDATA", "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA",
                               map, 1, "C:\\backup", 2, 3),
            0);
  ASSERT_EQ(HrRestoreRegisterComplete(context, 0), 0);
  ASSERT_EQ(HrRestoreEnd(context), 0);
  // Replaying "+one" at offset 4 and "+two" at offset 8 onto "base" gives the saved content again.
  EXPECT_EQ(Host("exchsrvr/MDBDATA/PRIV.EDB"), then);
  // The log goes on after the restored generations.
  W32SIM_ESE_STATE state{};
  ASSERT_EQ(W32SimEseState(kStore, nullptr, &state), ERROR_SUCCESS);
  // The highest restored generation is 3, so the current log is 4.
  EXPECT_EQ(state.generation, 4u);
}

// A full backup of a database whose log holds nothing since the last one was closed lists no
// log; its restore registers no generation (the lowest 0xFFFFFFFF, the highest 0) and completes
// with the restored file as it is. A range that runs backwards is still refused.
TEST_F(EdbTest, ARestoreThatBroughtNoLogRegistersAndCompletes) {
  AddStore();
  Change(kPrivate, 0, "quiet");
  // Closes the log that holds "quiet", so the current log is empty when the backup starts and
  // there is none to list.
  ASSERT_EQ(W32SimEseRollLog(kStore), ERROR_SUCCESS);
  HBC context = nullptr;
  ASSERT_EQ(HrBackupPrepareA(nullptr, kAnnotation, 0, EDB_BACKUP_FULL, &context), 0);
  const std::string base = ReadThrough(context, "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA\\PRIV.EDB");
  char* names = nullptr;
  DWORD bytes = 0;
  ASSERT_EQ(HrBackupGetBackupLogsA(context, &names, &bytes), 0);
  EXPECT_TRUE(Entries(names).empty());
  BackupFree(names);
  ASSERT_EQ(HrBackupEnd(context), 0);
  // This change is logged after the backup. The restore brings no log, so it must not come back at
  // the end.
  Change(kPrivate, 0, "later");
  // Stopping the store alone is enough here; the other services are left as they are.
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_STORE_SERVICE, false));
  ASSERT_EQ(HrRestorePrepareA("EXSRV", kAnnotation, &context), 0);
  const HANDLE file = CreateFileW(u"C:\\exchsrvr\\MDBDATA\\PRIV.EDB", GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, base.data(), static_cast<DWORD>(base.size()), &written, nullptr));
  CloseHandle(file);
  char stored[] = "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA\\PRIV.EDB";
  const EDB_RESTORE_MAP map[] = {{stored, stored}};
  // The low end 3 lies above the high end 2. The call below runs backwards too, but its exact pair
  // of 0xFFFFFFFF and 0 is the accepted way to say that there are no logs.
  EXPECT_EQ(HrRestoreRegisterA(context, "C:\\exchsrvr\\MDBDATA", "C:\\exchsrvr\\MDBDATA", map, 1,
                               "", 3, 2),
            E_INVALIDARG);
  ASSERT_EQ(HrRestoreRegisterA(context, "C:\\exchsrvr\\MDBDATA", "C:\\exchsrvr\\MDBDATA", map, 1,
                               "", 0xFFFFFFFF, 0),
            0);
  ASSERT_EQ(HrRestoreRegisterComplete(context, 0), 0);
  ASSERT_EQ(HrRestoreEnd(context), 0);
  EXPECT_EQ(Host("exchsrvr/MDBDATA/PRIV.EDB"), "quiet");
}

// A server that expects the locations from the backup lists none at the restore, and still
// names its files at the backup; the setting lasts in the world.
TEST_F(EdbTest, ARestoreCanListNoLocations) {
  AddStore(W32SIM_ESE_NO_RESTORE_LOCATIONS);
  // Saving, closing and opening the world again means that the flag seen below was read back from
  // the saved files.
  ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  HBC context = nullptr;
  ASSERT_EQ(HrBackupPrepareA(nullptr, kAnnotation, 0, EDB_BACKUP_FULL, &context), 0);
  char* names = nullptr;
  DWORD bytes = 0;
  ASSERT_EQ(HrBackupGetDatabaseNamesA(context, &names, &bytes), 0);
  EXPECT_EQ(Entries(names).size(), 2u);
  BackupFree(names);
  ASSERT_EQ(HrBackupEnd(context), 0);
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_STORE_SERVICE, false));
  ASSERT_EQ(HrRestorePrepareA("EXSRV", kAnnotation, &context), 0);
  // Both outputs start with values that the call must overwrite. The pointer is not a real
  // address, so it may be neither read nor freed.
  names = reinterpret_cast<char*>(1);
  bytes = 7;
  ASSERT_EQ(HrRestoreGetDatabaseLocationsA(context, &names, &bytes), 0);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(HrRestoreEnd(context), 0);
}

// A restore registered and ended without its completion is kept, across a restart of the
// world, for a later logs-only restore of the same database, which replays its logs onto the
// files the first one restored; its completion carries the chain out and keeps nothing more.
TEST_F(EdbTest, ARestoreLeftUncompletedIsCarriedOnByALaterLogsOnlyRestore) {
  AddStore();
  Sets sets;
  ASSERT_NO_FATAL_FAILURE(BackUpFullThenLogs(&sets));
  const std::string& base = sets.base;
  std::vector<std::pair<std::string, std::string>> saved;  // base name, content
  for (size_t at = 0; at < sets.logs.size(); ++at) {
    const std::string& name = sets.logs[at].second;
    // Keeps only the part after the last backslash, since the logs are written later by drive path
    // and not through the share.
    saved.emplace_back(name.substr(name.find_last_of('\\') + 1), sets.logBytes[at]);
  }
  HBC context = nullptr;
  // The five characters after "EDB" are the generation in hexadecimal: "EDB00002.log" gives
  // "00002", which is 2.
  const DWORD low = static_cast<DWORD>(std::stoul(saved[0].first.substr(3, 5), nullptr, 16));
  const DWORD high = static_cast<DWORD>(std::stoul(saved[1].first.substr(3, 5), nullptr, 16));
  Change(kPrivate, 0, "gone");
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_STORE_SERVICE, false));
  const auto write = [](const std::string& relative, const std::string& content) {
    std::u16string path = u"C:\\exchsrvr\\MDBDATA\\";
    // Widens one character at a time, which is right for the plain ASCII file names used here.
    for (const char c : relative) path += static_cast<char16_t>(c);
    Restored(path, content);
  };
  // One complete logs-only restore: no map, both logs written anew, and the given state passed on
  // to the completion. The completion itself answers 0 even when that state is a failure. An
  // ASSERT leaves only the lambda, so its callers check for fatal failures.
  const auto logsOnly = [&](HRESULT state) {
    ASSERT_EQ(HrRestorePrepareA("EXSRV", kAnnotation, &context), 0);
    for (const auto& [name, content] : saved) ASSERT_NO_FATAL_FAILURE(write(name, content));
    ASSERT_EQ(HrRestoreRegisterA(context, "C:\\exchsrvr\\MDBDATA", "C:\\exchsrvr\\MDBDATA", nullptr,
                                 0, "C:\\backup", low, high),
              0);
    ASSERT_EQ(HrRestoreRegisterComplete(context, state), 0);
    ASSERT_EQ(HrRestoreEnd(context), 0);
  };

  // Alone, the logs-only set has no restored database to replay onto.
  ASSERT_NO_FATAL_FAILURE(logsOnly(0));
  EXPECT_EQ(Host("exchsrvr/MDBDATA/PRIV.EDB"), "gone+one+two");

  ASSERT_EQ(HrRestorePrepareA("EXSRV", kAnnotation, &context), 0);
  ASSERT_NO_FATAL_FAILURE(write("PRIV.EDB", base));
  char stored[] = "\\\\EXSRV\\C$\\exchsrvr\\MDBDATA\\PRIV.EDB";
  const EDB_RESTORE_MAP map[] = {{stored, stored}};
  ASSERT_EQ(HrRestoreRegisterA(context, "C:\\exchsrvr\\MDBDATA", "C:\\exchsrvr\\MDBDATA", map, 1,
                               "", 0xFFFFFFFF, 0),
            0);
  // Ends without HrRestoreRegisterComplete, which is what leaves the registered restore waiting
  // for a later one.
  ASSERT_EQ(HrRestoreEnd(context), 0);
  EXPECT_EQ(Host("exchsrvr/MDBDATA/PRIV.EDB"), "base") << "left unrecovered";
  ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);

  // A failed logs-only restore leaves the uncompleted one for the next try.
  ASSERT_NO_FATAL_FAILURE(logsOnly(E_FAIL));
  EXPECT_EQ(Host("exchsrvr/MDBDATA/PRIV.EDB"), "base");
  ASSERT_NO_FATAL_FAILURE(logsOnly(0));
  EXPECT_EQ(Host("exchsrvr/MDBDATA/PRIV.EDB"), "base+one+two");
  // Carried out: the next logs-only set again replays onto nothing.
  Change(kPrivate, 4, "XXXX");
  ASSERT_NO_FATAL_FAILURE(logsOnly(0));
  EXPECT_EQ(Host("exchsrvr/MDBDATA/PRIV.EDB"), "baseXXXX+two");
}

TEST_F(EdbTest, ACompletionWithAFailedStateReplaysNothing) {
  AddStore();
  Change(kPrivate, 0, "abc");
  ASSERT_EQ(W32SimEseRollLog(kStore), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_STORE_SERVICE, false));
  HBC context = nullptr;
  ASSERT_EQ(HrRestorePrepareA(nullptr, kAnnotation, &context), 0);
  // Leaves an empty file in place of the database, so that a replayed log would show in it.
  const HANDLE file = CreateFileW(u"C:\\exchsrvr\\MDBDATA\\PRIV.EDB", GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  char name[] = "C:\\exchsrvr\\MDBDATA\\PRIV.EDB";
  const EDB_RESTORE_MAP map[] = {{name, name}};
  // Generation 1 was closed by the roll above and no backup truncated it, so its log is still in
  // the folder and the range is complete. Replaying it would bring "abc" back.
  ASSERT_EQ(HrRestoreRegisterA(context, "C:\\exchsrvr\\MDBDATA", "C:\\exchsrvr\\MDBDATA", map, 1,
                               "C:\\backup", 1, 1),
            0);
  ASSERT_EQ(HrRestoreRegisterComplete(context, E_FAIL), 0);
  ASSERT_EQ(HrRestoreEnd(context), 0);
  EXPECT_EQ(Host("exchsrvr/MDBDATA/PRIV.EDB"), "");
  // The first end gave the handle up, so a second one is refused.
  EXPECT_EQ(HrRestoreEnd(context), E_INVALIDARG);
}

}  // namespace

namespace {

TEST_F(EdbTest, TheDirectoryDatabaseLivesInTheDirectoryService) {
  AddStore();
  // The directory is an instance of its own beside the store, with its own folder, and the same
  // client calls reach it through the other annotation.
  ASSERT_EQ(
      W32SimAddEseInstance(u"Directory", u"C:\\exchsrvr\\DSADATA", nullptr, W32SIM_ESE_DIRECTORY55),
      ERROR_SUCCESS);
  constexpr GUID kDirectoryGuid = {0x55, 0x3, 0x3, {3, 3, 3, 3, 3, 3, 3, 3}};
  const std::u16string file = std::u16string(u"C:\\exchsrvr\\DSADATA\\DIR.EDB") + u'\0';
  ASSERT_EQ(W32SimAddEseDatabase(u"Directory", u"Directory", &kDirectoryGuid, file.c_str(), TRUE),
            ERROR_SUCCESS);
  HBC context = nullptr;
  ASSERT_EQ(HrBackupPrepareA(nullptr, "Exchange DS Database", 0, EDB_BACKUP_FULL, &context), 0);
  char* names = nullptr;
  DWORD bytes = 0;
  ASSERT_EQ(HrBackupGetDatabaseNamesA(context, &names, &bytes), 0);
  // The type byte starts again at 0x41 for the first database of this instance; in the store the
  // second database has 0x42.
  EXPECT_EQ(Entries(names), (std::vector<std::pair<int, std::string>>{
                                {0x41, "\\\\EXSRV\\C$\\exchsrvr\\DSADATA\\DIR.EDB"}}));
  BackupFree(names);
  ASSERT_EQ(HrBackupEnd(context), 0);
  // The store's service stopped leaves the directory's backups; the directory's own stops them.
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_STORE_SERVICE, false));
  ASSERT_EQ(HrBackupPrepareA(nullptr, "Exchange DS Database", 0, EDB_BACKUP_FULL, &context), 0);
  ASSERT_EQ(HrBackupEnd(context), 0);
  EXPECT_EQ(HrBackupPrepareA(nullptr, kAnnotation, 0, EDB_BACKUP_FULL, &context),
            ESE_E_SERVICE_NOT_ACTIVE);
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_MTA_SERVICE, false));
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_DIRECTORY_SERVICE, false));
  EXPECT_EQ(HrBackupPrepareA(nullptr, "Exchange DS Database", 0, EDB_BACKUP_FULL, &context),
            ESE_E_SERVICE_NOT_ACTIVE);
  // With the directory's service stopped its backup is refused, but its restore can be prepared:
  // that is done offline, as for the store.
  ASSERT_EQ(HrRestorePrepareA(nullptr, "Exchange DS Database", &context), 0);
  ASSERT_EQ(HrRestoreGetDatabaseLocationsA(context, &names, &bytes), 0);
  EXPECT_EQ(Entries(names).back(),
            (std::pair<int, std::string>{EDB_LOCATION_CHECKPOINT_PATH,
                                         "\\\\EXSRV\\C$\\exchsrvr\\DSADATA"}));
  BackupFree(names);
  EXPECT_EQ(HrRestoreEnd(context), 0);
  EXPECT_EQ(HrBackupPrepareA(nullptr, "Exchange Other Database", 0, EDB_BACKUP_FULL, &context),
            ESE_E_DATABASE_NOT_FOUND);
}

}  // namespace
