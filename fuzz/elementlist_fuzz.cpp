// Fuzzes the element list builder over what a client writes: any move table (property
// 0x10210) and any element records (object records in wire form) become a list of at most one
// entry per id; whatever the target kind, only drives or loaders get a device thread, the
// counted entries are the task's selected objects and no more threads start than selected.
// The move job's lookups then run over the same bytes as the whole 4,064-byte table: each
// entry's destination is the one paired with the first source naming it, and a record taken
// as the destination gives its address only when it is an element of the entry's own loader.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbsxelmrun_int.h"
#include "dbsxldrop_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "fuzz_files.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using fuzz_files::Require;

constexpr size_t kInputLimit = DTB_MOVE_TABLE_BYTES + 64 * 1024;
char g_folder[] = "/tmp/krelementlistXXXXXX";

void CheckList(DTBELJ_CTX* context, uint32_t status) {
  uint32_t entries = 0;
  uint32_t counted = 0;
  for (const DTBELJ_ELEMENT* at = context->elements; at != nullptr; at = at->next) {
    ++entries;
    // One entry per id.
    for (const DTBELJ_ELEMENT* other = at->next; other != nullptr; other = other->next)
      Require(!DtbSameObjectId(at->key, other->key));
    Require(std::memchr(at->name, '\0', sizeof at->name) != nullptr);
    if (at->notCounted == 0) ++counted;
    if (at->target == 0) continue;
    Require(status == SVC_OK);
    switch (context->targetKind) {
      case DTB_ELJ_TARGET_DRIVES:
      case DTB_ELJ_TARGET_DRIVES_COUNT_STORAGE:
        Require(PrvIsDriveClass(at->classId));
        break;
      default:
        Require(PrvIsLoaderClass(at->classId));
        break;
    }
  }
  if (status != SVC_OK) {
    Require(status == SVC_BAD_ARGUMENT);
    Require(context->task->figures.selectedCount == 0);
    return;
  }
  Require(context->task->figures.selectedCount == counted);
  Require(PrvCountElementStreams(context) <= counted);
  Require(PrvCountElementStreams(context) <= entries);
}

// The move job's destination of every entry, by the whole table, and the address a record
// gives as that destination.
void CheckMoveLookups(DTBELJ_CTX* context, const uint8_t* table,
                      const std::vector<_tagDTBOBJECT>& records) {
  for (const DTBELJ_ELEMENT* at = context->elements; at != nullptr; at = at->next) {
    int first = -1;
    for (int i = 0; i < int{DTB_MOVE_TABLE_ENTRIES} && first < 0; ++i)
      if (DtbSameObjectId(DtbGetObjectId(table + 16 * i), at->key)) first = i;
    SVC_GUID destination{{1, 2, 3, 4}};
    const SVC_GUID untouched = destination;
    const uint32_t found = PrvGetMoveTableDestination(table, at->key, &destination);
    if (first < 0) {
      Require(found == SVC_NO_MORE && DtbSameObjectId(destination, untouched));
    } else {
      Require(found == SVC_OK);
      Require(DtbSameObjectId(destination,
                              DtbGetObjectId(table + DTB_MOVE_DESTINATIONS_AT + 16 * first)));
    }
    for (const _tagDTBOBJECT& record : records) {
      // The record's fields where the list builder reads them.
      const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
      SVC_GUID loader{};
      for (uint32_t w = 0; w < 4; ++w)
        loader.data[w] = bytes::GetU32(bytes + DTB_OBJECT_LOADER_AT + 4 * w);
      uint32_t address = 0xFFFFFFFF;
      const uint32_t status = PrvGetMoveDestinationAddress(record, at->loader, &address);
      if (DtbSameObjectId(loader, at->loader)) {
        Require(status == SVC_OK && address == bytes::GetU32(bytes + DTB_OBJECT_ADDRESS_AT));
      } else {
        Require(status == SVC_BAD_ARGUMENT && address == 0xFFFFFFFF);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_files::StartKernelForFiles(g_folder);
  return 0;
}

// Input: the target kind byte, the move table's length in entries, the table, then element
// records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kInputLimit) return 0;
  DTBTASK task{};
  DTBELJ_CTX context{};
  context.task = &task;
  context.targetKind = data[0] % 6;
  const uint8_t* rest = data + 2;
  const uint32_t tableLength =
      static_cast<uint32_t>(std::min<size_t>(size - 2, 16u * (data[1] % 128)));
  SVC_GUID ids[DTB_MOVE_TABLE_ENTRIES];
  const uint32_t count = PrvGetMoveTableIds(rest, tableLength, ids);
  Require(count <= DTB_MOVE_TABLE_ENTRIES && 16 * count <= tableLength);
  for (uint32_t i = 0; i < count; ++i) {
    Require(EntCheckObjectId(&ids[i]) == SVC_OK);
    Require(PrvAddElement(&context, &ids[i]) != nullptr);
  }
  // Each record names the element it describes; an id seen before takes the same entry.
  std::vector<_tagDTBOBJECT> records;
  for (size_t at = 2 + tableLength; at < size;) {
    _tagDTBOBJECT object{};
    uint32_t length = 0;
    const uint32_t read =
        DtbClsGet_DTBOBJECT(data + at, static_cast<uint32_t>(size - at), &object, &length);
    if (read != SVC_OK) break;
    Require(length != 0 && length <= size - at);
    at += length;
    DTBELJ_ELEMENT* element = PrvAddElement(&context, &object.objectId);
    Require(element != nullptr && PrvFindElement(&context, &object.objectId) == element);
    PrvSetElementFromObject(element, object);
    Require(element->classId == object.classId);
    if (PrvIsStorageClass(object.classId)) Require(element->inLoader == 1);
    if (PrvIsLoaderClass(object.classId)) Require(element->inLoader == 0);
    records.push_back(object);
  }
  std::vector<uint8_t> table(DTB_MOVE_TABLE_BYTES, 0);
  std::memcpy(table.data(), rest, std::min<size_t>(size - 2, table.size()));
  CheckMoveLookups(&context, table.data(), records);
  const uint32_t status = PrvMarkElementTargets(&context);
  CheckList(&context, status);
  PrvDeleteElementList(&context);
  Require(context.elements == nullptr);
  return 0;
}
