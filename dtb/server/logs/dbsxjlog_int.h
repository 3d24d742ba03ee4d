// Job logs: each run of a job writes a log of typed lines into one of the job's 250 log hives.
// The job's slot table says which logs exist and when each was made; the catalog root keeps
// the 200 most recent logs of all jobs, newest first.
//
// Slot table 0x20010600 of the job, 1000 bytes: 250 u32 creation times, entry i for hive
// i + 1, 0 for a free slot. Recent logs 0x20010602 of the root, 4000 bytes: 0 200 x u32
// creation times; 800 200 x 16 job object ids. Both read as zeros when absent.
//
// A line is one log record (dtb/records.h) appended to the hive; its type word is the
// section (top byte of the caller's section word) and the line kind. Callers hold the
// database lock.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dbsxlogline_int.h"
#include "dtb/joblog.h"
#include "dtb/records.h"

enum : uint32_t {
  DTB_LOG_RECENT_OFFSET_IDS = 800,
  DTB_LOG_OPEN_FLAGS = 0x86F,  // read-write, created empty
};

// Creates the job's next log: the first free slot, else the one with the oldest creation time
// (lowest slot on ties), whose hive is created empty; the job goes to the front of the recent
// logs. The slot table is read with the caller's request and written back whenever it was
// read; the slot takes the creation time only when the open and the recent list succeeded.
// The status is the first failure; a failure after the open leaves the handle with the caller.
// `logNumber` (may be null) is the hive number, 1 to 250.
[[nodiscard]] uint32_t DtbClsAllocateLogEx(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                           uint32_t created, uint32_t* logNumber, SVC_HANDLE* hive)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsAllocateLog(const _tagDTBRQU* request, const SVC_GUID* jobId,
                                         uint32_t created, SVC_HANDLE* hive)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsReleaseLog(const _tagDTBRQU* request, SVC_HANDLE hive);
