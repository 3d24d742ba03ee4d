// Socket layer over loopback: address texts, stream and datagram exchanges on free ports of
// the test's own, waits, time-outs, the node's own addresses, and the refusals without
// network support.
#include "sup/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "global_int.h"
#include "handle_fixture.h"
#include "kernel_int.h"
#include "kernel_services.h"
#include "socket_int.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "trace_int.h"

namespace {

using handle_fixture::kTestWait;
using handle_fixture::TraceLines;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kShortWait = 200;   // ms: for waits that must run out
constexpr uint32_t kLongWait = 20000;  // ms: for waits that must not

// Builds an expected address. The bytes it does not set stay zero, which matters because the tests
// compare whole structures with memcmp.
_tagSYSADR Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t port) {
  _tagSYSADR address{};
  address.address[0] = a;
  address.address[1] = b;
  address.address[2] = c;
  address.address[3] = d;
  address.family = SYSADR_FAMILY_IPV4;
  address.port = port;
  return address;
}

// Makes test data in which lost or shifted bytes show. The i / 251 term keeps it from repeating
// every 256 bytes: byte 0 is 0, while byte 256 is 1793 cut to eight bits, which is 1.
Bytes Pattern(size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Starts the kernel services and the socket manager for each test, catches the trace and owns
// every socket that its helpers hand out. Tests may release a socket themselves but must not
// delete it; whatever is still open at the end is released in TearDown.
class SocketTest : public testing::Test {
 protected:
  void SetUp() override {
    // Installed before anything starts and removed after everything has stopped, so that start and
    // stop are traced too.
    PrvSetTraceSink(&TraceLines::Sink, &trace_);
    KernelServices::Start();
    ASSERT_EQ(PrvInitSocketManager(), SVC_OK);
  }

  void TearDown() override {
    // Sockets go before the manager does, because releasing one is refused once network support is
    // off. A socket the test has already released has its open field at 0 and only needs its
    // memory freed.
    for (_tagSYSSOCK* socket : sockets_) {
      if (socket->open != 0) {
        EXPECT_EQ(SvcReleaseSocket(socket), SVC_OK);
      }
      delete socket;
    }
    PrvDeinitSocketManager();
    KernelServices::Stop();
    PrvSetTraceSink(nullptr, nullptr);
  }

  // Entered in the list before it is allocated, so that TearDown frees the structure even if the
  // allocation fails. The check is an EXPECT because an ASSERT cannot be used in a function that
  // returns a value.
  _tagSYSSOCK* Socket(uint32_t type = SYSSOCK_STREAM) {
    auto* socket = new _tagSYSSOCK{};
    sockets_.push_back(socket);
    uint32_t protocol = type == SYSSOCK_STREAM ? SYSSOCK_PROTOCOL_TCP : SYSSOCK_PROTOCOL_UDP;
    EXPECT_EQ(SvcAllocateSocket(type, protocol, socket), SVC_OK);
    return socket;
  }

  // A socket on the loopback address and a free port the system chose.
  _tagSYSSOCK* Bound(uint32_t type, _tagSYSADR* address) {
    _tagSYSSOCK* socket = Socket(type);
    // Port 0 asks the system to choose, so the real port has to be read back from the socket
    // before anyone can connect or send to it.
    EXPECT_EQ(SvcBindSocket(socket, "localhost", 0), SVC_OK);
    EXPECT_EQ(OsdGetLocalSocketAddress(socket, address), SVC_OK);
    EXPECT_NE(address->port, 0u);
    return socket;
  }

  // A connected pair: the client's and the accepted server side's socket.
  void Connect(_tagSYSSOCK** client, _tagSYSSOCK** server, _tagSYSADR* peer = nullptr) {
    _tagSYSADR listening{};
    _tagSYSSOCK* listener = Bound(SYSSOCK_STREAM, &listening);
    ASSERT_EQ(SvcListen(listener, 4), SVC_OK);
    *client = Socket();
    // Connecting before accepting works on one thread, as the system completes the handshake for a
    // listening socket and queues the connection. The listener itself stays open until TearDown.
    ASSERT_EQ(SvcConnect(*client, &listening), SVC_OK);
    *server = new _tagSYSSOCK{};
    sockets_.push_back(*server);
    _tagSYSADR accepted{};
    // An ASSERT that fails in this helper returns only from the helper; the calling test goes on.
    ASSERT_EQ(SvcAccept(listener, *server, &accepted), SVC_OK);
    if (peer != nullptr) *peer = accepted;
  }

  // Reads the settings first and changes one field, so that the others keep their values when the
  // whole structure is written back.
  void SetMaxSendSize(int32_t size) {
    PRV_SOCKET_SETTINGS settings{};
    PrvGetSocketSettings(&settings);
    settings.maxSendSize = size;
    PrvSetSocketSettings(&settings);
  }

  TraceLines trace_;
  std::vector<_tagSYSSOCK*> sockets_;
};

// ---- Address texts ----

TEST_F(SocketTest, AddressTextsParse) {
  struct Case {
    const char* text;
    uint32_t status;
    _tagSYSADR expected;
  };
  const _tagSYSADR none{};
  const Case cases[] = {
      {"localhost", SVC_OK, Ipv4(127, 0, 0, 1, 3817)},
      {"localhost:0", SVC_OK, Ipv4(127, 0, 0, 1, 3817)},
      {"localhost:80", SVC_OK, Ipv4(127, 0, 0, 1, 80)},
      {"10.1.2.3:4000", SVC_OK, Ipv4(10, 1, 2, 3, 4000)},
      {"192.168.200.255", SVC_OK, Ipv4(192, 168, 200, 255, 3817)},
      {"0.0.0.0", SVC_UNRESOLVED, none},
      {"255.255.255.255:80", SVC_UNRESOLVED, none},
      {"", SVC_UNRESOLVED, none},
      {":80", SVC_UNRESOLVED, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    _tagSYSADR address;
    // Filled with a pattern so that the comparison of the whole structure fails if the parser
    // leaves a byte unwritten.
    std::memset(&address, 0xAB, sizeof address);
    ASSERT_EQ(SvcGetAddressFromString(c.text, &address), c.status);
    if (c.status == SVC_OK) {
      EXPECT_EQ(std::memcmp(&address, &c.expected, sizeof address), 0);
    }
  }
  _tagSYSADR address{};
  EXPECT_EQ(SvcGetAddressFromString(nullptr, &address), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcGetAddressFromString("localhost", nullptr), SVC_BAD_ARGUMENT);
}

// Shows that the port for texts without one is read from the settings at the time of the call:
// with 4711 set there, 3817 no longer appears.
TEST_F(SocketTest, AddressTextWithoutPortTakesThePortSetting) {
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  settings.port = 4711;
  PrvSetSocketSettings(&settings);
  _tagSYSADR address{};
  ASSERT_EQ(SvcGetAddressFromString("127.0.0.1", &address), SVC_OK);
  EXPECT_EQ(address.port, 4711u);
}

TEST(SocketAddress, LocalhostTexts) {
  struct Case {
    const char* text;
    uint32_t local;
  };
  const Case cases[] = {
      {"LOCALHOST:3817", 1},
      {"localhost", 1},
      {"127.0.0.1:99", 1},
      {"127.0.0.2", 0},
      {"localhost2", 0},
      {"10.0.0.1", 0},
      {"", 0},
      {":localhost", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SvcIsAddressLocalhostByString(c.text), c.local);
  }
  EXPECT_EQ(SvcIsAddressLocalhostByString(nullptr), 0u);
  _tagSYSADR loopback = Ipv4(127, 0, 0, 1, 5);
  _tagSYSADR other = Ipv4(127, 0, 0, 2, 5);
  _tagSYSADR empty{};
  EXPECT_EQ(SvcIsAddressLocalhost(&loopback), 1u);
  EXPECT_EQ(SvcIsAddressLocalhost(&other), 0u);
  EXPECT_EQ(SvcIsAddressLocalhost(&empty), 0u);
}

TEST(SocketAddress, CompareOrdersByPortFamilyThenBytes) {
  struct Case {
    const char* name;
    _tagSYSADR a;
    _tagSYSADR b;
    uint32_t portFlag;
    int32_t order;
  };
  _tagSYSADR empty{};
  const Case cases[] = {
      {"equal", Ipv4(10, 0, 0, 1, 80), Ipv4(10, 0, 0, 1, 80), 1, 0},
      {"port first", Ipv4(10, 0, 0, 9, 80), Ipv4(10, 0, 0, 1, 81), 1, -1},
      {"port ignored", Ipv4(10, 0, 0, 1, 80), Ipv4(10, 0, 0, 1, 81), 0, 0},
      {"family", empty, Ipv4(0, 0, 0, 0, 0), 1, -1},
      {"first differing byte", Ipv4(10, 0, 0, 2, 1), Ipv4(10, 0, 0, 1, 1), 1, 1},
      {"bytes unsigned", Ipv4(200, 0, 0, 0, 1), Ipv4(100, 0, 0, 0, 1), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SvcCompareAddress(&c.a, &c.b, c.portFlag), c.order);
    // Swapping the two sides must flip the sign, which a sorting order depends on.
    EXPECT_EQ(SvcCompareAddress(&c.b, &c.a, c.portFlag), -c.order);
  }
}

TEST(SocketAddress, OctetsAndSystemWordShareTheirByteOrder) {
  const uint8_t octets[4] = {10, 1, 2, 3};
  uint32_t word = 0;
  ASSERT_EQ(LclConvertIPv4OctetsToDword(octets, &word), SVC_OK);
  uint8_t inMemory[4];
  // Looks at the word as it lies in memory. Its bytes must be the octets in reading order on any
  // machine, which is network order; a little-endian one sees the value 0x0302010A for 10.1.2.3.
  std::memcpy(inMemory, &word, sizeof inMemory);
  EXPECT_EQ(std::memcmp(inMemory, octets, 4), 0);
  uint8_t back[4] = {};
  ASSERT_EQ(LclConvertIPv4DwordToOctets(word, back), SVC_OK);
  EXPECT_EQ(std::memcmp(back, octets, 4), 0);
  EXPECT_EQ(LclConvertIPv4OctetsToDword(nullptr, &word), SVC_BAD_ARGUMENT);
  EXPECT_EQ(LclConvertIPv4OctetsToDword(octets, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(LclConvertIPv4DwordToOctets(word, nullptr), SVC_BAD_ARGUMENT);
}

// ---- Without network support ----

TEST_F(SocketTest, WithoutNetworkSupportSocketsAreRefused) {
  // Allocated while support is still on, because afterwards no open socket could be had to try the
  // other calls on.
  _tagSYSSOCK* open = Socket();
  PrvSetNetworkSupport(0);
  EXPECT_EQ(SvcIsNetworkSupportLoaded(), 0u);
  _tagSYSSOCK socket{};
  EXPECT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &socket), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcBindSocket(open, "localhost", 0), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcReleaseSocket(open), SVC_NOT_HANDLED);
  _tagSYSADR address;
  std::memset(&address, 0xAB, sizeof address);
  // Parsing still succeeds without support but fills in the port alone; family and address bytes
  // come back as zero, over the pattern that was there.
  ASSERT_EQ(SvcGetAddressFromString("10.1.2.3:80", &address), SVC_OK);
  _tagSYSADR portOnly{};
  portOnly.port = 80;
  EXPECT_EQ(std::memcmp(&address, &portOnly, sizeof address), 0);
  // TearDown can release the socket allocated above only with support switched on again.
  PrvSetNetworkSupport(1);
}

// The fixture has already started the manager, so it is stopped first and started again under the
// recovery flag. That start reports success but leaves network support off.
TEST_F(SocketTest, ManagerStartsWithoutNetworkInRecoveryMode) {
  std::atomic<uint32_t>& flags = SvcGetGlobalDataEx()->startFlags;
  uint32_t saved = flags.load();
  PrvDeinitSocketManager();
  EXPECT_EQ(SvcIsNetworkSupportLoaded(), 0u);
  flags.store(saved | SVC_START_DR_MODE);
  EXPECT_EQ(PrvInitSocketManager(), SVC_OK);
  EXPECT_EQ(SvcIsNetworkSupportLoaded(), 0u);
  // The flags are global to the process and are put back before the second start, which then loads
  // support, leaves a running manager for TearDown and shows the default settings.
  flags.store(saved);
  ASSERT_EQ(PrvInitSocketManager(), SVC_OK);
  EXPECT_EQ(SvcIsNetworkSupportLoaded(), 1u);
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  EXPECT_EQ(settings.port, 3817u);
  EXPECT_EQ(settings.receiveBufferSize, -1);
  EXPECT_EQ(settings.sendBufferSize, -1);
  EXPECT_EQ(settings.maxSendSize, -1);
  EXPECT_EQ(settings.timeoutConnect, 15000u);
  EXPECT_EQ(settings.timeoutInactive, 15000u);
}

// ---- Streams ----

// The peer is the client's own address as the system reports it.
TEST_F(SocketTest, AcceptReportsTheSocketsPeer) {
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  _tagSYSADR peer{};
  Connect(&client, &server, &peer);
  _tagSYSADR clientAddress{};
  ASSERT_EQ(OsdGetLocalSocketAddress(client, &clientAddress), SVC_OK);
  EXPECT_EQ(std::memcmp(&peer, &clientAddress, sizeof peer), 0);
  // The test passed in a zeroed structure, so type, protocol and open state were all filled in by
  // the accept.
  EXPECT_EQ(server->type, SYSSOCK_STREAM);
  EXPECT_EQ(server->protocol, SYSSOCK_PROTOCOL_TCP);
  EXPECT_EQ(server->open, 1u);
}

// Sends with different limits on the size of one piece. With 4096, 10000 bytes go as 4096, 4096
// and 1808; with 1 each byte goes alone; -1 is the default setting. However the bytes were cut,
// the receiver must see them as one run.
TEST_F(SocketTest, SendPiecesArriveWholeAndInOrder) {
  struct Case {
    int32_t maxSendSize;
    size_t count;
  };
  const Case cases[] = {{4096, 10000}, {1, 1001}, {-1, 3 * 1024 * 1024 + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxSendSize);
    SetMaxSendSize(c.maxSendSize);
    _tagSYSSOCK* client = nullptr;
    _tagSYSSOCK* server = nullptr;
    Connect(&client, &server);
    Bytes sent = Pattern(c.count);
    // The send runs on a thread of its own, since three megabytes may not fit into the socket
    // buffers and the call would then block until somebody reads.
    auto sending = std::async(std::launch::async, [&] {
      return SvcSend(client, static_cast<uint32_t>(sent.size()), sent.data());
    });
    Bytes received(c.count);
    EXPECT_EQ(SvcRecv(server, static_cast<uint32_t>(received.size()), received.data()), SVC_OK);
    // Waiting with a limit first turns a stuck sender into a failed check instead of a get that
    // never returns.
    ASSERT_EQ(sending.wait_for(kTestWait), std::future_status::ready);
    EXPECT_EQ(sending.get(), SVC_OK);
    EXPECT_EQ(received, sent);
  }
}

// Only 60 of the 100 bytes asked for are there, so the receive runs into its time-out instead of
// returning a part. A time-out is an ordinary outcome and leaves no error line in the trace.
TEST_F(SocketTest, ReceiveReturnsOnlyWithTheWholeCount) {
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  Connect(&client, &server);
  Bytes sent = Pattern(100);
  ASSERT_EQ(SvcSend(client, 60, sent.data()), SVC_OK);
  ASSERT_EQ(SvcSetSocketRecvTimeout(server, kShortWait), SVC_OK);
  Bytes received(100);
  EXPECT_EQ(SvcRecv(server, 100, received.data()), SVC_TIMEOUT);
  EXPECT_TRUE(trace_.Matching("Sock: Received socket error on recv").empty());

  ASSERT_EQ(SvcSetSocketRecvTimeout(server, 0), SVC_OK);
  // The receive that timed out has already taken the first 60 bytes off the stream, so the next
  // one continues at offset 60.
  ASSERT_EQ(SvcSend(client, 40, sent.data() + 60), SVC_OK);
  // Queued right behind the 40 bytes: the next receive must stop exactly at its count, or the last
  // comparison would be out of step.
  ASSERT_EQ(SvcSend(client, 100, sent.data()), SVC_OK);
  ASSERT_EQ(SvcRecv(server, 40, received.data()), SVC_OK);
  EXPECT_TRUE(std::equal(received.begin(), received.begin() + 40, sent.begin() + 60));
  ASSERT_EQ(SvcRecv(server, 100, received.data()), SVC_OK);
  EXPECT_EQ(received, sent);
}

// The bytes that did arrive do not make the call a success: a close before the full count is
// reported as a closed peer and traced once.
TEST_F(SocketTest, PeerClosingMidReceiveGives47) {
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  Connect(&client, &server);
  Bytes sent = Pattern(60);
  ASSERT_EQ(SvcSend(client, 60, sent.data()), SVC_OK);
  ASSERT_EQ(SvcReleaseSocket(client), SVC_OK);
  Bytes received(100);
  EXPECT_EQ(SvcRecv(server, 100, received.data()), SVC_PEER_CLOSED);
  EXPECT_EQ(trace_.Matching("Sock: Socket closed on recv       Handle: ").size(), 1u);
}

// A waiting receive and a wait for a readable socket spin for a moment before they sleep:
// what the peer does before the wait, during its spin or once it sleeps ends the wait as a
// blocking call always did.
enum class When { kBefore, kDuringTheSpin, kOnceItSleeps };

struct PeerTiming {
  const char* name;
  bool closes;  // the peer closes; else it sends five bytes
  When when;    // the peer's act against the wait
};

// A moment into the wait, which its spin outlasts.
constexpr auto kIntoTheSpin = std::chrono::microseconds(5);

constexpr PeerTiming kPeerTimings[] = {
    {"QueuedBefore", false, When::kBefore},
    {"SentDuringTheSpin", false, When::kDuringTheSpin},
    {"SentOnceItSleeps", false, When::kOnceItSleeps},
    {"ClosedBefore", true, When::kBefore},
    {"ClosedDuringTheSpin", true, When::kDuringTheSpin},
    {"ClosedOnceItSleeps", true, When::kOnceItSleeps},
};

// Runs each wait against six cases, a send or a close at three moments. A test hands its wait to
// AroundTheWait as a function and judges the status that comes back, together with what was
// received.
class PeerTimingTest : public SocketTest, public ::testing::WithParamInterface<PeerTiming> {
 protected:
  // Connects, lets the peer act at the case's moment around `wait` and hands back its status.
  template <typename Wait>
  uint32_t AroundTheWait(Wait wait) {
    const PeerTiming& timing = GetParam();
    Connect(&client_, &server_);
    // A long time-out, so that a wait that misses the peer's act fails clearly instead of passing
    // as a short delay.
    EXPECT_EQ(SvcSetSocketRecvTimeout(server_, kLongWait), SVC_OK);
    auto act = [this, &timing] {
      return timing.closes ? SvcReleaseSocket(client_) : SvcSend(client_, 5, sent_.data());
    };
    std::future<uint32_t> peer;
    // Taken here, on the thread that is going to wait. Asked for inside the task below, it would
    // name the peer's thread instead.
    std::atomic<pid_t> waiter{blocked_thread::Self()};
    if (timing.when == When::kBefore) {
      // Done on the waiting thread itself, so the bytes or the close precede the wait for certain.
      EXPECT_EQ(act(), SVC_OK);
    } else {
      peer = std::async(std::launch::async, [&] {
        if (timing.when == When::kOnceItSleeps) {
          // Acts only after the waiting thread is seen blocked, which places the act past the spin
          // without guessing at its length.
          EXPECT_TRUE(blocked_thread::WaitUntilBlocked(waiter));
        } else {
          std::this_thread::sleep_for(kIntoTheSpin);
        }
        return act();
      });
    }
    const uint32_t status = wait(server_);
    // Only the two later moments start a task. It uses locals of this function by reference, so it
    // has to be finished before the function returns.
    if (peer.valid()) {
      EXPECT_EQ(peer.wait_for(kTestWait), std::future_status::ready);
      EXPECT_EQ(peer.get(), SVC_OK);
    }
    return status;
  }

  const Bytes sent_ = Pattern(5);
  _tagSYSSOCK* client_ = nullptr;
  _tagSYSSOCK* server_ = nullptr;
};

// A waiting receive returns with what is there: 64 bytes are asked for and 5 are enough. A close
// gives a count of 0 and the usual trace line, whether it is met in the spin or after the sleep.
TEST_P(PeerTimingTest, AWaitingReceiveEndsAsTheBlockingReceiveDid) {
  Bytes received(64);
  uint32_t count = 0;
  const uint32_t status = AroundTheWait(
      [&](_tagSYSSOCK* server) { return OsdRecvWaiting(server, 64, received.data(), &count); });
  if (GetParam().closes) {
    EXPECT_EQ(status, SVC_PEER_CLOSED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(trace_.Matching("Sock: Socket closed on recv       Handle: ").size(), 1u);
    return;
  }
  ASSERT_EQ(status, SVC_OK);
  ASSERT_EQ(count, 5u);
  EXPECT_TRUE(std::equal(sent_.begin(), sent_.end(), received.begin()));
}

// A close makes a socket readable just as data does, so the wait succeeds in all six cases. Only
// the receive that follows tells the two apart.
TEST_P(PeerTimingTest, AWaitForReadingSeesTheBytesOrTheClose) {
  const uint32_t status =
      AroundTheWait([](_tagSYSSOCK* server) { return SvcWaitForRecv(server, kLongWait); });
  EXPECT_EQ(status, SVC_OK);
  uint8_t received[64] = {};
  uint32_t count = 0;
  const uint32_t read = OsdRecvSome(server_, sizeof received, received, &count);
  if (GetParam().closes) {
    EXPECT_EQ(read, SVC_PEER_CLOSED);
    return;
  }
  ASSERT_EQ(read, SVC_OK);
  ASSERT_EQ(count, 5u);
  EXPECT_TRUE(std::equal(sent_.begin(), sent_.end(), received));
}

// The receive of a packet's pieces spins by receiving and sleeps in a wait without a spin of
// its own: whenever the bytes or the close come, it takes them.
TEST_P(PeerTimingTest, AReceiveBeforeADeadlineTakesTheBytesOrTheClose) {
  Bytes received(64);
  uint32_t count = 0;
  const uint32_t status = AroundTheWait([&](_tagSYSSOCK* server) {
    // The deadline is worked out when the wait begins, so the time spent connecting does not count
    // against it.
    return PrvRecvSomeBefore(server, 64, received.data(), PrvDeadlineIn(kLongWait), &count);
  });
  if (GetParam().closes) {
    EXPECT_EQ(status, SVC_PEER_CLOSED);
    return;
  }
  ASSERT_EQ(status, SVC_OK);
  ASSERT_EQ(count, 5u);
  EXPECT_TRUE(std::equal(sent_.begin(), sent_.end(), received.begin()));
}

// Names each instance after its case, so that a failure shows which moment and which act it was.
INSTANTIATE_TEST_SUITE_P(Peers, PeerTimingTest, ::testing::ValuesIn(kPeerTimings),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing comes: the socket's receive time-out ends a waiting receive, untraced, and a wait for
// reading runs its whole time.
TEST_F(SocketTest, WaitsThatNothingEndsRunOut) {
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  Connect(&client, &server);
  ASSERT_EQ(SvcSetSocketRecvTimeout(server, kShortWait), SVC_OK);
  uint8_t byte = 0;
  // Starts at a value other than 0 to show that a time-out sets the count.
  uint32_t count = 7;
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(OsdRecvWaiting(server, 1, &byte, &count), SVC_TIMEOUT);
  // The receive that ends by the socket's own time-out must last at least half of it, 100 ms. The
  // bounds for the other waits below are strict: they may not end before their full time.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kShortWait / 2));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(trace_.Matching("Sock: Received socket error on recv").empty());
  // A wait of a single millisecond and a longer one: the spin at the start must not make either of
  // them end early.
  for (uint32_t timeout : {1u, 20u}) {
    began = std::chrono::steady_clock::now();
    EXPECT_EQ(SvcWaitForRecv(server, timeout), SVC_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(timeout));
    began = std::chrono::steady_clock::now();
    EXPECT_EQ(PrvRecvSomeBefore(server, 1, &byte, PrvDeadlineIn(timeout), &count), SVC_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(timeout));
    EXPECT_EQ(count, 0u);
  }
}

// Nobody reads on the server side. The 32 MiB are far more than the small send buffer and the
// peer's receive buffer take in, so the send stalls and its time-out of 200 ms has to end it.
TEST_F(SocketTest, SendToAPeerThatStopsReadingTimesOut) {
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  Connect(&client, &server);
  ASSERT_EQ(SvcSetSocketSendBufferSize(client, 4096), SVC_OK);
  ASSERT_EQ(SvcSetSocketSendTimeout(client, kShortWait), SVC_OK);
  Bytes data = Pattern(32 * 1024 * 1024);
  EXPECT_EQ(SvcSend(client, static_cast<uint32_t>(data.size()), data.data()), SVC_TIMEOUT);
}

// Writing to a connection whose peer is gone raises SIGPIPE by default, which would end the whole
// test process. Getting a status back at all is therefore part of the check.
TEST_F(SocketTest, SendAfterThePeerLeftFailsWithoutSignal) {
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  Connect(&client, &server);
  ASSERT_EQ(SvcReleaseSocket(server), SVC_OK);
  Bytes data = Pattern(64 * 1024);
  uint32_t status = SVC_OK;
  // The first sends may still succeed, because the system accepts data before it learns that the
  // peer has closed. Repeating the send until it fails avoids depending on that moment.
  for (int i = 0; i < 100 && status == SVC_OK; ++i) {
    status = SvcSend(client, static_cast<uint32_t>(data.size()), data.data());
  }
  EXPECT_EQ(status, SVC_CONNECTION_DEAD);
  EXPECT_FALSE(trace_.Matching("Sock: Received socket error on send      Handle: ").empty());
}

// Shutting a socket down from another thread ends its receive as if the peer had closed, and does
// so too if the receive starts only after the shutdown.
TEST_F(SocketTest, ShutdownWakesABlockedReceiver) {
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  Connect(&client, &server);
  auto receiving = std::async(std::launch::async, [&] {
    uint8_t byte = 0;
    return SvcRecv(server, 1, &byte);
  });
  ASSERT_EQ(OsdShutdownSocket(server), SVC_OK);
  ASSERT_EQ(receiving.wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(receiving.get(), SVC_PEER_CLOSED);
  // A shutdown is not a release: the socket still counts as open and has to be released by its
  // owner.
  EXPECT_EQ(server->open, 1u);
  EXPECT_EQ(SvcReleaseSocket(server), SVC_OK);
}

// Four characters and one make exactly five bytes. If the zero at the end of the first text were
// sent as well, it would arrive in place of the exclamation mark.
TEST_F(SocketTest, TextsGoWithoutTheirTerminator) {
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  Connect(&client, &server);
  ASSERT_EQ(SvcSendText(client, "HELO"), SVC_OK);
  ASSERT_EQ(SvcSendText(client, "!"), SVC_OK);
  // One byte longer than the receive and zeroed, so that the text is terminated here.
  char received[6] = {};
  ASSERT_EQ(SvcRecv(server, 5, received), SVC_OK);
  EXPECT_STREQ(received, "HELO!");
  EXPECT_EQ(SvcSendText(client, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(SocketTest, ConnectByTextReachesTheListener) {
  _tagSYSADR listening{};
  _tagSYSSOCK* listener = Bound(SYSSOCK_STREAM, &listening);
  ASSERT_EQ(SvcListen(listener, 1), SVC_OK);
  _tagSYSSOCK* client = Socket();
  std::string text = "localhost:" + std::to_string(listening.port);
  ASSERT_EQ(SvcConnectToAddress(client, text.c_str()), SVC_OK);
  // A connection waiting to be accepted makes the listener readable, so servers can use the same
  // wait for listeners and for data.
  ASSERT_EQ(SvcWaitForRecv(listener, kLongWait), SVC_OK);
  EXPECT_EQ(SvcIsSocketReady(listener), 1u);
  // The text is resolved before the connection is tried, so the socket being connected already
  // does not matter.
  EXPECT_EQ(SvcConnectToAddress(client, "0.0.0.0:1"), SVC_UNRESOLVED);
}

TEST_F(SocketTest, ConnectFailures) {
  _tagSYSADR closed{};
  // Binding and releasing a socket yields a port that nothing listens on, so the attempt is
  // refused at once.
  _tagSYSSOCK* probe = Bound(SYSSOCK_STREAM, &closed);
  ASSERT_EQ(SvcReleaseSocket(probe), SVC_OK);
  _tagSYSSOCK* client = Socket();
  EXPECT_EQ(SvcConnect(client, &closed), SVC_CONNECT_FAILED);
  EXPECT_EQ(trace_.Matching("Sock: Failed to connect lastError: ").size(), 1u);
  _tagSYSADR empty{};
  empty.port = closed.port;
  EXPECT_EQ(SvcConnect(client, &empty), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcConnect(client, nullptr), SVC_BAD_ARGUMENT);
  // A TCP port has 16 bits, so 70000 is refused rather than cut down to 4464.
  _tagSYSADR wide = Ipv4(127, 0, 0, 1, 70000);
  EXPECT_EQ(SvcConnect(client, &wide), SVC_BAD_ARGUMENT);
  // Still the one line from the refused connection: the bad arguments above were turned away
  // before any attempt was made.
  EXPECT_EQ(trace_.Matching("Sock: Failed to connect").size(), 1u);
}

// The first socket is bound and listening, so a second bind to the same address and port must
// report the conflict and trace it once.
TEST_F(SocketTest, BindToAPortInUseGives56) {
  _tagSYSADR taken{};
  _tagSYSSOCK* listener = Bound(SYSSOCK_STREAM, &taken);
  ASSERT_EQ(SvcListen(listener, 1), SVC_OK);
  _tagSYSSOCK* second = Socket();
  EXPECT_EQ(SvcBindSocket(second, "127.0.0.1", taken.port), SVC_ADDRESS_IN_USE);
  EXPECT_EQ(trace_.Matching("Sock: Failed to bind              Handle: ").size(), 1u);
}

// The text that address parsing reports as unresolved is not an error for a bind; it means all
// addresses of the machine, with a port chosen by the system.
TEST_F(SocketTest, UnresolvedBindTextBindsAllAddresses) {
  _tagSYSSOCK* socket = Socket();
  ASSERT_EQ(SvcBindSocket(socket, "0.0.0.0", 0), SVC_OK);
  _tagSYSADR bound{};
  ASSERT_EQ(OsdGetLocalSocketAddress(socket, &bound), SVC_OK);
  _tagSYSADR wildcard = Ipv4(0, 0, 0, 0, bound.port);
  EXPECT_EQ(std::memcmp(&bound, &wildcard, sizeof bound), 0);
}

// Lowers the process's descriptor limit so that exactly `left` descriptors are free, and gives
// the limit back when it goes. Nothing polymorphic may run meanwhile: the sanitisers' own checks
// need descriptors too.
class DescriptorSqueeze {
 public:
  // Leaves room above the highest open descriptor, fills every free slot, gaps included, and then
  // closes as many as are wanted free. With 9 the highest and 2 wanted, the limit becomes 28:
  // slots 10 to 27 are taken and two are closed again.
  explicit DescriptorSqueeze(int left) {
    getrlimit(RLIMIT_NOFILE, &original_);
    int highest = 0;
    for (int descriptor = 0; descriptor < kScan; ++descriptor) {
      if (fcntl(descriptor, F_GETFD) != -1) highest = descriptor;
    }
    rlimit low = original_;
    // Only the soft limit changes. A process may raise that back up to its hard limit without
    // special rights, which the destructor relies on.
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + left + kMargin);
    lowered_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int held = Hold(); held >= 0; held = Hold()) held_.push_back(held);
    for (int i = 0; i < left && !held_.empty(); ++i) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorSqueeze() {
    for (int descriptor : held_) close(descriptor);
    setrlimit(RLIMIT_NOFILE, &original_);
  }

  bool lowered() const { return lowered_; }

  // Counted by taking them all and giving them back.
  static int Free() {
    std::vector<int> taken;
    for (int held = Hold(); held >= 0; held = Hold()) taken.push_back(held);
    for (int descriptor : taken) close(descriptor);
    return static_cast<int>(taken.size());
  }

 private:
  static constexpr int kScan = 4096;
  static constexpr int kMargin = 16;

  // Takes the lowest free descriptor. At the limit the open fails with -1, which is what ends the
  // loops that call it.
  static int Hold() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

  rlimit original_{};
  bool lowered_ = false;
  std::vector<int> held_;
};

// An accepted connection leaves a few descriptors free for the rest of the process; one that
// would take them is dropped and reported as a shortage, with its descriptor given back.
TEST_F(SocketTest, AcceptLeavesDescriptorsFreeForTheRestOfTheProcess) {
  // The border lies between 4 and 5 free descriptors: accepting with 5 leaves 4, while accepting
  // with 4 would leave 3 and is refused.
  const struct Case {
    int free;
    bool accepted;
  } cases[] = {{1, false}, {2, false}, {4, false}, {5, true}, {8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    _tagSYSADR listening{};
    _tagSYSSOCK* listener = Bound(SYSSOCK_STREAM, &listening);
    ASSERT_EQ(SvcListen(listener, 4), SVC_OK);
    _tagSYSSOCK* client = Socket();
    ASSERT_EQ(SvcConnect(client, &listening), SVC_OK);
    auto* server = new _tagSYSSOCK{};
    sockets_.push_back(server);
    _tagSYSADR peer{};
    uint32_t status = SVC_OK;
    uint32_t cause = SVC_OK;
    int freeAfter = 0;
    bool lowered = false;
    {
      // Everything that needs a descriptor or memory of the test's own is set up before this
      // block. Inside it the results only go into plain variables, and the checks follow once the
      // limit is restored.
      DescriptorSqueeze squeeze(c.free);
      lowered = squeeze.lowered();
      status = OsdAcceptEx(listener, server, &peer, &cause);
      freeAfter = DescriptorSqueeze::Free();
    }
    ASSERT_TRUE(lowered);
    if (c.accepted) {
      EXPECT_EQ(status, SVC_OK);
      EXPECT_EQ(freeAfter, c.free - 1);
    } else {
      // The status says that the accept failed and the separate cause says why, so a caller can
      // tell a shortage from other failures.
      EXPECT_EQ(status, SVC_ACCEPT_FAILED);
      EXPECT_EQ(cause, SVC_OS_TOO_MANY_FILES);
      EXPECT_EQ(server->open, 0u);
      // The count is as before the call, so the descriptor of the dropped connection was closed
      // again.
      EXPECT_EQ(freeAfter, c.free);
    }
  }
}

// Once released, a socket has its open field at 0 and each call tried here refuses it as a bad
// argument, a second release included. This keeps a descriptor number that the system may since
// have given to something else from being used.
TEST_F(SocketTest, ReleasedSocketIsRefused) {
  _tagSYSSOCK* socket = Socket();
  ASSERT_EQ(SvcReleaseSocket(socket), SVC_OK);
  EXPECT_EQ(socket->open, 0u);
  uint8_t byte = 0;
  uint32_t count = 1;
  _tagSYSADR address = Ipv4(127, 0, 0, 1, 9);
  EXPECT_EQ(SvcReleaseSocket(socket), SVC_BAD_ARGUMENT);
  EXPECT_EQ(OsdShutdownSocket(socket), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcSend(socket, 1, &byte), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcRecv(socket, 1, &byte), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcSendTo(socket, &address, &count, &byte), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcConnect(socket, &address), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcListen(socket, 1), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcSetSocketRecvTimeout(socket, 1), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcEnableSocketBroadcasts(socket), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcAllocateSocket(7, 0, socket), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcSend(nullptr, 0, nullptr), SVC_BAD_ARGUMENT);
}

// ---- Waits ----

TEST_F(SocketTest, WaitMarksExactlyTheReadableSockets) {
  // More sockets than a wait keeps on its stack, absent entries between them.
  constexpr size_t kSockets = 20;
  std::vector<_tagSYSSOCK*> list;
  std::vector<_tagSYSADR> addresses(kSockets);
  // Socket i sits at entry 2i with a null entry behind it, 40 entries in all. Null entries are
  // allowed and must not shift the marks of the others.
  for (size_t i = 0; i < kSockets; ++i) {
    list.push_back(Bound(SYSSOCK_DATAGRAM, &addresses[i]));
    list.push_back(nullptr);
  }
  const uint32_t entries = static_cast<uint32_t>(list.size());
  EXPECT_EQ(SvcWaitForMultiRecv(entries, list.data(), kShortWait), SVC_TIMEOUT);
  // After a time-out no socket may be marked as ready, and asking about a null entry gives 0 as
  // well.
  for (_tagSYSSOCK* socket : list) EXPECT_EQ(SvcIsSocketReady(socket), 0u);

  // One datagram at a time, so that exactly one socket is readable at each wait.
  for (size_t target : {size_t{17}, size_t{3}}) {
    SCOPED_TRACE(target);
    uint32_t count = 1;
    ASSERT_EQ(SvcSendTo(list[0], &addresses[target], &count, "x"), SVC_OK);
    ASSERT_EQ(SvcWaitForMultiRecv(entries, list.data(), kLongWait), SVC_OK);
    for (size_t i = 0; i < kSockets; ++i) {
      // Checks the others too: in the second round a mark left on socket 17 from the first would
      // show up here.
      EXPECT_EQ(SvcIsSocketReady(list[2 * i]), i == target ? 1u : 0u) << "socket " << i;
    }
    uint8_t byte = 0;
    _tagSYSADR from{};
    // Takes the datagram off again, since socket 17 would otherwise still be readable while socket
    // 3 is being tested.
    ASSERT_EQ(SvcRecvFrom(list[2 * target], 1, &from, &count, &byte), SVC_OK);
  }
}

// With nothing to watch, the wait serves as a plain sleep and must not return early; a single null
// socket behaves the same. A null list with a count above 0 is refused instead.
TEST_F(SocketTest, WaitWithoutSocketsSleepsTheWholeTimeout) {
  _tagSYSSOCK* none[3] = {};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SvcWaitForMultiRecv(3, none, kShortWait), SVC_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kShortWait));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(SvcWaitForRecv(nullptr, kShortWait), SVC_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kShortWait));
  EXPECT_EQ(SvcWaitForMultiRecv(2, nullptr, 0), SVC_BAD_ARGUMENT);
}

// A wait that ignored the close would leave a server waiting for data that can no longer come.
TEST_F(SocketTest, WaitSeesAClosedPeer) {
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  Connect(&client, &server);
  ASSERT_EQ(SvcReleaseSocket(client), SVC_OK);
  ASSERT_EQ(SvcWaitForRecv(server, kLongWait), SVC_OK);
  EXPECT_EQ(SvcIsSocketReady(server), 1u);
}

// ---- Datagrams ----

TEST_F(SocketTest, DatagramsCarryTheirSender) {
  _tagSYSADR senderAddress{};
  _tagSYSADR receiverAddress{};
  _tagSYSSOCK* sender = Bound(SYSSOCK_DATAGRAM, &senderAddress);
  _tagSYSSOCK* receiver = Bound(SYSSOCK_DATAGRAM, &receiverAddress);
  Bytes sent = Pattern(999);
  // The count goes in as the length to send and comes back as the length sent.
  uint32_t count = static_cast<uint32_t>(sent.size());
  ASSERT_EQ(SvcSendTo(sender, &receiverAddress, &count, sent.data()), SVC_OK);
  EXPECT_EQ(count, sent.size());
  Bytes received(2048);
  _tagSYSADR from;
  // The pattern shows that the receive writes the whole sender address, as the comparison below
  // covers the full structure.
  std::memset(&from, 0xAB, sizeof from);
  uint32_t got = 0;
  ASSERT_EQ(
      SvcRecvFrom(receiver, static_cast<uint32_t>(received.size()), &from, &got, received.data()),
      SVC_OK);
  // The buffer has room for 2048 bytes; the count returned is the datagram's own length.
  ASSERT_EQ(got, sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), received.begin()));
  EXPECT_EQ(std::memcmp(&from, &senderAddress, sizeof from), 0);

  _tagSYSADR empty{};
  EXPECT_EQ(SvcSendTo(sender, &empty, &count, sent.data()), SVC_BAD_ARGUMENT);
}

TEST_F(SocketTest, OptionsOnAnOpenSocket) {
  _tagSYSSOCK* socket = Socket(SYSSOCK_DATAGRAM);
  EXPECT_EQ(SvcEnableSocketBroadcasts(socket), SVC_OK);
  EXPECT_EQ(SvcDisableSocketBroadcasts(socket), SVC_OK);
  EXPECT_EQ(SvcSetSocketRecvBufferSize(socket, 65536), SVC_OK);
  EXPECT_EQ(SvcSetSocketSendTimeout(socket, 1500), SVC_OK);
  _tagSYSADR address{};
  // A datagram socket needs a local address before anything can be sent to it. Nobody sends here,
  // so that the time-out is what ends the receive.
  ASSERT_EQ(OsdBindSocket(socket, "localhost", 0), SVC_OK);
  ASSERT_EQ(OsdGetLocalSocketAddress(socket, &address), SVC_OK);
  // The receive time-out set as an option ends a receive that gets nothing.
  ASSERT_EQ(SvcSetSocketRecvTimeout(socket, kShortWait), SVC_OK);
  uint8_t buffer[16];
  uint32_t got = 0;
  _tagSYSADR from{};
  EXPECT_EQ(SvcRecvFrom(socket, sizeof buffer, &from, &got, buffer), SVC_TIMEOUT);
}

// Both ends of a stream on this machine take a loss-based congestion control whatever the
// system's default, here a pacing one (BBR) that slows large requests over loopback; the
// accepted side as well as the connecting one.
TEST_F(SocketTest, StreamsWithinTheMachineUseALossBasedCongestionControl) {
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  Connect(&client, &server);
  for (_tagSYSSOCK* socket : {client, server}) {
    char name[32] = {};
    // One byte less than the array, so that the name stays terminated even if it fills the space
    // offered.
    socklen_t length = sizeof name - 1;
    ASSERT_EQ(getsockopt(static_cast<int>(socket->descriptor), IPPROTO_TCP, TCP_CONGESTION, name,
                         &length),
              0);
    const std::string control(name);
    // Either of the two loss-based controls will do, as which of them is available depends on the
    // system.
    EXPECT_TRUE(control == "cubic" || control == "reno") << control;
  }
}

// ---- The node's own addresses ----

TEST_F(SocketTest, LocalAddressesLeaveOutLoopback) {
  _tagSYSADRENUM walk;
  // The first call has to set up the walk by itself, whatever the structure held before.
  std::memset(&walk, 0xAB, sizeof walk);
  uint32_t status = SvcFindFirstLocalAddress(&walk);
  uint32_t found = 0;
  // The bound stops a walk that never ends; in that case the status is still a success and the
  // check after the loop fails. A machine with loopback alone finds nothing, which passes as well.
  for (; status == SVC_OK && found <= 32; status = SvcFindNextLocalAddress(&walk)) {
    ++found;
    EXPECT_EQ(walk.current.family, SYSADR_FAMILY_IPV4);
    EXPECT_EQ(SvcIsAddressLocalhost(&walk.current), 0u);
  }
  EXPECT_EQ(status, SVC_NO_MORE);
  EXPECT_EQ(trace_.Matching("Sock: Found address ").size(), found);
  // Asking again after the end gives the same answer until the walk is closed. After that both
  // calls are refused, as is closing a walk that was never started.
  EXPECT_EQ(SvcFindNextLocalAddress(&walk), SVC_NO_MORE);
  EXPECT_EQ(SvcFindLocalAddressClose(&walk), SVC_OK);
  EXPECT_EQ(SvcFindLocalAddressClose(&walk), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcFindNextLocalAddress(&walk), SVC_BAD_ARGUMENT);
  _tagSYSADRENUM never{};
  EXPECT_EQ(SvcFindLocalAddressClose(&never), SVC_BAD_ARGUMENT);
}

// The call always has to report that it is not supported here, and the pattern proves that it
// leaves the caller's address untouched.
TEST_F(SocketTest, BestRouteIsNotSupported) {
  _tagSYSADR destination = Ipv4(10, 0, 0, 1, 1);
  _tagSYSADR local;
  std::memset(&local, 0xAB, sizeof local);
  _tagSYSADR before = local;
  EXPECT_EQ(SvcGetBestRoute(&destination, &local), SVC_NOT_SUPPORTED);
  EXPECT_EQ(std::memcmp(&local, &before, sizeof local), 0);
}

}  // namespace
