// Link and id-list fields of the console administrator's property pages: a link holds one
// object id and shows the object's name, a list shows a page's fixed array of object ids; both
// choose objects in the selection dialogs. What a field edits sits in its other-info slots, so
// one callback serves every page.
#include <cstring>

#include "chint.h"
#include "chview.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/keys.h"
#include "cui/list.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kEventFormStart = 100;
constexpr uint32_t kMostChosen = 64;

enum ListChooser : uint32_t { kDevices = 0, kMediaOnly = 1, kMediaAndHolders = 2 };

SVC_VARIANT Slot(uint32_t type) {
  SVC_VARIANT slot{};
  slot.type = type;
  return slot;
}

// Ids of one catalog tell objects apart by their fourth word.
bool SameObject(const SVC_GUID& a, const SVC_GUID& b) {
  return a.data[3] == b.data[3];
}

bool Free(const SVC_GUID& id) {
  return EntCheckObjectId(&id) != SVC_OK;
}

uint32_t InitLinkField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, SVC_GUID* id) {
  SVC_VARIANT slot = Slot(SVC_VT_HANDLE);
  slot.value.handle = view;
  SUP_IGNORE_STATUS(WinSetFieldOtherInfo(form, field, 0, &slot));
  slot = Slot(SVC_VT_PGUID);
  slot.value.pointer = id;
  SUP_IGNORE_STATUS(WinSetFieldOtherInfo(form, field, 1, &slot));
  return SVC_OK;
}

uint32_t ChooseObject(SVC_HANDLE view, uint32_t* count, SVC_GUID* ids) {
  return PrvSelectObject(view, SvcGetMessagePtr(CAD_MSG_CHOOSE_OBJECT), count, ids);
}
uint32_t ChooseMedium(SVC_HANDLE view, uint32_t* count, SVC_GUID* ids) {
  return PrvSelectMedia(view, 1, count, ids);
}
uint32_t ChooseDevice(SVC_HANDLE view, uint32_t* count, SVC_GUID* ids) {
  return PrvSelectDevice(view, 1, count, ids);
}

uint32_t LinkCallback(SVC_HANDLE form, uint32_t field, uint32_t event, CAD_CHOOSER choose) {
  SVC_VARIANT view{}, id{};
  if (WinGetFieldOtherInfo(form, field, 0, &view) != SVC_OK ||
      WinGetFieldOtherInfo(form, field, 1, &id) != SVC_OK || id.value.pointer == nullptr) {
    return SVC_OK;
  }
  return PrvLinkFieldEvent(form, field, event, view.value.handle,
                           static_cast<SVC_GUID*>(id.value.pointer), choose);
}

uint32_t InitListField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, uint32_t count,
                       SVC_GUID* ids) {
  SVC_VARIANT slot = Slot(SVC_VT_HANDLE);
  slot.value.handle = view;
  SUP_IGNORE_STATUS(WinSetFieldOtherInfo(form, field, 0, &slot));
  slot = Slot(SVC_VT_NUMBER);
  slot.value.u32 = count;
  SUP_IGNORE_STATUS(WinSetFieldOtherInfo(form, field, 1, &slot));
  slot = Slot(SVC_VT_PGUID);
  slot.value.pointer = ids;
  SUP_IGNORE_STATUS(WinSetFieldOtherInfo(form, field, 2, &slot));
  return SVC_OK;
}

// The lines follow the array; an entry whose object is gone is freed.
uint32_t LclFillListField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, uint32_t count,
                          SVC_GUID* ids) {
  uint32_t status = WinClearList(form, field);
  for (uint32_t entry = 0; entry < count && status == SVC_OK; ++entry) {
    if (Free(ids[entry])) continue;
    _tagDTBOBJECT object{};
    if (EntGetObject(view, &ids[entry], 0, &object) != SVC_OK) {
      SUP_IGNORE_STATUS(EntInvalidateObjectId(&ids[entry]));
      continue;
    }
    WinItemData data{};
    data.type = SVC_VT_GUID;
    data.value.guid = ids[entry];
    status = WinAddItem(form, field, object.name, &data, nullptr);
  }
  return status;
}

// Frees every entry of the current line's object.
void RemoveCurrent(SVC_HANDLE form, uint32_t field, uint32_t count, SVC_GUID* ids) {
  uint32_t line = 0;
  WinItemData data{};
  if (WinGetCurrentItem(form, field, &line) != SVC_OK ||
      WinGetItemData(form, field, line, &data) != SVC_OK || data.type != SVC_VT_GUID) {
    return;
  }
  for (uint32_t entry = 0; entry < count; ++entry) {
    if (!Free(ids[entry]) && SameObject(ids[entry], data.value.guid))
      SUP_IGNORE_STATUS(EntInvalidateObjectId(&ids[entry]));
  }
}

// Chosen objects go into the free entries in the order chosen; one the array holds already,
// and those beyond the free entries, are left out.
void InsertChosen(SVC_HANDLE view, ListChooser mode, uint32_t count, SVC_GUID* ids) {
  uint32_t free = 0;
  for (uint32_t entry = 0; entry < count; ++entry) free += Free(ids[entry]) ? 1 : 0;
  if (free == 0) return;
  SVC_GUID chosen[kMostChosen] = {};
  uint32_t wanted = free < kMostChosen ? free : kMostChosen;
  const uint32_t status = mode == kDevices     ? PrvSelectDevice(view, 0, &wanted, chosen)
                          : mode == kMediaOnly ? PrvSelectMedia(view, 1, &wanted, chosen)
                                               : PrvSelectMedia(view, 0, &wanted, chosen);
  if (status != SVC_OK) return;
  for (uint32_t at = 0; at < wanted; ++at) {
    if (Free(chosen[at])) continue;
    bool held = false;
    uint32_t slot = count;
    for (uint32_t entry = 0; entry < count; ++entry) {
      if (Free(ids[entry])) {
        if (slot == count) slot = entry;
      } else if (SameObject(ids[entry], chosen[at])) {
        held = true;
      }
    }
    if (!held && slot < count) ids[slot] = chosen[at];
  }
}

uint32_t LclListFieldCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                              SVC_VARIANT* variants, ListChooser mode) {
  SVC_VARIANT view{}, count{}, ids{};
  if (WinGetFieldOtherInfo(form, field, 0, &view) != SVC_OK ||
      WinGetFieldOtherInfo(form, field, 1, &count) != SVC_OK ||
      WinGetFieldOtherInfo(form, field, 2, &ids) != SVC_OK || ids.value.pointer == nullptr) {
    return SVC_OK;
  }
  auto* array = static_cast<SVC_GUID*>(ids.value.pointer);
  if (event == kEventFormStart) {
    SUP_IGNORE_STATUS(LclFillListField(form, field, view.value.handle, count.value.u32, array));
    return SVC_OK;
  }
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  uint32_t& key = variants->value.u32;
  if (key != WIN_KEY_DELETE && key != WIN_KEY_INSERT) return SVC_OK;
  // Both fill the list again: a line removed may not be the only one of its object.
  if (key == WIN_KEY_DELETE) {
    RemoveCurrent(form, field, count.value.u32, array);
  } else {
    InsertChosen(view.value.handle, mode, count.value.u32, array);
  }
  key = 0;
  SUP_IGNORE_STATUS(LclFillListField(form, field, view.value.handle, count.value.u32, array));
  return SVC_OK;
}

}  // namespace

uint32_t PrvLinkFieldEvent(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_HANDLE view,
                           SVC_GUID* id, CAD_CHOOSER choose) {
  if (event == WIN_EVENT_LINK_CHOSEN) {
    SVC_GUID chosen{};
    uint32_t count = 1;
    if (choose(view, &count, &chosen) != SVC_OK || count != 1) return SVC_OK;
    *id = chosen;
  } else if (event != kEventFormStart) {
    return SVC_OK;
  }
  _tagDTBOBJECT object{};
  if (EntGetObject(view, id, 0, &object) == SVC_OK)
    SUP_IGNORE_STATUS(WinSetLinkText(form, field, object.name));
  return SVC_OK;
}

uint32_t PrvInitObjectField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, SVC_GUID* id) {
  return InitLinkField(form, field, view, id);
}
uint32_t PrvInitMediaField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, SVC_GUID* id) {
  return InitLinkField(form, field, view, id);
}
uint32_t PrvInitDeviceField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, SVC_GUID* id) {
  return InitLinkField(form, field, view, id);
}

uint32_t PrvObjectCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  return LinkCallback(form, field, event, ChooseObject);
}
uint32_t PrvMediaCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  return LinkCallback(form, field, event, ChooseMedium);
}
uint32_t PrvDeviceCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  return LinkCallback(form, field, event, ChooseDevice);
}

uint32_t PrvInitDeviceListField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, uint32_t count,
                                SVC_GUID* ids) {
  return InitListField(form, field, view, count, ids);
}
uint32_t PrvInitMediaListField(SVC_HANDLE form, uint32_t field, SVC_HANDLE view, uint32_t count,
                               SVC_GUID* ids) {
  return InitListField(form, field, view, count, ids);
}

uint32_t PrvDeviceListCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                               SVC_VARIANT* variants) {
  return LclListFieldCallback(form, field, event, variants, kDevices);
}
uint32_t PrvMediaListCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                              SVC_VARIANT* variants) {
  return LclListFieldCallback(form, field, event, variants, kMediaOnly);
}
uint32_t PrvMediaItemListCallback(SVC_HANDLE form, uint32_t field, uint32_t event,
                                  SVC_VARIANT* variants) {
  return LclListFieldCallback(form, field, event, variants, kMediaAndHolders);
}
