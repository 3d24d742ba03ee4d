// The node's service program under service control: a real krlinsdr installed into a temporary
// root from an install tree bound to localhost on a free port, started through the service
// start, seen running by the query, stopped through the control block's stop command and seen
// stopped, with its process gone; and two trees' services on one machine, each reporting in
// and stopped through a block of its own.
#include "sup/svcctl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include "svcblock_fixture.h"
#include "svcctl_int.h"

namespace {

namespace fs = std::filesystem;
using osux_fixture::TempDir;
using osux_fixture::WriteFile;

constexpr char kService[] = "KRBackup";
constexpr char kOtherService[] = "KRBackupOther";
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
    ASSERT_NO_FATAL_FAILURE(MakeInstallTree(tree_.path(), port_));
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
    for (pid_t pid : {pid_, otherPid_}) {
      if (pid > 0 && kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    // Blocks left by a service that did not end on its own.
    svcblock_fixture::RemoveBlocks(root_.path() / "var/run");
    unsetenv(kRootVariable);
    OsRootTest::TearDown();
    node_.Stop();
  }

  // Programs and the shared library in lin/x86_64, catalogs beside them, a profile on loopback.
  static void MakeInstallTree(const fs::path& tree, uint32_t port) {
    const fs::path programs = catalog_fixture::ProgramDirectory();
    fs::create_directories(Bin(tree) / "resource");
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
      fs::copy_file(programs / catalog, Bin(tree) / "resource" / catalog);
    }
    for (const char* file : {"krlinsdr", "libkrlinsup.so"}) {
      fs::copy_file(programs / file, Bin(tree) / file);
    }
    WriteFile(tree / "config" / "krconfig.ini", kernel_tree::LoopbackProfile(port));
    WriteFile(tree / "config" / "krdetect.ini", "");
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
    // Each tree's service writes its output beside its program.
    WriteScript(root / "usr/bin/setsid",
                "\"$2\" >>\"$(dirname \"$2\")/service.out\" 2>&1 </dev/null &\n");
    fs::create_directory_symlink("/proc", root / "proc");
    const fs::path top = *(++tree_.path().begin());
    fs::create_directory_symlink(fs::path("/") / top, root / top);
  }

  static fs::path Bin(const fs::path& tree) { return tree / "lin" / "x86_64"; }
  fs::path Bin() const { return Bin(tree_.path()); }

  static std::string ServiceOutput(const fs::path& tree) {
    return osux_fixture::ReadFile(Bin(tree) / "service.out");
  }
  std::string ServiceOutput() const { return ServiceOutput(tree_.path()); }

  // The block of the tree's service program, as its service control reads it; false when the
  // tree has none.
  bool BlockOf(const fs::path& tree, SERVICE_CONTROL_BLOCK* block) const {
    const auto blocks = svcblock_fixture::Blocks(root_.path() / "var/run");
    const auto found = blocks.find((Bin(tree) / "krlinsdr").string());
    if (found == blocks.end()) return false;
    *block = found->second;
    return true;
  }

  uint32_t port_ = 0;
  TempDir tree_;
  TempDir root_;
  kernel_tree::KernelTree node_;
  pid_t pid_ = -1;
  pid_t otherPid_ = -1;
};

TEST_F(ServiceProgramTest, StartsRunsAndStopsThroughTheControlBlock) {
  const fs::path program = Bin() / "krlinsdr";
  ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, program.c_str()), SVC_OK);
  ASSERT_EQ(SvcIsServiceInstalled(nullptr, kService), 1u);

  ASSERT_EQ(SvcStartService(nullptr, kService), SVC_OK) << ServiceOutput();
  SERVICE_CONTROL_BLOCK block{};
  ASSERT_TRUE(BlockOf(tree_.path(), &block));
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
  EXPECT_FALSE(BlockOf(tree_.path(), &block));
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
  ASSERT_TRUE(BlockOf(tree_.path(), &block));
  pid_ = static_cast<pid_t>(block.processId);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(pid_), 0) << ServiceOutput();
  pid_ = -1;
  EXPECT_FALSE(BlockOf(tree_.path(), &block));
  uint32_t state = 0;
  ASSERT_EQ(SvcGetServiceStatus(nullptr, kService, &state), SVC_OK);
  EXPECT_EQ(state, uint32_t{SVC_SERVICE_STATE_STOPPED});
}

// Two install trees' services on one machine, started and stopped in turn: each reports its
// states in a block of its own and stops by its own service's command, so neither fails to
// report (one start no longer resets, nor one stop removes, the other's block).
TEST_F(ServiceProgramTest, TwoTreesServicesStartAndStopInTurnEachThroughItsOwnBlock) {
  TempDir other;
  const uint32_t otherPort = kernel_tree::FreePort();
  ASSERT_NE(otherPort, 0u);
  ASSERT_NO_FATAL_FAILURE(MakeInstallTree(other.path(), otherPort));
  const fs::path programs[] = {Bin() / "krlinsdr", Bin(other.path()) / "krlinsdr"};
  ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, programs[0].c_str()), SVC_OK);
  ASSERT_EQ(SvcCreateService(nullptr, kOtherService, nullptr, nullptr, programs[1].c_str()),
            SVC_OK);
  const auto stateOf = [](const char* service) {
    uint32_t state = 0;
    EXPECT_EQ(SvcGetServiceStatus(nullptr, service, &state), SVC_OK);
    return state;
  };

  ASSERT_EQ(SvcStartService(nullptr, kService), SVC_OK) << ServiceOutput();
  EXPECT_EQ(stateOf(kOtherService), uint32_t{SVC_SERVICE_STATE_STOPPED});
  ASSERT_EQ(SvcStartService(nullptr, kOtherService), SVC_OK) << ServiceOutput(other.path());
  SERVICE_CONTROL_BLOCK block{};
  ASSERT_TRUE(BlockOf(tree_.path(), &block));
  pid_ = static_cast<pid_t>(block.processId);
  ASSERT_TRUE(BlockOf(other.path(), &block));
  otherPid_ = static_cast<pid_t>(block.processId);
  EXPECT_NE(pid_, otherPid_);
  EXPECT_EQ(stateOf(kService), uint32_t{SVC_SERVICE_STATE_RUNNING}) << "the first one's block";
  EXPECT_EQ(stateOf(kOtherService), uint32_t{SVC_SERVICE_STATE_RUNNING});
  EXPECT_TRUE(AcceptsConnections(port_));
  EXPECT_TRUE(AcceptsConnections(otherPort));

  // The first tree's stop ends its service only.
  ASSERT_EQ(SvcStopService(nullptr, kService), SVC_OK) << ServiceOutput();
  EXPECT_EQ(WaitForExit(pid_), 0) << ServiceOutput();
  pid_ = -1;
  EXPECT_EQ(stateOf(kService), uint32_t{SVC_SERVICE_STATE_STOPPED});
  EXPECT_EQ(stateOf(kOtherService), uint32_t{SVC_SERVICE_STATE_RUNNING});
  ASSERT_TRUE(BlockOf(other.path(), &block)) << "the other one's block stays";
  EXPECT_EQ(block.state, uint32_t{SERVICE_CODE_RUNNING});
  EXPECT_EQ(block.command, 0u);
  EXPECT_TRUE(AcceptsConnections(otherPort));

  // Started again, the first one leaves the other's block as it was; then the other stops.
  ASSERT_EQ(SvcStartService(nullptr, kService), SVC_OK) << ServiceOutput();
  ASSERT_TRUE(BlockOf(tree_.path(), &block));
  pid_ = static_cast<pid_t>(block.processId);
  ASSERT_EQ(SvcStopService(nullptr, kOtherService), SVC_OK) << ServiceOutput(other.path());
  EXPECT_EQ(WaitForExit(otherPid_), 0) << ServiceOutput(other.path());
  otherPid_ = -1;
  EXPECT_EQ(stateOf(kService), uint32_t{SVC_SERVICE_STATE_RUNNING});
  ASSERT_EQ(SvcStopService(nullptr, kService), SVC_OK) << ServiceOutput();
  EXPECT_EQ(WaitForExit(pid_), 0) << ServiceOutput();
  pid_ = -1;
  for (const fs::path& tree : {tree_.path(), other.path()}) {
    SCOPED_TRACE(tree);
    EXPECT_FALSE(BlockOf(tree, &block));
    const std::string output = ServiceOutput(tree);
    EXPECT_EQ(output.find("not reported"), std::string::npos) << output;
    EXPECT_NE(output.find("krlinsdr: stopped"), std::string::npos) << output;
  }
}

}  // namespace
