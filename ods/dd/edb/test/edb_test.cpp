// The EDB layer's backup and restore runs over the test's backup library and a stand-in world:
// the run's bytes, the modes, the library's calls and their order, restored files byte-equal at
// their targets with the restore registered as the run says, and every malformed run refused
// before it writes or registers anything.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "edb_world.h"
#include "w32sim/file.h"
#include "w32sim/world.h"

namespace edb_test {
namespace {

constexpr char16_t kDatabase = 0x41;  // database-directory bit
constexpr char16_t kLog = 0x21;       // log-directory bit
const std::u16string kDit = u"C:\\WINNT\\NTDS\\ntds.dit";
const std::u16string kLog2 = u"C:\\WINNT\\NTDS\\EDB00002.log";
const std::u16string kLogA = u"C:\\WINNT\\NTDS\\EDB0000A.log";
const std::u16string kCheckpoint = u"C:\\WINNT\\NTDS\\edb.chk";

std::string Bytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

std::vector<uint8_t> FileRecord(char16_t type, const std::u16string& name,
                                const std::string& data) {
  const std::vector<uint8_t> nameBytes = EdbNameBytes(name);
  std::vector<uint8_t> out(EDB_FILE_HEADER_SIZE);
  EdbEncodeFileHeader(
      {EDB_FILE_SIGNATURE, data.size(), type, static_cast<uint32_t>(nameBytes.size())}, out.data());
  out.insert(out.end(), nameBytes.begin(), nameBytes.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

class EdbRunTest : public EdbWorldTest {
 protected:
  void SetUp() override {
    EdbWorldTest::SetUp();
    if (HasFatalFailure()) return;
    lib_.files[kDit] = Bytes(10000, 'd');  // several transfer pieces
    lib_.files[kLog2] = Bytes(4096, 'l');
    lib_.files[kLogA] = Bytes(1, 'a');
    lib_.files[kCheckpoint] = Bytes(50, 'c');
    lib_.databaseNames = {{kDatabase, kDit}};
    lib_.logNames = {{kLog, kLog2}, {kLog, kLogA}};
    lib_.restoreLocations = Entries{{kDatabase, u"C:\\restore\\ntds.dit"},
                                    {EDB_LOCATION_LOGS, u"C:\\restore\\logs"},
                                    {EDB_LOCATION_CHECKPOINT, u"C:\\restore\\chk"}};
  }
  // A backup of the library's files, then a fresh context for the restore.
  void BackUp() {
    ASSERT_NO_FATAL_FAILURE(Init(0, true));
    ASSERT_EQ(Backup(), 0u);
    ASSERT_EQ(EdbClose(object_.get(), &ctx_), 0u);
    lib_.calls.clear();
    ASSERT_NO_FATAL_FAILURE(Init(0, false));
  }
  // The run as the layer should have written it for these records.
  std::vector<uint8_t> Expected(uint32_t databases, const std::vector<uint8_t>& block,
                                const std::vector<std::vector<uint8_t>>& files,
                                uint32_t logs) const {
    std::vector<uint8_t> out(EDB_BACKUP_HEADER_SIZE);
    EdbEncodeBackupHeader(
        {EDB_BACKUP_SIGNATURE, 3, databases, 1816, static_cast<uint32_t>(block.size())},
        out.data());
    out.insert(out.end(), block.begin(), block.end());
    for (uint32_t i = 0; i < databases; ++i)
      out.insert(out.end(), files[i].begin(), files[i].end());
    uint8_t logHeader[EDB_LOG_HEADER_SIZE];
    EdbEncodeLogHeader({EDB_LOG_SIGNATURE, logs}, logHeader);
    out.insert(out.end(), logHeader, logHeader + sizeof logHeader);
    for (size_t i = databases; i < files.size(); ++i)
      out.insert(out.end(), files[i].begin(), files[i].end());
    return out;
  }
};

TEST_F(EdbRunTest, FullBackupWritesDatabasesThenLogsAndTruncates) {
  ASSERT_NO_FATAL_FAILURE(Init(0, true));
  ASSERT_EQ(Backup(), 0u);
  EXPECT_EQ(ctx_.filesDone, 3u);
  const std::vector<uint8_t> expected = Expected(
      1, {},
      {FileRecord(kDatabase, kDit, lib_.files[kDit]), FileRecord(kLog, kLog2, lib_.files[kLog2]),
       FileRecord(kLog, kLogA, lib_.files[kLogA])},
      2);
  EXPECT_EQ(lib_.stream, expected);
  EXPECT_TRUE(Called("TruncateLogs"));
  EXPECT_EQ(lib_.calls.back(), "EndBackup");
  EXPECT_EQ(ctx_.handle, 0u);
  EXPECT_EQ(lib_.listsOut, 0u);
  EXPECT_EQ(ctx_.buffer, nullptr);
}

TEST_F(EdbRunTest, LocationBlockFollowsTheHeaderByteForByte) {
  lib_.backupLocations = Entries{{EDB_LOCATION_LOGS, u"C:\\CA\\logs"}, {kDatabase, u"C:\\CA"}};
  ASSERT_NO_FATAL_FAILURE(Init(0, true));
  ASSERT_EQ(Backup(), 0u);
  const std::vector<char16_t> list = FakeLibrary::MultiString(*lib_.backupLocations);
  std::vector<uint8_t> block(list.size() * 2);
  std::memcpy(block.data(), list.data(), block.size());
  const std::vector<uint8_t> expected = Expected(
      1, block,
      {FileRecord(kDatabase, kDit, lib_.files[kDit]), FileRecord(kLog, kLog2, lib_.files[kLog2]),
       FileRecord(kLog, kLogA, lib_.files[kLogA])},
      2);
  EXPECT_EQ(lib_.stream, expected);
}

TEST_F(EdbRunTest, LogsOnlyRuns) {
  struct Case {
    uint32_t openFlags;
    uint32_t mode;
    bool truncates;
  } const cases[] = {{EDB_OPEN_INCREMENTAL, EDB_MODE_INCREMENTAL, true},
                     {EDB_OPEN_DIFFERENTIAL, EDB_MODE_DIFFERENTIAL, false}};
  parameters_.incrementalMode = EDB_MODE_INCREMENTAL;
  parameters_.differentialMode = EDB_MODE_DIFFERENTIAL;
  for (const Case& c : cases) {
    lib_.stream.clear();
    lib_.calls.clear();
    ASSERT_NO_FATAL_FAILURE(Init(c.openFlags, true));
    EXPECT_EQ(ctx_.mode, c.mode);
    ASSERT_EQ(Backup(), 0u);
    EXPECT_EQ(lib_.preparedMode, c.mode);
    EXPECT_FALSE(Called("GetDatabaseNames"));
    EXPECT_EQ(Called("TruncateLogs"), c.truncates) << c.mode;
    const std::vector<uint8_t> expected = Expected(
        0, {},
        {FileRecord(kLog, kLog2, lib_.files[kLog2]), FileRecord(kLog, kLogA, lib_.files[kLogA])},
        2);
    EXPECT_EQ(lib_.stream, expected) << c.mode;
  }
}

TEST_F(EdbRunTest, OpenFlagsChooseTheMode) {
  parameters_.incrementalMode = 1;
  parameters_.differentialMode = 2;
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {0x10, 1}, {0x20, 2}, {0x30, 1}};
  for (const auto& [flags, mode] : cases) {
    ASSERT_NO_FATAL_FAILURE(Init(flags, true));
    EXPECT_EQ(ctx_.mode, mode) << flags;
  }
}

TEST_F(EdbRunTest, NothingBackedUpIs16) {
  lib_.databaseNames.clear();
  lib_.logNames.clear();
  ASSERT_NO_FATAL_FAILURE(Init(0, true));
  EXPECT_EQ(Backup(), 16u);
  EXPECT_EQ(lib_.calls.back(), "EndBackup");
  EXPECT_EQ(lib_.stream, Expected(0, {}, {}, 0));
}

TEST_F(EdbRunTest, BackupFailuresEndTheRunAndTheLibrarysBackup) {
  struct Case {
    const char* call;
    uint32_t status;
    bool truncated;
  } const cases[] = {{"OpenFile", 3133, false},    {"ReadFileData", 3131, false},
                     {"CloseFile", 3134, false},   {"PutData", 18, false},
                     {"GetLogNames", 3133, false}, {"GetBackupLocations", 3133, false},
                     {"TruncateLogs", 3132, true}};
  for (const Case& c : cases) {
    lib_.stream.clear();
    lib_.calls.clear();
    lib_.failures = {{c.call, c.status}};
    ASSERT_NO_FATAL_FAILURE(Init(0, true));
    EXPECT_EQ(Backup(), c.status) << c.call;
    EXPECT_EQ(Called("TruncateLogs"), c.truncated) << c.call;
    EXPECT_EQ(lib_.calls.back(), "EndBackup") << c.call;
    EXPECT_EQ(ctx_.handle, 0u);
    EXPECT_EQ(lib_.listsOut, 0u) << c.call;
  }
}

TEST_F(EdbRunTest, FileEndingShortFailsTheBackup) {
  lib_.shortRead = true;
  ASSERT_NO_FATAL_FAILURE(Init(0, true));
  EXPECT_EQ(Backup(), 3136u);
  EXPECT_FALSE(Called("TruncateLogs"));
  EXPECT_EQ(lib_.calls.back(), "EndBackup");
}

TEST_F(EdbRunTest, IncompleteTableRefused) {
  // Each entry but the stream calls must be there.
  for (size_t entry = 0; entry < 20; ++entry) {
    EDB_API_TABLE table = FakeTable();
    std::memset(reinterpret_cast<char*>(&table) + entry * sizeof(void*), 0, sizeof(void*));
    const bool stream = entry == 10 || entry == 11;
    EXPECT_EQ(EdbInit(object_.get(), &ctx_, &parameters_, &table, 0), stream ? 0u : 3022u) << entry;
  }
  EDB_API_TABLE noPut = FakeTable();
  noPut.PutData = nullptr;
  ASSERT_EQ(EdbInit(object_.get(), &ctx_, &parameters_, &noPut, 0), 0u);
  uint64_t offset = 0;
  EXPECT_EQ(EdbBackup(object_.get(), &ctx_, 0, &offset), 3022u);
  EDB_API_TABLE noGet = FakeTable();
  noGet.GetData = nullptr;
  ASSERT_EQ(EdbInit(object_.get(), &ctx_, &parameters_, &noGet, 0), 0u);
  EXPECT_EQ(EdbRestore(object_.get(), &ctx_, &offset), 3022u);
  EXPECT_FALSE(Called("PrepareRestore"));
}

TEST_F(EdbRunTest, CloseEndsTheOpenHandleByTheObjectsDirection) {
  const std::pair<bool, const char*> cases[] = {{true, "EndBackup"}, {false, "EndRestore"}};
  for (const auto& [backup, end] : cases) {
    lib_.calls.clear();
    ASSERT_NO_FATAL_FAILURE(Init(0, backup));
    ctx_.handle = 0x1234;
    EXPECT_EQ(EdbClose(object_.get(), &ctx_), 0u);
    EXPECT_EQ(lib_.calls, (std::vector<std::string>{"Initialize", end, "Deinitialize"}));
    EXPECT_EQ(ctx_.handle, 0u);
  }
  lib_.calls.clear();
  lib_.failures = {{"EndRestore", 3134}, {"Deinitialize", 7}};
  ASSERT_NO_FATAL_FAILURE(Init(0, false));
  ctx_.handle = 0x1234;
  EXPECT_EQ(EdbClose(object_.get(), &ctx_), 3134u);
  EXPECT_TRUE(Called("Deinitialize"));
}

TEST_F(EdbRunTest, RestorePutsEveryFileInPlaceAndRegistersIt) {
  ASSERT_NO_FATAL_FAILURE(BackUp());
  ASSERT_EQ(Restore(), 0u);
  EXPECT_EQ(lib_.readAt, lib_.stream.size());
  const std::map<std::string, std::string> expected = {
      {"restore/ntds.dit", lib_.files[kDit]},
      {"restore/logs/EDB00002.log", lib_.files[kLog2]},
      {"restore/logs/EDB0000A.log", lib_.files[kLogA]}};
  EXPECT_EQ(Tree(), expected);
  ASSERT_TRUE(lib_.registered);
  EXPECT_EQ(lib_.registered->checkpoint, u"C:\\restore\\chk");
  EXPECT_EQ(lib_.registered->logPath, u"C:\\restore\\logs");
  EXPECT_EQ(lib_.registered->backupLogPath, u"C:\\WINNT\\NTDS");
  EXPECT_EQ(lib_.registered->lowLog, 2u);
  EXPECT_EQ(lib_.registered->highLog, 10u);
  ASSERT_EQ(lib_.registered->map.size(), 1u);
  EXPECT_EQ(lib_.registered->map[0].first, kDit);
  EXPECT_EQ(lib_.registered->map[0].second, u"C:\\restore\\ntds.dit");
  EXPECT_EQ(lib_.completeState, 0u);
  EXPECT_EQ(lib_.listsOut, 0u);
  EXPECT_EQ(ctx_.buffer, nullptr);
}

TEST_F(EdbRunTest, RestoreReplacesAnExistingFile) {
  Put(C("restore/ntds.dit"), "old");
  ASSERT_NO_FATAL_FAILURE(BackUp());
  ASSERT_EQ(Restore(), 0u);
  EXPECT_EQ(Get(C("restore/ntds.dit")), lib_.files[kDit]);
}

TEST_F(EdbRunTest, LogNumbersOnlyFromEdbLogs) {
  struct Case {
    Entries logs;
    uint32_t low, high;
    std::optional<std::u16string> backupLogPath;
  } const cases[] = {
      {{}, 0xFFFFFFFF, 0, std::nullopt},
      {{{kLog, kCheckpoint}}, 0xFFFFFFFF, 0, std::nullopt},
      {{{kLog, kLogA}, {kLog, kCheckpoint}}, 10, 10, u"C:\\WINNT\\NTDS"},
      {{{kLog, kLogA}, {kLog, kLog2}}, 2, 10, u"C:\\WINNT\\NTDS"},
  };
  for (const Case& c : cases) {
    lib_.logNames = c.logs;
    lib_.stream.clear();
    lib_.registered.reset();
    ASSERT_NO_FATAL_FAILURE(BackUp());
    ASSERT_EQ(Restore(), 0u);
    ASSERT_TRUE(lib_.registered);
    EXPECT_EQ(lib_.registered->lowLog, c.low);
    EXPECT_EQ(lib_.registered->highLog, c.high);
    EXPECT_EQ(lib_.registered->backupLogPath, c.backupLogPath);
  }
}

TEST_F(EdbRunTest, AdministrativeShareTargetIsTheLocalDrive) {
  lib_.restoreLocations = Entries{{kDatabase, u"\\\\DC1\\c$\\restore\\ntds.dit"},
                                  {EDB_LOCATION_LOGS, u"\\\\DC1\\C$\\restore\\logs"}};
  ASSERT_NO_FATAL_FAILURE(BackUp());
  ASSERT_EQ(Restore(), 0u);
  EXPECT_EQ(Get(C("restore/ntds.dit")), lib_.files[kDit]);
  EXPECT_EQ(Get(C("restore/logs/EDB0000A.log")), lib_.files[kLogA]);
  ASSERT_TRUE(lib_.registered);
  EXPECT_EQ(lib_.registered->map[0].second, u"\\\\DC1\\c$\\restore\\ntds.dit");
  EXPECT_EQ(lib_.registered->checkpoint, std::nullopt);
}

TEST_F(EdbRunTest, RecordedLocationsServeWhenTheLibraryGivesNone) {
  lib_.backupLocations = *lib_.restoreLocations;
  lib_.restoreLocations.reset();
  ASSERT_NO_FATAL_FAILURE(BackUp());
  ASSERT_EQ(Restore(), 0u);
  EXPECT_EQ(Get(C("restore/ntds.dit")), lib_.files[kDit]);
  ASSERT_TRUE(lib_.registered);
  EXPECT_EQ(lib_.registered->logPath, u"C:\\restore\\logs");
}

TEST_F(EdbRunTest, LiveLocationsWinAndTheRecordedBlockIsPassedOver) {
  lib_.backupLocations = Entries{{kDatabase, u"C:\\elsewhere\\ntds.dit"}};
  ASSERT_NO_FATAL_FAILURE(BackUp());
  ASSERT_EQ(Restore(), 0u);
  EXPECT_EQ(Get(C("restore/ntds.dit")), lib_.files[kDit]);
  EXPECT_FALSE(std::filesystem::exists(C("elsewhere")));
}

// Refusals of the run as a whole: nothing written, nothing registered.
TEST_F(EdbRunTest, RestoreRefusals) {
  struct Case {
    const char* what;
    std::optional<Entries> locations;
    uint32_t status;
    bool prepared;
  } const cases[] = {
      {"database file without a location", Entries{{EDB_LOCATION_LOGS, u"C:\\restore\\logs"}}, 3136,
       true},
      {"log file without a log directory", Entries{{kDatabase, u"C:\\restore\\ntds.dit"}}, 16,
       true},
      {"no locations at all", std::nullopt, 3136, true},
      {"a share that is no drive",
       Entries{{kDatabase, u"\\\\DC1\\ntds\\ntds.dit"}, {EDB_LOCATION_LOGS, u"C:\\restore\\logs"}},
       3136, true},
      {"a location leading up",
       Entries{{kDatabase, u"C:\\restore\\..\\ntds.dit"}, {EDB_LOCATION_LOGS, u"C:\\r"}}, 3136,
       true},
      {"a bare server", Entries{{kDatabase, u"\\\\DC1"}, {EDB_LOCATION_LOGS, u"C:\\r"}}, 3136,
       true},
  };
  ASSERT_NO_FATAL_FAILURE(BackUp());
  for (const Case& c : cases) {
    lib_.restoreLocations = c.locations;
    lib_.calls.clear();
    lib_.registered.reset();
    EXPECT_EQ(Restore(), c.status) << c.what;
    EXPECT_EQ(Called("PrepareRestore"), c.prepared) << c.what;
    EXPECT_FALSE(lib_.registered) << c.what;
    EXPECT_NE(lib_.completeState.value_or(0), 0u) << c.what;
  }
  // Log files come after the database: a refused log left only the database's file.
  const std::map<std::string, std::string> tree = Tree();
  for (const auto& [path, bytes] : tree) EXPECT_EQ(path, "restore/ntds.dit");
}

TEST_F(EdbRunTest, WrongFirstWordRefusedBeforePrepare) {
  ASSERT_NO_FATAL_FAILURE(BackUp());
  lib_.stream[0] ^= 1;
  EXPECT_EQ(Restore(), 3136u);
  EXPECT_FALSE(Called("PrepareRestore"));
  EXPECT_FALSE(Called("CompleteRestore"));
  EXPECT_TRUE(Tree().empty());
}

TEST_F(EdbRunTest, MoreDatabasesThanTheMapRefusedBeforeAnyWrite) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1000, 3085}, {1001, 3136}, {0xFFFFFFFF, 3136}};
  for (const auto& [count, status] : cases) {
    lib_.stream.assign(EDB_BACKUP_HEADER_SIZE, 0);
    EdbEncodeBackupHeader({EDB_BACKUP_SIGNATURE, 3, count, 0, 0}, lib_.stream.data());
    lib_.calls.clear();
    ASSERT_NO_FATAL_FAILURE(Init(0, false));
    EXPECT_EQ(Restore(), status) << count;
    EXPECT_EQ(Called("PrepareRestore"), status != 3136) << count;
  }
  EXPECT_TRUE(Tree().empty());
}

TEST_F(EdbRunTest, MalformedFileRecordsRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    uint32_t status;
  };
  std::vector<uint8_t> badSignature = FileRecord(kDatabase, kDit, "x");
  badSignature[3] = 0;
  std::vector<uint8_t> unterminated = FileRecord(kDatabase, kDit, "x");
  unterminated[EDB_FILE_HEADER_SIZE + 2 * kDit.size()] = 'z';
  std::vector<uint8_t> oddName = FileRecord(kDatabase, kDit, "x");
  oddName[17] = 33;
  std::vector<uint8_t> cutData = FileRecord(kDatabase, kDit, "xyz");
  cutData.pop_back();
  const Case cases[] = {
      {"signature", badSignature, 3136},
      {"unterminated name", unterminated, 3136},
      {"odd name size", oddName, 3136},
      {"name over 8,194 bytes", FileRecord(kDatabase, std::u16string(4097, u'a'), "x"), 3136},
      {"directory part over 256",
       FileRecord(kDatabase, std::u16string(300, u'a') + u"\\n.dit", "x"), 3136},
      {"file data cut short", cutData, 3085},
  };
  for (const Case& c : cases) {
    lib_.stream = Expected(1, {}, {c.record}, 0);
    if (c.status == 3085) lib_.stream.resize(EDB_BACKUP_HEADER_SIZE + c.record.size());
    lib_.calls.clear();
    lib_.registered.reset();
    ASSERT_NO_FATAL_FAILURE(Init(0, false));
    EXPECT_EQ(Restore(), c.status) << c.what;
    EXPECT_FALSE(lib_.registered) << c.what;
    EXPECT_TRUE(Tree().empty()) << c.what;
  }
}

TEST_F(EdbRunTest, LogNamesThatAreNoPlainFileRefused) {
  for (const std::u16string name : {u"C:\\x\\..", u"C:\\x\\.", u"C:\\x\\"}) {
    lib_.stream = Expected(0, {}, {FileRecord(kLog, name, "x")}, 1);
    lib_.registered.reset();
    ASSERT_NO_FATAL_FAILURE(Init(0, false));
    EXPECT_EQ(Restore(), 3136u) << EdbTraceText(name);
    EXPECT_FALSE(lib_.registered);
  }
  EXPECT_TRUE(Tree().empty());
}

TEST_F(EdbRunTest, EveryCutOfTheRunFailsUnregistered) {
  ASSERT_NO_FATAL_FAILURE(BackUp());
  const std::vector<uint8_t> whole = lib_.stream;
  // Every length through the headers and names, then a step through the file data.
  for (size_t cut = 0; cut < whole.size(); cut += cut < 200 ? 1 : 997) {
    lib_.stream.assign(whole.begin(), whole.begin() + static_cast<long>(cut));
    lib_.registered.reset();
    lib_.completeState.reset();
    ASSERT_NO_FATAL_FAILURE(Init(0, false));
    EXPECT_NE(Restore(), 0u) << cut;
    EXPECT_FALSE(lib_.registered) << cut;
    if (lib_.completeState) {
      EXPECT_NE(*lib_.completeState, 0u) << cut;
    }
    for (const auto& [path, bytes] : Tree()) {
      EXPECT_EQ(path.find(".edbrst"), std::string::npos) << cut;
      if (path == "restore/ntds.dit") {
        EXPECT_EQ(bytes, lib_.files[kDit]) << cut;
      }
    }
  }
}

TEST_F(EdbRunTest, LibraryFailuresDuringRestore) {
  const std::pair<const char*, uint32_t> cases[] = {{"PrepareRestore", 3133},
                                                    {"GetRestoreLocations", 3133},
                                                    {"WriteFileData", 3132},
                                                    {"RegisterRestore", 3134}};
  ASSERT_NO_FATAL_FAILURE(BackUp());
  for (const auto& [call, status] : cases) {
    lib_.failures = {{call, status}};
    lib_.completeState.reset();
    EXPECT_EQ(Restore(), status) << call;
    EXPECT_FALSE(lib_.registered) << call;
    if (std::string(call) != "PrepareRestore") {
      EXPECT_EQ(lib_.completeState, status) << call;
    }
  }
}

TEST_F(EdbRunTest, TargetThatCannotBeMadeFailsWithItsStatus) {
  Put(C("restore"), "a file where the folder would be");
  ASSERT_NO_FATAL_FAILURE(BackUp());
  const uint32_t status = Restore();
  EXPECT_NE(status, 0u);
  EXPECT_NE(status, 16u);
  EXPECT_FALSE(lib_.registered);
  EXPECT_EQ(Get(C("restore")), "a file where the folder would be");
}

TEST_F(EdbRunTest, FailedWriteLeavesThePreviousFileAndNoTemporary) {
  const std::pair<const char*, DWORD> faults[] = {{"WriteFile", ERROR_DISK_FULL},
                                                  {"FlushFileBuffers", ERROR_DISK_FULL},
                                                  {"MoveFileExW", ERROR_ACCESS_DENIED},
                                                  {"WriteFile", W32SIM_FAIL_WITHOUT_ERROR}};
  Put(C("restore/ntds.dit"), "previous");
  ASSERT_NO_FATAL_FAILURE(BackUp());
  for (const auto& [call, error] : faults) {
    W32SimFailCalls(call, 1, error);
    lib_.registered.reset();
    EXPECT_NE(Restore(), 0u) << call;
    W32SimFailCalls(call, 0, 0);
    EXPECT_FALSE(lib_.registered) << call;
    const std::map<std::string, std::string> expected = {{"restore/ntds.dit", "previous"}};
    EXPECT_EQ(Tree(), expected) << call;
  }
}

TEST_F(EdbRunTest, TargetHeldOpenFailsBeforeItsBytesAreTaken) {
  Put(C("restore/ntds.dit"), "live");
  ASSERT_NO_FATAL_FAILURE(BackUp());
  HANDLE held = CreateFileW(u"C:\\restore\\ntds.dit", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_NE(Restore(), 0u);
  EXPECT_TRUE(CloseHandle(held));
  EXPECT_FALSE(lib_.registered);
  EXPECT_EQ(Get(C("restore/ntds.dit")), "live");
  EXPECT_EQ(lib_.readAt, EDB_BACKUP_HEADER_SIZE + EDB_FILE_HEADER_SIZE + EdbNameBytes(kDit).size());
}

}  // namespace
}  // namespace edb_test

namespace edb_test {
namespace {

class EdbErrorTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "edberrXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    world_ = pattern;
    std::filesystem::create_directories(world_ / "c" / "Windows" / "System32");
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::ofstream(world_ / "modules")
        << "[C:\\Windows\\System32\\edbbcli.dll]\nmessage.0xC800020E=The database is in use.\n";
    std::ofstream(world_ / "messages") << "[system]\n0xC8000001=System knows this one.\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), 0u);
  }
  void TearDown() override {
    W32SimCloseWorld();
    std::error_code ignored;
    std::filesystem::remove_all(world_, ignored);
  }
  std::filesystem::path world_;
};

TEST_F(EdbErrorTextTest, ModuleThenSystemThenUnknown) {
  struct Case {
    uint32_t code;
    const char* module;
    const char* text;
  } const cases[] = {
      {0xC800020E, "edbbcli.dll", "The database is in use."},
      {0xC8000001, "edbbcli.dll", "System knows this one."},
      {0xC8000001, "missing.dll", "System knows this one."},
      {0xC800020E, "missing.dll", "Edb: Unknown Database error"},
      {0xC8000002, "edbbcli.dll", "Edb: Unknown Database error"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EdbErrorText(static_cast<int32_t>(c.code), EDB_ERROR_KIND_SYSTEM, c.module), c.text)
        << std::hex << c.code << " " << c.module;
}

TEST_F(EdbErrorTextTest, MapResultPassesTheStatusForAnyFailure) {
  EDB_PARAMETERS parameters{};
  std::strcpy(parameters.messageModule, "edbbcli.dll");
  EDB_CONTEXT ctx{};
  ctx.parameters = &parameters;
  EXPECT_EQ(EdbMapResult(0, 3133, &ctx), 0u);
  EXPECT_EQ(EdbMapResult(5, 3133, &ctx), 3133u);
  EXPECT_EQ(EdbMapResult(static_cast<int32_t>(0xC800020E), 3134, &ctx), 3134u);
  EXPECT_EQ(EdbMapResult(-1, 3131, nullptr), 3131u);
}

}  // namespace
}  // namespace edb_test
