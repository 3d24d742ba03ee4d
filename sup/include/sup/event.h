// The kernel's event bus: events (a 32-bit id and an optional array of variants) raised to the
// registered event handlers, one after the other, until one of them claims the event.
#pragma once

#include "sup/base.h"
#include "sup/variant.h"

// The upper 16 bits of an event id are its group; a handler's mask selects groups.
enum : uint32_t {
  SVC_EVENT_GROUP_KERNEL = 0x10000,
  SVC_EVENT_GROUP_CATALOG_CLIENT = 0x20000,
  SVC_EVENT_GROUP_CATALOG_OBJECTS = 0x30000,
  SVC_EVENT_GROUP_OS = 0x40000,
  SVC_EVENT_GROUP_SCRIPTS = 0x50000,
  SVC_EVENT_GROUP_BITS = 0xFFFF0000u,
  SVC_EVENT_MASK_ALL = 0xFFFF0000u,
};

// Events of the system and the variants they carry.
enum : uint32_t {
  SVC_EVENT_PROGRESS = 0x10001,            // 110 text
  SVC_EVENT_TRACE_LINE = 0x10002,          // 5 class, 110 line
  SVC_EVENT_CONSOLE_BYTE = 0x10003,        // 9 the byte
  SVC_EVENT_CONSOLE_DONE = 0x10004,        // none used
  SVC_EVENT_MODULE_LOADED = 0x10005,       // 110 short name, 14 module
  SVC_EVENT_MODULE_UNLOADED = 0x10006,     // 110 short name, 14 module
  SVC_EVENT_INSTANCE_STARTED = 0x10007,    // 110 name, 14 instance, 5 instance type
  SVC_EVENT_INSTANCE_STOPPING = 0x10008,   // as started; before the stop command
  SVC_EVENT_INSTANCE_ALLOCATED = 0x10009,  // 110 name, 14 instance, 5 type, 12 GUID
  SVC_EVENT_INSTANCE_RELEASED = 0x1000A,   // as allocated
  SVC_EVENT_CONNECTION_ENDED = 0x1000F,    // 14 connection, 5 flag
  SVC_EVENT_STARTUP_COMPLETE = 0x10011,    // 5 start flags
  SVC_EVENT_SYSTEM_SHUTDOWN = 0x10013,     // none
  SVC_EVENT_MANAGER_FAILED = 0x10016,      // 13 status
  SVC_EVENT_MASTER_SOCKET = 0x10017,       // none; raised asynchronously
  SVC_EVENT_THREAD_ENDED = 0x10018,        // 5 thread id
  SVC_EVENT_DRIVER_MANAGER_STOP = 0x10019,
  SVC_EVENT_SESSION_MANAGER_STOP = 0x1001A,
  SVC_EVENT_STARTED_AS = 0x1001B,           // 5: 0 primary, 1 secondary
  SVC_EVENT_REGISTRATION_PASS = 0x1001C,    // 13 status; raised asynchronously
  SVC_EVENT_TRACE_CLASS_ENABLED = 0x1001D,  // 5 class
  SVC_EVENT_DEVICES_CHANGED = 0x40001,
  SVC_EVENT_MOUNTS_CHANGED = 0x40002,
  SVC_EVENT_STOP_SIGNAL = 0x40003,
  SVC_EVENT_CONTINUE_SIGNAL = 0x40005,
  SVC_EVENT_TERMINATION = 0x40006,
  SVC_EVENT_NETWORK_CHANGED = 0x40007,
  SVC_EVENT_SCRIPT_COMPILE_ERROR = 0x50000,  // 107, 110
  SVC_EVENT_SCRIPT_RUN_ERROR = 0x50001,
};

// At most this many of the caller's variants travel with an asynchronous raise.
enum : uint32_t { SVC_EVENT_ASYNC_MAX_ARGUMENTS = 7 };

// Called with the event id, the raiser's arguments (may be null) and the handler's own user
// variant. 3 lets the event go on to the next handler; any other value ends the raise.
typedef uint32_t (*SVC_EVENT_ROUTINE)(uint32_t eventId, const SVC_VARIANT* arguments,
                                      SVC_VARIANT* user);

// The deciding handler's status, or 3 when no handler claimed the event.
SUP_STATUS SvcRaiseEvent(uint32_t eventId, const SVC_VARIANT* arguments);
// The handlers run later on a thread of their own; the variants are copied by value, so what
// they point to must stay valid until the handlers have run.
SUP_STATUS SvcRaiseEventAsync(uint32_t eventId, uint32_t argumentCount,
                              const SVC_VARIANT* arguments);
// The handler is called only while `owner` (0 for none) can be pinned with `ownerType`.
// Without a place for the handle, or before the event manager starts, the handler takes the
// single built-in slot.
SUP_STATUS SvcAllocateEventHandlerEx(SVC_EVENT_ROUTINE routine, const char* name, uint32_t mask,
                                     uint32_t ownerType, SVC_HANDLE owner, const SVC_VARIANT* user,
                                     SVC_HANDLE* handle);
// All groups, owner of type INSTANCE.
SUP_STATUS SvcAllocateEventHandler(SVC_EVENT_ROUTINE routine, const char* name, SVC_HANDLE owner,
                                   const SVC_VARIANT* user, SVC_HANDLE* handle);
// Waits for running calls of the handler, so a routine must not release its own handler;
// handle 0 empties the built-in slot.
SUP_STATUS SvcReleaseEventHandler(SVC_HANDLE handle);

SUP_STATUS SvcSystemPanic(void);
SUP_STATUS SvcSystemShutdown(void);
