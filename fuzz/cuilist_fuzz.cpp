// Fuzzes list fields and tree lists: any item texts, tree insertions, removals and key
// sequences leave every cell of the form's window outside the list and its frame untouched,
// keep the item count the operations give, and end the edit.
//
// Input: byte 0 the list's flags (frames, separator, marking modes), bytes 1-4 its row,
// column, height and width (reaching past the window), then operations: 'i' text NUL (append),
// 't' parent text NUL (tree child), 'r' index (remove), 'R' index (remove a tree item),
// 'c' index (collapse), 'k' two bytes (a key), 's' index (set current), 'e' (edit the form
// over the keys so far); other bytes are skipped.
#include <cstdint>
#include <cstring>
#include <string>

#include "cui/form.h"
#include "cui/keys.h"
#include "cui/list.h"
#include "fuzz_cui.h"

namespace {

using fuzz_cui::Require;

constexpr uint32_t kRows = 20;
constexpr uint32_t kColumns = 60;
constexpr uint32_t kMarker = 0x10FFFF;
constexpr uint32_t kKeysPerEdit = 100;
constexpr uint32_t kFlagChoices[] = {0,
                                     WIN_LIST_SINGLE_FRAME,
                                     WIN_LIST_DOUBLE_FRAME | WIN_LIST_MARK_MANY,
                                     WIN_LIST_NO_SEPARATOR | WIN_LIST_MARK_ONE,
                                     WIN_LIST_MARK_MANY | WIN_LIST_SPACE_MARKS,
                                     WIN_LIST_ENTER_NO_MARK | WIN_LIST_PLAIN_END,
                                     uint32_t{WIN_FIELD_ENTER_ENDS} | WIN_LIST_MARK_ONE};
constexpr uint32_t kKeys[] = {WIN_KEY_UP,
                              WIN_KEY_DOWN,
                              WIN_KEY_PAGE_UP,
                              WIN_KEY_PAGE_DOWN,
                              WIN_KEY_HOME,
                              WIN_KEY_END,
                              WIN_KEY_ENTER,
                              WIN_KEY_BACKSPACE,
                              WIN_KEY_LEFT,
                              WIN_KEY_TAB,
                              0x3F00,
                              0x4000,
                              0x5800,
                              0x5900,
                              ' '};

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  std::string Text() {
    std::string text;
    while (at < size && data[at] != 0) text += static_cast<char>(data[at++]);
    if (at < size) ++at;
    return text;
  }
};

uint32_t Key(Input& in) {
  uint8_t kind = in.Byte();
  uint8_t value = in.Byte();
  if (kind % 2 == 0 || value == 0) return kKeys[value % (sizeof kKeys / sizeof kKeys[0])];
  return value;
}

void DropKeys() {
  uint32_t key = 0;
  while (WinPopKeyStroke(&key) == SVC_OK) {
  }
}

uint32_t Count(SVC_HANDLE form) {
  uint32_t count = 0;
  Require(WinGetNumberOfItems(form, 1, &count) == SVC_OK);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_cui::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  Input in{data, size};
  uint32_t flags = kFlagChoices[in.Byte() % (sizeof kFlagChoices / sizeof kFlagChoices[0])];
  int32_t row = static_cast<int32_t>(in.Byte() % (kRows + 6)) - 3;
  int32_t column = static_cast<int32_t>(in.Byte() % (kColumns + 6)) - 3;
  int32_t height = static_cast<int32_t>(in.Byte() % (kRows + 6)) - 2;
  int32_t width = static_cast<int32_t>(in.Byte() % (kColumns + 6)) - 2;
  SVC_HANDLE form = 0;
  Require(WinAllocateForm(nullptr, 0, 0, 0, kRows, kColumns, 0, 0, &form) == SVC_OK);
  SVC_HANDLE window = 0;
  Require(WinGetFormWindow(form, &window) == SVC_OK);
  {
    WinPin pin(window);
    Require(pin.get() != nullptr);
    for (uint32_t i = 0; i < kRows * kColumns; ++i) pin.get()->cells[i] = {0, kMarker};
  }
  Require(WinAddListToForm(form, 1, flags, row, column, height, width, nullptr) == SVC_OK);
  uint32_t keys = 0;
  while (in.More()) {
    uint8_t op = in.Byte();
    uint32_t before = Count(form);
    switch (op) {
      case 'i': {
        std::string text = in.Text();
        Require(WinAddItem(form, 1, text.c_str(), nullptr, nullptr) == SVC_OK);
        Require(Count(form) == before + 1);
        break;
      }
      case 't': {
        uint32_t parent = in.Byte();
        std::string text = in.Text();
        uint32_t status = WinAddTreeItem(form, 1, parent, text.c_str(), nullptr, nullptr);
        Require(Count(form) == before + (status == SVC_OK ? 1 : 0));
        Require(status == SVC_OK || parent >= before || status == SVC_BAD_ARGUMENT);
        break;
      }
      case 'r': {
        uint32_t index = in.Byte();
        uint32_t status = WinRemoveItem(form, 1, index);
        Require((status == SVC_OK) == (index < before));
        Require(Count(form) == before - (status == SVC_OK ? 1 : 0));
        break;
      }
      case 'R':
        SUP_IGNORE_STATUS(WinRemoveTreeItem(form, 1, in.Byte()));
        Require(Count(form) <= before);
        break;
      case 'c':
        SUP_IGNORE_STATUS(WinCollapseTreeItem(form, 1, in.Byte()));
        Require(Count(form) <= before);
        break;
      case 's':
        SUP_IGNORE_STATUS(WinSetCurrentItem(form, 1, in.Byte()));
        break;
      case 'k':
        if (keys < kKeysPerEdit) {
          Require(WinPushKeyStroke(Key(in)) == SVC_OK);
          ++keys;
        }
        break;
      case 'e': {
        // Escape ends the edit whatever the keys before did; a key among them may end it
        // sooner, and what it left is dropped.
        Require(WinPushKeyStroke(WIN_KEY_ESCAPE) == SVC_OK);
        uint32_t status = WinEditForm(form);
        Require(status == SVC_OK || status == WIN_ESCAPED);
        DropKeys();
        keys = 0;
        break;
      }
      default:
        break;
    }
    char text[64];
    uint32_t current = 0;
    if (WinGetCurrentItem(form, 1, &current) == SVC_OK) {
      Require(current < Count(form));
      Require(WinGetItemText(form, 1, current, text, sizeof text) == SVC_OK);
      Require(std::strlen(text) < sizeof text);
    }
  }
  Require(WinRefreshList(form, 1) == SVC_OK);
  {
    WinPin pin(window);
    for (int32_t r = 0; r < static_cast<int32_t>(kRows); ++r) {
      for (int32_t c = 0; c < static_cast<int32_t>(kColumns); ++c) {
        // A negative size draws no rows or columns, but the frame still has its two sides.
        bool inside = r >= row - 1 && r <= row + (height > 0 ? height : 0) && c >= column - 1 &&
                      c <= column + (width > 0 ? width : 0);
        if (!inside) Require(pin.get()->cells[r * kColumns + c].character == kMarker);
      }
    }
  }
  DropKeys();
  Require(WinReleaseForm(form) == SVC_OK);
  return 0;
}
