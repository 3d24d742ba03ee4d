// The backup catalog agent library's load and unload entries.
#include "odb_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return AgtLoadModule(PrvOdbModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return AgtUnloadModule(PrvOdbModule());
}
