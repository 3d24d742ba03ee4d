// Fuzzes the readers of the object file's records: any 512 bytes read as a primary, name or
// instance overflow record give a status, never an overrun; what reads back writes a record
// that reads and writes to the same bytes again, and its name always makes a key.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbsxobjkey_int.h"
#include "dbsxrec_int.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void Primary(const uint8_t* bytes) {
  DTBOBJ_PRI record{};
  const uint32_t status = PrvGetPrimary(bytes, &record);
  Require(status == SVC_OK || status == SVC_DAMAGED);
  if (status != SVC_OK) return;
  Require(std::strlen(record.name) <= DTB_PRIMARY_NAME_BYTES);
  Require((record.flags & ~uint32_t{DTB_STORED_FLAGS}) == 0);
  std::vector<uint8_t> first(DTB_OBJECT_RECORD_BYTES);
  Require(PrvPutPrimary(record, first.data()) == SVC_OK);
  DTBOBJ_PRI again{};
  Require(PrvGetPrimary(first.data(), &again) == SVC_OK);
  std::vector<uint8_t> second(DTB_OBJECT_RECORD_BYTES);
  Require(PrvPutPrimary(again, second.data()) == SVC_OK);
  Require(first == second);
  _tagDTBOBJECT object{};
  object.parentObjectId = record.parentObjectId;
  object.classId = record.classId;
  object.flags = record.flags;
  object.nameSpace = record.nameSpace;
  std::strcpy(object.name, record.name);
  uint8_t key[DTB_OBJECT_KEY_MAX];
  uint32_t length = 0;
  Require(PrvBuildObjectKey(object, key, &length) == SVC_OK && length <= DTB_OBJECT_KEY_MAX);
}

void Name(const uint8_t* bytes) {
  DTBOBJ_NAM record{};
  const uint32_t status = PrvGetNameRecord(bytes, &record);
  Require(status == SVC_OK || status == SVC_DAMAGED);
  if (status != SVC_OK) return;
  std::vector<uint8_t> first(DTB_OBJECT_RECORD_BYTES);
  Require(PrvPutNameRecord(record, first.data()) == SVC_OK);
  DTBOBJ_NAM again{};
  Require(PrvGetNameRecord(first.data(), &again) == SVC_OK);
  Require(std::memcmp(&again, &record, sizeof record) == 0);
}

void Overflow(const uint8_t* bytes) {
  DTBOBJ_INS record{};
  PrvGetInstanceOverflow(bytes, &record);
  std::vector<uint8_t> first(DTB_OBJECT_RECORD_BYTES);
  PrvPutInstanceOverflow(record, first.data());
  // Only the eight zero bytes after the chain word are not carried.
  Require(std::memcmp(first.data(), bytes, 24) == 0);
  Require(std::memcmp(first.data() + 32, bytes + 32, DTB_OBJECT_RECORD_BYTES - 32) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> record(DTB_OBJECT_RECORD_BYTES, 0);
  std::memcpy(record.data(), data + 1, std::min<size_t>(size - 1, record.size()));
  switch (data[0] % 3) {
    case 0:
      Primary(record.data());
      break;
    case 1:
      Name(record.data());
      break;
    default:
      Overflow(record.data());
      break;
  }
  return 0;
}
