// The catalog engine's globals, and the event handlers of the engine that run only while its
// instance can be pinned.
#include "dbsx_int.h"
#include "sup/event.h"
#include "sup/instance.h"
#include "sup/status.h"

namespace {

constinit DTB_GLOBALS g_globals{};

}  // namespace

DTB_GLOBALS& DtbGlobals() {
  return g_globals;
}

uint32_t PrvAllocateEngineEventHandler(SVC_EVENT_ROUTINE routine, const char* name,
                                       SVC_HANDLE* handle) {
  SVC_HANDLE owner = 0;
  uint32_t status = SvcGetInstanceHandle(DtbGlobals().databaseInstance, &owner);
  if (status != SVC_OK) return status;
  return SvcAllocateEventHandler(routine, name, owner, nullptr, handle);
}

uint32_t PrvReleaseEngineEventHandler(SVC_HANDLE* handle) {
  // Handle 0 would empty the kernel's built-in slot, which is not the engine's.
  if (*handle != 0) SUP_IGNORE_STATUS(SvcReleaseEventHandler(*handle));
  *handle = 0;
  return SVC_OK;
}
