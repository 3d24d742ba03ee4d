// The log option field of job and media-task pages: a log-level menu whose every key but the
// movement keys opens the advanced log options form over the same log options record, with its
// level, file-format and e-mail menus, the print switch and the printer link.
#include <cstring>

#include "chint.h"
#include "chview.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kEventFormStart = 100;
constexpr uint32_t kEventFieldLeft = 103;
constexpr uint32_t kTagHandle = 14;
constexpr uint32_t kTagRecord = 107;
constexpr uint32_t kPreviousField = 0xFFF0;
constexpr uint32_t kNextField = 0xFFF1;

enum : uint32_t {
  kLevelField = 1,
  kFormatField = 2,
  kFileField = 3,
  kMailField = 4,
  kAddressField = 5,
  kPrintField = 6,
  kPrinterField = 7,
  kCopiesField = 8,
  kFirstPageField = 9,
  kLastPageField = 10,
};

struct MenuOption {
  uint32_t text;
  uint32_t value;
};
struct MenuKind {
  uint32_t title;
  uint32_t help;
  const MenuOption* options;
  uint32_t count;
};
constexpr MenuOption kLevels[] = {{0xB00BD, 0}, {0xB00BE, 1}, {0xB00BF, 2}, {0xB00C0, 7}};
constexpr MenuOption kFormats[] = {
    {0xB00C2, 0}, {0xB00C3, 0x100}, {0xB00C4, 0x200}, {0xB00C5, 0x400}, {0xB00C6, 0x800}};
constexpr MenuOption kMails[] = {{0xB00C8, 0}, {0xB00C9, 0x10000}, {0xB00CA, 0x20000}};
constexpr MenuKind kLevelMenu = {0xB00BC, 0xB800A, kLevels, 4};
constexpr MenuKind kFormatMenu = {0xB00C1, 0xB800B, kFormats, 5};
constexpr MenuKind kMailMenu = {0xB00C7, 0xB800C, kMails, 3};

uint32_t AllocateMenu(const MenuKind& kind, SVC_HANDLE* menu) {
  uint32_t status = WinAllocateMenu(SvcGetMessagePtr(kind.title), kStyle, menu);
  if (status != SVC_OK) return status;
  status = WinSetMenuHelp(*menu, kind.help);
  for (uint32_t index = 0; index < kind.count && status == SVC_OK; ++index)
    status = WinAddMenuOption(*menu, SvcGetMessagePtr(kind.options[index].text), "",
                              kind.options[index].value);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(WinReleaseMenu(*menu));
    *menu = 0;
  }
  return status;
}

void Shown(SVC_HANDLE form, uint32_t field, bool show) {
  SUP_IGNORE_STATUS(show ? WinShowField(form, field) : WinHideField(form, field));
}

LogOptionsForm* FormRecord(SVC_HANDLE form) {
  SVC_VARIANT slot{};
  if (WinGetFormOtherInfo(form, 0, &slot) != SVC_OK) return nullptr;
  return static_cast<LogOptionsForm*>(slot.value.pointer);
}

uint32_t AdvancedCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  if (event != kEventFormStart && event != kEventFieldLeft) return SVC_OK;
  const LogOptionsForm* record = FormRecord(form);
  if (record == nullptr || record->options == nullptr) return SVC_OK;
  const uint32_t flags = record->options->flags;
  const bool level = (flags & CAD_LOG_LEVEL) != 0;
  switch (field) {
    case kLevelField:
      for (uint32_t shown : {kFormatField, kMailField}) Shown(form, shown, level);
      if (!level) {
        for (uint32_t hidden : {kFileField, kAddressField}) Shown(form, hidden, false);
      }
      break;
    case kFormatField:
      Shown(form, kFileField, level && (flags & CAD_LOG_FORMAT) != 0);
      break;
    case kMailField:
      Shown(form, kAddressField, level && (flags & CAD_LOG_MAIL) != 0);
      break;
    case kPrintField:
      for (uint32_t shown : {kPrinterField, kCopiesField, kFirstPageField, kLastPageField})
        Shown(form, shown, (flags & CAD_LOG_PRINT) != 0);
      break;
    default:
      break;
  }
  return SVC_OK;
}

}  // namespace

uint32_t PrvLogPrinterCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  SVC_VARIANT view{}, options{};
  if (WinGetFieldOtherInfo(form, field, 0, &view) != SVC_OK ||
      WinGetFieldOtherInfo(form, field, 1, &options) != SVC_OK || options.value.pointer == nullptr)
    return SVC_OK;
  auto* record = static_cast<CadLogOptions*>(options.value.pointer);
  return PrvLinkFieldEvent(form, field, event, view.value.handle, &record->printer,
                           PrvSelectPrinter);
}

uint32_t PrvUsrAllocateAdvLogOptions(LogOptionsForm* record) {
  CadLogOptions* options = record->options;
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(CAD_MSG_LOG_TITLE), kStyle, -1, -1, 15, 70, 0,
                                    0, &record->form);
  if (status == SVC_OK) status = WinSetFormContextHelp(record->form, CAD_HELP_LOG);
  SVC_VARIANT self{};
  self.type = kTagRecord;
  self.value.pointer = record;
  if (status == SVC_OK) status = WinSetFormOtherInfo(record->form, 0, &self);
  if (status == SVC_OK) status = AllocateMenu(kLevelMenu, &record->levelMenu);
  if (status == SVC_OK) status = AllocateMenu(kFormatMenu, &record->formatMenu);
  if (status == SVC_OK) status = AllocateMenu(kMailMenu, &record->mailMenu);
  const SVC_HANDLE form = record->form;
  const auto addMenu = [&](uint32_t field, SVC_HANDLE menu, uint32_t mask, int32_t row,
                           uint32_t prompt) {
    if (status == SVC_OK) status = WinAddMenuToForm(form, field, menu, 0, row, 30, &options->flags);
    if (status == SVC_OK) status = WinSetMenuBitmask(form, field, mask);
    if (status == SVC_OK) status = WinSetFieldPrompt(form, field, row, 1, SvcGetMessagePtr(prompt));
    if (status == SVC_OK) status = WinSetFieldCallback(form, field, AdvancedCallback);
  };
  const auto addText = [&](uint32_t field, int32_t row, uint32_t size, char* text,
                           uint32_t prompt) {
    if (status == SVC_OK) status = WinAddStringToForm(form, field, 0, row, 30, size, text);
    if (status == SVC_OK) status = WinSetStringDisplayWidth(form, field, 32);
    if (status == SVC_OK) status = WinSetFieldPrompt(form, field, row, 5, SvcGetMessagePtr(prompt));
  };
  // Up and Down walk the fields in the order they were added: top to bottom, so that each text
  // follows the menu that shows it.
  addMenu(kLevelField, record->levelMenu, CAD_LOG_LEVEL, 1, 0xB00CC);
  addMenu(kFormatField, record->formatMenu, CAD_LOG_FORMAT, 3, 0xB00CD);
  addText(kFileField, 4, sizeof options->file, options->file, 0xB00CE);
  addMenu(kMailField, record->mailMenu, CAD_LOG_MAIL, 6, 0xB00CF);
  addText(kAddressField, 7, sizeof options->address, options->address, 0xB00D0);
  if (status == SVC_OK)
    status =
        WinAddYesNoMenuToForm(form, kPrintField, &record->printMenu, 0, 9, 30, &options->flags);
  if (status == SVC_OK) status = WinSetMenuBitmask(form, kPrintField, CAD_LOG_PRINT);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, kPrintField, 9, 1, SvcGetMessagePtr(0xB00D1));
  if (status == SVC_OK) status = WinSetFieldCallback(form, kPrintField, AdvancedCallback);
  if (status == SVC_OK) status = WinAddLinkToForm(form, kPrinterField, 0, 10, 30, "");
  if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, kPrinterField, 32);
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, kPrinterField, 10, 5, SvcGetMessagePtr(0xB00D2));
  if (status == SVC_OK) status = WinSetFieldCallback(form, kPrinterField, PrvLogPrinterCallback);
  const struct {
    uint32_t field;
    int32_t row;
    uint32_t* value;
    uint32_t prompt;
  } numbers[] = {{kCopiesField, 11, &options->copies, 0xB00D3},
                 {kFirstPageField, 12, &options->firstPage, 0xB00D4},
                 {kLastPageField, 13, &options->lastPage, 0xB00D5}};
  for (const auto& number : numbers) {
    if (status == SVC_OK)
      status = WinAddNumberToForm(form, number.field, 0, number.row, 30, 5, number.value);
    if (status == SVC_OK)
      status =
          WinSetFieldPrompt(form, number.field, number.row, 5, SvcGetMessagePtr(number.prompt));
  }
  if (status == SVC_OK && WinFormCreateError(form) != SVC_OK) status = WinFormCreateError(form);
  if (status != SVC_OK) PrvUsrReleaseAdvLogOptions(record);
  return status;
}

uint32_t PrvUsrEditAdvLogOptions(LogOptionsForm* record) {
  // The fields edit the record itself and the form undoes only the field Escape was pressed
  // in: a form left any other way than accepted puts the whole record back.
  const CadLogOptions kept = *record->options;
  const uint32_t status = WinEditForm(record->form);
  if (status != SVC_OK) *record->options = kept;
  return status;
}

void PrvUsrReleaseAdvLogOptions(LogOptionsForm* record) {
  for (SVC_HANDLE* menu :
       {&record->levelMenu, &record->formatMenu, &record->mailMenu, &record->printMenu}) {
    if (*menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(*menu));
    *menu = 0;
  }
  if (record->form != 0) SUP_IGNORE_STATUS(WinReleaseForm(record->form));
  record->form = 0;
}

uint32_t PrvUsrAllocateLogOptions(SVC_HANDLE* menu) {
  return AllocateMenu(kLevelMenu, menu);
}

// The log options record, field by field.
void PrvDecodeLogOptions(const uint8_t* record, CadLogOptions* log) {
  log->flags = bytes::GetU32(record);
  std::memcpy(log->file, record + 4, sizeof log->file);
  std::memcpy(log->address, record + 516, sizeof log->address);
  for (uint32_t word = 0; word < 4; ++word)
    log->printer.data[word] = bytes::GetU32(record + 772 + 4 * word);
  log->copies = bytes::GetU32(record + 788);
  log->firstPage = bytes::GetU32(record + 792);
  log->lastPage = bytes::GetU32(record + 796);
}
void PrvEncodeLogOptions(const CadLogOptions& log, uint8_t* record) {
  bytes::PutU32(record, log.flags);
  std::memcpy(record + 4, log.file, sizeof log.file);
  std::memcpy(record + 516, log.address, sizeof log.address);
  for (uint32_t word = 0; word < 4; ++word)
    bytes::PutU32(record + 772 + 4 * word, log.printer.data[word]);
  bytes::PutU32(record + 788, log.copies);
  bytes::PutU32(record + 792, log.firstPage);
  bytes::PutU32(record + 796, log.lastPage);
}
static_assert(4 + sizeof(CadLogOptions::file) + sizeof(CadLogOptions::address) + 16 + 12 ==
              sizeof(CadLogOptions));

uint32_t PrvInitLogField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, CadLogOptions* options) {
  SVC_VARIANT slot{};
  slot.type = kTagHandle;
  slot.value.handle = view;
  SUP_IGNORE_STATUS(WinSetFieldOtherInfo(form, field, 0, &slot));
  slot.type = kTagRecord;
  slot.value.pointer = options;
  SUP_IGNORE_STATUS(WinSetFieldOtherInfo(form, field, 1, &slot));
  SUP_IGNORE_STATUS(WinSetFieldCallback(form, field, LclLogOptionsFieldCallback));
  return SVC_OK;
}

bool PrvIsMovementKey(uint32_t key) {
  for (uint32_t passed : {uint32_t{WIN_KEY_ESCAPE}, uint32_t{WIN_KEY_F10}, uint32_t{WIN_KEY_UP},
                          uint32_t{WIN_KEY_DOWN}, uint32_t{WIN_KEY_LEFT}, uint32_t{WIN_KEY_RIGHT},
                          uint32_t{WIN_KEY_TAB}, kPreviousField, kNextField}) {
    if (key == passed) return true;
  }
  return false;
}

uint32_t LclLogOptionsFieldCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                                    SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  uint32_t& key = variants->value.u32;
  if (PrvIsMovementKey(key)) return SVC_OK;
  key = 0;
  LogOptionsForm record{};
  SVC_VARIANT view{}, options{};
  SUP_IGNORE_STATUS(WinGetFieldOtherInfo(form, field, 0, &view));
  SUP_IGNORE_STATUS(WinGetFieldOtherInfo(form, field, 1, &options));
  record.view = view.value.handle;
  record.options = static_cast<CadLogOptions*>(options.value.pointer);
  if (record.options == nullptr) return SVC_OK;
  uint32_t status = PrvUsrAllocateAdvLogOptions(&record);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WinSetFieldOtherInfo(record.form, kPrinterField, 0, &view));
  SUP_IGNORE_STATUS(WinSetFieldOtherInfo(record.form, kPrinterField, 1, &options));
  status = PrvUsrEditAdvLogOptions(&record);
  PrvUsrReleaseAdvLogOptions(&record);
  SUP_IGNORE_STATUS(WinRefreshField(form, field));
  if (status == SVC_OK) key = WIN_KEY_DOWN;
  return status;
}
