// The library's load and unload entries. Kept apart from the module's objects, so that a test
// program can carry those beside another module's entries and register the descriptor itself.
#include "dcsx_int.h"
#include "sup/module.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return SvcRegisterModule(PrvDcsModuleInfo());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return SvcDeregisterModule(PrvDcsModuleInfo());
}
