// Lookups in the process-wide registries of host modules and classes, and the calls into
// their handlers. Names compare byte for byte (case counts); the earliest registered wins.
#pragma once

#include "scr/script.h"
#include "scrcontext_int.h"
#include "sup/list.h"

// The module in the lowest slot with that name; 2528 when none (the module is set to null).
[[nodiscard]] uint32_t PrvFindModule(const char* name, _tagSCR_MODULE** module);
// 2532 when no class of that name is registered (the class is set to null).
[[nodiscard]] uint32_t PrvFindClass(const char* name, _tagSCR_CLASS** scriptClass);
// Copies the class's member into the end of the context's symbol list and hands out the copy:
// 2532 without the class, 2533 without the member (the symbol is set to null).
[[nodiscard]] uint32_t PrvFindMember(_tagSCR_CONTEXT* context, const char* className,
                                     const char* memberName, _tagSCR_SYMBOL** symbol);
// The session handler of the module in the slot, with the context's data area of that slot.
[[nodiscard]] uint32_t PrvCallModule(_tagSCR_CONTEXT* context, uint32_t slot, uint32_t command);
// Writes {107, object} into element 0 and calls the handler of the object's class.
[[nodiscard]] uint32_t PrvCallClass(_tagSCR_CONTEXT* context, _tagSCR_OBJECT* object,
                                    uint32_t command, _tagVariant* variants);

// All members of all registered modules, in registration order; the symbol lookup walks it.
SVC_LIST* PrvGetModuleMemberList(void);
