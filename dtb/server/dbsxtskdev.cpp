// Element operations of the device and loader-arm jobs, and the outcome of an element. Each
// operation works on one element of the job's list on its device thread: the device controller
// is asked without the task lock, and the outcome is recorded under it.
#include "dbsxtskdev_int.h"
#include "dcs/device.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

void TraceStart(const DTBELJ_ELEMENT* element) {
  Msg(DTB_TASK_TRACE, "Tsk: Starting operation on %s", element->name);
}

void TraceEnd(const DTBELJ_ELEMENT* element, uint32_t status) {
  Msg(DTB_TASK_TRACE, "Tsk: Ending operation on %s (%lu)", element->name, status);
}

}  // namespace

// ---- Outcomes ----

uint32_t PrvSignalLockedElementComplete(DTBELJ_CTX* context, DTBELJ_ELEMENT* element) {
  if (element->notCounted != 0 || (element->flags & DTB_ELEMENT_DONE) != 0) return SVC_OK;
  element->streamState = 0;
  element->flags |= DTB_ELEMENT_DONE;
  return DtbClsAddLockedTaskCompletion(context->task, 1, nullptr);
}

uint32_t PrvSignalLockedElementFailed(DTBELJ_CTX* context, DTBELJ_ELEMENT* element,
                                      uint32_t status) {
  if (element->notCounted != 0) {
    element->flags |= DTB_ELEMENT_OUT_OF_USE;
    return SVC_OK;
  }
  if ((element->flags & DTB_ELEMENT_DONE) != 0) return SVC_OK;
  element->streamState = 0;
  element->flags |= DTB_ELEMENT_DONE;
  element->result = status;
  return DtbClsAddLockedTaskFailure(context->task, 1, nullptr);
}

uint32_t PrvSignalElementComplete(DTBELJ_CTX* context, DTBELJ_ELEMENT* element) {
  PrvDtbTaskLock(context->task, nullptr, 0);
  const uint32_t status = PrvSignalLockedElementComplete(context, element);
  PrvDtbTaskUnlock(context->task, nullptr, 0);
  return status;
}

uint32_t PrvSignalElementFailed(DTBELJ_CTX* context, DTBELJ_ELEMENT* element, uint32_t status) {
  PrvDtbTaskLock(context->task, nullptr, 0);
  const uint32_t result = PrvSignalLockedElementFailed(context, element, status);
  PrvDtbTaskUnlock(context->task, nullptr, 0);
  return result;
}

// ---- Operations ----

uint32_t PrvPerformArmOp(DTBELJ_CTX* context, DTBELJ_ELEMENT* element) {
  TraceStart(element);
  uint32_t status = SVC_NOT_HANDLED;
  switch (context->task->jobClass) {
    case DTB_JOB_INSERT:
      status = PrvPerformLoaderInsert(context, element);
      break;
    case DTB_JOB_REMOVE:
      status = PrvPerformLoaderRemove(context, element);
      break;
    case DTB_JOB_MOVE:
      status = PrvPerformLoaderMove(context, element);
      break;
    default:
      break;
  }
  TraceEnd(element, status);
  return status;
}

uint32_t PrvPerformDevOp(DTBELJ_CTX* context, DTBELJ_ELEMENT* element) {
  TraceStart(element);
  uint32_t status = SVC_NOT_HANDLED;
  switch (context->task->jobClass) {
    case DTB_JOB_CLEAN:
      status = EntDcsCleanDevice(element->device, element->cleaningArgument);
      break;
    case DTB_JOB_EJECT:
      status = EntDcsEjectMedia(element->device);
      break;
    default:
      break;
  }
  TraceEnd(element, status);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvSignalElementFailed(context, element, status));
  } else {
    SUP_IGNORE_STATUS(PrvSignalElementComplete(context, element));
  }
  return status;
}

// The loader walks need the library's element states and the move table; they come with the
// element job runner, and until then the arm jobs answer 3 and move nothing.
uint32_t PrvPerformLoaderInsert(DTBELJ_CTX*, DTBELJ_ELEMENT*) {
  return SVC_NOT_HANDLED;
}
uint32_t PrvPerformLoaderRemove(DTBELJ_CTX*, DTBELJ_ELEMENT*) {
  return SVC_NOT_HANDLED;
}
uint32_t PrvPerformLoaderMove(DTBELJ_CTX*, DTBELJ_ELEMENT*) {
  return SVC_NOT_HANDLED;
}
