// Menus and message boxes: option lists run as a form with one list field, the yes/no
// question, plain and HTML boxes sized to their text, the waiting boxes and the rendered
// error text of a status.
#include <cstdarg>
#include <cstring>

#include "cui/html.h"
#include "cui/keys.h"
#include "cui/menu.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/pinned.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "wnint.h"

namespace {

// Runs option menus and message boxes on top of the window and form calls. A menu is a record
// behind a handle with its options in a linked list; its form exists only during WinEditMenu,
// which builds it, runs it and releases it, so one menu can be run repeatedly. Titles and help
// texts are kept as pointers and must outlive their use. Boxes format into a fixed stack buffer,
// measure the text and open a window to fit; some then wait for a key and close it, others hand
// the window to the caller. WinCatch shows a failed status and turns the key pressed into a
// result.
constexpr const char* kMenuTag = "Win: MnuCtl";
constexpr const char* kOptionTag = "Win: MnuOpt";
constexpr uint32_t kListId = 1;
// Bounds the title array in WinEditMenu and the index into kTitleBits, so raising it means
// extending that table too.
constexpr uint32_t kTitleLines = 3;
// A flowed title row: 70 characters, as the flowing counts them, and its terminator.
constexpr uint32_t kTitleRowBytes = 72;
constexpr uint32_t kMinWidth = 15;
constexpr uint32_t kMaxWidth = 70;
constexpr uint32_t kMinRows = 2;
constexpr uint32_t kMaxRows = 15;
constexpr uint32_t kBoxBytes = 1024;
constexpr uint32_t kDisplayBoxBytes = 2048;

enum : uint32_t {
  kStyleDisplay = 0x450,
  kStyleWarning = 0x459,
  kStyleCatch = 0x2459,
  kStyleUntitled = 4,
  kStyleYesNo = 0x458,
};

enum : uint32_t {
  kMsgErrorTitle = 0x2A0052,
  kMsgQuestion = 0x2A0067,
  kMsgYes = 0x2A0068,
  kMsgNo = 0x2A0069,
  kMsgError = 0x2A0080,
};

constexpr uint32_t kCatchRows = 14;
constexpr uint32_t kCatchColumns = 60;

// The link has to stay the first member, because FirstOption and NextOption cast list links
// straight to options.
struct WinMnuOpt {
  SVC_LIST_ITEM link;
  WinItemData data;
  const char* help;
  // The text runs on past the struct. This one byte pays for the terminator, which is why
  // AddOption allocates sizeof(WinMnuOpt) plus the length without adding 1.
  char text[1];
};

// The form and window handles are zero except while the menu is being run. The title is the
// caller's pointer, not a copy.
struct WinMnuCtl {
  SVC_HANDLE handle;
  SVC_HANDLE form;
  SVC_HANDLE window;
  uint32_t style;
  int32_t row;
  int32_t column;
  const char* title;
  uint32_t help;
  // The first failure met while adding options; later ones do not replace it.
  uint32_t createError;
  SVC_LIST options;
};

using MenuPin = PrvPinned<WinMnuCtl, HANDLE_TYPE_MENU>;

// Keeps the menu pinned while the action runs. If the handle cannot be pinned, the action is
// skipped and the pin's status is returned.
template <typename Action>
uint32_t WithMenu(SVC_HANDLE menu, Action action) {
  MenuPin pin(menu);
  if (pin.get() == nullptr) return pin.status();
  return action(pin.get());
}

WinMnuOpt* FirstOption(WinMnuCtl* m) {
  return reinterpret_cast<WinMnuOpt*>(m->options.first);
}

WinMnuOpt* NextOption(WinMnuOpt* option) {
  return reinterpret_cast<WinMnuOpt*>(option->link.next);
}

constexpr auto Number = PrvNumberVariant;

uint32_t TextWidth(const char* text) {
  uint32_t width = 0;
  SUP_IGNORE_STATUS(WinGetLengthAndWidthOfString(text, nullptr, &width));
  return width;
}

uint32_t Clamp(uint32_t value, uint32_t low, uint32_t high) {
  return value < low ? low : value > high ? high : value;
}

uint32_t AddOption(WinMnuCtl* m, uint32_t unique, const char* text, const char* help,
                   uint32_t value) {
  WinItemData data = Number(value);
  // Options are compared by value, not by text, and only on request; otherwise several options may
  // share a value.
  if (unique != 0) {
    for (WinMnuOpt* o = FirstOption(m); o != nullptr; o = NextOption(o)) {
      if (SvcCompareVariant(&o->data, &data) == 0) return WIN_MENU_DUPLICATE;
    }
  }
  size_t length = std::strlen(text);
  // Keeps the 32-bit allocation size below from wrapping.
  if (length > UINT32_MAX - sizeof(WinMnuOpt)) return SVC_BAD_ARGUMENT;
  void* memory = nullptr;
  uint32_t status =
      SvcAllocateMemory(static_cast<uint32_t>(sizeof(WinMnuOpt) + length), 0, kOptionTag, &memory);
  if (status != SVC_OK) return status;
  auto* option = static_cast<WinMnuOpt*>(memory);
  std::memset(option, 0, sizeof *option);
  option->data = data;
  // Only the pointer is stored, unlike the text, which is copied.
  option->help = help;
  std::memcpy(option->text, text, length + 1);
  return SvcAddItemToEndOfList(&m->options, option);
}

// The form of a running menu: the flowed title, the width and rows the options need, and one
// list field holding them.
uint32_t BuildForm(WinMnuCtl* m, char (*lines)[kTitleRowBytes], WinItemData* result) {
  uint32_t titleLines = 0;
  uint32_t titleWidth = 2;
  if (m->title != nullptr && m->title[0] != '\0') {
    // Both variables go in as limits for the flowing and are used afterwards as the number of
    // lines and the width it produced.
    titleLines = kTitleLines;
    titleWidth = kTitleRowBytes;
    uint32_t status = WinFlowText(m->title, &titleLines, &titleWidth, lines[0]);
    if (status != SVC_OK) return status;
  }
  titleWidth += 2;
  uint32_t longest = 0;
  uint32_t count = 0;
  for (WinMnuOpt* o = FirstOption(m); o != nullptr; o = NextOption(o), ++count) {
    uint32_t width = TextWidth(o->text);
    if (width > longest) longest = width;
  }
  // The wider of options and title decides, within 15 to 70. Options up to 20 columns with a
  // flowed title of 30 give 23 against 32, so 32; a longest option of 5 without a title gives 8,
  // raised to 15.
  uint32_t width = longest + 1 + 2;
  if (width < titleWidth) width = titleWidth;
  width = Clamp(width, kMinWidth, kMaxWidth);
  // Forty options still get 15 rows, though all of them are added to the list below; a single
  // option gets 2.
  uint32_t rows = Clamp(count, kMinRows, kMaxRows);
  // Zero and -1 both end up as -1, so a menu cannot be asked to sit at row or column 0.
  int32_t row = m->row != 0 ? m->row : -1;
  int32_t column = m->column != 0 ? m->column : -1;
  static constexpr uint32_t kTitleBits[] = {0, WIN_STYLE_TITLE1, WIN_STYLE_TITLE2,
                                            WIN_STYLE_TITLE3};
  // Old title bits are cleared first, because the style is saved in the menu and an earlier run
  // may have had a title of another height.
  m->style = (m->style & ~(WIN_STYLE_TITLE1 | WIN_STYLE_TITLE2 | WIN_STYLE_TITLE3)) |
             kTitleBits[titleLines];
  uint32_t status = WinAllocateForm(titleLines > 0 ? lines[0] : nullptr, m->style, row, column,
                                    rows, width, rows, width, &m->form);
  if (status != SVC_OK) return status;
  status = WinGetFormWindow(m->form, &m->window);
  // Starts at 1 because the first line was already handed over when the form was allocated.
  for (uint32_t line = 1; line < titleLines && status == SVC_OK; ++line) {
    status = WinSetTitle(m->window, line, lines[line]);
  }
  if (status == SVC_OK) {
    // The list field is given the address of result, so that variable must live until the form is
    // released.
    status = WinAddListToForm(m->form, kListId, WIN_FIELD_ENTER_ENDS, 0, 0,
                              static_cast<int32_t>(rows), static_cast<int32_t>(width), result);
  }
  if (status == SVC_OK) status = WinSetFormContextHelp(m->form, m->help);
  for (WinMnuOpt* o = FirstOption(m); o != nullptr && status == SVC_OK; o = NextOption(o)) {
    status = WinAddItem(m->form, kListId, o->text, &o->data, nullptr);
  }
  uint32_t preselected = 0;
  // The caller's starting value selects the matching option. A value that matches none is not an
  // error, and no selection is made here.
  if (status == SVC_OK && WinFindItemByValue(m->form, kListId, result, &preselected) == SVC_OK) {
    status = WinSetCurrentItem(m->form, kListId, preselected);
  }
  return status;
}

// Also called after a failed BuildForm, which may have stopped before there was a form; the zero
// check covers that.
void ReleaseForm(WinMnuCtl* m) {
  if (m->form != 0) SUP_IGNORE_STATUS(WinReleaseForm(m->form));
  m->form = 0;
  m->window = 0;
}

// Formats into the buffer, cut on a character boundary when it does not fit.
void Format(char* text, uint32_t size, const char* format, va_list args) {
  uint32_t needed = Txtvsnprintf(text, size, format, args);
  if (needed > size) PrvCutToCharacter(text);
}

// Waits for F10, Escape or Enter; Enter reads as F10.
uint32_t WaitConfirm(SVC_HANDLE window) {
  for (;;) {
    uint32_t key = 0;
    if (WinWaitKey(window, &key) != SVC_OK) continue;
    if (key == WIN_KEY_ENTER) return WIN_KEY_F10;
    if (key == WIN_KEY_F10 || key == WIN_KEY_ESCAPE) return key;
  }
}

void StoreKey(uint32_t* key, uint32_t value) {
  if (key != nullptr) *key = value;
}

// Writes one line of a plain box (up to its line feed) centred or from column 1.
const char* PutBoxLine(SVC_HANDLE window, int32_t row, uint32_t columns, const char* line,
                       bool left) {
  uint32_t width = 0;
  const char* end = line;
  // Walks whole characters and adds display widths, since a character can take more than one byte
  // or more than one column.
  for (; *end != '\0' && *end != '\n'; end = PrvNextChar(end)) {
    width += PrvCharWidth(WinPrintableCharacter(PrvGetChar(end)));
  }
  // A 10-column line in a 22-column box starts at column 6. A line at least as wide as the box
  // starts at column 1, which also keeps the unsigned subtraction from wrapping.
  int32_t column = left || width >= columns ? 1 : static_cast<int32_t>((columns - width) / 2);
  for (const char* p = line; p < end; p = PrvNextChar(p)) {
    uint32_t character = WinPrintableCharacter(PrvGetChar(p));
    SUP_IGNORE_STATUS(PrvPutCharacterAt(window, row, column, character));
    column += static_cast<int32_t>(PrvCharWidth(character));
  }
  // Steps over the line feed to the next line, or stays on the terminator, which ends the loop in
  // WinBox.
  return *end == '\n' ? end + 1 : end;
}

uint32_t OpenBox(bool html, const char* title, uint32_t style, const char* text,
                 SVC_HANDLE* window) {
  return html ? WinBoxHtml(title, style, text, window) : WinBox(title, style, text, window);
}

uint32_t VWarningBox(uint32_t* key, uint32_t kind, const char* title, const char* format,
                     va_list args) {
  char text[kBoxBytes];
  Format(text, sizeof text, format, args);
  SVC_HANDLE window = 0;
  uint32_t status = OpenBox(kind == WIN_BOX_HTML, title, kStyleWarning, text, &window);
  if (status != SVC_OK) return status;
  // Drops keys typed before the box appeared, so that they do not answer it unread.
  SUP_IGNORE_STATUS(WinFlushKeyboard());
  uint32_t pressed = WaitConfirm(window);
  SUP_IGNORE_STATUS(WinClose(window));
  // Stored only after the box was shown and answered; when it cannot be opened, the caller's key
  // is left as it was.
  StoreKey(key, pressed);
  return SVC_OK;
}

uint32_t VOpenDisplayBox(bool html, const char* title, SVC_HANDLE* window, const char* format,
                         va_list args) {
  *window = 0;
  char text[kBoxBytes];
  Format(text, sizeof text, format, args);
  return OpenBox(html, title, kStyleDisplay, text, window);
}

}  // namespace

uint32_t WinAllocateMenu(const char* title, uint32_t style, SVC_HANDLE* menu) {
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_MENU, sizeof(WinMnuCtl), kMenuTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* m = static_cast<WinMnuCtl*>(object);
  std::memset(m, 0, sizeof *m);
  m->handle = handle;
  m->title = title;
  m->style = style;
  // -1 asks for centring; WinSetMenuPosition replaces it.
  m->row = -1;
  m->column = -1;
  SUP_IGNORE_STATUS(SvcInitializeList(LIST_KIND_PLAIN, &m->options));
  // The handle is made ready only once the record and its list are set up.
  status = SvcSetHandleReady(HANDLE_TYPE_MENU, handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_MENU, handle));
    return status;
  }
  *menu = handle;
  return SVC_OK;
}

uint32_t WinAddMenuOption(SVC_HANDLE menu, const char* text, const char* help, uint32_t value) {
  return WinAddMenuOptionEx(menu, 0, text, help, value);
}

uint32_t WinAddMenuOptionEx(SVC_HANDLE menu, uint32_t unique, const char* text, const char* help,
                            uint32_t value) {
  return WithMenu(menu, [&](WinMnuCtl* m) {
    uint32_t status = AddOption(m, unique, text, help, value);
    // Remembering the first failure lets a caller add many options unchecked and ask
    // WinMenuCreateError once at the end. A refused duplicate is recorded as well.
    if (status != SVC_OK && m->createError == 0) m->createError = status;
    return status;
  });
}

// Removes the first option with this value and leaves later ones with the same value in place.
// Finding none still returns SVC_OK.
uint32_t WinRemoveMenuOption(SVC_HANDLE menu, uint32_t value) {
  return WithMenu(menu, [&](WinMnuCtl* m) -> uint32_t {
    WinItemData data = Number(value);
    for (WinMnuOpt* o = FirstOption(m); o != nullptr; o = NextOption(o)) {
      if (SvcCompareVariant(&o->data, &data) != 0) continue;
      SUP_IGNORE_STATUS(SvcRemoveItemFromList(&m->options, o));
      SUP_IGNORE_STATUS(SvcReleaseMemory(o));
      // The loop must stop here, because stepping on would read the link of an option just
      // released.
      break;
    }
    return SVC_OK;
  });
}

uint32_t WinRemoveAllMenuItems(SVC_HANDLE menu) {
  return WithMenu(menu, [](WinMnuCtl* m) { return SvcReleaseList(&m->options); });
}

uint32_t WinGetMenuOptionText(SVC_HANDLE menu, const WinItemData* data, char* text, uint32_t size) {
  if (text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  return WithMenu(menu, [&](WinMnuCtl* m) -> uint32_t {
    for (WinMnuOpt* o = FirstOption(m); o != nullptr; o = NextOption(o)) {
      // The first option with an equal value supplies the text; when there is none, the result is
      // WIN_UNKNOWN_FIELD and the buffer is not written.
      if (SvcCompareVariant(&o->data, data) != 0) continue;
      PrvCopyText(text, size, o->text);
      return SVC_OK;
    }
    return WIN_UNKNOWN_FIELD;
  });
}

// The index counts from 0 in the order the options were added, so removing an option shifts those
// after it down by one.
uint32_t WinGetMenuOptionValue(SVC_HANDLE menu, uint32_t index, WinItemData* data) {
  return WithMenu(menu, [&](WinMnuCtl* m) -> uint32_t {
    uint32_t i = 0;
    for (WinMnuOpt* o = FirstOption(m); o != nullptr; o = NextOption(o), ++i) {
      if (i != index) continue;
      *data = o->data;
      return SVC_OK;
    }
    return WIN_UNKNOWN_FIELD;
  });
}

uint32_t WinGetMenuWidth(SVC_HANDLE menu, uint32_t* width) {
  return WithMenu(menu, [&](WinMnuCtl* m) -> uint32_t {
    // The width of the longest text, at least 3, without the margins or the 15 to 70 limits that
    // BuildForm applies.
    uint32_t longest = 3;
    for (WinMnuOpt* o = FirstOption(m); o != nullptr; o = NextOption(o)) {
      uint32_t w = TextWidth(o->text);
      if (w > longest) longest = w;
    }
    *width = longest;
    return SVC_OK;
  });
}

uint32_t WinSetMenuPosition(SVC_HANDLE menu, int32_t row, int32_t column) {
  return WithMenu(menu, [&](WinMnuCtl* m) -> uint32_t {
    m->row = row;
    m->column = column;
    return SVC_OK;
  });
}

uint32_t WinSetMenuHelp(SVC_HANDLE menu, uint32_t help) {
  return WithMenu(menu, [&](WinMnuCtl* m) -> uint32_t {
    m->help = help;
    return SVC_OK;
  });
}

uint32_t WinSetMenuTitle(SVC_HANDLE menu, const char* title) {
  return WithMenu(menu, [&](WinMnuCtl* m) -> uint32_t {
    // Keeps the pointer, so the string must remain valid for as long as the menu may be run.
    m->title = title;
    return SVC_OK;
  });
}

uint32_t WinMenuCreateError(SVC_HANDLE menu) {
  // Remains 0 when the handle cannot be pinned, so a bad handle also reads as no error.
  uint32_t error = 0;
  SUP_IGNORE_STATUS(WithMenu(menu, [&](WinMnuCtl* m) -> uint32_t {
    error = m->createError;
    return SVC_OK;
  }));
  return error;
}

// The value goes in as the option to preselect and comes out as the chosen one. On any outcome
// after the menu is pinned it is written back, and the status tells whether the choice counts.
uint32_t WinEditMenu(SVC_HANDLE menu, uint32_t* value) {
  return WithMenu(menu, [&](WinMnuCtl* m) -> uint32_t {
    char lines[kTitleLines][kTitleRowBytes] = {};
    WinItemData result = Number(*value);
    uint32_t status = BuildForm(m, lines, &result);
    if (status == SVC_OK) status = WinEditForm(m->form);
    // Runs whether building or editing failed or not, and before result and lines go out of scope.
    ReleaseForm(m);
    *value = result.value.u32;
    return status;
  });
}

uint32_t WinReleaseMenu(SVC_HANDLE menu) {
  // Options are released first, while the menu can still be pinned. If that fails, the handle is
  // left as it is.
  uint32_t status = WinRemoveAllMenuItems(menu);
  if (status != SVC_OK) return status;
  void* object = nullptr;
  status = SvcSetHandleNotReady(HANDLE_TYPE_MENU, menu, &object);
  if (status != SVC_OK) return status;
  return SvcReleaseHandle(HANDLE_TYPE_MENU, menu);
}

uint32_t PrvAllocateYesNoMenu(SVC_HANDLE* menu) {
  uint32_t status = WinAllocateMenu(SvcGetMessagePtr(kMsgQuestion), kStyleYesNo, menu);
  if (status != SVC_OK) return status;
  // The values 1 and 0 are what WinYesNoMenu passes back as its answer.
  if (WinAddMenuOption(*menu, SvcGetMessagePtr(kMsgYes), nullptr, 1) == SVC_OK &&
      WinAddMenuOption(*menu, SvcGetMessagePtr(kMsgNo), nullptr, 0) == SVC_OK) {
    return SVC_OK;
  }
  // The error is kept in the menu's record, so it has to be read before the menu is released.
  status = WinMenuCreateError(*menu);
  SUP_IGNORE_STATUS(WinReleaseMenu(*menu));
  *menu = 0;
  return status;
}

// One return value carries both outcomes: 1 for yes, 0 for no, and otherwise WIN_ESCAPED or the
// status that failed. Callers must test for the two answers before treating a value as an error.
uint32_t WinYesNoMenu(const char* question, uint32_t yes) {
  SVC_HANDLE menu = 0;
  uint32_t status = PrvAllocateYesNoMenu(&menu);
  if (status != SVC_OK) return status;
  status = WinSetMenuTitle(menu, question);
  // Any nonzero default becomes 1, because preselection needs the exact value of the yes option.
  uint32_t answer = yes != 0 ? 1 : 0;
  if (status == SVC_OK) status = WinEditMenu(menu, &answer);
  SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  if (status == WIN_ESCAPED) return WIN_ESCAPED;
  return status != SVC_OK ? status : answer;
}

uint32_t WinBox(const char* title, uint32_t style, const char* text, SVC_HANDLE* window) {
  // A leading exclamation mark asks for left alignment and is not itself shown.
  bool left = text[0] == '!';
  const char* body = left ? text + 1 : text;
  uint32_t lines = 0, width = 0;
  SUP_IGNORE_STATUS(WinGetLengthAndWidthOfString(body, &lines, &width));
  uint32_t titleWidth = title != nullptr ? TextWidth(title) : 0;
  // Leaves a blank row above and below and a column at either side. Three lines, the widest 40
  // columns, under a 20-column title give 5 rows by 42 columns.
  uint32_t rows = lines + 2;
  uint32_t columns = (width > titleWidth ? width : titleWidth) + 2;
  uint32_t status = WinOpen(title, style, rows, columns, -1, -1, rows, columns, window);
  if (status != SVC_OK) return status;
  // Without deferral the characters would reach the screen one at a time; this way WinEndDefer
  // draws the finished text.
  SUP_IGNORE_STATUS(WinBeginDefer(*window));
  const char* line = body;
  for (int32_t row = 1; *line != '\0'; ++row) line = PutBoxLine(*window, row, columns, line, left);
  SUP_IGNORE_STATUS(WinEndDefer(*window));
  return SVC_OK;
}

uint32_t WinBoxHtml(const char* title, uint32_t style, const char* text, SVC_HANDLE* window) {
  // Text wraps two columns short of the screen width, at 78 on an 80-column screen, and the wrap
  // width never falls below 1.
  int32_t wrap = WinColumns > 2 ? static_cast<int32_t>(WinColumns) - 2 : 1;
  uint32_t lines = 0, width = 0, titleWidth = 0;
  SUP_IGNORE_STATUS(WinGetLengthAndWidthOfStringEx(text, wrap, &lines, &width));
  if (title != nullptr) {
    SUP_IGNORE_STATUS(WinGetLengthAndWidthOfStringEx(title, wrap, nullptr, &titleWidth));
  }
  uint32_t rows = lines > 0 ? lines : 1;
  uint32_t columns = (width > titleWidth ? width : titleWidth) + 2;
  if (columns > static_cast<uint32_t>(wrap)) columns = static_cast<uint32_t>(wrap);
  uint32_t status =
      WinOpen(title, style | WIN_STYLE_HIDDEN, rows, columns, -1, -1, rows, columns, window);
  if (status != SVC_OK) return status;
  status = WinPutHtml(*window, 0, 1, rows, columns - 1, text);
  if (status == SVC_OK) status = WinShowWindow(*window);
  if (status != SVC_OK) {
    // A window that could not be filled or shown is closed here and its handle zeroed, so the
    // caller has nothing to clean up.
    SUP_IGNORE_STATUS(WinClose(*window));
    *window = 0;
  }
  return status;
}

uint32_t WinWarningBox(uint32_t* key, uint32_t kind, const char* title, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t status = VWarningBox(key, kind, title, format, args);
  va_end(args);
  return status;
}

uint32_t WinErrorBox(uint32_t* key, const char* format, ...) {
  char text[kBoxBytes];
  va_list args;
  va_start(args, format);
  Format(text, sizeof text, format, args);
  va_end(args);
  // The text is already formatted, so it goes through as an argument to "%s"; used as the format
  // itself, a percent sign in it would be read as a conversion.
  return WinWarningBox(key, 26, SvcGetMessagePtr(kMsgErrorTitle), "%s", text);
}

uint32_t WinOpenDisplayBox(const char* title, SVC_HANDLE* window, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t status = VOpenDisplayBox(false, title, window, format, args);
  va_end(args);
  return status;
}

uint32_t WinOpenDisplayBoxHtml(const char* title, SVC_HANDLE* window, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t status = VOpenDisplayBox(true, title, window, format, args);
  va_end(args);
  return status;
}

uint32_t WinCloseDisplayBox(SVC_HANDLE window) {
  // Accepts 0, the value VOpenDisplayBox stores before it tries to open, so callers can close
  // without checking the open.
  return window != 0 ? WinClose(window) : SVC_OK;
}

uint32_t WinDisplayBox(const char* title, uint32_t* key, const char* format, ...) {
  char text[kDisplayBoxBytes];
  va_list args;
  va_start(args, format);
  Format(text, sizeof text, format, args);
  va_end(args);
  SVC_HANDLE window = 0;
  // A null title picks another style and an empty title string, not just a missing caption.
  uint32_t status = title != nullptr ? WinBox(title, kStyleDisplay, text, &window)
                                     : WinBox("", kStyleUntitled, text, &window);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WinFlushKeyboard());
  uint32_t pressed = 0;
  // Any key ends the box, unlike the warning box, which waits for F10, Escape or Enter.
  SUP_IGNORE_STATUS(WinWaitKey(window, &pressed));
  SUP_IGNORE_STATUS(WinClose(window));
  StoreKey(key, pressed);
  return SVC_OK;
}

uint32_t WinCatch(uint32_t status) {
  // Success and a user's escape are not errors, so nothing is shown for them.
  if (status == SVC_OK || status == WIN_ESCAPED) return SVC_OK;
  SVC_HANDLE stream = 0;
  uint32_t failed = SvcAllocateMemoryStream(STREAM_TYPE_HTML_FRAGMENT, 0, &stream);
  if (failed == SVC_OK) failed = SvcRenderError(stream, status);
  // Escape is the default, so if no box can be opened the function returns WIN_ESCAPED as though
  // the user had backed out.
  uint32_t key = WIN_KEY_ESCAPE;
  if (failed != SVC_OK) {
    // The error could not be rendered, so a plain box reports the rendering failure, not the
    // status passed in.
    SUP_IGNORE_STATUS(
        WinErrorBox(&key, SvcGetMessagePtr(kMsgError), failed, SvcGetErrorMessage(failed)));
  } else {
    SVC_HANDLE window = 0;
    if (WinOpen("", kStyleCatch, kCatchRows, kCatchColumns, -1, -1, kCatchRows, kCatchColumns,
                &window) == SVC_OK) {
      char title[kBoxBytes];
      SUP_IGNORE_STATUS(Txtsnprintf(title, sizeof title, SvcGetMessagePtr(kMsgError), status,
                                    SvcGetErrorMessage(status)));
      // Leaves a one-cell margin on all sides: 12 rows by 58 columns inside the 14 by 60 window.
      SUP_IGNORE_STATUS(WinPutHtmlStream(window, 1, 1, kCatchRows - 2, kCatchColumns - 2, stream));
      SUP_IGNORE_STATUS(WinSetTitle(window, 0, title));
      SUP_IGNORE_STATUS(WinShowWindow(window));
      key = WaitConfirm(window);
      SUP_IGNORE_STATUS(WinClose(window));
    }
  }
  // Released on both paths, since the stream may exist even though rendering into it failed.
  if (stream != 0) SUP_IGNORE_STATUS(SvcReleaseMemoryStream(stream));
  return key == WIN_KEY_F10 ? SVC_OK : WIN_ESCAPED;
}
