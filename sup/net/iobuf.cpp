// I/O buffers and the request packet: the header codec, buffer sizing, the connection's buffer
// accessors and the request lock that serialises a connection's exchanges.
#include "sup/iobuf.h"

#include <cstring>
#include <new>

#include "bytes_int.h"
#include "driver_int.h"
#include "handle_int.h"
#include "iobuf_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/memory.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

using bytes::GetU16;
using bytes::GetU32;
using bytes::PutU16;
using bytes::PutU32;

constexpr const char* kBufferTag = "Sup: IO Buffer";

constexpr uint32_t kKindOffset = 0;
constexpr uint32_t kFlagsOffset = 2;
constexpr uint32_t kServiceOffset = 4;
constexpr uint32_t kCommandOffset = 8;
constexpr uint32_t kLengthOffset = 12;
constexpr uint32_t kStatusOffset = 16;
static_assert(kStatusOffset + 4 == SVC_PACKET_HEADER_BYTES);
static_assert(sizeof(_tagSYSIO) == 8);
static_assert(SVC_IOBUFFER_MIN_CAPACITY % SVC_IOBUFFER_GRANULE == 0);
static_assert(SVC_IOBUFFER_MAX_CAPACITY % SVC_IOBUFFER_GRANULE == 0);
static_assert(SVC_IOBUFFER_MAX_CAPACITY - SVC_IOBUFFER_GRANULE < SVC_PACKET_MAX_LENGTH);

using PinnedConnection = PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION>;

bool HasMark(const _tagSYSIO* buffer) {
  return buffer != nullptr && buffer->mark == SVC_IOBUFFER_MARK;
}

uint32_t RoundToGranule(uint32_t length) {
  return (length + SVC_IOBUFFER_GRANULE - 1) / SVC_IOBUFFER_GRANULE * SVC_IOBUFFER_GRANULE;
}

bool SendsRequests(const _tagSYSCON* connection) {
  return (connection->kind & PRV_CONNECTION_SERVER_SIDE) == 0 ||
         (connection->kind & PRV_CONNECTION_LOCAL) != 0;
}

// Pins the connection and takes its request lock; on success both stay held. A connection
// whose release has begun is refused once the lock is ours, so the release's wait for the
// lock is never overtaken by a new exchange.
// The lock is handed to the caller with the pinned record, which the analysis cannot name.
uint32_t LockPinned(SVC_HANDLE handle, _tagSYSCON** pinned) SUP_NO_THREAD_SAFETY_ANALYSIS {
  PinnedConnection connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  if (!SendsRequests(connection.get())) return SVC_BAD_ARGUMENT;
  uint32_t status = SvcLockResourceEx(connection->requestLock, connection->requestLockRecord);
  if (status == SVC_OK && connection->releasing.load() != 0) {
    PrvUnlockResourceOrDie(connection->requestLock, connection->requestLockRecord);
    status = SVC_PEER_CLOSED;
  }
  if (status != SVC_OK) return status;
  *pinned = connection.release();
  return SVC_OK;
}

// Gives back the lock and then the pin that LockPinned left held.
void UnlockPinned(SVC_HANDLE handle, _tagSYSCON* connection) SUP_NO_THREAD_SAFETY_ANALYSIS {
  PinnedConnection pinned = PinnedConnection::Adopt(handle, connection);
  PrvUnlockResourceOrDie(connection->requestLock, connection->requestLockRecord);
}

uint32_t ResizeConnection(SVC_HANDLE handle, uint32_t length, bool setLength, uint8_t** packet) {
  if (packet == nullptr) return SVC_BAD_ARGUMENT;
  PinnedConnection connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  uint32_t status = PrvSizeIOBuffer(length, &connection->ioBuffer);
  if (status != SVC_OK) return status;
  *packet = PrvIOBufferPacket(connection->ioBuffer);
  if (setLength) SUP_IGNORE_STATUS(SvcSetCommandLength(*packet, length));
  return SVC_OK;
}

}  // namespace

void PrvEncodePacketHeader(const PRV_PACKET_HEADER& header, uint8_t* bytes) {
  PutU16(bytes + kKindOffset, header.kind);
  PutU16(bytes + kFlagsOffset, header.flags);
  PutU32(bytes + kServiceOffset, header.serviceId);
  PutU32(bytes + kCommandOffset, header.commandId);
  PutU32(bytes + kLengthOffset, header.totalLength);
  PutU32(bytes + kStatusOffset, header.status);
}

uint32_t PrvDecodePacketHeader(const uint8_t* bytes, uint32_t size, PRV_PACKET_HEADER* header) {
  if (bytes == nullptr || header == nullptr || size < SVC_PACKET_HEADER_BYTES) {
    return SVC_BAD_ARGUMENT;
  }
  uint32_t totalLength = GetU32(bytes + kLengthOffset);
  if (totalLength < SVC_PACKET_MIN_LENGTH || totalLength > SVC_PACKET_MAX_LENGTH ||
      totalLength > size) {
    return SVC_BAD_ARGUMENT;
  }
  header->kind = GetU16(bytes + kKindOffset);
  header->flags = GetU16(bytes + kFlagsOffset);
  header->serviceId = GetU32(bytes + kServiceOffset);
  header->commandId = GetU32(bytes + kCommandOffset);
  header->totalLength = totalLength;
  header->status = GetU32(bytes + kStatusOffset);
  return SVC_OK;
}

uint32_t PrvSizeIOBuffer(uint32_t length, _tagSYSIO** buffer) {
  if (*buffer != nullptr && !HasMark(*buffer)) return SVC_BAD_ARGUMENT;
  // Checked before the capacity: a buffer of the largest capacity holds a few bytes more than
  // any packet may have.
  if (length > SVC_PACKET_MAX_LENGTH) {
    Msg(TRACE_CRITICAL, "Attempt to resize buffer beyond max size %u %u", length,
        uint32_t{SVC_PACKET_MAX_LENGTH});
    return SVC_BAD_ARGUMENT;
  }
  if (length < SVC_PACKET_DEFAULT_LENGTH) length = SVC_PACKET_DEFAULT_LENGTH;
  if (*buffer != nullptr && (*buffer)->capacity >= length) return SVC_OK;
  uint32_t capacity = RoundToGranule(length);
  void* block = *buffer;
  uint32_t bytes = static_cast<uint32_t>(sizeof(_tagSYSIO)) + capacity;
  uint32_t status = block != nullptr ? SvcResizeMemory(bytes, 0, kBufferTag, &block)
                                     : SvcAllocateMemory(bytes, 0, kBufferTag, &block);
  if (status != SVC_OK) return status;
  _tagSYSIO* sized = static_cast<_tagSYSIO*>(block);
  sized->mark = SVC_IOBUFFER_MARK;
  sized->capacity = capacity;
  *buffer = sized;
  return SVC_OK;
}

uint32_t SvcGetDefaultBufferLength(SVC_HANDLE, uint32_t* length) {
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  *length = SVC_PACKET_DEFAULT_LENGTH;
  return SVC_OK;
}

uint32_t SvcGetMaximumBufferLength(SVC_HANDLE, uint32_t* length) {
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  *length = SVC_PACKET_MAX_LENGTH;
  return SVC_OK;
}

uint32_t SvcAllocateIOBuffer(uint32_t length, _tagSYSIO** buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  *buffer = nullptr;
  return PrvSizeIOBuffer(length, buffer);
}

uint32_t SvcResizeIOBuffer(uint32_t length, _tagSYSIO** buffer) {
  if (buffer == nullptr || !HasMark(*buffer)) return SVC_BAD_ARGUMENT;
  return PrvSizeIOBuffer(length, buffer);
}

uint32_t SvcReleaseIOBuffer(_tagSYSIO* buffer) {
  if (buffer == nullptr) return SVC_OK;
  if (!HasMark(buffer)) return SVC_BAD_ARGUMENT;
  buffer->mark = 0;
  return SvcReleaseMemory(buffer);
}

uint32_t SvcGetConnectionIOBuffer(SVC_HANDLE handle, _tagSYSIO** buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  PinnedConnection connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  *buffer = connection->ioBuffer;
  return SVC_OK;
}

uint32_t SvcSetConnectionIOBuffer(SVC_HANDLE handle, _tagSYSIO* buffer) {
  if (buffer != nullptr && !HasMark(buffer)) return SVC_BAD_ARGUMENT;
  PinnedConnection connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  connection->ioBuffer = buffer;
  return SVC_OK;
}

uint32_t SvcSwitchConnectionIOBuffer(SVC_HANDLE handle, _tagSYSIO* buffer, _tagSYSIO** old) {
  if (!HasMark(buffer) || old == nullptr) return SVC_BAD_ARGUMENT;
  PinnedConnection connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  _tagSYSIO* current = connection->ioBuffer;
  if (current != nullptr) {
    std::memcpy(PrvIOBufferPacket(buffer), PrvIOBufferPacket(current), SVC_PACKET_HEADER_BYTES);
  }
  connection->ioBuffer = buffer;
  *old = current;
  return SVC_OK;
}

uint32_t SvcGetConnectionBuffer(SVC_HANDLE handle, uint32_t* capacity, uint8_t** packet) {
  PinnedConnection connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  _tagSYSIO* buffer = connection->ioBuffer;
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  if (capacity != nullptr) *capacity = buffer->capacity;
  if (packet != nullptr) *packet = PrvIOBufferPacket(buffer);
  return SVC_OK;
}

uint32_t SvcWipeConnectionBuffer(SVC_HANDLE handle, uint32_t length) {
  uint32_t capacity = 0;
  uint8_t* packet = nullptr;
  const uint32_t status = SvcGetConnectionBuffer(handle, &capacity, &packet);
  if (status != SVC_OK) return status;
  const uint32_t end = length < capacity ? length : capacity;
  if (end > SVC_PACKET_HEADER_BYTES)
    std::memset(packet + SVC_PACKET_HEADER_BYTES, 0, end - SVC_PACKET_HEADER_BYTES);
  return SVC_OK;
}

uint32_t SvcResizeConnectionBuffer(SVC_HANDLE handle, uint32_t length, uint8_t** packet) {
  return ResizeConnection(handle, length, false, packet);
}

uint32_t SvcResizeConnectionBufferAndSetCommandLength(SVC_HANDLE handle, uint32_t length,
                                                      uint8_t** packet) {
  return ResizeConnection(handle, length, true, packet);
}

uint32_t SvcGetCommandLength(const uint8_t* packet, uint32_t* length) {
  if (packet == nullptr || length == nullptr) return SVC_BAD_ARGUMENT;
  *length = GetU32(packet + kLengthOffset);
  return SVC_OK;
}

uint32_t SvcSetCommandLength(uint8_t* packet, uint32_t length) {
  if (packet == nullptr) return SVC_BAD_ARGUMENT;
  PutU32(packet + kLengthOffset, length < SVC_PACKET_MIN_LENGTH ? SVC_PACKET_MIN_LENGTH : length);
  return SVC_OK;
}

uint32_t SvcSetCommandHeader(uint8_t* packet, uint32_t serviceId, uint32_t commandId) {
  if (packet == nullptr) return SVC_BAD_ARGUMENT;
  PRV_PACKET_HEADER header{
      SVC_PACKET_REQUEST, 0, serviceId, commandId, GetU32(packet + kLengthOffset), 0};
  PrvEncodePacketHeader(header, packet);
  return SVC_OK;
}

uint32_t SvcLockConnection(SVC_HANDLE handle) {
  _tagSYSCON* connection = nullptr;
  return LockPinned(handle, &connection);
}

uint32_t SvcUnlockConnection(SVC_HANDLE handle) {
  PinnedConnection connection(handle);
  if (connection.status() != SVC_OK) return connection.status();
  UnlockPinned(handle, connection.get());
  return SVC_OK;
}

uint32_t SvcAllocateCommand(SVC_HANDLE handle, uint32_t serviceId, uint32_t commandId,
                            uint32_t totalLength, uint8_t** packet) {
  _tagSYSCON* connection = nullptr;
  uint32_t status = LockPinned(handle, &connection);
  if (status != SVC_OK) return status;
  if (totalLength < SVC_PACKET_MIN_LENGTH) totalLength = SVC_PACKET_MIN_LENGTH;
  status = PrvSizeIOBuffer(totalLength, &connection->ioBuffer);
  if (status != SVC_OK) {
    UnlockPinned(handle, connection);
    return status;
  }
  uint8_t* start = PrvIOBufferPacket(connection->ioBuffer);
  PrvEncodePacketHeader({SVC_PACKET_REQUEST, 0, serviceId, commandId, totalLength, 0}, start);
  if (packet != nullptr) *packet = start;
  return SVC_OK;
}

uint32_t SvcReleaseCommand(SVC_HANDLE handle) {
  return SvcUnlockConnection(handle);
}

uint32_t SvcBroadcast(uint32_t instanceType, uint32_t command, SVC_VARIANT* arguments) {
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_INSTANCE, &handle) == SVC_OK) {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> instance(handle);
    // An instance being released is passed over, like one of another type.
    if (instance.status() != SVC_OK || instance->instanceType != instanceType) continue;
    uint32_t status = SvcCallDriver(instance.get(), command, arguments);
    if (status != SVC_OK && status != SVC_NOT_HANDLED) return status;
  }
  return SVC_OK;
}
