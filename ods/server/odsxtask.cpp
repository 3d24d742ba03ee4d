// Data stream tasks: the host-side twin of a catalog job run, and its light dummy form. A
// task logs in to the catalog with the runner's ticket, reads its job and host, prepares the
// job's commands and carries the cancel and pause flags; its release runs the post or fail
// command. Also the catalog calls a task makes, behind one table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/task.h"
#include "dtb/view.h"
#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "odsx_int.h"
#include "odsxbkp_int.h"
#include "odsxcls_int.h"
#include "odsxcmd_int.h"
#include "odsxflt_int.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/fault.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/macro.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/ticket.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

// Makes, serves and ends the record that stands for a job run on this host. An allocation builds
// the record behind a handle, logs in to the catalog, loads what the job needs and marks the
// handle ready last, so others get a complete task. Users pin the task by handle and put it back;
// the cancel and pause flags, with the wake event, reach them through OdsClsCheckTaskCancel.
// PrvReleaseOdsTask reverses this in a strict order: refuse new work, cancel, join the threads,
// drop objects, wait for the pins, run the end command and free.
constexpr char kTaskTag[] = "Ods: Task Control";
constexpr char kDummyTag[] = "Ods: Dummy task";
constexpr char kLockName[] = "Ods: Task Lock";
constexpr char kWakeName[] = "Ods: Task wake";
constexpr char kMacroTag[] = "Ods: Custom ods task macros";
constexpr uint32_t kViewKind = 7;
// The catalog's fixed object 0xFFFF0000: {0x1002, 0, 0, 0xFFFF0000}.
constexpr SVC_GUID kCatalogSettingObject{{0x1002, 0, 0, 0xFFFF0000}};
constexpr uint32_t kReleaseReportMs = 180000;
constexpr uint32_t kDisplayTraceFirst = 200;
constexpr uint32_t kDisplayTraceLast = 204;

// ---- The catalog client's calls ----

uint32_t ConnectView(SVC_HANDLE context, SVC_HANDLE view, SVC_HANDLE* taskView) {
  return EntConnectView(context, view, 0, nullptr, taskView);
}

uint32_t GetObject(SVC_HANDLE view, const SVC_GUID* id, DTBOBJECT* object) {
  return EntGetObject(view, id, 0, object);
}

uint32_t GetProperty(SVC_HANDLE view, const SVC_GUID* id, uint32_t property, uint32_t size,
                     void* value) {
  return EntGetProperty(view, id, property, size, 0, value);
}

// The context is released even when the logout fails, and the logout's error is the one that is
// kept.
uint32_t LogOut(SVC_HANDLE context) {
  const uint32_t status = EntLogout(context);
  const uint32_t released = EntReleaseContext(context);
  return status != SVC_OK ? status : released;
}

// The rights the ticket's login holds on the object, read through a login of its own.
uint32_t ObjectRights(const _tagDTBTKT* ticket, const SVC_GUID* id, uint32_t* rights) {
  // The task's own view is not used, so the answer rests on the given ticket alone. The rights are
  // written only on success, and the view is released before the context it was made from.
  SVC_HANDLE context = 0;
  uint32_t status = EntAllocateContext(&context);
  if (status != SVC_OK) return status;
  SVC_HANDLE view = 0;
  status = EntAuthenticate(context, ticket);
  if (status == SVC_OK) status = EntAllocateView(context, nullptr, kViewKind, &view);
  DTBOBJECT object{};
  if (status == SVC_OK) status = EntGetObject(view, id, 0, &object);
  if (status == SVC_OK) *rights = object.rights;
  if (view != 0) SUP_IGNORE_STATUS(EntReleaseView(view));
  SUP_IGNORE_STATUS(LogOut(context));
  return status;
}

uint32_t GetPath(SVC_HANDLE view, const SVC_GUID* id, uint32_t size, DTBPATH* path) {
  return EntGetPath(view, id, 0, size, path);
}

// Filled by position, so the order must match the fields of ODS_CATALOG_CALLS.
constexpr ODS_CATALOG_CALLS kClientCalls = {
    EntAllocateContext,
    EntAuthenticate,
    ConnectView,
    GetObject,
    GetProperty,
    ObjectRights,
    EntStopObjectWithCcode,
    EntTaskLogCommandResult,
    EntDisconnectView,
    LogOut,
    GetPath,
    PrvOdsHostReportRequest,
};

// Starts out pointing at the client's calls and is never set to null, so PrvOdsCatalog needs no
// test.
std::atomic<const ODS_CATALOG_CALLS*> g_calls{&kClientCalls};

// ---- Record ----

void FormatId(const SVC_GUID& id, char* text, size_t size) {
  // Four words of eight hex digits make 32 characters and a terminator, which the callers' 40-byte
  // buffers hold.
  std::snprintf(text, size, "%08X%08X%08X%08X", id.data[0], id.data[1], id.data[2], id.data[3]);
}

// Keeps two copies in step: the one in the record, and the one in the macro context once that
// exists. A null value removes the key from both.
void SetKey(_tagODSTSK* task, uint32_t key, const char* value) {
  if (value == nullptr) {
    task->keys.set[key] = 0;
    task->keys.value[key][0] = 0;
    if (task->macroContext != 0) {
      SUP_IGNORE_STATUS(
          SvcSetCustomKeyEx(task->macroContext, task->handle, OdsMacroKeyNames[key], nullptr));
    }
    return;
  }
  // The record's copy is cut to its field, while the macro context is handed the value as given.
  std::snprintf(task->keys.value[key], sizeof task->keys.value[key], "%s", value);
  task->keys.set[key] = 1;
  if (task->macroContext != 0) {
    SUP_IGNORE_STATUS(
        SvcSetCustomKeyEx(task->macroContext, task->handle, OdsMacroKeyNames[key], value));
  }
}

// A set name inside the property, cut at its field's end.
void SetNameKey(_tagODSTSK* task, uint32_t key, const uint8_t* record, uint32_t at,
                uint32_t bytes) {
  // The zeroed buffer supplies the terminator that a name filling its whole field lacks. At most
  // one byte less than the buffer is copied, so the last zero stays.
  char name[ODS_MACRO_VALUE_BYTES]{};
  std::memcpy(name, record + at, bytes < sizeof name - 1 ? bytes : sizeof name - 1);
  SetKey(task, key, name);
}

// "jobpath" only when the catalog gives the job's path and it converts whole.
void SetPathKey(_tagODSTSK* task) {
  DTBPATH path{};
  if (PrvOdsCatalog().getPath(task->taskView, &task->jobId, sizeof path, &path) != SVC_OK) return;
  // Room for the whole record's names, so the conversion never cuts; a text past the key's
  // room is left out rather than cut.
  char text[sizeof path + 1]{};
  if (EntConvertToDisplayPath(&path, 0, sizeof text, text) != SVC_OK) return;
  // The longest text accepted is ODS_MACRO_VALUE_BYTES - 1 characters, which leaves one byte for
  // the terminator.
  if (std::strlen(text) >= ODS_MACRO_VALUE_BYTES) return;
  SetKey(task, ODS_KEY_JOBPATH, text);
}

// Only a failure to get the macro context fails the allocation. A path or set names that cannot be
// read just leave their keys unset.
uint32_t SetMacroKeys(_tagODSTSK* task) {
  uint32_t status = SvcAllocateMacroContext(kMacroTag, &task->macroContext);
  if (status != SVC_OK) return status;
  SetKey(task, ODS_KEY_JOBNAME, task->job.name);
  SetPathKey(task);
  uint8_t sets[ODS_SET_PROPERTY_BYTES]{};
  if (PrvOdsCatalog().getProperty(task->taskView, &task->jobId, ODS_SET_PROPERTY, sizeof sets,
                                  sets) == SVC_OK) {
    // The two names lie one behind the other: the first runs up to where the second starts, the
    // second to the end of the property.
    SetNameKey(task, ODS_KEY_ROTATION_SET, sets, ODS_ROTATION_SET_AT,
               ODS_COPY_SET_AT - ODS_ROTATION_SET_AT);
    SetNameKey(task, ODS_KEY_COPY_SET, sets, ODS_COPY_SET_AT,
               ODS_SET_PROPERTY_BYTES - ODS_COPY_SET_AT);
  }
  char id[40];
  FormatId(task->jobId, id, sizeof id);
  SetKey(task, ODS_KEY_JOB_OBJECT_ID, id);
  FormatId(task->hostId, id, sizeof id);
  SetKey(task, ODS_KEY_HOST_OBJECT_ID, id);
  return SVC_OK;
}

// Logs in twice with the same ticket; the first context carries the task's view, the second stands
// alone. After a failure, the parts already made stay in the record for LclDeinitOdsTask.
uint32_t LclAllocateContextAndView(_tagODSTSK* task) {
  const ODS_CATALOG_CALLS& catalog = PrvOdsCatalog();
  uint32_t status = catalog.allocateContext(&task->context1);
  if (status == SVC_OK) status = catalog.authenticate(task->context1, &task->ticket);
  if (status == SVC_OK) status = catalog.connectView(task->context1, task->view, &task->taskView);
  if (status == SVC_OK) status = catalog.allocateContext(&task->context2);
  if (status == SVC_OK) status = catalog.authenticate(task->context2, &task->ticket);
  return status;
}

// Serves a full release as well as an allocation that stopped early, so most parts are tested and
// then zeroed. The view must go before context1, through which it was connected.
void LclDeinitOdsTask(_tagODSTSK* task) {
  const ODS_CATALOG_CALLS& catalog = PrvOdsCatalog();
  SUP_IGNORE_STATUS(SvcReleaseMacroContext(&task->macroContext));
  if (task->command != 0) SUP_IGNORE_STATUS(OdsClsExecReleaseCommand(task->command));
  task->command = 0;
  if (task->lock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(task->lock, &task->lockPin));
  task->lock = 0;
  if (task->context2 != 0) SUP_IGNORE_STATUS(catalog.releaseContext(task->context2));
  task->context2 = 0;
  if (task->taskView != 0) SUP_IGNORE_STATUS(catalog.releaseView(task->taskView));
  task->taskView = 0;
  if (task->context1 != 0) SUP_IGNORE_STATUS(catalog.releaseContext(task->context1));
  task->context1 = 0;
  PrvOdsReleaseFilterList(&task->exclude);
  PrvOdsReleaseFilterList(&task->include);
  if (task->wake != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(task->wake));
  task->wake = 0;
  // The exchange empties the slot in the same step that reads it, so no buffer can be taken from a
  // slot twice.
  for (std::atomic<_tagSYSIO*>& slot : task->spareBuffers)
    SUP_IGNORE_STATUS(SvcReleaseIOBuffer(slot.exchange(nullptr)));
}

void RaiseReleased(SVC_HANDLE handle) {
  SVC_VARIANT argument{};
  argument.type = SVC_VT_HANDLE;
  argument.value.handle = handle;
  SUP_IGNORE_STATUS(SvcRaiseEvent(ODS_EVENT_TASK_RELEASED, &argument));
}

uint32_t NewRecord(const char* tag, SVC_HANDLE* handle, _tagODSTSK** task) {
  void* memory = nullptr;
  // The record lives in the handle's own memory and is built there in place, so it must not be
  // used after the handle is released.
  uint32_t status = SvcAllocateHandle(ODS_HANDLE_TASK, sizeof(_tagODSTSK), tag, handle, &memory);
  if (status != SVC_OK) return status;
  *task = new (memory) _tagODSTSK{};
  (*task)->handle = *handle;
  status = SvcAllocateSignalEvent(kWakeName, &(*task)->wake);
  if (status != SVC_OK) {
    // The handle is gone and the task pointer with it; callers return on this status without
    // touching either.
    SUP_IGNORE_STATUS(SvcReleaseHandle(ODS_HANDLE_TASK, *handle));
    *handle = 0;
  }
  return status;
}

// For an allocation that failed after NewRecord succeeded. The parts go first, as releasing the
// handle ends the record.
void Discard(SVC_HANDLE handle, _tagODSTSK* task) {
  LclDeinitOdsTask(task);
  SUP_IGNORE_STATUS(SvcReleaseHandle(ODS_HANDLE_TASK, handle));
}

// Steps 4 to 12 of an allocation.
uint32_t InitializeTask(SVC_HANDLE connection, _tagODSTSK* task) {
  const ODS_CATALOG_CALLS& catalog = PrvOdsCatalog();
  uint32_t status = LclAllocateContextAndView(task);
  if (status == SVC_OK) status = catalog.getObject(task->taskView, &task->jobId, &task->job);
  if (status != SVC_OK) return status;
  // Kept apart from the job record so that OdsClsGetTaskJob can hand it out.
  task->jobClass = task->job.classId;
  // A request thread does not wait for the node's registration.
  status = SvcGetNodeObjectIdEx(0, &task->hostId);
  if (status == SVC_OK) status = catalog.getObject(task->taskView, &task->hostId, &task->host);
  if (status == SVC_OK) {
    status = catalog.getProperty(task->taskView, &task->jobId, ODS_JOB_OPTIONS_PROPERTY,
                                 ODS_JOB_OPTIONS_BYTES, task->jobOptions);
  }
  uint8_t setting[4]{};
  // A status that is already bad skips the call, so one test below covers the host, the options
  // and the setting.
  if (status == SVC_OK) {
    status = catalog.getProperty(task->taskView, &kCatalogSettingObject,
                                 ODS_CATALOG_SETTING_PROPERTY, sizeof setting, setting);
  }
  if (status != SVC_OK) return status;
  task->catalogSetting = bytes::GetU32(setting);
  // A task made without a connection gets no owner.
  if (connection != 0) {
    status = SvcSetOwner(ODS_HANDLE_TASK, task->handle, ODS_OWNER_CONNECTION, connection);
    if (status != SVC_OK) return status;
  }
  // The keys come before the command, which is given the macro context they live in.
  status = SetMacroKeys(task);
  if (status != SVC_OK) return status;
  // A job without commands has no command record: nothing runs for it.
  if (OdsClsExecAllocateCommand(&task->jobId, task, task->macroContext, &task->command) != SVC_OK) {
    task->command = 0;
  }
  // Paths are converted for display when at least one of the trace messages 200 to 204 is enabled.
  // This is decided once, as the task is made.
  for (uint32_t trace = kDisplayTraceFirst; trace <= kDisplayTraceLast; ++trace) {
    if (SvcIsMessageEnabled(static_cast<TRACE_MESSAGE>(trace)) != 0) task->displayPaths = 1;
  }
  return SVC_OK;
}

// The job status in "jobccode" while the post or fail command runs.
void RunEndCommand(_tagODSTSK* task, uint32_t jobStatus) {
  // Status 0 runs the post command with "0" in the key, and status 12 the fail command with "12".
  // The key is removed before the result is logged. The largest value has 10 digits and fits the
  // 16 bytes.
  if (task->command == 0) return;
  char code[16];
  std::snprintf(code, sizeof code, "%u", jobStatus);
  SetKey(task, ODS_KEY_JOBCCODE, code);
  if (jobStatus != 0) {
    SUP_IGNORE_STATUS(OdsClsExecFailCommandByTaskPtr(task));
  } else {
    SUP_IGNORE_STATUS(OdsClsExecPostCommandByTaskPtr(task));
  }
  SetKey(task, ODS_KEY_JOBCCODE, nullptr);
  SUP_IGNORE_STATUS(OdsClsExecLogCommandByTaskPtr(task));
}

// Waits for other pins to go, reporting every 180 s.
uint32_t WithdrawHandle(SVC_HANDLE handle) {
  // There is no limit on the wait: a timeout only writes a trace line and starts the next one. Any
  // other status goes back to the caller.
  for (;;) {
    void* object = nullptr;
    const uint32_t status =
        SvcSetHandleNotReadyTimeout(ODS_HANDLE_TASK, handle, kReleaseReportMs, &object);
    if (status != SVC_TIMEOUT) return status;
    Msg(TRACE_CRITICAL, "Ods: Task %lx still pinned, waiting",
        static_cast<unsigned long long>(handle));
  }
}

// The reply is written into the packet that brought the request, so the request must have been
// decoded before.
uint32_t ReplyHandle(uint8_t* packet, SVC_HANDLE handle) {
  ODS_HANDLE_BODY body{handle};
  uint32_t length = 0;
  uint32_t status = OdsPutReply_Task(&body, ODS_TASK_REPLY_BYTES, packet, &length);
  if (status == SVC_OK) status = SvcSetCommandLength(packet, length);
  return status;
}

uint32_t ReplyHeader(uint8_t* packet) {
  return SvcSetCommandLength(packet, ODS_HEADER_ONLY_REPLY_BYTES);
}

}  // namespace

const ODS_CATALOG_CALLS& PrvOdsCatalog() {
  return *g_calls.load();
}

void PrvOdsSetCatalogCalls(const ODS_CATALOG_CALLS* calls) {
  // Null puts the client's calls back. Only the pointer is kept, so the table must outlive its
  // use.
  g_calls.store(calls != nullptr ? calls : &kClientCalls);
}

// A pin taken here keeps WithdrawHandle waiting until PrvPutOdsTaskEx gives it back, so each
// successful get needs one put with the same handle.
uint32_t PrvGetOdsTaskEx(SVC_HANDLE handle, _tagODSTSK** task) {
  void* pinned = nullptr;
  const uint32_t status = SvcGetPointerEx(nullptr, 0, ODS_HANDLE_TASK, handle, &pinned);
  *task = static_cast<_tagODSTSK*>(pinned);
  return status;
}

uint32_t PrvPutOdsTaskEx(SVC_HANDLE handle, _tagODSTSK** task) {
  // The caller's pointer is cleared before the pin goes, so it cannot be used by mistake once the
  // record may be freed.
  void* pinned = *task;
  *task = nullptr;
  return SvcPutPointerEx(nullptr, 0, ODS_HANDLE_TASK, handle, &pinned);
}

void LclTaskCancel(_tagODSTSK* task) {
  // The flag is set before the event, so a thread woken by the signal finds the flag when it
  // looks.
  task->flags.fetch_or(ODS_TASK_CANCELLED);
  if (task->wake != 0) SUP_IGNORE_STATUS(SvcSignalEvent(task->wake));
}

uint32_t PrvAllocateOdsTask(SVC_HANDLE connection, const SVC_GUID* job, SVC_HANDLE catalogTask,
                            SVC_HANDLE view, SVC_HANDLE jobLog, uint32_t startTime,
                            const _tagDTBTKT* ticket, SVC_HANDLE* handle) {
  if (job == nullptr || ticket == nullptr || handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  SVC_HANDLE made = 0;
  _tagODSTSK* task = nullptr;
  uint32_t status = NewRecord(kTaskTag, &made, &task);
  if (status != SVC_OK) return status;
  // The dummy form does without this lock.
  status = SvcAllocateResourceLockEx(kLockName, &task->lock, &task->lockPin);
  if (status == SVC_OK) {
    task->jobId = *job;
    task->catalogTask = catalogTask;
    task->view = view;
    // The handles and the ticket must be in the record before InitializeTask, which logs in with
    // them.
    task->jobLog = jobLog;
    task->startTime = startTime;
    task->ticket = *ticket;
    // A task a peer allocated with a ticket is also served to the ticket's other connections
    // (a restore's device controller reaching its objects), never to another login.
    task->foreign = connection != 0 ? 1 : 0;
    status = InitializeTask(connection, task);
  }
  // Last step of the allocation: whatever fails before it ends in Discard, and the caller's handle
  // stays 0.
  if (status == SVC_OK) status = SvcSetHandleReady(ODS_HANDLE_TASK, made);
  if (status != SVC_OK) {
    Discard(made, task);
    return status;
  }
  *handle = made;
  return SVC_OK;
}

// The light form keeps a ticket, a view and the two logins. It reads no job or host record and has
// no macro keys or commands.
uint32_t PrvAllocateDummyOdsTask(SVC_HANDLE connection, SVC_HANDLE view, const _tagDTBTKT* ticket,
                                 SVC_HANDLE* handle) {
  if (ticket == nullptr || handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  SVC_HANDLE made = 0;
  _tagODSTSK* task = nullptr;
  uint32_t status = NewRecord(kDummyTag, &made, &task);
  if (status != SVC_OK) return status;
  task->ticket = *ticket;
  task->view = view;
  task->dummy = 1;
  if (connection != 0) {
    // The owner is set before the login; if either fails, Discard clears up whatever was made.
    status = SvcSetOwner(ODS_HANDLE_TASK, made, ODS_OWNER_CONNECTION, connection);
  }
  if (status == SVC_OK) status = LclAllocateContextAndView(task);
  if (status == SVC_OK) status = SvcSetHandleReady(ODS_HANDLE_TASK, made);
  if (status != SVC_OK) {
    Discard(made, task);
    return status;
  }
  *handle = made;
  return SVC_OK;
}

// Each step clears the way for the next. Threads are joined before the objects go, objects and
// scans before the wait for pins, and the end command runs while the record still has its command
// and its logins.
uint32_t PrvReleaseOdsTask(SVC_HANDLE handle, uint32_t jobStatus) {
  OdsPinnedTask pinned(handle);
  _tagODSTSK* task = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  // Only the first caller does the work. A later one gets SVC_OK at once, perhaps while the first
  // is still waiting.
  if (task->released.exchange(1) != 0) {
    return SVC_OK;
  }
  // Set before the cancel, so PrvTask_RunBackup and PrvRpl_ODS_TASK turn new requests away while
  // the rest winds down.
  task->releaseBegun.store(1);
  LclTaskCancel(task);
  // The backup's threads stop at their next cancel check; they go before the objects.
  PrvOdsJoinBackup(task);
  // Objects and scans that pin the task go first, so that the wait below can end.
  SUP_IGNORE_STATUS(PrvReleaseObjectsOfTask(handle));
  SUP_IGNORE_STATUS(PrvReleaseScansOfTask(handle));
  // The class drivers that began an activity of the task are told it ended.
  SUP_IGNORE_STATUS(
      PrvSendEndClassMessage(IOCMD_ODS_END_SNAPSHOT, task, task->classBits, ODS_BEGIN_SNAPSHOT));
  SUP_IGNORE_STATUS(
      PrvSendEndClassMessage(IOCMD_ODS_END_BACKUP, task, task->classBits, ODS_BEGIN_BACKUP));
  SUP_IGNORE_STATUS(
      PrvSendEndClassMessage(IOCMD_ODS_END_RESTORE, task, task->classBits, ODS_BEGIN_RESTORE));
  _tagODSTSK* record = task;
  // This function's own pin must go before the wait, which would otherwise wait for it. The plain
  // pointer in record stays good, since the handle is released only at the end.
  SUP_IGNORE_STATUS(pinned.reset());
  status = WithdrawHandle(handle);
  // The handle is already out of use, so there is nothing left to do here.
  if (status == SVC_NOT_READY) return SVC_OK;
  if (status != SVC_OK) return status;
  RunEndCommand(record, jobStatus);
  // Comes after the end command, because it releases the command and both logins.
  LclDeinitOdsTask(record);
  // Raised while the handle still exists, so its number cannot have gone to another task yet.
  RaiseReleased(handle);
  return SvcReleaseHandle(ODS_HANDLE_TASK, handle);
}

uint32_t PrvReleaseDummyOdsTask(SVC_HANDLE handle) {
  return PrvReleaseOdsTask(handle, 0);
}

// The pause waits on the task's wake event in steps, so a cancel ends it at once.
uint32_t OdsClsCheckTaskCancel(_tagODSTSK* task, uint32_t) {
  // Callers without a task have nothing that could be cancelled.
  if (task == nullptr) return SVC_OK;
  for (;;) {
    const uint32_t flags = task->flags.load();
    // The cancel is tested before the pause, so a task that is both paused and cancelled ends
    // instead of waiting.
    if ((flags & ODS_TASK_CANCELLED) != 0) return ODS_STATUS_CANCELLED;
    if ((flags & ODS_TASK_PAUSED) == 0) return SVC_OK;
    if (task->wake == 0) return SVC_OK;
    const auto step =
        static_cast<uint32_t>(PrvProbeAt(kOdsPauseStepPoint, 0, 0, ODS_PAUSE_STEP_MS));
    const uint32_t waited = SvcWaitForEventTimeout(task->wake, step);
    // A signal and a timeout both lead back to reading the flags, so a resume is noticed at the
    // next step at the latest. Other results are failures of the wait and are returned.
    if (waited != SVC_OK && waited != SVC_TIMEOUT) return waited;
  }
}

uint32_t OdsClsGetJobOptions(const _tagODSTSK* task, uint32_t size, uint8_t* options) {
  if (task == nullptr || options == nullptr) return SVC_BAD_ARGUMENT;
  // A buffer larger than the options gets zeros behind them; a smaller one gets their first bytes.
  std::memset(options, 0, size);
  std::memcpy(options, task->jobOptions, std::min<uint32_t>(size, ODS_JOB_OPTIONS_BYTES));
  return SVC_OK;
}

uint32_t OdsClsGetTaskJob(const _tagODSTSK* task, uint32_t* jobClass, SVC_HANDLE* view) {
  if (task == nullptr || jobClass == nullptr || view == nullptr) return SVC_BAD_ARGUMENT;
  *jobClass = task->jobClass;
  *view = task->taskView;
  return SVC_OK;
}

uint32_t OdsClsGetTaskJobId(const _tagODSTSK* task, SVC_GUID* jobId) {
  if (task == nullptr || jobId == nullptr) return SVC_BAD_ARGUMENT;
  *jobId = task->jobId;
  return SVC_OK;
}

uint32_t OdsClsGetTaskName(const _tagODSTSK* task, uint32_t size, char* name) {
  if (task == nullptr || name == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  const size_t length = strnlen(task->job.name, sizeof task->job.name);
  // The name is never cut: one of 10 characters needs a size of at least 11. The length is taken
  // with a bound because the field may be full and lack a terminator.
  if (length >= size) return SVC_BAD_ARGUMENT;
  std::memcpy(name, task->job.name, length);
  name[length] = '\0';
  return SVC_OK;
}

uint32_t OdsClsCheckTaskCancelByHandle(SVC_HANDLE handle, uint32_t poll) {
  OdsPinnedTask pinned(handle);
  _tagODSTSK* task = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  // A dummy task always reports that it may go on, whatever its flags say.
  status = task->dummy != 0 ? SVC_OK : OdsClsCheckTaskCancel(task, poll);
  return status;
}

// ---- Requests ----

uint32_t PrvRpl_ODS_ALLOCATE_TASK(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet) {
  ODS_ALLOCATE_TASK_REQUEST request{};
  uint32_t status = OdsGetRequest_ALLOCATE_TASK(packet, length, &request);
  if (status != SVC_OK) return status;
  SVC_HANDLE task = 0;
  // On failure no task exists and the connection's login stays as it was.
  status = PrvAllocateOdsTask(connection, &request.job, request.task, request.view, request.jobLog,
                              request.startTime, &request.ticket, &task);
  if (status != SVC_OK) return status;
  // The catalog accepted the ticket: the connection acts for its login from here on.
  if (connection != 0) SUP_IGNORE_STATUS(SvcSetConnectionTicketLogin(connection, &request.ticket));
  // The pre command needs the finished task and runs before the reply is built. Its result does
  // not change the reply, and the log call follows once it has run.
  SUP_IGNORE_STATUS(OdsClsExecPreCommandByTask(task));
  SUP_IGNORE_STATUS(OdsClsExecLogCommandByTask(task));
  return ReplyHandle(packet, task);
}

uint32_t PrvRpl_ODS_ALLOCATE_DUMMY_TASK(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                        uint8_t* packet) {
  ODS_ALLOCATE_DUMMY_TASK_REQUEST request{};
  uint32_t status = OdsGetRequest_ALLOCATE_DUMMY_TASK(packet, length, &request);
  if (status != SVC_OK) return status;
  SVC_HANDLE task = 0;
  status = PrvAllocateDummyOdsTask(connection, request.view, &request.ticket, &task);
  if (status != SVC_OK) return status;
  // As with a full task, the login changes only after the catalog has accepted the ticket.
  if (connection != 0) SUP_IGNORE_STATUS(SvcSetConnectionTicketLogin(connection, &request.ticket));
  return ReplyHandle(packet, task);
}

uint32_t PrvRpl_ODS_RELEASE_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t length, uint8_t* packet) {
  ODS_TASK_WORD request{};
  uint32_t status = OdsGetRequest_TaskWord(packet, length, &request);
  if (status != SVC_OK) return status;
  status = PrvReleaseOdsTask(request.task, request.value);
  // The header-only length is set whether the release succeeded or not; the outcome travels in the
  // returned status.
  SUP_IGNORE_STATUS(ReplyHeader(packet));
  return status;
}

uint32_t PrvRpl_ODS_RELEASE_DUMMY_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t length, uint8_t* packet) {
  ODS_HANDLE_BODY request{};
  uint32_t status = OdsGetRequest_RELEASE_DUMMY_TASK(packet, length, &request);
  if (status != SVC_OK) return status;
  status = PrvReleaseDummyOdsTask(request.handle);
  SUP_IGNORE_STATUS(ReplyHeader(packet));
  return status;
}

// A task whose release has begun takes no message.
uint32_t PrvRpl_ODS_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t length, uint8_t* packet) {
  ODS_TASK_MESSAGE request{};
  uint32_t status = OdsGetRequest_TASK(packet, length, &request);
  if (status != SVC_OK) return status;
  OdsPinnedTask pinned(request.task);
  _tagODSTSK* task = pinned.get();
  status = pinned.status();
  if (status != SVC_OK) return status;
  // The flag is read while the pin holds the record. The pin is dropped before the message goes
  // out by handle, so this request does not hold up a release that starts meanwhile.
  const bool ending = task->releaseBegun.load() != 0;
  SUP_IGNORE_STATUS(pinned.reset());
  SUP_IGNORE_STATUS(ReplyHeader(packet));
  if (ending) return ODS_STATUS_CANCELLED;
  return PrvOdsTaskMessage(request.message, request.task);
}

// The reply tells whether the throttler started, not how the backup went.
uint32_t PrvRpl_ODS_RUN_BACKUP_TASK(_tagSYSINS*, SVC_HANDLE, uint32_t length, uint8_t* packet) {
  ODS_TASK_WORD request{};
  uint32_t status = OdsGetRequest_TaskWord(packet, length, &request);
  // The value word of the request is the enforce order setting. A request that cannot be decoded
  // starts nothing, yet still gets its header.
  if (status == SVC_OK) status = PrvTask_RunBackup(request.task, request.value);
  SUP_IGNORE_STATUS(ReplyHeader(packet));
  return status;
}
