// Report streams: the stream record, its growing text buffer and backing file, pages with the
// header and footer of each output type, line-end normalisation, display paging and release.
//
// A stream has no lock of its own: one thread writes it at a time, each call pins the handle,
// and release and cancel first mark the handle not ready, which waits for the other calls.
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "print_int.h"
#include "stream_int.h"
#include "sup/datetime.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr char kStreamTag[] = "Sup: Html Control";
constexpr char kTextTag[] = "Sup: Html Text";
// The size of a new text buffer and the least it grows by.
constexpr uint32_t kTextStep = 0x4000;
// Room asked for beyond what the caller writes, as the growth rule reserves it.
constexpr uint32_t kRoomReserve = 1024;
// Growth stops well before the 32-bit length could wrap.
constexpr uint32_t kTextLimit = 0x7FF00000;
constexpr uint32_t kFileStreamOpen = 0x86F;  // read-write, created or emptied
constexpr uint32_t kSpoolOpen = 0x880;       // read-write, deleted when closed
constexpr char kSpoolSuffix[] = ".prn";
constexpr uint32_t kWhite = 0xFFFFFF;

constexpr const char* kHtmlHead =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\"> <html> <head> <title>%s</title> "
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"> <meta "
    "name=\"Generator\" content=\"$product$\"> </head> <body bgcolor=#%6.6lX>\n";
constexpr const char* kMailHead =
    "MIME-Version: 1.0\r\nContent-Type: Text/HTML; charset=UTF-8;\r\nContent-Transfer-Encoding: "
    "8bit\r\n\r\n<html>\n <body bgcolor=#%6.6lX>\n";
constexpr const char* kFragmentHead = "<div bgcolor=#%6.6lX>\n";
constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n <doc>\n";

const char* PageFooter(uint32_t type) {
  switch (type) {
    case STREAM_TYPE_HTML:
      return "</body> </html>\n";
    case STREAM_TYPE_HTML_MAIL:
      return "</body>\n </html>\n";
    case STREAM_TYPE_HTML_FRAGMENT:
      return "</div>\n";
    case STREAM_TYPE_XML:
      return "</doc>\n";
    case STREAM_TYPE_TEXT_SPACED:
      return "\n";
    default:
      return nullptr;
  }
}

// The page header lives apart from the stream's areas: the text being written may be in any
// of them when the first output of a page opens it.
struct PageHead {
  // Encoding can turn one byte into six (a double quote becomes a six-character entity), so six
  // times the title's field holds any title; the extra 512 bytes of `text` are for the markup
  // around it.
  char title[STREAM_TEXT_BYTES * 6];
  char text[STREAM_TEXT_BYTES * 6 + 512];
};

// The header's text; null for the types that have none.
const char* PageHeader(const SVC_STREAM* s, PageHead& head) {
  const unsigned long colour = s->background;
  switch (s->type) {
    case STREAM_TYPE_HTML:
      SUP_IGNORE_STATUS(SvcEncodeHtml(head.title, s->title));
      SUP_IGNORE_STATUS(Txtsnprintf(head.text, sizeof head.text, kHtmlHead, head.title, colour));
      return head.text;
    case STREAM_TYPE_HTML_MAIL:
      SUP_IGNORE_STATUS(Txtsnprintf(head.text, sizeof head.text, kMailHead, colour));
      return head.text;
    case STREAM_TYPE_HTML_FRAGMENT:
      SUP_IGNORE_STATUS(Txtsnprintf(head.text, sizeof head.text, kFragmentHead, colour));
      return head.text;
    case STREAM_TYPE_XML:
      return kXmlHead;
    case STREAM_TYPE_TEXT_SPACED:
      return "\n";
    default:
      return nullptr;
  }
}

// Bytes the text takes once every line end is CR LF.
uint64_t NormalisedSize(const char* text) {
  // A CR LF pair counts once as two bytes, and a lone CR or LF also as two: "a\r\nb\n" is six
  // bytes. PrvStreamOutput writes by the same rule, so the two loops must change together or the
  // copy could outrun the room asked for.
  uint64_t size = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\r' && p[1] == '\n') {
      size += 2;
      ++p;
    } else {
      size += (*p == '\r' || *p == '\n') ? 2 : 1;
    }
  }
  return size;
}

// Moves the buffered text to the end of the backing file and empties the buffer; a memory stream
// keeps its text in the buffer. On a failed write, length and written are unchanged, so the next
// try writes the same bytes at the same offset.
uint32_t Flush(SVC_STREAM* s) {
  if (s->fileBacked == 0 || s->length == 0) return SVC_OK;
  SVC_QWORD offset{};
  SUP_IGNORE_STATUS(SvcSetQword(static_cast<uint32_t>(s->written >> 32),
                                static_cast<uint32_t>(s->written), &offset));
  uint32_t status = SvcWriteFile64(s->file, &offset, s->length, s->text);
  if (status != SVC_OK) return status;
  s->written += s->length;
  s->length = 0;
  s->text[0] = '\0';
  return SVC_OK;
}

// Makes sure that `size` more bytes fit behind the text. A file-backed stream first empties its
// buffer; the block grows only when that is not enough. With 16,384 bytes of capacity, 10,000 in
// use and 21,024 asked for, a memory stream grows by 21,024 to 37,408. After success s->text may
// have moved and s->length may be 0, so a write position has to be taken afterwards.
uint32_t MakeRoom(SVC_STREAM* s, uint64_t size) {
  if (size >= kTextLimit) return SVC_NO_MEMORY;
  if (s->length + size < s->capacity - 1) return SVC_OK;
  uint32_t status = Flush(s);
  if (status != SVC_OK) return status;
  if (s->length + size < s->capacity - 1) return SVC_OK;
  uint64_t grown = s->capacity + (size > kTextStep ? size : kTextStep);
  if (grown >= kTextLimit) return SVC_NO_MEMORY;
  void* block = s->text;
  status = SvcResizeMemory(static_cast<uint32_t>(grown), 0, kTextTag, &block);
  if (status != SVC_OK) return status;
  s->text = static_cast<char*>(block);
  s->capacity = static_cast<uint32_t>(grown);
  return SVC_OK;
}

uint32_t BeginPage(SVC_STREAM* s) {
  if (s->pageOpen != 0) return SVC_OK;
  // Set before the header is written because PrvStreamOutput calls BeginPage itself; with the flag
  // still 0 the two would call each other without end.
  s->pageOpen = 1;
  PageHead head;
  const char* header = PageHeader(s, head);
  return header == nullptr ? SVC_OK : PrvStreamOutput(s, header);
}

uint32_t EndPage(SVC_STREAM* s) {
  if (s->pageOpen == 0) return SVC_OK;
  const char* footer = PageFooter(s->type);
  uint32_t status = footer == nullptr ? SVC_OK : PrvStreamOutput(s, footer);
  // Cleared after the footer, since output with no page open would start a new page and write its
  // header again; cleared even when the footer failed, so a second call writes nothing.
  s->pageOpen = 0;
  return status;
}

// Forgets the text and the position in the display pages, but keeps the title, type, page size and
// wanted page, so the same report can be written again for another page.
void Reset(SVC_STREAM* s) {
  s->length = 0;
  s->text[0] = '\0';
  s->written = 0;
  s->pageOpen = 0;
  s->pageRow = 0;
  s->currentPage = 0;
  s->morePages = 0;
}

// Builds the record, its first text buffer and its defaults, then makes the handle usable. The
// stream takes over `file` only on success; on failure the caller still owns it and must close it.
// `setup` and `range` may be null.
uint32_t Allocate(uint32_t type, uint32_t options, SVC_HANDLE file, const SVC_PRINTER_SETUP* setup,
                  const SVC_PRINT_RANGE* range, SVC_HANDLE* handle) {
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_STREAM, sizeof(SVC_STREAM), kStreamTag, handle, &object);
  if (status != SVC_OK) return status;
  auto* s = static_cast<SVC_STREAM*>(object);
  void* text = nullptr;
  status = SvcAllocateMemory(kTextStep, 0, kTextTag, &text);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_STREAM, *handle));
    *handle = 0;
    return status;
  }
  s->fileBacked = file != 0 ? 1 : 0;
  s->file = file;
  SUP_IGNORE_STATUS(SvcGetTime(&s->created));
  s->self = *handle;
  s->text = static_cast<char*>(text);
  s->text[0] = '\0';
  s->capacity = kTextStep;
  s->background = kWhite;
  s->options = options;
  s->type = type;
  s->copies = 4;
  s->firstPage = 1;
  s->lastPage = 0xFFFFFFFF;
  s->printer.rowsPerPage = 20;
  s->printer.charsPerLine = 132;
  s->pageSize = 0xFFFFFFFF;
  if (range != nullptr) {
    s->copies = range->copies;
    s->firstPage = range->firstPage;
    s->lastPage = range->lastPage;
  }
  if (setup != nullptr) s->printer = *setup;
  status = SvcSetHandleReady(HANDLE_TYPE_STREAM, *handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(s->text));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_STREAM, *handle));
    *handle = 0;
  }
  return status;
}

// A spool file of a name no other entry has, made in the private print folder; its close
// deletes it.
uint32_t OpenSpoolFile(SVC_HANDLE* file) {
  char path[SVC_PATH_BYTES];
  return PrvCreatePrintFile("", kSpoolSuffix, kSpoolOpen, sizeof path, path, file);
}

uint32_t Print(SVC_STREAM* s) {
  return PrvPrintStream(s);
}

// Ends the page, takes the handle out of use, then writes out, prints, closes and frees. Once the
// handle is out of use the first failure is remembered but the later steps still run, so the file,
// buffer and handle are let go whatever failed before them.
uint32_t Release(SVC_HANDLE handle) {
  uint32_t first = SVC_OK;
  {
    // The pin must end with this block: SvcSetHandleNotReady waits for calls that hold one, and
    // would wait for this one too.
    PrvPinnedStream s(handle);
    if (s.status() != SVC_OK) return s.status();
    first = EndPage(s.get());
  }
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_STREAM, handle, &object);
  if (status != SVC_OK) return status;
  auto* s = static_cast<SVC_STREAM*>(object);
  auto keep = [&first](uint32_t result) {
    if (first == SVC_OK) first = result;
  };
  // The order matters: printing reads the spool file, so the buffer has to be in it first, and
  // closing that file deletes it, so the close comes after printing.
  if (s->fileBacked != 0) keep(Flush(s));
  if (s->type == STREAM_TYPE_PRINTER && s->cancelled == 0) keep(Print(s));
  if (s->fileBacked != 0) keep(SvcCloseFile(s->file));
  SUP_IGNORE_STATUS(SvcReleaseMemory(s->text));
  keep(SvcReleaseHandle(HANDLE_TYPE_STREAM, handle));
  return first;
}

uint32_t CopyOut(const char* text, uint32_t size, char* out) {
  if (out == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  Utf8ncpy(out, text, size);
  return SVC_OK;
}

}  // namespace

uint32_t SvcSetStreamRenderInfo(SVC_HANDLE stream, void* renderInfo) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  s->renderInfo.store(renderInfo);
  return s.reset();
}

uint32_t SvcGetStreamRenderInfo(SVC_HANDLE stream, void** renderInfo) {
  if (renderInfo == nullptr) return SVC_BAD_ARGUMENT;
  *renderInfo = nullptr;
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  *renderInfo = s->renderInfo.load();
  return s.reset();
}

// The text must not point into s->text: making room can empty or move that buffer before the copy
// starts. Text in the work, format or encoded area is fine.
uint32_t PrvStreamOutput(SVC_STREAM* s, const char* text) {
  uint32_t status = BeginPage(s);
  if (status != SVC_OK) return status;
  status = MakeRoom(s, NormalisedSize(text) + kRoomReserve);
  if (status != SVC_OK) return status;
  char* out = s->text + s->length;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n') {
      *out++ = '\r';
      *out++ = '\n';
      if (*p == '\r' && p[1] == '\n') ++p;
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
  s->length = static_cast<uint32_t>(out - s->text);
  return SVC_OK;
}

uint32_t PrvStreamOutputRaw(SVC_STREAM* s, const char* text) {
  uint32_t status = BeginPage(s);
  if (status != SVC_OK) return status;
  // With 20 rows a page, records 1 to 20 stay on printed page 0 and record 21 moves to page 1.
  // Counting comes before the page check, so the record that crosses the limit is refused before
  // it is appended.
  if (++s->printedRow > s->printer.rowsPerPage) {
    s->printedRow = 0;
    ++s->printedPage;
  }
  if (s->printedPage > s->lastPage) return SVC_NO_MORE;
  uint32_t size = Utf8bytes(text);
  status = MakeRoom(s, static_cast<uint64_t>(size) + kRoomReserve);
  if (status != SVC_OK) return status;
  // One byte more than the text copies its terminator too. Line ends are left as they are because
  // the record's length digits were computed for these bytes.
  std::memcpy(s->text + s->length, text, size + 1);
  s->length += size;
  return SVC_OK;
}

PRV_PAGE_VERDICT PrvCountStreamLine(SVC_STREAM* s) {
  if (++s->pageRow > s->pageSize) {
    s->pageRow = 0;
    ++s->currentPage;
  }
  if (s->currentPage < s->wantedPage) return PRV_PAGE_DROP;
  if (s->currentPage > s->wantedPage) {
    s->morePages = 1;
    return PRV_PAGE_REFUSE;
  }
  return PRV_PAGE_WRITE;
}

uint32_t SvcAllocateMemoryStream(uint32_t type, uint32_t options, SVC_HANDLE* stream) {
  *stream = 0;
  return Allocate(type, options, 0, nullptr, nullptr, stream);
}

uint32_t SvcAllocateFileStream(uint32_t type, uint32_t options, PATH_MAP map, const char* path,
                               SVC_HANDLE* stream) {
  *stream = 0;
  SVC_HANDLE file = 0;
  uint32_t status = SvcOpenFile(map, path, kFileStreamOpen, &file);
  if (status != SVC_OK) return status;
  status = Allocate(type, options, file, nullptr, nullptr, stream);
  if (status != SVC_OK) {
    // Opening created or emptied the file, so a stream that could not be made leaves none behind;
    // it is closed before it is deleted.
    SUP_IGNORE_STATUS(SvcCloseFile(file));
    SUP_IGNORE_STATUS(SvcDeleteFile(map, path));
  }
  return status;
}

uint32_t SvcAllocatePrinterStream(uint32_t options, const SVC_PRINTER_SETUP* setup,
                                  const SVC_PRINT_RANGE* range, SVC_HANDLE* stream) {
  *stream = 0;
  SVC_HANDLE file = 0;
  uint32_t status = OpenSpoolFile(&file);
  if (status != SVC_OK) return status;
  status = Allocate(STREAM_TYPE_PRINTER, options, file, setup, range, stream);
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcCloseFile(file));
  // Preparing the printer has nothing to do on this system.
  return status;
}

uint32_t SvcReleaseMemoryStream(SVC_HANDLE stream) {
  return Release(stream);
}

uint32_t SvcReleaseFileStream(SVC_HANDLE stream) {
  return Release(stream);
}

uint32_t SvcReleasePrinterStream(SVC_HANDLE stream) {
  // Releasing the printer preparation has nothing to do on this system either.
  return Release(stream);
}

// Sets the flag that makes Release skip printing, and makes the handle ready again because the
// stream must still be released; the spool file and memory are let go there.
uint32_t SvcCancelStream(SVC_HANDLE stream) {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_STREAM, stream, &object);
  if (status != SVC_OK) return status;
  static_cast<SVC_STREAM*>(object)->cancelled = 1;
  return SvcSetHandleReady(HANDLE_TYPE_STREAM, stream);
}

uint32_t SvcBeginStreamPage(SVC_HANDLE stream) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  // SvcResetStream pins the same stream a second time, so pins of one thread have to nest. After
  // it no page is open, and BeginPage writes a fresh header.
  uint32_t status = SvcResetStream(stream);
  return status != SVC_OK ? status : BeginPage(s.get());
}

uint32_t SvcEndStreamPage(SVC_HANDLE stream) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  return EndPage(s.get());
}

uint32_t SvcResetStream(SVC_HANDLE stream) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  Reset(s.get());
  if (s->fileBacked == 0) return SVC_OK;
  // Text written from the start again must not leave an older, longer tail behind.
  return SvcSetEndOfFile(s->file, 0);
}

uint32_t SvcStreamOutput(SVC_HANDLE stream, const char* format, ...) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  va_list args;
  va_start(args, format);
  SUP_IGNORE_STATUS(Txtvsnprintf(s->format, sizeof s->format, format, args));
  va_end(args);
  return PrvStreamOutput(s.get(), s->format);
}

// Ending the page first puts the footer into the count; the next output then opens a new page. For
// a file-backed stream this is the part still in the buffer, not what was already written to the
// file.
uint32_t SvcGetStreamTextSize(SVC_HANDLE stream, uint32_t* length) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  uint32_t status = EndPage(s.get());
  *length = s->length;
  return status;
}

// The pointer is into the stream's own buffer: further output, a reset or the release may move,
// empty or free it.
uint32_t SvcGetStreamTextPointer(SVC_HANDLE stream, const char** text) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  uint32_t status = EndPage(s.get());
  *text = s->text;
  return status;
}

// Null clears the title. The HTML page header takes the title when the page opens, so it has to be
// set before the first output.
uint32_t SvcSetStreamTitle(SVC_HANDLE stream, const char* title) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  Utf8ncpy(s->title, title != nullptr ? title : "", sizeof s->title);
  return SVC_OK;
}

uint32_t SvcGetStreamTitle(SVC_HANDLE stream, uint32_t size, char* title) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  return CopyOut(s->title, size, title);
}

uint32_t SvcSetStreamGeneratedBy(SVC_HANDLE stream, const char* text) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  Utf8ncpy(s->generatedBy, text != nullptr ? text : "", sizeof s->generatedBy);
  return SVC_OK;
}

uint32_t SvcGetStreamGeneratedBy(SVC_HANDLE stream, uint32_t size, char* text) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  return CopyOut(s->generatedBy, size, text);
}

uint32_t SvcSetStreamOptions(SVC_HANDLE stream, uint32_t options) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  s->options = options;
  return SVC_OK;
}

uint32_t SvcGetStreamOptions(SVC_HANDLE stream, uint32_t* options) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  *options = s->options;
  return SVC_OK;
}

uint32_t SvcGetStreamType(SVC_HANDLE stream, uint32_t* type) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  *type = s->type;
  return SVC_OK;
}

// A handle that cannot be pinned also gives 0, so 0 does not prove a valid stream of another type.
// The comparison relies on the HTML types having the lowest type numbers.
uint32_t SvcIsStreamTypeHtml(SVC_HANDLE stream) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return 0;
  return s->type <= STREAM_TYPE_HTML_FRAGMENT ? 1 : 0;
}

uint32_t SvcSetStreamTheme(SVC_HANDLE stream, uint32_t editionKey, uint32_t themeIndex) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  s->editionKey = editionKey;
  s->themeIndex = themeIndex;
  return SVC_OK;
}

uint32_t SvcSetSteamBackgroundColor(SVC_HANDLE stream, uint32_t colour) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  s->background = colour;
  return SVC_OK;
}

uint32_t SvcSetStreamPageSize(SVC_HANDLE stream, uint32_t rows) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  s->pageSize = rows;
  return SVC_OK;
}

uint32_t SvcSetStreamPageNumber(SVC_HANDLE stream, uint32_t page) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  s->wantedPage = page;
  return SVC_OK;
}

uint32_t SvcAreThereMoreStreamPages(SVC_HANDLE stream, uint32_t* more) {
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  *more = s->morePages;
  return SVC_OK;
}
