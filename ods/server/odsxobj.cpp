// Data stream objects: the object record behind its handle, its pool of five buffers, its
// service thread that runs the class driver's read or write pass, opening (at once for
// reading, deferred for writing), closing, releasing and the OBJECT request.
//
// Lock: the object lock guards the states, flags, lists and partial-buffer fields and the
// compressors' jobs; it is never held while a class driver runs, while waiting, while a buffer
// is compressed or while a buffer goes to another party. The service thread tells its state
// changes on the state event, so the opener and the closer wait on it rather than polling. A
// compressing object's compressor threads (odsxread.cpp) are joined with the object, after its
// service thread.
#include <atomic>
#include <cstring>
#include <new>

#include "dtb/path.h"
#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "odsx_int.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/compress.h"
#include "sup/fault.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysdata.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kObjectTag[] = "Ods: Object Handle";
constexpr char kPrivateTaskTag[] = "Ods: Ods task";
constexpr char kLockName[] = "Ods: Object Lock";
constexpr char kFreeEventName[] = "Ods: Free Buffer Event";
constexpr char kInUseEventName[] = "Ods: In-use Buffer Event";
constexpr char kStateEventName[] = "Ods: Service State Event";
constexpr char kThreadName[] = "Ods: Service Thread";

// Gives atomic access to a plain word of the object record, so that threadState and stopFlags can
// be read without the object lock.
std::atomic_ref<uint32_t> Atomic(uint32_t& word) {
  return std::atomic_ref<uint32_t>(word);
}

uint32_t ObjectCap() {
  return static_cast<uint32_t>(PrvProbeAt(kOdsObjectCapPoint, 0, 0, ODS_DEFAULT_OBJECT_CAP));
}

uint32_t AllocateEvent(const char* name, ODS_EVENT* event) {
  return SvcAllocateSignalEventEx(name, &event->handle, &event->pinned);
}

// Clearing the handle makes a second call harmless, and an event that was never allocated is
// skipped the same way. TearDown relies on this for half-built objects.
void ReleaseEvent(ODS_EVENT* event) {
  if (event->handle != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEventEx(event->handle, &event->pinned));
  event->handle = 0;
}

uint32_t CallDriver(_tagODSOBJECT* object, uint32_t command) {
  return PrvCallObjectDriver(object, command, nullptr);
}

// With the lock held (held again on return): waits until the service state satisfies `done`.
template <typename Done>
void WaitForState(_tagODSOBJECT* object, Done done) SUP_REQUIRES(object->lock) {
  // Counts only slices that ended in a timeout. A wake-up that finds the wrong state simply waits
  // again, so leftover signals on the state event do no harm.
  uint32_t waited = 0;
  while (!done(object->serviceState)) {
    {
      // The lock is dropped for each wait, since the service thread needs it to change the state.
      // The state is tested again only after the lock is back.
      OdsObjectUnlocked drop(object);
      if (SvcWaitForEventTimeout(object->stateEvent.handle, ODS_WAIT_SLICE_MS) == SVC_TIMEOUT) {
        waited += ODS_WAIT_SLICE_MS;
        if (waited % ODS_WAIT_REPORT_MS == 0) {
          Msg(TRACE_CRITICAL, "Ods: Still waiting for the service thread of object %lx",
              static_cast<unsigned long long>(object->handle));
        }
      }
    }
  }
}

// Changes the state and wakes whoever sits in WaitForState. Changing the field without the signal
// would leave a waiter asleep until its time slice ends.
void SetServiceState(_tagODSOBJECT* object, uint32_t state) SUP_REQUIRES(object->lock) {
  object->serviceState = state;
  PrvSignal(&object->stateEvent);
}

// One pass: the class driver's read or write, then the wait for the close's acknowledgement.
void RunPass(_tagODSOBJECT* object, bool reading) SUP_REQUIRES(object->lock) {
  SetServiceState(object, reading ? ODS_SERVICE_READING : ODS_SERVICE_WRITING);
  uint32_t status{};
  {
    // The driver runs without the lock, because it may take long and because the buffer helpers it
    // can reach take the lock themselves.
    OdsObjectUnlocked drop(object);
    status = CallDriver(object, reading ? IOCMD_ODS_SERVICE_READ : IOCMD_ODS_SERVICE_WRITE);
    // A driver that returns SVC_OK has simply reached the end of its data. The completion then
    // says end of object, which EndPass turns back into SVC_OK for the closer.
    if (status == SVC_OK) status = ODS_STATUS_END_OF_OBJECT;
    if (reading) {
      SUP_IGNORE_STATUS(OdsClsReadFlushData(object));
    } else {
      SUP_IGNORE_STATUS(OdsClsWriteFlushData(object));
    }
  }
  // Consumers are told the end only once every buffer the compressors hold is in the list.
  if (reading) PrvDrainCompressors(object);
  // The completion is stored before the state changes, both under the lock, so whoever sees
  // ODS_SERVICE_COMPLETE finds the status of this pass.
  object->completion = status;
  SetServiceState(object, ODS_SERVICE_COMPLETE);
  // A reading pass fills the in-use list, so its consumers sleep on inUseEvent. In a writing pass
  // the other side waits for empty buffers, so it sleeps on freeEvent. The extra signal stands for
  // no buffer and only lets a waiter see that the pass is over.
  ODS_EVENT* consumers = reading ? &object->inUseEvent : &object->freeEvent;
  PrvSignal(consumers);
  // The state is tested after each wake-up, so a signal that is not the closer's acknowledgement
  // does not end the wait. EndPass sets the acknowledgement before it signals.
  while (object->serviceState != ODS_SERVICE_ACKNOWLEDGED) {
    uint32_t woken{};
    {
      OdsObjectUnlocked drop(object);
      woken = SvcWaitForService(&object->service);
    }
    // The wait fails when the service is being ended, and then no acknowledgement needs to come.
    if (woken != SVC_OK) break;
  }
  object->completion = 0;
  {
    OdsObjectUnlocked drop(object);
    // Takes back the extra signal given above, so that the event's count matches the buffers in
    // its list again before the next pass.
    PrvWait(consumers);
  }
}

// The thread's whole life: go idle, wait for a start, run one pass, repeat. It holds the object
// lock except while it waits and where RunPass drops it. The one argument is the object record,
// which must outlive the thread; TearDown therefore joins the thread before it takes anything else
// apart.
uint32_t ServiceThread(uint32_t count, SVC_VARIANT* arguments) {
  if (count < 1 || arguments[0].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
  auto* object = static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
  {
    OdsObjectLock hold(object);
    for (;;) {
      // A start that came before this thread first got here marked its pass running already:
      // the mark stays, and the start's signal begins the pass at once.
      const uint32_t state = object->serviceState;
      if (state != ODS_SERVICE_READING && state != ODS_SERVICE_WRITING)
        SetServiceState(object, ODS_SERVICE_IDLE);
      uint32_t woken{};
      {
        OdsObjectUnlocked drop(object);
        woken = SvcWaitForService(&object->service);
      }
      if (woken != SVC_OK) break;
      // The flags set at open choose the pass, with readFlag tested first. CloseObject clears them
      // only after EndPass, because a pass marked as running may not have reached this test yet.
      if (object->readFlag != 0) {
        RunPass(object, true);
      } else if (object->writeFlag != 0) {
        RunPass(object, false);
      }
    }
    // From here on PrvSignalServiceStart answers SVC_NOT_RUNNING instead of waiting for a thread
    // that will not come back.
    Atomic(object->threadState).store(ODS_THREAD_NONE);
  }
  SUP_IGNORE_STATUS(SvcTerminateServiceThread(&object->service));
  return SVC_OK;
}

// The driver of the class pinned into the object; no driver leaves it without one.
uint32_t SetUpDriver(_tagODSOBJECT* object, uint32_t classId) {
  _tagSYSINS* driver = nullptr;
  // The new driver is taken before the old one is given back, so a failure leaves the object with
  // the driver it had.
  uint32_t status = OdsClsGetClassEx(object, 0, classId, &driver);
  if (status != SVC_OK) return status;
  if (object->driver != nullptr)
    SUP_IGNORE_STATUS(OdsClsPutClassEx(object, 0, object->classId, &object->driver));
  object->driver = driver;
  object->driverHandle = OdsClsGetClassDriverHandle(classId);
  object->classId = classId;
  return SVC_OK;
}

// The driver is given back under object->classId, so the class id must still be the one it was
// taken with. Without a driver only the fields are cleared.
void PutDownDriver(_tagODSOBJECT* object) {
  if (object->driver != nullptr)
    SUP_IGNORE_STATUS(OdsClsPutClassEx(object, 0, object->classId, &object->driver));
  object->driver = nullptr;
  object->driverHandle = 0;
}

// The class that handles an object is that of the last path component: with three components it is
// the one at index 2. An empty path is refused first, because count - 1 would wrap around.
uint32_t LastClass(const _tagDTBPATH* path, uint32_t* classId) {
  if (path->count == 0) return SVC_BAD_ARGUMENT;
  const _tagDTBCOMP* last = nullptr;
  uint32_t status = EntGetPathComponentPtr(path, path->count - 1, &last);
  if (status != SVC_OK) return status;
  *classId = last->classId;
  return SVC_OK;
}

// Clears what an earlier open left in the record, since an object can be opened again after a
// close. Flags already merged into the task by CloseObject are not touched.
void ResetForOpen(_tagODSOBJECT* object) {
  SUP_IGNORE_STATUS(SvcClearAttributes(object->attributes));
  object->readFlag = 0;
  object->writeFlag = 0;
  object->fillPosition = 0;
  object->roomLeft = 0;
  object->value20 = 0;
  object->restoreEndFlags = 0;
  object->value45 = 0;
  object->value44 = ODS_OPEN_VALUE_44_DEFAULT;
  for (uint32_t& counter : object->counters) counter = 0;
  object->openState = ODS_OPEN_CLOSED;
  object->deferredFailed = 0;
  object->dataOffset = 0;
}

// Writes the tags that PrvReadDeferredOpenBlock looks for when a block is opened for restore. The
// path is stored with its used length, not the size of the whole structure.
uint32_t PutOpenTags(_tagODSOBJECT* object) {
  uint32_t status = SvcPutTagBytes(&object->attributes, ODS_TAG_PATH,
                                   EntGetPathLength(&object->path), &object->path);
  if (status == SVC_OK)
    status = SvcPutTagDword(&object->attributes, ODS_TAG_VALUE_20, object->value20);
  if (status == SVC_OK)
    status = SvcPutTagDword(&object->attributes, ODS_TAG_VALUE_44, object->value44);
  if (status == SVC_OK)
    status = SvcPutTagDword(&object->attributes, ODS_TAG_VALUE_45, object->value45);
  return status;
}

// Opens for reading in a fixed order: driver, leading tags, the driver's open command, the
// remaining tags, then the start of the pass. On failure it leaves things as they are, and
// PrvOpenObject cleans up through CloseObject.
uint32_t OpenNow(_tagODSOBJECT* object, uint32_t compType) {
  uint32_t classId = 0;
  uint32_t status = LastClass(&object->path, &classId);
  if (status != SVC_OK) return status;
  object->classId = classId;
  // A failure here shows at the open command below: without a driver, CallDriver returns
  // SVC_NOT_RUNNING.
  SUP_IGNORE_STATUS(SetUpDriver(object, classId));
  // Any compression value other than ODS_COMPRESS_ON counts as no compression.
  object->compType = compType == ODS_COMPRESS_ON ? uint32_t{ODS_COMPRESS_ON} : 0u;
  // Must be set before PrvSignalServiceStart, which chooses the kind of pass from it.
  object->readFlag = 1;
  status = SvcPutTagDword(&object->attributes, ODS_TAG_SIGNATURE, ODS_ATTRIBUTE_SIGNATURE);
  if (status == SVC_OK)
    status = SvcPutTagDword(&object->attributes, ODS_TAG_VERSION, ODS_BUILD_VERSION);
  if (status == SVC_OK) status = SvcPutTagDword(&object->attributes, ODS_TAG_CLASS, classId);
  if (status == SVC_OK) status = CallDriver(object, IOCMD_ODS_OBJECT_OPEN);
  if (status != SVC_OK) return status;
  // Marked open as soon as the driver has accepted, so that a failure in the steps below still
  // makes CloseObject send the driver its close command.
  object->openState = ODS_OPEN_OPEN;
  // These values are written after the driver's open, so the tags carry them as they stand once
  // the driver has accepted.
  status = PutOpenTags(object);
  if (status == SVC_OK) status = PrvSignalServiceStart(object);
  return status;
}

// Ends the current pass under the lock (held again on return) and gives back what is queued;
// the pass's status.
uint32_t EndPass(_tagODSOBJECT* object) SUP_REQUIRES(object->lock) {
  uint32_t status = SVC_OK;
  if (object->serviceState == ODS_SERVICE_WRITING) {
    // The order matters: the stop flag is set first, then the event is signalled, so a driver that
    // wakes from its wait for data finds the flag through OdsClsCheckObjectFlags.
    object->stopFlags |= ODS_STOP_WRITE;
    PrvSignal(&object->inUseEvent);
    WaitForState(object, [](uint32_t state) { return state != ODS_SERVICE_WRITING; });
    {
      OdsObjectUnlocked drop(object);
      // Takes back the signal that served only to wake the driver. Left in place, it would
      // announce a buffer that is not in the list.
      PrvWait(&object->inUseEvent);
    }
  } else if (object->serviceState == ODS_SERVICE_READING) {
    // The same steps for a reading pass, whose driver waits for empty buffers and is therefore
    // woken through freeEvent.
    object->stopFlags |= ODS_STOP_READ;
    PrvSignal(&object->freeEvent);
    WaitForState(object, [](uint32_t state) { return state != ODS_SERVICE_READING; });
    {
      OdsObjectUnlocked drop(object);
      PrvWait(&object->freeEvent);
    }
  }
  // Also reached when the pass ended by itself before the close, in which case no stop was needed.
  // The service thread is waiting in RunPass for this acknowledgement, and without it would never
  // go idle again.
  if (object->serviceState == ODS_SERVICE_COMPLETE) {
    status = object->completion == ODS_STATUS_END_OF_OBJECT ? uint32_t{SVC_OK} : object->completion;
    object->serviceState = ODS_SERVICE_ACKNOWLEDGED;
    SUP_IGNORE_STATUS(SvcSignalServiceThread(&object->service));
  }
  // Buffers still with the compressors must reach the in-use list first, or the loop below would
  // miss them.
  PrvDrainCompressors(object);
  for (;;) {
    _tagSYSIO* queued = PrvListPop(&object->inUseList);
    if (queued == nullptr) break;
    {
      OdsObjectUnlocked drop(object);
      // Each buffer in the list came with one signal, so one wait per buffer keeps the count
      // level. The lock is dropped because PrvWait can block and PrvFreeBuffer takes the lock
      // itself.
      PrvWait(&object->inUseEvent);
      PrvFreeBuffer(object, queued);
    }
  }
  // The half-filled buffer is detached under the lock before it is freed, so nobody can go on
  // filling it. It was in no list, so no signal is taken back for it.
  _tagSYSIO* partial = object->partial;
  object->partial = nullptr;
  object->fillPosition = 0;
  object->roomLeft = 0;
  if (partial != nullptr) {
    {
      OdsObjectUnlocked drop(object);
      PrvFreeBuffer(object, partial);
    }
  }
  return status;
}

// Closes in the order deferred open, end of pass, driver's close, driver given back. The first
// error does not stop the rest. The status returned is that of the deferred open if it failed,
// else of the driver's close, else of the pass.
uint32_t CloseObject(_tagODSOBJECT* object, uint32_t closeFlags) {
  uint32_t deferred = SVC_OK;
  // A restore object still waiting for its open is opened now, so that its driver sees an open and
  // a close even if no earlier call opened it.
  if (object->openState == ODS_OPEN_DEFERRED) deferred = PrvDeferredOpenObject(object);
  if (object->openState > ODS_OPEN_DEFERRED) return SVC_NOT_HANDLED;
  uint32_t wasOpen{};
  uint32_t status{};
  {
    OdsObjectLock hold(object);
    wasOpen = object->openState;
    status = SVC_OK;
    if (wasOpen != ODS_OPEN_CLOSED) status = EndPass(object);
    // Cleared only after the pass has ended, since the driver reads these flags to learn that it
    // must stop.
    object->stopFlags = 0;
    object->objectFlags |= closeFlags;
  }
  if (object->driver != nullptr) {
    uint32_t closed = SVC_OK;
    // The close command goes only to a driver that accepted its open. The lock is not held here,
    // as the driver runs.
    if (wasOpen == ODS_OPEN_OPEN && object->deferredFailed == 0) {
      closed = CallDriver(object, IOCMD_ODS_OBJECT_CLOSE);
    }
    PutDownDriver(object);
    if (closed != SVC_OK) status = closed;
  }
  if (deferred != SVC_OK) status = deferred;
  OdsObjectLock hold(object);
  object->openMode = ODS_MODE_NONE;
  object->openState = ODS_OPEN_CLOSED;
  object->readFlag = 0;
  object->writeFlag = 0;
  // Merged atomically, because objects of the same task can close at the same time, each under its
  // own lock. LclOdsRestoreEndAlerts reads the sum when the restore ends.
  if (object->task != nullptr) object->task->restoreEndFlags.fetch_or(object->restoreEndFlags);
  return status;
}

// A shared task's spare pool buffers; an object's own private task ends with it and keeps none.
bool KeepsSpares(const _tagODSOBJECT* object) {
  return object->task != nullptr && object->privateTask == 0;
}

// The exchange hands each spare to one taker only, even when several objects are built on the task
// at once.
_tagSYSIO* TakeSpare(_tagODSTSK* task) {
  for (std::atomic<_tagSYSIO*>& slot : task->spareBuffers) {
    if (_tagSYSIO* buffer = slot.exchange(nullptr)) return buffer;
  }
  return nullptr;
}

// Leaves the free buffers in the task's empty slots; what finds none stays in the list.
void LeaveSpares(_tagODSTSK* task, ODS_BUFFER_LIST* list) {
  for (std::atomic<_tagSYSIO*>& slot : task->spareBuffers) {
    _tagSYSIO* buffer = PrvListPop(list);
    if (buffer == nullptr) return;
    _tagSYSIO* empty = nullptr;
    // A slot that is already taken sends the buffer back to the front, and the next slot tries it
    // again. With slots {A, empty} and a list of X and Y, X fails on the first slot, goes into the
    // second, and Y stays in the list.
    if (!slot.compare_exchange_strong(empty, buffer))
      SUP_IGNORE_STATUS(PrvListPushFront(list, buffer));
  }
}

// Takes everything of the object down: the service thread joined first, then its parts.
void TearDown(_tagODSOBJECT* object) {
  if (Atomic(object->threadState).load() == ODS_THREAD_RUNNING ||
      object->service.wakeUpEvent != 0) {
    SUP_IGNORE_STATUS(SvcReleaseServiceThread(&object->service));
  }
  // No producer is left: the compressors finish their jobs into the lists and end.
  PrvStopCompressors(object);
  if (object->compressHandle != 0) {
    SUP_IGNORE_STATUS(
        SvcReleaseCompressionContextEx(object->compressHandle, &object->compressWork));
  }
  if (object->lockHandle != 0)
    SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(object->lockHandle, &object->lock));
  ReleaseEvent(&object->freeEvent);
  ReleaseEvent(&object->inUseEvent);
  ReleaseEvent(&object->stateEvent);
  // Must come before the task's pin is given back below, since the slots belong to the task
  // record.
  if (KeepsSpares(object)) LeaveSpares(object->task, &object->freeList);
  if (object->task != nullptr) {
    // The pin goes back first. Making a private task's handle not ready waits for its pins, and
    // the object would otherwise wait for its own.
    void* task = object->task;
    object->task = nullptr;
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSTSK, object->taskHandle, &task));
    if (object->privateTask != 0) {
      if (SvcSetHandleNotReady(HANDLE_TYPE_ODSTSK, object->taskHandle, &task) == SVC_OK) {
        SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_ODSTSK, object->taskHandle));
      }
    }
  }
  // With the threads gone, buffers are released without waiting on the events, which no longer
  // exist. The free list holds only what LeaveSpares found no slot for.
  for (ODS_BUFFER_LIST* list : {&object->freeList, &object->inUseList}) {
    while (_tagSYSIO* buffer = PrvListPop(list)) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(buffer));
  }
  if (object->partial != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(object->partial));
  object->partial = nullptr;
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(object->attributes));
  object->attributes = nullptr;
}

// Gives the object a pinned task: the one asked for, or with task 0 a private one made here. The
// object's fields are set only on success, so TearDown never gives back a pin that was not taken.
uint32_t AttachTask(_tagODSOBJECT* object, SVC_HANDLE task) {
  void* record = nullptr;
  if (task != 0) {
    uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSTSK, task, &record);
    if (status != SVC_OK) return status;
    object->taskHandle = task;
    object->task = static_cast<_tagODSTSK*>(record);
    return SVC_OK;
  }
  SVC_HANDLE own = 0;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_ODSTSK, sizeof(_tagODSTSK), kPrivateTaskTag, &own, &record);
  if (status != SVC_OK) return status;
  auto* made = new (record) _tagODSTSK{};
  made->handle = own;
  made->jobClass = ODS_JOB_CLASS_RESTORE;
  status = SvcSetHandleReady(HANDLE_TYPE_ODSTSK, own);
  // The private task is pinned like a shared one, so TearDown can give back one pin in both cases.
  if (status == SVC_OK) status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSTSK, own, &record);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_ODSTSK, own));
    return status;
  }
  object->taskHandle = own;
  object->task = made;
  object->privateTask = 1;
  return SVC_OK;
}

// Each step runs only if those before it succeeded. Nothing is undone here: on failure the caller
// runs TearDown over what exists. The service thread comes last because it uses the lock and
// events at once.
uint32_t BuildObject(_tagODSOBJECT* object, SVC_HANDLE task) {
  uint32_t status = SvcAllocateAttributeBuffer(&object->attributes);
  if (status == SVC_OK) status = AttachTask(object, task);
  if (status == SVC_OK)
    status = SvcAllocateResourceLockEx(kLockName, &object->lockHandle, &object->lock);
  if (status == SVC_OK)
    status = SvcAllocateCompressionContextEx(&object->compressHandle, &object->compressWork);
  if (status == SVC_OK) status = AllocateEvent(kFreeEventName, &object->freeEvent);
  if (status == SVC_OK) status = AllocateEvent(kInUseEventName, &object->inUseEvent);
  if (status == SVC_OK) status = AllocateEvent(kStateEventName, &object->stateEvent);
  for (uint32_t made = 0; status == SVC_OK && made < ODS_POOL_BUFFERS; ++made) {
    // A spare left by an earlier object of the task saves an allocation; a private task has none
    // to offer.
    _tagSYSIO* buffer = KeepsSpares(object) ? TakeSpare(object->task) : nullptr;
    if (buffer == nullptr) status = SvcAllocateIOBuffer(ODS_POOL_CAPACITY, &buffer);
    // Filling the pool through PrvFreeBuffer signals freeEvent once per buffer, so the event
    // starts with a count equal to the length of the free list. The lock and the event must
    // therefore exist already.
    if (status == SVC_OK) PrvFreeBuffer(object, buffer);
  }
  if (status != SVC_OK) return status;
  object->value44 = ODS_OPEN_VALUE_44_DEFAULT;
  // Set before the thread is made: the thread itself stores ODS_THREAD_NONE when it ends, and a
  // later store here could overwrite that.
  Atomic(object->threadState).store(ODS_THREAD_RUNNING);
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = object;
  status = SvcAllocateServiceThread(ServiceThread, kThreadName, SVC_STACK_SERVICE, 1, &argument,
                                    &object->service);
  if (status != SVC_OK) {
    Atomic(object->threadState).store(ODS_THREAD_NONE);
    return status;
  }
  // The gate serves an object made over the wire to its allocating connection only.
  if (object->allocator != 0) {
    return SvcSetOwner(HANDLE_TYPE_ODSOBJECT, object->handle, ODS_OWNER_CONNECTION,
                       object->allocator);
  }
  return SvcSetOwner(HANDLE_TYPE_ODSOBJECT, object->handle, HANDLE_TYPE_ODSTSK, object->taskHandle);
}

// Walks all object handles, pinning each one while its allocator is read. A handle that cannot be
// pinned, such as one being released, is not counted.
uint32_t CountObjectsOf(SVC_HANDLE connection) {
  uint32_t count = 0;
  SVC_HANDLE at = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_ODSOBJECT, &at) == SVC_OK && at != 0) {
    OdsPinnedObject object(at);
    if (object.status() != SVC_OK) continue;
    if (object->allocator == connection) ++count;
  }
  return count;
}

}  // namespace

// ---- Lock, events and lists ----

void PrvLockObject(_tagODSOBJECT* object) {
  // Without the lock no state can be trusted, and this function has no way to report an error, so
  // the process ends.
  if (SvcLockResourceEx(object->lockHandle, object->lock) != SVC_OK) {
    Msg(TRACE_CRITICAL, "Ods: The object lock cannot be taken");
    std::abort();
  }
}

void PrvUnlockObject(_tagODSOBJECT* object) {
  if (SvcUnlockResourceEx(object->lockHandle, object->lock) != SVC_OK) {
    Msg(TRACE_CRITICAL, "Ods: The object lock cannot be given up");
    std::abort();
  }
}

// One signal goes with each buffer put in a list, and one PrvWait with each buffer taken out. The
// other signals only wake a waiter and are taken back by whoever gave them.
void PrvSignal(ODS_EVENT* event) {
  SUP_IGNORE_STATUS(SvcSignalEventEx(event->handle, event->pinned));
}

void PrvWait(ODS_EVENT* event) {
  SUP_IGNORE_STATUS(SvcWaitForEventEx(event->handle, event->pinned));
}

// The list is a ring: first is the oldest entry and count the number in use. With eight slots,
// first 6 and count 3, the new buffer goes to (6 + 3) % 8 = 1. A full list refuses and the buffer
// stays with the caller.
bool PrvListPush(ODS_BUFFER_LIST* list, _tagSYSIO* buffer) {
  if (list->count == ODS_LIST_SLOTS) return false;
  list->slots[(list->first + list->count) % ODS_LIST_SLOTS] = buffer;
  ++list->count;
  return true;
}

bool PrvListPushFront(ODS_BUFFER_LIST* list, _tagSYSIO* buffer) {
  if (list->count == ODS_LIST_SLOTS) return false;
  // Adding ODS_LIST_SLOTS before subtracting keeps the unsigned value from going below zero: first
  // 0 becomes the last slot.
  list->first = (list->first + ODS_LIST_SLOTS - 1) % ODS_LIST_SLOTS;
  list->slots[list->first] = buffer;
  ++list->count;
  return true;
}

_tagSYSIO* PrvListPop(ODS_BUFFER_LIST* list) {
  if (list->count == 0) return nullptr;
  _tagSYSIO* buffer = list->slots[list->first];
  list->first = (list->first + 1) % ODS_LIST_SLOTS;
  --list->count;
  return buffer;
}

void PrvTraceBuffer(const char* what, const SYSDATA& header) {
  Msg(ODS_TRACE_BUFFERS,
      "%s phyStrId:%lu, logStrId:%lu, compType:%lu, uncSize:%lu, cmpSize:%lu, offset:%lu", what,
      static_cast<unsigned long>(header.phyStrId), static_cast<unsigned long>(header.logStrId),
      static_cast<unsigned long>(header.compType), static_cast<unsigned long>(header.uncSize),
      static_cast<unsigned long>(header.cmpSize), static_cast<unsigned long long>(header.offset));
}

// Passes the object and a buffer to the driver. The buffer is null for commands sent through
// CallDriver, such as open, close and the service passes.
uint32_t PrvCallObjectDriver(_tagODSOBJECT* object, uint32_t command, _tagSYSIO* buffer) {
  if (object->driver == nullptr) return SVC_NOT_RUNNING;
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_POINTER;
  arguments[0].value.pointer = object;
  arguments[1].type = SVC_VT_POINTER;
  arguments[1].value.pointer = buffer;
  return SvcCallDriver(object->driver, command, arguments);
}

// Puts a buffer back at the front so that it is the next one taken and the order of the data stays
// as it was. The signal is given only when the buffer is really in the list.
void PrvRequeueBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  bool kept{};
  {
    OdsObjectLock hold(object);
    kept = PrvListPushFront(&object->inUseList, buffer);
    if (kept) PrvSignal(&object->inUseEvent);
  }
  if (!kept) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(buffer));
}

void PrvFreeBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  bool kept{};
  {
    OdsObjectLock hold(object);
    kept = PrvListPush(&object->freeList, buffer);
    if (kept) PrvSignal(&object->freeEvent);
  }
  // An object never owns more buffers than its lists hold; one more is a fault of the caller.
  if (!kept) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(buffer));
}

// Starts a pass according to the flags set at open, so one of readFlag and writeFlag must be set
// before the call. It returns once the pass is marked as running, not when the driver has begun.
uint32_t PrvSignalServiceStart(_tagODSOBJECT* object) {
  if (Atomic(object->threadState).load() != ODS_THREAD_RUNNING) return SVC_NOT_RUNNING;
  OdsObjectLock hold(object);
  uint32_t state = object->serviceState;
  // A complete pass still counts as busy until its closer has acknowledged it.
  if (state == ODS_SERVICE_READING || state == ODS_SERVICE_WRITING ||
      state == ODS_SERVICE_COMPLETE) {
    return ODS_STATUS_BUSY;
  }
  // After an acknowledgement the service thread needs a moment to become idle. Starting earlier
  // would let it overwrite the running mark set below.
  WaitForState(object, [](uint32_t now) { return now == ODS_SERVICE_IDLE; });
  // The pass counts as running from here, so the opener need not wait for the service thread
  // to wake: a close that comes first finds it running and ends it as it ends any pass.
  if (object->readFlag != 0) {
    SetServiceState(object, ODS_SERVICE_READING);
  } else if (object->writeFlag != 0) {
    SetServiceState(object, ODS_SERVICE_WRITING);
  }
  SUP_IGNORE_STATUS(SvcSignalServiceThread(&object->service));
  return SVC_OK;
}

// A driver asks this between buffers. A stopped read is reported as a stop request, while a
// stopped write is the normal end of the data. The flags are read without the object lock.
uint32_t OdsClsCheckObjectFlags(_tagODSOBJECT* object) {
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t flags = Atomic(object->stopFlags).load();
  if ((flags & ODS_STOP_READ) != 0) return SVC_STOP_REQUESTED;
  if ((flags & ODS_STOP_WRITE) != 0) return ODS_STATUS_END_OF_OBJECT;
  return SVC_OK;
}

// ---- Attribute block of a deferred open ----

uint32_t PrvReadDeferredOpenBlock(SVC_ATTRIBUTE_BUFFER* block, uint32_t classId,
                                  uint32_t values[3]) {
  uint32_t length = 0;
  void* data = nullptr;
  uint32_t status = SvcSeekToTag(block, ODS_TAG_PATH);
  if (status == SVC_OK) status = SvcPeekAtNextTag(block, nullptr, &length);
  if (status == SVC_OK) status = SvcGetTagPtr(block, &data);
  // The length is checked against the local structure before the copy, and the path itself before
  // any component is used. Whatever is wrong with the path, the caller gets ODS_STATUS_BAD_CLASS.
  if (status != SVC_OK || length < DTB_PATH_HEADER_BYTES || length > sizeof(_tagDTBPATH) ||
      OdsCheckPath(static_cast<const uint8_t*>(data), length) != SVC_OK) {
    SUP_IGNORE_STATUS(SvcSeekToStart(block));
    return ODS_STATUS_BAD_CLASS;
  }
  // Copied into a zero-filled structure of its own, so a shorter path leaves the rest zero and the
  // block's alignment does not matter.
  _tagDTBPATH written{};
  std::memcpy(&written, data, length);
  uint32_t found = 0;
  // The block must have been written for the same class as the path given at open, or the wrong
  // driver would receive the data.
  if (LastClass(&written, &found) != SVC_OK || found != classId) {
    SUP_IGNORE_STATUS(SvcSeekToStart(block));
    return ODS_STATUS_BAD_CLASS;
  }
  uint32_t value20 = 0;
  // This value is required, while the two after it are optional and fall back to the defaults that
  // ResetForOpen uses.
  status = SvcGetTagDwordEx(block, ODS_TAG_VALUE_20, &value20);
  uint32_t value44 = ODS_OPEN_VALUE_44_DEFAULT;
  if (SvcGetTagDwordEx(block, ODS_TAG_VALUE_44, &value44) != SVC_OK)
    value44 = ODS_OPEN_VALUE_44_DEFAULT;
  uint32_t value45 = 0;
  if (SvcGetTagDwordEx(block, ODS_TAG_VALUE_45, &value45) != SVC_OK) value45 = 0;
  // Every way out after the first seek leaves the block at its start for the next reader. The
  // caller's values are written only on success.
  SUP_IGNORE_STATUS(SvcSeekToStart(block));
  if (status != SVC_OK) return status;
  values[0] = value20;
  values[1] = value44;
  values[2] = value45;
  return SVC_OK;
}

// ---- Life of an object ----

uint32_t PrvAllocateObjectHandle(SVC_HANDLE task, SVC_HANDLE* handle) {
  return PrvAllocateObjectHandleFor(0, task, handle);
}

uint32_t PrvAllocateObjectHandleFor(SVC_HANDLE connection, SVC_HANDLE task, SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  // The count is compared before the new object exists, so a connection that already has as many
  // objects as the cap gets no further one. Connection 0 has no cap.
  if (connection != 0 && CountObjectsOf(connection) >= ObjectCap()) return SVC_NO_MEMORY;
  SVC_HANDLE made = 0;
  void* record = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_ODSOBJECT, sizeof(_tagODSOBJECT), kObjectTag, &made, &record);
  if (status != SVC_OK) return status;
  auto* object = static_cast<_tagODSOBJECT*>(record);
  // TearDown depends on the zeros to tell which parts were made.
  std::memset(object, 0, sizeof *object);
  object->handle = made;
  object->allocator = connection;
  status = BuildObject(object, task);
  // Made ready only after everything is built, so others cannot pin a half-built object.
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_ODSOBJECT, made);
  if (status != SVC_OK) {
    TearDown(object);
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_ODSOBJECT, made));
    return status;
  }
  *handle = made;
  return SVC_OK;
}

uint32_t PrvGetObjectFor(SVC_HANDLE connection, SVC_HANDLE handle, _tagODSOBJECT** object) {
  *object = nullptr;
  OdsPinnedObject found(handle);
  if (found.status() != SVC_OK) return found.status();
  // The allocator must match exactly; an object made with connection 0 is therefore refused to
  // every real connection.
  if (found->allocator != connection) return ODS_STATUS_NO_RIGHTS;
  // The pin goes with the object to the caller, who gives it back through PrvPutObject.
  *object = found.release();
  return SVC_OK;
}

uint32_t PrvPutObject(SVC_HANDLE handle, _tagODSOBJECT** object) {
  void* record = *object;
  *object = nullptr;
  return SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record);
}

uint32_t PrvOpenObject(SVC_HANDLE handle, const _tagDTBPATH* path, uint32_t mode, uint32_t flags,
                       uint32_t compType, uint32_t argument) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  OdsPinnedObject pinned(handle);
  if (pinned.status() != SVC_OK) return pinned.status();
  _tagODSOBJECT* object = pinned.get();
  uint32_t status = SVC_OK;
  const uint32_t length = EntGetPathLength(path);
  // An object is opened once per close. These refusals come before ResetForOpen, so a rejected
  // call leaves an open object as it was.
  if (object->openMode != ODS_MODE_NONE) {
    status = SVC_NOT_HANDLED;
  } else if (mode != ODS_OPEN_BACKUP && mode != ODS_OPEN_VERIFY && mode != ODS_OPEN_RESTORE) {
    status = SVC_BAD_ARGUMENT;
  } else if (length > ODS_PATH_MAX_BYTES || length > sizeof object->path) {
    status = SVC_BAD_ARGUMENT;
  } else {
    ResetForOpen(object);
    // The old path is wiped first, since the new one may be shorter and only its used length is
    // copied.
    std::memset(&object->path, 0, sizeof object->path);
    std::memcpy(&object->path, path, length);
    object->openMode = mode;
    object->objectFlags = flags;
    object->openArgument = argument;
    // For a restore only the class and the direction are noted. The driver is set up in
    // PrvDeferredOpenObject, once the attribute block can be read.
    if (mode == ODS_OPEN_RESTORE) {
      status = LastClass(&object->path, &object->classId);
      if (status == SVC_OK) {
        object->compType = 0;
        object->writeFlag = 1;
        object->openState = ODS_OPEN_DEFERRED;
      } else {
        object->openMode = ODS_MODE_NONE;
      }
    } else {
      status = OpenNow(object, compType);
      // Gives back the driver and resets openMode, so the object can be opened again after a
      // failure. The first error is what the caller gets.
      if (status != SVC_OK) SUP_IGNORE_STATUS(CloseObject(object, 0));
    }
  }
  return status;
}

uint32_t PrvDeferredOpenObject(_tagODSOBJECT* object) {
  if (object->openMode == ODS_MODE_NONE) return SVC_BAD_ARGUMENT;
  // An object that is not waiting for its open has nothing to do, so calling this more than once
  // is allowed.
  if (object->openState != ODS_OPEN_DEFERRED || object->openMode != ODS_OPEN_RESTORE) return SVC_OK;
  uint32_t values[3]{};
  uint32_t status = PrvReadDeferredOpenBlock(object->attributes, object->classId, values);
  if (status != ODS_STATUS_BAD_CLASS) {
    // A block whose path names the class still needs its driver before its values count.
    uint32_t driver = SetUpDriver(object, object->classId);
    if (driver != SVC_OK) return driver;
    if (status != SVC_OK) {
      PutDownDriver(object);
      return status;
    }
  }
  // The only status left here is ODS_STATUS_BAD_CLASS. The object stays deferred without a driver,
  // so a later call tries again.
  if (status != SVC_OK) return status;
  // The block's values and the job's options are stored before the open command, so the driver
  // finds them in the object.
  object->value20 = values[0];
  object->value44 = values[1];
  object->value45 = values[2];
  if (object->task != nullptr) object->objectFlags |= PrvJobOptionFlags(object->task);
  status = CallDriver(object, IOCMD_ODS_OBJECT_OPEN);
  if (status != SVC_OK) {
    // With the state closed and the failure marked, CloseObject sends no close command but still
    // gives back the driver.
    object->openState = ODS_OPEN_CLOSED;
    object->deferredFailed = 1;
    return status;
  }
  object->openState = ODS_OPEN_OPEN;
  return PrvSignalServiceStart(object);
}

uint32_t PrvCloseObject(SVC_HANDLE handle, uint32_t closeFlags) {
  OdsPinnedObject object(handle);
  if (object.status() != SVC_OK) return object.status();
  return CloseObject(object.get(), closeFlags);
}

// Closes and stops the object under a pin of its own, then drops that pin before the handle is
// made not ready, because that step waits for all pins.
uint32_t PrvReleaseObjectHandle(SVC_HANDLE handle) {
  _tagODSOBJECT* object = nullptr;
  {
    OdsPinnedObject pinned(handle);
    if (pinned.status() != SVC_OK) return pinned.status();
    object = pinned.get();
    SUP_IGNORE_STATUS(CloseObject(object, 0));
    SUP_IGNORE_STATUS(SvcReleaseServiceThread(&object->service));
    // A consumer still waiting for a read buffer holds its pin on the object until it wakes;
    // the pass that would have woken it is over, and the wait for the pins below would never
    // end. Woken, it finds the pass ended and returns.
    PrvSignal(&object->inUseEvent);
  }
  void* record = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_ODSOBJECT, handle, &record);
  // Another release of the same handle came first and does the tearing down, so this one counts as
  // done.
  if (status == SVC_NOT_READY) return SVC_OK;
  if (status != SVC_OK) return status;
  TearDown(object);
  return SvcReleaseHandle(HANDLE_TYPE_ODSOBJECT, handle);
}

// Copies the words in a fixed order under the lock, so they belong to one moment. The caller's
// array must have room for ODS_OBJECT_INFO_WORDS words.
uint32_t PrvGetObjectInfo(SVC_HANDLE handle, uint32_t* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  OdsPinnedObject pinned(handle);
  if (pinned.status() != SVC_OK) return pinned.status();
  _tagODSOBJECT* object = pinned.get();
  {
    OdsObjectLock hold(object);
    const uint32_t words[ODS_OBJECT_INFO_WORDS] = {
        object->value20,      object->restoreEndFlags, object->value45,     object->value44,
        object->openArgument, object->counters[0],     object->counters[1], object->counters[2],
        object->counters[3],  object->counters[4]};
    std::memcpy(info, words, sizeof words);
  }
  return pinned.reset();
}

uint32_t PrvReleaseObjectsOfConnection(SVC_HANDLE connection) {
  // Connection 0 marks objects that were not made over the wire, and accepting it would release
  // all of those.
  if (connection == 0) return SVC_BAD_ARGUMENT;
  SVC_HANDLE at = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_ODSOBJECT, &at) == SVC_OK && at != 0) {
    OdsPinnedObject object(at);
    if (object.status() != SVC_OK) continue;
    const bool mine = object->allocator == connection;
    // The allocator is read first and the pin then given back, because PrvReleaseObjectHandle
    // waits until no pin is left and would wait for this one.
    SUP_IGNORE_STATUS(object.reset());
    if (mine) SUP_IGNORE_STATUS(PrvReleaseObjectHandle(at));
  }
  return SVC_OK;
}

// An object's own private task is not the task asked for: only objects made on it count.
uint32_t PrvReleaseObjectsOfTask(SVC_HANDLE task) {
  if (task == 0) return SVC_BAD_ARGUMENT;
  SVC_HANDLE at = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_ODSOBJECT, &at) == SVC_OK && at != 0) {
    OdsPinnedObject object(at);
    if (object.status() != SVC_OK) continue;
    const bool pins = object->taskHandle == task && object->privateTask == 0;
    // The pin goes back before the release for the same reason as in
    // PrvReleaseObjectsOfConnection.
    SUP_IGNORE_STATUS(object.reset());
    if (pins) SUP_IGNORE_STATUS(PrvReleaseObjectHandle(at));
  }
  return SVC_OK;
}

// ---- OBJECT request ----

uint32_t PrvRpl_ODS_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  ODS_OBJECT_REQUEST* request = new (std::nothrow) ODS_OBJECT_REQUEST{};
  if (request == nullptr) return SVC_NO_MEMORY;
  // The request is decoded into its own memory because the reply is later written into the same
  // packet.
  uint32_t status = OdsGetRequest_OBJECT(packet, length, request);
  SVC_HANDLE handle = request->object;
  // For open, close and release the object must belong to the calling connection. The pin serves
  // only this check and is given back at once, since a release would wait for it. An unknown
  // operation skips the check and ends as SVC_NOT_HANDLED.
  if (status == SVC_OK && request->operation != ODS_OBJECT_ALLOCATE &&
      request->operation >= ODS_OBJECT_OPEN && request->operation <= ODS_OBJECT_RELEASE) {
    _tagODSOBJECT* object = nullptr;
    status = PrvGetObjectFor(connection, handle, &object);
    if (status == SVC_OK) SUP_IGNORE_STATUS(PrvPutObject(handle, &object));
  }
  if (status == SVC_OK) {
    switch (request->operation) {
      case ODS_OBJECT_ALLOCATE:
        status = PrvAllocateObjectHandleFor(connection, request->task, &handle);
        break;
      case ODS_OBJECT_OPEN:
        status = PrvOpenObject(handle, &request->path, request->mode, request->flags,
                               request->compType, request->argument);
        break;
      case ODS_OBJECT_CLOSE:
        status = PrvCloseObject(handle, request->flags);
        break;
      case ODS_OBJECT_RELEASE:
        status = PrvReleaseObjectHandle(handle);
        // The reply then carries 0 instead of a handle that no longer exists. A failed release
        // returns the handle unchanged.
        if (status == SVC_OK) handle = 0;
        break;
      default:
        status = SVC_NOT_HANDLED;
        break;
    }
  }
  delete request;
  ODS_HANDLE_BODY reply{handle};
  uint32_t replyLength = ODS_OBJECT_REPLY_BYTES;
  // A reply is written on failure too, and the operation's status goes back as the return value.
  // After a failed allocation the handle in it is 0.
  SUP_IGNORE_STATUS(OdsPutReply_OBJECT(&reply, ODS_OBJECT_REPLY_BYTES, packet, &replyLength));
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, ODS_OBJECT_REPLY_BYTES));
  return status;
}
