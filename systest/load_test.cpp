// The service under a crowd of peers that hold connections without using them: thousands that
// connect and send nothing, some that send a byte every ten seconds, some that announce the
// largest packet and send no more. Meanwhile a well-behaved client keeps pinging it. The tree's
// time-outs are a few seconds, so the idle ones meet their deadlines within the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conn_int.h"
#include "iobuf_int.h"
#include "kernel_tree.h"
#include "program_tree.h"
#include "sup/connection.h"
#include "sup/kernel.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/transfer.h"

namespace {

using Clock = std::chrono::steady_clock;
using program_tree::InstallTree;
using program_tree::Process;

constexpr uint32_t kTimeoutConnectMs = 3000;
constexpr uint32_t kTimeoutInactiveMs = 12000;
constexpr size_t kSilent = 2000;
constexpr size_t kTricklers = 200;
constexpr size_t kAnnouncers = 50;
constexpr auto kTrickleGap = std::chrono::seconds(10);
constexpr auto kConnectPace = std::chrono::microseconds(1500);
constexpr uint32_t kPings = 1000;
constexpr auto kPingGap = std::chrono::milliseconds(12);
constexpr auto kClientKeepAlive = std::chrono::seconds(2);
constexpr double kPingP99LimitMs = 50;
// A service built with the address sanitiser (as this test is) keeps bookkeeping of its own
// for each of the 2,250 threads, about 100 KiB each; the product's limit holds for a build
// without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kResidentLimitKiB = 512 * 1024;
#else
constexpr uint64_t kResidentLimitKiB = 256 * 1024;
#endif
// Room for the test's own sockets and the service's, which inherits the limit.
constexpr rlim_t kDescriptorsNeeded = 2 * (kSilent + kTricklers + kAnnouncers) + 512;
// Every idle connection must be gone by then.
constexpr auto kAllClosedBound = std::chrono::seconds(60);

// The idle peers never log in: they must fit within the half of the cap that connections
// not yet authenticated may hold, so each goes by its own deadline and not by the cap.
std::string Profile(uint32_t port) {
  return "[configuration]\nport=" + std::to_string(port) +
         "\nbindTo=localhost\ntimeoutConnect=" + std::to_string(kTimeoutConnectMs) +
         "\ntimeoutInactive=" + std::to_string(kTimeoutInactiveMs) +
         "\nmaxConnections=8192\nmaxConnectionsPerAddress=8192\n[debug]\ndebugOutput=\n";
}

int ConnectRaw(uint32_t port) {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

bool SendAll(int descriptor, const uint8_t* bytes, size_t count) {
  while (count != 0) {
    ssize_t sent = send(descriptor, bytes, count, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<size_t>(sent);
  }
  return true;
}

// The client handshake, and the server's answer read back; false when either failed.
bool Handshake(int descriptor) {
  PRV_HANDSHAKE hello{};
  hello.kind = SVC_PACKET_HANDSHAKE_CLIENT;
  hello.revision = SVC_PROTOCOL_REVISION;
  hello.length = PRV_HANDSHAKE_BYTES;
  uint8_t bytes[PRV_HANDSHAKE_BYTES];
  PrvEncodeHandshake(hello, bytes);
  if (!SendAll(descriptor, bytes, sizeof bytes)) return false;
  pollfd watch{descriptor, POLLIN, 0};
  size_t got = 0;
  while (got < sizeof bytes) {
    if (poll(&watch, 1, 20000) != 1) return false;
    ssize_t count = recv(descriptor, bytes + got, sizeof bytes - got, 0);
    if (count <= 0) return false;
    got += static_cast<size_t>(count);
  }
  return true;
}

std::vector<uint8_t> RequestHeader(uint32_t length) {
  std::vector<uint8_t> bytes(SVC_PACKET_HEADER_BYTES);
  PRV_PACKET_HEADER header{SVC_PACKET_REQUEST, 0, SVC_SERVICE_SUPPORT, SVC_SYS_PING, length, 0};
  PrvEncodePacketHeader(header, bytes.data());
  return bytes;
}

// One idle peer: its socket, when its unit's first byte went out and when the service closed it.
struct Idle {
  int descriptor = -1;
  Clock::time_point started;
  Clock::time_point closed;
  bool isClosed = false;
};

// Kilobytes of a /proc/<pid>/status line ("VmRSS", "VmHWM"); 0 when not there.
uint64_t StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Watches the sockets until the service has closed each (or the bound ran out) and notes when.
void AwaitCloses(std::vector<Idle*>& idle, Clock::time_point bound) {
  std::vector<pollfd> watch;
  for (;;) {
    watch.clear();
    std::vector<Idle*> open;
    for (Idle* peer : idle) {
      if (peer->isClosed) continue;
      watch.push_back({peer->descriptor, POLLIN, 0});
      open.push_back(peer);
    }
    if (open.empty() || Clock::now() >= bound) return;
    if (poll(watch.data(), watch.size(), 100) <= 0) continue;
    for (size_t i = 0; i < watch.size(); ++i) {
      if ((watch[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char byte = 0;
      if (recv(open[i]->descriptor, &byte, 1, MSG_DONTWAIT) > 0) continue;
      open[i]->closed = Clock::now();
      open[i]->isClosed = true;
    }
  }
}

class LoadTest : public testing::Test {
 protected:
  void SetUp() override {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kDescriptorsNeeded) {
      GTEST_SKIP() << "the descriptor hard limit " << limit.rlim_max << " is below the "
                   << kDescriptorsNeeded << " this test needs";
    }
    saved_ = limit;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    raised_ = true;
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
    tree_ = std::make_unique<InstallTree>(port_, std::vector<std::string>{"krlinsdr"});
    std::ofstream(tree_->Profile()) << Profile(port_);
  }

  void TearDown() override {
    for (Idle& peer : peers_) {
      if (peer.descriptor >= 0) close(peer.descriptor);
    }
    if (connection_ != 0) {
      EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
    }
    client_.Stop();
    if (raised_) setrlimit(RLIMIT_NOFILE, &saved_);
  }

  uint32_t port_ = 0;
  std::unique_ptr<InstallTree> tree_;
  Process service_;
  kernel_tree::KernelTree client_;
  SVC_HANDLE connection_ = 0;
  std::vector<Idle> peers_;
  rlimit saved_{};
  bool raised_ = false;
};

TEST_F(LoadTest, IdlePeersMeetTheirDeadlinesWhileAWellBehavedClientIsServedQuickly) {
  ASSERT_TRUE(service_.Start(tree_->Bin() / "krlinsdr", {}));
  ASSERT_EQ(service_.WaitForLine("krlinsdr:"), "krlinsdr: running");
  const uint64_t baselineKiB = StatusKiB(service_.Pid(), "VmRSS");
  ASSERT_EQ(client_.Start(SVC_START_CONSOLE_PROGRAM, kernel_tree::LoopbackProfile(port_)), SVC_OK);
  _tagSYSADR primary{};
  ASSERT_EQ(SvcGetPrimaryAddress(&primary), SVC_OK);
  ASSERT_EQ(SvcAllocateConnection(&primary, "Test: Load", &connection_), SVC_OK);
  ASSERT_EQ(SvcPing(connection_, 0), SVC_OK);

  // The tricklers' and announcers' packets begin after a handshake of their own; their
  // deadline counts from the packet's first byte.
  const std::vector<uint8_t> announced = RequestHeader(SVC_PACKET_MAX_LENGTH);
  peers_.resize(kSilent + kTricklers + kAnnouncers);
  std::vector<Idle*> silent, tricklers, announcers;
  const Clock::time_point opening = Clock::now();
  // The client stays active while the peers open: on a loaded machine the opening can take
  // longer than the node's inactivity time-out, which closes any connection that long silent.
  Clock::time_point lastPing = opening;
  for (size_t i = 0; i < peers_.size(); ++i) {
    if (Clock::now() - lastPing >= kClientKeepAlive) {
      ASSERT_EQ(SvcPing(connection_, 0), SVC_OK) << i;
      lastPing = Clock::now();
    }
    Idle& peer = peers_[i];
    peer.descriptor = ConnectRaw(port_);
    ASSERT_GE(peer.descriptor, 0) << i;
    // Paced a little: the listen backlog is 32, and a connection beyond it would wait for a
    // second before its SYN goes again.
    std::this_thread::sleep_for(kConnectPace);
    if (i < kTricklers) {
      ASSERT_TRUE(Handshake(peer.descriptor)) << i;
      ASSERT_TRUE(SendAll(peer.descriptor, announced.data(), 1));
      tricklers.push_back(&peer);
    } else if (i < kTricklers + kAnnouncers) {
      ASSERT_TRUE(Handshake(peer.descriptor)) << i;
      ASSERT_TRUE(SendAll(peer.descriptor, announced.data(), announced.size()));
      announcers.push_back(&peer);
    } else {
      silent.push_back(&peer);
    }
    peer.started = Clock::now();
  }
  std::printf("opened %zu idle connections in %.1f s\n", peers_.size(),
              Seconds(Clock::now() - opening));

  std::atomic<bool> done{false};
  std::atomic<uint64_t> peakKiB{0};
  std::thread sampler([&] {
    while (!done.load()) {
      uint64_t now = StatusKiB(service_.Pid(), "VmRSS");
      if (now > peakKiB.load()) peakKiB.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // One more byte of the packet every ten seconds, to each trickler still open.
  std::thread trickle([&] {
    size_t next = 1;
    Clock::time_point due = Clock::now() + kTrickleGap;
    while (!done.load() && next < announced.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Clock::now() < due) continue;
      for (Idle* peer : tricklers) {
        SUP_IGNORE_STATUS(send(peer->descriptor, &announced[next], 1, MSG_NOSIGNAL | MSG_DONTWAIT));
      }
      ++next;
      due += kTrickleGap;
    }
  });
  std::vector<Idle*> all = silent;
  all.insert(all.end(), tricklers.begin(), tricklers.end());
  all.insert(all.end(), announcers.begin(), announcers.end());
  std::thread closes([&] { AwaitCloses(all, Clock::now() + kAllClosedBound); });

  std::vector<double> pings;
  for (uint32_t i = 0; i < kPings; ++i) {
    Clock::time_point begin = Clock::now();
    // A failed ping ends the pings but not the test's threads, which are still to be joined.
    const uint32_t pinged = SvcPing(connection_, 28);
    EXPECT_EQ(pinged, SVC_OK) << i;
    if (pinged != SVC_OK) break;
    pings.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    std::this_thread::sleep_for(kPingGap);
  }
  closes.join();
  done.store(true);
  trickle.join();
  sampler.join();

  auto latest = [](const std::vector<Idle*>& group, double* earliest) {
    double last = 0;
    *earliest = 1e9;
    for (const Idle* peer : group) {
      if (!peer->isClosed) return -1.0;
      double after = Seconds(peer->closed - peer->started);
      last = std::max(last, after);
      *earliest = std::min(*earliest, after);
    }
    return last;
  };
  double silentFirst = 0;
  double trickleFirst = 0;
  double announceFirst = 0;
  const double silentLast = latest(silent, &silentFirst);
  const double trickleLast = latest(tricklers, &trickleFirst);
  const double announceLast = latest(announcers, &announceFirst);
  const uint64_t peak = std::max(peakKiB.load(), StatusKiB(service_.Pid(), "VmHWM"));
  std::printf("pings: %u, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", kPings, Percentile(pings, 0.50),
              Percentile(pings, 0.99), Percentile(pings, 1.0));
  std::printf("service resident memory: %.1f MiB idle before the load, peak %.1f MiB\n",
              static_cast<double>(baselineKiB) / 1024, static_cast<double>(peak) / 1024);
  std::printf("closed after (s): silent %.1f-%.1f, trickling %.1f-%.1f, announcing %.1f-%.1f\n",
              silentFirst, silentLast, trickleFirst, trickleLast, announceFirst, announceLast);

  EXPECT_EQ(pings.size(), size_t{kPings});
  EXPECT_LT(Percentile(pings, 0.99), kPingP99LimitMs);
  EXPECT_LT(peak, kResidentLimitKiB);
  // Each group went when its own deadline passed, not sooner, and not much later.
  const double connectS = kTimeoutConnectMs / 1000.0;
  const double inactiveS = kTimeoutInactiveMs / 1000.0;
  ASSERT_GE(silentLast, 0) << "a silent connection stayed open";
  ASSERT_GE(trickleLast, 0) << "a trickling connection stayed open";
  ASSERT_GE(announceLast, 0) << "an announcing connection stayed open";
  EXPECT_GE(silentFirst, connectS - 0.5);
  EXPECT_LT(silentLast, connectS + 20);
  EXPECT_GE(trickleFirst, inactiveS - 0.5);
  EXPECT_LT(trickleLast, inactiveS + 10);
  EXPECT_GE(announceFirst, inactiveS - 0.5);
  EXPECT_LT(announceLast, inactiveS + 10);

  EXPECT_EQ(SvcPing(connection_, 0), SVC_OK);
  EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
  connection_ = 0;
  service_.Terminate();
  EXPECT_EQ(service_.WaitForLine("krlinsdr: stopped"), "krlinsdr: stopped");
  EXPECT_EQ(service_.WaitForExit(), 0);
}

}  // namespace
