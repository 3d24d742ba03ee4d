// The job log sections of backup, verify and restore tasks: job options, media, hosts and
// devices. Every writer stops at its first failing read or line and returns that status.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbsxaudit_int.h"
#include "dbsxfind_int.h"
#include "dbsxjlog_int.h"
#include "dbsxjlogbvr_int.h"
#include "dbsxmedmap_int.h"
#include "dbsxpath_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/class.h"
#include "dtb/status.h"
#include "dtb/texts.h"
#include "sup/bytes.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"

namespace {

// Turns what a backup, verify or restore task holds in memory, and the image records of its
// objects, into lines of the task's log. The exported functions at the end check their pointers,
// turn an exhausted heap into a status and pass control to the local writers above them. The
// options, media, host, device and command writers run with the database lock already held by the
// caller, the media writer with the task lock as well. The object log instead starts with the task
// lock alone, trades it for the database lock and walks the catalog. Its callback trades back
// briefly for each object to read the image record, and one ObjectWalk carries the state from
// object to object.
constexpr uint32_t kVerifyJob = 0x342;
constexpr uint32_t kPathBytes = 4608;
constexpr uint32_t kLineBytes = 256;
constexpr uint32_t kCompressionAt = 16;  // of the job options
constexpr uint32_t kMediaControlBytes = 2880;
constexpr uint32_t kMediaControlProperty = 0x10111;
constexpr uint32_t kMediaLabelAt = 68;
constexpr uint32_t kMediaLabelBytes = 256;
constexpr uint32_t kMediaCapacityAt = 324;
constexpr uint32_t kMediaRemainingAt = 332;
constexpr uint32_t kMediaRatioAt = 340;
// This is 2 to the power 32, which a float holds exactly, so the plain inequality test in
// MediaFigures is reliable.
constexpr float kRatioUnknown = 4294967296.0f;
constexpr uint64_t kSizeUnknown = ~uint64_t{0};

constexpr uint32_t MSG_LOG_OPTIONS = 0x1E004F;
constexpr uint32_t MSG_COMPRESSION = 0x28033D;
constexpr uint32_t MSG_VERIFY_MODE = 0x28034E;
constexpr uint32_t MSG_MEDIA_DESCRIPTION = 0x28020F;
constexpr uint32_t MSG_MEDIA_RATIO = 0x280210;
constexpr uint32_t MSG_MEDIA_CAPACITY = 0x28020B;
constexpr uint32_t MSG_MEDIA_REMAINING = 0x28020C;
constexpr uint32_t MSG_HOST_STREAMS = 0x1E0027;
constexpr uint32_t MSG_COMMAND_EXIT_CODE = 0x1E00E2;
constexpr uint32_t MSG_COMMAND_FAILED = 0x1E00E3;
constexpr uint32_t MSG_COMMAND_DONE = 0x1E00E4;
constexpr uint32_t MSG_COMMAND_TYPE = 0x1E00EB;
constexpr uint32_t MSG_COMMAND_TEXT = 0x1E00EC;
constexpr uint32_t MSG_COMMAND_RUN_FOR = 0x1E00ED;
constexpr uint32_t MSG_COMMAND_START = 0x1E00EE;
constexpr uint32_t MSG_COMMAND_END = 0x1E00EF;
constexpr uint32_t MSG_COMMAND_RESULT = 0x1E00F0;
constexpr uint32_t kFirstJobClass = 0x330;
constexpr uint32_t kLastJobClass = 0x35F;
// The command type names, pre, post and failure: of a job's commands, of other objects'.
constexpr uint32_t kJobCommandTypes[] = {0x1E00E8, 0x1E00E9, 0x1E00EA};
// Both command tables are indexed directly by the command type, so their order must follow the
// type values and DTB_COMMAND_FAILURE must stay the last index.
constexpr uint32_t kOtherCommandTypes[] = {0x1E00E5, 0x1E00E6, 0x1E00E7};

// The log options value as the options line names it; others have an empty text.
constexpr struct {
  uint32_t options;
  uint32_t text;
} kLogOptionTexts[] = {
    {0, 0x1E004A}, {1, 0x1E004B}, {2, 0x1E004D}, {5, 0x1E004C}, {7, 0x1E004E},
};

// A backup job's mode lines: label and option group, in the log's order.
constexpr struct {
  uint32_t label;
  uint32_t group;
} kModeLines[] = {
    {0x280350, DTB_JOB_OPTION_BACKUP_MODE}, {MSG_VERIFY_MODE, DTB_JOB_OPTION_VERIFY_MODE},
    {0x28034D, DTB_JOB_OPTION_WRITE_MODE},  {0x28034B, DTB_JOB_OPTION_SPAN_MODE},
    {0x28034C, DTB_JOB_OPTION_PROMPT_MODE}, {0x28033C, DTB_JOB_OPTION_GROUP_5},
};

// Each period's texts: start, elapsed, end.
constexpr struct {
  uint32_t period;
  // The three ids go to PrvTSKLogTimePeriod in this order, start, elapsed, end, although the end
  // text has the lower number.
  uint32_t start;
  uint32_t elapsed;
  uint32_t end;
} kHostPeriods[] = {
    {DTB_TSK_PERIOD_BACKUP, 0x1E0024, 0x1E0026, 0x1E0025},
    {DTB_TSK_PERIOD_VERIFY, 0x1E0028, 0x1E002A, 0x1E0029},
    {DTB_TSK_PERIOD_RESTORE, 0x1E002B, 0x1E002D, 0x1E002C},
};

// An id without a message gives an empty text, never null: callers build std::string from the
// result, which a null pointer would make undefined.
const char* Text(uint32_t id) {
  const char* text = SvcGetMessagePtr(id);
  return text != nullptr ? text : "";
}

// A label made of a message and a colon.
std::string Colon(uint32_t id) {
  return std::string(Text(id)) + ":";
}

uint32_t Line(DTBTASK* task, uint32_t section, const char* label, const char* value) {
  return DtbClsLogStringString(&task->request, task->log, section, label, value);
}

// Only the low three bits count, so a stored 0x0D is read as 5. The same masked value names the
// options line and, through ObjectWalk, decides which objects are logged.
uint32_t LogOptionsOf(const DTBTASK& task) {
  return bytes::GetU32(task.logOptions) & 0x7;
}

const char* LogOptionsText(uint32_t options) {
  for (const auto& entry : kLogOptionTexts)
    if (entry.options == options) return Text(entry.text);
  // Reached for 3, 4 and 6, the masked values without a row in the table; the options line is then
  // written with an empty value.
  return "";
}

// A host's or a medium's counters in the status entry's layout that the status lines read.
void EncodeCounts(const DTBTSK_COUNTS& counts, uint8_t* entry) {
  // LogCounts passes an uninitialised stack buffer, so the bytes outside the four counter pairs
  // must be cleared here before the status writer sees them.
  std::memset(entry, 0, DTB_HISTORY_ENTRY_BYTES);
  // Each pair takes 12 bytes, a 4-byte count and then an 8-byte size. For i = 2 the count is at 60
  // and the size at 64 to 71, and the next pair starts at 72. Sizes such as the one at 52 are not
  // 8-byte aligned, hence the byte helpers.
  for (uint32_t i = 0; i < 4; ++i) {
    bytes::PutU32(entry + 36 + 12 * i, counts.count[i]);
    bytes::PutU64(entry + 40 + 12 * i, counts.bytes[i]);
  }
}

uint32_t LogCounts(DTBTASK* task, uint32_t flags, uint32_t section, const DTBTSK_COUNTS& counts)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t entry[DTB_HISTORY_ENTRY_BYTES];
  EncodeCounts(counts, entry);
  return PrvTSKLogDtbStatus(task, flags, section, entry);
}

// A backup gets six mode lines and the compression line, a verify job only its verify mode, and
// any other class goes straight to the closing blank line. The options come from the runner's raw
// option bytes, with the mode word at offset 0 and compression at 16.
uint32_t LogJobOptions(DTBTSK_BVR* runner) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBTASK* task = runner->task;
  const uint32_t section = DTB_LOG_SECTION_JOB;
  uint32_t status = PrvTSKLogTaskSummaryStart(task, &runner->request);
  if (status == SVC_OK)
    status = Line(task, section, Text(MSG_LOG_OPTIONS), LogOptionsText(LogOptionsOf(*task)));
  const uint32_t mode = bytes::GetU32(runner->jobOptions);
  if (task->jobClass == CNT_JOB_BACKUP) {
    for (const auto& line : kModeLines) {
      // Tested at the top of each turn so that a failure of the summary start, the options line or
      // the previous mode line ends the section before another line is written.
      if (status != SVC_OK) return status;
      status = Line(task, section, Text(line.label), EntGetJobOptionOfType(mode, line.group));
    }
    if (status == SVC_OK)
      status = Line(task, section, Text(MSG_COMPRESSION),
                    EntGetCompressionString(bytes::GetU32(runner->jobOptions + kCompressionAt)));
  } else if (task->jobClass == kVerifyJob && status == SVC_OK) {
    status = Line(task, section, Text(MSG_VERIFY_MODE),
                  EntGetJobOptionOfType(mode, DTB_JOB_OPTION_VERIFY_MODE));
  }
  if (status != SVC_OK) return status;
  return DtbClsLogBlank(&task->request, task->log, section);
}

// The medium's display path, with a blank and its barcode when it has one.
uint32_t MediaHeading(DTBTASK* task, const SVC_GUID& medium, std::string* heading)
    SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<char> path(kPathBytes);
  uint32_t status = DtbClsGetDisplayPath(&task->request, &medium, 0, kPathBytes, path.data());
  if (status != SVC_OK) return status;
  *heading = path.data();
  std::vector<uint8_t> control(kMediaControlBytes);
  status = DtbClsGetProperty(&task->request, &medium, kMediaControlProperty, kMediaControlBytes, 0,
                             control.data());
  if (status != SVC_OK) return status;
  const char* barcode = reinterpret_cast<const char*>(control.data() + DTB_MEDIA_BARCODE_AT);
  // The barcode field may be filled to its last byte without a terminator, so its length is
  // bounded by the field and the append takes that length instead of relying on a null.
  const size_t length = strnlen(barcode, DTB_MEDIA_KEY_TEXT_BYTES);
  if (length != 0) heading->append(1, ' ').append(barcode, length);
  return SVC_OK;
}

// The description, the compression ratio and the two sizes where the record knows them.
uint32_t MediaFigures(DTBTASK* task, const uint8_t* info) {
  const uint32_t section = DTB_LOG_SECTION_MEDIA;
  uint32_t status = SVC_OK;
  const char* label = reinterpret_cast<const char*>(info + kMediaLabelAt);
  // The search stops one byte short of the field, so at most 255 characters are taken; the
  // std::string copy then supplies the terminator that the line writer needs.
  const size_t length = strnlen(label, kMediaLabelBytes - 1);
  if (length != 0)
    status = Line(task, section, Text(MSG_MEDIA_DESCRIPTION), std::string(label, length).c_str());
  float ratio = 0;
  const uint32_t ratioBits = bytes::GetU32(info + kMediaRatioAt);
  // The record stores the ratio as the bits of a float. Copying them keeps the value without an
  // aliasing violation: bits 0x40000000 become 2.0 and are logged as "2.0:1".
  std::memcpy(&ratio, &ratioBits, sizeof ratio);
  if (status == SVC_OK && ratio != kRatioUnknown) {
    char value[kLineBytes] = {};
    std::snprintf(value, sizeof value, "%.1f:1", static_cast<double>(ratio));
    status = Line(task, section, Colon(MSG_MEDIA_RATIO).c_str(), value);
  }
  // The two sizes mark "unknown" differently. A capacity of zero is left out, while a remaining
  // size of zero is a real figure, a full medium, and is logged; only all ones suppresses that
  // line.
  const uint64_t capacity = bytes::GetU64(info + kMediaCapacityAt);
  if (status == SVC_OK && capacity != 0)
    status = DtbClsLogStringSize(&task->request, task->log, section, capacity,
                                 Colon(MSG_MEDIA_CAPACITY).c_str());
  const uint64_t remaining = bytes::GetU64(info + kMediaRemainingAt);
  if (status == SVC_OK && remaining != kSizeUnknown)
    status = DtbClsLogStringSize(&task->request, task->log, section, remaining,
                                 Colon(MSG_MEDIA_REMAINING).c_str());
  return status;
}

uint32_t LogMedia(DTBTASK* task, const DTBTSK_MEDIA& media) SUP_REQUIRES(PrvDatabaseLock())
    SUP_REQUIRES(task->pMutex) {
  const SVC_GUID& id = media.head.item.tag;
  uint8_t info[DTB_MEDIA_INFO_BYTES] = {};
  // The information record and the heading are both read before anything is written, so a medium
  // that cannot be read leaves no heading without content in the log.
  uint32_t status =
      DtbClsGetProperty(&task->request, &id, DTB_PRP_MEDIA_INFO, sizeof info, 0, info);
  std::string heading;
  if (status == SVC_OK) status = MediaHeading(task, id, &heading);
  if (status == SVC_OK)
    status = DtbClsLogSubsectionHeading(&task->request, task->log, DTB_LOG_SECTION_MEDIA,
                                        heading.c_str());
  if (status != SVC_OK) return status;
  const DTBTSK_COUNTS& counts = media.counts;
  uint32_t flags = 0;
  // A zero total is treated as not known, so the status lines are told about totals or sizes only
  // when there is one. Sizes count as known when either of the first two byte counters is set.
  if (counts.count[0] != 0) flags |= DTB_STATUS_TOTALS_KNOWN;
  if (counts.bytes[0] != 0 || counts.bytes[1] != 0) flags |= DTB_STATUS_SIZES_KNOWN;
  status = LogCounts(task, flags, DTB_LOG_SECTION_MEDIA, counts);
  if (status == SVC_OK) status = PrvTSKLogEncryptedMediaInfo(task, id);
  // On cancellation the remaining figures are skipped and the status, OK at this point, is
  // returned: a cancelled task shortens the medium's entry without making it fail. The check is
  // the reason this writer needs the task lock besides the database lock.
  if (status != SVC_OK || DtbClsCheckLockedTaskCancelled(task) != SVC_OK) return status;
  return MediaFigures(task, info);
}

uint32_t LogHost(DTBTSK_BVR* runner, const DTBTSK_HOST& host) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBTASK* task = runner->task;
  const uint32_t section = DTB_LOG_SECTION_HOSTS;
  std::vector<char> path(kPathBytes);
  uint32_t status =
      DtbClsGetDisplayPath(&task->request, &host.head.item.tag, 0, kPathBytes, path.data());
  if (status == SVC_OK)
    status = DtbClsLogSubsectionHeading(&task->request, task->log, section, path.data());
  // Records whether at least one period produced lines, so that the blank separator is not written
  // for a host without any.
  bool written = false;
  for (const auto& p : kHostPeriods) {
    if (status != SVC_OK) return status;
    const uint32_t period =
        PrvTSKLogTimePeriod(task, host.periods[p.period], section, p.start, p.elapsed, p.end);
    if (period == SVC_OK) written = true;
    // SVC_NOT_FOUND means that the period has nothing to log and is passed over; any other failure
    // becomes the status and stops the loop at its next turn. A host with only a verify period
    // thus skips backup, logs verify, skips restore and still ends with OK.
    if (period != SVC_NOT_FOUND) status = period;
  }
  if (status == SVC_OK && written) status = DtbClsLogBlank(&task->request, task->log, section);
  if (status == SVC_OK) status = LogCounts(task, task->flags, section, host.counts);
  // The stream count belongs to the backup itself. A backup job in its automatic verify phase has
  // a nonzero autoVerifyPhase and leaves the line out, as does a host with no stream allocated.
  const bool backupPhase = task->jobClass == CNT_JOB_BACKUP && runner->autoVerifyPhase == 0;
  if (status == SVC_OK && backupPhase && host.streamsAllocated != 0)
    status = DtbClsLogStringNumber(&task->request, task->log, section, Text(MSG_HOST_STREAMS),
                                   host.streamsAllocated);
  return status;
}

uint32_t LogDevice(DTBTASK* task, const DTBTSK_DEVICE& device) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<char> path(kPathBytes);
  std::string line;
  // A machine that cannot be read, or names nothing, leaves the device's name alone.
  if (DtbClsGetDisplayPath(&task->request, &device.host, 0, kPathBytes, path.data()) == SVC_OK &&
      path[0] != '\0')
    line = std::string(path.data()) + "\\";
  // The name is bounded by its array in case it has no terminator. With a readable machine path
  // "M" and the name "D", the line becomes "M\D".
  line += std::string(device.head.name, strnlen(device.head.name, sizeof device.head.name));
  // SvcTrim works in place on a terminated character buffer, so the line is copied into a writable
  // vector with its own null.
  std::vector<char> trimmed(line.begin(), line.end());
  trimmed.push_back('\0');
  SUP_IGNORE_STATUS(SvcTrim(trimmed.data()));
  return Line(task, DTB_LOG_SECTION_DEVICES, "", trimmed.data());
}

constexpr uint32_t kRestoreJob = 0x341;
constexpr uint32_t kAuditFlag = 0x4000;
// These four flags carry the same values as DTB_IMAGE_SELECTED, DTB_IMAGE_BELOW_SELECTED,
// DTB_IMAGE_BACKED_UP and DTB_IMAGE_RESTORED and must change with them. Here the first two are
// tested on the catalog object, the last two on its image record.
constexpr uint32_t kSelectedFlag = 0x4000000;
constexpr uint32_t kBelowSelectedFlag = 0x8000000;
constexpr uint32_t kBackedUpFlag = 0x10000000;
constexpr uint32_t kRestoredFlag = 0x20000000;
constexpr uint32_t kRootWord = 0xFFFF0002;
constexpr uint32_t kObjectTextBytes = 1024;
constexpr uint32_t MSG_BACKUP_OF = 0x1E0040;
constexpr uint32_t MSG_VERIFY_OF = 0x1E0041;
constexpr uint32_t MSG_RESTORE_OF = 0x1E0042;
constexpr uint32_t MSG_NOT_ATTEMPTED = 0x2800DF;

// The audit texts per job kind: failed, done (with the medium's path), not done.
constexpr struct {
  uint32_t jobClass;
  uint32_t failed;
  uint32_t done;
  uint32_t notDone;
  uint32_t doneFlag;
} kAuditTexts[] = {
    {CNT_JOB_BACKUP, 0x280102, 0x280103, 0x280104, kBackedUpFlag},
    {kRestoreJob, 0x280105, 0x280106, 0x280107, kRestoredFlag},
};

// One of the catalog's own texts with the values as its arguments: a name from outside is
// never a format.
template <typename... Values>
std::string Filled(uint32_t id, Values... values) {
  // The buffer starts zeroed, so a format call that fails before writing anything yields an empty
  // text.
  std::vector<char> text(kObjectTextBytes);
  SUP_IGNORE_STATUS(Txtsnprintf(text.data(), kObjectTextBytes, Text(id), values...));
  return text.data();
}

// Lives on BuildLog's stack and reaches the callback as a raw pointer, so it must outlast the
// enumeration. It needs no lock of its own, as only the walking thread uses it.
struct ObjectWalk {
  DTBTSK_BVR* runner;
  uint32_t options;
  SVC_GUID lastParent;
  bool parentWritten;
};

uint32_t LogParent(ObjectWalk* walk, const _tagDTBOBJECT& object) SUP_REQUIRES(PrvDatabaseLock()) {
  // Only the last parent is remembered: objects met under parents A, A, B, A give three headings,
  // A, B and A. The parentWritten flag is needed because the initial zero id could otherwise match
  // a parent and suppress the first heading.
  if (walk->parentWritten && DtbSameObjectId(walk->lastParent, object.parentObjectId))
    return SVC_OK;
  DTBTASK* task = walk->runner->task;
  std::vector<char> path(kPathBytes);
  uint32_t status =
      DtbClsGetDisplayPath(&task->request, &object.parentObjectId, 0, kPathBytes, path.data());
  if (status == SVC_OK)
    status =
        DtbClsLogSubsectionHeading(&task->request, task->log, DTB_LOG_SECTION_OBJECTS, path.data());
  if (status != SVC_OK) return status;
  // Remembered only after the heading was written, so a failed attempt does not count as done.
  walk->lastParent = object.parentObjectId;
  walk->parentWritten = true;
  return SVC_OK;
}

// The object's result: an error-status line for a failed or done object, else a not-attempted
// error line.
uint32_t LogResult(ObjectWalk* walk, const _tagDTBOBJECT& object, uint32_t failure, bool done,
                   const std::string& text) SUP_REQUIRES(PrvDatabaseLock()) {
  DTBTASK* task = walk->runner->task;
  // The heading is written from here, not from the callback, so a parent whose objects are all
  // filtered out by the log options never appears.
  uint32_t status = LogParent(walk, object);
  if (status != SVC_OK) return status;
  if (failure != 0 || done)
    return DtbClsLogErrorString(&task->request, task->log, DTB_LOG_SECTION_OBJECTS, failure,
                                text.c_str());
  return DtbClsLogErrorStringString(&task->request, task->log, DTB_LOG_SECTION_OBJECTS,
                                    Text(MSG_NOT_ATTEMPTED), text.c_str());
}

bool Wanted(uint32_t options, uint32_t failure, bool done) {
  // Failure outranks completion: an object with both a failure status and its done flag is logged
  // only if failed objects are wanted.
  if (failure != 0) return (options & DTB_LOG_FAILED_OBJECTS) != 0;
  return (options & (done ? DTB_LOG_COMPLETED_OBJECTS : DTB_LOG_NOT_ATTEMPTED_OBJECTS)) != 0;
}

// The object's audit line, into its trail unchanged and into the log under its path.
uint32_t LogAudit(DTBTASK* task, const _tagDTBOBJECT& object, const DTB_IMAGE_RECORD& image)
    SUP_REQUIRES(PrvDatabaseLock()) {
  for (const auto& kind : kAuditTexts) {
    // A verify job has no row in the table, so the loop runs out and returns OK without an audit
    // line.
    if (kind.jobClass != task->jobClass) continue;
    const uint32_t failure =
        task->jobClass == CNT_JOB_BACKUP ? image.backupStatus : image.restoreStatus;
    const bool done = (image.flags & kind.doneFlag) != 0;
    std::vector<char> media(kPathBytes);
    // A medium whose path cannot be read must not cost the object its audit line; the text is then
    // built from whatever the zeroed buffer holds.
    SUP_IGNORE_STATUS(
        DtbClsGetDisplayPath(&task->request, &image.mediaId, 0, kPathBytes, media.data()));
    const std::string text = failure != 0 ? Filled(kind.failed, object.name)
                             : done       ? Filled(kind.done, object.name, media.data())
                                          : Filled(kind.notDone, object.name);
    // The audit trail comes first, so its entry is already made if the path or a log line fails
    // afterwards. The text contains object names and is therefore passed as an argument to "%s",
    // not as the format.
    uint32_t status = DtbClsAudit(&task->request, &object.objectId, 1, "%s", text.c_str());
    std::vector<char> path(kPathBytes);
    if (status == SVC_OK)
      status = DtbClsGetDisplayPath(&task->request, &object.objectId, 0, kPathBytes, path.data());
    if (status == SVC_OK)
      status =
          DtbClsLogSubsectionHeading(&task->request, task->log, DTB_LOG_SECTION_AUDIT, path.data());
    if (status != SVC_OK) return status;
    if (failure != 0 || !done)
      return DtbClsLogErrorStringString(&task->request, task->log, DTB_LOG_SECTION_AUDIT, "",
                                        text.c_str());
    return Line(task, DTB_LOG_SECTION_AUDIT, "", text.c_str());
  }
  return SVC_OK;
}

uint32_t LogObject(ObjectWalk* walk, const _tagDTBOBJECT& object, const DTB_IMAGE_RECORD& image)
    SUP_REQUIRES(PrvDatabaseLock()) {
  DTBTASK* task = walk->runner->task;
  uint32_t status = SVC_OK;
  if ((object.flags & kAuditFlag) != 0) status = LogAudit(task, object, image);
  bool notAttempted = false;
  if (status == SVC_OK && task->jobClass == CNT_JOB_BACKUP) {
    const bool done = (image.flags & kBackedUpFlag) != 0;
    if (Wanted(walk->options, image.backupStatus, done)) {
      status =
          LogResult(walk, object, image.backupStatus, done, Filled(MSG_BACKUP_OF, object.name));
      // Remembers that a not-attempted line was already written for the backup, so that the verify
      // part below does not add a second one for the same object.
      notAttempted = image.backupStatus == 0 && !done;
    }
  }
  if (status != SVC_OK) return status;
  const bool done = (image.flags & kRestoredFlag) != 0;
  const bool wanted = Wanted(walk->options, image.restoreStatus, done);
  // Example: a backup job that wants not-attempted objects meets one with no failure and neither
  // done flag. The backup part logs it, and this test returns before a matching verify line. In a
  // restore or verify job notAttempted stays false, so the object gets its line here.
  if (!wanted || (image.restoreStatus == 0 && !done && notAttempted)) return SVC_OK;
  const uint32_t text = task->jobClass == kRestoreJob ? MSG_RESTORE_OF : MSG_VERIFY_OF;
  return LogResult(walk, object, image.restoreStatus, done, Filled(text, object.name));
}

// Each object of the walk: with the database lock given up and the task lock taken, the
// cancel check and the image record; then its lines under the database lock.
uint32_t ObjectCallback(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  auto* walk = static_cast<ObjectWalk*>(data[0].value.pointer);
  DTBTASK* task = walk->runner->task;
  bool cancelled = false;
  const bool selected = (object->flags & kSelectedFlag) != 0;
  DTB_IMAGE_RECORD image{};
  // The starting value stands for "no record": an object that is not selected is never looked up
  // and falls through to the subtree decision without a line.
  uint32_t read = SVC_NOT_FOUND;
  {
    // The task lock comes before the database lock, so it may not be taken while the database lock
    // is held. The database lock is given up first, and the inner block ends the task lock before
    // Relock. If relocking fails, the callback must return at once, since everything below needs
    // the database lock.
    PrvDatabaseUnlocked unlocked;
    {
      PrvTaskGuard lock(task);
      cancelled = DtbClsCheckLockedTaskCancelled(task) != SVC_OK;
      if (!cancelled && selected)
        read = PrvReadTaskImageRecordEx(&walk->runner->image, task, &object->objectId, 1, &image);
    }
    const uint32_t relocked = unlocked.Relock();
    if (relocked != SVC_OK) return relocked;
  }
  uint32_t status = SVC_OK;
  if (cancelled) {
    status = DtbClsLogErrorString(&task->request, task->log, DTB_LOG_SECTION_OBJECTS,
                                  DTB_LOG_CANCELLED, "");
    // A failure to write the cancel line takes precedence over the stop request, so the log error
    // is not hidden.
    return status != SVC_OK ? status : SVC_STOP_REQUESTED;
  }
  if (read == SVC_OK)
    status = LogObject(walk, *object, image);
  else if (read != SVC_NOT_FOUND)
    status = read;
  if (status != SVC_OK) return status;
  // Without the below-selected flag there is nothing of the task further down, and the walk is
  // told to skip the subtree. The object's own lines have been written by then, so a selected
  // object is logged even when its children are skipped.
  return (object->flags & kBelowSelectedFlag) != 0 ? uint32_t{SVC_OK}
                                                   : uint32_t{DTB_STATUS_SKIP_SUBTREE};
}

uint32_t BuildLog(DTBTSK_BVR* runner) SUP_REQUIRES(runner->task->pMutex) {
  DTBTASK* task = runner->task;
  // The log options are copied here while the caller's task lock is still held; the callbacks use
  // this copy without that lock.
  ObjectWalk walk{runner, LogOptionsOf(*task), SVC_GUID{}, false};
  SVC_VARIANT data[1] = {};
  data[0].type = SVC_VT_POINTER;
  data[0].value.pointer = &walk;
  SVC_GUID root{{0x1002, 0, 0, kRootWord}};
  // The order of these two guards matters. The task lock is released before the database lock is
  // taken, and on return they unwind in reverse: the database lock goes first, then the task lock
  // is retaken for the caller.
  PrvTaskUnlocked unlocked(runner->task);
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  // The job's request: its view holds the job's selections.
  return DtbClsEnumObject(&runner->request, &root, DTB_ENUM_YIELD_25 | DTB_ENUM_PRIVATE_CURSOR,
                          ObjectCallback, data);
}

// The build runs under its caller's locks: one that needs a lock says so (SUP_REQUIRES after its
// parameters), which the analysis checks in its body.
template <typename Build>
uint32_t Guarded(DTBTSK_BVR* runner, Build build) SUP_NO_THREAD_SAFETY_ANALYSIS {
  if (runner == nullptr || runner->task == nullptr) return SVC_BAD_ARGUMENT;
  // The writers use strings and vectors freely; this is where an allocation failure becomes a
  // status instead of an exception leaving the exported functions.
  try {
    return build(runner->task);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

// ---- Pre- and post-commands ----

const char* CommandTypeName(uint32_t classId, uint32_t type) {
  // Rejects types beyond the tables before they are used as an index; the type line is then logged
  // with an empty name.
  if (type > DTB_COMMAND_FAILURE) return "";
  const bool job = classId >= kFirstJobClass && classId <= kLastJobClass;
  return Text(job ? kJobCommandTypes[type] : kOtherCommandTypes[type]);
}

// Database lock held.
uint32_t LogCommandResult(DTBTASK* task, uint32_t type, const SVC_GUID& objectId,
                          const SVC_GUID& secondId, const BVR_PREPOSTCMD_RESULT& result)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* request = &task->request;
  const SVC_HANDLE log = task->log;
  constexpr uint32_t section = DTB_LOG_SECTION_COMMANDS;
  _tagDTBOBJECT object{};
  _tagDTBOBJECT second{};
  // Both objects and the first path are read before the heading, so a missing object leaves no
  // partial entry. The second object's contents are not used further; reading it only confirms
  // that it can be read.
  uint32_t status = DtbClsGetObject(request, &objectId, 0, &object);
  if (status == SVC_OK) status = DtbClsGetObject(request, &secondId, 0, &second);
  std::vector<char> path(kPathBytes);
  if (status == SVC_OK)
    status = DtbClsGetDisplayPath(request, &objectId, 0, kPathBytes, path.data());
  if (status == SVC_OK) status = DtbClsLogSubsectionHeading(request, log, section, path.data());
  if (status != SVC_OK) return status;
  const char* typeLabel = Text(MSG_COMMAND_TYPE);
  const char* typeName = CommandTypeName(object.classId, type);
  // A failure command is logged as an error line even if it ran well, because its running at all
  // means that something went wrong.
  status = type == DTB_COMMAND_FAILURE
               ? DtbClsLogErrorStringString(request, log, section, typeLabel, typeName)
               : Line(task, section, typeLabel, typeName);
  // The command text is the data stream's: a value, never a format.
  if (status == SVC_OK) status = Line(task, section, Text(MSG_COMMAND_TEXT), result.output);
  if (status == SVC_OK)
    status = DtbClsGetDisplayPath(request, &secondId, 0, kPathBytes, path.data());
  if (status == SVC_OK) status = Line(task, section, Text(MSG_COMMAND_RUN_FOR), path.data());
  if (status == SVC_OK)
    status = DtbClsLogStringDate(request, log, section, result.startTime, Text(MSG_COMMAND_START));
  if (status == SVC_OK)
    status = DtbClsLogStringDate(request, log, section, result.endTime, Text(MSG_COMMAND_END));
  if (status != SVC_OK) return status;
  const char* resultLabel = Text(MSG_COMMAND_RESULT);
  // Exactly one result line is written, and the exit code is tested first: with exit code 3 and a
  // nonzero status, only the exit code is logged.
  if (result.exitCode != 0)
    return DtbClsLogErrorStringString(request, log, section, resultLabel,
                                      Filled(MSG_COMMAND_EXIT_CODE, result.exitCode).c_str());
  if (result.status != 0)
    return DtbClsLogErrorStringString(request, log, section, resultLabel,
                                      Filled(MSG_COMMAND_FAILED, result.status).c_str());
  return Line(task, section, resultLabel, Text(MSG_COMMAND_DONE));
}

}  // namespace

uint32_t PrvBVRLogPrePostCommandResult(DTBTASK* task, uint32_t type, const SVC_GUID* objectId,
                                       const SVC_GUID* secondId,
                                       const BVR_PREPOSTCMD_RESULT* result) {
  if (task == nullptr || objectId == nullptr || secondId == nullptr || result == nullptr)
    return SVC_BAD_ARGUMENT;
  // A task without an open log is reported as SVC_NOT_FOUND before any catalog read.
  if (task->log == 0) return SVC_NOT_FOUND;
  try {
    return LogCommandResult(task, type, *objectId, *secondId, *result);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
}

uint32_t PrvBVRLogJobOptions(DTBTSK_BVR* runner) {
  return Guarded(runner,
                 [&](DTBTASK*) SUP_REQUIRES(PrvDatabaseLock()) { return LogJobOptions(runner); });
}

uint32_t PrvBVRBuildMediaLog(DTBTSK_BVR* runner) {
  return Guarded(runner, [&](DTBTASK* task) {
    return PrvForEachTaskItem<DTBTSK_MEDIA>(
        &runner->media,
        [&](const DTBTSK_MEDIA& media) SUP_REQUIRES(task->pMutex, PrvDatabaseLock()) {
          // Media that the task lists but did not use are passed over with OK, so they get neither
          // a heading nor counters.
          return (media.state & DTB_MEDIA_USED) != 0 ? LogMedia(task, media) : SVC_OK;
        });
  });
}

uint32_t PrvBVRBuildHostLog(DTBTSK_BVR* runner) {
  return Guarded(runner, [&](DTBTASK*) {
    return PrvForEachTaskItem<DTBTSK_HOST>(
        &runner->hosts, [&](const DTBTSK_HOST& host)
                            SUP_REQUIRES(PrvDatabaseLock()) { return LogHost(runner, host); });
  });
}

uint32_t PrvBVRBuildDeviceLog(DTBTSK_BVR* runner) {
  return Guarded(runner, [&](DTBTASK* task) {
    return PrvForEachTaskItem<DTBTSK_DEVICE>(
        &runner->devices, [&](const DTBTSK_DEVICE& device) SUP_REQUIRES(PrvDatabaseLock()) {
          // Only devices whose state shows that they held a stream are named; the others count as
          // OK.
          return (device.state & DTB_DEV_HELD_STREAM) != 0 ? LogDevice(task, device) : SVC_OK;
        });
  });
}

// Call this with the task lock held and the database lock not held, unlike the section writers
// above. The task lock is released during the walk, so task state read before the call may have
// changed when it returns.
uint32_t PrvBVRBuildLog(DTBTSK_BVR* runner) {
  return Guarded(runner,
                 [&](DTBTASK*) SUP_REQUIRES(runner->task->pMutex) { return BuildLog(runner); });
}
