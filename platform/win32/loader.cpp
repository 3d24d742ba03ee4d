// The stand-in's modules that are real shared libraries, opened through this machine's dynamic
// loader, and its virtual memory over anonymous mappings.
#include "w32sim/loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include "file_int.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// Blocks of VirtualAlloc by address, and their sizes.
std::mutex gBlocksLock;
std::map<void*, size_t>* gBlocks = nullptr;  // guarded by gBlocksLock

// Opens the library at a module's path. Null with `error` set when the path names no entry or
// no library.
void* OpenLibrary(const std::u16string& path, DWORD* error) {
  ResolvedPath resolved;
  const std::string file = HostFileOf(path, &resolved);
  if (file.empty()) {
    *error = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) *error = ERROR_BAD_EXE_FORMAT;
  return library;
}

}  // namespace

namespace w32sim {

std::string HostFileOf(const std::u16string& path, ResolvedPath* resolved) {
  if (!path.empty() && path[0] == u'/') {
    std::string file = Wtf8FromUtf16(path);
    if (access(file.c_str(), F_OK) == 0) return file;
    // Windows finds a file whatever the letter case of its name ("krwinEXC.dll" is the module
    // "krwinexc.dll"): the folders as given, the name looked up folded.
    const size_t slash = file.find_last_of('/');
    const std::string folder = file.substr(0, slash);
    const int directory =
        open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return {};
    std::string found;
    const bool matched = FindFolded(directory, file.substr(slash + 1), &found);
    close(directory);
    return matched ? folder + "/" + found : std::string();
  }
  WindowsPath parsed;
  if (ParseWindowsPath(path.c_str(), &parsed) == ERROR_SUCCESS && parsed.drive != 0 &&
      ResolvePath(parsed, true, resolved) == ERROR_SUCCESS && !resolved->IsRoot() &&
      faccessat(resolved->parent, resolved->name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    return "/proc/self/fd/" + std::to_string(resolved->parent) + "/" + resolved->name;
  }
  return {};
}

HMODULE LoadNative(const std::u16string& path) {
  DWORD error = ERROR_SUCCESS;
  void* native = OpenLibrary(path, &error);
  if (native == nullptr) {
    SetLastError(error);
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  for (Module* loaded : world.modules) {
    if (loaded->native == native) {
      // This machine's loader counts its own opens: the second goes at once.
      dlclose(native);
      ++loaded->references;
      return loaded;
    }
  }
  auto* module = new Module{path, false, 1, native};
  world.modules.push_back(module);
  return module;
}

FARPROC NativeExport(const Module& module, const char* name) {
  return reinterpret_cast<FARPROC>(dlsym(module.native, name));
}

void UnloadNative(Module& module) {
  if (module.native != nullptr) dlclose(module.native);
  module.native = nullptr;
}

}  // namespace w32sim

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protection) {
  if (address != nullptr || size == 0 || type != (MEM_COMMIT | MEM_RESERVE) ||
      protection != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("VirtualAlloc")) {
      SetLastError(error);
      return nullptr;
    }
  }
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(gBlocksLock);
  if (gBlocks == nullptr) gBlocks = new std::map<void*, size_t>;
  (*gBlocks)[block] = size;
  return block;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD type) {
  const std::lock_guard<std::mutex> lock(gBlocksLock);
  const auto found = gBlocks == nullptr ? decltype(gBlocks->end()){} : gBlocks->find(address);
  if (gBlocks == nullptr || found == gBlocks->end() || size != 0 || type != MEM_RELEASE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  munmap(found->first, found->second);
  gBlocks->erase(found);
  return TRUE;
}

uint32_t W32SimVirtualBlockCount(void) {
  const std::lock_guard<std::mutex> lock(gBlocksLock);
  return gBlocks == nullptr ? 0 : static_cast<uint32_t>(gBlocks->size());
}
