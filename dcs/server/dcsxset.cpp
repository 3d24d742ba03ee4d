// Class settings of drives and loaders: the section precedence of the device profile, and the
// device settings a drive reads at its start.
#include <algorithm>
#include <cstring>

#include "dcs/driver.h"
#include "dcs/record.h"
#include "dcsx_int.h"
#include "dcsxrec_int.h"
#include "sup/base.h"
#include "sup/environment.h"
#include "sup/instance.h"
#include "sup/profile.h"
#include "sup/status.h"

namespace {

constexpr char kRootSection[] = "root";
constexpr char kOldKernelRelease[] = "2.6.18";
constexpr uint32_t kReleaseBytes = 128;

enum : uint32_t {
  kMenuErase = 0xff8402,
  kMenuEject = 0xff8404,
  kMenuRetension = 0xff840e,
};

template <typename Lookup>
void LookUp(const _tagDCSCOMMON* record, const char* section, Lookup lookup) {
  lookup(kRootSection);
  if (section != nullptr) lookup(section);
  if (record == nullptr) return;
  lookup(PrvDcsClassSection(record->classId));
  if (record->model[0] != 0) lookup(record->model);
  if (record->name[0] != 0) lookup(record->name);
}

uint32_t Dword(SVC_HANDLE profile, const _tagDCSCOMMON* record, const char* key,
               uint32_t defaultValue) {
  uint32_t value = 0;
  SUP_IGNORE_STATUS(DcsClsGetValueDword(profile, record, nullptr, key, defaultValue, &value));
  return value;
}

uint32_t YesNo(SVC_HANDLE profile, const _tagDCSCOMMON* record, const char* key,
               uint32_t defaultValue) {
  uint32_t value = 0;
  SUP_IGNORE_STATUS(DcsClsGetValueYesNo(profile, record, nullptr, key, defaultValue, &value));
  return value;
}

struct Option {
  const char* key;
  uint32_t _tagDCSDEV::*field;
};

constexpr Option kOptions[] = {
    {"disableCompression", &_tagDCSDEV::disableCompression},
    {"disableSetmark", &_tagDCSDEV::disableSetmark},
    {"disableFilemark", &_tagDCSDEV::disableFilemark},
    {"disableLockUnlock", &_tagDCSDEV::disableLockUnlock},
    {"disableRetension", &_tagDCSDEV::disableRetension},
    {"disableEraseLong", &_tagDCSDEV::disableEraseLong},
    {"disableMediaChangeDetect", &_tagDCSDEV::disableMediaChangeDetect},
    {"disableObdr", &_tagDCSDEV::disableObdr},
    {"disableSpaceBlock", &_tagDCSDEV::disableSpaceBlock},
    {"disableSpaceSetmark", &_tagDCSDEV::disableSpaceSetmark},
    {"disableSpaceFilemark", &_tagDCSDEV::disableSpaceFilemark},
    {"disableSpaceSequFilemark", &_tagDCSDEV::disableSpaceSequFilemark},
    {"disableSpaceEndOfData", &_tagDCSDEV::disableSpaceEndOfData},
    {"disableSpaceSequSetmark", &_tagDCSDEV::disableSpaceSequSetmark},
    {"disableEject", &_tagDCSDEV::disableEject},
    {"disableEjectAfterClean", &_tagDCSDEV::disableEjectAfterClean},
    {"disableWormMedia", &_tagDCSDEV::disableWormMedia},
};

// KiB from the profile, scaled in 64 bits so that a huge value clamps to the top, not wraps.
uint32_t TransferBytes(uint32_t kib) {
  uint64_t bytes = uint64_t{kib} * 1024;
  return static_cast<uint32_t>(
      std::clamp<uint64_t>(bytes, DCS_MIN_TRANSFER, DCS_DEFAULT_MAX_TRANSFER));
}

void PublishContextMenu(_tagDCSDEV* device) {
  uint32_t entries[3];
  uint32_t count = 0;
  if (device->disableEject == 0) entries[count++] = kMenuEject;
  if (device->disableEraseLong == 0 || device->eraseRestricted == 0) entries[count++] = kMenuErase;
  if (device->disableRetension == 0) entries[count++] = kMenuRetension;
  SUP_IGNORE_STATUS(SvcUpdateContextMenu(device->common.instance, count, entries));
}

}  // namespace

const char* PrvDcsClassSection(uint32_t classId) {
  switch (classId) {
    case DCS_CLASS_PHY_LOADER:
    case DCS_CLASS_VIR_LOADER:
      return "class.loader";
    case DCS_CLASS_PHY_TAPE:
    case DCS_CLASS_VIR_TAPE:
      return "class.tape";
    case DCS_CLASS_PHY_OPTICAL:
      return "class.cdr";
    case DCS_CLASS_DISK:
      return "class.disk";
    default:
      return "class.other";
  }
}

uint32_t DcsClsGetValueDword(SVC_HANDLE profile, const _tagDCSCOMMON* record, const char* section,
                             const char* key, uint32_t defaultValue, uint32_t* value) {
  if (value == nullptr) return SVC_OK;
  uint32_t current = defaultValue;
  LookUp(record, section, [&](const char* name) {
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, name, key, current, &current));
  });
  *value = current;
  return SVC_OK;
}

uint32_t DcsClsGetValueYesNo(SVC_HANDLE profile, const _tagDCSCOMMON* record, const char* section,
                             const char* key, uint32_t defaultValue, uint32_t* value) {
  if (value == nullptr) return SVC_OK;
  uint32_t current = defaultValue;
  LookUp(record, section, [&](const char* name) {
    SUP_IGNORE_STATUS(SvcGetProfileYesNo(profile, name, key, current, &current));
  });
  *value = current;
  return SVC_OK;
}

uint32_t PrvDcsLimitOneBlockDefault(const char* release) {
  return release != nullptr &&
                 std::strncmp(release, kOldKernelRelease, sizeof kOldKernelRelease - 1) == 0
             ? 1
             : 0;
}

void PrvDcsReadDeviceSettings(SVC_HANDLE profile, _tagDCSDEV* device, uint32_t driverTransfer) {
  const _tagDCSCOMMON* record = &device->common;
  device->maximumTransferSize =
      TransferBytes(Dword(profile, record, "maximumTransferSize", driverTransfer / 1024));
  device->blockSize = Dword(profile, record, "blockSize", DCS_DEFAULT_BLOCK_SIZE);
  device->maximumBlockPosition = Dword(profile, record, "maximumBlockPosition", 0);
  device->frameCount = std::clamp<uint32_t>(
      Dword(profile, record, "bufferSize", DCS_DEFAULT_FRAMES), DCS_MIN_FRAMES, DCS_MAX_FRAMES);
  for (const Option& option : kOptions)
    device->*option.field = YesNo(profile, record, option.key, 0);
  char release[kReleaseBytes] = "";
  SUP_IGNORE_STATUS(OsdGetKernelRelease(sizeof release, release));
  device->limit1BlockTransfers =
      YesNo(profile, record, "limit1BlockTransfers", PrvDcsLimitOneBlockDefault(release));
  PublishContextMenu(device);
}
