// Catalog client views and the request frame: the view record behind its handle, the catalog
// request builder, pre- and post-processing of a view-based request, the server view's
// allocation and filter, the rights check, and the rights check by ticket.
#include <algorithm>
#include <cstring>
#include <new>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxfilter_int.h"
#include "dbcxid_int.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "global_int.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

constexpr char kViewTag[] = "Dtb: Client View";
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t kSingleTry = 0x80000000u;

enum : uint32_t {
  VIEW_OPERATION = 0,
  VIEW_SERVER_VIEW = 4,
  VIEW_TYPE = 12,
  VIEW_REPLY_BYTES = 8,
  FILTER_OPERATION = 0,
  FILTER_SERVER_VIEW = 4,
  FILTER_RECORD = 12,
  CHECK_RIGHTS_VIEW = 0,
  CHECK_RIGHTS_OBJECT = 4,
  CHECK_RIGHTS_MASK = 20,
};

bool IsLostConnection(uint32_t status) {
  return status == DTB_STATUS_CONNECTION_LOST || status == SVC_PEER_CLOSED ||
         status == SVC_CONNECTION_DEAD;
}

uint32_t CopyReply(SVC_HANDLE connection, const DTB_REPLY& reply) {
  uint32_t capacity = 0;
  uint8_t* packet = nullptr;
  uint32_t status = SvcGetConnectionBuffer(connection, &capacity, &packet);
  if (status != SVC_OK) return status;
  uint32_t length = 0;
  status = SvcGetCommandLength(packet, &length);
  if (status != SVC_OK) return status;
  if (length > capacity || length < kHeader) return SVC_DAMAGED;
  uint32_t bytes = reply.bytes;
  if (reply.received != nullptr) {
    bytes = std::min(bytes, length - kHeader);
    *reply.received = bytes;
  } else if (length - kHeader < bytes) {
    return SVC_DAMAGED;
  }
  std::memcpy(reply.body, packet + kHeader, bytes);
  return SVC_OK;
}

void WipeBody(SVC_HANDLE connection, uint32_t bodyBytes) {
  uint32_t capacity = 0;
  uint8_t* packet = nullptr;
  if (SvcGetConnectionBuffer(connection, &capacity, &packet) != SVC_OK) return;
  if (capacity <= kHeader) return;
  explicit_bzero(packet + kHeader, std::min(capacity - kHeader, bodyBytes));
}

uint32_t LclAllocateView(SVC_HANDLE connection, uint32_t viewType, uint64_t* serverView) {
  uint8_t body[DTB_VIEW_BODY_BYTES] = {};
  bytes::PutU32(body + VIEW_OPERATION, DTB_VIEW_ALLOCATE);
  bytes::PutU32(body + VIEW_TYPE, viewType);
  uint8_t reply[VIEW_REPLY_BYTES] = {};
  uint32_t status =
      PrvDtbRequest(connection, DTB_REQUEST_VIEW, body, sizeof body, {reply, sizeof reply, false});
  if (status == SVC_OK) *serverView = bytes::GetU64(reply);
  return status;
}

uint32_t LclReleaseView(SVC_HANDLE connection, uint64_t serverView) {
  uint8_t body[DTB_VIEW_BODY_BYTES] = {};
  bytes::PutU32(body + VIEW_OPERATION, DTB_VIEW_RELEASE);
  bytes::PutU64(body + VIEW_SERVER_VIEW, serverView);
  return PrvDtbRequest(connection, DTB_REQUEST_VIEW, body, sizeof body, {nullptr, 0, false});
}

}  // namespace

uint32_t PrvFilterRequest(SVC_HANDLE connection, uint32_t operation, uint64_t serverView,
                          DTBFILTER* filter) {
  uint8_t body[DTB_FILTER_BODY_BYTES];
  bytes::PutU32(body + FILTER_OPERATION, operation);
  bytes::PutU64(body + FILTER_SERVER_VIEW, serverView);
  DtbClsByteOrder_DTBFILTER(filter);
  PrvEncodeFilter(*filter, body + FILTER_RECORD);
  uint8_t reply[DTB_FILTER_BODY_BYTES];
  uint32_t status = PrvDtbRequest(connection, DTB_REQUEST_FILTER, body, sizeof body,
                                  {reply, sizeof reply, false});
  if (status != SVC_OK) return status;
  DTBFILTER answer{};
  status = PrvDecodeFilter(reply + FILTER_RECORD, &answer);
  if (status != SVC_OK) return status;
  DtbClsByteOrder_DTBFILTER(&answer);
  *filter = answer;
  return SVC_OK;
}

namespace {

uint32_t CheckRights(SVC_HANDLE connection, uint64_t serverView, const SVC_GUID& objectId,
                     uint32_t rights) {
  uint8_t body[DTB_CHECK_RIGHTS_BODY_BYTES] = {};
  bytes::PutU32(body + CHECK_RIGHTS_VIEW, static_cast<uint32_t>(serverView));
  DtbPutObjectId(body + CHECK_RIGHTS_OBJECT, objectId);
  bytes::PutU32(body + CHECK_RIGHTS_MASK, rights);
  return PrvDtbRequest(connection, DTB_REQUEST_CHECK_RIGHTS, body, sizeof body,
                       {nullptr, 0, false});
}

void TakeDetailFromFilter(DTB_VIEW* view) {
  std::memcpy(view->detail.settings, view->filter.detailView, sizeof view->detail.settings);
  view->detail.columns = view->filter.columns;
}

// One stored layout property of the detail object: 0 with `found` false when the object has
// none, which is no error.
uint32_t ReadLayout(SVC_HANDLE handle, const SVC_GUID& object, uint32_t propertyId, uint32_t bytes,
                    uint8_t* into, bool* found) {
  uint32_t length = 0;
  uint32_t status = EntGetPropertyEx(handle, &object, nullptr, propertyId, bytes, 0, &length, into);
  *found = status == SVC_OK && length == bytes;
  return status == SVC_NOT_FOUND ? SVC_OK : status;
}

// The display settings and shown columns stored on the view's detail object replace the
// filter's; a stored column list that does not fit the record is left aside.
uint32_t PrvGetDetailViewData(SVC_HANDLE handle, DTB_VIEW* view) {
  TakeDetailFromFilter(view);
  if (EntCheckObjectId(&view->detailObjectId) != SVC_OK) return SVC_OK;
  const SVC_GUID object = view->detailObjectId;
  const uint32_t type = view->filter.viewType;
  uint8_t settings[DTB_DETAIL_PROPERTY_BYTES];
  bool found = false;
  uint32_t status =
      ReadLayout(handle, object, type + DTB_DETAIL_PROPERTY, sizeof settings, settings, &found);
  if (status != SVC_OK) return status;
  DTB_DETAIL_VIEW detail = view->detail;
  if (found) {
    for (uint32_t i = 0; i < DTB_DETAIL_WORDS; ++i)
      detail.settings[i] = bytes::GetU32(settings + 4 * i);
  }
  uint8_t columns[DTB_COLUMNS_PROPERTY_BYTES];
  status = ReadLayout(handle, object, type + DTB_COLUMNS_PROPERTY, sizeof columns, columns, &found);
  if (status != SVC_OK) return status;
  const uint32_t count = found ? bytes::GetU32(columns) : 0;
  if (found && count <= DTB_COLUMN_SLOTS) {
    detail.columns.count = count;
    for (uint32_t i = 0; i < DTB_COLUMN_SLOTS; ++i) {
      detail.columns.ids[i] = bytes::GetU32(columns + 4 + 4 * i);
      detail.columns.words[i] = bytes::GetU32(columns + 4 + 4 * (DTB_COLUMN_SLOTS + i));
      detail.columns.widths[i] = bytes::GetU32(columns + 4 + 4 * (2 * DTB_COLUMN_SLOTS + i));
    }
  }
  DtbContextLock hold(view->record);
  view->detail = detail;
  return SVC_OK;
}

// Pins the context for the life of the view and links the view into it.
uint32_t PrvInitializeEntView(DTB_VIEW* view, SVC_HANDLE context, SVC_HANDLE self,
                              uint32_t viewType) {
  DtbPinnedContext pinned(context);
  if (pinned.status() != SVC_OK) return pinned.status();
  DTB_CONTEXT* record = pinned.get();
  DtbContextLock hold(record);
  view->context = context;
  view->self = self;
  view->record = record;
  SUP_IGNORE_STATUS(EntInvalidateObjectId(&view->detailObjectId));
  EntSetDefaultFilter(viewType, &view->filter);
  uint32_t status = SvcAddItemToEndOfLockedList(&record->views, view);
  if (status != SVC_OK) {
    view->record = nullptr;
    SUP_IGNORE_STATUS(pinned.reset());
    return status;
  }
  // The view holds the pin until PrvDeinitializeEntView.
  pinned.release();
  return SVC_OK;
}

void PrvDeinitializeEntView(DTB_VIEW* view) {
  DTB_CONTEXT* record = view->record;
  {
    DtbContextLock hold(record);
    PrvDisconnectServerView(view);
    SUP_IGNORE_STATUS(SvcRemoveItemFromLockedList(&record->views, view));
  }
  view->record = nullptr;
  SUP_IGNORE_STATUS(DtbPinnedContext::Adopt(view->context, record).reset());
}

void FreeView(SVC_HANDLE handle, DTB_VIEW* view) {
  view->~DTB_VIEW();
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_ENTVIEW, handle));
}

}  // namespace

// ---- Request builder and frame ----

uint32_t PrvDtbRequest(SVC_HANDLE connection, uint32_t requestId, const uint8_t* body,
                       uint32_t bodyBytes, const DTB_REPLY& reply) {
  uint8_t* packet = nullptr;
  uint32_t status =
      SvcAllocateCommand(connection, DTB_SERVICE, requestId, kHeader + bodyBytes, &packet);
  if (status != SVC_OK) return status;
  if (bodyBytes != 0) std::memcpy(packet + kHeader, body, bodyBytes);
  status = SvcSubmitRequest(connection, &packet);
  const bool accepted = status == SVC_OK ||
                        (reply.acceptLoginWarnings && DtbIsLoginWarning(status)) ||
                        (reply.alsoAccepted != 0 && status == reply.alsoAccepted);
  if (reply.received != nullptr) *reply.received = 0;
  if (accepted && reply.bytes != 0) {
    uint32_t copied = CopyReply(connection, reply);
    if (copied != SVC_OK) status = copied;
  }
  if (reply.wipeRequest) WipeBody(connection, bodyBytes);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

uint32_t PrvRetryBudget() {
  return (SvcGetGlobalDataEx()->startFlags.load() & kSingleTry) != 0 ? 1u : uint32_t{DTB_TRIES};
}

void PrvTraceRetry(const DTB_CONTEXT* record) {
  if (SvcIsDebugBuild() == 0) return;
  Msg(TRACE_CRITICAL, "Dtb: Post processing view retry conn purpose %s", record->purpose);
}

uint32_t PrvGetViewFilter(DTB_VIEW* view) {
  return PrvFilterRequest(view->record->connection, DTB_FILTER_READ, view->serverView,
                          &view->filter);
}

uint32_t PrvSetViewFilter(DTB_VIEW* view) {
  return PrvFilterRequest(view->record->connection, DTB_FILTER_WRITE, view->serverView,
                          &view->filter);
}

uint32_t PrvConnectServerView(DTB_VIEW* view) {
  DTB_CONTEXT* record = view->record;
  uint32_t status = PrvConnectServer(record);
  if (status != SVC_OK) return status;
  if ((view->state & DTB_VIEW_ALLOCATED) == 0) {
    status = LclAllocateView(record->connection, view->filter.viewType, &view->serverView);
    if (status != SVC_OK) return status;
    view->state |= DTB_VIEW_ALLOCATED;
  }
  if ((view->state & DTB_VIEW_FILTER_READ) == 0) {
    status = PrvGetViewFilter(view);
    if (status != SVC_OK) return status;
    view->state |= DTB_VIEW_FILTER_READ | DTB_VIEW_FILTER_CURRENT;
  } else if ((view->state & DTB_VIEW_FILTER_CURRENT) == 0) {
    status = PrvSetViewFilter(view);
    if (status != SVC_OK) return status;
    view->state |= DTB_VIEW_FILTER_CURRENT;
  }
  return SVC_OK;
}

uint32_t PrvPreProcessView(DTB_VIEW* view, SVC_HANDLE* connection, uint64_t* serverView) {
  DtbContextLock hold(view->record);
  uint32_t status = PrvConnectServerView(view);
  *connection = view->record->connection;
  *serverView = view->serverView;
  return status;
}

uint32_t PrvPostProcessView(DTB_VIEW* view, uint32_t status) {
  if (!IsLostConnection(status)) return status;
  if (view->attached == 0) {
    DtbContextLock hold(view->record);
    PrvDisconnectServer(view->record);
    view->state = 0;
  }
  return DTB_STATUS_CONNECTION_LOST;
}

void PrvDisconnectServerView(DTB_VIEW* view) {
  if ((view->state & DTB_VIEW_ALLOCATED) == 0) return;
  SUP_IGNORE_STATUS(LclReleaseView(view->record->connection, view->serverView));
  view->state &= ~uint32_t{DTB_VIEW_ALLOCATED | DTB_VIEW_FILTER_CURRENT};
  view->serverView = 0;
}

// ---- Views ----

uint32_t EntAllocateView(SVC_HANDLE context, const SVC_GUID* objectId, uint32_t viewType,
                         SVC_HANDLE* view) {
  if (view == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_ENTVIEW, sizeof(DTB_VIEW), kViewTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* record = new (object) DTB_VIEW{};
  status = PrvInitializeEntView(record, context, handle, viewType);
  if (status == SVC_OK) {
    if (objectId != nullptr && EntCheckObjectId(objectId) == SVC_OK) {
      record->detailObjectId = *objectId;
    }
    TakeDetailFromFilter(record);
    status = SvcSetHandleReady(HANDLE_TYPE_ENTVIEW, handle);
    if (status != SVC_OK) PrvDeinitializeEntView(record);
  }
  if (status != SVC_OK) {
    FreeView(handle, record);
    return status;
  }
  // Reading the object's layout is the view's first request: it connects the context.
  status = PrvGetDetailViewData(handle, record);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(EntReleaseView(handle));
    return status;
  }
  *view = handle;
  return SVC_OK;
}

uint32_t EntReleaseView(SVC_HANDLE view) {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_ENTVIEW, view, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<DTB_VIEW*>(object);
  PrvDeinitializeEntView(record);
  FreeView(view, record);
  return SVC_OK;
}

uint32_t EntConnectView(SVC_HANDLE context, uint64_t serverView, uint32_t attached,
                        const SVC_GUID* objectId, SVC_HANDLE* view) {
  if (view == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = 0;
  uint32_t status = EntAllocateView(context, nullptr, 0, &handle);
  if (status != SVC_OK) return status;
  DtbPinnedView record(handle);
  status = record.status();
  if (status == SVC_OK) {
    {
      DtbContextLock hold(record->record);
      record->state = DTB_VIEW_ALLOCATED;
      record->attached = attached;
      if (attached != 0 && objectId != nullptr) record->attachedObjectId = *objectId;
      record->serverView = serverView;
      SUP_IGNORE_STATUS(EntInvalidateObjectId(&record->detailObjectId));
      status = PrvGetViewFilter(record.get());
      if (status == SVC_OK) TakeDetailFromFilter(record.get());
    }
    SUP_IGNORE_STATUS(record.reset());
  }
  if (status != SVC_OK) {
    // The server view is not this client's: it stays on the server.
    SUP_IGNORE_STATUS(EntDisconnectView(handle));
    return status;
  }
  *view = handle;
  return SVC_OK;
}

uint32_t EntDisconnectView(SVC_HANDLE view) {
  {
    DtbPinnedView record(view);
    if (record.status() != SVC_OK) return record.status();
    DtbContextLock hold(record->record);
    record->state = 0;
  }
  return EntReleaseView(view);
}

uint32_t EntSetServerView(SVC_HANDLE view, uint64_t serverView, uint64_t* previous) {
  DtbPinnedView record(view);
  if (record.status() != SVC_OK) return record.status();
  DtbContextLock hold(record->record);
  if (previous != nullptr) {
    *previous = (record->state & DTB_VIEW_ALLOCATED) != 0 ? record->serverView : 0;
  }
  record->serverView = serverView;
  record->state =
      serverView != 0
          ? uint32_t{DTB_VIEW_ALLOCATED | DTB_VIEW_FILTER_READ | DTB_VIEW_FILTER_CURRENT}
          : 0u;
  return SVC_OK;
}

uint32_t EntGetViewType(SVC_HANDLE view, uint32_t* viewType) {
  if (viewType == nullptr) return SVC_BAD_ARGUMENT;
  DtbPinnedView record(view);
  if (record.status() != SVC_OK) return record.status();
  {
    DtbContextLock hold(record->record);
    *viewType = record->filter.viewType;
  }
  return record.reset();
}

uint32_t EntCheckRights(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t rights) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  DtbPinnedView record(view);
  if (record.status() != SVC_OK) return record.status();
  SVC_HANDLE connection = 0;
  uint64_t serverView = 0;
  {
    DtbContextLock hold(record->record);
    // View 0 would name no view of this connection: the server view is made first.
    if ((record->state & DTB_VIEW_ALLOCATED) == 0) {
      uint32_t status = PrvConnectServerView(record.get());
      if (status != SVC_OK) return status;
    }
    connection = record->record->connection;
    serverView = record->serverView;
  }
  return CheckRights(connection, serverView, *objectId, rights);
}

uint32_t EntCheckRightsByTicket(const _tagDTBTKT* ticket, const SVC_GUID* objectId,
                                uint32_t rights) {
  if (ticket == nullptr || objectId == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE context = 0;
  uint32_t status = EntAllocateContextEx(DTB_CONTEXT_KIND_ANY_REVISION, &context);
  if (status != SVC_OK) return status;
  SVC_HANDLE view = 0;
  status = EntAuthenticate(context, ticket);
  if (status == SVC_OK) status = EntAllocateView(context, nullptr, DTB_VIEW_TYPE_RIGHTS, &view);
  if (status == SVC_OK) status = EntCheckRights(view, objectId, rights);
  if (view != 0) {
    uint32_t released = EntReleaseView(view);
    if (status == SVC_OK) status = released;
  }
  uint32_t released = EntReleaseContext(context);
  if (status == SVC_OK) status = released;
  return status;
}
