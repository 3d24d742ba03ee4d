// Writing into a window: bytes assembled into UTF-8 characters, control characters, wrapping,
// scrolling, auto-pan and double-width characters, the cursor and the window's colours.
#include <cstdarg>
#include <cstring>
#include <iterator>

#include "sup/convert.h"
#include "sup/format.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/utf32.h"
#include "sup/utf8.h"
#include "wnint.h"

namespace {

// Size of the stack buffer for formatted output; longer text is cut to it.
constexpr uint32_t kFormatBytes = 1024;

// One value for the whole library, not one per window.
uint32_t textKeys = 0;

// Cells lie row by row: with 30 columns, row 2 and column 5 give index 65. The product is 64-bit
// so that large buffers do not overflow it. There is no bounds check, so callers must pass a
// position inside the buffer.
WinCell& CellAt(WinCtl* w, uint32_t row, uint32_t column) {
  return w->cells[static_cast<uint64_t>(row) * w->bufferColumns + column];
}

// The buffer is written first and the screen second. A cell that is covered or deferred therefore
// keeps its content for a later redraw.
void StoreCell(WinCtl* w, uint32_t row, uint32_t column, uint32_t color, uint32_t character) {
  CellAt(w, row, column) = {color, character};
  PrvShowCell(w, row, column);
}

// Moves the content but not the cursor. In a buffer of 5 rows by 10 columns, scrolling 2 rows
// keeps 30 cells: cells 20 to 49 move to 0 to 29, and 30 to 49 become blanks in the current
// colour. A count beyond the buffer blanks it completely.
void ScrollUp(WinCtl* w, uint32_t rows) {
  if (rows > w->bufferRows) rows = w->bufferRows;
  uint64_t kept = static_cast<uint64_t>(w->bufferRows - rows) * w->bufferColumns;
  // Source and target overlap, so this has to be memmove.
  std::memmove(w->cells, w->cells + static_cast<uint64_t>(rows) * w->bufferColumns,
               kept * sizeof(WinCell));
  for (uint64_t i = kept; i < static_cast<uint64_t>(w->bufferRows) * w->bufferColumns; ++i) {
    w->cells[i] = {w->color, ' '};
  }
  PrvUpdateClient(w);
}

// The cursor goes to the indent column of the next row; past the last row it stays there and
// the buffer scrolls, or it starts again at row 0.
void NextRow(WinCtl* w) {
  w->cursorColumn = w->indent;
  if (w->cursorRow + 1 < w->bufferRows) {
    ++w->cursorRow;
  } else if ((w->style & WIN_STYLE_SCROLL) != 0) {
    ScrollUp(w, 1);
  } else {
    w->cursorRow = 0;
  }
}

// Pans by the least amount that brings the cursor row into view. With 5 visible rows, pan 0 and
// the cursor in row 7, the new pan is 7 - 5 + 1 = 3, showing rows 3 to 7. The -1 leaves the column
// pan as it is.
void AutoPan(WinCtl* w) {
  if ((w->style & WIN_STYLE_AUTO_PAN) == 0) return;
  int64_t row = w->cursorRow;
  int32_t pan = w->panRow;
  if (row < w->panRow) {
    pan = static_cast<int32_t>(row);
  } else if (row >= static_cast<int64_t>(w->panRow) + w->viewRows) {
    pan = static_cast<int32_t>(row - w->viewRows + 1);
  }
  if (pan != w->panRow) SUP_IGNORE_STATUS(WinSetPan(w->handle, pan, -1));
}

// Writes at the cursor and advances it. In a raw window, carriage return and newline are stored
// like other characters; otherwise carriage return goes to the indent column, not to column 0.
void PutChar(WinCtl* w, uint32_t character) {
  bool raw = (w->style & WIN_STYLE_RAW) != 0;
  if (!raw && character == '\r') {
    w->cursorColumn = w->indent;
  } else if (!raw && character == '\n') {
    NextRow(w);
  } else {
    uint32_t width = PrvCharWidth(character);
    if (width >= 2) {
      // A double-width character needs two columns in one row: at column 9 of 10 it moves to the
      // next row first.
      if (w->cursorColumn + 1 >= w->bufferColumns) NextRow(w);
      StoreCell(w, w->cursorRow, w->cursorColumn, w->color | WIN_ATTR_LEFT_HALF, character);
      // In a one-column buffer there is no room for the right half even after the wrap.
      if (w->cursorColumn + 1 < w->bufferColumns) {
        StoreCell(w, w->cursorRow, w->cursorColumn + 1, w->color | WIN_ATTR_RIGHT_HALF, character);
      }
    } else {
      StoreCell(w, w->cursorRow, w->cursorColumn, w->color, character);
    }
    w->cursorColumn += width;
    // The wrap happens as soon as the last column is filled, not at the next character. Filling
    // the last cell of a scrolling window thus scrolls it at once.
    if (w->cursorColumn >= w->bufferColumns) NextRow(w);
  }
  AutoPan(w);
}

}  // namespace

// Length of a UTF-8 sequence by its first byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. ASCII,
// stray continuation bytes and other values give 1, so they are treated as complete.
uint32_t PrvLeadLength(uint8_t byte) {
  if ((byte & 0xE0) == 0xC0) return 2;
  if ((byte & 0xF0) == 0xE0) return 3;
  if ((byte & 0xF8) == 0xF0) return 4;
  return 1;
}

namespace {

// Collects a character across calls in the window's pending fields; nothing is drawn until its
// last byte arrives. The bytes E2 82 AC are held twice and then put as U+20AC. A pendingLength of
// 0 means that no character is open.
void PutByte(WinCtl* w, uint8_t byte) {
  if (w->pendingLength != 0) {
    w->pending[w->pendingCount++] = static_cast<char>(byte);
    if (w->pendingCount < w->pendingLength) return;
    w->pending[w->pendingCount] = '\0';
    uint32_t character = 0;
    bool whole = (byte & 0xC0) == 0x80 && Utf8ToUtf32Char(&character, w->pending, 1) != nullptr;
    // Checks the bytes after the lead one by one. A sequence with a byte that is not a
    // continuation is dropped whole.
    for (uint32_t k = 1; whole && k < w->pendingCount; ++k) {
      whole = (static_cast<uint8_t>(w->pending[k]) & 0xC0) == 0x80;
    }
    w->pendingLength = 0;
    w->pendingCount = 0;
    if (whole) PutChar(w, character);
    return;
  }
  uint32_t length = PrvLeadLength(byte);
  if (length < 2) {
    PutChar(w, byte);
    return;
  }
  w->pendingLength = length;
  w->pendingCount = 1;
  w->pending[0] = static_cast<char>(byte);
}

// Common entry of the calls here: the pin lasts as long as the action, and the action gets a
// non-null window. If the handle yields no window, the action is skipped and the pin's status
// returned.
template <typename Action>
uint32_t WithWindow(SVC_HANDLE window, Action action) {
  WinPin pin(window);
  if (pin.get() == nullptr) return pin.status();
  return action(pin.get());
}

// The cast turns a negative value into a huge one, so -1 and positions past the end both become 0.
// Row and column are treated separately, and the indent is not applied.
void SetPos(WinCtl* w, int32_t row, int32_t column) {
  w->cursorRow = static_cast<uint32_t>(row) < w->bufferRows ? static_cast<uint32_t>(row) : 0;
  w->cursorColumn =
      static_cast<uint32_t>(column) < w->bufferColumns ? static_cast<uint32_t>(column) : 0;
}

void PutBytes(WinCtl* w, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) PutByte(w, static_cast<uint8_t>(*p));
}

// PrvNextChar stops at the terminator, so an empty string puts nothing and a cut-off character
// puts just the bytes present.
void PutFirst(WinCtl* w, const char* text) {
  const char* end = PrvNextChar(text);
  for (const char* p = text; p < end; ++p) PutByte(w, static_cast<uint8_t>(*p));
}

// Blanks at the cursor without scrolling; the cursor is put back where the blanks began.
void Blanks(WinCtl* w, int32_t row, int32_t column, uint64_t count) {
  if (row == -1) row = static_cast<int32_t>(w->cursorRow);
  if (column == -1) column = static_cast<int32_t>(w->cursorColumn);
  SetPos(w, row, column);
  uint32_t style = w->style;
  // Without the scroll bit, NextRow goes back to row 0 when the last cell is filled, so blanking
  // the last row does not push the content up.
  w->style &= ~WIN_STYLE_SCROLL;
  uint32_t startRow = w->cursorRow;
  uint32_t startColumn = w->cursorColumn;
  for (uint64_t i = 0; i < count; ++i) PutChar(w, ' ');
  // Restores that one bit instead of the saved style, so other bits changed while writing, for
  // example through auto-pan, survive.
  w->style = (w->style & ~WIN_STYLE_SCROLL) | (style & WIN_STYLE_SCROLL);
  w->cursorRow = startRow;
  w->cursorColumn = startColumn;
}

// Formatted output is cut to fit, on a character boundary.
void CutToCharacter(char* text) {
  size_t length = std::strlen(text);
  size_t start = length;
  while (start > 0 && (static_cast<uint8_t>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return;
  // `lead` is the last byte that is not a continuation. For the bytes 61 E2 82 it is E2 at index
  // 1, which needs 3 bytes but has 2, so the text is cut to 61. Text ending in a complete
  // character is left alone.
  const char* lead = &text[start - 1];
  if (static_cast<uint8_t>(*lead) < 0x80) return;
  if (PrvLeadLength(static_cast<uint8_t>(*lead)) > length - (start - 1)) text[start - 1] = '\0';
}

// Formats before the window is looked up. Only when `at` is set are `row` and `column` used;
// otherwise output continues at the cursor.
uint32_t Printf(SVC_HANDLE window, bool at, int32_t row, int32_t column, const char* format,
                va_list args) {
  char text[kFormatBytes];
  uint32_t needed = Txtvsnprintf(text, kFormatBytes, format, args);
  if (needed > kFormatBytes) CutToCharacter(text);
  return WithWindow(window, [&](WinCtl* w) {
    if (at) SetPos(w, row, column);
    PutBytes(w, text);
    return SVC_OK;
  });
}

}  // namespace

// Bounds-checked way to StoreCell: a position outside the buffer is ignored.
void PrvStoreCell(WinCtl* w, uint32_t row, uint32_t column, uint32_t color, uint32_t character) {
  if (row >= w->bufferRows || column >= w->bufferColumns) return;
  StoreCell(w, row, column, color, character);
}

// Moves on by at least one byte unless it stands on the terminator, which it returns unchanged, so
// loops must test for the end themselves. It does not step over the terminator of a truncated
// character.
const char* PrvNextChar(const char* text) {
  if (*text == '\0') return text;
  uint32_t size = static_cast<uint8_t>(*text) < 0x80 ? 1 : Utf8chrsize(text);
  uint32_t k = 1;
  while (k < size && text[k] != '\0') ++k;
  return text + k;
}

// Returns '#' for a truncated or malformed character, where PutByte drops one, and 0 at the end of
// the text.
uint32_t PrvGetChar(const char* text) {
  uint32_t character = 0;
  if (*text == '\0') return 0;
  if (static_cast<uint8_t>(*text) < 0x80) return static_cast<uint8_t>(*text);
  const char* end = PrvNextChar(text);
  bool whole = static_cast<uint32_t>(end - text) == Utf8chrsize(text);
  for (const char* p = text + 1; whole && p < end; ++p) {
    whole = (static_cast<uint8_t>(*p) & 0xC0) == 0x80;
  }
  if (!whole || Utf8ToUtf32Char(&character, text, 1) == nullptr) return '#';
  return character;
}

// The library call takes a terminated string, hence the second element. The result is limited to 1
// or 2, so even a character of no display width takes a cell and moves the cursor.
uint32_t PrvCharWidth(uint32_t codePoint) {
  const uint32_t text[2] = {codePoint, 0};
  return Utf32chrdsp(text) >= 2 ? 2 : 1;
}

// Replaces control characters, 0x7F to 0x9F included, with '?'. For example 0x1B becomes '?',
// while 0xA0 is kept.
uint32_t WinPrintableCharacter(uint32_t character) {
  if (character < 0x20 || (character >= 0x7F && character < 0xA0)) return '?';
  return character;
}

uint32_t PrvTextKeys() {
  return textKeys;
}

void PrvSetTextKeys(uint32_t on) {
  textKeys = on;
}

// Leaves the cursor where it is. A position outside the buffer is ignored, whereas SetPos would
// turn it into 0.
uint32_t PrvPutCharacterAt(SVC_HANDLE window, int32_t row, int32_t column, uint32_t character) {
  return WithWindow(window, [&](WinCtl* w) {
    if (static_cast<uint32_t>(row) >= w->bufferRows ||
        static_cast<uint32_t>(column) >= w->bufferColumns) {
      return SVC_OK;
    }
    uint32_t r = static_cast<uint32_t>(row);
    uint32_t c = static_cast<uint32_t>(column);
    // Straight into the cells: no wrap, scroll or pan moves what is drawn. A double-width
    // character without room for its second half is drawn as a blank.
    if (character < WIN_GRAPHIC && PrvCharWidth(character) >= 2) {
      if (c + 1 >= w->bufferColumns) {
        StoreCell(w, r, c, w->color, ' ');
        return SVC_OK;
      }
      StoreCell(w, r, c, w->color | WIN_ATTR_LEFT_HALF, character);
      StoreCell(w, r, c + 1, w->color | WIN_ATTR_RIGHT_HALF, character);
      return SVC_OK;
    }
    StoreCell(w, r, c, w->color, character);
    return SVC_OK;
  });
}

uint32_t PrvGetBufferSize(SVC_HANDLE window, uint32_t* rows, uint32_t* columns) {
  return WithWindow(window, [&](WinCtl* w) {
    *rows = w->bufferRows;
    *columns = w->bufferColumns;
    return SVC_OK;
  });
}

void PrvCutToCharacter(char* text) {
  CutToCharacter(text);
}

// `size` counts the terminator. With size 4, the bytes 61 62 E2 82 AC are first cut to 61 62 E2
// and then to 61 62, so no half character remains. Size 0 writes nothing.
void PrvCopyText(char* out, uint32_t size, const char* text) {
  if (size == 0) return;
  size_t length = std::strlen(text);
  if (length >= size) length = size - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
  CutToCharacter(out);
}

uint32_t WinPutc(SVC_HANDLE window, uint8_t byte) {
  return WithWindow(window, [&](WinCtl* w) {
    PutByte(w, byte);
    return SVC_OK;
  });
}

uint32_t WinPutcs(SVC_HANDLE window, const char* text) {
  return WithWindow(window, [&](WinCtl* w) {
    PutFirst(w, text);
    return SVC_OK;
  });
}

uint32_t WinPuts(SVC_HANDLE window, const char* text) {
  return WithWindow(window, [&](WinCtl* w) {
    PutBytes(w, text);
    return SVC_OK;
  });
}

// The position is set again for every byte, so a multi-byte character lands where the call with
// its last byte puts it.
uint32_t WinPutcAt(SVC_HANDLE window, int32_t row, int32_t column, uint8_t byte) {
  return WithWindow(window, [&](WinCtl* w) {
    SetPos(w, row, column);
    PutByte(w, byte);
    return SVC_OK;
  });
}

uint32_t WinPutcsAt(SVC_HANDLE window, int32_t row, int32_t column, const char* text) {
  return WithWindow(window, [&](WinCtl* w) {
    SetPos(w, row, column);
    PutFirst(w, text);
    return SVC_OK;
  });
}

uint32_t WinPutsAt(SVC_HANDLE window, int32_t row, int32_t column, const char* text) {
  return WithWindow(window, [&](WinCtl* w) {
    SetPos(w, row, column);
    PutBytes(w, text);
    return SVC_OK;
  });
}

uint32_t WinTxtPrintf(SVC_HANDLE window, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t status = Printf(window, false, 0, 0, format, args);
  va_end(args);
  return status;
}

uint32_t WinTxtPrintfAt(SVC_HANDLE window, int32_t row, int32_t column, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t status = Printf(window, true, row, column, format, args);
  va_end(args);
  return status;
}

// Goes through PutChar, so the cursor advances and wraps as it does for text. An index outside the
// set is ignored with SVC_OK.
uint32_t WinPutGraphic(SVC_HANDLE window, uint32_t doubleLine, uint32_t index) {
  return WithWindow(window, [&](WinCtl* w) {
    if (index >= WIN_LINE_SET) return SVC_OK;
    const uint8_t* set = doubleLine != 0 ? kLineDouble : kLineSingle;
    PutChar(w, WIN_GRAPHIC | set[index]);
    return SVC_OK;
  });
}

uint32_t WinPutGraphicAt(SVC_HANDLE window, int32_t row, int32_t column, uint32_t doubleLine,
                         uint32_t index) {
  uint32_t status = WithWindow(window, [&](WinCtl* w) {
    SetPos(w, row, column);
    return SVC_OK;
  });
  return status != SVC_OK ? status : WinPutGraphic(window, doubleLine, index);
}

// Forgets an unfinished character, so that the next byte starts a new one, and reports with
// WIN_HALF_CHARACTER that there was one.
uint32_t WinSyncChar(SVC_HANDLE window) {
  return WithWindow(window, [](WinCtl* w) {
    bool half = w->pendingLength != 0;
    w->pendingLength = 0;
    w->pendingCount = 0;
    return half ? static_cast<uint32_t>(WIN_HALF_CHARACTER) : static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinCenter(SVC_HANDLE window, int32_t row, const char* text) {
  return WithWindow(window, [&](WinCtl* w) {
    uint32_t width = 0;
    SUP_IGNORE_STATUS(WinGetLengthAndWidthOfString(text, nullptr, &width));
    // Keeps the subtraction below from wrapping; text wider than the buffer starts at column 0.
    // With 80 columns and a width of 11 the start is 69 >> 1 = 34.
    if (width > w->bufferColumns) width = w->bufferColumns;
    SetPos(w, row, static_cast<int32_t>((w->bufferColumns - width) >> 1));
    PutBytes(w, text);
    return SVC_OK;
  });
}

uint32_t WinClear(SVC_HANDLE window) {
  return WithWindow(window, [](WinCtl* w) {
    for (uint64_t i = 0; i < static_cast<uint64_t>(w->bufferRows) * w->bufferColumns; ++i) {
      w->cells[i] = {w->color, ' '};
    }
    w->cursorRow = 0;
    w->cursorColumn = 0;
    // During a deferral the cleared cells stay in the buffer and the redraw is left to the pending
    // flag.
    if (w->deferCount > 0) {
      w->style |= WIN_STYLE_PENDING_WINDOW;
    } else {
      PrvUpdateClient(w);
    }
    return SVC_OK;
  });
}

uint32_t WinScrollUp(SVC_HANDLE window, uint32_t rows) {
  return WithWindow(window, [&](WinCtl* w) {
    ScrollUp(w, rows);
    return SVC_OK;
  });
}

uint32_t WinEraseLine(SVC_HANDLE window, int32_t row, int32_t column) {
  return WithWindow(window, [&](WinCtl* w) {
    // Resolves the column as Blanks and SetPos will, so the count ends exactly at the row's end:
    // column 70 of 80 gives 10 blanks, and an invalid column gives the whole row.
    uint32_t from = column == -1 ? w->cursorColumn
                    : static_cast<uint32_t>(column) < w->bufferColumns
                        ? static_cast<uint32_t>(column)
                        : 0;
    Blanks(w, row, column, w->bufferColumns - from);
    return SVC_OK;
  });
}

uint32_t WinFill(SVC_HANDLE window, int32_t row, int32_t column, uint32_t count) {
  return WithWindow(window, [&](WinCtl* w) {
    Blanks(w, row, column, count);
    return SVC_OK;
  });
}

// Keeps `indent` below the buffer width, which NextRow relies on when it puts the cursor there. A
// cursor left of the new indent is moved to it.
uint32_t WinSetAutoIndent(SVC_HANDLE window, uint32_t column) {
  return WithWindow(window, [&](WinCtl* w) {
    if (column >= w->bufferColumns) return SVC_OK;
    if (w->cursorColumn < column) w->cursorColumn = column;
    w->indent = column;
    return SVC_OK;
  });
}

uint32_t WinGetAutoIndent(SVC_HANDLE window, uint32_t* column) {
  return WithWindow(window, [&](WinCtl* w) {
    *column = w->indent;
    return SVC_OK;
  });
}

uint32_t WinSetPos(SVC_HANDLE window, int32_t row, int32_t column) {
  return WithWindow(window, [&](WinCtl* w) {
    SetPos(w, row, column);
    return SVC_OK;
  });
}

uint32_t WinGetPos(SVC_HANDLE window, uint32_t* row, uint32_t* column) {
  return WithWindow(window, [&](WinCtl* w) {
    if (row != nullptr) *row = w->cursorRow;
    if (column != nullptr) *column = w->cursorColumn;
    return SVC_OK;
  });
}

// Sets the wish for a cursor; the screen's cursor follows at the next WinUpdateCursor.
uint32_t WinCursorOn(SVC_HANDLE window) {
  return WithWindow(window, [](WinCtl* w) {
    w->style |= WIN_STYLE_CURSOR;
    return SVC_OK;
  });
}

uint32_t WinCursorOff(SVC_HANDLE window) {
  return WithWindow(window, [](WinCtl* w) {
    w->style &= ~WIN_STYLE_CURSOR;
    return SVC_OK;
  });
}

uint32_t WinUpdateCursor(SVC_HANDLE window) {
  if (window == 0) return SVC_OK;
  return WithWindow(window, [](WinCtl* w) {
    // Buffer position to view position, signed so that a cell panned out on the left or top is
    // negative. Cursor row 7 with pan 3 is view row 4, which in a window at row 10 is screen row
    // 14.
    int64_t row = static_cast<int64_t>(w->cursorRow) - w->panRow;
    int64_t column = static_cast<int64_t>(w->cursorColumn) - w->panColumn;
    bool inside = (w->style & WIN_STYLE_CURSOR) != 0 && row >= 0 && row < w->viewRows &&
                  column >= 0 && column < w->viewColumns;
    if (!inside) {
      PrvPhyCursorOff();
      return SVC_OK;
    }
    PrvPhyCursorOn();
    PrvPhyCursorPosition(static_cast<uint32_t>(w->row + row),
                         static_cast<uint32_t>(w->column + column));
    return SVC_OK;
  });
}

// Picks an index in the window's own palette, undoing a palette chosen by WinSetColorEx. Cells
// already written keep their colour.
uint32_t WinSetColor(SVC_HANDLE window, uint32_t index) {
  return WithWindow(window, [&](WinCtl* w) {
    w->color = w->baseColor | (index & 0xFF);
    return SVC_OK;
  });
}

uint32_t WinGetColor(SVC_HANDLE window, uint32_t* index) {
  return WithWindow(window, [&](WinCtl* w) {
    *index = w->color & 0xFF;
    return SVC_OK;
  });
}

// Leaves baseColor alone, so the other palette lasts until the next call that sets the colour.
uint32_t WinSetColorEx(SVC_HANDLE window, uint32_t palette, uint32_t index) {
  return WithWindow(window, [&](WinCtl* w) {
    w->color = ((palette << WIN_COLOR_PALETTE_SHIFT) & 0xFFFF) | (index & 0xFF);
    return SVC_OK;
  });
}

uint32_t WinGetColorEx(SVC_HANDLE window, uint32_t* palette, uint32_t* index) {
  return WithWindow(window, [&](WinCtl* w) {
    if (palette != nullptr) *palette = (w->color >> WIN_COLOR_PALETTE_SHIFT) & 0xFF;
    if (index != nullptr) *index = w->color & 0xFF;
    return SVC_OK;
  });
}

uint32_t WinSetPhysicalColor(SVC_HANDLE window, uint32_t color) {
  return WithWindow(window, [&](WinCtl* w) {
    w->color = WIN_COLOR_PHYSICAL | (color & 0xFF);
    return SVC_OK;
  });
}

uint32_t WinGetPhysicalColor(SVC_HANDLE window, uint32_t* color) {
  return WithWindow(window, [&](WinCtl* w) {
    *color = PrvScreenOut(w->color) & 0xFF;
    return SVC_OK;
  });
}

// Tells how another index of the current palette would look, without changing the window's colour.
uint32_t WinGetPhysicalColorEx(SVC_HANDLE window, uint32_t index, uint32_t* color) {
  return WithWindow(window, [&](WinCtl* w) {
    *color = PrvScreenOut((w->color & 0xFF00) | (index & 0xFF)) & 0xFF;
    return SVC_OK;
  });
}

uint32_t WinSetWindowPalette(SVC_HANDLE window, uint32_t palette) {
  uint32_t status = WithWindow(window, [&](WinCtl* w) {
    w->style = (w->style & ~WIN_STYLE_PALETTE) | (palette & WIN_STYLE_PALETTE);
    w->baseColor = palette << WIN_COLOR_PALETTE_SHIFT;
    w->color = w->baseColor;
    uint32_t bits = (palette & 0xFF) << WIN_COLOR_PALETTE_SHIFT;
    // Recolours the text already written: the palette byte is replaced, while the index and the
    // bits above it, such as the half-character marks, stay.
    for (uint64_t i = 0; i < static_cast<uint64_t>(w->bufferRows) * w->bufferColumns; ++i) {
      w->cells[i].color = (w->cells[i].color & ~0xFF00u) | bits;
    }
    return SVC_OK;
  });
  // Called after the lambda has returned, so the pin taken for the change is already released.
  return status != SVC_OK ? status : WinUpdateWindow(window);
}

// Counts lines and the widest one in columns, not bytes. A negative `wrapWidth` turns wrapping
// off. "a", newline, newline, "bc" gives 3 lines and width 2; an empty text gives 0 and 0.
uint32_t WinGetLengthAndWidthOfStringEx(const char* text, int32_t wrapWidth, uint32_t* lines,
                                        uint32_t* width) {
  uint32_t count = 0;
  uint32_t widest = 0;
  uint32_t current = 0;
  // True while the current line has characters, so that a trailing newline does not count as one
  // more line.
  bool open = false;
  auto endLine = [&] {
    ++count;
    if (current > widest) widest = current;
    current = 0;
    open = false;
  };
  for (const char* p = text; *p != '\0'; p = PrvNextChar(p)) {
    if (*p == '\n') {
      endLine();
      continue;
    }
    // Tested before the character is added, so a line that exactly fills the width does not open
    // an empty one. With width 3, "abcd" gives 2 lines and width 3.
    if (wrapWidth >= 0 && current == static_cast<uint32_t>(wrapWidth)) endLine();
    current += PrvCharWidth(PrvGetChar(p));
    open = true;
  }
  if (open) endLine();
  if (lines != nullptr) *lines = count;
  if (width != nullptr) *width = widest;
  return SVC_OK;
}

uint32_t WinGetLengthAndWidthOfString(const char* text, uint32_t* lines, uint32_t* width) {
  return WinGetLengthAndWidthOfStringEx(text, -1, lines, width);
}

uint32_t WinFlowText(const char* text, uint32_t* lines, uint32_t* width, char* table) {
  return SvcFlowText(text, lines, width, table);
}
