// The device base class: the commands a drive driver defers, mapped onto the driver's
// physical commands, with the medium's software encryption done in place around reads and
// writes, the caps of the maximum block position and of one-block transfers, and the
// generic class beneath it that every device controller record defers to.
//
// Transfers address blocks with 32-bit positions and counts; every sum and product of them
// is taken in 64 bits. A transfer's unit of encryption is its own block size, numbered from
// its block position, so a rest that was not written decrypts from its own first block.
// Nothing here waits in the kernel under the device lock.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "crsclient.h"
#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/loader.h"
#include "dcs/record.h"
#include "dcs/status.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxmed_int.h"
#include "dcsxrec_int.h"
#include "sup/base.h"
#include "sup/diag.h"
#include "sup/format.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kStartTransfer = 0x20000;
constexpr uint32_t kDeviceProfileName = 0x280029;
constexpr uint32_t kAlertCleaningRequired = 4091;
constexpr uint32_t kAlertCleaningNeeded = 4092;

// Labels of a drive's diagnostics (the device controller's catalog).
enum : uint32_t {
  MSG_DIAG_COMMANDS = 0x200016,
  MSG_DIAG_ISSUED = 0x200017,
  MSG_DIAG_COMPLETED = 0x200018,
  MSG_DIAG_THIRD = 0x200019,
  MSG_DIAG_DEVICE = 0x20001a,
  MSG_DIAG_VENDOR = 0x20001b,
  MSG_DIAG_REVISION = 0x20001c,
  MSG_DIAG_PRODUCT = 0x20001d,
  MSG_DIAG_FORMAT = 0x20002c,
  MSG_DIAG_UNIT = 0x200032,
  MSG_DIAG_BLOCK = 0x200033,
  MSG_DIAG_MIN_BLOCK = 0x200034,
  MSG_DIAG_MAX_BLOCK = 0x200035,
  MSG_DIAG_MAX_POSITION = 0x200036,
};

// The record in an instance's data when the instance is a drive whose data holds a whole one;
// its set-up may still be to come.
_tagDCSDEV* DeviceOf(_tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  if (instance == nullptr || SvcGetInstanceFacts(instance, &facts) != SVC_OK) return nullptr;
  if (!PrvDcsIsDriveClass(facts.type) || facts.data == nullptr ||
      facts.dataBytes < sizeof(_tagDCSDEV)) {
    return nullptr;
  }
  return static_cast<_tagDCSDEV*>(facts.data);
}

_tagDCSDEV* StartedDevice(_tagSYSINS* instance) {
  _tagDCSDEV* device = DeviceOf(instance);
  return device != nullptr && device->common.magic == DCS_RECORD_MAGIC_DEVICE ? device : nullptr;
}

DCS_IOPB* IopbOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<DCS_IOPB*>(arguments[0].value.pointer);
}

SVC_VARIANT IopbArgument(DCS_IOPB* iopb) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_POINTER;
  variant.value.pointer = iopb;
  return variant;
}

SVC_VARIANT HandleArgument(SVC_HANDLE handle) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_HANDLE;
  variant.value.handle = handle;
  return variant;
}

uint32_t Clamp(uint32_t value) {
  return std::clamp<uint32_t>(value, DCS_MIN_TRANSFER, DCS_DEFAULT_MAX_TRANSFER);
}

// The context handle is read by transfers while an open or close may set it; it changes only
// once no transfer pins the context, and is read and written as an atomic.
SVC_HANDLE ContextOf(_tagDCSDEV* device) {
  return std::atomic_ref<SVC_HANDLE>(device->encryptionContext).load(std::memory_order_acquire);
}

void SetContext(_tagDCSDEV* device, SVC_HANDLE context) {
  std::atomic_ref<SVC_HANDLE>(device->encryptionContext).store(context, std::memory_order_release);
}

// Withdraws the context (waiting for the transfers that pin it) before the handle is cleared,
// so no transfer ever sees the drive without it while it is open.
uint32_t ReleaseContext(_tagDCSDEV* device) {
  SVC_HANDLE context = ContextOf(device);
  if (context == 0) return SVC_OK;
  uint32_t status = PrvCrsReleaseContext(&context);
  if (context == 0) SetContext(device, 0);
  return status;
}

bool Encrypts(_tagDCSDEV* device, uint32_t options) {
  return (options & DCS_XFER_BYPASS_ENCRYPTION) == 0 && ContextOf(device) != 0 &&
         device->media.encryptionMode == CRS_MODE_SOFTWARE;
}

// ---- Start and stop ----

void SetDriveDefaults(_tagDCSDEV* device) {
  device->blockSize = DCS_DEFAULT_BLOCK_SIZE;
  device->frameCount = DCS_DEFAULT_FRAMES;
  device->logicalBlockSize = DCS_DEFAULT_LOGICAL_BLOCK;
  device->minimumBlockSize = DCS_DEFAULT_MIN_BLOCK;
  device->maximumBlockSize = DCS_DEFAULT_MAX_BLOCK;
  device->maximumBlockPosition = 0;
  device->maximumTransferSize = kStartTransfer;
}

// A drive's commands are counted; a loader's go to its driver as they are.
uint32_t CallRecord(_tagSYSINS* instance, _tagDCSDEV* device, uint32_t code,
                    SVC_VARIANT* arguments) {
  if (device != nullptr) return DcsClsExecuteEx(device, code, arguments);
  return SvcCallDriver(instance, code, arguments);
}

// The driver learns that its record goes, its physical layer stops, and the record's lock and
// allocation handle are released.
void StopRecord(_tagSYSINS* instance, _tagDCSDEV* device) {
  SUP_IGNORE_STATUS(CallRecord(instance, device, DCS_IOCMD_STOPPING, nullptr));
  SUP_IGNORE_STATUS(CallRecord(instance, device, DCS_IOCMD_PHY_STOP, nullptr));
  PrvDcsDeinitRecord(instance);
}

// The counters change on every command without a lock; each reading takes its own load.
uint32_t RenderCounter(const void* value, uint32_t, uint32_t size, char* buffer) {
  const auto* counter = static_cast<const std::atomic<uint32_t>*>(value);
  return Txtsnprintf(buffer, size, "%u", counter->load(std::memory_order_relaxed)) > 0
             ? SVC_OK
             : SVC_BAD_ARGUMENT;
}

void AddCounter(_tagSYSINS* instance, uint32_t label, const std::atomic<uint32_t>* counter) {
  SUP_IGNORE_STATUS(
      SvcAddDiagnosticRenderOnCall(instance, SvcGetMessagePtr(label), counter, 0, RenderCounter));
}

void AddDword(_tagSYSINS* instance, uint32_t label, const uint32_t* value) {
  SUP_IGNORE_STATUS(SvcAddDiagnosticDword(instance, SvcGetMessagePtr(label), value));
}

// The identity and command counters every drive shows, then its block sizes.
void AddDriveDiagnostics(_tagSYSINS* instance, _tagDCSDEV* device) {
  SUP_IGNORE_STATUS(SvcAddDiagnosticSection(instance, SvcGetMessagePtr(MSG_DIAG_DEVICE)));
  SUP_IGNORE_STATUS(
      SvcAddDiagnosticString(instance, SvcGetMessagePtr(MSG_DIAG_VENDOR), device->vendor));
  SUP_IGNORE_STATUS(
      SvcAddDiagnosticString(instance, SvcGetMessagePtr(MSG_DIAG_PRODUCT), device->product));
  SUP_IGNORE_STATUS(
      SvcAddDiagnosticString(instance, SvcGetMessagePtr(MSG_DIAG_REVISION), device->revision));
  SUP_IGNORE_STATUS(SvcAddDiagnosticSection(instance, SvcGetMessagePtr(MSG_DIAG_COMMANDS)));
  AddCounter(instance, MSG_DIAG_ISSUED, &device->commandsIssued);
  AddCounter(instance, MSG_DIAG_COMPLETED, &device->commandsCompleted);
  AddCounter(instance, MSG_DIAG_THIRD, &device->commandsThird);
  SUP_IGNORE_STATUS(SvcAddDiagnosticSection(instance, SvcGetMessagePtr(MSG_DIAG_FORMAT)));
  AddDword(instance, MSG_DIAG_UNIT, &device->logicalBlockSize);
  AddDword(instance, MSG_DIAG_BLOCK, &device->blockSize);
  AddDword(instance, MSG_DIAG_MIN_BLOCK, &device->minimumBlockSize);
  AddDword(instance, MSG_DIAG_MAX_BLOCK, &device->maximumBlockSize);
  if (device->maximumBlockPosition != 0) {
    SUP_IGNORE_STATUS(SvcAddDiagnosticDword64(instance, SvcGetMessagePtr(MSG_DIAG_MAX_POSITION),
                                              &device->maximumBlockPosition));
  }
}

uint32_t OpenDeviceProfile(SVC_HANDLE* profile) {
  const char* name = SvcGetMessagePtr(kDeviceProfileName);
  if (name == nullptr || *name == 0) return SVC_NOT_FOUND;
  return SvcCreateProfile(PATH_MAP_CONFIG, name, nullptr, profile);
}

uint32_t StartRecord(_tagSYSINS* instance, SVC_VARIANT* arguments) {
  SVC_INSTANCE_FACTS facts{};
  uint32_t status = SvcGetInstanceFacts(instance, &facts);
  if (status != SVC_OK) return status;
  const bool loader = PrvDcsIsLoaderClass(facts.type);
  if (!loader && !PrvDcsIsDriveClass(facts.type)) return SVC_BAD_ARGUMENT;
  status = PrvDcsInitRecord(instance, loader ? DCS_RECORD_MAGIC_LOADER : DCS_RECORD_MAGIC_DEVICE);
  if (status != SVC_OK) return status;
  _tagDCSDEV* device = loader ? nullptr : DeviceOf(instance);
  if (device != nullptr) SetDriveDefaults(device);
  SVC_HANDLE profile = 0;
  status = OpenDeviceProfile(&profile);
  if (status != SVC_OK) {
    PrvDcsDeinitRecord(instance);
    return status;
  }
  SVC_VARIANT settings[] = {HandleArgument(profile)};
  status = CallRecord(instance, device, DCS_IOCMD_LOAD_SETTINGS, settings);
  if (status == SVC_OK) status = CallRecord(instance, device, DCS_IOCMD_PHY_START, arguments);
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  if (status != SVC_OK) {
    Msg(DCS_TRACE, "Dcs: Start of %s failed with status %u", facts.name, status);
    StopRecord(instance, device);
    return status;
  }
  if (device != nullptr) AddDriveDiagnostics(instance, device);
  return SVC_OK;
}

uint32_t StopDrive(_tagSYSINS* instance) {
  _tagDCSDEV* device = StartedDevice(instance);
  if (device == nullptr) return SVC_NOT_RUNNING;
  // A current allocation ends with its connections closed, so the stop need not wait for
  // clients; the release gives the device lock up around every kernel call.
  SUP_IGNORE_STATUS(DcsClsReleaseDevice(device, DCS_NO_CONNECTION, 0));
  // A drive stopped while open gives its encryption context back; it waits for transfers.
  SUP_IGNORE_STATUS(ReleaseContext(device));
  if (device->boundToLoader != 0)
    SUP_IGNORE_STATUS(
        DcsClsUnbindLoaderFromDeviceByHandle(device->loader, device->common.instanceHandle));
  return DcsClsStopDriver(instance);
}

// ---- Settings and transfer size ----

uint32_t LoadTransferSetting(_tagDCSDEV* device, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_HANDLE) return SVC_BAD_ARGUMENT;
  uint32_t kib = 0;
  SUP_IGNORE_STATUS(DcsClsGetValueDword(arguments[0].value.handle, &device->common, nullptr,
                                        "maximumTransferSize", device->maximumTransferSize / 1024,
                                        &kib));
  device->maximumTransferSize = static_cast<uint32_t>(
      std::clamp<uint64_t>(uint64_t{kib} * 1024, DCS_MIN_TRANSFER, DCS_DEFAULT_MAX_TRANSFER));
  return SVC_OK;
}

uint32_t LoadDriveSettings(_tagDCSDEV* device, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_HANDLE) return SVC_BAD_ARGUMENT;
  PrvDcsReadDeviceSettings(arguments[0].value.handle, device, device->maximumTransferSize);
  return SVC_OK;
}

uint32_t SetMaximumTransfer(_tagDCSDEV* device, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = IopbOf(arguments);
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  device->maximumTransferSize = Clamp(DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT));
  DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, device->maximumTransferSize);
  return SVC_OK;
}

// ---- Open and close ----

uint32_t Open(_tagDCSDEV* device, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = IopbOf(arguments);
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  bool made = false;
  if (device->mediaMounted != 0 && device->media.encryptionMode != CRS_MODE_NONE &&
      ContextOf(device) == 0) {
    SVC_HANDLE context = 0;
    uint32_t status =
        PrvCrsAllocateContext(&device->media, DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT), &context);
    if (status != SVC_OK) return status;
    SetContext(device, context);
    made = true;
  }
  uint32_t status = DcsClsExecuteEx(device, DCS_IOCMD_PHY_OPEN, arguments);
  if (status != SVC_OK && made) SUP_IGNORE_STATUS(ReleaseContext(device));
  return status;
}

uint32_t Close(_tagDCSDEV* device, SVC_VARIANT* arguments) {
  uint32_t status = DcsClsExecuteEx(device, DCS_IOCMD_PHY_CLOSE, arguments);
  uint32_t released = ReleaseContext(device);
  return status != SVC_OK ? status : released;
}

// ---- Read and write ----

uint32_t Write(_tagDCSDEV* device, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = IopbOf(arguments);
  DCS_IOPB_TRANSFER transfer{};
  if (iopb == nullptr || DcsClsGetIopbTransfer(iopb, &transfer) != SVC_OK) return SVC_BAD_ARGUMENT;
  const uint64_t start = transfer.blockPosition;
  const uint64_t limit = device->maximumBlockPosition;
  if (limit != 0 && start >= limit) {
    transfer.blocks = 0;
    SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&transfer, iopb));
    return DCS_STATUS_END_OF_MEDIA;
  }
  if (limit != 0 && start + transfer.blocks > limit) {
    transfer.blocks = static_cast<uint32_t>(limit - start);
  }
  if (device->limit1BlockTransfers != 0 && transfer.blocks > 1) transfer.blocks = 1;
  const uint32_t blocks = transfer.blocks;
  const uint64_t bytes = uint64_t{blocks} * transfer.blockSize;
  const SVC_HANDLE context = ContextOf(device);
  const bool encrypt = Encrypts(device, transfer.options) && bytes != 0;
  if (encrypt && (bytes > UINT32_MAX || transfer.data == nullptr)) return SVC_BAD_ARGUMENT;
  SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&transfer, iopb));
  if (encrypt) {
    uint32_t status =
        PrvCrsEncodeBufferByHandle(context, transfer.blockPosition, transfer.blockSize,
                                   static_cast<uint32_t>(bytes), transfer.data);
    if (status != SVC_OK) return status;
  }
  uint32_t status = DcsClsExecuteEx(device, DCS_IOCMD_PHY_WRITE, arguments);
  DCS_IOPB_TRANSFER result{};
  SUP_IGNORE_STATUS(DcsClsGetIopbTransfer(iopb, &result));
  const uint32_t written = std::min(result.blocks, blocks);
  if (written != result.blocks) {
    result.blocks = written;
    SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&result, iopb));
  }
  // The caller gets the blocks that did not reach the medium back as it gave them.
  if (encrypt && written < blocks) {
    const uint64_t done = uint64_t{written} * transfer.blockSize;
    uint32_t decoded = PrvCrsDecodeBufferByHandle(
        context, static_cast<uint32_t>(start + written), transfer.blockSize,
        static_cast<uint32_t>(bytes - done), transfer.data + done);
    if (decoded != SVC_OK) status = decoded;
  }
  if (status == SVC_OK && limit != 0 && start + written >= limit) status = DCS_STATUS_END_OF_MEDIA;
  return status;
}

uint32_t Read(_tagDCSDEV* device, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = IopbOf(arguments);
  DCS_IOPB_TRANSFER transfer{};
  if (iopb == nullptr || DcsClsGetIopbTransfer(iopb, &transfer) != SVC_OK) return SVC_BAD_ARGUMENT;
  if (device->limit1BlockTransfers != 0 && transfer.blocks > 1) {
    transfer.blocks = 1;
    SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&transfer, iopb));
  }
  uint32_t status = DcsClsExecuteEx(device, DCS_IOCMD_PHY_READ, arguments);
  DCS_IOPB_TRANSFER result{};
  SUP_IGNORE_STATUS(DcsClsGetIopbTransfer(iopb, &result));
  // The driver reports the block size it read: a stream asks with 0 when it does not know it.
  const uint64_t bytes = uint64_t{result.blocks} * result.blockSize;
  // A driver that claims more than the buffer holds has overrun it or is wrong: nothing of it
  // is used.
  if (bytes > transfer.space) return SVC_BAD_ARGUMENT;
  if (bytes != 0 && Encrypts(device, transfer.options)) {
    uint32_t decoded =
        PrvCrsDecodeBufferByHandle(ContextOf(device), transfer.blockPosition, result.blockSize,
                                   static_cast<uint32_t>(bytes), transfer.data);
    if (decoded != SVC_OK) status = decoded;
  }
  return status;
}

// ---- Media and cleaning ----

uint32_t Load(_tagDCSDEV* device, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = IopbOf(arguments);
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  const bool unload = DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT) == 0;
  if (unload && device->mediaLocked != 0) {
    DCS_IOPB allow;
    SUP_IGNORE_STATUS(DcsClsSetupIopb(&allow, DCS_IOCMD_ALLOW_REMOVAL));
    uint32_t status = DcsClsExecute(device, &allow);
    if (status != SVC_OK && status != SVC_NOT_HANDLED) return status;
    device->mediaLocked = 0;
  }
  if (unload && device->boundToLoader == 0 && device->disableEject != 0) return SVC_OK;
  return DcsClsExecuteEx(device, DCS_IOCMD_PHY_LOAD, arguments);
}

uint32_t TapeAlerts(_tagDCSDEV* device, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = IopbOf(arguments);
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = DcsClsExecuteEx(device, DCS_IOCMD_PHY_TAPE_ALERTS, arguments);
  if (status != SVC_OK) return status;
  // Cleaning requests go to the drive's flag, never to the caller; every other entry keeps
  // its index, as the alert table is read by position.
  uint8_t* entries = iopb->bytes + DCS_IOPB_ALERTS;
  for (uint32_t i = 0; i < DCS_IOPB_ALERT_ENTRIES; ++i) {
    uint8_t* entry = entries + i * DCS_IOPB_ALERT_BYTES;
    const uint32_t alert = bytes::GetU32(entry);
    if (alert != kAlertCleaningRequired && alert != kAlertCleaningNeeded) continue;
    device->needsCleaning.store(1);
    std::fill(entry, entry + DCS_IOPB_ALERT_BYTES, uint8_t{0});
  }
  return SVC_OK;
}

uint32_t NeedsCleaning(_tagDCSDEV* device, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = IopbOf(arguments);
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  DcsIopbPut32(iopb, DCS_IOPB_RESULT_FLAG, device->needsCleaning.load());
  return SVC_OK;
}

uint32_t DriveCommand(_tagSYSINS* instance, _tagDCSDEV* device, uint32_t code,
                      SVC_VARIANT* arguments) {
  switch (code) {
    case IOCMD_STOP:
      return StopDrive(instance);
    case DCS_IOCMD_LOAD_SETTINGS:
      return LoadDriveSettings(device, arguments);
    case DCS_IOCMD_STOPPING:
    case DCS_IOCMD_LOADER_BOUND:
    case DCS_IOCMD_LOADER_UNBOUND:
    case DCS_IOCMD_PHY_STOP:
      return SVC_OK;
    case DCS_IOCMD_OPEN:
      return Open(device, arguments);
    case DCS_IOCMD_CLOSE:
      return Close(device, arguments);
    case DCS_IOCMD_READ:
      return Read(device, arguments);
    case DCS_IOCMD_WRITE:
      return Write(device, arguments);
    case DCS_IOCMD_TEST_UNIT_READY:
      return DcsClsExecuteEx(device, DCS_IOCMD_PHY_TEST_UNIT_READY, arguments);
    case DCS_IOCMD_WAIT_READY:
      return DcsClsExecuteEx(device, DCS_IOCMD_PHY_READY, arguments);
    case DCS_IOCMD_LOAD:
      return Load(device, arguments);
    case DCS_IOCMD_NEEDS_CLEANING:
      return NeedsCleaning(device, arguments);
    case DCS_IOCMD_TAPE_ALERTS:
      return TapeAlerts(device, arguments);
    case DCS_IOCMD_DETECT_CLEANING:
      return DcsClsDetectCleaning(device);
    case DCS_IOCMD_MAXIMUM_TRANSFER: {
      uint32_t status = SetMaximumTransfer(device, arguments);
      if (status == SVC_OK && device->blockSize > device->maximumTransferSize) {
        device->blockSize = device->maximumTransferSize;
      }
      return status;
    }
    default:
      return DcsClsGenericClassIoCommand(instance, code, arguments);
  }
}

}  // namespace

uint32_t DcsClsDeviceClassIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  if (code == IOCMD_START) {
    return DeviceOf(instance) != nullptr ? DcsClsStartDriver(instance, arguments)
                                         : SVC_BAD_ARGUMENT;
  }
  _tagDCSDEV* device = StartedDevice(instance);
  if (device == nullptr) return SVC_NOT_RUNNING;
  return DriveCommand(instance, device, code, arguments);
}

uint32_t DcsClsGenericClassIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  switch (code) {
    case IOCMD_START:
      return DcsClsStartDriver(instance, arguments);
    case IOCMD_STOP:
      return DcsClsStopDriver(instance);
    case DCS_IOCMD_PHY_START:
    case DCS_IOCMD_PHY_STOP:
      return SVC_OK;
    case DCS_IOCMD_LOAD_SETTINGS: {
      _tagDCSDEV* device = StartedDevice(instance);
      return device != nullptr ? LoadTransferSetting(device, arguments) : SVC_OK;
    }
    case DCS_IOCMD_MAXIMUM_TRANSFER: {
      _tagDCSDEV* device = StartedDevice(instance);
      return device != nullptr ? SetMaximumTransfer(device, arguments) : SVC_BAD_ARGUMENT;
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t DcsClsStartDriver(_tagSYSINS* instance, SVC_VARIANT* arguments) {
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  return StartRecord(instance, arguments);
}

uint32_t DcsClsStopDriver(_tagSYSINS* instance) {
  if (instance == nullptr) return SVC_BAD_ARGUMENT;
  StopRecord(instance, StartedDevice(instance));
  return SVC_OK;
}

uint32_t DcsClsExecute(_tagDCSDEV* device, DCS_IOPB* iopb) {
  if (device == nullptr || iopb == nullptr) return SVC_BAD_ARGUMENT;
  if (SvcIsValidInstance(device->common.instance) == 0) return SVC_NOT_RUNNING;
  SVC_VARIANT arguments[] = {IopbArgument(iopb)};
  return DcsClsExecuteEx(device, DcsIopbCode(iopb), arguments);
}

uint32_t DcsClsExecuteEx(_tagDCSDEV* device, uint32_t code, SVC_VARIANT* arguments) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  _tagSYSINS* instance = device->common.instance;
  if (SvcIsValidInstance(instance) == 0) return SVC_NOT_RUNNING;
  const bool counted = (code & DCS_IOCMD_PHYSICAL) == 0;
  if (counted) device->commandsIssued.fetch_add(1, std::memory_order_relaxed);
  uint32_t status = SvcCallDriver(instance, code, arguments);
  if (counted) device->commandsCompleted.fetch_add(1, std::memory_order_relaxed);
  return status;
}

uint32_t DcsClsCallDeviceLoader(_tagDCSDEV* device, DCS_IOPB* iopb) {
  if (device == nullptr || iopb == nullptr) return SVC_BAD_ARGUMENT;
  if (device->boundToLoader == 0 || device->loader == 0) return DCS_STATUS_NO_BOUND_DRIVE;
  DcsPinnedLoader pinned(device->loader);
  _tagDCSLDR* loader = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  SVC_VARIANT arguments[] = {IopbArgument(iopb)};
  status = SvcCallDriver(loader->common.instance, DcsIopbCode(iopb), arguments);
  return status;
}

uint32_t DcsClsCallLoaderDevice(_tagDCSLDR* loader, uint32_t driveIndex, DCS_IOPB* iopb) {
  if (loader == nullptr || iopb == nullptr || driveIndex >= DCS_LOADER_DRIVE_ELEMENTS) {
    return SVC_BAD_ARGUMENT;
  }
  const SVC_HANDLE handle = loader->driveHandles[driveIndex];
  if (handle == 0) return DCS_STATUS_NO_BOUND_DRIVE;
  DcsPinnedDevice pinned(handle);
  _tagDCSDEV* device = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  status = DcsClsExecute(device, iopb);
  return status;
}

uint32_t PrvGetShift(uint32_t value, uint32_t* shift) {
  if (shift == nullptr || value == 0 || (value & (value - 1)) != 0) return SVC_BAD_ARGUMENT;
  uint32_t bit = 0;
  while ((value >> bit) != 1) ++bit;
  *shift = bit;
  return SVC_OK;
}
