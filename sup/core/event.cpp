// The event bus: event handlers behind EVENT handles and the built-in slot, raising events to
// them synchronously or on a thread of their own, and the shutdown path.
//
// Locking. Handler records live behind EVENT handles: a raise pins each record, and a handler
// with an owner pins the owner too, so both stay alive during the call; a release waits for
// running calls. The built-in slot has a small lock of its own, held only to copy or change
// the slot. No lock of this unit is held while a handler runs.
#include "sup/event.h"

#include <atomic>
#include <new>

#include "event_int.h"
#include "handle_int.h"
#include "kernel_int.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "thread_int.h"

namespace {

constexpr char kSystemHandlerName[] = "Sup: System event handler";
constexpr char kAsyncThreadName[] = "Evnt: Async event thread";

struct HandlerRecord {
  SVC_EVENT_ROUTINE routine;
  uint32_t ownerType;
  SVC_HANDLE owner;
  SVC_VARIANT user;
  uint32_t mask;
};

struct EventManager {
  std::atomic<uint32_t> active;
  std::atomic<uint32_t> shutdownRequested;
  std::atomic<bool> slotBusy;
  HandlerRecord slot;  // guarded by slotBusy
  SVC_HANDLE systemHandler;
  // Handler handles, counted before their allocation and uncounted after their release, so
  // the count never falls below the handles that exist; `changes` rises as each registration
  // or release begins. A raise that has reached as many handles as the count, with no change
  // begun meanwhile, has reached them all and scans no further.
  std::atomic<uint32_t> handlers;
  std::atomic<uint32_t> changes;
};

EventManager g_events;

class SlotGuard {
 public:
  SlotGuard() {
    while (g_events.slotBusy.exchange(true, std::memory_order_acquire)) OsdYieldProcessor();
  }
  ~SlotGuard() { g_events.slotBusy.store(false, std::memory_order_release); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

void FillRecord(HandlerRecord* record, SVC_EVENT_ROUTINE routine, uint32_t mask, uint32_t ownerType,
                SVC_HANDLE owner, const SVC_VARIANT* user) {
  record->routine = routine;
  record->owner = owner;
  record->ownerType = ownerType;
  record->mask = mask;
  if (user != nullptr) {
    record->user = *user;
    return;
  }
  record->user = SVC_VARIANT{};
  record->user.type = SVC_VT_NUMBER;
}

// Handlers of these events run under the log lock and must not lead to a trace line.
bool IsTraceEvent(uint32_t eventId) {
  return eventId == SVC_EVENT_TRACE_LINE || eventId == SVC_EVENT_TRACE_CLASS_ENABLED;
}

uint32_t Invoke(SVC_EVENT_ROUTINE routine, uint32_t eventId, const SVC_VARIANT* arguments,
                SVC_VARIANT* user) {
  try {
    return routine(eventId, arguments, user);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    if (!IsTraceEvent(eventId)) {
      Msg(TRACE_CRITICAL, "Sup: Event handler failed on event 0x%X", eventId);
    }
    return SVC_NOT_HANDLED;
  }
}

uint32_t CallHandler(HandlerRecord* record, uint32_t eventId, const SVC_VARIANT* arguments) {
  if (record->routine == nullptr || (record->mask & eventId & SVC_EVENT_GROUP_BITS) == 0) {
    return SVC_NOT_HANDLED;
  }
  PrvPinned<void> owner;
  if (record->owner != 0) owner = PrvPinned<void>(record->ownerType, record->owner);
  if (owner.status() != SVC_OK) return SVC_NOT_HANDLED;
  return Invoke(record->routine, eventId, arguments, &record->user);
}

// The slot is called from a copy, so the lock is not held during the call.
uint32_t RaiseToBuiltInSlot(uint32_t eventId, const SVC_VARIANT* arguments) {
  HandlerRecord copy;
  {
    SlotGuard guard;
    copy = g_events.slot;
  }
  return CallHandler(&copy, eventId, arguments);
}

uint32_t RaiseToHandle(SVC_HANDLE handle, uint32_t eventId, const SVC_VARIANT* arguments) {
  PrvPinned<HandlerRecord, HANDLE_TYPE_EVENT> record(handle);
  if (record.status() != SVC_OK) return SVC_NOT_HANDLED;
  return CallHandler(record.get(), eventId, arguments);
}

uint32_t AsyncEventEntry(uint32_t argumentCount, SVC_VARIANT* arguments) {
  if (argumentCount == 0) return SVC_OK;
  const SVC_VARIANT* rest = argumentCount > 1 ? arguments + 1 : nullptr;
  SUP_IGNORE_STATUS(SvcRaiseEvent(arguments[0].value.u32, rest));
  return SVC_OK;
}

uint32_t Register(SVC_EVENT_ROUTINE routine, const char* name, uint32_t mask, uint32_t ownerType,
                  SVC_HANDLE owner, const SVC_VARIANT* user, SVC_HANDLE* handle) {
  if (g_events.active.load() == 0 || handle == nullptr) {
    SlotGuard guard;
    FillRecord(&g_events.slot, routine, mask, ownerType, owner, user);
    return SVC_OK;
  }
  SVC_HANDLE allocated = 0;
  void* object = nullptr;
  g_events.changes.fetch_add(1);
  g_events.handlers.fetch_add(1);
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_EVENT, sizeof(HandlerRecord), name, &allocated, &object);
  if (status != SVC_OK) {
    g_events.handlers.fetch_sub(1);
    return status;
  }
  FillRecord(static_cast<HandlerRecord*>(object), routine, mask, ownerType, owner, user);
  status = SvcSetHandleReady(HANDLE_TYPE_EVENT, allocated);
  if (status != SVC_OK) {
    if (SvcReleaseHandle(HANDLE_TYPE_EVENT, allocated) == SVC_OK) g_events.handlers.fetch_sub(1);
    return status;
  }
  *handle = allocated;
  return SVC_OK;
}

uint32_t Release(SVC_HANDLE handle) {
  if (handle == 0) {
    SlotGuard guard;
    g_events.slot.routine = nullptr;
    g_events.slot.owner = 0;
    g_events.slot.ownerType = 0;
    return SVC_OK;
  }
  g_events.changes.fetch_add(1);
  uint32_t withdrawn = SvcSetHandleNotReady(HANDLE_TYPE_EVENT, handle, nullptr);
  uint32_t released = SvcReleaseHandle(HANDLE_TYPE_EVENT, handle);
  if (released == SVC_OK) g_events.handlers.fetch_sub(1);
  return withdrawn != SVC_OK ? withdrawn : released;
}

uint32_t SystemEventHandler(uint32_t eventId, const SVC_VARIANT* /*arguments*/,
                            SVC_VARIANT* /*user*/) {
  if (eventId == SVC_EVENT_TERMINATION) SUP_IGNORE_STATUS(SvcSystemShutdown());
  return SVC_NOT_HANDLED;
}

}  // namespace

uint32_t PrvInitEventManager(void) {
  g_events.shutdownRequested.store(0);
  g_events.active.store(1);
  SUP_IGNORE_STATUS(OsdInitOsEvent());
  // The support instance does not exist yet, so the system handler has no owner.
  uint32_t status = SvcAllocateEventHandler(SystemEventHandler, kSystemHandlerName, 0, nullptr,
                                            &g_events.systemHandler);
  if (status != SVC_OK) PrvDeinitEventManager();
  return SVC_OK;
}

// The console receiver stays installed: raising is valid while the manager is stopped and
// then reaches the built-in slot only.
uint32_t PrvDeinitEventManager(void) {
  SUP_IGNORE_STATUS(OsdDeinitOsEvent());
  g_events.active.store(0);
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_EVENT, &handle) == SVC_OK) {
    SUP_IGNORE_STATUS(Release(handle));
  }
  g_events.systemHandler = 0;
  return SVC_OK;
}

uint32_t PrvIsShutdownRequested(void) {
  return g_events.shutdownRequested.load();
}

void PrvRaiseConsoleOutput(uint32_t event, uint8_t byte, void* /*context*/) {
  if (event != SVC_EVENT_CONSOLE_BYTE) {
    SUP_IGNORE_STATUS(SvcRaiseEvent(event, nullptr));
    return;
  }
  SVC_VARIANT argument{};
  argument.type = SVC_VT_BYTE;
  argument.value.u8 = byte;
  SUP_IGNORE_STATUS(SvcRaiseEvent(event, &argument));
}

uint32_t SvcRaiseEvent(uint32_t eventId, const SVC_VARIANT* arguments) {
  uint32_t answer = RaiseToBuiltInSlot(eventId, arguments);
  if (answer != SVC_NOT_HANDLED || g_events.active.load() == 0) return answer;
  uint32_t changes = g_events.changes.load();
  uint32_t handlers = g_events.handlers.load();
  uint32_t reached = 0;
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_EVENT, &handle) == SVC_OK) {
    answer = RaiseToHandle(handle, eventId, arguments);
    if (answer != SVC_NOT_HANDLED) return answer;
    if (++reached >= handlers && g_events.changes.load() == changes) break;
  }
  return SVC_NOT_HANDLED;
}

uint32_t SvcRaiseEventAsync(uint32_t eventId, uint32_t argumentCount,
                            const SVC_VARIANT* arguments) {
  if (argumentCount != 0 && arguments == nullptr) return SVC_BAD_ARGUMENT;
  if (argumentCount > SVC_EVENT_ASYNC_MAX_ARGUMENTS) argumentCount = SVC_EVENT_ASYNC_MAX_ARGUMENTS;
  SVC_VARIANT travelling[SVC_EVENT_ASYNC_MAX_ARGUMENTS + 1] = {};
  travelling[0].type = SVC_VT_NUMBER;
  travelling[0].value.u32 = eventId;
  for (uint32_t index = 0; index < argumentCount; ++index) {
    travelling[index + 1] = arguments[index];
  }
  return SvcAllocateThread(AsyncEventEntry, kAsyncThreadName, SVC_STACK_SERVICE, argumentCount + 1,
                           travelling);
}

uint32_t SvcAllocateEventHandlerEx(SVC_EVENT_ROUTINE routine, const char* name, uint32_t mask,
                                   uint32_t ownerType, SVC_HANDLE owner, const SVC_VARIANT* user,
                                   SVC_HANDLE* handle) {
  if (handle != nullptr) *handle = 0;
  uint32_t context = 0;
  SUP_IGNORE_STATUS(SvcSetContext(&context));
  uint32_t status = Register(routine, name, mask, ownerType, owner, user, handle);
  SUP_IGNORE_STATUS(SvcRestoreContext(context));
  return status;
}

uint32_t SvcAllocateEventHandler(SVC_EVENT_ROUTINE routine, const char* name, SVC_HANDLE owner,
                                 const SVC_VARIANT* user, SVC_HANDLE* handle) {
  return SvcAllocateEventHandlerEx(routine, name, SVC_EVENT_MASK_ALL, HANDLE_TYPE_INSTANCE, owner,
                                   user, handle);
}

uint32_t SvcReleaseEventHandler(SVC_HANDLE handle) {
  uint32_t context = 0;
  SUP_IGNORE_STATUS(SvcSetContext(&context));
  uint32_t status = Release(handle);
  SUP_IGNORE_STATUS(SvcRestoreContext(context));
  return status;
}

uint32_t SvcSystemPanic(void) {
  Msg(TRACE_CRITICAL, "Sup: System panic called, shutting down now!");
  return SvcRaiseEvent(SVC_EVENT_TERMINATION, nullptr);
}

uint32_t SvcSystemShutdown(void) {
  g_events.shutdownRequested.store(1);
  return SvcRaiseEvent(SVC_EVENT_SYSTEM_SHUTDOWN, nullptr);
}
