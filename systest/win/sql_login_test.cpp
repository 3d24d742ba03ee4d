// A named SQL Server instance that takes SQL logins only, through both nodes with every trace
// class on: its login is set through the catalog's class client (a password holding ";" and
// "}", which a connection string must brace and double), the node's agent verifies it at once,
// and a database of the instance is backed up and restored through it; a backup tried before
// the login is set finds nothing, and the login then reaches the next listing. No trace line of
// either node, no job log, no client read of the instance's page and no configuration reply passed
// on to a client holds the password, in clear, scrambled as the catalog keeps it, braced as the
// connection string carries it, or as hex. A node at the instance's address that cannot prove
// the key its node was bound to is never handed the page.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sql_nodes.h"
#include "sup/scramble.h"

namespace {

namespace fs = std::filesystem;
using node_fixture::Line;
using sql_nodes::ContentOf;
using sql_nodes::Joined;

constexpr char kInstance[] = "VAULT";
constexpr char kDatabase[] = "Ledger";
constexpr char kUser[] = "ledger-keeper";
constexpr char kPassword[] = "Op;en}Sesame7";
constexpr char kRoot[] = "%Network%/win-node/SQL Server";
constexpr char kPageProperty[] = "8101501";
constexpr size_t kPageBytes = 1320;
constexpr size_t kUserAt = 16;
constexpr size_t kPasswordAt = 272;
constexpr size_t kPasswordBytes = 256;
constexpr char kUnproven[] = "Dtb: Host of machine win-node did not prove its node's key";

// The password as the catalog keeps it.
std::string Scrambled(const std::string& password) {
  char letters[kPasswordBytes] = {};
  EXPECT_EQ(SvcEncrypt2(letters, password.c_str(), sizeof letters), 0u);
  return std::string(letters, strnlen(letters, sizeof letters));
}

// The password as a connection string's braced value carries it.
std::string Braced(const std::string& password) {
  std::string text;
  for (const char c : password) text += c == '}' ? std::string("}}") : std::string(1, c);
  return text;
}

// Every form a leak of the password could take.
std::vector<std::string> Forms(const std::string& password) {
  const std::string scrambled = Scrambled(password);
  return {password, scrambled, Braced(password), win_nodes::Hex(password),
          win_nodes::Hex(scrambled)};
}

// The lines of every file beneath the folder.
std::vector<std::string> LinesBeneath(const fs::path& folder) {
  std::vector<std::string> lines;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// The lines holding the text.
std::vector<std::string> Holding(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

class SqlLoginTest : public sql_nodes::WindowsSqlTest {
 protected:
  std::string TraceClasses() const override { return "ALL"; }
  std::string WindowsTraces() const override { return "ALL"; }
  void LayMore() override { Tool({"secure", kInstance, kDatabase, kUser, kPassword}); }

  std::string InstancePath() const { return std::string(kRoot) + "/" + kInstance; }

  // The class client's steps as the administrator: its lines in step order.
  std::vector<Line> Classes(const std::vector<std::string>& steps) {
    return RunClient("krsysclasses", port_, AsAdministrator(steps));
  }

  // The instance's page as a client reads it from the catalog, which asks the node's agent.
  std::string ClientPage(const std::string& instanceId) {
    const std::vector<Line> read =
        Catalog(port_, {"detach", "getphex:" + instanceId + ":" + kPageProperty});
    EXPECT_EQ(read.size(), 3u) << Describe(read);
    if (read.size() != 3) return "";
    for (const Line& line : read) EXPECT_EQ(line.status, 0u) << Describe(read);
    std::string page;
    EXPECT_TRUE(win_nodes::FromHex(read[2].value, &page)) << read[2].value;
    return page;
  }

  // Every line the test can read of both nodes' traces.
  std::vector<std::string> Traced() const {
    std::vector<std::string> lines = LogLines();
    const std::vector<std::string> windows = LinesBeneath(WindowsTree() / "log");
    lines.insert(lines.end(), windows.begin(), windows.end());
    return lines;
  }

  // The Windows node's key, which it reads at each proof it is asked for.
  void SetKey(const std::string& key) const {
    std::ofstream(KeyFile(), std::ios::binary | std::ios::trunc) << key;
  }
  fs::path KeyFile() const { return WindowsTree() / "config" / "node.key"; }
  size_t WindowsLinesHolding(const std::string& text) const {
    return Holding(LinesBeneath(WindowsTree() / "log"), text).size();
  }
};

TEST_F(SqlLoginTest, TheLoginSetThroughTheCatalogServesABackupAndNeverShowsItsPassword) {
  const std::string database = InstancePath() + "/" + kDatabase;

  // Before its login is set the instance lists nothing: a backup of its database finds none.
  // The login set later must reach the next listing, not the one the catalog keeps from now.
  std::vector<std::string> jobLines;
  std::vector<std::string> lines;
  EXPECT_NE(Job({"backup", "LedgerEarly", database}, &lines), 0) << Joined(lines);
  EXPECT_FALSE(Holding(lines, "No object at " + database).empty()) << Joined(lines);
  jobLines.insert(jobLines.end(), lines.begin(), lines.end());

  std::vector<Line> set =
      Classes({"loadpath:" + InstancePath(), std::string("sqllogin:@2:") + kUser + ":" + kPassword,
               "sqluser:@2"});
  ASSERT_EQ(set.size(), 4u) << Describe(set);
  for (const Line& line : set) ASSERT_EQ(line.status, 0u) << Describe(set);
  EXPECT_EQ(set[3].value, kUser);
  const std::string instanceId = set[1].value;

  // A wrong password is refused as the node's agent tries it.
  const std::vector<Line> wrong =
      Classes({"loadpath:" + InstancePath(), std::string("sqllogin:@2:") + kUser + ":Op;en}"});
  ASSERT_EQ(wrong.size(), 3u) << Describe(wrong);
  EXPECT_NE(wrong[2].status, 0u) << Describe(wrong);
  set = Classes(
      {"loadpath:" + InstancePath(), std::string("sqllogin:@2:") + kUser + ":" + kPassword});
  ASSERT_EQ(set.size(), 3u) << Describe(set);
  ASSERT_EQ(set[2].status, 0u) << Describe(set);

  const fs::path data = Volume("c") / "SQL" / kInstance / (std::string(kDatabase) + ".mdf");
  const std::string before = ContentOf(data);
  ASSERT_FALSE(before.empty()) << data;
  ASSERT_EQ(Job({"backup", "LedgerFull", database}, &lines), 0) << Joined(lines);
  EXPECT_EQ(large_tree::Completion(lines), sql_nodes::kBackedUp) << Joined(lines);
  jobLines.insert(jobLines.end(), lines.begin(), lines.end());
  ASSERT_EQ(Job({"restore", "LedgerFull", "--option", "leaveNotRecovered=enabled"}, &lines), 0)
      << Joined(lines);
  EXPECT_EQ(large_tree::Completion(lines), sql_nodes::kRestored) << Joined(lines);
  jobLines.insert(jobLines.end(), lines.begin(), lines.end());
  ASSERT_EQ(Job({"show", "log", "LedgerFull"}, &lines), 0) << Joined(lines);
  jobLines.insert(jobLines.end(), lines.begin(), lines.end());

  // The page a client reads: the user, and no password bytes at all.
  const std::string page = ClientPage(instanceId);
  ASSERT_GE(page.size(), kPageBytes);
  EXPECT_EQ(page.substr(kUserAt, sizeof kUser), std::string(kUser, sizeof kUser));
  EXPECT_EQ(page.substr(kPasswordAt, kPasswordBytes), std::string(kPasswordBytes, '\0'));

  // The searches find what is written: the user's name in the agent's traces and in the
  // configuration reply the catalog passed on, the jobs' names in their logs.
  const std::vector<std::string> traced = Traced();
  EXPECT_FALSE(Holding(traced, kUser).empty());
  EXPECT_FALSE(Holding(jobLines, "LedgerFull").empty()) << Joined(jobLines);
  for (const std::string& form : Forms(kPassword)) {
    EXPECT_EQ(Holding(traced, form), std::vector<std::string>{}) << form;
    EXPECT_EQ(Holding(jobLines, form), std::vector<std::string>{}) << form;
    EXPECT_EQ(page.find(form), std::string::npos) << form;
  }

  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_NE(Tool({"facts", kInstance, kDatabase}).find("restoring"), std::string::npos)
      << "the restore reached the instance through its login";
  EXPECT_TRUE(ContentOf(data) == before) << "the database as its backup took it";
  const std::vector<std::string> stopped = LinesBeneath(WindowsTree() / "log");
  for (const std::string& form : Forms(kPassword))
    EXPECT_EQ(Holding(stopped, form), std::vector<std::string>{}) << form;
}

// The catalog hands an instance's page to its node only over a host connection on which the node
// proved the key it was bound to at its first registration. The node at the instance's address
// answering with another key (a node that lost its key, or a machine in its place) fails the
// page's set and read at the proof, and its agent is never handed the login; the node's own key
// back, the same set reaches the agent.
TEST_F(SqlLoginTest, ANodeThatCannotProveItsKeyIsNeverHandedThePage) {
  const std::vector<Line> loaded = Classes({"loadpath:" + InstancePath()});
  ASSERT_EQ(loaded.size(), 2u) << Describe(loaded);
  ASSERT_EQ(loaded[1].status, 0u) << Describe(loaded);
  const std::string instanceId = loaded[1].value;
  const std::string key = ContentOf(KeyFile());
  ASSERT_FALSE(key.empty()) << KeyFile();
  std::string otherKey = key;
  for (char& c : otherKey) c = static_cast<char>(~c);

  SetKey(otherKey);
  const size_t unproven = Matching(kUnproven).size();
  const std::vector<Line> set =
      Classes({std::string("sqllogin:") + instanceId + ":" + kUser + ":" + kPassword});
  ASSERT_EQ(set.size(), 2u) << Describe(set);
  EXPECT_NE(set[1].status, 0u) << Describe(set);
  const std::vector<Line> read =
      Catalog(port_, {"detach", "getphex:" + instanceId + ":" + kPageProperty});
  ASSERT_EQ(read.size(), 3u) << Describe(read);
  EXPECT_NE(read[2].status, 0u) << Describe(read);
  EXPECT_GE(Matching(kUnproven).size(), unproven + 2) << "each call refused at the proof";
  EXPECT_EQ(WindowsLinesHolding(kUser), 0u) << "the agent was never handed the login";
  for (const std::string& form : Forms(kPassword))
    EXPECT_EQ(Holding(Traced(), form), std::vector<std::string>{}) << form;

  // Its own key back, the node is served: the agent checks the login it is handed.
  SetKey(key);
  const std::vector<Line> served =
      Classes({std::string("sqllogin:") + instanceId + ":" + kUser + ":" + kPassword,
               std::string("sqluser:") + instanceId});
  ASSERT_EQ(served.size(), 3u) << Describe(served);
  for (const Line& line : served) EXPECT_EQ(line.status, 0u) << Describe(served);
  EXPECT_EQ(served[2].value, kUser);
  EXPECT_GT(WindowsLinesHolding(kUser), 0u) << "the agent tried the login it was handed";
}

}  // namespace
