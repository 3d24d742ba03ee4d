// Runs lost with their process: a task that ended with the catalog's process (a kill, a crash)
// left its job log open and the run unrecorded. At the next start each such log gets its closing
// block, and a run without a status entry is recorded as stopped (66) with the figures its log
// holds, in the job object and its task status hive, so the job's history shows it. The queue
// is not told: a scheduled slot the run did not finish is still due, and a run by hand stays
// as it ended.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "dbsx_int.h"
#include "dbsxfind_int.h"
#include "dbsxhive_int.h"
#include "dbsxjlog_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/joblog.h"
#include "dtb/records.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

enum : uint32_t {
  JOB_CLASS_FIRST = 0x330,
  JOB_CLASS_LAST = 0x35F,
  JOB_ENUM_OPTIONS = 0x88,
  // Read-write on an existing log: a log a client deleted is not made again.
  LOG_REOPEN_FLAGS = 0x80F,
  STATUS_READ_FLAGS = 0x5,  // read, shared; a job never run has no hive and gets none
  LOG_READ_CHUNK = 64 * 1024,
  LOST_RUN_FLAGS = DTB_TASK_FLAG_SIZES,
};

DTB_GLOBALS& G() {
  return DtbGlobals();
}

// The labels of the figures a run's passes log as they end: the pass's name, then its counts.
constexpr uint32_t kPassLabel = 0x280338;
constexpr uint32_t kCountLabels[] = {0x28031B, 0x28031C, 0x28031D, 0x28031E};
enum Count : size_t { kSelectedCount, kCompletedCount, kFailedCount, kNotAttemptedCount };

// The counts one pass logged; a count it left out (a count of 0 is not logged) is 0.
struct PassCounts {
  uint32_t counts[std::size(kCountLabels)] = {};
};

// What the scan of a log found: whether its closing block is there, the latest time its dated
// lines name, and the counts of the passes that ended before the run was lost.
struct LogScan {
  bool closed = false;
  uint32_t latest = 0;
  std::vector<PassCounts> passes;
};

// A count's text begins with the count ("100 (21 MB, 100%)").
uint32_t LeadingCount(const char* text) {
  uint64_t count = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    count = count * 10 + static_cast<uint64_t>(*text - '0');
    if (count > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(count);
}

bool SameText(const char* text, uint32_t message) {
  const char* label = SvcGetMessagePtr(message);
  return text != nullptr && label != nullptr && std::strcmp(text, label) == 0;
}

// A pass's name and count lines in the job's section.
void ScanPassLine(const DTBLOG& line, LogScan* scan) {
  if ((line.typeAndSection & ~DTB_LOG_SECTION_MASK) != DTB_LOG_STRING_STRING ||
      (line.typeAndSection & DTB_LOG_SECTION_MASK) != DTB_LOG_SECTION_JOB)
    return;
  if (SameText(line.first, kPassLabel)) {
    scan->passes.emplace_back();
    return;
  }
  if (scan->passes.empty()) return;
  for (size_t which = 0; which < std::size(kCountLabels); ++which) {
    if (SameText(line.first, kCountLabels[which]))
      scan->passes.back().counts[which] = LeadingCount(line.second);
  }
}

bool IsStartLine(const DTBLOG& line, uint32_t created, const char* startText) {
  return (line.typeAndSection & ~DTB_LOG_SECTION_MASK) == DTB_LOG_STRING_DATE &&
         (line.typeAndSection & DTB_LOG_SECTION_MASK) == DTB_LOG_SECTION_TIMES &&
         line.value == created && std::strcmp(line.first, startText) == 0;
}

bool IsDateLine(const DTBLOG& line) {
  const uint32_t kind = line.typeAndSection & ~DTB_LOG_SECTION_MASK;
  return kind == DTB_LOG_DATE_STRING || kind == DTB_LOG_STRING_DATE;
}

// Walks the log's records in pieces; a record that does not decode ends the walk (a torn tail
// is not read past). The closing block is known by its start line: the task's start time, which
// is the log's creation time, under the closing block's own text.
uint32_t ScanLog(const _tagDTBRQU* engine, SVC_HANDLE hive, uint32_t created, LogScan* scan) {
  uint32_t size = 0;
  uint32_t status = DtbClsGetHiveSize(engine, hive, &size);
  if (status != SVC_OK) return status;
  const char* startText = SvcGetMessagePtr(DTB_MSG_TASK_STARTED);
  if (startText == nullptr) startText = "";
  std::vector<uint8_t> piece(LOG_READ_CHUNK);
  for (uint32_t offset = 0; offset < size;) {
    uint32_t length = std::min<uint32_t>(LOG_READ_CHUNK, size - offset);
    status = DtbClsReadHiveEx(engine, hive, offset, &length, piece.data());
    if (status != SVC_OK) return status;
    if (length == 0) return SVC_OK;
    uint32_t at = 0;
    while (at < length) {
      DTBLOG line{};
      if (DtbClsGet_DTBLOG(piece.data() + at, length - at, &line) != SVC_OK) break;
      if (IsStartLine(line, created, startText)) scan->closed = true;
      if (IsDateLine(line)) scan->latest = std::max(scan->latest, line.value);
      ScanPassLine(line, scan);
      at += line.length;
    }
    // A record cut by the piece's end is read again from its start; one that does not decode
    // with the whole rest of the log before it ends the walk.
    if (at == 0 || (at < length && offset + length == size)) return SVC_OK;
    offset += at;
  }
  return SVC_OK;
}

// The job's task status hive: the newest start time of its entries, and the entry of the run
// that started at `created`, when there is one.
struct StatusScan {
  uint32_t newestStart = 0;
  bool any = false;
  std::vector<uint8_t> entries;  // the valid entries, 88 bytes each
};

uint32_t ReadStatusHive(const _tagDTBRQU* engine, const SVC_GUID& job, StatusScan* scan)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_HANDLE hive = 0;
  uint32_t status = DtbClsOpenHive(engine, &job, DTB_HISTORY_HIVE, STATUS_READ_FLAGS, &hive);
  if (status != SVC_OK) return SVC_OK;  // no run was ever recorded
  uint8_t header[DTB_HISTORY_HEADER_BYTES] = {};
  uint32_t count = 0;
  if (DtbClsReadHive(engine, hive, 0, sizeof header, header) == SVC_OK)
    count = std::min<uint32_t>(bytes::GetU32(header + 4), DTB_HISTORY_ENTRIES);
  scan->entries.assign(size_t{count} * DTB_HISTORY_ENTRY_BYTES, 0);
  uint32_t length = static_cast<uint32_t>(scan->entries.size());
  if (count != 0)
    status =
        DtbClsReadHiveEx(engine, hive, DTB_HISTORY_HEADER_BYTES, &length, scan->entries.data());
  SUP_IGNORE_STATUS(DtbClsCloseHive(engine, hive));
  if (status != SVC_OK) return status;
  scan->entries.resize(length - length % DTB_HISTORY_ENTRY_BYTES);
  for (size_t at = 0; at < scan->entries.size(); at += DTB_HISTORY_ENTRY_BYTES) {
    scan->newestStart = std::max(scan->newestStart, bytes::GetU32(&scan->entries[at + 20]));
    scan->any = true;
  }
  return SVC_OK;
}

const uint8_t* RecordedEntry(const StatusScan& scan, uint32_t created) {
  for (size_t at = 0; at < scan.entries.size(); at += DTB_HISTORY_ENTRY_BYTES)
    if (bytes::GetU32(&scan.entries[at + 20]) == created) return &scan.entries[at];
  return nullptr;
}

struct LostLog {
  uint32_t number;  // hive number, 1 to 250
  uint32_t created;
};

// The logs that may still be open: those made since the newest recorded run began (a run
// is recorded before its log is closed, and every start closes what an earlier one left), all
// of them when no run was recorded. Oldest first, so the history keeps its order.
std::vector<LostLog> Candidates(const uint8_t* slots, const StatusScan& recorded) {
  std::vector<LostLog> logs;
  for (uint32_t i = 0; i < DTB_LOG_LIST_ENTRIES; ++i) {
    const uint32_t created = bytes::GetU32(slots + 4 * i);
    if (created == 0 || (recorded.any && created < recorded.newestStart)) continue;
    logs.push_back({i + 1, created});
  }
  std::stable_sort(logs.begin(), logs.end(),
                   [](const LostLog& a, const LostLog& b) { return a.created < b.created; });
  return logs;
}

// The counts of a run from the passes its log holds, as its runner sums them at its end: the
// first pass selects; the failed and not attempted of every pass add up, and the rest of the
// selection completed. A single pass's counts are its own.
void CountsFromPasses(const std::vector<PassCounts>& passes, DTB_TASK_FIGURES* f) {
  const PassCounts& first = passes.front();
  f->selectedCount = first.counts[kSelectedCount];
  f->completedCount = first.counts[kCompletedCount];
  f->failedCount = first.counts[kFailedCount];
  f->notAttemptedCount = first.counts[kNotAttemptedCount];
  if (passes.size() == 1) return;
  uint64_t failed = 0;
  uint64_t notAttempted = 0;
  for (const PassCounts& pass : passes) {
    failed += pass.counts[kFailedCount];
    notAttempted += pass.counts[kNotAttemptedCount];
  }
  f->failedCount = static_cast<uint32_t>(std::min<uint64_t>(failed, f->selectedCount));
  f->notAttemptedCount = static_cast<uint32_t>(
      std::min<uint64_t>(notAttempted, f->selectedCount - f->failedCount));
  f->completedCount = f->selectedCount - f->failedCount - f->notAttemptedCount;
}

// The run as it ended: from its status entry when it was recorded, else stopped with what its
// log holds (its start, the latest time it names, the counts of the passes that ended; without
// a pass no counts are known).
void FillRun(const SVC_GUID& job, uint32_t jobClass, uint32_t created, const LogScan& log,
             const uint8_t* entry, DTBTASK* task) {
  task->jobId = job;
  task->runJobId = job;
  task->jobClass = jobClass;
  task->state = DTB_TASK_ENDED;
  task->request = G().globalRequest;
  if (entry != nullptr) {
    PrvDecodeTaskStatus(entry, task);
    return;
  }
  task->flags = LOST_RUN_FLAGS;
  task->figures.completionCode = SVC_STOP_REQUESTED;
  task->figures.startTime = created;
  task->figures.endTime = std::max(created, log.latest);
  if (!log.passes.empty()) {
    CountsFromPasses(log.passes, &task->figures);
    task->flags |= DTB_TASK_FLAG_SELECTED_KNOWN;
  }
}

// Records the lost run: its entry when it has none, then the job's words, unless a newer run's
// are there. A run killed between its entry and its words gets its own figures into the words;
// a start that ends before the closing block is written finds the run recorded next time.
uint32_t RecordRun(DTBTASK* task, bool entryMissing) SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = entryMissing ? LclUpdateTaskStatus(task) : uint32_t{SVC_OK};
  if (status != SVC_OK) return status;
  _tagDTBOBJECT record{};
  status = DtbClsGetObject(&G().globalRequest, &task->jobId, 0, &record);
  if (status != SVC_OK) return status;
  if (record.otherInfo[DTB_JOB_INFO_START] > task->figures.startTime) return SVC_OK;
  return PrvUpdateTaskStatistics(task);
}

// One log of the job. Database lock held; given up around the closing block, whose writer takes
// it itself.
uint32_t CloseLostLog(const SVC_GUID& job, uint32_t jobClass, const LostLog& lost,
                      const StatusScan& recorded) SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* engine = &G().globalRequest;
  SVC_HANDLE hive = 0;
  uint32_t status = DtbClsOpenHive(engine, &job, lost.number, LOG_REOPEN_FLAGS, &hive);
  if (status != SVC_OK) return SVC_OK;  // deleted by a client
  LogScan scan;
  status = ScanLog(engine, hive, lost.created, &scan);
  if (status == SVC_OK && !scan.closed) {
    auto task = std::make_unique<DTBTASK>();
    const uint8_t* entry = RecordedEntry(recorded, lost.created);
    FillRun(job, jobClass, lost.created, scan, entry, task.get());
    task->log = hive;
    task->logNumber = lost.number;
    Msg(DTB_TASK_TRACE, "Tsk: Closing log %lu of job %g, a run lost with %s", lost.number, &job,
        entry != nullptr ? "its recorded figures" : "status 66");
    status = RecordRun(task.get(), entry == nullptr);
    if (status == SVC_OK) {
      PrvDatabaseUnlocked unlocked;
      status = PrvTSKFinalizeLog(task.get());
      const uint32_t locked = unlocked.Relock();
      if (status == SVC_OK) status = locked;
    }
  }
  const uint32_t closed = DtbClsCloseHive(engine, hive);
  return status != SVC_OK ? status : closed;
}

uint32_t CloseLostLogsOfJob(const SVC_GUID& job, uint32_t jobClass)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* engine = &G().globalRequest;
  uint8_t slots[DTB_LOG_LIST_BYTES] = {};
  uint32_t status = DtbClsGetProperty(engine, &job, DTB_LOG_LIST_PROPERTY, sizeof slots, 0, slots);
  if (status == SVC_NOT_FOUND) return SVC_OK;
  if (status != SVC_OK) return status;
  StatusScan recorded;
  status = ReadStatusHive(engine, job, &recorded);
  if (status != SVC_OK) return status;
  for (const LostLog& lost : Candidates(slots, recorded)) {
    status = CloseLostLog(job, jobClass, lost, recorded);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

struct Job {
  SVC_GUID id;
  uint32_t classId;
};

uint32_t CollectJob(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data) {
  if (object->classId < JOB_CLASS_FIRST || object->classId > JOB_CLASS_LAST) return SVC_OK;
  static_cast<std::vector<Job>*>(data->value.pointer)
      ->push_back({object->objectId, object->classId});
  return SVC_OK;
}

}  // namespace

uint32_t PrvCloseLostRuns() {
  try {
    PrvDatabaseGuard lock;
    if (!lock.held()) return SVC_OK;
    std::vector<Job> jobs;
    SVC_VARIANT data{};
    data.type = SVC_VT_POINTER;
    data.value.pointer = &jobs;
    uint32_t first = DtbClsEnumObject(&G().globalRequest, &DtbWellKnownIds().home, JOB_ENUM_OPTIONS,
                                      CollectJob, &data);
    for (const Job& job : jobs) {
      const uint32_t status = CloseLostLogsOfJob(job.id, job.classId);
      if (status == SVC_OK) continue;
      // One job's failure leaves the others to be closed.
      Msg(DTB_TASK_TRACE, "Tsk: Logs of job %g left open (%lu)", &job.id, status);
      if (first == SVC_OK) first = status;
    }
    return first;
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}
