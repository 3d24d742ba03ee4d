// Ping and transfer commands of the support service: served on a connection's own buffer (the
// echo of a ping, transfer replies of every size and fill, the requests the server refuses),
// and through a local connection of a running kernel.
#include "sup/transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "bytes_int.h"
#include "conn_int.h"
#include "handle_fixture.h"
#include "iobuf_int.h"
#include "kernel_tree.h"
#include "msock_int.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

struct TransferRequest {
  uint32_t request;  // R as written in the request
  uint32_t reply;    // P
  uint8_t requestFill;
  uint8_t replyFill;
  uint8_t verify;
  uint32_t payload;  // request payload bytes actually present behind the header
  uint8_t payloadByte;
};

class TransferServerTest : public handle_fixture::HandleManagerTest {
 protected:
  void SetUp() override {
    HandleManagerTest::SetUp();
    ASSERT_EQ(PrvInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection_), SVC_OK);
  }

  void TearDown() override {
    EXPECT_EQ(PrvReleaseConnection(connection_), SVC_OK);
    PrvDeinitSemaphoreManager();
    HandleManagerTest::TearDown();
  }

  // Writes the request into the connection's buffer as the server thread would receive it.
  uint8_t* Receive(const TransferRequest& r) {
    uint32_t length = SVC_TRANSFER_HEADER_BYTES + r.payload;
    uint8_t* packet = nullptr;
    EXPECT_EQ(SvcResizeConnectionBufferAndSetCommandLength(connection_, length, &packet), SVC_OK);
    EXPECT_EQ(SvcSetCommandHeader(packet, SVC_SERVICE_SUPPORT, SVC_SYS_TRANSFER), SVC_OK);
    PutU32(packet + 20, r.request);
    PutU32(packet + 24, r.reply);
    packet[28] = r.requestFill;
    packet[29] = r.replyFill;
    packet[30] = r.verify;
    packet[31] = 0;
    std::memset(packet + SVC_TRANSFER_HEADER_BYTES, r.payloadByte, r.payload);
    return packet;
  }

  uint32_t Serve(const TransferRequest& r) {
    uint8_t* packet = Receive(r);
    return PrvRpl_SYS_TRANSFER(nullptr, connection_, SVC_TRANSFER_HEADER_BYTES + r.payload, packet);
  }

  uint8_t* Packet() {
    uint32_t capacity = 0;
    uint8_t* packet = nullptr;
    EXPECT_EQ(SvcGetConnectionBuffer(connection_, &capacity, &packet), SVC_OK);
    return packet;
  }

  SVC_HANDLE connection_ = 0;
};

TEST_F(TransferServerTest, PingLeavesThePacketAsItCameSoTheReplyEchoesIt) {
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcResizeConnectionBufferAndSetCommandLength(connection_, 28, &packet), SVC_OK);
  ASSERT_EQ(SvcSetCommandHeader(packet, SVC_SERVICE_SUPPORT, SVC_SYS_PING), SVC_OK);
  std::memset(packet + 20, 1, 8);
  std::vector<uint8_t> before(packet, packet + 28);
  EXPECT_EQ(PrvRpl_SYS_PING(nullptr, connection_, 28, packet), SVC_OK);
  EXPECT_EQ(std::vector<uint8_t>(packet, packet + 28), before);
}

// Every mode's sizes, and fills other than the defaults.
struct ReplyCase {
  uint32_t request;
  uint32_t reply;
  uint8_t requestFill;
  uint8_t replyFill;
};

class TransferReplyTest : public TransferServerTest,
                          public testing::WithParamInterface<ReplyCase> {};

TEST_P(TransferReplyTest, ReplyCarriesTheAskedPayloadFilledAndKeepsTheTransferFields) {
  const ReplyCase& c = GetParam();
  ASSERT_EQ(Serve({c.request, c.reply, c.requestFill, c.replyFill, 1, c.request, c.requestFill}),
            SVC_OK);
  uint8_t* packet = Packet();
  EXPECT_EQ(GetU32(packet + 12), SVC_TRANSFER_HEADER_BYTES + c.reply);
  EXPECT_EQ(GetU32(packet + 20), c.request);
  EXPECT_EQ(GetU32(packet + 24), c.reply);
  EXPECT_EQ(packet[28], c.requestFill);
  EXPECT_EQ(packet[29], c.replyFill);
  EXPECT_EQ(packet[30], 1);
  const uint8_t* payload = packet + SVC_TRANSFER_HEADER_BYTES;
  size_t wrong = 0;
  for (uint32_t i = 0; i < c.reply; ++i) wrong += payload[i] != c.replyFill;
  EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TransferReplyTest,
    testing::Values(ReplyCase{32, 256, 1, 2}, ReplyCase{SVC_TRANSFER_MAX_PAYLOAD, 64, 0xFF, 0},
                    ReplyCase{64, SVC_TRANSFER_MAX_PAYLOAD, 7, 8},
                    ReplyCase{SVC_TRANSFER_MAX_PAYLOAD, SVC_TRANSFER_MAX_PAYLOAD, 254, 255},
                    ReplyCase{0, 0, 3, 4}));

TEST_F(TransferServerTest, WithoutVerificationNeitherPayloadIsCheckedNorFilled) {
  ASSERT_EQ(Serve({64, 64, 1, 2, 0, 64, 0xAA}), SVC_OK);
  uint8_t* packet = Packet();
  EXPECT_EQ(GetU32(packet + 12), SVC_TRANSFER_HEADER_BYTES + 64);
  // The request's payload stays where the reply's would have been written.
  EXPECT_EQ(packet[SVC_TRANSFER_HEADER_BYTES], 0xAA);
  EXPECT_EQ(packet[SVC_TRANSFER_HEADER_BYTES + 63], 0xAA);
}

struct RefusalCase {
  const char* name;
  TransferRequest request;
  uint32_t status;
};

class TransferRefusalTest : public TransferServerTest,
                            public testing::WithParamInterface<RefusalCase> {};

TEST_P(TransferRefusalTest, ServerRefusesAndLeavesTheLengthAlone) {
  const RefusalCase& c = GetParam();
  EXPECT_EQ(Serve(c.request), c.status);
  EXPECT_EQ(GetU32(Packet() + 12), SVC_TRANSFER_HEADER_BYTES + c.request.payload);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TransferRefusalTest,
    testing::Values(
        RefusalCase{"RequestBeyondTheMaximum",
                    {SVC_TRANSFER_MAX_PAYLOAD + 1, 64, 1, 2, 0, 64, 1},
                    SVC_PAYLOAD_MISMATCH},
        RefusalCase{
            "RequestLengthNear4GiB", {0xFFFFFFF0u, 64, 1, 2, 0, 64, 1}, SVC_PAYLOAD_MISMATCH},
        RefusalCase{"RequestLongerThanReceived", {4096, 64, 1, 2, 0, 64, 1}, SVC_PAYLOAD_MISMATCH},
        RefusalCase{"RequestByteDiffers", {64, 64, 1, 2, 1, 64, 9}, SVC_PAYLOAD_MISMATCH},
        // A reply the buffer cannot grow to is the growth's failure, not a payload mismatch.
        RefusalCase{"ReplyBeyondTheMaximum",
                    {32, SVC_TRANSFER_MAX_PAYLOAD + 1, 1, 2, 1, 32, 1},
                    SVC_BAD_ARGUMENT},
        RefusalCase{"ReplyLengthNear4GiB", {32, 0xFFFFFFF0u, 1, 2, 1, 32, 1}, SVC_BAD_ARGUMENT},
        RefusalCase{
            "ReplyBeyondTheMaximumUnverified", {0, SVC_TRANSFER_MAX_PAYLOAD + 1, 1, 2, 0, 0, 0},
            SVC_BAD_ARGUMENT}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(TransferServerTest, RequestShorterThanTheTransferFieldsIsRefused) {
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcResizeConnectionBufferAndSetCommandLength(connection_, 24, &packet), SVC_OK);
  ASSERT_EQ(SvcSetCommandHeader(packet, SVC_SERVICE_SUPPORT, SVC_SYS_TRANSFER), SVC_OK);
  PutU32(packet + 20, 0);
  EXPECT_EQ(PrvRpl_SYS_TRANSFER(nullptr, connection_, 24, packet), SVC_BAD_ARGUMENT);
}

TEST_F(TransferServerTest, OneWrongByteAtTheEndOfAFullRequestIsCaught) {
  uint8_t* packet = Receive({SVC_TRANSFER_MAX_PAYLOAD, 32, 5, 6, 1, SVC_TRANSFER_MAX_PAYLOAD, 5});
  packet[SVC_TRANSFER_HEADER_BYTES + SVC_TRANSFER_MAX_PAYLOAD - 1] = 4;
  EXPECT_EQ(PrvRpl_SYS_TRANSFER(nullptr, connection_,
                                SVC_TRANSFER_HEADER_BYTES + SVC_TRANSFER_MAX_PAYLOAD, packet),
            SVC_PAYLOAD_MISMATCH);
}

// ---- Through a local connection: the support service's table serves both commands ----

class LocalTransferTest : public testing::Test {
 protected:
  void SetUp() override {
    uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    ASSERT_EQ(tree_.Start(SVC_START_CONSOLE_PROGRAM, kernel_tree::LoopbackProfile(port)), SVC_OK);
    _tagSYSADR instance{};
    ASSERT_EQ(SvcGetInstanceAddress(&instance), SVC_OK);
    ASSERT_EQ(SvcAllocateConnection(&instance, "Test: Local transfer", &connection_), SVC_OK);
    uint32_t flags = 0;
    ASSERT_EQ(SvcGetConnectionFlags(connection_, &flags), SVC_OK);
    ASSERT_NE(flags & SVC_CONNECTION_LOCAL, 0u);
  }

  void TearDown() override {
    if (connection_ != 0) {
      EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
    }
    tree_.Stop();
  }

  kernel_tree::KernelTree tree_;
  SVC_HANDLE connection_ = 0;
};

TEST_F(LocalTransferTest, PingsOfEveryLengthComeBackAsSent) {
  for (uint32_t length : {0u, 19u, 28u, 29u, 16404u, 16405u, 1048576u}) {
    EXPECT_EQ(SvcPing(connection_, length), SVC_OK) << length;
  }
  EXPECT_EQ(SvcPing(connection_, SVC_PACKET_MAX_LENGTH + 1), SVC_BAD_ARGUMENT);
}

TEST_F(LocalTransferTest, EveryModeCountsItsBytesAndAnUnknownModeIsRefused) {
  const uint32_t counted[SVC_TRANSFER_MODES] = {
      256, SVC_TRANSFER_MAX_PAYLOAD, SVC_TRANSFER_MAX_PAYLOAD, 2 * SVC_TRANSFER_MAX_PAYLOAD};
  for (uint32_t mode = 0; mode < SVC_TRANSFER_MODES; ++mode) {
    for (uint32_t verify : {0u, 1u}) {
      uint32_t bytes = 0;
      EXPECT_EQ(SvcSimulateTransfer(connection_, mode, 0x11, 0x22, verify, &bytes), SVC_OK)
          << mode << " " << verify;
      EXPECT_EQ(bytes, counted[mode]) << mode;
    }
  }
  uint32_t bytes = 5;
  EXPECT_EQ(SvcSimulateTransfer(connection_, SVC_TRANSFER_MODES, 1, 2, 1, &bytes),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(bytes, 5u);
}

TEST_F(LocalTransferTest, RateWithoutDurationRunsOneExchangeAndTheTestNeedsItsCallback) {
  uint32_t rate = 99;
  EXPECT_EQ(SvcGetConnectionTransferRate(connection_, 1, SVC_TRANSFER_MODE_SMALL, 0, &rate),
            SVC_OK);
  rate = 99;
  EXPECT_EQ(SvcGetConnectionTransferRate(connection_, 1, SVC_TRANSFER_MODES, 1000, &rate),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(rate, 0u);
  EXPECT_EQ(SvcTransferTest(connection_, 1, SVC_TRANSFER_MODE_SMALL, nullptr, nullptr),
            SVC_BAD_ARGUMENT);
}

// ---- Replies a client must not trust: a stand-in server that answers the handshake and then
// returns each request with one thing changed ----

enum class Tamper { kNone, kFlipLastByte, kShorten, kClaimLongerPayload };

class TamperingServer {
 public:
  explicit TamperingServer(Tamper tamper) : tamper_(tamper) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener_, 1) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
      thread_ = std::thread([this] { Serve(); });
    }
  }
  ~TamperingServer() {
    shutdown(listener_, SHUT_RDWR);
    if (peer_ >= 0) shutdown(peer_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (peer_ >= 0) close(peer_);
    close(listener_);
  }
  uint32_t Port() const { return port_; }

 private:
  static bool Read(int descriptor, uint8_t* bytes, size_t count) {
    while (count > 0) {
      ssize_t got = recv(descriptor, bytes, count, 0);
      if (got <= 0) return false;
      bytes += got;
      count -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool Write(int descriptor, const uint8_t* bytes, size_t count) {
    return send(descriptor, bytes, count, MSG_NOSIGNAL) == static_cast<ssize_t>(count);
  }

  void Serve() {
    peer_ = accept(listener_, nullptr, nullptr);
    if (peer_ < 0) return;
    std::vector<uint8_t> bytes(PRV_HANDSHAKE_BYTES);
    if (!Read(peer_, bytes.data(), bytes.size())) return;
    PRV_HANDSHAKE answer{};
    answer.kind = SVC_PACKET_HANDSHAKE_SERVER;
    answer.revision = SVC_PROTOCOL_REVISION;
    answer.length = PRV_HANDSHAKE_BYTES;
    answer.security = PRV_SECURITY_PLAIN;
    PrvEncodeHandshake(answer, bytes.data());
    if (!Write(peer_, bytes.data(), bytes.size())) return;
    for (;;) {
      uint8_t head[SVC_PACKET_HEADER_BYTES];
      if (!Read(peer_, head, sizeof head)) return;
      PRV_PACKET_HEADER header{};
      if (PrvDecodePacketHeader(head, SVC_PACKET_MAX_LENGTH, &header) != SVC_OK) return;
      if (header.kind != SVC_PACKET_REQUEST) continue;
      bytes.assign(header.totalLength, 0);
      std::memcpy(bytes.data(), head, sizeof head);
      if (!Read(peer_, bytes.data() + sizeof head, header.totalLength - sizeof head)) return;
      if (!Write(peer_, bytes.data(), Reply(header, bytes))) return;
    }
  }

  // Turns the request in `bytes` into the reply and returns its length.
  size_t Reply(PRV_PACKET_HEADER header, std::vector<uint8_t>& bytes) const {
    bool transfer = header.commandId == SVC_SYS_TRANSFER;
    if (transfer) {
      uint32_t reply = GetU32(&bytes[24]);
      bytes.resize(SVC_TRANSFER_HEADER_BYTES + reply);
      std::memset(&bytes[SVC_TRANSFER_HEADER_BYTES], bytes[29], reply);
      if (tamper_ == Tamper::kClaimLongerPayload) PutU32(&bytes[24], reply + 1);
    }
    if (tamper_ == Tamper::kFlipLastByte) bytes.back() ^= 0x40;
    if (tamper_ == Tamper::kShorten && !transfer) bytes.pop_back();
    if (tamper_ == Tamper::kShorten && transfer) {
      bytes.resize(SVC_TRANSFER_HEADER_BYTES + GetU32(&bytes[24]) - 1);
    }
    header.kind = SVC_PACKET_REPLY;
    header.serviceId = 0;
    header.commandId = 0;
    header.status = SVC_OK;
    header.totalLength = static_cast<uint32_t>(bytes.size());
    PrvEncodePacketHeader(header, bytes.data());
    return bytes.size();
  }

  Tamper tamper_;
  int listener_ = -1;
  int peer_ = -1;
  uint32_t port_ = 0;
  std::thread thread_;
};

struct TamperCase {
  const char* name;
  Tamper tamper;
  uint32_t verify;
  uint32_t ping;      // expected status of a ping
  uint32_t transfer;  // expected status of a mode 0 transfer
};

class TamperTest : public LocalTransferTest, public testing::WithParamInterface<TamperCase> {};

TEST_P(TamperTest, ClientChecksWhatComesBack) {
  const TamperCase& c = GetParam();
  TamperingServer server(c.tamper);
  ASSERT_NE(server.Port(), 0u);
  _tagSYSADR address{};
  address.address[0] = 127;
  address.address[3] = 1;
  address.family = SYSADR_FAMILY_IPV4;
  address.port = server.Port();
  SVC_HANDLE remote = 0;
  ASSERT_EQ(SvcAllocateConnection(&address, "Test: Tampered", &remote), SVC_OK);
  EXPECT_EQ(SvcPing(remote, 0), c.ping);
  uint32_t bytes = 0;
  EXPECT_EQ(SvcSimulateTransfer(remote, SVC_TRANSFER_MODE_SMALL, 3, 4, c.verify, &bytes),
            c.transfer);
  EXPECT_EQ(SvcReleaseConnection(remote), SVC_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TamperTest,
    testing::Values(TamperCase{"Faithful", Tamper::kNone, 1, SVC_OK, SVC_OK},
                    TamperCase{"LastByteChanged", Tamper::kFlipLastByte, 1, SVC_PAYLOAD_MISMATCH,
                               SVC_PAYLOAD_MISMATCH},
                    TamperCase{"LastByteChangedUnverified", Tamper::kFlipLastByte, 0,
                               SVC_PAYLOAD_MISMATCH, SVC_OK},
                    TamperCase{"OneByteShort", Tamper::kShorten, 1, SVC_PAYLOAD_MISMATCH,
                               SVC_PAYLOAD_MISMATCH},
                    TamperCase{"PayloadLongerThanTheReply", Tamper::kClaimLongerPayload, 1, SVC_OK,
                               SVC_PAYLOAD_MISMATCH}),
    [](const testing::TestParamInfo<TamperCase>& info) { return std::string(info.param.name); });

}  // namespace
