// Windows of the console window library: framed, titled, stacked rectangles of cells over a
// buffer, drawn through the screen mask; their output, cursor, colours and palettes.
#pragma once

#include <cstdint>

#include "cui/screen.h"
#include "sup/base.h"

// Style bits of a window.
enum : uint32_t {
  WIN_STYLE_PALETTE = 0x0000000F,
  WIN_STYLE_SINGLE = 0x00000010,
  WIN_STYLE_DOUBLE = 0x00000020,
  WIN_STYLE_TITLE1 = 0x00000040,
  WIN_STYLE_TITLE2 = 0x00000080,
  WIN_STYLE_TITLE3 = 0x00000100,
  WIN_STYLE_TITLE_RIGHT = 0x00000200,
  WIN_STYLE_TITLE_LEFT = 0x00000400,
  WIN_STYLE_TAB = 0x00000800,
  WIN_STYLE_CURSOR = 0x00001000,
  WIN_STYLE_HIDDEN = 0x00002000,
  WIN_STYLE_SCROLL = 0x00004000,
  WIN_STYLE_INDICATOR2 = 0x00008000,
  WIN_STYLE_MORE_ABOVE = 0x00010000,
  WIN_STYLE_MORE_BELOW = 0x00020000,
  WIN_STYLE_AUTO_PAN = 0x00040000,
  WIN_STYLE_INDICATOR1 = 0x00080000,
  WIN_STYLE_RAW = 0x00100000,
  WIN_STYLE_DEFERRED = 0x01000000,
  WIN_STYLE_PENDING_WINDOW = 0x02000000,
  WIN_STYLE_PENDING_SCREEN = 0x04000000,
  WIN_STYLE_PENDING_MASK = 0x08000000,
};

// Colour word bits above the colour index.
enum : uint32_t {
  WIN_COLOR_PALETTE_SHIFT = 8,
  WIN_COLOR_PHYSICAL = 0xFF00,
};

inline constexpr uint32_t WIN_PALETTES = 16;
inline constexpr uint32_t WIN_PALETTE_ENTRIES = 32;
inline constexpr uint32_t WIN_ZORDER_SLOTS = 1024;

// Start-up and the video configuration.
inline constexpr uint32_t WIN_CODE_PAGE_UNKNOWN = 2001;
WIN_STATUS WinInitialize();
WIN_STATUS WinDeinitialize();
WIN_STATUS WinLoadVideoConfiguration();
// The system profile's status when the change did not reach the file.
WIN_STATUS WinSaveVideoConfiguration();
WIN_STATUS WinSetVideoMode(uint32_t mode);
extern "C" uint32_t WinIsColorMonitor();
WIN_STATUS WinSetVideoCodePage(uint32_t identifier);
WIN_STATUS WinGetVideoCodePage(uint32_t* identifier);
WIN_STATUS WinGetDefaultVideoCodePage(uint32_t* identifier);
// The palette editor (Shift-F2): confirmed colours are saved and written to the video
// configuration; a failed write is shown and the saved colours stay as they were.
WIN_STATUS WinSetPalette();
WIN_STATUS PrvWinLoadMessage();
WIN_STATUS PrvWinUnloadMessage();
extern "C" uint32_t WinVideoMode;
extern "C" uint32_t WinPreferredRows;
extern "C" uint32_t WinPreferredColumns;

// Windows.
WIN_STATUS WinOpen(const char* title, uint32_t style, uint32_t bufferRows, uint32_t bufferColumns,
                   int32_t row, int32_t column, uint32_t viewRows, uint32_t viewColumns,
                   SVC_HANDLE* window);
WIN_STATUS WinClose(SVC_HANDLE window);
WIN_STATUS WinHideWindow(SVC_HANDLE window);
WIN_STATUS WinShowWindow(SVC_HANDLE window);
WIN_STATUS WinBringWindowToTop(SVC_HANDLE window);
WIN_STATUS WinSetFocusWindow(SVC_HANDLE window);
WIN_STATUS WinGetFocusWindow(SVC_HANDLE* window);
WIN_STATUS WinGetWindowSize(SVC_HANDLE window, uint32_t* rows, uint32_t* columns);
WIN_STATUS WinGetWindowPos(SVC_HANDLE window, uint32_t* row, uint32_t* column);
WIN_STATUS WinSetWindowPos(SVC_HANDLE window, uint32_t row, uint32_t column);
WIN_STATUS WinGetWindowStyle(SVC_HANDLE window, uint32_t* style);
WIN_STATUS WinSetWindowStyle(SVC_HANDLE window, uint32_t style);
WIN_STATUS WinResizeViewport(SVC_HANDLE window, int32_t rows, int32_t columns);
WIN_STATUS WinSetPan(SVC_HANDLE window, int32_t row, int32_t column);
WIN_STATUS WinGetPan(SVC_HANDLE window, int32_t* row, int32_t* column);
WIN_STATUS WinBeginDefer(SVC_HANDLE window);
WIN_STATUS WinEndDefer(SVC_HANDLE window);
WIN_STATUS WinUpdateWindow(SVC_HANDLE window);
WIN_STATUS WinUpdateScreen();
WIN_STATUS WinOpenHeader(uint32_t rows);
WIN_STATUS WinCloseHeader();
WIN_STATUS WinGetHeaderWindow(SVC_HANDLE* window);
WIN_STATUS WinOpenKey();
WIN_STATUS WinCloseKey();
WIN_STATUS WinGetDimensions(uint32_t* rows, uint32_t* columns);
WIN_STATUS WinAlloc(uint32_t size, const char* tag, void** pointer);
WIN_STATUS WinFree(void* pointer);

// Borders, titles and dividers.
WIN_STATUS WinSetTitle(SVC_HANDLE window, uint32_t line, const char* text);
WIN_STATUS WinSetVerticalBorder(SVC_HANDLE window, uint32_t column, uint32_t flag);
WIN_STATUS WinSetHorizontalBorder(SVC_HANDLE window, uint32_t row, uint32_t flag);
WIN_STATUS WinSetScrollIndicators(SVC_HANDLE window, uint32_t moreAbove, uint32_t moreBelow);

// Output and cursor.
WIN_STATUS WinPutc(SVC_HANDLE window, uint8_t byte);
WIN_STATUS WinPutcs(SVC_HANDLE window, const char* text);
WIN_STATUS WinPuts(SVC_HANDLE window, const char* text);
WIN_STATUS WinPutcAt(SVC_HANDLE window, int32_t row, int32_t column, uint8_t byte);
WIN_STATUS WinPutcsAt(SVC_HANDLE window, int32_t row, int32_t column, const char* text);
WIN_STATUS WinPutsAt(SVC_HANDLE window, int32_t row, int32_t column, const char* text);
// Formatted with the support formatter; output over 1,023 bytes is cut on a character boundary.
WIN_STATUS WinTxtPrintf(SVC_HANDLE window, const char* format, ...);
WIN_STATUS WinTxtPrintfAt(SVC_HANDLE window, int32_t row, int32_t column, const char* format, ...);
WIN_STATUS WinPutGraphic(SVC_HANDLE window, uint32_t doubleLine, uint32_t index);
WIN_STATUS WinPutGraphicAt(SVC_HANDLE window, int32_t row, int32_t column, uint32_t doubleLine,
                           uint32_t index);
WIN_STATUS WinSyncChar(SVC_HANDLE window);
WIN_STATUS WinCenter(SVC_HANDLE window, int32_t row, const char* text);
WIN_STATUS WinClear(SVC_HANDLE window);
WIN_STATUS WinScrollUp(SVC_HANDLE window, uint32_t rows);
WIN_STATUS WinEraseLine(SVC_HANDLE window, int32_t row, int32_t column);
WIN_STATUS WinFill(SVC_HANDLE window, int32_t row, int32_t column, uint32_t count);
WIN_STATUS WinSetAutoIndent(SVC_HANDLE window, uint32_t column);
WIN_STATUS WinGetAutoIndent(SVC_HANDLE window, uint32_t* column);
WIN_STATUS WinSetPos(SVC_HANDLE window, int32_t row, int32_t column);
WIN_STATUS WinGetPos(SVC_HANDLE window, uint32_t* row, uint32_t* column);
WIN_STATUS WinCursorOn(SVC_HANDLE window);
WIN_STATUS WinCursorOff(SVC_HANDLE window);
WIN_STATUS WinUpdateCursor(SVC_HANDLE window);

// Colours and palettes.
WIN_STATUS WinSetColor(SVC_HANDLE window, uint32_t index);
WIN_STATUS WinGetColor(SVC_HANDLE window, uint32_t* index);
WIN_STATUS WinSetColorEx(SVC_HANDLE window, uint32_t palette, uint32_t index);
WIN_STATUS WinGetColorEx(SVC_HANDLE window, uint32_t* palette, uint32_t* index);
WIN_STATUS WinSetPhysicalColor(SVC_HANDLE window, uint32_t color);
WIN_STATUS WinGetPhysicalColor(SVC_HANDLE window, uint32_t* color);
WIN_STATUS WinGetPhysicalColorEx(SVC_HANDLE window, uint32_t index, uint32_t* color);
WIN_STATUS WinSetWindowPalette(SVC_HANDLE window, uint32_t palette);
WIN_STATUS WinGetPalettePhysicalColor(uint32_t palette, uint32_t index, uint32_t* value);
WIN_STATUS WinSetPalettePhysicalColor(uint32_t palette, uint32_t index, uint32_t value);
WIN_STATUS WinGetLengthAndWidthOfStringEx(const char* text, int32_t wrapWidth, uint32_t* lines,
                                          uint32_t* width);
WIN_STATUS WinGetLengthAndWidthOfString(const char* text, uint32_t* lines, uint32_t* width);
// Word-wraps a text into a table of *lines rows of *width bytes (3 to 257): a row holds at
// most width - 2 bytes; the rows used and the longest row's characters come back.
WIN_STATUS WinFlowText(const char* text, uint32_t* lines, uint32_t* width, char* table);
