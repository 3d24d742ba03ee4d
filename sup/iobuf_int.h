// Internal side of the request packet: the header codec, the buffer sizing rule and the part of
// a connection record that carries a packet buffer and the request lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "sup/iobuf.h"
#include "sup/semaphore.h"

// The header in host order.
struct PRV_PACKET_HEADER {
  uint16_t kind;
  uint16_t flags;
  uint32_t serviceId;
  uint32_t commandId;
  uint32_t totalLength;
  uint32_t status;
};

// Writes exactly SVC_PACKET_HEADER_BYTES.
void PrvEncodePacketHeader(const PRV_PACKET_HEADER& header, uint8_t* bytes);
// Reads the header from `size` received bytes: 36 when fewer than 20 bytes are there, or the
// total length is below 20, above 5,242,900 or beyond `size`. The header is not written then.
[[nodiscard]] uint32_t PrvDecodePacketHeader(const uint8_t* bytes, uint32_t size,
                                             PRV_PACKET_HEADER* header);

// Where the packet starts in a buffer.
inline uint8_t* PrvIOBufferPacket(_tagSYSIO* buffer) {
  return reinterpret_cast<uint8_t*>(buffer + 1);
}

// Makes `*buffer` (null: none yet) hold at least `length` packet bytes under the sizing rule;
// on failure the buffer is unchanged.
[[nodiscard]] uint32_t PrvSizeIOBuffer(uint32_t length, _tagSYSIO** buffer);

// Kinds of a connection, as bits.
enum : uint32_t {
  PRV_CONNECTION_SERVER_SIDE = 0x1,  // accepted from a peer: it serves requests, sends none
  PRV_CONNECTION_LOCAL = 0x2,        // to this process: requests are served in-process
};

// What a CONNECTION handle names, as far as packets and exchanges go. Lock order: the request
// lock, then a handle group lock, then the memory lock; the buffer is touched only by the holder
// of the request lock or, on the server side, by the one thread that serves the connection.
struct _tagSYSCON {
  SVC_HANDLE self;
  uint32_t kind;                     // PRV_CONNECTION_* bits, fixed at allocation
  std::atomic<uint32_t> releasing;   // set once a release has begun
  _tagSYSIO* ioBuffer;               // the current buffer; may be null after a set
  SVC_HANDLE requestLock;            // "Sup: Conn Mutex"
  SVC_SEMAPHORE* requestLockRecord;  // pinned for the connection's life
};

// A connection with its default-length buffer and its request lock, ready for use.
[[nodiscard]] uint32_t PrvAllocateConnection(uint32_t kind, SVC_HANDLE* handle);
// Refuses further exchanges (47), waits for the one in progress and for every pin, then frees
// the buffer, the lock and the handle.
[[nodiscard]] uint32_t PrvReleaseConnection(SVC_HANDLE handle);
