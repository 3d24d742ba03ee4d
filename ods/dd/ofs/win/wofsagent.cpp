// The Windows file-system agent's module (wofs_int.h): its descriptor and I/O handler, the
// start and stop, the configuration page, the reload of the backup exclusion filters and the
// wait of a backup's begin for a reload in progress.
#include <atomic>
#include <cstring>
#include <string>

#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/fault.h"
#include "sup/instance.h"
#include "sup/lockguard.h"
#include "sup/osdwin.h"
#include "sup/profile.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "utl.h"
#include "w32sim/registry.h"
#include "wofs_int.h"

namespace {

using namespace wofs;

constexpr char kFiltersKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup";
constexpr uint32_t kFilterNameBytes = 257;
constexpr uint32_t kFilterValueBytes = 3072;
constexpr uint32_t kFilterStringBytes = 1024;
constexpr uint32_t kDataStreamKind = 0x500;
constexpr uint32_t kRemoveAllScopes = 0xFFFFFFFF;

// The module's state from the first start to the last stop. The page is guarded by its lock;
// the reload counter is an atomic that the begin of a backup reads without it, and the event
// is signalled at the end of every reload.
struct ModuleState {
  std::atomic<uint32_t> running{0};
  SVC_HANDLE pageLock = 0;
  SVC_SEMAPHORE* pagePin = nullptr;
  uint8_t page[kPageBytes] SUP_GUARDED_BY(pagePin) = {};
  std::atomic<uint32_t> skipHandledCheck{0};
  std::atomic<uint32_t> reloads{0};
  SVC_HANDLE reloaded = 0;
};

ModuleState g_state;

// The start handle the kernel gave the instance being started: the profile its settings come
// from. The kernel starts instances one at a time.
std::atomic<SVC_HANDLE> g_startProfile{0};

// Letters of a page field: ASCII letters and the terminator within the field.
bool LettersField(const uint8_t* field) {
  for (uint32_t at = 0; at < kLetterBytes; ++at) {
    const uint8_t c = field[at];
    if (c == 0) return true;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return false;
}

// [0] operation, [1] page id (or the catalog's count of one record), [2] the record's bytes,
// [3] the record.
uint32_t Configure(SVC_VARIANT* arguments) {
  if (arguments == nullptr ||
      (arguments[1].value.u32 != kPageId && arguments[1].value.u32 != kPageRequestRecords)) {
    return kStatusWrongPage;
  }
  const uint32_t operation = arguments[0].value.u32;
  if (operation != kPageRead && operation != kPageWrite) return kStatusNotHandled;
  auto* record = static_cast<uint8_t*>(arguments[3].value.pointer);
  if (arguments[3].type != SVC_VT_POINTER || record == nullptr ||
      arguments[2].value.u32 < kPageBytes) {
    return kStatusBadArgument;
  }
  if (operation == kPageWrite && (!LettersField(record + kPageEnabledLetters) ||
                                  !LettersField(record + kPageDisabledLetters))) {
    return kStatusBadArgument;
  }
  SvcLockGuard hold(g_state.pageLock, g_state.pagePin);
  if (!hold.held()) return hold.status();
  if (operation == kPageRead) {
    std::memcpy(record, g_state.page, kPageBytes);
  } else {
    std::memcpy(g_state.page, record, kPageBytes);
  }
  return SVC_OK;
}

// The filters of the registry's list of files no backup takes, announced for this instance.
void AnnounceRegistryFilters(SVC_HANDLE instance) {
  SVC_HKEY key = nullptr;
  if (SvcExtRegOpenKey(kTraceOfs, HKEY_LOCAL_MACHINE, kFiltersKey, KEY_READ, &key) != SVC_OK) {
    return;
  }
  for (uint32_t index = 0;; ++index) {
    char name[kFilterNameBytes] = {};
    if (SvcExtRegEnumValue(kTraceOfs, key, index, sizeof name, name) != SVC_OK) break;
    std::string multi(kFilterValueBytes, '\0');
    uint32_t length = 0;
    if (SvcExtRegGetValueMultiString(kTraceOfs, key, name, kFilterValueBytes, &length,
                                     multi.data()) != SVC_OK) {
      Msg(kTraceOfs, "Ofs: Unable to read filter %s", name);
      continue;
    }
    for (const char* at = multi.c_str(); *at != '\0'; at += std::strlen(at) + 1) {
      char path[kFilterStringBytes] = {};
      std::strncpy(path, at, sizeof path - 1);
      SUP_IGNORE_STATUS(UtlAddBackupFilter(path, 0, instance));
    }
  }
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(kTraceOfs, key));
}

void ReloadFilters(_tagSYSINS* instance) {
  g_state.reloads.fetch_add(1);
  SUP_IGNORE_STATUS(PrvProbeAt(kWofsReloadProbe, 0, 0, 0));
  SVC_HANDLE handle = 0;
  if (SvcGetInstanceHandle(instance, &handle) == SVC_OK) {
    // Every filter this instance announced before goes first.
    SVC_VARIANT removal[] = {Number(kRemoveAllScopes), Text(""), Handle(handle)};
    SUP_IGNORE_STATUS(SvcBroadcast(kDataStreamKind, IOCMD_ODS_REMOVE_FILTER, removal));
    AnnounceRegistryFilters(handle);
  }
  g_state.reloads.fetch_sub(1);
  SUP_IGNORE_STATUS(SvcSignalEvent(g_state.reloaded));
}

// A backup or verify of the file-system root starts its walk only once no reload is half
// done: it waits for each reload's end, looking at its task at every step.
uint32_t WaitForReloads(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[1].value.u32 != kClassFileSystem) return SVC_OK;
  auto* task = arguments[0].type == SVC_VT_POINTER
                   ? static_cast<_tagODSTSK*>(arguments[0].value.pointer)
                   : nullptr;
  while (g_state.reloads.load() != 0) {
    const uint32_t cancelled = OdsClsCheckTaskCancel(task, 1);
    if (cancelled != SVC_OK) return cancelled;
    const auto step = static_cast<uint32_t>(PrvProbeAt(kWofsReloadStepPoint, 0, 0, kReloadStepMs));
    const uint32_t waited = SvcWaitForEventTimeout(g_state.reloaded, step);
    if (waited != SVC_OK && waited != SVC_TIMEOUT) return waited;
  }
  return SVC_OK;
}

void FreeState() {
  DeinitBackup();
  DeinitWalk();
  DeinitMounts();
  if (g_state.reloaded != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(g_state.reloaded));
  if (g_state.pageLock != 0) {
    SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(g_state.pageLock, &g_state.pagePin));
  }
  g_state.reloaded = 0;
  g_state.pageLock = 0;
}

uint32_t MakeState() {
  uint32_t status =
      SvcAllocateResourceLockEx("Ofs: Configuration", &g_state.pageLock, &g_state.pagePin);
  if (status == SVC_OK) status = SvcAllocateSignalEvent("Ofs: Filter Reload", &g_state.reloaded);
  if (status == SVC_OK) status = InitMounts();
  if (status == SVC_OK) status = InitWalk();
  if (status == SVC_OK) status = InitBackup();
  if (status != SVC_OK) FreeState();
  return status;
}

uint32_t Start(_tagSYSINS* instance) {
  if (g_state.running.load() == 0) {
    const uint32_t status = MakeState();
    if (status != SVC_OK) return status;
    SvcLockGuard hold(g_state.pageLock, g_state.pagePin);
    if (!hold.held()) {
      FreeState();
      return hold.status();
    }
    std::memset(g_state.page, 0, sizeof g_state.page);
    bytes::PutU32(g_state.page + kPageEnumerateOnce, 1);
  }
  g_state.running.fetch_add(1);
  SUP_IGNORE_STATUS(SvcUpdateConfigPage(instance, 0, kPageId, kPageBytes));
  ReloadFilters(instance);
  CheckEncryptionEngine();
  // Each start takes the setting afresh: a profile without it (or none) means no.
  uint32_t skip = 0;
  if (SvcGetProfileYesNo(g_startProfile.load(), "configuration", "skipIsHandledCheck", 0, &skip) !=
      SVC_OK) {
    skip = 0;
  }
  g_state.skipHandledCheck.store(skip);
  return SVC_OK;
}

void Stop(_tagSYSINS*) {
  if (g_state.running.load() == 0) return;
  if (g_state.running.fetch_sub(1) == 1) FreeState();
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_CONFIGURATION:
      return Configure(arguments);
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
    case IOCMD_ODS_SCAN_END: {
      if (arguments == nullptr || arguments[1].type != SVC_VT_POINTER ||
          arguments[1].value.pointer == nullptr) {
        return SVC_BAD_ARGUMENT;
      }
      const uint32_t container = arguments[0].value.u32;
      auto* scan = static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer);
      if (command == IOCMD_ODS_SCAN_BEGIN) return ScanBegin(container, scan);
      if (command == IOCMD_ODS_SCAN_NEXT) return ScanNext(container, scan);
      return ScanEnd(container, scan);
    }
    case IOCMD_ODS_BEGIN_BACKUP:
    case IOCMD_ODS_BEGIN_VERIFY:
      return WaitForReloads(arguments);
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_NEXT_STREAM:
    case IOCMD_ODS_OBJECT_READ:
    case IOCMD_ODS_OBJECT_WRITE:
    case IOCMD_ODS_OBJECT_CLOSE:
      return ServeObject(command, arguments);
    case IOCMD_ODS_END_BACKUP:
    case IOCMD_ODS_BEGIN_RESTORE:
    case IOCMD_ODS_END_RESTORE:
    case IOCMD_ODS_END_VERIFY:
      return SVC_OK;
    case kIoReloadFilters:
      ReloadFilters(instance);
      return SVC_OK;
    default:
      return AgtDefer(instance, command, arguments);
  }
}

// A Unix agent's links (1795) come here for their restore alone.
constexpr uint32_t kClasses[] = {kClassMountPoint, kClassDirectoryLink, kClassFileLink,
                                 kClassJunction,   kClassFileSystem,    kClassVolume,
                                 kClassDirectory,  kClassFile,          kClassUnixLink};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "ofs", MODULE_FLAG_REENTRANT,
     "$product$ File System Connector", "$copyright1$", "$copyright2$", Entry, nullptr, nullptr, 0,
     nullptr, nullptr},
    kClasses,
    sizeof kClasses / sizeof kClasses[0],
    kMessageGroup,
    "xxxofs",
    false,
    nullptr,
    Start,
    Stop,
    Serve,
    {},
    {0},
};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command == IOCMD_START && arguments != nullptr && arguments[0].type == SVC_VT_HANDLE) {
    g_startProfile.store(arguments[0].value.handle);
  }
  return AgtIoCommand(&g_module, instance, command, arguments);
}

}  // namespace

namespace wofs {

SVC_VARIANT Variant(uint32_t type) {
  SVC_VARIANT variant{};
  variant.type = type;
  return variant;
}

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant = Variant(SVC_VT_NUMBER);
  variant.value.u32 = value;
  return variant;
}

SVC_VARIANT Text(const char* text) {
  SVC_VARIANT variant = Variant(SVC_VT_PUTF8);
  variant.value.text = text;
  return variant;
}

SVC_VARIANT Handle(SVC_HANDLE handle) {
  SVC_VARIANT variant = Variant(SVC_VT_HANDLE);
  variant.value.handle = handle;
  return variant;
}

SVC_VARIANT Pointer(void* pointer) {
  SVC_VARIANT variant = Variant(SVC_VT_POINTER);
  variant.value.pointer = pointer;
  return variant;
}

uint32_t CopyPage(uint8_t* page) {
  SvcLockGuard hold(g_state.pageLock, g_state.pagePin);
  if (!hold.held()) return hold.status();
  std::memcpy(page, g_state.page, kPageBytes);
  return SVC_OK;
}

bool SkipHandledCheck() {
  return g_state.skipHandledCheck.load() != 0;
}

uint32_t PageWord(const uint8_t* page, uint32_t offset) {
  return bytes::GetU32(page + offset);
}

}  // namespace wofs

AGENT_MODULE* PrvWofsModule() {
  return &g_module;
}
