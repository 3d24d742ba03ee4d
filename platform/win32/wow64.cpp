// The stand-in's WOW64 test: whether the process is a 32-bit one on 64-bit Windows, as the
// world's identity says ([process] wow64=yes).
#include <mutex>

#include "w32sim/registry.h"
#include "w32sim/system.h"
#include "w32sim_int.h"

BOOL IsWow64Process(HANDLE process, BOOL* wow64) {
  if (wow64 == nullptr || process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const std::lock_guard<std::mutex> lock(w32sim::WorldLock());
  w32sim::World& world = w32sim::CurrentWorld();
  if (const DWORD error = w32sim::EnterCall("IsWow64Process")) {
    SetLastError(error);
    return FALSE;
  }
  *wow64 = world.files["identity"].Value("process", "wow64") == "yes" ? TRUE : FALSE;
  return TRUE;
}
