// The master socket in a kernel started from a tree of the test's own, bound to loopback on a
// free port: primary or secondary by whether the port is taken, the service process that
// refuses to be a secondary, bind texts naming no address of this node, the forced
// secondary's port scan, stop and restart, the back-off over accepts that fail for want of
// resources, and the node's address list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "conn_int.h"
#include "global_int.h"
#include "handle_fixture.h"
#include "kernel_tree.h"
#include "msock_int.h"
#include "osuxcall_int.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/transfer.h"
#include "syscall_faults.h"
#include "trace_int.h"

namespace {

using handle_fixture::TraceLines;

constexpr uint32_t kConsole = SVC_START_CONSOLE_PROGRAM;
constexpr uint32_t kService = SVC_START_SERVICE_PROCESS | SVC_START_CONSOLE_PROGRAM;
constexpr uint32_t kForced = SVC_START_FORCED_SECONDARY | SVC_START_CONSOLE_PROGRAM;
constexpr char kRefusal[] =
    "Msk: Not starting in secondary since service driver and active instance already running.";

// A raw loopback socket: bound to a free port, or to the port asked for; -1 when that fails.
class RawSocket {
 public:
  explicit RawSocket(uint32_t port = 0, bool listening = true) {
    descriptor_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    if (bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && listen(descriptor_, 4) != 0) ||
        getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(descriptor_);
      descriptor_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~RawSocket() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  bool Bound() const { return descriptor_ >= 0; }
  uint32_t Port() const { return port_; }
  void Close() {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
  }

 private:
  int descriptor_ = -1;
  uint32_t port_ = 0;
};

// 1 when something accepts connections on the loopback port.
bool Listening(uint32_t port) {
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(descriptor);
  return connected;
}

_tagSYSADR Loopback(uint32_t port) {
  _tagSYSADR address{};
  address.address[0] = 127;
  address.address[3] = 1;
  address.family = SYSADR_FAMILY_IPV4;
  address.port = port;
  return address;
}

class MasterSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    PrvSetTraceSink(&TraceLines::Sink, &trace_);
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
  }

  void TearDown() override {
    tree_.Stop();
    PrvSetTraceSink(nullptr, nullptr);
  }

  uint32_t Start(uint32_t flags, const std::string& bindTo, uint32_t port) {
    return tree_.Start(flags, kernel_tree::LoopbackProfile(port, bindTo));
  }

  static uint32_t Mode() {
    uint32_t mode = 99;
    EXPECT_EQ(SvcGetSessionMode(&mode), SVC_OK);
    return mode;
  }

  static _tagSYSADR Instance() {
    _tagSYSADR address{};
    EXPECT_EQ(SvcGetInstanceAddress(&address), SVC_OK);
    return address;
  }

  static _tagSYSADR Primary() {
    _tagSYSADR address{};
    EXPECT_EQ(SvcGetPrimaryAddress(&address), SVC_OK);
    return address;
  }

  TraceLines trace_;
  kernel_tree::KernelTree tree_;
  uint32_t port_ = 0;
};

void ExpectAddress(const _tagSYSADR& actual, const _tagSYSADR& expected) {
  EXPECT_EQ(SvcCompareAddress(&actual, &expected, 1), 0)
      << int(actual.address[0]) << "." << int(actual.address[3]) << ":" << actual.port;
}

// ---- Primary and secondary ----

struct BindCase {
  const char* name;
  const char* bindTo;
  bool portTaken;
  uint32_t mode;
};

class BindTest : public MasterSocketTest, public testing::WithParamInterface<BindCase> {};

TEST_P(BindTest, FreePortMakesAPrimaryTakenPortASecondaryOnAPortOfItsOwn) {
  const BindCase& c = GetParam();
  RawSocket taken(c.portTaken ? port_ : 0);
  ASSERT_TRUE(taken.Bound());
  ASSERT_EQ(Start(kConsole, c.bindTo, port_), SVC_OK);
  EXPECT_EQ(Mode(), c.mode);
  EXPECT_EQ(PrvIsMasterSocketRunning(), 1u);
  ExpectAddress(Primary(), Loopback(port_));
  uint32_t listening = SvcGetGlobalDataEx()->masterPort.load();
  if (c.mode == SVC_SESSION_PRIMARY) {
    ExpectAddress(Instance(), Loopback(port_));
    EXPECT_EQ(listening, port_);
    EXPECT_EQ(SvcGetGlobalDataEx()->isSecondary.load(), 0u);
  } else {
    ExpectAddress(Instance(), Loopback(0));
    EXPECT_NE(listening, port_);
    EXPECT_NE(listening, 0u);
    EXPECT_EQ(SvcGetGlobalDataEx()->isSecondary.load(), 1u);
  }
  EXPECT_TRUE(Listening(listening));
  EXPECT_TRUE(trace_.WaitFor("Msk: Master socket is now running"));
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, BindTest,
    testing::Values(BindCase{"LocalhostFree", "localhost", false, SVC_SESSION_PRIMARY},
                    BindCase{"DottedLoopbackFree", "127.0.0.1", false, SVC_SESSION_PRIMARY},
                    BindCase{"LocalhostTaken", "localhost", true, SVC_SESSION_SECONDARY},
                    BindCase{"UpperCaseLocalhostTaken", "LOCALHOST", true, SVC_SESSION_SECONDARY}),
    [](const testing::TestParamInfo<BindCase>& info) { return std::string(info.param.name); });

TEST_F(MasterSocketTest, ServiceProcessRefusesToBecomeASecondaryAndLeavesNoMasterSocket) {
  RawSocket taken(port_);
  ASSERT_TRUE(taken.Bound());
  EXPECT_EQ(Start(kService, "localhost", port_), SVC_PRIMARY_ACTIVE);
  EXPECT_EQ(PrvIsMasterSocketRunning(), 0u);
  std::vector<handle_fixture::TraceLine> refusals = trace_.Matching(kRefusal);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].traceClass, static_cast<uint32_t>(TRACE_CRITICAL));
  EXPECT_FALSE(trace_.Matching("Msk: Binding as secondary").size() > 0);
}

TEST_F(MasterSocketTest, ServiceProcessOnAFreePortIsThePrimary) {
  ASSERT_EQ(Start(kService, "localhost", port_), SVC_OK);
  EXPECT_EQ(Mode(), SVC_SESSION_PRIMARY);
  EXPECT_TRUE(Listening(port_));
}

TEST_F(MasterSocketTest, BindTextOfAnotherMachineFailsWithoutFallingBackToLocalhost) {
  // 198.51.100.1 is reserved for documentation: never an address of this node.
  EXPECT_EQ(Start(kConsole, "198.51.100.1", port_), SVC_NOT_LOCAL_ADDRESS);
  EXPECT_EQ(trace_.Matching("Msk: Binding to localhost").size(), 0u);
  EXPECT_EQ(trace_.Matching("Msk: Failed to initialize master socket").size(), 1u);
  EXPECT_FALSE(Listening(port_));
}

// ---- The forced secondary ----

TEST_F(MasterSocketTest, ForcedSecondaryTakesTheHighestFreePortBelow5000SkippingItsOwn) {
  // One test covers the scan, as every forced secondary starts it at 5000.
  struct ScanCase {
    uint32_t configured;
    uint32_t held;  // 0: none
    uint32_t expected;
  };
  const ScanCase cases[] = {{5000, 0, 4999}, {5000, 4999, 4998}, {port_, 0, 5000}};
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured) + " holding " + std::to_string(c.held));
    std::unique_ptr<RawSocket> held;
    if (c.held != 0) held = std::make_unique<RawSocket>(c.held);
    ASSERT_EQ(Start(kForced, "localhost", c.configured), SVC_OK);
    EXPECT_EQ(Mode(), SVC_SESSION_SECONDARY);
    EXPECT_EQ(SvcGetGlobalDataEx()->masterPort.load(), c.expected);
    ExpectAddress(Instance(), Loopback(0));
    ExpectAddress(Primary(), Loopback(c.configured));
    EXPECT_TRUE(Listening(c.expected));
    tree_.Stop();
  }
}

// ---- Stop and restart ----

TEST_F(MasterSocketTest, StopEndsTheListeningThreadAndFreesThePortForARestart) {
  ASSERT_EQ(Start(kConsole, "localhost", port_), SVC_OK);
  EXPECT_EQ(PrvDeinitMasterSocket(), SVC_OK);
  EXPECT_EQ(PrvIsMasterSocketRunning(), 0u);
  EXPECT_TRUE(trace_.WaitFor("Msk: Master socket is now stopped"));
  EXPECT_FALSE(Listening(port_));
  {
    RawSocket again(port_);
    EXPECT_TRUE(again.Bound());
  }
  ASSERT_EQ(PrvInitMasterSocket(), SVC_OK);
  EXPECT_EQ(Mode(), SVC_SESSION_PRIMARY);
  EXPECT_TRUE(Listening(port_));
  EXPECT_EQ(PrvDeinitMasterSocket(), SVC_OK);
  EXPECT_EQ(PrvDeinitMasterSocket(), SVC_OK);
}

// ---- Accepts failing for want of resources ----

using Clock = std::chrono::steady_clock;

constexpr char kBurstBegins[] = "Msk: Accepting connections fails for want of resources";
constexpr char kBurstEnds[] = "Msk: Accepting connections again after";
constexpr char kOtherFailure[] = "Msk: Socket error accepting connection";

// The accepts the listening thread makes, failed with `error` while it is set (at most
// `failuresLeft` of them), the time of each failure noted.
struct AcceptScript {
  std::mutex mutex;
  std::condition_variable changed;
  int error = 0;
  uint64_t failuresLeft = UINT64_MAX;
  std::vector<Clock::time_point> failures;
};

AcceptScript* g_script = nullptr;

int ScriptedAccept(int listener, sockaddr* peer, socklen_t* length, int flags) {
  {
    std::lock_guard<std::mutex> hold(g_script->mutex);
    if (g_script->error != 0 && g_script->failuresLeft > 0) {
      --g_script->failuresLeft;
      g_script->failures.push_back(Clock::now());
      g_script->changed.notify_all();
      errno = g_script->error;
      return -1;
    }
  }
  return osux::DefaultSystemCalls().accept4(listener, peer, length, flags);
}

// A client of the node's port that has sent its handshake; served once the answer arrives.
class WaitingClient {
 public:
  explicit WaitingClient(const _tagSYSADR& node) {
    EXPECT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &socket_), SVC_OK);
    EXPECT_EQ(SvcConnect(&socket_, &node), SVC_OK);
    PRV_HANDSHAKE hello{};
    hello.kind = SVC_PACKET_HANDSHAKE_CLIENT;
    hello.revision = SVC_PROTOCOL_REVISION;
    hello.length = PRV_HANDSHAKE_BYTES;
    hello.security = 2;
    std::strcpy(hello.purpose, "waiting client");
    uint8_t bytes[PRV_HANDSHAKE_BYTES];
    PrvEncodeHandshake(hello, bytes);
    EXPECT_EQ(SvcSend(&socket_, sizeof bytes, bytes), SVC_OK);
    EXPECT_EQ(SvcSetSocketRecvTimeout(&socket_, 20000), SVC_OK);
  }
  ~WaitingClient() {
    if (socket_.open != 0) SUP_IGNORE_STATUS(SvcReleaseSocket(&socket_));
  }

  bool Served() {
    uint8_t bytes[PRV_HANDSHAKE_BYTES];
    if (SvcRecv(&socket_, sizeof bytes, bytes) != SVC_OK) return false;
    PRV_HANDSHAKE answer{};
    PrvDecodeHandshake(bytes, &answer);
    return answer.kind == SVC_PACKET_HANDSHAKE_SERVER;
  }

 private:
  _tagSYSSOCK socket_{};
};

class AcceptBackOffTest : public MasterSocketTest {
 protected:
  void SetUp() override {
    MasterSocketTest::SetUp();
    g_script = &script_;
    table_ = osux::DefaultSystemCalls();
    table_.accept4 = ScriptedAccept;
    osux::SetSystemCalls(&table_);
  }

  void TearDown() override {
    MasterSocketTest::TearDown();
    osux::SetSystemCalls(nullptr);
    g_script = nullptr;
  }

  void FailAccepts(int error, uint64_t count = UINT64_MAX) {
    std::lock_guard<std::mutex> hold(script_.mutex);
    script_.error = error;
    script_.failuresLeft = count;
  }

  // The times of the first `count` failures; fewer when the bound ran out.
  std::vector<Clock::time_point> WaitForFailures(size_t count) {
    std::unique_lock<std::mutex> hold(script_.mutex);
    script_.changed.wait_for(hold, std::chrono::seconds(20),
                             [&] { return script_.failures.size() >= count; });
    return {script_.failures.begin(),
            script_.failures.begin() + std::min(count, script_.failures.size())};
  }

  size_t Failures() {
    std::lock_guard<std::mutex> hold(script_.mutex);
    return script_.failures.size();
  }

  static int64_t Milliseconds(Clock::duration span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  }

  syscall_faults::Guard seam_;
  AcceptScript script_;
  osux::SystemCalls table_{};
};

// The wait after the n-th failure in a row, from 1.
int64_t ScheduledWaitMs(size_t n) {
  return std::min<int64_t>(int64_t{4} << (n - 1), 1024);
}

struct ShortageCase {
  const char* name;
  int error;
  uint32_t status;
};

class ShortageTest : public AcceptBackOffTest, public testing::WithParamInterface<ShortageCase> {};

TEST_P(ShortageTest, BacksOffDoublingTracesTheBurstOnceAndServesTheQueuedClientAfterwards) {
  const ShortageCase& c = GetParam();
  FailAccepts(c.error);
  ASSERT_EQ(Start(kConsole, "localhost", port_), SVC_OK);
  constexpr size_t kFailures = 8;
  std::vector<Clock::time_point> times = WaitForFailures(kFailures);
  ASSERT_EQ(times.size(), kFailures);
  for (size_t n = 1; n < kFailures; ++n) {
    // A wait never ends early; 1 ms for the clock's rounding.
    EXPECT_GE(Milliseconds(times[n] - times[n - 1]), ScheduledWaitMs(n) - 1) << n;
  }

  WaitingClient client(Instance());
  FailAccepts(0);
  EXPECT_TRUE(client.Served());
  ASSERT_TRUE(trace_.WaitFor(kBurstEnds));

  std::vector<handle_fixture::TraceLine> begins = trace_.Matching(kBurstBegins);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_NE(begins[0].text.find(std::to_string(c.status)), std::string::npos) << begins[0].text;
  std::vector<handle_fixture::TraceLine> ends = trace_.Matching(kBurstEnds);
  ASSERT_EQ(ends.size(), 1u);
  std::string count = "after " + std::to_string(Failures()) + " failures";
  EXPECT_NE(ends[0].text.find(count), std::string::npos) << ends[0].text;
  EXPECT_EQ(trace_.Matching(kOtherFailure).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Accept, ShortageTest,
    testing::Values(ShortageCase{"ProcessOutOfDescriptors", EMFILE, SVC_OS_TOO_MANY_FILES},
                    ShortageCase{"SystemOutOfDescriptors", ENFILE, SVC_OS_TOO_MANY_FILES},
                    ShortageCase{"OutOfMemory", ENOMEM, SVC_NO_MEMORY},
                    ShortageCase{"OutOfSocketBuffers", ENOBUFS, SVC_NO_MEMORY}),
    [](const testing::TestParamInfo<ShortageCase>& info) { return std::string(info.param.name); });

TEST_F(AcceptBackOffTest, BackOffStopsGrowingNearASecondAndAStopEndsItAtOnce) {
  FailAccepts(EMFILE);
  ASSERT_EQ(Start(kConsole, "localhost", port_), SVC_OK);
  // From the 9th failure on the wait is the longest, 1024 ms; unbounded it would be 4 s by
  // the 11th.
  constexpr size_t kFailures = 12;
  std::vector<Clock::time_point> times = WaitForFailures(kFailures);
  ASSERT_EQ(times.size(), kFailures);
  // The failures are seen by this thread, so the first one seen late shortens the span by that
  // delay: the bound leaves room for it.
  EXPECT_GE(Milliseconds(times.back() - times.front()), 4 * 1024 - 50);
  EXPECT_LT(Milliseconds(times[kFailures - 1] - times[kFailures - 2]), 3000);

  // The thread has just begun its longest wait.
  Clock::time_point stopping = Clock::now();
  EXPECT_EQ(PrvDeinitMasterSocket(), SVC_OK);
  EXPECT_LT(Milliseconds(Clock::now() - stopping), 500);
  EXPECT_TRUE(trace_.WaitFor("Msk: Master socket is now stopped"));
  EXPECT_EQ(Failures(), kFailures);
  EXPECT_EQ(trace_.Matching(kBurstBegins).size(), 1u);
  EXPECT_EQ(trace_.Matching(kBurstEnds).size(), 0u);
}

// Another error is retried at once, once; repeated, it backs off as a shortage does, so an
// error that stays never spins the thread. Each is traced, none as a shortage's burst.
TEST_F(AcceptBackOffTest, RepeatedOtherAcceptErrorsBackOffAndEachIsTraced) {
  constexpr size_t kFailures = 8;
  FailAccepts(ECONNABORTED, kFailures);
  ASSERT_EQ(Start(kConsole, "localhost", port_), SVC_OK);
  std::vector<Clock::time_point> times = WaitForFailures(kFailures);
  ASSERT_EQ(times.size(), kFailures);
  // The first failure has no wait after it; the n-th in a row waits as the shortage's (n-1)-th.
  for (size_t n = 2; n < kFailures; ++n)
    EXPECT_GE(Milliseconds(times[n] - times[n - 1]), ScheduledWaitMs(n - 1) - 1) << n;
  ASSERT_TRUE(trace_.WaitFor(kOtherFailure, kFailures));
  WaitingClient client(Instance());
  EXPECT_TRUE(client.Served());
  EXPECT_EQ(Failures(), kFailures);
  EXPECT_EQ(trace_.Matching(kOtherFailure).size(), kFailures);
  EXPECT_EQ(trace_.Matching(kBurstBegins).size(), 0u);
  EXPECT_EQ(trace_.Matching(kBurstEnds).size(), 0u);
}

// ---- The node's addresses ----

TEST_F(MasterSocketTest, AddressListHoldsTheNodesAddressesThenLoopbackWithTheConfiguredPort) {
  ASSERT_EQ(Start(kConsole, "localhost", port_), SVC_OK);
  std::vector<_tagSYSADR> node;
  _tagSYSADRENUM walk{};
  for (uint32_t s = SvcFindFirstLocalAddress(&walk); s == SVC_OK;
       s = SvcFindNextLocalAddress(&walk)) {
    node.push_back(walk.current);
  }
  SUP_IGNORE_STATUS(SvcFindLocalAddressClose(&walk));

  SVC_LIST list{};
  ASSERT_EQ(SvcInitializeList(LIST_KIND_PLAIN, &list), SVC_OK);
  ASSERT_EQ(PrvBuildIpList(&list, 1, 0), SVC_OK);
  std::vector<PRV_IP_ENTRY*> entries;
  for (SVC_LIST_ITEM* item = list.first; item != nullptr; item = item->next) {
    entries.push_back(reinterpret_cast<PRV_IP_ENTRY*>(item));
  }
  ASSERT_EQ(entries.size(), node.size() + 1);
  for (size_t i = 0; i < node.size(); ++i) {
    EXPECT_EQ(std::memcmp(entries[i]->address.address, node[i].address, 32), 0) << i;
    EXPECT_EQ(entries[i]->address.port, port_);
  }
  const PRV_IP_ENTRY& last = *entries.back();
  ExpectAddress(last.address, Loopback(port_));
  EXPECT_EQ(std::string(last.text), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(last.probeStatus, 0u);

  PRV_IP_ENTRY* found = nullptr;
  EXPECT_EQ(PrvIsIpPresentByString(&list, "localhost:1", &found), 1u);
  EXPECT_EQ(found, &last);
  _tagSYSADR otherPort = Loopback(4);
  EXPECT_EQ(PrvIsIpPresentByAddress(&list, &otherPort, nullptr), 1u);
  EXPECT_EQ(PrvIsIpPresentByString(&list, "198.51.100.1", nullptr), 0u);
  EXPECT_EQ(PrvIsIpPresentByString(&list, "no such host name.invalid", nullptr), 0u);
  EXPECT_EQ(PrvIsIpPresentByString(&list, nullptr, nullptr), 0u);
  PrvReleaseIpList(&list);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(SvcDeinitializeList(&list), SVC_OK);
}

TEST_F(MasterSocketTest, SessionModeNeedsAPlaceForTheAnswer) {
  EXPECT_EQ(SvcGetSessionMode(nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
