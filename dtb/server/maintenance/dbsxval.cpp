// Validation of the catalog files: one read-only pass over each record file and the object
// index that checks every record and every link between records, counts what it finds and
// writes its report under trace class DTB. The record checks serve the repair as well.
//
// Every chain a check follows is bounded: names by the engine's own longest name, parents by
// 4096 levels, instance groups by 1000 records, session chains by their record count.
#include <cstring>
#include <new>
#include <optional>

#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dbsxval_int.h"
#include "dtb/class.h"
#include "sup/bytes.h"
#include "sup/format.h"
#include "sup/index.h"
#include "sup/lockguard.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/record.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/transfer.h"

namespace {

constexpr char kRecordTag[] = "Dtb: Catalog repair data record";
// Both numbers are filled in by PrvValRaiseUiEvent in mode 1: first the position of the walk, then
// the total.
constexpr char kProgress[] = "Processing Record %9u of %9u records";
// Distance between two progress lines in the trace: 100000 entries for the object file and the
// object index, 10000 for the property and instance files. The status line itself is renewed for
// each entry.
constexpr uint32_t kEveryObject = 100000;
constexpr uint32_t kEveryOther = 10000;
constexpr uint32_t kControlName = 0x1E00A9;
// The position in this table is the category number that also indexes categories and lists of the
// tracker. A changed order would file control objects under the wrong list.
constexpr uint32_t kCategoryNames[DTB_VAL_CATEGORIES] = {0x1E00AA, 0x1E00B2, 0x1E00B3, 0x1E00B4,
                                                         0x1E00B5};
constexpr uint32_t kSessionProperty = DTB_SESSION_PROPERTY;
// Byte offsets in a property record. The owner's id fills bytes 4 to 19, so the property id
// follows at 20 and the property's own data at 24.
constexpr uint32_t kPropertyOwner = 4;
constexpr uint32_t kPropertyId = 20;
constexpr uint32_t kPropertyData = 24;
// Byte offsets in an instance record. The medium's object id fills bytes 12 to 27, and the two
// words at 28 are the key that ties the record to its session.
constexpr uint32_t kInstanceNext = 4;
constexpr uint32_t kInstanceSequence = 8;
constexpr uint32_t kInstanceMedium = 12;
constexpr uint32_t kInstanceKey = 28;

DTB_GLOBALS& G() {
  return DtbGlobals();
}

// Four zero words mean "no object". Record 0 is a real record, so a test of data[3] alone would
// take an id of record 0 for a null one.
bool IsNull(const SVC_GUID& id) {
  return id.data[0] == 0 && id.data[1] == 0 && id.data[2] == 0 && id.data[3] == 0;
}

// Compares all four words, while the record checks below match an object by its record number in
// data[3] and its serial number in data[2].
bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

uint32_t ReadObject(uint32_t record, uint8_t* bytes) {
  return SvcReadRecord(G().fileObject, record, bytes);
}

// The primary record at the number, when it is one.
uint32_t ReadPrimaryAt(uint32_t record, DTBOBJ_PRI* primary, uint32_t* kind) {
  uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
  uint32_t status = ReadObject(record, bytes);
  // A failed read is passed on as it is and leaves *kind alone, so callers set it to zero first.
  // DTB_VAL_FAILED means that the slot was read but holds no usable primary; several callers log
  // the found kind just in that case.
  if (status != SVC_OK) return status;
  *kind = bytes::GetU32(bytes);
  if (*kind != DTB_KIND_PRIMARY) return DTB_VAL_FAILED;
  // When the primary cannot be unpacked, *kind is already DTB_KIND_PRIMARY, so a caller's message
  // can name the primary kind and still report a failure.
  return PrvGetPrimary(bytes, primary) == SVC_OK ? SVC_OK : DTB_VAL_FAILED;
}

// ---- Checks of the object file ----

uint32_t ValidateInstanceGroups(uint32_t record, const DTBOBJ_PRI& primary) {
  // Goes from the primary down its overflow chain and demands that each group names this primary
  // as its owner. The serial number must match as well as the record number, because a slot number
  // alone does not show that the slot still holds the same object.
  uint32_t link = primary.firstOverflow;
  for (uint32_t read = 0; link != DTB_NO_RECORD; ++read) {
    // Tested before the read, so a chain of exactly DTB_VAL_MAX_GROUPS groups passes, while a
    // longer one or a chain that runs in a circle ends here as corrupt.
    if (read == DTB_VAL_MAX_GROUPS) return DTB_VAL_FAILED;
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    uint32_t status = ReadObject(link, bytes);
    if (status != SVC_OK) return status;
    const uint32_t kind = bytes::GetU32(bytes);
    if (kind != DTB_KIND_INSTANCE_OVERFLOW) {
      Msg(DTB_TRACE, "        Invalid instance record at %lu. Encountered record type %x",
          static_cast<unsigned long>(link), kind);
      return DTB_VAL_FAILED;
    }
    DTBOBJ_INS group{};
    PrvGetInstanceOverflow(bytes, &group);
    if (group.objectId.data[3] != record || group.objectId.data[2] != primary.serialNumber) {
      Msg(DTB_TRACE, "        Orphaned instance record %lu in instance linkage",
          static_cast<unsigned long>(link));
      return DTB_VAL_FAILED;
    }
    link = group.next;
  }
  return SVC_OK;
}

// Walks from the owner's first link along the chain until this record (sound), the end or the
// bound (corrupt). `firstLink` picks the owner's chain, `kind` the kind of its records.
uint32_t WalkToRecord(uint32_t record, uint32_t owner, uint32_t ownerSerial, uint32_t kind,
                      uint32_t bound, const char* orphanFormat, const char* typeFormat) {
  // The check from the other side: it starts with a chained record and asks whether the owner it
  // names really reaches it. With an owner chain of 7, 9, 12 and record 12 to check, it reads 7
  // and 9 and stops when the link says 12. Record 12 itself is not read again.
  DTBOBJ_PRI primary{};
  uint32_t ownerKind = 0;
  uint32_t status = ReadPrimaryAt(owner, &primary, &ownerKind);
  // A read error goes back to the caller without a message; a slot that holds something other than
  // a usable primary is reported with its kind.
  if (status != SVC_OK && status != DTB_VAL_FAILED) return status;
  if (status == DTB_VAL_FAILED) {
    Msg(DTB_TRACE, typeFormat, ownerKind, static_cast<unsigned long>(owner));
    return DTB_VAL_FAILED;
  }
  if (primary.serialNumber != ownerSerial) {
    // The arguments have to fit the caller's format: the text for names takes the owner alone, the
    // one for instance groups takes the record and then the owner.
    if (kind == DTB_KIND_NAME) {
      Msg(DTB_TRACE, orphanFormat, static_cast<unsigned long>(owner));
    } else {
      Msg(DTB_TRACE, orphanFormat, static_cast<unsigned long>(record),
          static_cast<unsigned long>(owner));
    }
    return DTB_VAL_FAILED;
  }
  uint32_t link = kind == DTB_KIND_NAME ? primary.firstName : primary.firstOverflow;
  // Reaching this record ends the loop as sound. The end of the chain means that the owner does
  // not know the record, and the bound stops a chain that runs in a circle.
  for (uint32_t read = 0; link != record; ++read) {
    if (link == DTB_NO_RECORD || read == bound) return DTB_VAL_FAILED;
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    status = ReadObject(link, bytes);
    if (status != SVC_OK) return status;
    const uint32_t found = bytes::GetU32(bytes);
    if (found != kind) {
      Msg(DTB_TRACE, typeFormat, found, static_cast<unsigned long>(link));
      return DTB_VAL_FAILED;
    }
    // Name and instance overflow records both keep their next link at byte 20, which lets one loop
    // serve both kinds.
    link = bytes::GetU32(bytes + 20);
  }
  return SVC_OK;
}

uint32_t ValidateRecordIns(uint32_t record, const uint8_t* bytes) {
  DTBOBJ_INS group{};
  PrvGetInstanceOverflow(bytes, &group);
  return WalkToRecord(
      record, group.objectId.data[3], group.objectId.data[2], DTB_KIND_INSTANCE_OVERFLOW,
      DTB_VAL_MAX_GROUPS,
      "        Secondary instance record orphaned.  Record %lu does not belong to primary record "
      "%lu",
      "        Invalid record type %x encountered at record %lu while traversing secins chain.");
}

uint32_t ValidateRecordPrimary(DTB_VAL_TRACKER* t, uint32_t record, const uint8_t* bytes) {
  // The checks do not stop at the first failure: one record can raise several of the detail
  // counters, but the caller counts it as corrupt once. A read error inside a check counts like
  // damage.
  DTBOBJ_PRI primary{};
  bool corrupt = false;
  if (PrvGetPrimary(bytes, &primary) != SVC_OK) {
    // A head without its terminator: the name cannot be read at all.
    Msg(DTB_TRACE, "        Primary record with empty name");
    ++t->object.nameLinkages;
    return DTB_VAL_FAILED;
  }
  if (PrvValRecordPrimaryName(record, primary) != SVC_OK) {
    ++t->object.nameLinkages;
    corrupt = true;
  }
  if (PrvValRecordPrimaryParent(primary) != SVC_OK) {
    ++t->object.orphaned;
    corrupt = true;
  }
  // The flag sits on the object that is itself the link, not on the one it points to; the link id
  // is looked at only when it is set.
  if ((primary.flags & DTB_OBJECT_FLAG_LINK_TARGET) != 0 &&
      PrvValRecordPrimaryLink(primary) != SVC_OK) {
    ++t->object.links;
    corrupt = true;
  }
  if (ValidateInstanceGroups(record, primary) != SVC_OK) {
    ++t->object.instanceGroups;
    corrupt = true;
  }
  // Besides judging the class, this call collects control containers and control objects in the
  // tracker. It therefore also runs for a record that failed a check above.
  if (PrvValEvaluateRecordClass(t, record, primary) != SVC_OK) {
    ++t->object.classes;
    corrupt = true;
  }
  return corrupt ? DTB_VAL_FAILED : SVC_OK;
}

// Counts the record; true when it is active and to be checked.
template <typename Stats>
bool CountRecord(Stats* stats, uint32_t kind) {
  // Each slot read adds to allocated and to exactly one of null, deleted and active, so allocated
  // is the sum of the other three.
  ++stats->allocated;
  if (kind == DTB_VAL_NULL) {
    ++stats->null;
    return false;
  }
  if (kind == DTB_VAL_DELETED) {
    ++stats->deleted;
    return false;
  }
  ++stats->active;
  return true;
}

void ObjectRecordCallback(uint32_t record, uint8_t* bytes, void* context) {
  auto* t = static_cast<DTB_VAL_TRACKER*>(context);
  const uint32_t kind = bytes::GetU32(bytes);
  if (!CountRecord(&t->object, kind)) return;
  switch (kind) {
    case DTB_KIND_PRIMARY: {
      ++t->object.primaryCount;
      if (ValidateRecordPrimary(t, record, bytes) == SVC_OK) {
        ++t->object.primaryValid;
        break;
      }
      ++t->object.primaryCorrupt;
      // The name is copied raw from the record, since the primary may have been rejected for a
      // name without a terminator. The extra zero byte keeps the text terminated even then.
      char head[DTB_PRIMARY_NAME_BYTES + 1] = {};
      std::memcpy(head, bytes + 456, DTB_PRIMARY_NAME_BYTES);
      Msg(DTB_TRACE,
          "The previous object errors were brought to you by record %u, class %x, name %s", record,
          bytes::GetU32(bytes + 8), head);
      break;
    }
    case DTB_KIND_NAME:
      ++t->object.nameCount;
      ++(PrvValRecordName(record, bytes) == SVC_OK ? t->object.nameValid : t->object.nameCorrupt);
      break;
    case DTB_KIND_INSTANCE_OVERFLOW:
      ++t->object.groupCount;
      ++(ValidateRecordIns(record, bytes) == SVC_OK ? t->object.groupValid
                                                    : t->object.groupCorrupt);
      break;
    // An active record of an unknown kind is added to primaryCorrupt, which makes the object file
    // fail. That counter can therefore be higher than the count of primaries.
    default:
      Msg(DTB_TRACE, "        Unexpected record type %x for record ID %u", kind, record);
      ++t->object.primaryCorrupt;
      break;
  }
}

// ---- Property and instance files ----

uint32_t ValidateRecordProperty(DTB_VAL_TRACKER* t, const uint8_t* bytes) {
  // A property is sound when its owner's slot can be read, holds a primary and carries the serial
  // number from the owner id. The owner's fields are taken straight from the record bytes, so
  // damage to the owner's name does not make its properties orphans.
  const SVC_GUID owner = DtbGetObjectId(bytes + kPropertyOwner);
  uint8_t record[DTB_OBJECT_RECORD_BYTES];
  if (ReadObject(owner.data[3], record) != SVC_OK) {
    Msg(DTB_TRACE, "        Property orphaned without primary at %u", owner.data[3]);
    ++t->property.orphaned;
    return DTB_VAL_FAILED;
  }
  const uint32_t kind = bytes::GetU32(record);
  if (kind != DTB_KIND_PRIMARY) {
    Msg(DTB_TRACE, "        Orphaned without primary at %u.  Encountered type %x", owner.data[3],
        kind);
    ++t->property.orphaned;
    return DTB_VAL_FAILED;
  }
  if (bytes::GetU32(record + 4) != owner.data[2]) {
    Msg(DTB_TRACE, "        Property record is orphaned. Does not belong to primary record %lu",
        static_cast<unsigned long>(owner.data[3]));
    ++t->property.orphaned;
    return DTB_VAL_FAILED;
  }
  // The session property also opens the session in the tracker. That works only for an owner
  // waiting in the list of unused sessions, so a second session property of the same owner fails
  // here and counts as corrupt.
  if (bytes::GetU32(bytes + kPropertyId) == kSessionProperty) {
    return PrvValInitializeSessionControl(t, owner, bytes + kPropertyData);
  }
  return SVC_OK;
}

void PropertyRecordCallback(uint32_t record, uint8_t* bytes, void* context) {
  auto* t = static_cast<DTB_VAL_TRACKER*>(context);
  const uint32_t kind = bytes::GetU32(bytes);
  if (!CountRecord(&t->property, kind)) return;
  if (kind != DTB_KIND_PROPERTY) {
    Msg(DTB_TRACE, "        Unexpected record type %x for record ID %u", kind, record);
    ++t->property.corrupt;
    return;
  }
  ++t->property.count;
  if (ValidateRecordProperty(t, bytes) == SVC_OK) {
    ++t->property.valid;
    return;
  }
  ++t->property.corrupt;
  Msg(DTB_TRACE, "The previous property errors were brought to you by record %u, ID %x", record,
      bytes::GetU32(bytes + kPropertyId));
}

void InstanceRecordCallback(uint32_t record, uint8_t* bytes, void* context) {
  auto* t = static_cast<DTB_VAL_TRACKER*>(context);
  const uint32_t kind = bytes::GetU32(bytes);
  if (!CountRecord(&t->instance, kind)) return;
  if (kind != DTB_KIND_INSTANCE) {
    Msg(DTB_TRACE, "        Unexpected record type %x for record ID %u", kind, record);
    ++t->instance.corrupt;
    return;
  }
  ++t->instance.count;
  // Sessions come from the property pass, which must be complete before instance records are read;
  // otherwise sound records would count as orphaned.
  DTB_VAL_SESSION* session = PrvValFindSession(t, bytes);
  if (session == nullptr) {
    Msg(DTB_TRACE, "        Session not found for instance.");
    ++t->instance.orphaned;
    ++t->instance.corrupt;
    Msg(DTB_TRACE, "The previous instance errors were brought to you by record %u", record);
    return;
  }
  const uint32_t sequence = bytes::GetU32(bytes + kInstanceSequence);
  // highest is one more than the largest sequence seen, so it can be compared with the session's
  // record count. Sequences 0, 1 and 2 leave it at 3, with highestRecord naming the record of
  // sequence 2. A second record with sequence 2 changes nothing.
  if (sequence >= session->highest) {
    session->highest = sequence + 1;
    session->highestRecord = record;
  }
  // Valid here means that the record has a session. Its place in the session's chain is checked
  // later by ValidateInstanceChains.
  ++t->instance.valid;
}

// ---- Chains and the index ----

uint32_t ValidateDeletedRecordChain(SVC_HANDLE file, uint32_t recordBytes, uint32_t counted) {
  uint32_t link = DTB_NO_RECORD;
  uint32_t status = PrvValHeaderField(file, DTB_VAL_HEADER_FIRST_DELETED, &link);
  // When the walk counted no deleted records, the count in the file header is used, so a header
  // that claims deleted records still has to be backed by a chain.
  if (status == SVC_OK && counted == 0)
    status = PrvValHeaderField(file, DTB_VAL_HEADER_DELETED, &counted);
  if (status != SVC_OK) return status;
  void* block = nullptr;
  status = SvcAllocateMemory(recordBytes, 0, kRecordTag, &block);
  if (status != SVC_OK) return status;
  auto* bytes = static_cast<uint8_t*>(block);
  uint32_t remain = counted;
  // The count bounds the loop, so a circular chain ends too. With three records counted, a sound
  // chain gives three links and then DTB_NO_RECORD, leaving remain at 0.
  while (remain > 0 && link != DTB_NO_RECORD) {
    // An unreadable slot or one not marked deleted leaves link at that slot, so the test below
    // reports a chain without its end.
    if (SvcReadRecord(file, link, bytes) != SVC_OK || bytes::GetU32(bytes) != DTB_VAL_DELETED) {
      break;
    }
    link = bytes::GetU32(bytes + 4);
    --remain;
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  bool sound = true;
  // The two tests catch different damage. A link left over means a chain longer than the count, a
  // circle or a bad record; a rest in remain means deleted records that the chain does not reach.
  // A bad record in the middle gives both messages.
  if (link != DTB_NO_RECORD) {
    Msg(DTB_TRACE, "Deleted chain did not reach null termination");
    sound = false;
  }
  if (remain != 0) {
    Msg(DTB_TRACE, "%lu deleted records remain", static_cast<unsigned long>(remain));
    sound = false;
  }
  return sound ? SVC_OK : DTB_VAL_FAILED;
}

uint32_t ValidateInstanceChains(DTB_VAL_TRACKER* t) {
  uint32_t result = SVC_OK;
  for (DTB_VAL_SESSION& session : t->sessions) {
    bool sound = PrvValInstanceChain(&session) == SVC_OK;
    // The chain is compared with what the file walk saw. If the property says 3 records but a
    // record with sequence 3 carries the same key, highest is 4 and the session is corrupt.
    // Without an instance record seen for the session there is nothing to compare.
    if (sound && session.highestRecord != DTB_NO_RECORD) {
      sound = session.highest == session.property.recordCount && session.lastLink == DTB_NO_RECORD;
    }
    if (!sound) {
      ++t->corruptSessions;
      result = DTB_VAL_FAILED;
    }
  }
  return result;
}

bool KeySound(const uint8_t* key, uint32_t record) {
  // Compares the fields packed into the key with the primary it points to: parent record at byte
  // 0, serial number at 4, flags at 8 and class at 10. The class is not on a four-byte boundary,
  // hence the byte readers. Differences do not end the check, so one bad key can log several
  // lines.
  DTBOBJ_PRI primary{};
  uint32_t kind = 0;
  const uint32_t status = ReadPrimaryAt(record, &primary, &kind);
  if (status != SVC_OK) {
    Msg(DTB_TRACE, "        Invalid index. Cannot point to record of type %x", kind);
    return false;
  }
  bool sound = true;
  const uint32_t parent = bytes::GetU32(key);
  // Record 0 may have DTB_NO_RECORD as the parent in its key. The parent id in its primary need
  // not say the same: a null id has 0 in data[3], which is also the number of record 0.
  if (parent != primary.parentObjectId.data[3] && !(record == 0 && parent == DTB_NO_RECORD)) {
    Msg(DTB_TRACE, "        Parent object ID does not match expected value");
    sound = false;
  }
  if (bytes::GetU32(key + 4) != primary.serialNumber) {
    Msg(DTB_TRACE, "        Serial Number does not match expected value");
    sound = false;
  }
  if (bytes::GetU32(key + 10) != primary.classId) {
    Msg(DTB_TRACE, "        Class ID does not match expected value");
    sound = false;
  }
  const uint16_t flags = bytes::GetU16(key + 8);
  if (((flags & DTB_KEY_CONTAINER) != 0) != ((primary.flags & DTB_OBJECT_FLAG_CONTAINER) != 0)) {
    Msg(DTB_TRACE, "        Invalid container flag is set");
    sound = false;
  }
  // Objects in name spaces 3 and 4 must have the case flag in their key, and those in other name
  // spaces must not.
  const bool exact = primary.nameSpace == 3 || primary.nameSpace == 4;
  if (((flags & DTB_KEY_CASE_SENSITIVE) != 0) != exact) {
    Msg(DTB_TRACE, "        Invalid case flag is set");
    sound = false;
  }
  return sound;
}

uint32_t ValidateObjectIndex(DTB_VAL_TRACKER* t) {
  Msg(DTB_TRACE, "Validating object index records...");
  SVC_HANDLE cursor = 0;
  uint32_t status = SvcAllocateIndexCursor(G().indexObject, &cursor);
  if (status != SVC_OK) return status;
  uint8_t key[SVC_INDEX_MAX_KEY];
  uint32_t value = 0;
  // The loop ends on whatever status is not SVC_OK; which one it was is sorted out after the
  // cursor is released.
  for (status = SvcFindFirstIndexKey(cursor, key, &value); status == SVC_OK;
       status = SvcFindNextIndexKey(cursor, key, &value)) {
    ++t->keys;
    if (KeySound(key, value)) {
      ++t->keysValid;
    } else {
      ++t->keysCorrupt;
      Msg(DTB_TRACE, "The previous object index errors were brought to you by record %u", value);
    }
    // The total is given as 0, so progress lines of the index walk show just the running number of
    // the key.
    PrvValRaiseUiEvent(t, 1, kProgress, t->keys, 0);
    if (t->keys % kEveryObject == 0) Msg(DTB_TRACE, "%s", t->status);
  }
  SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
  // SVC_NOT_FOUND is the regular end of the index. Another status means that keys were left
  // unread, and adding it to keysCorrupt makes the index fail even if the keys read so far were
  // sound.
  if (status != SVC_NOT_FOUND) {
    Msg(DTB_TRACE, "Did not reach end of object index");
    ++t->keysCorrupt;
  }
  return t->keysCorrupt == 0 ? SVC_OK : DTB_VAL_FAILED;
}

// ---- The whole validation ----

// A walk over one record file with its callback, its deleted chain check and the failure
// lines; the file fails on any of them or a corrupt record.
uint32_t ValidateFile(DTB_VAL_TRACKER* t, SVC_HANDLE file, uint32_t recordBytes, uint32_t every,
                      DTB_VAL_RECORD_CALLBACK callback, const char* name, const uint32_t* deleted,
                      const uint32_t* corrupt) {
  // The deleted and corrupt counters come in as pointers because the callback raises them during
  // the walk; their values are read only after it. The chain check also runs when the walk broke
  // off, so the trace holds both results.
  bool failed = false;
  if (PrvValEnumRecordFile(t, file, 0, every, callback, t, kProgress) != SVC_OK) {
    Msg(DTB_TRACE, "Encountered error while enumerating %s file", name);
    failed = true;
  }
  if (ValidateDeletedRecordChain(file, recordBytes, *deleted) != SVC_OK) {
    Msg(DTB_TRACE, "Error in deleted record chain");
    failed = true;
  }
  return failed || *corrupt != 0 ? DTB_VAL_FAILED : SVC_OK;
}

void ReportCounts(uint32_t allocated, uint32_t active, uint32_t deleted, uint32_t null) {
  Msg(DTB_TRACE, "Record Counts:");
  Msg(DTB_TRACE, "   Allocated: %10u", allocated);
  Msg(DTB_TRACE, "   Active:    %10u", active);
  Msg(DTB_TRACE, "   Deleted:   %10u", deleted);
  Msg(DTB_TRACE, "   Null:      %10u", null);
}

constexpr char kColumns[] = "   Record Type     Count      Valid    Corrupt";
constexpr char kOrphaned[] = "   # of orphaned entries:           %10u";

void Report(const DTB_VAL_TRACKER& t) {
  const DTB_VAL_OBJECT_STATS& o = t.object;
  // The temporary string lives until the end of the whole statement, so its pointer is still good
  // while Msg formats the line.
  Msg(DTB_TRACE, "%s", std::string(79, '-').c_str());
  Msg(DTB_TRACE, "Object file statistics:");
  if (o.primaryCorrupt != 0) {
    Msg(DTB_TRACE, kOrphaned, o.orphaned);
    Msg(DTB_TRACE, "   # of incorrect name linkages:    %10u", o.nameLinkages);
    Msg(DTB_TRACE, "   # of incorrect links:            %10u", o.links);
    Msg(DTB_TRACE, "   # of incorrect classes:          %10u", o.classes);
    Msg(DTB_TRACE, "   # of incorrect instance groups:  %10u", o.instanceGroups);
  }
  Msg(DTB_TRACE, kColumns);
  Msg(DTB_TRACE, "   Primary:   %10u %10u %10u", o.primaryCount, o.primaryValid, o.primaryCorrupt);
  Msg(DTB_TRACE, "   Name:      %10u %10u %10u", o.nameCount, o.nameValid, o.nameCorrupt);
  Msg(DTB_TRACE, "   Ins:       %10u %10u %10u", o.groupCount, o.groupValid, o.groupCorrupt);
  ReportCounts(o.allocated, o.active, o.deleted, o.null);
  const DTB_VAL_FILE_STATS& p = t.property;
  Msg(DTB_TRACE, "Property file statistics:");
  if (p.corrupt != 0) Msg(DTB_TRACE, kOrphaned, p.orphaned);
  Msg(DTB_TRACE, kColumns);
  Msg(DTB_TRACE, "   Primary:   %10u %10u %10u", p.count, p.valid, p.corrupt);
  ReportCounts(p.allocated, p.active, p.deleted, p.null);
  const DTB_VAL_FILE_STATS& i = t.instance;
  Msg(DTB_TRACE, "Instance file statistics:");
  if (i.corrupt != 0) Msg(DTB_TRACE, kOrphaned, i.orphaned);
  Msg(DTB_TRACE, kColumns);
  Msg(DTB_TRACE, "   Instance:  %10u %10u %10u", i.count, i.valid, i.corrupt);
  ReportCounts(i.allocated, i.active, i.deleted, i.null);
  // The counts go through variable arguments to %u, so a size_t has to be narrowed first.
  auto size = [](size_t n) { return static_cast<uint32_t>(n); };
  Msg(DTB_TRACE, "Control Counts");
  Msg(DTB_TRACE, "   Node count                       %10u", size(t.lists[DTB_VAL_NODES].size()));
  Msg(DTB_TRACE, "   Inventory count                  %10u",
      size(t.lists[DTB_VAL_INVENTORY].size()));
  Msg(DTB_TRACE, "   Devices count                    %10u", size(t.lists[DTB_VAL_DEVICES].size()));
  Msg(DTB_TRACE, "   Loaders count                    %10u", size(t.lists[DTB_VAL_LOADERS].size()));
  // These are the session control objects for which the property pass met no usable session
  // property; the others were moved to t.sessions.
  Msg(DTB_TRACE, "   Unused sessions count            %10u",
      size(t.lists[DTB_VAL_SESSIONS].size()));
  Msg(DTB_TRACE, "   Orphan control container count   %10u", size(t.orphanContainers.size()));
  Msg(DTB_TRACE, "   Orphan control object count      %10u", size(t.orphanObjects.size()));
  Msg(DTB_TRACE, "   Active sessions count            %10u", size(t.sessions.size()));
  Msg(DTB_TRACE, "   Corrupt sessions count           %10u", t.corruptSessions);
  Msg(DTB_TRACE, "Object Index file statistics:");
  Msg(DTB_TRACE, kColumns);
  Msg(DTB_TRACE, "   Index:     %10u %10u %10u", t.keys, t.keysValid, t.keysCorrupt);
  if (o.primaryCount != t.keys) Msg(DTB_TRACE, "!!!Object and index mismatch!!!");
  if (o.primaryCorrupt != 0) Msg(DTB_TRACE, "!!!Object file is corrupt!!!");
  if (p.corrupt != 0) Msg(DTB_TRACE, "!!!Property file is corrupt!!!");
  if (i.corrupt != 0) Msg(DTB_TRACE, "!!!Instance file is corrupt!!!");
  if (t.keysCorrupt != 0) Msg(DTB_TRACE, "!!!Object index is corrupt!!!");
}

uint32_t LclValidateDatabase(DTB_VAL_TRACKER* t) {
  // The order of the passes matters. The object pass collects the control objects, the property
  // pass turns session objects into sessions, the instance pass needs those sessions, and the
  // chain check needs the highest sequences from the instance pass. The |= on plain bools does not
  // skip its right side, so later passes run and are reported even after a failure.
  bool failed = false;
  Msg(DTB_TRACE, "Validating object records...");
  failed |=
      ValidateFile(t, G().fileObject, DTB_OBJECT_RECORD_BYTES, kEveryObject, ObjectRecordCallback,
                   "object", &t->object.deleted, &t->object.primaryCorrupt) != SVC_OK;
  // Must stand between the object and the property pass: it fills the list of unused sessions from
  // which PrvValInitializeSessionControl takes its entries.
  PrvValUpdateControlLists(t);
  Msg(DTB_TRACE, "Validating property records...");
  failed |= ValidateFile(t, G().fileProperty, DTB_PROPERTY_RECORD_BYTES, kEveryOther,
                         PropertyRecordCallback, "property", &t->property.deleted,
                         &t->property.corrupt) != SVC_OK;
  Msg(DTB_TRACE, "Validating instance records...");
  failed |= ValidateFile(t, G().fileInstance, DTB_INSTANCE_RECORD_BYTES, kEveryOther,
                         InstanceRecordCallback, "instance", &t->instance.deleted,
                         &t->instance.corrupt) != SVC_OK;
  if (ValidateInstanceChains(t) != SVC_OK) {
    Msg(DTB_TRACE, "Error in instance record chain");
    failed = true;
  }
  failed |= ValidateObjectIndex(t) != SVC_OK;
  // An object without its key cannot be found by name: that is damage as well.
  failed |= t->object.primaryCount != t->keys;
  Report(*t);
  return failed ? DTB_VAL_FAILED : SVC_OK;
}

}  // namespace

// ---- Tracker and walk ----

void PrvValInitTracker(DTB_VAL_TRACKER* tracker) {
  // Brings the lists, ids and counters back to an empty start but leaves statusLock as it is.
  tracker->control = SVC_GUID{};
  for (SVC_GUID& id : tracker->categories) id = SVC_GUID{};
  for (auto& list : tracker->lists) list.clear();
  tracker->sessions.clear();
  tracker->orphanContainers.clear();
  tracker->orphanObjects.clear();
  tracker->object = DTB_VAL_OBJECT_STATS{};
  tracker->property = DTB_VAL_FILE_STATS{};
  tracker->instance = DTB_VAL_FILE_STATS{};
  tracker->keys = tracker->keysCorrupt = tracker->keysValid = 0;
  tracker->corruptSessions = 0;
  tracker->status[0] = 0;
}

void PrvValDeinitTracker(DTB_VAL_TRACKER* tracker) {
  // Swapping with an empty temporary gives the memory back at once, whereas clear() would keep the
  // capacity.
  for (auto& list : tracker->lists) std::vector<DTB_VAL_CONTROL>().swap(list);
  std::vector<DTB_VAL_SESSION>().swap(tracker->sessions);
  std::vector<SVC_GUID>().swap(tracker->orphanContainers);
  std::vector<DTB_VAL_CONTROL>().swap(tracker->orphanObjects);
}

void PrvValRaiseUiEvent(DTB_VAL_TRACKER* tracker, uint32_t mode, const char* format, uint32_t a,
                        uint32_t b) {
  // The line is formatted in a local buffer first, so the lock is held just for the copy. Mode 1
  // treats the format as a pattern for two numbers; other modes show it as plain text, where a
  // percent sign has no meaning.
  char line[DTB_VAL_STATUS_BYTES];
  if (mode == 1) {
    SUP_IGNORE_STATUS(Txtsnprintf(line, sizeof line, format, a, b));
  } else {
    SUP_IGNORE_STATUS(Txtsnprintf(line, sizeof line, "%s", format));
  }
  // Without a repair running nothing else reads the line, and there is no lock.
  std::optional<SvcLockOrDie> hold;
  if (tracker->statusLock != 0) hold.emplace(tracker->statusLock);
  std::memcpy(tracker->status, line, sizeof line);
}

uint32_t PrvValHeaderField(SVC_HANDLE file, uint32_t offset, uint32_t* value) {
  // On failure *value keeps what the caller put there. The offset plus four bytes has to lie
  // within the header.
  uint8_t header[RECORD_HEADER_BYTES];
  const uint32_t status = SvcGetRecordFileHeader(file, header);
  if (status == SVC_OK) *value = bytes::GetU32(header + offset);
  return status;
}

uint32_t PrvValEnumRecordFile(DTB_VAL_TRACKER* tracker, SVC_HANDLE file, uint32_t count,
                              uint32_t every, DTB_VAL_RECORD_CALLBACK callback, void* context,
                              const char* progressFormat) {
  uint8_t header[RECORD_HEADER_BYTES];
  uint32_t status = SvcGetRecordFileHeader(file, header);
  if (status != SVC_OK) return status;
  // The number of slots and the record size come from the file's own header, so one walk serves
  // the three record files.
  const uint32_t slots = bytes::GetU32(header + DTB_VAL_HEADER_SLOTS);
  const uint32_t recordBytes = bytes::GetU32(header + 160);
  // A count of 0 asks for the whole file. A file without slots then skips the loop and returns
  // SVC_OK.
  if (count == 0) count = slots;
  // Also keeps the modulo in the loop from dividing by zero.
  if (every == 0) every = kEveryObject;
  void* block = nullptr;
  status = SvcAllocateMemory(recordBytes, 0, kRecordTag, &block);
  if (status != SVC_OK) return status;
  auto* bytes = static_cast<uint8_t*>(block);
  for (uint32_t i = 0; i < count; ++i) {
    PrvValRaiseUiEvent(tracker, 1, progressFormat, i, slots);
    if (i % every == 0) Msg(DTB_TRACE, "%s", tracker->status);
    // One buffer is used for the whole walk, so a callback must copy what it wants to keep. The
    // first failed read ends the walk and is returned; the callback is not called for that slot.
    status = SvcReadRecord(file, i, bytes);
    if (status != SVC_OK) break;
    callback(i, bytes, context);
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

// ---- The shared checks ----

uint32_t PrvValBuildName(const DTBOBJ_PRI& primary, std::string* name) {
  // Joins the part of the name in the primary with the parts in its name records. Sequence and
  // owner are not looked at here; PrvValRecordPrimaryName judges those. After a failure the string
  // holds the parts read so far.
  name->assign(primary.name);
  uint32_t link = primary.firstName;
  for (uint32_t read = 0; link != DTB_NO_RECORD && read < DTB_MAX_NAME_RECORDS; ++read) {
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    uint32_t status = ReadObject(link, bytes);
    DTBOBJ_NAM part{};
    if (status == SVC_OK) status = PrvGetNameRecord(bytes, &part);
    if (status != SVC_OK) return status;
    if (part.kind != DTB_KIND_NAME) return DTB_VAL_FAILED;
    name->append(part.name);
    link = part.next;
  }
  return SVC_OK;
}

uint32_t PrvValRecordPrimaryName(uint32_t record, const DTBOBJ_PRI& primary) {
  uint32_t link = primary.firstName;
  // The part in the primary is the first segment, so the first chained name record must have
  // sequence 1, the next 2 and so on.
  uint32_t position = 1;
  bool empty = primary.name[0] == 0;
  for (; link != DTB_NO_RECORD && position <= DTB_MAX_NAME_RECORDS; ++position) {
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    uint32_t status = ReadObject(link, bytes);
    if (status != SVC_OK) return status;
    const uint32_t kind = bytes::GetU32(bytes);
    DTBOBJ_NAM part{};
    if (kind != DTB_KIND_NAME || PrvGetNameRecord(bytes, &part) != SVC_OK) {
      Msg(DTB_TRACE, "        Invalid name record at %lu. Encountered record type %x",
          static_cast<unsigned long>(link), kind);
      return DTB_VAL_FAILED;
    }
    // This also catches a circle: a link back to the first name record finds sequence 1 where a
    // higher position is expected.
    if (part.sequence != position) {
      Msg(DTB_TRACE,
          "        Incorrect segment count in name chain. Current count %lu, expected count %lu",
          static_cast<unsigned long>(position), static_cast<unsigned long>(part.sequence));
      return DTB_VAL_FAILED;
    }
    if (part.objectId.data[3] != record || part.objectId.data[2] != primary.serialNumber) {
      Msg(DTB_TRACE, "        Orphaned name record %lu in name linkage",
          static_cast<unsigned long>(link));
      return DTB_VAL_FAILED;
    }
    empty = empty && part.name[0] == 0;
    link = part.next;
  }
  // A link left after the longest permitted chain means that the name has too many parts.
  if (link != DTB_NO_RECORD) return DTB_VAL_FAILED;
  // A single part may be empty; the name is rejected only if the primary's part and those in the
  // chain are empty.
  if (empty) {
    Msg(DTB_TRACE, "        Primary record with empty name");
    return DTB_VAL_FAILED;
  }
  return SVC_OK;
}

uint32_t PrvValRecordPrimaryParent(const DTBOBJ_PRI& primary) {
  // Climbs from parent to parent until a null parent id, so damage at one object also fails the
  // objects below it. An object without a parent passes at once.
  SVC_GUID id = primary.parentObjectId;
  for (uint32_t level = 0; !IsNull(id); ++level) {
    // Parents that lead back to each other would have no end; after DTB_VAL_MAX_LEVELS steps the
    // object is taken as corrupt.
    if (level == DTB_VAL_MAX_LEVELS) return DTB_VAL_FAILED;
    DTBOBJ_PRI parent{};
    uint32_t kind = 0;
    const uint32_t status = ReadPrimaryAt(id.data[3], &parent, &kind);
    if (status == DTB_VAL_FAILED) {
      Msg(DTB_TRACE, "        Orphaned without primary.  Encountered %x", kind);
      return DTB_VAL_FAILED;
    }
    if (status != SVC_OK) return status;
    if (parent.serialNumber != id.data[2]) {
      Msg(DTB_TRACE, "        Adopted by incorrect parent");
      return DTB_VAL_FAILED;
    }
    id = parent.parentObjectId;
  }
  return SVC_OK;
}

uint32_t PrvValRecordPrimaryLink(const DTBOBJ_PRI& primary) {
  DTBOBJ_PRI target{};
  uint32_t kind = 0;
  const uint32_t status = ReadPrimaryAt(primary.link.data[3], &target, &kind);
  if (status == DTB_VAL_FAILED) {
    Msg(DTB_TRACE, "        Invalid link. Cannot point to record of type %x", kind);
    return DTB_VAL_FAILED;
  }
  if (status != SVC_OK) return status;
  if (target.serialNumber != primary.link.data[2]) {
    Msg(DTB_TRACE, "        Unexpected target for link");
    return DTB_VAL_FAILED;
  }
  // A link must lead to a real object in one step. A target that has the flag itself is refused,
  // which also rules out links that point at each other.
  if ((target.flags & DTB_OBJECT_FLAG_LINK_TARGET) != 0) {
    Msg(DTB_TRACE, "        Link target is a link");
    return DTB_VAL_FAILED;
  }
  return SVC_OK;
}

uint32_t PrvValEvaluateRecordClass(DTB_VAL_TRACKER* tracker, uint32_t record,
                                   const DTBOBJ_PRI& primary) {
  _tagDTBCLS* descriptor = nullptr;
  // A class that cannot be looked up returns its status, and the caller counts that as an
  // incorrect class.
  uint32_t status = EntGetClass(primary.classId, &descriptor);
  if (status != SVC_OK) return status;
  // The virtual flag is tested first: a class with both flags may have objects, as long as they
  // are not marked for removal. A class that is just pure may have none.
  if ((descriptor->flags & DTB_CLASS_VIRTUAL) != 0) {
    if ((primary.flags & DTB_OBJECT_FLAG_REMOVE) != 0) {
      Msg(DTB_TRACE, "        Virtual object has been marked for removal");
      return DTB_VAL_FAILED;
    }
  } else if ((descriptor->flags & DTB_CLASS_PURE) != 0) {
    Msg(DTB_TRACE, "        Pure object has been instantiated");
    return DTB_VAL_FAILED;
  }
  SVC_GUID id{};
  // The id is later compared with stored parent ids over all four words, so it is built by the
  // class layer and not put together here.
  SUP_IGNORE_STATUS(DtbClsSetRecordId(record, primary.serialNumber, &id));
  switch (primary.classId) {
    case DTB_CLASS_CONTROL_CONTAINER: {
      SVC_GUID* slot = nullptr;
      // Containers are recognised by name, compared with the message texts of this server. If the
      // stored name differs from those texts, the container goes to orphanContainers.
      if (std::strcmp(primary.name, SvcGetMessagePtr(kControlName)) == 0) slot = &tracker->control;
      for (uint32_t c = 0; slot == nullptr && c < DTB_VAL_CATEGORIES; ++c) {
        if (std::strcmp(primary.name, SvcGetMessagePtr(kCategoryNames[c])) == 0) {
          slot = &tracker->categories[c];
        }
      }
      if (slot == nullptr) {
        tracker->orphanContainers.push_back(id);
      } else if (!IsNull(*slot)) {
        return DTB_VAL_FAILED;
      } else {
        *slot = id;
      }
      break;
    }
    case DTB_CLASS_CONTROL_OBJECT:
      // Parked as an orphan for now, because its container may have a higher record number and not
      // have been read yet. PrvValUpdateControlLists sorts these objects after the pass.
      tracker->orphanObjects.push_back(DTB_VAL_CONTROL{id, primary.parentObjectId});
      break;
    case CNT_DRV_MACHINE:
      if ((primary.flags & DTB_OBJECT_FLAG_REMOVE) != 0) {
        Msg(DTB_TRACE, "        Machine object has been marked for removal");
        return DTB_VAL_FAILED;
      }
      break;
    default:
      break;
  }
  return SVC_OK;
}

uint32_t PrvValRecordName(uint32_t record, const uint8_t* bytes) {
  const SVC_GUID owner = DtbGetObjectId(bytes + 4);
  return WalkToRecord(
      record, owner.data[3], owner.data[2], DTB_KIND_NAME, DTB_MAX_NAME_RECORDS,
      "        Name record is orphaned.  Does not belong to primary record: %lu",
      "        Invalid record type %x encountered at record %lu while traversing name chain.");
}

uint32_t PrvValInitializeSessionControl(DTB_VAL_TRACKER* tracker, const SVC_GUID& owner,
                                        const uint8_t* data) {
  std::vector<DTB_VAL_CONTROL>& unused = tracker->lists[DTB_VAL_SESSIONS];
  // Moves the owner from the unused list to the open sessions. Without such an entry the property
  // does not belong to a known session object, and the call fails.
  for (auto it = unused.begin(); it != unused.end(); ++it) {
    if (!SameId(it->id, owner)) continue;
    DTB_VAL_SESSION session{};
    session.id = owner;
    PrvGetSessionProperty(data, &session.property);
    // Start values before instance records are seen: highest is 0 because it counts one past the
    // largest sequence, and the links say that no record is known.
    session.lastGood = DTB_NO_RECORD;
    session.highest = 0;
    session.lastLink = DTB_NO_RECORD;
    session.highestRecord = DTB_NO_RECORD;
    tracker->sessions.push_back(session);
    // The erase makes the iterator invalid, so the function returns right after it.
    unused.erase(it);
    return SVC_OK;
  }
  return DTB_VAL_FAILED;
}

DTB_VAL_SESSION* PrvValFindSession(DTB_VAL_TRACKER* tracker, const uint8_t* instanceRecord) {
  // Both words of the key must match. The returned pointer is good only while the sessions vector
  // is not changed, since growth can move its entries.
  const uint32_t first = bytes::GetU32(instanceRecord + kInstanceKey);
  const uint32_t second = bytes::GetU32(instanceRecord + kInstanceKey + 4);
  for (DTB_VAL_SESSION& session : tracker->sessions) {
    if (session.property.key[0] == first && session.property.key[1] == second) return &session;
  }
  return nullptr;
}

uint32_t PrvValCheckObjectId(const SVC_GUID& id) {
  DTBOBJ_PRI primary{};
  uint32_t kind = 0;
  uint32_t status = ReadPrimaryAt(id.data[3], &primary, &kind);
  if (status == SVC_OK && primary.serialNumber != id.data[2]) status = DTB_VAL_FAILED;
  return status;
}

uint32_t PrvValInstanceChain(DTB_VAL_SESSION* session) {
  // Walks backwards from the session's last record. With a record count of 3 the sequences must
  // come as 2, 1, 0, and each record must carry the session's key.
  uint32_t expected = session->property.recordCount;
  uint32_t link = session->property.lastRecord;
  bool medium = false;
  uint8_t bytes[DTB_INSTANCE_RECORD_BYTES];
  while (link != DTB_NO_RECORD) {
    const uint32_t status = SvcReadRecord(G().fileInstance, link, bytes);
    if (status != SVC_OK) return status;
    const uint32_t sequence = bytes::GetU32(bytes + kInstanceSequence);
    // The test for zero stops a chain that is longer than the record count and so bounds the loop.
    // It also rejects sequence 0xFFFFFFFF, whose successor wraps to 0 and would otherwise equal an
    // expected 0.
    if (bytes::GetU32(bytes) != DTB_KIND_INSTANCE || expected == 0 || expected != sequence + 1 ||
        bytes::GetU32(bytes + kInstanceKey) != session->property.key[0] ||
        bytes::GetU32(bytes + kInstanceKey + 4) != session->property.key[1]) {
      return DTB_VAL_FAILED;
    }
    --expected;
    // One medium that still exists is enough for the session; once found, the object file is not
    // read again for the remaining records.
    medium = medium || PrvValCheckObjectId(DtbGetObjectId(bytes + kInstanceMedium)) == SVC_OK;
    // Kept up to date at each step, so after a failure the session still shows the last sequence
    // that passed and the link that led to the bad record.
    session->lastGood = sequence;
    session->lastLink = bytes::GetU32(bytes + kInstanceNext);
    link = session->lastLink;
  }
  // A session whose chain is empty has no medium either and therefore fails.
  return medium ? SVC_OK : DTB_VAL_FAILED;
}

void PrvValUpdateControlLists(DTB_VAL_TRACKER* tracker) {
  auto& orphans = tracker->orphanObjects;
  for (auto it = orphans.begin(); it != orphans.end();) {
    uint32_t c = 0;
    // The loop looks for the category whose container is the object's parent. A container that was
    // not found has a null id, which would match an object with a null parent; the first test
    // prevents that.
    while (c < DTB_VAL_CATEGORIES &&
           (IsNull(tracker->categories[c]) || !SameId(tracker->categories[c], it->parent))) {
      ++c;
    }
    if (c == DTB_VAL_CATEGORIES) {
      // Objects whose parent is none of the found containers stay behind and are reported as
      // orphan control objects.
      ++it;
      continue;
    }
    tracker->lists[c].push_back(*it);
    // erase returns the entry after the removed one, so the iterator must not be advanced as well.
    it = orphans.erase(it);
  }
}

uint32_t DtbClsValidateDatabase(void) {
  // A secondary instance of the node leaves the files to the primary; a process that has not
  // bound the node's port is the only one on it.
  uint32_t mode = SVC_SESSION_SECONDARY;
  // SVC_NOT_HANDLED tells the caller that nothing was checked, as distinct from SVC_OK for a sound
  // catalog and DTB_VAL_FAILED for a damaged one. It is also the answer when the session mode
  // cannot be read.
  if (SvcIsDatabaseServer() == 0 || SvcGetSessionMode(&mode) != SVC_OK ||
      mode == SVC_SESSION_SECONDARY) {
    return SVC_NOT_HANDLED;
  }
  // Held until the function returns, so the counts of the separate passes can be compared with
  // each other. If the lock is not obtained, its status is the result.
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  uint32_t status = SVC_OK;
  try {
    DTB_VAL_TRACKER tracker;
    PrvValInitTracker(&tracker);
    // The caches are flushed before the first file is read. If that fails no check runs, and the
    // status goes to the caller.
    status = SvcFlushAllRecordCaches();
    if (status == SVC_OK) status = LclValidateDatabase(&tracker);
    PrvValDeinitTracker(&tracker);
  } catch (const std::bad_alloc&) {
    // The lists in the tracker grow with the catalog, so running out of memory is turned into a
    // status here; the tracker's own vectors are freed as the exception leaves the block.
    status = SVC_NO_MEMORY;
  }
  return status;
}
