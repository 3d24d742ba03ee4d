// The media-only verify between two nodes with the host gone: after krlinjob backed up the
// agent's directories of node B onto node A's file drives, B is stopped by SIGTERM and a quick
// verify reads the medium from A alone. It needs no host, so every object completes; B then
// starts again and both nodes stop with nothing left unreleased.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ods_backup_fixture.h"

namespace {

using ods_backup::kFiles;
using ods_backup::kJob;

class OdsVerifyE2ETest : public ods_backup::OdsBackupE2ETest {};

TEST_F(OdsVerifyE2ETest, AQuickVerifyWithTheHostStoppedCompletesEveryObject) {
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(BackUpDirectories(&lines));
  // The directories and their files; the machine above them holds no data of its own.
  const size_t objects = kFiles + backup_files::kDirectories;

  host_->Stop(&hostProcess_);
  hostRunning_ = false;
  ASSERT_EQ(Job({"verify", kJob, "--quick"}, &lines), 0) << Joined(lines);
  EXPECT_TRUE(Has(lines, "Quick verify of " + std::string(kJob))) << Joined(lines);
  EXPECT_TRUE(Has(lines, AllCompleted(objects))) << Joined(lines);

  ASSERT_NO_FATAL_FAILURE(host_->Start(&hostProcess_));
  hostRunning_ = true;
  StopBothCleanly();
}

}  // namespace
