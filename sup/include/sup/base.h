// Basic types and the export conventions of the support library's procedural ABI.
#pragma once

#include <cstddef>
#include <cstdint>

// Exported functions keep C names: every module and program links against them.
#define SUP_EXPORT extern "C" __attribute__((visibility("default")))

// Status-returning exports: 0 is success, every other value is an error number.
#define SUP_STATUS extern "C" [[nodiscard]] __attribute__((visibility("default"))) uint32_t

// Explicit, greppable discard of a status that really does not matter here.
#define SUP_IGNORE_STATUS(expr) static_cast<void>(expr)

// A typed 64-bit handle: type in the high word, bucket/slot/sequence in the low word.
typedef uint64_t SVC_HANDLE;

// GUID: four 32-bit words; text form "{%8.8lX-%8.8lX-%8.8lX-%8.8lX}".
struct SVC_GUID {
  uint32_t data[4];
};
static_assert(sizeof(SVC_GUID) == 16);

// Class-layer types exported from the library.
#define KB_EXPORT __attribute__((visibility("default")))
