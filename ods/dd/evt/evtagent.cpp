// The event log agent's module (evt_int.h): its probe, the start that announces the log files
// as backup filters, the object listed while the event log service runs, and its backup and
// restore.
#include <string>

#include "evt_int.h"
#include "ods/classdrv.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/osdwin.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"

namespace {

using namespace evt;

// Two tables connect the event logs to the agent framework: kAgent holds the object's callbacks,
// and g_module holds the probe, start, stop and serve entries. Serve hands each command to
// SstServe together with kAgent, whose callbacks run the evt functions Measure, Backup and
// Restore. Start only registers a backup filter for the log files.
constexpr char kService[] = "Eventlog";
constexpr char kFilter[] = "\\CONFIG\\*.EVT";

bool Present() {
  return SvcExtIsServiceRunning(1, kService) != 0;
}

uint64_t ScanSize() {
  uint64_t bytes = 0;
  uint32_t count = 0;
  // A failed measurement reads as 0, the same as in recovery mode, where Measure counts nothing.
  return Measure(&bytes, &count) == SVC_OK ? bytes : 0;
}

uint32_t ObjectBackup(_tagODSOBJECT* object, BND_CTX* ctx) {
  Msg(kTrace, "Evt: Event Logs backup - starting");
  const uint32_t status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  uint64_t offset = 0;
  // A complete backup comes back as kStatusEndOfObject, 3085, and not as SVC_OK.
  return Backup(ctx, &offset);
}

uint32_t ObjectRestore(_tagODSOBJECT* object, BND_CTX* ctx) {
  Msg(kTrace, "Evt: Event Logs restore - starting");
  uint64_t offset = 0;
  uint32_t processed = 0, sections = 0;
  const uint32_t status =
      SstRestoreResult(Restore(ctx, SvcIsDrMode() != 0, &offset, &processed, &sections));
  // Stored before the branch, so the context gets the result of good and failed restores alike.
  ctx->work.restoreStatus = status;
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Evt: Event Logs restore - ending, (%lu) processed:%lu sections:%lu",
        static_cast<unsigned long>(status), static_cast<unsigned long>(processed),
        static_cast<unsigned long>(sections));
    return status;
  }
  // Outside recovery mode the restored logs lie beside the live files until the next start moves
  // them, so success asks for a restart.
  object->restoreEndFlags |= SST_RESTART_NEEDED;
  return SVC_OK;
}

const SST_AGENT kAgent = {kClass,   kNameMessage, kValue44,      0,    kTrace, Present,
                          ScanSize, ObjectBackup, ObjectRestore, true, true};

uint32_t Probe() {
  return UtlIsOsVersionBetween(0x400, 0x520) != 0 ? uint32_t{SVC_OK}
                                                  : uint32_t{AGENT_STATUS_NOT_APPLICABLE};
}

uint32_t Start(_tagSYSINS* instance) {
  char system[UTL_PATH_BYTES];
  SVC_HANDLE handle = 0;
  // Without a system directory or an instance handle the filter is left out, and the start still
  // succeeds.
  if (SvcExtGetSystemDirectory(sizeof system, system) != 0 &&
      SvcGetInstanceHandle(instance, &handle) == SVC_OK) {
    const std::string filter = std::string(system) + kFilter;
    SUP_IGNORE_STATUS(UtlAddBackupFilter(filter.c_str(), 0, handle));
  }
  return SVC_OK;
}

void Stop(_tagSYSINS*) {
  SstReleaseObjects();
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return SstServe(&kAgent, instance, command, arguments);
}

constexpr uint32_t kClasses[] = {kClass};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "evt", MODULE_FLAG_REENTRANT,
     "$product$ Event Log Connector", "", "", AgtEntry<&g_module>, nullptr, nullptr, kModuleValue,
     nullptr, nullptr},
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

AGENT_MODULE* PrvEvtModule() {
  return &g_module;
}
