// The frame of a window: border and corners, title lines, dividers, the scroll-indicator
// column and a tab window's row of tabs. Every cell goes through the frame gate, so only cells
// the window owns are drawn.
#include <cstring>

#include "cui/form.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "wnint.h"

namespace {

// Positions in kLineSingle and kLineDouble, not glyph values. Both tables must keep this order,
// because the drawing code picks a set first and then indexes either one the same way.
enum LineIndex : uint32_t {
  kTopLeft = 0,
  kTopTee = 1,
  kTopRight = 2,
  kLeftTee = 3,
  kCross = 4,
  kRightTee = 5,
  kBottomLeft = 6,
  kBottomTee = 7,
  kBottomRight = 8,
  kHorizontal = 9,
  kVertical = 10,
  kArrowUp = 15,
  kArrowDown = 16,
};

// Colour indices for the low byte of a cell's colour. They are ORed into w->baseColor, which
// supplies the palette.
constexpr uint32_t kBorderActive = 1;
constexpr uint32_t kBorderInactive = 2;
constexpr uint32_t kTitleActive = 3;
constexpr uint32_t kTitleInactive = 4;

// WIN_GRAPHIC keeps a glyph apart from text: PrvPutCharacterAt, for instance, checks for double
// width only below that value.
uint32_t Glyph(const uint8_t* set, uint32_t index) {
  return WIN_GRAPHIC | set[index];
}

// The flag array has a fixed capacity that the row count is not bound to here, so an index beyond
// it means "no divider" instead of a read past the array.
bool RowDivider(const WinCtl* w, uint32_t i) {
  return i < WIN_ROW_DIVIDERS && w->rowDividers[i] != 0;
}

bool ColumnDivider(const WinCtl* w, uint32_t j) {
  return j < WIN_COLUMN_DIVIDERS && w->columnDividers[j] != 0;
}

// Paints the full client width, blanks included, so a shorter title wipes out a longer one and a
// null title leaves a blank line. With 40 columns and a title 10 wide, the text starts at offset 1
// when left, 29 when right (one blank remains after it) and 15 when centred.
void TitleLine(const WinCtl* w, int64_t row, const char* title, uint32_t color) {
  uint32_t width = 0;
  if (title != nullptr) SUP_IGNORE_STATUS(WinGetLengthAndWidthOfString(title, nullptr, &width));
  uint32_t total = w->viewColumns;
  uint32_t offset = 0;
  if ((w->style & WIN_STYLE_TITLE_LEFT) != 0) {
    offset = 1;
  } else if ((w->style & WIN_STYLE_TITLE_RIGHT) != 0) {
    offset = width < total ? total - width - 1 : 0;
  } else {
    // A title wider than the line starts at 0 and is cut on the right. The comparison also keeps
    // the unsigned subtraction from wrapping.
    offset = width <= total ? (total - width) >> 1 : 0;
  }
  int64_t c = w->column;
  uint32_t at = 0;
  for (; at < offset && at < total; ++at) PrvFrameOut(w, row, c + at, color, ' ');
  const char* p = title;
  while (p != nullptr && *p != '\0' && at < total) {
    uint32_t character = PrvGetChar(p);
    p = PrvNextChar(p);
    if (PrvCharWidth(character) >= 2) {
      // A double-width character is not split at the edge: with one column left the text ends and
      // the blank fill takes that column.
      if (at + 1 >= total) break;
      PrvFrameOut(w, row, c + at, color | WIN_ATTR_LEFT_HALF, character);
      PrvFrameOut(w, row, c + at + 1, color | WIN_ATTR_RIGHT_HALF, character);
      at += 2;
    } else {
      PrvFrameOut(w, row, c + at, color, character);
      ++at;
    }
  }
  for (; at < total; ++at) PrvFrameOut(w, row, c + at, color, ' ');
}

// Takes the first client column, and with WIN_STYLE_INDICATOR2 the second one for a vertical line.
// Rows without an arrow get a blank, which erases an arrow that no longer applies.
void IndicatorColumn(const WinCtl* w, uint32_t color) {
  bool two = (w->style & WIN_STYLE_INDICATOR2) != 0;
  if (!two && (w->style & WIN_STYLE_INDICATOR1) == 0) return;
  for (uint32_t i = 0; i < w->viewRows; ++i) {
    uint32_t character = ' ';
    if (i == 0 && (w->style & WIN_STYLE_MORE_ABOVE) != 0) character = Glyph(kLineSingle, kArrowUp);
    // In a one-row view both conditions can hold; the down arrow then replaces the up arrow.
    if (i + 1 == w->viewRows && (w->style & WIN_STYLE_MORE_BELOW) != 0) {
      character = Glyph(kLineSingle, kArrowDown);
    }
    PrvFrameOut(w, static_cast<int64_t>(w->row) + i, w->column, color, character);
    if (two) {
      PrvFrameOut(w, static_cast<int64_t>(w->row) + i, static_cast<int64_t>(w->column) + 1, color,
                  Glyph(kLineSingle, kVertical));
    }
  }
}

// A row of the border's width: the two ends and, at each client column, a tee where a column
// divider meets it, else a line.
void BorderRow(const WinCtl* w, const uint8_t* set, int64_t row, uint32_t color, uint32_t left,
               uint32_t tee, uint32_t right) {
  // Signed 64-bit, so that c - 1 is -1 for a window at column 0 instead of wrapping round.
  int64_t c = w->column;
  PrvFrameOut(w, row, c - 1, color, Glyph(set, left));
  for (uint32_t j = 0; j < w->viewColumns; ++j) {
    PrvFrameOut(w, row, c + j, color, Glyph(set, ColumnDivider(w, j) ? tee : kHorizontal));
  }
  PrvFrameOut(w, row, c + w->viewColumns, color, Glyph(set, right));
}

constexpr uint32_t kArrowLeft = 13;
constexpr uint32_t kArrowRight = 14;

// A tab's place in the row. `start` is the screen column of its left border and `width` counts the
// columns between the borders, so the right border is at start + width + 1, which is also the
// `start` of the next tab. `title` points to the form's text and is not owned.
struct Tab {
  const char* title;
  uint32_t width;
  bool locked;
  int64_t start;
};

// The three rows above the client area at one column, from the top.
void TabColumn(const WinCtl* w, int64_t column, uint32_t top, uint32_t middle, uint32_t bottom,
               uint32_t topColor, uint32_t middleColor, uint32_t bottomColor) {
  int64_t r = w->row;
  PrvFrameOut(w, r - 3, column, topColor, top);
  PrvFrameOut(w, r - 2, column, middleColor, middle);
  PrvFrameOut(w, r - 1, column, bottomColor, bottom);
}

// The label columns of a tab, from `column`: its title cut to the tab's width; the row below
// holds `bottom`. Returns the column after them.
int64_t TabLabel(const WinCtl* w, const Tab& tab, int64_t column, const uint8_t* outline,
                 uint32_t outlineColor, uint32_t labelColor, uint32_t bottom,
                 uint32_t bottomColor) {
  // `width` includes a blank column on either side of the title: a title 5 wide makes a tab of
  // width 7 with room for 5.
  uint32_t room = tab.width > 2 ? tab.width - 2 : 0;
  uint32_t used = 0;
  for (const char* p = tab.title; *p != '\0'; p = PrvNextChar(p)) {
    uint32_t character = WinPrintableCharacter(PrvGetChar(p));
    if (PrvCharWidth(character) != 1 || used == room) break;
    TabColumn(w, column++, Glyph(outline, kHorizontal), character, bottom, outlineColor, labelColor,
              bottomColor);
    ++used;
  }
  return column;
}

// Draws the tab row of a tab window: the pages' titles as tabs, the current one open towards
// the client area, arrows where tabs are scrolled out of the row.
void DrawTabRow(const WinCtl* w) {
  Tab tabs[WIN_TAB_FORMS];
  uint32_t count = 0;
  uint32_t current = 0;
  bool focused = WinFocus == w->handle;
  int64_t c = w->column;
  int64_t wd = w->viewColumns;
  int64_t start = c + 1;
  for (uint32_t slot = 0; slot < WIN_TAB_FORMS; ++slot) {
    SVC_HANDLE form = w->tabForms[slot];
    uint32_t locked = 0;
    const char* title = nullptr;
    // Empty slots and forms whose lock state cannot be read are left out, so `tabs` has no gaps
    // and its indices can differ from slot numbers. That is why `current` is translated from
    // w->currentTab below.
    if (form == 0 || WinIsFormLocked(form, &locked) != SVC_OK) continue;
    if (WinGetFormTitle(form, &title) != SVC_OK || title == nullptr) title = "";
    SVC_HANDLE page = 0;
    if (WinGetFormWindow(form, &page) == SVC_OK && page == WinFocus) focused = true;
    uint32_t width = 0;
    SUP_IGNORE_STATUS(WinGetLengthAndWidthOfString(title, nullptr, &width));
    width += 2;
    if (width > w->viewColumns / 2) width = w->viewColumns / 2;
    if (slot == w->currentTab) current = count;
    tabs[count++] = {title, width, locked != 0, start};
    // Adds 1 rather than 2 because neighbours share a border column: with c = 0 and three tabs of
    // width 7 the starts are 1, 9 and 17.
    start += width + 1;
  }
  if (count == 0) return;
  uint32_t frame = w->baseColor | (focused ? kBorderActive : kBorderInactive);
  uint32_t outlineColor = w->baseColor | kBorderInactive;
  uint32_t labelColor = w->baseColor | kTitleInactive;
  uint32_t arrowColor = w->baseColor | (focused ? kTitleActive : kTitleInactive);
  uint32_t first = 0;
  bool moreLeft = false;
  auto end = [&](uint32_t k) { return tabs[k].start + tabs[k].width + 1; };
  // Drops tabs on the left until the current one's right border is at c + wd - 2 or before. The
  // others shift by the dropped width plus the shared border, so the first one left starts at c +
  // 1 again. With c = 0, wd = 20 and starts 1, 9, 17 of width 7, the third ends at 25 > 18; one
  // shift moves it to 9, ending at 17. `first < count` must be tested first, since `current` can
  // reach `count`.
  while (first < count && end(current) > c + wd - 2) {
    int64_t shift = tabs[first].width + 1;
    for (uint32_t k = first + 1; k < count; ++k) tabs[k].start -= shift;
    if (current > first) {
      ++first;
    } else {
      // The current tab does not fit even as the first one, so the next tab takes its place. When
      // none is left, the function returns below before drawing.
      ++first;
      current = first;
    }
    moreLeft = true;
  }
  if (first >= count) return;
  // The whole frame takes the line style of the current tab: single for a locked form, double
  // otherwise.
  const uint8_t* set = tabs[current].locked ? kLineSingle : kLineDouble;
  int64_t r = w->row;
  int64_t h = w->viewRows;
  for (uint32_t i = 0; i < w->viewRows; ++i) {
    bool divider = RowDivider(w, i);
    PrvFrameOut(w, r + i, c - 1, frame, Glyph(set, divider ? kLeftTee : kVertical));
    PrvFrameOut(w, r + i, c + wd, frame, Glyph(set, divider ? kRightTee : kVertical));
  }
  BorderRow(w, set, r + h, frame, kBottomLeft, kBottomTee, kBottomRight);
  // Blanks the two upper rows above the side borders. The scroll arrows go into the middle row of
  // these columns, so they have to be drawn later.
  TabColumn(w, c - 1, ' ', ' ', Glyph(set, kTopLeft), frame, frame, frame);
  TabColumn(w, c + wd, ' ', ' ', Glyph(set, kTopRight), frame, frame, frame);
  uint32_t joining = Glyph(set, kHorizontal);
  // The first tab starts one column into the client width; the column before it is frame too.
  TabColumn(w, c, ' ', ' ', joining, frame, frame, frame);
  int64_t drawnTo = c + 1;
  bool moreRight = false;
  auto fits = [&](uint32_t k) { return tabs[k].start + tabs[k].width <= c + wd - 2; };
  // Tabs left of the current one draw their left border and leave the right one to the next tab.
  // Those to its right do the reverse, which is why their drawing begins at start + 1.
  for (uint32_t k = first; k < current; ++k) {
    if (!fits(k)) {
      moreRight = true;
      break;
    }
    const uint8_t* own = tabs[k].locked ? kLineSingle : kLineDouble;
    int64_t x = tabs[k].start;
    TabColumn(w, x++, Glyph(own, kTopLeft), Glyph(own, kVertical), joining, outlineColor,
              outlineColor, frame);
    TabColumn(w, x++, Glyph(own, kHorizontal), ' ', joining, outlineColor, labelColor, frame);
    x = TabLabel(w, tabs[k], x, own, outlineColor, labelColor, joining, frame);
    TabColumn(w, x++, Glyph(own, kHorizontal), ' ', joining, outlineColor, labelColor, frame);
    if (x > drawnTo) drawnTo = x;
  }
  for (uint32_t k = current + 1; k < count && !moreRight; ++k) {
    if (!fits(k)) {
      moreRight = true;
      break;
    }
    const uint8_t* own = tabs[k].locked ? kLineSingle : kLineDouble;
    int64_t x = tabs[k].start + 1;
    TabColumn(w, x++, Glyph(own, kHorizontal), ' ', joining, outlineColor, labelColor, frame);
    x = TabLabel(w, tabs[k], x, own, outlineColor, labelColor, joining, frame);
    TabColumn(w, x++, Glyph(own, kHorizontal), ' ', joining, outlineColor, labelColor, frame);
    TabColumn(w, x++, Glyph(own, kTopRight), Glyph(own, kVertical), joining, outlineColor,
              outlineColor, frame);
    if (x > drawnTo) drawnTo = x;
  }
  // Drawn after its neighbours, with both borders, so the shared columns end up in its style and
  // colour. The blank bottom row between two outward corners opens it to the client area.
  int64_t x = tabs[current].start;
  TabColumn(w, x++, Glyph(set, kTopLeft), Glyph(set, kVertical), Glyph(set, kBottomRight), frame,
            frame, frame);
  TabColumn(w, x++, Glyph(set, kHorizontal), ' ', ' ', frame, labelColor, frame);
  x = TabLabel(w, tabs[current], x, set, frame, labelColor, ' ', frame);
  TabColumn(w, x++, Glyph(set, kHorizontal), ' ', ' ', frame, labelColor, frame);
  TabColumn(w, x++, Glyph(set, kTopRight), Glyph(set, kVertical), Glyph(set, kBottomLeft), frame,
            frame, frame);
  if (x > drawnTo) drawnTo = x;
  for (int64_t k = drawnTo; k < c + wd; ++k)
    TabColumn(w, k, ' ', ' ', joining, frame, frame, frame);
  if (moreRight) PrvFrameOut(w, r - 2, c + wd, arrowColor, Glyph(kLineSingle, kArrowRight));
  if (moreLeft) PrvFrameOut(w, r - 2, c - 1, arrowColor, Glyph(kLineSingle, kArrowLeft));
}

}  // namespace

const uint8_t kLineSingle[WIN_LINE_SET] = {1,  2,  3,  4,  5,  6,  7,  8,  9, 11,
                                           12, 25, 26, 27, 28, 29, 30, 13, 10};
const uint8_t kLineDouble[WIN_LINE_SET] = {14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                           24, 25, 26, 27, 28, 29, 30, 13, 10};

// Draws in layers, so order matters: the dividers come last and run across the whole client area,
// replacing indicator cells they meet. A hidden window draws nothing, and a tab window takes
// DrawTabRow instead of these steps.
void PrvDrawBorder(const WinCtl* w) {
  if ((w->style & WIN_STYLE_HIDDEN) != 0) return;
  if ((w->style & WIN_STYLE_TAB) != 0) {
    DrawTabRow(w);
    return;
  }
  bool focused = WinFocus == w->handle;
  uint32_t border = w->baseColor | (focused ? kBorderActive : kBorderInactive);
  uint32_t titleColor = w->baseColor | (focused ? kTitleActive : kTitleInactive);
  const uint8_t* set = (w->style & (WIN_STYLE_SINGLE | WIN_STYLE_DOUBLE)) == WIN_STYLE_DOUBLE ||
                               (w->style & (WIN_STYLE_SINGLE | WIN_STYLE_DOUBLE)) ==
                                   (WIN_STYLE_SINGLE | WIN_STYLE_DOUBLE)
                           ? kLineDouble
                           : kLineSingle;
  int64_t r = w->row;
  int64_t c = w->column;
  int64_t h = w->viewRows;
  int64_t wd = w->viewColumns;
  uint32_t t = PrvTitleLines(w->style);
  IndicatorColumn(w, border);
  if (PrvBordered(w->style)) {
    for (uint32_t i = 0; i < w->viewRows; ++i) {
      bool divider = RowDivider(w, i);
      PrvFrameOut(w, r + i, c - 1, border, Glyph(set, divider ? kLeftTee : kVertical));
      PrvFrameOut(w, r + i, c + wd, border, Glyph(set, divider ? kRightTee : kVertical));
    }
    BorderRow(w, set, r + h, border, kBottomLeft, kBottomTee, kBottomRight);
    if (t > 0) {
      // With titles, the border needs t + 2 rows above the client area. For r = 9 and t = 1 the
      // top line is row 6, the title row 7 and the separator row 8.
      int64_t top = r - t - 2;
      PrvFrameOut(w, top, c - 1, border, Glyph(set, kTopLeft));
      for (int64_t j = 0; j < wd; ++j) PrvFrameOut(w, top, c + j, border, Glyph(set, kHorizontal));
      PrvFrameOut(w, top, c + wd, border, Glyph(set, kTopRight));
      for (uint32_t k = 0; k < t; ++k) {
        PrvFrameOut(w, top + 1 + k, c - 1, border, Glyph(set, kVertical));
        PrvFrameOut(w, top + 1 + k, c + wd, border, Glyph(set, kVertical));
      }
      BorderRow(w, set, r - 1, border, kLeftTee, kTopTee, kRightTee);
    } else {
      BorderRow(w, set, r - 1, border, kTopLeft, kTopTee, kTopRight);
    }
  }
  for (uint32_t k = 0; k < t; ++k) {
    // Without a border there is no separator, so the titles end right above the client area: r = 9
    // and t = 2 give rows 7 and 8.
    int64_t row = PrvBordered(w->style) ? r - t - 1 + k : r - t + k;
    TitleLine(w, row, w->titles[k], titleColor);
  }
  for (uint32_t i = 0; i < w->viewRows; ++i) {
    if (!RowDivider(w, i)) continue;
    for (uint32_t j = 0; j < w->viewColumns; ++j) {
      PrvFrameOut(w, r + i, c + j, border, Glyph(set, ColumnDivider(w, j) ? kCross : kHorizontal));
    }
  }
  // Both divider loops draw a cross where a row and a column divider meet, so neither spoils the
  // other's crossings.
  for (uint32_t j = 0; j < w->viewColumns; ++j) {
    if (!ColumnDivider(w, j)) continue;
    for (uint32_t i = 0; i < w->viewRows; ++i) {
      PrvFrameOut(w, r + i, c + j, border, Glyph(set, RowDivider(w, i) ? kCross : kVertical));
    }
  }
}

// Stores a private copy that the window owns, so the caller may free `text` afterwards. A null
// text removes the title, and a line number out of range is ignored with SVC_OK.
uint32_t WinSetTitle(SVC_HANDLE window, uint32_t line, const char* text) {
  if (line >= WIN_TITLE_LINES) return SVC_OK;
  WinPin pin(window);
  if (pin.get() == nullptr) return pin.status();
  WinCtl* w = pin.get();
  if (w->titles[line] != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(w->titles[line]));
  // Cleared before the allocation, so a failure leaves the line untitled instead of pointing at
  // released memory.
  w->titles[line] = nullptr;
  if (text == nullptr) return SVC_OK;
  size_t length = std::strlen(text) + 1;
  void* copy = nullptr;
  uint32_t status = SvcAllocateMemory(static_cast<uint32_t>(length), 0, "Win: WinTtl", &copy);
  if (status != SVC_OK) return status;
  std::memcpy(copy, text, length);
  w->titles[line] = static_cast<char*>(copy);
  PrvDrawBorder(w);
  return SVC_OK;
}

namespace {

// Shared by both directions. A position outside the view or beyond the flag array is ignored with
// SVC_OK; a nonzero flag is stored as 1.
uint32_t SetDivider(SVC_HANDLE window, uint32_t position, uint32_t flag, bool column) {
  WinPin pin(window);
  if (pin.get() == nullptr) return pin.status();
  WinCtl* w = pin.get();
  uint32_t limit = column ? w->viewColumns : w->viewRows;
  uint32_t capacity = column ? WIN_COLUMN_DIVIDERS : WIN_ROW_DIVIDERS;
  if (position >= limit || position >= capacity) return SVC_OK;
  (column ? w->columnDividers : w->rowDividers)[position] = flag != 0 ? 1 : 0;
  // While updates are deferred, the work is only noted in the style bits and the flag array
  // already holds the new state.
  if (w->deferCount > 0) {
    w->style |= WIN_STYLE_PENDING_MASK | WIN_STYLE_PENDING_WINDOW;
    return SVC_OK;
  }
  // The mask comes first, because the redraw consults it to decide which cells may be drawn.
  PrvRecomputeMask();
  return WinUpdateWindow(window);
}

}  // namespace

uint32_t WinSetVerticalBorder(SVC_HANDLE window, uint32_t column, uint32_t flag) {
  return SetDivider(window, column, flag, true);
}

uint32_t WinSetHorizontalBorder(SVC_HANDLE window, uint32_t row, uint32_t flag) {
  return SetDivider(window, row, flag, false);
}

uint32_t WinSetScrollIndicators(SVC_HANDLE window, uint32_t moreAbove, uint32_t moreBelow) {
  WinPin pin(window);
  if (pin.get() == nullptr) return pin.status();
  WinCtl* w = pin.get();
  uint32_t style = w->style & ~(WIN_STYLE_MORE_ABOVE | WIN_STYLE_MORE_BELOW);
  if (moreAbove != 0) style |= WIN_STYLE_MORE_ABOVE;
  if (moreBelow != 0) style |= WIN_STYLE_MORE_BELOW;
  // Unchanged indicators cost no redraw, so callers can report the scroll state as often as they
  // like.
  if (style == w->style) return SVC_OK;
  w->style = style;
  PrvDrawBorder(w);
  return SVC_OK;
}
