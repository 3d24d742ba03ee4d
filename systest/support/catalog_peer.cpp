// A catalog client process for the end-to-end tests, started from an install tree of its own
// whose profile names the catalog server: it runs the steps of its command line in order on
// one catalog context and writes one line per step.
//
// Steps (fields separated by ":"; an id is four hex words joined by "-", "root" the root's
// fixed id, "@N" the id the N-th step of this run wrote; a ticket is four hex numbers joined by
// "."):
//   login:USER:PASSWORD[:NEW]  EntLoginEx; with NEW, a required new password is set with
//                              PASSWORD on the context's connection and the login made again
//   ticket                     EntGetContextTicket: "ticket STATUS TICKET"
//   authenticate:TICKET        EntAuthenticate on the context
//   whoami:TICKET              AUTHENTICATE on a connection of its own: "whoami STATUS ID"
//   detach                     takes the context's connection for the requests below and
//                              allocates a server view on it
//   add:PARENT:CLASS:NAME      ADD_OBJECT: "add STATUS ID"
//   get:ID                     GET_OBJECT
//   password:USER:OLD:NEW      PASSWORD for the connection's own login (view 0)
//   grant:TRUSTEE:OBJECT:MASK  PUT_PROPERTY of the trustee's rights assignment set, holding
//                              the one assignment
//   hold                       waits until standard input closes
// Lines written: "<step> STATUS [value]"; "failed STATUS" when the kernel does not start.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dtb/context.h"
#include "dtb/objectid.h"
#include "dtb/records.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/scramble.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

enum : uint32_t {
  VIEW = 2,
  GET_OBJECT = 3,
  ADD_OBJECT = 6,
  PUT_PROPERTY = 15,
  PASSWORD = 23,
  AUTHENTICATE = 30,
  RIGHTS_SET = 0x22010107,
  SET_BYTES = 4000,
  SET_VALUES = 1600,
  PASSWORD_FIELD = 128,
};

struct Run {
  SVC_HANDLE context = 0;
  SVC_HANDLE connection = 0;  // the detached one
  uint64_t view = 0;
  std::vector<SVC_GUID> ids;  // per step; invalid where a step wrote none
  std::string newPassword;
};

Run g;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos;
       at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string IdText(const SVC_GUID& id) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%08x-%08x-%08x", id.data[0], id.data[1], id.data[2],
                id.data[3]);
  return text;
}

SVC_GUID ParseId(const std::string& text) {
  if (text == "root") return SVC_GUID{{0x1002, 0, 0, 0xFFFF0000}};
  if (!text.empty() && text[0] == '@') {
    const size_t step = std::strtoul(text.c_str() + 1, nullptr, 10);
    return step < g.ids.size() ? g.ids[step] : SVC_GUID{};
  }
  SVC_GUID id{};
  const std::vector<std::string> words = Split(text, '-');
  for (size_t i = 0; i < 4 && i < words.size(); ++i)
    id.data[i] = static_cast<uint32_t>(std::strtoul(words[i].c_str(), nullptr, 16));
  return id;
}

std::string TicketText(const _tagDTBTKT& ticket) {
  char text[80];
  std::snprintf(text, sizeof text, "%" PRIx64 ".%" PRIx64 ".%x.%x", ticket.issuer,
                ticket.connection, ticket.check1, ticket.check2);
  return text;
}

_tagDTBTKT ParseTicket(const std::string& text) {
  const std::vector<std::string> parts = Split(text, '.');
  _tagDTBTKT ticket{};
  if (parts.size() != 4) return ticket;
  ticket.issuer = std::strtoull(parts[0].c_str(), nullptr, 16);
  ticket.connection = std::strtoull(parts[1].c_str(), nullptr, 16);
  ticket.check1 = static_cast<uint32_t>(std::strtoul(parts[2].c_str(), nullptr, 16));
  ticket.check2 = static_cast<uint32_t>(std::strtoul(parts[3].c_str(), nullptr, 16));
  return ticket;
}

void Say(const std::string& step, uint32_t status, const std::string& value = "") {
  std::printf("%s %u%s%s\n", step.c_str(), status, value.empty() ? "" : " ", value.c_str());
  std::fflush(stdout);
}

// One request on the connection; the reply body (after the header) goes to `reply`.
uint32_t Ask(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body,
             std::vector<uint8_t>* reply) {
  uint8_t* packet = nullptr;
  const uint32_t total = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
  uint32_t status = SvcAllocateCommand(connection, SVC_SERVICE_CATALOG, command, total, &packet);
  if (status != SVC_OK) return status;
  std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
  status = SvcSubmitRequest(connection, &packet);
  uint32_t length = 0;
  if (reply != nullptr && SvcGetCommandLength(packet, &length) == SVC_OK &&
      length > SVC_PACKET_HEADER_BYTES)
    reply->assign(packet + SVC_PACKET_HEADER_BYTES, packet + length);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

// The warning handler: a login that needs a new password gets the one of the step.
uint32_t OnLoginWarning(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId != DTB_EVENT_LOGIN_WARNING || arguments == nullptr || g.newPassword.empty())
    return SVC_NOT_HANDLED;
  if (arguments[0].value.u32 != DTB_STATUS_PASSWORD_REQUIRED) return SVC_NOT_HANDLED;
  const SVC_GUID user = arguments[2].value.guid;
  return EntChangePassword(arguments[1].value.handle, &user, "", g.newPassword.c_str());
}

uint32_t Login(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  g.newPassword = f.size() > 3 ? f[3] : "";
  const uint32_t status = EntLoginEx(g.context, "", f[1].c_str(), f[2].c_str(), 0, 0, nullptr);
  g.newPassword.clear();
  return status;
}

uint32_t Detach() {
  uint32_t status = EntDetachContextConnection(g.context, &g.connection);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> body(16, 0);
  bytes::PutU32(body.data() + 12, 1);
  std::vector<uint8_t> reply;
  status = Ask(g.connection, VIEW, body, &reply);
  if (status == SVC_OK && reply.size() >= 8) g.view = bytes::GetU64(reply.data());
  return status;
}

uint32_t Add(const std::vector<std::string>& f, SVC_GUID* id) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT object{};
  object.classId = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16));
  std::snprintf(object.name, sizeof object.name, "%s", f[3].c_str());
  std::vector<uint8_t> body(28 + 1024, 0);
  bytes::PutU64(body.data(), g.view);
  DtbPutObjectId(body.data() + 8, ParseId(f[1]));
  uint32_t length = 0;
  uint32_t status = DtbClsPut_DTBOBJECT(&object, static_cast<uint32_t>(body.size() - 28),
                                        body.data() + 28, &length);
  if (status != SVC_OK) return status;
  body.resize(28 + length);
  std::vector<uint8_t> reply;
  status = Ask(g.connection, ADD_OBJECT, body, &reply);
  if (reply.size() >= 16) *id = DtbGetObjectId(reply.data());
  return status;
}

uint32_t Get(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body(28, 0);
  bytes::PutU64(body.data(), g.view);
  DtbPutObjectId(body.data() + 8, ParseId(f[1]));
  return Ask(g.connection, GET_OBJECT, body, nullptr);
}

void PutScrambled(uint8_t* field, const std::string& password) {
  char letters[PASSWORD_FIELD] = {};
  SUP_IGNORE_STATUS(SvcEncrypt2(letters, password.c_str(), sizeof letters));
  std::memcpy(field, letters, sizeof letters);
}

uint32_t Password(const std::vector<std::string>& f) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body(280, 0);
  DtbPutObjectId(body.data() + 8, ParseId(f[1]));
  PutScrambled(body.data() + 24, f[2]);
  PutScrambled(body.data() + 152, f[3]);
  return Ask(g.connection, PASSWORD, body, nullptr);
}

uint32_t Grant(const std::vector<std::string>& f) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> set(SET_BYTES, 0);
  DtbPutObjectId(set.data(), ParseId(f[2]));
  for (uint32_t slot = 0; slot < 100; ++slot) bytes::PutU32(set.data() + SET_VALUES + 24 * slot, 5);
  bytes::PutU32(set.data() + SET_VALUES + 8,
                static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 16)));
  std::vector<uint8_t> body(52 + SET_BYTES, 0);
  bytes::PutU64(body.data(), g.view);
  DtbPutObjectId(body.data() + 8, ParseId(f[1]));
  bytes::PutU32(body.data() + 40, RIGHTS_SET);
  bytes::PutU32(body.data() + 48, SET_BYTES);
  std::memcpy(body.data() + 52, set.data(), SET_BYTES);
  return Ask(g.connection, PUT_PROPERTY, body, nullptr);
}

uint32_t WhoAmI(const std::vector<std::string>& f, SVC_GUID* user) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  const _tagDTBTKT ticket = ParseTicket(f[1]);
  _tagSYSADR server{};
  uint32_t status = SvcGetDomainAddress(&server);
  SVC_HANDLE connection = 0;
  if (status == SVC_OK) status = SvcAllocateConnection(&server, "Test: Ticket", &connection);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> body(16, 0);
  bytes::PutU32(body.data(), static_cast<uint32_t>(ticket.connection >> 32));
  bytes::PutU32(body.data() + 4, static_cast<uint32_t>(ticket.connection));
  bytes::PutU32(body.data() + 8, ticket.check1);
  bytes::PutU32(body.data() + 12, ticket.check2);
  std::vector<uint8_t> reply;
  status = Ask(connection, AUTHENTICATE, body, &reply);
  if (status == SVC_OK && reply.size() >= 16) *user = DtbGetObjectId(reply.data());
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

void Step(const std::string& text) {
  const std::vector<std::string> f = Split(text, ':');
  const std::string& verb = f[0];
  SVC_GUID id{};
  std::string value;
  uint32_t status = SVC_BAD_ARGUMENT;
  if (verb == "login") {
    status = Login(f);
  } else if (verb == "ticket") {
    _tagDTBTKT ticket{};
    status = EntGetContextTicket(g.context, &ticket);
    if (status == SVC_OK) value = TicketText(ticket);
  } else if (verb == "authenticate" && f.size() > 1) {
    const _tagDTBTKT ticket = ParseTicket(f[1]);
    status = EntAuthenticate(g.context, &ticket);
  } else if (verb == "whoami") {
    status = WhoAmI(f, &id);
    if (status == SVC_OK) value = IdText(id);
  } else if (verb == "detach") {
    status = Detach();
  } else if (verb == "add") {
    status = Add(f, &id);
    value = IdText(id);
  } else if (verb == "get") {
    status = Get(f);
  } else if (verb == "password") {
    status = Password(f);
  } else if (verb == "grant") {
    status = Grant(f);
  } else if (verb == "hold") {
    char chunk[64];
    while (read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
    }
    status = SVC_OK;
  }
  g.ids.push_back(id);
  Say(verb, status, value);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, argv);
  if (status == SVC_OK) status = EntAllocateContext(&g.context);
  if (status == SVC_OK)
    status = SvcAllocateEventHandler(OnLoginWarning, "Test: Login warnings", 0, nullptr, nullptr);
  if (status != SVC_OK) {
    Say("failed", status);
    return 1;
  }
  for (int i = 1; i < argc; ++i) Step(argv[i]);
  if (g.connection != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(g.connection));
  SUP_IGNORE_STATUS(EntReleaseContext(g.context));
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  return 0;
}
