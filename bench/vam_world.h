// What the shadow-copy benches' in-process node shares: the stand-in world's files (C: as the
// world's folder c, Windows 7, the modules with the volume calls the manager asks for) and the
// node's own catalog object, which a task is made for and a node outside a catalog lacks.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "global_int.h"
#include "handle_int.h"
#include "sup/identity.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace vam_world {

// The world's files in `world`; `moreCalls` are further kernel32 exports the bench needs.
inline bool WriteWorldFiles(const std::filesystem::path& world,
                            std::initializer_list<const char*> moreCalls = {}) {
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
  std::ofstream(world / "version")
      << "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\nproduct=3\n";
  std::string modules =
      "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n"
      "[C:\\Windows\\System32\\vsstrace.dll]\n[C:\\Windows\\System32\\kernel32.dll]\n";
  for (const char* call :
       {"GetVersionExA", "GetProductInfo", "FindFirstVolumeW", "FindNextVolumeW", "FindVolumeClose",
        "FindFirstVolumeMountPointW", "FindNextVolumeMountPointW", "FindVolumeMountPointClose",
        "GetVolumeNameForVolumeMountPointW", "GetVolumePathNameW",
        "GetVolumePathNamesForVolumeNameW"}) {
    modules += std::string("export=") + call + "\n";
  }
  for (const char* call : moreCalls) modules += std::string("export=") + call + "\n";
  std::ofstream out(world / "modules");
  out << modules;
  return static_cast<bool>(out);
}

// Gives the node a catalog object where it has none; an empty text, or what failed.
inline std::string EnsureNodeObject() {
  PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SvcGetGlobalDataEx()->supInstance);
  SVC_GUID node{};
  if (support.status() != SVC_OK) return "no support instance";
  if (SvcGetNodeObjectIdEx(0, &node) != SVC_OK) {
    support->objectId = SVC_GUID{{0x1002, 0xA1B2C3D4, 0x05060708, 0x90}};
  }
  return {};
}

}  // namespace vam_world
