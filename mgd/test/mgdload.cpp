// The load and unload entries of the test managed-code driver as a library of its own, for a
// node that loads it from its bin folder (never installed).
#include <memory>

#include "mgddriver.h"
#include "sup++/kerror.h"
#include "sup/base.h"
#include "sup/status.h"

namespace {

// Set by the load entry, cleared by the unload entry; the kernel runs them one at a time.
mgd_test::KMgdDriver* g_module = nullptr;

}  // namespace

SUP_EXPORT uint32_t _ModuleLoad(void) {
  try {
    auto driver = std::make_unique<mgd_test::KMgdDriver>();
    driver->Register();
    g_module = driver.release();
    return SVC_OK;
  } catch (KB::KError const& error) {
    return error.GetCcode();
  } catch (...) {
    // Raising the error itself ran out of room.
    return SVC_NO_MEMORY;
  }
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  if (g_module == nullptr) return SVC_OK;
  g_module->Unload();
  delete g_module;
  g_module = nullptr;
  return SVC_OK;
}
