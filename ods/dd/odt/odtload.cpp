// The test data set agent library's load and unload entries.
#include "odt_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return AgtLoadModule(PrvOdtModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return AgtUnloadModule(PrvOdtModule());
}
