// Copying objects: the check that the destination lies outside the source's sub-tree, the copy
// of one object through its class's CopyObject handler, the sub-tree below a copied container,
// the root class's handler with its copy of properties and hives, and request COPY_OBJECT.
#include <cstring>
#include <new>
#include <vector>

#include "dbsxcopy_int.h"
#include "dbsxfind_int.h"
#include "dbsxhive_int.h"
#include "dbsxlink_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxrights_int.h"
#include "dbsxwalk_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/format.h"
#include "sup/iobuf.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
// The view takes 8 bytes at 20, the parent id 16 at 28, the source id 16 at 44 and the options 4
// at 60, which makes the 64 bytes a request must have. The reply reuses the packet: its id covers
// 20 to 35, over the view and half the parent id.
constexpr uint32_t REQUEST_VIEW = 20;
constexpr uint32_t REQUEST_PARENT = 28;
constexpr uint32_t REQUEST_SOURCE = 44;
constexpr uint32_t REQUEST_OPTIONS = 60;
constexpr uint32_t REQUEST_BYTES = 64;
constexpr uint32_t REPLY_ID = 20;
constexpr uint32_t REPLY_BYTES = 36;
// A copy never fails on its name, and is itself never made from a template.
constexpr uint32_t kCopyAddOptions = DTB_ADD_NUMBERED | DTB_ADD_NO_TEMPLATE;
constexpr uint32_t kSourceHiveOpen = SVC_OPEN_READ;
constexpr uint32_t kCopyHiveOpen = 0x86F;  // read and write, shared, created or truncated
constexpr char kBufferTag[] = "Dtb: Copy buffer";

// Properties that belong to the source alone: the links that point to it among them, which
// must not come to point to the copy.
constexpr uint32_t kNotCopied[] = {0x20010600, 0x20010500, DTB_PROPERTY_LINK_LIST};

// Hive numbers whose contents go with a copy; the others are the object's own bookkeeping.
constexpr struct {
  // Both ends belong to the range: hives 7 and 2016 are copied, 8 and 2015 are not. An object's
  // audit trail, hive 3845, falls in the second range and so goes with the copy.
  uint32_t first;
  uint32_t last;
} kCopiedHives[] = {{0, 7}, {2016, 4087}};

bool IsCopiedHive(uint32_t hive) {
  for (const auto& range : kCopiedHives) {
    if (hive >= range.first && hive <= range.last) return true;
  }
  return false;
}

bool IsLeftOut(uint32_t propertyId) {
  for (uint32_t id : kNotCopied) {
    if (id == propertyId) return true;
  }
  return false;
}

// Moves the contents block by block through one buffer until a read gives length 0. Both handles
// start at 0, so the cleanup closes only what was opened, whichever step failed. The copy's hive
// is opened only once the source's is open, so an unreadable source creates or truncates nothing.
uint32_t CopyHive(const _tagDTBRQU* request, const SVC_GUID& from, const SVC_GUID& to,
                  uint32_t hive) SUP_REQUIRES(PrvDatabaseLock()) {
  void* buffer = nullptr;
  uint32_t status = SvcAllocateMemory(DTB_COPY_BUFFER_BYTES, 0, kBufferTag, &buffer);
  if (status != SVC_OK) return status;
  SVC_HANDLE source = 0;
  SVC_HANDLE copy = 0;
  status = DtbClsOpenHive(request, &from, hive, kSourceHiveOpen, &source);
  if (status == SVC_OK) status = DtbClsOpenHive(request, &to, hive, kCopyHiveOpen, &copy);
  for (uint32_t offset = 0; status == SVC_OK;) {
    uint32_t length = DTB_COPY_BUFFER_BYTES;
    status = DtbClsReadHiveEx(request, source, offset, &length, buffer);
    if (status != SVC_OK || length == 0) break;
    uint32_t written = length;
    status = DtbClsWriteHive(request, copy, offset, &written, buffer);
    // A write that succeeds but takes fewer bytes than were read would leave a gap, because the
    // next block goes to offset plus the length read. It ends the copy of this hive as a failure.
    if (status == SVC_OK && written != length) status = SVC_SHORT_WRITE;
    SUP_IGNORE_STATUS(SvcDispatch());
    offset += length;
  }
  if (copy != 0) SUP_IGNORE_STATUS(DtbClsCloseHive(request, copy));
  if (source != 0) SUP_IGNORE_STATUS(DtbClsCloseHive(request, source));
  SUP_IGNORE_STATUS(SvcReleaseMemory(buffer));
  return status;
}

// The hives the source's bitmap marks within the copied ranges, in increasing number order;
// the first failure ends them.
uint32_t CopyHives(const _tagDTBRQU* request, const SVC_GUID& from, const SVC_GUID& to)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t bitmap[DTB_HIVE_BITMAP_BYTES];
  uint32_t status = DtbClsGetProperty(request, &from, DTB_PROPERTY_HIVES, sizeof bitmap, 0, bitmap);
  for (uint32_t hive = 0; status == SVC_OK && hive < DTB_HIVE_COUNT; ++hive) {
    // One bit per hive, lowest bit first: hive 3845 is bit 5 of byte 480 (480 * 8 + 5).
    if ((bitmap[hive / 8] & (1u << (hive % 8))) == 0 || !IsCopiedHive(hive)) continue;
    status = CopyHive(request, from, to, hive);
  }
  return status;
}

// Only notes the id. CopyProperties reads and writes the properties after the enumeration has
// ended, so no put or hive copy runs in the middle of it.
uint32_t CollectPropertyId(const _tagDTBRQU*, const uint8_t*, uint32_t propertyId, void* data) {
  static_cast<std::vector<uint32_t>*>(data)->push_back(propertyId);
  return SVC_OK;
}

// A property that cannot be read or written is traced and the copy goes on; the result is the
// status of the last property handled.
uint32_t CopyProperties(const _tagDTBRQU* request, const SVC_GUID& from, const SVC_GUID& to)
    SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<uint32_t> ids;
  uint32_t status = DtbClsEnumProperties(request, &from, 0, 0xFFFFFFFF, CollectPropertyId, &ids);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> data(DTB_PROPERTY_DATA_BYTES);
  for (uint32_t id : ids) {
    if (IsLeftOut(id)) continue;
    // The hive bitmap is not put to the copy as a value: it would also mark the source's hives
    // outside the copied ranges, whose contents stay behind. It serves to choose the hives to copy
    // instead.
    if (id == DTB_PROPERTY_HIVES) {
      status = CopyHives(request, from, to);
    } else {
      status = DtbClsGetProperty(request, &from, id, DTB_PROPERTY_DATA_BYTES, 0, data.data());
      if (status == SVC_OK) {
        status = DtbClsPutProperty(request, &to, id, DTB_PROPERTY_DATA_BYTES, 0, data.data());
        if (status != SVC_OK)
          Msg(TRACE_CRITICAL, "Dtb: Unable to put property %8.8lx to %g during copy (%ld)",
              static_cast<unsigned long>(id), &to, static_cast<long>(status));
        // A failed put has been traced already; going on here keeps it from being traced a second
        // time as a failed get.
        continue;
      }
    }
    if (status != SVC_OK)
      Msg(TRACE_CRITICAL, "Dtb: Unable to get property %8.8lx from %g during copy (%ld)",
          static_cast<unsigned long>(id), &from, static_cast<long>(status));
  }
  return status;
}

// One object through its class's handler; `call.object` holds its wire form. The new id is
// invalid when the class is not copied.
uint32_t CopyOne(DTB_COPY_CALL& call, const SVC_GUID& sourceId, const SVC_GUID& parentId,
                 SVC_GUID* newId) SUP_REQUIRES(PrvDatabaseLock()) {
  *newId = SVC_GUID{};
  // Working copies: normalizing changes the ids in place, and the handler overwrites the source id
  // with the copy's, while the caller's ids must stay as they are for the walk of the children.
  SVC_GUID source = sourceId;
  SVC_GUID parent = parentId;
  uint32_t status = EntCheckObjectId(&source);
  if (status == SVC_OK) status = DtbClsReadPrimary(call.request, &source, &call.record);
  if (status == SVC_OK) status = DtbClsNormalizeObjectId(call.request, &source);
  if (status == SVC_OK) status = DtbClsNormalizeObjectId(call.request, &parent);
  if (status == SVC_OK)
    status = DtbClsGetAndCheckRights(call.request, &call.record, &source, DTB_RIGHT_BACKUP,
                                     &call.rights);
  if (status != SVC_OK) return status;
  status = EntGetClass(call.record.classId, &call.descriptor);
  if (status != SVC_OK) return status;
  // Success without a copy. Callers tell this case by checking the new id, which is still empty,
  // and do not descend below such an object.
  if ((call.descriptor->flags & DTB_CLASS_NOT_COPIED) != 0) return SVC_OK;
  // These point into this call's locals and fields, so they hold only while the handler runs. The
  // next CopyOne on the same block sets them again.
  call.parentId = &parent;
  call.sourceId = &source;
  call.primary = &call.record;
  DTB_CLASS_OPERATION handler = call.descriptor->CopyObject != nullptr ? call.descriptor->CopyObject
                                                                       : PrvCopyObject_OBJ_PUR_ROOT;
  status = handler(&call);
  // The handler has replaced the id behind `call.sourceId` with the copy's. A class's own handler
  // must do so too, or the source's id would be reported as the new one.
  if (status == SVC_OK) *newId = source;
  return status;
}

bool IsContainer(const _tagDTBOBJECT& object) {
  return (object.flags & DTB_OBJECT_FLAG_CONTAINER) != 0;
}

// The children are read before any is copied, so the copies never join the walk that finds
// them. A child the caller may not copy (1001) or that asks not to be descended (1399) is
// skipped; any other failure ends the whole copy.
uint32_t CopySubtree(DTB_COPY_CALL& call, const SVC_GUID& sourceId, const SVC_GUID& copyId)
    SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<_tagDTBOBJECT> children;
  _tagDTBOBJECT child{};
  // One cursor serves all levels of the recursion. That works because this level's walk is
  // finished and its children are held in the vector before a deeper level starts its own walk.
  uint32_t status =
      DtbClsGetFirstChildObject(call.request, call.cursor, &sourceId, DTB_WALK_UNFILTERED, &child);
  while (status == SVC_OK) {
    children.push_back(child);
    status = DtbClsGetNextChildObject(call.request, call.cursor, DTB_WALK_UNFILTERED, &child);
  }
  // Not found is the normal end of the walk, and for a container without children it comes at the
  // first call.
  if (status != SVC_NOT_FOUND) return status;
  for (const _tagDTBOBJECT& each : children) {
    // The handler takes the object's wire form from the block. A deeper level overwrites it, so
    // the code below relies on `each` and not on `call.object`.
    call.object = each;
    SVC_GUID created{};
    status = CopyOne(call, each.objectId, copyId, &created);
    if (status == SVC_OK && IsContainer(each) && EntCheckObjectId(&created) == SVC_OK)
      status = CopySubtree(call, each.objectId, created);
    if (status == DTB_STATUS_NO_RIGHTS || status == DTB_STATUS_SKIP_SUBTREE) status = SVC_OK;
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t Copy(const _tagDTBRQU* request, const SVC_GUID& parentId, const SVC_GUID& sourceId,
              uint32_t options, const char* newName, SVC_GUID* newId)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // Without this check a copy into the source's own sub-tree would not end: with A copied into its
  // child B, the new A' stands in B, is found when B's children are read, and is copied in turn.
  // The source itself as destination is tested separately.
  uint32_t inside = 0;
  uint32_t status = DtbClsCheckChildObjectId(request, &sourceId, &parentId, &inside);
  if (status != SVC_OK) return status;
  if (inside != 0 || DtbSameObjectId(parentId, sourceId)) return DTB_STATUS_INSIDE_SOURCE;
  DTB_COPY_CALL call{};
  call.request = request;
  call.options = options;
  status = DtbClsGetObject(request, &sourceId, 0, &call.object);
  if (status != SVC_OK) return status;
  // A null or empty name keeps the source's name. The new name applies to the top object only, as
  // each child brings its own wire form.
  if (newName != nullptr && newName[0] != '\0') {
    std::memset(call.object.name, 0, sizeof call.object.name);
    PrvCopyTextCut(newName, sizeof call.object.name, call.object.name);
  }
  status = DtbClsAllocateCursor(request->connection, &call.cursor);
  if (status != SVC_OK) return status;
  // Read before the copy, since the handler receives the whole block and could change the object
  // in it.
  const bool container = IsContainer(call.object);
  SVC_GUID created{};
  status = CopyOne(call, sourceId, parentId, &created);
  if (status == SVC_OK) {
    *newId = created;
    // The new id is already handed out here, so a failure further down returns an error together
    // with the id of the top copy. The objects copied until then stay.
    if (container && EntCheckObjectId(&created) == SVC_OK)
      status = CopySubtree(call, sourceId, created);
  }
  SUP_IGNORE_STATUS(DtbClsReleaseCursor(call.cursor));
  return status;
}

}  // namespace

uint32_t DtbClsCopyObject(const _tagDTBRQU* request, const SVC_GUID* parentId,
                          const SVC_GUID* sourceId, uint32_t options, const char* newName,
                          SVC_GUID* newId) {
  // Cleared before the arguments are checked, so a caller never reads a stale id after a refusal.
  if (newId != nullptr) *newId = SVC_GUID{};
  if (request == nullptr || parentId == nullptr || sourceId == nullptr || newId == nullptr)
    return SVC_BAD_ARGUMENT;
  uint32_t status = SVC_OK;
  // The vectors used below can throw when memory runs out; callers expect a status, so the
  // exception is turned into one here.
  try {
    status = Copy(request, *parentId, *sourceId, options, newName, newId);
  } catch (const std::bad_alloc&) {
    status = SVC_NO_MEMORY;
  }
  if (status != SVC_OK)
    Msg(TRACE_CRITICAL, "Dtb: Unable to copy object %g to %g (%ld)", sourceId, parentId,
        static_cast<long>(status));
  return status;
}

uint32_t PrvCopyObject_OBJ_PUR_ROOT(void* block) {
  auto* call = static_cast<DTB_COPY_CALL*>(block);
  const _tagDTBRQU* request = call->request;
  _tagDTBOBJECT object = call->object;
  // Only a copy placed beside its source gets the copy name. Objects further down go below a newly
  // made parent and keep their names. The old name is moved to `call->name` first because the
  // field it comes from is cleared and then receives the formatted text.
  if (DtbSameObjectId(call->record.parentObjectId, *call->parentId)) {
    PrvCopyTextCut(object.name, DTB_COPY_NAME_BYTES, call->name);
    std::memset(object.name, 0, sizeof object.name);
    SUP_IGNORE_STATUS(Txtsnprintf(object.name, sizeof object.name,
                                  SvcGetMessagePtr(DTB_MSG_COPY_NAME), call->name));
  }
  SVC_GUID created{};
  uint32_t status = DtbClsAddObject(request, call->parentId, kCopyAddOptions, &object, &created);
  if (status != SVC_OK) return status;
  // The id is passed back whatever this gives, because the object exists by now, but CopyOne
  // reports it only on success.
  status = CopyProperties(request, *call->sourceId, created);
  *call->sourceId = created;
  return status;
}

uint32_t PrvRpl_DTB_COPY_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                uint8_t* packet) {
  // Until a reply is built the answer is the bare header, which is what a short request or one
  // with refused options gets.
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const uint64_t view = bytes::GetU64(packet + REQUEST_VIEW);
  SVC_GUID parent = DtbGetObjectId(packet + REQUEST_PARENT);
  SVC_GUID source = DtbGetObjectId(packet + REQUEST_SOURCE);
  DtbClsByteOrder_ObjId(&parent);
  DtbClsByteOrder_ObjId(&source);
  const uint32_t options = bytes::GetU32(packet + REQUEST_OPTIONS);
  // The client's options are checked as they arrived; the server adds DTB_OPTION_CLIENT itself
  // afterwards. The request carries no name, so the copy's name is left to the handler.
  uint32_t status = DtbClsCheckValidOptions(options);
  if (status != SVC_OK) return status;
  SVC_GUID created{};
  status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        return DtbClsCopyObject(request, &parent, &source, options | DTB_OPTION_CLIENT, nullptr,
                                &created);
      });
  // The id is sent with a failure too: empty when no top object was copied, or the top copy's id
  // when only its sub-tree failed.
  DtbClsByteOrder_ObjId(&created);
  DtbPutObjectId(packet + REPLY_ID, created);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, REPLY_BYTES));
  return status;
}
