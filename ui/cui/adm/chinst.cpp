// The console administrator's instance list: the backed-up instances of an object, one line
// each (time, state, medium), from which a user picks one, or any.
#include <string>

#include "chint.h"
#include "chview.h"
#include "cui/list.h"
#include "cui/win.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/walk.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/guid.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kTitle = 0xB037F;
constexpr uint32_t kHelp = 0xB806D;
constexpr uint32_t kKeys = 0x2A003D;
constexpr uint32_t kAnyLine = 0xB0086;
constexpr uint32_t kLineFormat = 0xB0055;
constexpr uint32_t kStateOther = 0xB0085;
constexpr uint32_t kTimeBytes = 128;
constexpr int32_t kRows = 13;
constexpr int32_t kColumns = 76;
constexpr uint32_t kBorders[] = {21, 52};

// The state word of the first of the medium flags 0x1, 0x2, 0x4 and 0x8 that is set.
uint32_t StateWord(uint32_t flags) {
  for (uint32_t bit = 0; bit < 4; ++bit) {
    if ((flags & (1u << bit)) != 0) return 0xB0081 + bit;
  }
  return kStateOther;
}

WinItemData InstanceData(const SVC_GUID& id) {
  WinItemData data{};
  data.type = SVC_VT_GUID;
  data.value.guid = id;
  return data;
}

std::string Line(SVC_HANDLE view, const _tagDTBINSTANCE& instance) {
  char time[kTimeBytes] = "";
  SUP_IGNORE_STATUS(SvcGetDateTimeString(instance.backupTime, 2, sizeof time, time));
  _tagDTBOBJECT medium{};
  const uint32_t status = EntGetObject(view, &instance.mediumObjectId, 0, &medium);
  const std::string mediumName = status == SVC_OK ? medium.name : SvcGetErrorMessage(status);
  std::string line = SvcGetMessagePtr(kLineFormat);
  const std::string parts[] = {time, SvcGetMessagePtr(StateWord(instance.mediumFlags)), mediumName};
  for (const std::string& part : parts) {
    const size_t mark = line.find("%s");
    if (mark == std::string::npos) break;
    line.replace(mark, 2, part);
  }
  return line;
}

uint32_t Fill(SVC_HANDLE view, SVC_HANDLE form, uint32_t any, const SVC_GUID* object) {
  _tagDTBOBJECT record{};
  uint32_t status = EntGetObject(view, object, 0, &record);
  if (status != SVC_OK) return status;
  SVC_HANDLE window = 0;
  status = WinGetFormWindow(form, &window);
  if (status != SVC_OK) return status;
  for (uint32_t column : kBorders) SUP_IGNORE_STATUS(WinSetVerticalBorder(window, column, 1));
  if (any != 0) {
    SVC_GUID none{};
    SUP_IGNORE_STATUS(EntInvalidateInstanceId(&none));
    const WinItemData data = InstanceData(none);
    status = WinAddItem(form, 1, SvcGetMessagePtr(kAnyLine), &data, nullptr);
    if (status != SVC_OK) return status;
  }
  uint32_t position = 0;
  _tagDTBINSTANCE instance{};
  for (uint32_t found = EntGetFirstInstance(view, object, &position, &instance); found == SVC_OK;
       found = EntGetNextInstance(view, object, &position, &instance)) {
    const WinItemData data = InstanceData(instance.instanceId);
    uint32_t index = 0;
    status = WinAddItem(form, 1, Line(view, instance).c_str(), &data, &index);
    if (status != SVC_OK) return status;
    if (SvcCompareGuid(&instance.instanceId, &record.imageInstanceId) == 0)
      SUP_IGNORE_STATUS(WinSetCurrentItem(form, 1, index));
  }
  return SVC_OK;
}

}  // namespace

uint32_t PrvViewInstances(SVC_HANDLE view, uint32_t any, const SVC_GUID* object, int32_t* picked) {
  SVC_HANDLE form = 0;
  WinItemData chosen{};
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(kTitle), CAD_STYLE_FORM, -1, -1, kRows,
                                    kColumns, 0, 0, &form);
  if (status != SVC_OK) return status;
  status = WinSetFormContextHelp(form, kHelp);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeys));
  if (status == SVC_OK) status = WinAddListToForm(form, 1, 0, 0, 0, kRows, kColumns, &chosen);
  if (status == SVC_OK) status = Fill(view, form, any, object);
  if (status == SVC_OK) status = WinEditForm(form);
  if (status == SVC_OK && picked != nullptr) {
    // The line the form ended on; the any line names no instance.
    WinItemData data{};
    status = WinGetCurrentItemData(form, 1, &data);
    _tagDTBINSTANCE instance{};
    if (status == SVC_OK && data.type == SVC_VT_GUID &&
        EntGetInstance(view, &data.value.guid, &instance) == SVC_OK) {
      *picked = static_cast<int32_t>(instance.firstVersion);
    } else if (status == SVC_OK) {
      *picked = -1;
    }
  }
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  return status;
}
