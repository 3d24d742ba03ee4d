// Report stream writers: label/value lines in every type, sections and subsections, headers,
// encoding of interpolated texts, error lines, and the HTML and text-flow helpers.
#include <cstring>

#include "stream_fixture.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/util.h"

namespace {

using stream_fixture::StreamTest;

// One line to write and the exact text expected for it. A null text stands for the padded line of
// the text type, which is put together in the test.
struct LineCase {
  uint32_t type;
  const char* group;
  const char* label;
  const char* value;
  const char* text;
};

TEST_F(StreamTest, LabelValueLineTakesTheFormOfTheType) {
  // The text type sets its label flush right in a column of 38: 34 spaces and the 4 letters of
  // "Size". Two more spaces part it from the value.
  const std::string pad(34, ' ');
  // CSV leaves out an empty group instead of writing an empty column, doubles a quote, drops a tab
  // and passes UTF-8 bytes through. The list type writes its colon only if there is a value, and
  // nothing for a wholly empty line. XML encodes both label and value.
  const LineCase cases[] = {
      {STREAM_TYPE_TEXT, "", "Size", "5", nullptr},
      {STREAM_TYPE_CSV, "Job", "Size", "5", "\"Job\",\"Size\",\"5\"\r\n"},
      {STREAM_TYPE_CSV, "", "a\"b\tc", "\xC3\xA4", "\"a\"\"bc\",\"\xC3\xA4\"\r\n"},
      {STREAM_TYPE_LIST, "", "Size", "5", "Size: 5\r\n"},
      {STREAM_TYPE_LIST, "", "Size", "", "Size\r\n"},
      {STREAM_TYPE_LIST, "", "", "", ""},
      {STREAM_TYPE_XML, "", "a<b", "&",
       "\t<item>\r\n\t\t<desc>a&lt;b</desc>\r\n\t\t<value>&amp;</value>\r\n\t</item>\r\n"},
  };
  for (const LineCase& c : cases) {
    SVC_HANDLE stream = Memory(c.type);
    ASSERT_EQ(SvcStreamStringString(stream, c.group, c.label, c.value), SVC_OK);
    std::string text = Text(stream);
    // The XML page frame is cut off on both sides so that just the item is compared.
    if (c.type == STREAM_TYPE_XML) text = text.substr(text.find("\t<item>"));
    if (c.type == STREAM_TYPE_XML) text = text.substr(0, text.find("</doc>"));
    EXPECT_EQ(text, c.text != nullptr ? c.text : pad + "Size  5\r\n") << c.type << c.label;
  }
}

TEST_F(StreamTest, HtmlLineIsARowOfThreeCells) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_HTML_FRAGMENT);
  ASSERT_EQ(SvcStreamStringString(stream, "", "Size", "5"), SVC_OK);
  std::string text = Text(stream);
  // The widths 33, 2 and 65 add up to the full row, and the narrow middle cell holds a space that
  // keeps label and value apart. The row is searched for, not compared whole, because the page
  // frame stands around it.
  const char* row =
      "  <tr>\r\n    <td align=right width=33%>\r\nSize    </td>\r\n"
      "    <td align=right width=2%>\r\n&nbsp;    </td>\r\n"
      "    <td align=left width=65%>\r\n5    </td>\r\n  </tr>\r\n";
  EXPECT_NE(text.find(row), std::string::npos) << text;
}

TEST_F(StreamTest, EmptyCellsHoldASpaceAndTextsAreEncoded) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_HTML_FRAGMENT);
  ASSERT_EQ(SvcStreamStringString(stream, "", "", "<script>"), SVC_OK);
  std::string text = Text(stream);
  EXPECT_NE(text.find("width=33%>\r\n&nbsp;    </td>"), std::string::npos) << text;
  EXPECT_NE(text.find("&lt;script&gt;"), std::string::npos);
  // Finding the encoded form is not enough: the raw tag must also be absent, or the text could
  // have been written twice.
  EXPECT_EQ(text.find("<script>"), std::string::npos);
}

// A section's heading waits until a first line is written. If none comes, neither the heading nor
// the section end nor even the page frame may appear, so a report shows no headings over empty
// sections.
TEST_F(StreamTest, SectionWithoutLinesWritesNothing) {
  for (uint32_t type = 0; type <= 8; ++type) {
    SVC_HANDLE stream = Memory(type);
    ASSERT_EQ(SvcStreamSectionBegin(stream, "a", "Heading"), SVC_OK);
    ASSERT_EQ(SvcStreamSectionEnd(stream, "", ""), SVC_OK);
    // The length starts as 1 so that a call which stored nothing would not pass for an empty
    // stream.
    uint32_t length = 1;
    ASSERT_EQ(SvcGetStreamTextSize(stream, &length), SVC_OK);
    EXPECT_EQ(length, 0u) << type;
  }
}

TEST_F(StreamTest, TextSectionHasRulesAroundItsHeadingAndABlankEnd) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_TEXT);
  ASSERT_EQ(SvcStreamSectionBegin(stream, "", "Jobs"), SVC_OK);
  ASSERT_EQ(SvcStreamStringString(stream, "", "Size", "5"), SVC_OK);
  ASSERT_EQ(SvcStreamSectionEnd(stream, "", ""), SVC_OK);
  std::string rule = std::string(79, '-') + "\r\n";
  // The last CR LF is the empty line of the section end. The heading and its two rules of 79
  // dashes come out with the first line, not with SvcStreamSectionBegin.
  EXPECT_EQ(Text(stream), rule + "Jobs\r\n" + rule + std::string(34, ' ') + "Size  5\r\n\r\n");
}

TEST_F(StreamTest, AnchorsAndHeadingsAreEncodedInHtmlAndXml) {
  SVC_HANDLE html = Memory(STREAM_TYPE_HTML_FRAGMENT);
  ASSERT_EQ(SvcStreamSectionBegin(html, "x\"><script>", "H&M"), SVC_OK);
  ASSERT_EQ(SvcStreamStringString(html, "", "a", "b"), SVC_OK);
  std::string text = Text(html);
  // The anchor stands inside a quoted attribute, so its quote has to be encoded as well; left raw,
  // it would end the attribute and let the rest through as markup.
  EXPECT_NE(text.find("<a name=\"x&quot;&gt;&lt;script&gt;\"></a>"), std::string::npos) << text;
  EXPECT_NE(text.find("&nbsp;&nbsp;H&amp;M"), std::string::npos);
  SVC_HANDLE xml = Memory(STREAM_TYPE_XML);
  ASSERT_EQ(SvcStreamSectionBegin(xml, "", "a\"b"), SVC_OK);
  ASSERT_EQ(SvcStreamStringString(xml, "", "a", "b"), SVC_OK);
  ASSERT_EQ(SvcStreamSectionEnd(xml, "", ""), SVC_OK);
  text = Text(xml);
  // XML has the heading in an attribute too, with the same need to encode the quote.
  EXPECT_NE(text.find("\t<section sectionId=\"a&quot;b\">\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t</section>\r\n"), std::string::npos);
}

TEST_F(StreamTest, SubsectionHeadingFollowsAnEmptyLine) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_TEXT);
  ASSERT_EQ(SvcStreamSubsectionHeading(stream, "first", "Sub"), SVC_OK);
  ASSERT_EQ(SvcStreamStringString(stream, "", "k", "v"), SVC_OK);
  // The empty line is not bare: it is a label/value line with both parts empty, 38 spaces of label
  // column and 2 of gap. The label "k" below it fills the same column with 37 spaces.
  EXPECT_EQ(Text(stream), std::string(40, ' ') + "\r\nSub\r\n" + std::string(37, ' ') + "k  v\r\n");
}

TEST_F(StreamTest, TextHeaderCentresTheTitle) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_TEXT);
  ASSERT_EQ(SvcSetStreamTitle(stream, "Twenty characters!!!"), SVC_OK);
  ASSERT_EQ(SvcStreamHeaderBegin(stream), SVC_OK);
  // The title is centred over the 79 characters of the rule: (79 - 20) / 2 is 29 in whole numbers,
  // so an odd remainder leaves the title one place to the left.
  EXPECT_EQ(Text(stream), std::string(29, ' ') + "Twenty characters!!!\r\n\r\n" +
                              std::string(79, '=') + "\r\n\r\n");
}

TEST_F(StreamTest, LongLabelWrapsWithTheValueOnTheFirstRow) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_TEXT);
  // The label has 45 characters and the column 38, so it needs a second row.
  const char* label = "alpha beta gamma delta epsilon zeta eta theta";
  ASSERT_EQ(SvcStreamStringString(stream, "", label, "V"), SVC_OK);
  std::string text = Text(stream);
  size_t firstEnd = text.find("\r\n");
  ASSERT_NE(firstEnd, std::string::npos);
  std::string first = text.substr(0, firstEnd);
  std::string rest = text.substr(firstEnd + 2);
  // The first row is filled up to the whole column, then comes the gap of 2 and the one-character
  // value. Later rows keep the gap but have no value, hence the two spaces behind "theta".
  EXPECT_EQ(first.size(), 38u + 2 + 1) << first;
  EXPECT_EQ(first.substr(first.size() - 3), "  V");
  EXPECT_NE(rest.find("theta  \r\n"), std::string::npos) << rest;
}

TEST_F(StreamTest, ErrorLineIsRedOnlyForAFailure) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_HTML_FRAGMENT);
  ASSERT_EQ(SvcStreamErrorString(stream, "", 0, "fine"), SVC_OK);
  // This must be checked before the failure is written, because the stream keeps its earlier text
  // and both lines would be searched together.
  EXPECT_EQ(Text(stream).find("color=red"), std::string::npos);
  ASSERT_EQ(SvcStreamErrorString(stream, "", 14, "bad"), SVC_OK);
  std::string text = Text(stream);
  EXPECT_NE(text.find("<b>      <font color=red>\r\n"), std::string::npos) << text;
  SVC_HANDLE csv = Memory(STREAM_TYPE_CSV);
  ASSERT_EQ(SvcStreamErrorString(csv, "", 64, "Lookup"), SVC_OK);
  // In CSV the status gets a column of its own, in decimal, ahead of the text.
  EXPECT_EQ(Text(csv), "\"64\",\"Lookup\"\r\n");
}

// Both size writers, short and flagged, put the size text of the whole 64-bit count in the
// value column: a count above 4 GB is not cut to its low word.
TEST_F(StreamTest, SizeWritersPutTheSizeTextInTheValueColumn) {
  // The last size is 21,474,836,487, whose low word is 7: a writer that dropped the high word
  // would print the text for 7 bytes.
  const uint64_t sizes[] = {0, 1536, uint64_t{5} << 32 | 7};
  using Writer = uint32_t (*)(SVC_HANDLE, const char*, const char*, uint64_t);
  // The flagged writers take two more arguments, so lambdas without captures adapt them to the
  // common pointer type with both flags at zero.
  const Writer writers[] = {SvcStreamSizeString, SvcStreamStringSize,
                            [](SVC_HANDLE s, const char* g, const char* t, uint64_t n) {
                              return SvcStreamSizeStringEx(s, 0, 0, g, t, n);
                            },
                            [](SVC_HANDLE s, const char* g, const char* t, uint64_t n) {
                              return SvcStreamStringSizeEx(s, 0, 0, g, t, n);
                            }};
  for (uint64_t size : sizes) {
    SVC_QWORD count{};
    count.low = static_cast<uint32_t>(size);
    count.high = static_cast<uint32_t>(size >> 32);
    char expected[128];
    // The expected text comes from the library's own size function, so this test holds the writers
    // to it without fixing the wording or rounding of a size.
    ASSERT_EQ(SvcGetSizeStringFromQword(&count, sizeof expected, expected), SVC_OK);
    for (Writer write : writers) {
      SVC_HANDLE stream = Memory(STREAM_TYPE_CSV);
      ASSERT_EQ(write(stream, "Media", "Written", size), SVC_OK);
      EXPECT_EQ(Text(stream), "\"Media\",\"Written\",\"" + std::string(expected) + "\"\r\n")
          << size;
    }
  }
  SVC_HANDLE flagged = Memory(STREAM_TYPE_HTML_FRAGMENT);
  // The first flag argument belongs to the label and the second to the value. The searches below
  // therefore want no bold between the start of the label cell and that of the value cell, and
  // bold after it.
  ASSERT_EQ(SvcStreamStringSizeEx(flagged, 0, STREAM_FLAG_BOLD, "", "Written", 1536), SVC_OK);
  const std::string text = Text(flagged);
  const size_t label = text.find("width=33%");
  const size_t value = text.find("width=65%");
  ASSERT_NE(value, std::string::npos) << text;
  EXPECT_EQ(text.substr(label, value - label).find("<b>"), std::string::npos) << text;
  EXPECT_NE(text.find("<b>", value), std::string::npos) << text;
}

TEST_F(StreamTest, LinesOfHtmlAndXmlAnswerNotSupportedAfterWriting) {
  SVC_HANDLE html = Memory(STREAM_TYPE_HTML_FRAGMENT);
  // For HTML this status does not mean that nothing happened: the line is in the stream, as a cell
  // across the three columns. A caller that writes it again on this answer would get it twice.
  EXPECT_EQ(SvcStreamLineEx(html, 0, "", "free"), SVC_NOT_SUPPORTED);
  EXPECT_NE(Text(html).find("colspan=3"), std::string::npos);
  SVC_HANDLE text = Memory(STREAM_TYPE_TEXT);
  EXPECT_EQ(SvcStreamLineEx(text, 0, "", "free"), SVC_OK);
  EXPECT_EQ(Text(text), "free\r\n");
  EXPECT_EQ(SvcStreamLineEx(Memory(STREAM_TYPE_LIST), 0, "", "x"), SVC_BAD_ARGUMENT);
}

TEST_F(StreamTest, PrinterLineIsRecordsOfLabelAndValue) {
  SVC_HANDLE stream = 0;
  ASSERT_EQ(SvcAllocatePrinterStream(0, nullptr, nullptr, &stream), SVC_OK);
  ASSERT_EQ(SvcStreamStringStringEx(stream, STREAM_FLAG_BOLD, 0, "", "Size", "5"), SVC_OK);
  // Label and value go out as two records, each led by five digits. The label is 60 spaces and
  // "Size  ", 66 characters, and its digits end in 66; the value "5" with its line feed is 2
  // characters, and its digits end in 2. The leading 1 appears on the label, which is the part
  // flagged bold.
  std::string label = std::string(64 - 4, ' ') + "Size  ";
  EXPECT_EQ(Text(stream), "10066" + label + "000025\n");
  ASSERT_EQ(SvcCancelStream(stream), SVC_OK);
  EXPECT_EQ(SvcReleasePrinterStream(stream), SVC_OK);
}

TEST(StreamText, EncodeHtmlReplacesTheFourCharacters) {
  // The call is given no buffer size, so the caller must leave room for the growth: these 8
  // characters become 28 and a terminator, and a single quote mark alone becomes six.
  char out[64];
  ASSERT_EQ(SvcEncodeHtml(out, "a<b&\"c\">"), SVC_OK);
  EXPECT_STREQ(out, "a&lt;b&amp;&quot;c&quot;&gt;");
}

TEST(StreamText, FlowTextFillsRowsWordByWord) {
  char rows[3 * 12];
  // Count and width are read and written: on entry the rows available and the bytes of each, on
  // return the rows used and the length of the longest.
  uint32_t count = 3;
  uint32_t width = 12;
  ASSERT_EQ(SvcFlowText("one two three four five six", &count, &width, rows), SVC_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_STREQ(rows, "one two ");
  // "four " would make this row 11 characters long and moves to the next one, where "four five "
  // gives the returned width of 10. "six" finds no row left and is dropped.
  EXPECT_STREQ(rows + 12, "three ");
  EXPECT_STREQ(rows + 24, "four five ");
  EXPECT_EQ(width, 10u);
  // An assignment yields the variable itself in C++, so its address can be passed. Rows of 2 bytes
  // are refused as too narrow.
  EXPECT_EQ(SvcFlowText("x", &count, &(width = 2), rows), SVC_BAD_ARGUMENT);
}

TEST(StreamText, FlowTextSplitsLongWordsAndKeepsMultiByteRowsInside) {
  char rows[4 * 5];
  // The filling leaves no stray zeros, so a length below 5 proves that the row was terminated
  // within its own bytes and did not run into the next.
  std::memset(rows, 'u', sizeof rows);
  uint32_t count = 4;
  uint32_t width = 5;
  ASSERT_EQ(SvcFlowText("\xC3\xA4\xC3\xA4\xC3\xA4 abcdefg", &count, &width, rows), SVC_OK);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_LT(std::strlen(rows + 5 * i), 5u) << i;
  }
  EXPECT_EQ(count, 4u);
  // The long word is split over the last two rows, and its "g" is lost without an error. A caller
  // that needs the whole text has to offer enough rows.
  EXPECT_STREQ(rows + 15, "def") << "what does not fit into the rows is dropped";
}

}  // namespace
