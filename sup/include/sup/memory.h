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

// Callers use these names; the debug family records where a block came from.
#define SvcAllocateMemory(size, kind, tag, address) \
  Dbg_SvcAllocateMemory(SUP_SOURCE_FILE, __LINE__, (size), (kind), (tag), (address))
#define SvcResizeMemory(size, kind, tag, address) \
  Dbg_SvcResizeMemory(SUP_SOURCE_FILE, __LINE__, (size), (kind), (tag), (address))
#define SvcExpandMemory(size, kind, tag, address) \
  Dbg_SvcExpandMemory(SUP_SOURCE_FILE, __LINE__, (size), (kind), (tag), (address))
#define SvcReleaseMemory(address) Dbg_SvcReleaseMemory(address)
