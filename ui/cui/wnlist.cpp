// List fields and tree lists: items, marks, the current item and its scrolling, type-ahead,
// drawing with the tree lines and the frame, and the list's edit loop.
#include <cstring>

#include "cui/keys.h"
#include "cui/list.h"
#include "sup/convert.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "wnint.h"

namespace {

constexpr const char* kItemTag = "Win: LstItm";
constexpr const char* kFieldTag = "Win: FldCtl";
constexpr uint32_t kIdlePeriodMs = 100;
// Larger than an index in use; Edit takes it to mean that no current item has been signalled yet.
constexpr uint32_t kNoIndex = UINT32_MAX;
// A tree prefix is drawn from one line of this many bytes.
constexpr uint32_t kTreeLine = 1023;
constexpr uint32_t kEventNoKey = 55;
constexpr uint32_t kNextFieldKey = 0xFFF1;

enum : uint32_t {
  kKeyF5 = 0x3F00,
  kKeyF6 = 0x4000,
  kKeyF15 = 0x5800,
  kKeyF16 = 0x5900,
};

// Graphic numbers of the line sets used here.
enum : uint32_t {
  kCornerTopLeft = 0,
  kCornerTopRight = 2,
  kTee = 3,
  kCornerBottomLeft = 6,
  kCornerBottomRight = 8,
  kHorizontal = 9,
  kVertical = 10,
  kArrowUp = 15,
  kArrowDown = 16,
};

// One list field. The form knows it by its common part, which must stay the first member because
// ListOf casts the field pointer back to this type. Items form one flat linked list in display
// order; a tree is expressed just by their prefix lengths and flags.
struct WinLstCtl {
  WinFldCtl common;
  SVC_LIST items;
  SVC_HANDLE window;
  // Index of the current item, kept on the same item when others are inserted or removed before
  // it. It can be out of range when the list is empty, so users go through ItemAt or compare it
  // with count.
  uint32_t current;
  // Index of the item in the first row of the field.
  uint32_t top;
  uint32_t count;
  // Set when tree items are added or removed. The prefixes are recomputed by the next Draw that
  // isn't deferred or hidden, so many changes cost one pass.
  uint32_t treeStale;
  // The item last found by its index (or linked in), from which a later index at or after it
  // is walked to: filling or updating a list item after item stays linear. Forgotten whenever
  // an item is freed.
  WinLstItm* seen;
  uint32_t seenIndex;
  // The child last appended to a tree item, and that item: the next append to the same item
  // goes straight after it instead of walking past every child before it, so filling a level
  // stays linear. Forgotten whenever any other item is linked in or freed.
  WinLstItm* tailParent;
  uint32_t tailParentIndex;
  WinLstItm* tail;
  uint32_t tailIndex;
  // The caller's pointer, not a copy; it is read at each framed Draw and must stay valid as long
  // as the list uses it.
  const char* heading;
  // Receives the chosen item's data when the caller of WinAddListToForm gave no result of its own.
  WinItemData defaultResult;
  // The text typed so far, already upper-cased. FindByName stores it when an item matches, so it
  // stays a prefix that some item had at that time.
  char typeAhead[WIN_TYPE_AHEAD_BYTES];
};

constexpr auto Number = PrvNumberVariant;

// Here and in Next the casts rely on the link being at the start of WinLstItm.
WinLstItm* First(WinLstCtl* l) {
  return reinterpret_cast<WinLstItm*>(l->items.first);
}

WinLstItm* Next(WinLstItm* item) {
  return reinterpret_cast<WinLstItm*>(item->link.next);
}

// Walks from the remembered item when that lies at or before the index, otherwise from the first.
// With item 500 remembered, 502 takes two steps but 499 takes 499 steps from the start. Even a
// plain lookup thus changes the control. An index past the end gives null and leaves the memory
// alone.
WinLstItm* ItemAt(WinLstCtl* l, uint32_t index) {
  if (index >= l->count) return nullptr;
  const bool onward = l->seen != nullptr && l->seenIndex <= index;
  WinLstItm* item = onward ? l->seen : First(l);
  for (uint32_t i = onward ? l->seenIndex : 0; i < index && item != nullptr; ++i) item = Next(item);
  l->seen = item;
  l->seenIndex = index;
  return item;
}

// The two tail indexes keep their old values; they mean something only while the pointers are set.
void ForgetTail(WinLstCtl* l) {
  l->tailParent = nullptr;
  l->tail = nullptr;
}

// Must run before an item is released, since either memory may point at it. The tail goes too,
// because removing an item shifts the indexes after it.
void ForgetSeen(WinLstCtl* l) {
  l->seen = nullptr;
  ForgetTail(l);
}

// An item's text buffer holds the tree prefix followed by the caller's text; a plain item has a
// prefix length of 0.
const char* CallerText(const WinLstItm* item) {
  return item->text + item->prefixLength;
}

uint32_t Level(const WinLstItm* item) {
  return item->prefixLength / 2;
}

bool Marking(const WinLstCtl* l) {
  return (l->common.flags & (WIN_LIST_MARK_ONE | WIN_LIST_MARK_MANY)) != 0;
}

bool Active(const WinLstCtl* l) {
  return (l->common.flags & WIN_LIST_INACTIVE) == 0;
}

// At least 1, so that the "height - 1" in the scrolling code can't wrap around to a huge number.
uint32_t Height(const WinLstCtl* l) {
  return l->common.height > 0 ? static_cast<uint32_t>(l->common.height) : 1;
}

// Lowlight wins over marks and activity. Otherwise an active list uses 8 to 13 and an inactive one
// 14 to 19: a marked current item in an active list is 8 + 2 + 3 = 13.
uint32_t ItemColor(const WinLstCtl* l, const WinLstItm* item, bool current) {
  if ((item->flags & WIN_ITEM_LOWLIGHT) != 0) return current ? 7 : 6;
  uint32_t base = Active(l) ? 8 : 14;
  if ((item->flags & WIN_ITEM_MARKED) != 0)
    base += 2;
  else if ((item->flags & WIN_ITEM_PARENT_MARKED) != 0)
    base += 1;
  return current ? base + 3 : base;
}

// One pass in display order. The line buffer carries down, for each level, whether a branch still
// continues below. If A has a last child A1 and a following sibling B, A gets tee and horizontal,
// A1 gets vertical, blank, corner and horizontal, and B gets corner and horizontal. This depends
// on WIN_ITEM_LAST_CHILD being right for each tree item.
void RecomputeTreeLines(WinLstCtl* l) {
  l->treeStale = 0;
  char line[kTreeLine];
  std::memset(line, ' ', sizeof line);
  for (WinLstItm* item = First(l); item != nullptr; item = Next(item)) {
    uint32_t length = item->prefixLength;
    if (length < 2 || length > kTreeLine) continue;
    bool last = (item->flags & WIN_ITEM_LAST_CHILD) != 0;
    line[length - 2] = static_cast<char>(last ? kCornerBottomLeft : kTee);
    line[length - 1] = static_cast<char>(kHorizontal);
    std::memcpy(item->text, line, length);
    // What items further down show in this column: the branch goes on after a middle child and
    // ends after the last one.
    line[length - 2] = last ? ' ' : static_cast<char>(kVertical);
    line[length - 1] = ' ';
  }
}

// Writes the prefix and the text of an item from the cursor column; returns the columns used.
uint32_t DrawItemText(WinLstCtl* l, const WinLstItm* item, int32_t row, int32_t column,
                      uint32_t width, uint32_t color) {
  SVC_HANDLE window = l->window;
  uint32_t used = 0;
  // The tree lines keep the list's normal color, so marks and the current bar start at the text.
  SUP_IGNORE_STATUS(WinSetColor(window, Active(l) ? 8 : 14));
  const char* p = item->text;
  const char* prefixEnd = item->text + item->prefixLength;
  while (p < prefixEnd && *p != '\0') {
    uint8_t byte = static_cast<uint8_t>(*p);
    // Prefix bytes below 32 are graphic numbers written by RecomputeTreeLines, one cell each;
    // other bytes are read as characters.
    uint32_t character = byte < 32 ? WIN_GRAPHIC | kLineSingle[byte % WIN_LINE_SET] : PrvGetChar(p);
    const char* next = byte < 32 ? p + 1 : PrvNextChar(p);
    uint32_t cells = byte < 32 ? 1 : PrvCharWidth(character);
    if (next > prefixEnd || used + cells > width) break;
    SUP_IGNORE_STATUS(PrvPutCharacterAt(window, row, column + static_cast<int32_t>(used),
                                        byte == 0 ? ' ' : character));
    used += cells;
    p = next;
  }
  SUP_IGNORE_STATUS(WinSetColor(window, color));
  for (p = prefixEnd; *p != '\0'; p = PrvNextChar(p)) {
    uint32_t character = WinPrintableCharacter(PrvGetChar(p));
    uint32_t cells = PrvCharWidth(character);
    // A wide character that would cross the edge is left out whole; DrawItem fills the cell it
    // leaves.
    if (used + cells > width) break;
    SUP_IGNORE_STATUS(
        PrvPutCharacterAt(window, row, column + static_cast<int32_t>(used), character));
    used += cells;
  }
  return used;
}

// The field's size as drawn: never more cells than the window's buffer holds, whatever the
// caller set.
struct Extent {
  uint32_t height;
  uint32_t width;
};

Extent DrawnExtent(const WinLstCtl* l) {
  uint32_t rows = 0, columns = 0;
  // With no buffer size known nothing can be drawn within bounds, so the extent is empty.
  if (PrvGetBufferSize(l->window, &rows, &columns) != SVC_OK) return {0, 0};
  auto clamp = [](int32_t value, uint32_t limit) -> uint32_t {
    if (value <= 0) return 0;
    return static_cast<uint32_t>(value) < limit ? static_cast<uint32_t>(value) : limit;
  };
  return {clamp(l->common.height, rows + 1), clamp(l->common.width, columns + 1)};
}

// Takes off the arrow column and, if present, the separator column: a field 20 wide leaves 18
// cells for text, or 19 without the separator. Draw starts the text at the matching column, so
// both must change together.
uint32_t TextWidth(const WinLstCtl* l, uint32_t width) {
  uint32_t margin = (l->common.flags & WIN_LIST_NO_SEPARATOR) != 0 ? 1 : 2;
  return width > margin ? width - margin : 0;
}

// Gives the form's handler the first chance to draw. Color and position are set before the event,
// so the handler can write at once; when it leaves event[6] at 0, the item is drawn here and
// filled with blanks up to the text width.
void DrawItem(WinLstCtl* l, SVC_HANDLE form, uint32_t id, WinLstItm* item, int32_t row,
              int32_t column, uint32_t fieldWidth, bool current) {
  if (fieldWidth <= 1) return;
  uint32_t width = TextWidth(l, fieldWidth);
  SVC_HANDLE window = l->window;
  SUP_IGNORE_STATUS(WinSyncChar(window));
  uint32_t color = ItemColor(l, item, current);
  SUP_IGNORE_STATUS(WinSetColor(window, color));
  SUP_IGNORE_STATUS(WinSetPos(window, row, column));
  SVC_VARIANT event[7] = {Number(0),
                          Number(0),
                          Number(width),
                          Number(color),
                          Number(Active(l) ? 1 : 0),
                          Number(current ? 1 : 0),
                          Number(0)};
  event[0].type = SVC_VT_POINTER;
  event[0].value.pointer = item;
  event[1].type = SVC_VT_HANDLE;
  event[1].value.u64 = window;
  SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, WIN_EVENT_LIST_DRAW_ITEM, event));
  if (event[6].value.u32 == 0) {
    uint32_t used = DrawItemText(l, item, row, column, width, color);
    // With this flag the highlight ends with the text instead of running to the edge of the field.
    if ((l->common.flags & WIN_LIST_PLAIN_END) != 0) SUP_IGNORE_STATUS(WinSetColor(window, 0));
    for (uint32_t k = used; k < width; ++k) {
      SUP_IGNORE_STATUS(PrvPutCharacterAt(window, row, column + static_cast<int32_t>(k), ' '));
    }
  }
  SUP_IGNORE_STATUS(WinSyncChar(window));
  SUP_IGNORE_STATUS(WinSetColor(window, 0));
}

// Redraws the whole field unless drawing is deferred or the field is hidden. Callers may therefore
// call it after any change and hold it back by raising deferCount around a group of changes.
void Draw(WinLstCtl* l, SVC_HANDLE form, uint32_t id) {
  if (l->common.deferCount > 0 || (l->common.flags & WIN_FIELD_HIDDEN) != 0) return;
  if (l->treeStale != 0) RecomputeTreeLines(l);
  SVC_HANDLE window = l->window;
  const WinFldCtl& c = l->common;
  Extent extent = DrawnExtent(l);
  if ((c.flags & (WIN_LIST_SINGLE_FRAME | WIN_LIST_DOUBLE_FRAME)) != 0) {
    SUP_IGNORE_STATUS(WinSetColor(window, Active(l) ? 5 : 6));
    // The frame lies one cell outside the field, and PrvDrawBox takes distances to the far edges
    // rather than counts. A field of 5 rows at row 3 has its top edge at row 2 and its bottom edge
    // at 2 + 6 = 8.
    PrvDrawBox(window, l->heading, c.row - 1, c.column - 1, static_cast<int32_t>(extent.height) + 1,
               static_cast<int32_t>(extent.width) + 1, c.flags);
    SUP_IGNORE_STATUS(WinSetColor(window, 0));
  }
  bool separator = (c.flags & WIN_LIST_NO_SEPARATOR) == 0;
  int32_t textColumn = c.column + (separator ? 2 : 1);
  WinLstItm* item = ItemAt(l, l->top);
  for (uint32_t i = 0; i < extent.height; ++i) {
    int32_t row = c.row + static_cast<int32_t>(i);
    uint32_t index = l->top + i;
    SUP_IGNORE_STATUS(WinSetColor(window, 5));
    if (extent.width > 0) {
      uint32_t mark = ' ';
      if (i == 0 && l->top > 0 && l->top <= l->count) mark = WIN_GRAPHIC | kLineSingle[kArrowUp];
      // At this point item is still the one for this row, so an item after it lies below the
      // field. In a field one row high this arrow replaces the up arrow.
      if (i + 1 == extent.height && item != nullptr && Next(item) != nullptr) {
        mark = WIN_GRAPHIC | kLineSingle[kArrowDown];
      }
      SUP_IGNORE_STATUS(PrvPutCharacterAt(window, row, c.column, mark));
    }
    if (separator && extent.width > 1) {
      SUP_IGNORE_STATUS(
          PrvPutCharacterAt(window, row, c.column + 1, WIN_GRAPHIC | kLineSingle[kVertical]));
    }
    if (item != nullptr) {
      DrawItem(l, form, id, item, row, textColumn, extent.width, index == l->current);
      item = Next(item);
    } else {
      // Rows past the last item are blanked, or items removed since the last draw would stay
      // visible.
      SUP_IGNORE_STATUS(WinSetColor(window, 0));
      for (uint32_t k = 0; k < TextWidth(l, extent.width); ++k) {
        SUP_IGNORE_STATUS(
            PrvPutCharacterAt(window, row, textColumn + static_cast<int32_t>(k), ' '));
      }
    }
  }
  SUP_IGNORE_STATUS(WinSetColor(window, 0));
}

void Blank(WinLstCtl* l) {
  const WinFldCtl& c = l->common;
  Extent extent = DrawnExtent(l);
  SUP_IGNORE_STATUS(WinSetColor(l->window, 0));
  for (uint32_t i = 0; i < extent.height; ++i) {
    for (uint32_t k = 0; k < extent.width; ++k) {
      SUP_IGNORE_STATUS(PrvPutCharacterAt(l->window, c.row + static_cast<int32_t>(i),
                                          c.column + static_cast<int32_t>(k), ' '));
    }
  }
}

// Puts the item in the middle: with height 10, index 25 gives top 20, and index 3 gives top 0
// because top can't go below the first item.
void CenterOn(WinLstCtl* l, uint32_t index) {
  uint32_t height = Height(l);
  l->top = index < height / 2 ? 0 : index - height / 2;
}

// Scrolls just when the index lies outside the rows shown, so a move within the view doesn't shift
// the list. The index isn't checked here; callers pass one that exists.
void SetCurrent(WinLstCtl* l, uint32_t index) {
  l->current = index;
  uint32_t height = Height(l);
  if (index < l->top || index > l->top + height - 1) CenterOn(l, index);
}

// Accepts null, so callers can pass the result of ItemAt directly. An item that can't be marked
// returns before the loop below, so in a list with a single mark the earlier mark survives the
// attempt.
void Mark(WinLstCtl* l, WinLstItm* item) {
  if (item == nullptr || !Marking(l) || (item->flags & WIN_ITEM_NO_MARK) != 0) return;
  if ((l->common.flags & WIN_LIST_MARK_MANY) == 0) {
    for (WinLstItm* other = First(l); other != nullptr; other = Next(other)) {
      other->flags &= ~WIN_ITEM_MARKED;
    }
  }
  item->flags |= WIN_ITEM_MARKED;
}

void Unmark(WinLstCtl* l, WinLstItm* item) {
  if (item != nullptr && Marking(l)) item->flags &= ~WIN_ITEM_MARKED;
}

void UnmarkAll(WinLstCtl* l) {
  for (WinLstItm* item = First(l); item != nullptr; item = Next(item)) {
    item->flags &= ~WIN_ITEM_MARKED;
  }
}

// Does nothing in a list that allows one mark, where marking all would break that rule.
void MarkAll(WinLstCtl* l) {
  if ((l->common.flags & WIN_LIST_MARK_MANY) == 0) return;
  for (WinLstItm* item = First(l); item != nullptr; item = Next(item)) {
    if ((item->flags & WIN_ITEM_NO_MARK) == 0) item->flags |= WIN_ITEM_MARKED;
  }
}

uint32_t NewItem(const char* text, uint32_t prefixLength, const WinItemData* data,
                 WinLstItm** out) {
  size_t length = std::strlen(text);
  // The size is passed as 32 bits; without this check a huge text would wrap to a small allocation
  // and the copy would run past it.
  if (length > UINT32_MAX - sizeof(WinLstItm) - prefixLength) return SVC_BAD_ARGUMENT;
  void* memory = nullptr;
  uint32_t status = SvcAllocateMemory(
      static_cast<uint32_t>(sizeof(WinLstItm) + prefixLength + length), 0, kItemTag, &memory);
  if (status != SVC_OK) return status;
  auto* item = static_cast<WinLstItm*>(memory);
  std::memset(item, 0, sizeof *item);
  if (data != nullptr) item->data = *data;
  // Blanks stand in for the tree lines until RecomputeTreeLines fills them in.
  std::memset(item->text, ' ', prefixLength);
  std::memcpy(item->text + prefixLength, text, length + 1);
  item->prefixLength = prefixLength;
  *out = item;
  return SVC_OK;
}

// Links an item in at an index as inserting does: 0 first, -1 or past the end last. `before`,
// when the caller knows it, is the item at the index before.
void Link(WinLstCtl* l, int32_t index, WinLstItm* item, WinLstItm* before) {
  // Another item is going in, so the remembered tail may no longer be the last child or its index
  // may shift. WinInsertTreeItem sets it again after a successful append.
  ForgetTail(l);
  // For an index past the end ItemAt gives null, and the item then goes last, just as for -1.
  if (before == nullptr && index > 0) before = ItemAt(l, static_cast<uint32_t>(index) - 1);
  if (index == 0) {
    SUP_IGNORE_STATUS(SvcAddItemToStartOfList(&l->items, item));
  } else if (before == nullptr) {
    SUP_IGNORE_STATUS(SvcAddItemToEndOfList(&l->items, item));
  } else {
    SUP_IGNORE_STATUS(SvcInsertItemInList(&l->items, before, item));
  }
  ++l->count;
  // Keeps the same item current: with 3 items and current 1, inserting at 0 makes it 2. Cast to
  // unsigned, -1 is larger than any current index, so an append moves nothing. In an empty list
  // count is now 1 and current stays 0, on the new item.
  if (static_cast<uint32_t>(index) <= l->current && l->current < l->count - 1) ++l->current;
  // The item linked in is where its index says, and the walk to the next one starts there.
  l->seen = item;
  l->seenIndex = index == 0 ? 0 : before == nullptr ? l->count - 1 : static_cast<uint32_t>(index);
}

// Takes the item out and frees it; the pointer is dead afterwards, and callers must fetch
// neighbours anew.
void Unlink(WinLstCtl* l, uint32_t index, WinLstItm* item) {
  ForgetSeen(l);
  SUP_IGNORE_STATUS(SvcRemoveItemFromList(&l->items, item));
  SUP_IGNORE_STATUS(SvcReleaseMemory(item));
  --l->count;
  if (index >= l->count && l->count > 0) SetCurrent(l, l->count - 1);
  // Stays on the same item when one before it goes: current 5 becomes 4 after removing 2. If the
  // current item itself goes, the index stays and the item after it becomes current.
  if (index < l->current) --l->current;
}

void FreeItems(WinLstCtl* l) {
  // The remembered items are about to be released with the list.
  ForgetSeen(l);
  SUP_IGNORE_STATUS(SvcReleaseList(&l->items));
  l->count = 0;
}

// Makes the first item whose text after the prefix starts with the typed text (ASCII letters
// compared upper-cased) current; 2003 and nothing changed when none does.
uint32_t FindByName(WinLstCtl* l, const char* typed) {
  char text[WIN_TYPE_AHEAD_BYTES];
  size_t n = 0;
  // Leaves room for the terminator; typed text beyond the buffer is cut.
  for (; typed[n] != '\0' && n + 1 < sizeof text; ++n) {
    char c = typed[n];
    text[n] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  text[n] = '\0';
  uint32_t index = 0;
  for (WinLstItm* item = First(l); item != nullptr; item = Next(item), ++index) {
    const char* name = CallerText(item);
    size_t k = 0;
    for (; k < n && name[k] != '\0'; ++k) {
      char c = name[k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != text[k]) break;
    }
    // Fewer equal characters than typed: either a letter differs or the name is too short. An
    // empty typed text would match the first item.
    if (k != n) continue;
    l->current = index;
    // Stored after a match, so a key that leads to no item is dropped and the text typed before it
    // stays usable.
    std::memcpy(l->typeAhead, text, n + 1);
    CenterOn(l, index);
    return SVC_OK;
  }
  return WIN_UNKNOWN_FIELD;
}

// Drops the last character of the type-ahead.
void DropTypedCharacter(WinLstCtl* l) {
  size_t length = std::strlen(l->typeAhead);
  while (length > 0) {
    --length;
    // UTF-8 continuation bytes look like 10xxxxxx, so the loop steps back over them to the first
    // byte. For the bytes C3 A9 it passes A9 and cuts at C3, removing the whole character.
    if ((static_cast<uint8_t>(l->typeAhead[length]) & 0xC0) != 0x80) break;
  }
  l->typeAhead[length] = '\0';
}

// Tries the typed text with one more character. With "SE" stored, the key "r" gives "SEr", which
// is folded to "SER" and finds "Server".
void TypeAhead(WinLstCtl* l, uint32_t key) {
  char typed[WIN_TYPE_AHEAD_BYTES];
  size_t length = std::strlen(l->typeAhead);
  char encoded[8] = {};
  const uint32_t character[2] = {key, 0};
  SUP_IGNORE_STATUS(Utf32ToUtf8Char(encoded, character, 1) == nullptr);
  size_t size = std::strlen(encoded);
  // A key with no encoding, or one for which the buffer has no room, is ignored.
  if (size == 0 || length + size >= WIN_TYPE_AHEAD_BYTES - 1) return;
  std::memcpy(typed, l->typeAhead, length);
  std::memcpy(typed + length, encoded, size + 1);
  SUP_IGNORE_STATUS(FindByName(l, typed));
}

uint32_t ProcessMessage(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT* variants);

// The message function doubles as the type tag: a field is a list exactly when its kind is
// ProcessMessage. Without this check the cast would read another field type as a list.
WinLstCtl* ListOf(WinFldCtl* field) {
  if (field == nullptr || field->kind != ProcessMessage) return nullptr;
  return reinterpret_cast<WinLstCtl*>(field);
}

template <typename Action>
uint32_t WithList(SVC_HANDLE form, uint32_t id, Action action) {
  WinFldCtl* field = nullptr;
  uint32_t status = WinGetField(form, id, &field);
  if (status != SVC_OK) return status;
  WinLstCtl* list = ListOf(field);
  if (list == nullptr) return WIN_UNKNOWN_FIELD;
  return action(list);
}

template <typename Action>
uint32_t WithItem(SVC_HANDLE form, uint32_t id, uint32_t index, Action action) {
  return WithList(form, id, [&](WinLstCtl* l) -> uint32_t {
    WinLstItm* item = ItemAt(l, index);
    if (item == nullptr) return WIN_UNKNOWN_FIELD;
    return action(l, item);
  });
}

// The current item, 2003 when the current index holds none.
template <typename Action>
uint32_t WithCurrent(SVC_HANDLE form, uint32_t id, Action action) {
  return WithList(form, id, [&](WinLstCtl* l) -> uint32_t {
    WinLstItm* item = ItemAt(l, l->current);
    if (item == nullptr) return WIN_UNKNOWN_FIELD;
    return action(l, item);
  });
}

// Any result but SVC_OK, including a handled hot key, signals the idle event and waits up to one
// idle period before the next try.
uint32_t ReadKey(SVC_HANDLE form, uint32_t id, WinLstCtl* l) {
  uint32_t key = 0;
  while (WinGetKey(l->window, &key) != SVC_OK) {
    SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, kEventNoKey, nullptr));
    PrvPhyWait(kIdlePeriodMs);
  }
  SVC_VARIANT replaced = Number(key);
  SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, WIN_EVENT_KEY, &replaced));
  // The handler gets the variant by address, so it can exchange the key; the list acts on what it
  // left there.
  return replaced.value.u32;
}

// One move key; false when the key leaves the field.
bool Move(WinLstCtl* l, uint32_t key) {
  uint32_t height = Height(l);
  bool none = l->count == 0;
  bool last = none || l->current + 1 >= l->count;
  switch (key) {
    case WIN_KEY_HOME:
      // Moving ends the type-ahead, so the next letter starts a new search. Up and Down at the
      // ends of the list return before this and leave it.
      l->typeAhead[0] = '\0';
      if (!none && l->current > 0) l->current = l->top = 0;
      return true;
    case WIN_KEY_END:
      l->typeAhead[0] = '\0';
      if (!last) {
        l->current = l->count - 1;
        // Scrolls just far enough to make the last item the bottom row: with height 10 and current
        // 34, top becomes 25.
        if (l->current >= l->top + height) l->top = l->current - height + 1;
      }
      return true;
    case WIN_KEY_UP:
      if (none || l->current == 0) return false;
      l->typeAhead[0] = '\0';
      --l->current;
      if (l->current < l->top) l->top = l->current;
      return true;
    case WIN_KEY_PAGE_UP:
      if (none || l->current == 0) return false;
      l->typeAhead[0] = '\0';
      // The first press goes to the top row, the next one a page back. With height 10, top 20 and
      // current 25, the current item becomes 20, then 11 with top 11; item 20 is now the bottom
      // row, so pages overlap by one row.
      if (l->current == l->top) {
        l->current = l->current > height - 1 ? l->current - (height - 1) : 0;
        l->top = l->current;
      } else {
        l->current = l->top;
      }
      return true;
    case WIN_KEY_DOWN:
      if (last) return false;
      l->typeAhead[0] = '\0';
      ++l->current;
      if (l->current >= l->top + height) l->top = l->current - height + 1;
      return true;
    case WIN_KEY_PAGE_DOWN: {
      if (last) return false;
      l->typeAhead[0] = '\0';
      // The last row that holds an item, which lies above the field's last row when the list ends
      // earlier.
      uint32_t bottom = l->top + height - 1 < l->count - 1 ? l->top + height - 1 : l->count - 1;
      if (l->current != bottom) {
        l->current = bottom;
      } else if (l->current + height - 1 < l->count) {
        l->current += height - 1;
        l->top += height - 1;
      } else {
        // Less than a page is left, so the last item becomes current in the bottom row, or top is
        // 0 when the list is shorter than the field.
        l->current = l->count - 1;
        l->top = l->current < height - 1 ? 0 : l->current - height + 1;
      }
      return true;
    }
    default:
      // Not a move key; returning true lets Edit hand it to OtherKey.
      return true;
  }
}

void OtherKey(WinLstCtl* l, uint32_t key) {
  if (l->count == 0) return;
  switch (key) {
    case WIN_KEY_BACKSPACE:
      if (l->typeAhead[0] == '\0') return;
      DropTypedCharacter(l);
      // The shorter text is searched again from the first item, which may move the current item
      // back. When nothing is left, the current item stays.
      if (l->typeAhead[0] != '\0') {
        char typed[WIN_TYPE_AHEAD_BYTES];
        std::memcpy(typed, l->typeAhead, sizeof typed);
        SUP_IGNORE_STATUS(FindByName(l, typed));
      }
      return;
    case kKeyF5:
      Mark(l, ItemAt(l, l->current));
      return;
    case kKeyF6:
      Unmark(l, ItemAt(l, l->current));
      return;
    case kKeyF15:
      MarkAll(l);
      return;
    case kKeyF16:
      UnmarkAll(l);
      return;
    default:
      break;
  }
  // Control and extended keys not handled above are ignored; the rest is taken as a single
  // character.
  if (key < 32 || key > 255) return;
  // Without the flag, or in a list without marks, a space is ordinary type-ahead text.
  if (key == ' ' && (l->common.flags & WIN_LIST_SPACE_MARKS) != 0 && Marking(l)) {
    WinLstItm* item = ItemAt(l, l->current);
    if (item != nullptr && (item->flags & WIN_ITEM_MARKED) != 0) {
      Unmark(l, item);
    } else {
      Mark(l, item);
    }
    return;
  }
  TypeAhead(l, key);
}

// Runs the field until a key ends it and returns that key to the form. Each round signals a
// changed current item, reads a key, acts on it and redraws. The item's data is written to the
// field's value on the way out, except after Escape or when there is no current item.
uint32_t Edit(SVC_HANDLE form, uint32_t id, WinLstCtl* l) {
  while (l->common.deferCount > 0) SUP_IGNORE_STATUS(WinEndDeferField(form, id));
  // Remembers what was last signalled, so the event is sent once per change of index and once on
  // entry if the list has items.
  uint32_t signalled = kNoIndex;
  bool keepMarks = (l->common.flags & WIN_LIST_ENTER_NO_MARK) != 0;
  uint32_t key = 0;
  for (;;) {
    if (l->count > 0 && l->current != signalled) {
      signalled = l->current;
      SVC_VARIANT current = Number(l->current);
      SUP_IGNORE_STATUS(WinSignalFieldEvent(form, id, WIN_EVENT_LIST_CURRENT, &current));
    }
    key = ReadKey(form, id, l);
    if (key == WIN_KEY_ENTER || key == WIN_KEY_F10) {
      // The mark is set before the event so that the handler and the screen see the chosen item
      // marked.
      if (!keepMarks) Mark(l, ItemAt(l, l->current));
      Draw(l, form, id);
      SVC_VARIANT chosen[2] = {Number(l->current), Number(key)};
      uint32_t answer = WinSignalFieldEvent(form, id, WIN_EVENT_LIST_CHOSEN, chosen);
      // A nonzero answer refuses the choice. With answer 0, F10 ends the edit, while Enter ends it
      // just for a field with WIN_FIELD_ENTER_ENDS. When the edit goes on, the mark is taken back
      // below.
      if (answer == 0 && (key == WIN_KEY_F10 || (l->common.flags & WIN_FIELD_ENTER_ENDS) != 0)) {
        break;
      }
      if (!keepMarks) Unmark(l, ItemAt(l, l->current));
      Draw(l, form, id);
      continue;
    }
    if (key == WIN_KEY_LEFT || key == WIN_KEY_RIGHT || key == WIN_KEY_TAB ||
        key == WIN_PREVIOUS_FIELD_KEY || key == kNextFieldKey) {
      break;
    }
    if (key == WIN_KEY_ESCAPE) {
      // Escape gives up the choice: marks are cleared and the value is left as it was.
      UnmarkAll(l);
      Draw(l, form, id);
      break;
    }
    // Up at the first item and Down or Page Down at the last leave the field, so the form can move
    // on to another one.
    if (!Move(l, key)) break;
    OtherKey(l, key);
    Draw(l, form, id);
  }
  WinLstItm* item = ItemAt(l, l->current);
  if (key != WIN_KEY_ESCAPE && item != nullptr && l->common.value != nullptr) {
    std::memcpy(l->common.value, &item->data, sizeof item->data);
  }
  return key;
}

// The entry through which the form drives the field, and also the tag that ListOf checks. Messages
// it doesn't handle are answered with SVC_OK.
uint32_t ProcessMessage(SVC_HANDLE form, uint32_t id, uint32_t message, SVC_VARIANT* variants) {
  WinFldCtl* field = nullptr;
  if (WinGetField(form, id, &field) != SVC_OK) return WIN_UNKNOWN_FIELD;
  WinLstCtl* l = ListOf(field);
  if (l == nullptr) return WIN_UNKNOWN_FIELD;
  switch (message) {
    case WIN_MSG_DISPLAY:
      // A nonzero value draws the list as active; zero or no variants draws it in the inactive
      // colors.
      if (variants != nullptr && variants->value.u32 != 0) {
        l->common.flags &= ~WIN_LIST_INACTIVE;
      } else {
        l->common.flags |= WIN_LIST_INACTIVE;
      }
      Draw(l, form, id);
      return SVC_OK;
    case WIN_MSG_EDIT: {
      uint32_t key = Edit(form, id, l);
      // Hands the key that ended the edit back in the caller's first variant.
      if (variants != nullptr) variants->value.u32 = key;
      return SVC_OK;
    }
    case WIN_MSG_RELEASE:
      // Frees the items; the control itself isn't released here.
      FreeItems(l);
      return SVC_OK;
    case WIN_MSG_ERASE:
      Blank(l);
      return SVC_OK;
    default:
      return SVC_OK;
  }
}

// Inserts an item in the list and redraws it; `before` as for Link.
uint32_t Insert(SVC_HANDLE form, uint32_t id, WinLstCtl* l, int32_t index, const char* text,
                uint32_t prefixLength, const WinItemData* data, WinLstItm* before,
                WinLstItm** out) {
  WinLstItm* item = nullptr;
  uint32_t status = NewItem(text, prefixLength, data, &item);
  // Nothing has been linked yet, so a failed allocation leaves the list as it was.
  if (status != SVC_OK) return status;
  Link(l, index, item, before);
  if (out != nullptr) *out = item;
  Draw(l, form, id);
  return SVC_OK;
}

uint32_t Remove(SVC_HANDLE form, uint32_t id, WinLstCtl* l, uint32_t index) {
  WinLstItm* item = ItemAt(l, index);
  if (item == nullptr) return WIN_UNKNOWN_FIELD;
  Unlink(l, index, item);
  Draw(l, form, id);
  return SVC_OK;
}

// Removes the descendants of an expanded item and clears its expanded bit.
void Collapse(SVC_HANDLE form, uint32_t id, WinLstCtl* l, uint32_t index, WinLstItm* item) {
  if ((item->flags & WIN_ITEM_EXPANDED) == 0) return;
  // Each Remove would otherwise redraw the list; callers draw once after the collapse.
  ++l->common.deferCount;
  for (WinLstItm* next = Next(item); next != nullptr && next->prefixLength > item->prefixLength;
       next = Next(item)) {
    // The descendants directly follow the item, and after each removal the next one moves up to
    // index + 1. The loop asks for Next(item) again because the old one has been freed.
    SUP_IGNORE_STATUS(Remove(form, id, l, index + 1));
  }
  item->flags &= ~WIN_ITEM_EXPANDED;
  l->treeStale = 1;
  --l->common.deferCount;
}

}  // namespace

uint32_t WinAddListToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row, int32_t column,
                          int32_t height, int32_t width, WinItemData* result) {
  SVC_HANDLE window = 0;
  uint32_t status = WinGetFormWindow(form, &window);
  if (status != SVC_OK) return status;
  void* memory = nullptr;
  status = SvcAllocateMemory(sizeof(WinLstCtl), 0, kFieldTag, &memory);
  if (status != SVC_OK) return WinSignalFormError(form, status) == SVC_OK ? SVC_OK : status;
  auto* l = static_cast<WinLstCtl*>(memory);
  // Zero is the starting state the code expects: no items, nothing remembered, no defers, empty
  // type-ahead.
  std::memset(l, 0, sizeof *l);
  l->common.kind = ProcessMessage;
  l->common.flags = flags;
  l->common.row = row;
  l->common.column = column;
  l->common.height = height;
  l->common.width = width;
  l->common.valueSize = sizeof(WinItemData);
  l->defaultResult = Number(0);
  // Edit copies the chosen item's data here, so a caller's result must live as long as the field.
  l->common.value = result != nullptr ? result : &l->defaultResult;
  l->window = window;
  l->heading = "";
  SUP_IGNORE_STATUS(SvcInitializeList(LIST_KIND_PLAIN, &l->items));
  status = WinAddFieldToForm(form, id, &l->common);
  // The form didn't take the control, so it is still owned here.
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcReleaseMemory(memory));
  return status;
}

uint32_t WinInsertItem(SVC_HANDLE form, uint32_t id, int32_t index, const char* text,
                       const WinItemData* data) {
  return WithList(form, id, [&](WinLstCtl* l) {
    // Prefix length 0 makes it a top-level item.
    return Insert(form, id, l, index, text, 0, data, nullptr, nullptr);
  });
}

uint32_t WinAddItem(SVC_HANDLE form, uint32_t id, const char* text, const WinItemData* data,
                    uint32_t* index) {
  return WithList(form, id, [&](WinLstCtl* l) {
    uint32_t status = Insert(form, id, l, -1, text, 0, data, nullptr, nullptr);
    // An append puts the item last, so its index is count - 1. The caller may pass null when it
    // doesn't need the index.
    if (status == SVC_OK && index != nullptr) *index = l->count - 1;
    return status;
  });
}

uint32_t WinRemoveItem(SVC_HANDLE form, uint32_t id, uint32_t index) {
  return WithList(form, id, [&](WinLstCtl* l) { return Remove(form, id, l, index); });
}

uint32_t WinClearList(SVC_HANDLE form, uint32_t id) {
  return WithList(form, id, [&](WinLstCtl* l) {
    FreeItems(l);
    Draw(l, form, id);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinRefreshList(SVC_HANDLE form, uint32_t id) {
  return WithList(form, id, [&](WinLstCtl* l) {
    Draw(l, form, id);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetListText(SVC_HANDLE form, uint32_t id, const char* text) {
  return WithList(form, id, [&](WinLstCtl* l) {
    // Doesn't redraw; the heading appears with the next Draw, and then just on a framed list.
    l->heading = text != nullptr ? text : "";
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinGetNumberOfItems(SVC_HANDLE form, uint32_t id, uint32_t* count) {
  return WithList(form, id, [&](WinLstCtl* l) {
    *count = l->count;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinGetCurrentItem(SVC_HANDLE form, uint32_t id, uint32_t* index) {
  return WithList(form, id, [&](WinLstCtl* l) -> uint32_t {
    // An empty list has no current item; the output is left untouched then.
    if (l->current >= l->count) return WIN_UNKNOWN_FIELD;
    *index = l->current;
    return SVC_OK;
  });
}

uint32_t WinSetCurrentItem(SVC_HANDLE form, uint32_t id, uint32_t index) {
  return WithItem(form, id, index, [&](WinLstCtl* l, WinLstItm*) {
    SetCurrent(l, index);
    Draw(l, form, id);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinGetCurrentItemFlags(SVC_HANDLE form, uint32_t id, uint32_t* flags) {
  return WithCurrent(form, id, [&](WinLstCtl*, WinLstItm* item) -> uint32_t {
    *flags = item->flags;
    return SVC_OK;
  });
}

uint32_t WinGetCurrentItemData(SVC_HANDLE form, uint32_t id, WinItemData* data) {
  return WithCurrent(form, id, [&](WinLstCtl*, WinLstItm* item) -> uint32_t {
    *data = item->data;
    return SVC_OK;
  });
}

uint32_t WinGetItemFlags(SVC_HANDLE form, uint32_t id, uint32_t index, uint32_t* flags) {
  return WithItem(form, id, index, [&](WinLstCtl*, WinLstItm* item) {
    *flags = item->flags;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetItemFlags(SVC_HANDLE form, uint32_t id, uint32_t index, uint32_t clear,
                         uint32_t set) {
  return WithItem(form, id, index, [&](WinLstCtl* l, WinLstItm* item) {
    // Clears first and then sets, both limited to the low 16 bits, so a bit given in both ends up
    // set. Flags 5 with clear 1 and set 2 become 6.
    item->flags = (item->flags & ~(clear & 0xFFFF)) | (set & 0xFFFF);
    Draw(l, form, id);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinGetItemData(SVC_HANDLE form, uint32_t id, uint32_t index, WinItemData* data) {
  return WithItem(form, id, index, [&](WinLstCtl*, WinLstItm* item) {
    *data = item->data;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetItemData(SVC_HANDLE form, uint32_t id, uint32_t index, const WinItemData* data) {
  return WithItem(form, id, index, [&](WinLstCtl*, WinLstItm* item) {
    item->data = *data;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinGetItemState(SVC_HANDLE form, uint32_t id, uint32_t index, int32_t* state) {
  return WithItem(form, id, index, [&](WinLstCtl*, WinLstItm* item) {
    *state = item->state;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetItemState(SVC_HANDLE form, uint32_t id, uint32_t index, int32_t state) {
  return WithItem(form, id, index, [&](WinLstCtl*, WinLstItm* item) {
    item->state = state;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinGetItemText(SVC_HANDLE form, uint32_t id, uint32_t index, char* text, uint32_t size) {
  if (text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  return WithItem(form, id, index, [&](WinLstCtl*, WinLstItm* item) {
    // Copies the text without the tree prefix.
    PrvCopyText(text, size, CallerText(item));
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinSetItemText(SVC_HANDLE form, uint32_t id, uint32_t index, const char* text) {
  return WithItem(form, id, index, [&](WinLstCtl* l, WinLstItm* item) -> uint32_t {
    // The text lives inside the item's allocation, so a longer one needs a new item, while one
    // that is no longer than the present text overwrites it in place.
    if (std::strlen(text) > std::strlen(CallerText(item))) {
      WinLstItm* wider = nullptr;
      uint32_t status = NewItem(text, item->prefixLength, &item->data, &wider);
      if (status != SVC_OK) return status;
      // Data came across through NewItem; prefix, flags and state must be copied too, or the item
      // would lose its tree lines, marks and expanded state.
      std::memcpy(wider->text, item->text, item->prefixLength);
      wider->flags = item->flags;
      wider->state = item->state;
      // The remembered seen or tail item may be the one freed below.
      ForgetSeen(l);
      // The new item goes in after the old one before that is removed, so position, indexes and
      // count stay the same.
      SUP_IGNORE_STATUS(SvcInsertItemInList(&l->items, item, wider));
      SUP_IGNORE_STATUS(SvcRemoveItemFromList(&l->items, item));
      SUP_IGNORE_STATUS(SvcReleaseMemory(item));
    } else {
      std::strcpy(item->text + item->prefixLength, text);
    }
    Draw(l, form, id);
    return SVC_OK;
  });
}

uint32_t WinFindItemByValue(SVC_HANDLE form, uint32_t id, const WinItemData* data,
                            uint32_t* index) {
  return WithList(form, id, [&](WinLstCtl* l) -> uint32_t {
    uint32_t i = 0;
    for (WinLstItm* item = First(l); item != nullptr; item = Next(item), ++i) {
      // The first item with equal data wins when several match.
      if (SvcCompareVariant(&item->data, data) != 0) continue;
      if (index != nullptr) *index = i;
      return SVC_OK;
    }
    return WIN_UNKNOWN_FIELD;
  });
}

uint32_t WinMarkItem(SVC_HANDLE form, uint32_t id, uint32_t index) {
  // Uses WithList, not WithItem: an index without an item is ignored and the call still returns
  // SVC_OK.
  return WithList(form, id, [&](WinLstCtl* l) {
    Mark(l, ItemAt(l, index));
    Draw(l, form, id);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinUnmarkItem(SVC_HANDLE form, uint32_t id, uint32_t index) {
  return WithList(form, id, [&](WinLstCtl* l) {
    Unmark(l, ItemAt(l, index));
    Draw(l, form, id);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinMarkCurrentItem(SVC_HANDLE form, uint32_t id) {
  return WithCurrent(form, id, [&](WinLstCtl* l, WinLstItm* item) -> uint32_t {
    Mark(l, item);
    Draw(l, form, id);
    return SVC_OK;
  });
}

uint32_t WinUnmarkCurrentItem(SVC_HANDLE form, uint32_t id) {
  return WithCurrent(form, id, [&](WinLstCtl* l, WinLstItm* item) -> uint32_t {
    Unmark(l, item);
    Draw(l, form, id);
    return SVC_OK;
  });
}

uint32_t WinMarkAllItems(SVC_HANDLE form, uint32_t id) {
  return WithList(form, id, [&](WinLstCtl* l) {
    MarkAll(l);
    Draw(l, form, id);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinUnmarkAllItems(SVC_HANDLE form, uint32_t id) {
  return WithList(form, id, [&](WinLstCtl* l) {
    UnmarkAll(l);
    Draw(l, form, id);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinIsItemMarked(SVC_HANDLE form, uint32_t id, uint32_t index) {
  // Stays 0 when the field or the item isn't found, so the result is a plain 0 or 1.
  uint32_t marked = 0;
  SUP_IGNORE_STATUS(WithItem(form, id, index, [&](WinLstCtl*, WinLstItm* item) {
    marked = (item->flags & WIN_ITEM_MARKED) != 0 ? 1 : 0;
    return static_cast<uint32_t>(SVC_OK);
  }));
  return marked;
}

uint32_t WinIsCurrentItemMarked(SVC_HANDLE form, uint32_t id) {
  return WithCurrent(form, id, [&](WinLstCtl*, WinLstItm* item) -> uint32_t {
    return (item->flags & WIN_ITEM_MARKED) != 0 ? 1 : 0;
  });
}

// Matches items by their data, not by index, so the two lists may differ in order and length. Old
// marks go first; then each marked source item marks the first equal item here, and source items
// without a match are skipped. Going through Mark keeps this list's own marking rules.
uint32_t WinCopyMarks(SVC_HANDLE form, uint32_t id, SVC_HANDLE sourceForm, uint32_t sourceId) {
  return WithList(form, id, [&](WinLstCtl* l) {
    return WithList(sourceForm, sourceId, [&](WinLstCtl* source) {
      UnmarkAll(l);
      for (WinLstItm* from = First(source); from != nullptr; from = Next(from)) {
        if ((from->flags & WIN_ITEM_MARKED) == 0) continue;
        for (WinLstItm* item = First(l); item != nullptr; item = Next(item)) {
          if (SvcCompareVariant(&item->data, &from->data) != 0) continue;
          Mark(l, item);
          break;
        }
      }
      Draw(l, form, id);
      return static_cast<uint32_t>(SVC_OK);
    });
  });
}

// Adds a child in front of the parent's child number before, or as the last child when that is
// negative or beyond the children. The list is flat, so the work is to find the index after the
// earlier children and all their descendants.
uint32_t WinInsertTreeItem(SVC_HANDLE form, uint32_t id, uint32_t parent, int32_t before,
                           const char* text, const WinItemData* data, uint32_t* index) {
  return WithList(form, id, [&](WinLstCtl* l) -> uint32_t {
    // An append after the child last appended to the same item needs no walk.
    const bool afterTail = before < 0 && l->tailParent != nullptr && l->tailParentIndex == parent;
    WinLstItm* item = afterTail ? l->tailParent : ItemAt(l, parent);
    if (item == nullptr) return WIN_UNKNOWN_FIELD;
    uint32_t length = item->prefixLength + 2;
    // RecomputeTreeLines has one line of kTreeLine bytes. At two bytes per level the longest
    // prefix is 1022; the next would be 1024 and is refused.
    if (length > kTreeLine) return SVC_BAD_ARGUMENT;
    item->flags |= WIN_ITEM_EXPANDED;
    // Holds back the draw inside Insert until the last-child flags are right.
    ++l->common.deferCount;
    uint32_t j = parent + 1;
    bool last = true;
    WinLstItm* previousSibling = nullptr;
    WinLstItm* previous = item;
    if (afterTail) {
      // The tail has no children, since linking any other item would have forgotten it, so the
      // slot right after it is the end of the parent's subtree.
      j = l->tailIndex + 1;
      previousSibling = l->tail;
      previous = l->tail;
    } else {
      uint32_t child = 0;
      // Say the parent is at 4 with children at 5 and 7, and 6 is a child of 5. With before 1 the
      // walk stops at j 7, with item 6 as previous and item 5 as previousSibling. An append goes
      // on to j 8.
      for (WinLstItm* next = Next(item); next != nullptr; next = Next(next), ++j) {
        // A shorter prefix than a child's means that the parent's subtree has ended.
        if (next->prefixLength < length) break;
        // A deeper descendant isn't counted as a child, but the new item must still go after it.
        if (next->prefixLength > length) {
          previous = next;
          continue;
        }
        if (before >= 0 && child == static_cast<uint32_t>(before)) {
          last = false;
          break;
        }
        previousSibling = next;
        previous = next;
        ++child;
      }
    }
    WinLstItm* added = nullptr;
    uint32_t status =
        Insert(form, id, l, static_cast<int32_t>(j), text, length, data, previous, &added);
    if (status == SVC_OK) {
      if (last) {
        added->flags |= WIN_ITEM_LAST_CHILD;
        // Just one child of a parent carries the flag; it moves from the former last child to the
        // new one.
        if (previousSibling != nullptr) previousSibling->flags &= ~WIN_ITEM_LAST_CHILD;
        // Set after Insert, because Link forgets the tail on each insertion.
        l->tailParent = item;
        l->tailParentIndex = parent;
        l->tail = added;
        l->tailIndex = j;
      }
      l->treeStale = 1;
      if (index != nullptr) *index = j;
    }
    --l->common.deferCount;
    Draw(l, form, id);
    return status;
  });
}

uint32_t WinAddTreeItem(SVC_HANDLE form, uint32_t id, uint32_t parent, const char* text,
                        const WinItemData* data, uint32_t* index) {
  return WinInsertTreeItem(form, id, parent, -1, text, data, index);
}

// The descendants are removed from the list and freed, not hidden; to show them again the caller
// must add them again.
uint32_t WinCollapseTreeItem(SVC_HANDLE form, uint32_t id, uint32_t index) {
  return WithItem(form, id, index, [&](WinLstCtl* l, WinLstItm* item) {
    Collapse(form, id, l, index, item);
    Draw(l, form, id);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinRemoveTreeItem(SVC_HANDLE form, uint32_t id, uint32_t index) {
  return WithItem(form, id, index, [&](WinLstCtl* l, WinLstItm* item) {
    ++l->common.deferCount;
    Collapse(form, id, l, index, item);
    // Removing the last child changes its neighbours. The walk back skips deeper items and stops
    // at the first of equal or shorter prefix: a previous sibling becomes the last child, while a
    // parent has no children left and loses its expanded bit. It must run before Remove frees the
    // item and its links.
    if ((item->flags & WIN_ITEM_LAST_CHILD) != 0) {
      for (auto* back = reinterpret_cast<WinLstItm*>(item->link.previous); back != nullptr;
           back = reinterpret_cast<WinLstItm*>(back->link.previous)) {
        if (back->prefixLength > item->prefixLength) continue;
        if (back->prefixLength == item->prefixLength) {
          back->flags |= WIN_ITEM_LAST_CHILD;
        } else {
          back->flags &= ~WIN_ITEM_EXPANDED;
        }
        break;
      }
    }
    SUP_IGNORE_STATUS(Remove(form, id, l, index));
    l->treeStale = 1;
    --l->common.deferCount;
    Draw(l, form, id);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinIsItemExpanded(SVC_HANDLE form, uint32_t id, uint32_t index, uint32_t* expanded) {
  return WithItem(form, id, index, [&](WinLstCtl*, WinLstItm* item) {
    *expanded = (item->flags & WIN_ITEM_EXPANDED) != 0 ? 1 : 0;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinIsCurrentItemExpanded(SVC_HANDLE form, uint32_t id, uint32_t* expanded) {
  return WithCurrent(form, id, [&](WinLstCtl*, WinLstItm* item) -> uint32_t {
    *expanded = (item->flags & WIN_ITEM_EXPANDED) != 0 ? 1 : 0;
    return SVC_OK;
  });
}

uint32_t WinGetTreeItemLevel(SVC_HANDLE form, uint32_t id, uint32_t index, uint32_t* level) {
  return WithItem(form, id, index, [&](WinLstCtl*, WinLstItm* item) {
    *level = Level(item);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t WinGetFirstTreeChild(SVC_HANDLE form, uint32_t id, uint32_t index, int32_t* child) {
  *child = -1;
  return WithItem(form, id, index, [&](WinLstCtl*, WinLstItm* item) -> uint32_t {
    WinLstItm* next = Next(item);
    // A first child can be nowhere but directly after its parent, so one comparison is enough. On
    // failure child stays -1.
    if (next == nullptr || next->prefixLength <= item->prefixLength) return WIN_UNKNOWN_FIELD;
    *child = static_cast<int32_t>(index + 1);
    return SVC_OK;
  });
}

uint32_t WinGetNextTreeSibling(SVC_HANDLE form, uint32_t id, int32_t* index) {
  if (*index < 0) return WIN_UNKNOWN_FIELD;
  // The index is both input and output: it is read before being set to -1, which is what remains
  // when there is no further sibling. A caller can loop on the same variable until the call fails.
  uint32_t from = static_cast<uint32_t>(*index);
  *index = -1;
  return WithItem(form, id, from, [&](WinLstCtl*, WinLstItm* item) -> uint32_t {
    uint32_t j = from + 1;
    for (WinLstItm* next = Next(item); next != nullptr; next = Next(next), ++j) {
      // A shorter prefix ends the parent's children; longer ones are descendants of earlier
      // siblings and are passed over.
      if (next->prefixLength < item->prefixLength) break;
      if (next->prefixLength > item->prefixLength) continue;
      *index = static_cast<int32_t>(j);
      return SVC_OK;
    }
    return WIN_UNKNOWN_FIELD;
  });
}

uint32_t WinGetTreeParent(SVC_HANDLE form, uint32_t id, uint32_t index, int32_t* parent) {
  *parent = -1;
  return WithItem(form, id, index, [&](WinLstCtl*, WinLstItm* item) -> uint32_t {
    uint32_t j = index;
    for (auto* back = reinterpret_cast<WinLstItm*>(item->link.previous); back != nullptr;
         back = reinterpret_cast<WinLstItm*>(back->link.previous)) {
      --j;
      // The nearest earlier item with a shorter prefix is the parent. From index 6 with prefix 4,
      // past 5 with prefix 4, item 4 with prefix 2 is found. A top-level item finds none, and
      // parent stays -1.
      if (back->prefixLength >= item->prefixLength) continue;
      *parent = static_cast<int32_t>(j);
      return SVC_OK;
    }
    return WIN_UNKNOWN_FIELD;
  });
}

// Height and width are distances from the top left corner to the far edges, so the box covers
// height + 1 rows and width + 1 columns. Without a frame flag it writes blanks, which erases a box
// drawn earlier; with both flags the double lines win.
void PrvDrawBox(SVC_HANDLE window, const char* title, int32_t top, int32_t left, int32_t height,
                int32_t width, uint32_t flags) {
  bool framed = (flags & (WIN_LIST_SINGLE_FRAME | WIN_LIST_DOUBLE_FRAME)) != 0;
  const uint8_t* set = (flags & WIN_LIST_DOUBLE_FRAME) != 0 ? kLineDouble : kLineSingle;
  auto glyph = [&](uint32_t index) -> uint32_t { return framed ? WIN_GRAPHIC | set[index] : ' '; };
  SUP_IGNORE_STATUS(WinBeginDefer(window));
  SUP_IGNORE_STATUS(PrvPutCharacterAt(window, top, left, glyph(kCornerTopLeft)));
  SUP_IGNORE_STATUS(PrvPutCharacterAt(window, top, left + width, glyph(kCornerTopRight)));
  SUP_IGNORE_STATUS(PrvPutCharacterAt(window, top + height, left, glyph(kCornerBottomLeft)));
  SUP_IGNORE_STATUS(
      PrvPutCharacterAt(window, top + height, left + width, glyph(kCornerBottomRight)));
  for (int32_t c = left + 1; c < left + width; ++c) {
    SUP_IGNORE_STATUS(PrvPutCharacterAt(window, top, c, glyph(kHorizontal)));
    SUP_IGNORE_STATUS(PrvPutCharacterAt(window, top + height, c, glyph(kHorizontal)));
  }
  for (int32_t r = top + 1; r < top + height; ++r) {
    SUP_IGNORE_STATUS(PrvPutCharacterAt(window, r, left, glyph(kVertical)));
    SUP_IGNORE_STATUS(PrvPutCharacterAt(window, r, left + width, glyph(kVertical)));
  }
  // The title overwrites the top edge from the second cell after the corner, and no character
  // starts at or past the right corner.
  if (framed && title != nullptr && width >= 3) {
    int32_t column = left + 2;
    for (const char* p = title; *p != '\0' && column < left + width; p = PrvNextChar(p)) {
      uint32_t character = WinPrintableCharacter(PrvGetChar(p));
      SUP_IGNORE_STATUS(PrvPutCharacterAt(window, top, column, character));
      column += static_cast<int32_t>(PrvCharWidth(character));
    }
  }
  SUP_IGNORE_STATUS(WinEndDefer(window));
}
