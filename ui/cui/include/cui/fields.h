// Small field kinds of the console window library: a menu field over a caller's value (or
// one bit of a flags word as yes/no), a number field between bounds, a static area the caller
// draws, a selectable link and a titled box.
#pragma once

#include <cstdint>

#include "cui/form.h"

// Kind bits.
enum : uint32_t {
  WIN_MENU_FIELD_TITLE_PROMPT = 0x10000,
  WIN_MENU_FIELD_BOOLEAN = 0x20000,
  WIN_LINK_BUTTON = 0x10000,
};

// Events of the small kinds.
enum : uint32_t {
  WIN_EVENT_LINK_CHOSEN = 200,
  WIN_EVENT_STATIC_DRAW = 300,
};

inline constexpr uint32_t WIN_LINK_TEXT_BYTES = 512;
inline constexpr uint32_t WIN_BOX_TITLE_BYTES = 64;
inline constexpr uint32_t WIN_NUMBER_TEXT_BYTES = 32;

// The menu stays the caller's; the value is the caller's 32-bit word.
WIN_STATUS WinAddMenuToForm(SVC_HANDLE form, uint32_t id, SVC_HANDLE menu, uint32_t flags,
                            int32_t row, int32_t column, uint32_t* value);
// Builds a yes/no menu for the field, which the caller releases after the form.
WIN_STATUS WinAddYesNoMenuToForm(SVC_HANDLE form, uint32_t id, SVC_HANDLE* menu, uint32_t flags,
                                 int32_t row, int32_t column, uint32_t* value);
WIN_STATUS WinSetMenuBitmask(SVC_HANDLE form, uint32_t id, uint32_t mask);
WIN_STATUS WinGetCurrentMenuOptionValue(SVC_HANDLE form, uint32_t id, uint32_t* value);

// `capacity` is the text's size with its terminator, 2 to 32.
WIN_STATUS WinAddNumberToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                              int32_t column, uint32_t capacity, uint32_t* value);
WIN_STATUS WinSetMinimumValue(SVC_HANDLE form, uint32_t id, uint32_t minimum);
WIN_STATUS WinSetMaximumValue(SVC_HANDLE form, uint32_t id, uint32_t maximum);

WIN_STATUS WinAddStaticToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                              int32_t column, int32_t height, int32_t width);

// Texts longer than 511 bytes are cut on a character boundary.
WIN_STATUS WinAddLinkToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                            int32_t column, const char* text);
WIN_STATUS WinSetLinkText(SVC_HANDLE form, uint32_t id, const char* text);
WIN_STATUS WinGetLinkText(SVC_HANDLE form, uint32_t id, char* text, uint32_t size);
WIN_STATUS WinSetLinkColor(SVC_HANDLE form, uint32_t id, uint32_t palette, uint32_t index);
WIN_STATUS WinSetLinkDisplayWidth(SVC_HANDLE form, uint32_t id, uint32_t width);

// Titles longer than 63 bytes are cut on a character boundary.
WIN_STATUS WinAddBoxToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                           int32_t column, int32_t height, int32_t width, const char* title);
WIN_STATUS WinSetBoxText(SVC_HANDLE form, uint32_t id, const char* title);
