// Tests of the object file's records: the stored layouts by offset, the cutting of names into
// name records, and the record calls through real record files in a folder of the test's own,
// with and without a view's virtual-object overlay.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbsx_int.h"
#include "dbsxoid_int.h"
#include "dbsxrec_int.h"
#include "dbsxupcall_int.h"
#include "file_int.h"
#include "recordfile_fixture.h"
#include "sup/record.h"
#include "sup/status.h"

namespace {

// The expected image of a record, zero except where a test writes. The bounds-checked access turns
// a wrong offset into an exception instead of a stray write.
struct Golden {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(DTB_OBJECT_RECORD_BYTES, 0);
  void U32(size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
  }
  // An id takes 16 bytes, its four words in order, each low byte first.
  void Id(size_t at, const SVC_GUID& id) {
    for (int w = 0; w < 4; ++w) U32(at + 4 * w, id.data[w]);
  }
};

// A primary record whose fields mostly hold different values, so that two fields swapped in the
// stored layout change the bytes. The link stays zero, and both chains are empty, marked by
// DTB_NO_RECORD and not by 0, which is a usable record number.
DTBOBJ_PRI SamplePrimary() {
  DTBOBJ_PRI p{};
  p.kind = DTB_KIND_PRIMARY;
  p.serialNumber = 0x5150;
  p.classId = 0x603;
  p.parentObjectId = {{0x1002, 0xCA7, 0x14, 3}};
  p.link = {};
  p.firstOverflow = DTB_NO_RECORD;
  p.firstName = DTB_NO_RECORD;
  p.flags = 0x31020;
  p.attributes = 0x21;
  p.createTime = 11;
  p.deleteTime = 12;
  p.accessTime = 13;
  p.modifyTime = 14;
  p.backupTime = 15;
  p.loadedTime = 16;
  p.dataSizeHigh = 1;
  p.dataSizeLow = 0x800;
  p.childInsCount = 2;
  p.type = 0x77;
  p.order = 5;
  p.iconId = 0x603;
  p.acceleratorId = 6;
  for (uint32_t i = 0; i < 24; ++i) p.otherInfo[i] = 0x100 + i;
  for (uint32_t i = 0; i < DTB_PRIMARY_INSTANCE_SLOTS; ++i) p.instanceIds[i] = {{i + 1, i, 0, 7}};
  p.nameSpace = 3;
  std::strcpy(p.name, "notes.txt");
  return p;
}

TEST(PrimaryRecordTest, GoldenBytesAndRoundTrip) {
  const DTBOBJ_PRI record = SamplePrimary();
  Golden g;
  g.U32(0, 0x67110001);
  g.U32(4, 0x5150);
  g.U32(8, 0x603);
  g.Id(12, {{0x1002, 0xCA7, 0x14, 3}});
  // Bytes 28 to 43 are the link id and stay zero in this sample. The two words set here are the
  // first overflow record and the first name record, both standing for none.
  g.U32(44, 0xFFFFFFFF);
  g.U32(48, 0xFFFFFFFF);
  g.U32(52, 0x31020);
  // Fifteen words from offset 56 run up to 115, just before the other information at 116. The 0 is
  // the eleventh, at 56 + 4 * 10 = 96, for which the sample sets no value.
  const uint32_t words[] = {0x21, 11, 12, 13, 14, 15, 16, 1, 0x800, 2, 0, 0x77, 5, 0x603, 6};
  for (size_t i = 0; i < std::size(words); ++i) g.U32(56 + 4 * i, words[i]);
  for (uint32_t i = 0; i < 24; ++i) g.U32(116 + 4 * i, 0x100 + i);
  // Fifteen ids of 16 bytes fill 212 to 451, so the name space lands at 452 and the name at 456.
  for (uint32_t i = 0; i < 15; ++i) g.Id(212 + 16 * i, {{i + 1, i, 0, 7}});
  g.U32(452, 3);
  std::memcpy(&g.bytes[456], "notes.txt", 9);

  // Filled with 0xEE so that a byte the encoder skips differs from the zero in the expected image.
  std::vector<uint8_t> bytes(DTB_OBJECT_RECORD_BYTES, 0xEE);
  ASSERT_EQ(PrvPutPrimary(record, bytes.data()), SVC_OK);
  EXPECT_EQ(bytes, g.bytes);
  DTBOBJ_PRI decoded{};
  ASSERT_EQ(PrvGetPrimary(g.bytes.data(), &decoded), SVC_OK);
  std::vector<uint8_t> again(DTB_OBJECT_RECORD_BYTES);
  // The decoded record is encoded again and compared as bytes, which checks the stored fields
  // together without relying on how the structure is laid out in memory.
  ASSERT_EQ(PrvPutPrimary(decoded, again.data()), SVC_OK);
  EXPECT_EQ(again, g.bytes);
  EXPECT_STREQ(decoded.name, "notes.txt");
  EXPECT_EQ(decoded.dataSizeLow, 0x800u);
}

TEST(PrimaryRecordTest, TheStoredFlagsKeepBitsZeroToNineteen) {
  DTBOBJ_PRI record = SamplePrimary();
  // Masked to the low 20 bits, 0xC0031820 becomes 0x31820.
  record.flags = 0xC0031820;  // the wire bits 0x40000000 and 0x80000000 are never stored
  std::vector<uint8_t> bytes(DTB_OBJECT_RECORD_BYTES);
  ASSERT_EQ(PrvPutPrimary(record, bytes.data()), SVC_OK);
  // Byte 55 is the top byte of the flags word at 52, so the stored word is now 0xFF031820. The
  // reader has to mask on its own and not count on the writer having done so.
  bytes[55] = 0xFF;  // and a stored word with high bits set reads without them
  DTBOBJ_PRI decoded{};
  ASSERT_EQ(PrvGetPrimary(bytes.data(), &decoded), SVC_OK);
  EXPECT_EQ(decoded.flags, 0x31820u);
}

TEST(PrimaryRecordTest, NamePartsMustEndInsideTheirField) {
  DTBOBJ_PRI record = SamplePrimary();
  // Leaves no zero byte in the name field. The writer has to find this before it stores anything,
  // which the untouched 0xEE bytes prove.
  std::memset(record.name, 'a', sizeof record.name);
  std::vector<uint8_t> bytes(DTB_OBJECT_RECORD_BYTES, 0xEE);
  const std::vector<uint8_t> untouched = bytes;
  EXPECT_EQ(PrvPutPrimary(record, bytes.data()), SVC_BAD_ARGUMENT);
  EXPECT_EQ(bytes, untouched);
  // The same fault on the stored side: 56 bytes from 456 fill the name field to its end. A bad
  // name from a caller is SVC_BAD_ARGUMENT, one found in a record is SVC_DAMAGED.
  std::memset(&bytes[456], 'a', 56);
  DTBOBJ_PRI decoded{};
  EXPECT_EQ(PrvGetPrimary(bytes.data(), &decoded), SVC_DAMAGED);

  DTBOBJ_NAM name{};
  std::memset(name.name, 'b', sizeof name.name);
  EXPECT_EQ(PrvPutNameRecord(name, bytes.data()), SVC_BAD_ARGUMENT);
  // A name record keeps its text from offset 28 in 484 bytes, so the longest part is 483 bytes and
  // a zero.
  std::memset(&bytes[28], 'b', 484);
  EXPECT_EQ(PrvGetNameRecord(bytes.data(), &name), SVC_DAMAGED);
}

TEST(NameRecordTest, GoldenBytes) {
  DTBOBJ_NAM record{};
  record.kind = DTB_KIND_NAME;
  record.objectId = {{0x1002, 0xCA7, 0x5150, 40}};
  record.next = 41;
  record.sequence = 1;
  std::strcpy(record.name, "tail of a long name");
  // The owner's id follows the kind, then come the next record at 20 and the sequence at 24. The
  // owner and sequence let a reader tell whether the record belongs at this place in the chain.
  Golden g;
  g.U32(0, 0x67110002);
  g.Id(4, {{0x1002, 0xCA7, 0x5150, 40}});
  g.U32(20, 41);
  g.U32(24, 1);
  std::memcpy(&g.bytes[28], "tail of a long name", 19);
  std::vector<uint8_t> bytes(DTB_OBJECT_RECORD_BYTES, 0xEE);
  ASSERT_EQ(PrvPutNameRecord(record, bytes.data()), SVC_OK);
  EXPECT_EQ(bytes, g.bytes);
  DTBOBJ_NAM decoded{};
  ASSERT_EQ(PrvGetNameRecord(g.bytes.data(), &decoded), SVC_OK);
  // Both structures start zeroed, so the unused end of the name field compares equal as well.
  EXPECT_EQ(std::memcmp(&decoded, &record, sizeof record), 0);
}

TEST(InstanceOverflowRecordTest, GoldenBytes) {
  DTBOBJ_INS record{};
  record.kind = DTB_KIND_INSTANCE_OVERFLOW;
  record.objectId = {{0x1002, 0xCA7, 0x5150, 40}};
  record.next = DTB_NO_RECORD;
  for (uint32_t i = 0; i < 30; ++i) record.instanceIds[i] = {{100 + i, i, 5, 6}};
  Golden g;
  g.U32(0, 0x67110003);
  g.Id(4, {{0x1002, 0xCA7, 0x5150, 40}});
  g.U32(20, 0xFFFFFFFF);
  // The ids begin at 32, not straight after the next record at 20; bytes 24 to 31 stay zero.
  // Thirty ids of 16 bytes then reach 512.
  for (uint32_t i = 0; i < 30; ++i) g.Id(32 + 16 * i, {{100 + i, i, 5, 6}});
  std::vector<uint8_t> bytes(DTB_OBJECT_RECORD_BYTES, 0xEE);
  PrvPutInstanceOverflow(record, bytes.data());
  EXPECT_EQ(bytes, g.bytes);
  DTBOBJ_INS decoded{};
  PrvGetInstanceOverflow(g.bytes.data(), &decoded);
  EXPECT_EQ(std::memcmp(&decoded, &record, sizeof record), 0);
}

TEST(RecordCheckTest, KindsAndSerials) {
  DTBOBJ_PRI primary = SamplePrimary();
  const struct {
    SVC_GUID id;
    uint32_t kind;
    uint32_t status;
  } cases[] = {
      {{{0x1002, 1, 0x5150, 9}}, DTB_KIND_PRIMARY, SVC_OK},
      {{{0x1002, 1, 0xFFFFFFFF, 9}}, DTB_KIND_PRIMARY, SVC_OK},
      {{{0x1002, 1, 0x5151, 9}}, DTB_KIND_PRIMARY, DTB_STATUS_BAD_OBJECT},
      {{{0x1001, 1, 0x5150, 9}}, DTB_KIND_PRIMARY, DTB_STATUS_BAD_OBJECT},
      {{{0x1002, 1, 0x5150, 9}}, DTB_KIND_NAME, DTB_STATUS_BAD_OBJECT},
  };
  for (const auto& c : cases) {
    primary.kind = c.kind;
    EXPECT_EQ(DtbClsCheckPrimaryRecord(&c.id, primary), c.status) << std::hex << c.id.data[2];
  }
  DTBOBJ_NAM name{};
  name.kind = DTB_KIND_NAME;
  EXPECT_EQ(DtbClsCheckNameRecord(name), SVC_OK);
  name.kind = DTB_KIND_PRIMARY;
  EXPECT_EQ(DtbClsCheckNameRecord(name), DTB_STATUS_BAD_OBJECT);
  DTBOBJ_INS overflow{};
  overflow.kind = DTB_KIND_INSTANCE_OVERFLOW;
  EXPECT_EQ(DtbClsCheckInstanceRecord(overflow), SVC_OK);
  overflow.kind = DTB_KIND_NAME;
  EXPECT_EQ(DtbClsCheckInstanceRecord(overflow), DTB_STATUS_BAD_OBJECT);

  uint32_t record = 0;
  const SVC_GUID good{{0x1002, 1, 2, 77}};
  EXPECT_EQ(DtbClsGetRecordId(&good, &record), SVC_OK);
  EXPECT_EQ(record, 77u);
  const SVC_GUID other{{0x1001, 1, 2, 77}};
  EXPECT_EQ(DtbClsGetRecordId(&other, &record), DTB_STATUS_BAD_OBJECT);
  // A refused id overwrites the result with DTB_NO_RECORD, so the 77 of the earlier call cannot be
  // taken for an answer.
  EXPECT_EQ(record, DTB_NO_RECORD);
}

TEST(SplitNameTest, PartsByBytes) {
  // The count includes the primary record. That one holds 55 bytes and each name record 483, so
  // the steps come after 55, 55 + 483 = 538 and 538 + 483 = 1021. An empty name counts 0.
  const struct {
    size_t bytes;
    uint32_t records;
  } cases[] = {{0, 0}, {1, 1}, {55, 1}, {56, 2}, {538, 2}, {539, 3}, {1021, 3}, {1022, 4}};
  for (const auto& c : cases) {
    std::string name;
    for (size_t i = 0; i < c.bytes; ++i) name += static_cast<char>('a' + i % 26);
    DTBOBJ_PRI primary{};
    DTBOBJ_NAM parts[4] = {};
    uint32_t count = 99;
    ASSERT_EQ(PrvSplitName(name.c_str(), &primary, 4, parts, &count), SVC_OK) << c.bytes;
    EXPECT_EQ(count, c.records) << c.bytes;
    std::string joined = primary.name;
    // Written as i + 1 < count because count is unsigned and 0 for the empty name, where count - 1
    // would wrap round.
    for (uint32_t i = 0; i + 1 < count; ++i) {
      EXPECT_EQ(parts[i].kind, DTB_KIND_NAME);
      // Sequence numbers start at 1 for the first name record.
      EXPECT_EQ(parts[i].sequence, i + 1);
      EXPECT_LE(std::strlen(parts[i].name), 483u);
      joined += parts[i].name;
    }
    EXPECT_EQ(joined, name) << c.bytes;
    EXPECT_LE(std::strlen(primary.name), 55u);
  }
  // A multi-byte character may straddle the cut: the bytes are kept, in order.
  std::string accents = std::string(54, 'x') + "\xC3\xA9";
  DTBOBJ_PRI primary{};
  DTBOBJ_NAM parts[1] = {};
  uint32_t count = 0;
  ASSERT_EQ(PrvSplitName(accents.c_str(), &primary, 1, parts, &count), SVC_OK);
  EXPECT_EQ(count, 2u);
  // 54 letters put the character's first byte at index 54, the last one the primary part can hold,
  // and its second byte opens the name record.
  EXPECT_EQ(static_cast<uint8_t>(primary.name[54]), 0xC3);
  EXPECT_STREQ(parts[0].name, "\xA9");
  // 539 bytes need two name records and the caller offers room for one, so the split is refused
  // instead of being cut short.
  EXPECT_EQ(PrvSplitName(std::string(539, 'z').c_str(), &primary, 1, parts, &count),
            SVC_BAD_ARGUMENT);
}

// Two record files and two requests over them: one view goes straight to the files, the other has
// the virtual-object filter and keeps its object writes in its own list. Tests compare what the
// two see of the same record number.
class ObjectFileTest : public recordfile_fixture::RecordFilesTest {
 protected:
  static constexpr uint32_t kCreate = 0x823;
  ObjectFileTest() : RecordFilesTest("object") {}

  void SetUp() override {
    RecordFilesTest::SetUp();
    ASSERT_EQ(SvcOpenRecordFile(0, base_.c_str(), "Objects", kCreate, 0, DTB_OBJECT_RECORD_BYTES,
                                &objectFile_),
              SVC_OK);
    const std::string instances = base_ + "i";
    ASSERT_EQ(SvcOpenRecordFile(0, instances.c_str(), "Instances", kCreate, 0,
                                DTB_INSTANCE_RECORD_BYTES, &instanceFile_),
              SVC_OK);
    // The record calls find their files in the globals, and these must be set before a test stores
    // anything.
    DtbGlobals().fileObject = objectFile_;
    DtbGlobals().fileInstance = instanceFile_;
    ASSERT_EQ(MakeView(&plainView_, 0x1, DTB_VIRTUAL_ITEM_BYTES), SVC_OK);
    ASSERT_EQ(MakeView(&virtualView_, 0x1 | DTB_FILTER_VIRTUAL_OBJECTS, DTB_VIRTUAL_ITEM_BYTES),
              SVC_OK);
    plain_.pointer = &plainView_;
    virtual_.pointer = &virtualView_;
  }
  void TearDown() override {
    for (DTBVIEW* view : {&plainView_, &virtualView_}) {
      // The items are released first and the list itself after them.
      PrvReleaseVirtualRecords(view);
      EXPECT_EQ(SvcDeinitializeTaggedList(&view->virtualRecords), SVC_OK);
    }
    DtbGlobals().fileObject = 0;
    DtbGlobals().fileInstance = 0;
    // A handle is 0 when its open failed, either in the set-up or in a test that reopens the file.
    if (objectFile_ != 0) {
      EXPECT_EQ(SvcCloseRecordFile(objectFile_), SVC_OK);
    }
    if (instanceFile_ != 0) {
      EXPECT_EQ(SvcCloseRecordFile(instanceFile_), SVC_OK);
    }
    RecordFilesTest::TearDown();
  }

  static uint32_t MakeView(DTBVIEW* view, uint32_t filterFlags, uint32_t itemBytes) {
    view->filter.filterFlags = filterFlags;
    // Virtual record numbers are handed out from this counter, which starts at 0xF0000000, away
    // from the numbers of the file.
    view->virtualRecordCounter = DTB_VIRTUAL_RECORD_FIRST;
    return SvcInitializeTaggedList(0, itemBytes, &view->virtualRecords);
  }

  const _tagDTBRQU* File() const { return &plain_; }
  const _tagDTBRQU* Virtual() const { return &virtual_; }

  // Stores an object with its name records; the id carries its record and serial.
  SVC_GUID Store(const std::string& name, uint32_t serial) {
    // The primary's record is allocated first because the name records carry the object's id, and
    // the id holds that record number.
    uint32_t record = 0;
    EXPECT_EQ(DtbClsAllocateObjectRecord(File(), &record), SVC_OK);
    const SVC_GUID id{{0x1002, 0xCA7, serial, record}};
    DTBOBJ_PRI primary = SamplePrimary();
    primary.serialNumber = serial;
    DTBOBJ_NAM parts[4] = {};
    uint32_t count = 0;
    EXPECT_EQ(PrvSplitName(name.c_str(), &primary, 4, parts, &count), SVC_OK);
    uint32_t numbers[4] = {};
    // The numbers are reserved before a name record is written, since each one stores the number
    // of its successor.
    for (uint32_t i = 0; i + 1 < count; ++i)
      EXPECT_EQ(DtbClsAllocateObjectRecord(File(), &numbers[i]), SVC_OK);
    primary.firstName = count > 1 ? numbers[0] : DTB_NO_RECORD;
    for (uint32_t i = 0; i + 1 < count; ++i) {
      parts[i].objectId = id;
      // With a count of 3 there are two name records: the first points to numbers[1] and the
      // second, where 1 + 2 < 3 fails, ends the chain.
      parts[i].next = i + 2 < count ? numbers[i + 1] : DTB_NO_RECORD;
      uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
      EXPECT_EQ(PrvPutNameRecord(parts[i], bytes), SVC_OK);
      EXPECT_EQ(DtbClsWriteObjectRecord(File(), numbers[i], bytes), SVC_OK);
    }
    EXPECT_EQ(DtbClsWritePrimary(File(), &id, &primary), SVC_OK);
    return id;
  }

  // Reads a name back through the plain view, primary record first and then its chain. A failure
  // gives an empty string, so a test that must tell it from an empty name asks for the status.
  std::string Name(const SVC_GUID& id, uint32_t size = 1024, uint32_t* status = nullptr) {
    DTBOBJ_PRI primary{};
    uint32_t result = DtbClsReadPrimary(File(), &id, &primary);
    std::vector<char> name(size, '?');
    if (result == SVC_OK) result = PrvReadObjectName(File(), &id, primary, size, name.data());
    if (status != nullptr) *status = result;
    return result == SVC_OK ? std::string(name.data()) : std::string();
  }

  SVC_HANDLE objectFile_ = 0;
  SVC_HANDLE instanceFile_ = 0;
  DTBVIEW plainView_{};
  DTBVIEW virtualView_{};
  _tagDTBRQU plain_{};
  _tagDTBRQU virtual_{};
};

TEST_F(ObjectFileTest, NamesOfEveryLengthComeBackWhole) {
  for (size_t bytes : {0, 55, 56, 255, 538, 539}) {
    std::string name;
    for (size_t i = 0; i < bytes; ++i) name += static_cast<char>('A' + i % 23);
    const SVC_GUID id = Store(name, 0x700 + static_cast<uint32_t>(bytes));
    EXPECT_EQ(Name(id), name) << bytes;
  }
  const SVC_GUID id = Store(std::string(539, 'q'), 0x999);
  // The size counts the zero byte: a buffer of 100 gets 99 letters, and the cut is not an error.
  EXPECT_EQ(Name(id, 100), std::string(99, 'q'));
  uint32_t active = 0;
  ASSERT_EQ(SvcGetNumberActiveRecords(objectFile_, &active), SVC_OK);
  // Names of 0 and 55 bytes take one record, those of 56, 255 and 538 two, and 539 three. The last
  // term is the second 539-byte name.
  EXPECT_EQ(active, 1u + 1 + 2 + 2 + 2 + 3 + 3);
}

TEST_F(ObjectFileTest, PrimaryRecordsAreCheckedAgainstTheirIds) {
  const SVC_GUID id = Store("file", 0x42);
  DTBOBJ_PRI primary{};
  EXPECT_EQ(DtbClsReadPrimary(File(), &id, &primary), SVC_OK);
  EXPECT_EQ(primary.serialNumber, 0x42u);
  const SVC_GUID anySerial{{0x1002, 0xCA7, 0xFFFFFFFF, id.data[3]}};
  EXPECT_EQ(DtbClsReadPrimary(File(), &anySerial, &primary), SVC_OK);

  // The record reused by another object: the old id no longer matches.
  primary.serialNumber = 0x43;
  const SVC_GUID newer{{0x1002, 0xCA7, 0x43, id.data[3]}};
  // Accepted although the file still holds serial 0x42: the id is checked against the record being
  // written. The old id is refused below for the same reason, as the new record carries 0x43.
  ASSERT_EQ(DtbClsWritePrimary(File(), &newer, &primary), SVC_OK);
  DTBOBJ_PRI read{};
  // A marker that must survive, because a refused read leaves the caller's record untouched.
  read.classId = 0xBAD;
  EXPECT_EQ(DtbClsReadPrimary(File(), &id, &read), DTB_STATUS_BAD_OBJECT);
  EXPECT_EQ(read.classId, 0xBADu);
  EXPECT_EQ(DtbClsWritePrimary(File(), &id, &primary), DTB_STATUS_BAD_OBJECT);
  const SVC_GUID notAnObject{{0x1001, 0xCA7, 0x43, id.data[3]}};
  EXPECT_EQ(DtbClsReadPrimary(File(), &notAnObject, &read), DTB_STATUS_BAD_OBJECT);

  // A name record where a primary record is wanted.
  const SVC_GUID longName = Store(std::string(100, 'n'), 0x44);
  ASSERT_EQ(DtbClsReadPrimary(File(), &longName, &primary), SVC_OK);
  // The wildcard serial rules out a serial mismatch, leaving the record's kind as the reason for
  // the refusal.
  const SVC_GUID atNameRecord{{0x1002, 0xCA7, 0xFFFFFFFF, primary.firstName}};
  EXPECT_EQ(DtbClsReadPrimary(File(), &atNameRecord, &read), DTB_STATUS_BAD_OBJECT);
}

TEST_F(ObjectFileTest, DamagedNameChainsAreRefused) {
  // 600 bytes are 55 in the primary, 483 in the first name record and 62 in a second, so the
  // edited record has a real successor.
  const SVC_GUID id = Store(std::string(600, 'c'), 0x51);
  DTBOBJ_PRI primary{};
  ASSERT_EQ(DtbClsReadPrimary(File(), &id, &primary), SVC_OK);
  uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
  ASSERT_EQ(DtbClsReadObjectRecord(File(), primary.firstName, bytes), SVC_OK);
  DTBOBJ_NAM first{};
  ASSERT_EQ(PrvGetNameRecord(bytes, &first), SVC_OK);
  const DTBOBJ_NAM good = first;
  // The edit gets the record's own number so that a row can point the record at itself. A wrong
  // kind is caught by the record check with its own status; the other rows are chain errors and
  // give SVC_DAMAGED.
  const struct {
    const char* what;
    void (*edit)(DTBOBJ_NAM*, uint32_t);
    uint32_t status;
  } cases[] = {
      {"loops back", [](DTBOBJ_NAM* r, uint32_t self) { r->next = self; }, SVC_DAMAGED},
      {"another owner", [](DTBOBJ_NAM* r, uint32_t) { r->objectId.data[3] += 1; }, SVC_DAMAGED},
      {"stale serial", [](DTBOBJ_NAM* r, uint32_t) { r->objectId.data[2] = 0x50; }, SVC_DAMAGED},
      {"out of sequence", [](DTBOBJ_NAM* r, uint32_t) { r->sequence = 2; }, SVC_DAMAGED},
      {"not a name", [](DTBOBJ_NAM* r, uint32_t) { r->kind = DTB_KIND_PRIMARY; },
       DTB_STATUS_BAD_OBJECT},
  };
  for (const auto& c : cases) {
    // Starts again from the good copy, so the damage of one row does not carry over into the next.
    DTBOBJ_NAM edited = good;
    c.edit(&edited, primary.firstName);
    ASSERT_EQ(PrvPutNameRecord(edited, bytes), SVC_OK);
    ASSERT_EQ(DtbClsWriteObjectRecord(File(), primary.firstName, bytes), SVC_OK);
    uint32_t status = 0;
    // The buffer is far larger than the name, so a full buffer cannot be what stops the walk.
    EXPECT_EQ(Name(id, 4096, &status), "") << c.what;
    EXPECT_EQ(status, c.status) << c.what;
  }
}

TEST_F(ObjectFileTest, AVirtualViewWritesOnlyItsOwnRecords) {
  const SVC_GUID id = Store("on disk", 0x60);
  const uint32_t record = id.data[3];
  uint8_t file[DTB_OBJECT_RECORD_BYTES];
  ASSERT_EQ(DtbClsReadObjectRecord(File(), record, file), SVC_OK);

  uint8_t mine[DTB_OBJECT_RECORD_BYTES];
  std::memset(mine, 0x3C, sizeof mine);
  // The number belongs to a record in the file, yet the write must land in the view's list. The
  // plain view reading the old bytes afterwards proves it.
  ASSERT_EQ(DtbClsWriteObjectRecord(Virtual(), record, mine), SVC_OK);
  uint8_t read[DTB_OBJECT_RECORD_BYTES];
  ASSERT_EQ(DtbClsReadObjectRecord(Virtual(), record, read), SVC_OK);
  EXPECT_EQ(std::memcmp(read, mine, sizeof read), 0);
  ASSERT_EQ(DtbClsReadObjectRecord(File(), record, read), SVC_OK);
  EXPECT_EQ(std::memcmp(read, file, sizeof read), 0);

  // Where the view wrote nothing the file shows through; its own numbers start empty.
  const SVC_GUID other = Store("second", 0x61);
  ASSERT_EQ(DtbClsReadObjectRecord(Virtual(), other.data[3], read), SVC_OK);
  ASSERT_EQ(DtbClsReadObjectRecord(File(), other.data[3], file), SVC_OK);
  EXPECT_EQ(std::memcmp(read, file, sizeof read), 0);
  // The fill shows that the zeros were written by the read and are not left over in the buffer.
  std::memset(read, 0x11, sizeof read);
  ASSERT_EQ(DtbClsReadObjectRecord(Virtual(), 0xF0001234, read), SVC_OK);
  EXPECT_EQ(std::vector<uint8_t>(read, read + sizeof read),
            std::vector<uint8_t>(DTB_OBJECT_RECORD_BYTES, 0));

  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_EQ(DtbClsAllocateObjectRecord(Virtual(), &first), SVC_OK);
  ASSERT_EQ(DtbClsAllocateObjectRecord(Virtual(), &second), SVC_OK);
  EXPECT_EQ(first, 0xF0000000u);
  EXPECT_EQ(second, 0xF0000001u);
  ASSERT_EQ(DtbClsWriteObjectRecord(Virtual(), first, mine), SVC_OK);
  // Releasing a virtual record succeeds but does not drop its contents; the view still reads what
  // it wrote.
  EXPECT_EQ(DtbClsReleaseObjectRecord(Virtual(), first), SVC_OK);
  ASSERT_EQ(DtbClsReadObjectRecord(Virtual(), first, read), SVC_OK);
  EXPECT_EQ(std::memcmp(read, mine, sizeof read), 0);
  uint32_t active = 0;
  ASSERT_EQ(SvcGetNumberActiveRecords(objectFile_, &active), SVC_OK);
  // Just the two stored objects. The two virtual allocations took nothing from the file.
  EXPECT_EQ(active, 2u);
}

TEST_F(ObjectFileTest, ViewRecordNumbersOutsideAVirtualView) {
  uint8_t bytes[DTB_OBJECT_RECORD_BYTES] = {};
  // Both ends of the virtual range. 0xFFFFFFFF is left out because it is the mark for no record.
  // The plain view must refuse these numbers and not pass them on to the file.
  for (uint32_t record : {0xF0000000u, 0xFFFFFFFEu}) {
    EXPECT_EQ(DtbClsReadObjectRecord(File(), record, bytes), SVC_BAD_ARGUMENT);
    EXPECT_EQ(DtbClsWriteObjectRecord(File(), record, bytes), SVC_BAD_ARGUMENT);
    EXPECT_EQ(DtbClsReleaseObjectRecord(File(), record), SVC_BAD_ARGUMENT);
  }
}

TEST_F(ObjectFileTest, InstanceRecordsUseTheInstanceFile) {
  uint32_t record = 0;
  ASSERT_EQ(DtbClsAllocateInstanceRecord(File(), &record), SVC_OK);
  std::vector<uint8_t> data(DTB_INSTANCE_RECORD_BYTES);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Written through the virtual view and read through the plain one: the overlay covers object
  // records, while instance records go straight to the file.
  ASSERT_EQ(DtbClsWriteInstanceRecord(Virtual(), record, data.data()), SVC_OK);
  std::vector<uint8_t> read(DTB_INSTANCE_RECORD_BYTES);
  ASSERT_EQ(DtbClsReadInstanceRecord(File(), record, read.data()), SVC_OK);
  EXPECT_EQ(read, data);
  EXPECT_EQ(DtbClsReleaseInstanceRecord(File(), record), SVC_OK);
  // Starts at 9 so that the expected 0 has to come from the call.
  uint32_t active = 9;
  ASSERT_EQ(SvcGetNumberActiveRecords(instanceFile_, &active), SVC_OK);
  EXPECT_EQ(active, 0u);
  ASSERT_EQ(SvcGetNumberActiveRecords(objectFile_, &active), SVC_OK);
  EXPECT_EQ(active, 0u);
}

TEST_F(ObjectFileTest, ADamagedFreeChainIsReported) {
  for (const bool instances : {false, true}) {
    SVC_HANDLE file = instances ? instanceFile_ : objectFile_;
    // Lets both files run through the same steps, each by its own allocation call.
    const auto allocate = [&](uint32_t* record) {
      return instances ? DtbClsAllocateInstanceRecord(File(), record)
                       : DtbClsAllocateObjectRecord(File(), record);
    };
    uint32_t record = 0;
    ASSERT_EQ(allocate(&record), SVC_OK);
    ASSERT_EQ(SvcReleaseRecord(file, record), SVC_OK);
    // A released record overwritten in place breaks the chain of free records.
    std::vector<uint8_t> junk(instances ? DTB_INSTANCE_RECORD_BYTES : DTB_OBJECT_RECORD_BYTES,
                              0x5A);
    ASSERT_EQ(SvcWriteRecord(file, record, junk.data()), SVC_OK);
    // The next allocation takes its record from the chain of free ones, meets the junk there and
    // must report it instead of handing out a number read from it.
    EXPECT_EQ(allocate(&record), SVC_DAMAGED);
  }
}

// The heals asked for, in place of the repair's call.
std::vector<uint32_t>& Heals() {
  // Kept outside the test because the heal call is a plain function and has no way to carry the
  // test's own data.
  static std::vector<uint32_t> heals;
  return heals;
}
void RecordHeal(uint32_t status) {
  Heals().push_back(status);
}

// Another program cuts the object or instance file short under the running catalog: a read of
// a record it no longer holds answers 22 and asks for the repair (an alert, a repair at the
// next start); a record still inside the file reads as it was written.
TEST_F(ObjectFileTest, ARecordTheFileLostUnderItsMapAnswers22AndAsksForARepair) {
  ASSERT_EQ(OsdInitFileManager(), SVC_OK) << "the file manager takes the map's faults";
  // The earlier call is kept and put back at the end, as the setting outlives this test.
  const PRV_HEAL_CALL kept = PrvSetHealCall(RecordHeal);
  for (const bool instances : {false, true}) {
    SCOPED_TRACE(instances ? "instances" : "objects");
    Heals().clear();
    // A reference, so that the handle opened below replaces the fixture's own and the teardown
    // closes the right one.
    SVC_HANDLE& file = instances ? instanceFile_ : objectFile_;
    const std::string base = instances ? base_ + "i" : base_;
    const uint32_t size = instances ? DTB_INSTANCE_RECORD_BYTES : DTB_OBJECT_RECORD_BYTES;
    // Reopened with the smallest cache, so that each read below goes to the file.
    ASSERT_EQ(SvcCloseRecordFile(file), SVC_OK);
    // Zeroed before the reopen: if that fails, the teardown must not close the old handle a second
    // time.
    file = 0;
    ASSERT_EQ(SvcOpenRecordFile(0, base.c_str(), "Records", kCreate, 1, size, &file), SVC_OK);
    (instances ? DtbGlobals().fileInstance : DtbGlobals().fileObject) = file;
    const auto read = [&](uint32_t record, std::vector<uint8_t>* bytes) {
      bytes->assign(size, 0);
      return instances ? DtbClsReadInstanceRecord(File(), record, bytes->data())
                       : DtbClsReadObjectRecord(File(), record, bytes->data());
    };
    constexpr uint32_t kRecords = 600;
    for (uint32_t i = 0; i < kRecords; ++i) {
      uint32_t record = 0;
      ASSERT_EQ(SvcAllocateRecord(file, &record), SVC_OK);
      // Record i is filled with the low byte of i, so record 4 can be recognised by its content
      // after the cut.
      ASSERT_EQ(SvcWriteRecord(file, record, std::vector<uint8_t>(size, i & 0xFF).data()), SVC_OK);
    }
    // The records must be in the file before it is cut, or the later reads would prove nothing
    // about the file.
    ASSERT_EQ(SvcFlushRecordCache(file), SVC_OK);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(read(kRecords - 1, &bytes), SVC_OK);
    // Reading other records pushes the last one out of the small cache, so that the read after the
    // cut has to go to the file for it.
    for (uint32_t other : {1u, 2u, 3u}) ASSERT_EQ(read(other, &bytes), SVC_OK);
    // The header and the first 64 KiB of records stay.
    std::filesystem::resize_file(base + ".rec", 1024 + 65536);
    EXPECT_EQ(read(kRecords - 1, &bytes), SVC_DAMAGED);
    // One failed read asks for exactly one repair, with the status it answered.
    EXPECT_EQ(Heals(), std::vector<uint32_t>{SVC_DAMAGED});
    ASSERT_EQ(read(4, &bytes), SVC_OK);
    EXPECT_EQ(bytes, std::vector<uint8_t>(size, 4));
    EXPECT_EQ(Heals().size(), 1u) << "a good read asks for nothing";
  }
  static_cast<void>(PrvSetHealCall(kept));
  EXPECT_EQ(OsdDeinitFileManager(), SVC_OK);
}

TEST_F(ObjectFileTest, AVirtualListWhoseItemsCannotHoldARecordIsRefused) {
  DTBVIEW small{};
  // Items four bytes too short for a record and its number. The list itself can be created; the
  // refusal has to come from the record calls.
  ASSERT_EQ(MakeView(&small, DTB_FILTER_VIRTUAL_OBJECTS, DTB_VIRTUAL_ITEM_BYTES - 4), SVC_OK);
  _tagDTBRQU request{};
  request.pointer = &small;
  uint8_t bytes[DTB_OBJECT_RECORD_BYTES] = {};
  EXPECT_EQ(DtbClsWriteObjectRecord(&request, 3, bytes), SVC_BAD_ARGUMENT);
  EXPECT_EQ(DtbClsReadObjectRecord(&request, 3, bytes), SVC_BAD_ARGUMENT);
  uint32_t count = 9;
  ASSERT_EQ(SvcGetNumberOfTaggedItemsInList(&small.virtualRecords, &count), SVC_OK);
  // The refused write left no half-filled item behind.
  EXPECT_EQ(count, 0u);
  // The fixture's teardown knows only its own two views, so this one is released here.
  PrvReleaseVirtualRecords(&small);
  EXPECT_EQ(SvcDeinitializeTaggedList(&small.virtualRecords), SVC_OK);
}

}  // namespace
