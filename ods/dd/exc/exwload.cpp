// The Exchange agent wrapper's load and unload entries.
#include "exw_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return SvcRegisterModule(PrvExwModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return SvcDeregisterModule(PrvExwModule());
}
