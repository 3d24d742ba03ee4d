// Windows layer: modules are DLLs, loaded by their path in the ANSI code page; their load entry
// registers them, and the library stays loaded until the module's unload. Raw memory comes from
// the run-time heap, or whole pages of virtual memory for page-aligned requests.
#include <cstdlib>
#include <cstring>

#include "driver_int.h"
#include "memory_int.h"
#include "modload.h"
#include "oswin_int.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr char kLoadEntry[] = "_ModuleLoad";
constexpr char kUnloadEntry[] = "_ModuleUnload";
// A module path in the ANSI code page, terminator included.
constexpr uint32_t kModulePathBytes = 4096;
// Allocation kind bit 0 asks for page-aligned virtual memory.
constexpr uint32_t kPageAligned = 0x1;
constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kHeapAlignment = 8;

typedef uint32_t (*MODULE_ENTRY)(void);

MODULE_ENTRY Entry(HMODULE library, const char* name) {
  return reinterpret_cast<MODULE_ENTRY>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

// The path in code page 1252; false where a character has no byte there or it does not fit.
bool AnsiPath(const char* path, std::string* single) {
  std::u16string wide;
  if (oswin::WideFromUtf8(path, &wide) != SVC_OK) return false;
  char bytes[kModulePathBytes];
  BOOL lost = FALSE;
  const int length =
      WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, bytes, sizeof bytes, nullptr, &lost);
  if (length == 0 || lost) return false;
  single->assign(bytes);
  return true;
}

}  // namespace

uint32_t OsdLoadModule(const char* path) {
  std::string single;
  HMODULE library = nullptr;
  if (path != nullptr && AnsiPath(path, &single)) {
    library = LoadLibraryA(single.c_str());
  } else {
    SetLastError(ERROR_INVALID_NAME);
  }
  if (library == nullptr) {
    Msg(TRACE_CRITICAL, "Msg: Failed to load library %s Last error: %lu",
        path != nullptr ? path : "", static_cast<unsigned long>(GetLastError()));
    return SVC_MODULE_OPEN;
  }
  const MODULE_ENTRY load = Entry(library, kLoadEntry);
  if (load == nullptr) {
    Msg(TRACE_CRITICAL, "Msg: Failed to get proc address of function %s Last error: %lu",
        kLoadEntry, static_cast<unsigned long>(GetLastError()));
    FreeLibrary(library);
    return SVC_MODULE_NO_LOAD;
  }
  _tagSYSMOD* registered = nullptr;
  const uint32_t status = PrvRunModuleLoad(load, path, &registered);
  if (status != SVC_OK) {
    FreeLibrary(library);
    return status;
  }
  registered->library = library;
  return SVC_OK;
}

uint32_t OsdUnloadModule(_tagSYSMOD* descriptor) {
  auto* library = static_cast<HMODULE>(descriptor->library);
  if (library == nullptr) return SVC_OK;
  if (const MODULE_ENTRY unload = Entry(library, kUnloadEntry)) SUP_IGNORE_STATUS(unload());
  FreeLibrary(library);
  return SVC_OK;
}

uint32_t OsdGetMemoryAlignment(uint32_t, uint32_t kind, uint32_t* alignment) {
  *alignment = (kind & kPageAligned) != 0 ? kPageBytes : kHeapAlignment;
  return SVC_OK;
}

uint32_t OsdAllocateMemory(uint64_t size, uint32_t kind, void** pointer) {
  if ((kind & kPageAligned) != 0) {
    *pointer = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  } else {
    *pointer = std::malloc(size);
  }
  if (*pointer == nullptr) return SVC_NO_MEMORY;
  std::memset(*pointer, 0, size);
  return SVC_OK;
}

uint32_t OsdReleaseMemory(uint32_t kind, void* pointer) {
  if ((kind & kPageAligned) != 0) {
    VirtualFree(pointer, 0, MEM_RELEASE);
  } else {
    std::free(pointer);
  }
  return SVC_OK;
}
