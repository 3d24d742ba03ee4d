// The console administrator's catalog tree: a tree list field filled lazily from the catalog's
// child walk, refreshed by merging the walk into the items so that every expansion stays, and
// searched by name patterns; and the main catalog view built on it.
#include <cstring>
#include <string>
#include <vector>

#include "chfilter.h"
#include "chint.h"
#include "chview.h"
#include "cui/form.h"
#include "cui/keys.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "cui/win.h"
#include "dtb/clipboard.h"
#include "dtb/object.h"
#include "dtb/query.h"
#include "dtb/records.h"
#include "dtb/render.h"
#include "dtb/util.h"
#include "dtb/view.h"
#include "dtb/walk.h"
#include "sup/guid.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"

namespace {

constexpr uint32_t kChildWalkFirst = 0x100;  // the first child call starts a new walk
// The catalog's find of the start's subtree (512) takes the pattern as a wildcard pattern only
// with 0x100 too; without it a pattern matched only a name spelt so.
constexpr uint32_t kFindOptions = 0x200 | 0x100;
constexpr uint32_t kMatchMode = 5;
constexpr uint32_t kSelectionGrowth = 10;
// Bounds the climbs along parent links, so a loop in the parents or a root that is never met can't
// keep them running.
constexpr uint32_t kLocationLinks = 256;
constexpr uint32_t kListMarks = 0x60000;
constexpr uint32_t kTreeKeyPrompts = 0x2A0030;
constexpr uint32_t kFindTitle = 0xB00B3;
constexpr uint32_t kFindPrompt = 0xB00B4;
constexpr uint32_t kFindHelp = 0xB8007;
constexpr uint32_t kFindBoxTitle = 0xB0071;
constexpr uint32_t kFindBoxText = 0xB0072;
constexpr uint32_t kNotFound = SVC_NOT_FOUND;
constexpr uint32_t kEventIdle = 55;
constexpr uint32_t kEventFieldLeft = 103;
constexpr uint32_t kMainInfoColumns = 36;
constexpr int32_t kMainRow = 6;
constexpr uint32_t kMainViewKind = 7;

// Object flags the items show.
enum : uint32_t {
  kObjectContainer = 0x20,
  kObjectSelected = 0x4000000,
  kObjectParentSelected = 0x8000000,
  kObjectBright = 0x80000000u,
};

// Keys of the tree field.
enum : uint32_t {
  kKeyF2 = 0x3C00,
  kKeyF3 = 0x3D00,
  kKeyF4 = 0x3E00,
  kKeyF5 = 0x3F00,
  kKeyF6 = 0x4000,
  kKeyF7 = 0x4100,
  kKeyShiftF4 = 0x5700,
};

constexpr uint32_t kNewObjectCommand = 0xFF2000;
constexpr uint32_t kPropertiesCommand = 0xFF2004;
constexpr uint32_t kTaskListClass = 0x210;
constexpr int32_t kNarrowestInfo = 9;    // an area this narrow is never filled
constexpr int32_t kCursorSettles = 200;  // ms after the cursor stops, the area follows it
constexpr uint32_t kInfoLines = 6;       // a text flows into at most this many lines
constexpr uint32_t kHorizontalLine = 9;  // the window library's single horizontal line
constexpr uint32_t kExpandTitle = 0xB006C;
constexpr uint32_t kExpandText = 0xB006D;
constexpr uint32_t kInfoHeader = 1;
constexpr uint32_t kInfoText = 2;
constexpr uint32_t kInfoSeparator = 254;
constexpr uint32_t kInfoBlank = 255;
constexpr uint32_t kDeleteCommand = 0xFF3004;

// Titles of the main catalog view by view kind.
struct KindTitle {
  uint32_t kind;
  uint32_t message;
};
constexpr KindTitle kKindTitles[] = {{2, 0xB001B}, {3, 0xB001C}, {4, 0xB001D}, {6, 0xB001E},
                                     {7, 0xB0018}, {8, 0xB001A}, {11, 0xB0019}};

// An item keeps its object as a plain id. PrvPositionToLocation looks items up by this same value,
// so items must be stored and sought in the one form built here.
WinItemData ObjectData(const SVC_GUID& id) {
  WinItemData data{};
  data.type = SVC_VT_GUID;
  data.value.guid = id;
  return data;
}

bool Selectable(const ViewCtl* record, uint32_t classId) {
  // A 0 in the first place means no restriction. Otherwise the class must be one of the listed
  // ones.
  if (record->selectable[0] == 0) return true;
  for (uint32_t entry : record->selectable) {
    if (entry == classId) return true;
  }
  return false;
}

// Turns the catalog's flags into the list's. The bright flag works the other way round: an item is
// dimmed when the object lacks it.
uint32_t ItemFlags(const ViewCtl* record, const _tagDTBOBJECT* object) {
  uint32_t flags = 0;
  if ((object->flags & kObjectSelected) != 0) flags |= WIN_ITEM_MARKED;
  if ((object->flags & kObjectParentSelected) != 0) flags |= WIN_ITEM_PARENT_MARKED;
  if ((object->flags & kObjectBright) == 0) flags |= WIN_ITEM_LOWLIGHT;
  if ((object->flags & kObjectContainer) != 0) flags |= CAD_ITEM_CONTAINER;
  if (Selectable(record, object->classId)) flags |= CAD_ITEM_SELECTABLE;
  return flags;
}

// The bits PrvUpdateItemFlags sets or clears on each update. A flag newly returned by ItemFlags
// must be added here as well, or it would lie outside the mask.
constexpr uint32_t kItemRuleFlags = WIN_ITEM_MARKED | WIN_ITEM_PARENT_MARKED | WIN_ITEM_LOWLIGHT |
                                    CAD_ITEM_CONTAINER | CAD_ITEM_SELECTABLE;

// Packs kind and class into one number, 16 bits each: kind 7 and class 0x210 give 0x00070210.
// Comparison takes them apart again, so both must change together.
int32_t ItemState(const _tagDTBOBJECT* object) {
  return static_cast<int32_t>(((object->kind & 0xFFFF) << 16) | (object->classId & 0xFFFF));
}

// The record the merge compares with a catalog object, rebuilt from what the item keeps.
_tagDTBOBJECT Comparison(const ViewCtl* record, uint32_t item) {
  _tagDTBOBJECT existing{};
  SUP_IGNORE_STATUS(
      WinGetItemText(record->form, CAD_TREE_FIELD, item, existing.name, sizeof existing.name));
  int32_t state = 0;
  SUP_IGNORE_STATUS(WinGetItemState(record->form, CAD_TREE_FIELD, item, &state));
  existing.classId = static_cast<uint32_t>(state) & 0xFFFF;
  existing.kind = static_cast<uint32_t>(state) >> 16;
  uint32_t flags = 0;
  SUP_IGNORE_STATUS(WinGetItemFlags(record->form, CAD_TREE_FIELD, item, &flags));
  if ((flags & CAD_ITEM_CONTAINER) != 0) existing.flags |= kObjectContainer;
  return existing;
}

// The item at the index when it is still a child of the parent, else -1.
int32_t ChildAt(const ViewCtl* record, int32_t index, uint32_t parent) {
  uint32_t count = 0;
  SUP_IGNORE_STATUS(WinGetNumberOfItems(record->form, CAD_TREE_FIELD, &count));
  if (index < 0 || static_cast<uint32_t>(index) >= count) return -1;
  int32_t owner = -1;
  if (WinGetTreeParent(record->form, CAD_TREE_FIELD, static_cast<uint32_t>(index), &owner) !=
      SVC_OK) {
    return -1;
  }
  return owner == static_cast<int32_t>(parent) ? index : -1;
}

// Merges two lists in the order of EntCompareObjects: the item's children and the catalog's. With
// items A, C, D and objects A, B, D, A is updated, B is inserted before C, C is removed once D is
// compared with it, and D is updated. Items that stay are never rebuilt, which is what keeps their
// expansion. A collapsed item is left alone, as its children are read when it is expanded.
uint32_t LclRefreshBranch(ViewCtl* record, uint32_t item) {
  uint32_t expanded = 0;
  uint32_t status = WinIsItemExpanded(record->form, CAD_TREE_FIELD, item, &expanded);
  if (status != SVC_OK || expanded == 0) return status;
  SVC_GUID parent{};
  if (!PrvItemObject(record, item, &parent)) return SVC_OK;
  int32_t child = -1;
  SUP_IGNORE_STATUS(WinGetFirstTreeChild(record->form, CAD_TREE_FIELD, item, &child));
  _tagDTBOBJECT object{};
  bool more = EntGetFirstChildObject(record->view, &parent, record->childFlags | kChildWalkFirst,
                                     &object) == SVC_OK;
  int32_t position = 0;
  while (more) {
    // The preset 1 stands for an object that comes before any remaining item, so once the items
    // run out each further object is added.
    int32_t order = 1;
    if (child >= 0) {
      const _tagDTBOBJECT existing = Comparison(record, static_cast<uint32_t>(child));
      order = EntCompareObjects(&existing, &object);
    }
    if (child >= 0 && order == 0) {
      // The match was made without the id, so the update also stores the id of the object now
      // found under that name.
      status = PrvUpdateItemFlags(record, static_cast<uint32_t>(child), &object);
      if (status != SVC_OK) return status;
      ++position;
      SUP_IGNORE_STATUS(WinGetNextTreeSibling(record->form, CAD_TREE_FIELD, &child));
    } else if (child >= 0 && order < 0) {
      status = WinRemoveTreeItem(record->form, CAD_TREE_FIELD, static_cast<uint32_t>(child));
      if (status != SVC_OK) return status;
      // The catalog object has not been placed yet. The loop goes round without fetching another
      // and compares it with the item that follows the removed one.
      child = ChildAt(record, child, item);
      continue;
    } else {
      const WinItemData data = ObjectData(object.objectId);
      uint32_t added = 0;
      // The position counts the children already settled, so the new item lands just before the
      // one it was compared with; -1 appends when no item is left.
      status = WinInsertTreeItem(record->form, CAD_TREE_FIELD, item, child >= 0 ? position : -1,
                                 object.name, &data, &added);
      if (status == SVC_OK) status = PrvUpdateItemFlags(record, added, &object);
      if (status != SVC_OK) return status;
      ++position;
      // The insertion pushed the compared item down by one, and the index must follow it.
      if (child >= 0) ++child;
    }
    more = EntGetNextChildObject(record->view, record->childFlags, &object) == SVC_OK;
  }
  // Items still left lie behind the last object the walk gave, so none of them was matched, and
  // they go.
  while (child >= 0) {
    status = WinRemoveTreeItem(record->form, CAD_TREE_FIELD, static_cast<uint32_t>(child));
    if (status != SVC_OK) return status;
    child = ChildAt(record, child, item);
  }
  // The branches below are refreshed only after this level is settled. A refresh below a child
  // changes only items after it, so the child's own index still holds when its next sibling is
  // asked for.
  SUP_IGNORE_STATUS(WinGetFirstTreeChild(record->form, CAD_TREE_FIELD, item, &child));
  while (child >= 0) {
    status = LclRefreshBranch(record, static_cast<uint32_t>(child));
    if (status != SVC_OK) return status;
    SUP_IGNORE_STATUS(WinGetNextTreeSibling(record->form, CAD_TREE_FIELD, &child));
  }
  return SVC_OK;
}

// Grows the list by ten places when it is full: the eleventh id moves ten ids into a block for
// twenty. The old block is released only after the copy, so a failed allocation leaves the
// selection whole. Pointers into the selection don't survive a growth.
uint32_t AddSelected(ViewCtl* record, const SVC_GUID& id) {
  if (record->selectionCount == record->selectionCapacity) {
    const uint32_t capacity = record->selectionCapacity + kSelectionGrowth;
    void* memory = nullptr;
    const uint32_t status =
        SvcAllocateMemory(capacity * sizeof(SVC_GUID), 0, "Mem: ViewCtl selection", &memory);
    if (status != SVC_OK) return status;
    if (record->selection != nullptr) {
      std::memcpy(memory, record->selection, record->selectionCount * sizeof(SVC_GUID));
      SUP_IGNORE_STATUS(SvcReleaseMemory(record->selection));
    }
    record->selection = static_cast<SVC_GUID*>(memory);
    record->selectionCapacity = capacity;
  }
  record->selection[record->selectionCount++] = id;
  return SVC_OK;
}

uint32_t CurrentItem(const ViewCtl* record, uint32_t* item) {
  return WinGetCurrentItem(record->form, CAD_TREE_FIELD, item);
}

// Expands or collapses the current item.
void Toggle(ViewCtl* record, bool expand, bool collapse) {
  uint32_t item = 0;
  if (CurrentItem(record, &item) != SVC_OK) return;
  uint32_t expanded = 0;
  SUP_IGNORE_STATUS(WinIsItemExpanded(record->form, CAD_TREE_FIELD, item, &expanded));
  if (expanded != 0 && collapse) {
    SUP_IGNORE_STATUS(PrvCollapseLevel(record, item));
  } else if (expanded == 0 && expand) {
    SUP_IGNORE_STATUS(PrvExpandLevel(record, static_cast<int32_t>(item)));
  }
}

// Find next: from the first selected object, without testing it; the box says what is sought.
// Returns whether the key is to be consumed.
bool FindNext(ViewCtl* record) {
  // The selection was synchronized just before the key was handled, so its first entry is normally
  // the current item's object. Without a pattern from an earlier find there is nothing to repeat.
  if (record->pattern[0] == '\0' || record->selectionCount == 0) return false;
  SVC_HANDLE box = 0;
  SUP_IGNORE_STATUS(WinOpenDisplayBox(SvcGetMessagePtr(kFindBoxTitle), &box,
                                      SvcGetMessagePtr(kFindBoxText), record->pattern));
  SVC_GUID found{};
  // The 0 leaves the start itself untested. It may be the match found last, and testing it would
  // find it again and again.
  const uint32_t status = PrvFindNextObject(record, &record->selection[0], 0, &found);
  if (box != 0) SUP_IGNORE_STATUS(WinCloseDisplayBox(box));
  if (status == kNotFound) {
    PrvError(CAD_MSG_NOT_FOUND);
    return true;
  }
  if (status != SVC_OK) {
    PrvCatch(status);
    return false;
  }
  record->found = found;
  // The found object becomes the current item, which makes it the start of the next find.
  SUP_IGNORE_STATUS(PrvPositionToLocation(record, &found));
  return false;
}

// Whether the object's context menu offers the command.
bool Offers(ViewCtl* record, const SVC_GUID* object, uint32_t command) {
  if (PrvIsCommandSupported(command) == 0) return false;
  _tagDTBCTX info{};
  if (EntGetContextInfo(record->view, object, &info) != SVC_OK) return false;
  for (uint32_t offered : info.commandIds) {
    if (offered == command) return true;
  }
  return false;
}

// Marks and unmarks the current item; only a selectable one is marked, with the instance the
// user picks when the tree asks for one. In the catalog's selection the mark is the object's
// selection, and the items show it once their flags are read again.
void Mark(ViewCtl* record, bool mark) {
  if (record->selectionMode == CAD_SELECT_NONE || record->selectionCount == 0) return;
  const bool catalog = record->selectionMode == CAD_SELECT_CATALOG;
  if (!mark) {
    if (!catalog) {
      SUP_IGNORE_STATUS(WinUnmarkCurrentItem(record->form, CAD_TREE_FIELD));
      return;
    }
    // The catalog holds the mark here, so it is changed there first and the flags of every item
    // are then read back; the other way round the tree would show the old state.
    PrvCatch(EntDeselectObject(record->view, &record->selection[0]));
    PrvCatch(PrvUpdateTreeFlags(record));
    return;
  }
  uint32_t item = 0;
  uint32_t flags = 0;
  if (CurrentItem(record, &item) != SVC_OK ||
      WinGetItemFlags(record->form, CAD_TREE_FIELD, item, &flags) != SVC_OK ||
      (flags & CAD_ITEM_SELECTABLE) == 0) {
    return;
  }
  // Stays -1 when the tree doesn't ask for an instance and is then passed to the catalog as
  // 0xFFFFFFFF. A failed or cancelled pick ends before anything is marked.
  int32_t instance = -1;
  if (record->instancePick != 0) {
    const uint32_t status = PrvViewInstances(record->view, 1, &record->selection[0], &instance);
    if (status != SVC_OK) {
      PrvCatch(status);
      return;
    }
  }
  if (!catalog) {
    SUP_IGNORE_STATUS(WinMarkCurrentItem(record->form, CAD_TREE_FIELD));
    return;
  }
  PrvCatch(EntSelectObject(record->view, &record->selection[0], static_cast<uint32_t>(instance)));
  PrvCatch(PrvUpdateTreeFlags(record));
}

// Runs a command the object offers on the first or every selected object.
void Offered(ViewCtl* record, uint32_t command, bool all) {
  if (record->selectionCount == 0 || !Offers(record, &record->selection[0], command)) return;
  SUP_IGNORE_STATUS(PrvProcessCommand(record->view, record, command,
                                      all ? record->selectionCount : 1, record->selection));
}

// Handles the tree field's events for the view record stored with the field. A key is consumed by
// writing 0 over it; one left as it is goes back to the caller.
uint32_t LclViewCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT* variants) {
  SVC_VARIANT slot{};
  if (WinGetFieldOtherInfo(form, field, 0, &slot) != SVC_OK || slot.value.pointer == nullptr)
    return SVC_OK;
  auto* record = static_cast<ViewCtl*>(slot.value.pointer);
  if (event == kEventIdle) {
    SUP_IGNORE_STATUS(PrvTreeIdle(record));
    return SVC_OK;
  }
  if (event == WIN_EVENT_LIST_CURRENT) {
    // Each move of the cursor restarts the wait, so the area is not fetched for items merely
    // passed over. With moves at 1000 and 1150 ms, an idle call at 1250 still waits and one at
    // 1350 fills the area.
    record->infoInterval = kCursorSettles;
    SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&record->infoTime));
    return SVC_OK;
  }
  if (event == kEventFieldLeft) {
    SUP_IGNORE_STATUS(PrvUpdateInfoBar(record));
    return SVC_OK;
  }
  if (event == WIN_EVENT_LIST_CHOSEN) {
    uint32_t item = 0;
    if (CurrentItem(record, &item) != SVC_OK) return SVC_OK;
    // The list hands the item's index and the key that chose it.
    if (variants != nullptr && variants[1].value.u32 == WIN_KEY_F10) {
      uint32_t flags = 0;
      SUP_IGNORE_STATUS(WinGetItemFlags(form, CAD_TREE_FIELD, item, &flags));
      // F10 accepts the current item, and the other status refuses one whose class may not be
      // chosen. Any other choosing key only opens or closes the item.
      return (flags & CAD_ITEM_SELECTABLE) != 0 ? SVC_OK : CAD_CANCELLED;
    }
    Toggle(record, true, true);
    return SVC_OK;
  }
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  // Brings the current object to the front of the selection before any key is handled; the cases
  // below rely on its first entry and on the count.
  SUP_IGNORE_STATUS(LclSyncSelectedObjectIds(record));
  // A reference into the event's variant, so that the zeros written below reach the caller.
  uint32_t& key = variants->value.u32;
  switch (key) {
    case '-':
    case '_':
      Toggle(record, false, true);
      key = 0;
      break;
    case '+':
    case '=':
      Toggle(record, true, false);
      key = 0;
      break;
    case ' ':
      Toggle(record, true, true);
      key = 0;
      break;
    case '*': {
      uint32_t item = 0;
      if (CurrentItem(record, &item) == SVC_OK) SUP_IGNORE_STATUS(PrvExpandAll(record, item));
      break;
    }
    case kKeyF4: {
      char pattern[CAD_PATTERN_BYTES] = "";
      // The record's pattern is replaced only after the form was accepted, so a cancelled find
      // leaves the former one for Shift+F4.
      if (PrvFindObject(pattern) != SVC_OK) break;
      PrvCopyText(record->pattern, pattern, sizeof record->pattern);
      if (FindNext(record)) key = 0;
      break;
    }
    case kKeyShiftF4:
      if (FindNext(record)) key = 0;
      break;
    case kKeyF5:
    case kKeyF6:
      // The key says which way to mark and must be read before it is cleared on the next line.
      Mark(record, key == kKeyF5);
      key = 0;
      break;
    case kKeyF7:
      // The filter applies to the walks that follow; the key goes on.
      SUP_IGNORE_STATUS(PrvChangeFilter(record));
      break;
    case kKeyF2:
      if (record->selectionCount != 0)
        SUP_IGNORE_STATUS(LclShowObjectContextMenu(record->view, record, &record->selection[0]));
      key = 0;
      break;
    case kKeyF3:
      if (record->selectionCount != 0) {
        SUP_IGNORE_STATUS(
            PrvProcessCommand(record->view, record, kPropertiesCommand, 1, record->selection));
        // The properties may have been changed in the dialog, so the area is filled again at once.
        SUP_IGNORE_STATUS(PrvUpdateInfoBar(record));
      }
      key = 0;
      break;
    case WIN_KEY_INSERT:
      Offered(record, kNewObjectCommand, false);
      key = 0;
      break;
    case WIN_KEY_DELETE:
      Offered(record, kDeleteCommand, true);
      key = 0;
      break;
    default:
      break;
  }
  return SVC_OK;
}

// The next candidate after an object whose subtree was searched: its next sibling, else that
// of the nearest ancestor that has one; 64 at the view's root.
uint32_t NextCandidate(ViewCtl* record, SVC_GUID current, SVC_GUID* next) {
  for (uint32_t link = 0; link < kLocationLinks; ++link) {
    // Climbing back to the root means that everything under it has been searched.
    if (SvcCompareGuid(&current, &record->root) == 0) return kNotFound;
    _tagDTBOBJECT object{};
    uint32_t status = EntGetObject(record->view, &current, 0, &object);
    if (status != SVC_OK) return status;
    const SVC_GUID parent = object.parentObjectId;
    _tagDTBOBJECT child{};
    // Set once the current object has gone by in its parent's children, so the child read next is
    // the answer. Under a parent with A, B and C, B gives C; C finds no further child, and the
    // search climbs to look for the parent's own next sibling.
    bool passed = false;
    status =
        EntGetFirstChildObject(record->view, &parent, record->childFlags | kChildWalkFirst, &child);
    while (status == SVC_OK) {
      if (passed) {
        *next = child.objectId;
        return SVC_OK;
      }
      passed = SvcCompareGuid(&child.objectId, &current) == 0;
      status = EntGetNextChildObject(record->view, record->childFlags, &child);
    }
    current = parent;
  }
  return kNotFound;
}

// Overwrites the whole area with spaces, as new text covers only the cells it needs and older,
// longer lines would show through.
void BlankInfo(const ViewCtl* record) {
  const std::string blank(static_cast<size_t>(record->infoColumns), ' ');
  for (int32_t row = 0; row < record->infoRows; ++row) {
    SUP_IGNORE_STATUS(
        WinPutsAt(record->window, record->infoRow + row, record->infoColumn, blank.c_str()));
  }
}

void InfoSeparator(ViewCtl* record) {
  if (record->infoLine >= record->infoRows) return;
  // Takes the current line and moves on to the next. The first column of the area stays free, as
  // it does for texts.
  const int32_t row = record->infoRow + record->infoLine++;
  for (int32_t column = 1; column < record->infoColumns; ++column) {
    SUP_IGNORE_STATUS(
        WinPutGraphicAt(record->window, row, record->infoColumn + column, 0, kHorizontalLine));
  }
}

// A text flowed into lines of the area's width, at most six, from the current line on.
void InfoText(ViewCtl* record, const char* text, uint32_t color) {
  char table[kInfoLines * CAD_TEXT_BYTES];
  // The line count goes in as the most lines wanted and comes back as the number made. The width
  // is cut to CAD_TEXT_BYTES so that six lines always fit the table.
  uint32_t lines = kInfoLines;
  uint32_t width = static_cast<uint32_t>(record->infoColumns);
  if (width > CAD_TEXT_BYTES) width = CAD_TEXT_BYTES;
  if (WinFlowText(text, &lines, &width, table) != SVC_OK) return;
  SUP_IGNORE_STATUS(WinSetColor(record->window, color));
  // The width was passed by pointer and may have been changed by the call, so the distance between
  // two lines is worked out again from the area.
  const uint32_t stride = static_cast<uint32_t>(record->infoColumns) > CAD_TEXT_BYTES
                              ? CAD_TEXT_BYTES
                              : static_cast<uint32_t>(record->infoColumns);
  // Catalog texts may hold control bytes; a return would move the cursor out of the area.
  for (uint32_t at = 0; at < lines * stride; ++at) {
    // The ends of the lines must stay, so zero bytes are kept. The cast matters: where char is
    // signed, the bytes of a multi-byte character would count as negative and be blanked too.
    if (table[at] != '\0' && static_cast<uint8_t>(table[at]) < 0x20) table[at] = ' ';
  }
  // Writing stops at the bottom of the area. The line number stays in the record, so the next text
  // continues below this one.
  for (uint32_t line = 0; line < lines && record->infoLine < record->infoRows; ++line) {
    SUP_IGNORE_STATUS(WinPutsAt(record->window, record->infoRow + record->infoLine++,
                                record->infoColumn + 1, table + line * stride));
  }
  SUP_IGNORE_STATUS(WinSetColor(record->window, 0));
}

uint32_t PrvInfoBarOutput(const _tagDTBRENDER* item, void* state) {
  auto* record = static_cast<ViewCtl*>(state);
  // A full area drops further items without reporting an error, so the enumeration is not ended as
  // a failure.
  if (item == nullptr || record->infoLine >= record->infoRows) return SVC_OK;
  switch (item->kind) {
    case kInfoHeader:
      InfoText(record, item->text, 0);
      InfoSeparator(record);
      InfoText(record, item->objectName, 6);
      // Leaves one empty line between the object's name and what follows.
      ++record->infoLine;
      break;
    case kInfoText:
      InfoText(record, item->text, item->value == 1 || item->value == 2 ? 0 : 6);
      break;
    case kInfoSeparator:
      InfoSeparator(record);
      break;
    case kInfoBlank:
      ++record->infoLine;
      break;
    default:
      break;
  }
  return SVC_OK;
}

}  // namespace

// False means the item has no object behind it, and the caller's id is then untouched. Callers
// skip such items.
bool PrvItemObject(const ViewCtl* record, uint32_t item, SVC_GUID* object) {
  WinItemData data{};
  if (WinGetItemData(record->form, CAD_TREE_FIELD, item, &data) != SVC_OK) return false;
  if (data.type != SVC_VT_GUID || SvcIsNullGuid(&data.value.guid) != 0) return false;
  *object = data.value.guid;
  return true;
}

// Must run before any other use of a record. The zeros carry meaning: no view makes PrvBrowseView
// allocate one, and an empty class list lets everything be chosen. On a record that already holds
// a selection it would lose the only pointer to that memory.
void PrvInitView(ViewCtl* record) {
  std::memset(record, 0, sizeof *record);
}

// The selection outlives the dialog so that the caller can read it, and this call ends it. The
// cleared pointer makes a second call find nothing to release.
void PrvDeinitView(ViewCtl* record) {
  if (record->selection != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(record->selection));
  record->selection = nullptr;
  record->selectionCapacity = 0;
  record->selectionCount = 0;
}

// Writes everything an item keeps about its object besides the name: flags, packed kind and class,
// and id. New items and merged ones both pass through here, which keeps later comparisons valid.
uint32_t PrvUpdateItemFlags(ViewCtl* record, uint32_t item, const _tagDTBOBJECT* object) {
  uint32_t flags = ItemFlags(record, object);
  // Where the marks are the list's own, the user's mark outlives a refresh of the item.
  uint32_t shown = 0;
  if (record->selectionMode == CAD_SELECT_LIST &&
      WinGetItemFlags(record->form, CAD_TREE_FIELD, item, &shown) == SVC_OK)
    flags |= shown & WIN_ITEM_MARKED;
  uint32_t status = WinSetItemFlags(record->form, CAD_TREE_FIELD, item, kItemRuleFlags, flags);
  if (status == SVC_OK)
    status = WinSetItemState(record->form, CAD_TREE_FIELD, item, ItemState(object));
  const WinItemData data = ObjectData(object->objectId);
  if (status == SVC_OK) status = WinSetItemData(record->form, CAD_TREE_FIELD, item, &data);
  return status;
}

// A negative parent puts the object on the top level. If the flags can't be set, the item stays in
// the list although the failure is returned.
uint32_t PrvAddTreeItem(ViewCtl* record, int32_t parent, const _tagDTBOBJECT* object) {
  const WinItemData data = ObjectData(object->objectId);
  uint32_t item = 0;
  const uint32_t status =
      parent < 0 ? WinAddItem(record->form, CAD_TREE_FIELD, object->name, &data, &item)
                 : WinAddTreeItem(record->form, CAD_TREE_FIELD, static_cast<uint32_t>(parent),
                                  object->name, &data, &item);
  return status != SVC_OK ? status : PrvUpdateItemFlags(record, item, object);
}

uint32_t PrvRemoveTreeItem(ViewCtl* record, uint32_t item) {
  return WinRemoveTreeItem(record->form, CAD_TREE_FIELD, item);
}

// Reads one level of children from the catalog and adds them below the item; -1 lists the root's
// children on the top level. An item already expanded is left alone, so calling it again adds no
// second set. The result is SVC_OK even when the walk or an addition stops early, and the children
// added by then stay.
uint32_t PrvExpandLevel(ViewCtl* record, int32_t item) {
  SVC_GUID parent = record->root;
  if (item >= 0) {
    uint32_t expanded = 0;
    if (WinIsItemExpanded(record->form, CAD_TREE_FIELD, static_cast<uint32_t>(item), &expanded) !=
            SVC_OK ||
        expanded != 0 || !PrvItemObject(record, static_cast<uint32_t>(item), &parent)) {
      return SVC_OK;
    }
  }
  // Paired with the end call after the loop, which every way out of the loop reaches.
  SUP_IGNORE_STATUS(WinBeginDeferField(record->form, CAD_TREE_FIELD));
  _tagDTBOBJECT object{};
  uint32_t status =
      EntGetFirstChildObject(record->view, &parent, record->childFlags | kChildWalkFirst, &object);
  while (status == SVC_OK) {
    if (PrvAddTreeItem(record, item, &object) != SVC_OK) break;
    status = EntGetNextChildObject(record->view, record->childFlags, &object);
  }
  SUP_IGNORE_STATUS(WinEndDeferField(record->form, CAD_TREE_FIELD));
  return SVC_OK;
}

uint32_t PrvCollapseLevel(ViewCtl* record, uint32_t item) {
  return WinCollapseTreeItem(record->form, CAD_TREE_FIELD, item);
}

uint32_t PrvUpdateTreeFlags(ViewCtl* record) {
  SUP_IGNORE_STATUS(WinBeginDeferField(record->form, CAD_TREE_FIELD));
  uint32_t count = 0;
  uint32_t status = WinGetNumberOfItems(record->form, CAD_TREE_FIELD, &count);
  // Touches only what the items show; none is added or removed, so the indexes hold throughout.
  // The first object that can't be read ends the loop and its status is returned, after the
  // deferral is closed.
  for (uint32_t item = 0; item < count && status == SVC_OK; ++item) {
    SVC_GUID id{};
    if (!PrvItemObject(record, item, &id)) continue;
    _tagDTBOBJECT object{};
    status = EntGetObject(record->view, &id, 0, &object);
    if (status == SVC_OK) status = PrvUpdateItemFlags(record, item, &object);
  }
  SUP_IGNORE_STATUS(WinEndDeferField(record->form, CAD_TREE_FIELD));
  return status;
}

uint32_t PrvRefreshTree(ViewCtl* record) {
  SUP_IGNORE_STATUS(WinBeginDeferField(record->form, CAD_TREE_FIELD));
  uint32_t status = SVC_OK;
  if (record->showRoot != 0) {
    // The root was the first item added, so it has index 0, and the merge reaches all expanded
    // branches from there.
    status = LclRefreshBranch(record, 0);
  } else {
    // Without the root as an item the top level is kept as it is; each expanded item merges.
    uint32_t count = 0;
    SUP_IGNORE_STATUS(WinGetNumberOfItems(record->form, CAD_TREE_FIELD, &count));
    // Only top-level items start a merge, because the merge itself goes down to the nested ones.
    // It can add or remove items below, so the count is read again in each round.
    for (uint32_t item = 0; item < count && status == SVC_OK; ++item) {
      uint32_t level = 0;
      if (WinGetTreeItemLevel(record->form, CAD_TREE_FIELD, item, &level) == SVC_OK && level == 0)
        status = LclRefreshBranch(record, item);
      SUP_IGNORE_STATUS(WinGetNumberOfItems(record->form, CAD_TREE_FIELD, &count));
    }
  }
  SUP_IGNORE_STATUS(WinEndDeferField(record->form, CAD_TREE_FIELD));
  return status;
}

// Rebuilds the selection from the tree: the current object first, then the marked ones in tree
// order. With the cursor on item 4 and marks on 2 and 4 the result is 4, 2. The memory of the
// earlier selection is used again, so its old contents are gone after this call.
uint32_t LclSyncSelectedObjectIds(ViewCtl* record) {
  record->selectionCount = 0;
  uint32_t current = 0;
  SVC_GUID id{};
  const bool hasCurrent = CurrentItem(record, &current) == SVC_OK;
  if (hasCurrent && PrvItemObject(record, current, &id)) {
    const uint32_t status = AddSelected(record, id);
    if (status != SVC_OK) return status;
  }
  // The catalog keeps its own marks in this mode, so the list holds the current object alone.
  if (record->selectionMode == CAD_SELECT_CATALOG) return SVC_OK;
  uint32_t count = 0;
  SUP_IGNORE_STATUS(WinGetNumberOfItems(record->form, CAD_TREE_FIELD, &count));
  for (uint32_t item = 0; item < count; ++item) {
    // The current item was entered first and must not appear twice when it is marked as well.
    if (hasCurrent && item == current) continue;
    if (WinIsItemMarked(record->form, CAD_TREE_FIELD, item) == 0) continue;
    if (!PrvItemObject(record, item, &id)) continue;
    const uint32_t status = AddSelected(record, id);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t PrvFindObject(char* pattern) {
  SVC_HANDLE form = 0;
  char text[CAD_TEXT_BYTES] = "";
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kFindTitle), CAD_STYLE_FORM, -1, -1, 3, 60, 0, 0, &form);
  if (status != SVC_OK) return status;
  status = WinSetFormContextHelp(form, kFindHelp);
  if (status == SVC_OK) status = WinAddStringToForm(form, 1, 0, 1, 20, sizeof text, text);
  if (status == SVC_OK) status = WinSetStringDisplayWidth(form, 1, 38);
  if (status == SVC_OK) status = WinSetFieldPrompt(form, 1, 1, 1, SvcGetMessagePtr(kFindPrompt));
  if (status == SVC_OK) status = WinEditForm(form);
  // The caller's buffer must hold CAD_PATTERN_BYTES and is written only when the form was
  // accepted. The form is released either way.
  if (status == SVC_OK) PrvCopyText(pattern, text, CAD_PATTERN_BYTES);
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  return status;
}

uint32_t PrvFindNextObject(ViewCtl* record, const SVC_GUID* start, uint32_t checkStart,
                           SVC_GUID* found) {
  SVC_GUID candidate = *start;
  // Each round moves to a later object of the tree; the tree is finite but the walk is bounded
  // all the same, by the objects the catalog can hand out.
  for (;;) {
    // The first start is tested only on request, which lets a repeated find move past it. Every
    // later candidate is tested by name before the search of its subtree.
    if (checkStart != 0) {
      _tagDTBOBJECT object{};
      const uint32_t status = EntGetObject(record->view, &candidate, 0, &object);
      if (status != SVC_OK) return status;
      if (SvcCheckMatch(kMatchMode, record->pattern, object.name) == SVC_OK) {
        *found = candidate;
        return SVC_OK;
      }
    }
    uint32_t status = EntFindObject(record->view, &candidate, record->pattern, kFindOptions, found);
    // Leaves with a find as well as with an error; only an unsuccessful search goes on to the next
    // candidate.
    if (status != kNotFound) return status;
    status = NextCandidate(record, candidate, &candidate);
    if (status != SVC_OK) return status;
    checkStart = 1;
  }
}

uint32_t PrvPositionToLocation(ViewCtl* record, const SVC_GUID* object) {
  // The path from the object up to the view's root, gathered first because the tree must be opened
  // from the top down. For C under B under the root R it holds C, B, R.
  std::vector<SVC_GUID> chain;
  SVC_GUID current = *object;
  for (uint32_t link = 0; link < kLocationLinks; ++link) {
    chain.push_back(current);
    if (SvcCompareGuid(&current, &record->root) == 0) break;
    _tagDTBOBJECT record2{};
    const uint32_t status = EntGetObject(record->view, &current, 0, &record2);
    if (status != SVC_OK) return status;
    current = record2.parentObjectId;
  }
  SUP_IGNORE_STATUS(WinBeginDeferField(record->form, CAD_TREE_FIELD));
  // Runs from the root's end of the path to the object: R and B are expanded, so that the next one
  // exists as an item, while C at index 0 is only made current.
  for (size_t index = chain.size(); index-- > 0;) {
    const WinItemData data = ObjectData(chain[index]);
    uint32_t item = 0;
    // An ancestor that has no item ends the descent, and the cursor stays on the last one found.
    if (WinFindItemByValue(record->form, CAD_TREE_FIELD, &data, &item) != SVC_OK) break;
    if (index != 0) {
      uint32_t expanded = 0;
      SUP_IGNORE_STATUS(WinIsItemExpanded(record->form, CAD_TREE_FIELD, item, &expanded));
      if (expanded == 0) SUP_IGNORE_STATUS(PrvExpandLevel(record, static_cast<int32_t>(item)));
    }
    SUP_IGNORE_STATUS(WinSetCurrentItem(record->form, CAD_TREE_FIELD, item));
  }
  SUP_IGNORE_STATUS(WinEndDeferField(record->form, CAD_TREE_FIELD));
  return SVC_OK;
}

uint32_t PrvAddViewToForm(SVC_HANDLE form, ViewCtl* record) {
  record->form = form;
  uint32_t status = WinGetFormWindow(form, &record->window);
  if (status != SVC_OK) return status;
  const uint32_t flags = record->selectionMode == CAD_SELECT_NONE ? 0 : kListMarks;
  // The list gets the address of listData, which PrvBrowseView reads after the edit, and the field
  // keeps a pointer to the record. The record must therefore outlive the form.
  status = WinAddListToForm(form, CAD_TREE_FIELD, flags, record->treeRow, record->treeColumn,
                            record->treeRows, record->treeColumns, &record->listData);
  SVC_VARIANT slot{};
  slot.type = SVC_VT_POINTER;
  slot.value.pointer = record;
  if (status == SVC_OK) status = WinSetFieldOtherInfo(form, CAD_TREE_FIELD, 0, &slot);
  if (status != SVC_OK) return status;
  record->infoObject = record->root;
  if (record->showRoot != 0) {
    _tagDTBOBJECT root{};
    status = EntGetObject(record->view, &record->root, 0, &root);
    if (status == SVC_OK) status = PrvAddTreeItem(record, -1, &root);
    if (status != SVC_OK) return status;
  } else {
    SUP_IGNORE_STATUS(PrvExpandLevel(record, -1));
  }
  // Item 0 is the root when it is shown, otherwise the first of its children, so the tree opens
  // with one more level in view. A failure here is no reason to refuse the dialog.
  SUP_IGNORE_STATUS(PrvExpandLevel(record, 0));
  // Set only after the first items are in and the record is stored with the field, because the
  // callback needs that pointer.
  status = WinSetFieldCallback(form, CAD_TREE_FIELD, LclViewCallback);
  if (status == SVC_OK) status = WinSetCurrentFormField(form, CAD_TREE_FIELD);
  return status;
}

// Runs the dialog to its end and leaves the chosen ids in the record's selection, which the caller
// reads and then ends with PrvDeinitView. Unless the view can't be allocated, every outcome passes
// through the same clean-up at the bottom.
uint32_t PrvBrowseView(ViewCtl* record) {
  // Tells a view made here from one the caller brought; only the former is released.
  bool ownView = false;
  uint32_t status = SVC_OK;
  if (record->view == 0) {
    status = EntAllocateView(record->context, nullptr, record->viewKind, &record->view);
    if (status != SVC_OK) {
      record->view = 0;
      return status;
    }
    ownView = true;
  }
  // A fixed id is only an alias of its object: the parents the catalog hands back name the
  // object's own id, which the walks up the tree (find, positioning) must meet at the root.
  _tagDTBOBJECT top{};
  if (EntGetObject(record->view, &record->root, 0, &top) == SVC_OK) record->root = top.objectId;
  bool browsing = false;
  if (record->filterBrowse != 0) {
    status = EntSetFilterViewBrowseMode(record->view);
    // Remembers that this call switched the mode on, so that it is not cleared when switching
    // failed or was never asked for.
    browsing = status == SVC_OK;
  }
  SVC_HANDLE form = 0;
  if (status == SVC_OK) {
    status = WinAllocateForm(record->title, record->style, record->formRow, record->formColumn,
                             static_cast<uint32_t>(record->formRows),
                             static_cast<uint32_t>(record->formColumns), 0, 0, &form);
  }
  if (status == SVC_OK) status = PrvAddViewToForm(form, record);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kTreeKeyPrompts));
  if (status == SVC_OK) status = WinEditForm(form);
  if (status == SVC_OK && record->listData.type == SVC_VT_GUID)
    record->chosen = record->listData.value.guid;
  // What the dialog chose is the selection as the form ended: the chosen item, then the marks.
  if (status == SVC_OK) status = LclSyncSelectedObjectIds(record);
  if (browsing) SUP_IGNORE_STATUS(EntClearFilterViewBrowseMode(record->view));
  if (ownView) {
    SUP_IGNORE_STATUS(EntReleaseView(record->view));
    record->view = 0;
  }
  if (form != 0) SUP_IGNORE_STATUS(WinReleaseForm(form));
  record->form = 0;
  return status;
}

uint32_t PrvViewDatabase(SVC_HANDLE context, uint32_t style, uint32_t kind, const SVC_GUID* root) {
  ViewCtl record;
  PrvInitView(&record);
  uint32_t rows = 0;
  uint32_t columns = 0;
  SUP_IGNORE_STATUS(WinGetDimensions(&rows, &columns));
  record.context = context;
  // The login's view serves its own kind; a tree of another kind gets a view of that kind.
  if (kind == kMainViewKind) record.view = hDatabaseView;
  record.style = style;
  record.formRow = kMainRow;
  record.formColumn = -1;
  // The height leaves eight rows to the rest of the screen: with 25 rows the form gets 17,
  // starting at row 6. With 80 columns the tree gets 80 - 36 = 44.
  record.formRows = static_cast<int32_t>(rows) - 8;
  record.formColumns = static_cast<int32_t>(columns);
  record.viewKind = kind;
  record.root = *root;
  record.treeColumn = static_cast<int32_t>(kMainInfoColumns);
  record.infoColumns = static_cast<int32_t>(kMainInfoColumns);
  record.infoRows = record.formRows;
  record.treeRows = record.formRows;
  record.treeColumns = static_cast<int32_t>(columns) - static_cast<int32_t>(kMainInfoColumns);
  record.selectionMode = CAD_SELECT_LIST;
  record.showRoot = 1;
  for (const KindTitle& title : kKindTitles) {
    if (title.kind == kind) record.title = SvcGetMessagePtr(title.message);
  }
  // The main view works on the program's view of the login; the dialog does not release it.
  PrvCatch(PrvBrowseView(&record));
  PrvDeinitView(&record);
  return SVC_OK;
}

uint32_t PrvUpdateInfoBar(ViewCtl* record) {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  if (record->infoColumns <= kNarrowestInfo) {
    // A negative interval switches the idle refresh off, as PrvTreeIdle tests for it first.
    record->infoInterval = -1;
    record->infoTime = now;
    return SVC_OK;
  }
  uint32_t status = LclSyncSelectedObjectIds(record);
  if (status != SVC_OK || record->selectionCount == 0) {
    record->infoTime = now;
    return status;
  }
  SUP_IGNORE_STATUS(WinBeginDeferForm(record->form));
  uint32_t interval = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each attempt starts again on an empty area and at its first line, so nothing from a failed
    // fetch stays behind.
    BlankInfo(record);
    record->infoLine = 0;
    status = EntEnumObjectInfoEx(record->view, record->selectionCount, 1, &record->selection[0],
                                 PrvInfoBarOutput, record, &interval);
    if (status == SVC_OK || attempt == 1) break;
    // A failing fetch is tried once more after the whole tree was refreshed.
    SUP_IGNORE_STATUS(PrvRefreshTree(record));
    // The refresh may have removed the item or moved the cursor, so the object for the second
    // attempt is read from the tree again. If none is left, the loop ends with the failure and the
    // area is blanked.
    SUP_IGNORE_STATUS(LclSyncSelectedObjectIds(record));
    if (record->selectionCount == 0) break;
  }
  if (status == SVC_OK) {
    record->infoObject = record->selection[0];
    // The fetch says how long its result stays good, and this replaces the short wait set by a
    // cursor move.
    record->infoInterval = static_cast<int32_t>(interval);
  } else {
    BlankInfo(record);
  }
  SUP_IGNORE_STATUS(WinEndDeferForm(record->form));
  // Read again at the end, so the interval counts from the finished fetch and a slow one doesn't
  // make the next fall due at once.
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&record->infoTime));
  return status;
}

uint32_t PrvTreeIdle(ViewCtl* record) {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  if (record->infoInterval < 0 ||
      now - record->infoTime < static_cast<uint32_t>(record->infoInterval)) {
    return SVC_OK;
  }
  SUP_IGNORE_STATUS(PrvUpdateInfoBar(record));
  uint32_t item = 0;
  SVC_GUID id{};
  if (CurrentItem(record, &item) != SVC_OK || !PrvItemObject(record, item, &id)) return SVC_OK;
  _tagDTBOBJECT object{};
  uint32_t status = EntGetObject(record->view, &id, 0, &object);
  // Only an object of this class goes further: when the cursor rests on it, each due refresh also
  // opens it and merges the tree, so its children follow the catalog.
  if (status != SVC_OK || object.classId != kTaskListClass) return status;
  SUP_IGNORE_STATUS(PrvExpandLevel(record, static_cast<int32_t>(item)));
  return PrvRefreshTree(record);
}

uint32_t PrvExpandAll(ViewCtl* record, uint32_t item) {
  SVC_GUID id{};
  if (!PrvItemObject(record, item, &id)) return SVC_OK;
  _tagDTBOBJECT object{};
  uint32_t status = EntGetObject(record->view, &id, 0, &object);
  if (status != SVC_OK) return status;
  // The walk ends at the item's next sibling, when it has one.
  int32_t sibling = static_cast<int32_t>(item);
  SVC_GUID end{};
  const bool bounded = WinGetNextTreeSibling(record->form, CAD_TREE_FIELD, &sibling) == SVC_OK &&
                       sibling >= 0 && PrvItemObject(record, static_cast<uint32_t>(sibling), &end);
  const std::string title = std::string(SvcGetMessagePtr(kExpandTitle));
  const size_t mark = title.find("%s");
  // The name is put in as text before the box opens, so percent signs in it are not replaced here.
  const std::string named = mark == std::string::npos
                                ? title
                                : title.substr(0, mark) + object.name + title.substr(mark + 2);
  SVC_HANDLE box = 0;
  SUP_IGNORE_STATUS(WinOpenDisplayBox(named.c_str(), &box, "%s", SvcGetMessagePtr(kExpandText)));
  // The new children stand directly behind their parent, so counting up visits them next and goes
  // through the whole subtree. If item 3 gains two children, its sibling moves from 4 to 6; the
  // loop visits 3, 4 and 5 and stops at 6. The count is read in every round because the list
  // grows.
  for (uint32_t index = item;; ++index) {
    uint32_t count = 0;
    SUP_IGNORE_STATUS(WinGetNumberOfItems(record->form, CAD_TREE_FIELD, &count));
    if (index >= count) break;
    SVC_GUID reached{};
    if (bounded && PrvItemObject(record, index, &reached) && SvcCompareGuid(&reached, &end) == 0)
      break;
    SUP_IGNORE_STATUS(PrvExpandLevel(record, static_cast<int32_t>(index)));
    uint32_t key = 0;
    // Escape is looked for after each item. What was expanded by then stays, and the result is
    // still SVC_OK.
    if (WinGetKey(0, &key) == SVC_OK && key == WIN_KEY_ESCAPE) break;
  }
  if (box != 0) SUP_IGNORE_STATUS(WinCloseDisplayBox(box));
  return SVC_OK;
}
