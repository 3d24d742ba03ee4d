// Sparse bit arrays. Pages come and go with their first and last set bit but are never
// freed before the array itself: emptied pages wait on the free list for reuse.
#include "sup/bitarray.h"

#include <cstring>

#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr const char* kControlTag = "Sup: Bit Control";
constexpr const char* kPageTableTag = "Sup: Bit Page Control";
constexpr const char* kPageTag = "Sup: Bit Bucket";
constexpr uint32_t kByteMask = BIT_PAGE_BYTES - 1;
constexpr uint32_t kStopWithSuccess = 2;

uint32_t PageOf(uint32_t bit) {
  return bit >> BIT_PAGE_SHIFT;
}
uint32_t ByteOf(uint32_t bit) {
  return (bit >> 3) & kByteMask;
}
uint8_t MaskOf(uint32_t bit) {
  return static_cast<uint8_t>(1u << (bit & 7));
}

uint32_t GrowPageTable(SVC_BIT_ARRAY* array, uint32_t pageCount) {
  void* table = array->pageTable;
  uint32_t status = SvcResizeMemory(pageCount * static_cast<uint32_t>(sizeof(SVC_BIT_PAGE*)), 0,
                                    kPageTableTag, &table);
  if (status != SVC_OK) return status;
  array->pageTable = static_cast<SVC_BIT_PAGE**>(table);
  array->pageCount = pageCount;
  return SVC_OK;
}

// A page with no bit set: a reused one from the free list or a fresh zero-filled one.
uint32_t TakeEmptyPage(SVC_BIT_ARRAY* array, SVC_BIT_PAGE** page) {
  void* item = nullptr;
  if (SvcGetItemFromLockedList(&array->freePages, &item) != SVC_OK) {
    uint32_t status = SvcAllocateMemory(sizeof(SVC_BIT_PAGE), 0, kPageTag, &item);
    if (status != SVC_OK) return status;
  }
  *page = static_cast<SVC_BIT_PAGE*>(item);
  return SVC_OK;
}

void RetirePage(SVC_BIT_ARRAY* array, uint32_t index) {
  SUP_IGNORE_STATUS(SvcAddItemToEndOfLockedList(&array->freePages, array->pageTable[index]));
  array->pageTable[index] = nullptr;
}

uint32_t EnumPage(const SVC_BIT_PAGE* page, uint32_t firstBit, SVC_BIT_CALLBACK callback,
                  void* userData) {
  for (uint32_t byte = 0; byte < BIT_PAGE_BYTES; ++byte) {
    uint8_t bits = page->bits[byte];
    for (uint32_t bit = 0; bits != 0; ++bit, bits >>= 1) {
      if ((bits & 1) == 0) continue;
      uint32_t result = callback(firstBit + byte * 8 + bit, userData);
      if (result != SVC_OK) return result;
    }
  }
  return SVC_OK;
}

}  // namespace

uint32_t SvcAllocateBitArray(SVC_BIT_ARRAY** array) {
  void* control = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(SVC_BIT_ARRAY), 0, kControlTag, &control);
  *array = static_cast<SVC_BIT_ARRAY*>(control);
  if (status != SVC_OK) return status;
  return SvcInitializeList(LIST_KIND_PLAIN, &(*array)->freePages);
}

uint32_t SvcSetBit(SVC_BIT_ARRAY* array, uint32_t bit) {
  uint32_t index = PageOf(bit);
  if (array->pageTable == nullptr || index >= array->pageCount) {
    uint32_t status = GrowPageTable(array, index + 1);
    if (status != SVC_OK) return status;
  }
  SVC_BIT_PAGE*& page = array->pageTable[index];
  if (page == nullptr) {
    uint32_t status = TakeEmptyPage(array, &page);
    if (status != SVC_OK) return status;
  }
  uint8_t& byte = page->bits[ByteOf(bit)];
  if ((byte & MaskOf(bit)) == 0) {
    byte |= MaskOf(bit);
    ++page->count;
  }
  return SVC_OK;
}

uint32_t SvcResetBit(SVC_BIT_ARRAY* array, uint32_t bit) {
  uint32_t index = PageOf(bit);
  if (index >= array->pageCount || array->pageTable[index] == nullptr) return SVC_OK;
  SVC_BIT_PAGE* page = array->pageTable[index];
  uint8_t& byte = page->bits[ByteOf(bit)];
  if ((byte & MaskOf(bit)) == 0) return SVC_OK;
  byte &= static_cast<uint8_t>(~MaskOf(bit));
  if (--page->count == 0) RetirePage(array, index);
  return SVC_OK;
}

uint32_t SvcResetAllBits(SVC_BIT_ARRAY* array) {
  for (uint32_t index = 0; index < array->pageCount; ++index) {
    SVC_BIT_PAGE* page = array->pageTable[index];
    if (page == nullptr) continue;
    page->count = 0;
    std::memset(page->bits, 0, sizeof page->bits);
    RetirePage(array, index);
  }
  return SVC_OK;
}

uint32_t SvcEnumSetBits(SVC_BIT_ARRAY* array, SVC_BIT_CALLBACK callback, void* userData) {
  for (uint32_t index = 0; index < array->pageCount; ++index) {
    const SVC_BIT_PAGE* page = array->pageTable[index];
    if (page == nullptr) continue;
    uint32_t result = EnumPage(page, index * BIT_PAGE_BITS, callback, userData);
    if (result == kStopWithSuccess) return SVC_OK;
    if (result != SVC_OK) return result;
  }
  return SVC_OK;
}

uint32_t SvcReleaseBitArray(SVC_BIT_ARRAY* array) {
  if (array == nullptr) return SVC_OK;
  for (uint32_t index = 0; index < array->pageCount; ++index) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(array->pageTable[index]));
  }
  SUP_IGNORE_STATUS(SvcReleaseLockedList(&array->freePages));
  SUP_IGNORE_STATUS(SvcReleaseMemory(array->pageTable));
  SUP_IGNORE_STATUS(SvcReleaseMemory(array));
  return SVC_OK;
}
