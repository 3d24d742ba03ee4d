// Catalog object ids on the server: record and serial numbers, and the record checks.
#include <algorithm>
#include <cstring>

#include "dbsxoid_int.h"
#include "sup/status.h"

uint32_t DtbClsGetRecordId(const SVC_GUID* objectId, uint32_t* record) {
  if (objectId == nullptr || objectId->data[0] != DTB_ID_KIND_OBJECT) {
    if (record != nullptr) *record = DTB_NO_RECORD;
    return DTB_STATUS_BAD_OBJECT;
  }
  if (record != nullptr) *record = objectId->data[3];
  return SVC_OK;
}

uint32_t DtbClsCheckPrimaryRecord(const SVC_GUID* objectId, const DTBOBJ_PRI& record) {
  if (objectId == nullptr || objectId->data[0] != DTB_ID_KIND_OBJECT ||
      record.kind != DTB_KIND_PRIMARY)
    return DTB_STATUS_BAD_OBJECT;
  if (objectId->data[2] != DTB_ANY_SERIAL && objectId->data[2] != record.serialNumber)
    return DTB_STATUS_BAD_OBJECT;
  return SVC_OK;
}

uint32_t DtbClsCheckNameRecord(const DTBOBJ_NAM& record) {
  if (record.kind != DTB_KIND_NAME) return DTB_STATUS_BAD_OBJECT;
  return SVC_OK;
}

uint32_t DtbClsCheckInstanceRecord(const DTBOBJ_INS& record) {
  if (record.kind != DTB_KIND_INSTANCE_OVERFLOW) return DTB_STATUS_BAD_OBJECT;
  return SVC_OK;
}

uint32_t PrvSplitName(const char* name, DTBOBJ_PRI* primary, uint32_t capacity, DTBOBJ_NAM* records,
                      uint32_t* count) {
  if (name == nullptr || primary == nullptr || count == nullptr) return SVC_BAD_ARGUMENT;
  const size_t bytes = std::strlen(name);
  const size_t rest = bytes - std::min<size_t>(bytes, DTB_PRIMARY_NAME_BYTES);
  const size_t parts = (rest + DTB_NAME_PART_BYTES - 1) / DTB_NAME_PART_BYTES;
  if (parts > capacity || (parts != 0 && records == nullptr)) return SVC_BAD_ARGUMENT;
  const size_t first = bytes - rest;
  std::memset(primary->name, 0, sizeof primary->name);
  std::memcpy(primary->name, name, first);
  for (size_t i = 0; i < parts; ++i) {
    DTBOBJ_NAM& record = records[i];
    const size_t at = first + i * DTB_NAME_PART_BYTES;
    const size_t take = std::min<size_t>(bytes - at, DTB_NAME_PART_BYTES);
    record.kind = DTB_KIND_NAME;
    record.sequence = static_cast<uint32_t>(i + 1);
    std::memset(record.name, 0, sizeof record.name);
    std::memcpy(record.name, name + at, take);
  }
  *count = bytes == 0 ? 0 : static_cast<uint32_t>(parts + 1);
  return SVC_OK;
}
