// The SCSI device base class: settings through the device's profile sections, the controller
// port binding, device access through the controller and the identity read at start.
#include <cstdio>
#include <cstring>

#include "dcs/scsi.h"
#include "dcs/stream.h"
#include "dcsxrec_int.h"
#include "scsx_int.h"
#include "sup/base.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace {

// The sections run from general to specific: root, class.scsi, the device class, the model, the
// device name. The model is known only after ScsIdentifyDevice, so settings loaded earlier miss
// the model section.
constexpr char kRootSection[] = "root";
constexpr char kScsiSection[] = "class.scsi";
// Offsets in the standard INQUIRY data: vendor in bytes 8 to 15, product in 16 to 31, revision in
// 32 to 35, and the version in byte 2.
constexpr uint32_t kInquiryVendor = 8;
constexpr uint32_t kInquiryProduct = 16;
constexpr uint32_t kInquiryRevision = 32;
constexpr uint32_t kInquiryLevel = 2;

// Every section a setting is looked up in, earliest first; later ones override.
template <typename Lookup>
void ForEachSection(const SCS_DEVICE* device, Lookup lookup) {
  lookup(kRootSection);
  lookup(kScsiSection);
  lookup(PrvDcsClassSection(device->classId));
  if (device->model[0] != 0) lookup(device->model);
  if (device->name[0] != 0) lookup(device->name);
}

// Each lookup passes the value found so far as its default, so a section without the key changes
// nothing. With timeoutCommand 90000 in class.scsi and 120000 in the name section the result is
// 120000; with the first alone it is 90000.
uint32_t Number(SVC_HANDLE profile, const SCS_DEVICE* device, const char* key,
                uint32_t defaultValue) {
  uint32_t value = defaultValue;
  ForEachSection(device, [&](const char* section) {
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, section, key, value, &value));
  });
  return value;
}

// Ties a profile key to a field of the record through a member pointer, so a new numeric setting
// needs just a row in kNumbers.
struct NumberSetting {
  const char* key;
  uint32_t SCS_DEVICE::*field;
  uint32_t defaultValue;
  // Set for scsiTrace, so a reload without the key keeps the current trace value, while the other
  // numbers go back to their defaults.
  bool keepCurrent;  // the default is the value the record holds
};

constexpr NumberSetting kNumbers[] = {
    {"scsiTrace", &SCS_DEVICE::scsiTrace, 0, true},
    {"timeoutImmediate", &SCS_DEVICE::timeoutImmediate, 30000, false},
    {"timeoutCommand", &SCS_DEVICE::timeoutCommand, 60000, false},
    {"timeoutShortMove", &SCS_DEVICE::timeoutShortMove, 600000, false},
    {"timeoutLongMove", &SCS_DEVICE::timeoutLongMove, 1200000, false},
    {"timeoutLongErase", &SCS_DEVICE::timeoutLongErase, 14400000, false},
    {"maxCommandRetry", &SCS_DEVICE::maxCommandRetry, SCS_DEFAULT_RETRY_LIMIT, false},
};

struct OptionSetting {
  const char* key;
  uint32_t index;
};

// The spellings are the ones configurations carry, "Immeadiate" included.
constexpr OptionSetting kOptions[] = {
    {"disableReserveRelease", SCS_OPT_DISABLE_RESERVE_RELEASE},
    {"disableModeSenseSelect10", SCS_OPT_DISABLE_MODE_SENSE_SELECT10},
    {"disableReadWrite10", SCS_OPT_DISABLE_READ_WRITE10},
    {"disableTapeAlert", SCS_OPT_DISABLE_TAPE_ALERT},
    {"disableImmeadiateMotion", SCS_OPT_DISABLE_IMMEDIATE_MOTION},
    {"disableMam", SCS_OPT_DISABLE_MAM},
    {"disableMic", SCS_OPT_DISABLE_MIC},
    {"disableSelComp", SCS_OPT_DISABLE_SEL_COMP},
    {"disableSecurityProtocol", SCS_OPT_DISABLE_SECURITY_PROTOCOL},
};

SVC_VARIANT Pointer(void* pointer) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_POINTER;
  variant.value.pointer = pointer;
  return variant;
}

// Builds an argument for a driver call; the overload above with the same name reads a number from
// the profile.
SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

SVC_VARIANT Handle(SVC_HANDLE handle) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_HANDLE;
  variant.value.handle = handle;
  return variant;
}

// Gives back the pointer taken by ScsBindPort. The handle is needed for that, so both fields are
// cleared afterwards; a second call finds no pin and does nothing more.
void Unpin(SCS_DEVICE* device) {
  if (device->controllerPin != nullptr) {
    void* object = device->controllerPin;
    SUP_IGNORE_STATUS(
        SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, device->controller, &object));
  }
  device->controllerPin = nullptr;
  device->controller = 0;
}

}  // namespace

// The option's present value is the starting default, so a key found in no section leaves it as it
// was, also on a reload. The index is checked because it addresses the options array directly.
uint32_t ScsGetValue(SVC_HANDLE profile, SCS_DEVICE* device, const char* key, uint32_t index) {
  if (device == nullptr || key == nullptr || index >= SCS_OPTION_COUNT) return SVC_BAD_ARGUMENT;
  uint32_t value = device->options[index];
  ForEachSection(device, [&](const char* section) {
    SUP_IGNORE_STATUS(SvcGetProfileYesNo(profile, section, key, value, &value));
  });
  device->options[index] = value;
  return SVC_OK;
}

uint32_t ScsLoadSettings(SVC_HANDLE profile, SCS_DEVICE* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  for (const NumberSetting& setting : kNumbers) {
    uint32_t& field = device->*setting.field;
    field =
        Number(profile, device, setting.key, setting.keepCurrent ? field : setting.defaultValue);
  }
  for (const OptionSetting& option : kOptions) {
    SUP_IGNORE_STATUS(ScsGetValue(profile, device, option.key, option.index));
  }
  return SVC_OK;
}

// Must run before ScsBindPort, which finds the controller by bindName and passes it the address.
// The device's own section is read second and overrides the first.
uint32_t ScsReadBindSettings(SVC_HANDLE profile, SCS_DEVICE* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  static constexpr const char* kAddressKeys[] = {"adapter", "bus", "device", "lun"};
  for (const char* section : {"", static_cast<const char*>(device->name)}) {
    char bind[SCS_BIND_NAME_BYTES];
    // The current name goes into a copy because it serves as the default while device->bindName is
    // the buffer being written. The serial number in ScsIdentifyDevice is handled the same way.
    std::snprintf(bind, sizeof bind, "%s", device->bindName);
    SUP_IGNORE_STATUS(SvcGetProfileString(profile, section, "bind", bind, sizeof device->bindName,
                                          device->bindName));
    // The address is four numbers in the order adapter, bus, device, lun, matching kAddressKeys; a
    // missing key keeps the number already there.
    for (uint32_t part = 0; part < 4; ++part) {
      SUP_IGNORE_STATUS(SvcGetProfileDword(profile, section, kAddressKeys[part],
                                           device->address[part], &device->address[part]));
    }
  }
  return SVC_OK;
}

// Finds the controller by name, pins its instance so that it can be called by pointer, then asks
// it to bind the address for this device.
uint32_t ScsBindPort(SCS_DEVICE* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE controller = 0;
  uint32_t status =
      SvcFindInstanceEx(device->bindName, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY,
                        INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &controller);
  if (status != SVC_OK) return status;
  void* object = nullptr;
  status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, controller, &object);
  if (status != SVC_OK) return status;
  device->controller = controller;
  device->controllerPin = static_cast<_tagSYSINS*>(object);
  SVC_VARIANT arguments[2] = {Pointer(device->address), Handle(device->instanceHandle)};
  status = SvcCallDriver(device->controllerPin, SCS_IOCMD_BIND_PORT, arguments);
  // A refused bind must not leave the pin behind: DriverStart returns at once in that case and
  // does not call ScsUnbindPort.
  if (status != SVC_OK) Unpin(device);
  return status;
}

// The controller is told while the pin is still held, since the call goes through it. Without a
// pin there is nothing to tell, and the result is still SVC_OK.
uint32_t ScsUnbindPort(SCS_DEVICE* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (device->controllerPin != nullptr) {
    SVC_VARIANT arguments[2] = {Pointer(device->address), Handle(device->instanceHandle)};
    SUP_IGNORE_STATUS(SvcCallDriver(device->controllerPin, SCS_IOCMD_UNBIND_PORT, arguments));
  }
  Unpin(device);
  return SVC_OK;
}

// The first three arguments go in: address, mode and the device's instance handle. The controller
// answers in the last two, the access token at 3 and the largest transfer at 4, which are read
// only on success.
uint32_t ScsStartDeviceAccess(SCS_DEVICE* device, uint32_t mode) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  SVC_VARIANT arguments[5] = {Pointer(device->address), Number(mode),
                              Handle(device->instanceHandle), SVC_VARIANT{}, SVC_VARIANT{}};
  uint32_t status = PrvScsCallDriver(device, SCS_IOCMD_START_ACCESS, arguments);
  if (status != SVC_OK) return status;
  device->maximumTransferSize = arguments[4].value.u32;
  device->accessToken = arguments[3];
  if (device->dcsRecord != nullptr) {
    SUP_IGNORE_STATUS(DcsClsSetMaximumTransferSize(device->dcsRecord, device->maximumTransferSize));
  }
  return SVC_OK;
}

uint32_t ScsStopDeviceAccess(SCS_DEVICE* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  // The token goes back to the controller that issued it. It is reset even if the call fails, so
  // commands prepared later do not carry the old one.
  SVC_VARIANT argument = device->accessToken;
  uint32_t status = PrvScsCallDriver(device, SCS_IOCMD_STOP_ACCESS, &argument);
  device->accessToken = Number(0);
  return status;
}

// Needs a bound port and started access, as it sends commands. Only a failed INQUIRY fails it.
uint32_t ScsIdentifyDevice(SVC_HANDLE profile, SCS_DEVICE* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  // The result does not matter: a device that is not ready, for example with no medium, can still
  // answer INQUIRY.
  SUP_IGNORE_STATUS(ScsTestUnitReady(device));
  if (uint32_t status = ScsInquiry(device, 0, SCS_INQUIRY_BYTES, device->inquiry)) return status;
  // Prepares the raw data in place, so it has to come before the strings and the level are taken
  // from it.
  SUP_IGNORE_STATUS(ScsPrepareInquiryData(device->inquiry));
  char serial[SCS_SERIAL_BYTES];
  std::snprintf(serial, sizeof serial, "%s", device->serial);
  SUP_IGNORE_STATUS(
      SvcGetProfileString(profile, "", "serial", serial, sizeof device->serial, device->serial));
  SUP_IGNORE_STATUS(
      ScsGetString(device->vendor, sizeof device->vendor, device->inquiry + kInquiryVendor, 8, 1));
  SUP_IGNORE_STATUS(ScsGetString(device->product, sizeof device->product,
                                 device->inquiry + kInquiryProduct, 16, 1));
  SUP_IGNORE_STATUS(ScsGetString(device->revision, sizeof device->revision,
                                 device->inquiry + kInquiryRevision, 4, 1));
  // Vendor and product joined by one space form the name of the model section in the profile, so a
  // change in this format would stop existing model sections from matching.
  std::snprintf(device->model, sizeof device->model, "%s %s", device->vendor, device->product);
  device->scsiLevel = device->inquiry[kInquiryLevel];
  return SVC_OK;
}
