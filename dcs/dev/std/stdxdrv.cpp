// The SCSI tape driver module "std": one instance per tape drive behind a controller port. The
// module answers the tape commands with the drive's operations (std_int.h) and leaves the rest
// to the SCSI class, which binds the port, identifies the drive and passes the device
// commands on to the device class.
//
// The drive's state lives on the heap behind a pointer in the instance's data, made at the
// start before the SCSI class runs and released at the stop; the device controller
// serialises the commands of one drive.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "crsclient.h"
#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/media.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "scsdrv.h"
#include "std_int.h"
#include "stdpage.h"
#include "sup/base.h"
#include "sup/diag.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

// Registration entry 10 is set to 1 by PhysicalStart once the drive has been identified; a failed
// generic start leaves it untouched.
constexpr uint32_t kRegistrationStarted = 10;
// Registration entry 17 holds 1 when the last detection that reported here succeeded and 0 when it
// failed. Both PhysicalStart and the encryption query in Serve write it, so the two must keep the
// same meaning.
constexpr uint32_t kRegistrationEncryption = 17;
constexpr uint32_t kBootKindVexor = 2;
constexpr uint8_t kControlPage = 0x0A;

// Diagnostics texts of the module's catalog.
enum : uint32_t {
  // Each id carries the message group in its upper 16 bits and the number of the text within that
  // group in the lower 16.
  MSG_ENCRYPTION_SECTION = (STD_MESSAGE_GROUP << 16) | 1,
  MSG_ENCRYPTION_STATE = (STD_MESSAGE_GROUP << 16) | 2,
  MSG_ENCRYPTION_ALGORITHM = (STD_MESSAGE_GROUP << 16) | 4,
  MSG_ENCRYPTION_KEY_BITS = (STD_MESSAGE_GROUP << 16) | 5,
  MSG_ENCRYPTION_IDLE = (STD_MESSAGE_GROUP << 16) | 9,
  MSG_ENCRYPTION_ACTIVE = (STD_MESSAGE_GROUP << 16) | 10,
  MSG_ENCRYPTION_NONE = (STD_MESSAGE_GROUP << 16) | 11,
};

using Drives = DrvScsUnits<STD_DRIVE>;

// The result can be null when the instance has no drive state, so Base, Start and Serve each test
// it before use.
STD_DRIVE* DriveOf(_tagSYSINS* instance) {
  return Drives::Of(PrvStdModule(), instance);
}

// The key comes from the encryption services through the context the device class pinned for
// the open; the driver never keeps it.
uint32_t ContextKey(STD_DRIVE* drive, uint32_t size, uint8_t* key) {
  // The handle is loaded once and kept in a local, so the zero test, the get and the put below all
  // work on the same context even if the record's field changes meanwhile.
  const SVC_HANDLE context = std::atomic_ref<SVC_HANDLE>(drive->record->encryptionContext).load();
  void* object = nullptr;
  // A zero handle is refused before the lookup. Both a missing context and one that cannot be
  // resolved come back as STD_ST_NO_KEY.
  if (context == 0 || SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CRS, context, &object) != SVC_OK) {
    return STD_ST_NO_KEY;
  }
  const uint32_t status =
      PrvCrsGetNextHardwareKey(static_cast<const CRS_CONTEXT_RECORD*>(object), 0, size, key);
  // This put pairs with the successful get above and runs whether or not a key was delivered. The
  // key's status was saved first, so the result of the put cannot hide it.
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CRS, context, &object));
  return status;
}

// The request goes through the device class on the drive's record, not straight to the SCSI part,
// and the caller gets the class's own answer.
uint32_t DeviceCleaning(STD_DRIVE* drive) {
  DCS_IOPB iopb;
  SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_DETECT_CLEANING));
  return DcsClsExecute(drive->record, &iopb);
}

// A thread that holds the device's lock (none sends the ready wait so) shows nothing, rather
// than wait for itself.
void ShowAction(STD_DRIVE* drive, uint32_t action) {
  if (drive->record->common.deviceLockOwner.load() == SvcGetCurrentThreadIdEx()) return;
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(drive->record, action));
}

// The SCSI part reaches the record only while the device class has it set up (from the
// physical start to the record's stop).
void Setup(STD_DRIVE& drive, const SVC_INSTANCE_FACTS& facts) {
  // Drives::Base is given this function as its callback. The four hooks are the way the drive
  // operations reach the key services, the device class and the delay without naming them, which
  // lets a test put its own functions there.
  drive.record = static_cast<_tagDCSDEV*>(facts.data);
  drive.nextKey = ContextKey;
  drive.detectCleaning = DeviceCleaning;
  drive.showAction = ShowAction;
  drive.delay = DrvScsDelay;
}

uint32_t Base(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  STD_DRIVE* drive = DriveOf(instance);
  // The chosen algorithm is forgotten at the stop. This has to come before Drives::Base, because
  // the stop is also where the drive's state is released and the pointer may no longer be good
  // afterwards.
  if (code == IOCMD_STOP && drive != nullptr) drive->algorithmIndex = STD_NO_ALGORITHM;
  return Drives::Base(PrvStdModule(), instance, code, arguments, DCS_CLASS_PHY_TAPE, Setup);
}

uint32_t RenderEncryption(const void* value, uint32_t, uint32_t size, char* buffer) {
  const auto* drive = static_cast<const STD_DRIVE*>(value);
  // The active flag is tested first and wins over the index: a drive that is encrypting shows as
  // active even if no algorithm is recorded. Only an inactive drive is split into none and idle.
  const uint32_t id = drive->encryptionActive                     ? MSG_ENCRYPTION_ACTIVE
                      : drive->algorithmIndex == STD_NO_ALGORITHM ? MSG_ENCRYPTION_NONE
                                                                  : MSG_ENCRYPTION_IDLE;
  const char* text = SvcGetMessagePtr(id);
  // A buffer of size 0 has no room even for the terminator and is refused. Otherwise snprintf cuts
  // the text to size - 1 characters and ends it, and a missing catalog text becomes an empty
  // string because %s must not be given null.
  if (size == 0) return SVC_BAD_ARGUMENT;
  std::snprintf(buffer, size, "%s", text != nullptr ? text : "");
  return SVC_OK;
}

// Builds the diagnostics entries. They are given addresses inside the drive's heap state, and
// RenderEncryption gets the drive itself, so that state has to outlive the entries. An entry that
// cannot be added does not fail the start.
uint32_t Start(_tagSYSINS* instance) {
  STD_DRIVE* drive = DriveOf(instance);
  if (drive == nullptr) return SVC_BAD_ARGUMENT;
  SUP_IGNORE_STATUS(SvcAddDiagnosticSection(instance, "Scsi Device Errors"));
  SUP_IGNORE_STATUS(
      SvcAddDiagnosticDword(instance, "Total Read", &drive->counters[STD_COUNTER_READ]));
  SUP_IGNORE_STATUS(
      SvcAddDiagnosticDword(instance, "Total Write", &drive->counters[STD_COUNTER_WRITE]));
  SUP_IGNORE_STATUS(SvcAddDiagnosticSection(instance, "Scsi Device Recoverd Errors"));
  SUP_IGNORE_STATUS(
      SvcAddDiagnosticDword(instance, "Total Read", &drive->counters[STD_COUNTER_READ_RECOVERED]));
  SUP_IGNORE_STATUS(SvcAddDiagnosticDword(instance, "Total Write",
                                          &drive->counters[STD_COUNTER_WRITE_RECOVERED]));
  SUP_IGNORE_STATUS(SvcAddDiagnosticSection(instance, SvcGetMessagePtr(MSG_ENCRYPTION_SECTION)));
  SUP_IGNORE_STATUS(SvcAddDiagnosticRenderOnCall(instance, SvcGetMessagePtr(MSG_ENCRYPTION_STATE),
                                                 drive, 0, RenderEncryption));
  // The algorithm and key size appear only if a detection has already chosen an algorithm by now.
  // One found later by the encryption query changes the rendered state but adds no entries here.
  if (drive->algorithmIndex != STD_NO_ALGORITHM) {
    SUP_IGNORE_STATUS(SvcAddDiagnosticHexDword(instance, SvcGetMessagePtr(MSG_ENCRYPTION_ALGORITHM),
                                               &drive->algorithmCode));
    SUP_IGNORE_STATUS(SvcAddDiagnosticDword(instance, SvcGetMessagePtr(MSG_ENCRYPTION_KEY_BITS),
                                            &drive->keyBits));
  }
  return SVC_OK;
}

void Release(_tagSYSINS* instance) {
  Drives::Release(PrvStdModule(), instance);
}

// The drive has the boot-image mode when its inquiry text carries the mode's mark.
bool HasVexorMode(const uint8_t* inquiry) {
  // Looks for the mark at each offset from the given one up to the last where it still fits, so
  // memcmp stays inside the inquiry data. A five-character mark is last tried at SCS_INQUIRY_BYTES
  // - 5. No terminator in the data is needed.
  auto contains = [inquiry](uint32_t from, const char* mark) {
    const size_t length = std::strlen(mark);
    for (uint32_t at = from; at + length <= SCS_INQUIRY_BYTES; ++at) {
      if (std::memcmp(inquiry + at, mark, length) == 0) return true;
    }
    return false;
  };
  return contains(43, "$VX-") || contains(43, "VX-10") || contains(44, "VX-10");
}

uint32_t PhysicalStart(_tagSYSINS* instance, STD_DRIVE& drive, SVC_VARIANT* arguments) {
  // The SCSI part gets its link to the record before the first command is sent through it.
  drive.scsi.dcsRecord = drive.record;
  SUP_IGNORE_STATUS(ScsAutoDetectModeSenseSelect(&drive.scsi));
  // If the generic start fails, the generic stop undoes whatever part of it was done, and the
  // steps below are skipped: no identity is copied, no limits are read and nothing is registered.
  if (ScsGenericClassIoCommand(&drive.scsi, DCS_IOCMD_PHY_START, arguments) != SVC_OK) {
    SUP_IGNORE_STATUS(ScsGenericClassIoCommand(&drive.scsi, DCS_IOCMD_PHY_STOP, nullptr));
    return SVC_OK;
  }
  Msg(STD_TRACE, "Std: Device %s reports scsi version: %ld", drive.scsi.name,
      static_cast<long>(drive.scsi.scsiLevel));
  // The drive's identity as the device controller's diagnostics show it.
  static_assert(sizeof drive.record->vendor == sizeof drive.scsi.vendor &&
                sizeof drive.record->product == sizeof drive.scsi.product &&
                sizeof drive.record->revision == sizeof drive.scsi.revision);
  // The fields are copied whole, byte for byte. The assertion above keeps each pair equal in size,
  // so a change to one structure alone stops the build.
  std::memcpy(drive.record->vendor, drive.scsi.vendor, sizeof drive.scsi.vendor);
  std::memcpy(drive.record->product, drive.scsi.product, sizeof drive.scsi.product);
  std::memcpy(drive.record->revision, drive.scsi.revision, sizeof drive.scsi.revision);
  SUP_IGNORE_STATUS(
      ScsInquiry(&drive.scsi, 0x83, sizeof drive.identification, drive.identification));
  // The block limits are asked for before the clamp below, which relies on the record's minimum
  // and maximum.
  SUP_IGNORE_STATUS(StdReadBlockLimits(drive));
  _tagDCSDEV& record = *drive.record;
  // Brings the configured size into the drive's range: with limits of 512 and 1048576, 4096 stays
  // as it is and 256 becomes 512. std::clamp requires that the minimum is not above the maximum.
  record.logicalBlockSize =
      std::clamp(record.logicalBlockSize, record.minimumBlockSize, record.maximumBlockSize);
  // Levels 0 to 2 get the option forced on; from level 3 up it keeps the value it already had.
  if (drive.scsi.scsiLevel < 3) drive.scsi.options[SCS_OPT_DISABLE_MAM] = 1;
  drive.bootKind = HasVexorMode(drive.scsi.inquiry) ? kBootKindVexor : 0;
  SUP_IGNORE_STATUS(SvcUpdateRegistrationInfo(instance, kRegistrationStarted, 1));
  // A drive or medium without encryption still starts. The outcome goes only into the registration
  // entry and does not change the result of the start.
  const uint32_t detected = StdDetectEncryption(drive, false);
  SUP_IGNORE_STATUS(
      SvcUpdateRegistrationInfo(instance, kRegistrationEncryption, detected == SVC_OK ? 1 : 0));
  SUP_IGNORE_STATUS(
      SvcUpdateConfigPage(instance, 0, DRV_SCS_CONFIG_PAGE, DRV_SCS_CONFIG_RECORD_BYTES));
  return SVC_OK;
}

// Start access, removal allowed, and the report-log-exceptions flag off.
uint32_t StartAccess(STD_DRIVE& drive, SVC_VARIANT* arguments) {
  // Any non-zero status of the generic class ends the access start here, before the unlock and the
  // mode page are tried.
  if (uint32_t status = ScsGenericClassIoCommand(&drive.scsi, DCS_IOCMD_START_ACCESS, arguments)) {
    return status;
  }
  SUP_IGNORE_STATUS(ScsUnlock(&drive.scsi));
  // Once the drive has refused the page as an illegal request, later access starts do not ask for
  // it again.
  if (drive.noLogExceptionsPage) return SVC_OK;
  const uint32_t status =
      StdEditModePage(drive, kControlPage, 3, [](uint8_t*, uint8_t* page, bool) {
        // The editor tells by its result whether it changed the page. With 0x05 in byte 2 it
        // stores 0x04 and returns true; with 0x04 the flag is already off and it returns false.
        if ((page[2] & 0x01) == 0) return false;
        page[2] &= 0xFE;
        return true;
      });
  // Only an illegal request is remembered as lasting. Other failures are traced and the edit is
  // tried again at the next access start. In both cases access counts as started.
  if (status == SCS_ST_ILLEGAL_REQUEST) {
    drive.noLogExceptionsPage = true;
  } else if (status != SVC_OK) {
    Msg(STD_TRACE, "Std: Failed to disable report log exceptions flag (%ld)",
        static_cast<long>(status));
  }
  return SVC_OK;
}

uint32_t Transfer(STD_DRIVE& drive, DCS_IOPB* iopb, bool write) {
  // The transfer is passed by reference, so the block count that StdRead or StdWrite leaves in it
  // is there for DrvScsTransfer when the lambda returns.
  return DrvScsTransfer(iopb, [&](DCS_IOPB_TRANSFER& transfer) {
    return write ? StdWrite(drive, transfer) : StdRead(drive, transfer);
  });
}

uint32_t Label(STD_DRIVE& drive, DCS_IOPB* iopb, bool set) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID guid{};
  // Get and set share this one field of the IOPB. It is reached by byte offset, so the GUID is
  // moved with memcpy and no alignment is assumed.
  uint8_t* field = iopb->bytes + DCS_IOPB_RESULT_ID;
  if (!set) {
    const uint32_t status = StdGetMediaLabel(drive, &guid);
    // A failed read of the label leaves the caller's field as it was.
    if (status == SVC_OK) std::memcpy(field, &guid, sizeof guid);
    return status;
  }
  std::memcpy(&guid, field, sizeof guid);
  return StdSetMediaLabel(drive, &guid);
}

uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  STD_DRIVE* found = DriveOf(instance);
  if (found == nullptr) return SVC_NOT_RUNNING;
  STD_DRIVE& drive = *found;
  _tagDCSDEV& record = *drive.record;
  // The IOPB can be null. Commands that must answer through it refuse with SVC_BAD_ARGUMENT. The
  // argument word is taken before the switch, so DrvScsArgument has to accept null as well.
  DCS_IOPB* iopb = DrvScsIopbOf(arguments);
  const uint32_t word = DrvScsArgument(iopb);
  switch (code) {
    case IOCMD_CONFIGURATION:
      return DrvScsConfiguration(*drive.record, drive.scsi, drive.bootKind == kBootKindVexor,
                                 arguments);
    case DCS_IOCMD_START_ACCESS:
      return StartAccess(drive, arguments);
    case DCS_IOCMD_LOAD_SETTINGS: {
      const uint32_t status = ScsGenericClassIoCommand(&drive.scsi, code, arguments);
      // Every motion command runs to its end.
      if (status == SVC_OK) drive.scsi.options[SCS_OPT_DISABLE_IMMEDIATE_MOTION] = 1;
      return status;
    }
    case DCS_IOCMD_RELEASE_UNIT:
      Msg(STD_TRACE, "Std: Release std device");
      // With reserve and release disabled the command succeeds without reaching the drive, so the
      // rewind is skipped too.
      if (drive.scsi.options[SCS_OPT_DISABLE_RESERVE_RELEASE] != 0) return SVC_OK;
      SUP_IGNORE_STATUS(ScsReleaseUnit(&drive.scsi));
      SUP_IGNORE_STATUS(ScsRewind(&drive.scsi));
      return SVC_OK;
    case DCS_IOCMD_RESERVE_UNIT:
      Msg(STD_TRACE, "Std: Reserve std device");
      if (drive.scsi.options[SCS_OPT_DISABLE_RESERVE_RELEASE] != 0) return SVC_OK;
      // The ready check only prepares the drive; its result is dropped and the status of the
      // reservation alone decides.
      SUP_IGNORE_STATUS(ScsReadyDevice(&drive.scsi));
      return ScsReserveUnit(&drive.scsi);
    case DCS_IOCMD_GET_POSITION: {
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      // Starts at 0 because the field is written back even when the query fails.
      uint32_t position = 0;
      const uint32_t status = StdGetPosition(drive, &position);
      DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, position);
      return status;
    }
    case DCS_IOCMD_SET_POSITION:
      return StdSetPosition(drive, word);
    case DCS_IOCMD_WRITE_MARKS:
      // The second argument sits at byte 12 and counts as 0 without an IOPB. The module test sends
      // 2 and 1 after four blocks and finds a single mark behind them.
      return StdWriteMarks(drive, word, iopb != nullptr ? DcsIopbGet32(iopb, 12) : 0);
    case DCS_IOCMD_SKIP_MARKS:
      return StdSkipToMark(drive, word, iopb != nullptr ? DcsIopbGet32(iopb, 12) : 0);
    case DCS_IOCMD_PREVENT_REMOVAL:
      Msg(STD_TRACE, "Std: Lock std media");
      if (record.disableLockUnlock != 0) return SVC_OK;
      SUP_IGNORE_STATUS(ScsReadyDevice(&drive.scsi));
      return ScsLock(&drive.scsi);
    case DCS_IOCMD_ALLOW_REMOVAL:
      Msg(STD_TRACE, "Std: Unlock std media");
      if (record.disableLockUnlock != 0) return SVC_OK;
      return ScsUnlock(&drive.scsi);
    case DCS_IOCMD_READ_MEDIA_PARAMETERS:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      return StdMediaParameters(drive, DrvScsMediaOf(iopb));
    case DCS_IOCMD_SET_MEDIA_GUID:
      return Label(drive, iopb, true);
    case DCS_IOCMD_GET_MEDIA_GUID:
      return Label(drive, iopb, false);
    case DCS_IOCMD_DECODE_SENSE: {
      Msg(STD_TRACE, "Std: Decode sense");
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      // The driver's own codes come first: sense 07/74/03 gives 4445 here. SVC_NOT_HANDLED means
      // the code is not one of them, and the SCSI class decodes it instead.
      const uint32_t own = StdDecodeSense(iopb->bytes + SCS_CMD_SENSE, SCS_SENSE_BYTES);
      return own != SVC_NOT_HANDLED ? own : ScsGenericClassIoCommand(&drive.scsi, code, arguments);
    }
    case DCS_IOCMD_RETENSION:
      Msg(STD_TRACE, "Std: Retension media");
      if (record.disableRetension != 0) return SVC_OK;
      return ScsRetension(&drive.scsi);
    case DCS_IOCMD_WRITE_PROTECTED: {
      Msg(STD_TRACE, "Std: Check write protect");
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      uint32_t writeProtected = 0;
      const uint32_t status = StdCheckWriteProtect(drive, &writeProtected);
      DcsIopbPut32(iopb, DCS_IOPB_RESULT_FLAG, writeProtected);
      return status;
    }
    case DCS_IOCMD_COMPRESSION:
      return StdSetCompression(drive, word != 0);
    case DCS_IOCMD_ENCRYPTION_PARAMETERS: {
      Msg(STD_TRACE, "Std: Query crs support");
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      // A detection that finds no drive encryption sets this option, so later queries are answered
      // here without a command to the drive.
      if (drive.scsi.options[SCS_OPT_DISABLE_SECURITY_PROTOCOL] != 0) {
        return STD_ST_NO_DRIVE_ENCRYPTION;
      }
      const uint32_t status = StdDetectEncryption(drive, true);
      // Registered before the status is tested, so a failed detection also takes back an earlier
      // 1.
      SUP_IGNORE_STATUS(
          SvcUpdateRegistrationInfo(instance, kRegistrationEncryption, status == SVC_OK ? 1 : 0));
      if (status != SVC_OK) return status;
      DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, drive.algorithmCode);
      DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT + 4, drive.keyBits);
      return SVC_OK;
    }
    case DCS_IOCMD_SET_CAPACITY:
      return StdSetMediaCapacity(drive, word);
    case DCS_IOCMD_PHY_START:
      return PhysicalStart(instance, drive, arguments);
    case DCS_IOCMD_PHY_LOAD: {
      Msg(STD_TRACE, "Std: Load/Unload media");
      uint32_t status = SVC_OK;
      // Only the value 1 loads; every other value ejects.
      if (word == 1) {
        status = ScsLoadMedia(&drive.scsi);
      } else {
        // A drive refuses to eject while removal is prevented, so the lock is lifted first, here
        // without regard to disableLockUnlock.
        SUP_IGNORE_STATUS(ScsUnlock(&drive.scsi));
        status = ScsEject(&drive.scsi, 0);
      }
      // A medium that still needs initialising counts as moved. The braces give both arms of the
      // conditional the same type.
      return status == SCS_ST_INIT_REQUIRED ? uint32_t{SVC_OK} : status;
    }
    case DCS_IOCMD_PHY_TAPE_ALERTS:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      return StdTapeAlerts(drive, iopb->bytes + DCS_IOPB_ALERTS);
    case DCS_IOCMD_PHY_READY:
      return StdReadyWait(drive, word == 1);
    case DCS_IOCMD_PHY_OPEN:
      return StdOpen(drive, word);
    case DCS_IOCMD_PHY_CLOSE:
      return StdClose(drive);
    case DCS_IOCMD_PHY_READ:
      return Transfer(drive, iopb, false);
    case DCS_IOCMD_PHY_WRITE:
      return Transfer(drive, iopb, true);
    case DCS_IOCMD_ERASE:
      return StdErase(drive, word);
    default:
      // Everything not listed goes to the shared default with the SCSI part. A command that no
      // class knows comes back as SVC_NOT_HANDLED.
      return DrvScsDefault(PrvStdModule(), &drive.scsi, code, arguments, "Std");
  }
}

// The instance data has room for the device record, the frame and just one pointer, as the drive's
// state is on the heap. The initialisers are positional and must keep the order of DRV_MODULE's
// fields.
DRV_MODULE g_module = {
    {0, DCS_CLASS_PHY_TAPE, DCS_DEVICE_INSTANCE_BYTES + DRV_FRAME_BYTES + sizeof(STD_DRIVE*), "std",
     MODULE_FLAG_REENTRANT, "$product$ SCSI Tape Device Driver", "$copyright1$", "$copyright2$",
     PrvStdIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    DCS_DEVICE_RECORD_BYTES,
    STD_MESSAGE_GROUP,
    "xxxstd",
    STD_TRACE,
    SVC_NOT_HANDLED,
    Base,
    Start,
    Release,
    Serve,
};

}  // namespace

// Hands out the one descriptor of the module. The functions above use it too, since g_module is
// defined after them.
DRV_MODULE* PrvStdModule() {
  return &g_module;
}

// The entry named in g_module. DrvIoCommand gets the same descriptor and through it finds Base,
// Start, Release and Serve.
uint32_t PrvStdIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}
