// The domain controller's system-state agents' shared pieces (sstalert.h): the directory's
// online test and the operator's alert at the start of a restore task.
#include "sstalert.h"

#include "ods/classdrv.h"
#include "sstobj.h"
#include "sup/osdwin.h"
#include "sup/program.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "w32sim/ntdsbcli.h"

namespace {

constexpr uint32_t kNoReplyYet = 1039;
constexpr uint32_t kVersion2000 = 0x500;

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

constexpr SST_ALERT_CALLS kCatalogCalls = {TaskJob,       SvcGetNodeObjectId, FindChild,
                                           EntRaiseAlert, EntGetAlertReply,   EntCancelAlert,
                                           Cancelled};

const SST_ALERT_CALLS* g_calls = &kCatalogCalls;

// Whether the restore task's objects select the agent's object.
bool Selected(_tagODSTSK* task, uint32_t classId) {
  SVC_GUID node{};
  if (g_calls->nodeId(&node) != SVC_OK) return false;
  DTBOBJECT container{};
  if (g_calls->findChild(task, &node, SST_CLASS_CONTAINER, &container) != SVC_OK) return false;
  DTBOBJECT object{};
  if (g_calls->findChild(task, &container.objectId, classId, &object) != SVC_OK) return false;
  return (object.flags & SST_SELECTED) != 0;
}

}  // namespace

void SstSetAlertCalls(const SST_ALERT_CALLS* calls) {
  g_calls = calls != nullptr ? calls : &kCatalogCalls;
}

uint32_t SstAskToRestore(_tagODSTSK* task, const SST_ALERT& alert) {
  if (task == nullptr || !Selected(task, alert.classId)) return SVC_OK;
  SVC_HANDLE view = 0;
  _tagDTBALERT_RQU record{};
  record.code = SST_ALERT_STATUS;
  record.flags = SST_ALERT_FLAGS;
  uint32_t status = g_calls->taskJob(task, &view, &record.objectIds[0]);
  if (status == SVC_OK) status = g_calls->nodeId(&record.objectIds[1]);
  SVC_HANDLE raised = 0;
  if (status == SVC_OK) status = g_calls->raise(view, &record, &raised);
  if (status != SVC_OK) {
    // Without the operator's word the restore would write what the live service holds: it stops.
    Msg(TRACE_CRITICAL, "%s: Unable to alert the operator (%ld)", alert.prefix,
        static_cast<long>(status));
    return SST_ALERT_STATUS;
  }
  Msg(alert.traceClass, "%s: %s; the operator is asked to go on", alert.prefix, alert.reason);
  bool answered = false;
  bool cancelled = false;
  for (uint32_t round = 0; round < SST_ALERT_ROUNDS && !answered && !cancelled; ++round) {
    DTBALERT_RPL reply{};
    const uint32_t asked = g_calls->reply(view, raised, &reply);
    if (asked == SVC_OK) {
      answered = true;
      cancelled = (reply.value & DTB_ALERT_CANCEL) != 0;
      break;
    }
    if (asked != kNoReplyYet || g_calls->cancelled(task) != SVC_OK) {
      cancelled = true;
      break;
    }
    SUP_IGNORE_STATUS(SvcDelay(SST_ALERT_ROUND_MS));
  }
  if (answered && !cancelled) return SVC_OK;
  if (!answered) SUP_IGNORE_STATUS(g_calls->cancel(view, raised));
  Msg(TRACE_CRITICAL, "%s: The restore of %s was %s", alert.prefix, alert.subject,
      answered ? "cancelled by the operator" : "not answered");
  return SST_ALERT_STATUS;
}

bool SstDirectoryOnline() {
  if (UtlIsOsVersionAtLeast(kVersion2000) == 0) return false;
  if (SvcExtIsDomainController() == 0) return false;
  char name[256] = {};
  if (SvcGetLocalMachineName(sizeof name, name) != SVC_OK) return false;
  BOOL online = FALSE;
  return DsIsNTDSOnlineW(utl::Wide(name).c_str(), &online) >= 0 && online != FALSE;
}
