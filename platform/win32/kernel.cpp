// The stand-in's base calls: the last error, message texts, modules, the version record and the
// process environment, each answered from the world.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vss_int.h"
#include "w32sim/world.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// Thread-local, so a failure on one thread leaves another thread's error alone and no lock is
// needed to read it. Successful calls here leave the old value in place, so a caller that must
// tell success from failure by it has to clear it first.
thread_local DWORD tLastError = ERROR_SUCCESS;

constexpr std::string_view kMessagePrefix = "message.";

// Code page 1252's units 0x80 to 0x9F; 0 where the code page has none (the byte maps to itself).
constexpr char16_t kCodePage1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Decodes byte by byte up to the first zero byte, so the result has as many units as the text has
// bytes. Byte 0x80 becomes U+20AC through the table, while 0xE9 lies outside the table's range and
// stays U+00E9. A text with zero bytes inside it has to be fed in pieces, as MultiByteToWideChar
// does.
std::u16string FromCodePage1252(const char* text) {
  std::u16string out;
  for (; *text != '\0'; ++text) {
    const auto byte = static_cast<unsigned char>(*text);
    const char16_t high = byte >= 0x80 && byte < 0xA0 ? kCodePage1252High[byte - 0x80] : 0;
    out.push_back(high != 0 ? high : static_cast<char16_t>(byte));
  }
  return out;
}

// Units code page 1252 cannot hold become `fallback`; `used` tells whether one did.
std::string ToCodePage1252(std::u16string_view text, char fallback = '?', bool* used = nullptr) {
  // One byte comes out for each UTF-16 unit, so sizes can be compared without a separate count. A
  // surrogate pair is two units, neither of which the code page holds, and so becomes two fallback
  // characters.
  std::string out;
  for (const char16_t unit : text) {
    char byte = fallback;
    // These two ranges have the same values in Unicode and in code page 1252, including U+0000, so
    // a terminator within the view is carried over. The rest can come solely from the table.
    if (unit < 0x80 || (unit >= 0xA0 && unit < 0x100)) {
      byte = static_cast<char>(unit);
    } else {
      for (int i = 0; i < 32; ++i) {
        if (kCodePage1252High[i] == unit) byte = static_cast<char>(0x80 + i);
      }
    }
    // A '?' that stood in the text itself is no replacement: with the fallback '?', the text "a?"
    // leaves `used` alone, while "a" followed by U+4E00 also gives "a?" but sets it. The flag is
    // not cleared here, so the caller must start it at false.
    if (used != nullptr && byte == fallback && unit != static_cast<unsigned char>(fallback)) {
      *used = true;
    }
    out.push_back(byte);
  }
  return out;
}

// Fails the call with its armed fault: true when there was one.
bool Faulted(std::string_view call) {
  // EnterCall is reached with the world lock held in every call of this file. Callers must return
  // their failure value at once on true, since the last error is already set and nothing may have
  // been changed yet.
  const DWORD error = EnterCall(call);
  if (error == ERROR_SUCCESS) return false;
  tLastError = error;
  return true;
}

// The text of `id` in a table section: "<id>" keys, or "message.<id>" with `prefixed`.
bool FindMessage(const Section* section, DWORD id, bool prefixed, std::string* text) {
  // A null section counts as a table without messages, so callers may pass the result of a failed
  // lookup directly.
  if (section == nullptr) return false;
  for (const Entry& entry : section->entries) {
    std::string_view key = entry.key;
    if (prefixed) {
      // Keys of another kind, such as "export", share a module's section with its messages and are
      // passed over.
      if (!key.starts_with(kMessagePrefix)) continue;
      key.remove_prefix(kMessagePrefix.size());
    }
    uint32_t number = 0;
    // Ids are compared as numbers and not as text, so the keys "message.16" and "message.0x10"
    // both answer id 16. The first match in file order wins, and a key that is no number is
    // skipped.
    if (ParseNumber(key, &number) && number == id) {
      *text = entry.value;
      return true;
    }
  }
  return false;
}

// The world lock must be held, and the returned pointer refers into the world's own files, so it
// must not be kept beyond the lock. Null means that the world describes no such module, which
// several callers take as the sign of a built-in one.
const Section* ModuleSection(World& world, const std::u16string& path) {
  const auto modules = world.files.find("modules");
  if (modules == world.files.end()) return nullptr;
  const std::u16string folded = FoldCase(path);
  for (const Section& section : modules->second.sections) {
    std::u16string name;
    // Both sides are folded before the comparison, so the spelling of the request does not matter.
    // A section whose name does not convert to UTF-16 matches nothing.
    if (Utf16FromWtf8(section.name, &name) && FoldCase(name) == folded) return &section;
  }
  return nullptr;
}

// Compares addresses without reading through `module`, so a handle that was freed or made up can
// be tested here. Callers must do so before they look at any of its fields.
bool IsLoaded(const World& world, HMODULE module) {
  for (const Module* loaded : world.modules) {
    if (loaded == module) return true;
  }
  return false;
}

// A DLL of the world's table (world lock held). One the world lacks is a real library's file
// when loaded as code: null, with its path in `native` for LoadNative.
HMODULE LoadFromWorld(const std::u16string& requested, bool dataFile, std::u16string* native) {
  // A name without a slash or backslash is first taken as a file of the System32 folder: with the
  // default root, "foo.dll" becomes "C:\Windows\System32\foo.dll". A name with a separator is
  // looked up as it stands.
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
  // A bare name the system folder lacks is looked for along the process's PATH, as Windows
  // searches for it.
  if (section == nullptr && requested.find_first_of(u"\\/") == std::u16string::npos) {
    // The environment is keyed by folded name and holds the name as written together with its
    // value, hence `second.second` for the value.
    const auto found = world.environment.find(FoldCase(u"PATH"));
    const std::u16string list = found == world.environment.end() ? u"" : found->second.second;
    // Walks the semicolon-separated list until a folder has the module. For "C:\a;;D:\b" the
    // folders are "C:\a\", an empty one that is skipped, and "D:\b\". At the last part `end` is
    // the list's size, so `at` passes it and the loop ends; an empty list ends after one skipped
    // part.
    for (size_t at = 0; section == nullptr && at <= list.size();) {
      const size_t end = std::min(list.find(u';', at), list.size());
      std::u16string folder = list.substr(at, end - at);
      at = end + 1;
      if (folder.empty()) continue;
      if (folder.back() != u'\\') folder += u'\\';
      if ((section = ModuleSection(world, folder + requested)) != nullptr)
        path = folder + requested;
    }
  }
  std::u16string name = path;
  if (section == nullptr && !IsBaseKernel(world, path) &&
      !IsSystemDll(world, path, kVssTraceModule) && !IsSystemDll(world, path, kVssApiModule)) {
    // The error is set for both kinds of load, but `native` is filled just for a load as code.
    // Load reads an empty `native` as the final answer, so a data file the world lacks fails
    // without a real library being tried.
    tLastError = ERROR_MOD_NOT_FOUND;
    if (!dataFile) *native = path;
    return nullptr;
  }
  // Takes the spelling of the world's section in place of the caller's, so that requests differing
  // in case arrive at the same path and the exact comparison below finds the module already
  // loaded.
  if (section != nullptr && !Utf16FromWtf8(section->name, &name)) return nullptr;
  for (Module* loaded : world.modules) {
    // The same file loaded as code and as data makes two modules with separate counts, because
    // GetProcAddress answers for the first kind and refuses the second.
    if (loaded->path == name && loaded->dataFile == dataFile) {
      ++loaded->references;
      return loaded;
    }
  }
  // The new module starts with the caller's one reference and belongs to the world's list until
  // FreeLibrary takes the last reference away.
  auto* module = new Module{name, dataFile, 1};
  world.modules.push_back(module);
  return module;
}

// The common path of the LoadLibrary calls: the world is asked first under the lock, then a real
// library if LoadFromWorld left a path. `call` is the name under which faults are armed and calls
// counted.
HMODULE Load(std::string_view call, const std::u16string& name, bool dataFile) {
  std::u16string native;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (Faulted(call)) return nullptr;
    if (HMODULE module = LoadFromWorld(name, dataFile, &native)) return module;
  }
  // The lock has been released by the end of the block above. The mutex is not recursive, so
  // anything run from LoadNative that takes the world lock would deadlock if this call moved
  // inside the block.
  return native.empty() ? nullptr : LoadNative(native);
}

// A name GetProcAddress is given that is an ordinal in its low word (the high bits all zero).
bool IsOrdinal(LPCSTR name) {
  // Ordinal 42 arrives as the pointer value 0x2A, which must not be read as text. A null name
  // passes this test too, so GetProcAddress rejects null beforehand.
  return (reinterpret_cast<uintptr_t>(name) >> 16) == 0;
}

// An export by ordinal: only the carried older shadow-copy library has one; a world's own
// module and a real library's file export by name alone.
FARPROC OrdinalExport(World& world, const Module& module, uintptr_t ordinal) {
  // All three conditions are needed: no real library behind the module, no section of the world
  // that describes it, and the path of the system's own library. A world that describes the file
  // itself therefore gets no ordinals.
  const bool carried = module.native == nullptr && ModuleSection(world, module.path) == nullptr &&
                       IsSystemDll(world, module.path, kVssApiModule);
  if (carried && ordinal == vss51::kVssApiRelease) {
    // The step through `void (*)()` is the form that GCC's function-cast warning accepts as
    // matching any function type. A caller must cast the address back to the function's real type
    // before calling it.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&FreeOlderSnapshotProperties));
  }
  tLastError = ERROR_PROC_NOT_FOUND;
  return nullptr;
}

// Turns a null text into a false result before a string is built from it, which would be undefined
// behaviour. An empty text is accepted, so callers that cannot use one check for it themselves.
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

// The flags are ignored and the memory is zeroed in every case. A request for 0 bytes gets one
// byte, so null means failure and nothing else.
HLOCAL LocalAlloc(UINT, SIZE_T bytes) {
  void* memory = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (memory == nullptr) tLastError = ERROR_NOT_ENOUGH_MEMORY;
  return memory;
}

// Pairs with LocalAlloc's calloc; null is allowed, as free ignores it. This also releases the
// texts FormatMessageW allocates and, through FreeEnvironmentStringsW, the environment blocks.
HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

// Looks in the module's table first, then in the system's, each only if its flag is set. The text
// is returned as stored: the language and the arguments are ignored, so inserts such as %1 stay in
// it. The result counts units without the terminator.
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
      // The handle comes straight from the caller, so it is checked against the loaded modules
      // before its path is read.
      if (!IsLoaded(world, module)) {
        tLastError = ERROR_INVALID_HANDLE;
        return 0;
      }
      const Section* section = ModuleSection(world, module->path);
      found = FindMessage(section, messageId, true, &text);
      // The built-in tracing module has its own message table, used only where the world has no
      // section for it. A section in the world replaces that table entirely, including for ids the
      // section lacks.
      if (section == nullptr && IsSystemDll(world, module->path, kVssTraceModule)) {
        found = VssTraceMessage(messageId, &text);
      }
    }
    // With both flags given, the system's table fills in for an id the module does not have.
    if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
      found = FindMessage(world.files["messages"].Find("system"), messageId, false, &text);
    }
    if (!found) {
      tLastError = ERROR_MR_MID_NOT_FOUND;
      return 0;
    }
  }
  // From here on the code works on its own copy of the text, so the world lock is no longer held
  // during conversion and allocation.
  std::u16string wide;
  if (!Utf16FromWtf8(text, &wide)) {
    tLastError = ERROR_INVALID_DATA;
    return 0;
  }
  const auto length = static_cast<DWORD>(wide.size());
  // With this flag `buffer` is really the address of a pointer that receives the new text, and
  // `size` is not looked at. The caller owns the text and frees it with LocalFree.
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
  // `size` counts units and must leave room for the terminator: a text of 5 units fails with a
  // size of 5 and fits with 6.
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
  // A value that is no number or exceeds 16 bits falls back to 0x409, the same answer as for a
  // missing key, so this call has no failure result.
  if (!ParseNumber(text, &language) || language > 0xFFFF) return 0x409;
  return static_cast<LANGID>(language);
}

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE, DWORD flags) {
  std::u16string name;
  if (!ToUtf16(path, &name) || name.empty()) {
    tLastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  return Load("LoadLibraryExW", name, (flags & LOAD_LIBRARY_AS_DATAFILE) != 0);
}

HMODULE LoadLibraryW(LPCWSTR path) {
  std::u16string name;
  if (!ToUtf16(path, &name) || name.empty()) {
    tLastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  return Load("LoadLibraryW", name, false);
}

HMODULE LoadLibraryExA(LPCSTR path, HANDLE, DWORD flags) {
  if (path == nullptr || *path == '\0') {
    tLastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // Both narrow load calls come through here and are counted and faulted under the name
  // "LoadLibraryA", whichever of them was made.
  return Load("LoadLibraryA", FromCodePage1252(path), (flags & LOAD_LIBRARY_AS_DATAFILE) != 0);
}

HMODULE LoadLibraryA(LPCSTR path) {
  return LoadLibraryExA(path, nullptr, 0);
}

// Drops one reference. The module is unloaded and deleted with the last one, after which its
// handle is refused as unknown.
BOOL FreeLibrary(HMODULE module) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  for (auto it = world.modules.begin(); it != world.modules.end(); ++it) {
    // The handle is compared with the list before it is dereferenced, so one that is not loaded
    // ends in ERROR_INVALID_HANDLE.
    if (*it != module) continue;
    if (--module->references == 0) {
      // UnloadNative needs the module's fields, so it must come before the delete. The erase
      // afterwards works on the list's iterator and does not touch the deleted module.
      UnloadNative(*module);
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
  // A module loaded as a data file has no callable exports, even if its section lists some.
  if (name == nullptr || module->dataFile) {
    tLastError = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  // Must come before every use of `name` as text, since an ordinal is no valid address.
  if (IsOrdinal(name)) return OrdinalExport(world, *module, reinterpret_cast<uintptr_t>(name));
  if (module->native != nullptr) {
    if (const FARPROC address = NativeExport(*module, name)) return address;
    tLastError = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  bool exported = false;
  if (const Section* section = ModuleSection(world, module->path)) {
    for (const Entry& entry : section->entries) {
      exported = exported || (entry.key == "export" && entry.value == name);
    }
  } else {
    exported = IsBaseKernel(world, module->path) && BaseKernelExports(name);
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
  // The size tells which record the caller passed, so it must be set beforehand. Any other size is
  // refused before a field is written.
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    tLastError = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (Faulted("GetVersionExW")) return FALSE;
  const TextFile& version = CurrentWorld().files["version"];
  // A missing key gives the fallback, while a value that is no number gives 0: without "build" the
  // answer is 7601, with "build=x" it is 0.
  const auto number = [&version](std::string_view key, std::string_view fallback) {
    uint32_t value = 0;
    return ParseNumber(version.Value("version", key, fallback), &value) ? value : 0;
  };
  std::u16string csd;
  // The text is limited to 127 units so that a terminator remains. It is checked before the first
  // field is written, so a failure leaves the caller's record as it was.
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
  // The longer record begins with the same fields as the shorter one, so the cast is used just
  // when the caller's size shows that the extra fields exist.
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
  // For the value "abc", a size of 3 returns 4, the units needed with the terminator, and writes
  // nothing; a size of 4 writes the text and returns 3. A result not below `size` thus means too
  // small. An empty value returns 0 without touching the last error, so a caller can tell it from
  // a missing variable only after clearing that error.
  if (buffer == nullptr || size <= value.size()) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(value.size());
}

LPWSTR GetEnvironmentStringsW(void) {
  std::u16string block;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (Faulted("GetEnvironmentStringsW")) return nullptr;
    // Builds "name=value" texts, each ended by a zero unit, with one more zero after the last. The
    // variables A=1 and B=2 take 4 units each, 9 in all. Names appear as they were written and not
    // folded.
    for (const auto& [folded, entry] : CurrentWorld().environment) {
      block += entry.first + u"=" + entry.second;
      block += u'\0';
    }
  }
  block += u'\0';
  auto* copy = static_cast<LPWSTR>(LocalAlloc(0, block.size() * sizeof(WCHAR)));
  if (copy == nullptr) {
    tLastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  std::memcpy(copy, block.data(), block.size() * sizeof(WCHAR));
  return copy;
}

// The block must come from GetEnvironmentStringsW, whose memory is LocalAlloc's. Unlike LocalFree,
// this call reports null as an error.
BOOL FreeEnvironmentStringsW(LPWSTR block) {
  if (block == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  LocalFree(block);
  return TRUE;
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  std::u16string key;
  // A '=' in the name is refused because it separates name and value in the block of
  // GetEnvironmentStringsW, where such a name could not be told apart.
  if (!ToUtf16(name, &key) || key.empty() || key.find(u'=') != std::u16string::npos) {
    tLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (Faulted("SetEnvironmentVariableW")) return FALSE;
  World& world = CurrentWorld();
  const std::u16string folded = FoldCase(key);
  // A null value removes the variable, and removing one that does not exist is an error. An empty
  // value is different: it keeps the variable with an empty text.
  if (value == nullptr) {
    if (world.environment.erase(folded) == 0) {
      tLastError = ERROR_ENVVAR_NOT_FOUND;
      return FALSE;
    }
    return TRUE;
  }
  // An existing entry is replaced together with its spelling, so setting "Path" and then "PATH"
  // leaves one variable, listed as "PATH".
  world.environment[folded] = {key, value};
  return TRUE;
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  if (name == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  std::string value;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (Faulted("GetEnvironmentVariableA")) return 0;
    const World& world = CurrentWorld();
    const auto found = world.environment.find(FoldCase(FromCodePage1252(name)));
    if (found == world.environment.end()) {
      tLastError = ERROR_ENVVAR_NOT_FOUND;
      return 0;
    }
    // Converted before the size check, because the sizes this call compares and returns are bytes.
    // Units the code page lacks become '?' without any sign to the caller.
    value = ToCodePage1252(found->second.second);
  }
  if (buffer == nullptr || size <= value.size()) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return static_cast<DWORD>(value.size());
}

namespace {

// Shared by the wide and the narrow call, so a fault armed as "GetComputerName" fails either of
// them. The lock ends with this function, and the caller copies from its own string.
bool ComputerName(std::u16string* name) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (Faulted("GetComputerName")) return false;
  if (!Utf16FromWtf8(CurrentWorld().files["identity"].Value("machine", "name", "W32SIM"), name)) {
    tLastError = ERROR_INVALID_DATA;
    return false;
  }
  return true;
}

// `*size` is the buffer's size on the way in and an answer on the way out. For "HOST", a size of 4
// fails and sets it to 5, the room needed with the terminator; a size of 5 succeeds and sets it to
// 4, the length without it.
template <typename Unit>
BOOL CopyName(const std::basic_string<Unit>& name, Unit* buffer, DWORD* size) {
  if (size == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (buffer == nullptr || *size <= name.size()) {
    *size = static_cast<DWORD>(name.size() + 1);
    tLastError = ERROR_BUFFER_OVERFLOW;
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(Unit));
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

}  // namespace

BOOL GetComputerNameW(LPWSTR buffer, DWORD* size) {
  std::u16string name;
  return ComputerName(&name) ? CopyName(name, buffer, size) : FALSE;
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, DWORD* size) {
  if (size == nullptr || format < ComputerNameNetBIOS ||
      format > ComputerNamePhysicalDnsFullyQualified) {
    tLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  std::u16string name;
  std::u16string domain;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (Faulted("GetComputerNameExW")) return FALSE;
    const TextFile& identity = CurrentWorld().files["identity"];
    if (!Utf16FromWtf8(identity.Value("machine", "name", "W32SIM"), &name) ||
        !Utf16FromWtf8(identity.Value("machine", "dnsDomain"), &domain)) {
      tLastError = ERROR_INVALID_DATA;
      return FALSE;
    }
  }
  // The physical forms are the same names: the world's machine is never a cluster's node name.
  const int kind =
      format >= ComputerNamePhysicalNetBIOS ? format - ComputerNamePhysicalNetBIOS : format;
  // The name itself serves the NetBIOS and host name forms. The domain form is the domain alone,
  // which may be empty and then succeeds with length 0. The fully qualified form joins the two, so
  // "HOST" and "lan" give "HOST.lan", and stays the bare name without a domain, avoiding a
  // trailing dot.
  std::u16string text = name;
  if (kind == ComputerNameDnsDomain) text = domain;
  if (kind == ComputerNameDnsFullyQualified && !domain.empty()) text = name + u"." + domain;
  if (buffer == nullptr || *size <= text.size()) {
    *size = static_cast<DWORD>(text.size() + 1);
    // The size protocol is that of CopyName, but the error for a small buffer is ERROR_MORE_DATA
    // here, where the plain name calls give ERROR_BUFFER_OVERFLOW.
    tLastError = ERROR_MORE_DATA;
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  *size = static_cast<DWORD>(text.size());
  return TRUE;
}

BOOL GetComputerNameA(LPSTR buffer, DWORD* size) {
  std::u16string name;
  return ComputerName(&name) ? CopyName(ToCodePage1252(name), buffer, size) : FALSE;
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone) {
  if (zone == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
    return TIME_ZONE_ID_INVALID;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (Faulted("GetTimeZoneInformation")) return TIME_ZONE_ID_INVALID;
  const TextFile& file = CurrentWorld().files["timezone"];
  // The sign is taken off before ParseNumber, which fills an unsigned number: "-60" is parsed as
  // 60 and negated. Anything beyond a day, 1440 minutes either way, is refused.
  const auto minutes = [&file](std::string_view key, LONG* value) {
    const std::string text = file.Value("zone", key, "0");
    const bool negative = text.starts_with('-');
    uint32_t magnitude = 0;
    if (!ParseNumber(std::string_view(text).substr(negative ? 1 : 0), &magnitude) ||
        magnitude > 24 * 60) {
      return false;
    }
    *value = negative ? -static_cast<LONG>(magnitude) : static_cast<LONG>(magnitude);
    return true;
  };
  const auto name = [&file](std::string_view key, WCHAR(&out)[32]) {
    std::u16string text;
    // At most 31 units fit, so the zeroed array always keeps a terminator.
    if (!Utf16FromWtf8(file.Value("zone", key), &text) || text.size() >= 32) return false;
    std::memset(out, 0, sizeof out);
    std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
    return true;
  };
  *zone = TIME_ZONE_INFORMATION{};
  // The fields are filled one after another and the first bad value stops the chain, so after a
  // failure the record may be partly filled. The change dates are not read from the world and stay
  // zero.
  if (!minutes("bias", &zone->Bias) || !minutes("standardBias", &zone->StandardBias) ||
      !minutes("daylightBias", &zone->DaylightBias) || !name("standardName", zone->StandardName) ||
      !name("daylightName", zone->DaylightName)) {
    tLastError = ERROR_INVALID_DATA;
    return TIME_ZONE_ID_INVALID;
  }
  const std::string state = file.Value("zone", "state");
  if (state == "daylight") return TIME_ZONE_ID_DAYLIGHT;
  if (state == "standard") return TIME_ZONE_ID_STANDARD;
  // A missing or other state is a valid answer and no failure: the biases and names are filled.
  // Failure is TIME_ZONE_ID_INVALID alone.
  return TIME_ZONE_ID_UNKNOWN;
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR text, int length, LPSTR out, int size,
                        LPCSTR defaultCharacter, BOOL* usedDefault) {
  if ((codePage != CP_ACP && codePage != CP_1252) || text == nullptr || length < -1 || size < 0) {
    tLastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (Faulted("WideCharToMultiByte")) return 0;
  }
  // With length -1 the terminator is part of the text and of the count, so "ab" gives 3 bytes.
  // With an explicit length just those units are converted, and the output gets no terminator of
  // its own.
  std::u16string_view wide =
      length == -1 ? std::u16string_view(text, std::char_traits<char16_t>::length(text) + 1)
                   : std::u16string_view(text, static_cast<size_t>(length));
  bool used = false;
  const std::string bytes =
      ToCodePage1252(wide, defaultCharacter != nullptr ? *defaultCharacter : '?', &used);
  // Set ahead of the size checks, so a measuring call with size 0 already reports whether a
  // character would be replaced.
  if (usedDefault != nullptr) *usedDefault = used ? TRUE : FALSE;
  // Size 0 asks for the length needed and returns before `out` is used, so `out` may be null then.
  if (size == 0) return static_cast<int>(bytes.size());
  if (static_cast<size_t>(size) < bytes.size()) {
    tLastError = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR text, int length, LPWSTR out, int size) {
  if ((codePage != CP_ACP && codePage != CP_1252) || text == nullptr || length < -1 || size < 0) {
    tLastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (Faulted("MultiByteToWideChar")) return 0;
  }
  // Length -1 counts the terminator in, as in WideCharToMultiByte. The bytes are copied with an
  // explicit length because a counted text may hold zero bytes that would otherwise end it.
  const std::string bytes = length == -1 ? std::string(text, std::strlen(text) + 1)
                                         : std::string(text, static_cast<size_t>(length));
  std::u16string wide;
  for (const char byte : bytes) {
    // Decoded one byte at a time, so a terminator inside a counted text stays one.
    const char single[2] = {byte, '\0'};
    wide += byte == '\0' ? std::u16string(1, u'\0') : FromCodePage1252(single);
  }
  if (size == 0) return static_cast<int>(wide.size());
  if (static_cast<size_t>(size) < wide.size()) {
    tLastError = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  // `size` counts units while memcpy counts bytes, hence the factor. The result is the number of
  // units written, including the terminator when length was -1.
  std::memcpy(out, wide.data(), wide.size() * sizeof(WCHAR));
  return static_cast<int>(wide.size());
}
