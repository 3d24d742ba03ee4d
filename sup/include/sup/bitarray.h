// Sparse bit arrays: sets of 32-bit numbers (record numbers and the like), stored in pages
// of 131,072 bits that exist only while one of their bits is set.
#pragma once

#include "sup/base.h"
#include "sup/list.h"

enum : uint32_t {
  BIT_PAGE_SHIFT = 17,  // bit n lies in page n >> 17
  BIT_PAGE_BYTES = 16384,
  BIT_PAGE_BITS = BIT_PAGE_BYTES * 8,
};

// A page ("Sup: Bit Bucket"); byte (n >> 3) & 0x3FFF, bit n & 7 (least significant first).
struct SVC_BIT_PAGE {
  SVC_LIST_ITEM link;
  uint32_t count;  // set bits in this page
  uint8_t bits[BIT_PAGE_BYTES];
};

// The control record ("Sup: Bit Control").
struct SVC_BIT_ARRAY {
  uint32_t pageCount;
  SVC_LIST freePages;        // pages without a set bit, kept for reuse; no lock
  SVC_BIT_PAGE** pageTable;  // pageCount entries ("Sup: Bit Page Control"); null: no bit set
};

// Returns 0 to go on, 2 to stop with result 0, anything else to stop with that result.
typedef uint32_t (*SVC_BIT_CALLBACK)(uint32_t bit, void* userData);

SUP_STATUS SvcAllocateBitArray(SVC_BIT_ARRAY** array);
SUP_STATUS SvcSetBit(SVC_BIT_ARRAY* array, uint32_t bit);
SUP_STATUS SvcResetBit(SVC_BIT_ARRAY* array, uint32_t bit);
SUP_STATUS SvcResetAllBits(SVC_BIT_ARRAY* array);
SUP_STATUS SvcEnumSetBits(SVC_BIT_ARRAY* array, SVC_BIT_CALLBACK callback, void* userData);
SUP_STATUS SvcReleaseBitArray(SVC_BIT_ARRAY* array);
