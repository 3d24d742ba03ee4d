// The catalog in a user's first whole run: krlinjob backs up the catalog object beside the
// medium test set, and its restore leaves the catalog as it was when the backup began beside
// the live one as "rst " files. A copy of the tree started on that set opens the restored
// catalog; the first tree, its set removed, keeps its live one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dtb/catalogbackup.h"
#include "node_fixture.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

using node_fixture::Line;
using node_fixture::NodeTest;
using program_tree::Launch;
using program_tree::Process;

constexpr char kDrive[] = "lib1 - Device 1";
constexpr char kSets[] = "%databaseMachine%/Test Data Sets/";
constexpr char kCatalogObject[] = "%databaseMachine%/Catalog database";
constexpr char kMediumSet[] = "Medium     Data Objects";
constexpr char kSmallSet[] = "Small      Data Objects";
constexpr char kRestored[] = "rst ";
constexpr char kBefore[] = "Added before the backup";
constexpr char kAfter[] = "Added after the backup";
// A folder of the user's home container, as a user makes one for jobs.
constexpr char kFolderClass[] = "301";
constexpr int kObjects = 100;

std::string Text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The catalog files of a database directory: neither logs nor a restored set.
std::set<std::string> CatalogFiles(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.rfind("rst", 0) == 0) continue;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0) continue;
    // The running service's lock is its own, not a file of the catalog.
    if (name == DtbDirectoryLockName) continue;
    names.insert(name);
  }
  return names;
}

std::set<std::string> RestoredFiles(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.rfind(kRestored, 0) == 0)
      names.insert(name.substr(sizeof kRestored - 1));
  }
  return names;
}

class CatalogNodeTest : public NodeTest {
 protected:
  // The status of a find of the named child of the administrator's home container.
  uint32_t FindInHome(uint32_t port, const std::string& name) {
    const std::vector<Line> lines = Catalog(port, {"detach", "find:home:" + name + ":0"});
    const Line* found = Find(lines, "find");
    EXPECT_NE(found, nullptr) << Describe(lines);
    return found != nullptr ? found->status : 0xFFFFFFFF;
  }

  // Validates the stopped catalog of the tree with the tree's own catalog module.
  static uint32_t Validate(const fs::path& tree) {
    const fs::path program = tree / "lin" / "x86_64" / "krsysdowngrade";
    if (!fs::exists(program))
      fs::copy_file(catalog_fixture::ProgramDirectory() / "krsysdowngrade", program);
    Process validate;
    if (!validate.Start(Launch{program, {}, tree / "root"}, {"validate"})) return 0xFFFFFFFF;
    validate.CloseInput();
    Line line;
    for (const std::string& text : validate.ReadToEnd()) line = node_fixture::Parse(text);
    validate.WaitForExit();
    return line.step == "validate" ? line.status : 0xFFFFFFFF;
  }

  // A copy of the stopped tree, on a port of its own.
  static void CopyTree(const fs::path& from, const fs::path& to, uint32_t port) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path profile = to / "config" / "krconfig.ini";
    std::istringstream in(node_fixture::ReadFile(profile));
    std::string text;
    for (std::string line; std::getline(in, line);)
      text += (line.rfind("port=", 0) == 0 ? "port=" + std::to_string(port) : line) + "\n";
    std::ofstream(profile) << text;
  }
};

TEST_F(CatalogNodeTest, TheRestoredCatalogOpensInACopyOfTheTreeAsItWasAtTheBackup) {
  ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive));
  const std::vector<Line> before =
      Catalog(port_, {"entadd:home:" + std::string(kFolderClass) + ":" + kBefore});
  ASSERT_EQ(before.size(), 2u) << Describe(before);
  ASSERT_EQ(before[1].status, 0u) << Describe(before);

  // The catalog's files as the backup begins; the job the backup makes adds its own.
  const fs::path database = tree_ / "database";
  const std::set<std::string> atBackup = CatalogFiles(database);
  ASSERT_TRUE(atBackup.count("krcontrol.dat.rec") != 0) << testing::PrintToString(atBackup);
  std::vector<std::string> backup{"backup", "Daily"};
  for (int object = 0; object < kObjects; ++object)
    backup.push_back(std::string(kSets) + kMediumSet + "/Medium     Data Object " +
                     std::to_string(object));
  backup.push_back(kCatalogObject);
  std::vector<std::string> lines;
  ASSERT_EQ(Job(backup, &lines), 0) << Text(lines);
  // The machine both stand below is selected too and has no data of its own.
  const std::string completed = std::to_string(kObjects + 1);
  EXPECT_TRUE(Has(lines, "Completion code 0: " + std::to_string(kObjects + 2) + " selected, " +
                             completed + " completed, 0 failed"))
      << Text(lines);

  const std::vector<Line> after =
      Catalog(port_, {"entadd:home:" + std::string(kFolderClass) + ":" + kAfter});
  ASSERT_EQ(after.size(), 2u) << Describe(after);
  ASSERT_EQ(after[1].status, 0u) << Describe(after);

  ASSERT_EQ(Job({"restore", "Daily", "--to", std::string(kSets) + kSmallSet}, &lines), 0)
      << Text(lines);
  EXPECT_TRUE(Has(lines, "Restored in place: Catalog database")) << Text(lines);
  // The command passes on the alert that asks for the node's restart.
  EXPECT_TRUE(Has(lines, "Alert: Restart the node: The catalog was restored beside the live one"))
      << Text(lines);
  EXPECT_TRUE(Has(lines, "Completion code 0: " + completed + " selected, " + completed +
                             " completed, 0 failed"))
      << Text(lines);
  // The set stands beside the live files, complete: each file the catalog had at the backup.
  const std::set<std::string> restored = RestoredFiles(database);
  EXPECT_TRUE(std::includes(restored.begin(), restored.end(), atBackup.begin(), atBackup.end()))
      << testing::PrintToString(restored) << " " << testing::PrintToString(atBackup);

  // A media-only verify reads every instance of the backup back.
  const std::string all = std::to_string(kObjects + 1);
  ASSERT_EQ(Job({"verify", "Daily", "--quick"}, &lines), 0) << Text(lines);
  EXPECT_TRUE(
      Has(lines, "Completion code 0: " + all + " selected, " + all + " completed, 0 failed"))
      << Text(lines);

  StopNode();
  const fs::path copy = folder_.path() / "copy";
  const uint32_t copyPort = kernel_tree::FreePort();
  ASSERT_NE(copyPort, 0u);
  ASSERT_NO_FATAL_FAILURE(CopyTree(tree_, copy, copyPort));
  {
    Process node;
    ASSERT_TRUE(node.Start(Launch{copy / "lin" / "x86_64" / "krlinsdr", {}, copy / "root"}, {}));
    ASSERT_EQ(node.WaitForLine("krlinsdr:"), "krlinsdr: running")
        << testing::PrintToString(node.Seen());
    EXPECT_EQ(FindInHome(copyPort, kBefore), 0u);
    EXPECT_EQ(FindInHome(copyPort, kAfter), uint32_t{SVC_NOT_FOUND})
        << "the restored catalog is the one at the backup";
    node.Terminate();
    node.ReadToEnd();
    EXPECT_EQ(node.WaitForExit(), 0) << testing::PrintToString(node.Seen());
  }
  EXPECT_EQ(RestoredFiles(copy / "database"), std::set<std::string>{}) << "the set is swapped in";
  EXPECT_EQ(Validate(copy), 0u);

  // Its "rst " files removed before the next start, the first tree keeps its live catalog.
  for (const std::string& name : RestoredFiles(database))
    ASSERT_TRUE(fs::remove(database / (kRestored + name)));
  ASSERT_NO_FATAL_FAILURE(StartNode());
  EXPECT_EQ(FindInHome(port_, kBefore), 0u);
  EXPECT_EQ(FindInHome(port_, kAfter), 0u);
}

}  // namespace
