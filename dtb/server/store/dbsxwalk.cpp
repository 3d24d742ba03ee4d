// The child walk of a cursor: a parent's children one at a time, first the records a view in
// virtual-object mode keeps of its own in record-number order, then the stored children in
// object-index order, each read through get object as the caller sees it; and request
// GET_NEXT_OBJECT.
#include <cstring>

#include "dbsxfilter_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxrec_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/fault.h"
#include "sup/handle.h"
#include "sup/index.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

enum : uint32_t {
  STATE_START = 0,
  STATE_VIRTUAL_FIRST = 1,
  STATE_VIRTUAL = 2,
  STATE_INDEX = 4,
  STATE_DONE = 5,
  // GET_NEXT_OBJECT, offsets from the packet's start.
  NEXT_OPERATION = 20,
  NEXT_VIEW = 24,
  NEXT_CURSOR = 32,
  NEXT_PARENT = 40,
  NEXT_OPTIONS = 56,
  NEXT_REQUEST_BYTES = 60,
  NEXT_FIRST = 0,
  NEXT_NEXT = 1,
};

// The view's own primary record under the walk's parent with the smallest record number not
// below the virtual position; 64 when there is none.
uint32_t NextVirtualChild(const _tagDTBRQU* request, const DTBCUR& cursor, SVC_GUID* candidate) {
  if (!PrvIsVirtualView(request)) return SVC_NOT_FOUND;
  uint32_t record = 0;
  uint32_t serial = 0;
  const uint32_t status =
      PrvNextVirtualChild(request, cursor.parentRecord, cursor.virtualPosition, &record, &serial);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DtbClsSetRecordId(record, serial, candidate));
  return SVC_OK;
}

bool HeldAsVirtual(const _tagDTBRQU* request, uint32_t record) {
  return PrvIsVirtualView(request) && PrvHoldsVirtualPrimary(request, record);
}

// The walk's parent read, a link replaced by its target, the index placed before its first
// child.
uint32_t StartWalk(const _tagDTBRQU* request, DTBCUR* cursor) {
  cursor->givenParentId = cursor->parentId;
  DTBOBJ_PRI parent{};
  uint32_t status = DtbClsReadPrimary(request, &cursor->parentId, &parent);
  if (status != SVC_OK) return status;
  if ((parent.flags & DTB_OBJECT_FLAG_LINK) != 0) {
    cursor->parentId = parent.link;
    status = DtbClsNormalizeObjectId(request, &cursor->parentId);
    if (status == SVC_OK) status = DtbClsReadPrimary(request, &cursor->parentId, &parent);
    if (status != SVC_OK) return status;
  }
  // Loading children from their host is served with the host scan; nothing is loaded here.
  cursor->walkOptions &= ~uint32_t{DTB_WALK_LOAD};
  cursor->parentRecord = cursor->parentId.data[3];
  status = PrvSeekObjectKey(cursor->indexCursor, &cursor->parentId);
  if (status != SVC_OK) return status;
  cursor->indexPlaced = 1;
  cursor->walkState = STATE_VIRTUAL_FIRST;
  return SVC_OK;
}

// Keys of the parent's children that a walk reads in one hold of the index: at most as many
// as children it may still hand out before it next hands the lock over, so that no key read
// before a hand-over is used after it. Of each key the first `keyBytes` bytes are read: the
// parent's record and the child's serial for the facts walk, its class too for the keys walk.
struct KeysAhead {
  static constexpr uint32_t kIdBytes = 8;  // the parent's record and the child's serial
  static constexpr uint32_t kMostBytes = DTB_OBJECT_KEY_NAME;
  explicit KeysAhead(uint32_t bytes = kIdBytes) : keyBytes(bytes) {}
  const uint8_t* Last() const { return keys + static_cast<size_t>(next - 1) * keyBytes; }
  uint32_t keyBytes;  // at most kMostBytes
  uint8_t keys[DTB_FACTS_YIELD_EVERY * kMostBytes];
  uint32_t records[DTB_FACTS_YIELD_EVERY];
  uint32_t count = 0;
  uint32_t next = 0;
  uint32_t end = SVC_OK;  // what ended the last read, due once its keys are used
  uint32_t room = 1;      // children the walk may still hand out before the hand-over
};

// The key of the parent's next child in the index, one step at a time or read ahead; 2 past
// the parent's children.
uint32_t NextChildKey(DTBCUR* cursor, KeysAhead* ahead, uint8_t* key, uint32_t* record) {
  if (ahead == nullptr) {
    const uint32_t status = SvcFindNextIndexKey(cursor->indexCursor, key, record);
    if (status != SVC_OK) return status;
    return bytes::GetU32(key) == cursor->parentRecord ? uint32_t{SVC_OK} : uint32_t{SVC_NOT_FOUND};
  }
  if (ahead->next == ahead->count) {
    if (ahead->end != SVC_OK) return ahead->end;
    uint8_t prefix[4];
    bytes::PutU32(prefix, cursor->parentRecord);
    ahead->next = 0;
    const uint32_t status =
        SvcFindNextIndexKeys(cursor->indexCursor, prefix, sizeof prefix, ahead->room,
                             ahead->keyBytes, ahead->keys, ahead->records, &ahead->count);
    ahead->end = status != SVC_OK             ? status
                 : ahead->count < ahead->room ? uint32_t{SVC_NOT_FOUND}
                                              : uint32_t{SVC_OK};
    if (ahead->count == 0) return ahead->end;
  }
  std::memcpy(key, ahead->keys + static_cast<size_t>(ahead->next) * ahead->keyBytes,
              KeysAhead::kIdBytes);
  *record = ahead->records[ahead->next++];
  return SVC_OK;
}

// The next candidate id of the walk, advancing its state.
uint32_t NextCandidate(const _tagDTBRQU* request, DTBCUR* cursor, KeysAhead* ahead,
                       SVC_GUID* candidate) {
  for (;;) {
    switch (cursor->walkState) {
      case STATE_START: {
        const uint32_t status = StartWalk(request, cursor);
        if (status != SVC_OK) return status;
        break;
      }
      case STATE_VIRTUAL_FIRST:
        cursor->virtualPosition = 0;
        cursor->walkState = STATE_VIRTUAL;
        break;
      case STATE_VIRTUAL:
        if (NextVirtualChild(request, *cursor, candidate) == SVC_OK) {
          cursor->virtualPosition = candidate->data[3] + 1;
          return SVC_OK;
        }
        cursor->walkState = STATE_INDEX;
        break;
      case STATE_INDEX: {
        // Only the parent's record and the serial are read of the key; the rest is not cleared.
        uint8_t key[SVC_INDEX_MAX_KEY];
        std::memset(key, 0, KeysAhead::kIdBytes);
        uint32_t record = 0;
        const uint32_t status = NextChildKey(cursor, ahead, key, &record);
        if (status != SVC_OK) return status;
        // A record the view rewrote was returned with the view's own. The catalog's root at
        // record 0 has no parent, whose record number 0 its key carries: it is no child of its own.
        if (HeldAsVirtual(request, record) || record == cursor->parentRecord) break;
        SUP_IGNORE_STATUS(DtbClsSetRecordId(record, bytes::GetU32(key + 4), candidate));
        return SVC_OK;
      }
      default:
        return SVC_NOT_FOUND;
    }
  }
}

// The next child that `read` gives and `passes` lets through: one the caller may not see is
// passed over, and a hidden one unless the options ask for it.
template <typename Child, typename Read, typename Passes>
uint32_t NextRead(const _tagDTBRQU* request, DTBCUR* cursor, KeysAhead* ahead, uint32_t options,
                  Child* child, Read read, Passes passes) SUP_REQUIRES(PrvDatabaseLock()) {
  if (SvcIsDebugBuild() != 0) options |= DTB_WALK_HIDDEN;
  const uint32_t getOptions = options & ~uint32_t{DTB_WALK_LOAD};
  for (;;) {
    SVC_GUID candidate{};
    uint32_t status = NextCandidate(request, cursor, ahead, &candidate);
    if (status != SVC_OK) return status;
    status = read(candidate, getOptions, child);
    if (status == DTB_STATUS_NO_RIGHTS) continue;
    if (status != SVC_OK) return status;
    if ((child->flags & DTB_OBJECT_FLAG_HIDDEN) != 0 && (options & DTB_WALK_HIDDEN) == 0) continue;
    if (passes(*child)) return SVC_OK;
  }
}

uint32_t NextChild(const _tagDTBRQU* request, DTBCUR* cursor, uint32_t options,
                   _tagDTBOBJECT* object) SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT child{};
  const uint32_t status = NextRead(
      request, cursor, nullptr, options, &child,
      [&](const SVC_GUID& id, uint32_t getOptions, _tagDTBOBJECT* read) SUP_REQUIRES(
          PrvDatabaseLock()) { return DtbClsGetObject(request, &id, getOptions, read); },
      [&](const _tagDTBOBJECT& read) {
        return PrvPassesViewFilter(request, read) || (options & DTB_WALK_UNFILTERED) != 0;
      });
  if (status != SVC_OK) return status;
  child.parentObjectId = cursor->givenParentId;
  *object = child;
  return SVC_OK;
}

// The cursor's walk begun at the parent, one child a step: `step` takes the next child and
// hands it to the callback. The lock is handed over every DTB_FACTS_YIELD_EVERY children, the
// cursor unpinned meanwhile.
template <typename Step>
uint32_t WalkChildren(const _tagDTBRQU* request, SVC_HANDLE handle, const SVC_GUID& parentId,
                      uint32_t options, KeysAhead* ahead, Step step)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = SVC_OK;
  PrvPinnedCursor cursor = PrvPinCursor(request, handle, &status);
  if (!cursor.held()) return status;
  cursor->walkState = STATE_START;
  cursor->walkOptions = options;
  cursor->parentId = parentId;
  for (uint32_t visited = 1; status == SVC_OK; ++visited) {
    ahead->room = DTB_FACTS_YIELD_EVERY - (visited - 1) % DTB_FACTS_YIELD_EVERY;
    status = step(cursor.get());
    if (status != SVC_OK || visited % DTB_FACTS_YIELD_EVERY != 0) continue;
    SUP_IGNORE_STATUS(cursor.reset());
    SUP_IGNORE_STATUS(PrvYieldDatabase());
    cursor = PrvPinCursor(request, handle, &status);
    if (!cursor.held()) return status;
  }
  return status;
}

// A walk on a cursor of its own from the parent, a link's target, when it is a container; the
// end of the children is success.
template <typename Walk>
uint32_t WalkOwnCursor(const _tagDTBRQU* request, const SVC_GUID* parentId, Walk walk)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID parent = *parentId;
  SUP_IGNORE_STATUS(DtbClsNormalizeObjectId(request, &parent));
  DTB_OBJECT_FACTS facts{};
  uint32_t status = PrvGetObjectFacts(request, &parent, 0, &facts);
  if (status != SVC_OK) return status;
  if ((facts.flags & DTB_OBJECT_FLAG_CONTAINER) == 0) return SVC_OK;
  SVC_HANDLE handle = 0;
  status = DtbClsAllocateCursor(request->connection, &handle);
  if (status != SVC_OK) return status;
  status = walk(handle, facts.objectId);
  SUP_IGNORE_STATUS(DtbClsReleaseCursor(handle));
  return status == SVC_NOT_FOUND || status == SVC_NO_MORE ? uint32_t{SVC_OK} : status;
}

}  // namespace

// A read through a view carries the filter's mark (wire flag 0x2000000); a request without a
// view (engine code) has no filter.
bool PrvPassesViewFilter(const _tagDTBRQU* request, const _tagDTBOBJECT& object) {
  return request->pointer == nullptr || (object.flags & DTB_WIRE_VISIBLE) != 0;
}

uint32_t DtbClsGetCursor(const _tagDTBRQU* request, SVC_HANDLE cursor, DTBCUR** pointer) {
  if (request == nullptr || pointer == nullptr) return SVC_BAD_ARGUMENT;
  if (cursor == 0) {
    if (request->pointer == nullptr) return SVC_BAD_ARGUMENT;
    cursor = request->pointer->cursor;
  }
  void* object = nullptr;
  const uint32_t status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_DTBCUR, cursor, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<DTBCUR*>(object);
  if (request->connection != 0 && record->connection != request->connection) {
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_DTBCUR, cursor, &object));
    return DTB_STATUS_NO_RIGHTS;
  }
  *pointer = record;
  return SVC_OK;
}

uint32_t DtbClsPutCursor(DTBCUR* pointer) {
  if (pointer == nullptr) return SVC_BAD_ARGUMENT;
  void* object = pointer;
  return SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_DTBCUR, pointer->self, &object);
}

uint32_t DtbClsGetFirstChildObject(const _tagDTBRQU* request, SVC_HANDLE cursor,
                                   const SVC_GUID* parentId, uint32_t options,
                                   _tagDTBOBJECT* object) {
  if (parentId == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  SVC_GUID parent = *parentId;
  uint32_t status = DtbClsNormalizeObjectId(request, &parent);
  if (status != SVC_OK) return status;
  {
    const PrvPinnedCursor record = PrvPinCursor(request, cursor, &status);
    if (!record.held()) return status;
    record->walkState = STATE_START;
    record->walkOptions = options;
    record->parentId = parent;
  }
  return DtbClsGetNextChildObject(request, cursor, options & ~uint32_t{DTB_WALK_LOAD}, object);
}

uint32_t DtbClsGetNextChildObject(const _tagDTBRQU* request, SVC_HANDLE cursor, uint32_t options,
                                  _tagDTBOBJECT* object) {
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = SVC_OK;
  const PrvPinnedCursor record = PrvPinCursor(request, cursor, &status);
  if (!record.held()) return status;
  status = NextChild(request, record.get(), options, object);
  if (status != SVC_OK) record->walkState = STATE_DONE;
  return status;
}

uint32_t PrvEnumChildFacts(const _tagDTBRQU* request, const SVC_GUID* parentId, uint32_t options,
                           DTB_FACTS_CALLBACK callback, void* data) {
  if (request == nullptr || parentId == nullptr || callback == nullptr) return SVC_BAD_ARGUMENT;
  options &= ~uint32_t{DTB_WALK_LOAD};
  return WalkOwnCursor(
      request, parentId,
      [&](SVC_HANDLE handle, const SVC_GUID& parent) SUP_REQUIRES(PrvDatabaseLock()) {
        KeysAhead ahead;
        DTB_OBJECT_FACTS facts{};
        return WalkChildren(request, handle, parent, options, &ahead,
                            [&](DTBCUR* cursor) SUP_REQUIRES(PrvDatabaseLock()) {
                              uint32_t status = NextRead(
                                  request, cursor, &ahead, options, &facts,
                                  [&](const SVC_GUID& id, uint32_t getOptions,
                                      DTB_OBJECT_FACTS* read) SUP_REQUIRES(PrvDatabaseLock()) {
                                    return PrvGetObjectFacts(request, &id, getOptions, read);
                                  },
                                  [](const DTB_OBJECT_FACTS&) { return true; });
                              return status == SVC_OK ? callback(facts, data) : status;
                            });
      });
}

uint32_t PrvEnumChildKeys(const _tagDTBRQU* request, const SVC_GUID* parentId,
                          DTB_CHILD_KEY_CALLBACK callback, void* data) {
  if (request == nullptr || parentId == nullptr || callback == nullptr) return SVC_BAD_ARGUMENT;
  // A view's own records are no keys of the index.
  if (PrvIsVirtualView(request)) return SVC_BAD_ARGUMENT;
  return WalkOwnCursor(
      request, parentId,
      [&](SVC_HANDLE handle, const SVC_GUID& parent) SUP_REQUIRES(PrvDatabaseLock()) {
        KeysAhead ahead(DTB_OBJECT_KEY_NAME);
        return WalkChildren(request, handle, parent, 0, &ahead, [&](DTBCUR* cursor) {
          DTB_CHILD_KEY child{};
          const uint32_t status = NextCandidate(request, cursor, &ahead, &child.objectId);
          if (status != SVC_OK) return status;
          child.classId = bytes::GetU32(ahead.Last() + DTB_OBJECT_KEY_CLASS);
          return callback(child, data);
        });
      });
}

// ---- Request 4, GET_NEXT_OBJECT ----

uint32_t PrvRpl_DTB_GET_NEXT_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < NEXT_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t operation = bytes::GetU32(packet + NEXT_OPERATION);
  if (operation != NEXT_FIRST && operation != NEXT_NEXT) return SVC_NOT_HANDLED;
  if (operation == NEXT_NEXT) {
    if (const uint32_t fault = PrvFaultAt(kDtbNextObjectFault, 0); fault != SVC_OK) return fault;
  }
  const SVC_HANDLE view = bytes::GetU64(packet + NEXT_VIEW);
  const SVC_HANDLE cursor = bytes::GetU64(packet + NEXT_CURSOR);
  SVC_GUID parent = DtbGetObjectId(packet + NEXT_PARENT);
  DtbClsByteOrder_ObjId(&parent);
  const uint32_t options = bytes::GetU32(packet + NEXT_OPTIONS);
  uint32_t status = DtbClsCheckValidOptions(options);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT child{};
  status = PrvServeRequest(
      connection, view, [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
        const uint32_t given = options | DTB_OPTION_CLIENT;
        return operation == NEXT_FIRST
                   ? DtbClsGetFirstChildObject(request, cursor, &parent, given, &child)
                   : DtbClsGetNextChildObject(request, cursor, given, &child);
      });
  if (status != SVC_OK) return status;
  return PrvReplyObject(connection, &child);
}
