// Archive scheduling: signal 112 noted on the medium's entry, and at the runner's end a
// scheduled virtual-library copy job below each medium so marked.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbsxarch_int.h"
#include "dbsxjlog_int.h"
#include "dbsxobj_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/schedule.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kRunnerClasses[] = {CNT_JOB_BACKUP, CNT_JOB_BACKUP + 1, CNT_JOB_BACKUP + 2};
constexpr uint32_t kSignalBlockWord = 0;    // offset 156, two words
constexpr uint32_t kSignalOptionsWord = 4;  // offset 172
constexpr uint32_t kSignalDelayWord = 7;    // offset 184
constexpr uint32_t kCopyWholeMedium = 2;
constexpr uint32_t kCopyOptionBase = 0x1;
constexpr uint32_t kTextBytes = 256;
constexpr uint32_t kMediaTextBytes = 128;

enum : uint32_t {
  AT_MODE = 0,
  AT_OPTIONS = 4,
  AT_BLOCK = 8,
  AT_SOURCE = 16,
  AT_MEDIUM = 272,
  AT_DESTINATION = 528,
  AT_MEDIUM_AGAIN = 784,
  AT_TEXT = 800,
  AT_MEDIA_TEXT = 1056,
  AT_KINDS = 1184,
  AT_KINDS_AGAIN = 1248,
};
static_assert(AT_MEDIA_TEXT + kMediaTextBytes <= AT_KINDS);
static_assert(AT_KINDS_AGAIN + 4 <= DTB_ARCHIVE_COPY_RECORD_BYTES);

bool IsRunnerWithMediaList(uint32_t jobClass) {
  for (uint32_t runner : kRunnerClasses)
    if (runner == jobClass) return true;
  return false;
}

// Whether the id names one of the task's devices or the loader one of them sits in.
bool IsTaskDevice(SVC_TAGGED_LIST* devices, const SVC_GUID& id) {
  if (EntCheckObjectId(&id) != SVC_OK) return false;
  for (SVC_LIST_ITEM* at = devices->list.first; at != nullptr; at = at->next) {
    const auto* device = reinterpret_cast<const DTBTSK_DEVICE*>(at);
    if (DtbSameObjectId(device->head.item.tag, id) || DtbSameObjectId(device->loader, id))
      return true;
  }
  return false;
}

// The text of the catalog message with the name, cut after a whole character to the field.
void PutText(uint8_t* field, uint32_t width, const std::string& text) {
  uint32_t length = static_cast<uint32_t>(text.size());
  if (length >= width) {
    length = width - 1;
    while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), length);
}

// The new job's four properties, in their order.
uint32_t WriteJob(DTBTASK* task, const SVC_GUID& job, const uint8_t* options, const uint8_t* record,
                  const uint8_t* archive, uint32_t start) {
  const SVC_HANDLE view = task->clientView;
  uint32_t status = EntPutProperty(view, &job, DTB_ARCHIVE_JOB_OPTIONS,
                                   DTB_ARCHIVE_JOB_OPTIONS_BYTES, 0, options);
  if (status == SVC_OK)
    status = EntPutProperty(view, &job, DTB_ARCHIVE_COPY_RECORD, DTB_ARCHIVE_COPY_RECORD_BYTES, 0,
                            record);
  if (status == SVC_OK)
    status = EntPutProperty(view, &job, DTB_ARCHIVE_ENCRYPTION_PROPERTY,
                            DTB_ARCHIVE_ENCRYPTION_BYTES, 0, archive + DTB_ARCHIVE_ENCRYPTION_AT);
  if (status != SVC_OK) return status;
  auto* queue = new (std::nothrow) _tagDTBPRP_QUEUE();
  if (queue == nullptr) return SVC_NO_MEMORY;
  queue->ownerId = task->userId;
  status = EntQueueSetQueueType(queue, DTB_ARCHIVE_QUEUE_TYPE);
  if (status == SVC_OK) status = EntQueueSetStartTime(queue, start);
  if (status == SVC_OK)
    status = EntPutProperty(view, &job, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0, queue);
  delete queue;
  return status;
}

}  // namespace

void PrvArchiveFillCopyRecord(const DTBMNT_CTX* context, const DTBTSK_MEDIA& entry,
                              const SVC_GUID& destination, uint8_t* record) {
  const SVC_GUID& medium = entry.head.item.tag;
  std::memset(record, 0, DTB_ARCHIVE_COPY_RECORD_BYTES);
  bytes::PutU32(record + AT_MODE, entry.archiveBlock == 0 ? kCopyWholeMedium : 0);
  bytes::PutU32(record + AT_OPTIONS, entry.archiveOptions | kCopyOptionBase);
  bytes::PutU64(record + AT_BLOCK, entry.archiveBlock);
  DtbPutObjectId(record + AT_SOURCE, entry.archiveSource);
  DtbPutObjectId(record + AT_MEDIUM, medium);
  DtbPutObjectId(record + AT_DESTINATION, destination);
  DtbPutObjectId(record + AT_MEDIUM_AGAIN, medium);
  PutText(record + AT_TEXT, kTextBytes,
          PrvExpandCatalogText(DTB_MSG_ARCHIVE_TEXT, entry.head.name, 0));
  PutText(record + AT_MEDIA_TEXT, kMediaTextBytes,
          std::string(context->mediaText, strnlen(context->mediaText, sizeof context->mediaText)));
  bytes::PutU32(record + AT_KINDS, DTB_ARCHIVE_DEVICE_KINDS);
  bytes::PutU32(record + AT_KINDS_AGAIN, DTB_ARCHIVE_DEVICE_KINDS);
}

uint32_t PrvCatch_Archive(DTBTASK* task, DTBTSK_SIG* signal) {
  if (task->runnerData == nullptr || !IsRunnerWithMediaList(task->jobClass)) return SVC_NOT_HANDLED;
  auto* context = static_cast<DTBTSK_BVR*>(task->runnerData);
  const SVC_GUID medium = DtbGetObjectId(signal->specific68);
  const SVC_GUID& device = signal->currentObjectId;
  // Only a device of this task may have its media copied elsewhere in the task's name.
  if (!IsTaskDevice(&context->devices, device)) return SVC_BAD_ARGUMENT;
  void* item = nullptr;
  const uint32_t status = SvcFindTaggedItemInLockedList(&context->media, &medium, &item);
  if (status != SVC_OK) return status;
  auto* entry = static_cast<DTBTSK_MEDIA*>(item);
  entry->archiveRequested = 1;
  entry->archiveSource = device;
  entry->archiveBlock =
      signal->words[kSignalBlockWord] | uint64_t{signal->words[kSignalBlockWord + 1]} << 32;
  entry->archiveOptions = (signal->words[kSignalOptionsWord] & DTB_ARCHIVE_SIGNAL_OPTIONS)
                          << DTB_ARCHIVE_OPTION_SHIFT;
  entry->archiveDelay = signal->words[kSignalDelayWord];
  return SVC_OK;
}

uint32_t LclScheduleArchive(DTBMNT_CTX* context, const DTBTSK_MEDIA* entry) {
  if (EntCheckObjectId(&entry->previousMedium) == SVC_OK) return SVC_OK;
  DTBTASK* task = context->task;
  std::vector<uint8_t> archive(DTB_ARCHIVE_PROPERTY_BYTES);
  std::vector<uint8_t> options(DTB_ARCHIVE_JOB_OPTIONS_BYTES);
  uint32_t status =
      EntGetProperty(task->clientView, &entry->archiveSource, DTB_ARCHIVE_PROPERTY,
                     DTB_ARCHIVE_PROPERTY_BYTES, DTB_ARCHIVE_READ_FLAGS, archive.data());
  if (status == SVC_OK)
    status = EntGetProperty(task->clientView, &entry->archiveSource, DTB_ARCHIVE_JOB_OPTIONS,
                            DTB_ARCHIVE_JOB_OPTIONS_BYTES, 0, options.data());
  if (status != SVC_OK) return status;
  uint32_t now = 0;
  status = SvcGetTime(&now);
  if (status != SVC_OK) return status;
  // Times are kept in 32 bits: a start past 2106 cannot be scheduled.
  const uint64_t start = uint64_t{now} + entry->archiveDelay;
  if (start > UINT32_MAX) return SVC_BAD_ARGUMENT;
  const SVC_GUID destination = DtbGetObjectId(archive.data() + DTB_ARCHIVE_DEVICE_AT);
  const SVC_GUID destinationMedia = DtbGetObjectId(archive.data() + DTB_ARCHIVE_MEDIA_AT);
  const uint32_t trace = task->traceClass;
  Msg(trace, "Dtb: Signal archive");
  Msg(trace, "Dtb:     Src Dev   : %g", &entry->archiveSource);
  Msg(trace, "Dtb:     Src Media : %g", &entry->head.item.tag);
  Msg(trace, "Dtb:     Dst Dev   : %g", &destination);
  Msg(trace, "Dtb:     Dst Media : %g", &destinationMedia);
  Msg(trace, "Dtb:     Block  %ld", static_cast<long>(entry->archiveBlock));
  Msg(trace, "Dtb:     Time   %ld", static_cast<long>(start));
  std::vector<uint8_t> record(DTB_ARCHIVE_COPY_RECORD_BYTES);
  PrvArchiveFillCopyRecord(context, *entry, destination, record.data());
  const std::string name = PrvExpandCatalogText(DTB_MSG_ARCHIVE_JOB, entry->head.name, 0);
  SVC_GUID job{};
  const SVC_GUID medium = entry->head.item.tag;
  status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsAddSimpleObject(&task->request, &medium, 0, DTB_CLASS_JOB_VLD_COPY, 0,
                                 name.c_str(), &job);
  });
  // A job of the name exists already: it is scheduled again, and never deleted here.
  const bool created = status == SVC_OK;
  if (status != SVC_OK && status != SVC_ALREADY_PRESENT) return status;
  status = WriteJob(task, job, options.data(), record.data(), archive.data(),
                    static_cast<uint32_t>(start));
  if (status != SVC_OK && created) SUP_IGNORE_STATUS(EntDeleteObject(task->clientView, &job, 0));
  return status;
}

uint32_t PrvMNTScheduleArchives(DTBMNT_CTX* context, SVC_TAGGED_LIST* media) {
  if (context == nullptr || context->task == nullptr || media == nullptr) return SVC_OK;
  DTBTASK* task = context->task;
  // The requests as they stand now: a signal may still change an entry meanwhile.
  std::vector<DTBTSK_MEDIA> requests;
  {
    PrvTaskGuard lock(task);
    for (SVC_LIST_ITEM* at = media->list.first; at != nullptr; at = at->next) {
      const auto* entry = reinterpret_cast<const DTBTSK_MEDIA*>(at);
      if (entry->archiveRequested == 0) continue;
      DTBTSK_MEDIA request{};
      request.head = entry->head;
      request.head.item.links = SVC_LIST_ITEM{};
      request.archiveSource = entry->archiveSource;
      request.archiveBlock = entry->archiveBlock;
      request.archiveDelay = entry->archiveDelay;
      request.archiveOptions = entry->archiveOptions;
      request.previousMedium = entry->previousMedium;
      requests.push_back(request);
    }
  }
  for (const DTBTSK_MEDIA& request : requests) {
    const uint32_t status = LclScheduleArchive(context, &request);
    if (status == SVC_OK) continue;
    Msg(task->traceClass, "Dtb: Archive of media %s not scheduled (%ld)", request.head.name,
        static_cast<long>(status));
    PrvTaskGuard lock(task);
    SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsLogErrorString(&task->request, task->log, DTB_LOG_SECTION_ERRORS, status,
                                  request.head.name);
    }));
  }
  return SVC_OK;
}
