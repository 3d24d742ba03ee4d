// Report streams: line ends, page headers and footers, growth and file backing, printer rows,
// display paging, properties and release.
#include "sup/stream.h"

#include <fstream>
#include <iterator>

#include "stream_fixture.h"
#include "sup/status.h"

namespace {

using stream_fixture::StreamTest;

// Binary mode keeps the C++ library from turning CR LF into LF on Windows, which would hide the
// line ends under test. A file that cannot be opened reads as an empty text.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct LineEndCase {
  const char* text;
  const char* stored;
};

TEST_F(StreamTest, EveryLineEndIsStoredAsCrLf) {
  // A CR LF pair counts as one line end, a lone CR or LF as one each. In the second case the four
  // characters are therefore CR, CR LF and LF: three line ends, not four.
  const LineEndCase cases[] = {
      {"a\nb\r\nc\rd", "a\r\nb\r\nc\r\nd"},
      {"\r\r\n\n", "\r\n\r\n\r\n"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const LineEndCase& c : cases) {
    SVC_HANDLE stream = Memory(STREAM_TYPE_TEXT);
    ASSERT_EQ(SvcStreamOutput(stream, "%s", c.text), SVC_OK);
    EXPECT_EQ(Text(stream), c.stored) << c.text;
  }
}

TEST_F(StreamTest, HtmlPageHeadCarriesTheEncodedTitleAndTheBackground) {
  // The title is set before the page begins because the page head already carries it. No output
  // call is needed: SvcBeginStreamPage writes the head by itself, and the footer is in place by
  // the time Text() returns.
  SVC_HANDLE stream = Memory(STREAM_TYPE_HTML);
  ASSERT_EQ(SvcSetStreamTitle(stream, "A&B <\"x\">"), SVC_OK);
  ASSERT_EQ(SvcBeginStreamPage(stream), SVC_OK);
  std::string text = Text(stream);
  // rfind with position 0 tests for a prefix: it gives 0 if the text starts with this head and
  // npos otherwise.
  EXPECT_EQ(text.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\"> <html> <head> "
                       "<title>A&amp;B &lt;&quot;x&quot;&gt;</title>",
                       0),
            0u)
      << text;
  // No background is set on this stream, so the colour here is the default.
  EXPECT_NE(text.find("content=\"$product$\"> </head> <body bgcolor=#FFFFFF>\r\n"),
            std::string::npos);
  // The footer is 7 + 1 + 7 characters and a CR LF, 17 in all, and nothing may follow it.
  EXPECT_EQ(text.substr(text.size() - 17), "</body> </html>\r\n");
}

struct PageCase {
  uint32_t type;
  const char* header;
  const char* footer;
};

TEST_F(StreamTest, EachTypeFramesItsPage) {
  // Just the mail and fragment rows show the colour; it is set on the other types too and must
  // leave no trace there. The value 0x00A0FF has to keep its leading zeros and come out as six
  // digits. Type 9 stands for a number without a frame of its own: it is accepted and its text
  // goes out bare.
  const PageCase cases[] = {
      {STREAM_TYPE_HTML_MAIL,
       "MIME-Version: 1.0\r\nContent-Type: Text/HTML; charset=UTF-8;\r\nContent-Transfer-Encoding: "
       "8bit\r\n\r\n<html>\r\n <body bgcolor=#00A0FF>\r\n",
       "</body>\r\n </html>\r\n"},
      {STREAM_TYPE_HTML_FRAGMENT, "<div bgcolor=#00A0FF>\r\n", "</div>\r\n"},
      {STREAM_TYPE_XML, "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n <doc>\r\n", "</doc>\r\n"},
      {STREAM_TYPE_CSV, "", ""},
      {STREAM_TYPE_TEXT, "", ""},
      {STREAM_TYPE_TEXT_SPACED, "\r\n", "\r\n"},
      {STREAM_TYPE_LIST, "", ""},
      {9, "", ""},
  };
  for (const PageCase& c : cases) {
    SVC_HANDLE stream = Memory(c.type);
    ASSERT_EQ(SvcSetSteamBackgroundColor(stream, 0x00A0FF), SVC_OK);
    ASSERT_EQ(SvcStreamOutput(stream, "x"), SVC_OK);
    EXPECT_EQ(Text(stream), std::string(c.header) + "x" + c.footer) << c.type;
  }
}

TEST_F(StreamTest, TextSizeEndsThePageAndTheNextOutputStartsANewOne) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_XML);
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n <doc>\r\n";
  ASSERT_EQ(SvcStreamOutput(stream, "%ld", 7L), SVC_OK);
  uint32_t length = 0;
  ASSERT_EQ(SvcGetStreamTextSize(stream, &length), SVC_OK);
  // Asking for the size is not a pure read: it closes the open page first. The length is the head,
  // one character for "7" and 8 for the footer, "</doc>" with its CR LF.
  EXPECT_EQ(length, head.size() + 1 + 8);
  ASSERT_EQ(SvcStreamOutput(stream, "8"), SVC_OK);
  // The "8" finds no open page and so gets a second head, and Text() closes that page in turn.
  // Code that asks for the size between two outputs splits them over two pages.
  EXPECT_EQ(Text(stream), head + "7</doc>\r\n" + head + "8</doc>\r\n");
}

TEST_F(StreamTest, ResetDropsTheTextWithoutAFooter) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_XML);
  ASSERT_EQ(SvcStreamOutput(stream, "gone"), SVC_OK);
  ASSERT_EQ(SvcResetStream(stream), SVC_OK);
  // The fields are read through a pin because SvcGetStreamTextSize may itself add a footer. The
  // length is copied out while the pin is held, as s must not be used after pin.reset().
  PrvPinnedStream pin(stream);
  ASSERT_EQ(pin.status(), SVC_OK);
  SVC_STREAM* s = pin.get();
  uint32_t length = s->length;
  EXPECT_EQ(s->pageOpen, 0u);
  SUP_IGNORE_STATUS(pin.reset());
  EXPECT_EQ(length, 0u);
}

TEST_F(StreamTest, MemoryStreamGrowsPastItsFirstBuffer) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_TEXT);
  std::string line(1000, 'q');
  line += '\n';
  std::string expected;
  // Each round stores 1,002 bytes, as the line feed becomes CR LF, so the stream must hold 100,200
  // bytes in the end with no byte lost or moved where the buffer grows.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(SvcStreamOutput(stream, "%s", line.c_str()), SVC_OK);
    expected += std::string(1000, 'q') + "\r\n";
  }
  EXPECT_EQ(Text(stream), expected);
}

TEST_F(StreamTest, TextOfManyLineFeedsFitsAlthoughItDoublesInSize) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_TEXT);
  // Room must be reckoned for the stored text and not for the text passed in: 8,000 line feeds
  // become 16,000 bytes, and the two calls together make 32,000.
  std::string feeds(8000, '\n');
  ASSERT_EQ(SvcStreamOutput(stream, "%s", feeds.c_str()), SVC_OK);
  ASSERT_EQ(SvcStreamOutput(stream, "%s", feeds.c_str()), SVC_OK);
  std::string text = Text(stream);
  EXPECT_EQ(text.size(), 32000u);
  EXPECT_EQ(text.find_first_not_of("\r\n"), std::string::npos);
}

TEST_F(StreamTest, FileStreamWritesEverythingToItsFile) {
  std::string path = folder_ / "report.txt";
  SVC_HANDLE stream = 0;
  ASSERT_EQ(SvcAllocateFileStream(STREAM_TYPE_TEXT_SPACED, 5, PATH_MAP_NONE, path.c_str(), &stream),
            SVC_OK);
  uint32_t options = 0;
  ASSERT_EQ(SvcGetStreamOptions(stream, &options), SVC_OK);
  EXPECT_EQ(options, 5u);
  // This type opens its page with an empty line and closes it with another. The closing one is not
  // in the expected text yet: it is added in the last comparison, because the release writes it.
  std::string expected = "\r\n";
  std::string chunk(3000, 'z');
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(SvcStreamOutput(stream, "%s\n", chunk.c_str()), SVC_OK);
    expected += chunk + "\r\n";
  }
  PrvPinnedStream pin(stream);
  ASSERT_EQ(pin.status(), SVC_OK);
  SVC_STREAM* s = pin.get();
  // The 20 chunks come to more than 60,000 bytes, yet the buffer stays below 32,768. What does not
  // fit has to be in the file before the release, which is why written is already above zero.
  EXPECT_LT(s->capacity, 0x8000u) << "a file stream empties its buffer instead of growing";
  EXPECT_GT(s->written, 0u);
  SUP_IGNORE_STATUS(pin.reset());
  ASSERT_EQ(SvcReleaseFileStream(stream), SVC_OK);
  EXPECT_EQ(FileText(path), expected + "\r\n");
}

TEST_F(StreamTest, ResetOfAFileStreamLeavesNoOlderTail) {
  std::string path = folder_ / "again.txt";
  SVC_HANDLE stream = 0;
  ASSERT_EQ(SvcAllocateFileStream(STREAM_TYPE_TEXT, 0, PATH_MAP_NONE, path.c_str(), &stream),
            SVC_OK);
  // The first text is far longer than "new", so if the reset only moved back to the start of the
  // file, old characters would remain behind the new ones.
  std::string chunk(0x5000, 'o');
  ASSERT_EQ(SvcStreamOutput(stream, "%s", chunk.c_str()), SVC_OK);
  ASSERT_EQ(SvcStreamOutput(stream, "%s", chunk.c_str()), SVC_OK);
  ASSERT_EQ(SvcResetStream(stream), SVC_OK);
  ASSERT_EQ(SvcStreamOutput(stream, "new"), SVC_OK);
  ASSERT_EQ(SvcReleaseFileStream(stream), SVC_OK);
  EXPECT_EQ(FileText(path), "new");
}

TEST_F(StreamTest, FileStreamThatCannotBeOpenedLeavesNothing) {
  // The handle starts as 7, so the 0 afterwards shows that a failed allocation clears it and
  // leaves the caller no stale value.
  SVC_HANDLE stream = 7;
  std::string path = folder_ / "missing/x.txt";
  EXPECT_NE(SvcAllocateFileStream(STREAM_TYPE_TEXT, 0, PATH_MAP_NONE, path.c_str(), &stream),
            SVC_OK);
  EXPECT_EQ(stream, 0u);
}

TEST_F(StreamTest, PrinterRowsStopAfterTheLastPage) {
  SVC_PRINT_RANGE range{1, 1, 1};
  SVC_HANDLE stream = 0;
  ASSERT_EQ(SvcAllocatePrinterStream(0, nullptr, &range, &stream), SVC_OK);
  PrvPinnedStream pin(stream);
  ASSERT_EQ(pin.status(), SVC_OK);
  SVC_STREAM* s = pin.get();
  // Without a setup the stream takes these defaults, 20 rows of 132 characters.
  EXPECT_EQ(s->printer.rowsPerPage, 20u);
  EXPECT_EQ(s->printer.charsPerLine, 132u);
  // With 20 rows to a page, 41 records are two pages' worth and one more. The 42nd is answered
  // with SVC_NO_MORE, which tells the writer to stop.
  for (int row = 1; row <= 41; ++row) ASSERT_EQ(PrvStreamOutputRaw(s, "00002r\n"), SVC_OK) << row;
  uint32_t length = s->length;
  EXPECT_EQ(PrvStreamOutputRaw(s, "00002r\n"), SVC_NO_MORE);
  EXPECT_EQ(s->length, length) << "a refused record is not appended";
  SUP_IGNORE_STATUS(pin.reset());
  // No printer is set up: the print answers so, and the spool file goes with its close.
  EXPECT_EQ(SvcReleasePrinterStream(stream), SVC_NO_PRINTER);
  // The spool folder itself stays; it is the file in it that must be gone, even though the print
  // failed.
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path() / "spool"));
}

TEST_F(StreamTest, CancelledPrinterStreamIsNotPrinted) {
  SVC_HANDLE first = 0;
  SVC_HANDLE second = 0;
  ASSERT_EQ(SvcAllocatePrinterStream(0, nullptr, nullptr, &first), SVC_OK);
  ASSERT_EQ(SvcAllocatePrinterStream(0, nullptr, nullptr, &second), SVC_OK);
  // Two spool files of their own, in a folder of the temporary directory.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "spool")) {
    EXPECT_EQ(entry.path().extension(), ".prn");
    EXPECT_EQ(entry.path().stem().string().size(), 8u);
    ++files;
  }
  EXPECT_EQ(files, 2u);
  // A cancelled stream is released with SVC_OK, whereas an uncancelled one gets SVC_NO_PRINTER in
  // the test above. The status thus shows that no print was tried.
  ASSERT_EQ(SvcCancelStream(first), SVC_OK);
  EXPECT_EQ(SvcReleasePrinterStream(first), SVC_OK);
  ASSERT_EQ(SvcCancelStream(second), SVC_OK);
  EXPECT_EQ(SvcReleasePrinterStream(second), SVC_OK);
}

TEST_F(StreamTest, PrinterSetupAndRangeReplaceTheDefaults) {
  SVC_PRINTER_SETUP setup{};
  setup.rowsPerPage = 2;
  setup.charsPerLine = 40;
  // With two rows to a page and this range, "a" and "b" are taken and "c" is already refused, so
  // the limit follows the caller's setup and not the default of 20.
  SVC_PRINT_RANGE range{1, 1, 0};
  SVC_HANDLE stream = 0;
  ASSERT_EQ(SvcAllocatePrinterStream(9, &setup, &range, &stream), SVC_OK);
  uint32_t type = 0;
  ASSERT_EQ(SvcGetStreamType(stream, &type), SVC_OK);
  EXPECT_EQ(type, STREAM_TYPE_PRINTER);
  PrvPinnedStream pin(stream);
  ASSERT_EQ(pin.status(), SVC_OK);
  SVC_STREAM* s = pin.get();
  EXPECT_EQ(PrvStreamOutputRaw(s, "a"), SVC_OK);
  EXPECT_EQ(PrvStreamOutputRaw(s, "b"), SVC_OK);
  EXPECT_EQ(PrvStreamOutputRaw(s, "c"), SVC_NO_MORE);
  SUP_IGNORE_STATUS(pin.reset());
  ASSERT_EQ(SvcCancelStream(stream), SVC_OK);
  EXPECT_EQ(SvcReleasePrinterStream(stream), SVC_OK);
}

TEST_F(StreamTest, DisplayPagingWritesOnlyTheWantedPage) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_LIST);
  ASSERT_EQ(SvcSetStreamPageSize(stream, 2), SVC_OK);
  ASSERT_EQ(SvcSetStreamPageNumber(stream, 1), SVC_OK);
  // Pages count from zero: with two lines to a page, L1 and L2 belong to page 0 and are skipped,
  // though their calls still answer SVC_OK. L3 and L4 are the wanted page, and L5 is written as
  // well. L6 is held back and answered with STREAM_MORE_PAGES, so a caller must not treat that
  // status as a failure.
  const uint32_t expected[] = {SVC_OK, SVC_OK, SVC_OK, SVC_OK, SVC_OK, STREAM_MORE_PAGES};
  for (uint32_t i = 0; i < 6; ++i) {
    std::string label = "L" + std::to_string(i + 1);
    EXPECT_EQ(SvcStreamStringString(stream, "", label.c_str(), ""), expected[i]) << i;
  }
  uint32_t more = 0;
  ASSERT_EQ(SvcAreThereMoreStreamPages(stream, &more), SVC_OK);
  EXPECT_EQ(more, 1u);
  EXPECT_EQ(Text(stream), "L3\r\nL4\r\nL5\r\n");
}

TEST_F(StreamTest, TextsAreCutAtAWholeCharacter) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_TEXT);
  std::string title;
  for (int i = 0; i < 250; ++i) title += "\xC3\xA4";  // 500 bytes
  ASSERT_EQ(SvcSetStreamTitle(stream, title.c_str()), SVC_OK);
  ASSERT_EQ(SvcSetStreamGeneratedBy(stream, std::string(500, 'g').c_str()), SVC_OK);
  char out[STREAM_TEXT_BYTES + 100];
  ASSERT_EQ(SvcGetStreamTitle(stream, sizeof out, out), SVC_OK);
  // The limit is 383 bytes, as the text of one-byte characters below shows. That is odd, and a cut
  // there would split the 192nd two-byte character, so the title keeps 191 whole ones, 382 bytes.
  EXPECT_EQ(std::string(out), title.substr(0, 382));
  ASSERT_EQ(SvcGetStreamGeneratedBy(stream, sizeof out, out), SVC_OK);
  EXPECT_EQ(std::string(out), std::string(383, 'g'));
  // Four bytes leave three for the text beside the terminator. The second character would need a
  // fourth, so one is returned.
  ASSERT_EQ(SvcGetStreamTitle(stream, 4, out), SVC_OK);
  EXPECT_EQ(std::string(out), "\xC3\xA4");
}

TEST_F(StreamTest, FormattedOutputIsCutToTheFormatArea) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_TEXT);
  std::string big(20000, 'w');
  // The cut is silent: the call answers SVC_OK although part of the text is lost. Longer texts
  // have to be passed in several calls, as the growth test does.
  ASSERT_EQ(SvcStreamOutput(stream, "%s", big.c_str()), SVC_OK);
  EXPECT_EQ(Text(stream), std::string(STREAM_AREA_BYTES - 1, 'w'));
}

TEST_F(StreamTest, HtmlTypesAreTold) {
  for (uint32_t type = 0; type <= 8; ++type) {
    EXPECT_EQ(SvcIsStreamTypeHtml(Memory(type)), type <= 2 ? 1u : 0u) << type;
  }
  // The function returns the answer itself and not a status, so a handle that names no stream has
  // to read as "not HTML".
  EXPECT_EQ(SvcIsStreamTypeHtml(0), 0u);
}

TEST_F(StreamTest, ReleasedStreamCannotBeUsed) {
  SVC_HANDLE stream = Memory(STREAM_TYPE_TEXT);
  Forget(stream);
  ASSERT_EQ(SvcReleaseMemoryStream(stream), SVC_OK);
  EXPECT_NE(SvcStreamOutput(stream, "x"), SVC_OK);
  // A second release must fail like any other use of the old handle. The tests ask for a failure
  // here without fixing which status it is.
  EXPECT_NE(SvcReleaseMemoryStream(stream), SVC_OK);
  uint32_t type = 0;
  EXPECT_NE(SvcGetStreamType(stream, &type), SVC_OK);
}

TEST_F(StreamTest, RenderInfoIsKeptPerStreamUntilReplaced) {
  SVC_HANDLE first = Memory(STREAM_TYPE_TEXT);
  SVC_HANDLE second = Memory(STREAM_TYPE_TEXT);
  int renderer = 0;
  // The variable starts non-null, so the null read back shows that the call stored it for a stream
  // without render info.
  void* read = &renderer;
  ASSERT_EQ(SvcGetStreamRenderInfo(first, &read), SVC_OK);
  EXPECT_EQ(read, nullptr);
  ASSERT_EQ(SvcSetStreamRenderInfo(first, &renderer), SVC_OK);
  ASSERT_EQ(SvcGetStreamRenderInfo(first, &read), SVC_OK);
  EXPECT_EQ(read, &renderer);
  ASSERT_EQ(SvcGetStreamRenderInfo(second, &read), SVC_OK);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(SvcGetStreamRenderInfo(first, nullptr), SVC_BAD_ARGUMENT);
  // The pointer is set again for the same reason: on a bad handle the call must fail and also
  // clear the output.
  read = &renderer;
  EXPECT_NE(SvcGetStreamRenderInfo(0, &read), SVC_OK);
  EXPECT_EQ(read, nullptr);
}

}  // namespace
