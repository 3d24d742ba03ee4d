// Object locks, deletes and finds over real processes: a lock held by one client's connection
// refuses another client's delete and unlock, and ends with the connection; the delete then
// takes the job with its hive files; a wildcard find reaches two levels down only when asked.
#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog_client.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::AdminLogin;
using catalog_client::FirstAdminLogin;
using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;

using CatalogLocksTest = catalog_client::CatalogClientTest;

// The object's hive files anywhere in the service's tree, flat ("h") and record ("r") ones.
std::vector<std::string> HiveFiles(const fs::path& tree, const std::string& id) {
  const std::string record = id.substr(id.rfind('-') + 1);
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 10 && (name[0] == 'h' || name[0] == 'r') &&
        strncasecmp(name.c_str() + 1, record.c_str(), 8) == 0 && name[9] == '_')
      found.push_back(name);
  }
  return found;
}

TEST_F(CatalogLocksTest, ALockEndsWithItsConnectionAndTheDeleteThenTakesTheJobAndItsHives) {
  const std::vector<Line> first = Run({FirstAdminLogin()});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].status, 0u);

  // The owner adds a backup job in a user's container, gives it two hives and locks it, then
  // holds its connection open.
  std::unique_ptr<InstallTree> tree = ClientTree();
  Process owner;
  ASSERT_NO_FATAL_FAILURE(
      Start(&owner, tree.get(),
            {AdminLogin(), "detach", "add:home:301:Operations", "add:@2:340:Nightly",
             "hive:@3:f00:100", "hive:@3:7:3000", "lock:@3", "hold"}));
  EXPECT_EQ(Next(&owner, "login").status, 0u);
  EXPECT_EQ(Next(&owner, "detach").status, 0u);
  ASSERT_EQ(Next(&owner, "add").status, 0u) << testing::PrintToString(catalog_.Matching("Dtb:"));
  const Line job = Next(&owner, "add");
  ASSERT_EQ(job.status, 0u) << testing::PrintToString(catalog_.Matching("Dtb:"));
  EXPECT_EQ(Next(&owner, "hive").status, 0u);
  EXPECT_EQ(Next(&owner, "hive").status, 0u);
  ASSERT_EQ(Next(&owner, "lock").status, 0u);
  EXPECT_EQ(HiveFiles(catalog_.tree().Path(), job.value).size(), 2u);

  // Another connection of the same administrator neither deletes nor unlocks it.
  const std::vector<Line> other = Run(
      {AdminLogin(), "detach", "delete:" + job.value, "unlock:" + job.value, "get:" + job.value});
  ASSERT_EQ(other.size(), 5u);
  EXPECT_EQ(other[2].status, 1034u);
  EXPECT_EQ(other[3].status, 1035u);
  EXPECT_EQ(other[4].status, 0u) << "the job is still there";

  owner.CloseInput();
  EXPECT_EQ(Next(&owner, "hold").status, 0u);
  EXPECT_EQ(owner.WaitForExit(), 0);

  const std::vector<Line> after =
      Run({AdminLogin(), "detach", "delete:" + job.value, "get:" + job.value});
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[2].status, 0u) << "the lock ended with its connection";
  EXPECT_NE(after[3].status, 0u);
  EXPECT_TRUE(HiveFiles(catalog_.tree().Path(), job.value).empty())
      << testing::PrintToString(HiveFiles(catalog_.tree().Path(), job.value));
}

// Folders of jobs nest below a user's container.
TEST_F(CatalogLocksTest, AWildcardFindReachesTwoLevelsDownOnlyWithItsOption) {
  const std::vector<Line> lines =
      Run({FirstAdminLogin(), "detach", "add:home:301:Outer", "add:@2:320:Inner",
           "add:@3:320:Deep-Target", "find:@2:Deep-T*:100", "find:@2:deep-t*:300",
           "find:@2:Inner:0", "find:@2:Missing*:300"});
  ASSERT_EQ(lines.size(), 9u);
  for (size_t i = 0; i < 5; ++i)
    ASSERT_EQ(lines[i].status, 0u) << i << testing::PrintToString(catalog_.Matching("Dtb:"));
  EXPECT_EQ(lines[5].status, 64u) << "a direct child only";
  EXPECT_EQ(lines[6].status, 0u);
  EXPECT_EQ(lines[6].value, lines[4].value);
  EXPECT_EQ(lines[7].status, 0u);
  EXPECT_EQ(lines[7].value, lines[3].value);
  EXPECT_EQ(lines[8].status, 64u);
}

}  // namespace
