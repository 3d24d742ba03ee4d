// Forms: the field table, navigation between the editable fields, the edit and view loops,
// change tracking with undo, and the messages through which the form drives each field kind.
#include <string.h>

#include <cstring>

#include "cui/form.h"
#include "cui/html.h"
#include "cui/keys.h"
#include "cui/menu.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/pinned.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "wnint.h"

namespace {

constexpr const char* kFormTag = "Win: FrmCtl";
constexpr const char* kFieldTag = "Win: FldCtl";
constexpr uint32_t kFormKeyPrompts = 0x2A002D;
// Size of the undo buffer on the stack of EditField. A value of 1024 bytes or more gets neither
// undo nor change detection there.
constexpr uint32_t kUndoBytes = 1024;
constexpr uint32_t kIdlePeriodMs = 100;

// In this file the numbers from 50 go to the form's callback with field id 0, and those from 100
// go to the callback of one field. The gap at 107 is the key event, which the field kinds raise
// themselves through WinSignalFieldEvent.
enum : uint32_t {
  kEventFieldStart = 100,
  kEventFieldEnd = 101,
  kEventBeforeEdit = 102,
  kEventAfterEdit = 103,
  kEventCheckValue = 104,
  kEventBeforeDisplay = 105,
  kEventAfterDisplay = 106,
  kEventErased = 108,
  kEventLoopStart = 50,
  kEventLoopEnd = 51,
  kEventRefreshStart = 52,
  kEventRefreshEnd = 53,
  kEventShown = 54,
  kEventNoKey = 55,
  kEventViewKey = 56,
};

// The arrays ids and fields run in parallel, and a null field marks a free slot. Slot order is
// also the order of navigation. Adjust derives first, last, current and the two counts from the
// fields' flags, so they are stale after a flag change until it runs. The texts are kept as
// pointers, not copies, and must outlive their use by the form.
struct WinFrmCtl {
  WinCallback callback;
  SVC_HANDLE handle;
  SVC_HANDLE window;
  uint32_t style;
  int32_t row;
  int32_t column;
  int32_t height;
  int32_t width;
  int32_t refreshing;
  uint32_t scrollLength;
  const char* title;
  uint32_t help;
  const char* keyPrompts;
  const char* quickHelp;
  const char* confirm;
  void* control;
  int32_t first;
  int32_t last;
  uint32_t fieldCount;
  uint32_t editableCount;
  int32_t current;
  uint32_t lastExitKey;
  int32_t deferCount;
  uint32_t firstError;
  // The thread running the form's loop and how deep; a release from it could only wait for
  // its own pin.
  uint32_t runningThread;
  uint32_t runDepth;
  SVC_VARIANT otherInfo[WIN_OTHER_INFO];
  uint32_t ids[WIN_FORM_FIELDS];
  WinFldCtl* fields[WIN_FORM_FIELDS];
};

using FormPin = PrvPinned<WinFrmCtl, HANDLE_TYPE_FORM>;

uint32_t DefaultCallback(SVC_HANDLE, uint32_t, uint32_t, SVC_VARIANT*) {
  return 0;
}

constexpr auto Number = PrvNumberVariant;

// Send reaches the code of the field's kind, while Signal below reaches the callback set by the
// program. Both answer 0 for an empty slot, which callers read as no objection.
uint32_t Send(WinFrmCtl* f, int32_t slot, uint32_t message, SVC_VARIANT* variants) {
  WinFldCtl* field = f->fields[slot];
  if (field == nullptr || field->kind == nullptr) return 0;
  return field->kind(f->handle, f->ids[slot], message, variants);
}

uint32_t Signal(WinFrmCtl* f, int32_t slot, uint32_t event, SVC_VARIANT* variants) {
  WinFldCtl* field = f->fields[slot];
  if (field == nullptr) return 0;
  WinCallback callback = field->callback != nullptr ? field->callback : DefaultCallback;
  return callback(f->handle, f->ids[slot], event, variants);
}

uint32_t FormEvent(WinFrmCtl* f, uint32_t event, SVC_VARIANT* variants) {
  WinCallback callback = f->callback != nullptr ? f->callback : DefaultCallback;
  return callback(f->handle, 0, event, variants);
}

bool Editable(const WinFldCtl* field) {
  return field != nullptr && (field->flags & (WIN_FIELD_HIDDEN | WIN_FIELD_READ_ONLY)) == 0;
}

// Rebuilds the chain of editable fields in one pass. With slots 0 and 2 editable and slot 1
// read-only, slot 0 gets down 2, slot 2 gets up 0, first is 0 and last is 2. The ends keep -1, and
// the edit loop does the wrapping. While the form is deferred nothing is rebuilt.
void Adjust(WinFrmCtl* f) {
  if (f->deferCount != 0) return;
  // The current field stays where it is as long as it can still be edited. Otherwise the first
  // editable slot takes over, or -1 when there is none.
  bool replace = f->current < 0 || !Editable(f->fields[f->current]);
  int32_t first = -1;
  int32_t lastSeen = -1;
  f->fieldCount = 0;
  f->editableCount = 0;
  for (int32_t slot = 0; slot < static_cast<int32_t>(WIN_FORM_FIELDS); ++slot) {
    WinFldCtl* field = f->fields[slot];
    if (field == nullptr) continue;
    ++f->fieldCount;
    field->up = -1;
    field->down = -1;
    if (!Editable(field)) continue;
    ++f->editableCount;
    field->up = lastSeen;
    if (lastSeen >= 0) f->fields[lastSeen]->down = slot;
    if (replace) {
      f->current = slot;
      replace = false;
    }
    lastSeen = slot;
    if (first < 0) first = slot;
  }
  if (replace) f->current = -1;
  f->first = first >= 0 ? first : 0;
  f->last = lastSeen >= 0 ? lastSeen : f->first;
}

void Display(WinFrmCtl* f, int32_t slot) {
  WinFldCtl* field = f->fields[slot];
  if (field == nullptr || (field->flags & WIN_FIELD_HIDDEN) != 0) return;
  // A field is drawn active only when it is the current one and the user could edit it. The
  // before-display callback gets the same variant and can change it before the kind sees it.
  bool active = slot == f->current && (field->flags & WIN_FIELD_READ_ONLY) == 0 &&
                (f->style & WIN_FORM_LOCKED) == 0;
  SVC_VARIANT variant = Number(active ? 1 : 0);
  // The colour is set back to 0 before and after the kind draws, so each callback starts from the
  // same colour whatever the kind left behind.
  SUP_IGNORE_STATUS(WinSetColor(f->window, 0));
  SUP_IGNORE_STATUS(Signal(f, slot, kEventBeforeDisplay, &variant));
  SUP_IGNORE_STATUS(Send(f, slot, WIN_MSG_DISPLAY, &variant));
  SUP_IGNORE_STATUS(WinSetColor(f->window, 0));
  SUP_IGNORE_STATUS(Signal(f, slot, kEventAfterDisplay, &variant));
}

void DisplayPrompt(WinFrmCtl* f, int32_t slot) {
  WinFldCtl* field = f->fields[slot];
  if (field == nullptr || field->prompt == nullptr) return;
  SUP_IGNORE_STATUS(WinSetColor(f->window, (field->flags & WIN_FIELD_PROMPT_NORMAL) != 0 ? 0 : 6));
  SUP_IGNORE_STATUS(WinPutsAt(f->window, field->promptRow, field->promptColumn, field->prompt));
}

void Erase(WinFrmCtl* f, int32_t slot) {
  SUP_IGNORE_STATUS(WinSetColor(f->window, 0));
  SUP_IGNORE_STATUS(Send(f, slot, WIN_MSG_ERASE, nullptr));
  SUP_IGNORE_STATUS(Signal(f, slot, kEventErased, nullptr));
}

// Blanks the prompt's measured width on its first row. It has to run while the prompt's text and
// position are still those that were drawn.
void ErasePrompt(WinFrmCtl* f, int32_t slot) {
  WinFldCtl* field = f->fields[slot];
  if (field == nullptr || field->prompt == nullptr) return;
  SUP_IGNORE_STATUS(WinSetColor(f->window, 0));
  uint32_t lines = 0, width = 0;
  SUP_IGNORE_STATUS(WinGetLengthAndWidthOfString(field->prompt, &lines, &width));
  SUP_IGNORE_STATUS(WinFill(f->window, field->promptRow, field->promptColumn, width));
}

void Refresh(WinFrmCtl* f) {
  // The flag stops a callback that asks for a refresh during a refresh from starting it over
  // without end.
  if (f->deferCount != 0 || f->refreshing != 0) return;
  f->refreshing = 1;
  // The window holds back its output until the matching end below, so the whole form appears at
  // once instead of field by field.
  SUP_IGNORE_STATUS(WinBeginDefer(f->window));
  SUP_IGNORE_STATUS(FormEvent(f, kEventRefreshStart, nullptr));
  for (int32_t slot = 0; slot < static_cast<int32_t>(WIN_FORM_FIELDS); ++slot) {
    WinFldCtl* field = f->fields[slot];
    if (field == nullptr || (field->flags & WIN_FIELD_HIDDEN) != 0) continue;
    DisplayPrompt(f, slot);
    Display(f, slot);
  }
  SUP_IGNORE_STATUS(FormEvent(f, kEventRefreshEnd, nullptr));
  f->refreshing = 0;
  SUP_IGNORE_STATUS(WinEndDefer(f->window));
}

// Id 0 never matches: free slots carry it, and form events use it in place of a field id.
int32_t SlotOf(const WinFrmCtl* f, uint32_t id) {
  if (id == 0) return -1;
  for (int32_t slot = 0; slot < static_cast<int32_t>(WIN_FORM_FIELDS); ++slot) {
    if (f->ids[slot] == id && f->fields[slot] != nullptr) return slot;
  }
  return -1;
}

void FreeField(WinFrmCtl* f, int32_t slot) {
  WinFldCtl* field = f->fields[slot];
  // The slot is emptied before the memory goes, so the table never points at a freed record.
  f->fields[slot] = nullptr;
  f->ids[slot] = 0;
  if (field == nullptr) return;
  // A field's snapshot may hold a protected text: nothing of it stays in freed memory.
  if (field->snapshot != nullptr) {
    // The length is the one that WinAddFieldToForm allocated, valueSize plus 2. A field's
    // valueSize must therefore not change while the form holds it.
    explicit_bzero(field->snapshot, field->valueSize + 2);
    SUP_IGNORE_STATUS(SvcReleaseMemory(field->snapshot));
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(field));
}

// Runs one field's edit from the before-edit event to the after-edit event. The key in exitKey
// tells the caller where to go next, and a nonzero result ends the form's loop.
uint32_t EditField(WinFrmCtl* f, int32_t slot, uint32_t* exitKey) {
  WinFldCtl* field = f->fields[slot];
  *exitKey = 0;
  uint8_t undo[kUndoBytes];
  bool hasUndo = field->value != nullptr && field->valueSize > 0 && field->valueSize < kUndoBytes;
  if (hasUndo) std::memcpy(undo, field->value, field->valueSize);
  bool pushed = field->keyPrompt != nullptr;
  if (pushed) SUP_IGNORE_STATUS(WinPushKeyPrompt(field->keyPrompt));
  // A nonzero answer skips the edit altogether, but the after-edit event is still signalled with
  // that status.
  uint32_t status = Signal(f, slot, kEventBeforeEdit, nullptr);
  while (status == 0) {
    SVC_VARIANT key = Number(0);
    status = Send(f, slot, WIN_MSG_EDIT, &key);
    if (status != 0) break;
    *exitKey = key.value.u32;
    if (*exitKey == WIN_KEY_ENTER) {
      *exitKey = (field->flags & WIN_FIELD_ENTER_ENDS) != 0 ? WIN_KEY_F10 : WIN_KEY_DOWN;
      break;
    }
    if (*exitKey == WIN_KEY_ESCAPE) break;
    SVC_VARIANT value = {};
    value.type = SVC_VT_POINTER;
    value.value.pointer = field->value;
    // A nonzero answer to the value check rejects the value, and the same field is edited again.
    // An Escape is not checked, as its value is thrown away below.
    if (Signal(f, slot, kEventCheckValue, &value) == 0) break;
  }
  if (hasUndo) {
    if (std::memcmp(undo, field->value, field->valueSize) != 0) {
      field->flags |= WIN_FIELD_CHANGED;
      f->style |= WIN_FORM_CHANGED;
    }
    // An escaped or failed edit puts back the bytes saved at the start. This is the undo of a
    // single field; the undo of the whole form uses the snapshots in EditLoop.
    if (status != 0 || *exitKey == WIN_KEY_ESCAPE) {
      std::memcpy(field->value, undo, field->valueSize);
    }
  }
  // The copy may hold a protected text. A plain memset of a buffer that is about to go out of
  // scope could be left out by the compiler, which explicit_bzero prevents.
  if (hasUndo) explicit_bzero(undo, field->valueSize);
  if (pushed) SUP_IGNORE_STATUS(WinPopKeyPrompt());
  // The callback can rewrite both the status and the key, and the rewritten ones are returned.
  // That is how a program redirects navigation or ends the form after an edit.
  SVC_VARIANT after[2] = {Number(0), Number(*exitKey)};
  after[0].type = SVC_VT_STATUS;
  after[0].value.u32 = status;
  SUP_IGNORE_STATUS(Signal(f, slot, kEventAfterEdit, after));
  *exitKey = after[1].value.u32;
  return after[0].value.u32;
}

void StartFields(WinFrmCtl* f) {
  for (int32_t slot = 0; slot < static_cast<int32_t>(WIN_FORM_FIELDS); ++slot) {
    if (f->fields[slot] == nullptr) continue;
    SUP_IGNORE_STATUS(Send(f, slot, WIN_MSG_FORM_START, nullptr));
    SUP_IGNORE_STATUS(Signal(f, slot, kEventFieldStart, nullptr));
  }
}

void ShowWindow(WinFrmCtl* f) {
  SUP_IGNORE_STATUS(WinBringWindowToTop(f->window));
  SUP_IGNORE_STATUS(WinSetFocusWindow(f->window));
  SUP_IGNORE_STATUS(WinShowWindow(f->window));
}

// Undoes what the loops set up: both push one key prompt and one help context, and the pops here
// must match them. The loop-end callback can replace the result and the exit key; without a change
// Escape gives WIN_ESCAPED and another key gives 0.
uint32_t EndLoop(WinFrmCtl* f, uint32_t exitKey) {
  SUP_IGNORE_STATUS(WinHideWindow(f->window));
  for (int32_t slot = 0; slot < static_cast<int32_t>(WIN_FORM_FIELDS); ++slot) {
    if (f->fields[slot] == nullptr) continue;
    SUP_IGNORE_STATUS(Signal(f, slot, kEventFieldEnd, nullptr));
    SVC_VARIANT ignored = {};
    SUP_IGNORE_STATUS(Send(f, slot, WIN_MSG_FORM_END, &ignored));
  }
  SUP_IGNORE_STATUS(WinPopKeyPrompt());
  SUP_IGNORE_STATUS(WinPopHelpContext());
  SVC_VARIANT end[2] = {Number(exitKey == WIN_KEY_ESCAPE ? WIN_ESCAPED : 0), Number(exitKey)};
  end[0].type = SVC_VT_STATUS;
  SUP_IGNORE_STATUS(FormEvent(f, kEventLoopEnd, end));
  f->lastExitKey = end[1].value.u32;
  return end[0].value.u32;
}

// Marks the form as run by this thread for the loop's length.
class Running {
 public:
  explicit Running(WinFrmCtl* form) : form_(form) {
    form_->runningThread = SvcGetCurrentThreadIdEx();
    ++form_->runDepth;
  }
  ~Running() { --form_->runDepth; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  WinFrmCtl* form_;
};

// Shows the form without editing: the keys scroll the window until Escape, F10, a callback's
// answer or, with the style bit, Left or Right ends it. WinViewForm comes here directly, so the
// field chain is brought up to date first.
uint32_t ViewLoop(WinFrmCtl* f) {
  Running running(f);
  Adjust(f);
  StartFields(f);
  SUP_IGNORE_STATUS(WinPushKeyPrompt(f->keyPrompts));
  SUP_IGNORE_STATUS(WinPushHelpContext(f->help));
  ShowWindow(f);
  SUP_IGNORE_STATUS(FormEvent(f, kEventLoopStart, nullptr));
  Refresh(f);
  int32_t top = 0;
  SUP_IGNORE_STATUS(WinGetPan(f->window, &top, nullptr));
  SVC_VARIANT shown = Number(0);
  SUP_IGNORE_STATUS(FormEvent(f, kEventShown, &shown));
  // A callback that writes a key into the shown event ends the loop before a key is read.
  uint32_t exitKey = shown.value.u32;
  int32_t page = f->height - 2;
  // The topmost row that scrolling can reach. With a scroll length of 50 and a height of 20 it is
  // 31 and a page is 18 rows, so Page Down from row 18 stops at 31 rather than 36. It is worked
  // out once, so a new scroll length counts from the next loop.
  int32_t limit = static_cast<int32_t>(f->scrollLength) + 1 < f->height
                      ? 1
                      : static_cast<int32_t>(f->scrollLength) - f->height + 1;
  while (exitKey == 0) {
    uint32_t key = 0;
    if (WinGetKey(f->window, &key) != SVC_OK) {
      SUP_IGNORE_STATUS(FormEvent(f, kEventNoKey, &shown));
      PrvPhyWait(kIdlePeriodMs);
      continue;
    }
    int32_t moved = top;
    switch (key) {
      case WIN_KEY_UP:
        if (top > 0) moved = top - 1;
        break;
      case WIN_KEY_PAGE_UP:
        if (top > 0) moved = top - page < 0 ? 0 : top - page;
        break;
      case WIN_KEY_DOWN:
        if (top < limit) moved = top + 1;
        break;
      case WIN_KEY_PAGE_DOWN:
        if (top < limit) moved = top + page > limit ? limit : top + page;
        break;
      case WIN_KEY_HOME:
        moved = 0;
        break;
      case WIN_KEY_END:
        moved = limit;
        break;
      case WIN_KEY_ESCAPE:
      case WIN_KEY_F10:
        exitKey = key;
        break;
      case WIN_KEY_LEFT:
      case WIN_KEY_RIGHT:
        if ((f->style & WIN_FORM_LEFT_RIGHT_END) != 0) exitKey = key;
        break;
      default: {
        SVC_VARIANT other = Number(key);
        SUP_IGNORE_STATUS(FormEvent(f, kEventViewKey, &other));
        // The callback can turn an unknown key into F10 or Escape to end the view. Its other
        // answers are ignored.
        if (other.value.u32 == WIN_KEY_F10 || other.value.u32 == WIN_KEY_ESCAPE) {
          exitKey = other.value.u32;
        }
        break;
      }
    }
    if (moved != top) {
      top = moved;
      SUP_IGNORE_STATUS(WinSetPan(f->window, top, 0));
    }
  }
  return EndLoop(f, exitKey);
}

// Edits one field after another until a key or a status ends the form. WinEditForm must have run
// Adjust first, since the loop relies on current and the field links.
uint32_t EditLoop(WinFrmCtl* f) {
  Running running(f);
  StartFields(f);
  SUP_IGNORE_STATUS(WinPushKeyPrompt(f->keyPrompts));
  SUP_IGNORE_STATUS(WinPushHelpContext(f->help));
  SUP_IGNORE_STATUS(FormEvent(f, kEventLoopStart, nullptr));
  Refresh(f);
  // The snapshots are taken after the start events, so values that callbacks fill in there are
  // what a later Escape returns to. Links, boxes and static areas have no value and are passed
  // over.
  for (int32_t slot = 0; slot < static_cast<int32_t>(WIN_FORM_FIELDS); ++slot) {
    WinFldCtl* field = f->fields[slot];
    if (field != nullptr && field->value != nullptr && field->snapshot != nullptr) {
      std::memcpy(field->snapshot, field->value, field->valueSize);
    }
  }
  ShowWindow(f);
  SVC_VARIANT shown = Number(0);
  SUP_IGNORE_STATUS(FormEvent(f, kEventShown, &shown));
  uint32_t exitKey = shown.value.u32;
  int32_t edited = f->current;
  while (exitKey == 0 && f->current >= 0 && f->fields[f->current] != nullptr) {
    Display(f, f->current);
    uint32_t key = 0;
    uint32_t status = EditField(f, f->current, &key);
    exitKey = key;
    // Read again because a callback may have moved the current field during the edit, and the next
    // field is then counted from the new place.
    edited = f->current;
    if (status != 0) break;
    WinFldCtl* field = f->fields[edited];
    if (field == nullptr) break;
    int32_t next = edited;
    switch (key) {
      case WIN_KEY_ESCAPE:
      case WIN_KEY_F10:
        // The exit key is already set, so going back to the loop's condition ends the loop.
        continue;
      case WIN_KEY_DOWN:
      case WIN_KEY_TAB:
        // Down and Tab wrap around, and Up does so the other way: with editable slots 0, 1 and 2,
        // Down on 2 goes to 0 and Up on 0 goes to 2.
        next = field->down >= 0 ? field->down : f->first;
        break;
      // EditField has replaced the Enter of a field, so this one comes from an after-edit
      // callback. It moves down like Down but stops at the last field instead of wrapping.
      case WIN_KEY_ENTER:
        next = field->down >= 0 ? field->down : f->last;
        break;
      case WIN_KEY_UP:
      case WIN_PREVIOUS_FIELD_KEY:
        next = field->up >= 0 ? field->up : f->last;
        break;
      case WIN_KEY_LEFT:
      case WIN_KEY_RIGHT:
        if ((f->style & WIN_FORM_LEFT_RIGHT_END) != 0) {
          // With no current field for a moment Display draws this one as inactive. The slot is
          // then put back so that the form remembers where the user left it.
          f->current = -1;
          Display(f, edited);
          f->current = edited;
          continue;
        }
        break;
      default:
        break;
    }
    // A key that only moves must not end the loop. Left and Right without the style bit also come
    // here and edit the same field again.
    exitKey = 0;
    if (next != edited) {
      f->current = next;
      // Draws the field just left, now inactive because current has already moved. The new one is
      // drawn at the top of the loop.
      Display(f, edited);
    }
  }
  f->current = edited;
  if (exitKey == WIN_KEY_ESCAPE) {
    // A zero answer restores the snapshots and clears the changed marks. Another answer turns the
    // Escape into F10, so the form ends with its values kept.
    if (WinConfirmFormEnd(f->handle, WIN_KEY_ESCAPE) == 0) {
      for (int32_t slot = 0; slot < static_cast<int32_t>(WIN_FORM_FIELDS); ++slot) {
        WinFldCtl* field = f->fields[slot];
        if (field == nullptr || field->value == nullptr || field->snapshot == nullptr) continue;
        std::memcpy(field->value, field->snapshot, field->valueSize);
        field->flags &= ~WIN_FIELD_CHANGED;
      }
      f->style &= ~WIN_FORM_CHANGED;
    } else {
      exitKey = WIN_KEY_F10;
    }
  }
  return EndLoop(f, exitKey);
}

// The pin lasts as long as the action runs. Pins of one form nest: a loop holds one while the
// field kinds and callbacks that it calls come back in through the public functions and take their
// own.
template <typename Action>
uint32_t WithForm(SVC_HANDLE form, Action action) {
  FormPin pin(form);
  if (pin.get() == nullptr) return pin.status();
  return action(pin.get());
}

// Finds the field by its id inside the form's pin, so the action gets a slot that is in use and a
// record that is not null.
template <typename Action>
uint32_t WithField(SVC_HANDLE form, uint32_t id, Action action) {
  return WithForm(form, [&](WinFrmCtl* f) -> uint32_t {
    int32_t slot = SlotOf(f, id);
    if (slot < 0) return WIN_UNKNOWN_FIELD;
    return action(f, slot, f->fields[slot]);
  });
}

// The caller slots of a form or a field; the slot number must name one of the eight records.
uint32_t SetOtherInfo(SVC_VARIANT* slots, uint32_t slot, const SVC_VARIANT* value) {
  if (slot >= WIN_OTHER_INFO || value == nullptr) return static_cast<uint32_t>(SVC_BAD_ARGUMENT);
  slots[slot] = *value;
  return static_cast<uint32_t>(SVC_OK);
}

uint32_t GetOtherInfo(const SVC_VARIANT* slots, uint32_t slot, SVC_VARIANT* value) {
  if (slot >= WIN_OTHER_INFO || value == nullptr) return static_cast<uint32_t>(SVC_BAD_ARGUMENT);
  *value = slots[slot];
  return static_cast<uint32_t>(SVC_OK);
}

bool Hidden(const WinFldCtl* field) {
  return (field->flags & WIN_FIELD_HIDDEN) != 0;
}

}  // namespace

uint32_t WinAllocateForm(const char* title, uint32_t style, int32_t row, int32_t column,
                         uint32_t height, uint32_t width, uint32_t bufferRows,
                         uint32_t bufferColumns, SVC_HANDLE* form) {
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_FORM, sizeof(WinFrmCtl), kFormTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* f = static_cast<WinFrmCtl*>(object);
  std::memset(f, 0, sizeof *f);
  // A buffer size of 0 means the size of the form itself.
  if (bufferRows == 0) bufferRows = height;
  if (bufferColumns == 0) bufferColumns = width;
  f->handle = handle;
  f->callback = DefaultCallback;
  f->current = -1;
  f->style = style;
  f->row = row;
  f->column = column;
  f->height = static_cast<int32_t>(height);
  f->width = static_cast<int32_t>(width);
  f->title = title;
  f->keyPrompts = SvcGetMessagePtr(kFormKeyPrompts);
  f->quickHelp = "";
  // A deferred form starts with one deferral open, so fields can be added without a rebuild each
  // time. WinEndDeferForm closes it.
  if ((style & WIN_FORM_DEFERRED) != 0) f->deferCount = 1;
  status = WinOpen(title,
                   (style | WIN_STYLE_HIDDEN) & ~WIN_FORM_DEFERRED & ~WIN_FORM_LOCKED &
                       ~WIN_FORM_CHANGED & ~WIN_FORM_LEFT_RIGHT_END,
                   bufferRows, bufferColumns, row, column, height, width, &f->window);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_FORM, handle);
  if (status != SVC_OK) {
    // The window handle is still 0 from the cleared record when the open itself failed, so only a
    // window that exists is closed.
    if (f->window != 0) SUP_IGNORE_STATUS(WinClose(f->window));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_FORM, handle));
    return status;
  }
  *form = handle;
  return SVC_OK;
}

// Works in two steps. The fields are freed under a pin, and the block then ends to give up that
// pin, because the handle can't be taken out of use while this thread still holds one.
uint32_t WinReleaseForm(SVC_HANDLE form) {
  SVC_HANDLE window = 0;
  {
    FormPin pin(form);
    if (pin.get() == nullptr) return pin.status();
    WinFrmCtl* f = pin.get();
    if (f->runDepth > 0 && f->runningThread == SvcGetCurrentThreadIdEx()) {
      return SVC_STILL_PINNED;
    }
    for (int32_t slot = 0; slot < static_cast<int32_t>(WIN_FORM_FIELDS); ++slot) {
      if (f->fields[slot] == nullptr) continue;
      // The kind gets the release message while its record is still in the table, so it can look
      // the field up and give back what it holds.
      SUP_IGNORE_STATUS(Send(f, slot, WIN_MSG_RELEASE, nullptr));
      FreeField(f, slot);
    }
    window = f->window;
  }
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_FORM, form, &object);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WinClose(window));
  return SvcReleaseHandle(HANDLE_TYPE_FORM, form);
}

uint32_t WinEditForm(SVC_HANDLE form) {
  return WithForm(form, [](WinFrmCtl* f) -> uint32_t {
    Adjust(f);
    // With nothing to edit, or while it is locked, the form is only shown. For a form that is
    // still deferred Adjust does not recount, and the count from before decides.
    if (f->editableCount == 0 || (f->style & WIN_FORM_LOCKED) != 0) return ViewLoop(f);
    return EditLoop(f);
  });
}

uint32_t WinViewForm(SVC_HANDLE form) {
  return WithForm(form, [](WinFrmCtl* f) -> uint32_t { return ViewLoop(f); });
}

// The question is put only when the form is marked as changed and has a question set; otherwise
// the status of the lookup is the answer. The menu runs after the pin is gone, so the question's
// text must stay in place until then.
uint32_t WinConfirmFormEnd(SVC_HANDLE form, uint32_t key) {
  if (key != WIN_KEY_ESCAPE && key != WIN_KEY_F10) return WIN_ESCAPED;
  const char* question = nullptr;
  uint32_t status = WithForm(form, [&question](WinFrmCtl* f) -> uint32_t {
    if ((f->style & WIN_FORM_CHANGED) != 0) question = f->confirm;
    return SVC_OK;
  });
  if (status != SVC_OK || question == nullptr) return status;
  return WinYesNoMenu(question, key == WIN_KEY_F10 ? 1 : 0);
}

uint32_t PrvSetFormStyleBits(SVC_HANDLE form, uint32_t bits) {
  return WithForm(form, [bits](WinFrmCtl* f) -> uint32_t {
    f->style |= bits;
    return SVC_OK;
  });
}

uint32_t PrvGetFormExitKey(SVC_HANDLE form, uint32_t* key) {
  return WithForm(form, [key](WinFrmCtl* f) -> uint32_t {
    *key = f->lastExitKey;
    return SVC_OK;
  });
}

uint32_t WinGetFormWindow(SVC_HANDLE form, SVC_HANDLE* window) {
  return WithForm(form, [window](WinFrmCtl* f) -> uint32_t {
    *window = f->window;
    return SVC_OK;
  });
}

uint32_t WinSetFormTitle(SVC_HANDLE form, const char* text) {
  return WithForm(form, [text](WinFrmCtl* f) -> uint32_t {
    f->title = text;
    return WinSetTitle(f->window, 0, text);
  });
}

uint32_t WinGetFormTitle(SVC_HANDLE form, const char** text) {
  return WithForm(form, [text](WinFrmCtl* f) -> uint32_t {
    *text = f->title;
    return SVC_OK;
  });
}

uint32_t WinSetFormKeyPrompts(SVC_HANDLE form, const char* text) {
  return WithForm(form, [text](WinFrmCtl* f) -> uint32_t {
    f->keyPrompts = text;
    return SVC_OK;
  });
}

uint32_t WinSetFormContextHelp(SVC_HANDLE form, uint32_t help) {
  return WithForm(form, [help](WinFrmCtl* f) -> uint32_t {
    f->help = help;
    return SVC_OK;
  });
}

uint32_t WinSetFormQuickHelp(SVC_HANDLE form, const char* text) {
  return WithForm(form, [text](WinFrmCtl* f) -> uint32_t {
    f->quickHelp = text;
    return SVC_OK;
  });
}

uint32_t WinSetFormConfirm(SVC_HANDLE form, const char* question) {
  return WithForm(form, [question](WinFrmCtl* f) -> uint32_t {
    f->confirm = question;
    return SVC_OK;
  });
}

uint32_t WinSetFormCallback(SVC_HANDLE form, WinCallback callback) {
  return WithForm(form, [callback](WinFrmCtl* f) -> uint32_t {
    f->callback = callback != nullptr ? callback : DefaultCallback;
    return SVC_OK;
  });
}

uint32_t WinSetFormControl(SVC_HANDLE form, void* control) {
  return WithForm(form, [control](WinFrmCtl* f) -> uint32_t {
    f->control = control;
    return SVC_OK;
  });
}

uint32_t WinGetFormControl(SVC_HANDLE form, void** control) {
  return WithForm(form, [control](WinFrmCtl* f) -> uint32_t {
    *control = f->control;
    return SVC_OK;
  });
}

uint32_t WinSetFormOtherInfo(SVC_HANDLE form, uint32_t slot, const SVC_VARIANT* value) {
  return WithForm(form, [slot, value](WinFrmCtl* f) -> uint32_t {
    return SetOtherInfo(f->otherInfo, slot, value);
  });
}

uint32_t WinGetFormOtherInfo(SVC_HANDLE form, uint32_t slot, SVC_VARIANT* value) {
  return WithForm(form, [slot, value](WinFrmCtl* f) -> uint32_t {
    return GetOtherInfo(f->otherInfo, slot, value);
  });
}

uint32_t WinSetFormScrollLength(SVC_HANDLE form, int32_t rows) {
  return WithForm(form, [rows](WinFrmCtl* f) -> uint32_t {
    uint32_t length = static_cast<uint32_t>(rows);
    // A length of -1 takes the first value that WinGetPos reports for the form's window.
    if (rows == -1) SUP_IGNORE_STATUS(WinGetPos(f->window, &length, nullptr));
    f->scrollLength = length;
    return SVC_OK;
  });
}

uint32_t WinLockForm(SVC_HANDLE form) {
  return WithForm(form, [](WinFrmCtl* f) -> uint32_t {
    f->style |= WIN_FORM_LOCKED;
    return SVC_OK;
  });
}

uint32_t WinUnlockForm(SVC_HANDLE form) {
  return WithForm(form, [](WinFrmCtl* f) -> uint32_t {
    f->style &= ~WIN_FORM_LOCKED;
    return SVC_OK;
  });
}

uint32_t WinIsFormLocked(SVC_HANDLE form, uint32_t* locked) {
  return WithForm(form, [locked](WinFrmCtl* f) -> uint32_t {
    // The count is brought up to date first, so the answer agrees with what WinEditForm would do:
    // a form without an editable field counts as locked too.
    Adjust(f);
    *locked = f->editableCount == 0 || (f->style & WIN_FORM_LOCKED) != 0 ? 1 : 0;
    return SVC_OK;
  });
}

uint32_t WinSetFormChanged(SVC_HANDLE form) {
  return WithForm(form, [](WinFrmCtl* f) -> uint32_t {
    f->style |= WIN_FORM_CHANGED;
    return SVC_OK;
  });
}

uint32_t WinFormCreateError(SVC_HANDLE form) {
  return WithForm(form, [](WinFrmCtl* f) -> uint32_t { return f->firstError; });
}

uint32_t WinSignalFormError(SVC_HANDLE form, uint32_t status) {
  if (status == SVC_OK) return SVC_OK;
  uint32_t pinStatus = WithForm(form, [status](WinFrmCtl* f) -> uint32_t {
    // Later errors don't replace the first one, which is the one that WinFormCreateError reports.
    if (f->firstError == 0) f->firstError = status;
    return SVC_OK;
  });
  return pinStatus != SVC_OK ? pinStatus : status;
}

uint32_t WinBeginDeferForm(SVC_HANDLE form) {
  return WithForm(form, [](WinFrmCtl* f) -> uint32_t {
    ++f->deferCount;
    return WinBeginDefer(f->window);
  });
}

uint32_t WinEndDeferForm(SVC_HANDLE form) {
  return WithForm(form, [](WinFrmCtl* f) -> uint32_t {
    // Deferrals nest: after two begins the first end only lowers the count to 1, and the second
    // rebuilds the field chain and redraws. The count must reach 0 before Adjust and Refresh, as
    // both return at once while it is not. An end without a begin can't push it below 0.
    if (f->deferCount > 0) --f->deferCount;
    if (f->deferCount != 0) return SVC_OK;
    Adjust(f);
    Refresh(f);
    return WinEndDefer(f->window);
  });
}

// On success the form takes over the record and later frees it; on failure it stays with the
// caller. Id 0 and an id already in use are refused. The lowest free slot is taken, so a field
// added after a removal can come earlier in the navigation than older ones.
uint32_t WinAddFieldToForm(SVC_HANDLE form, uint32_t id, WinFldCtl* field) {
  uint32_t status = WithForm(form, [id, field](WinFrmCtl* f) -> uint32_t {
    if (id == 0) return static_cast<uint32_t>(SVC_BAD_ARGUMENT);
    int32_t free = -1;
    for (int32_t slot = 0; slot < static_cast<int32_t>(WIN_FORM_FIELDS); ++slot) {
      if (f->fields[slot] != nullptr && f->ids[slot] == id) {
        return static_cast<uint32_t>(SVC_BAD_ARGUMENT);
      }
      if (f->fields[slot] == nullptr && free < 0) free = slot;
    }
    if (free < 0) return WIN_FORM_FULL;
    void* snapshot = nullptr;
    // The record's valueSize is read here, so it must be set before the call. The two extra bytes
    // mean that a field without a value still gets a small allocation.
    uint32_t allocated = SvcAllocateMemory(field->valueSize + 2, 0, kFieldTag, &snapshot);
    if (allocated != SVC_OK) return allocated;
    field->snapshot = snapshot;
    field->callback = DefaultCallback;
    field->slot = static_cast<uint32_t>(free);
    field->up = -1;
    field->down = -1;
    if ((field->flags & WIN_FIELD_DEFERRED) != 0) ++field->deferCount;
    f->ids[free] = id;
    f->fields[free] = field;
    Adjust(f);
    return static_cast<uint32_t>(SVC_OK);
  });
  return WinSignalFormError(form, status) == SVC_OK ? SVC_OK : status;
}

uint32_t WinRemoveFieldFromForm(SVC_HANDLE form, uint32_t id) {
  return WithField(form, id, [](WinFrmCtl* f, int32_t slot, WinFldCtl*) -> uint32_t {
    SUP_IGNORE_STATUS(Send(f, slot, WIN_MSG_RELEASE, nullptr));
    FreeField(f, slot);
    // Cleared by hand because Adjust does nothing while the form is deferred, and current would
    // then go on naming the emptied slot.
    if (f->current == slot) f->current = -1;
    Adjust(f);
    return static_cast<uint32_t>(SVC_OK);
  });
}

// The pointer is the form's own record and no pin is kept for it. It is good until the field is
// removed or the form released.
uint32_t WinGetField(SVC_HANDLE form, uint32_t id, WinFldCtl** field) {
  return WithField(form, id, [field](WinFrmCtl*, int32_t, WinFldCtl* found) -> uint32_t {
    *field = found;
    return static_cast<uint32_t>(SVC_OK);
  });
}

// There is nothing to give back, since WinGetField hands out a plain pointer without holding the
// form.
uint32_t WinPutField(SVC_HANDLE, uint32_t, WinFldCtl*) {
  return SVC_OK;
}

// The way for the field kinds to reach the program's callback. The callback's answer is returned
// as it is, and a callback may change the variants it is given.
uint32_t WinSignalFieldEvent(SVC_HANDLE form, uint32_t id, uint32_t event, SVC_VARIANT* variants) {
  return WithField(form, id, [event, variants](WinFrmCtl* f, int32_t slot, WinFldCtl*) -> uint32_t {
    return Signal(f, slot, event, variants);
  });
}

uint32_t WinSetFieldCallback(SVC_HANDLE form, uint32_t id, WinCallback callback) {
  return WithField(form, id, [callback](WinFrmCtl*, int32_t, WinFldCtl* field) -> uint32_t {
    field->callback = callback != nullptr ? callback : DefaultCallback;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetCurrentFormField(SVC_HANDLE form, uint32_t id) {
  return WithField(form, id, [](WinFrmCtl* f, int32_t slot, WinFldCtl*) -> uint32_t {
    // Only the slot is stored. If the field is hidden or read-only the next Adjust moves on to the
    // first editable one.
    f->current = slot;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinRefreshField(SVC_HANDLE form, uint32_t id) {
  return WithField(form, id, [](WinFrmCtl* f, int32_t slot, WinFldCtl*) -> uint32_t {
    Display(f, slot);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetFieldPrompt(SVC_HANDLE form, uint32_t id, int32_t row, int32_t column,
                           const char* text) {
  return WithField(form, id, [=](WinFrmCtl*, int32_t, WinFldCtl* field) -> uint32_t {
    field->promptRow = row;
    field->promptColumn = column;
    field->prompt = text;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetFieldKeyPrompt(SVC_HANDLE form, uint32_t id, const char* text) {
  return WithField(form, id, [text](WinFrmCtl*, int32_t, WinFldCtl* field) -> uint32_t {
    field->keyPrompt = text;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinHideField(SVC_HANDLE form, uint32_t id) {
  return WithField(form, id, [](WinFrmCtl* f, int32_t slot, WinFldCtl* field) -> uint32_t {
    if ((field->flags & WIN_FIELD_HIDDEN) != 0) return static_cast<uint32_t>(SVC_OK);
    // The field and its prompt are blanked first. The flag then takes the field out of the chain,
    // and Adjust chooses another current field if this was the one.
    Erase(f, slot);
    ErasePrompt(f, slot);
    field->flags |= WIN_FIELD_HIDDEN;
    Adjust(f);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinShowField(SVC_HANDLE form, uint32_t id) {
  return WithField(form, id, [](WinFrmCtl* f, int32_t slot, WinFldCtl* field) -> uint32_t {
    if ((field->flags & WIN_FIELD_HIDDEN) == 0) return static_cast<uint32_t>(SVC_OK);
    field->flags &= ~WIN_FIELD_HIDDEN;
    // The chain is rebuilt before drawing, because the shown field may become the current one and
    // must then be drawn active.
    Adjust(f);
    DisplayPrompt(f, slot);
    Display(f, slot);
    Adjust(f);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetFieldReadOnly(SVC_HANDLE form, uint32_t id) {
  return WithField(form, id, [](WinFrmCtl* f, int32_t slot, WinFldCtl* field) -> uint32_t {
    if ((field->flags & WIN_FIELD_READ_ONLY) != 0) return static_cast<uint32_t>(SVC_OK);
    // The flag is set before the redraw, so the field is already drawn inactive; Adjust then moves
    // the current field away from it.
    field->flags |= WIN_FIELD_READ_ONLY;
    Display(f, slot);
    Adjust(f);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetFieldReadWrite(SVC_HANDLE form, uint32_t id) {
  return WithField(form, id, [](WinFrmCtl* f, int32_t slot, WinFldCtl* field) -> uint32_t {
    if ((field->flags & WIN_FIELD_READ_ONLY) == 0) return static_cast<uint32_t>(SVC_OK);
    field->flags &= ~WIN_FIELD_READ_ONLY;
    // As in WinShowField, the field may become current here, and Display has to know that before
    // it draws.
    Adjust(f);
    Display(f, slot);
    Adjust(f);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetFieldChanged(SVC_HANDLE form, uint32_t id) {
  return WithField(form, id, [](WinFrmCtl*, int32_t, WinFldCtl* field) -> uint32_t {
    field->flags |= WIN_FIELD_CHANGED;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetFieldOtherInfo(SVC_HANDLE form, uint32_t id, uint32_t slot,
                              const SVC_VARIANT* value) {
  return WithField(form, id, [slot, value](WinFrmCtl*, int32_t, WinFldCtl* field) -> uint32_t {
    return SetOtherInfo(field->otherInfo, slot, value);
  });
}

uint32_t WinGetFieldOtherInfo(SVC_HANDLE form, uint32_t id, uint32_t slot, SVC_VARIANT* value) {
  return WithField(form, id, [slot, value](WinFrmCtl*, int32_t, WinFldCtl* field) -> uint32_t {
    return GetOtherInfo(field->otherInfo, slot, value);
  });
}

uint32_t WinSetFieldPosition(SVC_HANDLE form, uint32_t id, int32_t row, int32_t column) {
  return WithField(form, id, [=](WinFrmCtl* f, int32_t slot, WinFldCtl* field) -> uint32_t {
    if (!Hidden(field)) {
      // The erase works from the stored row and column, so it has to come before they change. The
      // prompt keeps its own place.
      Erase(f, slot);
      Adjust(f);
    }
    field->row = row;
    field->column = column;
    if (!Hidden(field)) Display(f, slot);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinMoveField(SVC_HANDLE form, uint32_t id, int32_t rows, int32_t columns) {
  return WithField(form, id, [=](WinFrmCtl* f, int32_t slot, WinFldCtl* field) -> uint32_t {
    if (!Hidden(field)) Erase(f, slot);
    // The arguments are distances, not places, and the prompt's position moves by the same amount:
    // a field at row 4 with its prompt at row 3, moved by 2 rows, ends at 6 and 5.
    field->row += rows;
    field->column += columns;
    field->promptRow += rows;
    field->promptColumn += columns;
    if (!Hidden(field)) Display(f, slot);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetFormFieldPosition(SVC_HANDLE form, uint32_t id, int32_t row, int32_t column) {
  return WithField(form, id, [=](WinFrmCtl*, int32_t, WinFldCtl* field) -> uint32_t {
    // A coordinate of -1 keeps the present one. Unlike WinSetFieldPosition this only stores the
    // place and leaves the screen alone.
    if (row != -1) field->row = row;
    if (column != -1) field->column = column;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinGetFieldPosition(SVC_HANDLE form, uint32_t id, int32_t* row, int32_t* column) {
  return WithField(form, id, [=](WinFrmCtl*, int32_t, WinFldCtl* field) -> uint32_t {
    if (row != nullptr) *row = field->row;
    if (column != nullptr) *column = field->column;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetFieldDisplaySize(SVC_HANDLE form, uint32_t id, int32_t height, int32_t width) {
  return WithField(form, id, [=](WinFrmCtl*, int32_t, WinFldCtl* field) -> uint32_t {
    field->height = height;
    field->width = width;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinResizeField(SVC_HANDLE form, uint32_t id, int32_t rows, int32_t columns) {
  return WithField(form, id, [=](WinFrmCtl*, int32_t, WinFldCtl* field) -> uint32_t {
    // Adds to the stored size, where WinSetFieldDisplaySize replaces it: a width of 10 and a
    // change of -3 give 7. Neither redraws the field.
    field->height += rows;
    field->width += columns;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinBeginDeferField(SVC_HANDLE form, uint32_t id) {
  return WithField(form, id, [](WinFrmCtl*, int32_t, WinFldCtl* field) -> uint32_t {
    ++field->deferCount;
    return static_cast<uint32_t>(SVC_OK);
  });
}

// Only the end of the outermost deferral redraws; an unmatched end changes nothing.
uint32_t WinEndDeferField(SVC_HANDLE form, uint32_t id) {
  return WithField(form, id, [](WinFrmCtl* f, int32_t slot, WinFldCtl* field) -> uint32_t {
    if (field->deferCount <= 0) return static_cast<uint32_t>(SVC_OK);
    // With two deferrals open the first end leaves 1 and draws nothing; the second reaches 0 and
    // draws the field.
    if (--field->deferCount == 0) Display(f, slot);
    return static_cast<uint32_t>(SVC_OK);
  });
}
