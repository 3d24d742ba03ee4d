// Tests of the client's walk over an object's versions against the catalog service: every
// version once in slot order, 64 after the last and on an object without versions, and the
// position the caller holds is all the walk needs.
#include <gtest/gtest.h>

#include <vector>

#include "catalog_service.h"
#include "dbsxins_int.h"
#include "dbsxsess_int.h"
#include "dtb/walk.h"

namespace {

using catalog_service::ServiceTest;
using store_fixture::Same;

constexpr uint32_t kSessionTime = 0x5F000000;

class InstanceWalkTest : public ServiceTest {
 protected:
  // Versions of the object at the given medium locations, written through one session.
  std::vector<SVC_GUID> AddVersions(const SVC_GUID& object, const std::vector<uint64_t>& at) {
    const SVC_GUID medium = AddMedium("Medium");
    SVC_HANDLE session = 0;
    std::vector<SVC_GUID> ids;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsOpenSession(0, &medium, kSessionTime, &session), SVC_OK);
      for (uint64_t location : at) {
        DTBINSTANCE instance{};
        instance.mediumObjectId = medium;
        instance.secondVersion = 1;
        instance.location = location;
        instance.dataSize = location * 10;
        SVC_GUID id{};
        EXPECT_EQ(DtbClsAddInstance(session, &object, &instance, &id), SVC_OK);
        ids.push_back(id);
      }
      EXPECT_EQ(DtbClsCloseSession(session), SVC_OK);
    }
    return ids;
  }
};

TEST_F(InstanceWalkTest, EveryVersionComesOnceInOrderThen64) {
  const SVC_GUID object = Add(root_, CNT_WORKGROUP, "Object");
  const std::vector<uint64_t> locations = {100, 200, 300};
  const std::vector<SVC_GUID> ids = AddVersions(object, locations);
  const SVC_HANDLE view = View();

  uint32_t position = 0xFFFF;
  _tagDTBINSTANCE version{};
  std::vector<uint64_t> seen;
  std::vector<uint32_t> positions;
  uint32_t status = EntGetFirstInstance(view, &object, &position, &version);
  while (status == SVC_OK && seen.size() < 50) {
    EXPECT_TRUE(Same(version.instanceId, ids[seen.size()])) << seen.size();
    EXPECT_TRUE(Same(version.objectId, object));
    EXPECT_EQ(version.dataSize, version.location * 10);
    seen.push_back(version.location);
    positions.push_back(position);
    status = EntGetNextInstance(view, &object, &position, &version);
  }
  EXPECT_EQ(status, SVC_NOT_FOUND);
  EXPECT_EQ(seen, locations);
  for (size_t i = 1; i < positions.size(); ++i) EXPECT_GT(positions[i], positions[i - 1]);

  // The position alone carries the walk: asking again from the first answer's position gives
  // the second version, on a view of another connection too.
  uint32_t again = positions[0];
  ASSERT_EQ(EntGetNextInstance(View(), &object, &again, &version), SVC_OK);
  EXPECT_EQ(version.location, locations[1]);
  EXPECT_EQ(again, positions[1]);
}

TEST_F(InstanceWalkTest, AnObjectWithoutVersionsOrAMissingOneAnswersWithoutWriting) {
  const SVC_GUID bare = Add(root_, CNT_WORKGROUP, "Bare");
  const SVC_HANDLE view = View();
  uint32_t position = 77;
  _tagDTBINSTANCE version{};
  version.location = 5;
  EXPECT_EQ(EntGetFirstInstance(view, &bare, &position, &version), SVC_NOT_FOUND);
  EXPECT_EQ(position, 77u) << "the position is written only on success";
  EXPECT_EQ(version.location, 5u);

  SVC_GUID missing = bare;
  missing.data[3] += 1000;
  EXPECT_NE(EntGetFirstInstance(view, &missing, &position, &version), SVC_OK);
  EXPECT_EQ(version.location, 5u);

  EXPECT_EQ(EntGetFirstInstance(view, nullptr, &position, &version), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntGetFirstInstance(view, &bare, nullptr, &version), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntGetNextInstance(view, &bare, &position, nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
