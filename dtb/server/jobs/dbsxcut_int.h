// Instances cut by a media change. When a medium ends inside a stream the device controller
// reports where it ended and where the data goes on (signal 50), or where writing failed
// (signal 51). With spanning, objects recorded as starting beyond the end in fact start on the
// continuation medium: their instances move there. Without it, objects reaching beyond the end
// did not reach the medium: their completion is taken back and counted failed.
//
// Each media list entry records its chain: the next medium, the offset (the old medium's end
// minus the position where the data goes on) and the failure position and status. A position
// is carried along the chain as many times as it lies beyond an entry's failure position; an
// entry naming itself as its next medium, or no next medium, ends the chain, and a chain longer
// than the media list is damage (36) rather than a loop followed for ever.
//
// Task lock held throughout; the database lock is taken around each catalog change.
#pragma once

#include <cstdint>

#include "dbsxbvr_int.h"
#include "dbsxsess_int.h"
#include "dcs/protocol.h"

enum : uint32_t {
  DTB_STATUS_MEDIA_ENDED = 4008,  // an object taken back at the end of a medium
  DTB_SIG_UPDATE_POSITIONS = 50,
  DTB_SIG_DEVICE_ERROR = 51,
  DTB_SPAN_SPLIT = 0x10000,
};

struct DTBIMG_ITERATOR;
// The image's records that have an instance on media (0x10000000), a page of 1,024 at a time;
// pages never written are passed over. The next-record call gives 18 after the last.
[[nodiscard]] uint32_t PrvAllocateImageIterator(DTB_TASK_IMAGE* image, DTBIMG_ITERATOR** iterator);
void PrvReleaseImageIterator(DTBIMG_ITERATOR* iterator);
[[nodiscard]] uint32_t LclFindNextImageRecord(DTBIMG_ITERATOR* iterator, DTB_IMAGE_RECORD* record);

// What a media change signal reports.
struct DTB_MEDIA_CUT {
  SVC_GUID endedMedium;         // 100
  SVC_GUID continuationMedium;  // 140, zero for a device error
  uint64_t continuation;        // 156: where the data goes on
  uint64_t end;                 // 164: where the old medium ended or failed
};
void PrvGetMediaCut(const DTBTSK_SIG& signal, DTB_MEDIA_CUT* cut);

// Records the cut on the ended medium's entry of the mount context's media list: its next
// medium and offset, its failure position and status. 64 when the medium is not listed.
[[nodiscard]] uint32_t PrvEOMMarkMediaCut(DTBMNT_CTX* mount, const DTB_MEDIA_CUT& cut,
                                          uint32_t code);

// Maps a position onto the chain: while the start lies strictly beyond the failure position of
// its medium's entry, the entry's offset comes off the start (and off a non-zero end) and the
// medium becomes the entry's next. The lookup's status when a medium is not listed; 36 for a
// chain longer than the media list. Nothing is written on failure.
[[nodiscard]] uint32_t PrvEOMCorrectSpannedObject(DTBMNT_CTX* mount, uint64_t* start, uint64_t* end,
                                                  SVC_GUID* medium);

// Moves the record's instance to its (corrected) medium and start in the device's session: the
// new instance is added first, then the old one deleted, then the record written. A failed add
// changes nothing. The session is pinned by the caller; database lock not held.
[[nodiscard]] uint32_t LclSplitInstance(DTBTSK_BVR* runner, DTB_SESSION_CONTEXT* session,
                                        DTB_IMAGE_RECORD* record);
// The same for any runner: its task, request and image.
[[nodiscard]] uint32_t PrvEOMSplitInstance(DTBTASK* task, const _tagDTBRQU* request,
                                           DTB_TASK_IMAGE* image, DTB_SESSION_CONTEXT* session,
                                           DTB_IMAGE_RECORD* record);
// Takes the record's completion back: failed with the code for the task and the host, its
// instance deleted, the completed counts of task, host and medium lowered.
[[nodiscard]] uint32_t LclRestartInstance(DTBTSK_BVR* runner, DTB_SESSION_CONTEXT* session,
                                          DTB_IMAGE_RECORD* record, uint32_t code)
    SUP_REQUIRES(runner->task->pMutex);
// Both signals' work on the backup's image: with span mode 0x10000 the instances starting
// beyond the end move onto the chain, their media entries' completed counts with them; with 0
// those ending beyond it are taken back with the code. The session's pending instances are
// written first.
[[nodiscard]] uint32_t LclUpdateSignalledInstances(DTBTSK_BVR* runner, const DTBTSK_SIG& signal,
                                                   DTBTSK_DEVICE* device, uint32_t spanMode,
                                                   uint32_t code)
    SUP_REQUIRES(runner->task->pMutex);
// Signals 50 and 51 of a backup task (task lock held); other job classes: 3 and 0.
[[nodiscard]] uint32_t PrvCatch_LtfUpdatePositions(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_LtfDeviceError(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
