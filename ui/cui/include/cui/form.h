// Forms of the console window library: a window of up to 256 fields, keyboard navigation
// between the editable ones, change tracking with undo, callbacks, and the contract through
// which the form drives each kind of field.
#pragma once

#include <cstdint>

#include "cui/screen.h"
#include "sup/base.h"
#include "sup/variant.h"

// The form and field event callback, and a kind's message handler: (form, field id or 0,
// event or message, variants).
typedef uint32_t (*WinCallback)(SVC_HANDLE form, uint32_t field, uint32_t event,
                                SVC_VARIANT* variants);

inline constexpr uint32_t WIN_FORM_FIELDS = 256;
inline constexpr uint32_t WIN_OTHER_INFO = 8;
inline constexpr uint32_t WIN_UNKNOWN_FIELD = 2003;
inline constexpr uint32_t WIN_FORM_FULL = 2004;
inline constexpr uint32_t WIN_ESCAPED = 66;
inline constexpr uint32_t WIN_PREVIOUS_FIELD_KEY = 0xFFF0;

// Form bits of the style word.
enum : uint32_t {
  WIN_FORM_LEFT_RIGHT_END = 0x10000000,
  WIN_FORM_LOCKED = 0x20000000,
  WIN_FORM_CHANGED = 0x40000000,
  WIN_FORM_DEFERRED = 0x80000000,
};

// Common field flags.
enum : uint32_t {
  WIN_FIELD_READ_ONLY = 0x0001,
  WIN_FIELD_HIDDEN = 0x0002,
  WIN_FIELD_CHANGED = 0x0004,
  WIN_FIELD_DEFERRED = 0x0008,
  WIN_FIELD_ENTER_ENDS = 0x0040,
  WIN_FIELD_PROMPT_NORMAL = 0x0400,
};

// Messages of the field-kind contract.
enum : uint32_t {
  WIN_MSG_DISPLAY = 1,
  WIN_MSG_EDIT = 2,
  WIN_MSG_FORM_START = 3,
  WIN_MSG_FORM_END = 4,
  WIN_MSG_RELEASE = 5,
  WIN_MSG_ERASE = 6,
};

// The common part that begins every kind's field record.
struct WinFldCtl {
  WinCallback kind;
  WinCallback callback;
  uint32_t slot;
  uint32_t flags;
  int32_t row;
  int32_t column;
  int32_t height;
  int32_t width;
  const char* keyPrompt;
  int32_t promptRow;
  int32_t promptColumn;
  const char* prompt;
  int32_t up;
  int32_t down;
  int32_t deferCount;
  SVC_VARIANT otherInfo[WIN_OTHER_INFO];
  uint32_t valueSize;
  void* value;
  void* snapshot;
};

WIN_STATUS WinAllocateForm(const char* title, uint32_t style, int32_t row, int32_t column,
                           uint32_t height, uint32_t width, uint32_t bufferRows,
                           uint32_t bufferColumns, SVC_HANDLE* form);
// 83 when the calling thread is running the form (a callback releasing its own form).
WIN_STATUS WinReleaseForm(SVC_HANDLE form);
WIN_STATUS WinEditForm(SVC_HANDLE form);
WIN_STATUS WinViewForm(SVC_HANDLE form);
WIN_STATUS WinConfirmFormEnd(SVC_HANDLE form, uint32_t key);
WIN_STATUS WinGetFormWindow(SVC_HANDLE form, SVC_HANDLE* window);
WIN_STATUS WinSetFormTitle(SVC_HANDLE form, const char* text);
WIN_STATUS WinGetFormTitle(SVC_HANDLE form, const char** text);
WIN_STATUS WinSetFormKeyPrompts(SVC_HANDLE form, const char* text);
WIN_STATUS WinSetFormContextHelp(SVC_HANDLE form, uint32_t help);
// Stored for the caller; the library shows no quick help itself.
WIN_STATUS WinSetFormQuickHelp(SVC_HANDLE form, const char* text);
WIN_STATUS WinSetFormConfirm(SVC_HANDLE form, const char* question);
WIN_STATUS WinSetFormCallback(SVC_HANDLE form, WinCallback callback);
WIN_STATUS WinSetFormControl(SVC_HANDLE form, void* control);
WIN_STATUS WinGetFormControl(SVC_HANDLE form, void** control);
WIN_STATUS WinSetFormOtherInfo(SVC_HANDLE form, uint32_t slot, const SVC_VARIANT* value);
WIN_STATUS WinGetFormOtherInfo(SVC_HANDLE form, uint32_t slot, SVC_VARIANT* value);
WIN_STATUS WinSetFormScrollLength(SVC_HANDLE form, int32_t rows);
WIN_STATUS WinLockForm(SVC_HANDLE form);
WIN_STATUS WinUnlockForm(SVC_HANDLE form);
WIN_STATUS WinIsFormLocked(SVC_HANDLE form, uint32_t* locked);
WIN_STATUS WinSetFormChanged(SVC_HANDLE form);
WIN_STATUS WinFormCreateError(SVC_HANDLE form);
WIN_STATUS WinSignalFormError(SVC_HANDLE form, uint32_t status);
WIN_STATUS WinBeginDeferForm(SVC_HANDLE form);
WIN_STATUS WinEndDeferForm(SVC_HANDLE form);

WIN_STATUS WinAddFieldToForm(SVC_HANDLE form, uint32_t id, WinFldCtl* field);
WIN_STATUS WinRemoveFieldFromForm(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinGetField(SVC_HANDLE form, uint32_t id, WinFldCtl** field);
WIN_STATUS WinPutField(SVC_HANDLE form, uint32_t id, WinFldCtl* field);
WIN_STATUS WinSignalFieldEvent(SVC_HANDLE form, uint32_t id, uint32_t event, SVC_VARIANT* variants);
WIN_STATUS WinSetFieldCallback(SVC_HANDLE form, uint32_t id, WinCallback callback);
WIN_STATUS WinSetCurrentFormField(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinRefreshField(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinSetFieldPrompt(SVC_HANDLE form, uint32_t id, int32_t row, int32_t column,
                             const char* text);
WIN_STATUS WinSetFieldKeyPrompt(SVC_HANDLE form, uint32_t id, const char* text);
WIN_STATUS WinHideField(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinShowField(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinSetFieldReadOnly(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinSetFieldReadWrite(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinSetFieldChanged(SVC_HANDLE form, uint32_t id);
// A slot outside 0-7 gives 36.
WIN_STATUS WinSetFieldOtherInfo(SVC_HANDLE form, uint32_t id, uint32_t slot,
                                const SVC_VARIANT* value);
WIN_STATUS WinGetFieldOtherInfo(SVC_HANDLE form, uint32_t id, uint32_t slot, SVC_VARIANT* value);
// A visible field is erased at its old place and drawn at the new one; the prompt stays.
WIN_STATUS WinSetFieldPosition(SVC_HANDLE form, uint32_t id, int32_t row, int32_t column);
// Moves the field and its prompt by the offsets; only the field is drawn again.
WIN_STATUS WinMoveField(SVC_HANDLE form, uint32_t id, int32_t rows, int32_t columns);
// Stores the values that are not -1, without drawing.
WIN_STATUS WinSetFormFieldPosition(SVC_HANDLE form, uint32_t id, int32_t row, int32_t column);
WIN_STATUS WinGetFieldPosition(SVC_HANDLE form, uint32_t id, int32_t* row, int32_t* column);
WIN_STATUS WinSetFieldDisplaySize(SVC_HANDLE form, uint32_t id, int32_t height, int32_t width);
WIN_STATUS WinResizeField(SVC_HANDLE form, uint32_t id, int32_t rows, int32_t columns);
// While a field is deferred its kind draws nothing; the end of the outermost deferral redraws it.
WIN_STATUS WinBeginDeferField(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinEndDeferField(SVC_HANDLE form, uint32_t id);
