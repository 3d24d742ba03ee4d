// The printer page: a printer object keeps one settings entry per class of operating system;
// the page edits the entry of this node's class (its print command or output text, rows and
// columns) and writes the whole record back, the other classes' entries as read.
#include <cstring>
#include <new>
#include <string>

#include "chint.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/strfield.h"
#include "dtb/object.h"
#include "dtb/printer.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kTitle = 0xB03D0;
constexpr uint32_t kHelp = 0xB807C;
constexpr uint32_t kKeys = 0x2A0032;
constexpr uint32_t kSettingsBytes = DTB_PRINTER_CLASSES * DTB_PRINTER_RECORD_BYTES;
static_assert(kSettingsBytes == 24'672);
constexpr uint32_t kTextBytes = DTB_PRINTER_COMMAND_BYTES;
constexpr uint32_t kNumberBytes = 4;  // three digits
constexpr int32_t kValueColumn = 30;
constexpr uint32_t kShownWidth = 40;
constexpr uint32_t kLastField = 15;
constexpr char kDefaultCommand[] = "lpr";
constexpr uint32_t kDefaultRows = 66;
constexpr uint32_t kDefaultColumns = 88;

enum : uint32_t {
  kCommandField = 3,
  kOutputField = 4,
  kRowsField = 5,
  kColumnsField = 6,
};

// Classes whose entry holds a print command, and those whose entry holds an output text.
bool PrintsByCommand(uint32_t osClass) {
  return osClass == 3 || osClass == 4;
}
bool PrintsToOutput(uint32_t osClass) {
  return osClass == 0 || osClass == 2;
}

struct PrinterPage {
  UsrForm usr;
  uint8_t settings[kSettingsBytes];
  uint32_t osClass;
  char command[kTextBytes];
  char output[kTextBytes];
  uint32_t rows;
  uint32_t columns;
};

uint8_t* Entry(PrinterPage* page) {
  return page->settings + page->osClass * DTB_PRINTER_RECORD_BYTES;
}

// The entry's text, within its field even when the field holds no end.
void TextFromEntry(const uint8_t* entry, char* text) {
  const auto* field = reinterpret_cast<const char*>(entry + DTB_PRINTER_COMMAND_AT);
  const std::string stored(field, strnlen(field, kTextBytes));
  PrvCopyText(text, stored.c_str(), kTextBytes);
}

uint32_t OrDefault(uint32_t value, uint32_t fallback) {
  return value != 0 ? value : fallback;
}

void LclInitControl(PrinterPage* page) {
  const SVC_HANDLE form = page->usr.form;
  for (uint32_t field = 0; field <= kLastField; ++field)
    SUP_IGNORE_STATUS(WinHideField(form, field));
  page->osClass = SvcGetOSClassEx(-1);
  const bool command = PrintsByCommand(page->osClass);
  if (!command && !PrintsToOutput(page->osClass)) return;
  const uint8_t* entry = Entry(page);
  TextFromEntry(entry, command ? page->command : page->output);
  if (command && page->command[0] == '\0') PrvCopyText(page->command, kDefaultCommand, kTextBytes);
  page->rows = OrDefault(bytes::GetU32(entry + DTB_PRINTER_ROWS_AT), kDefaultRows);
  page->columns = OrDefault(bytes::GetU32(entry + DTB_PRINTER_COLUMNS_AT), kDefaultColumns);
  for (uint32_t field : {command ? kCommandField : kOutputField, kRowsField, kColumnsField})
    SUP_IGNORE_STATUS(WinShowField(form, field));
}

// The entry of this node's class takes the fields; its bytes after the text field stay as read.
void LclDataFromForm(PrinterPage* page) {
  const bool command = PrintsByCommand(page->osClass);
  if (!command && !PrintsToOutput(page->osClass)) return;
  uint8_t* entry = Entry(page);
  const char* text = command ? page->command : page->output;
  uint8_t* field = entry + DTB_PRINTER_COMMAND_AT;
  std::memset(field, 0, kTextBytes);
  std::memcpy(field, text, strnlen(text, kTextBytes - 1));
  bytes::PutU32(entry, 1);
  bytes::PutU32(entry + DTB_PRINTER_ROWS_AT, page->rows);
  bytes::PutU32(entry + DTB_PRINTER_COLUMNS_AT, page->columns);
}

uint32_t AddFields(PrinterPage* page) {
  const SVC_HANDLE form = page->usr.form;
  const struct {
    uint32_t field;
    int32_t row;
    char* text;
  } texts[] = {{kCommandField, 3, page->command}, {kOutputField, 3, page->output}};
  uint32_t status = SVC_OK;
  for (const auto& text : texts) {
    if (status == SVC_OK)
      status =
          WinAddStringToForm(form, text.field, 0, text.row, kValueColumn, kTextBytes, text.text);
    if (status == SVC_OK) status = WinSetStringDisplayWidth(form, text.field, kShownWidth);
  }
  const struct {
    uint32_t field;
    int32_t row;
    uint32_t* value;
  } numbers[] = {{kRowsField, 5, &page->rows}, {kColumnsField, 6, &page->columns}};
  for (const auto& number : numbers) {
    if (status == SVC_OK)
      status = WinAddNumberToForm(form, number.field, 0, number.row, kValueColumn, kNumberBytes,
                                  number.value);
  }
  for (const auto& text : texts) {
    if (status == SVC_OK)
      status =
          WinSetFieldPrompt(form, text.field, text.row, 1, SvcGetMessagePtr(kTitle + text.field));
  }
  for (const auto& number : numbers) {
    if (status == SVC_OK)
      status = WinSetFieldPrompt(form, number.field, number.row, 1,
                                 SvcGetMessagePtr(kTitle + number.field));
  }
  return status;
}

void ReleasePrinterPage(PrinterPage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  delete page;
}

uint32_t PrvCreatePage_Printer(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t,
                               void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) PrinterPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kTitle), kStyle, -1, -1, STD_PROP_ROWS, STD_PROP_COLUMNS,
                      STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK) status = WinSetFormContextHelp(form, kHelp);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeys));
  // A short reply leaves the rest of the record zero: classes without settings.
  if (status == SVC_OK)
    status = EntGetProperty(view, object, DTB_PRINTER_SETTINGS, kSettingsBytes, 0, page->settings);
  if (status == SVC_OK) status = AddFields(page);
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status != SVC_OK) {
    ReleasePrinterPage(page);
    return status;
  }
  LclInitControl(page);
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_Printer(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                void* made) {
  auto* page = static_cast<PrinterPage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    LclDataFromForm(page);
    status = EntPutProperty(view, object, DTB_PRINTER_SETTINGS, kSettingsBytes, 0, page->settings);
  }
  ReleasePrinterPage(page);
  return status;
}

}  // namespace

const CadPageModule* PrvPrinterPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {DTB_PRINTER_SETTINGS, PrvCreatePage_Printer, PrvDestroyPage_Printer},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
