// The frame of a window: border, dividers, title lines and their colours.
#include <algorithm>
#include <string>

#include "window_fixture.h"

namespace {

// Reads one cell of the memory driver's screen. A cell at or above WIN_GRAPHIC keeps its graphic
// number in the low byte. An ordinary character gives 0xFFFF, which no masked value can reach, so
// text never passes for a frame piece.
uint32_t Graphic(uint32_t row, uint32_t column) {
  uint32_t character = memory_driver::Current().At(row, column).character;
  return character >= WIN_GRAPHIC ? character & 0xFF : 0xFFFF;
}

// Graphic numbers of the single line set.
enum : uint32_t {
  kTopLeft = 1,
  kTopTee = 2,
  kTopRight = 3,
  kLeftTee = 4,
  kCross = 5,
  kRightTee = 6,
  kBottomLeft = 7,
  kBottomTee = 8,
  kBottomRight = 9,
  kHorizontal = 11,
  kVertical = 12,
};

// The client area starts at row 5, column 10 and is 6 by 20, so the border runs around it on rows
// 4 and 11 and columns 9 and 30. Divider positions count from the client's origin: vertical 5 is
// screen column 10 + 5 = 15, horizontal 2 is row 5 + 2 = 7.
TEST_F(WindowTest, DividersGiveTeesAtTheBorderAndCrossesWhereTheyMeet) {
  SVC_HANDLE window = Open(WIN_STYLE_SINGLE, 5, 10, 6, 20);
  ASSERT_EQ(WinSetVerticalBorder(window, 5, 1), 0u);
  ASSERT_EQ(WinSetHorizontalBorder(window, 2, 1), 0u);
  struct {
    uint32_t row, column, graphic;
  } cells[] = {
      {4, 9, kTopLeft},     {4, 15, kTopTee},     {4, 30, kTopRight},     {4, 14, kHorizontal},
      {11, 9, kBottomLeft}, {11, 15, kBottomTee}, {11, 30, kBottomRight}, {7, 9, kLeftTee},
      {7, 30, kRightTee},   {7, 15, kCross},      {7, 12, kHorizontal},   {5, 15, kVertical},
      {5, 9, kVertical},
  };
  for (const auto& c : cells) {
    EXPECT_EQ(Graphic(c.row, c.column), c.graphic) << c.row << "," << c.column;
  }
  // The mask holds 80 entries to a row. Column 12 is frame on row 7, where the divider runs, and
  // client on row 6 just above it.
  EXPECT_EQ(WinMask[7 * 80 + 12].flags, static_cast<uint32_t>(WIN_MASK_FRAME));
  EXPECT_EQ(WinMask[6 * 80 + 12].flags, static_cast<uint32_t>(WIN_MASK_CLIENT));
  // A position beyond the viewport is ignored.
  ASSERT_EQ(WinSetVerticalBorder(window, 20, 1), 0u);
  // Position 20 would fall on column 10 + 20 = 30, the right border itself. The corner must not
  // have turned into a tee.
  EXPECT_EQ(Graphic(4, 30), kTopRight);
}

TEST_F(WindowTest, ATitleIsPlacedByItsAlignment) {
  struct {
    const char* name;
    uint32_t alignment;
    const char* title;
    // Offset within the 20 client columns. Six letters centred start at (20 - 6) / 2 = 7. Left and
    // right keep one blank to the border, hence 1 and 20 - 6 - 1 = 13. A title that is too wide
    // starts at 0 and loses its end.
    uint32_t start;
  } cases[] = {
      {"centred", 0, "abcdef", 7},
      {"left", WIN_STYLE_TITLE_LEFT, "abcdef", 1},
      {"right", WIN_STYLE_TITLE_RIGHT, "abcdef", 13},
      {"wider than the window", 0, "abcdefghijklmnopqrstuvwxyz", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_HANDLE window =
        Open(WIN_STYLE_SINGLE | WIN_STYLE_TITLE1 | c.alignment, 10, 30, 3, 20, c.title);
    std::string want(20, ' ');
    std::string title(c.title);
    // The same bound limits what is replaced and what is copied, so the expected row stays 20
    // characters long: of the 26 letters only the first 20 go in.
    want.replace(c.start, std::min<size_t>(title.size(), 20 - c.start), title, 0,
                 std::min<size_t>(title.size(), 20 - c.start));
    EXPECT_EQ(Screen().Row(8, 30, 20), want);
    EXPECT_EQ(Graphic(8, 29), kVertical);
    EXPECT_EQ(Graphic(8, 50), kVertical);
    // The next case opens at the same place, so this window has to be gone first.
    ASSERT_EQ(WinClose(window), 0u);
  }
}

TEST_F(WindowTest, TwoTitleLinesPutTheTopBorderFourRowsAbove) {
  SVC_HANDLE window = Open(WIN_STYLE_SINGLE | WIN_STYLE_TITLE2, 10, 30, 3, 20, "one");
  ASSERT_EQ(WinSetTitle(window, 1, "two"), 0u);
  EXPECT_EQ(Graphic(6, 29), kTopLeft);
  EXPECT_EQ(Graphic(6, 40), kHorizontal);
  EXPECT_EQ(Screen().Row(7, 38, 3), "one");
  EXPECT_EQ(Screen().Row(8, 38, 3), "two");
  EXPECT_EQ(Graphic(9, 29), kLeftTee);
  EXPECT_EQ(Graphic(9, 50), kRightTee);
  EXPECT_EQ(Graphic(9, 40), kHorizontal);
  // A line number beyond the three is ignored.
  EXPECT_EQ(WinSetTitle(window, 3, "x"), 0u);
}

TEST_F(WindowTest, TheFocusDecidesTheFrameColours) {
  // The header palette's border and title entries differ between active and inactive.
  constexpr uint32_t kPalette = 4;
  SVC_HANDLE first = Open(kPalette | WIN_STYLE_SINGLE | WIN_STYLE_TITLE1, 3, 5, 3, 10, "a");
  SVC_HANDLE second = Open(kPalette | WIN_STYLE_SINGLE | WIN_STYLE_TITLE1, 12, 40, 3, 10, "b");
  // Filled from index 1, as the palette's entries are numbered: 1 and 2 are the active and
  // inactive border, 3 and 4 the active and inactive title.
  uint32_t entry[5] = {};
  for (uint32_t i = 1; i <= 4; ++i)
    ASSERT_EQ(WinGetPalettePhysicalColor(kPalette, i, &entry[i]), 0u);
  // With equal colours the checks below would pass whichever window had the focus.
  ASSERT_NE(entry[1], entry[2]);
  ASSERT_NE(entry[3], entry[4]);
  struct {
    SVC_HANDLE focus;
    uint32_t firstBorder, firstTitle, secondBorder, secondTitle;
  } cases[] = {
      {second, entry[2], entry[4], entry[1], entry[3]},
      {first, entry[1], entry[3], entry[2], entry[4]},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(WinSetFocusWindow(c.focus), 0u);
    // Row 6, column 4 is the first window's bottom left corner, and row 15, column 39 the
    // second's. Only the low byte of the attribute is compared with the palette's colour.
    EXPECT_EQ(Screen().At(6, 4).attribute & 0xFF, c.firstBorder);
    EXPECT_EQ(Screen().At(1, 10).attribute & 0xFF, c.firstTitle);
    EXPECT_EQ(Screen().At(15, 39).attribute & 0xFF, c.secondBorder);
    EXPECT_EQ(Screen().At(10, 45).attribute & 0xFF, c.secondTitle);
  }
}

TEST_F(WindowTest, ScrollIndicatorsShowArrowsInTheIndicatorColumn) {
  SVC_HANDLE window = Open(WIN_STYLE_SINGLE | WIN_STYLE_INDICATOR2, 5, 10, 4, 20);
  ASSERT_EQ(WinSetScrollIndicators(window, 1, 1), 0u);
  // The arrows stand in the client's first column, on its first row 5 and its last row 5 + 4 - 1 =
  // 8. Column 11 holds the line that parts them from the text.
  EXPECT_EQ(Graphic(5, 10), 29u);
  EXPECT_EQ(Graphic(8, 10), 30u);
  EXPECT_EQ(Graphic(6, 11), kVertical);
  // Each indicator is switched by itself: with the first one off, its cell turns blank.
  ASSERT_EQ(WinSetScrollIndicators(window, 0, 1), 0u);
  EXPECT_EQ(Screen().At(5, 10).character, static_cast<uint32_t>(' '));
  // The indicator columns are frame: writing into the client area does not cover them.
  ASSERT_EQ(WinPutsAt(window, 0, 0, "abc"), 0u);
  // The text starts at client column 0, so "a" and "b" fall on columns 10 and 11 under the frame,
  // and "c" on column 12 is the first letter to show.
  EXPECT_EQ(Screen().Row(5, 12, 1), "c");
}

}  // namespace
