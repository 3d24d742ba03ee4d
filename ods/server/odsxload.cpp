// The library's load and unload entries. Kept apart from the module's objects, so that a test
// program can carry those and register the descriptor itself.
#include "odsx_int.h"
#include "sup/module.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return SvcRegisterModule(PrvOdsModuleInfo());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return SvcDeregisterModule(PrvOdsModuleInfo());
}
