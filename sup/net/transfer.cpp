// The ping and transfer commands of the support service and the client-side connection tests
// built on them: pings check that a node answers and time round trips, transfer exchanges
// move payloads of chosen sizes either way to measure a connection's data rate.
#include "sup/transfer.h"

#include <cstring>

#include "bytes_int.h"
#include "msock_int.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

constexpr uint32_t kPingTestLength = 16;
constexpr uint32_t kPingTestPause = 500;
constexpr uint8_t kPingFill = 1;
// A callback returns this value to end a test early without an error: Stopped turns it into
// SVC_OK, while other statuses reach the caller unchanged.
constexpr uint32_t kStopAsSuccess = 2;
constexpr uint32_t kFirstRequestFill = 1;
constexpr uint32_t kFirstReplyFill = 2;

// Offsets of the transfer request.
enum : uint32_t {
  TRANSFER_REQUEST_LENGTH = 20,
  TRANSFER_REPLY_LENGTH = 24,
  TRANSFER_REQUEST_FILL = 28,
  TRANSFER_REPLY_FILL = 29,
  TRANSFER_VERIFY = 30,
  TRANSFER_ZERO = 31,
};

struct TransferMode {
  uint32_t request;
  uint32_t reply;
  uint32_t counted;
};

// Indexed by mode. The third number is what one exchange adds to the measured total: the first
// three modes count only their larger direction, so mode 0 counts 256 and not 288, while the last
// counts both.
constexpr TransferMode kModes[SVC_TRANSFER_MODES] = {
    {32, 256, 256},
    {SVC_TRANSFER_MAX_PAYLOAD, 64, SVC_TRANSFER_MAX_PAYLOAD},
    {64, SVC_TRANSFER_MAX_PAYLOAD, SVC_TRANSFER_MAX_PAYLOAD},
    {SVC_TRANSFER_MAX_PAYLOAD, SVC_TRANSFER_MAX_PAYLOAD, 2 * SVC_TRANSFER_MAX_PAYLOAD},
};

bool AllBytesAre(const uint8_t* bytes, uint64_t count, uint8_t value) {
  for (uint64_t i = 0; i < count; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

uint32_t ReplyLength(const uint8_t* packet) {
  uint32_t length = 0;
  SUP_IGNORE_STATUS(SvcGetCommandLength(packet, &length));
  return length;
}

uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now;
}

// Unsigned subtraction stays right when the 32-bit millisecond count wraps between the two
// readings: a start of 0xFFFFFFF0 and a now of 0x10 give 32.
uint32_t ElapsedSince(uint32_t start) {
  return Now() - start;
}

// Gives KiB per second from bytes and milliseconds: 1048576 bytes in 500 ms are 1024 * 1000 / 500
// = 2048. Dividing by 1024 first drops a partial KiB, so a total of 256 bytes gives 0. An elapsed
// time of 0 counts as 1 ms to avoid dividing by zero.
uint32_t Rate(uint64_t total, uint32_t elapsed) {
  if (elapsed == 0) elapsed = 1;
  return static_cast<uint32_t>(total / 1024 * 1000 / elapsed);
}

uint32_t Stopped(uint32_t status) {
  return status == kStopAsSuccess ? SVC_OK : status;
}

// The header must be present before its fields are read. The payload length is held in 64 bits, so
// adding the header size cannot wrap, and it must fit both the largest packet and the received
// length before the fill check walks the payload. A request without payload passes whatever its
// verify byte says.
uint32_t CheckTransferRequest(uint32_t length, const uint8_t* packet) {
  if (length < SVC_TRANSFER_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  uint64_t request = GetU32(packet + TRANSFER_REQUEST_LENGTH);
  if (request == 0) return SVC_OK;
  if (SVC_TRANSFER_HEADER_BYTES + request > SVC_PACKET_MAX_LENGTH) return SVC_PAYLOAD_MISMATCH;
  if (SVC_TRANSFER_HEADER_BYTES + request > length) return SVC_PAYLOAD_MISMATCH;
  if (packet[TRANSFER_VERIFY] == 0) return SVC_OK;
  if (!AllBytesAre(packet + SVC_TRANSFER_HEADER_BYTES, request, packet[TRANSFER_REQUEST_FILL])) {
    return SVC_PAYLOAD_MISMATCH;
  }
  return SVC_OK;
}

// The payload length comes from the returned packet, so it is held against the command length
// before that many bytes are compared.
uint32_t CheckTransferReply(const uint8_t* packet, uint8_t replyFill) {
  uint64_t reply = GetU32(packet + TRANSFER_REPLY_LENGTH);
  if (SVC_TRANSFER_HEADER_BYTES + reply > ReplyLength(packet)) return SVC_PAYLOAD_MISMATCH;
  if (!AllBytesAre(packet + SVC_TRANSFER_HEADER_BYTES, reply, replyFill)) {
    return SVC_PAYLOAD_MISMATCH;
  }
  return SVC_OK;
}

// With a callback the callback ends the run; without one, the duration does.
struct TransferRun {
  SVC_TRANSFER_CALLBACK callback;
  void* user;
  uint32_t duration;
  uint32_t* rate;  // may be null
};

// Repeats exchanges until one fails, the callback returns something other than SVC_OK, or, without
// a callback, the duration is reached. The time is checked after an exchange, so even a duration
// of 0 runs one.
uint32_t RunTransferTest(SVC_HANDLE connection, uint32_t verify, uint32_t mode,
                         const TransferRun& run) {
  if (run.rate != nullptr) *run.rate = 0;
  uint32_t start = Now();
  uint64_t total = 0;
  uint8_t requestFill = kFirstRequestFill;
  uint8_t replyFill = kFirstReplyFill;
  uint32_t status = SVC_OK;
  for (uint32_t iteration = 0;; ++iteration) {
    uint32_t counted = 0;
    status = SvcSimulateTransfer(connection, mode, requestFill, replyFill, verify, &counted);
    if (status != SVC_OK) break;
    // Both fills step together and wrap from 255 to 0, so request and reply bytes always differ
    // from each other and from those of the previous exchange; with verify on, leftover data does
    // not pass for a new payload.
    ++requestFill;
    ++replyFill;
    total += counted;
    uint32_t elapsed = ElapsedSince(start);
    if (run.callback == nullptr) {
      if (elapsed >= run.duration) break;
      continue;
    }
    status = run.callback(iteration, Rate(total, elapsed), run.user);
    if (status != SVC_OK) break;
  }
  // Written after a failure too; the total then holds only the exchanges that succeeded.
  if (run.rate != nullptr) *run.rate = Rate(total, ElapsedSince(start));
  return Stopped(status);
}

}  // namespace

// Leaves the packet as it came: SvcPing expects the same length and fill bytes back.
uint32_t PrvRpl_SYS_PING(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*) {
  return SVC_OK;
}

uint32_t PrvRpl_SYS_TRANSFER(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  uint32_t status = CheckTransferRequest(length, packet);
  if (status != SVC_OK) return status;
  uint32_t reply = GetU32(packet + TRANSFER_REPLY_LENGTH);
  // The buffer never grows beyond the largest packet; refused as that growth would be, before
  // 32 + P can wrap.
  if (reply > SVC_TRANSFER_MAX_PAYLOAD) return SVC_BAD_ARGUMENT;
  // The call takes the packet pointer by address and may change it, so the verify and fill bytes
  // below are read through the updated pointer.
  status = SvcResizeConnectionBufferAndSetCommandLength(connection,
                                                        SVC_TRANSFER_HEADER_BYTES + reply, &packet);
  if (status != SVC_OK) return status;
  if (packet[TRANSFER_VERIFY] != 0) {
    std::memset(packet + SVC_TRANSFER_HEADER_BYTES, packet[TRANSFER_REPLY_FILL], reply);
  }
  return SVC_OK;
}

// `totalLength` includes the packet header, and a value below the minimum is raised to it. The
// ping succeeds only if the reply has the same length and every body byte still holds the fill.
uint32_t SvcPing(SVC_HANDLE connection, uint32_t totalLength) {
  uint32_t length = totalLength < SVC_PING_MIN_LENGTH ? SVC_PING_MIN_LENGTH : totalLength;
  uint8_t* packet = nullptr;
  uint32_t status =
      SvcAllocateCommand(connection, SVC_SERVICE_SUPPORT, SVC_SYS_PING, length, &packet);
  if (status != SVC_OK) return status;
  uint32_t body = length - SVC_PACKET_HEADER_BYTES;
  std::memset(packet + SVC_PACKET_HEADER_BYTES, kPingFill, body);
  status = SvcSubmitRequest(connection, &packet);
  if (status == SVC_OK && (ReplyLength(packet) != length ||
                           !AllBytesAre(packet + SVC_PACKET_HEADER_BYTES, body, kPingFill))) {
    status = SVC_PAYLOAD_MISMATCH;
  }
  // Once allocated, the command is released whether or not the exchange succeeded, and the release
  // status does not replace the ping's.
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

uint32_t SvcPingTest(SVC_HANDLE connection, SVC_PING_CALLBACK callback, void* user) {
  uint32_t status = SVC_OK;
  for (uint32_t iteration = 0; iteration < SVC_PING_TEST_ITERATIONS; ++iteration) {
    uint32_t start = Now();
    status = SvcPing(connection, kPingTestLength);
    if (status != SVC_OK) break;
    if (callback != nullptr) {
      // The round trip is measured before the callback runs, so neither its own time nor the pause
      // is included.
      status = callback(iteration, ElapsedSince(start), user);
      if (status != SVC_OK) break;
    }
    SUP_IGNORE_STATUS(SvcDelay(kPingTestPause));
  }
  return Stopped(status);
}

uint32_t SvcSimulateTransfer(SVC_HANDLE connection, uint32_t mode, uint8_t requestFill,
                             uint8_t replyFill, uint32_t verify, uint32_t* bytes) {
  // Must come before the table lookup, which has no bounds check of its own.
  if (mode >= SVC_TRANSFER_MODES) return SVC_BAD_ARGUMENT;
  const TransferMode& sizes = kModes[mode];
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(connection, SVC_SERVICE_SUPPORT, SVC_SYS_TRANSFER,
                                       SVC_TRANSFER_HEADER_BYTES + sizes.request, &packet);
  if (status != SVC_OK) return status;
  PutU32(packet + TRANSFER_REQUEST_LENGTH, sizes.request);
  PutU32(packet + TRANSFER_REPLY_LENGTH, sizes.reply);
  packet[TRANSFER_REQUEST_FILL] = requestFill;
  packet[TRANSFER_REPLY_FILL] = replyFill;
  packet[TRANSFER_VERIFY] = verify != 0 ? 1 : 0;
  packet[TRANSFER_ZERO] = 0;
  if (verify != 0) std::memset(packet + SVC_TRANSFER_HEADER_BYTES, requestFill, sizes.request);
  status = SvcSubmitRequest(connection, &packet);
  if (status == SVC_OK && verify != 0) status = CheckTransferReply(packet, replyFill);
  // Set only on success; on failure the caller's value stays as it was.
  if (status == SVC_OK && bytes != nullptr) *bytes = sizes.counted;
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

uint32_t SvcTransferTest(SVC_HANDLE connection, uint32_t verify, uint32_t mode,
                         SVC_TRANSFER_CALLBACK callback, void* user) {
  // Without a callback the run would fall back to its duration, which is 0 here, and end after one
  // exchange with nothing reported.
  if (callback == nullptr) return SVC_BAD_ARGUMENT;
  return RunTransferTest(connection, verify, mode, TransferRun{callback, user, 0, nullptr});
}

uint32_t SvcGetConnectionTransferRate(SVC_HANDLE connection, uint32_t verify, uint32_t mode,
                                      uint32_t duration, uint32_t* rate) {
  return RunTransferTest(connection, verify, mode, TransferRun{nullptr, nullptr, duration, rate});
}
