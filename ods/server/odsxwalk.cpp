// The walk of a stream's roots: each object is appended to the stream's path, submitted when it
// is selected itself, and a container with selected children is walked by its class driver
// (class command 0x600000a), whose default is the standard walker over the catalog's children.
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "dtb/path.h"
#include "dtb/records.h"
#include "ods/classdrv.h"
#include "odsx_int.h"
#include "odsxbkp_int.h"
#include "odsxcmd_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/lockguard.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

bool IsContainer(const DTBOBJECT& object) {
  return (object.flags & ODS_SELECT_CONTAINER) != 0;
}

// The class driver walks the container's children with the stream's cursor saved around it.
uint32_t WalkChildren(ODS_BACKUP_STREAM* stream) {
  const ODS_BACKUP_CALLS& calls = PrvOdsBackupCalls();
  _tagSYSINS* driver = nullptr;
  const uint32_t classId = stream->current.classId;
  uint32_t status = OdsClsGetClassEx(stream, 0, classId, &driver);
  // No agent drives the host object itself: its children are walked by the machine walker.
  if (status == ODS_STATUS_BAD_CLASS && classId == ODS_CLASS_MACHINE) {
    status = calls.pushCursor(stream->task->taskView, stream->cursor);
    if (status != SVC_OK) return status;
    status = OdsClsStandardObjectWalker(stream);
    SUP_IGNORE_STATUS(calls.popCursor(stream->task->taskView, stream->cursor));
    return status;
  }
  if (status != SVC_OK) return status;
  status = calls.pushCursor(stream->task->taskView, stream->cursor);
  if (status == SVC_OK) {
    SVC_VARIANT arguments[2]{};
    arguments[0].type = SVC_VT_POINTER;
    arguments[0].value.pointer = stream;
    arguments[1].type = SVC_VT_NUMBER;
    arguments[1].value.u32 = classId;
    status = SvcCallDriver(driver, IOCMD_ODS_WALK_OBJECT, arguments);
    if (status == SVC_NOT_HANDLED) status = OdsClsStandardObjectWalker(stream);
    SUP_IGNORE_STATUS(calls.popCursor(stream->task->taskView, stream->cursor));
  }
  SUP_IGNORE_STATUS(OdsClsPutClassEx(stream, 0, classId, &driver));
  return status;
}

bool HasCommand(uint32_t flags) {
  return (flags & (ODS_SELECT_OBJECT | ODS_SELECT_CHILDREN)) != 0 &&
         (flags & ODS_SELECT_COMMAND) != 0;
}

uint64_t FailedCount(ODS_BACKUP_STREAM* stream) {
  if (stream->queueLock == 0) return stream->failedCount;
  const SvcLockOrDie hold(stream->queueLock);
  return stream->failedCount;
}

// The object's pre command, its record keeping the failed count it started from. The commands
// take the task's keys in their environment; nothing of the object reaches the shell line.
SVC_HANDLE RunPreCommand(ODS_BACKUP_STREAM* stream) {
  _tagODSTSK* task = stream->task;
  SVC_HANDLE command = 0;
  if (OdsClsExecAllocateCommand(&stream->current.objectId, task, task->macroContext, &command) !=
      SVC_OK) {
    return 0;
  }
  void* record = nullptr;
  if (SvcGetPointerEx(nullptr, 0, ODS_HANDLE_COMMAND, command, &record) == SVC_OK) {
    auto* pinned = static_cast<ODS_PREPOST_CMD*>(record);
    pinned->initialFailedCount = FailedCount(stream);
    std::snprintf(pinned->displayPath, sizeof pinned->displayPath, "%s", stream->displayPath);
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_COMMAND, command, &record));
  }
  SUP_IGNORE_STATUS(OdsClsExecPreCommand(command));
  SUP_IGNORE_STATUS(OdsClsExecLogCommand(command));
  return command;
}

// A container's post command once its children are written (the fail command when one of them
// failed); a single object's once it is written (the fail command when it failed).
void RunPostCommand(ODS_BACKUP_STREAM* stream, SVC_HANDLE command, const DTBOBJECT& object) {
  bool failed = false;
  if ((object.flags & ODS_SELECT_CONTAINER) != 0) {
    Msg(ODS_TRACE_EXEC, "OdsExec: Waiting for container children completion %s",
        stream->displayPath);
    SUP_IGNORE_STATUS(OdsClsWaitForStreamObjects(stream, 1));
    uint64_t initial = FailedCount(stream);
    void* record = nullptr;
    if (SvcGetPointerEx(nullptr, 0, ODS_HANDLE_COMMAND, command, &record) == SVC_OK) {
      initial = static_cast<ODS_PREPOST_CMD*>(record)->initialFailedCount;
      SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_COMMAND, command, &record));
    }
    failed = FailedCount(stream) != initial;
  } else {
    Msg(ODS_TRACE_EXEC, "OdsExec: Waiting for single object completion %s", stream->displayPath);
    failed = OdsClsWaitForObjectToComplete(stream, &object.objectId) != SVC_OK;
  }
  SUP_IGNORE_STATUS(failed ? OdsClsExecFailCommand(command) : OdsClsExecPostCommand(command));
  SUP_IGNORE_STATUS(OdsClsExecLogCommand(command));
}

constexpr char kMachineThreadName[] = "Ods: Prepost Command";
constexpr uint32_t kMachineLookMs = 5000;

// The machine's post command runs once every stream of the task has ended.
uint32_t LclMachinePrePostCommandThread(uint32_t count, SVC_VARIANT* arguments) {
  if (count < 3) return SVC_BAD_ARGUMENT;
  const SVC_GUID machine = *static_cast<const SVC_GUID*>(arguments[0].value.pointer);
  delete static_cast<SVC_GUID*>(arguments[0].value.pointer);
  const SVC_HANDLE handle = arguments[1].value.handle;
  auto* started = static_cast<_tagODSTSK*>(arguments[2].value.pointer);
  OdsPinnedTask pinned(handle);
  if (pinned.status() == SVC_OK) {
    _tagODSTSK* task = pinned.get();
    for (;;) {
      bool empty = false;
      {
        OdsTaskLock hold(task);
        empty = task->streams == nullptr;
      }
      if (empty) break;
      if (task->backupEnded != 0) {
        SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->backupEnded, kMachineLookMs));
      } else {
        SUP_IGNORE_STATUS(SvcDelay(kMachineLookMs));
      }
    }
    SVC_HANDLE command = 0;
    if (OdsClsExecAllocateCommand(&machine, task, task->macroContext, &command) == SVC_OK) {
      SUP_IGNORE_STATUS(OdsClsExecPostCommand(command));
      SUP_IGNORE_STATUS(OdsClsExecLogCommand(command));
      SUP_IGNORE_STATUS(OdsClsExecReleaseCommand(command));
    }
    SUP_IGNORE_STATUS(pinned.reset());
  }
  // The release's join reads the count: the wake goes first.
  if (started->backupEnded != 0) SUP_IGNORE_STATUS(SvcSignalEvent(started->backupEnded));
  started->throttlers.fetch_sub(1);
  return SVC_OK;
}

uint32_t StartMachineThread(ODS_BACKUP_STREAM* stream) {
  _tagODSTSK* task = stream->task;
  auto* machine = new (std::nothrow) SVC_GUID(stream->current.objectId);
  if (machine == nullptr) return SVC_NO_MEMORY;
  SVC_VARIANT arguments[3]{};
  arguments[0].type = SVC_VT_POINTER;
  arguments[0].value.pointer = machine;
  arguments[1].type = SVC_VT_HANDLE;
  arguments[1].value.handle = task->handle;
  arguments[2].type = SVC_VT_POINTER;
  arguments[2].value.pointer = task;
  task->throttlers.fetch_add(1);
  const uint32_t status = SvcAllocateThread(LclMachinePrePostCommandThread, kMachineThreadName,
                                            SVC_STACK_SERVICE, 3, arguments);
  if (status != SVC_OK) {
    task->throttlers.fetch_sub(1);
    delete machine;
  }
  return status;
}

uint32_t ProcessObject(ODS_BACKUP_STREAM* stream, SVC_HANDLE* command, bool* machineWalked) {
  if ((stream->current.imageFlags & ODS_WALK_SKIP) != 0) return SVC_OK;
  uint32_t status = EntAppendPathObject(&stream->path, &stream->current, sizeof stream->path);
  if (status != SVC_OK) return status;
  if (stream->task->displayPaths != 0) {
    SUP_IGNORE_STATUS(EntConvertToDisplayPath(&stream->path, ODS_CLASS_WALK_DISPLAY_ROOT,
                                              sizeof stream->displayPath, stream->displayPath));
  }
  const uint32_t flags = stream->current.flags;
  const bool machine = stream->current.classId == ODS_CLASS_MACHINE;
  if (HasCommand(flags)) *command = RunPreCommand(stream);
  if (machine && HasCommand(flags)) {
    status = StartMachineThread(stream);
    if (status != SVC_OK) return status;
  }
  if ((flags & ODS_SELECT_OBJECT) != 0 && !IsContainer(stream->current)) {
    status = OdsClsBackupObject(stream);
    if (status != SVC_OK) return status;
  }
  if (!IsContainer(stream->current)) {
    Msg(ODS_TRACE_WALK, "OdsWlk: Not walking not container %s", stream->displayPath);
    return SVC_OK;
  }
  if ((flags & ODS_SELECT_CHILDREN) == 0) {
    Msg(ODS_TRACE_WALK, "OdsWlk: Not walking container no children selected %s",
        stream->displayPath);
    return SVC_OK;
  }
  Msg(ODS_TRACE_WALK, "OdsWlk: Walking container %s", stream->displayPath);
  *machineWalked = machine;
  return WalkChildren(stream);
}

constexpr uint32_t kNextStepMs = 180000;  // a wait for the next child's answer is reported so often

void NextChildAnswered(DTB_NEXT_OBJECT_ANSWER* answer, uint32_t status, const DTBOBJECT* record) {
  auto* next = reinterpret_cast<ODS_NEXT_CHILD*>(answer);
  if (status == SVC_OK) status = EntCopyObjectInfo(&next->record, record);
  next->status.store(status);
  next->done.store(1);
  SUP_IGNORE_STATUS(SvcSignalEvent(next->answered));
}
static_assert(std::is_standard_layout_v<ODS_NEXT_CHILD>);

// The next child of one container level, asked for while the child before it is processed, so
// the catalog's round trip overlaps the object's work. The server serves the connection's
// requests in the order sent, so a container walked meanwhile pushes the cursor as it stands
// after this request and pops back to it: its walk and this answer never mix. Without the
// stream's event (or a posting call) the next child is asked for and waited on, as before.
class NextChild {
 public:
  explicit NextChild(ODS_BACKUP_STREAM* stream) : stream_(stream) {
    next_.answer.answered = NextChildAnswered;
    next_.answered = stream->nextAnswered;
    next_.owed = false;
  }
  NextChild(const NextChild&) = delete;
  NextChild& operator=(const NextChild&) = delete;
  // The answer may still be read by another thread: it lands here before the frame goes.
  ~NextChild() { SUP_IGNORE_STATUS(Wait()); }

  void Ask() {
    const ODS_BACKUP_CALLS& calls = PrvOdsBackupCalls();
    sent_ = SVC_OK;
    if (calls.postNextChild == nullptr || next_.answered == 0) return;
    next_.status.store(SVC_OK);
    next_.done.store(0);
    sent_ = calls.postNextChild(stream_->task, stream_->cursor, &next_.answer);
    next_.owed = sent_ == SVC_OK;
    posting_ = true;
  }

  // The child after the one processed, as the waited request would have given it: its failure
  // (a send that failed included) is the status, and the record is written only on 0.
  uint32_t Take(DTBOBJECT* record) {
    if (!posting_) return PrvOdsBackupCalls().nextChild(stream_->task, stream_->cursor, record);
    posting_ = false;
    if (sent_ != SVC_OK) return sent_;
    const uint32_t status = Wait();
    if (status == SVC_OK) *record = next_.record;
    return status;
  }

 private:
  uint32_t Wait() {
    if (!next_.owed) return next_.status.load();
    next_.owed = false;
    if (next_.done.load() == 0) {
      SUP_IGNORE_STATUS(PrvOdsBackupCalls().settleSignals(stream_->task->taskView));
    }
    uint32_t waited = 0;
    while (next_.done.load() == 0) {
      const uint32_t woken = SvcWaitForEventTimeout(next_.answered, kNextStepMs);
      if (woken == SVC_TIMEOUT) {
        waited += kNextStepMs;
        Msg(ODS_TRACE_CRITICAL, "OdsWlk: Still waiting %u s for the next child of %s",
            waited / 1000, stream_->displayPath);
      } else if (woken != SVC_OK) {
        return woken;
      }
    }
    return next_.status.load();
  }

  ODS_BACKUP_STREAM* stream_;
  ODS_NEXT_CHILD next_{};
  uint32_t sent_ = SVC_OK;
  bool posting_ = false;
};

// The children of the current object, each processed in cursor order; 64 ends with 0.
uint32_t WalkEach(ODS_BACKUP_STREAM* stream, bool machine) {
  const ODS_BACKUP_CALLS& calls = PrvOdsBackupCalls();
  const SVC_GUID parent = stream->current.objectId;
  NextChild next(stream);
  uint32_t status = calls.firstChild(stream->task, stream->cursor, &parent, &stream->current);
  while (status == SVC_OK) {
    next.Ask();
    status = OdsClsCheckTaskFlags(stream);
    if (status != SVC_OK) return status;
    const uint32_t classId = stream->current.classId;
    const bool skipped =
        machine && (classId == ODS_CLASS_MACHINE_SKIP_A || classId == ODS_CLASS_MACHINE_SKIP_B);
    if (!skipped) {
      status = OdsClsProcessBackupObject(stream);
      if (status != SVC_OK) return status;
    }
    status = next.Take(&stream->current);
  }
  return status == ODS_STATUS_NO_MORE ? uint32_t{SVC_OK} : status;
}

}  // namespace

// Every exit restores the path as it was before the object.
uint32_t OdsClsProcessBackupObject(ODS_BACKUP_STREAM* stream) {
  if (stream == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t length = stream->path.length;
  const uint32_t count = stream->path.count;
  // The children's walk overwrites the current object: the post command needs its own.
  const DTBOBJECT object = stream->current;
  SVC_HANDLE command = 0;
  bool machineWalked = false;
  const uint32_t status = ProcessObject(stream, &command, &machineWalked);
  if (command != 0) {
    // A walked machine's post command is the machine thread's.
    if (!machineWalked) RunPostCommand(stream, command, object);
    SUP_IGNORE_STATUS(OdsClsExecReleaseCommand(command));
  }
  stream->path.length = length;
  stream->path.count = count;
  return status;
}

uint32_t OdsClsGetWalkObject(const ODS_BACKUP_STREAM* stream, _tagODSTSK** task,
                             DTBOBJECT* current) {
  if (stream == nullptr || task == nullptr || current == nullptr) return SVC_BAD_ARGUMENT;
  *task = stream->task;
  *current = stream->current;
  return SVC_OK;
}

uint32_t OdsClsStandardObjectWalker(ODS_BACKUP_STREAM* stream) {
  if (stream == nullptr) return SVC_BAD_ARGUMENT;
  if ((stream->current.flags & ODS_SELECT_OBJECT) != 0) {
    const uint32_t status = OdsClsBackupObject(stream);
    if (status != SVC_OK) return status;
  }
  return WalkEach(stream, stream->current.classId == ODS_CLASS_MACHINE);
}
