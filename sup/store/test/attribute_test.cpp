// Tests of attribute buffers: the exact raw bytes that puts write, reading them back (also
// from raw bytes that arrive cut or damaged), growth, and the statuses of every refusal.
#include "sup/attribute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_int.h"
#include "memory_int.h"
#include "sup/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stands in for the OS allocation once handed to PrvSetOsAllocate. It clears the caller's pointer
// as well as failing, so code that ignored the status would hold null and not a stale block.
uint32_t RefuseAllocation(uint64_t, uint32_t, void** pointer) {
  *pointer = nullptr;
  return SVC_NO_MEMORY;
}

// Taken before a test's buffer is allocated and compared again after its release, the count shows
// a block that a test or the buffer code left behind.
uint32_t BlocksInUse() {
  PRV_MEMORY_STATISTICS statistics;
  PrvGetMemoryStatistics(&statistics);
  return statistics.blocksInUse;
}

// Asks for one byte more than the used length, so a read that ran past the used data would show in
// the copied count. An empty buffer is not read, since a read that starts at the used length gives
// SVC_NO_MORE instead of SVC_OK.
Bytes RawBytes(SVC_ATTRIBUTE_BUFFER* buffer) {
  uint32_t length = 0;
  EXPECT_EQ(SvcGetRawAttributeBufferLength(buffer, &length), SVC_OK);
  Bytes bytes(length + 1, 0xEE);
  uint32_t copied = 0;
  if (length > 0) {
    EXPECT_EQ(SvcRawReadFromAttributeBuffer(buffer, 0, length + 1, bytes.data(), &copied), SVC_OK);
  }
  EXPECT_EQ(copied, length);
  bytes.resize(copied);
  return bytes;
}

// The attributes written by BuildGolden, and their exact raw form.
constexpr uint8_t kFive[] = {1, 2, 3, 4, 5};
// Each attribute is a little-endian u32 tag, a u32 length and the data, filled with zeros to a
// multiple of four. The length counts the data without its padding: the second one says 5 but
// takes 8 + 8 = 16 bytes.
const Bytes kGolden = {
    0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11,  // dword
    0x02, 0x00, 0x00, 0x80, 0x05, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,  // 5 bytes
    0x05, 0x00, 0x00, 0x00,                                                  // and padding
    0xCD, 0xAB, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x68, 0xC3, 0xA9, 0x00,  // "h\u00e9"
    0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // empty
};
// The offset just behind each attribute of kGolden, from the sizes 12, 16, 12 and 8. It must
// change together with kGolden, because the truncation test derives its expected counts from it.
const std::vector<uint32_t> kGoldenEnds = {12, 28, 40, 48};

class AttributeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    // The baseline is taken after both managers are up and before the buffer exists, so blocks
    // they hold for themselves do not count as leaks.
    baseline_ = BlocksInUse();
    ASSERT_EQ(SvcAllocateAttributeBuffer(&buffer_), SVC_OK);
    ASSERT_NE(buffer_, nullptr);
  }
  void TearDown() override {
    // Comes first so that a test that ended with RefuseAllocation installed does not carry it into
    // the next one.
    PrvSetOsAllocate(nullptr);
    EXPECT_EQ(SvcReleaseAttributeBuffer(buffer_), SVC_OK);
    // Has to stand between the release of the buffer and the shutdown of the managers: earlier the
    // buffer itself would still count, later the statistics would no longer describe a running
    // manager.
    EXPECT_EQ(BlocksInUse(), baseline_);
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
  }

  // Writes the attributes in the order of kGolden. The puts leave the cursor behind the last one,
  // so a test that wants to read them seeks to the start first. A failed ASSERT here leaves only
  // this helper, not the calling test.
  void BuildGolden() {
    ASSERT_EQ(SvcPutTagDword(&buffer_, 1, 0x11223344), SVC_OK);
    ASSERT_EQ(SvcPutTagBytes(&buffer_, 0x80000002, sizeof(kFive), kFive), SVC_OK);
    ASSERT_EQ(SvcPutTagTextString(&buffer_, 0xABCD, "h\xC3\xA9"), SVC_OK);
    ASSERT_EQ(SvcPutTagBytes(&buffer_, 7, 0, nullptr), SVC_OK);
  }

  // Raw writes do not move the cursor, so after the clear it stays at 0 and the caller can read at
  // once, without a seek. An empty `raw` is allowed and leaves an empty buffer.
  void LoadRaw(const Bytes& raw) {
    ASSERT_EQ(SvcClearAttributes(buffer_), SVC_OK);
    ASSERT_EQ(
        SvcRawWriteToAttributeBuffer(&buffer_, 0, static_cast<uint32_t>(raw.size()), raw.data()),
        SVC_OK);
  }

  // Puts and raw writes take the address of this pointer, and TearDown releases whatever it points
  // to by then.
  SVC_ATTRIBUTE_BUFFER* buffer_ = nullptr;
  uint32_t baseline_ = 0;
};

TEST_F(AttributeTest, PutsWriteTheExactRawBytesWithZeroPadding) {
  // Stale bytes from earlier contents must not show in the padding.
  Bytes stale(64, 0xFF);
  // Fills offsets 8 to 71 with 0xFF. The padding of the second golden attribute lies at 25 to 27,
  // inside that range, so it reads as zero only if the put writes it.
  ASSERT_EQ(SvcPutTagBytes(&buffer_, 0xFFFFFFFF, 64, stale.data()), SVC_OK);
  ASSERT_EQ(SvcClearAttributes(buffer_), SVC_OK);
  BuildGolden();
  EXPECT_EQ(RawBytes(buffer_), kGolden);
  EXPECT_EQ(buffer_->cursor, kGolden.size());
}

TEST_F(AttributeTest, DecodingAndReencodingGivesTheSameBytes) {
  LoadRaw(kGolden);
  SVC_ATTRIBUTE_BUFFER* copy = nullptr;
  ASSERT_EQ(SvcAllocateAttributeBuffer(&copy), SVC_OK);
  uint32_t tag = 0;
  uint32_t length = 0;
  // The peek gives the length to size the copy by and leaves the cursor; the read below moves it
  // on. Without that read the loop would not end.
  while (SvcPeekAtNextTag(buffer_, &tag, &length) == SVC_OK) {
    Bytes data(length);
    uint32_t room = length;
    ASSERT_EQ(SvcGetTagBytes(buffer_, &room, data.data()), SVC_OK);
    ASSERT_EQ(room, length);
    ASSERT_EQ(SvcPutTagBytes(&copy, tag, length, data.data()), SVC_OK);
  }
  // The loop stops on any status but SVC_OK, so this tells the regular end of the data from damage
  // met halfway.
  EXPECT_EQ(SvcPeekAtNextTag(buffer_, nullptr, nullptr), SVC_NO_ATTRIBUTE);
  EXPECT_EQ(RawBytes(copy), kGolden);
  // TearDown releases only buffer_; a copy left here would show up as a leaked block.
  EXPECT_EQ(SvcReleaseAttributeBuffer(copy), SVC_OK);
}

TEST_F(AttributeTest, TypedReadsGiveBackWhatWasPut) {
  BuildGolden();
  ASSERT_EQ(SvcSeekToStart(buffer_), SVC_OK);
  uint32_t value = 0;
  EXPECT_EQ(SvcGetTagDword(buffer_, &value), SVC_OK);
  EXPECT_EQ(value, 0x11223344u);
  uint8_t five[5] = {};
  EXPECT_EQ(SvcGetTagStructure(buffer_, sizeof(five), five), SVC_OK);
  EXPECT_EQ(std::memcmp(five, kFive, sizeof(five)), 0);
  char text[8] = {};
  EXPECT_EQ(SvcGetTagTextString(buffer_, sizeof(text), text), SVC_OK);
  EXPECT_STREQ(text, "h\xC3\xA9");
  uint32_t length = 0;
  // A null destination is accepted here because the attribute has no data to copy; the read still
  // steps over its header, as the next line relies on.
  EXPECT_EQ(SvcGetTagBytes(buffer_, &length, nullptr), SVC_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(SvcSkipTag(buffer_), SVC_NO_ATTRIBUTE);
}

// A cut buffer gives every whole attribute before the cut and refuses the cut one: the end
// of data when fewer than 8 bytes are left, damage when a header promises missing bytes.
TEST_F(AttributeTest, EveryTruncationIsRefused) {
  for (uint32_t cut = 0; cut < kGolden.size(); ++cut) {
    SCOPED_TRACE(cut);
    LoadRaw(Bytes(kGolden.begin(), kGolden.begin() + cut));
    uint32_t whole = 0;
    uint32_t wholeEnd = 0;
    // Counts the attributes that end at or before the cut. A cut at 30 keeps two of them, up to
    // 28; a cut at 27 keeps one, up to 12.
    for (uint32_t end : kGoldenEnds) {
      if (end > cut) break;
      ++whole;
      wholeEnd = end;
    }
    uint32_t read = 0;
    uint32_t status = SVC_OK;
    for (;;) {
      uint8_t data[16] = {};
      uint32_t length = sizeof(data);
      status = SvcGetTagBytes(buffer_, &length, data);
      if (status != SVC_OK) break;
      ++read;
    }
    EXPECT_EQ(read, whole);
    EXPECT_EQ(buffer_->cursor, wholeEnd);
    // With the cut at 30, 2 bytes follow offset 28, too few for a header, so the data simply ends.
    // With the cut at 27, 15 bytes follow offset 12, where the header asks for 16 with padding:
    // damage, although the five data bytes are there.
    EXPECT_EQ(status, cut - wholeEnd < ATTRIBUTE_HEADER_BYTES ? SVC_NO_ATTRIBUTE : SVC_DAMAGED);
    void* pointer = nullptr;
    EXPECT_NE(SvcGetTagPtr(buffer_, &pointer), SVC_OK);
    // Tag 7 is the last golden attribute and is whole only at 48 bytes, which no cut reaches, so
    // the search has to fail for each of them.
    EXPECT_NE(SvcSeekToTag(buffer_, 7), SVC_OK);
  }
}

TEST_F(AttributeTest, DamagedHeadersAreRefusedByEveryRead) {
  // The huge length would wrap if rounded in 32 bits: 0xFFFFFFFF + 3 cut to a multiple of four is
  // 0, and the attribute would seem to fit. The second needs 8 + 5 = 13 of 12 bytes; the third has
  // its two data bytes but ends at 10 instead of 12.
  const Bytes lengths[] = {
      {0x09, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},  // huge
      {0x09, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 1 short
      {0x09, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00},              // padding missing
  };
  for (const Bytes& raw : lengths) {
    SCOPED_TRACE(raw.size());
    LoadRaw(raw);
    uint32_t tag = 0;
    EXPECT_EQ(SvcPeekAtNextTag(buffer_, &tag, nullptr), SVC_DAMAGED);
    EXPECT_EQ(SvcSkipTag(buffer_), SVC_DAMAGED);
    void* pointer = nullptr;
    EXPECT_EQ(SvcGetTagPtr(buffer_, &pointer), SVC_DAMAGED);
    uint32_t value = 0;
    EXPECT_EQ(SvcGetTagDword(buffer_, &value), SVC_DAMAGED);
    char text[64] = {};
    EXPECT_EQ(SvcGetTagSbcsString(buffer_, sizeof(text), text), SVC_DAMAGED);
    // Tag 10 is not in the buffer, yet the answer is damage and not SVC_NO_ATTRIBUTE: the search
    // cannot step over the broken attribute to learn what follows.
    EXPECT_EQ(SvcSeekToTag(buffer_, 10), SVC_DAMAGED);
    EXPECT_EQ(buffer_->cursor, 0u);
  }
}

TEST_F(AttributeTest, AnAttributeTakesHeaderDataAndPaddingToFour) {
  const struct {
    uint32_t length;
    uint32_t size;
  } cases[] = {{0, 8}, {1, 12}, {3, 12}, {4, 12}, {5, 16}, {8, 16}, {9, 20}, {1000, 1008}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    ASSERT_EQ(SvcClearAttributes(buffer_), SVC_OK);
    Bytes data(c.length, 0x5A);
    ASSERT_EQ(SvcPutTagBytes(&buffer_, 1, c.length, data.data()), SVC_OK);
    ASSERT_EQ(SvcPutTagDword(&buffer_, 2, 3), SVC_OK);
    // The size is 8 plus the length rounded up to four, so 9 bytes give 8 + 12 = 20. The added 12
    // is the dword put behind it.
    EXPECT_EQ(buffer_->usedLength, c.size + 12);
    ASSERT_EQ(SvcSeekToTag(buffer_, 2), SVC_OK);
    // The search gets to tag 2 by stepping over the first attribute, so this checks that reading
    // rounds the length the same way as writing.
    EXPECT_EQ(buffer_->cursor, c.size);
  }
}

TEST_F(AttributeTest, CapacityGrowsInKilobyteStepsKeepingTheContents) {
  EXPECT_EQ(buffer_->capacity, 1024u);
  // 1016 bytes and the header of 8 fill the first kilobyte exactly, which must not grow the buffer
  // yet. The dword after it needs 1036 bytes and takes the capacity to 2048.
  Bytes data(1016, 0x33);
  ASSERT_EQ(SvcPutTagBytes(&buffer_, 1, 1016, data.data()), SVC_OK);
  EXPECT_EQ(buffer_->usedLength, 1024u);
  EXPECT_EQ(buffer_->capacity, 1024u);
  Bytes before = RawBytes(buffer_);
  ASSERT_EQ(SvcPutTagDword(&buffer_, 2, 0xCAFEF00D), SVC_OK);
  EXPECT_EQ(buffer_->capacity, 2048u);
  Bytes after = RawBytes(buffer_);
  ASSERT_EQ(after.size(), 1036u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  Bytes big(5000, 0x44);
  ASSERT_EQ(SvcPutTagBytes(&buffer_, 3, 5000, big.data()), SVC_OK);
  EXPECT_EQ(buffer_->capacity, 6144u);  // 1036 + 5008 rounded up
  uint32_t value = 0;
  // Read after the second growth, so the dword written after the first one must have been carried
  // over too.
  EXPECT_EQ(SvcGetTagDwordEx(buffer_, 2, &value), SVC_OK);
  EXPECT_EQ(value, 0xCAFEF00Du);
}

TEST_F(AttributeTest, BytesAndStructuresAreCheckedAgainstTheRoom) {
  const struct {
    uint32_t length;
    uint32_t size;  // of the whole attribute
    uint32_t room;
    uint32_t bytesStatus;
    // A structure must match the room exactly, while plain bytes need only fit. Data that is too
    // short for a structure is still copied and passed over, but data that is too long leaves both
    // destination and cursor as they were.
    uint32_t structureStatus;
  } cases[] = {
      {6, 16, 6, SVC_OK, SVC_OK},
      {6, 16, 5, SVC_ATTRIBUTE_TOO_LONG, SVC_ATTRIBUTE_TOO_LONG},
      {6, 16, 9, SVC_OK, SVC_ATTRIBUTE_TOO_SHORT},
      {0, 8, 4, SVC_OK, SVC_ATTRIBUTE_TOO_SHORT},
  };
  const uint8_t source[6] = {9, 8, 7, 6, 5, 4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length * 100 + c.room);
    bool copies = c.bytesStatus == SVC_OK;
    ASSERT_EQ(SvcClearAttributes(buffer_), SVC_OK);
    ASSERT_EQ(SvcPutTagBytes(&buffer_, 1, c.length, source), SVC_OK);
    // The same attribute twice: where the first read succeeds, the structure read below gets the
    // second one. Where it is refused, the cursor stays and both reads meet the first.
    ASSERT_EQ(SvcPutTagBytes(&buffer_, 1, c.length, source), SVC_OK);
    ASSERT_EQ(SvcSeekToStart(buffer_), SVC_OK);

    uint8_t bytes[16];
    std::memset(bytes, 0xEE, sizeof(bytes));
    uint32_t length = c.room;
    EXPECT_EQ(SvcGetTagBytes(buffer_, &length, bytes), c.bytesStatus);
    // The length goes in as the room and comes out as the size of the data; a refusal leaves the
    // room in it.
    EXPECT_EQ(length, copies ? c.length : c.room);
    EXPECT_EQ(buffer_->cursor, copies ? c.size : 0u);
    EXPECT_EQ(std::memcmp(bytes, source, copies ? c.length : 0), 0);
    EXPECT_EQ(bytes[copies ? c.length : 0], 0xEE);

    std::memset(bytes, 0xEE, sizeof(bytes));
    uint32_t before = buffer_->cursor;
    EXPECT_EQ(SvcGetTagStructure(buffer_, c.room, bytes), c.structureStatus);
    EXPECT_EQ(buffer_->cursor, copies ? before + c.size : before);
    // The byte behind the copied data keeps its 0xEE, so a structure with too little data does not
    // get its rest cleared.
    EXPECT_EQ(bytes[copies ? c.length : 0], 0xEE);
  }
}

TEST_F(AttributeTest, DwordsNeedExactlyFourBytes) {
  // Data shorter than four bytes gives 0 and is passed over, so a reader can go on with the next
  // attribute. Longer data leaves the value and the cursor alone, and can still be read another
  // way.
  const struct {
    uint32_t length;
    uint32_t status;
    uint32_t value;
    bool moves;
  } cases[] = {
      {4, SVC_OK, 0x04030201, true},
      {2, SVC_ATTRIBUTE_NOT_NUMBER, 0, true},
      {0, SVC_ATTRIBUTE_NOT_NUMBER, 0, true},
      {5, SVC_ATTRIBUTE_TOO_LONG, 0xDEADBEEF, false},
  };
  const uint8_t source[5] = {1, 2, 3, 4, 5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    ASSERT_EQ(SvcClearAttributes(buffer_), SVC_OK);
    ASSERT_EQ(SvcPutTagBytes(&buffer_, 1, c.length, source), SVC_OK);
    ASSERT_EQ(SvcSeekToStart(buffer_), SVC_OK);
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(SvcGetTagDword(buffer_, &value), c.status);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(buffer_->cursor, c.moves ? buffer_->usedLength : 0u);
  }
}

using PutString = uint32_t (*)(SVC_ATTRIBUTE_BUFFER**, uint32_t, const char*);
using GetString = uint32_t (*)(SVC_ATTRIBUTE_BUFFER*, uint32_t, char*);
using GetStringEx = uint32_t (*)(SVC_ATTRIBUTE_BUFFER*, uint32_t, uint32_t, char*);

TEST_F(AttributeTest, StringsTravelWithTheirTerminator) {
  const struct {
    PutString put;
    GetString get;
    GetStringEx getEx;
  } families[] = {
      {SvcPutTagSbcsString, SvcGetTagSbcsString, SvcGetTagSbcsStringEx},
      {SvcPutTagMbcsString, SvcGetTagMbcsString, SvcGetTagMbcsStringEx},
      {SvcPutTagTextString, SvcGetTagTextString, SvcGetTagTextStringEx},
  };
  for (const auto& family : families) {
    ASSERT_EQ(SvcClearAttributes(buffer_), SVC_OK);
    ASSERT_EQ(family.put(&buffer_, 5, "abc"), SVC_OK);
    ASSERT_EQ(family.put(&buffer_, 6, ""), SVC_OK);
    // "abc" with its terminator is 4 bytes, the empty string is 1 byte padded to 4, so each takes
    // 12 with its header.
    EXPECT_EQ(buffer_->usedLength, 24u);
    char text[8];
    std::memset(text, 'x', sizeof(text));
    // Three bytes would hold the letters but not the terminator; the string is refused whole
    // instead of being cut.
    EXPECT_EQ(family.getEx(buffer_, 5, 3, text), SVC_ATTRIBUTE_TOO_LONG);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(family.getEx(buffer_, 5, 4, text), SVC_OK);
    EXPECT_STREQ(text, "abc");
    // The read by tag left the cursor behind tag 5, on the empty string, for which a room of 1 is
    // enough.
    EXPECT_EQ(family.get(buffer_, 1, text), SVC_OK);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(family.getEx(buffer_, 9, sizeof(text), text), SVC_NO_ATTRIBUTE);
    EXPECT_EQ(family.put(&buffer_, 5, nullptr), SVC_BAD_ARGUMENT);
  }
}

// Strings from outside need not carry a terminator; the copy still gets one.
TEST_F(AttributeTest, UnterminatedStringDataComesBackTerminated) {
  // Data whose last byte is not zero needs one byte of room more than its length. A zero in the
  // middle does not shorten it: "ab", zero, "d" counts as 4 bytes and is refused with a room of 4.
  const struct {
    const char* data;
    uint32_t length;
    uint32_t room;
    uint32_t status;
  } cases[] = {
      {"abcd", 4, 5, SVC_OK},
      {"abcd", 4, 4, SVC_ATTRIBUTE_TOO_LONG},
      {"", 0, 1, SVC_OK},
      {"", 0, 0, SVC_ATTRIBUTE_TOO_LONG},
      {"ab\0d", 4, 4, SVC_ATTRIBUTE_TOO_LONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    ASSERT_EQ(SvcClearAttributes(buffer_), SVC_OK);
    ASSERT_EQ(SvcPutTagBytes(&buffer_, 1, c.length, c.data), SVC_OK);
    ASSERT_EQ(SvcSeekToStart(buffer_), SVC_OK);
    char text[8];
    std::memset(text, 'x', sizeof(text));
    EXPECT_EQ(SvcGetTagTextString(buffer_, c.room, text), c.status);
    if (c.status == SVC_OK) {
      EXPECT_EQ(std::memcmp(text, c.data, c.length), 0);
      EXPECT_EQ(text[c.length], '\0');
    } else {
      EXPECT_EQ(text[0], 'x');
    }
  }
}

TEST_F(AttributeTest, SeekFindsTheFirstOccurrenceFromTheStart) {
  ASSERT_EQ(SvcPutTagDword(&buffer_, 1, 10), SVC_OK);
  ASSERT_EQ(SvcPutTagDword(&buffer_, 2, 20), SVC_OK);
  ASSERT_EQ(SvcPutTagDword(&buffer_, 1, 30), SVC_OK);
  // The first round searches from the end, where the puts left the cursor, the second from the tag
  // itself. Both must give offset 0 and not move on to the second tag 1 at 24.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(SvcSeekToTag(buffer_, 1), SVC_OK);
    EXPECT_EQ(buffer_->cursor, 0u);
    uint32_t tag = 0;
    uint32_t length = 0;
    ASSERT_EQ(SvcPeekAtNextTag(buffer_, &tag, &length), SVC_OK);
    EXPECT_EQ(tag, 1u);
    EXPECT_EQ(length, 4u);
  }
  uint32_t value = 0;
  ASSERT_EQ(SvcGetTagDwordEx(buffer_, 2, &value), SVC_OK);
  EXPECT_EQ(value, 20u);
  void* data = nullptr;
  ASSERT_EQ(SvcGetTagPtr(buffer_, &data), SVC_OK);
  EXPECT_EQ(static_cast<uint8_t*>(data)[0], 30u);  // the second tag 1, cursor unchanged
  EXPECT_EQ(buffer_->cursor, 24u);
  EXPECT_EQ(SvcSeekToTag(buffer_, 3), SVC_NO_ATTRIBUTE);
  EXPECT_EQ(SvcGetTagDwordEx(buffer_, 3, &value), SVC_NO_ATTRIBUTE);
  uint8_t bytes[4];
  EXPECT_EQ(SvcGetTagStructureEx(buffer_, 2, sizeof(bytes), bytes), SVC_OK);
  uint32_t length = sizeof(bytes);
  // The cursor stands at 24, before the tag 1 that holds 30. The value 10 shows that a read by tag
  // starts from the beginning and not from the cursor.
  EXPECT_EQ(SvcGetTagBytesEx(buffer_, 1, &length, bytes), SVC_OK);
  EXPECT_EQ(bytes[0], 10u);
}

TEST_F(AttributeTest, RawReadsStopAtTheUsedData) {
  Bytes data(32, 0x77);
  ASSERT_EQ(SvcPutTagBytes(&buffer_, 1, 32, data.data()), SVC_OK);
  ASSERT_EQ(buffer_->usedLength, 40u);
  // The used length is 8 + 32 = 40, so offset 10 leaves 30 bytes whatever is asked for. An offset
  // at or behind 40 gives SVC_NO_MORE.
  const struct {
    uint32_t offset;
    uint32_t length;
    uint32_t status;
    uint32_t copied;
  } cases[] = {
      {10, 100, SVC_OK, 30}, {0, 40, SVC_OK, 40},     {39, 5, SVC_OK, 1},
      {0, 0, SVC_OK, 0},     {40, 1, SVC_NO_MORE, 0}, {1000, 1, SVC_NO_MORE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    Bytes out(128, 0xEE);
    // Starts at a value that none of the cases expects, so the count must be written with
    // SVC_NO_MORE as well.
    uint32_t copied = 99;
    EXPECT_EQ(SvcRawReadFromAttributeBuffer(buffer_, c.offset, c.length, out.data(), &copied),
              c.status);
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(out[c.copied], 0xEE);
  }
}

TEST_F(AttributeTest, RawWritesAppendAndLeaveTheCursor) {
  BuildGolden();
  Bytes raw = RawBytes(buffer_);
  ASSERT_EQ(SvcClearAttributes(buffer_), SVC_OK);
  // The cleared buffer has a used length of 0, so offset 1 would leave a gap of unwritten bytes.
  EXPECT_EQ(SvcRawWriteToAttributeBuffer(&buffer_, 1, 4, raw.data()), SVC_RAW_OFFSET);
  // In pieces at the used length, as a reader of media hands them over.
  for (uint32_t offset = 0; offset < raw.size(); offset += 20) {
    // The pieces are 20, 20 and 8 bytes. The first ends right behind the second attribute's
    // header, so a raw write must accept data that stops inside an attribute.
    uint32_t piece = std::min<uint32_t>(20, static_cast<uint32_t>(raw.size()) - offset);
    ASSERT_EQ(SvcRawWriteToAttributeBuffer(&buffer_, offset, piece, raw.data() + offset), SVC_OK);
  }
  EXPECT_EQ(buffer_->cursor, 0u);
  EXPECT_EQ(RawBytes(buffer_), kGolden);
  uint32_t value = 0;
  EXPECT_EQ(SvcGetTagDword(buffer_, &value), SVC_OK);
  EXPECT_EQ(value, 0x11223344u);
  EXPECT_EQ(SvcRawWriteToAttributeBuffer(&buffer_, 48, 0, nullptr), SVC_OK);
  EXPECT_EQ(SvcRawWriteToAttributeBuffer(&buffer_, 48, 1, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(AttributeTest, AbsentBuffersAreRefused) {
  SVC_ATTRIBUTE_BUFFER* absent = nullptr;
  uint32_t value = 0;
  char text[4] = {};
  uint32_t copied = 0;
  const uint32_t statuses[] = {
      SvcPutTagBytes(&absent, 1, 0, nullptr),
      SvcPutTagBytes(nullptr, 1, 0, nullptr),
      SvcPutTagStructure(&absent, 1, 0, nullptr),
      SvcPutTagDword(&absent, 1, 2),
      SvcPutTagSbcsString(&absent, 1, "a"),
      SvcPutTagMbcsString(&absent, 1, "a"),
      SvcPutTagTextString(&absent, 1, "a"),
      SvcRawWriteToAttributeBuffer(&absent, 0, 1, "a"),
      SvcRawWriteToAttributeBuffer(nullptr, 0, 1, "a"),
      SvcClearAttributes(nullptr),
      SvcSeekToStart(nullptr),
      SvcPeekAtNextTag(nullptr, nullptr, nullptr),
      SvcSkipTag(nullptr),
      SvcSeekToTag(nullptr, 1),
      SvcGetTagDword(nullptr, &value),
      SvcGetTagTextStringEx(nullptr, 1, sizeof(text), text),
      SvcGetRawAttributeBufferLength(nullptr, &value),
      SvcRawReadFromAttributeBuffer(nullptr, 0, 1, text, &copied),
  };
  for (uint32_t status : statuses) EXPECT_EQ(status, SVC_NO_ATTRIBUTE_BUFFER);
  // None of the puts may make up for the missing buffer by allocating one.
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(SvcReleaseAttributeBuffer(nullptr), SVC_OK);
}

TEST_F(AttributeTest, AFailedGrowthLeavesTheBufferUnchanged) {
  // Fills the capacity of 1024 exactly, so that either write below has to grow the buffer and
  // meets the refused allocation.
  Bytes data(1016, 0x11);
  ASSERT_EQ(SvcPutTagBytes(&buffer_, 1, 1016, data.data()), SVC_OK);
  SVC_ATTRIBUTE_BUFFER* before = buffer_;
  PrvSetOsAllocate(RefuseAllocation);
  EXPECT_EQ(SvcPutTagDword(&buffer_, 2, 3), SVC_NO_MEMORY);
  EXPECT_EQ(SvcRawWriteToAttributeBuffer(&buffer_, 1024, 4, data.data()), SVC_NO_MEMORY);
  // Starts out non-null so that the check for null below proves that the failed call cleared it.
  SVC_ATTRIBUTE_BUFFER* another = buffer_;
  EXPECT_EQ(SvcAllocateAttributeBuffer(&another), SVC_NO_MEMORY);
  EXPECT_EQ(another, nullptr);
  PrvSetOsAllocate(nullptr);
  EXPECT_EQ(buffer_, before);
  EXPECT_EQ(buffer_->usedLength, 1024u);
  // 1024 is where the successful put left the cursor; the refused ones must not have moved it.
  EXPECT_EQ(buffer_->cursor, 1024u);
  EXPECT_EQ(buffer_->capacity, 1024u);
}

// Sizes past what one block can hold fail before any byte is touched.
TEST_F(AttributeTest, LengthsBeyondABlockAreRefused) {
  uint8_t small[4] = {};
  // With its header the attribute is 0xFFFFFFF8 bytes, which still fits 32 bits, but rounding that
  // up to a kilobyte there would wrap to 0. As `small` has only 4 bytes, the refusal has to come
  // before the copy.
  EXPECT_EQ(SvcPutTagBytes(&buffer_, 1, 0xFFFFFFF0u, small), SVC_NO_MEMORY);
  EXPECT_EQ(SvcRawWriteToAttributeBuffer(&buffer_, 0, 0xFFFFFFFFu, small), SVC_NO_MEMORY);
  EXPECT_EQ(buffer_->usedLength, 0u);
  EXPECT_EQ(buffer_->capacity, 1024u);
}

}  // namespace
