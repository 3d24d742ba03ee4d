// Task logs and element checks: the pieces of a job's log that every runner shares (the job's
// selection lines, a time period, the closing block) and, per device of a task, which loader
// elements the task has already looked at, so a loader scan does not try the same element
// twice.
//
// Log writers write through the task's own request into its open job log. Element marks live
// in the device entries of the task's device list and are read and changed under the task lock.
#pragma once

#include <cstdint>

#include "dbsxtsk_int.h"
#include "dbsxtsklist_int.h"

enum : uint32_t {
  DTB_LOG_SECTION_ERRORS = 0x2000000,
  DTB_LOG_SECTION_JOB = 0x3000000,
  DTB_LOG_SECTION_TIMES = 0x4000000,
  DTB_LOG_SECTION_SELECTIONS = 0x10000000,
  DTB_TSK_ELEMENTS = DTB_TSK_ELEMENT_CHECK_BYTES * 8,
  DTB_TSK_PERIOD_BACKUP = 0,
  DTB_TSK_PERIOD_VERIFY = 1,
  DTB_TSK_PERIOD_RESTORE = 2,
  // The closing block's start line; its value is the task's start time.
  DTB_MSG_TASK_STARTED = 0x1E0021,
};

// The summary block: the job's display path, its type and the log's writer, a blank line, the
// job request's selections when one is given, and the time zone. The first failure.
[[nodiscard]] uint32_t PrvTSKLogTaskSummaryStart(DTBTASK* task, const _tagDTBRQU* jobRequest)
    SUP_REQUIRES(PrvDatabaseLock());
// The status lines of a status entry (the task status hive's layout): the selected figure when
// its flag says it is known, then completed, failed and not attempted where not 0. The first
// failed write.
[[nodiscard]] uint32_t PrvTSKLogDtbStatus(DTBTASK* task, uint32_t flags, uint32_t section,
                                          const uint8_t* statusEntry)
    SUP_REQUIRES(PrvDatabaseLock());
// The selection points of the job request's view, one line each in case-blind order of their
// display paths (a container's path ends with a backslash). Nothing is written when a point's
// object cannot be read.
[[nodiscard]] uint32_t PrvTSKLogJobSelections(DTBTASK* task, const _tagDTBRQU* jobRequest)
    SUP_REQUIRES(PrvDatabaseLock());
// A medium's encryption line in the media section: nothing for a medium written in the clear,
// else the name of its encryption (its data mode, or the algorithm of a software encryption,
// asked with the database lock given up). The medium's secret never leaves the read.
[[nodiscard]] uint32_t PrvTSKLogEncryptedMediaInfo(DTBTASK* task, const SVC_GUID& medium)
    SUP_REQUIRES(PrvDatabaseLock());
// A start, elapsed and end line; 64 and nothing written for a period not complete (a time of 0,
// or an end before the start).
[[nodiscard]] uint32_t PrvTSKLogTimePeriod(DTBTASK* task, const uint32_t* period, uint32_t section,
                                           uint32_t startText, uint32_t elapsedText,
                                           uint32_t endText) SUP_REQUIRES(PrvDatabaseLock());
// The closing block: the task's periods, its start, elapsed and end time, its result when it
// is not 0, and its status lines. Task lock held (or the task the caller's alone), database
// lock not held. The first failed write.
[[nodiscard]] uint32_t PrvTSKFinalizeLog(DTBTASK* task) SUP_EXCLUDES(PrvDatabaseLock());

// The finished log's output as the job's log options ask: a file of the log directory (a plain
// name, with only the built-in placeholders expanded, written whole or not at all), mail to
// the recipients, a printout. Every step is tried; the first failure is traced and returned.
[[nodiscard]] uint32_t PrvTSKOutputAndSendLog(DTBTASK* task) SUP_REQUIRES(task->pMutex)
    SUP_EXCLUDES(PrvDatabaseLock());
// The system-log event of a backup or copy job's start, when information alerts go there.
[[nodiscard]] uint32_t PrvTSKLogEventStart(DTBTASK* task) SUP_REQUIRES(PrvDatabaseLock());
// The system-log event of every job's end, its status report as text, an error when the
// task's result is not 0.
[[nodiscard]] uint32_t PrvTSKLogEventEnd(DTBTASK* task) SUP_REQUIRES(task->pMutex)
    SUP_EXCLUDES(PrvDatabaseLock());
// Ends an open log as the task is released: the closing block, the output (a failure of
// which is also an error line of the log), the close and the end event; failures are traced.
void PrvTSKCloseLog(DTBTASK* task) SUP_REQUIRES(task->pMutex) SUP_EXCLUDES(PrvDatabaseLock());

// Element checks; elements from DTB_TSK_ELEMENTS up have no mark: they are never marked and
// read as not checked. The plain forms take the task lock, the Locked forms expect it held.
void PrvTSKMarkElementAsChecked(DTBTASK* task, DTBTSK_DEVICE* device, uint32_t element);
[[nodiscard]] uint32_t PrvTSKHasElementBeenChecked(DTBTASK* task, DTBTSK_DEVICE* device,
                                                   uint32_t element);
void PrvTSKResetCheckForAllElements(DTBTASK* task, DTBTSK_DEVICE* device);
void PrvTSKResetCheckForAllElementsLocked(DTBTSK_DEVICE* device);
void PrvTSKMarkElementAsNotCheckedLocked(DTBTSK_DEVICE* device, uint32_t element);
// The test and the mark as one step: 1 when the element was checked already, else it is marked
// now and 0 comes back; an element without a mark reads 0 and stays unmarked.
[[nodiscard]] uint32_t PrvTSKTestAndMarkElementLocked(DTBTSK_DEVICE* device, uint32_t element);
[[nodiscard]] uint32_t PrvTSKIsElementCheckedLocked(const DTBTSK_DEVICE* device, uint32_t element);
// Clears the element's mark in every task's entry of a device in the loader, taking each
// task's lock in turn; a task that is gone or without runner data is passed over.
void PrvTSKClearElementCheckForAllTasks(const SVC_GUID* loaderId, uint32_t element);
