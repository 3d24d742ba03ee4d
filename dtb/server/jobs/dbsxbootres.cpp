// Bootable-media results: signal 52 noted once per medium, with the device's boot alert
// raised for a failure and the one of its previous failure cancelled.
#include "dbsxalert_int.h"
#include "dbsxbootres_int.h"
#include "dbsxmntmed_int.h"
#include "dbsxstore_int.h"
#include "dtb/alert.h"
#include "dtb/class.h"
#include "sup/status.h"

namespace {

// These three statuses end the handler right after the medium's entry is updated. Nothing is
// raised, and an alert the device still has from an earlier medium stays outstanding, because
// cancelling comes later.
bool RecordedWithoutAlert(uint32_t status) {
  return status == 4459 || status == 4460 || status == 5033;
}

template <typename Item>
Item* Find(SVC_TAGGED_LIST* list, const SVC_GUID& id) {
  // Every lookup failure becomes null, so callers test one thing. The entry found still belongs to
  // the list.
  void* item = nullptr;
  if (SvcFindTaggedItemInLockedList(list, &id, &item) != SVC_OK) return nullptr;
  return static_cast<Item*>(item);
}

}  // namespace

uint32_t LclHandleBootableMediaResult_Bkp(DTBTSK_BVR* context, DTBTSK_DEVICE* device,
                                          DTBTSK_MEDIA* media, uint32_t alertCode,
                                          uint32_t status) {
  // None of these cases sets the recorded flag, except the one that finds it set, so a later
  // signal for the same medium can still be recorded.
  if ((media->bootFlags & DTB_MNT_BOOT_RECORDED) != 0 ||
      (context->mount.options & DTB_MNT_OPTION_BOOTABLE) == 0 || context->autoVerifyPhase != 0 ||
      device->head.classId == DTB_CLASS_VIRTUAL_TAPE || status == DTB_BOOT_NOTHING)
    return SVC_OK;
  media->bootResult = status;
  // Set before any database call: if the host lookup or the alert fails below, that status is
  // returned, but a repeated signal for this medium answers SVC_OK.
  media->bootFlags |= DTB_MNT_BOOT_RECORDED;
  if (RecordedWithoutAlert(status)) return SVC_OK;
  DTBTASK* task = context->task;
  _tagDTBOBJECT host{};
  uint32_t result = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsGetObject(&task->request, &device->host, 0, &host);
  });
  // Leaving here keeps the previous alert, since it is cancelled after the host is known.
  if (result != SVC_OK) return result;
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  if (device->bootAlert != 0) {
    const SVC_HANDLE previous = device->bootAlert;
    // Forgotten before the cancel, whose status is ignored, so the entry holds no old handle
    // whatever the cancel returns.
    device->bootAlert = 0;
    SUP_IGNORE_STATUS(PrvWithDatabaseLock(
        [&]() SUP_REQUIRES(PrvDatabaseLock()) { return DtbClsCancelAlert(engine, previous); }));
  }
  // With code 0 the device ends up without a boot alert: the old one is gone and no new one
  // follows.
  if (alertCode == 0) return SVC_OK;
  _tagDTBALERT_RQU alert{};
  // Status 5024 replaces whatever nonzero code the signal brought with 5015.
  alert.code = status == DTB_BOOT_STATUS_MAPPED ? uint32_t{DTB_BOOT_ALERT_MAPPED} : alertCode;
  alert.flags = DTB_BOOT_ALERT_FLAGS;
  alert.objectIds[0] = task->runJobId;
  alert.objectIds[1] = host.objectId;
  alert.objectIds[2] = device->head.item.tag;
  alert.objectIds[3] = media->head.item.tag;
  SVC_HANDLE raised = 0;
  result = PrvWithDatabaseLock(
      [&]() SUP_REQUIRES(PrvDatabaseLock()) { return DtbClsRaiseAlert(engine, &alert, &raised); });
  if (result == SVC_OK) device->bootAlert = raised;
  return result;
}

uint32_t PrvCatch_LtfBootPreperationResult(DTBTASK* task, DTBTSK_SIG* signal) {
  if (task->runnerData == nullptr) return SVC_BAD_ARGUMENT;
  // Both tests come before the cast, which holds for a backup's runner data.
  if (task->jobClass != CNT_JOB_BACKUP) return SVC_OK;
  auto* context = static_cast<DTBTSK_BVR*>(task->runnerData);
  // The task lock is held throughout, so the context stays; once every device was released for
  // good no signal may work on it.
  if (context->mount.finalRelease != 0) return SVC_STOP_REQUESTED;
  auto* device = Find<DTBTSK_DEVICE>(&context->devices, signal->streamId);
  if (device == nullptr) return SVC_LIST_EMPTY;
  auto* media = Find<DTBTSK_MEDIA>(&context->media, signal->signalObjectId2);
  if (media == nullptr) return SVC_LIST_EMPTY;
  return LclHandleBootableMediaResult_Bkp(context, device, media,
                                          signal->words[DTB_BOOT_ALERT_CODE_WORD],
                                          signal->words[DTB_BOOT_STATUS_WORD]);
}
