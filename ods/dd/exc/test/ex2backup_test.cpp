// The Exchange 2000/2003 agent's storage-group backup on a stand-in Exchange 2003 world: the
// stream of records a full, incremental or differential backup writes through the backup
// client, each record in writes of its own, the logs truncated as the method says, the forced
// full backups and the failures that end the client's contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "ex2_world.h"
#include "excread.h"
#include "excstream.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "w32sim/ese.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;
using ex2_world::Ex2Test;
using ex2_world::WORLD_OPTIONS;

constexpr char16_t kFirst[] = u"First Storage Group";
constexpr char16_t kMailbox[] = u"Mailbox Store (EXCH1)";
constexpr char16_t kPublic[] = u"Public Folder Store (EXCH1)";
// The folder as `C()` takes it, with forward slashes and no drive. The backup's records name the
// same folder as C:\Program Files\Exchsrvr\mdbdata.
constexpr char kData[] = "Program Files/Exchsrvr/mdbdata";

// Every write kept apart, as the data stream's buffers keep them; a failure from the n-th on.
struct MemorySink : ExcSink {
  std::vector<std::string> writes;
  // Counts the writes that are kept before the refusals begin. With 3 the first three are kept and
  // the fourth is refused, and the default never refuses.
  size_t failAt = SIZE_MAX;
  // Called after each write is kept, with the number of writes so far.
  std::function<void(size_t)> after;
  EXC_RESULT Write(const uint8_t* from, uint32_t size) override {
    // A refused write is not kept, so `writes` holds exactly what the backup was told had
    // succeeded.
    if (writes.size() >= failAt) return ExcStatus(19);
    writes.emplace_back(reinterpret_cast<const char*>(from), size);
    if (after) after(writes.size());
    return {};
  }
};

// The stream read back record by record.
struct FILE_RECORD {
  std::string name;
  uint64_t size = 0;
  std::string data;
};
struct PARSED {
  EXC_COUNT_HEADER count;
  std::vector<EXC_BACKUP_HEADER> headers;
  // Has one entry for each header, at the same index. The entry stays empty for a header of logs
  // only.
  std::vector<std::vector<FILE_RECORD>> databaseFiles;
  std::vector<std::u16string> logNames;
  std::vector<FILE_RECORD> logFiles;
};

// Reads the writes in order: each record must be one write of its own size.
class Reader {
 public:
  explicit Reader(const std::vector<std::string>& writes) : writes_(writes) {}
  // Gives an empty string once the writes are used up. `ReadFile` relies on this to notice a
  // stream that ends early.
  std::string Next() { return at_ < writes_.size() ? writes_[at_++] : std::string(); }
  bool Done() const { return at_ == writes_.size(); }

 private:
  // A reference and not a copy: the vector has to outlive the reader and must not change while it
  // is read.
  const std::vector<std::string>& writes_;
  size_t at_ = 0;
};

const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// Takes one file from the stream: its header, its name, then data until the announced size is
// reached. The ASSERT macros only leave this function, so callers wrap it in
// `ASSERT_NO_FATAL_FAILURE` to stop as well.
void ReadFile(Reader& reader, FILE_RECORD* file) {
  const std::string header = reader.Next();
  EXC_FILE_HEADER decoded;
  ASSERT_EQ(
      ExcDecodeFileHeader(Bytes(header), static_cast<uint32_t>(header.size()), false, &decoded),
      0u);
  const std::string name = reader.Next();
  ASSERT_EQ(name.size(), decoded.nameBytes);
  ASSERT_EQ(ExcDecodeName8(Bytes(name), static_cast<uint32_t>(name.size()), &file->name), 0u);
  file->size = decoded.size;
  // The size in the header decides how many writes belong to the file. 700,000 bytes come as
  // 524,288 and 175,712, and a file of size 0 takes no data write.
  while (file->data.size() < decoded.size) {
    const std::string chunk = reader.Next();
    // Without this check a stream that ends early would loop forever, since an empty chunk adds
    // nothing to the data.
    ASSERT_FALSE(chunk.empty());
    // A chunk that passes the announced size means that the next record has been taken for data.
    ASSERT_LE(file->data.size() + chunk.size(), decoded.size);
    file->data += chunk;
  }
}

// Follows the order of the stream: the count header, each database's header with its files
// directly behind it, the log header, the area of log names, and then the logs. Any record out of
// place makes the next decode fail.
void Parse(const std::vector<std::string>& writes, PARSED* parsed) {
  Reader reader(writes);
  const std::string count = reader.Next();
  ASSERT_EQ(ExcDecodeCountHeader(Bytes(count), static_cast<uint32_t>(count.size()), &parsed->count),
            0u);
  for (uint32_t db = 0; db < parsed->count.count; ++db) {
    const std::string bytes = reader.Next();
    EXC_BACKUP_HEADER header;
    ASSERT_EQ(ExcDecodeBackupHeader(Bytes(bytes), static_cast<uint32_t>(bytes.size()),
                                    EXC_FORMAT_CURRENT, &header),
              0u);
    parsed->headers.push_back(header);
    // The entry is added before the check of the kind, so that `databaseFiles` and `headers` keep
    // the same indexes when a database has no files in the stream.
    parsed->databaseFiles.emplace_back();
    if (header.kind != EXC_KIND_FULL) continue;
    for (size_t file = 0; file < header.files.size(); ++file) {
      parsed->databaseFiles.back().emplace_back();
      ASSERT_NO_FATAL_FAILURE(ReadFile(reader, &parsed->databaseFiles.back().back()));
    }
  }
  const std::string logHeader = reader.Next();
  uint32_t signature = 0;
  uint32_t logs = 0;
  ASSERT_EQ(ExcDecodeLogHeader(Bytes(logHeader), static_cast<uint32_t>(logHeader.size()),
                               &signature, &logs),
            0u);
  ASSERT_EQ(signature, EXC_SIG_LOGS);
  // With no logs there is no area of names at all, not an empty write. Otherwise the area is one
  // write of 520 bytes a log, 1040 for two.
  if (logs > 0) {
    const std::string area = reader.Next();
    ASSERT_EQ(area.size(), size_t{logs} * 520);
    ASSERT_EQ(ExcGetNames(Bytes(area), static_cast<uint32_t>(area.size()), logs, &parsed->logNames),
              0u);
  }
  for (uint32_t log = 0; log < logs; ++log) {
    parsed->logFiles.emplace_back();
    ASSERT_NO_FATAL_FAILURE(ReadFile(reader, &parsed->logFiles.back()));
  }
  EXPECT_TRUE(reader.Done()) << "nothing after the last log";
}

class Ex2BackupTest : public Ex2Test {
 protected:
  // The storage group opened for backup with the options word and its standard read's work
  // through a memory sink, on an object record of the test's own (the data stream's own reads
  // are the tests below): the open's or the transfer's mapped status.
  uint32_t Backup(uint32_t options, MemorySink* sink,
                  const std::string& name = "First Storage Group", uint32_t* value20 = nullptr) {
    auto object = std::make_unique<_tagODSOBJECT>();
    object->classId = 1603;
    object->readFlag = 1;
    object->objectFlags = options;
    object->path = ObjectPath(1603, name);
    ex2::TRANSFER transfer;
    transfer.classId = 1603;
    transfer.reading = 1;
    uint32_t status = ex2::OpenForBackup(object.get(), &transfer);
    // `transfer` carries the open's result into the transfer, so both have to use the same one.
    // The status returned here has not been through `MapOsError`: a failure 0xC7FF0001 comes back
    // as it is, where the data stream's own read gives 3214.
    if (status == SVC_OK) status = ex2::BackupTransfer(object.get(), &transfer, *sink);
    // Copied out after a failure too, because the object is gone once this function returns.
    if (value20 != nullptr) *value20 = object->value20;
    return status;
  }
  // The closed logs in the storage group's log folder.
  std::set<std::string> ClosedLogs() {
    std::set<std::string> logs;
    for (const auto& entry : fs::directory_iterator(C(kData))) {
      const std::string name = entry.path().filename().string();
      // E00.log is the log still being written and stays after a truncation, so it does not count
      // as closed.
      if (name.starts_with("E00") && name.ends_with(".log") && name != "E00.log") logs.insert(name);
    }
    return logs;
  }
  // Gives both databases something to back up. The 700,000 bytes are more than one read takes, and
  // rolling the log between the changes leaves a closed log for the backup to list and truncate.
  void Fill() {
    Change(kFirst, kMailbox, 0, 0, std::string(700000, 'm'));
    Change(kFirst, kMailbox, 1, 0, "streaming");
    Change(kFirst, kPublic, 0, 10, "public");
    ASSERT_EQ(W32SimEseRollLog(kFirst), ERROR_SUCCESS);
    Change(kFirst, kPublic, 1, 0, "more");
  }
};

TEST_F(Ex2BackupTest, AFullBackupWritesEveryDatabaseFileAndTheLogsAndTruncatesThem) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  MemorySink sink;
  uint32_t value20 = 0;
  ASSERT_EQ(Backup(0, &sink, "First Storage Group", &value20), SVC_OK);
  // `value20` is 4 after a full backup and 5 after one that takes the logs alone, as the table of
  // methods below shows.
  EXPECT_EQ(value20, 4u);
  PARSED parsed;
  ASSERT_NO_FATAL_FAILURE(Parse(sink.writes, &parsed));
  EXPECT_EQ(parsed.count.version, 3u);
  EXPECT_EQ(parsed.count.build, 6249u);
  EXPECT_EQ(parsed.count.count, 2u);
  ASSERT_EQ(parsed.headers.size(), 2u);
  const char* names[] = {"Mailbox Store (EXCH1)", "Public Folder Store (EXCH1)"};
  const char* files[][2] = {{"priv1.edb", "priv1.stm"}, {"pub1.edb", "pub1.stm"}};
  // Each GUID is written as two adjacent literals that the compiler joins into one text of 32
  // digits. The comma between the second and third literal separates the two databases.
  const char* guids[] = {
      "4433221166558877"
      "0102030405060708",
      "D4C3B2A1F6E51807"
      "090A0B0C0D0E0F10"};
  for (size_t db = 0; db < 2; ++db) {
    SCOPED_TRACE(db);
    const EXC_BACKUP_HEADER& header = parsed.headers[db];
    EXPECT_EQ(header.kind, 1u);
    EXPECT_EQ(header.classId, 1603u);
    EXPECT_EQ(header.databaseCount, 2u);
    EXPECT_EQ(ex2::Utf8(header.displayName), names[db]);
    EXPECT_EQ(ex2::Utf8(header.storageGroup), "First Storage Group");
    EXPECT_EQ(ex2::Utf8(header.guidText), guids[db]);
    ASSERT_EQ(header.files.size(), 2u);
    ASSERT_EQ(parsed.databaseFiles[db].size(), 2u);
    for (size_t file = 0; file < 2; ++file) {
      const std::string path =
          std::string("C:\\Program Files\\Exchsrvr\\mdbdata\\") + files[db][file];
      EXPECT_EQ(ex2::Utf8(header.files[file]), path);
      EXPECT_EQ(parsed.databaseFiles[db][file].name, path);
      const std::string host = ex2_world::ReadHost(C(std::string(kData) + "/" + files[db][file]));
      EXPECT_EQ(parsed.databaseFiles[db][file].size, host.size());
      // Compared inside `EXPECT_TRUE`, so a mismatch does not print hundreds of thousands of
      // bytes.
      EXPECT_TRUE(parsed.databaseFiles[db][file].data == host);
    }
  }
  // The logs listed are the ones written, each with its bytes as it was closed.
  ASSERT_FALSE(parsed.logNames.empty());
  ASSERT_EQ(parsed.logFiles.size(), parsed.logNames.size());
  for (size_t log = 0; log < parsed.logNames.size(); ++log) {
    EXPECT_EQ(parsed.logFiles[log].name, ex2::Utf8(parsed.logNames[log]));
    // The closed logs are gone from the folder by now, so there is nothing left to compare their
    // bytes with, and only their size is checked.
    EXPECT_GT(parsed.logFiles[log].size, 0u);
  }
  // Truncated below the checkpoint.
  EXPECT_TRUE(ClosedLogs().empty());
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

TEST_F(Ex2BackupTest, EveryRecordGoesInAWriteOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  MemorySink sink;
  ASSERT_EQ(Backup(0, &sink), SVC_OK);
  // The writes checked by index are the count header, the backup header, the first file's header,
  // its name and two pieces of its data, so at least six have to be there.
  ASSERT_GE(sink.writes.size(), 6u);
  EXPECT_EQ(sink.writes[0].size(), 32u);
  EXPECT_EQ(sink.writes[1].size(), 67126u);
  EXPECT_EQ(sink.writes[2].size(), 19u);
  // The name's terminator is part of the record and has to be added by hand, as the literal alone
  // would compare without it.
  EXPECT_EQ(sink.writes[3], std::string("C:\\Program Files\\Exchsrvr\\mdbdata\\priv1.edb") + '\0');
  // 700,000 bytes in reads of at most 512 KiB.
  EXPECT_EQ(sink.writes[4].size(), 524288u);
  // The second read takes what is left, 175,712 bytes, and is not filled up with the next file.
  EXPECT_EQ(sink.writes[5].size(), 700000u - 524288u);
}

// One row of the method table. `fullFirst` runs a full backup before the one tested, `kind` is 1
// for databases with logs and 2 for logs alone, and `truncated` tells whether the closed logs are
// gone afterwards.
struct MethodCase {
  const char* what;
  uint32_t options;
  bool fullFirst;
  uint32_t kind;
  uint32_t value20;
  bool truncated;
};

class Ex2MethodTest : public Ex2BackupTest, public testing::WithParamInterface<MethodCase> {};

TEST_P(Ex2MethodTest, TheMethodDecidesTheHeadersAndTheTruncation) {
  const MethodCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Fill());
  if (c.fullFirst) {
    MemorySink full;
    ASSERT_EQ(Backup(0, &full), SVC_OK);
    // The full backup has removed the closed logs. These changes and the roll between them make a
    // new one; without it the differential row could not show that its logs are kept.
    Change(kFirst, kMailbox, 0, 5, "after the full backup");
    ASSERT_EQ(W32SimEseRollLog(kFirst), ERROR_SUCCESS);
    Change(kFirst, kMailbox, 0, 9, "and more");
  }
  MemorySink sink;
  uint32_t value20 = 0;
  ASSERT_EQ(Backup(c.options, &sink, "First Storage Group", &value20), SVC_OK);
  EXPECT_EQ(value20, c.value20);
  PARSED parsed;
  ASSERT_NO_FATAL_FAILURE(Parse(sink.writes, &parsed));
  ASSERT_EQ(parsed.headers.size(), 2u);
  for (size_t db = 0; db < 2; ++db) {
    EXPECT_EQ(parsed.headers[db].kind, c.kind);
    // A logs-only header still names its database's files, none of which follows.
    EXPECT_EQ(parsed.headers[db].files.size(), 2u);
    EXPECT_EQ(parsed.databaseFiles[db].size(), c.kind == 1 ? 2u : 0u);
  }
  EXPECT_FALSE(parsed.logNames.empty());
  // Truncation follows the method that was asked for, not the kind that was written. Both forced
  // rows write kind 1, but only the one with 0x400 removes the logs.
  EXPECT_EQ(ClosedLogs().empty(), c.truncated);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ex2MethodTest,
    testing::Values(MethodCase{"full", 0, false, 1, 4, true},
                    MethodCase{"incremental", 0x400, true, 2, 5, true},
                    MethodCase{"differential", 0x800, true, 2, 5, false},
                    // No full backup yet: the client forces a full one, which still truncates.
                    MethodCase{"incremental forced full", 0x400, false, 1, 4, true},
                    MethodCase{"differential forced full", 0x800, false, 1, 4, false}),
    [](const testing::TestParamInfo<MethodCase>& info) {
      std::string name;
      for (const char* at = info.param.what; *at != '\0'; ++at) {
        // Test names may not contain spaces, so "incremental forced full" becomes
        // "incrementalforcedfull". The rows must still differ after this. The cast is needed
        // because `isalnum` is undefined for a negative char.
        if (std::isalnum(static_cast<unsigned char>(*at))) name += *at;
      }
      return name;
    });

TEST_F(Ex2BackupTest, AForcedFullBackupSaysSo) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  MemorySink sink;
  ASSERT_EQ(Backup(0x400, &sink), SVC_OK);
  // The backup itself succeeds, so these two lines are what tells the operator that the
  // incremental became a full one.
  EXPECT_EQ(Lines("EX2: Forcing full Exchange database backup.", 1952).size(), 1u);
  EXPECT_EQ(Lines("EX2: Circular logging may be enabled.", 1952).size(), 1u);
}

class Ex2CircularTest : public Ex2BackupTest {
 protected:
  WORLD_OPTIONS Options() const override {
    WORLD_OPTIONS options;
    // Changes the flags of the first group only and keeps the rest of the standard world.
    options.groups[0].flags = W32SIM_ESE_CIRCULAR;
    return options;
  }
};

TEST_F(Ex2CircularTest, AnIncrementalBackupOfACircularLoggingGroupAnswers3258WithItsLine) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  MemorySink full;
  // A full backup comes first, so that a missing one, which forces a full backup elsewhere, plays
  // no part in the answer. The incremental is then refused before its first write.
  ASSERT_EQ(Backup(0, &full), SVC_OK);
  MemorySink sink;
  EXPECT_EQ(Backup(0x400, &sink), 3258u);
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_EQ(Lines("EX2: An Incremental or Differential backup cannot be performed when circular "
                  "logging is enabled.",
                  1952)
                .size(),
            1u);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

TEST_F(Ex2BackupTest, AStorageGroupNamedInAnotherCaseIsNotInTheClientsList) {
  MemorySink sink;
  // The group's name is matched with its case. The answer is 1 and not the 64 that an open gives
  // for a group nobody knows.
  EXPECT_EQ(Backup(0, &sink, "first storage group"), 1u);
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

TEST_F(Ex2BackupTest, FailuresEndTheBackupAndTheClientsContext) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  const struct {
    const char* call;
    // `code` is what the client's call returns and `status` what the error table makes of it.
    // 0xC7FF0001 is not in the table and comes through unchanged.
    uint32_t code;
    uint32_t status;
  } cases[] = {
      {"HrESEBackupPrepare", 0xC7FF0001, 0xC7FF0001},
      {"HrESEBackupSetup", 0xC7FF07DB, 3258},
      {"HrESEBackupOpenFile", 0xC7FE1F42, 3270},
      {"HrESEBackupReadFile", 0xC7FF07D4, 3271},
      {"HrESEBackupGetLogAndPatchFiles", 0xC7FF0BCE, 3213},
      {"HrESEBackupTruncateLogs", 0xC7FF0001, 0xC7FF0001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    W32SimFailCalls(c.call, 1, c.code);
    MemorySink sink;
    EXPECT_EQ(Backup(0, &sink), c.status);
    // The failure is taken back before the next row, so that each row meets its own failure only.
    // The context has to be closed wherever the backup stopped, even at the truncation, when all
    // data is written.
    W32SimFailCalls(c.call, 0, 0);
    EXPECT_EQ(W32SimEseContextCount(), 0u);
  }
  // A write refused by the stream ends the backup with its status; the logs stay.
  const std::set<std::string> before = ClosedLogs();
  EXPECT_FALSE(before.empty());
  MemorySink refusing;
  // The count header, the backup header and the first file's header are kept, and the write of the
  // file's name is refused. The backup never reaches the truncation, so the closed logs must be
  // the same as before.
  refusing.failAt = 3;
  EXPECT_EQ(Backup(0, &refusing), 19u);
  EXPECT_EQ(refusing.writes.size(), 3u);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
  EXPECT_EQ(ClosedLogs(), before);
}

}  // namespace

namespace {

TEST_F(Ex2BackupTest, TheDataStreamsReadTakesTheAttributesThenTheWholeStreamAndItsByteTotal) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  uint32_t end = 0;
  uint64_t total = 0;
  const std::vector<obj_fixture::Buffer> buffers =
      BackupObject(1603, "First Storage Group", 0, &end, &total);
  // A complete read through the data stream ends with 3085, not with 0.
  EXPECT_EQ(end, 3085u);
  const std::string stream = StreamOf(buffers);
  EXPECT_EQ(total, stream.size());
  // The stream read back as the records the backup wrote: two full databases and the logs.
  std::vector<std::string> writes;
  size_t at = 0;
  for (const obj_fixture::Buffer& buffer : buffers) {
    // Only the buffers with id 1 hold the backup's records. Their offsets count from 0 within that
    // stream and have to join without gaps, so each one starts where the sizes before it add up
    // to.
    if (buffer.header.logStrId != 1) continue;
    EXPECT_EQ(buffer.header.offset, at);
    at += buffer.data.size();
    writes.push_back(buffer.data);
  }
  ASSERT_GE(writes.size(), 2u);
  // The count header alone in its buffer, the backup header beginning the next.
  EXPECT_EQ(writes[0].size(), 32u);
  // The literal is split after \xFF because B and A are hex digits too and would be read as part
  // of the escape.
  EXPECT_EQ(writes[1].substr(0, 4), std::string("\xFF"
                                                "BAK",
                                                4));
  EXPECT_TRUE(ClosedLogs().empty());
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

TEST_F(Ex2BackupTest, AFailedBackupThroughTheDataStreamEndsWithTheMappedStatus) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  // The first code is in the error table and keeps its 3258. The second is not, and here the last
  // mapping step runs as well and makes it 3214.
  const struct { uint32_t code, status; } cases[] = {{0xC7FF07DB, 3258}, {0xC7FF0001, 3214}};
  for (const auto& c : cases) {
    W32SimFailCalls("HrESEBackupSetup", 1, c.code);
    uint32_t end = 0;
    BackupObject(1603, "First Storage Group", 0, &end);
    EXPECT_EQ(end, c.status) << std::hex << c.code;
    EXPECT_EQ(W32SimEseContextCount(), 0u);
  }
}

}  // namespace

namespace {

TEST_F(Ex2BackupTest, AnIncrementalNotPermittedIsAFullBackupThatTruncatesTheLogs) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  MemorySink first;
  ASSERT_EQ(Backup(0, &first), SVC_OK);
  Change(kFirst, kMailbox, 0, 1, "changed");
  ASSERT_EQ(W32SimEseRollLog(kFirst), ERROR_SUCCESS);
  std::vector<uint8_t> page(12, 0);
  // An incremental value of 0 forbids that method, so the 0x400 below becomes a full backup. The
  // full backup at the start makes sure that this setting is the cause and not a missing full
  // backup.
  bytes::PutU32(page.data(), 0);
  bytes::PutU32(page.data() + 4, 2);
  ASSERT_EQ(Configure(2, 0x80F8501, &page, "Exchange Server"), SVC_OK);
  MemorySink sink;
  uint32_t value20 = 0;
  ASSERT_EQ(Backup(0x400, &sink, "First Storage Group", &value20), SVC_OK);
  EXPECT_EQ(value20, 4u);
  EXPECT_EQ(Lines("EX2: Reset Incremental mode to FULL_BACKUP", 208).size(), 1u);
  PARSED parsed;
  ASSERT_NO_FATAL_FAILURE(Parse(sink.writes, &parsed));
  ASSERT_EQ(parsed.headers.size(), 2u);
  EXPECT_EQ(parsed.headers[0].kind, 1u);
  EXPECT_EQ(parsed.databaseFiles[0].size(), 2u);
  EXPECT_TRUE(ClosedLogs().empty());
}

}  // namespace

namespace {

TEST_F(Ex2BackupTest, AFileThatEndsShortOfItsSizeFailsTheBackupInsteadOfLeavingTheStreamOutOfStep) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  MemorySink sink;
  // The mailbox database shrinks once its header and name are written: the client gives fewer
  // bytes than the header announced.
  sink.after = [this](size_t writes) {
    // The first four writes are the count header, the backup header, the file header announcing
    // 700,000 bytes, and the name. The file is cut to 1000 bytes just before its data is read.
    if (writes == 4) fs::resize_file(C(std::string(kData) + "/priv1.edb"), 1000);
  };
  EXPECT_EQ(Backup(0, &sink), 3201u);
  EXPECT_EQ(Lines("EX2: File C:\\Program Files\\Exchsrvr\\mdbdata\\priv1.edb ended", 1952).size(),
            1u);
  // Nothing was written past the bytes the file still had.
  size_t data = 0;
  // The data begins at index 4. The sum has to be exactly the 1000 bytes left: no padding up to
  // the announced size, and no record of the next file after them.
  for (size_t at = 4; at < sink.writes.size(); ++at) data += sink.writes[at].size();
  EXPECT_EQ(data, 1000u);
  EXPECT_EQ(W32SimEseContextCount(), 0u);
}

}  // namespace
