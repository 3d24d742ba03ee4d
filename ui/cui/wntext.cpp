// Text fields: a multi-line UTF-8 text in the caller's buffer, drawn from a top line and a
// horizontal offset, edited with a cursor that moves by whole characters.
#include <cstring>

#include "cui/keys.h"
#include "cui/text.h"
#include "sup/convert.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "wnint.h"

namespace {

constexpr const char* kTextTag = "Win: TxtCtl";
constexpr uint32_t kNextFieldKey = 0xFFF1;

struct WinTxtCtl {
  WinFldCtl common;
  SVC_HANDLE window;
  uint32_t capacity;
  uint32_t cursorColumn;  // bytes from the start of the cursor line
  uint32_t cursorLine;
  uint32_t offset;  // bytes of every line skipped in the view
  uint32_t topLine;
};

char* Text(WinTxtCtl* t) {
  return static_cast<char*>(t->common.value);
}

// The byte where line n starts; the text's end when it has fewer lines.
uint32_t LineStart(const char* text, uint32_t line) {
  uint32_t at = 0;
  for (uint32_t n = 0; n < line && text[at] != '\0'; ++at) {
    if (text[at] == '\n') ++n;
  }
  return at;
}

uint32_t LineLength(const char* text, uint32_t start) {
  uint32_t n = 0;
  while (text[start + n] != '\0' && text[start + n] != '\n') ++n;
  return n;
}

uint32_t LineCount(const char* text) {
  uint32_t lines = 1;
  for (const char* p = text; *p != '\0'; ++p) lines += *p == '\n' ? 1 : 0;
  return lines;
}

bool Continuation(char byte) {
  return (static_cast<uint8_t>(byte) & 0xC0) == 0x80;
}

// The cells the bytes [from, to) of a line take.
uint32_t Cells(const char* line, uint32_t from, uint32_t to) {
  uint32_t cells = 0;
  for (const char* p = line + from; p < line + to && *p != '\0'; p = PrvNextChar(p)) {
    cells += PrvCharWidth(PrvGetChar(p));
  }
  return cells;
}

uint32_t Extent(SVC_HANDLE window, int32_t value, bool rows) {
  uint32_t bufferRows = 0, bufferColumns = 0;
  if (value <= 0 || PrvGetBufferSize(window, &bufferRows, &bufferColumns) != SVC_OK) return 0;
  uint32_t limit = rows ? bufferRows : bufferColumns;
  return static_cast<uint32_t>(value) < limit ? static_cast<uint32_t>(value) : limit;
}

void Draw(WinTxtCtl* t, bool active) {
  const char* text = Text(t);
  uint32_t height = Extent(t->window, t->common.height, true);
  uint32_t width = Extent(t->window, t->common.width, false);
  SUP_IGNORE_STATUS(WinBeginDefer(t->window));
  SUP_IGNORE_STATUS(WinSetColor(t->window, active ? 0 : 6));
  uint32_t start = LineStart(text, t->topLine);
  bool more = t->topLine < LineCount(text);
  for (uint32_t i = 0; i < height; ++i) {
    int32_t row = t->common.row + static_cast<int32_t>(i);
    uint32_t cells = 0;
    if (more) {
      uint32_t length = LineLength(text, start);
      uint32_t from = t->offset < length ? t->offset : length;
      for (const char* p = text + start + from; p < text + start + length; p = PrvNextChar(p)) {
        uint32_t character = WinPrintableCharacter(PrvGetChar(p));
        uint32_t w = PrvCharWidth(character);
        if (cells + w > width) break;
        SUP_IGNORE_STATUS(PrvPutCharacterAt(
            t->window, row, t->common.column + static_cast<int32_t>(cells), character));
        cells += w;
      }
      more = text[start + length] == '\n';
      start += length + 1;
    }
    for (; cells < width; ++cells) {
      SUP_IGNORE_STATUS(
          PrvPutCharacterAt(t->window, row, t->common.column + static_cast<int32_t>(cells), ' '));
    }
  }
  SUP_IGNORE_STATUS(WinEndDefer(t->window));
}

// Keeps the cursor within the field's rows and columns.
void Follow(WinTxtCtl* t) {
  uint32_t height = t->common.height > 0 ? static_cast<uint32_t>(t->common.height) : 1;
  uint32_t width = t->common.width > 0 ? static_cast<uint32_t>(t->common.width) : 1;
  if (t->cursorLine < t->topLine) t->topLine = t->cursorLine;
  if (t->cursorLine >= t->topLine + height) t->topLine = t->cursorLine - height + 1;
  const char* line = Text(t) + LineStart(Text(t), t->cursorLine);
  if (t->cursorColumn < t->offset) t->offset = t->cursorColumn;
  while (t->offset < t->cursorColumn && Cells(line, t->offset, t->cursorColumn) >= width) {
    t->offset = static_cast<uint32_t>(PrvNextChar(line + t->offset) - line);
  }
}

void CutColumn(WinTxtCtl* t) {
  uint32_t length = LineLength(Text(t), LineStart(Text(t), t->cursorLine));
  if (t->cursorColumn > length) t->cursorColumn = length;
  const char* line = Text(t) + LineStart(Text(t), t->cursorLine);
  while (t->cursorColumn > 0 && Continuation(line[t->cursorColumn])) --t->cursorColumn;
}

uint32_t Position(WinTxtCtl* t) {
  return LineStart(Text(t), t->cursorLine) + t->cursorColumn;
}

void Insert(WinTxtCtl* t, const char* bytes, uint32_t n) {
  char* text = Text(t);
  size_t length = std::strlen(text);
  if (length + n > t->capacity) return;
  uint32_t at = Position(t);
  std::memmove(text + at + n, text + at, length - at + 1);
  std::memcpy(text + at, bytes, n);
  if (bytes[0] == '\n') {
    ++t->cursorLine;
    t->cursorColumn = 0;
  } else {
    t->cursorColumn += n;
  }
}

// Removes the character that starts at byte `at`.
void Remove(WinTxtCtl* t, uint32_t at) {
  char* text = Text(t);
  size_t length = std::strlen(text);
  uint32_t n = static_cast<uint32_t>(PrvNextChar(text + at) - (text + at));
  std::memmove(text + at, text + at + n, length - at - n + 1);
}

// The byte where the character before `at` starts.
uint32_t Before(const char* text, uint32_t at) {
  do {
    --at;
  } while (at > 0 && Continuation(text[at]));
  return at;
}

// One key; true when it leaves the field.
bool Key(WinTxtCtl* t, uint32_t key) {
  char* text = Text(t);
  bool editable = (t->common.flags & WIN_FIELD_READ_ONLY) == 0;
  uint32_t lines = LineCount(text);
  uint32_t height = t->common.height > 2 ? static_cast<uint32_t>(t->common.height) : 2;
  uint32_t length = LineLength(text, LineStart(text, t->cursorLine));
  switch (key) {
    case WIN_KEY_BACKSPACE:
      if (!editable || Position(t) == 0) return false;
      if (t->cursorColumn == 0) {
        --t->cursorLine;
        t->cursorColumn = LineLength(text, LineStart(text, t->cursorLine));
        Remove(t, Position(t));
      } else {
        uint32_t at = Before(text, Position(t));
        t->cursorColumn -= Position(t) - at;
        Remove(t, at);
      }
      return false;
    case WIN_KEY_DELETE:
      if (editable && text[Position(t)] != '\0') Remove(t, Position(t));
      return false;
    case WIN_KEY_LEFT:
      if (t->cursorColumn > 0) {
        t->cursorColumn -= Position(t) - Before(text, Position(t));
      } else if (t->cursorLine > 0) {
        --t->cursorLine;
        t->cursorColumn = LineLength(text, LineStart(text, t->cursorLine));
      }
      return false;
    case WIN_KEY_RIGHT:
      if (t->cursorColumn < length) {
        const char* at = text + Position(t);
        t->cursorColumn += static_cast<uint32_t>(PrvNextChar(at) - at);
      } else if (t->cursorLine + 1 < lines) {
        ++t->cursorLine;
        t->cursorColumn = 0;
      }
      return false;
    case WIN_KEY_UP:
      if (t->cursorLine == 0) return true;
      --t->cursorLine;
      CutColumn(t);
      return false;
    case WIN_KEY_DOWN:
      if (t->cursorLine + 1 >= lines) return true;
      ++t->cursorLine;
      CutColumn(t);
      return false;
    case WIN_KEY_PAGE_UP:
      if (t->cursorLine == t->topLine) {
        t->topLine = t->topLine > height - 2 ? t->topLine - (height - 2) : 0;
      }
      t->cursorLine = t->topLine;
      CutColumn(t);
      return false;
    case WIN_KEY_PAGE_DOWN: {
      if (t->cursorLine + 1 >= lines) return false;
      uint32_t bottom = t->topLine + height - 1;
      if (t->cursorLine < bottom) {
        t->cursorLine = bottom < lines - 1 ? bottom : lines - 1;
      } else {
        uint32_t step = height - 2;
        if (t->cursorLine + step > lines - 1) step = lines - 1 - t->cursorLine;
        t->cursorLine += step;
        t->topLine += step;
      }
      CutColumn(t);
      return false;
    }
    case WIN_KEY_ESCAPE:
    case WIN_KEY_F10:
    case WIN_KEY_TAB:
    case WIN_PREVIOUS_FIELD_KEY:
    case kNextFieldKey:
      return true;
    case WIN_KEY_ENTER:
      if (editable) Insert(t, "\n", 1);
      return false;
    default:
      break;
  }
  // A typed character goes in as its UTF-8 bytes; control characters and keys that stand for
  // no character do not.
  if (!editable || key < 0x20 || (key >= 0x7F && key < 0xA0) || key > 0x10FFFF ||
      (key >= 0xD800 && key < 0xE000) || WinIsSpecialKey(key) != 0) {
    return false;
  }
  char bytes[8] = {};
  const uint32_t character[1] = {key};
  if (Utf32ToUtf8Char(bytes, character, sizeof bytes) == nullptr) return false;
  Insert(t, bytes, static_cast<uint32_t>(std::strlen(bytes)));
  return false;
}

uint32_t Edit(SVC_HANDLE form, uint32_t id, WinTxtCtl* t) {
  Draw(t, true);
  SUP_IGNORE_STATUS(WinCursorOn(t->window));
  uint32_t key = 0;
  for (;;) {
    const char* line = Text(t) + LineStart(Text(t), t->cursorLine);
    SUP_IGNORE_STATUS(WinSetPos(
        t->window, t->common.row + static_cast<int32_t>(t->cursorLine - t->topLine),
        t->common.column + static_cast<int32_t>(Cells(line, t->offset, t->cursorColumn))));
    SVC_VARIANT replaced = PrvNumberVariant(PrvReadTextKey(t->window));
    SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, 107, &replaced));
    key = replaced.value.u32;
    if (Key(t, key)) break;
    Follow(t);
    Draw(t, true);
  }
  SUP_IGNORE_STATUS(WinCursorOff(t->window));
  return key;
}

uint32_t ProcessMessage(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT* variants) {
  WinFldCtl* field = nullptr;
  if (WinGetField(form, id, &field) != SVC_OK) return WIN_UNKNOWN_FIELD;
  auto* t = reinterpret_cast<WinTxtCtl*>(field);
  switch (message) {
    case WIN_MSG_DISPLAY:
      Draw(t, variants != nullptr && variants->value.u32 != 0);
      return SVC_OK;
    case WIN_MSG_EDIT: {
      uint32_t key = Edit(form, id, t);
      if (variants != nullptr) variants->value.u32 = key;
      return SVC_OK;
    }
    case WIN_MSG_ERASE: {
      uint32_t height = Extent(t->window, t->common.height, true);
      uint32_t width = Extent(t->window, t->common.width, false);
      for (uint32_t i = 0; i < height; ++i) {
        for (uint32_t k = 0; k < width; ++k) {
          SUP_IGNORE_STATUS(PrvPutCharacterAt(t->window, t->common.row + static_cast<int32_t>(i),
                                              t->common.column + static_cast<int32_t>(k), ' '));
        }
      }
      return SVC_OK;
    }
    default:
      return SVC_OK;
  }
}

// Drops control bytes other than line feeds and keeps at most `capacity` bytes.
void Clean(char* buffer, uint32_t capacity) {
  uint32_t kept = 0;
  for (const char* p = buffer; *p != '\0' && kept < capacity; ++p) {
    if (static_cast<uint8_t>(*p) < 0x20 && *p != '\n') continue;
    buffer[kept++] = *p;
  }
  buffer[kept] = '\0';
  PrvCutToCharacter(buffer);
}

}  // namespace

uint32_t WinAddTextToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row, int32_t column,
                          int32_t height, int32_t width, uint32_t capacity, char* buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE window = 0;
  uint32_t status = WinGetFormWindow(form, &window);
  void* memory = nullptr;
  if (status == SVC_OK) status = SvcAllocateMemory(sizeof(WinTxtCtl), 0, kTextTag, &memory);
  if (status == SVC_OK) {
    if ((flags & 0x0100) != 0) buffer[0] = '\0';
    if (capacity == 0) {
      uint32_t characters = 0;
      for (const char* p = buffer; *p != '\0'; p = PrvNextChar(p)) ++characters;
      capacity = characters + WIN_TEXT_GROWTH;
    }
    Clean(buffer, capacity);
    auto* t = static_cast<WinTxtCtl*>(memory);
    std::memset(t, 0, sizeof *t);
    t->common.kind = ProcessMessage;
    t->common.flags = flags;
    t->common.row = row;
    t->common.column = column;
    t->common.height = height;
    t->common.width = width;
    t->common.value = buffer;
    t->common.valueSize = capacity + 1;
    t->window = window;
    t->capacity = capacity;
    status = WinAddFieldToForm(form, id, &t->common);
    if (status == SVC_OK) return SVC_OK;
    SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
  }
  SUP_IGNORE_STATUS(WinSignalFormError(form, status));
  return status;
}
