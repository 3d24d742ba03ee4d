// The task client: what the data movers send the catalog about a running task. Task signals
// carry the 228-byte task signal record ("dtb/records.h"); the pre-allocated streams of a
// backup are walked one by one; a job command's result is logged once.
//
// Command result BVR_PREPOSTCMD_RESULT, 8216 bytes, little-endian:
//   0 u32 executed (1 once started)   4 u32 logged (1 once handed to the catalog)
//   8 u32 exit code                  12 u32 execution status (0 when the command ran)
//  16 8192 output, zero-terminated UTF-8   8208 u32 start time   8212 u32 end time
#pragma once

#include "dtb/records.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_COMMAND_OUTPUT_BYTES = 8192,
  DTB_COMMAND_RESULT_BYTES = 8216,
  DTB_COMMAND_PRE = 0,
  DTB_COMMAND_POST = 1,
  DTB_COMMAND_FAILURE = 2,
  DTB_TASK_TEXT_BYTES = 256,
  DTB_STATUS_CAPACITY = 123,  // the caller's array is too small; the capacity says how large
};

struct BVR_PREPOSTCMD_RESULT {
  uint32_t executed;
  uint32_t logged;
  uint32_t exitCode;
  uint32_t status;
  char output[DTB_COMMAND_OUTPUT_BYTES];
  uint32_t startTime;
  uint32_t endTime;
};

SUP_STATUS DtbClsPut_BVR_PREPOSTCMD_RESULT(const BVR_PREPOSTCMD_RESULT* record, uint32_t capacity,
                                           uint8_t* bytes);
// 36 for fewer than 8216 bytes or an output not terminated inside its field.
SUP_STATUS DtbClsGet_BVR_PREPOSTCMD_RESULT(const uint8_t* bytes, uint32_t size,
                                           BVR_PREPOSTCMD_RESULT* record);

// TASK_SIGNAL through the view's request frame; on 0 the answer replaces the record, on any
// other status the record stays as it was sent.
SUP_STATUS EntTaskSignal(SVC_HANDLE view, DTBTSK_SIG* record);

// A task signal sent without waiting for its answer. The caller embeds the record in its own
// state, which must outlive the answer: `answered` is called once, on whichever thread reads
// the answer (a later request on the view's connection, EntSettleViewRequests or the
// connection's release), and must not send requests itself. `record` is the answer for
// status 0, else null.
struct DTB_TASK_SIGNAL_ANSWER {
  void (*answered)(DTB_TASK_SIGNAL_ANSWER* answer, uint32_t status, const DTBTSK_SIG* record);
};
// TASK_SIGNAL on the view's connection, tried once; the status of the send. `answered` is
// called only when it is 0, at once on an in-process catalog.
SUP_STATUS EntPostTaskSignal(SVC_HANDLE view, const DTBTSK_SIG* record,
                             DTB_TASK_SIGNAL_ANSWER* answer);
// Reads the answers of every request posted on the view's connection, each told to its owner.
// 0, or the connection's failure, which each owner still waiting was told.
SUP_STATUS EntSettleViewRequests(SVC_HANDLE view);
// The next pre-allocated stream of the node after the cursor. 123 when *capacity is below the
// stream's fork point count: *capacity becomes the count and nothing else is written. On 0
// the cursor becomes the stream's id and the fork points and stream word are stored. 64 when
// no stream is left.
SUP_STATUS EntTaskGetNextPreAllocatedStream(SVC_HANDLE task, SVC_HANDLE view, const SVC_GUID* node,
                                            SVC_GUID* cursor, uint32_t* streamWord,
                                            uint32_t* capacity, SVC_GUID* forkPoints);
// The job object record of the task (536 bytes). Tried once.
SUP_STATUS EntGetTaskObjectFromHandle(SVC_HANDLE view, SVC_HANDLE task, _tagDTBOBJECT* object);
// Text 1 the task's name, text 2 the name of the owner of the job's queued object, text 3 the
// run-as user's name, each cut to its size; a null text is skipped. Tried once.
SUP_STATUS EntGetTaskNameFromHandle(SVC_HANDLE view, SVC_HANDLE task, uint32_t size1, char* text1,
                                    uint32_t size2, char* text2, uint32_t size3, char* text3);
// Logs a job command's result in the task's log. Tried once.
SUP_STATUS EntTaskLogCommandResult(SVC_HANDLE view, SVC_HANDLE task, uint32_t kind,
                                   const SVC_GUID* command, const SVC_GUID* host,
                                   const BVR_PREPOSTCMD_RESULT* result);
