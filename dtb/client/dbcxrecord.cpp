// Codecs and byte-order converters of the catalog protocol's fixed records (layouts in
// dtb/records.h): every field put and read by itself, every count and text checked against the
// bytes present. The catalog's job log and audit lines share the one log record encoder here,
// which cuts a record to the largest size, so no reader meets a longer one.
#include <cstddef>
#include <cstring>

#include "bytes_int.h"
#include "dbcxfilter_int.h"
#include "dbcxid_int.h"
#include "dtb/client.h"
#include "dtb/records.h"
#include "sup/status.h"
#include "sup/sysctl.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t OBJ_PARENT = 16;
constexpr uint32_t OBJ_RESERVED = 32;
constexpr uint32_t OBJ_LINK = 52;
constexpr uint32_t OBJ_CLASS = 68;
constexpr uint32_t OBJ_KIND = 72;
constexpr uint32_t OBJ_FLAGS = 76;
constexpr uint32_t OBJ_IMAGE_FLAGS = 80;
constexpr uint32_t OBJ_ATTRIBUTES = 84;
constexpr uint32_t OBJ_TIMES = 88;  // create, delete, access, modify, backup, loaded
constexpr uint32_t OBJ_SIZE_LOW = 112;
constexpr uint32_t OBJ_SIZE_HIGH = 116;
constexpr uint32_t OBJ_SERIAL = 120;
constexpr uint32_t OBJ_ORDER = 124;
constexpr uint32_t OBJ_ICON = 128;
constexpr uint32_t OBJ_ACCELERATOR = 132;
constexpr uint32_t OBJ_MESSAGES = 136;  // class name, tool tip, description, help context
constexpr uint32_t OBJ_CHILD_INSTANCES = 152;
constexpr uint32_t OBJ_SELECTED_TIME = 156;
constexpr uint32_t OBJ_IMAGE_INSTANCE = 160;
constexpr uint32_t OBJ_RIGHTS = 176;
constexpr uint32_t OBJ_OTHER_INFO = 180;
constexpr uint32_t OBJ_NAME_SPACE = 276;
constexpr uint32_t INS_OBJECT = 16;
constexpr uint32_t INS_FIRST_VERSION = 32;
constexpr uint32_t INS_SECOND_VERSION = 36;
constexpr uint32_t INS_MEDIUM_WORD = 40;
constexpr uint32_t INS_MEDIUM_FLAGS = 44;
constexpr uint32_t INS_SESSION = 48;
constexpr uint32_t INS_MEDIUM = 64;
constexpr uint32_t INS_LOCATION = 80;
constexpr uint32_t INS_DATA_SIZE = 88;
constexpr uint32_t INS_WRITER1 = 96;
constexpr uint32_t INS_WRITER2 = 100;
constexpr uint32_t INS_BACKUP_TIME = 104;
constexpr uint32_t PAGE_IDS = 4;
constexpr uint32_t PAGE_MODES = 4 + 4 * DTB_PAGES;
constexpr uint32_t DEV_CLASS = 16;
constexpr uint32_t DEV_KIND = 20;
constexpr uint32_t DEV_NAME = 24;
constexpr uint32_t DEV_PARENT = 280;
constexpr uint32_t DEV_DRIVE = 296;
constexpr uint32_t DEV_FLAGS = 300;
constexpr uint32_t DEV_ICON = 304;
constexpr uint32_t ANC_NEXT = 4;
constexpr uint32_t ANC_ENTRIES = 8;
constexpr uint32_t ANC_DEPTH = 3088;
constexpr uint32_t ANC_STEP = 3092;
constexpr uint32_t ANC_LAST = 3096;
constexpr uint32_t SIG_TASK = 4;
constexpr uint32_t SIG_SPECIFIC12 = 12;
constexpr uint32_t SIG_TASK_ID = 20;
constexpr uint32_t SIG_OBJECT = 36;
constexpr uint32_t SIG_STREAM = 52;
constexpr uint32_t SIG_SPECIFIC68 = 68;
constexpr uint32_t SIG_ROOT = 84;
constexpr uint32_t SIG_CURRENT = 100;
constexpr uint32_t SIG_DEVICE = 116;
constexpr uint32_t SIG_DEVICE_STREAM = 132;
constexpr uint32_t SIG_SPECIFIC136 = 136;
constexpr uint32_t SIG_OBJECT2 = 140;
constexpr uint32_t SIG_WORDS = 156;
constexpr uint32_t SIG_TASK_FLAGS = 224;
constexpr uint32_t UPG_IDENTITY = 4;
constexpr uint32_t UPG_WORD1 = 52;
constexpr uint32_t UPG_WORD2 = 56;
constexpr uint32_t UPG_OS_CLASS = 60;
constexpr uint32_t UPG_COUNT = 64;
constexpr uint32_t UPG_PATH_MAP = 4;
constexpr uint32_t UPG_PATH = 8;
constexpr uint32_t LOG_TYPE = 4;
constexpr uint32_t LOG_VALUE = 8;
constexpr uint32_t ID_BYTES = 16;
constexpr uint32_t OBJ_TIME_COUNT = 6;
constexpr uint32_t OBJ_MESSAGE_COUNT = 4;
static_assert(OBJ_OTHER_INFO + 4 * DTB_OBJECT_OTHER_INFO == OBJ_NAME_SPACE);
static_assert(OBJ_NAME_SPACE + 4 == DTB_OBJECT_FIXED_BYTES);
static_assert(OBJ_TIMES + 4 * OBJ_TIME_COUNT == OBJ_SIZE_LOW);
static_assert(OBJ_MESSAGES + 4 * OBJ_MESSAGE_COUNT == OBJ_CHILD_INSTANCES);
static_assert(OBJ_IMAGE_INSTANCE + ID_BYTES == OBJ_RIGHTS);
static_assert(INS_BACKUP_TIME + 4 == DTB_INSTANCE_BYTES);
static_assert(PAGE_MODES + 4 * DTB_PAGES == DTB_PAGE_BYTES);
static_assert(3 * 4 * DTB_CTX_ENTRIES == DTB_CTX_BYTES);
static_assert(DEV_ICON + 4 == DTB_DEVICE_BYTES);
static_assert(ANC_ENTRIES + DTB_ANCESTRY_ENTRIES * DTB_DEVICE_BYTES == ANC_DEPTH);
static_assert(ANC_LAST + ID_BYTES == DTB_ANCESTRY_BYTES);
static_assert(SIG_WORDS + 4 * DTB_TSK_SIG_WORDS == SIG_TASK_FLAGS);
static_assert(SIG_TASK_FLAGS + 4 == DTB_TSK_SIG_BYTES);
static_assert(UPG_COUNT + 4 == DTB_UPGRADE_HEADER_BYTES);
static_assert(UPG_PATH + DTB_UPGRADE_PATH_BYTES == DTB_UPGRADE_ENTRY_BYTES);

bool Terminated(const char* field, uint32_t bytes) {
  return std::memchr(field, 0, bytes) != nullptr;
}

bool Terminated(const uint8_t* field, uint32_t bytes) {
  return std::memchr(field, 0, bytes) != nullptr;
}

void PutWords(uint8_t* at, const uint32_t* words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) bytes::PutU32(at + 4 * i, words[i]);
}

void GetWords(const uint8_t* at, uint32_t* words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) words[i] = bytes::GetU32(at + 4 * i);
}

uint32_t NameBytes(const char* name) {
  const void* end = std::memchr(name, 0, DTB_OBJECT_NAME_BYTES);
  return static_cast<uint32_t>(static_cast<const char*>(end) - name) + 1;
}

void PutObjectFixed(const _tagDTBOBJECT& record, uint8_t* at) {
  DtbPutObjectId(at, record.objectId);
  DtbPutObjectId(at + OBJ_PARENT, record.parentObjectId);
  std::memcpy(at + OBJ_RESERVED, record.reserved, DTB_OBJECT_RESERVED_BYTES);
  DtbPutObjectId(at + OBJ_LINK, record.link);
  bytes::PutU32(at + OBJ_CLASS, record.classId);
  bytes::PutU32(at + OBJ_KIND, record.kind);
  bytes::PutU32(at + OBJ_FLAGS, record.flags);
  bytes::PutU32(at + OBJ_IMAGE_FLAGS, record.imageFlags);
  bytes::PutU32(at + OBJ_ATTRIBUTES, record.attributes);
  const uint32_t times[OBJ_TIME_COUNT] = {record.createTime, record.deleteTime, record.accessTime,
                                          record.modifyTime, record.backupTime, record.loadedTime};
  PutWords(at + OBJ_TIMES, times, OBJ_TIME_COUNT);
  bytes::PutU32(at + OBJ_SIZE_LOW, record.dataSizeLow);
  bytes::PutU32(at + OBJ_SIZE_HIGH, record.dataSizeHigh);
  bytes::PutU32(at + OBJ_SERIAL, record.serialNumber);
  bytes::PutU32(at + OBJ_ORDER, record.order);
  bytes::PutU32(at + OBJ_ICON, record.iconId);
  bytes::PutU32(at + OBJ_ACCELERATOR, record.acceleratorId);
  const uint32_t messages[OBJ_MESSAGE_COUNT] = {record.msgIdClassName, record.msgIdToolTip,
                                                record.msgIdDescription, record.msgIdHelpContext};
  PutWords(at + OBJ_MESSAGES, messages, OBJ_MESSAGE_COUNT);
  bytes::PutU32(at + OBJ_CHILD_INSTANCES, record.childInsCount);
  bytes::PutU32(at + OBJ_SELECTED_TIME, record.selectedInsTime);
  DtbPutObjectId(at + OBJ_IMAGE_INSTANCE, record.imageInstanceId);
  bytes::PutU32(at + OBJ_RIGHTS, record.rights);
  PutWords(at + OBJ_OTHER_INFO, record.otherInfo, DTB_OBJECT_OTHER_INFO);
  bytes::PutU32(at + OBJ_NAME_SPACE, record.nameSpace);
}

void GetObjectFixed(const uint8_t* at, _tagDTBOBJECT* record) {
  record->objectId = DtbGetObjectId(at);
  record->parentObjectId = DtbGetObjectId(at + OBJ_PARENT);
  std::memcpy(record->reserved, at + OBJ_RESERVED, DTB_OBJECT_RESERVED_BYTES);
  record->link = DtbGetObjectId(at + OBJ_LINK);
  record->classId = bytes::GetU32(at + OBJ_CLASS);
  record->kind = bytes::GetU32(at + OBJ_KIND);
  record->flags = bytes::GetU32(at + OBJ_FLAGS);
  record->imageFlags = bytes::GetU32(at + OBJ_IMAGE_FLAGS);
  record->attributes = bytes::GetU32(at + OBJ_ATTRIBUTES);
  uint32_t times[OBJ_TIME_COUNT];
  GetWords(at + OBJ_TIMES, times, OBJ_TIME_COUNT);
  record->createTime = times[0];
  record->deleteTime = times[1];
  record->accessTime = times[2];
  record->modifyTime = times[3];
  record->backupTime = times[4];
  record->loadedTime = times[5];
  record->dataSizeLow = bytes::GetU32(at + OBJ_SIZE_LOW);
  record->dataSizeHigh = bytes::GetU32(at + OBJ_SIZE_HIGH);
  record->serialNumber = bytes::GetU32(at + OBJ_SERIAL);
  record->order = bytes::GetU32(at + OBJ_ORDER);
  record->iconId = bytes::GetU32(at + OBJ_ICON);
  record->acceleratorId = bytes::GetU32(at + OBJ_ACCELERATOR);
  uint32_t messages[OBJ_MESSAGE_COUNT];
  GetWords(at + OBJ_MESSAGES, messages, OBJ_MESSAGE_COUNT);
  record->msgIdClassName = messages[0];
  record->msgIdToolTip = messages[1];
  record->msgIdDescription = messages[2];
  record->msgIdHelpContext = messages[3];
  record->childInsCount = bytes::GetU32(at + OBJ_CHILD_INSTANCES);
  record->selectedInsTime = bytes::GetU32(at + OBJ_SELECTED_TIME);
  record->imageInstanceId = DtbGetObjectId(at + OBJ_IMAGE_INSTANCE);
  record->rights = bytes::GetU32(at + OBJ_RIGHTS);
  GetWords(at + OBJ_OTHER_INFO, record->otherInfo, DTB_OBJECT_OTHER_INFO);
  record->nameSpace = bytes::GetU32(at + OBJ_NAME_SPACE);
}

void PutDevice(const _tagDTBDEVICE& device, uint8_t* at) {
  DtbPutObjectId(at, device.objectId);
  bytes::PutU32(at + DEV_CLASS, device.classId);
  bytes::PutU32(at + DEV_KIND, device.kind);
  std::memcpy(at + DEV_NAME, device.name, DTB_DEVICE_NAME_BYTES);
  DtbPutObjectId(at + DEV_PARENT, device.parentObjectId);
  bytes::PutU32(at + DEV_DRIVE, device.drive);
  bytes::PutU32(at + DEV_FLAGS, device.flags);
  bytes::PutU32(at + DEV_ICON, device.iconId);
}

void GetDevice(const uint8_t* at, _tagDTBDEVICE* device) {
  device->objectId = DtbGetObjectId(at);
  device->classId = bytes::GetU32(at + DEV_CLASS);
  device->kind = bytes::GetU32(at + DEV_KIND);
  std::memcpy(device->name, at + DEV_NAME, DTB_DEVICE_NAME_BYTES);
  device->parentObjectId = DtbGetObjectId(at + DEV_PARENT);
  device->drive = bytes::GetU32(at + DEV_DRIVE);
  device->flags = bytes::GetU32(at + DEV_FLAGS);
  device->iconId = bytes::GetU32(at + DEV_ICON);
}

// 12 plus both texts with their terminators, rounded up to a multiple of 4; a sum that
// reaches the largest record before rounding gives 2044 bytes, and the texts are cut to fit.
uint32_t LogBytes(const char* first, const char* second) {
  const uint64_t bytes = DTB_LOG_HEADER_BYTES + std::strlen(first) + 1 + std::strlen(second) + 1;
  if (bytes >= DTB_LOG_MAX_BYTES) return DTB_LOG_CUT_BYTES;
  return static_cast<uint32_t>((bytes + 3) & ~uint64_t{3});
}

}  // namespace

void DtbClsByteOrder_ObjId(SVC_GUID* objectId) {
  SvcByteOrder_Guid(objectId);
}

void DtbClsByteOrder_InsId(SVC_GUID* instanceId) {
  SvcByteOrder_InsId(instanceId);
}

void DtbClsByteOrder_DTBOBJECT(_tagDTBOBJECT* record) {
  DtbClsByteOrder_ObjId(&record->objectId);
  DtbClsByteOrder_ObjId(&record->parentObjectId);
  DtbClsByteOrder_ObjId(&record->link);
  DtbClsByteOrder_InsId(&record->imageInstanceId);
}

void DtbClsByteOrder_DTBINSTANCE(_tagDTBINSTANCE* record) {
  DtbClsByteOrder_InsId(&record->instanceId);
  DtbClsByteOrder_ObjId(&record->objectId);
  DtbClsByteOrder_ObjId(&record->mediumObjectId);
}

void DtbClsByteOrder_DTBDEVICEANCESTRY(_tagDTBDEVICEANCESTRY* record) {
  DtbClsByteOrder_ObjId(&record->lastObjectId);
  for (_tagDTBDEVICE& entry : record->entries) {
    DtbClsByteOrder_ObjId(&entry.objectId);
    DtbClsByteOrder_ObjId(&entry.parentObjectId);
  }
}

void DtbClsByteOrder_DTBTSK_SIG(DTBTSK_SIG* record) {
  SVC_GUID* ids[] = {&record->taskId,         &record->signalObjectId,  &record->streamId,
                     &record->rootObjectId,   &record->currentObjectId, &record->deviceId,
                     &record->signalObjectId2};
  for (SVC_GUID* id : ids) DtbClsByteOrder_ObjId(id);
}

// Numbers other than ids are kept in host form by the records and put in wire order by the
// codecs, so the remaining converters have nothing to visit.
void DtbClsByteOrder_DTB_UPGRADE_INFO(DTB_UPGRADE_INFO*) {}
void DtbClsByteOrder_DTBPATH(_tagDTBPATH*) {}
void DtbClsByteOrder_DTBTKT(_tagDTBTKT*) {}
void DtbClsByteOrder_DTBCTX(_tagDTBCTX*) {}
void DtbClsByteOrder_DTBPAGE(DTBPAGE*) {}
void DtbClsByteOrder_DTBLOG(DTBLOG*) {}
void DtbClsByteOrder_DTBALERT_RQU(_tagDTBALERT_RQU*) {}
void DtbClsByteOrder_DTBALERT_RPL(DTBALERT_RPL*) {}
void DtbClsByteOrder_BVR_PREPOSTCMD_RESULT(BVR_PREPOSTCMD_RESULT*) {}

uint32_t EntGetObjectLength(const _tagDTBOBJECT* record, uint32_t* length) {
  if (record == nullptr || length == nullptr) return SVC_BAD_ARGUMENT;
  if (!Terminated(record->name, DTB_OBJECT_NAME_BYTES)) return SVC_BAD_ARGUMENT;
  *length = DTB_OBJECT_FIXED_BYTES + NameBytes(record->name);
  return SVC_OK;
}

uint32_t EntCopyObjectInfo(_tagDTBOBJECT* destination, const _tagDTBOBJECT* source) {
  if (destination == nullptr || source == nullptr) return SVC_BAD_ARGUMENT;
  if (!Terminated(source->name, DTB_OBJECT_NAME_BYTES)) return SVC_BAD_ARGUMENT;
  if (destination == source) return SVC_OK;
  const uint32_t nameBytes = NameBytes(source->name);
  std::memcpy(destination, source, offsetof(_tagDTBOBJECT, name));
  std::memcpy(destination->name, source->name, nameBytes);
  return SVC_OK;
}

uint32_t EntInvalidateInstanceId(SVC_GUID* instanceId) {
  if (instanceId != nullptr) instanceId->data[0] = instanceId->data[1] = instanceId->data[2] = 0;
  return SVC_OK;
}

uint32_t EntCheckInstanceId(const SVC_GUID* instanceId) {
  if (instanceId == nullptr) return DTB_STATUS_INVALID_OBJECT_ID;
  if ((instanceId->data[0] | instanceId->data[1] | instanceId->data[2]) == 0)
    return DTB_STATUS_INVALID_OBJECT_ID;
  return SVC_OK;
}

uint32_t DtbClsPut_DTBOBJECT(const _tagDTBOBJECT* record, uint32_t capacity, uint8_t* bytes,
                             uint32_t* length) {
  uint32_t total = 0;
  uint32_t status = EntGetObjectLength(record, &total);
  if (status != SVC_OK) return status;
  if (bytes == nullptr || capacity < total) return SVC_BAD_ARGUMENT;
  PutObjectFixed(*record, bytes);
  std::memcpy(bytes + DTB_OBJECT_FIXED_BYTES, record->name, total - DTB_OBJECT_FIXED_BYTES);
  if (length != nullptr) *length = total;
  return SVC_OK;
}

uint32_t DtbClsGet_DTBOBJECT(const uint8_t* bytes, uint32_t size, _tagDTBOBJECT* record,
                             uint32_t* length) {
  if (bytes == nullptr || record == nullptr || size <= DTB_OBJECT_FIXED_BYTES)
    return SVC_BAD_ARGUMENT;
  const uint32_t room = size - DTB_OBJECT_FIXED_BYTES;
  const uint8_t* name = bytes + DTB_OBJECT_FIXED_BYTES;
  const uint32_t field = room < DTB_OBJECT_NAME_BYTES ? room : DTB_OBJECT_NAME_BYTES;
  const void* end = std::memchr(name, 0, field);
  if (end == nullptr) return room < DTB_OBJECT_NAME_BYTES ? SVC_BAD_ARGUMENT : SVC_DAMAGED;
  const uint32_t nameBytes = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - name) + 1;
  GetObjectFixed(bytes, record);
  std::memset(record->name, 0, DTB_OBJECT_NAME_BYTES);
  std::memcpy(record->name, name, nameBytes);
  if (length != nullptr) *length = DTB_OBJECT_FIXED_BYTES + nameBytes;
  return SVC_OK;
}

uint32_t DtbClsPut_DTBINSTANCE(const _tagDTBINSTANCE* record, uint32_t capacity, uint8_t* bytes) {
  if (record == nullptr || bytes == nullptr || capacity < DTB_INSTANCE_BYTES)
    return SVC_BAD_ARGUMENT;
  DtbPutObjectId(bytes, record->instanceId);
  DtbPutObjectId(bytes + INS_OBJECT, record->objectId);
  bytes::PutU32(bytes + INS_FIRST_VERSION, record->firstVersion);
  bytes::PutU32(bytes + INS_SECOND_VERSION, record->secondVersion);
  bytes::PutU32(bytes + INS_MEDIUM_WORD, record->mediumWord);
  bytes::PutU32(bytes + INS_MEDIUM_FLAGS, record->mediumFlags);
  DtbPutObjectId(bytes + INS_SESSION, record->sessionObjectId);
  DtbPutObjectId(bytes + INS_MEDIUM, record->mediumObjectId);
  bytes::PutU64(bytes + INS_LOCATION, record->location);
  bytes::PutU64(bytes + INS_DATA_SIZE, record->dataSize);
  bytes::PutU32(bytes + INS_WRITER1, record->writerWord1);
  bytes::PutU32(bytes + INS_WRITER2, record->writerWord2);
  bytes::PutU32(bytes + INS_BACKUP_TIME, record->backupTime);
  return SVC_OK;
}

uint32_t DtbClsGet_DTBINSTANCE(const uint8_t* bytes, uint32_t size, _tagDTBINSTANCE* record) {
  if (bytes == nullptr || record == nullptr || size < DTB_INSTANCE_BYTES) return SVC_BAD_ARGUMENT;
  record->instanceId = DtbGetObjectId(bytes);
  record->objectId = DtbGetObjectId(bytes + INS_OBJECT);
  record->firstVersion = bytes::GetU32(bytes + INS_FIRST_VERSION);
  record->secondVersion = bytes::GetU32(bytes + INS_SECOND_VERSION);
  record->mediumWord = bytes::GetU32(bytes + INS_MEDIUM_WORD);
  record->mediumFlags = bytes::GetU32(bytes + INS_MEDIUM_FLAGS);
  record->sessionObjectId = DtbGetObjectId(bytes + INS_SESSION);
  record->mediumObjectId = DtbGetObjectId(bytes + INS_MEDIUM);
  record->location = bytes::GetU64(bytes + INS_LOCATION);
  record->dataSize = bytes::GetU64(bytes + INS_DATA_SIZE);
  record->writerWord1 = bytes::GetU32(bytes + INS_WRITER1);
  record->writerWord2 = bytes::GetU32(bytes + INS_WRITER2);
  record->backupTime = bytes::GetU32(bytes + INS_BACKUP_TIME);
  return SVC_OK;
}

uint32_t DtbClsPut_DTBPAGE(const DTBPAGE* record, uint32_t capacity, uint8_t* bytes) {
  if (record == nullptr || bytes == nullptr || capacity < DTB_PAGE_BYTES ||
      record->count > DTB_PAGES)
    return SVC_BAD_ARGUMENT;
  bytes::PutU32(bytes, record->count);
  PutWords(bytes + PAGE_IDS, record->ids, DTB_PAGES);
  PutWords(bytes + PAGE_MODES, record->modes, DTB_PAGES);
  return SVC_OK;
}

uint32_t DtbClsGet_DTBPAGE(const uint8_t* bytes, uint32_t size, DTBPAGE* record) {
  if (bytes == nullptr || record == nullptr || size < DTB_PAGE_BYTES) return SVC_BAD_ARGUMENT;
  if (bytes::GetU32(bytes) > DTB_PAGES) return SVC_DAMAGED;
  record->count = bytes::GetU32(bytes);
  GetWords(bytes + PAGE_IDS, record->ids, DTB_PAGES);
  GetWords(bytes + PAGE_MODES, record->modes, DTB_PAGES);
  return SVC_OK;
}

uint32_t DtbClsPut_DTBCTX(const _tagDTBCTX* record, uint32_t capacity, uint8_t* bytes) {
  if (record == nullptr || bytes == nullptr || capacity < DTB_CTX_BYTES) return SVC_BAD_ARGUMENT;
  PutWords(bytes, record->commandIds, DTB_CTX_ENTRIES);
  PutWords(bytes + 4 * DTB_CTX_ENTRIES, record->childClassIds, DTB_CTX_ENTRIES);
  PutWords(bytes + 8 * DTB_CTX_ENTRIES, record->parentClassIds, DTB_CTX_ENTRIES);
  return SVC_OK;
}

uint32_t DtbClsGet_DTBCTX(const uint8_t* bytes, uint32_t size, _tagDTBCTX* record) {
  if (bytes == nullptr || record == nullptr || size < DTB_CTX_BYTES) return SVC_BAD_ARGUMENT;
  GetWords(bytes, record->commandIds, DTB_CTX_ENTRIES);
  GetWords(bytes + 4 * DTB_CTX_ENTRIES, record->childClassIds, DTB_CTX_ENTRIES);
  GetWords(bytes + 8 * DTB_CTX_ENTRIES, record->parentClassIds, DTB_CTX_ENTRIES);
  return SVC_OK;
}

uint32_t DtbClsPut_DTBDEVICEANCESTRY(const _tagDTBDEVICEANCESTRY* record, uint32_t capacity,
                                     uint8_t* bytes) {
  if (record == nullptr || bytes == nullptr || capacity < DTB_ANCESTRY_BYTES ||
      record->count > DTB_ANCESTRY_ENTRIES)
    return SVC_BAD_ARGUMENT;
  for (const _tagDTBDEVICE& entry : record->entries) {
    if (!Terminated(entry.name, DTB_DEVICE_NAME_BYTES)) return SVC_BAD_ARGUMENT;
  }
  bytes::PutU32(bytes, record->count);
  bytes::PutU32(bytes + ANC_NEXT, record->next);
  for (uint32_t i = 0; i < DTB_ANCESTRY_ENTRIES; ++i)
    PutDevice(record->entries[i], bytes + ANC_ENTRIES + i * DTB_DEVICE_BYTES);
  bytes::PutU32(bytes + ANC_DEPTH, record->depth);
  bytes::PutU32(bytes + ANC_STEP, record->step);
  DtbPutObjectId(bytes + ANC_LAST, record->lastObjectId);
  return SVC_OK;
}

uint32_t DtbClsGet_DTBDEVICEANCESTRY(const uint8_t* bytes, uint32_t size,
                                     _tagDTBDEVICEANCESTRY* record) {
  if (bytes == nullptr || record == nullptr || size < DTB_ANCESTRY_BYTES) return SVC_BAD_ARGUMENT;
  if (bytes::GetU32(bytes) > DTB_ANCESTRY_ENTRIES) return SVC_DAMAGED;
  for (uint32_t i = 0; i < DTB_ANCESTRY_ENTRIES; ++i) {
    if (!Terminated(bytes + ANC_ENTRIES + i * DTB_DEVICE_BYTES + DEV_NAME, DTB_DEVICE_NAME_BYTES))
      return SVC_DAMAGED;
  }
  record->count = bytes::GetU32(bytes);
  record->next = bytes::GetU32(bytes + ANC_NEXT);
  for (uint32_t i = 0; i < DTB_ANCESTRY_ENTRIES; ++i)
    GetDevice(bytes + ANC_ENTRIES + i * DTB_DEVICE_BYTES, &record->entries[i]);
  record->depth = bytes::GetU32(bytes + ANC_DEPTH);
  record->step = bytes::GetU32(bytes + ANC_STEP);
  record->lastObjectId = DtbGetObjectId(bytes + ANC_LAST);
  return SVC_OK;
}

uint32_t DtbClsPut_DTBTSK_SIG(const DTBTSK_SIG* record, uint32_t capacity, uint8_t* bytes) {
  if (record == nullptr || bytes == nullptr || capacity < DTB_TSK_SIG_BYTES)
    return SVC_BAD_ARGUMENT;
  bytes::PutU32(bytes, record->code);
  bytes::PutU64(bytes + SIG_TASK, record->task);
  std::memcpy(bytes + SIG_SPECIFIC12, record->specific12, sizeof record->specific12);
  DtbPutObjectId(bytes + SIG_TASK_ID, record->taskId);
  DtbPutObjectId(bytes + SIG_OBJECT, record->signalObjectId);
  DtbPutObjectId(bytes + SIG_STREAM, record->streamId);
  std::memcpy(bytes + SIG_SPECIFIC68, record->specific68, sizeof record->specific68);
  DtbPutObjectId(bytes + SIG_ROOT, record->rootObjectId);
  DtbPutObjectId(bytes + SIG_CURRENT, record->currentObjectId);
  DtbPutObjectId(bytes + SIG_DEVICE, record->deviceId);
  bytes::PutU32(bytes + SIG_DEVICE_STREAM, record->deviceStream);
  std::memcpy(bytes + SIG_SPECIFIC136, record->specific136, sizeof record->specific136);
  DtbPutObjectId(bytes + SIG_OBJECT2, record->signalObjectId2);
  PutWords(bytes + SIG_WORDS, record->words, DTB_TSK_SIG_WORDS);
  bytes::PutU32(bytes + SIG_TASK_FLAGS, record->taskFlags);
  return SVC_OK;
}

uint32_t DtbClsGet_DTBTSK_SIG(const uint8_t* bytes, uint32_t size, DTBTSK_SIG* record) {
  if (bytes == nullptr || record == nullptr || size < DTB_TSK_SIG_BYTES) return SVC_BAD_ARGUMENT;
  record->code = bytes::GetU32(bytes);
  record->task = bytes::GetU64(bytes + SIG_TASK);
  std::memcpy(record->specific12, bytes + SIG_SPECIFIC12, sizeof record->specific12);
  record->taskId = DtbGetObjectId(bytes + SIG_TASK_ID);
  record->signalObjectId = DtbGetObjectId(bytes + SIG_OBJECT);
  record->streamId = DtbGetObjectId(bytes + SIG_STREAM);
  std::memcpy(record->specific68, bytes + SIG_SPECIFIC68, sizeof record->specific68);
  record->rootObjectId = DtbGetObjectId(bytes + SIG_ROOT);
  record->currentObjectId = DtbGetObjectId(bytes + SIG_CURRENT);
  record->deviceId = DtbGetObjectId(bytes + SIG_DEVICE);
  record->deviceStream = bytes::GetU32(bytes + SIG_DEVICE_STREAM);
  std::memcpy(record->specific136, bytes + SIG_SPECIFIC136, sizeof record->specific136);
  record->signalObjectId2 = DtbGetObjectId(bytes + SIG_OBJECT2);
  GetWords(bytes + SIG_WORDS, record->words, DTB_TSK_SIG_WORDS);
  record->taskFlags = bytes::GetU32(bytes + SIG_TASK_FLAGS);
  return SVC_OK;
}

uint32_t DtbClsPut_DTBTKT(const _tagDTBTKT* record, uint32_t capacity, uint8_t* bytes) {
  if (record == nullptr || bytes == nullptr || capacity < DTB_TICKET_WIRE_BYTES)
    return SVC_BAD_ARGUMENT;
  DtbEncodeTicket(*record, bytes);
  return SVC_OK;
}

uint32_t DtbClsGet_DTBTKT(const uint8_t* bytes, uint32_t size, _tagDTBTKT* record) {
  if (bytes == nullptr || record == nullptr || size < DTB_TICKET_WIRE_BYTES)
    return SVC_BAD_ARGUMENT;
  *record = DtbDecodeTicket(bytes);
  return SVC_OK;
}

uint32_t DtbClsPut_DTBFILTER(const DTBFILTER* record, uint32_t capacity, uint8_t* bytes) {
  if (record == nullptr || bytes == nullptr || capacity < DTB_FILTER_BYTES ||
      record->columns.count > DTB_COLUMN_MAX ||
      !Terminated(record->includeWildcard, DTB_WILDCARD_BYTES) ||
      !Terminated(record->excludeWildcard, DTB_WILDCARD_BYTES))
    return SVC_BAD_ARGUMENT;
  PrvEncodeFilter(*record, bytes);
  return SVC_OK;
}

uint32_t DtbClsGet_DTBFILTER(const uint8_t* bytes, uint32_t size, DTBFILTER* record) {
  if (bytes == nullptr || record == nullptr || size < DTB_FILTER_BYTES) return SVC_BAD_ARGUMENT;
  return PrvDecodeFilter(bytes, record);
}

uint32_t DtbClsPut_DTB_UPGRADE_INFO(const DTB_UPGRADE_INFO* header,
                                    const DTB_UPGRADE_ENTRY* entries, uint32_t capacity,
                                    uint8_t* bytes, uint32_t* length) {
  if (header == nullptr || bytes == nullptr || (header->count != 0 && entries == nullptr))
    return SVC_BAD_ARGUMENT;
  const uint64_t total =
      DTB_UPGRADE_HEADER_BYTES + uint64_t{header->count} * DTB_UPGRADE_ENTRY_BYTES;
  if (total > capacity || !Terminated(header->identity, DTB_UPGRADE_IDENTITY_BYTES))
    return SVC_BAD_ARGUMENT;
  for (uint32_t i = 0; i < header->count; ++i) {
    if (!Terminated(entries[i].path, DTB_UPGRADE_PATH_BYTES)) return SVC_BAD_ARGUMENT;
  }
  bytes::PutU32(bytes, header->buildVersion);
  std::memcpy(bytes + UPG_IDENTITY, header->identity, DTB_UPGRADE_IDENTITY_BYTES);
  bytes::PutU32(bytes + UPG_WORD1, header->identityWord1);
  bytes::PutU32(bytes + UPG_WORD2, header->identityWord2);
  bytes::PutU32(bytes + UPG_OS_CLASS, header->osClassBit);
  bytes::PutU32(bytes + UPG_COUNT, header->count);
  for (uint32_t i = 0; i < header->count; ++i) {
    uint8_t* at = bytes + DTB_UPGRADE_HEADER_BYTES + i * DTB_UPGRADE_ENTRY_BYTES;
    bytes::PutU32(at, entries[i].action);
    bytes::PutU32(at + UPG_PATH_MAP, entries[i].pathMap);
    std::memcpy(at + UPG_PATH, entries[i].path, DTB_UPGRADE_PATH_BYTES);
  }
  if (length != nullptr) *length = static_cast<uint32_t>(total);
  return SVC_OK;
}

uint32_t DtbClsGet_DTB_UPGRADE_INFO(const uint8_t* bytes, uint32_t size, DTB_UPGRADE_INFO* header,
                                    uint32_t entryCapacity, DTB_UPGRADE_ENTRY* entries,
                                    uint32_t* length) {
  if (bytes == nullptr || header == nullptr || size < DTB_UPGRADE_HEADER_BYTES)
    return SVC_BAD_ARGUMENT;
  const uint32_t count = bytes::GetU32(bytes + UPG_COUNT);
  const uint64_t total = DTB_UPGRADE_HEADER_BYTES + uint64_t{count} * DTB_UPGRADE_ENTRY_BYTES;
  if (total > size) return SVC_BAD_ARGUMENT;
  if (count > entryCapacity || (count != 0 && entries == nullptr)) return SVC_BAD_ARGUMENT;
  if (!Terminated(bytes + UPG_IDENTITY, DTB_UPGRADE_IDENTITY_BYTES)) return SVC_DAMAGED;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* at = bytes + DTB_UPGRADE_HEADER_BYTES + i * DTB_UPGRADE_ENTRY_BYTES;
    if (!Terminated(at + UPG_PATH, DTB_UPGRADE_PATH_BYTES)) return SVC_DAMAGED;
  }
  header->buildVersion = bytes::GetU32(bytes);
  std::memcpy(header->identity, bytes + UPG_IDENTITY, DTB_UPGRADE_IDENTITY_BYTES);
  header->identityWord1 = bytes::GetU32(bytes + UPG_WORD1);
  header->identityWord2 = bytes::GetU32(bytes + UPG_WORD2);
  header->osClassBit = bytes::GetU32(bytes + UPG_OS_CLASS);
  header->count = count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* at = bytes + DTB_UPGRADE_HEADER_BYTES + i * DTB_UPGRADE_ENTRY_BYTES;
    entries[i].action = bytes::GetU32(at);
    entries[i].pathMap = bytes::GetU32(at + UPG_PATH_MAP);
    std::memcpy(entries[i].path, at + UPG_PATH, DTB_UPGRADE_PATH_BYTES);
  }
  if (length != nullptr) *length = static_cast<uint32_t>(total);
  return SVC_OK;
}

uint32_t DtbClsPut_DTBLOG(const DTBLOG* record, uint32_t capacity, uint8_t* bytes,
                          uint32_t* length) {
  if (record == nullptr || bytes == nullptr) return SVC_BAD_ARGUMENT;
  const char* first = record->first != nullptr ? record->first : "";
  const char* second = record->second != nullptr ? record->second : "";
  const uint32_t total = LogBytes(first, second);
  if (total > capacity) return SVC_BAD_ARGUMENT;
  std::memset(bytes, 0, total);
  bytes::PutU32(bytes, total);
  bytes::PutU32(bytes + LOG_TYPE, record->typeAndSection);
  bytes::PutU32(bytes + LOG_VALUE, record->value);
  // The first text leaves room for the second's terminator, so a cut record still decodes.
  char* text = reinterpret_cast<char*>(bytes + DTB_LOG_HEADER_BYTES);
  const uint32_t room = total - DTB_LOG_HEADER_BYTES;
  Utf8ncpy(text, first, room - 1);
  const auto firstBytes = static_cast<uint32_t>(std::strlen(text) + 1);
  Utf8ncpy(text + firstBytes, second, room - firstBytes);
  if (length != nullptr) *length = total;
  return SVC_OK;
}

uint32_t DtbClsGet_DTBLOG(const uint8_t* bytes, uint32_t size, DTBLOG* record) {
  if (bytes == nullptr || record == nullptr || size < DTB_LOG_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t total = bytes::GetU32(bytes);
  if (total > size) return SVC_BAD_ARGUMENT;
  if (total % 4 != 0 || total < DTB_LOG_HEADER_BYTES + 2) return SVC_DAMAGED;
  const char* first = reinterpret_cast<const char*>(bytes + DTB_LOG_HEADER_BYTES);
  const uint32_t room = total - DTB_LOG_HEADER_BYTES;
  const void* firstEnd = std::memchr(first, 0, room);
  if (firstEnd == nullptr) return SVC_DAMAGED;
  const char* second = static_cast<const char*>(firstEnd) + 1;
  const uint32_t left = room - static_cast<uint32_t>(second - first);
  if (left == 0 || std::memchr(second, 0, left) == nullptr) return SVC_DAMAGED;
  record->length = total;
  record->typeAndSection = bytes::GetU32(bytes + LOG_TYPE);
  record->value = bytes::GetU32(bytes + LOG_VALUE);
  record->first = first;
  record->second = second;
  return SVC_OK;
}
