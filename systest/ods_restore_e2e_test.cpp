// The restore and verify between two nodes, end to end: after krlinjob backed up the agent's
// three directories of node B onto node A's file drive, it restores them below B's empty
// directory "restored"; the agent writes every file it is given into a folder of B's tree at
// the path it was sent to, which the test compares with the originals byte for byte. Then a
// full verify reads every file from B against the medium, and a media-only verify reads the
// medium without touching B. SIGTERM stops both nodes with nothing left unreleased.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ods_backup_fixture.h"

namespace {

using ods_backup::kFiles;
using ods_backup::kJob;

constexpr char kGave[] = "Backup test agent: gave ";
constexpr char kTook[] = "Backup test agent: took ";

class OdsRestoreE2ETest : public ods_backup::OdsBackupE2ETest {};

TEST_F(OdsRestoreE2ETest, BackedUpFilesComeBackWholeIntoAnEmptyDirectoryAndVerify) {
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(BackUpDirectories(&lines));
  ASSERT_EQ(host_->Matching(kGave).size(), kFiles);
  // The directories and their files; the machine above them holds no data of its own.
  const size_t objects = kFiles + backup_files::kDirectories;

  // The restore target is empty, and so is the agent's folder before the restore.
  ASSERT_NO_FATAL_FAILURE(RestoreIntoEmptyDirectory(&lines));
  // Every file arrived whole and in order at the agent.
  const std::vector<std::string> took = host_->Matching(kTook);
  EXPECT_EQ(took.size(), kFiles);
  for (const std::string& line : took)
    EXPECT_NE(line.find(", identical"), std::string::npos) << line;

  // The full verify reads every file from the host against the medium.
  ASSERT_EQ(Job({"verify", kJob}, &lines), 0) << Joined(lines);
  EXPECT_TRUE(Has(lines, "Full verify of " + std::string(kJob))) << Joined(lines);
  EXPECT_TRUE(Has(lines, AllCompleted(objects))) << Joined(lines);
  EXPECT_EQ(host_->Matching(kGave).size(), 2 * kFiles);

  // The media-only verify reads the medium alone: the host gives nothing.
  ASSERT_EQ(Job({"verify", kJob, "--quick"}, &lines), 0) << Joined(lines);
  EXPECT_TRUE(Has(lines, "Quick verify of " + std::string(kJob))) << Joined(lines);
  EXPECT_TRUE(Has(lines, AllCompleted(objects))) << Joined(lines);
  EXPECT_EQ(host_->Matching(kGave).size(), 2 * kFiles);
  EXPECT_EQ(host_->Matching(kTook).size(), kFiles);

  StopBothCleanly();
}

}  // namespace
