// Internal side of the catalog client's contexts and views: their records, the pin helpers,
// connecting and disconnecting a context, the request builder and the request frame.
//
// Lock order: the context lock, then the connection's request lock (SvcAllocateCommand). The
// context lock guards the context's state flags, connection, credentials and view list, and
// the view state changes of connecting and disconnecting.
#pragma once

#include <cstdint>

#include "dtb/context.h"
#include "dtb/filter.h"
#include "dtb/view.h"
#include "dtb/viewobject.h"
#include "handle_int.h"
#include "semaphore_int.h"
#include "sup/handle.h"
#include "sup/list.h"
#include "sup/netaddr.h"
#include "sup/semaphore.h"

enum : uint32_t {
  DTB_CONTEXT_CONNECTED = 0x2,
  DTB_CONTEXT_LOGGED_IN = 0x4,
  DTB_VIEW_ALLOCATED = 0x1,
  DTB_VIEW_FILTER_READ = 0x2,
  DTB_VIEW_FILTER_CURRENT = 0x4,
  DTB_TEXT_BYTES = 256,
  DTB_PURPOSE_BYTES = 31,
  DTB_PASSWORD_WIRE_BYTES = 128,
  DTB_LOGIN_BODY_BYTES = 400,
  DTB_LOGIN_PASSWORD_OFFSET = 256,
  DTB_LOGIN_NODE_OFFSET = 384,
  DTB_LOGIN_REPLY_BYTES = 20,
  DTB_PASSWORD_BODY_BYTES = 280,
};

struct DTB_CONTEXT {
  SVC_HANDLE lock;  // "Dtb: Client Context Lock"
  SVC_LIST views;
  SVC_HANDLE connection;
  uint32_t state;  // DTB_CONTEXT_*
  uint32_t kind;
  _tagSYSADR server;
  char purpose[DTB_PURPOSE_BYTES];
  uint32_t byTicket;
  uint32_t lastLoginStatus;  // 0 or the warning of the last login
  SVC_GUID userObjectId;
  uint32_t clipboardCut;
  uint32_t clipboardCapacity;
  uint32_t clipboardCount;
  SVC_GUID* clipboard;
  char user[DTB_TEXT_BYTES];
  char password[DTB_TEXT_BYTES];  // as the caller gave it; wiped when cleared
  _tagDTBTKT ticket;
  uint32_t passwordScrambled;
  uint32_t passwordChanged;  // a due password was changed on the connection: log in again
};

// The record behind a view handle.
using DTB_VIEW = _tagENTVIEW;

// Holds the context lock for its scope; Unlock and Lock release it around a call that takes
// it itself.
class DtbContextLock {
 public:
  explicit DtbContextLock(DTB_CONTEXT* record) : lock_(record->lock) { Lock(); }
  ~DtbContextLock() { Unlock(); }
  DtbContextLock(const DtbContextLock&) = delete;
  DtbContextLock& operator=(const DtbContextLock&) = delete;
  void Lock() { PrvLockResourceOrDie(lock_); }
  void Unlock() { PrvUnlockResourceOrDie(lock_); }

 private:
  SVC_HANDLE lock_;
};

// The records behind context and view handles, pinned for a scope.
using DtbPinnedContext = PrvPinned<DTB_CONTEXT, HANDLE_TYPE_ENTCTX>;
using DtbPinnedView = PrvPinned<DTB_VIEW, HANDLE_TYPE_ENTVIEW>;

// With the context lock held: connects and logs in or authenticates when not yet done.
[[nodiscard]] uint32_t PrvConnectServer(DTB_CONTEXT* record);
// With the context lock held: LOGOUT when logged in, then the connection is released.
void PrvDisconnectServer(DTB_CONTEXT* record);
void PrvReleaseClipboard(DTB_CONTEXT* record);
// Wipes the stored user name and password.
void PrvClearCredentials(DTB_CONTEXT* record);

// Also hands out, as they stand after connecting, the context's connection and the server
// view id, read under the context lock.
[[nodiscard]] uint32_t PrvPreProcessView(DTB_VIEW* view, SVC_HANDLE* connection,
                                         uint64_t* serverView);
[[nodiscard]] uint32_t PrvPostProcessView(DTB_VIEW* view, uint32_t status);
[[nodiscard]] uint32_t PrvConnectServerView(DTB_VIEW* view);
// With the context lock held: VIEW release when a server view is allocated.
void PrvDisconnectServerView(DTB_VIEW* view);
// FILTER operation 0 or 1; on success the server's filter replaces the caller's.
[[nodiscard]] uint32_t PrvFilterRequest(SVC_HANDLE connection, uint32_t operation,
                                        uint64_t serverView, DTBFILTER* filter);
[[nodiscard]] uint32_t PrvGetViewFilter(DTB_VIEW* view);
[[nodiscard]] uint32_t PrvSetViewFilter(DTB_VIEW* view);

// Where a reply's body goes: `bytes` bytes are copied out when the status is accepted.
struct DTB_REPLY {
  uint8_t* body;
  uint32_t bytes;
  bool acceptLoginWarnings;
  bool wipeRequest = false;  // the body held a secret: cleared from the buffer after the reply
  // Set for a reply of variable length: at most `bytes` are copied and their count stored.
  uint32_t* received = nullptr;
  uint32_t alsoAccepted = 0;  // a non-zero status whose reply is copied out too
};

// One catalog request on the connection: the body is placed behind the header, the request
// submitted and, for status 0 (or a login warning when accepted), the reply body copied out;
// a reply shorter than asked for gives 22 unless the reply takes what came. The command is released
// whenever it was made.
[[nodiscard]] uint32_t PrvDtbRequest(SVC_HANDLE connection, uint32_t requestId, const uint8_t* body,
                                     uint32_t bodyBytes, const DTB_REPLY& reply);

// 5 tries, or 1 when the kernel was started with the highest start flag bit.
uint32_t PrvRetryBudget();
void PrvTraceRetry(const DTB_CONTEXT* record);

// Whether the frame may send a request again after a lost connection. A request that may
// have changed the catalog before its reply was lost is never resent: the caller decides.
enum class DtbResend { kAllowed, kNever };

// The request frame: pins the view, and per try pre-processes it, runs the builder with the
// context's connection and the server view id, and post-processes the status; 44 from post
// processing starts the next try while tries remain and the request may be resent.
template <typename Builder>
uint32_t PrvRunViewRequest(SVC_HANDLE handle, DtbResend resend, Builder builder) {
  DtbPinnedView view(handle);
  uint32_t status = view.status();
  if (status != 0) return status;
  const uint32_t tries = resend == DtbResend::kAllowed ? PrvRetryBudget() : 1u;
  for (uint32_t attempt = 1; attempt <= tries; ++attempt) {
    SVC_HANDLE connection = 0;
    uint64_t serverView = 0;
    status = PrvPreProcessView(view.get(), &connection, &serverView);
    if (status != 0) break;
    status = PrvPostProcessView(view.get(), builder(connection, serverView));
    if (status != DTB_STATUS_CONNECTION_LOST) break;
    if (attempt < tries) PrvTraceRetry(view->record);
  }
  return status;
}

// A request that changes nothing: resent after a lost connection.
template <typename Builder>
uint32_t PrvRunViewRead(SVC_HANDLE handle, Builder builder) {
  return PrvRunViewRequest(handle, DtbResend::kAllowed, builder);
}

// A request that may change the catalog: tried once.
template <typename Builder>
uint32_t PrvRunViewChange(SVC_HANDLE handle, Builder builder) {
  return PrvRunViewRequest(handle, DtbResend::kNever, builder);
}
