// The Exchange 5.5 agent's load and unload entries.
#include "exc55_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return AgtLoadModule(PrvExc55Module());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return AgtUnloadModule(PrvExc55Module());
}
