// The task class's server handlers: every job class inherits them. The run, stop, pause and
// continue controls reach the task manager, the schedule controls and the task's start and end
// reach the queue manager. The run-as user of a run is the asking connection's login, and only
// the engine's own request names another (the job's owner). A client's read of a job shows the
// running task's words, and the task status record comes from the running task or the job's
// last logged run. The schedule record is kept as its header and 66 event chunks; a write puts
// the chunks first and the header last, puts back what it overwrote when a step fails, and
// changes the queue only once every part is stored. The barcode options' three parts are
// written the same way.
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "dbsx_int.h"
#include "dbsxalert_int.h"
#include "dbsxclass_int.h"
#include "dbsxcopy_int.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxhive_int.h"
#include "dbsxlink_int.h"
#include "dbsxlock_int.h"
#include "dbsxmove_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxpage_int.h"
#include "dbsxque_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "dtb/schedule.h"
#include "dtb/texts.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/format.h"
#include "sup/index.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

enum : uint32_t {
  STATUS_ENTRY_AT = 20,
  STATUS_CURRENT_AT = STATUS_ENTRY_AT + 24,
  STATUS_COMPLETION_AT = STATUS_ENTRY_AT + 16,
  STATUS_END_AT = STATUS_ENTRY_AT + 28,
  STATUS_ACTIONS_AT = 108,
  HIVE_READ_ONLY = 0x21,
  DTB_TASK_ALERT_FLAGS = 0x4040000,
  JOB_CLASS_BACKUP = 0x340,
  CLASS_FLAG_NOT_TEMPORARY = 0x40,
  OBJECT_FLAG_TEMPORARY = 0x100,
  MSG_LOCKED_BY_TASK = 0x1E0091,
  // Barcode options: a word, then two parts of 4,072 bytes, each its own stored property.
  PROPERTY_BARCODE_OPTIONS = 0x4001021E,
  BARCODE_OPTIONS_BYTES = 8148,
  // Pages.
  PAGE_TASK_STATUS = 0x41010001,
  PROPERTY_LOG_LIST = 0x20010600,
  LOG_LIST_WORDS = 250,
  // Object record words of the queued object.
  INFO_QUEUE_STATE = 14,
  INFO_QUEUE_NEXT_RUN = 15,
};

// A record kept as stored properties, each holding `length` bytes from `offset`.
struct PropertyPart {
  uint32_t propertyId;
  uint32_t offset;
  uint32_t length;
};
constexpr PropertyPart kBarcodeParts[] = {
    {0x2001021E, 0, 4},
    {0x20010220, 4, 4072},
    {0x2001021F, 4076, 4072},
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
void LclClearTaskAlerts(const SVC_GUID& job) SUP_REQUIRES(PrvDatabaseLock()) {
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
void LclRaiseTaskAlert(const SVC_GUID& job, uint32_t status) SUP_REQUIRES(PrvDatabaseLock()) {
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
  PrvDatabaseUnlockedIfHeld unlocked;
  PrvTaskGuard lock(task);
  record.completionStatus = task->figures.completionCode;
  return record;
}

uint32_t StartNotice(DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBTASK* task = NoticeTask(*call);
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  const DTB_QUEUE_TASK record = QueueTaskOf(task);
  return PrvStartQueueTask(&record);
}

uint32_t EndNotice(DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBTASK* task = NoticeTask(*call);
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  const DTB_QUEUE_TASK record = QueueTaskOf(task);
  const uint32_t status = PrvCompleteQueueTask(&record);
  LclRaiseTaskAlert(*call->objectId, record.completionStatus);
  return status;
}

// A continue on a job that no task runs releases the job's held schedule.
uint32_t Continue(const SVC_GUID* jobId) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t status = PrvContinueTask_Root(jobId);
  return status == SVC_NOT_FOUND ? PrvContinueQueue(jobId) : status;
}

uint32_t Run(DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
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
  PrvPutTaskPercent(task, object->otherInfo);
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
uint32_t FillFromLastLog(const SVC_GUID& job, uint8_t* record) SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  SVC_HANDLE hive = 0;
  if (DtbClsOpenHive(engine, &job, DTB_HISTORY_HIVE, HIVE_READ_ONLY, &hive) != SVC_OK)
    return SVC_NOT_FOUND;
  uint8_t header[DTB_HISTORY_HEADER_BYTES] = {};
  uint32_t status = DtbClsReadHive(engine, hive, 0, sizeof header, header);
  uint32_t count = status == SVC_OK ? bytes::GetU32(header + 4) : 0;
  if (count > DTB_HISTORY_ENTRIES) count = DTB_HISTORY_ENTRIES;
  std::vector<uint8_t> entries(static_cast<size_t>(count) * DTB_HISTORY_ENTRY_BYTES);
  if (count != 0)
    status = DtbClsReadHive(engine, hive, DTB_HISTORY_HEADER_BYTES,
                            static_cast<uint32_t>(entries.size()), entries.data());
  SUP_IGNORE_STATUS(DtbClsCloseHive(engine, hive));
  if (status != SVC_OK || count == 0) return SVC_NOT_FOUND;
  uint32_t latest = 0;
  for (uint32_t i = 1; i < count; ++i) {
    if (bytes::GetU32(&entries[i * DTB_HISTORY_ENTRY_BYTES + 20]) >
        bytes::GetU32(&entries[latest * DTB_HISTORY_ENTRY_BYTES + 20]))
      latest = i;
  }
  std::memset(record, 0, DTB_TASK_STATUS_RECORD_HEAD);
  bytes::PutU32(record + 4, DTB_TASK_ENDED);
  std::memcpy(record + STATUS_ENTRY_AT, &entries[latest * DTB_HISTORY_ENTRY_BYTES],
              DTB_HISTORY_ENTRY_BYTES);
  return SVC_OK;
}

// ---- Schedule ----

uint32_t ChunkId(uint32_t i) {
  return DTB_PROPERTY_SCHEDULE_EVENTS + i;
}
uint8_t* ChunkOf(uint8_t* record, uint32_t i) {
  return record + DTB_QUEUE_HEADER_BYTES + DTB_SCHEDULE_EVENT_CHUNK_BYTES * i;
}

// The schedule's parts read as zeros while absent, so whether one is stored is the property
// index's to say.
bool Stored(const SVC_GUID& job, uint32_t propertyId) {
  uint8_t key[DTB_PROPERTY_KEY_BYTES];
  DtbPutObjectId(key, job);
  bytes::PutU32(key + 16, propertyId);
  uint32_t record = 0;
  return SvcFindKey(DtbGlobals().indexProperty, key, &record) == SVC_OK;
}

uint32_t GetSchedule(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->buffer == nullptr || call->length < DTB_QUEUE_BYTES) return SVC_BAD_ARGUMENT;
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  auto* record = static_cast<uint8_t*>(call->buffer);
  std::memset(record, 0, DTB_QUEUE_BYTES);
  auto* schedule = reinterpret_cast<_tagDTBPRP_QUEUE*>(record);
  uint32_t status = SVC_OK;
  if (Stored(*call->objectId, DTB_PROPERTY_SCHEDULE_HEADER)) {
    status = DtbClsGetProperty(engine, call->objectId, DTB_PROPERTY_SCHEDULE_HEADER,
                               DTB_QUEUE_HEADER_BYTES, 0, record);
    if (status != SVC_OK) return status;
  } else {
    SUP_IGNORE_STATUS(EntQueueSetQueueType(schedule, DTB_QUEUE_NONE));
    SUP_IGNORE_STATUS(EntInvalidateObjectId(&schedule->ownerId));
  }
  const uint32_t classId = call->primary != nullptr ? call->primary->classId : call->classId;
  schedule->ownerClassId = classId;
  schedule->rotationAllowed = classId == JOB_CLASS_BACKUP ? 1 : 0;
  for (uint32_t i = 0; i < DTB_SCHEDULE_EVENT_CHUNKS; ++i) {
    status = DtbClsGetProperty(engine, call->objectId, ChunkId(i), DTB_SCHEDULE_EVENT_CHUNK_BYTES,
                               0, ChunkOf(record, i));
    if (status != SVC_OK) break;
  }
  return status;
}

// What the parts held before a write: rewritten, or removed where there was none, when the
// write cannot finish.
struct PreviousParts {
  std::vector<uint8_t> bytes;
  std::vector<bool> present;
};

uint32_t ReadPreviousParts(const _tagDTBRQU* request, const SVC_GUID& id,
                           const std::vector<PropertyPart>& parts, uint32_t total,
                           PreviousParts* old) SUP_REQUIRES(PrvDatabaseLock()) {
  old->bytes.assign(total, 0);
  old->present.assign(parts.size(), false);
  for (size_t i = 0; i < parts.size(); ++i) {
    const PropertyPart& part = parts[i];
    old->present[i] = Stored(id, part.propertyId);
    if (!old->present[i]) continue;
    const uint32_t status = DtbClsGetProperty(request, &id, part.propertyId, part.length, 0,
                                              old->bytes.data() + part.offset);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

void RestoreParts(const _tagDTBRQU* request, const SVC_GUID& id, uint32_t options,
                  const std::vector<PropertyPart>& parts, const PreviousParts& old, size_t count)
    SUP_REQUIRES(PrvDatabaseLock()) {
  for (size_t i = 0; i < count; ++i) {
    const PropertyPart& part = parts[i];
    const uint32_t status = old.present[i]
                                ? DtbClsPutProperty(request, &id, part.propertyId, part.length,
                                                    options, old.bytes.data() + part.offset)
                                : DtbClsDeleteProperty(request, &id, 0, part.propertyId);
    if (status != SVC_OK && status != SVC_NOT_FOUND)
      Msg(DTB_TASK_TRACE, "Tsk: Property %8.8lx of %g not put back (%lu)", part.propertyId, &id,
          status);
  }
}

// Writes the parts in order; the first that fails ends the write and the parts before it are
// put back, so the record keeps its previous value whole.
uint32_t WriteParts(const _tagDTBRQU* request, const SVC_GUID& id, uint32_t options,
                    const std::vector<PropertyPart>& parts, uint32_t total, const uint8_t* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  PreviousParts old;
  uint32_t status = ReadPreviousParts(request, id, parts, total, &old);
  if (status != SVC_OK) return status;
  for (size_t i = 0; i < parts.size(); ++i) {
    const PropertyPart& part = parts[i];
    status =
        DtbClsPutProperty(request, &id, part.propertyId, part.length, options, data + part.offset);
    if (status != SVC_OK) {
      RestoreParts(request, id, options, parts, old, i);
      return status;
    }
  }
  return SVC_OK;
}

// The chunks first and the header last: until the header is stored, the previous header
// names the previous chunks.
std::vector<PropertyPart> ScheduleParts() {
  std::vector<PropertyPart> parts;
  parts.reserve(DTB_SCHEDULE_EVENT_CHUNKS + 1);
  for (uint32_t i = 0; i < DTB_SCHEDULE_EVENT_CHUNKS; ++i)
    parts.push_back({ChunkId(i), DTB_QUEUE_HEADER_BYTES + DTB_SCHEDULE_EVENT_CHUNK_BYTES * i,
                     DTB_SCHEDULE_EVENT_CHUNK_BYTES});
  parts.push_back({DTB_PROPERTY_SCHEDULE_HEADER, 0, DTB_QUEUE_HEADER_BYTES});
  return parts;
}

uint32_t PutSchedule(DTB_PUT_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->data == nullptr || call->length < DTB_QUEUE_BYTES) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(call->data),
                             static_cast<const uint8_t*>(call->data) + DTB_QUEUE_BYTES);
  auto* record = reinterpret_cast<_tagDTBPRP_QUEUE*>(bytes.data());
  uint32_t takeFlags = 1;
  // A client's write keeps the job's hold as the queue has it, and the writer owns the
  // schedule from now on.
  if ((call->options & DTB_OPTION_CLIENT) != 0 && !IsEngine(call->request)) {
    takeFlags = 0;
    if (call->request->connection == 0) return SVC_BAD_ARGUMENT;
    DTB_LOGIN login{};
    const uint32_t status = PrvGetConnectionLogin(call->request->connection, &login);
    if (status != SVC_OK) return status;
    record->ownerId = login.user;
  }
  // The stored header carries the next run the queue will compute from the same record.
  uint32_t next = 0;
  if (EntQueueGetNextRunTime(record, &next) == SVC_OK) record->nextRunTime = next;
  const uint32_t status = WriteParts(&DtbGlobals().globalRequest, *call->objectId, 0,
                                     ScheduleParts(), DTB_QUEUE_BYTES, bytes.data());
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(PrvUpdateQueue(call->objectId, takeFlags, bytes.data()));
  return SVC_OK;
}

uint32_t PutScheduleHeader(DTB_PUT_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::PUT_PROPERTY, call);
  if (status != SVC_OK || call->data == nullptr || call->length < DTB_QUEUE_HEADER_BYTES)
    return status;
  const auto* header = static_cast<const uint8_t*>(call->data);
  const uint32_t immediate = bytes::GetU32(header + offsetof(_tagDTBPRP_QUEUE, immediateRun));
  SUP_IGNORE_STATUS(PrvSetQueueImmediateRun(call->objectId, immediate));
  return SVC_OK;
}

// ---- Barcode options ----

uint32_t GetBarcodeOptions(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->buffer == nullptr || call->length < BARCODE_OPTIONS_BYTES) return SVC_BAD_ARGUMENT;
  auto* record = static_cast<uint8_t*>(call->buffer);
  for (const PropertyPart& part : kBarcodeParts) {
    const uint32_t status = DtbClsGetProperty(call->request, call->objectId, part.propertyId,
                                              part.length, call->options, record + part.offset);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t PutBarcodeOptions(DTB_PUT_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->data == nullptr || call->length < BARCODE_OPTIONS_BYTES) return SVC_BAD_ARGUMENT;
  const std::vector<PropertyPart> parts(std::begin(kBarcodeParts), std::end(kBarcodeParts));
  return WriteParts(call->request, *call->objectId, call->options, parts, BARCODE_OPTIONS_BYTES,
                    static_cast<const uint8_t*>(call->data));
}

// ---- Object record words ----

void FillQueueWords(const SVC_GUID* job, _tagDTBOBJECT* object) SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_QUEUE_INFO info{};
  SVC_GUID owner{};
  SUP_IGNORE_STATUS(EntInvalidateObjectId(&owner));
  uint32_t state = 0;
  uint32_t next = 0;
  if (job != nullptr && PrvGetQueueInfo(job, &info) == SVC_OK) {
    state = info.state;
    next = info.nextRunTime;
    owner = info.ownerId;
  }
  object->otherInfo[INFO_QUEUE_STATE] = state;
  object->otherInfo[INFO_QUEUE_NEXT_RUN] = next;
  std::memcpy(&object->otherInfo[DTB_JOB_INFO_OWNER], owner.data, sizeof owner.data);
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
  SUP_IGNORE_STATUS(DtbClsRemoveHive(&DtbGlobals().globalRequest, &job, DTB_HISTORY_HIVE));
  return SVC_OK;
}

uint32_t PrvGetObject_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::GET_OBJECT, call);
  if (status != SVC_OK || (call->options & DTB_OPTION_CLIENT) == 0) return status;
  _tagDTBOBJECT* output = call->output;
  const uint32_t found =
      PrvWithTaskOfJob(call->targetId, [output](DTBTASK* task) { FillWords(*task, output); });
  // The queue's words while no task runs the job; with a task they show no queued object.
  FillQueueWords(found == SVC_NOT_FOUND ? call->targetId : nullptr, output);
  return SVC_OK;
}

uint32_t PrvGetProperty_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  switch (call->propertyId) {
    case DTB_PRP_QUEUE:
      return GetSchedule(call);
    case PROPERTY_BARCODE_OPTIONS:
      return GetBarcodeOptions(call);
    case DTB_PROPERTY_TASK_STATUS:
      break;
    default:
      return PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::GET_PROPERTY, call);
  }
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

uint32_t PrvPutProperty_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  try {
    switch (call->propertyId) {
      case DTB_PRP_QUEUE:
        return PutSchedule(call);
      case DTB_PROPERTY_SCHEDULE_HEADER:
        return PutScheduleHeader(call);
      case PROPERTY_BARCODE_OPTIONS:
        return PutBarcodeOptions(call);
      default:
        return PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::PUT_PROPERTY, call);
    }
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

uint32_t PrvGetPages_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  uint32_t status = PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::GET_PAGES, call);
  if (status != SVC_OK) return status;
  const uint32_t mode = call->pageFlag;
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, mode | DTB_PAGE_ENGINE, PROPERTY_BARCODE_OPTIONS));
  uint32_t state = 0;
  if (PrvWithTaskOfJob(call->objectId, [&state](DTBTASK* task) { state = task->state; }) ==
      SVC_OK) {
    const uint32_t running = state != 0 && state != DTB_TASK_ENDED ? 1 : 0;
    SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, running, PAGE_TASK_STATUS));
  }
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, mode, DTB_PRP_QUEUE));
  uint8_t logs[LOG_LIST_WORDS * 4] = {};
  status =
      DtbClsGetProperty(call->request, call->objectId, PROPERTY_LOG_LIST, sizeof logs, 0, logs);
  if (status != SVC_OK) return status;
  for (uint32_t i = 0; i < LOG_LIST_WORDS; ++i) {
    if (bytes::GetU32(logs + 4 * i) == 0) continue;
    SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, mode, PROPERTY_LOG_LIST));
    break;
  }
  return SVC_OK;
}

// A link of the task container stands for its job: deleting it clears the job's alerts.
uint32_t PrvDeleteLink_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_DELETE_CALL*>(block);
  LclClearTaskAlerts(call->primary != nullptr ? call->primary->link : *call->objectId);
  return PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::DELETE_LINK, call);
}

uint32_t PrvCopyObject_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_COPY_CALL*>(block);
  const bool link = call->primary != nullptr && (call->primary->flags & DTB_OBJECT_FLAG_LINK) != 0;
  if (link && (call->options & DTB_OPTION_CLIENT) != 0) {
    // A client copying a task link copies the job it stands for.
    const SVC_GUID target = call->primary->link;
    SVC_GUID created{};
    const uint32_t status =
        DtbClsCopyObject(call->request, call->parentId, &target, call->options, nullptr, &created);
    if (status == SVC_OK) *call->sourceId = created;
    return status;
  }
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::COPY_OBJECT, call);
  if (status != SVC_OK || link) return status;
  // The copy starts without the source's run figures.
  try {
    auto fresh = std::make_unique<DTBTASK>();
    fresh->jobId = *call->sourceId;
    return PrvUpdateTaskStatistics(fresh.get());
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

uint32_t PrvMoveObject_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_MOVE_CALL*>(block);
  if ((call->options & DTB_OPTION_CLIENT) != 0 && call->primary != nullptr &&
      (call->primary->flags & DTB_OBJECT_FLAG_LINK) != 0) {
    const SVC_GUID target = call->primary->link;
    return DtbClsMoveObject(call->request, call->newParentId, &target, call->options);
  }
  return PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::MOVE_OBJECT, call);
}

uint32_t PrvLockUnlockObject_OBJ_PUR_TASK(void* block) {
  auto* call = static_cast<DTB_LOCK_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_TASK, dtb_slot::LOCK_UNLOCK_OBJECT, call);
  if (status != SVC_OK) return status;
  const SVC_GUID job = *call->objectId;
  const bool query = call->operation == DTB_LOCK_QUERY || call->operation == DTB_LOCK_QUERY_OWN;
  if (query && call->locked != 0 && PrvFindTaskEx(nullptr, 0, &job, nullptr) == SVC_OK) {
    // The job is held by its running task, whoever started it.
    std::memset(call->userName, 0, sizeof call->userName);
    std::memset(call->nodeName, 0, sizeof call->nodeName);
    const char* text = SvcGetMessagePtr(MSG_LOCKED_BY_TASK);
    if (text != nullptr) PrvCopyTextCut(text, sizeof call->userName, call->userName);
    return SVC_OK;
  }
  if (call->operation != DTB_LOCK_UNLOCK) return SVC_OK;
  DTBOBJ_PRI primary{};
  if (DtbClsReadPrimary(&DtbGlobals().globalRequest, &job, &primary) != SVC_OK ||
      (primary.flags & OBJECT_FLAG_TEMPORARY) == 0)
    return SVC_OK;
  _tagDTBCLS* descriptor = EntGetClassEx(primary.classId);
  if (descriptor != nullptr && (descriptor->flags & CLASS_FLAG_NOT_TEMPORARY) != 0) return SVC_OK;
  // A temporary job lives as long as its lock.
  SUP_IGNORE_STATUS(DtbClsDeleteObject(&DtbGlobals().globalRequest, &job, 0));
  return SVC_OK;
}

uint32_t PrvGetTaskStatusPercent(const DTBTASK& task, uint32_t* percent) {
  if (percent == nullptr) return SVC_BAD_ARGUMENT;
  const DTB_TASK_FIGURES& f = task.figures;
  uint8_t estimate[DTB_HISTORY_ENTRY_BYTES];
  PrvEncodeTaskStatus(task, task.flags, estimate);
  const uint32_t doneCount = f.completedCount + f.failedCount + f.notAttemptedCount;
  const uint64_t doneBytes = f.completedBytes + f.failedBytes + f.notAttemptedBytes;
  return EntGetStatusPercent(estimate, task.flags, doneBytes, doneCount, percent);
}

void PrvPutTaskPercent(const DTBTASK& task, uint32_t* words) {
  uint32_t percent = 0;
  if ((task.flags & DTB_TASK_FLAG_SELECTED_KNOWN) != 0 &&
      PrvGetTaskStatusPercent(task, &percent) == SVC_OK)
    words[DTB_JOB_INFO_PERCENT] = percent;
}

uint32_t PrvGetJobTaskStatus(uint32_t classId, DTB_PROPERTY_CALL* call,
                             DTB_TASK_STATUS_FILLER filler, bool fillerStatus) {
  uint32_t status = PrvCallBaseClass(classId, dtb_slot::GET_PROPERTY, call);
  if (status != SVC_OK) return status;
  DTBTSK_STATUS record{static_cast<uint8_t*>(call->buffer), call->length};
  uint32_t filled = SVC_OK;
  status = PrvWithTaskOfJob(call->objectId, [&](DTBTASK* task) {
    if (task->runnerData != nullptr && task->statusFiller == filler) filled = filler(task, &record);
  });
  if (status == SVC_NOT_FOUND) return SVC_OK;
  return fillerStatus ? filled : status;
}

uint32_t PrvRunJobTask(uint32_t classId, DTB_CONTROL_CALL* call, DTB_TASK_RUNNER runner) {
  const uint32_t status = PrvCallBaseClass(classId, dtb_slot::CONTROL_OBJECT, call);
  if (status != SVC_OK || call->variants[0].type != SVC_VT_POINTER) return status;
  auto* task = static_cast<DTBTASK*>(call->variants[0].value.pointer);
  PrvDatabaseUnlocked unlocked;
  return runner(task);
}
