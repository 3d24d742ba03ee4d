// Internals of the tagged memory manager: its statistics, the OS layer beneath it and
// the seam through which tests replace the raw allocation.
#pragma once

#include <cstdint>

// Memory statistics of the process; sizes are the rounded sizes of the blocks.
struct PRV_MEMORY_STATISTICS {
  uint32_t blocksInUse;
  uint32_t peakBlocksInUse;
  uint64_t bytesInUse;
  uint64_t peakBytesInUse;
  uint32_t failedAllocations;  // failed allocations and invalid resizes
  uint32_t invalidReleases;
};

void PrvGetMemoryStatistics(PRV_MEMORY_STATISTICS* statistics);

// OS layer: raw, zero-filled memory from the process heap. Addresses are aligned to 16.
[[nodiscard]] uint32_t OsdAllocateMemory(uint64_t size, uint32_t kind, void** pointer);
uint32_t OsdReleaseMemory(uint32_t kind, void* pointer);
[[nodiscard]] uint32_t OsdGetMemoryAlignment(uint32_t size, uint32_t kind, uint32_t* alignment);

// Raw allocation used by the manager; null restores OsdAllocateMemory. Lets tests make
// the heap refuse.
typedef uint32_t (*PRV_OS_ALLOCATE)(uint64_t size, uint32_t kind, void** pointer);
void PrvSetOsAllocate(PRV_OS_ALLOCATE allocate);

// Test point of every block going back, before its memory is released: the probe is given the
// block's address and requested size, and may read the block (what a secret's copies left in
// it) but not keep it.
constexpr char kPrvMemoryReleasePoint[] = "memory release";
