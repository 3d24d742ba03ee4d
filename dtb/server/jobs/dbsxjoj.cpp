// The job-of-jobs runner: the member list, the start of each member as a task of its own, the
// bounded waits between starts and state polls (a stop of the group ends them at once), the
// group's pause, continuation and stop passed on to every member, the counts and the log.
//
// The group task's lock is held except around every wait and every call on a member's job,
// which starts, pauses or stops another task; those calls take the database lock alone.
#include <new>
#include <vector>

#include "dbsxctl_int.h"
#include "dbsxjlog_int.h"
#include "dbsxjoj_int.h"
#include "dbsxobj_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsklist_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

enum class MemberState : uint32_t { Stop, Pause, Continue };

struct Member {
  SVC_GUID id;
  char name[DTB_OBJECT_NAME_BYTES];
  bool started = false;
  bool completed = false;
  uint32_t result = 0;
};

struct Group {
  DTBTASK* task;
  std::vector<Member> members;
  uint32_t options = 0;
  bool abort = false;
  bool stopped = false;  // every member has been told to stop
  uint32_t result = 0;
};

// Runs the call with the group's lock given up and the database lock taken.
template <typename Call>
uint32_t OnMember(DTBTASK* task, Call call) SUP_REQUIRES(task->pMutex) {
  PrvTaskUnlocked unlocked(task);
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  return call();
}

// A stop, continue or resume of the group wakes the wait at once.
void Wait(DTBTASK* task, uint32_t milliseconds) SUP_REQUIRES(task->pMutex) {
  PrvTaskUnlocked unlocked(task);
  SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->wakeEvent, milliseconds));
}

void SetJobsState(Group& group, MemberState state) SUP_REQUIRES(group.task->pMutex) {
  DTBTASK* task = group.task;
  PrvTaskLockHeld(task);
  for (const Member& member : group.members) {
    const SVC_GUID id = member.id;
    SUP_IGNORE_STATUS(OnMember(task, [&]() SUP_REQUIRES(PrvDatabaseLock()) {
      switch (state) {
        case MemberState::Pause:
          return DtbClsPauseObject(&task->request, &id);
        case MemberState::Continue:
          return DtbClsContinueObject(&task->request, &id);
        case MemberState::Stop:
          return DtbClsStopObject(&task->request, &id);
      }
      return uint32_t{SVC_OK};
    }));
    Wait(task, DTB_JOJ_STATE_WAIT_MS);
  }
}

void StopEveryMember(Group& group) SUP_REQUIRES(group.task->pMutex) {
  if (group.stopped) return;
  group.stopped = true;
  SetJobsState(group, MemberState::Stop);
}

void SignalJobCompleted(Group& group, Member& member, uint32_t status)
    SUP_REQUIRES(group.task->pMutex) {
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(DtbClsAddLockedTaskFailure(group.task, 1, nullptr));
    if ((group.options & DTB_JOJ_GO_ON) == 0) {
      group.abort = true;
      StopEveryMember(group);
    }
  } else {
    SUP_IGNORE_STATUS(DtbClsAddLockedTaskCompletion(group.task, 1, nullptr));
  }
  member.completed = true;
  member.result = status;
}

// Called by the pause check with the group's task lock held.
uint32_t PauseCallback(uint32_t phase, void* data) {
  Group& group = *static_cast<Group*>(data);
  PrvTaskLockHeld(group.task);
  SetJobsState(group, phase == 0 ? MemberState::Pause : MemberState::Continue);
  return SVC_OK;
}

uint32_t CheckTaskFlags(Group& group) SUP_REQUIRES(group.task->pMutex) {
  const uint32_t status = DtbClsCheckLockedTaskFlagsEx(group.task, PauseCallback, &group);
  if (status == SVC_OK && !group.abort) return SVC_OK;
  SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(group.task, DTB_TASK_STOPPED));
  StopEveryMember(group);
  group.result = SVC_STOP_REQUESTED;
  return SVC_STOP_REQUESTED;
}

// The members in slot order, each once, without the group itself and without ids that are
// not jobs the group's login can read. A group that was never given members has none. The
// list has room for every member before the task lock is taken, so filling it allocates
// nothing.
uint32_t AllocateJobList(Group& group, uint8_t* slots) {
  DTBTASK* task = group.task;
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    const uint32_t status =
        DtbClsGetProperty(&task->request, &task->jobId, DTB_PROPERTY_JOJ_MEMBERS,
                          DTB_JOJ_MEMBER_BYTES, DTB_PUT_AS_RECORD, slots);
    if (status == SVC_NOT_FOUND) return uint32_t{SVC_OK};
    if (status != SVC_OK) return status;
    for (uint32_t i = 0; i < DTB_JOJ_MEMBERS_READ; ++i) {
      SVC_GUID id = DtbGetObjectId(slots + 16 * i);
      if (EntCheckObjectId(&id) != SVC_OK || DtbSameObjectId(id, task->jobId)) continue;
      bool listed = false;
      for (const Member& member : group.members) listed = listed || DtbSameObjectId(member.id, id);
      _tagDTBOBJECT object{};
      if (listed || DtbClsGetObject(&task->request, &id, 0, &object) != SVC_OK) continue;
      Member member{};
      member.id = id;
      PrvCopyTextCut(object.name, sizeof member.name, member.name);
      group.members.push_back(member);
    }
    return uint32_t{SVC_OK};
  });
}

// Returns once no started member is still running.
void WaitForJobs(Group& group) SUP_REQUIRES(group.task->pMutex) {
  DTBTASK* task = group.task;
  PrvTaskLockHeld(task);
  for (;;) {
    SUP_IGNORE_STATUS(CheckTaskFlags(group));
    bool running = false;
    for (Member& member : group.members) {
      if (!member.started || member.completed) continue;
      _tagDTBOBJECT job{};
      const uint32_t read = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsGetObject(&task->request, &member.id, 0, &job);
      });
      if (read != SVC_OK) {
        SignalJobCompleted(group, member, read);
      } else if (job.otherInfo[DTB_JOB_INFO_TASK_STATE] == DTB_TASK_ENDED) {
        SignalJobCompleted(group, member, job.otherInfo[DTB_JOB_INFO_TASK_RESULT]);
      } else {
        running = true;
      }
    }
    if (!running) return;
    Wait(task, DTB_JOJ_POLL_WAIT_MS);
  }
}

void RunJobs(Group& group) SUP_REQUIRES(group.task->pMutex) {
  DTBTASK* task = group.task;
  PrvTaskLockHeld(task);
  for (Member& member : group.members) {
    if (CheckTaskFlags(group) != SVC_OK) break;
    member.started = true;
    const SVC_GUID id = member.id;
    const SVC_GUID user = task->userId;
    const uint32_t status = OnMember(task, [&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsRunObject(&task->request, &id, &user);
    });
    if (status != SVC_OK) {
      SignalJobCompleted(group, member, status);
      if ((group.options & DTB_JOJ_GO_ON) == 0) {
        StopEveryMember(group);
        group.result = SVC_STOP_REQUESTED;
        break;
      }
    }
    Wait(task, DTB_JOJ_START_WAIT_MS);
    if ((group.options & DTB_JOJ_PARALLEL) == 0) WaitForJobs(group);
  }
  WaitForJobs(group);
}

void BuildLog(const Group& group) {
  DTBTASK* task = group.task;
  SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    for (const Member& member : group.members) {
      const uint32_t status =
          member.started
              ? DtbClsLogErrorString(&task->request, task->log, DTB_LOG_SECTION_MEMBERS,
                                     member.result, member.name)
              : DtbClsLogStringString(&task->request, task->log, DTB_LOG_SECTION_MEMBERS,
                                      SvcGetMessagePtr(DTB_MSG_NOT_ATTEMPTED), member.name);
      if (status != SVC_OK) return status;
    }
    return uint32_t{SVC_OK};
  }));
}

// Options never set are 0: members one after another, the first failure stops the group.
uint32_t RunGroup(Group& group, uint8_t* slots) {
  DTBTASK* task = group.task;
  uint8_t word[4] = {};
  uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsGetProperty(&task->request, &task->jobId, DTB_PROPERTY_JOJ_OPTIONS, sizeof word, 0,
                             word);
  });
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  group.options = bytes::GetU32(word);
  PrvTaskGuard lock(group.task);
  PrvTaskLockHeld(task);
  task->runnerData = &group;
  task->statusFiller = PrvGetTaskStatus_JobOfJobs;
  task->flags &= ~uint32_t{DTB_TASK_FLAG_SIZES};
  status = AllocateJobList(group, slots);
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(
        DtbClsAddLockedTaskSelected(task, static_cast<uint32_t>(group.members.size()), nullptr));
    RunJobs(group);
    status = group.result;
  }
  uint32_t notStarted = 0;
  for (const Member& member : group.members) notStarted += member.started ? 0 : 1;
  if (notStarted != 0)
    SUP_IGNORE_STATUS(DtbClsAddLockedTaskNotAttempted(task, notStarted, nullptr));
  BuildLog(group);
  task->runnerData = nullptr;
  task->statusFiller = nullptr;
  return status;
}

}  // namespace

uint32_t PrvRunTask_JobOfJobs(DTBTASK* task) {
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  try {
    Group group{task, {}, 0, false, false, 0};
    group.members.reserve(DTB_JOJ_MEMBERS_READ);
    std::vector<uint8_t> slots(DTB_JOJ_MEMBER_BYTES);
    return RunGroup(group, slots.data());
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

uint32_t PrvGetTaskStatus_JobOfJobs(DTBTASK* task, DTBTSK_STATUS* status) {
  if (task == nullptr || status == nullptr || task->runnerData == nullptr) return SVC_BAD_ARGUMENT;
  const Group& group = *static_cast<const Group*>(task->runnerData);
  uint32_t length = 0;
  uint8_t* entry = nullptr;
  if (DtbClsAllocateTaskActionEntry(status, &entry, &length) != SVC_OK) return SVC_OK;
  bytes::PutU32(entry, DTB_JOJ_ACTION_OPTIONS);
  DtbClsPutTaskActionNumber(entry, 0, SVC_VT_NUMBER, group.options);
  for (const Member& member : group.members) {
    if (!member.started) continue;
    if (DtbClsAllocateTaskActionEntry(status, &entry, &length) != SVC_OK) break;
    bytes::PutU32(entry, DTB_JOJ_ACTION_MEMBER);
    DtbClsPutTaskActionId(entry, 0, member.id);
  }
  return SVC_OK;
}
