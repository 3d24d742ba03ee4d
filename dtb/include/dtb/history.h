// A job's runs as a client reads them: the task status hive of the job's object, which keeps
// the figures of its last runs as a ring, and the word of the job's object record that tells
// its task's state while a run goes on.
//
// Hive 0xF09 of a job's object, little-endian; open it with mode 1 to read:
//   header, 40 bytes:  0 u32 the entry written last   4 u32 entries in use (at most 250)
//   then up to 250 entries of 88 bytes:
//      0 16 the run's user id          16 u32 completion code       20 u32 start time
//     24  4 reserved (0)               28 u32 end time              32 u32 task flags
//     36 u32 objects selected          40 u64 bytes selected        48 u32 objects completed
//     52 u64 bytes completed           60 u32 objects failed        64 u64 bytes failed
//     72 u32 objects not attempted     76 u64 bytes not attempted   84 u32 KiB a minute
// The catalog writes an entry before the header that names it.
#pragma once

#include <cstdint>

enum : uint32_t {
  DTB_HISTORY_HIVE = 0xF09,
  DTB_HISTORY_OPEN_READ = 1,
  DTB_HISTORY_HEADER_BYTES = 40,
  DTB_HISTORY_ENTRY_BYTES = 88,
  DTB_HISTORY_ENTRIES = 250,
  // Header fields.
  DTB_HISTORY_LAST = 0,
  DTB_HISTORY_COUNT = 4,
  // Entry fields.
  DTB_HISTORY_USER = 0,
  DTB_HISTORY_COMPLETION = 16,
  DTB_HISTORY_START = 20,
  DTB_HISTORY_END = 28,
  DTB_HISTORY_FLAGS = 32,
  DTB_HISTORY_SELECTED = 36,
  DTB_HISTORY_SELECTED_BYTES = 40,
  DTB_HISTORY_COMPLETED = 48,
  DTB_HISTORY_COMPLETED_BYTES = 52,
  DTB_HISTORY_FAILED = 60,
  DTB_HISTORY_FAILED_BYTES = 64,
  DTB_HISTORY_NOT_ATTEMPTED = 72,
  DTB_HISTORY_NOT_ATTEMPTED_BYTES = 76,
  DTB_HISTORY_THROUGHPUT = 84,
  // The otherInfo word of a job's object record that holds its task's state, and the states
  // (0 before the first run).
  DTB_JOB_STATE_WORD = 0,
  // The otherInfo word that holds its last run's start time: a backup run's instances carry it
  // as their backup time.
  DTB_JOB_START_WORD = 1,
  DTB_JOB_PAUSED = 1,
  DTB_JOB_RUNNING = 2,
  DTB_JOB_STOPPED = 3,
  DTB_JOB_ENDED = 4,
};
static_assert(DTB_HISTORY_THROUGHPUT + 4 == DTB_HISTORY_ENTRY_BYTES);
static_assert(DTB_HISTORY_NOT_ATTEMPTED_BYTES + 8 == DTB_HISTORY_THROUGHPUT);
