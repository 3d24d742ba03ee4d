// Media format, the reformat of an overwrite open, erase, load, eject and retension, and the
// FORMAT request.
//
// A format identifies the medium first: one the catalog knows keeps its object (renamed, and
// moved when asked), a new one gets an object under the folder given, which the format deletes
// again when it fails. Catalog requests and device commands run without the device lock; the
// request's copy of the wished record, which may carry a key text and a password, is wiped.
#include <string.h>

#include <cstring>

#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/media.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsxalloc_int.h"
#include "dcsxmed_int.h"
#include "dcsxrec_int.h"
#include "dcsxstrm_int.h"
#include "dtb/class.h"
#include "dtb/control.h"
#include "dtb/mediatag.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/render.h"
#include "dtb/texts.h"
#include "dtb/util.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/guid.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kFormatterWriteHeader = 0x5000001;
constexpr uint32_t kFormatOpenFlags = DCS_OPEN_OVERWRITE;
constexpr uint32_t kPhysicalFormatOpenFlag = 0x80000;
constexpr uint32_t kCatalogPlacement = 256;  // add and move as the device controller
constexpr uint32_t kMediaGuidKind = 4099;
constexpr uint32_t kControlUniqueIdAt = 1048;

bool IsNull(const SVC_GUID& id) {
  return SvcIsNullGuid(&id) != 0;
}

bool IsNewMediumStatus(uint32_t status) {
  return status == DCS_MEDIA_STATUS_UNKNOWN || status == DCS_MEDIA_STATUS_NO_FORMATTER ||
         status == DCS_MEDIA_STATUS_UNREADABLE || status == DCS_MEDIA_STATUS_NOT_RECOGNISED;
}

uint32_t Command(_tagDCSDEV* device, uint32_t code, uint32_t argument) {
  DCS_IOPB iopb;
  uint32_t status = DcsClsSetupIopb(&iopb, code);
  if (status != SVC_OK) return status;
  DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, argument);
  return DcsClsExecute(device, &iopb);
}

bool MediumLocked(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  const bool locked = device->mediaLocked != 0;
  return locked;
}

SVC_HANDLE ViewOf(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  const SVC_HANDLE view = device->catalogView;
  return view;
}

void SignalResult(_tagDCSDEV* device, uint32_t status, const SVC_GUID& media) {
  const DCS_MEDIA_SIGNAL_CALLS& signals = PrvDcsMediaSignals();
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(signals.deviceStatusObjectId(device, 0, &media));
  } else {
    SUP_IGNORE_STATUS(signals.deviceStatusInvalid(device, status));
  }
}

void CopyText(char* target, size_t size, const char* source, size_t sourceSize) {
  std::memset(target, 0, size);
  size_t length = strnlen(source, sourceSize);
  if (length > size - 1) length = size - 1;
  std::memcpy(target, source, length);
}

// The format time and unique id the catalog keeps for a known medium; the current time and a
// new id where they cannot be read.
void CatalogView(SVC_HANDLE view, const SVC_GUID& media, uint32_t* formatTime, SVC_GUID* unique) {
  uint8_t info[DTB_MEDIA_INFO_BYTES];
  if (EntGetProperty(view, &media, DTB_PRP_MEDIA_INFO, sizeof info, 0, info) == SVC_OK &&
      bytes::GetU32(info) != 0) {
    *formatTime = bytes::GetU32(info);
  } else {
    *formatTime = SvcGetTimeEx();
  }
  uint8_t control[DTB_MEDIA_CONTROL_BYTES];
  SVC_GUID stored{};
  if (EntGetProperty(view, &media, DTB_MEDIA_CONTROL_PROPERTY, sizeof control, 0, control) ==
      SVC_OK) {
    for (uint32_t word = 0; word < 4; ++word) {
      stored.data[word] = bytes::GetU32(control + kControlUniqueIdAt + 4 * word);
    }
  }
  explicit_bzero(control, sizeof control);
  if (!IsNull(stored)) {
    *unique = stored;
  } else {
    SUP_IGNORE_STATUS(SvcNewGuidEx(kMediaGuidKind, 0, unique));
  }
}

// What the format writes besides the formatter's header: the catalog's view of the medium and
// the record's values. Device lock held.
struct Placement {
  SVC_GUID object{};
  uint32_t formatTime = 0;
  SVC_GUID unique{};
};

void TakeWishes(_tagDCSDEV* device, const DCSMED& record, const Placement& placement) {
  DCSMED& media = device->media;
  media.formatValue1 = record.formatValue1;
  media.formatValue2 = record.formatValue2;
  CopyText(media.name, sizeof media.name, record.name, sizeof record.name);
  std::memcpy(media.password, record.password, sizeof media.password);
  media.mediaSetGuid = record.mediaSetGuid;
  media.formatTime = placement.formatTime;
  media.mediaGuid = placement.unique;
  media.mediaObjectId = placement.object;
}

uint32_t CallFormatter(_tagSYSINS* formatter, _tagDCSDEV* device, uint32_t flags) {
  SVC_VARIANT arguments[3]{};
  arguments[0].type = SVC_VT_POINTER;
  arguments[0].value.pointer = device;
  arguments[1].type = SVC_VT_POINTER;
  arguments[1].value.pointer = &device->media;
  arguments[2].type = SVC_VT_NUMBER;
  arguments[2].value.u32 = flags;
  return SvcCallDriver(formatter, kFormatterWriteHeader, arguments);
}

// After the header is written: the catalog and the drive learn the medium's identity.
// The remount reads the key text from the catalog, which learns it only below: the format's
// key is taken before and stays the drive's, as its data key is made from it.
uint32_t Announce(_tagDCSDEV* device, SVC_HANDLE view) {
  char key[DCS_MEDIA_KEY_TEXT_BYTES];
  {
    DcsDeviceLock hold(&device->common);
    CopyText(key, sizeof key, device->media.keyText, sizeof device->media.keyText);
  }
  uint32_t status = PrvUpdatePhyMediaParam(device, 0);
  if (status == SVC_OK) status = PrvDcsMediaSignals().format(device);
  if (status != SVC_OK) {
    explicit_bzero(key, sizeof key);
    return status;
  }
  SVC_GUID object{};
  SVC_GUID unique{};
  uint32_t mode{};
  uint32_t algorithm{};
  {
    DcsDeviceLock hold(&device->common);
    CopyText(device->media.keyText, sizeof device->media.keyText, key, sizeof key);
    object = device->media.mediaObjectId;
    unique = device->media.mediaGuid;
    mode = device->media.encryptionMode;
    algorithm = static_cast<uint32_t>(device->media.encryptionAlgorithm);
  }
  status = DcsClsSetMediaGuid(device, device->elementNumber, &unique);
  if (status == SVC_NOT_HANDLED) status = SVC_OK;
  if (status == SVC_OK && view != 0) status = EntAssociateMediaUniqueId(view, &object, &unique);
  if (status == SVC_OK) status = DcsClsBindPhyMediaId(device, &object);
  if (status == SVC_OK && view != 0) {
    status = EntAssociateMediaEncryptionSettings(view, &object, mode, key, "", algorithm);
  }
  explicit_bzero(key, sizeof key);
  return status;
}

// Writes the media header through the formatter of the drive's logical format.
uint32_t LclFormatMedia(_tagDCSDEV* device, bool reformat, uint32_t flags) {
  uint32_t status = PrvDcsMediaSignals().checkOverwrite(device);
  uint32_t logical{};
  uint32_t physical{};
  bool physicalKnown{};
  SVC_GUID object{};
  {
    DcsDeviceLock hold(&device->common);
    logical = device->media.logicalFormat;
    physical = device->media.physicalFormat;
    physicalKnown = device->physicalParamsValid != 0;
    object = device->media.mediaObjectId;
  }
  SVC_HANDLE handle = 0;
  _tagSYSINS* formatter = nullptr;
  if (status == SVC_OK) status = DcsClsFindLtf(logical, &handle);
  if (status == SVC_OK) status = Rel_DcsClsGetLtf(handle, &formatter);
  if (status == SVC_OK && !physicalKnown) status = PrvUpdatePhyMediaParam(device, 0);
  bool opened = false;
  const uint32_t openFlags =
      kFormatOpenFlags | (physical == DCS_FORMAT_DEFAULT_PHYSICAL ? kPhysicalFormatOpenFlag : 0);
  if (status == SVC_OK && !reformat) {
    status = PrvDcsMediaIo().phyOpen(device, openFlags);
    opened = status == SVC_OK;
  }
  if (status == SVC_OK) status = CallFormatter(formatter, device, flags);
  if (status == SVC_OK) status = Announce(device, ViewOf(device));
  if (opened) {
    const uint32_t closed = PrvDcsMediaIo().phyClose(device, openFlags);
    if (status == SVC_OK) status = closed;
  }
  if (formatter != nullptr) SUP_IGNORE_STATUS(Rel_DcsClsPutLtf(&formatter));
  SignalResult(device, status, object);
  return status;
}

// The known medium's object renamed (and moved), or a new object under the folder.
uint32_t PlaceInCatalog(SVC_HANDLE view, bool known, uint32_t flags, const SVC_GUID* folder,
                        DCSMED* record, Placement* placement, bool* created) {
  const bool haveFolder = folder != nullptr && !IsNull(*folder);
  if (known) {
    uint32_t status = EntRenameObject(view, &placement->object, 0, record->name);
    if (status != SVC_OK && status != SVC_ALREADY_PRESENT) return status;
    if (haveFolder && (flags & DCS_FORMAT_MOVE_KNOWN) != 0) {
      status = EntMoveObject(view, folder, &placement->object, kCatalogPlacement);
      if (status != SVC_OK) return status;
    }
    CatalogView(view, placement->object, &placement->formatTime, &placement->unique);
    return SVC_OK;
  }
  if (!haveFolder) return SVC_BAD_ARGUMENT;
  DTBOBJECT object{};
  object.classId = OBJ_MEDIA;
  CopyText(object.name, sizeof object.name, record->name, sizeof record->name);
  uint32_t status = EntAddObject(view, folder, kCatalogPlacement, &object, &placement->object);
  if (status != SVC_OK) return status;
  *created = true;
  status = EntGetObject(view, &placement->object, 0, &object);
  if (status != SVC_OK) return status;
  CopyText(record->name, sizeof record->name, object.name, sizeof object.name);
  placement->formatTime = SvcGetTimeEx();
  return SvcNewGuidEx(kMediaGuidKind, 0, &placement->unique);
}

uint32_t Format(_tagDCSDEV* device, uint32_t flags, const SVC_GUID* folder, DCSMED* record,
                bool known, const SVC_GUID& knownObject) {
  const SVC_HANDLE view = ViewOf(device);
  Placement placement;
  placement.object = knownObject;
  bool created = false;
  bool objectLocked = false;
  {
    DcsDeviceLock hold(&device->common);
    device->media.logicalFormat = record->logicalFormat == DCS_FORMAT_DEFAULT
                                      ? DCS_FORMAT_DEFAULT_LOGICAL
                                      : record->logicalFormat;
    device->media.physicalFormat = record->physicalFormat == DCS_FORMAT_DEFAULT
                                       ? DCS_FORMAT_DEFAULT_PHYSICAL
                                       : record->physicalFormat;
  }
  uint32_t status = DcsClsCrsEstablishCrsParams(device, record);
  if (status == SVC_OK) {
    status = PlaceInCatalog(view, known, flags, folder, record, &placement, &created);
  }
  if (status == SVC_OK) {
    status = EntLockObject(view, &placement.object);
    objectLocked = status == SVC_OK;
  }
  if (status == SVC_OK) {
    {
      DcsDeviceLock hold(&device->common);
      TakeWishes(device, *record, placement);
    }
    status = LclFormatMedia(device, false, flags);
  }
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(DcsClsInvalidateMedia(device));
    SVC_GUID mounted{};
    status = DcsClsMountMedia(device, &mounted);
  }
  if (status == SVC_OK) {
    DcsDeviceLock hold(&device->common);
    // The mount took the key text from the catalog; the medium was just made with the wished
    // one, and the drive's data key is made from it.
    CopyText(device->media.keyText, sizeof device->media.keyText, record->keyText,
             sizeof record->keyText);
    std::memcpy(record, &device->media, sizeof *record);
  }
  if (objectLocked) SUP_IGNORE_STATUS(EntUnlockObject(view, &placement.object));
  if (status != SVC_OK && created) {
    SUP_IGNORE_STATUS(EntDeleteObject(view, &placement.object, 0));
  }
  SignalResult(device, status, placement.object);
  return status;
}

}  // namespace

uint32_t DcsClsFormatMedia(_tagDCSDEV* device, uint32_t flags, const SVC_GUID* folder,
                           DCSMED* record) {
  if (device == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID known{};
  uint32_t status = DcsClsIdentifyMedia(device, &known);
  if (status != SVC_OK && !IsNewMediumStatus(status)) return status;
  // A blank medium mounts without a catalog object: it is new as well.
  const bool isKnown = status == SVC_OK && !IsNull(known);
  status = DcsClsCheckWriteProtect(device);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, DCS_ACTION_FORMATTING));
  status = Format(device, flags, folder, record, isKnown, known);
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  return status;
}

uint32_t PrvReformatMedia(_tagDCSDEV* device, uint32_t flags) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, DCS_ACTION_FORMATTING));
  const uint32_t status = LclFormatMedia(device, true, flags);
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  return status;
}

// A medium the catalog knows is overwritten only when the catalog agrees, as for a format;
// a refusal leaves the medium as it is.
uint32_t DcsClsEraseMedia(_tagDCSDEV* device, uint32_t longErase) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (!MediumLocked(device)) return DCS_MEDIA_STATUS_NOT_LOCKED;
  SVC_GUID media{};
  if (DcsClsMountMedia(device, &media) != SVC_OK) media = SVC_GUID{};
  const SVC_HANDLE view = ViewOf(device);
  const bool known = view != 0 && !IsNull(media);
  if (known) {
    const uint32_t status = PrvDcsMediaSignals().checkOverwrite(device);
    if (status != SVC_OK) return status;
  }
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, DCS_ACTION_ERASING));
  uint32_t status = Command(device, DCS_IOCMD_ERASE, longErase);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(DcsClsInvalidateMedia(device));
    if (known) status = EntDeleteObject(view, &media, 0);
  }
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  return status;
}

uint32_t DcsClsLoadMedia(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  return Command(device, DCS_IOCMD_LOAD, 1);
}

uint32_t DcsClsEjectMedia(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (MediumLocked(device)) return DCS_MEDIA_STATUS_LOCKED;
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, DCS_ACTION_EJECTING));
  uint32_t status = Command(device, DCS_IOCMD_LOAD, 0);
  if (status == SVC_NOT_HANDLED) status = SVC_OK;
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  SUP_IGNORE_STATUS(DcsClsInvalidateMedia(device));
  return status;
}

uint32_t DcsClsRetensionMedia(_tagDCSDEV* device) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  if (!MediumLocked(device)) return DCS_MEDIA_STATUS_NOT_LOCKED;
  SUP_IGNORE_STATUS(DcsClsPushDeviceAction(device, DCS_ACTION_RETENSIONING));
  uint32_t status = Command(device, DCS_IOCMD_RETENSION, 0);
  if (status == SVC_NOT_HANDLED) status = SVC_OK;
  SUP_IGNORE_STATUS(DcsClsPopDeviceAction(device));
  return status;
}

// The wished record may carry a key text and a password: the packet's copy is wiped once it
// is decoded, the decoded one after the format. The reply is 36 bytes whatever the status.
uint32_t PrvRpl_DCS_FORMAT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  DCS_FORMAT_REQUEST request{};
  DCS_OBJECT_REPLY reply{};
  uint32_t status = DcsGetRequest_FORMAT(packet, length, &request);
  if (length >= DCS_FORMAT_REQUEST_BYTES) {
    explicit_bzero(packet + DCS_FORMAT_REQUEST_BYTES - DCS_MEDIA_RECORD_BYTES,
                   DCS_MEDIA_RECORD_BYTES);
  }
  if (status == SVC_OK) status = DcsClsCheckTexts_DCSMED(&request.media);
  DcsPinnedDevice pinned;
  if (status == SVC_OK) status = PrvDcsPinHeldDevice(connection, request.device, &pinned);
  _tagDCSDEV* device = pinned.get();
  if (status == SVC_OK) {
    DcsClsByteOrder_DCSMED(&request.media);
    const SVC_GUID* folder = IsNull(request.folder) ? nullptr : &request.folder;
    status = DcsClsFormatMedia(device, request.flags, folder, &request.media);
    if (status == SVC_OK) reply.object = request.media.mediaObjectId;
    SUP_IGNORE_STATUS(pinned.reset());
  }
  explicit_bzero(&request, sizeof request);
  uint32_t encoded =
      SvcResizeConnectionBufferAndSetCommandLength(connection, DCS_FORMAT_REPLY_BYTES, &packet);
  uint32_t written = 0;
  if (encoded == SVC_OK) {
    encoded = DcsPutReply_FORMAT(&reply, DCS_FORMAT_REPLY_BYTES, packet, &written);
  }
  return status != SVC_OK ? status : encoded;
}
