// The service out of descriptors: started with room for only a few more, it meets a storm of
// connections. Its listening thread backs off instead of spinning on a core, writes one line
// when the shortage begins, serves again once descriptors are free, and stops cleanly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "handle_fixture.h"
#include "kernel_tree.h"
#include "program_tree.h"
#include "sup/connection.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "sup/transfer.h"

namespace {

namespace fs = std::filesystem;
using program_tree::InstallTree;
using program_tree::Process;

constexpr size_t kStorm = 300;
constexpr rlim_t kSpareDescriptors = 8;
constexpr auto kWindow = std::chrono::seconds(10);
constexpr double kCpuLimitSeconds = 1.0;
constexpr size_t kBurstLines = 10;
constexpr char kShortage[] = "Msk: Accepting connections fails for want of resources";

// Accepted connections of the storm keep their descriptors while they wait for a handshake.
std::string Profile(uint32_t port) {
  return "[configuration]\nport=" + std::to_string(port) +
         "\nbindTo=localhost\ntimeoutConnect=60000\n[debug]\ndebugOutput=MSOCKET\n";
}

size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// User and system time of the whole process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  // Fields 14 and 15 of the line; the text after the name starts at field 3.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A connection attempt that does not wait for its answer.
int ConnectWithoutWaiting(uint32_t port) {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return descriptor;
}

class StormTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
    tree_ = std::make_unique<InstallTree>(port_, std::vector<std::string>{"krlinsdr"});
    std::ofstream(tree_->Profile()) << Profile(port_);
  }

  void TearDown() override {
    CloseStorm();
    if (connection_ != 0) {
      EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
    }
    client_.Stop();
  }

  void CloseStorm() {
    for (int descriptor : storm_) close(descriptor);
    storm_.clear();
  }

  // Every line of the service's log that holds `text`.
  size_t LogLines(const std::string& text) const {
    size_t count = 0;
    const fs::path folder = tree_->Path() / "log";
    if (!fs::exists(folder)) return 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::ifstream file(entry.path());
      std::string line;
      while (std::getline(file, line)) count += line.find(text) != std::string::npos;
    }
    return count;
  }

  std::string LogText() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(tree_->Path() / "log")) {
      std::ifstream file(entry.path());
      text.append(std::istreambuf_iterator<char>(file), {});
    }
    return text;
  }

  uint32_t port_ = 0;
  std::unique_ptr<InstallTree> tree_;
  Process service_;
  kernel_tree::KernelTree client_;
  SVC_HANDLE connection_ = 0;
  std::vector<int> storm_;
};

TEST_F(StormTest, WithoutDescriptorsTheListenerBacksOffQuietlyAndServesAgainOnceSomeAreFree) {
  ASSERT_TRUE(service_.Start(tree_->Bin() / "krlinsdr", {}));
  ASSERT_EQ(service_.WaitForLine("krlinsdr:"), "krlinsdr: running");
  const pid_t pid = service_.Pid();
  const rlim_t room = OpenDescriptors(pid) + kSpareDescriptors;
  rlimit original{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  ASSERT_GE(original.rlim_max, room + kStorm);
  rlimit low{room, original.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

  for (size_t i = 0; i < kStorm; ++i) {
    int descriptor = ConnectWithoutWaiting(port_);
    ASSERT_GE(descriptor, 0) << i;
    storm_.push_back(descriptor);
  }
  ASSERT_TRUE(handle_fixture::WaitUntil([&] { return LogLines(kShortage) != 0; }));

  const double cpuBefore = CpuSeconds(pid);
  const size_t linesBefore = LogLines("Msk: ");
  std::this_thread::sleep_for(kWindow);
  const double cpu = CpuSeconds(pid) - cpuBefore;
  const size_t lines = LogLines("Msk: ") - linesBefore;
  std::printf("storm of %zu with room for %zu descriptors: %.2f s of CPU and %zu log lines in %lld s\n",
              kStorm, static_cast<size_t>(room), cpu, lines,
              static_cast<long long>(kWindow.count()));
  // Whatever frees a descriptor for a moment lifts the shortage until it comes back; each such
  // burst is two lines, never one per failed accept.
  EXPECT_LT(cpu, kCpuLimitSeconds);
  EXPECT_LE(lines, kBurstLines);
  EXPECT_LE(LogLines(kShortage), kBurstLines) << LogText();

  // The service gets room again and the storm leaves: accepting goes on, and a client is
  // served.
  rlimit roomy{room + kStorm, original.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &roomy, nullptr), 0);
  CloseStorm();
  ASSERT_EQ(client_.Start(SVC_START_CONSOLE_PROGRAM, kernel_tree::LoopbackProfile(port_)), SVC_OK);
  _tagSYSADR primary{};
  ASSERT_EQ(SvcGetPrimaryAddress(&primary), SVC_OK);
  ASSERT_EQ(SvcAllocateConnection(&primary, "Test: Storm", &connection_), SVC_OK);
  EXPECT_EQ(SvcPing(connection_, 0), SVC_OK);
  EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
  connection_ = 0;

  // What the storm left behind does not stand in the way of a clean stop.
  service_.Terminate();
  const std::vector<std::string> rest = service_.ReadToEnd();
  std::string output;
  for (const std::string& line : rest) output += line + "\n";
  EXPECT_EQ(service_.WaitForExit(), 0) << output;
  ASSERT_FALSE(rest.empty()) << output;
  EXPECT_EQ(rest.back(), "krlinsdr: stopped") << output;
}

}  // namespace
