// A typed view of the request record in a connection's I/O buffer, which it also sizes. T is
// one request body type beginning with the 20-byte packet header; its fields are read and
// written byte by byte (little-endian), never as host-order integers.
//
// Resize may move the buffer: a pointer obtained before it is stale after it.
#pragma once

#include <cstdint>

#include "sup++/kbase.h"
#include "sup++/kconnection.h"
#include "sup++/kerror.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace KB {

template <typename T>
class KB_EXPORT KCommandBuffer : public KBase {
 public:
  explicit KCommandBuffer(KConnection const& connection, char const* name = "KCommandBuffer")
      : KBase(name, true), m_connection(connection, "KConnection") {}
  // Neither the command nor the connection is given back here.
  ~KCommandBuffer() override = default;
  KCommandBuffer(KCommandBuffer const&) = delete;
  KCommandBuffer& operator=(KCommandBuffer const&) = delete;

  virtual T* operator->() { return GetBuffer(); }

  T* GetBuffer() const { return m_connection.GetCommandBuffer<T>(); }

  // `length` is the whole request, header included; below 20 the kernel records 20.
  void Resize(unsigned int length) {
    uint8_t* packet = nullptr;
    uint32_t status = SvcResizeConnectionBuffer(m_connection, length, &packet);
    if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "Resize");
    status = SvcSetCommandLength(packet, length);
    if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "Resize");
  }

  // The total length in the current header (after a submit, the reply's), header included.
  unsigned int Size() const {
    uint32_t length = 0;
    m_connection.CurrentPacket(TRACE_CRITICAL, "Size", &length);
    return length;
  }

 private:
  KConnection m_connection;
};

}  // namespace KB
