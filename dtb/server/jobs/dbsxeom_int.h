// End of media and media change. The device controller reports the end of a medium (signal
// 49) and the end of the data on a medium (signal 48) while it writes or reads a tape-format
// session, and repeats the signal every 3 s while the catalog answers 1055; the catalog changes
// the medium on a thread of its own and answers 1056 once the new one is ready.
//
// Signal record fields read here (byte offsets): 52 the device, 140 the medium that ended
// (end of data), 176 the span flags word (end of data).
//
// Locks: the signal handlers run with the task lock held (the signal dispatcher takes it). The
// change thread holds it except around every device controller call, every catalog call and
// every wait, and rereads the device's bits after each. A reservation of the runner context
// travels with the thread, so the release of all devices waits for its end.
#pragma once

#include <cstdint>

#include "dbsxbvr_int.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_SIG_END_OF_DATA = 48,
  DTB_SIG_END_OF_MEDIA = 49,
  DTB_EOM_SPAN_FLAGS_WORD = 5,  // offset 176 of the signal record
  DTB_EOM_CONTINUATION_AT = 1024,
  DTB_EOM_CONTINUATION_POSITION_AT = 1040,
  DTB_EOM_STACK_BYTES = 0x20000,
  DTB_EOM_RETRY_MS = 10000,
  DTB_EOM_ALERT_READ = 1403,
  DTB_EOM_ALERT_WRITE = 1413,
  DTB_EOM_ALERT_FLAGS = 0x1040005,
  DTB_EOM_STATUS_NO_CHANGE = 105,
  DTB_EOM_STATUS_RELEASED = 1607,
  DTB_EOM_TRACE_JOB = 101,
};

// Signal 49: a backup with spanning changes the medium (1055, then 1056), without it 4008; any
// class but backup 3. The refused reservation or a missing device is the answer.
[[nodiscard]] uint32_t PrvCatch_LtfEndOfMedia(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
// Signal 48: without spanning 4042; restore, verify and a backup's automatic verify change the
// medium to the one the old medium's spanning record names (4042 when it names none); a
// backup's main phase and every other class 3.
[[nodiscard]] uint32_t PrvCatch_LtfEndOfData(DTBTASK* task, DTBTSK_SIG* signal)
    SUP_REQUIRES(task->pMutex);
// The span flags of the job class: a backup's from its job option, restore and verify always;
// 105 for a class without media changes.
[[nodiscard]] uint32_t LclCheckSpanMode(DTBTASK* task, uint32_t* spanFlags);

// The polling answer of one device, from its bits: the kept failure, 1056 once (the finished
// bit goes), 1055 while a change runs; else a change starts and 1055. Task lock held.
[[nodiscard]] uint32_t LclLoadNewMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device)
    SUP_REQUIRES(context->task->pMutex);
// Starts the change thread with a reservation of its own; a thread that cannot start marks the
// device dead with the failure as its alert code. Task lock held.
[[nodiscard]] uint32_t LclSwapMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device)
    SUP_REQUIRES(context->task->pMutex);
// The change thread (cells: context, device, pinned task). Neither lock held on entry.
uint32_t LclSwapMediaThread(uint32_t count, SVC_VARIANT* arguments);

// Between two attempts to get a new medium ready the task waits at most DTB_EOM_RETRY_MS on its
// wake event, which a stop signals. Test point (sup/fault.h) probed before that wait with the
// task and the milliseconds: a probe that answers 1 has waited itself.
constexpr char kDtbEomRetryWaitPoint[] = "catalog media retry wait";
