// The catalog tree view of the console administrator: the record every tree dialog fills,
// and the calls that fill, merge, walk and search its tree list field.
#pragma once

#include <cstdint>

#include "cui/list.h"
#include "dtb/records.h"
#include "sup/base.h"

inline constexpr uint32_t CAD_TREE_FIELD = 256;
inline constexpr uint32_t CAD_SELECTABLE_CLASSES = 32;
inline constexpr uint32_t CAD_PATTERN_BYTES = 256;

// Item flags the tree keeps beside the window library's.
enum : uint32_t {
  CAD_ITEM_CONTAINER = 0x40,   // the object's flag 0x20: the merge compares it
  CAD_ITEM_SELECTABLE = 0x80,  // the object's class may be marked or chosen
};

// Selection modes.
enum : uint32_t {
  CAD_SELECT_NONE = 0,
  CAD_SELECT_LIST = 1,     // marks in the list
  CAD_SELECT_CATALOG = 2,  // marks select objects in the catalog
};

struct ViewCtl {
  // Filled by the caller.
  SVC_HANDLE context;
  const char* title;
  uint32_t style;
  int32_t formRow, formColumn, formRows, formColumns;
  uint32_t viewKind;
  SVC_GUID root;
  int32_t treeRow, treeColumn, treeRows, treeColumns;
  uint32_t filterBrowse;
  uint32_t childFlags;
  uint32_t selectionMode;
  uint32_t instancePick;  // marking an object first asks for one of its instances
  uint32_t showRoot;
  uint32_t selectable[CAD_SELECTABLE_CLASSES];
  // The information area left of the tree: its place in the form, the next line to write,
  // the object it shows, how long that may stay (milliseconds, -1 never again) and since when.
  int32_t infoRow, infoColumn, infoRows, infoColumns;
  int32_t infoLine;
  SVC_GUID infoObject;
  int32_t infoInterval;
  uint32_t infoTime;
  // Results and working state.
  SVC_GUID chosen;
  SVC_HANDLE view;
  SVC_HANDLE form;
  SVC_HANDLE window;
  WinItemData listData;
  SVC_GUID found;
  char pattern[CAD_PATTERN_BYTES];
  uint32_t selectionCapacity;
  uint32_t selectionCount;
  SVC_GUID* selection;
};

void PrvInitView(ViewCtl* record);
void PrvDeinitView(ViewCtl* record);
uint32_t PrvBrowseView(ViewCtl* record);
// Sets a record up as a wizard page's pane: a dialog of the wizard's size, the information area
// 20 wide on its left, marks selecting in the catalog, the root shown. The page fills in the
// rest and adds it to its own form.
void PrvSetWizUsrView(ViewCtl* record);
// A chooser dialog of 10 by 60 with its information area and tree, marking a list of objects.
void PrvInitChooserView(ViewCtl* browser, SVC_HANDLE view, const SVC_GUID& root, const char* title);
uint32_t PrvAddViewToForm(SVC_HANDLE form, ViewCtl* record);
uint32_t PrvAddTreeItem(ViewCtl* record, int32_t parent, const _tagDTBOBJECT* object);
uint32_t PrvRemoveTreeItem(ViewCtl* record, uint32_t item);
uint32_t PrvUpdateItemFlags(ViewCtl* record, uint32_t item, const _tagDTBOBJECT* object);
uint32_t PrvExpandLevel(ViewCtl* record, int32_t item);
uint32_t PrvCollapseLevel(ViewCtl* record, uint32_t item);
uint32_t PrvRefreshTree(ViewCtl* record);
// Applies the item rules to every item from its object as the catalog reads it now; the first
// failing read ends the walk.
uint32_t PrvUpdateTreeFlags(ViewCtl* record);
uint32_t PrvFindObject(char* pattern);
// Expands the item and every item after it up to its next sibling; Escape stops the walk.
uint32_t PrvExpandAll(ViewCtl* record, uint32_t item);
// Fetches the information of the selection into the area left of the tree.
uint32_t PrvUpdateInfoBar(ViewCtl* record);
// The tree's idle work: the information once its interval passed, and a current task list
// expanded and refreshed so that it follows the running tasks.
uint32_t PrvTreeIdle(ViewCtl* record);
uint32_t PrvFindNextObject(ViewCtl* record, const SVC_GUID* start, uint32_t checkStart,
                           SVC_GUID* found);
uint32_t PrvPositionToLocation(ViewCtl* record, const SVC_GUID* object);
// Rebuilds the selection: the current item's object first, then the other marked items.
uint32_t LclSyncSelectedObjectIds(ViewCtl* record);
// The object id an item's data holds; false when it holds none.
bool PrvItemObject(const ViewCtl* record, uint32_t item, SVC_GUID* object);

// Object commands (the catalog's command ids). The dispatcher shows a failure once and returns
// it; a tree, when given, is refreshed after the commands that change it.
uint32_t PrvProcessCommand(SVC_HANDLE view, ViewCtl* tree, uint32_t command, uint32_t count,
                           SVC_GUID* ids);
uint32_t PrvConfirmObjectOperation(SVC_HANDLE view, uint32_t one, uint32_t several, uint32_t count,
                                   const SVC_GUID* ids);
uint32_t PrvRenameObject(SVC_HANDLE view, uint32_t count, const SVC_GUID* ids);
// The new object's id replaces the parent's in ids[0].
uint32_t PrvCreateNewObject(SVC_HANDLE view, SVC_GUID* ids);
uint32_t PrvMoveObject(SVC_HANDLE view, const SVC_GUID* root, uint32_t count, const SVC_GUID* ids);
uint32_t PrvPaste(SVC_HANDLE view, ViewCtl* tree, const SVC_GUID* target);
uint32_t PrvScanForNewDevicesOnHost(SVC_HANDLE view, uint32_t count, const SVC_GUID* ids);
uint32_t PrvIsCommandSupported(uint32_t command);
uint32_t LclShowObjectContextMenu(SVC_HANDLE view, ViewCtl* tree, const SVC_GUID* object);

// Selection dialogs: a tree of the view kind on a fixed container, marking objects of the
// classes the dialog chooses. On 0, `count` (in: the capacity of `ids`) is set to the number
// of ids copied, the current item's object first; otherwise neither is written. `all` 0 lets
// the containers on the way be chosen too. PrvSelectObject runs on the caller's view, the
// others on a view of their own.
uint32_t PrvSelectDevice(SVC_HANDLE view, uint32_t all, uint32_t* count, SVC_GUID* ids);
uint32_t PrvSelectMedia(SVC_HANDLE view, uint32_t all, uint32_t* count, SVC_GUID* ids);
uint32_t PrvSelectPrinter(SVC_HANDLE view, uint32_t* count, SVC_GUID* ids);
uint32_t PrvSelectMachine(SVC_HANDLE view, uint32_t* count, SVC_GUID* ids);
uint32_t PrvSelectObject(SVC_HANDLE view, const char* title, uint32_t* count, SVC_GUID* ids);
// Storage slots and ports below the start object, in a dialog of 14 by 65.
uint32_t PrvSelectSlot(const char* title, const SVC_GUID& start, uint32_t* count, SVC_GUID* ids);

// The instance list of an object; with `any` its first line stands for any instance; Enter
// shows the current instance's details. When it is accepted, `picked` (may be null) gets the
// instance's number, -1 for the any line: its backup time, which is what the catalog matches a
// selection's value against to take that instance.
uint32_t PrvViewInstances(SVC_HANDLE view, uint32_t any, const SVC_GUID* object, int32_t* picked);
// A size in the largest unit it reaches (GB, MB, KB, bytes), the remainder left out, into a
// text of CAD_SIZE_TEXT_BYTES.
inline constexpr uint32_t CAD_SIZE_TEXT_BYTES = 64;
void LclGetQwordSizeString(uint64_t size, char* text);
