// Data transfer of the device controller's client: raw reads and writes copied in pieces that
// fit the connection's buffer, and the in-place requests that lend the caller's I/O buffer to
// the connection so that a megabyte moves without a copy. Every count a reply gives is held to
// what arrived and to what was asked before a byte is used.
#include "dccx_int.h"
#include "sup/bytes.h"
#include "sup/connection.h"

namespace {

// The copying requests: a READ of 116 bytes, a WRITE of the piece and 108 bytes; all that is
// not a field is sent as zeros.
constexpr uint32_t kCopyReadBytes = 116;
// A piece of 1000 bytes thus makes a request of 1108: the data header, the data, then zeros for
// the rest of the 108.
constexpr uint32_t kCopyWriteHeader = 108;
// A tape-format header without data.
constexpr uint32_t kLtfHeaderBytes = 116;
// These offsets count from the start of the packet. They serve where a field is read from, or kept
// in, a buffer that the caller has filled in.
constexpr uint32_t kModeOffset = 56;
constexpr uint32_t kCmpSizeOffset = 76;

// The packet starts directly behind the _tagSYSIO structure, which is why callers' buffers are
// filled from that point. The buffer must not be null.
uint8_t* PacketOf(_tagSYSIO* buffer) {
  return reinterpret_cast<uint8_t*>(buffer + 1);
}

uint32_t MaximumLength(SVC_HANDLE connection, uint32_t* maximum) {
  return SvcGetMaximumBufferLength(connection, maximum);
}

// One piece of a copying read into `into`.
uint32_t ReadPiece(SVC_HANDLE connection, SVC_HANDLE device, uint32_t mode, uint32_t piece,
                   uint8_t* into, uint32_t* moved, uint32_t* rate) {
  *moved = 0;
  return DcsExchange(
      connection, DCS_REQUEST_READ, kCopyReadBytes, DcsSecret::kNone,
      [&](uint8_t* packet, uint32_t* length) -> uint32_t {
        DCS_DATA_HEADER header{};
        header.device = device;
        header.mode = mode;
        header.data.cmpSize = piece;
        // Clears the tail behind the encoded fields, so that leftovers in the connection's buffer
        // are not sent to the node.
        std::memset(packet + DCS_READ_REQUEST_BYTES, 0, kCopyReadBytes - DCS_READ_REQUEST_BYTES);
        // The length the encoder reports is replaced by the full 116 bytes, so the zeroed tail is
        // part of the request.
        const uint32_t status = DcsPutRequest_READ(&header, kCopyReadBytes, packet, length);
        *length = kCopyReadBytes;
        return status;
      },
      [&](const DcsReply& reply) -> uint32_t {
        const uint32_t status = PrvDcsReadDataReply(reply, DCS_REQUEST_READ, piece, moved, rate);
        // PrvDcsReadDataReply has held moved to the piece size, so this copy cannot run past the
        // part of the caller's buffer meant for this piece.
        if (status == SVC_OK) std::memcpy(into, reply.packet + DCS_DATA_HEADER_BYTES, *moved);
        return status;
      });
}

uint32_t WritePiece(SVC_HANDLE connection, SVC_HANDLE device, uint32_t mode, uint32_t piece,
                    const uint8_t* from, uint32_t* moved, uint32_t* rate) {
  *moved = 0;
  // The sum cannot wrap or exceed the connection's maximum, because Copy has already taken the 108
  // bytes off the largest piece.
  const uint32_t bytes = piece + kCopyWriteHeader;
  return DcsExchange(
      connection, DCS_REQUEST_WRITE, bytes, DcsSecret::kNone,
      [&](uint8_t* packet, uint32_t* length) -> uint32_t {
        DCS_DATA_HEADER header{};
        header.device = device;
        header.mode = mode;
        header.data.cmpSize = piece;
        // The data lies directly behind the header and the zeros follow the data, not the header.
        // Both are written before the fields are encoded in front of them.
        std::memcpy(packet + DCS_DATA_HEADER_BYTES, from, piece);
        std::memset(packet + DCS_DATA_HEADER_BYTES + piece, 0,
                    kCopyWriteHeader - DCS_DATA_HEADER_BYTES);
        const uint32_t status = DcsPutRequest_WRITE(&header, bytes, packet, length);
        *length = bytes;
        return status;
      },
      [&](const DcsReply& reply) -> uint32_t {
        return PrvDcsReadDataReply(reply, DCS_REQUEST_WRITE, piece, moved, rate);
      });
}

// The copying loop: pieces of at most the connection's maximum less `overhead`, until the
// count is done, a piece fails or a piece moves nothing.
template <typename Piece>
uint32_t Copy(SVC_HANDLE device, uint32_t count, uint32_t overhead, uint32_t* total, uint32_t* rate,
              Piece piece) {
  // Cleared before the handle is looked at, so each early return below reports that nothing was
  // moved.
  if (total != nullptr) *total = 0;
  DcsPinnedContext context(device);
  if (context.status() != SVC_OK) return context.status();
  uint32_t maximum = 0;
  uint32_t status = MaximumLength(context->connection, &maximum);
  if (status != SVC_OK) return status;
  // Equality is refused too, since it would leave no room for data. The test also keeps the
  // subtraction below from wrapping.
  if (maximum <= overhead) return SVC_BAD_ARGUMENT;
  // For a write with a maximum of 65536 and an overhead of 108, largest is 65428; 150000 bytes
  // then go as 65428, 65428 and 19144.
  const uint32_t largest = maximum - overhead;
  uint32_t done = 0;
  uint32_t lastRate = 0;
  while (done < count) {
    const uint32_t size = count - done < largest ? count - done : largest;
    uint32_t moved = 0;
    status = piece(context->connection, context->device, done, size, &moved, &lastRate);
    // Advances by what the reply confirmed, not by what was asked, so after a short piece the next
    // one starts at the first byte not yet moved.
    done += moved;
    // A piece that moves nothing ends the loop with SVC_OK, as it would otherwise repeat forever.
    // Callers must compare the total with the count to notice a short transfer.
    if (status != SVC_OK || moved == 0) break;
  }
  // Set on failure too, so the caller learns how many bytes went through before the piece that
  // failed.
  if (total != nullptr) *total = done;
  // The rate is that of the last piece that reported one, not an average. If nothing moved, the
  // caller's value stays.
  if (rate != nullptr && done != 0) *rate = lastRate;
  return status;
}

// The caller's buffer lent to the connection for one request: `prepare(device, packet,
// capacity, &length)` writes the request or refuses it before anything is sent, `send(connection,
// &packet)` sends it and takes what answer it waits for. Afterwards the caller gets whatever
// buffer the connection then holds (it may have grown), on every path.
template <typename Prepare, typename Send>
uint32_t Lend(SVC_HANDLE device, uint32_t request, _tagSYSIO** buffer, Prepare prepare, Send send) {
  // The outer pointer is both input and output, so callers must go on with *buffer after the call,
  // not with a saved copy of the old pointer.
  if (buffer == nullptr || *buffer == nullptr) return SVC_BAD_ARGUMENT;
  DcsPinnedContext context(device);
  if (context.status() != SVC_OK) return context.status();
  const SVC_HANDLE connection = context->connection;
  // Held from before the buffer is switched until it is switched back, so that no other request on
  // this connection runs in the caller's buffer.
  uint32_t status = SvcLockConnection(connection);
  if (status != SVC_OK) return status;
  _tagSYSIO* own = nullptr;
  // The connection's previous buffer comes back in own, and may be null. Both cases are told apart
  // when the loan ends.
  status = SvcSwitchConnectionIOBuffer(connection, *buffer, &own);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcUnlockConnection(connection));
    return status;
  }
  uint8_t* packet = PacketOf(*buffer);
  uint32_t length = 0;
  // A refusal here skips the steps up to the send but not the return of the buffer below.
  status = prepare(context->device, packet, (*buffer)->capacity, &length);
  if (status == SVC_OK) status = SvcSetCommandHeader(packet, DCS_SERVICE_ID, request);
  if (status == SVC_OK) status = SvcSetCommandLength(packet, length);
  if (status == SVC_OK) status = send(connection, &packet);
  _tagSYSIO* returned = nullptr;
  if (own != nullptr) {
    // Putting the connection's own buffer back hands out the one it holds now, which is the
    // caller's or its grown replacement.
    if (SvcSwitchConnectionIOBuffer(connection, own, &returned) != SVC_OK) returned = nullptr;
  } else if (SvcGetConnectionIOBuffer(connection, &returned) == SVC_OK) {
    // The connection had no buffer before, so it is left without one; otherwise it would go on
    // holding the buffer that is being given back to the caller.
    SUP_IGNORE_STATUS(SvcSetConnectionIOBuffer(connection, nullptr));
  }
  if (returned != nullptr) *buffer = returned;
  SUP_IGNORE_STATUS(SvcUnlockConnection(connection));
  return status;
}

// An in-place request that waits for its reply; `read(reply)` takes the answer.
template <typename Prepare, typename Read>
uint32_t InPlace(SVC_HANDLE device, uint32_t request, _tagSYSIO** buffer, Prepare prepare,
                 Read read) {
  return Lend(device, request, buffer, prepare, [&](SVC_HANDLE connection, uint8_t** packet) {
    const uint32_t status = SvcSubmitRequest(connection, packet);
    uint32_t replyLength = 0;
    // A failed transport may leave no packet. The length then counts as 0 and the reader goes by
    // the status.
    if (*packet == nullptr || SvcGetCommandLength(*packet, &replyLength) != SVC_OK) replyLength = 0;
    // The reader's result becomes the result of the whole call, so it has to pass a bad status on,
    // as the readers used here do.
    return read(DcsReply{status, *packet, replyLength});
  });
}

// Zero in the positions a request leaves to the reply: 28 to 55.
void ClearReplyFields(uint8_t* packet) {
  std::memset(packet + 28, 0, kModeOffset - 28);
}

// An LTF_WRITE of the record the caller's buffer holds: its header came from the caller,
// perhaps from media, so its count must fit.
uint32_t PrepareRecordWrite(SVC_HANDLE handle, uint8_t* packet, uint32_t capacity,
                            uint32_t* length) {
  // Comes first because the count below is read from inside the header.
  if (capacity < DCS_DATA_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t cmpSize = bytes::GetU32(packet + kCmpSizeOffset);
  // The sum is made in 64 bits, so no count can wrap it round to something that seems to fit the
  // capacity.
  if (cmpSize > kPrvDcsMaxRecordData || uint64_t{DCS_DATA_HEADER_BYTES} + cmpSize > capacity)
    return SVC_BAD_ARGUMENT;
  // The device handle replaces whatever the caller's record holds in that position, so a record
  // read from one device can be written to another.
  bytes::PutU64(packet + DCS_PACKET_HEADER_BYTES, handle);
  ClearReplyFields(packet);
  *length = DCS_DATA_HEADER_BYTES + cmpSize;
  return SVC_OK;
}

// Shared by the waiting and the posted record write. The status is tested first, so a null packet
// is never decoded after a failure, and rate is set only on success.
uint32_t ReadRecordWriteReply(uint32_t status, const uint8_t* packet, uint32_t length,
                              uint32_t* rate) {
  if (status != SVC_OK) return status;
  DCS_DATA_HEADER answer{};
  status = DcsGetReply_LTF_WRITE(packet, length, &answer);
  if (status == SVC_OK && rate != nullptr) *rate = answer.dataRate;
  return status;
}

// The reply of a posted record write, read on whichever thread reads it; a transport failure
// comes without a packet.
void PostedRecordWriteAnswered(void* context, uint32_t status, const uint8_t* packet) {
  // The context is the pointer given to EntDcsLtfPostBuffer, so the caller must keep that
  // structure alive until answered has been called.
  auto* answer = static_cast<DCS_WRITE_ANSWER*>(context);
  uint32_t length = 0;
  if (status == SVC_OK) status = SvcGetCommandLength(packet, &length);
  uint32_t rate = 0;
  status = ReadRecordWriteReply(status, packet, length, &rate);
  // The last use of the answer here, so the callback may reuse or free it. On failure the rate it
  // gets is 0.
  answer->answered(answer, status, rate);
}

// The fixed part of a header record, all but its fields zero.
uint32_t FillHeader(SVC_HANDLE handle, uint32_t mode, uint32_t tag, uint32_t logStrId,
                    uint32_t phyStrId, uint32_t compType, const uint64_t* offset, uint8_t* packet,
                    uint32_t* length) {
  DCS_DATA_HEADER header{};
  header.device = handle;
  header.mode = mode;
  // A null offset is sent as 0. No data follows the header in this kind of request.
  header.data = SYSDATA{tag, logStrId, phyStrId, compType, 0, 0, offset != nullptr ? *offset : 0};
  std::memset(packet + DCS_DATA_HEADER_BYTES, 0, kLtfHeaderBytes - DCS_DATA_HEADER_BYTES);
  const uint32_t status = DcsPutRequest_LTF_WRITE(&header, kLtfHeaderBytes, packet, length);
  *length = kLtfHeaderBytes;
  return status;
}

// Both outs are optional and are written only when the reply decodes, so after an error they keep
// their old values.
uint32_t ReadHeaderReply(const DcsReply& reply, SVC_GUID* media, uint64_t* position) {
  if (reply.status != SVC_OK) return reply.status;
  DCS_DATA_HEADER answer{};
  const uint32_t status = DcsGetReply_LTF_WRITE(reply.packet, reply.length, &answer);
  if (status != SVC_OK) return status;
  if (media != nullptr) *media = answer.media;
  if (position != nullptr) *position = answer.position;
  return SVC_OK;
}

// Counterpart of PostedRecordWriteAnswered for headers: the context is the caller's
// DCS_HEADER_ANSWER and must live until answered is called.
void PostedHeaderAnswered(void* context, uint32_t status, const uint8_t* packet) {
  auto* answer = static_cast<DCS_HEADER_ANSWER*>(context);
  uint32_t length = 0;
  if (status == SVC_OK) status = SvcGetCommandLength(packet, &length);
  SVC_GUID media{};
  uint64_t position = 0;
  status = ReadHeaderReply(DcsReply{status, packet, length}, &media, &position);
  if (status == SVC_OK) {
    // The media pointer refers to a local variable, so the callback must copy the id if it needs
    // it after returning.
    answer->answered(answer, status, &media, position);
  } else {
    answer->answered(answer, status, nullptr, 0);
  }
}

}  // namespace

uint32_t PrvDcsReadDataReply(const DcsReply& reply, uint32_t request, uint32_t asked,
                             uint32_t* count, uint32_t* rate) {
  if (reply.status != SVC_OK) return reply.status;
  DCS_DATA_HEADER answer{};
  // Any request other than READ is decoded as a WRITE reply, so callers must pass one of these
  // two.
  const uint32_t status = request == DCS_REQUEST_READ
                              ? DcsGetReply_READ(reply.packet, reply.length, &answer)
                              : DcsGetReply_WRITE(reply.packet, reply.length, &answer);
  if (status != SVC_OK) return status;
  // The count at 80 lies inside what arrived (the codec saw to that); more than was asked is
  // cut to it.
  if (count != nullptr) *count = answer.data.uncSize < asked ? answer.data.uncSize : asked;
  if (rate != nullptr) *rate = answer.dataRate;
  return SVC_OK;
}

// Gives no byte count: the record stays in the lent buffer and its own header tells the size,
// which is checked here before the caller relies on it.
uint32_t PrvDcsReadRecordReply(const DcsReply& reply, uint32_t* rate) {
  if (reply.status != SVC_OK) return reply.status;
  DCS_DATA_HEADER answer{};
  const uint32_t status = DcsGetReply_LTF_READ(reply.packet, reply.length, &answer);
  if (status != SVC_OK) return status;
  if (answer.data.cmpSize > kPrvDcsMaxRecordData) return SVC_BAD_ARGUMENT;
  if (rate != nullptr) *rate = answer.dataRate;
  return SVC_OK;
}

SUP_STATUS EntDcsReadFromDevice(SVC_HANDLE device, uint32_t mode, uint32_t count, void* into,
                                uint32_t* total, uint32_t* rate) {
  // A null buffer is accepted only with a count of 0, which still checks the handle and the
  // connection but sends no request.
  if (count != 0 && into == nullptr) return SVC_BAD_ARGUMENT;
  auto* bytes = static_cast<uint8_t*>(into);
  // The overhead is the data header because the reply, which brings header and data together, has
  // to fit the connection's buffer.
  return Copy(device, count, DCS_DATA_HEADER_BYTES, total, rate,
              [&](SVC_HANDLE connection, SVC_HANDLE handle, uint32_t at, uint32_t size,
                  uint32_t* moved, uint32_t* pieceRate) -> uint32_t {
                return ReadPiece(connection, handle, mode, size, bytes + at, moved, pieceRate);
              });
}

SUP_STATUS EntDcsWriteToDevice(SVC_HANDLE device, uint32_t mode, uint32_t length, const void* from,
                               uint32_t* written, DCS_POSITION* position) {
  if (length != 0 && from == nullptr) return SVC_BAD_ARGUMENT;
  // A WRITE reply names no position: the caller's is cleared, never left as it was.
  if (position != nullptr) *position = DCS_POSITION{0, 0};
  const auto* bytes = static_cast<const uint8_t*>(from);
  // Here the request is the large message, so the overhead is its full 108 bytes. The rate is not
  // wanted, hence nullptr.
  return Copy(device, length, kCopyWriteHeader, written, nullptr,
              [&](SVC_HANDLE connection, SVC_HANDLE handle, uint32_t at, uint32_t size,
                  uint32_t* moved, uint32_t* pieceRate) -> uint32_t {
                return WritePiece(connection, handle, mode, size, bytes + at, moved, pieceRate);
              });
}

SUP_STATUS EntDcsReadBuffer(SVC_HANDLE device, uint32_t mode, uint32_t wanted, _tagSYSIO** buffer,
                            uint32_t* read, uint32_t* rate) {
  // Cleared first because the reader sets it only on success; a refused or failed request thus
  // reports 0 bytes.
  if (read != nullptr) *read = 0;
  return InPlace(
      device, DCS_REQUEST_READ, buffer,
      [&](SVC_HANDLE handle, uint8_t* packet, uint32_t capacity, uint32_t* length) -> uint32_t {
        DCS_DATA_HEADER header{};
        header.device = handle;
        header.mode = mode;
        // The wanted size goes out in the request and also caps the count taken from the reply.
        // The data stays in the buffer behind the header.
        header.data.cmpSize = wanted;
        return DcsPutRequest_READ(&header, capacity, packet, length);
      },
      [&](const DcsReply& reply) -> uint32_t {
        return PrvDcsReadDataReply(reply, DCS_REQUEST_READ, wanted, read, rate);
      });
}

SUP_STATUS EntDcsWriteBuffer(SVC_HANDLE device, uint32_t size, _tagSYSIO** buffer,
                             uint32_t* written, uint32_t* rate) {
  if (written != nullptr) *written = 0;
  return InPlace(
      device, DCS_REQUEST_WRITE, buffer,
      [&](SVC_HANDLE handle, uint8_t* packet, uint32_t capacity, uint32_t* length) -> uint32_t {
        // The caller has already placed the data behind the header, so nothing is copied; header
        // and data must fit the buffer together.
        if (uint64_t{DCS_DATA_HEADER_BYTES} + size > capacity) return SVC_BAD_ARGUMENT;
        DCS_DATA_HEADER header{};
        header.device = handle;
        // The mode has no parameter: the caller writes it into the packet at offset 56. It has to
        // be picked up before the encoder writes the header over it.
        header.mode = bytes::GetU32(packet + kModeOffset);
        header.data.cmpSize = size;
        return DcsPutRequest_WRITE(&header, capacity, packet, length);
      },
      [&](const DcsReply& reply) -> uint32_t {
        return PrvDcsReadDataReply(reply, DCS_REQUEST_WRITE, size, written, rate);
      });
}

SUP_STATUS EntDcsLtfReadBuffer(SVC_HANDLE device, uint32_t mode, _tagSYSIO** buffer,
                               uint32_t* rate) {
  return InPlace(
      device, DCS_REQUEST_LTF_READ, buffer,
      [&](SVC_HANDLE handle, uint8_t* packet, uint32_t capacity, uint32_t* length) -> uint32_t {
        DCS_DATA_HEADER header{};
        header.device = handle;
        header.mode = mode;
        // No size is sent, only the mode; how much came back is told by the record itself and
        // checked in PrvDcsReadRecordReply.
        return DcsPutRequest_LTF_READ(&header, capacity, packet, length);
      },
      [&](const DcsReply& reply) -> uint32_t { return PrvDcsReadRecordReply(reply, rate); });
}

SUP_STATUS EntDcsLtfWriteBuffer(SVC_HANDLE device, _tagSYSIO** buffer, uint32_t* rate) {
  // The caller supplies the complete record, header included; PrepareRecordWrite checks its size
  // and fills in the device handle.
  return InPlace(device, DCS_REQUEST_LTF_WRITE, buffer, PrepareRecordWrite,
                 [&](const DcsReply& reply) -> uint32_t {
                   return ReadRecordWriteReply(reply.status, reply.packet, reply.length, rate);
                 });
}

SUP_STATUS EntDcsLtfPostBuffer(SVC_HANDLE device, _tagSYSIO** buffer, DCS_WRITE_ANSWER* answer) {
  // Refused before anything is sent, because the reply handler calls answered without testing it.
  if (answer == nullptr || answer->answered == nullptr) return SVC_BAD_ARGUMENT;
  return Lend(device, DCS_REQUEST_LTF_WRITE, buffer, PrepareRecordWrite,
              [&](SVC_HANDLE connection, uint8_t** packet) {
                // Does not wait for the reply: the status returned covers the posting, and the
                // outcome of the write comes through PostedRecordWriteAnswered. Lend still takes
                // the buffer back before returning.
                return SvcPostRequest(connection, *packet, PostedRecordWriteAnswered, answer);
              });
}

SUP_STATUS EntDcsSettleDeviceRequests(SVC_HANDLE device) {
  DcsPinnedContext context(device);
  if (context.status() != SVC_OK) return context.status();
  // Works on the context's own connection, the same one on which the posted records and headers
  // are sent.
  return SvcSettleRequests(context->connection);
}

SUP_STATUS EntDcsLtfWriteHeader(SVC_HANDLE device, uint32_t mode, uint32_t tag, uint32_t logStrId,
                                uint32_t phyStrId, uint32_t compType, const uint64_t* offset,
                                SVC_GUID* media, uint64_t* position) {
  // The waiting form: media and position are filled from the reply before the call returns, and
  // either may be null.
  return DcsContextExchange(
      device, DCS_REQUEST_LTF_WRITE, kLtfHeaderBytes, DcsSecret::kNone,
      [&](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
        return FillHeader(handle, mode, tag, logStrId, phyStrId, compType, offset, packet, length);
      },
      [&](const DcsReply& reply) -> uint32_t { return ReadHeaderReply(reply, media, position); });
}

SUP_STATUS EntDcsLtfPostHeader(SVC_HANDLE device, uint32_t mode, uint32_t tag, uint32_t logStrId,
                               uint32_t phyStrId, uint32_t compType, const uint64_t* offset,
                               DCS_HEADER_ANSWER* answer) {
  if (answer == nullptr || answer->answered == nullptr) return SVC_BAD_ARGUMENT;
  DcsPinnedContext context(device);
  if (context.status() != SVC_OK) return context.status();
  const SVC_HANDLE connection = context->connection;
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(connection, DCS_SERVICE_ID, DCS_REQUEST_LTF_WRITE,
                                       kLtfHeaderBytes, &packet);
  // No command was obtained, so there is none to release; from here on every path runs through the
  // release below.
  if (status != SVC_OK) return status;
  uint32_t length = 0;
  status =
      FillHeader(context->device, mode, tag, logStrId, phyStrId, compType, offset, packet, &length);
  if (status == SVC_OK) status = SvcSetCommandLength(packet, length);
  // On success the reply goes to PostedHeaderAnswered, which hands media and position to the
  // callback instead of returning them here.
  if (status == SVC_OK) status = SvcPostRequest(connection, packet, PostedHeaderAnswered, answer);
  // Runs after a failed step as well as after a successful post, to match the allocation above;
  // its own status does not replace the one returned.
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}
