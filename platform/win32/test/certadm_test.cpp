// The stand-in's certificate server backup library: the authority's online backup with names as
// administrative shares, its locations, the logs-only refusals, and the offline restore that
// takes effect at the service's next start.
#include "w32sim/certadm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service_switch.h"
#include "w32sim/file.h"
#include "w32sim/loader.h"
#include "w32sim/service.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

// These tests run the CertSrv calls against a small simulated machine, CA1SRV, whose drive C is
// the host folder "c". A backup prepares a context, lists names, opens, reads and closes each
// file, then truncates and ends. A restore needs the service stopped, then prepares, registers,
// completes and ends, and the next start does the work. The helpers look at the database from the
// host side too, so what the calls report can be held against the bytes on disk.
constexpr WCHAR kAuthority[] = u"CA1";
constexpr WCHAR kFolder[] = u"C:\\Windows\\system32\\CertLog";
// The drive's colon becomes "$" behind the server's name, so C:\Windows turns into
// \\CA1SRV\C$\Windows. Both share constants must change together with kAuthority, kFolder and the
// machine name that SetUp writes.
constexpr char kDatabaseShare[] = "\\\\CA1SRV\\C$\\Windows\\system32\\CertLog\\CA1.edb";
constexpr char kFolderShare[] = "\\\\CA1SRV\\C$\\Windows\\system32\\CertLog";

using Entries = std::vector<std::pair<int, std::string>>;

// Takes apart a list in which each entry is one type unit, a name and a null, with one more null
// closing the list. For type, "ab", null, null the list has 5 units: the name is read from 1 to 2,
// the next entry would start at 4, and the null there ends the loop. A null list gives no entries.
Entries Split(const WCHAR* list, DWORD bytes) {
  Entries entries;
  // The library counts bytes, while the loop below counts two-byte units.
  const size_t units = bytes / sizeof(WCHAR);
  size_t at = 0;
  while (list != nullptr && at < units && list[at] != u'\0') {
    std::string name;
    size_t end = at + 1;
    // The cast keeps one byte of each unit, so the names compared here have to be ASCII.
    for (; end < units && list[end] != u'\0'; ++end) name.push_back(static_cast<char>(list[end]));
    entries.emplace_back(list[at], name);
    at = end + 1;
  }
  return entries;
}

// Widens byte by byte without decoding, which is right for ASCII only.
std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

class CertAdmTest : public WorldFixture {
 protected:
  // Some tests call TearDown and SetUp again inside a loop, so everything a case relies on has to
  // be built here and not in a constructor.
  void SetUp() override {
    WorldFixture::SetUp();
    fs::create_directories(directory_ + "/c/Windows/system32");
    Open({{"drives", "[drives]\nC=c\n"}, {"identity", "[machine]\nname=CA1SRV\n"}});
  }
  // A failed assertion leaves only this helper: the calling test goes on unless it checks for the
  // fatal failure itself.
  void AddAuthority(DWORD flags = 0, BOOL running = TRUE) {
    ASSERT_EQ(W32SimAddCertificateAuthority(kAuthority, kFolder, flags, running), ERROR_SUCCESS);
  }
  // Writes through the engine, with the authority's name serving as both instance and database.
  // Such a change reaches the logs, which is what lets a later restore bring it back.
  void Change(uint64_t offset, const std::string& bytes) {
    ASSERT_EQ(W32SimEseWrite(kAuthority, kAuthority, 0, offset, bytes.data(),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
  std::string Database() { return Read("c/Windows/system32/CertLog/CA1.edb"); }
  // Puts bytes straight into the host file, behind the engine's back. No log knows of them, so a
  // replay shows itself by overwriting them.
  void WriteDatabase(const std::string& bytes) {
    Write("c/Windows/system32/CertLog/CA1.edb", bytes);
  }
  // Reads a whole file through the backup context. The buffer of 5 is small so that even "issued"
  // takes more than one read: 5 bytes, then 1, then a read of 0 that ends the loop.
  std::string ReadThrough(HCSBC context, const std::string& name) {
    LARGE_INTEGER size{};
    EXPECT_EQ(CertSrvBackupOpenFileW(context, Wide(name).c_str(), 65536, &size), 0);
    std::string bytes;
    char buffer[5];
    DWORD read = 0;
    while (CertSrvBackupRead(context, buffer, sizeof buffer, &read) == 0 && read != 0) {
      bytes.append(buffer, read);
    }
    // The loop also stops at a failing read, and comparing with the size given at opening is what
    // reveals a file cut short.
    EXPECT_EQ(static_cast<uint64_t>(size.QuadPart), bytes.size());
    EXPECT_EQ(CertSrvBackupClose(context), 0);
    return bytes;
  }
  // The list belongs to the library and goes back through CertSrvBackupFree, after Split has
  // copied the names out of it.
  Entries Logs(HCSBC context) {
    WCHAR* names = nullptr;
    DWORD bytes = 0;
    EXPECT_EQ(CertSrvBackupGetBackupLogsW(context, &names, &bytes), 0);
    const Entries logs = Split(names, bytes);
    CertSrvBackupFree(names);
    return logs;
  }
};

TEST_F(CertAdmTest, TheServerIsOnlineWhileCertSvcRuns) {
  // Starts as TRUE so that the FALSE expected next can only have been written by the call.
  BOOL online = TRUE;
  EXPECT_EQ(CertSrvIsServerOnlineW(u"CA1SRV", &online), 0);
  EXPECT_FALSE(online);
  AddAuthority();
  EXPECT_EQ(CertSrvIsServerOnlineW(u"CA1SRV", &online), 0);
  EXPECT_TRUE(online);
  // A name other than this machine's is an error, whereas a machine without a running authority is
  // a successful call that answers offline.
  EXPECT_EQ(CertSrvIsServerOnlineW(u"OTHER", &online), EseWin32Error(RPC_S_SERVER_UNAVAILABLE));
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(u"CertSvc", false));
  EXPECT_EQ(CertSrvIsServerOnlineW(u"CA1SRV", &online), 0);
  EXPECT_FALSE(online);
  HCSBC context = nullptr;
  EXPECT_EQ(CertSrvBackupPrepareW(u"CA1SRV", 0, CSBACKUP_TYPE_FULL, &context),
            ESE_E_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(context, nullptr);
}

TEST_F(CertAdmTest, TheLibraryIsAModuleOfTheSystemFolderWithItsFifteenCalls) {
  AddAuthority();
  const HMODULE module = LoadLibraryA("certadm.dll");
  ASSERT_NE(module, nullptr);
  for (const char* call :
       {"CertSrvIsServerOnlineW", "CertSrvBackupPrepareW", "CertSrvBackupOpenFileW",
        "CertSrvBackupRead", "CertSrvBackupClose", "CertSrvBackupGetDatabaseNamesW",
        "CertSrvRestoreGetDatabaseLocationsW", "CertSrvBackupGetBackupLogsW", "CertSrvBackupFree",
        "CertSrvBackupTruncateLogs", "CertSrvBackupEnd", "CertSrvRestorePrepareW",
        "CertSrvRestoreRegisterW", "CertSrvRestoreRegisterComplete", "CertSrvRestoreEnd"}) {
    EXPECT_NE(GetProcAddress(module, call), nullptr) << call;
  }
  // A name outside the list must find nothing, which shows that the lookups above do not succeed
  // for just any string.
  EXPECT_EQ(GetProcAddress(module, "CertSrvBackupGetDynamicFileListW"), nullptr);
  FreeLibrary(module);
}

TEST_F(CertAdmTest, AFullBackupNamesTheDatabaseAndLogsAsSharesAndTruncatesTheListedLogs) {
  AddAuthority();
  Change(0, "issued");
  HCSBC context = nullptr;
  ASSERT_EQ(CertSrvBackupPrepareW(u"CA1SRV", 0, CSBACKUP_TYPE_FULL, &context), 0);
  WCHAR* names = nullptr;
  DWORD bytes = 0;
  ASSERT_EQ(CertSrvBackupGetDatabaseNamesW(context, &names, &bytes), 0);
  EXPECT_EQ(Split(names, bytes), (Entries{{0x41, kDatabaseShare}}));
  // Beyond the name there are three units: the type, the name's null and the list's null. The
  // share has 44 characters, so the list takes 47 units, or 94 bytes.
  EXPECT_EQ(bytes, (std::string(kDatabaseShare).size() + 3) * 2);
  CertSrvBackupFree(names);
  // The locations come on the backup's own context.
  ASSERT_EQ(CertSrvRestoreGetDatabaseLocationsW(context, &names, &bytes), 0);
  EXPECT_EQ(Split(names, bytes), (Entries{{0x41, kDatabaseShare},
                                          {CSBFT_LOG_PATH, kFolderShare},
                                          {CSBFT_CHECKPOINT_PATH, kFolderShare}}));
  CertSrvBackupFree(names);
  EXPECT_EQ(ReadThrough(context, kDatabaseShare), "issued");
  LARGE_INTEGER size{};
  // The path is right but the server is not, so the whole share name is compared and not just its
  // tail.
  EXPECT_EQ(CertSrvBackupOpenFileW(context, u"\\\\OTHER\\C$\\Windows\\system32\\CertLog\\CA1.edb",
                                   65536, &size),
            E_INVALIDARG);
  const Entries logs = Logs(context);
  // An assertion and not an expectation, because logs[0] is used on the next line.
  ASSERT_EQ(logs, (Entries{{CSBFT_LOG, std::string(kFolderShare) + "\\edb00001.log"}}));
  EXPECT_FALSE(ReadThrough(context, logs[0].second).empty());
  ASSERT_EQ(CertSrvBackupTruncateLogs(context), 0);
  EXPECT_FALSE(fs::exists(directory_ + "/c/Windows/system32/CertLog/edb00001.log"));
  ASSERT_EQ(CertSrvBackupEnd(context), 0);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
  // The full backup that ended lets a logs-only one follow.
  ASSERT_EQ(
      CertSrvBackupPrepareW(nullptr, CSBACKUP_JET_INCREMENTAL, CSBACKUP_TYPE_LOGS_ONLY, &context),
      0);
  EXPECT_EQ(CertSrvBackupGetDatabaseNamesW(context, &names, &bytes), ESE_E_OUT_OF_ORDER);
  EXPECT_EQ(CertSrvBackupEnd(context), 0);
}

TEST_F(CertAdmTest, LogsOnlyBackupsAreRefusedAsTheAuthorityIsSetUp) {
  struct Case {
    DWORD flags;
    bool fullFirst;
    HRESULT expected;
  };
  // The first two cases take a full backup first, so that their refusal can only come from the
  // flag and not from a missing full backup.
  for (const Case& c : {Case{W32SIM_ESE_CIRCULAR, true, CSBACKUP_E_CIRCULAR_LOGGING},
                        Case{W32SIM_ESE_NO_LOG_BACKUPS, true, CSBACKUP_E_LOG_BACKUPS_DISABLED},
                        Case{0, false, ESE_E_FULL_BACKUP_REQUIRED}, Case{0, true, 0}}) {
    SCOPED_TRACE(c.flags);
    TearDown();
    SetUp();
    AddAuthority(c.flags);
    HCSBC context = nullptr;
    if (c.fullFirst) {
      ASSERT_EQ(CertSrvBackupPrepareW(nullptr, 0, CSBACKUP_TYPE_FULL, &context), 0);
      // The logs are listed but not truncated, and the full backup still counts for the last case.
      Logs(context);
      ASSERT_EQ(CertSrvBackupEnd(context), 0);
    }
    EXPECT_EQ(
        CertSrvBackupPrepareW(nullptr, CSBACKUP_JET_INCREMENTAL, CSBACKUP_TYPE_LOGS_ONLY, &context),
        c.expected);
    // After a full backup the variable still holds the ended context, so a refused call has to set
    // it to null itself.
    EXPECT_EQ(context != nullptr, c.expected == 0);
    if (context != nullptr) {
      EXPECT_EQ(CertSrvBackupEnd(context), 0);
    }
    // A type and its engine bit that do not agree are no backup.
    EXPECT_EQ(CertSrvBackupPrepareW(nullptr, 0, CSBACKUP_TYPE_LOGS_ONLY, &context), E_INVALIDARG);
  }
}

TEST_F(CertAdmTest, ARegisteredRestoreTakesEffectAtTheServicesNextStart) {
  AddAuthority();
  Change(0, "AAAA");
  // Closes log 1 with the change in it, so that the range 1 to 1 registered below has a finished
  // log to replay.
  ASSERT_EQ(W32SimEseRollLog(kAuthority), ERROR_SUCCESS);
  HCSBC context = nullptr;
  EXPECT_EQ(CertSrvRestorePrepareW(u"CA1SRV", CSRESTORE_TYPE_FULL, &context),
            ESE_E_DATABASE_IN_USE);
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(u"CertSvc", false));
  EXPECT_EQ(CertSrvRestorePrepareW(u"CA1SRV", 2, &context), E_INVALIDARG);
  ASSERT_EQ(CertSrvRestorePrepareW(u"CA1SRV", CSRESTORE_TYPE_FULL, &context), 0);
  // The restored database is older than the log that follows it.
  WriteDatabase("xxxx");
  // The map holds pointers to writable text, so the strings must be variables that outlive it.
  std::u16string name = Wide(kDatabaseShare);
  CSEDB_RSTMAPW map[] = {{name.data(), name.data()}};
  std::u16string other = u"C:\\Windows\\other.edb";
  CSEDB_RSTMAPW wrong[] = {{name.data(), other.data()}};
  EXPECT_EQ(CertSrvRestoreRegisterW(context, kFolder, kFolder, wrong, 1, u"C:\\backup", 1, 1),
            E_INVALIDARG);
  EXPECT_EQ(CertSrvRestoreRegisterW(context, kFolder, nullptr, map, 1, u"C:\\backup", 1, 1),
            E_INVALIDARG);
  // Neither refused registration above has left anything behind that could be completed.
  EXPECT_EQ(CertSrvRestoreRegisterComplete(context, 0), ESE_E_OUT_OF_ORDER);
  // The log folder is given as a share here and as a plain path in the next test, and both are
  // accepted.
  ASSERT_EQ(CertSrvRestoreRegisterW(context, kFolder, Wide(kFolderShare).c_str(), map, 1,
                                    u"C:\\backup", 1, 1),
            0);
  ASSERT_EQ(CertSrvRestoreRegisterComplete(context, 0), 0);
  ASSERT_EQ(CertSrvRestoreEnd(context), 0);
  EXPECT_EQ(CertSrvRestoreEnd(context), E_INVALIDARG);
  EXPECT_EQ(Database(), "xxxx");
  // The world keeps the registration across its reopening.
  ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(u"CertSvc", true));
  // Replaying log 1 wrote "AAAA" at offset 0 over the "xxxx" put there by hand.
  EXPECT_EQ(Database(), "AAAA");
  W32SIM_ESE_STATE state{};
  ASSERT_EQ(W32SimEseState(kAuthority, nullptr, &state), ERROR_SUCCESS);
  EXPECT_EQ(state.generation, 2u);
  // Taken once: the next start replays nothing.
  WriteDatabase("yyyy");
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(u"CertSvc", false));
  ASSERT_NO_FATAL_FAILURE(SetServiceRunning(u"CertSvc", true));
  EXPECT_EQ(Database(), "yyyy");
}

TEST_F(CertAdmTest, ACompletionWithAFailedStateOrWithoutItsLogsLeavesTheDatabase) {
  struct Case {
    HRESULT state;
    ULONG low, high;
    bool staysRegistered;  // a log missing at the start: the registration waits for the next
  };
  // The first case uses the range that replays in the test above, so only its failed state can
  // stop it. The second has a low above its high, and the third asks for a log 2 that is not
  // there.
  for (const Case& c : {Case{E_FAIL, 1, 1, false}, Case{0, 0xFFFFFFFFu, 0, false},
                        Case{0, 1, 2, true}}) {
    SCOPED_TRACE(std::to_string(c.low) + "-" + std::to_string(c.high));
    TearDown();
    SetUp();
    // Added with its service stopped, so the restore can be prepared at once.
    AddAuthority(0, FALSE);
    Change(0, "AAAA");
    ASSERT_EQ(W32SimEseRollLog(kAuthority), ERROR_SUCCESS);
    WriteDatabase("xxxx");
    HCSBC context = nullptr;
    ASSERT_EQ(CertSrvRestorePrepareW(nullptr, CSRESTORE_TYPE_FULL, &context), 0);
    std::u16string name = Wide(kDatabaseShare);
    CSEDB_RSTMAPW map[] = {{name.data(), name.data()}};
    // The logs are looked for when the restore takes effect.
    ASSERT_EQ(
        CertSrvRestoreRegisterW(context, kFolder, kFolder, map, 1, u"C:\\backup", c.low, c.high),
        0);
    // Reporting a failed restore is itself a successful call; the state only decides whether
    // anything stays registered.
    ASSERT_EQ(CertSrvRestoreRegisterComplete(context, c.state), 0);
    ASSERT_EQ(CertSrvRestoreEnd(context), 0);
    ASSERT_NO_FATAL_FAILURE(SetServiceRunning(u"CertSvc", true));
    EXPECT_EQ(Database(), "xxxx");
    ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
    // The registration is looked for in the world's saved file, which is why the save comes first.
    EXPECT_EQ(Read("certsrv").find("[restore]") != std::string::npos, c.staysRegistered);
  }
}

}  // namespace
