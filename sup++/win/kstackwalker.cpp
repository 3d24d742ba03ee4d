// The Windows build's call stack of an error: a walk of the calling thread's stack through the
// debug-help library of the system directory, one line per frame with its function, and its
// source line or its address and module.
#include <cstdio>
#include <string>

#include "oswin_int.h"
#include "sup++/kerror.h"
#include "sup++/kstring.h"

namespace KB {

namespace {

constexpr size_t kSearchPathBytes = 4096;
constexpr DWORD kVariableBytes = 1024;  // each environment value up to 1,023 bytes
constexpr DWORD kNameBytes = 1024;
constexpr size_t kFrameLineBytes = 1024;  // a frame's line up to 1,023 bytes

template <typename Function>
Function* Bind(HMODULE module, const char* name) {
  return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// A DLL of the system directory, never one found by its bare name elsewhere.
HMODULE LoadSystemLibrary(const char16_t* name) {
  WCHAR directory[MAX_PATH];
  const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  return LoadLibraryW((std::u16string(directory, length) + u"\\" + name).c_str());
}

// Collects the lines of one walk; loads the library at its start and lets it go at its end.
class StackWalker {
 public:
  StackWalker() {
    m_library = LoadSystemLibrary(u"dbghelp.dll");
    if (m_library == nullptr) return;
    m_initialize = Bind<decltype(SymInitialize)>(m_library, "SymInitialize");
    m_cleanup = Bind<decltype(SymCleanup)>(m_library, "SymCleanup");
    m_walk = Bind<decltype(StackWalk64)>(m_library, "StackWalk64");
    m_getOptions = Bind<decltype(SymGetOptions)>(m_library, "SymGetOptions");
    m_setOptions = Bind<decltype(SymSetOptions)>(m_library, "SymSetOptions");
    m_functionTable =
        Bind<decltype(SymFunctionTableAccess64)>(m_library, "SymFunctionTableAccess64");
    m_line = Bind<decltype(SymGetLineFromAddr64)>(m_library, "SymGetLineFromAddr64");
    m_moduleBase = Bind<decltype(SymGetModuleBase64)>(m_library, "SymGetModuleBase64");
    m_moduleInfo = Bind<decltype(SymGetModuleInfo64)>(m_library, "SymGetModuleInfo64");
    m_symbol = Bind<decltype(SymGetSymFromAddr64)>(m_library, "SymGetSymFromAddr64");
    m_undecorate = Bind<decltype(UnDecorateSymbolName)>(m_library, "UnDecorateSymbolName");
    m_loadModule = Bind<decltype(SymLoadModule64)>(m_library, "SymLoadModule64");
    // The line lookup and the search path's read are the only ones a walk can do without.
    if (m_initialize == nullptr || m_cleanup == nullptr || m_walk == nullptr ||
        m_getOptions == nullptr || m_setOptions == nullptr || m_functionTable == nullptr ||
        m_moduleBase == nullptr || m_moduleInfo == nullptr || m_symbol == nullptr ||
        m_undecorate == nullptr || m_loadModule == nullptr) {
      FreeLibrary(m_library);
      m_library = nullptr;
    }
  }
  ~StackWalker() {
    if (m_initialised) m_cleanup(m_process);
    if (m_library != nullptr) FreeLibrary(m_library);
  }
  StackWalker(const StackWalker&) = delete;
  StackWalker& operator=(const StackWalker&) = delete;

  // Walks the calling thread's stack from here outwards.
  void ShowCallstack() {
    if (m_library == nullptr) return;
    const std::string path = SearchPath();
    if (!m_initialize(m_process, path.c_str(), FALSE)) return;
    m_initialised = true;
    m_setOptions(m_getOptions() | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS);
    LoadModules();
    CONTEXT context;
    RtlCaptureContext(&context);
    STACKFRAME64 frame{};
    frame.AddrPC = {context.Rip, 0, AddrModeFlat};
    frame.AddrFrame = frame.AddrStack = {context.Rsp, 0, AddrModeFlat};
    for (;;) {
      if (!m_walk(IMAGE_FILE_MACHINE_AMD64, m_process, GetCurrentThread(), &frame, &context,
                  nullptr, m_functionTable, m_moduleBase, nullptr)) {
        return;
      }
      if (frame.AddrPC.Offset == frame.AddrReturn.Offset) return;
      if (frame.AddrPC.Offset != 0) OnCallstackEntry(frame.AddrPC.Offset);
      if (frame.AddrReturn.Offset == 0) return;
    }
  }

  const std::string& text() const { return m_text; }

 private:
  // ".", the symbol path variables and the system root's, each followed by ";". No symbol
  // server: one comes only through a variable that names it.
  static std::string SearchPath() {
    std::string path = ".;";
    for (const char* name : {"_NT_SYMBOL_PATH", "_NT_ALTERNATE_SYMBOL_PATH", "SYSTEMROOT"}) {
      char value[kVariableBytes];
      const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
      if (length == 0 || length >= sizeof value) continue;
      path += std::string(value, length) + ";";
      if (std::string(name) == "SYSTEMROOT") path += std::string(value, length) + "\\system32;";
    }
    if (path.size() >= kSearchPathBytes) path.resize(kSearchPathBytes - 1);
    return path;
  }

  // Registers every module of the process from the tool-help snapshot.
  void LoadModules() {
    for (const char16_t* name : {u"kernel32.dll", u"tlhelp32.dll"}) {
      const HMODULE helper = LoadSystemLibrary(name);
      if (helper == nullptr) continue;
      auto* snapshot = Bind<decltype(CreateToolhelp32Snapshot)>(helper, "CreateToolhelp32Snapshot");
      auto* first = Bind<decltype(Module32First)>(helper, "Module32First");
      auto* next = Bind<decltype(Module32Next)>(helper, "Module32Next");
      bool found = false;
      const HANDLE modules = snapshot != nullptr && first != nullptr && next != nullptr
                                 ? snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId())
                                 : INVALID_HANDLE_VALUE;
      if (modules != INVALID_HANDLE_VALUE) {
        MODULEENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = first(modules, &entry); more; more = next(modules, &entry)) {
          m_loadModule(m_process, nullptr, entry.szExePath, entry.szModule,
                       reinterpret_cast<DWORD64>(entry.modBaseAddr), entry.modBaseSize);
          found = true;
        }
        CloseHandle(modules);
      }
      FreeLibrary(helper);
      if (found) return;
    }
  }

  void OnCallstackEntry(DWORD64 address) {
    alignas(IMAGEHLP_SYMBOL64) char storage[sizeof(IMAGEHLP_SYMBOL64) + kNameBytes] = {};
    auto* symbol = reinterpret_cast<IMAGEHLP_SYMBOL64*>(storage);
    symbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
    symbol->MaxNameLength = kNameBytes;
    std::string function = "(function-name not available)";
    DWORD64 displacement = 0;
    if (m_symbol(m_process, address, &displacement, symbol)) {
      char nameOnly[kNameBytes];
      char complete[kNameBytes];
      if (m_undecorate(symbol->Name, complete, kNameBytes, UNDNAME_COMPLETE) != 0) {
        function = complete;
      } else if (m_undecorate(symbol->Name, nameOnly, kNameBytes, UNDNAME_NAME_ONLY) != 0) {
        function = nameOnly;
      } else {
        function = symbol->Name;
      }
    }
    IMAGEHLP_LINE64 line{};
    line.SizeOfStruct = sizeof line;
    DWORD lineDisplacement = 0;
    const bool hasLine = m_line != nullptr &&
                         m_line(m_process, address, &lineDisplacement, &line) &&
                         line.FileName != nullptr;
    IMAGEHLP_MODULE64 module{};
    module.SizeOfStruct = sizeof module;
    const bool hasModule = m_moduleInfo(m_process, address, &module);
    char text[kFrameLineBytes];
    if (hasLine) {
      std::snprintf(text, sizeof text, "%s (%d): %s\n", line.FileName,
                    static_cast<int>(line.LineNumber), function.c_str());
    } else {
      std::snprintf(text, sizeof text, "%p (%s): %s: %s\n", reinterpret_cast<void*>(address),
                    hasModule ? module.ModuleName : "(module-name not available)",
                    "(filename not available)", function.c_str());
    }
    m_text += text;
  }

  HANDLE m_process = GetCurrentProcess();
  HMODULE m_library = nullptr;
  bool m_initialised = false;
  std::string m_text;
  decltype(SymInitialize)* m_initialize = nullptr;
  decltype(SymCleanup)* m_cleanup = nullptr;
  decltype(StackWalk64)* m_walk = nullptr;
  decltype(SymGetOptions)* m_getOptions = nullptr;
  decltype(SymSetOptions)* m_setOptions = nullptr;
  decltype(SymFunctionTableAccess64)* m_functionTable = nullptr;
  decltype(SymGetLineFromAddr64)* m_line = nullptr;
  decltype(SymGetModuleBase64)* m_moduleBase = nullptr;
  decltype(SymGetModuleInfo64)* m_moduleInfo = nullptr;
  decltype(SymGetSymFromAddr64)* m_symbol = nullptr;
  decltype(UnDecorateSymbolName)* m_undecorate = nullptr;
  decltype(SymLoadModule64)* m_loadModule = nullptr;
};

}  // namespace

KString KError::GetStackTrace() const {
  StackWalker walker;
  walker.ShowCallstack();
  return KString(walker.text());
}

}  // namespace KB
