// The Exchange 2000/2003 agent's load and unload entries.
#include "ex2_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return AgtLoadModule(PrvEx2Module());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return AgtUnloadModule(PrvEx2Module());
}
