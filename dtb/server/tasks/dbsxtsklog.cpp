// Task logs and element checks: the summary block, the sorted selection lines, status lines,
// time periods and the closing block of a task's job log, and the marks of the loader elements
// a task has looked at.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "dbsxjlog_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxpath_int.h"
#include "dbsxsel_int.h"
#include "dbsxsess_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/crypto.h"
#include "dtb/objectid.h"
#include "dtb/texts.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/handle.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

// Display paths are read into heap vectors of this size, so the functions that use them can throw
// bad_alloc; the two public entry points above them turn that into SVC_NO_MEMORY.
constexpr uint32_t kPathBytes = 4096;
constexpr uint32_t kPathStopClass = 0x401;
constexpr uint32_t kJobPathStopClass = 0x300;
constexpr uint32_t kCountTextBytes = 256;
constexpr uint32_t kZoneTextBytes = 6;
constexpr uint32_t MSG_JOB_PATH = 0x1E0050;
constexpr uint32_t MSG_JOB_TYPE = 0x1E0051;
constexpr uint32_t MSG_WRITTEN_BY = 0x1E0052;
constexpr uint32_t MSG_WRITER = 0x1E0053;
constexpr uint32_t MSG_TIME_ZONE = 0x1E0055;
constexpr uint32_t MSG_INCLUDED = 0x2800EB;
constexpr uint32_t MSG_EXCLUDED = 0x2800EC;
constexpr uint32_t MSG_STARTED = DTB_MSG_TASK_STARTED;
constexpr uint32_t MSG_ELAPSED = 0x1E0022;
constexpr uint32_t MSG_ENDED = 0x1E0023;
constexpr uint32_t MSG_RESULT = 0x1E002E;
constexpr uint32_t MSG_ENCRYPTION = 0x1E003D;
constexpr uint32_t kEncryptionTextBytes = 2048;
constexpr uint32_t kMediaSection = 0x8000000;

// The counters of a status entry, each with its label: count and size offsets.
struct Counter {
  // Message id of the label; the two fields after it are byte offsets into the status entry. A
  // count takes 4 bytes and its size the 8 right behind it, so completed uses 48 to 51 and 52 to
  // 59. Sizes at 52 or 76 are not 8-byte aligned, which is why they are read through the bytes
  // helpers and not through a cast.
  uint32_t label;
  uint32_t count;
  uint32_t bytes;
};
// Kept out of the table below because a flag decides whether it is logged, while the table's
// counters are logged by their value.
constexpr Counter kSelected = {0x28031B, 36, 40};
constexpr Counter kCounters[] = {
    {0x28031C, 48, 52},  // completed
    {0x28031D, 60, 64},  // failed
    {0x28031E, 72, 76},  // not attempted
};

// The texts of each period: start, elapsed, end.
constexpr struct {
  // Index into the task's periods array. The order of the rows is the order of the blocks in the
  // log.
  uint32_t period;
  uint32_t start;
  uint32_t elapsed;
  uint32_t end;
} kPeriods[] = {
    {DTB_TSK_PERIOD_BACKUP, 0x1E0024, 0x1E0026, 0x1E0025},
    {DTB_TSK_PERIOD_VERIFY, 0x1E0028, 0x1E002A, 0x1E0029},
    {DTB_TSK_PERIOD_RESTORE, 0x1E002B, 0x1E002D, 0x1E002C},
};

struct SortedSelection {
  uint32_t flags;
  std::string path;
};

// Fills the list completely or returns the first failure with only part of the points in it, so
// the caller must look at the status before it writes anything. Paths and objects are read through
// the job's request, not the task's.
uint32_t ReadSelections(const _tagDTBRQU* jobRequest, std::vector<SortedSelection>* sorted)
    SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<DTB_SELECTION_ENTRY> points;
  uint32_t status = PrvGetSelectionPoints(jobRequest, &points);
  if (status != SVC_OK) return status;
  std::vector<char> path(kPathBytes);
  for (const DTB_SELECTION_ENTRY& point : points) {
    _tagDTBOBJECT object{};
    status = DtbClsGetObject(jobRequest, &point.objectId, 0, &object);
    if (status == SVC_OK)
      status = DtbClsGetDisplayPath(jobRequest, &point.objectId, kPathStopClass, kPathBytes,
                                    path.data());
    if (status != SVC_OK) return status;
    SortedSelection entry{point.flags, path.data()};
    // Added before the search below, so the backslash takes part in the ordering as well as in the
    // printed line.
    if ((object.flags & DTB_OBJECT_FLAG_CONTAINER) != 0) entry.path += '\\';
    // Before the first greater path, so equal paths keep their order.
    const auto at = std::upper_bound(sorted->begin(), sorted->end(), entry,
                                     [](const SortedSelection& a, const SortedSelection& b) {
                                       return Utf8icmp(a.path.c_str(), b.path.c_str()) < 0;
                                     });
    sorted->insert(at, entry);
  }
  return SVC_OK;
}

uint32_t LogDate(DTBTASK* task, uint32_t section, uint32_t time, uint32_t text)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsLogStringDate(&task->request, task->log, section, time, SvcGetMessagePtr(text));
}

uint32_t LogElapsed(DTBTASK* task, uint32_t section, uint32_t seconds, uint32_t text)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsLogStringElapsed(&task->request, task->log, section, seconds,
                                SvcGetMessagePtr(text));
}

// Formats one counter of the entry and writes it under its label. The flags go to the formatter
// unchanged; whoever calls decides which bits it sees.
uint32_t LogCounter(DTBTASK* task, uint32_t flags, uint32_t section, const uint8_t* entry,
                    const Counter& counter) SUP_REQUIRES(PrvDatabaseLock()) {
  char text[kCountTextBytes] = {};
  const uint32_t status =
      EntTaskGetCountString(entry, flags, bytes::GetU64(entry + counter.bytes),
                            bytes::GetU32(entry + counter.count), sizeof text, text);
  if (status != SVC_OK) return status;
  return DtbClsLogStringString(&task->request, task->log, section, SvcGetMessagePtr(counter.label),
                               text);
}

uint32_t LogLabel(DTBTASK* task, uint32_t section, uint32_t label, const char* value)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsLogStringString(&task->request, task->log, section, SvcGetMessagePtr(label), value);
}

// The job's path is looked up through the task's own request, while the selections come from the
// job's request; a null job request leaves out the selection lines only. The blank line closes the
// job section's header, and the time zone goes to the times section, where the closing block later
// adds its dates.
uint32_t LogSummary(DTBTASK* task, const _tagDTBRQU* jobRequest) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<char> path(kPathBytes);
  uint32_t status = DtbClsGetDisplayPath(&task->request, &task->jobId, kJobPathStopClass,
                                         kPathBytes, path.data());
  if (status != SVC_OK) return status;
  const uint32_t section = DTB_LOG_SECTION_JOB;
  status = LogLabel(task, section, MSG_JOB_PATH, path.data());
  if (status == SVC_OK)
    status = LogLabel(task, section, MSG_JOB_TYPE, EntGetJobType(task->jobClass));
  if (status == SVC_OK)
    status = LogLabel(task, section, MSG_WRITTEN_BY, SvcGetMessagePtr(MSG_WRITER));
  if (status == SVC_OK) status = DtbClsLogBlank(&task->request, task->log, section);
  if (status == SVC_OK && jobRequest != nullptr) status = PrvTSKLogJobSelections(task, jobRequest);
  if (status != SVC_OK) return status;
  char zone[kZoneTextBytes] = {};
  status = SvcGetUtcBiasTimeString(sizeof zone, zone);
  if (status != SVC_OK) return status;
  return LogLabel(task, DTB_LOG_SECTION_TIMES, MSG_TIME_ZONE, zone);
}

uint32_t FinalizeLog(DTBTASK* task) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t section = DTB_LOG_SECTION_TIMES;
  uint32_t status = DtbClsLogBlank(&task->request, task->log, section);
  bool written = false;
  // A period that is not complete comes back as SVC_NOT_FOUND and is skipped without touching the
  // status; any other failure is stored and stops the next turn or the steps after the loop. With
  // backup at {100, 160} and the other two at 0, only the backup lines appear, and the written
  // flag then adds one separating blank line.
  for (const auto& p : kPeriods) {
    if (status != SVC_OK) return status;
    const uint32_t period =
        PrvTSKLogTimePeriod(task, task->periods[p.period], section, p.start, p.elapsed, p.end);
    if (period == SVC_OK) written = true;
    if (period != SVC_NOT_FOUND) status = period;
  }
  if (status == SVC_OK && written) status = DtbClsLogBlank(&task->request, task->log, section);
  const DTB_TASK_FIGURES& f = task->figures;
  if (status == SVC_OK) status = LogDate(task, section, f.startTime, MSG_STARTED);
  // A task that ended in the second it started gets no elapsed line, just its start and end.
  if (status == SVC_OK && f.endTime != f.startTime)
    status = LogElapsed(task, section, f.endTime - f.startTime, MSG_ELAPSED);
  if (status == SVC_OK) status = LogDate(task, section, f.endTime, MSG_ENDED);
  if (status == SVC_OK && f.completionCode != 0)
    status = DtbClsLogStringError(&task->request, task->log, DTB_LOG_SECTION_JOB, f.completionCode,
                                  SvcGetMessagePtr(MSG_RESULT));
  if (status != SVC_OK) return status;
  // The task's current figures are encoded into the layout of a stored status entry, so the same
  // writer serves both.
  uint8_t entry[DTB_HISTORY_ENTRY_BYTES];
  PrvEncodeTaskStatus(*task, task->flags, entry);
  return PrvTSKLogDtbStatus(task, task->flags, DTB_LOG_SECTION_JOB, entry);
}

// The map has 188 bytes, so elements 0 to 1503 have a mark. This test must come before every
// access to the map, since element / 8 would otherwise index past its end.
bool HasMark(uint32_t element) {
  return element < DTB_TSK_ELEMENTS;
}

// Mask within the map byte element / 8: element 19 is bit 3 of byte 2, so the mask is 0x08.
uint8_t Bit(uint32_t element) {
  return static_cast<uint8_t>(1u << (element % 8));
}

// The device entry is pinned first because its loader id and task handle are read from it; the
// task is then pinned through that handle before its hold is taken. The locals are destroyed in
// reverse order, so the hold ends while task and device are still pinned. Every path returns
// SVC_OK, as an entry that does not apply is no failure.
uint32_t ClearForTask(const SVC_GUID& loader, uint32_t element, SVC_HANDLE entry) {
  PrvPinned<DTBTSK_DEVICE, HANDLE_TYPE_TASK_DEVICE> device(entry);
  if (!device.held() || !DtbSameObjectId(device->loader, loader)) return SVC_OK;
  PrvTaskPin task(device->task);
  if (!task.held()) return SVC_OK;
  PrvTaskSignalHold hold(task.get());
  if (hold.status() == SVC_OK) PrvTSKMarkElementAsNotCheckedLocked(device.get(), element);
  return SVC_OK;
}

}  // namespace

uint32_t PrvTSKLogTaskSummaryStart(DTBTASK* task, const _tagDTBRQU* jobRequest) {
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  try {
    return LogSummary(task, jobRequest);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

uint32_t PrvTSKLogDtbStatus(DTBTASK* task, uint32_t flags, uint32_t section,
                            const uint8_t* statusEntry) {
  if (task == nullptr || statusEntry == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = SVC_OK;
  // A known selected figure is logged even when it is 0, unlike the counters below. Its flag is
  // removed from what the formatter gets for this line only.
  if ((flags & DTB_TASK_FLAG_SELECTED_KNOWN) != 0)
    status =
        LogCounter(task, flags & ~DTB_TASK_FLAG_SELECTED_KNOWN, section, statusEntry, kSelected);
  for (const Counter& counter : kCounters) {
    if (status != SVC_OK) break;
    if (bytes::GetU32(statusEntry + counter.count) != 0)
      status = LogCounter(task, flags, section, statusEntry, counter);
  }
  return status;
}

uint32_t PrvTSKLogJobSelections(DTBTASK* task, const _tagDTBRQU* jobRequest) {
  if (task == nullptr || jobRequest == nullptr) return SVC_BAD_ARGUMENT;
  try {
    std::vector<SortedSelection> sorted;
    // All points are read and sorted before the first line is written, so a failed read leaves no
    // partial list in the log. The loop's status test covers this read too: after a failure it
    // breaks on its first turn.
    uint32_t status = ReadSelections(jobRequest, &sorted);
    for (const SortedSelection& entry : sorted) {
      if (status != SVC_OK) break;
      const uint32_t label = (entry.flags & DTB_SELECT_INCLUDE) != 0 ? MSG_INCLUDED : MSG_EXCLUDED;
      status = DtbClsLogStringString(&task->request, task->log, DTB_LOG_SECTION_SELECTIONS,
                                     SvcGetMessagePtr(label), entry.path.c_str());
    }
    return status;
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

uint32_t PrvTSKLogEncryptedMediaInfo(DTBTASK* task, const SVC_GUID& medium) {
  _tagDTBOBJECT object{};
  uint32_t status = DtbClsGetObject(&task->request, &medium, 0, &object);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> control(DTB_MEDCTL_BYTES);
  // The status is not returned at once: a failed read must still pass the wipe below. The data
  // mode is looked at only after a successful read.
  status = DtbClsGetProperty(&task->request, &medium, DTB_MEDIA_PROPERTY, DTB_MEDCTL_BYTES, 0,
                             control.data());
  std::vector<char> text(kEncryptionTextBytes);
  const bool encrypted =
      status == SVC_OK && bytes::GetU32(control.data() + DTB_MEDCTL_DATA_MODE) != 0;
  if (encrypted) {
    // The name lookup runs without the database lock, but the log write after it needs the lock
    // again. A failed relock therefore has to reach the status check below; it is reported only
    // when the lookup itself succeeded, so the earlier error wins.
    PrvDatabaseUnlocked unlocked;
    status = EntCrsGetDisplayNameFromMEDCTL(task->clientView, control.data(), kEncryptionTextBytes,
                                            text.data());
    const uint32_t locked = unlocked.Relock();
    if (status == SVC_OK) status = locked;
  }
  // Placed ahead of the return so that the failed, unencrypted and encrypted cases all clear the
  // control data.
  PrvWipe(control.data(), DTB_MEDCTL_BYTES);
  if (status != SVC_OK || !encrypted) return status;
  return DtbClsLogStringString(&task->request, task->log, kMediaSection,
                               SvcGetMessagePtr(MSG_ENCRYPTION), text.data());
}

uint32_t PrvTSKLogTimePeriod(DTBTASK* task, const uint32_t* period, uint32_t section,
                             uint32_t startText, uint32_t elapsedText, uint32_t endText) {
  const uint32_t start = period[0];
  const uint32_t end = period[1];
  // Rejecting an end before the start also keeps the unsigned difference below from wrapping.
  // {100, 160} logs 60 seconds elapsed; {100, 100} counts as complete and logs 0; {100, 0} logs
  // nothing.
  if (start == 0 || end == 0 || end < start) return SVC_NOT_FOUND;
  uint32_t status = LogDate(task, section, start, startText);
  if (status == SVC_OK) status = LogElapsed(task, section, end - start, elapsedText);
  if (status == SVC_OK) status = LogDate(task, section, end, endText);
  return status;
}

uint32_t PrvTSKFinalizeLog(DTBTASK* task) {
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  // Takes the database lock itself, and returns the guard's status without writing when the lock
  // is not obtained.
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) { return FinalizeLog(task); });
}

void PrvTSKMarkElementAsChecked(DTBTASK* task, DTBTSK_DEVICE* device, uint32_t element) {
  // Elements without a mark leave before the task lock is taken.
  if (!HasMark(element)) return;
  PrvTaskGuard lock(task);
  device->checked[element / 8] |= Bit(element);
}

uint32_t PrvTSKHasElementBeenChecked(DTBTASK* task, DTBTSK_DEVICE* device, uint32_t element) {
  if (!HasMark(element)) return 0;
  PrvTaskGuard lock(task);
  return (device->checked[element / 8] & Bit(element)) != 0 ? 1 : 0;
}

void PrvTSKResetCheckForAllElements(DTBTASK* task, DTBTSK_DEVICE* device) {
  PrvTaskGuard lock(task);
  PrvTSKResetCheckForAllElementsLocked(device);
}

void PrvTSKResetCheckForAllElementsLocked(DTBTSK_DEVICE* device) {
  std::fill(std::begin(device->checked), std::end(device->checked), uint8_t{0});
}

void PrvTSKMarkElementAsNotCheckedLocked(DTBTSK_DEVICE* device, uint32_t element) {
  // The complement is computed as an int, so it is cut back to a byte: for element 19, 0x08
  // becomes 0xF7, which clears that bit and keeps the byte's other seven marks.
  if (HasMark(element)) device->checked[element / 8] &= static_cast<uint8_t>(~Bit(element));
}

// The old bit must be read before it is set. The task lock held across both steps lets just one of
// several threads get 0 for an element: the first call for element 19 returns 0, the next returns
// 1 until the mark is cleared.
uint32_t PrvTSKTestAndMarkElementLocked(DTBTSK_DEVICE* device, uint32_t element) {
  if (!HasMark(element)) return 0;
  const bool checked = (device->checked[element / 8] & Bit(element)) != 0;
  device->checked[element / 8] |= Bit(element);
  return checked ? 1 : 0;
}

uint32_t PrvTSKIsElementCheckedLocked(const DTBTSK_DEVICE* device, uint32_t element) {
  // The range test comes first and short-circuits, so the map is not read for an element beyond
  // it.
  return HasMark(element) && (device->checked[element / 8] & Bit(element)) != 0 ? 1 : 0;
}

void PrvTSKClearElementCheckForAllTasks(const SVC_GUID* loaderId, uint32_t element) {
  if (loaderId == nullptr) return;
  // The walk compares against a copy, so it does not depend on the caller's id staying unchanged
  // while task locks are taken.
  const SVC_GUID loader = *loaderId;
  // Starts from handle 0 and moves to the next device entry of any task until no further one is
  // returned. Ignoring the helper's status loses nothing, since it returns SVC_OK on every path.
  for (SVC_HANDLE entry = 0; SvcGetNextHandle(HANDLE_TYPE_TASK_DEVICE, &entry) == SVC_OK;)
    SUP_IGNORE_STATUS(ClearForTask(loader, element, entry));
}
