// Tape alerts of drives and loaders with the needs-cleaning flag, the drive's hardware
// compression and capacity, the medium's encryption mode with the drive's hardware algorithm,
// the formatter's password and passphrase comparisons, and the GET_TAPE_ALERTS request.
//
// The alert tables, the media record and the formatter binding are read and written under the
// record's device lock; device and formatter commands run without it, and traces are written
// after it is given back.
#include <atomic>
#include <cstring>

#include "dcs/crs.h"
#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/media.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcsxalloc_int.h"
#include "dcsxmed_int.h"
#include "dcsxrec_int.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kNoHardwareEncryption = 6002;
constexpr uint32_t kUnknownEncryptionMode = 6004;
constexpr uint32_t kModeHardwareWhenAble = 255;
constexpr uint32_t kIopbAlgorithm = 8;
constexpr uint32_t kIopbCapacity = 8;
// Results of a cleaning cycle as the drive reports them, and what the cycle answers.
constexpr uint32_t kAlertCartridgeUsedUp = 4093;
constexpr uint32_t kAlertCleaned = 4082;
constexpr uint32_t kStatusCartridgeUsedUp = 4307;
constexpr uint32_t kStatusCleaned = 4037;

// GET_TAPE_ALERTS flags.
constexpr uint32_t kClearAfterReading = 1;
constexpr uint32_t kDriveAlerts = 2;
constexpr uint32_t kLoaderAlerts = 4;

bool Unsupported(uint32_t status) {
  return status == SVC_NOT_HANDLED || status == SVC_NOT_SUPPORTED;
}

SVC_VARIANT PointerArgument(void* pointer) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_POINTER;
  variant.value.pointer = pointer;
  return variant;
}

// ---- Alert tables ----

void ReadList(const DCS_IOPB& iopb, DCS_TAPE_ALERT* list) {
  for (uint32_t i = 0; i < DCS_IOPB_ALERT_ENTRIES; ++i) {
    const uint8_t* at = iopb.bytes + DCS_IOPB_ALERTS + i * DCS_IOPB_ALERT_BYTES;
    list[i] = {bytes::GetU32(at), bytes::GetU32(at + 4), bytes::GetU32(at + 8)};
  }
}

// Sends 0x3000028 and takes the list it returns. Its status is not looked at: a block the
// driver did not fill stays zero and changes nothing.
void ReadAlerts(_tagDCSCOMMON* record, _tagDCSDEV* device) {
  DCS_IOPB iopb;
  if (DcsClsSetupIopb(&iopb, DCS_IOCMD_TAPE_ALERTS) != SVC_OK) return;
  if (device != nullptr) {
    SUP_IGNORE_STATUS(DcsClsExecute(device, &iopb));
  } else {
    SVC_VARIANT arguments[] = {PointerArgument(&iopb)};
    SUP_IGNORE_STATUS(SvcCallDriver(record->instance, DCS_IOCMD_TAPE_ALERTS, arguments));
  }
  DCS_TAPE_ALERT list[DCS_TAPE_ALERTS_PER_AREA];
  ReadList(iopb, list);
  DcsClsUpdateAlerts(record, list);
}

// Device lock held: copies the table, emptying what was copied when asked to.
void TakeAlerts(_tagDCSCOMMON* record, bool clear, DCS_TAPE_ALERT* into)
    SUP_REQUIRES(record->deviceLockPin) {
  for (uint32_t i = 0; i < DCS_TAPE_ALERTS_PER_AREA; ++i) {
    into[i] = record->alerts[i];
    if (clear) record->alerts[i] = DCS_TAPE_ALERT{};
  }
}

uint32_t CollectAlerts(_tagDCSDEV* device, uint32_t flags, DCS_GET_TAPE_ALERTS_REPLY* reply) {
  const bool clear = (flags & kClearAfterReading) != 0;
  bool bound{};
  SVC_HANDLE loaderHandle{};
  {
    DcsDeviceLock hold(&device->common);
    bound = device->boundToLoader != 0;
    loaderHandle = device->loader;
  }
  _tagDCSLDR* loader = nullptr;
  if (bound) {
    uint32_t status = Rel_DcsClsGetLDR(loaderHandle, &loader);
    if (status != SVC_OK) return status;
  }
  if ((flags & kDriveAlerts) != 0) {
    DcsDeviceLock hold(&device->common);
    TakeAlerts(&device->common, clear, reply->drive);
  }
  if ((flags & kLoaderAlerts) != 0 && loader != nullptr) {
    DcsDeviceLock hold(&loader->common);
    TakeAlerts(&loader->common, clear, reply->loader);
  }
  SUP_IGNORE_STATUS(Rel_DcsClsPutLDR(&loader));
  return SVC_OK;
}

// ---- Device and formatter commands ----

// One device command with its argument at 8 (32 or 64 bits); a driver without the feature
// counts as done.
uint32_t OptionalCommand(_tagDCSDEV* device, uint32_t code, uint64_t argument, bool wide) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  DCS_IOPB iopb;
  uint32_t status = DcsClsSetupIopb(&iopb, code);
  if (status != SVC_OK) return status;
  if (wide) {
    bytes::PutU64(iopb.bytes + kIopbCapacity, argument);
  } else {
    DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, static_cast<uint32_t>(argument));
  }
  status = DcsClsExecute(device, &iopb);
  return Unsupported(status) ? uint32_t{SVC_OK} : status;
}

// The drive's hardware algorithm (device command 0x3000033).
uint32_t AskHardwareAlgorithm(_tagDCSDEV* device, uint64_t* algorithm) {
  DCS_IOPB iopb;
  uint32_t status = DcsClsSetupIopb(&iopb, DCS_IOCMD_ENCRYPTION_PARAMETERS);
  if (status == SVC_OK) status = DcsClsExecute(device, &iopb);
  if (status == SVC_OK) *algorithm = bytes::GetU64(iopb.bytes + kIopbAlgorithm);
  return status;
}

uint32_t EncryptionModeOf(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  const uint32_t mode = device->media.encryptionMode;
  return mode;
}

}  // namespace

// ---- Alerts ----

void DcsClsUpdateAlerts(_tagDCSCOMMON* record, const DCS_TAPE_ALERT* list) {
  if (record == nullptr || list == nullptr) return;
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  {
    DcsDeviceLock hold(record);
    for (uint32_t i = 0; i < DCS_TAPE_ALERTS_PER_AREA; ++i) {
      if (list[i].code != 0) record->alerts[i] = {list[i].code, list[i].severity, now};
    }
  }
  for (uint32_t i = 0; i < DCS_TAPE_ALERTS_PER_AREA; ++i) {
    if (list[i].code == 0) continue;
    Msg(TRACE_CRITICAL,
        "Dcs: Detected tape alert. Count: %ld, Alert code: %ld, Severity: %ld, Error message: %s",
        static_cast<long>(i), static_cast<long>(list[i].code), static_cast<long>(list[i].severity),
        SvcGetErrorMessage(list[i].code));
  }
}

uint32_t DcsClsCheckTapeAlerts(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  ReadAlerts(&device->common, device);
  bool bound{};
  SVC_HANDLE loaderHandle{};
  {
    DcsDeviceLock hold(&device->common);
    bound = device->boundToLoader != 0;
    loaderHandle = device->loader;
  }
  if (!bound) return SVC_OK;
  DcsPinnedLoader pinned(loaderHandle);
  _tagDCSLDR* loader = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  ReadAlerts(&loader->common, nullptr);
  return SVC_OK;
}

uint32_t DcsClsDetectCleaning(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  DCS_IOPB iopb;
  uint32_t status = DcsClsSetupIopb(&iopb, DCS_IOCMD_PHY_TAPE_ALERTS);
  if (status == SVC_OK) status = DcsClsExecute(device, &iopb);
  if (status != SVC_OK) return status;
  DCS_TAPE_ALERT list[DCS_TAPE_ALERTS_PER_AREA];
  ReadList(iopb, list);
  DcsClsUpdateAlerts(&device->common, list);
  if (DcsClsClearTapeAlert(&device->common, kAlertCartridgeUsedUp) == SVC_OK) {
    return kStatusCartridgeUsedUp;
  }
  if (DcsClsClearTapeAlert(&device->common, kAlertCleaned) == SVC_OK) return kStatusCleaned;
  return SVC_OK;
}

uint32_t DcsClsClearTapeAlert(_tagDCSCOMMON* record, uint32_t code) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  if (code == 0) return SVC_NOT_FOUND;
  bool found = false;
  DcsDeviceLock hold(record);
  for (DCS_TAPE_ALERT& entry : record->alerts) {
    if (entry.code != code) continue;
    entry = DCS_TAPE_ALERT{};
    found = true;
  }
  return found ? uint32_t{SVC_OK} : uint32_t{SVC_NOT_FOUND};
}

uint32_t DcsClsDoesTapeAlertExist(_tagDCSCOMMON* record, uint32_t code) {
  if (record == nullptr || code == 0) return 0;
  uint32_t exists = 0;
  DcsDeviceLock hold(record);
  for (const DCS_TAPE_ALERT& entry : record->alerts) {
    if (entry.code == code) exists = 1;
  }
  return exists;
}

// ---- Cleaning, compression, capacity ----

uint32_t DcsClsDoesDeviceNeedCleaning(_tagDCSDEV* device, uint32_t* flag) {
  if (device == nullptr || flag == nullptr) return SVC_BAD_ARGUMENT;
  DCS_IOPB iopb;
  uint32_t status = DcsClsSetupIopb(&iopb, DCS_IOCMD_NEEDS_CLEANING);
  if (status == SVC_OK) status = DcsClsExecute(device, &iopb);
  std::atomic<uint32_t>& cleaning = device->needsCleaning;
  if (status == SVC_NOT_HANDLED) {
    cleaning.store(0);
  } else if (status != SVC_OK) {
    return status;
  } else if (DcsIopbGet32(&iopb, DCS_IOPB_RESULT_FLAG) != 0) {
    cleaning.store(1);
  }
  *flag = cleaning.load();
  return SVC_OK;
}

uint32_t DcsClsSetHardwareCompression(_tagDCSDEV* device, uint32_t on) {
  return OptionalCommand(device, DCS_IOCMD_COMPRESSION, on, false);
}

uint32_t DcsClsSetCapacity(_tagDCSDEV* device, uint64_t capacity) {
  return OptionalCommand(device, DCS_IOCMD_SET_CAPACITY, capacity, true);
}

// ---- Encryption parameters ----

uint32_t DcsClsCrsEstablishCrsParams(_tagDCSDEV* device, const DCSMED* record) {
  if (device == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t mode = record->encryptionMode;
  {
    DcsDeviceLock hold(&device->common);
    DCSMED& media = device->media;
    media.encryptionMode = mode;
    media.encryptionAlgorithm = mode != CRS_MODE_NONE ? record->encryptionAlgorithm : 0;
    std::memcpy(media.keyText, record->keyText, sizeof media.keyText);
    std::memcpy(media.password, record->password, sizeof media.password);
  }
  // Modes 2 and 255 are settled with the drive; a mode no one knows is refused there too, so
  // that a medium meant to be encrypted is never taken as plain.
  if (mode == CRS_MODE_NONE || mode == CRS_MODE_SOFTWARE) return SVC_OK;
  return DcsClsCrsEstablishDataModeHwAlgId(device);
}

uint32_t DcsClsCrsEstablishDataModeHwAlgId(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  for (;;) {
    const uint32_t mode = EncryptionModeOf(device);
    if (mode == CRS_MODE_NONE || mode == CRS_MODE_SOFTWARE) return SVC_OK;
    if (mode != CRS_MODE_HARDWARE && mode != kModeHardwareWhenAble) return kUnknownEncryptionMode;
    uint64_t algorithm = 0;
    const uint32_t status = AskHardwareAlgorithm(device, &algorithm);
    {
      DcsDeviceLock hold(&device->common);
      if (status == SVC_OK) {
        device->media.encryptionAlgorithm = algorithm;
        device->media.encryptionMode = CRS_MODE_HARDWARE;
      } else if (mode == kModeHardwareWhenAble) {
        // The drive cannot: the device controller encrypts instead.
        device->media.encryptionMode = CRS_MODE_SOFTWARE;
      }
    }
    if (status == SVC_OK) return SVC_OK;
    if (mode != kModeHardwareWhenAble) return status;
  }
}

uint32_t DcsClsCrsGetHwCrsParams(_tagDCSDEV* device, DCSMED* record) {
  if (device == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  uint64_t algorithm = 0;
  const uint32_t status = AskHardwareAlgorithm(device, &algorithm);
  if (Unsupported(status)) return kNoHardwareEncryption;
  if (status != SVC_OK) return status;
  record->encryptionAlgorithm = algorithm;
  return SVC_OK;
}

// ---- Formatter comparisons ----
// Arguments: the drive record (type 107), then the texts (type 110) and the number (type 5).

// ---- Request ----

uint32_t PrvRpl_DCS_GET_TAPE_ALERTS(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet) {
  DCS_GET_TAPE_ALERTS_REQUEST request{};
  uint32_t status = DcsGetRequest_GET_TAPE_ALERTS(packet, length, &request);
  if (status != SVC_OK) return status;
  _tagDCSDEV* device = nullptr;
  status = Rel_DcsClsGetDEV(request.device, &device);
  if (status != SVC_OK) return status;
  DCS_GET_TAPE_ALERTS_REPLY reply{};
  status = PrvDcsCheckHolder(&device->common, connection);
  // The reply's room is made before alerts are read, so none is cleared that cannot be sent.
  if (status == SVC_OK) {
    status = SvcResizeConnectionBuffer(connection, DCS_GET_TAPE_ALERTS_REPLY_BYTES, &packet);
  }
  if (status == SVC_OK) status = CollectAlerts(device, request.flags, &reply);
  SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
  if (status != SVC_OK) return status;
  uint32_t written = 0;
  status = DcsPutReply_GET_TAPE_ALERTS(&reply, DCS_GET_TAPE_ALERTS_REPLY_BYTES, packet, &written);
  if (status == SVC_OK) SUP_IGNORE_STATUS(SvcSetCommandLength(packet, written));
  return status;
}
