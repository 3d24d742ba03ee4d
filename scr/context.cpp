// Script contexts: allocation as an empty record, release of everything they own, and the
// names of the sources a compiled image came from.
#include <cstring>

#include "scrcontext_int.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr const char* kContextTag = "Sup: Script Context";
constexpr uint32_t kLineWordSourceShift = 24;

void ReleaseIfPresent(void* block) {
  if (block != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(block));
}

// Symbols left by a lookup outside a compilation belong to the context too.
void ReleaseSymbols(SVC_LIST* symbols) {
  SUP_IGNORE_STATUS(SvcReleaseList(symbols));
  SUP_IGNORE_STATUS(SvcDeinitializeList(symbols));
}

}  // namespace

uint32_t SeAllocateContext(_tagSCR_CONTEXT** context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(_tagSCR_CONTEXT), 0, kContextTag, &block);
  if (status != SVC_OK) return status;
  auto* allocated = static_cast<_tagSCR_CONTEXT*>(block);
  status = SvcInitializeList(LIST_KIND_LOCKED, &allocated->symbols);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(allocated));
    return status;
  }
  *context = allocated;
  return SVC_OK;
}

uint32_t SeReleaseContext(_tagSCR_CONTEXT* context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  ReleaseIfPresent(context->data);
  ReleaseIfPresent(context->code);
  ReleaseIfPresent(context->stack);
  ReleaseIfPresent(context->dataSegment);
  ReleaseIfPresent(context->tokenStrings);
  ReleaseIfPresent(context->textIndex);
  ReleaseIfPresent(context->spareText);
  for (uint32_t level = 0; level < context->sourceDepth && level < SCR_SOURCE_LEVELS; ++level) {
    if (context->sources[level].file != nullptr) std::fclose(context->sources[level].file);
  }
  ReleaseSymbols(&context->symbols);
  return SvcReleaseMemory(context);
}

// The name table's offsets come from a compile or from a loaded file: a name is taken only when
// it starts and ends inside the data segment.
uint32_t PrvGetScriptName(const _tagSCR_CONTEXT* context, uint32_t lineWord, const char** name) {
  *name = "";
  if (context->dataSegment == nullptr) return SVC_OK;
  uint32_t entry = lineWord == 0 ? 1 : lineWord >> kLineWordSourceShift;
  uint32_t offset = context->scriptNames[entry];
  if (offset >= context->dataSegmentSize) return SVC_OK;
  const char* text = context->dataSegment + offset;
  if (std::memchr(text, '\0', context->dataSegmentSize - offset) == nullptr) return SVC_OK;
  *name = text;
  return SVC_OK;
}
