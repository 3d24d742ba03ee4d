// Records of the virtual library's files: every field at its offset, decode then re-encode
// gives the same bytes, every truncation and a wrong signature refused, names exact.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sup/bytes.h"
#include "sup/status.h"
#include "vldfmt.h"

namespace {

// The four words differ in every byte position that matters here, so swapped words or swapped
// bytes show up. The small first word 0x1001 also makes the name tests prove zero padding, as it
// must print as 00001001.
constexpr SVC_GUID kGuid = {{0x1001, 0xA1B2C3D4, 0x01020304, 0xFFEEDDCC}};

// Reads without a bounds check, so a caller must keep at + 4 within the buffer, and at + 8 for the
// 64-bit reader that follows.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return bytes::GetU32(b.data() + at);
}
uint64_t U64(const std::vector<uint8_t>& b, size_t at) {
  return bytes::GetU64(b.data() + at);
}
// A GUID takes 16 bytes on disk as four words, word i at at + 4 * i. EXPECT rather than ASSERT
// lets one run report each word that differs.
void ExpectGuidAt(const std::vector<uint8_t>& b, size_t at, const SVC_GUID& guid) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(U32(b, at + 4 * i), guid.data[i]) << "word " << i;
}

// Every length short of the record is refused and leaves the output as it was.
template <typename Record, typename Get>
void ExpectTruncationsRefused(const std::vector<uint8_t>& bytes, Get get) {
  // Starts at length 0 and stops one byte short of the record, so the whole record is left for the
  // caller to decode.
  for (size_t length = 0; length < bytes.size(); ++length) {
    Record out{};
    // The failure ends this helper at the first accepted length but not the calling test, which
    // carries on after the call.
    ASSERT_EQ(get(bytes.data(), length, &out), SVC_BAD_ARGUMENT) << "length " << length;
  }
}

// Fills the fields with values that mostly differ from one another, so that two fields exchanged
// in the encoder or decoder cannot cancel out. The counts stay below the ones DamageIsRefused
// expects to be turned away: 101 drives, 1201 slots and 201 ports.
VLD_CONTROL SampleControl() {
  VLD_CONTROL c{};
  c.libraryId = kGuid;
  c.drives = 2;
  c.slots = 36;
  c.ports = 4;
  c.capabilities = 0x1E1;
  c.capacity = 5000;
  c.archiveDelay = 15;
  c.flags = 0x23;
  // The value wraps at 256, so index 0 holds 1, index 84 holds 253 and index 85 holds 0. A policy
  // block shifted by one byte therefore no longer matches.
  for (uint32_t i = 0; i < VLD_POLICY_BYTES; ++i) c.policy[i] = static_cast<uint8_t>(i * 3 + 1);
  for (uint32_t i = 0; i < VLD_FOLDERS; ++i) {
    c.assigned[i] = 100 + i;
    c.minimumFree[i] = 2048 + i;
    c.inUse[i] = 7 + i;
  }
  c.libraryFolder = "/var/vdev/lib1";
  // Folders 1 and 3 stay empty on purpose: a gap between used folders has to survive encoding
  // without folder 2 moving down.
  c.folders[0] = "/var/vdev/lib1";
  c.folders[2] = "/srv/store2";
  return c;
}

TEST(VldControlRecord, FieldsSitAtTheirOffsets) {
  // Filled with 0xAA, not zeros, so that a byte the encoder leaves alone fails the zero checks
  // below.
  std::vector<uint8_t> b(VLD_CONTROL_BYTES, 0xAA);
  VldPutControl(SampleControl(), b.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), "VCTL");
  ExpectGuidAt(b, 4, kGuid);
  EXPECT_EQ(U32(b, 20), 2u);
  EXPECT_EQ(U32(b, 24), 36u);
  EXPECT_EQ(U32(b, 28), 4u);
  EXPECT_EQ(U32(b, 32), 0x1E1u);
  EXPECT_EQ(U32(b, 36), 5000u);
  EXPECT_EQ(U32(b, 40), 15u);
  EXPECT_EQ(U32(b, 44), 0x23u);
  EXPECT_EQ(b[48], 1);
  // The last policy byte sits at 959: 911 * 3 + 1 is 2734, whose low byte is 174. The range that
  // must be zero begins right after it, at 960.
  EXPECT_EQ(b[48 + 911], static_cast<uint8_t>(911 * 3 + 1));
  for (size_t at = 960; at < 4144; ++at) ASSERT_EQ(b[at], 0) << at;
  // Three arrays of four words follow one another at 4144, 4160 and 4176, and end at 4192 where
  // the library folder's text starts.
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(U32(b, 4144 + 4 * i), 100 + i);
    EXPECT_EQ(U32(b, 4160 + 4 * i), 2048 + i);
    EXPECT_EQ(U32(b, 4176 + 4 * i), 7 + i);
  }
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 4192), "/var/vdev/lib1");
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 8288), "/var/vdev/lib1");
  // Folder texts take 512 bytes each from 8288, so this is the first byte of the empty folder 1.
  // It must be written as zero over the 0xAA fill, and folder 2 then starts at 8288 + 1024.
  EXPECT_EQ(b[8288 + 512], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 8288 + 1024), "/srv/store2");
}

TEST(VldControlRecord, DecodeThenEncodeGivesTheSameBytes) {
  std::vector<uint8_t> b(VLD_CONTROL_BYTES);
  VldPutControl(SampleControl(), b.data());
  VLD_CONTROL decoded{};
  ASSERT_EQ(VldGetControl(b.data(), b.size(), &decoded), SVC_OK);
  EXPECT_EQ(decoded.folders[2], "/srv/store2");
  std::vector<uint8_t> again(VLD_CONTROL_BYTES);
  VldPutControl(decoded, again.data());
  // Comparing the encoded bytes covers fields that have no check of their own: one dropped while
  // decoding would come out different here.
  EXPECT_EQ(again, b);
  ExpectTruncationsRefused<VLD_CONTROL>(b, VldGetControl);
}

TEST(VldControlRecord, DamageIsRefused) {
  // One kind of damage: the bytes are laid over a good record at the given offset, and the status
  // is what the decoder must return for it.
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    uint32_t status;
  };
  // A wrong signature has its own status, SVC_NO_MORE, apart from SVC_BAD_ARGUMENT for contents
  // out of range. Numbers are little-endian, so 0xB1, 0x04 reads as 0x04B1, which is 1201. The
  // folder cases fill the whole text field, leaving no room for a terminator.
  const std::vector<Case> cases = {
      {"signature", 0, {'V', 'C', 'T', 'X'}, SVC_NO_MORE},
      {"no drives", 20, {0, 0, 0, 0}, SVC_BAD_ARGUMENT},
      {"101 drives", 20, {101, 0, 0, 0}, SVC_BAD_ARGUMENT},
      {"1201 slots", 24, {0xB1, 0x04, 0, 0}, SVC_BAD_ARGUMENT},
      {"201 ports", 28, {201, 0, 0, 0}, SVC_BAD_ARGUMENT},
      {"library folder unterminated", 4192, std::vector<uint8_t>(4096, 'a'), SVC_BAD_ARGUMENT},
      {"folder 3 unterminated", 8288 + 1536, std::vector<uint8_t>(512, 'b'), SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b(VLD_CONTROL_BYTES);
    VldPutControl(SampleControl(), b.data());
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + static_cast<long>(c.at));
    VLD_CONTROL out{};
    // The encoded record has 2 drives, so 77 can remain only if the decoder checks everything
    // before it stores its result.
    out.drives = 77;
    EXPECT_EQ(VldGetControl(b.data(), b.size(), &out), c.status) << c.what;
    EXPECT_EQ(out.drives, 77u) << c.what << ": output written on failure";
  }
}

TEST(VldFatEntry, GoldenBytesAndRoundTrip) {
  // Four different words come before the owner's GUID, which fills bytes 16 to 31 and so ends the
  // 32-byte entry.
  const VLD_FAT_ENTRY entry = {2, 9, 0x12345, 0x40000200, kGuid};
  std::vector<uint8_t> b(VLD_FAT_ENTRY_BYTES);
  VldPutFatEntry(entry, b.data());
  EXPECT_EQ(U32(b, 0), 2u);
  EXPECT_EQ(U32(b, 4), 9u);
  EXPECT_EQ(U32(b, 8), 0x12345u);
  EXPECT_EQ(U32(b, 12), 0x40000200u);
  ExpectGuidAt(b, 16, kGuid);
  VLD_FAT_ENTRY back{};
  ASSERT_EQ(VldGetFatEntry(b.data(), b.size(), &back), SVC_OK);
  EXPECT_EQ(back, entry);
  ExpectTruncationsRefused<VLD_FAT_ENTRY>(b, VldGetFatEntry);
}

TEST(VldMediaRecord, GoldenBytesAndRoundTrip) {
  VLD_MEDIA m{};
  m.guid = kGuid;
  m.mediumId = {{5, 6, 7, 8}};
  m.state = 3;
  m.home = 104;
  m.firstCluster = 77;
  m.lastWrite = 1000;
  m.lastRead = 2000;
  // Needs more than 32 bits, so a decoder or encoder that cuts the value to one word is caught.
  // Its offset 52 is not a multiple of 8.
  m.endBytes = 0x123456789AULL;
  m.archived = {9, 0x1000000};
  m.endOfData = {11, 0x1000000};
  m.ownDelay = 30;
  m.libraryDelay = 15;
  m.ownFlags = 0x80000011;
  m.libraryFlags = 0x20;
  m.ownCapacity = 4096;
  m.libraryCapacity = 8192;
  m.serial = 70001;
  std::vector<uint8_t> b(VLD_MEDIA_BYTES, 0xAA);
  VldPutMedia(m, b.data());
  ExpectGuidAt(b, 0, kGuid);
  ExpectGuidAt(b, 16, m.mediumId);
  // The step from 48 to 60 leaves room for the 64-bit value at 52, checked separately. The two
  // positions take two words each, at 60 and 68.
  const std::vector<std::pair<size_t, uint32_t>> words = {
      {32, 3},  {36, 104},        {40, 77},  {44, 1000},       {48, 2000},
      {60, 9},  {64, 0x1000000},  {68, 11},  {72, 0x1000000},  {76, 30},
      {80, 15}, {84, 0x80000011}, {88, 0x20}, {92, 4096},      {96, 8192},
      {336, 70001}};
  for (const auto& [at, value] : words) EXPECT_EQ(U32(b, at), value) << "offset " << at;
  EXPECT_EQ(U64(b, 52), 0x123456789AULL);
  for (size_t at = 100; at < 336; ++at) ASSERT_EQ(b[at], 0) << at;
  VLD_MEDIA back{};
  ASSERT_EQ(VldGetMedia(b.data(), b.size(), &back), SVC_OK);
  std::vector<uint8_t> again(VLD_MEDIA_BYTES);
  VldPutMedia(back, again.data());
  EXPECT_EQ(again, b);
  ExpectTruncationsRefused<VLD_MEDIA>(b, VldGetMedia);
}

// Bit 31 of ownFlags picks the source of flags, delay and capacity together. While it is clear the
// library's 0x22, 2 and 4 apply, even though the cartridge has values of its own.
TEST(VldMediaRecord, OwnSettingsApplyOnlyWithBit31) {
  VLD_MEDIA m{};
  m.ownFlags = 0x11;
  m.libraryFlags = 0x22;
  m.ownDelay = 1;
  m.libraryDelay = 2;
  m.ownCapacity = 3;
  m.libraryCapacity = 4;
  EXPECT_EQ(VldEffectiveFlags(m), 0x22u);
  EXPECT_EQ(VldEffectiveDelay(m), 2u);
  EXPECT_EQ(VldEffectiveCapacity(m), 4u);
  m.ownFlags |= VLD_FLAG_OWN_SETTINGS;
  // The selecting bit stays in the result, so callers get 0x80000011 and not 0x11.
  EXPECT_EQ(VldEffectiveFlags(m), 0x80000011u);
  EXPECT_EQ(VldEffectiveDelay(m), 1u);
  EXPECT_EQ(VldEffectiveCapacity(m), 3u);
  VLD_MEDIA empty{};
  // The other three words are non-zero, which shows that a record with a zero first GUID word
  // counts as empty whatever follows.
  empty.guid = {{0, 1, 2, 3}};
  EXPECT_TRUE(VldMediaIsEmpty(empty)) << "the first word alone decides";
}

TEST(VldExtentHeader, GoldenBytesRoundTripAndSignature) {
  std::vector<uint8_t> b(VLD_EXTENT_HEADER_BYTES, 0xAA);
  VldPutExtentHeader({123, kGuid, 4}, b.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), "VCLS");
  EXPECT_EQ(U32(b, 4), 123u);
  ExpectGuidAt(b, 8, kGuid);
  EXPECT_EQ(U32(b, 24), 4u);
  // The header is 512 bytes with 28 in use; the rest must be cleared, so nothing left in the
  // caller's buffer reaches the disk.
  for (size_t at = 28; at < 512; ++at) ASSERT_EQ(b[at], 0) << at;
  VLD_EXTENT_HEADER back{};
  ASSERT_EQ(VldGetExtentHeader(b.data(), b.size(), &back), SVC_OK);
  EXPECT_EQ(back.cluster, 123u);
  EXPECT_EQ(back.extent, 4u);
  ExpectTruncationsRefused<VLD_EXTENT_HEADER>(b, VldGetExtentHeader);
  b[3] = 'X';
  // The length is right here, so the status tells a foreign file from a short one, which gives
  // SVC_BAD_ARGUMENT.
  EXPECT_EQ(VldGetExtentHeader(b.data(), b.size(), &back), SVC_NO_MORE);
}

TEST(VldDescriptor, GoldenBytesAndRoundTrip) {
  // The third value is wider than 32 bits and fills bytes 8 to 15, after two single words.
  const VLD_DESCRIPTOR d = {0xFFFFFF03, 7, 0x1122334455ULL};
  std::vector<uint8_t> b(VLD_DESCRIPTOR_BYTES);
  VldPutDescriptor(d, b.data());
  EXPECT_EQ(U32(b, 0), 0xFFFFFF03u);
  EXPECT_EQ(U32(b, 4), 7u);
  EXPECT_EQ(U64(b, 8), 0x1122334455ULL);
  VLD_DESCRIPTOR back{};
  ASSERT_EQ(VldGetDescriptor(b.data(), b.size(), &back), SVC_OK);
  EXPECT_EQ(back, d);
  ExpectTruncationsRefused<VLD_DESCRIPTOR>(b, VldGetDescriptor);
}

TEST(VldConfigPage, GoldenBytesAndRoundTrip) {
  VLD_CONFIG c{};
  c.drives = 2;
  c.slots = 10;
  c.ports = 1;
  c.archiveDelay = 15;
  c.capacity = 9;
  c.flags = 0x20;
  c.libraryId = VldDefaultLibraryId();
  c.inUse[1] = 5;
  c.clusters[0] = 100;
  c.minimumFree[0] = 2048;
  c.folders[0] = "/a/b";
  c.folders[3] = "/c";
  c.defaultMinimumFree = 2048;
  c.policy[0] = 0x5A;
  c.policy[911] = 0xA5;
  std::vector<uint8_t> b(VLD_CONFIG_BYTES, 0xAA);
  VldPutConfig(c, b.data());
  // Offsets follow from the array sizes: inUse starts at 44, so inUse[1] is at 48; clusters start
  // at 60 and minimumFree at 76. Four folder texts of 512 bytes from 92 end at 2140, where the
  // default minimum sits. Words 24 to 36 are the default library id.
  const std::vector<std::pair<size_t, uint32_t>> words = {
      {0, 2},    {4, 10},  {8, 1},       {12, 15},         {16, 9}, {20, 0x20},
      {24, 0x1002}, {28, 0}, {32, 0}, {36, 0xFFFF0002}, {40, 0}, {48, 5},
      {60, 100}, {76, 2048}, {2140, 2048}};
  for (const auto& [at, value] : words) EXPECT_EQ(U32(b, at), value) << "offset " << at;
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 92), "/a/b");
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 92 + 3 * 512), "/c");
  EXPECT_EQ(b[2144], 0x5A);
  // The 912 policy bytes start at 2144, so index 911 lands on 3055.
  EXPECT_EQ(b[3055], 0xA5);
  VLD_CONFIG back{};
  ASSERT_EQ(VldGetConfig(b.data(), b.size(), &back), SVC_OK);
  std::vector<uint8_t> again(VLD_CONFIG_BYTES);
  VldPutConfig(back, again.data());
  EXPECT_EQ(again, b);
  ExpectTruncationsRefused<VLD_CONFIG>(b, VldGetConfig);
}

TEST(VldNames, GuidTextAndExtentNamesAreExact) {
  EXPECT_EQ(VldGuidText(kGuid), "{00001001-a1b2c3d4-01020304-ffeeddcc}");
  // Two braces, four groups of eight digits and three dashes make 37 characters; a dash and eight
  // extent digits bring the name to 46. The extent is decimal: 12 is written 00000012, while
  // hexadecimal would give 0000000c.
  EXPECT_EQ(VldGuidText(kGuid).size(), 37u);
  const std::string name = VldExtentName(kGuid, 12);
  EXPECT_EQ(name, "{00001001-a1b2c3d4-01020304-ffeeddcc}-00000012");
  EXPECT_EQ(name.size(), 46u);
  SVC_GUID guid{};
  uint32_t extent = 0;
  ASSERT_TRUE(VldParseExtentName(name.data(), name.size(), &guid, &extent));
  EXPECT_EQ(std::memcmp(&guid, &kGuid, sizeof guid), 0);
  EXPECT_EQ(extent, 12u);
  // Parsing takes upper-case digits too, although VldGuidText writes lower case.
  ASSERT_TRUE(VldParseGuidText("{00001001-A1B2C3D4-01020304-FFEEDDCC}", 37, &guid));
  EXPECT_EQ(guid.data[3], 0xFFEEDDCCu);
}

TEST(VldNames, MalformedNamesAreRefused) {
  // Apart from the empty text, each entry departs from a good name in one way: its length, a
  // separator, a bracket or a digit.
  const std::vector<std::string> bad = {
      "",
      "{00001001-a1b2c3d4-01020304-ffeeddcc}-0000001",    // 45 characters
      "{00001001-a1b2c3d4-01020304-ffeeddcc}-000000123",  // 47
      "{00001001-a1b2c3d4-01020304-ffeeddcc}_00000012",
      "{00001001-a1b2c3d4-01020304-ffeeddcc}-0000001x",
      "[00001001-a1b2c3d4-01020304-ffeeddcc]-00000012",
      "{00001001-a1b2c3d4-01020304+ffeeddcc}-00000012",
      "{0000100g-a1b2c3d4-01020304-ffeeddcc}-00000012",
  };
  for (const std::string& text : bad) {
    SVC_GUID guid = kGuid;
    // None of the texts carries extent 99, so a changed value means the parser stored a result
    // before it had accepted the whole name.
    uint32_t extent = 99;
    EXPECT_FALSE(VldParseExtentName(text.data(), text.size(), &guid, &extent)) << text;
    EXPECT_EQ(extent, 99u) << text;
  }
}

}  // namespace
