// A catalog client process for the end-to-end tests, started from an install tree of its own
// whose profile names the catalog server: it runs the steps of its command line in order on
// one catalog context and writes one line per step.
//
// Steps (fields separated by ":"; an id is four hex words joined by "-", "root", "home",
// "network" and "security" the fixed ids of those containers, "@N" the id the N-th step of
// this run wrote; a ticket is four hex numbers joined by "."):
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
//   find:PARENT:NAME:OPTIONS   FIND_OBJECT with the hex options: "find STATUS ID"
//   lock:ID, unlock:ID         LOCK_UNLOCK_OBJECT
//   delete:ID                  DELETE_OBJECT
//   hive:ID:HIVE:BYTES         opens the hex hive for writing, writes BYTES bytes and closes it
//   children:PARENT:FIRST:COUNT
//                              ADD_OBJECT of COUNT folders "Child-N" from N = FIRST on (the
//                              class that holds jobs and itself), every seventh with a name over
//                              55 bytes: "children STATUS ADDED"
//   walk:PARENT                GET_NEXT_OBJECT to the end: "walk STATUS COUNT/DIGEST" where
//                              DIGEST sums the names and ids; with the view's filter set, also
//                              "/SHOWN", the children flagged visible
//   classes:PARENT             GET_NEXT_OBJECT below the parent, depth first, as a client's
//                              listing shows the children (no hidden ones), neither entering
//                              the network container nor a link's children: "classes STATUS
//                              NAME=COUNT|NAME=COUNT..." by class in class order, NAME the
//                              class name text of its first object's record ("Class N" when
//                              it has none)
//   put:ID:PROPERTY:TEXT[:BYTES]
//                              PUT_PROPERTY of the hex property holding the text, in BYTES
//                              bytes when given
//   puthex:ID:PROPERTY:HEX     PUT_PROPERTY of the hex property holding the bytes HEX gives
//   getp:ID:PROPERTY           GET_PROPERTY: "getp STATUS TEXT"
//   getphex:ID:PROPERTY        GET_PROPERTY: "getphex STATUS HEX", the property's bytes
//   entadd:PARENT:CLASS:NAME   EntAddObject through a view of the context (not detached):
//                              "entadd STATUS ID"
//   entdelete:ID               EntDeleteObject through a view of the context
//   rename:ID:NAME             RENAME_OBJECT
//   update:ID                  UPDATE_OBJECT of the object as read, with the audit flag set, the
//                              hidden flag switched and its attributes changed
//   attributes:ID:HEX          UPDATE_OBJECT of the object as read with the hex attribute bits
//                              added
//   show:ID                    GET_OBJECT: "show STATUS NAME/FLAGS/ATTRIBUTES", of the flags
//                              the audit, hidden and visible ones
//   count:ID                   GET_OBJECT: "count STATUS N", the instances below the object
//   flags:ID                   GET_OBJECT: "flags STATUS HEX", the object's whole flags word
//   filter:WILDCARD            FILTER setting a filter of that wildcard on the view, then its
//                              query's status until it ends
//   open:MEDIUM:TIME           OPEN_SESSION on the medium: "open STATUS HANDLE" (hex); later
//                              session steps use it unless they name a handle
//   instances:ID:COUNT:A:B[:HANDLE]
//                              ADD_INSTANCE of COUNT instances of the object, the first half on
//                              medium A, the rest on B: "instances STATUS ADDED"; its id (for
//                              "@N") is the first instance's
//   close[:HANDLE]             CLOSE_SESSION
//   getins:INSTANCE            GET_INSTANCE
//   listins:ID                 GET_NEXT_INSTANCE to the end: "listins STATUS COUNT/N1/N2..."
//                              with the count on each medium in the order they came
//   locations:ID               GET_NEXT_INSTANCE to the end: "locations STATUS L1/L2..." the
//                              instances' medium locations (hex), in the order they came
//   insrecords:ID              GET_NEXT_INSTANCE to the end: "insrecords STATUS R1/R2..." the
//                              instance records (in hex) that hold the object's instances, in
//                              the order they came
//   placed:PARENT              every instance of every child of PARENT, hidden ones too:
//                              "placed STATUS NAME=MEDIUM@LOCATION#SESSION,..." (location in
//                              hex, medium and media session as ids)
//   child:PARENT:NAME          GET_NEXT_OBJECT over the children, hidden ones too: "child STATUS
//                              ID" of the first one named NAME (the rest of the step, ":"
//                              included)
//   marks:PARENT[:SECONDS]     GET_NEXT_OBJECT over the children, hidden ones too: "marks STATUS
//                              COUNT/MARKED", MARKED those whose first other-info word (a
//                              session's removal mark) is set; with SECONDS, walked again once
//                              a second until no child is left, up to that long
//   alert:ID:CODE:FLAGS        ALERT_REQUEST raising an alert that names the object, the code
//                              and flags in hex: "alert STATUS HANDLE"; "reply" uses it unless
//                              it names a handle
//   nextalert                  ALERT_REQUEST, the first open alert the login sees: "nextalert
//                              STATUS HANDLE"
//   answer:HANDLE:VALUE        ALERT_REPLY with the reply value
//   reply[:HANDLE]             ALERT_REPLY reading the stored reply of the alert, or of the one
//                              raised last: "reply STATUS VALUE"
//   members:GROUP[:ID...]      PUT_PROPERTY of the job of jobs' member list holding the ids
//   control:ID:CODE            CONTROL_OBJECT with the hex code and no variants
//   ended:ID                   GET_OBJECT until the job's last task has ended (state 4) and
//                              its task object is released, up to 50 s: "ended STATUS
//                              STATE/SELECTED/COMPLETED/FAILED/
//                              NOTATTEMPTED/RESULT/STARTED" (STARTED 1 once it has a start time)
//   signal:HANDLE              TASK_SIGNAL of kind 28 naming the hex task handle
//   schedule:ID:TYPE           PUT_PROPERTY of the job's schedule record, empty but for the
//                              schedule type (decimal)
//   queue:ID                   GET_PROPERTY of the job's schedule record: "queue STATUS
//                              TYPE/FLAGS/OWNER" (flags in hex, the owner as an id)
//   starts:ID                  GET_PROPERTY of the job's schedule record: "starts STATUS
//                              TYPE/START", the start in the record's seconds (decimal)
//   runas:ID                   GET_OBJECT: "runas STATUS ID" of the user the job's last run
//                              ran as
//   stopwith:ID:STATUS         CONTROL_OBJECT stopping the job's run with the hex status as
//                              the run's result
//   seealert:ID                ALERT_REQUEST from the first open alert the login sees on to
//                              the first that names the object first: "seealert STATUS
//                              HANDLE/CODE/FLAGS" in hex
//   logs:ID                    the object's job logs through a view of the context (not
//                              detached): "logs STATUS COUNT/LASTLOGID" (hex)
//   loglines:ID[:LOGID]        reads the whole log (the last one listed unless named) and
//                              decodes its records: "loglines STATUS
//                              N|S:TYPE:VALUE:FIRST:SECOND|..." with section and type in decimal,
//                              the value in hex, and every blank of a text written "_"
//   devices                    the device ancestry through a view of the context: "devices
//                              STATUS NAME<PARENT,..." with the name of the device each one
//                              names as its parent ("-" for none listed)
//   nodectl:PORT:CODE[:ticket] SvcControl with the hex code, naming an instance that does not
//                              exist, on a connection of its own to the node at 127.0.0.1:PORT;
//                              with "ticket" the connection first shows the context's ticket
//                              (SvcAuthenticateConnection): "nodectl STATUS" of the first that
//                              failed
//   syslogs:PORT:TICKET:FOLDER:NAME[:NAME...]
//                              on a connection of its own to the node at 127.0.0.1:PORT: shows
//                              a ticket first when TICKET is "ticket" (the context's) or
//                              "forged" (one the catalog never gave), has the node's system logs
//                              exported, copies each named file of the node's temporary folder
//                              into FOLDER through a ticket open and has the logs released
//                              ("none" shows nothing): "syslogs STATUS STEP" with the step that
//                              failed (authenticate, export, open, read, write, release) or
//                              "done"
//   zsdscript:PORT:REQUEST:STATUS[:WORD]
//                              queues the answer STATUS (hex), with the one hex word when
//                              given, for the device controller request REQUEST (hex) in the
//                              device controller stand-in of the node at 127.0.0.1:PORT
//   zsdcall:PORT:CALL:STATUS[:WORD]
//                              the same for the stand-in's call id CALL (hex) as it is
//   zsdcalls:PORT:REQUEST      the calls the stand-in logged for the device controller request
//                              REQUEST (hex): "zsdcalls STATUS COUNT/NAME1/NAME2..." with the
//                              loader name each carried
//   zsdticket:PORT:TASK        a device allocation of the catalog task TASK (hex) that hands
//                              the stand-in the context's ticket, as a task's allocation does,
//                              so its signals for that task log in with it
//   zsdcontrol:PORT:CODE:ID:ARGUMENT:TASK
//                              the stand-in signals the device code (hex) with the hex argument
//                              to the object, logged in with the ticket kept for TASK (hex)
//   zsdscan:PORT:STATUS:SCAN:NAMES
//                              queues one reply of the stand-in's data stream to a SCAN
//                              request with the status (hex): the scan handle (hex) and a file
//                              record (class 0x603) for each of the names, separated by ","
//   rescan:ID                  EntScanForNewDevicesOnHost of the one host through a view of
//                              the context (not detached)
//   page:ID:PAGE:FILE          renders the object's page (hex id) into a text memory stream
//                              without page and header, and writes its title and text to FILE:
//                              "page STATUS BYTES"
//   columns:ID:FILE            writes to FILE one line "COLUMN=TEXT" for each column its class
//                              offers (the column id in hex), the text as plain text, or
//                              "COLUMN!STATUS=" when the column fails: "columns STATUS COUNT"
//   load:ID:OPTIONS            EntLoadObject of the object with the hex options through a view
//                              of the context (not detached)
//   hold                       waits until standard input closes
//   wait:SECONDS               waits that long, for a span the catalog is to measure
//   select:JOB:ID[,ID...]      opens the job for editing through a view of the context (not
//                              detached), selects the objects and saves it, as a user's
//                              selection in a job's editor does
// Lines written: "<step> STATUS [value]"; "failed STATUS" when the kernel does not start.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dtb/alert.h"
#include "dtb/clipboard.h"
#include "dtb/column.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/filter.h"
#include "dtb/hive.h"
#include "dtb/host.h"
#include "dtb/joblog.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/records.h"
#include "dtb/render.h"
#include "dtb/schedule.h"
#include "dtb/view.h"
#include "dtb/walk.h"
#include "peer_lines.h"
#include "standin.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/message.h"
#include "sup/osdfile.h"
#include "sup/pathmap.h"
#include "sup/rfile.h"
#include "sup/scramble.h"
#include "sup/service.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/sysctl.h"
#include "sup/syslog.h"
#include "sup/sysmgr.h"
#include "sup/ticket.h"
#include "sup/txtutil.h"

namespace {

using peer_lines::Say;
using peer_lines::Split;

enum : uint32_t {
  VIEW = 2,
  GET_OBJECT = 3,
  GET_NEXT_OBJECT = 4,
  FIND_OBJECT = 5,
  ADD_OBJECT = 6,
  DELETE_OBJECT = 8,
  RENAME_OBJECT = 10,
  UPDATE_OBJECT = 11,
  LOCK_UNLOCK_OBJECT = 13,
  GET_PROPERTY = 14,
  PUT_PROPERTY = 15,
  HIVE_CONTROL = 19,
  HIVE_WRITE = 21,
  PASSWORD = 23,
  AUTHENTICATE = 30,
  FILTER = 35,
  ADD_INSTANCE = 37,
  OPEN_SESSION = 39,
  CLOSE_SESSION = 40,
  GET_INSTANCE = 33,
  GET_NEXT_INSTANCE = 34,
  LOCK = 2,
  UNLOCK = 3,
  HIVE_OPEN = 0,
  HIVE_CLOSE = 1,
  HIVE_OPEN_FLAGS = 0x23,  // read, write, create when missing
  FILTER_SET = 1,
  FILTER_STATUS = 3,
  FILTER_RUNNING = 136,
  FILTER_POLLS = 5000,  // 50 s, within the test's bound on a step
  OBJECT_AUDITED = 0x4000,
  OBJECT_HIDDEN = 0x100,
  CLASS_FOLDER = 0x320,
  WALK_HIDDEN = 0x80,  // the walk lists hidden children as well
  WIRE_VISIBLE = 0x2000000,
  SHOWN_FLAGS = OBJECT_AUDITED | OBJECT_HIDDEN | WIRE_VISIBLE,
  PROPERTY_BYTES = 4072,
  RIGHTS_SET = 0x22010107,
  SET_BYTES = 4000,
  SET_VALUES = 1600,
  PASSWORD_FIELD = 128,
  CONTROL_OBJECT = 12,
  TASK_SIGNAL = 36,
  CONTROL_BODY_BYTES = 32 + 20 * 24,
  MEMBERS_PROPERTY = 0x24010205,
  PUT_AS_RECORD = 0x100,
  SIGNAL_BYTES = 228,
  SIGNAL_FLAGS = 28,
  TASK_ENDED = 4,
  INFO_STATE = 0,
  INFO_START = 1,
  INFO_SELECTED = 4,
  INFO_COMPLETED = 5,
  INFO_NOT_ATTEMPTED = 6,
  INFO_FAILED = 7,
  INFO_USER = 9,  // four words
  INFO_RESULT = 13,
  TASK_STATUS_PROPERTY = 0x40010701,
  TASK_STATUS_HEAD = 112,
  TASK_STATUS_CLASS = 12,  // the job class word, 0 in a record taken from the last log
  CONTROL_STOP = 0x40001,
  ENT_VIEW_TYPE = 7,
  LOG_READ_MODE = 0x1,
};

struct Run {
  SVC_HANDLE context = 0;
  SVC_HANDLE connection = 0;  // the detached one
  uint64_t view = 0;
  std::vector<SVC_GUID> ids;  // per step; invalid where a step wrote none
  std::string newPassword;
  SVC_HANDLE session = 0;  // the last one opened
  SVC_HANDLE alert = 0;    // the last one raised
  SVC_HANDLE entView = 0;  // a view of the context, made by the first step that needs one
  uint32_t lastLog = 0;    // the last log id "logs" listed
};

Run g;

std::string IdText(const SVC_GUID& id) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%08x-%08x-%08x", id.data[0], id.data[1], id.data[2],
                id.data[3]);
  return text;
}

SVC_GUID ParseId(const std::string& text) {
  if (text == "root") return SVC_GUID{{0x1002, 0, 0, 0xFFFF0000}};
  if (text == "home") return SVC_GUID{{0x1002, 0, 0, 0xFFFF0001}};
  if (text == "security") return SVC_GUID{{0x1002, 0, 0, 0xFFFF0003}};
  if (text == "network") return SVC_GUID{{0x1002, 0, 0, 0xFFFF0002}};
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

// One request to the service on the connection; the reply body (after the header) goes to
// `reply`.
uint32_t AskService(SVC_HANDLE connection, uint32_t service, uint32_t command,
                    const std::vector<uint8_t>& body, std::vector<uint8_t>* reply) {
  uint8_t* packet = nullptr;
  const uint32_t total = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
  uint32_t status = SvcAllocateCommand(connection, service, command, total, &packet);
  if (status != SVC_OK) return status;
  if (!body.empty()) std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
  status = SvcSubmitRequest(connection, &packet);
  uint32_t length = 0;
  if (reply != nullptr && SvcGetCommandLength(packet, &length) == SVC_OK &&
      length > SVC_PACKET_HEADER_BYTES)
    reply->assign(packet + SVC_PACKET_HEADER_BYTES, packet + length);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

uint32_t Ask(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body,
             std::vector<uint8_t>* reply) {
  return AskService(connection, SVC_SERVICE_CATALOG, command, body, reply);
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

// The request's body: the view, then the object id, as most requests begin.
std::vector<uint8_t> ViewAndId(const SVC_GUID& id, size_t size) {
  std::vector<uint8_t> body(size, 0);
  bytes::PutU64(body.data(), g.view);
  DtbPutObjectId(body.data() + 8, id);
  return body;
}

uint32_t ReadObject(const SVC_GUID& id, _tagDTBOBJECT* object) {
  std::vector<uint8_t> reply;
  const uint32_t status = Ask(g.connection, GET_OBJECT, ViewAndId(id, 28), &reply);
  if (status != SVC_OK) return status;
  const uint32_t got =
      DtbClsGet_DTBOBJECT(reply.data(), static_cast<uint32_t>(reply.size()), object, nullptr);
  if (got == SVC_OK) DtbClsByteOrder_DTBOBJECT(object);
  return got;
}

uint32_t AddFolder(const SVC_GUID& parent, const std::string& name, SVC_GUID* id) {
  char classId[16];
  std::snprintf(classId, sizeof classId, "%x", CLASS_FOLDER);
  return Add({"add", IdText(parent), classId, name}, id);
}

uint32_t Find(const std::vector<std::string>& f, SVC_GUID* id) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body = ViewAndId(ParseId(f[1]), 28 + f[2].size() + 1);
  bytes::PutU32(body.data() + 24, static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 16)));
  std::memcpy(body.data() + 28, f[2].c_str(), f[2].size());
  std::vector<uint8_t> reply;
  const uint32_t status = Ask(g.connection, FIND_OBJECT, body, &reply);
  if (status == SVC_OK && reply.size() >= 16) *id = DtbGetObjectId(reply.data());
  return status;
}

uint32_t Lock(const std::vector<std::string>& f, uint32_t operation) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body(28, 0);
  bytes::PutU32(body.data(), operation);
  bytes::PutU64(body.data() + 4, g.view);
  DtbPutObjectId(body.data() + 12, ParseId(f[1]));
  return Ask(g.connection, LOCK_UNLOCK_OBJECT, body, nullptr);
}

uint32_t Delete(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body(28, 0);
  bytes::PutU64(body.data(), g.view);
  DtbPutObjectId(body.data() + 12, ParseId(f[1]));
  return Ask(g.connection, DELETE_OBJECT, body, nullptr);
}

uint32_t Hive(const std::vector<std::string>& f) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> control(44, 0);
  bytes::PutU32(control.data(), HIVE_OPEN);
  bytes::PutU64(control.data() + 4, g.view);
  DtbPutObjectId(control.data() + 20, ParseId(f[1]));
  bytes::PutU32(control.data() + 36, HIVE_OPEN_FLAGS);
  bytes::PutU32(control.data() + 40,
                static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16)));
  std::vector<uint8_t> reply;
  uint32_t status = Ask(g.connection, HIVE_CONTROL, control, &reply);
  if (status != SVC_OK || reply.size() < 8) return status != SVC_OK ? status : SVC_DAMAGED;
  const uint64_t hive = bytes::GetU64(reply.data());
  const uint32_t length = static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 10));
  std::vector<uint8_t> write(24 + length, 0x5A);
  bytes::PutU64(write.data(), g.view);
  bytes::PutU64(write.data() + 8, hive);
  bytes::PutU32(write.data() + 16, length);
  bytes::PutU32(write.data() + 20, 0);
  status = Ask(g.connection, HIVE_WRITE, write, nullptr);
  bytes::PutU32(control.data(), HIVE_CLOSE);
  bytes::PutU64(control.data() + 12, hive);
  const uint32_t closed = Ask(g.connection, HIVE_CONTROL, control, nullptr);
  return status != SVC_OK ? status : closed;
}

// Every seventh name runs past the 55 bytes one name record holds.
std::string ChildName(uint32_t n) {
  std::string name = "Child-" + std::to_string(n);
  if (n % 7 == 0) name += "-with-a-name-long-enough-to-need-a-second-name-record-" + name;
  return name;
}

uint32_t Children(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  const SVC_GUID parent = ParseId(f[1]);
  const uint32_t first = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10));
  const uint32_t count = static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 10));
  uint32_t added = 0;
  uint32_t status = SVC_OK;
  for (uint32_t n = first; n < first + count && status == SVC_OK; ++n) {
    SVC_GUID id{};
    status = AddFolder(parent, ChildName(n), &id);
    if (status == SVC_OK) ++added;
  }
  *value = std::to_string(added);
  return status;
}

uint64_t Mix(uint64_t digest, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) digest = (digest ^ p[i]) * 0x100000001B3ull;
  return digest;
}

// Calls `each` for every child the listing with the walk options shows, until it answers
// false; the end of the children counts as success.
template <typename Each>
uint32_t EachChild(const SVC_GUID& parent, uint32_t options, Each each) {
  std::vector<uint8_t> body(40, 0);
  bytes::PutU64(body.data() + 4, g.view);
  DtbPutObjectId(body.data() + 20, parent);
  bytes::PutU32(body.data() + 36, options);
  for (uint32_t operation = 0;; operation = 1) {
    bytes::PutU32(body.data(), operation);
    std::vector<uint8_t> reply;
    uint32_t status = Ask(g.connection, GET_NEXT_OBJECT, body, &reply);
    if (status == SVC_NO_MORE || status == SVC_NOT_FOUND) return SVC_OK;
    _tagDTBOBJECT child{};
    if (status == SVC_OK)
      status =
          DtbClsGet_DTBOBJECT(reply.data(), static_cast<uint32_t>(reply.size()), &child, nullptr);
    if (status != SVC_OK) return status;
    DtbClsByteOrder_DTBOBJECT(&child);
    if (!each(child)) return SVC_OK;
  }
}

uint32_t Walk(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  uint32_t count = 0;
  uint32_t shown = 0;
  uint64_t digest = 0xCBF29CE484222325ull;
  const uint32_t status = EachChild(ParseId(f[1]), 0, [&](const _tagDTBOBJECT& child) {
    ++count;
    if ((child.flags & WIRE_VISIBLE) != 0) ++shown;
    digest = Mix(digest, child.name, std::strlen(child.name));
    digest = Mix(digest, child.objectId.data, sizeof child.objectId.data);
    return true;
  });
  char text[64];
  std::snprintf(text, sizeof text, "%u/%016" PRIx64 "/%u", count, digest, shown);
  *value = text;
  return status;
}

struct ClassCount {
  std::string name;
  uint32_t count = 0;
};

// Each level's children are listed whole before the walk goes down, as the listing's position
// lives on the view.
uint32_t CountClasses(const SVC_GUID& parent, const SVC_GUID& network,
                      std::map<uint32_t, ClassCount>* counts) {
  std::vector<_tagDTBOBJECT> children;
  uint32_t status = EachChild(parent, 0, [&](const _tagDTBOBJECT& child) {
    if (!DtbSameObjectId(child.objectId, network)) children.push_back(child);
    return true;
  });
  for (size_t at = 0; status == SVC_OK && at < children.size(); ++at) {
    const _tagDTBOBJECT& child = children[at];
    ClassCount& entry = (*counts)[child.classId];
    if (entry.count++ == 0) {
      const char* text = SvcGetMessagePtr(child.msgIdClassName);
      entry.name = text != nullptr && text[0] != '\0' && text[0] != '*'
                       ? text
                       : "Class " + std::to_string(child.classId);
    }
    if ((child.flags & DTB_OBJECT_FLAG_LINK) == 0)
      status = CountClasses(child.objectId, network, counts);
  }
  return status;
}

uint32_t Classes(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  // A listing names the container by its own id, not by the fixed one.
  _tagDTBOBJECT network{};
  uint32_t status = ReadObject(ParseId("network"), &network);
  std::map<uint32_t, ClassCount> counts;
  if (status == SVC_OK) status = CountClasses(ParseId(f[1]), network.objectId, &counts);
  for (const auto& [classId, entry] : counts)
    *value += (value->empty() ? "" : "|") + entry.name + "=" + std::to_string(entry.count);
  return status;
}

// PUT_PROPERTY of the step's object and hex property holding the bytes, zero-filled to length.
uint32_t PutPropertyBytes(const std::vector<std::string>& f, const void* data, size_t size,
                          size_t length) {
  std::vector<uint8_t> body = ViewAndId(ParseId(f[1]), 52 + length);
  bytes::PutU32(body.data() + 40, static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16)));
  bytes::PutU32(body.data() + 48, static_cast<uint32_t>(length));
  if (size != 0) std::memcpy(body.data() + 52, data, size);
  return Ask(g.connection, PUT_PROPERTY, body, nullptr);
}

uint32_t PutProperty(const std::vector<std::string>& f) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  const size_t length = f.size() > 4 ? std::strtoul(f[4].c_str(), nullptr, 10) : f[3].size() + 1;
  if (length <= f[3].size()) return SVC_BAD_ARGUMENT;
  return PutPropertyBytes(f, f[3].c_str(), f[3].size(), length);
}

uint32_t PutPropertyHex(const std::vector<std::string>& f) {
  if (f.size() < 4 || f[3].empty() || f[3].size() % 2 != 0) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> data;
  for (size_t at = 0; at < f[3].size(); at += 2) {
    char* end = nullptr;
    const std::string pair = f[3].substr(at, 2);
    data.push_back(static_cast<uint8_t>(std::strtoul(pair.c_str(), &end, 16)));
    if (*end != '\0') return SVC_BAD_ARGUMENT;
  }
  return PutPropertyBytes(f, data.data(), data.size(), data.size());
}

// The property's bytes as GET_PROPERTY answers them; only the low word of the view travels in
// the request.
uint32_t ReadProperty(const std::vector<std::string>& f, std::vector<uint8_t>* data) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body(48, 0);
  bytes::PutU32(body.data(), static_cast<uint32_t>(g.view));
  DtbPutObjectId(body.data() + 4, ParseId(f[1]));
  bytes::PutU32(body.data() + 36, static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16)));
  bytes::PutU32(body.data() + 44, PROPERTY_BYTES);
  std::vector<uint8_t> reply;
  const uint32_t status = Ask(g.connection, GET_PROPERTY, body, &reply);
  if (status != SVC_OK || reply.size() < 4) return status;
  const uint32_t got = bytes::GetU32(reply.data());
  if (got > reply.size() - 4) return SVC_DAMAGED;
  data->assign(reply.begin() + 4, reply.begin() + 4 + got);
  return status;
}

uint32_t GetProperty(const std::vector<std::string>& f, std::string* value) {
  std::vector<uint8_t> data;
  const uint32_t status = ReadProperty(f, &data);
  const char* text = reinterpret_cast<const char*>(data.data());
  if (status == SVC_OK) value->assign(text, strnlen(text, data.size()));
  return status;
}

uint32_t GetPropertyHex(const std::vector<std::string>& f, std::string* value) {
  std::vector<uint8_t> data;
  const uint32_t status = ReadProperty(f, &data);
  for (uint8_t byte : data) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", byte);
    *value += text;
  }
  return status;
}

uint32_t Rename(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body = ViewAndId(ParseId(f[1]), 28 + f[2].size() + 1);
  std::memcpy(body.data() + 28, f[2].c_str(), f[2].size());
  return Ask(g.connection, RENAME_OBJECT, body, nullptr);
}

// UPDATE_OBJECT of the object as read, changed by `change`.
template <typename Change>
uint32_t UpdateWith(const std::vector<std::string>& f, Change change) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  const SVC_GUID id = ParseId(f[1]);
  _tagDTBOBJECT object{};
  uint32_t status = ReadObject(id, &object);
  if (status != SVC_OK) return status;
  change(&object);
  DtbClsByteOrder_DTBOBJECT(&object);
  std::vector<uint8_t> body = ViewAndId(id, 28 + DTB_OBJECT_MAX_BYTES);
  uint32_t length = 0;
  status = DtbClsPut_DTBOBJECT(&object, DTB_OBJECT_MAX_BYTES, body.data() + 28, &length);
  if (status != SVC_OK) return status;
  body.resize(28 + length);
  return Ask(g.connection, UPDATE_OBJECT, body, nullptr);
}

uint32_t Update(const std::vector<std::string>& f) {
  return UpdateWith(f, [](_tagDTBOBJECT* object) {
    object->flags = (object->flags | OBJECT_AUDITED) ^ OBJECT_HIDDEN;
    object->attributes ^= 0x77;
  });
}

uint32_t SetAttributes(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  const auto attributes = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16));
  return UpdateWith(f, [&](_tagDTBOBJECT* object) { object->attributes |= attributes; });
}

uint32_t Show(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT object{};
  const uint32_t status = ReadObject(ParseId(f[1]), &object);
  if (status != SVC_OK) return status;
  char words[32];
  std::snprintf(words, sizeof words, "/%x/%x", object.flags & SHOWN_FLAGS, object.attributes);
  *value = object.name + std::string(words);
  return status;
}

uint32_t Flags(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT object{};
  const uint32_t status = ReadObject(ParseId(f[1]), &object);
  char word[16];
  std::snprintf(word, sizeof word, "%x", object.flags);
  if (status == SVC_OK) *value = word;
  return status;
}

uint32_t InstanceCount(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT object{};
  const uint32_t status = ReadObject(ParseId(f[1]), &object);
  if (status == SVC_OK) *value = std::to_string(object.childInsCount);
  return status;
}

// The query runs in the background; its status is asked until it ends, a bounded number of
// times.
uint32_t Filter(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  auto filter = std::make_unique<DTBFILTER>();
  filter->filterFlags = 1;
  filter->showContainers = 1;
  filter->showObjects = 1;
  std::snprintf(filter->includeWildcard, sizeof filter->includeWildcard, "%s", f[1].c_str());
  DtbClsByteOrder_DTBFILTER(filter.get());
  std::vector<uint8_t> body(12 + DTB_FILTER_BYTES, 0);
  bytes::PutU32(body.data(), FILTER_SET);
  bytes::PutU64(body.data() + 4, g.view);
  uint32_t status = DtbClsPut_DTBFILTER(filter.get(), DTB_FILTER_BYTES, body.data() + 12);
  if (status == SVC_OK) status = Ask(g.connection, FILTER, body, nullptr);
  bytes::PutU32(body.data(), FILTER_STATUS);
  for (uint32_t poll = 0; status == SVC_OK && poll < FILTER_POLLS; ++poll) {
    std::vector<uint8_t> reply;
    status = Ask(g.connection, FILTER, body, &reply);
    if (status != SVC_OK) break;
    if (reply.size() < 12 + FILTER_RUNNING + 4) return SVC_DAMAGED;
    if (bytes::GetU32(reply.data() + 12 + FILTER_RUNNING) == 0) return SVC_OK;
    usleep(10000);
  }
  return status != SVC_OK ? status : uint32_t{SVC_TIMEOUT};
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

uint32_t NodeControl(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  const std::string where = "127.0.0.1:" + f[1];
  _tagSYSADR node{};
  uint32_t status = SvcGetAddressFromString(where.c_str(), &node);
  SVC_HANDLE connection = 0;
  if (status == SVC_OK) status = SvcAllocateConnection(&node, "Test: Node control", &connection);
  if (status != SVC_OK) return status;
  if (f.size() > 3 && f[3] == "ticket") {
    _tagDTBTKT ticket{};
    status = EntGetContextTicket(g.context, &ticket);
    if (status == SVC_OK) status = SvcAuthenticateConnection(connection, &ticket);
  }
  if (status == SVC_OK) {
    SVC_VARIANT variants[SYS_CONTROL_VARIANTS] = {};
    variants[0].type = SVC_VT_HANDLE;
    variants[0].value.handle = SVC_HANDLE{HANDLE_TYPE_INSTANCE} << 32 | 0xFFFFFF;
    status = SvcControl(connection, static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16)),
                        variants);
  }
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

// One file of the node's temporary folder, read whole through the ticket open into `copy`.
uint32_t CopyRemoteTemp(SVC_HANDLE connection, const _tagDTBTKT& ticket, const std::string& name,
                        const std::string& copy, std::string* failed) {
  SVC_HANDLE file = 0;
  *failed = "open";
  uint32_t status =
      PrvRfiOpenFileEx(connection, &ticket, PATH_MAP_TEMP, name.c_str(), SVC_OPEN_READ, &file);
  if (status != SVC_OK) return status;
  std::ofstream out(copy, std::ios::binary);
  *failed = "read";
  for (uint64_t offset = 0;;) {
    uint8_t piece[4096];
    uint32_t count = sizeof piece;
    SVC_QWORD at{};
    SUP_IGNORE_STATUS(
        SvcSetQword(static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(offset), &at));
    status = PrvRfiReadFile64(connection, file, &at, &count, piece);
    if (status != SVC_OK || count == 0) break;
    out.write(reinterpret_cast<const char*>(piece), count);
    offset += count;
  }
  const uint32_t closed = PrvRfiCloseFile(connection, file);
  if (status == SVC_OK) status = closed;
  out.close();
  if (status == SVC_OK && !out) {
    *failed = "write";
    status = SVC_SHORT_WRITE;
  }
  return status;
}

uint32_t SystemLogs(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 5) return SVC_BAD_ARGUMENT;
  const std::string where = "127.0.0.1:" + f[1];
  _tagSYSADR node{};
  uint32_t status = SvcGetAddressFromString(where.c_str(), &node);
  SVC_HANDLE connection = 0;
  if (status == SVC_OK) status = SvcAllocateConnection(&node, "Test: System logs", &connection);
  if (status != SVC_OK) return status;
  _tagDTBTKT ticket{};
  *value = "authenticate";
  if (f[2] == "ticket") {
    status = EntGetContextTicket(g.context, &ticket);
    if (status == SVC_OK) status = SvcAuthenticateConnection(connection, &ticket);
  } else if (f[2] == "forged") {
    ticket = _tagDTBTKT{0x5EC0DE01, 0x5EC0DE02, 0x5EC0DE03, 0x5EC0DE04};
    status = SvcAuthenticateConnection(connection, &ticket);
  }
  if (status == SVC_OK) {
    *value = "export";
    status = SvcExportRemoteSystemLogs(connection);
  }
  for (size_t name = 4; status == SVC_OK && name < f.size(); ++name) {
    status = CopyRemoteTemp(connection, ticket, f[name], f[3] + "/" + f[name], value);
  }
  if (status == SVC_OK) {
    *value = "release";
    status = SvcReleaseRemoteSystemLogs(connection);
  }
  if (status == SVC_OK) *value = "done";
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

uint32_t Hex(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

// One of the stand-in's own requests to the node at 127.0.0.1:PORT, on a connection of its
// own.
uint32_t AskStandIn(const std::string& port, uint32_t request, const std::vector<uint8_t>& body,
                    std::vector<uint8_t>* reply) {
  const std::string where = "127.0.0.1:" + port;
  _tagSYSADR node{};
  uint32_t status = SvcGetAddressFromString(where.c_str(), &node);
  SVC_HANDLE connection = 0;
  if (status == SVC_OK) status = SvcAllocateConnection(&node, "Test: Stand-in", &connection);
  if (status != SVC_OK) return status;
  status = AskService(connection, SVC_SERVICE_DCS, request, body, reply);
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  return status;
}

// Queues one answer for the call in the stand-in of the node at 127.0.0.1:PORT.
uint32_t ScriptStandIn(const std::string& port, uint32_t call, uint32_t answer,
                       const std::vector<uint64_t>& words, const std::vector<uint8_t>& blob) {
  // Call id, status, signal kind, signal ticket and task, the words and the blob.
  std::vector<uint8_t> body(4 + 4 + 4 + 8 + 8 + 4 + 8 * words.size() + 4 + blob.size(), 0);
  bytes::PutU32(body.data(), call);
  bytes::PutU32(body.data() + 4, answer);
  bytes::PutU32(body.data() + 28, static_cast<uint32_t>(words.size()));
  size_t at = 32;
  for (uint64_t word : words) {
    bytes::PutU64(body.data() + at, word);
    at += 8;
  }
  bytes::PutU32(body.data() + at, static_cast<uint32_t>(blob.size()));
  if (!blob.empty()) std::memcpy(body.data() + at + 4, blob.data(), blob.size());
  return AskStandIn(port, ZSD_REQUEST_SCRIPT, body, nullptr);
}

std::vector<uint64_t> OptionalWord(const std::vector<std::string>& f, size_t field) {
  if (f.size() <= field) return {};
  return {Hex(f[field])};
}

uint32_t StandInScript(const std::vector<std::string>& f) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  return ScriptStandIn(f[1], ZsdRequestCall(Hex(f[2])), Hex(f[3]), OptionalWord(f, 4), {});
}

uint32_t StandInCall(const std::vector<std::string>& f) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  return ScriptStandIn(f[1], Hex(f[2]), Hex(f[3]), OptionalWord(f, 4), {});
}

// The loader names the logged calls of one device controller request carried. The log: u32
// count, then per call u32 id, u64 handle, u64 task, u32 word count, the words, u32 blob
// length and the blob.
uint32_t StandInCalls(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> log;
  const uint32_t status = AskStandIn(f[1], ZSD_REQUEST_CALLS, {}, &log);
  if (status != SVC_OK) return status;
  const uint32_t wanted = ZsdRequestCall(Hex(f[2]));
  size_t at = 4;
  uint32_t matching = 0;
  std::string names;
  for (uint32_t count = log.size() >= 4 ? bytes::GetU32(log.data()) : 0; count > 0; --count) {
    if (log.size() - at < 24) return SVC_DAMAGED;
    const uint32_t id = bytes::GetU32(log.data() + at);
    at += 20;
    const uint64_t words = bytes::GetU32(log.data() + at);
    at += 4;
    if ((log.size() - at) / 8 < words || log.size() - at - 8 * words < 4) return SVC_DAMAGED;
    at += 8 * words;
    const uint32_t length = bytes::GetU32(log.data() + at);
    at += 4;
    if (log.size() - at < length) return SVC_DAMAGED;
    if (id == wanted) {
      ++matching;
      names += "/" + std::string(log.begin() + at, log.begin() + at + length);
    }
    at += length;
  }
  *value = std::to_string(matching) + names;
  return SVC_OK;
}

// A device allocation of the task on the node carrying the context's ticket: call id, device
// and task handles, the ticket flag and the ticket, no words and no blob.
uint32_t StandInTicket(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  _tagDTBTKT ticket{};
  uint32_t status = EntGetContextTicket(g.context, &ticket);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> body(ZSD_CALL_HEAD_BYTES + 8, 0);
  bytes::PutU32(body.data(), ZSD_CALL_ALLOCATE_DEVICE);
  bytes::PutU64(body.data() + 12, std::strtoull(f[2].c_str(), nullptr, 16));
  bytes::PutU32(body.data() + 20, 1);
  status = DtbClsPut_DTBTKT(&ticket, DTB_TICKET_WIRE_BYTES, body.data() + 24);
  if (status != SVC_OK) return status;
  return AskStandIn(f[1], ZSD_REQUEST_CALL, body, nullptr);
}

// The stand-in's CONTROL: code, the object id as two words, the argument and the task whose
// ticket logs in.
uint32_t StandInControl(const std::vector<std::string>& f) {
  if (f.size() < 6) return SVC_BAD_ARGUMENT;
  const SVC_GUID id = ParseId(f[3]);
  std::vector<uint8_t> body(36, 0);
  bytes::PutU32(body.data(), Hex(f[2]));
  bytes::PutU64(body.data() + 4, ZsdGuidWord(id, 0));
  bytes::PutU64(body.data() + 12, ZsdGuidWord(id, 1));
  bytes::PutU64(body.data() + 20, std::strtoull(f[4].c_str(), nullptr, 16));
  bytes::PutU64(body.data() + 28, std::strtoull(f[5].c_str(), nullptr, 16));
  return AskStandIn(f[1], ZSD_REQUEST_CONTROL, body, nullptr);
}

// One reply of the host's data stream to a SCAN request (1) on the wire: the scan handle, the
// count and a file record for each name, each padded to 32 bytes.
uint32_t StandInScan(const std::vector<std::string>& f) {
  if (f.size() < 5) return SVC_BAD_ARGUMENT;
  constexpr uint32_t kFile = 0x603;
  constexpr uint32_t kScanRequest = 1;
  std::vector<std::string> names;
  for (size_t from = 0; from <= f[4].size();) {
    const size_t comma = std::min(f[4].find(',', from), f[4].size());
    names.push_back(f[4].substr(from, comma - from));
    from = comma + 1;
  }
  std::vector<uint8_t> body(12);
  bytes::PutU64(body.data(), std::strtoull(f[3].c_str(), nullptr, 16));
  bytes::PutU32(body.data() + 8, static_cast<uint32_t>(names.size()));
  for (const std::string& name : names) {
    _tagDTBOBJECT object{};
    object.classId = kFile;
    std::snprintf(object.name, sizeof object.name, "%s", name.c_str());
    object.createTime = 900;
    object.modifyTime = 1000;
    object.accessTime = 1000;
    object.dataSizeLow = 4096;
    std::vector<uint8_t> record(uint32_t{DTB_OBJECT_MAX_BYTES} + ZSD_SCAN_RECORD_ALIGN);
    uint32_t length = 0;
    const uint32_t status =
        DtbClsPut_DTBOBJECT(&object, DTB_OBJECT_MAX_BYTES, record.data(), &length);
    if (status != SVC_OK) return status;
    length = (length + ZSD_SCAN_RECORD_ALIGN - 1) / ZSD_SCAN_RECORD_ALIGN * ZSD_SCAN_RECORD_ALIGN;
    body.insert(body.end(), record.begin(), record.begin() + length);
  }
  return ScriptStandIn(f[1], uint32_t{ZSD_CALL_STREAM} + kScanRequest, Hex(f[2]), {}, body);
}

std::string HandleText(SVC_HANDLE handle) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIx64, static_cast<uint64_t>(handle));
  return text;
}

SVC_HANDLE SessionOf(const std::vector<std::string>& f, size_t field) {
  return f.size() > field ? std::strtoull(f[field].c_str(), nullptr, 16) : g.session;
}

uint32_t Open(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body(36, 0);
  bytes::PutU64(body.data() + 8, g.view);
  bytes::PutU32(body.data() + 16, static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10)));
  DtbPutObjectId(body.data() + 20, ParseId(f[1]));
  std::vector<uint8_t> reply;
  const uint32_t status = Ask(g.connection, OPEN_SESSION, body, &reply);
  if (status != SVC_OK || reply.size() < 8) return status;
  g.session = bytes::GetU64(reply.data());
  *value = HandleText(g.session);
  return status;
}

// Every instance is stored at a position and with a check word of its own.
uint32_t Instances(const std::vector<std::string>& f, SVC_GUID* first, std::string* value) {
  if (f.size() < 5) return SVC_BAD_ARGUMENT;
  const SVC_GUID object = ParseId(f[1]);
  const uint32_t count = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10));
  const SVC_GUID media[2] = {ParseId(f[3]), ParseId(f[4])};
  const SVC_HANDLE session = SessionOf(f, 5);
  uint32_t added = 0;
  uint32_t status = SVC_OK;
  for (uint32_t n = 0; n < count && status == SVC_OK; ++n) {
    DTBINSTANCE instance{};
    instance.objectId = object;
    instance.secondVersion = 1;
    instance.mediumObjectId = media[n < count / 2 ? 0 : 1];
    instance.location = n + 1;
    instance.dataSize = 512 * (n + 1);
    DtbClsByteOrder_DTBINSTANCE(&instance);
    std::vector<uint8_t> body(140, 0);
    bytes::PutU64(body.data(), session);
    status = DtbClsPut_DTBINSTANCE(&instance, DTB_INSTANCE_BYTES, body.data() + 8);
    DtbPutObjectId(body.data() + 124, object);
    std::vector<uint8_t> reply;
    if (status == SVC_OK) status = Ask(g.connection, ADD_INSTANCE, body, &reply);
    if (status != SVC_OK) break;
    if (reply.size() < 16) return SVC_DAMAGED;
    if (added++ == 0) *first = DtbGetObjectId(reply.data());
  }
  *value = std::to_string(added);
  return status;
}

uint32_t Close(const std::vector<std::string>& f) {
  std::vector<uint8_t> body(16, 0);
  bytes::PutU64(body.data(), SessionOf(f, 1));
  bytes::PutU64(body.data() + 8, g.view);
  return Ask(g.connection, CLOSE_SESSION, body, nullptr);
}

uint32_t GetInstance(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  return Ask(g.connection, GET_INSTANCE, ViewAndId(ParseId(f[1]), 24), nullptr);
}

// Calls `each` for every instance of the object the step names; the walk's end counts as
// success.
template <typename Each>
uint32_t EachInstance(const std::string& object, Each each) {
  std::vector<uint8_t> body = ViewAndId(ParseId(object), 28);
  uint32_t status = SVC_OK;
  for (uint32_t position = 0;;) {
    bytes::PutU32(body.data() + 24, position);
    std::vector<uint8_t> reply;
    status = Ask(g.connection, GET_NEXT_INSTANCE, body, &reply);
    if (status != SVC_OK) break;
    DTBINSTANCE instance{};
    if (reply.size() < 4 ||
        DtbClsGet_DTBINSTANCE(reply.data() + 4, static_cast<uint32_t>(reply.size() - 4),
                              &instance) != SVC_OK)
      return SVC_DAMAGED;
    DtbClsByteOrder_DTBINSTANCE(&instance);
    position = bytes::GetU32(reply.data());
    each(instance);
  }
  return status == SVC_NOT_FOUND ? uint32_t{SVC_OK} : status;
}

uint32_t ListInstances(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  std::vector<SVC_GUID> media;
  std::vector<uint32_t> counts;
  uint32_t total = 0;
  const uint32_t status = EachInstance(f[1], [&](const DTBINSTANCE& instance) {
    ++total;
    size_t at = 0;
    while (at < media.size() && !DtbSameObjectId(media[at], instance.mediumObjectId)) ++at;
    if (at == media.size()) {
      media.push_back(instance.mediumObjectId);
      counts.push_back(0);
    }
    ++counts[at];
  });
  *value = std::to_string(total);
  for (uint32_t count : counts) *value += "/" + std::to_string(count);
  return status;
}

uint32_t Locations(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  return EachInstance(f[1], [&](const DTBINSTANCE& instance) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(instance.location));
    *value += (value->empty() ? "" : "/") + std::string(text);
  });
}

// The record an instance sits in is its id's first word.
uint32_t InstanceRecords(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  std::vector<uint32_t> records;
  const uint32_t status = EachInstance(f[1], [&](const DTBINSTANCE& instance) {
    const uint32_t record = instance.instanceId.data[0];
    if (records.empty() || records.back() != record) records.push_back(record);
  });
  for (uint32_t record : records) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", record);
    *value += (value->empty() ? "" : "/") + std::string(text);
  }
  return status;
}

// Every instance of every child: NAME=MEDIUM@LOCATION#SESSION, joined by ",".
uint32_t Placed(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  std::vector<std::pair<std::string, std::string>> children;
  uint32_t status = EachChild(ParseId(f[1]), WALK_HIDDEN, [&](const _tagDTBOBJECT& child) {
    children.emplace_back(child.name, IdText(child.objectId));
    return true;
  });
  for (size_t at = 0; status == SVC_OK && at < children.size(); ++at) {
    status = EachInstance(children[at].second, [&](const DTBINSTANCE& instance) {
      char location[24];
      std::snprintf(location, sizeof location, "%llx",
                    static_cast<unsigned long long>(instance.location));
      *value += (value->empty() ? "" : ",") + children[at].first + "=" +
                IdText(instance.mediumObjectId) + "@" + location + "#" +
                IdText(instance.sessionObjectId);
    });
  }
  return status;
}

uint32_t Child(const std::vector<std::string>& f, SVC_GUID* id) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  // The name is the rest of the step, so that a volume's "C:" can be named.
  std::string name = f[2];
  for (size_t at = 3; at < f.size(); ++at) name += ":" + f[at];
  bool found = false;
  const uint32_t status = EachChild(ParseId(f[1]), WALK_HIDDEN, [&](const _tagDTBOBJECT& child) {
    found = name == child.name;
    if (found) *id = child.objectId;
    return !found;
  });
  return status == SVC_OK && !found ? uint32_t{SVC_NOT_FOUND} : status;
}

uint32_t WalkMarks(const SVC_GUID& parent, uint32_t* count, uint32_t* marked) {
  *count = 0;
  *marked = 0;
  return EachChild(parent, WALK_HIDDEN, [&](const _tagDTBOBJECT& child) {
    ++*count;
    if (child.otherInfo[0] != 0) ++*marked;
    return true;
  });
}

uint32_t Marks(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  const SVC_GUID parent = ParseId(f[1]);
  const uint32_t seconds =
      f.size() > 2 ? static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10)) : 0;
  uint32_t count = 0;
  uint32_t marked = 0;
  uint32_t status = WalkMarks(parent, &count, &marked);
  for (uint32_t waited = 0; status == SVC_OK && count != 0 && waited < seconds; ++waited) {
    sleep(1);
    status = WalkMarks(parent, &count, &marked);
  }
  *value = std::to_string(count) + "/" + std::to_string(marked);
  return status;
}

uint32_t AskAlert(uint32_t command, uint32_t form, SVC_HANDLE alert,
                  const std::vector<uint8_t>& record, std::vector<uint8_t>* reply) {
  std::vector<uint8_t> body(DTB_ALERT_BODY_RECORD + record.size(), 0);
  bytes::PutU32(body.data(), form);
  bytes::PutU64(body.data() + DTB_ALERT_BODY_HANDLE, alert);
  std::memcpy(body.data() + DTB_ALERT_BODY_RECORD, record.data(), record.size());
  return Ask(g.connection, command, body, reply);
}

uint32_t RaiseAlert(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  _tagDTBALERT_RQU record{};
  record.code = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16));
  record.flags = static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 16));
  record.objectIds[0] = ParseId(f[1]);
  DtbClsByteOrder_DTBALERT_RQU(&record);
  std::vector<uint8_t> bytes(DTB_ALERT_RECORD_BYTES);
  DtbPutAlertRecord(bytes.data(), record);
  std::vector<uint8_t> reply;
  const uint32_t status = AskAlert(DTB_REQUEST_ALERT_REQUEST, DTB_ALERT_RAISE, 0, bytes, &reply);
  if (status == SVC_OK && reply.size() >= DTB_ALERT_BODY_RECORD) {
    g.alert = bytes::GetU64(reply.data() + DTB_ALERT_BODY_HANDLE);
    *value = HandleText(g.alert);
  }
  return status;
}

uint32_t NextAlert(std::string* value) {
  std::vector<uint8_t> reply;
  const uint32_t status = AskAlert(DTB_REQUEST_ALERT_REQUEST, DTB_ALERT_GET_NEXT, 0,
                                   std::vector<uint8_t>(DTB_ALERT_RECORD_BYTES), &reply);
  if (status == SVC_OK && reply.size() >= DTB_ALERT_BODY_RECORD)
    *value = HandleText(bytes::GetU64(reply.data() + DTB_ALERT_BODY_HANDLE));
  return status;
}

uint32_t Answer(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  DTBALERT_RPL answer{};
  answer.value = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16));
  DtbClsByteOrder_DTBALERT_RPL(&answer);
  std::vector<uint8_t> bytes(DTB_ALERT_REPLY_BYTES);
  DtbPutAlertReply(bytes.data(), answer);
  return AskAlert(DTB_REQUEST_ALERT_REPLY, DTB_ALERT_REPLY_FORM,
                  std::strtoull(f[1].c_str(), nullptr, 16), bytes, nullptr);
}

uint32_t StoredReply(const std::vector<std::string>& f, std::string* value) {
  const SVC_HANDLE alert = f.size() > 1 ? std::strtoull(f[1].c_str(), nullptr, 16) : g.alert;
  std::vector<uint8_t> reply;
  const uint32_t status = AskAlert(DTB_REQUEST_ALERT_REPLY, DTB_ALERT_GET_REPLY, alert,
                                   std::vector<uint8_t>(DTB_ALERT_REPLY_BYTES), &reply);
  if (status == SVC_OK && reply.size() >= DTB_ALERT_REPLY_BODY_BYTES) {
    DTBALERT_RPL stored = DtbGetAlertReply(reply.data() + DTB_ALERT_BODY_RECORD);
    DtbClsByteOrder_DTBALERT_RPL(&stored);
    *value = std::to_string(stored.value);
  }
  return status;
}

uint32_t Members(const std::vector<std::string>& f) {
  if (f.size() < 2 || f.size() - 2 > SET_BYTES / 16) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body = ViewAndId(ParseId(f[1]), 52 + SET_BYTES);
  bytes::PutU32(body.data() + 40, MEMBERS_PROPERTY);
  bytes::PutU32(body.data() + 44, PUT_AS_RECORD);
  bytes::PutU32(body.data() + 48, SET_BYTES);
  for (size_t i = 2; i < f.size(); ++i)
    DtbPutObjectId(body.data() + 52 + 16 * (i - 2), ParseId(f[i]));
  return Ask(g.connection, PUT_PROPERTY, body, nullptr);
}

uint32_t Control(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body(CONTROL_BODY_BYTES, 0);
  bytes::PutU64(body.data() + 4, g.view);
  DtbPutObjectId(body.data() + 12, ParseId(f[1]));
  bytes::PutU32(body.data() + 28, static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16)));
  return Ask(g.connection, CONTROL_OBJECT, body, nullptr);
}

// Whether a task object of the job is still there. Its task status record then comes from the
// task and names the job's class; once the task is released it comes from the job's last log
// (class word 0), or is not found when the job has none.
uint32_t TaskHeld(const SVC_GUID& job, bool* held) {
  *held = false;
  std::vector<uint8_t> body(48, 0);
  bytes::PutU32(body.data(), static_cast<uint32_t>(g.view));
  DtbPutObjectId(body.data() + 4, job);
  bytes::PutU32(body.data() + 36, TASK_STATUS_PROPERTY);
  bytes::PutU32(body.data() + 44, PROPERTY_BYTES);
  std::vector<uint8_t> reply;
  const uint32_t status = Ask(g.connection, GET_PROPERTY, body, &reply);
  if (status == SVC_NOT_FOUND) return SVC_OK;
  if (status != SVC_OK) return status;
  if (reply.size() < 4 + TASK_STATUS_HEAD) return SVC_DAMAGED;
  *held = bytes::GetU32(reply.data() + 4 + TASK_STATUS_CLASS) != 0;
  return SVC_OK;
}

// A task shows state 4 before it has told the queue, raised its alert, closed its log and
// unlocked the job; the run is over only once the task object is gone.
uint32_t Ended(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  const SVC_GUID job = ParseId(f[1]);
  _tagDTBOBJECT object{};
  uint32_t status = SVC_TIMEOUT;
  for (uint32_t poll = 0; poll < FILTER_POLLS; ++poll) {
    // The words are read once no task is left, so they are the ones the run stored.
    bool held = false;
    status = TaskHeld(job, &held);
    if (status == SVC_OK && !held) status = ReadObject(job, &object);
    if (status != SVC_OK) break;
    if (!held && object.otherInfo[INFO_STATE] == TASK_ENDED) break;
    status = SVC_TIMEOUT;
    usleep(10000);
  }
  const uint32_t* w = object.otherInfo;
  char text[96];
  std::snprintf(text, sizeof text, "%u/%u/%u/%u/%u/%u/%u", w[INFO_STATE], w[INFO_SELECTED],
                w[INFO_COMPLETED], w[INFO_FAILED], w[INFO_NOT_ATTEMPTED], w[INFO_RESULT],
                w[INFO_START] != 0 ? 1u : 0u);
  *value = text;
  return status;
}

uint32_t Signal(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body(SIGNAL_BYTES, 0);
  bytes::PutU32(body.data(), SIGNAL_FLAGS);
  bytes::PutU64(body.data() + 4, std::strtoull(f[1].c_str(), nullptr, 16));
  return Ask(g.connection, TASK_SIGNAL, body, nullptr);
}

uint32_t PutSchedule(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  auto record = std::make_unique<_tagDTBPRP_QUEUE>();
  std::memset(record.get(), 0, sizeof *record);
  uint32_t status = EntQueueSetQueueType(
      record.get(), static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10)));
  if (status != SVC_OK) return status;
  std::vector<uint8_t> body = ViewAndId(ParseId(f[1]), 52 + DTB_QUEUE_BYTES);
  bytes::PutU32(body.data() + 40, DTB_PRP_QUEUE);
  bytes::PutU32(body.data() + 48, DTB_QUEUE_BYTES);
  std::memcpy(body.data() + 52, record.get(), DTB_QUEUE_BYTES);
  return Ask(g.connection, PUT_PROPERTY, body, nullptr);
}

// The job's schedule record as GET_PROPERTY answers it, from its header on.
uint32_t GetSchedule(const std::vector<std::string>& f, std::vector<uint8_t>* reply) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body(48, 0);
  bytes::PutU32(body.data(), static_cast<uint32_t>(g.view));
  DtbPutObjectId(body.data() + 4, ParseId(f[1]));
  bytes::PutU32(body.data() + 36, DTB_PRP_QUEUE);
  bytes::PutU32(body.data() + 44, DTB_QUEUE_BYTES);
  const uint32_t status = Ask(g.connection, GET_PROPERTY, body, reply);
  if (status != SVC_OK) return status;
  if (reply->size() < 4 + DTB_QUEUE_HEADER_BYTES) return SVC_DAMAGED;
  return SVC_OK;
}

uint32_t ReadSchedule(const std::vector<std::string>& f, std::string* value) {
  std::vector<uint8_t> reply;
  const uint32_t status = GetSchedule(f, &reply);
  if (status != SVC_OK) return status;
  const uint8_t* header = reply.data() + 4;
  char text[96];
  std::snprintf(text, sizeof text, "%u/%x/",
                bytes::GetU32(header + offsetof(_tagDTBPRP_QUEUE, queueType)),
                bytes::GetU32(header + offsetof(_tagDTBPRP_QUEUE, flags)));
  *value = text + IdText(DtbGetObjectId(header + offsetof(_tagDTBPRP_QUEUE, ownerId)));
  return status;
}

uint32_t ScheduleStart(const std::vector<std::string>& f, std::string* value) {
  std::vector<uint8_t> reply;
  const uint32_t status = GetSchedule(f, &reply);
  if (status != SVC_OK) return status;
  const uint8_t* header = reply.data() + 4;
  *value = std::to_string(bytes::GetU32(header + offsetof(_tagDTBPRP_QUEUE, queueType))) + "/" +
           std::to_string(bytes::GetU32(header + offsetof(_tagDTBPRP_QUEUE, startTime)));
  return status;
}

uint32_t RunAs(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  _tagDTBOBJECT object{};
  const uint32_t status = ReadObject(ParseId(f[1]), &object);
  if (status != SVC_OK) return status;
  SVC_GUID user{};
  std::memcpy(user.data, &object.otherInfo[INFO_USER], sizeof user.data);
  *value = IdText(user);
  return status;
}

uint32_t StopWith(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body(CONTROL_BODY_BYTES, 0);
  bytes::PutU64(body.data() + 4, g.view);
  DtbPutObjectId(body.data() + 12, ParseId(f[1]));
  bytes::PutU32(body.data() + 28, CONTROL_STOP);
  bytes::PutU32(body.data() + 32, SVC_VT_UINT32);
  bytes::PutU32(body.data() + 32 + 8,
                static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16)));
  return Ask(g.connection, CONTROL_OBJECT, body, nullptr);
}

// Walks the open alerts from the first on until one names the object.
uint32_t SeeAlert(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  const SVC_GUID object = ParseId(f[1]);
  SVC_HANDLE handle = 0;
  for (;;) {
    std::vector<uint8_t> reply;
    const uint32_t status = AskAlert(DTB_REQUEST_ALERT_REQUEST, DTB_ALERT_GET_NEXT, handle,
                                     std::vector<uint8_t>(DTB_ALERT_RECORD_BYTES), &reply);
    if (status != SVC_OK) return status;
    if (reply.size() < DTB_ALERT_REQUEST_BODY_BYTES) return SVC_DAMAGED;
    handle = bytes::GetU64(reply.data() + DTB_ALERT_BODY_HANDLE);
    _tagDTBALERT_RQU record = DtbGetAlertRecord(reply.data() + DTB_ALERT_BODY_RECORD);
    DtbClsByteOrder_DTBALERT_RQU(&record);
    if (!DtbSameObjectId(record.objectIds[0], object)) continue;
    char code[32];
    std::snprintf(code, sizeof code, "/%x/%x", record.code, record.flags);
    *value = HandleText(handle) + code;
    return SVC_OK;
  }
}

uint32_t EntView(SVC_HANDLE* view) {
  if (g.entView == 0) {
    const uint32_t status = EntAllocateView(g.context, nullptr, ENT_VIEW_TYPE, &g.entView);
    if (status != SVC_OK) return status;
  }
  *view = g.entView;
  return SVC_OK;
}

uint32_t EntAdd(const std::vector<std::string>& f, SVC_GUID* id) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  SVC_HANDLE view = 0;
  const uint32_t status = EntView(&view);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT object{};
  object.classId = Hex(f[2]);
  std::snprintf(object.name, sizeof object.name, "%s", f[3].c_str());
  const SVC_GUID parent = ParseId(f[1]);
  return EntAddObject(view, &parent, 0, &object, id);
}

uint32_t EntDelete(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  SVC_HANDLE view = 0;
  const uint32_t status = EntView(&view);
  if (status != SVC_OK) return status;
  const SVC_GUID id = ParseId(f[1]);
  return EntDeleteObject(view, &id, 0);
}

uint32_t Wait(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  std::this_thread::sleep_for(std::chrono::seconds(std::strtoul(f[1].c_str(), nullptr, 10)));
  return SVC_OK;
}

uint32_t Load(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  SVC_HANDLE view = 0;
  const uint32_t status = EntView(&view);
  if (status != SVC_OK) return status;
  const SVC_GUID id = ParseId(f[1]);
  return EntLoadObject(view, &id, Hex(f[2]));
}

uint32_t Rescan(const std::vector<std::string>& f) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  SVC_HANDLE view = 0;
  const uint32_t status = EntView(&view);
  if (status != SVC_OK) return status;
  const SVC_GUID host = ParseId(f[1]);
  return EntScanForNewDevicesOnHost(view, 1, &host, nullptr, nullptr);
}

uint32_t Devices(std::string* value) {
  SVC_HANDLE view = 0;
  uint32_t status = EntView(&view);
  if (status != SVC_OK) return status;
  std::vector<_tagDTBDEVICE> seen;
  _tagDTBDEVICEANCESTRY state{};
  _tagDTBDEVICE device{};
  status = EntGetFirstDtbDevice(view, &state, &device);
  while (status == SVC_OK && seen.size() < 1000) {
    seen.push_back(device);
    status = EntGetNextDtbDevice(view, &state, &device);
  }
  if (status != SVC_NOT_FOUND) return status;
  for (const _tagDTBDEVICE& one : seen) {
    std::string parent = "-";
    for (const _tagDTBDEVICE& other : seen) {
      if (std::memcmp(&other.objectId, &one.parentObjectId, sizeof other.objectId) == 0)
        parent = other.name;
    }
    if (!value->empty()) *value += ",";
    *value += std::string(one.name) + "<" + parent;
  }
  return SVC_OK;
}

uint32_t ListedLog(SVC_HANDLE, const SVC_GUID*, uint32_t, uint32_t logId, void* user) {
  auto* listed = static_cast<std::vector<uint32_t>*>(user);
  listed->push_back(logId);
  return SVC_OK;
}

uint32_t Logs(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  SVC_HANDLE view = 0;
  uint32_t status = EntView(&view);
  if (status != SVC_OK) return status;
  const SVC_GUID id = ParseId(f[1]);
  std::vector<uint32_t> listed;
  status = EntEnumLogs(view, &id, ListedLog, &listed);
  if (status != SVC_OK) return status;
  g.lastLog = listed.empty() ? 0 : listed.back();
  char last[16];
  std::snprintf(last, sizeof last, "%x", g.lastLog);
  *value = std::to_string(listed.size()) + "/" + last;
  return status;
}

std::string Blanked(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out)
    if (c == ' ') c = '_';
  return out;
}

// The records one after the other; a record that does not decode ends the reading as damage.
uint32_t DecodeLog(const std::vector<uint8_t>& data, std::string* value) {
  std::string records;
  uint32_t count = 0;
  for (size_t at = 0; at < data.size();) {
    DTBLOG record{};
    const uint32_t status =
        DtbClsGet_DTBLOG(data.data() + at, static_cast<uint32_t>(data.size() - at), &record);
    if (status != SVC_OK) return status;
    char head[48];
    std::snprintf(head, sizeof head, "%u:%u:%x:", record.typeAndSection >> 24,
                  record.typeAndSection & 0xFFFFFF, record.value);
    records += "|" + std::string(head) + Blanked(record.first) + ":" + Blanked(record.second);
    ++count;
    at += record.length;
  }
  *value = std::to_string(count) + records;
  return SVC_OK;
}

// The log steps' object and log: the log id in hex, the last one "logs" listed when it is
// absent or "-".
uint32_t LogOf(const std::vector<std::string>& f, SVC_HANDLE* view, SVC_GUID* id, uint32_t* logId) {
  if (f.size() < 2) return SVC_BAD_ARGUMENT;
  *id = ParseId(f[1]);
  *logId = f.size() < 3 || f[2] == "-"
               ? g.lastLog
               : static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16));
  return EntView(view);
}

uint32_t LogLines(const std::vector<std::string>& f, std::string* value) {
  SVC_HANDLE view = 0;
  SVC_GUID id{};
  uint32_t logId = 0;
  uint32_t status = LogOf(f, &view, &id, &logId);
  if (status != SVC_OK) return status;
  uint64_t hive = 0;
  status = EntOpenObjectHive(view, &id, logId & DTB_LOG_ID_HIVE_MASK, LOG_READ_MODE, &hive);
  if (status != SVC_OK) return status;
  uint32_t size = 0;
  status = EntGetObjectHiveSize(view, &id, hive, &size);
  std::vector<uint8_t> data(size);
  if (status == SVC_OK && size != 0)
    status = EntReadObjectHive(view, &id, hive, 0, size, data.data());
  const uint32_t closed = EntCloseObjectHive(view, &id, hive);
  if (status == SVC_OK) status = DecodeLog(data, value);
  return status != SVC_OK ? status : closed;
}

uint32_t LogPage(const std::vector<std::string>& f, std::string* value) {
  SVC_HANDLE view = 0;
  SVC_GUID id{};
  uint32_t logId = 0;
  uint32_t status = LogOf(f, &view, &id, &logId);
  if (status != SVC_OK) return status;
  SVC_HANDLE stream = 0;
  status = EntAllocateMemoryStream(view, STREAM_TYPE_TEXT, 0, &stream);
  if (status != SVC_OK) return status;
  status = EntRenderProperty(stream, &id, logId, nullptr, 0, nullptr);
  const char* text = nullptr;
  if (status == SVC_OK) status = SvcGetStreamTextPointer(stream, &text);
  if (status == SVC_OK) {
    const std::string page = text != nullptr ? text : "";
    for (size_t i = 3; i < f.size(); ++i) {
      size_t found = 0;
      for (size_t at = page.find(f[i]); at != std::string::npos; at = page.find(f[i], at + 1))
        ++found;
      *value += (i > 3 ? "/" : "") + std::to_string(found);
    }
  }
  const uint32_t released = EntReleaseMemoryStream(stream);
  return status != SVC_OK ? status : released;
}

uint32_t Page(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 4) return SVC_BAD_ARGUMENT;
  SVC_HANDLE view = 0;
  uint32_t status = EntView(&view);
  if (status != SVC_OK) return status;
  const SVC_GUID id = ParseId(f[1]);
  const auto page = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16));
  SVC_HANDLE stream = 0;
  status = EntAllocateMemoryStream(view, STREAM_TYPE_TEXT,
                                   DTB_RENDER_NO_HEADER | DTB_RENDER_NO_PAGE, &stream);
  if (status != SVC_OK) return status;
  status = EntRenderProperty(stream, &id, page, nullptr, 0, nullptr);
  char title[STREAM_TEXT_BYTES] = {};
  const char* text = nullptr;
  if (status == SVC_OK) status = SvcGetStreamTitle(stream, sizeof title, title);
  if (status == SVC_OK) status = SvcGetStreamTextPointer(stream, &text);
  if (status == SVC_OK) {
    const std::string written = std::string(title) + "\n" + (text != nullptr ? text : "");
    std::ofstream out(f[3], std::ios::binary);
    out << written;
    status = out.good() ? uint32_t{SVC_OK} : uint32_t{SVC_SHORT_WRITE};
    *value = std::to_string(written.size());
  }
  const uint32_t released = EntReleaseMemoryStream(stream);
  return status != SVC_OK ? status : released;
}

uint32_t Columns(const std::vector<std::string>& f, std::string* value) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  SVC_HANDLE view = 0;
  uint32_t status = EntView(&view);
  if (status != SVC_OK) return status;
  const SVC_GUID id = ParseId(f[1]);
  _tagDTBOBJECT object{};
  status = EntGetObject(view, &id, 0, &object);
  if (status != SVC_OK) return status;
  DTB_COLUMNS list{};
  status = EntGetClassColumns(object.classId, ENT_VIEW_TYPE, &list);
  if (status != SVC_OK) return status;
  std::string lines;
  uint32_t count = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    if (list.ids[i] == DTB_COLUMN_SEPARATOR) continue;
    char text[1024] = {};
    uint32_t refresh = 0;
    const uint32_t got = EntGetColumnData(view, &object, list.ids[i], DTB_COLUMN_PLAIN_TEXT,
                                          sizeof text, &refresh, text);
    char column[32];
    std::snprintf(column, sizeof column, got == SVC_OK ? "%x=" : "%x!%u=", list.ids[i], got);
    lines += std::string(column) + text + "\n";
    ++count;
  }
  std::ofstream out(f[2], std::ios::binary);
  out << lines;
  *value = std::to_string(count);
  return out.good() ? uint32_t{SVC_OK} : uint32_t{SVC_SHORT_WRITE};
}

uint32_t Select(const std::vector<std::string>& f) {
  if (f.size() < 3) return SVC_BAD_ARGUMENT;
  SVC_HANDLE view = 0;
  uint32_t status = EntView(&view);
  if (status != SVC_OK) return status;
  const SVC_GUID job = ParseId(f[1]);
  SVC_HANDLE edited = 0;
  status = EntOpenObject(view, &job, &edited);
  if (status != SVC_OK) return status;
  for (const std::string& item : Split(f[2], ',')) {
    const SVC_GUID id = ParseId(item);
    status = EntSelectObject(edited, &id, 0);
    if (status != SVC_OK) break;
  }
  if (status == SVC_OK) status = EntSaveObject(edited);
  const uint32_t closed = EntCloseObject(view, edited);
  return status != SVC_OK ? status : closed;
}

uint32_t Hold() {
  char chunk[64];
  while (read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
  }
  return SVC_OK;
}

// A step: its fields, the id it writes (kept for "@N") and the value of its line.
using StepFunction = uint32_t (*)(const std::vector<std::string>&, SVC_GUID*, std::string*);

struct StepRow {
  const char* verb;
  StepFunction run;
};

const StepRow kSteps[] = {
    {"login", [](const auto& f, SVC_GUID*, std::string*) { return Login(f); }},
    {"ticket",
     [](const auto&, SVC_GUID*, std::string* value) {
       _tagDTBTKT ticket{};
       const uint32_t status = EntGetContextTicket(g.context, &ticket);
       if (status == SVC_OK) *value = TicketText(ticket);
       return status;
     }},
    {"authenticate",
     [](const auto& f, SVC_GUID*, std::string*) {
       if (f.size() < 2) return uint32_t{SVC_BAD_ARGUMENT};
       const _tagDTBTKT ticket = ParseTicket(f[1]);
       return EntAuthenticate(g.context, &ticket);
     }},
    {"whoami",
     [](const auto& f, SVC_GUID* id, std::string* value) {
       const uint32_t status = WhoAmI(f, id);
       if (status == SVC_OK) *value = IdText(*id);
       return status;
     }},
    {"detach", [](const auto&, SVC_GUID*, std::string*) { return Detach(); }},
    {"add",
     [](const auto& f, SVC_GUID* id, std::string* value) {
       const uint32_t status = Add(f, id);
       *value = IdText(*id);
       return status;
     }},
    {"get", [](const auto& f, SVC_GUID*, std::string*) { return Get(f); }},
    {"password", [](const auto& f, SVC_GUID*, std::string*) { return Password(f); }},
    {"grant", [](const auto& f, SVC_GUID*, std::string*) { return Grant(f); }},
    {"find",
     [](const auto& f, SVC_GUID* id, std::string* value) {
       const uint32_t status = Find(f, id);
       *value = IdText(*id);
       return status;
     }},
    {"lock", [](const auto& f, SVC_GUID*, std::string*) { return Lock(f, LOCK); }},
    {"unlock", [](const auto& f, SVC_GUID*, std::string*) { return Lock(f, UNLOCK); }},
    {"delete", [](const auto& f, SVC_GUID*, std::string*) { return Delete(f); }},
    {"hive", [](const auto& f, SVC_GUID*, std::string*) { return Hive(f); }},
    {"children", [](const auto& f, SVC_GUID*, std::string* value) { return Children(f, value); }},
    {"walk", [](const auto& f, SVC_GUID*, std::string* value) { return Walk(f, value); }},
    {"classes", [](const auto& f, SVC_GUID*, std::string* value) { return Classes(f, value); }},
    {"put", [](const auto& f, SVC_GUID*, std::string*) { return PutProperty(f); }},
    {"puthex", [](const auto& f, SVC_GUID*, std::string*) { return PutPropertyHex(f); }},
    {"getp", [](const auto& f, SVC_GUID*, std::string* value) { return GetProperty(f, value); }},
    {"nodectl", [](const auto& f, SVC_GUID*, std::string*) { return NodeControl(f); }},
    {"syslogs", [](const auto& f, SVC_GUID*, std::string* value) { return SystemLogs(f, value); }},
    {"zsdscript", [](const auto& f, SVC_GUID*, std::string*) { return StandInScript(f); }},
    {"zsdcall", [](const auto& f, SVC_GUID*, std::string*) { return StandInCall(f); }},
    {"zsdscan", [](const auto& f, SVC_GUID*, std::string*) { return StandInScan(f); }},
    {"zsdcalls", [](const auto& f, SVC_GUID*, std::string* value) { return StandInCalls(f, value); }},
    {"zsdticket", [](const auto& f, SVC_GUID*, std::string*) { return StandInTicket(f); }},
    {"zsdcontrol", [](const auto& f, SVC_GUID*, std::string*) { return StandInControl(f); }},
    {"getphex", [](const auto& f, SVC_GUID*, std::string* value) { return GetPropertyHex(f, value); }},
    {"entadd",
     [](const auto& f, SVC_GUID* id, std::string* value) {
       const uint32_t status = EntAdd(f, id);
       *value = IdText(*id);
       return status;
     }},
    {"entdelete", [](const auto& f, SVC_GUID*, std::string*) { return EntDelete(f); }},
    {"wait", [](const auto& f, SVC_GUID*, std::string*) { return Wait(f); }},
    {"load", [](const auto& f, SVC_GUID*, std::string*) { return Load(f); }},
    {"rescan", [](const auto& f, SVC_GUID*, std::string*) { return Rescan(f); }},
    {"rename", [](const auto& f, SVC_GUID*, std::string*) { return Rename(f); }},
    {"update", [](const auto& f, SVC_GUID*, std::string*) { return Update(f); }},
    {"attributes", [](const auto& f, SVC_GUID*, std::string*) { return SetAttributes(f); }},
    {"show", [](const auto& f, SVC_GUID*, std::string* value) { return Show(f, value); }},
    {"count", [](const auto& f, SVC_GUID*, std::string* value) { return InstanceCount(f, value); }},
    {"flags", [](const auto& f, SVC_GUID*, std::string* value) { return Flags(f, value); }},
    {"filter", [](const auto& f, SVC_GUID*, std::string*) { return Filter(f); }},
    {"open", [](const auto& f, SVC_GUID*, std::string* value) { return Open(f, value); }},
    {"instances",
     [](const auto& f, SVC_GUID* id, std::string* value) { return Instances(f, id, value); }},
    {"close", [](const auto& f, SVC_GUID*, std::string*) { return Close(f); }},
    {"getins", [](const auto& f, SVC_GUID*, std::string*) { return GetInstance(f); }},
    {"listins",
     [](const auto& f, SVC_GUID*, std::string* value) { return ListInstances(f, value); }},
    {"locations",
     [](const auto& f, SVC_GUID*, std::string* value) { return Locations(f, value); }},
    {"insrecords",
     [](const auto& f, SVC_GUID*, std::string* value) { return InstanceRecords(f, value); }},
    {"placed", [](const auto& f, SVC_GUID*, std::string* value) { return Placed(f, value); }},
    {"child",
     [](const auto& f, SVC_GUID* id, std::string* value) {
       const uint32_t status = Child(f, id);
       if (status == SVC_OK) *value = IdText(*id);
       return status;
     }},
    {"marks", [](const auto& f, SVC_GUID*, std::string* value) { return Marks(f, value); }},
    {"alert", [](const auto& f, SVC_GUID*, std::string* value) { return RaiseAlert(f, value); }},
    {"nextalert", [](const auto&, SVC_GUID*, std::string* value) { return NextAlert(value); }},
    {"answer", [](const auto& f, SVC_GUID*, std::string*) { return Answer(f); }},
    {"reply", [](const auto& f, SVC_GUID*, std::string* value) { return StoredReply(f, value); }},
    {"members", [](const auto& f, SVC_GUID*, std::string*) { return Members(f); }},
    {"control", [](const auto& f, SVC_GUID*, std::string*) { return Control(f); }},
    {"ended", [](const auto& f, SVC_GUID*, std::string* value) { return Ended(f, value); }},
    {"signal", [](const auto& f, SVC_GUID*, std::string*) { return Signal(f); }},
    {"stopwith", [](const auto& f, SVC_GUID*, std::string*) { return StopWith(f); }},
    {"schedule", [](const auto& f, SVC_GUID*, std::string*) { return PutSchedule(f); }},
    {"queue", [](const auto& f, SVC_GUID*, std::string* value) { return ReadSchedule(f, value); }},
    {"starts", [](const auto& f, SVC_GUID*, std::string* value) { return ScheduleStart(f, value); }},
    {"runas", [](const auto& f, SVC_GUID*, std::string* value) { return RunAs(f, value); }},
    {"seealert", [](const auto& f, SVC_GUID*, std::string* value) { return SeeAlert(f, value); }},
    {"logs", [](const auto& f, SVC_GUID*, std::string* value) { return Logs(f, value); }},
    {"loglines", [](const auto& f, SVC_GUID*, std::string* value) { return LogLines(f, value); }},
    {"logpage", [](const auto& f, SVC_GUID*, std::string* value) { return LogPage(f, value); }},
    {"devices", [](const auto&, SVC_GUID*, std::string* value) { return Devices(value); }},
    {"page", [](const auto& f, SVC_GUID*, std::string* value) { return Page(f, value); }},
    {"columns", [](const auto& f, SVC_GUID*, std::string* value) { return Columns(f, value); }},
    {"hold", [](const auto&, SVC_GUID*, std::string*) { return Hold(); }},
    {"select", [](const auto& f, SVC_GUID*, std::string*) { return Select(f); }},
};

void Step(const std::string& text) {
  const std::vector<std::string> f = Split(text, ':');
  SVC_GUID id{};
  std::string value;
  uint32_t status = SVC_BAD_ARGUMENT;
  for (const StepRow& row : kSteps) {
    if (f[0] == row.verb) {
      status = row.run(f, &id, &value);
      break;
    }
  }
  g.ids.push_back(id);
  Say(f[0], status, value);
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
  if (g.entView != 0) SUP_IGNORE_STATUS(EntReleaseView(g.entView));
  if (g.connection != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(g.connection));
  SUP_IGNORE_STATUS(EntReleaseContext(g.context));
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  return 0;
}
