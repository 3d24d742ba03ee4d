// The boot and protected-files agent's module (sfp_int.h): its probe, start and stop with the
// size cache and its thread, and the object's backup and restore over the groups.
#include "ods/classdrv.h"
#include "sfp_int.h"
#include "sup/identity.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"

namespace {

using namespace sfp;

SST_SIZE_CACHE g_size{};

// The size of every group; nothing in disaster-recovery mode.
uint32_t Measure(uint64_t* bytes, const uint32_t* stop) {
  *bytes = 0;
  if (SvcIsDrMode() != 0) return SVC_OK;
  Sources sources;
  const uint32_t status = FindSources(&sources);
  if (status != SVC_OK) return status;
  Counts counts;
  Count(sources, &counts, stop);
  *bytes = counts.bytes;
  return SVC_OK;
}

uint64_t ScanSize() {
  if (SvcIsDrMode() != 0) return 0;
  return SstScanSize(&g_size, kRescanEvery);
}

uint32_t ObjectBackup(_tagODSOBJECT* object, BND_CTX* ctx) {
  Msg(kTrace, "Sfp: Backup - starting.");
  uint32_t status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  // A backup always counts afresh, and its count serves the scans after it.
  uint64_t offset = 0;
  uint64_t counted = 0;
  status = Backup(ctx, &offset, &counted);
  SstStoreSize(&g_size, counted);
  return status;
}

uint32_t ObjectRestore(_tagODSOBJECT* object, BND_CTX* ctx) {
  Msg(kTrace, "Sfp: Restoring SFP files.");
  uint64_t offset = 0;
  bool beside = false;
  uint32_t processed = 0, sections = 0;
  const uint32_t status =
      SstRestoreResult(Restore(ctx, SvcIsDrMode() != 0, &offset, &beside, &processed, &sections));
  ctx->work.restoreStatus = status;
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Sfp: Restore - ending, (%lu) processed:%lu sections:%lu",
        static_cast<unsigned long>(status), static_cast<unsigned long>(processed),
        static_cast<unsigned long>(sections));
    return status;
  }
  object->restoreEndFlags |= SST_RESTART_NEEDED;
  return SVC_OK;
}

const SST_AGENT kAgent = {kClass,   kNameMessage, kValue44,      SST_WORDS, kTrace, nullptr,
                          ScanSize, ObjectBackup, ObjectRestore, false,     false};

uint32_t Probe() {
  return UtlIsOsVersionBetween(0x500, 0x502) != 0 ? uint32_t{SVC_OK}
                                                  : uint32_t{AGENT_STATUS_NOT_APPLICABLE};
}

uint32_t Start(_tagSYSINS*) {
  g_size.measure = Measure;
  SstStartSizeCache(&g_size, "Sfp: Sem GetSize", kTraceCritical,
                    "Sfp: Alloc semaphore failed, getfilters (%ld)");
  return SVC_OK;
}

void Stop(_tagSYSINS*) {
  SstStopSizeCache(&g_size);
  SstReleaseObjects();
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return SstServe(&kAgent, instance, command, arguments);
}

constexpr uint32_t kClasses[] = {kClass};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "sfp", MODULE_FLAG_REENTRANT,
     "$product$ Windows Boot and SFP Connector", "", "", AgtEntry<&g_module>, nullptr, nullptr,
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

AGENT_MODULE* PrvSfpModule() {
  return &g_module;
}
