// Tests of the krlinjob program as a user starts it from an install tree of its own: its help,
// its usage exits, a refused password file, a failure told with its status in words, and a
// question given up on Ctrl-C, SIGTERM or SIGINT.
// The password comes from a file, or from a terminal of the test's own (a pseudo-terminal):
// a test never asks on the user's terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "kernel_tree.h"
#include "program_tree.h"

namespace {

namespace fs = std::filesystem;

class KrlinjobTest : public testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens on the tree's port: no catalog server answers.
    tree_ = std::make_unique<program_tree::InstallTree>(kernel_tree::FreePort(),
                                                        std::vector<std::string>{"krlinjob"});
    password_ = PasswordFile("s3cret\n", fs::perms::owner_read | fs::perms::owner_write);
  }

  fs::path PasswordFile(const std::string& text, fs::perms mode) {
    const fs::path path = tree_->Path() / ("pw" + std::to_string(++files_));
    std::ofstream(path) << text;
    fs::permissions(path, mode);
    return path;
  }

  // Runs the program to its end: its exit status and every line it wrote.
  int Run(const std::vector<std::string>& arguments, std::vector<std::string>* lines) {
    program_tree::Process process;
    EXPECT_TRUE(process.Start(tree_->Bin() / "krlinjob", arguments));
    process.CloseInput();
    *lines = process.ReadToEnd();
    return process.WaitForExit();
  }

  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<program_tree::InstallTree> tree_;
  fs::path password_;
  int files_ = 0;
};

TEST_F(KrlinjobTest, HelpNamesEveryCommandAndExitsZero) {
  std::vector<std::string> lines;
  ASSERT_EQ(Run({"--help"}, &lines), 0) << testing::PrintToString(lines);
  for (const char* text :
       {"usage: krlinjob", "backup NAME PATH...", "restore NAME [--to PATH]",
        "verify NAME [--quick]", "show log|media|history [NAME]", "--password-file",
        "Exit status: 0", "--level LEVEL", "--option KEY=VALUE", "noNativeData", "updateDRInfo",
        "leaveNotRecovered"}) {
    EXPECT_TRUE(Has(lines, text)) << text << " in " << testing::PrintToString(lines);
  }
}

TEST_F(KrlinjobTest, AWrongCommandLineExitsTwoWithItsReason) {
  const struct {
    std::vector<std::string> arguments;
    std::string reason;
  } cases[] = {
      {{}, "no command given"},
      {{"backup", "Daily"}, "wrong number of arguments for 'backup'"},
      {{"show", "tapes"}, "show what"},
      {{"login", "--password", "s3cret"}, "a password is not taken from the command line"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    EXPECT_EQ(Run(c.arguments, &lines), 2) << testing::PrintToString(c.arguments);
    EXPECT_TRUE(Has(lines, "krlinjob: " + c.reason)) << testing::PrintToString(lines);
    EXPECT_TRUE(Has(lines, "Try 'krlinjob --help'.")) << testing::PrintToString(lines);
    EXPECT_FALSE(Has(lines, "s3cret")) << "a password is never echoed";
  }
}

TEST_F(KrlinjobTest, APasswordFileOthersMayReadIsRefusedBeforeAnyLogin) {
  const fs::path open = PasswordFile(
      "s3cret\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::vector<std::string> lines;
  EXPECT_EQ(Run({"--password-file", open.string(), "login"}, &lines), 1);
  EXPECT_TRUE(Has(lines, "krlinjob: the password file must be of mode 0600"))
      << testing::PrintToString(lines);
  EXPECT_FALSE(Has(lines, "login:")) << "no login was tried";
}

TEST_F(KrlinjobTest, ALoginThatFailsExitsOneWithItsStatusInWords) {
  std::vector<std::string> lines;
  EXPECT_EQ(Run({"--password-file", password_.string(), "show", "history"}, &lines), 1);
  const std::regex told("krlinjob: login: (.+) \\(status ([0-9]+)\\)");
  bool found = false;
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_search(line, match, told)) continue;
    found = true;
    EXPECT_NE(match[1].str(), "unknown status") << line;
    EXPECT_NE(match[2].str(), "0") << line;
  }
  EXPECT_TRUE(found) << testing::PrintToString(lines);
  EXPECT_FALSE(Has(lines, "s3cret")) << "a password is never shown";
}

// A child in a session of its own whose controlling terminal is a pseudo-terminal the test
// holds: what the child writes on it, and what the test types, pass through the master side.
class TerminalChild {
 public:
  ~TerminalChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool Start(const fs::path& program, const fs::path& root, const std::string& command) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    const std::string terminal = ptsname(master_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened by a session leader without a terminal, it becomes the child's controlling one.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string path = program.string();
    std::string word = command;
    char* argv[] = {path.data(), word.data(), nullptr};
    std::string rootVariable = "KR_SERVICE_ROOT=" + root.string();
    char* environment[] = {rootVariable.data(), nullptr};
    const int result = posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) pid_ = -1;
    return result == 0;
  }

  // Reads until the text has been seen (or the terminal closed, or the bound ran out).
  bool ReadUntil(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until || !ReadMore()) return false;
    }
    return true;
  }
  void ReadToEnd() {
    while (ReadMore()) {
    }
  }
  void Type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The exit status, or -1 when the child did not end within a minute or was killed.
  int WaitForExit() {
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (handle < 0) return -1;
    pollfd watch{handle, POLLIN, 0};
    const int ready = poll(&watch, 1, 60000);
    close(handle);
    int status = 0;
    if (ready != 1 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int number) {
    if (pid_ > 0) kill(pid_, number);
  }
  const std::string& Seen() const { return seen_; }
  // Whether the terminal echoes what is typed.
  bool Echoes() const {
    termios settings{};
    return tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }

 private:
  bool ReadMore() {
    pollfd watch{master_, POLLIN, 0};
    if (poll(&watch, 1, 60000) != 1) return false;
    char buffer[512];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;  // EIO once the child's side is closed
    seen_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
};

TEST_F(KrlinjobTest, APasswordTypedOnTheTerminalIsNotEchoed) {
  TerminalChild child;
  ASSERT_TRUE(child.Start(tree_->Bin() / "krlinjob", tree_->Root(), "login"));
  ASSERT_TRUE(child.ReadUntil("Password: ")) << child.Seen();
  child.Type("typed-s3cret\n");
  child.ReadToEnd();
  EXPECT_EQ(child.WaitForExit(), 1) << child.Seen();
  EXPECT_EQ(child.Seen().find("typed-s3cret"), std::string::npos) << child.Seen();
  EXPECT_NE(child.Seen().find("krlinjob: login: "), std::string::npos) << child.Seen();
}

// Ctrl-C typed, and a stop of the program sent to it (SIGTERM, or SIGINT from another
// process), give the question up unanswered.
TEST_F(KrlinjobTest, CtrlCOrAStopAtThePasswordPromptCancelsItAndTheTerminalEchoesAgain) {
  const struct {
    const char* typed;  // after a part of the password
    int signal;         // 0: none
  } cases[] = {{"\x03", 0}, {"", SIGTERM}, {"", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    TerminalChild child;
    ASSERT_TRUE(child.Start(tree_->Bin() / "krlinjob", tree_->Root(), "login"));
    ASSERT_TRUE(child.ReadUntil("Password: ")) << child.Seen();
    EXPECT_FALSE(child.Echoes());
    child.Type("half");
    child.Type(c.typed);
    if (c.signal != 0) child.Signal(c.signal);
    child.ReadToEnd();
    EXPECT_EQ(child.WaitForExit(), 1) << child.Seen();
    EXPECT_NE(child.Seen().find("krlinjob: no password given"), std::string::npos) << child.Seen();
    EXPECT_TRUE(child.Echoes()) << "the terminal is given back as it was";
    EXPECT_EQ(child.Seen().find("login: "), std::string::npos) << "no login was tried";
  }
}

}  // namespace
