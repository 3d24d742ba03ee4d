// The bundle records: golden bytes, decode then re-encode, truncations and unended texts
// refused, and the bundle shapes the writer gives.
#include <functional>

#include "bnd_fixture.h"
#include "sup/bytes.h"

namespace {

using bnd_fixture::BundleTest;
using BundleWriterTest = BundleTest;

// One record type as the golden test drives it: encode builds the reference bytes, the u32s and
// textFields offsets index into those bytes, and decodeAndReencode hides the record's type, so one
// loop can run unlike records and look only at a status.
struct RecordCase {
  const char* name;
  uint32_t size;
  std::function<std::vector<uint8_t>()> encode;
  std::function<uint32_t(const uint8_t*, size_t)> decodeAndReencode;  // compares inside
  std::vector<uint32_t> textFields;                                   // offset of each text
  std::vector<std::pair<uint32_t, uint32_t>> u32s;                    // offset, value
};

// The buffer starts as 0xEE instead of zero, so a byte that put leaves unwritten stays 0xEE.
// RoundTrip encodes into a zeroed buffer, where the same byte stays 0, and its comparison then
// fails.
std::vector<uint8_t> Encoded(uint32_t size, const std::function<uint32_t(uint8_t*)>& put) {
  std::vector<uint8_t> out(size, 0xEE);
  EXPECT_EQ(put(out.data()), 0u);
  return out;
}

// Callers name Record explicitly, because it cannot be deduced from a lambda passed where a
// std::function is expected.
template <typename Record>
uint32_t RoundTrip(const uint8_t* bytes, size_t size,
                   uint32_t (*decode)(const uint8_t*, size_t, Record*),
                   const std::function<void(const Record&, uint8_t*)>& encode) {
  Record record;
  uint32_t status = decode(bytes, size, &record);
  // A refusal goes back to the caller before anything is compared, so the truncation and
  // unended-text loops can expect it without raising a failure here. A mismatch after a good
  // decode is reported by the EXPECT, and the result is still 0.
  if (status != 0) return status;
  std::vector<uint8_t> again(size);
  encode(record, again.data());
  EXPECT_EQ(0, std::memcmp(again.data(), bytes, size));
  return 0;
}

std::vector<RecordCase> Cases() {
  std::vector<RecordCase> cases;
  // The first word holds the signature in its low half and the type in its high half: 610 is
  // 0x0262, which over 0xF077 reads 0x0262F077. The two texts take 1024 bytes each, from 48 to
  // 1072 and from 1072 to the record's end at 2096.
  cases.push_back({"section",
                   bnd::kSectionBytes,
                   [] {
                     bnd::SectionRecord r;
                     r.header = bnd::SectionHeader(610, 7, 0);
                     r.status = 5;
                     std::strcpy(r.name1, "/var/db");
                     std::strcpy(r.name2, "second");
                     return Encoded(bnd::kSectionBytes,
                                    [&](uint8_t* o) { return bnd::EncodeSection(r, o); });
                   },
                   [](const uint8_t* b, size_t n) {
                     return RoundTrip<bnd::SectionRecord>(
                         b, n, bnd::DecodeSection, [](const bnd::SectionRecord& r, uint8_t* o) {
                           EXPECT_EQ(bnd::EncodeSection(r, o), 0u);
                         });
                   },
                   {48, 1072},
                   {{0, 0x0262F077}, {4, 7}, {8, 2096}, {12, 0}, {24, 5}}});
  cases.push_back(
      {"file",
       bnd::kFileBytes,
       [] {
         bnd::FileRecord r;
         r.header = bnd::FileHeader();
         r.attributes = 0x21;
         // Eight different bytes show up swapped or misplaced halves: the low word 0x05060708 is
         // expected at 28 and the high word 0x01020304 at 32.
         r.creationTime = 0x0102030405060708ull;
         r.accessTime = 2;
         r.writeTime = 3;
         r.stub = 1;
         r.partSize = bnd::kPartSize;
         std::strcpy(r.path, "/var/db/a.dat");
         return Encoded(bnd::kFileBytes, [&](uint8_t* o) { return bnd::EncodeFile(r, o); });
       },
       [](const uint8_t* b, size_t n) {
         return RoundTrip<bnd::FileRecord>(
             b, n, bnd::DecodeFile,
             [](const bnd::FileRecord& r, uint8_t* o) { EXPECT_EQ(bnd::EncodeFile(r, o), 0u); });
       },
       {80},
       {{0, 0x0402F077},
        {8, 4432},
        {24, 0x21},
        {28, 0x05060708},
        {32, 0x01020304},
        {36, 2},
        {44, 3},
        {60, 1},
        {64, 32768}}});
  // A part has no text, so textFields is empty and only the round trip, the fixed words and the
  // truncations apply. The end flag appears as 1 at offset 12, and the status 18 at 24.
  cases.push_back({"part",
                   bnd::kPartBytes,
                   [] {
                     bnd::PartRecord r;
                     r.header = bnd::PartHeader(0, bnd::kFlagEnd);
                     r.status = 18;
                     return Encoded(bnd::kPartBytes, [&](uint8_t* o) {
                       bnd::EncodePart(r, o);
                       return 0u;
                     });
                   },
                   [](const uint8_t* b, size_t n) {
                     return RoundTrip<bnd::PartRecord>(
                         b, n, bnd::DecodePart,
                         [](const bnd::PartRecord& r, uint8_t* o) { bnd::EncodePart(r, o); });
                   },
                   {},
                   {{0, 0x0501F077}, {4, 0}, {8, 40}, {12, 1}, {24, 18}}});
  cases.push_back(
      {"hive",
       bnd::kHiveBytes,
       [] {
         bnd::HiveRecord r;
         r.header = bnd::HiveHeader();
         // The root is kept at 64 bits: 0x80000002 is expected at 24 and 0xFFFFFFFF at 28, so an
         // encoder that dropped the upper half would fail.
         r.root = 0xFFFFFFFF80000002ull;
         std::strcpy(r.keyName, "SYSTEM");
         std::strcpy(r.hivePath, "C:\\Windows\\system32\\config\\system");
         return Encoded(bnd::kHiveBytes, [&](uint8_t* o) { return bnd::EncodeHive(r, o); });
       },
       [](const uint8_t* b, size_t n) {
         return RoundTrip<bnd::HiveRecord>(
             b, n, bnd::DecodeHive,
             [](const bnd::HiveRecord& r, uint8_t* o) { EXPECT_EQ(bnd::EncodeHive(r, o), 0u); });
       },
       {32, 288},
       {{0, 0x0701F077}, {4, 1}, {8, 1312}, {24, 0x80000002}, {28, 0xFFFFFFFF}}});
  cases.push_back({"stream header",
                   bnd::kStreamHeaderBytes,
                   [] {
                     // Unlike the other cases, this record begins with its id and not with the
                     // signature word. The size needs more than 32 bits on purpose of the check:
                     // 0x123456789 splits into 0x23456789 at 8 and 1 at 12.
                     bnd::StreamHeader h{bnd::kStreamData, 0, 0x123456789ull, 4};
                     return Encoded(bnd::kStreamHeaderBytes, [&](uint8_t* o) {
                       bnd::EncodeStreamHeader(h, o);
                       return 0u;
                     });
                   },
                   [](const uint8_t* b, size_t n) {
                     return RoundTrip<bnd::StreamHeader>(
                         b, n, bnd::DecodeStreamHeader, [](const bnd::StreamHeader& h, uint8_t* o) {
                           bnd::EncodeStreamHeader(h, o);
                         });
                   },
                   {},
                   {{0, 1}, {4, 0}, {8, 0x23456789}, {12, 1}, {16, 4}}});
  return cases;
}

TEST(BundleRecordTest, GoldenBytesReencodeEqualAndTruncationsRefused) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = c.encode();
    ASSERT_EQ(bytes.size(), c.size);
    // A name before :: is looked up only among namespaces and types, so bytes::GetU32 reaches the
    // namespace even though a local vector has the same name.
    for (auto [at, value] : c.u32s) EXPECT_EQ(bytes::GetU32(bytes.data() + at), value) << at;
    EXPECT_EQ(c.decodeAndReencode(bytes.data(), bytes.size()), 0u);
    // The cut runs from 0 to one byte short of the record. Each prefix is copied to a vector of
    // its own, so the rest of the golden record does not lie behind the cut; at 0 the data pointer
    // may be null, and the decoder has to judge the size before it reads.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      std::vector<uint8_t> shorter(bytes.begin(), bytes.begin() + cut);
      ASSERT_EQ(c.decodeAndReencode(shorter.data(), shorter.size()), bnd::kStatusBadRecord) << cut;
    }
    for (uint32_t field : c.textFields) {
      std::vector<uint8_t> unended = bytes;
      // The width is chosen by offset alone, which works while no two record types have texts of
      // different widths at the same offset. The hive's text at 32 takes the 256 default. A new
      // text field of another width needs its offset added here, or the fill would leave a
      // terminator in place or run into the next field.
      const uint32_t width = field == 48 || field == 1072 || field == 288 ? 1024
                             : field == 80                                ? 4096
                                                                          : 256;
      std::memset(unended.data() + field, 'x', width);
      EXPECT_EQ(c.decodeAndReencode(unended.data(), unended.size()), bnd::kStatusBadRecord)
          << field;
    }
  }
}

TEST(BundleRecordTest, BeginRecordIsEightBytesAndChecked) {
  uint8_t bytes[bnd::kBeginBytes];
  bnd::EncodeBegin(3, bytes);
  // In order: the signature 0xF077 and the type 0x0101, both low byte first, then the section
  // count 3 in four bytes.
  const uint8_t golden[] = {0x77, 0xF0, 0x01, 0x01, 3, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes, golden, sizeof golden));
  uint32_t sections = 0;
  EXPECT_EQ(bnd::DecodeBegin(bytes, sizeof bytes, &sections), 0u);
  EXPECT_EQ(sections, 3u);
  for (size_t cut = 0; cut < sizeof bytes; ++cut) {
    EXPECT_EQ(bnd::DecodeBegin(bytes, cut, &sections), bnd::kStatusBadRecord);
  }
  // One bit is flipped in each signature and type byte in turn, for example 0x77 to 0x67. The
  // count bytes 4 to 7 are left out, since this loop covers only the fields with a fixed value.
  for (size_t at : {0, 1, 2, 3}) {
    uint8_t edited[bnd::kBeginBytes];
    std::memcpy(edited, bytes, sizeof edited);
    edited[at] ^= 0x10;
    EXPECT_EQ(bnd::DecodeBegin(edited, sizeof edited, &sections), bnd::kStatusBadRecord) << at;
  }
}

TEST(BundleRecordTest, WrongTypeOrSignatureAndLongStreamNamesRefused) {
  bnd::PartRecord part;
  part.header = bnd::PartHeader(4, 0);
  uint8_t bytes[bnd::kPartBytes];
  bnd::EncodePart(part, bytes);
  bnd::FileRecord file;
  // The part is copied into a buffer of a file record's full size, so the refusal cannot come from
  // a short buffer. The copy is taken before the signature is damaged below, which leaves its
  // first two bytes valid.
  std::vector<uint8_t> asFile(bnd::kFileBytes, 0);
  std::memcpy(asFile.data(), bytes, sizeof bytes);
  EXPECT_EQ(bnd::DecodeFile(asFile.data(), asFile.size(), &file), bnd::kStatusBadRecord);
  bytes[0] ^= 1;
  EXPECT_EQ(bnd::DecodePart(bytes, sizeof bytes, &part), bnd::kStatusBadRecord);

  // The name limit is inclusive: a header with exactly the maximum decodes, and one byte more is
  // refused. The encoder's output is used for both, so it is the decoder that has to hold the
  // limit.
  bnd::StreamHeader header{bnd::kStreamData, 0, 0, bnd::kMaxStreamNameBytes};
  uint8_t stream[bnd::kStreamHeaderBytes];
  bnd::EncodeStreamHeader(header, stream);
  EXPECT_EQ(bnd::DecodeStreamHeader(stream, sizeof stream, &header), 0u);
  header.nameSize = bnd::kMaxStreamNameBytes + 1;
  bnd::EncodeStreamHeader(header, stream);
  EXPECT_EQ(bnd::DecodeStreamHeader(stream, sizeof stream, &header), bnd::kStatusBadRecord);
}

TEST(BundleRecordTest, TextsThatDoNotFitAreNotEncoded) {
  bnd::SectionRecord section;
  // Filling the whole member leaves no room for a terminating zero. Encoding reports this as a bad
  // argument, while an unended text met in decoding is a bad record.
  std::memset(section.name1, 'a', sizeof section.name1);
  std::vector<uint8_t> out(bnd::kSectionBytes);
  EXPECT_EQ(bnd::EncodeSection(section, out.data()), bnd::kStatusBadArgument);
}

TEST_F(BundleWriterTest, EmptyOneSectionBundleIs4200Bytes) {
  uint64_t offset = 0;
  ASSERT_EQ(BndEndSection(&ctx_, 610, 0, &offset), 0u);  // nothing before a section
  EXPECT_EQ(offset, 0u);
  ASSERT_EQ(PrvWriteBundleCountHeader(&ctx_, 1, &offset), 0u);
  // The count header alone opens no section, so this call also succeeds without writing, and the
  // offset stays at the header's 8 bytes.
  ASSERT_EQ(BndEndSection(&ctx_, 610, 0, &offset), 0u);
  EXPECT_EQ(offset, 8u);
  ASSERT_EQ(PrvWriteBundleHeader(&ctx_, 610, bnd::kCountUnknown, 0, 0, "/db", "", &offset), 0u);
  ASSERT_EQ(BndEndSection(&ctx_, 610, 7, &offset), 0u);
  ASSERT_EQ(BndFinish(&ctx_), 0u);
  EXPECT_EQ(offset, 4200u);
  ASSERT_EQ(stream_.bytes.size(), 4200u);
  bnd::SectionRecord closing;
  // The total is 8 + 2096 + 2096 = 4200, with the opening section record at 8 and the closing one
  // at 2104. The closing record has the section's type, the end flag and the status 7 given to
  // BndEndSection.
  ASSERT_EQ(bnd::DecodeSection(stream_.bytes.data() + 2104, 2096, &closing), 0u);
  EXPECT_EQ(closing.header.type, 610);
  EXPECT_EQ(closing.header.value, 0u);
  EXPECT_EQ(closing.header.flags, 1u);
  EXPECT_EQ(closing.status, 7u);
  EXPECT_EQ(stream_.flushes, 1u);
}

// The Linux build's backup stream of a file: one data stream (the Windows build's is Windows'
// own, test/win/bndwin_test.cpp).
#if !defined(KR_WIN_BUILD)
TEST_F(BundleWriterTest, FilePartsFollowTheirStream) {
  // The parts carry the 20-byte stream header as well as the contents, cut at 32768. So 1 byte
  // gives 21, 32748 fills one part exactly, and 69980 + 20 = 70000 gives two full parts and 4464.
  // An empty file has no stream header and so no data part.
  struct Case {
    size_t size;
    std::vector<uint32_t> parts;  // values of the parts; the last one, 0, follows
  } cases[] = {
      {0, {}},
      {1, {21}},
      {32748, {32768}},
      {69980, {32768, 32768, 4464}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = Path("f" + std::to_string(c.size));
    const std::string content = bnd_fixture::Pattern(c.size, 3);
    bnd_fixture::WriteBytes(path, content);
    // The context keeps its pointer to stream_, so assigning a fresh value empties the stream in
    // place without a new context. The offset restarts at 0 along with it, which lets both be
    // compared with the same expected length.
    stream_ = bnd_fixture::MemoryStream{};
    uint64_t offset = 0;
    ASSERT_EQ(BndAddFile(&ctx_, path.c_str(), nullptr, nullptr, &offset), 0u);
    // The sum starts with the file record and the closing part, which are there even for an empty
    // file; each data part adds its own record and its value. One byte of content gives 4432 + 40
    // + 40 + 21 = 4533.
    size_t expected = bnd::kFileBytes + bnd::kPartBytes;
    for (uint32_t v : c.parts) expected += bnd::kPartBytes + v;
    EXPECT_EQ(offset, expected);
    ASSERT_EQ(stream_.bytes.size(), expected);
    bnd::FileRecord file;
    ASSERT_EQ(bnd::DecodeFile(stream_.bytes.data(), bnd::kFileBytes, &file), 0u);
    EXPECT_STREQ(file.path, path.c_str());
    EXPECT_EQ(file.partSize, 32768u);
    EXPECT_EQ(file.stub, 0u);
    // Only two attribute bits are checked, 0x20 set and 0x10 clear; the others may differ with the
    // file system.
    EXPECT_EQ(file.attributes & 0x30, 0x20u);
    std::vector<bnd_fixture::Part> parts = bnd_fixture::PartsAfterFileRecord(stream_.bytes, 0);
    ASSERT_EQ(parts.size(), c.parts.size() + 1);
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(parts[i].value, c.parts[i]);
      EXPECT_EQ(parts[i].flags, 0u);
    }
    EXPECT_EQ(parts.back().value, 0u);
    EXPECT_EQ(parts.back().flags, 1u);
    EXPECT_EQ(parts.back().status, 0u);
    // For an empty file the closing part comes straight after the file record, so there is no
    // header to decode. Otherwise it lies behind the first part's record, and its size counts the
    // contents alone: 1 where the part's value is 21.
    if (c.size != 0) {
      bnd::StreamHeader header;
      ASSERT_EQ(bnd::DecodeStreamHeader(stream_.bytes.data() + bnd::kFileBytes + bnd::kPartBytes,
                                        20, &header),
                0u);
      EXPECT_EQ(header.id, 1u);
      EXPECT_EQ(header.size, c.size);
      EXPECT_EQ(header.nameSize, 0u);
    }
  }
}

#endif

}  // namespace
