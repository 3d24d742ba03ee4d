// The catalog's three reports printed by krlinjob, typed into a real terminal, after a backup
// on the node's virtual library: each prints its pages through the report's script with its
// progress on the terminal, and what the pages hold is what the job, its medium and the
// catalog hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "node_fixture.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;
using node_fixture::Line;
using node_fixture::NodeTest;
using node_fixture::Split;

constexpr char kDrive[] = "lib1 - Device 1";
constexpr char kSets[] = "%databaseMachine%/Test Data Sets/";
constexpr char kMediumSet[] = "Medium     Data Objects";
constexpr int kObjects = 100;

std::string Text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The lines of the text that hold the label, trimmed.
std::vector<std::string> LinesWith(const std::string& text, const std::string& label) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.find(label) == std::string::npos) continue;
    const size_t first = line.find_first_not_of(" \f\r");
    const size_t last = line.find_last_not_of(" \r");
    found.push_back(first == std::string::npos ? "" : line.substr(first, last - first + 1));
  }
  return found;
}

class ReportNodeTest : public NodeTest {
 protected:
  // Types the report's command line into the terminal: the lines it showed, its exit status
  // (-1 when it did not end in time) and the pages it wrote to a file of the test's own.
  int Report(const std::vector<std::string>& words, std::vector<std::string>* shown,
             std::string* pages) {
    const fs::path password = folder_.path() / "report.password";
    if (!fs::exists(password)) {
      std::ofstream(password) << password_ << "\n";
      fs::permissions(password, fs::perms::owner_read | fs::perms::owner_write);
    }
    const fs::path out = folder_.path() / ("report" + std::to_string(++reports_) + ".txt");
    std::string line = "./krlinjob --user admin --password-file '" + password.string() + "' report";
    for (const std::string& word : words) line += " '" + word + "'";
    line += " --to '" + out.string() + "'; echo \"exit $?\"";
    if (terminal_ == nullptr) {
      terminal_ = std::make_unique<terminal::Terminal>(folder_.path() / "tmux",
                                                       tree_ / "lin" / "x86_64", tree_ / "root");
    }
    if (!terminal_->Started() || !terminal_->Type(line, shown)) return -1;
    *pages = fs::exists(out) ? node_fixture::ReadFile(out) : "";
    for (const std::string& each : *shown) {
      if (each.rfind("exit ", 0) == 0) return std::stoi(each.substr(5));
    }
    return -1;
  }

  // The summary's counts by class are those of a client's own walk of the catalog below its
  // root, class by class in the same order, and add up to its whole: `counted` gets them.
  void ExpectTheWalksCounts(const std::string& summary, std::map<std::string, long>* counted) {
    const size_t classes = summary.find("Objects by class");
    const size_t containers = summary.find("Largest containers");
    ASSERT_NE(classes, std::string::npos) << summary;
    ASSERT_NE(containers, std::string::npos) << summary;
    std::vector<std::string> printed;
    long sum = 0;
    long all = -1;
    for (const std::string& line : LinesWith(summary.substr(classes, containers - classes), "  ")) {
      const size_t last = line.rfind(' ');
      const std::string number = line.substr(last + 1);
      ASSERT_FALSE(number.empty()) << line;
      ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << line;
      const std::string label = line.substr(0, line.find_last_not_of(' ', last) + 1);
      if (label == "All objects") {
        all = std::stol(number);
        continue;
      }
      printed.push_back(label + "=" + number);
      sum += std::stol(number);
      (*counted)[label] += std::stol(number);
    }
    EXPECT_EQ(sum, all) << summary;
    const std::vector<Line> walk = Catalog(port_, {"detach", "classes:root"});
    ASSERT_EQ(walk.size(), 3u) << Describe(walk);
    ASSERT_EQ(walk[2].status, 0u) << Describe(walk);
    EXPECT_EQ(printed, Split(walk[2].value, '|')) << summary;
  }

  std::unique_ptr<terminal::Terminal> terminal_;
  int reports_ = 0;
};

TEST_F(ReportNodeTest, TheThreeReportsPrintWhatTheCatalogHolds) {
  ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive));
  std::vector<std::string> backup{"backup", "Daily"};
  for (int object = 0; object < kObjects; ++object)
    backup.push_back(std::string(kSets) + kMediumSet + "/Medium     Data Object " +
                     std::to_string(object));
  std::vector<std::string> lines;
  ASSERT_EQ(Job(backup, &lines), 0) << Text(lines);

  std::string pages;
  ASSERT_EQ(Report({"Job History"}, &lines, &pages), 0) << Text(lines);
  // The start, the job read and the end of the print, as they came.
  EXPECT_TRUE(Has(lines, "Preparing the report")) << Text(lines);
  EXPECT_TRUE(Has(lines, "Reading Daily")) << Text(lines);
  EXPECT_TRUE(Has(lines, "The report is printed")) << Text(lines);
  EXPECT_NE(pages.find("Job History"), std::string::npos) << pages;
  EXPECT_NE(pages.find("Page 1"), std::string::npos) << pages;
  EXPECT_FALSE(LinesWith(pages, "Daily").empty()) << pages;
  const std::vector<std::string> completed = LinesWith(pages, "Completed  ");
  ASSERT_FALSE(completed.empty()) << pages;
  EXPECT_EQ(completed[0], "Completed  " + std::to_string(kObjects)) << pages;
  // The machine the objects stand below is selected too and has no data of its own.
  const std::vector<std::string> notAttempted = LinesWith(pages, "Not attempted  ");
  ASSERT_FALSE(notAttempted.empty()) << pages;
  EXPECT_EQ(notAttempted[0], "Not attempted  1") << pages;
  const std::vector<std::string> result = LinesWith(pages, "Result  ");
  ASSERT_FALSE(result.empty()) << pages;
  EXPECT_EQ(result[0], "Result  Success") << pages;
  EXPECT_TRUE(LinesWith(pages, "Run 1:").empty()) << "a summary lists no runs: " << pages;

  std::string detailed;
  ASSERT_EQ(Report({"Job History", "--details"}, &lines, &detailed), 0) << Text(lines);
  EXPECT_EQ(LinesWith(detailed, "Run 1:").size(), 1u) << detailed;
  EXPECT_TRUE(LinesWith(detailed, "Run 2:").empty()) << detailed;

  std::string media;
  ASSERT_EQ(Report({"Media Usage"}, &lines, &media), 0) << Text(lines);
  const std::vector<std::string> sessions = LinesWith(media, "Sessions  ");
  ASSERT_EQ(sessions.size(), 1u) << "one cartridge: " << media;
  EXPECT_EQ(sessions[0], "Sessions  1") << media;
  // The size written to the cartridge, as its status page shows it.
  const std::vector<std::string> size = LinesWith(media, "Current size  ");
  ASSERT_EQ(size.size(), 1u) << media;
  const std::string written = size[0].substr(std::string("Current size  ").size());
  std::vector<std::string> shown;
  ASSERT_EQ(Job({"show", "media", "Daily"}, &shown), 0) << Text(shown);
  EXPECT_TRUE(Has(shown, "Bytes since format  " + written)) << written << "\n" << Text(shown);

  // While the catalog keeps no domain security its clients never see users, so neither does
  // the summary.
  std::string summary;
  ASSERT_EQ(Report({"Catalog Summary"}, &lines, &summary), 0) << Text(lines);
  EXPECT_NE(summary.find("Catalog Summary"), std::string::npos) << summary;
  std::map<std::string, long> counted;
  ASSERT_NO_FATAL_FAILURE(ExpectTheWalksCounts(summary, &counted));
  // The catalog's three reports, its restore and verify templates, and the cartridge.
  const struct {
    const char* label;
    long count;
  } kFixed[] = {{"Report", 3}, {"Restore Job", 1}, {"Verify Job", 1}, {"Medium", 1}};
  for (const auto& fixed : kFixed)
    EXPECT_EQ(counted[fixed.label], fixed.count) << fixed.label << "\n" << summary;
  for (const char* hidden : {"Security", "User", "Group"})
    EXPECT_EQ(counted.count(hidden), 0u) << hidden << "\n" << summary;

  // The administrator switches domain security on: the security container, its group and its
  // user, the administrator, are counted too.
  const std::vector<Line> on = Catalog(port_, {"detach", "puthex:root:1022C:01000000"});
  ASSERT_EQ(on.size(), 3u) << Describe(on);
  ASSERT_EQ(on[2].status, 0u) << Describe(on);
  ASSERT_EQ(Report({"Catalog Summary"}, &lines, &summary), 0) << Text(lines);
  std::map<std::string, long> secured;
  ASSERT_NO_FATAL_FAILURE(ExpectTheWalksCounts(summary, &secured));
  for (const char* label : {"Security", "User", "Group"})
    EXPECT_EQ(secured[label], 1) << label << "\n" << summary;
  for (const auto& fixed : kFixed)
    EXPECT_EQ(secured[fixed.label], fixed.count) << fixed.label << "\n" << summary;
  const std::vector<Line> admin = Catalog(port_, {"detach", "find:security:admin:0"});
  ASSERT_EQ(admin.size(), 3u) << Describe(admin);
  EXPECT_EQ(admin[2].status, 0u) << "the one user is the administrator: " << Describe(admin);
}

TEST_F(ReportNodeTest, AnUnknownReportIsTold) {
  std::vector<std::string> lines;
  std::string pages;
  EXPECT_EQ(Report({"No Such Report"}, &lines, &pages), 1) << Text(lines);
  EXPECT_TRUE(Has(lines, "No report named No Such Report")) << Text(lines);
  EXPECT_EQ(pages, "");
}

}  // namespace
