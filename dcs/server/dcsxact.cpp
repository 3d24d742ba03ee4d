// The device action a drive shows users: a stack of 64 actions under the device lock, the
// action shown and its report to the drive's catalog object, element actions of a loader's
// slots, and the vendor test the version 7 formatter makes on a drive's name.
//
// The stack and the action shown change under the device lock; the catalog hears of a change
// after the lock is given up, since its request waits on the wire.
#include <cctype>
#include <cstring>

#include "dcs/driver.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsxmed_int.h"
#include "dcsxrec_int.h"
#include "dtb/control.h"
#include "sup/base.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace {

constexpr const char* kTavorPrefixes[] = {"tavor", "vantry"};

bool Stacked(uint32_t action) {
  return action != DCS_ACTION_READING && action != DCS_ACTION_WRITING &&
         action != DCS_ACTION_SHOWN_ONLY;
}

// The catalog hears of an action on the object that holds the element: the loader's object
// for a slot of the loader the drive is bound to, else the drive's own.
SVC_GUID ElementOwner(_tagDCSDEV* device, uint32_t element) {
  SVC_HANDLE bound = 0;
  {
    DcsDeviceLock hold(&device->common);
    bound = device->boundToLoader != 0 ? device->loader : 0;
  }
  if (element >= DCS_LOADER_DRIVE_ELEMENTS && bound != 0) {
    _tagDCSLDR* loader = nullptr;
    if (Rel_DcsClsGetLDR(bound, &loader) == SVC_OK) {
      const SVC_GUID id = PrvDcsObjectId(&loader->common);
      SUP_IGNORE_STATUS(Rel_DcsClsPutLDR(&loader));
      return id;
    }
  }
  return PrvDcsObjectId(&device->common);
}

// Device lock not held. The report is for users to see: a catalog that does not take it
// changes nothing of the action itself.
void Report(_tagDCSDEV* device, SVC_HANDLE view, uint32_t element, uint32_t action) {
  if (view == 0) return;
  SVC_VARIANT values[DCS_CONTROL_VARIANTS]{};
  values[0].type = SVC_VT_NUMBER;
  values[0].value.u32 = element;
  values[1].type = SVC_VT_NUMBER;
  values[1].value.u32 = action;
  const SVC_GUID owner = ElementOwner(device, element);
  SUP_IGNORE_STATUS(EntControlObject(view, &owner, DCS_CATALOG_DEVICE_ACTION, values));
}

// Device lock held: records the action and tells whether the catalog must hear of it.
bool Show(_tagDCSDEV* device, uint32_t action) SUP_REQUIRES(device->common.deviceLockPin) {
  if (device->deviceAction == action) return false;
  device->deviceAction = action;
  return true;
}

// What the catalog hears of a shown action, taken under the device lock and sent without it.
struct Shown {
  bool changed = false;
  uint32_t action = 0;
  SVC_HANDLE view = 0;
  uint32_t element = 0;
};

Shown ShownAs(_tagDCSDEV* device, bool changed, uint32_t action)
    SUP_REQUIRES(device->common.deviceLockPin) {
  return Shown{changed, action, device->catalogView, device->elementNumber};
}

void ReportShown(_tagDCSDEV* device, const Shown& shown) {
  if (shown.changed) Report(device, shown.view, shown.element, shown.action);
}

}  // namespace

uint32_t DcsClsPushDeviceAction(_tagDCSDEV* device, uint32_t action) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  Shown shown;
  {
    DcsDeviceLock hold(&device->common);
    if (Stacked(action)) {
      ++device->actionDepth;
      if (device->actionDepth < DCS_DEVICE_ACTION_DEPTH) {
        device->actionStack[device->actionDepth] = action;
      }
    }
    shown = ShownAs(device, Show(device, action), action);
  }
  ReportShown(device, shown);
  return SVC_OK;
}

uint32_t DcsClsPopDeviceAction(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  Shown shown;
  {
    DcsDeviceLock hold(&device->common);
    if (device->actionDepth == 0) return SVC_OK;
    --device->actionDepth;
    // Depths of 64 and more were counted but not stored: their pops show nothing new.
    bool changed = false;
    uint32_t action = 0;
    if (device->actionDepth < DCS_DEVICE_ACTION_DEPTH) {
      action = device->actionDepth == 0 ? 0 : device->actionStack[device->actionDepth];
      changed = Show(device, action);
    }
    shown = ShownAs(device, changed, action);
  }
  ReportShown(device, shown);
  return SVC_OK;
}

uint32_t DcsClsPushElementAction(_tagDCSDEV* device, uint32_t element, uint32_t action) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (element < DCS_LOADER_DRIVE_ELEMENTS) return DcsClsPushDeviceAction(device, action);
  SVC_HANDLE view = 0;
  {
    DcsDeviceLock hold(&device->common);
    view = device->catalogView;
  }
  Report(device, view, element, action);
  return SVC_OK;
}

uint32_t DcsClsPopElementAction(_tagDCSDEV* device, uint32_t element) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (element < DCS_LOADER_DRIVE_ELEMENTS) return DcsClsPopDeviceAction(device);
  SVC_HANDLE view = 0;
  {
    DcsDeviceLock hold(&device->common);
    view = device->catalogView;
  }
  Report(device, view, element, 0);
  return SVC_OK;
}

uint32_t DcsClsIsDeviceTypeTavor(_tagDCSDEV* device) {
  if (device == nullptr) return 0;
  const char* name = device->common.name;
  for (const char* prefix : kTavorPrefixes) {
    const size_t length = std::strlen(prefix);
    size_t at = 0;
    while (at < length && name[at] != '\0' &&
           std::tolower(static_cast<unsigned char>(name[at])) == prefix[at]) {
      ++at;
    }
    if (at == length) return 1;
  }
  return 0;
}
