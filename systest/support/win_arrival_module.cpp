// A module of the Windows-build node's end-to-end tests (module "zar", krwinzar.dll, never
// installed): its instance's start allocates an event handler, owned by the instance, that
// counts the system events of changed devices, and its stop releases it. The count is the
// module's export "ArrivalsSeen", which the test host reads from the module the node loaded.
#include <atomic>
#include <cstdint>

#include "sup/event.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/status.h"

namespace {

enum : uint32_t { ARRIVAL_TYPE = 0x5A0 };

// Changed by the instance's start and stop, which the instance manager runs one at a time.
constinit SVC_HANDLE g_handler = 0;
constinit std::atomic<uint32_t> g_seen{0};

uint32_t CountChanges(uint32_t eventId, const SVC_VARIANT*, SVC_VARIANT*) {
  if (eventId == SVC_EVENT_DEVICES_CHANGED) g_seen.fetch_add(1);
  return SVC_NOT_HANDLED;
}

uint32_t Start(_tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  uint32_t status = SvcGetInstanceFacts(instance, &facts);
  if (status == SVC_OK) {
    status =
        SvcAllocateEventHandler(CountChanges, "Zar: Arrivals", facts.handle, nullptr, &g_handler);
  }
  return status == SVC_OK ? SvcUpdateLoadState(instance, INSTANCE_RUNNING) : status;
}

uint32_t Stop(_tagSYSINS* instance) {
  if (g_handler != 0) SUP_IGNORE_STATUS(SvcReleaseEventHandler(g_handler));
  g_handler = 0;
  return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
}

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT*) {
  switch (command) {
    case IOCMD_START:
      return Start(instance);
    case IOCMD_STOP:
      return Stop(instance);
    default:
      return SVC_NOT_HANDLED;
  }
}

_tagSYSMOD g_descriptor = {0,
                           ARRIVAL_TYPE,
                           0,
                           "zar",
                           0,
                           "Zar arrival counter of the end-to-end tests",
                           "$copyright1$",
                           "$copyright2$",
                           Entry,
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

SUP_EXPORT uint32_t ArrivalsSeen(void) {
  return g_seen.load();
}
