// The null device library's load and unload entries.
#include "nll_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return DrvLoadModule(PrvNllModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return DrvUnloadModule(PrvNllModule());
}
