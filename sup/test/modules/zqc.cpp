// A catalog stand-in for the kernel's tests: a module that serves the catalog's service id with
// the few catalog requests the kernel itself sends. It answers instance registration (28:
// begin, end, register one instance), the ticket login (30), views (2), logout (25) and the
// rights check (62). Nothing is stored beyond the process.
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
// - Registration: each instance gets a catalog object id {0x1002, 0x5A51, n, n}, the same one
//   for the same node and instance handle in later runs. Until the node's machine instance
//   (class 0x403) is registered in the current run, every other instance is answered 76.
//   Each outcome is written as a trace line "Zqc: Registered %s" or "Zqc: Deferred %s"
//   (class REGISTRAR, 2) with the instance name, so a test can read the order.
#include <cstring>
#include <mutex>

#include "bytes_int.h"
#include "driver_int.h"
#include "sup/iobuf.h"
#include "sup/profile.h"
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
  REQUEST_LOGOUT = 25,
  REQUEST_DRVREG = 28,
  REQUEST_AUTHENTICATE = 30,
  REQUEST_CHECK_RIGHTS = 62,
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

struct State {
  std::mutex lock;
  Entry entries[MAX_ENTRIES];
  uint32_t entryCount;
  Node nodes[MAX_NODES];
  uint32_t nodeCount;
  SVC_HANDLE sessions[MAX_SESSIONS];  // connections that authenticated
  uint64_t nextView;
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

// ---- Settings ----

struct Settings {
  bool hasTicket;
  SVC_GUID ticket;
  uint32_t rights;
};

Settings ReadSettings() {
  Settings settings{};
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) != SVC_OK) return settings;
  char text[64] = {};
  SUP_IGNORE_STATUS(SvcGetProfileString(profile, kSection, "ticket", "", sizeof text, text));
  if (text[0] != '\0') {
    settings.hasTicket =
        SvcGetProfileGuid(profile, kSection, "ticket", nullptr, &settings.ticket) == SVC_OK;
  }
  SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kSection, "rights", 0, &settings.rights));
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  return settings;
}

// ---- Sessions ----

bool IsSession(SVC_HANDLE connection) {
  std::lock_guard<std::mutex> hold(g_state.lock);
  for (SVC_HANDLE session : g_state.sessions) {
    if (session == connection) return true;
  }
  return false;
}

uint32_t AddSession(SVC_HANDLE connection) {
  std::lock_guard<std::mutex> hold(g_state.lock);
  for (SVC_HANDLE& session : g_state.sessions) {
    if (session == connection) return SVC_OK;
  }
  for (SVC_HANDLE& session : g_state.sessions) {
    if (session == 0) {
      session = connection;
      return SVC_OK;
    }
  }
  return SVC_TABLE_FULL;
}

void DropSession(SVC_HANDLE connection) {
  std::lock_guard<std::mutex> hold(g_state.lock);
  for (SVC_HANDLE& session : g_state.sessions) {
    if (session == connection) session = 0;
  }
}

// The reply body, zeroed, in a buffer that holds `length` bytes.
uint8_t* ReplyBody(SVC_HANDLE connection, uint32_t length) {
  uint8_t* packet = nullptr;
  if (SvcResizeConnectionBuffer(connection, length, &packet) != SVC_OK) return nullptr;
  std::memset(packet + kHeader, 0, length - kHeader);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, length));
  return packet + kHeader;
}

uint32_t RplAuthenticate(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (length < kHeader + 16) return SVC_BAD_ARGUMENT;
  SVC_GUID ticket = GetGuid(packet + kHeader);
  Settings settings = ReadSettings();
  if (!settings.hasTicket || !SameGuid(ticket, settings.ticket)) {
    DropSession(connection);
    return STATUS_TICKET_INVALID;
  }
  uint32_t status = AddSession(connection);
  if (status != SVC_OK) return status;
  uint8_t* body = ReplyBody(connection, kHeader + 16);
  if (body == nullptr) return SVC_NO_MEMORY;
  PutGuid(body, SVC_GUID{{OBJECT_ID_KIND, CATALOG_ID, 0, 1}});
  return SVC_OK;
}

uint32_t RplLogout(_tagSYSINS*, SVC_HANDLE connection, uint32_t, uint8_t* packet) {
  DropSession(connection);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  return SVC_OK;
}

uint32_t RplView(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (length < kHeader + 16) return SVC_BAD_ARGUMENT;
  if (bytes::GetU32(packet + kHeader) != 0) return SVC_OK;
  uint64_t view = 0;
  {
    std::lock_guard<std::mutex> hold(g_state.lock);
    view = ++g_state.nextView;
  }
  uint8_t* body = ReplyBody(connection, kHeader + 8);
  if (body == nullptr) return SVC_NO_MEMORY;
  bytes::PutU64(body, view);
  return SVC_OK;
}

uint32_t RplCheckRights(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (length < kHeader + 24) return SVC_BAD_ARGUMENT;
  uint32_t mask = bytes::GetU32(packet + kHeader + 20);
  if (!IsSession(connection)) return STATUS_NO_RIGHTS;
  Settings settings = ReadSettings();
  if ((mask & ~settings.rights) != 0) return STATUS_NO_RIGHTS;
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

constexpr SVC_REQUEST_HANDLER MakeEntry(uint32_t slot) {
  switch (slot) {
    case REQUEST_VIEW:
      return RplView;
    case REQUEST_LOGOUT:
      return RplLogout;
    case REQUEST_DRVREG:
      return RplDrvreg;
    case REQUEST_AUTHENTICATE:
      return RplAuthenticate;
    case REQUEST_CHECK_RIGHTS:
      return RplCheckRights;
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
