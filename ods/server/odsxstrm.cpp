// The backup of a task: RUN_BACKUP_TASK starts the throttler, which takes the catalog's
// pre-allocated streams one by one and keeps at most 51 of them alive; each stream thread gets
// a device, writes "SBGN", walks its roots while its queue writes the objects, and writes
// "SEND". The catalog and device calls go through one table so tests can stand in for both.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "dcs/device.h"
#include "dtb/alert.h"
#include "dtb/client.h"
#include "dtb/joblog.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/task.h"
#include "dtb/walk.h"
#include "ods/classdrv.h"
#include "odsx_int.h"
#include "odsxbkp_int.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/identity.h"
#include "sup/lockguard.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

// Runs the worker threads of one backup and tracks them on the task record. PrvTask_RunBackup
// counts and starts a throttler thread; RunThrottler asks for streams in a loop, and
// LclAllocateStream turns an answer into a listed stream with its own task pin and thread. That
// thread repeats StreamPass until a pass succeeds or a retry is refused, then frees the stream.
// The task lock guards the list, while throttlers and runningStreams count the threads.
// PrvOdsJoinBackup waits for both to reach zero, so a count rises before its thread starts and
// falls as the thread's last use of the task.
constexpr char kThrottlerName[] = "Ods: Backup stream throttler thread";
constexpr char kStreamThreadName[] = "Thr: Backup Stream";
constexpr char kBackupEndedName[] = "Ods: Backup Ended";
constexpr uint32_t kJoinStepMs = 1000;
constexpr uint32_t kJoinReportMs = 180000;

uint32_t DefaultGetObject(_tagODSTSK* task, const SVC_GUID* id, DTBOBJECT* record) {
  return OdsClsGetObject(task, id, record);
}
uint32_t DefaultGetPath(_tagODSTSK* task, const SVC_GUID* id, uint32_t size, _tagDTBPATH* path) {
  return OdsClsGetPath(task, id, size, path);
}
uint32_t DefaultFirstChild(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent,
                           DTBOBJECT* record) {
  return OdsClsGetFirstChildObject(task, cursor, parent, record);
}
uint32_t DefaultNextChild(_tagODSTSK* task, uint64_t cursor, DTBOBJECT* record) {
  return OdsClsGetNextChildObject(task, cursor, record);
}
uint32_t DefaultPostNextChild(_tagODSTSK* task, uint64_t cursor, DTB_NEXT_OBJECT_ANSWER* answer) {
  // The call below reads the view straight from the record, so a null task or one without a view
  // is refused first.
  if (task == nullptr || task->taskView == 0) return SVC_BAD_ARGUMENT;
  return EntPostNextChildObjectEx(task->taskView, cursor, 0, answer);
}
uint32_t DefaultNextStream(SVC_HANDLE task, SVC_HANDLE view, const SVC_GUID* node, SVC_GUID* cursor,
                           uint32_t* waitForLast, uint32_t* capacity, SVC_GUID* roots) {
  return EntTaskGetNextPreAllocatedStream(task, view, node, cursor, waitForLast, capacity, roots);
}
// The timed repeats wait on the task's wake event, which a cancel sets.
void DefaultWait(_tagODSTSK* task, uint32_t milliseconds) {
  // A task that is already cancelled does not wait at all, so a loop that repeats a request
  // reaches its next cancel check without delay.
  if ((task->flags.load() & ODS_TASK_CANCELLED) != 0) return;
  if (task->wake == 0) {
    SUP_IGNORE_STATUS(SvcDelay(milliseconds));
    return;
  }
  SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->wake, milliseconds));
  // This wait may have used up the signal that the cancel raised. Signalling again lets other
  // threads waiting on the same event wake too, instead of sleeping out their full time.
  if ((task->flags.load() & ODS_TASK_CANCELLED) != 0) SUP_IGNORE_STATUS(SvcSignalEvent(task->wake));
}

// Steady time does not move when the host's clock is set. Its zero is arbitrary, so only the
// difference between two readings means anything.
uint64_t DefaultClockMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint32_t DefaultIsDrMode() {
  return SvcIsDrMode();
}

// The table is filled by position, so its entries must keep the field order of ODS_BACKUP_CALLS.
// Two entries of the same type that changed places would still compile.
constexpr ODS_BACKUP_CALLS kClientCalls = {
    EntTaskSignal,
    EntPostTaskSignal,
    EntSettleViewRequests,
    DefaultNextStream,
    EntAllocateCursor,
    EntReleaseCursor,
    EntPushCursor,
    EntPopCursor,
    DefaultGetObject,
    DefaultGetPath,
    DefaultFirstChild,
    DefaultNextChild,
    DefaultPostNextChild,
    EntDcsConnectDevice,
    EntDcsDisconnectDevice,
    EntDcsLtfWriteHeader,
    EntDcsLtfPostBuffer,
    EntDcsLtfPostHeader,
    EntDcsSettleDeviceRequests,
    EntDcsFlushWrite,
    DefaultWait,
    EntRaiseAlert,
    EntLogStringError,
    DefaultIsDrMode,
    DefaultClockMs,
};

// Null stands for kClientCalls; PrvOdsBackupCalls makes that choice whenever it is asked.
std::atomic<const ODS_BACKUP_CALLS*> g_calls{nullptr};

bool Cancelled(const _tagODSTSK* task) {
  return (task->flags.load() & ODS_TASK_CANCELLED) != 0;
}

// Counts linked streams, not threads: a stream enters the list in LclAssociateRootObjects before
// its thread exists and leaves it in LclReleaseStream.
uint32_t CountStreams(_tagODSTSK* task) {
  OdsTaskLock hold(task);
  uint32_t count = 0;
  for (ODS_BACKUP_STREAM* at = task->streams; at != nullptr; at = at->next) ++count;
  return count;
}

void SignalEnded(_tagODSTSK* task) {
  if (task->backupEnded != 0) SUP_IGNORE_STATUS(SvcSignalEvent(task->backupEnded));
}

// While 51 or more streams exist the throttler waits; each ending stream wakes it.
uint32_t LclThrottle(_tagODSTSK* task) {
  // With 51 streams listed the loop waits; when one unlinks itself the count is 50 and the
  // throttler goes on. The count is taken anew each round, so a wake for another reason does no
  // harm.
  while (CountStreams(task) >= ODS_STREAMS_LIVE) {
    // The check also holds the throttler while the task is paused. Whatever status it fails with,
    // the caller sees a cancel.
    if (OdsClsCheckTaskCancel(task, 0) != SVC_OK || Cancelled(task)) return ODS_STATUS_CANCELLED;
    if (task->backupEnded != 0) {
      // The wait is timed, so a signal that was missed costs at most ODS_THROTTLE_MS before the
      // list is counted again.
      SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->backupEnded, ODS_THROTTLE_MS));
    }
  }
  return Cancelled(task) ? uint32_t{ODS_STATUS_CANCELLED} : uint32_t{SVC_OK};
}

// Compares the root with those of all listed streams. The stream being built is not linked yet, so
// its own roots are not seen here; MarkRepeatedRoots deals with repeats inside one answer.
bool HeldByAnother(const _tagODSTSK* task, const SVC_GUID& root) SUP_REQUIRES(task->lockPin) {
  for (const ODS_BACKUP_STREAM* at = task->streams; at != nullptr; at = at->next) {
    for (uint32_t index = 0; index < at->rootCount; ++index) {
      if (SvcCompareGuid(&at->roots[index], &root) == 0) return true;
    }
  }
  return false;
}

// Marks each root that an earlier place of the same answer already names. The places are
// sorted by id, then by place, so an answer of the most roots one may carry costs n log n
// rather than n squared under the task lock.
uint32_t MarkRepeatedRoots(const SVC_GUID* roots, uint32_t count, uint8_t* repeated) {
  // Sorting an array of places leaves the caller's roots in their order. The repeated array must
  // have room for count entries and is filled completely before any mark is set.
  auto* order = new (std::nothrow) uint32_t[count];
  if (order == nullptr) return SVC_NO_MEMORY;
  for (uint32_t index = 0; index < count; ++index) {
    order[index] = index;
    repeated[index] = 0;
  }
  std::sort(order, order + count, [roots](uint32_t a, uint32_t b) {
    const int32_t compared = SvcCompareGuid(&roots[a], &roots[b]);
    // Equal ids are ordered by place, so the earliest one comes first in its group and is the one
    // that stays unmarked.
    return compared != 0 ? compared < 0 : a < b;
  });
  // For roots A, B, A with A below B the sorted places are 0, 2, 1. Places 0 and 2 hold equal ids,
  // so repeated[2] becomes 1; B differs from its neighbour and stays 0. In a longer group, every
  // place after the first is marked.
  for (uint32_t at = 1; at < count; ++at) {
    if (SvcCompareGuid(&roots[order[at - 1]], &roots[order[at]]) == 0) repeated[order[at]] = 1;
  }
  delete[] order;
  return SVC_OK;
}

// Under the task lock: the selected roots no stream of the task holds yet join this stream,
// and the stream joins the task's list. No root left: the stream is not listed (count 0).
uint32_t LclAssociateRootObjects(ODS_BACKUP_STREAM* stream, uint32_t count, SVC_GUID* roots) {
  _tagODSTSK* task = stream->task;
  // The zero id marks a place in the caller's array whose root was turned down, so the array no
  // longer holds the catalog's answer after this call.
  const SVC_GUID invalid{};
  uint32_t valid = 0;
  auto* repeated = new (std::nothrow) uint8_t[count];
  if (repeated == nullptr) return SVC_NO_MEMORY;
  uint32_t status = MarkRepeatedRoots(roots, count, repeated);
  if (status != SVC_OK) {
    delete[] repeated;
    return status;
  }
  {
    // The lock is held from the first check until the stream is linked, so the list that
    // HeldByAnother searches cannot change when another stream ends in between.
    OdsTaskLock hold(task);
    for (uint32_t index = 0; index < count && status == SVC_OK; ++index) {
      DTBOBJECT record{};
      status = PrvOdsBackupCalls().getObject(task, &roots[index], &record);
      // One object that cannot be read fails the whole answer. The stream then has no roots and is
      // not linked.
      if (status != SVC_OK) break;
      // Either flag is enough: a root counts as selected for its own sake or for its children's.
      const bool selected = (record.flags & (ODS_SELECT_OBJECT | ODS_SELECT_CHILDREN)) != 0;
      // The cheap tests stand first, so the search through all listed streams runs just for a
      // selected root that is not a repeat.
      if (!selected || repeated[index] != 0 || HeldByAnother(task, roots[index])) {
        roots[index] = invalid;
      } else {
        ++valid;
      }
    }
    if (status == SVC_OK && valid != 0) {
      stream->roots = new (std::nothrow) SVC_GUID[valid];
      if (stream->roots == nullptr) status = SVC_NO_MEMORY;
    }
    // Closes the gaps. If the answer is A, B, A, C and B is not selected, valid is 2 and the
    // stream's own array becomes A, C, in the catalog's order.
    if (status == SVC_OK && valid != 0) {
      uint32_t at = 0;
      for (uint32_t index = 0; index < count; ++index) {
        if (SvcCompareGuid(&roots[index], &invalid) != 0) stream->roots[at++] = roots[index];
      }
      // The count is set together with the link and under the same lock. Unlist takes a count
      // other than zero as the sign that the stream is in the list.
      stream->rootCount = valid;
      stream->next = task->streams;
      stream->previous = nullptr;
      if (task->streams != nullptr) task->streams->previous = stream;
      task->streams = stream;
    }
  }
  delete[] repeated;
  return status;
}

void Unlist(ODS_BACKUP_STREAM* stream) {
  _tagODSTSK* task = stream->task;
  {
    OdsTaskLock hold(task);
    // A stream that got no roots was never linked, and its null neighbours must not be mistaken
    // for those of a list with one entry.
    if (stream->rootCount != 0) {
      if (stream->previous != nullptr) {
        stream->previous->next = stream->next;
      } else if (task->streams == stream) {
        task->streams = stream->next;
      }
      if (stream->next != nullptr) stream->next->previous = stream->previous;
    }
  }
}

// Also takes a stream whose set-up stopped halfway, so most steps test whether their part exists.
// The queue goes before the device it writes to, and the stream leaves the list before its roots
// are freed, because HeldByAnother reads them through the list.
void LclReleaseStream(ODS_BACKUP_STREAM* stream, bool fromThread) {
  const ODS_BACKUP_CALLS& calls = PrvOdsBackupCalls();
  _tagODSTSK* task = stream->task;
  LclReleaseQueue(stream);
  LclReleaseDevice(stream);
  if (stream->cursor != 0) SUP_IGNORE_STATUS(calls.releaseCursor(task->taskView, stream->cursor));
  if (stream->streamAllocated != 0) SUP_IGNORE_STATUS(PrvSig_BkpReleaseStream(stream));
  if (stream->object != 0) SUP_IGNORE_STATUS(PrvReleaseObjectHandle(stream->object));
  Unlist(stream);
  delete[] stream->roots;
  // The put clears stream->task, so the handle and the task pointer are kept in locals. The record
  // outlives this pin because the calling thread is still counted, in runningStreams or in
  // throttlers, and the task's release waits for both.
  SVC_HANDLE handle = stream->taskHandle;
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(handle, &stream->task));
  delete stream;
  // The release's join reads the count: the wake goes first, the record is not touched after.
  SignalEnded(task);
  // A stream whose thread never ran is not counted here; LclAllocateStream takes back its own
  // increment.
  if (fromThread) task->runningStreams.fetch_sub(1);
}

// ---- The stream thread ----

uint32_t WriteStreamHeader(ODS_BACKUP_STREAM* stream, uint32_t tag) {
  uint64_t position = 0;
  SVC_GUID media{};
  return PrvOdsBackupCalls().writeHeader(stream->device, 0, tag, stream->task->startTime,
                                         stream->deviceStream, 0, nullptr, &media, &position);
}

// The root is an id of several words; under queueLock a reader holding the same lock cannot see
// half of the old one and half of the new.
void SetCurrentRoot(ODS_BACKUP_STREAM* stream, const SVC_GUID& root) {
  const SvcLockOrDie hold(stream->queueLock);
  stream->currentRoot = root;
}

uint32_t LclProcessForks(ODS_BACKUP_STREAM* stream) {
  const ODS_BACKUP_CALLS& calls = PrvOdsBackupCalls();
  _tagODSTSK* task = stream->task;
  // The index starts at zero on each call, so a repeated pass writes all roots again and not just
  // those left over.
  for (uint32_t index = 0; index < stream->rootCount; ++index) {
    SetCurrentRoot(stream, stream->roots[index]);
    uint32_t status = PrvSig_BkpSetStreamRoot(stream);
    if (status != SVC_OK) return status;
    status = calls.getObject(task, &stream->roots[index], &stream->current);
    if (status == SVC_OK) {
      status =
          calls.getPath(task, &stream->current.parentObjectId, sizeof stream->path, &stream->path);
    }
    if (status == SVC_OK) {
      // Emptied for each root, so the trace lines cannot show the path of the root before when
      // conversion is off or fails.
      stream->displayPath[0] = '\0';
      if (task->displayPaths != 0) {
        SUP_IGNORE_STATUS(EntConvertToDisplayPath(&stream->path, ODS_CLASS_DISPLAY_ROOT,
                                                  sizeof stream->displayPath, stream->displayPath));
      }
      Msg(ODS_TRACE_BACKUP, "OdsBkp: Begin fork point %s", stream->displayPath);
      // The skip bit is cleared in this stream's copy of the record, so it does not reach
      // OdsClsProcessBackupObject for the root.
      stream->current.imageFlags &= ~uint32_t{ODS_WALK_SKIP};
      status = OdsClsProcessBackupObject(stream);
      if (status != SVC_OK) return status;
    }
    // The objects of this root are waited for before the next turn of the loop replaces
    // currentRoot.
    status = OdsClsWaitForStreamObjects(stream, 0);
    Msg(ODS_TRACE_BACKUP, "OdsBkp: End fork point %s %lu", stream->displayPath,
        static_cast<unsigned long>(status));
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// One pass: queue, "SBGN", the roots, "SEND" and the flush; the queue is released whatever
// happened, and the device after it.
uint32_t StreamPass(ODS_BACKUP_STREAM* stream) {
  // Each step runs only if those before it succeeded, so a failed pass writes no "SEND". The
  // releases below leave status alone, and the caller gets the first failure.
  uint32_t status = LclAllocateDevice(stream);
  if (status == SVC_OK) status = LclAllocateQueue(stream);
  if (status == SVC_OK) status = WriteStreamHeader(stream, ODS_RECORD_SBGN);
  if (status == SVC_OK) status = LclProcessForks(stream);
  if (status == SVC_OK) {
    // Every object must be on the device before the stream ends.
    const SvcLockOrDie hold(stream->queueLock);
    // The walk can end well although the queue stopped on a failed write. The state and its result
    // are read under the lock as one pair, and the result then decides the pass.
    if (stream->queueState == ODS_QUEUE_STOPPED) status = stream->queueResult;
  }
  if (status == SVC_OK) status = WriteStreamHeader(stream, ODS_RECORD_SEND);
  if (status == SVC_OK) status = PrvOdsBackupCalls().flushWrite(stream->device);
  LclReleaseQueue(stream);
  LclReleaseDevice(stream);
  return status;
}

// With the wait-for-last flag the stream starts only once the catalog reports at most one
// active stream; false when a poll failed.
bool WaitForLast(ODS_BACKUP_STREAM* stream) {
  if (stream->waitForLast == 0) return true;
  for (;;) {
    // The poll is forced because activeStreams is wanted fresh. With 3 reported the stream waits
    // ODS_THROTTLE_MS and asks again; with 1 or 0 it starts.
    if (OdsClsCheckTaskFlagsEx(stream, 1) != SVC_OK) return false;
    if (stream->activeStreams.load() <= 1) return true;
    PrvOdsBackupCalls().wait(stream->task, ODS_THROTTLE_MS);
    // Saves another poll of the catalog once a cancel has ended the wait.
    if (Cancelled(stream->task)) return false;
  }
}

// The thread owns its stream and frees it on every path past the argument check, also when the
// wait for the others fails. Its return value says nothing about the backup.
uint32_t LclBackupStream(uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1 || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
  auto* stream = static_cast<ODS_BACKUP_STREAM*>(arguments[0].value.pointer);
  if (WaitForLast(stream)) {
    for (;;) {
      const uint32_t status = StreamPass(stream);
      if (status == SVC_OK) break;
      // SVC_OK from PrvSig_BkpStreamStop asks for another pass, which starts over with a new
      // device and queue. Any other answer, or a cancel, ends the stream.
      if (PrvSig_BkpStreamStop(stream, status) != SVC_OK || Cancelled(stream->task)) break;
    }
  }
  LclReleaseStream(stream, true);
  return SVC_OK;
}

uint32_t LclAllocateStream(_tagODSTSK* task, const SVC_GUID& streamId, uint32_t count,
                           SVC_GUID* roots, uint32_t waitForLast) {
  const ODS_BACKUP_CALLS& calls = PrvOdsBackupCalls();
  auto* stream = new (std::nothrow) ODS_BACKUP_STREAM();
  if (stream == nullptr) return SVC_NO_MEMORY;
  stream->taskHandle = task->handle;
  // The stream takes a pin of its own, since it goes on after the throttler has dropped its pin.
  uint32_t status = PrvGetOdsTaskEx(task->handle, &stream->task);
  if (status != SVC_OK) {
    // Without the pin there is no task to work with, so the bare record is deleted instead of
    // going through LclReleaseStream.
    delete stream;
    return status;
  }
  stream->orderEnforcement.store(1);
  status = LclAssociateRootObjects(stream, count, roots);
  // All roots of the answer were unselected or already held. That is no error: the throttler goes
  // on with the next stream.
  if (status == SVC_OK && stream->rootCount == 0) {
    LclReleaseStream(stream, false);
    return SVC_OK;
  }
  if (status == SVC_OK) status = calls.allocateCursor(task->taskView, &stream->cursor);
  if (status == SVC_OK) status = SvcGetNodeObjectIdEx(0, &stream->nodeId);
  if (status == SVC_OK) status = PrvAllocateObjectHandle(task->handle, &stream->object);
  if (status == SVC_OK) {
    stream->streamId = streamId;
    // No lock is needed yet, as no other thread uses this stream's queue fields before its thread
    // starts.
    stream->currentRoot = stream->roots[0];
    stream->waitForLast = waitForLast;
    status = PrvSig_BkpAllocateStream(stream);
  }
  if (status == SVC_OK) {
    stream->streamAllocated = 1;
    // Counted before the thread starts, because a short stream may end and subtract itself before
    // SvcAllocateThread returns.
    task->runningStreams.fetch_add(1);
    SVC_VARIANT argument{};
    argument.type = SVC_VT_POINTER;
    argument.value.pointer = stream;
    status = SvcAllocateThread(LclBackupStream, kStreamThreadName, SVC_STACK_SERVICE, 1, &argument);
    // From here the stream belongs to its thread and may already be deleted, so it must not be
    // touched again.
    if (status == SVC_OK) return SVC_OK;
    task->runningStreams.fetch_sub(1);
  }
  LclReleaseStream(stream, false);
  return status;
}

uint32_t RunThrottler(_tagODSTSK* task) {
  SVC_GUID node{};
  uint32_t status = SvcGetNodeObjectIdEx(0, &node);
  if (status != SVC_OK) return status;
  SVC_GUID previous{};
  uint32_t capacity = 1;
  auto* roots = new (std::nothrow) SVC_GUID[1];
  if (roots == nullptr) return SVC_NO_MEMORY;
  uint32_t started = 0;
  status = LclThrottle(task);
  while (status == SVC_OK) {
    // The id goes in as the place to continue from and comes back as the new stream's id. Working
    // on a copy keeps previous unchanged when the answer is too small, so the repeat asks for the
    // same stream.
    SVC_GUID streamId = previous;
    uint32_t waitForLast = 0;
    uint32_t wanted = capacity;
    status = PrvOdsBackupCalls().nextStream(task->catalogTask, task->taskView, &node, &streamId,
                                            &waitForLast, &wanted, roots);
    if (status == ODS_STATUS_TOO_SMALL) {
      // The buffer grows to the count the catalog named; a count that is no larger, or past
      // what one answer may carry, is a damaged answer.
      if (wanted <= capacity || wanted > ODS_ROOTS_MAX) {
        status = SVC_BAD_ARGUMENT;
        break;
      }
      auto* larger = new (std::nothrow) SVC_GUID[wanted];
      if (larger == nullptr) {
        status = SVC_NO_MEMORY;
        break;
      }
      // The old contents need no copying, since the repeated question fills the new buffer.
      delete[] roots;
      roots = larger;
      capacity = wanted;
      // The repeat passes through the throttle again, which also notices a cancel.
      status = LclThrottle(task);
      continue;
    }
    if (status != SVC_OK) break;
    // Checked before LclAllocateStream reads wanted entries from a buffer that holds only capacity
    // of them.
    if (wanted > capacity) {
      status = SVC_BAD_ARGUMENT;
      break;
    }
    previous = streamId;
    status = LclAllocateStream(task, streamId, wanted, roots, waitForLast);
    if (status != SVC_OK) break;
    ++started;
    status = LclThrottle(task);
  }
  delete[] roots;
  // Running out of streams is the normal end of the loop.
  if (status == ODS_STATUS_NO_MORE) status = SVC_OK;
  Msg(ODS_TRACE_BACKUP, "OdsBkp: Started %lu stream(s)", static_cast<unsigned long>(started));
  if (status != SVC_OK) {
    Msg(ODS_TRACE_CRITICAL, "OdsBkp: Failed to start one or more streams %lu",
        static_cast<unsigned long>(status));
    // Streams that were already started run on by themselves. The report carries one fixed status;
    // the cause is in the trace line above.
    SUP_IGNORE_STATUS(PrvSig_StreamCreationError(task, &node, ODS_STATUS_STREAMS_FAILED));
  }
  return status;
}

uint32_t LclStreamThrottler(uint32_t count, SVC_VARIANT* arguments) {
  if (count < 2) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE handle = arguments[0].value.handle;
  // The request pinned the task for the thread; the thread's own pin replaces it.
  _tagODSTSK* started = static_cast<_tagODSTSK*>(arguments[2].value.pointer);
  {
    OdsPinnedTask task(handle);
    if (task.status() == SVC_OK) {
      task->enforceOrder.store(arguments[1].value.u32);
      SUP_IGNORE_STATUS(RunThrottler(task.get()));
    }
  }
  // The raw pointer still holds after the pin is gone, because the task's release waits for
  // throttlers to reach zero. The signal therefore has to come before the subtraction, after which
  // the record may be freed.
  SignalEnded(started);
  started->throttlers.fetch_sub(1);
  return SVC_OK;
}

}  // namespace

const ODS_BACKUP_CALLS& PrvOdsBackupCalls() {
  const ODS_BACKUP_CALLS* calls = g_calls.load();
  // Code that keeps the returned reference stays with that table for its whole run, even if
  // another one is set meanwhile.
  return calls != nullptr ? *calls : kClientCalls;
}

void PrvOdsSetBackupCalls(const ODS_BACKUP_CALLS* calls) {
  // Just the pointer is stored, so a table passed in must outlive its use; null brings the
  // client's own calls back.
  g_calls.store(calls);
}

// ---- Devices ----

namespace {

// A catalog may hold its answer to a busy init until the device is ready: the next ask still
// comes a second after the last one, not a second after the answer.
uint32_t RestOfRepeat(const ODS_BACKUP_CALLS& calls, uint64_t asked) {
  const uint64_t took = calls.clockMs() - asked;
  // If the catalog held its answer for 300 ms, 700 ms remain; after 1500 ms the result is 0 and
  // the next ask follows at once. The comparison also keeps the subtraction from wrapping.
  return took < ODS_SIGNAL_REPEAT_MS ? ODS_SIGNAL_REPEAT_MS - static_cast<uint32_t>(took) : 0;
}

}  // namespace

// The outer loop tries one device after another: the first inner loop asks until one is named, the
// second repeats the init while it is busy. An init that fails otherwise gives the device back and
// starts over, so the function ends with a ready device, a failed request for one, or a failed
// task check.
uint32_t LclAllocateDevice(ODS_BACKUP_STREAM* stream) {
  const ODS_BACKUP_CALLS& calls = PrvOdsBackupCalls();
  _tagODSTSK* task = stream->task;
  for (;;) {
    const SVC_GUID invalid{};
    uint32_t status = SVC_OK;
    for (;;) {
      status = PrvSig_BkpAllocateDevice(stream);
      if (status != SVC_OK) return status;
      // SVC_OK with a zero id means that no device was named yet.
      if (SvcCompareGuid(&stream->deviceId, &invalid) != 0) break;
      calls.wait(task, ODS_SIGNAL_REPEAT_MS);
      status = OdsClsCheckTaskCancel(task, 0);
      if (status != SVC_OK) return status;
    }
    // Noted before the init, so that LclReleaseDevice knows there is a device to give back.
    stream->deviceAllocated = 1;
    for (;;) {
      const uint64_t asked = calls.clockMs();
      status = PrvSig_BkpInitDevice(stream);
      if (status != ODS_STATUS_DEVICE_BUSY) break;
      calls.wait(task, RestOfRepeat(calls, asked));
      status = OdsClsCheckTaskCancel(task, 0);
      // Leaves the loop rather than the function, so the device is given back below.
      if (status != SVC_OK) break;
    }
    if (status == SVC_OK) {
      stream->deviceInitialised = 1;
      return SVC_OK;
    }
    const uint32_t flags = OdsClsCheckTaskFlags(stream);
    SUP_IGNORE_STATUS(PrvSig_BkpReleaseDevice(stream));
    stream->deviceAllocated = 0;
    if (flags != SVC_OK) return flags;
    calls.wait(task, ODS_THROTTLE_MS);
    if (Cancelled(task)) return ODS_STATUS_CANCELLED;
  }
}

// Undoes the steps in reverse and clears each mark, so a second call does nothing more. That
// matters because StreamPass and LclReleaseStream both call it for the same stream.
void LclReleaseDevice(ODS_BACKUP_STREAM* stream) {
  if (stream->deviceInitialised != 0) {
    SUP_IGNORE_STATUS(PrvSig_BkpDeinitDevice(stream));
    stream->deviceInitialised = 0;
  }
  if (stream->deviceAllocated != 0) {
    SUP_IGNORE_STATUS(PrvSig_BkpReleaseDevice(stream));
    stream->deviceAllocated = 0;
  }
  if (stream->device != 0) {
    SUP_IGNORE_STATUS(PrvOdsBackupCalls().disconnectDevice(stream->device));
    stream->device = 0;
  }
  stream->deviceId = SVC_GUID{};
}

// ---- Task checks of a stream ----

uint32_t OdsClsCheckTaskFlagsEx(ODS_BACKUP_STREAM* stream, uint32_t force) {
  if (stream == nullptr) return SVC_BAD_ARGUMENT;
  _tagODSTSK* task = stream->task;
  if (Cancelled(task)) return ODS_STATUS_CANCELLED;
  // Without force the catalog is asked only once sinceSignal has reached the threshold; until then
  // the check is purely local.
  if (force != 0 || stream->sinceSignal.load() >= stream->threshold.load()) {
    // A forced poll wants its answer (the active stream count); the others go without waiting.
    uint32_t status = SVC_OK;
    const OdsPoll poll = force != 0 ? OdsPoll::kWait : PrvSig_BkpPostPoll(stream, &status);
    if (poll == OdsPoll::kWait) status = PrvSig_BkpGetTaskFlags(stream);
    // An earlier poll has no answer yet, so there is nothing new to work out and just the task's
    // own flags count.
    if (poll == OdsPoll::kOutstanding) return OdsClsCheckTaskCancel(task, 0);
    if (poll == OdsPoll::kRefused) return status;
    const uint64_t rate = stream->rate.load();
    // Ten times the mean of the last two rates. With 40 before and 60 now the threshold becomes
    // 500; with 0 and 0 it becomes 0 and the next check polls again. The sum is made in 64 bits so
    // that it cannot overflow, and the result is capped.
    const uint64_t average = (uint64_t{stream->previousRate.load()} + rate) / 2 * 10;
    stream->threshold.store(static_cast<uint32_t>(
        average < ODS_POLL_THRESHOLD_MAX ? average : uint64_t{ODS_POLL_THRESHOLD_MAX}));
    stream->previousRate.store(static_cast<uint32_t>(rate));
    if (status != SVC_OK) return status;
  }
  return OdsClsCheckTaskCancel(task, 0);
}

uint32_t OdsClsCheckTaskFlags(ODS_BACKUP_STREAM* stream) {
  return OdsClsCheckTaskFlagsEx(stream, 0);
}

// ---- The task's backup ----

uint32_t PrvTask_RunBackup(SVC_HANDLE handle, uint32_t enforceOrder) {
  Msg(ODS_TRACE_BACKUP, "OdsBkp: Backup starting with enforce order %s",
      enforceOrder != 0 ? "enabled" : "disabled");
  OdsPinnedTask pinned(handle);
  _tagODSTSK* task = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  // A dummy task has no job to back up.
  if (task->dummy != 0) status = SVC_BAD_ARGUMENT;
  {
    OdsTaskLock hold(task);
    if (status == SVC_OK && task->releaseBegun.load() != 0) status = ODS_STATUS_CANCELLED;
    // A second request for the same task finds the event and uses it again.
    if (status == SVC_OK && task->backupEnded == 0) {
      status = SvcAllocateSignalEvent(kBackupEndedName, &task->backupEnded);
    }
    // Counted before the thread exists, so a join that starts now waits for it.
    if (status == SVC_OK) task->throttlers.fetch_add(1);
  }
  if (status == SVC_OK) {
    SVC_VARIANT arguments[3]{};
    arguments[0].type = SVC_VT_HANDLE;
    arguments[0].value.handle = handle;
    arguments[1].type = SVC_VT_NUMBER;
    arguments[1].value.u32 = enforceOrder;
    arguments[2].type = SVC_VT_POINTER;
    // The thread gets the record itself besides the handle, so it can lower the count even when
    // its own pin fails. The count keeps the record alive after this function's pin ends.
    arguments[2].value.pointer = task;
    status = SvcAllocateThread(LclStreamThrottler, kThrottlerName, SVC_STACK_SERVICE, 3, arguments);
    if (status != SVC_OK) task->throttlers.fetch_sub(1);
  }
  return status;
}

void PrvOdsJoinBackup(_tagODSTSK* task) {
  uint32_t waited = 0;
  // Both counts matter: the throttler may still add streams, and streams outlive the throttler.
  while (task->throttlers.load() != 0 || task->runningStreams.load() != 0) {
    SVC_HANDLE ended{};
    {
      OdsTaskLock hold(task);
      ended = task->backupEnded;
    }
    if (ended == 0) {
      SUP_IGNORE_STATUS(SvcDelay(kJoinStepMs));
    } else {
      SUP_IGNORE_STATUS(SvcWaitForEventTimeout(ended, kJoinStepMs));
    }
    waited += kJoinStepMs;
    // Each round adds 1000, so the line appears on every 180th round.
    if (waited % kJoinReportMs == 0) {
      Msg(ODS_TRACE_CRITICAL, "OdsBkp: Still waiting for the task's backup streams to end");
    }
  }
  SVC_HANDLE ended{};
  {
    OdsTaskLock hold(task);
    ended = task->backupEnded;
    // Threads signal before they lower their count, so with both counts at zero none of them still
    // uses the event. It is taken out of the record under the lock and released outside it.
    task->backupEnded = 0;
  }
  if (ended != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(ended));
}
