// Backup and restore jobs against the catalog stand-in: selections and their versions,
// deselections, the backup job mode bits, and lookups of hosts and objects the job never made.
#include "ods++/kentjob.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "catalog_standin.h"
#include "kbase_fixture.h"
#include "sup++/kerror.h"

namespace {

using kbase_fixture::RaisedBy;
using Selections = std::vector<std::pair<std::string, uint32_t>>;

Selections Texts(DTB::KEntJob const& job) {
  Selections out;
  for (auto const& [path, version] : job.GetSelections()) {
    out.emplace_back(static_cast<char const*>(path), version);
  }
  return out;
}

class KEntJobTest : public standin::CatalogTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CatalogTest::SetUp());
    context_ = std::make_unique<DTB::KEntContext>(LoggedIn(), "KEntContext");
  }
  void TearDown() override {
    context_.reset();
    CatalogTest::TearDown();
  }
  std::unique_ptr<DTB::KEntContext> context_;
};

TEST_F(KEntJobTest, SelectingAPathAgainChangesOnlyItsVersion) {
  DTB::KEntRestoreJob job(*context_, "KEntJob");
  job.KEntJob::SelectObject(KB::KString("/host/C:/Data"), 1);
  job.KEntJob::SelectObject(KB::KString("/host/D:/Other"), 2);
  job.KEntJob::SelectObject(KB::KString("/host/C:/Data"), 3);
  EXPECT_EQ(Texts(job), (Selections{{"/host/C:/Data", 3}, {"/host/D:/Other", 2}}));
  EXPECT_TRUE(job.HasPathBeenSelected(KB::KString("/host/D:/Other")));
  EXPECT_FALSE(job.HasPathBeenSelected(KB::KString("/host/D:")));
}

TEST_F(KEntJobTest, AVersionOfAPathNeverSelectedIsNotFound) {
  DTB::KEntRestoreJob job(*context_, "KEntJob");
  job.KEntJob::SelectObject(KB::KString("/host/C:/Data"), 1);
  EXPECT_EQ(RaisedBy([&] { job.UpdateVersionSelection(KB::KString("/host/C:/Database"), 4); })
                .code,
            DTB::KEntJob::STATUS_NOT_FOUND);
  EXPECT_EQ(Texts(job), (Selections{{"/host/C:/Data", 1}}));
}

TEST_F(KEntJobTest, APathIsDeselectedOnce) {
  DTB::KEntRestoreJob job(*context_, "KEntJob");
  EXPECT_FALSE(job.HasPathBeenDeSelected(KB::KString("/host/C:/Temp")));
  job.DeSelectObject(KB::KString("/host/C:/Temp"));
  job.DeSelectObject(KB::KString("/host/C:/Temp"));
  EXPECT_TRUE(job.HasPathBeenDeSelected(KB::KString("/host/C:/Temp")));
  EXPECT_FALSE(job.HasPathBeenSelected(KB::KString("/host/C:/Temp")));
}

TEST_F(KEntJobTest, JobsCarryTheirClassAndHaveNoHostsBeforeTheyStart) {
  DTB::KEntBackupJob backup(*context_, "KEntJob");
  DTB::KEntRestoreJob restore(*context_, "KEntJob");
  DTB::KObjId host;
  EXPECT_FALSE(backup.IsHostPresent(host));
  EXPECT_EQ(RaisedBy([&] { (void)backup.GetHostTask(host); }).code,
            DTB::KEntJob::STATUS_NOT_FOUND);
  // Stopping without tasks sends nothing and leaves nothing behind.
  restore.StopHostTasks();
  EXPECT_FALSE(restore.IsHostPresent(host));
}

TEST(KEntBackupJobMode, TheModeReplacesOnlyTheModeBits) {
  struct Case {
    uint32_t flags, mode, expected;
  };
  for (Case const& c : {Case{0x1403, 0x800, 0x803}, Case{0x0003, 0x1C00, 0x1C03},
                        Case{0xFFFFFFFF, 0, 0xFFFFE3FF}, Case{0x1C00, 0x400, 0x400}}) {
    EXPECT_EQ(DTB::KEntBackupJob::ApplyJobMode(c.flags, c.mode), c.expected)
        << std::hex << c.flags << " " << c.mode;
  }
}

}  // namespace
