// Printing of the Windows layer on a world printer of 600 pixels per inch: the page worked out
// from the device and the font, where each style draws, the printer and font dialogs and what
// the settings record keeps of their answers, and the devices and fonts that give no page.
#include "sup/osdwin.h"
#include "sup/print.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "catalog_world.h"
#include "printsetup_int.h"
#include "stream_int.h"
#include "sup/status.h"
#include "winapi.h"

namespace {

constexpr char kPrinter[] =
    "[printer]\ndriver=winspool\ndevice=Laser\nport=LPT1:\ndpiX=600\ndpiY=600\nwidth=4800\n"
    "height=6600\n";
constexpr char kFont[] = "[font]\ncharWidth=60\nleading=10\n";
constexpr char kDialogs[] =
    "[dialog]\nprint=ok\nfont=ok\nfontFace=Courier New\nfontPoints=120\nfontWeight=700\n"
    "fontItalic=1\n";

class PrintTest : public CatalogWorldFixture {
 protected:
  void SetUp() override {
    CatalogWorldFixture::SetUp();
    stream_ = std::make_unique<SVC_STREAM>();
    std::strcpy(stream_->title, "Job report");
  }
  void TearDown() override {
    EXPECT_EQ(OsdDeinitializePrinter(stream_.get()), SVC_OK);
    EXPECT_EQ(W32SimGdiObjectCount(), 0u) << "every device context and font deleted";
    EXPECT_EQ(W32SimGlobalMemoryCount(), 0u) << "every dialog block freed";
    CatalogWorldFixture::TearDown();
  }
  void OpenPrinter(const std::string& printer = kPrinter, const std::string& font = kFont) {
    Open({{"printer", printer + font + kDialogs}});
  }
  // Chooses the world's printer through the dialog, with a font of `points`.
  void Choose(LONG points) {
    ASSERT_EQ(OsdGetPrinterInfo(&stream_->printer), SVC_OK);
    ASSERT_EQ(stream_->printer.printer, 1u);
    LOGFONTW font{};
    font.lfHeight = points;
    font.lfWeight = FW_NORMAL;
    std::u16string(u"Courier").copy(font.lfFaceName, LF_FACESIZE - 1);
    std::memcpy(stream_->printer.printing + PRINT_FONT_OFFSET, &font, sizeof font);
  }
  static std::string Log() {
    std::string lines(W32SimPrintLog(nullptr, 0), '\0');
    W32SimPrintLog(lines.data(), static_cast<DWORD>(lines.size()));
    lines.pop_back();
    return lines;
  }
  // The recorded lines from the document's start on.
  static std::string Document() {
    const std::string log = Log();
    const size_t start = log.find("startdoc");
    return start == std::string::npos ? std::string() : log.substr(start);
  }

  std::unique_ptr<SVC_STREAM> stream_;
};

TEST_F(PrintTest, ThePageComesFromTheDevicesPixelsAndTheFontLimitedToEightToTwentyPoints) {
  // Font heights in device pixels: points × 600 / 72; lines are height plus a tenth, columns
  // 60 per cent of the height; margins are a quarter and a half inch.
  struct Case {
    LONG points;
    LONG height;
    uint32_t rows;
    uint32_t columns;
  };
  const Case cases[] = {
      {30, 166, (6600 - 600) / (166 + 16), (4800 - 300) / 99},
      {20, 166, (6600 - 600) / (166 + 16), (4800 - 300) / 99},
      {12, 100, (6600 - 600) / (100 + 10), (4800 - 300) / 60},
      {6, 66, (6600 - 600) / (66 + 6), (4800 - 300) / 39},
  };
  OpenPrinter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points);
    Choose(c.points);
    ASSERT_EQ(OsdPrinterBeginDocument(stream_.get()), SVC_OK);
    EXPECT_EQ(stream_->printer.rowsPerPage, c.rows);
    EXPECT_EQ(stream_->printer.charsPerLine, c.columns);
    ASSERT_EQ(OsdPrinterBeginPage(stream_.get()), SVC_OK);
    ASSERT_EQ(OsdPrinterPrintString(stream_.get(), PRINT_TEXT_NORMAL, 0, 0, "x"), SVC_OK);
    EXPECT_EQ(OsdPrinterEndPage(stream_.get()), SVC_OK);
    EXPECT_EQ(OsdPrinterEndDocument(stream_.get()), SVC_OK);
    EXPECT_EQ(Document(), "startdoc Job report\nstartpage\ntext 150 300 Courier -" +
                              std::to_string(c.height) + " 400 0 x\nendpage\nenddoc\n")
        << "margins 150 and 300 device pixels";
    W32SimCloseWorld();
    OpenPrinter();
  }
}

TEST_F(PrintTest, EachStyleDrawsAtItsLineAndColumn) {
  OpenPrinter();
  Choose(20);
  ASSERT_EQ(OsdPrinterBeginDocument(stream_.get()), SVC_OK);
  ASSERT_EQ(OsdPrinterBeginPage(stream_.get()), SVC_OK);
  for (uint32_t kind = 0; kind <= 4; ++kind) {
    ASSERT_EQ(OsdPrinterPrintString(stream_.get(), kind, kind + 1, 2, "ab"), SVC_OK) << kind;
  }
  EXPECT_EQ(OsdPrinterEndDocument(stream_.get()), SVC_OK);
  // Line height 182, character width 99; the rule at half a line across the margins.
  EXPECT_EQ(Document(),
            "startdoc Job report\nstartpage\n"
            "text 348 482 Courier -166 400 0 ab\n"
            "text 348 664 Courier -166 700 0 ab\n"
            "text 348 846 Courier -166 400 198 ab\n"
            "line 150 1119 4650 1119\n"
            "enddoc\n");
  EXPECT_EQ(OsdDeinitializePrinter(stream_.get()), SVC_OK) << "a second one does nothing";
  EXPECT_EQ(OsdPrinterPrintString(stream_.get(), 0, 0, 0, "x"), SVC_BAD_ARGUMENT);
}

TEST_F(PrintTest, PrintingWithoutAChosenPrinterFailsAtTheDocumentsStart) {
  OpenPrinter();
  EXPECT_EQ(OsdPrinterBeginDocument(stream_.get()), SVC_NO_PRINTER);
  EXPECT_EQ(OsdInitializePrinter(stream_.get()), SVC_NO_PRINTER);
  char name[64] = "x";
  EXPECT_EQ(OsdGetPrinterName(&stream_->printer, sizeof name, name), SVC_NO_PRINTER);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(Document(), "");
}

TEST_F(PrintTest, ADeviceOrFontThatGivesNoPageIsRefusedBeforeAnyJob) {
  struct Case {
    const char* what;
    std::string printer;
    std::string font;
  };
  const Case cases[] = {
      {"zero character width", kPrinter, "[font]\ncharWidth=0\n"},
      {"a page no taller than its margins",
       "[printer]\ndriver=winspool\ndevice=Laser\nport=LPT1:\ndpiX=600\ndpiY=600\nwidth=4800\n"
       "height=600\n",
       kFont},
      {"a page no wider than its margins",
       "[printer]\ndriver=winspool\ndevice=Laser\nport=LPT1:\ndpiX=600\ndpiY=600\nwidth=300\n"
       "height=6600\n",
       kFont},
      {"a device without resolution",
       "[printer]\ndriver=winspool\ndevice=Laser\nport=LPT1:\ndpiX=0\ndpiY=0\n", kFont},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    W32SimCloseWorld();
    OpenPrinter(c.printer, c.font);
    stream_->printer = {};
    Choose(12);
    EXPECT_EQ(OsdPrinterBeginDocument(stream_.get()), SVC_BAD_ARGUMENT);
    EXPECT_EQ(Document(), "");
    EXPECT_EQ(W32SimGdiObjectCount(), 0u);
  }
}

TEST_F(PrintTest, AJobOrPageWindowsRefusesGivesTwo) {
  OpenPrinter();
  Choose(12);
  W32SimFailCalls("StartDocW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OsdPrinterBeginDocument(stream_.get()), 2u);
  EXPECT_EQ(W32SimGdiObjectCount(), 0u);
  W32SimFailCalls("CreateDCW", 1, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OsdPrinterBeginDocument(stream_.get()), 2u) << "no device context";
  ASSERT_EQ(OsdPrinterBeginDocument(stream_.get()), SVC_OK);
  W32SimFailCalls("StartPage", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OsdPrinterBeginPage(stream_.get()), 2u);
  EXPECT_EQ(OsdPrinterEndDocument(stream_.get()), SVC_OK);
}

TEST_F(PrintTest, TheDialogsChoicesAreKeptWithinTheirFields) {
  OpenPrinter("[printer]\ndriver=winspool\ndevice=Laser\nport=LPT1:\ndriverExtra=64\n");
  ASSERT_EQ(OsdGetPrinterInfo(&stream_->printer), SVC_OK);
  EXPECT_EQ(Log(), "printdlg 76\n") << "print set-up, no page numbers, no selection";
  const uint8_t* mode = stream_->printer.printing + PRINT_MODE_OFFSET;
  EXPECT_EQ(mode[PRINT_MODE_EXTRA_AT] | mode[PRINT_MODE_EXTRA_AT + 1] << 8, 0)
      << "no reader runs past the 220 bytes";
  EXPECT_EQ(mode[PRINT_MODE_SIZE_AT] | mode[PRINT_MODE_SIZE_AT + 1] << 8, 220);
  char name[64];
  ASSERT_EQ(OsdGetPrinterName(&stream_->printer, sizeof name, name), SVC_OK);
  EXPECT_STREQ(name, "Laser");
  EXPECT_EQ(OsdGetPrinterName(&stream_->printer, 5, name), SVC_WIN_BUFFER_TOO_SMALL);
  // A second choice starts from the first.
  ASSERT_EQ(OsdGetPrinterInfo(&stream_->printer), SVC_OK);

  ASSERT_EQ(OsdGetPrinterFontInfo(&stream_->printer), SVC_OK);
  EXPECT_EQ(Log(), "printdlg 76\nprintdlg 76\nchoosefont 24641 8 14\n")
      << "screen fonts of fixed pitch, 8 to 14 points";
  LOGFONTW font{};
  std::memcpy(&font, stream_->printer.printing + PRINT_FONT_OFFSET, sizeof font);
  EXPECT_EQ(font.lfHeight, 12) << "the point size";
  char face[64];
  uint32_t style = 0;
  ASSERT_EQ(OsdGetPrinterFontName(&stream_->printer, sizeof face, face, &style), SVC_OK);
  EXPECT_STREQ(face, "Courier New");
  EXPECT_EQ(style, 3u) << "bold and italic";
}

TEST_F(PrintTest, ACancelledDialogChangesNothingAndAnOversizeNamesBlockIsNotTaken) {
  Open({{"printer", std::string(kPrinter) + "[dialog]\nprint=cancel\nfont=cancel\n"}});
  const SVC_PRINTER_SETUP before = stream_->printer;
  EXPECT_EQ(OsdGetPrinterInfo(&stream_->printer), SVC_OK);
  EXPECT_EQ(OsdGetPrinterFontInfo(&stream_->printer), SVC_OK);
  EXPECT_EQ(std::memcmp(&before, &stream_->printer, sizeof before), 0);

  W32SimCloseWorld();
  Open({{"printer",
         "[printer]\ndriver=winspool\ndevice=Laser\nport=LPT1:\nnamesPadding=600\n"
         "[dialog]\nprint=ok\n"}});
  EXPECT_EQ(OsdGetPrinterInfo(&stream_->printer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(std::memcmp(&before, &stream_->printer, sizeof before), 0) << "nothing taken";
}

}  // namespace
