// Colour themes: the ten built-in themes, their names from the support catalog, and the
// themes and resource-name prefixes of product editions.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  THEME_COUNT = 10,
  THEME_COLOURS = 10,  // 1-8 the palette; 9 and 10 the text on colours 7 and 8
};

// Colours are 0x00RRGGBB.
struct SVC_THEME {
  uint32_t resourceNameId;
  uint32_t fullNameId;
  char editionPrefix[32];  // empty in the built-in themes
  uint32_t colours[THEME_COLOURS];
};

// Theme indexes are 0 to 9 (0 the default); any other index gives 36 and no theme or an
// empty text. Texts are cut to whole characters within `size` bytes and terminated.

// Index 0 gives the edition's own theme when it has one, else built-in theme 0.
SUP_STATUS SvcGetTheme(uint32_t editionKey, uint32_t index, const SVC_THEME** theme);
SUP_STATUS SvcGetNumberOfThemes(uint32_t* count);
SUP_STATUS SvcGetThemeFullName(uint32_t index, uint32_t size, char* text);
SUP_STATUS SvcGetThemeResourceName(uint32_t editionKey, uint32_t index, uint32_t size, char* text);
SUP_STATUS SvcGetEditionResourceName(uint32_t editionKey, uint32_t size, char* text);
// The edition's prefix followed by the theme's resource name.
SUP_STATUS SvcGetEditionThemeResourceName(uint32_t editionKey, uint32_t index, uint32_t size,
                                          char* text);
