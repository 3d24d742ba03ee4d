// Printing of report streams: page layout of the spool records, placements in the print file,
// the print command run as a program with its own arguments, the private print folder, and
// the statuses of malformed records, failing commands and time-outs. The print command of
// these tests copies the print file into the test's folder (or lists its arguments there), so
// the printed bytes are checked exactly; no printer is involved.
#include "sup/print.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fault_points.h"
#include "message_int.h"
#include "print_int.h"
#include "stream_fixture.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/stream.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRows = 9;  // text on lines 4 to 6: three lines a page
constexpr uint32_t kWidth = 10;

std::string Dashes(uint32_t width) {
  return std::string(width, '-');
}

// A spool record: the kind digit, the length in four digits, the text.
std::string Rec(const std::string& text, char kind = '0') {
  // The length counts bytes and is padded with zeros: Rec("ab", '1') gives "10002ab". Texts must
  // stay below 10000 bytes, since a fifth digit would shift the text and the record would be read
  // wrongly.
  char head[8];
  std::snprintf(head, sizeof head, "%c%4.4u", kind, static_cast<unsigned>(text.size()));
  return head + text;
}

// A file that does not exist reads as an empty string, so a print command that did not run shows
// up as a difference in the comparison. Binary mode keeps each byte as written.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One page as the print file shows it: the title centred in double width, a rule, the text
// lines from line 4, a rule on line P - 2 and the footer centred on line P - 1. A rule's own
// line feed adds an empty line after it.
std::string Page(uint32_t rows, uint32_t width, const std::string& title,
                 const std::vector<std::string>& body, uint32_t number) {
  // A double-width title takes two columns a character, and half its length is added as blanks in
  // front. "Report" on 20 columns: (20 - 12) / 2 = 4, plus 3, gives 7 blanks.
  size_t titleColumn = 2 * title.size() < width ? (width - 2 * title.size()) / 2 : 0;
  std::string page = std::string(titleColumn + title.size() / 2, ' ') + title;
  page += "\n\n" + Dashes(width) + "\n";
  uint32_t last = 2;
  if (!body.empty()) {
    page += "\n\n";
    for (size_t i = 0; i < body.size(); ++i) page += (i == 0 ? "" : "\n") + body[i];
    // A final empty line in the body does not change the page: with 9 rows, {"x"} is followed by 3
    // line feeds, and {"x", ""} by one between the lines and 2 more, which is the same output.
    last = 4 + static_cast<uint32_t>(body.size()) - 1;
  }
  // Moves down to line rows - 2. The count is unsigned, so a body that ran past that line would
  // make it wrap to a huge number; callers must pass only what fits on one page. After the rule
  // come its own line feed and the one that leads to the footer.
  page += std::string(rows - 2 - last, '\n') + Dashes(width) + "\n\n";
  std::string footer = "Page " + std::to_string(number);
  page += std::string(footer.size() < width ? (width - footer.size()) / 2 : 0, ' ') + footer;
  return page + "\f";
}

// Runs the printing against the fixture's folder with the real support catalog. The print command
// copies the finished print file to out_, so out_ holds exactly the bytes a printer would get, and
// its absence means that the copy did not run.
class PrintTest : public stream_fixture::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    ASSERT_EQ(PrvInitMessageManager(), SVC_OK);
    const char* directory = std::getenv("KR_BIN_DIR");
    ASSERT_NE(directory, nullptr) << "KR_BIN_DIR names the directory of the built catalogs";
    // Has to be set before the load below, which takes the support catalog from this directory.
    PrvSetResourceDirectory(directory);
    ASSERT_EQ(SvcLoadMessage(MSG_GROUP_SUPPORT, "xxxsup"), SVC_OK);
    out_ = folder_.path() / "out.txt";
  }

  void TearDown() override {
    // Puts the command time-out back first, so that a limit shortened by one test does not carry
    // over into the next.
    fault_points::SetValue(kPrvPrintCommandTimeoutPoint, 0);
    SUP_IGNORE_STATUS(SvcUnloadMessage(MSG_GROUP_SUPPORT));
    PrvSetResourceDirectory(nullptr);
    PrvDeinitMessageManager();
    StreamTest::TearDown();
  }

  // The strict comparison keeps a byte for the terminator, which is copied along with the text;
  // the longest command is PRINT_COMMAND_BYTES - 1 characters.
  static void SetCommand(SVC_PRINTER_SETUP& setup, const std::string& command) {
    ASSERT_LT(command.size(), size_t{PRINT_COMMAND_BYTES});
    std::memcpy(setup.printing + PRINT_COMMAND_OFFSET, command.c_str(), command.size() + 1);
  }

  // A printer set-up whose print command copies the print file to out_.
  SVC_PRINTER_SETUP PrinterSetup(uint32_t rows = kRows, uint32_t width = kWidth) {
    SVC_PRINTER_SETUP setup{};
    // Any printing needs a number other than 0 here; with 0 the release answers SVC_NO_PRINTER.
    setup.printer = 1;
    setup.rowsPerPage = rows;
    setup.charsPerLine = width;
    // The printing code replaces %log with the path of the print file before it runs the command.
    SetCommand(setup, "/bin/cp %log " + out_.string());
    return setup;
  }

  // A printer stream with the title, released by the test itself.
  SVC_HANDLE Printer(const SVC_PRINTER_SETUP& setup, SVC_PRINT_RANGE range = {1, 1, 0xFFFFFFFF},
                     const char* title = "Report") {
    // The range is the number of copies, the first page and the last page. The default prints one
    // copy of all pages, while {1, 2, 2} prints page 2 once.
    SVC_HANDLE stream = 0;
    EXPECT_EQ(SvcAllocatePrinterStream(0, &setup, &range, &stream), SVC_OK);
    EXPECT_EQ(SvcSetStreamTitle(stream, title), SVC_OK);
    return stream;
  }

  // Appends spool records as they stand, bypassing the writers.
  static void Raw(SVC_HANDLE stream, const std::vector<std::string>& records) {
    // The record may be asked for only after the pin's status has been checked. Records go in as C
    // strings, so they cannot contain a zero byte.
    PrvPinnedStream pin(stream);
    ASSERT_EQ(pin.status(), SVC_OK);
    SVC_STREAM* s = pin.get();
    for (const std::string& record : records) {
      EXPECT_EQ(PrvStreamOutputRaw(s, record.c_str()), SVC_OK) << record;
    }
    SUP_IGNORE_STATUS(pin.reset());
  }

  std::string Output() const { return ReadAll(out_); }

  // A folder that was never created counts as empty, since some failures come before anything is
  // written there.
  bool SpoolFolderIsEmpty() const {
    fs::path spool = folder_.path() / "spool";
    return !fs::exists(spool) || fs::is_empty(spool);
  }

  fs::path out_;
};

// A stream record of its own for the placement tests, with an open document.
class PlacementTest : public PrintTest {
 protected:
  // Builds the stream record directly, without a handle or a spool file, so that the print
  // functions can be called on it one at a time. No document is opened here; tests that need one
  // call OsdPrinterBeginDocument themselves.
  void SetUp() override {
    PrintTest::SetUp();
    stream_ = std::make_unique<SVC_STREAM>();
    stream_->printer = PrinterSetup(kRows, 40);
  }
  void TearDown() override {
    // Closes a document that a failed check left open. When the test has already ended it the call
    // does no harm, since ending without an open document returns SVC_OK.
    SUP_IGNORE_STATUS(OsdPrinterEndDocument(stream_.get()));
    PrintTest::TearDown();
  }

  std::unique_ptr<SVC_STREAM> stream_;
};

TEST_F(PrintTest, OnePageReportHasTitleRulesAndFooter) {
  SVC_HANDLE stream = Printer(PrinterSetup(8, 20));
  ASSERT_EQ(SvcStreamString(stream, 0, "abc\n"), SVC_OK);
  ASSERT_EQ(SvcReleasePrinterStream(stream), SVC_OK);
  EXPECT_EQ(Output(),
            "       Report\n\n--------------------\n\n\nabc\n\n--------------------\n\n"
            "       Page 1\f");
  EXPECT_TRUE(SpoolFolderIsEmpty()) << "spool and print files are gone";
}

struct LayoutCase {
  const char* name;
  uint32_t width;
  std::vector<std::string> records;  // spool records, already encoded
  std::vector<std::string> body;     // the lines of the one page printed
};

class LayoutTest : public PrintTest, public ::testing::WithParamInterface<LayoutCase> {};

// The records go in raw, so a case controls where one record ends and the next begins. Each case
// must fit on a single page, because one page is all the comparison builds.
TEST_P(LayoutTest, TextIsLaidOutOnThePage) {
  const LayoutCase& c = GetParam();
  SVC_HANDLE stream = Printer(PrinterSetup(kRows, c.width), {1, 1, 0xFFFFFFFF}, "T");
  Raw(stream, c.records);
  ASSERT_EQ(SvcReleasePrinterStream(stream), SVC_OK);
  EXPECT_EQ(Output(), Page(kRows, c.width, "T", c.body, 1));
}

// Tabs go to the next multiple of 8: from column 5 to 8 is 3 blanks, from 8 to 16 is 8. At width
// 10 the second tab of "0123\t\tZ" stops at 10 instead of 16, and Z still follows on that line. A
// carriage return cannot move the print position back, so a full width of 40 blanks is written
// before the "c". The multi-byte case has 10 characters in 14 bytes and does not wrap, which shows
// that characters are counted.
INSTANTIATE_TEST_SUITE_P(
    Layout, LayoutTest,
    ::testing::Values(
        LayoutCase{"WrapsAtExactlyThePageWidth", 10, {Rec("0123456789AB\n")}, {"0123456789", "AB"}},
        LayoutCase{"FullLineWrapsBeforeItsLineFeed", 10, {Rec("0123456789\n")}, {"0123456789", ""}},
        LayoutCase{"TabsStopEveryEightColumns",
                   40,
                   {Rec("12345\tX\n"), Rec("12345678\tY\n")},
                   {"12345   X", "12345678" + std::string(8, ' ') + "Y"}},
        LayoutCase{"TabsStopAtThePageWidth", 10, {Rec("0123\t\tZ")}, {"0123      Z"}},
        LayoutCase{
            "TextContinuesOnTheSameLine", 40, {Rec("ab"), Rec("cd\n"), Rec("e")}, {"abcd", "e"}},
        LayoutCase{"CarriageReturnGoesBackToAnEarlierColumn",
                   40,
                   {Rec("ab\rc")},
                   {"ab" + std::string(40, ' ') + "c"}},
        LayoutCase{"MultiByteTextIsWrittenWhole",
                   10,
                   {Rec("\xC3\xA4\xC3\xB6\xE2\x82\xAC"
                        "0123456")},
                   {"\xC3\xA4\xC3\xB6\xE2\x82\xAC"
                    "0123456"}},
        LayoutCase{"BoldPrintsAsNormalText", 40, {Rec("bold", '1')}, {"bold"}},
        LayoutCase{"EmptyReportHasAnEmptyPage", 10, {}, {}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// Three lines fit on a page, so seven lines make three pages, each with its own title and the next
// number in its footer.
TEST_F(PrintTest, LinesBeyondTheTextAreaGoOnTheNextPage) {
  SVC_HANDLE stream = Printer(PrinterSetup(), {1, 1, 0xFFFFFFFF}, "T");
  for (int i = 1; i <= 7; ++i) {
    ASSERT_EQ(SvcStreamString(stream, 0, ("Line " + std::to_string(i) + "\n").c_str()), SVC_OK);
  }
  ASSERT_EQ(SvcReleasePrinterStream(stream), SVC_OK);
  EXPECT_EQ(Output(), Page(kRows, kWidth, "T", {"Line 1", "Line 2", "Line 3"}, 1) +
                          Page(kRows, kWidth, "T", {"Line 4", "Line 5", "Line 6"}, 2) +
                          Page(kRows, kWidth, "T", {"Line 7", ""}, 3));
}

// The text fills three pages: a to c, d to f, and g. Pages outside the range still count, so the
// one printed begins with "d" and carries the number 2.
TEST_F(PrintTest, OnlyPagesOfTheRangeReachThePrinter) {
  SVC_HANDLE stream = Printer(PrinterSetup(), {1, 2, 2}, "T");
  Raw(stream, {Rec("a\nb\nc\nd\ne\nf\ng\n")});
  ASSERT_EQ(SvcReleasePrinterStream(stream), SVC_OK);
  EXPECT_EQ(Output(), Page(kRows, kWidth, "T", {"d", "e", "f"}, 2));
}

// Both copies must be in the same print file. If the command ran once for each copy, the second
// run would overwrite out_ and only one page would be left.
TEST_F(PrintTest, EveryCopyStartsAtPageOne) {
  SVC_HANDLE stream = Printer(PrinterSetup(), {2, 1, 0xFFFFFFFF}, "T");
  Raw(stream, {Rec("x\n")});
  ASSERT_EQ(SvcReleasePrinterStream(stream), SVC_OK);
  std::string copy = Page(kRows, kWidth, "T", {"x", ""}, 1);
  EXPECT_EQ(Output(), copy + copy);
}

// The title has 12 characters and would take 24 columns of the 10 there are, so centring adds
// nothing. Half its length is still written, 6 blanks; with the 12 characters and two line feeds
// that makes the 20 bytes compared.
TEST_F(PrintTest, TitleWiderThanThePageStartsAtTheLeftEdge) {
  SVC_HANDLE stream = Printer(PrinterSetup(), {1, 1, 0xFFFFFFFF}, "A long title");
  ASSERT_EQ(SvcReleasePrinterStream(stream), SVC_OK);
  EXPECT_EQ(Output().substr(0, 20), "      A long title\n\n") << "only half its width as blanks";
}

struct BadRecordCase {
  const char* name;
  std::string records;
};

class BadRecordTest : public PrintTest, public ::testing::WithParamInterface<BadRecordCase> {};

// A good record stands in front of the malformed one. The release reports the bad record, yet the
// page begun is finished, the command runs, and the spool folder is emptied as after a normal
// print.
TEST_P(BadRecordTest, StopsThePrintingWith36AndPrintsWhatCameBefore) {
  SVC_HANDLE stream = Printer(PrinterSetup(), {1, 1, 0xFFFFFFFF}, "T");
  Raw(stream, {Rec("ok\n"), GetParam().records});
  EXPECT_EQ(SvcReleasePrinterStream(stream), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Output(), Page(kRows, kWidth, "T", {"ok", ""}, 1)) << "the page is still ended";
  EXPECT_TRUE(SpoolFolderIsEmpty());
}

// A head has five characters: the kind and four length digits. 8192 is the longest text allowed,
// so "08193" is one too many. "40001a" is well formed but of an unknown kind, "00010abc" promises
// ten bytes and has three, and "000" ends inside the head.
INSTANTIATE_TEST_SUITE_P(Records, BadRecordTest,
                         ::testing::Values(BadRecordCase{"LengthAboveTheLimit", "09000abc"},
                                           BadRecordCase{"LengthJustAboveTheLimit", "08193abc"},
                                           BadRecordCase{"LengthNotDecimal", "000x1a"},
                                           BadRecordCase{"LengthWithABlank", "0 001a"},
                                           BadRecordCase{"KindNotADigit", "x0001a"},
                                           BadRecordCase{"KindUnknown", "40001a"},
                                           BadRecordCase{"TextRunsPastTheEnd", "00010abc"},
                                           BadRecordCase{"HeadCutShort", "000"}),
                         [](const ::testing::TestParamInfo<BadRecordCase>& info) {
                           return info.param.name;
                         });

// The accepted side of the limit that "08193" breaks. The page is as wide as the text, so the line
// is not wrapped and can be found in one piece.
TEST_F(PrintTest, RecordOfTheLongestLengthIsPrinted) {
  SVC_HANDLE stream = Printer(PrinterSetup(kRows, 8192), {1, 1, 0xFFFFFFFF}, "T");
  Raw(stream, {Rec(std::string(8192, 'z'))});
  ASSERT_EQ(SvcReleasePrinterStream(stream), SVC_OK);
  EXPECT_NE(Output().find(std::string(8192, 'z') + "\n"), std::string::npos);
}

struct PageSizeCase {
  const char* name;
  uint32_t rows;
  uint32_t width;
};

class PageSizeTest : public PrintTest, public ::testing::WithParamInterface<PageSizeCase> {};

// The stream can be allocated with such a size and takes text as usual; the size is refused at the
// release, before the print command is started.
TEST_P(PageSizeTest, IsRefusedBeforeAnythingIsPrinted) {
  SVC_HANDLE stream = Printer(PrinterSetup(GetParam().rows, GetParam().width));
  Raw(stream, {Rec("x\n")});
  EXPECT_EQ(SvcReleasePrinterStream(stream), SVC_BAD_ARGUMENT);
  EXPECT_FALSE(fs::exists(out_)) << "no print command ran";
  EXPECT_TRUE(SpoolFolderIsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PageSizeTest,
    ::testing::Values(PageSizeCase{"TooFewLines", 6, 10}, PageSizeCase{"NoLines", 0, 10},
                      PageSizeCase{"TooManyLines", 8193, 10}, PageSizeCase{"TooWide", 9, 8193}),
    [](const ::testing::TestParamInfo<PageSizeCase>& info) { return info.param.name; });

// A missing printer does not stop the stream from being allocated or written to; the release is
// the first call to report it.
TEST_F(PrintTest, StreamWithoutPrinterGives117AndLeavesNoPrintFile) {
  SVC_PRINTER_SETUP setup = PrinterSetup();
  setup.printer = 0;
  SVC_HANDLE stream = Printer(setup);
  Raw(stream, {Rec("x\n")});
  EXPECT_EQ(SvcReleasePrinterStream(stream), SVC_NO_PRINTER);
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_TRUE(SpoolFolderIsEmpty());
}

// The report has no text, but an empty report still has a page, so the command is run. Its exit
// code, 1 for /bin/false, is passed on unchanged as the status of the release.
TEST_F(PrintTest, FailingPrintCommandIsReportedByTheRelease) {
  SVC_PRINTER_SETUP setup = PrinterSetup();
  SetCommand(setup, "/bin/false");
  SVC_HANDLE stream = Printer(setup);
  EXPECT_EQ(SvcReleasePrinterStream(stream), 1u) << "the command's exit code";
  EXPECT_TRUE(SpoolFolderIsEmpty());
}

// Ending a document that is not open counts as done, which lets cleanup code call it freely.
// Printing and ending a page are refused instead.
TEST_F(PlacementTest, NoDocumentOpen) {
  EXPECT_EQ(OsdPrinterEndDocument(stream_.get()), SVC_OK);
  EXPECT_EQ(OsdPrinterPrintString(stream_.get(), 0, 0, 0, "x"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(OsdPrinterEndPage(stream_.get()), SVC_BAD_ARGUMENT);
}

struct Placement {
  // Of the kinds used in these cases, 0 is plain text, 2 double-width text and 3 a rule across the
  // page. Lines and columns count from 0.
  uint32_t kind;
  uint32_t line;
  uint32_t column;
  const char* text;  // null: end of page
};

struct PlacementCase {
  const char* name;
  std::vector<Placement> placements;
  std::string expected;
};

class PlacementTableTest : public PlacementTest,
                           public ::testing::WithParamInterface<PlacementCase> {};

// Calls the print functions directly, without spool records or page layout, so the bytes show only
// how a position is turned into blanks, line feeds and form feeds.
TEST_P(PlacementTableTest, WritesTheExpectedBytes) {
  ASSERT_EQ(OsdPrinterBeginDocument(stream_.get()), SVC_OK);
  for (const Placement& p : GetParam().placements) {
    if (p.text == nullptr) {
      ASSERT_EQ(OsdPrinterEndPage(stream_.get()), SVC_OK);
    } else {
      ASSERT_EQ(OsdPrinterPrintString(stream_.get(), p.kind, p.line, p.column, p.text), SVC_OK);
    }
  }
  ASSERT_EQ(OsdPrinterEndDocument(stream_.get()), SVC_OK);
  EXPECT_EQ(Output(), GetParam().expected);
}

// Blanks fill the gap between the current and the wanted column: "first" ends at 5, so column 20
// needs 15. Output only moves forward, so an earlier column costs a full width of 40 blanks and an
// earlier line gives no line feed. "Title" at column 4 gets 4 + 5 / 2 = 6 blanks and ends at 11,
// which is why "|" follows directly. Two umlauts are 2 columns though 4 bytes. After a form feed,
// lines count from 0 again.
INSTANTIATE_TEST_SUITE_P(
    Placements, PlacementTableTest,
    ::testing::Values(
        PlacementCase{"SecondTextOnTheLineStartsAtItsColumn",
                      {{0, 0, 0, "first"}, {0, 0, 20, "second"}},
                      "first" + std::string(15, ' ') + "second"},
        PlacementCase{"LaterLineStartsAtItsColumn", {{0, 0, 0, "a"}, {0, 2, 3, "b"}}, "a\n\n   b"},
        PlacementCase{"EarlierColumnGivesAFullPageOfBlanks",
                      {{0, 0, 0, "abc"}, {0, 0, 1, "x"}},
                      "abc" + std::string(40, ' ') + "x"},
        PlacementCase{"SameColumnGivesNoBlank", {{0, 0, 0, "abc"}, {0, 0, 3, "x"}}, "abcx"},
        PlacementCase{"EarlierLineWritesNoLineFeed", {{0, 1, 0, "a"}, {0, 0, 2, "b"}}, "\na b"},
        PlacementCase{"RuleIsFollowedByAnEmptyLine",
                      {{3, 0, 0, ""}, {0, 1, 0, "text"}},
                      Dashes(40) + "\n\ntext"},
        PlacementCase{"WideTextStandsCentredInItsSpace",
                      {{2, 0, 4, "Title"}, {0, 0, 11, "|"}},
                      std::string(6, ' ') + "Title" + "|"},
        PlacementCase{"DisplayWidthCountsCharactersNotBytes",
                      {{0, 0, 0, "\xC3\xA4\xC3\xB6"}, {0, 0, 4, "x"}},
                      "\xC3\xA4\xC3\xB6  x"},
        PlacementCase{"PageEndIsAFormFeedAndStartsAtTheTop",
                      {{0, 2, 0, "a"}, {0, 0, 0, nullptr}, {0, 1, 1, "b"}},
                      "\n\na\f\n b"}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return info.param.name; });

// Print commands that list their arguments, one a line, into args.txt of the test's folder.
class CommandTest : public PrintTest {
 protected:
  // Prepares a script that shows exactly how the command line was split into arguments. It is run
  // as a program of its own, so it needs the execute permission as well as its first line.
  void SetUp() override {
    PrintTest::SetUp();
    script_ = folder_.path() / "args.sh";
    args_ = folder_.path() / "args.txt";
    std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                           << args_.string() << "'\n";
    fs::permissions(script_, fs::perms::owner_all);
  }

  // The arguments the command received, the print file's path shown as <file>.
  std::vector<std::string> Arguments(const std::string& printFile) const {
    std::vector<std::string> words;
    std::istringstream in(ReadAll(args_));
    for (std::string word; std::getline(in, word);) {
      // Replaces each occurrence and stops when none is left. printFile must not be empty, because
      // an empty text is found again and again and the loop would not end.
      for (size_t at; (at = word.find(printFile)) != std::string::npos;) {
        word.replace(at, printFile.size(), "<file>");
      }
      words.push_back(word);
    }
    return words;
  }

  // Prints an empty document with the given command, which runs when the document is ended. The
  // status returned is that of the end, or that of the beginning if the document could not be
  // opened.
  uint32_t PrintWith(const std::string& command) {
    stream_ = std::make_unique<SVC_STREAM>();
    stream_->printer = PrinterSetup();
    SetCommand(stream_->printer, command);
    uint32_t status = OsdPrinterBeginDocument(stream_.get());
    if (status != SVC_OK) return status;
    return OsdPrinterEndDocument(stream_.get());
  }

  fs::path script_;
  fs::path args_;
  std::unique_ptr<SVC_STREAM> stream_;
};

struct ArgumentCase {
  const char* name;
  std::string arguments;  // after the program
  std::vector<std::string> expected;
};

class ArgumentTest : public CommandTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentTest, CommandGetsThePrintFileAsAnArgument) {
  ASSERT_EQ(PrintWith(script_.string() + GetParam().arguments), SVC_OK);
  std::string spool = (folder_.path() / "spool").string() + "/printout.";
  std::vector<std::string> words = Arguments(spool);
  // The print file's name: the prefix and eight hex digits.
  for (std::string& word : words) {
    size_t at = word.find("<file>");
    if (at == std::string::npos) continue;
    ASSERT_GE(word.size(), at + 6 + 8) << word;
    EXPECT_EQ(word.substr(at + 6, 8).find_first_not_of("0123456789abcdef"), std::string::npos);
    // The digits differ from run to run, so once checked they are removed and the arguments can be
    // compared with fixed text.
    word.erase(at + 6, 8);
  }
  EXPECT_EQ(words, GetParam().expected);
  EXPECT_TRUE(SpoolFolderIsEmpty()) << "the print file is deleted";
}

// Without %log the path becomes the last argument; with it, only the first occurrence is replaced
// and a second one is passed on as it stands. Quotes, "$HOME" and ";" arrive unchanged, which
// shows that the line is split at blanks and tabs and no shell reads it.
INSTANTIATE_TEST_SUITE_P(
    Commands, ArgumentTest,
    ::testing::Values(
        ArgumentCase{"PathAppendedWithoutPlaceholder", " -P lp1", {"-P", "lp1", "<file>"}},
        ArgumentCase{"PlaceholderReplaced", " %log -o x", {"<file>", "-o", "x"}},
        ArgumentCase{"PlaceholderInsideAWord", " --file=%log.txt", {"--file=<file>.txt"}},
        ArgumentCase{"OnlyTheFirstPlaceholder", " %log %log", {"<file>", "%log"}},
        ArgumentCase{"BlanksAndTabsSeparateWords", "  a \t b ", {"a", "b", "<file>"}},
        ArgumentCase{
            "NoShellQuotingOrExpansion", " 'a b' $HOME;x", {"'a", "b'", "$HOME;x", "<file>"}},
        ArgumentCase{"ProgramAlone", "", {"<file>"}}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

// The path put in for %log contains blanks, a semicolon and a command substitution, yet it arrives
// as a single argument. The command line must therefore be split into words before the path is
// inserted; in the other order the blanks would break the path apart.
TEST_F(CommandTest, PathWithBlanksAndShellCharactersIsOneArgument) {
  fs::path temporary = folder_.path() / "my temp; $(touch hit)";
  ASSERT_TRUE(fs::create_directory(temporary));
  // Must come before the document is opened, because the spool folder is created below the
  // temporary folder set at that time.
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, temporary.c_str()), SVC_OK);
  ASSERT_EQ(PrintWith(script_.string() + " %log"), SVC_OK);
  std::vector<std::string> words = Arguments((temporary / "spool").string() + "/printout.");
  ASSERT_EQ(words.size(), 1u);
  // rfind with position 0 looks only at the beginning of the word, so this asks whether the
  // argument starts with the path.
  EXPECT_EQ(words[0].rfind("<file>", 0), 0u) << words[0];
  EXPECT_FALSE(fs::exists(folder_.path() / "hit"));
  EXPECT_TRUE(fs::is_empty(temporary / "spool"));
}

struct StatusCase {
  const char* name;
  std::string command;  // "<script>" stands for a script of the test's own that ends so
  std::string script;
  uint32_t expected;
};

class CommandStatusTest : public CommandTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CommandStatusTest, IsTheDocumentEndsStatus) {
  std::string command = GetParam().command;
  // A case with a script overrides its command: the script is written to the folder and becomes
  // the program to run.
  if (!GetParam().script.empty()) {
    fs::path program = folder_.path() / "ends.sh";
    std::ofstream(program) << "#!/bin/sh\n" << GetParam().script << "\n";
    fs::permissions(program, fs::perms::owner_all);
    command = program.string();
  }
  EXPECT_EQ(PrintWith(command), GetParam().expected);
  EXPECT_TRUE(SpoolFolderIsEmpty()) << "the print file is deleted in any case";
  errno = 0;
  // With WNOHANG, waitpid gives 0 while a child is still running and its process id if it ended
  // unreaped. Only -1 with ECHILD means that no child is left, and errno is cleared first so that
  // an older value cannot pass for it.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the child was reaped";
  EXPECT_EQ(errno, ECHILD);
}

// An exit code is normally passed on as it is, as with 7, but 127 becomes SVC_NO_ENTRY. A program
// that is missing altogether gives SVC_OS_NO_ENTRY, so the two can be told apart. A command ended
// by a signal gives SVC_OS_ERROR, and a line without a single word is a bad argument.
INSTANTIATE_TEST_SUITE_P(
    Statuses, CommandStatusTest,
    ::testing::Values(StatusCase{"Success", "/bin/true", "", SVC_OK},
                      StatusCase{"ExitCode", "", "exit 7", 7u},
                      StatusCase{"ExitCode127", "", "exit 127", SVC_NO_ENTRY},
                      StatusCase{"ProgramMissing", "/nonexistent/print", "", SVC_OS_NO_ENTRY},
                      StatusCase{"EndedBySignal", "", "kill -9 $$", SVC_OS_ERROR},
                      StatusCase{"EmptyCommand", "", "", SVC_BAD_ARGUMENT},
                      StatusCase{"OnlyBlanks", " \t ", "", SVC_BAD_ARGUMENT}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST_F(CommandTest, UnterminatedCommandIsRefused) {
  stream_ = std::make_unique<SVC_STREAM>();
  stream_->printer = PrinterSetup();
  // Fills the whole field and leaves no terminator, which SetCommand cannot do. The document still
  // opens; the command is looked at only when the document ends, and it must be refused without
  // reading past the field.
  std::memset(stream_->printer.printing + PRINT_COMMAND_OFFSET, 'a', PRINT_COMMAND_BYTES);
  ASSERT_EQ(OsdPrinterBeginDocument(stream_.get()), SVC_OK);
  EXPECT_EQ(OsdPrinterEndDocument(stream_.get()), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(SpoolFolderIsEmpty());
}

TEST_F(CommandTest, CommandPastTheTimeOutIsKilledAndReaped) {
  fs::path program = folder_.path() / "waits.sh";
  // exec replaces the shell with sleep, so the process that gets killed is the one that waits. A
  // shell left in between could die and leave the sleep running.
  std::ofstream(program) << "#!/bin/sh\nexec /bin/sleep 60\n";
  fs::permissions(program, fs::perms::owner_all);
  // Shortens the time-out for this test only; TearDown sets it back to 0.
  fault_points::SetValue(kPrvPrintCommandTimeoutPoint, 100);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(PrintWith(program.string()), SVC_COMMAND_KILLED);
  // The bound lies far below the 60 seconds of the sleep, so the check can hold only if the
  // command was cut short, and it still leaves a slow machine plenty of time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(SpoolFolderIsEmpty());
}

// The folder is made beforehand with mode 0755, open for others to read. Allocating the stream is
// enough to narrow it to 0700 and to create the spool file, which only its owner may read and
// write.
TEST_F(PrintTest, PrintFolderIsPrivate) {
  fs::path spool = folder_.path() / "spool";
  ASSERT_TRUE(fs::create_directory(spool));
  fs::permissions(spool, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                             fs::perms::group_exec | fs::perms::others_exec);
  SVC_HANDLE stream = Printer(PrinterSetup());
  struct stat record {};
  ASSERT_EQ(stat(spool.c_str(), &record), 0);
  EXPECT_EQ(record.st_mode & 0777, 0700u) << "an existing folder is narrowed";
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(spool)) {
    ASSERT_EQ(stat(entry.path().c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 0777, 0600u);
    ++files;
  }
  // Makes sure the loop above met a file, since over an empty folder it would check nothing.
  EXPECT_EQ(files, 1u);
  // A cancelled stream still has to be released, and the release then reports success.
  ASSERT_EQ(SvcCancelStream(stream), SVC_OK);
  EXPECT_EQ(SvcReleasePrinterStream(stream), SVC_OK);
}

struct FolderCase {
  const char* name;
  bool link;  // a symbolic link to another folder, else a plain file
};

class ForeignFolderTest : public PrintTest, public ::testing::WithParamInterface<FolderCase> {};

// Something other than a real folder already stands where the spool folder belongs. The allocation
// must refuse it with SVC_ACCESS_DENIED; following the link would put report text into a folder
// chosen by someone else.
TEST_P(ForeignFolderTest, IsRefused) {
  fs::path spool = folder_.path() / "spool";
  fs::path elsewhere = folder_.path() / "elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  if (GetParam().link) {
    fs::create_directory_symlink(elsewhere, spool);
  } else {
    std::ofstream(spool) << "x";
  }
  // Starts with a value other than 0, so the check below proves that the failing call itself
  // cleared the handle.
  SVC_HANDLE stream = 7;
  SVC_PRINTER_SETUP setup = PrinterSetup();
  EXPECT_EQ(SvcAllocatePrinterStream(0, &setup, nullptr, &stream), SVC_ACCESS_DENIED);
  EXPECT_EQ(stream, 0u);
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was made through the link";
}

INSTANTIATE_TEST_SUITE_P(Folders, ForeignFolderTest,
                         ::testing::Values(FolderCase{"SymbolicLink", true},
                                           FolderCase{"PlainFile", false}),
                         [](const ::testing::TestParamInfo<FolderCase>& info) {
                           return info.param.name;
                         });

// Opens, writes and ends the two documents in turn, so both print files exist at the same time. If
// they shared a name, the texts would mix or one would be lost. The second has its own output
// file, as both commands would otherwise copy to out_.
TEST_F(PrintTest, TwoDocumentsAtOnceHaveFilesOfTheirOwn) {
  std::unique_ptr<SVC_STREAM> first = std::make_unique<SVC_STREAM>();
  std::unique_ptr<SVC_STREAM> second = std::make_unique<SVC_STREAM>();
  first->printer = PrinterSetup(kRows, 40);
  second->printer = PrinterSetup(kRows, 40);
  fs::path secondOut = folder_.path() / "second.txt";
  SetCommand(second->printer, "/bin/cp %log " + secondOut.string());
  ASSERT_EQ(OsdPrinterBeginDocument(first.get()), SVC_OK);
  ASSERT_EQ(OsdPrinterBeginDocument(second.get()), SVC_OK);
  ASSERT_EQ(OsdPrinterPrintString(first.get(), 0, 0, 0, "one"), SVC_OK);
  ASSERT_EQ(OsdPrinterPrintString(second.get(), 0, 0, 0, "two"), SVC_OK);
  ASSERT_EQ(OsdPrinterEndDocument(first.get()), SVC_OK);
  ASSERT_EQ(OsdPrinterEndDocument(second.get()), SVC_OK);
  EXPECT_EQ(Output(), "one");
  EXPECT_EQ(ReadAll(secondOut), "two");
}

// The queries return SVC_OK but leave their output alone. The name "keep", the style 5 and the
// zeroed set-up are there so that any write would show; callers must therefore give these
// variables a value before the call.
TEST_F(PrintTest, QueriesWithoutMeaningAnswerZeroAndWriteNothing) {
  SVC_PRINTER_SETUP setup{};
  char name[8] = "keep";
  uint32_t style = 5;
  EXPECT_EQ(SvcGetPrinterInfo(&setup), SVC_OK);
  EXPECT_EQ(SvcGetPrinterFontInfo(&setup), SVC_OK);
  EXPECT_EQ(SvcGetPrinterName(&setup, sizeof name, name), SVC_OK);
  EXPECT_EQ(SvcGetPrinterFontName(&setup, sizeof name, name, &style), SVC_OK);
  EXPECT_STREQ(name, "keep");
  EXPECT_EQ(style, 5u);
  EXPECT_EQ(setup.printer, 0u);
}

}  // namespace
