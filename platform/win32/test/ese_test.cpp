// The stand-in's storage engine and Exchange server: backup sessions over instances, databases
// and logs, the server's setup values, services, holds and client library.
#include "w32sim/ese.h"

#include <gtest/gtest.h>

#include <cstring>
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

constexpr GUID kMailboxGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr WCHAR kGroup[] = u"First Storage Group";
constexpr WCHAR kMailbox[] = u"Mailbox Store (EXSRV)";
constexpr WCHAR kData[] = u"C:\\Program Files\\Exchsrvr\\mdbdata";
// The .edb file is registered first and the .stm file second, so they are file 0 and file 1 in the
// calls that take a file's number.
constexpr WCHAR kEdb[] = u"C:\\Program Files\\Exchsrvr\\mdbdata\\priv1.edb";
constexpr WCHAR kStm[] = u"C:\\Program Files\\Exchsrvr\\mdbdata\\priv1.stm";

// Widens each character by itself, so it is right for ASCII text only.
std::u16string Units(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

std::vector<std::u16string> Split(LPCWSTR list) {
  std::vector<std::u16string> items;
  // Each item ends with a null and an empty item ends the list. For "a", "bc" the steps are 2 and
  // 3 units, and the next unit is the closing null. A null pointer gives no items.
  while (list != nullptr && *list != u'\0') {
    items.emplace_back(list);
    list += items.back().size() + 1;
  }
  return items;
}

// A backup session goes through prepare, setup, reading the files, listing the logs, truncating,
// ending the instance and ending the session. The helpers here wrap those steps. Setup can fail
// and still leave a session open, and then the caller has to end it.
class EseTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    fs::create_directories(directory_ + "/c/Windows/System32");
    Open({{"drives", "[drives]\nC=c\n"}, {"identity", "[machine]\nname=EXSRV\n"}});
  }
  void AddServer(DWORD version, BOOL running = TRUE) {
    // The install path stays null, and the server is then found under C:\Program Files\Exchsrvr,
    // the folder on which the path constants above rely.
    W32SIM_EXCHANGE server{};
    server.version = version;
    server.servicePackBuild = 6249;
    server.running = running;
    server.binOnPath = TRUE;
    ASSERT_EQ(W32SimAddExchange(&server), ERROR_SUCCESS);
  }
  // A 2003 server with one storage group of one mounted mailbox store.
  void AddGroup(DWORD flags = 0) {
    AddServer(W32SIM_EXCHANGE_2003);
    ASSERT_EQ(W32SimAddEseInstance(kGroup, kData, u"E00", flags), ERROR_SUCCESS);
    // The pieces are joined as strings, so the nulls between them are kept. The last one, with the
    // null behind c_str(), ends the list.
    const std::u16string files = std::u16string(kEdb) + u'\0' + kStm + u'\0';
    ASSERT_EQ(W32SimAddEseDatabase(kGroup, kMailbox, &kMailboxGuid, files.c_str(), TRUE),
              ERROR_SUCCESS);
  }
  // Changes the .edb with file 0 and the .stm with file 1. The write goes through the engine and
  // is logged, so backups of the logs carry it.
  void Change(DWORD file, uint64_t offset, const std::string& bytes) {
    ASSERT_EQ(W32SimEseWrite(kGroup, kMailbox, file, offset, bytes.data(),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
  std::string Host(const std::string& relative) { return Read("c/" + relative); }
  bool HostHas(const std::string& relative) { return fs::exists(directory_ + "/c/" + relative); }

  // Prepares, and sets up the group's backup of `type`.
  HRESULT Setup(DWORD type, HCCX* context) {
    DWORD count = 0;
    ESE_INSTANCE_INFO* instances = nullptr;
    HRESULT result =
        HrESEBackupPrepare(u"EXSRV", u"Microsoft Information Store", &count, &instances, context);
    // When the prepare itself fails there are no instances to set up or free, and its code goes
    // straight to the test.
    if (result != 0) return result;
    EXPECT_EQ(count, 1u);
    // The id has to be taken from the list before the list is freed. The session in context does
    // not need the list and lives on after it.
    result = count == 1 ? HrESEBackupSetup(*context, instances[0].id, type) : E_FAIL;
    ESEBackupFreeInstanceInfo(count, instances);
    return result;
  }
  std::string ReadThrough(HCCX context, LPCWSTR path) {
    HANDLE file = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(HrESEBackupOpenFile(context, path, 0x80000, 1, &file, &size), 0);
    std::string bytes;
    // Small enough that a longer file takes several reads: four zero bytes and "stream" make ten
    // bytes, more than one call can return.
    char buffer[7];
    DWORD read = 0;
    HRESULT result = 0;
    while ((result = HrESEBackupReadFile(context, file, buffer, sizeof buffer, &read)) == 0) {
      // Appending by length keeps the zero bytes that a file may contain.
      bytes.append(buffer, read);
    }
    EXPECT_EQ(result, ESE_END_OF_FILE);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(HrESEBackupCloseFile(context, file), 0);
    return bytes;
  }
  // This call is also a step of the session: it closes a current log that holds changes, and until
  // it has been made the truncation is refused as out of order.
  std::vector<std::u16string> Logs(HCCX context) {
    LPWSTR list = nullptr;
    EXPECT_EQ(HrESEBackupGetLogAndPatchFiles(context, &list), 0);
    // The names are copied before the list that holds them is freed.
    std::vector<std::u16string> logs = Split(list);
    ESEBackupFree(list);
    return logs;
  }
  // The flags decide whether the backup counts. A full backup ended with 0 does not allow later
  // log backups; one ended with ESE_BACKUP_INSTANCE_END_SUCCESS does.
  void EndBackup(HCCX context, DWORD flags) {
    EXPECT_EQ(HrESEBackupInstanceEnd(context, flags), 0);
    EXPECT_EQ(HrESEBackupEnd(context), 0);
  }
  // The shortest full backup that counts. No file is read, because the session asks for the order
  // of the calls and not for the data to be fetched.
  void FullBackup() {
    HCCX context = nullptr;
    ASSERT_EQ(Setup(ESE_BACKUP_FULL, &context), 0);
    Logs(context);
    ASSERT_EQ(HrESEBackupTruncateLogs(context), 0);
    EndBackup(context, ESE_BACKUP_INSTANCE_END_SUCCESS);
  }
};

TEST_F(EseTest, PrepareListsTheGroupWithItsDatabaseStreamsAndMountedState) {
  AddGroup();
  DWORD count = 0;
  ESE_INSTANCE_INFO* instances = nullptr;
  HCCX context = nullptr;
  // The server's name is given in lower case here, so the match with EXSRV does not depend on
  // case.
  ASSERT_EQ(
      HrESEBackupPrepare(u"exsrv", u"Microsoft Information Store", &count, &instances, &context),
      0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::u16string(instances[0].name), kGroup);
  ASSERT_EQ(instances[0].databaseCount, 1u);
  const ESE_DATABASE_INFO& database = instances[0].databases[0];
  EXPECT_EQ(std::u16string(database.displayName), kMailbox);
  EXPECT_EQ(database.streamCount, 2u);
  EXPECT_EQ(Split(database.streams), (std::vector<std::u16string>{kEdb, kStm}));
  EXPECT_EQ(std::memcmp(&database.guid, &kMailboxGuid, sizeof(GUID)), 0);
  EXPECT_EQ(database.flags, ESE_DATABASE_MOUNTED);
  ESEBackupFreeInstanceInfo(count, instances);
  // Freeing the list of instances does not end the session; only HrESEBackupEnd below brings the
  // count to 0.
  EXPECT_EQ(W32SimEseContextCount(), 1u);
  EXPECT_EQ(HrESEBackupEnd(context), 0);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
  EXPECT_EQ(HrESEBackupEnd(context), E_INVALIDARG);
}

TEST_F(EseTest, AFullBackupReadsTheDatabaseFilesAndTheLogsFromTheCheckpointThenTruncates) {
  AddGroup();
  Change(0, 0, "header");
  Change(1, 4, "stream");
  ASSERT_EQ(W32SimEseRollLog(kGroup), ERROR_SUCCESS);
  // Overwrites the two bytes at offset 3: "header" becomes "hea" + "XY" + "r". The change is in
  // generation 2, because the roll closed generation 1.
  Change(0, 3, "XY");
  HCCX context = nullptr;
  ASSERT_EQ(Setup(ESE_BACKUP_FULL, &context), 0);
  EXPECT_EQ(ReadThrough(context, kEdb), "heaXYr");
  // The change to the .stm started at offset 4, and the bytes before it, never written, read as
  // zeros.
  EXPECT_EQ(ReadThrough(context, kStm), std::string(4, '\0') + "stream");
  // The current log is closed for the backup: only it lies at or above the checkpoint of the
  // setup.
  const std::vector<std::u16string> logs = Logs(context);
  EXPECT_EQ(logs, (std::vector<std::u16string>{std::u16string(kData) + u"\\E0000002.log"}));
  // The current log got its numbered name when it was closed, so E00.log is gone. Generation 1 was
  // not listed but stays on disk until the truncation.
  EXPECT_FALSE(HostHas("Program Files/Exchsrvr/mdbdata/E00.log"));
  EXPECT_TRUE(HostHas("Program Files/Exchsrvr/mdbdata/E0000001.log"));
  ReadThrough(context, logs[0].c_str());
  // Deletes the closed logs, those the backup listed and also generation 1, which it did not list.
  EXPECT_EQ(HrESEBackupTruncateLogs(context), 0);
  EXPECT_FALSE(HostHas("Program Files/Exchsrvr/mdbdata/E0000001.log"));
  EXPECT_FALSE(HostHas("Program Files/Exchsrvr/mdbdata/E0000002.log"));
  // The checkpoint file is "ECHK" and then the generation as four bytes, lowest first, here 3. The
  // length 8 is given because the text contains zero bytes.
  EXPECT_EQ(Host("Program Files/Exchsrvr/mdbdata/E00.chk"), std::string("ECHK\3\0\0\0", 8));
  W32SIM_ESE_STATE state{};
  ASSERT_EQ(W32SimEseState(kGroup, kMailbox, &state), ERROR_SUCCESS);
  // The full backup does not count yet, even with its logs truncated; it does after the instance
  // is ended with success.
  EXPECT_FALSE(state.fullBackup);
  EndBackup(context, ESE_BACKUP_INSTANCE_END_SUCCESS);
  ASSERT_EQ(W32SimEseState(kGroup, kMailbox, &state), ERROR_SUCCESS);
  EXPECT_EQ(state.generation, 3u);
  EXPECT_TRUE(state.fullBackup);
  EXPECT_TRUE(state.mounted);
}

TEST_F(EseTest, AFailedFullBackupDoesNotCountForLaterLogBackups) {
  AddGroup();
  HCCX context = nullptr;
  ASSERT_EQ(Setup(ESE_BACKUP_FULL, &context), 0);
  EndBackup(context, 0);
  ASSERT_EQ(Setup(ESE_BACKUP_LOGS, &context), ESE_E_FULL_BACKUP_REQUIRED);
  // The refused setup left the prepared session open, so it still has to be ended.
  EXPECT_EQ(HrESEBackupEnd(context), 0);
}

TEST_F(EseTest, LogBackupsNeedAFullOneAndNoCircularLogging) {
  struct Case {
    DWORD flags;
    bool fullFirst;
    HRESULT expected;
  };
  for (const Case& c :
       {Case{0, false, ESE_E_FULL_BACKUP_REQUIRED},
        Case{W32SIM_ESE_CIRCULAR, true, ESE_E_CIRCULAR_LOGGING}, Case{0, true, 0}}) {
    SCOPED_TRACE(testing::Message() << c.flags << " " << c.fullFirst);
    // Every case starts from a new world. Without this a full backup made in one case would count
    // in the next.
    TearDown();
    SetUp();
    AddGroup(c.flags);
    // The circular case also makes a full backup first, so its refusal can come only from circular
    // logging.
    if (c.fullFirst) FullBackup();
    HCCX context = nullptr;
    EXPECT_EQ(Setup(ESE_BACKUP_LOGS, &context), c.expected);
    EXPECT_EQ(HrESEBackupEnd(context), 0);
  }
}

TEST_F(EseTest, ALogsOnlyBackupListsEveryClosedLogAndNoDatabaseFile) {
  AddGroup();
  // Nothing was logged before it: the full backup closes no log.
  FullBackup();
  // "one" goes into generation 1, which the roll closes. "two" goes into generation 2, which the
  // first listing in the loop closes.
  Change(0, 0, "one");
  ASSERT_EQ(W32SimEseRollLog(kGroup), ERROR_SUCCESS);
  Change(0, 0, "two");
  HCCX context = nullptr;
  // A differential (no truncation) and then an incremental list the same logs.
  for (const bool truncate : {false, true}) {
    // Nothing changes between the two passes, so the second listing has no further log to close
    // and names the same two files.
    ASSERT_EQ(Setup(ESE_BACKUP_LOGS, &context), 0);
    HANDLE file = nullptr;
    uint64_t size = 0;
    // In a logs-only backup even the group's own database file is refused.
    EXPECT_EQ(HrESEBackupOpenFile(context, kEdb, 0x80000, 1, &file, &size), E_INVALIDARG);
    EXPECT_EQ(Logs(context),
              (std::vector<std::u16string>{std::u16string(kData) + u"\\E0000001.log",
                                           std::u16string(kData) + u"\\E0000002.log"}));
    if (truncate) {
      EXPECT_EQ(HrESEBackupTruncateLogs(context), 0);
    }
    EndBackup(context, ESE_BACKUP_INSTANCE_END_SUCCESS);
    // After the first pass both logs are still on disk, and after the second both are gone.
    EXPECT_EQ(HostHas("Program Files/Exchsrvr/mdbdata/E0000001.log"), !truncate);
    EXPECT_EQ(HostHas("Program Files/Exchsrvr/mdbdata/E0000002.log"), !truncate);
  }
}

TEST_F(EseTest, CircularLoggingKeepsNoClosedLogs) {
  AddGroup(W32SIM_ESE_CIRCULAR);
  Change(0, 0, "one");
  ASSERT_EQ(W32SimEseRollLog(kGroup), ERROR_SUCCESS);
  EXPECT_FALSE(HostHas("Program Files/Exchsrvr/mdbdata/E0000001.log"));
  // The change is in the database file although its log was dropped, so nothing is lost by not
  // keeping the log.
  EXPECT_EQ(Host("Program Files/Exchsrvr/mdbdata/priv1.edb"), "one");
}

TEST_F(EseTest, CallsOutOfTheirOrderOrOnAnotherSessionAreRefused) {
  AddGroup();
  DWORD count = 0;
  ESE_INSTANCE_INFO* instances = nullptr;
  HCCX context = nullptr;
  ASSERT_EQ(HrESEBackupPrepare(u"EXSRV", nullptr, &count, &instances, &context), 0);
  HANDLE file = nullptr;
  uint64_t size = 0;
  LPWSTR list = nullptr;
  // After the prepare alone, each of the steps that need a set-up instance is refused as out of
  // order.
  EXPECT_EQ(HrESEBackupOpenFile(context, kEdb, 0x80000, 1, &file, &size), ESE_E_OUT_OF_ORDER);
  EXPECT_EQ(HrESEBackupGetLogAndPatchFiles(context, &list), ESE_E_OUT_OF_ORDER);
  EXPECT_EQ(HrESEBackupTruncateLogs(context), ESE_E_OUT_OF_ORDER);
  EXPECT_EQ(HrESEBackupInstanceEnd(context, 1), ESE_E_OUT_OF_ORDER);
  // An id that no instance has is refused, and the session can still be set up with the right one.
  EXPECT_EQ(HrESEBackupSetup(context, instances[0].id + 7, ESE_BACKUP_FULL),
            ESE_E_DATABASE_NOT_FOUND);
  ASSERT_EQ(HrESEBackupSetup(context, instances[0].id, ESE_BACKUP_FULL), 0);
  EXPECT_EQ(HrESEBackupSetup(context, instances[0].id, ESE_BACKUP_FULL), ESE_E_OUT_OF_ORDER);
  // The logs have not been listed yet, and truncating before that is refused, since the caller
  // could not have saved them.
  EXPECT_EQ(HrESEBackupTruncateLogs(context), ESE_E_OUT_OF_ORDER);
  // Only files of the instance being backed up can be opened through the session, so another path
  // on the same machine is an invalid argument.
  EXPECT_EQ(HrESEBackupOpenFile(context, u"C:\\Windows\\win.ini", 0x80000, 1, &file, &size),
            E_INVALIDARG);
  ASSERT_EQ(HrESEBackupOpenFile(context, kEdb, 0x80000, 1, &file, &size), 0);
  // The address of a local variable stands for a handle that no session has.
  auto* other = reinterpret_cast<HCCX>(&count);
  char buffer[4];
  DWORD read = 0;
  EXPECT_EQ(HrESEBackupReadFile(other, file, buffer, 4, &read), E_INVALIDARG);
  // Ending the session gives the open file back.
  ESEBackupFreeInstanceInfo(count, instances);
  EXPECT_EQ(HrESEBackupEnd(context), 0);
  // Both the session and the file that was left open in it are gone, so the old handles are
  // refused.
  EXPECT_EQ(HrESEBackupReadFile(context, file, buffer, 4, &read), E_INVALIDARG);
}

TEST_F(EseTest, TheStoreMustRunAndTheServerBeThisMachineOrANodeOfItsTree) {
  AddGroup();
  DWORD count = 0;
  ESE_INSTANCE_INFO* instances = nullptr;
  HCCX context = nullptr;
  EXPECT_EQ(HrESEBackupPrepare(u"OTHER", nullptr, &count, &instances, &context),
            EseWin32Error(RPC_S_SERVER_UNAVAILABLE));
  ESE_NODE* tree = nullptr;
  ASSERT_EQ(HrESEBackupRestoreGetNodes(u"EXSRV", &tree), 0);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->next, nullptr);
  ASSERT_NE(tree->child, nullptr);
  EXPECT_EQ(std::u16string(tree->child->name), u"EXSRV");
  EXPECT_EQ(tree->child->next, nullptr);
  EXPECT_EQ(tree->child->child, nullptr);
  // One call on the root frees the tree with its children.
  ESEBackupRestoreFreeNodes(tree);

  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_STORE_SERVICE, false));
  EXPECT_EQ(HrESEBackupRestoreGetNodes(u"EXSRV", &tree), ESE_E_SERVICE_NOT_ACTIVE);
  // tree still held the nodes freed above; the failed call sets it to null, so no stale pointer is
  // left.
  EXPECT_EQ(tree, nullptr);
  EXPECT_EQ(HrESEBackupPrepare(u"EXSRV", nullptr, &count, &instances, &context),
            ESE_E_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(context, nullptr);
}

TEST_F(EseTest, TheNodeTreeNamesTheWorldsVirtualServers) {
  AddGroup();
  // The section is added to what the world's "ese" file already holds, so the storage group stays,
  // as the count of 1 below shows. The world is closed and opened again so that the new section is
  // read.
  Write("ese", Read("ese") + "[server]\nroot=Org\nnode=EXVS1\nnode=EXVS2\n");
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  ESE_NODE* tree = nullptr;
  ASSERT_EQ(HrESEBackupRestoreGetNodes(nullptr, &tree), 0);
  EXPECT_EQ(std::u16string(tree->name), u"Org");
  ASSERT_NE(tree->child, nullptr);
  ASSERT_NE(tree->child->next, nullptr);
  EXPECT_EQ(std::u16string(tree->child->name), u"EXVS1");
  EXPECT_EQ(std::u16string(tree->child->next->name), u"EXVS2");
  ESEBackupRestoreFreeNodes(tree);
  DWORD count = 0;
  ESE_INSTANCE_INFO* instances = nullptr;
  HCCX context = nullptr;
  // A virtual server's name is accepted in place of the machine's, again whatever its case.
  ASSERT_EQ(HrESEBackupPrepare(u"exvs2", nullptr, &count, &instances, &context), 0);
  EXPECT_EQ(count, 1u);
  ESEBackupFreeInstanceInfo(count, instances);
  EXPECT_EQ(HrESEBackupEnd(context), 0);
}

TEST_F(EseTest, AScriptedFailureAnswersItsCodeOnce) {
  AddGroup();
  FullBackup();
  // A full backup has just been made, so the logs-only setup would succeed; the refusal below is
  // the scripted one. The count of 1 makes it answer once.
  W32SimFailCalls("HrESEBackupSetup", 1, 0xC8000230);
  HCCX context = nullptr;
  EXPECT_EQ(Setup(ESE_BACKUP_LOGS, &context), ESE_E_FULL_BACKUP_REQUIRED);
  // The helper returned with the session still open, so the setup is tried again on it directly.
  // The helper has freed the list by then, so the id of the only group is written out as 1.
  ASSERT_EQ(HrESEBackupSetup(context, 1, ESE_BACKUP_LOGS), 0);
  Logs(context);
  EndBackup(context, ESE_BACKUP_INSTANCE_END_SUCCESS);
}

TEST_F(EseTest, MountedDatabasesAreInUseWhileTheStoreRuns) {
  AddGroup();
  const auto opens = [] {
    // Even an open for reading that lets others read is refused while the database is mounted.
    const HANDLE file = CreateFileW(kEdb, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return ERROR_SUCCESS;
  };
  EXPECT_EQ(opens(), ERROR_SHARING_VIOLATION);
  // Dismounting alone gives the file back; the store's service keeps running.
  ASSERT_EQ(W32SimEseMount(kGroup, kMailbox, FALSE), ERROR_SUCCESS);
  EXPECT_EQ(opens(), ERROR_SUCCESS);
  ASSERT_EQ(W32SimEseMount(kGroup, kMailbox, TRUE), ERROR_SUCCESS);
  EXPECT_EQ(opens(), ERROR_SHARING_VIOLATION);
}

TEST_F(EseTest, TheMtaHoldsItsFoldersWhileItRuns) {
  AddServer(W32SIM_EXCHANGE_2003);
  const auto opens = [] {
    const HANDLE file =
        CreateFileW(u"C:\\Program Files\\Exchsrvr\\mtadata\\DB000001.DAT", GENERIC_WRITE, 0,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return ERROR_SUCCESS;
  };
  EXPECT_EQ(opens(), ERROR_SHARING_VIOLATION);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE mta = OpenServiceW(manager, W32SIM_EXCHANGE_MTA_SERVICE, SERVICE_ALL_ACCESS);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(mta, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(opens(), ERROR_SUCCESS);
  ASSERT_TRUE(StartServiceW(mta, 0, nullptr));
  EXPECT_EQ(opens(), ERROR_SHARING_VIOLATION);
  CloseServiceHandle(mta);
  CloseServiceHandle(manager);
}

// The setup values each version leaves, as the agents read them.
TEST_F(EseTest, EachVersionLeavesItsSetupValues) {
  struct Case {
    DWORD version;
    bool adminDest;
    DWORD major;  // 0: none
    bool v14;
    bool mta;
  };
  const Case cases[] = {{W32SIM_EXCHANGE_55, true, 0, false, true},
                        {W32SIM_EXCHANGE_2000, false, 6, false, true},
                        {W32SIM_EXCHANGE_2003, false, 6, false, true},
                        {W32SIM_EXCHANGE_2007, false, 8, false, false},
                        {W32SIM_EXCHANGE_2010, false, 0, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TearDown();
    SetUp();
    AddServer(c.version);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Exchange\\Setup", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type = 0;
    BYTE data[512];
    DWORD size = sizeof data;
    EXPECT_EQ(RegQueryValueExW(key, u"AdminDest", nullptr, &type, data, &size) == ERROR_SUCCESS,
              c.adminDest);
    // The query before may have changed size to the length of its value, so it is set back to the
    // whole buffer before each use.
    size = sizeof data;
    ASSERT_EQ(RegQueryValueExW(key, u"Services", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data)),
              u"C:\\Program Files\\Exchsrvr");
    DWORD major = 0;
    size = sizeof major;
    const LSTATUS read = RegQueryValueExW(key, u"MsiProductMajor", nullptr, &type,
                                          reinterpret_cast<BYTE*>(&major), &size);
    // A value that is not there counts as 0, which the table uses for versions that leave no
    // MsiProductMajor.
    EXPECT_EQ(read == ERROR_SUCCESS ? major : 0, c.major);
    RegCloseKey(key);
    const LSTATUS v14 = RegOpenKeyExW(
        HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup", 0, KEY_READ, &key);
    EXPECT_EQ(v14 == ERROR_SUCCESS, c.v14);
    // The same variable held the first key, which was closed above, so this closes only the second
    // one, where it was opened.
    if (v14 == ERROR_SUCCESS) RegCloseKey(key);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE mta = OpenServiceW(manager, W32SIM_EXCHANGE_MTA_SERVICE, SERVICE_QUERY_STATUS);
    EXPECT_EQ(mta != nullptr, c.mta);
    if (mta != nullptr) CloseServiceHandle(mta);
    CloseServiceHandle(manager);
  }
}

TEST_F(EseTest, TheClientLibraryLoadsByNameAlongThePathAndNamesItsCodes) {
  AddServer(W32SIM_EXCHANGE_2003);
  const HMODULE client = LoadLibraryW(u"esebcli2.dll");
  ASSERT_NE(client, nullptr);
  WCHAR text[512];
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, client,
                     static_cast<DWORD>(ESE_E_CIRCULAR_LOGGING), 0, text, 512, nullptr);
  // The length does not count the terminator, so the comparison below covers exactly the message.
  // The text comes from the library's own message table, so the library must stay loaded until it
  // has been formatted.
  ASSERT_GT(length, 0u);
  EXPECT_EQ(std::u16string(text, length),
            Units("Log backups are not possible while circular logging is enabled."));
  EXPECT_TRUE(FreeLibrary(client));
}

}  // namespace

namespace {

constexpr WCHAR kRestoreDir[] = u"C:\\temp\\First Storage Group";

// A backup taken through the client: the database files and the logs by path, as an agent's
// stream holds them.
struct Taken {
  // Pairs of path and content, the .edb first and the .stm second; empty for a logs-only backup.
  std::vector<std::pair<std::u16string, std::string>> databases;
  std::vector<std::pair<std::u16string, std::string>> logs;
};

// Adds the restore side. The two kinds of file are written differently: the databases go through
// the restore session, while for a log the session tells the caller to write it into the restore
// folder itself.
class EseRestoreTest : public EseTest {
 protected:
  Taken Take(DWORD type, bool truncate) {
    Taken taken;
    HCCX context = nullptr;
    EXPECT_EQ(Setup(type, &context), 0);
    if (type == ESE_BACKUP_FULL) {
      for (LPCWSTR path : {kEdb, kStm})
        taken.databases.emplace_back(path, ReadThrough(context, path));
    }
    // The logs are listed after the database files have been read, and they are read before the
    // truncation below deletes them.
    for (const std::u16string& log : Logs(context)) {
      taken.logs.emplace_back(log, ReadThrough(context, log.c_str()));
    }
    if (truncate) {
      EXPECT_EQ(HrESEBackupTruncateLogs(context), 0);
    }
    EndBackup(context, ESE_BACKUP_INSTANCE_END_SUCCESS);
    return taken;
  }
  static std::u16string FileName(const std::u16string& path) {
    // If there is no backslash, find_last_of gives npos, and adding 1 wraps it to 0, so the whole
    // name is returned.
    return path.substr(path.find_last_of(u'\\') + 1);
  }
  // Writes a file as an agent writing itself does.
  static void WriteOwn(const std::u16string& path, const std::string& bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(file);
  }
  void WriteLogs(HCCX context, const Taken& taken) {
    for (const auto& [path, bytes] : taken.logs) {
      // The logs lose their original folder: E0000001.log from the mdbdata folder goes into the
      // restore folder under the same name.
      const std::u16string target = std::u16string(kRestoreDir) + u"\\" + FileName(path);
      HANDLE file = nullptr;
      // ESE_E_WRITE_BY_CALLER is the expected answer for a log, and WriteOwn then does the
      // writing.
      EXPECT_EQ(HrESERestoreOpenFile(context, target.c_str(), 1, &file), ESE_E_WRITE_BY_CALLER);
      WriteOwn(target, bytes);
    }
  }
  void WriteDatabases(HCCX context, const Taken& taken) {
    std::vector<std::u16string> destinations;
    ASSERT_EQ(AddMailbox(context, &destinations), 0);
    // The files must go back to the paths they came from, because the loop below opens each one by
    // the path recorded at the backup.
    ASSERT_EQ(destinations, (std::vector<std::u16string>{kEdb, kStm}));
    for (const auto& [path, bytes] : taken.databases) {
      HANDLE file = nullptr;
      ASSERT_EQ(HrESERestoreOpenFile(context, path.c_str(), 1, &file), 0);
      DWORD written = 0;
      ASSERT_EQ(HrESERestoreWriteFile(context, file, bytes.data(), static_cast<DWORD>(bytes.size()),
                                      &written),
                0);
      EXPECT_EQ(written, bytes.size());
      // The close is what puts the file in place; a write that is aborted before it leaves the
      // previous file as it was.
      ASSERT_EQ(HrESERestoreCloseFile(context, file), 0);
    }
  }
  // The mailbox database added to the restore with both its files; where they go, in paths.
  static HRESULT AddMailbox(HCCX context, std::vector<std::u16string>* paths = nullptr) {
    const std::u16string sources = std::u16string(kEdb) + u'\0' + kStm + u'\0';
    LPWSTR destinations = nullptr;
    const HRESULT added =
        HrESERestoreAddDatabase(context, kMailbox, &kMailboxGuid, sources.c_str(), &destinations);
    // The paths are copied out before the list is freed. A refused call gives no list, and then
    // paths is left unchanged.
    if (paths != nullptr && destinations != nullptr) *paths = Split(destinations);
    ESEBackupFree(destinations);
    return added;
  }
  HRESULT OpenRestore(HCCX* context) {
    // CreateDirectoryW makes one level at a time, so the parent comes first. Folders left by an
    // earlier call are accepted, since a test may open several restores.
    EXPECT_TRUE(CreateDirectoryW(u"C:\\temp", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CreateDirectoryW(kRestoreDir, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    return HrESERestoreOpen(u"EXSRV", u"Microsoft Information Store", kGroup, kRestoreDir, context);
  }
};

TEST_F(EseRestoreTest, AFullAndAnIncrementalSetGiveTheDatabasesBackAsAtTheIncremental) {
  AddGroup();
  // Generation 1 holds both base contents and is closed by the full backup. "ONE" goes into
  // generation 2 and "two" into generation 3, giving "base-ONE" and "batwostm".
  Change(0, 0, "base-edb");
  Change(1, 0, "base-stm");
  const Taken full = Take(ESE_BACKUP_FULL, true);
  Change(0, 5, "ONE");
  ASSERT_EQ(W32SimEseRollLog(kGroup), ERROR_SUCCESS);
  Change(1, 2, "two");
  const Taken incremental = Take(ESE_BACKUP_LOGS, true);
  const std::string edbThen = Host("Program Files/Exchsrvr/mdbdata/priv1.edb");
  const std::string stmThen = Host("Program Files/Exchsrvr/mdbdata/priv1.stm");
  ASSERT_EQ(edbThen, "base-ONE");
  // This change is in neither set, so it must be gone after the restore.
  Change(0, 0, "later");
  // The restore would refuse a mounted database with ESE_E_DATABASE_IN_USE.
  ASSERT_EQ(W32SimEseMount(kGroup, kMailbox, FALSE), ERROR_SUCCESS);

  HCCX context = nullptr;
  ASSERT_EQ(OpenRestore(&context), 0);
  WriteDatabases(context, full);
  WriteLogs(context, full);
  ESE_RESTORE_ENVIRONMENT* environment = nullptr;
  ASSERT_EQ(HrESERestoreGetEnvironment(context, &environment), 0);
  EXPECT_EQ(std::u16string(environment->targetInstance), kGroup);
  ASSERT_EQ(environment->databaseCount, 1u);
  EXPECT_EQ(std::u16string(environment->databaseNames[0]), kMailbox);
  // Only the full set's E0000001.log has been written so far, so the range starts and ends at 1.
  EXPECT_EQ(environment->lowGeneration, 1u);
  EXPECT_EQ(environment->highGeneration, 1u);
  ESERestoreFreeEnvironment(environment);
  // Stores the state of the restore as restore.env in the restore folder, from which the reopen
  // below takes it up. Without it the second set could not be joined to the first.
  ASSERT_EQ(HrESERestoreSaveEnvironment(context), 0);
  ASSERT_EQ(HrESERestoreClose(context, 0), 0);
  // The full set's files are in place, the databases not yet recovered nor mounted.
  EXPECT_EQ(Host("Program Files/Exchsrvr/mdbdata/priv1.edb"), full.databases[0].second);

  ASSERT_EQ(HrESERestoreReopen(u"EXSRV", nullptr, kRestoreDir, &context), 0);
  WriteLogs(context, incremental);
  // The folder now holds generations 1 to 3 from both sets, an unbroken run, so the completion can
  // replay up to the incremental backup.
  ASSERT_EQ(HrESERestoreComplete(context, kRestoreDir, kRestoreDir, kGroup,
                                 ESE_RESTORE_COMPLETE_ATTACH_DBS),
            0);
  ASSERT_EQ(HrESERestoreClose(context, 0), 0);
  EXPECT_EQ(Host("Program Files/Exchsrvr/mdbdata/priv1.edb"), edbThen);
  EXPECT_EQ(Host("Program Files/Exchsrvr/mdbdata/priv1.stm"), stmThen);
  W32SIM_ESE_STATE state{};
  ASSERT_EQ(W32SimEseState(kGroup, kMailbox, &state), ERROR_SUCCESS);
  EXPECT_TRUE(state.mounted);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

TEST_F(EseRestoreTest, ACompletionWithoutAttachLeavesTheDatabaseDismounted) {
  AddGroup();
  Change(0, 0, "abc");
  const Taken full = Take(ESE_BACKUP_FULL, true);
  ASSERT_EQ(W32SimEseMount(kGroup, kMailbox, FALSE), ERROR_SUCCESS);
  HCCX context = nullptr;
  ASSERT_EQ(OpenRestore(&context), 0);
  WriteDatabases(context, full);
  WriteLogs(context, full);
  // With no attach flag the logs are still replayed, but mounting is left to the caller.
  ASSERT_EQ(HrESERestoreComplete(context, kRestoreDir, kRestoreDir, kGroup, 0), 0);
  ASSERT_EQ(HrESERestoreClose(context, 0), 0);
  W32SIM_ESE_STATE state{};
  ASSERT_EQ(W32SimEseState(kGroup, kMailbox, &state), ERROR_SUCCESS);
  EXPECT_FALSE(state.mounted);
  EXPECT_EQ(Host("Program Files/Exchsrvr/mdbdata/priv1.edb"), "abc");
}

TEST_F(EseRestoreTest, RestoresAreRefusedWhereTheyCannotGo) {
  AddGroup();
  HCCX context = nullptr;
  const std::u16string sources = std::u16string(kEdb) + u'\0' + kStm + u'\0';
  LPWSTR destinations = nullptr;
  // Mounted while the store runs.
  ASSERT_EQ(OpenRestore(&context), 0);
  EXPECT_EQ(
      HrESERestoreAddDatabase(context, kMailbox, &kMailboxGuid, sources.c_str(), &destinations),
      ESE_E_DATABASE_IN_USE);
  EXPECT_EQ(destinations, nullptr);
  ASSERT_EQ(W32SimEseMount(kGroup, kMailbox, FALSE), ERROR_SUCCESS);
  // The GUID is the right one, but the name is not in the group, so the database is not found.
  EXPECT_EQ(HrESERestoreAddDatabase(context, u"Public Store", &kMailboxGuid, sources.c_str(),
                                    &destinations),
            ESE_E_DATABASE_NOT_FOUND);
  // The database has two files, and a list that names only one of them is refused.
  const std::u16string one = std::u16string(kEdb) + u'\0';
  EXPECT_EQ(HrESERestoreAddDatabase(context, kMailbox, &kMailboxGuid, one.c_str(), &destinations),
            E_INVALIDARG);
  HANDLE file = nullptr;
  // Every attempt to add the database was refused, so the session does not take its file and
  // answers as it does for a log.
  EXPECT_EQ(HrESERestoreOpenFile(context, kEdb, 1, &file), ESE_E_WRITE_BY_CALLER);
  EXPECT_EQ(HrESERestoreClose(context, ESE_RESTORE_CLOSE_ABORT), 0);
  // No such storage group, no saved environment, the store stopped.
  EXPECT_EQ(HrESERestoreOpen(u"EXSRV", nullptr, u"Second Storage Group", kRestoreDir, &context),
            ESE_E_DATABASE_NOT_FOUND);
  // The restore closed above was never saved, so the folder has no environment to take up.
  EXPECT_EQ(HrESERestoreReopen(u"EXSRV", nullptr, kRestoreDir, &context), ESE_E_LOG_SEQUENCE);
  EXPECT_EQ(HrESERestoreOpen(u"EXSRV", nullptr, kGroup, u"C:\\missing", &context),
            EseWin32Error(ERROR_PATH_NOT_FOUND));
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(W32SIM_EXCHANGE_STORE_SERVICE, false));
  EXPECT_EQ(OpenRestore(&context), ESE_E_SERVICE_NOT_ACTIVE);
  // The failed open leaves no handle behind, so there is nothing to close.
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

TEST_F(EseRestoreTest, ALogGapOrADamagedLogFailsTheCompletionAndChangesNothing) {
  AddGroup();
  Change(0, 0, "abc");
  const Taken full = Take(ESE_BACKUP_FULL, true);
  // Each change gets a log of its own: "def" in generation 2, "ghi" in 3 and "jkl" in 4, the last
  // one closed by the backup.
  Change(0, 3, "def");
  ASSERT_EQ(W32SimEseRollLog(kGroup), ERROR_SUCCESS);
  Change(0, 6, "ghi");
  ASSERT_EQ(W32SimEseRollLog(kGroup), ERROR_SUCCESS);
  Change(0, 9, "jkl");
  Taken incremental = Take(ESE_BACKUP_LOGS, true);
  ASSERT_EQ(incremental.logs.size(), 3u);
  ASSERT_EQ(W32SimEseMount(kGroup, kMailbox, FALSE), ERROR_SUCCESS);
  for (const bool gap : {true, false}) {
    SCOPED_TRACE(gap);
    Taken logs = full;
    // A gap: the second of three logs missing; damage: the last log cut by one byte.
    logs.logs.push_back(incremental.logs[0]);
    // With the gap the folder gets generations 1, 2 and 4. Without it all four are there, and the
    // last one is damaged below.
    if (!gap) logs.logs.push_back(incremental.logs[1]);
    logs.logs.push_back(incremental.logs[2]);
    if (!gap) logs.logs.back().second.pop_back();
    HCCX context = nullptr;
    ASSERT_EQ(OpenRestore(&context), 0);
    WriteDatabases(context, full);
    WriteLogs(context, logs);
    EXPECT_EQ(HrESERestoreComplete(context, kRestoreDir, kRestoreDir, kGroup,
                                   ESE_RESTORE_COMPLETE_ATTACH_DBS),
              ESE_E_LOG_SEQUENCE);
    EXPECT_EQ(HrESERestoreClose(context, ESE_RESTORE_CLOSE_ABORT), 0);
    // The good generation 2 is not applied either: "def" is missing, so the logs are checked
    // before any of them changes the file.
    EXPECT_EQ(Host("Program Files/Exchsrvr/mdbdata/priv1.edb"), "abc");
    W32SIM_ESE_STATE state{};
    ASSERT_EQ(W32SimEseState(kGroup, kMailbox, &state), ERROR_SUCCESS);
    EXPECT_FALSE(state.mounted);
    for (const auto& [path, bytes] : logs.logs) {
      // Clears the logs so that the next pass finds only those it writes itself.
      DeleteFileW((std::u16string(kRestoreDir) + u"\\" + FileName(path)).c_str());
    }
  }
}

TEST_F(EseRestoreTest, AFailedOrAbortedWriteLeavesThePreviousFile) {
  AddGroup();
  Change(0, 0, "previous");
  ASSERT_EQ(W32SimEseMount(kGroup, kMailbox, FALSE), ERROR_SUCCESS);
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    HCCX context = nullptr;
    ASSERT_EQ(OpenRestore(&context), 0);
    ASSERT_EQ(AddMailbox(context), 0);
    HANDLE file = nullptr;
    ASSERT_EQ(HrESERestoreOpenFile(context, kEdb, 1, &file), 0);
    DWORD written = 0;
    // This part is accepted, so there is already unfinished data when the write fails or the
    // restore is aborted.
    ASSERT_EQ(HrESERestoreWriteFile(context, file, "new", 3, &written), 0);
    if (fail) {
      // The session writes with WriteFile underneath, so failing that call once makes its own
      // write fail, and the Win32 code comes back wrapped.
      W32SimFailCalls("WriteFile", 1, ERROR_DISK_FULL);
      EXPECT_EQ(HrESERestoreWriteFile(context, file, "er", 2, &written),
                EseWin32Error(ERROR_DISK_FULL));
    }
    EXPECT_EQ(HrESERestoreClose(context, ESE_RESTORE_CLOSE_ABORT), 0);
    EXPECT_EQ(Host("Program Files/Exchsrvr/mdbdata/priv1.edb"), "previous");
    // The abort must also leave no unfinished copy beside the database.
    EXPECT_FALSE(HostHas("Program Files/Exchsrvr/mdbdata/priv1.edb.restoring"));
  }
}

TEST_F(EseRestoreTest, TheRecoveryStorageGroupTakesTheDatabasesItHolds) {
  AddGroup();
  Change(0, 0, "live");
  const Taken full = Take(ESE_BACKUP_FULL, true);
  // The live file now differs from the backup in every byte, so the checks at the end can tell
  // which of the two files was written.
  Change(0, 0, "LIVE");
  ASSERT_EQ(W32SimAddEseInstance(u"Recovery Storage Group",
                                 u"C:\\Program Files\\Exchsrvr\\Recovery Storage Group", u"R00",
                                 W32SIM_ESE_RECOVERY),
            ERROR_SUCCESS);
  // This differs from the GUID that the restore passes, so the recovery group's database is found
  // by its name.
  constexpr GUID kRecoveryGuid = {0x99, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 9}};
  const std::u16string files =
      std::u16string(u"C:\\Program Files\\Exchsrvr\\Recovery Storage Group\\priv1.edb") + u'\0' +
      u"C:\\Program Files\\Exchsrvr\\Recovery Storage Group\\priv1.stm" + u'\0';
  ASSERT_EQ(W32SimAddEseDatabase(u"Recovery Storage Group", kMailbox, &kRecoveryGuid, files.c_str(),
                                 FALSE),
            ERROR_SUCCESS);
  HCCX context = nullptr;
  ASSERT_EQ(OpenRestore(&context), 0);
  std::vector<std::u16string> paths;
  // The live database is mounted: the recovery group's takes the restore.
  ASSERT_EQ(AddMailbox(context, &paths), 0);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], u"C:\\Program Files\\Exchsrvr\\Recovery Storage Group\\priv1.edb");
  HANDLE file = nullptr;
  // Only the .edb is written, and no logs. The completion still succeeds with what is there.
  ASSERT_EQ(HrESERestoreOpenFile(context, paths[0].c_str(), 1, &file), 0);
  DWORD written = 0;
  ASSERT_EQ(HrESERestoreWriteFile(context, file, full.databases[0].second.data(),
                                  static_cast<DWORD>(full.databases[0].second.size()), &written),
            0);
  ASSERT_EQ(HrESERestoreCloseFile(context, file), 0);
  // The live group is named as the target, but the database that was restored, in the recovery
  // group, is the one that gets mounted.
  ASSERT_EQ(HrESERestoreComplete(context, kRestoreDir, kRestoreDir, kGroup,
                                 ESE_RESTORE_COMPLETE_ATTACH_DBS),
            0);
  ASSERT_EQ(HrESERestoreClose(context, 0), 0);
  EXPECT_EQ(Host("Program Files/Exchsrvr/Recovery Storage Group/priv1.edb"), "live");
  EXPECT_EQ(Host("Program Files/Exchsrvr/mdbdata/priv1.edb"), "LIVE");
  W32SIM_ESE_STATE state{};
  ASSERT_EQ(W32SimEseState(u"Recovery Storage Group", kMailbox, &state), ERROR_SUCCESS);
  EXPECT_TRUE(state.mounted);
}

}  // namespace

namespace {

// A log's bytes as the engine writes them: its header, then one record per change.
std::string LogBytes(uint32_t generation, const GUID& guid,
                     const std::vector<std::pair<uint64_t, std::string>>& changes) {
  const auto put = [](std::string& out, uint64_t value, int size) {
    // Writes the value lowest byte first, so 1 in four bytes becomes 01 00 00 00. The size may be
    // at most 8, since a 64-bit value cannot be shifted further.
    for (int i = 0; i < size; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  // The header takes 4 + 4 + 8 = 16 bytes.
  std::string bytes = "ESEL";
  put(bytes, generation, 4);
  put(bytes, 0, 8);
  for (const auto& [offset, data] : changes) {
    // A record has 36 bytes before its data: 4 for the mark, 16 for the GUID, then 4, 8 for the
    // offset and 4 for the length. A log with two changes of two bytes each is 16 + 2 * 38 = 92
    // bytes long.
    bytes += "EREC";
    bytes.append(reinterpret_cast<const char*>(&guid), sizeof guid);
    put(bytes, 0, 4);
    put(bytes, offset, 8);
    put(bytes, data.size(), 4);
    bytes += data;
  }
  return bytes;
}

TEST_F(EseRestoreTest, AChangeReachingPast64GiBIsRefusedWholeAtReplayAndAtWrite) {
  AddGroup();
  // The offset is the last byte below 64 GiB, and the second of the two bytes falls past it. A
  // check of the offset alone would accept this write.
  EXPECT_EQ(W32SimEseWrite(kGroup, kMailbox, 0, (uint64_t{1} << 36) - 1, "ab", 2),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(W32SimEseMount(kGroup, kMailbox, FALSE), ERROR_SUCCESS);
  struct Case {
    uint64_t offset;
    HRESULT expected;
    std::string edb;
  };
  // The second offset is 2^64 - 2: adding the two bytes of data wraps around to 0, so a plain sum
  // would seem to be in range. The third case stays inside the limit and gives "ok" and "ZZ" side
  // by side.
  for (const Case& c : {Case{uint64_t{1} << 36, ESE_E_LOG_SEQUENCE, ""},
                        Case{~uint64_t{0} - 1, ESE_E_LOG_SEQUENCE, ""}, Case{2, 0, "okZZ"}}) {
    SCOPED_TRACE(c.offset);
    HCCX context = nullptr;
    ASSERT_EQ(OpenRestore(&context), 0);
    ASSERT_EQ(AddMailbox(context), 0);
    // Both the file's name and its header say generation 1. The first change, "ok", is valid in
    // every case, so an empty file after a refusal shows that the log was not applied in part.
    WriteOwn(std::u16string(kRestoreDir) + u"\\E0000001.log",
             LogBytes(1, kMailboxGuid, {{0, "ok"}, {c.offset, "ZZ"}}));
    EXPECT_EQ(HrESERestoreComplete(context, kRestoreDir, kRestoreDir, kGroup, 0), c.expected);
    EXPECT_EQ(HrESERestoreClose(context, 0), 0);
    EXPECT_EQ(Host("Program Files/Exchsrvr/mdbdata/priv1.edb"), c.edb);
  }
}

}  // namespace

namespace {

TEST_F(EseRestoreTest, AReopenRefusesASavedEnvironmentThatNamesOtherFiles) {
  AddGroup();
  ASSERT_EQ(W32SimEseMount(kGroup, kMailbox, FALSE), ERROR_SUCCESS);
  HCCX context = nullptr;
  ASSERT_EQ(OpenRestore(&context), 0);
  ASSERT_EQ(AddMailbox(context), 0);
  ASSERT_EQ(HrESERestoreSaveEnvironment(context), 0);
  ASSERT_EQ(HrESERestoreClose(context, 0), 0);
  // The saved text is kept so that each case can start from it and differ in one place.
  const std::string saved = Host("temp/First Storage Group/restore.env");
  ASSERT_NE(saved.find("priv1.edb"), std::string::npos);
  // As saved, the environment is taken up again.
  ASSERT_EQ(HrESERestoreReopen(u"EXSRV", nullptr, kRestoreDir, &context), 0);
  ASSERT_EQ(HrESERestoreClose(context, 0), 0);
  struct Case {
    std::string from;
    std::string to;
  };
  // The cases replace a file's name with a path that leads out of the folder, name a database that
  // the group does not have, and drop the line of the .stm so that only one destination is left.
  // The backslashes are doubled once more because the saved text holds them doubled.
  for (const Case& c :
       {Case{"priv1.edb", "..\\\\..\\\\Windows\\\\win.ini"},
        Case{"Mailbox Store (EXSRV)", "Public Store (EXSRV)"},
        Case{"destination=C:\\\\Program Files\\\\Exchsrvr\\\\mdbdata\\\\priv1.stm\n", ""}}) {
    SCOPED_TRACE(c.to);
    std::string changed = saved;
    const size_t at = changed.find(c.from);
    // The text to be changed must be found, or the case would test the unchanged environment.
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, c.from.size(), c.to);
    WriteOwn(std::u16string(kRestoreDir) + u"\\restore.env", changed);
    EXPECT_EQ(HrESERestoreReopen(u"EXSRV", nullptr, kRestoreDir, &context), ESE_E_LOG_SEQUENCE);
    EXPECT_EQ(context, nullptr);
  }
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

}  // namespace
