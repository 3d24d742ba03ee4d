// Media lock, mount and identification: the drive's media state and media parameter record
// (DCSMED), its physical update by the driver and logical update from the medium's first
// blocks, the formatters and the catalog, media changes, identification by GUID, serial number
// or contents, and the requests GET_MEDIA_PARAM, GET_ELEMENT_STATUS, IDENTIFY and
// BIND_PHY_MEDIA_ID.
//
// The flags and DCSMED change under the device lock. Device commands, reads of the medium,
// formatter commands and catalog requests run without it: the record is worked on in a copy
// that is put back under the lock. Copies may hold the medium's key text (from the catalog's
// media control record); every copy is wiped before it goes, and the key is never traced.
#include <string.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/media.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxmed_int.h"
#include "dcsxrec_int.h"
#include "dcsxsig_int.h"
#include "dcsxstrm_int.h"
#include "dtb/mediatag.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/status.h"
#include "dtb/util.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/guid.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kFormatterDecode = 0x5000000;
constexpr uint32_t kSecondBlock = 1;
// Byte offset of the key text inside the catalog's media control record. FromCatalog copies sizeof
// keyText bytes from here, so the property buffer must reach at least 1200 plus that size.
constexpr uint32_t kControlKeyTextAt = 1200;
// A driver that keeps answering marks without bytes is read at most this often at one block.
constexpr uint32_t kMarkRetries = 1024;
// Byte offsets in the IOPB where the loader's answer to DCS_IOCMD_ELEMENT_STATUS is read: words at
// 12 and 16, text from 20. DcsClsBindPhyMediaId takes just the text; the GET_ELEMENT_STATUS
// request takes all three.
constexpr uint32_t kElementTextAt = 20;
constexpr uint32_t kElementFullAt = 12;
constexpr uint32_t kElementSourceAt = 16;

// Both signal helpers fetch the call table on each use, so a table set through
// PrvDcsSetMediaSignalCalls takes effect at the next signal.
uint32_t SignalInvalid(_tagDCSDEV* device, uint32_t status) {
  return PrvDcsMediaSignals().deviceStatusInvalid(device, status);
}

uint32_t SignalObject(_tagDCSDEV* device, const SVC_GUID* media) {
  return PrvDcsMediaSignals().deviceStatusObjectId(device, 0, media);
}

// Drivers without the command answer 3: an absent feature, as if it had been served.
uint32_t Optional(uint32_t status) {
  return status == SVC_NOT_HANDLED ? uint32_t{SVC_OK} : status;
}

// The caller keeps the IOPB because a command's answer comes back in the same block. The driver's
// status is returned as it is; callers that accept a missing command wrap this in Optional.
uint32_t Command(_tagDCSDEV* device, uint32_t code, uint32_t argument, DCS_IOPB* iopb) {
  uint32_t status = DcsClsSetupIopb(iopb, code);
  if (status != SVC_OK) return status;
  DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, argument);
  return DcsClsExecute(device, iopb);
}

// For commands whose status is the whole answer: the IOPB is local and goes with the call.
uint32_t Command(_tagDCSDEV* device, uint32_t code, uint32_t argument = 0) {
  DCS_IOPB iopb;
  return Command(device, code, argument, &iopb);
}

// explicit_bzero rather than memset: a compiler may drop a memset on storage that is about to go
// out of scope, and the key text would then stay in memory.
void Wipe(void* bytes, size_t size) {
  explicit_bzero(bytes, size);
}

// The reset record of a drive: zero, then the drive's block sizes and the service's words.
void ResetRecord(const _tagDCSDEV* device, DCSMED* record) {
  // Clears the key text and the one-time text along with the rest, so a record reset for a new
  // medium carries nothing over from the one before.
  Wipe(record, sizeof *record);
  record->blockSize = device->blockSize;
  record->maximumBlockSize = device->maximumBlockSize;
  record->minimumBlockSize = device->minimumBlockSize;
  record->formatWord1 = 1;
  record->formatWord2 = 1;
  // Unknown until the driver reports it; the whole field, as the catalog reads it.
  record->remainingCapacity = ~uint64_t{0};
  record->mediaGuid = SVC_GUID{};
  record->mediaObjectId = SVC_GUID{};
}

// Device lock held.
void DismountLocked(_tagDCSDEV* device) {
  // Must come before ResetRecord, which clears mediaObjectId. The test on logicalParamsValid keeps
  // a repeated dismount from replacing the noted id with the null one: the first dismount sets the
  // flag to 0, so the second skips this line.
  if (device->logicalParamsValid != 0) device->lastMediaId = device->media.mediaObjectId;
  // mediaLocked is left alone here. The unlock clears it itself, while a media change or a plain
  // dismount keeps the lock and makes the next mount read both parameter sets again.
  device->mediaMounted = 0;
  ResetRecord(device, &device->media);
  device->physicalParamsValid = 0;
  device->logicalParamsValid = 0;
  device->formatter = 0;
}

// A copy of the drive's record, wiped when it goes.
struct RecordCopy {
  DCSMED record;
  // The record starts uninitialised. It has to be filled (TakeRecord, DcsClsGetMediaParameters) or
  // wiped before anything reads it.
  RecordCopy() = default;
  RecordCopy(const RecordCopy&) = delete;
  RecordCopy& operator=(const RecordCopy&) = delete;
  ~RecordCopy() { Wipe(&record, sizeof record); }
};

// Takes the drive's record and its change flag under the lock.
bool TakeRecord(_tagDCSDEV* device, DCSMED* copy) {
  // Flag and record are read under one hold, so they belong together. The copy is made even when
  // the change flag is set; the callers then give up with DCS_MEDIA_STATUS_CHANGED and never use
  // it.
  DcsDeviceLock hold(&device->common);
  const bool changed = device->mediaChanged != 0;
  std::memcpy(copy, &device->media, sizeof *copy);
  return changed;
}

// Record and formatter handle are replaced under one hold, so no holder of the lock sees a new
// record beside the previous medium's formatter. A formatter of 0 is stored too, for a medium
// nobody recognised.
void PutRecord(_tagDCSDEV* device, const DCSMED& copy, SVC_HANDLE formatter) {
  DcsDeviceLock hold(&device->common);
  std::memcpy(&device->media, &copy, sizeof copy);
  device->formatter = formatter;
}

SVC_HANDLE ViewOf(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  const SVC_HANDLE view = device->catalogView;
  return view;
}

bool IsMarkStatus(uint32_t status) {
  return status == DCS_STATUS_FILEMARK || status == DCS_STATUS_SETMARK;
}

// Reads up to `length` bytes at the block; marks met before any byte are read past. With
// `back` the position before the read is set again.
uint32_t ReadAtBlock(_tagDCSDEV* device, uint64_t block, bool back, uint32_t length,
                     uint8_t* buffer, uint32_t* read) {
  // Fetched on each call, so this may be a different table from the caller's if the calls are
  // replaced meanwhile.
  const DCS_MEDIA_IO_CALLS& io = PrvDcsMediaIo();
  *read = 0;
  uint64_t noted = 0;
  // Noted before the move, since the move loses it. A failure of either call returns at once with
  // *read at 0 and nothing read.
  uint32_t status = io.getAbsolutePosition(device, &noted);
  if (status == SVC_OK) status = io.setAbsolutePosition(device, block);
  if (status != SVC_OK) return status;
  for (uint32_t tries = 0; tries < kMarkRetries; ++tries) {
    // Set again on each try because directRead overwrites it with the count it delivered. The
    // clamp below keeps *read within the buffer whatever count comes back.
    uint32_t got = length;
    status = io.directRead(device, 0, &got, buffer);
    *read = got > length ? length : got;
    // Ends on the first bytes or on any status other than a mark. Two filemarks and then a
    // 512-byte block take three reads and give *read = 512; 1024 marks in a row end the loop with
    // the mark's status and *read = 0, which JudgeFirstRead turns into unreadable.
    if (*read != 0 || !IsMarkStatus(status)) break;
  }
  if (back) {
    // A failed read keeps its own status; the result of going back counts only when the read
    // itself succeeded.
    const uint32_t returned = io.setAbsolutePosition(device, noted);
    if (status == SVC_OK) status = returned;
  }
  return status;
}

// The media status of a first read: 0 usable, else why the medium cannot be used. `stop` is
// set when the update ends with the record as read (a blank medium of a drive that says so).
uint32_t JudgeFirstRead(uint32_t status, uint32_t read, bool* stop) {
  *stop = false;
  // A mark or the end of data is no fault when bytes came with it: 512 bytes with a filemark are
  // usable, 0 bytes with any of these four statuses are DCS_MEDIA_STATUS_UNREADABLE. A blank
  // status with bytes gives 0 without `stop`, so the formatters are still asked. Other statuses
  // become the media status unchanged.
  switch (status) {
    case SVC_OK:
    case DCS_STATUS_FILEMARK:
    case DCS_STATUS_SETMARK:
    case DCS_STATUS_END_OF_DATA:
      return read != 0 ? uint32_t{SVC_OK} : uint32_t{DCS_MEDIA_STATUS_UNREADABLE};
    case DCS_MEDIA_STATUS_BLANK:
      *stop = read == 0;
      return SVC_OK;
    default:
      return status;
  }
}

// Asks every formatter in turn; the first that answers 0 recognised the medium from the
// medium's first block and its second.
SVC_HANDLE Recognise(_tagDCSDEV* device, uint32_t read, DCSMED* record) {
  // Handle 0 starts the walk, and each call goes on from the handle found before. Instances of
  // other classes are passed over by their facts, and one that can no longer be pinned is skipped
  // without ending the search.
  SVC_HANDLE next = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_INSTANCE, &next) == SVC_OK) {
    DcsPinnedInstance pinned(next);
    if (pinned.status() != SVC_OK) continue;
    _tagSYSINS* instance = pinned.get();
    SVC_INSTANCE_FACTS facts{};
    bool recognised = false;
    if (SvcGetInstanceFacts(instance, &facts) == SVC_OK && facts.type == DCS_CLASS_FORMATTER) {
      // The argument order is the contract with the formatters: device, byte count of the first
      // block, first block, second block, record. The last three point into the caller's copy, so
      // a formatter works on that and not on the drive's own record.
      SVC_VARIANT arguments[5]{};
      arguments[0].type = SVC_VT_POINTER;
      arguments[0].value.pointer = device;
      arguments[1].type = SVC_VT_NUMBER;
      arguments[1].value.u32 = read;
      arguments[2].type = SVC_VT_POINTER;
      arguments[2].value.pointer = record->firstBlock;
      arguments[3].type = SVC_VT_POINTER;
      arguments[3].value.pointer = record->secondBlock;
      arguments[4].type = SVC_VT_POINTER;
      arguments[4].value.pointer = record;
      recognised = SvcCallDriver(instance, kFormatterDecode, arguments) == SVC_OK;
    }
    // What is returned is the bare handle, not the pin, so whoever uses device->formatter later
    // has to pin it again.
    if (recognised) return next;
  }
  return 0;
}

// The medium's catalog object, its name and its key text. A medium the catalog does not
// know is media status 4054; any other failure ends the update.
uint32_t FromCatalog(SVC_HANDLE view, DCSMED* record) {
  SVC_GUID media{};
  uint32_t status = EntMapMediaUniqueId(view, &record->mediaGuid, &media);
  // The update still succeeds here, so the record is put back with what the formatter left in it,
  // and the mount then reports the media status as its result. mediaObjectId is not set on this
  // path.
  if (status == SVC_NOT_FOUND) {
    record->mediaStatus = DCS_MEDIA_STATUS_UNKNOWN;
    return SVC_OK;
  }
  if (status != SVC_OK) return status;
  DTBOBJECT object{};
  status = EntGetObject(view, &media, 0, &object);
  if (status != SVC_OK) return status;
  record->mediaObjectId = media;
  // Cleared first, and at most one byte less than the field is copied, so the name is always
  // terminated and no tail of a longer earlier name remains.
  std::memset(record->name, 0, sizeof record->name);
  std::memcpy(record->name, object.name, strnlen(object.name, sizeof record->name - 1));
  uint8_t control[DTB_MEDIA_CONTROL_BYTES];
  // The control record holds the key text, so this buffer is wiped below on success and on failure
  // alike. A failure here fails the whole update, and the caller then drops its copy, name and
  // object id included.
  status = EntGetProperty(view, &media, DTB_MEDIA_CONTROL_PROPERTY, sizeof control, 0, control);
  if (status == SVC_OK) {
    std::memcpy(record->keyText, control + kControlKeyTextAt, sizeof record->keyText);
    record->keyText[sizeof record->keyText - 1] = '\0';
  }
  Wipe(control, sizeof control);
  return status;
}

uint32_t LogicalUpdate(_tagDCSDEV* device, uint32_t useCatalog, DCSMED* record,
                       SVC_HANDLE* formatter) {
  // Held for the whole update, so the open and the close go to the same table even if the calls
  // are replaced in between.
  const DCS_MEDIA_IO_CALLS& io = PrvDcsMediaIo();
  uint32_t status = io.phyOpen(device, DCS_OPEN_READ);
  if (status != SVC_OK) return status;
  uint32_t read = 0;
  // The status is kept and judged only after the close, so a failed first read still closes the
  // device.
  const uint32_t first =
      ReadAtBlock(device, 0, false, sizeof record->firstBlock, record->firstBlock, &read);
  uint32_t secondRead = 0;
  // A medium may have no second block, so a failure here does not end the update; the formatters
  // decide with what the buffer holds. `back` returns the stream to where the first read left it.
  SUP_IGNORE_STATUS(ReadAtBlock(device, kSecondBlock, true, sizeof record->secondBlock,
                                record->secondBlock, &secondRead));
  SUP_IGNORE_STATUS(io.phyClose(device, DCS_OPEN_READ));
  bool stop = false;
  // From here on an unusable medium is a successful update with a nonzero mediaStatus. Only a
  // failed open or a catalog failure is returned as an error, and such an error keeps the record
  // from being put back.
  record->mediaStatus = JudgeFirstRead(first, read, &stop);
  if (stop || record->mediaStatus != SVC_OK) return SVC_OK;
  *formatter = Recognise(device, read, record);
  if (*formatter == 0) {
    record->mediaStatus = DCS_MEDIA_STATUS_NO_FORMATTER;
    return SVC_OK;
  }
  const SVC_HANDLE view = ViewOf(device);
  if (useCatalog == 0 || view == 0) {
    // Without a catalog the GUID found on the medium serves as its object id, so the mount still
    // has an id to return.
    record->mediaObjectId = record->mediaGuid;
    return SVC_OK;
  }
  return FromCatalog(view, record);
}

// Reports the mount's result to the catalog as the drive's status.
void SignalResult(_tagDCSDEV* device, uint32_t status, const SVC_GUID& media) {
  // A failed signal is ignored so that it cannot change the result of the mount. Any nonzero
  // status, also that of a medium the catalog does not know, goes out as an invalid drive status
  // without an id.
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(SignalObject(device, &media));
  } else {
    SUP_IGNORE_STATUS(SignalInvalid(device, status));
  }
}

bool IsNull(const SVC_GUID& id) {
  return SvcIsNullGuid(&id) != 0;
}

}  // namespace

uint32_t DcsClsTestUnitReady(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  return Optional(Command(device, DCS_IOCMD_TEST_UNIT_READY));
}

uint32_t DcsClsReadyDevice(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  return Optional(Command(device, DCS_IOCMD_WAIT_READY));
}

// With `reset` the driver starts from a reset record, so nothing of the previous medium stays in
// fields it leaves alone; without it the driver updates the current values. The caller sets
// physicalParamsValid.
uint32_t PrvUpdatePhyMediaParam(_tagDCSDEV* device, uint32_t reset) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  RecordCopy copy;
  // A pending change refuses the update until DcsClsLockMedia clears the flag, so a mount right
  // after a change fails instead of taking up the new medium unnoticed.
  if (TakeRecord(device, &copy.record)) return DCS_MEDIA_STATUS_CHANGED;
  if (reset != 0) ResetRecord(device, &copy.record);
  DCS_IOPB iopb;
  uint32_t status = DcsClsSetupIopb(&iopb, DCS_IOCMD_READ_MEDIA_PARAMETERS);
  if (status != SVC_OK) return status;
  // The driver gets the address of the copy and fills it in place, so the copy must live until
  // DcsClsExecute returns. The address takes eight bytes from DCS_IOPB_ARGUMENT on, not the four
  // of an ordinary argument.
  bytes::PutU64(iopb.bytes + DCS_IOPB_ARGUMENT, reinterpret_cast<uintptr_t>(&copy.record));
  // A driver without this command leaves the copy as it was; after a reset that is the drive's
  // block sizes and an unknown remaining capacity, and it is put back like a real answer.
  status = Optional(DcsClsExecute(device, &iopb));
  if (status != SVC_OK) return status;
  DcsDeviceLock hold(&device->common);
  std::memcpy(&device->media, &copy.record, sizeof copy.record);
  PrvDcsPublishPhysicalFormat(device);
  return SVC_OK;
}

// Success means the medium could be examined, not that it is usable: that is in mediaStatus. The
// caller sets logicalParamsValid.
uint32_t PrvUpdateLogMediaParam(_tagDCSDEV* device, uint32_t useCatalog) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  RecordCopy copy;
  if (TakeRecord(device, &copy.record)) return DCS_MEDIA_STATUS_CHANGED;
  SVC_HANDLE formatter = 0;
  const uint32_t status = LogicalUpdate(device, useCatalog, &copy.record, &formatter);
  if (status == SVC_OK) PutRecord(device, copy.record, formatter);
  return status;
}

uint32_t DcsClsLockMedia(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = DcsClsReadyDevice(device);
  if (status != SVC_OK) {
    // Of the failures here only "not ready" is signalled as the drive's status; the others just go
    // back to the caller.
    if (status == DCS_MEDIA_STATUS_NOT_READY) SUP_IGNORE_STATUS(SignalInvalid(device, status));
    return status;
  }
  bool locked{};
  {
    DcsDeviceLock hold(&device->common);
    // Cleared before the commands below for two reasons: PrvUpdatePhyMediaParam refuses while the
    // flag is set, and a change reported during those commands must stay visible rather than be
    // erased afterwards.
    device->mediaChanged = 0;
    locked = device->mediaLocked != 0;
  }
  Msg(DCS_TRACE, "Dcs: %s Reset media changed event", device->common.name);
  // After a media change the drive can still be marked locked. The call then only clears the
  // change flag, and the next mount reads the physical parameters, which the change made invalid.
  if (locked) return SVC_OK;
  status = Optional(Command(device, DCS_IOCMD_PREVENT_REMOVAL));
  if (status != SVC_OK) return status;
  status = PrvUpdatePhyMediaParam(device, 1);
  if (status != SVC_OK) {
    // Takes back the removal lock, since mediaLocked is not set yet and a later DcsClsUnlockMedia
    // would return without sending anything.
    SUP_IGNORE_STATUS(Command(device, DCS_IOCMD_ALLOW_REMOVAL));
    return status;
  }
  DcsDeviceLock hold(&device->common);
  device->physicalParamsValid = 1;
  device->mediaLocked = 1;
  return SVC_OK;
}

uint32_t DcsClsUnlockMedia(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  bool locked{};
  {
    DcsDeviceLock hold(&device->common);
    locked = device->mediaLocked != 0;
  }
  if (!locked) return SVC_OK;
  // A refused command does not stop the unlock: the drive's state is cleared regardless, so the
  // next lock starts afresh. Unlocking a drive that is not locked returns 0 and sends nothing.
  SUP_IGNORE_STATUS(Command(device, DCS_IOCMD_ALLOW_REMOVAL));
  DcsDeviceLock hold(&device->common);
  DismountLocked(device);
  device->mediaLocked = 0;
  return SVC_OK;
}

// Changes the drive's state in memory and sends no command. The medium stays locked, so a
// following mount needs no new lock but reads everything again.
uint32_t DcsClsDismountMedia(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  DcsDeviceLock hold(&device->common);
  DismountLocked(device);
  return SVC_OK;
}

uint32_t DcsClsInvalidateMedia(_tagDCSDEV* device) {
  return DcsClsDismountMedia(device);
}

// Flag and dismount go under one hold, so nobody sees the change flag beside the old medium's
// parameters. The flag stays set until DcsClsLockMedia.
uint32_t DcsClsMediaStatusChanged(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  {
    DcsDeviceLock hold(&device->common);
    device->mediaChanged = 1;
    DismountLocked(device);
  }
  Msg(DCS_TRACE, "Dcs: %s Detected media changed", device->common.name);
  return SVC_OK;
}

uint32_t DcsClsCheckMediaChanged(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  // The driver reports a change it sees during the test.
  SUP_IGNORE_STATUS(DcsClsTestUnitReady(device));
  // Read after the test, whose own status is ignored: only the flag decides. It is not cleared
  // here, so repeated calls keep answering DCS_MEDIA_STATUS_CHANGED.
  bool changed{};
  {
    DcsDeviceLock hold(&device->common);
    changed = device->mediaChanged != 0;
  }
  if (!changed) return SVC_OK;
  Msg(DCS_TRACE, "Dcs: %s Media reported as changed", device->common.name);
  return DCS_MEDIA_STATUS_CHANGED;
}

uint32_t DcsClsMountMediaEx(_tagDCSDEV* device, uint32_t useCatalog, SVC_GUID* mediaObject) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  // There is no return between this and the pop at the end, which keeps the drive's actions paired
  // on failures too. A new exit in between would have to pop as well.
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, DCS_ACTION_MOUNTING));
  bool locked{};
  bool physical{};
  bool logical{};
  {
    DcsDeviceLock hold(&device->common);
    locked = device->mediaLocked != 0;
    physical = device->physicalParamsValid != 0;
    logical = device->logicalParamsValid != 0;
  }
  // Mounting does not lock: without an earlier DcsClsLockMedia both updates are skipped and this
  // status is the result.
  uint32_t status = locked ? uint32_t{SVC_OK} : uint32_t{DCS_MEDIA_STATUS_NOT_LOCKED};
  if (status == SVC_OK && !physical) {
    status = PrvUpdatePhyMediaParam(device, 1);
    if (status == SVC_OK) {
      DcsDeviceLock hold(&device->common);
      device->physicalParamsValid = 1;
    }
  }
  if (status == SVC_OK && !logical) {
    status = PrvUpdateLogMediaParam(device, useCatalog);
    if (status == SVC_OK) {
      DcsDeviceLock hold(&device->common);
      // Set even when the update found the medium unusable. A second mount of a medium without a
      // formatter therefore gives the same mediaStatus from the record without reading the medium
      // again, until a dismount clears the flag.
      device->logicalParamsValid = 1;
    }
  }
  SVC_GUID media{};
  {
    DcsDeviceLock hold(&device->common);
    // An examined medium answers with its mediaStatus, and only 0 mounts it. If an update failed
    // instead, its status is noted in the record of a locked drive unless a reason is already
    // there, so the first cause is kept.
    if (status == SVC_OK) {
      status = device->media.mediaStatus;
      media = device->media.mediaObjectId;
      if (status == SVC_OK) device->mediaMounted = 1;
    } else if (locked && device->media.mediaStatus == SVC_OK) {
      device->media.mediaStatus = status;
    }
  }
  SignalResult(device, status, media);
  // Written only on success; after a failure the caller's variable is as it was. A blank medium
  // mounts with status 0 and the null id that the reset left.
  if (status == SVC_OK && mediaObject != nullptr) *mediaObject = media;
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  return status;
}

uint32_t DcsClsMountMedia(_tagDCSDEV* device, SVC_GUID* mediaObject) {
  return DcsClsMountMediaEx(device, 1, mediaObject);
}

uint32_t DcsClsGetMediaGuid(_tagDCSDEV* device, uint32_t element, SVC_GUID* guid) {
  if (device == nullptr || guid == nullptr) return SVC_BAD_ARGUMENT;
  DCS_IOPB iopb;
  uint32_t status = Command(device, DCS_IOCMD_GET_MEDIA_GUID, element, &iopb);
  // SVC_NOT_HANDLED is passed on and not turned into success: DcsClsIdentifyMedia needs it to go
  // on to the serial number.
  if (status != SVC_OK) return status;
  for (uint32_t word = 0; word < 4; ++word) {
    guid->data[word] = DcsIopbGet32(&iopb, DCS_IOPB_RESULT_ID + 4 * word);
  }
  return SVC_OK;
}

uint32_t DcsClsSetMediaGuid(_tagDCSDEV* device, uint32_t element, const SVC_GUID* guid) {
  if (device == nullptr || guid == nullptr) return SVC_BAD_ARGUMENT;
  DCS_IOPB iopb;
  uint32_t status = DcsClsSetupIopb(&iopb, DCS_IOCMD_SET_MEDIA_GUID);
  if (status != SVC_OK) return status;
  DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, element);
  for (uint32_t word = 0; word < 4; ++word) {
    // The id goes out in the same four words, at DCS_IOPB_RESULT_ID plus 0, 4, 8 and 12, from
    // which DcsClsGetMediaGuid reads it.
    DcsIopbPut32(&iopb, DCS_IOPB_RESULT_ID + 4 * word, guid->data[word]);
  }
  return DcsClsExecute(device, &iopb);
}

uint32_t DcsClsGetMediaSerialNumber(_tagDCSDEV* device, uint32_t element, uint32_t length,
                                    char* text) {
  if (device == nullptr || text == nullptr || length == 0) return SVC_BAD_ARGUMENT;
  text[0] = '\0';
  DCS_IOPB iopb;
  uint32_t status = Command(device, DCS_IOCMD_GET_MEDIA_SERIAL, element, &iopb);
  if (status != SVC_OK) return status;
  const auto* field = reinterpret_cast<const char*>(iopb.bytes + DCS_IOPB_RESULT_ID);
  // One byte is kept for the terminator. A buffer of 1 gives room 0 and an empty text; a longer
  // buffer takes at most DCS_MEDIA_SERIAL_BYTES characters, so the read never runs past the
  // driver's field. A serial that does not fit is cut without an error.
  uint32_t room = length - 1;
  if (room > DCS_MEDIA_SERIAL_BYTES) room = DCS_MEDIA_SERIAL_BYTES;
  const size_t size = strnlen(field, room);
  std::memcpy(text, field, size);
  text[size] = '\0';
  return SVC_OK;
}

// Tries the cheapest way first: the GUID the driver reports, then the serial number, then a mount
// that reads the medium. The next way is tried only after "not found" or "not handled"; any other
// failure, such as a catalog error, ends the search and is returned.
uint32_t DcsClsIdentifyMedia(_tagDCSDEV* device, SVC_GUID* mediaObject) {
  if (device == nullptr || mediaObject == nullptr) return SVC_BAD_ARGUMENT;
  *mediaObject = SVC_GUID{};
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, DCS_ACTION_IDENTIFYING));
  const SVC_HANDLE view = ViewOf(device);
  const uint32_t element = device->elementNumber;
  SVC_GUID found{};
  SVC_GUID guid{};
  uint32_t status = DcsClsGetMediaGuid(device, element, &guid);
  bool mapped = false;
  if (status == SVC_OK && view != 0) {
    status = EntMapMediaUniqueId(view, &guid, &found);
    mapped = status == SVC_OK;
  } else if (status == SVC_OK) {
    status = SVC_NOT_FOUND;  // without a catalog no id can be mapped
  }
  if (!mapped && (status == SVC_NOT_FOUND || status == SVC_NOT_HANDLED)) {
    char serial[DCS_MEDIA_SERIAL_BYTES + 1];
    status = DcsClsGetMediaSerialNumber(device, element, sizeof serial, serial);
    // An empty serial is treated as not found and not looked up. For a driver without the GUID
    // command and with an empty serial the status runs SVC_NOT_HANDLED, SVC_NOT_FOUND, then
    // whatever the mount returns.
    if (status == SVC_OK && view != 0 && serial[0] != '\0') {
      status = EntMapMediaSerialNumber(view, serial, &found);
      mapped = status == SVC_OK;
    } else if (status == SVC_OK) {
      status = SVC_NOT_FOUND;
    }
    if (!mapped && (status == SVC_NOT_FOUND || status == SVC_NOT_HANDLED)) {
      // The mount needs a locked medium, so on an unlocked drive this last way ends in
      // DCS_MEDIA_STATUS_NOT_LOCKED.
      status = DcsClsMountMedia(device, &found);
    }
  }
  if (status == SVC_OK) *mediaObject = found;
  SignalResult(device, status, found);
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  return status;
}

uint32_t DcsClsBindPhyMediaId(_tagDCSDEV* device, const SVC_GUID* mediaObject) {
  if (device == nullptr || mediaObject == nullptr) return SVC_BAD_ARGUMENT;
  bool bound{};
  uint32_t element{};
  {
    DcsDeviceLock hold(&device->common);
    bound = device->boundToLoader != 0;
    element = device->loaderElement;
  }
  // A drive outside a loader has no element to ask for a bar code, so there is nothing to bind and
  // the call succeeds.
  if (!bound) return SVC_OK;
  DCS_IOPB iopb;
  uint32_t status = DcsClsSetupIopb(&iopb, DCS_IOCMD_ELEMENT_STATUS);
  if (status != SVC_OK) return status;
  DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, element);
  status = DcsClsCallDeviceLoader(device, &iopb);
  if (status != SVC_OK) return status;
  char barcode[DCS_ELEMENT_TEXT_BYTES];
  const auto* field = reinterpret_cast<const char*>(iopb.bytes + kElementTextAt);
  // The text is cut at one byte less than the buffer, so the terminator below always fits.
  const size_t size = strnlen(field, sizeof barcode - 1);
  std::memcpy(barcode, field, size);
  barcode[size] = '\0';
  const SVC_HANDLE view = ViewOf(device);
  if (view == 0) return SVC_OK;
  // The catalog call takes a pointer it could write through, so it gets a copy and the caller's
  // const id stays untouched.
  SVC_GUID media = *mediaObject;
  return EntAssociateMediaBarCode(view, &media, barcode);
}

uint32_t DcsClsGetMediaParameters(_tagDCSDEV* device, DCSMED* record) {
  if (device == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  DcsDeviceLock hold(&device->common);
  uint32_t status = DCS_MEDIA_STATUS_NOT_LOCKED;
  // An unlocked drive leaves `record` unwritten, so callers must not read it after a failure. The
  // copy and the wipe below share one hold, which keeps two callers from both getting the one-time
  // text.
  if (device->mediaLocked != 0) {
    std::memcpy(record, &device->media, sizeof *record);
    // The one-time text is handed out once.
    Wipe(device->media.oneTimeText, sizeof device->media.oneTimeText);
    status = SVC_OK;
  }
  return status;
}

uint32_t DcsClsCheckWriteProtect(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  DCS_IOPB iopb;
  // Not supported, or not answered: taken as not protected.
  if (Command(device, DCS_IOCMD_WRITE_PROTECTED, 0, &iopb) != SVC_OK) return SVC_OK;
  return DcsIopbGet32(&iopb, DCS_IOPB_RESULT_FLAG) != 0 ? uint32_t{DCS_MEDIA_STATUS_WRITE_PROTECTED}
                                                        : uint32_t{SVC_OK};
}

// ---- Requests ----

namespace {

uint32_t PinRequested(SVC_HANDLE connection, uint32_t length, const uint8_t* packet,
                      DcsPinnedDevice* device) {
  DCS_DEVICE_REQUEST request{};
  // The request is decoded before anything is pinned, so a malformed packet never reaches a
  // device.
  uint32_t status = DcsGetRequest_Device(packet, length, &request);
  if (status != SVC_OK) return status;
  return PrvDcsPinHeldDevice(connection, request.device, device);
}

// The reply's status: the handler's, else the encoding's.
uint32_t Reply(uint32_t status, uint32_t encoded) {
  return status != SVC_OK ? status : encoded;
}

}  // namespace

uint32_t PrvDcsPinHeldDevice(SVC_HANDLE connection, SVC_HANDLE handle, DcsPinnedDevice* device) {
  // Pinned into a local first and handed over only once the connection is confirmed as holder; on
  // a refusal the caller's `device` is not touched.
  DcsPinnedDevice pinned(handle);
  if (pinned.status() != SVC_OK) return pinned.status();
  const uint32_t status = PrvDcsCheckHolder(&pinned->common, connection);
  if (status == SVC_OK) *device = std::move(pinned);
  return status;
}

// The reply is 4560 bytes whatever the status; the codec leaves the secrets and block copies
// out, and the record's copy here is wiped.
uint32_t PrvRpl_DCS_GET_MEDIA_PARAM(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet) {
  DcsPinnedDevice pinned;
  RecordCopy copy;
  uint32_t status = PinRequested(connection, length, packet, &pinned);
  _tagDCSDEV* device = pinned.get();
  if (status == SVC_OK) {
    status = DcsClsGetMediaParameters(device, &copy.record);
    // The device is let go before the reply is built, which needs only the copy. The reset changes
    // the status of the request in no case.
    SUP_IGNORE_STATUS(pinned.reset());
  }
  if (status == SVC_OK) {
    DcsClsByteOrder_DCSMED(&copy.record);
  } else {
    // If the request failed, the copy may never have been filled. Zeroing it means the reply,
    // which is encoded either way, carries zeros and not leftover stack bytes.
    Wipe(&copy.record, sizeof copy.record);
  }
  // Takes the address of `packet` and may change it, so the request has to be decoded before this
  // call and the reply written through the pointer as it stands afterwards.
  uint32_t encoded = SvcResizeConnectionBufferAndSetCommandLength(
      connection, DCS_GET_MEDIA_PARAM_REPLY_BYTES, &packet);
  uint32_t written = 0;
  if (encoded == SVC_OK) {
    encoded = DcsPutReply_GET_MEDIA_PARAM(&copy.record, DCS_GET_MEDIA_PARAM_REPLY_BYTES, packet,
                                          &written);
  }
  return Reply(status, encoded);
}

uint32_t PrvRpl_DCS_GET_ELEMENT_STATUS(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                       uint8_t* packet) {
  DCS_GET_ELEMENT_STATUS_REQUEST request{};
  DCS_GET_ELEMENT_STATUS_REPLY reply{};
  DcsPinnedDevice pinned;
  uint32_t status = DcsGetRequest_GET_ELEMENT_STATUS(packet, length, &request);
  if (status == SVC_OK) status = PrvDcsPinHeldDevice(connection, request.device, &pinned);
  _tagDCSDEV* device = pinned.get();
  if (status == SVC_OK) {
    DCS_IOPB iopb;
    status = DcsClsSetupIopb(&iopb, DCS_IOCMD_ELEMENT_STATUS);
    if (status == SVC_OK) {
      DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, request.element);
      // The element belongs to the loader, so the command goes there and not to the drive; the
      // drive only names the loader and proves the caller's hold.
      status = DcsClsCallDeviceLoader(device, &iopb);
    }
    if (status == SVC_OK) {
      reply.first = DcsIopbGet32(&iopb, kElementFullAt);
      reply.second = DcsIopbGet32(&iopb, kElementSourceAt);
      const auto* field = reinterpret_cast<const char*>(iopb.bytes + kElementTextAt);
      // The reply starts as zeros and at least the last byte is left alone, so the text is
      // terminated.
      std::memcpy(reply.text, field, strnlen(field, sizeof reply.text - 1));
    }
    SUP_IGNORE_STATUS(pinned.reset());
  }
  if (status != SVC_OK) reply = DCS_GET_ELEMENT_STATUS_REPLY{};
  uint32_t encoded = SvcResizeConnectionBufferAndSetCommandLength(
      connection, DCS_GET_ELEMENT_STATUS_REPLY_BYTES, &packet);
  uint32_t written = 0;
  if (encoded == SVC_OK) {
    encoded = DcsPutReply_GET_ELEMENT_STATUS(&reply, DCS_GET_ELEMENT_STATUS_REPLY_BYTES, packet,
                                             &written);
  }
  return Reply(status, encoded);
}

// A medium the catalog does not know (4054) still gives its name; its id is the invalid one.
// The password block never travels.
uint32_t PrvRpl_DCS_IDENTIFY(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  DcsPinnedDevice pinned;
  DCS_IDENTIFY_REPLY reply{};
  uint32_t status = PinRequested(connection, length, packet, &pinned);
  _tagDCSDEV* device = pinned.get();
  if (status == SVC_OK) {
    SVC_GUID media{};
    status = DcsClsIdentifyMedia(device, &media);
    if (status == SVC_OK || status == DCS_MEDIA_STATUS_UNKNOWN) {
      reply.media = status == SVC_OK ? media : SVC_GUID{};
      {
        // The name is copied under the lock because a media change may reset the record at any
        // moment. The terminator is then set on the reply's own copy.
        DcsDeviceLock hold(&device->common);
        std::memcpy(reply.name, device->media.name, sizeof reply.name);
      }
      reply.name[sizeof reply.name - 1] = '\0';
    }
    SUP_IGNORE_STATUS(pinned.reset());
  }
  // For DCS_MEDIA_STATUS_UNKNOWN the reply keeps the name although the request still returns that
  // status; every other failure sends an empty reply.
  if (status != SVC_OK && status != DCS_MEDIA_STATUS_UNKNOWN) reply = DCS_IDENTIFY_REPLY{};
  uint32_t encoded =
      SvcResizeConnectionBufferAndSetCommandLength(connection, DCS_IDENTIFY_REPLY_BYTES, &packet);
  uint32_t written = 0;
  if (encoded == SVC_OK) {
    encoded = DcsPutReply_IDENTIFY(&reply, DCS_IDENTIFY_REPLY_BYTES, packet, &written);
  }
  return Reply(status, encoded);
}

uint32_t PrvRpl_DCS_BIND_PHY_MEDIA_ID(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                      uint8_t* packet) {
  DcsPinnedDevice pinned;
  uint32_t status = PinRequested(connection, length, packet, &pinned);
  _tagDCSDEV* device = pinned.get();
  if (status == SVC_OK) {
    SVC_GUID media{};
    {
      DcsDeviceLock hold(&device->common);
      media = device->media.mediaObjectId;
    }
    // The id comes from the drive's record and not from the request. A drive with nothing mounted,
    // or with a blank medium, has the null id and is refused before the loader is asked.
    status = IsNull(media) ? uint32_t{DCS_MEDIA_STATUS_NO_MEDIA_ID}
                           : DcsClsBindPhyMediaId(device, &media);
    SUP_IGNORE_STATUS(pinned.reset());
  }
  const uint32_t encoded = SvcResizeConnectionBufferAndSetCommandLength(
      connection, DCS_HEADER_ONLY_REPLY_BYTES, &packet);
  return Reply(status, encoded);
}

// ---- Seams of the medium's reads and the signals ----

namespace {

// Filled by position: the order must follow the fields of DCS_MEDIA_IO_CALLS. The same holds for
// the signal table below.
constexpr DCS_MEDIA_IO_CALLS kStreamCalls = {PrvPhyOpenDevice, PrvPhyCloseDevice,
                                             DcsClsGetAbsolutePosition, DcsClsSetAbsolutePosition,
                                             DcsClsDirectReadEx};

constexpr DCS_MEDIA_SIGNAL_CALLS kSignalCalls = {
    PrvSig_DeviceStatusInvalid, PrvSig_DeviceStatusObjectId, PrvSig_CheckOverwrite, PrvSig_Format};

// Only the pointer is atomic and nothing is copied, so a table put here must outlive every use of
// it, including the references PrvDcsMediaIo and PrvDcsMediaSignals have already handed out.
std::atomic<const DCS_MEDIA_IO_CALLS*> g_io{&kStreamCalls};
std::atomic<const DCS_MEDIA_SIGNAL_CALLS*> g_signals{&kSignalCalls};

}  // namespace

const DCS_MEDIA_IO_CALLS& PrvDcsMediaIo() {
  return *g_io.load();
}

void PrvDcsSetMediaIoCalls(const DCS_MEDIA_IO_CALLS* calls) {
  // Null selects the built-in table, so the stored pointer is never null and PrvDcsMediaIo can
  // dereference it without a test.
  g_io.store(calls != nullptr ? calls : &kStreamCalls);
}

const DCS_MEDIA_SIGNAL_CALLS& PrvDcsMediaSignals() {
  return *g_signals.load();
}

void PrvDcsSetMediaSignalCalls(const DCS_MEDIA_SIGNAL_CALLS* calls) {
  g_signals.store(calls != nullptr ? calls : &kSignalCalls);
}
