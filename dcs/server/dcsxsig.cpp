// Signals to the catalog and the drive's task: control calls on the drive's and the medium's
// objects, status properties of the drive and its loader's elements, and task signals. What a
// signal needs of the drive record is read under the device lock; the catalog call itself goes
// out with that lock dropped, also when the caller held it, so that no catalog round trip runs
// under a device lock.
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "dcs/driver.h"
#include "dcs/media.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsx_int.h"
#include "dcsxrec_int.h"
#include "dcsxsig_int.h"
#include "dcsxstrm_int.h"
#include "dtb/client.h"
#include "dtb/control.h"
#include "dtb/host.h"
#include "dtb/mediatag.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/records.h"
#include "dtb/task.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/guid.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/util.h"
#include "sup/variant.h"

namespace {

enum : uint32_t {
  CTL_BEGIN_READ = 0x10000,
  CTL_END_READ = 0x10001,
  CTL_BEGIN_WRITE = 0x10002,
  CTL_END_WRITE = 0x10003,
  CTL_CLEANED = 0x10004,
  CTL_THROUGHPUT = 0x10005,
  CTL_ALLOCATED = 0x10006,
  CTL_RELEASED = 0x10007,
  CTL_MEDIA_OFFSET = 0x10000,  // a device code plus this is the medium's
  CTL_OVERWRITE = 0x20004,
  CTL_FORMAT = 0x20005,
  CTL_GET_FLAGS = 0x20006,
  CTL_SET_FLAGS = 0x20007,
  CTL_IMPORT = 0x20008,
  CTL_TRUNCATE = 0x20009,
  CTL_CHECK_OVERWRITE = 0x2000a,
  CTL_MOVE_ELEMENT = 0x30002,
  STATUS_KIND_INVALID = 3,
  STATUS_KIND_PRESENT = 7,
  STATUS_KIND_PRESENT_FLAGGED = 8,
  COMPRESSION_ON = 1,
  SIZE_TEXT_BYTES = 64,
};

uint32_t KernelMilliseconds() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now;
}

constexpr DCS_SIGNAL_CALLS kClientCalls = {
    EntControlObject,      EntSignalNewMediaCreated, EntPutProperty,
    EntGetElementObjectId, EntMapMediaUniqueId,      EntTaskSignal,
};

std::atomic<const DCS_SIGNAL_CALLS*> g_calls{&kClientCalls};

const DCS_SIGNAL_CALLS& Calls() {
  return *g_calls.load();
}

// What a signal takes from the drive record, read at once under the device lock.
struct Target {
  SVC_HANDLE view;  // 0: the drive has no catalog context
  SVC_HANDLE task;
  SVC_GUID device;
  SVC_GUID media;      // the medium's object in the catalog
  SVC_GUID mediaGuid;  // the medium's unique id
  uint32_t openFlags;
  uint32_t spanMode;
  SVC_HANDLE loader;  // the drive's loader instance when bound
};

Target TargetOf(_tagDCSDEV* device) {
  Target target{};
  DcsDeviceLockUnlessHeld locked(&device->common);
  if (device->catalogContext != 0) target.view = device->catalogView;
  target.task = device->common.taskHandle;
  target.device = PrvDcsObjectId(&device->common);
  target.media = device->media.mediaObjectId;
  target.mediaGuid = device->media.mediaGuid;
  target.openFlags = device->openFlags;
  target.spanMode = device->ltf.spanMode;
  target.loader = device->boundToLoader != 0 ? device->loader : 0;
  return target;
}

uint32_t Control(_tagDCSDEV* device, SVC_HANDLE view, const SVC_GUID& object, uint32_t code,
                 SVC_VARIANT* variants) {
  DcsDeviceUnlockedIfHeld dropped(&device->common);
  return Calls().controlObject(view, &object, code, variants);
}

void SetNumber(SVC_VARIANT* variant, uint32_t value) {
  variant->type = SVC_VT_NUMBER;
  variant->value.u32 = value;
}

void SetQuantity(SVC_VARIANT* variant, uint64_t value) {
  variant->type = SVC_VT_UINT64;
  variant->value.u64 = value;
}

void SetHandle(SVC_VARIANT* variant, SVC_HANDLE value) {
  variant->type = SVC_VT_HANDLE;
  variant->value.handle = value;
}

// The device's control call, then the same control on the medium's object unless the open
// asked for no media signals or no medium is known to the catalog.
uint32_t DeviceThenMedia(_tagDCSDEV* device, const Target& target, uint32_t code,
                         const SVC_VARIANT* arguments) {
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT];
  std::memcpy(variants, arguments, sizeof variants);
  uint32_t status = Control(device, target.view, target.device, code, variants);
  if (status != SVC_OK) return status;
  if ((target.openFlags & DCS_OPEN_NO_MEDIA_SIGNALS) != 0 || SvcIsNullGuid(&target.media) != 0)
    return SVC_OK;
  std::memcpy(variants, arguments, sizeof variants);
  return Control(device, target.view, target.media, code + CTL_MEDIA_OFFSET, variants);
}

// End read's and end write's arguments: bytes, active seconds, the media record's remaining
// capacity.
void EndArguments(_tagDCSDEV* device, const uint64_t* bytes, SVC_VARIANT* variants) {
  SetQuantity(&variants[0], bytes != nullptr ? *bytes : 0);
  SetNumber(&variants[1], PrvDcsActiveSeconds(device));
  DcsDeviceLockUnlessHeld locked(&device->common);
  SetQuantity(&variants[2], device->media.remainingCapacity);
}

uint32_t MediaControl(_tagDCSDEV* device, uint32_t code, SVC_VARIANT* variants) {
  const Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  SVC_VARIANT none[DTB_CONTROL_VARIANT_COUNT]{};
  return Control(device, target.view, target.media, code, variants != nullptr ? variants : none);
}

uint32_t DeviceControl(_tagDCSDEV* device, uint32_t code, SVC_VARIANT* variants) {
  const Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  SVC_VARIANT none[DTB_CONTROL_VARIANT_COUNT]{};
  return Control(device, target.view, target.device, code, variants != nullptr ? variants : none);
}

uint32_t NewMedia(_tagDCSDEV* device, uint32_t signal) {
  const Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  // The copy carries the key text: wiped once the catalog has it.
  DCSMED* media = new (std::nothrow) DCSMED;
  if (media == nullptr) return SVC_NO_MEMORY;
  {
    DcsDeviceLockUnlessHeld locked(&device->common);
    std::memcpy(media, &device->media, sizeof *media);
  }
  uint32_t status = SVC_OK;
  {
    DcsDeviceUnlockedIfHeld dropped(&device->common);
    status = Calls().newMedia(target.view, signal, media);
  }
  OPENSSL_cleanse(media, sizeof *media);
  delete media;
  return status;
}

// The object of a loader's element; a drive outside a loader is its own element.
uint32_t ElementObject(_tagDCSDEV* device, const Target& target, uint32_t element,
                       SVC_GUID* object) {
  if (target.loader == 0) {
    *object = target.device;
    return SVC_OK;
  }
  _tagDCSLDR* loader = nullptr;
  uint32_t status = Rel_DcsClsGetLDR(target.loader, &loader);
  if (status != SVC_OK) return status;
  const SVC_GUID loaderId = PrvDcsObjectId(&loader->common);
  SUP_IGNORE_STATUS(Rel_DcsClsPutLDR(&loader));
  DcsDeviceUnlockedIfHeld dropped(&device->common);
  return Calls().elementObject(target.view, &loaderId, element, object);
}

uint32_t PutStatus(_tagDCSDEV* device, SVC_HANDLE view, const SVC_GUID& object, uint32_t property,
                   uint32_t length, const uint8_t* bytes) {
  DcsDeviceUnlockedIfHeld dropped(&device->common);
  return Calls().putProperty(view, &object, property, length, 0, bytes);
}

uint32_t StatusObjectId(_tagDCSDEV* device, uint32_t flag, uint32_t element, bool ownElement,
                        const SVC_GUID* media) {
  const Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  if (ownElement) {
    DcsDeviceLockUnlessHeld locked(&device->common);
    element = device->elementNumber;
  }
  SVC_GUID object{};
  const uint32_t status = ElementObject(device, target, element, &object);
  if (status != SVC_OK) return status;
  uint8_t record[DCS_SIG_STATUS_RECORD_BYTES];
  PrvSigPutDeviceStatus(flag != 0 ? STATUS_KIND_PRESENT_FLAGGED : STATUS_KIND_PRESENT, 0, media,
                        nullptr, record);
  return PutStatus(device, target.view, object, DCS_SIG_PROPERTY_DEVICE_STATUS, sizeof record,
                   record);
}

// A task signal of the drive: code, the drive's task handle and object id, and what `fill`
// adds. Sent only with a catalog context.
template <typename Fill>
uint32_t TaskSignal(_tagDCSDEV* device, uint32_t code, Fill fill) {
  const Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  uint8_t record[DCS_SIG_RECORD_BYTES] = {};
  bytes::PutU32(record, code);
  bytes::PutU64(record + 4, target.task);
  DtbPutObjectId(record + 52, target.device);
  fill(target, record);
  DcsDeviceUnlockedIfHeld dropped(&device->common);
  return PrvSigSendTaskRecord(target.view, 0, record);
}

// The end of data, end of medium and device error signals: while the task answers 1055 it
// cannot take the signal yet; asked again every 3 s, the wait reported every 180 s. A device
// error given up on a 1055 would leave the objects written behind it counted completed.
template <typename Fill>
uint32_t TaskSignalUntilTaken(_tagDCSDEV* device, uint32_t code, Fill fill) {
  const uint32_t started = KernelMilliseconds();
  uint32_t reported = started;
  for (;;) {
    const uint32_t status = TaskSignal(device, code, fill);
    if (status != DCS_STATUS_WAIT) return status;
    const uint32_t now = KernelMilliseconds();
    if (now - reported >= DCS_SIG_REPORT_MS) {
      Msg(DCS_TRACE, "Dcs: %s: the task has not taken signal %x for %u s", device->common.name,
          code, (now - started) / 1000);
      reported = now;
    }
    DcsDeviceUnlockedIfHeld dropped(&device->common);
    SUP_IGNORE_STATUS(SvcDelay(DCS_SIG_RETRY_MS));
  }
}

void TraceEndWrite(_tagDCSDEV* device, const uint64_t* bytes) {
  SVC_QWORD total{};
  const uint64_t written = bytes != nullptr ? *bytes : 0;
  total.low = static_cast<uint32_t>(written);
  total.high = static_cast<uint32_t>(written >> 32);
  char size[SIZE_TEXT_BYTES] = {};
  SUP_IGNORE_STATUS(SvcGetSizeStringFromQword(&total, sizeof size, size));
  uint64_t position = 0;
  unsigned long blockSize = 0;
  {
    DcsDeviceLockUnlessHeld locked(&device->common);
    position = device->physicalPosition;
    blockSize = device->blockSize;
  }
  Msg(DCS_SIG_TRACE_WRITE, "Dev: End write, total written in session %s", size);
  Msg(DCS_SIG_TRACE_WRITE, "Dev: Final block position %lu", static_cast<unsigned long>(position));
  Msg(DCS_SIG_TRACE_WRITE, "Dev: Block size used %lu", blockSize);
}

void TraceSignal(uint32_t traceClass, const DTBTSK_SIG& signal) {
  Msg(traceClass, "Dcs: Signal %x on task %h, root %g, curr %g, dev %g, devstr %ld", signal.code,
      signal.task, &signal.rootObjectId, &signal.currentObjectId, &signal.streamId,
      static_cast<long>(signal.deviceStream));
}

}  // namespace

const DCS_SIGNAL_CALLS& PrvDcsSignalCalls() {
  return Calls();
}

void PrvDcsSetSignalCalls(const DCS_SIGNAL_CALLS* calls) {
  g_calls.store(calls != nullptr ? calls : &kClientCalls);
}

void PrvSigTraceTaskRecord(uint32_t traceClass, const uint8_t* record) {
  DTBTSK_SIG signal{};
  if (DtbClsGet_DTBTSK_SIG(record, DCS_SIG_RECORD_BYTES, &signal) == SVC_OK)
    TraceSignal(traceClass, signal);
}

uint32_t PrvSigSendTaskRecord(SVC_HANDLE view, uint32_t traceClass, uint8_t* record) {
  DTBTSK_SIG signal{};
  uint32_t status = DtbClsGet_DTBTSK_SIG(record, DCS_SIG_RECORD_BYTES, &signal);
  if (status != SVC_OK) return status;
  if (traceClass != 0) TraceSignal(traceClass, signal);
  status = Calls().taskSignal(view, &signal);
  if (status != SVC_OK) return status;
  return DtbClsPut_DTBTSK_SIG(&signal, DCS_SIG_RECORD_BYTES, record);
}

uint32_t PrvSig_BeginRead(_tagDCSDEV* device) {
  const Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  const SVC_VARIANT none[DTB_CONTROL_VARIANT_COUNT]{};
  return DeviceThenMedia(device, target, CTL_BEGIN_READ, none);
}

uint32_t PrvSig_EndRead(_tagDCSDEV* device, const uint64_t* bytes) {
  const Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  SVC_VARIANT arguments[DTB_CONTROL_VARIANT_COUNT]{};
  EndArguments(device, bytes, arguments);
  return DeviceThenMedia(device, target, CTL_END_READ, arguments);
}

// Written media are always signalled; without a catalog context there is nothing to send
// them on.
uint32_t PrvSig_BeginWrite(_tagDCSDEV* device) {
  Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  target.openFlags &= ~DCS_OPEN_NO_MEDIA_SIGNALS;
  const SVC_VARIANT none[DTB_CONTROL_VARIANT_COUNT]{};
  return DeviceThenMedia(device, target, CTL_BEGIN_WRITE, none);
}

uint32_t PrvSig_EndWrite(_tagDCSDEV* device, const uint64_t* bytes) {
  TraceEndWrite(device, bytes);
  Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  target.openFlags &= ~DCS_OPEN_NO_MEDIA_SIGNALS;
  SVC_VARIANT arguments[DTB_CONTROL_VARIANT_COUNT]{};
  EndArguments(device, bytes, arguments);
  {
    DcsDeviceLockUnlessHeld locked(&device->common);
    SetNumber(&arguments[3], device->media.compression == COMPRESSION_ON ? 1 : 0);
  }
  return DeviceThenMedia(device, target, CTL_END_WRITE, arguments);
}

uint32_t PrvSig_Overwrite(_tagDCSDEV* device) {
  return MediaControl(device, CTL_OVERWRITE, nullptr);
}

uint32_t PrvSig_CheckOverwrite(_tagDCSDEV* device) {
  return MediaControl(device, CTL_CHECK_OVERWRITE, nullptr);
}

uint32_t PrvSig_Format(_tagDCSDEV* device) {
  return NewMedia(device, CTL_FORMAT);
}

uint32_t PrvSig_Import(_tagDCSDEV* device) {
  return NewMedia(device, CTL_IMPORT);
}

uint32_t PrvSig_GetMediaFlags(_tagDCSDEV* device, uint32_t* flags) {
  const Target target = TargetOf(device);
  if (target.view == 0 || (target.openFlags & DCS_OPEN_NO_MEDIA_SIGNALS) != 0) return SVC_OK;
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT]{};
  const uint32_t status = Control(device, target.view, target.media, CTL_GET_FLAGS, variants);
  if (status == SVC_OK) *flags = variants[0].value.u32;
  return status;
}

uint32_t PrvSig_SetMediaFlags(_tagDCSDEV* device, uint32_t flags) {
  const Target target = TargetOf(device);
  if (target.view == 0 || (target.openFlags & DCS_OPEN_NO_MEDIA_SIGNALS) != 0) return SVC_OK;
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT]{};
  SetNumber(&variants[0], flags);
  return Control(device, target.view, target.media, CTL_SET_FLAGS, variants);
}

uint32_t PrvSig_DeviceCleaned(_tagDCSDEV* device) {
  return DeviceControl(device, CTL_CLEANED, nullptr);
}

// The rate is sent only when it changed; the drive keeps the last one sent.
uint32_t PrvSig_SetDeviceThroughput(_tagDCSDEV* device, uint32_t kilobytesPerSecond) {
  const Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  {
    DcsDeviceLockUnlessHeld locked(&device->common);
    if (device->throughputSent == kilobytesPerSecond) return SVC_OK;
  }
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT]{};
  SetNumber(&variants[0], kilobytesPerSecond);
  SetHandle(&variants[1], target.task);
  const uint32_t status = Control(device, target.view, target.device, CTL_THROUGHPUT, variants);
  if (status == SVC_OK) {
    DcsDeviceLockUnlessHeld locked(&device->common);
    device->throughputSent = kilobytesPerSecond;
  }
  return status;
}

uint32_t PrvSig_DeviceAllocated(_tagDCSDEV* device) {
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT]{};
  {
    DcsDeviceLockUnlessHeld locked(&device->common);
    SetHandle(&variants[0], device->common.taskHandle);
  }
  return DeviceControl(device, CTL_ALLOCATED, variants);
}

uint32_t PrvSig_DeviceReleased(_tagDCSDEV* device) {
  return DeviceControl(device, CTL_RELEASED, nullptr);
}

uint32_t PrvSig_MoveElement(_tagDCSDEV* device, uint32_t destination, uint32_t source) {
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT]{};
  SetNumber(&variants[0], destination);
  SetNumber(&variants[1], source);
  return DeviceControl(device, CTL_MOVE_ELEMENT, variants);
}

uint32_t PrvSig_ElementStatus(_tagDCSDEV* device, uint32_t element, const uint8_t* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  const Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  SVC_GUID object{};
  const uint32_t status = ElementObject(device, target, element, &object);
  if (status != SVC_OK) return status;
  return PutStatus(device, target.view, object, DCS_SIG_PROPERTY_ELEMENT_STATUS,
                   DCS_SIG_ELEMENT_RECORD_BYTES, record);
}

uint32_t PrvSig_DeviceStatusInvalid(_tagDCSDEV* device, uint32_t status) {
  const Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  uint8_t record[DCS_SIG_STATUS_RECORD_BYTES];
  {
    DcsDeviceLockUnlessHeld locked(&device->common);
    PrvSigPutDeviceStatus(STATUS_KIND_INVALID, status, nullptr, device->media.name, record);
  }
  return PutStatus(device, target.view, target.device, DCS_SIG_PROPERTY_DEVICE_STATUS,
                   sizeof record, record);
}

uint32_t PrvSig_DeviceStatusObjectId(_tagDCSDEV* device, uint32_t flag, const SVC_GUID* media) {
  return StatusObjectId(device, flag, 0, true, media);
}

uint32_t PrvSig_ElementStatusObjectId(_tagDCSDEV* device, uint32_t flag, uint32_t element,
                                      const SVC_GUID* media) {
  return StatusObjectId(device, flag, element, false, media);
}

uint32_t DcsClsSignalEndOfData(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  return TaskSignalUntilTaken(device, DCS_SIG_END_OF_DATA, [](const Target& target, uint8_t* r) {
    DtbPutObjectId(r + 140, target.media);
    bytes::PutU32(r + 176, target.spanMode);
  });
}

uint32_t DcsClsSignalEndOfMedia(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  return TaskSignalUntilTaken(device, DCS_SIG_END_OF_MEDIA, [](const Target&, uint8_t*) {});
}

uint32_t DcsClsSignalUpdatePosition(_tagDCSDEV* device, const SVC_GUID* oldMedia,
                                    uint64_t oldPosition, uint64_t newPosition) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_GUID old = oldMedia != nullptr ? *oldMedia : SVC_GUID{};
  return TaskSignal(device, DCS_SIG_UPDATE_POSITION, [&](const Target& target, uint8_t* r) {
    DtbPutObjectId(r + 100, old);
    DtbPutObjectId(r + 140, target.media);
    bytes::PutU64(r + 164, oldPosition);
    bytes::PutU64(r + 156, newPosition);
  });
}

uint32_t DcsClsSignalDeviceError(_tagDCSDEV* device, uint64_t position, uint32_t status) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  return TaskSignalUntilTaken(device, DCS_SIG_DEVICE_ERROR, [&](const Target& target, uint8_t* r) {
    bytes::PutU64(r + 164, position);
    DtbPutObjectId(r + 100, target.media);
    bytes::PutU32(r + 212, status);
  });
}

uint32_t DcsClsSignalBootCreationResult(_tagDCSDEV* device, uint32_t result, uint32_t detail) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  return TaskSignal(device, DCS_SIG_BOOT_RESULT, [&](const Target& target, uint8_t* r) {
    DtbPutObjectId(r + 140, target.media);
    bytes::PutU32(r + 216, detail);
    bytes::PutU32(r + 220, result);
  });
}

uint32_t DcsClsScheduleArchive(_tagDCSDEV* device, const SVC_GUID* media, uint64_t position,
                               uint32_t delaySeconds, uint32_t flags) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  const Target target = TargetOf(device);
  if (target.task == 0 || target.view == 0) return SVC_OK;
  SVC_GUID owner = target.device;
  if (target.loader != 0) {
    _tagDCSLDR* loader = nullptr;
    const uint32_t status = Rel_DcsClsGetLDR(target.loader, &loader);
    if (status != SVC_OK) return status;
    owner = PrvDcsObjectId(&loader->common);
    SUP_IGNORE_STATUS(Rel_DcsClsPutLDR(&loader));
  }
  const SVC_GUID medium = media != nullptr ? *media : SVC_GUID{};
  return TaskSignal(device, DCS_SIG_ARCHIVE, [&](const Target&, uint8_t* r) {
    DtbPutObjectId(r + 100, owner);
    DtbPutObjectId(r + 68, medium);
    bytes::PutU64(r + 156, position);
    bytes::PutU32(r + 184, delaySeconds);
    bytes::PutU32(r + 172, flags);
  });
}

// The medium is found by its unique id; one the catalog does not know was never recorded, so
// there is nothing to truncate.
uint32_t DcsClsTruncateMedia(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  const Target target = TargetOf(device);
  if (target.view == 0) return SVC_OK;
  SVC_GUID media{};
  uint32_t status = SVC_OK;
  {
    DcsDeviceUnlockedIfHeld dropped(&device->common);
    status = Calls().mapMediaUniqueId(target.view, &target.mediaGuid, &media);
  }
  if (status == SVC_NOT_FOUND) return SVC_OK;
  if (status != SVC_OK) return status;
  SVC_VARIANT variants[DTB_CONTROL_VARIANT_COUNT]{};
  return Control(device, target.view, media, CTL_TRUNCATE, variants);
}
