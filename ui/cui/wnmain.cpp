// Windows, their stacking order and focus, the screen mask that gives every screen cell to
// one window, and the redraw rules that make a covered cell never drawn.
#include <cstring>

#include "cui/keys.h"
#include "sup/fault.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "wnint.h"

// Tracks open text windows and decides which of them may write to a given screen cell. Slot 0 of
// the stacking array is the topmost window, and the mask holds an owner and a kind, client or
// frame, for a screen position. Operations change a window's record or its place in the stack,
// then WinUpdateScreen rebuilds the mask from bottom to top and redraws through it, so the mask
// has to be current before anything is drawn. Deferred windows collect pending bits that the
// outermost WinEndDefer turns into one redraw. PrvStartWindows has to run first, because it starts
// the driver and allocates the mask.
SVC_HANDLE WinZOrder[WIN_ZORDER_SLOTS];
SVC_HANDLE WinFocus = 0;
WinMaskEntry* WinMask = nullptr;
// Counted in entries, not bytes: a screen of 25 rows by 80 columns gives 2000.
uint32_t WinMaskSize = 0;
// First row available to centred windows; WinOpenHeader moves it below the header.
uint32_t WinTopLine = 0;
// One past the last row used for centring, so the usable height is WinBottomLine minus WinTopLine.
uint32_t WinBottomLine = 25;
SVC_HANDLE WinHeader = 0;
SVC_HANDLE WinKey = 0;

namespace {

constexpr const char* kWindowTag = "Win: WinCtl";
constexpr const char* kBufferTag = "Win: WinBuf";
constexpr const char* kTitleTag = "Win: WinTtl";
constexpr const char* kMaskTag = "Win: WinMsk";
constexpr uint32_t kHeaderStyle = 4;
constexpr uint32_t kKeyStyle = 5;
constexpr uint32_t kKeyBufferRows = 16;
constexpr uint32_t kKeyDividerFromRight = 13;

// Shifts the stack down one slot and puts the window on top. When the array is full, the handle in
// the last slot drops out; that window stays open but is no longer masked or redrawn.
void AddToZOrder(SVC_HANDLE window) {
  std::memmove(&WinZOrder[1], &WinZOrder[0], (WIN_ZORDER_SLOTS - 1) * sizeof(SVC_HANDLE));
  WinZOrder[0] = window;
}

// Closes the gap so that used slots stay contiguous from slot 0, which PrvStopWindows relies on
// when it takes an empty slot 0 as the end. A handle that is not stacked changes nothing.
void RemoveFromZOrder(SVC_HANDLE window) {
  for (uint32_t i = 0; i < WIN_ZORDER_SLOTS; ++i) {
    if (WinZOrder[i] != window) continue;
    std::memmove(&WinZOrder[i], &WinZOrder[i + 1], (WIN_ZORDER_SLOTS - 1 - i) * sizeof(SVC_HANDLE));
    WinZOrder[WIN_ZORDER_SLOTS - 1] = 0;
    return;
  }
}

// A handle that cannot be pinned counts as hidden, so TopmostVisible passes over it.
bool IsHidden(SVC_HANDLE handle) {
  WinPin pin(handle);
  return pin.get() == nullptr || (pin.get()->style & WIN_STYLE_HIDDEN) != 0;
}

SVC_HANDLE TopmostVisible() {
  for (SVC_HANDLE handle : WinZOrder) {
    if (handle != 0 && !IsHidden(handle)) return handle;
  }
  // With no visible window this yields the top hidden one, or 0 when the stack is empty.
  return WinZOrder[0];
}

// Coordinates are signed and 64 bits wide so that a frame edge above or left of the screen can be
// negative and is skipped. Later calls overwrite earlier ones, which MarkWindow and
// PrvRecomputeMask both depend on.
void MarkRect(SVC_HANDLE owner, int64_t row, int64_t column, int64_t rows, int64_t columns,
              uint32_t flags) {
  for (int64_t r = row; r < row + rows; ++r) {
    if (r < 0 || r >= WinRows) continue;
    for (int64_t c = column; c < column + columns; ++c) {
      if (c < 0 || c >= WinColumns) continue;
      WinMaskEntry& entry = WinMask[r * WinColumns + c];
      entry.owner = owner;
      entry.flags = flags;
    }
  }
}

// The whole viewport is marked as client first, then the frame parts go over it. The order matters
// because indicator columns and dividers lie inside the viewport and would otherwise be taken for
// client cells.
void MarkWindow(const WinCtl* w) {
  int64_t r = w->row;
  int64_t c = w->column;
  int64_t h = w->viewRows;
  int64_t wd = w->viewColumns;
  int64_t t = PrvTitleLines(w->style);
  SVC_HANDLE owner = w->handle;
  MarkRect(owner, r, c, h, wd, WIN_MASK_CLIENT);
  // If both indicator bits are set, the two-column form wins.
  if ((w->style & WIN_STYLE_INDICATOR2) != 0) {
    MarkRect(owner, r, c, h, 2, WIN_MASK_FRAME);
  } else if ((w->style & WIN_STYLE_INDICATOR1) != 0) {
    MarkRect(owner, r, c, h, 1, WIN_MASK_FRAME);
  }
  if (PrvBordered(w->style)) {
    if (t > 0) {
      // The frame above a titled border is t + 2 rows high. With the viewport at row 10 and two
      // title lines it starts at row 6 and covers rows 6 to 9, matching PrvFrameAbove; wd + 2
      // columns take in both side edges.
      MarkRect(owner, r - t - 2, c - 1, t + 2, wd + 2, WIN_MASK_FRAME);
    } else {
      MarkRect(owner, r - 1, c - 1, 1, wd + 2, WIN_MASK_FRAME);
    }
    MarkRect(owner, r, c - 1, h, 1, WIN_MASK_FRAME);
    MarkRect(owner, r, c + wd, h, 1, WIN_MASK_FRAME);
    MarkRect(owner, r + h, c - 1, 1, wd + 2, WIN_MASK_FRAME);
  } else if (t > 0) {
    MarkRect(owner, r - t, c, t, wd, WIN_MASK_FRAME);
  }
  // Dividers are indexed from the viewport's first row, not the buffer's, so panning does not move
  // them.
  for (uint32_t i = 0; i < w->viewRows && i < WIN_ROW_DIVIDERS; ++i) {
    if (w->rowDividers[i] != 0) MarkRect(owner, r + i, c, 1, wd, WIN_MASK_FRAME);
  }
  for (uint32_t j = 0; j < w->viewColumns && j < WIN_COLUMN_DIVIDERS; ++j) {
    if (w->columnDividers[j] != 0) MarkRect(owner, r, c + j, h, 1, WIN_MASK_FRAME);
  }
}

// Runs when a window is opened; WinSetWindowPos and WinResizeViewport store their values without
// it. The row and column name the first client cell, so they must leave room for the frame above
// and to the left.
void ValidatePosition(WinCtl* w) {
  uint32_t f = PrvFrameAbove(w->style);
  uint32_t b = PrvBordered(w->style) ? 1 : 0;
  if (w->viewRows > w->bufferRows) w->viewRows = w->bufferRows;
  if (w->viewColumns > w->bufferColumns) w->viewColumns = w->bufferColumns;
  // Also catches negative positions given to WinOpen, which have become huge unsigned numbers by
  // now.
  if (w->row > WinRows) w->row = f;
  if (w->column > WinColumns) w->column = b;
  if (w->row < f) w->row = f;
  if (w->column < b) w->column = b;
  // Shrinks the view instead of moving the window. On 25 rows, a bordered view of 10 rows at row
  // 20 gives 20 + 10 + 1 = 31, so it is cut to 25 - 1 - 20 = 4 rows, and the lower border lands on
  // row 24.
  if (w->row + w->viewRows + b >= WinRows) w->viewRows = WinRows - b - w->row;
  if (w->column + w->viewColumns + b >= WinColumns) w->viewColumns = WinColumns - b - w->column;
}

// Releases what the record points to, not the record itself, which goes with the handle. Pointers
// are cleared as they are released.
void FreeWindowMemory(WinCtl* w) {
  for (char*& title : w->titles) {
    if (title != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(title));
    title = nullptr;
  }
  if (w->cells != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(w->cells));
  w->cells = nullptr;
}

}  // namespace

uint32_t PrvTitleLines(uint32_t style) {
  // The title bits are matched as one value, so a combination equal to none of the cases counts as
  // no title.
  switch (style & (WIN_STYLE_TITLE1 | WIN_STYLE_TITLE2 | WIN_STYLE_TITLE3)) {
    case WIN_STYLE_TITLE1:
      return 1;
    case WIN_STYLE_TITLE2:
      return 2;
    case WIN_STYLE_TITLE3:
      return 3;
    default:
      return 0;
  }
}

bool PrvBordered(uint32_t style) {
  return (style & (WIN_STYLE_SINGLE | WIN_STYLE_DOUBLE)) != 0;
}

// Rows needed between the window's top edge and its first client row: two title lines give 2
// without a border and 4 with one, while a border without a title needs 1.
uint32_t PrvFrameAbove(uint32_t style) {
  uint32_t t = PrvTitleLines(style);
  if (!PrvBordered(style)) return t;
  return t > 0 ? t + 2 : 1;
}

uint32_t WinAlloc(uint32_t size, const char* tag, void** pointer) {
  return SvcAllocateMemory(size, 0, tag, pointer);
}

uint32_t WinFree(void* pointer) {
  return SvcReleaseMemory(pointer);
}

uint32_t PrvStartWindows() {
  std::memset(WinZOrder, 0, sizeof WinZOrder);
  WinFocus = 0;
  WinHeader = 0;
  WinKey = 0;
  // The screen size is read after this call, when the mask is sized.
  uint32_t status = PrvInitScreenDriver();
  if (status != SVC_OK) return status;
  WinMaskSize = WinRows * WinColumns;
  void* mask = nullptr;
  // A failure status from this point takes the same path as a failed allocation, so the cleanup
  // below serves both.
  status = PrvFaultAt(kWinMaskPoint, 0);
  if (status == SVC_OK)
    status = SvcAllocateMemory(WinMaskSize * static_cast<uint32_t>(sizeof(WinMaskEntry)), 0,
                               kMaskTag, &mask);
  if (status != SVC_OK) {
    PrvDeinitScreenDriver();
    WinMaskSize = 0;
    return status;
  }
  WinMask = static_cast<WinMaskEntry*>(mask);
  // Owner 0 marks a cell that belongs to no window, which WinUpdateScreen paints as background.
  std::memset(WinMask, 0, WinMaskSize * sizeof(WinMaskEntry));
  WinTopLine = 0;
  WinBottomLine = WinRows;
  return SVC_OK;
}

void PrvStopWindows() {
  while (WinZOrder[0] != 0) {
    // A window that refuses to close is still taken off the stack; otherwise slot 0 would stay
    // occupied and the loop would not end.
    if (WinClose(WinZOrder[0]) != SVC_OK) RemoveFromZOrder(WinZOrder[0]);
  }
  // Windows beyond the stacking order's slots fell out of it but are still open.
  SVC_HANDLE left = 0;
  // The search restarts from 0 after a close, since the handle just released cannot serve as a
  // position. The first failed close ends the loop, because restarting would find the same window
  // again.
  while (SvcGetNextHandle(HANDLE_TYPE_WINDOW, &left) == SVC_OK && left != 0) {
    if (WinClose(left) != SVC_OK) break;
    left = 0;
  }
  WinHeader = 0;
  WinKey = 0;
  // The mask goes after the windows, since each WinClose above redraws through it, and the driver
  // is shut down last.
  if (WinMask != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(WinMask));
  WinMask = nullptr;
  WinMaskSize = 0;
  PrvDeinitScreenDriver();
}

uint32_t WinOpen(const char* title, uint32_t style, uint32_t bufferRows, uint32_t bufferColumns,
                 int32_t row, int32_t column, uint32_t viewRows, uint32_t viewColumns,
                 SVC_HANDLE* window) {
  // A size of zero is taken from its counterpart, in either direction: a view of 10 rows with a
  // buffer of 0 gets a 10-row buffer, and the reverse.
  if (bufferRows == 0) bufferRows = viewRows;
  if (bufferColumns == 0) bufferColumns = viewColumns;
  if (viewRows == 0) viewRows = bufferRows;
  if (viewColumns == 0) viewColumns = bufferColumns;
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_WINDOW, sizeof(WinCtl), kWindowTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* w = static_cast<WinCtl*>(object);
  // Clearing the record gives null titles, no dividers, a pan of 0 and no deferral, which the
  // cleanup and drawing code rely on.
  std::memset(w, 0, sizeof *w);
  w->handle = handle;
  // The product is formed in 64 bits so that a buffer too large for the 32-bit allocation size is
  // refused instead of wrapping to a small one.
  uint64_t cellCount = static_cast<uint64_t>(bufferRows) * bufferColumns;
  void* cells = nullptr;
  status = cellCount * sizeof(WinCell) > UINT32_MAX
               ? SVC_NO_MEMORY
               : SvcAllocateMemory(static_cast<uint32_t>(cellCount * sizeof(WinCell)), 0,
                                   kBufferTag, &cells);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_WINDOW, handle));
    return status;
  }
  w->cells = static_cast<WinCell*>(cells);
  if ((style & WIN_STYLE_TAB) != 0) {
    // Tab windows lose whatever style bits 4 to 8 held, get a single border with one title line
    // and start hidden, so they take no focus on opening.
    style = (style & ~0x1F0u) | WIN_STYLE_TITLE1 | WIN_STYLE_SINGLE | WIN_STYLE_HIDDEN;
  }
  w->baseColor = (style & WIN_STYLE_PALETTE) << WIN_COLOR_PALETTE_SHIFT;
  w->color = w->baseColor;
  for (uint64_t i = 0; i < cellCount; ++i) w->cells[i] = {w->color, ' '};
  w->style = style;
  w->bufferRows = bufferRows;
  w->bufferColumns = bufferColumns;
  w->viewRows = viewRows;
  w->viewColumns = viewColumns;
  uint32_t f = PrvFrameAbove(style);
  uint32_t b = PrvBordered(style) ? 1 : 0;
  if (row == -1) {
    uint32_t a = WinBottomLine - WinTopLine;
    if (a >= f + b + w->viewRows) {
      // An odd spare row goes above the window. With 25 rows, a plain border and a 10-row view,
      // (25 - 12 + 1) >> 1 = 7, so the first client row is 8 and the frame spans rows 7 to 18.
      w->row = f + ((a - (f + b + w->viewRows) + 1) >> 1) + WinTopLine;
    } else {
      // Too tall to centre: the view is cut to the rows left after the frame.
      w->viewRows = a > f + b ? a - f - b : 0;
      w->row = f + WinTopLine;
    }
  } else {
    w->row = static_cast<uint32_t>(row);
  }
  if (column == -1) {
    // A view wider than the screen wraps the unsigned subtraction to a huge column.
    // ValidatePosition then resets it to the first column the border allows and narrows the view:
    // 100 columns with a border on an 80-column screen become 78 starting at column 1.
    w->column =
        b != 0 ? ((WinColumns - w->viewColumns - 2) >> 1) + 1 : (WinColumns - w->viewColumns) >> 1;
  } else {
    w->column = static_cast<uint32_t>(column);
  }
  if (title != nullptr) {
    size_t length = std::strlen(title) + 1;
    void* copy = nullptr;
    // A failed title copy is not an error; the window opens with that title pointer null.
    if (SvcAllocateMemory(static_cast<uint32_t>(length), 0, kTitleTag, &copy) == SVC_OK) {
      std::memcpy(copy, title, length);
      w->titles[0] = static_cast<char*>(copy);
    }
  }
  // The deferred style counts as one WinBeginDefer, so the caller owes a WinEndDefer before the
  // window is painted by this route.
  if ((style & WIN_STYLE_DEFERRED) != 0) w->deferCount = 1;
  ValidatePosition(w);
  AddToZOrder(handle);
  status = SvcSetHandleReady(HANDLE_TYPE_WINDOW, handle);
  if (status != SVC_OK) {
    // Undone before the handle is released, so that the stack does not keep a handle to a window
    // that failed to open.
    RemoveFromZOrder(handle);
    FreeWindowMemory(w);
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_WINDOW, handle));
    return status;
  }
  if ((style & WIN_STYLE_HIDDEN) == 0) {
    WinFocus = handle;
    if ((style & WIN_STYLE_DEFERRED) != 0) {
      w->style |= WIN_STYLE_PENDING_SCREEN | WIN_STYLE_PENDING_MASK;
    } else {
      SUP_IGNORE_STATUS(WinUpdateScreen());
    }
  }
  *window = handle;
  return SVC_OK;
}

uint32_t WinClose(SVC_HANDLE window) {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_WINDOW, window, &object);
  if (status != SVC_OK) return status;
  FreeWindowMemory(static_cast<WinCtl*>(object));
  // Unstacked before the focus is chosen below, or TopmostVisible could hand the focus back to the
  // closing window.
  RemoveFromZOrder(window);
  if (WinHeader == window) WinHeader = 0;
  if (WinKey == window) WinKey = 0;
  if (WinFocus == window) WinFocus = TopmostVisible();
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_WINDOW, window));
  SUP_IGNORE_STATUS(WinUpdateScreen());
  return SVC_OK;
}

namespace {

// Changes a window's record under its pin, then redraws the whole screen.
template <typename Change>
uint32_t ChangeAndRedraw(SVC_HANDLE window, Change change) {
  {
    WinPin pin(window);
    if (pin.get() == nullptr) return pin.status();
    change(pin.get());
  }
  SUP_IGNORE_STATUS(WinUpdateScreen());
  return SVC_OK;
}

}  // namespace

// Only the style bit changes: the window keeps its buffer, its stacking slot and the focus if it
// had it, so WinShowWindow brings it back in the same place.
uint32_t WinHideWindow(SVC_HANDLE window) {
  return ChangeAndRedraw(window, [](WinCtl* w) { w->style |= WIN_STYLE_HIDDEN; });
}

uint32_t WinShowWindow(SVC_HANDLE window) {
  return ChangeAndRedraw(window, [](WinCtl* w) { w->style &= ~WIN_STYLE_HIDDEN; });
}

// The pin is used here just to prove the handle before the stack changes. A window that had
// dropped out of a full stack gets a slot again this way; the focus does not move.
uint32_t WinBringWindowToTop(SVC_HANDLE window) {
  return ChangeAndRedraw(window, [window](WinCtl*) {
    RemoveFromZOrder(window);
    AddToZOrder(window);
  });
}

uint32_t WinSetFocusWindow(SVC_HANDLE window) {
  return ChangeAndRedraw(window, [window](WinCtl*) { WinFocus = window; });
}

uint32_t WinGetFocusWindow(SVC_HANDLE* window) {
  *window = WinFocus;
  return SVC_OK;
}

uint32_t WinGetWindowSize(SVC_HANDLE window, uint32_t* rows, uint32_t* columns) {
  WinPin pin(window);
  if (pin.get() == nullptr) return pin.status();
  if (rows != nullptr) *rows = pin.get()->viewRows;
  if (columns != nullptr) *columns = pin.get()->viewColumns;
  return SVC_OK;
}

uint32_t WinGetWindowPos(SVC_HANDLE window, uint32_t* row, uint32_t* column) {
  WinPin pin(window);
  if (pin.get() == nullptr) return pin.status();
  if (row != nullptr) *row = pin.get()->row;
  if (column != nullptr) *column = pin.get()->column;
  return SVC_OK;
}

uint32_t WinSetWindowPos(SVC_HANDLE window, uint32_t row, uint32_t column) {
  uint32_t style = 0;
  {
    WinPin pin(window);
    if (pin.get() == nullptr) return pin.status();
    pin.get()->row = row;
    pin.get()->column = column;
    style = pin.get()->style;
  }
  // The pin is released before the redraw, which pins the stacked windows itself. A hidden window
  // owns no cells, so moving it needs no redraw.
  if ((style & WIN_STYLE_HIDDEN) == 0) SUP_IGNORE_STATUS(WinUpdateScreen());
  return SVC_OK;
}

uint32_t WinGetWindowStyle(SVC_HANDLE window, uint32_t* style) {
  WinPin pin(window);
  if (pin.get() == nullptr) return pin.status();
  *style = pin.get()->style;
  return SVC_OK;
}

uint32_t WinSetWindowStyle(SVC_HANDLE window, uint32_t style) {
  {
    WinPin pin(window);
    if (pin.get() == nullptr) return pin.status();
    // Replaces the whole word, including the deferred and pending bits kept in it; to change one
    // bit, start from WinGetWindowStyle.
    pin.get()->style = style;
  }
  if ((style & WIN_STYLE_HIDDEN) == 0) SUP_IGNORE_STATUS(WinUpdateScreen());
  return SVC_OK;
}

// A value of -1 keeps that dimension, and larger requests are cut to the buffer: 20 rows on a
// 16-row buffer give 16. Other negative values turn into huge unsigned ones and so also select the
// full buffer.
uint32_t WinResizeViewport(SVC_HANDLE window, int32_t rows, int32_t columns) {
  bool changed = false;
  {
    WinPin pin(window);
    if (pin.get() == nullptr) return pin.status();
    WinCtl* w = pin.get();
    if (rows != -1) {
      uint32_t cut =
          static_cast<uint32_t>(rows) > w->bufferRows ? w->bufferRows : static_cast<uint32_t>(rows);
      changed = changed || cut != w->viewRows;
      w->viewRows = cut;
    }
    if (columns != -1) {
      uint32_t cut = static_cast<uint32_t>(columns) > w->bufferColumns
                         ? w->bufferColumns
                         : static_cast<uint32_t>(columns);
      changed = changed || cut != w->viewColumns;
      w->viewColumns = cut;
    }
  }
  if (changed) SUP_IGNORE_STATUS(WinUpdateScreen());
  return SVC_OK;
}

uint32_t WinSetPan(SVC_HANDLE window, int32_t row, int32_t column) {
  WinPin pin(window);
  if (pin.get() == nullptr) return pin.status();
  WinCtl* w = pin.get();
  if (row != -1) {
    // The furthest pan that still fills the view: a 16-row buffer with 4 rows showing stops at row
    // 12.
    int32_t most = static_cast<int32_t>(w->bufferRows - w->viewRows);
    w->panRow = row > most ? most : row;
  }
  if (column != -1) {
    int32_t most = static_cast<int32_t>(w->bufferColumns - w->viewColumns);
    w->panColumn = column > most ? most : column;
  }
  if (w->deferCount > 0) {
    w->style |= WIN_STYLE_PENDING_WINDOW;
  } else {
    // Panning changes neither the frame nor cell ownership, so the client area is redrawn without
    // rebuilding the mask.
    PrvUpdateClient(w);
  }
  return SVC_OK;
}

uint32_t WinGetPan(SVC_HANDLE window, int32_t* row, int32_t* column) {
  WinPin pin(window);
  if (pin.get() == nullptr) return pin.status();
  if (row != nullptr) *row = pin.get()->panRow;
  if (column != nullptr) *column = pin.get()->panColumn;
  return SVC_OK;
}

// Calls nest; the redraw waits for the matching last WinEndDefer.
uint32_t WinBeginDefer(SVC_HANDLE window) {
  WinPin pin(window);
  if (pin.get() == nullptr) return pin.status();
  pin.get()->style |= WIN_STYLE_DEFERRED;
  ++pin.get()->deferCount;
  return SVC_OK;
}

uint32_t WinEndDefer(SVC_HANDLE window) {
  uint32_t pending = 0;
  {
    WinPin pin(window);
    if (pin.get() == nullptr) return pin.status();
    WinCtl* w = pin.get();
    if (w->deferCount > 0) --w->deferCount;
    if (w->deferCount > 0) return SVC_OK;
    w->style &= ~WIN_STYLE_DEFERRED;
    // Pending bits are collected and cleared under the pin, then acted on after it is released.
    pending =
        w->style & (WIN_STYLE_PENDING_SCREEN | WIN_STYLE_PENDING_MASK | WIN_STYLE_PENDING_WINDOW);
    w->style &= ~pending;
  }
  // A full redraw includes the other two kinds of pending work, so it returns at once. Otherwise
  // the mask is rebuilt before the window is drawn through it.
  if ((pending & WIN_STYLE_PENDING_SCREEN) != 0) return WinUpdateScreen();
  if ((pending & WIN_STYLE_PENDING_MASK) != 0) PrvRecomputeMask();
  if ((pending & WIN_STYLE_PENDING_WINDOW) != 0) return WinUpdateWindow(window);
  return SVC_OK;
}

void PrvRecomputeMask() {
  if (WinMask == nullptr) return;
  std::memset(WinMask, 0, WinMaskSize * sizeof(WinMaskEntry));
  // Goes from the last slot down to slot 0, so higher windows overwrite the claims of those
  // beneath. Hidden windows claim nothing and leave their cells to whatever lies below.
  for (uint32_t i = WIN_ZORDER_SLOTS; i-- > 0;) {
    if (WinZOrder[i] == 0) continue;
    WinPin pin(WinZOrder[i]);
    if (pin.get() == nullptr || (pin.get()->style & WIN_STYLE_HIDDEN) != 0) continue;
    MarkWindow(pin.get());
  }
}

namespace {

void GateOut(const WinCtl* window, int64_t row, int64_t column, uint32_t color, uint32_t character,
             uint32_t flag) {
  if (WinMask == nullptr || row < 0 || column < 0 || row >= WinRows || column >= WinColumns) {
    return;
  }
  uint32_t offset = static_cast<uint32_t>(row * WinColumns + column);
  const WinMaskEntry& entry = WinMask[offset];
  // Both owner and kind must match. The kind check keeps client text from overwriting a divider or
  // indicator column inside the same window's viewport.
  if (entry.owner != window->handle || entry.flags != flag) return;
  PrvPhyOut(offset, PrvScreenOut(color), WinPrintableCharacter(character));
}

}  // namespace

void PrvClientOut(const WinCtl* window, int64_t row, int64_t column, uint32_t color,
                  uint32_t character) {
  GateOut(window, row, column, color, character, WIN_MASK_CLIENT);
}

void PrvFrameOut(const WinCtl* window, int64_t row, int64_t column, uint32_t color,
                 uint32_t character) {
  GateOut(window, row, column, color, character, WIN_MASK_FRAME);
}

// Maps view cells to buffer cells through the pan offsets and stops at the buffer's edge, so view
// positions beyond the buffer are left undrawn.
void PrvUpdateClient(const WinCtl* w) {
  for (uint32_t i = 0; i < w->viewRows; ++i) {
    uint64_t bufferRow = static_cast<uint64_t>(w->panRow) + i;
    if (bufferRow >= w->bufferRows) break;
    for (uint32_t j = 0; j < w->viewColumns; ++j) {
      uint64_t bufferColumn = static_cast<uint64_t>(w->panColumn) + j;
      if (bufferColumn >= w->bufferColumns) break;
      const WinCell& cell = w->cells[bufferRow * w->bufferColumns + bufferColumn];
      PrvClientOut(w, static_cast<int64_t>(w->row) + i, static_cast<int64_t>(w->column) + j,
                   cell.color, cell.character);
    }
  }
}

// Takes buffer coordinates. A cell panned out of view returns before the deferral test and so
// requests no redraw. With panRow 8 and the window at row 5, buffer row 10 appears on screen row
// 7.
void PrvShowCell(WinCtl* w, uint32_t row, uint32_t column) {
  if (static_cast<int64_t>(row) < w->panRow ||
      static_cast<int64_t>(row) >= static_cast<int64_t>(w->panRow) + w->viewRows ||
      static_cast<int64_t>(column) < w->panColumn ||
      static_cast<int64_t>(column) >= static_cast<int64_t>(w->panColumn) + w->viewColumns) {
    return;
  }
  if (w->deferCount > 0) {
    w->style |= WIN_STYLE_PENDING_WINDOW;
    return;
  }
  const WinCell& cell = w->cells[static_cast<uint64_t>(row) * w->bufferColumns + column];
  PrvClientOut(w, static_cast<int64_t>(w->row) + row - w->panRow,
               static_cast<int64_t>(w->column) + column - w->panColumn, cell.color, cell.character);
}

// Draws through the mask as it stands, which is enough when only contents changed. After a change
// of place, size, visibility or order, WinUpdateScreen is needed instead.
uint32_t WinUpdateWindow(SVC_HANDLE window) {
  WinPin pin(window);
  if (pin.get() == nullptr) return pin.status();
  PrvDrawBorder(pin.get());
  PrvUpdateClient(pin.get());
  return SVC_OK;
}

uint32_t WinUpdateScreen() {
  PrvRecomputeMask();
  for (uint32_t i = WIN_ZORDER_SLOTS; i-- > 0;) {
    if (WinZOrder[i] != 0) SUP_IGNORE_STATUS(WinUpdateWindow(WinZOrder[i]));
  }
  if (WinMask == nullptr) return SVC_OK;
  uint32_t attribute = PrvScreenOut(WIN_BACKGROUND_ATTRIB);
  // Cells without an owner are painted here; without this, a closed or moved window would leave
  // its old text behind.
  for (uint32_t offset = 0; offset < WinMaskSize; ++offset) {
    if (WinMask[offset].owner == 0) PrvPhyOut(offset, attribute, WIN_BACKGROUND_CHAR);
  }
  return SVC_OK;
}

uint32_t WinOpenHeader(uint32_t rows) {
  uint32_t status =
      WinOpen(nullptr, kHeaderStyle, rows, WinColumns, 0, 0, rows, WinColumns, &WinHeader);
  // The line moves only after a successful open, so a failure leaves centring as it was.
  if (status == SVC_OK) WinTopLine = rows;
  return status;
}

uint32_t WinCloseHeader() {
  if (WinHeader != 0) SUP_IGNORE_STATUS(WinClose(WinHeader));
  WinHeader = 0;
  WinTopLine = 0;
  return SVC_OK;
}

uint32_t WinGetHeaderWindow(SVC_HANDLE* window) {
  *window = WinHeader;
  return SVC_OK;
}

// Puts a window with a 16-row buffer and one visible row on the last screen line. On a screen of
// 25 by 80 that is row 24, with the divider at column 67, and centring then ends before row 23.
uint32_t WinOpenKey() {
  uint32_t status = WinOpen(nullptr, kKeyStyle, kKeyBufferRows, WinColumns,
                            static_cast<int32_t>(WinRows - 1), 0, 1, WinColumns, &WinKey);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WinSetVerticalBorder(WinKey, WinColumns - kKeyDividerFromRight, 1));
  WinBottomLine = WinRows - 2;
  return SVC_OK;
}

uint32_t WinCloseKey() {
  if (WinKey != 0) SUP_IGNORE_STATUS(WinClose(WinKey));
  WinKey = 0;
  WinBottomLine = WinRows;
  return SVC_OK;
}

uint32_t WinClearTerminal() {
  PrvPhyClear();
  return WinUpdateScreen();
}

uint32_t WinGetDimensions(uint32_t* rows, uint32_t* columns) {
  if (rows != nullptr) *rows = WinRows;
  if (columns != nullptr) *columns = WinColumns;
  return SVC_OK;
}
