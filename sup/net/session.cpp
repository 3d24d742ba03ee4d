// Sessions: moving a request from a client to the service that serves it and the reply back,
// in-process for local connections, else over the connection's socket; the server thread of
// each accepted connection, which serves its requests itself; pings and hang-ups; and
// the session manager that follows the node's addresses.
//
// Locking: the session lock guards the count of running server threads and the count per
// peer address, and is bound to the session condition; it is taken after any connection lock
// (see conn_int.h).
//
// A server-side connection is admitted only while the node serves fewer than
// "maxConnections" and fewer than "maxConnectionsPerAddress" from the peer's address (the one
// the socket reports); its handshake must arrive whole within "timeoutConnect" of its first
// byte and each packet within "timeoutInactive" of its first byte, and a packet's buffer grows
// with the bytes that came, so one peer cannot hold a node's threads or memory. A connection
// whose peer has neither logged in, nor shown a ticket the catalog accepted, nor proven its
// node's key (a stranger) is closed "timeoutUnauthenticated" after it was accepted, and
// strangers hold at most half of "maxConnections".
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "bytes_int.h"
#include "conn_int.h"
#include "handle_int.h"
#include "iobuf_int.h"
#include "msock_int.h"
#include "scramble_int.h"
#include "service_int.h"
#include "socket_int.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/kernel.h"
#include "sup/list.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/timer.h"
#include "sup/trace.h"
#include "sup/work.h"
#include "thread_int.h"

namespace {

constexpr const char* kLocalWork = "Sup: Session command";
constexpr const char* kHandlerName = "Sup: Session manager event handler";
constexpr const char* kTimerName = "Sup: Session manager timer";
constexpr uint32_t kDumpPiece = 1024;
constexpr uint32_t kNetworkSettleMs = 30000;
constexpr uint32_t kRetryCapMs = 5000;
constexpr uint32_t kRetryJitterMs = 100;
constexpr int32_t kNoCheck = -1;

struct SessionState {
  SVC_SEMAPHORE lock;
  PRV_CONDITION changed;
  std::atomic<uint32_t> ready;
  uint32_t serverThreads SUP_GUARDED_BY(lock);
  uint32_t strangers SUP_GUARDED_BY(lock);  // of those, the connections not yet identified
  // Server threads by the 32 address bytes of their peer; made by PrvInitConnections.
  std::unordered_map<std::string, uint32_t>* byAddress SUP_GUARDED_BY(lock);
  SVC_HANDLE eventHandler;
  // Read by the event handler, which is registered before the timer exists.
  std::atomic<SVC_HANDLE> timer;
  std::atomic<uint32_t> running;
  std::atomic<int32_t> checkMode;  // session mode when the running check began, or kNoCheck
  std::atomic<uint32_t> retryMs;
};
SessionState g_sessions;

using Pinned = PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION>;

PRV_SOCKET_SETTINGS Settings() {
  PRV_SOCKET_SETTINGS settings{};
  PrvGetSocketSettings(&settings);
  return settings;
}

uint8_t* Packet(_tagSYSCON* connection) {
  return PrvIOBufferPacket(connection->ioBuffer);
}

uint32_t PacketKey(const _tagSYSCON* connection) {
  return PrvGetPacketKey(connection->keyWord1, connection->keyWord2, connection->self,
                         connection->peerId);
}

bool Scrambled(const _tagSYSCON* connection) {
  return (connection->flags.load() & SVC_CONNECTION_SCRAMBLED) != 0;
}

uint32_t Scramble(_tagSYSCON* connection) {
  if (!Scrambled(connection)) return SVC_OK;
  return PrvEncryptPacket(Packet(connection), connection->ioBuffer->capacity, PacketKey(connection),
                          connection->self, connection->peerName);
}

// On a session that agreed scrambling, a body that comes plain is not the peer's: refused.
uint32_t Unscramble(_tagSYSCON* connection) {
  const uint8_t* packet = Packet(connection);
  bool plain = (bytes::GetU16(packet + 2) & SVC_PACKET_FLAG_SCRAMBLED) == 0;
  if (Scrambled(connection) && plain && bytes::GetU32(packet + 12) > SVC_PACKET_HEADER_BYTES) {
    return SVC_REFUSED_SECURITY;
  }
  return PrvDecryptPacket(Packet(connection), connection->ioBuffer->capacity, PacketKey(connection),
                          connection->self, connection->peerName);
}

void SetFlag(_tagSYSCON* connection, uint32_t flag, bool on) {
  if (on) {
    connection->flags.fetch_or(flag);
  } else {
    connection->flags.fetch_and(~flag);
  }
}

void SetFlagLocked(_tagSYSCON* connection, uint32_t flag, bool on) {
  PrvLockConnectionState(connection);
  SetFlag(connection, flag, on);
  PrvUnlockConnectionState(connection);
}

// The state lock is held. A send that timed out may have left part of a packet on the wire:
// the stream is torn, so the connection is finished and the shut-down tells the peer.
uint32_t SendLocked(_tagSYSCON* connection, uint32_t length, const void* bytes)
    SUP_REQUIRES(connection->stateLockRecord) {
  uint32_t status = SvcSend(&connection->socket, length, bytes);
  if (status != SVC_TIMEOUT) return status;
  SetFlag(connection, SVC_CONNECTION_MARKED_DEAD, true);
  SUP_IGNORE_STATUS(OsdShutdownSocket(&connection->socket));
  return status;
}

// A bare 20-byte packet (ping or hang-up); the state lock is held.
uint32_t SendBareLocked(_tagSYSCON* connection, uint16_t kind)
    SUP_REQUIRES(connection->stateLockRecord) {
  uint8_t bytes[SVC_PACKET_HEADER_BYTES];
  PRV_PACKET_HEADER header{kind, 0, 0, 0, SVC_PACKET_HEADER_BYTES, 0};
  PrvEncodePacketHeader(header, bytes);
  uint32_t status = SendLocked(connection, sizeof bytes, bytes);
  if (status != SVC_OK) return status;
  connection->packetsSent.fetch_add(1);
  connection->idleCount.store(0);
  return SVC_OK;
}

// The stream no longer stands at a packet boundary: the connection is finished.
uint32_t Finish(_tagSYSCON* connection) {
  SetFlagLocked(connection, SVC_CONNECTION_MARKED_DEAD, true);
  return SVC_CONNECTION_DEAD;
}

// ---- Reading packets ----
//
// Packets are read through the connection's read-ahead: a read smaller than it takes
// whatever the socket has queued into it, so a small packet comes whole, header and body, in
// one receive, and bytes past the packet's end wait there, in order, for the next read.

bool AheadEmpty(const _tagSYSCON* connection) {
  return connection->readAhead.start == connection->readAhead.end;
}

// Moves up to `size` bytes out of the read-ahead; the count moved.
uint32_t TakeAhead(_tagSYSCON* connection, uint32_t size, uint8_t* to) {
  PRV_READ_AHEAD& ahead = connection->readAhead;
  uint32_t count = ahead.end - ahead.start < size ? ahead.end - ahead.start : size;
  std::memcpy(to, ahead.bytes + ahead.start, count);
  ahead.start += count;
  if (ahead.start == ahead.end) ahead.start = ahead.end = 0;
  return count;
}

// Between 1 and `size` bytes before the deadline, as PrvRecvSomeBefore: those the read-ahead
// holds first, then a receive, into the read-ahead for a small read, straight into `to` for a
// large one. A receive that failed while the packet was waited for fails this read.
uint32_t RecvSomeBefore(_tagSYSCON* connection, uint32_t size, uint8_t* to, uint64_t deadline,
                        uint32_t* got) {
  PRV_READ_AHEAD& ahead = connection->readAhead;
  *got = 0;
  if (!AheadEmpty(connection)) {
    *got = TakeAhead(connection, size, to);
    return SVC_OK;
  }
  if (ahead.failed != SVC_OK) {
    uint32_t status = ahead.failed;
    ahead.failed = SVC_OK;
    return status;
  }
  if (size >= sizeof ahead.bytes) {
    return PrvRecvSomeBefore(&connection->socket, size, to, deadline, got);
  }
  uint32_t received = 0;
  uint32_t status =
      PrvRecvSomeBefore(&connection->socket, sizeof ahead.bytes, ahead.bytes, deadline, &received);
  if (status != SVC_OK) return status;
  ahead.end = received;
  *got = TakeAhead(connection, size, to);
  return SVC_OK;
}

// Exactly `count` bytes before the deadline, as PrvRecvBefore.
uint32_t RecvBefore(_tagSYSCON* connection, uint32_t count, uint8_t* to, uint64_t deadline) {
  return PrvRecvAll(count, to, [&](uint32_t size, uint8_t* at, uint32_t* got) {
    return RecvSomeBefore(connection, size, at, deadline, got);
  });
}

// Waits up to `wait` ms for the first bytes of the next packet: 0 once there are some (or a
// receive failed, which the next read reports), 52 when the wait passed, else the wait's
// failure. Where the socket's own receive time-out is the wait, one blocking receive waits
// and takes the bytes into the read-ahead, where a poll and a receive would make two calls.
uint32_t WaitForPacket(_tagSYSCON* connection, uint32_t wait) {
  if (!AheadEmpty(connection) || connection->readAhead.failed != SVC_OK) return SVC_OK;
  if (wait == 0 || wait != connection->receiveTimeout || connection->socket.open == 0) {
    return SvcWaitForRecv(&connection->socket, wait);
  }
  PRV_READ_AHEAD& ahead = connection->readAhead;
  const uint64_t began = OsdGetMonotonicMilliseconds();
  uint32_t got = 0;
  uint32_t status = OsdRecvWaiting(&connection->socket, sizeof ahead.bytes, ahead.bytes, &got);
  if (status == SVC_TIMEOUT) return status;
  if (status != SVC_OK) {
    ahead.failed = status;
    return SVC_OK;
  }
  if (got != 0) {
    ahead.end = got;
    return SVC_OK;
  }
  // A signal cut the wait short: the rest of it is waited for with a poll.
  const uint64_t spent = OsdGetMonotonicMilliseconds() - began;
  if (spent >= wait) return SVC_TIMEOUT;
  return SvcWaitForRecv(&connection->socket, wait - static_cast<uint32_t>(spent));
}

// Reads and drops the rest of a packet that does not fit; false when that fails.
bool PrvDumpBytes(_tagSYSCON* connection, uint32_t count, uint64_t deadline) {
  uint8_t piece[kDumpPiece];
  while (count != 0) {
    uint32_t now = count < kDumpPiece ? count : kDumpPiece;
    if (RecvBefore(connection, now, piece, deadline) != SVC_OK) return false;
    count -= now;
  }
  return true;
}

// The capacity to grow a full buffer to on the way to `total`: twice what it holds, so memory
// follows the bytes that came and not the length a header announced.
uint32_t NextCapacity(uint32_t capacity, uint32_t total) {
  uint64_t doubled = uint64_t{capacity} * 2;
  return doubled < total ? static_cast<uint32_t>(doubled) : total;
}

// A buffer that cannot grow: the rest of the packet is dropped, and `*intact` tells whether
// the stream stands at the next packet then.
uint32_t Overflow(_tagSYSCON* connection, uint32_t status, uint32_t rest, uint64_t deadline,
                  bool* intact) {
  *intact = PrvDumpBytes(connection, rest, deadline);
  Msg(TRACE_SESSION, "Ses: Packet overflow on  connection %h, connection dropped (%e)",
      connection->self, status);
  return status;
}

// Receives the body behind the header already in the buffer, growing the buffer as it fills.
uint32_t ReceiveBody(_tagSYSCON* connection, uint32_t total, const char* what, uint64_t deadline,
                     bool* intact) {
  uint32_t have = SVC_PACKET_HEADER_BYTES;
  while (have < total) {
    if (have == connection->ioBuffer->capacity) {
      uint32_t status = PrvSizeIOBuffer(NextCapacity(connection->ioBuffer->capacity, total),
                                        &connection->ioBuffer);
      if (status != SVC_OK) return Overflow(connection, status, total - have, deadline, intact);
    }
    uint32_t end = total < connection->ioBuffer->capacity ? total : connection->ioBuffer->capacity;
    uint32_t got = 0;
    uint32_t status =
        RecvSomeBefore(connection, end - have, Packet(connection) + have, deadline, &got);
    if (status != SVC_OK) {
      Msg(TRACE_SESSION, "Ses: Socket error receiving %s on connection %h, connection dropped (%e)",
          what, connection->self, status);
      return status;
    }
    have += got;
  }
  return SVC_OK;
}

// Receives the body behind the header, all of it before `deadline`; the overflow and receive
// traces name `what`. `*intact` tells whether the stream stands at the next packet afterwards.
uint32_t ReceivePacket(_tagSYSCON* connection, const uint8_t* headerBytes,
                       const PRV_PACKET_HEADER& header, const char* what, uint64_t deadline,
                       bool* intact) {
  *intact = false;
  // A connection left without a buffer gets one of the default length.
  uint32_t status = PrvSizeIOBuffer(SVC_PACKET_HEADER_BYTES, &connection->ioBuffer);
  if (status != SVC_OK) {
    return Overflow(connection, status, header.totalLength - SVC_PACKET_HEADER_BYTES, deadline,
                    intact);
  }
  std::memcpy(Packet(connection), headerBytes, SVC_PACKET_HEADER_BYTES);
  status = ReceiveBody(connection, header.totalLength, what, deadline, intact);
  if (status != SVC_OK) return status;
  connection->packetsReceived.fetch_add(1);
  status = Unscramble(connection);
  if (status != SVC_OK) {
    Msg(TRACE_SESSION, "Ses: Unscrambled %s on connection %h, connection dropped (%e)", what,
        connection->self, status);
    return status;
  }
  *intact = true;
  return SVC_OK;
}

// A packet's deadline counts from its first byte, which the caller has seen arrive.
uint32_t ReceiveHeader(_tagSYSCON* connection, uint64_t deadline, uint8_t* bytes,
                       PRV_PACKET_HEADER* header) {
  uint32_t status = RecvBefore(connection, SVC_PACKET_HEADER_BYTES, bytes, deadline);
  if (status == SVC_PEER_CLOSED) return status;
  if (status != SVC_OK) {
    Msg(TRACE_SESSION,
        "Ses: Socket error receiving header on connection %h, connection dropped (%e)",
        connection->self, status);
    // Part of a header may have come: the stream no longer stands at a packet boundary.
    SetFlagLocked(connection, SVC_CONNECTION_MARKED_DEAD, true);
    return status;
  }
  status = PrvDecodePacketHeader(bytes, SVC_PACKET_MAX_LENGTH, header);
  if (status != SVC_OK) {
    Msg(TRACE_SESSION, "Ses: Invalid packet length %u on connection %h, connection dropped",
        bytes::GetU32(bytes + 12), connection->self);
    return Finish(connection);
  }
  return SVC_OK;
}

uint64_t PacketDeadline() {
  return PrvDeadlineIn(Settings().timeoutInactive);
}

// ---- Client side ----

uint32_t PrvSendRqu(_tagSYSCON* connection) {
  uint8_t* packet = Packet(connection);
  uint32_t length = bytes::GetU32(packet + 12);
  if (length > SVC_PACKET_MAX_LENGTH) return SVC_REQUEST_TOO_LONG;
  if (length < SVC_PACKET_MIN_LENGTH || length > connection->ioBuffer->capacity) {
    return SVC_BAD_ARGUMENT;
  }
  PrvLockConnectionState(connection);
  Msg(TRACE_SESSION, "Ses: Sending request to %h (%s)", connection->self, connection->peerName);
  connection->requestsSent.fetch_add(1);
  connection->packetsSent.fetch_add(1);
  uint32_t status = Scramble(connection);
  SetFlag(connection, SVC_CONNECTION_IN_FLIGHT, true);
  if (status == SVC_OK) status = SendLocked(connection, length, packet);
  connection->idleCount.store(0);
  PrvUnlockConnectionState(connection);
  if (status != SVC_OK) {
    Msg(TRACE_SESSION,
        "Ses: Socket error sending request on connection %h, connection dropped (%e)",
        connection->self, status);
  }
  return status;
}

// A packet other than a reply, or one whose length is out of bounds, leaves the stream at an
// unknown place: the connection is finished.
uint32_t PrvRecvRpl(_tagSYSCON* connection, const uint8_t* headerBytes,
                    const PRV_PACKET_HEADER& header, uint64_t deadline) {
  if (header.kind != SVC_PACKET_REPLY) {
    Msg(TRACE_SESSION, "Ses: Unexpected packet kind 0x%x on connection %h, connection dropped",
        uint32_t{header.kind}, connection->self);
    return Finish(connection);
  }
  bool intact = false;
  uint32_t status = ReceivePacket(connection, headerBytes, header, "reply", deadline, &intact);
  if (status != SVC_OK) return intact ? status : Finish(connection);
  connection->repliesReceived.fetch_add(1);
  connection->idleCount.store(0);
  SetFlagLocked(connection, SVC_CONNECTION_ALERTS, (header.flags & SVC_PACKET_FLAG_ALERTS) != 0);
  Msg(TRACE_SESSION, "Ses: Received reply from %h (%s), len=%d, stat=%d", connection->self,
      connection->peerName, header.totalLength, header.status);
  return SVC_OK;
}

// A long command is waited for as long as the server takes, the server's socket still taking
// the pings; the wait is reported every PRV_CONNECTION_REPORT_MS, and ends once the owner has
// marked the connection dead.
uint32_t AwaitReply(_tagSYSCON* connection) {
  const uint32_t wait = Settings().timeoutConnect;
  const uint64_t began = OsdGetMonotonicMilliseconds();
  uint64_t reportAt = began + PRV_CONNECTION_REPORT_MS;
  for (;;) {
    uint32_t status = WaitForPacket(connection, wait);
    if (status == SVC_OK || status == SVC_PEER_CLOSED) return status;
    if (status != SVC_TIMEOUT) {
      Msg(TRACE_SESSION, "Ses: Socket error waiting on %s connection %h, connection dropped (%e)",
          "client", connection->self, status);
      return status;
    }
    if ((connection->flags.load() & SVC_CONNECTION_MARKED_DEAD) != 0) return SVC_CONNECTION_DEAD;
    uint64_t now = OsdGetMonotonicMilliseconds();
    if (now >= reportAt) {
      Msg(TRACE_RESOURCE, "Ses: Still waiting for the reply on connection %h after %u s",
          connection->self, static_cast<uint32_t>((now - began) / 1000));
      reportAt = now + PRV_CONNECTION_REPORT_MS;
    }
    status = PrvSendPing(connection);
    if (status != SVC_OK) {
      Msg(TRACE_CRITICAL, "Ses: Socket timeout error on %s connection %h, connection dropped (%e)",
          "client", connection->self, status);
      return status;
    }
  }
}

// The next reply on the socket, into the connection's current buffer.
uint32_t ReadReply(_tagSYSCON* connection) {
  uint32_t status = AwaitReply(connection);
  uint8_t bytes[SVC_PACKET_HEADER_BYTES];
  PRV_PACKET_HEADER header{};
  const uint64_t deadline = PacketDeadline();
  if (status == SVC_OK) status = ReceiveHeader(connection, deadline, bytes, &header);
  if (status == SVC_OK) status = PrvRecvRpl(connection, bytes, header, deadline);
  return status;
}

// ---- Posted requests (the request lock is held) ----

PRV_POSTED_REQUEST TakeOldestPosted(PRV_POSTED_QUEUE* posted) {
  const PRV_POSTED_REQUEST request = posted->slots[posted->first];
  posted->first = (posted->first + 1) % SVC_POSTED_WINDOW;
  --posted->count;
  return request;
}

// After a failure (`status` not 0), tells every posted request still owed that it failed so.
// Replies that may still come could no longer be matched to their requests: the connection
// is dead.
void FailPosted(_tagSYSCON* connection, uint32_t status) {
  if (status == SVC_OK || connection->posted.count == 0) return;
  Msg(TRACE_SESSION, "Ses: %u posted requests on connection %h failed (%e)",
      connection->posted.count, connection->self, status);
  SetFlagLocked(connection, SVC_CONNECTION_MARKED_DEAD, true);
  while (connection->posted.count != 0) {
    const PRV_POSTED_REQUEST request = TakeOldestPosted(&connection->posted);
    request.completion(request.context, status, nullptr);
  }
}

// Reads the oldest posted request's reply into the posted buffer, leaving the holder's packet
// as it is, and hands it to the request's owner.
uint32_t CompleteOldestPosted(_tagSYSCON* connection) {
  PRV_POSTED_QUEUE& posted = connection->posted;
  uint32_t status = PrvSizeIOBuffer(SVC_PACKET_HEADER_BYTES, &posted.buffer);
  if (status == SVC_OK) {
    std::swap(connection->ioBuffer, posted.buffer);
    status = ReadReply(connection);
    std::swap(connection->ioBuffer, posted.buffer);
  }
  if (status != SVC_OK) {
    FailPosted(connection, status);
    return status;
  }
  const PRV_POSTED_REQUEST request = TakeOldestPosted(&posted);
  const uint8_t* reply = PrvIOBufferPacket(posted.buffer);
  request.completion(request.context, bytes::GetU32(reply + 16), reply);
  return SVC_OK;
}

uint32_t PrvRemoteRequest(_tagSYSCON* connection) {
  SetFlagLocked(connection, SVC_CONNECTION_IN_FLIGHT, true);
  uint32_t status = PrvSendRqu(connection);
  // The replies of the requests posted before this one come before its own.
  while (status == SVC_OK && connection->posted.count != 0) {
    status = CompleteOldestPosted(connection);
  }
  if (status == SVC_OK) status = ReadReply(connection);
  FailPosted(connection, status);
  SetFlagLocked(connection, SVC_CONNECTION_IN_FLIGHT, false);
  if (status != SVC_OK) {
    Msg(TRACE_SESSION, "Ses: %s connection service for %h is now stopped", "Client",
        connection->self);
  }
  return status;
}

uint32_t LocalWork(SVC_HANDLE, uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1 || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
  return PrvServiceCommand(static_cast<_tagSYSCON*>(arguments[0].value.pointer));
}

uint32_t LclServiceCommand(_tagSYSCON* connection) {
  if ((connection->flags.load() & SVC_CONNECTION_GUI) == 0) return PrvServiceCommand(connection);
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = connection;
  SVC_HANDLE item = 0;
  uint32_t status = SvcSubmitWork(LocalWork, kLocalWork, 0, 1, &argument, &item);
  if (status != SVC_OK) return status;
  return SvcWaitForWorkToComplete(&item);
}

uint32_t SubmitLocal(_tagSYSCON* connection) {
  uint32_t status = LclServiceCommand(connection);
  SetFlagLocked(connection, SVC_CONNECTION_ALERTS, connection->alertPending.load() != 0);
  if (status != SVC_OK) return status;
  return bytes::GetU32(Packet(connection) + 16);
}

// ---- Server side ----

bool StopAsked(const _tagSYSCON* connection) {
  return connection->serverState.load() != PRV_SERVER_RUNNING;
}

// The state lock is held. A reply that outgrew the packet limit or the buffer goes out bare
// with 91.
void SendReplyLocked(_tagSYSCON* connection, uint32_t status)
    SUP_REQUIRES(connection->stateLockRecord) {
  uint8_t* packet = Packet(connection);
  uint32_t length = bytes::GetU32(packet + 12);
  if (length > SVC_PACKET_MAX_LENGTH || length > connection->ioBuffer->capacity) {
    length = SVC_PACKET_HEADER_BYTES;
    status = SVC_REPLY_TOO_LONG;
  }
  if (length < SVC_PACKET_MIN_LENGTH) length = SVC_PACKET_MIN_LENGTH;
  uint16_t flags =
      connection->alertPending.load() != 0 ? uint16_t{SVC_PACKET_FLAG_ALERTS} : uint16_t{0};
  PRV_PACKET_HEADER header{SVC_PACKET_REPLY, flags, 0, 0, length, status};
  PrvEncodePacketHeader(header, packet);
  connection->repliesSent.fetch_add(1);
  connection->packetsSent.fetch_add(1);
  uint32_t sent = Scramble(connection);
  if (sent == SVC_OK) sent = SendLocked(connection, length, packet);
  if (sent != SVC_OK) {
    Msg(TRACE_SESSION, "Ses: Socket error sending reply on connection %h, connection dropped (%e)",
        connection->self, sent);
  }
}

// Sends the reply (none for 153).
void PrvSendRpl(_tagSYSCON* connection, uint32_t status) {
  if (status == SVC_NO_REPLY) return;
  PrvLockConnectionState(connection);
  Msg(TRACE_SESSION, "Ses: Sending reply to %h (%s)", connection->self, connection->peerName);
  SendReplyLocked(connection, status);
  PrvUnlockConnectionState(connection);
}

// Runs on the server thread that read the request: a hand-off to a worker would cost a
// wake-up on every round trip, and the thread reads nothing while the request is served
// anyway, so the buffer holds one request at a time and pings wait in the socket.
void LclServiceCommandWork(_tagSYSCON* connection) {
  uint8_t* packet = Packet(connection);
  connection->lastServiceId.store(bytes::GetU32(packet + 4));
  connection->lastCommandId.store(bytes::GetU32(packet + 8));
  uint32_t status = PrvServiceCommand(connection);
  PrvSendRpl(connection, status);
}

// False when the connection must end: a body that did not arrive leaves the stream at an
// unknown place.
bool PrvRecvRqu(_tagSYSCON* connection, const uint8_t* headerBytes, const PRV_PACKET_HEADER& header,
                uint64_t deadline) {
  bool intact = false;
  uint32_t status = ReceivePacket(connection, headerBytes, header, "request", deadline, &intact);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(Packet(connection), SVC_PACKET_HEADER_BYTES));
    PrvSendRpl(connection, status);
    return intact;
  }
  Msg(TRACE_SESSION, "Ses: Received request from %h (%s), svcId=0x%x, cmdId=0x%x, len=%d",
      connection->self, connection->peerName, header.serviceId, header.commandId,
      header.totalLength);
  connection->requestsReceived.fetch_add(1);
  LclServiceCommandWork(connection);
  return true;
}

// A server-side connection counted among the strangers; PrvIdentifyConnection takes it out.
constexpr uint32_t kCountedStranger = 2;

// Waits for the next packet; false when the connection ends. `strangerBound` says that the
// wait ends where a stranger's time runs out, which closes the connection.
bool WaitForNextPacket(_tagSYSCON* connection, uint32_t wait, bool strangerBound) {
  if (StopAsked(connection)) return false;
  uint32_t status = WaitForPacket(connection, wait);
  if (status == SVC_TIMEOUT && strangerBound && connection->identified.load() != 1) {
    Msg(TRACE_SESSION, "Ses: Connection %h (%s) closed: not authenticated in %u ms",
        connection->self, connection->peerName, Settings().timeoutUnauthenticated);
  } else if (status == SVC_TIMEOUT) {
    Msg(TRACE_SESSION, "Ses: Socket timeout error on %s connection %h, connection dropped (%e)",
        "server", connection->self, status);
  } else if (status != SVC_OK && status != SVC_PEER_CLOSED) {
    Msg(TRACE_SESSION, "Ses: Socket error waiting on %s connection %h, connection dropped (%e)",
        "server", connection->self, status);
  }
  return status == SVC_OK && !StopAsked(connection);
}

// The wait for the next packet: the inactivity time-out, cut to what is left of a stranger's
// time; 0 with `strangerBound` once that time is over.
uint32_t NextWait(const _tagSYSCON* connection, uint64_t strangerDeadline, bool* strangerBound) {
  const uint32_t inactive = Settings().timeoutInactive;
  *strangerBound = false;
  if (connection->identified.load() == 1) return inactive;
  const uint64_t now = OsdGetMonotonicMilliseconds();
  const uint64_t left = strangerDeadline > now ? strangerDeadline - now : 0;
  if (left >= inactive) return inactive;
  *strangerBound = true;
  return static_cast<uint32_t>(left);
}

// True when the client hung up.
bool Serve(_tagSYSCON* connection, uint64_t strangerDeadline) {
  bool strangerBound = false;
  while (WaitForNextPacket(connection, NextWait(connection, strangerDeadline, &strangerBound),
                           strangerBound)) {
    uint8_t bytes[SVC_PACKET_HEADER_BYTES];
    PRV_PACKET_HEADER header{};
    const uint64_t deadline = PacketDeadline();
    if (ReceiveHeader(connection, deadline, bytes, &header) != SVC_OK) return false;
    switch (header.kind) {
      case SVC_PACKET_REQUEST:
        if (!PrvRecvRqu(connection, bytes, header, deadline)) return false;
        break;
      case SVC_PACKET_PING:
        Msg(TRACE_SESSION, "Ses: Received ping from %h (%s)", connection->self,
            connection->peerName);
        connection->packetsReceived.fetch_add(1);
        break;
      case SVC_PACKET_HANGUP:
        Msg(TRACE_SESSION, "Ses: Received HUP from %h (%s)", connection->self,
            connection->peerName);
        connection->packetsReceived.fetch_add(1);
        return true;
      default:
        return false;
    }
  }
  return false;
}

std::string AddressKey(const _tagSYSADR& address) {
  return std::string(reinterpret_cast<const char*>(address.address), sizeof address.address);
}

enum class Admission { kAdmitted, kTotalReached, kStrangersReached, kAddressReached, kNoMemory };

Admission AdmitLocked(const std::string& key, const PRV_SOCKET_SETTINGS& settings, uint32_t* count)
    SUP_REQUIRES(g_sessions.lock) {
  *count = g_sessions.serverThreads;
  if (g_sessions.serverThreads >= settings.maxConnections) return Admission::kTotalReached;
  // Strangers hold half the connections at most, so that identified peers always find room.
  if (g_sessions.strangers >= std::max(1u, settings.maxConnections / 2)) {
    *count = g_sessions.strangers;
    return Admission::kStrangersReached;
  }
  try {
    auto [entry, added] = g_sessions.byAddress->try_emplace(key, 0);
    *count = entry->second;
    if (entry->second >= settings.maxConnectionsPerAddress) {
      if (added) g_sessions.byAddress->erase(entry);
      return Admission::kAddressReached;
    }
    ++entry->second;
  } catch (const std::bad_alloc&) {
    return Admission::kNoMemory;
  }
  ++g_sessions.serverThreads;
  ++g_sessions.strangers;
  return Admission::kAdmitted;
}

// Counts in a server thread for a connection from `peer`; over a cap the one trace line of
// the refusal is written here and 93 returned.
uint32_t Admit(const _tagSYSADR& peer) {
  const PRV_SOCKET_SETTINGS settings = Settings();
  uint32_t count = 0;
  PrvLockOrDie(&g_sessions.lock);
  Admission admission = AdmitLocked(AddressKey(peer), settings, &count);
  PrvUnlockOrDie(&g_sessions.lock);
  switch (admission) {
    case Admission::kAdmitted:
      return SVC_OK;
    case Admission::kTotalReached:
      Msg(TRACE_SESSION, "Ses: Connection from %a refused: %u connections served, the limit", &peer,
          count);
      return SVC_TABLE_FULL;
    case Admission::kStrangersReached:
      Msg(TRACE_SESSION,
          "Ses: Connection from %a refused: %u connections not authenticated, half the limit",
          &peer, count);
      return SVC_TABLE_FULL;
    case Admission::kAddressReached:
      Msg(TRACE_SESSION,
          "Ses: Connection from %a refused: %u connections served from that address, the limit",
          &peer, count);
      return SVC_TABLE_FULL;
    case Admission::kNoMemory:
      break;
  }
  return SVC_NO_MEMORY;
}

// `stranger`: the connection is still counted among the strangers.
void ServerThreadEnded(const _tagSYSADR& peer, bool stranger) {
  const std::string key = AddressKey(peer);
  PrvLockOrDie(&g_sessions.lock);
  --g_sessions.serverThreads;
  if (stranger) --g_sessions.strangers;
  auto entry = g_sessions.byAddress->find(key);
  if (entry != g_sessions.byAddress->end() && --entry->second == 0) {
    g_sessions.byAddress->erase(entry);
  }
  SUP_IGNORE_STATUS(OsdBroadcastCondition(&g_sessions.changed));
  PrvUnlockOrDie(&g_sessions.lock);
}

// ---- Session manager ----

// Re-checks the master socket for the mode the check began with.
uint32_t RecheckMasterSocket(uint32_t mode, bool* rebound) {
  *rebound = false;
  SVC_LIST list{};
  SUP_IGNORE_STATUS(SvcInitializeList(LIST_KIND_PLAIN, &list));
  uint32_t status = PrvBuildIpList(&list, 0, 0);
  _tagSYSADR primary{};
  PrvGetPrimaryAddress(&primary);
  bool present = status == SVC_OK && PrvIsIpPresentByAddress(&list, &primary, nullptr) != 0;
  PrvReleaseIpList(&list);
  SUP_IGNORE_STATUS(SvcDeinitializeList(&list));
  if (status != SVC_OK) {
    status = SvcIsAddressLocalhost(&primary) != 0 ? SVC_OK : status;
  } else if (!present) {
    if (PrvIsMasterSocketRunning() != 0) SUP_IGNORE_STATUS(PrvDeinitMasterSocket());
    status = PrvInitMasterSocket();
    *rebound = status == SVC_OK;
    if (status == SVC_OK && PrvGetSessionMode() != mode) status = SVC_BAD_ARGUMENT;
  }
  if (PrvIsMasterSocketRunning() == 0) status = SVC_NOT_HANDLED;
  return status;
}

uint32_t SessionTimer(uint32_t, SVC_VARIANT*) {
  if (g_sessions.checkMode.load() == kNoCheck) {
    g_sessions.checkMode.store(static_cast<int32_t>(PrvGetSessionMode()));
    g_sessions.retryMs.store(0);
  }
  uint32_t mode = static_cast<uint32_t>(g_sessions.checkMode.load());
  uint32_t status = SVC_OK;
  if (mode != PRV_SESSION_NOT_BOUND && SvcIsNetworkSupportLoaded() != 0) {
    bool rebound = false;
    status = RecheckMasterSocket(mode, &rebound);
    _tagSYSADR primary{};
    PrvGetPrimaryAddress(&primary);
    if (status == SVC_OK && rebound) {
      Msg(TRACE_CRITICAL, "Msk: New address established for master socket %a", &primary);
      SUP_IGNORE_STATUS(SvcRaiseEventAsync(SVC_EVENT_MASTER_SOCKET, 0, nullptr));
    } else if (status == SVC_OK) {
      Msg(TRACE_CRITICAL, "Msk: Old address kept for master socket %a", &primary);
    }
  }
  if (status != SVC_OK) {
    uint32_t jitter = 0;
    SUP_IGNORE_STATUS(SvcGetRandomValue(&jitter));
    uint32_t interval = g_sessions.retryMs.load() + jitter % kRetryJitterMs;
    if (interval > kRetryCapMs) interval = kRetryCapMs;
    g_sessions.retryMs.store(interval);
    SUP_IGNORE_STATUS(SvcQueueTimerCall(g_sessions.timer, interval));
    return SVC_OK;
  }
  SUP_IGNORE_STATUS(SvcSetTimerFrequency(g_sessions.timer, 0));
  g_sessions.checkMode.store(kNoCheck);
  return SVC_OK;
}

uint32_t SessionEvent(uint32_t eventId, const SVC_VARIANT*, SVC_VARIANT*) {
  SVC_HANDLE timer = g_sessions.timer.load();
  if (eventId != SVC_EVENT_NETWORK_CHANGED || timer == 0) return SVC_NOT_HANDLED;
  Msg(TRACE_CRITICAL,
      "Msk: One or more IP addresses were added or removed, checking master socket");
  SUP_IGNORE_STATUS(SvcQueueTimerCall(timer, kNetworkSettleMs));
  return SVC_NOT_HANDLED;
}

}  // namespace

// ---- Pings and hang-ups ----

uint32_t PrvSendPingLocked(_tagSYSCON* connection) SUP_REQUIRES(connection->stateLockRecord) {
  Msg(TRACE_SESSION, "Ses: Sending ping to %h (%s)", connection->self, connection->peerName);
  uint32_t status = SendBareLocked(connection, SVC_PACKET_PING);
  if (status != SVC_OK) {
    Msg(TRACE_SESSION, "Ses: Socket error sending ping on connection %h, connection dropped (%e)",
        connection->self, status);
  }
  return status;
}

uint32_t PrvSendPing(_tagSYSCON* connection) {
  PrvLockConnectionState(connection);
  uint32_t status = PrvSendPingLocked(connection);
  PrvUnlockConnectionState(connection);
  return status;
}

uint32_t PrvSendHup(_tagSYSCON* connection) {
  PrvLockConnectionState(connection);
  uint32_t status = SVC_BAD_ARGUMENT;
  if (connection->socket.open != 0) {
    Msg(TRACE_SESSION, "Ses: Sending HUP to %h (%s)", connection->self, connection->peerName);
    status = SendBareLocked(connection, SVC_PACKET_HANGUP);
  }
  PrvUnlockConnectionState(connection);
  if (status != SVC_OK) {
    Msg(TRACE_SESSION, "Ses: Socket error sending HUP on connection %h, connection dropped (%e)",
        connection->self, status);
  }
  return status;
}

bool PrvWatchdogPing(_tagSYSCON* connection) {
  bool lost = false;
  PrvLockConnectionState(connection);
  uint32_t flags = connection->flags.load();
  if ((flags & (SVC_CONNECTION_MARKED_DEAD | SVC_CONNECTION_IN_FLIGHT)) == 0) {
    uint32_t status = PrvSendPingLocked(connection);
    if (status != SVC_OK) {
      Msg(TRACE_CRITICAL, "Ses: Connection to host %s dropped, purpose %s (%e)",
          connection->peerName, connection->purpose, status);
      SetFlag(connection, SVC_CONNECTION_MARKED_DEAD, true);
      lost = true;
    }
  }
  PrvUnlockConnectionState(connection);
  return lost;
}

// ---- Server thread ----

void PrvIdentifyConnection(_tagSYSCON* connection) {
  if (connection->identified.exchange(1) != kCountedStranger) return;
  PrvLockOrDie(&g_sessions.lock);
  --g_sessions.strangers;
  PrvUnlockOrDie(&g_sessions.lock);
}

uint32_t PrvServerThread(uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1 || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
  auto* connection = static_cast<_tagSYSCON*>(arguments[0].value.pointer);
  SVC_HANDLE handle = connection->self;
  const _tagSYSADR peer = connection->peerAddress;
  // The pin that PrvServeAcceptedConnection handed over with the connection.
  Pinned pinned = Pinned::Adopt(handle, connection);
  Msg(TRACE_SESSION, "Ses: %s connection service for %h is now running", "Server", handle);
  // A stranger's time runs from the accept, the handshake included.
  const uint64_t strangerDeadline = PrvDeadlineIn(Settings().timeoutUnauthenticated);
  bool hungUp = PrvServerHandshake(connection) == SVC_OK && Serve(connection, strangerDeadline);
  if (!hungUp) {
    SetFlagLocked(connection, SVC_CONNECTION_MARKED_DEAD, true);
    PrvRaiseConnectionLost(handle);
  }
  Msg(TRACE_SESSION, "Ses: %s connection service for %h is now stopped", "Server", handle);
  PrvLockConnectionState(connection);
  if (connection->serverState.load() != PRV_SERVER_STOP) {
    SUP_IGNORE_STATUS(SvcReleaseSocket(&connection->socket));
  }
  connection->serverState.store(PRV_SERVER_NONE);
  PrvBroadcastConnectionLocked(connection);
  PrvUnlockConnectionState(connection);
  const bool stranger = connection->identified.exchange(1) == kCountedStranger;
  SUP_IGNORE_STATUS(pinned.reset());
  SUP_IGNORE_STATUS(PrvReleaseConnection(handle));
  ServerThreadEnded(peer, stranger);
  return SVC_OK;
}

uint32_t PrvServeAcceptedConnection(_tagSYSSOCK* accepted, const _tagSYSADR* peer,
                                    const char* threadName, uint32_t stackSize) {
  if (accepted == nullptr || peer == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = 0;
  uint32_t status = g_sessions.ready.load() != 0 ? SVC_OK : SVC_NOT_HANDLED;
  if (status == SVC_OK) status = Admit(*peer);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseSocket(accepted));
    return status;
  }
  status = PrvMakeConnection(PRV_CONNECTION_SERVER_SIDE, peer, &handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseSocket(accepted));
    ServerThreadEnded(*peer, true);
    return status;
  }
  Pinned pinned(handle);
  if (pinned.status() != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseSocket(accepted));
    SUP_IGNORE_STATUS(PrvReleaseConnection(handle));
    ServerThreadEnded(*peer, true);
    return pinned.status();
  }
  _tagSYSCON* connection = pinned.get();
  connection->identified.store(kCountedStranger);
  connection->socket = *accepted;
  *accepted = _tagSYSSOCK{};
  status = PrvSetConnectionTimeouts(connection);
  if (status == SVC_OK) {
    connection->serverState.store(PRV_SERVER_RUNNING);
    SVC_VARIANT argument{};
    argument.type = SVC_VT_POINTER;
    argument.value.pointer = connection;
    // The thread runs the services its requests ask for: it gets a worker's stack at least.
    const uint32_t stack = stackSize > SVC_STACK_SERVICE ? stackSize : uint32_t{SVC_STACK_SERVICE};
    status = PrvAllocateThread(PrvServerThread, threadName, stack, 1, &argument, nullptr);
    if (status == SVC_OK) {
      pinned.release();  // the server thread's now
      return SVC_OK;
    }
    connection->serverState.store(PRV_SERVER_NONE);
  }
  SUP_IGNORE_STATUS(SvcReleaseSocket(&connection->socket));
  const bool stranger = connection->identified.exchange(1) == kCountedStranger;
  SUP_IGNORE_STATUS(pinned.reset());
  SUP_IGNORE_STATUS(PrvReleaseConnection(handle));
  ServerThreadEnded(*peer, stranger);
  return status;
}

uint32_t PrvGetServedConnectionCount(void) {
  if (g_sessions.ready.load() == 0) return 0;
  PrvLockOrDie(&g_sessions.lock);
  const uint32_t count = g_sessions.serverThreads;
  PrvUnlockOrDie(&g_sessions.lock);
  return count;
}

// Start-up runs before any server thread.
uint32_t PrvInitConnections(void) SUP_NO_THREAD_SAFETY_ANALYSIS {
  if (g_sessions.ready.load() != 0) return SVC_OK;
  uint32_t status = PrvAllocateSystemSemaphore(SEMAPHORE_KIND_RESOURCE_LOCK, &g_sessions.lock);
  if (status != SVC_OK) return status;
  status = OsdCreateCondition(&g_sessions.changed);
  if (status == SVC_OK) {
    g_sessions.byAddress = new (std::nothrow) std::unordered_map<std::string, uint32_t>();
    if (g_sessions.byAddress == nullptr) {
      SUP_IGNORE_STATUS(OsdDestroyCondition(&g_sessions.changed));
      status = SVC_NO_MEMORY;
    }
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_sessions.lock));
    return status;
  }
  g_sessions.serverThreads = 0;
  g_sessions.strangers = 0;
  g_sessions.ready.store(1);
  return SVC_OK;
}

void PrvDeinitConnections(void) {
  if (g_sessions.ready.exchange(0) == 0) return;
  PrvReleaseLeftoverConnections();
  PrvLockOrDie(&g_sessions.lock);
  while (g_sessions.serverThreads != 0) {
    if (OsdWaitConditionFor(&g_sessions.changed, &g_sessions.lock, PRV_CONNECTION_REPORT_MS) ==
        SVC_TIMEOUT) {
      Msg(TRACE_RESOURCE, "Ses: Still waiting for %u server threads", g_sessions.serverThreads);
    }
  }
  delete g_sessions.byAddress;
  g_sessions.byAddress = nullptr;
  PrvUnlockOrDie(&g_sessions.lock);
  SUP_IGNORE_STATUS(OsdDestroyCondition(&g_sessions.changed));
  SUP_IGNORE_STATUS(PrvReleaseSystemSemaphore(&g_sessions.lock));
}

// ---- Requests ----

uint32_t SvcSubmitRequest(SVC_HANDLE handle, uint8_t** packet) {
  if (packet == nullptr) return SVC_BAD_ARGUMENT;
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  uint32_t flags = connection->flags.load();
  if ((flags & SVC_CONNECTION_MARKED_DEAD) != 0) return SVC_CONNECTION_DEAD;
  if ((flags & SVC_CONNECTION_LOCAL) != 0) {
    // The service may have grown the buffer for its reply, moving it.
    uint32_t status = SubmitLocal(connection.get());
    *packet = Packet(connection.get());
    return status;
  }
  if ((flags & SVC_CONNECTION_SERVER_SIDE) != 0) return SVC_BAD_ARGUMENT;
  uint32_t status = PrvRemoteRequest(connection.get());
  if (status != SVC_OK) return status;
  *packet = Packet(connection.get());
  return bytes::GetU32(*packet + 16);
}

uint32_t SvcPostRequest(SVC_HANDLE handle, uint8_t* packet, SVC_POSTED_COMPLETION completion,
                        void* context) {
  if (packet == nullptr || completion == nullptr) return SVC_BAD_ARGUMENT;
  Pinned connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  _tagSYSCON* record = connection.get();
  const uint32_t flags = record->flags.load();
  if ((flags & SVC_CONNECTION_MARKED_DEAD) != 0) return SVC_CONNECTION_DEAD;
  if ((flags & SVC_CONNECTION_LOCAL) != 0) {
    const uint32_t status = SubmitLocal(record);
    completion(context, status, Packet(record));
    return SVC_OK;
  }
  if ((flags & SVC_CONNECTION_SERVER_SIDE) != 0) return SVC_BAD_ARGUMENT;
  SetFlagLocked(record, SVC_CONNECTION_IN_FLIGHT, true);
  uint32_t status = SVC_OK;
  if (record->posted.count == SVC_POSTED_WINDOW) status = CompleteOldestPosted(record);
  if (status == SVC_OK) status = PrvSendRqu(record);
  if (status == SVC_OK) {
    PRV_POSTED_QUEUE& posted = record->posted;
    posted.slots[(posted.first + posted.count) % SVC_POSTED_WINDOW] = {completion, context};
    ++posted.count;
  }
  FailPosted(record, status);
  SetFlagLocked(record, SVC_CONNECTION_IN_FLIGHT, false);
  return status;
}

uint32_t PrvSettlePostedRequests(_tagSYSCON* connection) {
  if (connection->posted.count == 0) return SVC_OK;
  if ((connection->flags.load() & SVC_CONNECTION_MARKED_DEAD) != 0 ||
      connection->socket.open == 0) {
    FailPosted(connection, SVC_CONNECTION_DEAD);
    return SVC_CONNECTION_DEAD;
  }
  SetFlagLocked(connection, SVC_CONNECTION_IN_FLIGHT, true);
  uint32_t status = SVC_OK;
  while (status == SVC_OK && connection->posted.count != 0) {
    status = CompleteOldestPosted(connection);
  }
  SetFlagLocked(connection, SVC_CONNECTION_IN_FLIGHT, false);
  return status;
}

uint32_t SvcSettleRequests(SVC_HANDLE handle) {
  uint32_t status = SvcLockConnection(handle);
  if (status != SVC_OK) return status;
  {
    Pinned connection(handle);
    status = connection.status();
    if (status == SVC_OK) status = PrvSettlePostedRequests(connection.get());
  }
  SUP_IGNORE_STATUS(SvcUnlockConnection(handle));
  return status;
}

uint32_t SvcGetInstanceAddress(_tagSYSADR* address) {
  if (address == nullptr) return SVC_BAD_ARGUMENT;
  return PrvGetInstanceAddress(address) != 0 ? SVC_OK : SVC_NOT_HANDLED;
}

uint32_t SvcGetPrimaryAddress(_tagSYSADR* address) {
  if (address == nullptr) return SVC_BAD_ARGUMENT;
  PrvGetPrimaryAddress(address);
  return SVC_OK;
}

// ---- Session manager ----

uint32_t PrvInitSessionManager(SVC_HANDLE) {
  uint32_t status = PrvInitWatchdog();
  if (status != SVC_OK) return status;
  status = SvcAllocateEventHandlerEx(SessionEvent, kHandlerName, SVC_EVENT_MASK_ALL, 0, 0, nullptr,
                                     &g_sessions.eventHandler);
  g_sessions.checkMode.store(kNoCheck);
  SVC_VARIANT context{};
  context.type = SVC_VT_INT32;
  context.value.i32 = kNoCheck;
  if (status == SVC_OK) {
    SVC_HANDLE timer = 0;
    status = SvcAllocateTimerEx(SessionTimer, kTimerName, 0, 0, 0, &context, &timer);
    g_sessions.timer.store(timer);
  }
  if (status != SVC_OK) {
    PrvDeinitSessionManager();
    return status;
  }
  g_sessions.running.store(1);
  return SVC_OK;
}

uint32_t PrvDeinitSessionManager(void) {
  SUP_IGNORE_STATUS(SvcRaiseEvent(SVC_EVENT_SESSION_MANAGER_STOP, nullptr));
  Msg(TRACE_SESSION, "Ses: Stopping session manager");
  g_sessions.running.store(0);
  if (g_sessions.eventHandler != 0)
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(g_sessions.eventHandler));
  g_sessions.eventHandler = 0;
  SVC_HANDLE timer = g_sessions.timer.load();
  if (timer != 0) SUP_IGNORE_STATUS(SvcReleaseTimer(timer));
  g_sessions.timer.store(0);
  SUP_IGNORE_STATUS(PrvDeinitWatchdog());
  return SVC_OK;
}
