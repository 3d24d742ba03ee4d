// A catalog stand-in for the tests: a module that serves the catalog's service id with the
// catalog requests of the kernel and of the catalog client's contexts and views. It answers
// instance registration (28), login (24), the ticket login (30), logout (25), tickets (29),
// password change (23), views (2), view filters (35, read and write), the password policy
// property (14, property 0x40010100 only) and the rights check (62). Bodies must have their
// documented length, texts must end inside their fields, and a view is used only by the
// connection that allocated it; anything else is answered 36. Nothing is stored beyond the
// process.
//
// How a test sets it up:
// - Make an instance of module "zqc" and start it, e.g. a line "sup.catalog=catalog,zqc" in
//   section "modules" of the system profile, or SvcAllocateAndStartInstance(..., "zqc", ...).
//   Its start registers service 0x32020202.
// - Tickets: section "zqc" of the system profile, read anew by every request, so a test may
//   change it while the instance runs (SvcPutProfileString on the system profile):
//     ticket = {XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX}
//       the four wire words of the one ticket AUTHENTICATE accepts: issuer word, connection
//       handle, first check value, second check value (the low halves of the 64-bit fields).
//       Absent or empty: no ticket is accepted.
//     rights = 0x40
//       the rights mask the accepted ticket holds on every object; default 0.
//   Another ticket is refused with 1023. A rights check on a connection that has not
//   authenticated, or asking for bits beyond "rights", is answered 1001.
// - Login, from the same section:
//     user = name, password = text   the one account; a wrong name or password gives 1021.
//       Its object id is {0x1002, 0x5A51, 0x100, 0x100}; the user {0x1002, 0x5A51, 0x100,
//       0x101} exists too but cannot log in.
//     node = {GUID}                  when set, the client node id LOGIN must carry (1019).
//     warning = 1026                 a warning LOGIN answers instead of 0: 1026 leaves the
//       login made; 1025, 1027 and 1028 leave the connection logged out until PASSWORD sets
//       a new password, which ends the warning.
//     passwordPolicy = 0x40          the policy word at offset 20 of property 0x40010100.
//   PASSWORD checks the old password of the account and stores the new one as "password".
//   GET_TICKET hands out {0x5A51, connection handle (low half), two random check values};
//   AUTHENTICATE with it works while the issuing connection is logged in and open.
// - Request 43 (not a catalog request) reports what was received: body u32 request id;
//   reply u32 requests of that id, u32 catalog requests of every id (43 not counted), u32
//   length of the last body of that id, then that body.
// - Registration: each instance gets a catalog object id {0x1002, 0x5A51, n, n}, the same one
//   for the same node and instance handle in later runs. Until the node's machine instance
//   (class 0x403) is registered in the current run, every other instance is answered 76.
//   Each outcome is written as a trace line "Zqc: Registered %s" or "Zqc: Deferred %s"
//   (class REGISTRAR, 2) with the instance name, so a test can read the order.
#include "zqc.h"

#include <cstring>
#include <mutex>
#include <random>

#include "bytes_int.h"
#include "driver_int.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/profile.h"
#include "sup/scramble.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kDriverType = 0x7002;
constexpr char kSection[] = "zqc";
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

enum : uint32_t {
  CATALOG_SLOTS = 73,
  REQUEST_VIEW = 2,
  REQUEST_GET_PROPERTY = 14,
  REQUEST_PASSWORD = 23,
  REQUEST_LOGIN = 24,
  REQUEST_LOGOUT = 25,
  REQUEST_DRVREG = 28,
  REQUEST_GET_TICKET = 29,
  REQUEST_AUTHENTICATE = 30,
  REQUEST_FILTER = 35,
  REQUEST_REPORT = ZQC_REQUEST_REPORT,
  REQUEST_CHECK_RIGHTS = 62,
  LOGIN_BODY = 400,
  PASSWORD_BODY = 280,
  VIEW_BODY = 16,
  FILTER_RECORD = 3378,
  FILTER_BODY = 12 + FILTER_RECORD,
  CHECK_RIGHTS_BODY = 24,
  PROPERTY_BODY = 48,
  PASSWORD_PROPERTY = 0x40010100,
  PASSWORD_PROPERTY_BYTES = 348,
  TEXT_BYTES = 256,
  LETTERS_BYTES = 128,
  FILTER_FLAGS = 4,
  FILTER_COLUMNS = 1580,
  FILTER_INCLUDE_WILDCARD = 2352,
  FILTER_EXCLUDE_WILDCARD = 2607,
  WILDCARD_BYTES = 255,
  MAX_COLUMNS = 63,
  BROWSE_FLAG = 0x20,
  MAX_VIEWS = 32,
  STATUS_MACHINE_REFUSED = 1019,
  STATUS_USER_UNREADABLE = 1020,
  STATUS_WRONG_PASSWORD = 1021,
  STATUS_PASSWORD_REQUIRED = 1025,
  STATUS_GRACE_LOGIN = 1026,
  STATUS_PROPERTY_NOT_HANDLED = 1006,
  STATUS_INVALID_OBJECT = 1004,
  REPORT_BODY_BYTES = 4 + 12 + FILTER_BODY,
  DRVREG_BEGIN = 1,
  DRVREG_END = 2,
  DRVREG_REGISTER = 3,
  DRVREG_REPLY_LENGTH = 44,
  DRVREG_NAME_OFFSET = 500,  // from the packet's start
  CLASS_MACHINE = 0x403,
  FLAGS_CLEARED = 0x1F0000,
  FLAG_ACCEPTED = 0x10000,
  STATUS_NO_RIGHTS = 1001,
  STATUS_TICKET_INVALID = 1023,
  CATALOG_ID = 0x5A51,
  OBJECT_ID_KIND = 0x1002,
  MAX_ENTRIES = 256,
  MAX_NODES = 16,
  MAX_SESSIONS = 64,
};

struct Entry {
  SVC_GUID node;
  uint64_t instance;
  SVC_GUID objectId;
};

struct Node {
  SVC_GUID node;
  bool machineRegistered;  // in the current run
};

struct Session {
  SVC_HANDLE connection;  // 0: free
  SVC_GUID user;
  uint32_t check1;  // of the ticket it handed out; 0 before
  uint32_t check2;
};

struct View {
  SVC_HANDLE connection;  // 0: free
  uint64_t id;
  uint8_t filter[FILTER_RECORD];
};

struct Received {
  uint32_t count;
  uint32_t lastLength;
  uint8_t last[FILTER_BODY];
};

struct State {
  std::mutex lock;
  Entry entries[MAX_ENTRIES];
  uint32_t entryCount;
  Node nodes[MAX_NODES];
  uint32_t nodeCount;
  Session sessions[MAX_SESSIONS];  // connections that logged in or authenticated
  View views[MAX_VIEWS];
  uint64_t nextView;
  Received received[CATALOG_SLOTS];
  uint32_t total;
};

constinit State g_state{};

SVC_GUID GetGuid(const uint8_t* at) {
  SVC_GUID guid{};
  for (int word = 0; word < 4; ++word) guid.data[word] = bytes::GetU32(at + 4 * word);
  return guid;
}

void PutGuid(uint8_t* at, const SVC_GUID& guid) {
  for (int word = 0; word < 4; ++word) bytes::PutU32(at + 4 * word, guid.data[word]);
}

bool SameGuid(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

constexpr SVC_GUID kUser{{OBJECT_ID_KIND, CATALOG_ID, 0x100, 0x100}};
constexpr SVC_GUID kOtherUser{{OBJECT_ID_KIND, CATALOG_ID, 0x100, 0x101}};

// ---- Settings ----

struct Settings {
  bool hasTicket;
  SVC_GUID ticket;
  uint32_t rights;
  char user[TEXT_BYTES];
  char password[TEXT_BYTES];
  bool hasNode;
  SVC_GUID node;
  uint32_t warning;
  uint32_t passwordPolicy;
};

bool ReadGuid(SVC_HANDLE profile, const char* key, SVC_GUID* guid) {
  char text[64] = {};
  SUP_IGNORE_STATUS(SvcGetProfileString(profile, kSection, key, "", sizeof text, text));
  return text[0] != '\0' && SvcGetProfileGuid(profile, kSection, key, nullptr, guid) == SVC_OK;
}

Settings ReadSettings() {
  Settings settings{};
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) != SVC_OK) return settings;
  settings.hasTicket = ReadGuid(profile, "ticket", &settings.ticket);
  settings.hasNode = ReadGuid(profile, "node", &settings.node);
  SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kSection, "rights", 0, &settings.rights));
  SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kSection, "warning", 0, &settings.warning));
  SUP_IGNORE_STATUS(
      SvcGetProfileDword(profile, kSection, "passwordPolicy", 0, &settings.passwordPolicy));
  SUP_IGNORE_STATUS(
      SvcGetProfileString(profile, kSection, "user", "", sizeof settings.user, settings.user));
  SUP_IGNORE_STATUS(SvcGetProfileString(profile, kSection, "password", "", sizeof settings.password,
                                        settings.password));
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  return settings;
}

bool LogsIn(uint32_t warning) {
  return warning == 0 || warning == STATUS_GRACE_LOGIN;
}

void StorePassword(const char* password, uint32_t warning) {
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) != SVC_OK) return;
  SUP_IGNORE_STATUS(SvcPutProfileString(profile, kSection, "password", password));
  if (!LogsIn(warning)) SUP_IGNORE_STATUS(SvcPutProfileDword(profile, kSection, "warning", 0, 0));
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
}

// ---- Sessions and views ----

// A connection that ended leaves its rows behind; they are taken again.
bool Gone(SVC_HANDLE connection) {
  uint32_t flags = 0;
  return SvcGetConnectionFlags(connection, &flags) != SVC_OK;
}

Session* FindSessionLocked(SVC_HANDLE connection) {
  for (Session& session : g_state.sessions) {
    if (session.connection != 0 && session.connection == connection) return &session;
  }
  return nullptr;
}

bool IsSession(SVC_HANDLE connection) {
  std::lock_guard<std::mutex> hold(g_state.lock);
  return FindSessionLocked(connection) != nullptr;
}

uint32_t AddSession(SVC_HANDLE connection, const SVC_GUID& user) {
  std::lock_guard<std::mutex> hold(g_state.lock);
  Session* session = FindSessionLocked(connection);
  for (Session& row : g_state.sessions) {
    if (session != nullptr) break;
    if (row.connection == 0 || Gone(row.connection)) session = &row;
  }
  if (session == nullptr) return SVC_TABLE_FULL;
  *session = Session{connection, user, 0, 0};
  return SVC_OK;
}

void DropSession(SVC_HANDLE connection) {
  std::lock_guard<std::mutex> hold(g_state.lock);
  for (Session& session : g_state.sessions) {
    if (session.connection == connection) session = Session{};
  }
  for (View& view : g_state.views) {
    if (view.connection == connection) view.connection = 0;
  }
}

View* FindViewLocked(SVC_HANDLE connection, uint64_t id) {
  for (View& view : g_state.views) {
    if (view.connection == connection && view.id == id) return &view;
  }
  return nullptr;
}

// ---- Bodies ----

bool HasLength(uint32_t length, uint32_t body) {
  return length == kHeader + body;
}

bool Terminated(const uint8_t* at, uint32_t bytes) {
  return std::memchr(at, 0, bytes) != nullptr;
}

// The scrambled letters of a password field, unscrambled; false when they do not end inside
// the field.
bool Unscramble(const uint8_t* field, char* plain, uint32_t size) {
  if (!Terminated(field, LETTERS_BYTES)) return false;
  return SvcDecrypt2(plain, reinterpret_cast<const char*>(field), size) == SVC_OK;
}

void Note(uint32_t command, uint32_t length, const uint8_t* packet) {
  std::lock_guard<std::mutex> hold(g_state.lock);
  Received& received = g_state.received[command];
  ++received.count;
  ++g_state.total;
  uint32_t body = length > kHeader ? length - kHeader : 0;
  received.lastLength = body < sizeof received.last ? body : sizeof received.last;
  std::memcpy(received.last, packet + kHeader, received.lastLength);
}

// The reply body, zeroed, in a buffer that holds `length` bytes.
uint8_t* ReplyBody(SVC_HANDLE connection, uint32_t length) {
  uint8_t* packet = nullptr;
  if (SvcResizeConnectionBuffer(connection, length, &packet) != SVC_OK) return nullptr;
  std::memset(packet + kHeader, 0, length - kHeader);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, length));
  return packet + kHeader;
}

// ---- Login ----

uint32_t RplLogin(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (!HasLength(length, LOGIN_BODY)) return SVC_BAD_ARGUMENT;
  const uint8_t* body = packet + kHeader;
  if (!Terminated(body, TEXT_BYTES)) return SVC_BAD_ARGUMENT;
  char password[TEXT_BYTES] = {};
  if (!Unscramble(body + 256, password, sizeof password)) return SVC_BAD_ARGUMENT;
  Settings settings = ReadSettings();
  const bool known = settings.user[0] != '\0' &&
                     std::strcmp(reinterpret_cast<const char*>(body), settings.user) == 0 &&
                     std::strcmp(password, settings.password) == 0;
  explicit_bzero(password, sizeof password);
  if (!known) return STATUS_WRONG_PASSWORD;
  if (settings.hasNode && !SameGuid(GetGuid(body + 384), settings.node))
    return STATUS_MACHINE_REFUSED;
  if (LogsIn(settings.warning)) {
    uint32_t status = AddSession(connection, kUser);
    if (status != SVC_OK) return status;
  }
  uint8_t* reply = ReplyBody(connection, kHeader + 20);
  if (reply == nullptr) return SVC_NO_MEMORY;
  PutGuid(reply + 4, kUser);
  return settings.warning;
}

// A ticket of the profile, or one that GET_TICKET handed out.
uint32_t CheckTicket(const uint8_t* words, SVC_GUID* user) {
  SVC_GUID ticket = GetGuid(words);
  if (ticket.data[0] != CATALOG_ID) {
    Settings settings = ReadSettings();
    if (!settings.hasTicket || !SameGuid(ticket, settings.ticket)) return STATUS_TICKET_INVALID;
    *user = kUser;
    return SVC_OK;
  }
  std::lock_guard<std::mutex> hold(g_state.lock);
  for (const Session& session : g_state.sessions) {
    if (session.connection == 0 || static_cast<uint32_t>(session.connection) != ticket.data[1])
      continue;
    uint32_t flags = 0;
    uint32_t status = SvcGetConnectionFlags(session.connection, &flags);
    if (status != SVC_OK) return status;
    const bool matches = session.check1 != 0 && ((session.check1 ^ ticket.data[2]) |
                                                 (session.check2 ^ ticket.data[3])) == 0;
    if (!matches) return STATUS_TICKET_INVALID;
    *user = session.user;
    return SVC_OK;
  }
  return SVC_INVALID_HANDLE;
}

uint32_t RplAuthenticate(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (!HasLength(length, 16)) return SVC_BAD_ARGUMENT;
  SVC_GUID user{};
  uint32_t status = CheckTicket(packet + kHeader, &user);
  if (status != SVC_OK) {
    DropSession(connection);
    return status;
  }
  status = AddSession(connection, user);
  if (status != SVC_OK) return status;
  uint8_t* body = ReplyBody(connection, kHeader + 16);
  if (body == nullptr) return SVC_NO_MEMORY;
  PutGuid(body, user);
  return SVC_OK;
}

uint32_t RplLogout(_tagSYSINS*, SVC_HANDLE connection, uint32_t, uint8_t* packet) {
  DropSession(connection);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  return SVC_OK;
}

uint32_t RplGetTicket(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t*) {
  if (!HasLength(length, 0)) return SVC_BAD_ARGUMENT;
  std::random_device random;
  SVC_GUID ticket{{CATALOG_ID, static_cast<uint32_t>(connection), random() | 1, random()}};
  {
    std::lock_guard<std::mutex> hold(g_state.lock);
    Session* session = FindSessionLocked(connection);
    if (session == nullptr) return STATUS_NO_RIGHTS;
    session->check1 = ticket.data[2];
    session->check2 = ticket.data[3];
  }
  uint8_t* body = ReplyBody(connection, kHeader + 16);
  if (body == nullptr) return SVC_NO_MEMORY;
  PutGuid(body, ticket);
  return SVC_OK;
}

uint32_t RplPassword(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (!HasLength(length, PASSWORD_BODY)) return SVC_BAD_ARGUMENT;
  const uint8_t* body = packet + kHeader;
  uint64_t view = bytes::GetU64(body);
  if (view != 0) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    if (FindViewLocked(connection, view) == nullptr) return SVC_BAD_ARGUMENT;
  }
  char previous[TEXT_BYTES] = {};
  char next[TEXT_BYTES] = {};
  if (!Unscramble(body + 24, previous, sizeof previous) ||
      !Unscramble(body + 152, next, sizeof next))
    return SVC_BAD_ARGUMENT;
  Settings settings = ReadSettings();
  uint32_t status = SVC_OK;
  if (!SameGuid(GetGuid(body + 8), kUser)) {
    status = STATUS_USER_UNREADABLE;
  } else if (std::strcmp(previous, settings.password) != 0) {
    status = STATUS_WRONG_PASSWORD;
  } else if (next[0] == '\0') {
    status = STATUS_PASSWORD_REQUIRED;
  } else {
    StorePassword(next, settings.warning);
  }
  explicit_bzero(previous, sizeof previous);
  explicit_bzero(next, sizeof next);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  return status;
}

// ---- Views ----

uint32_t RplView(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (!HasLength(length, VIEW_BODY)) return SVC_BAD_ARGUMENT;
  const uint8_t* body = packet + kHeader;
  uint32_t operation = bytes::GetU32(body);
  uint64_t id = bytes::GetU64(body + 4);
  std::unique_lock<std::mutex> hold(g_state.lock);
  if (operation == 1) {
    View* view = FindViewLocked(connection, id);
    if (view == nullptr || id == 0) return SVC_BAD_ARGUMENT;
    view->connection = 0;
    hold.unlock();
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return SVC_OK;
  }
  if (operation != 0 || id != 0) return SVC_BAD_ARGUMENT;
  if (FindSessionLocked(connection) == nullptr) return STATUS_NO_RIGHTS;
  View* view = nullptr;
  for (View& row : g_state.views) {
    if (row.connection == 0 || Gone(row.connection)) {
      view = &row;
      break;
    }
  }
  if (view == nullptr) return SVC_TABLE_FULL;
  view->connection = connection;
  view->id = ++g_state.nextView;
  std::memset(view->filter, 0, sizeof view->filter);
  bytes::PutU32(view->filter, bytes::GetU32(body + 12));
  bytes::PutU32(view->filter + FILTER_FLAGS, 1);
  id = view->id;
  hold.unlock();
  uint8_t* reply = ReplyBody(connection, kHeader + 8);
  if (reply == nullptr) return SVC_NO_MEMORY;
  bytes::PutU64(reply, id);
  return SVC_OK;
}

bool FilterWellFormed(const uint8_t* filter) {
  return bytes::GetU32(filter + FILTER_COLUMNS) <= MAX_COLUMNS &&
         Terminated(filter + FILTER_INCLUDE_WILDCARD, WILDCARD_BYTES) &&
         Terminated(filter + FILTER_EXCLUDE_WILDCARD, WILDCARD_BYTES);
}

uint32_t RplFilter(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (!HasLength(length, FILTER_BODY)) return SVC_BAD_ARGUMENT;
  uint8_t* body = packet + kHeader;
  uint32_t operation = bytes::GetU32(body);
  if (operation > 1) return SVC_NOT_HANDLED;
  std::lock_guard<std::mutex> hold(g_state.lock);
  View* view = FindViewLocked(connection, bytes::GetU64(body + 4));
  if (view == nullptr || view->id == 0) return SVC_BAD_ARGUMENT;
  uint8_t* filter = body + 12;
  if (operation == 1) {
    if (!FilterWellFormed(filter)) return SVC_BAD_ARGUMENT;
    uint32_t flags = (bytes::GetU32(view->filter + FILTER_FLAGS) & ~uint32_t{BROWSE_FLAG}) |
                     (bytes::GetU32(filter + FILTER_FLAGS) & BROWSE_FLAG);
    std::memcpy(view->filter, filter, FILTER_RECORD);
    bytes::PutU32(view->filter + FILTER_FLAGS, flags);
  }
  std::memcpy(filter, view->filter, FILTER_RECORD);
  return SVC_OK;
}

uint32_t RplCheckRights(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (!HasLength(length, CHECK_RIGHTS_BODY)) return SVC_BAD_ARGUMENT;
  uint32_t view = bytes::GetU32(packet + kHeader);
  uint32_t mask = bytes::GetU32(packet + kHeader + 20);
  if (!IsSession(connection)) return STATUS_NO_RIGHTS;
  if (view != 0) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    if (FindViewLocked(connection, view) == nullptr) return SVC_BAD_ARGUMENT;
  }
  Settings settings = ReadSettings();
  if ((mask & ~settings.rights) != 0) return STATUS_NO_RIGHTS;
  return SVC_OK;
}

uint32_t RplGetProperty(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (!HasLength(length, PROPERTY_BODY)) return SVC_BAD_ARGUMENT;
  const uint8_t* body = packet + kHeader;
  if (!IsSession(connection)) return STATUS_NO_RIGHTS;
  uint32_t view = bytes::GetU32(body);
  if (view != 0) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    if (FindViewLocked(connection, view) == nullptr) return SVC_BAD_ARGUMENT;
  }
  if (bytes::GetU32(body + 36) != PASSWORD_PROPERTY) return STATUS_PROPERTY_NOT_HANDLED;
  SVC_GUID user = GetGuid(body + 4);
  if (!SameGuid(user, kUser) && !SameGuid(user, kOtherUser)) return STATUS_INVALID_OBJECT;
  if (bytes::GetU32(body + 44) < PASSWORD_PROPERTY_BYTES) return SVC_BAD_ARGUMENT;
  uint32_t policy = ReadSettings().passwordPolicy;
  uint8_t* reply = ReplyBody(connection, kHeader + 4 + PASSWORD_PROPERTY_BYTES);
  if (reply == nullptr) return SVC_NO_MEMORY;
  bytes::PutU32(reply, PASSWORD_PROPERTY_BYTES);
  bytes::PutU32(reply + 4 + 20, policy);
  return SVC_OK;
}

// Not a catalog request: what the stand-in received, for the tests.
uint32_t RplReport(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (!HasLength(length, 4)) return SVC_BAD_ARGUMENT;
  uint32_t command = bytes::GetU32(packet + kHeader);
  if (command >= CATALOG_SLOTS) return SVC_BAD_ARGUMENT;
  uint8_t* reply = ReplyBody(connection, kHeader + REPORT_BODY_BYTES);
  if (reply == nullptr) return SVC_NO_MEMORY;
  std::lock_guard<std::mutex> hold(g_state.lock);
  const Received& received = g_state.received[command];
  bytes::PutU32(reply, received.count);
  bytes::PutU32(reply + 4, g_state.total);
  bytes::PutU32(reply + 8, received.lastLength);
  std::memcpy(reply + 12, received.last, received.lastLength);
  return SVC_OK;
}

// ---- Registration ----

Node* FindNode(const SVC_GUID& node) {
  for (uint32_t index = 0; index < g_state.nodeCount; ++index) {
    if (SameGuid(g_state.nodes[index].node, node)) return &g_state.nodes[index];
  }
  if (g_state.nodeCount == MAX_NODES) return nullptr;
  Node* added = &g_state.nodes[g_state.nodeCount++];
  *added = Node{node, false};
  return added;
}

Entry* FindEntry(const SVC_GUID& node, uint64_t instance) {
  for (uint32_t index = 0; index < g_state.entryCount; ++index) {
    Entry& entry = g_state.entries[index];
    if (SameGuid(entry.node, node) && entry.instance == instance) return &entry;
  }
  if (g_state.entryCount == MAX_ENTRIES) return nullptr;
  Entry* added = &g_state.entries[g_state.entryCount++];
  uint32_t serial = g_state.entryCount;
  *added = Entry{node, instance, SVC_GUID{{OBJECT_ID_KIND, CATALOG_ID, serial, serial}}};
  return added;
}

struct Outcome {
  uint32_t status;
  SVC_GUID objectId;
  uint32_t flags;
};

Outcome Register(const SVC_GUID& node, uint64_t instance, uint32_t classId, uint32_t flags) {
  std::lock_guard<std::mutex> hold(g_state.lock);
  Node* known = FindNode(node);
  if (known == nullptr) return {SVC_TABLE_FULL, {}, 0};
  if (classId != CLASS_MACHINE && !known->machineRegistered) return {SVC_DEFERRED, {}, 0};
  Entry* entry = FindEntry(node, instance);
  if (entry == nullptr) return {SVC_TABLE_FULL, {}, 0};
  if (classId == CLASS_MACHINE) known->machineRegistered = true;
  return {SVC_OK, entry->objectId, (flags & ~FLAGS_CLEARED) | FLAG_ACCEPTED};
}

void BeginRun(const SVC_GUID& node) {
  std::lock_guard<std::mutex> hold(g_state.lock);
  Node* known = FindNode(node);
  if (known != nullptr) known->machineRegistered = false;
}

uint32_t RplDrvreg(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (length < kHeader + 20) return SVC_BAD_ARGUMENT;
  const uint8_t* body = packet + kHeader;
  uint32_t operation = bytes::GetU32(body);
  SVC_GUID node = GetGuid(body + 4);
  if (operation == DRVREG_BEGIN || operation == DRVREG_END) {
    if (operation == DRVREG_BEGIN) BeginRun(node);
    if (ReplyBody(connection, DRVREG_REPLY_LENGTH) == nullptr) return SVC_NO_MEMORY;
    return SVC_OK;
  }
  if (operation != DRVREG_REGISTER) return SVC_NOT_HANDLED;
  if (length <= DRVREG_NAME_OFFSET) return SVC_BAD_ARGUMENT;
  const char* name = reinterpret_cast<const char*>(packet + DRVREG_NAME_OFFSET);
  if (std::memchr(name, '\0', length - DRVREG_NAME_OFFSET) == nullptr) return SVC_BAD_ARGUMENT;
  char nameCopy[INSTANCE_NAME_BYTES] = {};
  std::strncpy(nameCopy, name, sizeof nameCopy - 1);
  Outcome outcome =
      Register(node, bytes::GetU64(body + 36), bytes::GetU32(body + 52), bytes::GetU32(body + 56));
  Msg(TRACE_REGISTRAR, outcome.status == SVC_OK ? "Zqc: Registered %s" : "Zqc: Deferred %s",
      nameCopy);
  uint8_t* reply = ReplyBody(connection, DRVREG_REPLY_LENGTH);
  if (reply == nullptr) return SVC_NO_MEMORY;
  if (outcome.status != SVC_OK) return outcome.status;
  PutGuid(reply, outcome.objectId);
  bytes::PutU32(reply + 16, outcome.flags);
  return SVC_OK;
}

// Every catalog request is counted and its body kept before it is served.
template <uint32_t Command, SVC_REQUEST_HANDLER Handler>
uint32_t Counted(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  Note(Command, length, packet);
  return Handler(instance, connection, length, packet);
}

constexpr SVC_REQUEST_HANDLER MakeEntry(uint32_t slot) {
  switch (slot) {
    case REQUEST_VIEW:
      return Counted<REQUEST_VIEW, RplView>;
    case REQUEST_GET_PROPERTY:
      return Counted<REQUEST_GET_PROPERTY, RplGetProperty>;
    case REQUEST_PASSWORD:
      return Counted<REQUEST_PASSWORD, RplPassword>;
    case REQUEST_LOGIN:
      return Counted<REQUEST_LOGIN, RplLogin>;
    case REQUEST_LOGOUT:
      return Counted<REQUEST_LOGOUT, RplLogout>;
    case REQUEST_DRVREG:
      return Counted<REQUEST_DRVREG, RplDrvreg>;
    case REQUEST_GET_TICKET:
      return Counted<REQUEST_GET_TICKET, RplGetTicket>;
    case REQUEST_AUTHENTICATE:
      return Counted<REQUEST_AUTHENTICATE, RplAuthenticate>;
    case REQUEST_FILTER:
      return Counted<REQUEST_FILTER, RplFilter>;
    case REQUEST_REPORT:
      return RplReport;
    case REQUEST_CHECK_RIGHTS:
      return Counted<REQUEST_CHECK_RIGHTS, RplCheckRights>;
    default:
      return nullptr;
  }
}

struct Table {
  SVC_REQUEST_HANDLER slots[CATALOG_SLOTS];
};

constexpr Table MakeTable() {
  Table table{};
  for (uint32_t slot = 0; slot < CATALOG_SLOTS; ++slot) table.slots[slot] = MakeEntry(slot);
  return table;
}

constexpr Table kTable = MakeTable();

uint32_t IoEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_START: {
      uint32_t status = SvcRegisterService(instance, instance->name, SVC_SERVICE_CATALOG, 0);
      if (status == SVC_OK) SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_RUNNING));
      return status;
    }
    case IOCMD_STOP:
      SUP_IGNORE_STATUS(SvcDeregisterService(instance));
      SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
      return SVC_OK;
    case SVC_IOCMD_SERVICE_REQUEST:
      return SvcDispatchService(instance, CATALOG_SLOTS, kTable.slots, arguments);
    default:
      return SVC_NOT_HANDLED;
  }
}

_tagSYSMOD g_descriptor = {0,
                           kDriverType,
                           0,
                           "zqc",
                           0,
                           "Zqc catalog stand-in",
                           "$copyright1$",
                           "$copyright2$",
                           IoEntry,
                           nullptr,
                           nullptr,
                           0,
                           nullptr,
                           nullptr};

}  // namespace

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return SvcRegisterModule(&g_descriptor);
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return SvcDeregisterModule(&g_descriptor);
}
