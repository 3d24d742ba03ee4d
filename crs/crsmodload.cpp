// The encryption driver library's load and unload entries.
#include "crsmod.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return DrvLoadModule(PrvCrsModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return DrvUnloadModule(PrvCrsModule());
}
