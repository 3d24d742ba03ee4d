// Tasks: the task record, its catalog calls, the task requests, the messages a task sends its
// class drivers and the host reports to the catalog (odsxtask.cpp, odsxmsg.cpp, odsxktask.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "dtb/records.h"
#include "dtb/task.h"
#include "odsx_int.h"
#include "odsxcmd_int.h"
#include "odsxflt_int.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/guid.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/lockguard.h"
#include "sup/pinned.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/threadsafety.h"
#include "sup/ticket.h"
#include "sup/variant.h"

// ---- Catalog calls of a task (odsxtask.cpp) ----
// Behind one table: the client calls by default, the test's own in tests.
struct ODS_CATALOG_CALLS {
  uint32_t (*allocateContext)(SVC_HANDLE* context);
  uint32_t (*authenticate)(SVC_HANDLE context, const _tagDTBTKT* ticket);
  uint32_t (*connectView)(SVC_HANDLE context, SVC_HANDLE view, SVC_HANDLE* taskView);
  uint32_t (*getObject)(SVC_HANDLE view, const SVC_GUID* objectId, DTBOBJECT* object);
  uint32_t (*getProperty)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t property,
                          uint32_t size, void* value);
  uint32_t (*objectRights)(const _tagDTBTKT* ticket, const SVC_GUID* objectId, uint32_t* rights);
  uint32_t (*stopJob)(SVC_HANDLE view, const SVC_GUID* job, uint32_t code);
  uint32_t (*logCommandResult)(SVC_HANDLE view, SVC_HANDLE catalogTask, uint32_t type,
                               const SVC_GUID* objectId, const SVC_GUID* hostId,
                               const BVR_PREPOSTCMD_RESULT* result);
  uint32_t (*releaseView)(SVC_HANDLE view);
  uint32_t (*releaseContext)(SVC_HANDLE context);
  // GET_PATH of the object, from the catalog's root.
  uint32_t (*getPath)(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t size, DTBPATH* path);
  // One host report request on the connection of the view: `packet` is the whole request of
  // `length` bytes, its 20-byte header left for the sender.
  uint32_t (*hostReport)(SVC_HANDLE view, uint32_t command, const uint8_t* packet, uint32_t length);
};
const ODS_CATALOG_CALLS& PrvOdsCatalog();
// Null puts the client calls back.
void PrvOdsSetCatalogCalls(const ODS_CATALOG_CALLS* calls);

// ---- Tasks (odsxtask.cpp) ----
enum : uint32_t {
  ODS_TASK_PAUSED = 0x1,
  ODS_TASK_CANCELLED = 0x2,
  ODS_CLASS_IDS = 4096,
  ODS_JOB_OPTIONS_PROPERTY = 0x10208,
  ODS_JOB_OPTIONS_BYTES = 31,
  ODS_CATALOG_SETTING_PROPERTY = 0x1022B,
  ODS_SET_PROPERTY = 0x20010880,
  ODS_SET_PROPERTY_BYTES = 1568,
  ODS_ROTATION_SET_AT = 272,
  ODS_COPY_SET_AT = 1056,
  ODS_PAUSE_STEP_MS = 1000,
};

struct ODS_BACKUP_STREAM;

enum : uint32_t {
  ODS_TASK_SPARE_BUFFERS = 5,  // one object's pool
};

struct _tagODSTSK {
  SVC_HANDLE handle;
  SVC_HANDLE lock;         // 0 in a dummy task
  SVC_SEMAPHORE* lockPin;  // its record, pinned while the lock exists
  std::atomic<uint32_t> released;
  std::atomic<uint32_t> releaseBegun;  // set before the release waits, so TASK gives 66
  std::atomic<uint32_t> enforceOrder;
  std::atomic<uint32_t> flags;
  uint32_t startTime;
  SVC_HANDLE catalogTask;
  SVC_HANDLE view;
  SVC_HANDLE context2;
  SVC_HANDLE context1;
  SVC_HANDLE taskView;
  SVC_HANDLE jobLog;
  SVC_GUID jobId;
  uint32_t verify;
  uint32_t jobClass;
  DTBOBJECT job;
  uint8_t jobOptions[ODS_JOB_OPTIONS_BYTES];
  uint32_t catalogSetting;
  std::atomic<uint32_t> runningStreams;
  _tagDTBTKT ticket;
  std::atomic<uint32_t> restoreEndFlags;
  std::atomic<uint32_t> classBits[ODS_CLASS_IDS];
  SVC_VARIANT classData[ODS_CLASS_IDS];  // a class driver's own value per task
  SVC_HANDLE command;
  SVC_HANDLE macroContext;
  ODS_MACRO_VALUES keys;
  DTBOBJECT host;
  SVC_GUID hostId;
  uint32_t displayPaths;
  ODS_FILTER_LIST exclude;
  ODS_FILTER_LIST include;
  uint32_t dummy;
  uint32_t foreign;  // a host task the catalog started here: served to its own ticket only
  SVC_HANDLE wake;   // signal event that a cancel sets, so a pause step ends at once
  // The backup: the stream list under the task lock, the backup threads other than the streams
  // (throttlers and machine post commands) and the event each ending backup thread signals,
  // which the release waits on.
  ODS_BACKUP_STREAM* streams SUP_GUARDED_BY(lockPin);
  std::atomic<uint32_t> throttlers;
  SVC_HANDLE backupEnded;
  // Pool buffers a released object of the task left for its next objects, which take them
  // rather than allocating and clearing fresh ones; a slot is filled or emptied by one
  // exchange, so no lock guards them. The task's end frees what is left.
  std::atomic<_tagSYSIO*> spareBuffers[ODS_TASK_SPARE_BUFFERS];
};

// Holds a task's lock "Ods: Task Lock" for its scope. A dummy task has no lock: the guard then
// takes nothing, and what the lock guards is the caller's alone or atomic.
class SUP_SCOPED_CAPABILITY OdsTaskLock {
 public:
  explicit OdsTaskLock(_tagODSTSK* task) SUP_ACQUIRE(task->lockPin) : task_(task) {
    if (task_->lock == 0) return;
    const uint32_t status = SvcLockResourceEx(task_->lock, task_->lockPin);
    if (status != SVC_OK) SvcLockCallFailed(task_->lock, status, "take");
  }
  ~OdsTaskLock() SUP_RELEASE() {
    if (task_->lock == 0) return;
    const uint32_t status = SvcUnlockResourceEx(task_->lock, task_->lockPin);
    if (status != SVC_OK) SvcLockCallFailed(task_->lock, status, "give-back");
  }
  OdsTaskLock(const OdsTaskLock&) = delete;
  OdsTaskLock& operator=(const OdsTaskLock&) = delete;

 private:
  _tagODSTSK* task_;
};

[[nodiscard]] uint32_t PrvAllocateOdsTask(SVC_HANDLE connection, const SVC_GUID* job,
                                          SVC_HANDLE catalogTask, SVC_HANDLE view,
                                          SVC_HANDLE jobLog, uint32_t startTime,
                                          const _tagDTBTKT* ticket, SVC_HANDLE* handle);
[[nodiscard]] uint32_t PrvAllocateDummyOdsTask(SVC_HANDLE connection, SVC_HANDLE view,
                                               const _tagDTBTKT* ticket, SVC_HANDLE* handle);
uint32_t PrvReleaseOdsTask(SVC_HANDLE handle, uint32_t jobStatus);
uint32_t PrvReleaseDummyOdsTask(SVC_HANDLE handle);
[[nodiscard]] uint32_t PrvGetOdsTaskEx(SVC_HANDLE handle, _tagODSTSK** task);
uint32_t PrvPutOdsTaskEx(SVC_HANDLE handle, _tagODSTSK** task);
// A task pinned for a scope, as PrvGetOdsTaskEx and PrvPutOdsTaskEx pin and unpin it.
using OdsPinnedTask = PrvPinned<_tagODSTSK, ODS_HANDLE_TASK>;
// Sets the cancel bit and wakes a paused check.
void LclTaskCancel(_tagODSTSK* task);
// Test point (sup/fault.h) of the pause step, ODS_PAUSE_STEP_MS: tests shorten it.
constexpr char kOdsPauseStepPoint[] = "data stream pause step";

// The task requests.
uint32_t PrvRpl_ODS_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_ALLOCATE_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_RELEASE_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_ALLOCATE_DUMMY_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_RELEASE_DUMMY_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_RUN_BACKUP_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);
uint32_t PrvRpl_ODS_SCAN(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*);

// ---- Statuses and limits of the objects and class drivers ----
enum : uint32_t {
  ODS_STATUS_BAD_CLASS = 3000,
  ODS_STATUS_END_OF_STREAM = 3003,
  ODS_STATUS_CLASS_TAKEN = 3033,
  ODS_STATUS_BUSY = 3161,
  ODS_CLASS_COUNT = ODS_CLASS_IDS,
  ODS_DEFAULT_STREAMS = 16,
  ODS_JOB_CLASS_RESTORE = 833,
};

// The begin bits of a task's classes.
enum : uint32_t {
  ODS_BEGIN_BACKUP = 0x1,
  ODS_BEGIN_RESTORE = 0x2,
  ODS_BEGIN_VERIFY = 0x4,
  ODS_BEGIN_SNAPSHOT = 0x8,
  ODS_BEGIN_RESTORE_SELECTION = 0x10,
};

// The flags word of the job options, which a deferred open adds to its object's flags.
inline uint32_t PrvJobOptionFlags(const _tagODSTSK* task) {
  return bytes::GetU32(task->jobOptions);
}
// The compression type of the job's buffers: the fifth word of the job options.
inline uint32_t PrvJobOptionCompression(const _tagODSTSK* task) {
  return bytes::GetU32(task->jobOptions + 16);
}

// Task messages to the class drivers (odsxmsg.cpp): the TASK request's message numbers.
enum : uint32_t {
  ODS_MSG_BEGIN_SNAPSHOT = 16,
  ODS_MSG_END_SNAPSHOT = 17,
  ODS_MSG_BEGIN_BACKUP = 32,
  ODS_MSG_END_BACKUP = 33,
  ODS_MSG_BEGIN_RESTORE = 48,
  ODS_MSG_END_RESTORE = 49,
  ODS_MSG_BEGIN_VERIFY = 64,
  ODS_MSG_END_VERIFY = 65,
  ODS_MSG_RESTORE_SELECTION = 80,
  ODS_EVENT_TASK_MESSAGE = 0x70001,
  ODS_ALERT_REBOOT_RESTORE = 3254,
  ODS_ALERT_REBOOT_NODE = 3255,
  ODS_ALERT_REBOOT_RESTORE_FLAGS = 0x11020001,
  ODS_ALERT_REBOOT_NODE_FLAGS = 0x1020001,
  ODS_RESTORE_END_REBOOT_RESTORE = 0x4,
  ODS_RESTORE_END_REBOOT_NODE = 0x2,
  ODS_JOB_LOG_ERROR_SECTION = 0x2000000,
};
[[nodiscard]] uint32_t PrvTask_BeginSnap(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_EndSnap(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_BeginBackup(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_EndBackup(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_BeginRestore(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_EndRestore(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_BeginVerify(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_EndVerify(SVC_HANDLE task);
[[nodiscard]] uint32_t PrvTask_RestoreSelection(SVC_HANDLE task);
// The handler of a TASK message number; 3 for a number outside the table.
[[nodiscard]] uint32_t PrvOdsTaskMessage(uint32_t message, SVC_HANDLE task);

// Host reports to the catalog (odsxktask.cpp): catalog commands 70 to 72, each the 20-byte
// header, the catalog task handle at 20, the host id at 28 (byte-ordered), a u32 at 44 and, for
// the filter figures, a u64 at 48.
enum : uint32_t {
  ODS_HOST_SET_STATE = 70,
  ODS_HOST_SET_FILTER_TOTALS = 71,
  ODS_HOST_SET_FILTER_DELTA = 72,
  ODS_HOST_REPORT_TASK_AT = 20,
  ODS_HOST_REPORT_HOST_AT = 28,
  ODS_HOST_REPORT_COUNT_AT = 44,
  ODS_HOST_REPORT_TOTAL_AT = 48,
  ODS_HOST_STATE_BYTES = 48,
  ODS_HOST_FILTER_BYTES = 56,
};
// Builds the report of the task into `packet` (`length` bytes, 48 or 56) and sends it through
// the catalog table; 36 for another length, the pin's status for a task being released.
[[nodiscard]] uint32_t PrvOdsSendHostReport(SVC_HANDLE task, uint32_t command, uint32_t length,
                                            uint32_t count, uint64_t total);
// The client side of the table's host report: the view's connection, one scoped command.
[[nodiscard]] uint32_t PrvOdsHostReportRequest(SVC_HANDLE view, uint32_t command,
                                               const uint8_t* packet, uint32_t length);
