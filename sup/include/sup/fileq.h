// Asynchronous file operation queues: copies and deletions handed to a queue and carried out
// in order by the queue's own service thread while the caller goes on and polls for completion.
#pragma once

#include "sup/base.h"
#include "sup/list.h"
#include "sup/pathmap.h"

enum : uint32_t {
  SVC_ASYNC_COPY = 0,
  SVC_ASYNC_DELETE = 1,
  // A copy whose places are resolved only when it runs, as PrvCopyFileBeneath resolves them: a
  // path under a map other than 0 stays relative and is opened beneath the map's directory
  // then, so that no link swapped in while the entry waits leads out of the map.
  SVC_ASYNC_COPY_BENEATH = 2,  // any other operation does nothing and counts as a success
};

// One queued operation. Paths are native: a map given to the add is resolved then, so both
// maps of a queued entry are 0; a copy beneath keeps its maps and its paths as given. The
// result is 0 until the operation has run.
struct _tagASYNCENTRY {
  SVC_LIST_ITEM links;
  uint32_t operation;
  uint32_t continueOnError;  // non-zero: a failure does not stop the queue
  uint32_t sourceMap;
  char sourcePath[SVC_PATH_BYTES];
  uint32_t destinationMap;
  char destinationPath[SVC_PATH_BYTES];
  uint32_t result;
};
typedef _tagASYNCENTRY SVC_ASYNC_ENTRY;

// Creates a queue (an ASYNC_CONTEXT handle) with its service thread and lock, all named after
// the name. On failure nothing is left and *context is 0.
SUP_STATUS SvcAsyncAllocateContext(const char* name, SVC_HANDLE* context);
// Stops the thread once the entry in hand is done, drops the waiting entries, frees the queue
// and sets *context to 0. A queue stopped on a failure is let go first.
SUP_STATUS SvcAsyncReleaseContext(SVC_HANDLE* context);
// Appends an operation and wakes the thread. With a map other than 0 the path is appended to
// the map's directory as an entry (a leading separator included), except for a copy beneath;
// the destination counts only for a copy. 36 for a missing path, 96 for a path that does not
// fit; nothing is queued then.
SUP_STATUS SvcAsyncAddToQueue(SVC_HANDLE context, uint32_t operation, uint32_t continueOnError,
                              PATH_MAP sourceMap, const char* sourcePath, PATH_MAP destinationMap,
                              const char* destinationPath);
// Drops every waiting entry, sets both counts to 0 and resumes. An entry in hand still finishes
// and raises the processed count.
SUP_STATUS SvcAsyncResetQueue(SVC_HANDLE context);
// Clears the failed entry, so a queue stopped on it goes on with the next entry.
SUP_STATUS SvcAsyncResumeQueue(SVC_HANDLE context);
// The counts of entries added and finished; either output may be null.
SUP_STATUS SvcAsyncGetAsyncEntryStatistics(SVC_HANDLE context, uint32_t* added,
                                           uint32_t* processed);
// 1 when every added entry has finished or the queue is stopped on a failure (and for a handle
// that cannot be pinned), else 0. *failed (may be null) receives the entry that stopped the
// queue, all zero when none.
SUP_EXPORT uint32_t SvcAsyncIsQueueComplete(SVC_HANDLE context, SVC_ASYNC_ENTRY* failed);
