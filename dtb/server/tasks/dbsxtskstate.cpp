// The small operations on a running task: its state, the pause and stop check runners make
// between steps, its object counters and open streams, the completion test, locked bit
// operations on flag words the task lock guards, and the action entries with which runners
// describe their hosts, devices, media and streams in the task status record. Each plain form
// takes the task lock around its Locked form.
#include "dbsx_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/txtutil.h"

namespace {

// Either bit holds a task: the check below goes on waiting until both are clear. Only the pause
// bit makes it tell the callback that a wait begins.
constexpr uint32_t kHeld = DTB_TASK_FLAG_PAUSE | DTB_TASK_FLAG_SUSPEND;

void Add(uint32_t* count, uint64_t* total, uint32_t n, const uint64_t* bytes) {
  *count += n;
  // A null byte pointer means the caller knows a count only; the byte total then stays as it was.
  if (bytes != nullptr) *total += *bytes;
}

// The subtraction is unsigned and has no floor: taking 3 from a count of 2 leaves 4294967295. A
// removal therefore has to match an earlier add of at least that size.
void Remove(uint32_t* count, uint64_t* total, uint32_t n, const uint64_t* bytes) {
  *count -= n;
  if (bytes != nullptr) *total -= *bytes;
}

// Not attempted never makes completed + failed + not attempted exceed selected.
template <typename T>
void AddClamped(T selected, T completed, T failed, T* notAttempted, T n) {
  if (selected >= completed + failed + n) {
    *notAttempted += n;
    return;
  }
  *notAttempted = selected - completed - failed;
  if (completed + *notAttempted + failed > selected) {
    *notAttempted = 0;
    SUP_IGNORE_STATUS(SvcEnterDebugger());
  }
}

}  // namespace

// While the pause or stop bit is set, the request is dropped and the present state stays, yet the
// result is still SVC_OK. A caller that must know whether its state was taken has to read it back.
// The suspend bit does not block the change.
uint32_t DtbClsSetLockedTaskState(DTBTASK* task, uint32_t state) {
  if ((task->flags & (DTB_TASK_FLAG_PAUSE | DTB_TASK_FLAG_STOP)) == 0) task->state = state;
  return SVC_OK;
}
uint32_t DtbClsSetTaskState(DTBTASK* task, uint32_t state) {
  PrvTaskGuard lock(task);
  return DtbClsSetLockedTaskState(task, state);
}
uint32_t DtbClsGetLockedTaskState(DTBTASK* task, uint32_t* state) {
  *state = task->state;
  return SVC_OK;
}
uint32_t DtbClsGetTaskState(DTBTASK* task, uint32_t* state) {
  PrvTaskGuard lock(task);
  return DtbClsGetLockedTaskState(task, state);
}

// The result is a yes or no (1 or 0), not a status code, so it must not be compared with SVC_OK.
// An open stream means not complete, whatever the figures say.
uint32_t DtbClsCheckLockedTaskComplete(DTBTASK* task) {
  if (task->streams != 0) return 0;
  // Until the selected figure is both known and final there is no total to measure against, so
  // having no open stream is enough to count as complete.
  if ((task->flags & DTB_TASK_FLAG_SELECTED_KNOWN) == 0 ||
      (task->flags & DTB_TASK_FLAG_SELECTED_FINAL) == 0)
    return 1;
  const DTB_TASK_FIGURES& f = task->figures;
  // With 10 selected, 7 completed, 2 failed and 1 not attempted the sum is 10 and the task is
  // complete; with 6 completed it is 9 and the task is not. The test is for equality, so a sum
  // above the selection also gives 0.
  return f.failedCount + f.completedCount + f.notAttemptedCount == f.selectedCount ? 1 : 0;
}
uint32_t DtbClsCheckTaskComplete(DTBTASK* task) {
  PrvTaskGuard lock(task);
  return DtbClsCheckLockedTaskComplete(task);
}

// Must be entered with the task lock held, and returns with it held. The lock is given up during
// each wait, so anything the caller read from the task before the call may have changed
// afterwards. The callback itself runs under the lock: code 0 before a pause is waited out, code 1
// once the task may go on. A stop during the wait returns without code 1.
uint32_t DtbClsCheckLockedTaskFlagsEx(DTBTASK* task, DTB_TASK_PAUSE_CALLBACK callback, void* data) {
  if ((task->flags & DTB_TASK_FLAG_STOP) != 0) return SVC_STOP_REQUESTED;
  if ((task->flags & kHeld) == 0) return SVC_OK;
  if ((task->flags & DTB_TASK_FLAG_PAUSE) != 0 && callback != nullptr)
    SUP_IGNORE_STATUS(callback(0, data));
  // The flags are read afresh on each turn, after the end of the loop body has taken the lock
  // back. The wait is bounded, so a change of the flags that came without a signal is still seen
  // after one step.
  while ((task->flags & kHeld) != 0) {
    if ((task->flags & DTB_TASK_FLAG_STOP) != 0) return SVC_STOP_REQUESTED;
    // Stop, continue and resume signal the event, so the step ends at once for them.
    PrvTaskUnlocked unlocked(task);
    SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->wakeEvent, DTB_TASK_PAUSE_STEP_MS));
  }
  // Stop can be set and the hold cleared during the same unlocked wait. The loop then ends on its
  // own condition without reaching its inner stop test, and this test keeps the task from running
  // on.
  if ((task->flags & DTB_TASK_FLAG_STOP) != 0) return SVC_STOP_REQUESTED;
  if (callback != nullptr) SUP_IGNORE_STATUS(callback(1, data));
  return SVC_OK;
}
uint32_t DtbClsCheckLockedTaskFlags(DTBTASK* task) {
  return DtbClsCheckLockedTaskFlagsEx(task, nullptr, nullptr);
}
uint32_t DtbClsCheckTaskFlags(DTBTASK* task) {
  PrvTaskGuard lock(task);
  return DtbClsCheckLockedTaskFlags(task);
}
// Looks at the stop bit alone and never waits, so the lock stays held throughout and a paused task
// gets its answer at once.
uint32_t DtbClsCheckLockedTaskCancelled(DTBTASK* task) {
  return (task->flags & DTB_TASK_FLAG_STOP) != 0 ? SVC_STOP_REQUESTED : SVC_OK;
}
uint32_t DtbClsCheckTaskCancelled(DTBTASK* task) {
  PrvTaskGuard lock(task);
  return DtbClsCheckLockedTaskCancelled(task);
}

// Name serves twice: it picks the helper, Add or Remove, and becomes part of both function names.
// The arguments count and total are field names of the task's figures, and each use makes a locked
// form and a plain form.
#define DTB_TASK_COUNTER(Name, Op, count, total)                                        \
  uint32_t DtbCls##Name##LockedTask##Op(DTBTASK* task, uint32_t n, const uint64_t* b) { \
    Name(&task->figures.count, &task->figures.total, n, b);                             \
    return SVC_OK;                                                                      \
  }                                                                                     \
  uint32_t DtbCls##Name##Task##Op(DTBTASK* task, uint32_t n, const uint64_t* b) {       \
    PrvTaskGuard lock(task);                                                            \
    return DtbCls##Name##LockedTask##Op(task, n, b);                                    \
  }
// This line, for example, makes DtbClsAddLockedTaskSelected and DtbClsAddTaskSelected, both
// working on selectedCount and selectedBytes.
DTB_TASK_COUNTER(Add, Selected, selectedCount, selectedBytes)
DTB_TASK_COUNTER(Remove, Selected, selectedCount, selectedBytes)
DTB_TASK_COUNTER(Add, Completion, completedCount, completedBytes)
DTB_TASK_COUNTER(Remove, Completion, completedCount, completedBytes)
DTB_TASK_COUNTER(Add, Failure, failedCount, failedBytes)
DTB_TASK_COUNTER(Remove, Failure, failedCount, failedBytes)
#undef DTB_TASK_COUNTER

uint32_t DtbClsAddLockedTaskNotAttempted(DTBTASK* task, uint32_t count, const uint64_t* bytes) {
  DTB_TASK_FIGURES& f = task->figures;
  // Bytes and objects are worked out separately, each against its own selected figure. Without a
  // byte pointer only the object count changes.
  if (bytes != nullptr)
    AddClamped<uint64_t>(f.selectedBytes, f.completedBytes, f.failedBytes, &f.notAttemptedBytes,
                         *bytes);
  AddClamped<uint32_t>(f.selectedCount, f.completedCount, f.failedCount, &f.notAttemptedCount,
                       count);
  return SVC_OK;
}
uint32_t DtbClsAddTaskNotAttempted(DTBTASK* task, uint32_t count, const uint64_t* bytes) {
  PrvTaskGuard lock(task);
  return DtbClsAddLockedTaskNotAttempted(task, count, bytes);
}

// Each stream added has to be removed again, since the completion test answers 0 for as long as
// this counter is not zero.
uint32_t DtbClsAddLockedTaskStream(DTBTASK* task) {
  ++task->streams;
  return SVC_OK;
}
uint32_t DtbClsAddTaskStream(DTBTASK* task) {
  PrvTaskGuard lock(task);
  return DtbClsAddLockedTaskStream(task);
}
uint32_t DtbClsRemoveLockedTaskStream(DTBTASK* task) {
  // A removal with no stream open leaves the counter at 0. Wrapping to 4294967295 would keep the
  // completion test from ever answering 1. The caller still gets SVC_OK.
  if (task->streams == 0) {
    SUP_IGNORE_STATUS(SvcEnterDebugger());
  } else {
    --task->streams;
  }
  return SVC_OK;
}
uint32_t DtbClsRemoveTaskStream(DTBTASK* task) {
  PrvTaskGuard lock(task);
  return DtbClsRemoveLockedTaskStream(task);
}
uint32_t DtbClsGetNumberOfLockedTaskStreams(DTBTASK* task, uint32_t* count) {
  *count = task->streams;
  return SVC_OK;
}
// The count is a snapshot: once the guard is released, another thread may open or close a stream.
uint32_t DtbClsGetNumberOfTaskStreams(DTBTASK* task, uint32_t* count) {
  PrvTaskGuard lock(task);
  return DtbClsGetNumberOfLockedTaskStreams(task, count);
}

// The task supplies only the lock; the word may lie anywhere that lock guards. The result is the
// masked bits rather than 0 or 1, so a mask of several bits gives non-zero when one of them is
// set.
uint32_t PrvTaskCheckFlag(DTBTASK* task, const uint32_t* word, uint32_t mask) {
  PrvTaskGuard lock(task);
  return *word & mask;
}
// Returns the whole word after the change, not only the bits that were set.
uint32_t PrvTaskSetFlag(DTBTASK* task, uint32_t* word, uint32_t bits) {
  PrvTaskGuard lock(task);
  return *word |= bits;
}
// Returns what is left of the word: clearing 0x2 in 0x7 gives 0x5.
uint32_t PrvTaskClearFlag(DTBTASK* task, uint32_t* word, uint32_t bits) {
  PrvTaskGuard lock(task);
  return *word &= ~bits;
}

// Works on a stored status entry, not on a task, so there is no lock it could take itself; the
// caller must keep others away from the entry between the read and the write. The failed count is
// at byte 60 and the failed bytes at 64, so the entry must be at least 72 bytes long.
uint32_t DtbClsAddLockedStatusFailure(uint8_t* entry, uint32_t count, const uint64_t* bytes) {
  if (entry == nullptr) return SVC_BAD_ARGUMENT;
  bytes::PutU32(entry + 60, bytes::GetU32(entry + 60) + count);
  if (bytes != nullptr) bytes::PutU64(entry + 64, bytes::GetU64(entry + 64) + *bytes);
  return SVC_OK;
}

// The state comes from the job object in the store, not from a running task's memory, and no task
// lock is involved. On failure the caller's state is left untouched.
uint32_t DtbClsGetTaskStatus(const _tagDTBRQU* request, const SVC_GUID* jobId, uint32_t options,
                             uint32_t* state) {
  if (request == nullptr || jobId == nullptr || state == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT job{};
  const uint32_t status = DtbClsGetObject(request, jobId, options, &job);
  if (status == SVC_OK) *state = job.otherInfo[DTB_JOB_INFO_STATE];
  return status;
}

// ---- Action entries ----

namespace {

// An entry is a 4-byte code followed by cells of 24 bytes: type, a zero word, then 16 bytes for
// the value. Cell 0 starts at byte 4 and cell 3 at 4 + 3 * 24 = 76, ending at 100.
enum : uint32_t {
  CELL_AT = 4,
  CELL_BYTES = 24,
  CELL_VALUE_AT = 8,
};

// The cell number is not checked; the callers here use 0 to 3.
uint8_t* Cell(uint8_t* entry, uint32_t cell) {
  return entry + CELL_AT + CELL_BYTES * cell;
}

void PutType(uint8_t* entry, uint32_t cell, uint32_t type) {
  bytes::PutU32(Cell(entry, cell), type);
  bytes::PutU32(Cell(entry, cell) + 4, 0);
}

// The code is written only once an entry was taken; on failure the entry pointer is not used.
uint32_t Entry(DTBTSK_STATUS* status, uint32_t code, uint32_t* length, uint8_t** entry) {
  const uint32_t taken = DtbClsAllocateTaskActionEntry(status, entry, length);
  if (taken == SVC_OK) bytes::PutU32(*entry, code);
  return taken;
}

// The counts entry and the byte totals entry that follow a host or media entry.
uint32_t AddCounts(DTBTSK_STATUS* status, const DTBTSK_COUNTS& counts, uint32_t action,
                   uint32_t* length) {
  // The two entries are taken one after the other. If there is room for the first only, it stays
  // in the record, the length covers it, and the caller gets the error of the second.
  uint8_t* entry = nullptr;
  uint32_t taken = Entry(status, action | DTB_TASK_ACTION_COUNTS, length, &entry);
  if (taken != SVC_OK) return taken;
  for (uint32_t k = 0; k < 4; ++k)
    DtbClsPutTaskActionNumber(entry, k, SVC_VT_NUMBER, counts.count[k]);
  taken = Entry(status, action | DTB_TASK_ACTION_BYTE_TOTALS, length, &entry);
  if (taken != SVC_OK) return taken;
  for (uint32_t k = 0; k < 4; ++k) DtbClsPutTaskActionQuantity(entry, k, counts.bytes[k]);
  return SVC_OK;
}

// Splits each 64-bit figure into low and high halves: 0x100000005 becomes 5 and 1. The whole is
// passed first and the part second, the reverse of this function's own order.
uint32_t Percent(uint64_t done, uint64_t total) {
  const SVC_QWORD whole{static_cast<uint32_t>(total), static_cast<uint32_t>(total >> 32)};
  const SVC_QWORD part{static_cast<uint32_t>(done), static_cast<uint32_t>(done >> 32)};
  return SvcQwordPercentage(&whole, &part);
}

}  // namespace

// Hands out the next free entry and sets the length to the bytes of the record in use, its head
// included. With 2 entries present, the new one starts after the head and two entries, and the
// length covers the head and three.
uint32_t DtbClsAllocateTaskActionEntry(DTBTSK_STATUS* status, uint8_t** entry, uint32_t* length) {
  if (status == nullptr || status->record == nullptr || entry == nullptr || length == nullptr ||
      status->capacity < DTB_TASK_STATUS_RECORD_HEAD)
    return SVC_BAD_ARGUMENT;
  const uint32_t count = bytes::GetU32(status->record + DTB_TASK_ACTIONS_AT);
  // Worked out in 64 bits, so a very large count in the record cannot wrap to a small end that
  // would pass the capacity test.
  const uint64_t end =
      DTB_TASK_STATUS_RECORD_HEAD + uint64_t{DTB_TASK_ACTION_BYTES} * (uint64_t{count} + 1);
  // A count read from the record never points past the buffer.
  if (count >= DTB_TASK_ACTION_LIMIT - 1 || end > status->capacity) return SVC_NO_MORE;
  *entry = status->record + DTB_TASK_STATUS_RECORD_HEAD + DTB_TASK_ACTION_BYTES * count;
  // The count goes up only after both limits have passed, so a refused call leaves the record as
  // it was.
  bytes::PutU32(status->record + DTB_TASK_ACTIONS_AT, count + 1);
  *length = static_cast<uint32_t>(end);
  return SVC_OK;
}

// The type is the caller's choice because plain numbers and status codes are stored alike, as 32
// bits, and only the type tells them apart.
void DtbClsPutTaskActionNumber(uint8_t* entry, uint32_t cell, uint32_t type, uint32_t value) {
  PutType(entry, cell, type);
  bytes::PutU32(Cell(entry, cell) + CELL_VALUE_AT, value);
}

void DtbClsPutTaskActionQuantity(uint8_t* entry, uint32_t cell, uint64_t value) {
  PutType(entry, cell, SVC_VT_UINT64);
  bytes::PutU64(Cell(entry, cell) + CELL_VALUE_AT, value);
}

// An object id is 16 bytes and fills the value part of the cell completely.
void DtbClsPutTaskActionId(uint8_t* entry, uint32_t cell, const SVC_GUID& id) {
  PutType(entry, cell, SVC_VT_GUID);
  DtbPutObjectId(Cell(entry, cell) + CELL_VALUE_AT, id);
}

// A host takes three entries in a row: its own, its counts and its byte totals. The null test
// comes first, so a missing host uses up no entry. When the record fills up part way, the entries
// already written remain.
uint32_t DtbClsAddTaskHostActionEx(DTBTSK_STATUS* status, const DTBTSK_HOST_ACTION* host,
                                   uint32_t action, uint32_t kind, uint32_t* length) {
  if (host == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t* entry = nullptr;
  const uint32_t taken = Entry(status, action | kind, length, &entry);
  if (taken != SVC_OK) return taken;
  DtbClsPutTaskActionId(entry, 0, host->objectId);
  DtbClsPutTaskActionNumber(entry, 1, SVC_VT_NUMBER, host->streams);
  DtbClsPutTaskActionNumber(entry, 2, SVC_VT_NUMBER, host->state);
  DtbClsPutTaskActionNumber(entry, 3, SVC_VT_NUMBER, host->status);
  return AddCounts(status, host->counts, action, length);
}

uint32_t DtbClsAddTaskDeviceActionEx(DTBTSK_STATUS* status, const DTBTSK_DEVICE_ACTION* device,
                                     uint32_t action, uint32_t kind, uint32_t* length) {
  if (device == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t* entry = nullptr;
  const uint32_t taken = Entry(status, action | kind, length, &entry);
  if (taken != SVC_OK) return taken;
  DtbClsPutTaskActionId(entry, 0, device->objectId);
  DtbClsPutTaskActionNumber(entry, 1, SVC_VT_NUMBER, device->kbPerMinute);
  // Marked as a status, unlike the plain numbers in the cells beside it.
  DtbClsPutTaskActionNumber(entry, 2, SVC_VT_STATUS, device->alertStatus);
  DtbClsPutTaskActionNumber(entry, 3, SVC_VT_NUMBER, device->flags);
  return SVC_OK;
}

uint32_t DtbClsAddTaskMediaActionEx(DTBTSK_STATUS* status, const DTBTSK_MEDIA_ACTION* media,
                                    uint32_t action, uint32_t kind, uint32_t* length) {
  if (media == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t* entry = nullptr;
  const uint32_t taken = Entry(status, action | kind, length, &entry);
  if (taken != SVC_OK) return taken;
  DtbClsPutTaskActionId(entry, 0, media->objectId);
  DtbClsPutTaskActionNumber(entry, 1, SVC_VT_NUMBER, media->flags);
  // The counts entries are coded with the action alone, without the kind, so they look the same
  // after a media entry as after a host entry.
  return AddCounts(status, media->counts, action, length);
}

uint32_t DtbClsAddTaskStreamActionEx(DTBTSK_STATUS* status, const DTBTSK_STREAM_ACTION* stream,
                                     uint32_t action, uint32_t kind, uint32_t* length) {
  if (stream == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t* entry = nullptr;
  const uint32_t taken = Entry(status, action | kind, length, &entry);
  if (taken != SVC_OK) return taken;
  DtbClsPutTaskActionId(entry, 0, stream->rootObjectId);
  DtbClsPutTaskActionId(entry, 1, stream->currentObjectId);
  // The bytes done are kept only as a percentage; the total in the next cell gives that percentage
  // its scale.
  DtbClsPutTaskActionNumber(entry, 2, SVC_VT_NUMBER,
                            Percent(stream->bytesDone, stream->bytesTotal));
  DtbClsPutTaskActionQuantity(entry, 3, stream->bytesTotal);
  return SVC_OK;
}

// The short forms differ from the Ex forms only in fixing the kind; checks and results are those
// of the Ex form.
uint32_t DtbClsAddTaskHostAction(DTBTSK_STATUS* status, const DTBTSK_HOST_ACTION* host,
                                 uint32_t action, uint32_t* length) {
  return DtbClsAddTaskHostActionEx(status, host, action, DTB_TASK_ACTION_HOST, length);
}
uint32_t DtbClsAddTaskDeviceAction(DTBTSK_STATUS* status, const DTBTSK_DEVICE_ACTION* device,
                                   uint32_t action, uint32_t* length) {
  return DtbClsAddTaskDeviceActionEx(status, device, action, DTB_TASK_ACTION_DEVICE, length);
}
uint32_t DtbClsAddTaskMediaAction(DTBTSK_STATUS* status, const DTBTSK_MEDIA_ACTION* media,
                                  uint32_t action, uint32_t* length) {
  return DtbClsAddTaskMediaActionEx(status, media, action, DTB_TASK_ACTION_MEDIA, length);
}
uint32_t DtbClsAddTaskStreamAction(DTBTSK_STATUS* status, const DTBTSK_STREAM_ACTION* stream,
                                   uint32_t action, uint32_t* length) {
  return DtbClsAddTaskStreamActionEx(status, stream, action, DTB_TASK_ACTION_STREAM, length);
}
