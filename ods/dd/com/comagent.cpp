// The COM+ catalog agent's module (com_int.h): its probe, start and stop with the size cache
// and its thread, the object always listed, and its backup and restore.
#include "com_int.h"
#include "ods/classdrv.h"
#include "sup/identity.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"

namespace {

using namespace com;

// Shared by the scan, the module's start and stop, and WaitForSizeThread, so that a scan can take
// its size from here and need not export the database itself.
SST_SIZE_CACHE g_size{};

// Disaster-recovery mode answers 0 before the cache is touched, as Measure does for its own part.
uint64_t ScanSize() {
  if (SvcIsDrMode() != 0) return 0;
  return SstScanSize(&g_size, kRescanEvery);
}

uint32_t ObjectBackup(_tagODSOBJECT* object, BND_CTX* ctx) {
  Msg(kTrace, "Com: COM+ database backup - starting");
  // The attributes come first: if they fail, the object ends here with nothing exported and
  // nothing in the bundle.
  const uint32_t status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  uint64_t offset = 0;
  return Backup(ctx, &offset);
}

// The restore asks for no restart: the catalog takes the database at once.
uint32_t ObjectRestore(_tagODSOBJECT*, BND_CTX* ctx) {
  Msg(kTrace, "Com: COM+ database restore - starting");
  uint64_t offset = 0;
  uint32_t processed = 0, sections = 0;
  const uint32_t status = SstRestoreResult(Restore(ctx, &offset, &processed, &sections));
  // The result is kept in the context as well as returned; both hold the status as
  // SstRestoreResult gives it, not the raw one from Restore.
  ctx->work.restoreStatus = status;
  Msg(status == SVC_OK ? kTrace : kTraceCritical,
      "Com: COM+ database restore - ending, (%lu) processed:%lu sections:%lu",
      static_cast<unsigned long>(status), static_cast<unsigned long>(processed),
      static_cast<unsigned long>(sections));
  return status;
}

const SST_AGENT kAgent = {kClass,   kNameMessage, kValue44,      0,    kTrace, nullptr,
                          ScanSize, ObjectBackup, ObjectRestore, true, false};

// A system outside the range gets the not-applicable status, which sets it apart from a failure.
uint32_t Probe() {
  return UtlIsOsVersionBetween(0x500, 0x520) != 0 ? uint32_t{SVC_OK}
                                                  : uint32_t{AGENT_STATUS_NOT_APPLICABLE};
}

uint32_t Start(_tagSYSINS*) {
  // The measuring function must be in place before the cache starts, because the start begins a
  // measurement.
  g_size.measure = Measure;
  SstStartSizeCache(&g_size, "Sfp: Sem GetSize", kTraceCritical,
                    "Com: Alloc semaphore failed, getfilters (%ld)");
  return SVC_OK;
}

// The size cache stops before the objects are released.
void Stop(_tagSYSINS*) {
  SstStopSizeCache(&g_size);
  SstReleaseObjects();
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return SstServe(&kAgent, instance, command, arguments);
}

constexpr uint32_t kClasses[] = {kClass};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "com", MODULE_FLAG_REENTRANT,
     "$product$ Windows COM+ Connector", "", "", AgtEntry<&g_module>, nullptr, nullptr,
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

// Defined here because the cache is private to this file.
uint32_t com::WaitForSizeThread() {
  return SstWaitSizeThread(&g_size);
}

AGENT_MODULE* PrvComModule() {
  return &g_module;
}
