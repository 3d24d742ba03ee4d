// Catalog client views: a handle on a context that names a server view and carries its filter
// and columns, the request frame every view-based request runs in, and the rights check.
//
// Request bodies (service 0x32020202, after the 20-byte header, little-endian):
//   VIEW (2), 16 bytes:           0 u32 operation (0 allocate, 1 release); 4 u64 server view
//                                 id (0 for allocate); 12 u32 view type (0 for release).
//                                 Reply to allocate: 0 u64 server view id.
//   FILTER (35), 3,390 bytes:     0 u32 operation (0 read, 1 write); 4 u64 server view id;
//                                 12 filter record (3,378). The reply has the same layout.
//   CHECK_RIGHTS (62), 24 bytes:  0 u32 server view id, low half; 4 object id; 20 u32 rights.
//                                 No reply body: the status is the answer.
#pragma once

#include "dtb/filter.h"
#include "dtb/status.h"
#include "dtb/ticket.h"
#include "sup/base.h"

enum : uint32_t {
  DTB_REQUEST_VIEW = 2,
  DTB_REQUEST_GET_PROPERTY = 14,
  DTB_REQUEST_PASSWORD = 23,
  DTB_REQUEST_LOGIN = 24,
  DTB_REQUEST_LOGOUT = 25,
  DTB_REQUEST_GET_TICKET = 29,
  DTB_REQUEST_AUTHENTICATE = 30,
  DTB_REQUEST_FILTER = 35,
  DTB_REQUEST_CHECK_RIGHTS = 62,
  DTB_VIEW_ALLOCATE = 0,
  DTB_VIEW_RELEASE = 1,
  DTB_FILTER_READ = 0,
  DTB_FILTER_WRITE = 1,
  DTB_VIEW_BODY_BYTES = 16,
  DTB_FILTER_BODY_BYTES = 12 + DTB_FILTER_BYTES,
  DTB_CHECK_RIGHTS_BODY_BYTES = 24,
  DTB_VIEW_TYPE_RIGHTS = 7,  // the view a ticket's rights check is made on
  DTB_TRIES = 5,
  // The layout a view of type t keeps on its detail object: the seven display words as
  // property t + 0x800100, the shown columns (count, 64 ids, 64 flags, 64 widths) as
  // t + 0x800200.
  DTB_DETAIL_PROPERTY = 0x800100,
  DTB_DETAIL_PROPERTY_BYTES = 28,
  DTB_COLUMNS_PROPERTY = 0x800200,
  DTB_COLUMNS_PROPERTY_BYTES = 772,
};

// Makes a view of the type on the context with its default filter; without an object id
// nothing is sent. With a valid object id the view shows that object's contents, and the
// display settings and columns stored on it replace the filter's at once (the first request:
// the context connects and the server view is made); an object without them keeps the
// filter's, any other failure releases the view and is returned.
SUP_STATUS EntAllocateView(SVC_HANDLE context, const SVC_GUID* objectId, uint32_t viewType,
                           SVC_HANDLE* view);
// Releases the server view (when one was allocated) and the view.
SUP_STATUS EntReleaseView(SVC_HANDLE view);
// A view on an existing server view; its filter is read at once. A non-zero `attached` marks
// it as attached to the object: it is never reconnected.
SUP_STATUS EntConnectView(SVC_HANDLE context, uint64_t serverView, uint32_t attached,
                          const SVC_GUID* objectId, SVC_HANDLE* view);
// Forgets the server view without releasing it on the server, then releases the view.
SUP_STATUS EntDisconnectView(SVC_HANDLE view);
// Binds the view to a server view its context's connection made with the view's own type, so
// the two filters agree; 0 unbinds it and leaves the server view alone. The server view it was
// bound to before (0: none) goes to `previous` when given.
SUP_STATUS EntSetServerView(SVC_HANDLE view, uint64_t serverView, uint64_t* previous);
SUP_STATUS EntGetViewType(SVC_HANDLE view, uint32_t* viewType);
// CHECK_RIGHTS with the view's server view id, made first (connecting the context) when the
// view has none yet; no retry.
SUP_STATUS EntCheckRights(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t rights);
