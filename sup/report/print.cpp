// Printing of report streams: the spool records of a printer stream laid out on pages with a
// title, rules and a numbered footer, lines wrapped at the page width, tab stops every eight
// columns, copies and the printed page range; and the files of the private print folder.
//
// Page layout for a page of P lines: the title on line 0, a rule on line 2, text on lines 4
// to P - 3, a rule on line P - 2 and the footer on line P - 1.
#include <cstring>
#include <new>

#include "print_int.h"
#include "sup/errtext.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr char kLayoutTag[] = "Sup: Print Layout";
constexpr char kPrintFolder[] = "spool";
constexpr uint32_t kFooterMessage = 0xD8;  // "Page %ld" in the support texts
constexpr uint32_t kRecordHead = 5;        // kind digit and four length digits
constexpr uint32_t kMaxRecordText = STREAM_AREA_BYTES;
constexpr uint32_t kTabStop = 8;
// A line takes the record's bytes (a tab adds its first blank in place of its byte) and the
// blanks that tabs add below the page width, each of which moves the count on.
constexpr uint32_t kLineBytes = kMaxRecordText + uint32_t{PRINT_MAX_PAGE_WIDTH} + 1;
constexpr uint32_t kFooterBytes = 256;

// The layout of one document; pages are counted from 0 here and from 1 in the range.
struct Layout {
  SVC_STREAM* stream;
  uint32_t page;
  uint32_t line;
  uint32_t column;
  char record[kMaxRecordText + 1];
  char buffer[kLineBytes];
};

uint32_t PageLength(const Layout& l) {
  return l.stream->printer.rowsPerPage;
}

uint32_t PageWidth(const Layout& l) {
  return l.stream->printer.charsPerLine;
}

bool PageIsPrinted(const Layout& l) {
  uint64_t number = static_cast<uint64_t>(l.page) + 1;
  return number >= l.stream->firstPage && number <= l.stream->lastPage;
}

// Where a text of `columns` columns stands centred on the page; at the left edge when wider.
uint32_t CentredColumn(uint32_t width, uint64_t columns) {
  return columns < width ? static_cast<uint32_t>((width - columns) / 2) : 0;
}

uint32_t LclPrintRawBeginPage(Layout& l) {
  return PageIsPrinted(l) ? OsdPrinterBeginPage(l.stream) : SVC_OK;
}

uint32_t LclPrintRawEndPage(Layout& l) {
  return PageIsPrinted(l) ? OsdPrinterEndPage(l.stream) : SVC_OK;
}

uint32_t LclPrintRawString(Layout& l, uint32_t kind, uint32_t line, uint32_t column,
                           const char* text) {
  return PageIsPrinted(l) ? OsdPrinterPrintString(l.stream, kind, line, column, text) : SVC_OK;
}

uint32_t LclPrintRawColumnString(Layout& l, uint32_t kind, const char* text) {
  uint32_t status = LclPrintRawString(l, kind, l.line, l.column, text);
  if (status != SVC_OK) return status;
  l.column += Utf8len(text) * (kind == PRINT_TEXT_WIDE ? 2 : 1);
  return SVC_OK;
}

uint32_t LclPrnStartPage(Layout& l) {
  l.line = 0;
  l.column = 0;
  uint32_t status = LclPrintRawBeginPage(l);
  if (status != SVC_OK) return status;
  const char* title = l.stream->title;
  l.column = CentredColumn(PageWidth(l), 2 * static_cast<uint64_t>(Utf8len(title)));
  status = LclPrintRawColumnString(l, PRINT_TEXT_WIDE, title);
  if (status != SVC_OK) return status;
  l.line += 2;
  l.column = 0;
  status = LclPrintRawColumnString(l, PRINT_TEXT_RULE, "");
  if (status != SVC_OK) return status;
  l.line += 2;
  l.column = 0;
  return SVC_OK;
}

uint32_t LclPrnEndPage(Layout& l) {
  const uint32_t length = PageLength(l);
  uint32_t status = LclPrintRawString(l, PRINT_TEXT_RULE, length - 2, 0, "");
  if (status != SVC_OK) return status;
  char footer[kFooterBytes];
  SUP_IGNORE_STATUS(Txtsnprintf(footer, sizeof footer,
                                SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, kFooterMessage)),
                                static_cast<long>(l.page) + 1));
  status = LclPrintRawString(l, PRINT_TEXT_NORMAL, length - 1,
                             CentredColumn(PageWidth(l), Utf8len(footer)), footer);
  if (status != SVC_OK) return status;
  status = LclPrintRawEndPage(l);
  if (status == SVC_OK) ++l.page;
  return status;
}

// Moves down one line, onto the next page once the text area is full.
uint32_t NextLine(Layout& l, bool down) {
  if (down) ++l.line;
  l.column = 0;
  if (l.line < PageLength(l) - 2) return SVC_OK;
  uint32_t status = LclPrnEndPage(l);
  return status != SVC_OK ? status : LclPrnStartPage(l);
}

uint32_t LclPrintFormattedString(Layout& l, uint32_t kind, const char* text) {
  const uint32_t width = PageWidth(l);
  const uint32_t characterWidth = kind == PRINT_TEXT_WIDE ? 2 : 1;
  uint32_t used = 0;
  uint32_t count = l.column;
  l.buffer[0] = '\0';
  auto place = [&]() {
    l.buffer[used] = '\0';
    used = 0;
    return LclPrintRawString(l, kind, l.line, l.column, l.buffer);
  };
  const char* p = text;
  while (*p != '\0') {
    uint32_t status = SVC_OK;
    if (*p == '\n' || *p == '\r') {
      status = place();
      count = 0;
      if (status == SVC_OK) status = NextLine(l, *p == '\n');
      ++p;
    } else if (*p == '\t') {
      ++count;
      l.buffer[used++] = ' ';
      while (count % kTabStop != 0 && count < width) {
        count += characterWidth;
        l.buffer[used++] = ' ';
      }
      ++p;
    } else {
      const char* next = Utf8next(p);
      while (p < next) l.buffer[used++] = *p++;
      count += characterWidth;
      if (count >= width) {
        status = place();
        count = 0;
        if (status == SVC_OK) status = NextLine(l, true);
      }
    }
    if (status != SVC_OK) return status;
  }
  uint32_t status = place();
  l.column = count;
  return status;
}

uint32_t ReadAt(SVC_HANDLE file, uint64_t offset, uint32_t count, void* buffer) {
  SVC_QWORD at{};
  SUP_IGNORE_STATUS(
      SvcSetQword(static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(offset), &at));
  return SvcReadFile64(file, &at, count, buffer);
}

// The kind and length of a record head: one digit 0 to 3, four decimal digits up to 8192.
uint32_t DecodeHead(const char* head, uint32_t* kind, uint32_t* length) {
  if (head[0] < '0' || head[0] > static_cast<char>('0' + PRINT_TEXT_RULE)) return SVC_BAD_ARGUMENT;
  uint32_t value = 0;
  for (uint32_t i = 1; i < kRecordHead; ++i) {
    if (head[i] < '0' || head[i] > '9') return SVC_BAD_ARGUMENT;
    value = value * 10 + static_cast<uint32_t>(head[i] - '0');
  }
  if (value > kMaxRecordText) return SVC_BAD_ARGUMENT;
  *kind = static_cast<uint32_t>(head[0] - '0');
  *length = value;
  return SVC_OK;
}

// Reads the record at the offset into the record buffer, checked against the file's length.
uint32_t ReadRecord(Layout& l, uint64_t offset, uint64_t end, uint32_t* kind, uint32_t* length) {
  char head[kRecordHead];
  if (end - offset < kRecordHead) return SVC_BAD_ARGUMENT;
  uint32_t status = ReadAt(l.stream->file, offset, kRecordHead, head);
  if (status != SVC_OK) return status;
  status = DecodeHead(head, kind, length);
  if (status != SVC_OK) return status;
  if (end - offset - kRecordHead < *length) return SVC_BAD_ARGUMENT;
  status = ReadAt(l.stream->file, offset + kRecordHead, *length, l.record);
  if (status != SVC_OK) return status;
  l.record[*length] = '\0';
  return SVC_OK;
}

uint32_t LayOutRecords(Layout& l) {
  SVC_QWORD size{};
  uint32_t status = SvcGetFileLength64(l.stream->file, &size);
  if (status != SVC_OK) return status;
  const uint64_t end = (static_cast<uint64_t>(size.high) << 32) | size.low;
  uint64_t offset = 0;
  while (offset < end) {
    uint32_t kind = 0;
    uint32_t length = 0;
    status = ReadRecord(l, offset, end, &kind, &length);
    if (status == SVC_OK) status = LclPrintFormattedString(l, kind, l.record);
    if (status != SVC_OK) return status;
    offset += kRecordHead + length;
  }
  return SVC_OK;
}

uint32_t LclPrintFormattedStream(Layout& l) {
  l.page = 0;
  uint32_t status = LclPrnStartPage(l);
  if (status == SVC_OK) status = LayOutRecords(l);
  uint32_t ended = LclPrnEndPage(l);
  return status != SVC_OK ? status : ended;
}

bool PageSizeFits(const SVC_PRINTER_SETUP& printer) {
  return printer.rowsPerPage >= PRINT_MIN_PAGE_LINES &&
         printer.rowsPerPage <= PRINT_MAX_PAGE_LINES &&
         printer.charsPerLine <= PRINT_MAX_PAGE_WIDTH;
}

}  // namespace

uint32_t PrvPrintStream(SVC_STREAM* s) {
  // A printer layer that asks its device for the page (Windows) works it out first; one whose
  // set-up holds it (Linux) has nothing to do here.
  uint32_t prepared = OsdInitializePrinter(s);
  if (prepared == SVC_OK && !PageSizeFits(s->printer)) prepared = SVC_BAD_ARGUMENT;
  if (prepared != SVC_OK) {
    SUP_IGNORE_STATUS(OsdDeinitializePrinter(s));
    return prepared;
  }
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(Layout), 0, kLayoutTag, &block);
  if (status != SVC_OK) return status;
  auto* layout = new (block) Layout{};
  layout->stream = s;
  status = OsdPrinterBeginDocument(s);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
    return status;
  }
  for (uint32_t copy = 0; copy < s->copies && status == SVC_OK; ++copy) {
    status = LclPrintFormattedStream(*layout);
  }
  // What was laid out is printed even after a failure; a failing print is reported too.
  uint32_t printed = OsdPrinterEndDocument(s);
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status != SVC_OK ? status : printed;
}

uint32_t PrvCreatePrintFile(const char* prefix, const char* suffix, uint32_t flags, uint32_t size,
                            char* path, SVC_HANDLE* file) {
  *file = 0;
  char folder[SVC_PATH_BYTES];
  uint32_t status = SvcGetPathName(PATH_MAP_TEMP, kPrintFolder, sizeof folder, folder);
  if (status != SVC_OK) return status;
  // The temporary directory itself may not be there yet; the folder is made private below.
  status = SvcCreateDirectory(PATH_MAP_TEMP, kPrintFolder, 0);
  if (status != SVC_OK) return status;
  status = OsdCreatePrivateFile(folder, prefix, suffix, size, path);
  if (status != SVC_OK) return status;
  status = SvcOpenFile(PATH_MAP_NONE, path, flags, file);
  if (status != SVC_OK) SUP_IGNORE_STATUS(OsdDeleteFile(path));
  return status;
}

uint32_t SvcInitializePrinter(SVC_STREAM* stream) {
  return OsdInitializePrinter(stream);
}

uint32_t SvcDeinitializePrinter(SVC_STREAM* stream) {
  return OsdDeinitializePrinter(stream);
}

uint32_t SvcGetPrinterInfo(SVC_PRINTER_SETUP* setup) {
  return OsdGetPrinterInfo(setup);
}

uint32_t SvcGetPrinterName(SVC_PRINTER_SETUP* setup, uint32_t size, char* name) {
  return OsdGetPrinterName(setup, size, name);
}

uint32_t SvcGetPrinterFontInfo(SVC_PRINTER_SETUP* setup) {
  return OsdGetPrinterFontInfo(setup);
}

uint32_t SvcGetPrinterFontName(SVC_PRINTER_SETUP* setup, uint32_t size, char* face,
                               uint32_t* style) {
  return OsdGetPrinterFontName(setup, size, face, style);
}
