// The Windows build's exported functions that every other Windows function of the library
// shares: Windows, Winsock and run-time errors turned into statuses, operating-system message
// texts and the loading of a DLL. Text is UTF-8 on both sides. Only the Windows build
// (libkrwinsup.so) carries them; on Linux SvcExtMapOsError maps errno values ("sup/osd.h").
#pragma once

#include "sup/base.h"
#include "sup/trace.h"

// Statuses of the Windows functions that the kernel's own table does not name.
enum : uint32_t {
  SVC_WIN_BUFFER_TOO_SMALL = 123,
  SVC_WIN_NO_MORE_ITEMS = 164,
  SVC_WIN_DEVICE_NOT_READY = 3054,
};

// A Windows error code as a status; a code the table does not hold gives `defaultCode`.
SUP_STATUS SvcExtMapOsError(uint32_t error, uint32_t defaultCode);
// A Winsock error: 123 for a shortage of buffers, else `defaultCode`.
SUP_STATUS SvcExtMapWSAError(uint32_t error, uint32_t defaultCode);
// An errno value of the run-time library, by its symbolic name, as SvcExtMapOsError maps them
// on Linux; any other value gives `defaultCode`.
SUP_STATUS SvcExtMapErrno(int32_t error, uint32_t defaultCode);

// The text of message `id` from the message module at `modulePath` (null or empty: none), or
// from the system's table when the module has no such message or does not load, into
// `buffer` of `size` bytes. Carriage returns and line feeds become one blank each; the text is
// cut on a character boundary where it does not fit. 0, 64 when neither source knows the id
// (the buffer is left empty), 36 for a path that is not UTF-8. The module loads as a data
// file: its code is never run.
SUP_STATUS SvcExtGetOsErrorMessage(uint32_t id, const char* modulePath, uint32_t size,
                                   char* buffer);

// Loads the DLL at `path` and hands back its module handle (null on failure) where `module`
// is given; 0, or 40 with a line under `traceClass`.
SUP_STATUS SvcExtLoadLibrary(TRACE_MESSAGE traceClass, const char* path, void** module);

// One row of an import table. A library row names its DLL, a file of the system directory, and
// opens a group; each function row behind it names an export of that DLL and the slot that
// receives its address, or null where the DLL does not export it or did not load. Slots are
// written and read atomically.
typedef struct _tagSVCIMPORT {
  const char16_t* library;  // library rows only
  const char* function;     // function rows only
  void** slot;              // function rows only
  uintptr_t module;         // library rows: the DLL's handle; SVC_IMPORT_NOT_LOADED unbound
} SVC_IMPORT;
constexpr uintptr_t SVC_IMPORT_NOT_LOADED = ~uintptr_t{0};

// Binds the rows in order; 0.
SUP_STATUS SvcExtImportTable(SVC_IMPORT* table, uint32_t rows);
// Frees every DLL the table loaded, marks it not loaded and empties every slot; 0.
SUP_STATUS SvcExtUnimportTable(SVC_IMPORT* table, uint32_t rows);

// Reports one event of `type` (1 error, 2 warning, 4 information) and `id` with the UTF-8
// `text` (at most 8,192 UTF-16 units of it) to the Application log, under the product's event
// source. The first argument is not read. 0 also when the report itself is refused (a line
// under OSEVNT says so); a source that cannot be registered fails with its mapped error; 36 for
// text that is not UTF-8.
SUP_STATUS SvcExtLogAlertEvent(const char* unused, uint32_t type, uint32_t id, const char* text);
