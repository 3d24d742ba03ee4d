// The simulator's module libkrlinssm.so: the OS layer loads it when the system profile names
// a world, and hands it the world's directory and the root prefix; the module reads the world
// (an empty one when the directory holds none yet), serves the SCSI generic seam from it and
// saves it whenever the last open node is closed and when the module goes.
#include <cerrno>
#include <new>
#include <string>

#include "sup/module.h"
#include "sup/osdsg.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "world.h"

namespace {

scsisim::World* g_world = nullptr;
std::string* g_directory = nullptr;

const char* TextOf(const SVC_VARIANT& variant) {
  return variant.type == SVC_VT_PUTF8 && variant.value.text != nullptr ? variant.value.text
                                                                       : nullptr;
}

uint32_t OpenWorld(SVC_VARIANT* arguments) {
  if (g_world != nullptr) return SVC_OK;
  const char* directory = arguments != nullptr ? TextOf(arguments[0]) : nullptr;
  const char* root = arguments != nullptr ? TextOf(arguments[1]) : nullptr;
  if (directory == nullptr || root == nullptr) return SVC_BAD_ARGUMENT;
  auto* world = new (std::nothrow) scsisim::World(root);
  auto* kept = new (std::nothrow) std::string(directory);
  if (world == nullptr || kept == nullptr) {
    delete world;
    delete kept;
    return SVC_NO_MEMORY;
  }
  const int error = world->Load(directory);
  if (error != 0 && error != ENOENT) {
    Msg(TRACE_CRITICAL, "Ssm: The world in %s cannot be read (%d)", directory, error);
    delete world;
    delete kept;
    return SVC_BAD_ARGUMENT;
  }
  world->SaveOnLastClose(directory);
  world->Attach();
  g_world = world;
  g_directory = kept;
  return SVC_OK;
}

uint32_t SsmIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  if (instance != nullptr || code != OSD_SG_IOCMD_OPEN_WORLD) return SVC_NOT_HANDLED;
  try {
    return OpenWorld(arguments);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    return SVC_BAD_ARGUMENT;
  }
}

_tagSYSMOD g_module = {0,
                       DRIVER_TYPE_UNKNOWN,
                       0,
                       OSD_SG_SIMULATOR_MODULE,
                       0,
                       "$product$ Simulated SCSI Targets",
                       "$copyright1$",
                       "$copyright2$",
                       SsmIoCommand,
                       nullptr,
                       nullptr,
                       0,
                       nullptr,
                       nullptr};

}  // namespace

SUP_EXPORT uint32_t _ModuleLoad(void) {
  SUP_IGNORE_STATUS(SvcRegisterModule(&g_module));
  return SVC_OK;
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  if (g_world != nullptr) {
    g_world->Detach();
    if (g_world->Save(*g_directory) != 0) Msg(TRACE_CRITICAL, "Ssm: The world was not saved");
  }
  delete g_world;
  delete g_directory;
  g_world = nullptr;
  g_directory = nullptr;
  SUP_IGNORE_STATUS(SvcDeregisterModule(&g_module));
  return SVC_OK;
}
