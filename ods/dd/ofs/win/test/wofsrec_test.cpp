// The Windows file-system agent's records: golden bytes of the object records of a file, a
// directory, a volume and a mount point and of the attribute record's tags, the attribute map
// both ways, catalog times at and beyond the ends of their range, wide names through their
// catalog form and back, and the bounds of names and paths, never cut.
#include "wofsrec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "dtb/records.h"
#include "kernel_int.h"
#include "sup/attribute.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "wofsreparse.h"

namespace {

// File times count units of 100 ns, so a second is 10^7 of them.
constexpr uint64_t kUnitsPerSecond = 10000000;
// File times start in 1601; 1970 lies 134,774 days of 86,400 seconds later.
constexpr uint64_t kSecondsTo1970 = 11644473600;

// The file time of a moment given in seconds since 1970 (UTC).
constexpr uint64_t FileTime(uint64_t unixSeconds) {
  // The shift to 1601 is made in seconds, before scaling: FileTime(0) is 116444736000000000. The
  // latest moment used here, 7258118400, gives about 1.9 * 10^17, far inside 64 bits.
  return (unixSeconds + kSecondsTo1970) * kUnitsPerSecond;
}

// 3,652 days after 1970. Catalog times before it are raised to it.
constexpr uint32_t kFirstDosTime = 315532800;  // 1980-01-01 00:00:00
// The largest even value of 32 bits. Catalog times step by two seconds, so 0xFFFFFFFF itself comes
// down to this.
constexpr uint32_t kLastTime = 0xFFFFFFFE;     // 2106-02-07 06:28:14

// The bytes of an object record: zeros but for the words named and the name.
std::vector<uint8_t> Golden(std::initializer_list<std::pair<size_t, uint32_t>> words,
                            const std::string& name) {
  // The last byte is the name's terminator, which stays zero. Since the vector starts as zeros, a
  // record field set to something the test does not name makes the comparison fail.
  std::vector<uint8_t> bytes(DTB_OBJECT_FIXED_BYTES + name.size() + 1, 0);
  for (const auto& [offset, value] : words) bytes::PutU32(bytes.data() + offset, value);
  std::memcpy(bytes.data() + DTB_OBJECT_FIXED_BYTES, name.data(), name.size());
  return bytes;
}

std::vector<uint8_t> Encoded(const _tagDTBOBJECT& record) {
  // Encoded into room for the longest record, then cut to the length the encoder tells, so a
  // comparison with golden bytes checks the record's length too.
  std::vector<uint8_t> bytes(DTB_OBJECT_MAX_BYTES);
  uint32_t length = 0;
  EXPECT_EQ(DtbClsPut_DTBOBJECT(&record, DTB_OBJECT_MAX_BYTES, bytes.data(), &length), SVC_OK);
  bytes.resize(length);
  return bytes;
}

// The moments are chosen to show rounding: the catalog form drops the odd second and the
// fractions, so access becomes 1000000000 and write 1700000000, while the attribute record's tag
// 46 must keep them exactly.
wofs::EntryInfo Sample(uint32_t attributes) {
  wofs::EntryInfo entry;
  entry.attributes = attributes;
  entry.creation = FileTime(1000000000);    // 2001-09-09 01:46:40
  entry.access = FileTime(1000000001) + 7;  // an odd second and 700 ns
  entry.write = FileTime(1700000000) + 99;  // 2023-11-14 22:13:20
  // More than 32 bits, so both halves show in the object record: 0x23456789 at offset 112 and 1 at
  // offset 116.
  entry.size = 0x123456789ull;
  return entry;
}

// Each case asks EntryClass for the class, hands that class to FillEntry and compares the whole
// encoded record, so a wrong word anywhere in it is found, not just in the fields the case names.
TEST(WofsObjectRecordTest, ListedEntriesHaveTheirGoldenBytes) {
  struct Case {
    const char* what;
    uint32_t attributes;
    uint32_t reparseTag;
    // Tells a junction from a mount point, which share the tag 0xA0000003: true gives class 0x607,
    // false gives 0x604.
    bool junction;
    // Whether the parent directory is case-sensitive, not the entry itself; it turns the name
    // space at offset 276 from 5 into 3.
    bool caseSensitive;
    uint32_t classId;
    uint32_t flags;
    uint32_t catalogAttributes;
    uint32_t nameSpace;
  };
  // Attributes go through the catalog map: 0x821 is 0x800 (compressed, 0x100 in the catalog) and
  // 0x21 (kept), hence 0x121. The reparse bit 0x400 has no catalog bit and is dropped, so 0x420
  // gives 0x20. The directory bit 0x10 decides between the link classes 0x605 and 0x606 and sets
  // the flag 0x20. A reparse tag that is no link leaves the entry a plain file.
  const Case cases[] = {
      {"a compressed read-only file", 0x821, 0, false, false, 0x603, 0, 0x121, 5},
      {"a file of a case-sensitive directory", 0x20, 0, false, true, 0x603, 0, 0x20, 3},
      {"an offline encrypted file", 0x5020, 0, false, false, 0x603, 0, 0x60 | 0x80, 5},
      {"a directory", 0x10, 0, false, false, 0x602, 0x20, 0x10, 5},
      {"a directory of a case-sensitive one", 0x12, 0, false, true, 0x602, 0x20, 0x12, 3},
      {"a file link", 0x420, 0xA000000C, false, false, 0x606, 0, 0x20, 5},
      {"a directory link", 0x410, 0xA000000C, false, false, 0x605, 0x20, 0x10, 5},
      {"a junction", 0x410, 0xA0000003, true, false, 0x607, 0x20, 0x10, 5},
      {"a file whose reparse point is no link", 0x420, 0x80000017, false, false, 0x603, 0, 0x20, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wofs::EntryInfo entry = Sample(c.attributes);
    entry.reparseTag = c.reparseTag;
    // The class is an input of FillEntry below, so the test stops here if it is wrong.
    ASSERT_EQ(wofs::EntryClass(entry, c.junction), c.classId);
    _tagDTBOBJECT record;
    std::memset(&record, 0xA5, sizeof record);  // nothing of an earlier entry stays
    wofs::FillEntry(entry, c.classId, "report.txt", c.caseSensitive, 0, &record);
    EXPECT_EQ(Encoded(record), Golden({{68, c.classId},
                                       {76, c.flags},
                                       {84, c.catalogAttributes},
                                       {88, 1000000000},
                                       {96, 1000000000},
                                       {100, 1700000000},
                                       {112, 0x23456789},
                                       {116, 1},
                                       {276, c.nameSpace}},
                                      "report.txt"));
  }
}

// The same attributes and tag as the junction above, but told to be no junction. The disk number
// at offset 228 starts as 0xFFFFFFFF; no other class filled by FillEntry in these tests has that
// word set. The record is given no initial value, so FillEntry has to set all that is encoded.
TEST(WofsObjectRecordTest, AMountPointStartsWithAnUnknownDisk) {
  wofs::EntryInfo entry = Sample(0x410);
  entry.reparseTag = 0xA0000003;
  ASSERT_EQ(wofs::EntryClass(entry, false), wofs::kClassMountPoint);
  _tagDTBOBJECT record;
  wofs::FillEntry(entry, wofs::kClassMountPoint, "data", false, 0, &record);
  EXPECT_EQ(Encoded(record), Golden({{68, 0x604},
                                     {76, 0x20},
                                     {84, 0x10},
                                     {88, 1000000000},
                                     {96, 1000000000},
                                     {100, 1700000000},
                                     {112, 0x23456789},
                                     {116, 1},
                                     {228, 0xFFFFFFFF},
                                     {276, 5}},
                                    "data"));
}

// A volume's record is made in two steps, the root directory's entry first and the volume's own
// fields over it. The second half of the test leaves the first step out.
TEST(WofsObjectRecordTest, AVolumeHasItsGoldenBytesWhetherItsRootWasReadOrNot) {
  wofs::VolumeInfo sized;
  sized.sized = true;
  sized.capacityBytes = (uint64_t{100} << 30) + 1023;  // KiB counted down
  // 2,047 bytes over the GiB are one whole KiB and 1,023 bytes, so the record holds (1 << 20) + 1
  // KiB free; the 1,023 bytes over the capacity add nothing.
  sized.freeBytes = (uint64_t{1} << 30) + 2047;
  sized.disk = 2;
  _tagDTBOBJECT record;
  // Must come before FillVolume, which keeps the root's attributes, times and size but replaces
  // what the entry set otherwise: class 0x602 becomes 0x601, the name space 3 becomes 1 and the
  // name "ignored" becomes "D:".
  wofs::FillEntry(Sample(0x16), wofs::kClassDirectory, "ignored", true, 0, &record);
  wofs::FillVolume(sized, "D:", &record);
  EXPECT_EQ(Encoded(record), Golden({{68, 0x601},
                                     {76, 0x20},
                                     {84, 0x16},
                                     {88, 1000000000},
                                     {96, 1000000000},
                                     {100, 1700000000},
                                     {112, 0x23456789},
                                     {116, 1},
                                     {212, 46},
                                     {216, 1},
                                     {220, 100 << 20},
                                     {224, (1 << 20) + 1},
                                     {228, 2},
                                     {276, 1}},
                                    "D:"));

  // A root that could not be read: the volume is listed anyway, its sizes marked unread.
  std::memset(&record, 0, sizeof record);
  // FillVolume leaves attributes, times and size as it finds them, so without the zeroing above
  // those of D: would stay in this record. A VolumeInfo as constructed means an unread root:
  // offset 216 is 0 and the disk is 0xFFFFFFFF.
  wofs::FillVolume(wofs::VolumeInfo{}, "E:", &record);
  EXPECT_EQ(
      Encoded(record),
      Golden({{68, 0x601}, {76, 0x20}, {212, 46}, {216, 0}, {228, 0xFFFFFFFF}, {276, 1}}, "E:"));
}

// The two directions are checked apart: the way back starts from the expected catalog bits, not
// from what the first call gave, so an error in one map cannot hide one in the other.
TEST(WofsAttributeMapTest, BitsMapBothWays) {
  struct Case {
    uint32_t windows;
    uint32_t catalog;
    uint32_t back;  // the Windows bits the catalog ones give back
  };
  // Some values mean different things on the two sides. Windows 0x100 and 0x80 must be dropped,
  // since the catalog uses 0x100 for compressed and 0x80 for offline; copied through, they would
  // come back as 0x800 and 0x1000. For the sum, 0x5837 is 0x37 + 0x800 + 0x1000 + 0x4000 and gives
  // 0x37 + 0x100 + 0x80 + 0x40 = 0x1F7.
  const Case cases[] = {
      {0x37, 0x37, 0x37},       // read-only, hidden, system, directory, archive kept
      {0x800, 0x100, 0x800},    // compressed
      {0x1000, 0x80, 0x1000},   // offline
      {0x4000, 0x40, 0x4000},   // encrypted
      {0x5837, 0x1F7, 0x5837},  // all of them at once
      {0x400 | 0x200 | 0x100 | 0x80 | 0x8 | 0x2000 | 0x10000, 0, 0},  // others dropped
      {0x0, 0x0, 0x0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    EXPECT_EQ(wofs::CatalogAttributes(c.windows), c.catalog);
    EXPECT_EQ(wofs::WindowsAttributes(c.catalog), c.back);
  }
  // The catalog bits the reverse map does not know are dropped on the way back.
  EXPECT_EQ(wofs::WindowsAttributes(0x8 | 0x200 | 0x400 | 0x800), 0u);
}

TEST(WofsCatalogTimeTest, TimesAreLocalTwoSecondDosTimesClampedToTheirRange) {
  struct Case {
    const char* what;
    uint64_t fileTime;
    // Minutes to take from UTC to get local time, so it is negative east of UTC: -120 adds 7,200
    // seconds, 300 takes away 18,000.
    int32_t bias;
    uint32_t expected;
  };
  // The order of steps matters: the bias is applied before the clamp, so the first DOS second with
  // a bias of 60 falls an hour before 1980 and is raised again. The extremes 0 and UINT64_MAX must
  // end at the two bounds and not wrap round. 0xFFFFFFF0 is even and inside the range, so it stays
  // as it is.
  const Case cases[] = {
      {"an even second", FileTime(1000000000), 0, 1000000000},
      {"an odd second and a fraction", FileTime(1000000001) + 9999999, 0, 1000000000},
      {"two hours east of UTC", FileTime(1000000000), -120, 1000007200},
      {"five hours west of UTC", FileTime(1000000000), 300, 1000000000 - 18000},
      {"1970", FileTime(0), 0, kFirstDosTime},
      {"the first DOS second", FileTime(kFirstDosTime), 0, kFirstDosTime},
      {"a second before it", FileTime(kFirstDosTime - 1), 0, kFirstDosTime},
      {"local time before 1980 though UTC is not", FileTime(kFirstDosTime), 60, kFirstDosTime},
      {"1601, the first file time", 0, 0, kFirstDosTime},
      {"2200", FileTime(7258118400), 0, kLastTime},
      {"the last time value", FileTime(0xFFFFFFFF), 0, kLastTime},
      {"the last file time", UINT64_MAX, 0, kLastTime},
      {"a moment before the end", FileTime(0xFFFFFFF0), 0, 0xFFFFFFF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wofs::CatalogTime(c.fileTime, c.bias), c.expected);
  }
}

// Attribute buffers come from the kernel's memory manager.
class WofsAttributeRecordTest : public testing::Test {
 protected:
  // The Osd manager is started before the Prv one, and TearDown ends them in the reverse order. If
  // a start fails, the test body is skipped, but TearDown still runs. Tests that make no attribute
  // buffer do without this fixture.
  void SetUp() override {
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
  }
  void TearDown() override {
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
  }
};

// Golden bytes of the agent's attributes: tag 7, tag 46, tag 47 and a short name whose text
// needs two bytes of padding.
TEST_F(WofsAttributeRecordTest, TagsHaveTheirGoldenBytesAndReadBack) {
  // The put calls take the address of this pointer and so can change it; use the buffer only
  // through this variable, not through a copy made earlier.
  SVC_ATTRIBUTE_BUFFER* buffer = nullptr;
  ASSERT_EQ(SvcAllocateAttributeBuffer(&buffer), SVC_OK);
  wofs::EntryInfo entry = Sample(0);
  entry.creation = FileTime(0);  // 1970, clamped in tag 7, exact in tag 46
  // One call writes two attributes, tag 7 in catalog form and tag 46 in Windows form. The
  // attributes come from the argument, not from the entry, whose own are 0 here: 0x4821 is kept
  // whole in tag 46 and becomes 0x21 + 0x100 + 0x40 = 0x161 in tag 7.
  ASSERT_EQ(wofs::PutTimes(&buffer, 0x4821, entry, 0), SVC_OK);
  ASSERT_EQ(wofs::PutReparse(&buffer, 0xA000000C, 0x80001001), SVC_OK);
  ASSERT_EQ(wofs::PutWideText(&buffer, wofs::kTagShortName, u"AB~1"), SVC_OK);
  ASSERT_EQ(wofs::PutWideText(&buffer, wofs::kTagVolumeLabel, u""), SVC_OK);  // not written

  std::vector<uint8_t> golden;
  // Bytes are laid out by shifts, lowest first, so the golden record depends neither on the
  // machine's byte order nor on the helpers used elsewhere.
  auto u32 = [&](uint32_t value) {
    for (int i = 0; i < 4; ++i) golden.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  auto u64 = [&](uint64_t value) {
    u32(static_cast<uint32_t>(value));
    u32(static_cast<uint32_t>(value >> 32));
  };
  // 16 bytes: the catalog attributes and three times of 4 bytes each, in the order creation,
  // access, write.
  u32(7), u32(16), u32(0x161), u32(kFirstDosTime), u32(1000000000), u32(1700000000);
  // 28 bytes: the Windows attributes in 4 and three exact file times of 8 each, not aligned to 8.
  u32(46), u32(28), u32(0x4821), u64(FileTime(0)), u64(entry.access), u64(entry.write);
  u32(47), u32(8), u32(0xA000000C), u32(0x80001001);
  // The length counts the four letters and the terminator, 5 * 2 bytes, but not the padding after
  // them; a reader has to round it up to find the next attribute.
  u32(43), u32(10);
  for (uint8_t byte : std::vector<uint8_t>{'A', 0, 'B', 0, '~', 0, '1', 0, 0, 0}) {
    golden.push_back(byte);
  }
  golden.push_back(0), golden.push_back(0);  // padding to a multiple of 4

  uint32_t length = 0;
  // The whole record is 24 + 36 + 16 + 20 = 96 bytes; had the empty label been written, it would
  // be longer.
  ASSERT_EQ(SvcGetRawAttributeBufferLength(buffer, &length), SVC_OK);
  std::vector<uint8_t> raw(length);
  uint32_t copied = 0;
  ASSERT_EQ(SvcRawReadFromAttributeBuffer(buffer, 0, length, raw.data(), &copied), SVC_OK);
  EXPECT_EQ(raw, golden);

  wofs::Recorded recorded;
  ASSERT_EQ(wofs::ReadRecorded(buffer, &recorded), SVC_OK);
  // A flag for each of the tags 7, 46 and 47 tells that it was present, since zeros in the fields
  // could be recorded values too.
  EXPECT_TRUE(recorded.catalog && recorded.windows && recorded.reparse);
  EXPECT_EQ(recorded.catalogAttributes, 0x161u);
  EXPECT_EQ(recorded.catalogCreation, kFirstDosTime);
  EXPECT_EQ(recorded.catalogAccess, 1000000000u);
  EXPECT_EQ(recorded.catalogWrite, 1700000000u);
  EXPECT_EQ(recorded.entry.attributes, 0x4821u);
  // Exact, although the catalog creation above was raised to 1980: the two tags are read into
  // separate fields and neither corrects the other.
  EXPECT_EQ(recorded.entry.creation, FileTime(0));
  EXPECT_EQ(recorded.entry.access, entry.access);
  EXPECT_EQ(recorded.entry.write, entry.write);
  EXPECT_EQ(recorded.entry.reparseTag, 0xA000000Cu);
  EXPECT_EQ(recorded.resolutionFlags, 0x80001001u);
  EXPECT_EQ(recorded.shortName, u"AB~1");
  EXPECT_TRUE(recorded.label.empty());
  ASSERT_EQ(SvcReleaseAttributeBuffer(buffer), SVC_OK);
}

// A record of the raw bytes given, for the reader.
SVC_ATTRIBUTE_BUFFER* RecordOf(const std::vector<uint8_t>& raw) {
  // Checks here are EXPECT, as ASSERT cannot be used in a function that returns a value. The raw
  // write puts bytes in without the tag calls, so records that do not hold together can be built.
  // The caller releases the buffer.
  SVC_ATTRIBUTE_BUFFER* buffer = nullptr;
  EXPECT_EQ(SvcAllocateAttributeBuffer(&buffer), SVC_OK);
  if (!raw.empty()) {
    EXPECT_EQ(
        SvcRawWriteToAttributeBuffer(&buffer, 0, static_cast<uint32_t>(raw.size()), raw.data()),
        SVC_OK);
  }
  return buffer;
}

// The length field holds the size of the data alone, and zeros fill up to a multiple of 4. With 17
// bytes of data the field says 17, while the attribute takes 25 bytes rounded up to 28.
std::vector<uint8_t> Attribute(uint32_t tag, std::vector<uint8_t> data) {
  std::vector<uint8_t> out(8);
  bytes::PutU32(out.data(), tag);
  bytes::PutU32(out.data() + 4, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.resize((out.size() + 3) / 4 * 4, 0);
  return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// `size` letters and their terminator.
std::vector<uint8_t> Text(size_t size) {
  // The attribute is a byte longer than `size`: Text(1023) makes 1,024 bytes, and Text(0) a lone
  // terminator.
  std::vector<uint8_t> text(size, 'n');
  text.push_back(0);
  return text;
}

// A link record of flags 0x80000000 and the target bytes given.
std::vector<uint8_t> Link(const std::vector<uint8_t>& target) {
  // Byte 3 is the highest byte of the flags, lowest byte first, so 0x80 there means 0x80000000.
  // The target has to bring its own terminator, which lets a case leave it out.
  std::vector<uint8_t> record(16, 0);
  record[3] = 0x80;
  record.insert(record.end(), target.begin(), target.end());
  return record;
}

TEST_F(WofsAttributeRecordTest, TheReaderRefusesWhatDoesNotHoldTogether) {
  // This and the next three are data of the right length for tags 8, 7, 46 and 47. The fill values
  // are arbitrary, since the reader judges these tags by length and not by content.
  const std::vector<uint8_t> file(24, 4);
  const std::vector<uint8_t> times(16, 1);
  const std::vector<uint8_t> windows(28, 2);
  const std::vector<uint8_t> reparse(8, 3);
  const std::vector<uint8_t> name = {'A', 0, 0, 0};
  // A tag the reader does not know. It has to be stepped over, not refused, and what follows it
  // still read.
  const std::vector<uint8_t> other = Attribute(20, {1, 0, 0, 0});
  // No attribute here needs padding, so the parts end at 24, 36, 72, 88, 100 and 112. The cuts at
  // the end of this test rely on these offsets.
  const std::vector<uint8_t> whole =
      Join({Attribute(7, times), other, Attribute(46, windows), Attribute(47, reparse),
            Attribute(43, name), Attribute(42, name)});
  struct Case {
    const char* what;
    std::vector<uint8_t> raw;
    uint32_t status;
  };
  // Tags with fixed data must have exactly their length: 16 bytes for tag 7, 24 for 8, 2 for 38,
  // 28 for 46, 8 for 47 and 4 for 48. Texts must have one terminator, at their very end, and stay
  // within their bound: 1,023 bytes for tag 25, 2,047 for 35 and 4,095 for the link targets of 21
  // and 55. A tag the reader knows may come once. A link record needs at least 17 bytes, its
  // header of 16 and a terminator.
  const std::vector<Case> cases = {
      {"the whole record", whole, SVC_OK},
      {"no attribute at all", {}, SVC_OK},
      {"only tags of others", other, SVC_OK},
      {"tag 7 one byte short", Attribute(7, std::vector<uint8_t>(15)), 3136},
      {"tag 7 one byte long", Attribute(7, std::vector<uint8_t>(17)), 3136},
      {"tag 46 short", Attribute(46, std::vector<uint8_t>(24)), 3136},
      {"tag 47 long", Attribute(47, std::vector<uint8_t>(12)), 3136},
      {"tag 7 twice", Join({Attribute(7, times), Attribute(7, times)}), 3136},
      {"tag 46 twice", Join({Attribute(46, windows), Attribute(46, windows)}), 3136},
      {"tag 47 twice", Join({Attribute(47, reparse), Attribute(47, reparse)}), 3136},
      {"a short name twice", Join({Attribute(43, name), Attribute(43, name)}), 3136},
      {"a label twice", Join({Attribute(42, name), Attribute(42, name)}), 3136},
      {"a name without its terminator", Attribute(43, {'A', 0, 'B', 0}), 3136},
      {"a name of an odd length", Attribute(43, {'A', 0, 0}), 3136},
      {"a name ended early", Attribute(42, {'A', 0, 0, 0, 'B', 0, 0, 0}), 3136},
      {"an empty name", Attribute(43, {}), 3136},
      {"an attribute longer than the record",
       Join({Attribute(7, times), {20, 0, 0, 0, 64, 0, 0, 0}}), 3136},
      {"bytes short of a header at the end", Join({Attribute(7, times), {1, 2, 3, 4}}), 3136},
      {"tag 8 short", Attribute(8, std::vector<uint8_t>(23)), 3136},
      {"tag 8 long", Attribute(8, std::vector<uint8_t>(25)), 3136},
      {"tag 8 twice", Join({Attribute(8, file), Attribute(8, file)}), 3136},
      {"tag 48 short", Attribute(48, std::vector<uint8_t>(3)), 3136},
      {"tag 48 long", Attribute(48, std::vector<uint8_t>(8)), 3136},
      {"tag 38 short", Attribute(38, std::vector<uint8_t>(1)), 3136},
      {"tag 38 long", Attribute(38, std::vector<uint8_t>(4)), 3136},
      {"a code-page short name without its terminator", Attribute(25, {'A', 'B'}), 3136},
      {"a code-page short name ended early", Attribute(25, {'A', 0, 'B', 0}), 3136},
      {"an empty code-page short name", Attribute(25, {}), 3136},
      {"a code-page short name at its bound", Attribute(25, Text(1023)), SVC_OK},
      {"a code-page short name past its bound", Attribute(25, Text(1024)), 3136},
      {"a code-page short name twice", Join({Attribute(25, Text(3)), Attribute(25, Text(3))}),
       3136},
      {"a code-page label at its bound", Attribute(35, Text(2047)), SVC_OK},
      {"a code-page label past its bound", Attribute(35, Text(2048)), 3136},
      {"a link record of its header alone", Attribute(55, std::vector<uint8_t>(16)), 3136},
      {"a link record with an empty target", Attribute(55, Link(Text(0))), SVC_OK},
      {"a link target at its bound", Attribute(55, Link(Text(4095))), SVC_OK},
      {"a link target past its bound", Attribute(55, Link(Text(4096))), 3136},
      {"a link target without its terminator", Attribute(55, Link({'a', 'b'})), 3136},
      {"a link target ended early", Attribute(55, Link({'a', 0, 'b', 0})), 3136},
      {"a link record twice", Join({Attribute(55, Link(Text(1))), Attribute(55, Link(Text(1)))}),
       3136},
      {"a link text at its bound", Attribute(21, Text(4095)), SVC_OK},
      {"a link text past its bound", Attribute(21, Text(4096)), 3136},
      {"a link text without its terminator", Attribute(21, {'x'}), 3136},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SVC_ATTRIBUTE_BUFFER* buffer = RecordOf(c.raw);
    wofs::Recorded recorded;
    // A mark to show that a refused record writes nothing. In the case of an attribute longer than
    // the record a good tag 7 comes first, so the reader must hold back what it has read until the
    // whole record is checked.
    recorded.catalogAttributes = 0xDEAD;
    EXPECT_EQ(wofs::ReadRecorded(buffer, &recorded), c.status);
    if (c.status != SVC_OK) {
      EXPECT_EQ(recorded.catalogAttributes, 0xDEADu);  // not written
    }
    ASSERT_EQ(SvcReleaseAttributeBuffer(buffer), SVC_OK);
  }

  // Every cut of the whole record short of its end is refused.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    SVC_ATTRIBUTE_BUFFER* buffer =
        RecordOf(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)));
    wofs::Recorded recorded;
    // A cut between two whole attributes leaves a shorter record that holds together.
    const bool boundary = cut == 24 || cut == 36 || cut == 72 || cut == 88 || cut == 100;
    // The cuts run from 1 to 111, as the empty record is a case above. Five of them fall between
    // attributes and are accepted; the others split a header or its data.
    EXPECT_EQ(wofs::ReadRecorded(buffer, &recorded), boundary ? SVC_OK : 3136u);
    ASSERT_EQ(SvcReleaseAttributeBuffer(buffer), SVC_OK);
  }
  // Null pointers are answered with the same status as a broken record.
  EXPECT_EQ(wofs::ReadRecorded(nullptr, nullptr), 3136u);
}

// What older backups and other agents wrote: file times of tag 8, the attribute version, the
// compression format, names and labels of the code page and the two forms of a link's target.
TEST_F(WofsAttributeRecordTest, TheTagsOfOtherWritersReadBack) {
  std::vector<uint8_t> file;
  // The byte values differ throughout, so times swapped with each other or read in the wrong byte
  // order would show below.
  for (uint64_t value : {0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull}) {
    for (int i = 0; i < 8; ++i) file.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  // The four bytes of 9 after the link's flags are not zero, yet the record must be accepted: the
  // reader passes over the 12 bytes between flags and target. The label's 0xE4 is no UTF-8 by
  // itself and has to come back as the raw byte it is.
  const std::vector<uint8_t> raw = Join(
      {Attribute(8, file), Attribute(48, {1, 0, 0, 0}), Attribute(38, {2, 0}),
       Attribute(25, {'L', 'O', 'N', 'G', '~', '1', 0}), Attribute(35, {'D', 'a', 't', 0xE4, 0}),
       Attribute(55, {0, 0, 0, 0xC0, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, '.', '.', '/', 'l', 0}),
       Attribute(21, {'/', 'u', 0})});
  SVC_ATTRIBUTE_BUFFER* buffer = RecordOf(raw);
  wofs::Recorded recorded;
  ASSERT_EQ(wofs::ReadRecorded(buffer, &recorded), SVC_OK);
  // Released before the fields are looked at, so `recorded` must hold its own copies of the texts
  // and not point into the buffer.
  ASSERT_EQ(SvcReleaseAttributeBuffer(buffer), SVC_OK);
  EXPECT_FALSE(recorded.catalog || recorded.windows || recorded.reparse);
  // The times of tag 8 have a flag and fields of their own, apart from the entry's times that tag
  // 46 fills.
  EXPECT_TRUE(recorded.times);
  EXPECT_EQ(recorded.creation, 0x0102030405060708u);
  EXPECT_EQ(recorded.access, 0x1112131415161718u);
  EXPECT_EQ(recorded.write, 0x2122232425262728u);
  EXPECT_EQ(recorded.version, 1u);
  EXPECT_TRUE(recorded.compression);
  EXPECT_EQ(recorded.compressionFormat, 2u);
  // Code-page names are kept as bytes, without their terminator, in fields apart from the wide
  // names of tags 43 and 42.
  EXPECT_EQ(recorded.shortNameText, "LONG~1");
  EXPECT_EQ(recorded.labelText, "Dat\xE4");
  EXPECT_TRUE(recorded.linkRecord);
  EXPECT_EQ(recorded.linkFlags, 0xC0000000u);
  EXPECT_EQ(recorded.linkTarget, "../l");
  EXPECT_TRUE(recorded.linkText);
  EXPECT_EQ(recorded.linkTextTarget, "/u");
}

TEST(WofsAttributeMapTest, RecordedAttributesComeFromTheBestTagThereIs) {
  // Both tags are present and disagree, 0x2821 against 0x1, so the result tells which one was
  // used.
  wofs::Recorded windows;
  windows.windows = true;
  windows.entry.attributes = 0x2821;
  windows.catalog = true;
  windows.catalogAttributes = 0x1;
  wofs::Recorded catalog;
  catalog.catalog = true;
  catalog.catalogAttributes = 0x4400067;  // first layout: compressed, encrypted, kept bits
  // The same word as in `catalog`; only the version differs. Version 1 selects the first layout,
  // while 2 is read as catalog bits, just like no version at all.
  wofs::Recorded first = catalog;
  first.version = 1;
  wofs::Recorded later = catalog;
  later.version = 2;
  struct Case {
    const char* what;
    // A reference, so the cases share the records above. The temporary in the last case lives as
    // long as the array, because binding it to a member inside the braces extends its life.
    const wofs::Recorded& recorded;
    uint32_t format;
    uint32_t attributes;
  };
  // How 0x4400067 is read depends on version and format. As catalog bits, 0x40 becomes 0x4000,
  // 0x27 stays and the two high bits are dropped. In the first layout 0x400000 also gives 0x1000
  // and 0x4000000 gives 0x800. Format 17 returns the word unmapped, whatever the version. With
  // neither tag 7 nor tag 46 the answer is 0xFFFFFFFF, which callers must not take for a set of
  // bits.
  const Case cases[] = {
      {"tag 46 before tag 7", windows, 1, 0x2821},
      {"tag 46 in the plain format", windows, 0, 0x2821},
      {"tag 7 of catalog bits", catalog, 1, 0x27 | 0x4000},
      {"tag 7 in the data format 17", catalog, 17, 0x4400067},
      {"tag 7 of the first layout", first, 1, 0x27 | 0x800 | 0x1000 | 0x4000},
      {"the first layout in the data format 17", first, 17, 0x4400067},
      {"another attribute version", later, 0, 0x27 | 0x4000},
      {"no attributes recorded", wofs::Recorded{}, 1, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wofs::RecordedAttributes(c.recorded, c.format), c.attributes);
  }
  // Each bit of the first layout on its own.
  const std::pair<uint32_t, uint32_t> bits[] = {
      {0x1, 0x1},     {0x2, 0x2},         {0x4, 0x4},         {0x10, 0x10},
      {0x20, 0x20},   {0x200, 0x200},     {0x400, 0x400},     {0x2000, 0x2000},
      {0x40, 0x4000}, {0x400000, 0x1000}, {0x4000000, 0x800}, {0x8 | 0x80 | 0x100 | 0x800, 0},
  };
  // Here `first` and `windows` are the two words of a pair and hide the records of the same names
  // above. Unlike the catalog map, this layout keeps 0x200, 0x400 and 0x2000 and gives nothing for
  // 0x80 and 0x100.
  for (const auto& [first, windows] : bits) {
    EXPECT_EQ(wofs::FirstLayoutAttributes(first), windows) << first;
  }
}

std::u16string Units(std::initializer_list<char16_t> units) {
  return std::u16string(units);
}

TEST(WofsNameTest, WideNamesComeBackFromTheirCatalogForm) {
  struct Case {
    const char* what;
    std::u16string wide;
    std::string catalog;
  };
  // A high surrogate followed by a low one is joined into one four-byte character. A surrogate
  // without its partner is written as three bytes of its own, which strict UTF-8 forbids but which
  // lets such names come back unchanged: 0xDCFF splits into 1101, 110011 and 111111 and gives ED
  // B3 BF. In the last case both kinds are present but in the wrong order, so they stay two.
  const Case cases[] = {
      {"plain ASCII", u"report.txt", "report.txt"},
      {"two-byte characters", u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},
      {"a three-byte character", u"\u4E2D", "\xE4\xB8\xAD"},
      {"a pair, one four-byte character", Units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {"bytes that were no UTF-8", Units({'a', 0xDCFF, 0xDC80}), "a\xED\xB3\xBF\xED\xB2\x80"},
      {"a backslash and a colon of a Linux name", Units({0xF05C, 'x', 0xF03A}),
       "\xEF\x81\x9C"
       "x\xEF\x80\xBA"},
      {"a lone high surrogate", Units({'x', 0xD800}), "x\xED\xA0\x80"},
      {"a lone high surrogate before a letter", Units({0xDBFF, 'y'}), "\xED\xAF\xBFy"},
      {"a low surrogate before a high one", Units({0xDC00, 0xD800}), "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string catalog;
    // The length is given in 16-bit units, not in characters or bytes.
    ASSERT_EQ(wofs::CatalogName(reinterpret_cast<const uint16_t*>(c.wide.data()), c.wide.size(),
                                &catalog),
              SVC_OK);
    EXPECT_EQ(catalog, c.catalog);
    std::u16string back;
    ASSERT_EQ(wofs::WideName(catalog, &back), SVC_OK);
    EXPECT_EQ(back, c.wide);
  }
}

TEST(WofsNameTest, ANameWhoseCatalogFormPasses255BytesIsRefusedNotCut) {
  struct Case {
    char16_t unit;
    size_t count;
    uint32_t status;
  };
  // The bound is on the bytes of the catalog form, not on the units: 127 * 2 = 254 fits and 128 *
  // 2 = 256 does not; 85 * 3 = 255 fits exactly and 86 * 3 = 258 does not.
  const Case cases[] = {
      {u'a', 255, SVC_OK},  {u'a', 256, 3266},   // one byte each
      {0xE9, 127, SVC_OK},  {0xE9, 128, 3266},   // two
      {0xDC80, 85, SVC_OK}, {0xDC80, 86, 3266},  // three: 85 raw bytes of a Linux name
      {0x4E2D, 85, SVC_OK}, {0x4E2D, 86, 3266},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<uint32_t>(c.unit) << " x " << c.count);
    const std::u16string wide(c.count, c.unit);
    std::string catalog = "untouched";
    EXPECT_EQ(
        wofs::CatalogName(reinterpret_cast<const uint16_t*>(wide.data()), wide.size(), &catalog),
        c.status);
    if (c.status == SVC_OK) {
      EXPECT_LE(catalog.size(), 255u);
      std::u16string back;
      ASSERT_EQ(wofs::WideName(catalog, &back), SVC_OK);
      EXPECT_EQ(back, wide);
    } else {
      EXPECT_EQ(catalog, "untouched");
    }
  }
  // 63 pairs take 252 bytes; the 64th would pass the bound.
  std::u16string pairs;
  // 128 units in all. The calls below pass 126 and 128 of them, so neither splits a pair; the 64
  // pairs together would take 256 bytes.
  for (int i = 0; i < 64; ++i) pairs += Units({0xD83D, 0xDE00});
  std::string catalog;
  EXPECT_EQ(wofs::CatalogName(reinterpret_cast<const uint16_t*>(pairs.data()), 126, &catalog),
            SVC_OK);
  EXPECT_EQ(catalog.size(), 252u);
  EXPECT_EQ(wofs::CatalogName(reinterpret_cast<const uint16_t*>(pairs.data()), 128, &catalog),
            3266u);
}

// The reader of catalog names is strict except for lone surrogates. Two that form a pair are
// refused, since the same name already has a four-byte form, F0 9F 98 80 for the one below;
// accepting both would give one wide name two catalog names.
TEST(WofsNameTest, BytesThatAreNoCatalogNameAreRefused) {
  const char* cases[] = {
      "\x80",                      // a continuation byte alone
      "\xC3",                      // a lead byte at the end
      "\xC0\xAF",                  // an overlong "/"
      "\xE0\x80\xAF",              // another
      "\xF0\x80\x80\xAF",          // and another
      "\xF4\x90\x80\x80",          // beyond U+10FFFF
      "\xFF",                      // no lead byte
      "\xED\xA0\xBD\xED\xB8\x80",  // a pair written as two surrogates
      "a\xE4\xB8",                 // a character cut short
  };
  for (const char* bytes : cases) {
    SCOPED_TRACE(bytes);
    std::u16string wide = u"untouched";
    EXPECT_EQ(wofs::WideName(bytes, &wide), 3136u);
    EXPECT_EQ(wide, u"untouched");
  }
  std::u16string wide;
  // The length is given explicitly because a plain C string would end at the zero byte, leaving
  // "a", a good name.
  EXPECT_EQ(wofs::WideName(std::string_view("a\0b", 3), &wide), 3136u);
}

TEST(WofsPathTest, NativePathsJoinWithinTheirBoundAndAreNeverCut) {
  struct Case {
    std::string path;
    std::string name;
    uint32_t status;
    std::string expected;
  };
  const std::string root = "\\\\?\\D:\\";
  // The root has 7 bytes, so this has 4,088 and the two joined make 4,095, one short of the bound.
  const std::string longest(4096 - root.size() - 1, 'x');
  // A backslash is put in only when the path is neither empty nor already ended by one. It counts
  // towards the bound: 4,095 bytes, a separator and "y" make 4,097 and are refused, while the last
  // case starts from 4,094 and reaches exactly 4,096.
  const std::vector<Case> cases = {
      {"", "\\\\?\\D:", SVC_OK, "\\\\?\\D:"},
      {root, "src", SVC_OK, root + "src"},
      {root + "src", "a", SVC_OK, root + "src\\a"},
      {root, longest + "y", SVC_OK, root + longest + "y"},  // 4,096 bytes exactly
      {root, longest + "yz", 3266, root},
      {root + longest, "y", 3266, root + longest},  // its separator would pass the bound
      {root + std::string(4096 - root.size() - 2, 'x'), "y", SVC_OK,
       root + std::string(4096 - root.size() - 2, 'x') + "\\y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.size());
    // A copy, as JoinNative extends the path in place; when it refuses, the path must be as it
    // was.
    std::string path = c.path;
    EXPECT_EQ(wofs::JoinNative(&path, c.name), c.status);
    EXPECT_EQ(path, c.expected);
    EXPECT_LE(path.size(), 4096u);
  }
}

TEST(WofsPathTest, ACatalogPathTakesAChildOnlyWhileItsComponentsFit4094Bytes) {
  struct Case {
    uint32_t pathLength;
    size_t nameBytes;
    bool fits;
  };
  // A component takes 8 bytes, the name and a terminator, rounded up to a multiple of 4: 12 for 3
  // bytes, 16 for 4 and 264 for 255. So 4,082 + 12 just fits and 4,082 + 16 does not. Even an
  // empty name takes 12, so a full path takes no child. The last case would have ample room; it is
  // refused because the name passes 255 bytes.
  const Case cases[] = {
      {0, 255, true},       {4094 - 12, 3, true},    {4094 - 12, 4, false},  // 8 + 4 + 1 -> 16
      {4094 - 16, 4, true}, {4094 - 264, 255, true}, {4094 - 263, 255, false},
      {4094, 0, false},     {0, 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pathLength << " + " << c.nameBytes);
    EXPECT_EQ(wofs::FitsCatalogPath(c.pathLength, c.nameBytes), c.fits);
  }
}

// The link record (tag 55): flags, 12 zero bytes, the target without its long prefix and its
// terminator, read back by the record reader.
TEST_F(WofsAttributeRecordTest, TheLinkRecordHasItsGoldenBytesAndReadsBack) {
  struct Case {
    const char* what;
    uint32_t flags;
    std::string target;
    uint32_t status;
    std::string bytes;
  };
  const std::string zeros(12, '\0');
  // The expected strings hold zero bytes, so their lengths are given. The prefix is taken off
  // before the target is judged: the prefix alone leaves an empty target and is refused with 3022
  // like "" itself, though the reader accepts a record whose target is empty. Relative targets and
  // those with forward slashes are stored as they are.
  const std::vector<Case> cases = {
      {"a directory link", 0x80000000, "\\\\?\\C:\\data", SVC_OK,
       std::string("\0\0\0\x80", 4) + zeros + std::string("C:\\data\0", 8)},
      {"a file link to a root", 0x40000000, "D:\\", SVC_OK,
       std::string("\0\0\0\x40", 4) + zeros + std::string("D:\\\0", 4)},
      {"a relative link", 0x80000000 | 0x40000000, "..\\lib", SVC_OK,
       std::string("\0\0\0\xC0", 4) + zeros + std::string("..\\lib\0", 7)},
      {"a link of a Unix backup", 0xFFFFFFFF, "../lib", SVC_OK,
       std::string("\xFF\xFF\xFF\xFF", 4) + zeros + std::string("../lib\0", 7)},
      {"an empty target", 0x80000000, "", 3022, ""},
      {"the long prefix alone", 0x80000000, "\\\\?\\", 3022, ""},
      {"a target at its bound", 0, std::string(4095, 'x'), SVC_OK,
       std::string(16, '\0') + std::string(4095, 'x') + '\0'},
      {"a target past its bound", 0, std::string(4096, 'x'), 3266, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string record = "untouched";
    EXPECT_EQ(wofs::LinkRecord(c.flags, c.target, &record), c.status);
    if (c.status != SVC_OK) {
      EXPECT_EQ(record, "untouched");
      continue;
    }
    EXPECT_EQ(record, c.bytes);
    // For "\\?\C:\data", 11 bytes with the prefix, this is 16 + 7 + 1 = 24.
    EXPECT_EQ(record.size(),
              16 + (c.target.size() - (c.target.starts_with("\\\\?\\") ? 4 : 0)) + 1);
    // What the record layer reads back of it.
    SVC_ATTRIBUTE_BUFFER* buffer = nullptr;
    ASSERT_EQ(SvcAllocateAttributeBuffer(&buffer), SVC_OK);
    ASSERT_EQ(SvcPutTagBytes(&buffer, wofs::kTagLinkRecord, static_cast<uint32_t>(record.size()),
                             record.data()),
              SVC_OK);
    wofs::Recorded recorded;
    // An EXPECT, so that the buffer is still released below if the read fails.
    EXPECT_EQ(wofs::ReadRecorded(buffer, &recorded), SVC_OK);
    EXPECT_TRUE(recorded.linkRecord);
    EXPECT_EQ(recorded.linkFlags, c.flags);
    // 17 is the header of 16 bytes and the terminator: of a record of 24 bytes, the 7 from offset
    // 16 on are the target.
    EXPECT_EQ(recorded.linkTarget, record.substr(16, record.size() - 17));
    ASSERT_EQ(SvcReleaseAttributeBuffer(buffer), SVC_OK);
  }
}

}  // namespace
