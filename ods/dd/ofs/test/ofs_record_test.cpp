// The entry record's bytes: golden bytes of a file's record, every field back after a decode
// and the same bytes after a re-encode, every truncation refused, and the fields a decoder must
// not take. The same for the metadata attributes of the attribute record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel_int.h"
#include "ofs_int.h"
#include "ofsrec.h"
#include "sup/attribute.h"
#include "sup/status.h"

namespace {

// Every record test starts from this one entry. The golden table below is its encoding, and the
// range test re-encodes copies of it with one byte changed. The values are picked to expose
// encoding mistakes: the group 0x01020304 shows byte order, the payload 0x123456789 needs more
// than 32 bits, the access time is negative, the write time 4102444800 is above what a signed
// 32-bit field holds, and 999999999 is the highest nanosecond count within a second. Changing a
// value here means changing the table too.
ofs::EntryRecord Sample() {
  ofs::EntryRecord record;
  record.classId = OFS_CLASS_FILE;
  record.mode = 04755;
  record.owner = 1000;
  record.group = 0x01020304;
  record.payload = 0x123456789ull;
  record.accessSeconds = -1;         // a moment before 1970
  record.writeSeconds = 4102444800;  // 2100-01-01
  record.accessNanoseconds = 999999999;
  record.writeNanoseconds = 1;
  record.device = 0;
  return record;
}

// Integers are stored with the low byte first, so mode 04755 (0x09ED) appears as ED 09. The range
// test pokes bytes by offset into this layout: mode at 12, payload at 24, access nanoseconds at
// 48, write nanoseconds at 52.
const uint8_t kGolden[ofs::kRecordBytes] = {
    0x4F, 0x46, 0x53, 0x31, 0x40, 0x00, 0x00, 0x00,  // "OFS1", 64
    0x03, 0x06, 0x00, 0x00, 0xED, 0x09, 0x00, 0x00,  // class 0x603, mode 04755
    0xE8, 0x03, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01,  // owner 1000, group
    0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00,  // payload
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // access seconds -1
    0x00, 0x57, 0x86, 0xF4, 0x00, 0x00, 0x00, 0x00,  // write seconds 4102444800
    0xFF, 0xC9, 0x9A, 0x3B, 0x01, 0x00, 0x00, 0x00,  // nanoseconds
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // device
};

TEST(OfsRecordTest, AFileRecordHasItsGoldenBytesAndDecodesBackWhole) {
  uint8_t encoded[ofs::kRecordBytes];
  ofs::EncodeEntry(Sample(), encoded);
  // Wrapping the arrays in vectors compares their contents; two bare arrays would be compared by
  // address.
  EXPECT_EQ(std::vector<uint8_t>(encoded, encoded + sizeof encoded),
            std::vector<uint8_t>(kGolden, kGolden + sizeof kGolden));

  ofs::EntryRecord decoded;
  // Decoding reads the golden bytes and not the encoder's output, so an error made the same way in
  // encoder and decoder cannot cancel itself out.
  ASSERT_EQ(ofs::DecodeEntry(kGolden, sizeof kGolden, &decoded), 0u);
  const ofs::EntryRecord sample = Sample();
  EXPECT_EQ(decoded.classId, sample.classId);
  EXPECT_EQ(decoded.mode, sample.mode);
  EXPECT_EQ(decoded.owner, sample.owner);
  EXPECT_EQ(decoded.group, sample.group);
  EXPECT_EQ(decoded.payload, sample.payload);
  EXPECT_EQ(decoded.accessSeconds, sample.accessSeconds);
  EXPECT_EQ(decoded.writeSeconds, sample.writeSeconds);
  EXPECT_EQ(decoded.accessNanoseconds, sample.accessNanoseconds);
  EXPECT_EQ(decoded.writeNanoseconds, sample.writeNanoseconds);
  uint8_t again[ofs::kRecordBytes];
  // Encoding the decoded record again also covers the device, which has no comparison of its own
  // above.
  ofs::EncodeEntry(decoded, again);
  EXPECT_EQ(std::vector<uint8_t>(again, again + sizeof again),
            std::vector<uint8_t>(kGolden, kGolden + sizeof kGolden));
}

TEST(OfsRecordTest, EveryTruncationIsRefusedAndLeavesTheRecord) {
  // Sizes run from 0 to one byte short of the full record. The bytes passed are valid ones, so the
  // size alone is the reason for a refusal.
  for (size_t size = 0; size < ofs::kRecordBytes; ++size) {
    ofs::EntryRecord decoded;
    // 77 is a marker that differs from the golden owner 1000. A decoder that filled in fields
    // before it had checked the size would overwrite it.
    decoded.owner = 77;
    EXPECT_EQ(ofs::DecodeEntry(kGolden, size, &decoded), uint32_t{ofs::kStatusBadRecord}) << size;
    EXPECT_EQ(decoded.owner, 77u) << size;
  }
}

TEST(OfsRecordTest, FieldsOutsideTheirRangeAreRefused) {
  // One byte to overwrite in an otherwise valid record: at is its offset, value the new byte, and
  // classId the class the record is encoded with, since the payload limit is tested on a link.
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    uint32_t classId;
  };
  // Each new byte pushes one field just out of range. Mode 0x09ED becomes 0x10ED, which sets bit
  // 010000. Access nanoseconds 0x3B9AC9FF become 0x3C9AC9FF, or 1016777215, and write nanoseconds
  // 1 become 0x3C000001, or 1006632961, both past a whole second. The link's payload 1 becomes
  // 0x1001, or 4097.
  const Case cases[] = {
      {"signature", 0, 0x00, OFS_CLASS_FILE},
      {"record length", 4, 0x41, OFS_CLASS_FILE},
      {"mode bit beyond 07777", 13, 0x10, OFS_CLASS_FILE},
      {"access nanoseconds of a whole second", 51, 0x3C, OFS_CLASS_FILE},
      {"write nanoseconds of a whole second", 55, 0x3C, OFS_CLASS_FILE},
      {"a link text longer than 4095 bytes", 25, 0x10, OFS_CLASS_SYMLINK},
  };
  for (const Case& c : cases) {
    ofs::EntryRecord record = Sample();
    record.classId = c.classId;
    // The sample's payload is far above 4095, so a link needs a small one to be valid before its
    // byte is changed.
    if (c.classId == OFS_CLASS_SYMLINK) record.payload = 1;
    uint8_t bytes[ofs::kRecordBytes];
    ofs::EncodeEntry(record, bytes);
    ofs::EntryRecord fine;
    // The untouched record has to decode first. This ties the later refusal to the one changed
    // byte and not to something else in the record.
    ASSERT_EQ(ofs::DecodeEntry(bytes, sizeof bytes, &fine), 0u) << c.what;
    bytes[c.at] = c.value;
    ofs::EntryRecord decoded;
    EXPECT_EQ(ofs::DecodeEntry(bytes, sizeof bytes, &decoded), uint32_t{ofs::kStatusBadRecord})
        << c.what;
  }
}

// ---- Metadata attributes ----

ofs::Metadata SampleMetadata() {
  ofs::Metadata metadata;
  metadata.attributes = {{"user.a", "xy"}};
  // Only the entry for a named user carries an id; the others hold kNoQualifier, which is stored
  // as FF FF FF FF.
  metadata.access = {{ofs::kAclOwner, 6, ofs::kNoQualifier},
                     {ofs::kAclUser, 4, 1000},
                     {ofs::kAclOwningGroup, 4, ofs::kNoQualifier},
                     {ofs::kAclMask, 4, ofs::kNoQualifier},
                     {ofs::kAclOthers, 0, ofs::kNoQualifier}};
  metadata.defaults = {{ofs::kAclOwner, 7, ofs::kNoQualifier},
                       {ofs::kAclOwningGroup, 5, ofs::kNoQualifier},
                       {ofs::kAclOthers, 5, ofs::kNoQualifier}};
  metadata.label = "u:r:x";
  // The flag has no bytes of its own in the golden record. The hard link attribute being there is
  // what brings it back on decoding.
  metadata.linked = true;
  metadata.link = {0x0801, 0x0102030405060708ull, ofs::LinkRole::kLaterName};
  metadata.ownerName = "alice";
  metadata.groupName = "staff";
  return metadata;
}

// Each attribute is a 4-byte tag, a 4-byte length and the value, padded with zeros to a multiple
// of 4. The length leaves the padding out: the context counts 6 bytes but takes up 8. The
// attributes start at 0, 20, 68, 100, 116, 144 and 160, and the whole is 176 bytes. The tests
// below cut and edit by these offsets, so a change here moves them as well.
const std::vector<uint8_t> kMetadataGolden = {
    0x01, 0x00, 0x46, 0x4F, 0x0C, 0x00, 0x00, 0x00,  // extended attribute, 12 bytes
    0x06, 0x00, 0x00, 0x00, 'u',  's',  'e',  'r',   // name of 6 bytes
    '.',  'a',  'x',  'y',                           // and the value
    0x02, 0x00, 0x46, 0x4F, 0x28, 0x00, 0x00, 0x00,  // access list, 5 entries
    0x01, 0x00, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // owner rw-
    0x02, 0x00, 0x04, 0x00, 0xE8, 0x03, 0x00, 0x00,  // user 1000 r--
    0x04, 0x00, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // owning group r--
    0x10, 0x00, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // mask r--
    0x20, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // others ---
    0x03, 0x00, 0x46, 0x4F, 0x18, 0x00, 0x00, 0x00,  // default access list, 3 entries
    0x01, 0x00, 0x07, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // owner rwx
    0x04, 0x00, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // owning group r-x
    0x20, 0x00, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // others r-x
    0x04, 0x00, 0x46, 0x4F, 0x06, 0x00, 0x00, 0x00,  // SELinux context of 6 bytes
    'u',  ':',  'r',  ':',  'x',  0x00, 0x00, 0x00,  // with its zero and the padding
    0x05, 0x00, 0x46, 0x4F, 0x14, 0x00, 0x00, 0x00,  // hard link, 20 bytes
    0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // device
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // inode
    0x01, 0x00, 0x00, 0x00,                          // a later name
    0x06, 0x00, 0x46, 0x4F, 0x06, 0x00, 0x00, 0x00,  // owner's name of 6 bytes
    'a',  'l',  'i',  'c',  'e',  0x00, 0x00, 0x00,  // with its zero and the padding
    0x07, 0x00, 0x46, 0x4F, 0x06, 0x00, 0x00, 0x00,  // group's name of 6 bytes
    's',  't',  'a',  'f',  'f',  0x00, 0x00, 0x00,  // with its zero and the padding
};

// An attribute buffer of its own, released at the end of the test.
class Attributes {
 public:
  // EXPECT is used here because ASSERT returns from the function it stands in, which a constructor
  // does not allow. Raw uses it for the same reason, as it returns a value.
  Attributes() { EXPECT_EQ(SvcAllocateAttributeBuffer(&buffer_), SVC_OK); }
  ~Attributes() { SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(buffer_)); }
  // A copy would hold the same pointer, and the buffer would be released twice.
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  // Writers take the address of the pointer, readers the pointer itself through operator*.
  SVC_ATTRIBUTE_BUFFER** get() { return &buffer_; }
  SVC_ATTRIBUTE_BUFFER* operator*() { return buffer_; }

  // Returns the whole buffer as bytes, any service attributes included. An empty buffer gives an
  // empty vector without a read call.
  std::vector<uint8_t> Raw() {
    uint32_t length = 0;
    EXPECT_EQ(SvcGetRawAttributeBufferLength(buffer_, &length), SVC_OK);
    std::vector<uint8_t> raw(length);
    uint32_t copied = 0;
    if (length != 0) {
      EXPECT_EQ(SvcRawReadFromAttributeBuffer(buffer_, 0, length, raw.data(), &copied), SVC_OK);
    }
    return raw;
  }

  // Replaces the contents with arbitrary bytes, so that malformed records can reach the decoder. A
  // failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test as well.
  void SetRaw(const std::vector<uint8_t>& raw) {
    ASSERT_EQ(SvcClearAttributes(buffer_), SVC_OK);
    if (!raw.empty()) {
      ASSERT_EQ(
          SvcRawWriteToAttributeBuffer(&buffer_, 0, static_cast<uint32_t>(raw.size()), raw.data()),
          SVC_OK);
    }
  }

 private:
  SVC_ATTRIBUTE_BUFFER* buffer_ = nullptr;
};

// Attribute buffers come from the kernel's memory manager.
class OfsMetadataTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
  }
  // Shut down in the reverse order of SetUp. The Attributes objects are locals of the test bodies,
  // so their buffers are released before this runs.
  void TearDown() override {
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
  }
};

TEST_F(OfsMetadataTest, EveryKindHasItsGoldenBytesBesideTheServicesTagsAndDecodesBackWhole) {
  Attributes attributes;
  // The service's own attributes come first and are passed over.
  ASSERT_EQ(SvcPutTagDword(attributes.get(), 3, OFS_CLASS_FILE), SVC_OK);
  ASSERT_EQ(ofs::PutMetadata(SampleMetadata(), attributes.get()), SVC_OK);
  const std::vector<uint8_t> raw = attributes.Raw();
  // Stops the test before begin() + 12 could step past the end of a shorter buffer.
  ASSERT_GE(raw.size(), 12u);
  // The service's tag takes 12 bytes, 8 of header and 4 of value. The metadata must follow it
  // directly.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 12, raw.end()), kMetadataGolden);

  ofs::Metadata decoded;
  ASSERT_EQ(ofs::GetMetadata(*attributes, &decoded), SVC_OK);
  EXPECT_EQ(decoded, SampleMetadata());
  Attributes again;
  ASSERT_EQ(ofs::PutMetadata(decoded, again.get()), SVC_OK);
  EXPECT_EQ(again.Raw(), kMetadataGolden);

  // Nothing recorded is no attribute, and an empty record decodes to nothing.
  Attributes empty;
  ASSERT_EQ(ofs::PutMetadata(ofs::Metadata{}, empty.get()), SVC_OK);
  EXPECT_EQ(empty.Raw(), std::vector<uint8_t>{});
  // Filled on purpose: decoding an empty buffer must clear what the caller's object already holds,
  // not merely add nothing.
  decoded = SampleMetadata();
  ASSERT_EQ(ofs::GetMetadata(*empty, &decoded), SVC_OK);
  EXPECT_EQ(decoded, ofs::Metadata{});
}

// The data carries the SHA-1 of the metadata attributes' bytes, so that a change to any of
// them changes the data a verify compares.
TEST_F(OfsMetadataTest, TheDataCarriesTheDigestOfTheMetadataBytes) {
  struct Case {
    const char* what;
    ofs::Metadata metadata;
    const char* digest;
  };
  ofs::Metadata changed = SampleMetadata();
  // One byte of one value differs from the sample, the smallest change the digest has to show.
  changed.attributes[0].value = "xz";
  // Metadata with nothing recorded writes no attributes, so its digest is the SHA-1 of zero bytes.
  const Case cases[] = {
      {"the sample", SampleMetadata(), "e1d8882cef2e49b8a255a41d6a8ab5710eb2c8fd"},
      {"nothing recorded", ofs::Metadata{}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const Case& c : cases) {
    char digest[ofs::kDigestBytes];
    ASSERT_EQ(ofs::MetadataDigest(c.metadata, digest), SVC_OK) << c.what;
    // The digest is text in hexadecimal digits without a terminating zero, so the string is built
    // with an explicit length.
    EXPECT_EQ(std::string(digest, sizeof digest), c.digest) << c.what;
  }
  char sample[ofs::kDigestBytes];
  char other[ofs::kDigestBytes];
  ASSERT_EQ(ofs::MetadataDigest(SampleMetadata(), sample), SVC_OK);
  ASSERT_EQ(ofs::MetadataDigest(changed, other), SVC_OK);
  EXPECT_NE(std::string(sample, sizeof sample), std::string(other, sizeof other));
}

TEST_F(OfsMetadataTest, AnAttributeAtTheLimitsOfItsNameAndValueTravelsWhole) {
  ofs::Metadata metadata;
  // Values may be empty and may hold any bytes, zeros included. The length 4 is spelled out
  // because a string built from the literal alone would end at its first zero and keep just "a".
  metadata.attributes = {
      {std::string(ofs::kMaxAttributeName, 'n'), std::string(ofs::kMaxAttributeValue, '\xA5')},
      {"user.empty", ""},
      {"user.zeros", std::string("a\0b\0", 4)}};
  metadata.ownerName = std::string(ofs::kMaxOwnerName, 'o');
  metadata.groupName = "g";
  Attributes attributes;
  ASSERT_EQ(ofs::PutMetadata(metadata, attributes.get()), SVC_OK);
  ofs::Metadata decoded;
  ASSERT_EQ(ofs::GetMetadata(*attributes, &decoded), SVC_OK);
  EXPECT_EQ(decoded, metadata);

  // A name one byte longer than a name may be is refused, of the owner as of the group.
  for (const bool owner : {true, false}) {
    ofs::Metadata longer;
    (owner ? longer.ownerName : longer.groupName) = std::string(ofs::kMaxOwnerName + 1, 'o');
    Attributes refused;
    // Writing accepts the overlong name; the limit is enforced when the record is read back.
    ASSERT_EQ(ofs::PutMetadata(longer, refused.get()), SVC_OK);
    EXPECT_EQ(ofs::GetMetadata(*refused, &decoded), uint32_t{ofs::kStatusBadRecord}) << owner;
  }
  // A name of its zero alone is no name, which is not recorded.
  for (const uint32_t tag : {ofs::kTagOwnerName, ofs::kTagGroupName}) {
    Attributes empty;
    ASSERT_EQ(SvcPutTagBytes(empty.get(), tag, 1, ""), SVC_OK);
    EXPECT_EQ(ofs::GetMetadata(*empty, &decoded), uint32_t{ofs::kStatusBadRecord}) << tag;
  }
}

TEST_F(OfsMetadataTest, EveryCutOfTheRecordInsideAnAttributeIsRefusedAndLeavesTheMetadata) {
  // Cuts at an attribute's end leave a shorter record that holds together.
  const std::vector<size_t> ends = {20, 68, 100, 116, 144, 160};
  // Size 0 is left out because an empty record is valid, and the full size because nothing would
  // be cut. A cut at 114 keeps all 6 bytes of the context but loses its padding, and is refused
  // too.
  for (size_t size = 1; size < kMetadataGolden.size(); ++size) {
    Attributes attributes;
    ASSERT_NO_FATAL_FAILURE(attributes.SetRaw(
        std::vector<uint8_t>(kMetadataGolden.begin(), kMetadataGolden.begin() + size)));
    ofs::Metadata decoded;
    // A marker the sample does not use, which must survive each refused decode.
    decoded.label = "kept";
    const uint32_t status = ofs::GetMetadata(*attributes, &decoded);
    if (std::find(ends.begin(), ends.end(), size) != ends.end()) {
      EXPECT_EQ(status, SVC_OK) << size;
    } else {
      EXPECT_EQ(status, uint32_t{ofs::kStatusBadRecord}) << size;
      EXPECT_EQ(decoded.label, "kept") << size;
    }
  }
}

TEST_F(OfsMetadataTest, AttributesOutOfTheirFormAreRefused) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> edit;
  };
  // Offsets are those of the golden record. For example, 8 is the low byte of the attribute name's
  // length: 9 is refused there because only 8 bytes follow the length field. At 24, the access
  // list's length 40 becomes 0x23, or 35, which is five entries of 7 bytes and no multiple of 8.
  const auto put = [](std::vector<uint8_t>* raw, size_t at, uint8_t value) { (*raw)[at] = value; };
  // Everything after the extended attribute. Appended to a full record, it repeats the kinds that
  // may occur only once.
  const std::vector<uint8_t> second(kMetadataGolden.begin() + 20, kMetadataGolden.end());
  const Case cases[] = {
      {"an attribute name of no bytes", [&](auto* raw) { put(raw, 8, 0); }},
      {"a name longer than its attribute", [&](auto* raw) { put(raw, 8, 9); }},
      {"a name of 256 bytes",
       [&](auto* raw) {
         put(raw, 8, 0);
         put(raw, 9, 1);
       }},
      {"a zero inside a name", [&](auto* raw) { put(raw, 14, 0); }},
      {"an access list of 7-byte entries", [&](auto* raw) { put(raw, 24, 0x23); }},
      {"an entry of an unknown kind", [&](auto* raw) { put(raw, 28, 0x40); }},
      {"permissions beyond read, write and execute", [&](auto* raw) { put(raw, 30, 8); }},
      {"a user id on the owner's entry", [&](auto* raw) { put(raw, 32, 0); }},
      {"a context without its zero", [&](auto* raw) { put(raw, 113, 'y'); }},
      {"a zero inside a context", [&](auto* raw) { put(raw, 110, 0); }},
      {"a hard link of 16 bytes", [&](auto* raw) { put(raw, 120, 0x10); }},
      {"a role that is neither data nor a later name", [&](auto* raw) { put(raw, 140, 2); }},
      {"an owner's name without its zero", [&](auto* raw) { put(raw, 157, 'x'); }},
      {"a zero inside a group's name", [&](auto* raw) { put(raw, 170, 0); }},
      {"a second access list, context, hard link and names",
       [&](auto* raw) { raw->insert(raw->end(), second.begin(), second.end()); }},
      {"bytes after the last attribute",
       [&](auto* raw) {
         // Four bytes are half an attribute header, so they cannot be read as one more attribute.
         raw->insert(raw->end(), {0, 0, 0, 0});
       }},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so no change carries over into the next one.
    std::vector<uint8_t> raw = kMetadataGolden;
    c.edit(&raw);
    Attributes attributes;
    ASSERT_NO_FATAL_FAILURE(attributes.SetRaw(raw));
    ofs::Metadata decoded;
    EXPECT_EQ(ofs::GetMetadata(*attributes, &decoded), uint32_t{ofs::kStatusBadRecord}) << c.what;
  }
  // An extended attribute may come again: each is one of its own.
  std::vector<uint8_t> raw = kMetadataGolden;
  // The first 20 bytes are the complete extended attribute. Putting them in front again gives two
  // with the same name, and both are kept.
  raw.insert(raw.begin(), kMetadataGolden.begin(), kMetadataGolden.begin() + 20);
  Attributes attributes;
  ASSERT_NO_FATAL_FAILURE(attributes.SetRaw(raw));
  ofs::Metadata decoded;
  ASSERT_EQ(ofs::GetMetadata(*attributes, &decoded), SVC_OK);
  EXPECT_EQ(decoded.attributes.size(), 2u);
}

}  // namespace
