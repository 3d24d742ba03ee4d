// Connections of the catalog: the login each connection holds, which is all the request gate
// reads, and the connection manager that logs a closed connection out and releases the views
// and cursors it owned.
//
// The login table has a lock of its own, innermost in the module's hierarchy (dbsx_int.h):
// it is taken for a copy in or out and never held while calling out.
#include <cstring>

#include "dbsx_int.h"
#include "dbsxupcall_int.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr char kHandlerName[] = "Dtb: Connection manager event handler";

DTB_GLOBALS& G() {
  return DtbGlobals();
}

class LoginTable {
 public:
  // Held for the table's scope; the analysis cannot follow a lock kept in a member.
  LoginTable() SUP_NO_THREAD_SAFETY_ANALYSIS
      : locked_(G().loginLock != 0 && SvcLockResourceEx(G().loginLock, G().pLoginLock) == SVC_OK) {}
  ~LoginTable() SUP_NO_THREAD_SAFETY_ANALYSIS {
    if (locked_) SUP_IGNORE_STATUS(SvcUnlockResourceEx(G().loginLock, G().pLoginLock));
  }
  LoginTable(const LoginTable&) = delete;
  LoginTable& operator=(const LoginTable&) = delete;
  bool locked() const { return locked_; }

  DTB_LOGIN* Find(SVC_HANDLE connection) {
    for (DTB_LOGIN& entry : G().logins) {
      if (entry.connection == connection) return &entry;
    }
    return nullptr;
  }

 private:
  bool locked_;
};

// A view or cursor that its client did not release before its login ended (a logout, a
// refused login, a hang-up) is traced as it goes, so a client that leaves them is seen.
void TraceLeftOver(uint32_t type, SVC_HANDLE handle) {
  SVC_HANDLE_INFO info{};
  if (SvcGetHandleInfo(type, handle, &info) != SVC_OK) return;
  Msg(DTB_TRACE_LEAK, "Dtb: %s %s released with its connection's login",
      type == HANDLE_TYPE_VIEW ? "View" : "Cursor", info.description);
}

uint32_t ReleaseOwnedView(uint32_t type, SVC_HANDLE handle) SUP_REQUIRES(PrvDatabaseLock()) {
  TraceLeftOver(type, handle);
  SUP_IGNORE_STATUS(DtbClsReleaseView(handle));
  return SVC_OK;
}

uint32_t ReleaseOwnedCursor(uint32_t type, SVC_HANDLE handle) SUP_REQUIRES(PrvDatabaseLock()) {
  TraceLeftOver(type, handle);
  SUP_IGNORE_STATUS(DtbClsReleaseCursor(handle));
  return SVC_OK;
}

// Initial-exec like every thread-local of a module (sup_module_static_tls).
[[gnu::tls_model("initial-exec")]] thread_local bool t_ownsOne = false;

uint32_t NoteOwned(uint32_t, SVC_HANDLE) {
  t_ownsOne = true;
  return SVC_NO_MORE;
}

// Views and cursors are made only under a login, but outlive it when a later login on the
// connection is refused, which ends the earlier one.
bool OwnsViewsOrCursors(SVC_HANDLE connection) {
  t_ownsOne = false;
  SUP_IGNORE_STATUS(
      SvcEnumHandlesEx(HANDLE_TYPE_VIEW, HANDLE_TYPE_CONNECTION, connection, NoteOwned));
  if (!t_ownsOne) {
    SUP_IGNORE_STATUS(
        SvcEnumHandlesEx(HANDLE_TYPE_DTBCUR, HANDLE_TYPE_CONNECTION, connection, NoteOwned));
  }
  return t_ownsOne;
}

// A connection accepted from a peer is logged out under the database lock when it holds a
// login or what one made.
void LogoutConnection(SVC_HANDLE connection) {
  uint32_t flags = 0;
  if (SvcGetConnectionFlags(connection, &flags) != SVC_OK) return;
  if ((flags & SVC_CONNECTION_SERVER_SIDE) == 0) return;
  DTB_LOGIN login{};
  if (PrvGetConnectionLogin(connection, &login) != SVC_OK && !OwnsViewsOrCursors(connection)) {
    return;
  }
  const PrvDatabaseGuard lock;
  if (!lock.held()) return;
  SUP_IGNORE_STATUS(PrvForgetConnectionLogin(connection));
  SUP_IGNORE_STATUS(PrvReleaseConnectionResources(connection));
}

uint32_t LclConnectionEventHandler(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId != DTB_EVENT_CONNECTION_ENDED || arguments == nullptr) return SVC_NOT_HANDLED;
  if (arguments[0].type != SVC_VT_HANDLE || arguments[0].value.handle == 0) {
    return SVC_NOT_HANDLED;
  }
  LogoutConnection(arguments[0].value.handle);
  return SVC_NOT_HANDLED;
}

// A login's rights list is the store's; the table only holds it.
void ReleaseRightsList(DTB_RIGHTS_LIST* list) {
  if (const DTB_STORE_CALLS* store = PrvGetStoreCalls()) store->releaseRightsList(list);
}

uint32_t LogoutAtShutdown(uint32_t, SVC_HANDLE connection) {
  LogoutConnection(connection);
  return SVC_OK;
}

}  // namespace

uint32_t PrvGetConnectionLogin(SVC_HANDLE connection, DTB_LOGIN* login) {
  if (connection == 0) return DTB_STATUS_NO_RIGHTS;
  LoginTable table;
  if (!table.locked()) return DTB_STATUS_NO_RIGHTS;
  const DTB_LOGIN* entry = table.Find(connection);
  if (entry == nullptr) return DTB_STATUS_NO_RIGHTS;
  *login = *entry;
  return SVC_OK;
}

uint32_t PrvSetConnectionLogin(const DTB_LOGIN& login) {
  if (login.connection == 0) return SVC_BAD_ARGUMENT;
  LoginTable table;
  if (!table.locked()) return SVC_NOT_READY;
  DTB_LOGIN* entry = table.Find(login.connection);
  if (entry == nullptr) entry = table.Find(0);
  if (entry == nullptr) return SVC_REGISTRY_FULL;
  if (entry->rights != login.rights) ReleaseRightsList(entry->rights);
  *entry = login;
  return SVC_OK;
}

uint32_t PrvForgetConnectionLogin(SVC_HANDLE connection) {
  if (connection == 0) return SVC_OK;
  LoginTable table;
  DTB_LOGIN* entry = table.locked() ? table.Find(connection) : nullptr;
  if (entry == nullptr) return SVC_OK;
  ReleaseRightsList(entry->rights);
  *entry = DTB_LOGIN{};
  // What was delegated ends with it, before the handle value can name another connection.
  for (DTB_LOGIN& other : G().logins) {
    if (other.delegator == connection) other.delegator = 0;
  }
  return SVC_OK;
}

bool PrvMayUseHandlesOf(SVC_HANDLE connection, SVC_HANDLE owner) {
  if (connection == owner) return true;
  if (owner == 0) return false;
  LoginTable table;
  const DTB_LOGIN* entry = table.locked() ? table.Find(connection) : nullptr;
  return entry != nullptr && entry->delegator == owner;
}

uint32_t PrvCountInteractiveLogins(const SVC_GUID& user) {
  LoginTable table;
  if (!table.locked()) return 0;
  uint32_t count = 0;
  for (const DTB_LOGIN& entry : G().logins) {
    if (entry.connection != 0 && (entry.flags & DTB_LOGIN_INTERACTIVE) != 0 &&
        std::memcmp(&entry.user, &user, sizeof(user)) == 0) {
      ++count;
    }
  }
  return count;
}

// Called with the database lock held. Views go first, since each releases its own cursor.
uint32_t PrvReleaseConnectionResources(SVC_HANDLE connection) {
  const DTB_STORE_CALLS* store = PrvGetStoreCalls();
  if (store != nullptr) SUP_IGNORE_STATUS(store->unlockAllObjectsByConnection(connection));
  SUP_IGNORE_STATUS(
      SvcEnumHandlesEx(HANDLE_TYPE_VIEW, HANDLE_TYPE_CONNECTION, connection, ReleaseOwnedView));
  SUP_IGNORE_STATUS(
      SvcEnumHandlesEx(HANDLE_TYPE_DTBCUR, HANDLE_TYPE_CONNECTION, connection, ReleaseOwnedCursor));
  if (store != nullptr) SUP_IGNORE_STATUS(store->closeConnectionHives(connection));
  SUP_IGNORE_STATUS(PrvReleaseConnectionPasses(connection));
  return SVC_OK;
}

uint32_t PrvInitDtbConnectionManager(uint64_t) {
  return PrvAllocateEngineEventHandler(LclConnectionEventHandler, kHandlerName, &G().connEvent);
}

// Local connections keep their logins until here: the table is emptied with their lists.
uint32_t PrvDeinitDtbConnectionManager() {
  SUP_IGNORE_STATUS(SvcEnumHandles(HANDLE_TYPE_CONNECTION, LogoutAtShutdown));
  {
    LoginTable table;
    for (DTB_LOGIN& entry : G().logins) {
      if (!table.locked()) break;
      ReleaseRightsList(entry.rights);
      entry = DTB_LOGIN{};
    }
  }
  return PrvReleaseEngineEventHandler(&G().connEvent);
}
