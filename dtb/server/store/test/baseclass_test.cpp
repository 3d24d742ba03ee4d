// Tests of the handlers of the abstract bases: the catalog's own objects take one-component
// names, a catalog database takes its class's name, storage objects carry their mark, and their
// storage options follow the host's stream set.
#include <gtest/gtest.h>

#include <string>

#include "class_fixture.h"
#include "dbsxlock_int.h"
#include "dbsxroot_int.h"
#include "dbsxset_int.h"
#include "sup/bytes.h"

namespace {

using namespace class_fixture;

// ---- Names of the catalog's own objects ----

TEST_F(ClassHandlerTest, APathSeparatorInANewOrRenamedNameBecomesADash) {
  const struct {
    uint32_t classId;
    const char* name;
    const char* stored;
  } kCases[] = {
      {OBJ_GROUP, "a/b", "a-b"},
      {OBJ_GROUP, "\\c\\d/", "-c-d-"},
      {OBJ_USER, "e/f", "e-f"},
      {OBJ_GROUP, "plain", "plain"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SVC_GUID id = Add(security_, c.classId, c.name);
    EXPECT_EQ(FullName(id), c.stored);
  }
  const std::string longName = std::string(300, 'x') + "/y";
  EXPECT_EQ(FullName(Add(security_, OBJ_GROUP, longName.c_str())), std::string(300, 'x') + "-y")
      << "beyond the wire object's 255 bytes too";
  const SVC_GUID group = Add(security_, OBJ_GROUP, "before");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsRenameObject(&engine_, &group, 0, 0, "x/y\\z"), SVC_OK);
  }
  EXPECT_EQ(FullName(group), "x-y-z");
  uint32_t record = 0;
  EXPECT_EQ(FindKey(security_, OBJ_GROUP, "x-y-z", 0, &record), SVC_OK) << "keyed as stored";
  // A host's object keeps its separators.
  const SVC_GUID volume = Add(root_, CNT_VOLUME, "/mnt/a", DTB_OPTION_UNCHECKED);
  EXPECT_EQ(FullName(volume), "/mnt/a");
}

// A catalog object read back tells whether it is locked; its link tells the same.
TEST_F(ClassHandlerTest, AVirtualObjectReadBackCarriesItsLockInTheClassWord) {
  const SVC_GUID user = AddUser("Ada");
  const SVC_GUID link = AddLink(user, OBJ_USER);
  const auto word = [this](const SVC_GUID& id) { return bytes::GetU32(Read(id).reserved + 16); };
  EXPECT_EQ(word(user), 0u);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsLockObject(&engine_, &user), SVC_OK);
  }
  EXPECT_EQ(word(user), 1u);
  EXPECT_EQ(word(link), 1u);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsUnlockObject(&engine_, &user), SVC_OK);
  }
  EXPECT_EQ(word(user), 0u);
}

// ---- Storage objects ----

TEST_F(ClassHandlerTest, ANewCatalogDatabaseTakesItsClassNameAndStorageObjectsAreMarked) {
  const SVC_GUID database = Add(root_, DTB_CLASS_DATABASE, "ignored", DTB_OPTION_UNCHECKED);
  EXPECT_EQ(FullName(database), "Catalog database");
  const SVC_GUID volume = Add(root_, CNT_VOLUME, "data", DTB_OPTION_UNCHECKED);
  EXPECT_EQ(FullName(volume), "data");
  const struct {
    SVC_GUID id;
    uint32_t mark;
  } kCases[] = {{database, 1}, {volume, 1}, {security_, 0}, {AddUser("Ada"), 0}};
  for (const auto& c : kCases) {
    const _tagDTBOBJECT object = Read(c.id);
    EXPECT_EQ(bytes::GetU32(object.reserved + 16), c.mark);
  }
}

// Execution options with any text are kept and flag the stored record; without one they go.
TEST_F(ClassHandlerTest, ExecutionOptionsFlagTheStoredRecordWhileAnyTextIsSet) {
  const SVC_GUID volume = Add(root_, CNT_VOLUME, "data", DTB_OPTION_UNCHECKED);
  const struct {
    uint32_t offset;  // of the one text set; 0xFFFFFFFF for none
    bool flagged;
  } kCases[] = {{255, true}, {0xFFFFFFFF, false}, {0, true}, {510, true}, {0xFFFFFFFF, false}};
  for (const auto& c : kCases) {
    std::vector<uint8_t> options(765, 0);
    if (c.offset != 0xFFFFFFFF) options[c.offset] = 'x';
    EXPECT_EQ(Put(engine_, volume, DTB_PROPERTY_EXECUTION, options), SVC_OK) << c.offset;
    EXPECT_EQ((Primary(volume).flags & 0x2000) != 0, c.flagged) << c.offset;
    EXPECT_EQ(Stored(volume, DTB_PROPERTY_EXECUTION), c.flagged) << c.offset;
  }
}

// Storage options are the host's stream set seen from one of its objects: a write changes the
// set only where the stored flag changes, and never when the machine's own update writes it.
class StorageOptionsTest : public ClassHandlerTest {
 protected:
  void SetUp() override {
    ClassHandlerTest::SetUp();
    if (HasFatalFailure()) return;
    host_ = Add(root_, CNT_DRV_MACHINE, "Host", DTB_OPTION_UNCHECKED);
    volume_ = Add(host_, CNT_VOLUME, "data", DTB_OPTION_UNCHECKED);
  }
  uint32_t Write(uint32_t word, uint32_t options = 0) {
    std::vector<uint8_t> record(DTB_STORAGE_OPTIONS_BYTES, 0);
    bytes::PutU32(record.data(), word);
    return Put(engine_, volume_, DTB_PROPERTY_STORAGE_OPTIONS, record, options);
  }
  uint32_t Read() {
    std::vector<uint8_t> record(DTB_STORAGE_OPTIONS_BYTES, 0xEE);
    EXPECT_EQ(Get(engine_, volume_, DTB_PROPERTY_STORAGE_OPTIONS, &record), SVC_OK);
    EXPECT_EQ(bytes::GetU32(record.data() + 4), 0u) << "only word 0 is set";
    return bytes::GetU32(record.data());
  }
  bool InHostSet() {
    _tagDTBPRP_SET set{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(LclGetObjectSet(&engine_, &host_, DTB_PROPERTY_STREAM_SET, &set), SVC_OK);
    }
    return PrvGetObjectValueInSet(&set, &volume_, nullptr) == SVC_OK;
  }
  bool Flagged() { return (Primary(volume_).flags & DTB_OBJECT_FLAG_STREAM) != 0; }
  // The host's set without the volume, as stored, leaving the volume's flag as it is.
  void DropFromHostSetOnly() {
    _tagDTBPRP_SET set{};
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(LclGetObjectSet(&engine_, &host_, DTB_PROPERTY_STREAM_SET, &set), SVC_OK);
    PrvClearSet(&set);
    EXPECT_EQ(LclPutObjectSet(&engine_, &host_, DTB_PROPERTY_STREAM_SET, &set), SVC_OK);
  }

  SVC_GUID host_{};
  SVC_GUID volume_{};
};

TEST_F(StorageOptionsTest, TheOptionsFollowTheHostsStreamSetAndAreNeverStored) {
  EXPECT_EQ(Read(), 0u);
  const struct {
    const char* name;
    uint32_t word;
    uint32_t options;
    bool inSet;
    bool flagged;
  } kCases[] = {
      {"joining adds it to the host's set", 1, 0, true, true},
      {"any nonzero word is a member", 7, 0, true, true},
      {"leaving removes it", 0, 0, false, false},
      {"the machine's own update sets only the flag", 1, DTB_PUT_AS_RECORD, false, true},
      {"and clears only the flag", 0, DTB_PUT_AS_RECORD, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(c.word, c.options), SVC_OK);
    EXPECT_EQ(InHostSet(), c.inSet);
    EXPECT_EQ(Flagged(), c.flagged);
    EXPECT_EQ(Read(), c.inSet ? 1u : 0u) << "read from the set, not the flag";
    EXPECT_FALSE(Stored(volume_, DTB_PROPERTY_STORAGE_OPTIONS));
  }
}

TEST_F(StorageOptionsTest, WritingTheValueTheObjectHasLeavesTheHostsSetAlone) {
  ASSERT_EQ(Write(1), SVC_OK);
  DropFromHostSetOnly();
  EXPECT_EQ(Write(1), SVC_OK);
  EXPECT_FALSE(InHostSet()) << "the flag already said member: nothing was written";
  EXPECT_TRUE(Flagged());
  EXPECT_EQ(Write(0), SVC_OK) << "leaving a set it is not in";
  EXPECT_FALSE(Flagged());
}

TEST_F(StorageOptionsTest, AnObjectWithoutAHostHasNoOptions) {
  const SVC_GUID loose = Add(root_, CNT_VOLUME, "loose", DTB_OPTION_UNCHECKED);
  std::vector<uint8_t> record(DTB_STORAGE_OPTIONS_BYTES, 0);
  EXPECT_EQ(Get(engine_, loose, DTB_PROPERTY_STORAGE_OPTIONS, &record), SVC_NOT_FOUND);
  bytes::PutU32(record.data(), 1);
  EXPECT_EQ(Put(engine_, loose, DTB_PROPERTY_STORAGE_OPTIONS, record), SVC_NOT_FOUND);
  EXPECT_EQ(Primary(loose).flags & DTB_OBJECT_FLAG_STREAM, 0u);
}

}  // namespace
