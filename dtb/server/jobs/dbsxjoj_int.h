// Jobs of jobs: a job group that runs up to a hundred other jobs, one after another or all
// together, as tasks of their own; it follows them through their job objects, passes a pause,
// continuation or stop of the group on to every member, and writes one log line per member.
//
// Group options, property 0x10207 of the group (u32): 0x1 start all members without waiting
// for each; 0x2 go on after a member fails. Member list, property 0x24010205 (a set record of
// 4000 bytes): the member job ids at 16 x i; the first 100 slots are read. A member's job
// object keeps the state of its last task in otherInfo word 0 (4 once ended) and that task's
// result in word 13.
#pragma once

#include <cstdint>

#include "dbsxtsk_int.h"

enum : uint32_t {
  DTB_PROPERTY_JOJ_OPTIONS = 0x10207,
  DTB_PROPERTY_JOJ_MEMBERS = 0x24010205,
  DTB_JOJ_MEMBER_BYTES = 4000,
  DTB_JOJ_MEMBERS_READ = 100,
  DTB_JOJ_PARALLEL = 0x1,
  DTB_JOJ_GO_ON = 0x2,
  DTB_JOB_INFO_TASK_STATE = 0,
  DTB_JOB_INFO_TASK_RESULT = 13,
  DTB_JOJ_START_WAIT_MS = 1000,
  DTB_JOJ_POLL_WAIT_MS = 2000,
  DTB_JOJ_STATE_WAIT_MS = 100,
  DTB_LOG_SECTION_MEMBERS = 0xC000000,
  DTB_MSG_NOT_ATTEMPTED = 0x28031E,
  DTB_JOJ_ACTION_OPTIONS = 0x10000000,  // cell 0: the group options
  DTB_JOJ_ACTION_MEMBER = 0x10000001,   // cell 0: a started member's job id
};

// Runs the group's task; called by the group's class outside the database lock. The group's
// result: 0, 66 once stopped or aborted by a failed member, or the failure to read the group.
[[nodiscard]] uint32_t PrvRunTask_JobOfJobs(DTBTASK* task);
// The group's action entries in the task status record: its options, then each member started
// so far. Task lock held; 0 also when the record is full.
uint32_t PrvGetTaskStatus_JobOfJobs(DTBTASK* task, DTBTSK_STATUS* status);
