// Element operations of the device and loader-arm jobs. Each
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
