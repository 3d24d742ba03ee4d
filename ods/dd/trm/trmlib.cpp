// The terminal services licensing database agent's library (trm_int.h): tls236.dll and its two
// calls, bound by the probe or, in an instance never probed, at the first use, and kept to the
// module's stop.
#include <mutex>
#include <string>

#include "sup/osdwin.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "trm_int.h"
#include "utl.h"
#include "w32sim/win32.h"

namespace trm {

namespace {

using LibraryCall = uint32_t (*)();

constexpr char kLibrary[] = "\\tls236.dll";
constexpr char kExportCall[] = "ExportTlsDatabaseC";
constexpr char kImportCall[] = "ImportTlsDatabaseC";

// The library and its two calls, bound by the probe and kept to the module's stop.
struct Binding {
  std::mutex lock;
  HMODULE module = nullptr;
  LibraryCall exportCall = nullptr;
  LibraryCall importCall = nullptr;
};

Binding& TheBinding() {
  static Binding binding;
  return binding;
}

void Unbind(Binding& binding) {
  if (binding.module != nullptr) FreeLibrary(binding.module);
  binding.module = nullptr;
  binding.exportCall = nullptr;
  binding.importCall = nullptr;
}

LibraryCall Lookup(HMODULE module, const char* name) {
  return reinterpret_cast<LibraryCall>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Binds the library afresh (binding lock held): 0 when both calls exist, else 59 and nothing
// bound.
uint32_t Bind(Binding& binding) {
  Unbind(binding);
  char system[UTL_PATH_BYTES];
  if (SvcExtGetSystemDirectory(sizeof system, system) == 0) return kStatusDefault;
  void* module = nullptr;
  const std::string path = std::string(system) + kLibrary;
  if (SvcExtLoadLibrary(kTrace, path.c_str(), &module) != SVC_OK || module == nullptr) {
    return kStatusDefault;
  }
  binding.module = static_cast<HMODULE>(module);
  binding.exportCall = Lookup(binding.module, kExportCall);
  binding.importCall = Lookup(binding.module, kImportCall);
  if (binding.exportCall == nullptr || binding.importCall == nullptr) {
    Unbind(binding);
    return kStatusDefault;
  }
  return SVC_OK;
}

}  // namespace

uint32_t BindLibrary(bool again) {
  Binding& binding = TheBinding();
  const std::lock_guard<std::mutex> hold(binding.lock);
  if (!again && binding.module != nullptr) return SVC_OK;
  const uint32_t status = Bind(binding);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Trm: Unable to bind the calls of tls236.dll (%ld)",
        static_cast<long>(status));
  }
  return status;
}

uint32_t CallLibrary(bool import, uint32_t* code) {
  if (const uint32_t status = BindLibrary(false)) return status;
  Binding& binding = TheBinding();
  LibraryCall call = nullptr;
  {
    const std::lock_guard<std::mutex> hold(binding.lock);
    call = import ? binding.importCall : binding.exportCall;
  }
  // A stop between the bind and here leaves no call to make.
  if (call == nullptr) return kStatusDefault;
  *code = call();
  return SVC_OK;
}

void ReleaseLibrary() {
  Binding& binding = TheBinding();
  const std::lock_guard<std::mutex> hold(binding.lock);
  Unbind(binding);
}

}  // namespace trm
