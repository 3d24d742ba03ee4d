// The catalog service module's own parts: its I/O entry and registration, the request table
// and the start-up and shut-down of the engine, which know every area.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "sup/service.h"

// ---- Module (dbsxmod.cpp) ----
uint32_t PrvDtbIoCommand(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
[[nodiscard]] uint32_t PrvDtbLoadMessage();
uint32_t PrvDtbUnloadMessage();
[[nodiscard]] uint32_t PrvRegisterDatabaseService();
uint32_t PrvDeregisterDatabaseService();
// Registers the service while a start-up repair runs (true), answering every request with 1621,
// and takes that registration back once the repair has ended (false).
void PrvServeDuringRepair(bool repairing);

// ---- Requests (dbsxrqt.cpp) ----
extern const SVC_REQUEST_HANDLER* const DatabaseServiceTable;
// Who may ask a slot's request; applied before its handler runs.
enum DTB_ACCESS : uint32_t {
  DTB_ACCESS_NONE,        // the slot carries no request
  DTB_ACCESS_OPEN,        // anyone
  DTB_ACCESS_NODE,        // any node; the handler sets its own limits
  DTB_ACCESS_SERVICE,     // a logged-in connection; the handler checks what it names
  DTB_ACCESS_SUPERVISOR,  // a login with the supervisor right on the root
  DTB_ACCESS_LOGGED_IN,
};
DTB_ACCESS PrvGetRequestAccess(uint32_t command);

// ---- Start-up and shut-down (dbsxinit.cpp) ----
[[nodiscard]] uint32_t PrvInitDatabaseServer(_tagSYSINS* instance, uint64_t startArgument);
uint32_t PrvDeinitDatabaseServer(_tagSYSINS* instance);
// Fault point (sup/fault.h) of the start-up, keyed by step (1 to 28): an armed step fails with
// its status instead of running.
constexpr char kDtbStartFault[] = "catalog start step";
// Tests: the steps the last shut-down undid, in its order; returns how many.
uint32_t PrvGetLastShutdownSteps(uint32_t capacity, uint32_t* steps);
