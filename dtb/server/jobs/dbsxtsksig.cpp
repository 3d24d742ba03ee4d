// Task signals and the task requests the data movers send while a job runs. A task handle
// from the wire serves only a connection logged in with that task's ticket (or the task's
// own login); any other gets 1001 and nothing of the task is touched.
//
// TASK_SIGNAL (36): 20 the 228-byte task signal record; the reply is the record after
// handling, 248 bytes, with the task's flags at 224 once the task was found and held.
// GET_NEXT_PRE_ALLOCATED_STREAM (48): 20 u64 task handle, 28 the host's node id, 44 the stream
// cursor; reply 20 u32 stream word, 24 stream id, 40 u32 fork point count n, 44 n fork point
// ids; 44 bytes on any failure.
// GET_TASK_NAME_FROM_HANDLE (50): 20 u64 task handle; reply 20 task name, 276 run-as user's
// name, 532 the name of the owner of the job's queued object, 256 bytes each.
// GET_TASK_OBJECT_FROM_HANDLE (52): 20 u64 task handle; reply 20 the job's object record
// (536 bytes). LOG_COMMAND_RESULT (55): 20 u64 task handle; 28 the command object's id; 44 u32
// command type; 48 the id of the host it ran on; 64 the 8216-byte command result; no reply
// body, the result goes into the task's log.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "dbsx_int.h"
#include "dbsxarch_int.h"
#include "dbsxbkpobj_int.h"
#include "dbsxbkpsig_int.h"
#include "dbsxbootres_int.h"
#include "dbsxcpyrun_int.h"
#include "dbsxcut_int.h"
#include "dbsxeom_int.h"
#include "dbsxjlog_int.h"
#include "dbsxjlogbvr_int.h"
#include "dbsxpath_int.h"
#include "dbsxrvr_int.h"
#include "dbsxstor_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "dtb/records.h"
#include "dtb/task.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

enum : uint32_t {
  SIGNAL_BYTES = kHeader + DTB_TSK_SIG_BYTES,
  SIGNAL_FLAGS_AT = 224,
  SIGNAL_KIND_ALIVE = 28,         // accepted: only the flags are answered
  SIGNAL_KIND_STREAM_ERROR = 30,  // its handler's status is not the answer
  STREAM_REQUEST_BYTES = kHeader + 40,
  STREAM_REPLY_BYTES = kHeader + 24,
  STREAM_ID_AT = 4,
  STREAM_COUNT_AT = 20,
  STREAM_FORKS_AT = 24,
  NAME_REPLY_BYTES = kHeader + 3 * DTB_TASK_NAME_BYTES,
  OBJECT_REPLY_BYTES = kHeader + DTB_OBJECT_MAX_BYTES,
  HANDLE_REQUEST_BYTES = kHeader + 8,
  RESULT_REQUEST_BYTES = kHeader + 44 + DTB_COMMAND_RESULT_BYTES,
};

uint32_t Resize(SVC_HANDLE connection, uint32_t length, uint8_t** packet) {
  uint8_t* grown = *packet;
  const uint32_t status = SvcResizeConnectionBuffer(connection, length, &grown);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(*packet, kHeader));
    return status;
  }
  *packet = grown;
  return SvcSetCommandLength(grown, length);
}

// Pins the task for a connection that may name it; 1001 for every other connection and for a
// handle that names no task, so a stranger learns nothing of which handles exist.
uint32_t PinForConnection(SVC_HANDLE connection, SVC_HANDLE handle, PrvTaskPin* task) {
  PrvTaskPin found(handle);
  if (!found.held() || !PrvMayConnectionUseTask(connection, found.get()))
    return DTB_STATUS_NO_RIGHTS;
  *task = std::move(found);
  return SVC_OK;
}

// Whether the signal came in-process, its sender waiting on its own thread: a held answer
// then stalls no other request, as it would on a peer's connection, which serves one request
// at a time.
bool InProcess(SVC_HANDLE connection) {
  uint32_t flags = 0;
  return SvcGetConnectionFlags(connection, &flags) == SVC_OK && (flags & SVC_CONNECTION_LOCAL) != 0;
}

// The signal kinds the catalog serves; the data movers' own callbacks join this table as the
// runners that own them come.
uint32_t Dispatch(DTBTASK* task, DTBTSK_SIG* record, SVC_HANDLE connection)
    SUP_REQUIRES(task->pMutex) {
  const bool backup = task->jobClass == CNT_JOB_BACKUP;
  switch (record->code) {
    case SIGNAL_KIND_ALIVE:
      return SVC_OK;
    case SIGNAL_KIND_STREAM_ERROR:
      // The stream error's status is never the answer.
      if (backup) SUP_IGNORE_STATUS(PrvCatch_BkpStreamCreationError(task, record));
      return SVC_OK;
    case DTB_SIG_INIT_DEVICE:
      if (!backup) return SVC_NOT_HANDLED;
      // A busy init is answered when its device is ready, within the stream's own repeat,
      // where the wait stalls nothing that moves data.
      return PrvBkpMayHoldInit(task, record, InProcess(connection))
                 ? PrvCatch_BkpInitDeviceHeld(task, record, DTB_BKP_INIT_HOLD_MS)
                 : PrvCatch_BkpStreamSignal(task, record);
    case DTB_SIG_GET_TASK_FLAGS:
    case DTB_SIG_ALLOCATE_STREAM:
    case DTB_SIG_RELEASE_STREAM:
    case DTB_SIG_ALLOCATE_DEVICE:
    case DTB_SIG_RELEASE_DEVICE:
    case DTB_SIG_DEINIT_DEVICE:
    case DTB_SIG_SET_STREAM_ROOT:
    case DTB_SIG_STREAM_STOP:
      return backup ? PrvCatch_BkpStreamSignal(task, record) : SVC_NOT_HANDLED;
    case DTB_SIGNAL_BOOT_RESULT:
      return PrvCatch_LtfBootPreperationResult(task, record);
    case DTB_SIGNAL_ARCHIVE:
      return PrvCatch_Archive(task, record);
    case DTB_SIG_SET_CURRENT_OBJECT:
      return backup ? PrvCatch_BvrSetCurrentObject(task, record) : SVC_NOT_HANDLED;
    case DTB_SIG_OBJECT_FAIL:
      return backup ? PrvCatch_BkpObjectFail(task, record) : SVC_NOT_HANDLED;
    case DTB_SIG_OBJECT_COMPLETE:
      return backup ? PrvCatch_BkpObjectComplete(task, record) : SVC_NOT_HANDLED;
    case DTB_SIG_END_OF_DATA:
      return PrvCatch_LtfEndOfData(task, record);
    case DTB_SIG_END_OF_MEDIA:
      return PrvCatch_LtfEndOfMedia(task, record);
    case DTB_SIG_RV_GET_TASK_FLAGS:
    case DTB_SIG_RV_ALLOCATE_STREAM:
    case DTB_SIG_RV_RELEASE_STREAM:
    case DTB_SIG_RV_DEVICE_END:
    case DTB_SIG_RV_NEXT_ITEM:
    case DTB_SIG_RV_SET_OBJECT:
    case DTB_SIG_RV_OBJECT_FAIL:
    case DTB_SIG_RV_OBJECT_COMPLETE:
      return PrvCatch_RstVerSignal(task, record);
    case DTB_SIG_UPDATE_POSITIONS:
      return PrvCatch_LtfUpdatePositions(task, record);
    case DTB_SIG_DEVICE_ERROR:
      return PrvCatch_LtfDeviceError(task, record);
    case DTB_SIGNAL_TASK_FLAGS:
      return PrvCatch_ICRGetTaskFlags(task, record);
    case DTB_SIGNAL_COPY_OBJECT:
      return PrvCatch_CpyCompletedObject(task, record);
    case DTB_SIGNAL_COPY_END:
      return PrvCatch_CpyDeviceEnd(task, record);
    case DTB_SIG_IMP_COMPLETED_OBJECT:
    case DTB_SIG_IMP_RSTDTB_FINISHED:
    case DTB_SIG_IMP_RSTDTB_MEDIA_CHANGE:
    case DTB_SIG_RSTDTB_BEGIN:
    case DTB_SIG_RSTDTB_END:
      return PrvCatch_StrSignal(task, record);
    default:
      return SVC_NOT_HANDLED;
  }
}

// `answered` tells whether the task was held, and with it whether the record changed.
uint32_t LclTaskSignal(SVC_HANDLE connection, DTBTSK_SIG* record, bool* answered) {
  PrvTaskPin pin;
  uint32_t status = PinForConnection(connection, record->task, &pin);
  if (status != SVC_OK) return status;
  DTBTASK* task = pin.get();
  PrvTaskSignalHold hold(task);
  if (hold.status() != SVC_OK) return hold.status();
  status = DtbClsCheckLockedTaskCancelled(task);
  if (status == SVC_OK) status = Dispatch(task, record, connection);
  record->taskFlags = task->flags;
  *answered = true;
  return status;
}

void CopyName(const char* name, uint8_t* at) {
  std::memset(at, 0, DTB_TASK_NAME_BYTES);
  std::memcpy(at, name, strnlen(name, DTB_TASK_NAME_BYTES - 1));
}

// The name of the object whose id the job record holds at the word; empty when unreadable.
void NameOf(const _tagDTBOBJECT& job, uint32_t word, uint8_t* at) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID id{};
  std::memcpy(id.data, &job.otherInfo[word], sizeof id.data);
  _tagDTBOBJECT object{};
  if (EntCheckObjectId(&id) == SVC_OK &&
      DtbClsGetObject(&DtbGlobals().globalRequest, &id, 0, &object) == SVC_OK)
    CopyName(object.name, at);
}

uint32_t TaskHandleOf(const uint8_t* packet, uint32_t length, SVC_HANDLE* handle) {
  if (length < HANDLE_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  *handle = bytes::GetU64(packet + kHeader);
  return SVC_OK;
}

// The task a name or object request names, pinned for its reply: the reply grown to its size
// and zeroed first; a short request is answered with the header alone.
uint32_t PinForReply(SVC_HANDLE connection, uint32_t length, uint32_t replyBytes, uint8_t** packet,
                     PrvTaskPin* task) {
  SVC_HANDLE handle = 0;
  uint32_t status = TaskHandleOf(*packet, length, &handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(*packet, kHeader));
    return status;
  }
  status = Resize(connection, replyBytes, packet);
  if (status != SVC_OK) return status;
  std::memset(*packet + kHeader, 0, replyBytes - kHeader);
  return PinForConnection(connection, handle, task);
}

}  // namespace

uint32_t PrvRpl_DTB_TASK_SIGNAL(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet) {
  if (length < SIGNAL_BYTES) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return SVC_BAD_ARGUMENT;
  }
  DTBTSK_SIG record{};
  uint32_t status = DtbClsGet_DTBTSK_SIG(packet + kHeader, DTB_TSK_SIG_BYTES, &record);
  if (status == SVC_OK) {
    bool answered = false;
    status = LclTaskSignal(connection, &record, &answered);
    if (answered)
      SUP_IGNORE_STATUS(DtbClsPut_DTBTSK_SIG(&record, DTB_TSK_SIG_BYTES, packet + kHeader));
  }
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, SIGNAL_BYTES));
  return status;
}

uint32_t PrvNextPreallocatedStream(DTBTASK* task, const SVC_GUID& node, const SVC_GUID& cursor,
                                   DTBTSK_PREALLOCATED_STREAM* stream) {
  if (task->streamAt == nullptr) return SVC_NOT_FOUND;
  for (uint32_t index = 0;; ++index) {
    DTBTSK_PREALLOCATED_STREAM at{};
    const uint32_t status = task->streamAt(task, index, &at);
    if (status != SVC_OK) return status;
    if (!at.bound && at.id.data[3] > cursor.data[3] && DtbSameObjectId(at.node, node)) {
      *stream = at;
      return SVC_OK;
    }
  }
}

uint32_t PrvRpl_DTB_GET_NEXT_PRE_ALLOCATED_STREAM(_tagSYSINS*, SVC_HANDLE connection,
                                                  uint32_t length, uint8_t* packet) {
  if (length < STREAM_REQUEST_BYTES) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return SVC_BAD_ARGUMENT;
  }
  const uint8_t* body = packet + kHeader;
  const SVC_HANDLE handle = bytes::GetU64(body);
  const SVC_GUID node = DtbGetObjectId(body + 8);
  const SVC_GUID cursor = DtbGetObjectId(body + 24);
  uint32_t status = Resize(connection, STREAM_REPLY_BYTES, &packet);
  if (status != SVC_OK) return status;
  std::memset(packet + kHeader, 0, STREAM_REPLY_BYTES - kHeader);
  // The fork points are the runner's: copied out before the task lock goes.
  DTBTSK_PREALLOCATED_STREAM stream{};
  std::vector<SVC_GUID> forks;
  {
    PrvTaskPin pin;
    status = PinForConnection(connection, handle, &pin);
    if (status != SVC_OK) return status;
    DTBTASK* task = pin.get();
    PrvTaskSignalHold hold(task);
    status = hold.status();
    if (status == SVC_OK) status = PrvNextPreallocatedStream(task, node, cursor, &stream);
    if (status == SVC_OK && stream.forkCount != 0 && stream.forkPoints == nullptr)
      status = SVC_BAD_ARGUMENT;
    if (status == SVC_OK) forks.assign(stream.forkPoints, stream.forkPoints + stream.forkCount);
  }
  if (status != SVC_OK) return status;
  const uint64_t bytes = STREAM_REPLY_BYTES + 16 * static_cast<uint64_t>(forks.size());
  if (bytes > UINT32_MAX) return SVC_BAD_ARGUMENT;
  status = Resize(connection, static_cast<uint32_t>(bytes), &packet);
  if (status != SVC_OK) {
    // Resize answered with the header alone; a failure is answered at its fixed size.
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, STREAM_REPLY_BYTES));
    return status;
  }
  uint8_t* reply = packet + kHeader;
  bytes::PutU32(reply, stream.word);
  DtbPutObjectId(reply + STREAM_ID_AT, stream.id);
  bytes::PutU32(reply + STREAM_COUNT_AT, static_cast<uint32_t>(forks.size()));
  for (size_t i = 0; i < forks.size(); ++i)
    DtbPutObjectId(reply + STREAM_FORKS_AT + 16 * i, forks[i]);
  return SVC_OK;
}

uint32_t PrvRpl_DTB_GET_TASK_NAME_FROM_HANDLE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                              uint8_t* packet) {
  PrvTaskPin task;
  uint32_t status = PinForReply(connection, length, NAME_REPLY_BYTES, &packet, &task);
  if (status != SVC_OK) return status;
  CopyName(task->name, packet + kHeader);
  _tagDTBOBJECT job{};
  {
    PrvDatabaseGuard lock;
    if (lock.held() &&
        DtbClsGetObject(&DtbGlobals().globalRequest, &task->jobId, 0, &job) == SVC_OK) {
      NameOf(job, DTB_JOB_INFO_USER, packet + kHeader + DTB_TASK_NAME_BYTES);
      NameOf(job, DTB_JOB_INFO_OWNER, packet + kHeader + 2 * DTB_TASK_NAME_BYTES);
    }
  }
  return task.reset();
}

uint32_t PrvRpl_DTB_GET_TASK_OBJECT_FROM_HANDLE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                                uint8_t* packet) {
  _tagDTBOBJECT job{};
  {
    PrvTaskPin task;
    uint32_t status = PinForReply(connection, length, OBJECT_REPLY_BYTES, &packet, &task);
    if (status != SVC_OK) return status;
    PrvDatabaseGuard lock;
    if (!lock.held()) return lock.status();
    status = DtbClsGetObject(&DtbGlobals().globalRequest, &task->jobId, 0, &job);
    if (status != SVC_OK) return status;
  }
  DtbClsByteOrder_DTBOBJECT(&job);
  uint32_t bytes = 0;
  return DtbClsPut_DTBOBJECT(&job, DTB_OBJECT_MAX_BYTES, packet + kHeader, &bytes);
}

uint32_t PrvRpl_DTB_LOG_COMMAND_RESULT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                       uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < RESULT_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const uint8_t* body = packet + kHeader;
  const SVC_HANDLE handle = bytes::GetU64(body);
  const SVC_GUID command = DtbGetObjectId(body + 8);
  const uint32_t kind = bytes::GetU32(body + 24);
  const SVC_GUID host = DtbGetObjectId(body + 28);
  BVR_PREPOSTCMD_RESULT result{};
  uint32_t status = DtbClsGet_BVR_PREPOSTCMD_RESULT(body + 44, DTB_COMMAND_RESULT_BYTES, &result);
  if (status != SVC_OK) return status;
  PrvTaskPin pin;
  status = PinForConnection(connection, handle, &pin);
  if (status != SVC_OK) return status;
  DTBTASK* task = pin.get();
  PrvTaskSignalHold hold(task);
  if (hold.status() != SVC_OK) return hold.status();
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  return PrvBVRLogPrePostCommandResult(task, kind, &command, &host, &result);
}

uint32_t PrvPinTaskForConnection(SVC_HANDLE connection, SVC_HANDLE handle, PrvTaskPin* task) {
  return PinForConnection(connection, handle, task);
}
