// The stand-in's WOW64 test: whether the process is a 32-bit one on 64-bit Windows, as the
// world's identity says ([process] wow64=yes); and the file-system redirection such a process
// switches off and back on, per thread.
#include <mutex>

#include "w32sim/registry.h"
#include "w32sim/system.h"
#include "w32sim_int.h"

namespace {

// The old values the disable hands out: the redirection was on, or off already.
char redirectionWasOn;
char redirectionWasOff;
thread_local bool redirectionOff = false;

bool UnderWow64(w32sim::World& world) {
  return world.files["identity"].Value("process", "wow64") == "yes";
}

}  // namespace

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
  *wow64 = UnderWow64(world) ? TRUE : FALSE;
  return TRUE;
}

BOOL Wow64DisableWow64FsRedirection(LPVOID* oldValue) {
  const std::lock_guard<std::mutex> lock(w32sim::WorldLock());
  w32sim::World& world = w32sim::CurrentWorld();
  if (const DWORD error = w32sim::EnterCall("Wow64DisableWow64FsRedirection")) {
    SetLastError(error);
    return FALSE;
  }
  if (oldValue == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!UnderWow64(world)) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  *oldValue = redirectionOff ? &redirectionWasOff : &redirectionWasOn;
  redirectionOff = true;
  return TRUE;
}

BOOL Wow64RevertWow64FsRedirection(LPVOID oldValue) {
  const std::lock_guard<std::mutex> lock(w32sim::WorldLock());
  w32sim::World& world = w32sim::CurrentWorld();
  if (const DWORD error = w32sim::EnterCall("Wow64RevertWow64FsRedirection")) {
    SetLastError(error);
    return FALSE;
  }
  if (oldValue != &redirectionWasOn && oldValue != &redirectionWasOff) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!UnderWow64(world)) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  redirectionOff = oldValue == &redirectionWasOff;
  return TRUE;
}

BOOL W32SimIsFsRedirectionDisabled(void) {
  return redirectionOff ? TRUE : FALSE;
}
