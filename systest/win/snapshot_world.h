// The world of a Windows-build node whose shadow-copy agent manager runs beside the file-system
// agent: the system libraries with the volume calls the manager lists the machine's volumes by,
// the volumes by their unique names, and the manager's module in the node's profile.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "catalog_fixture.h"
#include "win_node.h"

namespace snapshot_world {

namespace fs = std::filesystem;

// A writer the manager's table keeps enabled when no object of a task selects it.
constexpr char kWriterId[] = "{cd3f2362-8bef-46c7-9181-d62844cdc062}";

// The world's files the manager needs beside the volumes the layout makes.
inline void LayWorld(const fs::path& world) {
  // The system libraries as the layout writes them, kernel32.dll with the volume calls.
  std::string modules =
      "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n"
      "[C:\\Windows\\System32\\kernel32.dll]\n";
  for (const char* call :
       {"GetVersionExA", "GetProductInfo", "CreateToolhelp32Snapshot", "Module32First",
        "Module32Next", "CreateSymbolicLinkW", "DeleteVolumeMountPointW",
        "GetVolumeNameForVolumeMountPointW", "GetVolumePathNameW", "FindFirstVolumeW",
        "FindNextVolumeW", "FindVolumeClose", "FindFirstVolumeMountPointW",
        "FindNextVolumeMountPointW", "FindVolumeMountPointClose",
        "GetVolumePathNamesForVolumeNameW"}) {
    modules += std::string("export=") + call + "\n";
  }
  std::ofstream(world / "modules") << modules;
  // The volumes by their unique names, as the volume list and the snapshots name them.
  std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
                                     << "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\n"
                                     << "[{e0000000-0000-0000-0000-00000000000e}]\nletter=E\n";
}

// The manager's module and its messages in the laid-out node's tree, loaded after the
// file-system agent.
inline void AddManager(const fs::path& windowsTree) {
  fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxvam.msg",
                windowsTree / "bin" / "win" / "resource" / "krxxxvam.msg",
                fs::copy_options::overwrite_existing);
  win_node::AddAgentModule(windowsTree, fs::path(KR_WIN_BIN_DIR) / "krwinv60.dll", "v60");
}

// The snapshots the world's shadow-copy service holds.
inline size_t Snapshots(const fs::path& world) {
  const fs::path shadow = world / "shadow";
  if (!fs::exists(shadow)) return 0;
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(shadow)) count += entry.is_directory();
  return count;
}

}  // namespace snapshot_world
