// Tests of the catalog protocol's record codecs: golden bytes written from the layout table by
// offset, decode-then-encode giving the same bytes, every truncation refused, texts and counts
// that overrun their fields refused, and the object record's length and copy.
#include "dtb/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dtb/client.h"
#include "sup/status.h"

namespace {

// A golden record: zero bytes with little-endian values placed by offset.
struct Golden {
  std::vector<uint8_t> bytes;
  // Bytes that a test does not place stay zero, so comparing with encoded output also checks
  // padding, unused slots and the tails of texts.
  explicit Golden(size_t size) : bytes(size, 0) {}
  void U32(size_t at, uint32_t value) {
    // The shifts put the low byte first whatever the host's byte order: 0x603 becomes 03 06 00 00.
    // at() throws when an offset lies outside the record.
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
  }
  void U64(size_t at, uint64_t value) {
    U32(at, static_cast<uint32_t>(value));
    U32(at + 4, static_cast<uint32_t>(value >> 32));
  }
  void Id(size_t at, const SVC_GUID& id) {
    for (int w = 0; w < 4; ++w) U32(at + 4 * w, id.data[w]);
  }
  // Copies the characters without a terminator; the zeros already in the record end the text. The
  // caller must leave room for the whole text and one zero after it.
  void Text(size_t at, const std::string& text) {
    std::memcpy(&bytes.at(at), text.data(), text.size());
  }
};

// Ids with different seeds differ in their last three words, so an id written at another id's
// offset shows up in the comparison.
SVC_GUID Id(uint32_t seed) {
  return SVC_GUID{{0x1002, seed, seed + 1, seed + 2}};
}

// Every length below the record's is refused and leaves the output alone.
template <typename Record, typename Get>
void ExpectTruncationsRefused(const std::vector<uint8_t>& good, size_t minimum, Get get) {
  // The buffer still holds the whole record and just the size passed is too small, so the decoder
  // has to refuse by the size and not by what it finds in the bytes.
  for (size_t size = 0; size < minimum; ++size) {
    Record out{};
    // A pattern instead of zeros, so that a decoder that clears or partly fills its output before
    // refusing is caught.
    std::memset(&out, 0xA5, sizeof out);
    Record untouched = out;
    EXPECT_EQ(get(good.data(), static_cast<uint32_t>(size), &out), SVC_BAD_ARGUMENT) << size;
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0) << size;
  }
}

// The times, sizes and flags get values of their own, so that swapped fields change the bytes.
// Class and icon share a value, as do tool tip and help context. The name is copied without its
// zero and relies on the cleared record for it, so it may have at most 255 characters.
_tagDTBOBJECT SampleObject(const std::string& name) {
  _tagDTBOBJECT o{};
  o.objectId = Id(0x100);
  o.parentObjectId = Id(0x200);
  for (uint32_t i = 0; i < DTB_OBJECT_RESERVED_BYTES; ++i)
    o.reserved[i] = static_cast<uint8_t>(i + 1);
  o.link = Id(0x300);
  o.classId = 0x603;
  o.kind = 0x1234;
  o.flags = 0xC0000820;
  o.imageFlags = 0x11;
  o.attributes = 0x22;
  o.createTime = 1001;
  o.deleteTime = 1002;
  o.accessTime = 1003;
  o.modifyTime = 1004;
  o.backupTime = 1005;
  o.loadedTime = 1006;
  o.dataSizeLow = 0x89ABCDEF;
  o.dataSizeHigh = 0x01234567;
  o.serialNumber = 0x101;
  o.order = 7;
  o.iconId = 0x603;
  o.acceleratorId = 9;
  o.msgIdClassName = 0x280516;
  o.msgIdToolTip = 0x280517;
  o.msgIdDescription = 0x280518;
  o.msgIdHelpContext = 0x280517;
  o.childInsCount = 3;
  o.selectedInsTime = 1007;
  // The second word packs two 16-bit halves, 1 in the low one and 2 in the high one. On the wire
  // it becomes the bytes 1, 0, 2, 0 at offset 164.
  o.imageInstanceId = SVC_GUID{{5, 0x00020001, 6, 7}};
  o.rights = DTB_RIGHTS_UNCHECKED;
  for (uint32_t i = 0; i < DTB_OBJECT_OTHER_INFO; ++i) o.otherInfo[i] = 0xA000 + i;
  o.nameSpace = 3;
  std::memcpy(o.name, name.data(), name.size());
  return o;
}

Golden GoldenObject(const std::string& name) {
  // The fixed part ends at 280. The name follows with its zero and no padding, so an empty name
  // gives 281 bytes and 255 characters give 536.
  Golden g(280 + name.size() + 1);
  g.Id(0, Id(0x100));
  g.Id(16, Id(0x200));
  for (int i = 0; i < 20; ++i) g.bytes[32 + i] = static_cast<uint8_t>(i + 1);
  g.Id(52, Id(0x300));
  // These 23 words fill offsets 68 to 159 in wire order, from the class to the selected instance's
  // time.
  const uint32_t words[] = {0x603, 0x1234,   0xC0000820, 0x11,       0x22,       1001,  1002, 1003,
                            1004,  1005,     1006,       0x89ABCDEF, 0x01234567, 0x101, 7,    0x603,
                            9,     0x280516, 0x280517,   0x280518,   0x280517,   3,     1007};
  for (size_t i = 0; i < std::size(words); ++i) g.U32(68 + 4 * i, words[i]);
  g.Id(160, SVC_GUID{{5, 0x00020001, 6, 7}});
  g.bytes[164] = 1;  // entry index 1, medium index 2, as u16 halves
  g.bytes[166] = 2;
  g.U32(176, 127);
  for (uint32_t i = 0; i < 24; ++i) g.U32(180 + 4 * i, 0xA000 + i);
  g.U32(276, 3);
  g.Text(280, name);
  return g;
}

// Runs at both ends of the name's range and once in between. The computed length, the encoded
// bytes and the decoded record must agree with the golden bytes, and encoding the decoded record
// must give them again.
TEST(ObjectRecordTest, GoldenBytesAndLengths) {
  for (const std::string& name :
       {std::string(), std::string("report.txt"), std::string(255, 'n')}) {
    const _tagDTBOBJECT record = SampleObject(name);
    const Golden golden = GoldenObject(name);
    uint32_t length = 0;
    ASSERT_EQ(EntGetObjectLength(&record, &length), SVC_OK);
    EXPECT_EQ(length, golden.bytes.size());
    std::vector<uint8_t> wire(DTB_OBJECT_MAX_BYTES, 0xEE);
    uint32_t written = 0;
    ASSERT_EQ(DtbClsPut_DTBOBJECT(&record, DTB_OBJECT_MAX_BYTES, wire.data(), &written), SVC_OK);
    ASSERT_EQ(written, golden.bytes.size());
    wire.resize(written);
    EXPECT_EQ(wire, golden.bytes) << name.size();

    _tagDTBOBJECT decoded{};
    uint32_t read = 0;
    ASSERT_EQ(DtbClsGet_DTBOBJECT(golden.bytes.data(), written, &decoded, &read), SVC_OK);
    EXPECT_EQ(read, written);
    // The whole struct is compared, so the decoder must not leave anything in the name field
    // behind the terminator.
    EXPECT_EQ(std::memcmp(&decoded, &record, sizeof record), 0);
    std::vector<uint8_t> again(written);
    ASSERT_EQ(DtbClsPut_DTBOBJECT(&decoded, written, again.data(), nullptr), SVC_OK);
    EXPECT_EQ(again, golden.bytes);
    ExpectTruncationsRefused<_tagDTBOBJECT>(golden.bytes, written,
                                            [](const uint8_t* b, uint32_t s, _tagDTBOBJECT* r) {
                                              return DtbClsGet_DTBOBJECT(b, s, r, nullptr);
                                            });
    EXPECT_EQ(DtbClsPut_DTBOBJECT(&record, written - 1, wire.data(), nullptr), SVC_BAD_ARGUMENT);
  }
  EXPECT_EQ(GoldenObject("").bytes.size(), 281u);
  EXPECT_EQ(GoldenObject(std::string(255, 'n')).bytes.size(), 536u);
}

TEST(ObjectRecordTest, ANameWithoutTerminatorIsRefused) {
  _tagDTBOBJECT record = SampleObject("");
  std::memset(record.name, 'x', sizeof record.name);
  uint32_t length = 77;
  EXPECT_EQ(EntGetObjectLength(&record, &length), SVC_BAD_ARGUMENT);
  EXPECT_EQ(length, 77u);
  // Eight bytes more than the largest record, so the refusal can't come from a lack of room.
  std::vector<uint8_t> wire(DTB_OBJECT_MAX_BYTES + 8);
  EXPECT_EQ(DtbClsPut_DTBOBJECT(&record, wire.size(), wire.data(), nullptr), SVC_BAD_ARGUMENT);
  _tagDTBOBJECT copy{};
  EXPECT_EQ(EntCopyObjectInfo(&copy, &record), SVC_BAD_ARGUMENT);

  // On the wire: 256 name bytes without a zero are damage, however many bytes follow.
  Golden golden = GoldenObject(std::string(255, 'n'));
  // The last byte was the terminator. The eight zeros added behind it lie outside the 256-byte
  // name field and must not count as its end. The status differs from a truncation's: too few
  // bytes are SVC_BAD_ARGUMENT, while a name without an end is SVC_DAMAGED.
  golden.bytes.back() = 'n';
  golden.bytes.resize(golden.bytes.size() + 8, 0);
  _tagDTBOBJECT out{};
  EXPECT_EQ(DtbClsGet_DTBOBJECT(golden.bytes.data(), golden.bytes.size(), &out, nullptr),
            SVC_DAMAGED);
}

// The copy covers the record's length, here 280 + 3 + 1 = 284 bytes, and not the whole struct, so
// name[4] keeps its filler. A caller must not rely on what follows the name.
TEST(ObjectRecordTest, CopyTakesTheFixedPartAndTheNameOnly) {
  const _tagDTBOBJECT source = SampleObject("abc");
  _tagDTBOBJECT destination;
  std::memset(&destination, 0x5A, sizeof destination);
  ASSERT_EQ(EntCopyObjectInfo(&destination, &source), SVC_OK);
  EXPECT_STREQ(destination.name, "abc");
  EXPECT_EQ(static_cast<uint8_t>(destination.name[4]), 0x5A);  // beyond the record's length
  EXPECT_EQ(std::memcmp(&destination, &source, offsetof(_tagDTBOBJECT, name)), 0);
}

TEST(InstanceRecordTest, GoldenBytesRoundTripAndTruncations) {
  _tagDTBINSTANCE record{};
  // Packed like the image instance id of an object: 0x00050003 is entry 3 in the low half and
  // medium 5 in the high half.
  record.instanceId = SVC_GUID{{0x44, 0x00050003, 0x66, 0x77}};
  record.objectId = Id(0x10);
  record.firstVersion = 0x12345;
  record.secondVersion = 0x6789A;
  record.mediumWord = 0xB;
  record.mediumFlags = 0x10;
  record.sessionObjectId = Id(0x20);
  record.mediumObjectId = Id(0x30);
  record.location = 0x1122334455667788ull;
  record.dataSize = 0x99AABBCCDDEEFF00ull;
  record.writerWord1 = 0xC1;
  record.writerWord2 = 0xC2;
  record.backupTime = 0x5F000000;
  Golden g(108);
  g.U32(0, 0x44);
  g.bytes[4] = 3;  // entry index
  g.bytes[6] = 5;  // medium index
  g.U32(8, 0x66);
  g.U32(12, 0x77);
  g.Id(16, Id(0x10));
  g.U32(32, 0x12345);
  g.U32(36, 0x6789A);
  g.U32(40, 0xB);
  g.U32(44, 0x10);
  g.Id(48, Id(0x20));
  g.Id(64, Id(0x30));
  g.U64(80, 0x1122334455667788ull);
  g.U64(88, 0x99AABBCCDDEEFF00ull);
  g.U32(96, 0xC1);
  g.U32(100, 0xC2);
  g.U32(104, 0x5F000000);
  std::vector<uint8_t> wire(DTB_INSTANCE_BYTES);
  ASSERT_EQ(DtbClsPut_DTBINSTANCE(&record, wire.size(), wire.data()), SVC_OK);
  EXPECT_EQ(wire, g.bytes);
  _tagDTBINSTANCE decoded{};
  ASSERT_EQ(DtbClsGet_DTBINSTANCE(g.bytes.data(), g.bytes.size(), &decoded), SVC_OK);
  std::vector<uint8_t> again(DTB_INSTANCE_BYTES);
  ASSERT_EQ(DtbClsPut_DTBINSTANCE(&decoded, again.size(), again.data()), SVC_OK);
  EXPECT_EQ(again, g.bytes);
  ExpectTruncationsRefused<_tagDTBINSTANCE>(g.bytes, DTB_INSTANCE_BYTES, DtbClsGet_DTBINSTANCE);
  EXPECT_EQ(DtbClsPut_DTBINSTANCE(&record, DTB_INSTANCE_BYTES - 1, wire.data()), SVC_BAD_ARGUMENT);
}

// The last word does not count: {0, 0, 0, 5} is as invalid as all zeros. A value in one of the
// first three words is enough, even if it sits in the high half alone, as 0x10000 does.
TEST(InstanceIdTest, SetOnlyWhenTheFirstTwelveBytesAreNot) {
  const struct {
    SVC_GUID id;
    uint32_t status;
  } cases[] = {
      {{{0, 0, 0, 5}}, DTB_STATUS_INVALID_OBJECT_ID},
      {{{0, 0, 0, 0}}, DTB_STATUS_INVALID_OBJECT_ID},
      {{{1, 0, 0, 0}}, SVC_OK},
      {{{0, 0x10000, 0, 0}}, SVC_OK},
      {{{0, 0, 9, 0}}, SVC_OK},
  };
  for (const auto& c : cases) EXPECT_EQ(EntCheckInstanceId(&c.id), c.status);
  SVC_GUID id{{1, 2, 3, 4}};
  // Invalidating clears the three words that the check looks at and keeps the fourth, so the id
  // need not be all zero afterwards.
  ASSERT_EQ(EntInvalidateInstanceId(&id), SVC_OK);
  EXPECT_EQ(id.data[0] | id.data[1] | id.data[2], 0u);
  EXPECT_EQ(id.data[3], 4u);
  EXPECT_EQ(EntCheckInstanceId(&id), DTB_STATUS_INVALID_OBJECT_ID);
}

TEST(PageRecordTest, GoldenBytesCountLimitAndTruncations) {
  DTBPAGE page{};
  page.count = 2;
  page.ids[0] = 0x10212;
  page.ids[1] = 0x20010218;
  page.modes[0] = 1;
  page.modes[1] = 2;
  // The last mode is set although the count is 2: the record is written with its 32 slots,
  // whatever the count, and this one must survive the round trip. It sits at 132 + 4 * 31 = 256,
  // the record's last word.
  page.modes[31] = 0x77;
  Golden g(260);
  g.U32(0, 2);
  g.U32(4, 0x10212);
  g.U32(8, 0x20010218);
  g.U32(132, 1);
  g.U32(136, 2);
  g.U32(256, 0x77);
  std::vector<uint8_t> wire(DTB_PAGE_BYTES);
  ASSERT_EQ(DtbClsPut_DTBPAGE(&page, wire.size(), wire.data()), SVC_OK);
  EXPECT_EQ(wire, g.bytes);
  DTBPAGE decoded{};
  ASSERT_EQ(DtbClsGet_DTBPAGE(g.bytes.data(), g.bytes.size(), &decoded), SVC_OK);
  EXPECT_EQ(std::memcmp(&decoded, &page, sizeof page), 0);
  ExpectTruncationsRefused<DTBPAGE>(g.bytes, DTB_PAGE_BYTES, DtbClsGet_DTBPAGE);

  // The count may reach 32, the number of slots, and no more. Read from the wire, 33 is damage;
  // passed in by a caller, it is a bad argument.
  g.U32(0, 32);
  EXPECT_EQ(DtbClsGet_DTBPAGE(g.bytes.data(), g.bytes.size(), &decoded), SVC_OK);
  g.U32(0, 33);
  EXPECT_EQ(DtbClsGet_DTBPAGE(g.bytes.data(), g.bytes.size(), &decoded), SVC_DAMAGED);
  page.count = 33;
  EXPECT_EQ(DtbClsPut_DTBPAGE(&page, wire.size(), wire.data()), SVC_BAD_ARGUMENT);
}

TEST(ContextRecordTest, GoldenBytesAndTruncations) {
  _tagDTBCTX ctx{};
  Golden g(384);
  // The three arrays have value ranges of their own, so one written at another's place is noticed.
  // They follow one another at 0, 128 and 256, with 32 words each.
  for (uint32_t i = 0; i < 32; ++i) {
    ctx.commandIds[i] = 0x1000 + i;
    ctx.childClassIds[i] = 0x2000 + i;
    ctx.parentClassIds[i] = 0x3000 + i;
    g.U32(4 * i, 0x1000 + i);
    g.U32(128 + 4 * i, 0x2000 + i);
    g.U32(256 + 4 * i, 0x3000 + i);
  }
  std::vector<uint8_t> wire(DTB_CTX_BYTES);
  ASSERT_EQ(DtbClsPut_DTBCTX(&ctx, wire.size(), wire.data()), SVC_OK);
  EXPECT_EQ(wire, g.bytes);
  _tagDTBCTX decoded{};
  ASSERT_EQ(DtbClsGet_DTBCTX(g.bytes.data(), g.bytes.size(), &decoded), SVC_OK);
  EXPECT_EQ(std::memcmp(&decoded, &ctx, sizeof ctx), 0);
  ExpectTruncationsRefused<_tagDTBCTX>(g.bytes, DTB_CTX_BYTES, DtbClsGet_DTBCTX);
}

TEST(DeviceAncestryTest, GoldenBytesCountsNamesAndTruncations) {
  _tagDTBDEVICEANCESTRY record{};
  Golden g(3112);
  record.count = 10;
  record.next = 4;
  g.U32(0, 10);
  g.U32(4, 4);
  for (uint32_t i = 0; i < 10; ++i) {
    _tagDTBDEVICE& e = record.entries[i];
    // Entries take 308 bytes and start after the two leading words, so the tenth begins at 2780
    // and the trailing fields at 8 + 10 * 308 = 3088.
    const size_t at = 8 + 308 * i;
    e.objectId = Id(0x40 + i);
    e.classId = 0x251;
    e.kind = 4096;
    const std::string name = "Drive " + std::to_string(i);
    std::memcpy(e.name, name.data(), name.size());
    e.parentObjectId = Id(0x80 + i);
    e.drive = 1;
    e.flags = 0x40000000;
    e.iconId = 0x251;
    g.Id(at, Id(0x40 + i));
    g.U32(at + 16, 0x251);
    g.U32(at + 20, 4096);
    g.Text(at + 24, name);
    g.Id(at + 280, Id(0x80 + i));
    g.U32(at + 296, 1);
    g.U32(at + 300, 0x40000000);
    g.U32(at + 304, 0x251);
  }
  record.depth = 3;
  record.step = 2;
  record.lastObjectId = Id(0x99);
  g.U32(3088, 3);
  g.U32(3092, 2);
  g.Id(3096, Id(0x99));
  std::vector<uint8_t> wire(DTB_ANCESTRY_BYTES);
  ASSERT_EQ(DtbClsPut_DTBDEVICEANCESTRY(&record, wire.size(), wire.data()), SVC_OK);
  EXPECT_EQ(wire, g.bytes);
  _tagDTBDEVICEANCESTRY decoded{};
  ASSERT_EQ(DtbClsGet_DTBDEVICEANCESTRY(g.bytes.data(), g.bytes.size(), &decoded), SVC_OK);
  EXPECT_EQ(std::memcmp(&decoded, &record, sizeof record), 0);
  std::vector<uint8_t> again(DTB_ANCESTRY_BYTES);
  ASSERT_EQ(DtbClsPut_DTBDEVICEANCESTRY(&decoded, again.size(), again.data()), SVC_OK);
  EXPECT_EQ(again, g.bytes);
  ExpectTruncationsRefused<_tagDTBDEVICEANCESTRY>(g.bytes, DTB_ANCESTRY_BYTES,
                                                  DtbClsGet_DTBDEVICEANCESTRY);

  // Both damaged copies start from the good record, so a single change accounts for the refusal:
  // first a count one above the ten entries, then a name with no zero in its 256 bytes.
  Golden bad = g;
  bad.U32(0, 11);
  EXPECT_EQ(DtbClsGet_DTBDEVICEANCESTRY(bad.bytes.data(), bad.bytes.size(), &decoded), SVC_DAMAGED);
  bad = g;
  std::memset(&bad.bytes[8 + 308 * 9 + 24], 'x', 256);  // the last entry's name
  EXPECT_EQ(DtbClsGet_DTBDEVICEANCESTRY(bad.bytes.data(), bad.bytes.size(), &decoded), SVC_DAMAGED);
}

TEST(TaskSignalTest, GoldenBytesAnswerWordAndTruncations) {
  DTBTSK_SIG sig{};
  sig.code = 16;
  // On the wire this 64-bit value starts at 4, right after the code, with no padding between them.
  sig.task = 0x0009000300000042ull;
  for (int i = 0; i < 8; ++i) sig.specific12[i] = static_cast<uint8_t>(0xB0 + i);
  sig.taskId = Id(1);
  sig.signalObjectId = Id(2);
  sig.streamId = Id(3);
  for (int i = 0; i < 16; ++i) sig.specific68[i] = static_cast<uint8_t>(0xC0 + i);
  sig.rootObjectId = Id(4);
  sig.currentObjectId = Id(5);
  sig.deviceId = Id(6);
  sig.deviceStream = 2;
  for (int i = 0; i < 4; ++i) sig.specific136[i] = static_cast<uint8_t>(0xD0 + i);
  sig.signalObjectId2 = Id(7);
  // The 17 words end at 156 + 68 = 224, where the task flags close the record at 228 bytes.
  for (uint32_t i = 0; i < DTB_TSK_SIG_WORDS; ++i) sig.words[i] = 0xE00 + i;
  sig.taskFlags = 0x80000001;
  Golden g(228);
  g.U32(0, 16);
  g.U64(4, 0x0009000300000042ull);
  for (int i = 0; i < 8; ++i) g.bytes[12 + i] = static_cast<uint8_t>(0xB0 + i);
  g.Id(20, Id(1));
  g.Id(36, Id(2));
  g.Id(52, Id(3));
  for (int i = 0; i < 16; ++i) g.bytes[68 + i] = static_cast<uint8_t>(0xC0 + i);
  g.Id(84, Id(4));
  g.Id(100, Id(5));
  g.Id(116, Id(6));
  g.U32(132, 2);
  for (int i = 0; i < 4; ++i) g.bytes[136 + i] = static_cast<uint8_t>(0xD0 + i);
  g.Id(140, Id(7));
  for (uint32_t i = 0; i < 17; ++i) g.U32(156 + 4 * i, 0xE00 + i);
  g.U32(224, 0x80000001);
  std::vector<uint8_t> wire(DTB_TSK_SIG_BYTES);
  ASSERT_EQ(DtbClsPut_DTBTSK_SIG(&sig, wire.size(), wire.data()), SVC_OK);
  EXPECT_EQ(wire, g.bytes);
  DTBTSK_SIG decoded{};
  ASSERT_EQ(DtbClsGet_DTBTSK_SIG(g.bytes.data(), g.bytes.size(), &decoded), SVC_OK);
  EXPECT_EQ(decoded.taskFlags, 0x80000001u);
  // A word's index is its wire offset less the start of the words, divided by 4: 172 gives 4 and
  // 204 gives 12.
  EXPECT_EQ(decoded.words[(172 - 156) / 4], 0xE04u);  // where signal 16 answers the task flags
  EXPECT_EQ(decoded.words[(204 - 156) / 4], 0xE0Cu);  // the sender word of some signals
  std::vector<uint8_t> again(DTB_TSK_SIG_BYTES);
  ASSERT_EQ(DtbClsPut_DTBTSK_SIG(&decoded, again.size(), again.data()), SVC_OK);
  EXPECT_EQ(again, g.bytes);
  ExpectTruncationsRefused<DTBTSK_SIG>(g.bytes, DTB_TSK_SIG_BYTES, DtbClsGet_DTBTSK_SIG);
}

TEST(TicketRecordTest, FourWordsWithoutHighHalves) {
  // Issuer and connection have 64 bits in memory but 32 on the wire. The high halves, 0xAAAA0000
  // and 0xBBBB0000, are dropped without an error, so a decoded ticket equals the original just
  // when they were zero.
  const _tagDTBTKT ticket{0xAAAA000011112222ull, 0xBBBB000033334444ull, 0x55556666, 0x77778888};
  Golden g(16);
  g.U32(0, 0x11112222);
  g.U32(4, 0x33334444);
  g.U32(8, 0x55556666);
  g.U32(12, 0x77778888);
  std::vector<uint8_t> wire(DTB_TICKET_WIRE_BYTES);
  ASSERT_EQ(DtbClsPut_DTBTKT(&ticket, wire.size(), wire.data()), SVC_OK);
  EXPECT_EQ(wire, g.bytes);
  _tagDTBTKT decoded{};
  ASSERT_EQ(DtbClsGet_DTBTKT(g.bytes.data(), g.bytes.size(), &decoded), SVC_OK);
  EXPECT_EQ(decoded.issuer, 0x11112222u);
  EXPECT_EQ(decoded.connection, 0x33334444u);
  EXPECT_EQ(decoded.check1, 0x55556666u);
  EXPECT_EQ(decoded.check2, 0x77778888u);
  ExpectTruncationsRefused<_tagDTBTKT>(g.bytes, DTB_TICKET_WIRE_BYTES, DtbClsGet_DTBTKT);
}

TEST(FilterRecordTest, WholeRecordOnlyAndTerminatedWildcards) {
  DTBFILTER filter{};
  // Starts from the default filter of view type 1, and that number is what the check of the first
  // wire byte expects.
  EntSetDefaultFilter(1, &filter);
  std::strcpy(filter.includeWildcard, "*.doc");
  std::vector<uint8_t> wire(DTB_FILTER_BYTES);
  ASSERT_EQ(DtbClsPut_DTBFILTER(&filter, wire.size(), wire.data()), SVC_OK);
  EXPECT_EQ(std::memcmp(&wire[2352], "*.doc", 6), 0);
  EXPECT_EQ(wire[0], 1);
  DTBFILTER decoded{};
  ASSERT_EQ(DtbClsGet_DTBFILTER(wire.data(), wire.size(), &decoded), SVC_OK);
  std::vector<uint8_t> again(DTB_FILTER_BYTES);
  ASSERT_EQ(DtbClsPut_DTBFILTER(&decoded, again.size(), again.data()), SVC_OK);
  EXPECT_EQ(again, wire);
  ExpectTruncationsRefused<DTBFILTER>(wire, DTB_FILTER_BYTES, DtbClsGet_DTBFILTER);
  // A wildcard that fills its field has no end, and the encoder refuses the record for it.
  std::memset(filter.excludeWildcard, 'x', sizeof filter.excludeWildcard);
  EXPECT_EQ(DtbClsPut_DTBFILTER(&filter, wire.size(), wire.data()), SVC_BAD_ARGUMENT);
}

TEST(UpgradeInfoTest, GoldenBytesCountsAndCapacity) {
  DTB_UPGRADE_INFO header{};
  header.buildVersion = 0x70100;
  std::strcpy(header.identity, "Backup Server");
  header.identityWord1 = 0x11;
  header.identityWord2 = 0x22;
  header.osClassBit = 1u << 3;
  header.count = 2;
  DTB_UPGRADE_ENTRY entries[2] = {};
  entries[0] = {1, 9, {}};
  std::strcpy(entries[0].path, "bin/new");
  entries[1] = {0, 4, {}};
  std::strcpy(entries[1].path, "bin/krlindtb.so");
  // The header takes 68 bytes and an entry 264, made of two words and a 256-byte path, so the
  // second entry starts at 332 and the record ends at 596.
  Golden g(68 + 2 * 264);
  g.U32(0, 0x70100);
  g.Text(4, "Backup Server");
  g.U32(52, 0x11);
  g.U32(56, 0x22);
  g.U32(60, 8);
  g.U32(64, 2);
  g.U32(68, 1);
  g.U32(72, 9);
  g.Text(76, "bin/new");
  g.U32(332, 0);
  g.U32(336, 4);
  g.Text(340, "bin/krlindtb.so");
  std::vector<uint8_t> wire(g.bytes.size());
  uint32_t length = 0;
  ASSERT_EQ(DtbClsPut_DTB_UPGRADE_INFO(&header, entries, wire.size(), wire.data(), &length),
            SVC_OK);
  EXPECT_EQ(length, 596u);
  EXPECT_EQ(wire, g.bytes);
  EXPECT_EQ(DtbClsPut_DTB_UPGRADE_INFO(&header, entries, wire.size() - 1, wire.data(), nullptr),
            SVC_BAD_ARGUMENT);

  DTB_UPGRADE_INFO decodedHeader{};
  DTB_UPGRADE_ENTRY decoded[2] = {};
  // The 2 is the number of entries the array has room for. A record that holds more is refused, as
  // the call with room for 1 shows below.
  ASSERT_EQ(DtbClsGet_DTB_UPGRADE_INFO(g.bytes.data(), g.bytes.size(), &decodedHeader, 2, decoded,
                                       &length),
            SVC_OK);
  EXPECT_EQ(length, 596u);
  std::vector<uint8_t> again(g.bytes.size());
  ASSERT_EQ(
      DtbClsPut_DTB_UPGRADE_INFO(&decodedHeader, decoded, again.size(), again.data(), nullptr),
      SVC_OK);
  EXPECT_EQ(again, g.bytes);
  // This decoder takes more arguments than the truncation helper passes, so the short sizes are
  // tried in a loop here.
  for (size_t size = 0; size < g.bytes.size(); ++size) {
    EXPECT_EQ(DtbClsGet_DTB_UPGRADE_INFO(g.bytes.data(), size, &decodedHeader, 2, decoded, nullptr),
              SVC_BAD_ARGUMENT)
        << size;
  }
  // More entries than the caller has room for, and a count the bytes cannot hold.
  EXPECT_EQ(DtbClsGet_DTB_UPGRADE_INFO(g.bytes.data(), g.bytes.size(), &decodedHeader, 1, decoded,
                                       nullptr),
            SVC_BAD_ARGUMENT);
  Golden bad = g;
  // This count exceeds both the two entries of room and what the 596 bytes can hold.
  bad.U32(64, 0xFFFFFFFF);
  EXPECT_EQ(DtbClsGet_DTB_UPGRADE_INFO(bad.bytes.data(), bad.bytes.size(), &decodedHeader, 2,
                                       decoded, nullptr),
            SVC_BAD_ARGUMENT);
  bad = g;
  std::memset(&bad.bytes[340], 'p', 256);
  EXPECT_EQ(DtbClsGet_DTB_UPGRADE_INFO(bad.bytes.data(), bad.bytes.size(), &decodedHeader, 2,
                                       decoded, nullptr),
            SVC_DAMAGED);
  bad = g;
  // Fills the identity's 48 bytes, from 4 up to the next word at 52, so that no zero ends it.
  std::memset(&bad.bytes[4], 'i', 48);
  EXPECT_EQ(DtbClsGet_DTB_UPGRADE_INFO(bad.bytes.data(), bad.bytes.size(), &decodedHeader, 2,
                                       decoded, nullptr),
            SVC_DAMAGED);
}

TEST(JobLogRecordTest, LengthIsRoundedAndTextsEndInside) {
  // The length is given as 0 because the encoder works it out itself: the golden record carries 28
  // in its first word.
  const DTBLOG record{0, 0x0207, 38, "Copied", "disk1"};
  Golden g(28);  // 12 + 7 + 6 = 25, rounded up
  g.U32(0, 28);
  g.U32(4, 0x0207);
  g.U32(8, 38);
  g.Text(12, "Copied");
  g.Text(19, "disk1");
  // The filler makes the three bytes of rounding visible: they have to be written as zeros.
  std::vector<uint8_t> wire(64, 0xEE);
  uint32_t length = 0;
  ASSERT_EQ(DtbClsPut_DTBLOG(&record, wire.size(), wire.data(), &length), SVC_OK);
  ASSERT_EQ(length, 28u);
  wire.resize(length);
  EXPECT_EQ(wire, g.bytes);
  DTBLOG decoded{};
  ASSERT_EQ(DtbClsGet_DTBLOG(g.bytes.data(), g.bytes.size(), &decoded), SVC_OK);
  EXPECT_STREQ(decoded.first, "Copied");
  EXPECT_STREQ(decoded.second, "disk1");
  EXPECT_EQ(decoded.typeAndSection, 0x0207u);
  std::vector<uint8_t> again(28);
  ASSERT_EQ(DtbClsPut_DTBLOG(&decoded, again.size(), again.data(), nullptr), SVC_OK);
  EXPECT_EQ(again, g.bytes);
  for (size_t size = 0; size < g.bytes.size(); ++size) {
    EXPECT_EQ(DtbClsGet_DTBLOG(g.bytes.data(), size, &decoded), SVC_BAD_ARGUMENT) << size;
  }
  EXPECT_EQ(DtbClsPut_DTBLOG(&record, 27, wire.data(), nullptr), SVC_BAD_ARGUMENT);

  // Null texts are written as empty ones: 12 + 1 + 1 = 14, rounded up to 16.
  const DTBLOG empty{0, 14, 0, nullptr, nullptr};
  ASSERT_EQ(DtbClsPut_DTBLOG(&empty, 64, again.data(), &length), SVC_OK);
  EXPECT_EQ(length, 16u);

  // 26 would hold both texts but is not a multiple of 4, and 12 leaves no byte for them, so both
  // are damage. 32 claims more than the 28 bytes given, which is a bad argument instead.
  const struct {
    uint32_t length;
    uint32_t status;
  } bad[] = {{26, SVC_DAMAGED}, {12, SVC_DAMAGED}, {32, SVC_BAD_ARGUMENT}, {20, SVC_DAMAGED}};
  for (const auto& c : bad) {
    Golden b = g;
    b.U32(0, c.length);  // 20 cuts the second text off inside the record
    EXPECT_EQ(DtbClsGet_DTBLOG(b.bytes.data(), b.bytes.size(), &decoded), c.status) << c.length;
  }
}

TEST(JobLogRecordTest, TextsThatReachTheLargestRecordAreCutToFit) {
  // A length counts 12 fixed bytes and both texts with their zeros. 1033 and 1000 characters come
  // to 2047 and are kept, rounded to 2048; 1034 and 1000 come to 2048 already and are cut to a
  // record of 2044. The second text gives way first: beside 1199 characters it keeps 831, as 12 +
  // 1200 + 832 = 2044. A first text too long by itself is cut to 2030 and leaves the second empty.
  const struct {
    size_t first;
    size_t second;
    uint32_t length;
    size_t keptFirst;
    size_t keptSecond;
  } cases[] = {
      {1199, 999, 2044, 1199, 831},  {1031, 1000, 2048, 1031, 1000}, {1033, 1000, 2048, 1033, 1000},
      {1034, 1000, 2044, 1034, 996}, {9000, 9000, 2044, 2030, 0},
  };
  std::vector<uint8_t> wire(4096);
  for (const auto& c : cases) {
    const std::string first(c.first, 'a');
    const std::string second(c.second, 'b');
    const DTBLOG record{0, 0x01000007, 0, first.c_str(), second.c_str()};
    uint32_t length = 0;
    ASSERT_EQ(DtbClsPut_DTBLOG(&record, wire.size(), wire.data(), &length), SVC_OK) << c.first;
    EXPECT_EQ(length, c.length) << c.first;
    DTBLOG decoded{};
    ASSERT_EQ(DtbClsGet_DTBLOG(wire.data(), length, &decoded), SVC_OK) << c.first;
    EXPECT_EQ(std::strlen(decoded.first), c.keptFirst) << c.first;
    EXPECT_EQ(std::strlen(decoded.second), c.keptSecond) << c.first;
    // The buffer must hold the length after the cut. One byte less is refused and does not lead to
    // a shorter cut.
    EXPECT_EQ(DtbClsPut_DTBLOG(&record, length - 1, wire.data(), nullptr), SVC_BAD_ARGUMENT);
  }
  // A cut never splits a character: 831 bytes hold 415 two-byte characters.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
  // As long as the first text in the first row above, so the second again has 831 bytes of room.
  // The odd last byte would hold half a character, so 830 are kept.
  const std::string first(1199, 'a');
  const DTBLOG record{0, 0x01000007, 0, first.c_str(), wide.c_str()};
  uint32_t length = 0;
  ASSERT_EQ(DtbClsPut_DTBLOG(&record, wire.size(), wire.data(), &length), SVC_OK);
  DTBLOG decoded{};
  ASSERT_EQ(DtbClsGet_DTBLOG(wire.data(), length, &decoded), SVC_OK);
  EXPECT_EQ(std::string(decoded.second), wide.substr(0, 830));
}

}  // namespace
