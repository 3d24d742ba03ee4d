// Job logs: allocating a job's next log hive and the recent-logs list of the catalog root; the
// writers of the log's lines are the store's (dbsxlogline.cpp).
#include <cstring>

#include "dbsxhive_int.h"
#include "dbsxjlog_int.h"
#include "dbsxoid_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "dtb/objectid.h"
#include "dtb/records.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "sup/txtutil.h"
#include "sup/util.h"

namespace {

// The free slot (time 0) or else the oldest; the lowest index wins a tie.
uint32_t ChooseSlot(const uint8_t* slots) {
  uint32_t chosen = 0;
  uint32_t oldest = bytes::GetU32(slots);
  for (uint32_t i = 1; i < DTB_LOG_LIST_ENTRIES; ++i) {
    const uint32_t time = bytes::GetU32(slots + 4 * i);
    if (time < oldest) {
      oldest = time;
      chosen = i;
    }
  }
  return chosen;
}

// The list is the engine's bookkeeping: read and written raw with its own request, so the
// root's per-user filter neither hides entries from the update nor reads every listed job.
uint32_t LclUpdateRecentLogs(const SVC_GUID* jobId, uint32_t created)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  SVC_GUID root{};
  uint32_t status = DtbClsGetFixedObjectId(engine, DTB_FIXED_ID_BASE, &root);
  if (status != SVC_OK) return status;
  uint8_t list[DTB_ROOT_LOGS_BYTES];
  DTB_PROPERTY_CALL get{};
  get.request = engine;
  get.objectId = &root;
  get.propertyId = DTB_ROOT_LOGS;
  get.length = sizeof list;
  get.buffer = list;
  status = DtbClsGetPersistentProperty(&get);
  if (status != SVC_OK) return status;
  constexpr uint32_t kMoved = DTB_ROOT_LOGS_ENTRIES - 1;
  std::memmove(list + 4, list, 4 * kMoved);
  std::memmove(list + DTB_LOG_RECENT_OFFSET_IDS + 16, list + DTB_LOG_RECENT_OFFSET_IDS,
               16 * kMoved);
  bytes::PutU32(list, created);
  DtbPutObjectId(list + DTB_LOG_RECENT_OFFSET_IDS, *jobId);
  DTB_PUT_CALL put{};
  put.request = engine;
  put.objectId = &root;
  put.propertyId = DTB_ROOT_LOGS;
  put.length = sizeof list;
  put.data = list;
  return DtbClsPutPersistentProperty(&put);
}

}  // namespace

uint32_t DtbClsAllocateLogEx(const _tagDTBRQU* request, const SVC_GUID* jobId, uint32_t created,
                             uint32_t* logNumber, SVC_HANDLE* hive) {
  if (request == nullptr || jobId == nullptr || hive == nullptr) return SVC_BAD_ARGUMENT;
  *hive = 0;
  SVC_GUID job = *jobId;
  uint32_t status = DtbClsNormalizeObjectId(request, &job);
  if (status != SVC_OK) return status;
  uint8_t slots[DTB_LOG_LIST_BYTES];
  status = DtbClsGetProperty(request, &job, DTB_LOG_LIST_PROPERTY, sizeof slots, 0, slots);
  if (status != SVC_OK) return status;
  const uint32_t slot = ChooseSlot(slots);
  status = DtbClsOpenHive(request, &job, slot + 1, DTB_LOG_OPEN_FLAGS, hive);
  if (status == SVC_OK) status = LclUpdateRecentLogs(&job, created);
  if (status == SVC_OK) {
    bytes::PutU32(slots + 4 * slot, created);
    if (logNumber != nullptr) *logNumber = slot + 1;
  }
  const uint32_t written =
      DtbClsPutProperty(request, &job, DTB_LOG_LIST_PROPERTY, sizeof slots, 0, slots);
  return status != SVC_OK ? status : written;
}

uint32_t DtbClsAllocateLog(const _tagDTBRQU* request, const SVC_GUID* jobId, uint32_t created,
                           SVC_HANDLE* hive) {
  return DtbClsAllocateLogEx(request, jobId, created, nullptr, hive);
}

uint32_t DtbClsReleaseLog(const _tagDTBRQU* request, SVC_HANDLE hive) {
  return DtbClsCloseHive(request, hive);
}
