// The records the signals carry: the 228-byte task signal record of the restore and verify,
// import, copy and catalog restore families and their answers, and the device status record.
//
// Task signal record (little-endian; a field not named for a code stays zero):
//      0  4 code                     4  8 task handle            12  8 36: host task handle
//     20 16 restore: first id       36 16 restore: host         52 16 device object
//     68 16 restore: third id; copy: target device; archive: medium
//    100 16 current object; device error: medium; position update, archive: object argument
//    116 16 restore: stream id     132  4 restore: slot; copy: phyStrId
//    136  4 data rate, KB/s        140 16 medium (end of data, position, boot, change, copy)
//    156  8 36: position; update: new position; copy: target position; archive: position
//    164  8 device error: position; update: old position
//    172  4 copy: session time; 81: end flags; archive: flags
//    176  4 end of data: span mode; copy: tag 45; 36: item flags     180 4 copy: tag 44
//    184  4 36: item value; copy: tag 7; archive: delay in seconds
//    188  8 36: item value; 65, 66: object-end offset
//    196  8 restore: item value    204  8 restore: bytes done
//    212  4 status                 216  4 boot: detail          220  4 boot: result
//    224  4 answer: task flags
// The copied object's instance id (a u32, two u16, eight bytes) lies at 224, 200, 196, then
// the eight bytes' first four at 208 and last four at 204.
//
// Device status record (2272 bytes): 0 flags (bit 0 status part, bit 2 media part); 4 kind
// (3 invalid, 7 medium present, 8 present with the flag); 8 status; 76 media object id (16);
// 92 media name (256, for 4054 only).
#include <cstring>

#include "dcsxsig_int.h"
#include "dtb/objectid.h"
#include "sup/base.h"
#include "sup/bytes.h"

namespace {

enum : uint32_t {
  AT_TASK = 4,
  AT_HOST_TASK = 12,
  AT_FIRST = 20,
  AT_HOST = 36,
  AT_DEVICE = 52,
  AT_THIRD = 68,
  AT_CURRENT = 100,
  AT_STREAM = 116,
  AT_SLOT = 132,
  AT_RATE = 136,
  AT_MEDIA = 140,
  AT_POSITION = 156,
  AT_TAGS = 176,
  AT_TAG44 = 180,
  AT_ITEM_VALUE = 184,
  AT_OFFSET = 188,
  AT_ITEM = 196,
  AT_BYTES_DONE = 204,
  AT_END_FLAGS = 172,
  AT_STATUS = 212,
  AT_FLAGS = 224,
  // Device status record.
  STATUS_FLAGS_AT = 0,
  STATUS_KIND_AT = 4,
  STATUS_VALUE_AT = 8,
  STATUS_MEDIA_AT = 76,
  STATUS_NAME_AT = 92,
  STATUS_NAME_BYTES = 256,
  STATUS_PARTS = 0x1 | 0x4,
  STATUS_KIND_INVALID = 3,
  STATUS_NO_MEDIUM_KNOWN = 4054,
};

}  // namespace

void PrvSigPutRestore(uint32_t code, const DCS_SIG_RESTORE& fields, uint8_t* record) {
  std::memset(record, 0, DCS_SIG_RECORD_BYTES);
  bytes::PutU32(record, code);
  bytes::PutU64(record + AT_TASK, fields.task);
  DtbPutObjectId(record + AT_FIRST, fields.firstId);
  DtbPutObjectId(record + AT_HOST, fields.host);
  DtbPutObjectId(record + AT_DEVICE, fields.device);
  DtbPutObjectId(record + AT_THIRD, fields.thirdId);
  DtbPutObjectId(record + AT_CURRENT, fields.object);
  // A released stream leaves the slot: its id goes out cleared.
  if (code != DCS_SIG_RV_RELEASE_STREAM) DtbPutObjectId(record + AT_STREAM, fields.stream);
  bytes::PutU32(record + AT_SLOT, fields.slot);
  bytes::PutU32(record + AT_RATE, fields.dataRate);
  bytes::PutU64(record + AT_ITEM, fields.itemValue);
  bytes::PutU64(record + AT_BYTES_DONE, fields.bytesDone);
  if (code == DCS_SIG_RV_DEVICE_END || code == DCS_SIG_RV_OBJECT_FAILED)
    bytes::PutU32(record + AT_STATUS, fields.status);
}

void PrvSigPutIcr(uint32_t code, const DCS_SIG_ICR& fields, uint8_t* record) {
  std::memset(record, 0, DCS_SIG_RECORD_BYTES);
  bytes::PutU32(record, code);
  bytes::PutU64(record + AT_TASK, fields.task);
  DtbPutObjectId(record + AT_DEVICE, fields.device);
  bytes::PutU32(record + AT_RATE, fields.dataRate);
  switch (code) {
    case DCS_SIG_ICR_IMPORTED:
      DtbPutObjectId(record + AT_CURRENT, fields.object);
      bytes::PutU64(record + AT_OFFSET, fields.offset);
      break;
    case DCS_SIG_ICR_COPIED: {
      DtbPutObjectId(record + AT_THIRD, fields.targetDevice);
      DtbPutObjectId(record + AT_CURRENT, fields.object);
      bytes::PutU32(record + AT_SLOT, fields.phyStrId);
      DtbPutObjectId(record + AT_MEDIA, fields.media);
      bytes::PutU64(record + AT_POSITION, fields.targetPosition);
      bytes::PutU32(record + AT_END_FLAGS, fields.sessionTime);
      bytes::PutU32(record + AT_TAGS, fields.tag45);
      bytes::PutU32(record + AT_TAG44, fields.tag44);
      bytes::PutU32(record + AT_ITEM_VALUE, fields.tag7);
      bytes::PutU64(record + AT_OFFSET, fields.offset);
      const SVC_GUID& id = fields.instanceId;
      bytes::PutU32(record + AT_FLAGS, id.data[0]);
      bytes::PutU16(record + 200, static_cast<uint16_t>(id.data[1]));
      bytes::PutU16(record + 196, static_cast<uint16_t>(id.data[1] >> 16));
      bytes::PutU32(record + 208, id.data[2]);
      bytes::PutU32(record + 204, id.data[3]);
      break;
    }
    case DCS_SIG_ICR_SOURCE_END:
    case DCS_SIG_ICR_FINISHED:
      bytes::PutU32(record + AT_STATUS, fields.status);
      break;
    case DCS_SIG_ICR_MEDIA_CHANGE:
      DtbPutObjectId(record + AT_MEDIA, fields.media);
      break;
    case DCS_SIG_ICR_OBJECT_END:
      bytes::PutU32(record + AT_END_FLAGS, fields.endFlags);
      bytes::PutU32(record + AT_STATUS, fields.status);
      break;
    default:
      break;
  }
}

SVC_GUID PrvSigGetStream(const uint8_t* record) {
  return DtbGetObjectId(record + AT_STREAM);
}

void PrvSigGetItem(const uint8_t* record, DCS_SIG_ITEM* item) {
  item->host = DtbGetObjectId(record + AT_HOST);
  item->hostTask = bytes::GetU64(record + AT_HOST_TASK);
  item->object = DtbGetObjectId(record + AT_CURRENT);
  item->position = bytes::GetU64(record + AT_POSITION);
  item->flags = bytes::GetU32(record + AT_TAGS);
  item->value = bytes::GetU32(record + AT_ITEM_VALUE);
  item->value64 = bytes::GetU64(record + AT_OFFSET);
}

uint32_t PrvSigGetTaskFlags(const uint8_t* record) {
  return bytes::GetU32(record + AT_FLAGS);
}

void PrvSigPutDeviceStatus(uint32_t kind, uint32_t status, const SVC_GUID* media, const char* name,
                           uint8_t* record) {
  std::memset(record, 0, DCS_SIG_STATUS_RECORD_BYTES);
  bytes::PutU32(record + STATUS_FLAGS_AT, STATUS_PARTS);
  bytes::PutU32(record + STATUS_KIND_AT, kind);
  bytes::PutU32(record + STATUS_VALUE_AT, status);
  if (kind != STATUS_KIND_INVALID && media != nullptr)
    DtbPutObjectId(record + STATUS_MEDIA_AT, *media);
  if (kind == STATUS_KIND_INVALID && status == STATUS_NO_MEDIUM_KNOWN && name != nullptr)
    std::memcpy(record + STATUS_NAME_AT, name, strnlen(name, STATUS_NAME_BYTES - 1));
}
