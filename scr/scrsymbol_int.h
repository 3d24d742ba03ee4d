// Symbols of a compilation: script names made at the current scope level, copies of host
// members, the lookup that lets a later name hide an earlier one, and the descriptors named
// constants need.
#pragma once

#include "scrcontext_int.h"

// A script symbol at the front of the list; the name is copied with it.
[[nodiscard]] uint32_t PrvAllocateSymbol(_tagSCR_CONTEXT* context, const char* name, uint32_t kind,
                                         uint32_t address, _tagSCR_SYMBOL** symbol);
// The same with the class name of an object variable, copied with it.
[[nodiscard]] uint32_t PrvAllocateSymbolEx(_tagSCR_CONTEXT* context, const char* name,
                                           const char* className, uint32_t kind,
                                           uint32_t address, _tagSCR_SYMBOL** symbol);
// A copy of a registered member at the end of the list; a named number or string constant
// gets its constant descriptor, whose index is the symbol's address.
[[nodiscard]] uint32_t PrvAddLocalSymbol(_tagSCR_CONTEXT* context, const _tagSCR_MEMBER* member,
                                         _tagSCR_SYMBOL** symbol);
// The first symbol of that name (and module, when one is given), else the first module member
// of it, copied; 2534 when there is neither.
[[nodiscard]] uint32_t PrvFindSymbolEx(_tagSCR_CONTEXT* context, const char* moduleName,
                                       const char* name, _tagSCR_SYMBOL** symbol);
[[nodiscard]] uint32_t PrvFindSymbol(_tagSCR_CONTEXT* context, const char* name,
                                     _tagSCR_SYMBOL** symbol);
void PrvReleaseSymbol(_tagSCR_CONTEXT* context, _tagSCR_SYMBOL* symbol);
void PrvIncScope(_tagSCR_CONTEXT* context);
// Releases the symbols made above the new level.
void PrvDecScope(_tagSCR_CONTEXT* context);

// Appends a descriptor of the type named by the text (stored once); its index.
[[nodiscard]] uint32_t PrvGenData(_tagSCR_CONTEXT* context, const char* name, uint32_t type,
                                  uint32_t* index);
