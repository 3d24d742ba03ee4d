// One kernel I/O buffer used as a data-stream buffer: the data-stream header fields this layer
// needs, the data behind the header, and exchange of whole buffers without copying.
//
// Layout, offsets from the start of the packet (the I/O buffer's own mark and capacity come
// before it); fields 32-bit little-endian:
//   offset  size  field
//        0    20  request/reply packet header (the kernel's)
//       20    44  further data-stream header fields (not touched here)
//       64     4  logical stream id
//       68     8  physical stream id, compression kind (not touched here)
//       76     4  stored size: data bytes behind the header (compressed size when compressed)
//       80     4  uncompressed size
//       84     8  stream offset (not touched here)
//       92        data
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/kqueue.h"
#include "sup++/kthroughputtimer.h"
#include "sup/iobuf.h"

namespace KB {

class KB_EXPORT KIoBuffer : public KBase {
 public:
  static constexpr uint32_t LOGICAL_STREAM_ID_OFFSET = 64;
  static constexpr uint32_t STORED_SIZE_OFFSET = 76;
  static constexpr uint32_t UNCOMPRESSED_SIZE_OFFSET = 80;
  static constexpr uint32_t HEADER_BYTES = 92;
  // The data a default buffer carries per request and reply.
  static constexpr uint32_t DATA_BYTES = 1048576;
  static constexpr uint32_t THROUGHPUT_INTERVAL = 5000;

  // An owned buffer for a full data area; raises CRITICAL with the kernel's status.
  explicit KIoBuffer(char const* name);
  // Frees the buffer only when owned.
  ~KIoBuffer() override;
  KIoBuffer(KIoBuffer const&) = delete;
  KIoBuffer& operator=(KIoBuffer const&) = delete;

  // A new owned buffer for `size` packet bytes; one owned before is freed once the new one is
  // there. Raises CRITICAL with the kernel's status, the old buffer kept.
  void Allocate(unsigned int size);
  // Grows the buffer (it may move, its contents stay) to hold the data, then records both
  // sizes; an uncompressed size of 0 means the stored size. Raises CRITICAL/36 without a
  // buffer, else with the kernel's status (36 beyond the largest packet).
  void SetSize(unsigned int storedSize, unsigned int uncompressedSize);
  // Raises CRITICAL/36 for no data with a size, before anything is changed.
  void SetData(void const* data, unsigned int size, unsigned int streamId);
  void SetData(void const* data, unsigned int storedSize, unsigned int uncompressedSize,
               unsigned int streamId);

  // Each raises CRITICAL/36 without a buffer.
  void SetLogicalStreamId(unsigned int streamId);
  unsigned int GetLogicalStreamId() const;
  // Raises CRITICAL/22 when the field claims more data than the buffer holds.
  unsigned int GetCmpSize() const;
  unsigned int GetUncSize() const;

  // Null without a buffer.
  unsigned char* GetDataPtr() const;
  _tagSYSIO* operator->() const;
  // For kernel calls that replace the buffer in place; ownership stays as it is.
  operator _tagSYSIO**() { return &m_buffer; }
  // Exchanges buffers and who frees them; timers stay.
  void Swap(KIoBuffer& other);

 private:
  unsigned char* Packet(char const* function) const;
  uint32_t GetField(uint32_t offset, char const* function) const;
  void SetField(uint32_t offset, uint32_t value, char const* function);
  void ReleaseOwned();

  KThroughputTimer m_timer;
  _tagSYSIO* m_buffer;
  bool m_owner;
};

template <>
struct KQueueEntryFactory<KIoBuffer> {
  static KIoBuffer* Allocate() { return new KIoBuffer("KIoBuffer"); }
};

}  // namespace KB
