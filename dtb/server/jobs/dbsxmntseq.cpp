// The mount sequence of a device: the medium an operator put into a stand-alone drive, or the
// first that mounts in a seven-pass scan of the loader's elements; and the reverse steps,
// cleaning and retensioning. Runs on the device's preparation thread; lock rules are those of
// dbsxmnt_int.h.
#include <cstring>

#include "dbsxjlog_int.h"
#include "dbsxmnt_int.h"
#include "dbsxmntmed_int.h"
#include "dbsxrights_int.h"
#include "dbsxtsklog_int.h"
#include "dcs/device.h"
#include "dcs/status.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/texts.h"
#include "dtb/walk.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/message.h"
#include "sup/secret.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

// The table kPassStatus in IsCandidate has one entry for each pass, so this count and that table
// change together.
constexpr uint32_t kPasses = 7;
// Elements are numbered in two ranges. With the limits below, storage can reach from 100 to 1299
// and import/export from 1300 to 1503, so the ranges touch but do not overlap, and the highest
// number still fits a map of 1,504 elements.
constexpr uint32_t kStorageFirst = 100;
constexpr uint32_t kImportExportFirst = 1300;
// The library inventory's element map holds 1,504 elements: storage and import/export.
constexpr uint32_t kStorageLimit = 1200;
constexpr uint32_t kImportExportLimit = 204;
// Word indexes into otherInfo of the loader's object. PrvMNTGetLoaderCounts reads the two counts
// and the flag word from there.
constexpr uint32_t kLoaderStorageWord = 9;
constexpr uint32_t kLoaderImportExportWord = 10;
constexpr uint32_t kLoaderFlagsWord = 11;
constexpr uint32_t kLoaderScanImportExport = 0x1;
// Byte offsets into an element's state record, read by PrvMNTGetElementState after it has checked
// the record's length.
constexpr uint32_t kElementStatusAt = 4;
constexpr uint32_t kElementMediumAt = 76;
constexpr uint32_t kIdentifyOption = 14;
// Together these bound the wait in LclMNTCheckLoaderInit: 120 waits of 1000 ms are about two
// minutes, not counting the time the controller calls take themselves.
constexpr uint32_t kLoaderInitSteps = 120;
constexpr uint32_t kLoaderInitStepMs = 1000;
constexpr uint32_t kRightModify = 4;
constexpr uint32_t kNoRights = 1001;
// The one mount failure that ends the loader scan at once; after other mount failures the scan
// unloads and goes on to the next element.
constexpr uint32_t kMountRefused = 4067;
constexpr uint32_t kMsgCleaningFailed = 0x1E003E;
constexpr uint32_t kMsgCleaned = 0x1E003F;
constexpr uint32_t kAutoFormatMask = 0x3;
constexpr uint32_t kOptionEjectAtEnd = 0x40000;
constexpr uint32_t kOptionRetension = 0x20000;
// These four identification results do not rule a cartridge out: LclMNTMountMedia may still format
// or import it, depending on the device's rules.
constexpr uint32_t kBlank = 4056;
constexpr uint32_t kForeign = DCS_STATUS_MEDIA_UNKNOWN;
constexpr uint32_t kUnreadable = 4055;
constexpr uint32_t kUnknownFormat = 4014;

// Both the all-zero and the all-ones id count as no medium. LclMNTIdentifyElement stores a zero id
// for a cartridge it could not name, and the loader scan then skips the compatibility check that
// needs a real id.
bool IsValidId(const SVC_GUID& id) {
  static constexpr SVC_GUID kNone{};
  static constexpr SVC_GUID kInvalid{{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};
  return std::memcmp(&id, &kNone, sizeof id) != 0 && std::memcmp(&id, &kInvalid, sizeof id) != 0;
}

// Request failures that cost the scan one element rather than the whole mount.
// LclMNTIdentifyElement turns them into SVC_OK with the skip flag set, provided that a cartridge
// left in the drive could be put back.
bool IsSkipAnswer(uint32_t status) {
  switch (status) {
    case 4019:
    case 4037:
    case 4418:
    case 4467:
    case 4468:
    case 4469:
    case 4470:
      return true;
    default:
      return false;
  }
}

// Identification results after which the cartridge stays in the drive as a candidate without an
// id, instead of going back to its slot.
bool LeavesCandidate(uint32_t status) {
  return status == kUnknownFormat || status == kForeign || status == kUnreadable ||
         status == kBlank;
}

// Alert codes that make LclMNTUnloadElement eject the cartridge of a stand-alone drive even when
// neither the caller nor the options ask for it.
bool IsEndOfMedia(uint32_t status) {
  return status == 4008 || status == 4033 || status == 4034 || status == 4039 || status == 4041;
}

uint32_t SetState(DTBTASK* task, uint32_t state) {
  return DtbClsSetTaskState(task, state);
}

// Holds the database lock for the one log call. Callers in this sequence ignore the result, so a
// failed log entry does not change the outcome of a mount.
uint32_t LogError(DTBTASK* task, uint32_t section, uint32_t status, const char* text) {
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsLogErrorString(&task->request, task->log, section, status, text);
  });
}

uint32_t LogMessage(DTBTASK* task, uint32_t section, uint32_t message, const char* text) {
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsLogStringString(&task->request, task->log, section, SvcGetMessagePtr(message),
                                 text);
  });
}

// Pass p takes an element when its status is the pass's; passes 0 and 1 also need the medium
// the inventory saw there to pass the compatibility check. Task lock held.
bool IsCandidate(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t pass, uint32_t status,
                 const SVC_GUID& medium) {
  // Indexed by pass. Code 8 stands twice: an element with code 8 and an incompatible medium is
  // refused in pass 1 but taken in pass 6, where the check no longer applies. Code 7 has no second
  // entry, so an incompatible medium there is not taken at all.
  static constexpr uint32_t kPassStatus[kPasses] = {7, 8, 0, 6, 4, 3, 8};
  // The range test comes first because it guards the table index.
  if (pass >= kPasses || status != kPassStatus[pass]) return false;
  if (pass > 1) return true;
  return LclMNTIsMediaCompatibleLocked(context, device, &medium) == SVC_OK;
}

}  // namespace

// The answer goes out through skip, while the return value stays SVC_OK. The medium is
// dereferenced without a test and must not be null, and the caller holds the task lock, as
// IsCandidate requires.
uint32_t LclMNTCheckPassElemStatus(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t pass,
                                   uint32_t elementStatus, const SVC_GUID* medium, uint32_t* skip) {
  *skip = IsCandidate(context, device, pass, elementStatus, *medium) ? 0 : 1;
  return SVC_OK;
}

// ---- Medium in the drive ----

uint32_t LclMNTLockMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  const uint32_t state = PrvMNTReadDevice(task, device).state;
  // A repeated call is harmless. In the loader scan the identification may already have left the
  // cartridge locked and the bit set, and then no second lock is sent.
  if ((state & DTB_DEV_LOCKED) != 0) return SVC_OK;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Locking media in %s", device->head.name);
  const SVC_HANDLE handle = PrvMNTReadDevice(task, device).handle;
  uint32_t status = SVC_OK;
  // After an eject the operator may have exchanged the cartridge, so the media check has to pass
  // before the lock is tried. If either call fails, both state bits stay as they were and the next
  // attempt makes the check again.
  if ((state & DTB_DEV_EJECTED) != 0) status = EntDcsCheckMediaNotChanged(handle);
  if (status == SVC_OK) status = EntDcsLockMedia(handle);
  if (status != SVC_OK) {
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error locking device %s (%ld)", device->head.name,
        static_cast<long>(status));
    return status;
  }
  // Both bits change under one hold of the task lock, so no other holder of the lock sees the
  // device as locked and ejected at once.
  PrvWithTaskLock(task, [&] {
    device->state = (device->state | DTB_DEV_LOCKED) & ~uint32_t{DTB_DEV_EJECTED};
    return 0;
  });
  return SVC_OK;
}

// The LOCKED bit falls only after the controller has unlocked the drive. On failure it stays set,
// so that a later call tries again instead of returning early.
uint32_t LclMNTUnlockMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  if ((PrvMNTReadDevice(task, device).state & DTB_DEV_LOCKED) == 0) return SVC_OK;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Unlocking media in %s", device->head.name);
  const uint32_t status = EntDcsUnlockMedia(PrvMNTReadDevice(task, device).handle);
  if (status != SVC_OK) {
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error unlocking device %s (%ld)", device->head.name,
        static_cast<long>(status));
    return status;
  }
  PrvMNTClearDeviceBits(task, device, DTB_DEV_LOCKED);
  return SVC_OK;
}

// Undoes LclMNTMountMedia: release the medium's object, dismount at the controller, record the
// dismount, then unlock the drive. The first two are best effort; the status returned is that of
// the drive's unlock. A device that is not mounted goes straight to the unlock, which makes this
// usable after a mount that failed halfway.
uint32_t LclMNTDismountMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  const uint32_t state = PrvMNTReadDevice(task, device).state;
  if ((state & DTB_DEV_MOUNTED) != 0) {
    Msg(DTB_TRACE_DTBDEV, "Mnt: Dismounting media in device %s", device->head.name);
    // Copied under the task lock before the dismount is recorded, so the object released is the
    // one the device held, and the object call itself runs without the lock.
    const SVC_GUID medium = PrvWithTaskLock(task, [&] { return device->currentMedium; });
    SUP_IGNORE_STATUS(EntUnlockObject(task->clientView, &medium));
    if ((state & DTB_DEV_CONNECTED) != 0)
      SUP_IGNORE_STATUS(EntDcsDismountMedia(PrvMNTReadDevice(task, device).handle));
    PrvWithTaskLock(task, [&] { return LclMNTSetMediaDeviceDismounted(context, device); });
  }
  const uint32_t status = LclMNTUnlockMedia(context, device);
  if (status != SVC_OK)
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error mounting device %s (%ld)", device->head.name,
        static_cast<long>(status));
  return status;
}

// ---- Elements ----

uint32_t LclMNTUnloadElement(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t eject) {
  DTBTASK* task = context->task;
  uint32_t state = 0;
  uint32_t element = 0;
  uint32_t alertCode = 0;
  // State, slot and alert code are taken in one hold of the lock, so that the decisions below rest
  // on values that belong together.
  PrvWithTaskLock(task, [&] {
    state = device->state;
    element = device->loadedElement;
    alertCode = device->alertCode;
    return 0;
  });
  // With nothing loaded there is work only for an explicit eject. Error paths can therefore call
  // this without knowing whether a cartridge is in the drive.
  if ((state & DTB_DEV_LOADED) == 0 && eject == 0) return SVC_OK;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Unloading media in %s", device->head.name);
  const bool inLoader = (state & DTB_DEV_IN_LOADER) != 0;
  const bool connected = (state & DTB_DEV_CONNECTED) != 0;
  const SVC_HANDLE handle = PrvMNTReadDevice(task, device).handle;
  uint32_t status = SVC_OK;
  // In a loader the cartridge goes back to the slot it came from: one loaded from element 105
  // moves from the drive to 105. If the move fails, LOADED stays set and the cartridge still
  // counts as being in the drive.
  if ((state & DTB_DEV_LOADED) != 0 && inLoader) {
    SUP_IGNORE_STATUS(SetState(task, DTB_MNT_STATE_UNLOADING));
    Msg(DTB_TRACE_DTBDEV, "Mnt: Moving media from device %s to storage %ld", device->head.name,
        static_cast<long>(element));
    if (connected) status = EntDcsMoveMedia(handle, device->driveElement, element);
    SUP_IGNORE_STATUS(SetState(task, DTB_MNT_STATE_RUNNING));
    if (status == SVC_OK) PrvMNTClearDeviceBits(task, device, DTB_DEV_LOADED);
  } else if (eject != 0 || (context->options & kOptionEjectAtEnd) != 0 || IsEndOfMedia(alertCode)) {
    Msg(DTB_TRACE_DTBDEV, "Mnt: Ejecting media in device %s", device->head.name);
    // A loader device gets here only with LOADED already clear, because the branch above takes the
    // loaded case. No eject is sent for it.
    if (inLoader) {
      PrvMNTClearDeviceBits(task, device, DTB_DEV_LOADED);
    } else {
      // The bits change only if the eject succeeded. EJECTED then makes the next LclMNTLockMedia
      // check the media before it locks.
      if (connected) status = EntDcsEjectMedia(handle);
      if (status == SVC_OK)
        PrvWithTaskLock(task, [&] {
          device->state = (device->state | DTB_DEV_EJECTED) & ~uint32_t{DTB_DEV_LOADED};
          return 0;
        });
    }
  } else {
    // A stand-alone drive without a reason to eject keeps its cartridge; just the bookkeeping says
    // unloaded, so the next mount can use the same cartridge without an operator.
    PrvMNTClearDeviceBits(task, device, DTB_DEV_LOADED);
  }
  if (status != SVC_OK)
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error unloading device %s (%ld)", device->head.name,
        static_cast<long>(status));
  return status;
}

// Brings the cartridge of one element into the drive. For a stand-alone drive the element number
// has no meaning and the operator has already done the loading, so only LOADED is set.
uint32_t LclMNTLoadElement(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t element) {
  DTBTASK* task = context->task;
  uint32_t state = PrvMNTReadDevice(task, device).state;
  const bool inLoader = (state & DTB_DEV_IN_LOADER) != 0;
  if ((state & DTB_DEV_LOADED) != 0) {
    // After a scan's identification the wanted element is usually in the drive already, and a
    // second move would fail to find it in its slot.
    if (inLoader && PrvWithTaskLock(task, [&] { return device->loadedElement; }) == element)
      return SVC_OK;
    // The drive has to be empty before the next move. With 105 loaded and 107 wanted, the first
    // move returns the cartridge to 105 and the second fetches 107; if the first fails, the second
    // is not tried.
    const uint32_t unloaded = LclMNTUnloadElement(context, device, 0);
    if (unloaded != SVC_OK) return unloaded;
    PrvMNTClearDeviceBits(task, device, DTB_DEV_LOADED);
  }
  Msg(DTB_TRACE_DTBDEV, "Mnt: Loading media in %s", device->head.name);
  uint32_t status = SVC_OK;
  if (inLoader) {
    SUP_IGNORE_STATUS(SetState(task, DTB_MNT_STATE_LOADING));
    Msg(DTB_TRACE_DTBDEV, "Mnt: Moving media to device %s from storage %ld", device->head.name,
        static_cast<long>(element));
    status = EntDcsMoveMedia(PrvMNTReadDevice(task, device).handle, element, device->driveElement);
    SUP_IGNORE_STATUS(SetState(task, DTB_MNT_STATE_RUNNING));
    // The slot is recorded together with LOADED, because LclMNTUnloadElement later uses
    // loadedElement as the target of the way back.
    if (status == SVC_OK)
      PrvWithTaskLock(task, [&] {
        device->loadedElement = element;
        device->state |= DTB_DEV_LOADED;
        return 0;
      });
  } else {
    PrvMNTSetDeviceBits(task, device, DTB_DEV_LOADED);
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(LclMNTUnloadElement(context, device, 0));
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error loading device %s (%ld)", device->head.name,
        static_cast<long>(status));
  }
  return status;
}

namespace {

// A cartridge the identification left locked in the drive is unlocked and put back where it
// came from.
uint32_t PutBack(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  // The unlock comes before the move. If it fails, the cartridge is left where it is and the
  // caller gets the unlock's status.
  const uint32_t status = LclMNTUnlockMedia(context, device);
  return status != SVC_OK ? status : LclMNTUnloadElement(context, device, 0);
}

}  // namespace

uint32_t LclMNTIdentifyElement(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t element,
                               uint32_t* skip) {
  DTBTASK* task = context->task;
  *skip = 0;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Identifying media in device %s", device->head.name);
  SUP_IGNORE_STATUS(SetState(task, DTB_MNT_STATE_IDENTIFYING));
  // Three separate results come back: the medium's id, whether a cartridge is now in the drive,
  // and the status of the identification itself. They are independent of the request's own status.
  SVC_GUID medium{};
  uint32_t loaded = 0;
  uint32_t identified = 0;
  const uint32_t status = EntDcsIdentifyElement(PrvMNTReadDevice(task, device).handle, element,
                                                kIdentifyOption, &medium, &loaded, &identified);
  // Recorded before any status is judged. PutBack works from these bits; without them its unlock
  // and its unload would both return SVC_OK having done nothing.
  if (loaded != 0)
    PrvWithTaskLock(task, [&] {
      device->loadedElement = element;
      device->state |= DTB_DEV_LOADED | DTB_DEV_LOCKED;
      return 0;
    });
  // The device controller answers a failed identification with the identification's status;
  // only another status is a failure of the request. A cartridge such a failure left in the
  // drive goes back first, so that neither the next slot nor the next mount finds it full.
  if (status != SVC_OK && status != identified) {
    const uint32_t back = loaded != 0 ? PutBack(context, device) : uint32_t{SVC_OK};
    // For a failure that is not a skip answer, the caller gets that failure even if the way back
    // failed too. For a skip answer, a failed way back takes precedence, since a full drive would
    // spoil the next element.
    if (!IsSkipAnswer(status)) return status;
    if (back != SVC_OK) return back;
    *skip = 1;
    return SVC_OK;
  }
  if (identified == SVC_OK) {
    PrvWithTaskLock(task, [&] {
      device->currentMedium = medium;
      return 0;
    });
  } else if (LeavesCandidate(identified)) {
    // The id is emptied so that the one of an earlier cartridge does not linger. The scan then
    // leaves the decision to LclMNTMountMedia, which formats, imports or refuses.
    PrvWithTaskLock(task, [&] {
      device->currentMedium = SVC_GUID{};
      return 0;
    });
  } else {
    // Any other identification result rules the cartridge out. It goes back to its slot and the
    // caller sees SVC_OK with skip set to 1.
    const uint32_t back = PutBack(context, device);
    if (back != SVC_OK) return back;
    *skip = 1;
  }
  if (identified != SVC_OK)
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error identifying device %s (%ld)", device->head.name,
        static_cast<long>(identified));
  return SVC_OK;
}

// ---- Mount ----

uint32_t LclMNTMountMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  // Each stage below runs only while the status is SVC_OK, and a failure after this lock falls
  // through to the one cleanup at the end. A failed lock returns before that cleanup and leaves
  // unloading to the caller.
  uint32_t status = LclMNTLockMedia(context, device);
  if (status != SVC_OK) return status;
  if ((PrvMNTReadDevice(task, device).state & DTB_DEV_MOUNTED) != 0) return SVC_OK;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Mounting media in device %s", device->head.name);
  SUP_IGNORE_STATUS(SetState(task, DTB_MNT_STATE_MOUNTING));
  const SVC_HANDLE handle = PrvMNTReadDevice(task, device).handle;
  // The rules are copied under the task lock, so the choices below rest on one set of values while
  // the slow controller calls run without the lock.
  const DTBMNT_RULES rules = PrvWithTaskLock(task, [&] { return *PrvMNTRulesOf(context, device); });
  SVC_GUID medium{};
  char name[DTB_OBJECT_NAME_BYTES] = {};
  char password[64] = {};
  const uint32_t identified =
      EntDcsIdentifyMedia(handle, &medium, sizeof name, name, sizeof password, password);
  // The identification writes the password out, but nothing here needs it, so it is wiped before
  // any branch or return.
  PrvWipeSecret(password, sizeof password);
  PrvWithTaskLock(task, [&] {
    device->currentMedium = identified == SVC_OK ? medium : SVC_GUID{};
    return 0;
  });
  if (identified != SVC_OK) {
    // The low two bits of the media options decide: 1 allows formatting of blank, foreign,
    // unreadable and unknown cartridges, 2 of blank ones only, 0 and 3 of none. Options of 0x6,
    // for example, give 2. A foreign cartridge may also go on through importForeign, whatever
    // these bits say.
    const uint32_t format = rules.mediaOptions & kAutoFormatMask;
    bool goOn = false;
    if (identified == kBlank)
      goOn = format == 1 || format == 2;
    else if (identified == kForeign)
      goOn = rules.importForeign != 0 || format == 1;
    else if (identified == kUnreadable || identified == kUnknownFormat)
      goOn = format == 1;
    status = identified;
    if (goOn) {
      DTBTSK_MEDIA* entry = nullptr;
      // Importing wins over formatting: a foreign cartridge with importForeign set is added to the
      // database even if the format value is 1.
      status = rules.importForeign != 0 && identified == kForeign
                   ? LclMNTAddMediaToDatabase(context, device, &entry)
                   : LclMNTFormatMedia(context, device, &entry);
      if (status == SVC_OK && entry != nullptr)
        PrvWithTaskLock(task, [&] {
          device->currentMedium = entry->head.item.tag;
          return 0;
        });
    }
  }
  if (status == SVC_OK) {
    // Read again from the device, because formatting or importing may have given the cartridge a
    // new id since the identification.
    medium = PrvWithTaskLock(task, [&] { return device->currentMedium; });
    status = LclMNTIsMediaCompatible(context, device, &medium);
  }
  DTBTSK_MEDIA* entry = nullptr;
  if (status == SVC_OK) {
    entry = PrvWithTaskLock(task, [&] { return PrvMNTFindMedia(context, &medium); });
    if (entry == nullptr) status = DTB_MNT_STATUS_LOST_MEDIUM;
  }
  if (status == SVC_OK) status = LclMNTReFormatMedia(context, device, entry);
  if (status == SVC_OK) {
    // The re-format step lies between, so the id to mount is once more taken from the device and
    // not from the earlier copy.
    medium = PrvWithTaskLock(task, [&] { return device->currentMedium; });
    status = EntDcsMountMedia(handle, &medium);
  }
  if (status == SVC_OK) {
    DCSMED parameters{};
    status = EntDcsGetMediaParameters(handle, &parameters);
    if (status == SVC_OK)
      PrvWithTaskLock(task, [&] {
        device->parameters = parameters;
        return 0;
      });
  }
  // The second compatibility check has to follow the stored parameters and the controller's mount;
  // the first one could go by the medium's id alone.
  if (status == SVC_OK) status = LclMNTIsMountedMediaCompatible(context, device);
  bool objectLocked = false;
  if (status == SVC_OK) {
    status = EntLockObject(task->clientView, &medium);
    objectLocked = status == SVC_OK;
  }
  if (status == SVC_OK)
    status = PrvWithTaskLock(task, [&] { return LclMNTSetMediaDeviceMounted(context, device); });
  if (status != SVC_OK) {
    // Locked but not recorded as mounted: the dismount below would not unlock it.
    if (objectLocked) SUP_IGNORE_STATUS(EntUnlockObject(task->clientView, &medium));
    SUP_IGNORE_STATUS(LclMNTDismountMedia(context, device));
    // Only the low byte of the mode counts, so 0x101 is also reading. When reading, three
    // particular failures do not force the cartridge out, and neither does a stop of the task.
    // Other failures eject it from a stand-alone drive; in a loader a loaded cartridge moves back
    // to its slot in either case.
    const bool reading = (context->mode & 0xFF) == 1;
    const bool keep = status == SVC_STOP_REQUESTED ||
                      (reading && (status == 1045 || status == 1417 || status == 1046));
    SUP_IGNORE_STATUS(LclMNTUnloadElement(context, device, keep ? 0 : 1));
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error mounting device %s (%ld)", device->head.name,
        static_cast<long>(status));
  }
  return status;
}

uint32_t LclMNTMountDevice_Single(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  if ((PrvMNTReadDevice(task, device).state & DTB_DEV_PREPARED) != 0) return SVC_OK;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Mounting or formatting media in standalone device %s",
      device->head.name);
  uint32_t status = LclMNTLoadElement(context, device, 0);
  if (status == SVC_OK) status = LclMNTMountMedia(context, device);
  if (status == SVC_OK) {
    // PREPARED is set only after the whole mount succeeded. It makes a repeated mount return at
    // once and tells PrvMNTDismountDevice that there is something to undo.
    PrvMNTSetDeviceBits(task, device, DTB_DEV_PREPARED);
  } else {
    Msg(DTB_TRACE_DTBDEV, "Mnt: Error mounting or formatting in standalone device %s (%ld)",
        device->head.name, static_cast<long>(status));
  }
  return status;
}

// A library whose initialisation still runs (after its node started) answers 4466: the mount
// asks again a step at a time, within a bound, rather than raise the answer as an alert; a
// stop of the task ends the wait.
uint32_t LclMNTCheckLoaderInit(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  const SVC_HANDLE handle = PrvMNTReadDevice(task, device).handle;
  uint32_t status = EntDcsInitializeLoader(handle, 0);
  for (uint32_t step = 0; status == DCS_STATUS_LOADER_NOT_READY && step < kLoaderInitSteps;
       ++step) {
    uint32_t flags = SVC_OK;
    {
      // The guard's scope ends before the controller is asked again, so the task lock is not held
      // across that call. The stop flags are read under the same hold as the wait.
      PrvTaskGuard lock(task);
      PrvMNTWaitForChangeLocked(task, kLoaderInitStepMs);
      flags = DtbClsCheckLockedTaskFlags(task);
    }
    if (flags != SVC_OK) return flags;
    status = EntDcsInitializeLoader(handle, 0);
  }
  if (status == SVC_OK || status == DCS_STATUS_LOADER_RESET_CHECKS) {
    // A library that was just initialised may hold other cartridges than before, so this drive's
    // marks are dropped and its elements can be tried again. The answer LOADER_INITIALIZED below
    // counts as success too but keeps the marks.
    PrvTSKResetCheckForAllElements(context->task, device);
    return SVC_OK;
  }
  return status == DCS_STATUS_LOADER_INITIALIZED ? uint32_t{SVC_OK} : status;
}

uint32_t PrvMNTGetLoaderCounts(const _tagDTBOBJECT& loader, uint32_t* storage,
                               uint32_t* importExport) {
  const uint32_t stored = loader.otherInfo[kLoaderStorageWord];
  // Import/export elements count only if the loader's flag asks for them: 40 slots and 10 ports
  // with the flag clear give 40 and 0.
  const uint32_t ports = (loader.otherInfo[kLoaderFlagsWord] & kLoaderScanImportExport) != 0
                             ? loader.otherInfo[kLoaderImportExportWord]
                             : 0;
  // Larger counts would run storage numbers into the import/export range or leave the element map.
  // The outputs are written only when both counts fit.
  if (stored > kStorageLimit || ports > kImportExportLimit) return SVC_BAD_ARGUMENT;
  *storage = stored;
  *importExport = ports;
  return SVC_OK;
}

uint32_t PrvMNTGetElementState(const uint8_t* record, uint32_t length, uint32_t* code,
                               SVC_GUID* medium) {
  // A record shorter than its layout is a read error, not a status of zeros.
  if (record == nullptr || length < DTB_ELEMENT_STATE_BYTES) return SVC_SHORT_READ;
  *code = bytes::GetU32(record + kElementStatusAt);
  *medium = DtbGetObjectId(record + kElementMediumAt);
  return SVC_OK;
}

namespace {

uint32_t ReadLoader(DTBTASK* task, const SVC_GUID& loader, uint32_t* storage,
                    uint32_t* importExport) {
  _tagDTBOBJECT record{};
  const uint32_t status = EntGetObject(task->clientView, &loader, 0, &record);
  if (status != SVC_OK) return status;
  return PrvMNTGetLoaderCounts(record, storage, importExport);
}

// The element's status code and the medium the inventory saw in it. 1001 from the object
// read, the rights check or the record read lets the scan pass the element by.
uint32_t ReadElement(DTBTASK* task, const SVC_GUID& loader, uint32_t element, uint32_t* code,
                     SVC_GUID* medium) {
  _tagDTBOBJECT object{};
  uint32_t status = EntGetElementObject(task->clientView, &loader, element, &object);
  if (status != SVC_OK) return status;
  // The database lock covers the rights check alone and is released before the property is read.
  status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsCheckRights(&task->request, nullptr, &object.objectId, kRightModify);
  });
  if (status != SVC_OK) return status;
  uint8_t record[DTB_ELEMENT_STATE_BYTES] = {};
  uint32_t length = 0;
  status = EntGetPropertyEx(task->clientView, &object.objectId, nullptr, DTB_PRP_ELEMENT_STATE,
                            sizeof record, 0, &length, record);
  if (status != SVC_OK) return status;
  return PrvMNTGetElementState(record, length, code, medium);
}

// Whether another drive of the task in the same loader has the element marked: it is being
// tried there, or was. Each drive resets only its own marks, so a drive whose loader
// initialisation reset them never takes an element the other holds. Task lock held.
bool IsCheckedByAnotherDrive(const DTBTSK_DEVICE* device, uint32_t element) {
  bool checked = false;
  // The walk ends at the first drive that has the mark, or when the handles run out.
  for (SVC_HANDLE entry = 0;
       !checked && SvcGetNextHandle(HANDLE_TYPE_TASK_DEVICE, &entry) == SVC_OK && entry != 0;) {
    // The pin keeps the other device while its fields are compared; a handle that can no longer be
    // held is passed over.
    PrvPinned<DTBTSK_DEVICE, HANDLE_TYPE_TASK_DEVICE> other(entry);
    if (!other.held()) continue;
    // Element numbers have meaning only within one loader, so the loader ids must match before the
    // marks are compared.
    checked = other.get() != device && other->task == device->task &&
              std::memcmp(&other->loader, &device->loader, sizeof other->loader) == 0 &&
              PrvTSKIsElementCheckedLocked(other.get(), element) != 0;
  }
  return checked;
}

}  // namespace

bool PrvMNTTakeElementLocked(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t pass,
                             uint32_t element, uint32_t code, const SVC_GUID& medium) {
  // The test, the pass's choice and the mark are one step under the task lock, so that two
  // drives never take one element and only a taken element is marked.
  if (PrvTSKIsElementCheckedLocked(device, element) != 0 ||
      IsCheckedByAnotherDrive(device, element))
    return false;
  // No pass lists these three codes. Such elements are marked without being taken, so that later
  // passes skip them before reading their records again. An element whose code merely belongs to
  // another pass stays unmarked and is looked at again.
  const bool never = code == 1 || code == 2 || code == 255;
  const bool taken = !never && IsCandidate(context, device, pass, code, medium);
  if (never || taken) SUP_IGNORE_STATUS(PrvTSKTestAndMarkElementLocked(device, element));
  return taken;
}

uint32_t LclMNTMountDevice_Loader(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  if ((PrvMNTReadDevice(task, device).state & DTB_DEV_PREPARED) != 0) return SVC_OK;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Mounting or formatting media in library device %s",
      device->head.name);
  // Exits after the PREPARED test that carry an error go through here, so each leaves one trace
  // line.
  const auto fail = [&](uint32_t status) {
    if (status != SVC_OK)
      Msg(DTB_TRACE_DTBDEV, "Mnt: Error mounting or formatting in library device %s (%ld)",
          device->head.name, static_cast<long>(status));
    return status;
  };
  uint32_t status = LclMNTCheckLoaderInit(context, device);
  if (status == SVC_OK) status = DtbClsCheckTaskFlags(task);
  const SVC_GUID loader = device->loader;
  uint32_t storage = 0;
  uint32_t importExport = 0;
  if (status == SVC_OK) status = ReadLoader(task, loader, &storage, &importExport);
  if (status != SVC_OK) return fail(status);
  const uint32_t total = storage + importExport;
  // The pass is the outer loop: the whole loader is searched for one status code before the next
  // code is considered. An element marked in an earlier pass is not tried again.
  for (uint32_t pass = 0; pass < kPasses; ++pass) {
    for (uint32_t j = 0; j < total; ++j) {
      // With 40 storage and 4 import/export elements, j from 0 to 39 gives 100 to 139, and j from
      // 40 to 43 gives 1300 to 1303.
      const uint32_t element = j < storage ? kStorageFirst + j : kImportExportFirst + j - storage;
      status = DtbClsCheckTaskFlags(task);
      if (status != SVC_OK) return fail(status);
      const auto checked = [&] {
        return PrvTSKIsElementCheckedLocked(device, element) != 0 ||
               IsCheckedByAnotherDrive(device, element);
      };
      // SVC_NO_MORE here means only that this element is marked. SVC_STOP_REQUESTED ends the scan:
      // either each medium may be used once and all have been, or the device is being released.
      const uint32_t verdict = PrvWithTaskLock(task, [&]() -> uint32_t {
        if (PrvMNTRulesOf(context, device)->useOnce != 0 &&
            PrvMNTHaveAllMediaBeenUsedLocked(context, device) != 0)
          return SVC_STOP_REQUESTED;
        if ((device->state & DTB_DEV_RELEASING) != 0) return SVC_STOP_REQUESTED;
        return checked() ? uint32_t{SVC_NO_MORE} : uint32_t{SVC_OK};
      });
      if (verdict == SVC_NO_MORE) continue;
      if (verdict != SVC_OK) return fail(verdict);
      uint32_t code = 0;
      SVC_GUID medium{};
      // The record is read without the task lock, so another drive may take the element meanwhile.
      // PrvMNTTakeElementLocked therefore repeats the mark test before it takes it.
      status = ReadElement(task, loader, element, &code, &medium);
      // The element is left unmarked, so a later pass asks for it again.
      if (status == kNoRights) continue;
      if (status != SVC_OK) return fail(status);
      const bool candidate = PrvWithTaskLock(task, [&] {
        return PrvMNTTakeElementLocked(context, device, pass, element, code, medium);
      });
      if (!candidate) continue;
      Msg(DTB_TRACE_DTBDEV, "Mnt: Checking element %ld in device %s on pass %ld",
          static_cast<long>(element), device->head.name, static_cast<long>(pass));
      // The reads above may have taken time, so a stop is honoured before the library starts to
      // move a cartridge.
      status = DtbClsCheckTaskFlags(task);
      if (status != SVC_OK) return fail(status);
      uint32_t skip = 0;
      status = LclMNTIdentifyElement(context, device, element, &skip);
      if (status != SVC_OK) return fail(status);
      if (skip != 0) continue;
      const SVC_GUID current = PrvWithTaskLock(task, [&] { return device->currentMedium; });
      if (IsValidId(current) && LclMNTIsMediaCompatible(context, device, &current) != SVC_OK) {
        const uint32_t unloaded = LclMNTUnloadElement(context, device, 0);
        if (unloaded != SVC_OK) return fail(unloaded);
        continue;
      }
      // Returns at once if the identification left this element in the drive; otherwise the
      // cartridge is moved now.
      status = LclMNTLoadElement(context, device, element);
      if (status == SVC_OK) status = LclMNTMountMedia(context, device);
      if (status == SVC_OK) {
        PrvMNTSetDeviceBits(task, device, DTB_DEV_PREPARED);
        return SVC_OK;
      }
      if (status == kMountRefused) return fail(status);
      // Often the failed mount has already unloaded and this call finds nothing to do. After a
      // failed drive lock the cartridge is still loaded, and it has to leave before the next
      // element is tried.
      const uint32_t unloaded = LclMNTUnloadElement(context, device, 0);
      if (unloaded != SVC_OK) return fail(unloaded);
    }
  }
  return fail(DTB_MNT_STATUS_NO_MEDIUM);
}

uint32_t LclMNTCleanDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTASK* task = context->task;
  const uint32_t state = PrvMNTReadDevice(task, device).state;
  if ((state & DTB_DEV_CLEANING_CHECKED) != 0) return SVC_OK;
  const SVC_HANDLE handle = PrvMNTReadDevice(task, device).handle;
  uint32_t needed = 0;
  uint32_t status = EntDcsDoesDeviceNeedCleaning(handle, &needed);
  if (status != SVC_OK) return status;
  // CLEANING_CHECKED is not set on this path, so a drive that needs no cleaning now is asked again
  // at the next mount.
  if (needed == 0) return SVC_OK;
  if ((state & DTB_DEV_IN_LOADER) != 0) {
    SUP_IGNORE_STATUS(SetState(task, DTB_MNT_STATE_CLEANING));
    status = EntDcsCleanDevice(handle, DCS_CLEAN_ANY_CARTRIDGE);
    SUP_IGNORE_STATUS(SetState(task, DTB_MNT_STATE_RUNNING));
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(
          LogMessage(task, DTB_MNT_LOG_CLEANING, kMsgCleaningFailed, device->head.name));
      SUP_IGNORE_STATUS(LogError(task, DTB_MNT_LOG_CLEANING, status, device->head.name));
    } else {
      SUP_IGNORE_STATUS(LogMessage(task, DTB_MNT_LOG_CLEANING, kMsgCleaned, device->head.name));
    }
  } else {
    // A stand-alone drive has no cartridge store to clean from, so the need is only logged for the
    // operator and the status stays SVC_OK.
    SUP_IGNORE_STATUS(
        LogMessage(task, DTB_MNT_LOG_CLEANING, kMsgCleaningFailed, device->head.name));
  }
  // Set after a failed cleaning as well, so that a drive does not repeat the attempt and its log
  // entries while the bit stands.
  PrvMNTSetDeviceBits(task, device, DTB_DEV_CLEANING_CHECKED);
  return status;
}

// Runs on the mounted medium and only if the task's options ask for it. A failure is returned, and
// PrvMNTMountDevice then undoes the mount.
uint32_t LclMNTRetensionMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  if ((context->options & kOptionRetension) == 0) return SVC_OK;
  DTBTASK* task = context->task;
  SUP_IGNORE_STATUS(SetState(task, DTB_MNT_STATE_RETENSIONING));
  const uint32_t status = EntDcsRetensionMedia(PrvMNTReadDevice(task, device).handle);
  SUP_IGNORE_STATUS(SetState(task, DTB_MNT_STATE_RUNNING));
  if (status != SVC_OK)
    SUP_IGNORE_STATUS(LogError(task, DTB_MNT_LOG_CLEANING, status, device->head.name));
  return status;
}

uint32_t PrvMNTMountDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  if (context == nullptr || device == nullptr || context->task == nullptr) return SVC_BAD_ARGUMENT;
  DTBTASK* task = context->task;
  // A failed cleaning does not prevent the mount; the function has logged what matters. The state
  // is read afterwards because cleaning may change its bits.
  SUP_IGNORE_STATUS(LclMNTCleanDevice(context, device));
  const uint32_t state = PrvMNTReadDevice(task, device).state;
  uint32_t status = SVC_OK;
  // A device still prepared from an earlier call is checked against the compatibility rules again.
  // If it passes, the mount function below returns at once; if not, the device is dismounted and
  // the caller gets the mismatch.
  if ((state & DTB_DEV_PREPARED) != 0) {
    const SVC_GUID medium = PrvWithTaskLock(task, [&] { return device->currentMedium; });
    status = LclMNTIsMediaCompatible(context, device, &medium);
  }
  if (status == SVC_OK) {
    status = (state & DTB_DEV_IN_LOADER) != 0 ? LclMNTMountDevice_Loader(context, device)
                                              : LclMNTMountDevice_Single(context, device);
  }
  if (status == SVC_OK) status = LclMNTRetensionMedia(context, device);
  // Matters when the device is prepared, as after a failed retension or compatibility check. If
  // the mount itself failed, PREPARED is clear and the call returns without work.
  if (status != SVC_OK) SUP_IGNORE_STATUS(PrvMNTDismountDevice(context, device, 0));
  return status;
}

uint32_t PrvMNTDismountDevice(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t eject) {
  if (context == nullptr || device == nullptr || context->task == nullptr) return SVC_BAD_ARGUMENT;
  DTBTASK* task = context->task;
  const uint32_t state = PrvMNTReadDevice(task, device).state;
  if ((state & DTB_DEV_DROPPED) != 0) return SVC_OK;
  // A nonzero eject also works on a device that was not prepared, so a cartridge can be sent out
  // without a mount before it.
  if ((state & DTB_DEV_PREPARED) == 0 && eject == 0) return SVC_OK;
  Msg(DTB_TRACE_DTBDEV, "Mnt: Unpreparing media in device %s", device->head.name);
  const uint32_t status = LclMNTDismountMedia(context, device);
  // The drive must be unlocked before the cartridge can leave. On failure PREPARED stays set and
  // nothing is unloaded, so a later call can repeat the whole dismount.
  if (status != SVC_OK) return status;
  PrvMNTClearDeviceBits(task, device, DTB_DEV_PREPARED);
  return LclMNTUnloadElement(context, device, eject);
}
