// The system volume agent's replica set (svl_int.h): the replication service's library bound at
// first use, the system volume set found through the backup
// interface, its size, and the key a restore's context hands back.
#include <cstring>
#include <mutex>

#include "sup/identity.h"
#include "sup/memory.h"
#include "sup/osdwin.h"
#include "sup/osdwinfile.h"
#include "sup/program.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "svl_int.h"
#include "svllib.h"
#include "utl.h"
#include "utlwide.h"
#include "utlwin.h"

namespace svl {

namespace {

constexpr char kFrsLibrary[] = "ntfrsapi.dll";
constexpr char kLongPrefix[] = "\\\\?\\";
constexpr uint32_t kNoMoreItems = 259;

// The libraries' calls, bound at first use and let go at the module's stop.
struct Binding {
  std::mutex lock;
  HMODULE frs = nullptr;
  FrsCalls calls{};
};

Binding& TheBinding() {
  static Binding binding;
  return binding;
}

std::string SystemLibrary(const char* name) {
  char system[UTL_PATH_BYTES] = "";
  if (SvcExtGetSystemDirectory(sizeof system, system) == 0) return name;
  return std::string(system) + "\\" + name;
}

template <typename Call>
Call Export(HMODULE module, const char* name) {
  return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// 0, or 40 for a library that does not load or lacks one of the six calls.
uint32_t BindFrs(Binding& binding) {
  if (binding.frs != nullptr) return SVC_OK;
  void* module = nullptr;
  if (SvcExtLoadLibrary(kTrace, SystemLibrary(kFrsLibrary).c_str(), &module) != SVC_OK) {
    Msg(kTraceCritical, "Svl: Unable to get module API: (%ld) %s",
        static_cast<long>(GetLastError()), kFrsLibrary);
    return kStatusMissingCall;
  }
  auto* frs = static_cast<HMODULE>(module);
  FrsCalls calls{Export<FrsInitialize>(frs, "NtFrsApiInitializeBackupRestore"),
                 Export<FrsGetSets>(frs, "NtFrsApiGetBackupRestoreSets"),
                 Export<FrsEnumSets>(frs, "NtFrsApiEnumBackupRestoreSets"),
                 Export<FrsIsSysvol>(frs, "NtFrsApiIsBackupRestoreSetASysvol"),
                 Export<FrsGetPaths>(frs, "NtFrsApiGetBackupRestoreSetPaths"),
                 Export<FrsDestroy>(frs, "NtFrsApiDestroyBackupRestore")};
  if (calls.initialize == nullptr || calls.getSets == nullptr || calls.enumSets == nullptr ||
      calls.isSysvol == nullptr || calls.getPaths == nullptr || calls.destroy == nullptr) {
    Msg(kTraceCritical, "Svl: Unable to get module API: (%ld) %s",
        static_cast<long>(GetLastError()), kFrsLibrary);
    FreeLibrary(frs);
    return kStatusMissingCall;
  }
  binding.frs = frs;
  binding.calls = calls;
  return SVC_OK;
}

// The list of a UTF-16 multi-string the service filled, `bytes` of it, as UTF-8 entries; the
// long-path prefix of an entry dropped. False for a list that is not whole within its bytes.
bool Entries(const uint16_t* list, uint32_t bytes, std::vector<std::string>* entries) {
  entries->clear();
  if (bytes % 2 != 0 || bytes > kListBytes) return false;
  if (bytes == 0) return true;
  char* converted = nullptr;
  uint32_t size = 0;
  if (UtlWideListToUtf8(1, bytes / 2, list, &size, &converted) != SVC_OK) return false;
  for (const char* at = converted; at < converted + size && *at != '\0';
       at += std::strlen(at) + 1) {
    std::string entry = at;
    if (entry.starts_with(kLongPrefix)) entry.erase(0, std::strlen(kLongPrefix));
    entries->push_back(entry);
  }
  SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(converted));
  return true;
}

// The set's paths, read within the buffers the service was given.
uint32_t ReadPaths(const FrsCalls& calls, void* context, void* set, Sysvol* sysvol) {
  std::vector<uint16_t> paths(kListBytes / 2, 0), filters(kListBytes / 2, 0);
  DWORD pathBytes = kListBytes, filterBytes = kListBytes;
  const DWORD error =
      calls.getPaths(context, set, &pathBytes, reinterpret_cast<WCHAR*>(paths.data()), &filterBytes,
                     reinterpret_cast<WCHAR*>(filters.data()));
  if (error != 0) {
    Msg(kTraceCritical, "Svl: Failed to get replication sets winError:%d", static_cast<int>(error));
    return UtlMapOsError(error, 0);
  }
  if (!Entries(paths.data(), pathBytes, &sysvol->roots) ||
      !Entries(filters.data(), filterBytes, &sysvol->filters)) {
    Msg(kTraceCritical, "Svl: The replication service's set paths are not whole");
    return SST_STATUS_BAD_RECORD;
  }
  sysvol->filterList.clear();
  for (const std::string& filter : sysvol->filters) sysvol->filterList += filter + '\0';
  if (!sysvol->filterList.empty()) sysvol->filterList += '\0';
  return SVC_OK;
}

}  // namespace

const char kKeepLabel[] = "SysvolRestored";

uint32_t BindFrsCalls(FrsCalls* calls) {
  Binding& binding = TheBinding();
  const std::lock_guard<std::mutex> hold(binding.lock);
  const uint32_t status = BindFrs(binding);
  if (status == SVC_OK) *calls = binding.calls;
  return status;
}

uint32_t FindSysvol(Sysvol* sysvol) {
  *sysvol = Sysvol{};
  FrsCalls calls{};
  uint32_t status = BindFrsCalls(&calls);
  if (status != SVC_OK) return status;
  void* context = nullptr;
  DWORD error = calls.initialize(nullptr, kBackupFlags, &context);
  if (error != 0) {
    Msg(kTraceCritical, "Svl: Failed initialize replication winError:%d", static_cast<int>(error));
    return UtlMapOsError(error, 0);
  }
  error = calls.getSets(context);
  bool found = false;
  if (error != 0) {
    Msg(kTraceCritical, "Svl: Failed to get replication sets winError:%d", static_cast<int>(error));
    status = UtlMapOsError(error, 0);
  }
  for (DWORD index = 0; status == SVC_OK && !found; ++index) {
    void* set = nullptr;
    error = calls.enumSets(context, index, &set);
    if (error != 0) {
      if (error != kNoMoreItems) {
        Msg(kTraceCritical, "Svl: Failed to enumerate replication sets winError:%d",
            static_cast<int>(error));
      }
      break;
    }
    BOOL isSysvol = FALSE;
    error = calls.isSysvol(context, set, &isSysvol);
    if (error != 0) {
      Msg(kTraceCritical, "Svl: Failed GetIsSysvol Er:%d", static_cast<int>(error));
      status = UtlMapOsError(error, 0);
      break;
    }
    if (isSysvol == FALSE) continue;
    status = ReadPaths(calls, context, set, sysvol);
    found = status == SVC_OK;
  }
  DWORD length = 0, size = 0;
  SUP_IGNORE_STATUS(calls.destroy(&context, 0, &length, &size, nullptr));
  if (status == SVC_OK && !found) status = kStatusNoSysvol;
  return status;
}

uint32_t ReadKey(const char16_t* key, uint32_t length, std::string* text) {
  text->clear();
  if (length == 0) return SVC_OK;
  // The key lies within the bytes the service reports, inside the buffer it was given, and
  // ends there.
  if (length > kKeyBytes || length % 2 != 0) return SST_STATUS_BAD_RECORD;
  const uint32_t units = length / 2;
  uint32_t end = 0;
  while (end < units && key[end] != u'\0') ++end;
  if (end == units || end == 0) return SST_STATUS_BAD_RECORD;
  *text = utl::Narrow(std::u16string(key, end));
  return SVC_OK;
}

void ReleaseLibraries() {
  Binding& binding = TheBinding();
  const std::lock_guard<std::mutex> hold(binding.lock);
  if (binding.frs != nullptr) FreeLibrary(binding.frs);
  binding.frs = nullptr;
  binding.calls = FrsCalls{};
}

}  // namespace svl
