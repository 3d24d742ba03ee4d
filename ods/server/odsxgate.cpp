// Who may ask: the gate every request slot passes before its handler. Handles made over the
// wire belong to their connection; tasks serve their owner, objects their allocator; the
// host's own data (task 0, dummy tasks) needs an in-process caller or a login holding the
// supervisor right on this node's machine object. A refusal changes nothing.
#include <cstring>

#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "odsx_int.h"
#include "odsxgate_int.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup/base.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/ticket.h"

namespace {

// What a slot's request names, and which rule applies to it.
enum class Rule : uint8_t {
  kNone,         // the handler checks what it needs (allocations check their ticket)
  kTaskOwner,    // a task of the caller's
  kObjectOwner,  // an object of the caller's
  kScan,         // SCAN: its own rule per operation
  kObject,       // OBJECT: allocate names a task, the other operations an object
};

struct GateEntry {
  uint32_t command;
  Rule rule;
};

constexpr GateEntry kGate[] = {
    {ODS_REQUEST_SCAN, Rule::kScan},
    {ODS_REQUEST_OBJECT, Rule::kObject},
    {ODS_REQUEST_READ_OBJECT, Rule::kObjectOwner},
    {ODS_REQUEST_WRITE_OBJECT, Rule::kObjectOwner},
    {ODS_REQUEST_TASK, Rule::kTaskOwner},
    {ODS_REQUEST_ALLOCATE_TASK, Rule::kNone},
    {ODS_REQUEST_RELEASE_TASK, Rule::kTaskOwner},
    {ODS_REQUEST_RUN_BACKUP_TASK, Rule::kTaskOwner},
    {ODS_REQUEST_ALLOCATE_DUMMY_TASK, Rule::kNone},
    {ODS_REQUEST_RELEASE_DUMMY_TASK, Rule::kTaskOwner},
};

uint32_t Allowed(bool allowed) {
  if (allowed) return SVC_OK;
  return ODS_STATUS_NO_RIGHTS;
}

bool SameTicket(const _tagDTBTKT& a, const _tagDTBTKT& b) {
  const uint64_t difference = (a.issuer ^ b.issuer) | (a.connection ^ b.connection) |
                              (a.check1 ^ b.check1) | (a.check2 ^ b.check2);
  return difference == 0;
}

bool NoTicket(const _tagDTBTKT& ticket) {
  return ticket.issuer == 0 && ticket.connection == 0 && ticket.check1 == 0 && ticket.check2 == 0;
}

// Facts of a task for the gate, read under a pin.
struct TaskFacts {
  bool dummy;
  bool foreign;
  _tagDTBTKT ticket;
};

uint32_t ReadTask(SVC_HANDLE handle, TaskFacts* facts) {
  OdsPinnedTask pinned(handle);
  _tagODSTSK* task = pinned.get();
  const uint32_t status = pinned.status();
  if (status != SVC_OK) return ODS_STATUS_NO_RIGHTS;
  facts->dummy = task->dummy != 0;
  facts->foreign = task->foreign != 0;
  facts->ticket = task->ticket;
  return SVC_OK;
}

// A task named by a request: the caller's own, or any for a local caller (the node's own code,
// as the catalog's scan of its own host for a job's stream task, which the catalog allocated
// on another connection); a foreign task also for a caller authenticated with its ticket.
uint32_t CheckTask(const ODS_CALLER& caller, SVC_HANDLE handle) {
  TaskFacts facts{};
  uint32_t status = ReadTask(handle, &facts);
  if (status != SVC_OK) return status;
  if (caller.local) return SVC_OK;
  // The owner stays served whatever ticket its connection authenticated with last (a
  // catalog's host connection also carries its scans' dummy task).
  status = PrvOdsCheckOwner(ODS_HANDLE_TASK, handle, caller.connection);
  if (status == SVC_OK || !facts.foreign) return status;
  return Allowed(caller.authenticated && SameTicket(caller.ticket, facts.ticket));
}

// The task an object or scan is made on: task 0 and dummy tasks reach the host's own data.
uint32_t CheckWorkTask(const ODS_CALLER& caller, SVC_HANDLE handle) {
  if (handle == 0) return PrvOdsCheckHostRight(caller);
  uint32_t status = CheckTask(caller, handle);
  if (status != SVC_OK) return status;
  TaskFacts facts{};
  status = ReadTask(handle, &facts);
  if (status != SVC_OK) return status;
  return facts.dummy ? PrvOdsCheckHostRight(caller) : SVC_OK;
}

uint32_t TaskOf(uint32_t command, const uint8_t* packet, uint32_t length, SVC_HANDLE* task) {
  uint32_t status = SVC_BAD_ARGUMENT;
  switch (command) {
    case ODS_REQUEST_TASK: {
      ODS_TASK_MESSAGE request{};
      status = OdsGetRequest_TASK(packet, length, &request);
      *task = request.task;
      break;
    }
    case ODS_REQUEST_RELEASE_TASK:
    case ODS_REQUEST_RUN_BACKUP_TASK: {
      ODS_TASK_WORD request{};
      status = OdsGetRequest_TaskWord(packet, length, &request);
      *task = request.task;
      break;
    }
    case ODS_REQUEST_RELEASE_DUMMY_TASK: {
      ODS_HANDLE_BODY request{};
      status = OdsGetRequest_RELEASE_DUMMY_TASK(packet, length, &request);
      *task = request.handle;
      break;
    }
    default:
      break;
  }
  return status;
}

uint32_t ObjectOf(uint32_t command, const uint8_t* packet, uint32_t length, SVC_HANDLE* object) {
  if (command == ODS_REQUEST_READ_OBJECT) {
    ODS_HANDLE_BODY request{};
    const uint32_t status = OdsGetRequest_READ_OBJECT(packet, length, &request);
    *object = request.handle;
    return status;
  }
  ODS_DATA_HEADER request{};
  const uint32_t status = OdsGetRequest_WRITE_OBJECT(packet, length, &request);
  *object = request.object;
  return status;
}

uint32_t GateScan(const ODS_CALLER& caller, const uint8_t* packet, uint32_t length) {
  ODS_SCAN_REQUEST request{};
  const uint32_t status = OdsGetRequest_SCAN(packet, length, &request);
  if (status != SVC_OK) return status;
  if (request.operation == ODS_SCAN_ALLOCATE) return CheckWorkTask(caller, request.task);
  return PrvOdsCheckOwner(ODS_HANDLE_SCAN, request.scan, caller.connection);
}

uint32_t GateObject(const ODS_CALLER& caller, const uint8_t* packet, uint32_t length) {
  ODS_OBJECT_REQUEST request{};
  const uint32_t status = OdsGetRequest_OBJECT(packet, length, &request);
  if (status != SVC_OK) return status;
  if (request.operation == ODS_OBJECT_ALLOCATE) return CheckWorkTask(caller, request.task);
  return PrvOdsCheckOwner(ODS_HANDLE_OBJECT, request.object, caller.connection);
}

}  // namespace

uint32_t PrvOdsGetCaller(SVC_HANDLE connection, ODS_CALLER* caller) {
  *caller = ODS_CALLER{};
  caller->connection = connection;
  if (connection == 0) {
    caller->local = true;
    return SVC_OK;
  }
  uint32_t flags = 0;
  const uint32_t status = SvcGetConnectionFlags(connection, &flags);
  if (status != SVC_OK) return status;
  caller->local = (flags & SVC_CONNECTION_LOCAL) != 0;
  _tagDTBTKT ticket{};
  if (SvcGetConnectionTicketLogin(connection, &ticket) == SVC_OK && !NoTicket(ticket)) {
    caller->authenticated = true;
    caller->ticket = ticket;
  }
  return SVC_OK;
}

uint32_t PrvOdsCheckOwner(uint32_t type, SVC_HANDLE handle, SVC_HANDLE connection) {
  if (handle == 0) return ODS_STATUS_NO_RIGHTS;
  uint32_t ownerType = 0;
  SVC_HANDLE owner = 0;
  if (SvcGetOwner(type, handle, &ownerType, &owner) != SVC_OK) return ODS_STATUS_NO_RIGHTS;
  if (connection == 0) return SVC_OK;
  return Allowed(ownerType == ODS_OWNER_CONNECTION && owner == connection);
}

uint32_t PrvOdsCheckHostRight(const ODS_CALLER& caller) {
  if (caller.local) return SVC_OK;
  if (!caller.authenticated) return ODS_STATUS_NO_RIGHTS;
  SVC_GUID host{};
  if (SvcGetNodeObjectId(&host) != SVC_OK) return ODS_STATUS_NO_RIGHTS;
  uint32_t rights = 0;
  if (PrvOdsCatalog().objectRights(&caller.ticket, &host, &rights) != SVC_OK) {
    return ODS_STATUS_NO_RIGHTS;
  }
  return Allowed((rights & ODS_RIGHT_SUPERVISOR) != 0);
}

uint32_t PrvOdsGate(uint32_t command, SVC_HANDLE connection, uint32_t length,
                    const uint8_t* packet) {
  const GateEntry* entry = nullptr;
  for (const GateEntry& candidate : kGate) {
    if (candidate.command == command) entry = &candidate;
  }
  if (entry == nullptr) return SVC_BAD_ARGUMENT;
  if (entry->rule == Rule::kNone) return SVC_OK;
  ODS_CALLER caller{};
  uint32_t status = PrvOdsGetCaller(connection, &caller);
  if (status != SVC_OK) return ODS_STATUS_NO_RIGHTS;
  SVC_HANDLE handle = 0;
  switch (entry->rule) {
    case Rule::kTaskOwner:
      status = TaskOf(command, packet, length, &handle);
      return status != SVC_OK ? status : CheckTask(caller, handle);
    case Rule::kObjectOwner:
      status = ObjectOf(command, packet, length, &handle);
      return status != SVC_OK ? status
                              : PrvOdsCheckOwner(ODS_HANDLE_OBJECT, handle, caller.connection);
    case Rule::kScan:
      return GateScan(caller, packet, length);
    case Rule::kObject:
      return GateObject(caller, packet, length);
    case Rule::kNone:
      break;
  }
  return SVC_OK;
}

uint32_t OdsClsCheckObjectCaller(SVC_HANDLE object, SVC_HANDLE connection) {
  ODS_CALLER caller{};
  if (PrvOdsGetCaller(connection, &caller) != SVC_OK) return ODS_STATUS_NO_RIGHTS;
  if (caller.local) return SVC_OK;
  if (PrvOdsCheckOwner(ODS_HANDLE_OBJECT, object, connection) == SVC_OK) return SVC_OK;
  if (!caller.authenticated) return ODS_STATUS_NO_RIGHTS;
  SVC_HANDLE task = 0;
  {
    OdsPinnedObject pinned(object);
    if (pinned.status() != SVC_OK) return ODS_STATUS_NO_RIGHTS;
    task = pinned->taskHandle;
  }
  // An object of no task is the host's own data.
  if (task == 0) return PrvOdsCheckHostRight(caller);
  TaskFacts facts{};
  if (ReadTask(task, &facts) != SVC_OK) return ODS_STATUS_NO_RIGHTS;
  return Allowed(SameTicket(caller.ticket, facts.ticket));
}
