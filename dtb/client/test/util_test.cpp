// Tests of the catalog client's utilities: tree order, device kinds of a job's device options,
// and, against the catalog service itself, normalized ids, media flags, handle counts and the
// trace mask behind a view.
#include "dtb/util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "catalog_service.h"
#include "dtb/class.h"

namespace {

using catalog_service::ServiceTest;

// Fills only the fields that the ordering and the device kinds are tested on; the rest stays zero.
// The name is copied without a length check, so it must fit the record's field.
_tagDTBOBJECT Object(uint32_t classId, const char* name, uint32_t nameSpace = 5, uint32_t flags = 0,
                     uint32_t kind = 0) {
  _tagDTBOBJECT record{};
  record.classId = classId;
  record.nameSpace = nameSpace;
  record.flags = flags;
  record.kind = kind;
  std::strcpy(record.name, name);
  return record;
}

TEST(ObjectOrder, FlagThenClassThenKindThenNameWithCaseOnlyInNameSpacesThreeAndFour) {
  // Where case counts, "a" (0x61) comes after "B" (0x42); where it does not, "a" comes before "b".
  // One record in name space 5 is enough to ignore case. Flag 0x20 puts its record first despite
  // the higher class, and class 0xFFFFFFF0 sorts after 1, so classes compare as unsigned.
  struct Row {
    _tagDTBOBJECT first;
    _tagDTBOBJECT second;
    int32_t order;
  } rows[] = {
      {Object(0x603, "a", 3), Object(0x603, "B", 3), 1},
      {Object(0x603, "a", 4), Object(0x603, "B", 4), 1},
      {Object(0x603, "a", 5), Object(0x603, "B", 5), -1},
      {Object(0x603, "a", 3), Object(0x603, "B", 5), -1},
      {Object(0x603, "Same", 5), Object(0x603, "same", 5), 0},
      {Object(0x603, "Same", 3), Object(0x603, "Same", 3), 0},
      {Object(0x603, "z", 5, 0x20), Object(0x601, "a", 5), -1},
      {Object(0x601, "z"), Object(0x603, "a"), -1},
      {Object(0x603, "a", 5, 0, 2), Object(0x603, "b", 5, 0, 1), 1},
      {Object(0xFFFFFFF0, "a"), Object(0x1, "a"), 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(EntCompareObjects(&row.first, &row.second), row.order)
        << row.first.name << " " << row.second.name;
    // Swapping the two must negate the result, which a sort relies on; equal records give 0 both
    // ways.
    EXPECT_EQ(EntCompareObjects(&row.second, &row.first), -row.order);
  }
}

TEST(DeviceKinds, EachClassRowGivesItsKindsAndWhetherTheyAreExact) {
  struct Row {
    uint32_t classId;
    uint32_t kinds;
    uint32_t exact;
  } rows[] = {{0x401, 0x1F00, 0}, {0x402, 0x1F00, 0}, {0x403, 0x1F00, 0}, {0x260, 0x200, 0},
              {0x250, 0x100, 0},  {0x252, 0x400, 1},  {0x256, 0x1800, 1}, {0x251, 0x100, 1},
              {0x261, 0x200, 1},  {0x603, 0, 77}};
  for (const Row& row : rows) {
    const _tagDTBOBJECT record = Object(row.classId, "d");
    // 77 is a value the call does not produce for the known classes. Class 0x603 gives no kinds
    // and must leave it untouched.
    uint32_t exact = 77;
    EXPECT_EQ(EntMapObjectToEnableType(&record, &exact), row.kinds) << std::hex << row.classId;
    EXPECT_EQ(exact, row.exact) << std::hex << row.classId;
  }
}

TEST(DeviceKinds, TheListSetsTheOptionsKindsAndDropsEntriesOfDoubledBits) {
  _tagDTBPRP_DEV_OPTIONS options{};
  // The kind bits 0x1800 are set only to show that they go: the list replaces them with 0x100 and
  // 0x400 from entries 0 and 3. The bits of 0x10003 are not kinds and stay.
  options.options = 0x10003 | 0x1800;
  options.devices[0] = SVC_GUID{{0x1002, 0, 0, 5}};
  options.kinds[0] = 0x100;
  options.devices[3] = SVC_GUID{{0x1002, 0, 0, 6}};
  options.kinds[3] = 0x400;
  options.devices[5] = SVC_GUID{{0x1002, 0, 0, 7}};
  options.kinds[5] = 0x101;
  options.kinds[7] = 0x1000;  // an empty entry adds nothing
  ASSERT_EQ(EntMapOptionsListToOptions(&options), SVC_OK);
  EXPECT_EQ(options.options, 0x10003u | 0x500u);
  EXPECT_EQ(options.devices[0].data[3], 5u);
  EXPECT_TRUE(DtbSameObjectId(options.devices[5], SVC_GUID{})) << "bits 0x1 and 0x100 together";
}

// ---- Against the catalog service ----

class UtilityTest : public ServiceTest {
 protected:
  // A failed add is reported but does not stop the test; the caller then gets whatever id holds,
  // zero unless the call wrote to it.
  SVC_GUID Add(SVC_HANDLE view, uint32_t classId, const char* name, const SVC_GUID* parent) {
    const _tagDTBOBJECT record = Named(classId, name);
    SVC_GUID id{};
    EXPECT_EQ(EntAddObject(view, parent, 0, &record, &id), SVC_OK) << name;
    return id;
  }
};

TEST_F(UtilityTest, FixedIdsNormalizeToTheRealObject) {
  SVC_HANDLE view = View();
  // The fourth word of a fixed id is 0xFFFF0000 plus the index.
  EXPECT_EQ(EntGetFixedObjectIdEx(3).data[3], 0xFFFF0003u);
  SVC_GUID id{};
  ASSERT_EQ(EntNormalizeObjectIdEx(view, 0, &id), SVC_OK);
  EXPECT_TRUE(DtbSameObjectId(id, root_));
  // An ordinary id has nothing to resolve and must come back unchanged.
  SVC_GUID plain = security_;
  ASSERT_EQ(EntNormalizeObjectId(view, &plain), SVC_OK);
  EXPECT_TRUE(DtbSameObjectId(plain, security_));
  SVC_GUID copy{};
  ASSERT_EQ(EntGetObjectId(&security_, &copy), SVC_OK);
  EXPECT_TRUE(DtbSameObjectId(copy, security_));
}

// A fixed index may be given as n or as the whole fourth word (the network container as 2 or
// as 0xFFFF0002): both name the object the catalog keeps for it.
TEST_F(UtilityTest, AFixedIndexGivenAsItsWholeWordNamesTheSameObject) {
  SVC_HANDLE view = View();
  const SVC_GUID network = Add(view, CNT_NETWORK, "Network", &root_);
  // The table of well-known ids is global, so the test enters its own network object here and
  // clears the entry at the end, before other tests can meet it.
  DtbWellKnownIds().network = network;
  const struct {
    uint32_t index;
    uint32_t word;
    const SVC_GUID* object;
  } rows[] = {
      {2, 0xFFFF0002, &network},
      {0, 0xFFFF0000, &root_},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.index);
    const SVC_GUID expected{{0x1002, 0, 0, row.word}};
    SVC_GUID whole{};
    EXPECT_EQ(EntGetFixedObjectId(row.word, &whole), SVC_OK);
    EXPECT_TRUE(DtbSameObjectId(whole, expected));
    EXPECT_TRUE(DtbSameObjectId(EntGetFixedObjectIdEx(row.index), expected));
    SVC_GUID real = whole;
    EXPECT_EQ(EntNormalizeObjectId(view, &real), SVC_OK);
    EXPECT_TRUE(DtbSameObjectId(real, *row.object));
    // The fixed id is passed without normalizing it first; the record returned must carry the real
    // object's id.
    _tagDTBOBJECT object{};
    EXPECT_EQ(EntGetObject(view, &whole, 0, &object), SVC_OK);
    EXPECT_TRUE(DtbSameObjectId(object.objectId, *row.object));
  }
  DtbWellKnownIds().network = SVC_GUID{};
}

TEST_F(UtilityTest, DeviceEntriesTakeTheirObjectsKindsLimitedForContainers) {
  SVC_HANDLE view = View();
  _tagDTBPRP_DEV_OPTIONS options{};
  // These options allow the kinds 0x100 and 0x200. The machine, a container, is limited to them
  // and gets 0x300, while the tape drive gets the 0x100 of its class.
  options.options = 0x300;
  const SVC_GUID network = Add(view, CNT_NETWORK, "network", &root_);
  options.devices[0] = Add(view, CNT_DRV_MACHINE, "machine", &network);
  const SVC_GUID devices = Add(view, CNT_DEVICES, "devices", &options.devices[0]);
  options.devices[1] = Add(view, 0x251, "tape drive", &devices);
  // No object has this id. The call as a whole must still succeed, with only this entry's kinds
  // set to zero.
  options.devices[2] = SVC_GUID{{0x1002, 0, 0, 999999}};
  options.kinds[4] = 0x1F00;  // empty: cleared
  ASSERT_EQ(EntMapOptionsToOptionsList(view, &options), SVC_OK);
  EXPECT_EQ(options.kinds[0], 0x300u);
  EXPECT_EQ(options.kinds[1], 0x100u) << "a device's kinds whatever the options";
  EXPECT_EQ(options.kinds[2], 0u) << "an object that cannot be read";
  EXPECT_EQ(options.kinds[4], 0u);
}

TEST_F(UtilityTest, MediaFlagsChangeOnlyTheirWordOfTheControlRecord) {
  SVC_HANDLE view = View();
  const SVC_GUID medium = Add(view, OBJ_USER, "Tape 1", &security_);
  uint32_t flags = 0;
  // The medium has no control record yet. Adding flags has to read the record first, so it fails
  // in the same way.
  EXPECT_EQ(EntGetMediaFlags(view, &medium, &flags), uint32_t{SVC_NOT_FOUND});
  EXPECT_EQ(EntAddMediaFlags(view, &medium, 0x4), uint32_t{SVC_NOT_FOUND});
  EXPECT_EQ(Served(DTB_REQUEST_PUT_PROPERTY), 0u) << "nothing written after a failed read";
  uint8_t record[DTB_MEDIA_CONTROL_BYTES];
  // Byte i holds i, so a byte changed or moved outside the flags word shows in the final
  // comparison.
  for (uint32_t i = 0; i < sizeof record; ++i) record[i] = static_cast<uint8_t>(i);
  bytes::PutU32(record + DTB_MEDIA_FLAGS_OFFSET, 0x11);
  ASSERT_EQ(EntPutProperty(view, &medium, DTB_MEDIA_CONTROL_PROPERTY, sizeof record, 0, record),
            SVC_OK);
  // Adding joins the bits: 0x11 with 0x6 gives 0x17. Removing 0x3 below then leaves 0x14, and bit
  // 0x2, set only by the add, goes with it.
  ASSERT_EQ(EntAddMediaFlags(view, &medium, 0x6), SVC_OK);
  ASSERT_EQ(EntGetMediaFlags(view, &medium, &flags), SVC_OK);
  EXPECT_EQ(flags, 0x17u);
  ASSERT_EQ(EntRemoveMediaFlags(view, &medium, 0x3), SVC_OK);
  ASSERT_EQ(EntGetMediaFlags(view, &medium, &flags), SVC_OK);
  EXPECT_EQ(flags, 0x14u);
  // Setting replaces the whole word, so nothing of 0x14 may remain.
  ASSERT_EQ(EntSetMediaFlags(view, &medium, 0x80000000u), SVC_OK);
  uint8_t read[DTB_MEDIA_CONTROL_BYTES];
  ASSERT_EQ(EntGetProperty(view, &medium, DTB_MEDIA_CONTROL_PROPERTY, sizeof read, 0, read),
            SVC_OK);
  EXPECT_EQ(bytes::GetU32(read + DTB_MEDIA_FLAGS_OFFSET), 0x80000000u);
  // The expected record is the original with only the flags word changed.
  bytes::PutU32(record + DTB_MEDIA_FLAGS_OFFSET, 0x80000000u);
  EXPECT_EQ(std::memcmp(read, record, sizeof read), 0) << "the rest of the record stays";
}

TEST_F(UtilityTest, HandleCountsSeeAContextsConnection) {
  uint32_t before = 0;
  uint32_t handles = 0;
  // Each count may be left out by passing null; the two calls leave out different ones.
  ASSERT_EQ(EntGetOpenHandleCounts(&before, nullptr, &handles), SVC_OK);
  SVC_HANDLE view = View();
  uint32_t after = 0;
  // Starts at 7 so that the 0 expected below must have been written by the call.
  uint32_t tasks = 7;
  ASSERT_EQ(EntGetOpenHandleCounts(&after, &tasks, nullptr), SVC_OK);
  EXPECT_GT(after, before) << "the context's connection";
  EXPECT_EQ(tasks, 0u);
  // The total of all handles from the first call must exceed the connections counted in it, so it
  // covers more than connections.
  EXPECT_GT(handles, before);
  ASSERT_EQ(EntSetMessageMask(view, "DTB,RESOURCE"), SVC_OK);
  char mask[256] = {};
  ASSERT_EQ(EntGetMessageMask(view, sizeof mask, mask), SVC_OK);
  EXPECT_NE(std::string(mask).find("DTB"), std::string::npos) << mask;
}

}  // namespace
