// Internals of the free-space query: the operating-system call, which both OS layers define, and
// the Linux layer's arithmetic.
#pragma once

#include <cstdint>

// Free space of the file system holding `path` in whole MiB (0 first, and on failure).
[[nodiscard]] uint32_t OsdGetDiskFreeSpace(const char* path, uint32_t* megabytes);

// Whole MiB of `blocks` blocks of `blockSize` bytes; 0xFFFFFFFF when the result needs more than
// 32 bits.
uint32_t PrvFreeMegabytes(uint64_t blocks, uint64_t blockSize);
