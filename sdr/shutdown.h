// What both builds' service programs share: the kernel's shutdown event turned into a flag their
// main thread waits on, and the failed manager's words kept for the start's failure line.
#pragma once

#include <condition_variable>
#include <mutex>

#include "launch.h"
#include "sup/event.h"
#include "sup/status.h"

namespace service {

struct Service {
  std::mutex mutex;
  std::condition_variable changed;
  bool shutdown = false;
  // Written by the start-up's thread only, before SvcInitialize returns.
  program::StartFailure failure;
};

// The kernel's primary event handler; the user data points at the Service.
inline uint32_t WatchShutdown(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
  auto* service = static_cast<Service*>(user->value.pointer);
  if (eventId == SVC_EVENT_MANAGER_FAILED && arguments != nullptr) {
    service->failure.Note(arguments[0].value.u32);
    return SVC_NOT_HANDLED;
  }
  if (eventId != SVC_EVENT_SYSTEM_SHUTDOWN) return SVC_NOT_HANDLED;
  std::lock_guard<std::mutex> hold(service->mutex);
  service->shutdown = true;
  service->changed.notify_all();
  return SVC_NOT_HANDLED;
}

// Installs the handler for the service; registered before the event manager runs, it takes
// the kernel's built-in slot.
inline uint32_t WatchKernel(Service* service) {
  SVC_VARIANT user{};
  user.type = SVC_VT_POINTER;
  user.value.pointer = service;
  return SvcAllocateEventHandler(WatchShutdown, "Sdr: Service shutdown", 0, &user, nullptr);
}

}  // namespace service
