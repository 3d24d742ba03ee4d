// The version 6 reader: media headers, the translation of each record into the version 7
// record the device controller expects, attribute conversion, and the limits on damaged media.
#include "ltf6read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_store.h"
#include "dtb/path.h"
#include "handle_fixture.h"
#include "kernel_services.h"
#include "sup/message.h"
#include "trace_int.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Uncompressed data comes back under this tag, for attributes and file data alike. logStrId tells
// the two apart: 0 for attributes, and 1 or 5 for data in these tests.
constexpr uint32_t kDatu = LtfTag("DATU");

// The source must be a different vector from the target, because insert may move the target's
// storage while its own range is still being read.
void Append(Bytes& to, const Bytes& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

// Gives four bytes, low byte first, the order in which Parse and DwordOf put them together again.
Bytes Word(uint32_t value) {
  Bytes bytes;
  PutWord(bytes, 0, value);
  return bytes;
}

// A version 6 record: the 32-byte header and the body, padded to the 32-byte segment.
Bytes Record(uint32_t stream, const char (&tag)[5], uint32_t value, uint64_t value64,
             const Bytes& body, uint32_t length) {
  // Starting from 32 zero bytes leaves the word at offset 28 clear, since the 64-bit value at 20
  // ends just before it.
  Bytes bytes(32, 0);
  PutChars(bytes, 0, "F600");
  PutWord(bytes, 4, stream);
  // The length is a separate argument so that a test can claim more than the body holds. The
  // padding below follows the real body, not this number.
  PutWord(bytes, 8, length);
  PutWord(bytes, 12, LtfTag(tag));
  PutWord(bytes, 16, value);
  PutWords(bytes, 20, value64);
  Append(bytes, body);
  // Rounds up to whole segments so that the next record starts on a 32-byte boundary. A 40-byte
  // body makes 72 bytes, padded to 96; an empty body stays at 32.
  bytes.resize((bytes.size() + 31) / 32 * 32, 0);
  return bytes;
}

// The honest form: the length field is the unpadded body size, so a reader must allow for the
// padding itself.
Bytes Record(uint32_t stream, const char (&tag)[5], uint32_t value, uint64_t value64,
             const Bytes& body) {
  return Record(stream, tag, value, value64, body, static_cast<uint32_t>(body.size()));
}

// One attribute is a tag word, a length word and the data, padded to four bytes. The length leaves
// out the padding: three data bytes give length 3 and take 8 + 4 = 12 bytes.
Bytes Attribute(uint32_t tag, const Bytes& data) {
  Bytes bytes = Word(tag);
  Append(bytes, Word(static_cast<uint32_t>(data.size())));
  Append(bytes, data);
  bytes.resize((bytes.size() + 3) / 4 * 4, 0);
  return bytes;
}

// A path component in the old layout, which OldPath turns into bytes.
struct OldComponent {
  uint32_t classId;
  uint8_t nameSpace;
  std::string name;
};

// Writes a count word, then the components back to back. They carry no length of their own, so a
// reader has to find the end of the name and round up to four bytes to reach the next one.
Bytes OldPath(const std::vector<OldComponent>& components) {
  Bytes bytes = Word(static_cast<uint32_t>(components.size()));
  for (const OldComponent& c : components) {
    Bytes one = Word(c.classId);
    one.resize(8, 0);
    // The name space is the single byte at offset 7, directly before the name; bytes 4 to 6 stay
    // zero.
    one[7] = c.nameSpace;
    PutChars(one, 8, c.name.c_str());
    // The terminator goes in before the padding, so a name whose length is a multiple of four
    // still ends in a zero. "C:" takes 8 + 2 + 1 = 11 bytes, padded to 12.
    one.push_back(0);
    one.resize((one.size() + 3) / 4 * 4, 0);
    Append(bytes, one);
  }
  return bytes;
}

// One attribute as Parse found it; data is a copy without the padding, so it outlives the raw
// buffer.
struct Tagged {
  uint32_t tag;
  Bytes data;
};

// The attributes of raw bytes, in order.
std::vector<Tagged> Parse(const uint8_t* raw, uint32_t size) {
  std::vector<Tagged> found;
  uint32_t at = 0;
  // Fewer than eight bytes left cannot hold a tag and a length, so the walk ends there.
  while (at + 8 <= size) {
    uint32_t tag = raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 | uint32_t{raw[at + 3]} << 24;
    // The length is taken from three bytes; the fourth byte of that word is left out.
    uint32_t length = raw[at + 4] | raw[at + 5] << 8 | raw[at + 6] << 16;
    found.push_back({tag, Bytes(raw + at + 8, raw + at + 8 + length)});
    // Steps over the padding as well: a length of 3 moves on by 8 + 4 = 12 bytes, the same
    // rounding as in Attribute.
    at += 8 + (length + 3) / 4 * 4;
  }
  return found;
}

// Looks for the first attribute with this tag and exactly four bytes of data, passing over one of
// another size. 0xFFFFFFFF stands for "not found", so a test cannot tell it from a stored value of
// the same bits.
uint32_t DwordOf(const std::vector<Tagged>& attributes, uint32_t tag) {
  for (const Tagged& a : attributes) {
    if (a.tag == tag && a.data.size() == 4) {
      return a.data[0] | a.data[1] << 8 | a.data[2] << 16 | uint32_t{a.data[3]} << 24;
    }
  }
  return 0xFFFFFFFF;
}

// The pointer leads into the given vector, so that vector must outlive it and stay unchanged. A
// missing tag gives null.
const Tagged* Find(const std::vector<Tagged>& attributes, uint32_t tag) {
  for (const Tagged& a : attributes) {
    if (a.tag == tag) return &a;
  }
  return nullptr;
}

// An old attribute block of a file of `oldClass` below machine, volume and directory.
Bytes FileAttributes(uint32_t oldClass, bool compressed = false) {
  // Without the compression tag the block is 12 + 56 + 12 + 12 + 70008 = 70100 bytes. It is above
  // 64 KiB yet still converted, which shows that the 64 KiB limit applies to a tag and not to the
  // block.
  Bytes block = Attribute(3, Word(oldClass));
  Append(block, Attribute(4, OldPath({{0x30B, 0, "HOST"}, {0x400, 1, "C:"}, {0x401, 1, "data"}})));
  Append(block, Attribute(20, Word(7)));
  Append(block, Attribute(9, {'a', 'b', 'c'}));
  Append(block, Attribute(77, Bytes(70000, 0x5A)));  // longer than any tag kept
  // Tag 22 with the value 1 marks the object as compressed, so its later data records come back as
  // DATC instead of DATU.
  if (compressed) Append(block, Attribute(22, Word(1)));
  return block;
}

// Attribute buffers come from the kernel's tagged memory.
class Lf6Kernel : public ::testing::Test {
 protected:
  void SetUp() override { KernelServices::Start(); }
  void TearDown() override { KernelServices::Stop(); }
};

// Runs a reader against a medium built in memory. The kernel must be up before the reader is
// created and stay up until it is released, so TearDown undoes the steps of SetUp in reverse.
class Lf6Read : public Lf6Kernel {
 protected:
  void SetUp() override {
    Lf6Kernel::SetUp();
    // The sink is set before the reader exists and cleared after its release. It points at a
    // member of this fixture, so it must not stay registered beyond the test.
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace_);
    ASSERT_EQ(Lf6Reader::Create(&reader_), SVC_OK);
  }
  void TearDown() override {
    Lf6Reader::Release(reader_);
    PrvSetTraceSink(nullptr, nullptr);
    Lf6Kernel::TearDown();
  }

  // The buffer borrows data_, so buffers from successive calls share one area and a later read
  // overwrites what an earlier one delivered. Compare or copy the bytes first.
  LTF_BUFFER Buffer() {
    LTF_BUFFER buffer{};
    buffer.options = 3;
    buffer.dataCapacity = static_cast<uint32_t>(data_.size());
    buffer.data = data_.data();
    return buffer;
  }

  // Reads the next header; the translated buffer.
  LTF_BUFFER Next(ByteStore& store, uint32_t expected = SVC_OK) {
    // SVC_OK alone does not mean there is a record to pass on: a record without a translation also
    // gives SVC_OK, with tag 0. Callers therefore check the tag too.
    LTF_BUFFER buffer = Buffer();
    EXPECT_EQ(reader_->ReadHeader(store, &buffer), expected);
    return buffer;
  }

  handle_fixture::TraceLines trace_;
  Lf6Reader* reader_ = nullptr;
  Bytes data_ = Bytes(4096, 0);
};

TEST_F(Lf6Read, AStreamTranslatesIntoVersion7Records) {
  Bytes begin = Word(0);
  // The second word of the stream begin is the one that returns as logStrId; phyStrId comes from
  // the stream number in the record header.
  Append(begin, Word(0xABC));
  Append(begin, Bytes(8, 0));
  Bytes objectData(40);
  for (uint32_t i = 0; i < 40; ++i) objectData[i] = static_cast<uint8_t>(0x80 + i);
  Bytes medium = Record(2, "FBGN", 0, 0, begin);
  Append(medium, Record(2, "OBGN", 0, 0x1234, {}));
  Append(medium, Record(2, "DATA", 0, 0, FileAttributes(0x402)));
  // The offset needs more than 32 bits, so a reader that dropped the high word would return 5
  // here. The low word, 5, is used again in the object's size below.
  Append(medium, Record(2, "DATA", 1, 0x100000005, objectData));
  Append(medium, Record(2, "OEND", 0, 0x77, {}));
  Append(medium, Record(2, "FEND", LtfTag("FEND"), 0, {}, 1000));  // its length is not skipped
  ByteStore store(medium, 32);

  LTF_BUFFER b = Next(store);
  EXPECT_EQ(b.tag, LtfTag("SBGN"));
  EXPECT_EQ(b.logStrId, 0xABCu);
  EXPECT_EQ(b.phyStrId, 2u);
  EXPECT_EQ(b.cmpSize, 0u);
  EXPECT_EQ(b.offset, 0u);

  b = Next(store);
  EXPECT_EQ(b.tag, LtfTag("OBGN"));
  EXPECT_EQ(b.logStrId, 0u);
  EXPECT_EQ(b.phyStrId, 2u);
  EXPECT_EQ(b.compType, 0u);
  EXPECT_EQ(b.offset, 0x1234u);

  b = Next(store);
  EXPECT_EQ(b.tag, kDatu);
  EXPECT_EQ(b.logStrId, 0u);
  EXPECT_EQ(b.phyStrId, 2u);
  // The reader has converted the attributes by the time it returns the header, so cmpSize is the
  // size of the converted block and not of the old one.
  EXPECT_EQ(b.uncSize, b.cmpSize);
  uint32_t got = 0;
  ASSERT_EQ(reader_->ReadData(store, &b, b.cmpSize, &got), SVC_OK);
  ASSERT_EQ(got, b.cmpSize);
  std::vector<Tagged> converted = Parse(data_.data(), got);
  ASSERT_GE(converted.size(), 3u);
  EXPECT_EQ(converted[0].tag, 48u);
  EXPECT_EQ(DwordOf(converted, 48), 1u);
  EXPECT_EQ(converted[1].tag, 44u);
  EXPECT_EQ(DwordOf(converted, 44), 15000u);
  EXPECT_EQ(converted[2].tag, 45u);
  EXPECT_EQ(DwordOf(converted, 45), 16u);
  EXPECT_EQ(DwordOf(converted, 3), 0x603u);
  EXPECT_EQ(DwordOf(converted, 20), 7u);
  ASSERT_NE(Find(converted, 9), nullptr);
  EXPECT_EQ(Find(converted, 9)->data, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(Find(converted, 77), nullptr) << "tags above 64 KiB are left out";

  b = Next(store);
  EXPECT_EQ(b.tag, kDatu);
  EXPECT_EQ(b.logStrId, 1u);
  EXPECT_EQ(b.phyStrId, 2u);
  EXPECT_EQ(b.cmpSize, 40u);
  EXPECT_EQ(b.uncSize, 40u);
  EXPECT_EQ(b.offset, 0x100000005u);
  ASSERT_EQ(reader_->ReadData(store, &b, 40, &got), SVC_OK);
  EXPECT_EQ(got, 40u);
  EXPECT_EQ(Bytes(data_.begin(), data_.begin() + 40), objectData);

  b = Next(store);
  EXPECT_EQ(b.tag, LtfTag("OEND"));
  EXPECT_EQ(b.logStrId, 0x77u);
  EXPECT_EQ(b.phyStrId, 2u);
  EXPECT_EQ(b.offset, 45u) << "the object's size: the data length and the value's low word";

  b = Next(store);
  EXPECT_EQ(b.tag, 0u) << "FEND has no translation";
  EXPECT_EQ(store.skipped(), 0u);
  // With all records used up, the next header read fails with 4042, again with tag 0.
  EXPECT_EQ(Next(store, 4042).tag, 0u);
  // The options set in the buffer must reach the store with the calls it recorded, header and data
  // reads alike.
  for (uint32_t options : store.options()) EXPECT_EQ(options, 3u);
}

TEST_F(Lf6Read, RecordsAndDataReadsAreTraced) {
  Bytes medium = Record(2, "OBGN", 0, 0, {});
  Append(medium, Record(2, "DATA", 0, 0, Attribute(3, Word(0x402))));
  ByteStore store(medium, 32);
  Next(store);
  LTF_BUFFER b = Next(store);
  uint32_t got = 0;
  ASSERT_EQ(reader_->ReadData(store, &b, b.cmpSize, &got), SVC_OK);
  // The number in front is the position after the read: 0x20 once the first 32-byte header is in.
  // The type is the tag as a little-endian word, so OBGN shows as 4e47424f.
  EXPECT_EQ(trace_.Matching("00000020 : Header read on stream 2, type 4e47424f OBGN").size(), 1u);
  EXPECT_EQ(trace_.Matching("Header read on stream 2, type 41544144 DATA").size(), 1u);
  EXPECT_EQ(trace_.Matching("Tag Id 00000003, length 4").size(), 1u);
  // The three opening tags and the class, 12 bytes each.
  EXPECT_EQ(trace_.Matching("00000060 : Read 00000030 bytes of data").size(), 1u);
}

TEST_F(Lf6Read, MachineThenVolumeGainsTheFileSystemComponent) {
  // Starts as true so that the check below proves Convert clears the flag itself.
  bool dropped = true;
  Bytes block = FileAttributes(0x402);
  ASSERT_EQ(reader_->Convert(block.data(), static_cast<uint32_t>(block.size()), &dropped), SVC_OK);
  ASSERT_FALSE(dropped);
  uint32_t length = 0;
  ASSERT_EQ(SvcGetRawAttributeBufferLength(reader_->converted(), &length), SVC_OK);
  Bytes raw(length);
  uint32_t copied = 0;
  ASSERT_EQ(SvcRawReadFromAttributeBuffer(reader_->converted(), 0, length, raw.data(), &copied),
            SVC_OK);
  std::vector<Tagged> converted = Parse(raw.data(), copied);
  const Tagged* path = Find(converted, 4);
  ASSERT_NE(path, nullptr);
  _tagDTBPATH record{};
  std::copy(path->data.begin(), path->data.end(), reinterpret_cast<uint8_t*>(&record));
  EXPECT_EQ(EntGetPathLength(&record), path->data.size());
  ASSERT_EQ(record.count, 4u);
  struct Want {
    uint32_t classId;
    uint16_t nameSpace;
    std::string name;
  };
  // Three old components become four: 0x30B turns into 0x403, 0x400 into 0x601 and 0x401 into
  // 0x602. The 0x600 component is put in between machine and volume, with its name from the
  // message table.
  const Want want[] = {{0x403, 1, "HOST"},
                       {0x600, 5, SvcGetMessagePtr(0x2803AE)},
                       {0x601, 2, "C:"},
                       {0x602, 2, "data"}};
  for (uint32_t i = 0; i < 4; ++i) {
    _tagDTBCOMP component{};
    ASSERT_EQ(EntGetPathComponent(&record, i, &component), SVC_OK);
    EXPECT_EQ(component.classId, want[i].classId) << i;
    EXPECT_EQ(component.nameSpace, want[i].nameSpace) << i;
    EXPECT_EQ(std::string(component.name), want[i].name) << i;
  }
}

TEST_F(Lf6Read, AnObjectWhoseClassOrPathCannotBeMappedIsDropped) {
  std::vector<OldComponent> deep;
  // Each component takes 8 + 250 + 1 bytes, padded to 260, so twenty of them and the count make
  // 5204 bytes: well formed, but too long to be mapped.
  for (int i = 0; i < 20; ++i) deep.push_back({0x401, 1, std::string(250, 'd')});
  Bytes longPath = Attribute(3, Word(0x402));
  Append(longPath, Attribute(4, OldPath(deep)));
  Bytes damagedPath = Attribute(3, Word(0x402));
  // The count says nine components, but only four bytes follow it.
  Append(damagedPath, Attribute(4, Bytes{9, 0, 0, 0, 0, 4, 0, 0}));
  const Bytes blocks[] = {FileAttributes(0x999), longPath, damagedPath};
  for (const Bytes& block : blocks) {
    Bytes medium = Record(1, "OBGN", 0, 0, {});
    Append(medium, Record(1, "DATA", 0, 0, block));
    Append(medium, Record(1, "DATA", 1, 0, Bytes(100, 0xF6)));  // would read as "F600" words
    Append(medium, Record(1, "OEND", 0, 0, {}));
    Append(medium, Record(1, "OBGN", 0, 0, {}));
    Append(medium, Record(1, "DATA", 0, 0, FileAttributes(0x402)));
    ByteStore store(medium, 32);
    // The object begin is handed over before its attributes are seen, so a dropped object still
    // shows its OBGN without a matching OEND. The drop ends at the next OBGN.
    EXPECT_EQ(Next(store).tag, LtfTag("OBGN"));
    EXPECT_EQ(Next(store).tag, 0u) << "no DATU for the attributes";
    EXPECT_EQ(Next(store).tag, 0u) << "no DATU for the data";
    EXPECT_EQ(Next(store).tag, 0u) << "no OEND";
    EXPECT_EQ(Next(store).tag, LtfTag("OBGN"));
    EXPECT_EQ(Next(store).tag, kDatu) << "the next object is whole again";
  }
}

TEST_F(Lf6Read, OldClassesSetTheKindAndTheDataKind) {
  struct Case {
    uint32_t oldClass;
    uint32_t kind;
    uint32_t dataKind;
  };
  // The block holds kind 7 in tag 20. Class 0x41C replaces it with 17 and 0x41D with 1, while
  // 0x402 leaves 7 in place. The data kind is what the following data record returns in logStrId.
  for (Case c : {Case{0x41C, 17, 5}, Case{0x41D, 1, 1}, Case{0x402, 7, 1}}) {
    Bytes medium = Record(0, "OBGN", 0, 0, {});
    Append(medium, Record(0, "DATA", 0, 0, FileAttributes(c.oldClass)));
    Append(medium, Record(0, "DATA", 1, 0, Bytes(8, 1)));
    ByteStore store(medium, 32);
    Next(store);
    LTF_BUFFER b = Next(store);
    uint32_t got = 0;
    ASSERT_EQ(reader_->ReadData(store, &b, b.cmpSize, &got), SVC_OK);
    EXPECT_EQ(DwordOf(Parse(data_.data(), got), 20), c.kind) << c.oldClass;
    EXPECT_EQ(Next(store).logStrId, c.dataKind) << c.oldClass;
  }
}

TEST_F(Lf6Read, CompressedDataCarriesItsSubHeader) {
  // The sub-header is 20 bytes: a zero word, the packed size 30, the unpacked size 100 and a
  // 64-bit offset at 12. With 30 packed bytes the body is 50 long.
  Bytes body = Word(0);
  Append(body, Word(30));
  Append(body, Word(100));
  PutWords(body, 12, 0x55);
  Bytes packed(30);
  for (uint32_t i = 0; i < 30; ++i) packed[i] = static_cast<uint8_t>(i * 3);
  Append(body, packed);
  Bytes medium = Record(0, "OBGN", 0, 0, {});
  Append(medium, Record(0, "DATA", 0, 0, FileAttributes(0x402, true)));
  Append(medium, Record(0, "DATA", 1, 9, body));
  Bytes bad = body;
  // The 50-byte record has 50 - 20 = 30 bytes after the sub-header, so 31 is one too many. The
  // header still reads well; the error appears in ReadData, where the sub-header is taken apart.
  PutWord(bad, 4, 31);  // more than the record holds
  Append(medium, Record(0, "DATA", 1, 9, bad));
  ByteStore store(medium, 32);
  Next(store);
  Next(store);
  LTF_BUFFER b = Next(store);
  EXPECT_EQ(b.tag, LtfTag("DATC"));
  // Before the read, cmpSize covers the sub-header too and is the amount to ask for. ReadData then
  // fills in the real sizes and puts the sub-header's offset 0x55 in place of the record's 9.
  EXPECT_EQ(b.cmpSize, 50u);
  uint32_t got = 0;
  ASSERT_EQ(reader_->ReadData(store, &b, b.cmpSize, &got), SVC_OK);
  EXPECT_EQ(got, 30u);
  EXPECT_EQ(b.compType, 1u);
  EXPECT_EQ(b.cmpSize, 30u);
  EXPECT_EQ(b.uncSize, 100u);
  EXPECT_EQ(b.offset, 0x55u);
  EXPECT_EQ(Bytes(data_.begin(), data_.begin() + 30), packed);
  b = Next(store);
  EXPECT_EQ(b.tag, LtfTag("DATC"));
  EXPECT_EQ(reader_->ReadData(store, &b, b.cmpSize, &got), 4409u);
}

TEST_F(Lf6Read, OtherRecordsArePassedOverByTheirLength) {
  Bytes medium = Record(0, "XTRA", 0, 0, Bytes(50, 0xF6));
  Append(medium, Record(0, "OEND", 0, 3, {}));
  ByteStore store(medium, 32);
  EXPECT_EQ(Next(store).tag, 0u);
  // The skip is the length field, 50, not the 64 bytes the body takes up with its padding. The
  // OEND that follows must still be found on its segment boundary.
  EXPECT_EQ(store.skipped(), 50u);
  EXPECT_EQ(Next(store).tag, LtfTag("OEND"));
}

TEST_F(Lf6Read, DamagedRecordsAreBadHeaders) {
  struct Case {
    const char* name;
    Bytes medium;
  };
  Bytes notMagic = Record(0, "OBGN", 0, 0, {});
  PutChars(notMagic, 0, "F700");
  Bytes hugeAttributes = Record(0, "DATA", 0, 0, {}, (1u << 20) + 1);
  // Stream numbers run from 0 to 31, so 32 is the first one refused. The last case claims 200
  // bytes of attribute data where two follow. The cases share one reader, so a refused record must
  // not spoil the next check.
  const Case cases[] = {
      {"Magic", notMagic},
      {"Stream32", Record(32, "OBGN", 0, 0, {})},
      {"StreamHigh", Record(0xFFFFFFFF, "OEND", 0, 0, {})},
      {"LongStreamBegin", Record(0, "FBGN", 0, 0, Bytes(70000, 0))},
      {"ShortStreamBegin", Record(0, "FBGN", 0, 0, Bytes(4, 0))},
      {"AttributeBlockAboveOneMiB", hugeAttributes},
      {"DamagedAttributes", Record(0, "DATA", 0, 0, Bytes{3, 0, 0, 0, 200, 0, 0, 0, 1, 0})},
  };
  for (const Case& c : cases) {
    ByteStore store(c.medium, 32);
    EXPECT_EQ(Next(store, 4409).tag, 0u) << c.name;
  }
  ByteStore exact(Record(0, "FBGN", 0, 0, Bytes(65536, 0)), 32);
  EXPECT_EQ(Next(exact).tag, LtfTag("SBGN")) << "64 KiB is still a stream begin";
}

TEST_F(Lf6Read, ReadsKeepToTheDataAreaAndPassOnStreamFailures) {
  Bytes medium = Record(0, "OBGN", 0, 0, {});
  Append(medium, Record(0, "DATA", 0, 0, FileAttributes(0x402)));
  Append(medium, Record(0, "DATA", 1, 0, Bytes(64, 2)));
  ByteStore store(medium, 32);
  Next(store);
  LTF_BUFFER b = Next(store);
  b.dataCapacity = b.cmpSize - 1;
  // A nonzero start value shows that the refused read resets the count.
  uint32_t got = 7;
  EXPECT_EQ(reader_->ReadData(store, &b, b.cmpSize, &got), SVC_BAD_ARGUMENT);
  EXPECT_EQ(got, 0u);
  // Converted attributes may be taken in pieces.
  b.dataCapacity = 4096;
  uint32_t first = 0;
  ASSERT_EQ(reader_->ReadData(store, &b, 12, &first), SVC_OK);
  Bytes start(data_.begin(), data_.begin() + 12);
  // Asks for more than is left and gets just the rest. That the two pieces add up to cmpSize also
  // shows that the refused read above used up nothing.
  ASSERT_EQ(reader_->ReadData(store, &b, 4096, &got), SVC_OK);
  EXPECT_EQ(first + got, b.cmpSize);
  b = Next(store);
  b.dataCapacity = 63;
  EXPECT_EQ(reader_->ReadData(store, &b, 64, &got), SVC_BAD_ARGUMENT);

  ByteStore failing(medium, 32);
  // With reads held to 1000 bytes, the 70100-byte attribute block needs 71 of them, so call 50
  // falls inside it. The store's own status must come back from ReadHeader unchanged.
  failing.LimitReads(1000);
  Next(failing);
  failing.FailCall(50, 4039);  // within the attribute block's reads
  EXPECT_EQ(Next(failing, 4039).tag, 0u);
}

// Needs the kernel but no ready reader, since Lf6Open creates its own.
class Lf6Opening : public Lf6Kernel {};

TEST_F(Lf6Opening, OnlyReadingIsServed) {
  struct Case {
    uint32_t mode;
    uint32_t status;
    bool control;
  };
  // Modes 0 and 4 succeed without giving a reader, so a caller has to test the pointer as well as
  // the status. The 0x100000 bit changes neither outcome.
  const Case cases[] = {
      {1, SVC_OK, true},           {0x100001, SVC_OK, true},           {2, SVC_NOT_HANDLED, false},
      {3, SVC_NOT_HANDLED, false}, {0x100003, SVC_NOT_HANDLED, false}, {0, SVC_OK, false},
      {4, SVC_OK, false}};
  for (const Case& c : cases) {
    Lf6Reader* reader = nullptr;
    EXPECT_EQ(Lf6Open(c.mode, &reader), c.status) << c.mode;
    EXPECT_EQ(reader != nullptr, c.control) << c.mode;
    // Also runs for the modes that gave no reader, so Release has to accept null.
    Lf6Reader::Release(reader);
  }
}

Bytes MediaHeader(const char* magic, const char* trailer) {
  // The zero fill ends both texts: the name has 256 bytes from 36 to 291, the password 48 from 292
  // to 339.
  Bytes bytes(450, 0);
  PutChars(bytes, 32, magic);
  PutChars(bytes, 36, "OLD TAPE");
  PutChars(bytes, 292, "KNOPF");
  PutWord(bytes, 340, 0x30000000);
  PutChars(bytes, 356, trailer);
  return bytes;
}

TEST(Lf6Media, HeaderNeedsItsMagicAndTrailer) {
  struct Case {
    const char* magic;
    const char* trailer;
    uint32_t status;
  };
  // Magic and trailer are checked separately: M600 with the trailer 026D passes, though they come
  // from different pairs.
  const Case cases[] = {{"M600", "006M", SVC_OK}, {"D620", "026D", SVC_OK},
                        {"M600", "026D", SVC_OK}, {"M700", "006M", 4014},
                        {"M600", "007M", 4014},   {"D620", "006X", 4014}};
  for (const Case& c : cases) {
    Bytes bytes = MediaHeader(c.magic, c.trailer);
    LTF_MEDIA_INFO info{};
    // A value the decoder does not produce, so the check after a failure shows that the output was
    // left alone.
    info.formatId = 99;
    ASSERT_EQ(Lf6DecodeMediaHeader(bytes.data(), 450, &info), c.status) << c.magic << c.trailer;
    if (c.status != SVC_OK) {
      EXPECT_EQ(info.formatId, 99u);
      continue;
    }
    EXPECT_EQ(info.formatId, 1u);
    EXPECT_EQ(info.revision, 0u);
    EXPECT_EQ(info.segmentSize, 32u);
    EXPECT_EQ(info.compression, 0u);
    EXPECT_EQ(info.encryptionMode, 0u);
    EXPECT_EQ(info.valueA, 0u);
    EXPECT_EQ(info.valueB, 0u);
    EXPECT_EQ(info.creationTime, 0x30000000u);
    // The old header has no identifier of its own here, so one is built from the constant 4101 and
    // the creation time. Two media with the same creation time would get the same one.
    EXPECT_EQ(info.mediaGuid.data[0], 4101u);
    EXPECT_EQ(info.mediaGuid.data[1], 0u);
    EXPECT_EQ(info.mediaGuid.data[2], 0u);
    EXPECT_EQ(info.mediaGuid.data[3], 0x30000000u);
    for (uint32_t word : info.previousGuid.data) EXPECT_EQ(word, 0u);
    EXPECT_STREQ(info.name, "OLD TAPE");
    EXPECT_STREQ(info.password, "KNOPF");
    EXPECT_EQ(info.formatWord1, 1u);
    EXPECT_EQ(info.formatWord2, 32u);
    EXPECT_EQ(info.hasKey, 0u);
  }
}

TEST(Lf6Media, TruncatedOrUnterminatedHeadersAreNotVersion6) {
  Bytes bytes = MediaHeader("M600", "006M");
  LTF_MEDIA_INFO info;
  // The trailer takes bytes 356 to 359, so 360 is the shortest length that can pass and each one
  // below it must be refused.
  for (uint32_t n = 0; n < 360; ++n) {
    EXPECT_EQ(Lf6DecodeMediaHeader(bytes.data(), n, &info), 4014u) << n;
  }
  Bytes name = bytes;
  // Fills all 256 bytes of the name, leaving no room for a terminator. The decoder must refuse
  // this instead of reading on into the password.
  std::fill(name.begin() + 36, name.begin() + 292, 'n');
  EXPECT_EQ(Lf6DecodeMediaHeader(name.data(), 450, &info), 4014u);
  Bytes password = bytes;
  std::fill(password.begin() + 292, password.begin() + 340, 'p');
  EXPECT_EQ(Lf6DecodeMediaHeader(password.data(), 450, &info), 4014u);
}

TEST(Lf6Header, DecodesItsFieldsAndRefusesTruncations) {
  // The eight bytes of the value all differ, so swapped halves or a wrong byte order would show.
  // The length 0x99 has no body behind it: decoding a header needs just its 32 bytes.
  Bytes bytes = Record(7, "DATA", 1, 0x0102030405060708, {}, 0x99);
  PutWord(bytes, 28, 0xAA);
  LTF6_HEADER header;
  ASSERT_EQ(Lf6GetHeader(bytes.data(), 32, &header), SVC_OK);
  EXPECT_EQ(header.stream, 7u);
  EXPECT_EQ(header.length, 0x99u);
  EXPECT_EQ(header.tag, LtfTag("DATA"));
  EXPECT_EQ(header.value, 1u);
  EXPECT_EQ(header.value64, 0x0102030405060708u);
  EXPECT_EQ(header.unused, 0xAAu);
  for (uint32_t n = 0; n < 32; ++n) EXPECT_NE(Lf6GetHeader(bytes.data(), n, &header), SVC_OK);
}

}  // namespace
