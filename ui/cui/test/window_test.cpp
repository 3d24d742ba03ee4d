// Windows, their stacking order and the screen mask, on the memory screen driver.
#include "window_fixture.h"

namespace {

// One centred window: what to open and where its client area should land. No wanted column count
// is listed because no case is wider than the screen, so the test compares the width with
// `columns`.
struct GeometryCase {
  const char* name;
  uint32_t style;
  uint32_t rows;
  uint32_t columns;
  uint32_t wantRow;
  uint32_t wantColumn;
  uint32_t wantRows;
};

// The wanted values are for the client area, without its frame. In the last case the two border
// lines make 7 rows: 1 + ((25 - 7 + 1) >> 1) = 10, and ((80 - 10 - 2) >> 1) + 1 = 35. The plain
// case adds no frame: (25 - 10 + 1) >> 1 = 8.
const GeometryCase kGeometry[] = {
    // f = 3, b = 1, a = 25: 3 + ((25 - 14 + 1) >> 1) = 9; ((80 - 40 - 2) >> 1) + 1 = 20.
    {"bordered with a title", WIN_STYLE_SINGLE | WIN_STYLE_TITLE1, 10, 40, 9, 20, 10},
    {"plain", 0, 10, 40, 8, 20, 10},
    // Taller than the area: cut to a - f - b rows, right below its frame.
    {"too tall", WIN_STYLE_SINGLE | WIN_STYLE_TITLE1, 30, 40, 3, 20, 21},
    {"bordered without titles", WIN_STYLE_DOUBLE, 5, 10, 10, 35, 5},
};

TEST_F(WindowTest, ACentredWindowSitsWhereItsFrameFitsTheScreen) {
  for (const GeometryCase& c : kGeometry) {
    SCOPED_TRACE(c.name);
    SVC_HANDLE window = Open(c.style, -1, -1, c.rows, c.columns);
    uint32_t row = 0, column = 0, rows = 0, columns = 0;
    ASSERT_EQ(WinGetWindowPos(window, &row, &column), 0u);
    ASSERT_EQ(WinGetWindowSize(window, &rows, &columns), 0u);
    EXPECT_EQ(row, c.wantRow);
    EXPECT_EQ(column, c.wantColumn);
    EXPECT_EQ(rows, c.wantRows);
    EXPECT_EQ(columns, c.columns);
    EXPECT_EQ(Owner(row, column), window);
    // Closed inside the loop so that the next case is placed on an empty screen.
    ASSERT_EQ(WinClose(window), 0u);
  }
}

// Cell (4, 4) lies in both windows and (2, 2) in the lower one alone, so the two cells tell
// stacking and visibility apart. A hidden window keeps its place in the order, and raising it
// while hidden shows at the next WinShowWindow.
TEST_F(WindowTest, AHiddenWindowOwnsNoCellAndShowingItKeepsTheOrder) {
  SVC_HANDLE lower = Open(WIN_STYLE_HIDDEN, 2, 2, 5, 10);
  EXPECT_EQ(Owner(4, 4), 0u);
  SVC_HANDLE upper = Open(0, 3, 3, 5, 10);
  ASSERT_EQ(WinShowWindow(lower), 0u);
  EXPECT_EQ(WinZOrder[0], upper);
  EXPECT_EQ(Owner(4, 4), upper);
  EXPECT_EQ(Owner(2, 2), lower);
  ASSERT_EQ(WinHideWindow(lower), 0u);
  EXPECT_EQ(Owner(2, 2), 0u);
  EXPECT_EQ(Screen().At(2, 2).character, WIN_BACKGROUND_CHAR);
  ASSERT_EQ(WinBringWindowToTop(lower), 0u);
  ASSERT_EQ(WinShowWindow(lower), 0u);
  EXPECT_EQ(Owner(4, 4), lower);
}

// The hidden window was opened after `first`, so a choice by stacking order alone would pick it.
TEST_F(WindowTest, ClosingTheFocusedWindowFocusesTheTopmostVisibleOne) {
  SVC_HANDLE first = Open(0, 1, 1, 3, 3);
  SVC_HANDLE hidden = Open(WIN_STYLE_HIDDEN, 5, 5, 3, 3);
  SVC_HANDLE focused = Open(0, 10, 10, 3, 3);
  SVC_HANDLE now = 0;
  ASSERT_EQ(WinGetFocusWindow(&now), 0u);
  EXPECT_EQ(now, focused);
  ASSERT_EQ(WinClose(focused), 0u);
  ASSERT_EQ(WinGetFocusWindow(&now), 0u);
  EXPECT_EQ(now, first);
  EXPECT_NE(now, hidden);
}

TEST_F(WindowTest, ALowerWindowsRedrawChangesNoCoveredCell) {
  SVC_HANDLE lower = Open(WIN_STYLE_SINGLE, 2, 2, 6, 20);
  SVC_HANDLE upper = Open(WIN_STYLE_SINGLE, 4, 6, 6, 20);
  ASSERT_NE(upper, 0u);
  ASSERT_EQ(WinPutsAt(lower, 0, 0, "xxxxxxxxxxxxxxxxxxxx"), 0u);
  ASSERT_EQ(WinPutsAt(lower, 3, 0, "yyyyyyyyyyyyyyyyyyyy"), 0u);
  // Drops the counts from opening and writing, so the checks below see the update alone.
  Screen().ClearWrites();
  ASSERT_EQ(WinUpdateWindow(lower), 0u);
  uint32_t drawn = 0;
  for (uint32_t r = 0; r < WinRows; ++r) {
    for (uint32_t c = 0; c < WinColumns; ++c) {
      const memory_driver::Cell& cell = Screen().At(r, c);
      if (Owner(r, c) != lower) {
        EXPECT_EQ(cell.writes, 0u) << r << "," << c;
      }
      drawn += cell.writes;
    }
  }
  // Without this the loop would also pass if the update drew nothing.
  EXPECT_GT(drawn, 0u);
  // Row 3 of the lower window is covered from the upper window's left border on.
  EXPECT_EQ(Screen().Row(5, 2, 3), "yyy");
  EXPECT_NE(Screen().At(5, 5).character, static_cast<uint32_t>('y'));
}

TEST_F(WindowTest, PanningIsClampedToTheBufferLessTheViewport) {
  SVC_HANDLE window = Open(0, 0, 0, 5, 10, nullptr, 20, 30);
  // The limits are 20 - 5 = 15 rows and 30 - 10 = 20 columns. The order of the cases matters: -1
  // keeps that axis, so the second expects column 20 from the first and the third expects row 3
  // from the second.
  struct {
    int32_t row, column, wantRow, wantColumn;
  } cases[] = {{100, 100, 15, 20}, {3, -1, 3, 20}, {-1, 4, 3, 4}, {15, 20, 15, 20}};
  for (const auto& c : cases) {
    ASSERT_EQ(WinSetPan(window, c.row, c.column), 0u);
    int32_t row = 0, column = 0;
    ASSERT_EQ(WinGetPan(window, &row, &column), 0u);
    EXPECT_EQ(row, c.wantRow);
    EXPECT_EQ(column, c.wantColumn);
  }
}

TEST_F(WindowTest, EndingADeferMoreOftenThanBeginningKeepsTheCountAtZero) {
  SVC_HANDLE window = Open(0, 0, 0, 5, 10);
  ASSERT_EQ(WinEndDefer(window), 0u);
  ASSERT_EQ(WinEndDefer(window), 0u);
  ASSERT_EQ(WinBeginDefer(window), 0u);
  ASSERT_EQ(WinPutsAt(window, 0, 0, "z"), 0u);
  // One begin after the surplus ends defers again: the cell waits for the end.
  EXPECT_NE(Screen().At(0, 0).character, static_cast<uint32_t>('z'));
  ASSERT_EQ(WinEndDefer(window), 0u);
  EXPECT_EQ(Screen().At(0, 0).character, static_cast<uint32_t>('z'));
}

TEST_F(WindowTest, TheHeaderAndKeyWindowsBoundTheCentredArea) {
  ASSERT_EQ(WinOpenHeader(3), 0u);
  ASSERT_EQ(WinOpenKey(), 0u);
  EXPECT_EQ(WinTopLine, 3u);
  EXPECT_EQ(WinBottomLine, 23u);
  EXPECT_EQ(Owner(24, 0), WinKey);
  EXPECT_EQ(WinMask[24 * 80 + 80 - 13].flags, static_cast<uint32_t>(WIN_MASK_FRAME));
  SVC_HANDLE window = Open(0, -1, -1, 30, 10);
  uint32_t row = 0, rows = 0;
  ASSERT_EQ(WinGetWindowPos(window, &row, nullptr), 0u);
  ASSERT_EQ(WinGetWindowSize(window, &rows, nullptr), 0u);
  EXPECT_EQ(row, 3u);
  EXPECT_EQ(rows, 20u);
  ASSERT_EQ(WinCloseKey(), 0u);
  ASSERT_EQ(WinCloseHeader(), 0u);
  EXPECT_EQ(WinTopLine, 0u);
  EXPECT_EQ(WinBottomLine, 25u);
  EXPECT_EQ(Owner(0, 0), 0u);
}

TEST_F(WindowTest, StoppingClosesEveryWindowAlsoThoseBeyondTheStackingOrder) {
  SVC_HANDLE first = Open(WIN_STYLE_HIDDEN, 0, 0, 1, 1);
  // Opening one window more than the order has slots pushes `first` out of it, so stopping cannot
  // rely on WinZOrder to find the windows.
  for (uint32_t i = 0; i < WIN_ZORDER_SLOTS; ++i) Open(WIN_STYLE_HIDDEN, 0, 0, 1, 1);
  for (SVC_HANDLE handle : WinZOrder) ASSERT_NE(handle, first);
  uint32_t count = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_WINDOW, &count), 0u);
  EXPECT_EQ(count, WIN_ZORDER_SLOTS + 1);
  PrvStopWindows();
  // Keeps TearDown from stopping the windows a second time.
  started_ = false;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_WINDOW, &count), 0u);
  EXPECT_EQ(count, 0u);
}

TEST_F(WindowTest, AStaleHandleIsRefusedAndChangesNothing) {
  SVC_HANDLE window = Open(0, 0, 0, 2, 2);
  ASSERT_EQ(WinClose(window), 0u);
  EXPECT_NE(WinClose(window), 0u);
  EXPECT_NE(WinPuts(window, "a"), 0u);
  EXPECT_NE(WinSetPan(window, 0, 0), 0u);
  EXPECT_EQ(WinZOrder[0], 0u);
}

}  // namespace
