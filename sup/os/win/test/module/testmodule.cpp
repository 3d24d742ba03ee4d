// A module file for the Windows loader's tests: its load entry answers the status it is built
// with, or it has none; its unload entry counts its calls.
#include <cstdint>

#define KR_TEST_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
uint32_t gUnloads = 0;
}

#ifndef KR_MODULE_NO_ENTRY
KR_TEST_MODULE_EXPORT uint32_t _ModuleLoad(void) {
  return KR_MODULE_STATUS;
}
#endif

KR_TEST_MODULE_EXPORT uint32_t _ModuleUnload(void) {
  return ++gUnloads;
}

KR_TEST_MODULE_EXPORT uint32_t ModuleUnloads(void) {
  return gUnloads;
}
