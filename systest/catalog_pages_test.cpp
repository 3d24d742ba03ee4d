// Status pages and list columns over real processes: a client renders, through its own catalog
// client over TCP, the pages and columns of a finished job of jobs and its members, a medium
// with two sessions, a loader with its drives and their machine, and the texts equal the golden
// files beside this test. Dates and times of the runs depend on the day and the time zone the
// test runs in, so they are compared as a marker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_client.h"

namespace {

namespace fs = std::filesystem;

using catalog_client::AdminLogin;
using catalog_client::FirstAdminLogin;
using catalog_client::Line;

using CatalogPagesTest = catalog_client::CatalogClientTest;

constexpr char kStatusPage[] = "41010001";
// What the catalogs give for a message they do not hold.
constexpr char kMissingText[] = "*BADMID*";

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Line ends as on every platform; dates, clock times and the run's elapsed time as markers.
std::string Normalised(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  static const std::regex date(R"(\d{1,2}-[A-Z][a-z]{2}-\d{4}( \d{1,2}:\d{2}( [AP]M)?)?)");
  static const std::regex clock(R"(\b\d{1,2}:\d{2}:\d{2}\b)");
  static const std::regex elapsed(R"((Elapsed  ).*)");
  out = std::regex_replace(out, date, "<date>");
  out = std::regex_replace(out, clock, "<elapsed>");
  return std::regex_replace(out, elapsed, "$1<elapsed>");
}

TEST_F(CatalogPagesTest, PagesAndColumnsOfJobsMediaAndDevicesEqualTheirGoldenFiles) {
  ASSERT_EQ(Run({FirstAdminLogin()}).at(0).status, 0u);
  const std::vector<std::string> setup = {
      AdminLogin(),
      "detach",
      "add:network:402:Workgroup",  // 2
      "add:@2:403:Machine",
      "add:@3:405:Devices",
      "add:@4:250:Loader",  // 5
      "find:@5:Drives:0",
      "add:@6:251:Drive-1",
      "add:@6:251:Drive-2",
      "add:home:301:Vault",
      "add:@9:361:Medium-A",  // 10
      "add:@9:361:Medium-B",
      "put:@10:10111:medium:2880",
      "put:@11:10111:medium:2880",
      "add:@9:320:Backed-up",
      "open:@10:1700000000",  // 15
      "instances:@14:4:@10:@11",
      "close",
      "open:@10:1700086400",
      "instances:@14:2:@10:@11",
      "close",  // 20
      "add:@9:330:First member",
      "add:@9:330:Second <member>",
      "add:@9:330:Group",
      "members:@23:@21:@22",
      "control:@23:40000",  // 25
      "ended:@23",
      "ended:@21",
      "ended:@22",
  };
  const fs::path out = catalog_.tree().Path() / "pages";
  fs::create_directories(out);
  // Object (by its step), the name of its golden files.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"@23", "group"}, {"@21", "member"}, {"@22", "member-markup"}, {"@10", "medium"},
      {"@5", "loader"}, {"@7", "drive"},   {"@3", "machine"},
  };
  std::vector<std::string> steps = setup;
  for (const auto& [step, name] : objects) {
    steps.push_back("page:" + step + ":" + kStatusPage + ":" + (out / (name + ".page")).string());
    steps.push_back("columns:" + step + ":" + (out / (name + ".columns")).string());
  }
  const std::vector<Line> lines = Run(steps);
  ASSERT_EQ(lines.size(), steps.size()) << testing::PrintToString(catalog_.Matching("Dtb:"));
  for (size_t i = 0; i < setup.size(); ++i)
    ASSERT_EQ(lines[i].status, 0u) << steps[i] << testing::PrintToString(catalog_.Matching("Dtb:"));
  EXPECT_EQ(lines[26].value, "4/2/2/0/0/0/1") << "the group ran both members";

  const fs::path golden = fs::path(KR_SYSTEST_GOLDEN) / "pages";
  for (size_t i = setup.size(); i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i]);
    EXPECT_EQ(lines[i].status, 0u);
    const std::string file = steps[i].substr(steps[i].rfind(':') + 1);
    const std::string actual = Normalised(Read(file));
    EXPECT_FALSE(actual.empty());
    // A text missing from a catalog would otherwise be enshrined in the golden file.
    EXPECT_EQ(actual.find(kMissingText), std::string::npos) << actual;
    const fs::path expected = golden / fs::path(file).filename();
    if (!fs::exists(expected)) {
      ADD_FAILURE() << expected << " is missing; the rendering was:\n" << actual;
      continue;
    }
    EXPECT_EQ(actual, Read(expected)) << expected;
  }
}

}  // namespace
