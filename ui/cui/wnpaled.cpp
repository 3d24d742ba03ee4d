// The palette editor (Shift-F2): a form of the palettes, their entries and a colour wheel;
// confirmed colours become the saved ones and are written to the video configuration.
#include <cstring>

#include "cui/keys.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/status.h"
#include "wnint.h"

namespace {

constexpr uint32_t kPaletteList = 256;
constexpr uint32_t kEntryList = 257;
constexpr uint32_t kWheel = 258;
constexpr uint32_t kEditorStyle = 0x450;
// The wheel starts just right of the divider at column 40 and covers columns 41 to 73: 16 pairs of
// cells plus one closing cell. That fills the 74-column form exactly.
constexpr uint32_t kWheelColumn = 41;
constexpr uint32_t kWheelRows = 16;
constexpr uint32_t kDivider = 40;
// The help has rows 13 and 14 of the left pane, since the code page takes row 15. A third line of
// the message would not be drawn.
constexpr uint32_t kHelpRow = 13;
constexpr uint32_t kHelpWidth = 38;
constexpr uint32_t kCodePageRow = 15;
constexpr uint32_t kCodePageColumn = 30;

// The upper half of each number is 0x2A, the message group that PrvWinLoadMessage loads, so the
// library must be initialised before the editor asks for these texts.
enum : uint32_t {
  kMsgPaletteDefaults = 0x2A0049,
  kMsgAllDefaults = 0x2A004A,
  kMsgPalettes = 0x2A006C,
  kMsgColours = 0x2A006D,
  kMsgKeys = 0x2A006E,
};

enum : uint32_t {
  kKeyF2 = 0x3C00,
  kKeyF3 = 0x3D00,
  kKeyF4 = 0x3E00,
  kKeyF5 = 0x3F00,
};

bool editorOpen = false;

// The selection shared by the list callbacks, the wheel and the function keys. It hangs on the
// form as its control pointer, and each callback gets it back through EditorOf.
struct Editor {
  SVC_HANDLE form;
  SVC_HANDLE window;
  uint32_t palette;
  uint32_t entry;
};

Editor* EditorOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<Editor*>(control);
}

// The limit counts characters, not bytes: the text pointer moves by PrvNextChar while the column
// moves by one.
void Put(SVC_HANDLE window, int32_t row, int32_t column, const char* text, uint32_t limit) {
  uint32_t used = 0;
  for (const char* p = text; *p != '\0' && used < limit; p = PrvNextChar(p), ++used) {
    SUP_IGNORE_STATUS(PrvPutCharacterAt(window, row, column + static_cast<int32_t>(used),
                                        WinPrintableCharacter(PrvGetChar(p))));
  }
}

// Repaints the wheel, the marker of the selected colour, the help and the code page in one
// deferred batch. Row is the background and column pair the foreground, so cell (b, f) shows
// physical colour b * 16 + f.
void DrawWheel(Editor* e) {
  SVC_HANDLE window = e->window;
  SUP_IGNORE_STATUS(WinBeginDefer(window));
  for (uint32_t b = 0; b < kWheelRows; ++b) {
    for (uint32_t f = 0; f < 16; ++f) {
      SUP_IGNORE_STATUS(WinSetPhysicalColor(window, b * 16 + f));
      int32_t column = static_cast<int32_t>(kWheelColumn + 2 * f);
      SUP_IGNORE_STATUS(PrvPutCharacterAt(window, static_cast<int32_t>(b), column, ' '));
      SUP_IGNORE_STATUS(PrvPutCharacterAt(window, static_cast<int32_t>(b), column + 1, '*'));
    }
    // This extra cell at column 73 takes the closing bracket when the foreground is 15. Blanking
    // it on each row removes a bracket left by an earlier selection.
    SUP_IGNORE_STATUS(PrvPutCharacterAt(window, static_cast<int32_t>(b), kWheelColumn + 32, ' '));
  }
  uint32_t v = 0;
  if (WinGetPalettePhysicalColor(e->palette, e->entry, &v) == SVC_OK) {
    // For 0x1E the marker is in row 1 from column 41 + 2 * 14 = 69: the bracket at 69, the star at
    // 70 and the closing bracket at 71.
    int32_t row = static_cast<int32_t>(v >> 4);
    int32_t column = static_cast<int32_t>(kWheelColumn + 2 * (v & 15));
    // The brackets use foreground 15 on the background without its top bit, so 0x9E gets brackets
    // in 0x1F.
    SUP_IGNORE_STATUS(WinSetPhysicalColor(window, ((v >> 4) & 7) * 16 + 15));
    SUP_IGNORE_STATUS(PrvPutCharacterAt(window, row, column, '['));
    SUP_IGNORE_STATUS(PrvPutCharacterAt(window, row, column + 2, ']'));
    SUP_IGNORE_STATUS(WinSetPhysicalColor(window, v));
    SUP_IGNORE_STATUS(PrvPutCharacterAt(window, row, column + 1, '*'));
  }
  SUP_IGNORE_STATUS(WinSetColor(window, 0));
  // The keys' help, line by line in the left pane, and the code page.
  const char* help = SvcGetMessagePtr(kMsgKeys);
  for (uint32_t row = kHelpRow; help != nullptr && *help != '\0' && row < kCodePageRow; ++row) {
    const char* end = std::strchr(help, '\n');
    char line[kHelpWidth * 4 + 1];
    size_t length = end != nullptr ? static_cast<size_t>(end - help) : std::strlen(help);
    // Passing length + 1 stops the copy before the newline; a 20-byte line passes 21. Longer lines
    // are capped at the buffer, which has room for 38 characters of four bytes.
    PrvCopyText(line, static_cast<uint32_t>(length < sizeof line ? length + 1 : sizeof line), help);
    Put(window, static_cast<int32_t>(row), 1, line, kHelpWidth);
    // Without a newline this lands on the terminator, which ends the loop.
    help = end != nullptr ? end + 1 : help + length;
  }
  uint32_t codePage = 0;
  SUP_IGNORE_STATUS(WinGetVideoCodePage(&codePage));
  char text[16];
  SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, "%3.3u", codePage));
  Put(window, kCodePageRow, kCodePageColumn, text, sizeof text);
  SUP_IGNORE_STATUS(WinEndDefer(window));
}

void Redraw(Editor* e) {
  DrawWheel(e);
  SUP_IGNORE_STATUS(WinUpdateScreen());
}

// Touches current values only, so leaving the editor without confirming still brings the saved
// colours back.
void SetDefaults(uint32_t palette) {
  for (uint32_t i = 0; i < WIN_PALETTE_ENTRIES; ++i) {
    if (PrvPaletteEntryName(palette, i) == nullptr) continue;
    SUP_IGNORE_STATUS(WinSetPalettePhysicalColor(palette, i, PrvPaletteDefault(palette, i)));
  }
}

// F2 to F5; other keys are left alone.
void EditorKey(Editor* e, uint32_t key) {
  switch (key) {
    case kKeyF2:
      // The screen is redrawn after the switch even when the question is declined.
      if (WinYesNoMenu(SvcGetMessagePtr(kMsgPaletteDefaults), 1) == 1) SetDefaults(e->palette);
      break;
    case kKeyF3:
      if (WinYesNoMenu(SvcGetMessagePtr(kMsgAllDefaults), 1) != 1) break;
      for (uint32_t p = 0; p < WIN_PALETTES; ++p) SetDefaults(p);
      SUP_IGNORE_STATUS(WinSetVideoMode(0));
      break;
    case kKeyF4:
      // Toggles between mode 2 (colour) and mode 1 (monochrome).
      SUP_IGNORE_STATUS(WinSetVideoMode(WinIsColorMonitor() != 0 ? 1 : 2));
      break;
    case kKeyF5:
      // Identifier 0 asks for the next code page in the cycle.
      SUP_IGNORE_STATUS(WinSetVideoCodePage(0));
      break;
    default:
      return;
  }
  Redraw(e);
}

// Returns the number stored with the current item. A failed lookup, as in an empty list, gives 0,
// which is also a valid index.
uint32_t ItemValue(SVC_HANDLE form, uint32_t list) {
  WinItemData data = {};
  return WinGetCurrentItemData(form, list, &data) == SVC_OK ? data.value.u32 : 0;
}

// The entry list holds the named entries of the selected palette; the position in it stays.
void FillEntries(Editor* e) {
  uint32_t position = 0;
  SUP_IGNORE_STATUS(WinGetCurrentItem(e->form, kEntryList, &position));
  SUP_IGNORE_STATUS(WinBeginDeferForm(e->form));
  SUP_IGNORE_STATUS(WinClearList(e->form, kEntryList));
  for (uint32_t i = 0; i < WIN_PALETTE_ENTRIES; ++i) {
    const char* name = PrvPaletteEntryName(e->palette, i);
    if (name == nullptr) continue;
    // The item carries its palette index as data, so the selection does not depend on the position
    // in the list.
    WinItemData data = PrvNumberVariant(i);
    SUP_IGNORE_STATUS(WinAddItem(e->form, kEntryList, name, &data, nullptr));
  }
  uint32_t count = 0;
  SUP_IGNORE_STATUS(WinGetNumberOfItems(e->form, kEntryList, &count));
  if (count > 0) {
    // Palettes differ in length: moving from position 15 of a 20-entry palette to one with 8
    // entries goes back to the first item.
    SUP_IGNORE_STATUS(WinSetCurrentItem(e->form, kEntryList, position < count ? position : 0));
  }
  // Read back after the refill, because the same position now stands for an entry of another
  // palette. DrawWheel below relies on it.
  e->entry = ItemValue(e->form, kEntryList);
  SUP_IGNORE_STATUS(WinEndDeferForm(e->form));
  DrawWheel(e);
}

uint32_t ListEvents(SVC_HANDLE form, uint32_t id, uint32_t event, SVC_VARIANT* variants) {
  Editor* e = EditorOf(form);
  if (e == nullptr) return 0;
  if (event == WIN_EVENT_LIST_CURRENT) {
    if (id == kPaletteList) {
      // The palette must be stored first, as FillEntries lists the entries of e->palette.
      e->palette = ItemValue(form, kPaletteList);
      FillEntries(e);
    } else {
      e->entry = ItemValue(form, kEntryList);
      DrawWheel(e);
    }
  } else if (event == WIN_EVENT_KEY && variants != nullptr) {
    EditorKey(e, variants->value.u32);
  }
  return 0;
}

// The wheel's field: Left and Right move the foreground, Up and Down the background.
uint32_t WheelKind(SVC_HANDLE form, uint32_t, uint32_t message, SVC_VARIANT* variants) {
  Editor* e = EditorOf(form);
  if (e == nullptr) return 0;
  if (message == WIN_MSG_DISPLAY) DrawWheel(e);
  if (message != WIN_MSG_EDIT) return SVC_OK;
  // While the wheel is being edited it reads keys itself, until a key that leaves the field is
  // handed back through variants.
  for (;;) {
    uint32_t key = 0;
    SUP_IGNORE_STATUS(WinWaitKey(e->window, &key));
    uint32_t v = 0;
    // Read again for each key, since F2 to F5 may have changed the colour in the meantime.
    SUP_IGNORE_STATUS(WinGetPalettePhysicalColor(e->palette, e->entry, &v));
    uint32_t changed = v;
    switch (key) {
      case WIN_KEY_LEFT:
        // Adding 15 and masking steps back by one with wrap-around, leaving the background alone:
        // 0x10 becomes 0x1F.
        changed = (v & 0xF0) | ((v + 15) & 0x0F);
        break;
      case WIN_KEY_RIGHT:
        changed = (v & 0xF0) | ((v + 1) & 0x0F);
        break;
      case WIN_KEY_UP:
        // Adding 0xF0 modulo 256 lowers the background by one and keeps the foreground: 0x0E wraps
        // to 0xFE.
        changed = (v + 0xF0) & 0xFF;
        break;
      case WIN_KEY_DOWN:
        changed = (v + 0x10) & 0xFF;
        break;
      case WIN_KEY_ESCAPE:
      case WIN_KEY_F10:
      case WIN_KEY_TAB:
      case WIN_PREVIOUS_FIELD_KEY:
        if (variants != nullptr) *variants = PrvNumberVariant(key);
        return SVC_OK;
      default:
        // Keys read in this loop do not pass through ListEvents, so the function keys are
        // dispatched from here as well.
        EditorKey(e, key);
        continue;
    }
    if (changed == v) continue;
    SUP_IGNORE_STATUS(WinSetPalettePhysicalColor(e->palette, e->entry, changed));
    Redraw(e);
  }
}

// The saved colours take the current ones and are written; a failed write is shown and the
// saved colours stay as they were.
void Confirm() {
  // Keeps the old saved values, because PrvSetPaletteSaved overwrites them before the outcome of
  // the write is known.
  uint32_t before[WIN_PALETTES][WIN_PALETTE_ENTRIES];
  for (uint32_t p = 0; p < WIN_PALETTES; ++p) {
    for (uint32_t i = 0; i < WIN_PALETTE_ENTRIES; ++i) {
      before[p][i] = PrvPaletteSaved(p, i);
      uint32_t current = 0;
      if (WinGetPalettePhysicalColor(p, i, &current) == SVC_OK) PrvSetPaletteSaved(p, i, current);
    }
  }
  uint32_t status = WinSaveVideoConfiguration();
  if (status == SVC_OK) return;
  for (uint32_t p = 0; p < WIN_PALETTES; ++p) {
    // PrvSetPaletteSaved also resets the current values, so a failed write undoes the edits on
    // screen too; hence the update that follows.
    for (uint32_t i = 0; i < WIN_PALETTE_ENTRIES; ++i) PrvSetPaletteSaved(p, i, before[p][i]);
  }
  SUP_IGNORE_STATUS(WinUpdateScreen());
  SUP_IGNORE_STATUS(WinCatch(status));
}

uint32_t Build(Editor* e) {
  uint32_t status = WinAllocateForm("", kEditorStyle, -1, -1, kWheelRows, 74, 0, 0, &e->form);
  if (status != SVC_OK) return status;
  // Keeps the first failure only. The argument is evaluated before the call, so later steps still
  // run after a failure; they just cannot replace the status.
  auto step = [&status](uint32_t next) {
    if (status == SVC_OK) status = next;
  };
  step(WinGetFormWindow(e->form, &e->window));
  // Set before the callbacks are installed, since they find the editor only through this pointer.
  step(WinSetFormControl(e->form, e));
  step(WinAddListToForm(e->form, kPaletteList, 0, 1, 2, 3, 38, nullptr));
  step(WinSetFieldPrompt(e->form, kPaletteList, 0, 1, SvcGetMessagePtr(kMsgPalettes)));
  step(WinAddListToForm(e->form, kEntryList, 0, 6, 2, 7, 38, nullptr));
  step(WinSetFieldPrompt(e->form, kEntryList, 5, 1, SvcGetMessagePtr(kMsgColours)));
  if (status == SVC_OK) {
    void* memory = nullptr;
    status = SvcAllocateMemory(sizeof(WinFldCtl), 0, "Win: FldCtl", &memory);
    if (status == SVC_OK) {
      auto* wheel = static_cast<WinFldCtl*>(memory);
      std::memset(wheel, 0, sizeof *wheel);
      wheel->kind = WheelKind;
      wheel->row = 0;
      wheel->column = kWheelColumn;
      wheel->height = kWheelRows;
      wheel->width = 33;
      status = WinAddFieldToForm(e->form, kWheel, wheel);
      // Released here only if the form did not take the field; after a successful add the form
      // goes on using it.
      if (status != SVC_OK) SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
    }
  }
  step(WinSetVerticalBorder(e->window, kDivider, 1));
  step(WinSetFieldCallback(e->form, kPaletteList, ListEvents));
  step(WinSetFieldCallback(e->form, kEntryList, ListEvents));
  for (uint32_t p = 0; p < WIN_PALETTES && status == SVC_OK; ++p) {
    WinItemData data = PrvNumberVariant(p);
    status = WinAddItem(e->form, kPaletteList, PrvPaletteTitle(p), &data, nullptr);
  }
  // The editor starts zeroed, so this fills the entry list for palette 0.
  if (status == SVC_OK) FillEntries(e);
  return status;
}

}  // namespace

uint32_t WinSetPalette() {
  // A second call while the editor is open, for instance from its own hot key, does nothing and
  // reports success.
  if (editorOpen) return SVC_OK;
  editorOpen = true;
  // The form points at this local object, so the form has to be released before the function
  // returns.
  Editor editor = {};
  uint32_t status = Build(&editor);
  if (status == SVC_OK && WinEditForm(editor.form) == SVC_OK) {
    Confirm();
  } else {
    // Reached both when Build fails and when the form is left without confirming; in the latter
    // case the returned status is still SVC_OK, because it is Build's.
    PrvRestoreSavedColors();
  }
  // Build can fail after allocating the form, so the handle is tested rather than the status.
  if (editor.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(editor.form));
  SUP_IGNORE_STATUS(WinUpdateScreen());
  editorOpen = false;
  return status;
}
