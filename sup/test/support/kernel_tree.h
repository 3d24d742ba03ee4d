// A kernel started in the test's own process from an install tree of the test's own: the
// program directory with the message catalogs, and a system profile written by the test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "catalog_fixture.h"
#include "message_int.h"
#include "osux_fixture.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "trace_int.h"

namespace kernel_tree {

namespace fs = std::filesystem;

// Whether nobody holds the loopback port now (0: let the system pick one); the port it
// holds, or 0 when the bind failed.
inline uint32_t ProbePort(uint32_t wanted) {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(wanted));
  socklen_t length = sizeof address;
  uint32_t port = 0;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(probe);
  return port;
}

// A loopback port that nobody listens on now. The probe lets the port go before the node
// binds it, so it is taken below the range the system hands out to outgoing connections: a
// port from there could go to another test's connection in between. Each pick is random, so
// that tests side by side seldom try the same one.
inline uint32_t FreePort() {
  constexpr uint32_t kLowest = 10000;
  uint32_t ephemeral = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> ephemeral)) ephemeral = 32768;
  if (ephemeral > kLowest + 1000) {
    std::mt19937 pick(std::random_device{}() ^ static_cast<uint32_t>(getpid()));
    std::uniform_int_distribution<uint32_t> ports(kLowest, ephemeral - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const uint32_t port = ProbePort(ports(pick));
      if (port != 0) return port;
    }
  }
  return ProbePort(0);
}

// The transport section of a profile that binds to loopback on the port.
inline std::string LoopbackProfile(uint32_t port, const std::string& bindTo = "localhost") {
  return "[configuration]\nport=" + std::to_string(port) + "\nbindTo=" + bindTo +
         "\n[debug]\ndebugOutput=\n";
}

class KernelTree {
 public:
  KernelTree() {
    fs::create_directories(Program().parent_path() / "resource");
    fs::create_directories(Root() / "config");
    for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    Program().parent_path() / "resource" / catalog);
    }
  }

  ~KernelTree() {
    Stop();
    PrvSetResourceDirectory(nullptr);
    PrvSetLogDirectory(nullptr);
  }

  const fs::path& Root() const { return tree_.path(); }
  fs::path Program() const { return Root() / "bin" / "lin" / "kernel_tree_test"; }

  // Writes the system profile and starts the kernel with the flags; 0 or the start's status.
  uint32_t Start(uint32_t flags, const std::string& profile) {
    std::ofstream(Root() / "config" / "krconfig.ini") << profile;
    EXPECT_EQ(SvcSetPathMap(PATH_MAP_CONFIG, (Root() / "config").c_str()), SVC_OK);
    std::string program = Program().string();
    const char* arguments[] = {program.c_str()};
    uint32_t status = SvcInitialize(flags, 1, arguments);
    if (status == SVC_OK) started_ = flags;
    return status;
  }

  void Stop() {
    if (started_ != 0) SUP_IGNORE_STATUS(SvcDeinitialize(started_));
    started_ = 0;
  }

 private:
  osux_fixture::TempDir tree_;
  uint32_t started_ = 0;
};

}  // namespace kernel_tree
