// Linux loader of modules: opens a module's shared library by its full path with every symbol
// bound at once, runs its load entry and, at unload, its unload entry before closing it.
#include <dlfcn.h>

#include "driver_int.h"
#include "modload.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

constexpr char kLoadEntry[] = "_ModuleLoad";
constexpr char kUnloadEntry[] = "_ModuleUnload";
constexpr uint32_t kLoaderErrorBytes = 256;

typedef uint32_t (*MODULE_ENTRY)(void);

// The loader's error text of the latest failure, cut to 256 bytes.
void TraceLoaderError() {
  const char* error = dlerror();
  if (error == nullptr) return;
  char text[kLoaderErrorBytes];
  Utf8ncpy(text, error, sizeof text);
  Msg(TRACE_CRITICAL, "%s", text);
}

MODULE_ENTRY FindEntry(void* library, const char* name) {
  dlerror();
  return reinterpret_cast<MODULE_ENTRY>(dlsym(library, name));
}

}  // namespace

uint32_t OsdLoadModule(const char* path) {
  char full[SVC_PATH_BYTES];
  Utf8ncpy(full, path, sizeof full);
  // A bare name would make the dynamic loader search its own path; only a full path is opened.
  if (full[0] != '/') return SVC_MODULE_OPEN;
  void* library = dlopen(full, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    TraceLoaderError();
    return SVC_MODULE_OPEN;
  }
  MODULE_ENTRY load = FindEntry(library, kLoadEntry);
  if (load == nullptr) {
    TraceLoaderError();
    dlclose(library);
    return SVC_MODULE_NO_LOAD;
  }
  _tagSYSMOD* registered = nullptr;
  const uint32_t status = PrvRunModuleLoad(load, full, &registered);
  if (status != SVC_OK) {
    dlclose(library);
    return status;
  }
  registered->library = library;
  return SVC_OK;
}

uint32_t OsdUnloadModule(_tagSYSMOD* descriptor) {
  void* library = descriptor->library;
  if (library == nullptr) return SVC_OK;
  MODULE_ENTRY unload = FindEntry(library, kUnloadEntry);
  if (unload != nullptr) SUP_IGNORE_STATUS(unload());
  if (dlclose(library) != 0) TraceLoaderError();
  return SVC_OK;
}
