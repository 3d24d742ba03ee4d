// The render frame and the report streams of the catalog client: one renderer record per report
// stream, the four render steps a class renderer is driven through while the frame opens and
// closes the stream's page and header, memory, file and printer streams with a renderer, the
// user's theme and name, renaming an object, and the information output of an object (its
// header, description, class line, information columns and commands, one item at a time).
//
// Texts from the catalog, a client or a peer reach a stream only through the stream's writers
// and its title, which turn them into the stream type's markup escaped; only the writers'
// constant markup goes out as it is.
//
// Request body: RENAME_OBJECT (10), after the 20-byte header: 0 u64 server view id; 8 object id;
// 24 u32 options; 28 the new name in UTF-8 with its terminator. No reply body.
#pragma once

#include <cstddef>

#include "dtb/class.h"
#include "dtb/records.h"
#include "dtb/tables.h"
#include "sup/base.h"
#include "sup/pathmap.h"
#include "sup/stream.h"

enum : uint32_t {
  DTB_REQUEST_RENAME_OBJECT = 10,
  // Render steps.
  DTB_RENDER_STEP_INIT = 1,
  DTB_RENDER_STEP_RELEASE = 2,
  DTB_RENDER_STEP_BEGIN_PAGE = 3,
  DTB_RENDER_STEP_BODY = 4,
  // Render options the frame reads; the higher bits belong to the renderers.
  DTB_RENDER_NO_HEADER = 0x1,
  DTB_RENDER_NO_BODY = 0x4,
  DTB_RENDER_NO_PAGE = 0x8,
  DTB_RENDER_REFRESH_MS = 15000,
  DTB_RENDER_PAGE_OPTIONS_BYTES = 96,
  DTB_RENDER_TITLE_BYTES = 512,
  DTB_RENDER_NAME_BYTES = 4096,
  DTB_RENDER_PRIVATE_BYTES = 120,
  DTB_REPORT_THEME_PROPERTY = 0x2001010E,
  DTB_REPORT_THEME_BYTES = 308,
  DTB_REPORT_THEME_INDEX_OFFSET = 300,
  DTB_FIXED_USER = 5,  // the fixed object id of the logged-in user
  // Information items: sections and kinds.
  DTB_INFO_SECTION_LINES = 0,   // the class line and the information lines
  DTB_INFO_SECTION_HEADER = 1,  // the header and the description
  DTB_INFO_SECTION_COMMANDS = 2,
  DTB_INFO_HEADER = 1,
  DTB_INFO_TEXT = 2,
  DTB_INFO_COMMAND = 4,
  DTB_INFO_BLANK = 255,
  DTB_INFO_TEXT_BYTES = 256,
  DTB_INFO_REFRESH_MS = 15000,      // when the walk ends before the information lines
  DTB_INFO_REFRESH_MAX_MS = 60000,  // the longest an information column may ask for
  DTB_INFO_CONTEXT_MODE = 1,        // EntEnumObjectInfo's: the object's own commands
};

// A stream's renderer record; a class renderer (the Render slot of the rendered object's class)
// is called with it and reads `step`.
struct _tagDTBRENDERER {
  SVC_HANDLE context;  // the view every catalog read goes through
  _tagDTBCLS* descriptor;
  uint32_t spare[3];  // 0, 0xFFFFFFFF and 1 when made; the renderers' own
  uint32_t step;
  uint32_t initialised;
  SVC_GUID objectId;
  uint32_t pageId;
  uint8_t pageOptions[DTB_RENDER_PAGE_OPTIONS_BYTES];
  uint32_t refreshInterval;  // milliseconds; the renderers lower it
  uint32_t renderOptions;
  _tagDTBOBJECT object;
  _tagDTBOBJECT parent;  // for the catalog root a copy of the object
  SVC_HANDLE stream;
  char title[DTB_RENDER_TITLE_BYTES];  // filled by the renderer in step 3
  char name[DTB_RENDER_NAME_BYTES];
  uint8_t classPrivate[DTB_RENDER_PRIVATE_BYTES];  // emptied after every step 2
};
typedef _tagDTBRENDERER DTBRENDERER;

SUP_STATUS EntGetRenderOptions(SVC_HANDLE stream, uint32_t* options);
SUP_STATUS EntSetRenderOptions(SVC_HANDLE stream, uint32_t options);
// Renders one page of the object into the stream; the page options may be null (the stored
// ones stay), and so may the refresh interval. 36 for a stream without a renderer.
SUP_STATUS EntRenderProperty(SVC_HANDLE stream, const SVC_GUID* objectId, uint32_t pageId,
                             const void* pageOptions, uint32_t pageNumber,
                             uint32_t* refreshInterval);

// One information item. A command item is the command's table row with its two leading words
// replaced by section and kind: the command id is the value, the rest of the row fills the start
// of `text`.
struct _tagDTBRENDER {
  uint32_t section;
  uint32_t kind;
  uint32_t value;  // header: icon id; text line: 1 for the class line; command: command id
  char text[DTB_INFO_TEXT_BYTES];  // header: the parent's name
  char objectName[DTB_INFO_TEXT_BYTES];
  char lockUser[DTB_INFO_TEXT_BYTES];  // header: who holds the object's lock
  char lockNode[DTB_INFO_TEXT_BYTES];
};
typedef _tagDTBRENDER DTBRENDER;
static_assert(offsetof(_tagDTBRENDER, value) == offsetof(_tagDTBRENDER_COMMAND, commandId));
static_assert(offsetof(_tagDTBRENDER, text) == offsetof(_tagDTBRENDER_COMMAND, acceleratorId));

// Answers non-zero to end the walk; that answer is returned.
typedef uint32_t (*DTB_INFO_CALLBACK)(const _tagDTBRENDER* item, void* user);

// Calls back with the object's information items in order: header, description, class line,
// the information lines of the columns its class flags for them, then its commands. The
// context mode is EntGetContextInfoEx's count for the object (1: its commands; more: without
// the commands for one object only). The refresh interval, when given, is written on every
// return: the smallest an information column asked for, at most 60000 ms; 15000 when the walk
// ended before the information lines.
SUP_STATUS EntEnumObjectInfoEx(SVC_HANDLE view, uint32_t contextMode, uint32_t options,
                               const SVC_GUID* objectId, DTB_INFO_CALLBACK callback, void* user,
                               uint32_t* refreshInterval);
// The same with context mode 1.
SUP_STATUS EntEnumObjectInfo(SVC_HANDLE view, uint32_t options, const SVC_GUID* objectId,
                             DTB_INFO_CALLBACK callback, void* user, uint32_t* refreshInterval);

// 36 for a name of more than 255 bytes.
SUP_STATUS EntRenameObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                           const char* name);

// Report streams with a renderer, the user's theme and name as generated-by text. The user's
// theme property must be readable: its status is returned and no stream is made otherwise.
// On failure *stream is 0.
SUP_STATUS EntAllocateMemoryStream(SVC_HANDLE view, uint32_t type, uint32_t options,
                                   SVC_HANDLE* stream);
SUP_STATUS EntAllocateFileStream(SVC_HANDLE view, uint32_t type, uint32_t options, PATH_MAP map,
                                 const char* path, SVC_HANDLE* stream);
SUP_STATUS EntAllocatePrinterStream(SVC_HANDLE view, uint32_t options,
                                    const SVC_PRINTER_SETUP* printer, const SVC_PRINT_RANGE* pages,
                                    SVC_HANDLE* stream);
// Release the renderer (its status is not used), then the stream, whose status is returned.
SUP_STATUS EntReleaseMemoryStream(SVC_HANDLE stream);
SUP_STATUS EntReleaseFileStream(SVC_HANDLE stream);
SUP_STATUS EntReleasePrinterStream(SVC_HANDLE stream);
SUP_STATUS EntCancelStream(SVC_HANDLE stream);
// Reads the user's theme property again and sets it on the stream.
SUP_STATUS EntUpdateStreamTheme(SVC_HANDLE view, SVC_HANDLE stream);
