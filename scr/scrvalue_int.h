// Values of the script machine: resolving variable addresses to descriptors, typed reads and
// writes, own string buffers, copies and releases, and reference-counted objects. The machine
// and the host call interface share them.
#pragma once

#include "scrcontext_int.h"
#include "scrimage_int.h"

// Resolves an operand address to an absolute one (a data index or SCR_STACK_BASE + slot).
[[nodiscard]] uint32_t PrvResolveAddress(_tagSCR_CONTEXT* context, uint32_t address,
                                         uint32_t* absolute);
// The descriptor an operand names, as found.
[[nodiscard]] uint32_t PrvFindData(_tagSCR_CONTEXT* context, uint32_t address,
                                   _tagSCR_DATA** data);
// The descriptor an operand names with one reference followed; 2529 for a second one.
[[nodiscard]] uint32_t PrvFindValue(_tagSCR_CONTEXT* context, uint32_t address,
                                    _tagSCR_DATA** data);

// Typed access to a descriptor: empty reads as 0 or the empty text and takes the written kind.
[[nodiscard]] uint32_t PrvGetNumber(const _tagSCR_DATA* data, int32_t* value);
[[nodiscard]] uint32_t PrvSetNumber(_tagSCR_DATA* data, uint32_t type, int32_t value);
[[nodiscard]] uint32_t PrvGetText(const _tagSCR_CONTEXT* context, const _tagSCR_DATA* data,
                                  const char** text);
[[nodiscard]] uint32_t PrvSetText(_tagSCR_CONTEXT* context, _tagSCR_DATA* data, const char* text);
// Makes a string descriptor's own buffer hold at least `size` bytes; a buffer that grows is
// new and empty, one large enough keeps its text.
[[nodiscard]] uint32_t PrvSizeTextBuffer(_tagSCR_CONTEXT* context, _tagSCR_DATA* data,
                                         uint64_t size);
[[nodiscard]] uint32_t PrvGetObject(const _tagSCR_DATA* data, _tagSCR_OBJECT** object);
[[nodiscard]] uint32_t PrvSetObject(_tagSCR_CONTEXT* context, _tagSCR_DATA* data,
                                    _tagSCR_OBJECT* object);
// A constant text of the data segment; 2514 when the offset or its end lies outside.
[[nodiscard]] uint32_t PrvGetConstant(const _tagSCR_CONTEXT* context, uint32_t offset,
                                      const char** text);

// A copy that owns its own buffer and its own object reference.
[[nodiscard]] uint32_t PrvCopyData(_tagSCR_CONTEXT* context, _tagSCR_DATA* target,
                                   const _tagSCR_DATA* source);
// Frees a string's own buffer and drops an object's reference; the rest stays.
void PrvReleaseData(_tagSCR_CONTEXT* context, _tagSCR_DATA* data);
// Frees the spare text buffer a context keeps between the releases and the sizings of texts.
void PrvDropSpareText(_tagSCR_CONTEXT* context);

void PrvAddReference(_tagSCR_OBJECT* object);
// At no reference left the class destructs the object and it is freed.
void PrvRemoveReference(_tagSCR_CONTEXT* context, _tagSCR_OBJECT* object);
[[nodiscard]] uint32_t PrvNewObject(_tagSCR_CONTEXT* context, const char* className,
                                    _tagSCR_OBJECT** object);
