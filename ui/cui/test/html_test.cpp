// The simple HTML renderer and the help viewer, with the library's catalog vocabulary.
#include "cui/html.h"

#include <string>

#include "cui/keys.h"
#include "library_fixture.h"
#include "sup/stream.h"

namespace {

// Runs with a window at the screen's top left corner, so a row and column in the window are the
// same on the screen. The helpers read the driver's screen and therefore check what really got
// displayed.
class HtmlTest : public library_fixture::LibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartKernel(""));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(WinOpen(nullptr, 0, 30, 80, 0, 0, 25, 80, &window_), 0u);
  }
  std::string Row(uint32_t row, uint32_t from, uint32_t count) {
    return memory_driver::Current().Row(row, from, count);
  }
  // Gives the low byte of a graphic character, or 0xFFFF for anything else. A low byte can never
  // be 0xFFFF, so the two cannot be confused.
  uint32_t Graphic(uint32_t row, uint32_t column) {
    uint32_t character = memory_driver::Current().At(row, column).character;
    return character >= WIN_GRAPHIC ? character & 0xFF : 0xFFFF;
  }
  SVC_HANDLE window_ = 0;
};

TEST_F(HtmlTest, WordsFlowAndBlanksOnlySeparateThem) {
  // The region starts at row 2, column 3. "abc defg" is exactly 8 characters, but a word that
  // would end in the last of 8 columns goes to the next row. The 16 letters in 6 columns break
  // into 6, 6 and 4. Of the numbered characters only 65, the "A", is kept.
  struct {
    const char* name;
    const char* text;
    uint32_t columns;
    std::vector<std::string> rows;
  } cases[] = {
      {"blanks and line feeds", "a   b\nc", 20, {"a b c"}},
      {"a long word breaks", "abcdefghijklmnop", 6, {"abcdef", "ghijkl", "mnop"}},
      {"a word reaching the last column moves on", "abc defg", 8, {"abc", "defg"}},
      {"entities are plain text", "&lt;b&gt;", 20, {"<b>"}},
      {"line breaks", "one<br>two<p>three", 20, {"one", "two", "three"}},
      {"unknown tags are dropped", "x<blink>y</blink> z", 20, {"x y z"}},
      {"control bytes by number are dropped", "a&#27;b&#127;c&#65;", 20, {"abcA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WinClear(window_), 0u);
    ASSERT_EQ(WinPutHtml(window_, 2, 3, 10, c.columns, c.text), 0u);
    for (size_t r = 0; r < c.rows.size(); ++r) {
      // Padded to the full width, so leftovers to the right of the text are noticed too.
      std::string want = c.rows[r] + std::string(c.columns - c.rows[r].size(), ' ');
      EXPECT_EQ(Row(2 + r, 3, c.columns), want) << r;
    }
    // The row after the last expected one has to be blank, or the text took more rows than it
    // should.
    EXPECT_EQ(Row(2 + c.rows.size(), 3, c.columns), std::string(c.columns, ' '));
  }
}

TEST_F(HtmlTest, AStreamsTextIsLaidOutAsTheTextItself) {
  struct {
    const char* name;
    const char* output;
    std::vector<std::string> rows;
  } cases[] = {
      {"words flow", "a   b\nc", {"a b c"}},
      {"breaks and entities", "one<br>&lt;b&gt;", {"one", "<b>"}},
      {"an empty stream writes nothing", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_HANDLE stream = 0;
    ASSERT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_HTML_FRAGMENT, 0, &stream), 0u);
    // Null means that nothing is written to the stream at all, which is not the same as writing an
    // empty text.
    if (c.output != nullptr) {
      ASSERT_EQ(SvcStreamOutput(stream, "%s", c.output), 0u);
    }
    ASSERT_EQ(WinClear(window_), 0u);
    EXPECT_EQ(WinPutHtmlStream(window_, 2, 3, 10, 20, stream), 0u);
    // Released before the rows are compared, so the window cannot depend on the stream any longer.
    ASSERT_EQ(SvcReleaseMemoryStream(stream), 0u);
    for (size_t r = 0; r < c.rows.size(); ++r) {
      EXPECT_EQ(Row(2 + r, 3, 20), c.rows[r] + std::string(20 - c.rows[r].size(), ' ')) << r;
    }
    EXPECT_EQ(Row(2 + c.rows.size(), 3, 20), std::string(20, ' '));
  }
  // A stream that is gone gives its status and leaves the window as it was.
  SVC_HANDLE stream = 0;
  ASSERT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_HTML_FRAGMENT, 0, &stream), 0u);
  ASSERT_EQ(SvcStreamOutput(stream, "%s", "gone"), 0u);
  ASSERT_EQ(SvcReleaseMemoryStream(stream), 0u);
  ASSERT_EQ(WinClear(window_), 0u);
  EXPECT_NE(WinPutHtmlStream(window_, 0, 0, 10, 20, stream), 0u);
  EXPECT_EQ(Row(0, 0, 20), std::string(20, ' '));
}

TEST_F(HtmlTest, HighlightedTextUsesTheHighlightColour) {
  ASSERT_EQ(WinPutHtml(window_, 0, 0, 5, 40, "a <b>b</b> &lt;b&gt;"), 0u);
  uint32_t high = 0, low = 0;
  ASSERT_EQ(WinGetPalettePhysicalColor(0, 5, &high), 0u);
  ASSERT_EQ(WinGetPalettePhysicalColor(0, 6, &low), 0u);
  // Were both colours the same, the checks below would pass without showing anything.
  ASSERT_NE(high, low);
  EXPECT_EQ(memory_driver::Current().At(0, 0).attribute & 0xFF, low);
  EXPECT_EQ(memory_driver::Current().At(0, 2).attribute & 0xFF, high);
  EXPECT_EQ(Row(0, 4, 3), "<b>");
  // This is the "b" of the written-out "&lt;b&gt;". It keeps the normal colour, because entities
  // become text and not a tag.
  EXPECT_EQ(memory_driver::Current().At(0, 5).attribute & 0xFF, low);
}

TEST_F(HtmlTest, ACentredHeadingSitsInTheMiddleOfItsRegion) {
  ASSERT_EQ(WinPutHtml(window_, 1, 0, 5, 40, "<h1 align=center>0123456789</h1>after"), 0u);
  // Ten characters in 40 columns leave 30, so 15 blanks come before the heading.
  EXPECT_EQ(Row(1, 15, 10), "0123456789");
  EXPECT_EQ(Row(1, 0, 15), std::string(15, ' '));
  EXPECT_EQ(Row(2, 0, 5), "after");
}

TEST_F(HtmlTest, ATableHasItsSeparatorsWhereItsColumnsEnd) {
  ASSERT_EQ(WinPutHtml(window_, 0, 0, 10, 40,
                       "<table width=160 border=1><tr><td>a</td><td>b</td></tr></table>"),
            0u);
  // Width 20: 3 separators, content 17, columns of 8 at positions 0, 9 and 18.
  EXPECT_EQ(Graphic(0, 0), 1u);
  EXPECT_EQ(Graphic(0, 9), 2u);
  EXPECT_EQ(Graphic(0, 18), 3u);
  EXPECT_EQ(Graphic(0, 5), 11u);
  EXPECT_EQ(Graphic(1, 0), 12u);
  EXPECT_EQ(Graphic(1, 9), 12u);
  EXPECT_EQ(Graphic(1, 18), 12u);
  EXPECT_EQ(Row(1, 1, 1), "a");
  EXPECT_EQ(Row(1, 10, 1), "b");
  EXPECT_EQ(Graphic(2, 0), 7u);
  EXPECT_EQ(Graphic(2, 9), 8u);
  EXPECT_EQ(Graphic(2, 18), 9u);
  // Two columns of 8 use only 16 of the 17, so the table ends at position 18 and nothing is drawn
  // after it.
  EXPECT_EQ(Row(0, 19, 5), "     ");
}

TEST_F(HtmlTest, AWidthInTheSecondCellWidensTheSecondColumn) {
  ASSERT_EQ(WinPutHtml(window_, 0, 0, 10, 40,
                       "<table width=160><tr><td>a</td><td width=80>b</td></tr></table>"),
            0u);
  // Column 0 keeps 17 / 2 = 8; column 1 is 10 wide.
  EXPECT_EQ(Graphic(0, 9), 2u);
  // The second column takes positions 10 to 19 and pushes the last separator to 20, past the 20
  // columns the table asked for.
  EXPECT_EQ(Graphic(0, 20), 3u);
}

TEST_F(HtmlTest, ACellsWidthStaysWithinItsTable) {
  // A rule at half the cell's width shows the width the cell was given: the table's 20
  // columns, whatever the cell asked for beyond them, and a negative width asks for nothing.
  for (const char* width : {"-80", "80000000000", "999999"}) {
    SCOPED_TRACE(width);
    ASSERT_EQ(WinClear(window_), 0u);
    std::string text = std::string("<table width=160 border=0><tr><td width=") + width +
                       "><hr width=50%></td></tr></table>";
    ASSERT_EQ(WinPutHtml(window_, 0, 0, 10, 40, text.c_str()), 0u);
    // Half of 20 columns is 10, so the rule fills 0 to 9 and stops before 10. With border=0 no
    // separator takes up room.
    for (uint32_t c = 0; c < 10; ++c) EXPECT_EQ(Graphic(0, c), 11u) << c;
    EXPECT_EQ(Graphic(0, 10), 0xFFFFu);
  }
}

TEST_F(HtmlTest, ATableOfSeventeenColumnsOrNineDeepIsSkipped) {
  std::string wide = "<table><tr>";
  for (int i = 0; i < 17; ++i) wide += "<td>x</td>";
  wide += "</tr></table>after";
  ASSERT_EQ(WinPutHtml(window_, 0, 0, 10, 60, wide.c_str()), 0u);
  // The text stands in row 0: a skipped table leaves no empty row behind.
  EXPECT_EQ(Row(0, 0, 5), "after");
  ASSERT_EQ(WinClear(window_), 0u);
  std::string nested = "in";
  for (int depth = 0; depth < 9; ++depth) {
    // Each pass wraps the text so far in one more table, so nine passes put "in" nine tables deep.
    nested = "<table border=0><tr><td>" + nested + "</td></tr></table>";
  }
  ASSERT_EQ(WinPutHtml(window_, 0, 0, 10, 60, nested.c_str()), 0u);
  for (uint32_t r = 0; r < 10; ++r) EXPECT_EQ(Row(r, 0, 60).find("in"), std::string::npos) << r;
  ASSERT_EQ(WinClear(window_), 0u);
  std::string eight = "in";
  for (int depth = 0; depth < 8; ++depth) {
    eight = "<table border=0><tr><td>" + eight + "</td></tr></table>";
  }
  ASSERT_EQ(WinPutHtml(window_, 0, 0, 10, 60, eight.c_str()), 0u);
  // Eight deep is still drawn, and without borders the text sits right in the corner.
  EXPECT_EQ(Row(0, 0, 2), "in");
}

TEST_F(HtmlTest, ATitleBecomesTheWindowsTitleLine) {
  SVC_HANDLE titled = 0;
  ASSERT_EQ(
      WinOpen(nullptr, WIN_STYLE_TITLE1 | WIN_STYLE_TITLE_LEFT, 5, 20, 10, 10, 5, 20, &titled), 0u);
  ASSERT_EQ(WinPutHtml(titled, 0, 0, 5, 20, "<title>My  help</title>body"), 0u);
  // The title is in the row above the window, which starts at row 10, and takes no row from the
  // body. Its double blank shrinks to one, as in normal text.
  EXPECT_EQ(Row(9, 11, 7), "My help");
  EXPECT_EQ(Row(10, 10, 4), "body");
}

TEST_F(HtmlTest, TheHelpViewerStopsAtItsLastLine) {
  // Both movement keys come before Escape, so the viewer has to read and ignore them before it
  // closes.
  memory_driver::Current().keys = {WIN_KEY_PAGE_DOWN, WIN_KEY_DOWN, WIN_KEY_ESCAPE};
  EXPECT_EQ(WinSysHelp(), 66u);
  EXPECT_TRUE(memory_driver::Current().keys.empty());
  // The one-line help fits: no key moved it, and it closed.
  SVC_HANDLE focus = 0;
  ASSERT_EQ(WinGetFocusWindow(&focus), 0u);
  // The focus is back on the test's own window, so the viewer left none of its own in front.
  EXPECT_EQ(focus, window_);
}

}  // namespace
