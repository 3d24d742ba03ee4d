// Kernel set-up of the fuzz targets over the device controller: an install tree of their own
// in a temporary folder (removed at exit) with the message catalogs and a device profile, the
// kernel, the controller's module and the test drives registered in the process, and a
// catalog that refuses every call, so that nothing leaves the process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "driver_int.h"
#include "memdrive.h"
#include "refusing_catalog.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/module.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/service.h"
#include "sup/status.h"

namespace fuzz_dcs {

namespace fs = std::filesystem;

inline void Require(bool condition) {
  if (!condition) std::abort();
}

inline char* g_folder = nullptr;

inline void RemoveFolder() {
  std::error_code ignored;
  fs::remove_all(g_folder, ignored);
}

inline fs::path BinDirectory() {
  const char* given = std::getenv("KR_BIN_DIR");
  if (given != nullptr) return given;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
}

// The tree under `folder` (a mkdtemp pattern that lives as long as the process): the catalogs
// in the program directory's resource folder, the system profile and "dcsfuzz.ini" with the
// given modules section. The program's path in it is the result.
inline std::string PrepareTree(char* folder, const char* program, const char* modules) {
  Require(mkdtemp(folder) != nullptr);
  g_folder = folder;
  std::atexit(&RemoveFolder);
  const fs::path root = folder;
  const fs::path directory = root / "lin" / "x86_64";
  fs::create_directories(directory / "resource");
  for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg", "krxxxdcs.msg"}) {
    fs::copy_file(BinDirectory() / catalog, directory / "resource" / catalog);
  }
  const fs::path config = root / "config";
  fs::create_directories(config);
  Require(SvcSetPathMap(PATH_MAP_CONFIG, config.c_str()) == SVC_OK);
  std::ofstream(config / "krconfig.ini")
      << "[debug]\ndebugOutput=\n[configuration]\nnodeName=fuzznode\n";
  std::ofstream(config / "dcsfuzz.ini") << "[modules]\n" << modules;
  return (directory / program).string();
}

// The kernel and the controller with the profile's drives; `extra` (may be null) is one more
// module descriptor of the process, registered before the controller starts. The controller's
// instance is the result.
inline SVC_HANDLE StartNode(char* folder, const char* program, const char* modules,
                            _tagSYSMOD* extra) {
  const std::string path = PrepareTree(folder, program, modules);
  const char* arguments[] = {path.c_str()};
  Require(SvcInitialize(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM, 1, arguments) == SVC_OK);
  Require(PrvInitModuleManager() == SVC_OK);
  Require(memdrive::RegisterInProcess(PrvDcsModuleInfo()) == SVC_OK);
  Require(memdrive::Register() == SVC_OK);
  if (extra != nullptr) Require(memdrive::RegisterInProcess(extra) == SVC_OK);
  PrvDcsSetCatalogCalls(&refusing_catalog::kCalls);
  SVC_HANDLE profile = 0;
  SVC_HANDLE dcs = 0;
  Require(SvcOpenProfile(PATH_MAP_CONFIG, "dcsfuzz.ini", nullptr, &profile) == SVC_OK);
  Require(SvcAllocateAndStartInstance(profile, 0, INSTANCE_ANY, "dcs", "dcs", &dcs) == SVC_OK);
  Require(SvcCloseProfile(profile) == SVC_OK);
  return dcs;
}

inline SVC_HANDLE Instance(const char* name) {
  SVC_HANDLE found = 0;
  Require(SvcFindInstanceEx(name, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY, INSTANCE_ANY,
                            INSTANCE_ANY, nullptr, 0, &found) == SVC_OK);
  return found;
}

}  // namespace fuzz_dcs
