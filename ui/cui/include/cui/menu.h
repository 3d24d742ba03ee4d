// Menus and message boxes of the console window library: pop-up choice lists run as a form
// with one list field, the yes/no question, boxes sized to their text, and the rendered error
// text of a status.
#pragma once

#include <cstdint>

#include "cui/list.h"

inline constexpr uint32_t WIN_MENU_DUPLICATE = 62;
// The kind of WinWarningBox whose text is simple HTML.
inline constexpr uint32_t WIN_BOX_HTML = 25;

// The title and help texts are referenced, not copied: they must outlive the menu.
WIN_STATUS WinAllocateMenu(const char* title, uint32_t style, SVC_HANDLE* menu);
WIN_STATUS WinAddMenuOption(SVC_HANDLE menu, const char* text, const char* help, uint32_t value);
// With the unique flag an option of the same value gives 62; the first failure of the adds is
// also kept as the menu's create error.
WIN_STATUS WinAddMenuOptionEx(SVC_HANDLE menu, uint32_t unique, const char* text, const char* help,
                              uint32_t value);
// 0 also when no option has the value.
WIN_STATUS WinRemoveMenuOption(SVC_HANDLE menu, uint32_t value);
WIN_STATUS WinRemoveAllMenuItems(SVC_HANDLE menu);
// The text of the first option with that item data, cut on a character boundary to the size.
WIN_STATUS WinGetMenuOptionText(SVC_HANDLE menu, const WinItemData* data, char* text,
                                uint32_t size);
WIN_STATUS WinGetMenuOptionValue(SVC_HANDLE menu, uint32_t index, WinItemData* data);
WIN_STATUS WinGetMenuWidth(SVC_HANDLE menu, uint32_t* width);
WIN_STATUS WinSetMenuPosition(SVC_HANDLE menu, int32_t row, int32_t column);
WIN_STATUS WinSetMenuHelp(SVC_HANDLE menu, uint32_t help);
WIN_STATUS WinSetMenuTitle(SVC_HANDLE menu, const char* title);
// The create error itself, not a status of this call.
extern "C" uint32_t WinMenuCreateError(SVC_HANDLE menu);
// Runs the menu starting on the option of *value; 0 and the chosen value in *value, or the
// form's nonzero result when it was left without a choice.
WIN_STATUS WinEditMenu(SVC_HANDLE menu, uint32_t* value);
WIN_STATUS WinReleaseMenu(SVC_HANDLE menu);
// 1 for yes, 0 for no, 66 when left without an answer, or an allocation status.
WIN_STATUS WinYesNoMenu(const char* question, uint32_t yes);

// Boxes sized to their text, centred and left open for the caller to close. A plain text that
// begins with "!" is left-aligned without it, otherwise every line is centred.
WIN_STATUS WinBox(const char* title, uint32_t style, const char* text, SVC_HANDLE* window);
WIN_STATUS WinBoxHtml(const char* title, uint32_t style, const char* text, SVC_HANDLE* window);
// Shows a box until F10, Escape or Enter (Enter reads as F10); the key goes to *key when it
// is not null.
WIN_STATUS WinWarningBox(uint32_t* key, uint32_t kind, const char* title, const char* format, ...);
WIN_STATUS WinErrorBox(uint32_t* key, const char* format, ...);
WIN_STATUS WinOpenDisplayBox(const char* title, SVC_HANDLE* window, const char* format, ...);
WIN_STATUS WinOpenDisplayBoxHtml(const char* title, SVC_HANDLE* window, const char* format, ...);
WIN_STATUS WinCloseDisplayBox(SVC_HANDLE window);
// Shows a box until any key.
WIN_STATUS WinDisplayBox(const char* title, uint32_t* key, const char* format, ...);
// Shows the rendered error text of a status; 0 when confirmed with F10 (or Enter), 66 when
// left with Escape. 0 and 66 themselves show nothing.
WIN_STATUS WinCatch(uint32_t status);
