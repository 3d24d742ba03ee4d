// Report streams: the text of one report (job log, catalog report, mail body, printout) in one of
// nine output types, kept in memory or written to a file, and the writers that turn headings,
// label/value lines, messages and blank lines into the text of the stream's type.
//
// Every operation takes a STREAM handle, pins it for its duration and returns a status.
#pragma once

#include <cstdarg>

#include "sup/base.h"
#include "sup/pathmap.h"
#include "sup/txtutil.h"

enum : uint32_t {
  STREAM_TYPE_HTML = 0,           // a whole HTML page
  STREAM_TYPE_HTML_MAIL = 1,      // an HTML mail body with its MIME head
  STREAM_TYPE_HTML_FRAGMENT = 2,  // a division to embed in another page
  STREAM_TYPE_XML = 3,
  STREAM_TYPE_CSV = 4,
  STREAM_TYPE_TEXT = 5,
  STREAM_TYPE_TEXT_SPACED = 6,  // plain text with a blank line before and after each page
  STREAM_TYPE_PRINTER = 7,      // spool records for the printing layer
  STREAM_TYPE_LIST = 8,
};

enum : uint32_t {
  STREAM_TEXT_BYTES = 384,  // titles and generated-by texts: 383 bytes and the terminator
  STREAM_AREA_BYTES = 8192,
  STREAM_PRINTER_SETUP_BYTES = 3084,
  STREAM_MORE_PAGES = 130,  // a display-paged line beyond the wanted page
};

// Bits of the writers' block flags that every type but HTML ignores.
enum : uint32_t {
  STREAM_FLAG_BOLD = 0x1000000,
  STREAM_FLAG_BLUE = 0x10000000,
  STREAM_FLAG_RED = 0x20000000,
  STREAM_FLAGS_ERROR = 0x21000000,
};

// The printer set-up: no printer when `printer` is 0. The rest belongs to the printing layer.
struct SVC_PRINTER_SETUP {
  uint32_t printer;
  uint32_t rowsPerPage;
  uint32_t charsPerLine;
  uint8_t printing[STREAM_PRINTER_SETUP_BYTES - 12];
};
static_assert(sizeof(SVC_PRINTER_SETUP) == STREAM_PRINTER_SETUP_BYTES);

// Pages are counted from 1; the last page 0xFFFFFFFF means no limit.
struct SVC_PRINT_RANGE {
  uint32_t copies;
  uint32_t firstPage;
  uint32_t lastPage;
};

// Allocation and release. On failure *stream is 0.
SUP_STATUS SvcAllocateMemoryStream(uint32_t type, uint32_t options, SVC_HANDLE* stream);
// Creates or empties the file; the file is closed and deleted again when the stream cannot be
// made.
SUP_STATUS SvcAllocateFileStream(uint32_t type, uint32_t options, PATH_MAP map, const char* path,
                                 SVC_HANDLE* stream);
// A spool file of its own in a folder of the temporary directory. Either record may be null.
SUP_STATUS SvcAllocatePrinterStream(uint32_t options, const SVC_PRINTER_SETUP* setup,
                                    const SVC_PRINT_RANGE* range, SVC_HANDLE* stream);
// Ends the page, writes the rest to the file, prints a printer stream that was not cancelled,
// closes the file and releases the handle. The first failure is the result.
SUP_STATUS SvcReleaseMemoryStream(SVC_HANDLE stream);
SUP_STATUS SvcReleaseFileStream(SVC_HANDLE stream);
SUP_STATUS SvcReleasePrinterStream(SVC_HANDLE stream);
// Waits until no other call uses the stream.
SUP_STATUS SvcCancelStream(SVC_HANDLE stream);

// Pages and text.
SUP_STATUS SvcBeginStreamPage(SVC_HANDLE stream);
SUP_STATUS SvcEndStreamPage(SVC_HANDLE stream);
// Empties the text, the file and the display paging; no footer is written.
SUP_STATUS SvcResetStream(SVC_HANDLE stream);
// The output is cut at a whole character to 8191 bytes.
SUP_STATUS SvcStreamOutput(SVC_HANDLE stream, const char* format, ...);
// Both end the page first. The pointer stays valid until the next output or the release.
SUP_STATUS SvcGetStreamTextSize(SVC_HANDLE stream, uint32_t* length);
SUP_STATUS SvcGetStreamTextPointer(SVC_HANDLE stream, const char** text);

// Properties. Texts are cut at a whole character to 383 bytes, or to the caller's size.
SUP_STATUS SvcSetStreamTitle(SVC_HANDLE stream, const char* title);
SUP_STATUS SvcGetStreamTitle(SVC_HANDLE stream, uint32_t size, char* title);
SUP_STATUS SvcSetStreamGeneratedBy(SVC_HANDLE stream, const char* text);
SUP_STATUS SvcGetStreamGeneratedBy(SVC_HANDLE stream, uint32_t size, char* text);
SUP_STATUS SvcSetStreamOptions(SVC_HANDLE stream, uint32_t options);
// The renderer's own pointer kept with the stream; the stream never reads or frees it.
SUP_STATUS SvcSetStreamRenderInfo(SVC_HANDLE stream, void* renderInfo);
// *renderInfo is null first; null until one is set.
SUP_STATUS SvcGetStreamRenderInfo(SVC_HANDLE stream, void** renderInfo);
SUP_STATUS SvcGetStreamOptions(SVC_HANDLE stream, uint32_t* options);
SUP_STATUS SvcGetStreamType(SVC_HANDLE stream, uint32_t* type);
// 1 for the three HTML types, else 0 (also for a handle that cannot be pinned).
SUP_EXPORT uint32_t SvcIsStreamTypeHtml(SVC_HANDLE stream);
SUP_STATUS SvcSetStreamTheme(SVC_HANDLE stream, uint32_t editionKey, uint32_t themeIndex);
// 0x00RRGGBB, used by later page headers.
SUP_STATUS SvcSetSteamBackgroundColor(SVC_HANDLE stream, uint32_t colour);
// Display paging: label/value lines are counted into pages of `rows` and only the wanted page
// (from 0) is written.
SUP_STATUS SvcSetStreamPageSize(SVC_HANDLE stream, uint32_t rows);
SUP_STATUS SvcSetStreamPageNumber(SVC_HANDLE stream, uint32_t page);
SUP_STATUS SvcAreThereMoreStreamPages(SVC_HANDLE stream, uint32_t* more);

// Writers.
SUP_STATUS SvcStreamHeaderBegin(SVC_HANDLE stream);
SUP_STATUS SvcStreamHeaderEnd(SVC_HANDLE stream);
SUP_STATUS SvcStreamSectionBegin(SVC_HANDLE stream, const char* anchor, const char* heading);
SUP_STATUS SvcStreamSectionEnd(SVC_HANDLE stream, const char* unused1, const char* unused2);
SUP_STATUS SvcStreamSubsectionHeadingEx(SVC_HANDLE stream, uint32_t flags, const char* first,
                                        const char* heading);
SUP_STATUS SvcStreamSubsectionHeading(SVC_HANDLE stream, const char* first, const char* heading);
SUP_STATUS SvcStreamTOC(SVC_HANDLE stream, const char* target, const char* text);
SUP_STATUS SvcStreamMessageBegin(SVC_HANDLE stream, uint32_t flags, const char* heading);
SUP_STATUS SvcStreamMessageEnd(SVC_HANDLE stream, uint32_t flags, const char* heading);
SUP_STATUS SvcStreamMessage(SVC_HANDLE stream, const char* group, const char* text);
// 105 after a line written to an HTML or XML stream.
SUP_STATUS SvcStreamLineEx(SVC_HANDLE stream, uint32_t flags, const char* group, const char* text);
SUP_STATUS SvcStreamStringEx(SVC_HANDLE stream, uint32_t flags, uint32_t unused, const char* text);
SUP_STATUS SvcStreamString(SVC_HANDLE stream, uint32_t unused, const char* text);
SUP_STATUS SvcStreamStringStringEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                   const char* group, const char* label, const char* value);
SUP_STATUS SvcStreamStringString(SVC_HANDLE stream, const char* group, const char* label,
                                 const char* value);
SUP_STATUS SvcStreamBlank(SVC_HANDLE stream, const char* group);

// Value writers: the word before "String" is the label, the one after it the value.
SUP_STATUS SvcStreamNumberStringEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                   const char* group, const char* text, int32_t number);
SUP_STATUS SvcStreamStringNumberEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                   const char* group, const char* text, int32_t number);
SUP_STATUS SvcStreamElapsedStringEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                    const char* group, const char* text, uint32_t seconds);
SUP_STATUS SvcStreamStringElapsedEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                    const char* group, const char* text, uint32_t seconds);
SUP_STATUS SvcStreamDateStringEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                 const char* group, const char* text, uint32_t kind, uint32_t time);
SUP_STATUS SvcStreamStringDateEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                 const char* group, const char* text, uint32_t kind, uint32_t time);
// Both size forms put the size text of the byte count in the value column.
SUP_STATUS SvcStreamSizeStringEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                 const char* group, const char* text, uint64_t size);
SUP_STATUS SvcStreamStringSizeEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                 const char* group, const char* text, uint64_t size);
SUP_STATUS SvcStreamErrorStringEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                  const char* group, uint32_t code, const char* text);
SUP_STATUS SvcStreamStringErrorEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                  const char* group, const char* text, uint32_t code);
SUP_STATUS SvcStreamNumberString(SVC_HANDLE stream, const char* group, const char* text,
                                 int32_t number);
SUP_STATUS SvcStreamStringNumber(SVC_HANDLE stream, const char* group, const char* text,
                                 int32_t number);
SUP_STATUS SvcStreamElapsedString(SVC_HANDLE stream, const char* group, const char* text,
                                  uint32_t seconds);
SUP_STATUS SvcStreamStringElapsed(SVC_HANDLE stream, const char* group, const char* text,
                                  uint32_t seconds);
SUP_STATUS SvcStreamDateString(SVC_HANDLE stream, const char* group, const char* text,
                               uint32_t kind, uint32_t time);
SUP_STATUS SvcStreamStringDate(SVC_HANDLE stream, const char* group, const char* text,
                               uint32_t kind, uint32_t time);
SUP_STATUS SvcStreamSizeString(SVC_HANDLE stream, const char* group, const char* text,
                               uint64_t size);
SUP_STATUS SvcStreamStringSize(SVC_HANDLE stream, const char* group, const char* text,
                               uint64_t size);
// The error cell is bold and red when the code is not 0.
SUP_STATUS SvcStreamErrorString(SVC_HANDLE stream, const char* group, uint32_t code,
                                const char* text);
SUP_STATUS SvcStreamStringError(SVC_HANDLE stream, const char* group, const char* text,
                                uint32_t code);

// Text helpers of the HTML and text forms.

// Replaces "<", ">", "&" and the double quote by their entities; `out` needs six times the
// text's size and one byte. Always 0.
SUP_STATUS SvcEncodeHtml(char* out, const char* text);
// Word-wraps the text into *count rows of *width bytes each (width 3 to 257, else 36): a row
// holds at most width - 2 characters and its terminator, a word longer than that is split, a
// line feed ends a row, and what does not fit into the rows is dropped. *count becomes the
// rows used (at least 1) and *width the longest row in characters.
SUP_STATUS SvcFlowText(const char* text, uint32_t* count, uint32_t* width, char* rows);
