// Tagged memory: every block carries its owner's tag, guards and statistics.
#pragma once

#include "sup/base.h"

// Release family.
SUP_STATUS Rel_SvcAllocateMemory(uint32_t size, uint32_t kind, const char* tag, void** address);
SUP_STATUS Rel_SvcResizeMemory(uint32_t size, uint32_t kind, const char* tag, void** address);
SUP_STATUS Rel_SvcExpandMemory(uint32_t size, uint32_t kind, const char* tag, void** address);
SUP_STATUS Rel_SvcReleaseMemory(void* address);

// Debug family: records the source file and line of the allocation.
SUP_STATUS Dbg_SvcAllocateMemory(const char* file, uint32_t line, uint32_t size, uint32_t kind,
                                 const char* tag, void** address);
SUP_STATUS Dbg_SvcResizeMemory(const char* file, uint32_t line, uint32_t size, uint32_t kind,
                               const char* tag, void** address);
SUP_STATUS Dbg_SvcExpandMemory(const char* file, uint32_t line, uint32_t size, uint32_t kind,
                               const char* tag, void** address);
SUP_STATUS Dbg_SvcReleaseMemory(void* address);

SUP_STATUS SvcDuplicateMemory(const void* address, void** copy);
SUP_STATUS SvcGetMemorySize(const void* address, uint32_t* size);
SUP_STATUS SvcGetMemoryDescription(const void* address, uint32_t textSize, char* text,
                                   uint32_t* size);
SUP_STATUS SvcCheckHeap(void);

// The source file's name without its folders where the compiler supplies it, so that the
// allocator's cut after the last separator finds nothing to skip.
#if defined(__FILE_NAME__)
#define SUP_SOURCE_FILE __FILE_NAME__
#else
#define SUP_SOURCE_FILE __FILE__
#endif

// Internal entry of the allocation macro: the file name comes already cut after its last
// separator and both texts with their lengths, measured when the caller was compiled.
// SUP_TEXT_UNMEASURED asks the allocator to measure the tag itself.
enum : uint32_t { SUP_TEXT_UNMEASURED = 0xFFFFFFFF };
SUP_STATUS PrvAllocateMeasuredMemory(const char* file, uint32_t fileLength, uint32_t line,
                                     uint32_t size, uint32_t kind, const char* tag,
                                     uint32_t tagLength, void** address);

// Where a path's name begins: one past its last "/" or "\\", worked out by the compiler.
consteval uint32_t SupNameStart(const char* path) {
  uint32_t start = 0;
  for (uint32_t i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '/' || path[i] == '\\') start = i + 1;
  }
  return start;
}

consteval uint32_t SupTextLength(const char* text) {
  uint32_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

// The tag's length where the compiler knows it (a literal or a constant), else
// SUP_TEXT_UNMEASURED; a null tag is measured by the allocator, which takes the default.
[[gnu::always_inline]] inline uint32_t SupKnownLength(const char* text) {
  if (text != nullptr && __builtin_constant_p(__builtin_strlen(text))) {
    return static_cast<uint32_t>(__builtin_strlen(text));
  }
  return SUP_TEXT_UNMEASURED;
}

// What the allocation macro calls: each argument evaluated once, the tag measured here,
// where the compiler still sees it.
[[nodiscard, gnu::always_inline]] inline uint32_t SupAllocateMemoryAt(
    const char* file, uint32_t fileLength, uint32_t line, uint32_t size, uint32_t kind,
    const char* tag, void** address) {
  return PrvAllocateMeasuredMemory(file, fileLength, line, size, kind, tag, SupKnownLength(tag),
                                   address);
}

// Callers use these names; the debug family records where a block came from.
#define SvcAllocateMemory(size, kind, tag, address)                                             \
  SupAllocateMemoryAt(&SUP_SOURCE_FILE[SupNameStart(SUP_SOURCE_FILE)],                          \
                      SupTextLength(SUP_SOURCE_FILE) - SupNameStart(SUP_SOURCE_FILE), __LINE__, \
                      (size), (kind), (tag), (address))
#define SvcResizeMemory(size, kind, tag, address) \
  Dbg_SvcResizeMemory(SUP_SOURCE_FILE, __LINE__, (size), (kind), (tag), (address))
#define SvcExpandMemory(size, kind, tag, address) \
  Dbg_SvcExpandMemory(SUP_SOURCE_FILE, __LINE__, (size), (kind), (tag), (address))
#define SvcReleaseMemory(address) Dbg_SvcReleaseMemory(address)
