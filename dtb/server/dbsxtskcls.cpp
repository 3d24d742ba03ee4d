// The task class's server handlers: every job class inherits them. The run, stop, pause and
// continue controls reach the task manager, the schedule controls and the task's start and end
// reach the queue manager. The run-as user of a run is the asking connection's login, and only
// the engine's own request names another (the job's owner). A client's read of a job shows the
// running task's words, and the task status record comes from the running task or the job's
// last logged run.
#include <cstring>
#include <vector>

#include "dbsx_int.h"
#include "dbsxalert_int.h"
#include "dbsxclass_int.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxhive_int.h"
#include "dbsxlink_int.h"
#include "dbsxoid_int.h"
#include "dbsxque_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/format.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  STATUS_ENTRY_AT = 20,
  STATUS_CURRENT_AT = STATUS_ENTRY_AT + 24,
  STATUS_COMPLETION_AT = STATUS_ENTRY_AT + 16,
  STATUS_END_AT = STATUS_ENTRY_AT + 28,
  STATUS_ACTIONS_AT = 108,
  HIVE_READ_ONLY = 0x21,
  DTB_TASK_ALERT_FLAGS = 0x4040000,
};

bool IsEngine(const _tagDTBRQU* request) {
  return request->connection == DtbGlobals().globalRequest.connection;
}

// The engine's queue names the job's owner in the first variant; every other caller runs as
// its own login.
uint32_t RunAs(const DTB_CONTROL_CALL& call, SVC_GUID* user) {
  if (IsEngine(call.request)) {
    if (call.variants[0].type != SVC_VT_GUID) return DTB_STATUS_NO_RIGHTS;
    *user = call.variants[0].value.guid;
    return SVC_OK;
  }
  DTB_LOGIN login{};
  if (PrvGetConnectionLogin(call.request->connection, &login) != SVC_OK)
    return DTB_STATUS_NO_RIGHTS;
  *user = login.user;
  return SVC_OK;
}

bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// Cancels every alert a run of the job raised.
void LclClearTaskAlerts(const SVC_GUID& job) {
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  SVC_HANDLE alert = 0;
  _tagDTBALERT_RQU record{};
  std::vector<SVC_HANDLE> raised;
  while (DtbClsGetNextAlertRequest(engine, &alert, &record) == SVC_OK) {
    if (SameId(record.objectIds[0], job)) raised.push_back(alert);
  }
  for (SVC_HANDLE handle : raised) SUP_IGNORE_STATUS(DtbClsCancelAlert(engine, handle));
}

// A run that ended with a failure leaves an alert on its job; a stop by request does not.
void LclRaiseTaskAlert(const SVC_GUID& job, uint32_t status) {
  if (status == SVC_OK || status == SVC_STOP_REQUESTED) return;
  _tagDTBALERT_RQU record{};
  record.code = status;
  record.flags = DTB_TASK_ALERT_FLAGS;
  record.objectIds[0] = job;
  SVC_HANDLE alert = 0;
  SUP_IGNORE_STATUS(DtbClsRaiseAlert(&DtbGlobals().globalRequest, &record, &alert));
}

// Only the task manager sends the start and end notices, with the task as the first variant.
DTBTASK* NoticeTask(const DTB_CONTROL_CALL& call) {
  if (!IsEngine(call.request) || call.variants[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<DTBTASK*>(call.variants[0].value.pointer);
}

// What the queue reads of the task. All but the completion code are fixed at the task's
// creation; that one is read under the task lock, taken before the database lock.
DTB_QUEUE_TASK QueueTaskOf(DTBTASK* task) {
  DTB_QUEUE_TASK record{};
  record.jobId = task->jobId;
  record.classId = task->jobClass;
  record.scheduledTime = task->scheduledTime;
  record.startTime = task->figures.startTime;
  record.request = &task->request;
  const bool held = PrvHoldsDatabaseLock();
  if (held) SUP_IGNORE_STATUS(PrvUnlockDatabase());
  PrvDtbTaskLock(task, nullptr, 0);
  record.completionStatus = task->figures.completionCode;
  PrvDtbTaskUnlock(task, nullptr, 0);
  if (held) SUP_IGNORE_STATUS(PrvLockDatabase());
  return record;
}

uint32_t StartNotice(DTB_CONTROL_CALL* call) {
  DTBTASK* task = NoticeTask(*call);
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  const DTB_QUEUE_TASK record = QueueTaskOf(task);
  return PrvStartQueueTask(&record);
}

uint32_t EndNotice(DTB_CONTROL_CALL* call) {
  DTBTASK* task = NoticeTask(*call);
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  const DTB_QUEUE_TASK record = QueueTaskOf(task);
  const uint32_t status = PrvCompleteQueueTask(&record);
  LclRaiseTaskAlert(*call->objectId, record.completionStatus);
  return status;
}

// A continue on a job that no task runs releases the job's held schedule.
uint32_t Continue(const SVC_GUID* jobId) {
  const uint32_t status = PrvContinueTask_Root(jobId);
  return status == SVC_NOT_FOUND ? PrvContinueQueue(jobId) : status;
}

uint32_t Run(DTB_CONTROL_CALL* call) {
  LclClearTaskAlerts(*call->objectId);
  SVC_GUID user{};
  const uint32_t status = RunAs(*call, &user);
  if (status != SVC_OK) return status;
  const uint32_t scheduled = call->variants[1].type != 0 ? call->variants[1].value.u32 : 0;
  return PrvRunTask_Root(call->request, &user, call->objectId, scheduled);
}

bool NeedsModify(uint32_t code) {
  return (code >= DTB_CONTROL_RUN && code <= DTB_CONTROL_CONTINUE) ||
         (code >= DTB_CONTROL_PAUSE_SCHEDULE && code <= DTB_CONTROL_RUN_NEXT_EVENT);
}

void FillWords(const DTBTASK& task, _tagDTBOBJECT* object) {
  const DTB_TASK_FIGURES& f = task.figures;
  object->otherInfo[DTB_JOB_INFO_STATE] = task.state;
  object->otherInfo[DTB_JOB_INFO_START] = f.startTime;
  object->otherInfo[DTB_JOB_INFO_END] = f.endTime;
  object->otherInfo[DTB_JOB_INFO_FLAGS] = task.flags;
  object->otherInfo[DTB_JOB_INFO_SELECTED] = f.selectedCount;
  object->otherInfo[DTB_JOB_INFO_COMPLETED] = f.completedCount;
  object->otherInfo[DTB_JOB_INFO_NOT_ATTEMPTED] = f.notAttemptedCount;
  object->otherInfo[DTB_JOB_INFO_FAILED] = f.failedCount;
  object->otherInfo[DTB_JOB_INFO_STREAMS] = task.streams;
  std::memcpy(&object->otherInfo[DTB_JOB_INFO_USER], task.userId.data, sizeof task.userId.data);
  object->otherInfo[DTB_JOB_INFO_THROUGHPUT] = f.kbPerMinute;
}

void FillFromTask(const DTBTASK& task, uint8_t* record) {
  bytes::PutU32(record, 0);
  bytes::PutU32(record + 4, task.state);
  bytes::PutU32(record + 8, task.flags);
  bytes::PutU32(record + 12, task.jobClass);
  bytes::PutU32(record + 16, task.streams);
  PrvEncodeTaskStatus(task, task.flags, record + STATUS_ENTRY_AT);
  bytes::PutU32(record + STATUS_ENTRY_AT + 84, 0);
  if (task.state != DTB_TASK_ENDED) {
    uint32_t now = 0;
    SUP_IGNORE_STATUS(SvcGetTime(&now));
    bytes::PutU32(record + STATUS_COMPLETION_AT, 0);
    bytes::PutU32(record + STATUS_END_AT, 0);
    bytes::PutU32(record + STATUS_CURRENT_AT, now);
  }
  bytes::PutU32(record + STATUS_ACTIONS_AT, 0);
}

// The job's last logged run: the entry of the status hive with the latest start time, the
// first of equal ones. 64 when there is none or the hive cannot be read.
uint32_t FillFromLastLog(const SVC_GUID& job, uint8_t* record) {
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  SVC_HANDLE hive = 0;
  if (DtbClsOpenHive(engine, &job, DTB_HIVE_TASK_STATUS, HIVE_READ_ONLY, &hive) != SVC_OK)
    return SVC_NOT_FOUND;
  uint8_t header[DTB_TASK_STATUS_HEADER_BYTES] = {};
  uint32_t status = DtbClsReadHive(engine, hive, 0, sizeof header, header);
  uint32_t count = status == SVC_OK ? bytes::GetU32(header + 4) : 0;
  if (count > DTB_TASK_STATUS_ENTRIES) count = DTB_TASK_STATUS_ENTRIES;
  std::vector<uint8_t> entries(static_cast<size_t>(count) * DTB_TASK_STATUS_ENTRY_BYTES);
  if (count != 0)
    status = DtbClsReadHive(engine, hive, DTB_TASK_STATUS_HEADER_BYTES,
                            static_cast<uint32_t>(entries.size()), entries.data());
  SUP_IGNORE_STATUS(DtbClsCloseHive(engine, hive));
  if (status != SVC_OK || count == 0) return SVC_NOT_FOUND;
  uint32_t latest = 0;
  for (uint32_t i = 1; i < count; ++i) {
    if (bytes::GetU32(&entries[i * DTB_TASK_STATUS_ENTRY_BYTES + 20]) >
        bytes::GetU32(&entries[latest * DTB_TASK_STATUS_ENTRY_BYTES + 20]))
      latest = i;
  }
  std::memset(record, 0, DTB_TASK_STATUS_RECORD_HEAD);
  bytes::PutU32(record + 4, DTB_TASK_ENDED);
  std::memcpy(record + STATUS_ENTRY_AT, &entries[latest * DTB_TASK_STATUS_ENTRY_BYTES],
              DTB_TASK_STATUS_ENTRY_BYTES);
  return SVC_OK;
}

}  // namespace

uint32_t PrvAddObject_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::ADD_OBJECT, call);
  if (status != SVC_OK || SameId(*call->parentId, DtbWellKnownIds().templates)) return status;
  // Every job outside the templates has its link in the task container, from the queue and
  // the task manager alike.
  char name[64] = {};
  Txtsnprintf(name, sizeof name, "%g", call->newId);
  SVC_GUID link{};
  const uint32_t linked =
      DtbClsAddLink(&DtbGlobals().globalRequest, call->newId, &DtbWellKnownIds().tasks,
                    DTB_CLASS_TASK_LINK, name, 0, &link);
  return linked == SVC_ALREADY_PRESENT ? SVC_OK : linked;
}

uint32_t PrvDeleteObject_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_DELETE_CALL*>(block);
  const SVC_GUID job = *call->objectId;
  // A deleted job must not stay in the queue for the scan to start.
  uint32_t status = PrvReleaseQueueObject(&job);
  if (status != SVC_OK) return status;
  status = PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::DELETE_OBJECT, call);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DtbClsRemoveHive(&DtbGlobals().globalRequest, &job, DTB_HIVE_TASK_STATUS));
  return SVC_OK;
}

uint32_t PrvGetObject_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::GET_OBJECT, call);
  if (status != SVC_OK || (call->options & DTB_OPTION_CLIENT) == 0) return status;
  _tagDTBOBJECT* output = call->output;
  SUP_IGNORE_STATUS(
      PrvWithTaskOfJob(call->targetId, [output](DTBTASK* task) { FillWords(*task, output); }));
  return SVC_OK;
}

uint32_t PrvGetProperty_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  if (call->propertyId != DTB_PROPERTY_TASK_STATUS)
    return PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::GET_PROPERTY, call);
  if (call->length < DTB_TASK_STATUS_RECORD_HEAD || call->buffer == nullptr)
    return SVC_BAD_ARGUMENT;
  auto* record = static_cast<uint8_t*>(call->buffer);
  const uint32_t status =
      PrvWithTaskOfJob(call->objectId, [record](DTBTASK* task) { FillFromTask(*task, record); });
  if (status != SVC_NOT_FOUND) return status;
  return FillFromLastLog(*call->objectId, record);
}

uint32_t PrvControlObject_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  if (NeedsModify(call->code) && (call->rights & DTB_RIGHT_MODIFY) == 0)
    return DTB_STATUS_NO_RIGHTS;
  switch (call->code) {
    case DTB_CONTROL_RUN:
      return Run(call);
    case DTB_CONTROL_STOP:
      return PrvStopTask_Root(call->objectId, call->variants[0].value.u32);
    case DTB_CONTROL_PAUSE:
      return PrvPauseTask_Root(call->objectId);
    case DTB_CONTROL_CONTINUE:
      return Continue(call->objectId);
    case DTB_CONTROL_PAUSE_SCHEDULE:
      return PrvPauseQueue(call->objectId);
    case DTB_CONTROL_CONTINUE_SCHEDULE:
      return PrvContinueQueue(call->objectId);
    case DTB_CONTROL_RUN_NEXT_EVENT:
      return PrvRunNextScheduledEvent(call->request, call->objectId);
    case DTB_CONTROL_TASK_START:
      return StartNotice(call);
    case DTB_CONTROL_TASK_END:
      return EndNotice(call);
    default:
      return PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::CONTROL_OBJECT, call);
  }
}
