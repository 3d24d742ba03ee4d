// A peer on a loopback port of its own that breaks off inside its reply: it answers the
// handshake, reads one request, announces a reply longer than the client's buffer, sends part
// of it and hangs up. The client grows its buffer for the reply and then loses the connection,
// so the buffer it held before the request is gone.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <vector>

#include "conn_int.h"
#include "iobuf_int.h"
#include "socket_int.h"
#include "sup/connection.h"
#include "sup/socket.h"
#include "sup/status.h"

namespace broken_peer {

// Beyond the default buffer, so that the client grows it before the reply breaks off.
constexpr uint32_t kAnnounced = 40000;
constexpr uint32_t kSent = 20000;
constexpr uint8_t kFill = 0xAB;

// What a broken-off exchange leaves in the buffer the connection holds: the reply's fill, wiped
// over the `length` bytes the request had, the header aside.
inline testing::AssertionResult WipedOverRequest(const uint8_t* packet, size_t capacity,
                                                 uint32_t length) {
  if (capacity <= kSent || capacity <= length)
    return testing::AssertionFailure() << "the buffer did not grow: " << capacity << " bytes";
  for (uint32_t at = SVC_PACKET_HEADER_BYTES; at < length; ++at) {
    if (packet[at] != 0) return testing::AssertionFailure() << "byte " << at << " is not wiped";
  }
  if (packet[length] != kFill)
    return testing::AssertionFailure() << "the reply's bytes past the request are gone";
  return testing::AssertionSuccess();
}

class BrokenPeer {
 public:
  BrokenPeer() {
    EXPECT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &listener_), SVC_OK);
    EXPECT_EQ(SvcBindSocket(&listener_, "127.0.0.1", 0), SVC_OK);
    EXPECT_EQ(SvcListen(&listener_, 1), SVC_OK);
    EXPECT_EQ(OsdGetLocalSocketAddress(&listener_, &address_), SVC_OK);
    served_ = std::async(std::launch::async, [this] { return Serve(); });
  }
  // The listener goes first, so a peer still waiting for the client stops waiting.
  ~BrokenPeer() {
    SUP_IGNORE_STATUS(SvcReleaseSocket(&listener_));
    if (served_.valid()) served_.wait();
  }
  BrokenPeer(const BrokenPeer&) = delete;
  BrokenPeer& operator=(const BrokenPeer&) = delete;

  const _tagSYSADR& address() const { return address_; }
  // The peer's own status once it has hung up: 0 when it got the request and broke off as
  // planned.
  uint32_t Finished() {
    if (served_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return SVC_TIMEOUT;
    return served_.get();
  }

 private:
  uint32_t Serve() {
    _tagSYSSOCK socket{};
    _tagSYSADR peer{};
    uint32_t status = SvcAccept(&listener_, &socket, &peer);
    if (status != SVC_OK) return status;
    status = Exchange(&socket);
    SUP_IGNORE_STATUS(SvcReleaseSocket(&socket));
    return status;
  }

  static uint32_t Exchange(_tagSYSSOCK* socket) {
    uint32_t status = SvcSetSocketRecvTimeout(socket, 30000);
    uint8_t hello[PRV_HANDSHAKE_BYTES];
    if (status == SVC_OK) status = SvcRecv(socket, sizeof hello, hello);
    if (status != SVC_OK) return status;
    PRV_HANDSHAKE client{};
    PrvDecodeHandshake(hello, &client);
    PRV_HANDSHAKE answer{};
    answer.kind = SVC_PACKET_HANDSHAKE_SERVER;
    answer.revision = SVC_PROTOCOL_REVISION;
    answer.length = PRV_HANDSHAKE_BYTES;
    answer.handle = 0x5151;
    // The reply never arrives whole, so it is never unscrambled: any answer the client takes.
    answer.security = PrvSecurityDecision(client.security, client.security);
    std::strcpy(answer.nodeName, "broken");
    PrvEncodeHandshake(answer, hello);
    status = SvcSend(socket, sizeof hello, hello);
    uint8_t header[SVC_PACKET_HEADER_BYTES];
    if (status == SVC_OK) status = SvcRecv(socket, sizeof header, header);
    PRV_PACKET_HEADER request{};
    if (status == SVC_OK) status = PrvDecodePacketHeader(header, SVC_PACKET_MAX_LENGTH, &request);
    if (status != SVC_OK) return status;
    std::vector<uint8_t> body(request.totalLength - SVC_PACKET_HEADER_BYTES);
    if (!body.empty()) status = SvcRecv(socket, static_cast<uint32_t>(body.size()), body.data());
    if (status != SVC_OK) return status;
    std::vector<uint8_t> reply(SVC_PACKET_HEADER_BYTES + kSent, kFill);
    PrvEncodePacketHeader({SVC_PACKET_REPLY, 0, 0, 0, kAnnounced, SVC_OK}, reply.data());
    return SvcSend(socket, static_cast<uint32_t>(reply.size()), reply.data());
  }

  _tagSYSSOCK listener_{};
  _tagSYSADR address_{};
  std::future<uint32_t> served_;
};

}  // namespace broken_peer
