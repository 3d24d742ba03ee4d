// The console administrator's rendered pages: a catalog property rendered into a report stream
// and shown in a form that follows the catalog, pages through the stream and saves, mails or
// prints it.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/guid.h"
#include "sup/stream.h"

struct RenderPage {
  SVC_HANDLE view;
  SVC_GUID objectId;
  uint32_t propertyId;
  SVC_HANDLE form;
  uint32_t rows, columns;
  uint32_t virtualRows, virtualColumns;
  SVC_HANDLE stream;
  uint32_t renderOptions;
  uint32_t promptVariant;
  uint32_t pageSize;
  uint32_t pageNumber;
  uint32_t refreshInterval;
  uint32_t lastRefresh;
};

// Output words of the save and e-mail forms.
enum : uint32_t {
  CAD_SAVE_HTML = 0x100,
  CAD_SAVE_XML = 0x200,
  CAD_SAVE_CSV = 0x400,
  CAD_SAVE_TEXT = 0x800,
  CAD_MAIL_HTML = 0x10000,
  CAD_MAIL_TEXT = 0x20000,
};

uint32_t PrvInitRenderPage(RenderPage* page);
uint32_t PrvDeinitRenderPage(RenderPage* page);
// A property of an object shown as a user page: the size of a property page, 750 rows to
// scroll, pages of 250 lines.
RenderPage PrvUserPage(SVC_HANDLE view, const SVC_GUID* object, uint32_t property);
uint32_t PrvRenderUserPage(RenderPage* page);
uint32_t PrvRenderMessages();
uint32_t PrvRenderInstructions();

// The report stream types of the save form's and the e-mail form's output words.
uint32_t PrvSaveStreamType(uint32_t output);
uint32_t PrvEmailStreamType(uint32_t output);
// Renders the page's whole property into a new file; a file a failed render left half-written
// is removed.
uint32_t PrvSavePageAs(const RenderPage* page, uint32_t output, const char* path);
// Sends the page's whole property to each address of the list; 36 for a list holding a control
// character, before any connection.
uint32_t PrvEmailPageTo(const RenderPage* page, uint32_t output, const char* addresses);
// Prints the page's whole property on the printer, with its settings for this node's class of
// operating system; a render that fails prints nothing.
uint32_t PrvPrintPageOn(const RenderPage* page, const SVC_GUID* printer,
                        const SVC_PRINT_RANGE* range);
