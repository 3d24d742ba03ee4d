// Login contexts for engine code: a local connection logged in on the server's side, with a
// client context and view over it, so engine code reaches the catalog like any client does.
// The engine's own login is one of them, held by engine code alone: no request names its
// connection, and view 0 from the wire is refused (dbsxview.cpp).
#include "dbsx_int.h"
#include "dbsxoid_int.h"
#include "dtb/context.h"
#include "dtb/view.h"
#include "sup/connection.h"
#include "sup/status.h"

namespace {

constexpr char kPurpose[] = "Dtb: Task Process";

uint32_t OpenLocalConnection(SVC_HANDLE* connection) {
  return SvcAllocateConnectionEx(nullptr, kPurpose, SVC_CONNECT_LOCAL, connection);
}

// The login belongs to the connection until it is released.
uint32_t LogIn(SVC_HANDLE connection, const SVC_GUID* login) {
  DTB_LOGIN record{};
  record.connection = connection;
  record.user = login != nullptr ? *login : DtbWellKnownIds().root;
  record.rootRights = DTB_RIGHTS_ENGINE;
  return PrvSetConnectionLogin(record);
}

uint32_t Bind(SVC_HANDLE context, const SVC_GUID* login, SVC_HANDLE* view, _tagDTBRQU* request)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_HANDLE connection = 0;
  uint32_t status = OpenLocalConnection(&connection);
  if (status != SVC_OK) return status;
  status = LogIn(connection, login);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
    return status;
  }
  DTB_LOGIN record{};
  SUP_IGNORE_STATUS(PrvGetConnectionLogin(connection, &record));
  status = EntAttachContextConnection(context, connection, &record.user);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvForgetConnectionLogin(connection));
    SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
    return status;
  }
  status = EntAllocateView(context, nullptr, DTB_VIEW_KIND_ENGINE, view);
  if (status != SVC_OK) return status;
  SVC_HANDLE serverView = 0;
  status = DtbClsAllocateView(connection, DTB_VIEW_KIND_ENGINE, &serverView);
  if (status != SVC_OK) return status;
  status = EntSetServerView(*view, serverView, nullptr);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(DtbClsReleaseView(serverView));
    return status;
  }
  if (request == nullptr) return SVC_OK;
  return DtbClsGetRequest(connection, serverView, request);
}

}  // namespace

uint32_t DtbClsAllocateContext(const SVC_GUID* login, SVC_HANDLE* context, SVC_HANDLE* view,
                               _tagDTBRQU* request) {
  if (context == nullptr || view == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE made = 0;
  uint32_t status = EntAllocateContext(&made);
  if (status != SVC_OK) return status;
  SVC_HANDLE madeView = 0;
  _tagDTBRQU bound{};
  status = Bind(made, login, &madeView, request != nullptr ? &bound : nullptr);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(DtbClsReleaseContext(made, madeView, nullptr));
    return status;
  }
  *context = made;
  *view = madeView;
  if (request != nullptr) *request = bound;
  return SVC_OK;
}

uint32_t DtbClsReleaseContext(SVC_HANDLE context, SVC_HANDLE view, _tagDTBRQU* request) {
  if (request != nullptr && request->pointer != nullptr) {
    SUP_IGNORE_STATUS(DtbClsPutRequest(request));
  }
  if (view != 0) {
    uint64_t serverView = 0;
    if (EntSetServerView(view, 0, &serverView) == SVC_OK && serverView != 0) {
      SUP_IGNORE_STATUS(DtbClsReleaseView(serverView));
    }
  }
  if (context == 0) return SVC_OK;
  SVC_HANDLE connection = 0;
  SUP_IGNORE_STATUS(EntDetachContextConnection(context, &connection));
  if (connection != 0) {
    SUP_IGNORE_STATUS(PrvForgetConnectionLogin(connection));
    SUP_IGNORE_STATUS(PrvReleaseConnectionResources(connection));
    SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  }
  return EntReleaseContext(context);
}
