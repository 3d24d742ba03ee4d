// String fields: the UTF-32 working copy of the caller's UTF-8 buffer, its display (aligned,
// masked, scrolled), the editor with its filters, and the one-line input box.
#include <string.h>

#include <cstring>

#include "cui/keys.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "sup/convert.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/scramble.h"
#include "sup/status.h"
#include "wnint.h"

namespace {

constexpr const char* kFieldTag = "Win: FldCtl";
constexpr const char* kTextTag = "Win: FldStr";
constexpr const char* kCodecTag = "Win: Utf32 enc/dec buffer";
constexpr const char* kVerifyTag = "Mem: Verify passphrase form";
constexpr const char* kVerifyTextTag = "Win: Text verification string";
// Counted in characters by Length, not in UTF-8 bytes. EncodeAndVerify refuses 7 characters and
// accepts 8.
constexpr uint32_t kShortestPassword = 8;
constexpr uint32_t kVerifyStyle = 0x452;
constexpr uint32_t kVerifyWidth = 34;
// The field stands at column 1 of a form 34 wide, so 32 cells fill columns 1 to 32 and leave one
// blank column on each side.
constexpr uint32_t kVerifyDisplay = 32;
constexpr uint32_t kMatchStyle = 0x451;
constexpr uint32_t kMismatchStyle = 0x459;
constexpr uint32_t kWidestDisplay = 60;
// The working copy takes four bytes a character; a larger buffer is not a one-line text.
constexpr uint32_t kLargestCapacity = 1u << 20;
constexpr uint32_t kNextFieldKey = 0xFFF1;
constexpr uint32_t kInputStyle = 0x450;
constexpr uint32_t kInputWidest = 78;

// A string field's record. `common` has to stay the first member: the form hands back a WinFldCtl
// pointer, which ProcessMessage, VerifyCallback and the setters cast to this type. `work` is owned
// by the record and holds `capacity` units of four bytes with the terminating zero among them;
// `capacity` is also the byte size of the caller's UTF-8 buffer.
struct WinStrCtl {
  WinFldCtl common;
  SVC_HANDLE window;
  uint32_t capacity;
  uint32_t displayWidth;
  uint32_t* work;
};

uint32_t Length(const uint32_t* text) {
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Bytes the UTF-8 form of a character takes.
uint32_t Utf8Size(uint32_t character) {
  return character < 0x80 ? 1 : character < 0x800 ? 2 : character < 0x10000 ? 3 : 4;
}

// The editor needs this count because characters and bytes run out at different times. With a
// capacity of 5 there are 4 bytes for text: two characters of 2 bytes each fill them, and a third
// is refused although three characters would still fit the working copy.
uint32_t Utf8Length(const uint32_t* text) {
  uint32_t bytes = 0;
  for (; *text != 0; ++text) bytes += Utf8Size(*text);
  return bytes;
}

// WIN_STRING_ENCODED_SHOWN is left out on purpose: such a text is protected in storage but
// readable on the screen. Plain WIN_STRING_MASKED is the reverse, starred on the screen and stored
// as typed, which is why Protected tests a different set of bits.
bool Masked(uint32_t flags) {
  return (flags & (WIN_STRING_MASKED | WIN_STRING_ENCODED_MASKED | WIN_STRING_ENCODED_PASSWORD)) !=
         0;
}

// The multiplication by four cannot overflow as long as callers keep to kLargestCapacity, which
// InitRecord and Borrow check first. The memory is zeroed, so a new text is empty and terminated.
// On failure `*text` is left as it was.
uint32_t Allocate(uint32_t capacity, uint32_t** text) {
  void* memory = nullptr;
  uint32_t status = SvcAllocateMemory(capacity * 4, 0, kTextTag, &memory);
  if (status != SVC_OK) return status;
  std::memset(memory, 0, capacity * 4);
  *text = static_cast<uint32_t*>(memory);
  return SVC_OK;
}

// Every copy of a text is wiped before its memory goes back: protected texts leave nothing.
void FreeText(uint32_t* text, uint32_t capacity) {
  if (text == nullptr) return;
  // A plain memset just before the release could be dropped by the compiler as a dead store;
  // explicit_bzero is not. The capacity must be the one the text was allocated with.
  explicit_bzero(text, capacity * 4);
  SUP_IGNORE_STATUS(SvcReleaseMemory(text));
}

bool Protected(uint32_t flags) {
  return (flags & (WIN_STRING_ENCODED_MASKED | WIN_STRING_ENCODED_SHOWN |
                   WIN_STRING_ENCODED_PASSWORD)) != 0;
}

// A UTF-32 text through its UTF-8 form and a scrambler and back, with two buffers of
// `capacity` bytes that are wiped after.
bool Convert(uint32_t* text, uint32_t capacity, bool encode) {
  void* memory = nullptr;
  // One block serves both buffers: the first `capacity` bytes take the UTF-8 form, the second the
  // scrambler's result. When it cannot be had the text is left untouched and false is returned, in
  // both directions.
  if (SvcAllocateMemory(capacity * 2, 0, kCodecTag, &memory) != SVC_OK) return false;
  char* plain = static_cast<char*>(memory);
  char* coded = plain + capacity;
  SUP_IGNORE_STATUS(Utf32ToUtf8(plain, text, capacity));
  uint32_t status =
      encode ? SvcEncrypt2(coded, plain, capacity) : SvcDecrypt2(coded, plain, capacity);
  // A decoded result must also be valid UTF-8 before it replaces the text. If it is not, the text
  // is emptied but the call still returns true, so the field is shown blank. A failed encoding
  // leaves the text as it was, and EncodeAndVerify then clears it.
  if (status == SVC_OK && (encode || Utf8Valid(coded) != 0)) {
    SUP_IGNORE_STATUS(Utf8ToUtf32(text, coded, capacity));
  } else if (!encode) {
    std::memset(text, 0, capacity * 4);
  }
  explicit_bzero(memory, capacity * 2);
  SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
  return status == SVC_OK;
}

// Declared ahead because Display and DisplayDecoded call each other.
void Display(WinStrCtl* s, const uint32_t* text, uint32_t first);

// A text stored encoded and shown decoded is shown through a decoded copy.
void DisplayDecoded(WinStrCtl* s, const uint32_t* text, uint32_t first) {
  uint32_t* shown = nullptr;
  if (Allocate(s->capacity, &shown) != SVC_OK) return;
  // The copy takes the whole capacity, not just the characters up to the terminator, so `text`
  // must really have that many units. The last unit is then forced to zero, because Display looks
  // for the end of the text without a limit.
  std::memcpy(shown, text, s->capacity * 4);
  shown[s->capacity - 1] = 0;
  if (Convert(shown, s->capacity, false)) {
    // With the flag still set, Display would come straight back here and never finish. It is
    // cleared for the one call on the decoded copy and set again after it.
    s->common.flags &= ~WIN_STRING_ENCODED_SHOWN;
    Display(s, shown, first);
    s->common.flags |= WIN_STRING_ENCODED_SHOWN;
  }
  FreeText(shown, s->capacity);
}

// Writes the text from its character `first` at the field, within the display width.
void Display(WinStrCtl* s, const uint32_t* text, uint32_t first) {
  if ((s->common.flags & WIN_STRING_ENCODED_SHOWN) != 0) {
    DisplayDecoded(s, text, first);
    return;
  }
  uint32_t rows = 0, columns = 0;
  if (PrvGetBufferSize(s->window, &rows, &columns) != SVC_OK) return;
  uint32_t width = s->displayWidth < columns ? s->displayWidth : columns;
  uint32_t length = Length(text);
  // A start beyond the end is moved to the terminator, so the field is drawn blank instead of from
  // memory behind the text.
  const uint32_t* from = first < length ? text + first : text + length;
  // The characters that fit the width, and the cells they take.
  uint32_t count = 0, cells = 0;
  bool masked = Masked(s->common.flags);
  for (; from[count] != 0; ++count) {
    uint32_t w = masked ? 1 : PrvCharWidth(from[count]);
    // A character that fits only in part is left out whole. With a width of 5 and three characters
    // of 2 cells each, two are drawn in 4 cells; right alignment then pads 1 cell before them, and
    // centring pads (5 - 4) / 2 = 0.
    if (cells + w > width) break;
    cells += w;
  }
  uint32_t pad = 0;
  if ((s->common.flags & WIN_STRING_RIGHT) != 0) {
    pad = width - cells;
  } else if ((s->common.flags & WIN_STRING_CENTRE) != 0) {
    pad = (width - cells) / 2;
  }
  int32_t row = s->common.row;
  int32_t column = s->common.column;
  uint32_t at = 0;
  for (; at < pad; ++at) {
    SUP_IGNORE_STATUS(PrvPutCharacterAt(s->window, row, column + static_cast<int32_t>(at), ' '));
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t character = masked ? '*' : WinPrintableCharacter(from[i]);
    SUP_IGNORE_STATUS(
        PrvPutCharacterAt(s->window, row, column + static_cast<int32_t>(at), character));
    at += masked ? 1 : PrvCharWidth(character);
  }
  // The rest of the width is blanked, or the tail of a longer text drawn earlier would stay on the
  // screen.
  for (; at < width; ++at) {
    SUP_IGNORE_STATUS(PrvPutCharacterAt(s->window, row, column + static_cast<int32_t>(at), ' '));
  }
}

bool IsLetter(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(uint32_t c) {
  return c >= '0' && c <= '9';
}

bool IsHex(uint32_t c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character a typed key stands for after the filters, or 0 when it is refused.
uint32_t Filter(uint32_t flags, uint32_t key) {
  // Control characters, the range 0x7F to 0x9F, surrogates and values above 0x10FFFF are refused
  // whatever the flags say, as none of them is a printable Unicode character.
  if (key < 0x20 || (key >= 0x7F && key < 0xA0) || key > 0x10FFFF ||
      (key >= 0xD800 && key < 0xE000)) {
    return 0;
  }
  if (key < 0x80) {
    // The case is changed before the class tests, so they judge the character that will be stored.
    // For 'a' (0x61) the step of 0x20 gives 'A' (0x41). With both case flags set the second line
    // turns it back, and lower case wins.
    if ((flags & WIN_STRING_UPPER) != 0 && key >= 'a' && key <= 'z') key -= 'a' - 'A';
    if ((flags & WIN_STRING_LOWER) != 0 && key >= 'A' && key <= 'Z') key += 'a' - 'A';
    if ((flags & WIN_STRING_LETTERS) != 0 && !IsLetter(key)) return 0;
    if ((flags & WIN_STRING_DIGITS) != 0 && !IsDigit(key)) return 0;
    if ((flags & WIN_STRING_HEX) != 0 && !IsHex(key)) return 0;
    return key;
  }
  // The three class filters admit ASCII only, so a letter such as 'é' is refused under
  // WIN_STRING_LETTERS. Without them it passes, and the case flags do not touch it.
  if ((flags & (WIN_STRING_LETTERS | WIN_STRING_DIGITS | WIN_STRING_HEX)) != 0) return 0;
  return key;
}

bool EndsEditor(uint32_t key) {
  switch (key) {
    case WIN_KEY_DOWN:
    case WIN_KEY_UP:
    case WIN_KEY_TAB:
    case WIN_KEY_F10:
    case WIN_PREVIOUS_FIELD_KEY:
    case kNextFieldKey:
      return true;
    default:
      return false;
  }
}

// Reads a key with the characters that stand for function keys typed as characters.
uint32_t ReadKey(SVC_HANDLE window) {
  PrvSetTextKeys(1);
  uint32_t key = 0;
  SUP_IGNORE_STATUS(WinWaitKey(window, &key));
  PrvSetTextKeys(0);
  return key;
}

void ShowBox(uint32_t style, uint32_t title, uint32_t text) {
  SVC_HANDLE box = 0;
  const char* body = SvcGetMessagePtr(text);
  // If the box cannot be opened the message is skipped without a word; the callers' results do not
  // depend on its having been seen.
  if (WinBox(SvcGetMessagePtr(title), style, body != nullptr ? body : "", &box) != SVC_OK) return;
  uint32_t key = 0;
  SUP_IGNORE_STATUS(WinWaitKey(box, &key));
  SUP_IGNORE_STATUS(WinClose(box));
}

// The boxes of a verification by the protected kind: title and text of a match, then of a
// mismatch.
struct VerifyTexts {
  uint32_t bit;
  uint32_t form;
  uint32_t matchTitle, matchText, mismatchTitle, mismatchText;
};
constexpr VerifyTexts kVerifyTexts[] = {
    {WIN_STRING_ENCODED_MASKED, 0x2A007B, 0x2A007E, 0x2A007D, 0x2A007F, 0x2A007C},
    {WIN_STRING_ENCODED_SHOWN, 0x2A0070, 0x2A0073, 0x2A0071, 0x2A0074, 0x2A0072},
    {WIN_STRING_ENCODED_PASSWORD, 0x2A0075, 0x2A0079, 0x2A0076, 0x2A007A, 0x2A0078},
};

// Gives the first row whose bit is set, or null for a field that is not protected. Verify refuses
// a null result before it opens its form, so VerifyCallback, working from the same flags, can use
// the row without a test.
const VerifyTexts* TextsOf(uint32_t flags) {
  for (const VerifyTexts& texts : kVerifyTexts) {
    if ((flags & texts.bit) != 0) return &texts;
  }
  return nullptr;
}

// What Verify and VerifyCallback share, reached from the callback through the form's control
// pointer. `expected` is borrowed from the editor and is the new text itself, so clearing it
// clears the field; `buffer` belongs to Verify. The form is run again until `done` is set, and
// `status` is then the outcome.
struct Verification {
  SVC_HANDLE form;
  char* buffer;
  uint32_t* expected;
  uint32_t capacity;
  uint32_t flags;
  uint32_t done;
  uint32_t status;
};

uint32_t VerifyCallback(SVC_HANDLE form, uint32_t id, uint32_t event, SVC_VARIANT* variants) {
  if (event != 103 || variants == nullptr) return 0;
  void* control = nullptr;
  WinFldCtl* field = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK || control == nullptr ||
      WinGetField(form, id, &field) != SVC_OK) {
    return 0;
  }
  auto* v = static_cast<Verification*>(control);
  auto* typed = reinterpret_cast<WinStrCtl*>(field);
  const VerifyTexts* texts = TextsOf(v->flags);
  if (variants[1].value.u32 == WIN_KEY_ESCAPE) {
    // Giving up the second entry also discards the first, since `expected` points at the text
    // being edited.
    std::memset(v->expected, 0, v->capacity * 4);
    v->done = 1;
    v->status = WIN_ESCAPED;
    return 0;
  }
  // Both sides are encoded: the second field has the same protection flags, so its editor has
  // already converted what was typed. The comparison covers the whole capacity, including what
  // lies behind the terminators.
  bool same = std::memcmp(typed->work, v->expected, v->capacity * 4) == 0;
  if (same) {
    ShowBox(kMatchStyle, texts->matchTitle, texts->matchText);
    v->done = 1;
    v->status = SVC_OK;
  } else {
    ShowBox(kMismatchStyle, texts->mismatchTitle, texts->mismatchText);
  }
  // Both copies of the second entry are cleared, after a match as well as a mismatch. After a
  // mismatch `done` is still 0, so Verify runs the form again and the user starts from an empty
  // field.
  explicit_bzero(v->buffer, v->capacity);
  std::memset(typed->work, 0, v->capacity * 4);
  variants[0].type = SVC_VT_STATUS;
  variants[0].value.u32 = WIN_ESCAPED;
  return 0;
}

// Asks for the new (already encoded) text a second time in a small form of its own.
uint32_t Verify(WinStrCtl* s, uint32_t* expected) {
  const VerifyTexts* texts = TextsOf(s->common.flags);
  if (texts == nullptr) return SVC_BAD_ARGUMENT;
  void* memory = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(Verification), 0, kVerifyTag, &memory);
  if (status != SVC_OK) return status;
  auto* v = static_cast<Verification*>(memory);
  std::memset(v, 0, sizeof *v);
  v->expected = expected;
  v->capacity = s->capacity;
  v->flags = s->common.flags;
  void* buffer = nullptr;
  status = SvcAllocateMemory(s->capacity, 0, kVerifyTextTag, &buffer);
  if (status == SVC_OK) {
    v->buffer = static_cast<char*>(buffer);
    v->buffer[0] = '\0';
    status = WinAllocateForm("", kVerifyStyle, -1, -1, 1, kVerifyWidth, 1, kVerifyWidth, &v->form);
  }
  SVC_HANDLE window = 0;
  // Keeps the first failure. The argument is evaluated before the lambda runs, so the later calls
  // are still made after a failure; only their results are dropped.
  auto step = [&status](uint32_t next) {
    if (status == SVC_OK) status = next;
  };
  if (v->form != 0) {
    step(WinSetFormControl(v->form, v));
    step(WinGetFormWindow(v->form, &window));
    step(WinSetTitle(window, 0, SvcGetMessagePtr(texts->form)));
    // WIN_STRING_VERIFY is taken out for the second field; otherwise its editor would ask for a
    // verification of its own, and so on without end.
    step(WinAddStringToForm(v->form, 1, s->common.flags & ~WIN_STRING_VERIFY, 0, 1, s->capacity,
                            v->buffer));
    step(WinSetStringDisplayWidth(v->form, 1, kVerifyDisplay));
    step(WinSetFieldCallback(v->form, 1, VerifyCallback));
  }
  while (status == SVC_OK && v->done == 0) SUP_IGNORE_STATUS(WinEditForm(v->form));
  if (status == SVC_OK) status = v->status;
  // The form goes first, because its field points at the buffer and its control pointer at `v`.
  if (v->form != 0) SUP_IGNORE_STATUS(WinReleaseForm(v->form));
  if (v->buffer != nullptr) {
    explicit_bzero(v->buffer, s->capacity);
    SUP_IGNORE_STATUS(SvcReleaseMemory(v->buffer));
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(v));
  return status;
}

// A protected entry: too short a password is refused, the new text is encoded in place and,
// when it changed and the field asks so, typed again; a refused entry leaves the text empty.
uint32_t EncodeAndVerify(WinStrCtl* s, const uint32_t* entry, uint32_t* text) {
  // The order matters. The length is taken before the encoding changes the text, while the
  // comparison with `entry` comes after it, because `entry` holds the text as stored. Typing the
  // old password again therefore gives no second form, provided it encodes to the same text.
  uint32_t flags = s->common.flags;
  uint32_t status = SVC_OK;
  if ((flags & WIN_STRING_ENCODED_PASSWORD) != 0 && (flags & WIN_STRING_VERIFY) != 0 &&
      Length(text) < kShortestPassword) {
    ShowBox(kMismatchStyle, 0x2A007A, 0x2A0077);
    status = SVC_BAD_ARGUMENT;
  } else if (!Convert(text, s->capacity, true)) {
    status = SVC_NO_MEMORY;
  } else if (std::memcmp(text, entry, s->capacity * 4) != 0 && (flags & WIN_STRING_VERIFY) != 0) {
    status = Verify(s, text);
  }
  if (status != SVC_OK) std::memset(text, 0, s->capacity * 4);
  return status;
}

// The editor over a UTF-32 text of `capacity` units whose UTF-8 form must fit `capacity`
// bytes; `key` is its first key. Returns the key it ended with.
uint32_t EditText(WinStrCtl* s, uint32_t* text, uint32_t capacity, uint32_t key, uint32_t* entry) {
  // This copy has two uses: Escape puts it back, and EncodeAndVerify compares the new text with
  // it.
  std::memcpy(entry, text, capacity * sizeof *text);
  // Typing a character, or one of these four keys, starts from an empty text, while keys such as
  // Home and End go into the text that is there. The same key is then handled by the loop below,
  // so a typed character becomes the first of the new text.
  if (WinIsSpecialKey(key) == 0 || key == WIN_KEY_BACKSPACE || key == WIN_KEY_ENTER ||
      key == WIN_KEY_INSERT || key == WIN_KEY_DELETE) {
    std::memset(text, 0, capacity * sizeof *text);
    s->common.flags |= WIN_FIELD_CHANGED;
  }
  uint32_t saved = s->common.flags;
  // Edited left-aligned, and a text shown decoded is typed as it is shown.
  s->common.flags &= ~(WIN_STRING_RIGHT | WIN_STRING_CENTRE | WIN_STRING_ENCODED_SHOWN);
  bool keepColor = (saved & WIN_STRING_KEEP_COLOR) != 0;
  SUP_IGNORE_STATUS(WinCursorOn(s->window));
  if (!keepColor) SUP_IGNORE_STATUS(WinSetColor(s->window, 7));
  uint32_t cursor = 0;
  uint32_t offset = 0;
  uint32_t width = s->displayWidth > 0 ? s->displayWidth : 1;
  Display(s, text, offset);
  uint32_t exitKey = 0;
  for (bool done = false; !done;) {
    uint32_t length = Length(text);
    switch (key) {
      case 0:
        break;
      case WIN_KEY_LEFT:
        if (cursor > 0) --cursor;
        break;
      case WIN_KEY_RIGHT:
        if (cursor < length) ++cursor;
        break;
      case WIN_KEY_HOME:
        cursor = 0;
        break;
      case WIN_KEY_END:
        cursor = length;
        break;
      case WIN_KEY_BACKSPACE:
        if (cursor == 0) break;
        // The count includes the terminator. In "abcd" with the cursor at 1 the length is 4, so 4
        // units, "bcd" and the zero, move down by one and leave "bcd".
        std::memmove(text + cursor - 1, text + cursor, (length - cursor + 1) * sizeof *text);
        --cursor;
        s->common.flags |= WIN_FIELD_CHANGED;
        break;
      case WIN_KEY_DELETE:
        if (cursor >= length) break;
        std::memmove(text + cursor, text + cursor + 1, (length - cursor) * sizeof *text);
        s->common.flags |= WIN_FIELD_CHANGED;
        break;
      case WIN_KEY_ENTER:
        exitKey = key;
        // The `continue` goes straight to the loop condition, past the redraw and the ReadKey at
        // the bottom. Without it the editor would wait for one more key before it ended.
        done = true;
        continue;
      case WIN_KEY_ESCAPE:
        std::memcpy(text, entry, capacity * sizeof *text);
        // With the mark gone, ProcessMessage does not write the text back to the caller's buffer.
        s->common.flags &= ~WIN_FIELD_CHANGED;
        exitKey = key;
        done = true;
        continue;
      default: {
        if (EndsEditor(key)) {
          // In a field that keeps its colour these keys do nothing in the editor; only Enter and
          // Escape end it.
          if (!keepColor) {
            exitKey = key;
            done = true;
            continue;
          }
          break;
        }
        if (WinIsSpecialKey(key) != 0) break;
        uint32_t character = Filter(saved, key);
        // A character goes in only while the text has room for it in characters and, in its
        // UTF-8 form, in the caller's bytes: what is shown is what is stored.
        if (character == 0 || cursor >= capacity - 1 || length + 1 > capacity - 1 ||
            Utf8Length(text) + Utf8Size(character) > capacity - 1) {
          break;
        }
        std::memmove(text + cursor + 1, text + cursor, (length - cursor + 1) * sizeof *text);
        text[cursor] = character;
        ++cursor;
        s->common.flags |= WIN_FIELD_CHANGED;
        break;
      }
    }
    // `offset` is the first character shown. Going left keeps one character visible before the
    // cursor; going right lets the cursor stand just behind the last cell. With a width of 10,
    // cursor 10 still shows from 0, cursor 11 scrolls to 1, and returning to cursor 1 scrolls back
    // to 0.
    if (offset > 0 && cursor < offset + 1) offset = cursor > 0 ? cursor - 1 : 0;
    if (cursor > offset + width) offset = cursor - width;
    Display(s, text, offset);
    SUP_IGNORE_STATUS(WinSetPos(s->window, s->common.row,
                                s->common.column + static_cast<int32_t>(cursor - offset)));
    // The next key is read at the end of the round because the first one came from the caller.
    key = ReadKey(s->window);
  }
  constexpr uint32_t kRestored = WIN_STRING_RIGHT | WIN_STRING_CENTRE | WIN_STRING_ENCODED_SHOWN;
  // Only the three bits cleared for editing are put back, so the changed mark set in the loop
  // survives. This must come before EncodeAndVerify: without WIN_STRING_ENCODED_SHOWN in the
  // flags, Verify would find no texts for such a field and refuse it.
  s->common.flags = (s->common.flags & ~kRestored) | (saved & kRestored);
  // After Escape the text is the stored, encoded one again, and another conversion would encode it
  // twice. A refused entry turns the exit key into 0, which ends neither Edit nor the input box,
  // so the user stays and can type again.
  if (exitKey != WIN_KEY_ESCAPE && Protected(saved) && EncodeAndVerify(s, entry, text) != SVC_OK) {
    exitKey = 0;
  }
  Display(s, text, 0);
  SUP_IGNORE_STATUS(WinSetColor(s->window, 0));
  SUP_IGNORE_STATUS(WinCursorOff(s->window));
  return exitKey;
}

// Tested while the field is selected but not being edited: here Left and Right leave it, whereas
// inside the editor they move the cursor.
bool EndsField(uint32_t key) {
  return key == WIN_KEY_ESCAPE || key == WIN_KEY_F10 || key == WIN_KEY_LEFT ||
         key == WIN_KEY_RIGHT || key == WIN_PREVIOUS_FIELD_KEY || key == kNextFieldKey ||
         key == WIN_KEY_TAB || key == WIN_KEY_UP || key == WIN_KEY_DOWN;
}

// Tested on what the editor returned. Escape is not among these keys: in the editor it only undoes
// the typing, and a second Escape, read by the loop in Edit, leaves the field.
bool EndsEdit(uint32_t key) {
  return key == WIN_KEY_ENTER || key == WIN_KEY_F10 || key == WIN_KEY_RIGHT || key == WIN_KEY_TAB ||
         key == WIN_KEY_UP || key == WIN_KEY_PAGE_UP || key == WIN_KEY_DOWN ||
         key == WIN_KEY_PAGE_DOWN;
}

// The field's edit: keys until one leaves the field, the editor between.
uint32_t Edit(SVC_HANDLE form, uint32_t id, WinStrCtl* s) {
  uint32_t* entry = nullptr;
  if (Allocate(s->capacity, &entry) != SVC_OK) return WIN_KEY_ESCAPE;
  if ((s->common.flags & WIN_STRING_KEEP_COLOR) == 0) SUP_IGNORE_STATUS(WinSetColor(s->window, 7));
  Display(s, s->work, 0);
  uint32_t key = 0;
  for (;;) {
    SVC_VARIANT replaced = {};
    replaced.type = SVC_VT_NUMBER;
    replaced.value.u32 = ReadKey(s->window);
    // The event gets the address of the key, and the value is read back afterwards, so a field
    // callback can replace the key or change what it does.
    SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, 107, &replaced));
    key = replaced.value.u32;
    if (EndsField(key)) break;
    // Passed on as it is, Enter would make the editor clear the text and end at once. As 0 it
    // opens the editor and waits for the next key.
    if (key == WIN_KEY_ENTER) key = 0;
    key = EditText(s, s->work, s->capacity, key, entry);
    if (EndsEdit(key)) break;
  }
  FreeText(entry, s->capacity);
  return key;
}

void ToBuffer(const WinStrCtl* s) {
  SUP_IGNORE_STATUS(Utf32ToUtf8(static_cast<char*>(s->common.value), s->work, s->capacity));
}

// A buffer holds a terminated text of at most capacity - 1 bytes; one that does not is cut.
void FromBuffer(WinStrCtl* s) {
  char* buffer = static_cast<char*>(s->common.value);
  // The buffer comes from the caller and may lack a terminator; the search is bounded by the
  // capacity, and the cut is made in the caller's own memory.
  if (std::memchr(buffer, 0, s->capacity) == nullptr) buffer[s->capacity - 1] = '\0';
  SUP_IGNORE_STATUS(Utf8ToUtf32(s->work, static_cast<const char*>(s->common.value), s->capacity));
}

// Handles the form's messages for a string field. The address of this function also serves as the
// type mark of the record: the setters compare `kind` with it before they cast.
uint32_t ProcessMessage(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT* variants) {
  WinFldCtl* field = nullptr;
  if (WinGetField(form, id, &field) != SVC_OK) return WIN_UNKNOWN_FIELD;
  auto* s = reinterpret_cast<WinStrCtl*>(field);
  switch (message) {
    case WIN_MSG_DISPLAY: {
      bool active = variants != nullptr && variants->value.u32 != 0;
      SUP_IGNORE_STATUS(WinSetColor(s->window, active ? 7 : 5));
      Display(s, s->work, 0);
      return SVC_OK;
    }
    case WIN_MSG_EDIT: {
      uint32_t key = Edit(form, id, s);
      if ((s->common.flags & WIN_FIELD_CHANGED) != 0) ToBuffer(s);
      if (variants != nullptr) variants->value.u32 = key;
      return SVC_OK;
    }
    case WIN_MSG_FORM_START:
      // Read again here, so a text the caller put into the buffer after adding the field is the
      // one that gets edited.
      FromBuffer(s);
      return SVC_OK;
    case WIN_MSG_FORM_END:
      // A form left with Escape has put the buffer back; the field shows what it holds.
      FromBuffer(s);
      SUP_IGNORE_STATUS(WinSetColor(s->window, 5));
      Display(s, s->work, 0);
      SUP_IGNORE_STATUS(WinSetColor(s->window, 0));
      return SVC_OK;
    case WIN_MSG_RELEASE:
      FreeText(s->work, s->capacity);
      s->work = nullptr;
      return SVC_OK;
    case WIN_MSG_ERASE: {
      // Blanks are drawn as they are: an empty text needs neither its mask nor a decoding
      // (which would read a whole field's text from it).
      const uint32_t none[1] = {0};
      uint32_t flags = s->common.flags;
      s->common.flags &= ~(WIN_STRING_MASKED | WIN_STRING_ENCODED_SHOWN);
      Display(s, none, 0);
      s->common.flags = flags;
      return SVC_OK;
    }
    default:
      return SVC_OK;
  }
}

uint32_t InitRecord(WinStrCtl* s, uint32_t flags, int32_t row, int32_t column, uint32_t capacity,
                    char* buffer) {
  // The smallest capacity is one character and its terminator. These checks come before the
  // allocation, so after a failure `work` is still null from the caller's zeroed record and there
  // is nothing in it to free.
  if (capacity < 2 || capacity > kLargestCapacity || buffer == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  if ((flags & WIN_STRING_EMPTY_AT_START) != 0) buffer[0] = '\0';
  s->common.kind = ProcessMessage;
  s->common.flags = flags;
  s->common.row = row;
  s->common.column = column;
  s->common.height = 1;
  s->common.value = buffer;
  s->common.valueSize = capacity;
  s->capacity = capacity;
  // A default that WinSetStringDisplayWidth can change: a capacity of 21 gives 20 cells, one of
  // 200 gives 60.
  s->displayWidth = capacity - 1 < kWidestDisplay ? capacity - 1 : kWidestDisplay;
  s->common.width = static_cast<int32_t>(s->displayWidth);
  uint32_t status = Allocate(capacity, &s->work);
  if (status == SVC_OK) FromBuffer(s);
  return status;
}

}  // namespace

uint32_t WinAddStringToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                            int32_t column, uint32_t capacity, char* buffer) {
  SVC_HANDLE window = 0;
  uint32_t status = WinGetFormWindow(form, &window);
  void* memory = nullptr;
  if (status == SVC_OK) status = SvcAllocateMemory(sizeof(WinStrCtl), 0, kFieldTag, &memory);
  if (status == SVC_OK) {
    auto* s = static_cast<WinStrCtl*>(memory);
    std::memset(s, 0, sizeof *s);
    s->window = window;
    status = InitRecord(s, flags, row, column, capacity, buffer);
    if (status == SVC_OK) {
      // Once the form has taken the field, the record and its working copy must stay allocated. On
      // a failure before that, both are released here.
      status = WinAddFieldToForm(form, id, &s->common);
      if (status == SVC_OK) return SVC_OK;
    }
    if (s->work != nullptr) FreeText(s->work, s->capacity);
    SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
  }
  // The failure is also recorded in the form, so a caller may add its fields without looking at
  // each result and ask once at the end with WinFormCreateError, as WinMecInputText does.
  SUP_IGNORE_STATUS(WinSignalFormError(form, status));
  return status;
}

uint32_t WinAddStringToFormEx(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                              int32_t column, uint32_t capacity, char* buffer) {
  return WinAddStringToForm(form, id, flags, row, column, capacity, buffer);
}

uint32_t WinSetStringDisplayWidth(SVC_HANDLE form, uint32_t id, uint32_t width) {
  WinFldCtl* field = nullptr;
  uint32_t status = WinGetField(form, id, &field);
  if (status != SVC_OK) return status;
  if (field->kind != ProcessMessage) return WIN_UNKNOWN_FIELD;
  auto* s = reinterpret_cast<WinStrCtl*>(field);
  s->displayWidth = width < s->capacity - 1 ? width : s->capacity - 1;
  s->common.width = static_cast<int32_t>(s->displayWidth);
  return SVC_OK;
}

uint32_t WinSetFieldString(WinFldCtl* field, uint32_t character) {
  if (field == nullptr || field->kind != ProcessMessage) return SVC_BAD_ARGUMENT;
  auto* s = reinterpret_cast<WinStrCtl*>(field);
  // Fills the working copy with capacity - 1 copies of one character; a character of 0 empties it.
  // Neither the caller's buffer nor the screen is touched here.
  for (uint32_t i = 0; i + 1 < s->capacity; ++i) s->work[i] = character;
  s->work[s->capacity - 1] = 0;
  return SVC_OK;
}

uint32_t WinInputStringEx(int32_t row, int32_t column, uint32_t flags, const char* prompt,
                          uint32_t capacity, uint32_t width, char* buffer, uint8_t* key) {
  WinStrCtl s = {};
  uint32_t promptWidth = 0;
  SUP_IGNORE_STATUS(WinGetLengthAndWidthOfString(prompt, nullptr, &promptWidth));
  // Summed in 64 bits so that a huge `width` cannot wrap to a small window. A prompt of 10 and a
  // width of 20 give 34 columns; a width of 100 would need 114 and is held to 78.
  uint64_t wanted = static_cast<uint64_t>(promptWidth) + width + 4;
  uint32_t columns = wanted < kInputWidest ? static_cast<uint32_t>(wanted) : kInputWidest;
  uint32_t status =
      InitRecord(&s, flags, 0, static_cast<int32_t>(promptWidth) + 2, capacity, buffer);
  if (status != SVC_OK) return status;
  uint32_t* entry = nullptr;
  status = Allocate(capacity, &entry);
  if (status == SVC_OK) {
    status = WinOpen(nullptr, kInputStyle, 1, columns, row, column, 1, columns, &s.window);
  }
  if (status != SVC_OK) {
    if (entry != nullptr) FreeText(entry, capacity);
    FreeText(s.work, capacity);
    return status;
  }
  // The field starts two columns after the prompt's width. In a window of 78 with a prompt of 10
  // there is room for 65 cells; if the prompt takes nearly everything, one cell is left.
  uint32_t fits = columns > promptWidth + 3 ? columns - promptWidth - 3 : 1;
  s.displayWidth = width < fits ? width : fits;
  if (s.displayWidth > capacity - 1) s.displayWidth = capacity - 1;
  SUP_IGNORE_STATUS(WinPutsAt(s.window, 0, 1, prompt));
  SUP_IGNORE_STATUS(WinBringWindowToTop(s.window));
  SUP_IGNORE_STATUS(WinSetFocusWindow(s.window));
  Display(&s, s.work, 0);
  uint32_t pressed = 0;
  for (;;) {
    pressed = ReadKey(s.window);
    if (pressed == WIN_KEY_ESCAPE || pressed == WIN_KEY_ENTER || pressed == WIN_KEY_F10) break;
    // Escape in the editor puts the text back and leaves the box as well.
    pressed = EditText(&s, s.work, capacity, pressed, entry);
    // Another key that ends the editor, such as Tab, does not close the box. The loop reads on,
    // and a character typed next starts the text afresh.
    if (pressed == WIN_KEY_ENTER || pressed == WIN_KEY_F10 || pressed == WIN_KEY_ESCAPE) break;
  }
  if (pressed != WIN_KEY_ESCAPE) ToBuffer(&s);
  SUP_IGNORE_STATUS(WinClose(s.window));
  FreeText(entry, capacity);
  FreeText(s.work, capacity);
  // The caller learns only whether Escape was pressed; Enter and F10 both give 0.
  if (key != nullptr) *key = pressed == WIN_KEY_ESCAPE ? uint8_t{WIN_KEY_ESCAPE} : uint8_t{0};
  return pressed == WIN_KEY_ESCAPE ? WIN_ESCAPED : SVC_OK;
}

uint32_t WinInputString(int32_t row, int32_t column, uint32_t flags, const char* prompt,
                        uint32_t capacity, uint32_t width, char* buffer) {
  return WinInputStringEx(row, column, flags, prompt, capacity, width, buffer, nullptr);
}

uint32_t PrvReadTextKey(SVC_HANDLE window) {
  return ReadKey(window);
}

namespace {

// A string field record over a caller's text for the kinds built on the editor; false when
// the working copy cannot be had.
bool Borrow(const WinStringEdit& at, const char* text, WinStrCtl* s) {
  *s = {};
  if (at.capacity < 2 || at.capacity > kLargestCapacity ||
      Allocate(at.capacity, &s->work) != SVC_OK) {
    return false;
  }
  // `value` and `kind` stay null in this record, so it can be displayed and edited but not used
  // with ToBuffer or the field messages. The caller frees `work`.
  s->window = at.window;
  s->common.row = at.row;
  s->common.column = at.column;
  s->common.flags = at.flags;
  s->capacity = at.capacity;
  s->displayWidth = at.width;
  SUP_IGNORE_STATUS(Utf8ToUtf32(s->work, text, at.capacity));
  return true;
}

}  // namespace

void PrvDisplayGenericString(const WinStringEdit& at, const char* text) {
  WinStrCtl s;
  if (!Borrow(at, text, &s)) return;
  Display(&s, s.work, 0);
  FreeText(s.work, at.capacity);
}

uint32_t PrvEditGenericString(const WinStringEdit& at, char* text, uint32_t key) {
  WinStrCtl s;
  uint32_t* entry = nullptr;
  if (!Borrow(at, text, &s)) return WIN_KEY_ESCAPE;
  if (Allocate(at.capacity, &entry) != SVC_OK) {
    FreeText(s.work, at.capacity);
    return WIN_KEY_ESCAPE;
  }
  uint32_t exitKey = EditText(&s, s.work, at.capacity, key, entry);
  // Written back after any exit key; after Escape the text is again the one that came in. When
  // memory runs out the function returns Escape earlier and the caller's text is not written.
  SUP_IGNORE_STATUS(Utf32ToUtf8(text, s.work, at.capacity));
  FreeText(entry, at.capacity);
  FreeText(s.work, at.capacity);
  return exitKey;
}

uint32_t WinMecInputText(const char* title, uint32_t flags, uint32_t capacity, char* buffer) {
  if (buffer == nullptr || capacity < 2 || capacity > kLargestCapacity) return SVC_BAD_ARGUMENT;
  uint32_t titleWidth = 0;
  SUP_IGNORE_STATUS(
      WinGetLengthAndWidthOfString(title != nullptr ? title : "", nullptr, &titleWidth));
  // The form is as wide as the title plus two, but at least 34: a title of 40 gives 42, one of 20
  // gives 34.
  uint32_t width = titleWidth + 2 > kVerifyWidth ? titleWidth + 2 : kVerifyWidth;
  void* memory = nullptr;
  uint32_t status = SvcAllocateMemory(capacity, 0, kVerifyTextTag, &memory);
  if (status != SVC_OK) return status;
  char* text = static_cast<char*>(memory);
  text[0] = '\0';
  SVC_HANDLE form = 0;
  status = WinAllocateForm(title, kVerifyStyle, -1, -1, 1, width, 1, width, &form);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(WinAddStringToForm(form, 1, flags, 0, 1, capacity, text));
    SUP_IGNORE_STATUS(WinSetStringDisplayWidth(form, 1, kVerifyDisplay));
    status = WinFormCreateError(form);
    if (status == SVC_OK) {
      status = WinEditForm(form);
      // The copy is made whatever WinEditForm returned, so the previous content of `buffer` is
      // replaced even when the form was left without success; the status tells the two cases
      // apart.
      PrvCopyText(buffer, capacity, text);
    }
    SUP_IGNORE_STATUS(WinReleaseForm(form));
  }
  // Wiped only after the form is released, because its field works on this memory.
  explicit_bzero(text, capacity);
  SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
  return status;
}
