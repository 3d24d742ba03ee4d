// The WMI repository agent's use of the service's backup class (wmi_int.h): the context with
// its interface and proxy security, the pause and resume, the export with its translation of
// the service's vaguer failures, the import, and the mapping of the service's results.
#include <cstdio>

#include "sup/identity.h"
#include "sup/osdwin.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/registry.h"
#include "w32sim/wbem.h"
#include "wmi_int.h"

namespace wmi {

namespace {

constexpr char kCimomKey[] = "SOFTWARE\\Microsoft\\WBEM\\CIMOM";
constexpr char kDirectoryValue[] = "Repository Directory";
constexpr char kDefaultDirectory[] = "wbem\\repository";
constexpr char kAllPattern[] = "* /s";
constexpr char kTemporariesPattern[] = "*.WMITMP /s";
// Export reads a plain WBEM_E_FAILED as a full disk when the free space is at or below this value.
constexpr uint32_t kLowSpace = 0x500000;
// The loci tell apart failures that share one trace text, so each failing step keeps a number of
// its own.
constexpr uint32_t kLocusCreate = 2;
constexpr uint32_t kLocusQuery = 3;
constexpr uint32_t kLocusSet = 4;
constexpr uint32_t kLocusPaths = 8;
constexpr uint32_t kLocusState = 103;

constexpr char kContextText[] =
    "Wmi: Initialize wmi context, create COM interface, [locus:%ld], OsError:%08lX, App "
    "Error:%ld, path:%s";
constexpr char kSecurityText[] =
    "Wmi: Initialize wmi context, set security on com interface, [locus:%ld], OsError:%08lX, "
    "App Error:%ld, path:%s";

// Only negative results count as failures. Positive ones such as S_FALSE pass as success, so
// Export compares with S_OK itself to notice them.
bool Failed(HRESULT hr) {
  return hr < 0;
}

// The interface of the service's class, created in any server context.
HRESULT Create(const GUID& interfaceId, void** object) {
  *object = nullptr;
  return CoCreateInstance(CLSID_WbemBackupRestore, nullptr, CLSCTX_ALL, interfaceId, object);
}

// The proxy's security as it is, with the impersonation the service's backup needs.
uint32_t SetSecurity(IUnknown* proxy) {
  DWORD authentication = 0, authorisation = 0, level = 0, impersonation = 0, capabilities = 0;
  HRESULT hr = CoQueryProxyBlanket(proxy, &authentication, &authorisation, nullptr, &level,
                                   &impersonation, nullptr, &capabilities);
  // The locus moves on only after the query succeeded, so the one trace below names the call that
  // failed.
  uint32_t locus = kLocusQuery;
  if (!Failed(hr)) {
    locus = kLocusSet;
    // The level just queried is replaced, while the authentication, authorisation and capabilities
    // go back unchanged. Delegation is asked for from version 0x500 on, plain impersonation below
    // it.
    impersonation =
        UtlIsOsVersionAtLeast(0x500) != 0 ? RPC_C_IMP_LEVEL_DELEGATE : RPC_C_IMP_LEVEL_IMPERSONATE;
    hr = CoSetProxyBlanket(proxy, authentication, authorisation, nullptr, level, impersonation,
                           nullptr, capabilities);
  }
  if (!Failed(hr)) return SVC_OK;
  const uint32_t status = MapResult(static_cast<uint32_t>(hr), kStatusNotApplicable);
  Msg(kTraceCritical, kSecurityText, static_cast<long>(locus), static_cast<unsigned long>(hr),
      static_cast<long>(status), "");
  return status;
}

// One interface of the service's class with its security; null where it cannot be created.
template <typename Interface>
uint32_t MakeInterface(const GUID& interfaceId, const std::string& directory, Interface** object) {
  const HRESULT hr = Create(interfaceId, reinterpret_cast<void**>(object));
  if (Failed(hr) || *object == nullptr) {
    const uint32_t status = MapResult(static_cast<uint32_t>(hr), kStatusNotApplicable);
    Msg(kTraceCritical, kContextText, static_cast<long>(kLocusCreate),
        static_cast<unsigned long>(hr), static_cast<long>(status), directory.c_str());
    *object = nullptr;
    return status;
  }
  // When this fails the interface stays in the context, and CloseContext must still release it.
  return SetSecurity(*object);
}

// The basic interface, created where the context has none.
uint32_t MakeBasic(Context* ctx) {
  // A copy context opens with the extended interface alone, so Import comes here to add the basic
  // one. An export context already has it, and creating it again would overwrite the pointer and
  // lose its reference.
  if (ctx->basic != nullptr) return SVC_OK;
  return MakeInterface(IID_IWbemBackupRestore, ctx->directory, &ctx->basic);
}

// There is no check for an existing interface: OpenContext calls this just after clearing the
// context.
uint32_t MakeExtended(Context* ctx) {
  return MakeInterface(IID_IWbemBackupRestoreEx, ctx->directory, &ctx->extended);
}

// Reached when a call needs an interface the context lacks, for example Pause in an export context
// or in disaster-recovery mode, where OpenContext creates none.
uint32_t ReportState(const Context& ctx) {
  Msg(kTraceCritical,
      "Wmi: Invalid internal agent state while backing up or restoring WMI repository, "
      "[locus:%ld] capability:%08lX",
      static_cast<long>(kLocusState), static_cast<unsigned long>(ctx.capability));
  return kStatusInvalid;
}

}  // namespace

// Results not listed go to UtlMapHresult with the caller's fallback, so an unknown failure still
// names the step that met it. kStatusRetry and kStatusDiskFull matter beyond the message: they are
// the two on which ExportRepository makes its second attempt.
uint32_t MapResult(uint32_t result, uint32_t fallback) {
  switch (result) {
    case 0x80041002:
      return 3020;
    case 0x80041003:
      return 3024;
    case 0x80041006:
      return 14;
    case 0x80041008:
    case 0x80041016:
      return 3022;
    case 0x8004100C:
      return 105;
    case 0x80041019:
    case 0x80041060:
      return kStatusRetry;
    case 0x8004103B:
      return kStatusDiskFull;
    default:
      return UtlMapHresult(result, fallback);
  }
}

// Learns what the service offers by creating each interface and releasing it at once. A failed
// creation merely leaves its bit clear; if both fail the result is 0, which Probe reports as not
// applicable outside recovery mode.
uint32_t Capabilities() {
  uint32_t bits = 0;
  const struct {
    const GUID* id;
    uint32_t bit;
  } interfaces[] = {{&IID_IWbemBackupRestoreEx, kHasExtended},
                    {&IID_IWbemBackupRestore, kHasBasic}};
  for (const auto& one : interfaces) {
    IUnknown* object = nullptr;
    const HRESULT hr = Create(*one.id, reinterpret_cast<void**>(&object));
    if (!Failed(hr) && object != nullptr) bits |= one.bit;
    if (object != nullptr) object->Release();
    if (Failed(hr)) SUP_IGNORE_STATUS(MapResult(static_cast<uint32_t>(hr), kStatusNotApplicable));
  }
  return bits;
}

// The configured directory wins; a missing, empty or unexpandable value falls back to the default
// below the system directory. An empty string comes back only if there is no usable directory, and
// OpenContext turns that into a failure.
std::string RepositoryDirectory() {
  char value[UTL_PATH_BYTES] = "";
  const uint32_t status = SvcExtRegGetSubValueString(kTrace, HKEY_LOCAL_MACHINE, kCimomKey,
                                                     kDirectoryValue, sizeof value, value);
  char expanded[UTL_PATH_BYTES] = "";
  if (status == SVC_OK && value[0] != '\0' &&
      UtlExpandEnvironment(value, sizeof expanded, expanded) == SVC_OK) {
    // Callers append their own backslash, so trailing ones go: "D:\Repo\" becomes "D:\Repo".
    // Stopping at three characters keeps a root such as "D:\" whole.
    std::string directory = expanded;
    while (directory.size() > 3 && directory.back() == '\\') directory.pop_back();
    return SstLiveSpelling(directory);
  }
  // The status traced is that of the registry read, so it can be SVC_OK when the value was empty
  // or did not expand.
  Msg(kTrace, "Wmi: Get name for WMI database from registry, App Error:%ld, Os Error:x%08lX '%s'",
      static_cast<long>(status), 0ul, kDirectoryValue);
  char system[UTL_PATH_BYTES] = "";
  if (SvcExtGetSystemDirectory(sizeof system, system) == 0) return std::string();
  std::string directory = system;
  if (!directory.empty() && directory.back() != '\\') directory += '\\';
  return SstLiveSpelling(directory + kDefaultDirectory);
}

// The context is overwritten without releasing anything, so one that is still open must be closed
// first. In disaster-recovery mode no interface is created, but the directory is still worked out,
// because a restore checks its targets against it.
uint32_t OpenContext(uint32_t capability, Context* ctx) {
  *ctx = Context{};
  ctx->capability = capability;
  uint32_t status = SVC_OK;
  if (SvcIsDrMode() == 0) {
    // The extended interface is preferred: with both bits set the kind is kCopy, and without
    // kHasExtended it is kExport.
    ctx->kind = (capability & kHasExtended) != 0 ? kCopy : kExport;
    status = ctx->kind == kCopy ? MakeExtended(ctx) : MakeBasic(ctx);
  }
  if (status == SVC_OK) {
    ctx->directory = RepositoryDirectory();
    if (ctx->directory.empty()) {
      status = kStatusInvalid;
      Msg(kTraceCritical,
          "Wmi: Initialize wmi context, allocate paths, [locus:%ld], OsError:%08lX, App "
          "Error:%ld, path:%s",
          static_cast<long>(kLocusPaths), 0ul, static_cast<long>(status), "");
    }
    ctx->all = ctx->directory + "\\" + kAllPattern;
    ctx->temporaries = ctx->directory + "\\" + kTemporariesPattern;
  }
  // The opening failure is what the caller gets. The pointers are null afterwards, so the further
  // CloseContext that RestoreWith makes releases nothing twice.
  if (status != SVC_OK) SUP_IGNORE_STATUS(CloseContext(ctx));
  return status;
}

// A repository still paused is resumed first, since Resume needs the extended interface released
// just below. Its failure is returned only after both interfaces are released.
uint32_t CloseContext(Context* ctx) {
  const uint32_t status = ctx->paused ? Resume(ctx) : uint32_t{SVC_OK};
  if (ctx->extended != nullptr) ctx->extended->Release();
  if (ctx->basic != nullptr) ctx->basic->Release();
  ctx->extended = nullptr;
  ctx->basic = nullptr;
  return status;
}

uint32_t Pause(Context* ctx) {
  // A second pause is refused before it reaches the service, so one Resume always matches one
  // Pause.
  if (ctx->paused) return kStatusInvalid;
  if (ctx->extended == nullptr) return ReportState(*ctx);
  const HRESULT hr = ctx->extended->Pause();
  if (!Failed(hr)) {
    // Set only on success, because Resume and CloseContext act on this flag alone.
    ctx->paused = true;
    return SVC_OK;
  }
  const uint32_t status = MapResult(static_cast<uint32_t>(hr), kStatusPause);
  Msg(kTraceCritical,
      "Wmi: Unable to pause WMI repository, App Error:%ld, Os Error:x%08lX path:'%s'",
      static_cast<long>(status), static_cast<unsigned long>(hr), ctx->directory.c_str());
  return status;
}

uint32_t Resume(Context* ctx) {
  if (!ctx->paused) return SVC_OK;
  // Cleared before the call, so a failed resume is reported once and not tried again when
  // CloseContext runs after CopyRepository.
  ctx->paused = false;
  const HRESULT hr = ctx->extended->Resume();
  if (!Failed(hr)) return SVC_OK;
  const uint32_t status = MapResult(static_cast<uint32_t>(hr), kStatusResume);
  Msg(kTraceCritical,
      "Wmi: Unable to resume WMI repository, App Error:%ld, Os Error:x%08lX path:'%s'",
      static_cast<long>(status), static_cast<unsigned long>(hr), ctx->directory.c_str());
  return status;
}

uint32_t Export(Context* ctx, const std::string& path) {
  if ((ctx->capability & kHasBasic) == 0 || ctx->basic == nullptr) return ReportState(*ctx);
  const HRESULT given = ctx->basic->Backup(utl::Wide(path).c_str(), 0);
  if (given == S_OK) return SVC_OK;
  char text[256];
  // A success code other than S_OK is traced, yet the export is kept and counts as done.
  if (!Failed(given)) {
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(given));
    Msg(kTrace,
        "Wmi: Export WMI repository detected errors, [locus:%ld], Os Error:%08lX, App "
        "Error:%ld(%s), path:%s",
        2l, static_cast<unsigned long>(given), 0l, text, path.c_str());
    return SVC_OK;
  }
  // Two vague failures are made specific, so that MapResult can give a status on which
  // ExportRepository tries again with a new temporary. WBEM_E_FAILED with 0x400000 free becomes
  // WBEM_E_OUT_OF_DISK_SPACE, while with 0x500001 free it stays as it is. An invalid parameter
  // becomes WBEM_E_ALREADY_EXISTS if something exists at the path.
  uint32_t result = static_cast<uint32_t>(given);
  uint64_t free = 0, freeAll = 0;
  if (result == static_cast<uint32_t>(WBEM_E_FAILED) &&
      UtlGetDiskTotals(path.c_str(), &free, &freeAll) == SVC_OK && free <= kLowSpace) {
    result = static_cast<uint32_t>(WBEM_E_OUT_OF_DISK_SPACE);
  } else if (result == static_cast<uint32_t>(WBEM_E_INVALID_PARAMETER) &&
             UtlPathExists(path.c_str()) != 0) {
    result = static_cast<uint32_t>(WBEM_E_ALREADY_EXISTS);
  }
  // The failure trace below shows only the translated result, so the service's own code is
  // recorded here.
  if (result != static_cast<uint32_t>(given)) {
    Msg(kTrace,
        "Wmi: Translated intial WMI error to user friendly error, Os Error, original:%08lX "
        "new:%08lX",
        static_cast<unsigned long>(given), static_cast<unsigned long>(result));
  }
  const uint32_t status = MapResult(result, kStatusExport);
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(status));
  Msg(kTraceCritical,
      "Wmi: Export WMI repository failed, [locus:%ld], Os Error:%08lX, App Error:%ld(%s), "
      "path:%s",
      1l, static_cast<unsigned long>(result), static_cast<long>(status), text, path.c_str());
  return status;
}

uint32_t Import(Context* ctx, const std::string& path) {
  // Only the capability is tested, not the pointer, because a copy context may still have to
  // import an export found in the bundle.
  if ((ctx->capability & kHasBasic) == 0) return ReportState(*ctx);
  uint32_t status = MakeBasic(ctx);
  if (status != SVC_OK) return status;
  // The flag lets the service shut down active clients, whose connections would otherwise make the
  // restore fail.
  const HRESULT hr =
      ctx->basic->Restore(utl::Wide(path).c_str(), WBEM_FLAG_BACKUP_RESTORE_FORCE_SHUTDOWN);
  if (!Failed(hr)) return SVC_OK;
  status = MapResult(static_cast<uint32_t>(hr), kStatusImport);
  Msg(kTraceCritical, "Wmi: Import WMI repository failed, Os Error:%08lX, App Error:%ld, path:%s",
      static_cast<unsigned long>(hr), static_cast<long>(status), path.c_str());
  return status;
}

}  // namespace wmi
