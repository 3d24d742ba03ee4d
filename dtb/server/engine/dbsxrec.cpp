// Object and instance records: the stored layouts' codecs and the record calls of the engine,
// with a view's own records in virtual-object mode (layouts in dbsxrec_int.h).
#include <cstring>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>

#include "dbsxidx_int.h"
#include "dbsxoid_int.h"
#include "dbsxrec_int.h"
#include "dbsxupcall_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/record.h"
#include "sup/status.h"

namespace {

// Converts object and instance records between structs and fixed-size byte blocks, and reads,
// writes, allocates and releases the blocks by record number. For a view in virtual-object mode,
// object records are written to an indexed list in the view; reads look there first and go on to
// the file for numbers below DTB_VIRTUAL_RECORD_FIRST. At each such write Place also updates a
// sorted set of parent and child pairs, which PrvNextVirtualChild searches. Instance records use
// their file in either mode. DtbClsReadPrimary and DtbClsWritePrimary join the codec to the record
// calls and check the id against the record.
constexpr uint32_t PRI_SERIAL = 4;
constexpr uint32_t PRI_CLASS = 8;
constexpr uint32_t PRI_PARENT = 12;
constexpr uint32_t PRI_LINK = 28;
constexpr uint32_t PRI_OVERFLOW = 44;
constexpr uint32_t PRI_NAME_RECORD = 48;
constexpr uint32_t PRI_FLAGS = 52;
constexpr uint32_t PRI_WORDS = 56;  // attributes through acceleratorId, in record order
constexpr uint32_t PRI_WORD_COUNT = 15;
// This is word 10 of the fifteen, as 56 + 4 * 10 = 96; four more words follow it before otherInfo
// starts at 116.
constexpr uint32_t PRI_RESERVED = 96;
constexpr uint32_t PRI_OTHER_INFO = 116;
constexpr uint32_t PRI_INSTANCES = 212;
constexpr uint32_t PRI_NAME_SPACE = 452;
constexpr uint32_t PRI_NAME = 456;
constexpr uint32_t NAM_OWNER = 4;
constexpr uint32_t NAM_NEXT = 20;
constexpr uint32_t NAM_SEQUENCE = 24;
constexpr uint32_t NAM_NAME = 28;
constexpr uint32_t INS_OWNER = 4;
constexpr uint32_t INS_NEXT = 20;
constexpr uint32_t INS_SLOTS = 32;
constexpr uint32_t ID_BYTES = 16;
constexpr uint32_t OTHER_INFO = 24;
// These checks stop the build when an offset or a count changes alone: the neighbouring fields
// must meet without gap or overlap, and each layout must fill the record, as in 456 + 55 + 1 = 512
// for the primary and 28 + 483 + 1 = 512 for a name record.
static_assert(PRI_WORDS + 4 * PRI_WORD_COUNT == PRI_RESERVED + 4 * 5);
static_assert(PRI_OTHER_INFO + 4 * OTHER_INFO == PRI_INSTANCES);
static_assert(PRI_INSTANCES + ID_BYTES * DTB_PRIMARY_INSTANCE_SLOTS == PRI_NAME_SPACE);
static_assert(PRI_NAME + DTB_PRIMARY_NAME_BYTES + 1 == DTB_OBJECT_RECORD_BYTES);
static_assert(NAM_NAME + DTB_NAME_PART_BYTES + 1 == DTB_OBJECT_RECORD_BYTES);
static_assert(INS_SLOTS + ID_BYTES * DTB_OVERFLOW_INSTANCE_SLOTS == DTB_OBJECT_RECORD_BYTES);

constexpr const char* kVirtualRecordTag = "Dtb: Virtual object record";

// The header must stay the first member: the list and its index handle the block as an
// SVC_TAGGED_ITEM, and FindVirtual casts that pointer back to this type.
struct VirtualRecord {
  SVC_TAGGED_ITEM header;
  uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
};
static_assert(sizeof(VirtualRecord) == DTB_VIRTUAL_ITEM_BYTES);

// The record number is in word 3 as in an object id, but the kind word is 0, so this serves as a
// key of the index and not as an id.
SVC_GUID VirtualTag(uint32_t record) {
  return SVC_GUID{{0, 0, 0, record}};
}

// The search ends at the field's last byte, so a field without a terminator is found out before
// strlen or strcpy could run past it.
bool Terminated(const char* field, uint32_t bytes) {
  return std::memchr(field, 0, bytes) != nullptr;
}

bool Terminated(const uint8_t* field, uint32_t bytes) {
  return std::memchr(field, 0, bytes) != nullptr;
}

// The words from attributes to acceleratorId, with the reserved word at its place.
void PrimaryWords(const DTBOBJ_PRI& r, uint32_t* words) {
  // The order is that of the stored words, and PrvGetPrimary picks them out by the same positions;
  // moving one here means moving it there.
  const uint32_t values[PRI_WORD_COUNT] = {r.attributes,
                                           r.createTime,
                                           r.deleteTime,
                                           r.accessTime,
                                           r.modifyTime,
                                           r.backupTime,
                                           r.loadedTime,
                                           r.dataSizeHigh,
                                           r.dataSizeLow,
                                           r.childInsCount,
                                           0,
                                           r.type,
                                           r.order,
                                           r.iconId,
                                           r.acceleratorId};
  std::memcpy(words, values, sizeof values);
}

// The view's own records when the request's view is in virtual-object mode, else null; a list
// whose items cannot hold a record counts as none of them, so nothing is written past an item.
SVC_TAGGED_LIST* VirtualRecords(const _tagDTBRQU* request) {
  if (request == nullptr || request->pointer == nullptr) return nullptr;
  DTBVIEW* view = request->pointer;
  if ((view->filter.filterFlags & DTB_FILTER_VIRTUAL_OBJECTS) == 0) return nullptr;
  return &view->virtualRecords;
}

// Smaller items make reads and writes fail with a bad argument, while the child and primary
// lookups answer that there is nothing.
bool HoldsRecords(const SVC_TAGGED_LIST* list) {
  return list->itemSize >= DTB_VIRTUAL_ITEM_BYTES;
}

}  // namespace

// The view's own records by number, and its own primaries by parent record: (parent, record)
// pairs in order, with the parent each record stands under now.
struct DTB_VIRTUAL_INDEX {
  // Has to be released through PrvReleaseIndexedList before this struct is deleted, as no
  // destructor does it.
  DTB_TAG_INDEX* records = nullptr;
  // Pairs sort by parent and then by record, so the children of one parent stand side by side in
  // the order of their numbers.
  std::set<std::pair<uint32_t, uint32_t>> children;
  // Gives Place the old parent of a record that is written again, without which its old pair could
  // not be found. It has to agree with the set above.
  std::unordered_map<uint32_t, uint32_t> parentOf;
};

namespace {

// The record's place among its parent's children: none unless it is a primary under a set id.
uint32_t Place(DTB_VIRTUAL_INDEX* index, uint32_t record, const uint8_t* bytes) {
  // The old pair goes first, so a record stands under one parent at most: moved from parent 5 to
  // parent 9, it loses (5, record) before it gains (9, record).
  const auto old = index->parentOf.find(record);
  if (old != index->parentOf.end()) {
    index->children.erase({old->second, record});
    index->parentOf.erase(old);
  }
  DTBOBJ_PRI primary{};
  // Other kinds of records, and bytes that do not decode as a primary, are no error here; they are
  // stored but do not appear among the children.
  if (PrvGetPrimary(bytes, &primary) != SVC_OK || primary.kind != DTB_KIND_PRIMARY ||
      EntCheckObjectId(&primary.parentObjectId) != SVC_OK)
    return SVC_OK;
  const uint32_t parent = primary.parentObjectId.data[3];
  try {
    index->children.insert({parent, record});
    index->parentOf.emplace(record, parent);
  } catch (const std::bad_alloc&) {
    // Either insert may have thrown; erasing a pair that is not there does nothing, so neither
    // container keeps an entry in both cases.
    index->children.erase({parent, record});
    return SVC_NO_MEMORY;
  }
  return SVC_OK;
}

// The cast relies on DtbClsWriteObjectRecord, which adds items just to lists whose item size can
// hold a VirtualRecord.
VirtualRecord* FindVirtual(const DTBVIEW& view, uint32_t record) {
  if (view.virtualIndex == nullptr) return nullptr;
  return static_cast<VirtualRecord*>(
      PrvFindIndexedItem(view.virtualIndex->records, VirtualTag(record)));
}

SVC_HANDLE ObjectFile() {
  return DtbGlobals().fileObject;
}

SVC_HANDLE InstanceFile() {
  return DtbGlobals().fileInstance;
}

}  // namespace

uint32_t PrvPutPrimary(const DTBOBJ_PRI& record, uint8_t* bytes) {
  // Refused before the buffer is touched, so the caller's bytes stay as they were.
  if (!Terminated(record.name, sizeof record.name)) return SVC_BAD_ARGUMENT;
  // Clearing the block gives the name its terminator, which the last copy leaves out, and zeros
  // after it, so that no old bytes of the buffer get stored.
  std::memset(bytes, 0, DTB_OBJECT_RECORD_BYTES);
  bytes::PutU32(bytes, record.kind);
  bytes::PutU32(bytes + PRI_SERIAL, record.serialNumber);
  bytes::PutU32(bytes + PRI_CLASS, record.classId);
  DtbPutObjectId(bytes + PRI_PARENT, record.parentObjectId);
  DtbPutObjectId(bytes + PRI_LINK, record.link);
  bytes::PutU32(bytes + PRI_OVERFLOW, record.firstOverflow);
  bytes::PutU32(bytes + PRI_NAME_RECORD, record.firstName);
  // Flags outside the mask last no longer than the struct in memory; the decoder applies the same
  // mask to what it reads.
  bytes::PutU32(bytes + PRI_FLAGS, record.flags & DTB_STORED_FLAGS);
  uint32_t words[PRI_WORD_COUNT];
  PrimaryWords(record, words);
  for (uint32_t i = 0; i < PRI_WORD_COUNT; ++i) bytes::PutU32(bytes + PRI_WORDS + 4 * i, words[i]);
  for (uint32_t i = 0; i < OTHER_INFO; ++i)
    bytes::PutU32(bytes + PRI_OTHER_INFO + 4 * i, record.otherInfo[i]);
  for (uint32_t i = 0; i < DTB_PRIMARY_INSTANCE_SLOTS; ++i)
    DtbPutObjectId(bytes + PRI_INSTANCES + ID_BYTES * i, record.instanceIds[i]);
  bytes::PutU32(bytes + PRI_NAME_SPACE, record.nameSpace);
  std::memcpy(bytes + PRI_NAME, record.name, std::strlen(record.name));
  return SVC_OK;
}

// Decoded in place: the one check comes first, so a refused record leaves *record as it was.
uint32_t PrvGetPrimary(const uint8_t* bytes, DTBOBJ_PRI* record) {
  if (!Terminated(bytes + PRI_NAME, DTB_PRIMARY_NAME_BYTES + 1)) return SVC_DAMAGED;
  DTBOBJ_PRI& r = *record;
  r.kind = bytes::GetU32(bytes);
  r.serialNumber = bytes::GetU32(bytes + PRI_SERIAL);
  r.classId = bytes::GetU32(bytes + PRI_CLASS);
  r.parentObjectId = DtbGetObjectId(bytes + PRI_PARENT);
  r.link = DtbGetObjectId(bytes + PRI_LINK);
  r.firstOverflow = bytes::GetU32(bytes + PRI_OVERFLOW);
  r.firstName = bytes::GetU32(bytes + PRI_NAME_RECORD);
  r.flags = bytes::GetU32(bytes + PRI_FLAGS) & DTB_STORED_FLAGS;
  uint32_t w[PRI_WORD_COUNT];
  for (uint32_t i = 0; i < PRI_WORD_COUNT; ++i) w[i] = bytes::GetU32(bytes + PRI_WORDS + 4 * i);
  r.attributes = w[0];
  r.createTime = w[1];
  r.deleteTime = w[2];
  r.accessTime = w[3];
  r.modifyTime = w[4];
  r.backupTime = w[5];
  r.loadedTime = w[6];
  r.dataSizeHigh = w[7];
  r.dataSizeLow = w[8];
  r.childInsCount = w[9];
  // Word 10 is the reserved one and is passed over, so the type comes from word 11.
  r.type = w[11];
  r.order = w[12];
  r.iconId = w[13];
  r.acceleratorId = w[14];
  for (uint32_t i = 0; i < OTHER_INFO; ++i)
    r.otherInfo[i] = bytes::GetU32(bytes + PRI_OTHER_INFO + 4 * i);
  for (uint32_t i = 0; i < DTB_PRIMARY_INSTANCE_SLOTS; ++i)
    r.instanceIds[i] = DtbGetObjectId(bytes + PRI_INSTANCES + ID_BYTES * i);
  r.nameSpace = bytes::GetU32(bytes + PRI_NAME_SPACE);
  std::memset(r.name, 0, sizeof r.name);
  // The check at the top found a terminator within 56 bytes, which bounds this copy.
  std::strcpy(r.name, reinterpret_cast<const char*>(bytes + PRI_NAME));
  return SVC_OK;
}

uint32_t PrvPutNameRecord(const DTBOBJ_NAM& record, uint8_t* bytes) {
  if (!Terminated(record.name, sizeof record.name)) return SVC_BAD_ARGUMENT;
  std::memset(bytes, 0, DTB_OBJECT_RECORD_BYTES);
  bytes::PutU32(bytes, record.kind);
  // The owner's id is what PrvReadObjectName compares, by record and serial number, to tell that a
  // part belongs to the name it is reading.
  DtbPutObjectId(bytes + NAM_OWNER, record.objectId);
  bytes::PutU32(bytes + NAM_NEXT, record.next);
  bytes::PutU32(bytes + NAM_SEQUENCE, record.sequence);
  std::memcpy(bytes + NAM_NAME, record.name, std::strlen(record.name));
  return SVC_OK;
}

uint32_t PrvGetNameRecord(const uint8_t* bytes, DTBOBJ_NAM* record) {
  if (!Terminated(bytes + NAM_NAME, DTB_NAME_PART_BYTES + 1)) return SVC_DAMAGED;
  record->kind = bytes::GetU32(bytes);
  record->objectId = DtbGetObjectId(bytes + NAM_OWNER);
  record->next = bytes::GetU32(bytes + NAM_NEXT);
  record->sequence = bytes::GetU32(bytes + NAM_SEQUENCE);
  std::memset(record->name, 0, sizeof record->name);
  std::strcpy(record->name, reinterpret_cast<const char*>(bytes + NAM_NAME));
  return SVC_OK;
}

void PrvPutInstanceOverflow(const DTBOBJ_INS& record, uint8_t* bytes) {
  // Bytes 24 to 31, between the next number and the first slot, have no field and stay zero.
  std::memset(bytes, 0, DTB_OBJECT_RECORD_BYTES);
  bytes::PutU32(bytes, record.kind);
  DtbPutObjectId(bytes + INS_OWNER, record.objectId);
  bytes::PutU32(bytes + INS_NEXT, record.next);
  for (uint32_t i = 0; i < DTB_OVERFLOW_INSTANCE_SLOTS; ++i)
    DtbPutObjectId(bytes + INS_SLOTS + ID_BYTES * i, record.instanceIds[i]);
}

void PrvGetInstanceOverflow(const uint8_t* bytes, DTBOBJ_INS* record) {
  record->kind = bytes::GetU32(bytes);
  record->objectId = DtbGetObjectId(bytes + INS_OWNER);
  record->next = bytes::GetU32(bytes + INS_NEXT);
  for (uint32_t i = 0; i < DTB_OVERFLOW_INSTANCE_SLOTS; ++i)
    record->instanceIds[i] = DtbGetObjectId(bytes + INS_SLOTS + ID_BYTES * i);
}

uint32_t DtbClsReadObjectRecord(const _tagDTBRQU* request, uint32_t record, uint8_t* buffer) {
  if (SVC_TAGGED_LIST* own = VirtualRecords(request)) {
    if (!HoldsRecords(own)) return SVC_BAD_ARGUMENT;
    // The view's own copy hides a file record of the same number, so the view sees what it wrote
    // while the file keeps its record.
    if (const VirtualRecord* item = FindVirtual(*request->pointer, record)) {
      std::memcpy(buffer, item->bytes, DTB_OBJECT_RECORD_BYTES);
      return SVC_OK;
    }
    // DtbClsAllocateObjectRecord hands out a number without storing anything, so a number in this
    // range that was not written yet reads as zeros and succeeds.
    if (record >= DTB_VIRTUAL_RECORD_FIRST) {
      std::memset(buffer, 0, DTB_OBJECT_RECORD_BYTES);
      return SVC_OK;
    }
  }
  // Numbers of the virtual range have no place in the file and are refused before it is asked.
  if (record >= DTB_VIRTUAL_RECORD_FIRST) return SVC_BAD_ARGUMENT;
  return PrvHealOnDamage(SvcReadRecord(ObjectFile(), record, buffer));
}

uint32_t DtbClsWriteObjectRecord(const _tagDTBRQU* request, uint32_t record, const uint8_t* data) {
  if (SVC_TAGGED_LIST* own = VirtualRecords(request)) {
    if (!HoldsRecords(own)) return SVC_BAD_ARGUMENT;
    // A reference to the view's own pointer: the index made at the first write stays with the view
    // until PrvReleaseVirtualRecords.
    DTB_VIRTUAL_INDEX*& index = request->pointer->virtualIndex;
    if (index == nullptr) {
      index = new (std::nothrow) DTB_VIRTUAL_INDEX;
      if (index == nullptr) return SVC_NO_MEMORY;
    }
    void* item = nullptr;
    // When the record already has an item, that item comes back, so a second write replaces the
    // bytes in place and the list does not grow.
    const uint32_t status =
        PrvAddIndexedItem(own, &index->records, VirtualTag(record), kVirtualRecordTag, &item);
    if (status != SVC_OK) return status;
    std::memcpy(static_cast<VirtualRecord*>(item)->bytes, data, DTB_OBJECT_RECORD_BYTES);
    // The bytes are already stored here. If this runs out of memory, the record can be read by its
    // number but is not found as a child.
    return Place(index, record, data);
  }
  if (record >= DTB_VIRTUAL_RECORD_FIRST) return SVC_BAD_ARGUMENT;
  return SvcWriteRecord(ObjectFile(), record, data);
}

uint32_t DtbClsAllocateObjectRecord(const _tagDTBRQU* request, uint32_t* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  // No item is made yet; the first write does that. As the release of a virtual record takes
  // nothing back, its number is not handed out again by this pair of calls.
  if (VirtualRecords(request) != nullptr) {
    *record = request->pointer->virtualRecordCounter++;
    return SVC_OK;
  }
  return PrvHealOnDamage(SvcAllocateRecord(ObjectFile(), record));
}

uint32_t DtbClsReleaseObjectRecord(const _tagDTBRQU* request, uint32_t record) {
  // A view's own records stay in its list until the view goes.
  if (VirtualRecords(request) != nullptr) return SVC_OK;
  if (record >= DTB_VIRTUAL_RECORD_FIRST) return SVC_BAD_ARGUMENT;
  return SvcReleaseRecord(ObjectFile(), record);
}

uint32_t PrvNextVirtualChild(const _tagDTBRQU* request, uint32_t parentRecord, uint32_t from,
                             uint32_t* record, uint32_t* serial) {
  const SVC_TAGGED_LIST* own = VirtualRecords(request);
  if (own == nullptr || !HoldsRecords(own)) return SVC_NOT_FOUND;
  const DTB_VIRTUAL_INDEX* index = request->pointer->virtualIndex;
  if (index == nullptr) return SVC_NOT_FOUND;
  // The start is inclusive, so a walk goes on with the last record plus one. With pairs (5, 10),
  // (5, 12) and (7, 3), parent 5 from 11 gives 12, while from 13 the search lands on (7, 3), whose
  // parent differs, and the walk ends.
  const auto next = index->children.lower_bound({parentRecord, from});
  if (next == index->children.end() || next->first != parentRecord) return SVC_NOT_FOUND;
  DTBOBJ_PRI primary{};
  const VirtualRecord* item = FindVirtual(*request->pointer, next->second);
  // Both outputs are set after this check, so they keep their values when nothing is found.
  if (item == nullptr || PrvGetPrimary(item->bytes, &primary) != SVC_OK) return SVC_NOT_FOUND;
  *record = next->second;
  *serial = primary.serialNumber;
  return SVC_OK;
}

bool PrvHoldsVirtualPrimary(const _tagDTBRQU* request, uint32_t record) {
  const SVC_TAGGED_LIST* own = VirtualRecords(request);
  if (own == nullptr || !HoldsRecords(own)) return false;
  // This asks the list itself, since a read through DtbClsReadObjectRecord also succeeds, with
  // zeros, for virtual numbers that were never written.
  const VirtualRecord* item = FindVirtual(*request->pointer, record);
  DTBOBJ_PRI primary{};
  return item != nullptr && PrvGetPrimary(item->bytes, &primary) == SVC_OK &&
         primary.kind == DTB_KIND_PRIMARY;
}

void PrvReleaseVirtualRecords(DTBVIEW* view) {
  // With an index, the items and the table have to go together, or the table would point at freed
  // blocks. A view without one has just the list to release.
  if (view->virtualIndex != nullptr) {
    PrvReleaseIndexedList(&view->virtualRecords, &view->virtualIndex->records);
    delete view->virtualIndex;
    // The null lets a later write start a new index, and makes a second call take the plain path
    // below.
    view->virtualIndex = nullptr;
    return;
  }
  SUP_IGNORE_STATUS(SvcReleaseTaggedList(&view->virtualRecords));
}

uint32_t DtbClsReadPrimary(const _tagDTBRQU* request, const SVC_GUID* objectId,
                           DTBOBJ_PRI* primary) {
  uint32_t record = DTB_NO_RECORD;
  uint32_t status = DtbClsGetRecordId(objectId, &record);
  if (status != SVC_OK) return status;
  uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
  status = DtbClsReadObjectRecord(request, record, bytes);
  if (status != SVC_OK) return status;
  // Decoded into a local, so the caller's struct changes just when both the decoding and the check
  // against the id have passed.
  DTBOBJ_PRI read{};
  status = PrvGetPrimary(bytes, &read);
  if (status != SVC_OK) return status;
  status = DtbClsCheckPrimaryRecord(objectId, read);
  if (status != SVC_OK) return status;
  *primary = read;
  return SVC_OK;
}

uint32_t DtbClsWritePrimary(const _tagDTBRQU* request, const SVC_GUID* objectId,
                            const DTBOBJ_PRI* primary) {
  uint32_t record = DTB_NO_RECORD;
  uint32_t status = DtbClsGetRecordId(objectId, &record);
  if (status != SVC_OK) return status;
  // The check is made against the record handed in, not the stored one: its kind and serial must
  // fit the id, or nothing is written.
  status = DtbClsCheckPrimaryRecord(objectId, *primary);
  if (status != SVC_OK) return status;
  uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
  status = PrvPutPrimary(*primary, bytes);
  if (status != SVC_OK) return status;
  return DtbClsWriteObjectRecord(request, record, bytes);
}

uint32_t DtbClsReadInstanceRecord(const _tagDTBRQU*, uint32_t record, uint8_t* buffer) {
  return PrvHealOnDamage(SvcReadRecord(InstanceFile(), record, buffer));
}

uint32_t DtbClsWriteInstanceRecord(const _tagDTBRQU*, uint32_t record, const uint8_t* data) {
  return SvcWriteRecord(InstanceFile(), record, data);
}

uint32_t DtbClsAllocateInstanceRecord(const _tagDTBRQU*, uint32_t* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  return PrvHealOnDamage(SvcAllocateRecord(InstanceFile(), record));
}

uint32_t DtbClsReleaseInstanceRecord(const _tagDTBRQU*, uint32_t record) {
  return SvcReleaseRecord(InstanceFile(), record);
}

// Joins the primary's part and the chained name records into at most size - 1 bytes and a
// terminator. A longer name is cut and still returns success. The terminator is written last, so
// the buffer is a string just after SVC_OK.
uint32_t PrvReadObjectName(const _tagDTBRQU* request, const SVC_GUID* objectId,
                           const DTBOBJ_PRI& primary, uint32_t size, char* name) {
  if (name == nullptr || size == 0 || objectId == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t used = 0;
  const auto append = [&](const char* part) {
    const size_t bytes = std::strlen(part);
    // The bytes used never pass size - 1, so this cannot wrap: with size 100 and a first part of
    // 55 bytes, 44 are left.
    const size_t room = size - 1 - used;
    const size_t take = bytes < room ? bytes : room;
    std::memcpy(name + used, part, take);
    used += static_cast<uint32_t>(take);
  };
  append(primary.name);
  // Raised before each comparison, so the first name record must carry 1, as PrvSplitName numbers
  // them.
  uint32_t sequence = 0;
  // A full buffer ends the walk, and the records after that point are neither read nor checked.
  for (uint32_t next = primary.firstName; next != DTB_NO_RECORD && used < size - 1;) {
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    uint32_t status = DtbClsReadObjectRecord(request, next, bytes);
    if (status != SVC_OK) return status;
    DTBOBJ_NAM part{};
    status = PrvGetNameRecord(bytes, &part);
    if (status != SVC_OK) return status;
    status = DtbClsCheckNameRecord(part);
    if (status != SVC_OK) return status;
    // The sequence and the owner keep a chain that loops or strays into another object's
    // records from being read as this name.
    if (part.sequence != ++sequence || part.objectId.data[3] != objectId->data[3] ||
        part.objectId.data[2] != primary.serialNumber)
      return SVC_DAMAGED;
    append(part.name);
    next = part.next;
  }
  name[used] = '\0';
  return SVC_OK;
}
