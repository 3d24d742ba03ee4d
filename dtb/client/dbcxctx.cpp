// Catalog client contexts: the context record behind its handle, connecting and logging in
// (user name and password, or ticket), logout and release, tickets for other services,
// password change and the default login of the system profile. Passwords are kept only as
// long as the context needs them to log in again, and are wiped when cleared.
#include <cstring>
#include <new>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxid_int.h"
#include "dtb/client.h"
#include "handle_int.h"
#include "sup/connection.h"
#include "sup/domain.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/profile.h"
#include "sup/scramble.h"
#include "sup/secret.h"
#include "sup/semaphore.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/txtutil.h"
#include "sup/utf8.h"
#include "sup/variant.h"

namespace {

constexpr char kContextTag[] = "Dtb: Client Context";
constexpr char kLockName[] = "Dtb: Client Context Lock";
constexpr char kPurpose[] = "Dtb: Context";
constexpr char kPasswordPurpose[] = "Dtb: Change Password";
constexpr char kConfiguration[] = "configuration";
constexpr char kLastUser[] = "lastUser";
constexpr char kDefaultPassword[] = "defaultPassword";
constexpr uint32_t kDefaultUserText = 0x2803AD;

enum : uint32_t {
  LOGIN_REPLY_USER = 4,
  PASSWORD_SERVER_VIEW = 0,
  PASSWORD_USER = 8,
  PASSWORD_OLD = 24,
  PASSWORD_NEW = 152,
  PROPERTY_VIEW = 0,
  PROPERTY_OBJECT = 4,
  PROPERTY_SECOND_OBJECT = 20,
  PROPERTY_ID = 36,
  PROPERTY_OPTIONS = 40,
  PROPERTY_BUFFER_SIZE = 44,
  PROPERTY_BODY_BYTES = 48,
  // The length word and the property up to its policy word.
  PROPERTY_REPLY_BYTES = 4 + DTB_PASSWORD_POLICY_OFFSET + 4,
};

using PinnedContext = DtbPinnedContext;

bool HasText(const char* text) {
  return text != nullptr && text[0] != '\0';
}

uint32_t ConnectionOptions(uint32_t kind) {
  uint32_t options = 0;
  if ((kind & DTB_CONTEXT_KIND_ADMINISTRATOR) != 0) options |= SVC_CONNECT_GUI;
  if ((kind & DTB_CONTEXT_KIND_ANY_REVISION) != 0) options |= SVC_CONNECT_ANY_REVISION;
  return options;
}

// Whether the password fits its wire field whole: 63 bytes of text, or 127 scrambled letters.
// A longer one is refused rather than cut, so no one logs in with part of a password.
bool PasswordFits(const char* password, bool scrambled) {
  if (password == nullptr) return true;
  const size_t limit = scrambled ? DTB_PASSWORD_WIRE_BYTES : DTB_PASSWORD_WIRE_BYTES / 2;
  return strnlen(password, limit) < limit;
}

// The 128-byte wire field: scrambled now, or copied when the text is scrambled already.
void PutPassword(uint8_t* at, const char* password, bool scrambled) {
  std::memset(at, 0, DTB_PASSWORD_WIRE_BYTES);
  const char* text = password != nullptr ? password : "";
  char* field = reinterpret_cast<char*>(at);
  if (scrambled) {
    Utf8ncpy(field, text, DTB_PASSWORD_WIRE_BYTES);
  } else {
    SUP_IGNORE_STATUS(SvcEncrypt2(field, text, DTB_PASSWORD_WIRE_BYTES));
  }
}

uint32_t SendLogin(DTB_CONTEXT* record) {
  SVC_GUID node{};
  uint32_t status = SvcGetNodeGuid(&node);
  if (status != SVC_OK) return status;
  uint8_t body[DTB_LOGIN_BODY_BYTES] = {};
  Utf8ncpy(reinterpret_cast<char*>(body), record->user, DTB_TEXT_BYTES);
  PutPassword(body + DTB_LOGIN_PASSWORD_OFFSET, record->password, record->passwordScrambled != 0);
  DtbPutObjectId(body + DTB_LOGIN_NODE_OFFSET, node);
  uint8_t reply[DTB_LOGIN_REPLY_BYTES] = {};
  status = PrvDtbRequest(record->connection, DTB_REQUEST_LOGIN, body, sizeof body,
                         {reply, sizeof reply, true, true});
  PrvWipeSecret(body, sizeof body);
  if (status == SVC_OK || DtbIsLoginWarning(status)) {
    record->userObjectId = DtbGetObjectId(reply + LOGIN_REPLY_USER);
  }
  return status;
}

uint32_t SendAuthenticate(DTB_CONTEXT* record) {
  uint8_t body[DTB_TICKET_WIRE_BYTES];
  DtbEncodeTicket(record->ticket, body);
  uint8_t reply[16] = {};
  uint32_t status = PrvDtbRequest(record->connection, DTB_REQUEST_AUTHENTICATE, body, sizeof body,
                                  {reply, sizeof reply, false, true});
  PrvWipeSecret(body, sizeof body);
  if (status == SVC_OK) record->userObjectId = DtbGetObjectId(reply);
  return status;
}

uint32_t GetTicket(SVC_HANDLE connection, _tagDTBTKT* ticket) {
  uint8_t reply[DTB_TICKET_WIRE_BYTES] = {};
  uint32_t status =
      PrvDtbRequest(connection, DTB_REQUEST_GET_TICKET, nullptr, 0, {reply, sizeof reply, false});
  if (status == SVC_OK) *ticket = DtbDecodeTicket(reply);
  PrvWipeSecret(reply, sizeof reply);
  return status;
}

// The named server, or the domain's catalog server (see EntLoginEx).
uint32_t ResolveServer(const char* server, uint32_t flags, _tagSYSADR* address) {
  const bool named = HasText(server) && ((flags & DTB_LOGIN_ANY_SERVER) != 0 ||
                                         SvcIsAddressLocalhostByString(server) == 0);
  if (!named) return SvcGetDomainAddress(address);
  char name[DTB_TEXT_BYTES];
  Utf8ncpy(name, server, sizeof name);
  SUP_IGNORE_STATUS(SvcTrim(name));
  if (SvcGetAddressFromString(name, address) != SVC_OK) return SVC_NO_CATALOG_SERVER;
  return SVC_OK;
}

uint32_t RaiseLoginWarning(SVC_HANDLE context, const DTB_CONTEXT* record, const char* user) {
  SVC_VARIANT arguments[4] = {};
  arguments[0].type = SVC_VT_STATUS;
  arguments[0].value.u32 = record->lastLoginStatus;
  arguments[1].type = SVC_VT_HANDLE;
  arguments[1].value.handle = context;
  arguments[2].type = SVC_VT_GUID;
  arguments[2].value.guid = record->userObjectId;
  arguments[3].type = SVC_VT_PUTF8;
  arguments[3].value.text = user != nullptr ? user : "";
  return SvcRaiseEvent(DTB_EVENT_LOGIN_WARNING, arguments);
}

// A context that holds a login keeps it: a second login must follow a logout. A connection
// left from a refused ticket is dropped, so that the new server address is used.
uint32_t PrepareLogin(DTB_CONTEXT* record) {
  if ((record->state & DTB_CONTEXT_LOGGED_IN) != 0) return SVC_BAD_ARGUMENT;
  PrvDisconnectServer(record);
  return SVC_OK;
}

void ClearTicket(DTB_CONTEXT* record) {
  PrvWipeSecret(&record->ticket, sizeof record->ticket);
  record->byTicket = 0;
}

void Forget(DTB_CONTEXT* record) {
  PrvDisconnectServer(record);
  PrvReleaseClipboard(record);
  PrvClearCredentials(record);
  ClearTicket(record);
}

// A login the server left undone for a new password is made again with it (see EntLoginEx).
void KeepDuePassword(DTB_CONTEXT* record, const SVC_GUID& user, const char* password,
                     bool scrambled) {
  DtbContextLock hold(record);
  if ((record->state & DTB_CONTEXT_LOGGED_IN) != 0 || record->byTicket != 0) return;
  if (!DtbIsPasswordDue(record->lastLoginStatus) || !DtbSameObjectId(record->userObjectId, user)) {
    return;
  }
  PrvWipeSecret(record->password, sizeof record->password);
  Utf8ncpy(record->password, password != nullptr ? password : "", sizeof record->password);
  record->passwordScrambled = scrambled ? 1 : 0;
  record->passwordChanged = 1;
}

uint32_t ChangePassword(SVC_HANDLE view, const SVC_GUID* user, const char* oldPassword,
                        const char* newPassword, bool scrambled) {
  if (user == nullptr) return SVC_BAD_ARGUMENT;
  if (!PasswordFits(oldPassword, scrambled) || !PasswordFits(newPassword, scrambled)) {
    return SVC_BAD_ARGUMENT;
  }
  DtbPinnedView record;
  PinnedContext context;
  SVC_HANDLE connection = 0;
  SVC_HANDLE own = 0;
  uint64_t serverView = 0;
  uint32_t status = SVC_OK;
  if (view != 0) {
    record = DtbPinnedView(view);
    status = record.status();
    if (status != SVC_OK) {
      context = PinnedContext(view);
      if (context.status() != SVC_OK) return status;
      status = SVC_OK;
    }
  }
  if (record.get() != nullptr) {
    DtbContextLock hold(record->record);
    connection = record->record->connection;
    serverView = record->serverView;
  } else if (context.get() != nullptr) {
    DtbContextLock hold(context.get());
    if ((context->state & DTB_CONTEXT_CONNECTED) == 0) return DTB_STATUS_NOT_CONNECTED;
    connection = context->connection;
  } else {
    _tagSYSADR server{};
    status = SvcGetDomainAddress(&server);
    if (status == SVC_OK) status = SvcAllocateConnectionEx(&server, kPasswordPurpose, 0, &own);
    connection = own;
  }
  if (status == SVC_OK) {
    uint8_t body[DTB_PASSWORD_BODY_BYTES] = {};
    bytes::PutU64(body + PASSWORD_SERVER_VIEW, serverView);
    DtbPutObjectId(body + PASSWORD_USER, *user);
    PutPassword(body + PASSWORD_OLD, oldPassword, scrambled);
    PutPassword(body + PASSWORD_NEW, newPassword, scrambled);
    status = PrvDtbRequest(connection, DTB_REQUEST_PASSWORD, body, sizeof body,
                           {nullptr, 0, false, true});
    PrvWipeSecret(body, sizeof body);
  }
  if (status == SVC_OK && context.get() != nullptr)
    KeepDuePassword(context.get(), *user, newPassword, scrambled);
  SUP_IGNORE_STATUS(record.reset());
  if (own != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(own));
  return status;
}

uint32_t ReadPasswordPolicy(SVC_HANDLE connection, uint64_t serverView, const SVC_GUID& user,
                            uint32_t* policy) {
  uint8_t body[PROPERTY_BODY_BYTES] = {};
  bytes::PutU32(body + PROPERTY_VIEW, static_cast<uint32_t>(serverView));
  DtbPutObjectId(body + PROPERTY_OBJECT, user);
  DtbPutObjectId(body + PROPERTY_SECOND_OBJECT, SVC_GUID{});
  bytes::PutU32(body + PROPERTY_ID, DTB_PASSWORD_PROPERTY);
  bytes::PutU32(body + PROPERTY_OPTIONS, 0);
  bytes::PutU32(body + PROPERTY_BUFFER_SIZE, DTB_PASSWORD_PROPERTY_BYTES);
  uint8_t reply[PROPERTY_REPLY_BYTES] = {};
  uint32_t status = PrvDtbRequest(connection, DTB_REQUEST_GET_PROPERTY, body, sizeof body,
                                  {reply, sizeof reply, false});
  if (status != SVC_OK) return status;
  if (bytes::GetU32(reply) < DTB_PASSWORD_POLICY_OFFSET + 4) return SVC_DAMAGED;
  *policy = bytes::GetU32(reply + 4 + DTB_PASSWORD_POLICY_OFFSET);
  return SVC_OK;
}

void Empty(uint32_t size, char* text) {
  if (text != nullptr && size != 0) text[0] = '\0';
}

struct FirstDomain {
  uint32_t size;
  char* text;
};

uint32_t TakeFirstDomain(const char* address, void* data) {
  auto* first = static_cast<FirstDomain*>(data);
  Utf8ncpy(first->text, address, first->size);
  return 1;
}

}  // namespace

// ---- Records ----

uint32_t PrvConnectServer(DTB_CONTEXT* record) {
  if ((record->state & DTB_CONTEXT_CONNECTED) == 0) {
    uint32_t status = SvcAllocateConnectionEx(&record->server, record->purpose,
                                              ConnectionOptions(record->kind), &record->connection);
    if (status != SVC_OK) return status;
    record->state |= DTB_CONTEXT_CONNECTED;
  }
  if ((record->state & DTB_CONTEXT_LOGGED_IN) != 0) return SVC_OK;
  uint32_t status = record->byTicket != 0 ? SendAuthenticate(record) : SendLogin(record);
  if (DtbIsPasswordDue(status)) record->lastLoginStatus = status;
  if (status != SVC_OK && !DtbIsLoginWarning(status)) return status;
  // The server has not logged in the connection; it stays open for the new password.
  if (DtbIsPasswordDue(status)) return status;
  record->lastLoginStatus = status;
  record->state |= DTB_CONTEXT_LOGGED_IN;
  return SVC_OK;
}

void PrvDisconnectServer(DTB_CONTEXT* record) {
  if ((record->state & DTB_CONTEXT_LOGGED_IN) != 0) {
    SUP_IGNORE_STATUS(
        PrvDtbRequest(record->connection, DTB_REQUEST_LOGOUT, nullptr, 0, {nullptr, 0, false}));
    record->state &= ~uint32_t{DTB_CONTEXT_LOGGED_IN};
  }
  if ((record->state & DTB_CONTEXT_CONNECTED) != 0) {
    SUP_IGNORE_STATUS(SvcReleaseConnection(record->connection));
    record->connection = 0;
    record->state &= ~uint32_t{DTB_CONTEXT_CONNECTED};
  }
}

void PrvReleaseClipboard(DTB_CONTEXT* record) {
  if (record->clipboard != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(record->clipboard));
  record->clipboard = nullptr;
  record->clipboardCapacity = 0;
  record->clipboardCount = 0;
}

void PrvClearCredentials(DTB_CONTEXT* record) {
  PrvWipeSecret(record->user, sizeof record->user);
  PrvWipeSecret(record->password, sizeof record->password);
  record->passwordScrambled = 0;
  record->passwordChanged = 0;
}

// ---- Contexts ----

uint32_t EntAllocateContextEx(uint32_t kind, SVC_HANDLE* context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_ENTCTX, sizeof(DTB_CONTEXT), kContextTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* record = new (object) DTB_CONTEXT{};
  status = SvcAllocateResourceLock(kLockName, &record->lock);
  if (status == SVC_OK) {
    record->kind = kind;
    Utf8ncpy(record->purpose, kPurpose, sizeof record->purpose);
    status = SvcInitializeList(LIST_KIND_PLAIN, &record->views);
  }
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_ENTCTX, handle);
  if (status != SVC_OK) {
    if (record->lock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLock(record->lock));
    record->~DTB_CONTEXT();
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_ENTCTX, handle));
    return status;
  }
  *context = handle;
  return SVC_OK;
}

uint32_t EntAllocateContext(SVC_HANDLE* context) {
  return EntAllocateContextEx(DTB_CONTEXT_KIND_PLAIN, context);
}

uint32_t EntReleaseContext(SVC_HANDLE context) {
  uint32_t status = EntLogout(context);
  if (status != SVC_OK) return status;
  void* object = nullptr;
  status = SvcSetHandleNotReady(HANDLE_TYPE_ENTCTX, context, &object);
  if (status != SVC_OK) return status;
  auto* record = static_cast<DTB_CONTEXT*>(object);
  Forget(record);
  SUP_IGNORE_STATUS(SvcReleaseResourceLock(record->lock));
  record->~DTB_CONTEXT();
  return SvcReleaseHandle(HANDLE_TYPE_ENTCTX, context);
}

uint32_t EntLoginEx(SVC_HANDLE context, const char* server, const char* user, const char* password,
                    uint32_t flags, uint32_t domainIdSize, char* domainId) {
  Empty(domainIdSize, domainId);
  if (!PasswordFits(password, (flags & DTB_LOGIN_SCRAMBLED) != 0)) return SVC_BAD_ARGUMENT;
  _tagSYSADR address{};
  uint32_t status = ResolveServer(server, flags, &address);
  if (status != SVC_OK) return status;
  PinnedContext record(context);
  if (record.status() != SVC_OK) return record.status();
  DtbContextLock hold(record.get());
  status = PrepareLogin(record.get());
  if (status != SVC_OK) return status;
  ClearTicket(record.get());
  Utf8ncpy(record->user, user != nullptr ? user : "", sizeof record->user);
  SUP_IGNORE_STATUS(SvcTrim(record->user));
  Utf8ncpy(record->password, password != nullptr ? password : "", sizeof record->password);
  record->passwordScrambled = (flags & DTB_LOGIN_SCRAMBLED) != 0 ? 1 : 0;
  record->server = address;
  record->lastLoginStatus = 0;
  record->passwordChanged = 0;
  status = PrvConnectServer(record.get());
  if (status == SVC_CONNECT_FAILED) status = DTB_STATUS_NOT_CONNECTED;
  char domain[DTB_TEXT_BYTES] = "";
  if (status == SVC_OK) {
    status = SvcGetRemoteDomainGuid(record->connection, nullptr, sizeof domain, domain);
  }
  const bool due = DtbIsPasswordDue(status);
  if (due || (status == SVC_OK && DtbIsLoginWarning(record->lastLoginStatus))) {
    hold.Unlock();
    uint32_t answer = RaiseLoginWarning(context, record.get(), user);
    hold.Lock();
    status = answer != SVC_OK ? record->lastLoginStatus : SVC_OK;
    // Logged in only once the handler has set a new password on the context's connection.
    if (due && status == SVC_OK) {
      status =
          record->passwordChanged != 0 ? PrvConnectServer(record.get()) : record->lastLoginStatus;
    }
  } else if (status == SVC_OK) {
    if (HasText(server)) SUP_IGNORE_STATUS(EntSetDefaultLogin(server, user));
    if (domainId != nullptr && domainIdSize != 0) Utf8ncpy(domainId, domain, domainIdSize);
  }
  if (status != SVC_OK) {
    PrvDisconnectServer(record.get());
    PrvClearCredentials(record.get());
  }
  return status;
}

uint32_t EntLogin(SVC_HANDLE context, const char* server, const char* user, const char* password) {
  return EntLoginEx(context, server, user, password, 0, 0, nullptr);
}

uint32_t EntAuthenticate(SVC_HANDLE context, const _tagDTBTKT* ticket) {
  if (ticket == nullptr) return SVC_BAD_ARGUMENT;
  PinnedContext record(context);
  if (record.status() != SVC_OK) return record.status();
  DtbContextLock hold(record.get());
  uint32_t status = PrepareLogin(record.get());
  if (status != SVC_OK) return status;
  status = SvcGetDomainAddress(&record->server);
  if (status != SVC_OK) return status;
  PrvClearCredentials(record.get());
  record->byTicket = 1;
  record->ticket = *ticket;
  return PrvConnectServer(record.get());
}

uint32_t EntLogout(SVC_HANDLE context) {
  PinnedContext record(context);
  if (record.status() != SVC_OK) return record.status();
  DtbContextLock hold(record.get());
  // A view's release takes the context lock itself.
  while (record->views.first != nullptr) {
    SVC_HANDLE view = reinterpret_cast<DTB_VIEW*>(record->views.first)->self;
    hold.Unlock();
    uint32_t released = EntReleaseView(view);
    hold.Lock();
    if (released != SVC_OK) break;
  }
  Forget(record.get());
  return SVC_OK;
}

uint32_t EntAttachContextConnection(SVC_HANDLE context, SVC_HANDLE connection,
                                    const SVC_GUID* user) {
  if (connection == 0 || user == nullptr) return SVC_BAD_ARGUMENT;
  PinnedContext record(context);
  if (record.status() != SVC_OK) return record.status();
  DtbContextLock hold(record.get());
  if ((record->state & (DTB_CONTEXT_CONNECTED | DTB_CONTEXT_LOGGED_IN)) != 0) {
    return SVC_BAD_ARGUMENT;
  }
  record->connection = connection;
  record->userObjectId = *user;
  record->state |= DTB_CONTEXT_CONNECTED | DTB_CONTEXT_LOGGED_IN;
  return SVC_OK;
}

uint32_t EntDetachContextConnection(SVC_HANDLE context, SVC_HANDLE* connection) {
  if (connection == nullptr) return SVC_BAD_ARGUMENT;
  *connection = 0;
  PinnedContext record(context);
  if (record.status() != SVC_OK) return record.status();
  DtbContextLock hold(record.get());
  if ((record->state & DTB_CONTEXT_CONNECTED) != 0) *connection = record->connection;
  record->connection = 0;
  record->state &= ~uint32_t{DTB_CONTEXT_CONNECTED | DTB_CONTEXT_LOGGED_IN};
  SUP_IGNORE_STATUS(EntInvalidateObjectId(&record->userObjectId));
  return SVC_OK;
}

uint32_t EntIsConnectionDead(SVC_HANDLE context) {
  PinnedContext record(context);
  if (record.status() != SVC_OK) return record.status();
  DtbContextLock hold(record.get());
  if ((record->state & DTB_CONTEXT_CONNECTED) == 0) return DTB_STATUS_NOT_CONNECTED;
  if (SvcIsConnectionDead(record->connection) != SVC_OK) return DTB_STATUS_NOT_CONNECTED;
  return SVC_OK;
}

// ---- Tickets ----

uint32_t EntGetViewTicket(SVC_HANDLE view, _tagDTBTKT* ticket) {
  if (ticket == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBTKT answer{};
  uint32_t status = PrvRunViewRead(
      view, [&answer](SVC_HANDLE connection, uint64_t) { return GetTicket(connection, &answer); });
  if (status == SVC_OK) *ticket = answer;
  return status;
}

uint32_t EntGetContextTicket(SVC_HANDLE context, _tagDTBTKT* ticket) {
  if (ticket == nullptr) return SVC_BAD_ARGUMENT;
  PinnedContext record(context);
  if (record.status() != SVC_OK) return record.status();
  SVC_HANDLE connection = 0;
  {
    DtbContextLock hold(record.get());
    connection = record->connection;
  }
  return GetTicket(connection, ticket);
}

// ---- Passwords ----

uint32_t EntChangePassword(SVC_HANDLE view, const SVC_GUID* user, const char* oldPassword,
                           const char* newPassword) {
  return ChangePassword(view, user, oldPassword, newPassword, false);
}

uint32_t EntChangePasswordEx(SVC_HANDLE view, const SVC_GUID* user, const char* oldPassword,
                             const char* newPassword) {
  return ChangePassword(view, user, oldPassword, newPassword, true);
}

uint32_t EntRequireOldPassword(SVC_HANDLE view, const SVC_GUID* user, uint32_t* required) {
  if (required == nullptr || user == nullptr) return SVC_BAD_ARGUMENT;
  if (view == 0) {
    *required = 1;
    return SVC_OK;
  }
  bool own = false;
  {
    DtbPinnedView record(view);
    if (record.status() != SVC_OK) return record.status();
    DtbContextLock hold(record->record);
    own = (record->record->state & DTB_CONTEXT_LOGGED_IN) != 0 &&
          DtbSameObjectId(record->record->userObjectId, *user);
  }
  if (own) {
    *required = 1;
    return SVC_OK;
  }
  uint32_t policy = 0;
  uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    return ReadPasswordPolicy(connection, serverView, *user, &policy);
  });
  if (status != SVC_OK) return status;
  *required = (policy & DTB_PASSWORD_NO_OLD) != 0 ? 0 : 1;
  return SVC_OK;
}

// ---- Default login ----

uint32_t EntGetDefaultLogin(uint32_t serverSize, char* server, uint32_t userSize, char* user,
                            uint32_t passwordSize, char* password) {
  Empty(serverSize, server);
  Empty(userSize, user);
  Empty(passwordSize, password);
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  if (user != nullptr && userSize != 0) {
    SUP_IGNORE_STATUS(SvcGetProfileString(profile, kConfiguration, kLastUser,
                                          SvcGetMessagePtr(kDefaultUserText), userSize, user));
  }
  if (server != nullptr && serverSize != 0) {
    FirstDomain first{serverSize, server};
    SUP_IGNORE_STATUS(SvcEnumDomains(TakeFirstDomain, &first));
  }
  if (password != nullptr && passwordSize != 0) {
    SUP_IGNORE_STATUS(
        SvcGetProfileString(profile, kConfiguration, kDefaultPassword, "", passwordSize, password));
  }
  return SvcCloseSystemProfile(profile);
}

uint32_t EntSetDefaultLogin(const char*, const char*) {
  return SVC_OK;
}
