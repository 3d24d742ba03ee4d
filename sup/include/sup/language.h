// The language of the process: one of nine fixed three-letter names, read from the system
// profile at start-up and switched at run time, after which the message catalogs are loaded
// again in the new language. Names compare without regard to ASCII letter case; only their
// first four bytes count, so a longer name matches none.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  LANGUAGE_COUNT = 9,
  LANGUAGE_NAME_BYTES = 4,  // three letters and the terminator
};

// Language ids, the table's order.
enum : uint32_t {
  LANGUAGE_ID_ENG = 1,
  LANGUAGE_ID_FRE = 2,
  LANGUAGE_ID_ITA = 3,
  LANGUAGE_ID_GER = 4,
  LANGUAGE_ID_SPA = 5,
  LANGUAGE_ID_JPN = 6,
  LANGUAGE_ID_CHS = 7,
  LANGUAGE_ID_CHT = 8,
  LANGUAGE_ID_KOR = 9,
};

// Copies the current language, whole characters cut to size bytes with the terminator. 36
// for a null buffer with a nonzero size.
SUP_STATUS SvcGetLanguage(uint32_t size, char* buffer);
// Makes the name (lower-cased) the current language; when it differs from the one before,
// every loaded message catalog is loaded again in it. 64, and nothing changes, for a name
// that is not one of the nine.
SUP_STATUS SvcSetLanguage(const char* name);
// The id of the current language; 0 while it is none of the nine (before the start-up).
SUP_EXPORT uint32_t SvcGetLanguageId(void);
// The id of the name, null for the current language; 64 and *id untouched for any other.
SUP_STATUS SvcGetLanguageIdFromName(const char* name, uint32_t* id);
// 1 when the name (null for the current language) is one of the nine, else 0.
SUP_EXPORT uint32_t SvcIsLanguageAvailable(const char* name);
// 1 when the name (null for the current language) is one of the nine and written with
// multi-byte characters, else 0.
SUP_EXPORT uint32_t SvcIsLanguageMultiByte(const char* name);
