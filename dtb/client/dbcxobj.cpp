// Catalog object ids and the byte order of catalog property records.
#include "dtb/client.h"
#include "dtb/util.h"

namespace {

constexpr uint32_t kInvalidRecord = 0xFFFFFFFFu;
constexpr uint32_t kFixedRecord = 0xFFFF0000u;

}  // namespace

uint32_t EntPutObjectId(const SVC_GUID* source, SVC_GUID* destination) {
  if (source != nullptr && destination != nullptr) *destination = *source;
  return 0;
}

uint32_t EntCheckObjectId(const SVC_GUID* objectId) {
  if (objectId == nullptr) return DTB_STATUS_INVALID_OBJECT_ID;
  if (objectId->data[0] != DTB_OBJECT_ID_KIND || objectId->data[3] == kInvalidRecord)
    return DTB_STATUS_INVALID_OBJECT_ID;
  return 0;
}

uint32_t EntInvalidateObjectId(SVC_GUID* objectId) {
  if (objectId != nullptr) *objectId = SVC_GUID{};
  return 0;
}

// The index is taken as n or as the whole word 0xFFFF0000 + n: a caller naming the network
// container as 0xFFFF0002 must not get 0xFFFE0002, an object that does not exist.
SVC_GUID EntGetFixedObjectIdEx(uint32_t fixedId) {
  return SVC_GUID{{DTB_OBJECT_ID_KIND, 0, 0, kFixedRecord | fixedId}};
}

uint32_t EntGetFixedObjectId(uint32_t fixedId, SVC_GUID* objectId) {
  if (objectId != nullptr) *objectId = EntGetFixedObjectIdEx(fixedId);
  return 0;
}

// Every build of the product is little-endian, and property records carry their numbers in
// wire order already; the converter stays for the callers' symmetry.
void DtbClsByteOrder_DTBPRP(uint32_t, _tagDTBPRP*) {}
