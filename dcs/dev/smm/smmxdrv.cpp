// The optical media driver module "smm": one instance per CD or DVD recorder behind a
// controller port. The device controller sees the medium as one stream of blocks numbered
// from 0; the handler keeps a media object of the medium's kind open for it (identified anew
// whenever the drive reports a new medium) and refuses what only tapes do. The rest goes to
// the SCSI class.
//
// The drive's state lives on the heap behind a pointer in the instance's data; the device
// controller serialises the commands of one drive.
#include <cstdio>
#include <cstring>

#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/media.h"
#include "dcs/record.h"
#include "scsdrv.h"
#include "smm_dvdrw.h"
#include "sup/base.h"
#include "sup/instance.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kRegistrationStarted = 10;
constexpr uint32_t kRegistrationReadOnly = 17;
constexpr uint32_t kBlock = 2048;
constexpr uint32_t kIoBufferAllocation = 8208;
// With the pause below, a wait lasts about 90 seconds plus the time the commands take.
constexpr uint32_t kReadyRounds = 90;
constexpr uint32_t kReadyPauseMs = 1000;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint32_t kMediaFamily = 3;
constexpr uint32_t kMediaType = 50;
constexpr uint32_t kBootKind = 1;
constexpr uint32_t kAllocated = 4000;
constexpr uint32_t kNotReady = 4038;
constexpr uint32_t kLongWrite = 4419;

using Drives = DrvScsUnits<_tagSmmDevice>;

// Null when the instance has no drive state; Release and Serve test for that.
_tagSmmDevice* DriveOf(_tagSYSINS* instance) {
  return Drives::Of(PrvSmmModule(), instance);
}

void Setup(_tagSmmDevice& drive, const SVC_INSTANCE_FACTS& facts) {
  SmmInitDevice(&drive);
  drive.record = static_cast<_tagDCSDEV*>(facts.data);
}

uint32_t Base(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return Drives::Base(PrvSmmModule(), instance, code, arguments, DCS_CLASS_PHY_OPTICAL, Setup);
}

uint32_t Start(_tagSYSINS* instance) {
  SUP_IGNORE_STATUS(SvcUpdateRegistrationInfo(instance, kRegistrationStarted, 3));
  return SvcUpdateConfigPage(instance, 0, DRV_SCS_CONFIG_PAGE, DRV_SCS_CONFIG_RECORD_BYTES);
}

// ---- The I/O buffer: allocated on first use, given to one routine at a time ----

uint32_t EnsureIoBuffer(_tagSmmDevice& drive) {
  // Repeated calls are harmless: an existing buffer is kept until LclFreeIoBuf, which resets the
  // pointer so that a later call allocates again.
  if (drive.ioBuffer != nullptr) return SVC_OK;
  void* memory = nullptr;
  const uint32_t status =
      SvcAllocateMemory(kIoBufferAllocation, 0, "Smm: I/O open information buffer", &memory);
  if (status != SVC_OK) return status;
  drive.ioBuffer = static_cast<uint8_t*>(memory);
  // The size recorded is the usable part, not the allocation; LclGetIoBuf clears this same number
  // of bytes.
  drive.ioBufferBytes = SMM_CONFIG_BYTES;
  return SVC_OK;
}

// Gives the caller sole use of the buffer, zeroed. It returns null both when allocation fails and
// when someone else holds the buffer; it does not wait.
uint8_t* LclGetIoBuf(_tagSmmDevice& drive) {
  if (EnsureIoBuffer(drive) != SVC_OK) return nullptr;
  // The exchange tests and sets the flag in one atomic step, so two callers cannot both find it
  // free. Clearing comes afterwards, so a refused caller never wipes the holder's data.
  if (drive.ioBufferInUse.exchange(true)) {
    Msg(SMM_BUFFER_TRACE, "Smm: Attempted overlaped use of I/O Open information buffer");
    return nullptr;
  }
  std::memset(drive.ioBuffer, 0, SMM_CONFIG_BYTES);
  return drive.ioBuffer;
}

void LclReleaseIoBuf(_tagSmmDevice& drive) {
  drive.ioBufferInUse.store(false);
}

// A buffer in use is traced but released all the same, so no caller may have a HeldBuffer alive at
// this point.
void LclFreeIoBuf(_tagSmmDevice& drive) {
  if (drive.ioBuffer == nullptr) return;
  if (drive.ioBufferInUse.load()) {
    Msg(SMM_TRACE, "Smm: Warning, free'd I/O open information buffer while in use");
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(drive.ioBuffer));
  drive.ioBuffer = nullptr;
  drive.ioBufferBytes = 0;
  drive.ioBufferInUse.store(false);
}

// The buffer held for one command, given back whatever happens.
class HeldBuffer {
 public:
  // Taking the buffer can fail, so users must test get() before going on. Holds do not nest: a
  // second HeldBuffer for the same drive gets null while the first lives.
  explicit HeldBuffer(_tagSmmDevice& drive) : drive_(drive), buffer_(LclGetIoBuf(drive)) {}
  ~HeldBuffer() {
    // A failed attempt must not release, or it would clear the flag of the routine that really
    // holds the buffer.
    if (buffer_ != nullptr) LclReleaseIoBuf(drive_);
  }
  // A copy would give the buffer back twice, the second time perhaps while another routine holds
  // it.
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  uint8_t* get() const { return buffer_; }

 private:
  _tagSmmDevice& drive_;
  uint8_t* buffer_;
};

// Destroys the media object without the Deinit that LclCloseMedia performs. Media and buffer go
// first because both are reached through the drive state, which Drives::Release is given last.
void Release(_tagSYSINS* instance) {
  _tagSmmDevice* drive = DriveOf(instance);
  if (drive != nullptr) {
    if (drive->media != nullptr) PrvFactory_DestroyMedia(drive->media);
    drive->media = nullptr;
    LclFreeIoBuf(*drive);
  }
  Drives::Release(PrvSmmModule(), instance);
}

// ---- Readiness and media events ----

// From the sense of a not-ready drive: keep waiting (0), no medium, or not ready.
uint32_t LclCheckNotReadyReason(const uint8_t* sense) {
  const uint8_t asc = sense[12];
  const uint8_t ascq = sense[13];
  if (asc == 0x3A) return SMM_ST_NO_MEDIUM;
  // These qualifiers describe states that can pass with time, so the wait goes on. Others, such as
  // 0x02, end it with kNotReady.
  if (asc == 0x04) {
    return ascq == 0x00 || ascq == 0x01 || ascq == 0x07 || ascq == 0x08 || ascq == 0x09
               ? uint32_t{SVC_OK}
               : kNotReady;
  }
  return asc == 0x28 ? uint32_t{SVC_OK} : kNotReady;
}

// Polls until the drive answers ready, a status shows that waiting is pointless, or the rounds run
// out. In the last case the final unsuccessful status is returned, so SVC_OK always means ready.
uint32_t LclWaitForDeviceReady(_tagSmmDevice& drive) {
  uint32_t status = SVC_OK;
  for (uint32_t round = 0; round < kReadyRounds; ++round) {
    status = ScsTestUnitReadyEx(&drive.scsi, 0);
    if (status == SVC_OK) return SVC_OK;
    // Only for these statuses is the sense data consulted; SVC_OK from the check means "keep
    // waiting", not "ready".
    if (status >= 4045 && status <= 4047) {
      const uint32_t reason = LclCheckNotReadyReason(drive.scsi.command.bytes + SCS_CMD_SENSE);
      if (reason != SVC_OK) return reason;
    } else if (status == SMM_ST_NO_MEDIUM) {
      return kNotReady;
    } else if (status != kLongWrite && status != 4029 && status != kNotReady && status != 4031 &&
               status != kAllocated) {
      return status;
    }
    DrvScsDelay(kReadyPauseMs);
  }
  return status;
}

// Publishes the drive as read-only unless it can write recordable or rewritable media. It has to
// be called again whenever capabilityMask is read anew, as LclCheckDevice and PhysicalStart do.
uint32_t UpdateReadOnly(_tagSYSINS* instance, const _tagSmmDevice& drive) {
  const bool writes = (drive.capabilityMask & (SMM_MASK_RECORDABLE | SMM_MASK_REWRITABLE)) != 0;
  return SvcUpdateRegistrationInfo(instance, kRegistrationReadOnly, writes ? 0 : 1);
}

// Waits for the drive, then collects its media events for the caller. *events is 0 if the wait
// itself fails.
uint32_t LclCheckDevice(_tagSYSINS* instance, _tagSmmDevice& drive, uint32_t* events) {
  *events = 0;
  uint32_t status = LclWaitForDeviceReady(drive);
  // A missing medium is let through, so that the event query below can report it to the caller in
  // *events.
  if (status != SVC_OK && status != SMM_ST_NO_MEDIUM) return status;
  for (uint32_t round = 0; round < kReadyRounds; ++round) {
    status = LclCheckMediaEvent(&drive, events);
    if (status != SVC_OK) return status;
    if (*events == MEDIA_EVENT_BUSY) {
      DrvScsDelay(kReadyPauseMs);
      continue;
    }
    // The capabilities are read again and the read-only flag republished, then the events are
    // queried once more, as this answer says nothing about the medium.
    if (*events == MEDIA_EVENT_FEATURES_CHANGED) {
      status = LclGetDeviceFeatures(&drive);
      if (status == SVC_OK) status = UpdateReadOnly(instance, drive);
      if (status != SVC_OK) return status;
      continue;
    }
    break;
  }
  return SVC_OK;
}

// ---- Media objects ----

uint32_t LclCloseMedia(_tagSmmDevice& drive) {
  const HeldBuffer buffer(drive);
  if (buffer.get() == nullptr) return SMM_ST_NO_IO_BUFFER;
  const uint32_t status = drive.media->Deinit(buffer.get());
  PrvFactory_DestroyMedia(drive.media);
  drive.media = nullptr;
  drive.openMedia = nullptr;
  return status;
}

// Identifies the medium, creates the matching object and initialises it. Callers must have closed
// the old object first, since drive.media is overwritten.
uint32_t LclOpenMedia(_tagSmmDevice& drive) {
  const HeldBuffer buffer(drive);
  if (buffer.get() == nullptr) return SMM_ST_NO_IO_BUFFER;
  SMM_MEDIA_TYPE type = SMM_MEDIA_NONE;
  _tagMEDIA_FEATURES features{};
  uint32_t status = PrvFactory_IdentifyMedia(&drive, &type, &features, buffer.get());
  if (status != SVC_OK) return status;
  Media* media = PrvFactory_NewMedia(type);
  if (media == nullptr) return SMM_ST_NO_MEMORY;
  status = media->Init(&drive, &features, buffer.get());
  if (status != SVC_OK) {
    Msg(SMM_TRACE, "Smm: media %s initialization failed ccode=%d", media->GetDescription(),
        static_cast<int>(status));
    PrvFactory_DestroyMedia(media);
    return status;
  }
  // Stored only after Init succeeded, so commands that test drive.media never meet a
  // half-initialised object.
  drive.media = media;
  return PrvSmm_GetDeviceSpeeds(&drive, buffer.get(), drive.oneXRate[type]);
}

// Brings the media object in line with what is in the drive, then opens it. An unchanged medium
// keeps its object and skips identification; a new one has the old object closed and another
// built.
uint32_t LclPhyOpen(_tagSYSINS* instance, _tagSmmDevice& drive, uint32_t mode) {
  uint32_t events = 0;
  uint32_t status = LclCheckDevice(instance, drive, &events);
  if (status != SVC_OK) return status;
  if ((events & MEDIA_EVENT_NO_MEDIUM) != 0) {
    // The medium is gone, so a failed Deinit is of no interest and the caller learns only that
    // none is present.
    if (drive.media != nullptr) SUP_IGNORE_STATUS(LclCloseMedia(drive));
    return SMM_ST_NO_MEDIUM;
  }
  if (drive.media != nullptr && (events & MEDIA_EVENT_NEW_MEDIUM) != 0) {
    status = LclCloseMedia(drive);
    if (status != SVC_OK) return status;
  }
  if (drive.media == nullptr) {
    status = LclOpenMedia(drive);
    if (status != SVC_OK) return status;
  }
  // Taken only now because LclCloseMedia and LclOpenMedia each take the buffer themselves. Held
  // any earlier, it would make them fail with SMM_ST_NO_IO_BUFFER.
  const HeldBuffer buffer(drive);
  if (buffer.get() == nullptr) return SMM_ST_NO_IO_BUFFER;
  return drive.media->Open(mode, buffer.get());
}

// Ends the current use but normally keeps the media object for the next open. If the object's own
// Close fails, the events are not queried and the object stays.
uint32_t LclPhyClose(_tagSYSINS* instance, _tagSmmDevice& drive) {
  if (drive.media == nullptr) return SMM_ST_NO_MEDIUM;
  uint32_t status = SVC_OK;
  {
    // The inner block gives the buffer back before LclCloseMedia, further down, needs to take it.
    const HeldBuffer buffer(drive);
    if (buffer.get() == nullptr) return SMM_ST_NO_IO_BUFFER;
    status = drive.media->Close(buffer.get());
  }
  if (status != SVC_OK) return status;
  uint32_t events = 0;
  status = LclCheckDevice(instance, drive, &events);
  // A medium gone or changed is identified anew at the next open.
  if ((events & (MEDIA_EVENT_NO_MEDIUM | MEDIA_EVENT_NEW_MEDIUM)) != 0) {
    SUP_IGNORE_STATUS(LclCloseMedia(drive));
  }
  return status;
}

// Opens, erases and closes in one command. Damaged tracks do not prevent an erase, so that status
// from the open is accepted.
uint32_t Erase(_tagSYSINS* instance, _tagSmmDevice& drive, DCS_IOPB* iopb) {
  uint32_t status = LclPhyOpen(instance, drive, SMM_OPEN_READ);
  if (status != SVC_OK && status != SMM_ST_DAMAGED_TRACKS) return status;
  // The accepted status may come from a failed Init, after which LclOpenMedia has destroyed the
  // object and none is left to erase with.
  if (drive.media == nullptr) return SMM_ST_NO_MEDIUM;
  status = drive.media->Erase(iopb);
  // Runs even after a failed erase, so that the open above is always paired with a close; the
  // erase error takes precedence in the result.
  const uint32_t closed = LclPhyClose(instance, drive);
  return status != SVC_OK ? status : closed;
}

// ---- Device commands ----

uint32_t PhysicalStart(_tagSYSINS* instance, _tagSmmDevice& drive, SVC_VARIANT* arguments) {
  drive.scsi.dcsRecord = drive.record;
  uint32_t status = ScsGenericClassIoCommand(&drive.scsi, DCS_IOCMD_PHY_START, arguments);
  if (status != SVC_OK) return status;
  _tagDCSDEV& record = *drive.record;
  // Set after the class start, so these values stand over whatever it left in the record: the
  // drive offers one block size, 2048 bytes.
  record.blockSize = kBlock;
  record.logicalBlockSize = kBlock;
  record.minimumBlockSize = kBlock;
  record.maximumBlockSize = kBlock;
  record.disableCompression = 1;
  // Failing to read the features does not fail the start; the drive is marked unidentified and
  // goes on.
  if (LclGetDeviceFeatures(&drive) != SVC_OK) drive.capabilityMask = SMM_MASK_UNIDENTIFIED;
  status = UpdateReadOnly(instance, drive);
  if (status != SVC_OK) {
    // Undoes the class start, so a failed command does not leave the drive half started. The first
    // error is the one returned.
    SUP_IGNORE_STATUS(ScsGenericClassIoCommand(&drive.scsi, DCS_IOCMD_PHY_STOP, arguments));
    LclFreeIoBuf(drive);
  }
  return status;
}

uint32_t LoadUnload(_tagSmmDevice& drive, bool load) {
  if (load) {
    Msg(SMM_TRACE, "Smm: loading media in the device");
    // A drive that refused the load command before is not asked again, and the caller gets
    // success.
    if (drive.loadUnsupported) return SVC_OK;
  } else {
    Msg(SMM_TRACE, "Smm: un-loading (ejecting) media from the device");
  }
  uint32_t status =
      ScsSetupNoDataCommand(&drive.scsi, load ? 1 : 0, kStartStopUnit, SCS_TIMEOUT_COMMAND);
  if (status != SVC_OK) return status;
  // In START STOP UNIT, bit 0 of byte 4 is start and bit 1 is load or eject. So 3 loads and spins
  // up, and 2 stops and ejects.
  ScsCdb(&drive.scsi)[4] = load ? 3 : 2;
  status = ScsExecuteCommand(&drive.scsi);
  if (!load) return status;
  // Lack of support is remembered and counts as success, but only for loading; an unload returns
  // its status unchanged above.
  if (SmmNotSupported(status)) {
    drive.loadUnsupported = true;
    return SVC_OK;
  }
  return status != SVC_OK ? status : LclWaitForDeviceReady(drive);
}

uint32_t Lock(_tagSmmDevice& drive) {
  Msg(SMM_TRACE, "Smm: Lock media");
  // Repeated locks, and drives without locking, succeed without a command being sent.
  if (drive.lockUnsupported || drive.locked) return SVC_OK;
  const uint32_t status = ScsLock(&drive.scsi);
  if (SmmNotSupported(status)) {
    drive.lockUnsupported = true;
    return SVC_OK;
  }
  if (status != SVC_OK) return status;
  // Set before the wait, so even if the drive does not become ready the flag matches the lock it
  // has accepted.
  drive.locked = true;
  return LclWaitForDeviceReady(drive);
}

uint32_t Unlock(_tagSmmDevice& drive) {
  Msg(SMM_TRACE, "Smm: Unlock media");
  uint32_t status = SVC_OK;
  // The command is skipped for a started drive that holds no lock. Before the start, the flag says
  // nothing about the drive's real state, so the command is sent anyway.
  if (!drive.lockUnsupported && !(drive.started && !drive.locked)) {
    status = ScsUnlock(&drive.scsi);
    if (SmmNotSupported(status)) {
      drive.lockUnsupported = true;
      status = SVC_OK;
    }
  }
  // Cleared even when the drive returned an error, so the next Lock sends its command again.
  drive.locked = false;
  return status;
}

uint32_t MediaParameters(DCS_IOPB* iopb) {
  Msg(SMM_TRACE, "Smm: Get media parameters");
  DCSMED* media = DrvScsMediaOf(iopb);
  if (media == nullptr) return SVC_BAD_ARGUMENT;
  media->physicalFormat = kMediaFamily;
  media->bootBlock = 0xFFFFFFFF;
  media->mediaType = kBootKind;
  media->mediaKind = kMediaType;
  std::snprintf(media->mediaTypeText, sizeof media->mediaTypeText, "Optical");
  return SVC_OK;
}

// Picks out two not-ready causes that deserve their own status, a long write in progress and a
// missing medium. Other sense data, and a call without a record, go to the SCSI class.
uint32_t DecodeSense(_tagSmmDevice& drive, uint32_t code, SVC_VARIANT* arguments) {
  const auto* record =
      arguments != nullptr ? static_cast<const DCS_IOPB*>(arguments[0].value.pointer) : nullptr;
  if (record != nullptr) {
    const uint8_t* sense = record->bytes + SCS_CMD_SENSE;
    // The low four bits of byte 2 are the sense key, 2 being NOT READY; the upper bits are flags
    // and must be masked off.
    if ((sense[2] & 0x0F) == 0x02) {
      if (sense[12] == 0x04 && sense[13] == 0x08) return kLongWrite;
      if (sense[12] == 0x3A) return SMM_ST_NO_MEDIUM;
    }
  }
  return ScsGenericClassIoCommand(&drive.scsi, code, arguments);
}

uint32_t StopDevice(_tagSmmDevice& drive, SVC_VARIANT* arguments) {
  Msg(SMM_TRACE, "Smm: stop device");
  if (drive.started) {
    // Drops a hold that an unfinished command may have left. Otherwise LclCloseMedia could not get
    // the buffer and would leave the object in place.
    LclReleaseIoBuf(drive);
    // The medium is not finalised: what a kind still buffers is dropped.
    if (drive.media != nullptr) SUP_IGNORE_STATUS(LclCloseMedia(drive));
    // Comes before started is cleared: while it is set, Unlock sends the command only if a lock is
    // held.
    SUP_IGNORE_STATUS(Unlock(drive));
    drive.started = false;
  }
  // Only after the media object is closed, because its Deinit works in this buffer.
  LclFreeIoBuf(drive);
  return ScsGenericClassIoCommand(&drive.scsi, DCS_IOCMD_STOP_ACCESS, arguments);
}

// Dispatches the driver's commands. iopb may be null, so cases that pass it on or read from it
// have to allow for that.
uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  _tagSmmDevice* found = DriveOf(instance);
  if (found == nullptr) return SVC_NOT_RUNNING;
  _tagSmmDevice& drive = *found;
  // The buffer the command layer reads answers into, made at the first command that may.
  if (code != DCS_IOCMD_PHY_STOP && code != DCS_IOCMD_STOP_ACCESS) {
    // A failure is not reported here; routines that need the buffer try again through LclGetIoBuf
    // and return their own error. The two stop commands are left out because they free it.
    SUP_IGNORE_STATUS(EnsureIoBuffer(drive));
  }
  DCS_IOPB* iopb = DrvScsIopbOf(arguments);
  const uint32_t word = DrvScsArgument(iopb);
  switch (code) {
    case IOCMD_CONFIGURATION: {
      const bool writes = (drive.capabilityMask & (SMM_MASK_RECORDABLE | SMM_MASK_REWRITABLE)) != 0;
      return DrvScsConfiguration(*drive.record, drive.scsi, writes, arguments);
    }
    case DCS_IOCMD_START_ACCESS: {
      Msg(SMM_TRACE, "Smm: start device");
      const uint32_t status = ScsGenericClassIoCommand(&drive.scsi, code, arguments);
      if (status != SVC_OK) return status;
      // Sent directly rather than through Unlock. Its result is ignored, so a drive that refuses
      // can still be started.
      SUP_IGNORE_STATUS(ScsUnlock(&drive.scsi));
      drive.started = true;
      return SVC_OK;
    }
    case DCS_IOCMD_STOP_ACCESS:
      return StopDevice(drive, arguments);
    case DCS_IOCMD_LOAD_SETTINGS: {
      const uint32_t status = ScsGenericClassIoCommand(&drive.scsi, code, arguments);
      if (status != SVC_OK) return status;
      // The settings are read only if the caller passed a profile handle. An absent synchBuffer
      // keeps its present value, while an absent packetSize falls back to SMM_DEFAULT_PACKET_SIZE.
      if (arguments != nullptr && arguments[0].type == SVC_VT_HANDLE) {
        const SVC_HANDLE profile = arguments[0].value.handle;
        const _tagDCSCOMMON* common = &drive.record->common;
        SUP_IGNORE_STATUS(DcsClsGetValueDword(profile, common, nullptr, "synchBuffer",
                                              drive.synchBuffer, &drive.synchBuffer));
        SUP_IGNORE_STATUS(DcsClsGetValueDword(profile, common, nullptr, "packetSize",
                                              SMM_DEFAULT_PACKET_SIZE, &drive.packetSizeSetting));
      }
      return SVC_OK;
    }
    case DCS_IOCMD_LOADER_BOUND:
      Msg(SMM_TRACE, "Smm: Bind device to loader");
      return SVC_NOT_HANDLED;
    case DCS_IOCMD_LOADER_UNBOUND:
      Msg(SMM_TRACE, "Smm: Unbind device from loader");
      return SVC_NOT_HANDLED;
    case DCS_IOCMD_RESERVE_UNIT:
    // Both succeed at once, with nothing sent to the drive.
    case DCS_IOCMD_RELEASE_UNIT:
      return SVC_OK;
    case DCS_IOCMD_GET_POSITION:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      if (drive.media == nullptr) return SMM_ST_NO_MEDIUM;
      SUP_IGNORE_STATUS(drive.media->GetPosition(iopb));
      return SVC_OK;
    case DCS_IOCMD_SET_POSITION:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      if (drive.media == nullptr) return SMM_ST_NO_MEDIUM;
      SUP_IGNORE_STATUS(drive.media->SetPosition(iopb));
      return SVC_OK;
    case DCS_IOCMD_WRITE_MARKS:
      Msg(SMM_TRACE, "Smm: Write mark");
      return SVC_NOT_HANDLED;
    case DCS_IOCMD_SKIP_MARKS:
      Msg(SMM_TRACE, "Smm: Skip to mark");
      return SVC_NOT_HANDLED;
    case DCS_IOCMD_PREVENT_REMOVAL:
      return Lock(drive);
    case DCS_IOCMD_ALLOW_REMOVAL:
      return Unlock(drive);
    case DCS_IOCMD_READ_MEDIA_PARAMETERS:
      return MediaParameters(iopb);
    case DCS_IOCMD_SET_MEDIA_GUID:
      Msg(SMM_TRACE, "Smm: Set media label");
      return SVC_NOT_HANDLED;
    case DCS_IOCMD_GET_MEDIA_GUID:
      Msg(SMM_TRACE, "Smm: Get media label");
      return SVC_NOT_HANDLED;
    case DCS_IOCMD_DECODE_SENSE:
      return DecodeSense(drive, code, arguments);
    case DCS_IOCMD_PHY_START:
      return PhysicalStart(instance, drive, arguments);
    case DCS_IOCMD_PHY_STOP: {
      const uint32_t status = ScsGenericClassIoCommand(&drive.scsi, code, arguments);
      // Freed only after the class has stopped the drive, since the command layer may still read
      // answers into it until then.
      LclFreeIoBuf(drive);
      drive.capabilityMask = 0;
      return status;
    }
    case DCS_IOCMD_PHY_LOAD:
      return LoadUnload(drive, word != 0);
    case DCS_IOCMD_PHY_READY: {
      // The events fetched below are discarded with the local variable. With a media object open
      // the query is therefore skipped, so this command cannot swallow the new-medium event that
      // LclPhyOpen and LclPhyClose act on.
      if (drive.media != nullptr) return LclWaitForDeviceReady(drive);
      uint32_t events = 0;
      return LclCheckDevice(instance, drive, &events);
    }
    case DCS_IOCMD_PHY_OPEN:
      // Only the low byte of the argument is the open mode.
      return LclPhyOpen(instance, drive, word & 0xFF);
    case DCS_IOCMD_PHY_CLOSE:
      return LclPhyClose(instance, drive);
    case DCS_IOCMD_PHY_READ:
      // Tested before iopb, so without a medium the caller gets SMM_ST_NO_MEDIUM even if the
      // request block is missing as well.
      if (drive.media == nullptr) return SMM_ST_NO_MEDIUM;
      return iopb != nullptr ? drive.media->Read(iopb) : uint32_t{SVC_BAD_ARGUMENT};
    case DCS_IOCMD_PHY_WRITE:
      if (drive.media == nullptr) return SMM_ST_NO_MEDIUM;
      return iopb != nullptr ? drive.media->Write(iopb) : uint32_t{SVC_BAD_ARGUMENT};
    case DCS_IOCMD_ERASE:
      return Erase(instance, drive, iopb);
    default:
      return DrvScsDefault(PrvSmmModule(), &drive.scsi, code, arguments, "Smm");
  }
}

// The entries are positional, so Base, Start, Release and Serve must keep the order DRV_MODULE
// declares. The instance size counts just a pointer for the drive, because its state is on the
// heap.
DRV_MODULE g_module = {
    {0, DCS_CLASS_PHY_OPTICAL, DCS_DEVICE_INSTANCE_BYTES + DRV_FRAME_BYTES + sizeof(_tagSmmDevice*),
     "smm", MODULE_FLAG_REENTRANT, "$product$ SCSI CD-R,CD-RW,DVD-R,DVD-RAM, Device Driver",
     "$copyright1$", "$copyright2$", PrvSmmIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    DCS_DEVICE_RECORD_BYTES,
    SMM_MESSAGE_GROUP,
    "xxxsmm",
    SMM_TRACE,
    SVC_NOT_HANDLED,
    Base,
    Start,
    Release,
    Serve,
};

}  // namespace

DRV_MODULE* PrvSmmModule() {
  return &g_module;
}

// The entry point named in the table above; it hands each command to DrvIoCommand together with
// that table, through which the handlers here are reached.
uint32_t PrvSmmIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}
