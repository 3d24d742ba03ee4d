// The version 7 formatter library's load and unload entries.
#include "lf7mod.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return DrvLoadModule(PrvLf7Module());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return DrvUnloadModule(PrvLf7Module());
}
