// Handlers of media copy jobs: the job a copy belongs to (the nearest job above it), the copy
// media records with their defaults, and the destination media encryption record, whose
// passphrase a client never reads back.
#include <cstdio>
#include <cstring>
#include <string>

#include "dbsxclass_int.h"
#include "dbsxctl_int.h"
#include "dbsxjob_int.h"
#include "dbsxoid_int.h"
#include "dbsxpage_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/guid.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

enum : uint32_t {
  kCopyMedia = 0x10215,
  kCopyMediaSecond = 0x10230,
  kCopyMediaThird = 0x10231,
  kCopyMediaBytes = 1320,
  kDestinationEncryption = 0x4001021A,
  kStoredDestinationEncryption = 0x2081021B,
  kEncryptionWideBytes = 912,
  kAtEncryptionOn = 904,
  kCopyMediaEncrypted = 0x8000,
  kCopyMediaDefault = 0x8002,
  kCopyMediaSecondWord = 0xB01,
  kFixedNetwork = 2,
  kMsgMediaName = 0x1E0087,
  kCopyJobView = 7,
  kFirstJobClass = 0x330,
  kLastJobClass = 0x35F,
  kNamesWithJob = 0x1000,
  kJobNameBytes = 256,
  kMaxAncestors = 64,
};

uint32_t Base(DTB_PROPERTY_CALL* call) {
  return PrvCallBaseClass(CNT_JOB_COPY, dtb_slot::GET_PROPERTY, call);
}
uint32_t BasePut(DTB_PUT_CALL* call) {
  return PrvCallBaseClass(CNT_JOB_COPY, dtb_slot::PUT_PROPERTY, call);
}

void PutId(uint8_t* record, uint32_t at, const SVC_GUID& id) {
  for (uint32_t i = 0; i < 4; ++i) PutU32(record + at + 4 * i, id.data[i]);
}

void FillCopyLogOptions(DTB_PROPERTY_CALL* call) {
  auto* record = static_cast<uint8_t*>(call->buffer);
  if (call->length < DTB_LOG_OPTIONS_BYTES) return;
  PutU32(record, 7);
  PutU32(record + 788, 1);
  PutU32(record + 792, 1);
  PutU32(record + 796, 9999);
}

uint32_t GetCopyMedia(DTB_PROPERTY_CALL* call) {
  uint32_t status = Base(call);
  if (status != SVC_NOT_FOUND) return status;
  if (call->length < kCopyMediaBytes) return SVC_BAD_ARGUMENT;
  auto* record = static_cast<uint8_t*>(call->buffer);
  std::memset(record, 0, call->length);
  call->defaulted = 1;
  SVC_GUID network{};
  status =
      DtbClsGetFixedObjectId(call->request, uint32_t{DTB_FIXED_ID_BASE} + kFixedNetwork, &network);
  if (status != SVC_OK) return status;
  PutU32(record, kCopyMediaDefault);
  PutU32(record + 4, kCopyMediaSecondWord);
  PutId(record, 16, network);
  PutId(record, 528, network);
  PutId(record, 784, *call->objectId);
  const char* name = SvcGetMessagePtr(kMsgMediaName);
  if (name != nullptr) std::snprintf(reinterpret_cast<char*>(record + 800), 256, "%s", name);
  PutU32(record + 1316, 1);
  return SVC_OK;
}

uint32_t ReadCopyMedia(const _tagDTBRQU* request, const SVC_GUID* jobId, uint8_t* record)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsGetProperty(request, jobId, kCopyMedia, kCopyMediaBytes, 0, record);
}

uint32_t GetDestinationEncryption(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->request == nullptr || call->length < kEncryptionWideBytes) return SVC_BAD_ARGUMENT;
  uint8_t media[kCopyMediaBytes] = {};
  uint32_t status = ReadCopyMedia(call->request, call->objectId, media);
  if (status != SVC_OK) return status;
  auto* record = static_cast<uint8_t*>(call->buffer);
  status = DtbClsGetProperty(call->request, call->objectId, kStoredDestinationEncryption,
                             kEncryptionWideBytes, 0, record);
  if (status != SVC_OK) return status;
  if ((call->options & DTB_OPTION_CLIENT) != 0) PrvHideMediaPassphrase(record);
  PutU32(record + kAtEncryptionOn, (GetU32(media) & kCopyMediaEncrypted) != 0 ? 1 : 0);
  return SVC_OK;
}

uint32_t PutDestinationEncryption(DTB_PUT_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->data == nullptr || call->length < kEncryptionWideBytes) return SVC_BAD_ARGUMENT;
  uint8_t media[kCopyMediaBytes] = {};
  uint32_t status = ReadCopyMedia(call->request, call->objectId, media);
  if (status != SVC_OK) return status;
  uint8_t record[kEncryptionWideBytes];
  std::memcpy(record, call->data, sizeof record);
  if ((call->options & DTB_OPTION_CLIENT) != 0)
    status =
        PrvKeepMediaPassphrase(call->request, call->objectId, kStoredDestinationEncryption, record);
  if (status == SVC_OK)
    status = DtbClsPutProperty(call->request, call->objectId, kStoredDestinationEncryption,
                               sizeof record, 0, record);
  const bool on = GetU32(record + kAtEncryptionOn) == 1;
  PrvWipe(record, sizeof record);
  if (status != SVC_OK) return status;
  const uint32_t word = GetU32(media);
  PutU32(media, on ? (word | kCopyMediaEncrypted) : (word & ~uint32_t{kCopyMediaEncrypted}));
  return DtbClsPutProperty(call->request, call->objectId, kCopyMedia, sizeof media, 0, media);
}

// The nearest job above the copy job; a copy reached through a link starts at the link's
// target and passes over that target itself. 64 when no job is above it.
uint32_t LclFindParentJob(const _tagDTBRQU* request, const _tagDTBOBJECT& copy, _tagDTBOBJECT* job)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID excluded{};
  SUP_IGNORE_STATUS(EntInvalidateObjectId(&excluded));
  SVC_GUID current = copy.parentObjectId;
  if (EntCheckObjectId(&copy.link) == SVC_OK) {
    current = copy.link;
    excluded = copy.link;
  }
  for (uint32_t depth = 0; depth < kMaxAncestors; ++depth) {
    _tagDTBOBJECT record{};
    const uint32_t status = DtbClsGetObject(request, &current, 0, &record);
    if (status != SVC_OK) return status;
    if (record.classId >= kFirstJobClass && record.classId <= kLastJobClass &&
        SvcCompareGuid(&record.objectId, &excluded) != 0) {
      *job = record;
      return SVC_OK;
    }
    current = record.parentObjectId;
  }
  return SVC_NOT_FOUND;
}

}  // namespace

uint32_t PrvGetObject_CNT_JOB_COPY(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  uint32_t status = PrvCallBaseClass(CNT_JOB_COPY, dtb_slot::GET_OBJECT, call);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT job{};
  if (LclFindParentJob(call->request, *call->output, &job) != SVC_OK) return SVC_OK;
  // The reserved bytes at 32 carry the job the copy belongs to.
  std::memcpy(call->output->reserved, &job.objectId, sizeof(SVC_GUID));
  if ((call->options & kNamesWithJob) != 0) {
    std::string name = std::string(job.name) + " - " + call->output->name;
    if (name.size() >= kJobNameBytes) name.resize(kJobNameBytes - 1);
    std::snprintf(call->output->name, sizeof call->output->name, "%s", name.c_str());
  }
  return SVC_OK;
}

uint32_t PrvGetPages_CNT_JOB_COPY(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  const uint32_t mode = call->pageFlag;
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, mode, kCopyMediaSecond));
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, mode, kCopyMediaThird));
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, mode | DTB_PAGE_ENGINE, DTB_PROPERTY_LOG_OPTIONS));
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, mode, kDestinationEncryption));
  return PrvCallBaseClass(CNT_JOB_COPY, dtb_slot::GET_PAGES, call);
}

uint32_t PrvGetProperty_CNT_JOB_COPY(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  switch (call->propertyId) {
    case DTB_PROPERTY_LOG_OPTIONS:
      return PrvGetPropertyOrDefault(CNT_JOB_COPY, call, FillCopyLogOptions);
    case kDestinationEncryption:
      return GetDestinationEncryption(call);
    case kCopyMedia:
    case kCopyMediaSecond:
    case kCopyMediaThird:
      return GetCopyMedia(call);
    case kStoredDestinationEncryption:
      return PrvGetStoredEncryption(CNT_JOB_COPY, call);
    default:
      return Base(call);
  }
}

uint32_t PrvPutProperty_CNT_JOB_COPY(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  switch (call->propertyId) {
    case kDestinationEncryption:
      return PutDestinationEncryption(call);
    case kStoredDestinationEncryption:
      return PrvPutStoredEncryption(CNT_JOB_COPY, call);
    default:
      return BasePut(call);
  }
}

uint32_t PrvControlObject_CNT_JOB_COPY(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  if (call->code == DTB_CONTROL_TASK_START)
    return PrvRunJobTask(CNT_JOB_COPY, call, PrvRunTask_Copy);
  if (call->code == DTB_CONTROL_OPEN) {
    call->variants[1] = SVC_VARIANT{};
    call->variants[1].type = SVC_VT_NUMBER;
    call->variants[1].value.u32 = kCopyJobView;
  }
  return PrvCallBaseClass(CNT_JOB_COPY, dtb_slot::CONTROL_OBJECT, call);
}
