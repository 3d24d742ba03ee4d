// The terminal services licensing database agent's module (trm_int.h): its probe that binds the
// licensing library, the object listed while the database directory holds files, and the backup
// of the library's export and the restore that imports it.

#include "bndmatch.h"
#include "ods/classdrv.h"
#include "sup/identity.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "trm_int.h"
#include "utl.h"
#include "w32sim/registry.h"

namespace trm {

const char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\TermServLicensing\\Parameters";

namespace {

constexpr char kDbPathValue[] = "DBPath";
constexpr char kStageSuffix[] = ".TRM.NEW";
constexpr char kAsideSuffix[] = ".TRM.OLD";

uint32_t CountDatabase(uint64_t* bytes, uint32_t* count) {
  *bytes = 0;
  *count = 0;
  std::string directory;
  uint32_t status = DatabaseDirectory(&directory);
  if (status == SVC_OK) status = BndCountDirectoryTree(directory.c_str(), nullptr, bytes, count);
  if (status != SVC_OK) *bytes = 0;
  return status;
}

// The licensing service counts as running while its database directory holds a file.
bool IsRunning() {
  Msg(kTrace, "Trm: Checking to see if Terminal Services is running.");
  uint64_t bytes = 0;
  uint32_t count = 0;
  // The directory itself counts one.
  const bool running = CountDatabase(&bytes, &count) == SVC_OK && count > 1;
  Msg(kTrace, "Trm: Terminal Services is %srunning.", running ? "" : "not ");
  return running;
}

uint64_t Size() {
  if (SvcIsDrMode() != 0) return 0;
  uint64_t bytes = 0;
  uint32_t count = 0;
  const uint32_t status = CountDatabase(&bytes, &count);
  if (bytes == 0) {
    Msg(kTrace, "Trm: Found zero size for Terminal Services Database (%ld)",
        static_cast<long>(status));
  }
  return bytes;
}

uint32_t Export() {
  uint32_t code = 0;
  if (const uint32_t status = CallLibrary(false, &code)) return status;
  if (code == 0) return SVC_OK;
  Msg(kTraceCritical,
      "Trm: Failed to export the Terminal Services database with operating system error code:  "
      "%ld",
      static_cast<long>(code));
  return UtlMapOsError(code, kStatusDefault);
}

uint32_t Import() {
  uint32_t code = 0;
  if (const uint32_t status = CallLibrary(true, &code)) return status;
  if (code == 0) return SVC_OK;
  const uint32_t status = UtlMapOsError(code, 0);
  Msg(kTraceCritical,
      "Trm: Failed to import the Terminal Services database with operating system error code:  "
      "%ld",
      static_cast<long>(code));
  return status;
}

void LogCopyFailure(uint32_t location, uint32_t status, const std::string& path) {
  Msg(kTraceCritical,
      "Trm: Copying Terminal Services Database to bundle failed, loc:%ld (%ld) '%s'",
      static_cast<long>(location), static_cast<long>(status), path.c_str());
}

uint32_t Backup(_tagODSOBJECT* object, BND_CTX* ctx) {
  uint64_t offset = 0;
  Msg(kTrace, "Trm: Terminal Services connector backup - starting");
  uint32_t status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  status = PrvWriteBundleCountHeader(ctx, 1, &offset);
  if (status == SVC_OK) {
    status = PrvWriteBundleHeader(ctx, kSection, 1, 0, 0, nullptr, nullptr, &offset);
  }
  if (status == SVC_OK) status = Export();
  std::string path;
  if (status == SVC_OK) {
    status = ExportPath(&path);
    if (status != SVC_OK) LogCopyFailure(1, status, "");
  }
  if (status == SVC_OK) {
    status = BndAddFile(ctx, path.c_str(), path.c_str(), nullptr, &offset);
    if (status != SVC_OK) LogCopyFailure(2, status, path);
  }
  const uint32_t ended = BndEndSection(ctx, kSection, status, &offset);
  if (status == SVC_OK) status = ended;
  const uint32_t finished = BndFinish(ctx);
  if (status == SVC_OK) status = finished;
  return status == SVC_OK ? uint32_t{kStatusEndOfObject} : status;
}

}  // namespace

// The export file goes back to its one place, whole or not at all, and only then is imported;
// a restore that cannot import writes nothing. It asks for no restart.
uint32_t Restore(_tagODSOBJECT*, BND_CTX* ctx) {
  Msg(kTrace, "Trm: Terminal Services connector restore - starting");
  std::string path;
  uint32_t status = ExportPath(&path);
  if (status == SVC_OK) status = BindLibrary(false);
  uint32_t processed = 0, sections = 0;
  if (status == SVC_OK) {
    SST_PLACE_CHECK places{{{SST_PLACE::kFile, path, ""}}, "Trm", {}};
    status = SstRestoreStagedBundle(ctx, &places, kSection, kStageSuffix, kAsideSuffix, &processed,
                                    &sections);
  }
  // A bundle without the export has nothing to import.
  if (status == SVC_OK && processed == 0) status = SST_STATUS_BAD_RECORD;
  if (status == SVC_OK) status = Import();
  ctx->work.restoreStatus = status;
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Trm: Terminal service restore, ending, (%ld)", static_cast<long>(status));
  }
  return status;
}

namespace {

const SST_AGENT kAgent = {kClass, kNameMessage, kValue44, 0,    kTrace, IsRunning,
                          Size,   Backup,       Restore,  true, false};

uint32_t Probe() {
  if (UtlIsOsVersionBetween(0x500, 0x520) == 0) return AGENT_STATUS_NOT_APPLICABLE;
  return BindLibrary(true);
}

uint32_t Start(_tagSYSINS*) {
  return SVC_OK;
}

void Stop(_tagSYSINS*) {
  SstReleaseObjects();
  ReleaseLibrary();
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return SstServe(&kAgent, instance, command, arguments);
}

constexpr uint32_t kClasses[] = {kClass};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "trm", MODULE_FLAG_REENTRANT,
     "$product$ Windows Terminal Services Connector", "", "", AgtEntry<&g_module>, nullptr, nullptr,
     kModuleValue, nullptr, nullptr},
    kClasses,
    1,
    0,
    nullptr,
    true,
    Probe,
    Start,
    Stop,
    Serve,
    {},
    {0},
};

}  // namespace

uint32_t DatabaseDirectory(std::string* directory) {
  char text[UTL_PATH_BYTES] = "";
  const uint32_t status = SvcExtRegGetSubValueString(kTrace, HKEY_LOCAL_MACHINE, kParametersKey,
                                                     kDbPathValue, sizeof text, text);
  if (status != SVC_OK) return status;
  if (text[0] == '\0') return SVC_OS_INVALID;
  *directory = text;
  return SVC_OK;
}

uint32_t ExportPath(std::string* path) {
  std::string directory;
  const uint32_t status = DatabaseDirectory(&directory);
  if (status != SVC_OK) return status;
  // Windows paths: one backslash between the entries.
  while (!directory.empty() && (directory.back() == '\\' || directory.back() == '/')) {
    directory.pop_back();
  }
  *path = directory + "\\Export\\TLSLic.edb";
  if (directory.empty() || path->size() >= UTL_PATH_BYTES) return SVC_OS_INVALID;
  Msg(kTrace, "Trm: Terminal services database path:  %s", path->c_str());
  return SVC_OK;
}

}  // namespace trm

AGENT_MODULE* PrvTrmModule() {
  return &trm::g_module;
}
