// Writing into windows: characters, wrapping and scrolling, double-width characters, UTF-8
// assembly, auto-pan, measuring, colours and palettes, on the memory screen driver.
#include <string>

#include "sup/convert.h"
#include "window_fixture.h"

namespace {

// In UTF-8 this is three bytes, E4 B8 80, the same character that the measuring test spells out as
// a literal.
constexpr uint32_t kWide = 0x4E00;  // a CJK character: two columns

uint32_t Glyph(uint32_t row, uint32_t column) {
  return memory_driver::Current().At(row, column).character;
}

TEST_F(WindowTest, ALineFeedGoesToTheIndentColumnOfTheNextRow) {
  SVC_HANDLE window = Open(0, 0, 0, 5, 20);
  // The indent holds for the first row too: the text starts at column 2 although no line feed came
  // before it.
  ASSERT_EQ(WinSetAutoIndent(window, 2), 0u);
  ASSERT_EQ(WinPuts(window, "ab\ncd"), 0u);
  EXPECT_EQ(Screen().Row(0, 0, 4), "  ab");
  EXPECT_EQ(Screen().Row(1, 0, 4), "  cd");
  uint32_t row = 0, column = 0;
  ASSERT_EQ(WinGetPos(window, &row, &column), 0u);
  EXPECT_EQ(row, 1u);
  // Indent 2 plus the two characters of "cd".
  EXPECT_EQ(column, 4u);
}

TEST_F(WindowTest, TheLastRowScrollsWithTheScrollStyleAndWrapsToTheTopWithout) {
  struct {
    const char* name;
    uint32_t style;
    // Four lines go into three rows, so the third line feed comes on the last row. With scrolling
    // "1" leaves at the top and "4" lands in row 2; without it "4" overwrites "1" in row 0 and the
    // other rows stay where they are.
    const char* rows[3];
  } cases[] = {
      {"scroll", WIN_STYLE_SCROLL, {"2", "3", "4"}},
      {"wrap", 0, {"4", "2", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_HANDLE window = Open(c.style, 0, 0, 3, 5);
    ASSERT_EQ(WinPuts(window, "1\n2\n3\n4"), 0u);
    for (uint32_t r = 0; r < 3; ++r) EXPECT_EQ(Screen().Row(r, 0, 1), c.rows[r]) << r;
    ASSERT_EQ(WinClose(window), 0u);
  }
}

TEST_F(WindowTest, ADoubleWidthCharacterTakesTwoCellsAndNeverSplitsAcrossRows) {
  struct {
    const char* name;
    int32_t column;
    uint32_t wantRow;
    // At column 9 of 10 only one column is left, so the whole character moves to row 1, column 0.
    uint32_t wantColumn;
  } cases[] = {{"at column 0", 0, 0, 0}, {"at the last column", 9, 1, 0}};
  char text[4] = {};
  const uint32_t wide[2] = {kWide, 0};
  ASSERT_NE(Utf32ToUtf8(text, wide, sizeof text), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_HANDLE window = Open(0, 0, 0, 3, 10);
    ASSERT_EQ(WinPutsAt(window, 0, c.column, text), 0u);
    const memory_driver::Cell& left = Screen().At(c.wantRow, c.wantColumn);
    const memory_driver::Cell& right = Screen().At(c.wantRow, c.wantColumn + 1);
    EXPECT_EQ(left.character, kWide);
    EXPECT_EQ(right.character, kWide);
    // Both cells hold the same character code, so only these flag bits tell the left half from the
    // right. The mask leaves the colour in the low bits out of the comparison.
    EXPECT_EQ(left.attribute & 0x30000u, static_cast<uint32_t>(WIN_ATTR_LEFT_HALF));
    EXPECT_EQ(right.attribute & 0x30000u, static_cast<uint32_t>(WIN_ATTR_RIGHT_HALF));
    ASSERT_EQ(WinClose(window), 0u);
  }
}

TEST_F(WindowTest, BytesOfOneCharacterMakeOneCellAndAHalfOneIsReported) {
  SVC_HANDLE window = Open(0, 0, 0, 3, 10);
  ASSERT_EQ(WinPutc(window, 0xC3), 0u);
  // The lone lead byte is reported once and dropped with the report, so the second call returns 0.
  EXPECT_EQ(WinSyncChar(window), 36u);
  EXPECT_EQ(WinSyncChar(window), 0u);
  ASSERT_EQ(WinPutcAt(window, 0, 0, 0xC3), 0u);
  // The second byte completes the character begun by WinPutcAt: C3 gives 3 and A9 gives 0x29, and
  // 3 * 64 + 0x29 is 0xE9. Only column 0 is used; column 1 stays blank.
  ASSERT_EQ(WinPutc(window, 0xA9), 0u);
  EXPECT_EQ(Glyph(0, 0), 0xE9u);
  EXPECT_EQ(Glyph(0, 1), static_cast<uint32_t>(' '));
  EXPECT_EQ(WinSyncChar(window), 0u);
  // A lead byte followed by one that cannot continue it writes nothing.
  ASSERT_EQ(WinPutsAt(window, 1, 0,
                      "\xC3"
                      "A"),
            0u);
  EXPECT_EQ(Glyph(1, 0), static_cast<uint32_t>(' '));
}

TEST_F(WindowTest, AControlCharacterIsDrawnAsAQuestionMark) {
  SVC_HANDLE window =
      Open(WIN_STYLE_SINGLE | WIN_STYLE_TITLE1 | WIN_STYLE_TITLE_LEFT, 5, 5, 3, 20, "\x1b[2J");
  // The literals are split because a hexadecimal escape takes in every hex digit after it, so
  // "\x1ba" would not be Escape and "a". C2 9B is the UTF-8 form of the single control character
  // U+009B, hence one question mark for two bytes.
  ASSERT_EQ(WinPutsAt(window, 0, 0,
                      "\x1b"
                      "a\x7f"
                      "\xc2\x9b"),
            0u);
  EXPECT_EQ(Screen().Row(5, 5, 4), "?a??");
  // The title sits at row 5 - 3, one column in.
  EXPECT_EQ(Screen().Row(3, 6, 4), "?[2J");
}

TEST_F(WindowTest, AutoPanFollowsTheCursorBelowTheViewport) {
  // The viewport shows 5 rows of a buffer of 10.
  SVC_HANDLE window = Open(WIN_STYLE_AUTO_PAN, 0, 0, 5, 10, nullptr, 10, 10);
  ASSERT_EQ(WinPutsAt(window, 5, 0, "x"), 0u);
  int32_t panRow = -1;
  ASSERT_EQ(WinGetPan(window, &panRow, nullptr), 0u);
  // Row 5 is the first below the visible rows 0 to 4. Panning by one is enough, which puts it on
  // screen row 5 - 1 = 4.
  EXPECT_EQ(panRow, 1);
  EXPECT_EQ(Screen().Row(4, 0, 1), "x");
  // Output above the viewport pans back as well.
  ASSERT_EQ(WinPutsAt(window, 0, 0, "y"), 0u);
  ASSERT_EQ(WinGetPan(window, &panRow, nullptr), 0u);
  EXPECT_EQ(panRow, 0);
}

TEST_F(WindowTest, ATextIsMeasuredInLinesAndItsWidestLine) {
  struct {
    // A wrap of -1 means no wrapping: "abcdef" is then one line of 6, but two lines with a widest
    // of 5 when wrapped at 5. An empty text has no lines, a line feed at the end does not open
    // another one, and the wide character counts as two columns, so 2 + 1 = 3.
    const char* text;
    int32_t wrap;
    uint32_t lines;
    uint32_t width;
  } cases[] = {
      {"abcdef", 5, 2, 5},    {"", -1, 0, 0},       {"abc\n", -1, 1, 3},
      {"ab\ncdef", -1, 2, 4}, {"abcdef", -1, 1, 6}, {"\xe4\xb8\x80x", -1, 1, 3},
  };
  for (const auto& c : cases) {
    // 99 is a value no case expects, so a result that was not written shows up.
    uint32_t lines = 99, width = 99;
    ASSERT_EQ(WinGetLengthAndWidthOfStringEx(c.text, c.wrap, &lines, &width), 0u);
    EXPECT_EQ(lines, c.lines) << c.text;
    EXPECT_EQ(width, c.width) << c.text;
  }
}

TEST_F(WindowTest, AnotherPaletteKeepsEachCellsColourIndex) {
  SVC_HANDLE window = Open(0, 0, 0, 3, 10);
  ASSERT_EQ(WinSetColor(window, 5), 0u);
  ASSERT_EQ(WinPutsAt(window, 0, 0, "h"), 0u);
  EXPECT_EQ(Screen().At(0, 0).attribute & 0xFF, 0x1Fu);
  // The cell already drawn must change colour without being written again, which works only if the
  // window keeps the index 5 and not the colour 0x1F that it gave.
  ASSERT_EQ(WinSetWindowPalette(window, 1), 0u);
  uint32_t palette1Entry5 = 0;
  ASSERT_EQ(WinGetPalettePhysicalColor(1, 5, &palette1Entry5), 0u);
  EXPECT_EQ(Screen().At(0, 0).attribute & 0xFF, palette1Entry5);
  // The plain cells show palette 1's "Normal".
  EXPECT_EQ(Screen().At(0, 1).attribute & 0xFF, 0x2Fu);
  uint32_t palette = 0, index = 0;
  ASSERT_EQ(WinGetColorEx(window, &palette, &index), 0u);
  EXPECT_EQ(palette, 1u);
  // The change of palette also sets the current colour back to index 0, although 5 was chosen
  // before; only the cells already written keep theirs.
  EXPECT_EQ(index, 0u);
}

TEST_F(WindowTest, APhysicalColourIsDrawnWhateverThePalette) {
  SVC_HANDLE window = Open(3, 0, 0, 3, 10);
  ASSERT_EQ(WinSetPhysicalColor(window, 0x4E), 0u);
  ASSERT_EQ(WinPutsAt(window, 0, 0, "y"), 0u);
  // Compared without a mask: the attribute holds the physical colour and no other bits.
  EXPECT_EQ(Screen().At(0, 0).attribute, 0x4Eu);
  uint32_t physical = 0;
  ASSERT_EQ(WinGetPhysicalColor(window, &physical), 0u);
  EXPECT_EQ(physical, 0x4Eu);
}

TEST_F(WindowTest, FormattedOutputIsCutOnACharacterBoundary) {
  // 20 * 80 = 1600 cells take the whole text without wrapping to the top, so the cursor position
  // at the end counts the characters drawn.
  SVC_HANDLE window = Open(0, 0, 0, 20, 80, nullptr, 20, 80);
  std::string text(1022, 'a');
  text += "\xc3\xa9";  // bytes 1023 and 1024: the character does not fit whole
  ASSERT_EQ(WinTxtPrintf(window, "%s", text.c_str()), 0u);
  // A cut between the two bytes would have left the lead byte pending, and this call would report
  // it.
  EXPECT_EQ(WinSyncChar(window), 0u);
  uint32_t row = 0, column = 0;
  ASSERT_EQ(WinGetPos(window, &row, &column), 0u);
  // Row 12, column 62: 12 * 80 + 62 = 1022.
  EXPECT_EQ(row * 80 + column, 1022u);
}

TEST_F(WindowTest, EraseAndFillBlankWithoutScrollingAndPutTheCursorBack) {
  SVC_HANDLE window = Open(WIN_STYLE_SCROLL, 0, 0, 2, 5);
  // Nine characters leave the last of the ten cells free, so nothing has scrolled yet.
  ASSERT_EQ(WinPuts(window, "abcdefghi"), 0u);
  // This blanks up to the last cell of a scrolling window, where a scroll would push "abcde" out
  // of row 0.
  ASSERT_EQ(WinEraseLine(window, 1, 2), 0u);
  EXPECT_EQ(Screen().Row(0, 0, 5), "abcde");
  EXPECT_EQ(Screen().Row(1, 0, 5), "fg   ");
  // Four cells counted across the row end: columns 3 and 4 of row 0, then columns 0 and 1 of row
  // 1, which held "fg".
  ASSERT_EQ(WinFill(window, 0, 3, 4), 0u);
  EXPECT_EQ(Screen().Row(0, 0, 5), "abc  ");
  EXPECT_EQ(Screen().Row(1, 0, 5), "     ");
  uint32_t row = 9, column = 9;
  ASSERT_EQ(WinGetPos(window, &row, &column), 0u);
  EXPECT_EQ(row, 0u);
  // The cursor is back where the fill began, not after the last blank.
  EXPECT_EQ(column, 3u);
}

}  // namespace
