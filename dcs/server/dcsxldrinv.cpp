// Loader jobs built on the loader base class: media moves between elements (the drive-side
// move with its drive reservations, element actions and catalog signals, and the loader-side
// move run under the loader's device lock), inventory-change marks, the re-initialisation
// request and the re-init timer that polls each loader through one of its free drives.
//
// The loader move gives the loader's device lock up only while a destination drive gets
// ready, so other loader commands may run in between; nothing else here waits under it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/loader.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcs/status.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxldr_int.h"
#include "dcsxmed_int.h"
#include "dcsxrec_int.h"
#include "dcsxsig_int.h"
#include "dtb/control.h"
#include "dtb/mediatag.h"
#include "dtb/object.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/register.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/timer.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

// The timer name is handed to SvcAllocateTimerEx with the period, so ReinitTick runs about every 5
// seconds for a loader whose event manager is allocated.
constexpr char kReinitTimerName[] = "Ldr: Re-init Timer";
constexpr uint32_t kReinitPeriodMs = 5000;
// An action word carries the action in its low half and the other element in its high half. A move
// from element 5 to element 1 pushes 0x00050004 on element 1 and 0x00010003 on element 5, so
// element numbers must fit in 16 bits.
constexpr uint32_t kActionMoveTo = 4;    // on the destination, source in the high 16 bits
constexpr uint32_t kActionMoveFrom = 3;  // on the source, destination in the high 16 bits
constexpr uint32_t kNewCartridgeUses = 10;
// Reserve and ReinitTick both allocate with this key, so the key does not keep them apart. The
// inventory lock does that where a job holds it.
constexpr uint32_t kLoaderKey = 1;  // reservation key of the loader's own jobs

// Element states the move signals.
enum : uint32_t {
  kStateCleaning = 1,
  kStateCleaningCounted = 2,
  kStateFailed = 3,
  kStateEmpty = 5,
  kStateExcluded = 255,
};

// Fields of an element status record (property 0x60010a03) a move reads.
enum : uint32_t {
  // Byte offsets into the raw record. The label runs from 92 up to 480 (388 bytes) and the barcode
  // from 480 up to 608 (128 bytes), so the next field's offset serves as the end of the one before
  // it.
  kRecordState = 4,
  kRecordStatus = 8,
  kRecordLabel = 92,
  kRecordBarcode = 480,
  kRecordJobs = 608,
};

// The initialisers follow the member order of DCS_ELEMENT_RECORD_CALLS. The two map calls take the
// same parameter types, so swapping them would still compile.
constexpr DCS_ELEMENT_RECORD_CALLS kClientRecordCalls = {EntGetElementObjectId, EntGetProperty,
                                                         EntPutProperty, EntMapMediaBarCode,
                                                         EntMapMediaSerialNumber};
// The pointer is swapped, not the table, so a table given to PrvLdrSetElementRecordCalls must
// outlive its use. Functions load the pointer once and keep the reference, which gives them one
// consistent set of calls even if the table is replaced meanwhile.
constinit std::atomic<const DCS_ELEMENT_RECORD_CALLS*> g_recordCalls{&kClientRecordCalls};

// A move's view of the two element records; read only for a drive with a catalog context.
struct MoveRecords {
  // Stays false for a drive without a catalog context. The two buffers are then all zero and must
  // not be read as real records, which is why UsesAfterCleaning tests this first.
  bool read = false;
  uint8_t source[DCS_SIG_STATUS_RECORD_BYTES] = {};
  uint8_t destination[DCS_SIG_STATUS_RECORD_BYTES] = {};
};

// Looks for a terminating zero in the half-open range from offset to end. A text that fills its
// field completely has no terminator and fails, since a string function would run on into the next
// field.
bool EndsWithin(const uint8_t* record, uint32_t offset, uint32_t end) {
  return std::memchr(record + offset, 0, end - offset) != nullptr;
}

// Finds the element's catalog object through the loader's object id, then reads its whole status
// record. The buffer must hold DCS_SIG_STATUS_RECORD_BYTES. On a failure its content is not to be
// used, as it may have been filled before the text check refused it.
uint32_t ReadElementRecord(_tagDCSDEV* drive, _tagDCSLDR* loader, uint32_t element,
                           uint8_t* record) {
  const DCS_ELEMENT_RECORD_CALLS& calls = *g_recordCalls.load();
  const SVC_GUID loaderId = PrvDcsObjectId(&loader->common);
  SVC_GUID elementId{};
  uint32_t status = calls.elementObject(drive->catalogView, &loaderId, element, &elementId);
  if (status != SVC_OK) return status;
  status = calls.getProperty(drive->catalogView, &elementId, DCS_SIG_PROPERTY_DEVICE_STATUS,
                             DCS_SIG_STATUS_RECORD_BYTES, 0, record);
  if (status != SVC_OK) return status;
  // The label and the barcode must end in their fields before anything reads them.
  if (!EndsWithin(record, kRecordLabel, kRecordBarcode) ||
      !EndsWithin(record, kRecordBarcode, kRecordJobs)) {
    return SVC_BAD_ARGUMENT;
  }
  return SVC_OK;
}

// The catalog's word on a move: an element excluded from use answers 4470; nothing moves.
uint32_t CheckElementRecords(_tagDCSDEV* drive, _tagDCSLDR* loader, uint32_t source,
                             uint32_t destination, MoveRecords* records) {
  // Without a catalog there is nothing to ask, so the move is allowed and records->read stays
  // false.
  if (drive->catalogContext == 0) return SVC_OK;
  uint32_t status = ReadElementRecord(drive, loader, source, records->source);
  if (status == SVC_OK)
    status = ReadElementRecord(drive, loader, destination, records->destination);
  if (status != SVC_OK) return status;
  // Set before the exclusion test, because both records are complete at this point whatever that
  // test answers.
  records->read = true;
  if (bytes::GetU32(records->source + kRecordState) == kStateExcluded ||
      bytes::GetU32(records->destination + kRecordState) == kStateExcluded) {
    return DCS_STATUS_ELEMENT_EXCLUDED;
  }
  return SVC_OK;
}

// The uses left on a cleaning cartridge after it cleaned: one less than its record says, or a
// new cartridge's count when the record names none.
uint32_t UsesAfterCleaning(const MoveRecords& records) {
  if (!records.read) return kNewCartridgeUses;
  const uint32_t state = bytes::GetU32(records.source + kRecordState);
  if (state != kStateCleaning && state != kStateCleaningCounted) return kNewCartridgeUses;
  const uint32_t uses = bytes::GetU32(records.source + kRecordStatus);
  return uses > 0 ? uses - 1 : 0;
}

// Drive elements are numbered from 0, and the limit is also the length of the loader's
// driveHandles array. The test therefore doubles as the bounds check before that array is indexed.
bool IsDriveElement(uint32_t element) {
  return element < DCS_LOADER_DRIVE_ELEMENTS;
}

uint32_t DriveCommand(_tagDCSDEV* drive, uint32_t code, uint32_t argument) {
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, code));
  DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, argument);
  return DcsClsExecute(drive, &iopb);
}

// Unlike DriveCommand, which goes through DcsClsExecute, this hands the command block to the
// loader's driver instance as a variant argument. The block lives on this stack, so it is valid
// for the duration of the call.
uint32_t LoaderCommand(_tagDCSLDR* loader, uint32_t code, uint32_t argument) {
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, code));
  DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, argument);
  SVC_VARIANT arguments[] = {PrvLdrIopbArgument(&iopb)};
  return SvcCallDriver(loader->common.instance, code, arguments);
}

// The drive of a drive element, pinned; null when none is bound there.
_tagDCSDEV* PinElementDrive(_tagDCSLDR* loader, uint32_t element) {
  if (!IsDriveElement(element)) return nullptr;
  const SVC_HANDLE handle = loader->driveHandles[element];
  _tagDCSDEV* drive = nullptr;
  if (handle == 0 || Rel_DcsClsGetDEV(handle, &drive) != SVC_OK) return nullptr;
  return drive;
}

// Stops at the first failure, so destinationFull keeps the caller's initial value when the source
// cannot be read. Callers look at the two flags after a 0 status.
uint32_t BothStatuses(_tagDCSLDR* loader, uint32_t source, uint32_t destination,
                      uint32_t* sourceFull, uint32_t* destinationFull)
    SUP_REQUIRES(loader->common.deviceLockPin) {
  uint32_t status = PrvLdrElementStatusLocked(loader, source, sourceFull, nullptr, 0, nullptr);
  if (status != SVC_OK) return status;
  return PrvLdrElementStatusLocked(loader, destination, destinationFull, nullptr, 0, nullptr);
}

uint32_t PhysicalMove(_tagDCSLDR* loader, uint32_t source, uint32_t destination) {
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_PHY_MOVE));
  DcsIopbPut32(&iopb, DCS_IOPB_MOVE_SOURCE, source);
  DcsIopbPut32(&iopb, DCS_IOPB_MOVE_DESTINATION, destination);
  SVC_VARIANT arguments[] = {PrvLdrIopbArgument(&iopb)};
  return SvcCallDriver(loader->common.instance, DCS_IOCMD_PHY_MOVE, arguments);
}

uint32_t LoaderMove(_tagDCSLDR* loader, uint32_t source, uint32_t destination)
    SUP_REQUIRES(loader->common.deviceLockPin);

// Device lock held on entry and on return; given up while the destination drive gets ready.
uint32_t AfterMoveIntoDrive(_tagDCSLDR* loader, uint32_t source, uint32_t destination)
    SUP_REQUIRES(loader->common.deviceLockPin) {
  _tagDCSDEV* drive = PinElementDrive(loader, destination);
  if (drive == nullptr) return SVC_OK;
  uint32_t ready{};
  {
    DcsDeviceUnlocked drop(&loader->common);
    ready = DriveCommand(drive, DCS_IOCMD_WAIT_READY, 1);
  }
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
  if (ready == SVC_OK) return SVC_OK;
  uint32_t full = 0;
  // Other commands may have moved media while the lock was away, so the drive element is read
  // again instead of being assumed full. If it is empty there is nothing to carry back and the
  // ready failure is the answer.
  uint32_t status = PrvLdrElementStatusLocked(loader, destination, &full, nullptr, 0, nullptr);
  if (status != SVC_OK) return status;
  if (full == 0) return ready;
  // A cleaning cartridge reports its work as the ready failure; it goes home again.
  status = LoaderMove(loader, destination, source);
  // The original ready status survives a successful return trip. When the drive answers
  // DCS_STATUS_CLEANED, the cartridge goes back to its slot and the caller still sees
  // DCS_STATUS_CLEANED. A failed return trip replaces it, since the cartridge is then not known to
  // be home.
  return status == SVC_OK ? ready : status;
}

// Unloads a source drive before the move. Answers 0 with `done` when the unload itself put
// the medium into the destination, a status to end the move with, or 0 to go on.
uint32_t UnloadSource(_tagDCSLDR* loader, uint32_t source, uint32_t destination, bool* done)
    SUP_REQUIRES(loader->common.deviceLockPin) {
  *done = false;
  _tagDCSDEV* drive = PinElementDrive(loader, source);
  if (drive == nullptr) return SVC_OK;
  // These three failures do not stop an unload: the drive is not ready, has just been cleaned, or
  // reports no medium. Other failures end the move before the drive is touched.
  uint32_t status = DriveCommand(drive, DCS_IOCMD_WAIT_READY, 0);
  if (status != SVC_OK && status != DCS_STATUS_DRIVE_NOT_READY && status != DCS_STATUS_CLEANED &&
      status != DCS_STATUS_NO_MEDIA) {
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
    return status;
  }
  // The result of the unload is ignored on purpose, as the element statuses read next show what
  // really happened to the medium.
  SUP_IGNORE_STATUS(DriveCommand(drive, DCS_IOCMD_LOAD, 0));
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
  uint32_t sourceFull = 0;
  uint32_t destinationFull = 0;
  status = BothStatuses(loader, source, destination, &sourceFull, &destinationFull);
  if (status != SVC_OK) return status;
  // LoaderMove saw the destination empty beforehand, so a full destination and an empty source
  // mean the unload carried the medium across. A physical move now would fail on an empty source.
  // The flag makes later moves out of a drive skip the unload step.
  if (sourceFull == 0 && destinationFull != 0) {
    loader->disableMoveEject.store(1);
    *done = true;
    return SVC_OK;
  }
  // Both elements reading full contradicts the earlier look at an empty destination. The loader is
  // told to initialise its element status, no physical move follows, and that command's status
  // becomes the move's result.
  if (sourceFull != 0 && destinationFull != 0) {
    loader->disableMoveEject.store(1);
    *done = true;
    return LoaderCommand(loader, DCS_IOCMD_PHY_INIT_ELEMENT_STATUS, 0);
  }
  return SVC_OK;
}

// Handles a failed physical move out of a drive. A not-ready failure leads to a load command and
// another attempt. Other failures ask the drive about cleaning, and a non-zero answer there takes
// the place of the original failure.
uint32_t AfterFailedMove(_tagDCSLDR* loader, uint32_t source, uint32_t destination,
                         uint32_t failure) SUP_REQUIRES(loader->common.deviceLockPin) {
  _tagDCSDEV* drive = PinElementDrive(loader, source);
  if (drive == nullptr) return failure;
  uint32_t status = failure;
  if (failure == DCS_STATUS_DRIVE_NOT_READY) {
    status = DriveCommand(drive, DCS_IOCMD_LOAD, 1);
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
    if (status != SVC_OK) return status;
    // Set before the retry so that LoaderMove goes straight to the physical move. Otherwise
    // UnloadSource would undo the load command just given.
    loader->disableMoveEject.store(1);
    return LoaderMove(loader, source, destination);
  }
  const uint32_t cleaning = DriveCommand(drive, DCS_IOCMD_DETECT_CLEANING, 0);
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
  return cleaning != SVC_OK ? cleaning : failure;
}

// Device lock held.
uint32_t LoaderMove(_tagDCSLDR* loader, uint32_t source, uint32_t destination)
    SUP_REQUIRES(loader->common.deviceLockPin) {
  uint32_t sourceFull = 0;
  uint32_t destinationFull = 0;
  uint32_t status = BothStatuses(loader, source, destination, &sourceFull, &destinationFull);
  if (status != SVC_OK) return status;
  // The source is tested first, so a move from an empty element to a full one answers
  // DCS_STATUS_SOURCE_EMPTY. That choice matters later: SignalResult marks the source empty for
  // this status, but leaves the catalog alone for a full destination.
  if (sourceFull == 0) return DCS_STATUS_SOURCE_EMPTY;
  if (destinationFull != 0) return DCS_STATUS_DESTINATION_FULL;
  if (IsDriveElement(source) && loader->disableMoveEject.load() == 0) {
    bool done = false;
    status = UnloadSource(loader, source, destination, &done);
    if (status != SVC_OK || done) return status;
  }
  status = PhysicalMove(loader, source, destination);
  if (status == SVC_OK) {
    // Only a drive needs time to take the medium in; for a slot or a port the physical move is
    // already the end of the job.
    return IsDriveElement(destination) ? AfterMoveIntoDrive(loader, source, destination) : SVC_OK;
  }
  if (!IsDriveElement(source)) return status;
  return AfterFailedMove(loader, source, destination, status);
}

// ---- The drive-side move ----

// A drive of the loader taken for a move: the requesting drive itself, or another one
// allocated for the requesting drive's task and pinned.
struct Reserved {
  // Set for the requesting drive as well as for an allocated one, whereas allocated is true only
  // when Unreserve has a reservation and a pin to give back.
  _tagDCSDEV* drive = nullptr;
  bool allocated = false;
};

uint32_t Reserve(_tagDCSLDR* loader, _tagDCSDEV* requester, uint32_t element, Reserved* reserved) {
  // The requesting drive is used as it stands, without a second allocation or an extra pin.
  // Releasing it afterwards would take it away from its owner, hence allocated stays false.
  if (element == requester->loaderElement) {
    reserved->drive = requester;
    return SVC_OK;
  }
  SVC_HANDLE handle = 0;
  {
    // This path runs without the device lock, so the lock is taken just for the table read and
    // dropped before the allocation call. The caller has checked that the element is a drive
    // element.
    DcsDeviceLock hold(&loader->common);
    handle = loader->driveHandles[element];
  }
  // An element with no drive bound gives the same status as a drive in use. SignalResult passes
  // that status through without marking the source element as failed.
  if (handle == 0) return DCS_STATUS_ALREADY_ALLOCATED;
  SVC_HANDLE allocation = 0;
  if (DcsClsAllocateDeviceByHandle(handle, 0, nullptr, kLoaderKey, requester->common.taskHandle,
                                   &allocation) != SVC_OK) {
    return DCS_STATUS_ALREADY_ALLOCATED;
  }
  uint32_t status = Rel_DcsClsGetDEV(handle, &reserved->drive);
  if (status != SVC_OK) return status;
  reserved->allocated = true;
  return SVC_OK;
}

// Works on a Reserved that was never filled, and a second call does nothing because the fields are
// reset. The release comes before the unpin, as it still needs the drive pointer.
void Unreserve(Reserved* reserved) {
  if (reserved->allocated) {
    SUP_IGNORE_STATUS(DcsClsReleaseDevice(reserved->drive, 0, 0));
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&reserved->drive));
  }
  reserved->drive = nullptr;
  reserved->allocated = false;
}

void SignalElement(_tagDCSDEV* drive, uint32_t element, uint32_t state, uint32_t value) {
  // The record starts zeroed, with the state in its first four bytes and the value in the next
  // four. The meaning of the value depends on the state: uses left for a cleaning cartridge, the
  // error status for a failed element.
  uint8_t record[DCS_SIG_ELEMENT_RECORD_BYTES] = {};
  bytes::PutU32(record, state);
  bytes::PutU32(record + 4, value);
  SUP_IGNORE_STATUS(PrvSig_ElementStatus(drive, element, record));
}

// What the catalog learns of the move's result on the source element.
uint32_t SignalResult(_tagDCSDEV* drive, uint32_t source, Reserved* destination,
                      const MoveRecords& records, uint32_t status) {
  switch (status) {
    case SVC_OK:
    case DCS_STATUS_ALREADY_ALLOCATED:
    case DCS_STATUS_DESTINATION_FULL:
    case DCS_STATUS_NO_MEDIA:
    case 4031:
    // 4467 to 4469 are the refusals by barcode, by job allowance and for a missing barcode
    // declared in dcsxldr_int.h. They say nothing bad about the medium, so the source is not
    // marked as failed.
    case 4467:
    case 4468:
    case 4469:
    case DCS_STATUS_ELEMENT_EXCLUDED:
      return status;
    case DCS_STATUS_SOURCE_EMPTY:
      SignalElement(drive, source, kStateEmpty, 0);
      return status;
    case DCS_STATUS_CLEANED:
    case DCS_STATUS_CARTRIDGE_USED_UP: {
      // A used-up cartridge is recorded with 0 uses, which makes BestCleaningCartridge pass over
      // it from then on. Otherwise the count comes from the record read before the move, for
      // example 3 becoming 2.
      const uint32_t value =
          status == DCS_STATUS_CARTRIDGE_USED_UP ? 0 : UsesAfterCleaning(records);
      SignalElement(drive, source, kStateCleaning, value);
      if (destination->drive != nullptr) {
        const uint32_t cleaned = PrvSig_DeviceCleaned(destination->drive);
        if (cleaned != SVC_OK) return cleaned;
      }
      return status;
    }
    default:
      SignalElement(drive, source, kStateFailed, status);
      return status;
  }
}

// Keeps the drives' bookkeeping in step with the medium. The drive that gave it up loses its home
// element and its mover. The drive that received it remembers the source element and the
// connection that asked, so a medium from element S can later be sent back to S.
void RecordMove(_tagDCSLDR* loader, _tagDCSDEV* requester, Reserved* from, Reserved* to,
                uint32_t source) {
  DcsDeviceLock hold(&loader->common);
  if (from->drive != nullptr) {
    from->drive->homeElement = 0;
    from->drive->mediaMoved = 0;
    from->drive->movedByConnection = DCS_NO_CONNECTION;
  }
  if (to->drive != nullptr) {
    to->drive->homeElement = source;
    to->drive->mediaMoved = 1;
    to->drive->movedByConnection = static_cast<uint32_t>(requester->ownerConnection);
  }
}

// Runs a complete move: loader ready, catalog check, reservations, driver move, bookkeeping,
// signals. The caller must not hold the loader's device lock, because Reserve and RecordMove take
// it themselves. Once reservations have begun there is no early return, so the clean-up at the end
// is reached after a failure too.
uint32_t MoveThroughLoader(_tagDCSLDR* loader, _tagDCSDEV* drive, uint32_t source,
                           uint32_t destination) {
  DCS_IOPB ready;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&ready, DCS_IOCMD_WAIT_READY));
  SVC_VARIANT readyArguments[] = {PrvLdrIopbArgument(&ready)};
  uint32_t status = SvcCallDriver(loader->common.instance, DCS_IOCMD_WAIT_READY, readyArguments);
  if (status != SVC_OK) return status;
  MoveRecords records;
  // Done before any drive is reserved, so an excluded element ends the move with nothing to undo.
  status = CheckElementRecords(drive, loader, source, destination, &records);
  if (status != SVC_OK) return status;
  Reserved from;
  Reserved to;
  if (IsDriveElement(source)) {
    status = Reserve(loader, drive, source, &from);
    // A locked medium cannot leave the drive, so it is unlocked first. This is also why
    // CleaningCycle can lock a cartridge and later move it out without an unlock of its own.
    if (status == SVC_OK && from.drive->mediaLocked != 0) status = DcsClsUnlockMedia(from.drive);
  }
  if (status == SVC_OK && IsDriveElement(destination))
    status = Reserve(loader, drive, destination, &to);
  if (status == SVC_OK) {
    // The actions are pushed before the driver is called, so both elements show the move while it
    // runs. They are popped again after the result has been signalled.
    SUP_IGNORE_STATUS(DcsClsPushElementAction(drive, destination, kActionMoveTo | (source << 16)));
    SUP_IGNORE_STATUS(
        DcsClsPushElementAction(drive, source, kActionMoveFrom | (destination << 16)));
    DCS_IOPB move;
    SUP_IGNORE_STATUS(DcsClsSetupIopb(&move, DCS_IOCMD_MOVE));
    // The drive's address travels as a 64-bit number in the command block. It has meaning only
    // inside this process and only while the caller keeps the drive alive.
    bytes::PutU64(move.bytes + DCS_IOPB_MOVE_DRIVE, reinterpret_cast<uintptr_t>(drive));
    DcsIopbPut32(&move, DCS_IOPB_MOVE_SOURCE, source);
    DcsIopbPut32(&move, DCS_IOPB_MOVE_DESTINATION, destination);
    SVC_VARIANT arguments[] = {PrvLdrIopbArgument(&move)};
    status = SvcCallDriver(loader->common.instance, DCS_IOCMD_MOVE, arguments);
    if (status == SVC_OK) {
      RecordMove(loader, drive, &from, &to, source);
      // The signal's status replaces the move's. If the catalog cannot be told, the move reports
      // that failure although the medium has already changed place.
      status = PrvSig_MoveElement(drive, destination, source);
    }
  }
  status = SignalResult(drive, source, &to, records, status);
  SUP_IGNORE_STATUS(DcsClsCheckTapeAlerts(drive));
  SUP_IGNORE_STATUS(DcsClsPopElementAction(drive, destination));
  SUP_IGNORE_STATUS(DcsClsPopElementAction(drive, source));
  // The reservations go last: SignalResult still reads the destination drive to report it as
  // cleaned.
  Unreserve(&to);
  Unreserve(&from);
  return status;
}

// ---- Cleaning ----

constexpr uint32_t kAnyDrive = 0xFFFFFFFF;

// The cleaning cartridge with the fewest uses left among slots and import/export elements,
// the lowest element on a tie, skipping those already tried; 4306 when none is left.
uint32_t BestCleaningCartridge(_tagDCSDEV* drive, _tagDCSLDR* loader,
                               const std::vector<uint32_t>& tried, uint32_t* best) {
  if (drive->catalogContext == 0) return DCS_STATUS_NO_CLEANING_CARTRIDGE;
  uint32_t slots = 0;
  uint32_t ports = 0;
  {
    DcsDeviceLock hold(&loader->common);
    slots = loader->elementCounts[DCS_GEOMETRY_SLOTS];
    ports = loader->elementCounts[DCS_GEOMETRY_PORTS];
  }
  uint32_t fewest = 0;
  bool found = false;
  uint8_t record[DCS_SIG_STATUS_RECORD_BYTES];
  auto consider = [&](uint32_t element) -> uint32_t {
    if (std::find(tried.begin(), tried.end(), element) != tried.end()) return SVC_OK;
    if (uint32_t status = ReadElementRecord(drive, loader, element, record)) return status;
    const uint32_t state = bytes::GetU32(record + kRecordState);
    const uint32_t uses = bytes::GetU32(record + kRecordStatus);
    if ((state != kStateCleaning && state != kStateCleaningCounted) || uses == 0) return SVC_OK;
    // The comparison is strict and elements are visited in ascending order, so an equal count does
    // not displace an earlier one. With uses of 4, 2 and 2 in three slots, the second slot wins.
    if (!found || uses < fewest) {
      found = true;
      fewest = uses;
      *best = element;
    }
    return SVC_OK;
  };
  // The second condition keeps a large slot count from running into the port elements; the port
  // loop is capped at the last element in the same way.
  for (uint32_t n = 0; n < slots && DCS_FIRST_SLOT_ELEMENT + n < DCS_FIRST_PORT_ELEMENT; ++n) {
    if (uint32_t status = consider(DCS_FIRST_SLOT_ELEMENT + n)) return status;
  }
  for (uint32_t n = 0; n < ports && DCS_FIRST_PORT_ELEMENT + n <= DCS_LAST_ELEMENT; ++n) {
    if (uint32_t status = consider(DCS_FIRST_PORT_ELEMENT + n)) return status;
  }
  return found ? uint32_t{SVC_OK} : uint32_t{DCS_STATUS_NO_CLEANING_CARTRIDGE};
}

// The answers after which CleaningCycle takes the cartridge back and tries the next one. Other
// statuses end the cycle with the cartridge still in the drive.
bool IdentifiedOrForeign(uint32_t status) {
  switch (status) {
    case SVC_OK:
    case 4054:
    case 4055:
    case 4056:
    case 4305:
      return true;
    default:
      return false;
  }
}

// Each cartridge is tried once: one that does not clean goes back to its element and the next
// best is taken.
uint32_t CleaningCycle(_tagDCSDEV* drive, _tagDCSLDR* loader) {
  std::vector<uint32_t> tried;
  // The loop ends because tried grows by one on each pass and BestCleaningCartridge skips what is
  // in it. When no candidate is left, its DCS_STATUS_NO_CLEANING_CARTRIDGE becomes the result.
  for (;;) {
    uint32_t cartridge = 0;
    if (uint32_t status = BestCleaningCartridge(drive, loader, tried, &cartridge)) return status;
    tried.push_back(cartridge);
    const uint32_t into = drive->loaderElement;
    uint32_t status = MoveThroughLoader(loader, drive, cartridge, into);
    // Success arrives as DCS_STATUS_CLEANED, with the cartridge already sent home by the loader
    // move. A plain 0 means the medium became ready in the drive like a tape, so it did not clean
    // and must be looked at and taken back.
    if (status == DCS_STATUS_CLEANED) return SVC_OK;
    if (status != SVC_OK) return status;
    status = DcsClsLockMedia(drive);
    if (status == SVC_OK) {
      SVC_GUID media{};
      status = DcsClsIdentifyMedia(drive, &media);
    }
    if (!IdentifiedOrForeign(status)) return status;
    status = MoveThroughLoader(loader, drive, into, cartridge);
    if (status != SVC_OK) return status;
  }
}

// ---- Inventory ----

constexpr uint32_t kUnidentified = 4302;
constexpr uint32_t kRecordMask = 0;
constexpr uint32_t kRecordMedia = 76;
constexpr uint32_t kMaskStateGiven = 0x1;
constexpr uint32_t kMaskMediaGiven = 0x4;
constexpr uint32_t kActionIdentify = 11;
constexpr uint32_t kStateNeverInventoried = 0;
constexpr uint32_t kStateUnusable = 4;
constexpr uint32_t kStateEmptyToo = 6;
constexpr uint32_t kStateBySerial = 7;
constexpr uint32_t kStateByBarcode = 8;
constexpr uint32_t kIdentifyBindFlag = 0x8;

// Evaluates its argument once and returns from the enclosing function on a failure. It therefore
// suits functions that return uint32_t and have nothing to release at that point.
#define DCS_INVENTORY_STEP(status)                                                       \
  do {                                                                                   \
    const uint32_t step_ = (status);                                                     \
    if (step_ != SVC_OK) {                                                               \
      Msg(TRACE_CRITICAL, "Unexpected error (%e) at %s: %d", step_, __FILE__, __LINE__); \
      return step_;                                                                      \
    }                                                                                    \
  } while (0)

bool UnusableStatus(uint32_t status) {
  return status == 4054 || status == 4055 || status == 4056;
}

// Clears from offset 92 up to 480 and leaves the barcode field that follows untouched.
void EmptyText(uint8_t* record) {
  std::memset(record + kRecordLabel, 0, kRecordBarcode - kRecordLabel);
}

void ClearMedia(uint8_t* record) {
  std::memset(record + kRecordMedia, 0, sizeof(SVC_GUID));
}

// The element's record after a look at the element; false when it stays as it is.
bool UpdatedRecord(bool full, uint32_t driveClass, uint8_t* record) {
  uint32_t state = bytes::GetU32(record + kRecordState);
  uint32_t status = bytes::GetU32(record + kRecordStatus);
  if (!full) {
    // Exclusion survives an empty element. A counted cleaning cartridge does not: once its element
    // is found empty the state becomes 5, and the media id and the text are cleared.
    if (state == kStateExcluded) return false;
    state = kStateEmpty;
    ClearMedia(record);
    EmptyText(record);
  } else {
    switch (state) {
      case kStateNeverInventoried:
      case kStateEmpty:
      case kStateEmptyToo:
        // A medium where none was recorded counts as unidentified until something names it: state
        // 5 becomes state 3 with status 4302. QuickUpdate may then raise it to state 8 through the
        // barcode.
        state = kStateFailed;
        status = kUnidentified;
        EmptyText(record);
        break;
      case kStateCleaning:
        state = kStateCleaningCounted;
        // A cleaning cartridge seen in state 1 starts with 10 uses and moves to state 2. The next
        // inventory leaves state 2 alone, so the count is not set back to 10 each time.
        status = kNewCartridgeUses;
        EmptyText(record);
        break;
      case kStateCleaningCounted:
      case kStateExcluded:
        return false;
      case kStateFailed:
      case kStateUnusable:
        // The stored status decides: 4054 gives state 4 and keeps both the status and the media
        // id. Another value, say 4302, gives state 3 and drops the media id.
        if (UnusableStatus(status)) {
          state = kStateUnusable;
        } else {
          state = kStateFailed;
          status = kUnidentified;
          ClearMedia(record);
        }
        break;
      case kStateBySerial:
        if (driveClass != DCS_CLASS_VIR_TAPE) state = kStateByBarcode;
        EmptyText(record);
        break;
      case kStateByBarcode:
        EmptyText(record);
        break;
      default:
        state = kStateFailed;
        status = kUnidentified;
        ClearMedia(record);
        break;
    }
  }
  bytes::PutU32(record + kRecordState, state);
  bytes::PutU32(record + kRecordStatus, status);
  return true;
}

// Compares the loader's view of one element with its catalog record and writes the result back,
// without moving a medium. It works on the whole record, so fields not touched here are returned
// as they were read.
uint32_t QuickUpdate(_tagDCSDEV* drive, _tagDCSLDR* loader, uint32_t element) {
  const DCS_ELEMENT_RECORD_CALLS& calls = *g_recordCalls.load();
  const SVC_GUID loaderId = PrvDcsObjectId(&loader->common);
  SVC_GUID elementId{};
  uint8_t record[DCS_SIG_STATUS_RECORD_BYTES] = {};
  DCS_INVENTORY_STEP(calls.elementObject(drive->catalogView, &loaderId, element, &elementId));
  DCS_INVENTORY_STEP(calls.getProperty(drive->catalogView, &elementId,
                                       DCS_SIG_PROPERTY_DEVICE_STATUS, sizeof record, 0, record));
  uint32_t full = 0;
  char barcode[DCS_BARCODE_BYTES] = {};
  DCS_INVENTORY_STEP(PrvLdrElementStatus(loader, element, &full, nullptr, sizeof barcode, barcode));
  // A record kept as it is (a counted cleaning cartridge, an excluded element) is not taken
  // over by a barcode either.
  if (!UpdatedRecord(full != 0, drive->common.classId, record)) return SVC_OK;
  SVC_GUID media{};
  // A barcode the catalog does not know is no error. The record then keeps the state UpdatedRecord
  // gave it, such as unidentified.
  if (full != 0 && barcode[0] != '\0' &&
      calls.mapBarcode(drive->catalogView, barcode, &media) == SVC_OK) {
    bytes::PutU32(record + kRecordState, kStateByBarcode);
    std::memcpy(record + kRecordMedia, &media, sizeof media);
    EmptyText(record);
  }
  bytes::PutU32(record + kRecordMask, kMaskStateGiven | kMaskMediaGiven);
  DCS_INVENTORY_STEP(calls.putProperty(drive->catalogView, &elementId,
                                       DCS_SIG_PROPERTY_DEVICE_STATUS, sizeof record, 0, record));
  return SVC_OK;
}

#undef DCS_INVENTORY_STEP

// Clears three particular alert codes from the device's table under its lock. Inventory calls it
// after DcsClsCheckTapeAlerts, so alerts collected by that last check are covered as well.
void DropInventoryAlerts(_tagDCSCOMMON* record) {
  DcsDeviceLock hold(record);
  for (DCS_TAPE_ALERT& alert : record->alerts) {
    if (alert.code == 4116 || alert.code == 4153 || alert.code == 4154) alert = DCS_TAPE_ALERT{};
  }
}

uint32_t IdentifyInLoader(_tagDCSDEV* drive, _tagDCSLDR* loader, uint32_t element, uint32_t flags,
                          SVC_GUID* media, uint32_t* loaded, uint32_t* identifyStatus);

// Brings the catalog's records into line with the loader. DcsClsLoaderInitElemStat calls it with
// the inventory lock held, which keeps the re-init tick out. The device lock must not be held,
// since it is taken here for the counts.
uint32_t Inventory(_tagDCSDEV* drive, _tagDCSLDR* loader, uint32_t force) {
  uint32_t counts[DCS_LOADER_ELEMENT_GROUPS] = {};
  uint32_t bound = 0;
  {
    DcsDeviceLock hold(&loader->common);
    std::memcpy(counts, loader->elementCounts, sizeof counts);
    bound = loader->boundDrives;
  }
  // With 4 drive elements and 3 bound drives the inventory ends here, before a command is sent.
  if (bound != counts[DCS_GEOMETRY_DRIVES]) return DCS_STATUS_NO_BOUND_DRIVE;
  if (force == 0) {
    // The check answers 0 when a new inventory is needed. Its other answers, including the plain
    // DCS_STATUS_NO_REINIT, are returned to the caller as the reason why nothing was done.
    if (uint32_t status = DcsClsCheckInventoryChanged(drive)) return status;
  }
  if (uint32_t status = LoaderCommand(loader, DCS_IOCMD_WAIT_READY, 0)) return status;
  DCS_IOPB init;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&init, DCS_IOCMD_INIT_ELEMENT_STATUS));
  SVC_VARIANT initArguments[] = {PrvLdrIopbArgument(&init)};
  const uint32_t initStatus =
      SvcCallDriver(loader->common.instance, DCS_IOCMD_INIT_ELEMENT_STATUS, initArguments);
  // A failed initialisation is traced and the inventory goes on, as the element statuses are read
  // one by one afterwards and report their own failures.
  if (initStatus != SVC_OK) {
    Msg(DCS_TRACE_LOADER, "Ldr: Failed to initialize element status (%ld) %2.2lx %2.2lx %2.2lx",
        static_cast<long>(initStatus), static_cast<unsigned long>(init.bytes[58]),
        static_cast<unsigned long>(init.bytes[68]), static_cast<unsigned long>(init.bytes[69]));
  }
  // For each kind of element: the first number, the count the loader reports, and the first number
  // that no longer belongs to it. The end cuts off a count too large for its range.
  const struct {
    uint32_t first, count, end;
  } groups[] = {
      {0, counts[DCS_GEOMETRY_DRIVES], DCS_FIRST_SLOT_ELEMENT},
      {DCS_FIRST_SLOT_ELEMENT, counts[DCS_GEOMETRY_SLOTS], DCS_FIRST_PORT_ELEMENT},
      {DCS_FIRST_PORT_ELEMENT, counts[DCS_GEOMETRY_PORTS], DCS_LAST_ELEMENT + 1},
  };
  const bool byLoad = (counts[DCS_GEOMETRY_FLAGS] & DCS_GEOMETRY_IDENTIFY_BY_LOAD) != 0;
  for (const auto& group : groups) {
    for (uint32_t n = 0; n < group.count && group.first + n < group.end; ++n) {
      const uint32_t element = group.first + n;
      // Loading elements one by one is tolerant: a failure is ignored and the next element
      // follows. The bind flag also rules out the barcode shortcut in IdentifyInLoader, so a
      // medium not known by its serial number is loaded and read.
      if (byLoad) {
        SVC_GUID media{};
        uint32_t loaded = 0;
        SUP_IGNORE_STATUS(
            IdentifyInLoader(drive, loader, element, kIdentifyBindFlag, &media, &loaded, nullptr));
        continue;
      }
      if (uint32_t status = QuickUpdate(drive, loader, element)) {
        Msg(TRACE_CRITICAL, "Ldr: Failed to initialize loader %s (%e)", drive->common.name, status);
        return status;
      }
    }
  }
  SUP_IGNORE_STATUS(DcsClsCheckTapeAlerts(drive));
  DropInventoryAlerts(&drive->common);
  DropInventoryAlerts(&loader->common);
  // The marks are cleared only after all elements have been gone through. A QuickUpdate failure
  // returns earlier and leaves them set, so a later inventory without force still finds its reason
  // to run.
  std::atomic_ref<uint32_t>(drive->inventoryChanged).store(0);
  loader->inventoryChanged.store(0);
  return SVC_OK;
}

// ---- Identifying one element ----

enum : uint32_t {
  kIdentifyNoLoad = 0x1,
  kIdentifyKeepIdentified = 0x2,
  kIdentifyKeepFailed = 0x4,
  kIdentifyBind = 0x8,
};

// Puts a medium the identification loaded back where it came from.
uint32_t TakeBack(_tagDCSDEV* drive, _tagDCSLDR* loader, uint32_t element, bool* loaded) {
  SUP_IGNORE_STATUS(DcsClsUnlockMedia(drive));
  const uint32_t status = MoveThroughLoader(loader, drive, drive->loaderElement, element);
  if (status == SVC_OK) *loaded = false;
  return status;
}

uint32_t IdentifyByLoading(_tagDCSDEV* drive, _tagDCSLDR* loader, uint32_t element, uint32_t flags,
                           SVC_GUID* media, bool* loaded, uint32_t* identified) {
  uint32_t status = MoveThroughLoader(loader, drive, element, drive->loaderElement);
  if (status != SVC_OK) return status;
  status = DcsClsLockMedia(drive);
  // A medium that cannot be locked is sent back at once, before loaded is set. The lock failure is
  // reported, not the outcome of the return move.
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(MoveThroughLoader(loader, drive, drive->loaderElement, element));
    return status;
  }
  *loaded = true;
  status = DcsClsIdentifyMedia(drive, media);
  *identified = status;
  if (status != SVC_OK && (flags & kIdentifyKeepFailed) == 0) {
    SUP_IGNORE_STATUS(TakeBack(drive, loader, element, loaded));
    return status;
  }
  if (status == SVC_OK && (flags & kIdentifyBind) != 0) {
    if (uint32_t bound = DcsClsBindPhyMediaId(drive, media)) return bound;
  }
  if (*loaded && (flags & kIdentifyKeepIdentified) == 0) {
    const uint32_t back = TakeBack(drive, loader, element, loaded);
    if (back != SVC_OK) return back;
  }
  return status;
}

// Tries the cheapest evidence first: the serial number, then the barcode, then loading the medium
// into the drive. The first two need a match in the catalog and signal state 7 or 8 with the media
// id found, leaving the medium where it is.
uint32_t IdentifyInLoader(_tagDCSDEV* drive, _tagDCSLDR* loader, uint32_t element, uint32_t flags,
                          SVC_GUID* media, uint32_t* loaded, uint32_t* identifyStatus) {
  const DCS_ELEMENT_RECORD_CALLS& calls = *g_recordCalls.load();
  SUP_IGNORE_STATUS(DcsClsPushElementAction(drive, element, kActionIdentify));
  bool inDrive = false;
  uint32_t identified = SVC_OK;
  uint32_t status = SVC_OK;
  char serial[DCS_MEDIA_SERIAL_BYTES + 1] = {};
  SVC_GUID found{};
  if (DcsClsGetMediaSerialNumber(drive, element, sizeof serial, serial) == SVC_OK &&
      serial[0] != '\0' && calls.mapSerial(drive->catalogView, serial, &found) == SVC_OK) {
    status = PrvSig_ElementStatusObjectId(drive, kStateBySerial, element, &found);
    *media = found;
  } else {
    char barcode[DCS_BARCODE_BYTES] = {};
    uint32_t full = 0;
    const bool mapped =
        (flags & kIdentifyBind) == 0 &&
        PrvLdrElementStatus(loader, element, &full, nullptr, sizeof barcode, barcode) == SVC_OK &&
        barcode[0] != '\0' && calls.mapBarcode(drive->catalogView, barcode, &found) == SVC_OK;
    if (mapped) {
      status = PrvSig_ElementStatusObjectId(drive, kStateByBarcode, element, &found);
      *media = found;
    } else if ((flags & kIdentifyNoLoad) != 0) {
      status = identified = DCS_MEDIA_STATUS_NOT_RECOGNISED;
    } else {
      status = IdentifyByLoading(drive, loader, element, flags, media, &inDrive, &identified);
    }
  }
  SUP_IGNORE_STATUS(DcsClsPopElementAction(drive, element));
  // Both outputs are optional. A match by serial number or barcode leaves loaded at 0 and
  // identifyStatus at 0, even if signalling the catalog failed; that failure shows up in the
  // return value alone.
  if (loaded != nullptr) *loaded = inDrive ? 1 : 0;
  if (identifyStatus != nullptr) *identifyStatus = identified;
  return status;
}

// ---- Re-initialisation ----

uint32_t ReinitTick(uint32_t, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_HANDLE) return SVC_OK;
  DcsPinnedLoader pinned(arguments[0].value.handle);
  _tagDCSLDR* loader = pinned.get();
  if (pinned.status() != SVC_OK) return SVC_OK;
  SVC_HANDLE drives[DCS_LOADER_DRIVE_ELEMENTS];
  // The loader's own jobs (restow) take its drives with the same key: the tick waits for them
  // rather than take a drive from under them.
  const DcsInventoryHold inventory(loader);
  if (!inventory.held()) return SVC_OK;
  {
    // The inventory lock is taken before the device lock. The handles are copied so that the
    // allocations below run without the device lock.
    DcsDeviceLock hold(&loader->common);
    std::memcpy(drives, loader->driveHandles, sizeof drives);
  }
  // A drive like any client's: a drive in use is never disturbed, and none free ends the tick.
  // The loader's own reservation key lets the tick past a loader that is not initialised,
  // which is when the check matters most.
  _tagDCSDEV* drive = nullptr;
  // The first drive that can be allocated and pinned is enough, as it is needed only to ask
  // whether the inventory changed. Empty entries are skipped.
  for (SVC_HANDLE handle : drives) {
    SVC_HANDLE allocation = 0;
    if (handle == 0 ||
        DcsClsAllocateDeviceByHandle(handle, 0, nullptr, kLoaderKey, 0, &allocation) != SVC_OK) {
      continue;
    }
    if (Rel_DcsClsGetDEV(handle, &drive) == SVC_OK) break;
    drive = nullptr;
  }
  if (drive != nullptr) {
    const uint32_t check = DcsClsCheckInventoryChanged(drive);
    // A 0 means that both the loader and this drive are marked as changed. Other answers,
    // including a failed ready command, count as no need for a re-init in this tick.
    if (check == SVC_OK) {
      const uint32_t result = DcsClsScheduleLoaderReinit(loader);
      Msg(DCS_TRACE_LOADER, "Ldr: Loader does need re-init %e", result);
    } else {
      Msg(DCS_TRACE_LOADER, "Ldr: Loader does not need re-init, %e", check);
    }
    SUP_IGNORE_STATUS(DcsClsReleaseDevice(drive, 0, 0));
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
  }
  return SVC_OK;
}

template <typename Call>
uint32_t WithDriveLoader(_tagDCSDEV* drive, Call call) {
  if (drive == nullptr) return SVC_BAD_ARGUMENT;
  if (std::atomic_ref<uint32_t>(drive->boundToLoader).load() == 0) return SVC_NOT_HANDLED;
  DcsPinnedLoader pinned(std::atomic_ref<SVC_HANDLE>(drive->loader).load());
  _tagDCSLDR* loader = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  status = call(loader);
  return status;
}

}  // namespace

void PrvLdrSetElementRecordCalls(const DCS_ELEMENT_RECORD_CALLS* calls) {
  // Only the pointer is stored, and null selects the built-in table, so a load never yields null.
  g_recordCalls.store(calls != nullptr ? calls : &kClientRecordCalls);
}

uint32_t PrvLdrLoaderMove(_tagDCSLDR* loader, DCS_IOPB* iopb)
    SUP_REQUIRES(loader->common.deviceLockPin) {
  // Checks the pointers before the two element numbers are taken from the command block. The
  // numbers go to LoaderMove as they are, with no range check here.
  if (loader == nullptr || iopb == nullptr) return SVC_BAD_ARGUMENT;
  return LoaderMove(loader, DcsIopbGet32(iopb, DCS_IOPB_MOVE_SOURCE),
                    DcsIopbGet32(iopb, DCS_IOPB_MOVE_DESTINATION));
}

uint32_t DcsClsMoveMedia(_tagDCSDEV* drive, uint32_t source, uint32_t destination) {
  // The limit is checked here because deeper code shifts these numbers into the high half of an
  // action word. A null drive is caught by WithDriveLoader.
  if (source > DCS_LAST_ELEMENT || destination > DCS_LAST_ELEMENT) return SVC_BAD_ARGUMENT;
  return WithDriveLoader(drive, [&](_tagDCSLDR* loader) {
    return MoveThroughLoader(loader, drive, source, destination);
  });
}

uint32_t DcsClsLoaderInitElemStat(_tagDCSDEV* drive, uint32_t force) {
  return WithDriveLoader(drive, [&](_tagDCSLDR* loader) {
    // Held for the whole inventory, so it does not overlap a cleaning or a tick of the same
    // loader. A loader without such a lock makes this return 38.
    const DcsInventoryHold inventory(loader);
    if (!inventory.held()) return inventory.status();
    return Inventory(drive, loader, force);
  });
}

uint32_t DcsClsLoaderInitElemStatByHandle(SVC_HANDLE device, uint32_t force) {
  DcsPinnedDevice pinned(device);
  _tagDCSDEV* drive = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  status = DcsClsLoaderInitElemStat(drive, force);
  return status;
}

uint32_t DcsClsIdentifyElement(_tagDCSDEV* drive, uint32_t element, uint32_t flags, SVC_GUID* media,
                               uint32_t* loaded, uint32_t* identifyStatus) {
  if (drive == nullptr || element > DCS_LAST_ELEMENT) return SVC_BAD_ARGUMENT;
  SVC_GUID found{};
  // A drive outside a loader can identify only what is in it, so the element number and the flags
  // play no part. Nothing was loaded by this call, hence loaded is 0.
  if (std::atomic_ref<uint32_t>(drive->boundToLoader).load() == 0) {
    const uint32_t status = DcsClsIdentifyMedia(drive, &found);
    if (media != nullptr) *media = found;
    if (loaded != nullptr) *loaded = 0;
    if (identifyStatus != nullptr) *identifyStatus = status;
    return status;
  }
  return WithDriveLoader(drive, [&](_tagDCSLDR* loader) {
    const uint32_t status =
        IdentifyInLoader(drive, loader, element, flags, &found, loaded, identifyStatus);
    // Written on failure too, so the caller then gets a zero id or whatever was found before the
    // failure; the status must be checked first.
    if (media != nullptr) *media = found;
    return status;
  });
}

uint32_t DcsClsCleanDevice(_tagDCSDEV* drive, uint32_t element) {
  if (drive == nullptr) return SVC_BAD_ARGUMENT;
  // 0xFFFFFFFF lies above the slot range but is let through, standing for the requesting drive's
  // own element. Other elements from the first slot upwards are not drives and are turned away.
  if (element >= DCS_FIRST_SLOT_ELEMENT && element != kAnyDrive) return SVC_NOT_HANDLED;
  return WithDriveLoader(drive, [&](_tagDCSLDR* loader) {
    Reserved reserved;
    uint32_t status = SVC_OK;
    {
      // The block ends the inventory lock before the reservation is given back. The reservation
      // itself is declared outside, so it survives the block and is released on the common path
      // below.
      const DcsInventoryHold inventory(loader);
      if (!inventory.held()) return inventory.status();
      status =
          Reserve(loader, drive, element == kAnyDrive ? drive->loaderElement : element, &reserved);
      if (status == SVC_OK) status = CleaningCycle(drive, loader);
    }
    // Done before Unreserve, which resets the drive pointer. After a failure the flag stays, so
    // the drive still counts as needing cleaning.
    if (status == SVC_OK && reserved.drive != nullptr) reserved.drive->needsCleaning.store(0);
    Unreserve(&reserved);
    return status;
  });
}

uint32_t DcsClsLoaderInventoryChanged(SVC_HANDLE handle) {
  DcsPinnedLoader pinned(handle);
  _tagDCSLDR* loader = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  // The loader's mark comes before the drives' marks. In the opposite order a check running in
  // between would see a marked drive under an unmarked loader, take the mark as stale and clear
  // it.
  loader->inventoryChanged.store(1);
  SVC_HANDLE drives[DCS_LOADER_DRIVE_ELEMENTS];
  {
    DcsDeviceLock hold(&loader->common);
    std::memcpy(drives, loader->driveHandles, sizeof drives);
  }
  for (SVC_HANDLE drive : drives) {
    _tagDCSDEV* device = nullptr;
    // A drive that cannot be pinned is skipped and the others are still marked.
    if (drive == 0 || Rel_DcsClsGetDEV(drive, &device) != SVC_OK) continue;
    std::atomic_ref<uint32_t>(device->inventoryChanged).store(1);
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
  }
  return SVC_OK;
}

// Answers 0 only when the loader and the drive are both marked. A mark on the loader alone gives
// DCS_STATUS_NO_REINIT. No mark on the loader is cleared here; that is left to a finished
// inventory.
uint32_t DcsClsCheckInventoryChanged(_tagDCSDEV* drive) {
  return WithDriveLoader(drive, [drive](_tagDCSLDR* loader) {
    uint32_t status = LoaderCommand(loader, DCS_IOCMD_WAIT_READY, 0);
    if (status != SVC_OK) return status;
    // A pending unit attention is decoded by the drive's test, which may mark the inventory.
    SUP_IGNORE_STATUS(DriveCommand(drive, DCS_IOCMD_TEST_UNIT_READY, 0));
    const bool loaderMarked = loader->inventoryChanged.load() != 0;
    std::atomic_ref<uint32_t> driveMark(drive->inventoryChanged);
    if (loaderMarked && driveMark.load() != 0) return uint32_t{SVC_OK};
    // A drive marked under an unmarked loader holds a leftover, for example when the inventory ran
    // through another drive and cleared only that drive's mark. It is removed and reported with
    // its own status.
    if (!loaderMarked && driveMark.load() != 0) {
      driveMark.store(0);
      return uint32_t{DCS_STATUS_NO_REINIT_CLEARED};
    }
    return uint32_t{DCS_STATUS_NO_REINIT};
  });
}

uint32_t DcsClsCheckInventoryChangedByHandle(SVC_HANDLE device) {
  DcsPinnedDevice pinned(device);
  _tagDCSDEV* drive = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  status = DcsClsCheckInventoryChanged(drive);
  return status;
}

// Does not initialise anything itself: it sets a finished loader back to the not-initialised state
// and calls SvcUpdateRegistration. A loader in another state is left as it is, so an
// initialisation under way is not reset.
uint32_t DcsClsScheduleLoaderReinit(_tagDCSLDR* loader) {
  if (loader == nullptr) return SVC_BAD_ARGUMENT;
  {
    DcsDeviceLock hold(&loader->common);
    std::atomic_ref<uint32_t> state(loader->initState);
    if (state.load() == DCS_INIT_STATE_DONE) state.store(DCS_INIT_STATE_NONE);
  }
  SUP_IGNORE_STATUS(SvcUpdateRegistration());
  return SVC_OK;
}

uint32_t DcsClsScheduleLoaderReinitByHandle(SVC_HANDLE handle) {
  DcsPinnedLoader pinned(handle);
  _tagDCSLDR* loader = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  status = DcsClsScheduleLoaderReinit(loader);
  return status;
}

uint32_t DcsClsScheduleLoaderReinitByDeviceHandle(SVC_HANDLE device) {
  DcsPinnedDevice pinned(device);
  _tagDCSDEV* drive = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  status =
      WithDriveLoader(drive, [](_tagDCSLDR* loader) { return DcsClsScheduleLoaderReinit(loader); });
  return status;
}

uint32_t DcsClsLdrAllocateLoaderEventManager(_tagDCSLDR* loader) {
  if (loader == nullptr) return SVC_BAD_ARGUMENT;
  // A second call keeps the existing timer. The timer gets the loader's handle instead of a
  // pointer, so a tick has to pin the loader before using it.
  if (loader->reinitTimer != 0) return SVC_OK;
  SVC_VARIANT user{};
  user.type = SVC_VT_HANDLE;
  user.value.handle = loader->common.instanceHandle;
  // The first tick a period after the start: the start binds the drives the tick allocates.
  return SvcAllocateTimerEx(ReinitTick, kReinitTimerName, kReinitPeriodMs, 1,
                            loader->common.instanceHandle, &user, &loader->reinitTimer);
}

uint32_t DcsClsLdrReleaseLoaderEventManager(_tagDCSLDR* loader) {
  if (loader == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE timer = loader->reinitTimer;
  if (timer == 0) return SVC_OK;
  // The field is cleared before the timer is released, so a repeated call finds 0 and returns
  // SVC_OK without releasing the same timer twice.
  loader->reinitTimer = 0;
  return SvcReleaseTimer(timer);
}
