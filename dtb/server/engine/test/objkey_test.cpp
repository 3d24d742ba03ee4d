// Tests of the object keys: their bytes, their order under the object index's handler (parent,
// containers first, class, the case rule) in a real index file, collisions that name the
// object holding the key, and the seek to a parent's first child.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsx_int.h"
#include "dbsxobjkey_int.h"
#include "recordfile_fixture.h"
#include "sup/index.h"
#include "sup/status.h"

namespace {

// Fills in the fields a key is built from, with the parent's record number in the last word of its
// id. Flag 0x20 is what makes the object a container. The name is copied without a length check,
// so a caller must pass one that fits together with its zero byte.
_tagDTBOBJECT Object(uint32_t parent, bool container, uint32_t classId, const char* name,
                     uint32_t nameSpace = 2, uint32_t serial = 1) {
  _tagDTBOBJECT o{};
  o.parentObjectId = {{0x1002, 0xCA7, 9, parent}};
  o.flags = container ? 0xC0000020 : 0xC0000000;
  o.classId = classId;
  o.nameSpace = nameSpace;
  o.serialNumber = serial;
  std::strcpy(o.name, name);
  return o;
}

TEST(ObjectKeyTest, Bytes) {
  uint8_t key[DTB_OBJECT_KEY_MAX] = {};
  uint32_t length = 0;
  ASSERT_EQ(PrvBuildObjectKey(Object(0x01020304, true, 0x602, "Dir", 4, 0xA1B2C3D4), key, &length),
            SVC_OK);
  // Numbers are stored low byte first: parent 0x01020304 gives 04 03 02 01 and serial 0xA1B2C3D4
  // gives D4 C3 B2 A1. A two-byte word follows, 3 for a container in name space 4, then class
  // 0x602 in four bytes. The name starts at byte 14 and keeps its zero byte, 18 bytes in all.
  const std::vector<uint8_t> expected = {0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1, 0x03,
                                         0x00, 0x02, 0x06, 0x00, 0x00, 'D',  'i',  'r',  0};
  EXPECT_EQ(std::vector<uint8_t>(key, key + length), expected);
  _tagDTBOBJECT unterminated = Object(1, false, 0x603, "");
  // With no zero byte anywhere in the name field the builder has to refuse the object instead of
  // reading on past the field.
  std::memset(unterminated.name, 'x', sizeof unterminated.name);
  EXPECT_EQ(PrvBuildObjectKey(unterminated, key, &length), SVC_BAD_ARGUMENT);

  _tagDTBOBJECT longest = Object(1, false, 0x603, "");
  std::memset(longest.name, 'y', 255);
  ASSERT_EQ(PrvBuildObjectKey(longest, key, &length), SVC_OK);
  // 14 bytes before the name, 255 of name and one zero byte make 270.
  EXPECT_EQ(length, 270u);
  uint32_t reported = 0;
  SVC_VARIANT arguments[2] = {};
  // The handler takes its arguments by position: here the key, then the place for the length,
  // which it has to find from the key's own bytes.
  arguments[0].value.pointer = key;
  arguments[1].value.pu32 = &reported;
  ASSERT_EQ(PrvObjectIndexHandler(SVC_INDEX_KEY_LENGTH, arguments), SVC_OK);
  EXPECT_EQ(reported, 270u);
  // Byte 269 held the terminator. Without it no length can be told, and the handler reports
  // damage, not a bad argument, because such a key would come from the index.
  key[269] = 'y';
  EXPECT_EQ(PrvObjectIndexHandler(SVC_INDEX_KEY_LENGTH, arguments), SVC_DAMAGED);
  EXPECT_EQ(PrvObjectIndexHandler(7, arguments), SVC_NOT_HANDLED);
}

// Compares two objects the way the index does, by their built keys and through the handler. The
// result starts at 99, so a handler that answers SVC_OK without writing an order fails the
// caller's check.
int32_t Compare(const _tagDTBOBJECT& a, const _tagDTBOBJECT& b) {
  uint8_t keyA[DTB_OBJECT_KEY_MAX];
  uint8_t keyB[DTB_OBJECT_KEY_MAX];
  uint32_t length = 0;
  EXPECT_EQ(PrvBuildObjectKey(a, keyA, &length), SVC_OK);
  EXPECT_EQ(PrvBuildObjectKey(b, keyB, &length), SVC_OK);
  int32_t result = 99;
  SVC_VARIANT arguments[3] = {};
  arguments[0].value.pointer = keyA;
  arguments[1].value.pointer = keyB;
  arguments[2].value.pi32 = &result;
  EXPECT_EQ(PrvObjectIndexHandler(SVC_INDEX_COMPARE_KEYS, arguments), SVC_OK);
  return result;
}

TEST(ObjectKeyTest, Order) {
  // Rows differ in the field under test and often set later fields against the expected order, so
  // a wrong precedence shows. Parent 0x80000000 would sort before 1 if it were read as signed.
  // Case counts just when both names are in space 3 or 4: then "Report" precedes "report", since
  // 'R' is 0x52 and 'r' 0x72.
  const struct {
    const char* what;
    _tagDTBOBJECT a;
    _tagDTBOBJECT b;
    int32_t order;
  } cases[] = {
      {"parent first", Object(2, false, 0x100, "a"), Object(3, true, 0x001, "A"), -1},
      {"parent unsigned", Object(0x80000000, false, 1, "a"), Object(1, false, 1, "a"), 1},
      {"containers first", Object(5, true, 0x700, "z"), Object(5, false, 0x100, "a"), -1},
      {"then class", Object(5, false, 0x603, "a"), Object(5, false, 0x602, "z"), 1},
      {"then name", Object(5, false, 0x603, "alpha"), Object(5, false, 0x603, "beta"), -1},
      {"case folded", Object(5, false, 0x603, "Report"), Object(5, false, 0x603, "report"), 0},
      {"case folded one side", Object(5, false, 0x603, "Report", 3),
       Object(5, false, 0x603, "report"), 0},
      {"case kept on both", Object(5, false, 0x603, "Report", 3),
       Object(5, false, 0x603, "report", 4), -1},
      {"serial not compared", Object(5, false, 0x603, "x", 2, 1),
       Object(5, false, 0x603, "x", 2, 2), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.order) << c.what;
    // Swapping the sides must flip the sign; an index cannot keep its keys sorted under an order
    // that depends on which side a key is on.
    EXPECT_EQ(Compare(c.b, c.a), -c.order) << c.what;
  }
}

class ObjectIndexTest : public recordfile_fixture::RecordFilesTest {
 protected:
  ObjectIndexTest() : RecordFilesTest("objidx") {}
  void SetUp() override {
    RecordFilesTest::SetUp();
    ASSERT_EQ(SvcOpenIndexFile(0, base_.c_str(), "Object index", 0x823, 0, PrvObjectIndexHandler,
                               &index_),
              SVC_OK);
    // The add, delete and seek calls get no index handle from the tests, so they depend on this
    // global.
    DtbGlobals().indexObject = index_;
  }
  void TearDown() override {
    if (cursor_ != 0) {
      EXPECT_EQ(SvcReleaseIndexCursor(cursor_), SVC_OK);
    }
    // Cleared before the close, so that the global does not name a closed index.
    DtbGlobals().indexObject = 0;
    EXPECT_EQ(SvcCloseIndexFile(index_), SVC_OK);
    RecordFilesTest::TearDown();
  }
  SVC_HANDLE index_ = 0;
  SVC_HANDLE cursor_ = 0;
};

TEST_F(ObjectIndexTest, ChildrenLieTogetherInKeyOrderAndCollide) {
  struct Entry {
    _tagDTBOBJECT object;
    uint32_t record;
  };
  // Added out of order; the record numbers give the order the walk must show.
  const Entry entries[] = {
      {Object(7, false, 0x603, "b.txt"), 105}, {Object(8, true, 0x602, "other"), 107},
      {Object(7, true, 0x602, "b.txt"), 102},  {Object(7, false, 0x603, "A.txt"), 104},
      {Object(6, false, 0x603, "first"), 100}, {Object(7, true, 0x605, "link"), 103},
      {Object(7, true, 0x602, "a-dir"), 101},  {Object(7, false, 0x706, "mount"), 106},
  };
  for (const Entry& e : entries) {
    SVC_GUID id{{0x1002, 0xCA7, e.object.serialNumber, e.record}};
    ASSERT_EQ(PrvAddObjectKey(e.object, &id), SVC_OK) << e.object.name;
    // An add that succeeds leaves the caller's id as it was.
    EXPECT_EQ(id.data[3], e.record);
  }
  ASSERT_EQ(SvcAllocateIndexCursor(index_, &cursor_), SVC_OK);
  const SVC_GUID parent{{0x1002, 0xCA7, 9, 7}};
  ASSERT_EQ(PrvSeekObjectKey(cursor_, &parent), SVC_OK);
  std::vector<uint32_t> walk;
  uint8_t key[SVC_INDEX_MAX_KEY];
  uint32_t value = 0;
  // The first four key bytes are the parent, low byte first, so the walk ends at the key of parent
  // 8. Parent 6's key sorts before the seek position and must not appear.
  while (SvcFindNextIndexKey(cursor_, key, &value) == SVC_OK &&
         (key[0] | key[1] << 8 | key[2] << 16 | key[3] << 24) == 7)
    walk.push_back(value);
  EXPECT_EQ(walk, (std::vector<uint32_t>{101, 102, 103, 104, 105, 106}));

  // The same name under the same parent, container flag and class, whatever its case.
  const struct {
    _tagDTBOBJECT object;
    uint32_t status;
    uint32_t holder;
  } again[] = {
      {Object(7, false, 0x603, "B.TXT", 2, 55), SVC_ALREADY_PRESENT, 105},
      {Object(7, false, 0x603, "B.TXT", 3, 55), SVC_ALREADY_PRESENT, 105},
      {Object(7, false, 0x604, "b.txt"), SVC_OK, 200},
      {Object(9, false, 0x603, "b.txt"), SVC_OK, 200},
  };
  for (const auto& c : again) {
    // The id goes in as record 200, serial 77. On a collision it comes back naming the holder,
    // record 105 with serial 1, although the object tried carried serial 55.
    SVC_GUID id{{0x1002, 0xCA7, 77, 200}};
    EXPECT_EQ(PrvAddObjectKey(c.object, &id), c.status) << c.object.name;
    EXPECT_EQ(id.data[3], c.holder);
    EXPECT_EQ(id.data[2], c.status == SVC_OK ? 77u : 1u);  // the holder's serial
    EXPECT_EQ(id.data[0], 0x1002u);
    if (c.status == SVC_OK) {
      // Takes the new key out again, so that each row meets the same eight keys.
      EXPECT_EQ(PrvDeleteObjectKey(c.object), SVC_OK);
    }
  }
}

TEST_F(ObjectIndexTest, CaseSensitiveNamesOnBothSidesDoNotCollide) {
  SVC_GUID first{{0x1002, 0xCA7, 1, 10}};
  SVC_GUID second{{0x1002, 0xCA7, 2, 11}};
  ASSERT_EQ(PrvAddObjectKey(Object(3, false, 0x603, "Makefile", 3), &first), SVC_OK);
  EXPECT_EQ(PrvAddObjectKey(Object(3, false, 0x603, "makefile", 4), &second), SVC_OK);
  EXPECT_EQ(second.data[3], 11u);
  // Deletes by the exact spelling. If the delete folded case it could take the other file's key,
  // which the lookup of record 11 below would show.
  ASSERT_EQ(PrvDeleteObjectKey(Object(3, false, 0x603, "Makefile", 3)), SVC_OK);
  uint8_t key[SVC_INDEX_MAX_KEY] = {};
  uint32_t length = 0;
  ASSERT_EQ(PrvBuildObjectKey(Object(3, false, 0x603, "makefile", 4), key, &length), SVC_OK);
  uint32_t value = 0;
  EXPECT_EQ(SvcFindKey(index_, key, &value), SVC_OK);
  EXPECT_EQ(value, 11u);
  ASSERT_EQ(PrvBuildObjectKey(Object(3, false, 0x603, "Makefile", 3), key, &length), SVC_OK);
  EXPECT_EQ(SvcFindKey(index_, key, &value), SVC_NOT_FOUND);
}

}  // namespace
