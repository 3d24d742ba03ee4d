// Internals of the data stream module that every part shares: the module's constants and
// statuses, its start steps, globals and request table, and the begin bits of a task's
// classes. Each part's calls sit in the private header of its part (odsx<part>_int.h); the
// class drivers' contract is ods/classdrv.h.
//
// Lock order (outermost first): the filter list lock "Ods: Filter list lock", then a task's
// lock "Ods: Task Lock". Neither is held across a catalog request, a command run or a wait for
// pins; dummy and private tasks have no lock and keep their flags in atomics. A task's lock
// comes before an object's lock. The object lock is never held while a class driver runs,
// while waiting on an event or while a buffer is handed to another party. Registry slots and
// class begin bits are atomics and take no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "ods/protocol.h"
#include "sup/base.h"
#include "sup/instance.h"
#include "sup/service.h"
#include "sup/variant.h"

// ---- Module (odsxmod.cpp) ----
enum : uint32_t {
  ODS_MODULE_TYPE = 0x500,
  ODS_MESSAGE_GROUP = 31,
  ODS_SERVICE_SLOTS = ODS_REQUEST_SLOTS,
  ODS_HANDLE_SCAN = 0x70001,
  ODS_HANDLE_OBJECT = 0x70002,
  ODS_HANDLE_COMMAND = 0x70003,
  ODS_HANDLE_TASK = 0x70004,
  ODS_OWNER_CONNECTION = 0x40001,
  ODS_EVENT_CONNECTION_CLOSED = 0x1000f,
  ODS_EVENT_SHUTDOWN = 0x10013,
  ODS_EVENT_DRIVERS_STOP = 0x10019,
  ODS_EVENT_TASK_RELEASED = 0x70002,
  ODS_IOCMD_ADD_FILTER = 0x6000013,
  ODS_IOCMD_REMOVE_FILTER = 0x6000014,
  ODS_JOB_STATUS_ABORTED = 47,
  ODS_STATUS_CANCELLED = 66,
  ODS_STATUS_NO_RIGHTS = 1001,
  ODS_STATUS_BAD_HANDLE = 3022,
  ODS_STATUS_COMMAND_REFUSED = 173,
  ODS_STATUS_JOB_STOPPED = 1626,
  ODS_STATUS_POLL_BUSY = 1037,
  ODS_RIGHT_SUPERVISOR = 0x40,
  ODS_TRACE_FILTER = 218,
  ODS_TRACE_EXEC = 204,
};

// Steps of the start, in order, and the fault point (sup/fault.h) keyed by them, at which a test
// fails one of them with a status of its choosing.
constexpr char kOdsStartFault[] = "data stream start step";
enum : uint32_t {
  ODS_START_NONE = 0,
  ODS_START_MESSAGES = 1,
  ODS_START_FILTERS = 2,
  ODS_START_SERVICE = 3,
  ODS_START_LOAD_STATE = 4,
  ODS_START_AGENTS = 5,
  ODS_START_EVENT_HANDLER = 6,
};

// Set and cleared by start and stop on the kernel's start thread; read everywhere.
struct ODS_GLOBALS {
  std::atomic<_tagSYSINS*> instance;     // ODSInstance
  std::atomic<SVC_HANDLE> eventHandler;  // HEventHandler
  std::atomic<uint32_t> serviceRegistered;
  std::atomic<uint32_t> messagesLoaded;
};
ODS_GLOBALS& OdsGlobals();

extern const SVC_REQUEST_HANDLER DataStreamServiceTable[ODS_SERVICE_SLOTS];

_tagSYSMOD* PrvOdsModuleInfo();
uint32_t PrvDataStreamIoControl(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);
// Releases a handle by type: scans, and tasks with job status 47. Always 0.
uint32_t LclHandleCleanup(uint32_t type, SVC_HANDLE handle);
