// The node the shadow-copy manager's fuzz targets run on: a stand-in world of Windows 6.1, the
// kernel, the data stream and the manager started in process, and a stream object to name.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ods_fuzz_node.h"
#include "odsx_int.h"
#include "odsxobj_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/module.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "vam_int.h"
#include "w32sim/world.h"

namespace vam_fuzz_node {

namespace fs = std::filesystem;
using ods_fuzz_node::Require;

// Handles that Start fills in and its caller keeps: the data stream's instance and the manager's,
// the latter being what Manager takes. Nothing here stops or closes either one.
struct Node {
  SVC_HANDLE ods = 0;
  SVC_HANDLE v60 = 0;
};

// `files` are further files of the world, by name.
inline Node Start(const char* program,
                  std::vector<std::pair<std::string, std::string>> const& files = {}) {
  const fs::path path = ods_fuzz_node::PrepareTree(program);
  // Without an overwrite option copy_file throws if the target exists, so the tree must not
  // already hold this message file.
  fs::copy_file(ods_fuzz_node::BinDirectory() / "krxxxvam.msg",
                path.parent_path() / "resource" / "krxxxvam.msg");
  const fs::path world = fs::path(ods_fuzz_node::Folder()) / "world";
  // Creates the world folder along with its drive folder; the streams below would otherwise fail
  // to open without any error.
  fs::create_directories(world / "c");
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "version") << "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\n";
  std::ofstream(world / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n";
  // Written after the fixed files, so an entry named "version" replaces the 6.1 one above. A name
  // in a subfolder needs that folder to exist already.
  for (auto const& [name, text] : files) std::ofstream(world / name) << text;
  Require(W32SimOpenWorld(world.c_str()) == ERROR_SUCCESS);
  // Named so that the pointer in the argument array stays valid through SvcInitialize.
  const std::string text = path.string();
  const char* arguments[] = {text.c_str()};
  Require(SvcInitialize(ods_fuzz_node::kKernelFlags, 1, arguments) == SVC_OK);
  Require(PrvInitModuleManager() == SVC_OK);
  ods_fuzz_node::RegisterInProcess(PrvOdsModuleInfo());
  Node node;
  SVC_HANDLE profile = 0;
  // The profile is needed only to allocate and start the stream instance, and is closed straight
  // after.
  Require(SvcOpenProfile(PATH_MAP_CONFIG, "odsfuzz.ini", nullptr, &profile) == SVC_OK);
  Require(SvcAllocateAndStartInstance(profile, 0, INSTANCE_ANY, "ods", "ods", &node.ods) == SVC_OK);
  Require(SvcCloseProfile(profile) == SVC_OK);
  Require(vam::LoadDriver() == SVC_OK);
  auto* module = const_cast<_tagSYSMOD*>(vam::Driver()->GetModule());
  // The driver's module is marked ready and flagged before the manager instance is allocated from
  // it.
  Require(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle) == SVC_OK);
  module->flags |= MODULE_FLAG_BUILT_IN;
  Require(SvcAllocateInstance(0, INSTANCE_ANY, vam::kShortName, "v601", &node.v60) == SVC_OK);
  Require(SvcStartInstance(node.v60, 0) == SVC_OK);
  return node;
}

// The manager instance's object.
inline vam::KManager* Manager(SVC_HANDLE v60) {
  void* record = nullptr;
  Require(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, v60, &record) == SVC_OK);
  auto* manager =
      dynamic_cast<vam::KManager*>(KB::KInstance::FromRecord(static_cast<_tagSYSINS*>(record)));
  // The record is put back before the null check and before returning, so the caller gets a plain
  // pointer with no hold on the instance.
  Require(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, v60, &record) == SVC_OK);
  Require(manager != nullptr);
  manager->JoinInitialize();
  return manager;
}

}  // namespace vam_fuzz_node
