// A database's backup and restore through the virtual device, in the data stream's process on
// a world whose engine holds the databases: the methods and their tags, the fallback of a log
// backup the model refuses, the restore forms (recovered or left restoring, a pipe's LOAD, a
// log into a database that is missing), bad chunks, objects without data, the engine or the
// task failing part-way, and a restore's close waiting for a held engine on the kernel clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fault_points.h"
#include "sql_fixture.h"
#include "sup/semaphore.h"
#include "thread_int.h"
#include "utlwait.h"
#include "w32sim/world.h"

namespace {

using sql_fixture::Backed;
using sql_fixture::SqlTest;
using sql_fixture::Tag;

constexpr uint32_t kPages = 24;

class SqlDataTest : public SqlTest {
 protected:
  void Prepare() override {
    ASSERT_EQ(W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194",
                                   sql_fixture::kFolder, 0),
              ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Sales", W32SIM_SQL_FULL, kPages), ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Logs", W32SIM_SQL_SIMPLE, 3), ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "a\"b]c'd", W32SIM_SQL_FULL, 2), ERROR_SUCCESS);
  }
  void SetUp() override {
    SqlTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartAgent(), SVC_OK);
    StartJob();
  }

  // A database's facts; the test fails without them.
  static W32SimSqlDatabaseFacts Facts(const char* database) {
    W32SimSqlDatabaseFacts facts{};
    EXPECT_EQ(W32SimSqlDatabase("MSSQLSERVER", database, &facts), ERROR_SUCCESS) << database;
    return facts;
  }

  // The bytes of a file on the world's C: volume, by its Windows path.
  static std::string FileOf(const std::string& windowsPath) {
    std::string relative = windowsPath.substr(3);
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    std::ifstream in(fresh_world::Environment::Folder() / "c" / relative, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  static std::string DataOf(const char* database) { return FileOf(Facts(database).data); }

  static void Change(const char* database, uint32_t page, const std::string& text) {
    ASSERT_EQ(W32SimSqlChangePage("MSSQLSERVER", database, page, 100, text.data(),
                                  static_cast<uint32_t>(text.size())),
              ERROR_SUCCESS);
  }

  // The chunks of a backup's data: each length, after checking its header.
  static std::vector<uint32_t> Chunks(const std::string& data) {
    std::vector<uint32_t> lengths;
    size_t at = 0;
    while (at + SQL_CHUNK_HEADER_BYTES <= data.size()) {
      const auto* header = reinterpret_cast<const uint8_t*>(data.data()) + at;
      EXPECT_EQ(bytes::GetU32(header), SQL_CHUNK_MAGIC) << at;
      const uint32_t length = bytes::GetU32(header + 4);
      EXPECT_GE(length, 1u);
      EXPECT_LE(length, SQL_CHUNK_MAX);
      lengths.push_back(length);
      at += SQL_CHUNK_HEADER_BYTES + length;
    }
    EXPECT_EQ(at, data.size()) << "the data is whole chunks";
    return lengths;
  }

  // The buffers of a backup with stream 1's data replaced.
  static std::vector<obj_fixture::Buffer> WithData(const Backed& backed, const std::string& data) {
    std::vector<obj_fixture::Buffer> buffers;
    for (const obj_fixture::Buffer& buffer : backed.buffers) {
      if (buffer.header.logStrId == 0) buffers.push_back(buffer);
    }
    for (size_t at = 0; at < data.size(); at += 60000) {
      const std::string piece = data.substr(at, 60000);
      buffers.push_back({SVC_OK, Header(1, at, piece), piece});
    }
    return buffers;
  }

  // The buffers of a backup with the tag's value set: replaced where the record holds it, else
  // added at its end.
  static std::vector<obj_fixture::Buffer> WithTag(const Backed& backed, uint32_t tag,
                                                  uint32_t value) {
    std::vector<obj_fixture::Buffer> buffers = backed.buffers;
    for (obj_fixture::Buffer& buffer : buffers) {
      if (buffer.header.logStrId != 0) continue;
      auto* record = reinterpret_cast<uint8_t*>(buffer.data.data());
      size_t at = 0;
      while (at + ATTRIBUTE_HEADER_BYTES <= buffer.data.size()) {
        const uint32_t length = bytes::GetU32(record + at + 4);
        if (bytes::GetU32(record + at) == tag && length == 4) {
          bytes::PutU32(record + at + ATTRIBUTE_HEADER_BYTES, value);
          return buffers;
        }
        at += ATTRIBUTE_HEADER_BYTES + ((length + 3) & ~uint32_t{3});
      }
      uint8_t attribute[12] = {};
      bytes::PutU32(attribute, tag);
      bytes::PutU32(attribute + 4, 4);
      bytes::PutU32(attribute + 8, value);
      buffer.data.append(reinterpret_cast<const char*>(attribute), sizeof attribute);
      buffer.header = Header(0, 0, buffer.data);
      break;
    }
    return buffers;
  }
};

TEST_F(SqlDataTest, AFullBackupRestoresTheDatabaseByteForByte) {
  const std::string before = DataOf("Sales");
  const Backed backed = Backup(DatabasePath("LocalServer", "Sales"));
  ASSERT_EQ(backed.open, SVC_OK);
  EXPECT_EQ(backed.end, 3085u);
  EXPECT_EQ(backed.close, SVC_OK);
  EXPECT_EQ(Tag(backed, sql_fixture::kTagFamily), 0u);
  EXPECT_EQ(Tag(backed, sql_fixture::kTagFormat), 4u);
  EXPECT_EQ(Tag(backed, sql_fixture::kTagVersion), 15000u);
  EXPECT_EQ(Tag(backed, sql_fixture::kTagLevel), 272u);
  const std::vector<uint32_t> chunks = Chunks(backed.data);
  ASSERT_FALSE(chunks.empty());
  uint64_t total = 0;
  for (uint32_t length : chunks) total += length;
  EXPECT_GE(total, uint64_t{kPages} * W32SIM_SQL_PAGE_SIZE);

  Change("Sales", 3, "changed after the backup");
  ASSERT_FALSE(DataOf("Sales") == before);
  EXPECT_EQ(Restore(DatabasePath("LocalServer", "Sales"), backed.buffers), SVC_OK);
  const W32SimSqlDatabaseFacts facts = Facts("Sales");
  EXPECT_TRUE(facts.online);
  EXPECT_TRUE(DataOf("Sales") == before) << "the data file as it was";
}

TEST_F(SqlDataTest, ANameHoldingQuotesIsBackedUpAndRestoredAsItself) {
  const std::string before = DataOf("a\"b]c'd");
  const Backed backed = Backup(DatabasePath("LocalServer", "a\"b]c'd"));
  ASSERT_EQ(backed.open, SVC_OK);
  EXPECT_EQ(backed.close, SVC_OK);
  Change("a\"b]c'd", 1, "changed");
  EXPECT_EQ(Restore(DatabasePath("LocalServer", "a\"b]c'd"), backed.buffers), SVC_OK);
  EXPECT_TRUE(DataOf("a\"b]c'd") == before) << "the data file as it was";
}

// The statements the agent handed the engine since `from` of them, each with its device name
// replaced by "*", and the device names in their order.
struct Sent {
  std::vector<std::string> statements;
  std::vector<std::string> devices;
};

// The method a backup takes, and its tags, by the job's level and the database; a log backup
// the server refuses is taken again in full on a device of a new name.
TEST_F(SqlDataTest, MethodsAndTheirTags) {
  ASSERT_EQ(SvcEnableMessageStrings("ALL", 0), SVC_OK);
  // A full backup first, so that a differential has its base.
  ASSERT_EQ(Backup(DatabasePath("LocalServer", "Sales")).close, SVC_OK);
  Change("Sales", 2, "after the full");
  const std::string kDevice = " TO VIRTUAL_DEVICE = '";
  const struct {
    const char* what;
    const char* database;
    uint32_t mode;
    uint32_t family;
    uint32_t format;
    uint32_t version;
    uint32_t level;
    std::vector<std::string> statements;
  } cases[] = {
      {"bits 0x10 and 0x20 of every job's options leave a full backup full",
       "Sales",
       0x30,
       0,
       4,
       15000,
       272,
       {"BACKUP DATABASE \"Sales\"" + kDevice + "*'"}},
      {"log",
       "Sales",
       sql_fixture::kModeIncremental,
       1,
       5,
       15001,
       1040,
       {"BACKUP LOG \"Sales\"" + kDevice + "*'"}},
      {"differential",
       "Sales",
       sql_fixture::kModeDifferential,
       1,
       5,
       15001,
       528,
       {"BACKUP DATABASE \"Sales\"" + kDevice + "*' WITH DIFFERENTIAL"}},
      {"master's incremental is full",
       "master",
       sql_fixture::kModeIncremental,
       0,
       4,
       15000,
       272,
       {"BACKUP DATABASE \"master\"" + kDevice + "*'"}},
      {"a simple database's log falls back to full",
       "Logs",
       sql_fixture::kModeIncremental,
       0,
       4,
       15000,
       272,
       {"BACKUP LOG \"Logs\"" + kDevice + "*'", "BACKUP DATABASE \"Logs\"" + kDevice + "*'"}},
  };
  const auto sent = [&](size_t from) {
    Sent result;
    const std::vector<std::string> lines = Lines("SQL: Executing [");
    for (size_t at = from; at < lines.size(); ++at) {
      std::string line = lines[at].substr(lines[at].find('[') + 1);
      line = line.substr(0, line.rfind(']'));
      const size_t device = line.find(kDevice);
      if (device == std::string::npos) {
        result.statements.push_back(line);
        continue;
      }
      const size_t name = device + kDevice.size();
      const size_t close = line.find('\'', name);
      if (close == std::string::npos) {
        result.statements.push_back(line);
        continue;
      }
      result.devices.push_back(line.substr(name, close - name));
      result.statements.push_back(line.substr(0, name) + "*" + line.substr(close));
    }
    return result;
  };
  for (const auto& c : cases) {
    const size_t before = Lines("SQL: Executing [").size();
    const Backed backed = Backup(DatabasePath("LocalServer", c.database), c.mode);
    ASSERT_EQ(backed.open, SVC_OK) << c.what;
    EXPECT_EQ(backed.close, SVC_OK) << c.what;
    EXPECT_EQ(Tag(backed, sql_fixture::kTagFamily), c.family) << c.what;
    EXPECT_EQ(Tag(backed, sql_fixture::kTagFormat), c.format) << c.what;
    EXPECT_EQ(Tag(backed, sql_fixture::kTagVersion), c.version) << c.what;
    EXPECT_EQ(Tag(backed, sql_fixture::kTagLevel), c.level) << c.what;
    EXPECT_FALSE(Chunks(backed.data).empty()) << c.what;
    const Sent statements = sent(before);
    EXPECT_EQ(statements.statements, c.statements) << c.what;
    ASSERT_EQ(statements.devices.size(), c.statements.size()) << c.what;
    for (size_t i = 1; i < statements.devices.size(); ++i) {
      EXPECT_NE(statements.devices[i], statements.devices[i - 1]) << c.what << ": a new device";
    }
  }
}

TEST_F(SqlDataTest, AFullLeftRestoringThenTheLogBringsTheDatabaseToItsLogBackup) {
  const Backed full = Backup(DatabasePath("LocalServer", "Sales"));
  ASSERT_EQ(full.close, SVC_OK);
  Change("Sales", 5, "in the log");
  const std::string atLog = DataOf("Sales");
  const Backed log = Backup(DatabasePath("LocalServer", "Sales"), sql_fixture::kModeIncremental);
  ASSERT_EQ(log.close, SVC_OK);
  ASSERT_EQ(Tag(log, sql_fixture::kTagFamily), 1u);
  Change("Sales", 6, "after the log");

  EXPECT_EQ(
      Restore(DatabasePath("LocalServer", "Sales"), full.buffers, sql_fixture::kLeaveRestoring),
      SVC_OK);
  EXPECT_FALSE(Facts("Sales").online) << "left restoring";
  EXPECT_EQ(Restore(DatabasePath("LocalServer", "Sales"), log.buffers), SVC_OK);
  EXPECT_TRUE(Facts("Sales").online);
  EXPECT_TRUE(DataOf("Sales") == atLog) << "the data file as it was";
}

// Two restores of one instance open at once, one asked to leave its database restoring and one
// not, their writes taken in turn: each ends as its own job asked, whichever opened last.
TEST_F(SqlDataTest, TwoRestoresAtOnceEachEndInTheirOwnState) {
  const Backed sales = Backup(DatabasePath("LocalServer", "Sales"));
  ASSERT_EQ(sales.close, SVC_OK);
  const Backed logs = Backup(DatabasePath("LocalServer", "Logs"));
  ASSERT_EQ(logs.close, SVC_OK);
  const struct {
    const char* what;
    const char* first;
    const Backed* firstData;
    uint32_t firstFlags;
    const char* second;
    const Backed* secondData;
    uint32_t secondFlags;
  } cases[] = {
      {"left restoring opened first", "Sales", &sales, sql_fixture::kLeaveRestoring, "Logs", &logs,
       0},
      {"recovered opened first", "Logs", &logs, 0, "Sales", &sales, sql_fixture::kLeaveRestoring},
  };
  for (const auto& c : cases) {
    SVC_HANDLE objects[2] = {};
    const Backed* data[2] = {c.firstData, c.secondData};
    const char* names[2] = {c.first, c.second};
    const uint32_t flags[2] = {c.firstFlags, c.secondFlags};
    // A restore's open waits for its data, and takes the job's options then: the job's words
    // are set to the object's own before each of its writes, as two jobs' tasks would hold them.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(Allocate(connection_, &objects[i], job_), SVC_OK) << c.what;
      ASSERT_EQ(Open(connection_, objects[i], ODS_OPEN_RESTORE,
                     DatabasePath("LocalServer", names[i]), 0, 0),
                SVC_OK)
          << c.what;
    }
    const size_t longest = std::max(data[0]->buffers.size(), data[1]->buffers.size());
    for (size_t at = 0; at < longest; ++at) {
      for (int i = 0; i < 2; ++i) {
        if (at >= data[i]->buffers.size()) continue;
        const obj_fixture::Buffer& buffer = data[i]->buffers[at];
        SetJobWords(objects[i], 0, flags[i]);
        ASSERT_EQ(Write(connection_, objects[i], buffer.header, buffer.data), SVC_OK)
            << c.what << " " << names[i] << " buffer " << at;
      }
    }
    // Both statements run until their closes; the words last set are the other restore's.
    for (int i = 0; i < 2; ++i) {
      SetJobWords(objects[i], 0, flags[1 - i]);
      EXPECT_EQ(Close(connection_, objects[i], 0x400), SVC_OK) << c.what << " " << names[i];
      EXPECT_EQ(Release(connection_, objects[i]), SVC_OK);
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Facts(names[i]).online, flags[i] == 0) << c.what << " " << names[i];
    }
  }
}

TEST_F(SqlDataTest, ADifferentialRestoredOnItsFullGivesTheDatabaseAtTheDifferential) {
  const Backed full = Backup(DatabasePath("LocalServer", "Sales"));
  ASSERT_EQ(full.close, SVC_OK);
  Change("Sales", 2, "in the differential");
  const Backed differential =
      Backup(DatabasePath("LocalServer", "Sales"), sql_fixture::kModeDifferential);
  ASSERT_EQ(differential.close, SVC_OK);
  ASSERT_EQ(Tag(differential, sql_fixture::kTagLevel), 528u);
  const std::string atDifferential = DataOf("Sales");
  Change("Sales", 3, "after the differential");

  EXPECT_EQ(
      Restore(DatabasePath("LocalServer", "Sales"), full.buffers, sql_fixture::kLeaveRestoring),
      SVC_OK);
  EXPECT_EQ(Restore(DatabasePath("LocalServer", "Sales"), differential.buffers), SVC_OK);
  EXPECT_TRUE(Facts("Sales").online);
  EXPECT_TRUE(DataOf("Sales") == atDifferential) << "the database at its differential";
}

TEST_F(SqlDataTest, ALogIntoAMissingDatabaseIsRefusedAndADatabaseRestoreCreatesIt) {
  ASSERT_EQ(Backup(DatabasePath("LocalServer", "Sales")).close, SVC_OK);
  Change("Sales", 1, "x");
  const Backed log = Backup(DatabasePath("LocalServer", "Sales"), sql_fixture::kModeIncremental);
  ASSERT_EQ(Tag(log, sql_fixture::kTagFamily), 1u);
  EXPECT_EQ(Restore(DatabasePath("LocalServer", "Copy"), log.buffers), 3084u);
  W32SimSqlDatabaseFacts facts{};
  EXPECT_EQ(W32SimSqlDatabase("MSSQLSERVER", "Copy", &facts), ERROR_FILE_NOT_FOUND);

  const Backed full = Backup(DatabasePath("LocalServer", "Logs"));
  ASSERT_EQ(full.close, SVC_OK);
  EXPECT_EQ(Restore(DatabasePath("LocalServer", "Fresh"), full.buffers), SVC_OK);
  EXPECT_EQ(W32SimSqlDatabase("MSSQLSERVER", "Fresh", &facts), ERROR_SUCCESS);
  EXPECT_TRUE(facts.online);
}

TEST_F(SqlDataTest, PipeDataIsLoadedThroughANamedPipe) {
  const std::string before = DataOf("Sales");
  const Backed backed = Backup(DatabasePath("LocalServer", "Sales"));
  ASSERT_EQ(backed.close, SVC_OK);
  Change("Sales", 4, "changed");
  EXPECT_EQ(
      Restore(DatabasePath("LocalServer", "Sales"), WithTag(backed, sql_fixture::kTagPipe, 1)),
      SVC_OK);
  // The engine loads from the pipe after the statement was accepted.
  EXPECT_EQ(W32SimSqlWaitForLoads(30000), ERROR_SUCCESS);
  EXPECT_TRUE(Facts("Sales").online);
  EXPECT_TRUE(DataOf("Sales") == before) << "the data file as it was";
}

TEST_F(SqlDataTest, BadChunksAndTagsStopTheRestoreAndTheDatabaseIsNotReportedRestored) {
  const Backed backed = Backup(DatabasePath("LocalServer", "Sales"));
  ASSERT_EQ(backed.close, SVC_OK);
  std::string wrongMagic = backed.data;
  wrongMagic[0] = 0x00;
  std::string tooLong = backed.data;
  bytes::PutU32(reinterpret_cast<uint8_t*>(tooLong.data()) + 4, SQL_CHUNK_MAX + 1);
  std::string cut = backed.data.substr(0, backed.data.size() - 3);
  const struct {
    const char* what;
    std::vector<obj_fixture::Buffer> buffers;
    uint32_t status;
  } cases[] = {
      {"wrong magic", WithData(backed, wrongMagic), 3136},
      {"length 131,073", WithData(backed, tooLong), 3081},
      {"cut short", WithData(backed, cut), 3136},
      {"pipe tag 2", WithTag(backed, sql_fixture::kTagPipe, 2), 3136},
      {"family tag 2", WithTag(backed, sql_fixture::kTagFamily, 2), 3136},
  };
  for (const auto& c : cases) {
    const uint32_t status = Restore(DatabasePath("LocalServer", "Sales"), c.buffers);
    EXPECT_EQ(status, c.status) << c.what;
  }
}

TEST_F(SqlDataTest, ObjectsWithoutDataAnswerTheEnd) {
  for (const _tagDTBPATH& path : {RootPath(), InstancePath("LocalServer")}) {
    const Backed backed = Backup(path);
    EXPECT_EQ(backed.open, SVC_OK);
    EXPECT_EQ(backed.end, 3085u);
    EXPECT_TRUE(backed.data.empty());
    EXPECT_EQ(backed.close, SVC_OK);
  }
  EXPECT_EQ(Backup(DatabasePath("NOSUCH", "Sales")).open, 3069u);
}

TEST_F(SqlDataTest, AVerifyOpenReadsNoData) {
  SVC_HANDLE object = 0;
  ASSERT_EQ(Allocate(connection_, &object, job_), SVC_OK);
  ASSERT_EQ(Open(connection_, object, ODS_OPEN_VERIFY, DatabasePath("LocalServer", "Sales"), 0, 0),
            SVC_OK);
  uint32_t end = 0;
  std::vector<obj_fixture::Buffer> buffers = ReadAll(connection_, object, &end);
  EXPECT_EQ(end, 3085u);
  for (const obj_fixture::Buffer& buffer : buffers) EXPECT_NE(buffer.header.logStrId, 1u);
  EXPECT_EQ(Close(connection_, object, 0), SVC_OK);
  EXPECT_EQ(Release(connection_, object), SVC_OK);
}

TEST_F(SqlDataTest, TheEngineFailingPartWayFailsTheBackup) {
  W32SimFailCallAfter("sqlserver.backup", 1, 3013);
  const Backed backed = Backup(DatabasePath("LocalServer", "Sales"));
  W32SimFailCalls("sqlserver.backup", 0, 0);
  ASSERT_EQ(backed.open, SVC_OK);
  EXPECT_EQ(backed.end, 3077u);
}

TEST_F(SqlDataTest, TheEngineFailingPartWayThroughARestoreLeavesTheDatabaseRestoring) {
  const Backed backed = Backup(DatabasePath("LocalServer", "Sales"));
  ASSERT_EQ(backed.close, SVC_OK);
  // The header and the name go through; the pages fail.
  W32SimFailCallAfter("sqlserver.restore", 3, 3013);
  const uint32_t status = Restore(DatabasePath("LocalServer", "Sales"), backed.buffers);
  W32SimFailCalls("sqlserver.restore", 0, 0);
  EXPECT_EQ(status, 3078u);
  EXPECT_FALSE(Facts("Sales").online);
}

// Another agent module, which notes the notices of objects' opens and closes it is sent.
struct Notices {
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Seen() {
    static std::vector<std::string> seen;
    return seen;
  }
  static uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
    switch (command) {
      case IOCMD_START:
        return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      case IOCMD_STOP:
        return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
      case 0x600001F: {
        const auto* object = static_cast<const _tagODSOBJECT*>(arguments[0].value.pointer);
        char line[64] = {};
        std::snprintf(line, sizeof line, "%u %u %x", object->classId, arguments[1].value.u32,
                      arguments[2].value.u32);
        std::lock_guard<std::mutex> hold(Mutex());
        Seen().push_back(line);
        return SVC_OK;
      }
      default:
        return SVC_NOT_HANDLED;
    }
  }
  static _tagSYSMOD* Module() {
    static _tagSYSMOD module = {0,         0x501, 0,       "ntc",  MODULE_FLAG_REENTRANT,
                                "Notices", "",    "",      Entry,  nullptr,
                                nullptr,   0,     nullptr, nullptr};
    return &module;
  }
};

TEST_F(SqlDataTest, EveryAgentHearsOfEachOpenAndCloseWithItsStatus) {
  ASSERT_EQ(SvcRegisterModule(Notices::Module()), SVC_OK);
  ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, Notices::Module()->moduleHandle), SVC_OK);
  SVC_HANDLE notices = 0;
  ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "ntc", "ntc1", &notices), SVC_OK);
  ASSERT_EQ(SvcStartInstance(notices, 0), SVC_OK);
  ASSERT_EQ(Backup(DatabasePath("LocalServer", "Sales")).close, SVC_OK);
  W32SimFailCallAfter("sqlserver.backup", 1, 3013);
  EXPECT_EQ(Backup(DatabasePath("LocalServer", "Sales")).end, 3077u);
  W32SimFailCalls("sqlserver.backup", 0, 0);
  EXPECT_EQ(Backup(DatabasePath("NOSUCH", "Sales")).open, 3069u);
  std::vector<std::string> seen;
  {
    std::lock_guard<std::mutex> hold(Notices::Mutex());
    seen.swap(Notices::Seen());
  }
  const std::string open = std::to_string(DatabaseClass()) + " 0 6020003";
  const std::string closed = std::to_string(DatabaseClass()) + " 0 6000007";
  const std::string failed = std::to_string(DatabaseClass()) + " 3077 6000007";
  const std::vector<std::string> expected = {open, closed, open, failed, open};
  EXPECT_EQ(seen, expected);
  SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(notices));
  SUP_IGNORE_STATUS(SvcDeregisterModule(Notices::Module()));
}

TEST_F(SqlDataTest, ACancelledTaskEndsTheBackupWhileTheDeviceWaits) {
  // The engine holds the statement before its first command; the task is cancelled meanwhile.
  W32SimSqlHoldCommands(TRUE);
  SVC_HANDLE object = 0;
  ASSERT_EQ(Allocate(connection_, &object, job_), SVC_OK);
  ASSERT_EQ(Open(connection_, object, ODS_OPEN_BACKUP, DatabasePath("LocalServer", "Sales"), 0, 0),
            SVC_OK);
  EXPECT_EQ(W32SimSqlWaitForHeld(1, 30000), ERROR_SUCCESS);
  void* task = nullptr;
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, ODS_HANDLE_TASK, job_, &task), SVC_OK);
  const uint32_t stepsBefore = W32SimSqlDeviceTimeouts();
  LclTaskCancel(static_cast<_tagODSTSK*>(task));
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_TASK, job_, &task), SVC_OK);
  uint32_t end = 0;
  ReadAll(connection_, object, &end);
  EXPECT_EQ(end, 66u);
  // The cancel is seen at the end of the device wait it fell into or of the next one: within
  // two one-second steps.
  EXPECT_LE(W32SimSqlDeviceTimeouts() - stepsBefore, 2u);
  W32SimSqlHoldCommands(FALSE);
  SUP_IGNORE_STATUS(Close(connection_, object, 0));
  EXPECT_EQ(Release(connection_, object), SVC_OK);
}

TEST_F(SqlDataTest, ACancelledTaskEndsTheRestoreWhileTheEngineHoldsItsCommands) {
  const Backed backed = Backup(DatabasePath("LocalServer", "Sales"));
  ASSERT_EQ(backed.close, SVC_OK);
  W32SimSqlHoldCommands(TRUE);
  auto restore = std::async(std::launch::async, [&] {
    return Restore(DatabasePath("LocalServer", "Sales"), backed.buffers);
  });
  EXPECT_EQ(W32SimSqlWaitForHeld(1, 30000), ERROR_SUCCESS);
  void* task = nullptr;
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, ODS_HANDLE_TASK, job_, &task), SVC_OK);
  const uint32_t stepsBefore = W32SimSqlDeviceTimeouts();
  LclTaskCancel(static_cast<_tagODSTSK*>(task));
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_TASK, job_, &task), SVC_OK);
  ASSERT_EQ(restore.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Within two one-second device steps of the cancel; the close then wakes to the statement's
  // end, which the abort brings, not to steps of its own.
  EXPECT_LE(W32SimSqlDeviceTimeouts() - stepsBefore, 2u);
  W32SimSqlHoldCommands(FALSE);
  EXPECT_NE(restore.get(), SVC_OK) << "a cancelled restore is not reported done";
}

// How one step of the close's wait passes: at once on the test's clock (which moves on by the
// step), woken at once by the statement's event (the clock stays), or for real.
enum class Step { kVirtual, kEarly, kReal };

// The kernel clock of the close's wait and the probe of its steps: `plan(step)` says how the
// step (counted from 1) passes, and may act on the world first.
struct StepClock {
  std::atomic<uint64_t> now{0};
  std::atomic<uint32_t> steps{0};
  std::function<Step(uint32_t)> plan;

  static uint64_t Now(void* context) { return static_cast<StepClock*>(context)->now.load(); }
  static uint64_t Probe(void* context, uint64_t event, uint64_t milliseconds, uint64_t) {
    auto* clock = static_cast<StepClock*>(context);
    switch (clock->plan(++clock->steps)) {
      case Step::kVirtual:
        clock->now += milliseconds;
        return 1;
      case Step::kEarly:
        EXPECT_EQ(SvcSignalEvent(static_cast<SVC_HANDLE>(event)), SVC_OK);
        return 0;
      case Step::kReal:
        return 0;
    }
    return 0;
  }
};

// A restore whose engine holds it once its data is in and its device closed: the close's wait
// for the statement, on a clock of the test's.
class SqlCloseWaitTest : public SqlDataTest {
 protected:
  static constexpr char kLine[] = "SQL: Still waiting for the statement on [Sales] after ";

  void SetUp() override {
    SqlDataTest::SetUp();
    if (HasFatalFailure()) return;
    backed_ = Backup(DatabasePath("LocalServer", "Sales"));
    ASSERT_EQ(backed_.close, SVC_OK);
    atBackup_ = DataOf("Sales");
    Change("Sales", 2, "after the backup");
    W32SimSqlHoldEnds(TRUE);
    // The clock goes on from the kernel's, and only with the steps.
    clock_.now = PrvGetKernelMilliseconds();
    start_ = clock_.now.load();
    PrvSetKernelClock(StepClock::Now, &clock_);
    points_.Probe(kUtlWaitStepPoint, StepClock::Probe, &clock_);
  }
  void TearDown() override {
    points_.Clear(kUtlWaitStepPoint);
    PrvSetKernelClock(nullptr, nullptr);
    W32SimSqlHoldEnds(FALSE);
    SqlDataTest::TearDown();
  }

  uint32_t RestoreHeld() { return Restore(DatabasePath("LocalServer", "Sales"), backed_.buffers); }

  // The steps at which each report line had come, seen at the start of the next step.
  void NoteReports() {
    const size_t lines = Lines(kLine).size();
    while (reportedAt_.size() < lines) reportedAt_.push_back(clock_.steps.load());
  }

  void Cancel() {
    void* task = nullptr;
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, ODS_HANDLE_TASK, job_, &task), SVC_OK);
    LclTaskCancel(static_cast<_tagODSTSK*>(task));
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_TASK, job_, &task), SVC_OK);
  }

  Backed backed_;
  std::string atBackup_;
  StepClock clock_;
  uint64_t start_ = 0;
  fault_points::Guard points_;
  std::vector<uint32_t> reportedAt_;
};

TEST_F(SqlCloseWaitTest, TheWaitReportsEvery180SecondsOfTheClockNotOfItsWakeUps) {
  // 200 wake-ups by the event first, which take no time; then 360 steps of one second each.
  clock_.plan = [this](uint32_t step) {
    NoteReports();
    if (step <= 200) return Step::kEarly;
    if (step <= 560) return Step::kVirtual;
    W32SimSqlHoldEnds(FALSE);
    return Step::kReal;
  };
  EXPECT_EQ(RestoreHeld(), SVC_OK);
  const std::vector<std::string> lines = Lines(kLine);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(std::string(kLine) + "180 s"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(std::string(kLine) + "360 s"), std::string::npos) << lines[1];
  // Each line came with the step that brought the clock to its time.
  EXPECT_EQ(reportedAt_, (std::vector<uint32_t>{381, 561}));
  EXPECT_EQ(Lines("SQL: Check on SQL failed").size(), 0u);
  EXPECT_TRUE(Facts("Sales").online);
  EXPECT_EQ(DataOf("Sales"), atBackup_);
}

TEST_F(SqlCloseWaitTest, ACancelEndsTheWaitWithinTwoStepsWithTheCancelStatus) {
  uint32_t cancelledAt = 0;
  clock_.plan = [&](uint32_t step) {
    if (cancelledAt != 0) return Step::kReal;
    if (step == 30) {
      cancelledAt = step;
      Cancel();
    }
    return Step::kVirtual;
  };
  EXPECT_EQ(RestoreHeld(), 66u);
  ASSERT_EQ(cancelledAt, 30u);
  // The cancel is seen at the end of the step it came in; the abort ends the held statement,
  // whose end wakes the next step, and that of the wait for its thread.
  EXPECT_LE(clock_.steps.load() - cancelledAt, 2u);
  EXPECT_EQ(clock_.now.load() - start_, 30u * UTL_WAIT_STEP_MS);
  EXPECT_TRUE(Lines(kLine).empty());
  EXPECT_FALSE(Facts("Sales").online) << "a cancelled restore leaves the database restoring";
}

}  // namespace
