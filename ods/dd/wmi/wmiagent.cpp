// The WMI repository agent's module (wmi_int.h): its probe, the start that learns the service's
// interfaces and announces the repository as its filter, the object listed while the service
// runs, the backup of the paused repository's files or of one export, and the restore of either.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "bndmatch.h"
#include "ods/classdrv.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwin.h"
#include "wmi_int.h"

namespace wmi {

namespace {

constexpr char kService[] = "winmgmt";
constexpr char kTempExtension[] = "WMITMP";
constexpr char kTempPrefix[] = "Wmi";
constexpr char kSideTemplate[] = "$BUNDLEMGR_ORIG_PATH$$BUNDLEMGR_ORIG_FILE$.WMITMP";
constexpr char kSideSuffix[] = ".WMITMP";
constexpr char kStageSuffix[] = ".WMI.NEW";
constexpr char kAsideSuffix[] = ".WMI.OLD";
constexpr uint32_t kFilterAllOfOwner = 0xFFFFFFFF;
constexpr uint32_t kAttempts = 2;
// The instance data beyond the frame's word: the capability bits.
constexpr size_t kCapabilityOffset = 8;
constexpr uint32_t kInstanceBytes = AGENT_INSTANCE_DATA_BYTES + 8;

std::atomic<uint32_t>* CapabilityWord(_tagSYSINS* instance) {
  SVC_INSTANCE_FACTS facts{};
  if (instance == nullptr || SvcGetInstanceFacts(instance, &facts) != SVC_OK ||
      facts.data == nullptr || facts.dataBytes < kCapabilityOffset + sizeof(uint32_t)) {
    return nullptr;
  }
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<std::atomic<uint32_t>*>(static_cast<uint8_t*>(facts.data) +
                                                  kCapabilityOffset);
}

uint32_t CapabilityOf(_tagSYSINS* instance) {
  const std::atomic<uint32_t>* word = CapabilityWord(instance);
  return word != nullptr ? word->load() : 0;
}

SVC_HANDLE HandleOf(_tagSYSINS* instance) {
  SVC_HANDLE handle = 0;
  if (instance == nullptr || SvcGetInstanceHandle(instance, &handle) != SVC_OK) return 0;
  return handle;
}

// The entries that name a repository's temporaries. The matcher's "*" stops at a ".", so a
// name with dots before its extension ("OBJECTS.DATA.WMITMP") needs an entry of its own.
std::vector<std::string> Temporaries(const Context& ctx) {
  return {ctx.temporaries, ctx.directory + "\\*.*.WMITMP /s", ctx.directory + "\\*.*.*.WMITMP /s"};
}

// The same as the walks' filter list.
std::string TemporariesList(const Context& ctx) {
  std::string list;
  for (const std::string& entry : Temporaries(ctx)) list += entry + '\0';
  return list + '\0';
}

uint32_t ScanCapability();

bool Present() {
  uint64_t bytes = 0;
  uint32_t count = 0;
  return GetSize(0, ScanCapability(), &bytes, &count) == SVC_OK;
}

uint64_t ScanSize() {
  uint64_t bytes = 0;
  uint32_t count = 0;
  return GetSize(0, ScanCapability(), &bytes, &count) == SVC_OK ? bytes : 0;
}

// The capability of the running instance a scan reaches, learned at its start.
std::atomic<uint32_t> gScanCapability{0};

uint32_t ScanCapability() {
  return gScanCapability.load();
}

void LogCopyFailure(uint32_t locus, uint32_t status, const std::string& path) {
  Msg(kTraceCritical, "Wmi: Copying database to bundle failed,[locus:%ld] App Error:%ld '%s'",
      static_cast<long>(locus), static_cast<long>(status), path.c_str());
}

// The paused repository's files into the section; the first failure wins, a resume's only
// when all else went through.
uint32_t CopyRepository(BND_CTX* ctx, Context* context, uint32_t expected, uint32_t* added,
                        uint64_t* offset) {
  uint32_t status = Pause(context);
  if (status != SVC_OK) {
    LogCopyFailure(31, status, context->directory);
    return status;
  }
  status =
      PrvWriteBundleHeader(ctx, kCopy, expected, 0, 0, context->directory.c_str(), nullptr, offset);
  if (status != SVC_OK) {
    LogCopyFailure(33, status, context->directory);
  } else {
    const std::string filters = TemporariesList(*context);
    status = BndAddDirectoryTree(ctx, context->directory.c_str(), filters.c_str(), added, offset);
    if (status != SVC_OK) LogCopyFailure(34, status, context->directory);
  }
  const uint32_t resumed = Resume(context);
  if (resumed != SVC_OK) LogCopyFailure(35, resumed, context->directory);
  return status != SVC_OK ? status : resumed;
}

uint32_t TempName(std::string* path) {
  char name[UTL_PATH_BYTES];
  const uint32_t status =
      UtlMakeTempName(nullptr, "", kTempPrefix, kTempExtension, sizeof name, name);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Com: Get temporary file name failed (%ld) '%s'", static_cast<long>(status),
        "COMP.TMP");
    return status;
  }
  *path = name;
  return SVC_OK;
}

void DeleteTemp(const std::string& path) {
  if (!path.empty() && UtlPathExists(path.c_str()) != 0) {
    SUP_IGNORE_STATUS(UtlDeleteFile(path.c_str(), 1));
  }
}

// The service's export of the repository into a temporary, bundled as one file; a second try
// only where the first failed for want of room or over its name. The temporary never stays.
uint32_t ExportRepository(BND_CTX* ctx, Context* context, uint32_t* added, uint64_t* offset) {
  uint32_t status = SVC_OK;
  for (uint32_t attempt = 1; attempt <= kAttempts; ++attempt) {
    Msg(kTrace, "Wmi: Now exporting WMI repository, attempt:%ld, service:%s path:%s",
        static_cast<long>(attempt), kService, context->directory.c_str());
    std::string temp;
    status = TempName(&temp);
    if (status != SVC_OK) return status;
    status = Export(context, temp);
    if (status == SVC_OK) {
      status = PrvWriteBundleHeader(ctx, kExport, 1, 0, 0, nullptr, nullptr, offset);
      if (status != SVC_OK) {
        LogCopyFailure(23, status, temp);
      } else {
        status = BndAddFile(ctx, temp.c_str(), nullptr, nullptr, offset);
        if (status == SVC_OK) *added = 1;
        if (status != SVC_OK) LogCopyFailure(24, status, temp);
      }
    } else {
      LogCopyFailure(21, status, temp);
    }
    DeleteTemp(temp);
    if (status != kStatusRetry && status != kStatusDiskFull) break;
  }
  return status;
}

const SST_AGENT kAgent = {kClass,   kNameMessage, kValue44, 0,    kTrace, Present,
                          ScanSize, Backup,       Restore,  true, false};

uint32_t Probe() {
  if (UtlIsOsVersionBetween(0x400, 0x520) == 0) return kStatusNotApplicable;
  if (SvcIsDrMode() != 0) return SVC_OK;
  return Capabilities() != 0 ? uint32_t{SVC_OK} : uint32_t{kStatusNotApplicable};
}

uint32_t Start(_tagSYSINS* instance) {
  const uint32_t capability = Capabilities();
  if (std::atomic<uint32_t>* word = CapabilityWord(instance)) *word = capability;
  gScanCapability = capability;
  uint64_t bytes = 0;
  uint32_t count = 0;
  SUP_IGNORE_STATUS(GetSize(HandleOf(instance), capability, &bytes, &count));
  return SVC_OK;
}

void Stop(_tagSYSINS* instance) {
  SstReleaseObjects();
  char empty[1] = "";
  SVC_VARIANT arguments[3]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = kFilterAllOfOwner;
  arguments[1].type = SVC_VT_PUTF8;
  arguments[1].value.text = empty;
  arguments[2].type = SVC_VT_HANDLE;
  arguments[2].value.handle = HandleOf(instance);
  SUP_IGNORE_STATUS(SvcBroadcast(UTL_DATA_STREAM_KIND, IOCMD_ODS_REMOVE_FILTER, arguments));
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return SstServe(&kAgent, instance, command, arguments);
}

constexpr uint32_t kClasses[] = {kClass};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, kInstanceBytes, "wmi", MODULE_FLAG_REENTRANT, "$product$ WMI Connector",
     "", "", AgtEntry<&g_module>, nullptr, nullptr, kModuleValue, nullptr, nullptr},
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

// What a restore wrote: files beside their live ones for the next start (deleted again when
// the restore fails) or, in disaster-recovery mode, staged and put in place whole.
struct Written {
  SST_STAGED_SET staged{"Wmi", kStageSuffix, kAsideSuffix, {}, {}};
  std::vector<std::string> temporaries;  // exports written for the import
};

// One file of a section to its target: its recorded place beside or (recovery) in place, or a
// fresh temporary for an export.
uint32_t RestoreOne(BND_CTX* ctx, SST_PLACE_CHECK* check, uint16_t type, bool recovery,
                    Written* written, std::string* temporary, uint64_t* offset) {
  if (type == kExport) {
    uint32_t status = TempName(temporary);
    if (status != SVC_OK) return status;
    ctx->checkRecorded = nullptr;
    status = BndRestoreFile(ctx, temporary->c_str(), nullptr, BND_RESTORE_OVERWRITE, offset);
    ctx->checkRecorded = SstCheckRecorded;
    return status;
  }
  check->last.clear();
  const std::string stage =
      std::string("$BUNDLEMGR_ORIG_PATH$$BUNDLEMGR_ORIG_FILE$") + kStageSuffix;
  const uint32_t status =
      recovery ? BndRestoreFile(ctx, nullptr, stage.c_str(), BND_RESTORE_OVERWRITE, offset)
               : BndRestoreFile(ctx, nullptr, kSideTemplate, BND_RESTORE_DEFERRED_MOVE, offset);
  if (!check->last.empty()) {
    if (recovery) {
      SstStage(&written->staged, check->last);
    } else if (UtlPathExists((check->last + kSideSuffix).c_str()) != 0) {
      written->staged.sides.push_back(check->last + kSideSuffix);
    }
  }
  return status;
}

// What a copy's section needs once its files are written: the restored files announced as the
// instance's filter, and the hive check.
uint32_t FinishCopy(_tagODSOBJECT* object, Context* context) {
  for (const std::string& filter : Temporaries(*context)) {
    SUP_IGNORE_STATUS(UtlAddBackupFilter(filter.c_str(), 0, object->driverHandle));
  }
  return UtlIsHiveReplacePending() != 0 ? uint32_t{kStatusHivePending} : uint32_t{SVC_OK};
}

}  // namespace

uint32_t GetSize(SVC_HANDLE instance, uint32_t capability, uint64_t* bytes, uint32_t* count) {
  *bytes = 0;
  *count = 0;
  if (SvcIsDrMode() != 0) return SVC_OK;
  if (SvcExtIsServiceRunning(1, kService) == 0) return kStatusNotApplicable;
  Context context;
  uint32_t status = OpenContext(capability, &context);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Wmi: Get size error [locus:%ld] for App Error:%ld '%s'", 12l,
        static_cast<long>(status), kService);
    return status;
  }
  const std::string filters = TemporariesList(context);
  status = BndCountDirectoryTree(context.directory.c_str(), filters.c_str(), bytes, count);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Wmi: Get size error [locus:%ld] for App Error:%ld '%s'", 13l,
        static_cast<long>(status), context.directory.c_str());
  } else if (*bytes == 0) {
    Msg(kTrace, "Wmi: Get size error [locus:%ld] for App Error:%ld '%s'", 14l,
        static_cast<long>(status), context.directory.c_str());
  }
  if (status == SVC_OK && instance != 0) {
    SUP_IGNORE_STATUS(UtlAddBackupFilter(context.all.c_str(), 0, instance));
  }
  SUP_IGNORE_STATUS(CloseContext(&context));
  return status;
}

uint32_t Backup(_tagODSOBJECT* object, BND_CTX* ctx) {
  Msg(kTrace, "Wmi: Wmi repository backup - starting");
  uint32_t status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  const uint32_t capability = CapabilityOf(object->driver);
  uint64_t bytes = 0;
  uint32_t expected = 0;
  status = GetSize(0, capability, &bytes, &expected);
  if (status != SVC_OK) return status;
  Context context;
  status = OpenContext(capability, &context);
  if (status != SVC_OK) return status;
  uint64_t offset = 0;
  uint32_t added = 0;
  status = PrvWriteBundleCountHeader(ctx, 1, &offset);
  if (status == SVC_OK) {
    status = context.kind == kCopy ? CopyRepository(ctx, &context, expected, &added, &offset)
                                   : ExportRepository(ctx, &context, &added, &offset);
  }
  if (status == SVC_OK) {
    // An export is one file whatever the repository holds.
    const uint32_t wanted = context.kind == kCopy ? expected : 1u;
    if (added == 0) {
      status = kStatusNothing;
    } else if (added != wanted) {
      Msg(kTraceCritical, "Wmi: Missing WMI files, Counts: [Backup]:%ld [Pre-BackupScan]:%ld",
          static_cast<long>(added), static_cast<long>(wanted));
      status = SST_STATUS_MISSING;
    }
  }
  const uint32_t ended = BndEndSection(ctx, context.kind, status, &offset);
  if (status == SVC_OK) status = ended;
  const uint32_t finished = BndFinish(ctx);
  if (status == SVC_OK) status = finished;
  const uint32_t closed = CloseContext(&context);
  if (status == SVC_OK) status = closed;
  Msg(status == SVC_OK ? kTrace : kTraceCritical,
      "Wmi: Wmi repository backup - ending, (%ld) processed:%ld sections:%ld",
      static_cast<long>(status), static_cast<long>(added), 1l);
  return status == SVC_OK ? uint32_t{kStatusEndOfObject} : status;
}

uint32_t Restore(_tagODSOBJECT* object, BND_CTX* ctx) {
  return RestoreWith(object, ctx, CapabilityOf(object->driver));
}

uint32_t RestoreWith(_tagODSOBJECT* object, BND_CTX* ctx, uint32_t capability) {
  Msg(kTrace, "Wmi: Wmi repository restore - starting");
  const bool recovery = SvcIsDrMode() != 0;
  Context context;
  uint32_t status = OpenContext(capability, &context);
  uint32_t processed = 0, sections = 0;
  Written written;
  // Recorded files go only beneath this machine's repository folder.
  SST_PLACE_CHECK places{{{SST_PLACE::kTree, context.directory, ""}}, "Wmi", {}};
  ctx->checkRecorded = SstCheckRecorded;
  ctx->checkUser = &places;
  uint64_t offset = 0;
  if (status == SVC_OK) status = BndReadBegin(ctx, &sections, &offset);
  for (uint32_t section = 0; status == SVC_OK && section < sections; ++section) {
    uint16_t type = 0;
    uint32_t count = 0;
    status = BndReadSection(ctx, 0, &type, &count, nullptr, nullptr, &offset);
    if (status == SVC_OK && ((type != kCopy && type != kExport) || count == bnd::kCountUnknown ||
                             (type == kExport && count != 1))) {
      status = SST_STATUS_BAD_RECORD;
    }
    std::string temporary;
    for (uint32_t file = 0; status == SVC_OK && file < count; ++file) {
      status = RestoreOne(ctx, &places, type, recovery, &written, &temporary, &offset);
      if (status == SVC_OK) ++processed;
    }
    if (status == SVC_OK) status = SstReadSectionEnd(ctx, type, &offset);
    if (!temporary.empty()) written.temporaries.push_back(temporary);
    if (status == SVC_OK && !recovery && type == kCopy) status = FinishCopy(object, &context);
  }
  ctx->checkRecorded = nullptr;
  ctx->checkUser = nullptr;
  status = SstRestoreResult(status);
  // The exports go to the service only once the whole bundle was read: an import is not undone.
  for (const std::string& temporary : written.temporaries) {
    if (status != SVC_OK || recovery) break;
    status = Import(&context, temporary);
  }
  status = SstPutStagedSet(&written.staged, status);
  // An imported export goes at the next start, one that was not imported at once.
  for (const std::string& temporary : written.temporaries) {
    if (status != SVC_OK || UtlDeferredDeleteFile(kTrace, temporary.c_str()) != SVC_OK) {
      DeleteTemp(temporary);
    }
  }
  const uint32_t closed = CloseContext(&context);
  if (status == SVC_OK) status = closed;
  ctx->work.restoreStatus = status;
  Msg(status == SVC_OK ? kTrace : kTraceCritical,
      "Wmi: Wmi repository restore - ending, (%ld) processed:%ld sections:%ld",
      static_cast<long>(status), static_cast<long>(processed), static_cast<long>(sections));
  if (status != SVC_OK) return status;
  object->restoreEndFlags |= SST_RESTART_NEEDED;
  return SVC_OK;
}

}  // namespace wmi

AGENT_MODULE* PrvWmiModule() {
  return &wmi::g_module;
}
