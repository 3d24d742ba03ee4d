// The file-system agent library's load and unload entries.
#include "ofs_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return AgtLoadModule(PrvOfsModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return AgtUnloadModule(PrvOfsModule());
}
