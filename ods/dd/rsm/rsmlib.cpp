// The removable storage agent's use of the service (rsm_int.h): its library bound at first use,
// the data and export folders, and the export and import each in a session of its own.
#include <mutex>

#include "rsm_int.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "w32sim/registry.h"
#include "w32sim/win32.h"

namespace rsm {

// The header's extern declaration gives this constant external linkage; without it a const at
// namespace scope would be private to this file.
const char kNtmsKey[] = "SYSTEM\\CurrentControlSet\\Control\\NTMS";

namespace {

using OpenCall = HANDLE (*)(const char16_t* server, const char16_t* application, uint32_t options);
using SessionCall = uint32_t (*)(HANDLE session);

// The leading backslash joins the name to a system directory that is given without one. The export
// folder's name below is built the same way.
constexpr char kLibrary[] = "\\NTMSAPI.dll";
constexpr char kService[] = "NtmsSvc";
constexpr char kDataValue[] = "NtmsData";
// Stands in when the registry value can't be read or is empty, and is expanded like a value that
// was read.
constexpr char kDefaultData[] = "%SystemRoot%\\System32\\NtmsData";
constexpr char kExportFolder[] = "\\Export";
constexpr char16_t kApplication[] = u"$product$ Windows RSM Connector";

// The library's calls, bound at the first use and let go at the module's stop.
struct Binding {
  std::mutex lock;
  // Non-null only when all four calls below were found, so this one field tells Bind that the rest
  // can be used.
  HMODULE module = nullptr;
  OpenCall open = nullptr;
  SessionCall close = nullptr;
  SessionCall exportDatabase = nullptr;
  SessionCall importDatabase = nullptr;
};

// The local static is built at the first call, and the language makes that step thread-safe, so
// the lock inside it exists before anyone takes it.
Binding& TheBinding() {
  static Binding binding;
  return binding;
}

// Only forgets the pointers. The caller holds the lock and has freed the library itself.
void Clear(Binding* binding) {
  binding->module = nullptr;
  binding->open = nullptr;
  binding->close = nullptr;
  binding->exportDatabase = nullptr;
  binding->importDatabase = nullptr;
}

template <typename Call>
Call Find(HMODULE module, const char* name) {
  // A name that isn't found stays null through both casts, and Bind tests for that.
  return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The bound calls, or false with the Win32 error of the failed bind.
bool Bind(Binding** bound, uint32_t* error) {
  Binding& binding = TheBinding();
  // Held over the whole load, so two threads arriving together load the library once.
  const std::lock_guard<std::mutex> hold(binding.lock);
  *bound = &binding;
  if (binding.module != nullptr) return true;
  char system[UTL_PATH_BYTES];
  *error = ERROR_MOD_NOT_FOUND;
  if (SvcExtGetSystemDirectory(sizeof system, system) == 0) return false;
  // The full path makes the loader take the system directory's copy instead of searching for the
  // name.
  const HMODULE module = LoadLibraryW(utl::Wide(std::string(system) + kLibrary).c_str());
  if (module == nullptr) {
    *error = GetLastError();
    return false;
  }
  binding.open = Find<OpenCall>(module, "OpenNtmsSessionW");
  binding.close = Find<SessionCall>(module, "CloseNtmsSession");
  binding.exportDatabase = Find<SessionCall>(module, "ExportNtmsDatabase");
  binding.importDatabase = Find<SessionCall>(module, "ImportNtmsDatabase");
  if (binding.open == nullptr || binding.close == nullptr || binding.exportDatabase == nullptr ||
      binding.importDatabase == nullptr) {
    *error = GetLastError();
    // Binding is all or nothing: if one of the four names is missing, the library goes again and
    // the next call starts afresh.
    FreeLibrary(module);
    Clear(&binding);
    Msg(kTraceCritical, "Rsm: Unable to get module API: (%lu) NTMSAPI.dll",
        static_cast<unsigned long>(*error));
    return false;
  }
  // Set last, after the four calls have been checked.
  binding.module = module;
  return true;
}

// One call of the service in a session of its own: 0, or the mapped failure, each logged.
uint32_t InSession(bool import) {
  Binding* binding = nullptr;
  uint32_t error = 0;
  // This value covers both a failed bind and a failed open, so one branch below reports either,
  // with the error that belongs to it.
  HANDLE session = INVALID_HANDLE_VALUE;
  if (Bind(&binding, &error)) {
    // A null server name means the local machine.
    session = binding->open(nullptr, kApplication, 0);
    if (session == INVALID_HANDLE_VALUE) error = GetLastError();
  }
  if (session == INVALID_HANDLE_VALUE) {
    Msg(kTraceCritical, "Rsm: Unable to connect with RSM service, Os Error:%ld",
        static_cast<long>(error));
    return UtlMapOsError(error, import ? kStatusNotApplicable : kStatusNothing);
  }
  // The call returns its Win32 error directly, so GetLastError isn't consulted here.
  const uint32_t result =
      import ? binding->importDatabase(session) : binding->exportDatabase(session);
  uint32_t status = SVC_OK;
  if (result != 0) {
    if (import) {
      Msg(kTraceCritical, "Rsm: Import call failed %s Os Error:%ld path:%s", ObjectText(),
          static_cast<long>(result), "");
    } else {
      Msg(kTraceCritical, "Rsm: Unable to export, Os Error:%ld path:%s", static_cast<long>(result),
          DataDirectory().c_str());
    }
    status = UtlMapOsError(result, import ? kStatusImport : kStatusExport);
  }
  // Closed after a failed call too. The close result is dropped, so it can't hide how the export
  // or import went.
  SUP_IGNORE_STATUS(binding->close(session));
  return status;
}

}  // namespace

// Never null, so callers can pass the result straight to a %s.
const char* ObjectText() {
  const char* text = SvcGetMessagePtr(kNameMessage);
  return text != nullptr ? text : "";
}

std::string DataDirectory() {
  char value[UTL_PATH_BYTES] = "";
  const uint32_t read = SvcExtRegGetSubValueString(kTrace, HKEY_LOCAL_MACHINE, kNtmsKey, kDataValue,
                                                   sizeof value, value);
  const char* text = read == SVC_OK && value[0] != '\0' ? value : kDefaultData;
  char expanded[UTL_PATH_BYTES] = "";
  std::string directory =
      UtlExpandEnvironment(text, sizeof expanded, expanded) == SVC_OK ? expanded : text;
  while (directory.size() > 3 && directory.back() == '\\') directory.pop_back();
  // Trailing backslashes are gone by now, except where three characters or fewer remain:
  // "D:\Ntms\" becomes "D:\Ntms", while "C:\" stays.
  return SstLiveSpelling(directory);
}

// Nothing is cached: each call reads the registry again.
std::string ExportDirectory() {
  return SstLiveSpelling(DataDirectory() + kExportFolder);
}

bool ServiceRuns() {
  return SvcExtIsServiceRunning(1, kService) != 0;
}

uint32_t Export() {
  return InSession(false);
}

uint32_t Import() {
  return InSession(true);
}

// Does nothing harmful when the library was never bound. Clearing the module pointer lets a later
// Bind load it again.
void ReleaseLibrary() {
  Binding& binding = TheBinding();
  const std::lock_guard<std::mutex> hold(binding.lock);
  if (binding.module != nullptr) FreeLibrary(binding.module);
  Clear(&binding);
}

}  // namespace rsm
