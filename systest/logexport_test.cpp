// End to end over loopback: a node (this process, bound to localhost on a free port, the
// catalog stand-in its catalog server, a fixture tree of system logs beneath its root prefix)
// and an administrator's process from an install tree of its own that shows a ticket, has
// the node's system logs exported, copies the archive through a ticket open and has the logs
// released.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive_listing.h"
#include "catalog_fixture.h"
// The catalog stand-in links the shared kernel: the fixture lets its second copy be.
#include "driver_fixture.h"
#include "driver_int.h"
#include "global_int.h"
#include "handle_int.h"
#include "kernel_tree.h"
#include "osux_fixture.h"
#include "osux_int.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/service.h"
#include "sup/status.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 120000;
constexpr char kTicket[] = "11111111-22222222-33333333-44444444";
constexpr char kOtherTicket[] = "11111111-22222222-33333333-55555555";
constexpr SVC_GUID kNodeObjectId{{0x1002, 0x5A51, 9, 9}};

std::string NodeProfile(uint32_t port) {
  return "[configuration]\nport=" + std::to_string(port) +
         "\nbindTo=localhost\nisDatabaseServer=yes\n[debug]\ndebugOutput=\n"
         "[modules]\nsup.catalog=catalog,zqc\n[zqc]\nticket = {" +
         kTicket + "}\nrights = 0x40\n";
}

// Runs the fetching program from an install tree of its own to its end, within a bound;
// its output lines by their first word, and its exit code (-1 when it did not end in time).
struct Fetched {
  int exitCode = -1;
  std::vector<std::string> lines;
  // All it wrote, for the failure messages.
  std::string Text() const {
    std::ostringstream text;
    for (const std::string& line : lines) text << line << "\n";
    return text.str();
  }
  std::string Line(const std::string& step) const {
    for (const std::string& line : lines) {
      if (line.rfind(step + " ", 0) == 0) return line;
    }
    return "";
  }
};

class FetchTree {
 public:
  explicit FetchTree(uint32_t port) {
    const fs::path programs = catalog_fixture::ProgramDirectory();
    fs::create_directories(Bin() / "resource");
    fs::create_directories(tree_.path() / "config");
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
      fs::copy_file(programs / catalog, Bin() / "resource" / catalog);
    }
    for (const char* file : {"krsysfetch", "libkrlinsup.so"}) {
      fs::copy_file(programs / file, Bin() / file);
    }
    std::ofstream(tree_.path() / "config" / "krconfig.ini") << kernel_tree::LoopbackProfile(port);
  }

  fs::path Archive() const { return tree_.path() / "copy.tgz"; }

  Fetched Run(const char* ticket) {
    Fetched fetched;
    const fs::path output = tree_.path() / "output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> texts = {(Bin() / "krsysfetch").string(), "3F", ticket,
                                      Archive().string()};
    std::vector<char*> arguments;
    for (std::string& text : texts) arguments.push_back(text.data());
    arguments.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, texts[0].c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return fetched;
    fetched.exitCode = WaitForExit(pid);
    std::ifstream in(output);
    for (std::string line; std::getline(in, line);) fetched.lines.push_back(line);
    return fetched;
  }

 private:
  fs::path Bin() const { return tree_.path() / "lin" / "x86_64"; }

  static int WaitForExit(pid_t pid) {
    int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd watch{handle, POLLIN, 0};
    bool ended = handle >= 0 && poll(&watch, 1, kWaitMs) == 1;
    if (handle >= 0) close(handle);
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  osux_fixture::TempDir tree_;
};

class LogExportTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
    fetch_ = std::make_unique<FetchTree>(port_);
    const fs::path programs = node_.Program().parent_path();
    fs::create_directories(programs);
    fs::copy_file(catalog_fixture::ProgramDirectory() / "libkrlinzqc.so",
                  programs / "libkrlinzqc.so");
    ASSERT_EQ(node_.Start(SVC_START_CONSOLE_PROGRAM, NodeProfile(port_)), SVC_OK);
    ASSERT_NO_FATAL_FAILURE(StartCatalog());
    ASSERT_NO_FATAL_FAILURE(SetNodeObjectId());
    ASSERT_NO_FATAL_FAILURE(UseLogFixture());
    char temp[SVC_PATH_BYTES];
    ASSERT_EQ(SvcGetPathMap(PATH_MAP_TEMP, sizeof temp, temp), SVC_OK);
    exported_ = fs::path(temp) / "messages.tgz";
  }

  void TearDown() override {
    EXPECT_EQ(PrvSetOsRootPrefix(""), SVC_OK);
    if (catalog_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(catalog_), SVC_OK);
    }
    node_.Stop();
  }

  // The profile names the stand-in as the support instance's catalog.
  void StartCatalog() {
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    EXPECT_EQ(SvcLoadProfileInstances(0, profile, "sup"), SVC_OK);
    ASSERT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
    ASSERT_EQ(SvcGetServiceInstance(SVC_SERVICE_CATALOG, &catalog_), SVC_OK);
  }

  // What the registration would have given the node.
  void SetNodeObjectId() {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SvcGetGlobalDataEx()->supInstance);
    ASSERT_EQ(support.status(), SVC_OK);
    support->objectId = kNodeObjectId;
  }

  // The node's absolute paths beneath a fixture root that holds the system logs; the test's
  // own temporary folders reach through it to where they are.
  void UseLogFixture() {
    const fs::path root = node_.Root() / "root";
    fs::create_directories(root / "var" / "log");
    for (const char* name : {"messages", "messages.1", "messages.2.gz", "syslog"}) {
      std::ofstream(root / "var" / "log" / name) << "fixture " << name << "\n";
    }
    const fs::path top = *(++node_.Root().begin());
    fs::create_directory_symlink(fs::path("/") / top, root / top);
    ASSERT_EQ(PrvSetOsRootPrefix(root.c_str()), SVC_OK);
  }

  uint32_t port_ = 0;
  kernel_tree::KernelTree node_;
  std::unique_ptr<FetchTree> fetch_;
  SVC_HANDLE catalog_ = 0;
  fs::path exported_;
};

TEST_F(LogExportTest, AdministratorFetchesTheExportedLogsAndTheNodeDeletesThem) {
  Fetched fetched = fetch_->Run(kTicket);
  SCOPED_TRACE(fetched.Text());
  ASSERT_EQ(fetched.exitCode, 0);
  EXPECT_EQ(fetched.Line("connect"), "connect 0");
  EXPECT_EQ(fetched.Line("early-export"), "early-export 99");
  EXPECT_EQ(fetched.Line("command"), "command 0");
  EXPECT_EQ(fetched.Line("export"), "export 0");
  EXPECT_EQ(fetched.Line("open"), "open 0");
  unsigned status = 1, pieces = 0;
  unsigned long long bytes = 0;
  ASSERT_EQ(std::sscanf(fetched.Line("read").c_str(), "read %u %u %llu", &status, &pieces, &bytes),
            3);
  EXPECT_EQ(status, 0u);
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(bytes, fs::file_size(fetch_->Archive()));
  EXPECT_EQ(fetched.Line("release"), "release 0");
  EXPECT_EQ(fetched.Line("done"), "done 0");
  EXPECT_EQ(
      archive_listing::Members(fetch_->Archive()),
      (std::set<std::string>{"var/log/messages", "var/log/messages.1", "var/log/messages.2.gz"}));
  EXPECT_FALSE(fs::exists(exported_));
}

TEST_F(LogExportTest, ATicketTheCatalogRefusesExportsNothing) {
  Fetched fetched = fetch_->Run(kOtherTicket);
  SCOPED_TRACE(fetched.Text());
  EXPECT_EQ(fetched.exitCode, 1);
  EXPECT_EQ(fetched.Line("connect"), "connect 0");
  EXPECT_EQ(fetched.Line("early-export"), "early-export 99");
  EXPECT_NE(fetched.Line("command"), "command 0");
  EXPECT_EQ(fetched.Line("export"), "");
  EXPECT_FALSE(fs::exists(exported_));
}

}  // namespace
