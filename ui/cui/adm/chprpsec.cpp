// Object sets on a page: a list field over a set property (members, each with a value) that adds,
// removes and reorders members and edits a member's rights, and the five security pages built
// on it. Nothing reaches the catalog before the sheet is saved; then the whole set is written
// in list order, compacted to the first entries.
#include <cstring>
#include <new>
#include <string>

#include "chint.h"
#include "chview.h"
#include "cui/form.h"
#include "cui/keys.h"
#include "cui/list.h"
#include "cui/win.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/texts.h"
#include "dtb/util.h"
#include "dtb/walk.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"

namespace {

constexpr uint32_t kTagNumber = 5;
constexpr uint32_t kTagObjectId = 12;
constexpr uint32_t kTagRecord = 107;
constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kSetField = 256;
constexpr uint32_t kRightsField = 254;
constexpr uint32_t kPickerField = 255;
constexpr uint32_t kPickField = 1;
constexpr uint32_t kMaxChosen = 64;
constexpr uint32_t kLineBytes = 4096;
constexpr uint32_t kAnyClass = 0xFFFFFFFFu;
constexpr uint32_t kUserClass = 0x271;
constexpr uint32_t kGroupClass = 0x272;
constexpr uint32_t kDefaultRights = 0x3F;
constexpr uint32_t kKeyF8 = 0x4200;
constexpr uint32_t kKeyShiftF8 = 0x5B00;
constexpr uint32_t kPathStop = 0x180;
constexpr uint32_t kChildFlagsAll = 8;

enum : uint32_t {
  kRightsSet = 0x22010107,
  kMembersSet = 0x22010108,
  kEquivalentSet = 0x22010109,
  kTrusteesSet = 0x24010107,
  kGroupsSet = 0x24010108,
  kJobsSet = 0x24010205,
  kStreamSet = 0x22010401,
};

constexpr uint32_t kSetHelp = 0xB8017;
constexpr uint32_t kListKeys = 0x2A003E;
constexpr uint32_t kPickLine = 0xB0054;
constexpr uint32_t kRightsTitle = 0xB0193;
constexpr uint32_t kRightsKeys = 0x2A0041;
constexpr uint32_t kPickerTitle = 0xB0194;
constexpr uint32_t kPickerKeys = 0x2A0042;

// The rights the editor offers, in its order; a line's value is its index here.
struct Right {
  uint32_t bit;
  uint32_t text;
};
constexpr Right kRightsMap[] = {{0x40, 0xB0092}, {0x1, 0xB008A},  {0x2, 0xB008B}, {0x4, 0xB008C},
                                {0x8, 0xB008D},  {0x20, 0xB008F}, {0x10, 0xB008E}};
constexpr uint32_t kRights = sizeof kRightsMap / sizeof kRightsMap[0];

// One security page's settings.
struct SecurityPage {
  uint32_t id;
  uint32_t title, chooser, prompt;
  uint32_t classId;  // kAnyClass: any
  uint32_t container;
  uint32_t browse;
  uint32_t defaultRights;
  uint32_t keys;
};
constexpr SecurityPage kSecurityPages[] = {
    {kEquivalentSet, 0xB0020, 0xB0021, 0xB0022, kUserClass, 3, 0, 0, 0x2A003F},
    {kGroupsSet, 0xB0023, 0xB0024, 0xB0025, kGroupClass, 3, 0, 0, 0x2A003F},
    {kMembersSet, 0xB0026, 0xB0027, 0xB0028, kUserClass, 3, 0, 0, 0x2A003F},
    {kTrusteesSet, 0xB0029, 0xB002A, 0xB002B, kAnyClass, 3, 0, kDefaultRights, 0x2A0040},
    {kRightsSet, 0xB002C, 0xB002D, 0xB002E, kAnyClass, 0, 1, kDefaultRights, 0x2A0040},
};

WinItemData IdData(const SVC_GUID& id) {
  WinItemData data{};
  data.type = kTagObjectId;
  data.value.guid = id;
  return data;
}

WinItemData Number(uint32_t value) {
  WinItemData data{};
  data.type = kTagNumber;
  data.value.u32 = value;
  return data;
}

bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool Free(const SVC_GUID& id) {
  return EntCheckObjectId(&id) != SVC_OK;
}

int32_t MemberOf(const CadObjSet* set, const SVC_GUID& id) {
  for (uint32_t index = 0; index < DTB_SET_MEMBERS; ++index) {
    if (!Free(set->set.members[index]) && Same(set->set.members[index], id))
      return static_cast<int32_t>(index);
  }
  return -1;
}

uint32_t Shortened(const SVC_GUID& id, int32_t columns, std::string* text) {
  char path[kLineBytes] = "";
  const uint32_t status = EntGetDisplayPath(hDatabaseView, &id, kPathStop, sizeof path, path);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(SvcDotDotDot(static_cast<uint32_t>(columns > 0 ? columns : 1), path));
  *text = path;
  return SVC_OK;
}

// The line of a member, by the kind of set.
uint32_t LineText(CadObjSet* set, uint32_t index, std::string* line) {
  const SVC_GUID& id = set->set.members[index];
  std::string rights;
  if (set->propertyId == kRightsSet || set->propertyId == kTrusteesSet) {
    char text[64] = "";
    const uint32_t status = EntGetRightsString(set->set.values[index].value.u32, text);
    if (status != SVC_OK) return status;
    rights = std::string(text) + " ";
  }
  if (set->propertyId == kRightsSet || set->propertyId == kJobsSet ||
      set->propertyId == kStreamSet) {
    std::string path;
    const int32_t spare = set->propertyId == kStreamSet ? 3 : 15;
    const uint32_t status = Shortened(id, STD_PROP_COLUMNS - spare, &path);
    if (status != SVC_OK) return status;
    *line = rights + path;
    return SVC_OK;
  }
  _tagDTBOBJECT object{};
  const uint32_t status = EntGetObject(hDatabaseView, &id, 0, &object);
  if (status != SVC_OK) return status;
  *line = rights + object.name;
  return SVC_OK;
}

uint32_t Refresh(CadObjSet* set) {
  SVC_HANDLE window = 0;
  SUP_IGNORE_STATUS(WinGetFormWindow(set->form, &window));
  if (window != 0) SUP_IGNORE_STATUS(WinBeginDefer(window));
  uint32_t result = WinClearList(set->form, set->fieldId);
  for (uint32_t index = 0; index < DTB_SET_MEMBERS && result == SVC_OK; ++index) {
    if (Free(set->set.members[index])) continue;
    std::string line;
    const uint32_t status = LineText(set, index, &line);
    if (status != SVC_OK) {
      // A member whose object is gone gets no line, and so is dropped at the next save.
      result = status;
      continue;
    }
    const WinItemData data = IdData(set->set.members[index]);
    SUP_IGNORE_STATUS(WinAddItem(set->form, set->fieldId, line.c_str(), &data, nullptr));
  }
  if (window != 0) SUP_IGNORE_STATUS(WinEndDefer(window));
  return result;
}

bool CurrentId(CadObjSet* set, uint32_t* item, SVC_GUID* id) {
  WinItemData data{};
  if (WinGetCurrentItem(set->form, set->fieldId, item) != SVC_OK ||
      WinGetItemData(set->form, set->fieldId, *item, &data) != SVC_OK || data.type != kTagObjectId)
    return false;
  *id = data.value.guid;
  return true;
}

bool Allowed(const CadObjSet* set, uint32_t classId) {
  if (set->classes[0] == kAnyClass) return true;
  for (uint32_t allowed : set->classes) {
    if (allowed != 0 && allowed == classId) return true;
  }
  return false;
}

// The pick list of the container's children that may become members.
uint32_t Pick(CadObjSet* set, SVC_GUID* chosen, uint32_t* count) {
  SVC_HANDLE form = 0;
  uint32_t status = WinAllocateForm(set->chooserTitle, kStyle, -1, -1, 14, 60, 0, 0, &form);
  if (status != SVC_OK) return status;
  WinItemData storage{};
  status = WinAddListToForm(form, kPickField, WIN_LIST_MARK_MANY, 0, 0, 14, 60, &storage);
  SVC_HANDLE window = 0;
  if (status == SVC_OK && WinGetFormWindow(form, &window) == SVC_OK)
    SUP_IGNORE_STATUS(WinSetVerticalBorder(window, 20, 1));
  _tagDTBOBJECT child{};
  uint32_t walk = status == SVC_OK ? EntGetFirstChildObject(hDatabaseView, &set->container,
                                                            kChildFlagsAll, &child)
                                   : status;
  while (walk == SVC_OK) {
    if (Allowed(set, child.classId) && !Same(child.objectId, set->owner) &&
        MemberOf(set, child.objectId) < 0) {
      // The type's text fills the first %s, the name the second.
      std::string line = PrvWithName(kPickLine, SvcGetMessagePtr(child.msgIdClassName));
      const size_t mark = line.find("%s");
      if (mark != std::string::npos)
        line = line.substr(0, mark) + child.name + line.substr(mark + 2);
      const WinItemData data = IdData(child.objectId);
      SUP_IGNORE_STATUS(WinAddItem(form, kPickField, line.c_str(), &data, nullptr));
    }
    walk = EntGetNextChildObject(hDatabaseView, kChildFlagsAll, &child);
  }
  if (status == SVC_OK) status = WinEditForm(form);
  if (status == SVC_OK) {
    uint32_t items = 0;
    SUP_IGNORE_STATUS(WinGetNumberOfItems(form, kPickField, &items));
    for (uint32_t item = 0; item < items && *count < kMaxChosen; ++item) {
      uint32_t flags = 0;
      WinItemData data{};
      if (WinGetItemFlags(form, kPickField, item, &flags) != SVC_OK ||
          (flags & WIN_ITEM_MARKED) == 0 || WinGetItemData(form, kPickField, item, &data) != SVC_OK)
        continue;
      chosen[(*count)++] = data.value.guid;
    }
  }
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  return status;
}

// The catalog browse dialog for the new members.
uint32_t Browse(CadObjSet* set, SVC_GUID* chosen, uint32_t* count) {
  ViewCtl browser;
  PrvInitChooserView(&browser, set->browseView, set->container, set->chooserTitle);
  browser.viewKind = set->viewKind;
  browser.showRoot = 1;
  if (set->classes[0] == kAnyClass) {
    browser.childFlags = kChildFlagsAll;
  } else {
    for (uint32_t index = 0; index < CAD_SELECTABLE_CLASSES && index < CAD_SET_CLASSES; ++index)
      browser.selectable[index] = set->classes[index];
  }
  const uint32_t status = PrvBrowseView(&browser);
  for (uint32_t index = 0;
       status == SVC_OK && index < browser.selectionCount && *count < kMaxChosen; ++index) {
    chosen[(*count)++] = browser.selection[index];
  }
  PrvDeinitView(&browser);
  return status;
}

uint32_t Insert(CadObjSet* set) {
  SVC_GUID chosen[kMaxChosen] = {};
  uint32_t count = 0;
  uint32_t status = set->browse != 0 ? Browse(set, chosen, &count) : Pick(set, chosen, &count);
  if (status != SVC_OK) return status;
  uint32_t next = 0;
  for (uint32_t index = 0; index < DTB_SET_MEMBERS && next < count; ++index) {
    if (!Free(set->set.members[index])) continue;
    while (next < count && MemberOf(set, chosen[next]) >= 0) ++next;
    if (next == count) break;
    set->set.members[index] = chosen[next++];
    set->set.values[index] = set->defaultValue;
    if (set->form == 0 || set->fieldId == 0) continue;
    std::string line;
    status = LineText(set, index, &line);
    if (status != SVC_OK) return status;
    const WinItemData data = IdData(set->set.members[index]);
    SUP_IGNORE_STATUS(WinAddItem(set->form, set->fieldId, line.c_str(), &data, nullptr));
  }
  return SVC_OK;
}

void Remove(CadObjSet* set) {
  uint32_t item = 0;
  SVC_GUID id{};
  if (!CurrentId(set, &item, &id)) return;
  for (uint32_t index = 0; index < DTB_SET_MEMBERS; ++index) {
    if (!Same(set->set.members[index], id)) continue;
    SUP_IGNORE_STATUS(EntInvalidateObjectId(&set->set.members[index]));
    set->set.values[index] = Number(0);
  }
  SUP_IGNORE_STATUS(WinRemoveItem(set->form, set->fieldId, item));
}

// Moves the current line one place up or down; the members keep their entries.
void Move(CadObjSet* set, bool up) {
  uint32_t item = 0, items = 0;
  SVC_GUID id{};
  if (!CurrentId(set, &item, &id) || WinGetNumberOfItems(set->form, set->fieldId, &items) != SVC_OK)
    return;
  if (up ? item == 0 : item + 1 >= items) return;
  const int32_t index = MemberOf(set, id);
  if (index < 0) return;
  std::string line;
  if (LineText(set, static_cast<uint32_t>(index), &line) != SVC_OK) return;
  const WinItemData data = IdData(id);
  SUP_IGNORE_STATUS(WinRemoveItem(set->form, set->fieldId, item));
  const uint32_t place = up ? item - 1 : item + 1;
  SUP_IGNORE_STATUS(
      WinInsertItem(set->form, set->fieldId, static_cast<int32_t>(place), line.c_str(), &data));
  SUP_IGNORE_STATUS(WinSetCurrentItem(set->form, set->fieldId, place));
}

bool Listed(SVC_HANDLE form, uint32_t field, uint32_t right) {
  const WinItemData data = Number(right);
  uint32_t index = 0;
  return WinFindItemByValue(form, field, &data, &index) == SVC_OK;
}

// A line of a right, its value the right's index.
void AddRight(SVC_HANDLE form, uint32_t field, uint32_t right) {
  const WinItemData data = Number(right);
  SUP_IGNORE_STATUS(
      WinAddItem(form, field, SvcGetMessagePtr(kRightsMap[right].text), &data, nullptr));
}

uint32_t AddRights(SVC_HANDLE editor) {
  SVC_HANDLE picker = 0;
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kPickerTitle), kStyle, -1, 42, 10, 25, 0, 0, &picker);
  if (status != SVC_OK) return status;
  WinItemData storage{};
  status = WinAddListToForm(picker, kPickerField, WIN_LIST_MARK_MANY, 0, 0, 10, 25, &storage);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(picker, SvcGetMessagePtr(kPickerKeys));
  for (uint32_t right = 0; right < kRights && status == SVC_OK; ++right) {
    if (Listed(editor, kRightsField, right)) continue;
    AddRight(picker, kPickerField, right);
  }
  if (status == SVC_OK) status = WinEditForm(picker);
  if (status == SVC_OK) {
    uint32_t items = 0, current = 0;
    SUP_IGNORE_STATUS(WinGetNumberOfItems(picker, kPickerField, &items));
    SUP_IGNORE_STATUS(WinGetCurrentItem(picker, kPickerField, &current));
    for (uint32_t item = 0; item < items; ++item) {
      uint32_t flags = 0;
      WinItemData data{};
      if (WinGetItemFlags(picker, kPickerField, item, &flags) != SVC_OK ||
          WinGetItemData(picker, kPickerField, item, &data) != SVC_OK)
        continue;
      if (item != current && (flags & WIN_ITEM_MARKED) == 0) continue;
      AddRight(editor, kRightsField, data.value.u32 % kRights);
    }
  }
  SUP_IGNORE_STATUS(WinReleaseForm(picker));
  return status;
}

void RemoveRights(SVC_HANDLE editor) {
  uint32_t items = 0, current = 0;
  if (WinGetNumberOfItems(editor, kRightsField, &items) != SVC_OK ||
      WinGetCurrentItem(editor, kRightsField, &current) != SVC_OK)
    return;
  for (uint32_t item = items; item-- > 0;) {
    uint32_t flags = 0;
    SUP_IGNORE_STATUS(WinGetItemFlags(editor, kRightsField, item, &flags));
    if (item == current || (flags & WIN_ITEM_MARKED) != 0)
      SUP_IGNORE_STATUS(WinRemoveItem(editor, kRightsField, item));
  }
}

uint32_t RightsCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  if (variants->value.u32 == WIN_KEY_INSERT) SUP_IGNORE_STATUS(AddRights(form));
  if (variants->value.u32 == WIN_KEY_DELETE) RemoveRights(form);
  return SVC_OK;
}

uint32_t EditRights(CadObjSet* set) {
  uint32_t item = 0;
  SVC_GUID id{};
  if (!CurrentId(set, &item, &id)) return CAD_CANCELLED;
  const int32_t member = MemberOf(set, id);
  if (member < 0) return CAD_CANCELLED;
  const uint32_t mask = set->set.values[member].value.u32;
  SVC_HANDLE form = 0;
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kRightsTitle), kStyle, -1, 15, 10, 25, 0, 0, &form);
  if (status != SVC_OK) return status;
  const char* keys = SvcGetMessagePtr(kRightsKeys);
  SUP_IGNORE_STATUS(WinSetFormKeyPrompts(form, keys));
  SUP_IGNORE_STATUS(WinPushKeyPrompt(keys));
  WinItemData storage{};
  status = WinAddListToForm(form, kRightsField, WIN_LIST_MARK_MANY, 0, 0, 10, 25, &storage);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kRightsField, RightsCallback);
  for (uint32_t right = 0; right < kRights && status == SVC_OK; ++right) {
    if ((mask & kRightsMap[right].bit) == 0) continue;
    AddRight(form, kRightsField, right);
  }
  if (status == SVC_OK) status = WinEditForm(form);
  if (status == SVC_OK) {
    uint32_t items = 0, chosen = 0;
    SUP_IGNORE_STATUS(WinGetNumberOfItems(form, kRightsField, &items));
    for (uint32_t line = 0; line < items; ++line) {
      WinItemData data{};
      if (WinGetItemData(form, kRightsField, line, &data) == SVC_OK)
        chosen |= kRightsMap[data.value.u32 % kRights].bit;
    }
    set->set.values[member] = Number(chosen);
    status = Refresh(set);
  }
  SUP_IGNORE_STATUS(WinPopKeyPrompt());
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  return status;
}

uint32_t ListCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  SVC_VARIANT slot{};
  if (WinGetFieldOtherInfo(form, field, 0, &slot) != SVC_OK || slot.value.pointer == nullptr)
    return SVC_OK;
  auto* set = static_cast<CadObjSet*>(slot.value.pointer);
  switch (variants->value.u32) {
    case WIN_KEY_ENTER:
      if (set->propertyId == kRightsSet || set->propertyId == kTrusteesSet)
        SUP_IGNORE_STATUS(EditRights(set));
      break;
    case kKeyF8:
    case kKeyShiftF8:
      Move(set, variants->value.u32 == kKeyF8);
      break;
    case WIN_KEY_INSERT:
      SUP_IGNORE_STATUS(Insert(set));
      break;
    case WIN_KEY_DELETE:
      Remove(set);
      break;
    default:
      break;
  }
  return SVC_OK;
}

// A security page's record: its form, then its set.
struct SetPage {
  UsrForm usr;
  CadObjSet set;
};

const SecurityPage* Security(uint32_t id) {
  for (const SecurityPage& page : kSecurityPages) {
    if (page.id == id) return &page;
  }
  return nullptr;
}

template <uint32_t Id>
uint32_t CreateSecurityPage(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t,
                            void** page) {
  return PrvCreateObjSetPage(view, Id, object, page);
}

}  // namespace

void PrvInitChooserView(ViewCtl* browser, SVC_HANDLE view, const SVC_GUID& root,
                        const char* title) {
  PrvInitView(browser);
  browser->context = hContext;
  browser->view = view;
  browser->root = root;
  browser->title = title;
  browser->style = kStyle;
  browser->formRow = -1;
  browser->formColumn = -1;
  browser->formRows = 10;
  browser->formColumns = 60;
  browser->infoColumns = 22;
  browser->infoRows = 10;
  browser->treeColumn = 22;
  browser->treeColumns = 38;
  browser->treeRows = 10;
  browser->selectionMode = CAD_SELECT_LIST;
}

uint32_t PrvInitObjSetField(CadObjSet* set) {
  uint32_t status = WinAddListToForm(set->form, set->fieldId, 0, set->listRow, set->listColumn,
                                     set->listRows, set->listColumns, &set->listStorage);
  if (status != SVC_OK) return status;
  const uint32_t length = set->length != 0 ? set->length : sizeof set->set;
  status = EntGetProperty(set->context, &set->owner, set->propertyId, length, 0, &set->set);
  if (status != SVC_OK) return status;
  SVC_VARIANT slot{};
  slot.type = kTagRecord;
  slot.value.pointer = set;
  status = WinSetFieldOtherInfo(set->form, set->fieldId, 0, &slot);
  if (status == SVC_OK) status = WinSetFieldCallback(set->form, set->fieldId, ListCallback);
  if (status != SVC_OK) return status;
  if (set->prompt != nullptr)
    SUP_IGNORE_STATUS(
        WinSetFieldPrompt(set->form, set->fieldId, set->promptRow, set->promptColumn, set->prompt));
  SUP_IGNORE_STATUS(WinSetFieldKeyPrompt(set->form, set->fieldId, SvcGetMessagePtr(kListKeys)));
  return Refresh(set);
}

uint32_t PrvDeinitObjSetField(CadObjSet* set, uint32_t save) {
  if (save == 0) return SVC_OK;
  _tagDTBPRP_SET written{};
  EntClearSet(&written);
  uint32_t items = 0;
  SUP_IGNORE_STATUS(WinGetNumberOfItems(set->form, set->fieldId, &items));
  uint32_t next = 0;
  for (uint32_t item = 0; item < items && next < DTB_SET_MEMBERS; ++item) {
    WinItemData data{};
    if (WinGetItemData(set->form, set->fieldId, item, &data) != SVC_OK) continue;
    const int32_t member = MemberOf(set, data.value.guid);
    if (member < 0) continue;
    written.members[next] = set->set.members[member];
    written.values[next++] = set->set.values[member];
  }
  const uint32_t length = set->length != 0 ? set->length : sizeof written;
  return EntPutProperty(set->context, &set->owner, set->propertyId, length, 0, &written);
}

uint32_t PrvCreateObjSetPage(SVC_HANDLE view, uint32_t propertyId, const SVC_GUID* object,
                             void** page) {
  *page = nullptr;
  const SecurityPage* kind = Security(propertyId);
  if (kind == nullptr) return SVC_OK;
  auto* made = new (std::nothrow) SetPage{};
  if (made == nullptr) return SVC_NO_MEMORY;
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(kind->title), kStyle, -1, -1, STD_PROP_ROWS,
                                    STD_PROP_COLUMNS, 0, 0, &made->usr.form);
  if (status == SVC_OK) status = WinSetFormContextHelp(made->usr.form, kSetHelp);
  if (status != SVC_OK) {
    if (made->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(made->usr.form));
    delete made;
    return status;
  }
  CadObjSet& set = made->set;
  set.context = view;
  set.browseView = view;
  set.owner = *object;
  set.propertyId = propertyId;
  set.form = made->usr.form;
  set.fieldId = kSetField;
  set.listRow = 3;
  set.listColumn = 1;
  set.listRows = STD_PROP_ROWS - 3;
  set.listColumns = STD_PROP_COLUMNS - 3;
  set.prompt = SvcGetMessagePtr(kind->prompt);
  set.promptRow = 1;
  set.promptColumn = 1;
  set.chooserTitle = SvcGetMessagePtr(kind->chooser);
  set.browse = kind->browse;
  set.classes[0] = kind->classId;
  set.container = EntGetFixedObjectIdEx(kind->container);
  set.defaultValue = Number(kind->defaultRights);
  const char* keys = SvcGetMessagePtr(kind->keys);
  SUP_IGNORE_STATUS(WinPushKeyPrompt(keys));
  SUP_IGNORE_STATUS(WinSetFormKeyPrompts(made->usr.form, keys));
  status = PrvInitObjSetField(&set);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(WinPopKeyPrompt());
    SUP_IGNORE_STATUS(WinReleaseForm(made->usr.form));
    delete made;
    return status;
  }
  *page = made;
  return SVC_OK;
}

uint32_t PrvDestroyObjSetPage(SVC_HANDLE, const SVC_GUID*, uint32_t save, void* page) {
  auto* made = static_cast<SetPage*>(page);
  SUP_IGNORE_STATUS(WinPopKeyPrompt());
  const uint32_t status = PrvDeinitObjSetField(&made->set, save);
  SUP_IGNORE_STATUS(WinReleaseForm(made->usr.form));
  delete made;
  return status;
}

const CadPageModule* PrvSecurityPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kRightsSet, CreateSecurityPage<kRightsSet>, PrvDestroyObjSetPage},
      {kMembersSet, CreateSecurityPage<kMembersSet>, PrvDestroyObjSetPage},
      {kEquivalentSet, CreateSecurityPage<kEquivalentSet>, PrvDestroyObjSetPage},
      {kTrusteesSet, CreateSecurityPage<kTrusteesSet>, PrvDestroyObjSetPage},
      {kGroupsSet, CreateSecurityPage<kGroupsSet>, PrvDestroyObjSetPage},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
