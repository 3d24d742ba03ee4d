// The stand-in's storage engine and Exchange server: backup sessions over instances, databases
// and logs, the server's setup values, services, holds and client library.
#include "w32sim/ese.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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
constexpr WCHAR kEdb[] = u"C:\\Program Files\\Exchsrvr\\mdbdata\\priv1.edb";
constexpr WCHAR kStm[] = u"C:\\Program Files\\Exchsrvr\\mdbdata\\priv1.stm";

std::u16string Units(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

std::vector<std::u16string> Split(LPCWSTR list) {
  std::vector<std::u16string> items;
  while (list != nullptr && *list != u'\0') {
    items.emplace_back(list);
    list += items.back().size() + 1;
  }
  return items;
}

class EseTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    fs::create_directories(directory_ + "/c/Windows/System32");
    Open({{"drives", "[drives]\nC=c\n"}, {"identity", "[machine]\nname=EXSRV\n"}});
  }
  void AddServer(DWORD version, BOOL running = TRUE) {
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
    const std::u16string files = std::u16string(kEdb) + u'\0' + kStm + u'\0';
    ASSERT_EQ(W32SimAddEseDatabase(kGroup, kMailbox, &kMailboxGuid, files.c_str(), TRUE),
              ERROR_SUCCESS);
  }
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
    if (result != 0) return result;
    EXPECT_EQ(count, 1u);
    result = count == 1 ? HrESEBackupSetup(*context, instances[0].id, type) : E_FAIL;
    ESEBackupFreeInstanceInfo(count, instances);
    return result;
  }
  std::string ReadThrough(HCCX context, LPCWSTR path) {
    HANDLE file = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(HrESEBackupOpenFile(context, path, 0x80000, 1, &file, &size), 0);
    std::string bytes;
    char buffer[7];
    DWORD read = 0;
    HRESULT result = 0;
    while ((result = HrESEBackupReadFile(context, file, buffer, sizeof buffer, &read)) == 0) {
      bytes.append(buffer, read);
    }
    EXPECT_EQ(result, ESE_END_OF_FILE);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(HrESEBackupCloseFile(context, file), 0);
    return bytes;
  }
  std::vector<std::u16string> Logs(HCCX context) {
    LPWSTR list = nullptr;
    EXPECT_EQ(HrESEBackupGetLogAndPatchFiles(context, &list), 0);
    std::vector<std::u16string> logs = Split(list);
    ESEBackupFree(list);
    return logs;
  }
  void EndBackup(HCCX context, DWORD flags) {
    EXPECT_EQ(HrESEBackupInstanceEnd(context, flags), 0);
    EXPECT_EQ(HrESEBackupEnd(context), 0);
  }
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
  Change(0, 3, "XY");
  HCCX context = nullptr;
  ASSERT_EQ(Setup(ESE_BACKUP_FULL, &context), 0);
  EXPECT_EQ(ReadThrough(context, kEdb), "heaXYr");
  EXPECT_EQ(ReadThrough(context, kStm), std::string(4, '\0') + "stream");
  // The current log is closed for the backup: only it lies at or above the checkpoint of the
  // setup.
  const std::vector<std::u16string> logs = Logs(context);
  EXPECT_EQ(logs, (std::vector<std::u16string>{std::u16string(kData) + u"\\E0000002.log"}));
  EXPECT_FALSE(HostHas("Program Files/Exchsrvr/mdbdata/E00.log"));
  EXPECT_TRUE(HostHas("Program Files/Exchsrvr/mdbdata/E0000001.log"));
  ReadThrough(context, logs[0].c_str());
  EXPECT_EQ(HrESEBackupTruncateLogs(context), 0);
  EXPECT_FALSE(HostHas("Program Files/Exchsrvr/mdbdata/E0000001.log"));
  EXPECT_FALSE(HostHas("Program Files/Exchsrvr/mdbdata/E0000002.log"));
  EXPECT_EQ(Host("Program Files/Exchsrvr/mdbdata/E00.chk"), std::string("ECHK\3\0\0\0", 8));
  W32SIM_ESE_STATE state{};
  ASSERT_EQ(W32SimEseState(kGroup, kMailbox, &state), ERROR_SUCCESS);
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
    TearDown();
    SetUp();
    AddGroup(c.flags);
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
  Change(0, 0, "one");
  ASSERT_EQ(W32SimEseRollLog(kGroup), ERROR_SUCCESS);
  Change(0, 0, "two");
  HCCX context = nullptr;
  // A differential (no truncation) and then an incremental list the same logs.
  for (const bool truncate : {false, true}) {
    ASSERT_EQ(Setup(ESE_BACKUP_LOGS, &context), 0);
    HANDLE file = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(HrESEBackupOpenFile(context, kEdb, 0x80000, 1, &file, &size), E_INVALIDARG);
    EXPECT_EQ(Logs(context),
              (std::vector<std::u16string>{std::u16string(kData) + u"\\E0000001.log",
                                           std::u16string(kData) + u"\\E0000002.log"}));
    if (truncate) {
      EXPECT_EQ(HrESEBackupTruncateLogs(context), 0);
    }
    EndBackup(context, ESE_BACKUP_INSTANCE_END_SUCCESS);
    EXPECT_EQ(HostHas("Program Files/Exchsrvr/mdbdata/E0000001.log"), !truncate);
    EXPECT_EQ(HostHas("Program Files/Exchsrvr/mdbdata/E0000002.log"), !truncate);
  }
}

TEST_F(EseTest, CircularLoggingKeepsNoClosedLogs) {
  AddGroup(W32SIM_ESE_CIRCULAR);
  Change(0, 0, "one");
  ASSERT_EQ(W32SimEseRollLog(kGroup), ERROR_SUCCESS);
  EXPECT_FALSE(HostHas("Program Files/Exchsrvr/mdbdata/E0000001.log"));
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
  EXPECT_EQ(HrESEBackupOpenFile(context, kEdb, 0x80000, 1, &file, &size), ESE_E_OUT_OF_ORDER);
  EXPECT_EQ(HrESEBackupGetLogAndPatchFiles(context, &list), ESE_E_OUT_OF_ORDER);
  EXPECT_EQ(HrESEBackupTruncateLogs(context), ESE_E_OUT_OF_ORDER);
  EXPECT_EQ(HrESEBackupInstanceEnd(context, 1), ESE_E_OUT_OF_ORDER);
  EXPECT_EQ(HrESEBackupSetup(context, instances[0].id + 7, ESE_BACKUP_FULL),
            ESE_E_DATABASE_NOT_FOUND);
  ASSERT_EQ(HrESEBackupSetup(context, instances[0].id, ESE_BACKUP_FULL), 0);
  EXPECT_EQ(HrESEBackupSetup(context, instances[0].id, ESE_BACKUP_FULL), ESE_E_OUT_OF_ORDER);
  EXPECT_EQ(HrESEBackupTruncateLogs(context), ESE_E_OUT_OF_ORDER);
  EXPECT_EQ(HrESEBackupOpenFile(context, u"C:\\Windows\\win.ini", 0x80000, 1, &file, &size),
            E_INVALIDARG);
  ASSERT_EQ(HrESEBackupOpenFile(context, kEdb, 0x80000, 1, &file, &size), 0);
  auto* other = reinterpret_cast<HCCX>(&count);
  char buffer[4];
  DWORD read = 0;
  EXPECT_EQ(HrESEBackupReadFile(other, file, buffer, 4, &read), E_INVALIDARG);
  // Ending the session gives the open file back.
  ESEBackupFreeInstanceInfo(count, instances);
  EXPECT_EQ(HrESEBackupEnd(context), 0);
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
  ESEBackupRestoreFreeNodes(tree);

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE store = OpenServiceW(manager, W32SIM_EXCHANGE_STORE_SERVICE, SERVICE_ALL_ACCESS);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(store, SERVICE_CONTROL_STOP, &status));
  CloseServiceHandle(store);
  CloseServiceHandle(manager);
  EXPECT_EQ(HrESEBackupRestoreGetNodes(u"EXSRV", &tree), ESE_E_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(tree, nullptr);
  EXPECT_EQ(HrESEBackupPrepare(u"EXSRV", nullptr, &count, &instances, &context),
            ESE_E_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(context, nullptr);
}

TEST_F(EseTest, TheNodeTreeNamesTheWorldsVirtualServers) {
  AddGroup();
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
  ASSERT_EQ(HrESEBackupPrepare(u"exvs2", nullptr, &count, &instances, &context), 0);
  EXPECT_EQ(count, 1u);
  ESEBackupFreeInstanceInfo(count, instances);
  EXPECT_EQ(HrESEBackupEnd(context), 0);
}

TEST_F(EseTest, AScriptedFailureAnswersItsCodeOnce) {
  AddGroup();
  FullBackup();
  W32SimFailCalls("HrESEBackupSetup", 1, 0xC8000230);
  HCCX context = nullptr;
  EXPECT_EQ(Setup(ESE_BACKUP_LOGS, &context), ESE_E_FULL_BACKUP_REQUIRED);
  ASSERT_EQ(HrESEBackupSetup(context, 1, ESE_BACKUP_LOGS), 0);
  Logs(context);
  EndBackup(context, ESE_BACKUP_INSTANCE_END_SUCCESS);
}

TEST_F(EseTest, MountedDatabasesAreInUseWhileTheStoreRuns) {
  AddGroup();
  const auto opens = [] {
    const HANDLE file = CreateFileW(kEdb, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return ERROR_SUCCESS;
  };
  EXPECT_EQ(opens(), ERROR_SHARING_VIOLATION);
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
    size = sizeof data;
    ASSERT_EQ(RegQueryValueExW(key, u"Services", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data)),
              u"C:\\Program Files\\Exchsrvr");
    DWORD major = 0;
    size = sizeof major;
    const LSTATUS read = RegQueryValueExW(key, u"MsiProductMajor", nullptr, &type,
                                          reinterpret_cast<BYTE*>(&major), &size);
    EXPECT_EQ(read == ERROR_SUCCESS ? major : 0, c.major);
    RegCloseKey(key);
    const LSTATUS v14 = RegOpenKeyExW(
        HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup", 0, KEY_READ, &key);
    EXPECT_EQ(v14 == ERROR_SUCCESS, c.v14);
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
  ASSERT_GT(length, 0u);
  EXPECT_EQ(std::u16string(text, length),
            Units("Log backups are not possible while circular logging is enabled."));
  EXPECT_TRUE(FreeLibrary(client));
}

}  // namespace
