// The continuous-protection filter plug-in's load and unload entries.
#include "tqz_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return tqz::LoadDriver();
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return tqz::UnloadDriver();
}
