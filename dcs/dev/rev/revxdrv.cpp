// The REV driver module "rev": one instance per REV drive behind a controller port. The
// outer handler answers media parameters and the long erase; the drive's commands run the
// tape model (rev_int.h) and the rest goes to the SCSI class.
//
// The drive's state lives on the heap behind a pointer in the instance's data, made at the
// start before the SCSI class runs and released at the stop; the device controller
// serialises the commands of one drive.
#include <cstdio>
#include <cstring>
#include <memory>

#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/media.h"
#include "dcs/record.h"
#include "rev_int.h"
#include "scsdrv.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

// Turns the device controller's command codes into calls on the tape model. A command enters at
// PrvRevIoCommand, which hands it with the module table to the shared driver frame; the table
// names the hooks for setup, start, release and commands. Serve finds the instance's REV_DRIVE and
// gives the called function the request's argument word or transfer. Position, limit and end of
// data stay in that REV_DRIVE between commands, so an open must come before transfers: until
// RevOpen sets the limit it is 0, and reads end as blank, writes as early warning.
constexpr uint32_t kRegistrationStarted = 10;
constexpr uint32_t kBufferCount = 16;
constexpr uint32_t kMediaFamily = 3;
// Goes into mediaKind, while the field mediaType takes kBootKind; the names cross, so check
// MediaParameters before changing either.
constexpr uint32_t kMediaType = 25;
constexpr uint32_t kBootKind = 4;

using Drives = DrvScsUnits<REV_DRIVE>;

REV_DRIVE* DriveOf(_tagSYSINS* instance) {
  return Drives::Of(PrvRevModule(), instance);
}

// Without the delay the format poll would run through its 120 rounds (3600000 / 30000) with no
// pause between them.
void Setup(REV_DRIVE& drive, const SVC_INSTANCE_FACTS& facts) {
  drive.record = static_cast<_tagDCSDEV*>(facts.data);
  drive.delay = DrvScsDelay;
}

uint32_t Base(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return Drives::Base(PrvRevModule(), instance, code, arguments, DCS_CLASS_PHY_OPTICAL, Setup);
}

uint32_t Start(_tagSYSINS* instance) {
  return SvcUpdateConfigPage(instance, 0, DRV_SCS_CONFIG_PAGE, DRV_SCS_CONFIG_RECORD_BYTES);
}

void Release(_tagSYSINS* instance) {
  Drives::Release(PrvRevModule(), instance);
}

void BlockSizes(_tagDCSDEV& record) {
  record.blockSize = REV_BLOCK;
  record.logicalBlockSize = REV_BLOCK;
  record.minimumBlockSize = REV_BLOCK;
  record.maximumBlockSize = REV_BLOCK;
}

// The record is linked before the class start. Block sizes and frame count are written only after
// that start succeeds, so the REV values replace what the record held.
uint32_t PhysicalStart(_tagSYSINS* instance, REV_DRIVE& drive, SVC_VARIANT* arguments) {
  drive.scsi.dcsRecord = drive.record;
  SUP_IGNORE_STATUS(ScsAutoDetectModeSenseSelect(&drive.scsi));
  if (uint32_t status = ScsGenericClassIoCommand(&drive.scsi, DCS_IOCMD_PHY_START, arguments)) {
    return status;
  }
  BlockSizes(*drive.record);
  drive.record->frameCount = kBufferCount;
  SUP_IGNORE_STATUS(SvcUpdateRegistrationInfo(instance, kRegistrationStarted, 3));
  return SVC_OK;
}

uint32_t MediaParameters(DCS_IOPB* iopb) {
  DCSMED* media = DrvScsMediaOf(iopb);
  if (media == nullptr) return SVC_BAD_ARGUMENT;
  media->physicalFormat = kMediaFamily;
  media->mediaKind = kMediaType;
  media->bootBlock = REV_BOOT_BLOCK;
  media->mediaType = kBootKind;
  std::snprintf(media->mediaTypeText, sizeof media->mediaTypeText, "REV");
  return SVC_OK;
}

// A write asks for transfer.blocks; a read derives its count from the space, so 131072 bytes ask
// for 64 blocks. The count moved goes back on a device error too, which lets the caller see a
// partial transfer.
uint32_t Transfer(REV_DRIVE& drive, DCS_IOPB* iopb, bool write) {
  return DrvScsTransfer(iopb, [&](DCS_IOPB_TRANSFER& transfer) {
    uint32_t blocks = transfer.blocks;
    const uint32_t status = write ? RevWrite(drive, transfer.data, &blocks)
                                  : RevRead(drive, transfer.data, transfer.space, &blocks);
    transfer.blocks = blocks;
    if (!write) transfer.blockSize = REV_BLOCK;
    return status;
  });
}

uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  REV_DRIVE* found = DriveOf(instance);
  if (found == nullptr) return SVC_NOT_RUNNING;
  REV_DRIVE& drive = *found;
  DCS_IOPB* iopb = DrvScsIopbOf(arguments);
  // Its meaning depends on the command: long erase if nonzero, load if 1, the open mode, or a
  // logical position.
  const uint32_t word = DrvScsArgument(iopb);
  switch (code) {
    case IOCMD_CONFIGURATION:
      // As the tape driver's; a REV cartridge has no boot mode of its own.
      return DrvScsConfiguration(*drive.record, drive.scsi, false, arguments);
    case DCS_IOCMD_READ_MEDIA_PARAMETERS:
      return MediaParameters(iopb);
    case DCS_IOCMD_ERASE:
      return RevErase(drive, word != 0);
    case DCS_IOCMD_LOAD_SETTINGS: {
      const uint32_t status = ScsGenericClassIoCommand(&drive.scsi, code, arguments);
      if (status != SVC_OK) return status;
      drive.scsi.options[SCS_OPT_DISABLE_IMMEDIATE_MOTION] = 1;
      // Loading settings again also resets the flag RevLock sets after an illegal request, so the
      // drive may be asked to lock once more.
      drive.disableLockUnlock = drive.record->disableLockUnlock != 0;
      // The profile of the settings also names a forced end of data.
      if (arguments != nullptr && arguments[0].type == SVC_VT_HANDLE) {
        // The default 0 means no forced value. A new value takes effect when the header is next
        // read, normally at the next open, because ReadHeader returns early while one is loaded.
        SUP_IGNORE_STATUS(DcsClsGetValueDword(arguments[0].value.handle, &drive.record->common,
                                              nullptr, "forcedEODPosition", 0,
                                              &drive.forcedEndOfData));
      }
      return SVC_OK;
    }
    case DCS_IOCMD_RELEASE_UNIT:
      SUP_IGNORE_STATUS(ScsReleaseUnit(&drive.scsi));
      return SVC_OK;
    case DCS_IOCMD_RESERVE_UNIT:
      SUP_IGNORE_STATUS(ScsReserveUnit(&drive.scsi));
      return SVC_OK;
    case DCS_IOCMD_GET_POSITION:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      // This is the logical position: after 50 blocks from the start it is 50, while
      // drive.physical is 30.
      DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, drive.position);
      return SVC_OK;
    case DCS_IOCMD_SET_POSITION:
      return RevSetPosition(drive, word);
    case DCS_IOCMD_WRITE_MARKS:
    case DCS_IOCMD_SKIP_MARKS:
      return SVC_NOT_HANDLED;
    case DCS_IOCMD_PREVENT_REMOVAL:
      return RevLock(drive, true);
    case DCS_IOCMD_ALLOW_REMOVAL:
      return RevLock(drive, false);
    case DCS_IOCMD_PHY_START:
      return PhysicalStart(instance, drive, arguments);
    case DCS_IOCMD_PHY_LOAD:
      // Values other than 1 eject the cartridge; 1 only unlocks it.
      return RevLoadUnload(drive, word == 1);
    case DCS_IOCMD_PHY_OPEN:
      return RevOpen(drive, word);
    case DCS_IOCMD_PHY_CLOSE:
      return RevClose(drive);
    case DCS_IOCMD_PHY_READ:
      return Transfer(drive, iopb, false);
    case DCS_IOCMD_PHY_WRITE:
      return Transfer(drive, iopb, true);
    default:
      return DrvScsDefault(PrvRevModule(), &drive.scsi, code, arguments, nullptr);
  }
}

// The initializer is positional, so the four hooks must keep this order. The instance data has
// room for a REV_DRIVE pointer, not for the structure itself.
DRV_MODULE g_module = {
    {0, DCS_CLASS_PHY_OPTICAL, DCS_DEVICE_INSTANCE_BYTES + DRV_FRAME_BYTES + sizeof(REV_DRIVE*),
     "rev", MODULE_FLAG_REENTRANT, "$product$ SCSI Rev Device Driver", "$copyright1$",
     "$copyright2$", PrvRevIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    DCS_DEVICE_RECORD_BYTES,
    REV_MESSAGE_GROUP,
    "xxxrev",
    REV_TRACE,
    SVC_NOT_HANDLED,
    Base,
    Start,
    Release,
    Serve,
};

}  // namespace

DRV_MODULE* PrvRevModule() {
  return &g_module;
}

uint32_t PrvRevIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}
