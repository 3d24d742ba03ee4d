// The window library on a real terminal: a console program runs in a tmux pane on a private
// server, the test sends it keys and reads the pane back.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "install_fixture.h"
#include "osux_fixture.h"
#include "pane.h"

namespace {

namespace fs = std::filesystem;
using pane::Joined;
using pane::TopLeft;

std::vector<std::string> Golden(const char* name) {
  return pane::Lines(pane::ReadFile(fs::path(KR_SYSTEST_GOLDEN) / "terminal" / name));
}

class ScreenTest : public ::testing::Test {
 protected:
  // The program's scene: the screen of windows, or another named one.
  virtual const char* Scene() const { return ""; }
  void SetUp() override {
    root_ = tree_.path();
    fs::path bin = install_fixture::ProgramDirectory(root_);
    fs::create_directories(bin / "resource");
    fs::create_directories(install_fixture::ConfigDirectory(root_));
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg", "krcuiwin.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog, bin / "resource" / catalog);
    }
    std::ofstream(install_fixture::ConfigDirectory(root_) / "krconfig.ini")
        << "[debug]\ndebugOutput=\n[configuration]\nnodeName=cuiscreen\n";
    fs::copy_file(KR_CUI_SCREEN, bin / "krsyscuiscreen");
    std::ofstream(root_ / "tmux.conf") << "set -g default-terminal tmux-256color\n"
                                       << "set -g status off\n";
    // The kernel's root prefix: its own /proc, and the test's folder where it lies, for the
    // program directory.
    const fs::path os = root_ / "os";
    const fs::path top = *(++root_.begin());
    fs::create_directories(os);
    fs::create_directory_symlink("/proc", os / "proc");
    fs::create_directory_symlink(fs::path("/") / top, os / top);
    // The pane's shell keeps the terminal's modes from before and after the program, and its
    // status, then tells the test it has ended.
    std::ofstream(root_ / "run.sh") << "stty -g > before\n"
                                    << "TZ=UTC '" << (bin / "krsyscuiscreen").string() << "' '"
                                    << os.string() << "' " << Scene() << " 3> report\n"
                                    << "echo $? > status\n"
                                    << "stty -g > after\n"
                                    << "tmux wait-for -S ended\n";
    pane_ = std::make_unique<pane::Pane>(root_, "krcui" + std::to_string(getpid()));
    ASSERT_TRUE(pane_->Start(root_ / "tmux.conf", 80, 24, "sh run.sh"));
  }
  void TearDown() override {
    // A program left running by a failed case goes with its test.
    if (!ended_) {
      pid_t pid = ProgramId();
      if (pid > 0) kill(pid, SIGKILL);
    }
    // The server ends by itself once the program's shell has; otherwise it is stopped here.
    if (pane_->Started()) {
      bool stopped = pane_->Stop();
      EXPECT_TRUE(stopped || ended_);
    }
  }

  bool Tmux(std::vector<std::string> arguments) { return pane_->Tmux(std::move(arguments)); }
  template <typename Done>
  bool WaitForPane(Done done) {
    const bool passed = pane_->WaitFor(done);
    pane_lines_ = pane_->Shown();
    return passed;
  }
  bool PaneEquals(const std::vector<std::string>& expected) {
    return WaitForPane([&](const std::vector<std::string>& pane) { return pane == expected; });
  }
  bool PaneShows(const std::string& text) {
    return WaitForPane([&](const std::vector<std::string>& pane) {
      return Joined(pane).find(text) != std::string::npos;
    });
  }
  bool Keys(std::vector<std::string> keys) { return pane_->Keys(std::move(keys)); }
  // The program's process id, from the first line of its report.
  pid_t ProgramId() {
    std::string report = Read("report");
    if (report.rfind("pid ", 0) != 0) return 0;
    return static_cast<pid_t>(std::atol(report.c_str() + 4));
  }
  // Waits, bounded, for the process to end; it is not this test's child.
  static bool Ends(pid_t pid) {
    int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) return errno == ESRCH;
    pollfd ended = {handle, POLLIN, 0};
    bool done =
        poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(pane::kBound).count())) == 1;
    close(handle);
    return done;
  }
  std::string Read(const char* name) { return pane::ReadFile(root_ / name); }

  osux_fixture::TempDir tree_;
  fs::path root_;
  std::unique_ptr<pane::Pane> pane_;
  bool ended_ = false;
  std::vector<std::string> pane_lines_;
};

TEST_F(ScreenTest, ThePaneShowsTheWindowsRedrawsOnResizeAndKeysGiveTheirCodes) {
  const auto screen = Golden("screen.txt");
  ASSERT_FALSE(screen.empty());
  ASSERT_TRUE(PaneEquals(screen)) << Joined(pane_lines_);
  // A title's escape sequence is drawn as text and the screen stays.
  EXPECT_NE(Joined(pane_lines_).find("?[2J"), std::string::npos);

  // Each size is drawn again from the windows: the pane is cleared behind the program's back
  // before each resize, so what it shows after cannot be what was there before. Below 80 by 24
  // the pane holds the screen's top-left part, but for the terminal's bottom-right cell, which
  // the driver never writes so that the terminal does not scroll.
  std::vector<std::string> small = TopLeft(screen, 20, 60);
  ASSERT_EQ(small.size(), 20u);
  small.back() = TopLeft({small.back()}, 1, 59).front();
  struct {
    int columns;
    int rows;
    std::vector<std::string> expected;
  } sizes[] = {
      {120, 40, Golden("screen_wide.txt")},
      {60, 20, small},
      {80, 24, screen},
  };
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.columns);
    ASSERT_FALSE(size.expected.empty());
    ASSERT_TRUE(pane_->Clear());
    ASSERT_TRUE(WaitForPane([](const std::vector<std::string>& pane) { return pane.empty(); }))
        << Joined(pane_lines_);
    ASSERT_TRUE(pane_->Resize(size.columns, size.rows));
    EXPECT_TRUE(WaitForPane([&](const std::vector<std::string>& pane) {
      return TopLeft(pane, size.rows, static_cast<size_t>(size.columns)) == size.expected;
    })) << Joined(pane_lines_);
  }

  // The form's field takes the characters that stand for function keys elsewhere; the first
  // one typed replaces the text the field started with.
  ASSERT_TRUE(Keys({"-l", "?=["}));
  EXPECT_TRUE(PaneShows("│ ?=[ ")) << Joined(pane_lines_);
  ASSERT_TRUE(Keys({"F10"}));
  ASSERT_TRUE(PaneShows("Keys")) << Joined(pane_lines_);

  // Each key shows its code; Shift-F1, Shift-F2 and F9 are the library's own (the macro menu,
  // the palette editor, the pan) and give no code, so the count stays.
  struct {
    std::vector<std::string> keys;
    const char* code;   // null: the library keeps the key
    const char* opens;  // what the library shows for a key it keeps, closed with Escape
  } keys[] = {
      {{"F1"}, "3b00", nullptr},    {{"F2"}, "3c00", nullptr},     {{"F3"}, "3d00", nullptr},
      {{"F4"}, "3e00", nullptr},    {{"F5"}, "3f00", nullptr},     {{"F6"}, "4000", nullptr},
      {{"F7"}, "4100", nullptr},    {{"F8"}, "4200", nullptr},     {{"F9"}, nullptr, nullptr},
      {{"F10"}, "4400", nullptr},   {{"S-F1"}, nullptr, "Macros"}, {{"S-F2"}, nullptr, "Palettes"},
      {{"S-F3"}, "5600", nullptr},  {{"S-F4"}, "5700", nullptr},   {{"S-F5"}, "5800", nullptr},
      {{"S-F6"}, "5900", nullptr},  {{"S-F7"}, "5a00", nullptr},   {{"S-F8"}, "5b00", nullptr},
      {{"S-F9"}, "5c00", nullptr},  {{"S-F10"}, "5d00", nullptr},  {{"Up"}, "4800", nullptr},
      {{"Down"}, "5000", nullptr},  {{"Left"}, "4b00", nullptr},   {{"Right"}, "4d00", nullptr},
      {{"PPage"}, "4900", nullptr}, {{"NPage"}, "5100", nullptr},  {{"C-c"}, "1b", nullptr},
      {{"C-q"}, "1b", nullptr},     {{"-l", "é"}, "e9", nullptr},  {{"-l", "?"}, "3b00", nullptr},
      {{"-l", "m"}, "6d", nullptr}, {{"-l", "?"}, "3f", nullptr},  {{"-l", "="}, "3d", nullptr},
      {{"-l", "["}, "5b", nullptr}, {{"F1"}, "3b00", nullptr},
  };
  int count = 0;
  for (const auto& key : keys) {
    SCOPED_TRACE(key.keys.back());
    ASSERT_TRUE(Keys(key.keys));
    if (key.opens != nullptr) {
      EXPECT_TRUE(PaneShows(key.opens)) << Joined(pane_lines_);
      ASSERT_TRUE(Keys({"Escape"}));
      EXPECT_TRUE(WaitForPane([&](const std::vector<std::string>& pane) {
        return Joined(pane).find(key.opens) == std::string::npos;
      })) << Joined(pane_lines_);
    }
    if (key.code == nullptr) continue;
    std::string shown = "key " + std::to_string(++count) + ": " + key.code;
    EXPECT_TRUE(PaneShows(shown)) << Joined(pane_lines_);
  }

  ASSERT_TRUE(Keys({"-l", "q"}));
  ASSERT_TRUE(Tmux({"wait-for", "ended"}));
  ended_ = true;
  EXPECT_EQ(Read("status"), "0\n");
  // The terminal's modes are given back as they were; no window, form or menu is left.
  EXPECT_FALSE(Read("before").empty());
  EXPECT_EQ(Read("after"), Read("before"));
  std::string report = Read("report");
  EXPECT_EQ(report.substr(report.find('\n') + 1), "handles 0\n");
}

// A terminal that hangs up ends the program, as the hangup signal that the kernel blocks
// would, rather than leaving it reading a closed terminal for ever.
TEST_F(ScreenTest, AProgramWhoseTerminalHangsUpEnds) {
  ASSERT_TRUE(PaneShows("no key yet")) << Joined(pane_lines_);
  pid_t pid = ProgramId();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(pane_->Stop());
  EXPECT_TRUE(Ends(pid));
}

class FieldsSceneTest : public ScreenTest {
 protected:
  const char* Scene() const override { return "fields"; }
  // Sends the keys one at a time, as typed.
  bool Type(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
      if (!Keys({key})) return false;
    }
    return true;
  }
};

// One form with every kind of field, edited by keys sent to the pane, then a tab window of
// three pages; each screen equals its golden and the report holds what the edits stored.
TEST_F(FieldsSceneTest, EveryKindOfFieldAndThreeTabPagesAreEditedByKeys) {
  const auto form = Golden("fields.txt");
  ASSERT_FALSE(form.empty());
  ASSERT_TRUE(PaneEquals(form)) << Joined(pane_lines_);

  // 10,000 bytes pasted into the 256-byte name field: it keeps 255 and shows their end.
  std::string pasted;
  for (int i = 0; i < 10000; ++i) pasted += static_cast<char>('0' + i % 10);
  ASSERT_TRUE(pane_->Paste(pasted));
  EXPECT_TRUE(PaneShows("│ Name      " + pasted.substr(229, 26) + " ")) << Joined(pane_lines_);

  // A protected password shows only stars, never what was typed.
  ASSERT_TRUE(Keys({"Tab"}));
  ASSERT_TRUE(Keys({"-l", "secret12"}));
  EXPECT_TRUE(PaneShows("│ Password  ******** ")) << Joined(pane_lines_);
  EXPECT_EQ(Joined(pane_lines_).find("secret"), std::string::npos);

  // The count, then the mode's menu pops up over the form.
  ASSERT_TRUE(Type({"Tab", "1", "5", "Tab", "Enter"}));
  const auto menu = Golden("fields_menu.txt");
  ASSERT_FALSE(menu.empty());
  EXPECT_TRUE(PaneEquals(menu)) << Joined(pane_lines_);

  // Copy as the mode, No as the answer, a typed date, the link chosen, a letter put before the
  // notes, the third item marked, the next day in the calendar and the second tree item.
  ASSERT_TRUE(Type({"Down", "Down", "Enter", "Enter", "Down", "Enter"}));
  ASSERT_TRUE(Keys({"-l", "04/01/2031"}));
  ASSERT_TRUE(Type({"Tab", "Tab", "Enter", "Tab", "x", "Tab", "Down", "Down", "Space", "Tab",
                    "Right", "Tab", "Down"}));
  const auto edited = Golden("fields_edited.txt");
  ASSERT_FALSE(edited.empty());
  EXPECT_TRUE(PaneEquals(edited)) << Joined(pane_lines_);

  // F10 ends the form; the tab window starts on its second page and goes round with Right.
  struct {
    std::vector<std::string> keys;
    const char* golden;
  } pages[] = {
      {{"F10"}, "tab_target.txt"},
      {{"Right"}, "tab_options.txt"},
      {{"Right"}, "tab_source.txt"},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.golden);
    const auto expected = Golden(page.golden);
    ASSERT_FALSE(expected.empty());
    ASSERT_TRUE(Type(page.keys));
    EXPECT_TRUE(PaneEquals(expected)) << Joined(pane_lines_);
  }
  ASSERT_TRUE(Keys({"-l", "/srv"}));
  ASSERT_TRUE(Keys({"F10"}));
  ASSERT_TRUE(Tmux({"wait-for", "ended"}));
  ended_ = true;
  EXPECT_EQ(Read("status"), "0\n");

  // The protected password is stored scrambled, two letters a byte of "secret12"; the dates are
  // 2031-04-01 09:30 and 2031-03-15 09:30 UTC; list item 3 is Gamma, tree item 11 "north".
  std::string report = Read("report");
  EXPECT_EQ(report.substr(report.find('\n') + 1),
            "form 0\n"
            "name length 255\n"
            "name starts 012345678901\n"
            "password KKCIBKCJKIDHGMOJ\n"
            "count 15\n"
            "mode 3\n"
            "verify 0\n"
            "date 1932802200\n"
            "links 1\n"
            "notes xfirst line\\nsecond line\n"
            "list 3\n"
            "marked 2\n"
            "calendar 1931333400\n"
            "tree 11\n"
            "tab 0\n"
            "page /srv\n"
            "page weekly\n"
            "page none\n"
            "handles 0\n");
}

}  // namespace
