// Bundle stream records as the writing side puts them: golden bytes of begin, end, file data,
// file descriptors with hard links, the version-2 conversion and the XML document record; each
// decoded and encoded again byte-equal, every cut refused, and read by the data-stream client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase_fixture.h"
#include "ods++/kentodsvamobject.h"
#include "ods++/kvamheader.h"
#include "sup/status.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kbase_fixture::RaisedBy;
using ODS::VamFileFields;
using ODS::VamPathEntry;
namespace Record = ODS::VamRecord;

class VamRecordTest : public kbase_fixture::ClassLayerTest {};

// Little-endian helpers for writing golden bytes by hand.
void U32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void U64(Bytes& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void Units(Bytes& out, std::u16string const& text) {
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
}
void Tag(Bytes& out, char const* tag) {
  out.insert(out.end(), tag, tag + 4);
}
void Prefix(Bytes& out, char const* tag, uint32_t stream, uint32_t sequence, uint32_t size) {
  Tag(out, tag);
  out.insert(out.end(), {0x01, 0xEF, 0xFF, 0xFE});
  U32(out, stream);
  U32(out, sequence);
  U32(out, size);
}

VamFileFields Fields() {
  VamFileFields fields;
  fields.fileSize = 5;
  fields.attributes = 0x21;
  fields.creationTime = 0x01D0000000000001ull;
  fields.lastAccessTime = 0x01D0000000000002ull;
  fields.lastWriteTime = 0x01D0000000000003ull;
  fields.reparseType = 0;
  return fields;
}

// A version-1 header written by hand: its fixed fields, then each entry, its two zero units,
// and the end mark.
Bytes GoldenFileHeader(uint32_t stream, uint32_t sequence, std::vector<std::u16string> entries) {
  Bytes list;
  for (auto const& entry : entries) {
    Units(list, entry);
    list.insert(list.end(), 4, 0);
  }
  list.insert(list.end(), {0x0A, 0x00, 0x0A, 0x00});
  Bytes out;
  Prefix(out, "FDEA", stream, sequence, static_cast<uint32_t>(64 + list.size()));
  VamFileFields fields = Fields();
  U64(out, fields.fileSize);
  U32(out, fields.attributes);
  U64(out, fields.creationTime);
  U64(out, fields.lastAccessTime);
  U64(out, fields.lastWriteTime);
  U32(out, fields.reparseType);
  U32(out, static_cast<uint32_t>(entries.size()));
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

Bytes Encode(std::vector<VamPathEntry> const& entries, uint32_t stream, uint32_t sequence) {
  Bytes out(Record::FileHeaderV1Size(entries));
  Record::PutFileHeaderV1(out, stream, sequence, Fields(), entries);
  return out;
}

// Every proper prefix of the record refused with 36 by the decoder.
template <typename Decode>
void ExpectEveryCutRefused(Bytes const& record, Decode decode) {
  for (size_t length = 0; length < record.size(); ++length) {
    Bytes cut(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(RaisedBy([&] { decode(cut); }).code, SVC_BAD_ARGUMENT) << "length " << length;
  }
}

TEST_F(VamRecordTest, BeginAndEndAreTwentyBytesOfStreamZero) {
  struct Case {
    uint32_t type;
    char const* tag;
    uint32_t sequence;
  };
  for (Case const& row : {Case{ODS::VamFormat::BUNDLE_BEGIN, "BBEG", 0},
                          Case{ODS::VamFormat::BUNDLE_END, "BEND", 1}}) {
    Bytes golden;
    Prefix(golden, row.tag, 0, row.sequence, 20);
    ASSERT_EQ(golden.size(), 20u);
    Bytes written(20);
    Record::PutBundleHeader(written,
                            {row.type, ODS::VamFormat::BUNDLE_MARKER, 0, row.sequence, 20});
    EXPECT_EQ(written, golden) << row.tag;
    ODS::VamBundleFields fields = Record::GetBundleHeader(golden);
    EXPECT_EQ(fields.type, row.type);
    EXPECT_EQ(fields.size, 20u);
    Bytes again(20);
    Record::PutBundleHeader(again, fields);
    EXPECT_EQ(again, golden);
    ExpectEveryCutRefused(golden, [](Bytes const& cut) { Record::GetBundleHeader(cut); });
    EXPECT_EQ(RaisedBy([&] { Record::PutBundleHeader(std::span(written).first(19), fields); }).code,
              SVC_BAD_ARGUMENT);
  }
}

TEST_F(VamRecordTest, FileDataHeadersCarryTheirLengthAndTheDataFollows) {
  for (std::string const& data : {std::string("hello"), std::string()}) {
    Bytes golden;
    Prefix(golden, "FDAA", 2, 7, static_cast<uint32_t>(24 + data.size()));
    U32(golden, static_cast<uint32_t>(data.size()));
    golden.insert(golden.end(), data.begin(), data.end());
    EXPECT_EQ(golden.size(), data.empty() ? 24u : 29u);
    Bytes written(golden.size());
    Record::PutFileDataHeader(written, 2, 7, static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), written.begin() + 24);
    EXPECT_EQ(written, golden);
    std::span<uint8_t const> read = Record::GetFileData(golden);
    EXPECT_EQ(std::string(read.begin(), read.end()), data);
    ExpectEveryCutRefused(golden, [](Bytes const& cut) { Record::GetFileData(cut); });
  }
  // A length that disagrees with the size field, and another type.
  Bytes wrong;
  Prefix(wrong, "FDAA", 0, 0, 29);
  U32(wrong, 4);
  wrong.insert(wrong.end(), 5, 'x');
  EXPECT_EQ(RaisedBy([&] { Record::GetFileData(wrong); }).code, SVC_BAD_ARGUMENT);
  Bytes other;
  Prefix(other, "FDEA", 0, 0, 24);
  U32(other, 0);
  EXPECT_EQ(RaisedBy([&] { Record::GetFileData(other); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(VamRecordTest, FileDescriptorsHoldEveryNameAndDecodeToTheSameBytes) {
  struct Case {
    char const* name;
    std::vector<VamPathEntry> entries;
    std::vector<std::u16string> texts;
    size_t size;
  };
  std::vector<Case> cases = {
      {"one path, empty short name", {{u"C:\\a.txt", u""}}, {u"C:\\a.txt*"}, 90},
      {"two hard links with short names",
       {{u"C:\\Data\\report.docx", u"C:\\DATA\\REPORT~1.DOC"},
        {u"C:\\Links\\r1.docx", u"C:\\LINKS\\R1~1.DOC"},
        {u"C:\\Links\\r2.docx", u"C:\\LINKS\\R2~1.DOC"}},
       {u"C:\\Data\\report.docx*C:\\DATA\\REPORT~1.DOC", u"C:\\Links\\r1.docx*C:\\LINKS\\R1~1.DOC",
        u"C:\\Links\\r2.docx*C:\\LINKS\\R2~1.DOC"},
       0},
  };
  for (Case const& row : cases) {
    SCOPED_TRACE(row.name);
    Bytes golden = GoldenFileHeader(3, 11, row.texts);
    if (row.size != 0) {
      EXPECT_EQ(golden.size(), row.size);
    }
    EXPECT_EQ(Record::FileHeaderV1Size(row.entries), golden.size());
    EXPECT_EQ(Encode(row.entries, 3, 11), golden);
    // Decoded through the codec and encoded again.
    ODS::VamBundleFields prefix = Record::GetBundleHeader(golden);
    VamFileFields fields = Record::GetFileFieldsV1(golden);
    std::vector<VamPathEntry> entries = Record::GetFilePathsV1(golden);
    ASSERT_EQ(entries.size(), row.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].longPath, row.entries[i].longPath);
      EXPECT_EQ(entries[i].shortPath, row.entries[i].shortPath);
    }
    Bytes again(golden.size());
    Record::PutFileHeaderV1(again, prefix.streamId, prefix.sequenceId, fields, entries);
    EXPECT_EQ(again, golden);
    // The landed walker reads the same list.
    EXPECT_EQ(
        ODS::KVamHeader::ReadPathList(golden, 64, static_cast<uint32_t>(entries.size())).size(),
        entries.size());
    ExpectEveryCutRefused(golden, [](Bytes const& cut) { Record::GetFilePathsV1(cut); });
  }
}

TEST_F(VamRecordTest, DescriptorsWhosePathListDisagreesAreRefused) {
  Bytes twoEntries = GoldenFileHeader(0, 0, {u"C:\\a*", u"C:\\b*"});
  struct Case {
    char const* name;
    Bytes record;
  };
  std::vector<Case> cases;
  {
    Bytes counted = GoldenFileHeader(0, 0, {u"C:\\a*"});
    counted[60] = 2;  // two counted, one present
    cases.push_back({"count 2, one entry", counted});
  }
  {
    Bytes noEnd = twoEntries;
    noEnd[60] = 1;  // the second entry stands where the end mark belongs
    cases.push_back({"count 1, no end mark", noEnd});
  }
  {
    Bytes zero = GoldenFileHeader(0, 0, {u"C:\\a*"});
    zero[60] = 0;
    cases.push_back({"count 0", zero});
  }
  {
    Bytes unterminated = GoldenFileHeader(0, 0, {u"C:\\a*"});
    unterminated.resize(unterminated.size() - 8);
    Units(unterminated, u"xxxx");
    cases.push_back({"entry without terminator", unterminated});
  }
  {
    Bytes sized = GoldenFileHeader(0, 0, {u"C:\\a*"});
    sized[16] = static_cast<uint8_t>(sized[16] + 2);  // size field beyond the bytes
    cases.push_back({"size field past the bytes", sized});
  }
  for (Case const& row : cases) {
    EXPECT_EQ(RaisedBy([&] { Record::GetFilePathsV1(row.record); }).code, SVC_BAD_ARGUMENT)
        << row.name;
  }
  EXPECT_EQ(RaisedBy([] { Record::FileHeaderV1Size({}); }).code, SVC_BAD_ARGUMENT);
  Bytes tooSmall(89);
  EXPECT_EQ(RaisedBy([&] {
              Record::PutFileHeaderV1(tooSmall, 0, 0, Fields(), {{u"C:\\a.txt", u""}});
            }).code,
            SVC_BAD_ARGUMENT);
}

TEST_F(VamRecordTest, VersionTwoInsertsSeventyTwoZeroBytesAndConvertsBack) {
  Bytes v1 = GoldenFileHeader(3, 11, {u"C:\\a.txt*A.TXT", u"C:\\b.txt*B.TXT"});
  Bytes v2 = v1;
  ODS::KVamHeader::ConvertToV2FileHeder(v2);
  ASSERT_EQ(v2.size(), v1.size() + 72);
  Bytes expected(v1.begin(), v1.begin() + 60);
  expected.insert(expected.end(), 72, 0);
  expected.insert(expected.end(), v1.begin() + 60, v1.end());
  expected[0] = '3';
  expected[1] = '3';
  expected[2] = '3';
  expected[3] = 'A';
  uint32_t size = static_cast<uint32_t>(v2.size());
  for (int i = 0; i < 4; ++i) expected[16 + i] = static_cast<uint8_t>(size >> (8 * i));
  EXPECT_EQ(v2, expected);
  Bytes back = v2;
  ODS::KVamHeader::ConvertToV1FileHeder(back);
  EXPECT_EQ(back, v1);
  // Wrong kinds are refused, the record unchanged.
  Bytes again = v2;
  EXPECT_EQ(RaisedBy([&] { ODS::KVamHeader::ConvertToV2FileHeder(again); }).code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(again, v2);
}

TEST_F(VamRecordTest, MetadataHeadersAreReadByTheDataStreamClient) {
  Bytes v1 = GoldenFileHeader(3, 11, {u"C:\\Data\\a.txt*A.TXT", u"C:\\Links\\a.txt*"});
  Bytes v2 = v1;
  ODS::KVamHeader::ConvertToV2FileHeder(v2);
  Record::SetMetadataFieldsV2(v2);
  KB::KHeapPtr<unsigned char> held(v2.data(), static_cast<uint32_t>(v2.size()), "header");
  using Object = ODS::KEntOdsVamObject;
  VamFileFields fields = Fields();
  EXPECT_EQ(Object::ParseFileMetaData_FileAttributes(held), fields.attributes | 0x20);
  EXPECT_EQ(Object::ParseFileMetaData_LastAccessTime(held).GetDword64(), fields.lastWriteTime);
  EXPECT_EQ(Object::ParseFileMetaData_LastWriteTime(held).GetDword64(), fields.lastWriteTime);
  EXPECT_EQ(Object::ParseFileMetaData_CreationTime(held).GetDword64(), fields.creationTime);
  EXPECT_EQ(Object::ParseFileMetaData_FileSize(held).GetDword64(), fields.fileSize);
  EXPECT_EQ(Object::ParseFileMetaData_FileInode(held).GetDword64(), 0u);
  EXPECT_STREQ(static_cast<char const*>(Object::ParseFileMetaData_FileVolumePath(held)), "");
  EXPECT_EQ(Object::ParseFileMetaData_GetFilePathCount(held), 2u);
  EXPECT_STREQ(static_cast<char const*>(Object::ParseFileMetaData_GetFilePath(held, 1)),
               "C:\\Links\\a.txt");
  EXPECT_EQ(ODS::VamRecord::GetBundleHeader(v2).streamId, 0u);
  EXPECT_EQ(ODS::VamRecord::GetBundleHeader(v2).sequenceId, 0u);
  EXPECT_EQ(ODS::VamRecord::GetBundleHeader(v2).size, v1.size() + 72);
  // Back to version 1: the fields the metadata changed stay changed, the rest is the old header.
  Bytes back = v2;
  ODS::KVamHeader::ConvertToV1FileHeder(back);
  ASSERT_EQ(back.size(), v1.size());
  EXPECT_TRUE(std::equal(back.begin() + 60, back.end(), v1.begin() + 60));
}

TEST_F(VamRecordTest, TheXmlDocumentRecordHoldsItsTextAndTerminator) {
  std::string document(1000, 'd');
  uint32_t size = Record::XmlDocumentSize(document);
  EXPECT_EQ(size, 1009u);
  Bytes golden;
  U32(golden, 0x000FAFCE);
  U32(golden, 1001);
  golden.insert(golden.end(), document.begin(), document.end());
  golden.push_back(0);
  Bytes written(size);
  Record::PutXmlDocument(written, document);
  EXPECT_EQ(written, golden);
  EXPECT_EQ(Record::GetXmlDocument(golden), document);
  Bytes again(size);
  Record::PutXmlDocument(again, Record::GetXmlDocument(golden));
  EXPECT_EQ(again, golden);
  ExpectEveryCutRefused(golden, [](Bytes const& cut) { Record::GetXmlDocument(cut); });
  Bytes unterminated = golden;
  unterminated.back() = 'x';
  EXPECT_EQ(RaisedBy([&] { Record::GetXmlDocument(unterminated); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(VamRecordTest, PathListAppendsStayInsideTheirBytes) {
  Bytes list(2 * 3 + 4 + 4);
  size_t end = ODS::KVamHeader::AppendString(list, 0, true, u"abc");
  EXPECT_EQ(end, 10u);
  Bytes expected = {'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0, 0x0A, 0, 0x0A, 0};
  EXPECT_EQ(list, expected);
  Bytes shorter(13);
  EXPECT_EQ(RaisedBy([&] { ODS::KVamHeader::AppendString(shorter, 0, true, u"abc"); }).code,
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(RaisedBy([&] { ODS::KVamHeader::AppendString(shorter, 14, false, u""); }).code,
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(ODS::KVamHeader::CheckPathList(expected, 0, 1), expected.size());
  // A list at the start of its bytes is read like one further in.
  std::vector<VamPathEntry> entries = ODS::KVamHeader::ReadPathList(expected, 0, 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].longPath, u"abc");
}

}  // namespace
