// The media instructions report: header lines naming the default login and the time, then one
// item per waiting queued job with the media it takes next. A single item that cannot be read
// is left out; the report goes on with the next.
#include <cstring>
#include <vector>

#include "dbsxfind_int.h"
#include "dbsxhive_int.h"
#include "dbsxinstr_int.h"
#include "dbsxjlog_int.h"
#include "dbsxjobopt_int.h"
#include "dbsxpath_int.h"
#include "dbsxque_int.h"
#include "dbsxrot_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "dtb/context.h"
#include "dtb/schedule.h"
#include "dtb/util.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace {

constexpr char kQueueTag[] = "Dtb: Instruction buffer for queue prop";
constexpr uint32_t kMsgLoginSecond = 0x1E0073;
constexpr uint32_t kMsgLoginFirst = 0x1E0075;
constexpr uint32_t kMsgReportTime = 0x1E0074;
constexpr uint32_t kMsgQueue = 0x1E0078;
constexpr uint32_t kMsgJobPath = 0x1E0076;
constexpr uint32_t kMsgNextRun = 0x1E007A;
constexpr uint32_t kMsgMedia = 0x1E0079;
constexpr uint32_t kMsgMediaAfterMode = 0x1E007B;
constexpr uint32_t kMsgModeTwo = 0x1E0084;
constexpr uint32_t kMsgModeOne = 0x1E0085;
constexpr uint32_t kMsgNextMediaSet = 0x1E007C;
constexpr uint32_t kMsgNothingScheduled = 0x1E0077;

enum : uint32_t {
  TEXT_BYTES = 256,
  JOB_PATH_BYTES = 4097,
  MEDIA_PATH_BYTES = 4096,
  PATH_STOP_CLASS = 0x300,  // paths start below the home container
  CLASS_BACKUP_JOB = 0x340,
  CLASS_MEDIA = 0x361,
  MEDIA_MODE_MASK = 0x3,
  MEDIA_MODE_ONE = 1,
  MEDIA_MODE_TWO = 2,
  // Object ids of 16 bytes each start at this offset of the device options record. The 992 bytes
  // leave room for 36 whole ids (404 + 16 * 36 = 980), so DTB_DEVICE_ENTRIES must not exceed that.
  MEDIA_TARGETS_AT = 404,
  ENUM_FLAGS = uint32_t{DTB_ENUM_YIELD_EACH} | 0x8,
};

const char* Text(uint32_t message) {
  return SvcGetMessagePtr(message);
}

// Carries the request and the open hive through one report. It owns neither, so it must not be
// used after DtbClsInstructions closes the hive.
struct Writer {
  const _tagDTBRQU* request;
  SVC_HANDLE hive;

  uint32_t Line(uint32_t section, const char* label, const char* value) const {
    return DtbClsLogStringString(request, hive, section, label, value);
  }
  uint32_t Body(uint32_t label, const char* value) const {
    return Line(DTB_INSTRUCTIONS_BODY, Text(label), value);
  }
};

// One media folder's media lines, all under the label the folder part chose.
struct FolderLines {
  const Writer* writer;
  uint32_t label;
};

// Enumeration callback of MediaFolders, which passes its FolderLines through the variant's
// pointer. Objects of other classes return SVC_OK, so they add no line and count as no error.
uint32_t MediaLine(const _tagDTBRQU* request, _tagDTBOBJECT* object, SVC_VARIANT* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (object->classId != CLASS_MEDIA) return SVC_OK;
  const auto* lines = static_cast<const FolderLines*>(data->value.pointer);
  char path[MEDIA_PATH_BYTES] = {};
  const uint32_t status =
      DtbClsGetDisplayPath(request, &object->objectId, PATH_STOP_CLASS, sizeof path, path);
  if (status != SVC_OK) return status;
  return lines->writer->Body(lines->label, path);
}

// The media of the job's folders, after the line of its media mode.
uint32_t MediaFolders(const Writer& w, const _tagDTBOBJECT& job) SUP_REQUIRES(PrvDatabaseLock()) {
  // Other job classes have no folder media to list. Returning SVC_OK lets Item still close the
  // job's lines with the blank one.
  if (job.classId != CLASS_BACKUP_JOB) return SVC_OK;
  uint8_t options[DTB_DEVICE_OPTIONS_BYTES] = {};
  uint32_t status = DtbClsGetProperty(w.request, &job.objectId, DTB_PROPERTY_DEVICE_OPTIONS,
                                      sizeof options, 0, options);
  if (status != SVC_OK) return status;
  uint32_t lines = 0;
  // Only the low two bits of the record's first word count: a word of 6 gives mode 2. Modes 0 and
  // 3 write no mode line.
  const uint32_t mode = bytes::GetU32(options) & MEDIA_MODE_MASK;
  if (mode == MEDIA_MODE_TWO || mode == MEDIA_MODE_ONE) {
    status = w.Body(kMsgMedia, Text(mode == MEDIA_MODE_TWO ? kMsgModeTwo : kMsgModeOne));
    if (status != SVC_OK) return status;
    lines = 1;
  }
  // kMsgMedia labels the first media information of the item. If the mode line has already used
  // it, every folder line takes kMsgMediaAfterMode instead; without a mode line they all take
  // kMsgMedia.
  FolderLines folderLines{&w, lines != 0 ? kMsgMediaAfterMode : kMsgMedia};
  for (uint32_t i = 0; i < DTB_DEVICE_ENTRIES; ++i) {
    // Entry 2, for example, is read at byte 404 + 32 = 436.
    const SVC_GUID folder = DtbGetObjectId(options + MEDIA_TARGETS_AT + 16 * i);
    // An entry without a usable id is skipped instead of ending the loop, so gaps between the
    // folders do no harm.
    if (EntCheckObjectId(&folder) != SVC_OK) continue;
    SVC_VARIANT data{};
    data.type = SVC_VT_POINTER;
    data.value.pointer = &folderLines;
    status = DtbClsEnumObject(w.request, &folder, ENUM_FLAGS, MediaLine, &data);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// The media set of the job's next run. The copy set of that run belongs to the copy jobs of
// the data path and is not listed.
uint32_t MediaSets(const Writer& w, const _tagDTBPRP_QUEUE* schedule) {
  char name[TEXT_BYTES] = {};
  EntQueueGetNextMediaSet(schedule, sizeof name, name);
  uint32_t runTime = 0;
  // The time itself is not used here. The call makes a schedule without a next run end with that
  // status, before a media set is named for a run that will not come.
  const uint32_t status = EntQueueGetNextRunTime(schedule, &runTime);
  if (status != SVC_OK) return status;
  if (name[0] == 0) return SVC_OK;
  return w.Body(kMsgNextMediaSet, name);
}

// Writes the next run time, then lets the schedule type choose where the media come from: the
// job's folders or the media set of the schedule.
uint32_t MediaPart(const Writer& w, const _tagDTBOBJECT& job) SUP_REQUIRES(PrvDatabaseLock()) {
  PrvRecordBlock block;
  uint32_t status = DtbClsGetPropertyWithAlloc(w.request, &job.objectId, DTB_PRP_QUEUE,
                                               DTB_QUEUE_BYTES, 0, kQueueTag, block.out());
  if (status != SVC_OK) return status;
  // Points into the memory held by block, so it must not be kept beyond this function.
  const auto* schedule = reinterpret_cast<const _tagDTBPRP_QUEUE*>(block.get());
  uint32_t runTime = 0;
  // A schedule without a next run time only loses this line; the queue type below is still looked
  // at.
  if (EntQueueGetNextRunTime(schedule, &runTime) == SVC_OK) {
    status =
        DtbClsLogStringDate(w.request, w.hive, DTB_INSTRUCTIONS_BODY, runTime, Text(kMsgNextRun));
    if (status != SVC_OK) return status;
  }
  uint32_t type = 0;
  status = EntQueueGetQueueType(schedule, &type);
  if (status != SVC_OK) return status;
  switch (type) {
    case DTB_QUEUE_NONE:
      return SVC_OK;
    case DTB_QUEUE_NOW:
    case DTB_QUEUE_ON:
    case DTB_QUEUE_SELECTED:
      return MediaFolders(w, job);
    default:
      return MediaSets(w, schedule);
  }
}

// The queue the job waits in: the container of its queue link.
uint32_t QueueName(const _tagDTBRQU* request, const DTB_QUEUE_ENTRY& entry,
                   char (&name)[TEXT_BYTES]) SUP_REQUIRES(PrvDatabaseLock()) {
  // The parent wanted is that of the link, which sits in the queue's container, not that of the
  // job. Hence the link is read as an object of its own, and its parent second.
  _tagDTBOBJECT link{};
  uint32_t status = DtbClsGetObject(request, &entry.linkId, DTB_OPTION_LINK_ITSELF, &link);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT queue{};
  status = DtbClsGetObject(request, &link.parentObjectId, 0, &queue);
  if (status != SVC_OK) return status;
  // Copies 255 bytes whatever the name's length, so the name field must be at least that long. The
  // last byte is set to zero, which cuts a longer name.
  std::memcpy(name, queue.name, sizeof name - 1);
  name[sizeof name - 1] = 0;
  return SVC_OK;
}

// `written` tells whether any of the item's lines went out: a job the caller may not see
// writes none.
uint32_t Item(const Writer& w, const DTB_QUEUE_ENTRY& entry, bool* written)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // Everything that identifies the job is read before the first line is written, so a failed
  // lookup leaves no half item in the report.
  char queue[TEXT_BYTES] = {};
  uint32_t status = QueueName(w.request, entry, queue);
  if (status != SVC_OK) return status;
  std::vector<char> path(JOB_PATH_BYTES, 0);
  status =
      DtbClsGetDisplayPath(w.request, &entry.jobId, PATH_STOP_CLASS, JOB_PATH_BYTES, path.data());
  if (status != SVC_OK) return status;
  _tagDTBOBJECT job{};
  status = DtbClsGetObject(w.request, &entry.jobId, 0, &job);
  if (status != SVC_OK) return status;
  status = w.Body(kMsgQueue, queue);
  if (status != SVC_OK) return status;
  *written = true;
  // From here on a failure leaves the item's earlier lines in the hive. It still counts as
  // written, so the report does not also say that nothing is scheduled.
  status = w.Body(kMsgJobPath, path.data());
  if (status == SVC_OK) status = MediaPart(w, job);
  if (status != SVC_OK) return status;
  return DtbClsLogBlank(w.request, w.hive, DTB_INSTRUCTIONS_BODY);
}

uint32_t WriteInstructions(const Writer& w) SUP_REQUIRES(PrvDatabaseLock()) {
  char server[TEXT_BYTES] = {};
  char user[TEXT_BYTES] = {};
  // A failed call is no reason to stop: both buffers start out empty, and the header keeps its two
  // login lines.
  SUP_IGNORE_STATUS(EntGetDefaultLogin(sizeof server, server, sizeof user, user, 0, nullptr));
  uint32_t status = w.Line(DTB_INSTRUCTIONS_HEADER, Text(kMsgLoginSecond), user);
  if (status == SVC_OK) status = w.Line(DTB_INSTRUCTIONS_HEADER, Text(kMsgLoginFirst), server);
  if (status != SVC_OK) return status;
  uint32_t now = 0;
  char date[TEXT_BYTES] = {};
  // If the clock or the formatting fails, the time line is still written, with whatever text date
  // then holds, which is empty when the clock failed.
  if (SvcGetLocalSystemTime(&now) == SVC_OK)
    SUP_IGNORE_STATUS(SvcGetDateTimeString(now, DATETIME_FIXED, sizeof date, date));
  status = w.Line(DTB_INSTRUCTIONS_HEADER, Text(kMsgReportTime), date);
  if (status != SVC_OK) return status;
  std::vector<DTB_QUEUE_ENTRY> entries;
  // The entries are copies of ids and states, so no queued object stays pinned while the items are
  // read and written.
  status = PrvListQueueEntries(&entries);
  if (status != SVC_OK) return status;
  uint32_t items = 0;
  for (const DTB_QUEUE_ENTRY& entry : entries) {
    // Held, started and idle jobs are left out, as they are not waiting for media.
    if (entry.state != DTB_QUEUE_STATE_WAITING) continue;
    bool written = false;
    // The status is dropped so that one unreadable job does not end the report. Only written
    // decides whether the item counts.
    SUP_IGNORE_STATUS(Item(w, entry, &written));
    if (written) ++items;
  }
  // Also reached when jobs are waiting but none of them got a line out, for instance because the
  // caller may see none of them.
  if (items == 0) return w.Line(DTB_INSTRUCTIONS_BODY, "", Text(kMsgNothingScheduled));
  return SVC_OK;
}

}  // namespace

uint32_t DtbClsInstructions(const _tagDTBRQU* request, const SVC_GUID* objectId) {
  if (request == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE hive = 0;
  // Opening comes first because it creates or empties the hive. If it fails, nothing is written
  // and there is nothing to close.
  uint32_t status =
      DtbClsOpenHive(request, objectId, DTB_HIVE_INSTRUCTIONS, DTB_INSTRUCTIONS_OPEN_FLAGS, &hive);
  if (status != SVC_OK) return status;
  status = WriteInstructions(Writer{request, hive});
  // The hive is closed even after a failed write. The write's status wins over that of the close,
  // which is returned only when the writing succeeded.
  const uint32_t closed = DtbClsCloseHive(request, hive);
  return status != SVC_OK ? status : closed;
}
