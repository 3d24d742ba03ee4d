// Tests of the selection page of backup, restore and verify jobs: a mark made in its tree is the
// job's selection once the page saves, and nothing is kept when it does not; in a wizard the page
// starts with the objects the wizard was started on.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbsxsel_int.h"
#include "dtb/class.h"
#include "dtb/clipboard.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/util.h"
#include "dtb/wizard.h"
#include "page_fixture.h"
#include "sup/guid.h"
#include "sup/memory.h"

namespace {

using cad_fixture::Step;

constexpr uint32_t kSelectPage = 0x40010201;
constexpr uint32_t kDevicesRoot = 2;
constexpr uint32_t kBackup = 0x340;

class SelectionPageTest : public page_fixture::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    // The jobs' own views are made by the service: their filters are the service's to answer.
    ServiceFilters();
    network_ = EntGetFixedObjectIdEx(kDevicesRoot);
    ASSERT_EQ(EntNormalizeObjectId(view_, &network_), SVC_OK);
    // A machine a backup can select.
    disks_ = Add(network_, "Disks", CNT_DRV_MACHINE);
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    _tagDTBOBJECT object{};
    ASSERT_EQ(DtbClsGetObject(&engine_, &disks_, 0, &object), SVC_OK);
    object.flags |= DTB_OBJECT_SELECTABLE;
    ASSERT_EQ(DtbClsUpdateObject(&engine_, &disks_, 0, &object), SVC_OK);
  }

  SVC_GUID Job(uint32_t classId) {
    _tagDTBOBJECT record{};
    record.classId = classId;
    std::strcpy(record.name, "Job");
    SVC_GUID job{};
    EXPECT_EQ(EntAddObject(view_, &top_, 0, &record, &job), SVC_OK);
    return job;
  }

  // The objects the job's stored selection selects.
  std::vector<SVC_GUID> Selected(const SVC_GUID& job) {
    std::vector<SVC_GUID> ids;
    SVC_HANDLE jobView = 0;
    EXPECT_EQ(EntOpenObject(view_, &job, &jobView), SVC_OK);
    _tagDTBSELPOINT* points = nullptr;
    EXPECT_EQ(EntGetSelectionPoints(jobView, &points), SVC_OK);
    if (points != nullptr) {
      uint32_t size = 0;
      EXPECT_EQ(SvcGetMemorySize(points, &size), SVC_OK);
      for (uint32_t at = 0; at < size / sizeof *points; ++at) {
        if ((points[at].flags & DTB_SELECTION_SELECTED) != 0) ids.push_back(points[at].objectId);
      }
      EXPECT_EQ(SvcReleaseMemory(points), SVC_OK);
    }
    EXPECT_EQ(EntCloseObject(view_, jobView), SVC_OK);
    return ids;
  }
  static bool Holds(const std::vector<SVC_GUID>& ids, const SVC_GUID& id) {
    for (const SVC_GUID& held : ids) {
      if (SvcCompareGuid(&held, &id) == 0) return true;
    }
    return false;
  }

  SVC_GUID network_{};
  SVC_GUID disks_{};
};

TEST_F(SelectionPageTest, AMarkIsTheJobsSelectionOnceThePageSaves) {
  const struct {
    uint32_t last;
    bool kept;
  } cases[] = {{WIN_KEY_F10, true}, {WIN_KEY_ESCAPE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept ? "saved" : "left");
    const SVC_GUID job = Job(kBackup);
    EditPage(job, kSelectPage, {{"Network", {'+', WIN_KEY_DOWN}}, {"Disks", {0x3F00, c.last}}});
    EXPECT_EQ(Holds(Selected(job), disks_), c.kept);
    Delete(job);
  }
}

TEST_F(SelectionPageTest, InAWizardThePageStartsWithTheWizardsObjects) {
  const SVC_GUID job = Job(kBackup);
  _tagDTBWIZ wizard{};
  SVC_GUID chosen = disks_;
  wizard.extraNumber = 1;
  wizard.extraPointer = &chosen;
  SVC_VARIANT args{};
  args.type = 107;
  args.value.pointer = &wizard;
  void* page = nullptr;
  ASSERT_EQ(PrvCreatePage(view_, &job, kSelectPage, &args, CAD_PAGE_WIZARD, &page), SVC_OK);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(PrvDestroyPage(view_, &job, kSelectPage, 1, page), SVC_OK);
  EXPECT_TRUE(Holds(Selected(job), disks_));
}

}  // namespace
