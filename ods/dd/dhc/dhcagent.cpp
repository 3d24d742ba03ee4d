// The DHCP database agent's module (dhc_int.h): its probe, the object listed while the DHCP
// server runs, and the backup and restore of the DHCP folder's tree with the service stopped,
// started again afterwards whatever the outcome when the agent stopped it.
#include "bndmatch.h"
#include "dhc_int.h"
#include "ods/classdrv.h"
#include "sup/identity.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwide.h"
#include "w32sim/file.h"

namespace dhc {

const char kService[] = "DHCPServer";

namespace {

constexpr char kDirectoryText[] = "%SYSTEMROOT%\\SYSTEM32\\DHCP\\";
constexpr char kStageSuffix[] = ".DHC.NEW";
constexpr char kAsideSuffix[] = ".DHC.OLD";
constexpr char kUnreachable[] =
    "Dhc: Unable to connect with DHCP since the service is not currently enabled";

// The path with each entry that exists spelled as the folder holding it spells it, so that a
// restore writes into the live folder on a volume that tells names apart by case.
std::string LiveSpelling(const std::string& path) {
  const size_t root = path.find('\\');
  if (root == std::string::npos) return path;
  std::string live = path.substr(0, root);
  for (size_t at = root + 1; at <= path.size();) {
    size_t end = path.find('\\', at);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(at, end - at);
    WIN32_FIND_DATAW found{};
    const HANDLE find = FindFirstFileW(utl::Wide(live + "\\" + entry).c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      entry = utl::Narrow(found.cFileName);
      FindClose(find);
    }
    live += "\\" + entry;
    at = end + 1;
  }
  return live;
}

// The folder's files and bytes; the size is 0 on failure and in disaster-recovery mode, which
// is logged with the status.
uint32_t CountDatabase(uint64_t* bytes, uint32_t* count) {
  *bytes = 0;
  *count = 0;
  if (SvcIsDrMode() != 0) return SVC_OK;
  std::string directory;
  uint32_t status = DatabaseDirectory(&directory);
  if (status == SVC_OK) status = BndCountDirectoryTree(directory.c_str(), nullptr, bytes, count);
  if (status != SVC_OK) *bytes = 0;
  return status;
}

void LogZeroSize(uint32_t status) {
  std::string directory;
  SUP_IGNORE_STATUS(DatabaseDirectory(&directory));
  Msg(kTrace, "Dhc: Found zero size for DHCP Database (%ld) '%s'", static_cast<long>(status),
      directory.c_str());
}

bool IsRunning() {
  return SvcExtIsServiceRunning(1, kService) != 0;
}

uint64_t Size() {
  uint64_t bytes = 0;
  uint32_t count = 0;
  const uint32_t status = CountDatabase(&bytes, &count);
  if (bytes == 0) LogZeroSize(status);
  return bytes;
}

// Stops the service; `*stopped` tells whether this agent stopped it.
uint32_t StopService(uint32_t* stopped) {
  *stopped = 0;
  Msg(kTrace, "Dhc: Stoping DHCP Service");
  const uint32_t status = SvcExtStopWindowsService(nullptr, kService, stopped);
  if (status != SVC_OK) Msg(kTraceCritical, kUnreachable);
  return status;
}

// Starts the service again where this agent stopped it; a failure is only logged.
void RestartService(uint32_t stopped) {
  if (stopped == 0) return;
  Msg(kTrace, "Dhc: Starting DHCP Service");
  uint32_t started = 0;
  if (SvcExtStartWindowsService(nullptr, kService, &started) != SVC_OK) {
    Msg(kTraceCritical, kUnreachable);
  }
}

void LogCopyFailure(uint32_t location, uint32_t status, const std::string& directory) {
  Msg(kTraceCritical, "Dhc: Copying DHCP Database to bundle failed, loc:%ld (%ld) '%s'",
      static_cast<long>(location), static_cast<long>(status), directory.c_str());
}

// The folder's tree as the bundle's one section, its file count taken before the bundling.
uint32_t WriteBundle(_tagODSOBJECT* object, BND_CTX* ctx) {
  uint64_t offset = 0;
  uint32_t status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  std::string directory;
  status = DatabaseDirectory(&directory);
  uint64_t bytes = 0;
  uint32_t expected = 0;
  if (status == SVC_OK) {
    const uint32_t counted = BndCountDirectoryTree(directory.c_str(), nullptr, &bytes, &expected);
    // An empty folder is bundled as it is and found empty below.
    if (counted != SVC_OK && counted != kStatusNothing) status = counted;
  }
  if (status != SVC_OK) LogCopyFailure(1, status, directory);
  const bool opened = status == SVC_OK;
  if (opened) status = PrvWriteBundleCountHeader(ctx, 1, &offset);
  if (status == SVC_OK) {
    status = PrvWriteBundleHeader(ctx, kSection, expected, 0, 0, nullptr, nullptr, &offset);
  }
  if (status == SVC_OK) {
    Msg(kTrace, "Dhc: DHCP Database backup - starting");
    uint32_t added = 0;
    status = BndAddDirectoryTree(ctx, directory.c_str(), nullptr, &added, &offset);
    if (status != SVC_OK) {
      LogCopyFailure(2, status, directory);
    } else if (added <= 1) {
      // The folder itself counts one: no file came.
      status = kStatusNothing;
    } else if (added != expected) {
      Msg(kTraceCritical,
          "Dhc: Missing DHCP Database files, Counts: [Backup]:%ld [Pre-BackupScan]:%ld",
          static_cast<long>(added), static_cast<long>(expected));
      status = SST_STATUS_MISSING;
    }
  }
  // A closing record only behind its opening one.
  if (opened) {
    const uint32_t ended = BndEndSection(ctx, kSection, status, &offset);
    if (status == SVC_OK) status = ended;
  }
  const uint32_t finished = BndFinish(ctx);
  return status == SVC_OK ? finished : status;
}

uint32_t Backup(_tagODSOBJECT* object, BND_CTX* ctx) {
  Msg(kTrace, "Dhc: DHCP Database backup - starting");
  uint32_t stopped = 0;
  uint32_t status = StopService(&stopped);
  if (status == SVC_OK) {
    status = WriteBundle(object, ctx);
  } else {
    const uint32_t finished = BndFinish(ctx);
    SUP_IGNORE_STATUS(finished);
  }
  RestartService(stopped);
  return status == SVC_OK ? uint32_t{kStatusEndOfObject} : status;
}

}  // namespace

// The folder's files go back whole or not at all, only beneath the folder. No restart is asked.
uint32_t Restore(_tagODSOBJECT*, BND_CTX* ctx) {
  Msg(kTrace, "Dhc: DHCP Database restore - starting");
  std::string directory;
  uint32_t status = DatabaseDirectory(&directory);
  uint32_t stopped = 0;
  if (status == SVC_OK) status = StopService(&stopped);
  if (status == SVC_OK) {
    uint32_t processed = 0, sections = 0;
    SST_PLACE_CHECK places{{{SST_PLACE::kTree, directory, ""}}, "Dhc", {}};
    status = SstRestoreStagedBundle(ctx, &places, kSection, kStageSuffix, kAsideSuffix, &processed,
                                    &sections);
  }
  Msg(kTrace, "Dhc: Restoring DHCP Service to prior state.");
  RestartService(stopped);
  ctx->work.restoreStatus = status;
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Dhc: DHCP Database restore - ending, (%ld)", static_cast<long>(status));
  }
  return status;
}

namespace {

const SST_AGENT kAgent = {kClass, kNameMessage, kValue44, 0,    kTrace, IsRunning,
                          Size,   Backup,       Restore,  true, false};

uint32_t Probe() {
  return UtlIsOsVersionBetween(0x500, 0x520) != 0 ? uint32_t{SVC_OK}
                                                  : uint32_t{AGENT_STATUS_NOT_APPLICABLE};
}

// The start asks for no size, so its measurement finds 0 and says so.
uint32_t Start(_tagSYSINS*) {
  LogZeroSize(SVC_OK);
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
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "dhc", MODULE_FLAG_REENTRANT,
     "$product$ Windows DHCP Connector", "", "", AgtEntry<&g_module>, nullptr, nullptr,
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
  char text[UTL_PATH_BYTES];
  const uint32_t status = UtlExpandEnvironment(kDirectoryText, sizeof text, text);
  if (status != SVC_OK) return status;
  std::string expanded = text;
  while (!expanded.empty() && (expanded.back() == '\\' || expanded.back() == '/')) {
    expanded.pop_back();
  }
  if (expanded.empty()) return SVC_OS_INVALID;
  *directory = LiveSpelling(expanded);
  return SVC_OK;
}

}  // namespace dhc

AGENT_MODULE* PrvDhcModule() {
  return &dhc::g_module;
}
