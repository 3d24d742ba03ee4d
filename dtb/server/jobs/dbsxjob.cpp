// Handlers of the job classes: what a backup, restore or verify job, a media job and a job of
// jobs add to the task class: their pages, the records they read while nothing is stored yet,
// and the virtual options of the backup family, which the options page writes without touching
// what the media encryption page owns.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "dbsxclass_int.h"
#include "dbsxctl_int.h"
#include "dbsxelmrun_int.h"
#include "dbsxhive_int.h"
#include "dbsxjob_int.h"
#include "dbsxjobelem_int.h"
#include "dbsxjoj_int.h"
#include "dbsxoid_int.h"
#include "dbsxpage_int.h"
#include "dbsxredir_int.h"
#include "dbsxsel_int.h"
#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/filter.h"
#include "dtb/records.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/txtutil.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

enum : uint32_t {
  kVerifyJob = 0x342,
  kImportJob = 0x351,
  kFormatJob = 0x350,
  kEraseJob = 0x352,
  kMoveJob = 0x355,
  kCatalogRestoreJob = 0x35A,
  kCopyJob = 0x35D,
  kOptionsVerify = 0x8B094,
  kOptionsOther = 0x8B098,
  kMsgMediaName = 0x1E0087,
  kMsgFormatLabel = 0x280167,
  kFixedKind = 0x1002,
  kFormatTarget = 0xFFFF0014,
  kImportTarget = 0xFFFF0015,
  kFixedHome = 1,
  // Pages.
  kPageGeneral = 0x40010201,
  kPageVirtualOptions = 0x40010208,
  kPageLog = 0x20010400,
  kPageFormat = 0x10212,
  kPageFormatMedia = 0x20010218,
  kPageImport = 0x10214,
  kPageErase = 0x1020B,
  kPageMediaList = 0x40010202,
  kPageMove = 0x10210,
  kPageCatalogRestore = 0x20010219,
  kPageCopy = 0x10215,
  kPageMembers = 0x24010205,
  kPageBarcode = 0x4001021E,
  // Element job records.
  kFormatOptions = 0x10212,
  kImportOptions = 0x10214,
  kEraseOptions = 0x1020B,
  kElementWord = 0x1020C,
  kMoveOptions = 0x10210,
  kJobOfJobsWord = 0x10207,
  kElementOptionsDefault = 7,
  kImportOptionsDefault = 1,
  kLogRetentionAt = 788,
  kLogLimitAt = 792,
  kLogCountAt = 796,
  kLogCountDefault = 9999,
  kMediaNameBytes = 256,
  kMediaTargets = 404,
  kDevices = 660,
  kDeviceKinds = 916,
  kStreamDistribution = 980,
  kCopyRecord = 984,
  kBuilt = 988,
  kIdSlots = 16,
};

// Writes of a default stay inside the caller's buffer.
void PutWord(DTB_PROPERTY_CALL* call, uint32_t at, uint32_t value) {
  if (at + 4 <= call->length) PutU32(static_cast<uint8_t*>(call->buffer) + at, value);
}
void PutId(uint8_t* record, uint32_t at, const SVC_GUID& id) {
  for (uint32_t i = 0; i < 4; ++i) PutU32(record + at + 4 * i, id.data[i]);
}
void PutIdIn(DTB_PROPERTY_CALL* call, uint32_t at, const SVC_GUID& id) {
  if (at + 16 <= call->length) PutId(static_cast<uint8_t*>(call->buffer), at, id);
}
void PutTextIn(DTB_PROPERTY_CALL* call, uint32_t at, const char* text) {
  if (text == nullptr || at >= call->length) return;
  char* out = static_cast<char*>(call->buffer) + at;
  const uint32_t room = call->length - at;
  std::strncpy(out, text, room - 1);
  out[room - 1] = '\0';
}

uint32_t ObjectClass(const DTB_PROPERTY_CALL* call) {
  return call->primary != nullptr ? call->primary->classId : call->classId;
}

void FillLogOptions(DTB_PROPERTY_CALL* call, uint32_t first) {
  PutWord(call, 0, first);
  PutWord(call, kLogRetentionAt, 1);
  PutWord(call, kLogLimitAt, 1);
  PutWord(call, kLogCountAt, kLogCountDefault);
}
void FillBvrLogOptions(DTB_PROPERTY_CALL* call) {
  FillLogOptions(call, 1);
}
void FillElementLogOptions(DTB_PROPERTY_CALL* call) {
  FillLogOptions(call,
                 ObjectClass(call) == kImportJob ? kImportOptionsDefault : kElementOptionsDefault);
}
void FillJobOfJobsLogOptions(DTB_PROPERTY_CALL* call) {
  FillLogOptions(call, kElementOptionsDefault);
}
void FillFormatOptions(DTB_PROPERTY_CALL* call) {
  PutWord(call, 4, 255);
  PutWord(call, 8, 255);
  PutIdIn(call, 16, SVC_GUID{{kFixedKind, 0, 0, kFormatTarget}});
  PutTextIn(call, 32, SvcGetMessagePtr(kMsgFormatLabel));
}
void FillImportOptions(DTB_PROPERTY_CALL* call) {
  PutIdIn(call, 0, SVC_GUID{{kFixedKind, 0, 0, kImportTarget}});
}
void FillOne(DTB_PROPERTY_CALL* call) {
  PutWord(call, 0, 1);
}
void FillZero(DTB_PROPERTY_CALL*) {}

void FillBvrOptions(DTB_PROPERTY_CALL* call) {
  PutWord(call, 0, ObjectClass(call) == kVerifyJob ? kOptionsVerify : kOptionsOther);
  PutWord(call, 8, 3);
  PutWord(call, 12, 90);
}

// The derived word follows the options word's media bits on every read.
uint32_t DerivedWord(uint32_t options) {
  uint32_t derived = 0;
  switch (options & 0x1C00) {
    case 0x400:
      derived = 0x10;
      break;
    case 0x800:
      derived = 0x60;
      break;
    case 0x1000:
      derived = 0x40;
      break;
    default:
      break;
  }
  if ((options & 0x2000) != 0) derived |= 0x10000;
  return derived;
}

uint32_t GetBvrOptions(DTB_PROPERTY_CALL* call) {
  const uint32_t status = PrvGetPropertyOrDefault(OBJ_PUR_BVR_JOB, call, FillBvrOptions);
  if (status != SVC_OK) return status;
  if (call->length >= 8) {
    auto* record = static_cast<uint8_t*>(call->buffer);
    PutU32(record + 4, DerivedWord(GetU32(record)));
  }
  return SVC_OK;
}

uint32_t GetVirtualBvrOptions(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->request == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t record[DTB_BVR_OPTIONS_BYTES] = {};
  const uint32_t status = DtbClsGetProperty(call->request, call->objectId, DTB_PROPERTY_BVR_OPTIONS,
                                            sizeof record, 0, record);
  if (status != SVC_OK) return status;
  std::memcpy(call->buffer, record, call->length < sizeof record ? call->length : sizeof record);
  return SVC_OK;
}

// The options page writes everything but what the media encryption page owns: bit 0x8000 of
// the options word and the word at 16 stay as stored.
uint32_t PutVirtualBvrOptions(DTB_PUT_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->request == nullptr) return SVC_BAD_ARGUMENT;
  if (call->length < DTB_BVR_OPTIONS_BYTES) return SVC_BAD_ARGUMENT;
  uint8_t stored[DTB_BVR_OPTIONS_BYTES] = {};
  const uint32_t status = DtbClsGetProperty(call->request, call->objectId, DTB_PROPERTY_BVR_OPTIONS,
                                            sizeof stored, 0, stored);
  if (status != SVC_OK) return status;
  uint8_t record[DTB_BVR_OPTIONS_BYTES];
  std::memcpy(record, call->data, sizeof record);
  const uint32_t options = (GetU32(record) & ~uint32_t{DTB_BVR_OPTION_ENCRYPTED}) |
                           (GetU32(stored) & DTB_BVR_OPTION_ENCRYPTED);
  PutU32(record, options);
  std::memcpy(record + 16, stored + 16, 4);
  return DtbClsPutProperty(call->request, call->objectId, DTB_PROPERTY_BVR_OPTIONS, sizeof record,
                           0, record);
}

uint32_t GetDeviceOptions(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_BVR_JOB, dtb_slot::GET_PROPERTY, call);
  if (status != SVC_NOT_FOUND) return status;
  if (call->length < DTB_DEVICE_OPTIONS_BYTES) return SVC_BAD_ARGUMENT;
  std::memset(call->buffer, 0, call->length);
  call->defaulted = 1;
  return PrvInitializeDevMed(call->request, call->objectId, ObjectClass(call) == CNT_JOB_BACKUP,
                             true, static_cast<uint8_t*>(call->buffer));
}

// Filled at start-up, read-only afterwards.
uint8_t g_defaultDevOptions[DTB_DEVICE_OPTIONS_BYTES];

uint8_t* DefaultDevOptions() {
  return g_defaultDevOptions;
}

struct Symbol {
  const char* name;
  uint32_t value;
};
constexpr Symbol kDefOptSymbols[] = {
    {"none", 0x0},
    {"all", 0x1},
    {"blank", 0x2},
    {"tape", 0x100},
    {"virtual", 0x200},
    {"optical", 0x400},
    {"removable_cart", 0x800},
    {"removable_disk", 0x1000},
};

uint32_t LclSymbolToValue(const char* text) {
  for (const Symbol& symbol : kDefOptSymbols) {
    if (strcasecmp(symbol.name, text) == 0) return symbol.value;
  }
  return 0;
}

// Cuts the text to the field and takes blanks off both ends.
void SetTrimmed(uint8_t* field, uint32_t size, const char* text) {
  while (*text == ' ') ++text;
  size_t length = std::strlen(text);
  if (length > size - 1) length = size - 1;
  while (length > 0 && text[length - 1] == ' ') --length;
  std::memset(field, 0, size);
  std::memcpy(field, text, length);
}

enum : uint32_t {
  kFlatHive = 0xF00,
  kRecordHive = 0xF01,
  kHiveFlags = 0x2F,
  kRecordHiveCacheKiB = 16,
  kRecordHiveRecordBytes = 300,
  kJobFilter = 0x1031F,
  kFilterIds = 2862,
  kFilterIdCount = 32,
  kRestoreJob = 0x341,
  kViewBackup = 128,
  kViewVerify = 129,
  kViewRestore = 130,
  kViewEject = 131,
  kViewElement = 132,
  kViewLoaderElements = 139,
  kViewClean = 140,
  kCopyValidationJob = 0x35E,
  kIconVariants = 0x0F000000,
  kIconImaged = 0x1000000,
  kFullName = 0x1000,
};

void SetNumber(SVC_VARIANT* variant, uint32_t value) {
  *variant = SVC_VARIANT{};
  variant->type = SVC_VT_NUMBER;
  variant->value.u32 = value;
}

// Opening a job for editing: a view of the caller's connection on the job, with the job's
// selection list loaded from its hive.
uint32_t OpenJob(DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* caller = call->request;
  SVC_HANDLE view = 0;
  uint32_t status = DtbClsAllocateView(caller->connection, call->variants[1].value.u32, &view);
  if (status != SVC_OK) return status;
  _tagDTBRQU request{};
  status = DtbClsGetRequest(caller->connection, view, &request);
  if (status == SVC_OK) {
    request.pointer->connectedObject = *call->objectId;
    status =
        DtbClsOpenHive(&request, call->objectId, kFlatHive, kHiveFlags, &request.pointer->hive);
    if (status == SVC_OK) status = DtbClsLoadSelectionList(&request);
    SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(DtbClsReleaseView(view));
    return status;
  }
  call->variants[0] = SVC_VARIANT{};
  call->variants[0].type = SVC_VT_HANDLE;
  call->variants[0].value.u64 = view;
  return SVC_OK;
}

// Only a view of the caller's own connection is closed.
uint32_t CloseJob(DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_HANDLE view = call->variants[0].value.u64;
  DTBVIEW* pointer = nullptr;
  const uint32_t status = DtbClsGetView(call->request->connection, view, &pointer);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DtbClsPutView(call->request->connection, view, pointer));
  return DtbClsReleaseView(view);
}

uint32_t SaveJob(DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* request = call->request;
  if (request->pointer == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t filter[DTB_FILTER_BYTES] = {};
  uint32_t status = DtbClsPut_DTBFILTER(&request->pointer->filter, sizeof filter, filter);
  if (status == SVC_OK)
    status = DtbClsPutProperty(request, &request->pointer->connectedObject, kJobFilter,
                               sizeof filter, 0, filter);
  if (status == SVC_OK) status = DtbClsSaveRedirectionList(request);
  if (status == SVC_OK) status = DtbClsSaveSelectionList(request);
  return status;
}

uint32_t BvrViewKind(uint32_t classId) {
  switch (classId) {
    case kVerifyJob:
      return kViewVerify;
    case kRestoreJob:
      return kViewRestore;
    default:
      return kViewBackup;
  }
}

uint32_t ElementViewKind(uint32_t classId) {
  switch (classId) {
    case 0x354:
      return kViewEject;
    case 0x358:
      return kViewClean;
    case 0x355:
    case 0x356:
    case 0x357:
    case 0x35C:
      return kViewLoaderElements;
    default:
      return kViewElement;
  }
}

// A restore or verify job's view replays its redirections; every job's view takes the job's
// stored filter, its invalid ids made the invalid id.
uint32_t PrepareBvrView(DTB_CONTROL_CALL* call, uint32_t classId) SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_HANDLE view = call->variants[0].value.u64;
  _tagDTBRQU request{};
  uint32_t status = DtbClsGetRequest(call->request->connection, view, &request);
  if (status != SVC_OK) return status;
  if (classId == kRestoreJob || classId == kVerifyJob) {
    status =
        DtbClsOpenRecordHive(&request, call->objectId, kRecordHive, kHiveFlags, kRecordHiveCacheKiB,
                             kRecordHiveRecordBytes, &request.pointer->recordHive);
    // The record hive is the view's redirection file: the moves, renames and adds made in the
    // view are recorded there and replayed by every later view of the job, its run's included.
    if (status == SVC_OK) request.pointer->redirectionFile = request.pointer->recordHive;
    if (status == SVC_OK) status = DtbClsLoadRedirectionList(&request);
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
      SUP_IGNORE_STATUS(DtbClsReleaseView(view));
      return status;
    }
  }
  uint8_t filter[DTB_FILTER_BYTES] = {};
  if (DtbClsGetProperty(&request, call->objectId, kJobFilter, sizeof filter, 0, filter) == SVC_OK) {
    SVC_GUID invalid{};
    SUP_IGNORE_STATUS(EntInvalidateObjectId(&invalid));
    for (uint32_t i = 0; i < kFilterIdCount; ++i) {
      uint8_t* at = filter + kFilterIds + 16 * i;
      SVC_GUID id{};
      std::memcpy(&id, at, sizeof id);
      if (EntCheckObjectId(&id) != SVC_OK) std::memcpy(at, &invalid, sizeof invalid);
    }
    SUP_IGNORE_STATUS(DtbClsGet_DTBFILTER(filter, sizeof filter, &request.pointer->filter));
  }
  SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
  return SVC_OK;
}

}  // namespace

uint32_t PrvControlObject_OBJ_PUR_JOB(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  switch (call->code) {
    case DTB_CONTROL_OPEN:
      return OpenJob(call);
    case DTB_CONTROL_CLOSE:
      return CloseJob(call);
    case DTB_CONTROL_SAVE:
      return SaveJob(call);
    default:
      return PrvCallBaseClass(OBJ_PUR_JOB, dtb_slot::CONTROL_OBJECT, call);
  }
}

// Jobs whose icon is their class's show whether their image flag is set.
uint32_t PrvGetObject_OBJ_PUR_JOB(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_JOB, dtb_slot::GET_OBJECT, call);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT* object = call->output;
  switch (object->classId) {
    case CNT_JOB_BACKUP:
    case kFormatJob:
    case kImportJob:
    case kCopyJob:
    case kCopyValidationJob:
      break;
    default:
      return SVC_OK;
  }
  if ((object->iconId & ~uint32_t{kIconVariants}) != object->classId) return SVC_OK;
  if ((object->imageFlags & 0x1) != 0) {
    object->iconId |= kIconImaged;
  } else {
    object->iconId &= ~uint32_t{kIconImaged};
  }
  return SVC_OK;
}

// A media job asked for its full name is shown by the name built from what it acts on.
uint32_t PrvGetObject_OBJ_PUR_ELEMENT_JOB(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  uint32_t status = PrvCallBaseClass(OBJ_PUR_ELEMENT_JOB, dtb_slot::GET_OBJECT, call);
  if (status != SVC_OK || (call->options & kFullName) == 0) return status;
  char name[DTB_PROPERTY_DATA_BYTES] = {};
  status = DtbClsGetProperty(call->request, call->targetId, DTB_PROPERTY_EXTENDED_NAME, sizeof name,
                             0, name);
  if (status != SVC_OK) return status;
  // Cut to the name field.
  const size_t length = strnlen(name, sizeof call->output->name - 1);
  std::memcpy(call->output->name, name, length);
  call->output->name[length] = '\0';
  return SVC_OK;
}

uint32_t PrvControlObject_OBJ_PUR_BVR_JOB(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  if (call->code == DTB_CONTROL_TASK_START)
    return PrvRunJobTask(OBJ_PUR_BVR_JOB, call, PrvRunTask_BVR);
  if (call->code != DTB_CONTROL_OPEN)
    return PrvCallBaseClass(OBJ_PUR_BVR_JOB, dtb_slot::CONTROL_OBJECT, call);
  const uint32_t classId = call->primary != nullptr ? call->primary->classId : 0;
  SetNumber(&call->variants[1], BvrViewKind(classId));
  const uint32_t status = PrvCallBaseClass(OBJ_PUR_BVR_JOB, dtb_slot::CONTROL_OBJECT, call);
  if (status != SVC_OK) return status;
  return PrepareBvrView(call, classId);
}

uint32_t PrvControlObject_OBJ_PUR_ELEMENT_JOB(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  if (call->code == DTB_CONTROL_TASK_START)
    return PrvRunJobTask(OBJ_PUR_ELEMENT_JOB, call, PrvRunTask_Element);
  if (call->code == DTB_CONTROL_OPEN)
    SetNumber(&call->variants[1],
              ElementViewKind(call->primary != nullptr ? call->primary->classId : 0));
  if (call->code == DTB_CONTROL_SAVE) {
    const uint32_t status = PrvSaveElementJobName(call);
    if (status != SVC_OK) return status;
  }
  return PrvCallBaseClass(OBJ_PUR_ELEMENT_JOB, dtb_slot::CONTROL_OBJECT, call);
}

uint32_t PrvInitJobDefaults(SVC_HANDLE profile) {
  constexpr char kSection[] = "defaults.bvr.device";
  uint8_t* record = DefaultDevOptions();
  std::memset(record, 0, DTB_DEVICE_OPTIONS_BYTES);
  char text[kMediaNameBytes] = {};
  SUP_IGNORE_STATUS(SvcGetProfileString(profile, kSection, "autofmt", "all", sizeof text, text));
  PutU32(record, GetU32(record) | LclSymbolToValue(text));
  char devices[kMediaNameBytes] = {};
  SUP_IGNORE_STATUS(SvcGetProfileString(profile, kSection, "devices", "", sizeof devices, devices));
  char* items[8] = {};
  uint32_t count = 0;
  if (SvcParseProfileStringArray(devices, 8, &count, items) != SVC_OK) count = 0;
  uint32_t distribution = 0;
  SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kSection, "streamDistType", 0, &distribution));
  PutU32(record + kStreamDistribution, distribution);
  if (count > 0) {
    PutId(record, kDevices, DtbWellKnownIds().network);
    uint32_t kinds = 0;
    for (uint32_t i = 0; i < count; ++i) kinds |= LclSymbolToValue(items[i]);
    PutU32(record + kDeviceKinds, kinds);
  }
  const char* name = SvcGetMessagePtr(kMsgMediaName);
  std::memset(text, 0, sizeof text);
  SUP_IGNORE_STATUS(SvcGetProfileString(profile, kSection, "mediaName", name != nullptr ? name : "",
                                        sizeof text, text));
  std::memcpy(record + 20, text, sizeof text);
  return SVC_OK;
}

const uint8_t* PrvGetDefaultDevOptions() {
  return DefaultDevOptions();
}

uint32_t PrvInitializeDevMed(const _tagDTBRQU* request, const SVC_GUID* jobId, bool backupJob,
                             bool copyDefaults, uint8_t* record) {
  if (request == nullptr || jobId == nullptr || record == nullptr) return SVC_BAD_ARGUMENT;
  if (copyDefaults) std::memcpy(record, DefaultDevOptions(), DTB_DEVICE_OPTIONS_BYTES);
  SVC_GUID invalid{};
  SUP_IGNORE_STATUS(EntInvalidateObjectId(&invalid));
  for (uint32_t i = 1; i < kIdSlots; ++i) {
    PutId(record, kMediaTargets + 16 * i, invalid);
    PutId(record, kDevices + 16 * i, invalid);
  }
  SVC_GUID target = *jobId;
  if (!backupJob) {
    const uint32_t status =
        DtbClsGetFixedObjectId(request, uint32_t{DTB_FIXED_ID_BASE} + kFixedHome, &target);
    if (status != SVC_OK) return status;
  }
  PutId(record, kMediaTargets, target);
  _tagDTBOBJECT job{};
  const uint32_t status = DtbClsGetObject(request, jobId, 0, &job);
  if (status != SVC_OK) return status;
  PutId(record, 4, *jobId);
  char name[kMediaNameBytes * 2] = {};
  const char* suffix = SvcGetMessagePtr(kMsgMediaName);
  std::snprintf(name, sizeof name, "%.256s - %s", job.name, suffix != nullptr ? suffix : "");
  SetTrimmed(record + 20, kMediaNameBytes, name);
  PutU32(record + kBuilt, 1);
  PutU32(record + kCopyRecord, 0);
  return SVC_OK;
}

uint32_t PrvGetPages_OBJ_PUR_BVR_JOB(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  const uint32_t mode = call->pageFlag;
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, mode, kPageGeneral));
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, mode, DTB_PROPERTY_DEVICE_OPTIONS));
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, mode | DTB_PAGE_ENGINE, kPageVirtualOptions));
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, mode | DTB_PAGE_ENGINE, DTB_PROPERTY_LOG_OPTIONS));
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, mode | DTB_PAGE_ENGINE, kPageLog));
  return PrvCallBaseClass(OBJ_PUR_BVR_JOB, dtb_slot::GET_PAGES, call);
}

uint32_t PrvGetProperty_OBJ_PUR_BVR_JOB(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  switch (call->propertyId) {
    case DTB_PROPERTY_LOG_OPTIONS:
      return PrvGetPropertyOrDefault(OBJ_PUR_BVR_JOB, call, FillBvrLogOptions);
    case DTB_PROPERTY_BVR_OPTIONS:
      return GetBvrOptions(call);
    case DTB_PROPERTY_VIRTUAL_BVR_OPTIONS:
      return GetVirtualBvrOptions(call);
    case DTB_PROPERTY_DEVICE_OPTIONS:
      return GetDeviceOptions(call);
    default:
      return PrvCallBaseClass(OBJ_PUR_BVR_JOB, dtb_slot::GET_PROPERTY, call);
  }
}

uint32_t PrvPutProperty_OBJ_PUR_BVR_JOB(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  if (call->propertyId == DTB_PROPERTY_VIRTUAL_BVR_OPTIONS) return PutVirtualBvrOptions(call);
  return PrvCallBaseClass(OBJ_PUR_BVR_JOB, dtb_slot::PUT_PROPERTY, call);
}

// A media job shows only the pages of what it does; the task class's are not added.
uint32_t PrvGetPages_OBJ_PUR_ELEMENT_JOB(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  const uint32_t mode = call->pageFlag;
  DTBPAGE* pages = call->pages;
  switch (call->primary != nullptr ? call->primary->classId : 0) {
    case kFormatJob:
      SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, kPageFormat));
      SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, kPageFormatMedia));
      break;
    case kImportJob:
      SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, kPageImport));
      break;
    case kEraseJob:
      SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, kPageErase));
      break;
    case kMoveJob:
      if (DtbClsReplacePage(pages, kPageMediaList, mode, kPageMove) != SVC_OK)
        SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, kPageMove));
      break;
    case kCatalogRestoreJob:
      SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, kPageCatalogRestore));
      break;
    case kCopyJob:
      SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, kPageCopy));
      break;
    default:
      break;
  }
  return SVC_OK;
}

uint32_t PrvGetProperty_OBJ_PUR_ELEMENT_JOB(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  switch (call->propertyId) {
    case DTB_PROPERTY_LOG_OPTIONS:
      return PrvGetPropertyOrDefault(OBJ_PUR_ELEMENT_JOB, call, FillElementLogOptions);
    case kFormatOptions:
      return PrvGetPropertyOrDefault(OBJ_PUR_ELEMENT_JOB, call, FillFormatOptions);
    case kImportOptions:
      return PrvGetPropertyOrDefault(OBJ_PUR_ELEMENT_JOB, call, FillImportOptions);
    case kEraseOptions:
    case kElementWord:
      return PrvGetPropertyOrDefault(OBJ_PUR_ELEMENT_JOB, call, FillOne);
    case kMoveOptions:
      return PrvGetPropertyOrDefault(OBJ_PUR_ELEMENT_JOB, call, FillZero);
    case DTB_PROPERTY_TASK_STATUS:
      return PrvGetJobTaskStatus(OBJ_PUR_ELEMENT_JOB, call, PrvGetTaskStatus_Element, false);
    default:
      return PrvCallBaseClass(OBJ_PUR_ELEMENT_JOB, dtb_slot::GET_PROPERTY, call);
  }
}

uint32_t PrvGetPages_OBJ_JOB_OF_JOBS(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, kPageMembers));
  const uint32_t status = PrvCallBaseClass(OBJ_JOB_OF_JOBS, dtb_slot::GET_PAGES, call);
  if (status == SVC_OK) SUP_IGNORE_STATUS(DtbClsRemovePage(call->pages, kPageBarcode));
  return status;
}

uint32_t PrvGetProperty_OBJ_JOB_OF_JOBS(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  switch (call->propertyId) {
    case DTB_PROPERTY_LOG_OPTIONS:
      return PrvGetPropertyOrDefault(OBJ_JOB_OF_JOBS, call, FillJobOfJobsLogOptions);
    case kJobOfJobsWord:
      return PrvGetPropertyOrDefault(OBJ_JOB_OF_JOBS, call, FillZero);
    case DTB_PROPERTY_TASK_STATUS:
      return PrvGetJobTaskStatus(OBJ_JOB_OF_JOBS, call, PrvGetTaskStatus_JobOfJobs, false);
    default:
      return PrvCallBaseClass(OBJ_JOB_OF_JOBS, dtb_slot::GET_PROPERTY, call);
  }
}

// A job of jobs has nothing of its own to edit: opening it succeeds without a view. Its task
// runs the members once the task class has taken the start, outside the database lock.
uint32_t PrvControlObject_OBJ_JOB_OF_JOBS(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  if (call->code == DTB_CONTROL_OPEN) return SVC_OK;
  if (call->code == DTB_CONTROL_TASK_START)
    return PrvRunJobTask(OBJ_JOB_OF_JOBS, call, PrvRunTask_JobOfJobs);
  return PrvCallBaseClass(OBJ_JOB_OF_JOBS, dtb_slot::CONTROL_OBJECT, call);
}
