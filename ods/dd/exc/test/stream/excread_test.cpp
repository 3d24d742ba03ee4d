// The record readers over whole streams: the current form, the one without count header, data
// format 1, a storage group without databases, the old log area; every cut of a stream fails
// with the source's own failure and never reads past what the stream holds.
#include "excread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The one failure MemorySource produces. It is compared by value so that a cut stream can be told
// from a malformed one, which the readers report as EXC_STATUS_BAD_STREAM.
constexpr uint32_t kEndOfStream = 18;

// A stream held in memory; a read beyond its end fails whole, as the data stream's does.
class MemorySource : public ExcSource {
 public:
  // Keeps a reference, not a copy: the vector must outlive the source and stay unchanged while it
  // is read, so a temporary must not be passed.
  explicit MemorySource(const Bytes& bytes) : bytes_(bytes) {}
  EXC_RESULT Read(uint8_t* to, uint32_t size) override {
    // Since at_ never passes the size, the subtraction cannot wrap, and no sum at_ + size can
    // overflow. With 10 bytes held and at_ at 8, a read of 3 fails because 3 > 2, and at_ stays at
    // 8.
    if (size > bytes_.size() - at_) return ExcStatus(kEndOfStream);
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    // Walk makes such a read for the empty pub1.stm.
    if (size > 0) std::memcpy(to, bytes_.data() + at_, size);
    at_ += size;
    return {};
  }
  // Zero after a successful read shows that the readers took exactly the bytes the records hold,
  // neither stopping early nor leaving padding behind.
  size_t Left() const { return bytes_.size() - at_; }

 private:
  const Bytes& bytes_;
  size_t at_ = 0;
};

void Append(Bytes& stream, const uint8_t* bytes, size_t size) {
  stream.insert(stream.end(), bytes, bytes + size);
}

// Lists two files, so a header of kind EXC_KIND_FULL must be followed by two file records in the
// stream. The databaseCount of 2 is fixed and does not steer Walk, which loops on the count
// header's count.
EXC_BACKUP_HEADER Database(const std::u16string& name, uint32_t kind) {
  EXC_BACKUP_HEADER header;
  header.databaseCount = 2;
  header.kind = kind;
  header.files = {u"C:\\mdbdata\\" + name + u".edb", u"C:\\mdbdata\\" + name + u".stm"};
  header.displayName = name;
  header.storageGroup = u"First Storage Group";
  header.guidText = u"00112233445566778899AABBCCDDEEFF";
  return header;
}

// The encoder is given no length, so the buffer must already have the exact record size of its
// format: 5,750 bytes for format 1, 67,126 for the current one.
void AppendBackup(Bytes& stream, const EXC_BACKUP_HEADER& header, uint32_t format) {
  Bytes bytes(format == EXC_FORMAT_V1 ? 5750 : 67126);
  // A failed ASSERT leaves only this helper, not the calling test. The stream then lacks the
  // record, and the later reads fail as well.
  ASSERT_EQ(ExcEncodeBackupHeader(header, format, bytes.data()), 0u);
  Append(stream, bytes.data(), bytes.size());
}

// The name length counts the terminator, which is written after the name. "C:\mdbdata\priv1.edb"
// has 20 characters, so nameBytes is 21, and with 100 data bytes the whole record takes 19 + 21 +
// 100 = 140 bytes.
void AppendFile(Bytes& stream, const std::string& name, const Bytes& data) {
  EXC_FILE_HEADER header;
  header.size = data.size();
  header.nameBytes = static_cast<uint32_t>(name.size() + 1);
  uint8_t bytes[19];
  ExcEncodeFileHeader(header, bytes);
  Append(stream, bytes, sizeof bytes);
  Append(stream, reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1);
  Append(stream, data.data(), data.size());
}

// The caller gives the area size because it depends on format and signature: two names take 2 *
// 520 bytes in the current form, but a fixed 4,160 in format 1. Names are packed at the front and
// the rest of the area stays zero.
void AppendLogs(Bytes& stream, uint32_t signature, const std::vector<std::u16string>& names,
                uint32_t areaBytes) {
  uint8_t header[8];
  ExcEncodeLogHeader(signature, static_cast<uint32_t>(names.size()), header);
  Append(stream, header, sizeof header);
  Bytes area(areaBytes);
  uint32_t fitted = 0;
  ASSERT_EQ(ExcPutNames(names, area.data(), areaBytes, &fitted), 0u);
  Append(stream, area.data(), area.size());
}

// A whole storage-group stream read record by record, data skipped; the names it met.
struct Walked {
  EXC_COUNT_HEADER count;
  std::vector<EXC_BACKUP_HEADER> databases;
  std::vector<std::string> files;
  std::vector<std::u16string> logs;
};

// Reads in stream order and stops at the first failure, handing that result back unchanged; the
// cut test depends on seeing the source's own status here. Whatever was read before the failure
// stays in walked.
EXC_RESULT Walk(ExcSource& source, uint32_t format, Walked* walked) {
  EXC_BACKUP_HEADER backup;
  // The 4417 is the build reported when the stream has no count header; with one, the build comes
  // from the record. This call also delivers the first backup header, if the count is not zero.
  EXC_RESULT result = ExcReadFirstHeaders(source, format, 4417, &walked->count, &backup);
  for (uint32_t at = 0; result.Ok() && at < walked->count.count; ++at) {
    // The first backup header came with the count header, so only later databases need a read of
    // their own. Reading at index 0 too would take file records for a header.
    if (at > 0) result = ExcReadBackupHeader(source, format, &backup);
    if (!result.Ok()) break;
    walked->databases.push_back(backup);
    // Only a full backup carries file records; after another kind the next record is the following
    // backup header or the logs.
    if (backup.kind != EXC_KIND_FULL) continue;
    // The stream holds one file record for each name in the backup header, so that list alone says
    // how many to read.
    for (size_t file = 0; result.Ok() && file < backup.files.size(); ++file) {
      EXC_FILE_HEADER header;
      std::string name;
      result = ExcReadFileHeader8(source, &header, &name);
      if (!result.Ok()) break;
      walked->files.push_back(name);
      // The data must be consumed even though nobody looks at it, because the next record starts
      // right behind it. A cut inside the data surfaces here as the source's failure.
      Bytes data(header.size);
      result = source.Read(data.data(), static_cast<uint32_t>(data.size()));
    }
  }
  // The log record comes once, after the last database, and is due even when the count is zero.
  if (result.Ok()) result = ExcReadLogNames(source, format, &walked->logs);
  return result;
}

// Without a count header the stream can hold just one database, so pub1 is added only together
// with the header that announces two. The log record closes both forms.
Bytes StorageGroupStream(uint32_t format, bool countHeader) {
  Bytes stream;
  if (countHeader) {
    EXC_COUNT_HEADER count;
    count.build = 6249;
    count.count = 2;
    uint8_t bytes[32];
    EXPECT_EQ(ExcEncodeCountHeader(count, bytes), 0u);
    Append(stream, bytes, sizeof bytes);
  }
  AppendBackup(stream, Database(u"priv1", EXC_KIND_FULL), format);
  AppendFile(stream, "C:\\mdbdata\\priv1.edb", Bytes(100, 0x11));
  AppendFile(stream, "C:\\mdbdata\\priv1.stm", Bytes(3, 0x22));
  if (countHeader) {
    AppendBackup(stream, Database(u"pub1", EXC_KIND_FULL), format);
    AppendFile(stream, "C:\\mdbdata\\pub1.edb", Bytes(7, 0x33));
    AppendFile(stream, "C:\\mdbdata\\pub1.stm", Bytes());
  }
  // Format 1 goes with the old log signature and its fixed area; the current format uses 520 bytes
  // a name, here 1,040.
  if (format == EXC_FORMAT_V1)
    AppendLogs(stream, EXC_SIG_LOGS_OLD, {u"C:\\mdbdata\\E00001.log", u"C:\\mdbdata\\E00.log"},
               4160);
  else
    AppendLogs(stream, EXC_SIG_LOGS, {u"C:\\mdbdata\\E00001.log", u"C:\\mdbdata\\E00.log"},
               2 * 520);
  return stream;
}

TEST(ExcReaders, WholeStreamsOfEachFormRead) {
  struct Case {
    const char* what;
    uint32_t format;
    bool countHeader;
    uint32_t version, build, count;
    size_t files;
  };
  // With a count header, the expected version, build and count are those of the record. Without
  // one they are 2, the 4417 that Walk passes in, and 1, which leaves a single database with two
  // files.
  const Case cases[] = {
      {"current", EXC_FORMAT_CURRENT, true, 3, 6249, 2, 4},
      {"without count header", EXC_FORMAT_CURRENT, false, 2, 4417, 1, 2},
      {"data format 1", EXC_FORMAT_V1, true, 3, 6249, 2, 4},
      {"data format 1 without count header", EXC_FORMAT_V1, false, 2, 4417, 1, 2},
  };
  for (const Case& c : cases) {
    const Bytes stream = StorageGroupStream(c.format, c.countHeader);
    MemorySource source(stream);
    Walked walked;
    const EXC_RESULT result = Walk(source, c.format, &walked);
    ASSERT_TRUE(result.Ok()) << c.what << " " << result.code;
    EXPECT_EQ(source.Left(), 0u) << c.what;
    EXPECT_EQ(walked.count.version, c.version) << c.what;
    EXPECT_EQ(walked.count.build, c.build) << c.what;
    EXPECT_EQ(walked.count.count, c.count) << c.what;
    EXPECT_EQ(walked.files.size(), c.files) << c.what;
    EXPECT_EQ(walked.files[0], "C:\\mdbdata\\priv1.edb") << c.what;
    EXPECT_EQ(walked.databases[0].displayName, u"priv1") << c.what;
    EXPECT_EQ(walked.logs,
              (std::vector<std::u16string>{u"C:\\mdbdata\\E00001.log", u"C:\\mdbdata\\E00.log"}))
        << c.what;
  }
}

// Only true prefixes are tried, so each must fail. A cut exactly between two records fails too,
// because the log record is still due, and the expected code is the source's, not
// EXC_STATUS_BAD_STREAM.
TEST(ExcReaders, EveryCutFailsWithTheSourcesFailure) {
  for (const uint32_t format : {uint32_t{EXC_FORMAT_CURRENT}, uint32_t{EXC_FORMAT_V1}}) {
    const Bytes whole = StorageGroupStream(format, true);
    // Every cut near a record boundary and a spread of the others.
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut < whole.size(); cut += 997) cuts.push_back(cut);
    // Steps through each byte of the 32-byte count header and into the first backup header.
    for (size_t cut = 0; cut < 40; ++cut) cuts.push_back(cut);
    // In the current format the log record takes 8 + 1,040 bytes, pub1.stm 39 and the data of
    // pub1.edb 7, together 1,094. The last 1,100 cuts therefore also cross the boundaries between
    // these records.
    for (size_t cut = whole.size() - 1100; cut < whole.size(); ++cut) cuts.push_back(cut);
    for (const size_t cut : cuts) {
      const Bytes stream(whole.begin(), whole.begin() + cut);
      MemorySource source(stream);
      Walked walked;
      const EXC_RESULT result = Walk(source, format, &walked);
      EXPECT_EQ(result.kind, EXC_KIND_STATUS) << cut;
      EXPECT_EQ(result.code, kEndOfStream) << cut;
    }
  }
}

// The default count of zero is encoded, so the stream is just 32 + 8 bytes. A reader that asked
// for a backup header regardless would run into the end of the stream.
TEST(ExcReaders, AStorageGroupWithoutDatabasesGoesStraightToItsLogs) {
  Bytes stream;
  EXC_COUNT_HEADER count;
  uint8_t bytes[32];
  ASSERT_EQ(ExcEncodeCountHeader(count, bytes), 0u);
  Append(stream, bytes, sizeof bytes);
  AppendLogs(stream, EXC_SIG_LOGS, {}, 0);
  MemorySource source(stream);
  Walked walked;
  ASSERT_TRUE(Walk(source, EXC_FORMAT_CURRENT, &walked).Ok());
  EXPECT_EQ(walked.count.count, 0u);
  EXPECT_TRUE(walked.databases.empty());
  EXPECT_TRUE(walked.logs.empty());
  EXPECT_EQ(source.Left(), 0u);
}

// The areas are filled by hand because ExcPutNames refuses a list that does not fit, and one case
// needs just that: 260 units fill all 520 bytes and leave no room for a terminator.
TEST(ExcReaders, LogAreasInTheirForms) {
  struct Case {
    const char* what;
    uint32_t format, signature, areaBytes;
    std::vector<std::u16string> names;
    bool accepted;
  };
  const Case cases[] = {
      {"current", EXC_FORMAT_CURRENT, EXC_SIG_LOGS, 520, {u"E00.log"}, true},
      {"old signature, current format",
       EXC_FORMAT_CURRENT,
       EXC_SIG_LOGS_OLD,
       522240,
       {u"E00.log", u"E0000A.log"},
       true},
      {"format 1", EXC_FORMAT_V1, EXC_SIG_LOGS_OLD, 4160, {u"E00.log"}, true},
      {"format 1 with the current signature",
       EXC_FORMAT_V1,
       EXC_SIG_LOGS,
       4160,
       {u"E00.log"},
       false},
      {"a name filling its area unterminated",
       EXC_FORMAT_CURRENT,
       EXC_SIG_LOGS,
       520,
       {std::u16string(260, u'l')},
       false},
  };
  for (const Case& c : cases) {
    Bytes stream;
    uint8_t header[8];
    ExcEncodeLogHeader(c.signature, static_cast<uint32_t>(c.names.size()), header);
    Append(stream, header, 8);
    Bytes area(c.areaBytes, 0);
    size_t at = 0;
    for (const std::u16string& name : c.names) {
      for (const char16_t unit : name) {
        if (at + 1 < area.size()) {
          area[at] = static_cast<uint8_t>(unit);
          area[at + 1] = static_cast<uint8_t>(unit >> 8);
        }
        at += 2;
      }
      // Stepping over two bytes is enough to terminate a name, since the area starts out zero. For
      // the 260-unit name the step leads from 520 to 522, past the area, and nothing is written.
      at += 2;
    }
    Append(stream, area.data(), area.size());
    MemorySource source(stream);
    // The old entry shows both outcomes: an accepted area replaces the list instead of appending
    // to it, and a refused one leaves it alone.
    std::vector<std::u16string> names = {u"kept"};
    const EXC_RESULT result = ExcReadLogNames(source, c.format, &names);
    EXPECT_EQ(result.Ok(), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(names, c.names) << c.what;
      EXPECT_EQ(source.Left(), 0u) << c.what;
    } else {
      EXPECT_EQ(result.code, uint32_t{EXC_STATUS_BAD_STREAM}) << c.what;
      EXPECT_EQ(names, std::vector<std::u16string>{u"kept"}) << c.what;
    }
  }
}

// The encoder returns no status and writes the length it is given, so bad lengths reach the
// reader, which has to refuse them. The 4,097-byte name is wholly present in the stream, so its
// refusal comes from the limit and not from a short read.
TEST(ExcReaders, FileHeadersRefusedAtTheirFirstFault) {
  struct Case {
    const char* what;
    uint32_t nameBytes;
    Bytes name;
    bool utf16;
    bool accepted;
  };
  const Case cases[] = {
      {"utf-8 name", 3, {'a', 'b', 0}, false, true},
      {"utf-8 name not ending in its terminator", 3, {'a', 'b', 'c'}, false, false},
      {"utf-16 name", 4, {'a', 0, 0, 0}, true, true},
      {"utf-16 name of odd length", 3, {'a', 0, 0}, true, false},
      {"name over 4,096 bytes", 4097, Bytes(4097, 'a'), false, false},
  };
  for (const Case& c : cases) {
    EXC_FILE_HEADER header;
    header.size = 0;
    header.nameBytes = c.nameBytes;
    uint8_t bytes[19];
    ExcEncodeFileHeader(header, bytes);
    Bytes stream(bytes, bytes + 19);
    stream.insert(stream.end(), c.name.begin(), c.name.end());
    MemorySource source(stream);
    EXC_FILE_HEADER read;
    EXC_RESULT result;
    if (c.utf16) {
      std::u16string name;
      result = ExcReadFileHeader16(source, &read, &name);
    } else {
      std::string name;
      result = ExcReadFileHeader8(source, &read, &name);
    }
    EXPECT_EQ(result.Ok(), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(result.code, uint32_t{EXC_STATUS_BAD_STREAM}) << c.what;
    }
  }
}

// The buffer is as long as a whole current backup header, so the refusal cannot come from a lack
// of bytes.
TEST(ExcReaders, FirstHeadersRefuseOtherSignaturesAndFormats) {
  for (const uint32_t signature : {uint32_t{EXC_SIG_FILE}, uint32_t{EXC_SIG_MTA}, 0u}) {
    Bytes stream(67126, 0);
    for (int i = 0; i < 4; ++i) stream[i] = static_cast<uint8_t>(signature >> (8 * i));
    MemorySource source(stream);
    EXC_COUNT_HEADER count;
    EXC_BACKUP_HEADER backup;
    const EXC_RESULT result = ExcReadFirstHeaders(source, EXC_FORMAT_CURRENT, 0, &count, &backup);
    EXPECT_EQ(result.code, uint32_t{EXC_STATUS_BAD_STREAM}) << signature;
    // The signature is judged after the first 32 bytes, leaving 67,126 - 32 = 67,094 unread. No
    // larger record is fetched for an unknown signature.
    EXPECT_EQ(source.Left(), stream.size() - 32) << signature;
  }
  // The stream itself is good here; format 2 alone causes the refusal.
  const Bytes stream = StorageGroupStream(EXC_FORMAT_CURRENT, true);
  MemorySource source(stream);
  EXC_COUNT_HEADER count;
  EXC_BACKUP_HEADER backup;
  EXPECT_EQ(ExcReadFirstHeaders(source, 2, 0, &count, &backup).code,
            uint32_t{EXC_STATUS_BAD_STREAM});
}

// With a count header the MTA record keeps its own signature. Without one, its first four bytes
// are overwritten with those of a backup header, FF 'B' 'A' 'K', which is how the older form
// starts.
Bytes MtaStream(bool countHeader) {
  EXC_MTA_HEADER mta;
  mta.databasePath = u"C:\\mtadata\\";
  mta.runDirectory = u"C:\\mtarun\\";
  mta.databaseList = {u"db", u"db\\q.dat"};
  mta.runList = {u"r.log"};
  Bytes bytes(33856);
  EXPECT_EQ(ExcEncodeMtaHeader(mta, bytes.data()), 0u);
  Bytes stream;
  if (countHeader) {
    EXC_COUNT_HEADER count;
    count.build = 5762;
    count.count = 1;
    uint8_t header[32];
    EXPECT_EQ(ExcEncodeCountHeader(count, header), 0u);
    Append(stream, header, 32);
  } else {
    bytes[0] = 0xFF;
    bytes[1] = 'B';
    bytes[2] = 'A';
    bytes[3] = 'K';
  }
  Append(stream, bytes.data(), bytes.size());
  return stream;
}

TEST(ExcReaders, MtaHeadersInBothForms) {
  for (const bool countHeader : {true, false}) {
    const Bytes stream = MtaStream(countHeader);
    MemorySource source(stream);
    EXC_COUNT_HEADER count;
    EXC_MTA_HEADER mta;
    ASSERT_TRUE(ExcReadMtaHeaders(source, 4712, &count, &mta).Ok()) << countHeader;
    EXPECT_EQ(source.Left(), 0u);
    EXPECT_EQ(count.build, countHeader ? 5762u : 4712u);
    EXPECT_EQ(count.version, countHeader ? 3u : 2u);
    EXPECT_EQ(mta.databaseList.size(), 2u);
    EXPECT_EQ(mta.runList, std::vector<std::u16string>{u"r.log"});
    // Rounding the step up gives seven cuts, all short of the end: for 33,888 bytes the step is
    // 4,842 and the last cut is at 29,052.
    for (size_t cut = 0; cut < stream.size(); cut += stream.size() / 7 + 1) {
      const Bytes shorter(stream.begin(), stream.begin() + cut);
      MemorySource cutSource(shorter);
      EXPECT_EQ(ExcReadMtaHeaders(cutSource, 0, &count, &mta).code, kEndOfStream) << cut;
    }
  }
  Bytes wrong = MtaStream(true);
  wrong[32] = 0;  // the MTA header's signature after a count header
  MemorySource source(wrong);
  EXC_COUNT_HEADER count;
  EXC_MTA_HEADER mta;
  EXPECT_EQ(ExcReadMtaHeaders(source, 0, &count, &mta).code, uint32_t{EXC_STATUS_BAD_STREAM});
}

}  // namespace
