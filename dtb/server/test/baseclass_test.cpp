// Tests of the handlers of the abstract bases: the catalog's own objects take one-component
// names, a catalog database takes its class's name, and storage objects carry their mark.
#include <gtest/gtest.h>

#include <string>

#include "class_fixture.h"
#include "dbsxlock_int.h"
#include "dbsxroot_int.h"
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
  ASSERT_EQ(Lock(), SVC_OK);
  EXPECT_EQ(DtbClsRenameObject(&engine_, &group, 0, 0, "x/y\\z"), SVC_OK);
  Unlock();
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
  ASSERT_EQ(Lock(), SVC_OK);
  ASSERT_EQ(DtbClsLockObject(&engine_, &user), SVC_OK);
  Unlock();
  EXPECT_EQ(word(user), 1u);
  EXPECT_EQ(word(link), 1u);
  ASSERT_EQ(Lock(), SVC_OK);
  ASSERT_EQ(DtbClsUnlockObject(&engine_, &user), SVC_OK);
  Unlock();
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

}  // namespace
