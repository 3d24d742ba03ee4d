// The system volume agent's module (svl_int.h): its probe, the start that announces the set's
// filters, the object listed while the directory runs, its backup, and its restore inside a
// replication restore context.
#include <cstring>
#include <string>

#include "bndmatch.h"
#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "sstalert.h"
#include "sup/bytes.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "svl_int.h"
#include "svllib.h"
#include "utl.h"
#include "utlwide.h"

namespace svl {

uint32_t Measure(uint64_t* bytes, uint32_t* count, SVC_HANDLE instance) {
  *bytes = 0;
  *count = 0;
  if (SvcIsDrMode() != 0) return SVC_OK;
  Sysvol sysvol;
  uint32_t status = FindSysvol(&sysvol);
  for (const std::string& root : sysvol.roots) {
    if (status != SVC_OK) break;
    uint64_t rootBytes = 0;
    uint32_t rootCount = 0;
    status = BndCountDirectoryTree(root.c_str(),
                                   sysvol.filterList.empty() ? nullptr : sysvol.filterList.c_str(),
                                   &rootBytes, &rootCount);
    if (status != SVC_OK) {
      Msg(kTraceCritical, "Svl: Unable to get sysvol object count, Path:%s", root.c_str());
      break;
    }
    *bytes += rootBytes;
    *count += rootCount;
  }
  if (status == SVC_OK && instance != 0) {
    for (const std::string& filter : sysvol.filters) {
      SUP_IGNORE_STATUS(UtlAddBackupFilter(filter.c_str(), 0, instance));
    }
  }
  if (status == SVC_OK && *bytes == 0) {
    Msg(kTrace, "Svl: Found zero size for SYSVOL database files (%ld)", static_cast<long>(status));
  }
  return status;
}

namespace {

constexpr char kStageSuffix[] = ".SVL.NEW";
constexpr char kAsideSuffix[] = ".SVL.OLD";
constexpr char kRecoveryRoot[] = "%SystemRoot%\\SYSVOL";
constexpr uint32_t kJobOptionsBytes = 31;
const SST_ALERT kAlert = {kClass, kTrace, "Svl", "SYSVOL", "The directory runs"};

uint64_t ScanSize() {
  uint64_t bytes = 0;
  uint32_t count = 0;
  return Measure(&bytes, &count, 0) == SVC_OK ? bytes : 0;
}

uint32_t RestoreFlags(const _tagODSOBJECT* object) {
  uint8_t options[kJobOptionsBytes] = {};
  if (OdsClsGetJobOptions(object->task, sizeof options, options) != SVC_OK) return kRestoreFlags;
  return (bytes::GetU32(options) & kPrimaryOption) != 0 ? uint32_t{kPrimaryRestoreFlags}
                                                        : uint32_t{kRestoreFlags};
}

// Where a restore may write: the set's roots as the service names them, or in
// disaster-recovery mode the system root's SYSVOL.
uint32_t RestorePlaces(bool recovery, std::vector<SST_PLACE>* places) {
  places->clear();
  if (recovery) {
    char root[UTL_PATH_BYTES];
    const uint32_t status = UtlExpandEnvironment(kRecoveryRoot, sizeof root, root);
    if (status != SVC_OK) return status;
    places->push_back({SST_PLACE::kTree, root, ""});
    return SVC_OK;
  }
  Sysvol sysvol;
  const uint32_t status = FindSysvol(&sysvol);
  for (const std::string& root : sysvol.roots) places->push_back({SST_PLACE::kTree, root, ""});
  return status;
}

// Closes the replication restore context: a failed restore drops it, a completed one hands the
// service's key to the registry agent as a key to keep.
uint32_t EndRestore(const FrsCalls& calls, void* context, uint32_t status) {
  Msg(kTrace, "Svl: Replication, restore, (deinit) Ctx:%08X Ccode:%08X",
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)), status);
  DWORD length = 0;
  if (status != SVC_OK) {
    DWORD size = 0;
    SUP_IGNORE_STATUS(calls.destroy(&context, kFailedFlags, &length, &size, nullptr));
    return status;
  }
  char16_t key[kKeyBytes / 2 + 1] = {};
  DWORD size = kKeyBytes;
  const DWORD error = calls.destroy(&context, 0, &length, &size, reinterpret_cast<WCHAR*>(key));
  Msg(kTrace, "Svl: Replication restore, Shutdown ccode:%ld osErr:%ld, keySz:%ld",
      static_cast<long>(error == 0 ? 0 : 1), static_cast<long>(error), static_cast<long>(length));
  if (error != 0) {
    Msg(kTraceCritical, "Svl: Replication restore, deinitialize, twError:%ld winError:%ld",
        static_cast<long>(error), static_cast<long>(error));
    return UtlMapOsError(error, kStatusNotApplicable);
  }
  std::string text;
  const uint32_t read = ReadKey(key, length, &text);
  if (read != SVC_OK) {
    Msg(kTraceCritical, "Svl: Replication restore, the service's key is not whole, keySz:%ld",
        static_cast<long>(length));
    return read;
  }
  if (text.empty()) return SVC_OK;
  text += "\\";
  const uint32_t kept = UtlNotifyRegistryAgent(kTrace, kKeepLabel, text.c_str());
  Msg(kTrace, "Svl: Replication restore, update keytomerge, twError:%08X %s", kept, text.c_str());
  return SVC_OK;
}

}  // namespace

uint32_t Backup(_tagODSOBJECT* object, BND_CTX* ctx) {
  Msg(kTrace, "Svl: SYSVOL backup - starting");
  uint32_t status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  uint64_t offset = 0, bytes = 0;
  uint32_t expected = 0;
  status = Measure(&bytes, &expected, 0);
  if (status == SVC_OK) status = PrvWriteBundleCountHeader(ctx, 1, &offset);
  if (status == SVC_OK) {
    status = PrvWriteBundleHeader(ctx, kSection, expected, 0, 0, nullptr, nullptr, &offset);
  }
  Sysvol sysvol;
  if (status == SVC_OK) status = FindSysvol(&sysvol);
  uint32_t added = 0;
  for (const std::string& root : sysvol.roots) {
    if (status != SVC_OK) break;
    uint32_t count = 0;
    status = BndAddDirectoryTree(ctx, root.c_str(),
                                 sysvol.filterList.empty() ? nullptr : sysvol.filterList.c_str(),
                                 &count, &offset);
    added += count;
  }
  if (status == SVC_OK && added == 0) status = kStatusNoFile;
  if (status == SVC_OK && added != expected) {
    Msg(kTraceCritical,
        "Svl: Missing SYSVOL database files, Counts: [Backup]:%ld [Pre-BackupScan]:%ld",
        static_cast<long>(added), static_cast<long>(expected));
    status = SST_STATUS_MISSING;
  }
  const uint32_t ended = BndEndSection(ctx, kSection, status, &offset);
  if (status == SVC_OK) status = ended;
  const uint32_t finished = BndFinish(ctx);
  if (status == SVC_OK) status = finished;
  return status == SVC_OK ? uint32_t{kStatusEndOfObject} : status;
}

uint32_t Restore(_tagODSOBJECT* object, BND_CTX* ctx) {
  Msg(kTrace, "Svl: SYSVOL restore - starting");
  const bool recovery = SvcIsDrMode() != 0;
  std::vector<SST_PLACE> places;
  uint32_t status = RestorePlaces(recovery, &places);
  FrsCalls calls{};
  void* context = nullptr;
  if (status == SVC_OK && !recovery) {
    status = BindFrsCalls(&calls);
    const uint32_t flags = RestoreFlags(object);
    const DWORD error = status == SVC_OK ? calls.initialize(nullptr, flags, &context) : 0;
    Msg(kTrace, "Svl: Replication restore, initialize, Er:%ld flags:%08X", static_cast<long>(error),
        flags);
    if (status == SVC_OK && error != 0) {
      Msg(kTraceCritical, "Svl: Replication restore, init failed, Er:%ld flags:%08X",
          static_cast<long>(error), flags);
      context = nullptr;
      status = kStatusNotApplicable;
    }
  }
  uint32_t processed = 0, sections = 0;
  if (status == SVC_OK) {
    SST_PLACE_CHECK check{places, "Svl", {}};
    status = SstRestoreStagedBundle(ctx, &check, kSection, kStageSuffix, kAsideSuffix, &processed,
                                    &sections);
  }
  if (context != nullptr) status = EndRestore(calls, context, status);
  ctx->work.restoreStatus = status;
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Svl: SYSVOL restore - ending, (%ld)", static_cast<long>(status));
    return status;
  }
  object->restoreEndFlags |= SST_RESTART_NEEDED;
  return SVC_OK;
}

namespace {

const SST_AGENT kAgent = {kClass,   kNameMessage, kValue44, 0,     kTrace, SstDirectoryOnline,
                          ScanSize, Backup,       Restore,  false, false};

uint32_t Probe() {
  return UtlIsOsVersionBetween(0x500, 0x520) != 0 ? uint32_t{SVC_OK}
                                                  : uint32_t{AGENT_STATUS_NOT_APPLICABLE};
}

uint32_t Start(_tagSYSINS* instance) {
  SVC_HANDLE handle = 0;
  uint64_t bytes = 0;
  uint32_t count = 0;
  if (SvcGetInstanceHandle(instance, &handle) == SVC_OK) {
    SUP_IGNORE_STATUS(Measure(&bytes, &count, handle));
  }
  return SVC_OK;
}

void Stop(_tagSYSINS*) {
  SstReleaseObjects();
  ReleaseLibraries();
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command == IOCMD_ODS_OBJECT_OPEN && arguments != nullptr &&
      arguments[0].type == SVC_VT_POINTER && arguments[0].value.pointer != nullptr) {
    const auto* object = static_cast<const _tagODSOBJECT*>(arguments[0].value.pointer);
    // The replication service would take the restored files for its own live ones.
    if (object->openMode == ODS_OPEN_RESTORE && SstDirectoryOnline()) return kStatusDirectoryOnline;
  }
  if (command == IOCMD_ODS_BEGIN_RESTORE) {
    return BeginRestore(arguments != nullptr && arguments[0].type == SVC_VT_POINTER
                            ? static_cast<_tagODSTSK*>(arguments[0].value.pointer)
                            : nullptr);
  }
  return SstServe(&kAgent, instance, command, arguments);
}

constexpr uint32_t kClasses[] = {kClass};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "svl", MODULE_FLAG_REENTRANT,
     "$product$ Windows Sysvol Connector", "", "", AgtEntry<&g_module>, nullptr, nullptr,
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

uint32_t BeginRestore(_tagODSTSK* task) {
  if (!SstDirectoryOnline()) return SVC_OK;
  return SstAskToRestore(task, kAlert);
}

}  // namespace svl

AGENT_MODULE* PrvSvlModule() {
  return &svl::g_module;
}
