// The small field kinds: menu and yes/no fields over a caller's value, number fields between
// bounds on the string editor, static areas, links and boxes.
#include <cstring>

#include "cui/fields.h"
#include "cui/keys.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "wnint.h"

namespace {

constexpr const char* kFieldTag = "Win: FldCtl";
// A field that waits for a key signals one no-key event and then waits this long, so a callback
// can count on roughly ten idle events a second to update what it shows.
constexpr uint32_t kIdlePeriodMs = 100;
constexpr uint32_t kEventNoKey = 55;
constexpr uint32_t kNextFieldKey = 0xFFF1;
constexpr uint32_t kOptionBytes = 512;

// The common part has to stay the first member: the form stores and frees the record through a
// WinFldCtl pointer, and RecordOf casts that pointer back to the whole record. The mask picks the
// bits of the caller's value that belong to this field, so several menu fields can share one
// 32-bit word.
struct MenuField {
  WinFldCtl common;
  SVC_HANDLE window;
  SVC_HANDLE menu;
  uint32_t mask;
};

// Two values live side by side here. The digits being edited are in text, and common.value points
// at them, so the form's undo and snapshot work on the text. The caller's number is behind value
// and follows the text through EditNumber and the form-end message. The capacity counts the
// terminating zero.
struct NumberField {
  WinFldCtl common;
  SVC_HANDLE window;
  uint32_t capacity;
  uint32_t* value;
  char text[WIN_NUMBER_TEXT_BYTES];
  uint32_t minimum;
  uint32_t maximum;
};

// A displayWidth of 0 means that the link is as wide as its text. The palette and index are the
// colours of the link at rest; an active link is drawn in colour 7 instead.
struct LinkField {
  WinFldCtl common;
  SVC_HANDLE window;
  uint32_t palette;
  uint32_t index;
  uint32_t displayWidth;
  char text[WIN_LINK_TEXT_BYTES];
};

struct BoxField {
  WinFldCtl common;
  SVC_HANDLE window;
  char title[WIN_BOX_TITLE_BYTES];
};

constexpr auto Number = PrvNumberVariant;

// Keys that leave a field before its editor or menu is opened. Enter is not among them because
// each kind gives it a meaning of its own.
bool EndsField(uint32_t key) {
  switch (key) {
    case WIN_KEY_ESCAPE:
    case WIN_KEY_F10:
    case WIN_KEY_UP:
    case WIN_KEY_DOWN:
    case WIN_KEY_LEFT:
    case WIN_KEY_RIGHT:
    case WIN_KEY_TAB:
    case WIN_PREVIOUS_FIELD_KEY:
    case kNextFieldKey:
      return true;
    default:
      return false;
  }
}

// Keys that leave a number field after the string editor has returned with an accepted number.
// Escape is left out, so Escape out of the editor only goes back to waiting in EditNumber, where
// the next Escape leaves through EndsField.
bool EndsEdit(uint32_t key) {
  return key == WIN_KEY_ENTER || key == WIN_KEY_F10 || key == WIN_KEY_RIGHT || key == WIN_KEY_TAB ||
         key == WIN_KEY_UP || key == WIN_KEY_PAGE_UP || key == WIN_KEY_DOWN ||
         key == WIN_KEY_PAGE_DOWN;
}

// A key read for a field: idle events while none waits, then event 107's replacement.
uint32_t ReadFieldKey(SVC_HANDLE form, uint32_t id, SVC_HANDLE window) {
  uint32_t key = 0;
  while (WinGetKey(window, &key) != SVC_OK) {
    SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, kEventNoKey, nullptr));
    PrvPhyWait(kIdlePeriodMs);
  }
  // The callback may write another key into the variant, and that one is returned. Writing 0
  // swallows the key, since EditMenu and EditLink both go on waiting after it.
  SVC_VARIANT replaced = Number(key);
  SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, 107, &replaced));
  return replaced.value.u32;
}

// Cells a field may draw along a row: never past the window's buffer.
uint32_t Columns(SVC_HANDLE window, int64_t wanted) {
  // The wanted count is 64 bits wide and signed so that unsigned widths and differences can be
  // passed without wrapping. In a window of 80 columns 100 becomes 80 and -3 becomes 0; a buffer
  // size that can't be read also gives 0, so nothing is drawn.
  uint32_t rows = 0, columns = 0;
  if (wanted <= 0 || PrvGetBufferSize(window, &rows, &columns) != SVC_OK) return 0;
  return wanted < columns ? static_cast<uint32_t>(wanted) : columns;
}

void Blanks(SVC_HANDLE window, int32_t row, int32_t column, int64_t count) {
  uint32_t n = Columns(window, count);
  for (uint32_t k = 0; k < n; ++k) {
    SUP_IGNORE_STATUS(PrvPutCharacterAt(window, row, column + static_cast<int32_t>(k), ' '));
  }
}

// Writes a text from a column, at most `limit` cells; returns the cells written.
uint32_t Text(SVC_HANDLE window, int32_t row, int32_t column, const char* text, uint32_t limit) {
  // A character that is two cells wide is not split at the limit: with a limit of 5 and 4 cells
  // used the loop stops and returns 4. Callers use the returned count to blank the rest of the
  // field.
  uint32_t used = 0;
  for (const char* p = text; *p != '\0'; p = PrvNextChar(p)) {
    // The replacement for an unprintable character is chosen before the width is measured, so the
    // count matches what is really put on the screen.
    uint32_t character = WinPrintableCharacter(PrvGetChar(p));
    uint32_t cells = PrvCharWidth(character);
    if (used + cells > limit) break;
    SUP_IGNORE_STATUS(
        PrvPutCharacterAt(window, row, column + static_cast<int32_t>(used), character));
    used += cells;
  }
  return used;
}

uint32_t TextWidth(const char* text) {
  uint32_t width = 0;
  SUP_IGNORE_STATUS(WinGetLengthAndWidthOfString(text, nullptr, &width));
  return width;
}

// The kind's function pointer serves as the type tag. An id that belongs to another kind gives
// nullptr, just as an unknown id does, and the callers turn both into WIN_UNKNOWN_FIELD. Without
// the check the cast could read a record of another layout.
template <typename Record>
Record* RecordOf(SVC_HANDLE form, uint32_t id, WinCallback kind) {
  WinFldCtl* field = nullptr;
  if (WinGetField(form, id, &field) != SVC_OK || field->kind != kind) return nullptr;
  return reinterpret_cast<Record*>(field);
}

// Allocates a kind's record, fills the common part and adds it; `fill` completes the rest.
template <typename Record, typename Fill>
uint32_t AddField(SVC_HANDLE form, uint32_t id, WinCallback kind, uint32_t flags, int32_t row,
                  int32_t column, int32_t height, int32_t width, Fill fill) {
  SVC_HANDLE window = 0;
  uint32_t status = WinGetFormWindow(form, &window);
  void* memory = nullptr;
  if (status == SVC_OK) status = SvcAllocateMemory(sizeof(Record), 0, kFieldTag, &memory);
  if (status == SVC_OK) {
    auto* record = static_cast<Record*>(memory);
    std::memset(record, 0, sizeof *record);
    record->common.kind = kind;
    record->common.flags = flags;
    record->common.row = row;
    record->common.column = column;
    record->common.height = height;
    record->common.width = width;
    record->window = window;
    // The record is completed before the form sees it, because WinAddFieldToForm sizes the field's
    // snapshot from valueSize. A fill that sets the value must therefore set its size as well.
    status = fill(record);
    if (status == SVC_OK) status = WinAddFieldToForm(form, id, &record->common);
    if (status == SVC_OK) return SVC_OK;
    // Once it is added the record belongs to the form, which frees it with the field. It is
    // released here only when filling or adding failed.
    SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
  }
  // The form keeps the first error it is told of, so a caller can add many fields and ask once at
  // the end whether one of them failed.
  SUP_IGNORE_STATUS(WinSignalFormError(form, status));
  return status;
}

// Menu fields.

uint32_t Masked(const MenuField* m) {
  // With mask 0x0F a value of 0xA5 reads as 5. For a boolean field one set bit under the mask is
  // enough to read as 1, so mask 4 and value 0x0C give 1.
  uint32_t v = *static_cast<uint32_t*>(m->common.value) & m->mask;
  if ((m->common.flags & WIN_MENU_FIELD_BOOLEAN) != 0) return v != 0 ? 1 : 0;
  return v;
}

// Bits outside the mask keep their state: value 0xF0, mask 0x0F and choice 3 give 0xF3. For a
// boolean field choice 1 sets the whole mask and another choice clears it.
void SetChoice(MenuField* m, uint32_t choice) {
  if ((m->common.flags & WIN_MENU_FIELD_BOOLEAN) != 0) choice = choice == 1 ? m->mask : 0;
  auto* value = static_cast<uint32_t*>(m->common.value);
  *value = (*value & ~m->mask) | (choice & m->mask);
}

// Drawing can change the caller's value. When the menu has no option for the current value, the
// first option's value is stored and its text shown, so the screen and the value agree.
void DrawMenu(MenuField* m) {
  char text[kOptionBytes] = "";
  WinItemData data = Number(Masked(m));
  if (WinGetMenuOptionText(m->menu, &data, text, sizeof text) != SVC_OK) {
    WinItemData first = {};
    text[0] = '\0';
    if (WinGetMenuOptionValue(m->menu, 0, &first) == SVC_OK) {
      SetChoice(m, first.value.u32);
      SUP_IGNORE_STATUS(WinGetMenuOptionText(m->menu, &first, text, sizeof text));
    }
  }
  uint32_t width = 0;
  SUP_IGNORE_STATUS(WinGetMenuWidth(m->menu, &width));
  // The field takes the width of the whole menu, not of the option shown, so the blanks after a
  // short option wipe out a longer one drawn there before. Text never uses more than this width,
  // so the subtraction below can't wrap.
  width = Columns(m->window, width);
  uint32_t used = Text(m->window, m->common.row, m->common.column, text, width);
  Blanks(m->window, m->common.row, m->common.column + static_cast<int32_t>(used), width - used);
}

// Waits on the closed field until a key leaves it or opens the menu. A choice is reported as Down,
// which makes the form move on to the next field.
uint32_t EditMenu(SVC_HANDLE form, uint32_t id, MenuField* m) {
  SUP_IGNORE_STATUS(WinSetColor(m->window, 7));
  if ((m->common.flags & WIN_MENU_FIELD_TITLE_PROMPT) != 0) {
    SUP_IGNORE_STATUS(WinSetMenuTitle(m->menu, m->common.prompt));
  }
  DrawMenu(m);
  for (;;) {
    uint32_t key = ReadFieldKey(form, id, m->window);
    if (key == 0) continue;
    if (EndsField(key)) return key;
    // A key other than Enter is put back before the menu opens, so the menu reads it as its own
    // first key.
    if (key != WIN_KEY_ENTER) SUP_IGNORE_STATUS(WinPushKeyStroke(key));
    uint32_t choice = Masked(m);
    // The menu works on a local copy. When it ends without a choice the caller's value is
    // untouched and the field waits for the next key.
    if (WinEditMenu(m->menu, &choice) != SVC_OK) continue;
    SetChoice(m, choice);
    return WIN_KEY_DOWN;
  }
}

// The form drives the field through these messages. For display a nonzero variant means that the
// field is the active one; for edit the variant carries the leaving key back. Messages that the
// kind has no use for, such as form start or release, answer SVC_OK.
uint32_t MenuKind(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT* variants) {
  auto* m = RecordOf<MenuField>(form, id, MenuKind);
  if (m == nullptr) return WIN_UNKNOWN_FIELD;
  switch (message) {
    case WIN_MSG_DISPLAY:
      SUP_IGNORE_STATUS(WinSetColor(m->window, variants != nullptr && variants->value.u32 ? 7 : 5));
      DrawMenu(m);
      return SVC_OK;
    case WIN_MSG_EDIT: {
      uint32_t key = EditMenu(form, id, m);
      SUP_IGNORE_STATUS(WinSetColor(m->window, 5));
      DrawMenu(m);
      if (variants != nullptr) variants->value.u32 = key;
      return SVC_OK;
    }
    case WIN_MSG_ERASE: {
      uint32_t width = 0;
      SUP_IGNORE_STATUS(WinGetMenuWidth(m->menu, &width));
      Blanks(m->window, m->common.row, m->common.column, width);
      return SVC_OK;
    }
    default:
      return SVC_OK;
  }
}

// The form's snapshot and undo work directly on the caller's variable, which must stay in place as
// long as the field does. They restore the full 32 bits, including those outside the mask. Height
// and width are 0 because the width is asked of the menu at each draw.
uint32_t AddMenu(SVC_HANDLE form, uint32_t id, SVC_HANDLE menu, uint32_t flags, int32_t row,
                 int32_t column, uint32_t* value, uint32_t mask) {
  if (value == nullptr) return SVC_BAD_ARGUMENT;
  return AddField<MenuField>(form, id, MenuKind, flags, row, column, 0, 0, [&](MenuField* m) {
    m->menu = menu;
    m->mask = mask;
    m->common.value = value;
    m->common.valueSize = sizeof *value;
    return static_cast<uint32_t>(SVC_OK);
  });
}

// Number fields.

WinStringEdit NumberEditor(const NumberField* n) {
  // The last entry is the number of digits that can be typed, one less than the capacity to leave
  // room for the terminating zero.
  return {n->window,       n->common.row, n->common.column,
          n->common.flags, n->capacity,   n->capacity - 1};
}

// The text as a number; false when it is above what 32 bits hold.
bool Parse(const char* text, uint32_t* number) {
  // Reading stops at the first character that is not a digit, so an empty text is 0. The 64-bit
  // sum is checked after each digit and can't overflow itself: 4294967295 is accepted, while
  // 4294967296 returns false and leaves the output alone.
  uint64_t value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    if (value > UINT32_MAX) return false;
  }
  *number = static_cast<uint32_t>(value);
  return true;
}

bool InBounds(const NumberField* n, const char* text, uint32_t* number) {
  return Parse(text, number) && *number >= n->minimum && *number <= n->maximum;
}

void PrintNumber(NumberField* n) {
  SUP_IGNORE_STATUS(Txtsnprintf(n->text, n->capacity, "%u", *n->value));
}

uint32_t EditNumber(SVC_HANDLE form, uint32_t id, NumberField* n) {
  if ((n->common.flags & WIN_STRING_KEEP_COLOR) == 0) SUP_IGNORE_STATUS(WinSetColor(n->window, 7));
  PrvDisplayGenericString(NumberEditor(n), n->text);
  for (;;) {
    uint32_t key = PrvReadTextKey(n->window);
    SVC_VARIANT replaced = Number(key);
    SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, 107, &replaced));
    key = replaced.value.u32;
    if (EndsField(key)) return key;
    // Enter opens the editor without a first keystroke, while another key is handed on so that it
    // takes effect as the first one typed.
    if (key == WIN_KEY_ENTER) key = 0;
    key = PrvEditGenericString(NumberEditor(n), n->text, key);
    uint32_t number = 0;
    // A number out of its bounds is typed again from an empty text; Escape there puts the
    // last number back, so that a second Escape can leave the field.
    while (!InBounds(n, n->text, &number) && key != WIN_KEY_ESCAPE) {
      key = PrvEditGenericString(NumberEditor(n), n->text, 0);
    }
    // With bounds 10 to 50 and a last number of 20, typing 75 keeps the editor open. Escape then
    // prints 20 again and returns to waiting, and the caller's number has not changed.
    if (key == WIN_KEY_ESCAPE && !InBounds(n, n->text, &number)) {
      PrintNumber(n);
      PrvDisplayGenericString(NumberEditor(n), n->text);
      continue;
    }
    *n->value = number;
    if (EndsEdit(key)) return key;
  }
}

uint32_t NumberKind(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT* variants) {
  auto* n = RecordOf<NumberField>(form, id, NumberKind);
  if (n == nullptr) return WIN_UNKNOWN_FIELD;
  switch (message) {
    case WIN_MSG_DISPLAY:
      SUP_IGNORE_STATUS(WinSetColor(n->window, variants != nullptr && variants->value.u32 ? 7 : 5));
      PrintNumber(n);
      PrvDisplayGenericString(NumberEditor(n), n->text);
      return SVC_OK;
    case WIN_MSG_EDIT: {
      uint32_t key = EditNumber(form, id, n);
      if (variants != nullptr) variants->value.u32 = key;
      return SVC_OK;
    }
    case WIN_MSG_FORM_END: {
      // A form left with Escape has put the text back: the caller's number follows it. A text
      // that is still the number's own print leaves it alone, as that print is cut to the
      // field's digits for a number wider than the field.
      char shown[WIN_NUMBER_TEXT_BYTES] = "";
      SUP_IGNORE_STATUS(Txtsnprintf(shown, n->capacity, "%u", *n->value));
      uint32_t number = 0;
      if (std::strcmp(shown, n->text) != 0 && Parse(n->text, &number)) *n->value = number;
      return SVC_OK;
    }
    case WIN_MSG_ERASE:
      Blanks(n->window, n->common.row, n->common.column, n->capacity - 1);
      return SVC_OK;
    default:
      return SVC_OK;
  }
}

// Static fields.

uint32_t StaticKind(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT*) {
  // A static area draws nothing itself. The field's callback paints it when this event arrives.
  if (message == WIN_MSG_DISPLAY) {
    SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, WIN_EVENT_STATIC_DRAW, nullptr));
  }
  return SVC_OK;
}

// Links.

uint32_t LinkCount(const LinkField* l) {
  return l->displayWidth != 0 ? l->displayWidth : TextWidth(l->text);
}

void DrawLink(LinkField* l, bool active) {
  // A button is two cells wider than its count: a blank before the text and at least one after it.
  // A text of 2 cells with a display width of 6 gives 1 + 2 + 5 = 8 cells, the same 6 + 2 that the
  // erase message blanks. Only the text itself takes the active colour.
  uint32_t count = Columns(l->window, LinkCount(l));
  bool button = (l->common.flags & WIN_LINK_BUTTON) != 0;
  int32_t column = l->common.column;
  SUP_IGNORE_STATUS(WinSetColorEx(l->window, l->palette, l->index));
  if (button) Blanks(l->window, l->common.row, column++, 1);
  if (active) {
    SUP_IGNORE_STATUS(WinSetColor(l->window, 7));
  } else {
    SUP_IGNORE_STATUS(WinSetColorEx(l->window, l->palette, l->index));
  }
  uint32_t used = Text(l->window, l->common.row, column, l->text, count);
  if (button) {
    SUP_IGNORE_STATUS(WinSetColorEx(l->window, l->palette, l->index));
    Blanks(l->window, l->common.row, column + static_cast<int32_t>(used), count - used + 1);
  }
  SUP_IGNORE_STATUS(WinSetColor(l->window, 0));
}

// The link is drawn at rest before its event is signalled and drawn active again afterwards, so a
// chosen link stays the current field unless WIN_FIELD_ENTER_ENDS is set. Keys other than Enter,
// Space and the field-ending ones are ignored.
uint32_t EditLink(SVC_HANDLE form, uint32_t id, LinkField* l) {
  DrawLink(l, true);
  for (;;) {
    uint32_t key = ReadFieldKey(form, id, l->window);
    if (EndsField(key)) {
      DrawLink(l, false);
      return key;
    }
    if (key != WIN_KEY_ENTER && key != ' ') continue;
    DrawLink(l, false);
    SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, WIN_EVENT_LINK_CHOSEN, nullptr));
    // Space chooses as Enter does, and ends the form as Enter does there.
    if ((l->common.flags & WIN_FIELD_ENTER_ENDS) != 0) return WIN_KEY_ENTER;
    DrawLink(l, true);
  }
}

uint32_t LinkKind(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT* variants) {
  auto* l = RecordOf<LinkField>(form, id, LinkKind);
  if (l == nullptr) return WIN_UNKNOWN_FIELD;
  switch (message) {
    case WIN_MSG_DISPLAY:
      DrawLink(l, variants != nullptr && variants->value.u32 != 0);
      return SVC_OK;
    case WIN_MSG_EDIT: {
      uint32_t key = EditLink(form, id, l);
      if (variants != nullptr) variants->value.u32 = key;
      return SVC_OK;
    }
    case WIN_MSG_ERASE: {
      uint64_t count = LinkCount(l) + ((l->common.flags & WIN_LINK_BUTTON) != 0 ? 2 : 0);
      SUP_IGNORE_STATUS(WinSetColor(l->window, 0));
      Blanks(l->window, l->common.row, l->common.column, static_cast<int64_t>(count));
      return SVC_OK;
    }
    default:
      return SVC_OK;
  }
}

// Boxes.

void DrawBoxField(BoxField* b, uint32_t flags) {
  uint32_t rows = 0, columns = 0;
  if (PrvGetBufferSize(b->window, &rows, &columns) != SVC_OK) return;
  // Holds a size between 0 and one more than the buffer: with 25 rows a height of 100 becomes 26
  // and -3 becomes 0.
  auto clamp = [](int32_t value, uint32_t limit) {
    return value <= 0                             ? 0
           : static_cast<uint32_t>(value) < limit ? value
                                                  : static_cast<int32_t>(limit);
  };
  SUP_IGNORE_STATUS(WinSetColor(b->window, 6));
  PrvDrawBox(b->window, b->title, b->common.row, b->common.column,
             clamp(b->common.height, rows + 1), clamp(b->common.width, columns + 1), flags);
  SUP_IGNORE_STATUS(WinSetColor(b->window, 0));
}

// Display and erase share one drawing path and differ in the flags alone: the field's own flags
// for display and 0 for erase.
uint32_t BoxKind(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT*) {
  auto* b = RecordOf<BoxField>(form, id, BoxKind);
  if (b == nullptr) return WIN_UNKNOWN_FIELD;
  if (message == WIN_MSG_DISPLAY) DrawBoxField(b, b->common.flags);
  if (message == WIN_MSG_ERASE) DrawBoxField(b, 0);
  return SVC_OK;
}

}  // namespace

uint32_t WinAddMenuToForm(SVC_HANDLE form, uint32_t id, SVC_HANDLE menu, uint32_t flags,
                          int32_t row, int32_t column, uint32_t* value) {
  return AddMenu(form, id, menu, flags, row, column, value, 0xFFFFFFFF);
}

// The new menu is handed to the caller, who has to release it, since MenuKind does nothing on the
// form's release message. If the field can't be added the menu is released here and the handle set
// back to 0.
uint32_t WinAddYesNoMenuToForm(SVC_HANDLE form, uint32_t id, SVC_HANDLE* menu, uint32_t flags,
                               int32_t row, int32_t column, uint32_t* value) {
  *menu = 0;
  uint32_t status = PrvAllocateYesNoMenu(menu);
  if (status == SVC_OK) {
    status = AddMenu(form, id, *menu, flags | WIN_MENU_FIELD_TITLE_PROMPT | WIN_MENU_FIELD_BOOLEAN,
                     row, column, value, 1);
    if (status == SVC_OK) return SVC_OK;
    SUP_IGNORE_STATUS(WinReleaseMenu(*menu));
    *menu = 0;
    return status;
  }
  SUP_IGNORE_STATUS(WinSignalFormError(form, status));
  return status;
}

// Changes the bits that the field reads and writes from now on. The caller's value is not touched
// and nothing is redrawn.
uint32_t WinSetMenuBitmask(SVC_HANDLE form, uint32_t id, uint32_t mask) {
  auto* m = RecordOf<MenuField>(form, id, MenuKind);
  if (m == nullptr) return WIN_UNKNOWN_FIELD;
  m->mask = mask;
  return SVC_OK;
}

uint32_t WinGetCurrentMenuOptionValue(SVC_HANDLE form, uint32_t id, uint32_t* value) {
  auto* m = RecordOf<MenuField>(form, id, MenuKind);
  if (m == nullptr) return WIN_UNKNOWN_FIELD;
  *value = Masked(m);
  return SVC_OK;
}

uint32_t WinAddNumberToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                            int32_t column, uint32_t capacity, uint32_t* value) {
  // The capacity includes the terminating zero, so 2 is the least that holds a digit. A larger one
  // than the record's text array is cut to the array's size.
  if (capacity < 2 || value == nullptr) return SVC_BAD_ARGUMENT;
  if (capacity > WIN_NUMBER_TEXT_BYTES) capacity = WIN_NUMBER_TEXT_BYTES;
  return AddField<NumberField>(form, id, NumberKind, flags | WIN_STRING_DIGITS, row, column, 1,
                               static_cast<int32_t>(capacity - 1), [&](NumberField* n) {
                                 if ((flags & WIN_STRING_EMPTY_AT_START) != 0) *value = 0;
                                 n->capacity = capacity;
                                 n->value = value;
                                 n->maximum = UINT32_MAX;
                                 // The form is given the text as the field's value, not the
                                 // caller's number, and the text is printed before the field is
                                 // added. The minimum stays 0 from the cleared record.
                                 n->common.value = n->text;
                                 n->common.valueSize = capacity;
                                 PrintNumber(n);
                                 return static_cast<uint32_t>(SVC_OK);
                               });
}

// The caller's number is raised at once when it lies below the new bound: 3 with a minimum of 10
// becomes 10. The text is printed again to match, but the field is not redrawn here.
uint32_t WinSetMinimumValue(SVC_HANDLE form, uint32_t id, uint32_t minimum) {
  auto* n = RecordOf<NumberField>(form, id, NumberKind);
  if (n == nullptr) return WIN_UNKNOWN_FIELD;
  n->minimum = minimum;
  if (*n->value < minimum) *n->value = minimum;
  PrintNumber(n);
  return SVC_OK;
}

uint32_t WinSetMaximumValue(SVC_HANDLE form, uint32_t id, uint32_t maximum) {
  auto* n = RecordOf<NumberField>(form, id, NumberKind);
  if (n == nullptr) return WIN_UNKNOWN_FIELD;
  n->maximum = maximum;
  if (*n->value > maximum) *n->value = maximum;
  PrintNumber(n);
  return SVC_OK;
}

// Built without AddField, which needs a record with a window after the common part. The read-only
// flag keeps the form's navigation from stopping on the area.
uint32_t WinAddStaticToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                            int32_t column, int32_t height, int32_t width) {
  SVC_HANDLE window = 0;
  uint32_t status = WinGetFormWindow(form, &window);
  void* memory = nullptr;
  if (status == SVC_OK) status = SvcAllocateMemory(sizeof(WinFldCtl), 0, kFieldTag, &memory);
  if (status == SVC_OK) {
    auto* field = static_cast<WinFldCtl*>(memory);
    std::memset(field, 0, sizeof *field);
    field->kind = StaticKind;
    field->flags = flags | WIN_FIELD_READ_ONLY | WIN_FIELD_PROMPT_NORMAL;
    field->row = row;
    field->column = column;
    field->height = height;
    field->width = width;
    status = WinAddFieldToForm(form, id, field);
    if (status == SVC_OK) return SVC_OK;
    SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
  }
  SUP_IGNORE_STATUS(WinSignalFormError(form, status));
  return status;
}

uint32_t WinAddLinkToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row, int32_t column,
                          const char* text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  return AddField<LinkField>(form, id, LinkKind, flags, row, column, 1, 0, [&](LinkField* l) {
    uint32_t index = 0;
    // A new link takes the palette that the window has at this moment, always with index 0.
    // WinSetLinkColor changes both later.
    SUP_IGNORE_STATUS(WinGetColorEx(l->window, &l->palette, &index));
    l->index = 0;
    PrvCopyText(l->text, sizeof l->text, text);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetLinkText(SVC_HANDLE form, uint32_t id, const char* text) {
  auto* l = RecordOf<LinkField>(form, id, LinkKind);
  if (l == nullptr) return WIN_UNKNOWN_FIELD;
  bool visible = (l->common.flags & WIN_FIELD_HIDDEN) == 0;
  // The erase has to come before the copy, because the number of cells to blank is worked out from
  // the old text. A hidden link has nothing on the screen and just gets its new text.
  if (visible) SUP_IGNORE_STATUS(LinkKind(form, id, WIN_MSG_ERASE, nullptr));
  PrvCopyText(l->text, sizeof l->text, text);
  return visible ? WinRefreshField(form, id) : SVC_OK;
}

uint32_t WinGetLinkText(SVC_HANDLE form, uint32_t id, char* text, uint32_t size) {
  if (text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  auto* l = RecordOf<LinkField>(form, id, LinkKind);
  if (l == nullptr) return WIN_UNKNOWN_FIELD;
  PrvCopyText(text, size, l->text);
  return SVC_OK;
}

uint32_t WinSetLinkColor(SVC_HANDLE form, uint32_t id, uint32_t palette, uint32_t index) {
  auto* l = RecordOf<LinkField>(form, id, LinkKind);
  if (l == nullptr) return WIN_UNKNOWN_FIELD;
  bool visible = (l->common.flags & WIN_FIELD_HIDDEN) == 0;
  if (visible) SUP_IGNORE_STATUS(LinkKind(form, id, WIN_MSG_ERASE, nullptr));
  l->palette = palette;
  l->index = index;
  return visible ? WinRefreshField(form, id) : SVC_OK;
}

// Stores the width for the next draw or erase and redraws nothing, so it is best set before the
// link is shown. A width of 0 goes back to the text's own width.
uint32_t WinSetLinkDisplayWidth(SVC_HANDLE form, uint32_t id, uint32_t width) {
  auto* l = RecordOf<LinkField>(form, id, LinkKind);
  if (l == nullptr) return WIN_UNKNOWN_FIELD;
  l->displayWidth = width;
  return SVC_OK;
}

uint32_t WinAddBoxToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row, int32_t column,
                         int32_t height, int32_t width, const char* title) {
  return AddField<BoxField>(form, id, BoxKind, flags | WIN_FIELD_READ_ONLY, row, column, height,
                            width, [&](BoxField* b) {
                              PrvCopyText(b->title, sizeof b->title, title != nullptr ? title : "");
                              return static_cast<uint32_t>(SVC_OK);
                            });
}

// A null title counts as an empty one. A visible box is redrawn directly, so the display events of
// the form are not signalled for it.
uint32_t WinSetBoxText(SVC_HANDLE form, uint32_t id, const char* title) {
  auto* b = RecordOf<BoxField>(form, id, BoxKind);
  if (b == nullptr) return WIN_UNKNOWN_FIELD;
  PrvCopyText(b->title, sizeof b->title, title != nullptr ? title : "");
  if ((b->common.flags & WIN_FIELD_HIDDEN) == 0) DrawBoxField(b, b->common.flags);
  return SVC_OK;
}
