// The work pool: short jobs (work items) run on shared kernel worker threads, with handles to
// ask whether an item has completed, wait for its result, cancel it or let it go.
#pragma once

#include "sup/base.h"
#include "sup/variant.h"

enum : uint32_t {
  SVC_WORK_MAX_ARGUMENTS = 16,  // further arguments are dropped
  SVC_WORK_NAME_BYTES = 256,
  SVC_WORK_MAX_WORKERS = 32,
};

// Called on a worker with the item's handle and its own copy of the arguments; the status is
// the item's result.
typedef uint32_t (*SVC_WORK_ROUTINE)(SVC_HANDLE item, uint32_t argumentCount,
                                     SVC_VARIANT* arguments);

// Queues a job. The variants are copied, not the data they point to. The owner (an INSTANCE
// handle, or 0) is pinned around the call; when it cannot be pinned the routine is not
// called and the pin status is the result. Without a place for the handle the item is given
// up at once. 23 once the pool stops accepting.
SUP_STATUS SvcSubmitWork(SVC_WORK_ROUTINE routine, const char* name, SVC_HANDLE owner,
                         uint32_t argumentCount, const SVC_VARIANT* arguments, SVC_HANDLE* item);
// 1 when the item has completed or the handle no longer names an item of the caller, else 0.
SUP_EXPORT uint32_t SvcHasWorkCompleted(SVC_HANDLE item);
// 24 once cancellation was asked for, else 0; a routine asks with its own handle.
SUP_STATUS SvcHasWorkBeenCancelled(SVC_HANDLE item);
// Waits for the item, gives it up and clears the caller's handle; the item's result, 36 for a
// zero handle, or the handle's failure.
SUP_STATUS SvcWaitForWorkToComplete(SVC_HANDLE* item);
// A queued item completes at once with 24 without running; a running one is asked to stop.
SUP_STATUS SvcCancelWork(SVC_HANDLE item);
// Gives the item up: at once when it has completed, else when it completes.
SUP_STATUS SvcDetachWork(SVC_HANDLE item);
