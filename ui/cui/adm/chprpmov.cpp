// The move job's page: a table of up to 127 moves, each from a source slot to a destination
// slot, edited in a list whose lines follow the table entry for entry, and the job's log options.
// The entries' order is the order the job moves in.
#include <cstring>
#include <new>
#include <string>

#include "chint.h"
#include "chprptext.h"
#include "chview.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/util.h"
#include "dtb/wizard.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"

namespace {

constexpr uint32_t kKeys = 0x2A0038;
constexpr uint32_t kLogProperty = 0x10203;
constexpr uint32_t kLogBytes = sizeof(CadLogOptions);
constexpr uint32_t kTagRecord = 107;
constexpr uint32_t kNoLink = 36;
constexpr uint32_t kTableFull = 2;

enum : uint32_t {
  kEntries = 127,
  kMoveBytes = 4064,
  kTargetsAt = 0x7F0,
  kIdBytes = 16,
  kLogField = 1,
  kHeadingField = 2,
  kListField = 255,
  kContainerInfo = 12,  // the slot's container: words 12 to 15 of the object's other information
};
static_assert(kTargetsAt == kEntries * kIdBytes && kTargetsAt * 2 == kMoveBytes);

enum : uint32_t {
  kSourceTitle = 0xB003B,
  kTargetTitle = 0xB003C,
  kWizardLine = 0xB03F0,
  kPageLine = 0xB0059,
  kWizardNameColumns = 19,
  kPageNameColumns = 25,
  kDevicesRoot = 2,
};

constexpr uint32_t kSlotClasses[] = {0x253, 0x254, 0x262, 0x263};

struct MovePage {
  UsrForm usr;
  SVC_HANDLE view;
  uint32_t flags;
  uint8_t logRecord[kLogBytes];
  CadLogOptions log;
  uint8_t record[kMoveBytes];
  SVC_HANDLE logMenu;
  WinItemData listState;
  SVC_GUID sources[kEntries];
  SVC_GUID targets[kEntries];
};

bool Valid(const SVC_GUID& id) {
  return EntCheckObjectId(&id) == SVC_OK;
}

MovePage* PageOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<MovePage*>(control);
}

// The loader a slot belongs to: the id the slot's record carries, else its parent.
SVC_GUID ContainerOf(const _tagDTBOBJECT& slot) {
  SVC_GUID container{};
  for (uint32_t word = 0; word < 4; ++word)
    container.data[word] = slot.otherInfo[kContainerInfo + word];
  return Valid(container) ? container : slot.parentObjectId;
}

std::string Shortened(const char* name, uint32_t columns) {
  char text[DTB_OBJECT_NAME_BYTES] = "";
  PrvCopyText(text, name, sizeof text);
  SUP_IGNORE_STATUS(SvcDotDotDot(columns, text));
  return text;
}

uint32_t LclGetItemText(SVC_HANDLE view, const SVC_GUID& source, const SVC_GUID& target,
                        uint32_t flags, std::string* text) {
  _tagDTBOBJECT slot{};
  uint32_t status = EntGetObject(view, &source, 0, &slot);
  if (status != SVC_OK) return status;
  const SVC_GUID containerId = ContainerOf(slot);
  _tagDTBOBJECT destination{};
  if (!Valid(target) || EntGetObject(view, &target, 0, &destination) != SVC_OK)
    destination.name[0] = '\0';
  _tagDTBOBJECT container{};
  status = EntGetObject(view, &containerId, 0, &container);
  if (status != SVC_OK) return status;
  const bool wizard = (flags & CAD_PAGE_WIZARD) != 0;
  const uint32_t columns = wizard ? kWizardNameColumns : kPageNameColumns;
  *text = PrvFilled(
      wizard ? kWizardLine : kPageLine,
      {container.name, Shortened(slot.name, columns), Shortened(destination.name, columns)});
  return SVC_OK;
}

// The entries close up in order, then the list shows one line per entry up to the first empty
// one or the first whose text cannot be made.
uint32_t LclRefreshList(MovePage* page) {
  uint32_t filled = 0;
  for (uint32_t entry = 0; entry < kEntries; ++entry) {
    if (!Valid(page->sources[entry])) continue;
    if (entry != filled) {
      page->sources[filled] = page->sources[entry];
      page->targets[filled] = page->targets[entry];
      page->sources[entry] = SVC_GUID{};
      page->targets[entry] = SVC_GUID{};
    }
    ++filled;
  }
  uint32_t status = WinClearList(page->usr.form, kListField);
  for (uint32_t entry = 0; entry < filled && status == SVC_OK; ++entry) {
    std::string text;
    if (LclGetItemText(page->view, page->sources[entry], page->targets[entry], page->flags,
                       &text) != SVC_OK)
      break;
    status = WinAddItem(page->usr.form, kListField, text.c_str(), nullptr, nullptr);
  }
  return status;
}

uint32_t LclAddMoveOprn(MovePage* page, const SVC_GUID* source, const SVC_GUID* target,
                        uint32_t* index) {
  for (uint32_t entry = 0; entry < kEntries; ++entry) {
    if (Valid(page->sources[entry])) continue;
    page->sources[entry] = source != nullptr ? *source : SVC_GUID{};
    page->targets[entry] = target != nullptr ? *target : SVC_GUID{};
    if (index != nullptr) *index = entry;
    return SVC_OK;
  }
  return kTableFull;
}

// A slot or port below the start object; `chosen` is written only when one was marked and can
// be read.
uint32_t LclBrowseSlot(uint32_t title, const SVC_GUID& start, SVC_GUID* chosen) {
  SVC_GUID marked{};
  uint32_t count = 1;
  const uint32_t status = PrvSelectSlot(SvcGetMessagePtr(title), start, &count, &marked);
  _tagDTBOBJECT slot{};
  if (status == SVC_OK && count != 0 && EntGetObject(hDatabaseView, &marked, 0, &slot) == SVC_OK)
    *chosen = slot.objectId;
  return status;
}

bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return Valid(a) && Valid(b) && DtbSameObjectId(a, b);
}

uint32_t LclSelectMoveSlot(MovePage* page) {
  SVC_GUID source{}, target{};
  uint32_t status = LclBrowseSlot(kSourceTitle, EntGetFixedObjectIdEx(kDevicesRoot), &source);
  if (status != SVC_OK || !Valid(source)) return status;
  _tagDTBOBJECT slot{};
  status = EntGetObject(page->view, &source, 0, &slot);
  if (status != SVC_OK) return status;
  status = LclBrowseSlot(kTargetTitle, ContainerOf(slot), &target);
  if (status != SVC_OK || !Valid(target) || Same(source, target)) return status;
  uint32_t entry = 0;
  if (LclAddMoveOprn(page, &source, &target, &entry) != SVC_OK) return SVC_OK;
  std::string text;
  status = LclGetItemText(page->view, source, target, page->flags, &text);
  if (status != SVC_OK) return status;
  return WinInsertItem(page->usr.form, kListField, static_cast<int32_t>(entry), text.c_str(),
                       nullptr);
}

bool CurrentEntry(MovePage* page, uint32_t* entry) {
  uint32_t count = 0;
  if (WinGetNumberOfItems(page->usr.form, kListField, &count) != SVC_OK || count == 0 ||
      WinGetCurrentItem(page->usr.form, kListField, entry) != SVC_OK)
    return false;
  return *entry < count && *entry < kEntries;
}

// A new source (or destination) for the current entry, from the loader of its source; the
// entry's other slot is refused.
uint32_t LclEditMoveSlot(MovePage* page, bool source) {
  uint32_t entry = 0;
  if (!CurrentEntry(page, &entry)) return SVC_OK;
  _tagDTBOBJECT slot{};
  uint32_t status = EntGetObject(page->view, &page->sources[entry], 0, &slot);
  if (status != SVC_OK) return status;
  SVC_GUID chosen{};
  status = LclBrowseSlot(source ? kSourceTitle : kTargetTitle, ContainerOf(slot), &chosen);
  if (status != SVC_OK || !Valid(chosen)) return status;
  SVC_GUID& edited = source ? page->sources[entry] : page->targets[entry];
  const SVC_GUID& other = source ? page->targets[entry] : page->sources[entry];
  if (Same(chosen, other)) return SVC_OK;
  edited = chosen;
  std::string text;
  status =
      LclGetItemText(page->view, page->sources[entry], page->targets[entry], page->flags, &text);
  if (status != SVC_OK) return status;
  return WinSetItemText(page->usr.form, kListField, entry, text.c_str());
}

uint32_t LclDeleteMoveSlots(MovePage* page) {
  uint32_t count = 0;
  SUP_IGNORE_STATUS(WinGetNumberOfItems(page->usr.form, kListField, &count));
  for (uint32_t item = 0; item < count && item < kEntries; ++item) {
    if (WinIsItemMarked(page->usr.form, kListField, item) != 0) {
      page->sources[item] = SVC_GUID{};
      page->targets[item] = SVC_GUID{};
    }
  }
  uint32_t entry = 0;
  if (CurrentEntry(page, &entry)) {
    page->sources[entry] = SVC_GUID{};
    page->targets[entry] = SVC_GUID{};
  }
  return LclRefreshList(page);
}

uint32_t LclOrderItems(MovePage* page, bool up) {
  uint32_t entry = 0, count = 0;
  if (!CurrentEntry(page, &entry) ||
      WinGetNumberOfItems(page->usr.form, kListField, &count) != SVC_OK)
    return SVC_OK;
  if (up ? entry == 0 : entry + 1 >= count) return SVC_OK;
  const uint32_t other = up ? entry - 1 : entry + 1;
  std::swap(page->sources[entry], page->sources[other]);
  std::swap(page->targets[entry], page->targets[other]);
  char first[CAD_TEXT_BYTES * 4] = "", second[CAD_TEXT_BYTES * 4] = "";
  uint32_t status = WinGetItemText(page->usr.form, kListField, entry, first, sizeof first);
  if (status == SVC_OK)
    status = WinGetItemText(page->usr.form, kListField, other, second, sizeof second);
  if (status == SVC_OK) status = WinSetItemText(page->usr.form, kListField, entry, second);
  if (status == SVC_OK) status = WinSetItemText(page->usr.form, kListField, other, first);
  if (status == SVC_OK) status = WinSetCurrentItem(page->usr.form, kListField, other);
  return status;
}

// The keys the table acts on are its own; every other key goes on to the list.
uint32_t LclCallbackMoveList(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  MovePage* page = PageOf(form);
  if (page == nullptr) return kNoLink;
  uint32_t& key = variants->value.u32;
  uint32_t status = SVC_OK;
  switch (key) {
    case WIN_KEY_INSERT:
      status = LclSelectMoveSlot(page);
      break;
    case WIN_KEY_DELETE:
      status = LclDeleteMoveSlots(page);
      break;
    case 's':
    case 'S':
      status = LclEditMoveSlot(page, true);
      break;
    case 't':
    case 'T':
      status = LclEditMoveSlot(page, false);
      break;
    case 'u':
    case 'U':
      status = LclOrderItems(page, true);
      break;
    case 'd':
    case 'D':
      status = LclOrderItems(page, false);
      break;
    default:
      return SVC_OK;
  }
  key = 0;
  SUP_IGNORE_STATUS(WinRefreshField(form, kListField));
  return status;
}

// Inside a wizard the table starts with the slots and ports the wizard's earlier steps chose,
// each without a destination.
void LclUpdateMoveInfo(MovePage* page, const SVC_VARIANT* args) {
  if ((page->flags & CAD_PAGE_WIZARD) != 0 && args != nullptr && args->type == kTagRecord &&
      args->value.pointer != nullptr) {
    const auto* wizard = static_cast<const _tagDTBWIZ*>(args->value.pointer);
    const auto* chosen = static_cast<const SVC_GUID*>(wizard->extraPointer);
    for (uint32_t at = 0; chosen != nullptr && at < wizard->extraNumber; ++at) {
      _tagDTBOBJECT object{};
      if (!Valid(chosen[at]) || EntGetObject(page->view, &chosen[at], 0, &object) != SVC_OK)
        continue;
      for (uint32_t classId : kSlotClasses) {
        if (object.classId == classId) {
          SUP_IGNORE_STATUS(LclAddMoveOprn(page, &chosen[at], nullptr, nullptr));
          break;
        }
      }
    }
  }
  SUP_IGNORE_STATUS(LclRefreshList(page));
}

void Decode(MovePage* page) {
  for (uint32_t entry = 0; entry < kEntries; ++entry) {
    page->sources[entry] = DtbGetObjectId(page->record + kIdBytes * entry);
    page->targets[entry] = DtbGetObjectId(page->record + kTargetsAt + kIdBytes * entry);
  }
}

void Encode(MovePage* page) {
  for (uint32_t entry = 0; entry < kEntries; ++entry) {
    DtbPutObjectId(page->record + kIdBytes * entry, page->sources[entry]);
    DtbPutObjectId(page->record + kTargetsAt + kIdBytes * entry, page->targets[entry]);
  }
}

uint32_t PrvUsrAllocateProp_Move_Options(MovePage* page) {
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(0xB0146), CAD_STYLE_PAGE, -1, -1, STD_PROP_ROWS,
                      STD_PROP_COLUMNS, STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  const SVC_HANDLE form = page->usr.form;
  if (status == SVC_OK) status = WinSetFormControl(form, page);
  if (status == SVC_OK) status = WinSetFormContextHelp(form, 0xB8026);
  if (status == SVC_OK) status = PrvUsrAllocateLogOptions(&page->logMenu);
  if (status == SVC_OK)
    status = WinAddMenuToForm(form, kLogField, page->logMenu, 0, 1, 25, &page->log.flags);
  if (status == SVC_OK) status = WinSetMenuBitmask(form, kLogField, CAD_LOG_LEVEL);
  status = PrvFieldPrompt(form, kLogField, 1, 1, 0xB0147, status);
  if (status == SVC_OK) status = WinAddStaticToForm(form, kHeadingField, 0, 3, 1, 1, 1);
  return PrvFieldPrompt(form, kHeadingField, 3, 1, 0xB0148, status);
}

void PrvUsrReleaseProp_Move_Options(MovePage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  if (page->logMenu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(page->logMenu));
  delete page;
}

}  // namespace

uint32_t PrvCreatePage_Move_Options(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT* args,
                                    uint32_t flags, void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) MovePage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  page->view = view;
  page->flags = flags;
  uint32_t status = PrvUsrAllocateProp_Move_Options(page);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(page->usr.form, SvcGetMessagePtr(kKeys));
  const bool wizard = (flags & CAD_PAGE_WIZARD) != 0;
  const int32_t rows = wizard ? STD_WIZ_ROWS : STD_PROP_ROWS;
  const int32_t columns = wizard ? STD_WIZ_COLUMNS : STD_PROP_COLUMNS;
  if (status == SVC_OK)
    status = WinAddListToForm(page->usr.form, kListField, WIN_LIST_MARK_MANY, 5, 0, rows - 7,
                              columns - 3, &page->listState);
  if (status == SVC_OK)
    status = WinSetFieldCallback(page->usr.form, kListField, LclCallbackMoveList);
  if (status == SVC_OK) status = WinFormCreateError(page->usr.form);
  // A short reply leaves the rest of a record zero.
  if (status == SVC_OK)
    status = EntGetProperty(view, object, CAD_PAGE_MOVE, kMoveBytes, 0, page->record);
  if (status == SVC_OK)
    status = EntGetProperty(view, object, kLogProperty, kLogBytes, 0, page->logRecord);
  if (status == SVC_OK) {
    Decode(page);
    PrvDecodeLogOptions(page->logRecord, &page->log);
    LclUpdateMoveInfo(page, args);
    status = PrvInitLogField(page->usr.form, kLogField, view, &page->log);
  }
  if (status != SVC_OK) {
    PrvUsrReleaseProp_Move_Options(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

uint32_t PrvDestroyPage_Move_Options(SVC_HANDLE view, const SVC_GUID* object, uint32_t save,
                                     void* made) {
  auto* page = static_cast<MovePage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0) {
    Encode(page);
    status = EntPutProperty(view, object, CAD_PAGE_MOVE, kMoveBytes, 0, page->record);
    if (status == SVC_OK) {
      PrvEncodeLogOptions(page->log, page->logRecord);
      status = EntPutProperty(view, object, kLogProperty, kLogBytes, 0, page->logRecord);
    }
  }
  PrvUsrReleaseProp_Move_Options(page);
  return status;
}
