// The stand-in's registry calls beyond the key and value set of registry.cpp.
#include <mutex>

#include "w32sim/registry.h"
#include "w32sim_int.h"

namespace {

bool IsPredefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
         key == HKEY_USERS || key == HKEY_CURRENT_CONFIG;
}

}  // namespace

LSTATUS RegFlushKey(HKEY key) {
  const std::lock_guard<std::mutex> lock(w32sim::WorldLock());
  w32sim::World& world = w32sim::CurrentWorld();
  if (const DWORD error = w32sim::EnterCall("RegFlushKey")) return static_cast<LSTATUS>(error);
  if (IsPredefined(key) || world.keys.count(key) != 0) return ERROR_SUCCESS;
  return ERROR_INVALID_HANDLE;
}
