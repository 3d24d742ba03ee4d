// The service control blocks of a fixture root, read and removed as another program reaches
// them: through the key files in the root's /var/run.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <filesystem>
#include <map>
#include <string>

#include "svcctl_int.h"

namespace svcblock_fixture {

constexpr int kKeyProject = 35;

// Every block whose key file lies in the folder, by the program it names.
inline std::map<std::string, SERVICE_CONTROL_BLOCK> Blocks(const std::filesystem::path& run) {
  std::map<std::string, SERVICE_CONTROL_BLOCK> blocks;
  for (const auto& entry : std::filesystem::directory_iterator(run)) {
    const int segment = shmget(ftok(entry.path().c_str(), kKeyProject), 0, 0);
    if (segment == -1) continue;
    void* address = shmat(segment, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1)) continue;
    SERVICE_CONTROL_BLOCK block = *static_cast<const SERVICE_CONTROL_BLOCK*>(address);
    shmdt(address);
    block.programPath[sizeof block.programPath - 1] = 0;
    blocks[block.programPath] = block;
  }
  return blocks;
}

// Removes the blocks whose key files lie in the folder: those a test's service left.
inline void RemoveBlocks(const std::filesystem::path& run) {
  for (const auto& entry : std::filesystem::directory_iterator(run)) {
    const int segment = shmget(ftok(entry.path().c_str(), kKeyProject), 0, 0);
    if (segment != -1) shmctl(segment, IPC_RMID, nullptr);
  }
}

}  // namespace svcblock_fixture
