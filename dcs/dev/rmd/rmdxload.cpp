// The removable disk driver library's load and unload entries.
#include "rmd_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return DrvLoadModule(PrvRmdModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return DrvUnloadModule(PrvRmdModule());
}
