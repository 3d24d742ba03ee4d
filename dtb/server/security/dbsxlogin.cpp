// Logins of catalog connections (dbsxlogin_int.h). Every step runs under the database lock;
// the login table is written only through the connection calls of dbsxconn.cpp.
#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "dbsxalert_int.h"
#include "dbsxfind_int.h"
#include "dbsxlogin_int.h"
#include "dbsxoid_int.h"
#include "dbsxpin_int.h"
#include "dbsxrights_int.h"
#include "dbsxstore_int.h"
#include "dbsxthrottle_int.h"
#include "dbsxuser_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/pinned.h"
#include "sup/status.h"
#include "sup/stranger.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"

struct _tagSYSCON;

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t kDaySeconds = 86400;
constexpr uint32_t kAllRights = 0x4000007F;

enum : uint32_t {
  // Offsets from the packet's start.
  PASSWORD_VIEW = 20,
  PASSWORD_USER = 28,
  PASSWORD_OLD = 44,
  PASSWORD_NEW = 172,
  PASSWORD_END = 300,
  LOGIN_NAME = 20,
  LOGIN_NAME_BYTES = 256,
  LOGIN_PASSWORD = 276,
  LOGIN_PASSWORD_END = 404,
  LOGIN_END = 420,
  LOGIN_REPLY_TIME = 20,
  LOGIN_REPLY_USER = 24,
  LOGIN_REPLY_BYTES = 40,
  TICKET_HIGH = 20,
  TICKET_LOW = 24,
  TICKET_CHECK = 28,
  TICKET_END = 36,
  AUTH_REPLY_USER = 20,
};

// Users are the user objects directly below the Security container, found as the engine
// sees them; an object of another class by that name is no user.
uint32_t FindUser(const char* name, SVC_GUID* user) SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_GUID& security = DtbWellKnownIds().security;
  if (EntCheckObjectId(&security) != SVC_OK) return DTB_STATUS_NOT_FOUND;
  return DtbClsFindObjectEx(&DtbGlobals().globalRequest, &security, name, OBJ_USER, 0, user);
}

// Until machines are registered, no peer maps to one.
uint32_t NoMachine(SVC_HANDLE, SVC_GUID*) {
  return DTB_STATUS_NOT_FOUND;
}

// The login record is the user object's property, read and written as the engine.
uint32_t ReadUserRecord(const SVC_GUID& user, uint8_t* record) SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsGetProperty(&DtbGlobals().globalRequest, &user, DTB_USER_RECORD_PROPERTY,
                           DTB_USER_RECORD_BYTES, 0, record);
}
uint32_t WriteUserRecord(const SVC_GUID& user, const uint8_t* record)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsPutProperty(&DtbGlobals().globalRequest, &user, DTB_USER_RECORD_PROPERTY,
                           DTB_USER_RECORD_BYTES, 0, record);
}

uint32_t DefaultFolders(const SVC_GUID& user, DTB_LOGIN* login) SUP_REQUIRES(PrvDatabaseLock()) {
  return PrvCreateDefaultFolders(&DtbGlobals().globalRequest, user, login);
}

constexpr DTB_USER_STORE kCatalogStore = {FindUser,  ReadUserRecord,     WriteUserRecord,
                                          NoMachine, PrvBuildRightsList, DefaultFolders};
const DTB_USER_STORE* gStore = &kCatalogStore;

// A login record, wiped when it goes: it holds password digests.
struct UserRecord {
  uint8_t bytes[DTB_USER_RECORD_BYTES] = {};
  ~UserRecord() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
  uint32_t Get(uint32_t at) const { return bytes::GetU32(bytes + at); }
  void Put(uint32_t at, uint32_t value) { bytes::PutU32(bytes + at, value); }
  SVC_GUID Id(uint32_t at) const { return DtbGetObjectId(bytes + at); }
  uint8_t* Field(uint32_t at) { return bytes + at; }
  const uint8_t* Field(uint32_t at) const { return bytes + at; }
};

bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

bool IsValidId(const SVC_GUID& id) {
  return id.data[0] == DTB_ID_KIND_OBJECT;
}

uint32_t Midnight(uint32_t time) {
  _tagSYSDATETIME fields{};
  if (SvcConvertToLocalTime(time, &fields) != SVC_OK) return 0;
  fields.hour = fields.minute = fields.second = 0;
  uint32_t midnight = 0;
  SUP_IGNORE_STATUS(SvcConvertFromLocalTime(&fields, &midnight));
  return midnight;
}

uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  return now;
}

uint32_t CharacterCount(const char* text) {
  uint32_t count = 0;
  for (; *text != 0; ++text) {
    if ((static_cast<uint8_t>(*text) & 0xC0) != 0x80) ++count;
  }
  return count;
}

uint32_t DrawCheckValue(uint32_t* value) {
  do {
    ssize_t got = getrandom(value, sizeof(*value), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof(*value))) return SVC_NOT_READY;
  } while (*value == 0);
  return SVC_OK;
}

// A reply of `length` bytes, body zeroed, in the connection's buffer grown to hold it; the
// request's fields must have been read before. A failure leaves a bare header.
uint32_t ReplyBuffer(SVC_HANDLE connection, uint32_t length, uint8_t** packet) {
  uint8_t* grown = *packet;
  uint32_t status = SvcResizeConnectionBuffer(connection, length, &grown);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(*packet, kHeader));
    return status;
  }
  *packet = grown;
  std::memset(grown + kHeader, 0, length - kHeader);
  SUP_IGNORE_STATUS(SvcSetCommandLength(grown, length));
  return SVC_OK;
}

// A login that could not be tried still ends the connection's earlier one.
uint32_t LoginRefused(SVC_HANDLE connection, uint32_t status) {
  SUP_IGNORE_STATUS(PrvForgetConnectionLogin(connection));
  return status;
}

// Pins a connection handle for the scope.
using PinnedConnection = PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION>;

// Whether the peer's machine may log in as the user: any machine when no slot is set.
uint32_t CheckMachine(SVC_HANDLE connection, const UserRecord& record) {
  bool listed = false;
  for (uint32_t slot = 0; slot < DTB_UR_NODE_SLOTS && !listed; ++slot) {
    listed = IsValidId(record.Id(DTB_UR_NODES + 16 * slot));
  }
  if (!listed) return SVC_OK;
  SVC_GUID machine{};
  uint32_t status = gStore->machineOfPeer(connection, &machine);
  if (status == DTB_STATUS_NOT_FOUND) return DTB_STATUS_MACHINE_REFUSED;
  if (status != SVC_OK) return status;
  for (uint32_t slot = 0; slot < DTB_UR_NODE_SLOTS; ++slot) {
    if (SameId(record.Id(DTB_UR_NODES + 16 * slot), machine)) return SVC_OK;
  }
  return DTB_STATUS_MACHINE_REFUSED;
}

// What a password check outside the database lock found on the record it was made on.
struct PasswordVerdict {
  bool matches = false;
  bool upgrade = false;  // the record held the older form: `field` restates it as a digest
  uint8_t field[DTB_PASSWORD_FIELD_BYTES] = {};
  ~PasswordVerdict() { OPENSSL_cleanse(field, sizeof(field)); }
};

// Checks the password against a stored field with the database lock given up, in one of the
// digest slots, and takes the lock back.
uint32_t CheckDigestUnlocked(const uint8_t* stored, const PrvSecret& password,
                             PasswordVerdict* verdict) SUP_REQUIRES(PrvDatabaseLock()) {
  PrvDatabaseUnlocked unlocked;
  uint32_t status = SVC_OK;
  {
    const PrvDigestSlot slot;
    status = slot.status();
    bool olderForm = false;
    if (status == SVC_OK) verdict->matches = PrvPasswordMatches(stored, password, &olderForm);
    if (status == SVC_OK && verdict->matches && olderForm) {
      verdict->upgrade = true;
      status = PrvStorePassword(password, verdict->field);
    }
  }
  const uint32_t relocked = unlocked.Relock();
  return relocked != SVC_OK ? relocked : status;
}

// Reads the record again once the lock was given up and taken back: `changed` tells whether
// it differs from `record`, which then gets the new reading. 1020 when it cannot be read.
uint32_t ReadAgain(const SVC_GUID& user, UserRecord* record, bool* changed)
    SUP_REQUIRES(PrvDatabaseLock()) {
  UserRecord now;
  if (gStore->read(user, now.bytes) != SVC_OK) return DTB_STATUS_USER_UNREADABLE;
  *changed = std::memcmp(now.bytes, record->bytes, sizeof(now.bytes)) != 0;
  if (*changed) std::memcpy(record->bytes, now.bytes, sizeof(now.bytes));
  return SVC_OK;
}

// The password check of a login: the digest runs outside the lock on a copy of the record,
// which is then read again; a record that changed meanwhile (a password change, a grace
// login) is checked once more, and one that changed again refuses the login with 1020.
uint32_t CheckPassword(const SVC_GUID& user, const PrvSecret& password, UserRecord* record,
                       PasswordVerdict* verdict) SUP_REQUIRES(PrvDatabaseLock()) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    *verdict = PasswordVerdict{};
    uint32_t status = CheckDigestUnlocked(record->Field(DTB_UR_PASSWORD), password, verdict);
    if (status != SVC_OK) return status;
    bool changed = false;
    status = ReadAgain(user, record, &changed);
    if (status != SVC_OK || !changed) return status;
  }
  return DTB_STATUS_USER_UNREADABLE;
}

// The record's checks in their order, after the password's `verdict` (null for a ticket
// login); `warning` gets 0 or 1025 to 1028, `write` tells whether the record changed and must
// be written back once the login stands.
uint32_t CheckAccount(const PasswordVerdict* verdict, UserRecord* record, uint32_t* warning,
                      bool* write) {
  const uint32_t today = Midnight(Now());
  if (verdict != nullptr) {
    if (!verdict->matches) {
      Msg(DTB_TRACE, "Dtb: Login refused: wrong password");
      return DTB_STATUS_WRONG_PASSWORD;
    }
    if (verdict->upgrade) {
      std::memcpy(record->Field(DTB_UR_PASSWORD), verdict->field, DTB_PASSWORD_FIELD_BYTES);
      *write = true;
    }
  }
  if (record->Get(DTB_UR_DISABLED) != 0) return DTB_STATUS_ACCOUNT_DISABLED;
  if (record->Get(DTB_UR_ACCOUNT_EXPIRES) != 0 &&
      Midnight(record->Get(DTB_UR_ACCOUNT_EXPIRY)) <= today) {
    return DTB_STATUS_ACCOUNT_EXPIRED;
  }
  const bool required = record->Get(DTB_UR_REQUIRED) != 0;
  if (required && record->Get(DTB_UR_PASSWORD_EXPIRES) != 0 &&
      record->Get(DTB_UR_PASSWORD_EXPIRY) <= today) {
    const uint32_t left = record->Get(DTB_UR_GRACE_LEFT);
    if (record->Get(DTB_UR_GRACE_ENABLED) == 0) {
      *warning = DTB_STATUS_PASSWORD_EXPIRED;
    } else if (left == 0) {
      *warning = DTB_STATUS_NO_GRACE_LEFT;
    } else {
      record->Put(DTB_UR_GRACE_LEFT, left - 1);
      *write = true;
      *warning = DTB_STATUS_GRACE_LOGIN;
    }
  } else if (required && record->Field(DTB_UR_PASSWORD)[0] == 0) {
    *warning = DTB_STATUS_PASSWORD_REQUIRED;
  }
  return SVC_OK;
}

// What the login holds on the catalog root, which the request gate reads; the cache starts
// empty again after the question.
uint32_t RootRights(DTB_LOGIN* login) SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_GUID& root = DtbWellKnownIds().root;
  login->rootRights = 0;
  if (!IsValidId(root)) return SVC_OK;
  uint32_t status = PrvCalculateRights(&DtbGlobals().globalRequest, nullptr, login->rights, &root,
                                       &login->rootRights);
  login->rights->cacheId = SVC_GUID{};
  // A catalog whose root cannot be read gives no rights on it; the login still stands.
  if (status == DTB_STATUS_BAD_OBJECT) status = SVC_OK;
  return status;
}

// A ticket login acts for the ticket's login and may use the issuing connection's handles.
uint32_t Delegate(SVC_HANDLE connection, SVC_HANDLE issuer) {
  DTB_LOGIN login{};
  uint32_t status = PrvGetConnectionLogin(connection, &login);
  if (status != SVC_OK) return status;
  login.delegator = issuer;
  status = PrvSetConnectionLogin(login);
  return status == SVC_OK ? uint32_t{SVC_OK} : LoginRefused(connection, status);
}

// What the record's policy refuses of a new password, before any digest: 0 when nothing.
uint32_t PolicyRefusal(const UserRecord& record, const PrvSecret& newPassword) {
  if (record.Get(DTB_UR_MAY_CHANGE) == 0) return DTB_STATUS_PASSWORD_FIXED;
  const bool required = record.Get(DTB_UR_REQUIRED) != 0;
  if (required && PrvPasswordIsEmpty(newPassword)) return DTB_STATUS_PASSWORD_REQUIRED;
  if (required && CharacterCount(newPassword.text()) < record.Get(DTB_UR_MIN_LENGTH)) {
    return DTB_STATUS_PASSWORD_TOO_SHORT;
  }
  return SVC_OK;
}

// What the digests of a password change found on one reading of the record: whether the old
// password matches (when it is checked), whether the new one is in the history, and the new
// one's stored form in `field`.
struct ChangeVerdict {
  bool oldMatches = false;
  bool inHistory = false;
  uint8_t field[DTB_PASSWORD_FIELD_BYTES] = {};
  ~ChangeVerdict() { OPENSSL_cleanse(field, sizeof(field)); }
};

uint32_t ChangeDigests(const UserRecord& record, bool checkOld, const PrvSecret& oldPassword,
                       const PrvSecret& newPassword, ChangeVerdict* verdict) {
  const PrvDigestSlot slot;
  if (slot.status() != SVC_OK) return slot.status();
  if (checkOld) {
    verdict->oldMatches = PrvPasswordMatches(record.Field(DTB_UR_PASSWORD), oldPassword, nullptr);
    if (!verdict->oldMatches) return SVC_OK;
  }
  if (PolicyRefusal(record, newPassword) != SVC_OK) return SVC_OK;
  for (uint32_t entry = 0; record.Get(DTB_UR_UNIQUE) != 0 && entry < DTB_UR_HISTORY_ENTRIES;
       ++entry) {
    const uint8_t* field = record.Field(DTB_UR_HISTORY + DTB_PASSWORD_FIELD_BYTES * entry);
    if (field[0] != 0 && PrvPasswordMatches(field, newPassword, nullptr)) {
      verdict->inHistory = true;
      return SVC_OK;
    }
  }
  return PrvStorePassword(newPassword, verdict->field);
}

// A password change's digests run outside the lock, as a login's do (CheckPassword).
uint32_t CheckChange(const SVC_GUID& user, bool checkOld, const PrvSecret& oldPassword,
                     const PrvSecret& newPassword, UserRecord* record, ChangeVerdict* verdict)
    SUP_REQUIRES(PrvDatabaseLock()) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    *verdict = ChangeVerdict{};
    uint32_t status = SVC_OK;
    {
      PrvDatabaseUnlocked unlocked;
      status = ChangeDigests(*record, checkOld, oldPassword, newPassword, verdict);
      const uint32_t relocked = unlocked.Relock();
      if (relocked != SVC_OK) return relocked;
    }
    if (status != SVC_OK) return status;
    bool changed = false;
    status = ReadAgain(user, record, &changed);
    if (status != SVC_OK || !changed) return status;
  }
  return DTB_STATUS_USER_UNREADABLE;
}

// An unknown user costs the digest a known one costs, against a field that matches nothing,
// so the answer's time does not tell which users exist.
uint32_t CheckUnknownUser(const PrvSecret& password) SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t field[DTB_PASSWORD_FIELD_BYTES] = {};
  PrvUnknownUserField(field);
  PasswordVerdict verdict;
  return CheckDigestUnlocked(field, password, &verdict);
}

}  // namespace

void PrvSetUserStore(const DTB_USER_STORE* store) {
  gStore = store != nullptr ? store : &kCatalogStore;
}

uint32_t PrvLogin(SVC_HANDLE connection, const SVC_GUID& user, const PrvSecret* password,
                  const char* profile, bool createProfile) {
  if (SvcIsDatabaseServer() == 0) return SVC_NOT_HANDLED;
  PinnedConnection pin(connection);
  if (pin.status() != SVC_OK) return pin.status();
  const bool interactive = password != nullptr;
  DTB_LOGIN login{};
  login.connection = connection;
  login.user = user;
  const SVC_GUID& root = DtbWellKnownIds().root;
  if (IsValidId(root) && SameId(user, root)) {
    login.rootRights = kAllRights;
    login.flags = DTB_LOGIN_VALID;
    const uint32_t status = PrvSetConnectionLogin(login);
    if (status == SVC_OK) SUP_IGNORE_STATUS(PrvSetConnectionIdentified(connection));
    return status;
  }
  UserRecord record;
  uint32_t warning = 0;
  bool write = false;
  PasswordVerdict verdict;
  uint32_t status = gStore->read(user, record.bytes);
  if (status != SVC_OK) status = DTB_STATUS_USER_UNREADABLE;
  if (status == SVC_OK && interactive) status = CheckPassword(user, *password, &record, &verdict);
  if (status == SVC_OK) {
    status = CheckAccount(interactive ? &verdict : nullptr, &record, &warning, &write);
  }
  // A required password that is empty or expired beyond its grace logins is set first.
  if (status == SVC_OK && interactive && warning != 0 && warning != DTB_STATUS_GRACE_LOGIN) {
    status = warning;
  }
  if (status == SVC_OK && PrvCountInteractiveLogins(user) >= record.Get(DTB_UR_MAX_LOGINS)) {
    status = DTB_STATUS_TOO_MANY_LOGINS;
  }
  if (status == SVC_OK && interactive) status = CheckMachine(connection, record);
  if (status == SVC_OK && write) status = gStore->write(user, record.bytes);
  if (status == SVC_OK) status = gStore->rights(user, &login.rights);
  if (status == SVC_OK) status = RootRights(&login);
  if (status != SVC_OK) {
    PrvReleaseRightsList(login.rights);
    return LoginRefused(connection, status);
  }
  login.flags = DTB_LOGIN_VALID | (interactive ? uint32_t{DTB_LOGIN_INTERACTIVE} : 0u);
  login.userContainer = record.Id(DTB_UR_CONTAINER);
  login.guiProfile = record.Id(DTB_UR_GUI_PROFILE);
  login.consoleProfile = record.Id(DTB_UR_CONSOLE_PROFILE);
  login.jobMedia = record.Id(DTB_UR_JOB_MEDIA);
  login.actionMedia[0] = record.Id(DTB_UR_ACTION_MEDIA);
  login.actionMedia[1] = record.Id(DTB_UR_ACTION_MEDIA + 16);
  status = gStore->defaultFolders(user, &login);
  // A profile that could not be made is traced by the override, which keeps the record's.
  if (status == SVC_OK && profile != nullptr && createProfile) {
    SUP_IGNORE_STATUS(
        PrvCreateProfile(&DtbGlobals().globalRequest, user, login.userContainer, profile));
  }
  if (status == SVC_OK && profile != nullptr) PrvApplyProfileOverride(&login, profile);
  if (status == SVC_OK) status = PrvSetConnectionLogin(login);
  if (status != SVC_OK) {
    PrvReleaseRightsList(login.rights);
    return LoginRefused(connection, status);
  }
  SUP_IGNORE_STATUS(PrvSetNewConnectionAlerts(connection));
  // A peer that logged in is no stranger to the kernel's time-out any more.
  SUP_IGNORE_STATUS(PrvSetConnectionIdentified(connection));
  return interactive ? warning : uint32_t{SVC_OK};
}

uint32_t DtbClsChangePassword(const DTB_LOGIN* caller, const SVC_GUID& user,
                              const PrvSecret& oldPassword, const PrvSecret& newPassword) {
  UserRecord record;
  if (gStore->read(user, record.bytes) != SVC_OK) return DTB_STATUS_USER_UNREADABLE;
  bool supervisorOnOther = false;
  if (caller != nullptr && !SameId(caller->user, user)) {
    const _tagDTBRQU request{caller->connection, 0, nullptr};
    supervisorOnOther = DtbClsCheckRights(&request, nullptr, &user, DTB_RIGHT_SUPERVISOR) == SVC_OK;
  }
  ChangeVerdict verdict;
  uint32_t status =
      CheckChange(user, !supervisorOnOther, oldPassword, newPassword, &record, &verdict);
  if (status != SVC_OK) return status;
  if (!supervisorOnOther && !verdict.oldMatches) {
    Msg(DTB_TRACE, "Dtb: Password change refused: wrong old password");
    return DTB_STATUS_WRONG_PASSWORD;
  }
  status = PolicyRefusal(record, newPassword);
  if (status != SVC_OK) return status;
  if (verdict.inHistory) return DTB_STATUS_PASSWORD_IN_HISTORY;
  uint8_t* history = record.Field(DTB_UR_HISTORY);
  std::memmove(history + DTB_PASSWORD_FIELD_BYTES, history,
               DTB_PASSWORD_FIELD_BYTES * (DTB_UR_HISTORY_ENTRIES - 1));
  std::memcpy(history, record.Field(DTB_UR_PASSWORD), DTB_PASSWORD_FIELD_BYTES);
  std::memcpy(record.Field(DTB_UR_PASSWORD), verdict.field, DTB_PASSWORD_FIELD_BYTES);
  record.Put(DTB_UR_GRACE_LEFT, record.Get(DTB_UR_GRACE_ALLOWED));
  record.Put(DTB_UR_PASSWORD_EXPIRY, Now() + record.Get(DTB_UR_LIFETIME_DAYS) * kDaySeconds);
  return gStore->write(user, record.bytes);
}

// ---- Request 23, PASSWORD ----

// View 0 is the asking connection's own login state, logged in or not; any other view must
// be the connection's own.
uint32_t PrvRpl_DTB_PASSWORD(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < PASSWORD_END) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE view = bytes::GetU64(packet + PASSWORD_VIEW);
  if (view != 0) {
    const PrvBoundRequest request(connection, view);
    if (request.get() == nullptr) return request.status();
  }
  const SVC_GUID user = DtbGetObjectId(packet + PASSWORD_USER);
  PrvSecret oldPassword;
  PrvSecret newPassword;
  uint32_t status = PrvPasswordFromWire(packet + PASSWORD_OLD, &oldPassword);
  if (status == SVC_OK) status = PrvPasswordFromWire(packet + PASSWORD_NEW, &newPassword);
  if (status != SVC_OK) return status;
  DTB_LOGIN caller{};
  const bool loggedIn = PrvGetConnectionLogin(connection, &caller) == SVC_OK;
  const PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  return DtbClsChangePassword(loggedIn ? &caller : nullptr, user, oldPassword, newPassword);
}

// ---- Request 24, LOGIN ----

uint32_t PrvRpl_DTB_LOGIN(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  // Fields the packet does not reach are empty, as a client that sends no password means.
  uint8_t body[LOGIN_END] = {};
  std::memcpy(body, packet, length < LOGIN_END ? length : LOGIN_END);
  // The scrambled password does not stay behind in the buffer the reply is written into.
  if (length > LOGIN_PASSWORD) {
    const uint32_t end = length < LOGIN_PASSWORD_END ? length : uint32_t{LOGIN_PASSWORD_END};
    OPENSSL_cleanse(packet + LOGIN_PASSWORD, end - LOGIN_PASSWORD);
  }
  uint32_t status = ReplyBuffer(connection, LOGIN_REPLY_BYTES, &packet);
  char name[LOGIN_NAME_BYTES] = {};
  std::memcpy(name, body + LOGIN_NAME, LOGIN_NAME_BYTES);
  PrvSecret password;
  if (status == SVC_OK) status = PrvPasswordFromWire(body + LOGIN_PASSWORD, &password);
  OPENSSL_cleanse(body, sizeof(body));
  if (status != SVC_OK) return LoginRefused(connection, status);
  bytes::PutU32(packet + LOGIN_REPLY_TIME, Now());
  if (std::memchr(name, 0, LOGIN_NAME_BYTES) == nullptr) {
    return LoginRefused(connection, SVC_BAD_ARGUMENT);
  }
  // The name ends at the first at sign, or failing one at the first exclamation mark; the text
  // after the first exclamation mark, else after the first at sign, names the profile.
  char* at = std::strchr(name, '@');
  char* bang = std::strchr(name, '!');
  char* cut = at != nullptr ? at : bang;
  char profile[LOGIN_NAME_BYTES] = {};
  if (cut != nullptr) std::strcpy(profile, bang != nullptr ? bang + 1 : at + 1);
  if (cut != nullptr) *cut = 0;
  DTB_LOGIN_KEYS keys{};
  PrvGetLoginKeys(connection, name, &keys);
  SVC_GUID user{};
  {
    const PrvDatabaseGuard lock;
    if (!lock.held()) return LoginRefused(connection, lock.status());
    status = gStore->find(name, &user);
    if (status == DTB_STATUS_NOT_FOUND) {
      status = CheckUnknownUser(password);
      Msg(DTB_TRACE, "Dtb: Login of %s refused: no such user", name);
      status =
          LoginRefused(connection, status == SVC_OK ? uint32_t{DTB_STATUS_WRONG_PASSWORD} : status);
    } else if (status == SVC_OK) {
      status = PrvLogin(connection, user, &password, cut != nullptr ? profile : nullptr,
                        bang != nullptr);
    } else {
      status = LoginRefused(connection, status);
    }
  }
  const bool loggedIn = status == SVC_OK || status == DTB_STATUS_GRACE_LOGIN;
  if (loggedIn) PrvNoteLoginSuccess(keys);
  // A guess repeated too often waits before it hears that it failed; the wait holds only the
  // guesser's own connection, neither the lock nor a digest slot.
  if (status == DTB_STATUS_WRONG_PASSWORD) {
    const uint32_t wait = PrvNoteLoginFailure(keys);
    if (wait != 0) SUP_IGNORE_STATUS(SvcDelay(wait));
  }
  if (status == SVC_OK ||
      (status >= DTB_STATUS_PASSWORD_REQUIRED && status <= DTB_STATUS_PASSWORD_EXPIRED)) {
    DtbPutObjectId(packet + LOGIN_REPLY_USER, user);
  }
  return status;
}

// ---- Request 25, LOGOUT ----

uint32_t PrvRpl_DTB_LOGOUT(_tagSYSINS*, SVC_HANDLE connection, uint32_t, uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  const PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  SUP_IGNORE_STATUS(PrvForgetConnectionLogin(connection));
  SUP_IGNORE_STATUS(PrvReleaseConnectionResources(connection));
  return SVC_OK;
}

// ---- Request 29, GET_TICKET ----

// The check values are drawn once per login and end with it: at logout, at a new login and
// when the connection closes.
uint32_t PrvRpl_DTB_GET_TICKET(_tagSYSINS*, SVC_HANDLE connection, uint32_t, uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  DTB_LOGIN login{};
  uint32_t status = SVC_OK;
  {
    const PrvDatabaseGuard lock;
    if (!lock.held()) return lock.status();
    status = PrvGetConnectionLogin(connection, &login);
    if (status == SVC_OK && login.ticketCheck[0] == 0) {
      status = DrawCheckValue(&login.ticketCheck[0]);
      if (status == SVC_OK) status = DrawCheckValue(&login.ticketCheck[1]);
      if (status == SVC_OK) status = PrvSetConnectionLogin(login);
    }
  }
  if (status == SVC_OK) status = ReplyBuffer(connection, TICKET_END, &packet);
  if (status != SVC_OK) {
    OPENSSL_cleanse(login.ticketCheck, sizeof(login.ticketCheck));
    return status;
  }
  bytes::PutU32(packet + TICKET_HIGH, static_cast<uint32_t>(connection >> 32));
  bytes::PutU32(packet + TICKET_LOW, static_cast<uint32_t>(connection));
  bytes::PutU32(packet + TICKET_CHECK, login.ticketCheck[0]);
  bytes::PutU32(packet + TICKET_CHECK + 4, login.ticketCheck[1]);
  OPENSSL_cleanse(login.ticketCheck, sizeof(login.ticketCheck));
  return SVC_OK;
}

// ---- Request 30, AUTHENTICATE ----

uint32_t PrvRpl_DTB_AUTHENTICATE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  uint32_t given[2] = {};
  uint32_t low = 0;
  if (length >= TICKET_END) {
    low = bytes::GetU32(packet + TICKET_LOW);
    given[0] = bytes::GetU32(packet + TICKET_CHECK);
    given[1] = bytes::GetU32(packet + TICKET_CHECK + 4);
  }
  // A refused ticket leaves the asking connection logged out, whatever it was before.
  uint32_t status = ReplyBuffer(connection, TICKET_END, &packet);
  if (status == SVC_OK && length < TICKET_END) status = SVC_BAD_ARGUMENT;
  if (status != SVC_OK) return LoginRefused(connection, status);
  // The ticket carries the low half of the handle; the high half is the connection type.
  const SVC_HANDLE issuer = SVC_HANDLE{HANDLE_TYPE_CONNECTION} << 32 | low;
  PinnedConnection pin(issuer);
  if (pin.status() != SVC_OK) return LoginRefused(connection, pin.status());
  DTB_LOGIN login{};
  {
    const PrvDatabaseGuard lock;
    if (!lock.held()) return LoginRefused(connection, lock.status());
    if (PrvGetConnectionLogin(issuer, &login) != SVC_OK || login.ticketCheck[0] == 0 ||
        CRYPTO_memcmp(login.ticketCheck, given, sizeof(given)) != 0) {
      Msg(DTB_TRACE, "Dtb: Ticket of connection %lx refused",
          static_cast<unsigned long long>(issuer));
      status = LoginRefused(connection, DTB_STATUS_ACCOUNT_EXPIRED);
    } else {
      // The engine's own login is made before the root's id is known, so the user it names is
      // none: its ticket, which the catalog shows other nodes, logs in as the root it acts as.
      if (issuer == DtbGlobals().globalRequest.connection) login.user = DtbWellKnownIds().root;
      status = PrvLogin(connection, login.user, nullptr);
      if (status == SVC_OK) status = Delegate(connection, issuer);
    }
  }
  OPENSSL_cleanse(login.ticketCheck, sizeof(login.ticketCheck));
  OPENSSL_cleanse(given, sizeof(given));
  if (status == SVC_OK) DtbPutObjectId(packet + AUTH_REPLY_USER, login.user);
  return status;
}
