// Colour themes: the built-in theme table, and the lookup of an edition's theme and its
// resource names, whose texts come from the support catalog.
#include "sup/theme.h"

#include <span>

#include "sup/message.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kDefaultEditionName = 0x280187;
constexpr uint32_t kResourceNameBase = 0x280188;
constexpr uint32_t kFullNameBase = 0x280192;
constexpr uint32_t kAssembleSize = 64;

constexpr SVC_THEME SystemTheme(uint32_t index, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                                uint32_t c5, uint32_t c6, uint32_t c7, uint32_t c8) {
  return SVC_THEME{
      kResourceNameBase + index, kFullNameBase + index, {}, {c1, c2, c3, c4, c5, c6, c7, c8, 0, 0}};
}

constexpr SVC_THEME kSystemThemes[THEME_COUNT] = {
    SystemTheme(0, 0xA7A7A7, 0xFFFFFF, 0xE7E7E7, 0xDDDEE1, 0x646464, 0x8D8D8D, 0xA7A7A7, 0xE7E7E7),
    SystemTheme(1, 0x9CA9C5, 0xE7EAF3, 0xE7EAF3, 0xC7CEE5, 0x4D5E81, 0x78859E, 0x9CA9C5, 0xE7EAF3),
    SystemTheme(2, 0xAEBC87, 0xF6F6EC, 0xF6F6EC, 0xE2EAC6, 0x4A5823, 0x7C8A55, 0xAEBC87, 0xF6F6EC),
    SystemTheme(3, 0xA39AB8, 0xE2DFEB, 0xE2DFEB, 0xCEC7DC, 0x716886, 0x9990AE, 0xA39AB8, 0xE2DFEB),
    SystemTheme(4, 0xC58989, 0xF8E7E6, 0xF8E7E6, 0xDEC6C6, 0x5F3332, 0xA45D5C, 0xC58989, 0xF8E7E6),
    SystemTheme(5, 0xAA9A6E, 0xF6F4D9, 0xF6F4D9, 0xEBE8BA, 0x79690D, 0xAA9B3E, 0xDAD179, 0xF6F4D9),
    SystemTheme(6, 0xD2D2D2, 0xFFFFFF, 0xFFFFFF, 0xEBEBEB, 0x646464, 0x909090, 0xD2D2D2, 0xFFFFFF),
    SystemTheme(7, 0xA7A7A7, 0xE7E7E7, 0xE7E7E7, 0xDDDEE1, 0x646464, 0x8D8D8D, 0xA7A7A7, 0xE7E7E7),
    SystemTheme(8, 0x8CBCC6, 0xEEFAFB, 0xEEFAFB, 0xD8E7EA, 0x17598E, 0x2485D5, 0x8CBCC6, 0xEEFAFB),
    SystemTheme(9, 0x808080, 0xC0C0C0, 0xC0C0C0, 0xC0C0C0, 0x000000, 0x000000, 0xC0C0C0, 0xC0C0C0),
};

struct EditionTheme {
  uint32_t key;
  SVC_THEME theme;
};

// The edition rows of the product identity, until the identity record holds them; this
// product's identity has none, so every edition falls back to the built-in themes.
constexpr std::span<const EditionTheme> kEditionThemes{};

const SVC_THEME* FindEditionTheme(uint32_t editionKey) {
  for (const EditionTheme& row : kEditionThemes) {
    if (row.key == editionKey) return &row.theme;
  }
  return nullptr;
}

bool IsTheme(uint32_t index) {
  return index < THEME_COUNT;
}

// The theme that names index t for an edition: its own theme stands for index 0.
const SVC_THEME* ChosenTheme(uint32_t editionKey, uint32_t index) {
  const SVC_THEME* edition = index == 0 ? FindEditionTheme(editionKey) : nullptr;
  return edition != nullptr ? edition : &kSystemThemes[index];
}

const char* EditionPrefix(uint32_t editionKey) {
  const SVC_THEME* edition = FindEditionTheme(editionKey);
  return edition != nullptr ? edition->editionPrefix : SvcGetMessagePtr(kDefaultEditionName);
}

uint32_t CopyOut(const char* source, uint32_t size, char* text) {
  if (size != 0) Utf8ncpy(text, source, size);
  return SVC_OK;
}

uint32_t Refuse(uint32_t size, char* text) {
  if (size != 0) text[0] = '\0';
  return SVC_BAD_ARGUMENT;
}

}  // namespace

uint32_t SvcGetTheme(uint32_t editionKey, uint32_t index, const SVC_THEME** theme) {
  *theme = nullptr;
  if (!IsTheme(index)) return SVC_BAD_ARGUMENT;
  *theme = ChosenTheme(editionKey, index);
  return SVC_OK;
}

uint32_t SvcGetNumberOfThemes(uint32_t* count) {
  *count = THEME_COUNT;
  return SVC_OK;
}

uint32_t SvcGetThemeFullName(uint32_t index, uint32_t size, char* text) {
  if (!IsTheme(index)) return Refuse(size, text);
  return CopyOut(SvcGetMessagePtr(kSystemThemes[index].fullNameId), size, text);
}

uint32_t SvcGetThemeResourceName(uint32_t editionKey, uint32_t index, uint32_t size, char* text) {
  if (!IsTheme(index)) return Refuse(size, text);
  const SVC_THEME* edition = index == 0 ? FindEditionTheme(editionKey) : nullptr;
  if (edition != nullptr) return CopyOut(edition->editionPrefix, size, text);
  return CopyOut(SvcGetMessagePtr(kSystemThemes[index].resourceNameId), size, text);
}

uint32_t SvcGetEditionResourceName(uint32_t editionKey, uint32_t size, char* text) {
  return CopyOut(EditionPrefix(editionKey), size, text);
}

uint32_t SvcGetEditionThemeResourceName(uint32_t editionKey, uint32_t index, uint32_t size,
                                        char* text) {
  if (!IsTheme(index)) return Refuse(size, text);
  char assembled[kAssembleSize];
  Utf8ncpy(assembled, EditionPrefix(editionKey), sizeof assembled);
  uint32_t used = Utf8size(assembled);
  Utf8ncat(assembled, SvcGetMessagePtr(ChosenTheme(editionKey, index)->resourceNameId),
           sizeof assembled - used);
  return CopyOut(assembled, size, text);
}
