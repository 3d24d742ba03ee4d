// A backup job made, given its selection, run and followed to its log in the console alone:
// krlincad in its tmux pane beside the node, each key sent once the screen shows what the key
// acts on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "console_fixture.h"

namespace {

using console_fixture::ConsoleTest;
namespace fs = std::filesystem;

constexpr char kObject[] = "Medium     Data Object ";
// The first ten objects of "Medium     Data Objects" in the tree's order (by name).
constexpr const char* kMarked[] = {"0", "1", "10", "100", "101", "102", "103", "104", "105", "106"};
constexpr size_t kMarkedCount = sizeof kMarked / sizeof kMarked[0];
// What the run's log shows, krlinjob prints and a saved copy holds.
constexpr const char* kLogTexts[] = {"/Home/admin/Console", "Virtual Media", "10 (10 MB, 100%)",
                                     "1 (0 bytes, 0%)"};

class ConsoleJobTest : public ConsoleTest {
 protected:
  // F10 once the screen shows the text typed, then until the form's text has gone.
  void AcceptOnceShown(const std::string& typed, const std::string& form) {
    ASSERT_NO_FATAL_FAILURE(On(typed, {"F10"}));
    ASSERT_TRUE(pane_->WaitFor(
        [&](const std::vector<std::string>& lines) {
          return pane::Joined(lines).find(form) == std::string::npos;
        },
        console_fixture::kScreenBound))
        << Screen();
  }
  // The file holds the run's log as an HTML page: its title and the texts of the log.
  static void ExpectLogPage(const fs::path& path) {
    const std::string file = pane::ReadFile(path);
    EXPECT_NE(file.find("<title>Log of Console</title>"), std::string::npos) << path << "\n"
                                                                             << file;
    for (const char* kept : kLogTexts)
      EXPECT_NE(file.find(kept), std::string::npos) << kept << " in " << path << "\n" << file;
  }
  // The bytes of a text as the catalog peer shows a property's bytes.
  static std::string Hex(const std::string& text) {
    std::string hex;
    for (const unsigned char c : text) {
      char pair[3] = "";
      std::snprintf(pair, sizeof pair, "%02x", c);
      hex += pair;
    }
    return hex;
  }
  // Tomorrow at 02:00 UTC, the zone the console runs in.
  static uint32_t TomorrowAtTwo() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return static_cast<uint32_t>((now / 86400 + 1) * 86400 + 2 * 3600);
  }
  static std::string Utc(uint32_t time, const char* format) {
    const time_t at = time;
    tm fields{};
    gmtime_r(&at, &fields);
    char text[32] = "";
    strftime(text, sizeof text, format, &fields);
    return text;
  }
  // The job's sheet from its commands, turned to the page that shows the text.
  void OpenSheetAt(const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(On("│ Console ", {"F2"}));
    ASSERT_NO_FATAL_FAILURE(TypedOn("│Properties ", "P"));
    ASSERT_TRUE(Keys({"Enter"}));
    ASSERT_TRUE(ShowsText("F5=Mark")) << Screen();
    for (int tab = 0; tab < 12 && !pane_->Shows(text, std::chrono::seconds(2)); ++tab)
      ASSERT_TRUE(Keys({"Right"}));
    ASSERT_TRUE(ShowsText(text)) << Screen();
  }
};

TEST_F(ConsoleJobTest, ABackupJobIsMadeGivenItsSelectionAndRunInTheConsole) {
  ASSERT_NO_FATAL_FAILURE(LogIn());

  // Insert on the administrator's folder: a backup job named "Console".
  ASSERT_TRUE(Keys({"F4"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("Name pattern:", "admin"));
  ASSERT_TRUE(Keys({"F10"}));
  ASSERT_NO_FATAL_FAILURE(On("│ User Home ", {"Insert"}));
  // The name first: a choice made in the class menu keeps the cursor on its field.
  ASSERT_NO_FATAL_FAILURE(On("│ Class:        ", {"Down"}));
  ASSERT_TRUE(Typed("Console"));
  ASSERT_NO_FATAL_FAILURE(On("│ Name:         Console ", {"Up"}));
  ASSERT_TRUE(Keys({"Enter"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("│ Classes ", "Backup"));
  ASSERT_NO_FATAL_FAILURE(On("│Backup Job", {"Enter"}));
  ASSERT_NO_FATAL_FAILURE(On("│ Class:        Backup Job ", {"F10"}));
  ASSERT_TRUE(ShowsText("├─Console")) << Screen();

  // F3: the selection page; F5 marks ten objects of "Medium     Data Objects".
  ASSERT_NO_FATAL_FAILURE(On("│ Console ", {"F3"}));
  ASSERT_NO_FATAL_FAILURE(On("F5=Mark", {"Down"}));
  ASSERT_NO_FATAL_FAILURE(On("│ Machine ", {"+"}));
  ASSERT_NO_FATAL_FAILURE(On("├─Test Data Sets", {"Down"}));
  ASSERT_NO_FATAL_FAILURE(On("│ ─────", {"Down"}));
  ASSERT_NO_FATAL_FAILURE(On("│ Test Data Sets ", {"+"}));
  ASSERT_NO_FATAL_FAILURE(On("├─Medium     Data Objects", {"Down"}));
  ASSERT_NO_FATAL_FAILURE(On("│ Large      Data Objects ", {"Down"}));
  ASSERT_NO_FATAL_FAILURE(On("│ Medium     Data Objects ", {"+"}));
  ASSERT_NO_FATAL_FAILURE(On(std::string("├─") + kObject + "0", {"Down"}));
  for (size_t i = 0; i < kMarkedCount; ++i) {
    ASSERT_NO_FATAL_FAILURE(On(std::string("│ ") + kObject + kMarked[i] + " ", {"F5"}));
    if (i + 1 < kMarkedCount) {
      ASSERT_TRUE(Keys({"Down"}));
    }
  }
  EXPECT_TRUE(Shows("job_selection.txt")) << Screen();
  ASSERT_TRUE(Keys({"F10"}));
  ASSERT_TRUE(ShowsText("F10=Choose")) << Screen();

  // The options page: the advanced log options save the run's log as HTML into a file of the
  // node's log folder (a plain name, taken beneath it), and the media are overwritten rather
  // than appended to.
  const fs::path logFile = tree_ / "log" / "Console.html";
  ASSERT_NO_FATAL_FAILURE(OpenSheetAt("Write mode:"));
  EXPECT_TRUE(Shows("job_options.txt")) << Screen();
  ASSERT_NO_FATAL_FAILURE(On("Log level:", {"Enter"}));
  ASSERT_NO_FATAL_FAILURE(On("Save the log as:", {"Down", "Enter"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("│XML", "HTML"));
  ASSERT_TRUE(Keys({"Enter"}));
  // The choice shows the file field and moves on to it.
  ASSERT_TRUE(pane_->WaitFor(
      [](const std::vector<std::string>& lines) {
        bool html = false, file = false;
        for (const std::string& line : lines) {
          const size_t format = line.find("Save the log as:");
          html = html ||
                 (format != std::string::npos && line.find("HTML", format) != std::string::npos);
          file = file || line.find("File:") != std::string::npos;
        }
        return html && file;
      },
      console_fixture::kScreenBound))
      << Screen();
  ASSERT_TRUE(Typed(logFile.filename().string()));
  ASSERT_NO_FATAL_FAILURE(AcceptOnceShown("Console.html", "Save the log as:"));
  // The form left with F10 puts the cursor on the field below the log level.
  ASSERT_TRUE(Keys({"Down", "Down", "Enter"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("│Overwrite the first medium", "Overwrite"));
  ASSERT_TRUE(Keys({"Enter"}));
  ASSERT_TRUE(pane_->WaitFor(
      [](const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
          const size_t prompt = line.find("Write mode:");
          if (prompt != std::string::npos && line.find("Overwrite ", prompt) != std::string::npos &&
              line.find("Overwrite the", prompt) == std::string::npos)
            return true;
        }
        return false;
      },
      console_fixture::kScreenBound))
      << Screen();
  ASSERT_TRUE(Keys({"F10"}));
  ASSERT_TRUE(ShowsText("F10=Choose")) << Screen();
  const std::vector<node_fixture::Line> options =
      Catalog(port_, {"detach", "find:home:Console:300", "getphex:@2:10208"});
  ASSERT_EQ(options.size(), 4u) << Describe(options);
  ASSERT_EQ(options[3].status, 0u) << Describe(options);
  ASSERT_GE(options[3].value.size(), 2u) << Describe(options);
  EXPECT_EQ(std::stoul(options[3].value.substr(0, 2), nullptr, 16) & 0x3, 1u) << Describe(options);
  // The log options record holds the HTML format (0x100 of the word) and the name.
  const std::vector<node_fixture::Line> log =
      Catalog(port_, {"detach", "find:home:Console:300", "getphex:@2:10203"});
  ASSERT_EQ(log.size(), 4u) << Describe(log);
  ASSERT_EQ(log[3].status, 0u) << Describe(log);
  ASSERT_GE(log[3].value.size(), 8u + 2 * 12) << Describe(log);
  EXPECT_EQ(std::stoul(log[3].value.substr(2, 2), nullptr, 16) & 0xF, 1u) << Describe(log);
  EXPECT_EQ(log[3].value.substr(8, 2 * 13), Hex("Console.html") + "00") << Describe(log);

  // F2, Run, Yes: the run ends with the ten objects backed up.
  ASSERT_NO_FATAL_FAILURE(On("│ Console ", {"F2"}));
  ASSERT_NO_FATAL_FAILURE(On("│Run ", {"Down", "Down", "Down", "Down", "Enter"}));
  ASSERT_TRUE(ShowsText("Console")) << Screen();
  ASSERT_TRUE(Keys({"Enter"}));
  std::vector<node_fixture::Line> lines;
  ASSERT_NO_FATAL_FAILURE(WaitForLogs("Console", 1, &lines));
  // Ended, the ten objects and their folder selected, the ten backed up, none failed, the folder
  // not attempted, and the run's completion code 0.
  EXPECT_EQ(lines[4].value, "4/11/10/0/1/0/1") << Describe(lines);

  // The node wrote the run's log as an HTML page into the file the options named.
  ExpectLogPage(logFile);

  // The logs page of the job's sheet lists the run; Enter shows its log.
  ASSERT_NO_FATAL_FAILURE(OpenSheetAt("Logs of this object:"));
  EXPECT_TRUE(Shows("job_logs.txt")) << Screen();
  ASSERT_NO_FATAL_FAILURE(On("Logs of this object:", {"Enter"}));
  ASSERT_NO_FATAL_FAILURE(On("│ Log of Console ", {"End"}));
  ASSERT_TRUE(ShowsText("│                 Completed   10 (10 MB, 100%)")) << Screen();
  // The whole log, as the catalog renders it: it holds no completion code line, which krlinjob
  // prints after a run it started, not with a log.
  EXPECT_TRUE(Shows("job_log.txt")) << Screen();
  // krlinjob prints the same log.
  std::vector<std::string> printed;
  ASSERT_EQ(Job({"show", "log", "Console"}, &printed), 0) << testing::PrintToString(printed);
  const std::string text = pane::Joined(printed);
  for (const char* shown : kLogTexts) {
    EXPECT_TRUE(ShowsText(shown)) << shown << "\n" << Screen();
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  }
  // S saves the shown log, as HTML unless another format is chosen, into the file typed.
  const fs::path saved = folder_.path() / "shown.html";
  ASSERT_NO_FATAL_FAILURE(On("│ Log of Console ", {"S"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("File:", saved.string()));
  ASSERT_NO_FATAL_FAILURE(AcceptOnceShown("shown.html", "Save the page"));
  ExpectLogPage(saved);
  ASSERT_TRUE(Keys({"Escape"}));
  ASSERT_NO_FATAL_FAILURE(On("Logs of this object:", {"Escape"}));
  ASSERT_TRUE(ShowsText("F10=Choose")) << Screen();

  // The schedule page: run once, tomorrow at 02:00 of the console's clock (UTC), saved with the
  // sheet. The start typed is what the record holds, whatever the hour the test runs at.
  const uint32_t start = TomorrowAtTwo();
  ASSERT_NO_FATAL_FAILURE(OpenSheetAt("Schedule type:"));
  ASSERT_NO_FATAL_FAILURE(On("Schedule type:", {"Enter"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("│Repeatedly", "Run once"));
  ASSERT_NO_FATAL_FAILURE(On("│Run once", {"Enter"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("Start date:", Utc(start, "%H:%M:%S")));
  ASSERT_TRUE(Keys({"Enter"}));
  ASSERT_TRUE(Typed(Utc(start, "%m/%d/%Y")));
  ASSERT_TRUE(Keys({"Enter"}));
  ASSERT_NO_FATAL_FAILURE(On(Utc(start, "%m/%d/%Y"), {"F10"}));
  ASSERT_TRUE(ShowsText("F10=Choose")) << Screen();
  const std::vector<node_fixture::Line> queue =
      Catalog(port_, {"detach", "find:home:Console:300", "starts:@2"});
  ASSERT_EQ(queue.size(), 4u) << Describe(queue);
  EXPECT_EQ(queue[3].status, 0u) << Describe(queue);
  EXPECT_EQ(queue[3].value, "2/" + std::to_string(start)) << Describe(queue);

  ASSERT_NO_FATAL_FAILURE(Leave());
  StopNodeLeavingNothing();
}

}  // namespace
