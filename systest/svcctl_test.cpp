// The node's service program under service control: a real krlinsdr installed into a temporary
// root from an install tree bound to localhost on a free port, started through the service
// start, seen running by the query, stopped through the control block's stop command and seen
// stopped, with its process gone.
#include "sup/svcctl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "catalog_fixture.h"
#include "kernel_tree.h"
#include "osux_fixture.h"
#include "sup/status.h"
#include "svcctl_int.h"

namespace {

namespace fs = std::filesystem;
using osux_fixture::TempDir;
using osux_fixture::WriteFile;

constexpr char kService[] = "KRBackup";
constexpr char kRootVariable[] = "KR_SERVICE_ROOT";
constexpr int kExitWaitMs = 60000;

void WriteScript(const fs::path& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

bool AcceptsConnections(uint32_t port) {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return connected;
}

// Waits for a child of this process to end; its exit code, or -1 when it did not end in time
// or ended by a signal.
int WaitForExit(pid_t pid) {
  int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) return -1;
  pollfd watch{handle, POLLIN, 0};
  int ready = poll(&watch, 1, kExitWaitMs);
  close(handle);
  int status = 0;
  if (ready != 1 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ServiceProgramTest : public osux_fixture::OsRootTest {
 protected:
  void SetUp() override {
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
    ASSERT_NO_FATAL_FAILURE(MakeInstallTree());
    ASSERT_NO_FATAL_FAILURE(MakeRoot());
    // The started service leaves its starter; as subreaper this test still reaps it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_EQ(setenv(kRootVariable, root_.path().c_str(), 1), 0);
    // The controlling program is a kernel program of its own node on another port.
    const uint32_t ownPort = kernel_tree::FreePort();
    ASSERT_NE(ownPort, 0u);
    ASSERT_EQ(node_.Start(SVC_START_CONSOLE_PROGRAM, kernel_tree::LoopbackProfile(ownPort)),
              SVC_OK);
    SetRoot(root_.path());
  }

  void TearDown() override {
    if (pid_ > 0 && kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    RemoveLeftBlock();
    unsetenv(kRootVariable);
    OsRootTest::TearDown();
    node_.Stop();
  }

  // Programs and the shared library in bin/lin, catalogs beside them, a profile on loopback.
  void MakeInstallTree() {
    const fs::path programs = catalog_fixture::ProgramDirectory();
    fs::create_directories(Bin() / "resource");
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
      fs::copy_file(programs / catalog, Bin() / "resource" / catalog);
    }
    for (const char* file : {"krlinsdr", "libkrlinsup.so"}) {
      fs::copy_file(programs / file, Bin() / file);
    }
    WriteFile(tree_.path() / "config" / "krconfig.ini", kernel_tree::LoopbackProfile(port_));
    WriteFile(tree_.path() / "config" / "krdetect.ini", "");
  }

  // The system directories the service control reaches, stand-ins for the system's tools, the
  // running processes as /proc shows them, and a way through to the temporary folders.
  void MakeRoot() {
    const fs::path root = root_.path();
    for (const char* dir : {"etc/init.d", "etc/rc0.d", "etc/rc2.d", "etc/rc3.d", "etc/rc5.d",
                            "etc/rc6.d", "var/run", "var/lock/subsys"}) {
      fs::create_directories(root / dir);
    }
    WriteScript(root / "sbin/insserv", "exit 0\n");
    WriteScript(root / "usr/bin/setsid",
                "\"$2\" >\"" + (tree_ / "service.out") + "\" 2>&1 </dev/null &\n");
    fs::create_directory_symlink("/proc", root / "proc");
    const fs::path top = *(++tree_.path().begin());
    fs::create_directory_symlink(fs::path("/") / top, root / top);
  }

  fs::path Bin() const { return tree_.path() / "bin" / "lin"; }

  std::string ServiceOutput() const { return osux_fixture::ReadFile(tree_.path() / "service.out"); }

  // A block left by a service that did not end on its own.
  void RemoveLeftBlock() {
    for (const auto& entry : fs::directory_iterator(root_.path() / "var/run")) {
      int segment = shmget(ftok(entry.path().c_str(), 35), 0, 0);
      if (segment != -1) shmctl(segment, IPC_RMID, nullptr);
    }
  }

  uint32_t port_ = 0;
  TempDir tree_;
  TempDir root_;
  kernel_tree::KernelTree node_;
  pid_t pid_ = -1;
};

TEST_F(ServiceProgramTest, StartsRunsAndStopsThroughTheControlBlock) {
  const fs::path program = Bin() / "krlinsdr";
  ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, program.c_str()), SVC_OK);
  ASSERT_EQ(SvcIsServiceInstalled(nullptr, kService), 1u);

  ASSERT_EQ(SvcStartService(nullptr, kService), SVC_OK) << ServiceOutput();
  SERVICE_CONTROL_BLOCK block{};
  ASSERT_EQ(SvcExtGetServiceControl(&block), SVC_OK);
  pid_ = static_cast<pid_t>(block.processId);
  EXPECT_NE(pid_, getpid());
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid_) / "exe"), program);
  EXPECT_STREQ(block.programPath, program.c_str());
  EXPECT_EQ(block.state, uint32_t{SERVICE_CODE_RUNNING});
  EXPECT_EQ(block.command, 0u);
  uint32_t state = 0;
  ASSERT_EQ(SvcGetServiceStatus(nullptr, kService, &state), SVC_OK);
  EXPECT_EQ(state, uint32_t{SVC_SERVICE_STATE_RUNNING});
  EXPECT_TRUE(AcceptsConnections(port_));
  EXPECT_TRUE(fs::exists(root_.path() / "var/lock/subsys" / kService));

  ASSERT_EQ(SvcStopService(nullptr, kService), SVC_OK) << ServiceOutput();
  ASSERT_EQ(SvcGetServiceStatus(nullptr, kService, &state), SVC_OK);
  EXPECT_EQ(state, uint32_t{SVC_SERVICE_STATE_STOPPED});
  EXPECT_EQ(WaitForExit(pid_), 0) << ServiceOutput();
  pid_ = -1;
  EXPECT_NE(SvcExtGetServiceControl(&block), SVC_OK);
  EXPECT_FALSE(fs::exists(root_.path() / "var/lock/subsys" / kService));
  EXPECT_FALSE(AcceptsConnections(port_));
  EXPECT_NE(ServiceOutput().find("krlinsdr: stopped"), std::string::npos) << ServiceOutput();
}

// The init system's kill link ends the service with SIGTERM: it still leaves no block behind.
TEST_F(ServiceProgramTest, ATerminatedServiceRemovesItsBlock) {
  const fs::path program = Bin() / "krlinsdr";
  ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, program.c_str()), SVC_OK);
  ASSERT_EQ(SvcStartService(nullptr, kService), SVC_OK) << ServiceOutput();
  SERVICE_CONTROL_BLOCK block{};
  ASSERT_EQ(SvcExtGetServiceControl(&block), SVC_OK);
  pid_ = static_cast<pid_t>(block.processId);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(pid_), 0) << ServiceOutput();
  pid_ = -1;
  EXPECT_NE(SvcExtGetServiceControl(&block), SVC_OK);
  uint32_t state = 0;
  ASSERT_EQ(SvcGetServiceStatus(nullptr, kService, &state), SVC_OK);
  EXPECT_EQ(state, uint32_t{SVC_SERVICE_STATE_STOPPED});
}

}  // namespace
