// Instances: entries gathered in a session's current record and linked into their objects'
// slots once the record is written, the slot walk over an object's primary and overflow
// records, reading, enumerating, verifying and deleting instances.
#include <atomic>
#include <cstring>

#include "dbsxcount_int.h"
#include "dbsxins_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/guid.h"
#include "sup/handle.h"
#include "sup/record.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

DTB_GLOBALS& G() {
  return DtbGlobals();
}

const _tagDTBRQU* Engine() {
  return &G().globalRequest;
}

bool Valid(const SVC_GUID& id) {
  return EntCheckObjectId(&id) == SVC_OK;
}

bool IsZero(const SVC_GUID& id) {
  return SvcIsNullGuid(&id) != 0;
}

// Record numbers first, then entry indexes: the media index and key do not take part.
bool SameInstance(const SVC_GUID& a, const SVC_GUID& b) {
  return PrvInstanceRecord(a) == PrvInstanceRecord(b) &&
         PrvInstanceEntryIndex(a) == PrvInstanceEntryIndex(b);
}

SVC_GUID MakeInstanceId(uint32_t record, uint32_t entry, uint32_t media, const uint32_t key[2]) {
  return SVC_GUID{{record, entry | (media << 16), key[0], key[1]}};
}

// A slot is in use while its session knows it; every other slot may be reused.
bool InUse(const SVC_GUID& id) {
  return !IsZero(id) && PrvCheckInstance(&id) == SVC_OK;
}

// An overflow record of the chain, read and checked for its kind.
uint32_t ReadOverflow(const _tagDTBRQU* request, uint32_t record, uint8_t* bytes,
                      DTBOBJ_INS* overflow) {
  const uint32_t status = DtbClsReadObjectRecord(request, record, bytes);
  if (status != SVC_OK) return status;
  PrvGetInstanceOverflow(bytes, overflow);
  return DtbClsCheckInstanceRecord(*overflow);
}

// Visits the slots of an object in enumeration order, ordinals from 1, until the visitor
// returns true. An overflow record that cannot be read ends the walk with its status.
template <typename Visit>
uint32_t WalkSlots(const _tagDTBRQU* request, const DTBOBJ_PRI& primary, Visit visit) {
  uint32_t ordinal = 0;
  for (const SVC_GUID& id : primary.instanceIds) {
    if (visit(++ordinal, id)) return SVC_OK;
  }
  for (uint32_t next = primary.firstOverflow; next != DTB_NO_RECORD;) {
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    DTBOBJ_INS overflow{};
    const uint32_t status = ReadOverflow(request, next, bytes, &overflow);
    if (status != SVC_OK) return status;
    for (const SVC_GUID& id : overflow.instanceIds) {
      if (visit(++ordinal, id)) return SVC_OK;
    }
    next = overflow.next;
  }
  return SVC_OK;
}

uint32_t ReadInstanceEntry(const _tagDTBRQU* request, const SVC_GUID& id, uint8_t* record,
                           DTB_INSTANCE_ENTRY* entry) {
  const uint32_t status = DtbClsReadInstanceRecord(request, PrvInstanceRecord(id), record);
  if (status != SVC_OK) return status;
  PrvGetInstanceEntry(record, PrvInstanceEntryIndex(id), entry);
  return SVC_OK;
}

// Puts the id into the first free slot of the primary record or of the overflow chain, else
// into a new overflow record at the chain's front.
// A repair links into slots it cleared itself, before the sessions are loaded: there every
// slot that names an id is taken.
uint32_t LinkIntoSlots(const _tagDTBRQU* request, const SVC_GUID& objectId, DTBOBJ_PRI* primary,
                       const SVC_GUID& instanceId, bool relinking) {
  auto InUse = [relinking](const SVC_GUID& id) { return relinking ? !IsZero(id) : ::InUse(id); };
  for (SVC_GUID& slot : primary->instanceIds) {
    if (InUse(slot)) continue;
    slot = instanceId;
    return DtbClsWritePrimary(request, &objectId, primary);
  }
  uint32_t status = DtbClsWritePrimary(request, &objectId, primary);
  if (status != SVC_OK) return status;
  for (uint32_t next = primary->firstOverflow; next != DTB_NO_RECORD;) {
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    DTBOBJ_INS overflow{};
    status = ReadOverflow(request, next, bytes, &overflow);
    if (status != SVC_OK) return status;
    for (SVC_GUID& slot : overflow.instanceIds) {
      if (InUse(slot)) continue;
      slot = instanceId;
      PrvPutInstanceOverflow(overflow, bytes);
      return DtbClsWriteObjectRecord(request, next, bytes);
    }
    next = overflow.next;
  }
  uint32_t record = DTB_NO_RECORD;
  status = DtbClsAllocateObjectRecord(request, &record);
  if (status != SVC_OK) return status;
  DTBOBJ_INS overflow{};
  overflow.kind = DTB_KIND_INSTANCE_OVERFLOW;
  overflow.objectId = objectId;
  overflow.next = primary->firstOverflow;
  overflow.instanceIds[0] = instanceId;
  uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
  PrvPutInstanceOverflow(overflow, bytes);
  status = DtbClsWriteObjectRecord(request, record, bytes);
  if (status == SVC_OK) {
    const uint32_t previous = primary->firstOverflow;
    primary->firstOverflow = record;
    status = DtbClsWritePrimary(request, &objectId, primary);
    if (status != SVC_OK) primary->firstOverflow = previous;
  }
  if (status != SVC_OK) SUP_IGNORE_STATUS(DtbClsReleaseObjectRecord(request, record));
  return status;
}

// Clears the first slot naming the id and writes the record that held it; no match writes
// nothing. `found` tells whether a slot was cleared.
uint32_t UnlinkFromSlots(const _tagDTBRQU* request, const SVC_GUID& objectId,
                         const SVC_GUID& instanceId, bool* found) {
  *found = false;
  DTBOBJ_PRI primary{};
  uint32_t status = DtbClsReadPrimary(request, &objectId, &primary);
  if (status != SVC_OK) return status;
  for (SVC_GUID& slot : primary.instanceIds) {
    if (IsZero(slot) || !SameInstance(slot, instanceId)) continue;
    slot = SVC_GUID{};
    *found = true;
    return DtbClsWritePrimary(request, &objectId, &primary);
  }
  for (uint32_t next = primary.firstOverflow; next != DTB_NO_RECORD;) {
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    DTBOBJ_INS overflow{};
    status = ReadOverflow(request, next, bytes, &overflow);
    if (status != SVC_OK) return status;
    for (SVC_GUID& slot : overflow.instanceIds) {
      if (IsZero(slot) || !SameInstance(slot, instanceId)) continue;
      slot = SVC_GUID{};
      *found = true;
      PrvPutInstanceOverflow(overflow, bytes);
      return DtbClsWriteObjectRecord(request, next, bytes);
    }
    next = overflow.next;
  }
  return SVC_OK;
}

DTB_SESSION_ENTRY* SessionOf(const DTB_SESSION_CONTEXT* context) {
  DTB_SESSION_ENTRY* entry = nullptr;
  if (!Valid(context->sessionId)) return nullptr;
  if (LclFindSessionByObjectId(&context->sessionId, &entry) != SVC_OK) return nullptr;
  return entry;
}

uint32_t SlotOfMedia(DTB_SESSION_PROPERTY_DATA* property, const SVC_GUID& mediaId,
                     uint32_t* index) {
  for (uint32_t i = 0; i < DTB_SESSION_MEDIA; ++i) {
    if (!DtbSameObjectId(property->media[i], mediaId)) continue;
    *index = i;
    return SVC_OK;
  }
  for (uint32_t i = 0; i < DTB_SESSION_MEDIA; ++i) {
    if (Valid(property->media[i])) continue;
    property->media[i] = mediaId;
    *index = i;
    return SVC_OK;
  }
  return DTB_STATUS_SESSION_MEDIA_FULL;
}

uint32_t WriteSessionProperty(const DTB_SESSION_ENTRY& entry) SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t bytes[DTB_SESSION_PROPERTY_BYTES];
  PrvPutSessionProperty(entry.property, bytes);
  return DtbClsPutProperty(Engine(), &entry.header.tag, DTB_SESSION_PROPERTY, sizeof bytes,
                           DTB_PUT_AS_RECORD, bytes);
}

uint32_t StartRecord(DTB_SESSION_CONTEXT* context, DTB_SESSION_ENTRY* entry,
                     const SVC_GUID& mediaId) SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_SESSION_PROPERTY_DATA before = entry->property;
  uint32_t media = 0;
  uint32_t status = SlotOfMedia(&entry->property, mediaId, &media);
  if (status != SVC_OK) return status;
  uint32_t record = DTB_NO_RECORD;
  status = DtbClsAllocateInstanceRecord(Engine(), &record);
  if (status != SVC_OK) {
    entry->property = before;
    return status;
  }
  std::memset(context->current, 0, sizeof context->current);
  std::memset(context->unlinked, 0, sizeof context->unlinked);
  DTB_INSTANCE_HEADER header{DTB_KIND_INSTANCE,
                             entry->property.lastRecord,
                             entry->property.recordCount,
                             mediaId,
                             {entry->property.key[0], entry->property.key[1]}};
  PrvPutInstanceHeader(header, context->current);
  entry->property.recordCount += 1;
  entry->property.lastRecord = record;
  status = WriteSessionProperty(*entry);
  if (status == SVC_OK) status = DtbClsWriteInstanceRecord(Engine(), record, context->current);
  if (status != SVC_OK) {
    entry->property = before;
    SUP_IGNORE_STATUS(DtbClsReleaseInstanceRecord(Engine(), record));
    return status;
  }
  context->entryCount = 0;
  context->mediaIndex = media;
  return SVC_OK;
}

// Links the record's entries made since it was last written; an entry that cannot be linked
// is cleared from the record again, so that no written entry lacks its slot.
uint32_t LinkWrittenEntries(DTB_SESSION_CONTEXT* context, const DTB_SESSION_ENTRY& entry,
                            uint32_t record) {
  uint32_t first = SVC_OK;
  bool cleared = false;
  for (uint32_t i = 0; i < DTB_INSTANCE_ENTRIES; ++i) {
    if (context->unlinked[i] == 0) continue;
    context->unlinked[i] = 0;
    DTB_INSTANCE_ENTRY item{};
    PrvGetInstanceEntry(context->current, i, &item);
    const SVC_GUID id = MakeInstanceId(record, i, context->mediaIndex, entry.property.key);
    const uint32_t status = PrvAddObjectInstanceEx(context, &item.objectId, &id,
                                                   entry.property.time, context->flagMask[i]);
    if (status == SVC_OK) continue;
    if (first == SVC_OK) first = status;
    PrvPutInstanceEntry(DTB_INSTANCE_ENTRY{}, i, context->current);
    cleared = true;
  }
  if (cleared) {
    const uint32_t status = DtbClsWriteInstanceRecord(Engine(), record, context->current);
    if (status != SVC_OK)
      Msg(TRACE_CRITICAL, "Dtb: Instance record %u keeps entries without objects %e", record,
          status);
  }
  return first;
}

}  // namespace

void PrvPutInstanceHeader(const DTB_INSTANCE_HEADER& header, uint8_t* record) {
  bytes::PutU32(record, header.kind);
  bytes::PutU32(record + 4, header.previous);
  bytes::PutU32(record + 8, header.sequence);
  DtbPutObjectId(record + 12, header.mediaId);
  bytes::PutU32(record + 28, header.key[0]);
  bytes::PutU32(record + 32, header.key[1]);
  std::memset(record + 36, 0, 16);
}

void PrvGetInstanceHeader(const uint8_t* record, DTB_INSTANCE_HEADER* header) {
  header->kind = bytes::GetU32(record);
  header->previous = bytes::GetU32(record + 4);
  header->sequence = bytes::GetU32(record + 8);
  header->mediaId = DtbGetObjectId(record + 12);
  header->key[0] = bytes::GetU32(record + 28);
  header->key[1] = bytes::GetU32(record + 32);
}

void PrvPutInstanceEntry(const DTB_INSTANCE_ENTRY& entry, uint32_t index, uint8_t* record) {
  uint8_t* at = record + DTB_INSTANCE_ENTRIES_AT + index * DTB_INSTANCE_ENTRY_BYTES;
  DtbPutObjectId(at, entry.objectId);
  DtbPutObjectId(at + 16, entry.parentId);
  bytes::PutU16(at + 32, entry.flags);
  bytes::PutU16(at + 34, entry.check);
  bytes::PutU32(at + 36, entry.attribute1);
  bytes::PutU32(at + 40, entry.attribute2);
  bytes::PutU64(at + 44, entry.dataSize);
  bytes::PutU64(at + 52, entry.position);
}

void PrvGetInstanceEntry(const uint8_t* record, uint32_t index, DTB_INSTANCE_ENTRY* entry) {
  const uint8_t* at = record + DTB_INSTANCE_ENTRIES_AT + index * DTB_INSTANCE_ENTRY_BYTES;
  entry->objectId = DtbGetObjectId(at);
  entry->parentId = DtbGetObjectId(at + 16);
  entry->flags = bytes::GetU16(at + 32);
  entry->check = bytes::GetU16(at + 34);
  entry->attribute1 = bytes::GetU32(at + 36);
  entry->attribute2 = bytes::GetU32(at + 40);
  entry->dataSize = bytes::GetU64(at + 44);
  entry->position = bytes::GetU64(at + 52);
}

static_assert(uint32_t{DTB_INSTANCE_ENTRIES_AT} +
                  uint32_t{DTB_INSTANCE_ENTRIES} * uint32_t{DTB_INSTANCE_ENTRY_BYTES} ==
              uint32_t{DTB_INSTANCE_RECORD_BYTES});

// ---- Adding ----

uint32_t DtbClsAddInstanceEx(DTB_SESSION_CONTEXT* context, const SVC_GUID* objectId,
                             const DTBINSTANCE* instance, uint32_t flagMask, SVC_GUID* instanceId) {
  if (context == nullptr || objectId == nullptr || instance == nullptr || instanceId == nullptr) {
    Msg(TRACE_CRITICAL, "Dtb: Invalid param passed to add instance");
    return SVC_BAD_ARGUMENT;
  }
  DTB_SESSION_ENTRY* entry = SessionOf(context);
  if (entry == nullptr || entry->open == 0) return SVC_BAD_ARGUMENT;
  uint32_t status = DtbClsReadPrimary(Engine(), objectId, &context->primary);
  if (status != SVC_OK) return status;
  if (context->entryCount != DTB_NO_RECORD) {
    DTB_INSTANCE_HEADER header{};
    PrvGetInstanceHeader(context->current, &header);
    if (!DtbSameObjectId(header.mediaId, instance->mediumObjectId)) {
      status = LclFlushInstanceRecord(context);
      if (status != SVC_OK) return status;
    }
  }
  if (context->entryCount == DTB_NO_RECORD) {
    status = StartRecord(context, entry, instance->mediumObjectId);
    if (status != SVC_OK) return status;
  }
  const uint32_t index = context->entryCount;
  DTB_INSTANCE_ENTRY item{*objectId,
                          context->primary.parentObjectId,
                          static_cast<uint16_t>(instance->firstVersion),
                          static_cast<uint16_t>(instance->secondVersion),
                          instance->writerWord1,
                          instance->writerWord2,
                          instance->dataSize,
                          instance->location};
  PrvPutInstanceEntry(item, index, context->current);
  context->unlinked[index] = 1;
  context->flagMask[index] = flagMask;
  context->entryCount = index + 1;
  *instanceId =
      MakeInstanceId(entry->property.lastRecord, index, context->mediaIndex, entry->property.key);
  if (context->entryCount == DTB_INSTANCE_ENTRIES) return LclFlushInstanceRecord(context);
  return SVC_OK;
}

uint32_t DtbClsAddInstance(SVC_HANDLE session, const SVC_GUID* objectId,
                           const DTBINSTANCE* instance, SVC_GUID* instanceId) {
  uint32_t status = SVC_OK;
  const PrvPinnedSession context = PrvPinSession(0, session, &status);
  if (!context.held()) return status;
  return DtbClsAddInstanceEx(context.get(), objectId, instance, 0, instanceId);
}

uint32_t PrvAddObjectInstanceEx(DTB_SESSION_CONTEXT* context, const SVC_GUID* objectId,
                                const SVC_GUID* instanceId, uint32_t time, uint32_t flagMask) {
  if (context == nullptr || objectId == nullptr || instanceId == nullptr) {
    Msg(TRACE_CRITICAL, "Dtb: Invalid param passed to add object instance");
    return SVC_BAD_ARGUMENT;
  }
  DTBOBJ_PRI* primary = &context->primary;
  uint32_t status = DtbClsReadPrimary(Engine(), objectId, primary);
  if (status != SVC_OK) return status;
  primary->flags &= ~flagMask;
  if (time > primary->backupTime) primary->backupTime = time;
  status = LinkIntoSlots(Engine(), *objectId, primary, *instanceId, context->relinking != 0);
  if (status != SVC_OK) return status;
  if (context->parents == nullptr)
    return DtbClsAdjustParentCount(Engine(), &primary->parentObjectId, 1);
  return PrvAdjustParentCount(Engine(), context->parents, &primary->parentObjectId, 1);
}

uint32_t PrvAddObjectInstance(DTB_SESSION_CONTEXT* context, const SVC_GUID* objectId,
                              const SVC_GUID* instanceId) {
  return PrvAddObjectInstanceEx(context, objectId, instanceId, 0, 0);
}

uint32_t LclFlushInstanceRecord(DTB_SESSION_CONTEXT* context) {
  if (context == nullptr) {
    Msg(TRACE_CRITICAL, "Dtb: Invalid param passed to flush instance record");
    return SVC_BAD_ARGUMENT;
  }
  if (context->entryCount == DTB_NO_RECORD) return SVC_OK;
  DTB_SESSION_ENTRY* entry = SessionOf(context);
  if (entry == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t record = entry->property.lastRecord;
  uint32_t status = DtbClsWriteInstanceRecord(Engine(), record, context->current);
  // The record reaches the file before any object slot names its entries: the object file's
  // cache may be written back first, and a slot must never outlive a lost entry.
  if (status == SVC_OK) status = SvcFlushRecordCache(G().fileInstance);
  if (status != SVC_OK) return status;
  context->entryCount = DTB_NO_RECORD;
  status = LinkWrittenEntries(context, *entry, record);
  if (context->parents != nullptr && context->parents->nodeCount > DTB_PARENT_TREE_LIMIT + 1) {
    const uint32_t counted = PrvFlushParentTree(Engine(), context->parents);
    if (status == SVC_OK) status = counted;
  }
  return status;
}

uint32_t LclFlushSession(DTB_SESSION_CONTEXT* context) {
  uint32_t status = LclFlushInstanceRecord(context);
  if (status != SVC_OK) return status;
  if (context->parents != nullptr) status = PrvFlushParentTree(Engine(), context->parents);
  return status;
}

uint32_t PrvFlushSession(SVC_HANDLE session) {
  uint32_t status = SVC_OK;
  const PrvPinnedSession context = PrvPinSession(0, session, &status);
  if (!context.held()) return status;
  return LclFlushSession(context.get());
}

// ---- Reading ----

uint32_t PrvCheckClientInstanceId(const SVC_GUID* instanceId) {
  if (instanceId == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_GUID& id = *instanceId;
  if (PrvInstanceEntryIndex(id) >= DTB_INSTANCE_ENTRIES ||
      PrvInstanceMediaIndex(id) >= DTB_SESSION_MEDIA)
    return DTB_STATUS_BAD_OBJECT;
  uint8_t record[DTB_INSTANCE_RECORD_BYTES];
  if (DtbClsReadInstanceRecord(Engine(), PrvInstanceRecord(id), record) != SVC_OK)
    return DTB_STATUS_BAD_OBJECT;
  DTB_INSTANCE_HEADER header{};
  PrvGetInstanceHeader(record, &header);
  if (header.kind != DTB_KIND_INSTANCE || header.key[0] != id.data[2] ||
      header.key[1] != id.data[3])
    return DTB_STATUS_BAD_OBJECT;
  return SVC_OK;
}

uint32_t DtbClsGetInstance(const _tagDTBRQU* request, const SVC_GUID* instanceId,
                           DTBINSTANCE* instance) {
  if (request == nullptr || instanceId == nullptr || instance == nullptr) return SVC_BAD_ARGUMENT;
  *instance = DTBINSTANCE{};
  instance->instanceId = *instanceId;
  uint8_t record[DTB_INSTANCE_RECORD_BYTES];
  DTB_INSTANCE_ENTRY entry{};
  uint32_t status = ReadInstanceEntry(request, *instanceId, record, &entry);
  if (status != SVC_OK) return status;
  if (IsZero(entry.objectId)) return SVC_NOT_FOUND;
  instance->objectId = entry.objectId;
  instance->firstVersion = entry.flags;
  instance->secondVersion = entry.check;
  instance->location = entry.position;
  instance->dataSize = entry.dataSize;
  instance->writerWord1 = entry.attribute1;
  instance->writerWord2 = entry.attribute2;
  if (entry.position == 0 || entry.check == 0) {
    PrvHealDatabase(DTB_STATUS_INSTANCE_DAMAGED);
    return DTB_STATUS_INSTANCE_DAMAGED;
  }
  return PrvGetInstanceInfo(instanceId, instance);
}

uint32_t DtbClsGetNextInstance(const _tagDTBRQU* request, const SVC_GUID* objectId,
                               uint32_t* position, DTBINSTANCE* instance) {
  if (request == nullptr || objectId == nullptr || position == nullptr || instance == nullptr)
    return SVC_BAD_ARGUMENT;
  if (*position == DTB_NO_RECORD) return SVC_NOT_FOUND;
  DTBOBJ_PRI primary{};
  uint32_t status = DtbClsReadPrimary(request, objectId, &primary);
  if (status != SVC_OK) return status;
  const uint32_t after = *position;
  bool found = false;
  status = WalkSlots(request, primary, [&](uint32_t ordinal, const SVC_GUID& id) {
    if (ordinal <= after || !InUse(id)) return false;
    if (DtbClsGetInstance(request, &id, instance) != SVC_OK) return false;
    *position = ordinal;
    found = true;
    return true;
  });
  if (status != SVC_OK) return status;
  if (found) return SVC_OK;
  *position = DTB_NO_RECORD;
  return SVC_NOT_FOUND;
}

uint32_t DtbClsHasValidInstance(const _tagDTBRQU* request, const DTBOBJ_PRI* primary) {
  if (request == nullptr || primary == nullptr) return SVC_BAD_ARGUMENT;
  bool found = false;
  const uint32_t status = WalkSlots(request, *primary, [&](uint32_t, const SVC_GUID& id) {
    found = InUse(id);
    return found;
  });
  if (status != SVC_OK) return status;
  return found ? SVC_OK : SVC_NOT_FOUND;
}

uint32_t PrvVisitInstanceIds(const _tagDTBRQU* request, const DTBOBJ_PRI* primary,
                             DTB_INSTANCE_VISIT visit, void* data) {
  if (request == nullptr || primary == nullptr || visit == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t result = SVC_OK;
  const uint32_t status = WalkSlots(request, *primary, [&](uint32_t, const SVC_GUID& id) {
    if (InUse(id)) result = visit(data, id);
    return result != SVC_OK;
  });
  return status != SVC_OK ? status : result;
}

uint32_t DtbClsGetNumberOfInstances(const _tagDTBRQU* request, const DTBOBJ_PRI* primary,
                                    uint32_t* count) {
  if (request == nullptr || primary == nullptr || count == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t inUse = 0;
  const uint32_t status = WalkSlots(request, *primary, [&](uint32_t, const SVC_GUID& id) {
    if (InUse(id)) ++inUse;
    return false;
  });
  *count = inUse;
  return status;
}

uint32_t PrvUpdateInstanceVerified(const _tagDTBRQU* request, const SVC_GUID* instanceId) {
  if (request == nullptr || instanceId == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t record[DTB_INSTANCE_RECORD_BYTES];
  DTB_INSTANCE_ENTRY entry{};
  uint32_t status = ReadInstanceEntry(request, *instanceId, record, &entry);
  if (status != SVC_OK) return status;
  if (IsZero(entry.objectId)) return SVC_NOT_FOUND;
  entry.flags |= DTB_INSTANCE_VERIFIED;
  PrvPutInstanceEntry(entry, PrvInstanceEntryIndex(*instanceId), record);
  return DtbClsWriteInstanceRecord(request, PrvInstanceRecord(*instanceId), record);
}

// ---- Deleting ----

// The instance's parent count goes down with the entry: counts rose when it was linked.
uint32_t PrvDeleteInstance(const _tagDTBRQU* request, const SVC_GUID* instanceId,
                           DTB_SESSION_CONTEXT* context) {
  if (request == nullptr || instanceId == nullptr || context == nullptr) return SVC_BAD_ARGUMENT;
  const SVC_GUID& id = *instanceId;
  const uint32_t index = PrvInstanceEntryIndex(id);
  if (index >= DTB_INSTANCE_ENTRIES) return SVC_BAD_ARGUMENT;
  DTB_SESSION_ENTRY* session = SessionOf(context);
  if (session != nullptr && context->entryCount != DTB_NO_RECORD &&
      PrvInstanceRecord(id) == session->property.lastRecord && context->unlinked[index] != 0) {
    // Not yet written nor linked: it leaves the buffer and nothing else knows it.
    context->unlinked[index] = 0;
    PrvPutInstanceEntry(DTB_INSTANCE_ENTRY{}, index, context->current);
    return SVC_OK;
  }
  DTB_INSTANCE_ENTRY entry{};
  uint32_t status = ReadInstanceEntry(request, id, context->scratch, &entry);
  if (status != SVC_OK) return status;
  if (IsZero(entry.objectId)) return SVC_OK;
  PrvPutInstanceEntry(DTB_INSTANCE_ENTRY{}, index, context->scratch);
  status = DtbClsWriteInstanceRecord(request, PrvInstanceRecord(id), context->scratch);
  if (status != SVC_OK) return status;
  if (session != nullptr && context->entryCount != DTB_NO_RECORD &&
      PrvInstanceRecord(id) == session->property.lastRecord)
    PrvPutInstanceEntry(DTB_INSTANCE_ENTRY{}, index, context->current);
  bool found = false;
  status = UnlinkFromSlots(request, entry.objectId, id, &found);
  if (status != SVC_OK || !found) return status;
  if (context->parents != nullptr)
    return PrvAdjustParentCount(request, context->parents, &entry.parentId, -1);
  return DtbClsAdjustParentCount(request, &entry.parentId, -1);
}

uint32_t DtbClsDeleteInstance(const _tagDTBRQU* request, const SVC_GUID* instanceId) {
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status = SvcAllocateHandle(HANDLE_TYPE_DTB_SESSION, sizeof(DTB_SESSION_CONTEXT),
                                      "Dtb: Session", &handle, &object);
  if (status != SVC_OK) return status;
  auto* context = static_cast<DTB_SESSION_CONTEXT*>(object);
  context->entryCount = DTB_NO_RECORD;
  status = PrvDeleteInstance(request, instanceId, context);
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_DTB_SESSION, handle));
  return status;
}
