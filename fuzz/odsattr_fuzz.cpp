// Fuzzes the attribute block a restore writer sends for a deferred open: the input is cut into
// pieces, each with its own offset (a high word included), appended as WRITE_OBJECT's attribute
// buffers are; whatever block results is then read for the open's class and values. Offsets
// off the block's end, a block beyond its bound, a path that is cut, unterminated or of another
// class, and values of the wrong size must give a status, never a read past the block.
#include <cstdint>
#include <cstring>

#include "kernel_int.h"
#include "odsxobj_int.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

bool Start() {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
  Require(PrvInitSemaphoreManager() == SVC_OK);
  return true;
}

uint32_t Word(const uint8_t* at) {
  uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

// Input: u32 class id, then pieces of u16 length, u8 offset form (0 the block's end, 1 a
// given u32 offset, 2 the end with a high word set) and, for form 1, a u32 offset, then the
// piece's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  Require(started);
  if (size < 4) return 0;
  const uint32_t classId = Word(data);
  size_t at = 4;
  SVC_ATTRIBUTE_BUFFER* block = nullptr;
  Require(SvcAllocateAttributeBuffer(&block) == SVC_OK);
  while (at + 3 <= size) {
    uint32_t length = data[at] | (uint32_t{data[at + 1]} << 8);
    const uint8_t form = data[at + 2] % 3;
    at += 3;
    uint32_t used = 0;
    Require(SvcGetRawAttributeBufferLength(block, &used) == SVC_OK);
    uint64_t offset = used;
    if (form == 1) {
      if (at + 4 > size) break;
      offset = Word(data + at);
      at += 4;
    } else if (form == 2) {
      offset |= uint64_t{1} << 32;
    }
    if (length > size - at) length = static_cast<uint32_t>(size - at);
    const uint32_t status = PrvAppendAttributeData(&block, offset, length, data + at);
    uint32_t after = 0;
    Require(SvcGetRawAttributeBufferLength(block, &after) == SVC_OK);
    // A refused piece leaves the block as it was; an accepted one adds exactly its bytes.
    Require(status == SVC_OK ? after == used + length : after == used);
    Require(status == SVC_OK || form != 0 || status != SVC_RAW_OFFSET);
    at += length;
  }
  uint32_t values[3] = {};
  const uint32_t status = PrvReadDeferredOpenBlock(block, classId, values);
  if (status == SVC_OK) Require(block->cursor == 0);
  Require(SvcReleaseAttributeBuffer(block) == SVC_OK);
  return 0;
}
