// The bundle header manager over a stream in memory: sequence ids across streams, begin and end
// around the attribute record, three writers whose headers and data never tear, and the reader:
// every kind, class data passed over without recursion, and each size its kind cannot have.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kbase_fixture.h"
#include "kheadermanager.h"
#include "ods++/kvambundle.h"
#include "ods++/kvampieces.h"
#include "osux_fixture.h"
#include "sup/bytes.h"
#include "vam_memory_io.h"
#include "vam_writers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kbase_fixture::RaisedBy;
using vam_memory_io::MemoryIo;
namespace Format = ODS::VamFormat;

// One record of a stream: its prefix and all its bytes.
struct Parsed {
  // Decoded from the first 20 bytes of the record. Those bytes also stay at the front of bytes, so
  // bytes.size() equals prefix.size.
  ODS::VamBundleFields prefix;
  Bytes bytes;
};

// The records of a written stream, each cut by its size field.
std::vector<Parsed> Parse(Bytes const& stream) {
  std::vector<Parsed> records;
  size_t at = 0;
  while (at < stream.size()) {
    // EXPECT reports and carries on, so the break beside it is what ends the loop. Parse then
    // returns the records cut so far, and the caller's count check fails instead of a span running
    // past the stream.
    EXPECT_GE(stream.size() - at, 20u);
    if (stream.size() - at < 20) break;
    Parsed record;
    record.prefix = ODS::VamRecord::GetBundleHeader({stream.data() + at, 20});
    EXPECT_GE(record.prefix.size, 20u);
    EXPECT_LE(record.prefix.size, stream.size() - at);
    // A size below 20 must end the loop: with a size of 0, at would not move and the loop would
    // not end. A size past the rest would make assign read beyond the stream.
    if (record.prefix.size < 20 || record.prefix.size > stream.size() - at) break;
    record.bytes.assign(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + record.prefix.size));
    at += record.prefix.size;
    records.push_back(record);
  }
  return records;
}

// A list of one entry whose short path is empty, for the tests to which the paths do not matter.
std::vector<ODS::VamPathEntry> Entries(std::u16string const& path) {
  return {{path, u""}};
}

// Holds a manager that writes into io_->stream. The tests read or clear that stream directly and
// arm failures in io_ before a call.
class HeaderManagerTest : public kbase_fixture::ClassLayerTest {
 protected:
  void SetUp() override {
    ClassLayerTest::SetUp();
    io_ = new MemoryIo;
    manager_ = std::make_unique<vam::KHeaderManager>(io_, "KHeaderManager");
    manager_->Initialize(nullptr, 0);
  }
  void TearDown() override {
    // The manager goes before the base fixture is torn down, the reverse of the order in SetUp.
    manager_.reset();
    ClassLayerTest::TearDown();
  }

  // A reader over the bytes.
  std::unique_ptr<vam::KHeaderManager> Reader(Bytes const& stream) {
    // The reader gets a copy of the bytes in an object of its own, so a test may clear or rewrite
    // io_->stream without disturbing a reader already made.
    auto* io = new MemoryIo;
    io->stream = stream;
    auto reader = std::make_unique<vam::KHeaderManager>(io, "KHeaderManager");
    reader->Initialize(nullptr, 0);
    return reader;
  }

  // Kept as a plain pointer beside the manager that was built on it. The fixture does not delete
  // it, and the tests use it while manager_ exists.
  MemoryIo* io_ = nullptr;
  std::unique_ptr<vam::KHeaderManager> manager_;
};

TEST_F(HeaderManagerTest, AnObjectWithoutFilesIsItsAttributesABeginAndAnEnd) {
  manager_->SignalBegin();
  manager_->SignalEnd();
  // The attribute record is placed at position 0, ahead of the begin. It adds nothing to this
  // stream, which holds the two headers alone.
  EXPECT_EQ(io_->attributesAt, 0);
  // Two headers of five little-endian 32-bit fields: tag, marker, stream id, sequence id and size.
  // Both are on stream 0 with size 20, and the sequence id goes from 0 in the begin to 1 in the
  // end.
  Bytes expected = {'B', 'B', 'E', 'G', 0x01, 0xEF, 0xFF, 0xFE, 0,   0,   0,    0,    0,    0,
                    0,   0,   20,  0,   0,    0,    'B',  'E',  'N', 'D', 0x01, 0xEF, 0xFF, 0xFE,
                    0,   0,   0,   0,   1,    0,    0,    0,    20,  0,   0,    0};
  EXPECT_EQ(io_->stream, expected);
  EXPECT_EQ(io_->GetPosition(), 40u);
}

TEST_F(HeaderManagerTest, HeadersAreTracedWithTheLastTransfersPositionWhenTheClassIsOn) {
  // The class may already be on or off, so the status is ignored. What matters is that it is off
  // for the first two signals.
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamHdr)));
  manager_->SignalBegin();
  Mark();
  manager_->SignalEnd();
  EXPECT_TRUE(Lines("Writing header").empty());  // a rendering is composed only when on
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamHdr));
  Mark();
  manager_->SignalEnd();
  std::vector<handle_fixture::TraceLine> lines = Lines("KHeaderManager");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "KHeaderManager --BUNDLE END BEGIN--");
  // The begin filled bytes 0 to 19 and the first end 20 to 39, so this header goes to 40. The
  // trace still says 20, where the transfer before it began. rfind with position 0 tests a prefix,
  // which leaves the rest of the line free.
  EXPECT_EQ(lines[1].text.rfind("KHeaderManager Writing header at position 20", 0), 0u);
  EXPECT_EQ(lines[2].text, "KHeaderManager --BUNDLE END END--");
  // The mask drops the top bit, which a line's class may carry besides the class number itself.
  for (auto const& line : lines) EXPECT_EQ(line.traceClass & ~0x80000000u, vam::kTraceVamHdr);
  // Leaves the class off again, so tests that run later do not inherit it.
  SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamHdr)));
}

TEST_F(HeaderManagerTest, AFailedAttributeRecordWritesNoBegin) {
  // The status is an arbitrary one that must come out of SignalBegin unchanged, raised under the
  // function's own name.
  io_->attributeStatus = 0x70021;
  auto raised = RaisedBy([&] { manager_->SignalBegin(); });
  EXPECT_EQ(raised.code, 0x70021u);
  EXPECT_EQ(raised.mask, vam::kTraceCritical);
  EXPECT_EQ(raised.function, "KHeaderManager::SignalBegin");
  // The attribute record is asked for before the begin is written, so its failure must leave the
  // stream without a single byte.
  EXPECT_TRUE(io_->stream.empty());
}

TEST_F(HeaderManagerTest, SequenceIdsRiseInStreamOrderAcrossStreamsAndRestartOnInitialize) {
  // The calls produce seven records with ids 0 to 6: begin, two descriptors, one chunk, two empty
  // data records and the end. One counter serves all streams, so the ids follow the order of the
  // calls and not the stream.
  manager_->SignalBegin();
  manager_->WriteFileHeader(1, {}, Entries(u"C:\\a"));
  manager_->WriteFileHeader(2, {}, Entries(u"C:\\b"));
  Bytes chunk = {1, 2, 3};
  manager_->WriteFileData(2, chunk);
  // An empty span still writes a record. It marks the end of the file's data on that stream.
  manager_->WriteFileData(1, std::span<uint8_t const>());
  manager_->WriteFileData(2, std::span<uint8_t const>());
  manager_->SignalEnd();
  std::vector<Parsed> records = Parse(io_->stream);
  ASSERT_EQ(records.size(), 7u);
  std::vector<uint32_t> streams = {0, 1, 2, 2, 1, 2, 0};
  for (uint32_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].prefix.sequenceId, i);
    EXPECT_EQ(records[i].prefix.streamId, streams[i]) << i;
    EXPECT_EQ(records[i].prefix.marker, Format::BUNDLE_MARKER);
  }
  // 20 bytes of prefix, 4 of data length and the 3 bytes of the chunk.
  EXPECT_EQ(records[3].bytes.size(), 27u);
  // A failed header still used its number.
  io_->failNext = SVC_NO_MEMORY;
  // The stream ends with id 6. The failing end takes 7 and the next one gets 8, so a gap in the
  // ids shows where a header was lost.
  EXPECT_EQ(RaisedBy([&] { manager_->SignalEnd(); }).code, SVC_NO_MEMORY);
  manager_->SignalEnd();
  EXPECT_EQ(Parse(io_->stream).back().prefix.sequenceId, 8u);
  // Emptied by hand so that the begin after Initialize is the first record Parse finds. The
  // position checked below is 20 and not more, so Initialize restarts the position as well as the
  // ids.
  io_->stream.clear();
  manager_->Initialize(nullptr, 0);
  manager_->SignalBegin();
  EXPECT_EQ(Parse(io_->stream).at(0).prefix.sequenceId, 0u);
  EXPECT_EQ(io_->GetPosition(), 20u);
}

TEST_F(HeaderManagerTest, ThreeWritersOfAThousandFilesEachNeverTearAHeaderFromItsData) {
  constexpr uint32_t kFiles = 1000;
  constexpr uint32_t kStreams = 3;
  manager_->SignalBegin();
  auto dataOf = [](uint32_t stream, uint32_t file, uint32_t chunk) {
    // Sizes run from 17 to 316 bytes: file 43, chunk 0 gives 301 % 300 = 1 and so 18 bytes.
    // Records of changing length make a torn write shift everything behind it.
    Bytes data(17 + (file * 7 + chunk) % 300);
    for (size_t i = 0; i < data.size(); ++i) {
      // The content depends on stream, file, chunk and offset, so the check can build it again
      // without storing it. Stream 2, file 1, chunk 1 starts with 62 + 7 + 3 = 72.
      data[i] = static_cast<uint8_t>(stream * 31 + file * 7 + chunk * 3 + i);
    }
    return data;
  };
  std::vector<std::thread> writers;
  for (uint32_t stream = 0; stream < kStreams; ++stream) {
    // The stream number is captured by value because the loop changes it while the threads run.
    // The other captures are references, which stay valid because the threads are joined in this
    // same scope.
    writers.emplace_back([&, stream] {
      for (uint32_t file = 0; file < kFiles; ++file) {
        ODS::VamFileFields fields;
        // The size field carries the file's number, which lets the check below see the order of
        // the files within a stream.
        fields.fileSize = file;
        std::u16string path = u"C:\\s" + std::u16string(1, u'0' + stream) + u"\\f" +
                              ODS::VamToUtf16(KB::KString(std::to_string(file).c_str()));
        manager_->WriteFileHeader(stream, fields, Entries(path));
        for (uint32_t chunk = 0; chunk < 2; ++chunk) {
          // The vector that dataOf returns lives until the end of the full expression, so the span
          // stays valid for the whole call.
          manager_->WriteFileData(stream, std::span<uint8_t const>(dataOf(stream, file, chunk)));
        }
        manager_->WriteFileData(stream, std::span<uint8_t const>());
      }
    });
  }
  // Joined before the end is signalled, so the end is the last record and nothing writes to the
  // stream while it is parsed.
  for (std::thread& writer : writers) writer.join();
  manager_->SignalEnd();

  std::vector<Parsed> records = Parse(io_->stream);
  // Four records to a file, the descriptor, two chunks and the empty end: 2 + 3 * 1000 * 4 = 12002
  // with the begin and the end.
  ASSERT_EQ(records.size(), 2 + kStreams * kFiles * 4);
  // Per stream: the file it described last, and how many chunks of it came.
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> open;
  std::map<uint32_t, uint32_t> nextFile;
  for (size_t i = 0; i < records.size(); ++i) {
    Parsed const& record = records[i];
    // With three writers this holds only if taking a number and writing the record happen as one
    // step. Otherwise a record with a higher id could land first.
    ASSERT_EQ(record.prefix.sequenceId, i);
    uint32_t stream = record.prefix.streamId;
    if (record.prefix.type == Format::FILE_DESCRIPTOR) {
      ODS::VamFileFields fields = ODS::VamRecord::GetFileFieldsV1(record.bytes);
      ASSERT_EQ(fields.fileSize, nextFile[stream]) << "stream " << stream;
      // A descriptor may not arrive while the stream's former file still waits for its empty data
      // record.
      ASSERT_EQ(open.count(stream), 0u);
      open[stream] = {nextFile[stream]++, 0};
      continue;
    }
    if (record.prefix.type != Format::FILE_DATA) continue;
    ASSERT_EQ(open.count(stream), 1u);
    std::span<uint8_t const> data = ODS::VamRecord::GetFileData(record.bytes);
    // References into the map entry, so the chunk++ below counts in the map. The erase invalidates
    // them, which is why the loop goes on at once after it.
    auto& [file, chunk] = open[stream];
    // The third data record of a file must be the empty one, and it closes the file.
    if (chunk == 2) {
      ASSERT_TRUE(data.empty());
      open.erase(stream);
      continue;
    }
    Bytes expected = dataOf(stream, file, chunk++);
    ASSERT_TRUE(std::equal(data.begin(), data.end(), expected.begin(), expected.end()))
        << "stream " << stream << " file " << file;
  }
  // An entry left here would be a file whose empty data record did not come.
  EXPECT_TRUE(open.empty());
  for (uint32_t stream = 0; stream < kStreams; ++stream) EXPECT_EQ(nextFile[stream], kFiles);
}

TEST_F(HeaderManagerTest, TheVersionTwoDescriptorCarriesTheMetadataFields) {
  ODS::VamFileFields fields;
  fields.attributes = 0x1;
  fields.lastAccessTime = 5;
  fields.lastWriteTime = 9;
  {
    // The build methods are called directly here, so the test takes the manager's lock around them
    // itself.
    const KB::KCritSecScopeLock hold(manager_->GetLock(), "KCritSecScopeLock");
    // The plain descriptor is built first to take number 0. The second build replaces it in the
    // manager's header and takes number 1.
    manager_->BuildFileHeader(4, fields, Entries(u"C:\\x"));
    manager_->BuildV2FileHeader(4, fields, Entries(u"C:\\x"));
  }
  vam::KVamHeader& header = manager_->GetHeader();
  EXPECT_EQ(header.GetType(), Format::FILE_HEADER_V2);
  std::span<uint8_t const> bytes = header.Bytes();
  // The given 0x1 comes back as 0x21: the build adds the bit 0x20.
  EXPECT_EQ(ODS::VamFileHeader::FileAttributes(bytes), 0x21u);
  // The last access time is filled from the last write time, so the 9 appears and the 5 that was
  // passed does not.
  EXPECT_EQ(ODS::VamFileHeader::LastAccessTime(bytes), 9u);
  EXPECT_EQ(ODS::VamFileHeader::FileInode(bytes), 0u);
  // This header keeps 0 in both fields, although it was built for stream 4 and had taken number 1.
  EXPECT_EQ(header.GetBundleHeader().sequenceId, 0u);
  EXPECT_EQ(header.GetBundleHeader().streamId, 0u);
  // Nothing was written, but both builds took a number.
  EXPECT_TRUE(io_->stream.empty());
  // Numbers 0 and 1 went to the two builds, so the first record that reaches the stream carries 2.
  manager_->SignalEnd();
  EXPECT_EQ(Parse(io_->stream).at(0).prefix.sequenceId, 2u);
}

// ---- the reader ----

Bytes Header(char const* tag, uint32_t size, Bytes body = {}) {
  Bytes out(20);
  uint32_t type = 0;
  std::memcpy(&type, tag, 4);
  // The size field is written as given, whether or not the body agrees. Header("BBEG", 19, 8
  // bytes) makes 28 bytes that claim to be 19, which is how the refusal tests get their records.
  ODS::VamRecord::PutBundleHeader(out, {bytes::GetU32(reinterpret_cast<uint8_t const*>(tag)),
                                        Format::BUNDLE_MARKER, 0, 0, size});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes ClassData(uint32_t size) {
  // The size counts the 20 bytes of the header, so it must be at least 20: ClassData(28) has a
  // body of 8 zero bytes.
  Bytes body(size - 20, 0);
  return Header("CDAB", size, body);
}

TEST_F(HeaderManagerTest, EveryKindIsReadWithItsCurrentType) {
  manager_->SignalBegin();
  // One entry without a short path and one with it, so both forms of an entry pass through the
  // reader.
  manager_->WriteFileHeader(1, {}, {{u"C:\\a.txt", u""}, {u"C:\\b.txt", u"B.TXT"}});
  Bytes chunk(100, 'z');
  manager_->WriteFileData(1, chunk);
  manager_->WriteFileData(1, std::span<uint8_t const>());
  manager_->SignalEnd();
  std::vector<Parsed> written = Parse(io_->stream);
  auto reader = Reader(io_->stream);
  std::vector<uint32_t> types = {Format::BUNDLE_BEGIN, Format::FILE_DESCRIPTOR, Format::FILE_DATA,
                                 Format::FILE_DATA, Format::BUNDLE_END};
  for (size_t i = 0; i < types.size(); ++i) {
    ASSERT_TRUE(reader->ReadHeader());
    EXPECT_EQ(reader->GetCurrentType(), types[i]);
    std::span<uint8_t const> read = reader->GetHeader().Bytes();
    // The reader's buffer holds the whole record, prefix and data included, byte for byte as
    // written.
    EXPECT_TRUE(
        std::equal(read.begin(), read.end(), written[i].bytes.begin(), written[i].bytes.end()))
        << i;
  }
  EXPECT_EQ(reader->GetIo().GetPosition(), io_->stream.size());
  // The stream's end surfaces as the data stream's status.
  EXPECT_EQ(RaisedBy([&] { reader->ReadHeader(); }).code, vam_memory_io::kEndOfObject);
}

TEST_F(HeaderManagerTest, ClassDataIsPassedOverWholeAndWithoutRecursion) {
  manager_->WriteFileHeader(0, {}, Entries(u"C:\\a"));
  // Copied out of the writer's stream to serve as the real record that follows the class data.
  Bytes descriptor = io_->stream;
  struct Case {
    char const* name;
    Bytes stream;
    uint32_t type;
  };
  std::vector<Case> cases;
  {
    Bytes stream = ClassData(28);
    stream.insert(stream.end(), descriptor.begin(), descriptor.end());
    cases.push_back({"class data then a descriptor", stream, Format::FILE_DESCRIPTOR});
  }
  {
    // 1 MiB is below the 16 MiB limit for class data, so this is skipped and not refused. The
    // record after it uses the second class data tag with a body of 0xFF.
    Bytes stream = ClassData(1u << 20);
    Bytes end = Header("CDAE", 40, Bytes(20, 0xFF));
    stream.insert(stream.end(), end.begin(), end.end());
    Bytes last = Header("BEND", 20);
    stream.insert(stream.end(), last.begin(), last.end());
    cases.push_back({"1 MiB of class data", stream, Format::BUNDLE_END});
  }
  {
    // If each skipped record cost a nested call, 100,000 of them would go that deep into the
    // stack. One call of ReadHeader has to pass them all.
    Bytes one = ClassData(28);
    Bytes stream;
    stream.reserve(one.size() * 100000 + 20);
    for (int i = 0; i < 100000; ++i) stream.insert(stream.end(), one.begin(), one.end());
    Bytes last = Header("BEND", 20);
    stream.insert(stream.end(), last.begin(), last.end());
    cases.push_back({"100,000 class data headers", stream, Format::BUNDLE_END});
  }
  for (Case const& row : cases) {
    auto reader = Reader(row.stream);
    ASSERT_TRUE(reader->ReadHeader()) << row.name;
    EXPECT_EQ(reader->GetCurrentType(), row.type) << row.name;
    EXPECT_EQ(reader->GetIo().GetPosition(), row.stream.size()) << row.name;
  }
}

TEST_F(HeaderManagerTest, SizesAKindCannotHaveAreRefusedBeforeAnyBufferIsSized) {
  manager_->WriteFileHeader(0, {}, {{u"C:\\a", u""}});
  Bytes oneEntry = io_->stream;
  io_->stream.clear();
  manager_->WriteFileHeader(0, {}, {{u"C:\\a", u""}, {u"C:\\b", u""}});
  Bytes twoEntries = io_->stream;
  struct Case {
    char const* name;
    Bytes stream;
    uint64_t position;  // where the reader stands after the refusal
  };
  // A position of 20 shows that the prefix alone was read. The rows with huge sizes have no body
  // at all, so trying to read one would give the end-of-object status and not a corrupt stream.
  std::vector<Case> cases = {
      {"unknown tag", Header("XXXX", 20, Bytes(40, 0)), 20},
      {"begin of 19", Header("BBEG", 19, Bytes(8, 0)), 20},
      {"begin of 21", Header("BBEG", 21, Bytes(8, 0)), 20},
      {"end of 0", Header("BEND", 0), 20},
      {"file data below its header", Header("FDAA", 23, Bytes(8, 0)), 20},
      {"file data past 16 MiB", Header("FDAA", 24 + (16u << 20) + 1), 20},
      {"descriptor of 79", Header("FDEA", 79, Bytes(79, 0)), 20},
      {"descriptor of 4 GiB", Header("FDEA", 0xFFFFFFFFu), 20},
      {"class data of 27", Header("CDAB", 27, Bytes(8, 0)), 20},
      {"class data past 16 MiB", Header("CDAE", (16u << 20) + 1), 20},
  };
  {
    // The length field says 4, but 29 - 24 leaves 5 bytes of data. This shows only once the record
    // is in the buffer, so the reader stands at 29.
    Bytes disagree = Header("FDAA", 29, {4, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'});
    cases.push_back({"file data whose length disagrees", disagree, 29});
  }
  {
    Bytes counted = oneEntry;
    // Byte 60 is the low byte of the descriptor's path count. It now promises a second entry that
    // does not come.
    counted[60] = 2;
    cases.push_back({"count 2 and one entry", counted, counted.size()});
  }
  {
    Bytes noEnd = twoEntries;
    // After the one counted entry the reader finds another entry where the end mark should be.
    noEnd[60] = 1;
    cases.push_back({"count 1 and no end mark", noEnd, noEnd.size()});
  }
  {
    Bytes noEnd = oneEntry;
    // Clears the low byte of the last 16-bit unit, so the end mark is no longer complete.
    noEnd[noEnd.size() - 2] = 0;
    cases.push_back({"an end mark of one unit", noEnd, noEnd.size()});
  }
  for (Case const& row : cases) {
    auto reader = Reader(row.stream);
    auto raised = RaisedBy([&] { reader->ReadHeader(); });
    EXPECT_EQ(raised.code, vam::kStatusCorruptStream) << row.name;
    EXPECT_EQ(raised.mask, vam::kTraceCritical) << row.name;
    EXPECT_EQ(reader->GetIo().GetPosition(), row.position) << row.name;
  }
}

TEST_F(HeaderManagerTest, ADescriptorWhosePathCountDisagreesIsTracedWithBothCounts) {
  manager_->WriteFileHeader(0, {}, {{u"C:\\a", u""}});
  Bytes counted = io_->stream;
  counted[60] = 2;
  // Installed before the reader runs, so that the refusal's trace line is caught.
  osux_fixture::TraceCapture trace;
  auto reader = Reader(counted);
  EXPECT_EQ(RaisedBy([&] { reader->ReadHeader(); }).code, vam::kStatusCorruptStream);
  EXPECT_TRUE(vam_test::HasLine(trace.Texts(vam::kTraceCritical),
                                "Failed to detect all reported paths, reported 2 detected 1"));
}

TEST_F(HeaderManagerTest, DescriptorsAndDataOfAStreamABackupNeverWritesAreRefused) {
  struct Case {
    uint32_t streamId;
    bool descriptor;
    bool refused;
  };
  // Streams 0 to 2 pass and 3 and above are refused, for descriptors and data alike. The writer
  // does not check the id, so it can be used to make the bad records.
  const std::vector<Case> cases = {
      {0, true, false}, {2, true, false},         {2, false, false},         {3, true, true},
      {3, false, true}, {1000000000, true, true}, {0xFFFFFFFF, false, true},
  };
  const Bytes chunk(10, 'q');
  for (Case const& row : cases) {
    SCOPED_TRACE(::testing::Message()
                 << row.streamId << (row.descriptor ? " descriptor" : " data"));
    // Leaves one record for each row. The sequence ids keep rising from row to row, so the reader
    // also accepts a stream whose first id is not 0.
    io_->stream.clear();
    if (row.descriptor) {
      manager_->WriteFileHeader(row.streamId, {}, Entries(u"C:\\a"));
    } else {
      manager_->WriteFileData(row.streamId, chunk);
    }
    auto reader = Reader(io_->stream);
    auto raised = RaisedBy([&] { reader->ReadHeader(); });
    if (row.refused) {
      EXPECT_EQ(raised.code, vam::kStatusCorruptStream);
      EXPECT_EQ(raised.mask, vam::kTraceCritical);
      // Only the bundle header was read: no buffer was sized for what follows.
      EXPECT_EQ(reader->GetIo().GetPosition(), 20u);
    } else {
      // RaisedBy gives code 0 when the call raised nothing.
      EXPECT_EQ(raised.code, 0u);
      EXPECT_EQ(reader->GetHeader().GetBundleHeader().streamId, row.streamId);
      EXPECT_EQ(reader->GetIo().GetPosition(), io_->stream.size());
    }
  }
}

TEST_F(HeaderManagerTest, EveryCutOfAWrittenHeaderIsRefused) {
  manager_->SignalBegin();
  manager_->WriteFileHeader(0, {}, {{u"C:\\a.txt", u"A.TXT"}, {u"C:\\l.txt", u""}});
  Bytes chunk = {'d', 'a', 't', 'a', '!'};
  manager_->WriteFileData(0, chunk);
  for (Parsed const& record : Parse(io_->stream)) {
    // The data record is 20 + 4 + 5 = 29 bytes. Cuts of 20 to 23 are shorter than its own header,
    // and from 24 to 28 the length field disagrees. The begin is 20 bytes long and so has no cut
    // here.
    for (uint32_t length = 20; length < record.prefix.size; ++length) {
      // The record cut and its size field saying so.
      Bytes cut(record.bytes.begin(), record.bytes.begin() + length);
      // The size field is the last of the five prefix fields, at offset 16.
      bytes::PutU32(cut.data() + 16, length);
      // The padding also keeps the stream from ending early. Without it a refusal could be
      // mistaken for the end of the data.
      cut.insert(cut.end(), 64, 0);  // whatever follows is not read as part of it
      auto reader = Reader(cut);
      EXPECT_EQ(RaisedBy([&] { reader->ReadHeader(); }).code, vam::kStatusCorruptStream)
          << record.prefix.type << " cut at " << length;
    }
    // Cut by the end of the stream: the data stream's end, never a header.
    Bytes cut(record.bytes.begin(), record.bytes.end() - 1);
    // One byte is missing and the size field still gives the full length, so the data runs out
    // before the record is whole.
    auto reader = Reader(cut);
    EXPECT_EQ(RaisedBy([&] { reader->ReadHeader(); }).code, vam_memory_io::kEndOfObject);
  }
}

}  // namespace

namespace {

// The data-stream client's restore writer, whose stream-1 buffers are joined into the stream.
class JoiningSink : public ODS::KVamBufferSink {
 public:
  // Appends in the order of the calls. Buffers of other streams are dropped, so stream holds the
  // bundle's records alone.
  void WriteVamBuffer(uint32_t streamId, uint64_t, std::span<uint8_t const> data) override {
    if (streamId == ODS::VamBundle::STREAM_RECORDS)
      stream.insert(stream.end(), data.begin(), data.end());
  }
  bool IsBundleObject() const override { return true; }
  Bytes stream;
};

TEST_F(HeaderManagerTest, AMetadataHeaderRestoredByTheClientIsReadBackAsItsDescriptor) {
  ODS::VamFileFields fields;
  fields.fileSize = 3;
  fields.attributes = 0x1;
  fields.creationTime = 11;
  fields.lastAccessTime = 12;
  fields.lastWriteTime = 13;
  std::vector<ODS::VamPathEntry> entries = {{u"C:\\Data\\a.txt", u"C:\\DATA\\A.TXT"},
                                            {u"C:\\Links\\a.txt", u""}};
  {
    const KB::KCritSecScopeLock hold(manager_->GetLock(), "KCritSecScopeLock");
    manager_->BuildV2FileHeader(1, fields, entries);
  }
  // A view into the manager's header buffer. Nothing may be built in manager_ until the writer has
  // taken these bytes, and the reader below is a manager of its own.
  std::span<uint8_t const> metadata = manager_->GetHeader().Bytes();

  JoiningSink sink;
  ODS::KVamBundleWriter writer(sink);
  writer.Reset();
  Bytes attributes = {1, 2, 3};
  // Sends one data stream in the order the writer expects: begin with its full size, the data,
  // then the end.
  auto stream = [&](uint32_t dataType, uint32_t streamType, std::span<uint8_t const> data) {
    writer.SignalDataBegin(dataType, data.size(), streamType, nullptr);
    writer.WriteData(data);
    writer.SignalDataEnd();
  };
  // The object's attributes go first, before any file. The records read back still start with the
  // bundle's begin.
  stream(ODS::VamPieces::DATA_OBJECT, ODS::VamBundle::OBJECT_ATTRIBUTES, attributes);
  writer.SignalFileBegin();
  stream(ODS::VamPieces::DATA_FILE, ODS::VamBundle::FILE_METADATA, metadata);
  Bytes data = {'a', 'b', 'c'};
  stream(ODS::VamPieces::DATA_WIN32_STREAM, 1, data);
  writer.SignalFileEnd();
  writer.SendBundleEnd();

  auto reader = Reader(sink.stream);
  // The file's one data stream comes back as two data records before the bundle's end.
  std::vector<uint32_t> types = {Format::BUNDLE_BEGIN, Format::FILE_DESCRIPTOR, Format::FILE_DATA,
                                 Format::FILE_DATA, Format::BUNDLE_END};
  for (uint32_t type : types) {
    ASSERT_TRUE(reader->ReadHeader());
    ASSERT_EQ(reader->GetCurrentType(), type);
    std::span<uint8_t const> header = reader->GetHeader().Bytes();
    if (type == Format::FILE_DESCRIPTOR) {
      std::vector<ODS::VamPathEntry> read = ODS::VamRecord::GetFilePathsV1(header);
      ASSERT_EQ(read.size(), entries.size());
      for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].longPath, entries[i].longPath);
        EXPECT_EQ(read[i].shortPath, entries[i].shortPath);
      }
      ODS::VamFileFields back = ODS::VamRecord::GetFileFieldsV1(header);
      EXPECT_EQ(back.fileSize, 3u);
      // The fields return as the build stored them: 0x1 with the bit 0x20 added, and the access
      // time 12 replaced by the write time 13. The size and creation time are unchanged.
      EXPECT_EQ(back.attributes, 0x21u);
      EXPECT_EQ(back.creationTime, 11u);
      EXPECT_EQ(back.lastAccessTime, 13u);
      EXPECT_EQ(back.lastWriteTime, 13u);
    }
  }
  // The reader has used up the joined stream, so no bytes lie between or after the five records.
  EXPECT_EQ(reader->GetIo().GetPosition(), sink.stream.size());
}

}  // namespace
