// The machine agent's load and unload entries and its message catalog's.
#include "mac_int.h"
#include "sup/message.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return AgtLoadModule(PrvMacModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return AgtUnloadModule(PrvMacModule());
}

SUP_EXPORT uint32_t PrvMacLoadMessage(void) {
  return SvcLoadMessage(mac::kMessageGroup, "xxxmac");
}

SUP_EXPORT uint32_t PrvMacUnloadMessage(void) {
  return SvcUnloadMessage(mac::kMessageGroup);
}
