// The Windows file-system agent's load and unload entries and its message catalog's.
#include "sup/message.h"
#include "wofs_int.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return AgtLoadModule(PrvWofsModule());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return AgtUnloadModule(PrvWofsModule());
}

SUP_EXPORT uint32_t PrvOfsLoadMessage(void) {
  return SvcLoadMessage(wofs::kMessageGroup, "xxxofs");
}

SUP_EXPORT uint32_t PrvOfsUnloadMessage(void) {
  return SvcUnloadMessage(wofs::kMessageGroup);
}
