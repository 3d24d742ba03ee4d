// Saved cursor positions, so that nested walks share one cursor: the walk's fields ride with
// the index position on the index cursor's stack. The monitor callback that follows them, and
// request CURSOR, through which a client allocates, releases, pushes and pops cursors of its
// own connection.
#include <cstring>

#include "dbsxobjkey_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "sup/bytes.h"
#include "sup/index.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

enum : uint32_t {
  MONITOR_PUSH = 0,
  MONITOR_POP = 1,
  // CURSOR, offsets from the packet's start.
  CURSOR_OPERATION = 20,
  CURSOR_VIEW = 24,
  CURSOR_HANDLE = 32,
  CURSOR_REQUEST_BYTES = 40,
  CURSOR_REPLY_HANDLE = 20,
  CURSOR_REPLY_BYTES = 28,
  CURSOR_ALLOCATE = 0,
  CURSOR_RELEASE = 1,
  CURSOR_PUSH = 2,
  CURSOR_POP = 3,
};

// The six values of a saved position in their order: walk state, virtual position, parent
// record number, given parent id, parent id, walk options.
void SavePosition(const DTBCUR& c, SVC_INDEX_CALLER_RECORD* records) {
  const uint32_t words[12] = {c.walkState,
                              c.virtualPosition,
                              c.parentRecord,
                              c.givenParentId.data[0],
                              c.givenParentId.data[1],
                              c.givenParentId.data[2],
                              c.givenParentId.data[3],
                              c.parentId.data[0],
                              c.parentId.data[1],
                              c.parentId.data[2],
                              c.parentId.data[3],
                              c.walkOptions};
  std::memcpy(records, words, sizeof words);
}

void RestorePosition(const SVC_INDEX_CALLER_RECORD* records, DTBCUR* c) {
  uint32_t words[12];
  std::memcpy(words, records, sizeof words);
  c->walkState = words[0];
  c->virtualPosition = words[1];
  c->parentRecord = words[2];
  for (uint32_t w = 0; w < 4; ++w) {
    c->givenParentId.data[w] = words[3 + w];
    c->parentId.data[w] = words[7 + w];
  }
  c->walkOptions = words[11];
}
static_assert(sizeof(SVC_INDEX_CALLER_RECORD) * DTB_POSITION_RECORDS == 12 * sizeof(uint32_t));

// The index keeps no position for a cursor never placed, so such a cursor is placed before
// the first key first: a walk seeks its own place before it reads a key.
uint32_t EnsurePlaced(DTBCUR* cursor) {
  if (cursor->indexPlaced != 0) return SVC_OK;
  const SVC_GUID start{};
  const uint32_t status = PrvSeekObjectKey(cursor->indexCursor, &start);
  if (status == SVC_OK) cursor->indexPlaced = 1;
  return status;
}

void Notify(const DTBCUR& cursor, uint32_t event) {
  if (cursor.monitor == nullptr) return;
  uint8_t data[sizeof cursor.monitorData];
  std::memcpy(data, cursor.monitorData, sizeof data);
  SUP_IGNORE_STATUS(cursor.monitor(event, data));
}

uint32_t OnNamedCursor(const _tagDTBRQU* request, SVC_HANDLE cursor,
                       uint32_t (*operation)(DTBCUR*)) {
  uint32_t status = SVC_OK;
  const PrvPinnedCursor record = PrvPinCursor(request, cursor, &status);
  return record.held() ? operation(record.get()) : status;
}

uint32_t Push(DTBCUR* cursor) {
  uint32_t status = EnsurePlaced(cursor);
  if (status != SVC_OK) return status;
  SVC_INDEX_CALLER_RECORD records[DTB_POSITION_RECORDS] = {};
  SavePosition(*cursor, records);
  status = SvcFindIndexPushPosition(cursor->indexCursor, DTB_POSITION_RECORDS, records);
  if (status != SVC_OK) return status;
  ++cursor->depth;
  Notify(*cursor, MONITOR_PUSH);
  return SVC_OK;
}

uint32_t Pop(DTBCUR* cursor) {
  if (cursor->depth == 0) return SVC_NOT_POSITIONED;
  SVC_INDEX_CALLER_RECORD records[DTB_POSITION_RECORDS] = {};
  const uint32_t status =
      SvcFindIndexPopPosition(cursor->indexCursor, DTB_POSITION_RECORDS, records);
  if (status != SVC_OK) return status;
  --cursor->depth;
  RestorePosition(records, cursor);
  Notify(*cursor, MONITOR_POP);
  return SVC_OK;
}

// The cursor the client names, pinned only when its connection owns it.
uint32_t OnClientCursor(SVC_HANDLE connection, SVC_HANDLE view, SVC_HANDLE cursor,
                        uint32_t (*operation)(const _tagDTBRQU*, DTBCUR*)) {
  return PrvServeRequest(connection, view, [&](const _tagDTBRQU* request) {
    uint32_t status = SVC_OK;
    const PrvPinnedCursor record = PrvPinCursor(request, cursor, &status);
    return record.held() ? operation(request, record.get()) : status;
  });
}

// The view's own cursor goes with the view and is refused here.
uint32_t ReleaseClientCursor(const _tagDTBRQU* request, SVC_HANDLE cursor)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_HANDLE handle = 0;
  {
    uint32_t status = SVC_OK;
    const PrvPinnedCursor record = PrvPinCursor(request, cursor, &status);
    if (!record.held()) return status;
    handle = record->self;
  }
  if (handle == request->pointer->cursor) return SVC_BAD_ARGUMENT;
  return DtbClsReleaseCursor(handle);
}

}  // namespace

uint32_t DtbClsPushPosition(const _tagDTBRQU* request, DTBCUR* cursor) {
  return cursor != nullptr ? Push(cursor) : OnNamedCursor(request, 0, Push);
}

uint32_t DtbClsPopPosition(const _tagDTBRQU* request, DTBCUR* cursor) {
  return cursor != nullptr ? Pop(cursor) : OnNamedCursor(request, 0, Pop);
}

uint32_t PrvPushCursorPosition(const _tagDTBRQU* request, SVC_HANDLE cursor) {
  return OnNamedCursor(request, cursor, Push);
}

uint32_t PrvPopCursorPosition(const _tagDTBRQU* request, SVC_HANDLE cursor) {
  return OnNamedCursor(request, cursor, Pop);
}

uint32_t DtbClsSetMonitoredCursorCallback(DTBCUR* cursor, DTB_CURSOR_MONITOR callback,
                                          const void* data) {
  if (cursor == nullptr) return SVC_BAD_ARGUMENT;
  cursor->monitor = callback;
  if (data != nullptr) {
    std::memcpy(cursor->monitorData, data, sizeof cursor->monitorData);
  } else {
    std::memset(cursor->monitorData, 0, sizeof cursor->monitorData);
  }
  return SVC_OK;
}

// ---- Request 31, CURSOR ----

uint32_t PrvRpl_DTB_CURSOR(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < CURSOR_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t operation = bytes::GetU32(packet + CURSOR_OPERATION);
  const SVC_HANDLE view = bytes::GetU64(packet + CURSOR_VIEW);
  SVC_HANDLE cursor = bytes::GetU64(packet + CURSOR_HANDLE);
  uint32_t status = SVC_NOT_HANDLED;
  switch (operation) {
    case CURSOR_ALLOCATE:
      status = PrvServeRequest(connection, view, [&](const _tagDTBRQU*) {
        return DtbClsAllocateCursor(connection, &cursor);
      });
      break;
    case CURSOR_RELEASE:
      status = PrvServeRequest(connection, view,
                               [&](const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
                                 return ReleaseClientCursor(request, cursor);
                               });
      break;
    case CURSOR_PUSH:
      status = OnClientCursor(connection, view, cursor, DtbClsPushPosition);
      break;
    case CURSOR_POP:
      status = OnClientCursor(connection, view, cursor, DtbClsPopPosition);
      break;
    default:
      break;
  }
  bytes::PutU64(packet + CURSOR_REPLY_HANDLE,
                operation == CURSOR_ALLOCATE && status != SVC_OK ? 0 : cursor);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, CURSOR_REPLY_BYTES));
  return status;
}
