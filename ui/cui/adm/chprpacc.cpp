// The logon control page of a user: whether the account is disabled or expires, grace logons,
// the password rules, concurrent connections and the machines the user may log on from. The
// record is read into a buffer of its full length, its words decoded field by field and written
// back whole: bytes no field edits go back as read.
#include <cstring>
#include <new>

#include "chint.h"
#include "cui/date.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/keys.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/walk.h"
#include "sup/bytes.h"
#include "sup/guid.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kLoginControlProperty = 0x10010116;
constexpr uint32_t kRecordBytes = 3352;
constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kTitle = 0xB034B;
constexpr uint32_t kHelp = 0xB8065;
constexpr uint32_t kKeys = 0x2A0032;
constexpr uint32_t kEventFormStart = 100;
constexpr uint32_t kEventFieldLeft = 103;
constexpr uint32_t kNoLink = 36;
constexpr uint32_t kTagObjectId = 12;

// The machines a user may log on from: 128 object ids of 16 bytes, a null id a free slot.
constexpr uint32_t kNodesAt = 0x4E8;
constexpr uint32_t kNodeSlots = 128;
constexpr uint32_t kIdBytes = 16;
static_assert(kNodesAt + kNodeSlots * kIdBytes <= kRecordBytes);

constexpr uint32_t kNodeField = 14;
constexpr uint32_t kLastField = 15;
constexpr uint32_t kMachinesParent = 0xFFFF0002;
constexpr uint32_t kMachineClass = 0x403;
constexpr uint32_t kChooserTitle = 0xB034A;
constexpr uint32_t kChooserField = 250;

enum Kind : uint32_t { kSwitch, kNumber, kDate };

// The word fields: their record offset, form field and place.
struct WordField {
  uint32_t at;
  uint32_t field;
  Kind kind;
  int32_t row, column;
  uint32_t capacity;  // a number's digits with the end; a date's width
  uint32_t prompt;
  int32_t promptRow, promptColumn;
  bool updates;  // the visibility follows it
};

enum : uint32_t {
  kDisabledAt = 0x030,
  kExpiresAt = 0x034,
  kRequiredAt = 0x03C,
  kGraceAt = 0x040,
  kPeriodicAt = 0x048,
};

constexpr WordField kWords[] = {
    {kDisabledAt, 1, kSwitch, 1, 35, 0, 0xB034C, 1, 1, true},
    {kExpiresAt, 2, kSwitch, 2, 35, 0, 0xB034D, 2, 1, true},
    {0x05C, 3, kDate, 3, 35, 30, 0xB034E, 3, 1, false},
    {kGraceAt, 4, kSwitch, 5, 35, 0, 0xB034F, 5, 1, true},
    {0x044, 5, kNumber, 6, 35, 4, 0xB0350, 6, 1, false},
    {0x064, 6, kNumber, 7, 35, 4, 0xB0351, 7, 1, false},
    {kRequiredAt, 7, kSwitch, 9, 35, 0, 0xB0352, 9, 1, true},
    {0x054, 8, kNumber, 10, 37, 3, 0xB0353, 10, 3, false},
    {0x04C, 9, kSwitch, 11, 35, 0, 0xB0354, 11, 1, false},
    {0x038, 10, kSwitch, 12, 35, 0, 0xB0355, 12, 1, false},
    {kPeriodicAt, 11, kSwitch, 14, 35, 0, 0xB0356, 14, 1, true},
    {0x058, 12, kNumber, 15, 37, 4, 0xB0357, 15, 3, false},
    {0x060, 13, kDate, 16, 37, 30, 0xB0358, 16, 3, false},
    {0x050, 15, kNumber, 13, 71, 6, 0xB035A, 13, 44, false},
};
constexpr uint32_t kWordCount = sizeof kWords / sizeof kWords[0];
constexpr uint32_t kSwitchCount = 7;

struct LoginControlPage {
  UsrForm usr;
  uint8_t record[kRecordBytes];
  SVC_HANDLE menus[kSwitchCount];
  WinItemData list;
  uint32_t words[kWordCount];
};

uint32_t WordAt(const LoginControlPage* page, uint32_t at) {
  for (uint32_t slot = 0; slot < kWordCount; ++slot) {
    if (kWords[slot].at == at) return page->words[slot];
  }
  return 0;
}

SVC_GUID SlotId(const LoginControlPage* page, uint32_t slot) {
  const uint8_t* bytes = page->record + kNodesAt + slot * kIdBytes;
  SVC_GUID id{};
  for (uint32_t word = 0; word < 4; ++word) id.data[word] = bytes::GetU32(bytes + 4 * word);
  return id;
}

void SetSlotId(LoginControlPage* page, uint32_t slot, const SVC_GUID& id) {
  uint8_t* bytes = page->record + kNodesAt + slot * kIdBytes;
  for (uint32_t word = 0; word < 4; ++word) bytes::PutU32(bytes + 4 * word, id.data[word]);
}

void InvalidateSlot(LoginControlPage* page, uint32_t slot) {
  SVC_GUID id = SlotId(page, slot);
  SUP_IGNORE_STATUS(EntInvalidateObjectId(&id));
  SetSlotId(page, slot, id);
}

bool Listed(const LoginControlPage* page, const SVC_GUID& id) {
  for (uint32_t slot = 0; slot < kNodeSlots; ++slot) {
    const SVC_GUID held = SlotId(page, slot);
    if (EntCheckObjectId(&held) == SVC_OK && SvcCompareGuid(&held, &id) == 0) return true;
  }
  return false;
}

WinItemData IdData(const SVC_GUID& id) {
  WinItemData data{};
  data.type = kTagObjectId;
  data.value.guid = id;
  return data;
}

LoginControlPage* PageOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<LoginControlPage*>(control);
}

void Show(SVC_HANDLE form, uint32_t field, bool shown) {
  SUP_IGNORE_STATUS(shown ? WinShowField(form, field) : WinHideField(form, field));
}

// A disabled account shows its switch alone; otherwise each switch that is off hides the
// fields it governs. The password change fields follow their stored switch even while that
// switch is hidden with the password rules.
void LclUpdateVisibility(LoginControlPage* page) {
  const SVC_HANDLE form = page->usr.form;
  SUP_IGNORE_STATUS(WinBeginDeferForm(form));
  const bool enabled = WordAt(page, kDisabledAt) == 0;
  for (uint32_t field = 2; field <= kLastField; ++field) Show(form, field, enabled);
  if (enabled) {
    const struct {
      uint32_t at;
      uint32_t fields[3];
    } governed[] = {
        {kExpiresAt, {3}}, {kGraceAt, {5, 6}}, {kPeriodicAt, {12, 13}}, {kRequiredAt, {8, 9, 11}}};
    for (const auto& rule : governed) {
      if (WordAt(page, rule.at) != 0) continue;
      for (uint32_t field : rule.fields) {
        if (field != 0) Show(form, field, false);
      }
    }
  }
  SUP_IGNORE_STATUS(WinEndDeferForm(form));
}

uint32_t PrvCallback_Update_LoginControl(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  if (event != kEventFormStart && event != kEventFieldLeft) return SVC_OK;
  LoginControlPage* page = PageOf(form);
  if (page == nullptr) return kNoLink;
  LclUpdateVisibility(page);
  return SVC_OK;
}

// The list shows the slots' machines by name; a slot whose machine is gone is freed, and the
// freed slot reaches the catalog at the next save.
void LclRefreshNodeList(LoginControlPage* page) {
  const SVC_HANDLE form = page->usr.form;
  SUP_IGNORE_STATUS(WinBeginDeferField(form, kNodeField));
  SUP_IGNORE_STATUS(WinClearList(form, kNodeField));
  for (uint32_t slot = 0; slot < kNodeSlots; ++slot) {
    const SVC_GUID id = SlotId(page, slot);
    if (EntCheckObjectId(&id) != SVC_OK) continue;
    _tagDTBOBJECT object{};
    if (EntGetObject(hDatabaseView, &id, 0, &object) != SVC_OK) {
      InvalidateSlot(page, slot);
      continue;
    }
    object.name[sizeof object.name - 1] = '\0';
    const WinItemData data = IdData(id);
    SUP_IGNORE_STATUS(WinAddItem(form, kNodeField, object.name, &data, nullptr));
  }
  SUP_IGNORE_STATUS(WinEndDeferField(form, kNodeField));
}

// The id goes into the first free slot; with none free it is dropped.
void AddNode(LoginControlPage* page, const SVC_GUID& id) {
  if (Listed(page, id)) return;
  for (uint32_t slot = 0; slot < kNodeSlots; ++slot) {
    const SVC_GUID held = SlotId(page, slot);
    if (EntCheckObjectId(&held) == SVC_OK) continue;
    SetSlotId(page, slot, id);
    return;
  }
}

// The machines directly below the machines' folder that are not listed yet; the marked ones and
// the current one join the list when the choice is accepted.
uint32_t LclSelectMachine(LoginControlPage* page) {
  SVC_HANDLE form = 0;
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kChooserTitle), kStyle, -1, -1, 10, 35, 10, 35, &form);
  if (status != SVC_OK) return status;
  WinItemData storage{};
  status = WinAddListToForm(form, kChooserField, WIN_LIST_MARK_MANY, 0, 0, 10, 35, &storage);
  SVC_GUID parent{};
  if (status == SVC_OK) status = EntGetFixedObjectId(kMachinesParent, &parent);
  _tagDTBOBJECT child{};
  uint32_t walk =
      status == SVC_OK ? EntGetFirstChildObject(hDatabaseView, &parent, 0, &child) : status;
  while (walk == SVC_OK) {
    if (child.classId == kMachineClass && !Listed(page, child.objectId)) {
      child.name[sizeof child.name - 1] = '\0';
      const WinItemData data = IdData(child.objectId);
      SUP_IGNORE_STATUS(WinAddItem(form, kChooserField, child.name, &data, nullptr));
    }
    walk = EntGetNextChildObject(hDatabaseView, 0, &child);
  }
  if (status == SVC_OK && WinEditForm(form) == SVC_OK) {
    uint32_t items = 0;
    uint32_t current = 0;
    SUP_IGNORE_STATUS(WinGetNumberOfItems(form, kChooserField, &items));
    const bool hasCurrent = WinGetCurrentItem(form, kChooserField, &current) == SVC_OK;
    for (uint32_t item = 0; item < items; ++item) {
      WinItemData data{};
      if ((WinIsItemMarked(form, kChooserField, item) == 0 && !(hasCurrent && item == current)) ||
          WinGetItemData(form, kChooserField, item, &data) != SVC_OK)
        continue;
      AddNode(page, data.value.guid);
    }
  }
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  return SVC_OK;
}

void RemoveCurrentNode(LoginControlPage* page) {
  WinItemData data{};
  if (WinGetCurrentItemData(page->usr.form, kNodeField, &data) != SVC_OK ||
      data.type != kTagObjectId)
    return;
  for (uint32_t slot = 0; slot < kNodeSlots; ++slot) {
    const SVC_GUID held = SlotId(page, slot);
    if (EntCheckObjectId(&held) != SVC_OK || SvcCompareGuid(&held, &data.value.guid) != 0) continue;
    InvalidateSlot(page, slot);
    return;
  }
}

uint32_t PrvCallback_AccessNodeList(SVC_HANDLE form, uint32_t, uint32_t event,
                                    SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  LoginControlPage* page = PageOf(form);
  if (page == nullptr) return kNoLink;
  switch (variants->value.u32) {
    case WIN_KEY_INSERT:
      PrvCatch(LclSelectMachine(page));
      break;
    case WIN_KEY_DELETE:
      RemoveCurrentNode(page);
      break;
    default:
      return SVC_OK;
  }
  variants->value.u32 = 0;
  LclRefreshNodeList(page);
  return SVC_OK;
}

uint32_t AddWordField(LoginControlPage* page, uint32_t slot, uint32_t* menu) {
  const WordField& entry = kWords[slot];
  const SVC_HANDLE form = page->usr.form;
  uint32_t* value = &page->words[slot];
  uint32_t status = SVC_OK;
  switch (entry.kind) {
    case kSwitch:
      status = WinAddYesNoMenuToForm(form, entry.field, &page->menus[(*menu)++], 0, entry.row,
                                     entry.column, value);
      if (status == SVC_OK && entry.updates)
        status = WinSetFieldCallback(form, entry.field, PrvCallback_Update_LoginControl);
      break;
    case kNumber:
      status = WinAddNumberToForm(form, entry.field, 0, entry.row, entry.column, entry.capacity, value);
      break;
    case kDate:
      status = WinAddDateToForm(form, entry.field, 0, entry.row, entry.column,
                                static_cast<int32_t>(entry.capacity), value);
      break;
  }
  if (status == SVC_OK)
    status = WinSetFieldPrompt(form, entry.field, entry.promptRow, entry.promptColumn,
                               SvcGetMessagePtr(entry.prompt));
  return status;
}

uint32_t AddFields(LoginControlPage* page) {
  uint32_t menu = 0;
  uint32_t status = SVC_OK;
  for (uint32_t slot = 0; slot < kWordCount && status == SVC_OK; ++slot) {
    page->words[slot] = bytes::GetU32(page->record + kWords[slot].at);
    status = AddWordField(page, slot, &menu);
  }
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK)
    status = WinAddListToForm(form, kNodeField, WIN_LIST_SINGLE_FRAME, 6, 45, 6, 30, &page->list);
  if (status == SVC_OK) status = WinSetListText(form, kNodeField, SvcGetMessagePtr(0xB0359));
  if (status == SVC_OK) status = WinSetFieldCallback(form, kNodeField, PrvCallback_AccessNodeList);
  return status;
}

void ReleaseLoginControlPage(LoginControlPage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  for (SVC_HANDLE menu : page->menus) {
    if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  }
  delete page;
}

uint32_t PrvCreatePage_LoginControl(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t,
                                    void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) LoginControlPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kTitle), kStyle, -1, -1, STD_PROP_ROWS, STD_PROP_COLUMNS,
                      STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK) status = WinSetFormContextHelp(form, kHelp);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeys));
  // A short reply leaves the rest of the record zero: free slots.
  if (status == SVC_OK)
    status = EntGetProperty(view, object, kLoginControlProperty, kRecordBytes, 0, page->record);
  if (status == SVC_OK) status = AddFields(page);
  if (status == SVC_OK) status = WinSetFormControl(form, page);
  if (status == SVC_OK) status = WinFormCreateError(form);
  if (status != SVC_OK) {
    ReleaseLoginControlPage(page);
    return status;
  }
  LclRefreshNodeList(page);
  LclUpdateVisibility(page);
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_LoginControl(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                     void* made) {
  auto* page = static_cast<LoginControlPage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    for (uint32_t slot = 0; slot < kWordCount; ++slot)
      bytes::PutU32(page->record + kWords[slot].at, page->words[slot]);
    status = EntPutProperty(view, object, kLoginControlProperty, kRecordBytes, 0, page->record);
  }
  ReleaseLoginControlPage(page);
  return status;
}

}  // namespace

const CadPageModule* PrvAccessPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kLoginControlProperty, PrvCreatePage_LoginControl, PrvDestroyPage_LoginControl},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
