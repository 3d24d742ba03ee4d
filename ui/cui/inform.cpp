// The console installer's shared screen forms, their text fields, and the small helpers every
// screen uses: the run record behind the module slot and texts cut to their fields.
#include <cstring>

#include "cui/fields.h"
#include "cui/form.h"
#include "cui/html.h"
#include "cui/osname.h"
#include "cui/strfield.h"
#include "cui/win.h"
#include "inint.h"
#include "scr/hostcall.h"
#include "sup/message.h"
#include "sup/secret.h"
#include "sup/status.h"
#include "sup/utf8.h"
#include "sup/util.h"
#include "sup/variant.h"

namespace {

struct TextField {
  int32_t row;
  uint32_t capacity;
  uint32_t width;
  uint32_t prompt;
  uint32_t flags;  // the window library's string flags
};

struct FormKind {
  uint32_t title;  // 0: no title
  uint32_t style;
  uint32_t rows;
  uint32_t columns;
  uint32_t virtualRows;
  uint32_t virtualColumns;
  uint32_t help;  // 0: none
  const TextField* field;
};

constexpr uint32_t kTextFieldId = 1;
constexpr TextField kPathField = {3, kInsPathBytes, 78, INS_MSG_TARGET_PROMPT, 0};
constexpr TextField kLineField = {8, kInsTextFieldBytes, 73, INS_MSG_TEXT_PROMPT, 0};
constexpr TextField kSecretField = {8, kInsTextFieldBytes, 73, INS_MSG_TEXT_PROMPT,
                                    WIN_STRING_MASKED};

constexpr FormKind kCustomOption = {
    INS_MSG_PACKAGES_TITLE, STD_INS_FRAME_STYLE, 16, 70, 16, 70, INS_HELP_PACKAGES, nullptr};
constexpr FormKind kLicAgreement = {
    INS_MSG_AGREEMENT_TITLE, STD_INS_FRAME_STYLE, 16, 76, 1000, 74, INS_HELP_AGREEMENT, nullptr};
constexpr FormKind kDstPath = {INS_MSG_TARGET_TITLE, STD_INS_FRAME_STYLE, 5, 80, 5, 80,
                               INS_HELP_TARGET,      &kPathField};
constexpr FormKind kReleaseNotes = {
    INS_MSG_NOTES_TITLE, STD_INS_FRAME_STYLE, 16, 76, 300, 74, INS_HELP_NOTES, nullptr};
constexpr FormKind kGetText = {0, STD_INS_FRAME_NO_TITLE_STYLE, 10, 75, 10, 75, 0, &kLineField};
constexpr FormKind kGetSecret = {0, STD_INS_FRAME_NO_TITLE_STYLE, 10, 75, 10, 75, 0, &kSecretField};
constexpr FormKind kFinalScreen = {0, STD_INS_FRAME_STYLE, 16, 76, 300, 74, 0, nullptr};
constexpr FormKind kConfirmation = {0, STD_INS_FRAME_STYLE, 16, 76, 300, 74, 0, nullptr};

uint32_t Allocate(const FormKind& kind, InsForm* record) {
  record->form = 0;
  record->text[0] = '\0';
  const char* title = kind.title != 0 ? SvcGetMessagePtr(kind.title) : "";
  uint32_t status = WinAllocateForm(title, kind.style, -1, -1, kind.rows, kind.columns,
                                    kind.virtualRows, kind.virtualColumns, &record->form);
  if (status != SVC_OK) {
    record->form = 0;
    return status;
  }
  SUP_IGNORE_STATUS(WinSetFormControl(record->form, record));
  if (kind.help != 0) SUP_IGNORE_STATUS(WinSetFormContextHelp(record->form, kind.help));
  if (kind.field != nullptr) {
    const TextField& field = *kind.field;
    SUP_IGNORE_STATUS(WinAddStringToForm(record->form, kTextFieldId, field.flags, field.row, 1,
                                         field.capacity, record->text));
    SUP_IGNORE_STATUS(WinSetStringDisplayWidth(record->form, kTextFieldId, field.width));
    SUP_IGNORE_STATUS(WinSetFieldPrompt(record->form, kTextFieldId, field.row, 1,
                                        SvcGetMessagePtr(field.prompt)));
  }
  status = WinFormCreateError(record->form);
  if (status != SVC_OK) PrvInsReleaseForm(record);
  return status;
}

}  // namespace

InsRunData* PrvInsRunData(void* moduleData) {
  if (moduleData == nullptr) return nullptr;
  const SVC_VARIANT* slot = static_cast<const SVC_VARIANT*>(moduleData);
  if (slot->type != SVC_VT_POINTER) return nullptr;
  return static_cast<InsRunData*>(slot->value.pointer);
}

void PrvInsCopyText(char* buffer, uint32_t size, const char* text) {
  if (size == 0) return;
  buffer[0] = '\0';
  Utf8ncpy(buffer, text != nullptr ? text : "", size);
}

uint32_t PrvInsAllocateCustomOption(InsForm* record) {
  return Allocate(kCustomOption, record);
}
uint32_t PrvInsAllocateLicAgreement(InsForm* record) {
  return Allocate(kLicAgreement, record);
}
uint32_t PrvInsAllocateDstPath(InsForm* record) {
  return Allocate(kDstPath, record);
}
uint32_t PrvInsAllocateReleaseNotes(InsForm* record) {
  return Allocate(kReleaseNotes, record);
}
uint32_t PrvInsAllocateGetText(InsForm* record) {
  return Allocate(kGetText, record);
}
uint32_t PrvInsAllocateGetSecret(InsForm* record) {
  return Allocate(kGetSecret, record);
}
uint32_t PrvInsAllocateFinalScreen(InsForm* record) {
  return Allocate(kFinalScreen, record);
}
uint32_t PrvInsAllocateConfirmation(InsForm* record) {
  return Allocate(kConfirmation, record);
}

uint32_t PrvInsEditForm(InsForm* record) {
  return WinEditForm(record->form);
}

void PrvInsReleaseForm(InsForm* record) {
  if (record->form != 0) SUP_IGNORE_STATUS(WinReleaseForm(record->form));
  record->form = 0;
}

uint32_t PrvInsPutExplanation(SVC_HANDLE form, uint32_t id, uint32_t rows, uint32_t columns) {
  SVC_HANDLE window = 0;
  uint32_t status = WinGetFormWindow(form, &window);
  if (status != SVC_OK) return status;
  char text[4096];
  PrvInsCopyText(text, sizeof text, SvcGetMessagePtr(id));
  SUP_IGNORE_STATUS(SvcRemoveAmpersands(text));
  return WinPutHtml(window, 1, 1, rows, columns, text);
}

uint32_t PrvInsAskText(_tagSCR_CONTEXT* context, uint32_t (*allocate)(InsForm*), uint32_t size,
                       uint32_t rows, uint32_t columns) {
  InsForm record{};
  uint32_t status = allocate(&record);
  if (status != SVC_OK) return status;
  int32_t id = 0;
  const char* proposed = nullptr;
  status = SeGetNumberParameter(context, 0, &id);
  if (status == SVC_OK) status = SeGetStringParameter(context, 1, &proposed);
  if (status == SVC_OK) {
    status = PrvInsPutExplanation(record.form, static_cast<uint32_t>(id), rows, columns);
  }
  if (status == SVC_OK) {
    PrvInsCopyText(record.text, size, proposed);
    status = PrvInsEditForm(&record);
  }
  if (status == SVC_OK) status = SeSetStringParameter(context, 1, record.text);
  PrvInsReleaseForm(&record);
  // The text may be a secret: the script's variable keeps it, this buffer does not.
  PrvWipeSecret(record.text, sizeof record.text);
  return PrvInsEscapeStatus(status);
}

const char* PrvInsOsName(uint32_t osType) {
  return CuiOsName(osType);
}
