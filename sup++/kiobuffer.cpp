// Data-stream buffers over kernel I/O buffers.
#include "sup++/kiobuffer.h"

#include <cstring>
#include <utility>

#include "iobuf_int.h"
#include "sup++/kerror.h"
#include "sup/status.h"

namespace KB {

KIoBuffer::KIoBuffer(char const* name)
    : KBase(name, true),
      m_timer(THROUGHPUT_INTERVAL, "KThroughput"),
      m_buffer(nullptr),
      m_owner(false) {
  Allocate(HEADER_BYTES + DATA_BYTES);
}

KIoBuffer::~KIoBuffer() {
  m_timer.Stop();
  ReleaseOwned();
}

void KIoBuffer::ReleaseOwned() {
  if (m_buffer != nullptr && m_owner) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(m_buffer));
  m_owner = false;
}

void KIoBuffer::Allocate(unsigned int size) {
  _tagSYSIO* buffer = nullptr;
  uint32_t status = SvcAllocateIOBuffer(size, &buffer);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "Allocate");
  ReleaseOwned();
  m_buffer = buffer;
  m_owner = true;
}

void KIoBuffer::SetSize(unsigned int storedSize, unsigned int uncompressedSize) {
  if (m_buffer == nullptr) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "SetSize");
  // Beyond 32 bits, the request is beyond the largest packet too.
  uint64_t length = uint64_t{storedSize} + HEADER_BYTES;
  if (length > UINT32_MAX) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "SetSize");
  uint32_t status = SvcResizeIOBuffer(static_cast<uint32_t>(length), &m_buffer);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "SetSize");
  SetField(STORED_SIZE_OFFSET, storedSize, "SetSize");
  SetField(UNCOMPRESSED_SIZE_OFFSET, uncompressedSize == 0 ? storedSize : uncompressedSize,
           "SetSize");
}

void KIoBuffer::SetData(void const* data, unsigned int size, unsigned int streamId) {
  SetData(data, size, size, streamId);
}

void KIoBuffer::SetData(void const* data, unsigned int storedSize, unsigned int uncompressedSize,
                        unsigned int streamId) {
  if (data == nullptr && storedSize != 0) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "SetData");
  SetLogicalStreamId(streamId);
  SetSize(storedSize, uncompressedSize);
  if (storedSize != 0) std::memcpy(GetDataPtr(), data, storedSize);
}

void KIoBuffer::SetLogicalStreamId(unsigned int streamId) {
  SetField(LOGICAL_STREAM_ID_OFFSET, streamId, "SetLogicalStreamId");
}

unsigned int KIoBuffer::GetLogicalStreamId() const {
  return GetField(LOGICAL_STREAM_ID_OFFSET, "GetLogicalStreamId");
}

unsigned int KIoBuffer::GetCmpSize() const {
  uint32_t size = GetField(STORED_SIZE_OFFSET, "GetCmpSize");
  if (size > m_buffer->capacity - HEADER_BYTES) KB_RAISE(TRACE_CRITICAL, SVC_DAMAGED, "GetCmpSize");
  return size;
}

unsigned int KIoBuffer::GetUncSize() const {
  return GetField(UNCOMPRESSED_SIZE_OFFSET, "GetUncSize");
}

unsigned char* KIoBuffer::GetDataPtr() const {
  return m_buffer == nullptr ? nullptr : PrvIOBufferPacket(m_buffer) + HEADER_BYTES;
}

_tagSYSIO* KIoBuffer::operator->() const {
  if (m_buffer == nullptr) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "operator->");
  return m_buffer;
}

void KIoBuffer::Swap(KIoBuffer& other) {
  std::swap(m_buffer, other.m_buffer);
  std::swap(m_owner, other.m_owner);
}

// Every buffer the kernel makes holds at least the default packet, so the header fits.
unsigned char* KIoBuffer::Packet(char const* function) const {
  if (m_buffer == nullptr) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, function);
  return PrvIOBufferPacket(m_buffer);
}

uint32_t KIoBuffer::GetField(uint32_t offset, char const* function) const {
  unsigned char const* field = Packet(function) + offset;
  return static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
         static_cast<uint32_t>(field[2]) << 16 | static_cast<uint32_t>(field[3]) << 24;
}

void KIoBuffer::SetField(uint32_t offset, uint32_t value, char const* function) {
  unsigned char* field = Packet(function) + offset;
  for (int i = 0; i < 4; ++i) field[i] = static_cast<unsigned char>(value >> 8 * i);
}

}  // namespace KB
