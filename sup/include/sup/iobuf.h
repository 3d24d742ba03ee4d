// I/O buffers and the request packet: the 20-byte packet header every request and reply
// carries, the buffer a connection builds and reads packets in, and the per-connection request
// lock that admits one exchange at a time.
//
// Packet header, little-endian on the wire:
//   offset  size  field
//        0     2  kind           (SVC_PACKET_*)
//        2     2  flags          (SVC_PACKET_FLAG_*)
//        4     4  service id     0 in replies, pings and hang-ups
//        8     4  command id     0 in replies; the protocol revision in a handshake
//       12     4  total length   header included, SVC_PACKET_MIN_LENGTH to SVC_PACKET_MAX_LENGTH
//       16     4  status         0 in requests; the request's status in replies
#pragma once

#include "sup/base.h"
#include "sup/variant.h"

enum : uint32_t {
  SVC_PACKET_HEADER_BYTES = 20,
  SVC_PACKET_MIN_LENGTH = 20,
  SVC_PACKET_MAX_LENGTH = 5242900,      // a 5 MiB body and the header
  SVC_PACKET_DEFAULT_LENGTH = 16404,    // a 16 KiB body and the header
  SVC_IOBUFFER_GRANULE = 512,           // capacities are multiples of this
  SVC_IOBUFFER_MIN_CAPACITY = 16896,    // the default length rounded up
  SVC_IOBUFFER_MAX_CAPACITY = 5243392,  // the maximum length rounded up
  SVC_IOBUFFER_MARK = 0x56129737,
};

// Packet kinds.
enum : uint16_t {
  SVC_PACKET_REQUEST = 0x8451,
  SVC_PACKET_REPLY = 0x8452,
  SVC_PACKET_HANDSHAKE_SERVER = 0x8453,
  SVC_PACKET_HANDSHAKE_CLIENT = 0x8454,
  SVC_PACKET_PING = 0x8455,
  SVC_PACKET_HANGUP = 0x8456,
};

// Header flags.
enum : uint16_t {
  SVC_PACKET_FLAG_ALERTS = 0x1,        // replies: the server holds alerts for this connection
  SVC_PACKET_FLAG_SCRAMBLED = 0x2,     // the body is scrambled
  SVC_PACKET_FLAG_ANY_REVISION = 0x4,  // client handshake: any protocol revision is accepted
};

// An I/O buffer: validity mark, capacity, then `capacity` packet bytes, header first.
struct _tagSYSIO {
  uint32_t mark;
  uint32_t capacity;
};
typedef _tagSYSIO SVC_IOBUFFER;

SUP_STATUS SvcGetDefaultBufferLength(SVC_HANDLE connection, uint32_t* length);
SUP_STATUS SvcGetMaximumBufferLength(SVC_HANDLE connection, uint32_t* length);

// Buffers hold at least the default length, grow in steps of 512 bytes and never shrink. A
// length above 5,242,900 gives 36 and a CRITICAL trace; a failed growth leaves the buffer valid.
SUP_STATUS SvcAllocateIOBuffer(uint32_t length, _tagSYSIO** buffer);
SUP_STATUS SvcResizeIOBuffer(uint32_t length, _tagSYSIO** buffer);
SUP_STATUS SvcReleaseIOBuffer(_tagSYSIO* buffer);

SUP_STATUS SvcGetConnectionIOBuffer(SVC_HANDLE connection, _tagSYSIO** buffer);
// The caller's buffer becomes the connection's (no copy; the old one is not released). Null
// leaves the connection without one; a buffer without the mark gives 36.
SUP_STATUS SvcSetConnectionIOBuffer(SVC_HANDLE connection, _tagSYSIO* buffer);
// Installs the new buffer with the current packet header copied into it and hands the old one
// to the caller, who then owns it.
SUP_STATUS SvcSwitchConnectionIOBuffer(SVC_HANDLE connection, _tagSYSIO* buffer, _tagSYSIO** old);
SUP_STATUS SvcGetConnectionBuffer(SVC_HANDLE connection, uint32_t* capacity, uint8_t** packet);
// Zeroes the body of the buffer the connection holds now, from the header up to `length` or
// its capacity: a request's secrets, also after a reply grew the buffer and moved it.
SUP_STATUS SvcWipeConnectionBuffer(SVC_HANDLE connection, uint32_t length);
// For the holder of the request lock and the server side: no lock is taken.
SUP_STATUS SvcResizeConnectionBuffer(SVC_HANDLE connection, uint32_t length, uint8_t** packet);
SUP_STATUS SvcResizeConnectionBufferAndSetCommandLength(SVC_HANDLE connection, uint32_t length,
                                                        uint8_t** packet);

SUP_STATUS SvcGetCommandLength(const uint8_t* packet, uint32_t* length);
// Raises the length to 20 when smaller.
SUP_STATUS SvcSetCommandLength(uint8_t* packet, uint32_t length);
// A request header with the two ids; the length is left as it is.
SUP_STATUS SvcSetCommandHeader(uint8_t* packet, uint32_t serviceId, uint32_t commandId);

// The request lock keeps the connection pinned while held; 36 on a server-side connection
// that is not local, 47 once the connection's release has begun.
SUP_STATUS SvcLockConnection(SVC_HANDLE connection);
SUP_STATUS SvcUnlockConnection(SVC_HANDLE connection);
// Locks the connection, sizes its buffer for the total length (at least 20) and writes the
// request header. On success the lock stays held until SvcReleaseCommand; 47 when the
// connection is being released. The packet pointer may be null.
SUP_STATUS SvcAllocateCommand(SVC_HANDLE connection, uint32_t serviceId, uint32_t commandId,
                              uint32_t totalLength, uint8_t** packet);
SUP_STATUS SvcReleaseCommand(SVC_HANDLE connection);

// Sends the I/O command to every driver instance of the type; 3 from a driver counts as
// success, the first other failure ends the walk.
SUP_STATUS SvcBroadcast(uint32_t instanceType, uint32_t command, SVC_VARIANT* arguments);
