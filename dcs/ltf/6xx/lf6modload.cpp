// The version 6 formatter library's load and unload entries.
#include "lf6mod.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return DrvLoadModule(PrvLf6Module());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return DrvUnloadModule(PrvLf6Module());
}
