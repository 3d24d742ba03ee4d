// String fields of the console window library: a one-line text in the caller's UTF-8 buffer,
// edited through a UTF-32 working copy, scrolled within its display width, aligned, masked and
// filtered; and the one-line input box built on the same editor.
#pragma once

#include <cstdint>

#include "cui/form.h"

// String flags besides the common ones.
enum : uint32_t {
  WIN_STRING_EMPTY_AT_START = 0x00000100,
  WIN_STRING_RIGHT = 0x00020000,
  WIN_STRING_CENTRE = 0x00040000,
  WIN_STRING_UPPER = 0x00100000,
  WIN_STRING_LOWER = 0x00200000,
  WIN_STRING_LETTERS = 0x00400000,
  WIN_STRING_DIGITS = 0x00800000,
  WIN_STRING_HEX = 0x01000000,
  WIN_STRING_KEEP_COLOR = 0x02000000,
  WIN_STRING_VERIFY = 0x04000000,
  WIN_STRING_ENCODED_MASKED = 0x08000000,
  WIN_STRING_ENCODED_SHOWN = 0x10000000,
  WIN_STRING_ENCODED_PASSWORD = 0x20000000,
  WIN_STRING_MASKED = 0x40000000,
};

// `capacity` is the size of the caller's buffer in bytes (2 or more) and the characters of the
// working copy with its terminator. The display width is capacity - 1 up to 60.
WIN_STATUS WinAddStringToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                              int32_t column, uint32_t capacity, char* buffer);
WIN_STATUS WinAddStringToFormEx(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                                int32_t column, uint32_t capacity, char* buffer);
// At most capacity - 1; takes effect at the next drawing.
WIN_STATUS WinSetStringDisplayWidth(SVC_HANDLE form, uint32_t id, uint32_t width);
// Fills the working copy of a string field record with capacity - 1 copies of a character.
WIN_STATUS WinSetFieldString(WinFldCtl* field, uint32_t character);
// Edits the buffer in a one-row window with the prompt before it: F10 or Enter keep the text
// (0), Escape gives 66 and leaves the buffer as it was.
WIN_STATUS WinInputString(int32_t row, int32_t column, uint32_t flags, const char* prompt,
                          uint32_t capacity, uint32_t width, char* buffer);
// As WinInputString; the byte becomes 27 when the box was left with Escape.
WIN_STATUS WinInputStringEx(int32_t row, int32_t column, uint32_t flags, const char* prompt,
                            uint32_t capacity, uint32_t width, char* buffer, uint8_t* key);
// Asks for one text in a one-field form titled by the title; the field's flags choose its kind
// (a protected entry is typed twice). The field's text goes to the buffer whatever the edit's
// result, which is the result: 0 after F10, 66 after Escape.
WIN_STATUS WinMecInputText(const char* title, uint32_t flags, uint32_t capacity, char* buffer);
