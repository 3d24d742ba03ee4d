// The console administrator in a tmux pane of 80 x 24 on a private server, HOME in the test's
// folder, beside the running node: the fixture that starts it, logs in and leaves, and the
// masking that makes its screens comparable with their golden texts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "node_fixture.h"
#include "pane.h"

namespace console_fixture {

namespace fs = std::filesystem;
using pane::Joined;

// A node and a job run under the sanitisers on a loaded machine take longer than one screen.
inline constexpr auto kScreenBound = std::chrono::seconds(90);
// The administrator's password holds characters the window library takes for keys elsewhere.
inline constexpr char kPassword[] = "Adm?n=Pa[ss1";
inline constexpr char kObjects[] = "%databaseMachine%/Test Data Sets/Medium     Data Objects/";

// The machine the catalog's root is named after.
inline std::string Machine() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

inline bool NamePart(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

// The first run of blanks from `from` that can give `least` blanks: one right at `from` may
// give all of them, a later one keeps a blank before the text after it; npos when none can.
inline size_t Blanks(const std::string& line, size_t from, size_t least) {
  for (size_t at = from; at < line.size(); ++at) {
    if (line[at] != ' ') continue;
    size_t end = at;
    while (end < line.size() && line[end] == ' ') ++end;
    if (end - at >= least + (at == from ? 0 : 1)) return at;
    at = end;
  }
  return std::string::npos;
}

// The machine's name stands as "MACHINE", the first blanks after it that can take up the
// difference doing so (a path's name is followed by more of the path), so the columns after them
// stay where the golden texts have them whatever the machine's name.
inline std::string WithoutMachine(std::string line, const std::string& machine) {
  static constexpr char kToken[] = "MACHINE";
  const size_t token = sizeof kToken - 1;
  if (machine.empty()) return line;
  for (size_t at = line.find(machine); at != std::string::npos; at = line.find(machine, at)) {
    const size_t end = at + machine.size();
    if ((at > 0 && NamePart(line[at - 1])) || (end < line.size() && NamePart(line[end]))) {
      at = end;
      continue;
    }
    line.replace(at, machine.size(), kToken);
    const size_t after = at + token;
    if (token > machine.size()) {
      const size_t need = token - machine.size();
      const size_t blanks = Blanks(line, after, need);
      if (blanks != std::string::npos) line.erase(blanks, need);
    } else {
      const size_t blanks = Blanks(line, after, 1);
      line.insert(blanks != std::string::npos ? blanks : line.size(), machine.size() - token, ' ');
    }
    at = after;
  }
  return line;
}

// Times and the build's version stand where they are as "#" of their width, and the machine's
// name as above: the golden texts keep the layout and nothing that changes from run to run or
// from machine to machine.
inline std::string Masked(std::string line) {
  static const char* const kPatterns[] = {
      R"(\d{2}-[A-Z][a-z]{2}-\d{4} \d{2}:\d{2}( [AP]M)?)",
      R"(\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2})",
      R"(\d+\.\d+\.\d+\.\d+)",
  };
  for (const char* pattern : kPatterns) {
    const std::regex expression(pattern);
    for (std::sregex_iterator at(line.begin(), line.end(), expression), end; at != end; ++at)
      line.replace(static_cast<size_t>(at->position()), static_cast<size_t>(at->length()),
                   static_cast<size_t>(at->length()), '#');
  }
  // A run's elapsed time ("None", "1 second", ...) depends on where the clock's seconds fell:
  // it stands as "TIME" and its width of blanks, so the columns after it stay.
  static const std::regex elapsed(
      R"(((?:Backup|Verify|Restore) time   )(None|\d+ (?:second|minute|hour|day)s?(?: \d+ (?:second|minute|hour|day)s?)*))");
  std::smatch found;
  if (std::regex_search(line, found, elapsed)) {
    const size_t width = static_cast<size_t>(found.length(2));
    line.replace(static_cast<size_t>(found.position(2)), width,
                 "TIME" + std::string(width > 4 ? width - 4 : 0, ' '));
  }
  return WithoutMachine(line, Machine());
}

inline std::vector<std::string> Masked(const std::vector<std::string>& lines) {
  std::vector<std::string> masked;
  for (const std::string& line : lines) masked.push_back(Masked(line));
  return masked;
}

inline std::vector<std::string> Golden(const std::string& name) {
  return pane::Lines(pane::ReadFile(fs::path(KR_SYSTEST_GOLDEN) / "cad" / name));
}

class ConsoleTest : public node_fixture::NodeTest {
 protected:
  void BeforeLayTree() override {
    // The administrator's first password is the test's.
    fs::create_directories(tree_ / "config");
    std::ofstream(tree_ / "config" / "krconfig.ini")
        << "[configuration]\ninitialAdminPassword=" << kPassword << "\n";
  }

  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(password_, kPassword);
    // The job the administrator finds and runs again.
    std::vector<std::string> lines;
    ASSERT_EQ(Job({"backup", "Daily", std::string(kObjects) + "Medium     Data Object 0",
                   std::string(kObjects) + "Medium     Data Object 1"},
                  &lines),
              0)
        << testing::PrintToString(lines);

    const fs::path folder = folder_.path();
    std::ofstream(folder / "tmux.conf") << "set -g default-terminal tmux-256color\n"
                                        << "set -g status off\n";
    // The pane's shell keeps the terminal's modes from before and after the program, and its
    // status, then tells the test it has ended.
    std::ofstream(folder / "run.sh")
        << "stty -g > before\n"
        << "KR_SERVICE_ROOT='" << (tree_ / "root").string() << "' HOME='" << folder.string()
        << "' TZ=UTC '" << (tree_ / "lin" / "x86_64" / "krlincad").string() << "'\n"
        << "echo $? > status\n"
        << "stty -g > after\n"
        << "tmux wait-for -S ended\n";
    pane_ = std::make_unique<pane::Pane>(folder, "krcad" + std::to_string(getpid()));
    ASSERT_TRUE(pane_->Start(folder / "tmux.conf", 80, 24, "sh run.sh"));
  }

  void TearDown() override {
    // The server ends by itself once the program's shell has; otherwise it is stopped here.
    if (pane_ != nullptr && pane_->Started() && !ended_) pane_->Stop();
    NodeTest::TearDown();
  }

  // Until the masked pane equals the golden text of that name.
  bool Shows(const std::string& name) {
    const std::vector<std::string> golden = Golden(name);
    return !golden.empty() &&
           pane_->WaitFor(
               [&](const std::vector<std::string>& lines) { return Masked(lines) == golden; },
               kScreenBound);
  }
  bool ShowsText(const std::string& text) { return pane_->Shows(text, kScreenBound); }
  std::string Screen() const { return Joined(Masked(pane_->Shown())); }

  bool Keys(const std::vector<std::string>& keys) { return pane_->Keys(keys); }
  bool Typed(const std::string& text) { return pane_->Keys({"-l", text}); }

  // Sends the keys, or types the text, once the screen shows the text.
  void On(const std::string& text, const std::vector<std::string>& keys) {
    ASSERT_TRUE(ShowsText(text)) << "waiting for \"" << text << "\" on\n" << Screen();
    ASSERT_TRUE(Keys(keys));
  }
  void TypedOn(const std::string& text, const std::string& typed) {
    ASSERT_TRUE(ShowsText(text)) << "waiting for \"" << text << "\" on\n" << Screen();
    ASSERT_TRUE(Typed(typed));
  }

  // The question, then the login form, filled in and accepted, up to the catalog's tree.
  void LogIn() {
    ASSERT_TRUE(Shows("question.txt")) << Screen();
    ASSERT_TRUE(Keys({"Enter"}));
    ASSERT_TRUE(Shows("login.txt")) << Screen();
    ASSERT_TRUE(Keys({"Up"}));
    ASSERT_TRUE(Typed("localhost"));
    ASSERT_TRUE(Keys({"Down", "Down"}));
    ASSERT_TRUE(Typed(kPassword));
    // The password shows as stars only.
    ASSERT_TRUE(Shows("login_filled.txt")) << Screen();
    ASSERT_TRUE(Keys({"F10"}));
    ASSERT_TRUE(Shows("tree.txt")) << Screen();
  }

  // Ctrl+E ends the program with 0 and the terminal's modes as they were.
  void Leave() {
    ASSERT_TRUE(Keys({"C-e"}));
    ASSERT_TRUE(pane_->Tmux({"wait-for", "ended"}));
    ended_ = true;
    const fs::path folder = folder_.path();
    EXPECT_EQ(pane::ReadFile(folder / "status"), "0\n");
    EXPECT_FALSE(pane::ReadFile(folder / "before").empty());
    EXPECT_EQ(pane::ReadFile(folder / "after"), pane::ReadFile(folder / "before"));
  }

  // The job's lines (find, logs, ended) once the catalog holds `logs` logs of it, its last run
  // then ended; each poll a client run of its own, for at most a screen's bound.
  void WaitForLogs(const std::string& name, uint32_t logs, std::vector<node_fixture::Line>* lines) {
    const std::vector<std::string> job = {"detach", "find:home:" + name + ":300", "logs:@2",
                                          "ended:@2"};
    const std::string counted = std::to_string(logs) + "/";
    const auto deadline = std::chrono::steady_clock::now() + kScreenBound;
    do {
      *lines = Catalog(port_, job);
      ASSERT_EQ(lines->size(), 5u) << Describe(*lines);
    } while ((*lines)[3].value.rfind(counted, 0) != 0 &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ((*lines)[3].value.rfind(counted, 0), 0u) << Describe(*lines);
  }

  std::unique_ptr<pane::Pane> pane_;
  bool ended_ = false;
};

}  // namespace console_fixture
