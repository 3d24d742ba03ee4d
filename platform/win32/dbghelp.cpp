// The stand-in's debug-help library over this machine's unwinder, dynamic loader and ELF
// symbols, with the thread context's capture and the tool-help module snapshot.
#include "w32sim/dbghelp.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "w32sim_int.h"

namespace {

// One frame of a capture: its instruction address and the stack pointer it had at its call.
struct Frame {
  DWORD64 address;
  DWORD64 stack;
};
// The calling thread's latest capture, the frame that called RtlCaptureContext first.
thread_local std::vector<Frame> tCapture;

// A module as SymLoadModule64 was told of it. Addresses are matched against this base and size
// alone, and the image path is not opened to verify them.
struct Registered {
  DWORD64 base;
  DWORD size;
  std::string image;
  std::string name;
};
// What one process handle has between SymInitialize and SymCleanup. Its modules are only those
// registered by hand.
struct Session {
  std::string searchPath;
  std::vector<Registered> modules;
};

// The module list as it was when the snapshot was taken, with the position of the next entry to
// hand out.
struct Snapshot {
  std::vector<MODULEENTRY32> entries;
  size_t next = 0;
};

std::mutex gLock;
std::map<HANDLE, Session>* gSessions = nullptr;                     // guarded by gLock
std::map<HANDLE, std::unique_ptr<Snapshot>>* gSnapshots = nullptr;  // guarded by gLock
DWORD gOptions = 0;                                                 // guarded by gLock

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The session of a process handle (lock held); null with ERROR_INVALID_HANDLE for none.
Session* SessionOf(HANDLE process) {
  // A value-initialised iterator stands in when there is no map yet. The null test below comes
  // first, so that iterator is never compared.
  const auto found = gSessions == nullptr ? decltype(gSessions->end()){} : gSessions->find(process);
  if (gSessions == nullptr || found == gSessions->end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &found->second;
}

// The registered module holding `address` (lock held), or null with ERROR_MOD_NOT_FOUND.
const Registered* ModuleOf(HANDLE process, DWORD64 address) {
  const Session* session = SessionOf(process);
  if (session == nullptr) return nullptr;
  for (const Registered& module : session->modules) {
    // The subtraction runs only once the address is known to be at or above the base, and it
    // avoids base + size, which could overflow. With base 0x1000 and size 0x200, 0x11FF is inside
    // and 0x1200 is not.
    if (address >= module.base && address - module.base < module.size) return &module;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

// State carried from one frame to the next during a backtrace, since a frame's stack pointer is
// known only from the frame visited before it.
struct Unwinding {
  std::vector<Frame>* frames;
  DWORD64 stack = 0;  // the frame before's canonical frame address: this frame's stack pointer
  bool first = true;
};

// Called by the unwinder for each frame, innermost first. A callee's canonical frame address is
// the stack pointer its caller had at the call, so the address noted for one frame is stored with
// the next.
_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* argument) {
  auto* unwinding = static_cast<Unwinding*>(argument);
  const DWORD64 cfa = _Unwind_GetCFA(context);
  // The first frame is the capture's own.
  if (!unwinding->first) unwinding->frames->push_back({_Unwind_GetIP(context), unwinding->stack});
  unwinding->first = false;
  unwinding->stack = cfa;
  return _URC_NO_REASON;
}

// The name of the function symbol of an ELF file's symbol table that holds `offset` from the
// file's load base; empty where the file keeps no table or no symbol holds it. Every count and
// offset read from the file is checked against its size.
std::string TableSymbol(const char* path, DWORD64 offset, DWORD64* start) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return {};
  struct stat status {};
  // A file shorter than an ELF header is refused, which keeps the header copy below inside the
  // mapping.
  if (fstat(descriptor, &status) != 0 || status.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    close(descriptor);
    return {};
  }
  const auto size = static_cast<size_t>(status.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
  // The mapping stays valid after the descriptor is closed.
  close(descriptor);
  if (mapped == MAP_FAILED) return {};
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  std::string name;
  Elf64_Ehdr header;
  // Headers and symbols are copied out and not read through a cast pointer, as the file's offsets
  // need not be aligned for them.
  std::memcpy(&header, bytes, sizeof header);
  // The offset is tested before it is subtracted, and the room left is divided by the entry size
  // instead of multiplying the count, so no value from the file can make the arithmetic wrap.
  const bool sections = header.e_shentsize == sizeof(Elf64_Shdr) && header.e_shoff <= size &&
                        header.e_shnum <= (size - header.e_shoff) / sizeof(Elf64_Shdr);
  for (size_t i = 0; sections && i < header.e_shnum; ++i) {
    Elf64_Shdr table;
    std::memcpy(&table, bytes + header.e_shoff + i * sizeof table, sizeof table);
    // sh_link is the index of the section that holds this table's names, so it must be a valid
    // section index before it is followed.
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= header.e_shnum || table.sh_offset > size ||
        table.sh_size > size - table.sh_offset) {
      continue;
    }
    Elf64_Shdr strings;
    std::memcpy(&strings, bytes + header.e_shoff + table.sh_link * sizeof strings, sizeof strings);
    if (strings.sh_offset > size || strings.sh_size > size - strings.sh_offset) continue;
    for (size_t at = 0; at + sizeof(Elf64_Sym) <= table.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, bytes + table.sh_offset + at, sizeof symbol);
      // A symbol holds the addresses from its value up to, but not including, value + size: one at
      // 0x1100 of size 0x40 holds 0x1120 but not 0x1140. A symbol of size 0 holds none.
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value > offset ||
          offset - symbol.st_value >= symbol.st_size || symbol.st_name >= strings.sh_size) {
        continue;
      }
      const auto* text = reinterpret_cast<const char*>(bytes + strings.sh_offset + symbol.st_name);
      // The name is cut at the end of the string table if no terminator comes before it.
      name.assign(text, strnlen(text, strings.sh_size - symbol.st_name));
      *start = symbol.st_value;
      // This leaves the symbol loop only; the outer loop goes on to the remaining sections.
      break;
    }
  }
  munmap(mapped, size);
  return name;
}

// The function symbol at or below an address: the dynamic loader's, else the module file's
// table's. Empty for none.
std::string SymbolOf(DWORD64 address, DWORD64* start) {
  Dl_info info{};
  // dladdr returns 0 for an address that lies in no loaded object.
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0) return {};
  // The loader knows only exported symbols. For others, such as static functions, it finds the
  // object but no name, and the file's full table is searched instead.
  if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    *start = reinterpret_cast<DWORD64>(info.dli_saddr);
    return info.dli_sname;
  }
  const auto base = reinterpret_cast<DWORD64>(info.dli_fbase);
  std::string path = info.dli_fname != nullptr ? info.dli_fname : "";
  // The program itself may be named by its command rather than its path.
  if (path.empty() || path.find('/') == std::string::npos) path = "/proc/self/exe";
  DWORD64 offset = 0;
  // The table's values count from the load base, so the base is taken off for the search and added
  // back to the start.
  std::string name = TableSymbol(path.c_str(), address - base, &offset);
  *start = base + offset;
  return name;
}

// Copies as much as fits and always terminates the field. The size must be at least 1, or size - 1
// would wrap.
void CopyText(const std::string& text, char* field, size_t size) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// Called by the loader for each loaded object. Returning 0 asks for the next one, so an object
// that is skipped does not end the listing.
int AddModule(dl_phdr_info* info, size_t, void* argument) {
  auto* entries = static_cast<std::vector<MODULEENTRY32>*>(argument);
  DWORD64 low = ~DWORD64{0};
  DWORD64 high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    // The module spans from its lowest loaded segment to the end of its highest, gaps included:
    // segments at 0 of 0x1000 bytes and at 0x3000 of 0x500 bytes give a size of 0x3500.
    low = std::min<DWORD64>(low, segment.p_vaddr);
    high = std::max<DWORD64>(high, segment.p_vaddr + segment.p_memsz);
  }
  // Without a loadable segment, low is still all ones and high 0, and the object is skipped.
  if (high <= low) return 0;
  std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (path.empty()) {
    // The program: the first entry, without a name of its own.
    if (!entries->empty()) return 0;
    char link[4096];
    const ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
    // readlink writes no terminator, so the length it returns bounds the text; a failure gives -1
    // and an empty path.
    path.assign(link, length > 0 ? static_cast<size_t>(length) : 0);
  }
  MODULEENTRY32 entry{};
  entry.dwSize = sizeof entry;
  entry.th32ModuleID = 1;
  entry.th32ProcessID = static_cast<DWORD>(getpid());
  entry.GlblcntUsage = entry.ProccntUsage = 1;
  entry.modBaseAddr = reinterpret_cast<BYTE*>(info->dlpi_addr + low);
  entry.modBaseSize = static_cast<DWORD>(high - low);
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path serves as the name.
  CopyText(path.substr(path.rfind('/') + 1), entry.szModule, sizeof entry.szModule);
  CopyText(path, entry.szExePath, sizeof entry.szExePath);
  entries->push_back(entry);
  return 0;
}

BOOL NextModule(HANDLE handle, MODULEENTRY32* entry, bool first) {
  // The caller must set dwSize before each call, and only the exact size is taken.
  if (entry == nullptr || entry->dwSize != sizeof *entry) return Fail(ERROR_INVALID_PARAMETER);
  const std::lock_guard<std::mutex> lock(gLock);
  const auto found =
      gSnapshots == nullptr ? decltype(gSnapshots->end()){} : gSnapshots->find(handle);
  if (gSnapshots == nullptr || found == gSnapshots->end()) return Fail(ERROR_INVALID_HANDLE);
  Snapshot& snapshot = *found->second;
  // Module32First rewinds, so one snapshot can be walked again from its start.
  if (first) snapshot.next = 0;
  if (snapshot.next == snapshot.entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *entry = snapshot.entries[snapshot.next++];
  return TRUE;
}

}  // namespace

namespace w32sim {

bool CloseSnapshot(HANDLE handle) {
  const std::lock_guard<std::mutex> lock(gLock);
  // Erasing the entry frees the snapshot. False means that the handle is no open snapshot.
  return gSnapshots != nullptr && gSnapshots->erase(handle) != 0;
}

}  // namespace w32sim

// It must keep a frame of its own: CollectFrame drops the first frame as this function's, and
// would drop the caller's if the two were merged by inlining.
__attribute__((noinline)) void RtlCaptureContext(CONTEXT* context) {
  std::vector<Frame> frames;
  Unwinding unwinding{&frames};
  _Unwind_Backtrace(&CollectFrame, &unwinding);
  *context = {};
  context->ContextFlags = CONTEXT_FULL;
  // Without any frame Rip stays 0, which StackWalk64 refuses.
  if (!frames.empty()) {
    context->Rip = frames.front().address;
    context->Rsp = frames.front().stack;
  }
  // The walk reads this list, so it must run on the thread that made the capture, and a new
  // capture on that thread replaces the old one.
  tCapture = std::move(frames);
}

BOOL SymInitialize(HANDLE process, LPCSTR searchPath, BOOL invade) {
  // Loading the process's modules by itself is not offered; callers register them with
  // SymLoadModule64.
  if (invade) return Fail(ERROR_INVALID_PARAMETER);
  const std::lock_guard<std::mutex> lock(gLock);
  if (gSessions == nullptr) gSessions = new std::map<HANDLE, Session>;
  // A handle has one session at a time; a second initialisation fails until SymCleanup.
  if (gSessions->count(process) != 0) return Fail(ERROR_INVALID_PARAMETER);
  (*gSessions)[process].searchPath = searchPath != nullptr ? searchPath : "";
  return TRUE;
}

BOOL SymCleanup(HANDLE process) {
  const std::lock_guard<std::mutex> lock(gLock);
  if (SessionOf(process) == nullptr) return FALSE;
  gSessions->erase(process);
  return TRUE;
}

DWORD SymGetOptions(void) {
  const std::lock_guard<std::mutex> lock(gLock);
  return gOptions;
}

DWORD SymSetOptions(DWORD options) {
  const std::lock_guard<std::mutex> lock(gLock);
  gOptions = options;
  return gOptions;
}

BOOL SymGetSearchPath(HANDLE process, LPSTR path, DWORD size) {
  const std::lock_guard<std::mutex> lock(gLock);
  const Session* session = SessionOf(process);
  if (session == nullptr) return FALSE;
  // The terminator needs room too: a path of 5 characters needs a size of 6.
  if (path == nullptr || session->searchPath.size() >= size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(path, session->searchPath.c_str(), session->searchPath.size() + 1);
  return TRUE;
}

DWORD64 SymLoadModule64(HANDLE process, HANDLE, LPCSTR image, LPCSTR module, DWORD64 base,
                        DWORD size) {
  const std::lock_guard<std::mutex> lock(gLock);
  Session* session = SessionOf(process);
  if (session == nullptr) return 0;
  if (base == 0 || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (const Registered& registered : session->modules) {
    if (registered.base == base) {
      // A base that is already registered also returns 0, but with the last error cleared, which
      // sets it apart from a real failure.
      SetLastError(ERROR_SUCCESS);
      return 0;
    }
  }
  std::string path = image != nullptr ? image : "";
  // The name is derived from the path here, before the path is moved into the entry.
  std::string name = module != nullptr ? module : path.substr(path.rfind('/') + 1);
  session->modules.push_back({base, size, std::move(path), std::move(name)});
  return base;
}

// Each call gives one frame of the thread's latest capture and moves the context on to its caller.
// Nothing is unwound here: the callbacks and the thread handle are not used, and the registers
// only mark the place in tCapture.
BOOL StackWalk64(DWORD machine, HANDLE, HANDLE, STACKFRAME64* frame, void* context,
                 PREAD_PROCESS_MEMORY_ROUTINE64, PFUNCTION_TABLE_ACCESS_ROUTINE64,
                 PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64) {
  if (machine != IMAGE_FILE_MACHINE_AMD64 || frame == nullptr || context == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  auto* registers = static_cast<CONTEXT*>(context);
  // Both registers are compared because a recursive function can appear with the same address in
  // several frames, and only the stack pointer tells those apart.
  const auto at = std::find_if(tCapture.begin(), tCapture.end(), [registers](const Frame& f) {
    return f.address == registers->Rip && f.stack == registers->Rsp;
  });
  if (registers->Rip == 0 || at == tCapture.end()) return Fail(ERROR_INVALID_PARAMETER);
  // The outermost frame gets a return address of 0. That 0 also goes into Rip, so the following
  // call fails and ends the walk.
  const Frame next = at + 1 == tCapture.end() ? Frame{0, 0} : *(at + 1);
  frame->AddrPC = {at->address, 0, AddrModeFlat};
  frame->AddrReturn = {next.address, 0, AddrModeFlat};
  frame->AddrFrame = frame->AddrStack = {at->stack, 0, AddrModeFlat};
  registers->Rip = next.address;
  registers->Rsp = next.stack;
  return TRUE;
}

void* SymFunctionTableAccess64(HANDLE process, DWORD64 address) {
  const std::lock_guard<std::mutex> lock(gLock);
  const Registered* module = ModuleOf(process, address);
  // The module's base stands for a table entry: it is non-null when a registered module holds the
  // address, and is not a pointer to unwind data.
  return module != nullptr ? reinterpret_cast<void*>(module->base) : nullptr;
}

DWORD64 SymGetModuleBase64(HANDLE process, DWORD64 address) {
  const std::lock_guard<std::mutex> lock(gLock);
  const Registered* module = ModuleOf(process, address);
  return module != nullptr ? module->base : 0;
}

BOOL SymGetSymFromAddr64(HANDLE process, DWORD64 address, DWORD64* displacement,
                         IMAGEHLP_SYMBOL64* symbol) {
  // MaxNameLength counts the terminator, so 0 leaves no room even for an empty name.
  if (symbol == nullptr || symbol->MaxNameLength == 0) return Fail(ERROR_INVALID_PARAMETER);
  {
    const std::lock_guard<std::mutex> lock(gLock);
    // The lock covers only the test that the address is in a registered module. The symbol search
    // may map and read a file, so it runs after the lock is dropped.
    if (ModuleOf(process, address) == nullptr) return FALSE;
  }
  DWORD64 start = 0;
  const std::string name = SymbolOf(address, &start);
  if (name.empty()) return Fail(ERROR_INVALID_ADDRESS);
  symbol->Address = start;
  symbol->Size = 0;
  symbol->Flags = 0;
  CopyText(name, symbol->Name, symbol->MaxNameLength);
  if (displacement != nullptr) *displacement = address - start;
  return TRUE;
}

BOOL SymGetLineFromAddr64(HANDLE process, DWORD64 address, DWORD*, IMAGEHLP_LINE64* line) {
  if (line == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::lock_guard<std::mutex> lock(gLock);
  if (ModuleOf(process, address) == nullptr) return FALSE;
  // No line data is kept, so even an address in a known module fails; the error then differs from
  // that of an unknown module.
  return Fail(ERROR_INVALID_ADDRESS);
}

BOOL SymGetModuleInfo64(HANDLE process, DWORD64 address, IMAGEHLP_MODULE64* module) {
  if (module == nullptr || module->SizeOfStruct < sizeof *module) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::lock_guard<std::mutex> lock(gLock);
  const Registered* registered = ModuleOf(process, address);
  if (registered == nullptr) return FALSE;
  // The caller's size is kept across the clearing and put back. It may be larger than this
  // structure, and the part beyond is not touched.
  const DWORD size = module->SizeOfStruct;
  *module = {};
  module->SizeOfStruct = size;
  module->BaseOfImage = registered->base;
  module->ImageSize = registered->size;
  CopyText(registered->name, module->ModuleName, sizeof module->ModuleName);
  CopyText(registered->image, module->ImageName, sizeof module->ImageName);
  CopyText(registered->image, module->LoadedImageName, sizeof module->LoadedImageName);
  return TRUE;
}

DWORD UnDecorateSymbolName(LPCSTR name, LPSTR out, DWORD size, DWORD flags) {
  if (name == nullptr || out == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int status = 0;
  // The demangler allocates its result with malloc, so free releases it; on failure it returns
  // null. A name it cannot read is passed on unchanged, and the name-only flag then has no effect.
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && demangled != nullptr ? demangled : name;
  std::free(demangled);
  if ((flags & UNDNAME_NAME_ONLY) != 0 && status == 0) {
    // The parameter list opens at the first parenthesis outside template arguments that is no
    // call operator's own.
    int depth = 0;
    for (size_t at = 0; at < text.size(); ++at) {
      // Parentheses inside template arguments do not count: "void f<int (*)(int)>(char)" is cut
      // before "(char)" and gives "void f<int (*)(int)>".
      if (text[at] == '<') ++depth;
      if (text[at] == '>' && depth > 0) --depth;
      if (text[at] != '(' || depth != 0) continue;
      if (text.compare(at > 8 ? at - 8 : 0, 8, "operator") == 0 && text.compare(at, 2, "()") == 0) {
        // Together with the loop's own step this passes both characters of the operator's "()":
        // "A::operator()(int)" gives "A::operator()".
        ++at;
        continue;
      }
      text.resize(at);
      break;
    }
  }
  if (text.size() >= size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  // Only this process's modules can be listed, asked for by its own id or by 0. Failure is
  // INVALID_HANDLE_VALUE and not null.
  if (flags != TH32CS_SNAPMODULE || (processId != 0 && processId != static_cast<DWORD>(getpid()))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto snapshot = std::make_unique<Snapshot>();
  dl_iterate_phdr(&AddModule, &snapshot->entries);
  const std::lock_guard<std::mutex> lock(gLock);
  if (gSnapshots == nullptr) gSnapshots = new std::map<HANDLE, std::unique_ptr<Snapshot>>;
  // The snapshot's address serves as its handle. It has to be read before the pointer is moved
  // into the map, and stays valid because the object itself does not move.
  HANDLE handle = snapshot.get();
  (*gSnapshots)[handle] = std::move(snapshot);
  return handle;
}

BOOL Module32First(HANDLE snapshot, MODULEENTRY32* entry) {
  return NextModule(snapshot, entry, true);
}

BOOL Module32Next(HANDLE snapshot, MODULEENTRY32* entry) {
  return NextModule(snapshot, entry, false);
}
