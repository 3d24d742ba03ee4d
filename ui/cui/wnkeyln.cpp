// The key window's content: the top key prompt laid out as "key=description" items over as
// many lines as it needs, the line shown, and the busy indicator right of the divider.
#include <cstring>

#include "cui/keys.h"
#include "sup/message.h"
#include "sup/status.h"
#include "wnint.h"

// Shown while the prompt stack is empty; pushed prompts cover it without changing it. Code that
// changes this text must also set KeyNeedUpdate, or the next WinRefreshKey returns without
// drawing.
char CurrentKeyPrompt[WIN_KEY_PROMPT_BYTES];
uint32_t KeyPromptLine = 0;
// Starts at 1 so that the first WinRefreshKey with a key window draws the prompt.
uint32_t KeyNeedUpdate = 1;

namespace {

constexpr uint32_t kIndicatorFromRight = 12;
constexpr uint32_t kPromptFromRight = 13;
constexpr uint32_t kKeyColor = 8;
constexpr uint32_t kTextColor = 0;
constexpr uint32_t kMoreMessage = 0x2A0029;
constexpr uint32_t kWaitFrames = 20;
constexpr const char* kWaitSpin[kWaitFrames] = {
    "       ", ">      ", "->     ", "-->    ", " -->   ", "  -->  ", "   --> ",
    "    -->", "     --", "      -", "       ", "      <", "     <-", "    <--",
    "   <-- ", "  <--  ", " <--   ", "<--    ", "--     ", "-      "};

// These are the callers' own pointers, not copies, so each text must stay valid and unchanged
// while its prompt is on the stack.
const char* promptText[WIN_PROMPT_STACK];
uint32_t promptLine[WIN_PROMPT_STACK];
uint32_t promptCount = 0;
uint32_t keyLastLine = 0;
uint32_t waitEnable = 0;
uint32_t waitCount = 0;

const char* TopText() {
  return promptCount == 0 ? CurrentKeyPrompt : promptText[promptCount - 1];
}

// Returns a reference so that WinPanKey can step the line of whichever prompt is on top; each
// pushed prompt has its own line.
uint32_t& ShownLine() {
  return promptCount == 0 ? KeyPromptLine : promptLine[promptCount - 1];
}

struct Item {
  const char* key;
  uint32_t keyBytes;
  const char* text;
  uint32_t textBytes;
};

bool IsEnd(char c) {
  return c == '\0' || c == '<' || c == '\r' || c == '\n';
}

void Trim(const char*& start, uint32_t& bytes) {
  while (bytes > 0 && (*start == ' ' || *start == '\t')) {
    ++start;
    --bytes;
  }
  while (bytes > 0 && (start[bytes - 1] == ' ' || start[bytes - 1] == '\t')) --bytes;
}

// The next item from p: the key from "<" to ">", the description from ">" to the next "<";
// line ends end either part. False at the end of the text.
bool NextItem(const char*& p, Item* item) {
  while (*p != '\0' && *p != '<') ++p;
  if (*p == '\0') return false;
  const char* key = ++p;
  while (*p != '\0' && *p != '>' && !IsEnd(*p)) ++p;
  item->key = key;
  item->keyBytes = static_cast<uint32_t>(p - key);
  item->text = p;
  item->textBytes = 0;
  // In "<F1>Help<F2>Save" the key is "F1", the text is "Help", and p stops on the "<" of F2, where
  // the next call starts. Without a ">" the text stays empty, and BuildKeyWindow skips such an
  // item.
  if (*p == '>') {
    const char* text = ++p;
    while (!IsEnd(*p)) ++p;
    item->text = text;
    item->textBytes = static_cast<uint32_t>(p - text);
  }
  Trim(item->key, item->keyBytes);
  Trim(item->text, item->textBytes);
  return true;
}

uint32_t Characters(const char* text, uint32_t bytes) {
  uint32_t count = 0;
  for (const char* p = text; p < text + bytes; p = PrvNextChar(p)) ++count;
  return count;
}

// The part lies inside a longer text and WinPutsAt takes no length, so it is copied and terminated
// first; a part too long for the buffer is cut.
void PutPart(WinCtl* key, uint32_t row, uint32_t column, const char* text, uint32_t bytes,
             uint32_t color) {
  char part[WIN_KEY_PROMPT_BYTES];
  if (bytes >= sizeof part) bytes = sizeof part - 1;
  std::memcpy(part, text, bytes);
  part[bytes] = '\0';
  SUP_IGNORE_STATUS(WinSetColor(key->handle, color));
  SUP_IGNORE_STATUS(
      WinPutsAt(key->handle, static_cast<int32_t>(row), static_cast<int32_t>(column), part));
}

void DrawItem(WinCtl* key, uint32_t row, uint32_t x, const Item& item) {
  uint32_t column = x;
  if (x != 1) {
    PutPart(key, row, column, "  ", 2, kTextColor);
    column += 2;
  }
  PutPart(key, row, column, item.key, item.keyBytes, kKeyColor);
  column += Characters(item.key, item.keyBytes);
  PutPart(key, row, column, "=", 1, kTextColor);
  PutPart(key, row, column + 1, item.text, item.textBytes, kTextColor);
}

void BuildKeyWindow(WinCtl* key) {
  SUP_IGNORE_STATUS(WinClear(key->handle));
  // With WinColumns at 80 the items get a width of 67 and the indicator starts at column 68, so
  // the two don't overlap.
  uint32_t width = WinColumns - kPromptFromRight;
  uint32_t line = 0;
  uint32_t x = 1;
  const char* p = TopText();
  Item item;
  while (NextItem(p, &item)) {
    if (item.keyBytes == 0 || item.textBytes == 0) continue;
    uint32_t n = Characters(item.key, item.keyBytes) + 1 + Characters(item.text, item.textBytes);
    if (n > width - 15) {
      item.textBytes = width - 15 < item.textBytes ? width - 15 : item.textBytes;
      n = width;
    }
    // DrawItem puts two blanks before an item that doesn't start a line, and n must count them
    // too. With x at 8, "F2=Save" takes 9 columns and leaves x at 17.
    if (x != 1) n += 2;
    if (x + n > width) {
      ++line;
      x = 1;
      // The item now starts a line and loses its two blanks, so its width is counted afresh.
      n = Characters(item.key, item.keyBytes) + 1 + Characters(item.text, item.textBytes);
    }
    if (line >= key->bufferRows) break;
    DrawItem(key, line, x, item);
    x += n;
  }
  keyLastLine = line;
}

// A running wait takes the place of the pan hint. The hint appears when the prompt has more than
// one line, and is drawn on the shown line so that it stays visible after panning.
void DrawIndicators(WinCtl* key) {
  uint32_t column = WinColumns - kIndicatorFromRight;
  uint32_t row = ShownLine();
  if (waitEnable > 0) {
    waitCount %= kWaitFrames;
    PutPart(key, 0, column, kWaitSpin[waitCount], 7, kTextColor);
    SUP_IGNORE_STATUS(WinEraseLine(key->handle, 0, static_cast<int32_t>(column + 7)));
    return;
  }
  if (keyLastLine == 0) return;
  const char* more = SvcGetMessagePtr(kMoreMessage);
  Item item;
  // The message is parsed like a prompt, so it needs the same "<key>text" form to be drawn.
  if (NextItem(more, &item)) DrawItem(key, row, column, item);
}

template <typename Action>
void WithKeyWindow(Action action) {
  if (WinKey == 0) return;
  WinPin pin(WinKey);
  if (pin.get() != nullptr) action(pin.get());
}

void PanTo(uint32_t line) {
  if (WinKey != 0) SUP_IGNORE_STATUS(WinSetPan(WinKey, static_cast<int32_t>(line), -1));
}

}  // namespace

// Without a key window the flag stays set, so the prompt is drawn once a window exists.
uint32_t WinRefreshKey() {
  if (WinKey == 0 || KeyNeedUpdate == 0) return SVC_OK;
  WithKeyWindow([](WinCtl* key) {
    BuildKeyWindow(key);
    DrawIndicators(key);
  });
  KeyNeedUpdate = 0;
  return SVC_OK;
}

uint32_t WinPushKeyPrompt(const char* text) {
  waitCount = 0;
  if (promptCount < WIN_PROMPT_STACK) {
    // A null text becomes an empty prompt, which hides the prompts below it.
    promptText[promptCount] = text != nullptr ? text : "";
    promptLine[promptCount] = 0;
    ++promptCount;
  }
  PanTo(0);
  KeyNeedUpdate = 1;
  return SVC_OK;
}

uint32_t WinPopKeyPrompt() {
  if (promptCount > 0) {
    promptLine[promptCount - 1] = 0;
    --promptCount;
  }
  PanTo(0);
  KeyNeedUpdate = 1;
  return SVC_OK;
}

uint32_t WinPanKey() {
  if (WinKey == 0 || keyLastLine == 0) return SVC_OK;
  uint32_t& line = ShownLine();
  // Wraps after the last line: with keyLastLine 2 the lines go 0, 1, 2, 0.
  line = line >= keyLastLine ? 0 : line + 1;
  // Deferring makes the pan and the redrawn indicator show together.
  SUP_IGNORE_STATUS(WinBeginDefer(WinKey));
  PanTo(line);
  WithKeyWindow([](WinCtl* key) { DrawIndicators(key); });
  return WinEndDefer(WinKey);
}

// Waits nest: the indicator stays until each start has had its WinStopWait.
uint32_t WinStartWait() {
  ++waitEnable;
  return SVC_OK;
}

uint32_t WinStopWait() {
  if (waitEnable > 0) --waitEnable;
  // The spinner is still on the screen; the next WinRefreshKey rebuilds the window without it.
  if (waitEnable == 0) KeyNeedUpdate = 1;
  return SVC_OK;
}

uint32_t WinUpdateWaitIndicator() {
  ++waitCount;
  WithKeyWindow([](WinCtl* key) { DrawIndicators(key); });
  return SVC_OK;
}
