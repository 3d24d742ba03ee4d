// Tasks of the requests that run on after their reply: the task threads, and the restore and
// verify task with the fields of a tape-format record in its packet (dcsxtask.cpp, dcsxrst.cpp).
#pragma once

#include <cstdint>

#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dtb/records.h"
#include "sup/base.h"
#include "sup/guid.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/ticket.h"

// ---- Task threads of the requests that run on after their reply (dcsxtask.cpp) ----
// A task holds its drive (a pin and an internal connection reference) for its whole life.
// `body` runs on the task's thread, `end` after it with the body's status, on every path once
// the thread started; then the drive is let go. A start that fails calls neither: the caller
// keeps `context`. The module's stop cancels every task and returns once all ended.
struct DCS_TASK;
struct DCS_TASK_KIND {
  const char* threadName;
  uint32_t (*body)(DCS_TASK* task, void* context);
  void (*end)(DCS_TASK* task, void* context, uint32_t status);
};
[[nodiscard]] uint32_t PrvDcsInitTasks();
void PrvDcsStopTasks();
// 3 before the init or once a stop began.
[[nodiscard]] uint32_t PrvDcsStartTask(_tagDCSDEV* device, const DCS_TASK_KIND* kind,
                                       void* context);
_tagDCSDEV* PrvDcsTaskDevice(const DCS_TASK* task);
// 66 once the task was cancelled, else 0.
[[nodiscard]] uint32_t PrvDcsTaskCancelled(const DCS_TASK* task);
// The pause between two looks at a paused job: 0 after `milliseconds`, 66 at once on a cancel.
[[nodiscard]] uint32_t PrvDcsTaskPause(DCS_TASK* task, uint32_t milliseconds);
// Cancels the drive's tasks and returns once they let go of it.
uint32_t PrvDcsStopDeviceTasks(_tagDCSDEV* device);
uint32_t PrvDcsTaskCount();
// Test point (sup/fault.h) probed before each timed wait on a task's cancel event, with the event
// and the milliseconds: a probe that answers with a status (0 signalled, 52 timed out) has
// waited itself; kDcsTaskWaitOpen leaves the wait to the event. Tests run long pauses so.
constexpr char kDcsTaskWaitPoint[] = "device task wait";
constexpr uint64_t kDcsTaskWaitOpen = UINT64_MAX;

// ---- Restore and verify task (dcsxrst.cpp) ----
enum : uint32_t {
  DCS_TRACE_RESTORE = 300,
  DCS_TRACE_VERIFY = 301,
  DCS_STATUS_OBJECT_REOPENED = 4408,  // begun again in its slot, or still open at the end
  DCS_STATUS_DAMAGED_MEDIA = 4409,    // no object begins at the item, or a damaged record
  DCS_STATUS_VERIFY_MISMATCH = 4410,
};
// What the task calls in the catalog, on the hosts and on the medium; tests put a scripted
// medium, a recording catalog and host behind it. Null puts the real calls back.
struct DCS_RSTVER_CALLS {
  uint32_t (*allocateContext)(SVC_HANDLE* context);
  uint32_t (*authenticate)(SVC_HANDLE context, const _tagDTBTKT* ticket);
  uint32_t (*connectView)(SVC_HANDLE context, SVC_HANDLE runView, SVC_HANDLE* view);
  uint32_t (*getOption)(SVC_HANDLE view, const SVC_GUID* job, uint32_t* value);
  uint32_t (*getPath)(SVC_HANDLE view, const SVC_GUID* object, uint32_t size, _tagDTBPATH* path);
  void (*releaseCatalog)(SVC_HANDLE context, SVC_HANDLE view);
  uint32_t (*signal)(SVC_HANDLE view, uint8_t* record);  // on 0 the answer replaces the record
  uint32_t (*connectHost)(SVC_HANDLE view, const SVC_GUID* host, const _tagDTBTKT* ticket,
                          SVC_HANDLE* connection, SVC_HANDLE* dummyTask);
  void (*disconnectHost)(SVC_HANDLE connection, SVC_HANDLE dummyTask);
  uint32_t (*allocateObject)(SVC_HANDLE connection, SVC_HANDLE hostTask, SVC_HANDLE* object);
  uint32_t (*openObject)(SVC_HANDLE connection, SVC_HANDLE object, uint32_t mode, uint32_t flags,
                         uint32_t compType, uint32_t value, const _tagDTBPATH* path);
  uint32_t (*writeBuffer)(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer);
  uint32_t (*getReadBuffer)(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO** buffer);
  uint32_t (*putReadBuffer)(SVC_HANDLE connection, SVC_HANDLE object, _tagSYSIO* buffer);
  uint32_t (*closeObject)(SVC_HANDLE connection, SVC_HANDLE object, uint32_t flags);
  uint32_t (*releaseObject)(SVC_HANDLE connection, SVC_HANDLE object);
  uint32_t (*getPosition)(_tagDCSDEV* device, uint32_t kind, DCS_POSITION* position);
  uint32_t (*setPosition)(_tagDCSDEV* device, const DCS_POSITION* position);
  uint32_t (*read)(_tagDCSDEV* device, _tagSYSIO** record);
  uint32_t (*mediaId)(_tagDCSDEV* device, SVC_GUID* media);
};
void PrvDcsSetRstVerCalls(const DCS_RSTVER_CALLS* calls);
// Proves the ticket, connects the run's view, reads the job's options and starts the task; a
// failure is the request's status with nothing left behind.
[[nodiscard]] uint32_t PrvTask_RunRstVer(_tagDCSDEV* device, const DCS_RSTVER_REQUEST* request);
uint32_t PrvRpl_DCS_RSTVER(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                           uint8_t* packet);
// Fields of a tape-format record in its packet, the data header at 60 and the data at 92.
enum : uint32_t {
  DCS_REC_AT_DATA_RATE = 52,
  DCS_REC_AT_TAG = 60,
  DCS_REC_AT_LOG_STR_ID = 64,
  DCS_REC_AT_PHY_STR_ID = 68,
  DCS_REC_AT_COMP_TYPE = 72,
  DCS_REC_AT_CMP_SIZE = 76,
  DCS_REC_AT_UNC_SIZE = 80,
};
