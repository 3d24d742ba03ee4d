// The system-state agent's load and unload entries and its message catalog's.
#include "sup/message.h"
#include "sys_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return AgtLoadModule(PrvSysModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return AgtUnloadModule(PrvSysModule());
}

SUP_EXPORT uint32_t PrvSysLoadMessage(void) {
  return SvcLoadMessage(sys::kMessageGroup, "xxxsys");
}

SUP_EXPORT uint32_t PrvSysUnloadMessage(void) {
  return SvcUnloadMessage(sys::kMessageGroup);
}
