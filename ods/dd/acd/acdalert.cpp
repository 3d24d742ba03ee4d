// The directory agent's start of a restore task (acd_int.h): outside the directory's restore
// mode a task that selects the directory asks the operator, on the kernel's clock, whether to
// go on.
#include "acd_int.h"
#include "dtb/alert.h"
#include "ods/classdrv.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace acd {

namespace {

constexpr uint32_t kContainerClass = SST_CLASS_CONTAINER;
constexpr uint32_t kNoReplyYet = 1039;

uint32_t TaskJob(_tagODSTSK* task, SVC_HANDLE* view, SVC_GUID* jobId) {
  uint32_t jobClass = 0;
  const uint32_t status = OdsClsGetTaskJob(task, &jobClass, view);
  return status != SVC_OK ? status : OdsClsGetTaskJobId(task, jobId);
}

uint32_t FindChild(_tagODSTSK* task, const SVC_GUID* parent, uint32_t classId, DTBOBJECT* record) {
  return OdsClsFindObjectByClassId(task, 0, parent, classId, record);
}

uint32_t Cancelled(_tagODSTSK* task) {
  return OdsClsCheckTaskCancel(task, 0);
}

constexpr AlertCalls kCatalogCalls = {TaskJob,       SvcGetNodeObjectId, FindChild,
                                      EntRaiseAlert, EntGetAlertReply,   EntCancelAlert,
                                      Cancelled};

const AlertCalls* g_calls = &kCatalogCalls;

// Whether the restore task's objects select the directory's object.
bool Selected(_tagODSTSK* task) {
  SVC_GUID node{};
  if (g_calls->nodeId(&node) != SVC_OK) return false;
  DTBOBJECT container{};
  if (g_calls->findChild(task, &node, kContainerClass, &container) != SVC_OK) return false;
  DTBOBJECT directory{};
  if (g_calls->findChild(task, &container.objectId, kClass, &directory) != SVC_OK) return false;
  return (directory.flags & kSelected) != 0;
}

}  // namespace

void SetAlertCalls(const AlertCalls* calls) {
  g_calls = calls != nullptr ? calls : &kCatalogCalls;
}

uint32_t BeginRestore(_tagODSTSK* task) {
  if (CheckRestoreMode() == SVC_OK) return SVC_OK;
  if (task == nullptr || !Selected(task)) return SVC_OK;
  SVC_HANDLE view = 0;
  _tagDTBALERT_RQU record{};
  record.code = kStatusNotRestoreMode;
  record.flags = kAlertFlags;
  uint32_t status = g_calls->taskJob(task, &view, &record.objectIds[0]);
  if (status == SVC_OK) status = g_calls->nodeId(&record.objectIds[1]);
  SVC_HANDLE alert = 0;
  if (status == SVC_OK) status = g_calls->raise(view, &record, &alert);
  if (status != SVC_OK) {
    // Without the operator's word the restore would write a live directory's files: it stops.
    Msg(kTraceCritical, "Acd: Unable to alert the operator (%ld)", static_cast<long>(status));
    return kStatusNotRestoreMode;
  }
  Msg(kTrace, "Acd: Not in Directory Services Restore Mode; the operator is asked to go on");
  bool answered = false;
  bool cancelled = false;
  for (uint32_t round = 0; round < kAlertRounds && !answered && !cancelled; ++round) {
    DTBALERT_RPL reply{};
    const uint32_t asked = g_calls->reply(view, alert, &reply);
    if (asked == SVC_OK) {
      answered = true;
      cancelled = (reply.value & DTB_ALERT_CANCEL) != 0;
      break;
    }
    if (asked != kNoReplyYet || g_calls->cancelled(task) != SVC_OK) {
      cancelled = true;
      break;
    }
    SUP_IGNORE_STATUS(SvcDelay(kAlertRoundMs));
  }
  if (answered && !cancelled) return SVC_OK;
  if (!answered) SUP_IGNORE_STATUS(g_calls->cancel(view, alert));
  Msg(kTraceCritical, "Acd: The restore of Active Directory was %s",
      answered ? "cancelled by the operator" : "not answered");
  return kStatusNotRestoreMode;
}

}  // namespace acd
