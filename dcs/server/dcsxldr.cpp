// The loader base class: loader drivers defer every command they do not handle here. It maps
// the device controller's loader commands onto the driver's physical ones under the loader's
// device lock, starts and stops the loader, reads its geometry, binds drive elements to drive
// instances, counts the drive allocations made through the loader, restows media and shows
// the loader on its diagnostic page.
//
// Binding always runs under the loader's device lock, at start as through 0x300002B, so the
// drive table, the bound count and the drives' binding fields never change unguarded. Kernel
// waits (profiles, registration updates, timers) stay outside the lock.
#include <atomic>
#include <cstring>

#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/loader.h"
#include "dcs/record.h"
#include "dcs/scsi.h"
#include "dcs/status.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxldr_int.h"
#include "dcsxrec_int.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/diag.h"
#include "sup/format.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/profile.h"
#include "sup/register.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kInventoryLockName[] = "Dcs: Loader inventory lock";
// Slots run from the first slot element up to, but not including, the first port element, so the
// plain difference is their count. The last element is itself a port, hence the + 1 for ports.
// Slots from 10 with ports from 14 would give 4 slots, 10 to 13.
constexpr uint32_t kMaxSlots = DCS_FIRST_PORT_ELEMENT - DCS_FIRST_SLOT_ELEMENT;
constexpr uint32_t kMaxPorts = DCS_LAST_ELEMENT + 1 - DCS_FIRST_PORT_ELEMENT;

// Labels of a loader's diagnostic page.
enum : uint32_t {
  MSG_DIAG_LOADER = 0x200002,
  MSG_DIAG_INIT_STATE = 0x200003,
  MSG_DIAG_DRIVE_ELEMENTS = 0x200004,
  MSG_DIAG_BOUND_DRIVES = 0x200005,
  MSG_INIT_STATE_FIRST = 0x2801F0,  // texts of init states 0, 1 and 2
};

// Checks the class and the size of the instance data before the cast, so another class's data is
// never read as a loader. It says nothing about whether the loader was started; StartedLoader adds
// that.
_tagDCSLDR* LoaderOf(_tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  if (instance == nullptr || SvcGetInstanceFacts(instance, &facts) != SVC_OK) return nullptr;
  if (!PrvDcsIsLoaderClass(facts.type) || facts.data == nullptr ||
      facts.dataBytes < sizeof(_tagDCSLDR)) {
    return nullptr;
  }
  return static_cast<_tagDCSLDR*>(facts.data);
}

// The magic tells a started record from instance data that is merely large enough. Commands other
// than IOCMD_START come through here; a null result becomes SVC_NOT_RUNNING.
_tagDCSLDR* StartedLoader(_tagSYSINS* instance) {
  _tagDCSLDR* loader = LoaderOf(instance);
  return loader != nullptr && loader->common.magic == DCS_RECORD_MAGIC_LOADER ? loader : nullptr;
}

void PutPointer(DCS_IOPB* iopb, uint32_t offset, const void* pointer) {
  bytes::PutU64(iopb->bytes + offset, reinterpret_cast<uintptr_t>(pointer));
}

// Drives of the classes a loader holds: those whose sense reads as a tape-like device's.
bool IsBindableDrive(uint32_t classId) {
  return ScsDeviceKind(classId) == SCS_KIND_TAPE;
}

uint32_t CallLoader(_tagDCSLDR* loader, uint32_t code, SVC_VARIANT* arguments) {
  return SvcCallDriver(loader->common.instance, code, arguments);
}

// The command sent is the one stored in the block, so the block must be set up first. The driver's
// answer comes back in the same block.
uint32_t CallLoaderIopb(_tagDCSLDR* loader, DCS_IOPB* iopb) {
  SVC_VARIANT arguments[] = {PrvLdrIopbArgument(iopb)};
  return CallLoader(loader, DcsIopbCode(iopb), arguments);
}

// ---- Geometry and binding (device lock held) ----

uint32_t ReadGeometry(_tagDCSLDR* loader, SVC_HANDLE profile) {
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_PHY_GEOMETRY));
  SVC_VARIANT arguments[] = {PrvLdrIopbArgument(&iopb), PrvLdrHandleArgument(profile)};
  uint32_t status = CallLoader(loader, DCS_IOCMD_PHY_GEOMETRY, arguments);
  if (status != SVC_OK) return status;
  // The answer goes into a local array and is checked as a whole before any count is stored, so a
  // refused geometry leaves the loader's earlier counts as they were.
  uint32_t words[DCS_LOADER_ELEMENT_GROUPS];
  for (uint32_t i = 0; i < DCS_LOADER_ELEMENT_GROUPS; ++i) {
    words[i] = DcsIopbGet32(&iopb, DCS_IOPB_GEOMETRY + 4 * i);
  }
  // Element numbers leave no room for more: a driver reporting more would run past the
  // drive table and into the next group's numbers.
  if (words[DCS_GEOMETRY_DRIVES] > DCS_LOADER_DRIVE_ELEMENTS ||
      words[DCS_GEOMETRY_SLOTS] > kMaxSlots || words[DCS_GEOMETRY_PORTS] > kMaxPorts) {
    Msg(DCS_TRACE_LOADER, "Ldr: Geometry of %s out of range (%lu %lu %lu)", loader->common.name,
        words[0], words[1], words[2]);
    return SVC_BAD_ARGUMENT;
  }
  // Group i is published under DCS_REGISTRATION_GEOMETRY + i, so the order of the groups is part
  // of the registration layout. A failed update does not fail the read, because the loader works
  // from elementCounts.
  for (uint32_t i = 0; i < DCS_LOADER_ELEMENT_GROUPS; ++i) {
    loader->elementCounts[i] = words[i];
    SUP_IGNORE_STATUS(SvcUpdateRegistrationInfo(loader->common.instance,
                                                DCS_REGISTRATION_GEOMETRY + i, words[i]));
  }
  return SVC_OK;
}

// BindLocked passes the low 32 bits of the loader's handle and the element; unbinding passes 0 and
// DCS_NO_ELEMENT. The results are ignored, so a failed update does not undo a binding already
// made.
void PublishBinding(_tagDCSDEV* drive, uint32_t loaderWord, uint32_t element) {
  SUP_IGNORE_STATUS(
      SvcUpdateRegistrationInfo(drive->common.instance, DCS_REGISTRATION_LOADER, loaderWord));
  SUP_IGNORE_STATUS(
      SvcUpdateRegistrationInfo(drive->common.instance, DCS_REGISTRATION_ELEMENT, element));
}

// Pins the drive behind the handle after the class and validity checks binding and unbinding
// share. A stopping loader binds nothing, but lets its drives go: its driver unbinds them at
// its physical stop.
uint32_t PinBindable(_tagDCSLDR* loader, SVC_HANDLE handle, _tagDCSDEV** drive, bool unbind) {
  if (loader == nullptr || drive == nullptr) return SVC_BAD_ARGUMENT;
  // The class is asked for by handle before anything is pinned, so the refusals up to the pin
  // below have nothing to give back.
  uint32_t type = 0;
  if (SvcGetInstanceTypeByHandle(handle, &type) != SVC_OK) return SVC_NOT_RUNNING;
  if (!PrvDcsIsLoaderClass(loader->common.classId) || !IsBindableDrive(type)) {
    return DCS_STATUS_WRONG_CLASS;
  }
  // A loader binds its drives inside its own start, before it counts as running: only a
  // stopping (or vanished) one is refused.
  SVC_INSTANCE_FACTS facts{};
  if (SvcGetInstanceFacts(loader->common.instance, &facts) != SVC_OK ||
      (!unbind && (facts.state & INSTANCE_LOAD_STATE_MASK) == INSTANCE_STOPPING)) {
    return SVC_NOT_RUNNING;
  }
  // From here on the drive is pinned. A refusal must put it back, while SVC_OK hands the pin to
  // the caller, who has to release it with Rel_DcsClsPutDEV on each of its paths.
  if (Rel_DcsClsGetDEV(handle, drive) != SVC_OK) return SVC_NOT_RUNNING;
  if (SvcIsInstanceRunning((*drive)->common.instance) == 0) {
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(drive));
    return SVC_NOT_RUNNING;
  }
  return SVC_OK;
}

// The caller holds the loader's device lock. The drive is told of the binding before anything is
// recorded, so a drive that refuses leaves the table, the count and its own fields unchanged.
uint32_t BindLocked(_tagDCSLDR* loader, SVC_HANDLE handle, uint32_t element) {
  _tagDCSDEV* drive = nullptr;
  uint32_t status = PinBindable(loader, handle, &drive, false);
  if (status != SVC_OK) return status;
  // A drive belongs to one loader and an element holds one drive; either conflict gives
  // DCS_STATUS_ALREADY_BOUND. The range check must come before driveHandles is indexed, since an
  // element equal to DCS_LOADER_DRIVE_ELEMENTS would already lie past the table.
  if (std::atomic_ref<uint32_t>(drive->boundToLoader).load() != 0) {
    status = DCS_STATUS_ALREADY_BOUND;
  } else if (element >= DCS_LOADER_DRIVE_ELEMENTS) {
    status = SVC_BAD_ARGUMENT;
  } else if (loader->driveHandles[element] != 0) {
    status = DCS_STATUS_ALREADY_BOUND;
  }
  if (status == SVC_OK) {
    DCS_IOPB iopb;
    SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_LOADER_BOUND));
    PutPointer(&iopb, DCS_IOPB_BIND_LOADER, loader);
    PutPointer(&iopb, DCS_IOPB_BIND_DRIVE, drive);
    status = DcsClsExecute(drive, &iopb);
  }
  if (status == SVC_OK) {
    // The loader's handle is stored before boundToLoader goes to 1. DcsClsSetLoaderInitState and
    // DcsClsEjectMagazine read the flag first and then the handle without this lock, so a drive
    // that shows as newly bound already has its loader's handle.
    std::atomic_ref<SVC_HANDLE>(drive->loader).store(loader->common.instanceHandle);
    drive->loaderElement = element;
    drive->mediaMoved = 0;
    drive->homeElement = 0;
    std::atomic_ref<uint32_t>(drive->boundToLoader).store(1);
    // The entry and the count change together under the lock: boundDrives goes up only when an
    // empty entry is filled, which is what the early return in BindDevicesLocked relies on.
    loader->driveHandles[element] = drive->common.instanceHandle;
    ++loader->boundDrives;
    PublishBinding(drive, static_cast<uint32_t>(loader->common.instanceHandle), element);
  }
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
  return status;
}

// Can be run again at any time, since elements already bound are skipped. With 4 drives, 0 and 1
// bound and a failure at 2, the call returns that failure and keeps the two bindings; the next
// call goes straight to 2.
uint32_t BindDevicesLocked(_tagDCSLDR* loader, SVC_HANDLE profile) {
  uint32_t status = ReadGeometry(loader, profile);
  if (status != SVC_OK) return status;
  const uint32_t drives = loader->elementCounts[DCS_GEOMETRY_DRIVES];
  // The geometry is still read afresh on a fully bound loader; only the search for drives is
  // saved.
  if (loader->boundDrives == drives) return SVC_OK;
  for (uint32_t element = 0; element < drives; ++element) {
    if (loader->driveHandles[element] != 0) continue;
    DCS_IOPB iopb;
    SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_PHY_FIND_DRIVE));
    DcsIopbPut32(&iopb, DCS_IOPB_ELEMENT, element);
    SVC_VARIANT arguments[] = {PrvLdrIopbArgument(&iopb), PrvLdrHandleArgument(profile)};
    status = CallLoader(loader, DCS_IOCMD_PHY_FIND_DRIVE, arguments);
    // A driver that does not handle the search for this element leaves it unbound without ending
    // the loop. The call can therefore return SVC_OK with boundDrives below the number of drive
    // elements.
    if (status == SVC_NOT_HANDLED) continue;
    if (status != SVC_OK) {
      Msg(DCS_TRACE_LOADER, "Dcs: Failed to find device element id %lu (%lu)", element, status);
      return DCS_STATUS_NO_BOUND_DRIVE;
    }
    const SVC_HANDLE found = bytes::GetU64(iopb.bytes + DCS_IOPB_FOUND_DRIVE);
    status = BindLocked(loader, found, element);
    if (status != SVC_OK) {
      Msg(DCS_TRACE_LOADER, "Dcs: Failed to bind to loader device element id %lu (%lu)", element,
          status);
      return DCS_STATUS_BIND_FAILED;
    }
  }
  return SVC_OK;
}

// The given profile, or the system profile for the call.
uint32_t BindDevices(_tagDCSLDR* loader, SVC_HANDLE profile) {
  // Stays 0 when the caller brought a profile, so that only a profile opened here is closed here.
  // Both the opening and the closing lie outside the scope of the device lock.
  SVC_HANDLE opened = 0;
  if (profile == 0) {
    uint32_t status = SvcOpenSystemProfile(&opened);
    if (status != SVC_OK) return status;
    profile = opened;
  }
  uint32_t status;
  {
    DcsDeviceLock hold(&loader->common);
    status = BindDevicesLocked(loader, profile);
  }
  if (opened != 0) SUP_IGNORE_STATUS(SvcCloseSystemProfile(opened));
  return status;
}

// ---- Start, stop, settings ----

uint32_t RenderInitState(const void* value, uint32_t, uint32_t size, char* buffer) {
  // The const is cast away only because atomic_ref needs a non-const object; nothing is written.
  // State and status are two separate loads without the device lock.
  auto* loader = static_cast<_tagDCSLDR*>(const_cast<void*>(value));
  const uint32_t state = std::atomic_ref<uint32_t>(loader->initState).load();
  const uint32_t status = std::atomic_ref<uint32_t>(loader->initStatus).load();
  int written = 0;
  // The state is an offset into consecutive message texts: state 2 takes 0x2801F0 + 2 = 0x2801F2.
  // A failed initialization shows its status instead, and a state outside these shows question
  // marks rather than a neighbouring message.
  if (state <= DCS_INIT_STATE_DONE) {
    const char* text = SvcGetMessagePtr(MSG_INIT_STATE_FIRST + state);
    written = Txtsnprintf(buffer, size, "%s", text != nullptr ? text : "");
  } else if (state == DCS_INIT_STATE_FAILED) {
    written = Txtsnprintf(buffer, size, "%e", status);
  } else {
    written = Txtsnprintf(buffer, size, "???");
  }
  return written >= 0 ? SVC_OK : SVC_BAD_ARGUMENT;
}

void AddLoaderDiagnostics(_tagSYSINS* instance, _tagDCSLDR* loader) {
  SUP_IGNORE_STATUS(SvcAddDiagnosticSection(instance, SvcGetMessagePtr(MSG_DIAG_LOADER)));
  SUP_IGNORE_STATUS(SvcAddDiagnosticRenderOnCall(instance, SvcGetMessagePtr(MSG_DIAG_INIT_STATE),
                                                 loader, 0, RenderInitState));
  SUP_IGNORE_STATUS(SvcAddDiagnosticDword(instance, SvcGetMessagePtr(MSG_DIAG_DRIVE_ELEMENTS),
                                          &loader->elementCounts[DCS_GEOMETRY_DRIVES]));
  SUP_IGNORE_STATUS(SvcAddDiagnosticDword(instance, SvcGetMessagePtr(MSG_DIAG_BOUND_DRIVES),
                                          &loader->boundDrives));
}

// The entry disappears only when ejecting is disabled and the second form was refused as well;
// either one alone keeps it. An entry count of 0 publishes an empty menu. Both members are read at
// the time of the call, so a later change shows only after another call.
void PublishMenu(_tagDCSLDR* loader) {
  const bool noEject = loader->disableMagazineEject.load() != 0 &&
                       loader->magazineEjectSecondFormRefused.load() != 0;
  const uint32_t entries[] = {DCS_MENU_EJECT_MAGAZINE};
  SUP_IGNORE_STATUS(SvcUpdateContextMenu(loader->common.instance, noEject ? 0 : 1, entries));
}

// Serves both IOCMD_STOP and the clean-up of a start that failed halfway, so the inventory lock
// may still be 0 here. It goes through all its steps whatever each one answers, and returns
// SVC_OK.
uint32_t StopLoader(_tagSYSINS* instance, _tagDCSLDR* loader) {
  // The tick first, waited for if it runs: none can take a drive after their release below.
  SUP_IGNORE_STATUS(DcsClsLdrReleaseLoaderEventManager(loader));
  // The handles are copied under the lock and the drives released after it is let go, so the
  // loader's device lock is not held while each drive is released. An entry of 0 is an unbound
  // element, and a drive that can no longer be pinned is passed over.
  SVC_HANDLE drives[DCS_LOADER_DRIVE_ELEMENTS];
  {
    DcsDeviceLock hold(&loader->common);
    std::memcpy(drives, loader->driveHandles, sizeof drives);
  }
  for (SVC_HANDLE handle : drives) {
    _tagDCSDEV* drive = nullptr;
    if (handle == 0 || Rel_DcsClsGetDEV(handle, &drive) != SVC_OK) continue;
    SUP_IGNORE_STATUS(DcsClsReleaseDevice(drive, DCS_NO_CONNECTION, 1));
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
  }
  if (loader->inventoryLock != 0) {
    SUP_IGNORE_STATUS(SvcReleaseResourceLock(loader->inventoryLock));
    loader->inventoryLock = 0;
  }
  // Comes last because the steps above still use the loader's record and its device lock.
  SUP_IGNORE_STATUS(DcsClsGenericClassIoCommand(instance, IOCMD_STOP, nullptr));
  return SVC_OK;
}

// The instance is checked with LoaderOf first, because the magic is not required before the
// generic start. StartedLoader then confirms that the generic start left a started record before
// anything is allocated in it.
uint32_t StartLoader(_tagSYSINS* instance, SVC_VARIANT* arguments) {
  if (LoaderOf(instance) == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = DcsClsGenericClassIoCommand(instance, IOCMD_START, arguments);
  if (status != SVC_OK) return status;
  _tagDCSLDR* loader = StartedLoader(instance);
  if (loader == nullptr) return SVC_NOT_RUNNING;
  // Each step runs only if the one before it succeeded, so status keeps the first failure and no
  // drive is bound without the inventory lock and the event manager.
  status = SvcAllocateResourceLock(kInventoryLockName, &loader->inventoryLock);
  if (status == SVC_OK) status = DcsClsLdrAllocateLoaderEventManager(loader);
  if (status == SVC_OK) {
    // Without a handle as first argument the profile is 0, which makes BindDevices open the system
    // profile for itself.
    const SVC_HANDLE profile =
        arguments != nullptr && arguments[0].type == SVC_VT_HANDLE ? arguments[0].value.handle : 0;
    // A loader whose drives are not there yet still starts; BIND_DEVICES binds them later.
    SUP_IGNORE_STATUS(BindDevices(loader, profile));
  }
  AddLoaderDiagnostics(instance, loader);
  // The menu starts out empty. PublishMenu fills it when the settings are loaded, and those are
  // accepted only once the loader has its magic.
  SUP_IGNORE_STATUS(SvcUpdateContextMenu(instance, 0, nullptr));
  // The clean-up's own status is dropped, so that the caller sees why the start failed.
  if (status != SVC_OK) SUP_IGNORE_STATUS(StopLoader(instance, loader));
  return status;
}

// The generic class loads its settings first, and its failure ends the call. The loader's own
// settings then need a profile handle as first argument; without one the call fails and the menu
// is not published.
uint32_t LoadLoaderSettings(_tagSYSINS* instance, _tagDCSLDR* loader, SVC_VARIANT* arguments) {
  uint32_t status = DcsClsGenericClassIoCommand(instance, DCS_IOCMD_LOAD_SETTINGS, arguments);
  if (status != SVC_OK) return status;
  if (arguments == nullptr || arguments[0].type != SVC_VT_HANDLE) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE profile = arguments[0].value.handle;
  // DcsClsGetValueYesNo writes to a plain uint32_t, so the two members accessed with load and
  // store are filled through this local.
  uint32_t value = 0;
  SUP_IGNORE_STATUS(DcsClsGetValueYesNo(profile, &loader->common, nullptr,
                                        "disableSeviceIdentifier", 0,
                                        &loader->disableSeviceIdentifier));
  SUP_IGNORE_STATUS(DcsClsGetValueYesNo(profile, &loader->common, nullptr, "disableVolumeTag", 0,
                                        &loader->disableVolumeTag));
  SUP_IGNORE_STATUS(
      DcsClsGetValueYesNo(profile, &loader->common, nullptr, "disableMoveEject", 0, &value));
  loader->disableMoveEject.store(value);
  SUP_IGNORE_STATUS(
      DcsClsGetValueYesNo(profile, &loader->common, nullptr, "disableMagazineEject", 0, &value));
  loader->disableMagazineEject.store(value);
  // Must follow the store to disableMagazineEject, which it reads to decide whether the eject
  // entry is offered.
  PublishMenu(loader);
  return SVC_OK;
}

// ---- Mapped commands ----

// The driver's answer to a command, under the device lock, with the caller's IOPB.
uint32_t Mapped(_tagDCSLDR* loader, uint32_t physical, SVC_VARIANT* arguments) {
  // The lock covers the whole driver call, so two mapped commands do not overlap on one loader.
  // The driver writes into the caller's own block, where ElementStatusCommand and
  // MediaSerialCommand then find the answer.
  DcsDeviceLock hold(&loader->common);
  return CallLoader(loader, physical, arguments);
}

// The barcode text of an element status ends inside its field, without trailing blanks.
void TrimBarcode(DCS_IOPB* iopb) {
  // The zero forced into the last byte bounds the text even if the driver filled the whole field.
  // Blanks and tabs are then cut from the end: "TAPE07" followed by two blanks goes from length 8
  // to 6. A text of blanks only becomes empty, and the length check stops the loop there.
  char* text = reinterpret_cast<char*>(iopb->bytes + DCS_IOPB_ELEMENT_BARCODE);
  text[DCS_BARCODE_BYTES - 1] = 0;
  size_t length = strnlen(text, DCS_BARCODE_BYTES);
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) text[--length] = 0;
}

// The block is looked up before the driver is called, because the trimming needs it afterwards. A
// failed command leaves the block as the driver left it.
uint32_t ElementStatusCommand(_tagDCSLDR* loader, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = PrvLdrIopbOf(arguments);
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = Mapped(loader, DCS_IOCMD_PHY_ELEMENT_STATUS, arguments);
  if (status == SVC_OK) TrimBarcode(iopb);
  return status;
}

uint32_t MediaSerialCommand(_tagDCSLDR* loader, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = PrvLdrIopbOf(arguments);
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = Mapped(loader, DCS_IOCMD_PHY_MEDIA_SERIAL, arguments);
  // A driver may report success with an empty serial; a first byte of 0 is turned into
  // SVC_NOT_FOUND, so callers need not test the text themselves.
  if (status == SVC_OK && iopb->bytes[DCS_IOPB_RESULT_ID] == 0) status = SVC_NOT_FOUND;
  return status;
}

// The driver is first asked to get ready, without the device lock and with the answer ignored: the
// bind is tried in any case and reports its own failure. The block carries DCS_IOCMD_WAIT_READY
// although the command sent is the physical one.
uint32_t BindDevicesCommand(_tagDCSLDR* loader) {
  DCS_IOPB ready;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&ready, DCS_IOCMD_WAIT_READY));
  SVC_VARIANT arguments[] = {PrvLdrIopbArgument(&ready)};
  SUP_IGNORE_STATUS(CallLoader(loader, DCS_IOCMD_PHY_READY, arguments));
  return BindDevices(loader, 0);
}

uint32_t LoaderCommand(_tagSYSINS* instance, _tagDCSLDR* loader, uint32_t code,
                       SVC_VARIANT* arguments) {
  switch (code) {
    case IOCMD_STOP:
      return StopLoader(instance, loader);
    case DCS_IOCMD_LOAD_SETTINGS:
      return LoadLoaderSettings(instance, loader, arguments);
    case DCS_IOCMD_STOPPING:
    case DCS_IOCMD_LOADER_BOUND:
      return SVC_OK;
    case DCS_IOCMD_INIT_ELEMENT_STATUS:
      return Mapped(loader, DCS_IOCMD_PHY_INIT_ELEMENT_STATUS, arguments);
    case DCS_IOCMD_SET_MEDIA_GUID:
      return Mapped(loader, DCS_IOCMD_PHY_SET_MEDIA_GUID, arguments);
    case DCS_IOCMD_GET_MEDIA_GUID:
      return Mapped(loader, DCS_IOCMD_PHY_GET_MEDIA_GUID, arguments);
    case DCS_IOCMD_GET_MEDIA_SERIAL:
      return MediaSerialCommand(loader, arguments);
    case DCS_IOCMD_MOVE: {
      // The block is checked before the lock is taken, and PrvLdrLoaderMove then runs entirely
      // under it.
      DCS_IOPB* iopb = PrvLdrIopbOf(arguments);
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      DcsDeviceLock hold(&loader->common);
      return PrvLdrLoaderMove(loader, iopb);
    }
    case DCS_IOCMD_BIND_LOADER_DEVICES:
      return BindDevicesCommand(loader);
    case DCS_IOCMD_ELEMENT_STATUS:
      return ElementStatusCommand(loader, arguments);
    case DCS_IOCMD_TAPE_ALERTS:
      return Mapped(loader, DCS_IOCMD_PHY_TAPE_ALERTS, arguments);
    case DCS_IOCMD_TEST_UNIT_READY:
      return Mapped(loader, DCS_IOCMD_PHY_TEST_UNIT_READY, arguments);
    case DCS_IOCMD_EJECT_MAGAZINE:
      return Mapped(loader, DCS_IOCMD_PHY_EJECT_MAGAZINE, arguments);
    case DCS_IOCMD_WAIT_READY:
      return Mapped(loader, DCS_IOCMD_PHY_READY, arguments);
    // The physical codes that Mapped sends have no case here, so one that a driver defers ends in
    // the generic class instead of being mapped again.
    default:
      return DcsClsGenericClassIoCommand(instance, code, arguments);
  }
}

// Pins the loader behind the handle for a call of the ByHandle forms.
template <typename Call>
uint32_t WithLoader(SVC_HANDLE handle, Call call) {
  // The pin lasts until this function returns, so the loader may be used throughout the call but
  // must not be kept after it. If the pin fails, its status is returned and the call is not made.
  DcsPinnedLoader pinned(handle);
  _tagDCSLDR* loader = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  status = call(loader);
  return status;
}

// An instance whose facts cannot be read counts as stopping, so a vanished loader accepts no new
// allocation.
bool InstanceStopping(_tagDCSLDR* loader) {
  SVC_INSTANCE_FACTS facts{};
  return SvcGetInstanceFacts(loader->common.instance, &facts) != SVC_OK ||
         (facts.state & INSTANCE_LOAD_STATE_MASK) == INSTANCE_STOPPING;
}

uint32_t ReleaseReserved(_tagDCSDEV* drive) {
  return DcsClsReleaseDevice(drive, 0, 0);
}

}  // namespace

// IOCMD_START is the one code accepted before the record carries its magic; for any other, a
// loader that is not started answers SVC_NOT_RUNNING.
uint32_t DcsClsLoaderClassIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  if (code == IOCMD_START) return StartLoader(instance, arguments);
  _tagDCSLDR* loader = StartedLoader(instance);
  if (loader == nullptr) return SVC_NOT_RUNNING;
  return LoaderCommand(instance, loader, code, arguments);
}

uint32_t DcsClsBindLoaderToDevice(_tagDCSLDR* loader, SVC_HANDLE device, uint32_t element) {
  if (loader == nullptr) return SVC_BAD_ARGUMENT;
  DcsDeviceLock hold(&loader->common);
  return BindLocked(loader, device, element);
}

// Works in the reverse direction of BindLocked: the drive is told first and without the loader's
// lock, then the fields are cleared under it. If the drive refuses, the binding stays complete on
// both sides and the refusal is returned.
uint32_t DcsClsUnbindLoaderFromDevice(_tagDCSLDR* loader, SVC_HANDLE device) {
  _tagDCSDEV* drive = nullptr;
  uint32_t status = PinBindable(loader, device, &drive, true);
  if (status != SVC_OK) return status;
  // A drive bound to another loader counts as not bound here, so one loader cannot undo another's
  // binding. The pin taken by PinBindable has to be given back on this path too.
  if (std::atomic_ref<uint32_t>(drive->boundToLoader).load() == 0 ||
      std::atomic_ref<SVC_HANDLE>(drive->loader).load() != loader->common.instanceHandle) {
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
    return DCS_STATUS_NOT_BOUND;
  }
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_LOADER_UNBOUND));
  PutPointer(&iopb, DCS_IOPB_BIND_LOADER, loader);
  PutPointer(&iopb, DCS_IOPB_BIND_DRIVE, drive);
  status = DcsClsExecute(drive, &iopb);
  if (status == SVC_OK) {
    {
      DcsDeviceLock hold(&loader->common);
      // Read before the fields are cleared, because it is the index of the table entry to empty.
      // The flag then goes down before the handle, so the record never shows a bound drive with a
      // handle already cleared.
      const uint32_t element = drive->loaderElement;
      std::atomic_ref<uint32_t>(drive->boundToLoader).store(0);
      std::atomic_ref<SVC_HANDLE>(drive->loader).store(0);
      drive->loaderElement = 0;
      drive->mediaMoved = 0;
      drive->homeElement = 0;
      // The entry is emptied only if it still names this device, and the count goes down only
      // along with it. The test for a count above 0 keeps it from wrapping to 0xFFFFFFFF.
      if (element < DCS_LOADER_DRIVE_ELEMENTS && loader->driveHandles[element] == device) {
        loader->driveHandles[element] = 0;
        if (loader->boundDrives > 0) --loader->boundDrives;
      }
    }
    SUP_IGNORE_STATUS(DcsClsScheduleLoaderReinit(loader));
    PublishBinding(drive, 0, DCS_NO_ELEMENT);
  }
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
  return status;
}

uint32_t DcsClsUnbindLoaderFromDeviceByHandle(SVC_HANDLE loader, SVC_HANDLE device) {
  return WithLoader(loader,
                    [device](_tagDCSLDR* l) { return DcsClsUnbindLoaderFromDevice(l, device); });
}

// Holds a counted allocation for the length of the bind and gives it back whether the bind
// succeeded or not. Because it asks with key 0, a loader that is itself allocated refuses with
// DCS_STATUS_ALREADY_ALLOCATED before any command is sent.
uint32_t DcsClsBindLoaderDevices(_tagDCSLDR* loader) {
  if (loader == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = DcsClsAddLoaderAlloc(loader, 0);
  if (status != SVC_OK) return status;
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_BIND_LOADER_DEVICES));
  status = CallLoaderIopb(loader, &iopb);
  SUP_IGNORE_STATUS(DcsClsRemoveLoaderAlloc(loader));
  return status;
}

uint32_t DcsClsBindLoaderDevicesByHandle(SVC_HANDLE loader) {
  return WithLoader(loader, [](_tagDCSLDR* l) { return DcsClsBindLoaderDevices(l); });
}

// An allocated loader takes drive allocations only with a nonzero reservation key: key 0 is
// refused, key 5 is counted. That refusal comes before the one for a stopping loader. Each success
// must be matched by one DcsClsRemoveLoaderAlloc, or driveAllocations never returns to 0.
uint32_t DcsClsAddLoaderAlloc(_tagDCSLDR* loader, uint32_t reservationKey) {
  if (loader == nullptr) return SVC_BAD_ARGUMENT;
  const bool stopping = InstanceStopping(loader);
  DcsDeviceLock hold(&loader->common);
  if (loader->allocated != 0 && reservationKey == 0) return DCS_STATUS_ALREADY_ALLOCATED;
  if (stopping) return SVC_NOT_HANDLED;
  ++loader->driveAllocations;
  return SVC_OK;
}

uint32_t DcsClsAddLoaderAllocByHandle(SVC_HANDLE loader, uint32_t reservationKey) {
  return WithLoader(
      loader, [reservationKey](_tagDCSLDR* l) { return DcsClsAddLoaderAlloc(l, reservationKey); });
}

uint32_t DcsClsRemoveLoaderAlloc(_tagDCSLDR* loader) {
  if (loader == nullptr) return SVC_BAD_ARGUMENT;
  {
    DcsDeviceLock hold(&loader->common);
    // A removal without a matching add leaves the count at 0 instead of wrapping. The lock is let
    // go before the event is signalled, so a woken waiter does not run into it here.
    if (loader->driveAllocations > 0) --loader->driveAllocations;
  }
  // A loader allocation waiting for the drives to go looks again.
  SUP_IGNORE_STATUS(SvcSignalEvent(loader->common.referenceEvent));
  return SVC_OK;
}

uint32_t DcsClsRemoveLoaderAllocByHandle(SVC_HANDLE loader) {
  return WithLoader(loader, [](_tagDCSLDR* l) { return DcsClsRemoveLoaderAlloc(l); });
}

uint32_t DcsClsGetLoaderAllocCount(_tagDCSLDR* loader, uint32_t* count) {
  if (loader == nullptr || count == nullptr) return SVC_BAD_ARGUMENT;
  DcsDeviceLock hold(&loader->common);
  *count = loader->driveAllocations;
  return SVC_OK;
}

uint32_t DcsClsGetLoaderAllocCountByHandle(SVC_HANDLE loader, uint32_t* count) {
  return WithLoader(loader, [count](_tagDCSLDR* l) { return DcsClsGetLoaderAllocCount(l, count); });
}

// Reaches the loader through the drive. An unbound drive gives SVC_NOT_HANDLED, which tells the
// caller there was no loader to update. State and status are stored as a pair under the device
// lock.
uint32_t DcsClsSetLoaderInitState(_tagDCSDEV* drive, uint32_t state, uint32_t status) {
  if (drive == nullptr) return SVC_BAD_ARGUMENT;
  if (std::atomic_ref<uint32_t>(drive->boundToLoader).load() == 0) return SVC_NOT_HANDLED;
  return WithLoader(std::atomic_ref<SVC_HANDLE>(drive->loader).load(), [&](_tagDCSLDR* loader) {
    DcsDeviceLock hold(&loader->common);
    std::atomic_ref<uint32_t>(loader->initState).store(state);
    std::atomic_ref<uint32_t>(loader->initStatus).store(status);
    return uint32_t{SVC_OK};
  });
}

// Sends the class command rather than the physical one, so on a loader that leaves it to this
// class the barcode arrives already trimmed by ElementStatusCommand. The outputs are written only
// on success; full, source and text may each be null.
uint32_t DcsClsGetElementStatus(_tagDCSDEV* drive, uint32_t element, uint32_t* full,
                                uint32_t* source, uint32_t length, char* text) {
  if (drive == nullptr) return SVC_BAD_ARGUMENT;
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_ELEMENT_STATUS));
  DcsIopbPut32(&iopb, DCS_IOPB_ELEMENT, element);
  uint32_t status = DcsClsCallDeviceLoader(drive, &iopb);
  if (status != SVC_OK) return status;
  PrvLdrCopyElementStatus(&iopb, full, source, length, text);
  return SVC_OK;
}

uint32_t DcsClsEjectMagazine(_tagDCSDEV* drive) {
  if (drive == nullptr || std::atomic_ref<uint32_t>(drive->boundToLoader).load() == 0) {
    return SVC_BAD_ARGUMENT;
  }
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_EJECT_MAGAZINE));
  uint32_t status = DcsClsCallDeviceLoader(drive, &iopb);
  // A command nobody handled means that this loader cannot eject a magazine, and callers get that
  // as SVC_NOT_SUPPORTED. The inventory is reported as changed below whatever the eject answered.
  if (status == SVC_NOT_HANDLED) status = SVC_NOT_SUPPORTED;
  SUP_IGNORE_STATUS(
      DcsClsLoaderInventoryChanged(std::atomic_ref<SVC_HANDLE>(drive->loader).load()));
  return status;
}

namespace {

// Each bound drive in turn, allocated with the loader's key, its medium taken home or to a free
// slot; the first drive that cannot be taken ends the restow with its status.
uint32_t RestowDrives(_tagDCSLDR* loader, const SVC_HANDLE* drives, uint32_t count) {
  // A failed move does not stop the restow; it is only remembered. With drives 0, 1 and 2 and a
  // failed move at 1, drive 2 is still restowed and the status of 1 is returned. After several
  // failed moves the last one's status is returned.
  uint32_t result = SVC_OK;
  for (uint32_t element = 0; element < count; ++element) {
    if (drives[element] == 0) continue;
    SVC_HANDLE allocation = 0;
    // The restow acts for the loader's own allocation: a reservation key lets it past it.
    uint32_t status = DcsClsAllocateDeviceByHandle(drives[element], 0, nullptr, 1,
                                                   loader->common.taskHandle, &allocation);
    if (status != SVC_OK) return status;
    _tagDCSDEV* drive = nullptr;
    status = Rel_DcsClsGetDEV(drives[element], &drive);
    // A drive that cannot be pinned has gone, and its allocation with it.
    if (status != SVC_OK) return status;
    status = DcsClsMoveLoaderMediaToEmptySlot(loader, drive);
    if (status != SVC_OK) {
      Msg(DCS_TRACE, "Dcs: Failed to move loader media to empty slot (%ld)", status);
      result = status;
    }
    // The allocation is released while the drive is still pinned, because the release works on the
    // drive's record.
    SUP_IGNORE_STATUS(ReleaseReserved(drive));
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
  }
  return result;
}

}  // namespace

// Binding first brings the geometry and the drive table up to date, and refuses a null loader
// before it is used below.
uint32_t DcsClsRestowLoaderMedia(_tagDCSLDR* loader) {
  uint32_t status = DcsClsBindLoaderDevices(loader);
  if (status != SVC_OK) return status;
  SVC_HANDLE drives[DCS_LOADER_DRIVE_ELEMENTS];
  uint32_t count = 0;
  {
    // Table and count are copied together under the lock, and the restow works on the copy without
    // holding it. ReadGeometry admits no more than DCS_LOADER_DRIVE_ELEMENTS drives, so the count
    // never leads past the copied array.
    DcsDeviceLock hold(&loader->common);
    std::memcpy(drives, loader->driveHandles, sizeof drives);
    count = loader->elementCounts[DCS_GEOMETRY_DRIVES];
  }
  // Held over the whole restow: the re-init tick takes drives with the same key and waits.
  const DcsInventoryHold inventory(loader);
  if (!inventory.held()) return inventory.status();
  return RestowDrives(loader, drives, count);
}

uint32_t DcsClsRestowLoaderMediaByHandle(SVC_HANDLE loader) {
  return WithLoader(loader, [](_tagDCSLDR* l) { return DcsClsRestowLoaderMedia(l); });
}

// Takes the first empty element that accepts the medium, slots in ascending order before ports.
// The source of the move is the drive's own element number, and a drive element that is already
// empty counts as success.
uint32_t DcsClsMoveLoaderMediaToEmptySlot(_tagDCSLDR* loader, _tagDCSDEV* drive) {
  if (loader == nullptr || drive == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t home = drive->loaderElement;
  uint32_t full = 0;
  uint32_t status = PrvLdrElementStatus(loader, home, &full, nullptr, 0, nullptr);
  if (status != SVC_OK) return status;
  if (full == 0) return SVC_OK;
  uint32_t slots = 0;
  uint32_t ports = 0;
  {
    DcsDeviceLock hold(&loader->common);
    slots = loader->elementCounts[DCS_GEOMETRY_SLOTS];
    ports = loader->elementCounts[DCS_GEOMETRY_PORTS];
  }
  uint32_t last = DCS_STATUS_DESTINATION_FULL;  // no free element to take the medium
  // Returns true to end the search, either because an element could not be read or because the
  // move succeeded; the loops tell the two apart by status. A full element or a failed move
  // returns false, and the next element is tried.
  auto tryElement = [&](uint32_t element) {
    status = PrvLdrElementStatus(loader, element, &full, nullptr, 0, nullptr);
    if (status != SVC_OK) return true;
    if (full != 0) return false;
    last = DcsClsMoveMedia(drive, home, element);
    return last == SVC_OK;
  };
  for (uint32_t n = 0; n < slots; ++n) {
    if (tryElement(DCS_FIRST_SLOT_ELEMENT + n)) return status != SVC_OK ? status : SVC_OK;
  }
  // Ports are limited twice: by the number the loader reported and by DCS_RESTOW_LAST_ELEMENT,
  // beyond which no medium is put.
  for (uint32_t n = 0; n < ports && DCS_FIRST_PORT_ELEMENT + n <= DCS_RESTOW_LAST_ELEMENT; ++n) {
    if (tryElement(DCS_FIRST_PORT_ELEMENT + n)) return status != SVC_OK ? status : SVC_OK;
  }
  // If an empty element was found but its move failed, this is the status of the last such move.
  // DCS_STATUS_DESTINATION_FULL remains only when no move was tried.
  return last;
}

void PrvLdrCopyElementStatus(const DCS_IOPB* iopb, uint32_t* full, uint32_t* source,
                             uint32_t length, char* text) {
  if (full != nullptr) *full = DcsIopbGet32(iopb, DCS_IOPB_ELEMENT_FULL);
  if (source != nullptr) *source = DcsIopbGet32(iopb, DCS_IOPB_ELEMENT_SOURCE);
  // A length of 0 must end here, because length - 1 below would wrap to a huge value.
  if (text == nullptr || length == 0) return;
  const char* barcode = reinterpret_cast<const char*>(iopb->bytes + DCS_IOPB_ELEMENT_BARCODE);
  // The text is cut to fit and always terminated: "TAPE07" into a buffer of 5 gives "TAPE" and the
  // zero.
  size_t copy = strnlen(barcode, DCS_BARCODE_BYTES - 1);
  if (copy > length - 1) copy = length - 1;
  std::memcpy(text, barcode, copy);
  text[copy] = 0;
}

// The caller holds the loader's device lock. The physical command goes straight to the driver and
// bypasses ElementStatusCommand, so the barcode has to be trimmed here.
uint32_t PrvLdrElementStatusLocked(_tagDCSLDR* loader, uint32_t element, uint32_t* full,
                                   uint32_t* source, uint32_t length, char* text) {
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_PHY_ELEMENT_STATUS));
  DcsIopbPut32(&iopb, DCS_IOPB_ELEMENT, element);
  uint32_t status = CallLoaderIopb(loader, &iopb);
  if (status != SVC_OK) return status;
  TrimBarcode(&iopb);
  PrvLdrCopyElementStatus(&iopb, full, source, length, text);
  return SVC_OK;
}

// The form for callers that do not hold the device lock; it is taken for this one query only, so
// the element may change before the next call.
uint32_t PrvLdrElementStatus(_tagDCSLDR* loader, uint32_t element, uint32_t* full, uint32_t* source,
                             uint32_t length, char* text) {
  if (loader == nullptr) return SVC_BAD_ARGUMENT;
  DcsDeviceLock hold(&loader->common);
  return PrvLdrElementStatusLocked(loader, element, full, source, length, text);
}
