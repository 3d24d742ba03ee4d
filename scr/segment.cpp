// The data segment of a compiled image: its texts stored once each, found by hash.
#include <cstring>

#include "scrimage_int.h"
#include "scrlex_int.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr const char* kStringTag = "Sup: Script String";
constexpr const char* kIndexTag = "Sup: Script Symbol";
constexpr uint32_t kSegmentStep = 0x10000;
constexpr uint32_t kFirstIndexCapacity = 256;

uint32_t Hash(const char* text) {
  uint32_t hash = 2166136261u;
  for (const char* p = text; *p != '\0'; ++p) {
    hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  }
  return hash;
}

void Insert(uint32_t* index, uint32_t capacity, const char* segment, uint32_t offset) {
  uint32_t mask = capacity - 1;
  uint32_t slot = Hash(segment + offset) & mask;
  while (index[slot] != 0) slot = (slot + 1) & mask;
  index[slot] = offset;
}

// Kept at most half full, so that every probe ends on a free entry.
uint32_t GrowIndex(_tagSCR_CONTEXT* context) {
  if (context->textIndex != nullptr && context->textIndexUsed * 2 < context->textIndexCapacity) {
    return SVC_OK;
  }
  uint32_t capacity =
      context->textIndexCapacity == 0 ? kFirstIndexCapacity : context->textIndexCapacity * 2;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(capacity * sizeof(uint32_t), 0, kIndexTag, &block);
  if (status != SVC_OK) return status;
  auto* index = static_cast<uint32_t*>(block);
  std::memset(index, 0, capacity * sizeof(uint32_t));
  for (uint32_t i = 0; i < context->textIndexCapacity; ++i) {
    if (context->textIndex[i] != 0) {
      Insert(index, capacity, context->dataSegment, context->textIndex[i]);
    }
  }
  if (context->textIndex != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(context->textIndex));
  context->textIndex = index;
  context->textIndexCapacity = capacity;
  return SVC_OK;
}

uint32_t GrowSegment(_tagSCR_CONTEXT* context, uint64_t needed) {
  if (needed <= context->dataSegmentCapacity) return SVC_OK;
  uint64_t capacity = (needed + kSegmentStep - 1) / kSegmentStep * kSegmentStep;
  if (capacity > SCR_MAX_TEXT_BYTES) return SVC_NO_MEMORY;
  void* block = context->dataSegment;
  uint32_t status = SvcResizeMemory(static_cast<uint32_t>(capacity), 0, kStringTag, &block);
  if (status != SVC_OK) return status;
  context->dataSegment = static_cast<char*>(block);
  context->dataSegmentCapacity = static_cast<uint32_t>(capacity);
  return SVC_OK;
}

}  // namespace

uint32_t PrvPutStringConstant(_tagSCR_CONTEXT* context, const char* text, uint32_t* offset) {
  if (context->dataSegment != nullptr && context->textIndex != nullptr) {
    uint32_t mask = context->textIndexCapacity - 1;
    for (uint32_t slot = Hash(text) & mask; context->textIndex[slot] != 0;
         slot = (slot + 1) & mask) {
      if (std::strcmp(context->dataSegment + context->textIndex[slot], text) == 0) {
        if (offset != nullptr) *offset = context->textIndex[slot];
        return SVC_OK;
      }
    }
  }
  uint32_t used = context->dataSegmentSize == 0 ? 1 : context->dataSegmentSize;
  uint64_t size = std::strlen(text) + 1;
  uint32_t status = GrowSegment(context, used + size);
  if (status == SVC_OK) status = GrowIndex(context);
  if (status != SVC_OK) return status;
  context->dataSegment[0] = '\0';
  std::memcpy(context->dataSegment + used, text, size);
  context->dataSegmentSize = static_cast<uint32_t>(used + size);
  Insert(context->textIndex, context->textIndexCapacity, context->dataSegment, used);
  ++context->textIndexUsed;
  if (offset != nullptr) *offset = used;
  return SVC_OK;
}
