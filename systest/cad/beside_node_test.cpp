// The console administrator on a pseudo-terminal of the test's own, in the tree scripts/lay-tree
// makes: beside the running node and without one it starts none of the node's services, so
// the catalog's files and the library's folders stay the node's process's alone, and Ctrl+E
// ends it with exit 0 from its login form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "node_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kScreenBound = std::chrono::seconds(60);
constexpr char kCtrlE = 5;

// A program on a pseudo-terminal of 80 x 24: what it drew, read as it comes.
class Terminal {
 public:
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool Start(const fs::path& program, const fs::path& root, const fs::path& home) {
    int slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return false;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      posix_spawn_file_actions_adddup2(&actions, slave, target);
    posix_spawn_file_actions_addclose(&actions, slave);
    std::vector<std::string> texts = {program.string()};
    std::vector<char*> arguments = {texts[0].data(), nullptr};
    std::vector<std::string> variables = {"TERM=xterm", "HOME=" + home.string(),
                                          "KR_SERVICE_ROOT=" + root.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> environment;
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, arguments.data(),
                                    environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    return spawned == 0;
  }

  // Reads until the output holds the text; false when the bound passed or the program ended.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kScreenBound;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!ReadSome(static_cast<int>(left.count())) && closed_) return false;
    }
    return true;
  }

  void Type(char key) { EXPECT_EQ(write(master_, &key, 1), 1); }
  void Type(const std::string& keys) {
    EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // The exit status once the program ended; -1 when it did not within the bound (it is then
  // killed).
  int WaitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + kScreenBound;
    // The terminal's end comes with the program's: the reads then fail.
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid_, SIGKILL);
        break;
      }
      if (!ReadSome(static_cast<int>(left.count())) && closed_) break;
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t Pid() const { return pid_; }
  const std::string& Output() const { return output_; }

 private:
  bool ReadSome(int milliseconds) {
    pollfd waiting{master_, POLLIN, 0};
    if (poll(&waiting, 1, milliseconds) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    output_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  int master_ = -1;
  bool closed_ = false;
  pid_t pid_ = -1;
  std::string output_;
};

// The files and folders a process holds open beneath a folder.
std::set<std::string> OpenBeneath(pid_t pid, const fs::path& folder) {
  std::set<std::string> open;
  std::error_code ignored;
  const std::string prefix = fs::weakly_canonical(folder).string() + "/";
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ignored)) {
    const fs::path target = fs::read_symlink(entry.path(), ignored);
    if (target.string().rfind(prefix, 0) == 0) open.insert(target.string());
  }
  return open;
}

std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
    names.insert(entry.path().string());
  return names;
}

class AdministratorTest : public node_fixture::NodeTest {
 protected:
  void BeforeStart() override {
    // The question asked once per tree was answered before.
    std::ofstream(tree_ / "config" / "krsettings.ini")
        << "[configuration]\nskipCUIDeprecatedMsg=Yes\n";
  }

  // krlincad up to its login form; what it holds open beneath the catalog's and the library's
  // folders then; and its exit on Ctrl+E.
  void RunToLoginForm(std::set<std::string>* open) {
    Terminal terminal;
    ASSERT_TRUE(
        terminal.Start(tree_ / "lin" / "x86_64" / "krlincad", tree_ / "root", folder_.path()));
    ASSERT_TRUE(terminal.WaitFor("User name:")) << terminal.Output();
    for (const char* folder : {"database", "d2d"}) {
      for (const std::string& path : OpenBeneath(terminal.Pid(), tree_ / folder))
        open->insert(path);
    }
    terminal.Type(kCtrlE);
    EXPECT_EQ(terminal.WaitForExit(), 0) << terminal.Output();
  }
};

TEST_F(AdministratorTest, BesideTheNodeItOpensNoneOfTheNodesFiles) {
  // The node's own process holds its catalog open: the check sees what a second engine would.
  ASSERT_FALSE(OpenBeneath(service_->Pid(), tree_ / "database").empty());
  std::set<std::string> open;
  ASSERT_NO_FATAL_FAILURE(RunToLoginForm(&open));
  EXPECT_TRUE(open.empty()) << testing::PrintToString(open);
}

// Keys as the terminal sends them with the keypad in application mode (xterm).
constexpr char kUp[] = "\x1bOA";
constexpr char kDown[] = "\x1bOB";
constexpr char kF10[] = "\x1b[21~";

TEST_F(AdministratorTest, TheAdministratorLogsInAndSeesTheCatalogTree) {
  Terminal terminal;
  ASSERT_TRUE(
      terminal.Start(tree_ / "lin" / "x86_64" / "krlincad", tree_ / "root", folder_.path()));
  ASSERT_TRUE(terminal.WaitFor("User name:")) << terminal.Output();
  // The user is the profile's last one; the server and the tree's password are typed.
  terminal.Type(std::string(kUp) + "localhost" + kDown + kDown + password_ + kF10);
  // The root's children: the catalog's own folders.
  EXPECT_TRUE(terminal.WaitFor("Templates")) << terminal.Output();
  EXPECT_TRUE(terminal.WaitFor("Home")) << terminal.Output();
  terminal.Type(kCtrlE);
  EXPECT_EQ(terminal.WaitForExit(), 0) << terminal.Output();
  EXPECT_EQ(terminal.Output().find(password_), std::string::npos) << "the password is never shown";
}

TEST_F(AdministratorTest, WithoutANodeItStartsNoServiceEither) {
  StopNode();
  const std::set<std::string> before = Listing(tree_ / "database");
  std::set<std::string> open;
  ASSERT_NO_FATAL_FAILURE(RunToLoginForm(&open));
  EXPECT_TRUE(open.empty()) << testing::PrintToString(open);
  EXPECT_EQ(Listing(tree_ / "database"), before);
}

}  // namespace
