// Macro expansion: placeholders "$name$" in texts expand in place from custom keys of macro
// contexts, the built-in list (product identity, versions, paths, node, time) and the
// process environment. "$$" stands for one "$"; "$" before a digit opens nothing; a name that
// nothing defines stays as it is. Names compare without regard to ASCII letter case (the
// environment's excepted) and are shorter than 63 bytes.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  MACRO_KEY_COUNT = 256,     // custom keys per context
  MACRO_NAME_LIMIT = 63,     // a name of this many bytes or more never matches
  MACRO_VALUE_BYTES = 1024,  // a replacement is cut to this, terminator included
};

// Owner value that SvcRemoveAllCustomKeysEx takes for every key (low half -1, high half 0).
constexpr SVC_HANDLE MACRO_OWNER_ALL = 0xFFFFFFFFu;

// A new context with no keys, tagged with `tag`.
SUP_STATUS SvcAllocateMacroContext(const char* tag, SVC_HANDLE* handle);
// Frees the context's keys and releases it; *handle becomes 0. A zero handle gives 0.
SUP_STATUS SvcReleaseMacroContext(SVC_HANDLE* handle);

// Defines or replaces a key, or removes it when value is null: 64 for removing a key that
// does not exist, 30 when all entries are in use, the allocation status when a copy cannot
// be made (a replaced key is then removed), 36 for a null or empty name.
SUP_STATUS SvcSetCustomKeyEx(SVC_HANDLE context, SVC_HANDLE owner, const char* name,
                             const char* value);
// The same on the global context; 3 while the macro manager is not running.
SUP_STATUS SvcSetCustomKey(SVC_HANDLE owner, const char* name, const char* value);
// Removes the keys of the owner, or every key for MACRO_OWNER_ALL.
SUP_STATUS SvcRemoveAllCustomKeysEx(SVC_HANDLE context, SVC_HANDLE owner);
SUP_STATUS SvcRemoveAllCustomKeys(SVC_HANDLE owner);

// Full expansion, for the product's own texts (profiles, message catalogs, templates): the
// context's keys (context 0 for none), the global keys, the built-in list, the environment.
// The text must end within `size` bytes, which bound the result; a placeholder whose
// replacement would not fit stays. 36 for a null text or one not terminated within size.
// Placeholders of the global record take the global-data lock: not for callers that hold it.
SUP_STATUS SvcExpandStringEx(SVC_HANDLE context, uint32_t size, char* text);
SUP_STATUS SvcExpandString(uint32_t size, char* text);
// Restricted expansion, for placeholders in text from outside (requests, client-set
// properties, file and device names): the built-in list only, never custom keys or the
// environment. Callers still check the result as outside text.
SUP_STATUS SvcExpandBuiltInString(uint32_t size, char* text);

// Generic mode: every placeholder naming the maker or the product gives "...". 0.
SUP_STATUS SvcSetOemGeneric(uint32_t flag);
