// The console administrator's rendered pages: the messages and instructions pages and every
// page that shows a catalog property as a report stream. The form follows the catalog on idle,
// pages through the stream with N and P, and saves (S), mails (E) or prints (R) the whole
// property.
#include "chrender.h"

#include <cstring>

#include "chint.h"
#include "chview.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/html.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "cui/win.h"
#include "dtb/alert.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/printer.h"
#include "dtb/render.h"
#include "dtb/util.h"
#include "sup/bytes.h"
#include "sup/file.h"
#include "sup/message.h"
#include "sup/smtp.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"

namespace {

constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kEventEditStart = 50;
constexpr uint32_t kEventIdle = 55;
constexpr uint32_t kEventViewKey = 56;
constexpr uint32_t kEventFieldStart = 100;
constexpr uint32_t kEventFieldLeft = 103;
constexpr uint32_t kNotDue = 2;
constexpr uint32_t kRenderPartial = 64;
constexpr uint32_t kPageKeys = 0x2A0034;
constexpr uint32_t kDetailOption = 0x10;
constexpr uint32_t kScreenOnly = 0x1 | 0x2;  // header left out, screen page
constexpr uint32_t kPathBytes = 512;
constexpr uint32_t kAddressBytes = 256;

// The pages this program opens itself.
constexpr uint32_t kUserPageRows = 750;
constexpr uint32_t kUserPageOptions = 3;
constexpr uint32_t kUserPageSize = 250;
constexpr uint32_t kMessagesObject = 2;
constexpr uint32_t kMessagesProperty = 0x41010002;
constexpr uint32_t kInstructionsObject = 0;
constexpr uint32_t kInstructionsProperty = 0x4101FF07;

// The catalog's e-mail settings on its root: server, port, sender.
constexpr uint32_t kMailSettings = 0x10221;
constexpr uint32_t kMailSettingsBytes = 516;
constexpr uint32_t kMailServerBytes = 256;

// The print form: the print switch, the printer link and the page range.
enum : uint32_t {
  kPrintTitle = 0xB03CA,
  kPrintHelp = 0xB807B,
  kPrintSwitchField = 1,
  kPrinterField = 2,
  kCopiesField = 3,
  kFirstPageField = 4,
  kLastPageField = 5,
  kPageNumberBytes = 5,  // four digits and the end
};

struct PrintForm {
  SVC_HANDLE form;
  SVC_HANDLE view;
  uint32_t print;
  SVC_GUID printer;
  SVC_PRINT_RANGE range;
  SVC_HANDLE menu;
};

struct OutputOption {
  uint32_t value;
  uint32_t message;
};
constexpr OutputOption kSaveOptions[] = {{0, 0xB03E0},
                                         {CAD_SAVE_HTML, 0xB03E1},
                                         {CAD_SAVE_XML, 0xB03E2},
                                         {CAD_SAVE_CSV, 0xB03E3},
                                         {CAD_SAVE_TEXT, 0xB03E4}};
constexpr OutputOption kMailOptions[] = {
    {0, 0xB03E0}, {CAD_MAIL_HTML, 0xB03E1}, {CAD_MAIL_TEXT, 0xB03E4}};

struct OutputForm {
  uint32_t title, help, formatPrompt, textPrompt;
  const OutputOption* options;
  uint32_t optionCount;
  uint32_t initial;
  uint32_t textBytes;
};
constexpr OutputForm kSaveForm = {0xB03C4,      0xB8079, 0xB03C5,       0xB03C6,
                                  kSaveOptions, 5,       CAD_SAVE_HTML, kPathBytes};
constexpr OutputForm kMailForm = {0xB03C7,      0xB807A, 0xB03C8,       0xB03C9,
                                  kMailOptions, 3,       CAD_MAIL_HTML, kAddressBytes};

RenderPage* PageOf(SVC_HANDLE form) {
  SVC_VARIANT slot{};
  if (WinGetFormOtherInfo(form, 0, &slot) != SVC_OK) return nullptr;
  return static_cast<RenderPage*>(slot.value.pointer);
}

uint32_t DrawPage(RenderPage* page) {
  SVC_HANDLE window = 0;
  uint32_t status = WinGetFormWindow(page->form, &window);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WinBeginDeferForm(page->form));
  SUP_IGNORE_STATUS(WinClear(window));
  status = WinPutHtmlStream(window, 1, 1, page->virtualRows, page->virtualColumns, page->stream);
  SUP_IGNORE_STATUS(WinSetFormScrollLength(page->form, -1));
  const uint32_t prompts =
      kPageKeys + (page->promptVariant != 0 ? 1 : 0) + (page->pageSize != 0 ? 2 : 0);
  SUP_IGNORE_STATUS(WinSetFormKeyPrompts(page->form, SvcGetMessagePtr(prompts)));
  SUP_IGNORE_STATUS(WinEndDeferForm(page->form));
  return status;
}

// Each open alert of the page's object is put before the operator, one after the other.
uint32_t ShowAlert(SVC_HANDLE alert, const _tagDTBALERT_RQU* record, void*) {
  if (record == nullptr || (record->flags & DTB_ALERT_SILENT) != 0) return SVC_OK;
  SUP_IGNORE_STATUS(PrvViewAlert(alert));
  return SVC_OK;
}

uint32_t UpdatePage(RenderPage* page, bool force) {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  if (!force && now - page->lastRefresh < page->refreshInterval) return kNotDue;
  page->lastRefresh = now;
  SUP_IGNORE_STATUS(SvcSetStreamPageNumber(page->stream, page->pageNumber));
  const uint32_t status = EntRenderProperty(page->stream, &page->objectId, page->propertyId,
                                            nullptr, page->pageNumber, &page->refreshInterval);
  if (status == SVC_OK) {
    // The walk ends with 64 after the last alert.
    const uint32_t alerts = EntEnumAlerts(hDatabaseView, &page->objectId, ShowAlert, nullptr);
    if (alerts != SVC_OK && alerts != SVC_NOT_FOUND) return alerts;
  }
  if (status != SVC_OK && status != kRenderPartial) return status;
  return DrawPage(page);
}

// Field 2 of an output form shows only while a format is chosen.
uint32_t OutputCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  if (event != kEventFieldStart && event != kEventFieldLeft) return SVC_OK;
  uint32_t value = 0;
  if (WinGetCurrentMenuOptionValue(form, 1, &value) != SVC_OK) return SVC_OK;
  SUP_IGNORE_STATUS(value != 0 ? WinShowField(form, 2) : WinHideField(form, 2));
  return SVC_OK;
}

// The output form: 0 with the chosen output word and text, 66 when left.
uint32_t EditOutput(const OutputForm& shape, uint32_t* output, char* text) {
  SVC_HANDLE form = 0, menu = 0;
  *output = shape.initial;
  text[0] = '\0';
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(shape.title), kStyle, -1, -1, 5, 65, 0, 0, &form);
  if (status == SVC_OK) status = WinSetFormContextHelp(form, shape.help);
  if (status == SVC_OK)
    status = WinAllocateMenu(SvcGetMessagePtr(shape.formatPrompt), CAD_STYLE_MENU, &menu);
  for (uint32_t index = 0; index < shape.optionCount && status == SVC_OK; ++index) {
    status = WinAddMenuOption(menu, SvcGetMessagePtr(shape.options[index].message), nullptr,
                              shape.options[index].value);
  }
  if (status == SVC_OK) status = WinAddMenuToForm(form, 1, menu, 0, 1, 30, output);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, 1, 1, 1, SvcGetMessagePtr(shape.formatPrompt));
  if (status == SVC_OK) status = WinSetFieldCallback(form, 1, OutputCallback);
  if (status == SVC_OK) status = WinAddStringToForm(form, 2, 0, 2, 30, shape.textBytes, text);
  if (status == SVC_OK) status = WinSetStringDisplayWidth(form, 2, 32);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, 2, 2, 1, SvcGetMessagePtr(shape.textPrompt));
  if (status == SVC_OK) status = WinSetCurrentFormField(form, 2);
  if (status == SVC_OK) status = WinEditForm(form);
  if (form != 0) SUP_IGNORE_STATUS(WinReleaseForm(form));
  if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  return status;
}

// The save or e-mail form, then the page written out as it chose; nothing without a format.
uint32_t OutputPage(const RenderPage* page, const OutputForm& shape,
                    uint32_t (*write)(const RenderPage*, uint32_t, const char*)) {
  uint32_t output = 0;
  char text[kPathBytes] = "";
  const uint32_t status = EditOutput(shape, &output, text);
  if (status != SVC_OK || output == 0) return status;
  return write(page, output, text);
}

PrintForm* PrintFormOf(SVC_HANDLE form) {
  SVC_VARIANT slot{};
  if (WinGetFormOtherInfo(form, 0, &slot) != SVC_OK) return nullptr;
  return static_cast<PrintForm*>(slot.value.pointer);
}

// The printer, the copies and the page range show only while the switch says print.
uint32_t PrintSwitchCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  if (event != kEventFieldStart && event != kEventFieldLeft) return SVC_OK;
  uint32_t value = 0;
  if (WinGetCurrentMenuOptionValue(form, kPrintSwitchField, &value) != SVC_OK) return SVC_OK;
  for (uint32_t field : {kPrinterField, kCopiesField, kFirstPageField, kLastPageField})
    SUP_IGNORE_STATUS(value != 0 ? WinShowField(form, field) : WinHideField(form, field));
  return SVC_OK;
}

// Choosing the link picks one printer; the link shows the chosen printer's name.
uint32_t PrinterCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  PrintForm* record = PrintFormOf(form);
  if (record == nullptr) return SVC_OK;
  if (event == WIN_EVENT_LINK_CHOSEN) {
    uint32_t count = 1;
    SVC_GUID chosen{};
    if (PrvSelectPrinter(record->view, &count, &chosen) != SVC_OK || count == 0) return SVC_OK;
    record->printer = chosen;
  } else if (event != kEventFieldStart) {
    return SVC_OK;
  }
  _tagDTBOBJECT printer{};
  if (EntCheckObjectId(&record->printer) == SVC_OK &&
      EntGetObject(record->view, &record->printer, 0, &printer) == SVC_OK)
    SUP_IGNORE_STATUS(WinSetLinkText(form, field, printer.name));
  return SVC_OK;
}

uint32_t AllocatePrintForm(PrintForm* record) {
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kPrintTitle), kStyle, -1, -1, 8, 65, 0, 0, &record->form);
  if (status != SVC_OK) return status;
  const SVC_HANDLE form = record->form;
  SVC_VARIANT self{};
  self.type = SVC_VT_POINTER;
  self.value.pointer = record;
  status = WinSetFormOtherInfo(form, 0, &self);
  if (status == SVC_OK) status = WinSetFormContextHelp(form, kPrintHelp);
  if (status == SVC_OK)
    status =
        WinAddYesNoMenuToForm(form, kPrintSwitchField, &record->menu, 0, 1, 30, &record->print);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, kPrintSwitchField, 1, 1, SvcGetMessagePtr(0xB03CB));
  if (status == SVC_OK) status = WinSetFieldCallback(form, kPrintSwitchField, PrintSwitchCallback);
  if (status == SVC_OK) status = WinAddLinkToForm(form, kPrinterField, 0, 2, 30, "");
  if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, kPrinterField, 32);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, kPrinterField, 2, 5, SvcGetMessagePtr(0xB03CC));
  if (status == SVC_OK) status = WinSetFieldCallback(form, kPrinterField, PrinterCallback);
  const struct {
    uint32_t field;
    uint32_t* value;
    uint32_t prompt;
  } numbers[] = {{kCopiesField, &record->range.copies, 0xB03CD},
                 {kFirstPageField, &record->range.firstPage, 0xB03CE},
                 {kLastPageField, &record->range.lastPage, 0xB03CF}};
  for (const auto& number : numbers) {
    const auto row = static_cast<int32_t>(number.field);
    if (status == SVC_OK)
      status = WinAddNumberToForm(form, number.field, 0, row, 30, kPageNumberBytes, number.value);
    if (status == SVC_OK)
      status = WinSetFieldPrompt(form, number.field, row, 5, SvcGetMessagePtr(number.prompt));
  }
  if (status == SVC_OK && WinFormCreateError(form) != SVC_OK) status = WinFormCreateError(form);
  return status;
}

// The print form, then the page printed on the printer chosen, whatever the switch says; with
// no printer chosen nothing is printed and nothing is reported.
uint32_t PrintPage(const RenderPage* page) {
  PrintForm record{};
  record.view = hDatabaseView;
  record.print = 1;
  record.range = {1, 1, 9999};
  uint32_t status = AllocatePrintForm(&record);
  if (status == SVC_OK) status = WinEditForm(record.form);
  if (record.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(record.form));
  if (record.menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(record.menu));
  if (status != SVC_OK || EntCheckObjectId(&record.printer) != SVC_OK) return status;
  return PrvPrintPageOn(page, &record.printer, &record.range);
}

uint32_t PageKey(RenderPage* page, uint32_t key) {
  switch (key | 0x20) {
    case 'd': {
      uint32_t options = 0;
      uint32_t status = EntGetRenderOptions(page->stream, &options);
      if (status == SVC_OK) status = EntSetRenderOptions(page->stream, options ^ kDetailOption);
      return status;
    }
    case 'e':
      return OutputPage(page, kMailForm, PrvEmailPageTo);
    case 'n': {
      uint32_t more = 0;
      if (page->pageSize == 0 || SvcAreThereMoreStreamPages(page->stream, &more) != SVC_OK ||
          more == 0)
        return SVC_OK;
      ++page->pageNumber;
      return UpdatePage(page, true);
    }
    case 'p':
      if (page->pageSize == 0 || page->pageNumber == 0) return SVC_OK;
      --page->pageNumber;
      return UpdatePage(page, true);
    case 'r':
      return PrintPage(page);
    case 's':
      return OutputPage(page, kSaveForm, PrvSavePageAs);
    default:
      return SVC_OK;
  }
}

uint32_t PageCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  RenderPage* page = PageOf(form);
  if (page == nullptr) return SVC_OK;
  uint32_t status = SVC_OK;
  if (event == kEventEditStart) {
    status = UpdatePage(page, true);
  } else if (event == kEventIdle) {
    status = UpdatePage(page, false);
  } else if (event == kEventViewKey && variants != nullptr && variants->value.u32 < 0x80) {
    status = PageKey(page, variants->value.u32);
  }
  if (status != kNotDue) PrvCatch(status);
  return SVC_OK;
}

RenderPage UserPage(uint32_t fixedObject, uint32_t property) {
  const SVC_GUID object = EntGetFixedObjectIdEx(fixedObject);
  return PrvUserPage(hDatabaseView, &object, property);
}

}  // namespace

RenderPage PrvUserPage(SVC_HANDLE view, const SVC_GUID* object, uint32_t property) {
  RenderPage page{};
  page.view = view;
  page.objectId = *object;
  page.propertyId = property;
  page.rows = static_cast<uint32_t>(STD_PROP_ROWS);
  page.columns = static_cast<uint32_t>(STD_PROP_COLUMNS);
  page.virtualRows = kUserPageRows;
  page.virtualColumns = page.columns;
  page.renderOptions = kUserPageOptions;
  page.pageSize = kUserPageSize;
  return page;
}

uint32_t PrvInitRenderPage(RenderPage* page) {
  page->stream = 0;
  SVC_HANDLE window = 0;
  uint32_t status = WinGetFormWindow(page->form, &window);
  if (status != SVC_OK) return status;
  status = WinSetFormKeyPrompts(page->form,
                                SvcGetMessagePtr(kPageKeys + (page->promptVariant != 0 ? 1 : 0)));
  if (status == SVC_OK)
    status = EntAllocateMemoryStream(page->view, 0, page->renderOptions, &page->stream);
  if (status != SVC_OK) return status;
  if (page->pageSize != 0) status = SvcSetStreamPageSize(page->stream, page->pageSize);
  SVC_VARIANT slot{};
  slot.type = SVC_VT_POINTER;
  slot.value.pointer = page;
  if (status == SVC_OK) status = WinSetFormOtherInfo(page->form, 0, &slot);
  if (status == SVC_OK) status = WinSetFormCallback(page->form, PageCallback);
  return status;
}

uint32_t PrvDeinitRenderPage(RenderPage* page) {
  if (page->stream != 0) SUP_IGNORE_STATUS(EntReleaseMemoryStream(page->stream));
  page->stream = 0;
  return SVC_OK;
}

uint32_t PrvRenderUserPage(RenderPage* page) {
  uint32_t status =
      WinAllocateForm("", kStyle, -1, -1, static_cast<int32_t>(page->rows),
                      static_cast<int32_t>(page->columns), static_cast<int32_t>(page->virtualRows),
                      static_cast<int32_t>(page->virtualColumns), &page->form);
  if (status != SVC_OK) return status;
  status = PrvInitRenderPage(page);
  if (status == SVC_OK) status = WinViewForm(page->form);
  SUP_IGNORE_STATUS(PrvDeinitRenderPage(page));
  SUP_IGNORE_STATUS(WinReleaseForm(page->form));
  page->form = 0;
  return status;
}

uint32_t PrvRenderMessages() {
  RenderPage page = UserPage(kMessagesObject, kMessagesProperty);
  return PrvRenderUserPage(&page);
}

uint32_t PrvRenderInstructions() {
  RenderPage page = UserPage(kInstructionsObject, kInstructionsProperty);
  return PrvRenderUserPage(&page);
}

uint32_t PrvSaveStreamType(uint32_t output) {
  switch (output & 0xF00) {
    case CAD_SAVE_XML:
      return 3;
    case CAD_SAVE_CSV:
      return 4;
    case CAD_SAVE_TEXT:
      return 5;
    default:
      return 0;
  }
}

uint32_t PrvEmailStreamType(uint32_t output) {
  return (output & 0x30000) == CAD_MAIL_TEXT ? 6 : 1;
}

uint32_t PrvSavePageAs(const RenderPage* page, uint32_t output, const char* path) {
  SVC_HANDLE stream = 0;
  uint32_t status = EntAllocateFileStream(page->view, PrvSaveStreamType(output),
                                          page->renderOptions & ~kScreenOnly, 0, path, &stream);
  if (status != SVC_OK) return status;
  uint32_t interval = 0;
  status = EntRenderProperty(stream, &page->objectId, page->propertyId, nullptr, 0, &interval);
  if (status != SVC_OK) SUP_IGNORE_STATUS(EntCancelStream(stream));
  const uint32_t released = EntReleaseFileStream(stream);
  if (status == SVC_OK) status = released;
  // The file holds only part of the page: it goes, so nobody takes it for the page.
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcDeleteFile(0, path));
  return status;
}

uint32_t PrvEmailPageTo(const RenderPage* page, uint32_t output, const char* addresses) {
  for (const char* at = addresses; *at != '\0'; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte == 0x7F) return SVC_BAD_ARGUMENT;
  }
  uint8_t settings[kMailSettingsBytes] = {};
  const SVC_GUID root = EntGetFixedObjectIdEx(0);
  uint32_t status = EntGetProperty(page->view, &root, kMailSettings, sizeof settings, 0, settings);
  if (status != SVC_OK) return status;
  char server[kMailServerBytes] = "";
  char sender[kMailServerBytes] = "";
  std::memcpy(server, settings, sizeof server - 1);
  const uint32_t port = bytes::GetU32(settings + kMailServerBytes);
  std::memcpy(sender, settings + kMailServerBytes + 4, sizeof sender - 1);
  SVC_HANDLE stream = 0;
  status = EntAllocateMemoryStream(page->view, PrvEmailStreamType(output),
                                   page->renderOptions & ~kScreenOnly, &stream);
  if (status != SVC_OK) return status;
  uint32_t interval = 0;
  status = EntRenderProperty(stream, &page->objectId, page->propertyId, nullptr, 0, &interval);
  if (status == SVC_OK) status = SvcSendEmailStream(server, port, sender, addresses, stream);
  const uint32_t released = EntReleaseMemoryStream(stream);
  return status != SVC_OK ? status : released;
}

uint32_t PrvPrintPageOn(const RenderPage* page, const SVC_GUID* printer,
                        const SVC_PRINT_RANGE* range) {
  const uint32_t osClass = SvcGetOSClassEx(-1);  // this node's class
  if (osClass >= DTB_PRINTER_CLASSES) return SVC_BAD_ARGUMENT;
  uint8_t record[DTB_PRINTER_RECORD_BYTES] = {};
  uint32_t status = EntGetProperty(page->view, printer, DTB_PRINTER_SETTINGS_PART + osClass,
                                   sizeof record, 0, record);
  if (status != SVC_OK) return status;
  SVC_PRINTER_SETUP setup{};
  status = DtbDecodePrinterRecord(record, sizeof record, &setup);
  if (status != SVC_OK) return status;
  SVC_HANDLE stream = 0;
  status = EntAllocatePrinterStream(page->view, page->renderOptions & ~kScreenOnly, &setup, range,
                                    &stream);
  if (status != SVC_OK) return status;
  uint32_t interval = 0;
  status = EntRenderProperty(stream, &page->objectId, page->propertyId, nullptr, 0, &interval);
  if (status != SVC_OK) SUP_IGNORE_STATUS(EntCancelStream(stream));
  // The release prints what was not cancelled.
  const uint32_t released = EntReleasePrinterStream(stream);
  return status != SVC_OK ? status : released;
}
