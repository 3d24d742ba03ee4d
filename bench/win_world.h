// A world of the Win32 stand-in for the Windows classes' benchmarks: a temporary folder that
// the benchmark fills, opened as the process's world with the kernel's memory and handles
// started for the class layer (its threads and work pool too, where asked), made once for the
// whole run and removed at its end.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "kernel_int.h"
#include "osd_int.h"
#include "sup++/kmemorytracker.h"
#include "sup/status.h"
#include "w32sim/world.h"

namespace win_world {

class WorldFolder {
 public:
  explicit WorldFolder(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
    directory = mkdtemp(pattern.data());
  }
  ~WorldFolder() {
    W32SimCloseWorld();
    std::error_code error;
    std::filesystem::remove_all(directory, error);
  }
  WorldFolder(const WorldFolder&) = delete;
  WorldFolder& operator=(const WorldFolder&) = delete;

  // Opens the filled folder as the world and starts the kernel's pieces; false where one fails.
  bool Start(bool threads) {
    started = OsdInitSemaphoreManager() == SVC_OK && OsdInitMemoryManager() == SVC_OK &&
              PrvInitMemoryManager() == SVC_OK && PrvInitHandleManager() == SVC_OK &&
              W32SimOpenWorld(directory.c_str()) == ERROR_SUCCESS;
    if (started && threads) {
      started = OsdInitEnvironmentManager() == SVC_OK && PrvInitSemaphoreManager() == SVC_OK &&
                PrvInitThreadManager() == SVC_OK && PrvInitWorkManager() == SVC_OK;
    }
    if (started) SupMemoryTracker = new KB::KMemoryTracker(false);
    return started;
  }

  std::filesystem::path directory;
  bool started = false;
};

// The run's one world of the benchmark's type, removed when the program ends.
template <typename World>
World& TheWorld() {
  static World* world = [] {
    auto* made = new World;
    std::atexit([] { delete &TheWorld<World>(); });
    return made;
  }();
  return *world;
}

}  // namespace win_world
