// Modules: registration of module descriptors, finding or loading a module by its short name
// (built-in, already loaded, or a library in the program directory, with the fallback "unk"),
// shared use through pins on the MODULE handle, and unloading with the last pin. It sits with
// the instance manager, whose instances pin their module and which a module's unload stops.
//
// Lock order: the module lock is taken before any instance's pin and before the handle
// groups' locks; no other kernel lock is held while it is taken.
#include "sup/module.h"

#include <atomic>

#include "driver_int.h"
#include "handle_int.h"
#include "osd_int.h"
#include "semaphore_int.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/format.h"
#include "sup/handle.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

constexpr char kFallbackModule[] = "unk";
constexpr char kLockName[] = "Sup: Module load/unload lock";

struct ModuleState {
  uint32_t starts;  // manager starts not yet stopped; on the kernel's start-up thread
  std::atomic<SVC_HANDLE> lock;
  // The holder of the lock and how often it took it; the depth is the holder's own.
  std::atomic<uint32_t> holder;
  uint32_t depth;
  // The module registered last, under the lock.
  _tagSYSMOD* registered;
};

constinit ModuleState g_modules{};

using PinnedModule = PrvPinned<_tagSYSMOD, HANDLE_TYPE_MODULE>;

void RaiseModuleEvent(uint32_t eventId, const char* shortName, SVC_HANDLE handle) {
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_PUTF8;
  arguments[0].value.text = shortName;
  arguments[1].type = SVC_VT_HANDLE;
  arguments[1].value.handle = handle;
  SUP_IGNORE_STATUS(SvcRaiseEvent(eventId, arguments));
}

// An already registered module of that short name, pinned for the caller.
bool FindRegistered(const char* shortName, SVC_HANDLE* handle, _tagSYSMOD** descriptor) {
  SVC_HANDLE next = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_MODULE, &next) == SVC_OK) {
    PinnedModule found(next);
    if (found.status() != SVC_OK) continue;
    if (Utf8icmp(found->shortName, shortName) == 0) {
      *handle = next;
      *descriptor = found.release();
      return true;
    }
  }
  return false;
}

// The library's full path: the directory part of the name (beneath the program directory
// when relative), else the program directory, and the file name of the pattern.
uint32_t BuildLibraryPath(const char* directory, const char* shortName, char* path) {
  char file[SVC_PATH_BYTES];
  // The OS layer's pattern: the Windows build's modules are "krwin<name>.dll", never the
  // Linux files of the same short name.
  Txtsnprintf(file, sizeof file, PrvGetOsIdentity()->modulePattern, shortName);
  uint32_t status = SvcExpandString(sizeof file, file);
  if (status != SVC_OK) return status;
  if (directory[0] == '/') return SvcCopyAndAppendPathEntry(directory, file, SVC_PATH_BYTES, path);
  status = SvcGetPathMap(PATH_MAP_PROGRAM, SVC_PATH_BYTES, path);
  if (status == SVC_OK) status = SvcAppendPathEntry(directory, SVC_PATH_BYTES, path);
  if (status == SVC_OK) status = SvcAppendPathEntry(file, SVC_PATH_BYTES, path);
  return status;
}

// Makes the module registered last usable and hands it out pinned.
uint32_t TakeRegistered(uint32_t addFlags, SVC_HANDLE* handle, _tagSYSMOD** descriptor) {
  _tagSYSMOD* registered = g_modules.registered;
  if (registered == nullptr) return SVC_MODULE_NO_LOAD;
  SVC_HANDLE moduleHandle = registered->moduleHandle;
  uint32_t status = SvcSetHandleReady(HANDLE_TYPE_MODULE, moduleHandle);
  if (status != SVC_OK) return status;
  PinnedModule pin(moduleHandle);
  if (pin.status() != SVC_OK) return pin.status();
  registered->flags |= addFlags;
  *handle = moduleHandle;
  *descriptor = registered;
  pin.release();
  RaiseModuleEvent(SVC_EVENT_MODULE_LOADED, registered->shortName, moduleHandle);
  return SVC_OK;
}

uint32_t FindOrLoad(const char* name, SVC_HANDLE* handle, _tagSYSMOD** descriptor) {
  char directory[SVC_PATH_BYTES];
  char shortName[MODULE_NAME_BYTES];
  uint32_t status = SvcParsePath(name, sizeof directory, directory);
  if (status == SVC_OK) status = SvcParseFileName(name, sizeof shortName, shortName);
  if (status != SVC_OK) return status;
  if (FindRegistered(shortName, handle, descriptor)) {
    Msg(TRACE_MODULE, "Mod: Driver %s is already loaded, reusing module", shortName);
    return SVC_OK;
  }
  g_modules.registered = nullptr;
  uint32_t addFlags = 0;
  _tagSYSMOD* builtIn = PrvGetBuiltInModule(shortName);
  if (builtIn != nullptr) {
    status = SvcRegisterModule(builtIn);
    addFlags = MODULE_FLAG_BUILT_IN;
  } else {
    char path[SVC_PATH_BYTES];
    status = BuildLibraryPath(directory, shortName, path);
    if (status == SVC_OK) status = OsdLoadModule(path);
    if (status != SVC_OK) {
      Msg(TRACE_CRITICAL, "Ins: Driver %s could not be loaded", shortName);
      Msg(TRACE_CRITICAL, SvcGetMessagePtr(MSG_INSTANCE_STATUS), static_cast<long>(status),
          SvcGetErrorMessage(status));
      return FindOrLoad(kFallbackModule, handle, descriptor);
    }
  }
  if (status == SVC_OK) status = TakeRegistered(addFlags, handle, descriptor);
  if (status == SVC_OK) {
    Msg(TRACE_MODULE, "Mod: Driver %s has been loaded", shortName);
  } else {
    Msg(TRACE_CRITICAL, "Mod: Driver %s could not be loaded", shortName);
  }
  return status;
}

void ReleaseModuleHandle(SVC_HANDLE handle) {
  SUP_IGNORE_STATUS(SvcSetHandleNotReadyEx(HANDLE_TYPE_MODULE, handle, nullptr));
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_MODULE, handle));
}

// The last pin is gone and the handle is withdrawn: announce, unload and free it.
void Unload(SVC_HANDLE handle, _tagSYSMOD* descriptor) {
  char shortName[MODULE_NAME_BYTES];
  Utf8ncpy(shortName, descriptor->shortName, sizeof shortName);
  RaiseModuleEvent(SVC_EVENT_MODULE_UNLOADED, shortName, handle);
  Msg(TRACE_MODULE, "Mod: Driver %s has been unloaded", shortName);
  if ((descriptor->flags & MODULE_FLAG_BUILT_IN) != 0) {
    descriptor->moduleHandle = 0;
  } else {
    // The descriptor lives in the library: it is not touched after this.
    SUP_IGNORE_STATUS(OsdUnloadModule(descriptor));
  }
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_MODULE, handle));
}

uint32_t ReleaseLocked(SVC_HANDLE handle, _tagSYSMOD** descriptor) {
  if (descriptor == nullptr) return SVC_BAD_ARGUMENT;
  _tagSYSMOD* pinned = *descriptor;
  uint32_t status = PinnedModule::Adopt(handle, pinned).reset();
  if (status != SVC_OK) return status;
  *descriptor = nullptr;
  void* object = nullptr;
  status = SvcSetHandleNotReadyEx(HANDLE_TYPE_MODULE, handle, &object);
  if (status == SVC_STILL_PINNED) {
    Msg(TRACE_MODULE, "Mod: Driver %s is still in use, remaining loaded", pinned->shortName);
    return SVC_OK;
  }
  if (status != SVC_OK) return status;
  Unload(handle, static_cast<_tagSYSMOD*>(object));
  return SVC_OK;
}

}  // namespace

// ---- Internal ----

uint32_t PrvInitModuleManager(void) {
  if (g_modules.starts != 0) {
    ++g_modules.starts;
    return SVC_OK;
  }
  SVC_HANDLE lock = 0;
  uint32_t status = SvcAllocateResourceLock(kLockName, &lock);
  if (status != SVC_OK) return status;
  status = PrvInitInstanceManager();
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseResourceLock(lock));
    return status;
  }
  g_modules.lock.store(lock);
  g_modules.starts = 1;
  return SVC_OK;
}

uint32_t PrvDeinitModuleManager(void) {
  if (g_modules.starts == 0 || --g_modules.starts != 0) return SVC_OK;
  PrvDeinitInstanceManager();
  SUP_IGNORE_STATUS(SvcReleaseResourceLock(g_modules.lock.exchange(0)));
  return SVC_OK;
}

bool PrvLockModules(void) {
  SVC_HANDLE lock = g_modules.lock.load();
  if (lock == 0) return false;
  uint32_t self = SvcGetCurrentThreadIdEx();
  if (g_modules.holder.load() == self) {
    ++g_modules.depth;
    return true;
  }
  if (SvcLockResource(lock) != SVC_OK) return false;
  g_modules.holder.store(self);
  g_modules.depth = 1;
  return true;
}

void PrvUnlockModules(void) {
  if (--g_modules.depth != 0) return;
  g_modules.holder.store(0);
  PrvUnlockResourceOrDie(g_modules.lock.load());
}

void PrvForgetRegisteredModule(void) {
  g_modules.registered = nullptr;
}

_tagSYSMOD* PrvGetRegisteredModule(void) {
  return g_modules.registered;
}

// ---- Exported ----

uint32_t SvcRegisterModule(_tagSYSMOD* module) {
  if (module == nullptr || module->shortName == nullptr || module->shortName[0] == 0 ||
      module->moduleHandle != 0) {
    return SVC_BAD_ARGUMENT;
  }
  SVC_HANDLE handle = 0;
  void* object = module;
  uint32_t status = SvcAllocateHandle(HANDLE_TYPE_MODULE, 0, module->shortName, &handle, &object);
  if (status != SVC_OK) return status;
  module->moduleHandle = handle;
  g_modules.registered = module;
  return SVC_OK;
}

uint32_t SvcDeregisterModule(_tagSYSMOD* module) {
  if (module == nullptr || module->moduleHandle == 0) return SVC_OK;
  PrvReleaseInstancesOfModule(module->moduleHandle);
  ReleaseModuleHandle(module->moduleHandle);
  module->moduleHandle = 0;
  if (g_modules.registered == module) g_modules.registered = nullptr;
  return SVC_OK;
}

uint32_t SvcAllocateModule(const char* name, SVC_HANDLE* module, _tagSYSMOD** descriptor) {
  if (name == nullptr || module == nullptr || descriptor == nullptr) return SVC_BAD_ARGUMENT;
  Msg(TRACE_MODULE, "Mod: Allocating module %s", name);
  if (!PrvLockModules()) return SVC_NOT_HANDLED;
  char expanded[MODULE_NAME_BYTES];
  Utf8ncpy(expanded, name, sizeof expanded);
  uint32_t status = SvcExpandString(sizeof expanded, expanded);
  Msg(TRACE_MODULE, "Mod: Expanded module name is %s", expanded);
  if (status == SVC_OK) status = FindOrLoad(expanded, module, descriptor);
  Msg(TRACE_MODULE, "Mod: Module load result %s:%e", expanded, status);
  PrvUnlockModules();
  return status;
}

// The module lock is held here too: otherwise an allocation could find and pin a module
// whose library this release is closing.
uint32_t SvcReleaseModule(SVC_HANDLE module, _tagSYSMOD** descriptor) {
  bool locked = PrvLockModules();
  uint32_t status = ReleaseLocked(module, descriptor);
  if (locked) PrvUnlockModules();
  return status;
}
