// The streams of a backup list: the runner's stream table (allocation, release, lookup, merge
// and trace of its entries) and the backup list's cuts of a host's tree into streams, with the
// consolidation of a host's streams once its walk has ended.
//
// A stream is opened at each machine, database, file system, volume or mount point, at an
// object flagged to begin its own stream, and among plain files past a count threshold or at
// a file above a size threshold; the walk's enter and leave events make the enclosing stream
// current again. Consolidation merges the volume streams of a host that belong together,
// gathers the large-file streams into one when the group flag asks for it, and folds streams
// that received no data into the first stream that did.
//
// Everything here runs with the task lock held; catalog reads take the database lock inside
// it, never the other way round.
#pragma once

#include <cstdint>

#include "dbsxbvr_int.h"
#include "dbsxfilter_int.h"
#include "dbsximg_int.h"

enum : uint32_t {
  DTB_TRACE_IMGLSTR = 117,
  DTB_STREAM_FORK_BYTES = 536,
  DTB_STATUS_NO_CURRENT_STREAM = 1612,
  // Why the backup list opened a stream.
  DTB_STREAM_REASON_FLAGGED = 1,
  DTB_STREAM_REASON_DATABASE = 2,
  DTB_STREAM_REASON_FILE_SYSTEM = 3,
  DTB_STREAM_REASON_MACHINE = 4,
  DTB_STREAM_REASON_VOLUME = 5,
  DTB_STREAM_REASON_FILE_COUNT = 6,
  DTB_STREAM_REASON_FILE_SIZE = 7,
  // Classes that cut the tree.
  DTB_CLASS_FILE_SYSTEM = 0x600,
  DTB_CLASS_FILE = 0x603,
  DTB_CLASS_MOUNT_POINT = 0x604,
  DTB_CLASS_UNIX_MOUNT = 0x706,
  DTB_OBJECT_FLAG_OWN_STREAM = 0x1000,
  DTB_CLASS_FLAG_KEEP_STREAM = 0x8000,  // a class descriptor flag: never merged away
  DTB_VOLUME_GROUP_INFO = 12,           // otherInfo word at record offset 228
  // Words of the performance settings the backup list reads.
  DTB_PERFORMANCE_COUNT_THRESHOLD = 2,
  DTB_PERFORMANCE_SIZE_THRESHOLD = 3,
  DTB_PERFORMANCE_GROUP_LARGE = 4,
  DTB_CURSOR_ENTER = 0,
  DTB_CURSOR_LEAVE = 1,
};

// ---- The runner's stream table ----
// A new stream {0x1001, 0, 0, next number} of the host, its fork points read through the task's
// request (the database lock taken around the reads); counted for the host and the task.
[[nodiscard]] uint32_t PrvBVRAllocateStream(DTBTSK_BVR* runner, DTBTSK_HOST* host, uint32_t claimed,
                                            uint32_t catalogDatabase, uint32_t forkCount,
                                            const SVC_GUID* forkIds, uint32_t reason,
                                            DTBTSK_STREAM** stream)
    SUP_REQUIRES(runner->task->pMutex);
// 36 when a host is given and the stream is another host's; the list's status for an unknown id.
[[nodiscard]] uint32_t PrvBVRReleaseStream(DTBTSK_BVR* runner, DTBTSK_HOST* host,
                                           const SVC_GUID* streamId)
    SUP_REQUIRES(runner->task->pMutex);
// The host's streams that no data stream has claimed.
uint32_t PrvBVRReleaseAllUnboundStreamsOnHost(DTBTSK_BVR* runner, DTBTSK_HOST* host);
[[nodiscard]] uint32_t PrvBVRFindStream(DTBTSK_BVR* runner, const SVC_GUID* streamId,
                                        DTBTSK_STREAM** stream);
// In list order, the host's first stream whose number is above the given id's; its id replaces
// the given one. 64 when none is left.
[[nodiscard]] uint32_t PrvBVRGetNextStream(DTBTSK_BVR* runner, const SVC_GUID* hostId,
                                           SVC_GUID* streamId, DTBTSK_STREAM** stream);
// The source's fork points, then the target's own, and the source's counts join the target;
// the source is released and *source cleared. On failure both stay as they were.
[[nodiscard]] uint32_t PrvBVRConsolodateStream(DTBTSK_BVR* runner, DTBTSK_HOST* host,
                                               DTBTSK_STREAM* target, DTBTSK_STREAM** source)
    SUP_REQUIRES(runner->task->pMutex);
// Counts the object into the stream's selection; 36 for a stream of another host.
[[nodiscard]] uint32_t PrvBVRAddStreamSelection(DTBTSK_BVR* runner, DTBTSK_HOST* host,
                                                DTBTSK_STREAM* stream, const _tagDTBOBJECT* object);
// The stream's report as continuation lines of the class, when it is enabled; `logLocked`: the
// caller already holds the trace lock of the class.
void PrvBVRLogStreamToTrace(uint32_t traceClass, uint32_t logLocked, DTBTSK_BVR* runner,
                            DTBTSK_STREAM* stream);

// ---- Cutting a host's tree into streams ----
// The per-object step of a backup's host walk (nothing in a verify, a restore or the automatic
// verify): opens the stream the object begins, then counts a selected object into the current
// stream. 1612 when no stream is current.
[[nodiscard]] uint32_t PrvTaskStreamProcessObject(DTB_IMAGE_CONTEXT* context, _tagDTBOBJECT* object)
    SUP_REQUIRES(context->runner->task->pMutex);
// The walk's cursor monitor: event 0 enters an object's children, 1 leaves them; the data is
// the variant whose pointer is the image context.
uint32_t PrvTaskStreamPushPopCallback(uint32_t event, void* data);
// Merges the context's host streams as above, after a walk that succeeded.
[[nodiscard]] uint32_t PrvTaskStreamConsolodateStreams(DTB_IMAGE_CONTEXT* context)
    SUP_REQUIRES(context->runner->task->pMutex);
