// The Windows layer's sockets over the stand-in's Winsock, talking real loopback TCP: a held
// port, sends cut to the send size, a peer that closes mid-receive, a wait over more sockets
// than Winsock's own set holds, address texts, datagrams, and the machine's own addresses from
// the adapter list of worlds with none, one and several adapters.
#include "sup/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "machine_world.h"
#include "memory_int.h"
#include "socket_int.h"
#include "sup/memory.h"
#include "sup/trace.h"
#include "trace_int.h"
#include "w32sim/winsockworld.h"
#include "w32sim/world.h"

namespace {

// The trace class of the socket lines. SetUp enables it and Sink keeps lines of this class alone,
// so a test can compare the kept lines exactly.
constexpr uint32_t kSocketTrace = 12;

// Tests get their sockets through NewSocket, Listener and Pair, which park them in sockets_. A
// test may release one early; TearDown releases those still open before it shuts the manager down
// and expects no socket or Winsock start left. The traced lines collect in lines_, which a test
// clears just before the call it watches.
class WindowsSocketTest : public MachineWorldFixture {
 protected:
  void SetUp() override {
    MachineWorldFixture::SetUp();
    PrvSetTraceSink(&Sink, this);
    ASSERT_EQ(SvcEnableMessage(kSocketTrace), SVC_OK);
    // Tests copy these settings, change a field and set the copy. TearDown puts the saved ones
    // back so that the change does not reach the next test.
    PrvGetSocketSettings(&saved_);
  }
  void TearDown() override {
    for (_tagSYSSOCK& socket : sockets_) {
      // A release clears the open mark. Releasing such a socket again would return
      // SVC_BAD_ARGUMENT and fail the check here.
      if (socket.open != 0) {
        EXPECT_EQ(OsdReleaseSocket(&socket), SVC_OK);
      }
    }
    if (network_) {
      PrvSetNetworkSupport(0);
      EXPECT_EQ(OsdDeinitSocketManager(), SVC_OK);
      EXPECT_EQ(W32SimSocketCount(), 0u);
      EXPECT_EQ(W32SimWinsockStarts(), 0u);
    }
    PrvSetSocketSettings(&saved_);
    // The sink's context is this fixture, so the sink is taken out before the fixture goes.
    PrvSetTraceSink(nullptr, nullptr);
    MachineWorldFixture::TearDown();
  }
  void StartNetwork(std::map<std::string, std::string> files = {}) {
    Start(std::move(files), {});
    ASSERT_EQ(OsdInitSocketManager(), SVC_OK);
    PrvSetNetworkSupport(1);
    network_ = true;
  }
  static void Sink(uint32_t traceClass, const char* line, void* context) {
    auto* self = static_cast<WindowsSocketTest*>(context);
    const std::lock_guard<std::mutex> lock(self->mutex_);
    // The continuation bit is masked off, so lines that carry it count as the same class.
    if ((traceClass & ~TRACE_CONTINUATION) == kSocketTrace) self->lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void ForgetLines() {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Blocks in use by the layer's memory manager. Equal counts before and after a call show that it
  // freed what it took.
  static uint32_t Blocks() {
    PRV_MEMORY_STATISTICS statistics{};
    PrvGetMemoryStatistics(&statistics);
    return statistics.blocksInUse;
  }
  static _tagSYSADR Address(const char* text, uint32_t port = 0) {
    _tagSYSADR address{};
    EXPECT_EQ(SvcGetAddressFromString(text, &address), SVC_OK) << text;
    // The port is set last, over what the parser left: for a text without a port that is the
    // node's port from the settings, not 0.
    address.port = port;
    return address;
  }
  _tagSYSSOCK* NewSocket(uint32_t type = SYSSOCK_STREAM, uint32_t protocol = SYSSOCK_PROTOCOL_TCP) {
    sockets_.emplace_back();
    _tagSYSSOCK* socket = &sockets_.back();
    EXPECT_EQ(OsdAllocateSocket(type, protocol, socket), SVC_OK);
    return socket;
  }
  // A listener on a free loopback port, and that port.
  _tagSYSSOCK* Listener(uint32_t* port) {
    _tagSYSSOCK* listener = NewSocket();
    // Port 0 lets the system pick a free port, which is known only after the bind and so is read
    // back from the socket.
    EXPECT_EQ(OsdBindSocket(listener, "127.0.0.1", 0), SVC_OK);
    EXPECT_EQ(OsdListen(listener, 256), SVC_OK);
    _tagSYSADR local{};
    EXPECT_EQ(OsdGetLocalSocketAddress(listener, &local), SVC_OK);
    *port = local.port;
    return listener;
  }
  // A connected pair through the listener: the client's end and the server's.
  void Pair(_tagSYSSOCK* listener, uint32_t port, _tagSYSSOCK** client, _tagSYSSOCK** server) {
    *client = NewSocket();
    const _tagSYSADR peer = Address("127.0.0.1", port);
    // Connecting before accepting works on one thread because the system completes the handshake
    // for a listening socket by itself. A failed assertion leaves this helper alone, so tests wrap
    // the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(OsdConnect(*client, &peer), SVC_OK);
    // OsdAccept fills this empty record. NewSocket would first put a socket of its own in it,
    // whose handle would then be lost.
    sockets_.emplace_back();
    *server = &sockets_.back();
    _tagSYSADR from{};
    ASSERT_EQ(OsdAccept(listener, *server, &from), SVC_OK);
    EXPECT_EQ(from.family, static_cast<uint32_t>(SYSADR_FAMILY_IPV4));
    EXPECT_EQ(from.address[0], 127);
  }
  // A connected pair through a listener of its own.
  void Connected(_tagSYSSOCK** client, _tagSYSSOCK** server) {
    uint32_t port = 0;
    _tagSYSSOCK* listener = Listener(&port);
    Pair(listener, port, client, server);
  }
  static std::string Hex(uint32_t handle) {
    char text[16];
    // Eight lowercase digits with leading zeros, as the trace lines print a handle: 26 gives
    // 0000001a.
    std::snprintf(text, sizeof text, "%08x", handle);
    return text;
  }

  // Stable addresses: sockets are handed out by pointer.
  std::deque<_tagSYSSOCK> sockets_;
  PRV_SOCKET_SETTINGS saved_{};
  bool network_ = false;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(WindowsSocketTest, APortThatIsHeldIsInUseAndOneInTimeWaitIsNot) {
  StartNetwork();
  uint32_t port = 0;
  _tagSYSSOCK* listener = Listener(&port);
  _tagSYSSOCK* second = NewSocket();
  ForgetLines();
  EXPECT_EQ(OsdBindSocket(second, "127.0.0.1", port), SVC_ADDRESS_IN_USE);
  EXPECT_EQ(OsdBindSocket(second, nullptr, port), SVC_ADDRESS_IN_USE);
  const std::string bindLine =
      "Sock: Failed to bind              Handle: " + Hex(second->descriptor) + " lastError: 10048";
  EXPECT_EQ(Lines(), (std::vector<std::string>{bindLine, bindLine}));

  // The server's end closes first, so the port's connection lingers in TIME_WAIT.
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  ASSERT_NO_FATAL_FAILURE(Pair(listener, port, &client, &server));
  EXPECT_EQ(OsdReleaseSocket(server), SVC_OK);
  EXPECT_EQ(OsdReleaseSocket(listener), SVC_OK);
  uint8_t byte = 0;
  // The receive waits until the server's close has arrived, so the client's own close comes second
  // and the lingering end is the server's, on the listener's port.
  EXPECT_EQ(OsdRecv(client, 1, &byte), SVC_PEER_CLOSED);
  EXPECT_EQ(OsdReleaseSocket(client), SVC_OK);
  _tagSYSSOCK* again = NewSocket();
  EXPECT_EQ(OsdBindSocket(again, "127.0.0.1", port), SVC_OK);
  EXPECT_EQ(OsdListen(again, 4), SVC_OK);
  EXPECT_EQ(OsdReleaseSocket(again), SVC_OK);
  // A second release is refused by the record's state. Closing the old handle number again could
  // hit another socket that has since been given it.
  EXPECT_EQ(OsdReleaseSocket(again), SVC_BAD_ARGUMENT);
}

TEST_F(WindowsSocketTest, ASendIsCutToTheSendSizeAndAllBytesArrive) {
  StartNetwork();
  struct Case {
    int32_t sendSize;
    uint32_t bytes;
    uint64_t sends;
  };
  // A send goes out in pieces of at most the send size: 10000 bytes at 4096 are 4096, 4096 and
  // 1808, three sends. Exactly 4096 bytes take one, with no empty send after it. The system
  // default does not cut, and zero bytes succeed without a send.
  const Case cases[] = {
      {4096, 10000, 3}, {4096, 4096, 1}, {PRV_SOCKET_SYSTEM_DEFAULT, 10000, 1},
      {1, 5, 5},        {4096, 0, 0},
  };
  uint32_t port = 0;
  _tagSYSSOCK* listener = Listener(&port);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sendSize << " " << c.bytes);
    PRV_SOCKET_SETTINGS settings = saved_;
    settings.maxSendSize = c.sendSize;
    PrvSetSocketSettings(&settings);
    _tagSYSSOCK* client = nullptr;
    _tagSYSSOCK* server = nullptr;
    ASSERT_NO_FATAL_FAILURE(Pair(listener, port, &client, &server));
    std::vector<uint8_t> out(c.bytes);
    for (uint32_t i = 0; i < c.bytes; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint64_t before = W32SimCallCount("send");
    ASSERT_EQ(OsdSend(client, c.bytes, out.data()), SVC_OK);
    EXPECT_EQ(W32SimCallCount("send") - before, c.sends);
    std::vector<uint8_t> in(c.bytes);
    ASSERT_EQ(OsdRecv(server, c.bytes, in.data()), SVC_OK);
    EXPECT_EQ(in, out);
    EXPECT_EQ(OsdReleaseSocket(client), SVC_OK);
    EXPECT_EQ(OsdReleaseSocket(server), SVC_OK);
  }
}

TEST_F(WindowsSocketTest, APeerThatClosesMidReceiveIsClosedAndTraced) {
  StartNetwork();
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  ASSERT_NO_FATAL_FAILURE(Connected(&client, &server));
  const char half[] = "half";
  ASSERT_EQ(OsdSend(client, 4, half), SVC_OK);
  ASSERT_EQ(OsdReleaseSocket(client), SVC_OK);
  ForgetLines();
  char buffer[8] = {};
  // The call asks for 8 bytes, gets 4 and then meets the close. It reports the close rather than a
  // short count, yet the bytes that came stay in the buffer.
  EXPECT_EQ(OsdRecv(server, sizeof buffer, buffer), SVC_PEER_CLOSED);
  EXPECT_EQ(std::string(buffer, 4), "half");
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix =
      "Sock: Socket closed on recv       Handle: " + Hex(server->descriptor) + " lastError: ";
  // The number after the prefix is left unchecked: an orderly close is no Winsock error, so it
  // does not fix what the last error is.
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);

  // A receive failure of Winsock itself is an error, traced as one.
  W32SimFailCalls("recv", 1, WSAECONNRESET);
  ForgetLines();
  // The error is forced because this peer closed in good order. Unlike the close it has its own
  // status and line, and here the error number is checked too.
  EXPECT_EQ(OsdRecv(server, 1, buffer), SVC_CONNECTION_DEAD);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Sock: Received socket error on recv      Handle: " +
                                               Hex(server->descriptor) + " lastError: 10054"}));
}

TEST_F(WindowsSocketTest, AWaitWatchesEverySocketGivenAndMarksTheReadyOnes) {
  StartNetwork();
  uint32_t port = 0;
  _tagSYSSOCK* listener = Listener(&port);
  struct Case {
    uint32_t pairs;
    std::vector<uint32_t> written;
  };
  // Winsock's set holds 64 sockets by default, so among 200 the entries 63 and 64 lie on either
  // side of that limit; 0 and 199 are the ends of the list.
  const Case cases[] = {
      {3, {1}},
      {200, {0, 63, 64, 150, 199}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    std::vector<_tagSYSSOCK*> clients;
    std::vector<_tagSYSSOCK*> servers;
    for (uint32_t i = 0; i < c.pairs; ++i) {
      _tagSYSSOCK* client = nullptr;
      _tagSYSSOCK* server = nullptr;
      ASSERT_NO_FATAL_FAILURE(Pair(listener, port, &client, &server));
      clients.push_back(client);
      servers.push_back(server);
    }
    const uint32_t blocks = Blocks();
    EXPECT_EQ(OsdWaitForMultiRecv(c.pairs, servers.data(), 0), SVC_TIMEOUT);
    for (uint32_t i : c.written) ASSERT_EQ(OsdSend(clients[i], 1, "x"), SVC_OK);
    // An empty entry and a listed socket twice are taken as they come.
    std::vector<_tagSYSSOCK*> list = servers;
    list.push_back(nullptr);
    list.push_back(servers[0]);
    // The bytes are on their way over loopback: the wait takes the first, the next wait the
    // rest.
    std::vector<uint32_t> ready;
    while (ready.size() < c.written.size()) {
      ASSERT_EQ(OsdWaitForMultiRecv(static_cast<uint32_t>(list.size()), list.data(), 10000),
                SVC_OK);
      for (uint32_t i = 0; i < c.pairs; ++i) {
        // The test relies on a wait clearing the marks left by the one before. A stale mark would
        // list a socket twice and leave the receive below waiting for a byte that was never sent.
        if (servers[i]->ready == 0) continue;
        ready.push_back(i);
        char byte = 0;
        ASSERT_EQ(OsdRecv(servers[i], 1, &byte), SVC_OK);
      }
    }
    std::sort(ready.begin(), ready.end());
    EXPECT_EQ(ready, c.written);
    EXPECT_EQ(Blocks(), blocks);
    for (uint32_t i = 0; i < c.pairs; ++i) {
      EXPECT_EQ(OsdReleaseSocket(clients[i]), SVC_OK);
      EXPECT_EQ(OsdReleaseSocket(servers[i]), SVC_OK);
    }
  }
  // A list without a socket sleeps its time.
  _tagSYSSOCK closed{};
  // A zeroed record has no open socket and is passed over like the null entry. Winsock's select
  // fails on empty sets instead of waiting, so the layer must sleep without calling it, which the
  // unchanged count shows.
  _tagSYSSOCK* empty[2] = {nullptr, &closed};
  const uint64_t selects = W32SimCallCount("select");
  EXPECT_EQ(OsdWaitForMultiRecv(2, empty, 1), SVC_TIMEOUT);
  EXPECT_EQ(W32SimCallCount("select"), selects);
}

TEST_F(WindowsSocketTest, AddressTextsAreDottedOrResolvedByName) {
  StartNetwork();
  struct Case {
    const char* text;
    uint32_t status;
    uint8_t octets[4];
    uint64_t lookups;
  };
  // A dotted text is read without a lookup, a name costs one, and so does a name that fails. The
  // .invalid ending is reserved never to resolve.
  const Case cases[] = {
      {"10.1.2.3", SVC_OK, {10, 1, 2, 3}, 0},
      {"192.168.0.254", SVC_OK, {192, 168, 0, 254}, 0},
      {"localhost", SVC_OK, {127, 0, 0, 1}, 1},
      {"no-such-host.invalid", SVC_UNRESOLVED, {0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    _tagSYSADR address;
    // The filler shows that the call writes the address, family and port itself, and sets them to
    // zero when the name is not resolved.
    std::memset(&address, 0xA5, sizeof address);
    const uint64_t before = W32SimCallCount("gethostbyname");
    EXPECT_EQ(OsdGetAddressFromString(c.text, &address), c.status);
    EXPECT_EQ(W32SimCallCount("gethostbyname") - before, c.lookups);
    EXPECT_EQ(std::memcmp(address.address, c.octets, 4), 0);
    EXPECT_EQ(address.family, c.status == SVC_OK ? uint32_t{SYSADR_FAMILY_IPV4} : 0u);
    EXPECT_EQ(address.port, 0u);
  }
}

TEST_F(WindowsSocketTest, ConnectionsAndDatagramsCarryTheirPeersAddress) {
  StartNetwork();
  _tagSYSSOCK* nowhere = NewSocket();
  _tagSYSADR wrongKind = Address("127.0.0.1", 1);
  wrongKind.family = 2;
  EXPECT_EQ(OsdConnect(nowhere, &wrongKind), SVC_BAD_ARGUMENT);
  // A port nobody listens on: the listener that had it is gone.
  uint32_t port = 0;
  _tagSYSSOCK* gone = Listener(&port);
  ASSERT_EQ(OsdReleaseSocket(gone), SVC_OK);
  ForgetLines();
  const _tagSYSADR refused = Address("127.0.0.1", port);
  EXPECT_EQ(OsdConnect(nowhere, &refused), SVC_CONNECT_FAILED);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Sock: Failed to connect lastError: 10061"}));

  _tagSYSSOCK* receiver = NewSocket(SYSSOCK_DATAGRAM, SYSSOCK_PROTOCOL_UDP);
  _tagSYSSOCK* sender = NewSocket(SYSSOCK_DATAGRAM, SYSSOCK_PROTOCOL_UDP);
  ASSERT_EQ(OsdBindSocket(receiver, "127.0.0.1", 0), SVC_OK);
  ASSERT_EQ(OsdBindSocket(sender, "127.0.0.1", 0), SVC_OK);
  _tagSYSADR to{};
  _tagSYSADR senderAddress{};
  ASSERT_EQ(OsdGetLocalSocketAddress(receiver, &to), SVC_OK);
  ASSERT_EQ(OsdGetLocalSocketAddress(sender, &senderAddress), SVC_OK);
  EXPECT_NE(to.port, 0u);
  // The count goes in as the bytes to send and comes back as the bytes sent. On the receive the
  // room is a separate argument and the count is set by the call.
  uint32_t count = 5;
  ASSERT_EQ(OsdSendTo(sender, &to, &count, "hello"), SVC_OK);
  EXPECT_EQ(count, 5u);
  char buffer[16] = {};
  _tagSYSADR from;
  std::memset(&from, 0xA5, sizeof from);
  count = 0;
  ASSERT_EQ(OsdRecvFrom(receiver, sizeof buffer, &from, &count, buffer), SVC_OK);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  const _tagSYSADR expected = Address("127.0.0.1", senderAddress.port);
  // The whole record is compared with one built from zeros, so filler left in a field by the
  // receive would fail the test.
  EXPECT_EQ(std::memcmp(&from, &expected, sizeof from), 0);
  EXPECT_EQ(OsdEnableSocketBroadcasts(sender), SVC_OK);
  EXPECT_EQ(OsdDisableSocketBroadcasts(sender), SVC_OK);
}

// Windows paces nothing over loopback: both ends of a stream within the machine take a
// loss-based congestion control of this machine, whatever its default (here a pacing one that
// slows large requests), the accepted end as well as the connecting one.
TEST_F(WindowsSocketTest, StreamsWithinTheMachineUseALossBasedCongestionControl) {
  StartNetwork();
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  ASSERT_NO_FATAL_FAILURE(Connected(&client, &server));
  for (const _tagSYSSOCK* socket : {client, server}) {
    // The stand-in's handle is this machine's descriptor.
    char name[32] = {};
    socklen_t length = sizeof name - 1;
    ASSERT_EQ(getsockopt(static_cast<int>(socket->descriptor), IPPROTO_TCP, TCP_CONGESTION, name,
                         &length),
              0);
    const std::string control(name);
    EXPECT_TRUE(control == "cubic" || control == "reno") << control;
  }
}

TEST_F(WindowsSocketTest, ATimedOutReceiveIsATimeOutAndNotTraced) {
  StartNetwork();
  _tagSYSSOCK* client = nullptr;
  _tagSYSSOCK* server = nullptr;
  ASSERT_NO_FATAL_FAILURE(Connected(&client, &server));
  ASSERT_EQ(OsdSetSocketRecvTimeout(server, 20), SVC_OK);
  ForgetLines();
  uint32_t got = 7;
  char buffer[4];
  EXPECT_EQ(OsdRecvWaiting(server, sizeof buffer, buffer, &got), SVC_TIMEOUT);
  EXPECT_EQ(got, 0u);
  // The same silence is a success with no bytes here, where OsdRecvWaiting calls it a time-out.
  EXPECT_EQ(OsdRecvSome(server, sizeof buffer, buffer, &got), SVC_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(Lines().empty());
  ASSERT_EQ(OsdSend(client, 2, "ab"), SVC_OK);
  EXPECT_EQ(OsdSleepForRecv(server, 10000), SVC_OK);
  EXPECT_EQ(server->ready, 1u);
  // Two bytes are enough for a buffer of four: the call returns what is there and does not wait to
  // fill it. The sleep before it keeps the short receive limit from running out first.
  EXPECT_EQ(OsdRecvWaiting(server, sizeof buffer, buffer, &got), SVC_OK);
  EXPECT_EQ(std::string(buffer, got), "ab");
}

// Worlds of no adapter, the default loopback alone, and several adapters.
struct WalkCase {
  const char* name;
  const char* adapters;  // null: the world lists none
  // SVC_OK when there is an address to find; any other status is also the one the walk ends with.
  uint32_t firstStatus;
  std::vector<std::string> found;
  std::vector<std::string> lines;
};

class LocalAddressTest : public WindowsSocketTest, public testing::WithParamInterface<WalkCase> {};

TEST_P(LocalAddressTest, TheSearchSkipsUnsetAndLoopbackAddressesAndFreesTheList) {
  const WalkCase& c = GetParam();
  std::map<std::string, std::string> files;
  // A null text adds no adapters entry, and the world then offers its software loopback.
  if (c.adapters != nullptr) files.emplace("adapters", c.adapters);
  StartNetwork(files);
  // The kernel's parser gives an address without a port the node's.
  PRV_SOCKET_SETTINGS settings = saved_;
  settings.port = 4711;
  PrvSetSocketSettings(&settings);
  const uint32_t blocks = Blocks();
  ForgetLines();
  _tagSYSADRENUM walk;
  std::memset(&walk, 0x5A, sizeof walk);
  uint32_t status = OsdFindFirstLocalAddress(&walk);
  EXPECT_EQ(status, c.firstStatus);
  std::vector<std::string> found;
  // One address more than expected is let in before the loop stops, so a surplus shows in the
  // comparison and an endless walk still ends.
  for (; status == SVC_OK && found.size() <= c.found.size();
       status = OsdFindNextLocalAddress(&walk)) {
    char text[32];
    ASSERT_EQ(SvcGetStringFromAddress(&walk.current, sizeof text, text), SVC_OK);
    found.emplace_back(text);
    EXPECT_EQ(walk.current.family, static_cast<uint32_t>(SYSADR_FAMILY_IPV4));
  }
  EXPECT_EQ(found, c.found);
  const uint32_t expectedEnd = c.firstStatus == SVC_OK ? SVC_NO_MORE : c.firstStatus;
  EXPECT_EQ(status, expectedEnd);
  // When the adapter list cannot be had, the walk is never opened and its close is refused. A walk
  // that finds no address is open all the same and must be closed once.
  if (c.firstStatus == SVC_OS_ERROR) {
    EXPECT_EQ(OsdFindLocalAddressClose(&walk), SVC_BAD_ARGUMENT);
  } else {
    // Asking again after the end gives the same answer and adds no line to the trace.
    EXPECT_EQ(OsdFindNextLocalAddress(&walk), SVC_NO_MORE);
    EXPECT_EQ(OsdFindLocalAddressClose(&walk), SVC_OK);
    EXPECT_EQ(OsdFindLocalAddressClose(&walk), SVC_BAD_ARGUMENT);
  }
  EXPECT_EQ(Blocks(), blocks);
  EXPECT_EQ(Lines(), c.lines);
}

// In the last world the adapters are walked in the order of the text, not of their index: the
// loopback with index 1 comes third. The card without an ip and the loopback each leave an
// enumerating line and an end line but no found line.
INSTANTIATE_TEST_SUITE_P(
    Worlds, LocalAddressTest,
    testing::Values(
        WalkCase{"NoAdapter",
                 "",
                 SVC_OS_ERROR,
                 {},
                 {"Sock: Unexpected os error 232 when getting adapter info",
                  "Sock: Failed to get adapter info status 122: Unknown error"}},
        WalkCase{"TheLoopbackAlone",
                 nullptr,
                 SVC_NO_MORE,
                 {},
                 {"Sock: Enumerating addresses on adapter Software Loopback Interface 1",
                  "Sock: No more addresses found on adapter Software Loopback Interface 1",
                  "Sock: No more adapters detected"}},
        WalkCase{"Several",
                 "[unset]\nindex=3\nname={A}\ndescription=Unset Card\naddress=00-1A-2B-3C-4D-01\n"
                 "[first]\nindex=4\nname={B}\ndescription=First Card\naddress=00-1A-2B-3C-4D-02\n"
                 "ip=10.0.1.5/24\n"
                 "[loop]\nindex=1\nname={C}\ndescription=Loop\nip=127.0.0.1/8\n"
                 "[second]\nindex=5\nname={D}\ndescription=Second Card\n"
                 "address=00-1A-2B-3C-4D-03\nip=192.168.7.9/16\n",
                 SVC_OK,
                 {"10.0.1.5:4711", "192.168.7.9:4711"},
                 {"Sock: Enumerating addresses on adapter Unset Card",
                  "Sock: No more addresses found on adapter Unset Card",
                  "Sock: Enumerating addresses on adapter First Card",
                  "Sock: Found address 10.0.1.5:4711",
                  "Sock: No more addresses found on adapter First Card",
                  "Sock: Enumerating addresses on adapter Loop",
                  "Sock: No more addresses found on adapter Loop",
                  "Sock: Enumerating addresses on adapter Second Card",
                  "Sock: Found address 192.168.7.9:4711",
                  "Sock: No more addresses found on adapter Second Card",
                  "Sock: No more adapters detected"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
