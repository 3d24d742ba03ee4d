// Fuzzes the string field's editor: any keys over any capacity from 2 to 4,096 write nothing
// outside the caller's buffer, leave it a terminated UTF-8 text that fits it, and the field
// shows exactly what it stores.
//
// Input: bytes 0-1 the capacity (taken modulo 4,095, plus 2), byte 2 the filter flags, then
// keys of three bytes each: an even first byte picks a navigation or editing key by the
// second, an odd one makes a character of the next two bytes (and the low bits of the first,
// so characters beyond the first plane come too). Every 100 keys, and at the end, the form
// is edited over the keys so far.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cui/form.h"
#include "cui/keys.h"
#include "cui/strfield.h"
#include "fuzz_cui.h"
#include "sup/convert.h"

namespace {

using fuzz_cui::Require;

constexpr uint32_t kRows = 3;
constexpr uint32_t kColumns = 70;
constexpr uint32_t kKeysPerEdit = 100;
constexpr uint8_t kGuard = 0xA5;
constexpr uint32_t kGuardBytes = 16;
constexpr uint32_t kFilters[] = {0,
                                 WIN_STRING_UPPER,
                                 WIN_STRING_LOWER,
                                 WIN_STRING_LETTERS,
                                 WIN_STRING_DIGITS,
                                 WIN_STRING_HEX,
                                 WIN_STRING_KEEP_COLOR,
                                 WIN_STRING_UPPER | WIN_STRING_HEX};
constexpr uint32_t kKeys[] = {WIN_KEY_LEFT,      WIN_KEY_RIGHT,  WIN_KEY_HOME,  WIN_KEY_END,
                              WIN_KEY_BACKSPACE, WIN_KEY_DELETE, WIN_KEY_ENTER, WIN_KEY_ESCAPE,
                              WIN_KEY_TAB,       WIN_KEY_UP,     WIN_KEY_DOWN,  WIN_KEY_F10,
                              WIN_KEY_PAGE_UP,   WIN_KEY_INSERT, WIN_KEY_F1,    0xFFF0};

void DropKeys() {
  uint32_t key = 0;
  while (WinPopKeyStroke(&key) == SVC_OK) {
  }
}

// The field's cells at row 1 from column 1 must be the stored text's first characters, then
// blanks.
void CheckShown(SVC_HANDLE window, const char* stored, uint32_t capacity) {
  uint32_t width = capacity - 1 < 60 ? capacity - 1 : 60;
  if (width > kColumns - 1) width = kColumns - 1;
  std::vector<uint32_t> text(capacity, 0);
  SUP_IGNORE_STATUS(Utf8ToUtf32(text.data(), stored, capacity));
  WinPin pin(window);
  WinCtl* w = pin.get();
  Require(w != nullptr);
  uint32_t cell = 0;
  for (uint32_t i = 0; text[i] != 0 && cell < width; ++i) {
    uint32_t character = WinPrintableCharacter(text[i]);
    uint32_t cells = PrvCharWidth(character);
    if (cell + cells > width) break;
    Require(w->cells[w->bufferColumns + 1 + cell].character == character);
    cell += cells;
  }
  for (; cell < width; ++cell) Require(w->cells[w->bufferColumns + 1 + cell].character == ' ');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_cui::Start();
  // No macro menu: a key standing for Shift-F1 would name files to record into.
  Require(WinEnableSpecialKeys(0) == SVC_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint32_t capacity =
      (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8) % 4095 + 2;
  uint32_t flags = kFilters[data[2] % (sizeof kFilters / sizeof kFilters[0])];
  std::vector<uint8_t> memory(capacity + kGuardBytes, kGuard);
  memory[0] = '\0';
  char* buffer = reinterpret_cast<char*>(memory.data());
  SVC_HANDLE form = 0;
  Require(WinAllocateForm(nullptr, 0, 0, 0, kRows, kColumns, 0, 0, &form) == SVC_OK);
  SVC_HANDLE window = 0;
  Require(WinGetFormWindow(form, &window) == SVC_OK);
  Require(WinAddStringToForm(form, 1, flags, 1, 1, capacity, buffer) == SVC_OK);
  uint32_t keys = 0;
  auto edit = [&] {
    Require(WinPushKeyStroke(WIN_KEY_F10) == SVC_OK);
    Require(WinPushKeyStroke(WIN_KEY_ESCAPE) == SVC_OK);
    Require(WinPushKeyStroke(WIN_KEY_ESCAPE) == SVC_OK);
    uint32_t status = WinEditForm(form);
    Require(status == SVC_OK || status == WIN_ESCAPED);
    DropKeys();
    keys = 0;
    for (uint32_t i = 0; i < kGuardBytes; ++i) Require(memory[capacity + i] == kGuard);
    Require(std::memchr(buffer, 0, capacity) != nullptr);
    Require(Utf8Valid(buffer) == 1);
    CheckShown(window, buffer, capacity);
  };
  for (size_t at = 3; at + 3 <= size; at += 3) {
    uint32_t key = 0;
    if (data[at] % 2 == 0) {
      key = kKeys[data[at + 1] % (sizeof kKeys / sizeof kKeys[0])];
    } else {
      key = (static_cast<uint32_t>(data[at] >> 1) & 0x1F) << 16 |
            static_cast<uint32_t>(data[at + 1]) << 8 | data[at + 2];
      if (key == 0) key = ' ';
    }
    Require(WinPushKeyStroke(key) == SVC_OK);
    if (++keys == kKeysPerEdit) edit();
  }
  edit();
  Require(WinReleaseForm(form) == SVC_OK);
  return 0;
}
