// The virtual loader "vld": a tape library kept as files (vldlib.h). Its physical start opens
// or creates the library, starts one "vdd" drive per drive element and puts the cartridges
// recorded in drive elements back into their drives; element status, moves and geometry
// answer the device controller as a media changer; the object commands serve its drives.
//
// The state lives on the heap behind a pointer in the instance's data. The library's mutex
// guards the files; loads and unloads run without it, since a drive's load opens an object.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dcs/devclass.h"
#include "dcs/iopb.h"
#include "dcs/loader.h"
#include "dcs/status.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/taglist.h"
#include "sup/trace.h"
#include "vld_int.h"
#include "vldcmd.h"
#include "vldlib.h"

namespace {

constexpr TRACE_MESSAGE kTrace = 310;
constexpr uint32_t kProfileNameMessage = 0x28002A;
constexpr char kConfiguration[] = "configuration";
constexpr char kInventoryId[] = "inventoryId";
constexpr char kMinimumFree[] = "minVLDFreeSpace";
// Read at physical start into VLD_STATE::duplicateTest; any nonzero value makes ElementStatus
// report the same volume tag for each element asked about.
constexpr char kDuplicateTest[] = "duplicateBarcodeTest";
// The drive and slot counts a new library of the instance is made with, where its section names
// them; the default configuration's otherwise.
constexpr char kNewDrives[] = "virtualTapeDrives";
constexpr char kNewSlots[] = "virtualStorageSlots";
constexpr char kDuplicateTag[] = "DUPLICATE";
constexpr uint32_t kDefaultMinimumFree = 2048;
// Capability bit the library keeps for itself: Geometry masks it out of what clients are told.
constexpr uint32_t kCapabilityHidden = 0x100;
// The tag follows the three 32-bit fields ElementStatus uses: the element at 0, the full flag at 4
// and the home element at 8, so it begins at 12.
constexpr uint32_t kVolumeTagOffset = DCS_IOPB_PARAMETERS + 12;
constexpr uint32_t kIoConfiguration = 0x1000004;
constexpr uint32_t kConfigGet = 1;
constexpr uint32_t kConfigSet = 2;
constexpr uint32_t kLibraryPage = 0x80F0250;
constexpr uint32_t kCartridgePage = 0x80F1250;
// Four 32-bit words: delay, capacity, flags and a last word that is returned as zero.
constexpr uint32_t kCartridgePageBytes = 16;
// The support service hands a configuration over as the count of property records it holds
// (one) where an in-process caller names the page.
constexpr uint32_t kOneRecord = 1;
constexpr uint32_t kApplyWhileAllocated = 0x400;
// SetConfig turns a kBusy result into kSyncBusy before it answers; other results go out as they
// are.
constexpr uint32_t kBusy = 99;
constexpr uint32_t kSyncBusy = 4474;

// One per instance: CreateState makes it at the start command and ReleaseVld deletes it. The
// library and the drives come and go inside it with physical start and stop, so a state without a
// library is normal.
struct VLD_STATE {
  // Null until a physical start opens it and again after a stop or a failed open; Serve answers
  // SVC_NOT_RUNNING to the commands that need it meanwhile.
  std::unique_ptr<VldLibrary> library;
  // The instance name, used as the library's folder name, as its section in the profile and as the
  // prefix of its drives' names.
  std::string name;
  SVC_HANDLE self = 0;
  // The device controller's instance that made the loader: the drives are its instances too, so
  // that it finds them by their catalog objects when a client allocates one.
  SVC_HANDLE controller = 0;
  // Indexed by drive element, so drives[2] serves element 2; 0 means that no drive runs for the
  // element.
  SVC_HANDLE drives[VLD_MAX_DRIVES] = {};
  // The library's control record in encoded form. Load and unload records carry this buffer's
  // address to the drives, so it is rewritten in place and must not be resized while drives run.
  std::vector<uint8_t> control = std::vector<uint8_t>(VLD_CONTROL_BYTES);
  uint32_t duplicateTest = 0;
};

// The module's own part of the instance data is just one pointer. This gives the address of that
// pointer, so that CreateState and ReleaseVld can set and clear it.
VLD_STATE** SlotOf(_tagSYSINS* instance) {
  return static_cast<VLD_STATE**>(DrvModuleData(PrvVldModule(), instance, sizeof(VLD_STATE*)));
}
// Null both when the instance has no module data and when the state is not made yet; Serve treats
// the two alike.
VLD_STATE* StateOf(_tagSYSINS* instance) {
  VLD_STATE** slot = SlotOf(instance);
  return slot != nullptr ? *slot : nullptr;
}
_tagDCSLDR* LoaderOf(_tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  if (SvcGetInstanceFacts(instance, &facts) != SVC_OK) return nullptr;
  return static_cast<_tagDCSLDR*>(facts.data);
}
// Null for a missing argument array as well as for an argument of another type, so callers test
// one result. Geometry uses this to probe two positions.
DCS_IOPB* IopbAt(SVC_VARIANT* arguments, uint32_t index) {
  if (arguments == nullptr || arguments[index].type != SVC_VT_POINTER) return nullptr;
  return static_cast<DCS_IOPB*>(arguments[index].value.pointer);
}
// As IopbAt, for any record type. Only the argument's tag is checked: the command code decides
// what the pointer refers to, so T must match the command.
template <typename T>
T* PointerAt(SVC_VARIANT* arguments, uint32_t index) {
  if (arguments == nullptr || arguments[index].type != SVC_VT_POINTER) return nullptr;
  return static_cast<T*>(arguments[index].value.pointer);
}

// Has to run after each change of the library's control that drives should see: PhysicalStart
// calls it after the open, SetConfig after applying a page.
void RefreshControl(VLD_STATE& state) {
  VldPutControl(state.library->Control(), state.control.data());
}

}  // namespace

// The profile beside the libraries holds the last inventory id given out; the read, the
// increment and the write back hold the device controller's lock over that profile, so two
// libraries made at once never share an id.
uint32_t VldNextInventoryId(uint32_t* id) {
  const char* name = SvcGetMessagePtr(kProfileNameMessage);
  // Checked before the lock is taken, so this return owes no unlock.
  if (name == nullptr || *name == '\0') return SVC_NOT_HANDLED;
  uint32_t status = DcsClsLockVldProfile();
  if (status != SVC_OK) return status;
  SVC_HANDLE profile = 0;
  status = SvcCreateProfile(PATH_MAP_VIRTUAL_DEVICES, name, nullptr, &profile);
  uint32_t value = 0;
  if (status == SVC_OK) {
    // The default of 0 makes the first id 1: a profile without the key reads 0, stores 1 and gives
    // out 1; with 7 stored, 8 is written back and given out.
    status = SvcGetProfileDword(profile, kConfiguration, kInventoryId, 0, &value);
    if (status == SVC_OK)
      status = SvcPutProfileDword(profile, kConfiguration, kInventoryId, 0, value + 1);
    // Closed even when the read or write failed. An error from the close counts as well, so an id
    // is given out only when the whole update went through.
    const uint32_t closed = SvcCloseProfile(profile);
    if (status == SVC_OK) status = closed;
  }
  // Reached on each path after the lock was taken, including a profile that could not be opened.
  SUP_IGNORE_STATUS(DcsClsUnlockVldProfile());
  // On failure the caller's id is left untouched.
  if (status == SVC_OK) *id = value + 1;
  return status;
}

namespace {

// Sends the IOPB under the code already set up inside it. The drive works on the same IOPB, so an
// answer is read from the caller's buffer after the call. An element out of range or without a
// running drive gives DCS_STATUS_NO_BOUND_DRIVE.
uint32_t CallDrive(VLD_STATE& state, uint32_t element, DCS_IOPB* iopb) {
  if (element >= VLD_MAX_DRIVES || state.drives[element] == 0) return DCS_STATUS_NO_BOUND_DRIVE;
  SVC_VARIANT v[1] = {};
  v[0].type = SVC_VT_POINTER;
  v[0].value.pointer = iopb;
  return SvcCallDriverByHandle(state.drives[element], DcsIopbCode(iopb), v);
}

// Builds the one record that loads and unloads share: this loader's handle, the cartridge record,
// the address of the control image and the element.
void SetUpLoadRecord(VLD_STATE& state, uint32_t code, uint32_t element, const VLD_MEDIA& media,
                     DCS_IOPB* iopb) {
  SUP_IGNORE_STATUS(DcsClsSetupIopb(iopb, code));
  bytes::PutU64(iopb->bytes + VLD_LOAD_HANDLE, state.self);
  VldPutMedia(media, iopb->bytes + VLD_LOAD_MEDIA);
  // A plain address carried as 64 bits: it means something only within this process and only while
  // the state lives.
  bytes::PutU64(iopb->bytes + VLD_LOAD_CONTROL,
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(state.control.data())));
  DcsIopbPut32(iopb, VLD_LOAD_ELEMENT, element);
}

// The library's defaults replace the record's copies of them at every load.
uint32_t LoadDrive(VLD_STATE& state, uint32_t element, VLD_MEDIA media) {
  // The record is taken by value, so the library's defaults go to the drive only; the record
  // MoveMedia later writes to the target element keeps the values it was read with.
  const VLD_CONTROL control = state.library->Control();
  media.libraryDelay = control.archiveDelay;
  media.libraryFlags = control.flags;
  media.libraryCapacity = control.capacity;
  DCS_IOPB iopb;
  SetUpLoadRecord(state, VDD_IOCMD_LOAD_MEDIA, element, media, &iopb);
  return CallDrive(state, element, &iopb);
}

// Always succeeds: when the drive no longer holds the cartridge, the record given stays.
void UnloadDrive(VLD_STATE& state, uint32_t element, VLD_MEDIA* media) {
  DCS_IOPB iopb;
  // The request carries an empty cartridge record; on success the same bytes of the IOPB hold the
  // drive's current one, which is decoded over the caller's.
  SetUpLoadRecord(state, VDD_IOCMD_UNLOAD_MEDIA, element, VLD_MEDIA{}, &iopb);
  if (CallDrive(state, element, &iopb) != SVC_OK) return;
  SUP_IGNORE_STATUS(VldGetMedia(iopb.bytes + VLD_LOAD_MEDIA, VLD_MEDIA_BYTES, media));
}

// Does nothing for an element without a drive, so callers can run it over the whole array and
// repeat it. The drive is unbound from the loader before it is stopped, and the entry is cleared
// whatever the two calls return.
void DropDrive(_tagSYSINS* instance, VLD_STATE& state, uint32_t element) {
  if (state.drives[element] == 0) return;
  SUP_IGNORE_STATUS(DcsClsUnbindLoaderFromDevice(LoaderOf(instance), state.drives[element]));
  SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(state.drives[element]));
  state.drives[element] = 0;
}

// Brings the running drives in line with the library's drive count. Going from 2 to 4, elements 0
// and 1 are skipped and 2 and 3 are started; going from 4 to 2, nothing is started and 2 and 3 are
// dropped. The first failure ends the starting, but surplus drives are still dropped.
uint32_t SyncDrives(_tagSYSINS* instance, VLD_STATE& state, SVC_HANDLE profile) {
  const uint32_t drives = state.library->Control().drives;
  uint32_t status = SVC_OK;
  for (uint32_t i = 0; i < drives && status == SVC_OK; ++i) {
    if (state.drives[i] != 0) continue;
    char name[512];
    // Names count from 1 while elements count from 0: element 0 is "Device 1".
    std::snprintf(name, sizeof name, "%s - Device %lu", state.name.c_str(),
                  static_cast<unsigned long>(i + 1));
    SVC_HANDLE drive = 0;
    // Without a known controller the loader itself becomes the owner of the drive.
    status =
        SvcAllocateAndStartInstance(profile, state.controller != 0 ? state.controller : state.self,
                                    DCS_CLASS_VIR_TAPE, "vdd", name, &drive);
    if (status != SVC_OK) {
      Msg(kTrace, "Vld: Drive %s not started (%lu)", name, static_cast<unsigned long>(status));
      break;
    }
    // Recorded before the bind, so that a drive whose bind fails is still stopped and released by
    // DropDrive later.
    state.drives[i] = drive;
    status = DcsClsBindLoaderToDevice(LoaderOf(instance), drive, i);
  }
  for (uint32_t i = drives; i < VLD_MAX_DRIVES; ++i) DropDrive(instance, state, i);
  return status;
}

// A library already open: a repeated physical start does nothing.
uint32_t PhysicalStart(_tagSYSINS* instance, VLD_STATE& state, SVC_VARIANT* arguments) {
  if (state.library && state.library->IsOpen()) return SVC_OK;
  // The common part of the physical start comes first; when it fails, nothing of the library has
  // been opened yet.
  uint32_t status = DrvDefer(PrvVldModule(), instance, DCS_IOCMD_PHY_START, arguments);
  if (status != SVC_OK) return status;
  // The profile is optional: without a handle the default configuration and kDefaultMinimumFree
  // apply, and the duplicate test keeps its value.
  const SVC_HANDLE profile =
      arguments != nullptr && arguments[0].type == SVC_VT_HANDLE ? arguments[0].value.handle : 0;
  char directory[SVC_PATH_BYTES] = {};
  status =
      SvcGetPathName(PATH_MAP_VIRTUAL_DEVICES, state.name.c_str(), sizeof directory, directory);
  if (status != SVC_OK) return status;
  uint8_t page[VLD_CONFIG_BYTES] = {};
  VLD_CONFIG defaults{};
  status = DcsClsVldGetDefaultConfig(state.name.c_str(), page);
  if (status == SVC_OK) status = VldGetConfig(page, sizeof page, &defaults);
  if (status != SVC_OK) return status;
  uint32_t minimum = kDefaultMinimumFree;
  if (profile != 0) {
    // The default configuration's own value is passed as the fallback, so a key that is not there
    // leaves it as it was.
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, state.name.c_str(), kNewDrives, defaults.drives,
                                         &defaults.drives));
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, state.name.c_str(), kNewSlots, defaults.slots,
                                         &defaults.slots));
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, state.name.c_str(), kMinimumFree,
                                         kDefaultMinimumFree, &minimum));
    // The general section is read last, with the library's own value as the fallback, so it wins
    // where it names a minimum. With 1000 in the library's section and 4000 here the result is
    // 4000; with nothing here it is 1000; with neither it is 2048.
    SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kConfiguration, kMinimumFree, minimum, &minimum));
    SUP_IGNORE_STATUS(
        SvcGetProfileDword(profile, state.name.c_str(), kDuplicateTest, 0, &state.duplicateTest));
  }
  // A folder's own minimum raises the library's, never lowers it: a new library's folder keeps
  // the library's minimum, so that a library set to keep less free fits a small disk.
  defaults.minimumFree[0] = minimum;
  // What the library needs from its surroundings, passed as callbacks: new inventory ids and a way
  // to ask for the loader to be initialised again.
  VLD_HOST host;
  host.nextInventoryId = VldNextInventoryId;
  _tagDCSLDR* loader = LoaderOf(instance);
  // Captures the loader record's address, not the state; the record is the instance's data and so
  // has to outlive the library, which PhysicalStop resets.
  host.reinitialise = [loader] { return DcsClsScheduleLoaderReinit(loader); };
  state.library = std::make_unique<VldLibrary>(VldNewSystemFiles(), host);
  status = state.library->Open(directory, defaults);
  if (status != SVC_OK) {
    // Without this a failed open would leave a library object behind; a null pointer lets a later
    // physical start begin afresh.
    state.library.reset();
    return status;
  }
  // The defaults describe a library being made; this call gives the profile's present minimum to
  // one that already existed as well.
  state.library->SetMinimumFreeSpace(minimum);
  // Before any drive is loaded, since each load record points at this image.
  RefreshControl(state);
  // A drive that does not start does not stop the library: the slots stay usable, and a cartridge
  // recorded for the missing drive is only reported as not loaded below.
  SUP_IGNORE_STATUS(SyncDrives(instance, state, profile));
  const uint32_t drives = state.library->Control().drives;
  for (uint32_t i = 0; i < drives; ++i) {
    VLD_MEDIA media{};
    // Elements that are empty or cannot be read are passed over, so one bad record does not keep
    // the others from being loaded.
    if (state.library->ReadMedia(i, &media) != SVC_OK || VldMediaIsEmpty(media)) continue;
    const uint32_t loaded = LoadDrive(state, i, media);
    // The record is left in its drive element, so the next physical start tries the load again.
    if (loaded != SVC_OK) {
      Msg(kTrace, "Vld: Cartridge of drive element %lu not loaded again (%lu)",
          static_cast<unsigned long>(i), static_cast<unsigned long>(loaded));
    }
  }
  return SVC_OK;
}

// Cartridges stay recorded in their drive elements.
uint32_t PhysicalStop(_tagSYSINS* instance, VLD_STATE& state, SVC_VARIANT* arguments) {
  // The result is ignored because the drives and the library have to be taken down in any case.
  SUP_IGNORE_STATUS(DrvDefer(PrvVldModule(), instance, DCS_IOCMD_PHY_STOP, arguments));
  if (state.library && state.library->IsOpen()) {
    const uint32_t drives = state.library->Control().drives;
    for (uint32_t i = 0; i < drives; ++i) {
      VLD_MEDIA media{};
      if (state.library->ReadMedia(i, &media) != SVC_OK || VldMediaIsEmpty(media)) continue;
      // Unload first, then write: the drive's record replaces the one read from the files, so what
      // the drive changed while the cartridge was loaded is what gets stored.
      UnloadDrive(state, i, &media);
      SUP_IGNORE_STATUS(state.library->WriteMedia(i, media));
    }
  }
  // Runs over the whole array rather than the configured count, so no started drive is left over.
  // It comes after the unloads, which need the drives, and before the library goes.
  for (uint32_t i = 0; i < VLD_MAX_DRIVES; ++i) DropDrive(instance, state, i);
  state.library.reset();
  return SVC_OK;
}

// Goes by the records in the drive elements, not by asking the drives, and compares cartridges by
// guid. The excepted element is the drive a cartridge is being moved out of, where it is rightly
// recorded; for a move from a slot MoveMedia passes VLD_NO_CLUSTER instead. Records that cannot be
// read do not block a move.
bool HeldByAnotherDrive(VLD_STATE& state, const VLD_MEDIA& media, uint32_t except) {
  const uint32_t drives = state.library->Control().drives;
  for (uint32_t i = 0; i < drives; ++i) {
    if (i == except) continue;
    VLD_MEDIA other{};
    if (state.library->ReadMedia(i, &other) != SVC_OK || VldMediaIsEmpty(other)) continue;
    if (std::memcmp(&other.guid, &media.guid, sizeof media.guid) == 0) return true;
  }
  return false;
}

// All refusals come before the first change. After them the order is: unload the source drive,
// load the target drive, record the cartridge at the target, clear the source. A failure on the
// way returns before the source is cleared, so the cartridge stays recorded there.
uint32_t MoveMedia(VLD_STATE& state, DCS_IOPB* iopb) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  Msg(kTrace, "Vld: Move media");
  const uint32_t source = DcsIopbGet32(iopb, DCS_IOPB_PARAMETERS + 8);
  const uint32_t target = DcsIopbGet32(iopb, DCS_IOPB_PARAMETERS + 12);
  VldLibrary& library = *state.library;
  if (library.ValidElement(source) != SVC_OK || library.ValidElement(target) != SVC_OK) {
    return SVC_BAD_ARGUMENT;
  }
  VLD_MEDIA from{};
  VLD_MEDIA to{};
  uint32_t status = library.ReadMedia(source, &from);
  if (status == SVC_OK) status = library.ReadMedia(target, &to);
  if (status != SVC_OK) return status;
  if (VldMediaIsEmpty(from)) return VLD_STATUS_EMPTY;
  // This also refuses a move of a full element onto itself, since source and target are then the
  // same record.
  if (!VldMediaIsEmpty(to)) return VLD_STATUS_MEDIA_IN_DRIVE;
  // Element numbers below VLD_MAX_DRIVES belong to drives and the rest to slots and ports;
  // ValidElement has already refused numbers the library does not have.
  const bool fromDrive = source < VLD_MAX_DRIVES;
  const bool toDrive = target < VLD_MAX_DRIVES;
  // One cartridge is in one drive at a time, whatever an earlier crash left recorded.
  if (toDrive && HeldByAnotherDrive(state, from, fromDrive ? source : VLD_NO_CLUSTER)) {
    return VLD_STATUS_MEDIA_IN_DRIVE;
  }
  if (fromDrive) {
    UnloadDrive(state, source, &from);
    // The record the drive handed back is stored at the source at once, so it is not lost if the
    // load into the target fails.
    status = library.WriteMedia(source, from);
    if (status != SVC_OK) return status;
  }
  if (toDrive) {
    status = LoadDrive(state, target, from);
    if (status != SVC_OK) return status;
  }
  // The element the cartridge came from, which ElementStatus reports for drives. It is set after
  // the load, so the drive was given the record with the earlier home.
  from.home = source;
  status = library.WriteMedia(target, from);
  if (status != SVC_OK) return status;
  // Cleared last: an interruption between the two writes leaves the cartridge recorded twice
  // rather than nowhere, and HeldByAnotherDrive guards later moves into a drive against such a
  // double record.
  return library.WriteMedia(source, VLD_MEDIA{});
}

uint32_t ElementStatus(VLD_STATE& state, DCS_IOPB* iopb) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  Msg(kTrace, "Vld: Get element status");
  const uint32_t element = DcsIopbGet32(iopb, DCS_IOPB_PARAMETERS);
  if (state.library->ValidElement(element) != SVC_OK) return SVC_BAD_ARGUMENT;
  VLD_MEDIA media{};
  const uint32_t status = state.library->ReadMedia(element, &media);
  if (status != SVC_OK) return status;
  DcsIopbPut32(iopb, DCS_IOPB_PARAMETERS + 4, VldMediaIsEmpty(media) ? 0 : 1);
  // Only a drive element names a home; for the others the field is 0.
  DcsIopbPut32(iopb, DCS_IOPB_PARAMETERS + 8, element < VLD_MAX_DRIVES ? media.home : 0);
  if (state.duplicateTest != 0) {
    // The size includes the terminating zero, so 10 bytes are written, for empty elements too.
    std::memcpy(iopb->bytes + kVolumeTagOffset, kDuplicateTag, sizeof kDuplicateTag);
  }
  return SVC_OK;
}

// The loader class sends the IOPB first and the profile after it; the library's own callers
// send the profile first.
uint32_t Geometry(VLD_STATE& state, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = IopbAt(arguments, 0);
  // Works because a profile is passed as a handle, not a pointer: IopbAt then gives null for
  // position 0 and the IOPB is found at 1.
  if (iopb == nullptr) iopb = IopbAt(arguments, 1);
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  Msg(kTrace, "Vld: Get loader geometry");
  const VLD_CONTROL control = state.library->Control();
  DcsIopbPut32(iopb, DCS_IOPB_PARAMETERS, control.drives);
  DcsIopbPut32(iopb, DCS_IOPB_PARAMETERS + 4, control.slots);
  DcsIopbPut32(iopb, DCS_IOPB_PARAMETERS + 8, control.ports);
  DcsIopbPut32(iopb, DCS_IOPB_PARAMETERS + 12, control.capabilities & ~kCapabilityHidden);
  return SVC_OK;
}

// The running configuration in the form of a page: SetConfig compares a wanted page with it and
// Configuration returns it. The page's cluster counts are the control's assigned ones, while the
// clusters in use are there for information.
VLD_CONFIG CurrentConfig(VLD_STATE& state) {
  const VLD_CONTROL c = state.library->Control();
  VLD_CONFIG page{};
  page.drives = c.drives;
  page.slots = c.slots;
  page.ports = c.ports;
  page.archiveDelay = c.archiveDelay;
  page.capacity = c.capacity;
  page.flags = c.flags;
  page.libraryId = c.libraryId;
  for (uint32_t i = 0; i < VLD_FOLDERS; ++i) {
    page.inUse[i] = c.inUse[i];
    page.clusters[i] = c.assigned[i];
    page.minimumFree[i] = c.minimumFree[i];
    page.folders[i] = c.folders[i];
  }
  page.defaultMinimumFree = kDefaultMinimumFree;
  std::memcpy(page.policy, c.policy, VLD_POLICY_BYTES);
  return page;
}

// Leaves out the clusters in use and the default minimum, which are not settings. A client can
// thus read a page and send it back unchanged, and it still counts as the same after cartridges
// have been written to.
bool SameConfig(const VLD_CONFIG& a, const VLD_CONFIG& b) {
  if (a.drives != b.drives || a.slots != b.slots || a.ports != b.ports ||
      a.archiveDelay != b.archiveDelay || a.capacity != b.capacity || a.flags != b.flags ||
      std::memcmp(&a.libraryId, &b.libraryId, sizeof a.libraryId) != 0 ||
      std::memcmp(a.policy, b.policy, VLD_POLICY_BYTES) != 0) {
    return false;
  }
  for (uint32_t i = 0; i < VLD_FOLDERS; ++i) {
    if (a.folders[i] != b.folders[i] || a.clusters[i] != b.clusters[i] ||
        a.minimumFree[i] != b.minimumFree[i]) {
      return false;
    }
  }
  return true;
}

// A new library configuration. A change while drives of the library are allocated waits for
// them unless the caller asks for it at once (0x400); drives that hold a cartridge are never
// dropped. Such a page is refused with 4000 and nothing of it applied.
uint32_t SetConfig(_tagSYSINS* instance, VLD_STATE& state, const VLD_CONFIG& page,
                   uint32_t options) {
  // Tested before the allocations, so sending the current page again succeeds even while drives
  // are in use.
  if (SameConfig(page, CurrentConfig(state))) return SVC_OK;
  if ((options & kApplyWhileAllocated) == 0) {
    uint32_t allocations = 0;
    const uint32_t counted = DcsClsGetLoaderAllocCount(LoaderOf(instance), &allocations);
    if (counted != SVC_OK) return counted;
    if (allocations != 0) return VLD_STATUS_IN_USE;
  }
  // Limits the count for the cartridge check below only: 0 is taken as 1 and anything above
  // VLD_MAX_DRIVES as VLD_MAX_DRIVES. The library is handed the page as it came.
  const uint32_t drives = std::clamp<uint32_t>(page.drives, 1, VLD_MAX_DRIVES);
  const uint32_t current = state.library->Control().drives;
  // Looks at the drives that would disappear: from 4 down to 2, elements 2 and 3 must be empty.
  // With the same or a larger count the loop does not run. The 0x400 option does not skip this
  // check.
  for (uint32_t i = drives; i < current; ++i) {
    VLD_MEDIA media{};
    const uint32_t status = state.library->ReadMedia(i, &media);
    if (status != SVC_OK) return status;
    if (!VldMediaIsEmpty(media)) return VLD_STATUS_IN_USE;
  }
  uint32_t remembered = state.library->ApplyConfig(page);
  // Only a bad argument ends here. Any other result is kept for the answer while the registration
  // and the drives are still brought in line with the library's control.
  if (remembered == SVC_BAD_ARGUMENT) return remembered;
  RefreshControl(state);
  // Read again after the change, so that the counts registered are the library's own and not those
  // of the page.
  const VLD_CONTROL control = state.library->Control();
  SUP_IGNORE_STATUS(SvcUpdateRegistrationInfo(instance, 8, control.drives));
  SUP_IGNORE_STATUS(SvcUpdateRegistrationInfo(instance, 9, control.slots));
  SUP_IGNORE_STATUS(SvcUpdateRegistrationInfo(instance, 10, control.ports));
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  status = SyncDrives(instance, state, profile);
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  // A drive that could not be started outweighs the result of applying the page, but the
  // reinitialisation is still scheduled.
  if (status != SVC_OK) remembered = status;
  SUP_IGNORE_STATUS(DcsClsScheduleLoaderReinit(LoaderOf(instance)));
  return remembered == kBusy ? uint32_t{kSyncBusy} : remembered;
}

// Gets or sets the values a cartridge carries of its own, beside the library's defaults: delay at
// 0, capacity at 4, flags at 8. A set stores them in the element's record and then fills the page
// as a get does.
uint32_t CartridgePage(VLD_STATE& state, uint32_t mode, uint32_t element, uint8_t* page) {
  if (state.library->ValidElement(element) != SVC_OK) return SVC_BAD_ARGUMENT;
  VLD_MEDIA media{};
  uint32_t status = state.library->ReadMedia(element, &media);
  if (status != SVC_OK) return status;
  // The settings belong to the cartridge, not to the element, so an empty element has no page to
  // read or write.
  if (VldMediaIsEmpty(media)) return VLD_STATUS_EMPTY;
  if (mode == kConfigSet) {
    media.ownDelay = bytes::GetU32(page);
    media.ownCapacity = bytes::GetU32(page + 4);
    media.ownFlags = bytes::GetU32(page + 8);
    status = state.library->WriteMedia(element, media);
    if (status != SVC_OK) return status;
  }
  bytes::PutU32(page, media.ownDelay);
  bytes::PutU32(page + 4, media.ownCapacity);
  bytes::PutU32(page + 8, media.ownFlags);
  // The last word is ignored on a set and always comes back as zero.
  bytes::PutU32(page + 12, 0);
  return SVC_OK;
}

// The page a configuration request is for: the property it names, or, for the one record the
// support service hands over, the page of that record's size.
uint32_t PageOf(uint32_t named, uint32_t size) {
  // A count of 1 with 16 bytes means the cartridge page. A count of 1 with a size that fits
  // neither page stays 1, which Configuration refuses as an unknown property.
  if (named != kOneRecord) return named;
  if (size == VLD_CONFIG_BYTES) return kLibraryPage;
  if (size == kCartridgePageBytes) return kCartridgePage;
  return named;
}

// Configuration pages: [0] mode (1 get, 2 set), [1] property (or the support service's record
// count), [2] page size, [3] page, [5] element of a cartridge page, [6] options.
uint32_t Configuration(_tagSYSINS* instance, VLD_STATE& state, SVC_VARIANT* v) {
  if (v == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t mode = v[0].value.u32;
  if (mode != kConfigGet && mode != kConfigSet) return SVC_NOT_HANDLED;
  auto* page = PointerAt<uint8_t>(v, 3);
  const uint32_t size = v[2].value.u32;
  if (page == nullptr) return SVC_BAD_ARGUMENT;
  switch (PageOf(v[1].value.u32, size)) {
    case kLibraryPage: {
      // A larger buffer is accepted; only one too small for the page is refused.
      if (size < VLD_CONFIG_BYTES) return SVC_BAD_ARGUMENT;
      if (mode == kConfigSet) {
        VLD_CONFIG wanted{};
        uint32_t status = VldGetConfig(page, size, &wanted);
        // Options are not required: without a number there, none are set and a change is refused
        // while drives are allocated.
        const uint32_t options = v[6].type == SVC_VT_NUMBER ? v[6].value.u32 : 0;
        if (status == SVC_OK) status = SetConfig(instance, state, wanted, options);
        // A refused page goes back as the caller sent it. After any other result it is overwritten
        // with the configuration now in force, so the caller sees what really applies.
        if (status == VLD_STATUS_IN_USE || status == SVC_BAD_ARGUMENT) return status;
        VldPutConfig(CurrentConfig(state), page);
        return status;
      }
      VldPutConfig(CurrentConfig(state), page);
      return SVC_OK;
    }
    case kCartridgePage:
      // The element is needed for this page only, so its type is checked here and not for the
      // library page.
      if (size < kCartridgePageBytes || v[5].type != SVC_VT_NUMBER) return SVC_BAD_ARGUMENT;
      return CartridgePage(state, mode, v[5].value.u32, page);
    default:
      return SVC_BAD_ARGUMENT;
  }
}

// Takes the drives' calls apart and passes them to the library. The argument positions differ from
// command to command: media is at 1 for open and truncate media but at 0 for read, write, truncate
// object and record. A new command needs its own checks here.
uint32_t ObjectCommand(VLD_STATE& state, uint32_t code, SVC_VARIANT* v) {
  VldLibrary& library = *state.library;
  switch (code) {
    case VLD_IOCMD_OPEN_OBJECT: {
      auto* media = PointerAt<VLD_MEDIA>(v, 1);
      auto* object = PointerAt<VLD_OBJECT>(v, 2);
      if (media == nullptr || object == nullptr || v[3].type != SVC_VT_NUMBER)
        return SVC_BAD_ARGUMENT;
      return library.OpenObject(v[0].value.pointer, v[3].value.u32, media, object);
    }
    case VLD_IOCMD_WRITE_OBJECT:
    case VLD_IOCMD_READ_OBJECT: {
      // Arguments of a transfer: [0] media, [1] object, [2] position, [3] count, [4] data, [5]
      // extent, which is output only.
      auto* media = PointerAt<VLD_MEDIA>(v, 0);
      auto* object = PointerAt<VLD_OBJECT>(v, 1);
      auto* data = PointerAt<uint8_t>(v, 4);
      if (media == nullptr || object == nullptr || v[2].type != SVC_VT_UINT64 ||
          v[3].type != SVC_VT_NUMBER) {
        return SVC_BAD_ARGUMENT;
      }
      // Position and count go in and come back: the library works on these copies, and they are
      // stored in the arguments whatever the status, so that the caller also learns how far a
      // failed transfer got.
      uint64_t position = v[2].value.u64;
      uint32_t count = v[3].value.u32;
      uint32_t extent = 0;
      const uint32_t status =
          code == VLD_IOCMD_WRITE_OBJECT
              ? library.WriteObject(media, object, &position, &count, data, &extent)
              : library.ReadObject(media, object, &position, &count, data, &extent);
      v[2].value.u64 = position;
      v[3].value.u32 = count;
      // The caller need not prepare this argument; its type is set along with the value.
      v[5].type = SVC_VT_NUMBER;
      v[5].value.u32 = extent;
      return status;
    }
    case VLD_IOCMD_CLOSE_OBJECT:
    case VLD_IOCMD_FLUSH_OBJECT: {
      auto* object = PointerAt<VLD_OBJECT>(v, 1);
      if (object == nullptr) return SVC_BAD_ARGUMENT;
      return code == VLD_IOCMD_CLOSE_OBJECT ? library.CloseObject(object)
                                            : library.FlushObject(object);
    }
    case VLD_IOCMD_TRUNCATE_OBJECT: {
      auto* media = PointerAt<VLD_MEDIA>(v, 0);
      auto* object = PointerAt<VLD_OBJECT>(v, 1);
      if (media == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
      return library.TruncateObject(media, object, v[2].value.u32 != 0);
    }
    case VLD_IOCMD_TRUNCATE_MEDIA: {
      auto* media = PointerAt<VLD_MEDIA>(v, 1);
      auto* object = PointerAt<VLD_OBJECT>(v, 2);
      if (media == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
      return library.TruncateMedia(media, object);
    }
    case VLD_IOCMD_RECORD_MEDIA: {
      auto* media = PointerAt<VLD_MEDIA>(v, 0);
      if (media == nullptr || v[1].type != SVC_VT_NUMBER) return SVC_BAD_ARGUMENT;
      // Drives may record a cartridge in drive elements only: with 2 drives, elements 0 and 1 are
      // accepted and 2 is refused, so a slot's record cannot be overwritten this way.
      if (v[1].value.u32 >= library.Control().drives) return SVC_BAD_ARGUMENT;
      return library.WriteMedia(v[1].value.u32, *media);
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

// Each cartridge item keeps, at its extent-list head, a pointer to its own tagged list of
// extent items; both are this process's memory and go with the release command.
constexpr uint32_t kExtentListHead = 384;

// The pointer is copied out bytewise because the item is a raw record, not a structure with a
// field for it.
SVC_TAGGED_LIST* ExtentListOf(void* item) {
  SVC_TAGGED_LIST* extents = nullptr;
  std::memcpy(&extents, static_cast<uint8_t*>(item) + kExtentListHead, sizeof extents);
  return extents;
}

// Frees what AllocateVtcList built, and also serves as its cleanup after a failure. The extent
// lists go first, because the only pointers to them lie inside the items that the last release
// frees.
uint32_t ReleaseVtcList(SVC_TAGGED_LIST* list) {
  for (SVC_LIST_ITEM* item = list->list.first; item != nullptr; item = item->next) {
    SVC_TAGGED_LIST* extents = ExtentListOf(item);
    if (extents == nullptr) continue;
    SUP_IGNORE_STATUS(SvcReleaseTaggedList(extents));
    SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(extents));
    delete extents;
    // Clears the pointer just freed, so that it cannot be followed a second time.
    std::memset(reinterpret_cast<uint8_t*>(item) + kExtentListHead, 0, sizeof extents);
  }
  // The caller's list is only emptied. It was set up by the caller, so unlike the extent lists it
  // is neither deinitialised nor deleted here.
  SUP_IGNORE_STATUS(SvcReleaseTaggedList(list));
  return SVC_OK;
}

// The caller's list is set up for memory items of the cartridge record's size. The record's
// offsets are fixed for clients: its fields from 44 on are written over the end of the item
// header, whose handle field memory items leave unused.
uint32_t AllocateVtcList(VldLibrary& library, SVC_TAGGED_LIST* list) {
  // Smaller items would be overrun by the copies below, and items of another handle type would be
  // using the field that the record overwrites.
  if (list->itemSize < VLD_VTC_INFO_BYTES || list->handleType != 0) return SVC_BAD_ARGUMENT;
  std::vector<VLD_VTC_INFO> cartridges;
  uint32_t status = library.ListCartridges(&cartridges);
  std::vector<uint8_t> record(VLD_VTC_INFO_BYTES);
  std::vector<uint8_t> extentRecord(VLD_VTC_EXTENT_BYTES);
  constexpr uint32_t kHeader = 44;  // the record's own item header
  // The copies start at 44, so the build stops if the handle field would begin before offset 40.
  static_assert(offsetof(SVC_TAGGED_ITEM, handle) >= kHeader - 4);
  for (const VLD_VTC_INFO& vtc : cartridges) {
    if (status != SVC_OK) break;
    void* item = nullptr;
    status = SvcAddTaggedItemToListEx(list, &vtc.guid, "Vld: Vtc info", &item);
    if (status != SVC_OK) break;
    VldPutVtcInfo(vtc, record.data());
    // The record is copied in two parts around the extent-list head: bytes 44 to 383 here, then
    // from 420 to the end. The 36 bytes from 384 on are not taken from the record, because the
    // item keeps its own list pointer there.
    std::memcpy(static_cast<uint8_t*>(item) + kHeader, record.data() + kHeader,
                kExtentListHead - kHeader);
    std::memcpy(static_cast<uint8_t*>(item) + kExtentListHead + 36,
                record.data() + kExtentListHead + 36, VLD_VTC_INFO_BYTES - kExtentListHead - 36);
    auto* extents = new SVC_TAGGED_LIST{};
    // Stored in the item before the list is initialised, so that ReleaseVtcList finds and frees it
    // if a later step fails.
    std::memcpy(static_cast<uint8_t*>(item) + kExtentListHead, &extents, sizeof extents);
    // The items must hold the extent record and also the list's own item header, whichever is
    // larger.
    status = SvcInitializeTaggedList(
        0, std::max<uint32_t>(VLD_VTC_EXTENT_BYTES, sizeof(SVC_TAGGED_ITEM)), extents);
    for (const VLD_VTC_EXTENT& extent : vtc.extents) {
      if (status != SVC_OK) break;
      // Extents are tagged by their index, in the last word of an otherwise zero guid.
      const SVC_GUID tag = {{0, 0, 0, extent.index}};
      void* added = nullptr;
      status = SvcAddTaggedItemToListEx(extents, &tag, "Vld: Vtc extent info", &added);
      if (status != SVC_OK) break;
      VldPutVtcExtent(extent, extentRecord.data());
      // The first 44 bytes are the item's own header with its links and tag, which the list has
      // filled in and which must not be overwritten.
      std::memcpy(static_cast<uint8_t*>(added) + kHeader, extentRecord.data() + kHeader,
                  VLD_VTC_EXTENT_BYTES - kHeader);
    }
  }
  // The caller gets either the complete list or an emptied one together with the first error,
  // including an error from listing the cartridges.
  if (status != SVC_OK) SUP_IGNORE_STATUS(ReleaseVtcList(list));
  return status;
}

// All four commands name the cartridge by guid in the first argument; only the delete takes a
// second one.
uint32_t CartridgeCommand(VLD_STATE& state, uint32_t code, SVC_VARIANT* v) {
  if (v[0].type != SVC_VT_PGUID || v[0].value.pguid == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_GUID cartridge = *v[0].value.pguid;
  if (code == VLD_IOCMD_EXPORT_VTC) return state.library->ExportCartridge(cartridge);
  if (code == VLD_IOCMD_IMPORT_VTC) return state.library->ImportCartridge(cartridge);
  if (code == VLD_IOCMD_REPAIR_VTC) return state.library->RepairCartridge(cartridge);
  // Serve passes just four codes to this function, so what is left here is the delete. A further
  // code added there must be handled above this line.
  if (v[1].type != SVC_VT_NUMBER) return SVC_BAD_ARGUMENT;
  return state.library->DeleteCartridge(cartridge, v[1].value.u32 != 0);
}

// Receives the commands meant for this module and sorts them by what they need: most require an
// open library, physical start and stop work without one, and codes it does not know go on to
// DrvDefer.
uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  VLD_STATE* state = StateOf(instance);
  if (state == nullptr) return DrvDefer(PrvVldModule(), instance, code, arguments);
  // Evaluated once, before the switch; physical start and stop change the library but do not use
  // this value.
  const bool open = state->library && state->library->IsOpen();
  switch (code) {
    case kIoConfiguration:
      return open ? Configuration(instance, *state, arguments) : uint32_t{SVC_NOT_RUNNING};
    case DCS_IOCMD_PHY_START:
      return PhysicalStart(instance, *state, arguments);
    case DCS_IOCMD_PHY_STOP:
      return PhysicalStop(instance, *state, arguments);
    // Nothing has to be done for these on a library made of files, so they succeed even while it
    // is not open.
    case DCS_IOCMD_START_ACCESS:
    case DCS_IOCMD_STOP_ACCESS:
    case DCS_IOCMD_RESERVE_UNIT:
    case DCS_IOCMD_RELEASE_UNIT:
    case DCS_IOCMD_PREVENT_REMOVAL:
    case DCS_IOCMD_ALLOW_REMOVAL:
    case DCS_IOCMD_PHY_TEST_UNIT_READY:
    case DCS_IOCMD_PHY_READY:
    case VLD_IOCMD_INIT_ELEMENTS:
      return SVC_OK;
    // There is no changer hardware to take a raw SCSI command; geometry, status and moves have
    // their own codes.
    case DCS_IOCMD_EXECUTE_SCSI:
      return SVC_NOT_HANDLED;
    case VLD_IOCMD_GET_GEOMETRY:
      return open ? Geometry(*state, arguments) : uint32_t{SVC_NOT_RUNNING};
    case VLD_IOCMD_ELEMENT_STATUS:
      return open ? ElementStatus(*state, IopbAt(arguments, 0)) : uint32_t{SVC_NOT_RUNNING};
    case VLD_IOCMD_MOVE_MEDIA:
      return open ? MoveMedia(*state, IopbAt(arguments, 0)) : uint32_t{SVC_NOT_RUNNING};
    case VLD_IOCMD_OPEN_OBJECT:
    case VLD_IOCMD_WRITE_OBJECT:
    case VLD_IOCMD_READ_OBJECT:
    case VLD_IOCMD_CLOSE_OBJECT:
    case VLD_IOCMD_TRUNCATE_OBJECT:
    case VLD_IOCMD_TRUNCATE_MEDIA:
    case VLD_IOCMD_RECORD_MEDIA:
    case VLD_IOCMD_FLUSH_OBJECT:
      if (!open) return SVC_NOT_RUNNING;
      if (arguments == nullptr) return SVC_BAD_ARGUMENT;
      return ObjectCommand(*state, code, arguments);
    case VLD_IOCMD_ALLOCATE_VTC_LIST:
    case VLD_IOCMD_RELEASE_VTC_LIST: {
      if (!open) return SVC_NOT_RUNNING;
      auto* list = PointerAt<SVC_TAGGED_LIST>(arguments, 0);
      if (list == nullptr) return SVC_BAD_ARGUMENT;
      return code == VLD_IOCMD_ALLOCATE_VTC_LIST ? AllocateVtcList(*state->library, list)
                                                 : ReleaseVtcList(list);
    }
    case VLD_IOCMD_EXPORT_VTC:
    case VLD_IOCMD_IMPORT_VTC:
    case VLD_IOCMD_DELETE_VTC:
    case VLD_IOCMD_REPAIR_VTC:
      if (!open) return SVC_NOT_RUNNING;
      if (arguments == nullptr) return SVC_BAD_ARGUMENT;
      return CartridgeCommand(*state, code, arguments);
    default:
      return DrvDefer(PrvVldModule(), instance, code, arguments);
  }
}

// The state is made before the loader base starts the instance: the base's common start sends
// the physical start through this module, which opens the library and makes its drives.
uint32_t CreateState(_tagSYSINS* instance) {
  VLD_STATE** slot = SlotOf(instance);
  if (slot == nullptr) return SVC_BAD_ARGUMENT;
  // A repeated start keeps the state, and with it an open library and its running drives.
  if (*slot != nullptr) return SVC_OK;
  SVC_INSTANCE_FACTS facts{};
  uint32_t status = SvcGetInstanceFacts(instance, &facts);
  if (status != SVC_OK) return status;
  auto state = std::make_unique<VLD_STATE>();
  state->name = facts.name != nullptr ? facts.name : "";
  state->self = facts.handle;
  // SyncDrives makes the drives instances of this owner; where it is 0 it uses the loader itself.
  state->controller = facts.owner;
  *slot = state.release();
  return SVC_OK;
}

uint32_t Base(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  // Only the start command makes the state, and a failure there keeps the start from reaching the
  // loader base. All other codes go straight through.
  if (code == IOCMD_START) {
    const uint32_t status = CreateState(instance);
    if (status != SVC_OK) return status;
  }
  return DcsClsLoaderClassIoCommand(instance, code, arguments);
}

uint32_t StartVld(_tagSYSINS* instance) {
  return DcsClsLdrReleaseLoaderEventManager(LoaderOf(instance));
}

// Also covers an instance released without a physical stop. The drives are dropped before the
// state is deleted, since they were given the address of its control image; after a stop the array
// is already empty and the loop does nothing.
void ReleaseVld(_tagSYSINS* instance) {
  VLD_STATE** slot = SlotOf(instance);
  if (slot == nullptr || *slot == nullptr) return;
  for (uint32_t i = 0; i < VLD_MAX_DRIVES; ++i) DropDrive(instance, **slot, i);
  delete *slot;
  *slot = nullptr;
}

// Describes the driver to the framework. The instance size adds room for one pointer behind the
// loader's data and the frame, which is the slot SlotOf finds. The last four entries are the
// hooks: Base for the loader class, StartVld, ReleaseVld, and Serve for the module's own commands.
DRV_MODULE g_module = {
    {0, DCS_CLASS_VIR_LOADER, DCS_LOADER_INSTANCE_BYTES + DRV_FRAME_BYTES + sizeof(VLD_STATE*),
     "vld", MODULE_FLAG_REENTRANT, "$product$ Virtual Loader Driver", "$copyright1$",
     "$copyright2$", PrvVldIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    DCS_LOADER_RECORD_BYTES,
    VLD_MESSAGE_GROUP,
    "xxxvld",
    kTrace,
    SVC_NOT_HANDLED,  // a virtual library is never made by autodetection
    Base,
    StartVld,
    ReleaseVld,
    Serve,
};

}  // namespace

// The one table shared by the load and unload entries, the command entry and the lookups of the
// instance's state.
DRV_MODULE* PrvVldModule() {
  return &g_module;
}

// The command entry named in the module table; it adds nothing but the table, by which
// DrvIoCommand finds the hooks.
uint32_t PrvVldIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}
