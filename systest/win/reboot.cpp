// The restart of a stand-in world for the end-to-end tests (never installed): with no node
// running on it, the world named by KR_W32SIM_WORLD goes through its reboot, which puts the
// pending replacements of its hives and files in place. Says "rebooted", or "failed ERROR"
// (exit code 1).
#include <cstdio>
#include <cstdlib>

#include "w32sim/file.h"
#include "w32sim/world.h"

int main() {
  const char* world = std::getenv("KR_W32SIM_WORLD");
  DWORD error = world == nullptr ? ERROR_PATH_NOT_FOUND : W32SimOpenWorld(world);
  if (error == ERROR_SUCCESS) error = W32SimRebootWorld();
  if (error == ERROR_SUCCESS) error = W32SimSaveWorld();
  W32SimCloseWorld();
  if (error != ERROR_SUCCESS) {
    std::printf("failed %lu\n", static_cast<unsigned long>(error));
    return 1;
  }
  std::printf("rebooted\n");
  return 0;
}
