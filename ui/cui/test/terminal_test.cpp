// The ncurses driver on a pseudo-terminal: a console program draws there and reads the keys
// the test types, reporting each code on a pipe. Every wait is on the pipe or the terminal,
// bounded.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "catalog_fixture.h"
#include "install_fixture.h"
#include "osux_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kBound = std::chrono::seconds(20);

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = 80;
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
    ASSERT_EQ(tcgetattr(master_, &before_), 0);
    ASSERT_EQ(pipe2(report_, O_CLOEXEC), 0);
    fs::path bin = install_fixture::ProgramDirectory(tree_.path());
    fs::create_directories(bin / "resource");
    fs::create_directories(install_fixture::ConfigDirectory(tree_.path()));
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg", "krcuiwin.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog, bin / "resource" / catalog);
    }
    std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / "krconfig.ini")
        << "[debug]\ndebugOutput=\n[configuration]\nnodeName=cuiterm\n";
    fs::copy_file(KR_CUI_PROBE, bin / "krcuiprobe");
    Spawn((bin / "krcuiprobe").string(), Mode());
  }
  // The probe's argument; none runs its key report.
  virtual const char* Mode() const { return nullptr; }
  void TearDown() override {
    if (child_ > 0) {
      if (!exited_) kill(child_, SIGKILL);
      int status = 0;
      waitpid(child_, &status, 0);
    }
    for (int end : report_) {
      if (end >= 0) close(end);
    }
    if (master_ >= 0) close(master_);
  }

  void Spawn(const std::string& program, const char* mode) {
    std::string slave = ptsname(master_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawn_file_actions_adddup2(&actions, report_[1], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string term = "TERM=xterm-256color";
    std::string home = "HOME=" + tree_.path().string();
    std::string path = std::string("PATH=") + (getenv("PATH") != nullptr ? getenv("PATH") : "");
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode), nullptr};
    char* const envp[] = {term.data(), home.data(), path.data(), nullptr};
    ASSERT_EQ(posix_spawn(&child_, program.c_str(), &actions, &attributes, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(report_[1]);
    report_[1] = -1;
  }

  // Reads the program's terminal output and its report until the report holds a line; the
  // terminal is drained meanwhile so the program never blocks on it.
  bool NextReport(std::string* line) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      size_t end = reported_.find('\n');
      if (end != std::string::npos) {
        *line = reported_.substr(0, end);
        reported_.erase(0, end + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready[2] = {{master_, POLLIN, 0}, {report_[0], POLLIN, 0}};
      if (poll(ready, 2, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      if ((ready[0].revents & POLLIN) != 0) {
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
          screen_.append(buffer, static_cast<size_t>(n));
          drawn_.append(buffer, static_cast<size_t>(n));
        }
      }
      if ((ready[1].revents & (POLLIN | POLLHUP)) != 0) {
        ssize_t n = read(report_[0], buffer, sizeof buffer);
        if (n <= 0) return false;
        reported_.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  // Reads the terminal until its output since the last clear holds the text; the refresh
  // comes from the program's timer, after the key that caused it was reported.
  bool ScreenShows(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (screen_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready = {master_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen_.append(buffer, static_cast<size_t>(n));
      drawn_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  void Type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Writes more than the terminal's input queue holds, a piece whenever there is room, and
  // drains the program's output meanwhile so that neither side blocks.
  bool Paste(const std::string& bytes) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    int flags = fcntl(master_, F_GETFL);
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    size_t sent = 0;
    while (sent < bytes.size()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready = {master_, POLLIN | POLLOUT, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      if ((ready.revents & POLLIN) != 0) {
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) drawn_.append(buffer, static_cast<size_t>(n));
      }
      if ((ready.revents & POLLOUT) != 0) {
        size_t piece = std::min<size_t>(256, bytes.size() - sent);
        ssize_t n = write(master_, bytes.data() + sent, piece);
        if (n > 0) sent += static_cast<size_t>(n);
      }
    }
    return fcntl(master_, F_SETFL, flags) == 0 && sent == bytes.size();
  }

  osux_fixture::TempDir tree_;
  int master_ = -1;
  int report_[2] = {-1, -1};
  pid_t child_ = 0;
  bool exited_ = false;
  termios before_ = {};
  std::string screen_;
  std::string drawn_;
  std::string reported_;
};

TEST_F(TerminalTest, KeysReadOnATerminalGiveTheirCodesAndTextStaysText) {
  std::string line;
  ASSERT_TRUE(NextReport(&line)) << screen_;
  ASSERT_EQ(line, "ready");
  ASSERT_TRUE(ScreenShows("hello")) << screen_;
  // The first drawing, as far as it has come; the title and key line follow the first keys.
  struct {
    const char* name;
    std::string bytes;
    const char* code;
  } keys[] = {
      {"F1", "\x1bOP", "3b00"},
      {"F10", "\x1b[21~", "4400"},
      {"Up", "\x1bOA", "4800"},
      {"Page Down", "\x1b[6~", "5100"},
      {"Ctrl-C", "\x03", "1b"},
      {"Ctrl-Q", "\x11", "1b"},
      {"Shift-F3", "\x1b[1;2R", "5600"},
      {"Shift-F10", "\x1b[21;2~", "5d00"},
      {"a", "a", "61"},
      {"e acute", "\xc3\xa9", "e9"},
      {"question mark", "?", "3b00"},
      {"text mode", "m", "6d"},
      {"typed question mark", "?", "3f"},
      {"typed equals", "=", "3d"},
      {"typed bracket", "[", "5b"},
      {"F1 in text mode", "\x1bOP", "3b00"},
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key.name);
    Type(key.bytes);
    ASSERT_TRUE(NextReport(&line)) << screen_;
    EXPECT_EQ(line, key.code);
  }
  // A resized terminal is drawn again from the windows at the next key read; smaller than
  // 80 by 24 it shows its top-left part.
  for (const auto& size : {std::pair<int, int>{40, 120}, {20, 60}, {24, 80}}) {
    SCOPED_TRACE(size.second);
    winsize resized = {};
    resized.ws_row = static_cast<unsigned short>(size.first);
    resized.ws_col = static_cast<unsigned short>(size.second);
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &resized), 0);
    // The terminal's signal, which reaches only a program the terminal controls.
    ASSERT_EQ(kill(child_, SIGWINCH), 0);
    screen_.clear();
    Type("r");
    ASSERT_TRUE(NextReport(&line));
    EXPECT_EQ(line, "72");
    EXPECT_TRUE(ScreenShows("hello")) << screen_;
  }
  Type("q");
  ASSERT_TRUE(NextReport(&line));
  EXPECT_EQ(line, "71");
  ASSERT_TRUE(NextReport(&line)) << screen_;
  EXPECT_EQ(line, "handles 0");
  ASSERT_TRUE(NextReport(&line)) << screen_;
  EXPECT_EQ(line, "done");
  int status = 0;
  ASSERT_EQ(waitpid(child_, &status, 0), child_);
  exited_ = true;
  child_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The terminal's modes are given back as they were.
  termios after = {};
  ASSERT_EQ(tcgetattr(master_, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), before_.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_EQ(after.c_iflag & (ICRNL | IXON), before_.c_iflag & (ICRNL | IXON));
  EXPECT_EQ(after.c_oflag & OPOST, before_.c_oflag & OPOST);
  // The window's title escape was drawn, not obeyed.
  EXPECT_NE(drawn_.find("?[2J"), std::string::npos);
  EXPECT_NE(drawn_.find("F1"), std::string::npos);
}

class TerminalFormTest : public TerminalTest {
 protected:
  const char* Mode() const override { return "form"; }
};

TEST_F(TerminalFormTest, APastedTextKeepsTheCapacityAndAMaskedOneShowsStars) {
  std::string line;
  ASSERT_TRUE(NextReport(&line)) << screen_;
  ASSERT_EQ(line, "ready");
  ASSERT_TRUE(Paste(std::string(10000, 'a')));
  // Tab to the masked field, a password with a character that stands for F1 elsewhere, F10.
  Type("\tsecr?t\x1b[21~");
  ASSERT_TRUE(NextReport(&line)) << drawn_.size();
  EXPECT_EQ(line, "0 255 secr?t");
  ASSERT_TRUE(NextReport(&line));
  EXPECT_EQ(line, "handles 0");
  ASSERT_TRUE(NextReport(&line));
  EXPECT_EQ(line, "done");
  int status = 0;
  ASSERT_EQ(waitpid(child_, &status, 0), child_);
  exited_ = true;
  child_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // What the program drew last is read to its end; the masked field drew stars (a terminal
  // may draw a run of them as one and a repeat count) and never a letter of the password.
  pollfd ready = {master_, POLLIN, 0};
  char buffer[4096];
  while (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) break;
    drawn_.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(drawn_.find("secr"), std::string::npos);
  EXPECT_NE(drawn_.find('*'), std::string::npos);
}

}  // namespace
