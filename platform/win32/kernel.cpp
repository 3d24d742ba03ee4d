// The stand-in's base calls: the last error, message texts, modules, the version record and the
// process environment, each answered from the world.
#include <cstdlib>
#include <cstring>

#include "w32sim/world.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

thread_local DWORD tLastError = ERROR_SUCCESS;

constexpr std::string_view kMessagePrefix = "message.";

// Code page 1252's units 0x80 to 0x9F; 0 where the code page has none (the byte maps to itself).
constexpr char16_t kCodePage1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Fails the call with its armed fault: true when there was one.
bool Faulted(std::string_view call) {
  const DWORD error = EnterCall(call);
  if (error == ERROR_SUCCESS) return false;
  tLastError = error;
  return true;
}

// The text of `id` in a table section: "<id>" keys, or "message.<id>" with `prefixed`.
bool FindMessage(const Section* section, DWORD id, bool prefixed, std::string* text) {
  if (section == nullptr) return false;
  for (const Entry& entry : section->entries) {
    std::string_view key = entry.key;
    if (prefixed) {
      if (!key.starts_with(kMessagePrefix)) continue;
      key.remove_prefix(kMessagePrefix.size());
    }
    uint32_t number = 0;
    if (ParseNumber(key, &number) && number == id) {
      *text = entry.value;
      return true;
    }
  }
  return false;
}

const Section* ModuleSection(World& world, const std::u16string& path) {
  const auto modules = world.files.find("modules");
  if (modules == world.files.end()) return nullptr;
  const std::u16string folded = FoldCase(path);
  for (const Section& section : modules->second.sections) {
    std::u16string name;
    if (Utf16FromWtf8(section.name, &name) && FoldCase(name) == folded) return &section;
  }
  return nullptr;
}

bool IsLoaded(const World& world, HMODULE module) {
  for (const Module* loaded : world.modules) {
    if (loaded == module) return true;
  }
  return false;
}

HMODULE Load(const std::u16string& requested, bool dataFile) {
  World& world = CurrentWorld();
  std::u16string path = requested;
  if (path.find_first_of(u"\\/") == std::u16string::npos) {
    std::u16string root;
    const std::string systemRoot =
        world.files["identity"].Value("machine", "systemRoot", "C:\\Windows");
    if (!Utf16FromWtf8(systemRoot, &root)) return nullptr;
    path = root + u"\\System32\\" + path;
  }
  const Section* section = ModuleSection(world, path);
  if (section == nullptr) {
    tLastError = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  std::u16string name;
  if (!Utf16FromWtf8(section->name, &name)) return nullptr;
  for (Module* loaded : world.modules) {
    if (loaded->path == name && loaded->dataFile == dataFile) {
      ++loaded->references;
      return loaded;
    }
  }
  auto* module = new Module{name, dataFile, 1};
  world.modules.push_back(module);
  return module;
}

bool ToUtf16(LPCWSTR text, std::u16string* out) {
  if (text == nullptr) return false;
  *out = text;
  return true;
}

}  // namespace

DWORD GetLastError(void) {
  return tLastError;
}

void SetLastError(DWORD error) {
  tLastError = error;
}

HLOCAL LocalAlloc(UINT, SIZE_T bytes) {
  void* memory = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (memory == nullptr) tLastError = ERROR_NOT_ENOUGH_MEMORY;
  return memory;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     va_list*) {
  std::string text;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (Faulted("FormatMessageW")) return 0;
    World& world = CurrentWorld();
    bool found = false;
    if ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0) {
      const auto module = static_cast<HMODULE>(const_cast<void*>(source));
      if (!IsLoaded(world, module)) {
        tLastError = ERROR_INVALID_HANDLE;
        return 0;
      }
      found = FindMessage(ModuleSection(world, module->path), messageId, true, &text);
    }
    if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
      found = FindMessage(world.files["messages"].Find("system"), messageId, false, &text);
    }
    if (!found) {
      tLastError = ERROR_MR_MID_NOT_FOUND;
      return 0;
    }
  }
  std::u16string wide;
  if (!Utf16FromWtf8(text, &wide)) {
    tLastError = ERROR_INVALID_DATA;
    return 0;
  }
  const auto length = static_cast<DWORD>(wide.size());
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    if (buffer == nullptr) {
      tLastError = ERROR_INVALID_PARAMETER;
      return 0;
    }
    auto* copy = static_cast<LPWSTR>(LocalAlloc(0, (wide.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return 0;
    std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    *reinterpret_cast<LPWSTR*>(buffer) = copy;
    return length;
  }
  if (buffer == nullptr || size <= length) {
    tLastError = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return length;
}

LANGID GetUserDefaultLangID(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  uint32_t language = 0;
  const std::string text = CurrentWorld().files["identity"].Value("machine", "language", "0x409");
  if (!ParseNumber(text, &language) || language > 0xFFFF) return 0x409;
  return static_cast<LANGID>(language);
}

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE, DWORD flags) {
  std::u16string name;
  if (!ToUtf16(path, &name) || name.empty()) {
    tLastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (Faulted("LoadLibraryExW")) return nullptr;
  return Load(name, (flags & LOAD_LIBRARY_AS_DATAFILE) != 0);
}

HMODULE LoadLibraryW(LPCWSTR path) {
  std::u16string name;
  if (!ToUtf16(path, &name) || name.empty()) {
    tLastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (Faulted("LoadLibraryW")) return nullptr;
  return Load(name, false);
}

HMODULE LoadLibraryExA(LPCSTR path, HANDLE, DWORD flags) {
  if (path == nullptr || *path == '\0') {
    tLastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  std::u16string name;
  for (const char* c = path; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    const char16_t high = byte >= 0x80 && byte < 0xA0 ? kCodePage1252High[byte - 0x80] : 0;
    name.push_back(high != 0 ? high : static_cast<char16_t>(byte));
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (Faulted("LoadLibraryA")) return nullptr;
  return Load(name, (flags & LOAD_LIBRARY_AS_DATAFILE) != 0);
}

HMODULE LoadLibraryA(LPCSTR path) {
  return LoadLibraryExA(path, nullptr, 0);
}

BOOL FreeLibrary(HMODULE module) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  for (auto it = world.modules.begin(); it != world.modules.end(); ++it) {
    if (*it != module) continue;
    if (--module->references == 0) {
      delete module;
      world.modules.erase(it);
    }
    return TRUE;
  }
  tLastError = ERROR_INVALID_HANDLE;
  return FALSE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (!IsLoaded(world, module)) {
    tLastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (name == nullptr || module->dataFile) {
    tLastError = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  bool exported = false;
  if (const Section* section = ModuleSection(world, module->path)) {
    for (const Entry& entry : section->entries) {
      exported = exported || (entry.key == "export" && entry.value == name);
    }
  }
  // What a module exports in this world, the stand-in must carry itself.
  if (exported) {
    if (const FARPROC address = CarriedFunction(name)) return address;
  }
  tLastError = ERROR_PROC_NOT_FOUND;
  return nullptr;
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (info == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  const DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    tLastError = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (Faulted("GetVersionExW")) return FALSE;
  const TextFile& version = CurrentWorld().files["version"];
  const auto number = [&version](std::string_view key, std::string_view fallback) {
    uint32_t value = 0;
    return ParseNumber(version.Value("version", key, fallback), &value) ? value : 0;
  };
  std::u16string csd;
  if (!Utf16FromWtf8(version.Value("version", "csd"), &csd) || csd.size() >= 128) {
    tLastError = ERROR_INVALID_DATA;
    return FALSE;
  }
  info->dwMajorVersion = number("major", "6");
  info->dwMinorVersion = number("minor", "1");
  info->dwBuildNumber = number("build", "7601");
  info->dwPlatformId = number("platform", "2");
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  std::memcpy(info->szCSDVersion, csd.data(), csd.size() * sizeof(WCHAR));
  if (size == sizeof(OSVERSIONINFOEXW)) {
    auto* extended = reinterpret_cast<OSVERSIONINFOEXW*>(info);
    extended->wServicePackMajor = static_cast<WORD>(number("servicePackMajor", "0"));
    extended->wServicePackMinor = static_cast<WORD>(number("servicePackMinor", "0"));
    extended->wSuiteMask = static_cast<WORD>(number("suite", "0"));
    extended->wProductType = static_cast<BYTE>(number("product", "1"));
    extended->wReserved = 0;
  }
  return TRUE;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::u16string key;
  if (!ToUtf16(name, &key)) {
    tLastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (Faulted("GetEnvironmentVariableW")) return 0;
  const World& world = CurrentWorld();
  const auto found = world.environment.find(FoldCase(key));
  if (found == world.environment.end()) {
    tLastError = ERROR_ENVVAR_NOT_FOUND;
    return 0;
  }
  const std::u16string& value = found->second.second;
  if (buffer == nullptr || size <= value.size()) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(value.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  std::u16string key;
  if (!ToUtf16(name, &key) || key.empty() || key.find(u'=') != std::u16string::npos) {
    tLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (Faulted("SetEnvironmentVariableW")) return FALSE;
  World& world = CurrentWorld();
  const std::u16string folded = FoldCase(key);
  if (value == nullptr) {
    if (world.environment.erase(folded) == 0) {
      tLastError = ERROR_ENVVAR_NOT_FOUND;
      return FALSE;
    }
    return TRUE;
  }
  world.environment[folded] = {key, value};
  return TRUE;
}
