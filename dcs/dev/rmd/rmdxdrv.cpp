// The removable disk driver "rmd": a volume's media folder as a tape (rmdmedia.h), and the
// device commands it shares with the older disk format's driver "dsk".
//
// The state lives on the heap behind a pointer in the instance's data; the device class's
// device lock serialises the commands of one drive.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "dcs/devclass.h"
#include "dcs/iopb.h"
#include "dcs/media.h"
#include "rmd_int.h"
#include "sup/iobuf.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/volume.h"

namespace {

constexpr uint32_t kFilterAdd = 0x6000013;
constexpr uint32_t kFilterRemove = 0x6000014;
constexpr uint32_t kDataStreamClass = 0x500;
constexpr uint32_t kMediaFamily = 2;
constexpr uint32_t kMediaKind = 25;
constexpr uint32_t kNoFlag = 0xFFFFFFFF;
constexpr uint64_t kMebibyte = 1024 * 1024;
constexpr uint32_t kSettingBytes = 4096;
// The boot-image kind of a medium the driver makes bootable itself, on Windows Vista or later.
constexpr uint32_t kBootKindDriver = 5;
constexpr uint32_t kBootFirstVersion = 0x600;

std::atomic<RMD_MAKE_BOOTABLE> g_makeBootable{nullptr};

RMD_STATE** SlotOf(const DRV_MODULE* module, _tagSYSINS* instance) {
  return static_cast<RMD_STATE**>(DrvModuleData(module, instance, sizeof(RMD_STATE*)));
}

DCS_IOPB* IopbOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<DCS_IOPB*>(arguments[0].value.pointer);
}

// The data stream leaves the media folder out of file backups; "not handled" (no data stream
// running) is no failure.
uint32_t Filter(_tagSYSINS* instance, uint32_t command, const std::string& folder) {
  SVC_HANDLE self = 0;
  uint32_t status = SvcGetInstanceHandle(instance, &self);
  if (status != SVC_OK) return status;
  SVC_VARIANT v[3] = {};
  v[0].type = SVC_VT_NUMBER;
  v[0].value.u32 = command == kFilterAdd ? 1 : kNoFlag;
  v[1].type = SVC_VT_PUTF8;
  v[1].value.text = command == kFilterAdd ? folder.c_str() : "";
  v[2].type = SVC_VT_HANDLE;
  v[2].value.handle = self;
  status = SvcBroadcast(kDataStreamClass, command, v);
  return status == SVC_NOT_HANDLED || status == 3 ? uint32_t{SVC_OK} : status;
}

uint32_t Read(RmdMedium& medium, DCS_IOPB* iopb) {
  DCS_IOPB_TRANSFER t{};
  if (iopb == nullptr || DcsClsGetIopbTransfer(iopb, &t) != SVC_OK) return SVC_BAD_ARGUMENT;
  if (t.data == nullptr && t.space != 0) return SVC_BAD_ARGUMENT;
  const uint32_t status = medium.Read(t.space, t.data, &t.blockSize, &t.blocks);
  const uint32_t put = DcsClsPutIopbTransfer(&t, iopb);
  return status != SVC_OK ? status : put;
}

uint32_t Write(RmdMedium& medium, DCS_IOPB* iopb) {
  DCS_IOPB_TRANSFER t{};
  if (iopb == nullptr || DcsClsGetIopbTransfer(iopb, &t) != SVC_OK) return SVC_BAD_ARGUMENT;
  uint32_t written = 0;
  const uint32_t status = medium.Write(t.blockSize, t.blocks, t.data, &written);
  t.blocks = written;
  const uint32_t put = DcsClsPutIopbTransfer(&t, iopb);
  return status != SVC_OK ? status : put;
}

// The volume that holds the media folder: the folder itself appears only with the first write.
std::string VolumeOf(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  return slash == std::string::npos ? folder : folder.substr(0, slash + 1);
}

uint32_t MediaParameters(RMD_STATE& state, bool legacy, DCS_IOPB* iopb) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  auto* media = reinterpret_cast<DCSMED*>(
      static_cast<uintptr_t>(bytes::GetU64(iopb->bytes + DCS_IOPB_ARGUMENT)));
  if (media == nullptr) return SVC_BAD_ARGUMENT;
  media->physicalFormat = kMediaFamily;
  media->bootBlock = DCS_MEDIA_NO_BOOT_BLOCK;
  media->mediaKind = kMediaKind;
  if (legacy) return SVC_OK;
  media->mediaType = g_makeBootable.load() != nullptr && SvcGetOSClass() == OS_CLASS_WINDOWS &&
                             SvcGetOSVersion() >= kBootFirstVersion
                         ? kBootKindDriver
                         : 0;
  uint32_t free = 0;
  const uint32_t status = SvcGetDiskFreeSpace(PATH_MAP_NONE, VolumeOf(state.folder).c_str(), &free);
  if (status != SVC_OK) return status;
  media->capacity = uint64_t{free} * kMebibyte;
  std::snprintf(media->mediaTypeText, sizeof media->mediaTypeText, "%s",
                state.removableCartridge ? "Removable Cartridge" : "Removable Disk");
  return SVC_OK;
}

}  // namespace

void PrvRmdSetMakeBootable(RMD_MAKE_BOOTABLE prepare) {
  g_makeBootable.store(prepare);
}

RMD_STATE* PrvRmdStateOf(const DRV_MODULE* module, _tagSYSINS* instance) {
  RMD_STATE** slot = SlotOf(module, instance);
  return slot != nullptr ? *slot : nullptr;
}

uint32_t PrvRmdMakeState(const DRV_MODULE* module, _tagSYSINS* instance, const std::string& folder,
                         uint32_t commitInterval, const RMD_LAYOUT& layout, bool removable) {
  RMD_STATE** slot = SlotOf(module, instance);
  if (slot == nullptr) return SVC_BAD_ARGUMENT;
  const DCS_BLOCK_SIZES sizes = {RMD_BLOCK_BYTES, RMD_BLOCK_BYTES, RMD_BLOCK_BYTES,
                                 RMD_BLOCK_BYTES};
  uint32_t status = DcsClsSetDeviceBlockSizes(instance, &sizes);
  if (status != SVC_OK) return status;
  auto state = std::make_unique<RMD_STATE>();
  state->files = VldNewSystemFiles();
  state->folder = folder;
  state->removableCartridge = removable;
  state->legacy = layout.readOnly;
  state->medium = std::make_unique<RmdMedium>(*state->files, folder, commitInterval, layout);
  if (layout.readOnly) {
    status = state->medium->Check();
    if (status != SVC_OK) return status;
  } else {
    status = Filter(instance, kFilterAdd, folder);
    if (status != SVC_OK) return status;
  }
  *slot = state.release();
  return SVC_OK;
}

void PrvRmdReleaseState(const DRV_MODULE* module, _tagSYSINS* instance) {
  RMD_STATE** slot = SlotOf(module, instance);
  if (slot == nullptr || *slot == nullptr) return;
  if (!(*slot)->legacy) SUP_IGNORE_STATUS(Filter(instance, kFilterRemove, (*slot)->folder));
  delete *slot;
  *slot = nullptr;
}

uint32_t PrvRmdServe(const DRV_MODULE* module, _tagSYSINS* instance, uint32_t code,
                     SVC_VARIANT* arguments) {
  RMD_STATE* state = PrvRmdStateOf(module, instance);
  if (state == nullptr) return DrvDefer(module, instance, code, arguments);
  RmdMedium& medium = *state->medium;
  const bool legacy = state->legacy;
  DCS_IOPB* iopb = IopbOf(arguments);
  const auto word = [&](uint32_t n) { return DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT + 4 * n); };
  switch (code) {
    case DCS_IOCMD_PHY_OPEN:
      return iopb == nullptr ? uint32_t{SVC_BAD_ARGUMENT} : medium.Open(word(0));
    case DCS_IOCMD_PHY_CLOSE:
      return medium.Close();
    case DCS_IOCMD_PHY_READ:
      return Read(medium, iopb);
    case DCS_IOCMD_PHY_WRITE:
      return Write(medium, iopb);
    case DCS_IOCMD_GET_POSITION:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, medium.Position());
      return SVC_OK;
    case DCS_IOCMD_SET_POSITION:
      return iopb == nullptr ? uint32_t{SVC_BAD_ARGUMENT} : medium.SetPosition(word(0));
    case DCS_IOCMD_WRITE_MARKS:
      return iopb == nullptr ? uint32_t{SVC_BAD_ARGUMENT} : medium.WriteMarks(word(0), word(1));
    case DCS_IOCMD_SKIP_MARKS:
      return iopb == nullptr ? uint32_t{SVC_BAD_ARGUMENT} : medium.SkipToMark(word(0), word(1));
    case DCS_IOCMD_ERASE:
      return iopb == nullptr ? uint32_t{SVC_BAD_ARGUMENT} : medium.Erase(word(0) != 0);
    case DCS_IOCMD_READ_MEDIA_PARAMETERS:
      return MediaParameters(*state, legacy, iopb);
    case DCS_IOCMD_WRITE_PROTECTED:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, legacy ? 1 : 0);
      return SVC_OK;
    case DCS_IOCMD_LOAD:
      // Ejecting needs the volume's own device, which this platform has none of.
      if (iopb != nullptr && word(0) == 0 && !legacy) return SVC_NOT_SUPPORTED;
      return SVC_OK;
    case DCS_IOCMD_SET_MEDIA_GUID:
    case DCS_IOCMD_GET_MEDIA_GUID:
      return SVC_NOT_HANDLED;
    case DCS_IOCMD_MAKE_BOOTABLE: {
      const RMD_MAKE_BOOTABLE prepare = g_makeBootable.load();
      if (prepare == nullptr || legacy) return DrvDefer(module, instance, code, arguments);
      return prepare(instance);
    }
    case DCS_IOCMD_START_ACCESS:
    case DCS_IOCMD_STOP_ACCESS:
    case DCS_IOCMD_LOADER_BOUND:
    case DCS_IOCMD_LOADER_UNBOUND:
    case DCS_IOCMD_RELEASE_UNIT:
    case DCS_IOCMD_RETENSION:
    case DCS_IOCMD_PHY_TEST_UNIT_READY:
    case DCS_IOCMD_PHY_READY:
    case DCS_IOCMD_RESERVE_UNIT:
    case DCS_IOCMD_PREVENT_REMOVAL:
    case DCS_IOCMD_ALLOW_REMOVAL:
      return SVC_OK;
    default:
      return DrvDefer(module, instance, code, arguments);
  }
}

namespace {

// One profile's value of the instance's key; `fallback` where it has none.
std::string ProfileSetting(SVC_HANDLE profile, const char* section, const char* key,
                           const std::string& fallback) {
  std::string value(kSettingBytes, '\0');
  if (SvcGetProfileString(profile, section, key, fallback.c_str(), kSettingBytes, value.data()) !=
      SVC_OK) {
    return fallback;
  }
  value.resize(std::strlen(value.c_str()));
  return value;
}

}  // namespace

// The start's profile goes before the system profile's section, which still serves where the
// start's has no value.
std::string PrvRmdSetting(_tagSYSINS* instance, SVC_HANDLE start, const char* key,
                          const std::string& fallback) {
  SVC_INSTANCE_FACTS facts{};
  if (SvcGetInstanceFacts(instance, &facts) != SVC_OK) return fallback;
  std::string value = fallback;
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    value = ProfileSetting(profile, facts.name, key, value);
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  }
  return start != 0 ? ProfileSetting(start, facts.name, key, value) : value;
}

namespace {

// A flag or number of the instance's key, as PrvRmdSetting layers its profiles.
template <typename Read>
uint32_t LayeredWord(_tagSYSINS* instance, SVC_HANDLE start, uint32_t fallback, Read read) {
  SVC_INSTANCE_FACTS facts{};
  if (SvcGetInstanceFacts(instance, &facts) != SVC_OK) return fallback;
  uint32_t value = fallback;
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    SUP_IGNORE_STATUS(read(profile, facts.name, value, &value));
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  }
  if (start != 0) SUP_IGNORE_STATUS(read(start, facts.name, value, &value));
  return value;
}

}  // namespace

uint32_t PrvRmdSettingNumber(_tagSYSINS* instance, SVC_HANDLE start, const char* key,
                             uint32_t fallback) {
  return LayeredWord(instance, start, fallback,
                     [key](SVC_HANDLE profile, const char* section, uint32_t def, uint32_t* out) {
                       return SvcGetProfileDword(profile, section, key, def, out);
                     });
}

bool PrvRmdSettingYesNo(_tagSYSINS* instance, SVC_HANDLE start, const char* key, bool fallback) {
  return LayeredWord(instance, start, fallback ? 1 : 0,
                     [key](SVC_HANDLE profile, const char* section, uint32_t def, uint32_t* out) {
                       return SvcGetProfileYesNo(profile, section, key, def, out);
                     }) != 0;
}

namespace {

// The instance's settings come from the profile its start was handed: a controller that found
// the volume puts its command line there, a profile's own instances have their section in it.
// Without one (a start by handle alone) the system profile's section serves.
uint32_t StartRmd(_tagSYSINS* instance, SVC_VARIANT* arguments) {
  if (PrvRmdStateOf(PrvRmdModule(), instance) != nullptr) return SVC_OK;
  const SVC_HANDLE start =
      arguments != nullptr && arguments[0].type == SVC_VT_HANDLE ? arguments[0].value.handle : 0;
  SVC_INSTANCE_FACTS facts{};
  const char* name = SvcGetInstanceFacts(instance, &facts) == SVC_OK ? facts.name : "";
  const std::string volume = PrvRmdSetting(instance, start, "volumePath", "");
  const std::string usable = PrvRmdSetting(instance, start, "usablePath", volume);
  if (usable.empty()) {
    Msg(RMD_TRACE, "Rmd: Device %s has no volume path", name);
    return SVC_BAD_ARGUMENT;
  }
  const uint32_t interval =
      PrvRmdSettingNumber(instance, start, "numWritesCommitCtrlFile", RMD_DEFAULT_COMMIT_INTERVAL);
  // Written "Yes" or "No", as a controller that found the volume writes it.
  const bool removable = PrvRmdSettingYesNo(instance, start, "hasRemovableCartridge", false);
  const uint32_t status =
      PrvRmdMakeState(PrvRmdModule(), instance, VldJoin(usable, RMD_FOLDER_NAME), interval,
                      RMD_REMOVABLE, removable);
  if (status != SVC_OK) {
    Msg(RMD_TRACE, "Rmd: Device %s could not use the volume %s (%e)", name, usable.c_str(), status);
    return status;
  }
  PrvRmdStateOf(PrvRmdModule(), instance)->usable = usable;
  return SVC_OK;
}

void ReleaseRmd(_tagSYSINS* instance) {
  PrvRmdReleaseState(PrvRmdModule(), instance);
}

uint32_t ServeRmd(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  // The disk's own largest transfer is 1 MiB, as its data files take writes of any length: a
  // 1 MiB frame of the stream is one write, not eight.
  if (code == DCS_IOCMD_LOAD_SETTINGS)
    return DrvLoadSettingsWithTransfer(PrvRmdModule(), instance, RMD_MAXIMUM_TRANSFER, arguments);
  // The frame's start hook is handed no arguments: the settings are read at the device
  // class's physical start, which is handed the start's profile.
  if (code == DCS_IOCMD_PHY_START) {
    const uint32_t status = DrvDefer(PrvRmdModule(), instance, code, arguments);
    return status != SVC_OK ? status : StartRmd(instance, arguments);
  }
  return PrvRmdServe(PrvRmdModule(), instance, code, arguments);
}

DRV_MODULE g_module = {
    {0, DCS_CLASS_PHY_REMOVABLE, DCS_DEVICE_INSTANCE_BYTES + DRV_FRAME_BYTES + sizeof(RMD_STATE*),
     "rmd", MODULE_FLAG_REENTRANT, "$product$ Removable Disk Driver", "$copyright1$",
     "$copyright2$", PrvRmdIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    DCS_DEVICE_RECORD_BYTES,
    RMD_MESSAGE_GROUP,
    "xxxrmd",
    0,
    SVC_OK,
    DcsClsDeviceClassIoCommand,
    nullptr,
    ReleaseRmd,
    ServeRmd,
};

}  // namespace

DRV_MODULE* PrvRmdModule() {
  return &g_module;
}

uint32_t PrvRmdIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}
