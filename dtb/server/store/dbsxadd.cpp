// Adding objects: the checks on the parent and the class, the serial number, numbered names on
// a duplicate, the root class's handler that writes the records and the key, the simple add,
// and request ADD_OBJECT.
#include <cstring>
#include <string>

#include "dbsxaudit_int.h"
#include "dbsxhive_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxredir_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/iobuf.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

// Adds run in two stages. AddNamed checks the request, settles the name and serial number and
// pushes a redirection entry; it then passes a DTB_ADD_CALL to the class's handler or to
// PrvAddObject_OBJ_PUR_ROOT, which stores the object. The direct calls and the ADD_OBJECT request
// all end in AddNamed, which needs the database lock. A duplicate key comes back as
// SVC_ALREADY_PRESENT, on which AddNamed may call the handler again with a numbered name.
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t ADD_REPLY_ID = 20;
// The 16-byte id at offset 20 ends the reply: 20 + 16 = 36.
constexpr uint32_t ADD_REPLY_BYTES = 36;
constexpr uint32_t STORED_STATE_BITS = 0x30000;

}  // namespace

// Replaces each %s and %u and copies everything else as it stands, other percent sequences
// included. Inserted text is not scanned again, so a %u inside an object's name stays literal. A
// format of "%s (%u)" with "Report" and 2 would give "Report (2)"; a null format gives an empty
// string.
std::string PrvExpandCatalogText(uint32_t messageId, const std::string& text, uint32_t number) {
  const char* format = SvcGetMessagePtr(messageId);
  std::string out;
  for (const char* at = format; at != nullptr && *at != '\0'; ++at) {
    if (at[0] == '%' && at[1] == 's') {
      out += text;
      ++at;
    } else if (at[0] == '%' && at[1] == 'u') {
      out += std::to_string(number);
      ++at;
    } else {
      out += *at;
    }
  }
  return out;
}

namespace {

// Clearing the field first and copying at most one byte less than its size keeps the name
// terminated and leaves no tail of a longer earlier name.
void SetName(_tagDTBOBJECT* object, const std::string& name) {
  std::memset(object->name, 0, sizeof object->name);
  std::memcpy(object->name, name.data(),
              name.size() < DTB_OBJECT_NAME_BYTES ? name.size() : DTB_OBJECT_NAME_BYTES - 1);
}

// The flags stay zero here; the root handler fills them in after masking the caller's. The link is
// taken over only when the link flag is set, so a stray value in the field is not stored.
DTBOBJ_PRI PrimaryFrom(const _tagDTBOBJECT& o, const SVC_GUID& parent) {
  DTBOBJ_PRI p{};
  p.kind = DTB_KIND_PRIMARY;
  p.serialNumber = o.serialNumber;
  p.classId = o.classId;
  p.parentObjectId = parent;
  if ((o.flags & DTB_OBJECT_FLAG_LINK) != 0) p.link = o.link;
  p.firstOverflow = DTB_NO_RECORD;
  p.firstName = DTB_NO_RECORD;
  p.type = o.kind;
  p.attributes = o.attributes;
  p.createTime = o.createTime;
  p.accessTime = o.accessTime;
  p.modifyTime = o.modifyTime;
  p.dataSizeLow = o.dataSizeLow;
  p.dataSizeHigh = o.dataSizeHigh;
  p.order = o.order;
  p.iconId = o.iconId;
  p.acceleratorId = o.acceleratorId;
  std::memcpy(p.otherInfo, o.otherInfo, sizeof p.otherInfo);
  p.nameSpace = o.nameSpace;
  return p;
}

// The add with the whole name apart from the wire object, which holds only its first 255 bytes.
// The caller's create right on the parent and that it is a container, from the kept check
// while it holds; then the child's class against the parent's.
uint32_t CheckParent(const _tagDTBRQU* request, const SVC_GUID& parent, uint32_t classId,
                     DTB_PARENT_CHECK* kept, uint32_t* rights) SUP_REQUIRES(PrvDatabaseLock()) {
  // A kept check counts only for the same parent and an unchanged, nonzero grant number, so a
  // zeroed DTB_PARENT_CHECK never matches. It does not record whose rights it holds.
  const uint64_t grant = DtbGlobals().databaseGrants.load();
  if (kept != nullptr && kept->grant == grant && grant != 0 &&
      std::memcmp(&kept->parentId, &parent, sizeof parent) == 0) {
    *rights = kept->rights;
    // The class rule is tested again even on a kept check, because the next child may be of
    // another class.
    return EntCheckParentClass(kept->parentClassId, classId);
  }
  DTBOBJ_PRI parentRecord{};
  uint32_t status =
      DtbClsReadPrimaryCheckRights(request, &parent, DTB_RIGHT_CREATE, &parentRecord, rights);
  if (status != SVC_OK) return status;
  if ((parentRecord.flags & DTB_OBJECT_FLAG_CONTAINER) == 0) return DTB_STATUS_BAD_OBJECT;
  // Reached only after the rights and container tests have passed, which is why a later match may
  // skip both.
  if (kept != nullptr && PrvHoldsDatabaseLock())
    *kept = DTB_PARENT_CHECK{grant, parent, parentRecord.classId, *rights};
  return EntCheckParentClass(parentRecord.classId, classId);
}

uint32_t AddNamed(const _tagDTBRQU* request, const SVC_GUID* parentId, uint32_t options,
                  _tagDTBOBJECT* object, std::string name, SVC_GUID* newId,
                  DTB_PARENT_CHECK* check = nullptr) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID created{};
  if (newId != nullptr) *newId = created;
  if (request == nullptr || parentId == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  // Normalizing works on a copy, so the caller's id stays as it was passed.
  SVC_GUID parent = *parentId;
  uint32_t status = DtbClsNormalizeObjectId(request, &parent);
  if (status != SVC_OK) return status;
  // With DTB_OPTION_UNCHECKED the handler is told of full rights, and the container and parent
  // class tests are skipped as well.
  uint32_t rights = DTB_RIGHTS_ALL;
  if ((options & DTB_OPTION_UNCHECKED) == 0) {
    status = CheckParent(request, parent, object->classId, check, &rights);
    if (status != SVC_OK) return status;
  }
  _tagDTBCLS* descriptor = nullptr;
  status = EntGetClass(object->classId, &descriptor);
  if (status != SVC_OK) return status;
  if ((descriptor->flags & DTB_CLASS_PURE) != 0) return DTB_STATUS_PURE_CLASS;
  if ((options & DTB_ADD_DEFAULT_NAME) != 0) {
    name = PrvExpandCatalogText(DTB_MSG_DEFAULT_NAME, SvcGetMessagePtr(descriptor->nameTextId), 0);
  }
  SetName(object, name);
  // Numbered names are built from this base and not from the last attempt, so a second try gives
  // "Report (2)" rather than "Report (1) (2)" under a format such as "%s (%u)".
  const std::string base = name;
  uint32_t counter = 1;
  status = DtbClsCheckObject(request, descriptor, object);
  if (status != SVC_OK) return status;
  // A name that fits is read back to take up what the check left in the object. A longer one keeps
  // the full string, since the object holds only its beginning.
  if (name.size() < DTB_OBJECT_NAME_BYTES) name = object->name;
  object->parentObjectId = parent;
  // The number is taken once, before the loop: numbered retries share it, and an add that fails
  // afterwards leaves a gap in the sequence.
  object->serialNumber = PrvIsVirtualView(request) ? 0 : DtbGlobals().objectSerialNumber++;
  if ((descriptor->flags & DTB_CLASS_STORAGE_OBJECTS) != 0)
    object->flags |= DTB_OBJECT_FLAG_STORAGE;
  status = DtbClsPushRedirectionEntry(request, DTB_REDIRECT_ADD, &parent, nullptr, object->classId,
                                      name.c_str());
  if (status != SVC_OK) return status;
  for (;;) {
    // Built anew on each round, because assigning a new name can invalidate the pointer from
    // c_str().
    DTB_ADD_CALL call{request, options, rights,   descriptor,
                      object,  &parent, &created, name.c_str()};
    DTB_CLASS_OPERATION handler = descriptor->AddObject;
    // A link goes to the root handler even when its class has a handler of its own.
    if (handler == nullptr || (object->flags & DTB_OBJECT_FLAG_LINK) != 0)
      handler = PrvAddObject_OBJ_PUR_ROOT;
    status = handler(&call);
    if (status != SVC_ALREADY_PRESENT || (options & DTB_ADD_NUMBERED) == 0) break;
    // The key holds a name's first 255 bytes: a number beyond them could never make it unique.
    const std::string numbered = PrvExpandCatalogText(DTB_MSG_NUMBERED_NAME, base, counter++);
    // Leaving here keeps SVC_ALREADY_PRESENT as the result, so the caller still learns of the
    // duplicate.
    if (numbered.size() >= DTB_OBJECT_NAME_BYTES) break;
    name = numbered;
    SetName(object, name);
  }
  if (status != SVC_OK) SUP_IGNORE_STATUS(DtbClsPopRedirectionEntry(request));
  if (newId != nullptr) *newId = created;
  // The object is already stored, so a failure to enable auditing does not change the result of
  // the add.
  if (status == SVC_OK && (object->flags & DTB_OBJECT_FLAG_AUDITED) != 0)
    SUP_IGNORE_STATUS(PrvEnableAudit(request, &created));
  return status;
}

}  // namespace

uint32_t DtbClsAddObject(const _tagDTBRQU* request, const SVC_GUID* parentId, uint32_t options,
                         _tagDTBOBJECT* object, SVC_GUID* newId) {
  return PrvAddObjectKeepingCheck(request, parentId, options, object, nullptr, newId);
}

uint32_t PrvAddObjectKeepingCheck(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                  uint32_t options, _tagDTBOBJECT* object, DTB_PARENT_CHECK* check,
                                  SVC_GUID* newId) {
  // The name must end within its field, because the conversion to a string below reads up to the
  // terminator.
  if (object == nullptr || std::memchr(object->name, 0, sizeof object->name) == nullptr) {
    if (newId != nullptr) *newId = SVC_GUID{};
    return SVC_BAD_ARGUMENT;
  }
  return AddNamed(request, parentId, options, object, object->name, newId, check);
}

uint32_t DtbClsAddSimpleObject(const _tagDTBRQU* request, const SVC_GUID* parentId,
                               uint32_t options, uint32_t classId, uint32_t flags, const char* name,
                               SVC_GUID* newId) {
  if (name == nullptr) {
    if (newId != nullptr) *newId = SVC_GUID{};
    return SVC_BAD_ARGUMENT;
  }
  _tagDTBOBJECT object{};
  object.classId = classId;
  object.flags = flags | ((options & DTB_ADD_HIDDEN) != 0 ? uint32_t{DTB_OBJECT_FLAG_HIDDEN} : 0u);
  // The name goes on as a string of its own, so it may be longer than the object's field.
  return AddNamed(request, parentId, options, &object, name, newId);
}

// Records are allocated, the key added, then the records written; a failure undoes all of it,
// the key included, so no key is left naming records that were never written.
uint32_t PrvAddObject_OBJ_PUR_ROOT(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  _tagDTBOBJECT& o = *call->object;
  const uint32_t classFlags = call->descriptor->flags;
  if ((classFlags & DTB_CLASS_AUDITED) != 0) o.flags |= DTB_OBJECT_FLAG_AUDITED;
  DTBOBJ_PRI primary = PrimaryFrom(o, *call->parentId);
  DTBOBJ_NAM names[DTB_MAX_NAME_RECORDS] = {};
  uint32_t count = 0;
  uint32_t status = PrvSplitName(call->name, &primary, DTB_MAX_NAME_RECORDS, names, &count);
  if (status != SVC_OK) return status;
  if (count == 0) return DTB_STATUS_EMPTY_NAME;
  primary.flags = o.flags & DTB_STORED_FLAGS;
  if ((primary.flags & DTB_OBJECT_FLAG_VIRTUAL) == 0) primary.flags |= STORED_STATE_BITS;
  primary.flags |= PrvClassObjectFlags(*call->descriptor);
  const _tagDTBRQU* request = call->request;
  // Slot 0 is the primary record and slot i belongs to names[i - 1]. With a count of 3, firstName
  // is records[1], names[0].next is records[2] and names[1].next is DTB_NO_RECORD.
  uint32_t records[DTB_MAX_NAME_RECORDS + 1] = {};
  uint32_t allocated = 0;
  // Only successful allocations are counted, so the clean-up releases exactly those.
  for (; allocated < count; ++allocated) {
    status = DtbClsAllocateObjectRecord(request, &records[allocated]);
    if (status != SVC_OK) break;
  }
  if (status == SVC_OK && !PrvIsVirtualView(request)) status = PrvKillRecordHives(records[0]);
  SVC_GUID id{};
  bool keyed = false;
  _tagDTBOBJECT key{};
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(DtbClsSetRecordId(records[0], primary.serialNumber, &id));
    if (count > 1) primary.firstName = records[1];
    for (uint32_t i = 1; i < count; ++i) {
      names[i - 1].objectId = id;
      names[i - 1].next = i + 1 < count ? records[i + 1] : DTB_NO_RECORD;
    }
    o.objectId = id;
    *call->newId = id;
    // Objects of a virtual view get no key, so this handler reports no duplicate name for them.
    if (!PrvIsVirtualView(request)) {
      key = PrvKeyObject(primary, call->name);
      SVC_GUID holder = id;
      status = PrvAddObjectKey(key, &holder);
      keyed = status == SVC_OK;
      if (status == SVC_ALREADY_PRESENT) *call->newId = holder;
    }
  }
  for (uint32_t i = 0; status == SVC_OK && i < count; ++i) {
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    status = i == 0 ? PrvPutPrimary(primary, bytes) : PrvPutNameRecord(names[i - 1], bytes);
    if (status == SVC_OK) status = PrvWriteStoreRecord(request, records[i], bytes);
  }
  if (status == SVC_OK) return SVC_OK;
  // On a duplicate, keyed is false, which keeps the clean-up from deleting the key of the object
  // that already has the name.
  if (keyed) SUP_IGNORE_STATUS(PrvDeleteObjectKey(key));
  for (uint32_t i = 0; i < allocated; ++i)
    SUP_IGNORE_STATUS(DtbClsReleaseObjectRecord(request, records[i]));
  // After a duplicate the id taken from holder is left for the caller; any other failure clears
  // it.
  if (status != SVC_ALREADY_PRESENT) *call->newId = SVC_GUID{};
  return status;
}

uint32_t PrvRpl_DTB_ADD_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet) {
  // Set before parsing, so a request refused early answers with the header alone.
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  DTB_REQUEST_HEAD head{};
  _tagDTBOBJECT object{};
  uint32_t status = PrvGetRequestObject(packet, length, &head, &object);
  if (status != SVC_OK) return status;
  SVC_GUID created{};
  status = PrvServeRequest(
      connection, head.view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsAddObject(request, &head.id, head.options | DTB_OPTION_CLIENT, &object,
                               &created);
      });
  // The id is sent whatever the status, so a client also receives the one reported with a
  // duplicate.
  DtbClsByteOrder_ObjId(&created);
  DtbPutObjectId(packet + ADD_REPLY_ID, created);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, ADD_REPLY_BYTES));
  return status;
}
