// The older disk format's driver library: load and unload entries.
#include "dsk_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return DrvLoadModule(PrvDskModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return DrvUnloadModule(PrvDskModule());
}
