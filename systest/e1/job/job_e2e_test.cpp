// krlinjob as a user runs it, over TCP against the catalog service from a temporary install
// tree: the fresh catalog's administrator sets a first password from the password file, a
// wrong password is told as 1021, an unknown path as 64, and a backup job of a catalog folder
// is made, replaced by a second backup of the same name and run to its end on a node without
// devices, which its job log, its exit and its history tell.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog_client.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;

constexpr char kPassword[] = "J0b-first";
constexpr char kFolder[] = "E1 Folder";

class JobE2ETest : public catalog_client::CatalogClientTest {
 protected:
  void SetUp() override {
    CatalogClientTest::SetUp();
    if (HasFatalFailure()) return;
    tree_ = std::make_unique<InstallTree>(catalog_.port(), std::vector<std::string>{"krlinjob"});
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdtb.msg",
                  tree_->Bin() / "resource" / "krxxxdtb.msg");
    std::ofstream(tree_->Profile())
        << "[configuration]\nport=" << catalog_.port()
        << "\nbindTo=localhost\ndatabaseServerAddress=127.0.0.1:" << catalog_.port()
        << "\n[debug]\ndebugOutput=\n";
    right_ = PasswordFile(kPassword);
    wrong_ = PasswordFile("not-the-password");
  }

  fs::path PasswordFile(const std::string& password) {
    const fs::path path = tree_->Path() / ("pw" + std::to_string(++files_));
    std::ofstream(path) << password << "\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  // krlinjob as the administrator to its end: its exit status and its lines.
  int Job(const fs::path& password, const std::vector<std::string>& command,
          std::vector<std::string>* lines) {
    std::vector<std::string> arguments{"--user", "admin", "--password-file", password.string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    Process job;
    EXPECT_TRUE(job.Start(tree_->Bin() / "krlinjob", arguments));
    job.CloseInput();
    *lines = job.ReadToEnd();
    return job.WaitForExit();
  }

  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<InstallTree> tree_;
  fs::path right_;
  fs::path wrong_;
  int files_ = 0;
};

TEST_F(JobE2ETest, TheFirstLoginSetsThePasswordAndAWrongOneIsRefused) {
  std::vector<std::string> lines;
  ASSERT_EQ(Job(right_, {"login"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "Its new password is set")) << testing::PrintToString(lines);

  EXPECT_EQ(Job(wrong_, {"login"}, &lines), 1);
  EXPECT_TRUE(Has(lines, "krlinjob: login: ")) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "(status 1021)")) << testing::PrintToString(lines);

  ASSERT_EQ(Job(right_, {"login"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_FALSE(Has(lines, "Its new password is set"));
  for (const std::string& line : catalog_.LogLines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << "traced: " << line;
  }
}

TEST_F(JobE2ETest, ABackupRunsToItsEndAndASecondOfTheNameReplacesTheJob) {
  const std::vector<Line> admin =
      Run({catalog_client::FirstAdminLogin(), "detach", std::string("add:root:230:") + kFolder});
  ASSERT_EQ(admin.size(), 3u);
  for (const Line& line : admin) ASSERT_EQ(line.status, 0u) << line.step;
  const fs::path password = PasswordFile(catalog_client::kAdminPassword);

  std::vector<std::string> lines;
  EXPECT_EQ(Job(password, {"show", "history"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "No jobs")) << testing::PrintToString(lines);
  EXPECT_EQ(Job(password, {"backup", "Daily", "/No Such/Path"}, &lines), 1);
  EXPECT_TRUE(Has(lines, "(status 64)")) << testing::PrintToString(lines);

  // The first component of a display path may name a fixed object: here the root.
  for (int run = 1; run <= 2; ++run) {
    lines.clear();
    const int exitCode =
        Job(password, {"backup", "Daily", std::string("%Root%/") + kFolder}, &lines);
    // Without a device the job ends with 1040: not completed, so exit 1 with the code in words.
    EXPECT_EQ(exitCode, 1) << testing::PrintToString(lines);
    EXPECT_TRUE(Has(lines, "Backup job Daily selects 1 objects")) << testing::PrintToString(lines);
    EXPECT_TRUE(Has(lines, "Completion code 1040")) << testing::PrintToString(lines);
    EXPECT_TRUE(Has(lines, "ended with completion code 1040")) << testing::PrintToString(lines);
  }
  ASSERT_EQ(Job(password, {"show", "history", "Daily"}, &lines), 0)
      << testing::PrintToString(lines);
  int runs = 0;
  for (const std::string& line : lines)
    runs += line.find("completion code 1040") != std::string::npos;
  EXPECT_EQ(runs, 1) << "the second backup replaced the job: " << testing::PrintToString(lines);
  ASSERT_EQ(Job(password, {"show", "log"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "== Daily")) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, kFolder)) << testing::PrintToString(lines);
}

}  // namespace
