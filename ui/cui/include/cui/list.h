// List fields of the console window library: a scrolling column of items with a current item,
// marks, type-ahead and custom drawing, and tree lists whose items carry a level and lines.
#pragma once

#include <cstdint>

#include "cui/form.h"
#include "sup/list.h"

// The caller's record of an item: a variant (type, reserved word, 16-byte value).
typedef SVC_VARIANT WinItemData;

inline constexpr uint32_t WIN_TYPE_AHEAD_BYTES = 256;

// Item flags; only the low 16 bits are set or cleared by callers.
enum : uint32_t {
  WIN_ITEM_MARKED = 0x01,
  WIN_ITEM_PARENT_MARKED = 0x02,
  WIN_ITEM_LOWLIGHT = 0x04,
  WIN_ITEM_NO_MARK = 0x08,
  WIN_ITEM_LAST_CHILD = 0x10,
  WIN_ITEM_EXPANDED = 0x20,
};

// List field flags besides the common ones.
enum : uint32_t {
  WIN_LIST_SINGLE_FRAME = 0x000010,
  WIN_LIST_DOUBLE_FRAME = 0x000020,
  WIN_LIST_INACTIVE = 0x000080,
  WIN_LIST_NO_SEPARATOR = 0x000200,
  WIN_LIST_MARK_ONE = 0x010000,
  WIN_LIST_MARK_MANY = 0x020000,
  WIN_LIST_ENTER_NO_MARK = 0x040000,
  WIN_LIST_SPACE_MARKS = 0x100000,
  WIN_LIST_PLAIN_END = 0x200000,
};

// Events of a list field.
enum : uint32_t {
  WIN_EVENT_LIST_CHOSEN = 400,
  WIN_EVENT_LIST_CURRENT = 401,
  WIN_EVENT_LIST_DRAW_ITEM = 402,
  WIN_EVENT_KEY = 107,
};

// One item: the text after `prefixLength` bytes of tree indentation is the caller's.
struct WinLstItm {
  SVC_LIST_ITEM link;
  uint32_t prefixLength;
  uint32_t flags;
  int32_t state;
  WinItemData data;
  char text[1];
};

WIN_STATUS WinAddListToForm(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row,
                            int32_t column, int32_t height, int32_t width, WinItemData* result);
WIN_STATUS WinInsertItem(SVC_HANDLE form, uint32_t id, int32_t index, const char* text,
                         const WinItemData* data);
WIN_STATUS WinAddItem(SVC_HANDLE form, uint32_t id, const char* text, const WinItemData* data,
                      uint32_t* index);
WIN_STATUS WinRemoveItem(SVC_HANDLE form, uint32_t id, uint32_t index);
WIN_STATUS WinClearList(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinRefreshList(SVC_HANDLE form, uint32_t id);
// The heading is referenced, not copied; it shows at the next drawing.
WIN_STATUS WinSetListText(SVC_HANDLE form, uint32_t id, const char* text);
WIN_STATUS WinGetNumberOfItems(SVC_HANDLE form, uint32_t id, uint32_t* count);
WIN_STATUS WinGetCurrentItem(SVC_HANDLE form, uint32_t id, uint32_t* index);
WIN_STATUS WinSetCurrentItem(SVC_HANDLE form, uint32_t id, uint32_t index);
WIN_STATUS WinGetCurrentItemFlags(SVC_HANDLE form, uint32_t id, uint32_t* flags);
WIN_STATUS WinGetCurrentItemData(SVC_HANDLE form, uint32_t id, WinItemData* data);
WIN_STATUS WinGetItemFlags(SVC_HANDLE form, uint32_t id, uint32_t index, uint32_t* flags);
WIN_STATUS WinSetItemFlags(SVC_HANDLE form, uint32_t id, uint32_t index, uint32_t clear,
                           uint32_t set);
WIN_STATUS WinGetItemData(SVC_HANDLE form, uint32_t id, uint32_t index, WinItemData* data);
WIN_STATUS WinSetItemData(SVC_HANDLE form, uint32_t id, uint32_t index, const WinItemData* data);
WIN_STATUS WinGetItemState(SVC_HANDLE form, uint32_t id, uint32_t index, int32_t* state);
WIN_STATUS WinSetItemState(SVC_HANDLE form, uint32_t id, uint32_t index, int32_t state);
// The text after the tree prefix, cut on a character boundary to the buffer's size.
WIN_STATUS WinGetItemText(SVC_HANDLE form, uint32_t id, uint32_t index, char* text, uint32_t size);
// Replaces the caller's text; a tree item keeps its prefix, every item its place.
WIN_STATUS WinSetItemText(SVC_HANDLE form, uint32_t id, uint32_t index, const char* text);
WIN_STATUS WinFindItemByValue(SVC_HANDLE form, uint32_t id, const WinItemData* data,
                              uint32_t* index);
WIN_STATUS WinMarkItem(SVC_HANDLE form, uint32_t id, uint32_t index);
WIN_STATUS WinUnmarkItem(SVC_HANDLE form, uint32_t id, uint32_t index);
WIN_STATUS WinMarkCurrentItem(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinUnmarkCurrentItem(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinMarkAllItems(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinUnmarkAllItems(SVC_HANDLE form, uint32_t id);
// 1 when the item is marked, 0 when not or when there is no such item or field.
extern "C" uint32_t WinIsItemMarked(SVC_HANDLE form, uint32_t id, uint32_t index);
WIN_STATUS WinIsCurrentItemMarked(SVC_HANDLE form, uint32_t id);
WIN_STATUS WinCopyMarks(SVC_HANDLE form, uint32_t id, SVC_HANDLE sourceForm, uint32_t sourceId);

// Tree lists. `before` is the index among the parent's children, -1 for the last.
WIN_STATUS WinInsertTreeItem(SVC_HANDLE form, uint32_t id, uint32_t parent, int32_t before,
                             const char* text, const WinItemData* data, uint32_t* index);
WIN_STATUS WinAddTreeItem(SVC_HANDLE form, uint32_t id, uint32_t parent, const char* text,
                          const WinItemData* data, uint32_t* index);
WIN_STATUS WinCollapseTreeItem(SVC_HANDLE form, uint32_t id, uint32_t index);
WIN_STATUS WinRemoveTreeItem(SVC_HANDLE form, uint32_t id, uint32_t index);
WIN_STATUS WinIsItemExpanded(SVC_HANDLE form, uint32_t id, uint32_t index, uint32_t* expanded);
WIN_STATUS WinIsCurrentItemExpanded(SVC_HANDLE form, uint32_t id, uint32_t* expanded);
WIN_STATUS WinGetTreeItemLevel(SVC_HANDLE form, uint32_t id, uint32_t index, uint32_t* level);
// The walks answer 2003 and -1 when there is no such item.
WIN_STATUS WinGetFirstTreeChild(SVC_HANDLE form, uint32_t id, uint32_t index, int32_t* child);
WIN_STATUS WinGetNextTreeSibling(SVC_HANDLE form, uint32_t id, int32_t* index);
WIN_STATUS WinGetTreeParent(SVC_HANDLE form, uint32_t id, uint32_t index, int32_t* parent);
