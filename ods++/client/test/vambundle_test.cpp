// The restore side's bundle stream: golden records in order with gapless sequence numbers,
// buffers of at most 1 MiB with their offsets, file data flushed as it arrives, renames, and the
// streams refused without anything sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "ods++/kvambundle.h"
#include "ods++/kvampieces.h"
#include "sup/status.h"
#include "vam_records.h"

namespace {

using kbase_fixture::RaisedBy;
using vam_records::Bytes;
using vam_records::FileHeaderFields;
using vam_records::FileHeaderV2;
namespace P = ODS::VamPieces;

// Drives a KVamBundleWriter by hand and compares what reaches its sink with records built byte by
// byte. A stream passes through SignalDataBegin, WriteData and SignalDataEnd, file streams are
// closed by SignalFileEnd and the object by SendBundleEnd, while RecordingSink keeps each buffer
// with its stream id and offset. Object attributes travel on stream 0 and the bundle's records on
// stream 1, and each stream counts its offsets from 0. The sequence number and offsets live in the
// writer across calls, so the tests call Reset before the first stream.
constexpr size_t kMiB = 1048576;

struct Sent {
  uint32_t streamId;
  uint64_t offset;
  Bytes data;
};

// Keeps the writer's buffers in arrival order. A test clears `sent` to look at later output alone,
// and clears `bundle` to play an object for which no bundle begin is sent.
class RecordingSink : public ODS::KVamBufferSink {
 public:
  void WriteVamBuffer(uint32_t streamId, uint64_t offset, std::span<uint8_t const> data) override {
    // The span does not own its bytes, so they are copied to outlive the call.
    sent.push_back({streamId, offset, Bytes(data.begin(), data.end())});
  }
  bool IsBundleObject() const override { return bundle; }

  // The records of stream 1 joined again, split by their size fields.
  std::vector<Bytes> Records() const {
    Bytes stream;
    for (Sent const& s : sent) {
      if (s.streamId == 1) stream.insert(stream.end(), s.data.begin(), s.data.end());
    }
    std::vector<Bytes> records;
    size_t at = 0;
    while (at + 8 <= stream.size()) {
      uint32_t type = bytes::GetU32(stream.data() + at);
      // The XML record has an 8-byte header with the payload length at offset 4; other records
      // hold their total size at offset 16. The XML `<x/>` thus spans 8 + 4 = 12 bytes.
      size_t size = type == 0x000FAFCE ? 8 + bytes::GetU32(stream.data() + at + 4)
                                       : bytes::GetU32(stream.data() + at + 16);
      records.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                           stream.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
    }
    return records;
  }

  std::vector<Sent> sent;
  bool bundle = true;
};

// A file-data record: 24 header bytes, the whole length at 16 and the data length at 20. With
// empty data it is the bare 24-byte record that closes a file.
Bytes FileData(uint32_t sequence, Bytes const& data) {
  Bytes record(24, 0);
  bytes::PutU32(record.data(), 0x41414446);
  bytes::PutU32(record.data() + 4, 0xFEFFEF01);
  bytes::PutU32(record.data() + 12, sequence);
  bytes::PutU32(record.data() + 16, static_cast<uint32_t>(24 + data.size()));
  bytes::PutU32(record.data() + 20, static_cast<uint32_t>(data.size()));
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

Bytes BundleHeader(uint32_t type, uint32_t sequence) {
  Bytes record(20, 0);
  bytes::PutU32(record.data(), type);
  bytes::PutU32(record.data() + 4, 0xFEFFEF01);
  bytes::PutU32(record.data() + 12, sequence);
  bytes::PutU32(record.data() + 16, 20);
  return record;
}

class VamBundleTest : public kbase_fixture::ClassLayerTest {
 protected:
  void Stream(uint32_t dataType, uint32_t streamType, Bytes const& data,
              char const* name = nullptr) {
    // The full size is announced before any data, as the stream header sent ahead of the data
    // already contains it.
    writer_.SignalDataBegin(dataType, data.size(), streamType, name);
    writer_.WriteData(data);
    writer_.SignalDataEnd();
  }
  // Declared before writer_, which is constructed with a reference to it; members are built in
  // declaration order.
  RecordingSink sink_;
  ODS::KVamBundleWriter writer_{sink_};
};

// Attributes, file header, one data stream, file end, XML and bundle end pass through in that
// order. The XML record takes no sequence number, so the end record is number 4 directly after the
// file end's 3.
TEST_F(VamBundleTest, AnObjectGoesOutAsGoldenRecordsNumberedWithoutGaps) {
  writer_.Reset();
  Bytes attributes = {1, 2, 3, 4, 5, 6};
  Stream(P::DATA_OBJECT, 0, attributes);
  writer_.SignalFileBegin();
  Bytes header = FileHeaderV2();
  Stream(P::DATA_FILE, 0, header);
  Stream(P::DATA_WIN32_STREAM, 1, {'a', 'b', 'c'});
  writer_.SignalFileEnd();
  Stream(P::DATA_OBJECT, 1, {'<', 'x', '/', '>'});
  writer_.SendBundleEnd();

  ASSERT_FALSE(sink_.sent.empty());
  EXPECT_EQ(sink_.sent[0].streamId, 0u);
  EXPECT_EQ(sink_.sent[0].offset, 0u);
  EXPECT_EQ(sink_.sent[0].data, attributes);

  Bytes v1 = header;
  // Builds the expected version-1 header independently of the converter: the 72 bytes of inode and
  // volume path go, and the writer's stream id 0 and sequence 1 replace the builder's 5 and 9.
  v1.erase(v1.begin() + 60, v1.begin() + 132);
  bytes::PutU32(v1.data(), 0x41454446);
  bytes::PutU32(v1.data() + 8, 0);
  bytes::PutU32(v1.data() + 12, 1);
  bytes::PutU32(v1.data() + 16, static_cast<uint32_t>(v1.size()));
  // The stream header in front of the data: type at 0, data size at 8 and a name length at 16,
  // zero here.
  Bytes win32(20, 0);
  bytes::PutU32(win32.data(), 1);
  bytes::PutU64(win32.data() + 8, 3);
  win32.insert(win32.end(), {'a', 'b', 'c'});
  Bytes xml = {0xCE, 0xAF, 0x0F, 0x00, 4, 0, 0, 0, '<', 'x', '/', '>'};
  std::vector<Bytes> expected = {
      BundleHeader(0x47454242, 0), v1, FileData(2, win32), FileData(3, {}), xml,
      BundleHeader(0x444E4542, 4)};
  EXPECT_EQ(sink_.Records(), expected);

  // Stream 1 runs on from 0; every record is a buffer of its own.
  uint64_t offset = 0;
  // Skips the first buffer, the attributes on stream 0, which does not move stream 1's offset.
  for (Sent const& s : std::vector<Sent>(sink_.sent.begin() + 1, sink_.sent.end())) {
    EXPECT_EQ(s.streamId, 1u);
    EXPECT_EQ(s.offset, offset);
    offset += s.data.size();
  }
  EXPECT_EQ(writer_.GetSizeTotal(), attributes.size() + offset);

  // A new open numbers from 0 again.
  writer_.Reset();
  sink_.sent.clear();
  writer_.SendBundleEnd();
  EXPECT_EQ(sink_.Records(), std::vector<Bytes>{BundleHeader(0x444E4542, 0)});
  EXPECT_EQ(sink_.sent[0].offset, 0u);
}

// The header took number 0, so the closing record is number 1.
TEST_F(VamBundleTest, AFileEndWithoutADataStreamSendsOnlyTheEmptyRecord) {
  writer_.Reset();
  Stream(P::DATA_FILE, 0, FileHeaderV2());
  size_t before = sink_.sent.size();
  writer_.SignalFileEnd();
  ASSERT_EQ(sink_.sent.size(), before + 1);
  EXPECT_EQ(sink_.sent.back().data, FileData(1, {}));
}

TEST_F(VamBundleTest, FileDataGoesOutInFullRecordsAsItArrives) {
  writer_.Reset();
  // 2.5 MiB plus the 20-byte stream header make 2621460 bytes. Two records take 1048552 each, the
  // 1 MiB buffer less its 24-byte header, and 524356 remain for SignalDataEnd.
  Bytes data(2 * kMiB + kMiB / 2);
  // The values repeat after 256 bytes, which does not divide a record's 1048552, so data placed at
  // the wrong spot shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  writer_.SignalDataBegin(P::DATA_WIN32_STREAM, data.size(), 1, nullptr);
  writer_.WriteData(data);
  ASSERT_EQ(sink_.sent.size(), 2u);
  for (Sent const& s : sink_.sent) {
    EXPECT_EQ(s.data.size(), kMiB);
    EXPECT_EQ(bytes::GetU32(s.data.data() + 20), 1048552u);
  }
  writer_.SignalDataEnd();
  ASSERT_EQ(sink_.sent.size(), 3u);
  EXPECT_EQ(bytes::GetU32(sink_.sent[2].data.data() + 20), 524356u);
  // The stream header and the data, in order, across the three records.
  Bytes joined;
  for (Sent const& s : sink_.sent) joined.insert(joined.end(), s.data.begin() + 24, s.data.end());
  ASSERT_EQ(joined.size(), 20 + data.size());
  EXPECT_EQ(bytes::GetU64(joined.data() + 8), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), joined.begin() + 20));
  // A stream flushed to its last byte adds no empty record at its end.
  sink_.sent.clear();
  // This type gets no 20-byte stream header: exactly 1048552 bytes fill one record, where a header
  // would have forced a second.
  writer_.SignalDataBegin(P::DATA_APPLE, 1048552, 0, nullptr);
  writer_.WriteData(Bytes(1048552, 1));
  writer_.SignalDataEnd();
  EXPECT_EQ(sink_.sent.size(), 1u);
}

// The attributes leave as 1 MiB, 1 MiB and 10 bytes. The XML's 8-byte header pushes its 1 MiB
// payload over the limit, so 8 bytes follow in a second buffer.
TEST_F(VamBundleTest, LongRecordsSpanBuffersWithTheirOffsets) {
  writer_.Reset();
  sink_.bundle = false;
  Bytes attributes(2 * kMiB + 10, 0x5A);
  Stream(P::DATA_OBJECT, 0, attributes);
  ASSERT_EQ(sink_.sent.size(), 3u);  // no bundle begin for an object of another class
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sink_.sent[i].streamId, 0u);
    EXPECT_EQ(sink_.sent[i].offset, i * kMiB);
  }
  EXPECT_EQ(sink_.sent[2].data.size(), 10u);
  Stream(P::DATA_OBJECT, 1, Bytes(kMiB, 'x'));
  ASSERT_EQ(sink_.sent.size(), 5u);
  EXPECT_EQ(sink_.sent[3].offset, 0u);
  EXPECT_EQ(sink_.sent[4].offset, kMiB);
  EXPECT_EQ(sink_.sent[4].data.size(), 8u);
}

TEST_F(VamBundleTest, AWin32StreamHeaderCarriesTheNameInUtf16) {
  writer_.Reset();
  Stream(P::DATA_WIN32_STREAM, 4, {9}, "ab");
  ASSERT_EQ(sink_.sent.size(), 1u);
  Bytes const& record = sink_.sent[0].data;
  // Record header, stream header, two UTF-16 units without a terminator, and one data byte: 49 in
  // all.
  ASSERT_EQ(record.size(), 24u + 20 + 4 + 1);
  EXPECT_EQ(bytes::GetU32(record.data() + 24), 4u);
  EXPECT_EQ(bytes::GetU32(record.data() + 24 + 16), 4u);
  EXPECT_EQ(Bytes(record.begin() + 44, record.end()), (Bytes{'a', 0, 'b', 0, 9}));
}

// The rename stops at a folder boundary, so `C:\Database` is left alone while `c:\data` matches
// despite its case.
TEST_F(VamBundleTest, RenamesRebuildTheHeaderSent) {
  writer_.Reset();
  writer_.SignalPathRename(u"C:\\Data", u"E:\\New", true);
  FileHeaderFields kept;
  kept.paths = {u"C:\\Database\\x*C:\\DATAB~1\\X"};
  FileHeaderFields moved;
  moved.paths = {u"c:\\data\\x*C:\\DATA\\X"};
  Stream(P::DATA_FILE, 0, FileHeaderV2(kept));
  Stream(P::DATA_FILE, 0, FileHeaderV2(moved));
  std::vector<Bytes> records = sink_.Records();
  ASSERT_EQ(records.size(), 2u);
  // An unmatched header is merely converted to version 1, 72 bytes shorter.
  EXPECT_EQ(records[0].size(), FileHeaderV2(kept).size() - 72);
  std::u16string path = u"E:\\New\\x";
  // Eight units give 74 + 16 = 90 bytes; the rebuilt header drops the short name and keeps just
  // the "*".
  ASSERT_EQ(records[1].size(), 74 + 2 * path.size());
  Bytes units;
  vam_records::PutUnits(units, path + u"*");
  EXPECT_TRUE(std::equal(units.begin(), units.end(), records[1].begin() + 64));
  EXPECT_EQ(bytes::GetU32(records[1].data() + 12), 1u);
}

TEST_F(VamBundleTest, RefusedStreamsSendNothingAndLeaveNothingBehind) {
  struct {
    char const* name;
    uint32_t dataType;
    uint32_t streamType;
    Bytes data;
  } cases[] = {
      {"object stream 7", P::DATA_OBJECT, 7, {1, 2}},
      {"file stream 1", P::DATA_FILE, 1, FileHeaderV2()},
      {"data type 5", 5, 0, {1}},
      {"not version 2", P::DATA_FILE, 0, Bytes(200, 0)},
  };
  Bytes mismatch = FileHeaderV2();
  // The size field claims four bytes more than were written.
  bytes::PutU32(mismatch.data() + 16, static_cast<uint32_t>(mismatch.size() + 4));
  writer_.Reset();
  // Runs without a Reset between cases, so each refusal must leave the writer ready for the next
  // stream.
  for (auto const& c : cases) {
    writer_.SignalDataBegin(c.dataType, c.data.size(), c.streamType, nullptr);
    writer_.WriteData(c.data);
    // The refusal comes at the end of the stream, when the collected data is judged, not from
    // WriteData.
    EXPECT_EQ(RaisedBy([&] { writer_.SignalDataEnd(); }).code, SVC_BAD_ARGUMENT) << c.name;
  }
  writer_.SignalDataBegin(P::DATA_FILE, mismatch.size(), 0, nullptr);
  writer_.WriteData(mismatch);
  EXPECT_EQ(RaisedBy([&] { writer_.SignalDataEnd(); }).code, SVC_BAD_ARGUMENT);
  EXPECT_TRUE(sink_.sent.empty());
  // The refused data does not go out with the file's end, and no number was used.
  writer_.SignalFileEnd();
  ASSERT_EQ(sink_.sent.size(), 1u);
  EXPECT_EQ(sink_.sent[0].data, FileData(0, {}));
}

}  // namespace
