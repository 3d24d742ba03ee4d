// Temporary jobs left by an earlier run are deleted when the catalog starts, wherever below
// the home container they are; other temporary objects and other jobs stay.
#include <gtest/gtest.h>

#include <vector>

#include "dtb/class.h"
#include "store_fixture.h"

namespace {

constexpr uint32_t kObjectTemporary = 0x100;

using PruneTest = store_fixture::StoreTest;

TEST_F(PruneTest, TemporaryJobsBelowHomeAreGoneAfterARestart) {
  // The catalog's own home container, as a start-up sets it up, not the fixture's.
  ASSERT_EQ(RestartCatalog(), SVC_OK);
  const SVC_GUID home = DtbWellKnownIds().home;
  const SVC_GUID users = Add(home, 0x301, "Users");
  struct Case {
    const char* name;
    SVC_GUID parent;
    uint32_t classId;
    uint32_t flags;
    bool kept;
  };
  const Case cases[] = {
      {"Temporary group", home, OBJ_JOB_OF_JOBS, kObjectTemporary, false},
      {"Temporary group of a user", users, OBJ_JOB_OF_JOBS, kObjectTemporary, false},
      {"Kept group", users, OBJ_JOB_OF_JOBS, 0, true},
      {"Temporary container", home, 0x301, kObjectTemporary, true},
  };
  std::vector<SVC_GUID> ids;
  for (const Case& c : cases) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &c.parent, DTB_OPTION_UNCHECKED, c.classId, c.flags,
                                      c.name, &id),
                SVC_OK)
          << c.name;
    }
    ASSERT_EQ(Read(id).flags & kObjectTemporary, c.flags) << c.name;
    ids.push_back(id);
  }
  ASSERT_EQ(RestartCatalog(), SVC_OK);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Exists(ids[i]), cases[i].kept) << cases[i].name;
  EXPECT_TRUE(Exists(users));
}

}  // namespace
