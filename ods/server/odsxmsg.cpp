// Task messages to the class drivers: each TASK message becomes a class command sent to every
// registered class, with a begin bit per class so that each class that began an activity is
// told of its end once. The end of a restore raises the reboot alerts the agents asked for.
#include <cstring>

#include "dtb/alert.h"
#include "dtb/records.h"
#include "ods/classdrv.h"
#include "odsx_int.h"
#include "odsxbkp_int.h"
#include "odsxcls_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/event.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

// Begin and End both work from one Activity, so the end command and class bit always belong to the
// begin command that was sent. The begin and end fields are class commands, not the ODS_MSG
// numbers that kHandlers looks up.
struct Activity {
  uint32_t begin;
  uint32_t end;
  uint32_t bit;
  bool event;  // backup and restore tell the system too
};

constexpr Activity kSnapshot{IOCMD_ODS_BEGIN_SNAPSHOT, IOCMD_ODS_END_SNAPSHOT, ODS_BEGIN_SNAPSHOT,
                             false};
constexpr Activity kBackup{IOCMD_ODS_BEGIN_BACKUP, IOCMD_ODS_END_BACKUP, ODS_BEGIN_BACKUP, true};
constexpr Activity kRestore{IOCMD_ODS_BEGIN_RESTORE, IOCMD_ODS_END_RESTORE, ODS_BEGIN_RESTORE,
                            true};
constexpr Activity kVerify{IOCMD_ODS_BEGIN_VERIFY, IOCMD_ODS_END_VERIFY, ODS_BEGIN_VERIFY, false};

// The event carries the task handle first and the class command second. Its status is dropped, so
// a failure to raise it never changes the outcome of the activity.
void RaiseTaskEvent(SVC_HANDLE task, uint32_t command) {
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_HANDLE;
  arguments[0].value.handle = task;
  arguments[1].type = SVC_VT_NUMBER;
  arguments[1].value.u32 = command;
  SUP_IGNORE_STATUS(SvcRaiseEvent(ODS_EVENT_TASK_MESSAGE, arguments));
}

// Pins the task for the whole call. For backup and restore the event goes out before any class is
// told, while End raises its event after the classes, so the two events enclose the class
// commands.
uint32_t Begin(SVC_HANDLE handle, const Activity& activity) {
  OdsPinnedTask pinned(handle);
  _tagODSTSK* task = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  if (activity.event) RaiseTaskEvent(handle, activity.begin);
  status = PrvSendBeginClassMessage(activity.begin, task, task->classBits, activity.bit);
  if (status != SVC_OK) {
    // Every class that began is ended again.
    SUP_IGNORE_STATUS(PrvSendEndClassMessage(activity.end, task, task->classBits, activity.bit));
  } else if (activity.bit == ODS_BEGIN_VERIFY) {
    // Set only after the begin message succeeded; a verify that failed to begin leaves the mark
    // alone.
    task->verify = 1;
  }
  return status;
}

// The job-log line of a reboot alert, with the node's name; a node that cannot be read gets
// none.
void LogRebootWarning(_tagODSTSK* task, uint32_t alert, const SVC_GUID& node) {
  // The name comes from the node's object record, so the record has to be read before the line can
  // be written.
  const ODS_BACKUP_CALLS& calls = PrvOdsBackupCalls();
  DTBOBJECT record{};
  if (calls.getObject(task, &node, &record) != SVC_OK) return;
  SUP_IGNORE_STATUS(calls.logStringError(task->taskView, task->jobLog, ODS_JOB_LOG_ERROR_SECTION,
                                         alert, record.name));
}

// The two ids go into the alert record in the order the alert code expects, while node serves only
// the job-log line. The alert and the line are independent: if one fails, the other is still
// tried.
void RaiseReboot(_tagODSTSK* task, uint32_t alert, uint32_t flags, const SVC_GUID& first,
                 const SVC_GUID& second, const SVC_GUID& node) {
  _tagDTBALERT_RQU record{};
  record.code = alert;
  record.flags = flags;
  record.objectIds[0] = first;
  record.objectIds[1] = second;
  SVC_HANDLE raised = 0;
  SUP_IGNORE_STATUS(PrvOdsBackupCalls().raiseAlert(task->taskView, &record, &raised));
  LogRebootWarning(task, alert, node);
}

// Reads the flags that CloseObject merges into the task from each object, so an object must be
// closed before the end-of-restore message for its request to count. With both bits set, two
// alerts are raised, the one for the restore first. In DR mode none is raised.
void LclOdsRestoreEndAlerts(_tagODSTSK* task) {
  if (PrvOdsBackupCalls().isDrMode() != 0) return;
  const uint32_t flags = task->restoreEndFlags.load();
  SVC_GUID node{};
  if ((flags & ODS_RESTORE_END_REBOOT_RESTORE) != 0) {
    if (SvcGetNodeObjectIdEx(0, &node) != SVC_OK) return;
    RaiseReboot(task, ODS_ALERT_REBOOT_RESTORE, ODS_ALERT_REBOOT_RESTORE_FLAGS, task->jobId, node,
                node);
  }
  // The node id is looked up again because the branch above may not have run. This alert names the
  // node first and leaves the second id empty, where the restore alert names the job and then the
  // node.
  if ((flags & ODS_RESTORE_END_REBOOT_NODE) != 0) {
    if (SvcGetNodeObjectIdEx(0, &node) != SVC_OK) return;
    RaiseReboot(task, ODS_ALERT_REBOOT_NODE, ODS_ALERT_REBOOT_NODE_FLAGS, node, SVC_GUID{}, node);
  }
}

// Once the task is pinned the result is SVC_OK whatever the classes answer: an end cannot be
// refused.
uint32_t End(SVC_HANDLE handle, const Activity& activity) {
  OdsPinnedTask pinned(handle);
  _tagODSTSK* task = pinned.get();
  const uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(PrvSendEndClassMessage(activity.end, task, task->classBits, activity.bit));
  // Runs after the classes have been told of the end and before the event, while the task is still
  // pinned.
  if (activity.bit == ODS_BEGIN_RESTORE) LclOdsRestoreEndAlerts(task);
  if (activity.event) RaiseTaskEvent(handle, activity.end);
  return SVC_OK;
}

}  // namespace

// This function and the seven after it bind one activity to Begin or End, which gives kHandlers
// the single-argument signature its run pointer needs.
uint32_t PrvTask_BeginSnap(SVC_HANDLE task) {
  return Begin(task, kSnapshot);
}
uint32_t PrvTask_EndSnap(SVC_HANDLE task) {
  return End(task, kSnapshot);
}
uint32_t PrvTask_BeginBackup(SVC_HANDLE task) {
  return Begin(task, kBackup);
}
uint32_t PrvTask_EndBackup(SVC_HANDLE task) {
  return End(task, kBackup);
}
uint32_t PrvTask_BeginRestore(SVC_HANDLE task) {
  return Begin(task, kRestore);
}
uint32_t PrvTask_EndRestore(SVC_HANDLE task) {
  return End(task, kRestore);
}
uint32_t PrvTask_BeginVerify(SVC_HANDLE task) {
  return Begin(task, kVerify);
}
uint32_t PrvTask_EndVerify(SVC_HANDLE task) {
  return End(task, kVerify);
}

// Never ended: the bit stays until the task goes.
uint32_t PrvTask_RestoreSelection(SVC_HANDLE handle) {
  OdsPinnedTask pinned(handle);
  _tagODSTSK* task = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  // Unlike in Begin, a failure here sends no end command, because the selection has none.
  status = PrvSendBeginClassMessage(IOCMD_ODS_RESTORE_SELECTION, task, task->classBits,
                                    ODS_BEGIN_RESTORE_SELECTION);
  return status;
}

namespace {

struct Handler {
  uint32_t message;
  uint32_t (*run)(SVC_HANDLE task);
};

// Searched from the top with the first match winning, so a message number must appear only once.
constexpr Handler kHandlers[] = {
    {ODS_MSG_BEGIN_SNAPSHOT, PrvTask_BeginSnap},
    {ODS_MSG_END_SNAPSHOT, PrvTask_EndSnap},
    {ODS_MSG_BEGIN_BACKUP, PrvTask_BeginBackup},
    {ODS_MSG_END_BACKUP, PrvTask_EndBackup},
    {ODS_MSG_BEGIN_RESTORE, PrvTask_BeginRestore},
    {ODS_MSG_END_RESTORE, PrvTask_EndRestore},
    {ODS_MSG_BEGIN_VERIFY, PrvTask_BeginVerify},
    {ODS_MSG_END_VERIFY, PrvTask_EndVerify},
    {ODS_MSG_RESTORE_SELECTION, PrvTask_RestoreSelection},
};

}  // namespace

// For example, ODS_MSG_BEGIN_VERIFY finds PrvTask_BeginVerify, which calls Begin with kVerify and
// so sends IOCMD_ODS_BEGIN_VERIFY to the classes. A number without an entry gives SVC_NOT_HANDLED
// and touches no task.
uint32_t PrvOdsTaskMessage(uint32_t message, SVC_HANDLE task) {
  for (const Handler& handler : kHandlers) {
    if (handler.message == message) return handler.run(task);
  }
  return SVC_NOT_HANDLED;
}

// The agents' lines go where the data stream's own go: the task's job log, its error section.
uint32_t OdsClsLogStringError(const _tagODSTSK* task, uint32_t status, const char* text) {
  // A jobLog of 0 means the task has no log to write to, which is reported as a bad argument.
  if (task == nullptr || text == nullptr || task->jobLog == 0) return SVC_BAD_ARGUMENT;
  return PrvOdsBackupCalls().logStringError(task->taskView, task->jobLog, ODS_JOB_LOG_ERROR_SECTION,
                                            status, text);
}
