// Bootable media: a medium of one of the two physical types that can carry a boot image is
// formatted with the boot flag, so that its formatter writes the recovery boot image at its
// start; a medium of type 5 is made bootable by the drive itself.
#include <atomic>
#include <cstring>

#include "dcs/devclass.h"
#include "dcs/driver.h"
#include "dcs/media.h"
#include "dcs/protocol.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxicr.h"
#include "dcsxmed_int.h"
#include "dtb/util.h"
#include "sup/base.h"
#include "sup/iobuf.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

// Makes the medium in a drive bootable, on request from a connection or by direct call. The
// request handler decodes the packet, pins the drive the connection holds and hands it to the
// class call, which locks and mounts the medium, chooses a method by media type, then undoes mount
// and lock. The drive operations run through a replaceable table of calls, read from one atomic
// pointer.
const DCS_BOOT_CALLS kRealCalls = {DcsClsLockMedia,     DcsClsUnlockMedia,        DcsClsMountMedia,
                                   DcsClsDismountMedia, DcsClsGetMediaParameters, DcsClsFormatMedia,
                                   DcsClsExecuteEx};
std::atomic<const DCS_BOOT_CALLS*> g_calls{&kRealCalls};

const DCS_BOOT_CALLS& Calls() {
  return *g_calls.load();
}

// A blank medium has no catalog object yet: it gets one in the media folder.
uint32_t FormatBootable(_tagDCSDEV* device) {
  DCSMED record{};
  record.logicalFormat = DCS_FORMAT_DEFAULT;
  record.physicalFormat = DCS_BOOT_PHYSICAL_FORMAT;
  const char* name = SvcGetMessagePtr(DCS_MSG_BOOT_MEDIA_NAME);
  // The record starts zeroed and the copy stops one byte short, so a long name is cut but still
  // terminated; without a message the name stays empty.
  if (name != nullptr) std::strncpy(record.name, name, sizeof record.name - 1);
  const SVC_GUID folder = EntGetFixedObjectIdEx(DCS_RSTDTB_MEDIA_FOLDER);
  return Calls().format(device, DCS_BOOT_FORMAT_FLAGS, &folder, &record);
}

uint32_t MakeBootable(_tagDCSDEV* device, uint32_t force, bool blank) {
  DCSMED media{};
  uint32_t status = Calls().parameters(device, &media);
  const uint32_t type = media.mediaType;
  // The type is saved first, then the record is wiped before the status check, so the failure path
  // clears it too.
  explicit_bzero(&media, sizeof media);
  if (status != SVC_OK) return status;
  switch (type) {
    case 1:
    case 2:
      // Only types 1 and 2 heed force: a readable medium with force 0 is refused, while a blank
      // one is formatted either way.
      if (!blank && force == 0) return DCS_STATUS_MEDIA_IN_USE;
      return FormatBootable(device);
    case 5: {
      SVC_VARIANT arguments[1]{};
      return Calls().command(device, DCS_CMD_MAKE_BOOTABLE, arguments);
    }
    default:
      return DCS_STATUS_NOT_BOOTABLE;
  }
}

}  // namespace

void PrvDcsSetBootCalls(const DCS_BOOT_CALLS* calls) {
  // Only the pointer is kept, so the table must outlive its use; null restores the real calls.
  g_calls.store(calls != nullptr ? calls : &kRealCalls);
}

uint32_t DcsClsMakeMediaBootable(_tagDCSDEV* device, uint32_t force) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = Calls().lock(device);
  if (status != SVC_OK) return status;
  SVC_GUID media{};
  status = Calls().mount(device, &media);
  const bool mounted = status == SVC_OK;
  // An unreadable medium counts as blank and goes on without a mount, hence no dismount later. Any
  // other mount failure skips to the unlock and is returned.
  const bool blank = status == DCS_MEDIA_STATUS_UNREADABLE;
  if (mounted || blank) status = MakeBootable(device, force, blank);
  if (mounted) SUP_IGNORE_STATUS(Calls().dismount(device));
  SUP_IGNORE_STATUS(Calls().unlock(device));
  Msg(DCS_TRACE, "Dcs: Make media bootable (%u)", status);
  return status;
}

uint32_t PrvRpl_DCS_MAKE_MEDIA_BOOTABLE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                        uint8_t* packet) {
  DCS_MAKE_MEDIA_BOOTABLE_REQUEST request{};
  uint32_t status = DcsGetRequest_MAKE_MEDIA_BOOTABLE(packet, length, &request);
  DcsPinnedDevice pinned;
  if (status == SVC_OK) status = PrvDcsPinHeldDevice(connection, request.device, &pinned);
  _tagDCSDEV* device = pinned.get();
  if (status == SVC_OK) status = DcsClsMakeMediaBootable(device, request.format);
  // The pin is dropped on failure paths too, before the header-only reply is sized.
  SUP_IGNORE_STATUS(pinned.reset());
  if (status != SVC_OK) return status;
  return SvcResizeConnectionBufferAndSetCommandLength(connection, SVC_PACKET_HEADER_BYTES, &packet);
}
