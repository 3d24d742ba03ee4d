// The record pages' shared pieces: a text field over a text of a property record, shown from a
// copy of its own so the record keeps its bytes as read until the user changes the text; the
// menus of fixed options and the prompts that follow a field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chint.h"
#include "cui/form.h"
#include "cui/menu.h"
#include "sup/message.h"
#include "sup/status.h"

inline constexpr uint32_t CAD_STYLE_PAGE = 0x450;

// A field's prompt once the steps before it succeeded; their status otherwise.
inline uint32_t PrvFieldPrompt(SVC_HANDLE form, uint32_t field, int32_t row, int32_t column,
                               uint32_t message, uint32_t status) {
  if (status != SVC_OK) return status;
  return WinSetFieldPrompt(form, field, row, column, SvcGetMessagePtr(message));
}

struct CadMenuOption {
  uint32_t text;
  uint32_t value;
};
// A menu of the options in their order, with its title and help.
template <size_t N>
uint32_t PrvAllocateOptionMenu(uint32_t title, uint32_t help, const CadMenuOption (&options)[N],
                               SVC_HANDLE* menu) {
  uint32_t status = WinAllocateMenu(SvcGetMessagePtr(title), CAD_STYLE_PAGE, menu);
  if (status == SVC_OK) status = WinSetMenuHelp(*menu, help);
  for (const CadMenuOption& option : options) {
    if (status == SVC_OK)
      status = WinAddMenuOption(*menu, SvcGetMessagePtr(option.text), "", option.value);
  }
  return status;
}

// A text of `Size` bytes at an offset of a record. The field edits `text`; `read` keeps what was
// shown first, so an untouched text goes back as it came, terminated or not.
template <uint32_t Size>
struct CadRecordText {
  char text[Size];
  char read[Size];

  // The record's text, used within its field and cut at the field's end when unterminated.
  void Load(const uint8_t* record, uint32_t at) {
    PrvCopyText(text, reinterpret_cast<const char*>(record + at), Size);
    std::memcpy(read, text, Size);
  }
  bool Changed() const { return std::strcmp(text, read) != 0; }
  // A changed text fills its field, zeros after it; an unchanged one leaves the field as read.
  void Store(uint8_t* record, uint32_t at) const {
    if (!Changed()) return;
    std::memset(record + at, 0, Size);
    std::memcpy(record + at, text, strnlen(text, Size - 1));
  }
};
