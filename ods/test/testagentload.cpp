// The load and unload entries of the test agent as the module library libkrlinzods.so, which
// the end-to-end tests install into a node's tree beside the data stream module.
#include "sup/module.h"
#include "testagent.h"

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return SvcRegisterModule(testagent::Module());
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  const uint32_t status = SvcDeregisterModule(testagent::Module());
  testagent::Unload();
  return status;
}
