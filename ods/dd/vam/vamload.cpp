// The shadow-copy agent manager's load and unload entries.
#include "vam_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return vam::LoadDriver();
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return vam::UnloadDriver();
}
