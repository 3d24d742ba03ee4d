// The restore and verify between two nodes, end to end: after krlinjob backed up the agent's
// three directories of node B onto node A's file drive, it restores them below B's empty
// directory "restored"; the agent writes every file it is given into a folder of B's tree at
// the path it was sent to, which the test compares with the originals byte for byte. Then a
// full verify reads every file from B against the medium, and a media-only verify reads the
// medium without touching B. SIGTERM stops both nodes with nothing left unreleased.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ods_backup_fixture.h"

namespace {

namespace fs = std::filesystem;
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

// A restore whose every file the host fails to write ends with the failures counted, and the
// command says so and exits 1: a script must not take it for a restore that came back whole.
TEST_F(OdsRestoreE2ETest, ARestoreWhoseFilesFailEndsTheCommandWithOneAndTheirCount) {
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, Files() + "/" + Directory(1)}, &lines), 0) << Joined(lines);
  ASSERT_TRUE(Has(lines, "Completion code 0")) << Joined(lines);
  uint32_t files = 0;
  for (uint32_t file = 0; file < kFiles; ++file) files += backup_files::DirectoryOf(file) == 1;

  // The agent's restore folder is a file: no restored file can be made below it.
  std::ofstream(restored_) << "not a folder\n";
  const std::string target = Files() + "/" + backup_files::kRestoredName;
  EXPECT_EQ(Job({"restore", kJob, "--to", target}, &lines), 1) << Joined(lines);
  const std::string selected = std::to_string(files + 1);
  EXPECT_TRUE(Has(lines, "completed, " + std::to_string(files) + " failed")) << Joined(lines);
  EXPECT_TRUE(Has(lines, "krlinjob: " + std::string(kJob) + ": " + std::to_string(files) + " of " +
                             selected + " objects failed"))
      << Joined(lines);
  EXPECT_TRUE(fs::is_regular_file(restored_));
  StopBothCleanly();
}

}  // namespace
