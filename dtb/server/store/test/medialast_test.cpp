// The furthest position the catalog holds on a medium: that of the newest session holding an
// instance there, over every record of that session on the medium, in the device controller's
// order of positions, and nothing from the other media of a spanned session.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "dbsxins_int.h"
#include "dbsxsess_int.h"
#include "store_fixture.h"

namespace {

constexpr uint32_t kTime = 0x61000000;

constexpr uint64_t Frame(uint32_t frame, uint32_t offset) {
  return (uint64_t{(1u << 24) | offset} << 32) | frame;
}

class MediaLastTest : public store_fixture::StoreTest {
 protected:
  void TearDown() override {
    StoreTest::TearDown();
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
  }

  // One session opened on the first medium; each instance names its medium and position. The
  // object's delete, when asked, takes its instances out again.
  void Session(uint32_t time, const std::vector<std::pair<SVC_GUID, uint64_t>>& instances,
               bool deleted = false) {
    const SVC_GUID object = AddUser(("Object " + std::to_string(++objects_)).c_str());
    SVC_HANDLE session = 0;
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsOpenSession(0, &instances.front().first, time, &session), SVC_OK);
    std::vector<SVC_GUID> ids;
    for (const auto& [medium, position] : instances) {
      DTBINSTANCE instance{};
      instance.mediumObjectId = medium;
      instance.location = position;
      SVC_GUID id{};
      EXPECT_EQ(DtbClsAddInstance(session, &object, &instance, &id), SVC_OK);
      ids.push_back(id);
    }
    EXPECT_EQ(DtbClsCloseSession(session), SVC_OK);
    if (deleted) {
      for (const SVC_GUID& id : ids) EXPECT_EQ(DtbClsDeleteInstance(&engine_, &id), SVC_OK);
    }
  }

  uint32_t Last(const SVC_GUID& medium, uint64_t* position) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = PrvGetMediaLastPosition(&medium, position);
    return status;
  }

  uint32_t objects_ = 0;
};

TEST_F(MediaLastTest, TheNewestSessionOnTheMediumGivesItsFurthestPosition) {
  const SVC_GUID a = AddMedium("A");
  const SVC_GUID b = AddMedium("B");
  const SVC_GUID c = AddMedium("C");
  const SVC_GUID d = AddMedium("D");
  // A: an older session reaches further than the newer one, whose instances completed out of
  // order and span into B and back.
  Session(kTime, {{a, Frame(900, 0)}});
  Session(kTime + 10, {{a, Frame(40, 0)}, {a, Frame(70, 16)}, {b, Frame(5, 0)}, {a, Frame(60, 0)}});
  // B's newest session is the spanned one; C holds only instances deleted since, in the newer
  // session, so the older one counts.
  Session(kTime + 20, {{c, Frame(12, 0)}});
  Session(kTime + 30, {{c, Frame(300, 0)}}, true);
  // Many instances on D, over more than one instance record.
  std::vector<std::pair<SVC_GUID, uint64_t>> many;
  for (uint32_t i = 0; i < 150; ++i) many.push_back({d, Frame(1000 + (i * 37) % 150, 0)});
  Session(kTime + 40, many);

  const struct {
    const char* what;
    SVC_GUID medium;
    uint64_t expected;
  } kCases[] = {
      {"newest session, furthest of its records", a, Frame(70, 16)},
      {"the other medium of a spanned session", b, Frame(5, 0)},
      {"deleted instances leave the older session", c, Frame(12, 0)},
      {"over several records", d, Frame(1149, 0)},
  };
  for (const auto& k : kCases) {
    uint64_t position = 0;
    EXPECT_EQ(Last(k.medium, &position), SVC_OK) << k.what;
    EXPECT_EQ(position, k.expected) << k.what;
  }
  const SVC_GUID fresh = AddMedium("E");
  uint64_t untouched = 7;
  EXPECT_EQ(Last(fresh, &untouched), uint32_t{SVC_NOT_FOUND});
  EXPECT_EQ(untouched, 7u) << "not written when there is none";
}

}  // namespace
