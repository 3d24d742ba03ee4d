// The runner of element jobs: classifies the job, builds its element list, starts one device
// thread per target entry that allocates the entry's device for the task and runs the job's
// operation, and records the outcome of every element with its job-log line.
#include <cstdio>
#include <cstring>
#include <new>

#include "dbsxbkpsig_int.h"
#include "dbsxelem_int.h"
#include "dbsxelmrun_int.h"
#include "dbsxjlog_int.h"
#include "dbsxjlogbvr_int.h"
#include "dbsxjob_int.h"
#include "dbsxreg_int.h"
#include "dbsxstor_int.h"
#include "dbsxtskdev_int.h"
#include "dbsxtsklist_int.h"
#include "dbsxtsklog_int.h"
#include "dcs/device.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

enum : uint32_t {
  MSG_MEDIUM = 0x1E0049,
  MSG_MEDIA_DATE = 0x28024E,
  MSG_MEDIA_SIZE = 0x28020B,
  MSG_RESULT_TEXT = 0x2802E4,
  STATUS_RETURNED_TEXT = 6026,
  THREAD_CELLS = 2,
  DRIVE_NUMBER_AT = 252,  // the word of a drive's object record its status entry shows
};

constexpr char kThreadName[] = "Dtb: Task Element";

// The classes of the element jobs.
constexpr DTBELJ_CLASS kClasses[] = {
    {DTB_JOB_FORMAT, 0, DTB_ELJ_DRIVES | DTB_ELJ_STORAGE, DTB_ELJ_DRIVES,
     DTB_ELJ_TARGET_DRIVES_COUNT_STORAGE, PrvPerformStrOps},
    {DTB_JOB_ERASE, 0, DTB_ELJ_DRIVES | DTB_ELJ_STORAGE, DTB_ELJ_DRIVES,
     DTB_ELJ_TARGET_DRIVES_COUNT_STORAGE, PrvPerformStrOps},
    {DTB_JOB_RESTORE_CATALOG, 0, DTB_ELJ_DRIVES | DTB_ELJ_STORAGE, DTB_ELJ_DRIVES,
     DTB_ELJ_TARGET_DRIVES_COUNT_STORAGE, PrvPerformStrOps},
    {DTB_JOB_RETENSION, 0, DTB_ELJ_DRIVES | DTB_ELJ_STORAGE, DTB_ELJ_DRIVES,
     DTB_ELJ_TARGET_DRIVES_COUNT_STORAGE, PrvPerformStrOps},
    {DTB_JOB_IMPORT, DTB_ELJ_IMPORT, DTB_ELJ_DRIVES | DTB_ELJ_STORAGE, DTB_ELJ_DRIVES,
     DTB_ELJ_TARGET_DRIVES_COUNT_STORAGE, PrvPerformStrOps},
    {DTB_JOB_IDENTIFY, DTB_ELJ_IDENTIFY, DTB_ELJ_DRIVES | DTB_ELJ_STORAGE, DTB_ELJ_DRIVES,
     DTB_ELJ_TARGET_DRIVES_COUNT_STORAGE, PrvPerformStrOps},
    {DTB_JOB_EJECT, 0, DTB_ELJ_DRIVES, 0, DTB_ELJ_TARGET_DRIVES, PrvPerformDevOp},
    {DTB_JOB_CLEAN, 0, DTB_ELJ_DRIVES, 0, DTB_ELJ_TARGET_DRIVES, PrvPerformDevOp},
    {DTB_JOB_MOVE, 0, DTB_ELJ_LOADERS | DTB_ELJ_STORAGE, DTB_ELJ_LOADERS,
     DTB_ELJ_TARGET_LOADERS_COUNT_STORAGE, PrvPerformArmOp},
    {DTB_JOB_INSERT, 0, DTB_ELJ_LOADERS | DTB_ELJ_STORAGE, DTB_ELJ_LOADERS,
     DTB_ELJ_TARGET_LOADERS_COUNT_STORAGE, PrvPerformArmOp},
    {DTB_JOB_REMOVE, 0, DTB_ELJ_LOADERS | DTB_ELJ_STORAGE, DTB_ELJ_LOADERS,
     DTB_ELJ_TARGET_LOADERS_COUNT_STORAGE, PrvPerformArmOp},
};

DTBELJ_CTX* ContextOf(DTBTASK* task) {
  return static_cast<DTBELJ_CTX*>(task->runnerData);
}

// The visits run under the caller's locks; a visit that needs one says so, checked in its body.
template <typename Visit>
void ForEachElement(DTBELJ_CTX* context, Visit visit) SUP_NO_THREAD_SAFETY_ANALYSIS {
  for (DTBELJ_ELEMENT* at = context->elements; at != nullptr; at = at->next) visit(*at);
}

bool Stopping(DTBTASK* task) SUP_REQUIRES(task->pMutex) {
  return DtbClsCheckLockedTaskCancelled(task) != SVC_OK;
}

void Wake(DTBTASK* task) {
  SUP_IGNORE_STATUS(SvcSignalEvent(task->wakeEvent));
}

// Task lock held: gives it up for one bounded step, ended early by every stop, continue,
// thread end and outcome.
void WaitLocked(DTBTASK* task, uint32_t milliseconds) SUP_REQUIRES(task->pMutex) {
  PrvTaskUnlocked unlocked(task);
  SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->wakeEvent, milliseconds));
}

uint32_t Now() {
  uint32_t milliseconds = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&milliseconds));
  return milliseconds;
}

// Task lock held: waits until `milliseconds` after `since` on the kernel's clock (which tests
// set), in bounded steps ended early by a stop; while it waits, a task whose one stream this
// is shows state 35. False when the task stops.
bool WaitForDeviceLocked(DTBTASK* task, uint32_t since, uint32_t milliseconds)
    SUP_REQUIRES(task->pMutex) {
  while (!Stopping(task)) {
    const uint32_t waited = Now() - since;
    if (waited >= milliseconds) return true;
    uint32_t streams = 0;
    SUP_IGNORE_STATUS(DtbClsGetNumberOfLockedTaskStreams(task, &streams));
    if (streams == 1) SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, DTB_TASK_WAITING_DEVICE));
    const uint32_t left = milliseconds - waited;
    WaitLocked(task, left < DTB_ELJ_RUN_STEP_MS ? left : DTB_ELJ_RUN_STEP_MS);
  }
  return false;
}

// ---- Job-log lines of an outcome ----

void TraceLogFailure(uint32_t status) {
  if (status != SVC_OK) Msg(TRACE_CRITICAL, "Tsk: Unable to write to log (%ld)", status);
}

// The element's log text: its name, or its loader's name and its name for an element in a
// loader whose object can be read. Database lock held.
using LogLine = char[2 * DTB_ELEMENT_NAME_BYTES + 4];
void LogText(DTBELJ_CTX* context, const DTBELJ_ELEMENT* element, LogLine& text)
    SUP_REQUIRES(PrvDatabaseLock()) {
  std::snprintf(text, sizeof text, "%s", element->name);
  if (element->inLoader == 0 || EntCheckObjectId(&element->loader) != SVC_OK) return;
  _tagDTBOBJECT loader{};
  if (DtbClsGetObject(&context->task->request, &element->loader, 0, &loader) != SVC_OK) return;
  std::snprintf(text, sizeof text, "%s - %s", loader.name, element->name);
}

// The media lines of a device's medium: its name, and with `details` its date and size.
// Database lock held.
void LogMedia(DTBELJ_CTX* context, const DCSMED& media, bool details) {
  if (media.name[0] == '\0') return;
  DTBTASK* task = context->task;
  TraceLogFailure(DtbClsLogStringString(&task->request, task->log, DTB_LOG_SECTION_ELEMENTS,
                                        SvcGetMessagePtr(MSG_MEDIUM), media.name));
  if (!details) return;
  if (media.formatTime != 0)
    TraceLogFailure(DtbClsLogStringDate(&task->request, task->log, DTB_LOG_SECTION_ELEMENTS,
                                        media.formatTime, SvcGetMessagePtr(MSG_MEDIA_DATE)));
  if (media.capacity != 0 && media.capacity != ~uint64_t{0})
    TraceLogFailure(DtbClsLogStringSize(&task->request, task->log, DTB_LOG_SECTION_ELEMENTS,
                                        media.capacity, SvcGetMessagePtr(MSG_MEDIA_SIZE)));
}

// The device's media parameters, read with the task lock given up: the device controller is
// never asked under it. False when the entry has no device or the read fails.
struct MediaRead {
  DCSMED media;
  bool valid;
};
void ReadMediaLocked(DTBTASK* task, const DTBELJ_ELEMENT* element, MediaRead* read)
    SUP_REQUIRES(task->pMutex) {
  read->valid = false;
  const SVC_HANDLE device = element->device;
  if (device == 0) return;
  PrvTaskUnlocked unlocked(task);
  read->valid = EntDcsGetMediaParameters(device, &read->media) == SVC_OK;
}
void ForgetMedia(MediaRead* read) {
  // The record carries the medium's scrambled password.
  PrvWipe(&read->media, sizeof read->media);
}

uint32_t LogOptions(const DTBTASK* task) {
  return bytes::GetU32(task->logOptions);
}

}  // namespace

// ---- Classification ----

DTBELJ_CLASS PrvClassifyElementJob(uint32_t jobClass) {
  for (const DTBELJ_CLASS& row : kClasses)
    if (row.jobClass == jobClass) return row;
  return DTBELJ_CLASS{jobClass, 0, 0, 0, 0, nullptr};
}

// ---- Outcomes ----

namespace {

// The outcome's lines: the element's line with the status, its device's medium (with the date
// and size for a foreign one), and the text a request returned with 6026. Task lock held.
void LogOutcome(DTBELJ_CTX* context, const DTBELJ_ELEMENT* element, uint32_t status, bool media)
    SUP_REQUIRES(context->task->pMutex) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  MediaRead* read = nullptr;
  if (media) {
    read = new (std::nothrow) MediaRead;
    if (read != nullptr) ReadMediaLocked(task, element, read);
  }
  SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    LogLine text;
    LogText(context, element, text);
    TraceLogFailure(
        DtbClsLogStringError(&task->request, task->log, DTB_LOG_SECTION_ELEMENTS, status, text));
    if (read != nullptr && read->valid)
      LogMedia(context, read->media, status == DCS_STATUS_MEDIA_UNKNOWN);
    if (status == STATUS_RETURNED_TEXT && element->resultText[0] != '\0')
      TraceLogFailure(DtbClsLogStringString(&task->request, task->log, DTB_LOG_SECTION_ELEMENTS,
                                            SvcGetMessagePtr(MSG_RESULT_TEXT),
                                            element->resultText));
    return uint32_t{SVC_OK};
  }));
  if (read != nullptr) ForgetMedia(read);
  delete read;
}

}  // namespace

uint32_t PrvSignalLockedElementComplete(DTBELJ_CTX* context, DTBELJ_ELEMENT* element) {
  if (element->notCounted != 0 || (element->flags & DTB_ELEMENT_DONE) != 0) return SVC_OK;
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  element->streamState = DTB_ELEMENT_STREAM_NONE;
  element->flags |= DTB_ELEMENT_DONE;
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskCompletion(task, 1, nullptr));
  Wake(task);
  if ((context->flags & DTB_ELJ_IMPORT) == 0 && (LogOptions(task) & DTB_LOG_COMPLETED_OBJECTS) != 0)
    LogOutcome(context, element, SVC_OK, true);
  return SVC_OK;
}

uint32_t PrvSignalLockedElementFailed(DTBELJ_CTX* context, DTBELJ_ELEMENT* element,
                                      uint32_t status) {
  if (element->notCounted != 0) {
    element->flags |= DTB_ELEMENT_OUT_OF_USE;
    if (element->result == SVC_OK) element->result = status;
    Wake(context->task);
    return SVC_OK;
  }
  if ((element->flags & DTB_ELEMENT_DONE) != 0) return SVC_OK;
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  element->streamState = DTB_ELEMENT_STREAM_NONE;
  element->flags |= DTB_ELEMENT_DONE;
  element->result = status;
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskFailure(task, 1, nullptr));
  Wake(task);
  if ((LogOptions(task) & DTB_LOG_FAILED_OBJECTS) != 0)
    LogOutcome(context, element, status, status == DCS_STATUS_MEDIA_UNKNOWN);
  return SVC_OK;
}

uint32_t PrvSignalElementComplete(DTBELJ_CTX* context, DTBELJ_ELEMENT* element) {
  PrvTaskGuard lock(context->task);
  return PrvSignalLockedElementComplete(context, element);
}

uint32_t PrvSignalElementFailed(DTBELJ_CTX* context, DTBELJ_ELEMENT* element, uint32_t status) {
  PrvTaskGuard lock(context->task);
  return PrvSignalLockedElementFailed(context, element, status);
}

void PrvLogElementError(DTBELJ_CTX* context, const DTBELJ_ELEMENT* element, uint32_t status) {
  DTBTASK* task = context->task;
  SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    TraceLogFailure(DtbClsLogStringError(&task->request, task->log, DTB_LOG_SECTION_ELEMENTS,
                                         status, element->name));
    return uint32_t{SVC_OK};
  }));
}

// ---- Device threads ----

namespace {

// Allocates the entry's device for the task, waiting out a busy device in 5 s steps until it
// frees or the task stops. Neither lock held.
uint32_t LclAttachElementDevice(DTBELJ_CTX* context, DTBELJ_ELEMENT* element) {
  DTBTASK* task = context->task;
  Msg(DTB_TASK_TRACE, "Tsk: Attaching to device %s", element->name);
  SVC_HANDLE device = 0;
  // The next try comes 5 s after this one began.
  uint32_t tried = Now();
  uint32_t status = EntDcsAllocateDevice(task->clientView, &element->key, task->handle, 0, &device);
  {
    PrvTaskGuard lock(task);
    while (status == DCS_STATUS_DEVICE_BUSY && !Stopping(task)) {
      element->flags |= DTB_ELEMENT_WAITING;
      if (!WaitForDeviceLocked(task, tried, DTB_ELJ_BUSY_RETRY_MS)) break;
      PrvTaskUnlocked unlocked(task);
      tried = Now();
      status = EntDcsAllocateDevice(task->clientView, &element->key, task->handle, 0, &device);
    }
    element->flags &= ~uint32_t{DTB_ELEMENT_WAITING};
    if (status == SVC_OK) {
      element->device = device;
      element->flags |= DTB_ELEMENT_ATTACHED;
    } else if (status == DCS_STATUS_DEVICE_BUSY) {
      // Still busy when the task stopped.
      status = SVC_STOP_REQUESTED;
    }
    SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, DTB_TASK_RUNNING));
  }
  if (status == SVC_OK && element->inLoader != 0 && EntCheckObjectId(&element->loader) == SVC_OK) {
    status = EntDcsInitializeLoader(device, 0);
    if (status == DCS_STATUS_LOADER_INITIALIZED || status == DCS_STATUS_LOADER_RESET_CHECKS)
      status = SVC_OK;
  }
  if (status != SVC_OK) {
    Msg(DTB_TASK_TRACE, "Tsk: Unable to attach to device %s (%ld)", element->name, status);
    SUP_IGNORE_STATUS(PrvSignalElementFailed(context, element, status));
    return status;
  }
  PrvTaskGuard lock(task);
  ++context->attachedTargets;
  return SVC_OK;
}

void LclDetachElementDevice(DTBELJ_CTX* context, DTBELJ_ELEMENT* element) {
  DTBTASK* task = context->task;
  Msg(DTB_TASK_TRACE, "Tsk: Detaching from device %s", element->name);
  PrvRelockableTaskGuard lock(task);
  const SVC_HANDLE device = element->device;
  lock.Unlock();
  if (device != 0) SUP_IGNORE_STATUS(EntDcsReleaseDevice(device));
  lock.Relock();
  element->device = 0;
  element->flags &= ~uint32_t{DTB_ELEMENT_ATTACHED};
}

// The thread's last act: it touches nothing of the context after the runner is told.
void EndThread(DTBTASK* task) {
  PrvTaskGuard lock(task);
  SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(task));
  --task->userCount;
  Wake(task);
}

uint32_t LclDevProcess(uint32_t count, SVC_VARIANT* cells) {
  if (count != THREAD_CELLS) return SVC_BAD_ARGUMENT;
  auto* context = static_cast<DTBELJ_CTX*>(cells[0].value.pointer);
  auto* element = static_cast<DTBELJ_ELEMENT*>(cells[1].value.pointer);
  const uint32_t status = LclAttachElementDevice(context, element);
  if (status == SVC_OK) {
    const uint32_t result = context->operation(context, element);
    Msg(DTB_TASK_TRACE, "Tsk: Device %s ended with %ld", element->name, result);
  } else {
    PrvLogElementError(context, element, status);
  }
  LclDetachElementDevice(context, element);
  EndThread(context->task);
  return SVC_OK;
}

// Task lock held; given up while the thread is created.
uint32_t LclStartStream(DTBELJ_CTX* context, DTBELJ_ELEMENT* element)
    SUP_REQUIRES(context->task->pMutex) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  Msg(DTB_TASK_TRACE, "Tsk: Starting device %s", element->name);
  element->streamState = DTB_ELEMENT_STREAM_STARTED;
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskStream(task));
  ++task->userCount;
  SVC_VARIANT cells[THREAD_CELLS] = {};
  cells[0].type = SVC_VT_POINTER;
  cells[0].value.pointer = context;
  cells[1].type = SVC_VT_POINTER;
  cells[1].value.pointer = element;
  uint32_t status = SVC_OK;
  {
    PrvTaskUnlocked unlocked(task);
    status =
        SvcAllocateThread(LclDevProcess, kThreadName, DTB_TASK_STACK_BYTES, THREAD_CELLS, cells);
    if (status != SVC_OK) PrvLogElementError(context, element, status);
  }
  if (status == SVC_OK) return SVC_OK;
  --task->userCount;
  SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(task));
  // A busy start leaves the entry to the next pass.
  if (status != DCS_STATUS_DEVICE_BUSY)
    SUP_IGNORE_STATUS(PrvSignalLockedElementFailed(context, element, status));
  element->streamState = DTB_ELEMENT_STREAM_NONE;
  return status;
}

// Whether a target can still be started: neither done nor out of use, and no thread of its own
// has run. Task lock held.
bool Startable(const DTBELJ_ELEMENT& element) {
  return element.target != 0 &&
         (element.flags & (DTB_ELEMENT_DONE | DTB_ELEMENT_OUT_OF_USE)) == 0 &&
         element.streamState != DTB_ELEMENT_STREAM_STARTED;
}

// Task lock held.
uint32_t LclStartStreams(DTBELJ_CTX* context) SUP_REQUIRES(context->task->pMutex) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  // One extra stream keeps the task from counting as complete while streams start.
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskStream(task));
  uint32_t status = SVC_OK;
  for (DTBELJ_ELEMENT* element = context->elements; element != nullptr; element = element->next) {
    if (Stopping(task)) break;
    if (!Startable(*element)) continue;
    // One stream per selected object is enough.
    if ((task->flags & DTB_TASK_FLAG_SELECTED_KNOWN) != 0 &&
        task->streams >= task->figures.selectedCount + 1)
      continue;
    status = LclStartStream(context, element);
  }
  SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(task));
  return status;
}

// With no device thread running and no target left to start nothing can change any more: the
// elements still open would be waited for forever. Task lock held.
bool LclIsRunOver(DTBELJ_CTX* context) {
  if (context->task->streams != 0) return false;
  bool startable = false;
  ForEachElement(context,
                 [&](DTBELJ_ELEMENT& element) { startable = startable || Startable(element); });
  return !startable;
}

// A run that did nothing it was selected for ends with a failure, not with success: one that
// attached no target's device with the first target's failure, one whose every element that
// ended failed with the first selected element's failure (list order). Task lock held.
uint32_t LclRunResult(DTBELJ_CTX* context) {
  const bool attached = context->attachedTargets != 0;
  const DTB_TASK_FIGURES& f = context->task->figures;
  if (attached && (f.completedCount != 0 || f.failedCount == 0)) return SVC_OK;
  for (const DTBELJ_ELEMENT* at = context->elements; at != nullptr; at = at->next) {
    const bool counts = attached ? at->notCounted == 0 : at->target != 0;
    if (counts && at->result != SVC_OK) return at->result;
  }
  return SVC_OK;
}

bool LclAreAllTargetDevicesOffline(DTBELJ_CTX* context) {
  bool any = false;
  bool all = true;
  ForEachElement(context, [&](DTBELJ_ELEMENT& element) {
    if (element.target == 0) return;
    any = true;
    if ((element.flags & DTB_ELEMENT_OUT_OF_USE) == 0) all = false;
  });
  return any && all;
}

// Task lock held.
void LclMarkAllDeviceConnectionsDead(DTBELJ_CTX* context) {
  ForEachElement(context, [&](DTBELJ_ELEMENT& element) SUP_REQUIRES(context->task->pMutex) {
    if (element.device != 0) SUP_IGNORE_STATUS(EntDcsMarkConnectionDead(element.device));
    SUP_IGNORE_STATUS(PrvSignalLockedElementFailed(context, &element, SVC_STOP_REQUESTED));
  });
}

// Task lock held: the selected entries neither complete nor failed.
void LclMarkAllNotAttempted(DTBELJ_CTX* context) SUP_REQUIRES(context->task->pMutex) {
  const DTB_TASK_FIGURES& f = context->task->figures;
  const uint32_t done = f.completedCount + f.failedCount + f.notAttemptedCount;
  if (f.selectedCount > done)
    SUP_IGNORE_STATUS(
        DtbClsAddLockedTaskNotAttempted(context->task, f.selectedCount - done, nullptr));
}

// Task lock held.
uint32_t LclProcessSelections(DTBELJ_CTX* context) SUP_REQUIRES(context->task->pMutex) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return PrvTSKLogTaskSummaryStart(task, &context->jobRequest);
  }));
  uint32_t status = SVC_OK;
  for (;;) {
    const uint32_t flags = DtbClsCheckLockedTaskFlags(task);
    if (flags != SVC_OK) {
      SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, DTB_TASK_STOPPED));
      LclMarkAllDeviceConnectionsDead(context);
      while (task->streams != 0) WaitLocked(task, DTB_ELJ_RUN_STEP_MS);
      status = flags;
      break;
    }
    SUP_IGNORE_STATUS(LclStartStreams(context));
    if (DtbClsCheckLockedTaskComplete(task) != 0 || LclAreAllTargetDevicesOffline(context) ||
        LclIsRunOver(context)) {
      status = LclRunResult(context);
      break;
    }
    WaitLocked(task, DTB_ELJ_RUN_STEP_MS);
  }
  if ((task->flags & DTB_TASK_FLAG_SELECTED_KNOWN) != 0) LclMarkAllNotAttempted(context);
  return status;
}

// Database lock held.
uint32_t LclOpenJob(DTBELJ_CTX* context) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBTASK* task = context->task;
  const uint32_t status = DtbClsOpenObject(&task->request, &task->jobId, &context->jobObject);
  if (status != SVC_OK) return status;
  return DtbClsGetRequest(task->request.connection, context->jobObject, &context->jobRequest);
}

}  // namespace

// ---- Runner ----

uint32_t PrvRunTask_Element(DTBTASK* task) {
  auto* context = new (std::nothrow) DTBELJ_CTX;
  if (context == nullptr) return SVC_NO_MEMORY;
  std::memset(context, 0, sizeof *context);
  context->task = task;
  uint32_t status = SVC_OK;
  bool requested = false;
  {
    PrvTaskGuard lock(context->task);
    PrvTaskLockHeld(task);
    task->runnerData = context;
    task->statusFiller = PrvGetTaskStatus_Element;
    status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      const uint32_t opened = LclOpenJob(context);
      requested = opened == SVC_OK;
      return opened;
    });
    const uint32_t jobClass = task->jobClass;
    // Imports and catalog restores cannot know their selected count ahead.
    task->flags &= ~uint32_t{jobClass == DTB_JOB_IMPORT || jobClass == DTB_JOB_RESTORE_CATALOG
                                 ? DTB_TASK_FLAG_SELECTED_KNOWN
                                 : DTB_TASK_FLAG_SIZES};
    if (status == SVC_OK) {
      Msg(DTB_TASK_TRACE, "Tsk: Starting to run elements");
      const DTBELJ_CLASS row = PrvClassifyElementJob(jobClass);
      context->flags = row.flags;
      context->categories = row.categories;
      context->implied = row.implied;
      context->targetKind = row.targetKind;
      context->operation = row.operation;
      status = context->operation == nullptr ? DTB_STATUS_NO_DEVICE : PrvGetJobSelections(context);
      if (status == SVC_OK) status = LclProcessSelections(context);
    }
    Msg(DTB_TASK_TRACE, "Tsk: Completed run elements with %ld", status);
    // Device threads and signal handlers still using the context.
    while (task->userCount != 0) WaitLocked(task, DTB_ELJ_RUN_STEP_MS);
    task->runnerData = nullptr;
    task->statusFiller = nullptr;
  }
  PrvDeleteElementList(context);
  if (context->jobObject != 0) {
    if (requested) SUP_IGNORE_STATUS(DtbClsPutRequest(&context->jobRequest));
    SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsCloseObject(&task->request, context->jobObject);
    }));
  }
  delete context;
  return status;
}

// ---- Status ----

namespace {

// A loader's entry: the inventory's action version, then the loader action its last written
// action blocks imply (pending flag, source, destination).
void PutLoaderAction(const DTB_LOADER_CLASS_INFO& info, uint8_t* entry) {
  bytes::PutU32(entry, 0);
  DtbClsPutTaskActionNumber(entry, 0, SVC_VT_NUMBER, DTB_INV_ACTION_VERSION);
  for (uint32_t i = 0; i < 3; ++i) {
    const SVC_VARIANT& action = info.inventory->action[i];
    DtbClsPutTaskActionNumber(entry, 1 + i, SVC_VT_NUMBER,
                              action.type == SVC_VT_NUMBER ? action.value.u32 : 0);
  }
}

// Appends the loader's entry; false when no entry could be taken. Task lock and database lock
// held.
bool AddLoaderEntry(DTBTSK_STATUS* status, const SVC_GUID& loader, uint32_t* length)
    SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_REG_ENTRY* registered = nullptr;
  if (PrvRegGetPointerByObjectIdEx(nullptr, 0, &loader, &registered) != SVC_OK) return true;
  bool taken = true;
  {
    PrvLoaderClassInfoPin info(loader);
    if (info.get() != nullptr && info->inventory != nullptr) {
      uint8_t* entry = nullptr;
      taken = DtbClsAllocateTaskActionEntry(status, &entry, length) == SVC_OK;
      if (taken) PutLoaderAction(*info.get(), entry);
    }
  }
  SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &registered));
  return taken;
}

// Appends a drive's entry from its object record; false when no entry could be taken.
bool AddDriveEntry(DTBTASK* task, DTBTSK_STATUS* status, const DTBELJ_ELEMENT& element,
                   const _tagDTBOBJECT& object, uint32_t* length) {
  uint8_t* entry = nullptr;
  if (DtbClsAllocateTaskActionEntry(status, &entry, length) != SVC_OK) return false;
  const auto* record = reinterpret_cast<const uint8_t*>(&object);
  bytes::PutU32(entry, 0);
  DtbClsPutTaskActionNumber(entry, 0, SVC_VT_NUMBER, bytes::GetU32(record + DRIVE_NUMBER_AT));
  DtbClsPutTaskActionId(entry, 1, element.key);
  SVC_GUID loader{};
  std::memcpy(&loader, record + DTB_OBJECT_LOADER_AT, sizeof loader);
  DtbClsPutTaskActionId(entry, 2, EntCheckObjectId(&loader) == SVC_OK ? loader : SVC_GUID{});
  if (task->jobClass == DTB_JOB_IMPORT) DtbClsPutTaskActionId(entry, 3, element.secondId);
  DtbClsPutTaskActionNumber(entry, 4, SVC_VT_NUMBER, element.flags);
  return true;
}

}  // namespace

uint32_t PrvGetTaskStatus_Element(DTBTASK* task, DTBTSK_STATUS* status) {
  DTBELJ_CTX* context = ContextOf(task);
  if (context == nullptr) return SVC_OK;
  uint32_t length = 0;
  for (const DTBELJ_ELEMENT* at = context->elements; at != nullptr; at = at->next) {
    const DTBELJ_ELEMENT& element = *at;
    const bool drive = PrvIsDriveClass(element.classId);
    if (!drive && !PrvIsLoaderClass(element.classId)) continue;
    _tagDTBOBJECT object{};
    const uint32_t read = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsGetObject(&task->request, &element.key, 0, &object);
    });
    if (read != SVC_OK) continue;
    bool taken = true;
    if (drive) {
      taken = AddDriveEntry(task, status, element, object, &length);
    } else {
      // The loader's class info is read under the database lock.
      SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
        taken = AddLoaderEntry(status, element.key, &length);
        return uint32_t{SVC_OK};
      }));
    }
    if (!taken) break;
  }
  return SVC_OK;
}
