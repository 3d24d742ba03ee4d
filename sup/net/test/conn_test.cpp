// Tests of connection records and the handshake: the handshake's bytes, the security matrix,
// received texts that are not terminated, and the event-handler table; then, in a kernel
// started with the Connection Manager on loopback and a port of the test's own, the master
// socket's handshake, local and GUI connections, the purpose, the node's connection list, and a
// stop beside a release still in the work pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conn_int.h"
#include "driver_int.h"
#include "handle_fixture.h"
#include "kernel_int.h"
#include "kernel_tree.h"
#include "msgmask_int.h"
#include "service_fixture.h"
#include "socket_int.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/transfer.h"
#include "trace_int.h"

namespace {

TEST(Handshake, EncodesEveryFieldLittleEndianAt146Bytes) {
  PRV_HANDSHAKE handshake{};
  handshake.kind = SVC_PACKET_HANDSHAKE_CLIENT;
  handshake.flags = SVC_PACKET_FLAG_ANY_REVISION;
  handshake.revision = SVC_PROTOCOL_REVISION;
  handshake.length = PRV_HANDSHAKE_BYTES;
  handshake.handle = 0x11223344;
  handshake.keyWord1 = 0xA1A2A3A4;
  handshake.keyWord2 = 0xB1B2B3B4;
  handshake.security = 2;
  handshake.address.address[0] = 127;
  handshake.address.address[3] = 1;
  handshake.address.family = SYSADR_FAMILY_IPV4;
  handshake.address.port = 3900;
  std::strcpy(handshake.nodeName, "node");
  std::strcpy(handshake.purpose, "why");
  uint8_t bytes[PRV_HANDSHAKE_BYTES];
  // The buffer starts as 0xEE and the expected bytes as 0, so a gap that the encoder fails to
  // write shows up as a difference.
  std::memset(bytes, 0xEE, sizeof bytes);
  PrvEncodeHandshake(handshake, bytes);
  std::vector<uint8_t> expected(PRV_HANDSHAKE_BYTES, 0);
  const uint8_t head[] = {0x54, 0x84, 0x04, 0x00, 0,    0,    0,    0,    0x00, 0x01, 0,    0,
                          0x92, 0,    0,    0,    0,    0,    0,    0,    0x44, 0x33, 0x22, 0x11,
                          0xA4, 0xA3, 0xA2, 0xA1, 0xB4, 0xB3, 0xB2, 0xB1, 2,    0,    0,    0};
  std::memcpy(expected.data(), head, sizeof head);
  expected[36] = 127;
  expected[39] = 1;
  expected[68] = 1;     // family
  expected[72] = 0x3C;  // port 3900
  expected[73] = 0x0F;
  // The two texts are 31-byte fields: 84 + 31 = 115 for the purpose, and 115 + 31 = 146, the whole
  // length.
  std::memcpy(expected.data() + 84, "node", 4);
  std::memcpy(expected.data() + 115, "why", 3);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof bytes), expected);

  // Decoding and encoding again must give the same 146 bytes, so a field that the decoder misses
  // or misplaces is caught without comparing the fields one by one.
  PRV_HANDSHAKE decoded{};
  PrvDecodeHandshake(bytes, &decoded);
  uint8_t again[PRV_HANDSHAKE_BYTES];
  PrvEncodeHandshake(decoded, again);
  EXPECT_EQ(std::memcmp(again, bytes, sizeof bytes), 0);
}

// With each byte set to 'x', neither 31-byte text has a terminator. The decoder keeps 30
// characters and uses the last place for the zero.
TEST(Handshake, TextsWithoutTerminatorAreCutTo30Bytes) {
  uint8_t bytes[PRV_HANDSHAKE_BYTES];
  std::memset(bytes, 'x', sizeof bytes);
  PRV_HANDSHAKE decoded{};
  PrvDecodeHandshake(bytes, &decoded);
  EXPECT_EQ(std::strlen(decoded.nodeName), 30u);
  EXPECT_EQ(std::strlen(decoded.purpose), 30u);
}

TEST(Handshake, AReceivedTextIsCutAtAWholeCharacter) {
  uint8_t bytes[PRV_HANDSHAKE_BYTES] = {};
  // 29 letters and a two-byte character fill the 31 bytes with no terminator.
  std::memset(bytes + 115, 'a', 29);
  bytes[115 + 29] = 0xC3;
  bytes[115 + 30] = 0xA9;
  PRV_HANDSHAKE decoded{};
  PrvDecodeHandshake(bytes, &decoded);
  // A cut at 30 bytes would keep 0xC3 without its second byte, so the whole character is dropped
  // and 29 letters remain.
  EXPECT_EQ(std::string(decoded.purpose), std::string(29, 'a'));
}

struct Decision {
  uint32_t server;
  uint32_t client;
  uint32_t decision;
};

TEST(SecurityMatrix, GivesTheDocumentedDecisions) {
  const uint32_t P = PRV_SECURITY_PLAIN, S = PRV_SECURITY_SCRAMBLED, R = PRV_SECURITY_REFUSED;
  // Rows are the server's level and columns the client's. Only the pairs 0 with 3 and 3 with 0 are
  // refused. Level 1 on both sides stays plain, while 1 on one side and 2 on the other is
  // scrambled.
  const uint32_t table[4][4] = {{P, P, P, R}, {P, P, S, S}, {P, S, S, S}, {R, S, S, S}};
  for (uint32_t server = 0; server < 4; ++server) {
    for (uint32_t client = 0; client < 4; ++client) {
      EXPECT_EQ(PrvSecurityDecision(server, client), table[server][client])
          << server << "/" << client;
    }
  }
  // A level outside the table is refused and does not index past it.
  EXPECT_EQ(PrvSecurityDecision(1, 4), uint32_t{PRV_SECURITY_REFUSED});
}

// Gives each test one local connection record without a running kernel. The semaphore manager is
// started before the connection is allocated and ended after it is released, so the record has it
// for its whole life.
class ConnectionRecordTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    ASSERT_EQ(PrvInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection_), SVC_OK);
  }
  void TearDown() override {
    EXPECT_EQ(PrvReleaseConnection(connection_), SVC_OK);
    PrvDeinitSemaphoreManager();
    HandleManagerTest::TearDown();
  }
  SVC_HANDLE connection_ = 0;
};

// Shared by both handlers and kept between tests, so each test clears it before it raises an
// event.
std::vector<uint32_t> g_calls;

// Records the event and the context in one number: event 2 with context 1 gives 201. Second leaves
// the context out and multiplies by 1000, so the two handlers cannot be confused in the list.
uint32_t First(SVC_HANDLE, uint32_t event, SVC_VARIANT* context) {
  g_calls.push_back(event * 100 + context->value.u32);
  return SVC_OK;
}

uint32_t Second(SVC_HANDLE, uint32_t event, SVC_VARIANT*) {
  g_calls.push_back(event * 1000);
  return SVC_OK;
}

TEST_F(ConnectionRecordTest, HandlerTableHolds64AndClearsOneOrAll) {
  SVC_VARIANT context{};
  context.type = SVC_VT_NUMBER;
  for (uint32_t slot = 0; slot < SVC_CONNECTION_HANDLER_SLOTS; ++slot) {
    context.value.u32 = slot;
    // Slots 0 to 2 get First with the contexts 0, 1 and 2, and the other 61 get Second. The table
    // is then full, so one more handler is refused.
    ASSERT_EQ(SvcSetConnectionEventHandler(connection_, 0, slot < 3 ? First : Second, &context),
              SVC_OK);
  }
  EXPECT_EQ(SvcSetConnectionEventHandler(connection_, 0, First, &context), SVC_TABLE_FULL);
  // This call empties only the first slot that holds First, the one with context 0. The Ex call
  // with 1 empties all the slots of Second. What is left is First with 1 and 2, hence 201 and 202.
  ASSERT_EQ(SvcClearConnectionEventHandler(connection_, First), SVC_OK);
  ASSERT_EQ(SvcClearConnectionEventHandlerEx(connection_, 1, Second), SVC_OK);
  g_calls.clear();
  PrvRaiseConnectionLost(connection_);
  EXPECT_EQ(g_calls, (std::vector<uint32_t>{201, 202}));
  // Names no connection and removes both remaining slots of First at once.
  ASSERT_EQ(SvcClearEventHandler(First), SVC_OK);
  g_calls.clear();
  PrvRaiseConnectionLost(connection_);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(ConnectionRecordTest, AClearByContextEmptiesOnlyTheSlotOfThatHolder) {
  SVC_VARIANT context{};
  context.type = SVC_VT_HANDLE;
  // The same handler is entered three times, twice with an equal context, to show that a clear
  // takes one slot and not each match.
  for (uint32_t holder : {7u, 8u, 7u}) {
    context.value.u32 = holder;
    ASSERT_EQ(SvcSetConnectionEventHandler(connection_, 0, First, &context), SVC_OK);
  }
  context.value.u32 = 8;
  ASSERT_EQ(SvcClearConnectionEventHandlerByContext(connection_, First, &context), SVC_OK);
  // No slot holds 9, and the call still reports SVC_OK: clearing something that is not there is no
  // error.
  context.value.u32 = 9;
  ASSERT_EQ(SvcClearConnectionEventHandlerByContext(connection_, First, &context), SVC_OK);
  // The value 7 is in the table, but as a handle. The type is part of the match, so this clear
  // removes nothing and both entries answer with 207.
  context.type = SVC_VT_NUMBER;
  context.value.u32 = 7;
  ASSERT_EQ(SvcClearConnectionEventHandlerByContext(connection_, First, &context), SVC_OK);
  g_calls.clear();
  PrvRaiseConnectionLost(connection_);
  EXPECT_EQ(g_calls, (std::vector<uint32_t>{207, 207}));
  context.type = SVC_VT_HANDLE;
  // With the type right again, one of the two equal entries goes and the other stays.
  ASSERT_EQ(SvcClearConnectionEventHandlerByContext(connection_, First, &context), SVC_OK);
  g_calls.clear();
  PrvRaiseConnectionLost(connection_);
  EXPECT_EQ(g_calls, (std::vector<uint32_t>{207}));
  EXPECT_EQ(SvcClearConnectionEventHandlerByContext(connection_, First, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(ConnectionRecordTest, TheFirstAcceptedTicketsLoginIsKept) {
  _tagDTBTKT read{};
  // Before a ticket is stored the call reports SVC_NO_MORE, which tells an empty record from a
  // failure.
  EXPECT_EQ(SvcGetConnectionTicketLogin(connection_, &read), SVC_NO_MORE);
  const _tagDTBTKT first{0x11, 0x22, 3, 4};
  const _tagDTBTKT second{0x55, 0x66, 7, 8};
  ASSERT_EQ(SvcSetConnectionTicketLogin(connection_, &first), SVC_OK);
  // The second store reports SVC_OK but changes nothing, as the read below shows.
  ASSERT_EQ(SvcSetConnectionTicketLogin(connection_, &second), SVC_OK);
  ASSERT_EQ(SvcGetConnectionTicketLogin(connection_, &read), SVC_OK);
  EXPECT_EQ(read.issuer, first.issuer);
  EXPECT_EQ(read.connection, first.connection);
  EXPECT_NE(SvcGetConnectionTicketLogin(0, &read), SVC_OK);
  EXPECT_EQ(SvcGetConnectionTicketLogin(connection_, nullptr), SVC_BAD_ARGUMENT);
}

TEST_F(ConnectionRecordTest, DeadMarkAndAlertCountAreKept) {
  EXPECT_EQ(SvcIsConnectionDead(connection_), SVC_OK);
  ASSERT_EQ(SvcMarkConnectionDead(connection_), SVC_OK);
  EXPECT_EQ(SvcIsConnectionDead(connection_), SVC_CONNECTION_DEAD);
  uint8_t* packet = nullptr;
  // A command can still be allocated on a connection marked dead; it is the submit that is
  // refused. The command is then still held and has to be released.
  ASSERT_EQ(SvcAllocateCommand(connection_, 0x30000000, 1, 20, &packet), SVC_OK);
  EXPECT_EQ(SvcSubmitRequest(connection_, &packet), SVC_CONNECTION_DEAD);
  ASSERT_EQ(SvcReleaseCommand(connection_), SVC_OK);
  // The clear comes first on purpose, with no alert pending, and must succeed.
  ASSERT_EQ(SvcClearAlertPending(connection_), SVC_OK);
  ASSERT_EQ(SvcSetAlertPending(connection_), SVC_OK);
  uint32_t flags = 0;
  ASSERT_EQ(SvcGetConnectionFlags(connection_, &flags), SVC_OK);
  // The flags are compared as a whole, so a bit that the alert calls leave set would fail the
  // test.
  EXPECT_EQ(flags, uint32_t{SVC_CONNECTION_LOCAL | SVC_CONNECTION_MARKED_DEAD});
}

// ---- In a running kernel ----

constexpr uint32_t kService = 0x7E000002;
// A status of the handler's own: when a submit returns it, the request must have reached
// WhereServed.
constexpr uint32_t kServedStatus = 0x4343;
// Atomic because the handler may run on a worker thread while the test reads the value from its
// own.
std::atomic<std::thread::id> g_servedOn;

uint32_t WhereServed(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*) {
  g_servedOn.store(std::this_thread::get_id());
  return kServedStatus;
}

const SVC_REQUEST_HANDLER kTable[] = {WhereServed};

// The service's entry point: it passes service requests on to the table of one handler and
// declines every other command. The tests send command 0, the table's only index.
uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command != SVC_IOCMD_SERVICE_REQUEST) return SVC_NOT_HANDLED;
  return SvcDispatchService(instance, 1, kTable, arguments);
}

// Runs a whole kernel on loopback for each test. Connections made through Local() and Remote() are
// released by TearDown, so a test that releases one itself, or leaves one to the kernel's stop,
// must allocate it directly and keep it out of `connections_`.
class ConnectionManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Set before the kernel starts, because one test looks for a line that is traced during the
    // start.
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace_);
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
    ASSERT_EQ(tree_.Start(SVC_START_CONSOLE_PROGRAM, kernel_tree::LoopbackProfile(port_)), SVC_OK);
    ASSERT_EQ(SvcGetInstanceAddress(&instance_), SVC_OK);
  }

  void TearDown() override {
    // Connections go first, then the service they may have used, and the kernel last. A test that
    // has already stopped the kernel comes through here too.
    for (SVC_HANDLE connection : connections_) EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
    if (service_ != nullptr) SUP_IGNORE_STATUS(SvcDeregisterService(service_));
    tree_.Stop();
    PrvSetTraceSink(nullptr, nullptr);
  }

  SVC_HANDLE Remote();
  // Connects to the node's own address. On failure it records an expectation and returns 0, so a
  // test that goes on to use the handle has to check it.
  SVC_HANDLE Local(const char* purpose, uint32_t options = 0) {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(SvcAllocateConnectionEx(&instance_, purpose, options, &connection), SVC_OK);
    if (connection != 0) connections_.push_back(connection);
    return connection;
  }

  handle_fixture::TraceLines trace_;
  kernel_tree::KernelTree tree_;
  uint32_t port_ = 0;
  _tagSYSADR instance_{};
  std::vector<SVC_HANDLE> connections_;
  _tagSYSINS* service_ = nullptr;
};

TEST_F(ConnectionManagerTest, StartsAsPrimaryOnTheTestPortAndItsMasterSocketAnswersTheHandshake) {
  uint32_t mode = 9;
  ASSERT_EQ(SvcGetSessionMode(&mode), SVC_OK);
  EXPECT_EQ(mode, uint32_t{SVC_SESSION_PRIMARY});
  EXPECT_EQ(std::vector<uint8_t>(instance_.address, instance_.address + 4),
            (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(instance_.port, port_);
  EXPECT_EQ(PrvGetSecurityLevel(), 1u);
  EXPECT_EQ(trace_.Matching("Ses: Session manager starting").size(), 1u);

  // Speaks to the master socket over a bare socket, so the answer is checked as bytes on the wire
  // and not through the client code that would normally read them.
  _tagSYSSOCK raw{};
  ASSERT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &raw), SVC_OK);
  ASSERT_EQ(SvcConnect(&raw, &instance_), SVC_OK);
  PRV_HANDSHAKE hello{};
  hello.kind = SVC_PACKET_HANDSHAKE_CLIENT;
  hello.revision = SVC_PROTOCOL_REVISION;
  hello.length = PRV_HANDSHAKE_BYTES;
  hello.keyWord1 = 0x77;
  hello.security = 2;
  std::strcpy(hello.purpose, "raw probe");
  uint8_t bytes[PRV_HANDSHAKE_BYTES];
  PrvEncodeHandshake(hello, bytes);
  ASSERT_EQ(SvcSend(&raw, sizeof bytes, bytes), SVC_OK);
  ASSERT_EQ(SvcSetSocketRecvTimeout(&raw, 20000), SVC_OK);
  ASSERT_EQ(SvcRecv(&raw, sizeof bytes, bytes), SVC_OK);
  PRV_HANDSHAKE answer{};
  PrvDecodeHandshake(bytes, &answer);
  EXPECT_EQ(answer.kind, SVC_PACKET_HANDSHAKE_SERVER);
  EXPECT_EQ(answer.revision, uint32_t{SVC_PROTOCOL_REVISION});
  // The node's level is 1, as checked above, and the probe offers 2, which the security matrix
  // turns into scrambled.
  EXPECT_EQ(answer.security, uint32_t{PRV_SECURITY_SCRAMBLED});
  EXPECT_EQ(answer.keyWord1, 0x77u);
  EXPECT_EQ(answer.address.port, port_);
  EXPECT_EQ(std::string(answer.purpose), "raw probe");
  ASSERT_EQ(SvcReleaseSocket(&raw), SVC_OK);

  // A connection its owner forgot is reported and released by the stop.
  SVC_HANDLE forgotten = 0;
  // Allocated directly and not through Local(), because the stop below releases it and TearDown
  // must not do so again.
  ASSERT_EQ(SvcAllocateConnection(&instance_, "forgotten", &forgotten), SVC_OK);
  tree_.Stop();
  EXPECT_EQ(trace_.Matching("for forgotten not released").size(), 1u);
  EXPECT_EQ(trace_.Matching("Ses: Session manager is now stopped").size(), 1u);
}

// A release handed to the work pool still sends its hang-up and traces when the kernel stops:
// the connection manager's stop waits for it before the managers it needs stop after it.
TEST_F(ConnectionManagerTest, TheStopWaitsForAReleaseStillInTheWorkPool) {
  SVC_HANDLE connection = 0;
  ASSERT_EQ(SvcAllocateConnectionEx(&instance_, "held release", 0, &connection), SVC_OK);
  // The exchange in hand holds the release in the work pool until the command is given back.
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcAllocateCommand(connection, kService, 0, SVC_PACKET_HEADER_BYTES, &packet), SVC_OK);
  ASSERT_EQ(SvcReleaseConnection(connection), SVC_OK);
  std::promise<void> stopped;
  std::future<void> stop = stopped.get_future();
  // The stop has to run on a thread of its own, since it is expected to block until this test
  // gives the command back. The promise is there because std::thread has no join with a time
  // limit.
  std::thread stopper([&] {
    tree_.Stop();
    stopped.set_value();
  });
  // A stop that waits properly uses up the whole 1.5 seconds here; one that does not would end
  // early and set the future.
  const bool endedWhileHeld =
      stop.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready;
  // An expectation and not an assertion: an early return would destroy a thread that is still
  // joinable, which ends the program, and would skip the release that the stop is waiting for.
  EXPECT_FALSE(endedWhileHeld) << "the stop did not wait for the release";
  EXPECT_TRUE(trace_.Matching("Ses: Session manager is now stopped").empty());
  // Giving the command back lets the pending release finish, and with it the stop.
  EXPECT_EQ(SvcReleaseCommand(connection), SVC_OK);
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stopper.join();
  EXPECT_EQ(trace_.Matching("Ses: Session manager is now stopped").size(), 1u);
  EXPECT_EQ(trace_.Matching("for held release not released").size(), 0u);
}

TEST_F(ConnectionManagerTest, LocalRequestsRunInTheCallersThreadOrOnAWorkerForGuiConnections) {
  service_ = service_fixture::RegisterService(Entry, kService);
  ASSERT_NE(service_, nullptr);
  const struct {
    uint32_t options;
    uint32_t gui;
    bool callersThread;
  } cases[] = {{0, 0, true}, {SVC_CONNECT_GUI, SVC_CONNECTION_GUI, false}};
  // The plain local connection is served in the caller's own thread and the GUI one on another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    SVC_HANDLE connection = Local("where", c.options);
    ASSERT_NE(connection, 0u);
    uint32_t flags = 0;
    ASSERT_EQ(SvcGetConnectionFlags(connection, &flags), SVC_OK);
    EXPECT_EQ(flags & (SVC_CONNECTION_LOCAL | SVC_CONNECTION_GUI), SVC_CONNECTION_LOCAL | c.gui);
    uint8_t* packet = nullptr;
    ASSERT_EQ(SvcAllocateCommand(connection, kService, 0, SVC_PACKET_HEADER_BYTES, &packet),
              SVC_OK);
    // Reset to the id of no thread, so the check further down proves that the handler ran in this
    // round and the value is not left from the one before.
    g_servedOn.store(std::thread::id());
    EXPECT_EQ(SvcSubmitRequest(connection, &packet), kServedStatus);
    EXPECT_EQ(g_servedOn.load() == std::this_thread::get_id(), c.callersThread);
    EXPECT_NE(g_servedOn.load(), std::thread::id());
    ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  }
}

// The node's own services are reached in-process on request, even before the node is known by
// an address, and whatever address is named.
TEST_F(ConnectionManagerTest, ALocalConnectionIsServedInProcessWhateverTheAddress) {
  service_ = service_fixture::RegisterService(Entry, kService);
  ASSERT_NE(service_, nullptr);
  _tagSYSADR elsewhere{};
  // Port 1 on loopback stands for an address the node does not listen on. With SVC_CONNECT_LOCAL
  // it makes no difference, and neither does a null address.
  ASSERT_EQ(SvcGetAddressFromString("127.0.0.1:1", &elsewhere), SVC_OK);
  const _tagSYSADR* const addresses[] = {nullptr, &elsewhere};
  for (const _tagSYSADR* address : addresses) {
    SVC_HANDLE connection = 0;
    ASSERT_EQ(SvcAllocateConnectionEx(address, "own node", SVC_CONNECT_LOCAL, &connection), SVC_OK);
    connections_.push_back(connection);
    uint32_t flags = 0;
    ASSERT_EQ(SvcGetConnectionFlags(connection, &flags), SVC_OK);
    EXPECT_NE(flags & SVC_CONNECTION_LOCAL, 0u);
    uint8_t* packet = nullptr;
    ASSERT_EQ(SvcAllocateCommand(connection, kService, 0, SVC_PACKET_HEADER_BYTES, &packet),
              SVC_OK);
    g_servedOn.store(std::thread::id());
    EXPECT_EQ(SvcSubmitRequest(connection, &packet), kServedStatus);
    EXPECT_EQ(g_servedOn.load(), std::this_thread::get_id());
    ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  }
  // The counter-check: the same address without the option has to be connected to for real, which
  // fails and leaves the handle 0.
  SVC_HANDLE remote = 0;
  EXPECT_NE(SvcAllocateConnectionEx(&elsewhere, "elsewhere", 0, &remote), SVC_OK)
      << "without the option the address decides";
  EXPECT_EQ(remote, 0u);
}

// State passed through the enumeration's user pointer: the entries seen so far and the status the
// callback returns. Any `stopWith` other than SVC_OK ends the walk.
struct Walk {
  std::vector<SYSCONINF> seen;
  uint32_t stopWith = SVC_OK;
};

uint32_t Collect(const SYSCONINF* info, void* user) {
  auto* walk = static_cast<Walk*>(user);
  // Stores a copy, so the entries can be looked at after the walk is over.
  walk->seen.push_back(*info);
  return walk->stopWith;
}

TEST_F(ConnectionManagerTest, TheNodesConnectionListIsWalkedOnceEachAndAStopIsReturned) {
  // 29 letters, a two-byte character across the 30-byte mark, then more: 40 bytes.
  const std::string purpose = std::string(29, 'p') + "\xC3\xA9" + std::string(9, 'q');
  SVC_HANDLE first = Local(purpose.c_str());
  SVC_HANDLE second = Local("second");
  // A connection without a purpose is listed as "Unknown", which the set below expects.
  SVC_HANDLE third = Local(nullptr);
  ASSERT_TRUE(first != 0 && second != 0 && third != 0);

  Walk walk;
  EXPECT_EQ(SvcEnumConnections(first, Collect, &walk), SVC_OK);
  std::set<SVC_HANDLE> handles;
  std::set<std::string> purposes;
  for (const SYSCONINF& info : walk.seen) {
    handles.insert(info.connection);
    purposes.insert(info.purpose);
    // For a local connection both ends are the same record, so the peer's id is its own handle.
    EXPECT_EQ(info.peerId, info.connection);
    EXPECT_NE(info.flags & SVC_CONNECTION_LOCAL, 0u);
  }
  // The sets would hide an entry that was reported twice; the length of the list shows that there
  // were exactly three.
  EXPECT_EQ(walk.seen.size(), 3u);
  EXPECT_EQ(handles, (std::set<SVC_HANDLE>{first, second, third}));
  EXPECT_EQ(purposes, (std::set<std::string>{std::string(29, 'p'), "second", "Unknown"}));

  Walk stopped;
  stopped.stopWith = 77;
  // The callback's own status comes back as the result, and the walk ends after the first entry.
  EXPECT_EQ(SvcEnumConnections(first, Collect, &stopped), 77u);
  EXPECT_EQ(stopped.seen.size(), 1u);

  SYSCONINF info{};
  ASSERT_EQ(SvcGetConnectionInfo(first, second, &info), SVC_OK);
  EXPECT_EQ(info.connection, second);
  EXPECT_EQ(std::string(info.purpose), "second");
  EXPECT_EQ(SvcGetConnectionInfo(first, 0, &info), SVC_TYPE_MISMATCH);
}

// A connection over loopback to a server-side record of this process, served as the master
// socket would serve it: the caller counts as remote.
SVC_HANDLE ConnectionManagerTest::Remote() {
  _tagSYSSOCK listener{};
  EXPECT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &listener), SVC_OK);
  // Port 0 lets the system pick a free port, so the real one has to be read back from the socket
  // before anyone can connect to it.
  EXPECT_EQ(SvcBindSocket(&listener, "127.0.0.1", 0), SVC_OK);
  EXPECT_EQ(SvcListen(&listener, 1), SVC_OK);
  _tagSYSADR address{};
  EXPECT_EQ(OsdGetLocalSocketAddress(&listener, &address), SVC_OK);
  // Accepting and serving runs on another thread because the client call below does its part of
  // the handshake in this one; done in turn, each side would wait for the other. The lambda uses
  // the listener by reference, so the listener is released only after the result has been fetched.
  std::future<uint32_t> served = std::async(std::launch::async, [&] {
    _tagSYSSOCK accepted{};
    _tagSYSADR peer{};
    uint32_t status = SvcAccept(&listener, &accepted, &peer);
    if (status != SVC_OK) return status;
    return PrvServeAcceptedConnection(&accepted, &peer, "Sup: Socket Listen", 65536);
  });
  SVC_HANDLE remote = 0;
  EXPECT_EQ(SvcAllocateConnection(&address, "remote", &remote), SVC_OK);
  if (remote != 0) connections_.push_back(remote);
  EXPECT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(served.get(), SVC_OK);
  EXPECT_EQ(SvcReleaseSocket(&listener), SVC_OK);
  uint32_t flags = 0;
  EXPECT_EQ(SvcGetConnectionFlags(remote, &flags), SVC_OK);
  EXPECT_EQ(flags & SVC_CONNECTION_LOCAL, 0u);
  return remote;
}

// The trace mask: read by any caller; set in the process, refused over the network without
// an authenticated connection (and then the stored text stays as it was).
TEST_F(ConnectionManagerTest, TheTraceMaskIsReadByAnyCallerAndSetOnlyByOneWithTheRight) {
  SVC_HANDLE local = Local("mask");
  ASSERT_NE(local, 0u);
  ASSERT_EQ(SvcSetMessageMaskEx(local, "SOFTBUS,SESSION"), SVC_OK);
  char text[64] = "left over";
  ASSERT_EQ(SvcGetMessageMaskEx(local, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "SOFTBUS,SESSION");

  SVC_HANDLE remote = Remote();
  ASSERT_NE(remote, 0u);
  // The refusal must also leave the mask alone, which the two reads below confirm by finding the
  // text that the local caller set.
  EXPECT_EQ(SvcSetMessageMaskEx(remote, "CRITICAL"), SVC_ACCESS_DENIED);
  // Eight bytes hold the seven letters of SOFTBUS and the terminator, so the buffer size alone
  // decides where the text ends.
  char seen[8];
  ASSERT_EQ(SvcGetMessageMaskEx(remote, sizeof seen, seen), SVC_OK);
  EXPECT_STREQ(seen, "SOFTBUS");  // cut to the buffer at a whole name's bytes
  ASSERT_EQ(SvcGetMessageMaskEx(remote, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "SOFTBUS,SESSION");
  EXPECT_EQ(SvcGetMessageMaskEx(remote, 0, text), SVC_BAD_ARGUMENT);
}

TEST_F(ConnectionManagerTest, TraceMaskRequestsThatDoNotHoldTheirFieldsAreRefused) {
  SVC_HANDLE local = Local("mask");
  ASSERT_NE(local, 0u);
  // Each case breaks one condition and the last breaks none, so a refusal can be put down to the
  // field that was changed: the length, the terminator or the operation.
  struct Case {
    uint32_t length;
    uint32_t operation;
    bool terminated;
    uint32_t status;
  } const cases[] = {
      {SVC_MSG_MASK_REQUEST_BYTES - 1, 1, true, SVC_BAD_ARGUMENT},
      {SVC_MSG_MASK_REQUEST_BYTES, 1, false, SVC_BAD_ARGUMENT},
      {SVC_MSG_MASK_REQUEST_BYTES, 3, true, SVC_NOT_HANDLED},
      {SVC_MSG_MASK_REQUEST_BYTES, 1, true, SVC_OK},
  };
  for (const Case& c : cases) {
    // The buffer always has the full size; only the length passed to the handler varies, so the
    // short case tests the handler's check and never reads outside the vector.
    std::vector<uint8_t> packet(SVC_MSG_MASK_REQUEST_BYTES, 'x');
    std::memset(packet.data(), 0, 24);
    packet[20] = static_cast<uint8_t>(c.operation);
    // The text starts at 24 and is filled with 'x'. A zero in its first byte makes it a
    // terminated, empty text; without it the field has no end.
    if (c.terminated) packet[24] = 0;
    EXPECT_EQ(PrvRpl_SYS_GETSET_MSG_MASK(nullptr, local, c.length, packet.data()), c.status)
        << c.length << " " << c.operation;
  }
}

// The list is the node's: a caller over the network is refused.
TEST_F(ConnectionManagerTest, ARemoteCallerMayNotReadTheConnectionList) {
  SVC_HANDLE remote = Remote();
  ASSERT_NE(remote, 0u);
  Walk walk;
  EXPECT_EQ(SvcEnumConnections(remote, Collect, &walk), SVC_ACCESS_DENIED);
  // The callback never ran, so the refusal came before any entry was handed out.
  EXPECT_TRUE(walk.seen.empty());
  SYSCONINF info{};
  EXPECT_EQ(SvcGetConnectionInfo(remote, remote, &info), SVC_ACCESS_DENIED);
}

}  // namespace
