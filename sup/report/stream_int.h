// The stream record behind a STREAM handle and the output primitives the writers build on.
#pragma once

#include <atomic>
#include <cstdint>

#include "handle_int.h"
#include "sup/status.h"
#include "sup/stream.h"

struct _tagSTREAM {
  uint32_t type;
  uint32_t options;  // kept for the stream's users; never read here
  SVC_HANDLE self;
  char generatedBy[STREAM_TEXT_BYTES];
  uint32_t created;
  char title[STREAM_TEXT_BYTES];
  uint32_t pageOpen;

  // Section and subsection headings wait until the first line below them.
  uint32_t sectionPending;
  uint32_t sectionOpen;
  char sectionHeading[STREAM_TEXT_BYTES];
  char anchor[STREAM_TEXT_BYTES];
  uint32_t subsectionPending;
  uint32_t subsectionFlags;
  char subsectionFirst[STREAM_TEXT_BYTES];
  char subsectionHeading[STREAM_TEXT_BYTES];

  // Text buffer, always terminated; a file-backed stream empties it into the file.
  char* text;
  uint32_t length;
  uint32_t capacity;
  uint32_t fileBacked;
  uint64_t written;  // bytes already in the file
  SVC_HANDLE file;

  char work[STREAM_AREA_BYTES];    // writers' formatting
  char format[STREAM_AREA_BYTES];  // SvcStreamOutput and plain lines

  uint32_t editionKey;
  uint32_t themeIndex;
  uint32_t background;  // 0x00RRGGBB
  uint32_t cancelled;

  // Printing: rows are counted from 0, pages from 0 here and from 1 in the range.
  uint32_t printedPage;
  uint32_t printedRow;
  uint32_t copies;
  uint32_t firstPage;
  uint32_t lastPage;
  SVC_PRINTER_SETUP printer;

  // Display paging.
  uint32_t pageSize;
  uint32_t wantedPage;
  uint32_t pageRow;
  uint32_t currentPage;
  uint32_t morePages;

  char encoded[STREAM_AREA_BYTES];  // encoded text and printer records

  std::atomic<void*> renderInfo;  // the renderer's, set and read without the stream's lock
};
typedef _tagSTREAM SVC_STREAM;

// Pins a stream for one call and unpins it at the end of the scope.
using PrvPinnedStream = PrvPinned<SVC_STREAM, HANDLE_TYPE_STREAM>;

// Appends the text with every line end made CR LF, opening a page first when none is open.
[[nodiscard]] uint32_t PrvStreamOutput(SVC_STREAM* stream, const char* text);
// Appends a printer record unchanged and counts it as a printed row: 2 (nothing appended) once
// the printed page passes the last page.
[[nodiscard]] uint32_t PrvStreamOutputRaw(SVC_STREAM* stream, const char* text);

// Display paging of one line.
enum PRV_PAGE_VERDICT : uint32_t {
  PRV_PAGE_WRITE,
  PRV_PAGE_DROP,    // on a page before the wanted one
  PRV_PAGE_REFUSE,  // beyond it: the more-pages flag is set
};
PRV_PAGE_VERDICT PrvCountStreamLine(SVC_STREAM* stream);

// The label/value line every label/value writer ends in.
[[nodiscard]] uint32_t PrvStreamStringString(SVC_STREAM* stream, uint32_t labelFlags,
                                             uint32_t valueFlags, const char* group,
                                             const char* label, const char* value);

// HTML blocks of a flag word: element, attributes, font and colours from the stream's theme.
[[nodiscard]] uint32_t PrvStartHtmlBlock(SVC_STREAM* stream, uint32_t flags);
[[nodiscard]] uint32_t PrvEndHtmlBlock(SVC_STREAM* stream, uint32_t flags);
// Formats (cut to the work area), HTML-encodes and outputs.
[[nodiscard]] uint32_t PrvHtmlOutput(SVC_STREAM* stream, const char* format, ...);
// Outputs the text HTML-encoded, whatever its length.
[[nodiscard]] uint32_t PrvStreamOutputEncoded(SVC_STREAM* stream, const char* text);
