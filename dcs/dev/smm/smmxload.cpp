// The optical media driver library's load and unload entries.
#include "drvframe.h"
#include "smm_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return DrvLoadModule(PrvSmmModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return DrvUnloadModule(PrvSmmModule());
}
