// What both OS layers do once a module's library is open: run its load entry, which registers
// the module, and hand back the record it registered.
#pragma once

#include "driver_int.h"
#include "sup/status.h"
#include "sup/trace.h"

// 0 with `*registered` the module's record; otherwise the entry's refusal, or 41 for an entry
// that answered 0 without registering, any record it registered taken back: the caller then
// closes the library.
inline uint32_t PrvRunModuleLoad(uint32_t (*load)(void), const char* path,
                                 _tagSYSMOD** registered) {
  PrvForgetRegisteredModule();
  uint32_t status = load();
  *registered = PrvGetRegisteredModule();
  if (status == SVC_OK && *registered == nullptr) {
    Msg(TRACE_CRITICAL, "Mod: %s did not register itself", path);
    status = SVC_MODULE_NO_LOAD;
  }
  if (status != SVC_OK && *registered != nullptr) {
    // A refusing module may have registered first; its record goes with the library.
    SUP_IGNORE_STATUS(SvcDeregisterModule(*registered));
    *registered = nullptr;
  }
  return status;
}
