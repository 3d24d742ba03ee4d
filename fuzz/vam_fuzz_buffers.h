// Read buffers of the data stream made from a fuzz input for the shadow-copy manager's readers:
// each holds its data, with its stream id and the length of that data in its header (or one byte
// more than the buffer holds), and goes back to the kernel when the reader returns it or the set
// ends.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "kvamio.h"
#include "ods/classdrv.h"
#include "ods_fuzz_node.h"
#include "sup/iobuf.h"

namespace vam_fuzz_buffers {

using ods_fuzz_node::Require;

// The status a source gives once it has no buffer left.
constexpr uint32_t kEnd = 0x70012;

struct Buffers {
  ~Buffers() {
    for (_tagSYSIO* buffer : queued) Require(SvcReleaseIOBuffer(buffer) == SVC_OK);
  }

  // With `overclaimed` the header claims one byte more than the buffer holds.
  void Queue(uint32_t stream, uint8_t const* data, uint32_t length, bool overclaimed = false) {
    _tagSYSIO* buffer = nullptr;
    Require(SvcAllocateIOBuffer(ODS_DATA_HEADER_BYTES + length, &buffer) == SVC_OK);
    uint32_t claimed = overclaimed ? buffer->capacity - ODS_DATA_HEADER_BYTES + 1 : length;
    SYSDATA header{};
    header.logStrId = stream;
    header.uncSize = claimed;
    header.cmpSize = claimed;
    PrvSetHeader(buffer, header);
    if (length != 0) std::memcpy(PrvBufferData(buffer), data, length);
    queued.push_back(buffer);
  }

  vam::KReadBufferCalls Calls() { return {Get, Put, this}; }

  static uint32_t Get(void* context, _tagSYSIO** buffer) {
    auto* self = static_cast<Buffers*>(context);
    if (self->queued.empty()) return kEnd;
    *buffer = self->queued.front();
    self->queued.pop_front();
    ++self->out;
    return SVC_OK;
  }
  static uint32_t Put(void* context, _tagSYSIO* buffer) {
    --static_cast<Buffers*>(context)->out;
    return SvcReleaseIOBuffer(buffer);
  }

  std::deque<_tagSYSIO*> queued;
  int out = 0;  // buffers taken and not given back
};

}  // namespace vam_fuzz_buffers
