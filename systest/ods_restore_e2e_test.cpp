// The restore and verify between two nodes, end to end: after krlinjob backed up the agent's
// three directories of node B onto node A's file drive, it restores them below B's empty
// directory "restored"; the agent writes every file it is given into a folder of B's tree at
// the path it was sent to, which the test compares with the originals byte for byte. Then a
// full verify reads every file from B against the medium, and a media-only verify reads the
// medium without touching B. SIGTERM stops both nodes with nothing left unreleased.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  std::vector<std::string> backup{"backup", kJob};
  for (uint32_t directory = 0; directory < backup_files::kDirectories; ++directory)
    backup.push_back(Files() + "/" + Directory(directory));
  ASSERT_EQ(Job(backup, &lines), 0) << Joined(lines);
  ASSERT_TRUE(Has(lines, "Completion code 0")) << Joined(lines);
  ASSERT_EQ(host_->Matching(kGave).size(), kFiles);
  // The directories and their files; the machine above them holds no data of its own.
  const size_t objects = kFiles + backup_files::kDirectories;

  // The restore target is empty, and so is the agent's folder before the restore.
  ASSERT_FALSE(fs::exists(restored_));
  const std::string target = Files() + "/" + backup_files::kRestoredName;
  ASSERT_EQ(Job({"restore", kJob, "--to", target}, &lines), 0) << Joined(lines);
  for (uint32_t directory = 0; directory < backup_files::kDirectories; ++directory)
    EXPECT_TRUE(Has(lines, "Restored below " + target + ": " + Directory(directory)))
        << Joined(lines);
  EXPECT_TRUE(Has(lines, AllCompleted(objects))) << Joined(lines);
  // Every file arrived whole and in order at the agent, below the target and nowhere else.
  const std::vector<std::string> took = host_->Matching(kTook);
  EXPECT_EQ(took.size(), kFiles);
  for (const std::string& line : took)
    EXPECT_NE(line.find(", identical"), std::string::npos) << line;
  size_t restored = 0;
  for (const auto& entry : fs::recursive_directory_iterator(restored_))
    restored += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(restored, kFiles);
  for (uint32_t file = 0; file < kFiles; ++file)
    EXPECT_EQ(Difference(file), "") << RestoredFile(file);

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
