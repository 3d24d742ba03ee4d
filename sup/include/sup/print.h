// Printing of report streams: the printer layer's portable names and the Linux printer layer
// beneath them. On Linux a document is a plain-text print file (blanks, line feeds, dashes
// and form feeds) that the end of the document hands to the print command of the stream's
// printer set-up; there is no printer, font or device to ask about.
//
// The stream arguments are the records behind STREAM handles, which the caller has pinned.
#pragma once

#include "sup/base.h"
#include "sup/stream.h"

struct _tagSTREAM;

// Text kinds of a placement. Bold prints like normal text in a print file; a wide character
// takes two columns; a rule is a line of dashes across the page.
enum : uint32_t {
  PRINT_TEXT_NORMAL = 0,
  PRINT_TEXT_BOLD = 1,
  PRINT_TEXT_WIDE = 2,
  PRINT_TEXT_RULE = 3,
};

// The printing layer's share of the set-up record (SVC_PRINTER_SETUP::printing):
//   offset 0     the print command, NUL-terminated within PRINT_COMMAND_BYTES
//   offset 2048  a data-pointer variant (24 bytes) holding the open document
// The command is split into words on blanks and run as a program with those arguments, never
// through a shell; its first word is the program's absolute path. The first "%log" is replaced
// by the print file's path within its word; without one the path is added as an argument of
// its own.
enum : uint32_t {
  PRINT_COMMAND_OFFSET = 0,
  PRINT_COMMAND_BYTES = 2048,
  PRINT_INFO_OFFSET = 2048,
};

// Page sizes the layout accepts (lines per page in rowsPerPage, columns in charsPerLine);
// others are refused with 36 before anything is printed.
enum : uint32_t {
  PRINT_MIN_PAGE_LINES = 7,  // title, rule, one line of text, rule and footer with their gaps
  PRINT_MAX_PAGE_LINES = 8192,
  PRINT_MAX_PAGE_WIDTH = 8192,
};

// The Linux printer layer.

// Opens a new, empty print file in the private print folder of the temporary directory. 117
// when the stream has no printer set up (no file is made); else the status of the failing
// step.
SUP_STATUS OsdPrinterBeginDocument(_tagSTREAM* stream);
// Places the text at the line and column of the current page: line feeds down to the line,
// blanks up to the column (never more than the page width), then the text; a rule is a line
// of dashes and a line feed. A line before the current one writes no line feed. 36 when no
// document is open; else the status of the first failing write.
SUP_STATUS OsdPrinterPrintString(_tagSTREAM* stream, uint32_t kind, uint32_t line, uint32_t column,
                                 const char* text);
// A form feed; the next page starts at line 0, column 0.
SUP_STATUS OsdPrinterEndPage(_tagSTREAM* stream);
// Nothing to do; always 0.
SUP_EXPORT uint32_t OsdPrinterBeginPage(_tagSTREAM* stream);
// Closes the print file, runs the print command on it, waits for it (bounded) and deletes the
// file. 0 when no document is open; else the first failure of closing, running and deleting:
// 36 for a command without a word or not terminated within its field; the command's exit
// code when not 0 (127 gives 16); the mapped error when its program cannot be started; 122
// when a signal ended it; 171 when it ran past the time-out and was killed.
SUP_STATUS OsdPrinterEndDocument(_tagSTREAM* stream);

// Nothing to prepare or to ask on Linux: always 0, nothing is written.
SUP_EXPORT uint32_t OsdInitializePrinter(_tagSTREAM* stream);
SUP_EXPORT uint32_t OsdDeinitializePrinter(_tagSTREAM* stream);
SUP_EXPORT uint32_t OsdGetPrinterInfo(SVC_PRINTER_SETUP* setup);
SUP_EXPORT uint32_t OsdGetPrinterName(SVC_PRINTER_SETUP* setup, uint32_t size, char* name);
SUP_EXPORT uint32_t OsdGetPrinterFontInfo(SVC_PRINTER_SETUP* setup);
SUP_EXPORT uint32_t OsdGetPrinterFontName(SVC_PRINTER_SETUP* setup, uint32_t size, char* face,
                                          uint32_t* style);

// The portable names; they call the printer layer.
SUP_EXPORT uint32_t SvcInitializePrinter(_tagSTREAM* stream);
SUP_EXPORT uint32_t SvcDeinitializePrinter(_tagSTREAM* stream);
SUP_EXPORT uint32_t SvcGetPrinterInfo(SVC_PRINTER_SETUP* setup);
SUP_EXPORT uint32_t SvcGetPrinterName(SVC_PRINTER_SETUP* setup, uint32_t size, char* name);
SUP_EXPORT uint32_t SvcGetPrinterFontInfo(SVC_PRINTER_SETUP* setup);
SUP_EXPORT uint32_t SvcGetPrinterFontName(SVC_PRINTER_SETUP* setup, uint32_t size, char* face,
                                          uint32_t* style);
