// The storage-group restore on a world whose storage engine holds one storage group with a
// mailbox store: streams made from real backups through the backup client, restored through
// the data stream (full and finalized) or the restore work itself (an incremental set after a
// set left unrecovered), redirected into a configured folder without the client, and refused
// or aborted on every fault: names leading out, another service pack, a database in use, a
// write failing mid-file.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ex2_world.h"
#include "ex2xfer.h"
#include "excmta.h"
#include "excstream.h"
#include "ods/protocol.h"
#include "odsxtask_int.h"
#include "sup/bytes.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "w32sim/ese.h"
#include "w32sim/service.h"
#include "w32sim/world.h"

namespace {

using ex2_world::Ex2Test;
using ex2_world::ReadHost;
using ex2_world::WriteHost;
namespace fs = std::filesystem;

constexpr char16_t kGroup[] = u"First Storage Group";
constexpr char16_t kStore[] = u"Mailbox Store";
constexpr char16_t kData[] = u"C:\\Program Files\\Exchsrvr\\mdbdata\\";
constexpr char kGroupName[] = "First Storage Group";
constexpr char16_t kServer[] = u"EXCH1";
constexpr char16_t kAnnotation[] = u"Microsoft Information Store";
constexpr uint32_t kEndOfStream = 18;

class MemorySource : public ExcSource {
 public:
  explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
  EXC_RESULT Read(uint8_t* to, uint32_t size) override {
    if (size > bytes_.size() - at_) return ExcStatus(kEndOfStream);
    if (size > 0) std::memcpy(to, bytes_.data() + at_, size);
    at_ += size;
    return {};
  }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

void Append(std::string& stream, const uint8_t* bytes, size_t size) {
  stream.append(reinterpret_cast<const char*>(bytes), size);
}

std::string Utf8(const std::u16string& text) {
  return ex2::Utf8(text);
}

class Ex2RestoreTest : public Ex2Test {
 protected:
  // One storage group of one mailbox store, its logs in a folder of their own.
  ex2_world::WORLD_OPTIONS Options() const override {
    ex2_world::WORLD_OPTIONS options;
    ex2_world::WORLD_GROUP group;
    group.name = kGroup;
    group.logPath = u"C:\\Program Files\\Exchsrvr\\logs";
    GUID guid{0x10203040, 0x5060, 0x7080, {1, 3, 5, 7, 9, 11, 13, 15}};
    group.databases = {
        {kStore,
         guid,
         {kData + std::u16string(u"priv1.edb"), kData + std::u16string(u"priv1.stm")}}};
    options.groups = {group};
    return options;
  }

  void SetUp() override {
    Ex2Test::SetUp();
    if (HasFatalFailure()) return;
    Change(0, "first contents of the mailbox store");
    Change(1, "streaming file");
    // The restore's temporary root beneath C:.
    fs::create_directories(C("temp/ex2"));
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, C("temp/ex2").c_str()), SVC_OK);
  }

  void Change(uint32_t file, const std::string& bytes, uint64_t offset = 0) {
    Ex2Test::Change(kGroup, kStore, file, offset, bytes);
  }
  void Mount(bool mounted) { ASSERT_EQ(W32SimEseMount(kGroup, kStore, mounted), 0u); }
  bool Mounted() {
    W32SIM_ESE_STATE state{};
    EXPECT_EQ(W32SimEseState(kGroup, kStore, &state), 0u);
    return state.mounted != FALSE;
  }
  std::string Edb() { return ReadHost(C("Program Files/Exchsrvr/mdbdata/priv1.edb")); }

  // Where a full backup stream's log header starts: past its count and backup headers and the
  // store's two files.
  static void LogHeaderAt(const std::string& stream, size_t* at) {
    *at = 32 + EXC_BACKUP_HEADER_BYTES;
    for (int file = 0; file < 2; ++file) {
      EXC_FILE_HEADER header;
      ASSERT_EQ(ExcDecodeFileHeader(reinterpret_cast<const uint8_t*>(stream.data()) + *at, 19,
                                    false, &header),
                0u);
      *at += 19 + header.nameBytes + header.size;
    }
  }

  // A backup through the backup client in the agent's stream form: the count header, the
  // backup header, its files (full sets), the log header and its logs.
  std::string BackupStream(DWORD type) {
    DWORD count = 0;
    ESE_INSTANCE_INFO* instances = nullptr;
    HCCX context = nullptr;
    EXPECT_EQ(HrESEBackupPrepare(kServer, kAnnotation, &count, &instances, &context), 0);
    const ESE_INSTANCE_INFO* group = nullptr;
    for (DWORD at = 0; at < count; ++at) {
      if (std::u16string(instances[at].name) == kGroup) group = &instances[at];
    }
    EXPECT_NE(group, nullptr);
    std::string stream;
    if (group == nullptr) return stream;
    EXPECT_EQ(HrESEBackupSetup(context, group->id, type), 0);
    EXC_COUNT_HEADER counted;
    counted.build = 6249;
    counted.count = group->databaseCount;
    uint8_t bytes[EXC_COUNT_HEADER_BYTES];
    EXPECT_EQ(ExcEncodeCountHeader(counted, bytes), 0u);
    Append(stream, bytes, sizeof bytes);
    for (DWORD at = 0; at < group->databaseCount; ++at) {
      const ESE_DATABASE_INFO& database = group->databases[at];
      EXC_BACKUP_HEADER header;
      header.databaseCount = group->databaseCount;
      header.kind = type == ESE_BACKUP_FULL ? EXC_KIND_FULL : EXC_KIND_LOGS;
      header.files = ex2::MultiString(database.streams);
      header.displayName = database.displayName;
      header.storageGroup = group->name;
      header.guidText = ExcGuidText(reinterpret_cast<const uint8_t*>(&database.guid));
      std::vector<uint8_t> record(EXC_BACKUP_HEADER_BYTES);
      EXPECT_EQ(ExcEncodeBackupHeader(header, EXC_FORMAT_CURRENT, record.data()), 0u);
      Append(stream, record.data(), record.size());
      if (type == ESE_BACKUP_FULL) {
        for (const std::u16string& file : header.files) AppendFile(stream, context, file);
      }
    }
    WCHAR* list = nullptr;
    EXPECT_EQ(HrESEBackupGetLogAndPatchFiles(context, &list), 0);
    const std::vector<std::u16string> logs = ex2::MultiString(list);
    ESEBackupFree(list);
    uint8_t logHeader[EXC_LOG_HEADER_BYTES];
    ExcEncodeLogHeader(EXC_SIG_LOGS, static_cast<uint32_t>(logs.size()), logHeader);
    Append(stream, logHeader, sizeof logHeader);
    std::vector<uint8_t> area(logs.size() * EXC_LOG_NAME_BYTES);
    uint32_t fitted = 0;
    EXPECT_EQ(ExcPutNames(logs, area.data(), static_cast<uint32_t>(area.size()), &fitted), 0u);
    Append(stream, area.data(), area.size());
    for (const std::u16string& log : logs) AppendFile(stream, context, log);
    EXPECT_EQ(HrESEBackupTruncateLogs(context), 0);
    EXPECT_EQ(HrESEBackupInstanceEnd(context, ESE_BACKUP_INSTANCE_END_SUCCESS), 0);
    EXPECT_EQ(HrESEBackupEnd(context), 0);
    ESEBackupFreeInstanceInfo(count, instances);
    return stream;
  }

  static void AppendFile(std::string& stream, HCCX context, const std::u16string& path) {
    HANDLE file = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(HrESEBackupOpenFile(context, path.c_str(), 0x80000, 1, &file, &size), 0);
    const std::string name = Utf8(path);
    EXC_FILE_HEADER header;
    header.size = size;
    header.nameBytes = static_cast<uint32_t>(name.size() + 1);
    uint8_t bytes[EXC_FILE_HEADER_BYTES];
    ExcEncodeFileHeader(header, bytes);
    Append(stream, bytes, sizeof bytes);
    stream.append(name.c_str(), name.size() + 1);
    std::string data(size, '\0');
    DWORD read = 0;
    if (size > 0) {
      EXPECT_EQ(HrESEBackupReadFile(context, file, data.data(), static_cast<DWORD>(size), &read),
                0);
    }
    EXPECT_EQ(read, size);
    stream += data;
    EXPECT_EQ(HrESEBackupCloseFile(context, file), 0);
  }

  // The object's attribute record as a backup through the data stream puts it first.
  std::vector<obj_fixture::Buffer> Attributes() {
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
    EXPECT_EQ(
        Open(connection_, object, ODS_OPEN_BACKUP, ObjectPath(ex2::kClassStorageGroup, kGroupName)),
        SVC_OK);
    uint32_t end = 0;
    std::vector<obj_fixture::Buffer> attributes;
    for (const obj_fixture::Buffer& buffer : ReadAll(connection_, object, &end)) {
      if (buffer.header.logStrId == 0) attributes.push_back(buffer);
    }
    (void)Close(connection_, object);
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    EXPECT_FALSE(attributes.empty());
    return attributes;
  }

  // The stream restored through the data stream in pieces after the attribute record, closed
  // complete: the first failure.
  // `mode` the job's mode word of the object's own task.
  uint32_t Restore(const std::string& stream, size_t piece = 60000, uint32_t mode = 0) {
    const std::vector<obj_fixture::Buffer> attributes = Attributes();
    SVC_HANDLE object = 0;
    EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
    SetJobMode(object, mode);
    uint32_t written = Open(connection_, object, ODS_OPEN_RESTORE,
                            ObjectPath(ex2::kClassStorageGroup, kGroupName));
    for (const obj_fixture::Buffer& buffer : attributes) {
      if (written == SVC_OK) written = Write(connection_, object, buffer.header, buffer.data);
    }
    for (size_t at = 0; written == SVC_OK && at < stream.size(); at += piece) {
      const std::string data = stream.substr(at, piece);
      written = Write(connection_, object, Header(1, at, data), data);
    }
    const uint32_t closed = Close(connection_, object, 0x400);
    EXPECT_EQ(Release(connection_, object), SVC_OK);
    return written != SVC_OK && written != ODS_STATUS_END_OF_OBJECT ? written : closed;
  }

  ex2::RESTORE_JOB Job(bool finalize) const {
    ex2::RESTORE_JOB job;
    job.server = kServer;
    job.storageGroup = kGroup;
    job.finalize = finalize;
    job.installedKnown = true;
    job.installedBuild = 6249;
    return job;
  }
  EXC_RESULT Work(const std::string& stream, const ex2::RESTORE_JOB& job, bool* inUse = nullptr) {
    MemorySource source(stream);
    bool used = false;
    const EXC_RESULT result = ex2::RestoreWork(source, job, &used);
    if (inUse != nullptr) *inUse = used;
    return result;
  }
  fs::path LogFolder() const { return C("temp/ex2/First Storage Group"); }
};

TEST_F(Ex2RestoreTest, AFullSetRestoresTheDatabasesAttachedAndRemovesOldLogsFirst) {
  const std::string stream = BackupStream(ESE_BACKUP_FULL);
  const std::string atBackup = Edb();
  Change(0, "a later change of the store that the restore takes back");
  Mount(false);
  WriteHost(C("Program Files/Exchsrvr/mdbdata/stale.log"), "an old log");
  WriteHost(C("Program Files/Exchsrvr/mdbdata/keep.txt"), "not a log");
  EXPECT_EQ(Restore(stream), SVC_OK);
  EXPECT_EQ(Edb(), atBackup);
  EXPECT_TRUE(Mounted());
  EXPECT_FALSE(fs::exists(C("Program Files/Exchsrvr/mdbdata/stale.log")));
  EXPECT_EQ(ReadHost(C("Program Files/Exchsrvr/mdbdata/keep.txt")), "not a log");
  EXPECT_EQ(W32SimEseContextCount(), 0u);
  // The logs were written by the agent into the restore log folder, no temporary left.
  bool logs = false;
  for (const auto& entry : fs::directory_iterator(LogFolder())) {
    EXPECT_NE(entry.path().extension(), ".exrst") << entry.path();
    if (entry.path().extension() == ".log") logs = true;
  }
  EXPECT_TRUE(logs);
}

TEST_F(Ex2RestoreTest, TheJobsLeaveNotRecoveredSavesTheEnvironmentWithoutCompleting) {
  const std::string stream = BackupStream(ESE_BACKUP_FULL);
  const std::string atBackup = Edb();
  Change(0, "a later change");
  Mount(false);
  const uint64_t completions = W32SimCallCount("HrESERestoreComplete");
  EXPECT_EQ(Restore(stream, 60000, 0x1000000), SVC_OK);
  EXPECT_EQ(W32SimCallCount("HrESERestoreComplete"), completions);
  EXPECT_FALSE(Mounted());
  EXPECT_TRUE(fs::exists(LogFolder() / "restore.env"));
  EXPECT_EQ(Lines("EX2: Finalize is NOT set").size(), 1u);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
  // Without the option the same set completes and attaches.
  EXPECT_EQ(Restore(stream), SVC_OK);
  EXPECT_EQ(W32SimCallCount("HrESERestoreComplete"), completions + 1);
  EXPECT_TRUE(Mounted());
  EXPECT_EQ(Edb(), atBackup);
}

TEST_F(Ex2RestoreTest, AnIncrementalSetReopensTheEnvironmentAndWritesNoDatabase) {
  const std::string full = BackupStream(ESE_BACKUP_FULL);
  Change(0, "changed after the full set, kept by the incremental one", 100);
  const std::string atIncremental = Edb();
  const std::string incremental = BackupStream(ESE_BACKUP_LOGS);
  Change(0, "changed after both sets");
  Mount(false);
  // The full set left unrecovered: the environment is saved, nothing is completed.
  const uint64_t completions = W32SimCallCount("HrESERestoreComplete");
  ASSERT_TRUE(Work(full, Job(false)).Ok());
  EXPECT_EQ(W32SimCallCount("HrESERestoreComplete"), completions);
  EXPECT_FALSE(Mounted());
  EXPECT_TRUE(fs::exists(LogFolder() / "restore.env"));
  EXPECT_EQ(W32SimEseContextCount(), 0u);
  // The incremental set: reopened, no database file opened, completed and attached.
  const uint64_t opens = W32SimCallCount("HrESERestoreOpen");
  const uint64_t reopens = W32SimCallCount("HrESERestoreReopen");
  const uint64_t adds = W32SimCallCount("HrESERestoreAddDatabase");
  const EXC_RESULT result = Work(incremental, Job(true));
  ASSERT_TRUE(result.Ok()) << result.kind << " " << std::hex << result.code;
  EXPECT_EQ(W32SimCallCount("HrESERestoreOpen"), opens);
  EXPECT_EQ(W32SimCallCount("HrESERestoreReopen"), reopens + 1);
  EXPECT_EQ(W32SimCallCount("HrESERestoreAddDatabase"), adds);
  EXPECT_EQ(Edb(), atIncremental);
  EXPECT_TRUE(Mounted());
}

TEST_F(Ex2RestoreTest, ARedirectedRestoreWritesTheFilesIntoItsFolderWithoutTheClient) {
  const std::string stream = BackupStream(ESE_BACKUP_FULL);
  const std::string atBackup = Edb();
  SetServiceRunning(u"MSExchangeIS", false);
  // A folder on this machine's drive, and one named through its administrative share.
  struct Case {
    const char* configured;
    const char* host;
  };
  const Case cases[] = {
      {"C:\\redirect\\sg", "redirect/sg"},
      {"\\\\EXSRV\\C$\\redirect\\share", "redirect/share"},
  };
  const char* calls[] = {"HrESERestoreOpen",     "HrESERestoreReopen",   "HrESERestoreAddDatabase",
                         "HrESERestoreOpenFile", "HrESERestoreComplete", "HrESERestoreClose"};
  for (const Case& c : cases) {
    ex2::SG_SETTINGS settings;
    settings.name = kGroupName;
    settings.redirect = 1;
    settings.redirectDir = c.configured;
    std::vector<uint8_t> page(ex2::kPageStorageGroupBytes);
    ex2::EncodeSettings(settings, page.data());
    ASSERT_EQ(Configure(ex2::kConfigSet, ex2::kPageStorageGroup, &page, kGroupName), SVC_OK);
    std::vector<uint64_t> before;
    for (const char* call : calls) before.push_back(W32SimCallCount(call));
    EXPECT_EQ(Restore(stream, 4096), SVC_OK) << c.configured;
    for (size_t at = 0; at < before.size(); ++at)
      EXPECT_EQ(W32SimCallCount(calls[at]), before[at]) << calls[at];
    const std::string folder = c.host;
    EXPECT_EQ(ReadHost(C(folder + "/priv1.edb")), atBackup) << c.configured;
    EXPECT_TRUE(fs::exists(C(folder + "/priv1.stm"))) << c.configured;
    bool logs = false;
    for (const auto& entry : fs::directory_iterator(C(folder))) {
      if (entry.path().extension() == ".log") logs = true;
    }
    EXPECT_TRUE(logs) << c.configured;
  }
}

// A redirect folder on another host's share, or in any other UNC form, is refused before
// anything is written.
TEST_F(Ex2RestoreTest, ARedirectOutsideThisMachinesDrivesIsRefused) {
  const std::string stream = BackupStream(ESE_BACKUP_FULL);
  SetServiceRunning(u"MSExchangeIS", false);
  for (const char* configured :
       {"\\\\EXSRV\\share\\sg", "\\\\EXSRV", "\\\\?\\C:\\redirect", "redirect\\sg"}) {
    ex2::SG_SETTINGS settings;
    settings.name = kGroupName;
    settings.redirect = 1;
    settings.redirectDir = configured;
    std::vector<uint8_t> page(ex2::kPageStorageGroupBytes);
    ex2::EncodeSettings(settings, page.data());
    ASSERT_EQ(Configure(ex2::kConfigSet, ex2::kPageStorageGroup, &page, kGroupName), SVC_OK);
    EXPECT_NE(Restore(stream, 4096), SVC_OK) << configured;
    EXPECT_FALSE(fs::exists(C("redirect"))) << configured;
  }
}

TEST_F(Ex2RestoreTest, FaultsEndTheRestoreAndAbortTheEnvironment) {
  const std::string stream = BackupStream(ESE_BACKUP_FULL);
  Mount(false);
  struct Case {
    const char* what;
    uint32_t build;  // installed
    const char* failCall;
    DWORD failError;
    uint32_t kind, code;
  };
  const Case cases[] = {
      {"another service pack", 4417, nullptr, 0, EXC_KIND_STATUS, EXC_STATUS_SERVICE_PACK},
      {"the environment not saved", 6249, "HrESERestoreSaveEnvironment", 0xC7FF07DB,
       EXC_KIND_CLIENT, 0xC7FF07DB},
      // An answer of the client's file open other than its two fails the file with it.
      {"a file open refused", 6249, "HrESERestoreOpenFile", 0xC7FF0BCE, EXC_KIND_CLIENT,
       0xC7FF0BCE},
      // The first write is the client's, of the first database file.
      {"a database write failing", 6249, "WriteFile", ERROR_DISK_FULL, EXC_KIND_CLIENT,
       0x80070000u | ERROR_DISK_FULL},
  };
  for (const Case& c : cases) {
    ex2::RESTORE_JOB job = Job(true);
    job.installedBuild = c.build;
    if (c.failCall != nullptr) W32SimFailCalls(c.failCall, 1, c.failError);
    const uint64_t opens = W32SimCallCount("HrESERestoreOpen");
    const EXC_RESULT result = Work(stream, job);
    if (c.failCall != nullptr) W32SimFailCalls(c.failCall, 0, 0);
    EXPECT_EQ(result.kind, c.kind) << c.what;
    EXPECT_EQ(result.code, c.code) << c.what;
    EXPECT_EQ(W32SimEseContextCount(), 0u) << c.what;
    EXPECT_FALSE(Mounted()) << c.what;
    if (c.build != 6249) {
      EXPECT_EQ(W32SimCallCount("HrESERestoreOpen"), opens) << c.what;
    }
  }
  // A mounted database: in use, 3213 through the data stream.
  Mount(true);
  EXPECT_EQ(Restore(stream), uint32_t{ex2::kStatusInUse});
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

TEST_F(Ex2RestoreTest, AWriteFailingMidFileLeavesThePreviousLog) {
  Change(0, std::string(700000, 'x'));
  const std::string stream = BackupStream(ESE_BACKUP_FULL);
  Mount(false);
  // The logs as a restore left unrecovered writes them, then older ones in their places.
  EXC_RESULT result = Work(stream, Job(false));
  ASSERT_TRUE(result.Ok());
  std::map<fs::path, std::string> logs;
  for (const auto& entry : fs::directory_iterator(LogFolder())) {
    if (entry.path().extension() == ".log") logs[entry.path()] = ReadHost(entry.path());
  }
  ASSERT_FALSE(logs.empty());
  // The first writes failing in turn (the client's of the databases, the agent's own of the
  // logs, the trace's): each log whole old or whole new, no temporary left, the environment
  // closed; among them a write of the agent's own.
  bool ownWriteFailed = false;
  bool passed = false;
  for (uint64_t passing = 0; !passed && passing < 80; ++passing) {
    for (const auto& [log, bytes] : logs) WriteHost(log, "previous");
    W32SimFailCallAfter("WriteFile", passing, ERROR_DISK_FULL);
    result = Work(stream, Job(false));
    // The failing call may also be one whose failure is nobody's to report (a trace line's).
    passed = result.Ok() && W32SimCountdownArmed() != FALSE;
    W32SimFailCallAfter("WriteFile", 0, 0);
    if (!result.Ok() && result.kind == EXC_KIND_STATUS && result.code == ERROR_DISK_FULL)
      ownWriteFailed = true;
    for (const auto& [log, bytes] : logs) {
      const std::string now = ReadHost(log);
      EXPECT_TRUE(now == "previous" || now == bytes) << passing << " " << log;
      if (result.Ok()) {
        EXPECT_EQ(now, bytes) << passing << " " << log;
      }
      EXPECT_FALSE(fs::exists(log.string() + ".exrst")) << passing << " " << log;
    }
    EXPECT_EQ(W32SimEseContextCount(), 0u) << passing;
  }
  EXPECT_TRUE(ownWriteFailed);
}

TEST_F(Ex2RestoreTest, NamesThatLeadOutOfTheRestoresFolderAreRefused) {
  const std::string good = BackupStream(ESE_BACKUP_FULL);
  Mount(false);
  struct Case {
    const char* what;
    std::u16string log;
  };
  const Case cases[] = {
      {"a log named as a folder", u"C:\\Program Files\\Exchsrvr\\logs\\"},
      {"a log named ..", u"C:\\Program Files\\Exchsrvr\\logs\\.."},
      {"a log with a stream colon", u"C:\\Program Files\\Exchsrvr\\logs\\E00.log:x"},
  };
  // The stream up to its log header, then one log of that name.
  size_t at = 0;
  ASSERT_NO_FATAL_FAILURE(LogHeaderAt(good, &at));
  ASSERT_LT(at, good.size());
  for (const Case& c : cases) {
    std::string stream = good.substr(0, at);
    uint8_t logHeader[EXC_LOG_HEADER_BYTES];
    ExcEncodeLogHeader(EXC_SIG_LOGS, 1, logHeader);
    Append(stream, logHeader, sizeof logHeader);
    std::vector<uint8_t> area(EXC_LOG_NAME_BYTES);
    uint32_t fitted = 0;
    ASSERT_EQ(ExcPutNames({c.log}, area.data(), EXC_LOG_NAME_BYTES, &fitted), 0u);
    Append(stream, area.data(), area.size());
    const EXC_RESULT result = Work(stream, Job(true));
    EXPECT_EQ(result.code, uint32_t{EXC_STATUS_BAD_STREAM}) << c.what;
    EXPECT_EQ(W32SimEseContextCount(), 0u) << c.what;
    EXPECT_FALSE(Mounted()) << c.what;
  }
}

}  // namespace

namespace {

TEST_F(Ex2RestoreTest, TheRestoreOpenTakesTheDataFormatAndRefusesAnUnknownOne) {
  struct Case {
    const char* what;
    bool tagged;
    uint32_t format;
    uint32_t status;
  };
  const Case cases[] = {
      {"no attribute 48", false, 0, SVC_OK},
      {"format 0", true, 0, SVC_OK},
      {"format 1", true, 1, SVC_OK},
      {"format 2", true, 2, ex2::kStatusServicePack},
      {"format 0xFFFFFFFF", true, 0xFFFFFFFF, ex2::kStatusServicePack},
  };
  for (const Case& c : cases) {
    uint32_t status = 1;
    ex2::TRANSFER transfer;
    transfer.dataFormat = 77;
    WithOpenObject(ex2::kClassStorageGroup, kGroupName, false, 0, [&](_tagODSOBJECT* object) {
      if (c.tagged) {
        ASSERT_EQ(SvcPutTagDword(&object->attributes, 48, c.format), SVC_OK);
      }
      status = ex2::OpenForRestore(object, &transfer);
      EXPECT_EQ(object->value20, 255u) << c.what;
    });
    EXPECT_EQ(status, c.status) << c.what;
    if (c.status == SVC_OK) {
      EXPECT_EQ(transfer.dataFormat, c.format) << c.what;
      // An object without a task has no job options: the restore finalizes.
      EXPECT_EQ(transfer.finalize, 1u) << c.what;
    }
  }
  EXPECT_EQ(Lines("EX2: Error: the data format version is not supported [2]", 1952).size(), 1u);
}

TEST_F(Ex2RestoreTest, ADirectoryEntryOutsideTheRestoresFolderIsRefused) {
  const std::string good = BackupStream(ESE_BACKUP_FULL);
  Mount(false);
  // The stream up to its log header, then one log that is a directory entry.
  size_t at = 0;
  ASSERT_NO_FATAL_FAILURE(LogHeaderAt(good, &at));
  struct Case {
    const char* what;
    std::string folder;
    uint32_t code;
  };
  const Case cases[] = {
      {"the system folder", "C:\\WINDOWS\\E00.log", EXC_STATUS_BAD_STREAM},
      {"beneath the restore log folder", "C:\\temp\\ex2\\First Storage Group\\E00.log", 0},
  };
  for (const Case& c : cases) {
    std::string stream = good.substr(0, at);
    uint8_t logHeader[EXC_LOG_HEADER_BYTES];
    ExcEncodeLogHeader(EXC_SIG_LOGS, 1, logHeader);
    Append(stream, logHeader, sizeof logHeader);
    std::vector<uint8_t> area(EXC_LOG_NAME_BYTES);
    uint32_t fitted = 0;
    ASSERT_EQ(ExcPutNames({u"C:\\x\\E00.log"}, area.data(), EXC_LOG_NAME_BYTES, &fitted), 0u);
    Append(stream, area.data(), area.size());
    EXC_FILE_HEADER header;
    header.directory = 1;
    header.size = 5;  // a directory carries no data whatever its size says
    header.nameBytes = static_cast<uint32_t>(c.folder.size() + 1);
    uint8_t bytes[EXC_FILE_HEADER_BYTES];
    ExcEncodeFileHeader(header, bytes);
    Append(stream, bytes, sizeof bytes);
    stream.append(c.folder.c_str(), c.folder.size() + 1);
    const EXC_RESULT result = Work(stream, Job(false));
    EXPECT_EQ(result.code, c.code) << c.what;
    EXPECT_FALSE(fs::exists(C("WINDOWS/E00.log"))) << c.what;
    EXPECT_EQ(W32SimEseContextCount(), 0u) << c.what;
  }
  EXPECT_TRUE(fs::is_directory(LogFolder() / "E00.log"));
}

}  // namespace
