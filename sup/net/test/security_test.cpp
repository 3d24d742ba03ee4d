// Tests of the security the handshake agrees on, against raw peers of the test's own on
// loopback: a client takes only an answer that some server could give for the level it
// offered, and a server on a scrambled session ends the connection on a plain body.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <vector>

#include "conn_int.h"
#include "iobuf_int.h"
#include "kernel_tree.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/transfer.h"

namespace {

// These are the three answers a server can put into its handshake. The levels a client offers, 0
// to 3, are a separate set of numbers, so the tables below write levels as digits and answers
// mostly as these letters.
constexpr uint32_t P = PRV_SECURITY_PLAIN;
constexpr uint32_t S = PRV_SECURITY_SCRAMBLED;
constexpr uint32_t R = PRV_SECURITY_REFUSED;
// Twenty seconds bounds a single wait for the peer, so a side that stays silent makes a test fail
// instead of hang.
constexpr int kWaitMs = 20000;

struct AnswerCase {
  uint32_t offered;  // the client's level
  uint32_t answered;
  // True when the matrix allows the answer, which is not the same as a session opening: level 0
  // answered R is true here, yet the client still ends up refused.
  bool accepted;
};

// Every answer a server of some level gives, and those none gives for that level.
constexpr AnswerCase kAnswers[] = {
    {0, P, true},  {0, S, false}, {0, R, true}, {0, 7, false}, {1, P, true},
    {1, S, true},  {1, R, false}, {2, P, true}, {2, S, true},  {2, R, false},
    {3, P, false}, {3, S, true},  {3, R, true}, {3, 0, false},
};

// Checks the rule without a socket. The table covers levels 0 to 3, and the last line adds a level
// beyond them, for which even a plain answer has to be turned down.
TEST(SecurityAnswer, AClientTakesOnlyAnAnswerTheMatrixGivesForItsLevel) {
  for (const AnswerCase& c : kAnswers) {
    EXPECT_EQ(PrvSecurityAnswerOffered(c.offered, c.answered), c.accepted)
        << c.offered << " answered " << c.answered;
  }
  EXPECT_FALSE(PrvSecurityAnswerOffered(4, P));
}

// A listening socket on loopback that answers one client handshake with a chosen security.
class RawServer {
 public:
  // Port 0 in the zeroed address lets the system pick a free port, and getsockname reads back
  // which one. A failed step returns early and leaves port_ at 0, which the tests assert against
  // before they connect.
  RawServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0) return;
    if (listen(listener_, 1) != 0) return;
    if (getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
    port_ = ntohs(address.sin_port);
  }
  ~RawServer() {
    // Serve uses this object and the listener on its own thread, so it has to finish before the
    // listener is closed. The future is not valid if Answer was not called.
    if (peer_.valid()) peer_.wait();
    close(listener_);
  }

  uint16_t port() const { return port_; }

  // Accepts one client, answers its handshake and holds the socket until the client closes;
  // with `plainReply` it answers the first request with its own packet, body in the clear.
  void Answer(uint32_t security, bool plainReply = false) {
    // The listener already queues connections, so the client may connect before this thread
    // reaches accept4.
    peer_ = std::async(std::launch::async,
                       [this, security, plainReply] { Serve(security, plainReply); });
  }

 private:
  static void EchoPlain(int peer) {
    uint8_t header[SVC_PACKET_HEADER_BYTES];
    if (!ReadAll(peer, header, sizeof header)) return;
    PRV_PACKET_HEADER request{};
    if (PrvDecodePacketHeader(header, SVC_PACKET_MAX_LENGTH, &request) != SVC_OK) return;
    // Only the header is replaced. The body goes back byte for byte as it was read, and the reply
    // keeps the request's total length so that the client reads exactly what is sent.
    std::vector<uint8_t> reply(request.totalLength);
    if (!ReadAll(peer, reply.data() + sizeof header, reply.size() - sizeof header)) return;
    PrvEncodePacketHeader({SVC_PACKET_REPLY, 0, 0, 0, request.totalLength, 0}, reply.data());
    // MSG_NOSIGNAL turns a client that has already closed into an error return; a SIGPIPE would
    // end the whole test process.
    SUP_IGNORE_STATUS(send(peer, reply.data(), reply.size(), MSG_NOSIGNAL));
  }

  void Serve(uint32_t security, bool plainReply) {
    pollfd wait{listener_, POLLIN, 0};
    if (poll(&wait, 1, kWaitMs) != 1) return;
    int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    uint8_t bytes[PRV_HANDSHAKE_BYTES];
    // The client's handshake is read in full but not decoded: the answer is the one the test
    // chose, whatever level was offered. The same buffer then carries the answer.
    if (ReadAll(peer, bytes, sizeof bytes)) {
      PRV_HANDSHAKE answer{};
      answer.kind = SVC_PACKET_HANDSHAKE_SERVER;
      answer.revision = SVC_PROTOCOL_REVISION;
      answer.length = PRV_HANDSHAKE_BYTES;
      answer.security = security;
      PrvEncodeHandshake(answer, bytes);
      if (send(peer, bytes, sizeof bytes, MSG_NOSIGNAL) == sizeof bytes) {
        if (plainReply) EchoPlain(peer);
        uint8_t rest[64];
        pollfd closed{peer, POLLIN, 0};
        // Reads and drops input until the client closes, fails or stays silent for the wait time.
        // Closing first would let the client see a lost connection where the test wants its own
        // verdict on the answer.
        while (poll(&closed, 1, kWaitMs) == 1 && read(peer, rest, sizeof rest) > 0) {
        }
      }
    }
    close(peer);
  }

  // A stream may deliver a packet in pieces, so this loops until count bytes have arrived. A
  // timeout, an end of stream or a read error gives false, and the bytes read so far are of no use
  // to the callers.
  static bool ReadAll(int fd, uint8_t* bytes, size_t count) {
    while (count != 0) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, kWaitMs) != 1) return false;
      ssize_t got = read(fd, bytes, count);
      if (got <= 0) return false;
      bytes += got;
      count -= static_cast<size_t>(got);
    }
    return true;
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::future<void> peer_;
};

class SecurityTest : public testing::Test {
 protected:
  // Starts a kernel on a loopback port and keeps its address. Tests against a RawServer copy that
  // address and change the port; the raw client test connects to it as it stands.
  void SetUp() override {
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
    ASSERT_EQ(tree_.Start(SVC_START_CONSOLE_PROGRAM, kernel_tree::LoopbackProfile(port_)), SVC_OK);
    ASSERT_EQ(SvcGetInstanceAddress(&instance_), SVC_OK);
  }
  void TearDown() override { tree_.Stop(); }

  kernel_tree::KernelTree tree_;
  uint32_t port_ = 0;
  _tagSYSADR instance_{};
};

class ClientAnswerTest : public SecurityTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(ClientAnswerTest, TheClientOpensOnlyOnAnAnswerItOffered) {
  const AnswerCase& c = GetParam();
  RawServer server;
  ASSERT_NE(server.port(), 0u);
  // The level is set for the process, not for a connection, so it must be in place before the
  // client sends its handshake.
  PrvSetSecurityLevel(c.offered);
  server.Answer(c.answered);
  _tagSYSADR target = instance_;
  target.port = server.port();
  SVC_HANDLE connection = 0;
  uint32_t status = SvcAllocateConnection(&target, "Test: Security answer", &connection);
  // Set to 1 before the checks, because a failed assertion or the early return below would
  // otherwise leave this case's level to later tests.
  PrvSetSecurityLevel(1);
  // Two roads lead to the same status: an answer the level does not allow, such as level 0
  // answered S, and an allowed answer that is itself a refusal, such as level 3 answered R.
  // Neither may leave a connection handle behind.
  if (!c.accepted || c.answered == R) {
    EXPECT_EQ(status, uint32_t{SVC_REFUSED_SECURITY});
    EXPECT_EQ(connection, 0u);
    return;
  }
  ASSERT_EQ(status, SVC_OK);
  uint32_t flags = 0;
  EXPECT_EQ(SvcGetConnectionFlags(connection, &flags), SVC_OK);
  // The flag has to follow the answer, not the offer: level 1 opens with P as well as with S, and
  // only S sets it.
  EXPECT_EQ((flags & SVC_CONNECTION_SCRAMBLED) != 0, c.answered == S);
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
}

INSTANTIATE_TEST_SUITE_P(Answers, ClientAnswerTest, testing::ValuesIn(kAnswers));

TEST_F(SecurityTest, APlainReplyOnAScrambledSessionEndsTheConnection) {
  RawServer server;
  ASSERT_NE(server.port(), 0u);
  server.Answer(S, true);
  _tagSYSADR target = instance_;
  target.port = server.port();
  SVC_HANDLE connection = 0;
  ASSERT_EQ(SvcAllocateConnection(&target, "Test: Plain reply", &connection), SVC_OK);
  // The handshake succeeded, so the fault shows at the first reply. The handle outlives the dead
  // connection: its flags can still be read, and it still has to be released.
  EXPECT_EQ(SvcPing(connection, 28), uint32_t{SVC_CONNECTION_DEAD});
  uint32_t flags = 0;
  EXPECT_EQ(SvcGetConnectionFlags(connection, &flags), SVC_OK);
  EXPECT_NE(flags & SVC_CONNECTION_MARKED_DEAD, 0u);
  EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
}

// A raw client that agrees scrambling and then sends a body in the clear.
TEST_F(SecurityTest, APlainBodyOnAScrambledSessionIsRefusedAndTheConnectionEnds) {
  _tagSYSSOCK raw{};
  ASSERT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &raw), SVC_OK);
  ASSERT_EQ(SvcConnect(&raw, &instance_), SVC_OK);
  ASSERT_EQ(SvcSetSocketRecvTimeout(&raw, kWaitMs), SVC_OK);
  PRV_HANDSHAKE hello{};
  hello.kind = SVC_PACKET_HANDSHAKE_CLIENT;
  hello.revision = SVC_PROTOCOL_REVISION;
  hello.length = PRV_HANDSHAKE_BYTES;
  // Level 2 may be answered with P or S, so the assertion on the answer below is needed before a
  // plain body proves anything.
  hello.security = 2;
  uint8_t bytes[PRV_HANDSHAKE_BYTES];
  PrvEncodeHandshake(hello, bytes);
  ASSERT_EQ(SvcSend(&raw, sizeof bytes, bytes), SVC_OK);
  ASSERT_EQ(SvcRecv(&raw, sizeof bytes, bytes), SVC_OK);
  PRV_HANDSHAKE answer{};
  PrvDecodeHandshake(bytes, &answer);
  ASSERT_EQ(answer.security, S);

  uint8_t ping[28] = {};
  PrvEncodePacketHeader({SVC_PACKET_REQUEST, 0, SVC_SERVICE_SUPPORT, SVC_SYS_PING, sizeof ping, 0},
                        ping);
  // The body is sent as these plain bytes although the session has agreed scrambling; the header
  // before it is well formed, so the body is what the server has to object to.
  std::memset(ping + SVC_PACKET_HEADER_BYTES, 1, sizeof ping - SVC_PACKET_HEADER_BYTES);
  ASSERT_EQ(SvcSend(&raw, sizeof ping, ping), SVC_OK);
  uint8_t reply[SVC_PACKET_HEADER_BYTES];
  ASSERT_EQ(SvcRecv(&raw, sizeof reply, reply), SVC_OK);
  PRV_PACKET_HEADER header{};
  ASSERT_EQ(PrvDecodePacketHeader(reply, sizeof reply, &header), SVC_OK);
  EXPECT_EQ(header.kind, SVC_PACKET_REPLY);
  EXPECT_EQ(header.status, uint32_t{SVC_REFUSED_SECURITY});
  // The refusal is a bare header. With no body left in the stream, the next receive can meet
  // nothing but the server's close.
  EXPECT_EQ(header.totalLength, uint32_t{SVC_PACKET_HEADER_BYTES});
  // Nothing more is served: the server closes its end.
  EXPECT_EQ(SvcRecv(&raw, sizeof reply, reply), uint32_t{SVC_PEER_CLOSED});
  EXPECT_EQ(SvcReleaseSocket(&raw), SVC_OK);
}

}  // namespace
