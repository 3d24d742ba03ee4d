// The removable storage agent's module (rsm_int.h): its probe, the object listed while the
// service runs, the backup of the folder the service exports its database into, and the restore
// that writes the folder back and has the service import it.
#include <string>

#include "bndmatch.h"
#include "ods/classdrv.h"
#include "rsm_int.h"
#include "sup/identity.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"

namespace rsm {

namespace {

bool Present() {
  return ServiceRuns();
}

// Files and bytes of the export folder's tree; nothing in disaster-recovery mode.
uint32_t GetSize(uint64_t* bytes, uint32_t* count) {
  *bytes = 0;
  *count = 0;
  // Both outputs are already zero here, so in disaster-recovery mode a caller gets SVC_OK with 0
  // files and 0 bytes.
  if (SvcIsDrMode() != 0) return SVC_OK;
  return BndCountDirectoryTree(ExportDirectory().c_str(), nullptr, bytes, count);
}

// The result has no room for a status, so a failed count reads as 0 bytes. No export is run first:
// the figure describes whatever the export folder holds at that moment.
uint64_t ScanSize() {
  uint64_t bytes = 0;
  uint32_t count = 0;
  return GetSize(&bytes, &count) == SVC_OK ? bytes : 0;
}

// Step 1 to 3 are the rounds of Backup's loop, and step 4 is the end of the section.
void LogStep(uint32_t status, uint32_t step, const std::string& directory) {
  Msg(uint32_t{kTrace} | TRACE_CONTINUATION, "Rsm: Backup database failed (%ld) %ld Directory:'%s'",
      static_cast<long>(status), static_cast<long>(step), directory.c_str());
}

// The table is positional and Serve hands it to SstServe with every call it passes on, so the
// callbacks must stay in SST_AGENT's field order.
const SST_AGENT kAgent = {kClass,   kNameMessage, kValue44, 0,    kTrace, Present,
                          ScanSize, Backup,       Restore,  true, false};

// Outside the version range the answer is 59, the status Serve also gives for an open it refuses.
uint32_t Probe() {
  return UtlIsOsVersionBetween(0x500, 0x520) != 0 ? uint32_t{SVC_OK}
                                                  : uint32_t{kStatusNotApplicable};
}

void Stop(_tagSYSINS*) {
  SstReleaseObjects();
  ReleaseLibrary();
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  // An open needs the service; the shared open does the rest.
  if (command == IOCMD_ODS_OBJECT_OPEN && (UtlIsOsVersionAtLeast(0x500) == 0 || !ServiceRuns())) {
    return kStatusNotApplicable;
  }
  // Commands other than an open come here even when the service has stopped meanwhile, which is
  // why Backup tests the service again for itself.
  return SstServe(&kAgent, instance, command, arguments);
}

constexpr uint32_t kClasses[] = {kClass};

// The 1 after kClasses is the length of that array, so the two have to change together.
AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "rsm", MODULE_FLAG_REENTRANT,
     "$product$ Windows RSM Connector", "", "", AgtEntry<&g_module>, nullptr, nullptr, kModuleValue,
     nullptr, nullptr},
    kClasses,
    1,
    0,
    nullptr,
    true,
    Probe,
    nullptr,
    Stop,
    Serve,
    {},
    {0},
};

}  // namespace

// The service writes a fresh copy first, then the folder is counted, bundled as one section and
// compared with that count. The first failure is the status that is returned; later ones don't
// replace it.
uint32_t Backup(_tagODSOBJECT* object, BND_CTX* ctx) {
  Msg(kTrace, "Rsm: Rsm database backup - starting");
  if (!ServiceRuns()) {
    Msg(kTraceCritical, "Rsm: Unable to connect with RSM since service is not enabled");
    return kStatusNotApplicable;
  }
  // A failed export leaves a folder no longer the service's: nothing of it is bundled.
  uint32_t status = Export();
  if (status == SVC_OK) status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  const std::string data = DataDirectory();
  const std::string exported = ExportDirectory();
  uint64_t bytes = 0;
  uint32_t expected = 0;
  // The count has to follow the export, so that it describes the new copy. It goes into the
  // section header before any file is added and is compared with the files really added further
  // down. If counting fails, the loop below leaves at once and no header is written.
  status = GetSize(&bytes, &expected);
  uint64_t offset = 0;
  uint32_t added = 0;
  const uint32_t steps[] = {1, 2, 3};
  for (const uint32_t step : steps) {
    if (status != SVC_OK) break;
    switch (step) {
      case 1:
        status = PrvWriteBundleCountHeader(ctx, 1, &offset);
        break;
      case 2:
        // Restore loops over the count it reads back from the section, so the count written here
        // decides how many file records it expects.
        status = PrvWriteBundleHeader(ctx, kSection, expected, 0, 0, exported.c_str(), data.c_str(),
                                      &offset);
        break;
      default:
        status = BndAddDirectoryTree(ctx, exported.c_str(), nullptr, &added, &offset);
        break;
    }
    if (status != SVC_OK) LogStep(status, step, exported);
  }
  // An empty result is tested before the mismatch: with 5 files expected and 0 added the status is
  // 16, not SST_STATUS_MISSING.
  if (status == SVC_OK && added == 0) status = kStatusNothing;
  // A difference either way fails the backup. With 12 files counted and 11 added, the status
  // becomes SST_STATUS_MISSING.
  if (status == SVC_OK && added != expected) {
    Msg(kTraceCritical,
        "Rsm: Missing RSM database files, Counts: [Backup]:%ld [Pre-BackupScan]:%ld",
        static_cast<long>(added), static_cast<long>(expected));
    status = SST_STATUS_MISSING;
  }
  // The section is ended and the bundle finished after a failure too, and the end is given the
  // status reached so far.
  const uint32_t ended = BndEndSection(ctx, kSection, status, &offset);
  if (ended != SVC_OK) LogStep(ended, 4, exported);
  if (status == SVC_OK) status = ended;
  const uint32_t finished = BndFinish(ctx);
  if (status == SVC_OK) status = finished;
  // Success is reported as 3085 and not as SVC_OK, so a nonzero return from here is not by itself
  // a failure.
  return status == SVC_OK ? uint32_t{kStatusEndOfObject} : status;
}

// Puts the recorded files back into the export folder, and only when that gives SVC_OK asks the
// service to import them.
uint32_t Restore(_tagODSOBJECT*, BND_CTX* ctx) {
  Msg(kTrace, "Rsm: Rsm database restore - starting");
  // Recorded files go only beneath this machine's export folder, which is emptied first.
  const std::string exported = ExportDirectory();
  // The context keeps a bare pointer to this local, so it must outlive the reading loop and be
  // taken out of the context before the return.
  SST_PLACE_CHECK places{{{SST_PLACE::kTree, exported, ""}}, "Rsm", {}};
  ctx->checkRecorded = SstCheckRecorded;
  ctx->checkUser = &places;
  uint64_t offset = 0;
  uint32_t sections = 0, processed = 0;
  uint32_t status = BndReadBegin(ctx, &sections, &offset);
  for (uint32_t section = 0; status == SVC_OK && section < sections; ++section) {
    uint16_t type = 0;
    uint32_t count = 0;
    status = BndReadSection(ctx, 0, &type, &count, nullptr, nullptr, &offset);
    // The file loop needs a real count to know when to stop, so an unknown count is refused like a
    // foreign section type.
    if (status == SVC_OK && (type != kSection || count == bnd::kCountUnknown)) {
      status = SST_STATUS_BAD_RECORD;
    }
    // Emptying waits until the section header has been accepted, so a bad first record leaves the
    // folder as it was. A failed delete doesn't stop the restore, and files are written with
    // overwrite.
    if (status == SVC_OK) SUP_IGNORE_STATUS(SvcDeleteDirectory(PATH_MAP_NONE, exported.c_str(), 1));
    for (uint32_t file = 0; status == SVC_OK && file < count; ++file) {
      status = BndRestoreFile(ctx, nullptr, nullptr, BND_RESTORE_OVERWRITE, &offset);
      if (status == SVC_OK) ++processed;
    }
    if (status == SVC_OK) status = SstReadSectionEnd(ctx, kSection, &offset);
  }
  // The loops above leave by status and never return, so both fields are cleared after failures as
  // well.
  ctx->checkRecorded = nullptr;
  ctx->checkUser = nullptr;
  // The import depends on the status as mapped here, so a restore that ends in any other status
  // never reaches the service's database.
  status = SstRestoreResult(status);
  if (status == SVC_OK) {
    status = Import();
    if (status != SVC_OK) {
      Msg(kTraceCritical, "Rsm: Unable to import %s (%ld) path:%s", ObjectText(),
          static_cast<long>(status), exported.c_str());
    }
  }
  // The outcome, including that of the import, is left in the context as well as returned.
  ctx->work.restoreStatus = status;
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Rsm: Rsm database restore - ending, (%ld) processed:%ld sections:%ld",
        static_cast<long>(status), static_cast<long>(processed), static_cast<long>(sections));
  }
  return status;
}

}  // namespace rsm

AGENT_MODULE* PrvRsmModule() {
  return &rsm::g_module;
}
