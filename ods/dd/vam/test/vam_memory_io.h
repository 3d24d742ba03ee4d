// A bundle stream in memory for the header manager's and the I/O's tests: what is written is
// appended, reads take the bytes in order and fail with the data stream's end status where
// they run out; a transfer can be made to fail once with a chosen status.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "kvamio.h"
#include "sup++/kerror.h"
#include "sup/status.h"
#include "vam_int.h"

namespace vam_memory_io {

// The data stream's status at the end of an object's data.
constexpr uint32_t kEndOfObject = 0x70012;

class MemoryIo : public vam::KVamIo {
 public:
  std::vector<uint8_t> stream;
  size_t readAt = 0;
  uint32_t attributeStatus = SVC_OK;
  // The size of the stream when the attribute record was written, or -1 before.
  int64_t attributesAt = -1;
  uint32_t failNext = SVC_OK;
  int calls = 0;

 protected:
  void WriteObject(uint32_t size, void const* data) override {
    ++calls;
    FailIfAsked("KVamIo::WriteObject");
    auto const* from = static_cast<uint8_t const*>(data);
    stream.insert(stream.end(), from, from + size);
  }
  void ReadObject(uint32_t size, void* buffer) override {
    ++calls;
    FailIfAsked("KVamIo::ReadObject");
    if (stream.size() - readAt < size) {
      vam::Raise(vam::kTraceVamExc, kEndOfObject, __LINE__, "test", "KVamIo::ReadObject");
    }
    std::memcpy(buffer, stream.data() + readAt, size);
    readAt += size;
  }
  uint32_t PutAttributes() override {
    if (attributeStatus == SVC_OK) attributesAt = static_cast<int64_t>(stream.size());
    return attributeStatus;
  }

 private:
  void FailIfAsked(char const* method) {
    uint32_t status = failNext;
    failNext = SVC_OK;
    if (status != SVC_OK) vam::Raise(vam::kTraceVamExc, status, __LINE__, "test", method);
  }
};

}  // namespace vam_memory_io
