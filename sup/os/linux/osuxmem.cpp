// Linux OS layer of the memory manager: zero-filled blocks from the process heap.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "kernel_int.h"
#include "memory_int.h"
#include "sup/status.h"

namespace {

// Sizes round to 8; the manager places user areas on 16-byte boundaries, which the heap's
// own alignment must therefore cover.
constexpr uint32_t kSizeAlignment = 8;
static_assert(alignof(std::max_align_t) >= 16);

}  // namespace

uint32_t OsdInitMemoryManager(void) {
  return SVC_OK;
}

uint32_t OsdDeinitMemoryManager(void) {
  return SVC_OK;
}

// malloc and a fill rather than calloc: the heap's per-thread cache serves malloc only.
// The empty asm hides the size from the compiler, which would otherwise fold the pair
// back into calloc.
uint32_t OsdAllocateMemory(uint64_t size, uint32_t /*kind*/, void** pointer) {
  *pointer = std::malloc(size);
  if (*pointer == nullptr) return SVC_NO_MEMORY;
  asm("" : "+r"(size));
  std::memset(*pointer, 0, size);
  return SVC_OK;
}

uint32_t OsdReleaseMemory(uint32_t /*kind*/, void* pointer) {
  std::free(pointer);
  return SVC_OK;
}

uint32_t OsdGetMemoryAlignment(uint32_t /*size*/, uint32_t /*kind*/, uint32_t* alignment) {
  *alignment = kSizeAlignment;
  return SVC_OK;
}
