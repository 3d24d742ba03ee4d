// The copy runner of media copy jobs (and of the virtual-library copy jobs that archiving
// schedules): it pairs a free source drive holding an unused source medium with a free
// destination drive holding a usable medium and has the device controller copy the whole
// medium, one pair thread per pair; signals 66 (an object copied) and 67 (the copy's end) turn
// into the new medium's image records and the task's counts.
//
// Signal 66 fields: 52 the source drive; 68 the destination drive; 100 the object; 132 the
// device stream slot; 136 throughput; 140 the destination medium; 156 and 164 the position
// parts; 176 and 180 the instance attributes; 184 the extra attribute; 188 the size; the new
// instance id at 224 (u32), 200 (low u16), 196 (high u16), 208 and 204. Signal 67: 52 the
// source drive, 212 the copy's end status.
// Image record of a copied object: object, instance id, attributes (56, 58), medium, both
// position parts, the device stream slot at 92, the extra attribute at 96, the size, flag
// 0x10000000 and no failure.
//
// Locks: the task lock guards the context's lists and figures; the database lock is taken
// inside it around catalog calls only. Neither is held across a device controller call or a
// wait. The copy job's encryption record is a secret: never traced or logged, wiped before
// the context is freed.
#pragma once

#include <cstdint>
#include <vector>

#include "dbsxbvr_int.h"
#include "dbsxcpy_int.h"

enum : uint32_t {
  DTB_SIGNAL_COPY_OBJECT = 66,
  DTB_SIGNAL_COPY_END = 67,
  DTB_CPY_ACTION = 0x8000000,
  DTB_CPY_ACTION_SOURCE_MEDIA = 1,
  DTB_CPY_ACTION_DESTINATION_MEDIA = 2,
  DTB_CPY_ACTION_DESTINATION_DEVICE = 3,
  DTB_CPY_ACTION_SOURCE_DEVICE = 4,
  DTB_CPY_STATUS_SAME_DEVICE = 1048,
  DTB_CPY_STATUS_NO_DEVICE = 1040,
  DTB_CPY_STATUS_DROPPED = 51,
  DTB_CPY_STATUS_MEDIA_USED = 1046,
  DTB_CPY_RELEASE_PAIR = 7,  // close, release the buffer, dismount
  DTB_CPY_RELEASE_ALL = 15,  // and disconnect
  DTB_CPY_RELEASE_ALERT = 0x37,
  DTB_CPY_STEP_MS = 1000,
  DTB_CPY_START_STEP_MS = 250,
  DTB_MSG_CPY_SOURCE_MEDIA = 0x2800F7,
  DTB_MSG_CPY_DESTINATION_MEDIA = 0x2800F8,
  DTB_MSG_CPY_BOOTABLE = 0x2800D9,
  DTB_MSG_CPY_NO_BOOT_TRACK = 0x2800DA,
};

// What a drive of the copy has done, and the encryption a destination drive takes over from
// its pair's source medium (a secret, wiped with the context). One per drive of both lists,
// made once the lists stand, so the drives' pointers into it stay valid.
struct DTBCPY_FIGURES {
  const DTBTSK_DEVICE* device;
  SVC_GUID currentObject;
  uint32_t objects;
  uint64_t bytes;
  DTBMNT_ENCRYPTION inherited;
};

// The runner context ("Dtb: Copy Task"), the task's runner data while it runs.
struct DTBTSK_COPY {
  DTBTASK* task;
  SVC_TAGGED_LIST sourceDevices;
  SVC_TAGGED_LIST sourceMedia;
  SVC_TAGGED_LIST destinationDevices;
  SVC_TAGGED_LIST destinationMedia;
  DTBMNT_CTX source;
  DTBMNT_CTX destination;
  uint8_t options[DTB_CPY_OPTIONS_BYTES];
  uint8_t encryption[DTB_CPY_ENCRYPTION_BYTES];  // a secret
  DTB_TASK_IMAGE image;
  bool listsBuilt;
  std::vector<DTBCPY_FIGURES> figures;
};

// The status report's entries (task lock held). 0.
uint32_t PrvGetTaskStatus_Copy(DTBTASK* task, DTBTSK_STATUS* status);
// The device-side media session of a running copy's target drive, kept with that drive's
// entry: 1001 for a handle naming no task or a task of another connection, 64 when the task
// holds no such target drive.
[[nodiscard]] uint32_t DtbClsCopySetSession(SVC_HANDLE connection, SVC_HANDLE handle,
                                            const SVC_GUID& key, SVC_HANDLE session);
// Request COPY_SET_SESSION (41).
uint32_t PrvRpl_DTB_COPY_SET_SESSION(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                                     uint8_t* packet);

// Signals 66 and 67 (task lock held).
[[nodiscard]] uint32_t PrvCatch_CpyCompletedObject(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
[[nodiscard]] uint32_t PrvCatch_CpyDeviceEnd(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);

// The pieces, task lock held unless said otherwise.
// The lists and both mount contexts from the options; 1048 when the only source and the only
// destination drive are one drive. A failure frees what was built.
[[nodiscard]] uint32_t LclInitCopy(DTBTSK_COPY* copy) SUP_REQUIRES(copy->task->pMutex);
void LclDeinitCopy(DTBTSK_COPY* copy) SUP_REQUIRES(copy->task->pMutex);
// The copy's device-alert handler, in both mount contexts.
uint32_t LclSignalAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t code,
                        uint32_t replyMode) SUP_REQUIRES(context->task->pMutex);
// Marks both drives and their media in use and starts the pair's thread.
[[nodiscard]] uint32_t LclStartDevice(DTBTSK_COPY* copy, DTBTSK_DEVICE* source,
                                      DTBTSK_DEVICE* destination) SUP_REQUIRES(copy->task->pMutex);
// A pair's end: the source medium completed or failed with the status, both media processed.
[[nodiscard]] uint32_t PrvCpySignalMediaComplete(DTBTSK_COPY* copy, DTBTSK_DEVICE* source,
                                                 DTBTSK_DEVICE* destination, uint32_t status)
    SUP_REQUIRES(copy->task->pMutex);
// Every source medium not processed counts as not attempted.
void LclSignalAllMediaNotAttempted(DTBTSK_COPY* copy) SUP_REQUIRES(copy->task->pMutex);
// The media sections of the job log and the bootable-media warning (database lock taken).
void LclLogMediaResults(DTBTSK_COPY* copy);
// Waits, the task lock given up in bounded steps, until no pair runs; a cancel marks every
// drive's connection dead so the pairs end.
void LclWaitForAllDevices(DTBTSK_COPY* copy) SUP_REQUIRES(copy->task->pMutex);
